// The etcd server of the volume-request test binary (its log is the util
// tests' log file).
#include "etcd_env.h"

namespace {
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
}  // namespace
