// The certificates of a TLS etcd are renewed under a running daemon (the real
// `quarn` as a process, the real etcd asking for client certificates, loop
// devices): the operator puts the files of a new CA at the configured paths
// and restarts etcd with server certificates of that CA. The daemon finds
// the store back by itself, without a restart. The binary restarts its own
// etcd: it runs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "e2e_node.h"
#include "etcd_env.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/support.h"
#include "util/tls/test_pki.h"

namespace {

using namespace std::chrono_literals;

auto* const g_etcd =
    ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment(etcdtest::ServerOptions{.tls = true}));

class StoreTLSRenew : public e2e::NodeTest {
 protected:
  static etcdtest::EtcdServer& etcd() { return etcdtest::EtcdEnvironment::server(); }

  // The daemon's "/v1/info".
  nlohmann::json Info() {
    auto a = quarnd_test::Call(node_->sock(), "GET", "/info", "", 5s);
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  // Whether "/v1/info" tells the store's state within limit.
  ::testing::AssertionResult StoreBecomes(const std::string& state, std::chrono::milliseconds limit) {
    nlohmann::json info;
    if (quarnd_test::WaitFor([&] { return (info = Info()).value("store", "") == state; }, limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << info.dump();
  }
  // A request of the volume plugin; its "Err" ("?" when it did not answer).
  std::string PluginErr(const std::string& route, const nlohmann::json& body) {
    auto a = node_->Plugin(route, body.dump());
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    return nlohmann::json::parse(a.body, nullptr, false).value("Err", "?");
  }
  // Creates and removes a volume of the container engine; "" when both
  // worked, else what failed.
  std::string CreateAndDelete(const std::string& name) {
    std::string err = PluginErr(
        "/VolumeDriver.Create",
        {{"Name", name},
         {"Opts", {{"type", "blockdevice"}, {"size", "32m"}, {"volume-type", node_->pool()}, {"fstype", "ext4"}}}});
    if (!err.empty()) return "create: " + err;
    err = PluginErr("/VolumeDriver.Remove", {{"Name", name}});
    return err.empty() ? "" : "remove: " + err;
  }
};

TEST_F(StoreTLSRenew, DaemonFindsTheStoreBackAfterANewCA) {
  auto dir = etcd().MakeClientDir("daemon");
  ASSERT_TRUE(dir.ok()) << dir.err().message();
  aeswithkey::Init();
  keytest::CopyKeys("keys_default", *dir);
  auto install = [&](const std::string& ca, const std::string& cert, const std::string& key) {
    return testpki::InstallClientFiles(*dir, ca, cert, key);
  };
  ASSERT_TRUE(install(etcd().ca_file(), etcd().client_cert_file(), etcd().client_key_file()));
  node_ = std::make_unique<e2e::Node>(*lvm_, "node-renew", etcdtest::UniqueName("renew"));
  ASSERT_NO_FATAL_FAILURE(node_->StoreTLS(*dir + "/ca.crt", *dir + "/client.crt", *dir + "/client.key.enc"));
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  EXPECT_EQ(Info().value("store", ""), "reachable");
  EXPECT_EQ(CreateAndDelete("before"), "");

  ASSERT_TRUE(install(etcd().other_ca_file(), etcd().other_client_cert_file(), etcd().other_client_key_file()));
  etcd().ServeWithOtherCA();
  ASSERT_FALSE(etcd().Restart());
  ASSERT_TRUE(StoreBecomes("unreachable", 30s));
  // the daemon is not restarted
  ASSERT_TRUE(StoreBecomes("reachable", 60s));
  EXPECT_EQ(CreateAndDelete("after"), "");
}

}  // namespace
