// Lock order of the pool manager, the pools' SequenceLock and a volume
// group's lock, with the three paths that meet there: a pool sync, a pool
// operation whose driver waits for the group's lock, and a volume operation
// that holds the group's lock and stores the group's private data.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <random>

#include "pool_test_support.h"

using clustermanager::ResourcePoolPtr;
using pooltest::PoolFixture;
using pooltest::RecordingDriver;

namespace {

constexpr auto kHangLimit = std::chrono::seconds(120);

// A one-shot gate between two threads.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PoolLockingTest : public PoolFixture {
 protected:
  // The "volume group" lock of each pool, as the LVM backend keeps one per group.
  std::mutex& GroupLock(const std::string& pool) {
    std::lock_guard<std::mutex> g(groups_mu_);
    return groups_[pool];
  }
  // What a volume create does with the group's lock held: store the group's
  // private data and mark the pool for the next sync, without its lock.
  static void PublishGroup(const std::string& pool, const std::string& priv) {
    EXPECT_FALSE(clustermanager::ResourcePoolSetPrivate(pool, priv));
    EXPECT_FALSE(clustermanager::ResourcePoolSyncToDataStore(pool, "update", true, false));
  }

  std::mutex groups_mu_;
  std::map<std::string, std::mutex> groups_;
};

// The sync waits for a pool held by an operation that waits for the group's
// lock, whose holder then needs the pool manager.
TEST_F(PoolLockingTest, SyncWaitingForAPoolDoesNotBlockTheManager) {
  auto pool = NewPool("gold");
  ASSERT_FALSE(manager_->MarkPoolForSync(*pool, "update"));
  Gate group_held, update_entered, publish;
  driver_->OnCall("update", [&](const RecordingDriver::Call&) {
    update_entered.Open();
    std::lock_guard<std::mutex> g(GroupLock("gold"));
  });

  pooltest::RunAllOrExit({
                             // the volume create: holds the group's lock, then publishes
                             [&] {
                               std::lock_guard<std::mutex> g(GroupLock("gold"));
                               group_held.Open();
                               publish.Wait();
                               PublishGroup("gold", "from-volume-create");
                             },
                             // the pool operation: holds the pool's lock, its driver waits for the group
                             [&] {
                               group_held.Wait();
                               EXPECT_FALSE(clustermanager::ResourcePoolCreate("gold", {{"vgname", "gold"}}));
                             },
                             // the sync: waits for the pool's lock; once it waits, the publish starts
                             [&] {
                               update_entered.Wait();
                               ASSERT_TRUE(dstest::Eventually([&] { return pool->LockQueueLength() == 1; }));
                               std::thread wake([&] {
                                 EXPECT_TRUE(dstest::Eventually([&] { return pool->LockQueueLength() == 2; }));
                                 publish.Open();
                               });
                               EXPECT_FALSE(manager_->SyncPools());
                               wake.join();
                             },
                         },
                         kHangLimit, "sync, pool operation and volume create");

  // the update ran after the publish, and the sync wrote the pool afterwards
  EXPECT_TRUE(RecordingDriver::IsAnswer(pool->GetPrivate(), "update"));
  ASSERT_FALSE(manager_->SyncPools());
  auto stored = raw_.Get(PoolKey("nodeA", "gold"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, pool->Value());
}

// A path that holds the manager's lock and waits for a pool's lock (here a
// listing's converter) meets a create that fails: the failed pool is
// forgotten only after its lock is released.
TEST_F(PoolLockingTest, FailedCreateForgetsThePoolAfterReleasingItsLock) {
  Gate in_create, listing_holds_manager;
  driver_->OnCall("create", [&](const RecordingDriver::Call&) {
    in_create.Open();
    listing_holds_manager.Wait();
  });
  driver_->FailWith("create", core::Error::New("exec vgcreate failed"));

  pooltest::RunAllOrExit({
                             [&] {
                               EXPECT_EQ(clustermanager::ResourcePoolCreate("gold", {{"nodename", "nodeA"}}).message(),
                                         "exec vgcreate failed");
                             },
                             [&] {
                               in_create.Wait();
                               manager_->ListPool([&](const ResourcePoolPtr& p) {
                                 listing_holds_manager.Open();
                                 p->Lock();
                                 p->UnLock();
                                 return core::Error();
                               });
                             },
                         },
                         kHangLimit, "failed create and a listing");
  EXPECT_FALSE(manager_->PoolExist("gold"));
}

// The three paths together, over two pools, many times, each picking its
// pool at random.
TEST_F(PoolLockingTest, StressOfSyncPoolOperationsAndVolumeCreates) {
  const std::vector<std::string> names = {"p0", "p1"};
  for (const auto& n : names) ASSERT_NE(NewPool(n), nullptr);
  driver_->OnCall(
      "update", [&](const RecordingDriver::Call& c) { std::lock_guard<std::mutex> g(GroupLock(c.opts.at("vgname"))); });
  constexpr int kRounds = 2000;
  std::atomic<int> syncs{0}, updates{0}, publishes{0}, saves{0};
  auto pick = [&](std::mt19937& rng) -> const std::string& { return names[rng() % names.size()]; };

  // two of each path, as the sync loop, the message receiver and the
  // request handlers may all run at once
  auto sync = [&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_FALSE(manager_->SyncPools());
      ++syncs;
    }
  };
  auto pool_operation = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kRounds; ++i) {
      const auto& n = pick(rng);
      EXPECT_FALSE(clustermanager::ResourcePoolCreate(n, {{"vgname", n}}));
      // as the node restore does after an update: marked under the pool's lock
      EXPECT_FALSE(clustermanager::ResourcePoolSyncToDataStore(n, "update", true, true));
      ++updates;
    }
  };
  auto volume_create = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kRounds; ++i) {
      const auto& n = pick(rng);
      std::lock_guard<std::mutex> g(GroupLock(n));
      std::this_thread::yield();  // the volume create's own work
      PublishGroup(n, "volume-" + std::to_string(i));
      ++publishes;
    }
  };
  // the node restore's write under the pool's lock
  auto restore_save = [&] {
    std::mt19937 rng(5);
    for (int i = 0; i < kRounds / 4; ++i) {
      EXPECT_FALSE(clustermanager::ResourcePoolSyncToDataStore(pick(rng), "update", false, true));
      ++saves;
    }
  };
  pooltest::RunAllOrExit({sync, sync, [&] { pool_operation(1); }, [&] { pool_operation(2); }, [&] { volume_create(3); },
                          [&] { volume_create(4); }, restore_save},
                         kHangLimit, "stress of the three paths");

  EXPECT_EQ(syncs, 2 * kRounds);
  EXPECT_EQ(updates, 2 * kRounds);
  EXPECT_EQ(publishes, 2 * kRounds);
  EXPECT_EQ(saves, kRounds / 4);
  // after a last sync every pool's record is what memory holds
  ASSERT_FALSE(manager_->SyncPools());
  for (const auto& n : names) {
    auto pool = *manager_->GetPool(n);
    EXPECT_FALSE(pool->NeedSync()) << n;
    EXPECT_EQ(raw_.Get(PoolKey("nodeA", n)), pool->Value()) << n;
  }
}

// The private data is written by volume operations without the pool's lock
// while syncs encode the record.
TEST_F(PoolLockingTest, PrivateDataWrittenWhileTheRecordIsEncoded) {
  auto pool = NewPool("gold");
  const std::string short_text(10, 'a'), long_text(5000, 'b');
  constexpr int kReads = 20000;
  std::atomic<bool> reading{true};
  pooltest::RunAllOrExit(
      {
          [&] {
            for (int i = 0; reading; ++i) {
              EXPECT_FALSE(clustermanager::ResourcePoolSetPrivate("gold", i % 2 ? long_text : short_text));
            }
          },
          [&] {
            int bad = 0;
            for (int i = 0; i < kReads; ++i) {
              clustermanager::ResourcePool copy;
              auto priv = copy.SetValue(pool->Value()) ? std::string("undecodable") : copy.GetPrivate();
              if (priv != short_text && priv != long_text && priv != "create:1") ++bad;
            }
            reading = false;
            EXPECT_EQ(bad, 0);
          },
          [&] {
            while (reading) {
              EXPECT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "update", true, false));
              EXPECT_FALSE(manager_->SyncPools());
            }
          },
      },
      kHangLimit, "private data and encoding");
  ASSERT_FALSE(manager_->MarkPoolForSync(*pool, "update"));
  ASSERT_FALSE(manager_->SyncPools());
  EXPECT_EQ(raw_.Get(PoolKey("nodeA", "gold")), pool->Value());
}

// A mark made while a sync writes the record stays for the next sync: the
// write may carry the data from before the mark.
TEST_F(PoolLockingTest, MarkDuringASaveIsKept) {
  auto hooked = std::make_shared<pooltest::HookedStore>(manager_->GetDataStoreClient());
  auto manager = std::make_shared<clustermanager::PoolManager>(hooked, std::chrono::hours(1));
  clustermanager::SetPoolManagerForTest(manager);
  ASSERT_FALSE(clustermanager::ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  ASSERT_FALSE(clustermanager::ResourcePoolSetPrivate("gold", "v1"));
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "update", true, false));

  // v1 is written; before the sync learns of it, a volume operation
  // publishes v2
  hooked->AfterPut([&] {
    hooked->AfterPut(nullptr);
    PublishGroup("gold", "v2");
  });
  ASSERT_FALSE(manager->SyncPools());
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), "v1");
  auto pool = *manager->GetPool("gold");
  EXPECT_TRUE(pool->NeedSync());
  EXPECT_EQ(pool->SyncType(), "update");

  ASSERT_FALSE(manager->SyncPools());
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), "v2");
  EXPECT_FALSE(pool->NeedSync());
}

// A pool forgotten while a sync has it in its copy of the list is not written
// again by that sync, even when a late mark reached it.
TEST_F(PoolLockingTest, SyncSkipsAPoolForgottenMeanwhile) {
  auto gold = NewPool("gold");
  auto zinc = NewPool("zinc");
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("zinc", "add", false, true));
  ASSERT_FALSE(manager_->MarkPoolForSync(*gold, "update"));

  // the sync has copied the list and waits for zinc, whose holder deletes it
  zinc->Lock();
  std::thread sync([&] { EXPECT_FALSE(manager_->SyncPools()); });
  ASSERT_TRUE(dstest::Eventually([&] { return zinc->LockQueueLength() == 2; }));
  ASSERT_FALSE(manager_->SavePoolToDataStore(*zinc, "delete"));
  manager_->ForgetPool(zinc);
  // a volume operation that found the pool before marks it late
  ASSERT_FALSE(manager_->MarkPoolForSync(*zinc, "update"));
  zinc->UnLock();
  sync.join();

  EXPECT_FALSE(manager_->PoolExist("zinc"));
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "zinc")));
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "gold")));
  EXPECT_FALSE(gold->NeedSync());
}

}  // namespace
