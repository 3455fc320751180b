// The volume plugin with its real client: Debian's container engine (dockerd
// and its docker client) asks the real `quarn` daemon for volumes over the
// plugin socket, on the real etcd, loop devices and ext4 with the LVM
// stand-in. A volume is created through the engine, written by one container,
// read back by the next, listed with the plugin as its driver and removed
// with its logical volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_node.h"
#include "etcd_env.h"
#include "support/docker/docker_engine.h"

namespace {

using e2e::Node;
using quarnctl_test::RunResult;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// One engine for every case (it is slow to start); a node and a plugin name
// of its own for each case.
class PluginEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lvm_ = new quarntest::LvmStandin();
    engine_ = new dockertest::Engine();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete lvm_;
    lvm_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(engine_->ok()) << engine_->Log();
    node_ = std::make_unique<Node>(*lvm_, "node-pe", etcdtest::UniqueName("pe"));
    ASSERT_NO_FATAL_FAILURE(node_->Start());
    plugin_ = engine_->AddPlugin(node_->plugin_sock());
  }
  void TearDown() override {
    if (HasFailure() && node_) std::cerr << "daemon log:\n" << node_->Log() << "\ndockerd log:\n" << engine_->Log();
    node_.reset();
  }

  RunResult Docker(const std::vector<std::string>& args) const { return engine_->Docker(args); }
  // `docker volume create` of a volume of the node's pool.
  RunResult Create(const std::string& name, const std::string& fstype = "ext4") const {
    return Docker({"volume", "create", "-d", plugin_, "--opt", "type=blockdevice", "--opt", "size=64m", "--opt",
                   "volume-type=" + node_->pool(), "--opt", "fstype=" + fstype, name});
  }
  // The engine's volumes as "<driver> <name>" lines.
  std::vector<std::string> Volumes() const {
    RunResult r = Docker({"volume", "ls", "--format", "{{.Driver}} {{.Name}}"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return Lines(r.out);
  }

  static inline quarntest::LvmStandin* lvm_ = nullptr;
  static inline dockertest::Engine* engine_ = nullptr;
  std::unique_ptr<Node> node_;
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

  std::vector<std::string> listed = Volumes();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), plugin_ + " v1"), 1) << ::testing::PrintToString(listed);

  RunResult removed = Docker({"volume", "rm", "v1"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "v1\n");
  EXPECT_EQ(node_->Lvs(), std::vector<std::string>{});
  EXPECT_EQ(Volumes(), std::vector<std::string>{});
}

}  // namespace
