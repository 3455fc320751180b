// The API records: exact keys in declared order, the omitted and renamed
// fields, null for absent lists and maps, reading with folded keys, the
// tenant, and the error printer.
#include "api/types/types.h"

#include <gtest/gtest.h>

#include <functional>

#include "auth/tenant.h"

namespace {

using core::json::Marshal;

// Compares whole JSON texts, so key order, spacing, escaping and the choice between null and an
// omitted key are all fixed by the table. Default-built records show the form of unset fields, and
// filled ones show the optional keys.
TEST(TypesTest, RecordsWriteTheirExactKeys) {
  // Sets fstype and localMount, the two keys that the empty record in the table leaves out.
  // Together the rows show that an empty string or false drops these keys, while name, mountpoint
  // and device are written even when empty.
  types::VolumeMountRequest local_mount{"v", "/m", "/dev/x", "ext4", true};
  types::PluginGetVolumeResponse with_volume;
  with_volume.Volume = types::PluginVolumeInfo{"v", "/m"};
  types::ResourcePoolListResponse pools;
  // The pool map is optional, so emplace() has to create it before a node can be added. Without it
  // the record would be written as null, as the "absent" row shows.
  pools.ResourcePools.emplace()["n1"] = {types::ResourcePoolListInfo{"p1"}};
  // The private value lists "b" before "a" on purpose: the expected text has them sorted, so the
  // key order of the input does not survive.
  types::ResourcePoolInspectResponse inspect{"p1", "n1", "vg", core::json::Value::parse(R"({"b":1,"a":[2]})")};
  types::VolumeResponse vol;
  vol.UUID = "u";
  vol.RefCount = 3;
  vol.Metadata = {{"status", "<ok>"}};

  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // The JSON is produced while the table is built, so each row already holds finished text. Where
  // a type has several rows, they differ in what is set: a pool list without a map gives null,
  // while one with an empty map gives {}.
  std::vector<Case> cases = {
      {"VolumeCreateRequest", Marshal(types::VolumeCreateRequest{}),
       R"({"name":"","backup":"","snapshot":"","verbose":false,"volumeopts":null})"},
      {"VolumeDeleteRequest", Marshal(types::VolumeDeleteRequest{}),
       R"({"volumename":"","recursive":false,"force":false,"localnode":false})"},
      {"VolumeMountRequest empty", Marshal(types::VolumeMountRequest{}), R"({"name":"","mountpoint":"","device":""})"},
      {"VolumeMountRequest local", Marshal(local_mount),
       R"({"name":"v","mountpoint":"/m","device":"/dev/x","fstype":"ext4","localMount":true})"},
      {"VolumeUmountRequest", Marshal(types::VolumeUmountRequest{"v", "/m", false}),
       R"({"name":"v","mountpoint":"/m"})"},
      {"VolumeUmountRequest local", Marshal(types::VolumeUmountRequest{"v", "/m", true}),
       R"({"name":"v","mountpoint":"/m","localMount":true})"},
      {"VolumeAttachRequest", Marshal(types::VolumeAttachRequest{"v"}), R"({"name":"v"})"},
      {"VolumeDetachRequest", Marshal(types::VolumeDetachRequest{"v"}), R"({"name":"v"})"},
      {"VolumeActionRequest", Marshal(types::VolumeActionRequest{"v", "extend-volume", {{"size", "2GB"}}}),
       R"({"volumename":"v","actiontype":"extend-volume","opts":{"size":"2GB"}})"},
      {"VolumeUpdateRequest", Marshal(types::VolumeUpdateRequest{"v", {}}), R"({"volumeName":"v","opts":null})"},
      {"VolumeResetRequest", Marshal(types::VolumeResetRequest{"v", true}), R"({"name":"v","isGlobal":true})"},
      {"VolumeListRequest", Marshal(types::VolumeListRequest{true}), R"({"localnode":true})"},
      {"VolumeInspectRequest", Marshal(types::VolumeInspectRequest{"v", true}),
       R"({"volumename":"v","localnode":true})"},
      {"ListVolumeResponse empty", Marshal(types::ListVolumeResponse{}), R"({"volumes":null})"},
      {"ListVolumeResponse", Marshal(types::ListVolumeResponse{{types::VolumeInfo{"v", "blockdev", "1GB", {}}}}),
       R"({"volumes":[{"name":"v","driverName":"blockdev","size":"1GB","metadata":null}]})"},
      {"VolumeResponse", Marshal(vol),
       R"({"uuid":"u","volumeName":"","driverName":"","size":"","type":"","fsType":"","drivepath":"","refcount":3,)"
       R"("instanceName":"","mountpoint":null,"createdTime":"","driverInfo":null,"metadata":{"status":"\u003cok\u003e"},"nodename":""})"},
      {"ResourcePoolRequest", Marshal(types::ResourcePoolRequest{"p", {{"size", "1GB"}, {"nodename", "n"}}}),
       R"({"poolname":"p","opts":{"nodename":"n","size":"1GB"}})"},
      {"ResourcePoolListRequest", Marshal(types::ResourcePoolListRequest{"n", true}),
       R"({"nodename":"n","localnode":true})"},
      {"ResourcePoolListResponse", Marshal(pools), R"({"ResourcePools":{"n1":[{"resourcePoolName":"p1"}]}})"},
      {"ResourcePoolListResponse absent", Marshal(types::ResourcePoolListResponse{}), R"({"ResourcePools":null})"},
      {"ResourcePoolListResponse empty",
       Marshal(types::ResourcePoolListResponse{std::map<std::string, std::vector<types::ResourcePoolListInfo>>{}}),
       R"({"ResourcePools":{}})"},
      {"ResourcePoolInspectRequest", Marshal(types::ResourcePoolInspectRequest{"p", "n", false}),
       R"({"poolname":"p","nodename":"n","localnode":false})"},
      {"ResourcePoolInspectResponse", Marshal(inspect),
       R"({"resourcePoolName":"p1","nodename":"n1","drivername":"vg","private":{"a":[2],"b":1}})"},
      {"ResourcePoolInspectResponse empty", Marshal(types::ResourcePoolInspectResponse{}),
       R"({"resourcePoolName":"","nodename":"","drivername":"","private":null})"},
      {"Node", Marshal(types::Node{"n", "h", "a", "s", "u"}),
       R"({"nodeName":"n","aliasName":"h","address":"a","status":"s","uuid":"u"})"},
      {"NodeListRequest", Marshal(types::NodeListRequest{"all"}), R"({"listtype":"all"})"},
      {"ListNodeResponse", Marshal(types::ListNodeResponse{}), R"({"nodes":null})"},
      {"NodeRemoveRequest", Marshal(types::NodeRemoveRequest{"n"}), R"({"nodename":"n"})"},
      {"NodeRenameRequest", Marshal(types::NodeRenameRequest{"n"}), R"({"nodename":"n"})"},
      {"RegisterNode", Marshal(types::RegisterNode{"n", true, "a"}), R"({"name":"n","force":true,"address":"a"})"},
      {"RestoreRequest", Marshal(types::RestoreRequest{"n"}), R"({"nodename":"n"})"},
      {"HealthCheckRequest", Marshal(types::HealthCheckRequest{"n", {}}), R"({"nodename":"n","opts":null})"},
      {"HealthCheckResponse", Marshal(types::HealthCheckResponse{1}), R"({"status":1})"},
      {"CleanUpRequest", Marshal(types::CleanUpRequest{"n", true}), R"({"nodename":"n","force":true})"},
      {"CleanUpResponse", Marshal(types::CleanUpResponse{true}), R"({"result":true})"},
      {"ListHostNameResponse", Marshal(types::ListHostNameResponse{{"a", "b"}}), R"({"hosts":["a","b"]})"},
      {"PluginRequest", Marshal(types::PluginRequest{"v", {}}), R"({"name":"v","opts":null})"},
      {"PluginGetVolume", Marshal(types::PluginGetVolume{"v"}), R"({"name":"v"})"},
      {"PluginGetVolumeResponse absent", Marshal(types::PluginGetVolumeResponse{}), R"({"err":""})"},
      {"PluginGetVolumeResponse", Marshal(with_volume), R"({"volume":{"name":"v","mountpoint":"/m"},"err":""})"},
      {"PluginListVolumeResponse", Marshal(types::PluginListVolumeResponse{}), R"({"volumes":null,"err":""})"},
      {"ErrorResponse", Marshal(types::ErrorResponse{"a&b"}), R"({"error":"a\u0026b"})"},
  };
  // A mismatch does not end the loop, so one run reports all records that differ, each under its
  // row name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.want) << c.name;
  }
}

// Unmarshal returns an error that tests true on failure, so ASSERT_FALSE here means the text was
// accepted.
TEST(TypesTest, RecordsReadFoldedKeysAndIgnoreUnknownOnes) {
  types::ResourcePoolListResponse pools;
  // The keys differ from the written form in letter case at both levels, "resourcepools" and
  // "RESOURCEPOOLNAME", and "x" belongs to no field. The first two must be matched and the last
  // passed over without an error.
  ASSERT_FALSE(core::json::Unmarshal(R"({"resourcepools":{"n":[{"RESOURCEPOOLNAME":"p"}]},"x":1})", pools));
  // Stops the test if the list is not of length one, because the next line indexes element 0.
  ASSERT_EQ(pools.ResourcePools->at("n").size(), 1u);
  EXPECT_EQ(pools.ResourcePools->at("n")[0].ResPoolName, "p");

  types::VolumeMountRequest mount;
  // A null for a string field is accepted and leaves the fresh record's empty string in place,
  // whereas the text given for refcount below is an error.
  ASSERT_FALSE(core::json::Unmarshal(R"({"Name":"v","localmount":true,"fstype":null})", mount));
  EXPECT_EQ(mount.Name, "v");
  EXPECT_TRUE(mount.LocalMount);
  EXPECT_EQ(mount.FsType, "");

  types::VolumeResponse vol;
  // The number is given as the string "1", which must not be converted. The error has to name the
  // key, so that a caller can tell which field was wrong.
  core::Error err = core::json::Unmarshal(R"({"volumeName":"v","refcount":"1"})", vol);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("refcount")) << err.message();

  types::PluginGetVolumeResponse resp;
  // The nested record omits its mountpoint, so a partly filled object is enough to make the
  // optional volume present.
  ASSERT_FALSE(core::json::Unmarshal(R"({"volume":{"name":"v"},"err":""})", resp));
  ASSERT_TRUE(resp.Volume.has_value());
  EXPECT_EQ(resp.Volume->Name, "v");
}

// A map field that arrives empty goes out empty, one that arrives absent goes
// out absent, in JSON and in the detailed form of error texts.
TEST(TypesTest, AbsentAndEmptyMapsStayApart) {
  // The rows run the same record through decoding, encoding and both print forms. Missing and null
  // both count as absent; {} counts as present. With %v an absent and an empty map both print as
  // map[], so only the JSON and %#v columns can tell them apart.
  struct Case {
    const char* name;
    std::string in;
    // What Absent() must return once the text has been read.
    bool absent;
    std::string json;   // the record written back
    std::string go;     // the map as %#v prints it
    std::string plain;  // ... and as %v prints it
  } cases[] = {
      {"absent", R"({"volumeName":"v"})", true, "null", "map[string]string(nil)", "map[]"},
      {"null", R"({"volumeName":"v","metadata":null})", true, "null", "map[string]string(nil)", "map[]"},
      {"empty", R"({"volumeName":"v","metadata":{}})", false, "{}", "map[string]string{}", "map[]"},
      {"entries", R"({"volumeName":"v","metadata":{"b":"2","a":"1"}})", false, R"({"a":"1","b":"2"})",
       R"(map[string]string{"a":"1", "b":"2"})", "map[a:1 b:2]"},
  };
  for (const auto& c : cases) {
    types::VolumeResponse vol;
    ASSERT_FALSE(core::json::Unmarshal(c.in, vol)) << c.name;
    EXPECT_EQ(vol.Metadata.Absent(), c.absent) << c.name;
    std::string out = Marshal(vol);
    // The key that follows is part of the search text, which pins the end of the value. For the
    // "empty" row the search is for "metadata":{},"nodename", so a map with entries in it could
    // not match.
    EXPECT_NE(out.find(R"("metadata":)" + c.json + R"(,"nodename")"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(core::Sprintf("%#v", vol.Metadata), c.go) << c.name;
    EXPECT_EQ(core::Sprintf("%v", vol.Metadata), c.plain) << c.name;
    // the other maps of the record were absent on the wire and stay so
    EXPECT_NE(core::Sprintf("%#v", &vol).find("MountPoint:map[string]string(nil), CreatedTime"), std::string::npos)
        << c.name;
  }
  // null over a present map makes it absent; reading an absent one finds nothing
  types::VolumeResponse vol;
  // Fills the map first, so that the null read next has something to clear; on a fresh record the
  // check would pass even if null were ignored.
  vol.MountPoint["n1"] = "/m";
  ASSERT_FALSE(core::json::Unmarshal(R"({"mountpoint":null})", vol));
  EXPECT_TRUE(vol.MountPoint.Absent());
  // Lookups on an absent map must behave as on an empty one, so that readers such as Volume's node
  // checks need no separate test for absence.
  EXPECT_EQ(vol.MountPoint.find("n1"), vol.MountPoint.end());
  EXPECT_EQ(vol.MountPoint.count("n1"), 0u);
  // removing the last entry keeps the map present
  vol.MountPoint["n1"] = "/m";
  // The map is empty again but was once filled, so it must be written as {} and not as null.
  vol.MountPoint.erase("n1");
  EXPECT_FALSE(vol.MountPoint.Absent());
  EXPECT_NE(Marshal(vol).find(R"("mountpoint":{})"), std::string::npos);
  // a wrong kind is the decoder's error, naming the map type
  core::Error err = core::json::Unmarshal(R"({"metadata":[1]})", vol);
  // An array where a map belongs must fail. The assertion stops the test here because the message
  // is examined next.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("map[string]string")) << err.message();
  // a present empty pool map and the requests' option maps work alike
  types::ResourcePoolListResponse pools;
  ASSERT_FALSE(core::json::Unmarshal(R"({"ResourcePools":{}})", pools));
  EXPECT_EQ(Marshal(pools), R"({"ResourcePools":{}})");
  // TextMap::Empty() is a present map without entries and is written as {}. The same request built
  // with {} in the table of the first test is written as null.
  EXPECT_EQ(Marshal(types::VolumeUpdateRequest{"v", types::TextMap::Empty()}), R"({"volumeName":"v","opts":{}})");
}

// Checks the text that ResponseError writes to standard output: a record with the single key
// "error", indented by a tab and ended by a line feed.
TEST(TypesTest, ResponseErrorPrintsAnIndentedRecord) {
  struct Case {
    const char* name;
    // The call is stored rather than made, because the output has to appear after the capture has
    // started in the loop below.
    std::function<void()> print;
    std::string want;
  };
  // In the second row the percent signs arrive through an argument, so "100% of %s" must come out
  // unchanged, while the angle brackets are still escaped for JSON. The last row shows that an
  // empty message gives a record with an empty string, not no output.
  std::vector<Case> cases = {
      {"formatted", [] { types::ResponseError("pool %s on %d nodes", "p1", 2); },
       "{\n\t\"error\": \"pool p1 on 2 nodes\"\n}\n"},
      {"outside text is not a format", [] { types::ResponseError("%s", std::string("100% of %s <x>")); },
       "{\n\t\"error\": \"100% of %s \\u003cx\\u003e\"\n}\n"},
      {"empty", [] { types::ResponseError("%s", ""); }, "{\n\t\"error\": \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    // Reading the captured text also ends the capture, so each row starts with an empty one.
    testing::internal::CaptureStdout();
    c.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.name;
  }
}

// The tenant id follows the namespace: after SetNamespace both getters must return "ns2", while
// the token keeps the value given to the constructor.
TEST(TypesTest, TenantCarriesNamespaceAndToken) {
  auth::Tenant t("ns1", "tok");
  EXPECT_EQ(t.Namespace(), "ns1");
  EXPECT_EQ(t.TenantID(), "ns1");
  EXPECT_EQ(t.Token(), "tok");
  t.SetNamespace("ns2");
  EXPECT_EQ(t.Namespace(), "ns2");
  EXPECT_EQ(t.TenantID(), "ns2");
  EXPECT_EQ(t.Token(), "tok");
}

}  // namespace
