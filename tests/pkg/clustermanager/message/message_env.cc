// The environments of the message test binary: one etcd server and the test
// log.
#include "pkg/clustermanager/message/message_test_support.h"

namespace {
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());
}  // namespace
