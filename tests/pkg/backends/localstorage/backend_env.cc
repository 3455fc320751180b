// The environments of an LVM backend test binary: one etcd server and the
// test log.
#include "backend_test_env.h"

namespace localstorage {

namespace {
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());
}  // namespace

}  // namespace localstorage
