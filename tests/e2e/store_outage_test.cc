// etcd stops under a running daemon (the real `quarn` and `quarnctl` as
// processes, the real etcd, loop devices and mounts): the daemon keeps
// answering at once from what its store's health check found, requests that
// need the store fail within seconds with 503 and the store's error (among
// them the creation and the removal of a volume, which the store must hear
// of before they are answered), work that needs only the node goes on, and
// what was done meanwhile reaches the store once etcd is back. The binary
// stops its own etcd: it runs alone.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "e2e_node.h"
#include "etcd_env.h"
#include "pkg/datastore/etcdserverpb/rpc.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using e2e::Printed;
using e2e::Vol;
using Clock = std::chrono::steady_clock;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

class StoreOutage : public e2e::NodeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartNode("node-outage", "outage")); }
  void TearDown() override {
    // a failed test leaves etcd running for the node's stop
    if (!etcd().running()) {
      EXPECT_FALSE(etcd().Restart());
    }
    NodeTest::TearDown();
  }
  static etcdtest::EtcdServer& etcd() { return etcdtest::EtcdEnvironment::server(); }

  // The daemon's "/v1/info", which must answer within a second.
  nlohmann::json Info() {
    auto start = Clock::now();
    auto a = quarnd_test::Call(node_->sock(), "GET", "/info", "", 5s);
    EXPECT_LT(Clock::now() - start, 1s) << a.body;
    EXPECT_EQ(a.status, 200) << a.error << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }

  // The names ("user-config" name) of the volume records the store holds for
  // the tool's namespace, as the daemon lists them; empty when it cannot.
  std::set<std::string> StoredToolVolumes() {
    auto listed = node_->Client("mirot")->ListVolume({false});
    std::set<std::string> out;
    if (!listed.ok()) return out;
    for (const auto& v : listed->Volumes) {
      auto it = v.Metadate.find("user-config");
      if (it == v.Metadate.end()) continue;
      auto cfg = nlohmann::json::parse(it->second, nullptr, false);
      if (cfg.is_object()) out.insert(cfg.value("name", ""));
    }
    return out;
  }

  // The stored value of a volume record of this node, read past the daemon.
  std::string StoredRecord(const std::string& ns, const std::string& name) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto kv = etcdserverpb::KV::NewStub(
        grpc::CreateCustomChannel(etcd().endpoint(), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    etcdserverpb::RangeRequest req;
    req.set_key("/quarn/1.0/" + node_->domain() + "/volume/" + ns + "/" + name + "/" + node_->name() + "/value");
    etcdserverpb::RangeResponse resp;
    if (!kv->Range(&cc, req, &resp).ok() || resp.kvs_size() == 0) return "";
    return resp.kvs(0).value();
  }

  template <class F>
  static bool Eventually(F cond, std::chrono::milliseconds limit) {
    return quarnd_test::WaitFor(cond, limit);
  }
};

TEST_F(StoreOutage, DaemonAnswersPromptlyWhileEtcdIsDownAndSavesOnceItIsBack) {
  // a volume of the container engine that the node holds, made while etcd
  // serves
  auto created = node_->Plugin(
      "/VolumeDriver.Create",
      nlohmann::json{
          {"Name", "pv"},
          {"Opts", {{"type", "blockdevice"}, {"size", "32m"}, {"volume-type", node_->pool()}, {"fstype", "ext4"}}}}
          .dump());
  ASSERT_EQ(created.status, 200) << created.error << created.body;
  ASSERT_EQ(nlohmann::json::parse(created.body, nullptr, false).value("Err", "?"), "") << created.body;
  EXPECT_EQ(Info().value("store", ""), "reachable");

  ASSERT_FALSE(etcd().Stop());
  const auto stopped = Clock::now();

  // /v1/info answers at once all along, and tells once the health check
  // has found etcd down
  nlohmann::json info;
  ASSERT_TRUE(Eventually(
      [&] {
        info = Info();
        return info.value("store", "") == "unreachable";
      },
      10s))
      << info.dump();
  EXPECT_EQ(info.value("storeError", "").rfind("[etcd]  ", 0), 0u) << info.dump();
  EXPECT_EQ(info.value("engine", ""), "up");

  // a request that needs the store: 503 and the store's error, within
  // seconds (the store's calls wait 60 s for etcd)
  auto start = Clock::now();
  auto stored = quarnd_test::Call(node_->sock(), "GET", "/volumes/list", R"({"localnode":false})", 30s);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(stored.status, 503) << stored.error << stored.body;
  EXPECT_EQ(stored.body.rfind("[etcd]  ", 0), 0u) << stored.body;

  // a setup of two new volumes fails well inside the tool's own bound: a
  // volume the store cannot hear of is not made (a restart would lose it),
  // and nothing is left of it
  start = Clock::now();
  auto setup = node_->Setup("inst-outage", {{"b1"}, {"b2"}});
  auto took = Clock::now() - start;
  EXPECT_LT(took, 30s) << setup.out << setup.err;
  EXPECT_NE(setup.status, 0) << setup.out << setup.err;
  EXPECT_EQ(Printed(setup).value("status", ""), "failed") << setup.out;
  EXPECT_NE(setup.out.find("[etcd]  "), std::string::npos) << setup.out;
  EXPECT_TRUE(node_->Lvs().empty());
  EXPECT_TRUE(node_->Mounts().empty());
  // the engine's create and a removal are refused alike, changing nothing
  auto refused = node_->Plugin(
      "/VolumeDriver.Create",
      nlohmann::json{
          {"Name", "pv2"},
          {"Opts", {{"type", "blockdevice"}, {"size", "32m"}, {"volume-type", node_->pool()}, {"fstype", "ext4"}}}}
          .dump(),
      30s);
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("Err", "").rfind("[etcd]  ", 0), 0u)
      << refused.body;
  core::Error removal = node_->Client("docker")->DeleteVolume({"pv", false, false, false});
  EXPECT_NE(removal.message().find("[etcd]  "), std::string::npos) << removal.message();
  auto held = node_->Plugin("/VolumeDriver.Get", R"({"Name":"pv"})", 30s);
  EXPECT_EQ(nlohmann::json::parse(held.body, nullptr, false).value("Err", "?"), "") << held.body;
  // the tool's list reads the store: it fails, naming it
  auto list = node_->Ctl({"volume", "list", "--instance-id", "inst-outage"});
  EXPECT_NE(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("[etcd]  "), std::string::npos) << list.out;

  // the plugin mounts the volume the node holds
  start = Clock::now();
  auto mounted = node_->Plugin("/VolumeDriver.Mount", R"({"Name":"pv","ID":"c1"})", 30s);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_EQ(mounted.status, 200) << mounted.error << mounted.body;
  auto mount = nlohmann::json::parse(mounted.body, nullptr, false);
  ASSERT_EQ(mount.value("Err", "?"), "") << mounted.body;
  const std::string plugin_path = mount.value("Mountpoint", "");
  ASSERT_FALSE(plugin_path.empty()) << mounted.body;
  std::cout << "etcd down for " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()
            << " ms; the setup took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  ASSERT_FALSE(etcd().Restart());
  const auto back = Clock::now();
  // the record of the plugin mount reaches the store as soon as the daemon
  // finds etcd back, not at its next sync (a minute)
  EXPECT_TRUE(Eventually([&] { return StoredRecord("docker", "pv").find(plugin_path) != std::string::npos; }, 20s))
      << StoredRecord("docker", "pv");
  std::cout << "records saved " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()
            << " ms after etcd was back\n";
  EXPECT_TRUE(Eventually([&] { return Info().value("store", "") == "reachable"; }, 10s));
  EXPECT_FALSE(Info().contains("storeError"));
  // the refused setup goes through now, its records stored
  EXPECT_EQ(node_->SetupOk("inst-outage", {{"b1"}, {"b2"}}).size(), 2u);
  std::set<std::string> names = StoredToolVolumes();
  EXPECT_TRUE(names.count("b1") && names.count("b2")) << node_->Log();
  EXPECT_EQ(node_->List("inst-outage").size(), 2u);

  auto unmounted = node_->Plugin("/VolumeDriver.Unmount", R"({"Name":"pv","ID":"c1"})");
  EXPECT_EQ(unmounted.status, 200) << unmounted.error << unmounted.body;
}

}  // namespace
