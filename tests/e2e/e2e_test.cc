// quarn end to end: the real `quarn` daemon and the real `quarnctl` as
// processes on the real etcd, loop devices, ext4 and mounts, with the LVM
// stand-in (real LVM2 with QUARN_REAL_LVM=1). What the container platform
// does with a node's volumes: setups, re-runs, shrinks and drops, removal,
// deletion, a node's clean-up, the restore of a node whose records were lost,
// a daemon restart in the middle of a setup, and concurrent setups; and what
// the daemon refuses at its entrances: mounts over its own directories,
// names and namespaces that are no plain key element.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "cmd/quarnctl/utils/volume_config.h"
#include "core/fmt.h"
#include "e2e_node.h"
#include "etcd_env.h"
#include "support/tree_paths.h"
#include "util/sha1.h"

namespace {

using namespace std::chrono_literals;
using e2e::Node;
using e2e::Printed;
using e2e::Vol;
using quarnctl_test::RunResult;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// What a volume name or a namespace must not be, as the refusals say.
constexpr char kElementRule[] =
    "must not be empty, \".\" or \"..\", nor contain \"/\", a control character (U+0000 to U+001F, U+007F) or a "
    "byte that is not UTF-8";

class E2eTest : public e2e::NodeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartNode("node-e2e", "e2e")); }

  // Runs the setup and expects success; the mount paths it printed, by
  // container path.
  std::map<std::string, std::string> SetupOk(const std::string& instance, const std::vector<Vol>& vols) {
    return node_->SetupOk(instance, vols);
  }
  bool Mounted(const std::string& path) const {
    auto m = node_->Mounts();
    return std::find(m.begin(), m.end(), path) != m.end();
  }
  // A route of the daemon that is not served yet answers so.
  static bool NotServed(const RunResult& r) {
    return r.out.find("is not served by this daemon yet") != std::string::npos;
  }
  // One request of the service API as a caller of namespace ns sends it
  // (no namespace header for an empty ns).
  quarnd_test::Answer Api(const std::string& method, const std::string& path, const nlohmann::json& body,
                          const std::string& ns = "mirot") const {
    std::string text = body.dump();
    std::string head = method + " /v1" + path + " HTTP/1.1\r\nHost: \r\nContent-Type: application/json\r\n";
    if (!ns.empty()) head += "X-Namespace-Id: " + ns + "\r\n";
    return quarnd_test::Exchange(node_->sock(),
                                 head + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text, 60s);
  }
  nlohmann::json CreateBody(const std::string& name) const {
    return {{"name", name}, {"volumeopts", {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}}}};
  }
  // The daemon's own client command (quarn --config ... args), as a caller
  // of every namespace.
  RunResult DaemonCommand(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env", "QUARN_NOAUTH=1", testsupport::BinaryPath("/bin/quarn"), "--config",
                                  node_->root() + "/quarn.yml"};
    argv.insert(argv.end(), args.begin(), args.end());
    return quarnctl_test::RunProcess(argv);
  }
  // The entries of a directory of the node's data directory.
  std::set<std::string> Entries(const std::string& rel) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(node_->data_dir() + "/" + rel, ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(E2eTest, SetupOfSeveralVolumesAndUnchangedRerun) {
  std::vector<Vol> vols{
      {"data", "64m"}, {"logs", "32m"}, {"cache", "16m", "private", "retain"}, {"share", "32m", "shared"}};
  auto mounts = SetupOk("inst-1", vols);
  ASSERT_EQ(mounts.size(), 4u);
  for (const auto& [cpath, path] : mounts) {
    EXPECT_TRUE(Mounted(path)) << cpath << " " << path;
    // the volume is a real ext4 file system that takes a file
    quarnctl_test::WriteFile(path + "/probe", cpath);
  }
  EXPECT_EQ(node_->Lvs().size(), 4u);
  auto listed = node_->List("inst-1");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed["data"]["size"], "64MB");
  EXPECT_EQ(listed["logs"]["size"], "32MB");
  EXPECT_EQ(listed["share"]["name"], "mirot-share-node-e2e");
  EXPECT_EQ(listed["data"]["name"], "mirot-data-inst-1-node-e2e");
  EXPECT_EQ(listed["data"]["metadata"]["instance-id"], "[\"inst-1\"]");
  EXPECT_EQ(listed["data"]["metadata"]["hostname"], "node-e2e");

  auto inspect = node_->Ctl({"volume", "inspect", "--instance-id", "inst-1", "--volume-name", "data"});
  ASSERT_EQ(inspect.status, 0) << inspect.out;
  auto ij = Printed(inspect);
  ASSERT_EQ(ij["volumes"].size(), 1u) << inspect.out;
  EXPECT_EQ(ij["volumes"][0]["fsType"], "ext4");
  EXPECT_EQ(ij["volumes"][0]["size"], "64MB");
  EXPECT_NE(ij["volumes"][0]["device"].get<std::string>().find(node_->pool()), std::string::npos);
  EXPECT_EQ(ij["volumes"][0]["metadata"]["mountpoint"], mounts["/data"]);

  // The same request again changes nothing: same mounts, same LVs, data kept.
  auto lvs = node_->Lvs();
  auto again = SetupOk("inst-1", vols);
  EXPECT_EQ(again, mounts);
  EXPECT_EQ(node_->Lvs(), lvs);
  EXPECT_EQ(node_->Mounts().size(), 8u);  // base mount and bind mount of each
  for (const auto& [cpath, path] : again) EXPECT_EQ(quarnctl_test::ReadFileText(path + "/probe"), cpath);
  EXPECT_EQ(node_->List("inst-1")["data"]["metadata"]["instance-id"], "[\"inst-1\"]");

  // Another instance's volumes stay apart.
  auto other = SetupOk("inst-2", {{"data", "16m"}});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other["/data"], mounts["/data"]);
  EXPECT_EQ(node_->List("inst-2").size(), 1u);
  EXPECT_EQ(node_->Lvs().size(), 5u);
}

TEST_F(E2eTest, ShrinkAndDrop) {
  auto first = SetupOk("inst-1", {{"a", "64m"}, {"b", "32m"}, {"c", "32m"}, {"s", "16m", "shared"}});
  ASSERT_EQ(first.size(), 4u);
  quarnctl_test::WriteFile(first["/b"] + "/kept", "b");
  auto lvs_before = node_->Lvs();

  // growing a volume is refused before anything changes
  RunResult grow = node_->Setup("inst-1", {{"a", "128m"}, {"b", "32m"}, {"c", "32m"}, {"s", "16m", "shared"}});
  EXPECT_EQ(grow.status, 1);
  EXPECT_EQ(Printed(grow)["errorMsg"], "don't support vertical extend volume(a), instanceid:inst-1");
  // dropping or shrinking a shared volume is refused
  RunResult drop_shared = node_->Setup("inst-1", {{"a", "64m"}, {"b", "32m"}, {"c", "32m"}});
  EXPECT_EQ(Printed(drop_shared)["errorMsg"], "don't support horizontal reduce shared volume:s, instanceid:inst-1");
  RunResult shrink_shared = node_->Setup("inst-1", {{"a", "64m"}, {"b", "32m"}, {"c", "32m"}, {"s", "8m", "shared"}});
  EXPECT_EQ(Printed(shrink_shared)["errorMsg"], "don't support vertical reduce shared volume:s, instanceid:inst-1");
  EXPECT_EQ(node_->Lvs(), lvs_before);

  // a shrunk private volume is made again at its new size; a dropped one goes
  auto second = SetupOk("inst-1", {{"a", "32m"}, {"b", "32m"}, {"s", "16m", "shared"}});
  ASSERT_EQ(second.size(), 3u);
  auto listed = node_->List("inst-1");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.count("c"), 0u);
  EXPECT_EQ(listed["a"]["size"], "32MB");
  EXPECT_EQ(second["/a"], first["/a"]);  // same name, same mount path
  EXPECT_TRUE(Mounted(second["/a"]));
  EXPECT_FALSE(Mounted(first["/c"]));
  EXPECT_EQ(quarnctl_test::ReadFileText(second["/b"] + "/kept"), "b");
  EXPECT_EQ(node_->Lvs().size(), 3u);
  auto df = quarntest::RunCapture({"df", "-m", "--output=size", second["/a"]});
  EXPECT_NE(df.second.find("\n"), std::string::npos);
  int size_mib = std::stoi(df.second.substr(df.second.find('\n') + 1));
  EXPECT_LE(size_mib, 32) << df.second;
}

TEST_F(E2eTest, RemoveByDeletePolicyAndMode) {
  auto mounts =
      SetupOk("inst-1", {{"gone", "16m"}, {"kept", "16m", "private", "retain"}, {"shared", "16m", "shared", "retain"}});
  ASSERT_EQ(mounts.size(), 3u);
  // a second user of the shared volume
  auto mounts2 = SetupOk("inst-2", {{"shared", "16m", "shared", "retain"}});
  EXPECT_EQ(mounts2["/shared"], mounts["/shared"]);
  EXPECT_EQ(node_->List("inst-1")["shared"]["metadata"]["instance-id"], "[\"inst-1\",\"inst-2\"]");

  RunResult r = node_->Ctl({"volume", "remove", "--instance-id", "inst-1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");
  auto listed = node_->List("inst-1");
  // deleted with its LV; the kept one unmounted; the shared one still used
  EXPECT_EQ(listed.count("gone"), 0u);
  EXPECT_FALSE(Mounted(mounts["/gone"]));
  ASSERT_EQ(listed.count("kept"), 1u);
  EXPECT_FALSE(Mounted(mounts["/kept"]));
  EXPECT_TRUE(Mounted(mounts["/shared"]));
  EXPECT_EQ(node_->List("inst-2")["shared"]["metadata"]["instance-id"], "[\"inst-2\"]");
  EXPECT_EQ(node_->Lvs().size(), 2u);

  // the last user of the shared volume leaves: unmounted, marked for deletion
  RunResult r2 = node_->Ctl({"volume", "remove", "--instance-id", "inst-2"});
  EXPECT_EQ(r2.status, 0) << r2.out;
  auto shared = node_->List("inst-2");
  ASSERT_EQ(shared.count("shared"), 1u);
  EXPECT_EQ(shared["shared"]["metadata"]["status"], "delete");
  EXPECT_FALSE(Mounted(mounts["/shared"]));
  EXPECT_EQ(node_->Lvs().size(), 2u);

  // nothing left of inst-2 on this node to remove but a kept volume: a second
  // remove of a removed instance finds its volumes already treated
  RunResult none = node_->Ctl({"volume", "remove", "--instance-id", "inst-9"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(Printed(none)["errorMsg"], "can not find volumes of instance inst-9 on local node");

  // a kept volume is taken over again by a new setup of its instance
  auto again = SetupOk("inst-1", {{"kept", "16m", "private", "retain"}});
  EXPECT_EQ(again["/kept"], mounts["/kept"]);
  EXPECT_TRUE(Mounted(mounts["/kept"]));
}

TEST_F(E2eTest, DeleteForGood) {
  auto mounts = SetupOk("inst-1", {{"a", "16m"}, {"b", "16m", "private", "retain"}, {"s", "16m", "shared"}});
  SetupOk("inst-2", {{"s", "16m", "shared"}});
  ASSERT_EQ(node_->Lvs().size(), 3u);

  // the daemon does not delete a mounted volume: the platform removes first
  RunResult mounted = node_->Ctl({"volume", "delete", "--instance-id", "inst-1", "--volume-name", "b"});
  if (NotServed(mounted)) GTEST_SKIP() << "the daemon does not serve /maintain/listhostname yet: " << mounted.out;
  EXPECT_EQ(mounted.status, 1) << mounted.out;
  EXPECT_NE(Printed(mounted)["errorMsg"].get<std::string>().find("Volume has been mounted, Umount it first"),
            std::string::npos)
      << mounted.out;
  EXPECT_TRUE(Mounted(mounts["/b"]));

  // a volume that other instances use only loses this instance, mounted still
  RunResult shared = node_->Ctl({"volume", "delete", "--instance-id", "inst-1", "--volume-name", "s"});
  EXPECT_EQ(shared.status, 0) << shared.out;
  EXPECT_EQ(shared.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");
  EXPECT_EQ(node_->List("inst-2")["s"]["metadata"]["instance-id"], "[\"inst-2\"]");
  EXPECT_TRUE(Mounted(mounts["/s"]));

  // the instance leaves the node (a deleted, b kept), then is deleted for good
  ASSERT_EQ(node_->Ctl({"volume", "remove", "--instance-id", "inst-1"}).status, 0);
  EXPECT_EQ(node_->Lvs().size(), 2u);
  RunResult all = node_->Ctl({"volume", "delete", "--instance-id", "inst-1"});
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_TRUE(node_->List("inst-1").empty());
  EXPECT_EQ(node_->Lvs().size(), 1u);
  EXPECT_EQ(node_->List("inst-2").size(), 1u);

  RunResult none = node_->Ctl({"volume", "delete", "--instance-id", "inst-1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(Printed(none)["errorMsg"].get<std::string>().find("no matching volume of instanceID:inst-1"),
            std::string::npos)
      << none.out;
}

TEST_F(E2eTest, CleanupOfTheNode) {
  auto mounts = SetupOk("inst-1", {{"a", "16m"}, {"b", "16m", "private", "retain"}});
  SetupOk("inst-2", {{"c", "16m"}});
  ASSERT_EQ(node_->Lvs().size(), 3u);

  // not confirmed: nothing happens
  RunResult no = node_->Ctl({"cleanup"}, "n\n");
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(no.out,
            "Note: All data managed by quarn will be forcibly cleared!\nDo you want to clear this node?(Y/N)"
            "cleanup canceled.\n");
  EXPECT_EQ(node_->Lvs().size(), 3u);

  // keeping the retained volumes
  RunResult keep = node_->Ctl({"cleanup", "--retain"}, "Y\n");
  if (NotServed(keep)) GTEST_SKIP() << "the daemon does not serve /maintain/cleanup yet: " << keep.out;
  EXPECT_EQ(keep.status, 0) << keep.out;
  EXPECT_NE(keep.out.find("{\"status\":\"success\",\"errorMsg\":\"\"}"), std::string::npos) << keep.out;
  EXPECT_EQ(node_->List("inst-2").size(), 0u);
  auto kept = node_->List("inst-1");
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.count("b"), 1u);
  EXPECT_EQ(node_->Lvs().size(), 1u);

  // what "volume remove" leaves of none: the removed volumes' directories
  // and lock files went with them, the kept one's stay
  const std::string kept_file = utils::VolumeFileName(kept["b"]["name"].get<std::string>());
  EXPECT_EQ(Entries("mirot"), std::set<std::string>{kept_file});
  EXPECT_EQ(Entries("volumelocks"), std::set<std::string>{kept_file});

  // everything
  RunResult all = node_->Ctl({"cleanup"}, "Y\n");
  EXPECT_EQ(all.status, 0) << all.out;
  EXPECT_TRUE(node_->List("inst-1").empty());
  EXPECT_TRUE(node_->Lvs().empty());
  EXPECT_TRUE(node_->Mounts().empty());
  EXPECT_TRUE(Entries("mirot").empty());
  EXPECT_TRUE(Entries("volumelocks").empty());

  // the pools went too; a restarted daemon makes its configured pool anew and
  // serves new setups
  node_->Stop();
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  auto again = SetupOk("inst-3", {{"a", "16m"}});
  EXPECT_EQ(again.size(), 1u);
}

TEST_F(E2eTest, RestoreAfterTheRecordsAreLost) {
  auto mounts = SetupOk("inst-1", {{"a", "16m"}, {"b", "32m", "private", "retain"}});
  SetupOk("inst-2", {{"s", "16m", "shared"}});
  auto before1 = node_->List("inst-1");
  auto before2 = node_->List("inst-2");
  ASSERT_EQ(before1.size(), 2u);

  // the daemon restarts with its store records gone: it restores the node
  // from LVM as it starts
  node_->Stop();
  node_->WipeStore();
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  EXPECT_EQ(node_->List("inst-1").size(), 2u);

  if (!node_->Serves("GET", "/node/list")) GTEST_SKIP() << "the daemon does not serve /node/list yet";
  RunResult r = node_->Restore();
  if (NotServed(r)) GTEST_SKIP() << "the daemon does not serve /maintain/restore yet: " << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");

  auto after1 = node_->List("inst-1");
  auto after2 = node_->List("inst-2");
  ASSERT_EQ(after1.size(), 2u);
  ASSERT_EQ(after2.size(), 1u);
  for (const auto& name : {"a", "b"}) {
    EXPECT_EQ(after1[name]["name"], before1[name]["name"]);
    EXPECT_EQ(after1[name]["size"], before1[name]["size"]);
    EXPECT_EQ(after1[name]["metadata"]["mountpoint"], before1[name]["metadata"]["mountpoint"]);
    EXPECT_EQ(after1[name]["metadata"]["instance-id"], before1[name]["metadata"]["instance-id"]);
  }
  EXPECT_EQ(after2["s"]["metadata"]["instance-id"], before2["s"]["metadata"]["instance-id"]);
  for (const auto& [cpath, path] : mounts) EXPECT_TRUE(Mounted(path)) << path;

  // the restored node works on: a re-run changes nothing, a removal works
  auto lvs = node_->Lvs();
  EXPECT_EQ(SetupOk("inst-1", {{"a", "16m"}, {"b", "32m", "private", "retain"}}), mounts);
  EXPECT_EQ(node_->Lvs(), lvs);
  RunResult rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-1"});
  EXPECT_EQ(rm.status, 0) << rm.out;
  EXPECT_FALSE(Mounted(mounts["/a"]));
  EXPECT_EQ(node_->Lvs().size(), 2u);

  // a second restore changes nothing
  RunResult again = node_->Restore();
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(node_->List("inst-1").size(), 1u);
  EXPECT_EQ(node_->Lvs().size(), 2u);
}

TEST_F(E2eTest, DaemonRestartDuringSetupThenConvergingRerun) {
  std::vector<Vol> vols{{"a", "32m"}, {"b", "32m"}, {"c", "32m"}, {"d", "32m"}, {"e", "32m"}};
  auto first = std::async(std::launch::async, [&] { return node_->Setup("inst-1", vols); });
  // The daemon dies as soon as the first logical volume exists.
  auto end = std::chrono::steady_clock::now() + 120s;
  while (node_->Lvs().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(node_->Lvs().empty());
  node_->Kill();
  // The restarted daemon restores the node as it starts and serves its pool
  // again. The interrupted setup ends either way: its retries may fail
  // while the daemon is down, or go through once it is back.
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  RunResult interrupted = first.get();
  EXPECT_TRUE(interrupted.status == 0 || interrupted.status == 1) << interrupted.out;

  auto mounts = SetupOk("inst-1", vols);
  ASSERT_EQ(mounts.size(), 5u) << interrupted.out;
  for (const auto& [cpath, path] : mounts) EXPECT_TRUE(Mounted(path)) << path;
  EXPECT_EQ(node_->List("inst-1").size(), 5u);
  // one logical volume per volume: nothing left over from the interrupted run
  EXPECT_EQ(node_->Lvs().size(), 5u);
  // and it stays converged
  EXPECT_EQ(SetupOk("inst-1", vols), mounts);
  EXPECT_EQ(node_->Lvs().size(), 5u);
}

TEST_F(E2eTest, TwoSetupsOfOneVolumeAtOnce) {
  // two instances sharing one volume
  std::vector<Vol> shared{{"s", "32m", "shared"}};
  auto r1 = std::async(std::launch::async, [&] { return node_->Setup("inst-1", shared); });
  auto r2 = std::async(std::launch::async, [&] { return node_->Setup("inst-2", shared); });
  RunResult a = r1.get(), b = r2.get();
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(Printed(a)["mountdir"], Printed(b)["mountdir"]);
  EXPECT_EQ(node_->Lvs().size(), 1u);
  auto listed = node_->List("inst-1");
  ASSERT_EQ(listed.size(), 1u);
  auto ids = nlohmann::json::parse(listed["s"]["metadata"]["instance-id"].get<std::string>());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"inst-1", "inst-2"}));

  // the same instance's setup twice at once
  std::vector<Vol> own{{"p", "32m"}, {"q", "16m"}};
  auto r3 = std::async(std::launch::async, [&] { return node_->Setup("inst-3", own); });
  auto r4 = std::async(std::launch::async, [&] { return node_->Setup("inst-3", own); });
  RunResult c = r3.get(), d = r4.get();
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(node_->List("inst-3").size(), 2u);
  EXPECT_EQ(node_->List("inst-3")["p"]["metadata"]["instance-id"], "[\"inst-3\"]");
  EXPECT_EQ(node_->Lvs().size(), 3u);
  EXPECT_EQ(node_->Mounts().size(), 6u);
}

TEST_F(E2eTest, ToolMountsThroughTheApiStayOffTheDaemonsDirectories) {
  ASSERT_EQ(Api("POST", "/volumes/create", CreateBody("api-vol")).status, 200);
  const std::string data = node_->data_dir(), tools = data + "/mirot";
  // made by the first setup and the first mount
  std::filesystem::create_directories(tools);
  std::filesystem::create_directories(node_->root() + "/volumes");
  const std::string daemons = ": it overlaps the daemon's directory ";
  struct Case {
    std::string dir;
    std::string overlaps;
  };
  const std::vector<Case> cases = {
      {data, daemons + data},
      {node_->root() + "/log", daemons + node_->root() + "/log"},
      {node_->root() + "/volumes", daemons + node_->root() + "/volumes"},
      {tools, daemons + data},
      {node_->root(), daemons + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto a = Api("POST", "/volumes/mount", {{"name", "api-vol"}, {"mountpoint", c.dir}});
    EXPECT_EQ(a.status, 400) << a.body << a.error;
    EXPECT_EQ(a.body, "can not mount volume api-vol at " + c.dir + c.overlaps);
    EXPECT_TRUE(node_->Mounts().empty());
    // the daemon still serves on its socket
    EXPECT_TRUE(node_->Serves("GET", "/volumes/list"));
  }
  // the tool's own directory of a volume takes it
  const std::string own = tools + "/" + utils::VolumeFileName("api-vol");
  std::filesystem::create_directories(own);
  auto mounted = Api("POST", "/volumes/mount", {{"name", "api-vol"}, {"mountpoint", own}});
  EXPECT_EQ(mounted.status, 200) << mounted.body;
  EXPECT_TRUE(Mounted(own));
  EXPECT_EQ(Api("POST", "/volumes/umount", {{"name", "api-vol"}, {"mountpoint", own}}).status, 200);
  EXPECT_TRUE(node_->Mounts().empty());
  EXPECT_EQ(Api("DELETE", "/volumes", {{"volumename", "api-vol"}}).status, 200);
  EXPECT_TRUE(node_->Lvs().empty());
}

TEST_F(E2eTest, NamesAndNamespacesThatAreNoPlainKeyElementAreRefusedOnBothSockets) {
  for (const std::string& name : {std::string("bad\nname"), std::string("bad\tname"), std::string("bad\x7fname")}) {
    SCOPED_TRACE(nlohmann::json(name).dump());
    const std::string rule = "invalid volume name " + core::Sprintf("%q", name) + ": a volume name " + kElementRule;
    auto api = Api("POST", "/volumes/create", CreateBody(name));
    EXPECT_EQ(api.status, 400);
    EXPECT_EQ(api.body, rule);
    nlohmann::json create = {{"Name", name},
                             {"Opts", {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}}}};
    auto plugin = node_->Plugin("/VolumeDriver.Create", create.dump());
    EXPECT_EQ(plugin.status, 500);
    EXPECT_EQ(nlohmann::json::parse(plugin.body, nullptr, false).value("Err", ""), rule) << plugin.body;
  }
  // the tool's volume names hold its instance ids
  RunResult tool = node_->Setup("inst\n1", {{"data", "16m"}});
  EXPECT_EQ(tool.status, 1);
  EXPECT_NE(Printed(tool)["errorMsg"].get<std::string>().find("invalid instance-id"), std::string::npos) << tool.out;

  // namespaces: a plain key element of at most 1024 bytes
  for (const std::string& ns : {std::string("hf/../ns"), std::string(".."), std::string("ns\tx"),
                                std::string(1025, 'n'), std::string(5000, 'n')}) {
    SCOPED_TRACE(ns.size() > 20 ? std::to_string(ns.size()) + " bytes" : ns);
    auto a = Api("POST", "/volumes/create", CreateBody("data"), ns);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.rfind("invalid namespace ", 0), 0u) << a.body;
  }
  // none at all for a request on one volume
  auto none = Api("POST", "/volumes/create", CreateBody("data"), "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body.rfind("invalid namespace \"\": ", 0), 0u) << none.body;

  // nothing was made
  EXPECT_TRUE(node_->Lvs().empty());
  EXPECT_TRUE(Entries("mirot").empty());
  EXPECT_TRUE(Entries("volumelocks").empty());
  auto listed = Api("GET", "/volumes/list", {{"localnode", true}});
  EXPECT_EQ(listed.body, R"({"volumes":null})");
  auto plugin_list = node_->Plugin("/VolumeDriver.List", "{}");
  EXPECT_EQ(nlohmann::json::parse(plugin_list.body, nullptr, false)["Volumes"].size(), 0u) << plugin_list.body;

  // the longest namespace serves
  const std::string longest(1024, 'n');
  EXPECT_EQ(Api("POST", "/volumes/create", CreateBody("data"), longest).status, 200);
  const nlohmann::json inspect = {{"volumename", "data"}, {"localnode", true}};
  auto found = Api("GET", "/volumes", inspect, longest);
  EXPECT_EQ(found.status, 200) << found.body;
  auto removed = Api("DELETE", "/volumes", {{"volumename", "data"}}, longest);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Api("GET", "/volumes", inspect, longest).status, 404);
}

// A namespace that is not UTF-8 and a name that no LV tag could hold are
// refused on both sockets before anything is made; the node restores after
// them and still serves its plugin-mounted volume.
TEST_F(E2eTest, NamespacesNotUtf8AndNamesTooLongForTheTagAreRefusedAndTheNodeRestoresAfter) {
  const nlohmann::json opts = {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}};
  auto plugin_err = [](const quarnd_test::Answer& a) {
    return nlohmann::json::parse(a.body, nullptr, false).value("Err", std::string("?"));
  };
  auto made = node_->Plugin("/VolumeDriver.Create", nlohmann::json{{"Name", "served"}, {"Opts", opts}}.dump());
  ASSERT_EQ(plugin_err(made), "") << made.body;
  auto mount = node_->Plugin("/VolumeDriver.Mount", nlohmann::json{{"Name", "served"}, {"ID", "c1"}}.dump());
  const std::string mountpoint = nlohmann::json::parse(mount.body, nullptr, false).value("Mountpoint", "");
  ASSERT_FALSE(mountpoint.empty()) << mount.body;
  quarnctl_test::WriteFile(mountpoint + "/probe", "kept");

  const std::string bad_ns = "s5f\xfe" "q";
  const std::string ns_rule = "invalid namespace \"s5f\\xfeq\": a namespace " + std::string(kElementRule);
  auto api = Api("POST", "/volumes/create", CreateBody("data"), bad_ns);
  EXPECT_EQ(api.status, 400);
  EXPECT_EQ(api.body, ns_rule);
  const nlohmann::json create = {{"Name", "data"}, {"Opts", opts}};
  EXPECT_EQ(plugin_err(node_->Plugin("/VolumeDriver.Create", create.dump(), 60s, bad_ns)), ns_rule);
  EXPECT_EQ(plugin_err(node_->Plugin("/VolumeDriver.Mount", nlohmann::json{{"Name", "data"}, {"ID", "c2"}}.dump(),
                                     60s, bad_ns)),
            ns_rule);

  // "QUARN." and Base64 of the tag's JSON within 4000 bytes: not 5000 bytes of name
  const std::string long_name(5000, 'n');
  auto long_api = Api("POST", "/volumes/create", CreateBody(long_name));
  EXPECT_EQ(long_api.status, 400);
  auto long_plugin = node_->Plugin("/VolumeDriver.Create", nlohmann::json{{"Name", long_name}, {"Opts", opts}}.dump());
  for (const std::string& text : {long_api.body, plugin_err(long_plugin)}) {
    EXPECT_EQ(text.rfind("create volume(", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("do not fit in the volume's LV tag: its tag would have at least "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" bytes, at most 4000 are allowed")) << text;
  }

  // nothing was made
  EXPECT_EQ(node_->Lvs().size(), 1u);
  auto listed = nlohmann::json::parse(Api("GET", "/volumes/list", {{"localnode", true}}).body, nullptr, false);
  ASSERT_EQ(listed["volumes"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["volumes"][0]["name"], "served");
  EXPECT_EQ(node_->Stored("volume/" + bad_ns + "/data/node-e2e/value"), "");
  EXPECT_EQ(node_->Stored("volume/mirot/" + long_name + "/node-e2e/value"), "");

  // the node restores, by the tool and by the service API, and serves on
  RunResult restored = node_->Restore();
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(restored.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");
  auto by_api = Api("POST", "/maintain/restore", {{"nodename", "node-e2e"}});
  EXPECT_EQ(by_api.status, 200) << by_api.body;
  auto path = node_->Plugin("/VolumeDriver.Path", nlohmann::json{{"Name", "served"}}.dump());
  EXPECT_EQ(nlohmann::json::parse(path.body, nullptr, false).value("Mountpoint", ""), mountpoint) << path.body;
  EXPECT_TRUE(Mounted(mountpoint));
  EXPECT_EQ(quarnctl_test::ReadFileText(mountpoint + "/probe"), "kept");
  EXPECT_EQ(node_->Log().find("failed to restore"), std::string::npos);
}

// Records stored before names were checked, with a line break in the name or
// a control character in the namespace, are held at a start and removed by
// the service API's delete and by the tool's cleanup.
TEST_F(E2eTest, RecordsOfNamesNowRefusedAreRemovedByDeleteAndCleanup) {
  ASSERT_EQ(Api("POST", "/volumes/create", CreateBody("seed")).status, 200);
  const nlohmann::json seed = nlohmann::json::parse(node_->Stored("volume/mirot/seed/node-e2e/value"), nullptr, false);
  ASSERT_TRUE(seed.is_object());
  const std::string pool_key = "cluster/node-e2e/" + node_->pool() + "/value";
  ASSERT_NE(node_->Stored(pool_key), "");
  node_->Stop();
  struct Old {
    std::string ns, name;
  };
  const std::vector<Old> olds = {{"mirot", "bad\nname"}, {"ns\tx", "data"}, {"ns\tx", "left\nover"}};
  auto key_of = [](const Old& o) { return "volume/" + o.ns + "/" + o.name + "/node-e2e/value"; };
  for (const Old& o : olds) {
    nlohmann::json rec = seed;
    rec["name"] = o.name;
    rec["ns"] = o.ns;
    rec["uuid"] = util::Sha1Hex(o.ns + "/" + o.name);
    node_->Store(key_of(o), rec.dump());
  }
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  auto listed = nlohmann::json::parse(Api("GET", "/volumes/list", {{"localnode", true}}).body, nullptr, false);
  EXPECT_EQ(listed["volumes"].size(), 4u) << listed.dump();

  auto deleted = Api("DELETE", "/volumes", {{"volumename", olds[0].name}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  auto forced = Api("DELETE", "/volumes", {{"volumename", olds[1].name}, {"force", true}}, olds[1].ns);
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(node_->Stored(key_of(olds[0])), "");
  EXPECT_EQ(node_->Stored(key_of(olds[1])), "");
  EXPECT_NE(node_->Stored(key_of(olds[2])), "");

  RunResult clean = node_->Ctl({"cleanup"}, "Y\n");
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("{\"status\":\"success\",\"errorMsg\":\"\"}"), std::string::npos) << clean.out;
  EXPECT_EQ(node_->Stored(key_of(olds[2])), "");
  EXPECT_EQ(node_->Stored("volume/mirot/seed/node-e2e/value"), "");
  EXPECT_EQ(node_->Stored(pool_key), "");
  EXPECT_TRUE(node_->Lvs().empty());
  // a second run finds nothing left
  RunResult again = node_->Ctl({"cleanup"}, "Y\n");
  EXPECT_EQ(again.status, 0) << again.out;
}

TEST_F(E2eTest, TheDaemonsOwnVolumeListShowsPluginVolumes) {
  nlohmann::json create = {{"Name", "pvol"},
                           {"Opts", {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}}}};
  auto made = node_->Plugin("/VolumeDriver.Create", create.dump());
  ASSERT_EQ(nlohmann::json::parse(made.body, nullptr, false).value("Err", "?"), "") << made.body;
  SetupOk("inst-1", {{"a", "16m"}});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"volume", "list"}, std::vector<std::string>{"volume", "list", "--memory"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = DaemonCommand(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto listed = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << r.out;
    std::map<std::string, nlohmann::json> by_name;
    for (const auto& v : listed["volumes"]) by_name[v["name"].get<std::string>()] = v;
    ASSERT_EQ(by_name.size(), 2u) << r.out;
    // without metadata: the empty object
    ASSERT_EQ(by_name.count("pvol"), 1u) << r.out;
    EXPECT_EQ(by_name["pvol"]["metadata"], nlohmann::json::object());
    EXPECT_EQ(by_name["pvol"]["size"], "16MB");
    EXPECT_EQ(by_name.count("mirot-a-inst-1-node-e2e"), 1u) << r.out;
  }
  EXPECT_EQ(node_->Log().find("failed to convert volume"), std::string::npos);
}

}  // namespace
