// "quarnctl volume remove" and "volume delete" run as processes against the
// daemon model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/quarnctl/cli/volume_commands.h"
#include "core/fmt.h"
#include "volume_test_util.h"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Runs the two removing subcommands against a daemon model and real mounts, then checks the output
// line, the records left, the lock files, the mount directories and the requests sent. Remove
// handles an instance's volumes on this node: it unmounts those no other instance uses and then
// deletes, marks or keeps them by mode and policy. Delete reaches across the nodes that the daemon
// lists, and its tests take the mounts away by hand first. Records, mounts and hooks have to be in
// place before the command starts, as it sees nothing but the daemon and the file system.
constexpr char kSuccess[] = "{\"status\":\"success\",\"errorMsg\":\"\"}\n";

// The test framework builds a new fixture for each test, so records and hooks do not pass from one
// test to the next. Within a test they stay until they are reset.
class VolumeRemoveTest : public ::testing::Test {
 protected:
  VolumeRemoveTest() : run_(QuarnctlBinary()), daemon_(run_.sock_path(), kNode, kAlias) {}

  std::string MountPath(const std::string& volume) const {
    return run_.mount_dir() + "/" + utils::VolumeFileName(volume);
  }
  // Lock file and mount directory have the same name, derived from the volume name, and differ
  // just in the directory they lie in.
  std::string LockFile(const std::string& volume) const {
    return run_.lock_dir() + "/" + utils::VolumeFileName(volume);
  }
  // A volume of this node, set up and mounted for the instances.
  void SetUpVolume(const utils::UserConfig& cfg, const std::vector<std::string>& ids, const std::string& name) {
    // Leaves three traces that the tests look for afterwards: the daemon's record, a mount at the
    // generated path and an empty lock file.
    daemon_.Put(Record(run_, cfg, ids, "container", name));
    MountFor(daemon_, MountPath(name), false, name);
    // Accepts a directory that is already there, so the helper can be called once per volume.
    fs::create_directories(run_.lock_dir());
    std::ofstream(LockFile(name)) << "";
  }
  static std::string Failed(const std::string& msg) {
    return core::Sprintf("{\"status\":\"failed\",\"errorMsg\":%q}\n", msg);
  }

  // Comes before daemon_, which is built from its socket path.
  QuarnctlRunner run_;
  VolumeDaemonModel daemon_;
};

TEST_F(VolumeRemoveTest, RemoveTreatsEachVolumeByItsConfiguration) {
  // A private volume has the instance id in its name and a shared one does not, as
  // "mirot-del-ins1-node1" against "mirot-shr-node1".
  const std::string del = "mirot-del-ins1-node1";
  const std::string keep = "mirot-keep-ins1-node1";
  const std::string shared = "mirot-shr-node1";
  const std::string both = "mirot-both-node1";
  SetUpVolume(Cfg("del"), {"ins1"}, del);
  SetUpVolume(Cfg("keep", "1g", "private", "retain"), {"ins1"}, keep);
  SetUpVolume(Cfg("shr", "1g", "shared", "retain"), {"ins1"}, shared);
  SetUpVolume(Cfg("both", "1g", "shared", "delete"), {"ins0", "ins1", "ins2"}, both);
  // Not this instance's, or not this node's: untouched.
  SetUpVolume(Cfg("x"), {"ins9"}, "mirot-x-ins9-node1");
  // Has no mount or lock file here, because it belongs to node2; the record alone shows whether
  // remove stays on its own node.
  daemon_.Put(Record(run_, Cfg("far"), {"ins1"}, "container", "mirot-far-ins1-node2"), "node2");

  RunResult r = run_.Run({"volume", "remove", "--instance-id", "ins1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kSuccess);

  // Private, policy delete: unmounted, deleted, mount directory and lock file gone.
  EXPECT_FALSE(daemon_.Get(del).has_value());
  EXPECT_FALSE(fs::exists(MountPath(del)));
  EXPECT_FALSE(fs::exists(LockFile(del)));
  // Private, policy retain: unmounted and kept, metadata not re-sent.
  ASSERT_TRUE(daemon_.Get(keep).has_value());
  EXPECT_FALSE(IsMountPoint(MountPath(keep)));
  EXPECT_TRUE(fs::exists(LockFile(keep)));
  // Shared, policy retain: unmounted, marked for deletion.
  auto s = daemon_.Get(shared);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(IsMountPoint(MountPath(shared)));
  EXPECT_EQ(s->Metadata["status"], "delete");
  // The last user stays in the list; the status entry alone marks the volume.
  EXPECT_EQ(s->Metadata["instance-id"], R"(["ins1"])");
  // Used by others: only this instance leaves the list; still mounted.
  auto b = daemon_.Get(both);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Metadata["instance-id"], R"(["ins0","ins2"])");
  EXPECT_TRUE(IsMountPoint(MountPath(both)));

  EXPECT_TRUE(IsMountPoint(MountPath("mirot-x-ins9-node1")));
  EXPECT_TRUE(daemon_.Get("mirot-far-ins1-node2").has_value());
  auto updates = daemon_.Requests("POST", "/v1/volumes/update");
  // One update marks the shared volume for deletion, the other takes ins1 out of the list of the
  // volume with three users.
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates) EXPECT_TRUE(u.body.find(keep) == std::string::npos);
  // The three are del, keep and shr. The volume still in use is not unmounted, nor are those of
  // another instance or node.
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/umount").size(), 3u);
  auto deletes = daemon_.Requests("DELETE", "/v1/volumes");
  ASSERT_EQ(deletes.size(), 1u);
  // With "localnode":true the request is limited to this node; the delete command sends false
  // here.
  EXPECT_EQ(deletes[0].body,
            core::Sprintf(R"({"volumename":"%s","recursive":false,"force":false,"localnode":true})", del));
}

TEST_F(VolumeRemoveTest, RemoveFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Runs after the model has been reset, so a case finds just the records that it puts in
    // itself.
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"no instance", {}, [] {}, "get instance-id from parameter failed"},
      {"nothing on this node", {"--instance-id", "ins1"}, [] {}, "can not find volumes of instance ins1 on local node"},
      {"no stored configuration",
       {"--instance-id", "ins1"},
       [&] {
         auto rec = Record(run_, Cfg("a"), {"ins1"}, "container", "mirot-a-ins1-node1");
         rec.Metadata.erase("user-config");
         daemon_.Put(rec);
       },
       ""},
      {"ids that do not decode",
       {"--instance-id", "ins1"},
       [&] {
         auto rec = Record(run_, Cfg("a"), {"ins1"}, "container", "mirot-a-ins1-node1");
         // A bare id is not JSON, where the list would be ["ins1"], so decoding stops at its first
         // letter.
         rec.Metadata["instance-id"] = "ins1";
         daemon_.Put(rec);
       },
       "invalid character 'i' looking for beginning of value"},
      {"one of two fails, the other is still removed",
       {"--instance-id", "ins1"},
       [&] {
         SetUpVolume(Cfg("a"), {"ins1"}, "mirot-a-ins1-node1");
         SetUpVolume(Cfg("b"), {"ins1"}, "mirot-b-ins1-node1");
         daemon_.SetHook([](const SeenRequest& r) -> std::optional<HookReply> {
           // Matching the body as well as the target fails the unmount of one volume and leaves
           // that of the other to the model.
           if (r.target == "/v1/volumes/umount" && r.body.find("mirot-a-") != std::string::npos) {
             return HookReply{500, "device busy"};
           }
           return std::nullopt;
         });
       },
       "error response from server, device busy"},
  };
  for (const auto& c : cases) {
    // Clears the hook as well as the records, so a case does not inherit the daemon failures of an
    // earlier one. The runner and its directories are shared by the cases.
    daemon_.SetHook(nullptr);
    daemon_.Reset();
    c.prepare();
    std::vector<std::string> args = {"volume", "remove"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_.Run(args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // This message goes on with the volume's printed metadata, so just its beginning is compared:
    // rfind with position 0 can match at the start alone. The case leaves want empty because it is
    // not used.
    if (std::string(c.what) == "no stored configuration") {
      EXPECT_EQ(
          r.out.rfind(R"({"status":"failed","errorMsg":"get user config from metadata failed.meta:map[string]string{)",
                      0),
          0u)
          << r.out;
    } else {
      EXPECT_EQ(r.out, Failed(c.want)) << c.what;
    }
  }
  // The failing case above still removed the other volume.
  EXPECT_FALSE(daemon_.Get("mirot-b-ins1-node1").has_value());
  EXPECT_TRUE(daemon_.Get("mirot-a-ins1-node1").has_value());
}

TEST_F(VolumeRemoveTest, RemoveNeverDeletesOutsideTheMountBase) {
  // Stored mount paths that are not the volume's own directory under the
  // mount base: the volume is deleted, the directories stay.
  const std::string a = "mirot-a-ins1-node1";
  const std::string b = "mirot-b-ins1-node1";
  const std::string victim = run_.root() + "/victim";
  // This path ends in b's own file name, so it is accepted for the unmount, but it lies outside
  // the mount base and is therefore not removed. victim does not end in a's file name, so the
  // generated path is used for a instead.
  const std::string elsewhere = run_.root() + "/elsewhere/" + utils::VolumeFileName(b);
  for (const auto& d : {victim, elsewhere}) {
    fs::create_directories(d);
    std::ofstream(d + "/keep") << "x";
  }
  auto ra = Record(run_, Cfg("a"), {"ins1"}, "container", a);
  ra.Metadata["mountpoint"] = victim;
  daemon_.Put(ra);
  auto rb = Record(run_, Cfg("b"), {"ins1"}, "container", b);
  rb.Metadata["mountpoint"] = elsewhere;
  daemon_.Put(rb);
  RunResult r = run_.Run({"volume", "remove", "--instance-id", "ins1"});
  // Neither volume is mounted, and the command still succeeds, because an unmount of something not
  // mounted counts as done.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(daemon_.Get(a).has_value());
  EXPECT_FALSE(daemon_.Get(b).has_value());
  EXPECT_TRUE(fs::exists(victim + "/keep"));
  EXPECT_TRUE(fs::exists(elsewhere + "/keep"));
  // The unmount of a went to its own path, that of b to the stored one.
  auto umounts = daemon_.Requests("POST", "/v1/volumes/umount");
  std::string all;
  for (const auto& u : umounts) all += u.body;
  EXPECT_NE(all.find(MountPath(a)), std::string::npos);
  EXPECT_NE(all.find(elsewhere), std::string::npos);
  // The closing quote makes the search match a path that ends in victim, as it would inside a JSON
  // body.
  EXPECT_EQ(all.find(victim + "\""), std::string::npos);
}

TEST_F(VolumeRemoveTest, DeleteAcrossTheCluster) {
  const std::string mine = "mirot-data-ins1-node1";
  const std::string shared = "mirot-shr-node2";
  SetUpVolume(Cfg("data"), {"ins1"}, mine);
  daemon_.Put(Record(run_, Cfg("shr", "1g", "shared"), {"ins1", "ins2"}, "container", shared), "node2");
  auto far = Record(run_, Cfg("far"), {"ins1"}, "container", "mirot-far-ins1-node3");
  far.Metadata["hostname"] = "node3";
  daemon_.Put(far, "node3");
  // node3 is left out of the hosts, which makes the volume stored under it one of an offline node.
  daemon_.SetHosts({"node1", "node2"});
  // Stores the shared volume again with "node2" as its host name, since the record made above was
  // not told its node. The lambda changes a copy and returns it.
  daemon_.Put(
      [&] {
        auto v = daemon_.Get(shared).value();
        v.Metadata["hostname"] = "node2";
        return v;
      }(),
      "node2");
  // The volume is mounted elsewhere; unmount it here first so the model lets it go.
  ASSERT_EQ(umount2(MountPath(mine).c_str(), 0), 0);

  RunResult r = run_.Run({"volume", "delete", "--instance-id", "ins1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(daemon_.Get(mine).has_value());
  EXPECT_FALSE(fs::exists(LockFile(mine)));
  // Another instance still uses the volume, so delete just takes ins1 off its list and the record
  // stays.
  EXPECT_EQ(daemon_.Get(shared)->Metadata["instance-id"], R"(["ins2"])");
  // The volume of an offline node is skipped.
  EXPECT_TRUE(daemon_.Get("mirot-far-ins1-node3").has_value());
  auto deletes = daemon_.Requests("DELETE", "/v1/volumes");
  // One request is enough: the shared volume is kept for ins2 and the one on node3 is skipped.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body,
            core::Sprintf(R"({"volumename":"%s","recursive":false,"force":false,"localnode":false})", mine));
  auto inspects = daemon_.Requests("GET", "/v1/volumes");
  // One inspection each for the private and the shared volume. They ask with "localnode":false
  // because the shared one lies on node2.
  ASSERT_EQ(inspects.size(), 2u);
  for (const auto& i : inspects) EXPECT_NE(i.body.find(R"("localnode":false)"), std::string::npos);
}

TEST_F(VolumeRemoveTest, DeleteByNameAndFailures) {
  SetUpVolume(Cfg("a"), {"ins1"}, "mirot-a-ins1-node1");
  SetUpVolume(Cfg("b"), {"ins1"}, "mirot-b-ins1-node1");
  // b stays mounted, which does no harm to the first run because the volume name narrows it to a.
  ASSERT_EQ(umount2(MountPath("mirot-a-ins1-node1").c_str(), 0), 0);
  RunResult r = run_.Run({"volume", "delete", "--instance-id", "ins1", "--volume-name", "a"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(daemon_.Get("mirot-a-ins1-node1").has_value());
  EXPECT_TRUE(daemon_.Get("mirot-b-ins1-node1").has_value());

  // The error text ends with the parent process id of the tool, and the parent is this test
  // process.
  const int me = static_cast<int>(getpid());
  r = run_.Run({"volume", "delete", "--instance-id", "ins1", "--volume-name", "zzz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed(core::Sprintf(
                       "instanceID: ins1, volume: zzz, err: no matching volume of instanceID:ins1, ppid: %d", me)));
  r = run_.Run({"volume", "delete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failed("get instance-id from parameter failed"));

  // A volume the daemon no longer knows counts as deleted, lock file included.
  daemon_.SetHook([](const SeenRequest& q) -> std::optional<HookReply> {
    // The record of b is still stored and listed; its inspection alone says that it does not
    // exist, as if it had gone in between.
    if (q.method == "GET" && q.target == "/v1/volumes") return HookReply{400, "Volume mirot-b-ins1-node1 not exist"};
    return std::nullopt;
  });
  r = run_.Run({"volume", "delete", "--instance-id", "ins1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(LockFile("mirot-b-ins1-node1")));
  // A failed daemon request ends the command with its text inside.
  daemon_.SetHook([](const SeenRequest& q) -> std::optional<HookReply> {
    // Delete needs this list of nodes to know which volumes it can reach, so a failure here ends
    // the command.
    if (q.target == "/v1/maintain/listhostname") return HookReply{500, "no store"};
    return std::nullopt;
  });
  r = run_.Run({"volume", "delete", "--instance-id", "ins1"});
  EXPECT_EQ(r.status, 1);
  // No volume name was given, so its place in the message stays empty.
  EXPECT_EQ(r.out, Failed(core::Sprintf(
                       "instanceID: ins1, volume: , err: error response from server, no store, ppid: %d", me)));
}

}  // namespace
