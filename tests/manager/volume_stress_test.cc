// Short stress runs of requests made at once through the management
// operations, on the real etcd with the block-device driver over a recording
// backend on real loop devices: creates, removes and lookups of a few volume
// names, and host mounts made and taken down. Each run checks what must hold
// whatever the order; the thread sanitizer's build (the Tsan build type, run
// by scripts/test.sh) runs them too and fails on any unsynchronised access to
// what the requests share, such as the volume manager's map and the
// host-mount claims.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manager/volume_fixture.h"
#include "pkg/monitor/log.h"

using mgrtest::VolumeRequestFixture;

namespace {

// Writes no log lines for the scope. Every line takes the logger's lock:
// a lock that every request takes now and then orders their steps for the
// sanitizer, which then misses an unsynchronised access between two of them.
class QuietLog {
 public:
  QuietLog() {
    while (old_ > monitor::kPanic && !monitor::Enabled(old_)) --old_;
    monitor::SetLevel(monitor::kPanic);
  }
  ~QuietLog() { monitor::SetLevel(old_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  int old_ = monitor::kDebug;
};

// Runs body(0) ... body(threads - 1) on threads of their own, let go at once.
void AtOnce(int threads, const std::function<void(int)>& body) {
  QuietLog quiet;
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& th : running) th.join();
}

// The answers that no order of the requests explains, gathered from every
// thread.
class Unexpected {
 public:
  // Notes err unless it is none or of the kind allowed.
  void Check(const std::string& what, const core::Error& err, core::ErrorKind allowed) {
    if (!err || err.Is(allowed)) return;
    Note(what + ": " + err.message());
  }
  void Note(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    texts_.push_back(text);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class VolumeStressTest : public VolumeRequestFixture {
 protected:
  // Makes n volumes h0, h1, ... on devices of their own and attaches them.
  void AttachVolumes(int n) {
    for (int i = 0; i < n; ++i) {
      std::string name = "h" + std::to_string(i);
      disks_.push_back(std::make_unique<util_test::LoopDevice>(tmp_.path(), name + ".img", 16ll << 20));
      backend_->attach.device = disks_.back()->device();
      ASSERT_NE(Created(name), nullptr);
      auto attached = mgr_->CLIAttachVolume(who_, {name});
      ASSERT_TRUE(attached.ok()) << attached.err().message();
      names_.push_back(name);
      devices_.push_back(*attached);
    }
  }
  core::Error HostMount(std::size_t i, const std::string& dir) {
    return mgr_->LocalMountVolume(who_, {names_[i], dir, devices_[i], "ext4", true});
  }
  core::Error HostUnmount(std::size_t i, const std::string& dir) {
    return mgr_->LocalUmountVolume(who_, {names_[i], dir, true});
  }
  // Each volume is mounted at dir and unmounted again: no claim is left.
  void MountAndUnmountEach(const std::string& dir) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      SCOPED_TRACE(names_[i]);
      EXPECT_FALSE(HostMount(i, dir));
      EXPECT_FALSE(HostUnmount(i, dir));
    }
  }
  // No host mount is recorded for the volumes, in memory or in the store,
  // and no lock is held.
  void ExpectNoHostMountRecorded() {
    for (const auto& name : names_) {
      SCOPED_TRACE(name);
      auto vol = volumes_->GetVolume("mirot", name);
      ASSERT_TRUE(vol.ok());
      EXPECT_EQ((*vol)->LockQueueLength(), 0u);
      EXPECT_EQ((*vol)->LocalMountPoint.count("alpha"), 0u);
      auto stored = Stored(RecordKey("mirot", name));
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->LocalMountPoint.count("alpha"), 0u);
    }
  }

  // detached after the mounts below the test's directory are undone
  std::vector<std::unique_ptr<util_test::LoopDevice>> disks_;
  std::vector<std::string> names_, devices_;
};

TEST_F(VolumeStressTest, CreatesRemovesAndLookupsOfAFewNamesAtOnce) {
  constexpr int kThreads = 4, kRounds = 12;
  const std::vector<std::string> names = {"s0", "s1", "s2"};
  const std::set<std::string> known(names.begin(), names.end());
  std::atomic<int> created{0}, removed{0};
  Unexpected unexpected;

  AtOnce(kThreads, [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      // the threads walk the names in different orders
      const std::string& name = names[static_cast<std::size_t>(t * 2 + r) % names.size()];
      core::Error made = mgr_->CLICreateVolume(who_, {name, "", "", false, Opts()});
      if (!made) ++created;
      unexpected.Check("create " + name, made, core::ErrorKind::kExists);

      types::PluginGetVolumeResponse got = mgr_->GetVolume(who_, {name});
      if (!got.Err.empty() && got.Err.find("volume not exist") == std::string::npos) {
        unexpected.Note("plugin get " + name + ": " + got.Err);
      }
      unexpected.Check("inspect " + name, mgr_->CLIInspectVolume(who_, name, true).err(), core::ErrorKind::kNotFound);
      std::string meta = R"({"hostname":"t)" + std::to_string(t) + R"("})";
      unexpected.Check("update " + name, mgr_->CLIUpdateVolume(who_, {name, {{"MetaData", meta}}}),
                       core::ErrorKind::kNotFound);
      for (const auto& v : mgr_->CLIListVolume(who_, {true}).Volumes) {
        if (!known.count(v.Name)) unexpected.Note("listed " + v.Name);
      }
      for (const auto& v : mgr_->DockerListVolume(who_).Volumes) {
        if (!known.count(v.Name)) unexpected.Note("plugin listed " + v.Name);
      }

      // every other round leaves the volume for another thread to find
      if (r % 2 == 1) {
        core::Error gone = mgr_->CLIRemoveVolume(who_, {name, false, false, false});
        if (!gone) ++removed;
        unexpected.Check("remove " + name, gone, core::ErrorKind::kNotFound);
      }
    }
  });

  EXPECT_EQ(unexpected.Texts(), std::vector<std::string>{});
  // each create that succeeded made one volume, each remove took one away
  int held = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto vol = volumes_->GetVolume("mirot", name);
    EXPECT_EQ(vol.ok(), Stored(RecordKey("mirot", name)) != nullptr);
    if (!vol.ok()) continue;
    ++held;
    EXPECT_EQ((*vol)->LockQueueLength(), 0u);
    // what is left serves and goes
    EXPECT_TRUE(mgr_->CLIInspectVolume(who_, name, true).ok());
    EXPECT_FALSE(mgr_->CLIRemoveVolume(who_, {name, false, false, false}));
    EXPECT_EQ(Stored(RecordKey("mirot", name)), nullptr);
  }
  EXPECT_EQ(created.load() - removed.load(), held);
  EXPECT_GT(created.load(), 0);
  EXPECT_TRUE(mgr_->CLIListVolume(who_, {true}).Volumes.empty());
}

TEST_F(VolumeStressTest, HostMountsMadeAndTakenDownAtOnce) {
  constexpr int kVolumes = 3, kRounds = 6;
  ASSERT_NO_FATAL_FAILURE(AttachVolumes(kVolumes));
  // every volume wants this one now and then; only one at a time gets it
  const std::string shared = Dir("area/shared");
  std::vector<std::string> own;
  for (int i = 0; i < kVolumes; ++i) own.push_back(Dir("area/own" + std::to_string(i)));
  std::atomic<int> shared_got{0};
  Unexpected unexpected;

  AtOnce(kVolumes, [&](int t) {
    const auto i = static_cast<std::size_t>(t);
    auto unmount = [&](const std::string& dir) {
      if (core::Error err = HostUnmount(i, dir)) {
        unexpected.Note("unmount " + names_[i] + " at " + dir + ": " + err.message());
      }
    };
    for (int r = 0; r < kRounds; ++r) {
      // nothing else goes at its own directory
      if (core::Error err = HostMount(i, own[i])) {
        unexpected.Note("mount " + names_[i] + " at its own directory: " + err.message());
      } else {
        unmount(own[i]);
      }
      if (core::Error err = HostMount(i, shared)) {
        // another volume is mounted there or being mounted
        if (err.message().find("it overlaps") == std::string::npos) {
          unexpected.Note("mount " + names_[i] + " at the shared directory: " + err.message());
        }
        continue;
      }
      ++shared_got;
      if (util_test::MountCount(shared) != 1) unexpected.Note("the shared directory holds several mounts");
      unmount(shared);
    }
  });

  EXPECT_EQ(unexpected.Texts(), std::vector<std::string>{});
  EXPECT_GT(shared_got.load(), 0);
  EXPECT_FALSE(util_test::IsMountedNow(shared));
  for (const auto& dir : own) EXPECT_FALSE(util_test::IsMountedNow(dir)) << dir;
  ExpectNoHostMountRecorded();
  MountAndUnmountEach(shared);
}

// Many host mounts that claim their directory and then fail (it cannot be
// made: a file lies in its path), at once: each claim is let go again.
TEST_F(VolumeStressTest, HostMountsThatFailAfterTheirClaimAtOnce) {
  constexpr int kVolumes = 4, kRounds = 150;
  ASSERT_NO_FATAL_FAILURE(AttachVolumes(kVolumes));
  const std::string free = Dir("area/free");
  // mounted once, the volumes hold a file system: a mount runs no mkfs
  MountAndUnmountEach(free);
  std::vector<std::string> blocked;
  for (int i = 0; i < kVolumes; ++i) {
    std::string file = Dir("area") + "/file" + std::to_string(i);
    util_test::WriteFile(file, "");
    blocked.push_back(file + "/dir");
  }
  Unexpected unexpected;

  AtOnce(kVolumes, [&](int t) {
    const auto i = static_cast<std::size_t>(t);
    for (int r = 0; r < kRounds; ++r) {
      core::Error err = HostMount(i, blocked[i]);
      if (!err || err.message().find("it overlaps") != std::string::npos) {
        unexpected.Note("mount " + names_[i] + " at " + blocked[i] + ": " + (err ? err.message() : "made"));
      }
    }
  });

  EXPECT_EQ(unexpected.Texts(), std::vector<std::string>{});
  ExpectNoHostMountRecorded();
  MountAndUnmountEach(free);
}

}  // namespace
