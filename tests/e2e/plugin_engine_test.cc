// The volume plugin with its real client: Debian's container engine (dockerd
// and its docker client) asks the real `quarn` daemon for volumes over the
// plugin socket, on the real etcd, loop devices and ext4 with the LVM
// stand-in. A volume is created through the engine, written by one container,
// read back by the next, listed with the plugin as its driver and removed
// with its logical volume. With a second node on the same store, the engine
// sees only its own node's volumes; a volume without a file system is not
// given to containers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_node.h"
#include "plugin_volumes.h"
#include "etcd_env.h"
#include "support/docker/docker_engine.h"

namespace {

using e2e::Node;
using e2e::Lines;
using quarnctl_test::RunResult;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// Each case has a node, an engine and a plugin name of its own (an engine
// keeps asking the plugins of earlier cases, see docker_engine.h).
class PluginEngineTest : public e2e::NodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartNode("node-pe", "pe"));
    engine_ = std::make_unique<dockertest::Engine>();
    ASSERT_TRUE(engine_->ok()) << engine_->Log();
    plugin_ = engine_->AddPlugin(node_->plugin_sock());
  }
  void TearDown() override {
    if (HasFailure() && engine_) std::cerr << "dockerd log:\n" << engine_->Log() << "\n";
    // the engine first: its containers end while the node's daemon still answers
    engine_.reset();
    NodeTest::TearDown();
  }

  RunResult Docker(const std::vector<std::string>& args) const { return engine_->Docker(args); }
  // `docker volume create` of a volume of the node's pool.
  RunResult Create(const std::string& name, const std::string& fstype = "ext4") const {
    return Docker({"volume", "create", "-d", plugin_, "--opt", "type=blockdevice", "--opt", "size=64m", "--opt",
                   "volume-type=" + node_->pool(), "--opt", "fstype=" + fstype, name});
  }
  // The names of the engine's volumes of driver, as it lists them. (The
  // engine also lists the volumes of every other plugin in the machine's
  // plugin directory.)
  std::vector<std::string> VolumesOf(const std::string& driver) const {
    RunResult r = Docker({"volume", "ls", "--filter", "driver=" + driver, "--format", "{{.Driver}} {{.Name}}"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& line : Lines(r.out)) {
      // the filter matches a driver name's prefix too
      if (line.rfind(driver + " ", 0) == 0) names.push_back(line.substr(driver.size() + 1));
    }
    return names;
  }
  // A plugin request to node's daemon as a container engine sends it.
  static quarnd_test::Answer Plugin(const Node& node, const std::string& path, const std::string& body) {
    return quarnd_test::Exchange(node.plugin_sock(),
                                 "POST " + path +
                                     " HTTP/1.1\r\nHost: \r\nContent-Type: "
                                     "application/vnd.docker.plugins.v1.2+json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body,
                                 std::chrono::seconds(60));
  }

  // `docker run -d` of a container with volume at /data, sleeping; its id.
  // (Its sleep ignores SIGTERM: the engine stops it without the usual 10 s.)
  std::string RunDetached(const std::string& volume, const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> args = {"run", "-d", "--network", "none", "--stop-timeout", "1"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"-v", volume + ":/data", engine_->image(), "sleep", "600"});
    RunResult r = Docker(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return Lines(r.out).empty() ? "" : Lines(r.out).back();
  }
  // The node's stored record of a plugin volume.
  core::Result<types::VolumeResponse> Stored(const std::string& name) const {
    return node_->Client("docker")->InspectVolume({name, false});
  }
  // A volume removed through the engine leaves no logical volume, no mount
  // and no record.
  void ExpectNothingLeft(const std::string& name) const {
    e2e::ExpectNodeHoldsNothingOf(*node_, name);
    EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{});
  }

  std::unique_ptr<dockertest::Engine> engine_;
  std::string plugin_;
};

TEST_F(PluginEngineTest, VolumeWrittenByOneContainerIsReadByTheNext) {
  RunResult created = Create("v1");
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  EXPECT_EQ(created.out, "v1\n");

  RunResult wrote = engine_->RunShell({"v1:/data"}, "echo written by the first > /data/note && sync");
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  // the logical volume is made when the volume is first mounted
  EXPECT_EQ(node_->Lvs().size(), 1u);
  RunResult read = engine_->RunShell({"v1:/data"}, "cat /data/note");
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_EQ(read.out, "written by the first\n");
  // the containers are gone and with them the volume's mount on the node
  EXPECT_EQ(node_->Mounts(), std::vector<std::string>{});

  EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{"v1"});

  RunResult removed = Docker({"volume", "rm", "v1"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "v1\n");
  EXPECT_EQ(node_->Lvs(), std::vector<std::string>{});
  EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{});
}

// The node's daemon stops (SIGTERM) and is killed (SIGKILL) while a container
// runs with the volume mounted: the running container keeps its data, the
// next containers read what was written before, a restore changes nothing,
// and once the containers are gone the volume is removed with its LV.
TEST_F(PluginEngineTest, AVolumeOutlivesRestartsOfTheDaemon) {
  ASSERT_EQ(Create("v1").status, 0);
  RunResult wrote = engine_->RunShell({"v1:/data"}, "echo before the restarts > /data/note && sync");
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  RunResult running = Docker({"run", "-d", "--network", "none", "-v", "v1:/data", engine_->image(), "sleep", "600"});
  ASSERT_EQ(running.status, 0) << running.out << running.err;
  std::string container = Lines(running.out).empty() ? "" : Lines(running.out).back();
  ASSERT_FALSE(container.empty());

  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    if (kill) {
      node_->Kill();
    } else {
      node_->Stop();
    }
    ASSERT_NO_FATAL_FAILURE(node_->Start());
    RunResult inside = Docker({"exec", container, "cat", "/data/note"});
    EXPECT_EQ(inside.out, "before the restarts\n") << inside.err;
    RunResult read = engine_->RunShell({"v1:/data"}, "cat /data/note");
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(read.out, "before the restarts\n");
    EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{"v1"});
  }

  RunResult restored = node_->Restore();
  EXPECT_EQ(restored.status, 0) << restored.out;
  RunResult inside = Docker({"exec", container, "cat", "/data/note"});
  EXPECT_EQ(inside.out, "before the restarts\n") << inside.err;

  // the last container goes: the volume's mount goes with it
  RunResult gone = Docker({"rm", "-f", container});
  ASSERT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_EQ(node_->Mounts(), std::vector<std::string>{});
  RunResult removed = Docker({"volume", "rm", "v1"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(node_->Lvs(), std::vector<std::string>{});
}

// The engine's word is the truth about a volume's users, across crashes of
// either side (one test: each engine and node start costs seconds):
// - the node's daemon is down while the container of "lost" is removed: the
//   engine's unmount finds no plugin and is given up after its retries, and
//   the daemon's restore at its start finds that no container holds it;
// - then the engine and its containerd are killed under their containers
//   and started again: the unmounts of the crash are never delivered, and
//   the container of "always" comes back by its restart policy, mounting its
//   volume again under the id it was counted by, which counts once.
// Once the containers are removed, the engine removes every volume, with no
// logical volume, mount or record left.
TEST_F(PluginEngineTest, VolumesWhoseUnmountsWereLostAreRemoved) {
  for (const char* name : {"lost", "plain", "always"}) ASSERT_EQ(Create(name).status, 0) << name;
  std::string lost = RunDetached("lost");
  std::string plain = RunDetached("plain");
  std::string always = RunDetached("always", {"--restart=always"});
  ASSERT_FALSE(lost.empty() || plain.empty() || always.empty());

  node_->Kill();
  RunResult gone = Docker({"rm", "-f", lost});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  auto stored = Stored("lost");
  ASSERT_TRUE(stored.ok()) << stored.err().message();
  // no container holds the volume any more: the start's restore drops the
  // count of the lost unmount and takes the base path down
  EXPECT_EQ(stored->RefCount, 0) << "the lost unmount is still counted";

  engine_->Kill();
  ASSERT_NO_FATAL_FAILURE(engine_->Restart());
  RunResult state;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    state = Docker({"inspect", "--format", "{{.State.Running}}", always});
    if (state.out == "true\n") break;
  }
  EXPECT_EQ(state.out, "true\n") << state.err;
  RunResult inside = Docker({"exec", always, "ls", "/data"});
  EXPECT_EQ(inside.status, 0) << inside.out << inside.err;
  auto counted = Stored("always");
  ASSERT_TRUE(counted.ok()) << counted.err().message();
  EXPECT_EQ(counted->RefCount, 1) << "one container, counted once";

  for (const std::string& container : {plain, always}) {
    gone = Docker({"rm", "-f", container});
    EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  }
  RunResult removed = Docker({"volume", "rm", "lost", "plain", "always"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  for (const char* name : {"lost", "plain", "always"}) ExpectNothingLeft(name);
}

// Two nodes on one store, each with its own engine: n2's engine is played by
// requests on n2's plugin socket (an engine on this machine would find n2's
// plugin too, through the machine's one plugin directory).
TEST_F(PluginEngineTest, TheEngineSeesOnlyItsOwnNodesVolumes) {
  Node n2(*lvm_, "node-pe2", node_->domain());
  ASSERT_NO_FATAL_FAILURE(n2.Start());
  for (const std::string name : {"onlyn2", "shared"}) {
    auto made = Plugin(n2, "/VolumeDriver.Create",
                       R"({"Name":")" + name + R"(","Opts":{"type":"blockdevice","size":"64m","volume-type":")" +
                           n2.pool() + R"(","fstype":"ext4"}})");
    ASSERT_EQ(made.body, R"({"Err":""})") << made.error << "\n" << n2.Log();
  }
  RunResult created = Create("shared");
  ASSERT_EQ(created.status, 0) << created.out << created.err;

  // this node's volumes, each once
  EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{"shared"});
  RunResult inspect = Docker({"volume", "inspect", "onlyn2"});
  EXPECT_NE(inspect.status, 0) << inspect.out;
  EXPECT_NE(inspect.err.find("No such volume: onlyn2"), std::string::npos) << inspect.err;

  // the engine shows the creation time of this node's record
  auto got = Plugin(*node_, "/VolumeDriver.Get", R"({"Name":"shared"})");
  auto answer = nlohmann::json::parse(got.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << got.body << got.error;
  std::string created_at = answer["Volume"].value("CreatedAt", "");
  EXPECT_NE(created_at, "") << got.body;
  RunResult shown = Docker({"volume", "inspect", "--format", "{{.Driver}} {{.CreatedAt}}", "shared"});
  EXPECT_EQ(shown.out, plugin_ + " " + created_at + "\n") << shown.err;

  // a container here gets this node's volume; n2's stay untouched
  RunResult wrote = engine_->RunShell({"shared:/data"}, "echo n1 > /data/note");
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  EXPECT_EQ(node_->Lvs().size(), 1u);
  EXPECT_EQ(n2.Lvs(), std::vector<std::string>{});

  RunResult removed = Docker({"volume", "rm", "shared"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{});
  auto n2_listed = Plugin(n2, "/VolumeDriver.List", "{}");
  EXPECT_EQ(n2_listed.body, R"({"Volumes":[{"Name":"onlyn2"},{"Name":"shared"}],"Err":""})");
}

// A raw block volume has no file system for a container: the plugin refuses
// to create one for the engine, and to mount one made another way.
TEST_F(PluginEngineTest, ARawBlockVolumeIsNotGivenToContainers) {
  RunResult refused = Docker({"volume", "create", "-d", plugin_, "--opt", "type=rawblock", "--opt", "size=64m", "--opt",
                              "volume-type=" + node_->pool(), "raw1"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.err.find("create volume(raw1) failed: a volume of type rawblock has no file system to mount"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{});

  // made through the service API in the plugin's namespace
  std::string body =
      R"({"name":"raw2","volumeopts":{"type":"rawblock","size":"64m","volume-type":")" + node_->pool() + R"("}})";
  auto made = quarnd_test::Exchange(node_->sock(),
                                    "POST /v1/volumes/create HTTP/1.1\r\nHost: \r\nX-Namespace-Id: "
                                    "docker\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body,
                                    std::chrono::seconds(60));
  ASSERT_EQ(made.status, 200) << made.body << made.error;
  EXPECT_EQ(VolumesOf(plugin_), std::vector<std::string>{"raw2"});
  RunResult run = engine_->RunShell({"raw2:/data"}, "echo lost > /data/note");
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_NE(run.err.find("mount volume(docker/raw2) failed: a volume of type rawblock has no file system to mount"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(node_->Mounts(), std::vector<std::string>{});
  RunResult removed = Docker({"volume", "rm", "raw2"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(node_->Lvs(), std::vector<std::string>{});
}

}  // namespace
