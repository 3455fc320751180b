// "quarnctl volume setup" run as a process against the daemon model.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cmd/quarnctl/cli/volume_commands.h"
#include "core/fmt.h"
#include "volume_test_util.h"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Runs "volume setup" end to end and checks three things after it: the exit status and exact JSON
// on stdout, the requests the daemon model recorded, and the mounts, directories and lock files
// left on disk. A test seeds the model with Put, and with MountFor where a live mount matters,
// calls Setup, then reads the model back with Requests and Get. The model keeps recording across
// runs, so a test that runs the tool more than once calls ClearRequests when it wants to count one
// run alone.
class VolumeSetupTest : public ::testing::Test {
 protected:
  VolumeSetupTest() : run_(QuarnctlBinary()), daemon_(run_.sock_path(), kNode, kAlias) {}

  // An empty mode leaves the flag out, so the tool's default model applies. An empty env or
  // instance is still passed as an empty argument, which the refusal cases depend on.
  RunResult Setup(const std::string& env, const std::string& instance, const std::string& mode = "") {
    std::vector<std::string> args = {"volume", "setup", "--env", env, "--instance-id", instance};
    if (!mode.empty()) {
      args.push_back("--mode");
      args.push_back(mode);
    }
    return run_.Run(args);
  }
  // The last path element comes from the same helper that names the lock file, so a mount
  // directory and its lock file share one name in two directories.
  std::string MountPath(const std::string& volume) const {
    return run_.mount_dir() + "/" + utils::VolumeFileName(volume);
  }
  // Marshalling the tool's own response type gives the field order and the null lists of a real
  // failure, so callers can compare the whole of stdout, final newline included.
  static std::string Failed(const std::string& msg) {
    cli::SetupResponse r;
    r.Status = "failed";
    r.ErrorMsg = msg;
    return core::json::Marshal(r) + "\n";
  }
  // Keeps arrival order and drops the bodies, so a test can pin the exact conversation with the
  // daemon.
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (const auto& r : daemon_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // run_ must stay declared before daemon_: members are initialised in declaration order, and the
  // daemon model listens on the socket path that run_ supplies. In reverse, the daemon model is
  // destroyed while run_ still exists.
  QuarnctlRunner run_;
  VolumeDaemonModel daemon_;
};

TEST_F(VolumeSetupTest, EnvFieldRefusals) {
  // Starts from a valid record and spoils a single field, so the expected message can come from
  // that field alone.
  auto with = [](auto change) {
    utils::UserConfig c = Cfg("data");
    change(c);
    return Env({c});
  };
  // Names run from v0 to v15. Each record is valid by itself, so the count of 16 against the limit
  // of 15 is what gets refused.
  std::vector<utils::UserConfig> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(Cfg(core::Sprintf("v%d", i)));
  // mode here is the --mode argument, not the Mode field inside a record: "vm" fails as an
  // argument, "Shared" as a field. Both "null" and "[]" parse and then fail as zero volumes, while
  // an empty string is refused before parsing. The long name is one "a" and 128 "b", 129
  // characters in all.
  struct Case {
    std::string env;
    std::string instance;
    std::string mode;
    std::string want;
  } cases[] = {
      {"", "ins1", "", "get env form paramete failed"},
      {"null", "ins1", "", "real volume num (0) can not less-than-or-equal-to 0"},
      {"[]", "ins1", "", "real volume num (0) can not less-than-or-equal-to 0"},
      {Env(sixteen), "ins1", "", "real volume num (16) can not larger than MAX_VOLUME_NUM (15)"},
      {"[{", "ins1", "", "unexpected end of JSON input"},
      {R"([{"name":7}])", "ins1", "",
       "json: cannot unmarshal number into Go struct field UserConfig.name of type string"},
      {with([](auto& c) { c.Name = "1data"; }), "ins1", "", R"(name "1data" is invalid)"},
      {with([](auto& c) { c.Name = "a" + std::string(128, 'b'); }), "ins1", "",
       core::Sprintf("name \"%s\" is invalid", "a" + std::string(128, 'b'))},
      {with([](auto& c) { c.Name = "da-ta"; }), "ins1", "", R"(name "da-ta" is invalid)"},
      {with([](auto& c) { c.FsType = "xfs"; }), "ins1", "", R"(fstype "xfs" is invalid)"},
      {with([](auto& c) { c.FsType = "ext4 "; }), "ins1", "", R"(fstype "ext4 " is invalid)"},
      {with([](auto& c) { c.Size = "0"; }), "ins1", "", R"(size "0" is invalid)"},
      {with([](auto& c) { c.Size = "65537g"; }), "ins1", "", R"(size "65537g" is invalid)"},
      {with([](auto& c) { c.Size = "10 GB"; }), "ins1", "", R"(size "10 GB" is invalid)"},
      {with([](auto& c) { c.VolumeType = ""; }), "ins1", "", R"(volumeType "" is invalid)"},
      {with([](auto& c) { c.VolumeType = "_pool"; }), "ins1", "", R"(volumeType "_pool" is invalid)"},
      {with([](auto& c) { c.Mode = "sharedprivate"; }), "ins1", "", R"(mode "sharedprivate" is invalid)"},
      {with([](auto& c) { c.Mode = "Shared"; }), "ins1", "", R"(mode "Shared" is invalid)"},
      {with([](auto& c) { c.MountMode = "errors=ignore"; }), "ins1", "", R"(mountMode "errors=ignore" is invalid)"},
      {with([](auto& c) { c.DeletePolicy = ""; }), "ins1", "", "deletePolicy must be specified"},
      {with([](auto& c) { c.DeletePolicy = "Delete"; }), "ins1", "", R"(deletPolicy "Delete" is invalid)"},
      {with([](auto& c) { c.ContainerPath = ""; }), "ins1", "", "containerPath must be specified"},
      // A later record's fault is found after the earlier ones pass.
      {Env({Cfg("a"), Cfg("b", "1x")}), "ins1", "", R"(size "1x" is invalid)"},
      {Env({Cfg("data")}), "", "", "get instance-id from parameter failed. "},
      // the instance id becomes part of the volume names
      {Env({Cfg("data")}), "ins\n1", "",
       R"(invalid instance-id "ins\n1": an instance id must not contain a control character (U+0000 to U+001F, U+007F) )"
       "or a byte that is not UTF-8"},
      {Env({Cfg("data")}), "ins\t1", "",
       R"(invalid instance-id "ins\t1": an instance id must not contain a control character (U+0000 to U+001F, U+007F) )"
       "or a byte that is not UTF-8"},
      {Env({Cfg("data")}), "ins1\x7f", "",
       R"(invalid instance-id "ins1\x7f": an instance id must not contain a control character (U+0000 to U+001F, U+007F) )"
       "or a byte that is not UTF-8"},
      {Env({Cfg("data")}), "ins1\xfe",
       "",
       R"(invalid instance-id "ins1\xfe": an instance id must not contain a control character (U+0000 to U+001F, )"
       "U+007F) or a byte that is not UTF-8"},
      {Env({Cfg("data")}), "ins1", "vm", "mode vm not support"},
      {Env({Cfg("data")}), "ins1", "Pod", "mode Pod not support"},
  };
  // Refusals are reported as JSON on stdout with status 1, and stderr must stay empty, so a caller
  // needs to read a single stream.
  for (const auto& c : cases) {
    RunResult r = Setup(c.env, c.instance, c.mode);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(r.out, Failed(c.want));
    EXPECT_EQ(r.err, "");
  }
  // The recorded requests are not cleared between cases, so this one check covers the whole table:
  // each refusal happens before the tool contacts the daemon.
  EXPECT_TRUE(daemon_.Requests().empty());
  // nothing was made for any volume
  EXPECT_FALSE(fs::exists(run_.mount_dir()));
  // The lock directory itself may exist after a refusal, but it must hold no lock file.
  EXPECT_TRUE(!fs::exists(run_.lock_dir()) || fs::is_empty(run_.lock_dir()));
}

TEST_F(VolumeSetupTest, FreshSetupPrintsMountList) {
  utils::UserConfig data = Cfg("data");
  data.MountMode = "errors=remount-ro";
  // An upper-case file system type passes validation and is not normalised: the mount request
  // below carries "EXT4" as written.
  data.FsType = "EXT4";
  RunResult r = Setup(Env({data}), "ins1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A private volume's name is built from the prefix, the record's name, the instance and the
  // node. A shared one omits the instance, as in "mirot-b-node1", which is how several instances
  // reach the same volume.
  const std::string name = "mirot-data-ins1-node1";
  const std::string path = MountPath(name);
  // In the container model each entry is the host path, a colon and the container path, and the
  // volumes list stays null.
  EXPECT_EQ(r.out, core::Sprintf("{\"status\":\"success\",\"mountdir\":[\"%s:/c/data\"],\"volumes\":null,"
                                 "\"errorMsg\":\"\"}\n",
                                 path));
  EXPECT_EQ(r.err, "");
  // The order is part of the check, and the fixed indexes below rely on it: 1 is the list, 4 the
  // inspect, 5 the create and 6 the mount.
  EXPECT_EQ(Routes(), (std::vector<std::string>{"GET /v1/node/info", "GET /v1/volumes/list", "GET /v1/node/info",
                                                "GET /v1/node/info", "GET /v1/volumes", "POST /v1/volumes/create",
                                                "POST /v1/volumes/mount"}));
  auto reqs = daemon_.Requests();
  EXPECT_EQ(reqs[1].body, R"({"localnode":true})");
  EXPECT_EQ(reqs[4].body, core::Sprintf(R"({"volumename":"%s","localnode":true})", name));

  // The create request: options and the metadata of a new volume.
  utils::UserConfig stored = data;
  // The env record carries no model. The tool fills in "container" when --mode is absent and
  // stores the completed record, so the expected metadata has to be encoded from this copy.
  stored.Model = "container";
  // The whole map travels as one encoded string in the "MetaData" option. The instance id is a
  // JSON list from the start, so that later instances of a shared volume can be added to it.
  utils::Metadata meta = {{"hostname", kNode},
                          {"instance-id", R"(["ins1"])"},
                          {"lockfile", utils::VolumeFileName(name)},
                          {"mountpoint", path},
                          {"user-config", utils::EncodeUserConfig(stored)},
                          {"vmid", "vm-test"}};
  types::VolumeCreateRequest want;
  want.Name = name;
  want.VolumeOpts = {{"MetaData", utils::EncodeMetadata(meta)},
                     {"mountmode", "errors=remount-ro"},
                     {"size", "1g"},
                     {"type", "blockdevice"},
                     {"volume-type", "pool1"}};
  EXPECT_EQ(reqs[5].body, core::json::Marshal(want));
  EXPECT_EQ(reqs[6].body, core::Sprintf(R"({"name":"%s","mountpoint":"%s","device":"","fstype":"EXT4"})", name, path));

  EXPECT_TRUE(IsMountPoint(path));
  EXPECT_TRUE(fs::exists(run_.lock_dir() + "/" + utils::VolumeFileName(name)));
  // Masking with perms::all leaves the permission bits, which must equal owner_all: no access for
  // group or others.
  EXPECT_EQ(fs::status(run_.lock_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(VolumeSetupTest, PodModelListsVolumesAndSharedNames) {
  // The three sizes also cover the accepted spellings: a lower-case unit, no unit at all and an
  // upper-case unit.
  utils::UserConfig a = Cfg("a", "512m");
  utils::UserConfig b = Cfg("b", "2", "shared", "retain");
  utils::UserConfig c = Cfg("c", "1G", "");
  RunResult r = Setup(Env({a, b, c}), "ins1", "pod");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto resp = Parse<cli::SetupResponse>(r.out);
  EXPECT_EQ(resp.Status, "success");
  EXPECT_TRUE(resp.MountDir.empty());
  // Parsing turns null and an empty list into the same empty vector, so the raw text is searched
  // to pin down null.
  EXPECT_NE(r.out.find("\"mountdir\":null"), std::string::npos);
  // In the pod model an entry is the record's name, a colon and the host path. Both sides are
  // sorted because the order of the entries is not part of the contract.
  EXPECT_EQ(Sorted(resp.Volumes), Sorted({"a:" + MountPath("mirot-a-ins1-node1"), "b:" + MountPath("mirot-b-node1"),
                                          "c:" + MountPath("mirot-c-ins1-node1")}));
  // The record without a mode is stored as private; every record carries the model.
  auto stored_c = daemon_.Get("mirot-c-ins1-node1");
  ASSERT_TRUE(stored_c.has_value());
  utils::UserConfig cfg;
  // The decoder returns an error that tests true when set, so ASSERT_FALSE means the decoding
  // worked.
  ASSERT_FALSE(utils::DecodeUserConfig(stored_c->Metadata["user-config"], cfg));
  EXPECT_EQ(cfg.Mode, "private");
  EXPECT_EQ(cfg.Model, "pod");
  ASSERT_TRUE(daemon_.Get("mirot-b-node1").has_value());
  // Everything after the first colon of an entry is the host path, and it must be a live mount by
  // the time the tool exits.
  for (const auto& p : resp.Volumes) EXPECT_TRUE(IsMountPoint(p.substr(p.find(':') + 1))) << p;
}

TEST_F(VolumeSetupTest, IdempotentRerunOnlyRefreshesMetadata) {
  std::string env = Env({Cfg("a"), Cfg("b", "1g", "shared")});
  RunResult first = Setup(env, "ins1");
  ASSERT_EQ(first.status, 0) << first.out;
  // Taken between the runs, so that the comparison below shows whether the second run altered the
  // stored metadata.
  auto before_a = daemon_.Get("mirot-a-ins1-node1");
  daemon_.ClearRequests();

  RunResult again = Setup(env, "ins1");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Sorted(Parse<cli::SetupResponse>(again.out).MountDir),
            Sorted(Parse<cli::SetupResponse>(first.out).MountDir));
  EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/create").empty());
  EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/mount").empty());
  EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/umount").empty());
  auto updates = daemon_.Requests("POST", "/v1/volumes/update");
  // One update for each of the two volumes, private and shared alike, although neither needs any
  // other work.
  ASSERT_EQ(updates.size(), 2u);
  // The metadata is re-sent as it was: the instance is listed once.
  EXPECT_EQ(daemon_.Get("mirot-a-ins1-node1")->Metadata, before_a->Metadata);

  // A second instance joins the shared volume: its id is added, nothing is mounted again.
  daemon_.ClearRequests();
  // Leaving "a" out does not count as dropping it here: that volume belongs to ins1, and this run
  // is for ins2.
  RunResult other = Setup(Env({Cfg("b", "1g", "shared")}), "ins2");
  ASSERT_EQ(other.status, 0) << other.out;
  EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/mount").empty());
  EXPECT_EQ(daemon_.Get("mirot-b-node1")->Metadata["instance-id"], R"(["ins1","ins2"])");
}

TEST_F(VolumeSetupTest, TwoToolsShareOneVolumeThroughItsLockFile) {
  // Two instances set up the same shared volume at the same time: one creates
  // and mounts it, the other waits for the lock file and only joins.
  const std::string env = Env({Cfg("logs", "1g", "shared", "retain")});
  RunResult a, b;
  // The contention is between two tool processes; the threads merely wait for them. Each thread
  // writes its own RunResult, which is read after the joins.
  std::thread ta([&] { a = Setup(env, "ins1"); });
  std::thread tb([&] { b = Setup(env, "ins2"); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  const std::string path = MountPath("mirot-logs-node1");
  // The shared volume's path contains no instance id, so both tools must print the same bytes,
  // whichever of them did the mounting.
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(Parse<cli::SetupResponse>(a.out).MountDir, (std::vector<std::string>{path + ":/c/logs"}));
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/create").size(), 1u);
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/mount").size(), 1u);
  std::vector<std::string> ids;
  ASSERT_FALSE(utils::DecodeInstanceIDs(daemon_.Get("mirot-logs-node1")->Metadata["instance-id"], ids));
  // The stored order depends on which tool got the lock first, hence the sorting.
  EXPECT_EQ(Sorted(ids), (std::vector<std::string>{"ins1", "ins2"}));
  EXPECT_TRUE(IsMountPoint(path));
}

TEST_F(VolumeSetupTest, PlanRefusals) {
  // Each row pairs stored volumes with a request that the plan must reject. Sizes are compared
  // after conversion: 1025m against 1g (1024m) is growth by one megabyte. Shrinking is refused for
  // a shared volume, while a private one may shrink, as a later test shows. In "omitted mode" the
  // empty value is compared as given, so it conflicts with the stored "private".
  struct Case {
    const char* what;
    std::vector<std::pair<utils::UserConfig, std::string>> existing;  // configuration, model
    std::vector<utils::UserConfig> request;
    std::string mode;
    std::string want;
  } cases[] = {
      {"grow",
       {{Cfg("data", "1g"), "container"}},
       {Cfg("data", "1025m")},
       "",
       "don't support vertical extend volume(data), instanceid:ins1"},
      {"shared shrink",
       {{Cfg("data", "2g", "shared"), "container"}},
       {Cfg("data", "1g", "shared")},
       "",
       "don't support vertical reduce shared volume:data, instanceid:ins1"},
      {"shared drop",
       {{Cfg("old", "1g", "shared"), "container"}},
       {Cfg("data")},
       "",
       "don't support horizontal reduce shared volume:old, instanceid:ins1"},
      {"model mismatch",
       {{Cfg("old"), "pod"}},
       {Cfg("data")},
       "container",
       "can't delete volume old when do horizontal reduction because mode mismatch"},
      {"omitted mode",
       {{Cfg("data"), "container"}},
       {Cfg("data", "1g", "")},
       "",
       "volume mirot-data-ins1-node1 is exist and parameter \"mode\" conflict with current setup.old:"
       "\"private\",new:\"\""},
      {"model conflict",
       {{Cfg("data"), "pod"}},
       {Cfg("data")},
       "container",
       "volume mirot-data-ins1-node1 is exist and parameter \"mode\" conflict with current setup.old:"
       "\"pod\",new:\"container\""},
  };
  for (const auto& c : cases) {
    // Drops the records of the previous case, which would otherwise count as existing volumes of
    // ins1 and change the plan.
    daemon_.Reset();
    std::vector<std::string> names;
    for (const auto& [cfg, model] : c.existing) {
      std::string name = VolName(cfg, "ins1");
      daemon_.Put(Record(run_, cfg, {"ins1"}, model, name));
    }
    daemon_.ClearRequests();
    RunResult r = Setup(Env(c.request), "ins1", c.mode);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, Failed(c.want)) << c.what;
    // Nothing but GET may appear: a refused plan must leave every volume as it was, including
    // those in the request that would have been acceptable.
    for (const auto& req : daemon_.Requests()) {
      EXPECT_EQ(req.method, "GET") << c.what << ": " << req.target;
    }
  }
}

TEST_F(VolumeSetupTest, ShrunkAndDroppedPrivateVolumesAreRecreatedOrDeleted) {
  // Existing: "data" 2g (to be shrunk), "old" (dropped; its own policy says retain).
  daemon_.Put(Record(run_, Cfg("data", "2g"), {"ins1"}, "container", "mirot-data-ins1-node1"));
  // This record has no model, and that does not block its removal; a stored model of "pod" would,
  // as in "model mismatch" above.
  daemon_.Put(Record(run_, Cfg("old", "1g", "private", "retain"), {"ins1"}, "", "mirot-old-ins1-node1"));
  // Mounting this volume makes its removal cover the unmount and the directory as well as the
  // daemon's record.
  MountFor(daemon_, MountPath("mirot-old-ins1-node1"), false, "mirot-old-ins1-node1");
  // A volume of another instance is left alone.
  daemon_.Put(Record(run_, Cfg("data"), {"ins2"}, "container", "mirot-data-ins2-node1"));

  // The request does not mention "old", and that absence is what marks it for removal. "data" goes
  // from 2g to 1024m, and a private volume is shrunk by deleting it and creating it again.
  RunResult r = Setup(Env({Cfg("data", "1024m")}), "ins1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto deletes = daemon_.Requests("DELETE", "/v1/volumes");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(Sorted({deletes[0].body, deletes[1].body}),
            Sorted({R"({"volumename":"mirot-data-ins1-node1","recursive":false,"force":false,"localnode":true})",
                    R"({"volumename":"mirot-old-ins1-node1","recursive":false,"force":false,"localnode":true})"}));
  EXPECT_FALSE(daemon_.Get("mirot-old-ins1-node1").has_value());
  EXPECT_FALSE(fs::exists(MountPath("mirot-old-ins1-node1")));
  EXPECT_FALSE(fs::exists(run_.lock_dir() + "/" + utils::VolumeFileName("mirot-old-ins1-node1")));
  auto data = daemon_.Get("mirot-data-ins1-node1");
  ASSERT_TRUE(data.has_value());
  // The size is kept as the request spelled it, not as "1g", which also shows that the 2g record
  // was replaced.
  EXPECT_EQ(data->Size, "1024m");
  EXPECT_TRUE(daemon_.Get("mirot-data-ins2-node1").has_value());
  // The removals all happen before the first create.
  auto all = daemon_.Requests();
  // first_create starts at all.size() to mean "not found yet", and the test inside the loop keeps
  // the first match, while last_delete is overwritten until the final one.
  std::size_t last_delete = 0, first_create = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].method == "DELETE") last_delete = i;
    if (all[i].target == "/v1/volumes/create" && first_create == all.size()) first_create = i;
  }
  EXPECT_LT(last_delete, first_create);
}

// This applies to private volumes. A shared volume found read-only is reported as an error
// instead, which VolumeSetupRetryTest covers.
TEST_F(VolumeSetupTest, ReadOnlyMountIsRemounted) {
  const std::string name = "mirot-data-ins1-node1";
  const std::string path = MountPath(name);
  daemon_.Put(Record(run_, Cfg("data"), {"ins1"}, "container", name));
  // A second volume of the run that is mounted normally is also remounted.
  const std::string other = "mirot-more-ins1-node1";
  daemon_.Put(Record(run_, Cfg("more"), {"ins1"}, "container", other));
  MountFor(daemon_, path, true, name);
  MountFor(daemon_, MountPath(other), false, other);
  // The commas added at both ends let ",ro," match a whole option and not the tail of something
  // like "errors=remount-ro". The assertion confirms the starting state before the tool runs.
  ASSERT_NE(("," + MountOptions(path) + ",").find(",ro,"), std::string::npos);

  RunResult r = Setup(Env({Cfg("data"), Cfg("more")}), "ins1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Two of each request: a single read-only mount makes the tool unmount and mount both volumes of
  // the run. The records already exist, so they are updated and not created.
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/umount").size(), 2u);
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/mount").size(), 2u);
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/update").size(), 2u);
  EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/create").empty());
  std::string opts = "," + MountOptions(path) + ",";
  EXPECT_NE(opts.find(",rw,"), std::string::npos) << opts;
  EXPECT_EQ(daemon_.Get(name)->Metadata["instance-id"], R"(["ins1"])");
}

TEST_F(VolumeSetupTest, VolumeMarkedForDeletionIsTakenOverAfresh) {
  const std::string name = "mirot-data-node1";
  types::VolumeResponse rec = Record(run_, Cfg("data", "1g", "shared", "retain"), {"old1", "old2"}, "container", name);
  // The mark is an entry in the metadata. Taking the volume over must erase it and replace old1
  // and old2 with the new instance, where an ordinary join would have added to the list.
  rec.Metadata["status"] = "delete";
  daemon_.Put(rec);
  RunResult r = Setup(Env({Cfg("data", "1g", "shared", "retain")}), "ins1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto stored = daemon_.Get(name);
  EXPECT_EQ(stored->Metadata.count("status"), 0u);
  EXPECT_EQ(stored->Metadata["instance-id"], R"(["ins1"])");
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/mount").size(), 1u);
}

TEST_F(VolumeSetupTest, StoredMountPathMustBeTheVolumesOwn) {
  // The daemon's record names a mount path that is not this volume's: the
  // generated path is used instead and nothing at the stored path is touched.
  const std::string name = "mirot-data-ins1-node1";
  // A directory beside the mount directory, with a file inside to reveal any cleanup that reaches
  // it.
  const std::string victim = run_.root() + "/victim";
  fs::create_directories(victim);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool starts.
  std::ofstream(victim + "/keep") << "x";
  types::VolumeResponse rec = Record(run_, Cfg("data"), {"ins1"}, "container", name);
  rec.Metadata["mountpoint"] = victim;
  daemon_.Put(rec);
  RunResult r = Setup(Env({Cfg("data")}), "ins1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Parse<cli::SetupResponse>(r.out).MountDir, (std::vector<std::string>{MountPath(name) + ":/c/data"}));
  auto mounts = daemon_.Requests("POST", "/v1/volumes/mount");
  ASSERT_EQ(mounts.size(), 1u);
  // The printed path alone would not prove where the mount went, so the body of the request is
  // checked too.
  EXPECT_NE(mounts[0].body.find(MountPath(name)), std::string::npos);
  EXPECT_TRUE(fs::exists(victim + "/keep"));
  EXPECT_FALSE(IsMountPoint(victim));
}

}  // namespace
