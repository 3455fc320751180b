// Shared set-up of the localstorage tests: one LVM stand-in per test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/backends/localstorage/lvm_msg.h"
#include "support/child_process.h"
#include "support/lvm/lvm_standin.h"

namespace localstorage {

class LvmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lvm_ = new quarntest::LvmStandin(); }
  static void TearDownTestSuite() {
    delete lvm_;
    lvm_ = nullptr;
  }
  void SetUp() override {
    if (!quarntest::LvmStandin::RealLvm()) {
      lvm_->ClearFaults();
      lvm_->ClearCalls();
    }
  }
  void TearDown() override { ResetLVMMsgManagerForTest(); }

  static bool Real() { return quarntest::LvmStandin::RealLvm(); }

  // On a real system lsblk reads file-system types from udev's database, which
  // udev fills from the change event of a device just written (mkfs, a new
  // LV's wipe) a moment later: let udev finish before the next look.
  static void SettleDevices() {
    if (Real()) {
      ASSERT_EQ(testsupport::RunToEnd({"udevadm", "settle"}).status, 0);
    }
  }

  // A VG on fresh loop devices, named uniquely for this test.
  std::string MakeVg(const std::string& suffix, int pvs = 1, int size_mib = 200) {
    std::vector<std::string> argv = {"vgcreate", "-y", lvm_->VgName(suffix)};
    for (int i = 0; i < pvs; ++i) argv.push_back(lvm_->MakeLoopDevice(size_mib));
    for (size_t i = 3; i < argv.size(); ++i)
      EXPECT_EQ(lvm_->Run({"pvcreate", "-y", "--metadatasize", "16m", argv[i]}), 0);
    EXPECT_EQ(lvm_->Run(argv), 0);
    if (!Real()) lvm_->ClearCalls();
    return argv[2];
  }

  static inline quarntest::LvmStandin* lvm_ = nullptr;
};

}  // namespace localstorage
