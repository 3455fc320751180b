// The resource-pool requests on the real etcd with a recording "vg" driver:
// create, extend, reduce, delete, list and inspect, their refusals and
// error texts, a failed save, and the requests that name another node.
#include <gtest/gtest.h>

#include "manager_test_support.h"

using clustermanager::PoolOptions;
using mgrtest::PoolRequestFixture;

namespace {

using PoolRequestTest = PoolRequestFixture;

// Takes the options by value and moves them into the request, so a table row passed as c.opts is
// copied first and stays intact for its later use in the loop.
types::ResourcePoolRequest Req(const std::string& pool, PoolOptions opts) {
  return types::ResourcePoolRequest{pool, std::move(opts)};
}

// Follows one create through its effects: the pool is registered, the driver is called once, and
// the record lands in etcd. The record is read back through raw_ rather than through the manager,
// so the check does not rest on the code under test. Throughout these tests a returned core::Error
// converts to true when it is set, so ASSERT_FALSE around a request means that it succeeded.
TEST_F(PoolRequestTest, CreateRegistersCreatesAndSaves) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}, {"devices", "/dev/a"}}));
  auto pool = pools_->GetPool("gold");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ((*pool)->NodeName, "nodeA");
  EXPECT_EQ((*pool)->DriveName, "vg");
  ASSERT_EQ(driver_->Calls().size(), 1u);
  EXPECT_EQ(driver_->Calls()[0].op, "create");
  EXPECT_EQ(driver_->Calls()[0].pool, "gold");
  // The driver gets the request's options as they came, "nodename" included. Create adds no
  // "vgname" here, unlike reduce.
  EXPECT_EQ(driver_->Calls()[0].opts, (PoolOptions{{"devices", "/dev/a"}, {"nodename", "nodeA"}}));
  // The recording driver leaves the operation and the running number of the call as the pool's
  // private data. "create:1" therefore proves that the record was saved after the driver had run,
  // and with the driver's result in it.
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), "create:1");
  EXPECT_FALSE((*pool)->NeedSync());

  // a registered name: refused, nothing changes
  auto again = mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}});
  EXPECT_EQ(again.message(), "pool already exist");
  EXPECT_EQ(driver_->Calls().size(), 1u);

  // without "nodename" the pool has no node name; an empty one counts as given
  ASSERT_FALSE(mgr_->ResourcePoolCreate("bare", {{"devices", "/dev/b"}}));
  EXPECT_EQ((*pools_->GetPool("bare"))->NodeName, "");
  // An empty node name passes the check that refuses a foreign name such as nodeB, and the pool
  // keeps the empty name instead of being given nodeA.
  ASSERT_FALSE(mgr_->ResourcePoolCreate("blank", {{"nodename", ""}}));
  EXPECT_EQ((*pools_->GetPool("blank"))->NodeName, "");
}

// The driver failure has to leave both the registry and the store without the pool. If the name
// stayed registered, the repeated create would be refused with "pool already exist" and the user
// could not try again.
TEST_F(PoolRequestTest, CreateWhoseDriverFailsLeavesNoTraceAndCanBeRepeated) {
  driver_->FailWith("create", core::Error::New("exec vgcreate failed"));
  auto err = mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}});
  EXPECT_EQ(err.message(), "exec vgcreate failed");
  EXPECT_FALSE(pools_->PoolExist("gold"));
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "gold")));

  // A failure set with FailWith stays in force until it is replaced. An empty Error clears it, and
  // the same convention holds for pool_store_->Fail.
  driver_->FailWith("create", core::Error());
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  EXPECT_TRUE(pools_->PoolExist("gold"));
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "gold")));
}

// By the time the save fails the driver has already created the group, so the request still
// reports success. The failure goes to the log, and the pool carries the "add" mark that lets a
// later SyncPools write the record.
TEST_F(PoolRequestTest, CreateWithAFailedSaveKeepsThePoolMarkedForTheSync) {
  pool_store_->Fail("PutObjectDirect", mgrtest::DeadlineError());
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  auto pool = *pools_->GetPool("gold");
  EXPECT_TRUE(pool->NeedSync());
  EXPECT_EQ(pool->SyncType(), "add");
  EXPECT_NE(dstest::LogFile::Text().find("failed to save pool gold to datestore when create pool, err:[etcd]  rpc "
                                         "error: code = 4 desc = context deadline exceeded"),
            std::string::npos);
  pool_store_->Fail("PutObjectDirect", core::Error());
  // With the store working again, one sync is enough to write the missing record. No second create
  // is involved.
  ASSERT_FALSE(pools_->SyncPools());
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "gold")));
}

// Pins the order of the checks: first exactly one of "size" and "devices", then the format of the
// size, and last the lookup. The pool "nopool" is not registered, so a lookup done too early would
// show up as "pool not exist" in the earlier rows.
TEST_F(PoolRequestTest, ExtendAndReduceCheckTheirOptionsBeforeTheLookup) {
  struct Case {
    const char* name;
    bool reduce;
    PoolOptions opts;
    std::string error;
  };
  // Presence counts, not content. With "size" and "devices" both present but empty, the row fails
  // as having both options, while an empty "size" alone passes that check and then fails on its
  // format. Having both options gives the same text as having neither.
  std::vector<Case> cases = {
      {"both",
       false,
       {{"size", "1g"}, {"devices", "/dev/x"}},
       "extend pool(nopool) failed: missing size or devices option"},
      {"neither", false, {}, "extend pool(nopool) failed: missing size or devices option"},
      {"empty values count as given",
       true,
       {{"size", ""}, {"devices", ""}},
       "reduce pool(nopool) failed: missing size or devices option"},
      {"absent map", true, {}, "reduce pool(nopool) failed: missing size or devices option"},
      {"bad size", false, {{"size", "0"}}, "extend pool(nopool) failed: invalid size(0) format"},
      {"bad size reduce", true, {{"size", "12tb3"}}, "reduce pool(nopool) failed: invalid size(12tb3) format"},
      {"empty size", true, {{"size", ""}}, "reduce pool(nopool) failed: invalid size() format"},
      {"then the lookup", false, {{"size", "1g"}}, "pool not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err =
        c.reduce ? mgr_->ResourcePoolReduce(Req("nopool", c.opts)) : mgr_->ResourcePoolExtend(Req("nopool", c.opts));
    EXPECT_EQ(err.message(), c.error);
  }
  // The refusals must come before any driver call, since the driver is what would change the
  // group.
  EXPECT_TRUE(driver_->Calls().empty());
}

// The size is rewritten before the driver sees it: "500m" becomes "500MB", and "2", which has no
// unit, becomes "2GB". A device list is passed on unchanged. Reduce also adds "vgname" with the
// pool's name, which extend does not.
TEST_F(PoolRequestTest, ExtendAndReduceHandTheDriverTheNormalisedSize) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  ASSERT_FALSE(mgr_->ResourcePoolExtend(Req("gold", {{"size", "500m"}})));
  ASSERT_FALSE(mgr_->ResourcePoolReduce(Req("gold", {{"devices", "/dev/a /dev/b"}})));
  ASSERT_FALSE(mgr_->ResourcePoolReduce(Req("gold", {{"size", "2"}, {"nodename", "nodeA"}})));
  auto calls = driver_->Calls();
  // Stops the test before the indexing below could run past the end. Entry 0 is the create, so the
  // extend is entry 1 and the two reduces are entries 2 and 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].op, "extend");
  EXPECT_EQ(calls[1].opts, (PoolOptions{{"size", "500MB"}}));
  // The recorded private data is what the driver was handed, not what it produced: the extend
  // still sees the result of the create before it.
  EXPECT_EQ(calls[1].priv, "create:1");
  EXPECT_EQ(calls[2].op, "reduce");
  EXPECT_EQ(calls[2].opts, (PoolOptions{{"devices", "/dev/a /dev/b"}, {"vgname", "gold"}}));
  EXPECT_EQ(calls[3].opts, (PoolOptions{{"nodename", "nodeA"}, {"size", "2GB"}, {"vgname", "gold"}}));
  // each change is saved
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), "reduce:4");

  // a driver failure comes back unchanged and saves nothing
  driver_->FailWith("extend", core::Error::New("Insufficient free space"));
  EXPECT_EQ(mgr_->ResourcePoolExtend(Req("gold", {{"devices", "/dev/c"}})).message(), "Insufficient free space");
  // The number is unchanged because the failed extend saved nothing. The last successful call was
  // the fourth, a reduce, so the record still says "reduce:4".
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), "reduce:4");
  // An early return on a driver error must also give up the pool's lock. A leftover entry in the
  // queue would hold up later requests for the same pool.
  EXPECT_EQ((*pools_->GetPool("gold"))->LockQueueLength(), 0u);

  // a failed save is only logged
  pool_store_->Fail("PutObjectDirect", mgrtest::DeadlineError());
  ASSERT_FALSE(mgr_->ResourcePoolReduce(Req("gold", {{"size", "1g"}})));
  EXPECT_NE(dstest::LogFile::Text().find("failed to save pool gold to datestore when reduce pool, err:"),
            std::string::npos);
  // The mark is what makes up for the swallowed error: the request reported success, so the sync
  // has to know that the stored record is behind the pool in memory.
  EXPECT_TRUE((*pools_->GetPool("gold"))->NeedSync());
}

TEST_F(PoolRequestTest, DeleteCallsTheDriverWithNoOptionsRemovesTheRecordAndForgets) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  // This key shares the leading text "cluster/nodeA/gold" with the deleted pool. A delete by bare
  // text prefix would take it along, so its survival shows that the delete stops at the end of the
  // path element.
  raw_.Put(Full("cluster/nodeA/gold2/value"), "{}");
  // The "size" given here is accepted but does not reach the driver, which is called with an empty
  // option map.
  ASSERT_FALSE(mgr_->ResourcePoolDelete(Req("gold", {{"size", "9g"}})));
  auto calls = driver_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].op, "delete");
  EXPECT_TRUE(calls[1].opts.empty());
  EXPECT_EQ(calls[1].priv, "create:1");
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "gold")));
  EXPECT_TRUE(raw_.Get(Full("cluster/nodeA/gold2/value")));
  EXPECT_FALSE(pools_->PoolExist("gold"));
  EXPECT_EQ(mgr_->ResourcePoolDelete(Req("gold", {})).message(), "pool not exist");
}

// The driver runs before the record and the registration are removed. When it refuses, both must
// stay, or a group that still exists would no longer be known to the manager.
TEST_F(PoolRequestTest, DeleteWhoseDriverFailsKeepsThePoolAndItsRecord) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  driver_->FailWith("delete", core::Error::New("vg gold has logical volumes"));
  EXPECT_EQ(mgr_->ResourcePoolDelete(Req("gold", {})).message(), "vg gold has logical volumes");
  EXPECT_TRUE(pools_->PoolExist("gold"));
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "gold")));
}

// Once the driver has deleted the group, the pool is gone whatever the store says, so the request
// succeeds and the name is queued for a later sync. The two pools then part ways: "gold" stays
// deleted, while "lead" is created again before the queue is worked off.
TEST_F(PoolRequestTest, DeleteWhoseRecordDeleteFailsStaysPendingForTheSync) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  ASSERT_FALSE(mgr_->ResourcePoolCreate("lead", {{"nodename", "nodeA"}}));
  pool_store_->Fail("DeleteTree", mgrtest::DeadlineError());
  ASSERT_FALSE(mgr_->ResourcePoolDelete(Req("gold", {})));
  ASSERT_FALSE(mgr_->ResourcePoolDelete(Req("lead", {})));
  EXPECT_NE(dstest::LogFile::Text().find("failed to save pool gold to datestore when delete pool, err:[etcd]  rpc "
                                         "error: code = 4 desc = context deadline exceeded"),
            std::string::npos);
  // forgotten, the record still there, the deletes pending
  EXPECT_FALSE(pools_->PoolExist("gold"));
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "gold")));
  EXPECT_EQ(pools_->PendingDeletes(), (std::vector<std::string>{"gold", "lead"}));

  // the store still failing: the sync reports it and keeps both
  EXPECT_TRUE(pools_->SyncPools());
  EXPECT_EQ(pools_->PendingDeletes().size(), 2u);

  // lead is made again before the store is back: its record is its own now
  pool_store_->Fail("DeleteTree", core::Error());
  // Creating "lead" again has to take it off the queue once its new record is saved. Otherwise the
  // next sync would delete the record that was just written.
  ASSERT_FALSE(mgr_->ResourcePoolCreate("lead", {{"nodename", "nodeA"}}));
  EXPECT_EQ(pools_->PendingDeletes(), std::vector<std::string>{"gold"});
  ASSERT_FALSE(pools_->SyncPools());
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "gold")));
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "lead")));
  EXPECT_TRUE(pools_->PendingDeletes().empty());
}

// Here the create that follows the failed delete cannot save either, so the queued delete and the
// unsaved pool exist side by side. The sync must write the new record without first running the
// old delete over it.
TEST_F(PoolRequestTest, APendingDeleteWaitsWhileThePoolIsRegisteredAgain) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  pool_store_->Fail("DeleteTree", mgrtest::DeadlineError());
  ASSERT_FALSE(mgr_->ResourcePoolDelete(Req("gold", {})));
  pool_store_->Fail("DeleteTree", core::Error());
  // registered again, its own record not written yet (its save failed)
  pool_store_->Fail("PutObjectDirect", mgrtest::DeadlineError());
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  // Taken after the failed delete, so the later comparison counts just the tree deletes made by
  // the two syncs. DeleteTree works again by now, so a delete that was wrongly run would succeed
  // and raise the count.
  int deletes = pool_store_->Count("DeleteTree");
  EXPECT_TRUE(pools_->SyncPools());  // the new pool's save still fails
  pool_store_->Fail("PutObjectDirect", core::Error());
  ASSERT_FALSE(pools_->SyncPools());
  // the old delete never ran over the new pool's record
  EXPECT_EQ(pool_store_->Count("DeleteTree"), deletes);
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), "create:3");  // create, delete, create
  // Saving the new pool settles the old delete as well: the key now belongs to the new pool, so
  // nothing is left to remove.
  EXPECT_TRUE(pools_->PendingDeletes().empty());
}

// Without the node check, an extend or delete meant for nodeB would run on the pool of the same
// name on nodeA. Create is refused before the name is registered.
TEST_F(PoolRequestTest, RequestsForAnotherNodeAreNotRunOnTheLocalPool) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  EXPECT_EQ(mgr_->ResourcePoolCreate("silver", {{"nodename", "nodeB"}}).message(),
            "create pool(silver) failed: node nodeB is not this node (nodeA); only a reduce is forwarded to another "
            "node");
  EXPECT_FALSE(pools_->PoolExist("silver"));
  auto extend = mgr_->ResourcePoolExtend(Req("gold", {{"size", "1g"}, {"nodename", "nodeB"}}));
  EXPECT_EQ(extend.message(),
            "extend pool(gold) failed: node nodeB is not this node (nodeA); only a reduce is forwarded to another "
            "node");
  EXPECT_TRUE(extend.Is(core::ErrorKind::kInvalid));
  EXPECT_EQ(mgr_->ResourcePoolDelete(Req("gold", {{"nodename", "nodeB"}})).message(),
            "delete pool(gold) failed: node nodeB is not this node (nodeA); only a reduce is forwarded to another "
            "node");
  EXPECT_TRUE(pools_->PoolExist("gold"));
  // the local pool of the same name was never touched
  EXPECT_EQ(driver_->Ops(), std::vector<std::string>{"create"});
}

// In these requests "vgname" may be left out or must equal the pool's own name. Any other value,
// even an empty one, is refused before the driver is called, so a request for one pool cannot work
// on the group of another.
TEST_F(PoolRequestTest, ARequestNeverNamesAGroupOtherThanItsPools) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}, {"devices", "/dev/a"}}));
  ASSERT_FALSE(mgr_->ResourcePoolCreate("silver", {{"nodename", "nodeA"}, {"devices", "/dev/b"}}));
  enum Op { kCreate, kExtend, kReduce, kDelete };
  struct Case {
    const char* name;
    Op op;
    std::string pool;
    PoolOptions opts;
    std::string error;  // empty: accepted
  };
  // The rows run in order against the same state, and the last two depend on it. The refused
  // create leaves "tin" free, the accepted one registers it, and the final delete needs it to be
  // there. Moving rows can break the test.
  std::vector<Case> cases = {
      {"reduce naming another pool's group",
       kReduce,
       "gold",
       {{"size", "10m"}, {"vgname", "silver"}},
       "reduce pool(gold) failed: option vgname(silver) names another volume group"},
      {"reduce naming a group of no pool",
       kReduce,
       "gold",
       {{"devices", "/dev/a"}, {"vgname", "vg0"}},
       "reduce pool(gold) failed: option vgname(vg0) names another volume group"},
      {"an empty name is another name",
       kReduce,
       "gold",
       {{"size", "10m"}, {"vgname", ""}},
       "reduce pool(gold) failed: option vgname() names another volume group"},
      {"extend",
       kExtend,
       "gold",
       {{"size", "1g"}, {"vgname", "silver"}},
       "extend pool(gold) failed: option vgname(silver) names another volume group"},
      {"delete",
       kDelete,
       "gold",
       {{"vgname", "silver"}},
       "delete pool(gold) failed: option vgname(silver) names another volume group"},
      {"create",
       kCreate,
       "tin",
       {{"nodename", "nodeA"}, {"devices", "/dev/c"}, {"vgname", "gold"}},
       "create pool(tin) failed: option vgname(gold) names another volume group"},
      {"an unknown pool is refused for its option first",
       kReduce,
       "lead",
       {{"size", "1g"}, {"vgname", "gold"}},
       "reduce pool(lead) failed: option vgname(gold) names another volume group"},
      // the pool's own group, as the pool's reduce fills it in itself
      {"reduce naming its own group", kReduce, "gold", {{"size", "10m"}, {"vgname", "gold"}}, ""},
      {"extend naming its own group", kExtend, "gold", {{"size", "1g"}, {"vgname", "gold"}}, ""},
      {"create naming its own group", kCreate, "tin", {{"nodename", "nodeA"}, {"vgname", "tin"}}, ""},
      {"delete naming its own group", kDelete, "tin", {{"vgname", "tin"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both baselines are taken anew for each row, because accepted rows add driver calls and
    // change gold's record.
    const std::size_t calls = driver_->Calls().size();
    const auto gold_record = raw_.Get(PoolKey("nodeA", "gold"));
    core::Error err;
    switch (c.op) {
      case kCreate:
        err = mgr_->ResourcePoolCreate(c.pool, c.opts);
        break;
      case kExtend:
        err = mgr_->ResourcePoolExtend(Req(c.pool, c.opts));
        break;
      case kReduce:
        err = mgr_->ResourcePoolReduce(Req(c.pool, c.opts));
        break;
      case kDelete:
        err = mgr_->ResourcePoolDelete(Req(c.pool, c.opts));
        break;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(driver_->Calls().size(), calls + 1);
      continue;
    }
    EXPECT_EQ(err.message(), c.error);
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
    // the driver never saw it, and gold's record is as it was
    EXPECT_EQ(driver_->Calls().size(), calls);
    EXPECT_EQ(raw_.Get(PoolKey("nodeA", "gold")), gold_record);
  }
  EXPECT_FALSE(pools_->PoolExist("tin"));
  EXPECT_TRUE(pools_->PoolExist("gold"));
  EXPECT_TRUE(pools_->PoolExist("silver"));
  // the reduce that was accepted had the driver work on gold's own group
  auto calls = driver_->Calls();
  // Two creates before the table plus its four accepted rows make six calls. The first accepted
  // row is a reduce, so it is entry 2.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2].op, "reduce");
  EXPECT_EQ(calls[2].opts, (PoolOptions{{"size", "10MB"}, {"vgname", "gold"}}));
}

TEST_F(PoolRequestTest, NotExistIsKindNotFound) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  struct Case {
    const char* name;
    core::Error err;
    std::string text;
  };
  // The requests run while the table is being built, in the order written; the loop below just
  // compares the stored errors. Local requests answer "pool not exist" and store reads name the
  // missing key, yet both must be of kind kNotFound so that callers can test the kind instead of
  // the text.
  std::vector<Case> cases = {
      {"extend", mgr_->ResourcePoolExtend(Req("lead", {{"size", "1g"}})), "pool not exist"},
      {"reduce", mgr_->ResourcePoolReduce(Req("lead", {{"size", "1g"}, {"nodename", "nodeA"}})), "pool not exist"},
      {"delete", mgr_->ResourcePoolDelete(Req("lead", {})), "pool not exist"},
      {"local inspect", mgr_->ResourcePoolInspect({"lead", "", true}, true).err(), "pool not exist"},
      {"inspect of a missing record", mgr_->ResourcePoolInspect({"lead", "nodeA", false}, false).err(),
       "key cluster/nodeA/lead/value not found"},
      {"inspect of a node without records", mgr_->ResourcePoolInspect({"gold", "nodeB", false}, false).err(),
       "key cluster/nodeB/gold/value not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_TRUE(c.err.Is(core::ErrorKind::kNotFound));
  }
}

// Names become elements of the record's key, so one containing ".." could lead elsewhere. For node
// "nodeA/../nodeB" and pool "tin", the path cluster/nodeA/../nodeB/tin/value cleans to
// cluster/nodeB/tin/value, a record that exists here. A missing check would thus return data
// instead of failing by luck.
TEST_F(PoolRequestTest, InspectRefusesNamesThatAreNotOneKeyElement) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  // records that a name with ".." or "/" would reach
  raw_.Put(Full("cluster/nodeB/tin/value"), R"({"nodename":"nodeB","name":"tin","drivername":"vg"})");
  // This is the key that an empty pool name would lead to once the doubled slash in
  // cluster/nodeA//value is cleaned away.
  raw_.Put(Full("cluster/nodeA/value"), R"({"nodename":"nodeA","name":"","drivername":"vg"})");
  struct Case {
    const char* name;
    types::ResourcePoolInspectRequest req;
    std::string error;
  };
  std::vector<Case> cases = {
      {"node ..", {"tin", "nodeA/../nodeB", false}, "invalid node name \"nodeA/../nodeB\""},
      {"node with /", {"tin", "x/../nodeB", false}, "invalid node name \"x/../nodeB\""},
      {"node .", {"tin", ".", false}, "invalid node name \".\""},
      {"node is ..", {"tin", "..", false}, "invalid node name \"..\""},
      {"pool ..", {"../nodeB/tin", "nodeA", false}, "invalid pool name \"../nodeB/tin\""},
      {"pool is ..", {"..", "nodeA", false}, "invalid pool name \"..\""},
      {"pool empty", {"", "nodeA", false}, "pool name must not be empty"},
      {"pool empty, local", {"", "", true}, "pool name must not be empty"},
      {"pool with /, local", {"gold/x", "", true}, "invalid pool name \"gold/x\""},
      // the empty node name keeps its own words
      {"node empty", {"tin", "", false}, "pool tin: the node name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request's own LocalNode is also passed as the second argument, so each row picks the
    // local or the stored path by itself.
    auto got = mgr_->ResourcePoolInspect(c.req, c.req.LocalNode);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().message(), c.error);
    EXPECT_TRUE(got.err().Is(core::ErrorKind::kInvalid));
  }
  // the local inspect does not read the node name
  EXPECT_TRUE(mgr_->ResourcePoolInspect({"gold", "../x", true}, true).ok());
}

TEST_F(PoolRequestTest, ListLocalAndFromTheStore) {
  // With no pools the result is an empty object, not null and not a nodeA entry with an empty
  // list.
  EXPECT_EQ(core::json::Marshal(mgr_->ResourcePoolList({"nodeA"}, true)), R"({"ResourcePools":{}})");
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  ASSERT_FALSE(mgr_->ResourcePoolCreate("lead", {{"nodename", "nodeA"}}));
  // A local listing ignores the requested node names and groups the registered pools under their
  // own node name.
  auto local = mgr_->ResourcePoolList({"ignored"}, true);
  EXPECT_EQ(core::json::Marshal(local),
            R"({"ResourcePools":{"nodeA":[{"resourcePoolName":"gold"},{"resourcePoolName":"lead"}]}})");

  // from the store: only the nodes that have records; an empty node name
  // does not widen the listing to every node
  raw_.Put(Full("cluster/nodeB/tin/value"), R"({"nodename":"nodeB","name":"tin","drivename":"vg"})");
  // Nodes without records are left out instead of being reported as errors. The two creates above
  // left records for nodeA, so they would appear in the result if "" or "." were taken as the
  // whole cluster tree.
  auto stored = mgr_->ResourcePoolList({"nodeC", "nodeB", "", "."}, false);
  EXPECT_EQ(core::json::Marshal(stored), R"({"ResourcePools":{"nodeB":[{"resourcePoolName":"tin"}]}})");
  auto all = mgr_->ResourcePoolList({"nodeA", "nodeB"}, false);
  ASSERT_TRUE(all.ResourcePools);
  EXPECT_EQ(all.ResourcePools->size(), 2u);
  EXPECT_EQ(all.ResourcePools->at("nodeA").size(), 2u);
}

TEST_F(PoolRequestTest, InspectLocalAndFromTheStore) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  (*pools_->GetPool("gold"))->SetPrivate(R"({"Name":"gold","Size":1020,"PvPool":["/dev/a"]})");
  auto local = mgr_->ResourcePoolInspect(types::ResourcePoolInspectRequest{"gold", "whatever", true}, true);
  ASSERT_TRUE(local.ok()) << local.err().message();
  // The private text is embedded as a JSON object rather than as a quoted string, and its keys
  // come out sorted: "PvPool" now stands before "Size", although it was set after it.
  EXPECT_EQ(core::json::Marshal(*local), R"({"resourcePoolName":"gold","nodename":"nodeA","drivername":"vg",)"
                                         R"("private":{"Name":"gold","PvPool":["/dev/a"],"Size":1020}})");
  EXPECT_EQ(mgr_->ResourcePoolInspect({"lead", "", true}, true).err().message(), "pool not exist");

  // from the store: the stored private data; empty or not an object gives null
  auto stored = mgr_->ResourcePoolInspect({"gold", "nodeA", false}, false);
  ASSERT_TRUE(stored.ok()) << stored.err().message();
  // The new private data was set on the pool in memory and not saved, so the store still holds the
  // driver's text from the create. Local and stored inspects of the same pool can therefore
  // differ.
  EXPECT_EQ(core::json::Marshal(stored->PrivateData), "null");  // "create:1" is no JSON object
  raw_.Put(Full("cluster/nodeB/tin/value"), R"({"nodename":"nodeB","name":"tin","drivename":"vg","private":""})");
  auto empty = mgr_->ResourcePoolInspect({"tin", "nodeB", false}, false);
  ASSERT_TRUE(empty.ok()) << empty.err().message();
  // The record spells the driver's key "drivename", while the answer spells it "drivername". The
  // two formats are separate and must not be aligned by accident.
  EXPECT_EQ(core::json::Marshal(*empty),
            R"({"resourcePoolName":"tin","nodename":"nodeB","drivername":"vg","private":null})");
  auto missing = mgr_->ResourcePoolInspect({"zinc", "nodeB", false}, false);
  EXPECT_EQ(missing.err().message(), "key cluster/nodeB/zinc/value not found");
  auto nameless = mgr_->ResourcePoolInspect({"tin", "", false}, false);
  EXPECT_EQ(nameless.err().message(), "pool tin: the node name is empty");
  EXPECT_FALSE(mgr_->GlobalInfo("anything"));
}

}  // namespace
