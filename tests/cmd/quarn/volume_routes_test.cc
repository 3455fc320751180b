// The daemon's volume routes and its volume-plugin protocol in-process, over
// the management operations with the block-device driver on a recording
// backend that hands out a real loop device.
#include <gtest/gtest.h>

#include "cmd/quarn/plugin_routes.h"
#include "cmd/quarn/router.h"
#include "core/time.h"
#include "manager/volume_fixture.h"

using util_test::IsMountedNow;

namespace {

class VolumeRoutesTest : public mgrtest::VolumeRequestFixture {
 protected:
  void SetUp() override {
    VolumeRequestFixture::SetUp();
    quarnd::ManagerSource source = [this]() -> core::Result<manager::ManagerPtr> { return mgr_; };
    router_ = std::make_unique<quarnd::Router>(quarnd::BuildRoutes({"alpha", "host-alpha", source}));
    plugin_ = std::make_unique<quarnd::Router>(quarnd::BuildPluginRoutes({source, "docker"}), "");
  }
  quarnd::Reply Api(const char* method, const std::string& path, const std::string& body) {
    return router_->Dispatch(method, "/v1" + path, who_, body);
  }
  // A plugin request as the container engine sends it: no namespace header.
  quarnd::Reply Plugin(const std::string& path, const std::string& body) {
    return plugin_->Dispatch("POST", path, auth::Tenant(), body);
  }

  std::unique_ptr<quarnd::Router> router_;
  std::unique_ptr<quarnd::Router> plugin_;
};

const char kCreate[] =
    R"({"name":"data","volumeopts":{"type":"blockdevice","size":"1g","volume-type":"gold","MetaData":"{\"hostname\":\"h1\"}"}})";

TEST_F(VolumeRoutesTest, ServiceApiVolumeRoutes) {
  EXPECT_EQ(Api("POST", "/volumes/create", kCreate).status, 200);
  auto again = Api("POST", "/volumes/create", kCreate);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "failed to create volume(mirot/data), err:volume already exist");
  auto missing = Api("GET", "/volumes", R"({"volumename":"nothing","localnode":false})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Volume mirot/nothing not exist");
  EXPECT_EQ(Api("GET", "/volumes", R"({"volumename":"nothing","localnode":true})").body, "volume not exist");
  auto bad_name = Api("GET", "/volumes", R"({"volumename":"../x","localnode":true})");
  EXPECT_EQ(bad_name.status, 400);

  // the tool's mount: the directory back as a JSON string, twice "has been mounted to volume"
  std::string dir = Dir("m");
  std::string mount = R"({"name":"data","mountpoint":")" + dir + R"(","device":""})";
  auto mounted = Api("POST", "/volumes/mount", mount);
  ASSERT_EQ(mounted.status, 200) << mounted.body;
  EXPECT_EQ(mounted.body, "\"" + dir + "\"");
  EXPECT_TRUE(IsMountedNow(dir));
  auto twice = Api("POST", "/volumes/mount", mount);
  EXPECT_NE(twice.status, 200);
  EXPECT_EQ(twice.body, "mountpoint " + dir + " has been mounted to volume data");

  auto inspect = Api("GET", "/volumes", R"({"volumename":"data","localnode":true})");
  ASSERT_EQ(inspect.status, 200);
  types::VolumeResponse vr;
  ASSERT_FALSE(core::json::Unmarshal(inspect.body, vr));
  EXPECT_EQ(vr.MountPoint.at("1. Entry - Node: alpha"), dir);
  EXPECT_EQ(vr.DrivePath, disk_.device());

  EXPECT_EQ(Api("GET", "/volumes/list", R"({"localnode":true})").body,
            R"({"volumes":[{"name":"data","driverName":"ls_driver","size":"1GB","metadata":{"hostname":"h1"}}]})");
  EXPECT_EQ(Api("GET", "/volumes/list", R"({"localnode":false})").body,
            R"({"volumes":[{"name":"data","driverName":"ls_driver","size":"1GB","metadata":{"hostname":"h1"}}]})");
  EXPECT_EQ(
      Api("POST", "/volumes/update", R"({"volumeName":"data","opts":{"MetaData":"{\"hostname\":\"h2\"}"}})").status,
      200);
  EXPECT_EQ(Api("POST", "/volumes/action", R"({"volumename":"data","actiontype":"extend-volume","opts":{"size":"2g"}})")
                .status,
            200);
  EXPECT_EQ(backend_->Last("BackendCtrl").opts.at("size"), "2GB");

  auto busy = Api("DELETE", "/volumes", R"({"volumename":"data"})");
  EXPECT_EQ(busy.body, "remove volume data error: volume remove failed: Volume has been mounted, Umount it first");
  EXPECT_EQ(Api("POST", "/volumes/umount", R"({"name":"data","mountpoint":")" + dir + R"("})").status, 200);
  EXPECT_FALSE(IsMountedNow(dir));
  auto not_mounted = Api("POST", "/volumes/umount", R"({"name":"data","mountpoint":")" + dir + R"("})");
  EXPECT_EQ(not_mounted.body, "volume not mounted on this node");

  // attach, a host mount of the device, its unmount, detach
  auto attached = Api("POST", "/volumes/attach", R"({"name":"data"})");
  EXPECT_EQ(attached.body, "\"" + disk_.device() + "\"");
  std::string host = Dir("host");
  std::string local = R"({"name":"data","mountpoint":")" + host + R"(","device":")" + disk_.device() +
                      R"(","fstype":"ext4","localMount":true})";
  auto host_mounted = Api("POST", "/volumes/mount", local);
  EXPECT_EQ(host_mounted.status, 200) << host_mounted.body;
  EXPECT_TRUE(IsMountedNow(host));
  EXPECT_EQ(
      Api("POST", "/volumes/umount", R"({"name":"data","mountpoint":")" + host + R"(","localMount":true})").status,
      200);
  EXPECT_FALSE(IsMountedNow(host));
  EXPECT_EQ(Api("POST", "/volumes/detach", R"({"name":"data"})").status, 200);
  EXPECT_EQ(Api("POST", "/volumes/reset", R"({"name":"data","isGlobal":true})").status, 200);
  EXPECT_EQ(Api("DELETE", "/volumes", R"({"volumename":"data"})").status, 200);
  EXPECT_EQ(Api("GET", "/volumes/list", R"({"localnode":true})").body, R"({"volumes":null})");
}

TEST_F(VolumeRoutesTest, VolumePluginProtocol) {
  EXPECT_EQ(Plugin("/Plugin.Activate", "").body, R"({"Implements":["VolumeDriver"]})");
  EXPECT_EQ(Plugin("/VolumeDriver.Capabilities", "null").body, R"({"Capabilities":{"Scope":"local"}})");
  EXPECT_EQ(plugin_->Dispatch("POST", "/v1/VolumeDriver.Create", auth::Tenant(), "{}").status, 404);

  // create needs the engine's options; its refusals come back in "Err"
  EXPECT_EQ(Plugin("/VolumeDriver.Create", R"({"Name":"web","Opts":{}})").body,
            R"({"Err":"create volume(web) failed: missing type option"})");
  auto created = Plugin("/VolumeDriver.Create",
                        R"({"Name":"web","Opts":{"type":"blockdevice","size":"1g","volume-type":"gold"}})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, R"({"Err":""})");
  // in the plugin's namespace
  EXPECT_TRUE(volumes_->GetVolume("docker", "web").ok());
  EXPECT_EQ(Plugin("/VolumeDriver.List", "").body, R"({"Volumes":[{"Name":"web"}],"Err":""})");
  // with the record's creation time in RFC 3339, as the engine reads times
  auto created_at = core::RFC3339OfLocalDateTimeZone((*volumes_->GetVolume("docker", "web"))->CreatedTime);
  ASSERT_TRUE(created_at.ok()) << created_at.err().message();
  EXPECT_EQ(Plugin("/VolumeDriver.Get", R"({"Name":"web"})").body,
            R"({"Volume":{"Name":"web","CreatedAt":")" + *created_at + R"("},"Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Get", R"({"Name":"none"})").body,
            R"({"Err":"failed to get volume(docker/none), err:volume not exist"})");

  // two containers mount it, one unmounts: it stays mounted
  auto first = Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c1"})");
  types::PluginVolumeInfo got;
  ASSERT_FALSE(core::json::Unmarshal(first.body, got)) << first.body;
  ASSERT_FALSE(got.Mountpoint.empty()) << first.body;
  std::string path = got.Mountpoint;
  EXPECT_EQ(Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c2"})").body,
            R"({"Mountpoint":")" + path + R"(","Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Path", R"({"Name":"web"})").body, R"({"Mountpoint":")" + path + R"(","Err":""})");
  EXPECT_EQ(
      Plugin("/VolumeDriver.Get", R"({"Name":"web"})").body,
      R"({"Volume":{"Name":"web","Mountpoint":")" + path + R"(","CreatedAt":")" + *created_at + R"("},"Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Unmount", R"({"Name":"web","ID":"c1"})").body, R"({"Err":""})");
  EXPECT_TRUE(IsMountedNow(path));
  // mounted again under its id (a container started again without an
  // unmount): counted once, so its one unmount takes the mount down
  EXPECT_EQ(Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c2"})").body,
            R"({"Mountpoint":")" + path + R"(","Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Unmount", R"({"Name":"web","ID":"c2"})").body, R"({"Err":""})");
  EXPECT_FALSE(IsMountedNow(path));
  EXPECT_EQ(Plugin("/VolumeDriver.Path", R"({"Name":"web"})").body, R"({"Mountpoint":"","Err":""})");
  // an unmount of an id not counted ends nothing
  ASSERT_EQ(Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c3"})").body,
            R"({"Mountpoint":")" + path + R"(","Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Unmount", R"({"Name":"web","ID":"c9"})").body, R"({"Err":""})");
  EXPECT_TRUE(IsMountedNow(path));
  // the engine removes only what no container uses: a mount whose unmount
  // never came does not keep the volume
  EXPECT_EQ(Plugin("/VolumeDriver.Remove", R"({"Name":"web"})").body, R"({"Err":""})");
  EXPECT_FALSE(IsMountedNow(path));
  EXPECT_EQ(Plugin("/VolumeDriver.List", "{}").body, R"({"Volumes":null,"Err":""})");

  // no raw block volume for the engine: it would mount a plain directory
  EXPECT_EQ(
      Plugin("/VolumeDriver.Create", R"({"Name":"raw","Opts":{"type":"rawblock","size":"1g","volume-type":"gold"}})")
          .body,
      R"({"Err":"create volume(raw) failed: a volume of type rawblock has no file system to mount"})");
  ASSERT_TRUE(
      mgr_->CreateVolumeInner("docker", "raw", {{"type", "rawblock"}, {"size", "1g"}, {"volume-type", "gold"}}).ok());
  EXPECT_EQ(
      Plugin("/VolumeDriver.Mount", R"({"Name":"raw","ID":"c1"})").body,
      R"({"Mountpoint":"","Err":"mount volume(docker/raw) failed: a volume of type rawblock has no file system to mount"})");

  // a body that is no request, names that would alias store keys
  EXPECT_NE(Plugin("/VolumeDriver.Mount", R"({"Name":5})").body.find(R"("Err":")"), std::string::npos);
  EXPECT_NE(Plugin("/VolumeDriver.Create", R"({"Name":"../web","Opts":{}})").body.find("invalid volume name"),
            std::string::npos);
}

TEST_F(VolumeRoutesTest, PluginRequestsWithoutTheEngine) {
  quarnd::Router down(
      quarnd::BuildPluginRoutes({[]() -> core::Result<manager::ManagerPtr> {
                                   return core::Error::New("the storage engine is not up yet: no store");
                                 },
                                 "docker"}),
      "");
  EXPECT_EQ(down.Dispatch("POST", "/Plugin.Activate", auth::Tenant(), "").body, R"({"Implements":["VolumeDriver"]})");
  EXPECT_EQ(down.Dispatch("POST", "/VolumeDriver.List", auth::Tenant(), "").body,
            R"({"Volumes":null,"Err":"the storage engine is not up yet: no store"})");
}

}  // namespace
