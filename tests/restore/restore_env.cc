// The environments of a restore test binary: one etcd server and one LVM
// stand-in (the test log is set up by the util test support).
#include "restore_test_support.h"

namespace restoretest {

namespace {

class LvmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { lvm_ = std::make_unique<quarntest::LvmStandin>(); }
  void TearDown() override { lvm_.reset(); }
  static inline std::unique_ptr<quarntest::LvmStandin> lvm_;
};

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_lvm = ::testing::AddGlobalTestEnvironment(new LvmEnvironment());

}  // namespace

quarntest::LvmStandin& Lvm() { return *LvmEnvironment::lvm_; }

}  // namespace restoretest
