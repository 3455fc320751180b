// The group steps of the pool driver "vg" when an LVM command fails, on a
// fake host: each gives the command's error and leaves the group as it was
// (not registered after a failed create; the registered group's JSON, the
// pool's private data, unchanged otherwise). Needs no root and no LVM; the
// device checks want one block device under /dev, which only is looked at.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "fake_host.h"
#include "pkg/backends/localstorage/lvm_command.h"
#include "pkg/backends/localstorage/vg_driver.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/backends/localstorage/volume_group.h"
#include "util/env.h"

namespace localstorage {
namespace {

using Argv = std::vector<std::string>;

// A block device of this machine, "" when /dev has none.
std::string AnyBlockDevice() {
  DIR* d = ::opendir("/dev");
  if (d == nullptr) return "";
  std::string found;
  while (struct dirent* e = ::readdir(d)) {
    std::string path = std::string("/dev/") + e->d_name;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      found = path;
      break;
    }
  }
  ::closedir(d);
  return found;
}

constexpr char kVg[] = "vgfault";

class VgFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = AnyBlockDevice();
    if (dev_.empty()) GTEST_SKIP() << "no block device under /dev";
    LVMMsgManager::Options loop;
    loop.queue_interval = std::chrono::hours(1);
    loop.sync_interval = std::chrono::hours(1);
    vgs_ = NewVgManager(loop);
  }
  void TearDown() override { ResetVgManagerForTest(); }

  // What "pvscan -u" prints for the device as a PV of the group.
  std::string PvLine() const { return "  PV " + dev_ + "   with UUID pv-uuid-1   VG " + kVg + "   lvm2 [96.00 MiB]\n"; }

  // LVM with no group yet, where every step of a create works: the device
  // is listed as a PV once pvcreate ran (listed_after_pvcreate), or once
  // "pvscan --cache" ran (the retry).
  void NewGroupHost(FakeHost& host, bool listed_after_pvcreate = true) {
    listed_ = false;
    host.On("vgs", FakeHost::Exit(0));
    host.On("pvcreate", [this, listed_after_pvcreate](const util::Command&) {
      listed_ = listed_after_pvcreate;
      return FakeHost::Exit(0);
    });
    host.On("pvscan", [this](const util::Command& cmd) {
      if (cmd.args == Argv{"-u"}) return FakeHost::Exit(0, listed_ ? PvLine() : "");
      listed_ = true;
      return FakeHost::Exit(0);
    });
    host.On("vgcreate", FakeHost::Exit(0));
  }

  // A registered group on the device, as a made pool has it; its JSON.
  std::string RegisterGroup() {
    auto made = vgs_->CreateVolumeGroup(kVg, {VgWithPV(dev_), VgWithTag("QUARN.vgfault.false.true.1.")});
    EXPECT_TRUE(made.ok());
    (*made)->Size = 96;
    (*made)->FreeSize = 64;
    (*made)->StripeNum = 1;
    (*made)->PvToUUID[dev_] = "pv-uuid-1";
    return *(*made)->ConvertToStore();
  }
  std::string RegisteredJson() {
    auto vg = vgs_->GetVolumeGroup(kVg);
    return vg ? *vg->ConvertToStore() : std::string();
  }

  static bool Ran(FakeHost& host, const std::string& program) {
    for (const auto& c : host.Commands()) {
      if (c.name == program) return true;
    }
    return false;
  }
  // "<program> [args]" of the last run of the program, as error texts show it.
  static std::string Shown(FakeHost& host, const std::string& program) {
    std::string shown;
    for (const auto& c : host.Commands()) {
      if (c.name == program) shown = program + " [" + core::Join(c.args, " ") + "]";
    }
    return shown;
  }

  std::string dev_;
  bool listed_ = false;
  VgManagerPtr vgs_;
};

TEST_F(VgFaultTest, FailedCreateStepsGiveTheErrorAndNoGroup) {
  const std::string no_device = "  No device found for " + dev_ + ".\n";
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> fault;
    std::function<std::string(FakeHost&)> want;
    bool vgcreate_ran;
  } cases[] = {
      {"pvcreate fails", [&](FakeHost& h) { h.On("pvcreate", FakeHost::Exit(5, "", no_device)); },
       [&](FakeHost&) {
         return "Failed to execute: pvcreate [-y --metadatasize 16m " + dev_ +
                "], error exit status 5, output: " + no_device;
       },
       false},
      {"device not listed, and the pvscan of the retry fails",
       [&](FakeHost& h) {
         NewGroupHost(h, false);
         h.On("pvscan", [](const util::Command& cmd) {
           return cmd.args == Argv{"-u"} ? FakeHost::Exit(0) : FakeHost::Exit(5, "", "  boom\n");
         });
       },
       [&](FakeHost&) {
         return "Failed to execute: pvscan [--cache " + dev_ + "], error exit status 5, output:   boom\n";
       },
       false},
      {"device listed by none of the tries",
       [&](FakeHost& h) {
         NewGroupHost(h, false);
         h.On("pvscan", FakeHost::Exit(0));
       },
       [&](FakeHost&) { return "uuid for device " + dev_ + " not exist"; }, false},
      {"vgcreate fails",
       [&](FakeHost& h) {
         h.On("vgcreate", FakeHost::Exit(5, "", std::string("  A volume group called ") + kVg + " already exists.\n"));
       },
       [&](FakeHost& h) {
         return std::string("create vg ") + kVg + " err: Failed to execute: " + Shown(h, "vgcreate") +
                ", error exit status 5, output:   A volume group called " + kVg + " already exists.\n, detail info: ";
       },
       true},
  };
  for (const auto& c : cases) {
    // through the pool driver: the error, and no group registered
    {
      FakeHost host;
      NewGroupHost(host);
      c.fault(host);
      util::ScopedEnv scope(&host);
      VGDriver driver;
      auto made = driver.Create(kVg, {{"devices", dev_}, {"entrust", "false"}, {"stripe", "true"}});
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_EQ(made.err().message(), c.want(host)) << c.name;
      EXPECT_EQ(vgs_->GetVolumeGroup(kVg), nullptr) << c.name;
      EXPECT_EQ(Ran(host, "vgcreate"), c.vgcreate_ran) << c.name;
    }
    // the step itself: the group as it was
    {
      FakeHost host;
      NewGroupHost(host);
      c.fault(host);
      util::ScopedEnv scope(&host);
      auto vg = NewVolumeGroup(kVg);
      VgWithPV(dev_)(*vg);
      const std::string before = *vg->ConvertToStore();
      core::Error err = VgCreate(*vg, dev_);
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.want(host)) << c.name;
      EXPECT_EQ(*vg->ConvertToStore(), before) << c.name;
      EXPECT_EQ(vg->tag, "") << c.name;
      EXPECT_TRUE(vg->PvToUUID.empty()) << c.name;
    }
  }
}

TEST_F(VgFaultTest, CreateWorksWhenTheRetryListsTheDevice) {
  FakeHost host;
  NewGroupHost(host, false);
  util::ScopedEnv scope(&host);
  auto vg = NewVolumeGroup(kVg);
  VgWithPV(dev_)(*vg);
  ASSERT_FALSE(VgCreate(*vg, dev_));
  EXPECT_EQ(vg->PvToUUID.at(dev_), "pv-uuid-1");
  EXPECT_TRUE(Ran(host, "vgcreate"));
  EXPECT_EQ(Shown(host, "pvscan"), "pvscan [-u]");
}

TEST_F(VgFaultTest, FailedExtendReduceAndRemoveLeaveTheGroup) {
  const std::string fail = "  Cannot change VG " + std::string(kVg) + " while PVs are missing.\n";
  struct Case {
    const char* name;
    const char* program;
    std::function<core::Error(const std::string& priv)> call;
    std::string prefix;
  } cases[] = {
      {"vgextend", "vgextend",
       [&](const std::string& priv) {
         return VGDriver().Extend({{"devices", dev_}}, priv).err();
       },
       std::string("extend vg ") + kVg + " err: "},
      {"vgreduce", "vgreduce",
       [&](const std::string& priv) {
         return VGDriver().Reduce({{"vgname", kVg}, {"devices", dev_}}, priv).err();
       },
       std::string("reduce vg ") + kVg + " err: "},
      {"vgremove", "vgremove", [&](const std::string& priv) { return VGDriver().Delete({}, priv); },
       std::string("remove vg ") + kVg + " err: "},
  };
  for (const auto& c : cases) {
    const std::string priv = RegisterGroup();
    FakeHost host;
    // LVM lists the group, its PV and no LV
    host.On("vgs", FakeHost::Exit(0, std::string("  LVM2_VG_NAME=") + kVg + ";LVM2_VG_TAGS=\n"));
    host.On("pvscan", FakeHost::Exit(0, PvLine()));
    host.On("lvs", FakeHost::Exit(0));
    host.On("lsblk", FakeHost::Exit(0));
    host.On(c.program, FakeHost::Exit(5, "", fail));
    host.SetMountTable("");
    util::ScopedEnv scope(&host);
    core::Error err = c.call(priv);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.prefix + "Failed to execute: " + Shown(host, c.program) +
                                 ", error exit status 5, output: " + fail + ", detail info: ")
        << c.name;
    EXPECT_EQ(RegisteredJson(), priv) << c.name;
    EXPECT_FALSE(Ran(host, "pvremove")) << c.name;
    vgs_->DeleteVolumeGroup(kVg);
  }
}

}  // namespace
}  // namespace localstorage
