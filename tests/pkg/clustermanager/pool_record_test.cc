// The pool record, the volume-group tag, the pool-name check, the driver
// registry and the pool operations: no store involved.
#include <gtest/gtest.h>

#include "pool_test_support.h"

using clustermanager::CheckPoolNameValid;
using clustermanager::CheckResourcePoolTagValid;
using clustermanager::GenResourcePoolTag;
using clustermanager::ParseResourcePoolTag;
using clustermanager::PoolTagInfo;
using clustermanager::ResourcePool;
using pooltest::PoolOptions;
using pooltest::RecordingDriver;

namespace {

// ---- volume-group tag -------------------------------------------------------

TEST(PoolTag, GenCountsDevicesOnlyWhenStriped) {
  // Here stripe and devices vary, while the name, the entrust flag "false" and the extra text
  // "pv-list" are the same for all rows.
  struct Case {
    std::string stripe;
    std::vector<std::string> devices;
    std::string want;
  };
  const Case cases[] = {
      {"true", {"/dev/a", "/dev/b"}, "QUARN.gold.false.true.2.pv-list"},
      {"false", {"/dev/a", "/dev/b", "/dev/c"}, "QUARN.gold.false.false.0.pv-list"},
      {"true", {}, "QUARN.gold.false.true.0.pv-list"},
      {"True", {"/dev/a"}, "QUARN.gold.false.True.0.pv-list"},  // only "true" exactly counts
  };
  for (const auto& c : cases) {
    // The device count goes into the tag only for stripe "true": two devices give ".true.2.",
    // three devices with "false" give ".false.0.". Other spellings such as "True" are not
    // rejected; they are copied as they stand, with a count of 0.
    auto tag = GenResourcePoolTag("gold", "false", c.stripe, "pv-list", c.devices);
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(*tag, c.want) << c.stripe;
  }
  // an empty extra text leaves the tag ending in "."
  EXPECT_EQ(*GenResourcePoolTag("gold", "true", "false", "", {}), "QUARN.gold.true.false.0.");
}

// A tag is valid with at least five parts split at ".", the first exactly "QUARN" and the third
// and fourth "true" or "false". The fifth part need not be a number, as "x" passes. Extra is
// filled only when there are exactly six parts, so "QUARN.gold.true.false.0.a.b", with seven, is
// valid but loses its extra text.
TEST(PoolTag, ValidityAndParsing) {
  struct Case {
    std::string tag;
    bool valid;
    PoolTagInfo info;
  };
  const Case cases[] = {
      {"QUARN.gold.true.false.0.", true, {"gold", "true", "false", "0", ""}},
      {"QUARN.gold.false.true.2.list", true, {"gold", "false", "true", "2", "list"}},
      {"QUARN.gold.true.false.x", true, {"gold", "true", "false", "x", ""}},      // five parts
      {"QUARN.gold.true.false.0.a.b", true, {"gold", "true", "false", "0", ""}},  // a "." in the extra text
      {"QUARN.gold.true.false", false, {}},                                       // four parts
      {"QUARN.gold.yes.false.0.", false, {}},
      {"QUARN.gold.true.no.0.", false, {}},
      {"quarn.gold.true.false.0.", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckResourcePoolTagValid(c.tag), c.valid) << c.tag;
    // The parser also runs on the tags that failed the check, and must then return an info whose
    // fields are all empty.
    auto got = ParseResourcePoolTag(c.tag);
    EXPECT_EQ(got.Name, c.info.Name) << c.tag;
    EXPECT_EQ(got.Entrust, c.info.Entrust) << c.tag;
    EXPECT_EQ(got.Stripe, c.info.Stripe) << c.tag;
    EXPECT_EQ(got.StripeNum, c.info.StripeNum) << c.tag;
    EXPECT_EQ(got.Extra, c.info.Extra) << c.tag;
  }
}

TEST(PoolTag, GeneratedTagParsesBack) {
  // Three devices with stripe "true" give "QUARN.silver.false.true.3.uuid-list". The extra text
  // comes back only because it holds no "."; one more dot would make seven parts and leave Extra
  // empty.
  auto tag = GenResourcePoolTag("silver", "false", "true", "uuid-list", {"/dev/a", "/dev/b", "/dev/c"});
  ASSERT_TRUE(CheckResourcePoolTagValid(*tag));
  auto info = ParseResourcePoolTag(*tag);
  EXPECT_EQ(info.Name, "silver");
  EXPECT_EQ(info.StripeNum, "3");
  EXPECT_EQ(info.Extra, "uuid-list");
}

// A name has 1 to 64 characters. The limits are tested from both sides: 64 times "a" passes and 65
// fails, and "@" and "{" sit directly before "A" and after "z" in ASCII, so they fail as first
// characters while "[", "^", "_" and "`" between them pass.
TEST(PoolName, Check) {
  const std::pair<std::string, bool> cases[] = {
      {"gold_1", true},
      {"g", true},
      {"Gold", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"1gold", false},
      {"gold.x", false},
      {"go-ld", false},
      {"gold ", false},
      {"", false},
      // the first character ranges over "A" to "z" in ASCII order
      {"_gold", true},
      {"[gold", true},
      {"^gold", true},
      {"`gold", true},
      {"@gold", false},
      {"{gold", false},
      {"\xc3\xa9gold", false},
      {"gold\n", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(CheckPoolNameValid(name), want) << name;
}

// ---- the record ---------------------------------------------------------------

TEST(PoolRecord, KeysOfNodeAndGlobalPools) {
  ResourcePool pool;
  pool.NodeName = "nodeA";
  pool.PoolName = "gold";
  // The node name comes before the pool name, so the keys of one node's pools share a prefix.
  // KeyPrefix is the same path without the closing "value".
  EXPECT_EQ(pool.Key(), (std::vector<std::string>{"cluster", "nodeA", "gold", "value"}));
  EXPECT_EQ(pool.KeyPrefix(), (std::vector<std::string>{"cluster", "nodeA", "gold"}));
  // The flag alone decides: both names are still set, yet a global pool has no key.
  pool.IsGlobal = true;
  EXPECT_TRUE(pool.Key().empty());
  EXPECT_TRUE(pool.KeyPrefix().empty());
}

TEST(PoolRecord, MatchKey) {
  const std::pair<std::string, bool> cases[] = {
      {"cluster/nodeA/gold/value", true},
      {"cluster/nodeA/gold/lock", false},
      {"cluster/a/value", false},
      {"cluster///value", true},
      {"x/cluster/a/b/value/y", true},  // not anchored
      {"volume/ns/cluster/a/b/value", true},
      {"cluster/a\n/b/value", false},  // "." stops at a line break
      {"junk\ncluster/a/b/value", true},
      {"Cluster/a/b/value", false},
      {"", false},
  };
  // The pool is left empty because MatchKey judges the form of the key and not this pool's names.
  // The form needs "cluster/", two parts and "/value"; the parts may be empty, so
  // "cluster///value" matches, while "cluster/a/value" is one slash short.
  ResourcePool pool;
  for (const auto& [key, want] : cases) EXPECT_EQ(pool.MatchKey(key), want) << key;
}

TEST(PoolRecord, JsonBothWays) {
  ResourcePool pool;
  pool.NodeName = "nodeA";
  pool.PoolName = "gold";
  pool.DriveName = "vg";
  pool.SetPrivate(R"({"name":"gold","size":1024})");
  // The private data is a JSON text stored as a string, so its quotes are escaped instead of it
  // being nested as an object. DBIndex and DBExists are written too, here with the values of a
  // pool that was never stored.
  EXPECT_EQ(pool.Value(), R"({"nodename":"nodeA","name":"gold","drivename":"vg","global":false,)"
                          R"("private":"{\"name\":\"gold\",\"size\":1024}","DBIndex":0,"DBExists":false})");

  auto copy = pool.New();
  ASSERT_FALSE(copy->SetValue(pool.Value()));
  // The text just read holds DBIndex 0 and DBExists false, so the index is set after it; from then
  // on the copy reports 42 and counts as existing.
  copy->SetIndex(42);
  // New hands back a more general type, so the cast is needed to reach the pool's own fields. It
  // gives null for another type, hence the ASSERT before the first use.
  auto* back = dynamic_cast<ResourcePool*>(copy.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->NodeName, "nodeA");
  EXPECT_EQ(back->PoolName, "gold");
  EXPECT_EQ(back->DriveName, "vg");
  EXPECT_EQ(back->GetPrivate(), pool.GetPrivate());
  EXPECT_EQ(back->Index(), 42u);
  EXPECT_TRUE(back->Exists());
  // a new pool from New is empty and unmarked
  EXPECT_EQ(dynamic_cast<ResourcePool*>(pool.New().get())->PoolName, "");
  // Setting the private data does not by itself mark a pool for a sync.
  EXPECT_FALSE(pool.NeedSync());
  EXPECT_EQ(pool.SyncType(), "none");

  // keys in another letter case are read; a wrong type is an error
  ResourcePool other;
  ASSERT_FALSE(other.SetValue(R"({"NodeName":"nodeB","NAME":"x","global":true})"));
  EXPECT_EQ(other.NodeName, "nodeB");
  EXPECT_EQ(other.PoolName, "x");
  EXPECT_TRUE(other.IsGlobal);
  // A number where the name should be a string makes SetValue fail instead of being converted.
  EXPECT_TRUE(other.SetValue(R"({"name":7})"));
}

TEST(PoolRecord, GoStringShowsTypeAndMembers) {
  ResourcePool pool;
  pool.PoolName = "gold";
  pool.SetPrivate("p");
  std::string s = pool.GoString();
  // rfind with position 0 can only match at the start, so this tests a prefix. The members after
  // it are searched one at a time, which leaves their order open.
  EXPECT_EQ(s.rfind("&clustermanager.ResourcePool{", 0), 0u) << s;
  EXPECT_NE(s.find(R"(PoolName:"gold")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(Private:"p")"), std::string::npos) << s;
  EXPECT_EQ(pool.TypeName(), "*clustermanager.ResourcePool");
}

TEST(PoolRecord, OptionsSetNodeAndDriver) {
  ResourcePool pool;
  // Each option is a callable that changes the pool it is applied to, hence the second pair of
  // parentheses.
  clustermanager::PoolWithNode("nodeA")(pool);
  clustermanager::PoolWithDriver("vg")(pool);
  EXPECT_EQ(pool.NodeName, "nodeA");
  EXPECT_EQ(pool.DriveName, "vg");
}

TEST(PoolRecord, SequenceLockServesAnyThreadsRelease) {
  ResourcePool pool;
  pool.Lock();
  // The holder itself counts in the queue length, so a lock that nobody waits for shows 1.
  EXPECT_EQ(pool.LockQueueLength(), 1u);
  // The release comes from a thread that never took the lock, which a std::mutex does not allow.
  // The join makes sure the release is done before the length is read.
  std::thread([&] { pool.UnLock(); }).join();
  EXPECT_EQ(pool.LockQueueLength(), 0u);
  // Taking the lock again shows it is really free; had the other thread's release not worked, the
  // test would hang here.
  pool.Lock();
  pool.UnLock();
}

// ---- the driver registry ---------------------------------------------------

class RegistryTest : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so it is emptied before and after each test.
  // Otherwise "vg" left by one test would make the next registration fail as a duplicate.
  void SetUp() override { clustermanager::ResetResourcePoolDriversForTest(); }
  void TearDown() override { clustermanager::ResetResourcePoolDriversForTest(); }
};

TEST_F(RegistryTest, SecondRegistrationFailsAndKeepsTheFirst) {
  clustermanager::Init();
  auto first = std::make_shared<RecordingDriver>();
  auto second = std::make_shared<RecordingDriver>();
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the registration worked.
  ASSERT_FALSE(clustermanager::RegisterLocalResourcePoolDriver("vg", first));
  auto err = clustermanager::RegisterLocalResourcePoolDriver("vg", second);
  EXPECT_EQ(err.message(), "Resource pool driver vg has already been registered");
  EXPECT_TRUE(err.Is(core::ErrorKind::kExists));
  EXPECT_EQ(clustermanager::GetLocalResourcePoolDriver("vg"), first);
  // a second start keeps what is registered
  clustermanager::Init();
  EXPECT_EQ(clustermanager::GetLocalResourcePoolDriver("vg"), first);
}

TEST_F(RegistryTest, UnknownNamesAndNoRegistry) {
  // no registry yet: a look-up finds nothing, a registration makes it
  EXPECT_EQ(clustermanager::GetLocalResourcePoolDriver("vg"), nullptr);
  // Init is left out on purpose in this test: registering must work without it.
  auto d = std::make_shared<RecordingDriver>();
  ASSERT_FALSE(clustermanager::RegisterLocalResourcePoolDriver("vg", d));
  EXPECT_EQ(clustermanager::GetLocalResourcePoolDriver("vg"), d);
  EXPECT_EQ(clustermanager::GetLocalResourcePoolDriver("lvm"), nullptr);
  // A null driver is refused as invalid and leaves no entry behind.
  EXPECT_TRUE(clustermanager::RegisterLocalResourcePoolDriver("none", nullptr).Is(core::ErrorKind::kInvalid));
  EXPECT_EQ(clustermanager::GetLocalResourcePoolDriver("none"), nullptr);
  EXPECT_NE(dstest::LogFile::Text().find("Driver lvm not found"), std::string::npos);
}

// ---- the pool operations ---------------------------------------------------

class PoolOpsTest : public RegistryTest {
 protected:
  // The order matters: the reset in the base class must come first, since run later it would drop
  // the driver registered here. DriveName has to equal the registered name "vg", because the
  // operations find their driver by it.
  void SetUp() override {
    RegistryTest::SetUp();
    clustermanager::Init();
    ASSERT_FALSE(clustermanager::RegisterLocalResourcePoolDriver("vg", driver_));
    pool_.PoolName = "gold";
    pool_.NodeName = "nodeA";
    pool_.DriveName = "vg";
  }
  // gtest builds a new fixture for each test, so the call list, and with it the numbers in the
  // answers, starts afresh.
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  ResourcePool pool_;
};

TEST_F(PoolOpsTest, EachOperationCallsItsDriverAndKeepsThePrivateData) {
  // The driver answers "<op>:<n>", where n counts all its calls so far. "update:2" therefore
  // proves both which operation ran and that it was the second call, and that the pool took over
  // the answer.
  ASSERT_FALSE(pool_.Create({{"devices", "/dev/a"}}));
  EXPECT_EQ(pool_.GetPrivate(), "create:1");
  ASSERT_FALSE(pool_.Update({{"vgname", "gold"}}));
  EXPECT_EQ(pool_.GetPrivate(), "update:2");
  ASSERT_FALSE(pool_.Extend({{"size", "1GB"}}));
  EXPECT_EQ(pool_.GetPrivate(), "extend:3");
  ASSERT_FALSE(pool_.Reduce({{"size", "1GB"}}));
  EXPECT_EQ(pool_.GetPrivate(), "reduce:4");
  ASSERT_FALSE(pool_.Delete({}));
  EXPECT_EQ(pool_.GetPrivate(), "reduce:4");  // a delete changes nothing

  auto calls = driver_->Calls();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, "create");
  EXPECT_EQ(calls[0].pool, "gold");
  EXPECT_EQ(calls[0].opts, (PoolOptions{{"devices", "/dev/a"}}));
  // each later call is handed the private data of the one before
  EXPECT_EQ(calls[1].priv, "create:1");
  EXPECT_EQ(calls[2].priv, "update:2");
  EXPECT_EQ(calls[3].priv, "extend:3");
  EXPECT_EQ(calls[4].priv, "reduce:4");
  // neither the store nor the marks are touched
  EXPECT_FALSE(pool_.NeedSync());

  auto log = dstest::LogFile::Text();
  EXPECT_NE(log.find("Ready to create pool gold, opts:map[devices:/dev/a]"), std::string::npos);
  // The caller passed only the size; vgname is in the logged options because Reduce adds it before
  // it writes this line.
  EXPECT_NE(log.find("Ready to reduce pool gold, opts:map[size:1GB vgname:gold]"), std::string::npos);
  EXPECT_NE(log.find("Ready to delete pool gold"), std::string::npos);
}

TEST_F(PoolOpsTest, ReduceNamesTheVolumeGroupUnlessTheCallerDid) {
  // Without a vgname the pool's own name "gold" is filled in; the second call brings "other",
  // which must not be overwritten.
  ASSERT_FALSE(pool_.Reduce({{"size", "1GB"}}));
  ASSERT_FALSE(pool_.Reduce({{"size", "1GB"}, {"vgname", "other"}}));
  auto calls = driver_->Calls();
  EXPECT_EQ(calls[0].opts.at("vgname"), "gold");
  EXPECT_EQ(calls[1].opts.at("vgname"), "other");
}

TEST_F(PoolOpsTest, DriverFailureIsReturnedUnchangedAndKeepsThePrivateData) {
  pool_.SetPrivate("before");
  for (const std::string op : {"create", "update", "extend", "reduce", "delete"}) {
    // The recording driver keeps one error per operation and returns it for every later call, so
    // all five are armed before any runs.
    driver_->FailWith(op, core::Error::New("exec " + op + " failed", core::ErrorKind::kUnavailable));
  }
  const std::pair<std::string, std::function<core::Error()>> ops[] = {
      {"create", [&] { return pool_.Create({}); }}, {"update", [&] { return pool_.Update({}); }},
      {"extend", [&] { return pool_.Extend({}); }}, {"reduce", [&] { return pool_.Reduce({}); }},
      {"delete", [&] { return pool_.Delete({}); }},
  };
  for (const auto& [op, run] : ops) {
    auto err = run();
    // Text and kind must both arrive as the driver gave them. The words "Failed to create pool
    // gold, " go only into the log, as checked after the loop.
    EXPECT_EQ(err.message(), "exec " + op + " failed");
    EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable)) << op;
    EXPECT_EQ(pool_.GetPrivate(), "before") << op;
  }
  auto log = dstest::LogFile::Text();
  EXPECT_NE(log.find("Failed to create pool gold, exec create failed"), std::string::npos);
  EXPECT_NE(log.find("Failed to reduce pool gold, exec reduce failed"), std::string::npos);
  EXPECT_NE(log.find("Failed to delete pool gold, exec delete failed"), std::string::npos);
}

TEST_F(PoolOpsTest, UnregisteredDriver) {
  pool_.DriveName = "nope";
  // The list is built first, so all five operations have run before the first error is looked at.
  for (auto err : {pool_.Create({}), pool_.Update({}), pool_.Extend({}), pool_.Reduce({}), pool_.Delete({})}) {
    EXPECT_EQ(err.message(), "Failed to get driver nope");
    EXPECT_TRUE(err.Is(core::ErrorKind::kNotFound));
  }
  // The look-up fails before any driver is called, so the one registered as "vg" sees nothing.
  EXPECT_TRUE(driver_->Calls().empty());
}

}  // namespace
