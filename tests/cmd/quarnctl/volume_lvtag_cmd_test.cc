// The LV-tag fallback of "quarnctl volume setup": the daemon does not know the
// volume, the node's logical volumes (the LVM stand-in's "lvs") carry its tag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/quarnctl/cli/volume_commands.h"
#include "core/fmt.h"
#include "support/tree_paths.h"
#include "volume/tag.h"
#include "volume_test_util.h"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Runs setup with a replacement lvs on the child's PATH and a daemon model that starts without
// volumes, then checks the printed mount directories, the create requests and the mounts. A test
// first writes tags with TagFor and SetLvs, since setup reads them while it runs, and passes Env
// so that the child finds them. Three outcomes are covered: the tag's mount path is taken over,
// the tag is left aside for the generated path, or its configuration conflicts and setup fails.
class VolumeLvTagTest : public ::testing::Test {
 protected:
  VolumeLvTagTest() : run_(QuarnctlBinary(QUARNCTL_TEST_TOOL)), daemon_(run_.sock_path(), kNode, kAlias) {}

  RunResult Setup(const std::string& env, const std::string& instance,
                  const std::map<std::string, std::string>& extra_env = {}) {
    return run_.Run({"volume", "setup", "--env", env, "--instance-id", instance}, extra_env);
  }
  // The path setup generates when it follows no stored one; the tests compare against it to tell
  // the two outcomes apart.
  std::string MountPath(const std::string& volume) const {
    return run_.mount_dir() + "/" + utils::VolumeFileName(volume);
  }

  // Has to precede daemon_, whose constructor takes the socket path from it.
  QuarnctlRunner run_;
  VolumeDaemonModel daemon_;
};

// The LVM stand-in, installed as "lvs" in a directory put first on PATH, with
// one volume group holding logical volumes with the given tags.
class LvsStandIn {
 public:
  explicit LvsStandIn(const std::string& root) : bin_(root + "/lvmbin"), state_(root + "/lvmstate") {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    // create_symlink throws if the link exists, so one root can hold just one of these objects.
    fs::create_symlink(testsupport::SourcePath("/tools/lvm/lvm_standin.py"), bin_ + "/lvs");
  }
  // Rewrites the whole state file, so a second call replaces the earlier logical volumes instead
  // of adding to them.
  void SetLvs(const std::map<std::string, std::string>& lv_tags) {
    std::string lvs;
    // The map iterates by name, so the takeover test's entries are written as lv-bad, lv-data,
    // lv-other. The comma goes before each entry but the first, which keeps the JSON well formed.
    for (const auto& [lv, tag] : lv_tags) {
      if (!lvs.empty()) lvs += ",";
      lvs += core::Sprintf(R"(%q:{"uuid":"u-%s","extents":256,"tags":[%q]})", lv, lv, tag);
    }
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the tool is started.
    std::ofstream(state_ + "/lvm.json")
        << R"({"pvs":{},"seq":1,"vgs":{"pool1":{"uuid":"vg-uuid","pvs":[],"tags":[],"seqno":1,"lvs":{)" << lvs
        << "}}}}";
  }
  // The directory goes in front of the inherited PATH, so this lvs is found first while other
  // programs stay reachable.
  std::map<std::string, std::string> Env() const {
    return {{"PATH", bin_ + ":" + std::getenv("PATH")}, {"QUARN_LVM_STATE", state_}};
  }
  // Tells a query that gave no usable tag from one that was never made. The log is not cleared
  // here, so after a first call the answer stays true for later runs.
  bool Called() const { return fs::exists(state_ + "/calls.log"); }

 private:
  std::string bin_;
  std::string state_;
};

// The instance list is fixed to ["old"], an id that no test passes to setup; the conflict test
// expects to see it again in the error message.
std::string TagFor(const std::string& volume, const utils::UserConfig& cfg, const std::string& mountpoint) {
  volume::TagInfo t;
  t.Name = volume;
  t.Namespace = "mirot";
  t.VolumeType = cfg.VolumeType;
  t.FsType = cfg.FsType;
  t.Size = "1GB";
  t.LvName = utils::VolumeFileName("mirot/" + volume);
  t.MetaData = std::map<std::string, std::string>{
      {"user-config", utils::EncodeUserConfig(cfg)}, {"mountpoint", mountpoint}, {"instance-id", R"(["old"])"}};
  auto tag = t.genVolumeTag();
  EXPECT_TRUE(tag.ok());
  return *tag;
}

TEST_F(VolumeLvTagTest, LvTagTakeover) {
  const std::string name = "mirot-data-ins1-node1";
  const std::string sha = utils::VolumeFileName(name);
  LvsStandIn lvm(run_.root());
  utils::UserConfig stored = Cfg("data");
  stored.Model = "container";
  // The tag's mount path is the volume's own name in another base directory:
  // it is taken over.
  const std::string taken = run_.root() + "/oldbase/" + sha;
  // lv-other carries the tag of a different volume and lv-bad a malformed one. Neither may stop
  // setup from finding the tag on lv-data.
  lvm.SetLvs({{"lv-other", TagFor("mirot-x-ins1-node1", stored, "/x")},
              {"lv-bad", "QUARN.%%%"},
              {"lv-data", TagFor(name, stored, taken)}});
  RunResult r = Setup(Env({Cfg("data")}), "ins1", lvm.Env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(lvm.Called());
  EXPECT_EQ(Parse<cli::SetupResponse>(r.out).MountDir, (std::vector<std::string>{taken + ":/c/data"}));
  auto creates = daemon_.Requests("POST", "/v1/volumes/create");
  // A taken-over volume still goes through one create, since the daemon has no record of it, and
  // that record then holds the tag's mount path.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(daemon_.Get(name)->Metadata["mountpoint"], taken);
  EXPECT_TRUE(IsMountPoint(taken));

  // A tag whose mount path is not the volume's own is not followed.
  daemon_.Reset();
  // The directory exists, so the path is turned down for its last element, "etc-like" instead of
  // the volume's file name, and not for being absent.
  fs::create_directories(run_.root() + "/etc-like");
  lvm.SetLvs({{"lv-data", TagFor(name, stored, run_.root() + "/etc-like")}});
  RunResult again = Setup(Env({Cfg("data")}), "ins1", lvm.Env());
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Parse<cli::SetupResponse>(again.out).MountDir, (std::vector<std::string>{MountPath(name) + ":/c/data"}));
  EXPECT_FALSE(IsMountPoint(run_.root() + "/etc-like"));
}

TEST_F(VolumeLvTagTest, FailingLvsMeansNoTag) {
  // The query fails: no tag is found and the volume is created afresh at its
  // generated path.
  const std::string name = "mirot-data-ins1-node1";
  LvsStandIn lvm(run_.root());
  utils::UserConfig stored = Cfg("data");
  // The path is of the kind the takeover test follows. Had the tag been read, the printed
  // directory would lie under oldbase.
  lvm.SetLvs({{"lv-data", TagFor(name, stored, run_.root() + "/oldbase/" + utils::VolumeFileName(name))}});
  auto env = lvm.Env();
  env["QUARN_LVM_FAULTS"] = R"([{"cmd":"lvs","nth":0,"action":"fail","stderr":"  Locking failed.\n"}])";
  RunResult r = Setup(Env({Cfg("data")}), "ins1", env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(lvm.Called());
  EXPECT_EQ(Parse<cli::SetupResponse>(r.out).MountDir, (std::vector<std::string>{MountPath(name) + ":/c/data"}));
  EXPECT_EQ(daemon_.Get(name)->Metadata["mountpoint"], MountPath(name));
}

TEST_F(VolumeLvTagTest, LvTagThatConflictsFailsEveryTry) {
  const std::string name = "mirot-data-ins1-node1";
  LvsStandIn lvm(run_.root());
  // The tag says "retain" while Cfg("data") asks for "delete". Its mount path is the volume's own,
  // so the path is no reason to leave the tag aside.
  utils::UserConfig stored = Cfg("data", "1g", "private", "retain");
  lvm.SetLvs({{"lv-data", TagFor(name, stored, MountPath(name))}});
  RunResult r = Setup(Env({Cfg("data")}), "ins1", lvm.Env());
  EXPECT_EQ(r.status, 1);
  // The error text prints the tag's metadata, so this map needs exactly the three entries that
  // TagFor writes.
  std::map<std::string, std::string> meta = {
      {"instance-id", R"(["old"])"}, {"mountpoint", MountPath(name)}, {"user-config", utils::EncodeUserConfig(stored)}};
  EXPECT_EQ(Parse<cli::SetupResponse>(r.out).ErrorMsg,
            core::Sprintf("check consistent with lv %v error, volume %s is exist and parameter \"deletePolicy\" "
                          "conflict with current setup.old:\"retain\",new:\"delete\";",
                          meta, name));
  // The conflict is found before the daemon is asked to create anything.
  EXPECT_TRUE(daemon_.Requests("POST", "/v1/volumes/create").empty());
}

}  // namespace
