// The pool resource of a restore: the plans it makes from the cached LVM
// topology and the registered pools, the adoption of filtered groups that
// are this node's pools, the plans carried out through the pool driver
// "vg" (a recording one) and the reconciliation of the store.
#include "restore/pool_resource.h"

#include "pkg/backends/localstorage/volume_group.h"
#include "recording_pool_fixture.h"

namespace restoretest {
namespace {

using localstorage::LVMVolumeGroupTopology;
using restore::restorePoolInfo;

// pvs maps a device path to its PV UUID; when it is left out the group has no PVs. Vg is a shared
// pointer, so copies of the returned value refer to the same group object.
LVMVolumeGroupTopology Topo(const std::string& name, const std::string& tag,
                            const std::map<std::string, std::string>& pvs = {}) {
  LVMVolumeGroupTopology t;
  t.Vg = std::make_shared<localstorage::LVMVolumeGroup>();
  t.Vg->Name = name;
  t.Vg->Tag = tag;
  for (const auto& [dev, uuid] : pvs) t.Pvs[dev] = localstorage::LVMPhysicalVolume{dev, name, dev, uuid};
  return t;
}

class PoolResourceTest : public RecordingPoolFixture {
 protected:
  // Entries are keyed by group name, so of two groups with one name in topos only the later would
  // remain.
  void Cache(const std::vector<LVMVolumeGroupTopology>& topos) {
    localstorage::Topology t;
    for (const auto& topo : topos) t[topo.Vg->Name] = topo;
    localstorage::SetVgTopologyCache(std::move(t));
  }
  // The pool plans of a Collect, by pool name.
  std::map<std::string, restorePoolInfo> Plans() {
    // A failed Collect is recorded as a test failure and gives an empty map, so the error result
    // is never dereferenced.
    auto items = resource_.Collect(*mgr_);
    EXPECT_TRUE(items.ok()) << items.err().message();
    std::map<std::string, restorePoolInfo> out;
    if (!items.ok()) return out;
    for (const auto& item : *items) {
      // An item that holds another alternative fails the test and is left out. As the map is keyed
      // by PoolName, two plans for one pool would show up as the later one only.
      auto* plan = std::get_if<restorePoolInfo>(&item);
      EXPECT_NE(plan, nullptr);
      if (plan) out[plan->PoolName] = *plan;
    }
    return out;
  }
  // The options the driver's call for pool got.
  std::optional<clustermanager::PoolOptions> CallOpts(const std::string& op, const std::string& vgname) {
    for (const auto& c : driver_->Calls()) {
      // A call matches by its pool name or by its vgname option, and the first match wins. A call
      // recorded with neither, such as the delete checked below, is found by passing an empty
      // name.
      auto it = c.opts.find("vgname");
      if (c.op == op && (c.pool == vgname || (it != c.opts.end() && it->second == vgname))) return c.opts;
    }
    return std::nullopt;
  }

  restore::poolResource resource_;
};

TEST_F(PoolResourceTest, PlansFollowTheGroupsAndTheRegisteredPools) {
  Publish({{"entr", "/dev/e1 /dev/e2", 1, true, true}, {"cfgbad", "/dev/c1", 1, false, true}});
  Register("gold");
  Register("lead");
  Register("renamed");
  Register("badparse");
  Register("filt");
  pools_->SetFilterPool("filt");
  // Each group stands for one case. gold is registered and tagged, so it is updated; silver is
  // tagged but not registered, so it is added. plain has neither tag nor configuration and gets no
  // plan, while entr has no tag but is configured and is added. The tag of cfgbad has "maybe"
  // where a boolean belongs, and badparse has an empty name: neither gets a plan, not even a
  // delete for the registered badparse. renamed is planned under the name in its tag, "other".
  // filt is filtered and lists no PVs in its tag, so it is deleted, as is lead, which has no
  // group.
  Cache({
      Topo("gold", "QUARN.gold.false.true.1./dev/g1:U1", {{"/dev/g1", "U1"}}),
      Topo("silver", "QUARN.silver.false.false.0.", {{"/dev/s1", "S1"}, {"/dev/s2", "S2"}}),
      Topo("plain", ""),
      Topo("entr", "", {{"/dev/e1", "E1"}}),
      Topo("cfgbad", "QUARN.cfgbad.maybe.true.0."),
      Topo("renamed", "QUARN.other.true.false.0."),
      Topo("badparse", "QUARN..false.true.0."),
      Topo("filt", "QUARN.filt.false.true.0."),
  });
  auto plans = Plans();

  // The map iterates in name order, so the expected list is alphabetical whatever order Collect
  // returned.
  std::vector<std::string> names;
  for (const auto& [name, plan] : plans) names.push_back(name + ":" + plan.OpType);
  EXPECT_EQ(names, (std::vector<std::string>{"entr:add", "filt:delete", "gold:update", "lead:delete", "other:update",
                                             "silver:add"}));
  EXPECT_EQ(plans["gold"].PoolTag, "QUARN.gold.false.true.1./dev/g1:U1");
  EXPECT_EQ(plans["gold"].NodeName, "nodeA");
  // The fields come from the dot-separated tag: after the name "gold" follow false for Entrust,
  // true for Stripe and 1 for StripeNum, then the PV list.
  EXPECT_EQ(plans["gold"].Entrust, "false");
  EXPECT_EQ(plans["gold"].Stripe, "true");
  EXPECT_EQ(plans["gold"].StripeNum, "1");
  // The PV list in silver's tag is empty, so these paths can only come from the PVs of the cached
  // group.
  EXPECT_EQ(plans["silver"].Pvs, (std::vector<std::string>{"/dev/s1", "/dev/s2"}));
  // a configured entrusted pool gets the tag of its configuration, also in the cache
  EXPECT_EQ(plans["entr"].PoolTag, "QUARN.entr.true.true.2.");
  EXPECT_EQ(localstorage::GetVgTopologyCache()->at("entr").Vg->Tag, "QUARN.entr.true.true.2.");
  EXPECT_EQ(plans["entr"].Entrust, "true");
  EXPECT_EQ(plans["other"].PoolTag, "QUARN.other.true.false.0.");
  // With no group behind it, a delete plan has no tag or PVs to carry.
  EXPECT_EQ(plans["lead"].PoolTag, "");
  EXPECT_TRUE(plans["lead"].Pvs.empty());
  EXPECT_TRUE(LogHas("parse vg tag QUARN..false.true.0. error"));
  EXPECT_TRUE(LogHas("ready to compare between nodeVgs and memVgs with filter pools [filt]"));
}

// A filtered group is adopted only when its tag names the group itself and
// lists exactly devices of this node's PVs of the group with their UUIDs.
TEST_F(PoolResourceTest, AFilteredGroupIsAdoptedOnlyWhenItsTagNamesThisNodesPool) {
  struct Case {
    LVMVolumeGroupTopology topo;
    bool adopted;
  };
  // The first three groups pass: a PV is written as device:UUID, several are joined by "+", and
  // the tag may list fewer PVs than the group has, as grown lists /dev/r1 but not /dev/r2. Each
  // other entry breaks one condition: a different UUID, another pool's name, an empty list, a
  // device outside the group, a pair without its UUID, a name starting with a digit, or no tag at
  // all.
  std::vector<Case> cases = {
      {Topo("adopt", "QUARN.adopt.false.true.1./dev/a1:UA1", {{"/dev/a1", "UA1"}}), true},
      {Topo("twopv", "QUARN.twopv.false.true.2./dev/t1:T1+/dev/t2:T2", {{"/dev/t1", "T1"}, {"/dev/t2", "T2"}}), true},
      {Topo("grown", "QUARN.grown.false.true.1./dev/r1:R1", {{"/dev/r1", "R1"}, {"/dev/r2", "R2"}}), true},
      {Topo("wronguuid", "QUARN.wronguuid.false.true.1./dev/w1:OTHER", {{"/dev/w1", "UW1"}}), false},
      {Topo("wrongname", "QUARN.someother.false.true.1./dev/x1:UX1", {{"/dev/x1", "UX1"}}), false},
      {Topo("emptylist", "QUARN.emptylist.false.true.0.", {{"/dev/m1", "M1"}}), false},
      {Topo("foreigndev", "QUARN.foreigndev.false.true.1./dev/f9:UF9", {{"/dev/f1", "UF1"}}), false},
      {Topo("badpair", "QUARN.badpair.false.true.1./dev/b1", {{"/dev/b1", "B1"}}), false},
      {Topo("1bad", "QUARN.1bad.false.true.1./dev/n1:N1", {{"/dev/n1", "N1"}}), false},
      {Topo("notag", "", {{"/dev/o1", "O1"}}), false},
  };
  std::vector<LVMVolumeGroupTopology> topos;
  for (const auto& c : cases) {
    // All the groups are filtered and none is registered, so an adopted one must appear below as
    // an add and a refused one not at all. OwnPoolGroup is also asked directly, which ties its
    // verdict to the plans.
    pools_->SetFilterPool(c.topo.Vg->Name);
    topos.push_back(c.topo);
    EXPECT_EQ(localstorage::OwnPoolGroup(c.topo), c.adopted) << c.topo.Vg->Name;
  }
  Cache(topos);
  auto plans = Plans();
  std::vector<std::string> names;
  for (const auto& [name, plan] : plans) names.push_back(name + ":" + plan.OpType);
  EXPECT_EQ(names, (std::vector<std::string>{"adopt:add", "grown:add", "twopv:add"}));
}

TEST_F(PoolResourceTest, PlansRunThroughThePoolDriverWithTheRestoreStatus) {
  Register("gold");
  Register("lead");
  // This gives one plan of each kind: update for gold, add for silver, which is not registered,
  // and delete for lead, which has no group.
  Cache({
      Topo("gold", "QUARN.gold.false.true.1./dev/g1:U1", {{"/dev/g1", "U1"}}),
      Topo("silver", "QUARN.silver.true.false.0.", {{"/dev/s2", "S2"}, {"/dev/s1", "S1"}}),
  });
  auto items = resource_.Collect(*mgr_);
  ASSERT_TRUE(items.ok());
  ASSERT_FALSE(resource_.Restore(*mgr_, *items));

  // The whole option map is compared, so a missing or extra key fails too. The devices are
  // expected in path order although silver was given /dev/s2 first.
  EXPECT_EQ(CallOpts("create", "silver"), std::optional<clustermanager::PoolOptions>(
                                              clustermanager::PoolOptions{{"status", "restore"},
                                                                          {"nodename", "nodeA"},
                                                                          {"vgname", "silver"},
                                                                          {"vgtag", "QUARN.silver.true.false.0."},
                                                                          {"devices", "/dev/s1 /dev/s2"},
                                                                          {"entrust", "true"},
                                                                          {"stripe", "false"},
                                                                          {"stripeNum", "0"}}));
  auto update = CallOpts("update", "gold");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->at("status"), "restore");
  EXPECT_EQ(update->at("devices"), "/dev/g1");
  // The delete call carries the status and no vgname, so it is looked up by an empty name.
  EXPECT_EQ(CallOpts("delete", ""),
            std::optional<clustermanager::PoolOptions>(clustermanager::PoolOptions{{"status", "restore"}}));
  EXPECT_TRUE(pools_->PoolExist("gold"));
  EXPECT_TRUE(pools_->PoolExist("silver"));
  EXPECT_FALSE(pools_->PoolExist("lead"));
  // the final reconciliation wrote the marked pools
  EXPECT_EQ(StoredKeys("cluster"),
            (std::vector<std::string>{"cluster/nodeA/gold/value", "cluster/nodeA/silver/value"}));
  EXPECT_TRUE(LogHas("success to sync pool with etcd"));
}

TEST_F(PoolResourceTest, TheStoreIsReconciledWithTheRegisteredPoolsOfThisNode) {
  Register("gold");
  // gold is both stored and registered, while gone is stored without being registered, so its keys
  // under nodeA have to go.
  raw_.Put(Full("cluster/nodeA/gold/value"), R"({"nodename":"nodeA","name":"gold","drivename":"vg","private":"old"})");
  raw_.Put(Full("cluster/nodeA/gone/value"), R"({"nodename":"nodeA","name":"gone","drivename":"vg","private":""})");
  raw_.Put(Full("cluster/nodeA/gone/lock"), "{}");
  raw_.Put(Full("cluster/nodeA/gold/lock"), "{}");
  raw_.Put(Full("cluster/nodeA/gold/locked"), "{}");
  // "nodeAB" begins with "nodeA", so a prefix match that did not end at the slash would delete
  // this other node's pool as well.
  raw_.Put(Full("cluster/nodeAB/gone/value"), R"({"nodename":"nodeAB","name":"gone","drivename":"vg"})");
  raw_.Put(Full("cluster/nodeB/gone/value"), R"({"nodename":"nodeB","name":"gone","drivename":"vg"})");
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "update", true, true));
  ASSERT_FALSE(resource_.syncWithETCD(*mgr_));
  // The lock keys of nodeA are gone but "locked" stays, so the last part of a key has to match as
  // a whole.
  EXPECT_EQ(StoredKeys("cluster"), (std::vector<std::string>{"cluster/nodeA/gold/locked", "cluster/nodeA/gold/value",
                                                             "cluster/nodeAB/gone/value", "cluster/nodeB/gone/value"}));
  EXPECT_TRUE(LogHas("sync pool gone with etcd, opt=delete"));
}

TEST_F(PoolResourceTest, TwoFailingItemsGiveTheFirstFailureAndBothAreLogged) {
  driver_->FailWith("create", core::Error::New("no group"));
  Cache({Topo("aa", "QUARN.aa.false.true.0."), Topo("bb", "QUARN.bb.false.true.0."),
         Topo("cc", "QUARN.cc.false.true.0.")});
  auto items = resource_.Collect(*mgr_);
  ASSERT_TRUE(items.ok());
  core::Error err = resource_.Restore(*mgr_, *items);
  ASSERT_TRUE(err);
  // Any of the three names is accepted, as the test does not fix which failure is returned first.
  // The driver's message is wrapped with the pool name.
  EXPECT_TRUE(err.message() == "restore pool aa err, no group" || err.message() == "restore pool bb err, no group" ||
              err.message() == "restore pool cc err, no group")
      << err.message();
  // A failure does not stop the remaining items: each pool has its own log line, which prints the
  // plan as name, tag, node, entrust, stripe, stripe count, PVs and operation. A pool whose create
  // failed must not end up registered.
  for (const std::string& name : {std::string("aa"), std::string("bb"), std::string("cc")}) {
    EXPECT_TRUE(LogHas("failed to restore pool &{" + name + " QUARN." + name +
                       ".false.true.0. nodeA false true 0 [] add}, err: no group"))
        << name;
    EXPECT_FALSE(pools_->PoolExist(name));
  }
}

TEST_F(PoolResourceTest, AnAdoptedFilteredPoolLeavesTheFilterAndTheLastClearsTheAlarm) {
  // The alarm is raised first, so that the checks below can tell a kept alarm from one that was
  // never set.
  alarms::ReportAlarm(31302, "exception vg: [adopt stay]", true);
  ASSERT_EQ(Alarm31302()["Status"], "pending");
  pools_->SetFilterPool("adopt");
  pools_->SetFilterPool("stay");
  Cache({Topo("adopt", "QUARN.adopt.false.true.1./dev/a1:UA1", {{"/dev/a1", "UA1"}}),
         Topo("stay", "QUARN.stay.false.true.0.")});
  auto items = resource_.Collect(*mgr_);
  ASSERT_TRUE(items.ok());
  // Only adopt gives an item: its tag lists /dev/a1:UA1 as the group has it, while the list in
  // stay's tag is empty.
  ASSERT_EQ(items->size(), 1u);
  ASSERT_FALSE(resource_.Restore(*mgr_, *items));
  EXPECT_TRUE(pools_->PoolExist("adopt"));
  EXPECT_EQ(pools_->GetFilterPool(), (std::vector<std::string>{"stay"}));
  EXPECT_EQ(Alarm31302()["Status"], "pending");  // "stay" still cannot be used

  // once the last filtered pool is adopted, the alarm is cleared
  Cache({Topo("stay", "QUARN.stay.false.true.1./dev/y1:Y1", {{"/dev/y1", "Y1"}})});
  // The tag of stay now lists /dev/y1:Y1, matching the group's PV, so the group that was refused
  // before can be adopted.
  items = resource_.Collect(*mgr_);
  ASSERT_TRUE(items.ok());
  ASSERT_FALSE(resource_.Restore(*mgr_, *items));
  EXPECT_TRUE(pools_->GetFilterPool().empty());
  EXPECT_EQ(Alarm31302()["Status"], "initialize");
  EXPECT_TRUE(LogHas("pool stay restored, no longer filtered"));
}

// A pool may leave the filter only after the driver has accepted it. If it left earlier, a failed
// create would drop it from the filter and could clear the alarm while the pool is still unusable.
TEST_F(PoolResourceTest, AFailedAdoptionKeepsTheFilterAndTheAlarm) {
  alarms::ReportAlarm(31302, "exception vg: [adopt]", true);
  pools_->SetFilterPool("adopt");
  driver_->FailWith("create", core::Error::New("cannot adopt"));
  Cache({Topo("adopt", "QUARN.adopt.false.true.1./dev/a1:UA1", {{"/dev/a1", "UA1"}})});
  auto items = resource_.Collect(*mgr_);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(resource_.Restore(*mgr_, *items).message(), "restore pool adopt err, cannot adopt");
  EXPECT_EQ(pools_->GetFilterPool(), (std::vector<std::string>{"adopt"}));
  EXPECT_EQ(Alarm31302()["Status"], "pending");
}

}  // namespace
}  // namespace restoretest
