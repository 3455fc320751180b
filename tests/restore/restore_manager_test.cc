// The restore manager: its resources in priority order, the run with its
// mutex, callback and run flag, the refusal of a node without name, the
// waves of items and the first-error cell.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "recording_pool_fixture.h"
#include "restore/waves.h"

namespace restoretest {
namespace {

TEST(RestoreResourcesTest, ResourcesRunInAscendingPriority) {
  restore::Manager m;
  EXPECT_FALSE(m.AddRestoreResource("volume", 2));
  EXPECT_FALSE(m.AddRestoreResource("pool", 1));
  EXPECT_EQ(m.ResourceTypes(), (std::vector<std::string>{"pool", "volume"}));

  core::Error err = m.AddRestoreResource("disk", 0);
  EXPECT_EQ(err.message(), "disk not support");
  EXPECT_EQ(m.ResourceTypes(), (std::vector<std::string>{"pool", "volume"}));

  // between two existing ones; equal priorities keep the order of registration
  EXPECT_FALSE(m.AddRestoreResource("volume", 1));
  EXPECT_FALSE(m.AddRestoreResource("pool", 2));
  EXPECT_FALSE(m.AddRestoreResource("pool", 0));
  EXPECT_EQ(m.ResourceTypes(), (std::vector<std::string>{"pool", "pool", "volume", "volume", "pool"}));

  EXPECT_FALSE(m.DelRestoreResource("volume"));
  EXPECT_EQ(m.ResourceTypes(), (std::vector<std::string>{"pool", "pool", "volume", "pool"}));
  EXPECT_FALSE(m.DelRestoreResource("disk"));
  EXPECT_EQ(m.ResourceTypes(), (std::vector<std::string>{"pool", "pool", "volume", "pool"}));
}

// 33 items: one wave of 32 running at the same time, then, once all of them
// finished, a wave of 1.
TEST(RestoreWavesTest, ItemsRunInWavesOfThirtyTwo) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, max_running = 0, finished = 0, started_in_first = 0;
  int finished_before_last = -1;
  std::vector<restore::RestoreTask> items;
  for (int i = 0; i < 33; ++i) {
    items.push_back([&, i]() -> core::Error {
      std::unique_lock<std::mutex> g(mu);
      if (i == 32) {
        finished_before_last = finished;
        return {};
      }
      ++running;
      ++started_in_first;
      max_running = std::max(max_running, running);
      cv.notify_all();
      // every item of the first wave waits until all 32 run at once
      bool all = cv.wait_for(g, std::chrono::seconds(30), [&] { return started_in_first == 32; });
      --running;
      ++finished;
      return all ? core::Error() : core::Error::New("the first wave did not run at once");
    });
  }
  EXPECT_FALSE(restore::RunInWaves(items));
  EXPECT_EQ(max_running, 32);
  EXPECT_EQ(finished_before_last, 32);
}

TEST(RestoreWavesTest, TheFirstFailureIsTheResultAndTheOtherItemsRun) {
  std::promise<void> first_failed;
  std::shared_future<void> first_done = first_failed.get_future().share();
  std::atomic<int> ran{0};
  std::vector<restore::RestoreTask> items(40);
  for (int i = 0; i < 40; ++i) {
    if (i == 3) continue;  // a skipped item keeps its place
    items[i] = [&, i]() -> core::Error {
      ++ran;
      if (i == 10) {
        first_failed.set_value();
        return core::Error::New("first");
      }
      if (i == 5) {
        // fails after item 10: its failure is taken when its call has
        // returned, which its signal cannot tell, so a pause follows the signal
        first_done.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return core::Error::New("second");
      }
      return {};
    };
  }
  EXPECT_EQ(restore::RunInWaves(items).message(), "first");
  EXPECT_EQ(ran.load(), 39);
  // with a batch of one the items run one after the other
  std::vector<int> order;
  std::vector<restore::RestoreTask> serial;
  for (int i = 0; i < 3; ++i)
    serial.push_back([&, i] {
      order.push_back(i);
      return core::Error();
    });
  EXPECT_FALSE(restore::RunInWaves(serial, 1));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

using RestoreRunTest = RecordingPoolFixture;

TEST_F(RestoreRunTest, ANodeWithoutNameIsRefusedBeforeAnythingRuns) {
  std::vector<bool> told;
  restore::Manager m([&](bool running) { told.push_back(running); });
  ASSERT_FALSE(m.AddRestoreResource("pool", 1));
  Register("gold");
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>(""));
  core::Error err = m.StartRestore(*mgr_);
  EXPECT_EQ(err.message(), "restore refused: this node has no name");
  EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(pools_->PoolExist("gold"));  // not planned "delete"
  if (!quarntest::LvmStandin::RealLvm()) {
    EXPECT_TRUE(Lvm().Calls().empty());
  }
}

TEST_F(RestoreRunTest, TheCallbackAndTheRunFlagFrameARun) {
  std::vector<std::pair<bool, int>> told;
  restore::Manager m([&](bool running) { told.emplace_back(running, restore::RestoreStatus()); });
  ASSERT_FALSE(m.AddRestoreResource("pool", 1));
  ASSERT_FALSE(m.AddRestoreResource("volume", 2));
  EXPECT_FALSE(m.StartRestore(*mgr_));
  EXPECT_EQ(told, (std::vector<std::pair<bool, int>>{{true, 1}, {false, 0}}));
  EXPECT_EQ(restore::RestoreStatus(), 0);
  EXPECT_TRUE(LogHas("restore success"));
}

// A second run waits for the first and then runs in full.
TEST_F(RestoreRunTest, ASecondRunWaitsForTheFirst) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<bool> told;
  restore::Manager m([&](bool running) {
    std::unique_lock<std::mutex> g(mu);
    told.push_back(running);
    cv.notify_all();
    if (running && told.size() == 1) cv.wait(g, [&] { return release; });  // the first run holds on
  });
  auto first = std::async(std::launch::async, [&] { return m.StartRestore(*mgr_); });
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return told.size() == 1; }));
  }
  auto second = std::async(std::launch::async, [&] { return m.StartRestore(*mgr_); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(told, (std::vector<bool>{true}));
    release = true;
    cv.notify_all();
  }
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
}

TEST_F(RestoreRunTest, AFailedCacheRefreshEndsTheRunBeforeAnyResource) {
  if (quarntest::LvmStandin::RealLvm()) GTEST_SKIP() << "needs the stand-in's fault switches";
  restore::Manager m;
  ASSERT_FALSE(m.AddRestoreResource("pool", 1));
  Register("gold");
  Lvm().AddFault("pvscan", 1, "fail", "  Some fault of pvscan.\n", 5);
  core::Error err = m.StartRestore(*mgr_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("exec pvscan err:", 0), 0u) << err.message();
  EXPECT_TRUE(LogHas("query vg and volume information err: exec pvscan err:"));
  EXPECT_TRUE(pools_->PoolExist("gold"));
  EXPECT_EQ(restore::RestoreStatus(), 0);
}

// A failing resource stops the run: the volume resource after it does not run.
TEST_F(RestoreRunTest, AFailedResourceStopsTheRun) {
  std::string vg = MakeVg("stop", "QUARN." + Lvm().VgName("stop") + ".false.true.0.");
  driver_->FailWith("create", core::Error::New("vg driver broke"));
  ASSERT_TRUE(volumes_->CreateVolume("team", "data").ok());  // would be planned "delete"
  restore::Manager m;
  ASSERT_FALSE(m.AddRestoreResource("volume", 2));
  ASSERT_FALSE(m.AddRestoreResource("pool", 1));
  core::Error err = m.StartRestore(*mgr_);
  EXPECT_EQ(err.message(), "restore error for resource pool, restore pool " + vg + " err, vg driver broke");
  EXPECT_TRUE(volumes_->GetVolume("team", "data").ok());
  EXPECT_TRUE(LogHas("restore failed, err:"));
}

}  // namespace
}  // namespace restoretest
