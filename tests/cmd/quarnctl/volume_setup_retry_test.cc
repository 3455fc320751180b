// "quarnctl volume setup" paths that fail a volume's setup and retry it, and
// the LV-tag fallback. The tool under test is built with a short pause
// between tries; everything else is the product's code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/quarnctl/cli/volume_commands.h"
#include "core/fmt.h"
#include "volume_test_util.h"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Makes the setup of single volumes fail and counts requests to show that each failing volume gets
// three tries, whatever the cause. Failures come from a hook that answers in the daemon's place,
// or from records and mounts seeded before the run; a hook that returns nullopt lets the model
// handle the request. The tool's final message holds the last error of each failed volume, each
// closed by ";", and one failure makes the whole run fail.
class VolumeSetupRetryTest : public ::testing::Test {
 protected:
  VolumeSetupRetryTest() : run_(QuarnctlBinary(QUARNCTL_TEST_TOOL)), daemon_(run_.sock_path(), kNode, kAlias) {}

  RunResult Setup(const std::string& env, const std::string& instance,
                  const std::map<std::string, std::string>& extra_env = {}) {
    return run_.Run({"volume", "setup", "--env", env, "--instance-id", instance}, extra_env);
  }
  std::string MountPath(const std::string& volume) const {
    return run_.mount_dir() + "/" + utils::VolumeFileName(volume);
  }
  static bool Contains(const std::string& body, const std::string& part) {
    return body.find(part) != std::string::npos;
  }

  // Declared before daemon_, whose constructor takes its socket path from here.
  QuarnctlRunner run_;
  VolumeDaemonModel daemon_;
};

TEST_F(VolumeSetupRetryTest, FailedCreatesAreRetriedAndJoined) {
  daemon_.SetHook([](const SeenRequest& r) -> std::optional<HookReply> {
    if (r.target != "/v1/volumes/create") return std::nullopt;
    for (const char* n : {"mirot-a-ins1-node1", "mirot-b-ins1-node1"}) {
      // Matches the request's own name field with its quotes, so a volume name that appears
      // elsewhere in the body does not trigger the failure. Creates for "c" fall through to the
      // model and succeed.
      if (r.body.find(std::string("\"name\":\"") + n + "\"") != std::string::npos) {
        return HookReply{500, core::Sprintf("create failed for %s", n)};
      }
    }
    return std::nullopt;
  });
  RunResult r = Setup(Env({Cfg("a"), Cfg("b"), Cfg("c")}), "ins1");
  EXPECT_EQ(r.status, 1);
  auto resp = Parse<cli::SetupResponse>(r.out);
  EXPECT_EQ(resp.Status, "failed");
  // Both lists are null although "c" was set up: a partly failed run reports no mounts at all.
  EXPECT_NE(r.out.find(R"("mountdir":null,"volumes":null)"), std::string::npos) << r.out;
  const std::string ea = "error response from server, create failed for mirot-a-ins1-node1;";
  const std::string eb = "error response from server, create failed for mirot-b-ins1-node1;";
  // The order of the two errors is not fixed, so either one is accepted.
  EXPECT_TRUE(resp.ErrorMsg == ea + eb || resp.ErrorMsg == eb + ea) << resp.ErrorMsg;

  int creates_a = 0, creates_b = 0, creates_c = 0;
  for (const auto& q : daemon_.Requests("POST", "/v1/volumes/create")) {
    // Contains yields a bool, which adds 1 for a match and 0 otherwise.
    creates_a += Contains(q.body, "\"mirot-a-ins1-node1\"");
    creates_b += Contains(q.body, "\"mirot-b-ins1-node1\"");
    creates_c += Contains(q.body, "\"mirot-c-ins1-node1\"");
  }
  // Retries belong to a volume, not to the run: "a" and "b" use up three tries each, while "c" is
  // created once and not repeated on their account.
  EXPECT_EQ(creates_a, 3);
  EXPECT_EQ(creates_b, 3);
  EXPECT_EQ(creates_c, 1);
  // A failed create leaves no mount directory; the volume that worked stays set up.
  EXPECT_FALSE(fs::exists(MountPath("mirot-a-ins1-node1")));
  EXPECT_FALSE(fs::exists(MountPath("mirot-b-ins1-node1")));
  EXPECT_TRUE(IsMountPoint(MountPath("mirot-c-ins1-node1")));
}

TEST_F(VolumeSetupRetryTest, LvcreateFailureDeletesTheVolumeAgain) {
  const std::string name = "mirot-data-ins1-node1";
  // The hook stores the record anew on every create, so each try has something to delete and the
  // cleanup can be counted per try.
  daemon_.SetHook([&](const SeenRequest& r) -> std::optional<HookReply> {
    if (r.target != "/v1/volumes/create") return std::nullopt;
    // The daemon keeps a half-made record behind its failure.
    daemon_.Put(Record(run_, Cfg("data"), {"ins1"}, "container", name));
    return HookReply{500, "exec lvcreate failed, err: Volume group \"pool1\" has insufficient free space"};
  });
  RunResult r = Setup(Env({Cfg("data")}), "ins1");
  EXPECT_EQ(r.status, 1);
  // The message is the create failure. The deletes that follow it succeed and add nothing to the
  // text.
  EXPECT_EQ(Parse<cli::SetupResponse>(r.out).ErrorMsg,
            "error response from server, exec lvcreate failed, err: Volume group \"pool1\" has insufficient free "
            "space;");
  EXPECT_EQ(daemon_.Requests("POST", "/v1/volumes/create").size(), 3u);
  auto deletes = daemon_.Requests("DELETE", "/v1/volumes");
  // Three creates and three deletes: the cleanup belongs to the try, so a later try does not start
  // from the half-made record.
  ASSERT_EQ(deletes.size(), 3u);
  for (const auto& d : deletes) {
    EXPECT_EQ(d.body, core::Sprintf(R"({"volumename":"%s","recursive":false,"force":false,"localnode":true})", name));
  }
  EXPECT_FALSE(daemon_.Get(name).has_value());
  EXPECT_FALSE(fs::exists(MountPath(name)));
  // Each try ends with create and delete: no mount request ever went out.
  EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/mount").empty());
}

TEST_F(VolumeSetupRetryTest, OtherFailuresOfATry) {
  // A shared volume's name has no instance in it, so the ins1 run meets the records that some
  // cases seed for ins0.
  const std::string name = "mirot-data-node1";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"inspect fails",
       [&] {
         daemon_.SetHook([](const SeenRequest& r) -> std::optional<HookReply> {
           if (r.method == "GET" && r.target == "/v1/volumes") return HookReply{500, "store unavailable"};
           return std::nullopt;
         });
       },
       core::Sprintf("inspect volume error,volume name:\"%s\",err: error response from server, store unavailable;",
                     name)},
      {"answer for another volume",
       [&] {
         // The answer has status 200 but names a different volume. The tool compares the names and
         // treats the mismatch as a failure.
         daemon_.SetHook([](const SeenRequest& r) -> std::optional<HookReply> {
           if (r.method == "GET" && r.target == "/v1/volumes") return HookReply{200, R"({"volumeName":"other"})"};
           return std::nullopt;
         });
       },
       core::Sprintf("volume name internal error!vol: \"%s\", response: \"other\";", name)},
      {"mounted elsewhere",
       [&] {
         types::VolumeResponse rec = Record(run_, Cfg("data", "1g", "shared"), {"ins0"}, "container", name);
         // Mount points are keyed by node name, and this one differs from the path the tool
         // generates for the volume.
         rec.MountPoint["node1"] = "/elsewhere";
         daemon_.Put(rec);
       },
       "internal error.volume info : &types.VolumeResponse{"},
      {"read-only shared volume",
       [&] {
         daemon_.Put(Record(run_, Cfg("data", "1g", "shared"), {"ins0"}, "container", name));
         MountFor(daemon_, MountPath(name), true, name);
       },
       core::Sprintf("mount property of volume (%s:%s) has been changed to Read-only mode;", name, MountPath(name))},
  };
  for (const auto& c : cases) {
    // The hook of the previous case must go before prepare runs, since the last two cases install
    // none and need the model's real answers.
    daemon_.SetHook(nullptr);
    daemon_.Reset();
    daemon_.ClearRequests();
    c.prepare();
    RunResult r = Setup(Env({Cfg("data", "1g", "shared")}), "ins1");
    EXPECT_EQ(r.status, 1) << c.what;
    auto resp = Parse<cli::SetupResponse>(r.out);
    // Compared as a prefix because the "mounted elsewhere" message goes on to print the entire
    // record.
    EXPECT_EQ(resp.ErrorMsg.substr(0, c.want.size()), c.want) << c.what;
    if (c.want.rfind("internal error.volume info", 0) == 0) {
      // the record as the daemon sent it: no driver details (null), metadata present
      EXPECT_NE(resp.ErrorMsg.find("DriverInfo:map[string]string(nil), Metadata:map[string]string{"), std::string::npos)
          << resp.ErrorMsg;
    }
    // One inspect per try gives three. The list request has a different target and is not counted
    // here.
    EXPECT_EQ(daemon_.Requests("GET", "/v1/volumes").size(), 3u) << c.what;
    // These failures are all found before anything is changed, so no create, unmount or update may
    // follow, not even for the read-only mount.
    EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/create").empty()) << c.what;
    EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/umount").empty()) << c.what;
    EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/update").empty()) << c.what;
  }
}

}  // namespace
