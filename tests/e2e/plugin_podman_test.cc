// The volume plugin with its second real client: Debian's podman asks the
// real `quarn` daemon for volumes over the plugin socket (named in its
// containers.conf), on the real etcd, loop devices and ext4 with the LVM
// stand-in. Podman takes every answer of status 200 for success, whatever
// its "Err" says: a refused create must not leave a volume in its list, and
// a volume the daemon does not hold must not be run with a directory of
// podman's own in its place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_node.h"
#include "plugin_volumes.h"
#include "etcd_env.h"
#include "support/docker/podman_engine.h"

namespace {

using e2e::Lines;
using quarnctl_test::RunResult;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

class PluginPodmanTest : public e2e::NodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartNode("node-pp", "pp"));
    podman_ = std::make_unique<dockertest::Podman>(node_->plugin_sock());
    ASSERT_TRUE(podman_->ok());
  }
  void TearDown() override {
    if (HasFailure() && podman_) std::cerr << "podman events:\n" << podman_->Log() << "\n";
    // podman first: its containers end while the node's daemon still answers
    podman_.reset();
    NodeTest::TearDown();
  }

  RunResult Podman(const std::vector<std::string>& args) const { return podman_->Run(args); }
  // `podman volume create` of a volume of the node's pool.
  RunResult Create(const std::string& name, const std::string& size = "32m") const {
    return Podman({"volume", "create", "--driver", podman_->plugin(), "-o", "type=blockdevice", "-o", "size=" + size,
                   "-o", "volume-type=" + node_->pool(), name});
  }
  // The names of podman's volumes, as it lists them: "<driver> <name>".
  std::vector<std::string> Volumes() const {
    RunResult r = Podman({"volume", "ls", "--format", "{{.Driver}} {{.Name}}"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return Lines(r.out);
  }
  std::string Listed(const std::string& name) const { return podman_->plugin() + " " + name; }
  // No logical volume, mount, record or podman volume is left of name.
  void ExpectNothingLeft(const std::string& name) const {
    SCOPED_TRACE(name);
    e2e::ExpectNodeHoldsNothingOf(*node_, name);
    EXPECT_EQ(Volumes(), std::vector<std::string>{});
  }

  std::unique_ptr<dockertest::Podman> podman_;
};

// A create that the daemon refuses fails in podman and leaves nothing: a
// size that is no size, and one larger than the pool (400 MiB).
TEST_F(PluginPodmanTest, RefusedCreatesFailAndListNothing) {
  struct Case {
    std::string name, size, err;
  };
  const std::vector<Case> cases = {
      {"bad", "abc", "create volume(bad) failed: invalid size(abc) format"},
      {"big", "1g", "failed to create volume docker:big,  err: volume size larger than resource pool size.request:1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult refused = Create(c.name, c.size);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find(c.err), std::string::npos) << refused.err;
    ExpectNothingLeft(c.name);
  }
}

// A file written by one container is read by the next; `podman volume rm`
// and `podman volume prune` remove the volumes with their logical volumes.
TEST_F(PluginPodmanTest, AVolumeWrittenByOneContainerIsReadByTheNext) {
  RunResult created = Create("v1");
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  EXPECT_EQ(created.out, "v1\n");
  EXPECT_EQ(Volumes(), std::vector<std::string>{Listed("v1")});

  RunResult wrote = podman_->RunShell({"v1:/data"}, "echo written by the first > /data/note && sync");
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  // the logical volume is made when the volume is first mounted
  EXPECT_EQ(node_->Lvs().size(), 1u);
  RunResult read = podman_->RunShell({"v1:/data"}, "cat /data/note");
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_EQ(read.out, "written by the first\n");
  // the containers are gone and with them the volume's mount on the node
  EXPECT_EQ(node_->Mounts(), std::vector<std::string>{});

  RunResult removed = Podman({"volume", "rm", "v1"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  ExpectNothingLeft("v1");

  // prune: one volume used once (with its LV), one never mounted
  for (const char* name : {"p1", "p2"}) ASSERT_EQ(Create(name).status, 0) << name;
  RunResult used = podman_->RunShell({"p1:/data"}, "echo used > /data/note");
  ASSERT_EQ(used.status, 0) << used.out << used.err;
  EXPECT_EQ(node_->Lvs().size(), 1u);
  RunResult pruned = Podman({"volume", "prune", "--force"});
  ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  for (const char* name : {"p1", "p2"}) ExpectNothingLeft(name);
}

// A volume that podman knows and the daemon does not hold (removed behind
// podman's back): a container on it fails to run instead of writing into a
// directory that nobody keeps.
TEST_F(PluginPodmanTest, ARunOnAVolumeTheDaemonDoesNotHoldFails) {
  ASSERT_EQ(Create("lost").status, 0);
  auto removed = quarnd_test::Exchange(node_->plugin_sock(),
                                       "POST /VolumeDriver.Remove HTTP/1.1\r\nHost: \r\nContent-Length: 15\r\n\r\n"
                                       R"({"Name":"lost"})",
                                       std::chrono::seconds(60));
  ASSERT_EQ(removed.body, R"({"Err":""})") << removed.error;

  RunResult run = podman_->RunShell({"lost:/data"}, "echo lost > /data/note");
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_NE(run.err.find("failed to get volume docker/lost, err:volume not exist"), std::string::npos) << run.err;
  EXPECT_EQ(node_->Mounts(), std::vector<std::string>{});
  EXPECT_EQ(node_->Lvs(), std::vector<std::string>{});
  // podman's remove asks the plugin, tells its answer and forgets the volume
  RunResult gone = Podman({"volume", "rm", "lost"});
  EXPECT_NE(gone.err.find("volume lost could not be retrieved from plugin " + podman_->plugin() +
                          ", but it has been removed from Podman"),
            std::string::npos)
      << gone.out << gone.err;
  ExpectNothingLeft("lost");
}

}  // namespace
