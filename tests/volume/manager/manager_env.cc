// The environments of a volume-manager test binary: one etcd server and the
// test log.
#include "volume/manager/manager_test_support.h"

namespace {
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());
}  // namespace
