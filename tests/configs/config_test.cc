/*
 * Checks the process-wide configuration slot and the YAML form of pool lists. The first test takes
 * the slot from empty through set to reset and reads the parts back through GConfig. The pool
 * tests read fixed YAML texts, good and bad, then send lists through MarshalPoolConfigs and
 * UnmarshalPoolConfigs to see that nothing changes on the way.
 */
#include "configs/config.h"

#include <gtest/gtest.h>

namespace {

TEST(GConfig, HostSetsItAndTheEngineReadsIt) {
  // The slot outlives a single test, so it is emptied first and again at the end; null is the
  // unset state.
  configs::ResetGConfigForTest();
  EXPECT_EQ(configs::GConfig(), nullptr);

  configs::DatastoreConfig ds;
  ds.Type = "etcd";
  ds.Version = "v3";
  ds.Endpoints = {"127.0.0.1:2379", "127.0.0.1:2479"};
  ds.TLSEnable = true;
  ds.CAFile = "/etc/quarn/ca.crt";
  configs::PoolConfig gold{"gold", "/dev/sdb,/dev/sdc", 10, true, false};
  configs::Config cfg("/var/lib/quarn/mnt", "prod", ds, 300, "nodeA",
                      {configs::DriverConfig{{gold}}, configs::DriverConfig{}});
  configs::SetGConfig(std::make_shared<configs::Config>(cfg));

  auto g = configs::GConfig();
  // Ends the test on null, since the lines below dereference g.
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->MountPoint(), "/var/lib/quarn/mnt");
  EXPECT_EQ(g->GetDomain(), "prod");
  EXPECT_EQ(g->LockTimeout(), 300);
  EXPECT_EQ(g->NodeName(), "nodeA");
  EXPECT_EQ(g->StorageConfig().Endpoints, ds.Endpoints);
  EXPECT_TRUE(g->StorageConfig().TLSEnable);
  ASSERT_EQ(g->DriverConfigs.size(), 2u);
  EXPECT_EQ(g->DriverConfigs[0].Pools, std::vector<configs::PoolConfig>{gold});
  // a driver without pools contributes none
  EXPECT_TRUE(g->DriverConfigs[1].Pools.empty());

  configs::ResetGConfigForTest();
  EXPECT_EQ(configs::GConfig(), nullptr);
}

TEST(PoolConfig, ReadFromYaml) {
  struct Case {
    std::string what;
    std::string yaml;
    std::vector<configs::PoolConfig> want;
    bool err;
  } cases[] = {
      {"every key",
       "- name: gold\n  devices: /dev/sdb,/dev/sdc\n  priority: 5\n  entrust: true\n  stripe: true\n",
       {{"gold", "/dev/sdb,/dev/sdc", 5, true, true}},
       false},
      {"missing keys read as zero values",
       "- name: silver\n  devices: /dev/sdd\n",
       {{"silver", "/dev/sdd", 0, false, false}},
       false},
      {"several pools, unknown keys ignored",
       "- {name: a, devices: /dev/a, priority: 1, color: red}\n- {name: b, devices: /dev/b, priority: 2}\n",
       {{"a", "/dev/a", 1, false, false}, {"b", "/dev/b", 2, false, false}},
       false},
      {"empty text", "", {}, false},
      {"a wrong type", "- name: a\n  priority: high\n", {}, true},
      {"not a list", "name: a\n", {}, true},
      {"broken yaml", "- [name: a\n", {}, true},
  };
  for (const auto& c : cases) {
    auto got = configs::UnmarshalPoolConfigs(c.yaml);
    EXPECT_EQ(!got.ok(), c.err) << c.what;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test: a parse failure has to announce itself with "yaml: ".
      EXPECT_EQ(got.err().message().rfind("yaml: ", 0), 0u) << got.err().message();
    }
  }
}

TEST(PoolConfig, WrittenListsReadBack) {
  // The empty list, an empty device text and a negative priority have to survive as well.
  // Unquoted, 123 would be a number and null no value at all.
  std::vector<std::vector<configs::PoolConfig>> lists = {
      {},
      {{"gold", "/dev/sdb /dev/sdc", 5, true, true}, {"silver", "", 0, false, false}},
      // texts that YAML would read as something else unless quoted
      {{"yes", "- : # [x]", -1, false, true}, {"123", "null", 7, true, false}},
  };
  for (const auto& pools : lists) {
    auto back = configs::UnmarshalPoolConfigs(configs::MarshalPoolConfigs(pools));
    ASSERT_TRUE(back.ok()) << back.err().message();
    EXPECT_EQ(*back, pools) << configs::MarshalPoolConfigs(pools);
  }
}

}  // namespace
