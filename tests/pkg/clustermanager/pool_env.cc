// The environments of a resource-pool test binary: one etcd server and the
// test log.
#include "pool_test_support.h"

namespace pooltest {

namespace {
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());
}  // namespace

std::vector<::testing::Environment*> Environments() { return {g_etcd, g_log}; }

}  // namespace pooltest
