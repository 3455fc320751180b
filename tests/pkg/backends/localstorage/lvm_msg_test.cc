#include "pkg/backends/localstorage/lvm_msg.h"

#include <chrono>
#include <thread>

#include "core/fmt.h"
#include "lvm_test_env.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"

namespace localstorage {
namespace {

// The pointer is passed, hence the "&" and braces in the printed form.
TEST(LvmMsg, MessagePrintsAsAReference) {
  LVMMsg m{"lvmmetadata"};
  EXPECT_EQ(core::Sprintf("msg(%v)", &m), "msg(&{lvmmetadata})");
}

// A duplicate is dropped without an error, so a caller cannot tell it from a fresh insert.
// Distinct types keep their order of arrival.
TEST(LvmMsg, InsertKeepsOneMessagePerType) {
  LVMMsgManager m;
  EXPECT_FALSE(m.insertLVMMsg("lvmmetadata"));
  EXPECT_FALSE(m.insertLVMMsg("lvmmetadata"));
  EXPECT_FALSE(m.insertLVMMsg("other"));
  auto q = m.QueuedMsgs();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].MsgType, "lvmmetadata");
  EXPECT_EQ(q[1].MsgType, "other");
}

TEST(LvmMsg, DelLVMMsg) {
  LVMMsgManager m;
  // With nothing queued any index is accepted, even 5.
  EXPECT_FALSE(m.delLVMMsg(0));  // empty queue: left alone
  EXPECT_FALSE(m.delLVMMsg(5));
  m.insertLVMMsg("a");
  m.insertLVMMsg("b");
  m.insertLVMMsg("c");
  // Three messages have indexes 0 to 2, so 3 is already out of range, and the failed call leaves
  // the queue as it was.
  core::Error err = m.delLVMMsg(3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "index(3) is invald, larger than msglen(3)");
  EXPECT_EQ(m.QueuedMsgs().size(), 3u);
  // Removing the middle one closes the gap and keeps the order: a, c.
  EXPECT_FALSE(m.delLVMMsg(1));
  auto q = m.QueuedMsgs();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].MsgType, "a");
  EXPECT_EQ(q[1].MsgType, "c");
}

TEST(LvmMsg, StatusTable) {
  LVMMsgManager m;
  // A type never seen has an empty status and may be served, so the first message does not wait
  // for an entry.
  EXPECT_EQ(m.getMsgStatus("lvmmetadata"), "");
  EXPECT_TRUE(m.canProcLVMMsg("lvmmetadata"));
  struct Case {
    const char* status;
    bool can;
  } cases[] = {{"pending", false}, {"processed", false}, {"initialize", true}};
  for (const auto& c : cases) {
    // The count of 7 is stored as given and plays no part in whether the type can be served.
    m.updateMsgInfo("lvmmetadata", c.status, 7);
    EXPECT_EQ(m.getMsgStatus("lvmmetadata"), c.status);
    EXPECT_EQ(m.canProcLVMMsg("lvmmetadata"), c.can) << c.status;
    EXPECT_EQ(m.MsgInfos().at("lvmmetadata").IntervalCount, 7);
  }
}

TEST(LvmMsg, ClassifierAndSenderWithoutManager) {
  // Makes sure that no manager from an earlier test is installed; sending must then fail with an
  // error.
  ResetLVMMsgManagerForTest();
  core::Error err = SendLVMMsg("lvmmetadata");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "GetLVMMsgManager error");
  // Only logs; nothing to observe but that it returns.
  TrySyncLVMMetadata(core::Error::New("  Volume group \"x\" not found"));
}

TEST(LvmMsg, Classifier) {
  struct Case {
    const char* text;
    bool queued;
  } cases[] = {
      {"Failed to execute: vgs [x], error exit status 5, output:   Volume group \"x\" not found\n", true},
      {"No metadata areas to write to", true},
      {"Volume group \"x\" has insufficient free space", false},
      {"x not found", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh manager per row, as a message left from the row before would be counted again.
    auto m = std::make_shared<LVMMsgManager>();
    SetLVMMsgManager(m);
    TrySyncLVMMetadata(core::Error::New(c.text));
    EXPECT_EQ(m->QueuedMsgs().size(), c.queued ? 1u : 0u) << c.text;
  }
  // An error object that holds no error is accepted too.
  TrySyncLVMMetadata(core::Error());
  ResetLVMMsgManagerForTest();
}

// Items are separated by "+", and the UUID is what follows the last ":" of an item. In
// "/dev/disk/by-path/pci-0:0:1:u1+x" the first item gives u1, and x has no ":" and gives nothing.
TEST(LvmMsg, UUIDsFromVgTag) {
  EXPECT_TRUE(getUUIDsFromVgTag("").empty());
  EXPECT_EQ(getUUIDsFromVgTag("QUARN.pool1.false.false.0./dev/sdb:uuid-1+/dev/sdc:uuid-2"),
            (std::vector<std::string>{"uuid-1", "uuid-2"}));
  // Device paths holding ":" keep the last part.
  EXPECT_EQ(getUUIDsFromVgTag("/dev/disk/by-path/pci-0:0:1:u1+x"), (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(getUUIDsFromVgTag("QUARN.pool1.false.false.0").empty());
}

class LvmMsgLoopTest : public LvmTest {};

// An empty string stands for both a failed query and an unknown device, so callers check for it
// where the UUID matters.
std::string ParseUuidOf(const std::string& dev) {
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok() || !pvs->count(dev)) return "";
  return pvs->at(dev).UUID;
}

int Syncs(quarntest::LvmStandin* lvm) { return static_cast<int>(lvm->Calls("vgscan").size()); }

// Serving sets the count to 20. Ticks 1 to 20 bring it down to 0 with the message still waiting,
// and tick 21 serves it.
TEST_F(LvmMsgLoopTest, ProcLVMMsgServesAtMostOncePer21Ticks) {
  LVMMsgManager m;
  m.procLVMMsg();  // empty queue, no entry: nothing
  EXPECT_TRUE(m.MsgInfos().empty());
  m.insertLVMMsg("lvmmetadata");
  m.procLVMMsg();  // a type without entry runs at the next tick
  EXPECT_TRUE(m.QueuedMsgs().empty());
  EXPECT_EQ(m.getMsgStatus("lvmmetadata"), "processed");
  EXPECT_EQ(m.MsgInfos().at("lvmmetadata").IntervalCount, 20);
  if (!Real()) {
    EXPECT_EQ(lvm_->Calls("vgscan"), (std::vector<std::vector<std::string>>{{"vgscan", "--cache"}}));
  }
  m.insertLVMMsg("lvmmetadata");
  for (int tick = 1; tick <= 20; ++tick) {
    m.procLVMMsg();
    EXPECT_EQ(m.QueuedMsgs().size(), 1u) << tick;
    EXPECT_EQ(m.MsgInfos().at("lvmmetadata").IntervalCount, 20 - tick);
  }
  m.procLVMMsg();  // tick 21: "initialize", then served in the same step
  EXPECT_TRUE(m.QueuedMsgs().empty());
  EXPECT_EQ(m.getMsgStatus("lvmmetadata"), "processed");
  if (!Real()) {
    EXPECT_EQ(Syncs(lvm_), 2);
  }
  // Another type at the head is left in place.
  m.insertLVMMsg("other");
  // The message stays queued although its own type has no entry, so one of an unserved type at the
  // head is not skipped.
  m.procLVMMsg();
  EXPECT_EQ(m.QueuedMsgs().size(), 1u);
}

TEST_F(LvmMsgLoopTest, FailedSyncStillDequeues) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  lvm_->AddFault("vgscan", 1, "fail", "  boom\n");
  LVMMsgManager m;
  m.insertLVMMsg("lvmmetadata");
  m.procLVMMsg();
  EXPECT_TRUE(m.QueuedMsgs().empty());
  EXPECT_EQ(m.getMsgStatus("lvmmetadata"), "processed");
}

TEST_F(LvmMsgLoopTest, TimingSyncChecksConfiguredPools) {
  std::string d1 = lvm_->MakeLoopDevice(100);
  std::string vg = lvm_->VgName("cfg");
  ASSERT_EQ(lvm_->Run({"pvcreate", "-y", d1}), 0);
  ASSERT_EQ(lvm_->Run({"vgcreate", "-y", vg, d1}), 0);
  auto pvs = ParseUuidOf(d1);
  ASSERT_FALSE(pvs.empty());
  std::string vgtagged = lvm_->VgName("cfgt");
  std::string d2 = lvm_->MakeLoopDevice(100);
  ASSERT_EQ(lvm_->Run({"pvcreate", "-y", d2}), 0);
  // The tag lists the UUID that d2 really has, so this group counts as complete.
  ASSERT_EQ(
      lvm_->Run({"vgcreate", "-y", vgtagged, d2, "--addtag", "QUARN.p.false.false.0." + d2 + ":" + ParseUuidOf(d2)}),
      0);

  struct Case {
    const char* name;
    std::vector<ConfiguredPool> pools;
    bool need;
  } cases[] = {
      {"no pools", {}, false},
      {"existing vg without uuid list", {{vg, false}}, false},
      {"existing vg, tag uuids present", {{vgtagged, false}}, false},
      {"missing vg", {{vg, false}, {lvm_->VgName("nope"), false}}, true},
      {"missing but entrusted", {{lvm_->VgName("nope"), true}}, false},
  };
  LVMMsgManager m;
  for (const auto& c : cases) {
    // The source holds a reference to the row, so it is valid for this pass and is replaced in the
    // next one.
    SetConfiguredPoolsSource([&] { return c.pools; });
    EXPECT_EQ(m.needSyncLVMMetadata(), c.need) << c.name;
  }
  // A tag listing a UUID that none of the VG's PVs carries.
  ASSERT_EQ(
      lvm_->Run({"vgchange", vg, "--addtag", "QUARN.p.false.false.0./dev/gone:AAAAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGGGG"}),
      0);
  // The group exists, but its tag now names a UUID that is not among its PVs, which alone calls
  // for a sync.
  SetConfiguredPoolsSource([&] { return std::vector<ConfiguredPool>{{vg, false}}; });
  EXPECT_TRUE(m.needSyncLVMMetadata());

  // Drops the setup commands, so the count below covers just the timed sync.
  if (!Real()) lvm_->ClearCalls();
  m.procTimingSync();
  EXPECT_EQ(m.getMsgStatus("lvmmetadata"), "processed");
  if (!Real()) {
    EXPECT_EQ(Syncs(lvm_), 1);
  }
  // While pending, the check does not sync.
  m.updateMsgInfo("lvmmetadata", "pending", 20);
  if (!Real()) lvm_->ClearCalls();
  // The pool is still incomplete, so it is the pending status that holds the sync back.
  m.procTimingSync();
  if (!Real()) {
    EXPECT_EQ(Syncs(lvm_), 0);
  }
  // The installed source refers to the local vg and must be gone before this test returns.
  SetConfiguredPoolsSource(nullptr);
  ASSERT_EQ(lvm_->Run({"vgremove", vg}), 0);
  ASSERT_EQ(lvm_->Run({"vgremove", vgtagged}), 0);
}

TEST_F(LvmMsgLoopTest, LoopServesTheQueueAndStops) {
  auto m = std::make_shared<LVMMsgManager>();
  SetLVMMsgManager(m);
  LVMMsgManager::Options opts;
  opts.queue_interval = std::chrono::milliseconds(10);
  // Long enough that the periodic interval does not run out during the test, leaving the queue to
  // be served by the short one.
  opts.sync_interval = std::chrono::hours(1);
  m->Start(opts);
  TrySyncLVMMetadata(core::Error::New("No metadata areas to write to"));
  // Wait (generously) until the loop has served it.
  for (int i = 0; i < 6000 && m->getMsgStatus("lvmmetadata") != "processed"; ++i) {
    // At most 6000 waits of 10 ms, about a minute, before the check below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(m->getMsgStatus("lvmmetadata"), "processed");
  EXPECT_TRUE(m->QueuedMsgs().empty());
  // The loop is stopped before the global manager is reset.
  m->Stop();
  m->Stop();  // twice is harmless
  ResetLVMMsgManagerForTest();
}

}  // namespace
}  // namespace localstorage
