// The logical-volume lifecycle on the LVM stand-in (or real LVM2): create,
// take over, extend and remove with tags in LVM, space accounting and
// reservations, dirty LVs, the roll-back of a failed create, and the who-uses
// report of a mounted volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "backend_test_env.h"
#include "core/path.h"
#include "fake_host.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/who_uses.h"
#include "util/env.h"
#include "util/exec.h"

namespace localstorage {
namespace {

using Argv = std::vector<std::string>;
using quarntest::RunCapture;

// Two volume UUIDs (40 hexadecimal digits, as the engine names LVs).
const std::string kLv1 = "1111111111111111111111111111111111111111";
const std::string kLv2 = "2222222222222222222222222222222222222222";

class LvTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    vg_ = lvm_->VgName("lv" + std::to_string(++counter_));
    MakePool(vg_, 1, 200);
  }
  LvOptions Opts(const std::string& lv, const std::string& size = "8MB", const std::string& tag = "") const {
    return {{"vgname", vg_}, {"lvname", lv}, {"size", size}, {"tag", tag}, {"vol-name", "vol-" + lv.substr(0, 4)}};
  }
  VolumeGroup& G() { return *Group(vg_); }
  // Sets a reservation as the backend's volume create does.
  void Reserve(const std::string& key, int64_t mib) {
    G().Lock();
    G().PreAlloc[key] = mib;
    G().UnLock();
  }
  int64_t LvmFree() {
    auto free = GetVgFreeSize(vg_);
    EXPECT_TRUE(free.ok());
    return free.ok() ? MiBOf(*free) : -1;
  }

  std::string vg_;
  static inline int counter_ = 0;
};

TEST_F(LvTest, CreateMakesTheVolumeWithItsTagAndChargesThePool) {
  Reserve(kLv1, 8);
  Reserve(kLv2, 16);
  const std::string tag = "QUARN.eyJOYW1lIjoidjEifQ==";
  auto made = LvCreate(Opts(kLv1, "8MB", tag));
  ASSERT_TRUE(made.ok()) << made.err().message();
  EXPECT_EQ(made->device, LogicalDevice(vg_, kLv1));
  EXPECT_FALSE(made->reused);
  EXPECT_TRUE(std::filesystem::exists(made->device));
  EXPECT_EQ(LvmQueryLvTag()[kLv1], tag);
  EXPECT_EQ(G().FreeSize, 172);
  EXPECT_EQ(G().FreeSize, LvmFree());
  // Only this volume's reservation goes.
  EXPECT_EQ(G().PreAlloc, (std::map<std::string, int64_t>{{kLv2, 16}}));
  const LogicalVolume& rec = G().LvPool.at(kLv1);
  EXPECT_EQ(rec.Name, kLv1);
  EXPECT_EQ(rec.Path, LvPath(vg_, kLv1));
  EXPECT_EQ(rec.Device, LogicalDevice(vg_, kLv1));
  EXPECT_EQ(rec.VgName, vg_);
  EXPECT_EQ(rec.Size, 8);
  EXPECT_EQ(rec.HostName, "nodeA");
  EXPECT_TRUE(rec.Created);
  EXPECT_EQ(rec.Status, "");
  // Published: the pool's private data and, after the pool sync, the store.
  EXPECT_EQ(PoolPrivate(vg_), *G().ConvertToStore());
  EXPECT_EQ(StoredPrivate(vg_), *G().ConvertToStore());

  // A second create takes the volume over without lvcreate.
  if (!Real()) lvm_->ClearCalls();
  auto again = LvCreate(Opts(kLv1, "8MB", tag));
  ASSERT_TRUE(again.ok()) << again.err().message();
  EXPECT_EQ(again->device, made->device);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(G().FreeSize, 172);
  if (Real()) return;
  EXPECT_TRUE(lvm_->Calls("lvcreate").empty());
  EXPECT_EQ(lvm_->Calls().front(),
            (Argv{"vgs", vg_, "--o", "vg_free", "--noheading", "--units", "m"}));  // the free size refreshed
}

TEST_F(LvTest, StripedGroupsStripeTheirVolumes) {
  if (Real()) GTEST_SKIP() << "checks the stand-in's call log";
  std::string striped = lvm_->VgName("striped");
  MakePool(striped, 2, 100);
  ASSERT_TRUE(LvCreate({{"vgname", striped}, {"lvname", kLv1}, {"size", "16MB"}}).ok());
  EXPECT_EQ(lvm_->Calls("lvcreate").front(),
            (Argv{"lvcreate", "-L", "16mb", striped, "-n", kLv1, "--wipesignatures", "n", "-i", "2"}));
}

TEST_F(LvTest, TagLengthLimit) {
  if (!Real()) lvm_->ClearCalls();
  auto too_long = LvCreate(Opts(kLv1, "8MB", std::string(kTagLengthLimit + 1, 'a')));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.err().message(), "the length of tag(" + vg_ + ":" + kLv1 + ") larger than 4000");
  // refused before the group is looked up or locked
  auto elsewhere = LvCreate({{"vgname", "nopool"}, {"lvname", kLv1}, {"tag", std::string(4001, 'a')}});
  EXPECT_EQ(elsewhere.err().message(), "the length of tag(nopool:" + kLv1 + ") larger than 4000");
  if (!Real()) {
    EXPECT_TRUE(lvm_->Calls().empty());
  }
  // Exactly the limit passes the check (whether LVM takes such a tag is LVM's business).
  auto at_limit = LvCreate(Opts(kLv1, "8MB", std::string(kTagLengthLimit, 'a')));
  if (!at_limit.ok()) {
    EXPECT_EQ(at_limit.err().message().find("the length of tag("), std::string::npos);
  }
  if (Real()) return;
  ASSERT_TRUE(at_limit.ok()) << at_limit.err().message();
  EXPECT_EQ(LvmQueryLvTag()[kLv1], std::string(4000, 'a'));
}

TEST_F(LvTest, UnknownGroup) {
  auto r = LvCreate({{"vgname", "nopool"}, {"lvname", kLv1}, {"size", "8MB"}});
  EXPECT_EQ(r.err().message(), "vg nopool not exist");
  EXPECT_EQ(LvExtend({{"vgname", "nopool"}, {"lvname", kLv1}, {"size", "8MB"}}).message(), "vg nopool not exist");
  EXPECT_EQ(LvRemove({{"vgname", "nopool"}, {"lvname", kLv1}}).message(), "vg nopool not exist");
}

TEST_F(LvTest, AnExistingCleanVolumeIsTakenOver) {
  ASSERT_TRUE(LVMlvCreate(vg_, kLv1, "8m", 0, "").ok());
  if (!Real()) lvm_->ClearCalls();
  const int64_t free_before = G().FreeSize;
  auto r = LvCreate(Opts(kLv1));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_TRUE(r->reused);
  EXPECT_EQ(r->device, LogicalDevice(vg_, kLv1));
  EXPECT_EQ(G().FreeSize, free_before);
  EXPECT_EQ(G().LvPool.at(kLv1).Size, 8);
  if (Real()) return;
  auto calls = lvm_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "lvcreate");
  EXPECT_EQ(calls[1], (Argv{"lvs", LvPath(vg_, kLv1), "-o", "lv_name", "--noheading"}));
  EXPECT_TRUE(lvm_->Calls("lvremove").empty());
}

TEST_F(LvTest, AFailedCreateIsRolledBack) {
  if (!Real()) lvm_->ClearCalls();
  auto r = LvCreate(Opts(kLv1, "1GB"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().message().starts_with("exec lvcreate failed.err:")) << r.err().message();
  EXPECT_TRUE(r.err().contains("insufficient free space")) << r.err().message();
  EXPECT_EQ(G().LvPool.count(kLv1), 0u);
  EXPECT_EQ(G().FreeSize, 180);
  EXPECT_TRUE(LogHas("create " + vg_ + "/" + kLv1 + " failed, and rollback failed"));
  if (Real()) return;
  EXPECT_EQ(lvm_->Calls("lvremove"), (std::vector<Argv>{{"lvremove", "--force", LvPath(vg_, kLv1)}}));
}

TEST_F(LvTest, ARollbackThatFindsTheFileSystemInUseLogsItsUsers) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  lvm_->AddFault("lvcreate", 1, "succeed_fail", "  Failed to wipe start of new LV.\n");
  lvm_->AddFault("lvremove", 1, "fail", "  Logical volume " + vg_ + "/" + kLv1 + " contains a filesystem in use.\n");
  auto r = LvCreate(Opts(kLv1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().contains("Failed to wipe start of new LV.")) << r.err().message();
  EXPECT_TRUE(
      LogHas("Which file is using the volume: &localstorage.UserInfoOfLv{LvName:\"" + LogicalDevice(vg_, kLv1) + "\""));
  lvm_->ClearFaults();
  ASSERT_TRUE(LVMlvRemove(vg_, kLv1).ok());
}

TEST_F(LvTest, DirtyVolumesAreRemoved) {
  // A recorded volume whose LVM path is gone: removed and made again. On a
  // real system udev still has the change event of the new volume's wipe in
  // hand and would put the link back after we remove it: let it finish first.
  ASSERT_TRUE(LvCreate(Opts(kLv1)).ok());
  SettleDevices();
  ASSERT_EQ(::unlink(LvPath(vg_, kLv1).c_str()), 0);
  if (!Real()) lvm_->ClearCalls();
  auto r = LvCreate(Opts(kLv1));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_FALSE(r->reused);
  EXPECT_TRUE(std::filesystem::is_symlink(LvPath(vg_, kLv1)));
  EXPECT_TRUE(LogHas("lv " + kLv1 + " of vg " + vg_ + " is dirty, and remove successfully, continue to create"));
  if (!Real()) {
    EXPECT_EQ(lvm_->Calls("lvremove").size(), 1u);
    EXPECT_EQ(lvm_->Calls("lvcreate").size(), 1u);
  }

  // An unrecorded volume whose LVM path is no link: lvcreate finds it, it is
  // removed, and the caller is asked to retry.
  ASSERT_TRUE(LVMlvCreate(vg_, kLv2, "8m", 0, "").ok());
  ASSERT_EQ(::unlink(LvPath(vg_, kLv2).c_str()), 0);
  { std::ofstream(LvPath(vg_, kLv2)) << ""; }
  auto dirty = LvCreate(Opts(kLv2));
  ASSERT_FALSE(dirty.ok());
  EXPECT_EQ(dirty.err().message(), vg_ + "/" + kLv2 + " is dirty, and remove successfully, please retry");
  std::filesystem::remove(LvPath(vg_, kLv2));
  auto retry = LvCreate(Opts(kLv2));
  ASSERT_TRUE(retry.ok()) << retry.err().message();
  EXPECT_FALSE(retry->reused);

  // Remove of an unrecorded dirty volume.
  ASSERT_FALSE(LvRemove(Opts(kLv1)));
  const std::string lv3 = "3333333333333333333333333333333333333333";
  ASSERT_TRUE(LVMlvCreate(vg_, lv3, "8m", 0, "").ok());
  ASSERT_EQ(::unlink(LvPath(vg_, lv3).c_str()), 0);
  ASSERT_FALSE(LvRemove(Opts(lv3)));
  auto exists = LogicalVolumeExist(LvPath(vg_, lv3));
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  ASSERT_FALSE(LvRemove(Opts(kLv2)));
}

TEST_F(LvTest, AVolumeLvmNoLongerListsIsForgotten) {
  ASSERT_TRUE(LvCreate(Opts(kLv1)).ok());
  ASSERT_TRUE(LVMlvRemove(vg_, kLv1).ok());
  G().Lock();
  auto found = G().GetLogicalVolume(kLv1);
  G().UnLock();
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(G().LvPool.count(kLv1), 0u);
  EXPECT_EQ(G().FreeSize, 180);  // taken from LVM
  EXPECT_EQ(PoolPrivate(vg_), *G().ConvertToStore());
}

TEST_F(LvTest, Extend) {
  ASSERT_TRUE(LvCreate(Opts(kLv1, "16MB")).ok());
  ASSERT_EQ(RunCapture({"mkfs.ext4", "-q", "-F", LogicalDevice(vg_, kLv1)}).first, 0);
  if (!Real()) lvm_->ClearCalls();
  ASSERT_FALSE(LvExtend(Opts(kLv1, "32MB")));
  EXPECT_EQ(G().LvPool.at(kLv1).Size, 32);
  EXPECT_EQ(G().FreeSize, 148);
  EXPECT_EQ(G().FreeSize, LvmFree());
  EXPECT_EQ(PoolPrivate(vg_), *G().ConvertToStore());
  if (!Real()) {
    EXPECT_EQ(lvm_->Calls("lvextend"), (std::vector<Argv>{{"lvextend", "-L", "32m", LvPath(vg_, kLv1)}}));
  }
  // The new total size, not the growth, must fit into the free space.
  core::Error err = LvExtend(Opts(kLv1, "1GB"));
  EXPECT_EQ(err.message(), "volume size larger than resource pool size.request:1024,free:148");
  G().Lock();
  G().FreeSize = 12000;
  G().UnLock();
  err = LvExtend(Opts(kLv1, "15GB"));
  EXPECT_EQ(err.message(), "volume size larger than resource pool size.request:15360,free:12000");
  // An LVM failure comes back unchanged.
  err = LvExtend(Opts(kLv1, "1000MB"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("lvextend")) << err.message();
}

TEST_F(LvTest, RemoveGivesTheSpaceBackAndDropsTheReservation) {
  ASSERT_TRUE(LvCreate(Opts(kLv1)).ok());
  Reserve(kLv1, 8);  // as a create of the same volume would
  Reserve(kLv2, 4);
  ASSERT_FALSE(LvRemove(Opts(kLv1)));
  EXPECT_EQ(G().FreeSize, 180);
  EXPECT_EQ(G().LvPool.count(kLv1), 0u);
  EXPECT_EQ(G().PreAlloc, (std::map<std::string, int64_t>{{kLv2, 4}}));
  auto exists = LogicalVolumeExist(LvPath(vg_, kLv1));
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  // A volume that nobody knows: success, the reservation goes, the group is published.
  ASSERT_FALSE(LvRemove(Opts(kLv2)));
  EXPECT_TRUE(G().PreAlloc.empty());
  EXPECT_EQ(PoolPrivate(vg_), *G().ConvertToStore());
}

TEST_F(LvTest, RemovingAMountedVolumeReportsWhoUsesIt) {
  ASSERT_TRUE(LvCreate(Opts(kLv1, "32MB")).ok());
  const std::string dev = LogicalDevice(vg_, kLv1);
  ASSERT_EQ(RunCapture({"mkfs.ext4", "-q", "-F", dev}).first, 0);
  const std::string mnt = lvm_->dir() + "/mnt-" + kLv1.substr(0, 6);
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(RunCapture({"mount", dev, mnt}).first, 0);
  int fd = ::open((mnt + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct Cleanup {
    int fd;
    std::string mnt;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!mnt.empty()) RunCapture({"umount", mnt});
    }
  } cleanup{fd, mnt};

  core::Error err = LvRemove(Opts(kLv1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("contains a filesystem in use")) << err.message();
  EXPECT_EQ(G().LvPool.count(kLv1), 1u);
  EXPECT_TRUE(LogHas("Which file is using the volume: &localstorage.UserInfoOfLv{LvName:\"" + dev +
                     "\", MountPoint:[]string{\"" + mnt + "\"}"));

  UserInfoOfLv info = CollectUserOfLV(dev);
  EXPECT_EQ(info.LvName, dev);
  EXPECT_EQ(info.MountPoint, Argv{mnt});
  struct stat st;
  ASSERT_EQ(::stat(dev.c_str(), &st), 0);
  auto kernel = core::path::EvalSymlinks("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                         std::to_string(minor(st.st_rdev)));
  ASSERT_TRUE(kernel.ok());
  const std::string dm = core::path::Base(*kernel);
  ASSERT_EQ(info.FsPath.size(), 2u);
  EXPECT_EQ(info.FsPath[0], dm);
  EXPECT_EQ(info.FsPath[1], "/sys/fs/ext4/" + dm + "/");
  bool mine = false;
  for (const auto& [command, pids] : info.Pids) {
    for (const auto& pid : pids) mine |= pid == std::to_string(::getpid());
  }
  EXPECT_TRUE(mine) << core::Sprintf("%v", info.Pids);
  bool held = false;
  for (const auto& [command, names] : info.Name) {
    for (const auto& name : names) held |= name == mnt + "/held";
  }
  EXPECT_TRUE(held) << core::Sprintf("%v", info.Name);

  ::close(cleanup.fd);
  cleanup.fd = -1;
  ASSERT_EQ(RunCapture({"umount", mnt}).first, 0);
  cleanup.mnt.clear();
  ASSERT_FALSE(LvRemove(Opts(kLv1)));
}

TEST_F(LvTest, WhoUsesStepsThatFail) {
  // No LV behind the device: no major:minor, no file-system path.
  EXPECT_TRUE(getFsPathOfLogicalVolume(LogicalDevice(vg_, "nolv")).empty());
  // An unreadable mount table and /sys tree: the steps give what they have.
  ASSERT_TRUE(LvCreate(Opts(kLv1)).ok());
  UserInfoOfLv info;
  {
    // the kernel numbers of a device that /sys does not know
    FakeHost host(true);
    host.FailMountTable("open /proc/mounts: no such file or directory");
    host.On("lvs", FakeHost::Exit(0, "  4095 1048575\n"));
    util::ScopedEnv scope(&host);
    info = CollectUserOfLV(LogicalDevice(vg_, kLv1));
  }
  EXPECT_TRUE(info.MountPoint.empty());
  EXPECT_TRUE(info.FsPath.empty());
  EXPECT_TRUE(info.Pids.empty());
  EXPECT_TRUE(LogHas("get mount point of lv " + LogicalDevice(vg_, kLv1) + " failed"));
  EXPECT_TRUE(LogHas("get dm of logical volume " + LogicalDevice(vg_, kLv1) + " failed"));
  // Only a file system in use leads to the report.
  TryToRecordUserOfLV(LogicalDevice(vg_, kLv1), core::Error::New("contains a filesystem in use"));
  EXPECT_FALSE(
      LogHas("Which file is using the volume: &localstorage.UserInfoOfLv{LvName:\"" + LogicalDevice(vg_, kLv1)));
}

}  // namespace
}  // namespace localstorage
