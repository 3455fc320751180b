// The daemon's volume routes and its volume-plugin protocol in-process, over
// the management operations with the block-device driver on a recording
// backend that hands out a real loop device.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/quarn/plugin_routes.h"
#include "cmd/quarn/router.h"
#include "core/time.h"
#include "manager/volume_fixture.h"

using util_test::IsMountedNow;

namespace {

// Two routers share one manager but work in two namespaces: Api requests go out as who_, whose
// volumes show up as mirot/..., while plugin requests land in docker. A test can therefore check
// through volumes_ or mgr_ what a route really did, not only what it answered.
class VolumeRoutesTest : public mgrtest::VolumeRequestFixture {
 protected:
  // The base SetUp runs first, as the routes work on what the fixture holds. The source captures
  // this and reads mgr_ at each call, not when the routers are built. The name alpha given here
  // comes back in the mount entries that an inspect lists.
  void SetUp() override {
    VolumeRequestFixture::SetUp();
    quarnd::ManagerSource source = [this]() -> core::Result<manager::ManagerPtr> { return mgr_; };
    router_ = std::make_unique<quarnd::Router>(quarnd::BuildRoutes({"alpha", "host-alpha", source}));
    plugin_ = std::make_unique<quarnd::Router>(quarnd::BuildPluginRoutes({source, "docker"}), "");
  }
  // Dispatch is called directly, so no socket or HTTP parsing takes part. Callers give the path
  // without its version: "/volumes/list" is dispatched as "/v1/volumes/list".
  quarnd::Reply Api(const char* method, const std::string& path, const std::string& body) {
    return router_->Dispatch(method, "/v1" + path, who_, body);
  }
  // A plugin request as the container engine sends it: no namespace header.
  quarnd::Reply Plugin(const std::string& path, const std::string& body) {
    // The default tenant says nothing of a namespace; the routes use the one given to
    // BuildPluginRoutes, which is why the tests look plugin volumes up under docker.
    return plugin_->Dispatch("POST", path, auth::Tenant(), body);
  }

  // The routers hold a source that points back to this fixture. As members of the derived class
  // they are destroyed before the base's members, so they do not outlive the fixture that their
  // source reads.
  std::unique_ptr<quarnd::Router> router_;
  std::unique_ptr<quarnd::Router> plugin_;
};

// The "Err" of a plugin answer; "<no Err>" when the body has none.
std::string ErrOf(const quarnd::Reply& reply) {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
  // throw. It is not an object, so it falls into the "<no Err>" answer below.
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  // The order matters: contains comes before the index, because operator[] on a non-const object
  // would insert a missing key. The marker differs from the empty string, so an answer without
  // "Err" cannot pass for a success in a comparison with "".
  if (!body.is_object() || !body.contains("Err") || !body["Err"].is_string()) return "<no Err>";
  return body["Err"].get<std::string>();
}

// Every request of the protocol that works on one volume.
const std::vector<std::string> kVolumeRoutes = {
    "/VolumeDriver.Create", "/VolumeDriver.Remove", "/VolumeDriver.Mount", "/VolumeDriver.Unmount",
    "/VolumeDriver.Path",   "/VolumeDriver.Get",
};

// MetaData is itself a string of JSON, hence the escaped quotes inside the raw string. The list
// answers further down show it as a real object, and the size "1g" as "1GB".
const char kCreate[] =
    R"({"name":"data","volumeopts":{"type":"blockdevice","size":"1g","volume-type":"gold","MetaData":"{\"hostname\":\"h1\"}"}})";

// One volume goes through its whole life here, and each step needs the state the one before it
// left: mounted for the refused second mount and the refused delete, unmounted before the attach,
// detached before the last delete. A step moved or dropped changes the answers after it.
TEST_F(VolumeRoutesTest, ServiceApiVolumeRoutes) {
  EXPECT_EQ(Api("POST", "/volumes/create", kCreate).status, 200);
  auto again = Api("POST", "/volumes/create", kCreate);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "failed to create volume(mirot/data), err:volume already exist");
  auto missing = Api("GET", "/volumes", R"({"volumename":"nothing","localnode":false})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Volume mirot/nothing not exist");
  // The same missing volume gives another text when only the local node is asked: this one lacks
  // the namespace and the name.
  EXPECT_EQ(Api("GET", "/volumes", R"({"volumename":"nothing","localnode":true})").body, "volume not exist");
  // A 400 instead of a 404 shows that the name is refused for its form, not looked up and found
  // absent.
  auto bad_name = Api("GET", "/volumes", R"({"volumename":"../x","localnode":true})");
  EXPECT_EQ(bad_name.status, 400);

  // the tool's mount: the directory back as a JSON string, twice "has been mounted to volume"
  std::string dir = Dir("m");
  // The pieces join into one object: for a directory /tmp/m it reads
  // {"name":"data","mountpoint":"/tmp/m","device":""}. The same text is sent twice, so the second
  // refusal is due to the mount alone.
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
  // Unmarshal returns an error that tests as true, so ASSERT_FALSE means it was read. Stopping
  // here keeps the checks below from looking into a half-filled record.
  types::VolumeResponse vr;
  ASSERT_FALSE(core::json::Unmarshal(inspect.body, vr));
  EXPECT_EQ(vr.MountPoint.at("1. Entry - Node: alpha"), dir);
  EXPECT_EQ(vr.DrivePath, disk_.device());

  EXPECT_EQ(Api("GET", "/volumes/list", R"({"localnode":true})").body,
            R"({"volumes":[{"name":"data","driverName":"ls_driver","size":"1GB","metadata":{"hostname":"h1"}}]})");
  EXPECT_EQ(Api("GET", "/volumes/list", R"({"localnode":false})").body,
            R"({"volumes":[{"name":"data","driverName":"ls_driver","size":"1GB","metadata":{"hostname":"h1"}}]})");
  // The volume is still mounted at dir, so this update and the extension after it run on a volume
  // in use.
  EXPECT_EQ(
      Api("POST", "/volumes/update", R"({"volumeName":"data","opts":{"MetaData":"{\"hostname\":\"h2\"}"}})").status,
      200);
  EXPECT_EQ(Api("POST", "/volumes/action", R"({"volumename":"data","actiontype":"extend-volume","opts":{"size":"2g"}})")
                .status,
            200);
  // The status alone would not show that the new size reached the backend. The recorded call does,
  // and in the normal spelling: "2g" in the request, "2GB" in the options.
  EXPECT_EQ(backend_->Last("BackendCtrl").opts.at("size"), "2GB");

  // This has to come before the unmount: through this API a mounted volume refuses its removal.
  // The plugin's Remove, in the next test, takes a leftover mount down instead.
  auto busy = Api("DELETE", "/volumes", R"({"volumename":"data"})");
  EXPECT_EQ(busy.body, "remove volume data error: volume remove failed: Volume has been mounted, Umount it first");
  EXPECT_EQ(Api("POST", "/volumes/umount", R"({"name":"data","mountpoint":")" + dir + R"("})").status, 200);
  EXPECT_FALSE(IsMountedNow(dir));
  auto not_mounted = Api("POST", "/volumes/umount", R"({"name":"data","mountpoint":")" + dir + R"("})");
  EXPECT_EQ(not_mounted.body, "volume not mounted on this node");

  // attach, a host mount of the device, its unmount, detach
  auto attached = Api("POST", "/volumes/attach", R"({"name":"data"})");
  // Attaching yields the device without mounting it; the host mount below needs that path in its
  // "device" field. Its unmount carries localMount too, and the detach comes only after it.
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
  // An empty list is written as null, not as [], and a client has to accept that.
  EXPECT_EQ(Api("GET", "/volumes/list", R"({"localnode":true})").body, R"({"volumes":null})");
}

TEST_F(VolumeRoutesTest, VolumePluginProtocol) {
  EXPECT_EQ(Plugin("/Plugin.Activate", "").body, R"({"Implements":["VolumeDriver"]})");
  // Requests that need no arguments are sent with different bodies in this test: empty, "null" and
  // "{}" are all answered normally.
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
  // The creation time differs from run to run, so the expected answers are built from the stored
  // record. A failed conversion ends the test before the value is read.
  ASSERT_TRUE(created_at.ok()) << created_at.err().message();
  // While the volume is not mounted, Get leaves the "Mountpoint" key out; after a mount the key is
  // there. Path differs: it keeps the key and leaves its value empty.
  EXPECT_EQ(Plugin("/VolumeDriver.Get", R"({"Name":"web"})").body,
            R"({"Volume":{"Name":"web","CreatedAt":")" + *created_at + R"("},"Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Get", R"({"Name":"none"})").body,
            R"({"Err":"failed to get volume(docker/none), err:volume not exist"})");

  // two containers mount it, one unmounts: it stays mounted
  auto first = Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c1"})");
  // The request names no directory, so the path is the daemon's choice. It is taken from this
  // first answer and every later expectation is built on it, hence the ASSERTs.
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
  // The ids in use go from {c1, c2} to {c2}, stay {c2} when c2 mounts again, and end as {}. A bare
  // counter would go 2, 1, 2, 1 and leave the volume mounted after the last unmount.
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
  // The unknown id is answered as a success, but c3 still counts. That leftover mount is what the
  // removal below has to deal with.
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
  // The plugin's Create has just refused this type, so the volume is made through the manager, in
  // the plugin's namespace. Only so can Mount be shown to refuse it by itself.
  ASSERT_TRUE(
      mgr_->CreateVolumeInner("docker", "raw", {{"type", "rawblock"}, {"size", "1g"}, {"volume-type", "gold"}}).ok());
  EXPECT_EQ(
      Plugin("/VolumeDriver.Mount", R"({"Name":"raw","ID":"c1"})").body,
      R"({"Mountpoint":"","Err":"mount volume(docker/raw) failed: a volume of type rawblock has no file system to mount"})");

  // a body that is no request, names that would alias store keys
  EXPECT_NE(Plugin("/VolumeDriver.Mount", R"({"Name":5})").body.find(R"("Err":")"), std::string::npos);
  // The options are empty too, which would give "missing type option". Getting the name's error
  // instead shows that the name is checked first.
  EXPECT_NE(Plugin("/VolumeDriver.Create", R"({"Name":"../web","Opts":{}})").body.find("invalid volume name"),
            std::string::npos);
}

// A failing plugin answer has a failure status with its text in "Err" (an
// engine such as podman reads errors only from such answers and takes a 200
// for success); a success has 200 and an empty "Err".
TEST_F(VolumeRoutesTest, PluginAnswersCarryTheirOutcomeInTheirStatus) {
  auto create = [](const std::string& name, const std::string& size) {
    return R"({"Name":")" + name + R"(","Opts":{"type":"blockdevice","size":")" + size + R"(","volume-type":"gold"}})";
  };
  const std::string gone = "failed to get volume(docker/none), err:volume not exist";
  struct Case {
    std::string what, route, body;
    int status;
    std::string err;  // "" for a success; "*" for any text that is not empty
  };
  // The cases run in order on one store. The refusals come first and must leave nothing behind;
  // from "the largest size" on, each case builds on the volume web, until its removal makes the
  // last list empty. The sizes 65536g and 65537g mark the two sides of the limit.
  const std::vector<Case> cases = {
      {"create, size not a number", "/VolumeDriver.Create", create("bad1", "abc"), 500,
       "create volume(bad1) failed: invalid size(abc) format"},
      {"create, size of 0", "/VolumeDriver.Create", create("bad2", "0"), 500,
       "create volume(bad2) failed: invalid size(0) format"},
      {"create, one past the largest size", "/VolumeDriver.Create", create("bad3", "65537g"), 500, "*"},
      {"create, no options", "/VolumeDriver.Create", R"({"Name":"bad4","Opts":{}})", 500,
       "create volume(bad4) failed: missing type option"},
      {"create, a name that is no volume name", "/VolumeDriver.Create", create("../web", "1g"), 500, "*"},
      {"remove, not held", "/VolumeDriver.Remove", R"({"Name":"none"})", 500, "*"},
      {"mount, not held", "/VolumeDriver.Mount", R"({"Name":"none","ID":"c1"})", 500,
       "failed to get volume docker/none, err:volume not exist"},
      {"unmount, not held", "/VolumeDriver.Unmount", R"({"Name":"none","ID":"c1"})", 500, gone},
      {"path, not held", "/VolumeDriver.Path", R"({"Name":"none"})", 500, gone},
      {"get, not held", "/VolumeDriver.Get", R"({"Name":"none"})", 500, gone},
      // the largest size the protocol takes
      {"create, the largest size", "/VolumeDriver.Create", create("web", "65536g"), 200, ""},
      {"get", "/VolumeDriver.Get", R"({"Name":"web"})", 200, ""},
      {"list", "/VolumeDriver.List", "", 200, ""},
      {"mount", "/VolumeDriver.Mount", R"({"Name":"web","ID":"c1"})", 200, ""},
      {"path", "/VolumeDriver.Path", R"({"Name":"web"})", 200, ""},
      {"unmount", "/VolumeDriver.Unmount", R"({"Name":"web","ID":"c1"})", 200, ""},
      {"remove", "/VolumeDriver.Remove", R"({"Name":"web"})", 200, ""},
      {"list, empty", "/VolumeDriver.List", "{}", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quarnd::Reply answer = Plugin(c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.json);
    if (c.err == "*") {
      EXPECT_NE(ErrOf(answer), "") << answer.body;
      // The marker of ErrOf is not empty either, so the check above would let a body without "Err"
      // through; this one catches it.
      EXPECT_NE(ErrOf(answer), "<no Err>") << answer.body;
    } else {
      EXPECT_EQ(ErrOf(answer), c.err) << answer.body;
    }
  }
  // a refused create leaves nothing
  for (const char* name : {"bad1", "bad2", "bad3", "bad4"}) EXPECT_FALSE(volumes_->GetVolume("docker", name).ok());

  // a body that is not the request's record
  for (const std::string& route : kVolumeRoutes) {
    SCOPED_TRACE(route);
    quarnd::Reply answer = Plugin(route, R"({"Name":5})");
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_NE(ErrOf(answer), "") << answer.body;
    EXPECT_NE(ErrOf(answer), "<no Err>") << answer.body;
  }
}

// Two states are told apart by their texts: a source that is there but fails, and no source at
// all. Activate and Capabilities answer in the first state as usual, since what they report does
// not depend on the manager.
TEST_F(VolumeRoutesTest, PluginRequestsWithoutTheEngine) {
  quarnd::Router down(
      quarnd::BuildPluginRoutes({[]() -> core::Result<manager::ManagerPtr> {
                                   return core::Error::New("the storage engine is not up yet: no store");
                                 },
                                 "docker"}),
      "");
  EXPECT_EQ(down.Dispatch("POST", "/Plugin.Activate", auth::Tenant(), "").body, R"({"Implements":["VolumeDriver"]})");
  auto list = down.Dispatch("POST", "/VolumeDriver.List", auth::Tenant(), "");
  EXPECT_EQ(list.status, 500);
  // A failed List keeps its "Volumes" key, as null, beside the error.
  EXPECT_EQ(list.body, R"({"Volumes":null,"Err":"the storage engine is not up yet: no store"})");
  for (const std::string& route : kVolumeRoutes) {
    SCOPED_TRACE(route);
    // One body serves all six routes. For Create it has no options, yet the expected error is the
    // source's, so the manager is asked for before the options are checked.
    auto answer = down.Dispatch("POST", route, auth::Tenant(), R"({"Name":"web","ID":"c1"})");
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(ErrOf(answer), "the storage engine is not up yet: no store") << answer.body;
  }
  // without any engine at all
  quarnd::Router none(quarnd::BuildPluginRoutes({nullptr, "docker"}), "");
  auto answer = none.Dispatch("POST", "/VolumeDriver.Get", auth::Tenant(), R"({"Name":"web"})");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(ErrOf(answer), "the storage engine is not part of this daemon");
  EXPECT_EQ(down.Dispatch("POST", "/VolumeDriver.Capabilities", auth::Tenant(), "").status, 200);
}

}  // namespace
