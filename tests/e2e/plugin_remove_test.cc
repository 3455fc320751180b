// The container engine's remove of a volume on the real daemon (the real
// `quarn` as a process, the real etcd, loop devices and mounts): it ends the
// plugin mounts that are the engine's and that nobody holds, and refuses,
// changing nothing, a volume that a mount of the service API or a container
// in another mount namespace still uses; a remove that fails gives back what
// it ended. The engine's unmount of a mount the node does not count never
// fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_node.h"
#include "etcd_env.h"

namespace {

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

using e2e::Read;

class PluginRemove : public e2e::NodeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartNode("node-premove", "premove")); }

  // A plugin request's answer; its Err is "" on success.
  nlohmann::json Call(const std::string& route, const nlohmann::json& body) {
    auto a = node_->Plugin(route, body.dump());
    EXPECT_TRUE(a.error.empty()) << route << ": " << a.error;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << route << " answered " << a.status << ": " << a.body;
      return nlohmann::json::object();
    }
    // a failure is never answered as a success
    EXPECT_EQ(a.status == 200, j.value("Err", "") == "") << route << " answered " << a.status << ": " << a.body;
    return j;
  }
  std::string Err(const std::string& route, const nlohmann::json& body) { return Call(route, body).value("Err", "?"); }

  // The plugin's mount of a volume under id; its mount path.
  std::string Mount(const std::string& name, const std::string& id) {
    auto mounted = Call("/VolumeDriver.Mount", {{"Name", name}, {"ID", id}});
    EXPECT_EQ(mounted.value("Err", "?"), "");
    return mounted.value("Mountpoint", "");
  }
  // A new volume of the engine, mounted by the plugin under id.
  std::string CreateAndMount(const std::string& name, const std::string& id) {
    EXPECT_EQ(Err("/VolumeDriver.Create",
                  {{"Name", name},
                   {"Opts",
                    {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}, {"fstype", "ext4"}}}}),
              "");
    return Mount(name, id);
  }

  // The stored record's count of plugin mounts and tool destinations.
  int StoredRefCount(const std::string& name) {
    auto stored = node_->Client("docker")->InspectVolume({name, false});
    EXPECT_TRUE(stored.ok()) << stored.err().message();
    return stored.ok() ? stored->RefCount : -1;
  }

  bool Mounted(const std::string& path) {
    auto mounts = node_->Mounts();
    return std::find(mounts.begin(), mounts.end(), path) != mounts.end();
  }

  static constexpr char kRefused[] = "Volume has been mounted, Umount it first";
};

// A mount through the service API in the plugin's namespace (no directory,
// no id) is not the engine's: the engine's remove is refused while it lasts
// and changes nothing; after its unmount the remove takes the volume.
TEST_F(PluginRemove, AMountOfTheServiceApiKeepsTheEnginesRemoveRefused) {
  const std::string path = CreateAndMount("shared", "c1");
  ASSERT_FALSE(path.empty());
  auto api = node_->Client("docker");
  auto by_api = api->MountVolume({"shared", "", "", "", false});
  ASSERT_TRUE(by_api.ok()) << by_api.err().message();
  std::ofstream(path + "/f") << "kept\n";
  ASSERT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "shared"}, {"ID", "c1"}}), "");

  EXPECT_NE(Err("/VolumeDriver.Remove", {{"Name", "shared"}}).find(kRefused), std::string::npos);
  EXPECT_TRUE(Mounted(path));
  EXPECT_EQ(Read(path + "/f"), "kept");
  EXPECT_EQ(node_->Lvs().size(), 1u);
  EXPECT_EQ(StoredRefCount("shared"), 1);

  ASSERT_FALSE(api->UmountVolume({"shared", "", false}));
  EXPECT_EQ(Err("/VolumeDriver.Remove", {{"Name", "shared"}}), "");
  EXPECT_TRUE(node_->Lvs().empty());
  EXPECT_FALSE(Mounted(path));
}

// A plugin mount that a process in another mount namespace holds (a
// container of another client of the plugin) keeps the engine's remove
// refused until the process ends and its unmount comes.
TEST_F(PluginRemove, AMountHeldInAnotherNamespaceKeepsTheRemoveRefused) {
  const std::string path = CreateAndMount("held", "other-1");
  ASSERT_FALSE(path.empty());
  std::filesystem::create_directories(node_->root() + "/ctr");
  auto container = std::make_unique<util_test::Container>(node_->root() + "/ctr", path);
  ASSERT_TRUE(container->Alive());

  EXPECT_NE(Err("/VolumeDriver.Remove", {{"Name", "held"}}).find(kRefused), std::string::npos);
  EXPECT_TRUE(Mounted(path));
  EXPECT_EQ(StoredRefCount("held"), 1);
  EXPECT_EQ(Call("/VolumeDriver.Get", {{"Name", "held"}})["Volume"].value("Mountpoint", ""), path);

  container.reset();
  ASSERT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "held"}, {"ID", "other-1"}}), "");
  EXPECT_EQ(Err("/VolumeDriver.Remove", {{"Name", "held"}}), "");
  EXPECT_TRUE(node_->Lvs().empty());
}

// The engine's own mounts whose unmounts were lost end with its remove; when
// the LV's removal fails, they are back as they were, and each later unmount
// of the engine ends its own.
TEST_F(PluginRemove, ARemoveThatFailsLeavesTheCountsAsTheyWere) {
  if (quarntest::LvmStandin::RealLvm()) GTEST_SKIP() << "makes lvremove fail through the LVM stand-in";
  const std::string path = CreateAndMount("busy", "c1");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(Mount("busy", "c2"), path);
  std::ofstream(path + "/f") << "kept\n";

  lvm_->AddFault("lvremove", 0, "fail", "  Logical volume in use.", 5);
  EXPECT_NE(Err("/VolumeDriver.Remove", {{"Name", "busy"}}), "");
  lvm_->ClearFaults();
  EXPECT_TRUE(Mounted(path));
  EXPECT_EQ(Read(path + "/f"), "kept");
  EXPECT_EQ(StoredRefCount("busy"), 2);
  EXPECT_EQ(Call("/VolumeDriver.Path", {{"Name", "busy"}}).value("Mountpoint", ""), path);

  ASSERT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "busy"}, {"ID", "c1"}}), "");
  EXPECT_TRUE(Mounted(path));
  ASSERT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "busy"}, {"ID", "c2"}}), "");
  EXPECT_FALSE(Mounted(path));
  EXPECT_EQ(StoredRefCount("busy"), 0);
  EXPECT_EQ(Err("/VolumeDriver.Remove", {{"Name", "busy"}}), "");
  EXPECT_TRUE(node_->Lvs().empty());
}

// The engine's unmount of an id the node does not count answers success,
// also when the volume is mounted nowhere on the node (a reset dropped its
// count, or a restore its unheld mount); a mount after it is served.
TEST_F(PluginRemove, AnUnmountOfAnUncountedIdNeverFails) {
  const std::string path = CreateAndMount("v", "c1");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "v"}, {"ID", "never-counted"}}), "");
  EXPECT_TRUE(Mounted(path));
  ASSERT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "v"}, {"ID", "c1"}}), "");
  ASSERT_FALSE(Mounted(path));
  EXPECT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "v"}, {"ID", "c1"}}), "");

  // a reset, then the restore of a node whose base path nobody holds
  ASSERT_EQ(Mount("v", "c2"), path);
  ASSERT_FALSE(node_->Client("docker")->ResetVolume({"v", false}));
  auto restored = node_->Restore();
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "v"}, {"ID", "c2"}}), "");
  EXPECT_EQ(Mount("v", "c3"), path);
  EXPECT_TRUE(Mounted(path));
  ASSERT_EQ(Err("/VolumeDriver.Unmount", {{"Name", "v"}, {"ID", "c3"}}), "");
  EXPECT_EQ(Err("/VolumeDriver.Remove", {{"Name", "v"}}), "");
  EXPECT_TRUE(node_->Lvs().empty());
}

}  // namespace
