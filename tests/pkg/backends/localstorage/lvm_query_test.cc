/*
 * Checks the path from the text that LVM commands print to the topology the backend works with:
 * parsers split report lines into records, an assembling step joins them with file systems, mounts
 * and tags, and queries run the commands and may keep the result in a cache. Parser tests feed
 * recorded or hand-written text. Fixture tests make groups on loop devices, where checks of
 * recorded calls and injected faults run only without real LVM. The last tests swap the commands
 * on PATH or the host's mount table, both process-wide, so each puts the old state back before it
 * ends.
 */
#include "pkg/backends/localstorage/lvm_query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fake_host.h"
#include "lvm_test_env.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "support/lvm/lvm_standin.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"
#include "util/env.h"

namespace localstorage {
namespace {

using quarntest::RunCapture;

// The golden records of real LVM2, by command line.
struct Golden {
  // Kept in file order, because Out counts repeated runs of one command line by their position.
  std::vector<nlohmann::json> records;
  Golden() {
    std::ifstream f(testsupport::SourcePath("/tests/pkg/backends/localstorage/golden/lvm2_2.03_pv_vg.json"));
    // A file that cannot be opened reads as empty input, on which parse throws, so a test using
    // Golden fails at once instead of running on no records.
    auto j = nlohmann::json::parse(f);
    for (auto& r : j["records"]) records.push_back(r);
  }
  // The stdout of the nth record (0-based among matches) whose command line joined by blanks is cmd.
  std::string Out(const std::string& cmd, int nth = 0) const {
    for (const auto& r : records) {
      std::string joined;
      for (const auto& a : r["args"]) {
        if (!joined.empty()) joined += ' ';
        joined += a.get<std::string>();
      }
      // The count goes down only on a match, since && skips nth-- otherwise: with nth 1 the first
      // match lowers it to 0 and the second is returned.
      if (joined == cmd && nth-- == 0) return r["stdout"].get<std::string>();
    }
    // A function with a return value cannot use ASSERT macros, so the failure is recorded here and
    // the caller goes on with empty text.
    ADD_FAILURE() << "no golden record " << cmd;
    return "";
  }
};

// Replaces each occurrence and searches on behind the inserted text, so a replacement that
// contains the pattern is not replaced again. The pattern must not be empty: it would match at
// every position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Serves as a lookup key, so it must equal the recorded arguments joined by single blanks; the ";"
// stands bare because no shell is involved.
const char kVgsAll[] = "vgs --unquoted --noheadings --nameprefix --units m -o all --separator ;";

TEST(LvmReport, NamePrefixedVgsOfRealLvm) {
  Golden g;
  // Index 1 picks the second run of this command line, the one recorded with two groups.
  auto recs = ParseNamePrefixedReport(g.Out(kVgsAll, 1));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("LVM2_VG_NAME"), "@VG@");
  EXPECT_EQ(recs[0].at("LVM2_VG_SIZE"), "180.00m");
  // 180.00m over 45 extents makes extents of 4 MiB, which is why sizes in these tests move in
  // steps of 4.
  EXPECT_EQ(recs[0].at("LVM2_VG_EXTENT_COUNT"), "45");
  // Two tags joined by ","; the value is cut at its first "=".
  EXPECT_EQ(recs[0].at("LVM2_VG_TAGS"), "QUARN.c2Vjb25k+/x,QUARN.eyJOYW1lIjoidjEifQ");
  EXPECT_EQ(recs[1].at("LVM2_VG_NAME"), "@VG2@");
  EXPECT_EQ(recs[1].at("LVM2_VG_TAGS"), "");
  // A separator handled wrongly would merge or split fields and change this count.
  EXPECT_EQ(recs[0].size(), 35u);
  auto vg = VolumeGroupFromReport(recs[1]);
  EXPECT_EQ(vg.Name, "@VG2@");
  EXPECT_EQ(vg.Tag, "");
  // No VGs, no LVs: no records.
  EXPECT_TRUE(ParseNamePrefixedReport(g.Out("lvs --unquoted --noheadings --nameprefix --units m -o all --separator ;"))
                  .empty());
}

// Each line gives at most one record, and a line without any "=" gives none. Of "QUARN.ab==" only
// "QUARN.ab" survives, which is why full tags have to come from a separate query. Blanks around a
// value are dropped, so " lv1 " becomes "lv1".
TEST(LvmReport, EdgeCases) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<ReportRecord> want;
  } cases[] = {
      {"empty", "", {}},
      {"blanks and breaks", " \n\n ", {}},
      {"empty tag", "  LVM2_VG_NAME=vg1;LVM2_VG_TAGS=\n", {{{"LVM2_VG_NAME", "vg1"}, {"LVM2_VG_TAGS", ""}}}},
      {"no pair", "  LVM2_VG_NAME\nLVM2_VG_NAME=vg2\n", {{{"LVM2_VG_NAME", "vg2"}}}},
      {"cut at =",
       "LVM2_LV_TAGS=QUARN.ab==;LVM2_LV_NAME= lv1 ",
       {{{"LVM2_LV_TAGS", "QUARN.ab"}, {"LVM2_LV_NAME", "lv1"}}}},
      {"later key wins", "A=1;A=2;B=3", {{{"A", "2"}, {"B", "3"}}}},
      {"lines in order", "A=1\nA=2\n\nA=3", {{{"A", "1"}}, {{"A", "2"}}, {{"A", "3"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNamePrefixedReport(c.out), c.want) << c.name;
}

class LvmQueryTest : public LvmTest {};

// The parser drops lines whose device is not a block device on this host, so the placeholders in
// the recorded text are first replaced by two loop devices that exist.
TEST_F(LvmQueryTest, PvscanOfRealLvm) {
  Golden g;
  std::string d1 = lvm_->MakeLoopDevice(10), d2 = lvm_->MakeLoopDevice(10);
  auto sub = [&](std::string s) {
    return Replace(Replace(Replace(Replace(s, "@PV1@", d1), "@PV2@", d2), "@VG2@", "vgb"), "@VG@", "vga");
  };
  // Orphans: the seventh word is no VG name.
  auto pvs = ParsePvscanUuid(sub(g.Out("pvscan -u", 0)));
  ASSERT_EQ(pvs.size(), 2u);
  // A line reads "PV dev with UUID id VG name", which puts the name seventh. Without a group,
  // "lvm2" comes sixth and the opening of the size bracket seventh. Group is therefore not empty
  // for an orphan; it is just a text that matches no group.
  EXPECT_EQ(pvs.at(d1).Group, "[200.00");
  // In two VGs.
  pvs = ParsePvscanUuid(sub(g.Out("pvscan -u", 1)));
  ASSERT_EQ(pvs.size(), 2u);
  EXPECT_EQ(pvs.at(d1).Name, d1);
  EXPECT_EQ(pvs.at(d1).Device, d1);
  EXPECT_EQ(pvs.at(d1).Group, "vga");
  EXPECT_EQ(pvs.at(d2).Group, "vgb");
  // 32 characters in groups of 6-4-4-4-4-4-6 plus 6 hyphens make 38.
  EXPECT_EQ(pvs.at(d1).UUID.size(), 38u);
  EXPECT_NE(pvs.at(d1).UUID, pvs.at(d2).UUID);
  // Nothing found.
  EXPECT_TRUE(ParsePvscanUuid(g.Out("pvscan -u", 3)).empty());
}

// Only the first line is good. The others name a missing path, a plain file and a directory, or
// stop after six words, one short of the group name; the closing line is the summary.
TEST_F(LvmQueryTest, PvscanLinesThatGiveNoPv) {
  std::string d1 = lvm_->MakeLoopDevice(10);
  std::string file = lvm_->dir() + "/plain-file";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // parser looks at it.
  std::ofstream(file) << "x";
  std::string out =
      "  PV " + d1 +
      " with UUID aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg    VG vg1   lvm2 [1.00 GiB / 1.00 GiB free]\n"
      "  PV /dev/quarn-missing with UUID aaaaaa-bbbb-cccc-dddd-eeee-ffff-hhhhhh    VG vg1   lvm2 [1.00 GiB / 0 free]\n"
      "  PV " +
      file +
      " with UUID aaaaaa-bbbb-cccc-dddd-eeee-ffff-iiiiii    VG vg1   lvm2 [1.00 GiB / 0 free]\n"
      "  PV " +
      lvm_->dir() +
      " with UUID aaaaaa-bbbb-cccc-dddd-eeee-ffff-jjjjjj    VG vg1   lvm2 [1.00 GiB / 0 free]\n"
      "  PV " +
      d1 +
      " with UUID short VG\n"
      "  Total: 1 [1.00 GiB] / in use: 1 [1.00 GiB] / in no VG: 0 [0   ]\n";
  auto pvs = ParsePvscanUuid(out);
  ASSERT_EQ(pvs.size(), 1u);
  // The short line names the same device, so accepting it would have replaced this UUID with
  // "short".
  EXPECT_EQ(pvs.at(d1).UUID, "aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg");
  EXPECT_EQ(pvs.at(d1).Group, "vg1");
}

// A line counts only with exactly two words: lv2 has no tag and lv3 has three words, so both are
// dropped. Several tags joined by "," are still one word, and runs of blanks separate like a
// single one.
TEST(LvmReport, TwoWordLines) {
  auto m = ParseTwoWordLines("  lv1 QUARN.a,QUARN.b\n  lv2\n  lv3 t1 t2\n\n  lv4   T4  \n");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"lv1", "QUARN.a,QUARN.b"}, {"lv4", "T4"}}));
  EXPECT_TRUE(ParseTwoWordLines("").empty());
}

// The join uses two keys: file systems and mount points are found by device-mapper path, tags by
// LV name. The second record has no match in any of them and must come out with empty fields
// instead of failing.
TEST(LvmReport, AssembleLogicalVolumes) {
  std::vector<ReportRecord> recs = {
      {{"LVM2_LV_NAME", "lv1"},
       {"LVM2_VG_NAME", "vg1"},
       {"LVM2_LV_DM_PATH", "/dev/mapper/vg1-lv1"},
       {"LVM2_LV_SIZE", "1024.00m"},
       {"LVM2_LV_TAGS", "QUARN.ab"},
       {"LVM2_LV_PATH", "/dev/vg1/lv1"}},
      {{"LVM2_LV_NAME", "lv2"},
       {"LVM2_VG_NAME", "vg1"},
       {"LVM2_LV_DM_PATH", "/dev/mapper/vg1-lv2"},
       {"LVM2_LV_SIZE", "m"}},
  };
  auto lvs = AssembleLogicalVolumes(recs, {{"/dev/mapper/vg1-lv1", "ext4"}}, {{"/dev/mapper/vg1-lv1", {"/a", "/b"}}},
                                    {{"lv1", "QUARN.ab=="}});
  ASSERT_EQ(lvs.size(), 2u);
  const auto& lv1 = lvs.at("lv1");
  EXPECT_EQ(lv1.Group, "vg1");
  // "1024.00m" loses its fraction and gets the unit MB.
  EXPECT_EQ(lv1.Size, "1024MB");
  EXPECT_EQ(lv1.FsType, "ext4");
  EXPECT_EQ(lv1.MountPoints, (std::vector<std::string>{"/a", "/b"}));
  // The tag map wins over the report, whose value was cut to "QUARN.ab".
  EXPECT_EQ(lv1.Tag, "QUARN.ab==");
  EXPECT_EQ(lv1.LvPath, "/dev/vg1/lv1");
  // A size without a number is passed through unchanged.
  EXPECT_EQ(lvs.at("lv2").Size, "m");
  EXPECT_EQ(lvs.at("lv2").FsType, "");
  EXPECT_TRUE(lvs.at("lv2").MountPoints.empty());
}

TEST_F(LvmQueryTest, TopologyFromTheStandin) {
  // Two devices of 600 MiB, because the 1024m volume below does not fit on one of them.
  std::string vg = MakeVg("topo", 2, 600);
  std::string vg2 = MakeVg("topob", 1, 100);
  // Ends in "==", which the report parser cuts off, so the full text can only come back through
  // the tag query.
  const std::string tag = "QUARN.eyJOYW1lIjoidjEifQ==";
  ASSERT_TRUE(LVMlvCreate(vg, "tlv1", "1024m", 0, tag).ok());
  ASSERT_TRUE(LVMlvCreate(vg, "tlv2", "20m", 0, "").ok());
  ASSERT_TRUE(LVMlvCreate(vg2, "tlv3", "8m", 0, "").ok());
  std::string dev = LogicalDevice(vg, "tlv1");
  ASSERT_EQ(RunCapture({"mkfs.ext4", "-q", "-F", dev}).first, 0);
  SettleDevices();
  std::string m1 = lvm_->dir() + "/m1", m2 = lvm_->dir() + "/m2";
  std::filesystem::create_directories(m1);
  std::filesystem::create_directories(m2);
  ASSERT_EQ(RunCapture({"mount", dev, m1}).first, 0);
  ASSERT_EQ(RunCapture({"mount", dev, m2}).first, 0);
  auto topo = queryVolumeGroupsTopo();
  // Unmounted before the first check of the result: a failing ASSERT returns from the test and
  // would leave the volume mounted and impossible to remove.
  RunCapture({"umount", m2});
  RunCapture({"umount", m1});
  ASSERT_TRUE(topo.ok()) << topo.err().message();
  ASSERT_TRUE(topo->count(vg));
  const auto& t = topo->at(vg);
  EXPECT_EQ(t.Vg->Name, vg);
  EXPECT_EQ(t.Pvs.size(), 2u);
  for (const auto& [d, pv] : t.Pvs) {
    EXPECT_EQ(pv.Group, vg);
    EXPECT_EQ(pv.Device, d);
  }
  ASSERT_EQ(t.Lvs.size(), 2u);
  const auto& lv1 = t.Lvs.at("tlv1");
  EXPECT_EQ(lv1.Size, "1024MB");
  EXPECT_EQ(lv1.Tag, tag);  // restored from the tag query: the report cut it at "="
  EXPECT_EQ(lv1.DevicePath, dev);
  EXPECT_EQ(lv1.LvPath, LvPath(vg, "tlv1"));
  EXPECT_EQ(lv1.FsType, "ext4");
  EXPECT_EQ(lv1.MountPoints, (std::vector<std::string>{m1, m2}));
  EXPECT_EQ(t.Lvs.at("tlv2").Size, "20MB");
  EXPECT_EQ(t.Lvs.at("tlv2").Tag, "");
  EXPECT_EQ(topo->at(vg2).Lvs.size(), 1u);
  EXPECT_EQ(topo->at(vg2).Pvs.size(), 1u);

  // The simple form skips the logical volumes: the group holds two, yet its map is empty, while
  // its physical volumes are still filled in.
  auto simple = QueryVolumeGroupsTopoSimple();
  ASSERT_TRUE(simple.ok());
  EXPECT_TRUE(simple->at(vg).Lvs.empty());
  EXPECT_EQ(simple->at(vg).Pvs.size(), 2u);

  auto one = QueryVolumeGroupByVg(vg2);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Vg->Name, vg2);
  EXPECT_EQ(one->Lvs.count("tlv3"), 1u);
  auto none = QueryVolumeGroupByVg(lvm_->VgName("absent"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().message(), "vg " + lvm_->VgName("absent") + " not exist");
  EXPECT_TRUE(none.err().Is(core::ErrorKind::kNotFound));

  // The map is keyed by the bare LV name without its group, so the volumes here have different
  // names across both groups. An untagged volume has no entry at all, rather than an empty one.
  auto tags = LvmQueryLvTag();
  EXPECT_EQ(tags.at("tlv1"), tag);
  EXPECT_EQ(tags.count("tlv2"), 0u);

  for (const char* lv : {"tlv1", "tlv2"}) ASSERT_TRUE(LVMlvRemove(vg, lv).ok());
  ASSERT_TRUE(LVMlvRemove(vg2, "tlv3").ok());
}

TEST_F(LvmQueryTest, CacheIsFilledOnlyBySuccessfulScans) {
  // The cache belongs to the process, so what an earlier test stored must go first. An empty cache
  // then answers with an empty map, not with an error.
  ResetVgTopologyCacheForTest();
  auto cached = QueryCachedLogicalVolumes();
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->empty());
  std::string vg = MakeVg("cache");
  ASSERT_TRUE(LVMlvCreate(vg, "clv1", "8m", 0, "").ok());
  // Leaves only the calls of the refresh itself, so that its first four can be compared below.
  if (!Real()) lvm_->ClearCalls();
  // A core::Error is true when it holds a failure, so ASSERT_FALSE on one demands success, here
  // and in the other tests.
  ASSERT_FALSE(QueryVolumeGroupsToCache());
  EXPECT_EQ(QueryCachedLogicalVolumes()->count("clv1"), 1u);
  auto before = GetVgTopologyCache();
  if (!Real()) {
    auto calls = lvm_->Calls();
    // Checked before the resize, which would otherwise pad a shorter list with empty entries.
    // Later calls of the refresh are left open.
    ASSERT_GE(calls.size(), 4u);
    calls.resize(4);
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"vgscan"},
                                                            {"pvscan"},
                                                            {"lvscan"},
                                                            {"vgs", "--unquoted", "--noheadings", "--nameprefix",
                                                             "--units", "m", "-o", "all", "--separator", ";"}}));
  }
  // Makes the cache outdated on purpose: LVM no longer has clv1, so a failed refresh that still
  // touched the cache would show as a missing entry.
  ASSERT_TRUE(LVMlvRemove(vg, "clv1").ok());
  if (!Real()) {
    // Each scan fails in its own round; clearing the faults first keeps the one of the round
    // before from answering instead.
    for (const char* cmd : {"vgscan", "pvscan", "lvscan"}) {
      lvm_->ClearFaults();
      lvm_->AddFault(cmd, 1, "fail", "  boom\n");
      core::Error err = QueryVolumeGroupsToCache();
      ASSERT_TRUE(err) << cmd;
      EXPECT_TRUE(err.message().starts_with(std::string("exec ") + cmd + " err:Failed to execute: " + cmd + " []"))
          << err.message();
      EXPECT_TRUE(err.message().ends_with("boom\n, detail:")) << err.message();
      // The cache keeps the earlier topology.
      EXPECT_EQ(GetVgTopologyCache(), before);
      EXPECT_EQ(QueryCachedLogicalVolumes()->count("clv1"), 1u);
    }
    lvm_->ClearFaults();
    // The LV query comes after the scans and vgs, so this shows that a late failure stores no
    // half-built topology either.
    lvm_->AddFault("lvs", 1, "fail", "  boom\n");
    core::Error err = QueryVolumeGroupsToCache();
    ASSERT_TRUE(err);
    EXPECT_TRUE(
        err.message().starts_with("lvs query failed, err: Failed to execute: lvs [--unquoted --noheadings "
                                  "--nameprefix --units m -o all --separator ;]"))
        << err.message();
    EXPECT_EQ(GetVgTopologyCache(), before);
    lvm_->ClearFaults();
  }
  ASSERT_FALSE(QueryVolumeGroupsToCache());
  // A successful refresh replaces the old content instead of merging into it, so the removed
  // volume is gone.
  EXPECT_EQ(QueryCachedLogicalVolumes()->count("clv1"), 0u);
  ResetVgTopologyCacheForTest();
}

// Three outcomes are kept apart: a volume that exists gives true, one missing from a known group
// gives false without an error, and an unknown group is an error.
TEST_F(LvmQueryTest, LogicalVolumeExist) {
  std::string vg = MakeVg("exist");
  ASSERT_TRUE(LVMlvCreate(vg, "elv1", "8m", 0, "").ok());
  auto r = LogicalVolumeExist(LvPath(vg, "elv1"));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_TRUE(*r);
  r = LogicalVolumeExist(LvPath(vg, "nolv"));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_FALSE(*r);
  // Set just before the failing query, so the one queued message counted below can only come from
  // it.
  auto m = std::make_shared<LVMMsgManager>();
  SetLVMMsgManager(m);
  r = LogicalVolumeExist(LvPath(lvm_->VgName("novg"), "lv"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().contains("not found"));
  EXPECT_EQ(m->QueuedMsgs().size(), 1u);
  if (!Real()) {
    EXPECT_EQ(lvm_->Calls("lvs").front(),
              (std::vector<std::string>{"lvs", LvPath(vg, "elv1"), "-o", "lv_name", "--noheading"}));
  }
  ASSERT_TRUE(LVMlvRemove(vg, "elv1").ok());
}

TEST_F(LvmQueryTest, LvTagQueryGivesAnEmptyMapOnFailure) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  std::string vg = MakeVg("tagq");
  ASSERT_TRUE(LVMlvCreate(vg, "qlv1", "8m", 0, "").ok());
  EXPECT_EQ(LvmQueryLvTag().count("qlv1"), 0u);  // no tags, no entry
  ASSERT_FALSE(LvAddTag(vg, "qlv1", "T"));
  EXPECT_EQ(LvmQueryLvTag().at("qlv1"), "T");
  // Without a queue manager (the tool's process) the failure is only logged.
  lvm_->AddFault("lvs", 1, "fail", "  Volume group \"x\" not found\n");
  EXPECT_TRUE(LvmQueryLvTag().empty());
  auto m = std::make_shared<LVMMsgManager>();
  SetLVMMsgManager(m);
  lvm_->AddFault("lvs", 1, "fail", "  Volume group \"x\" not found\n");
  // The caller still sees only an empty map; the failure shows in the one message queued for the
  // sync loop.
  EXPECT_TRUE(LvmQueryLvTag().empty());
  EXPECT_EQ(m->QueuedMsgs().size(), 1u);
  EXPECT_EQ(lvm_->Calls("lvs").back(), (std::vector<std::string>{"lvs", "-o", "lv_name,lv_tags", "--noheading"}));
  lvm_->ClearFaults();
  ASSERT_TRUE(LVMlvRemove(vg, "qlv1").ok());
}

// A command that succeeds but prints more than the asked name is an error, not a "yes". The
// message quotes the output with its outer blanks trimmed and the inner line break kept.
TEST_F(LvmQueryTest, LogicalVolumeExistWithTwoWords) {
  std::string bin = lvm_->dir() + "/fixed-lvs";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin + "/lvs");
    f << "#!/bin/sh\nprintf '  lv1\\n  lv2\\n'\n";
  }
  std::filesystem::permissions(bin + "/lvs", std::filesystem::perms::owner_all);
  // Copied into a string first, because setenv may invalidate the pointer that getenv returned.
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  auto r = LogicalVolumeExist("/dev/vg/lv1");
  // Restored before any ASSERT can leave the test, or later tests would run the fake lvs.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "invalid lvpath /dev/vg/lv1, actual lv1\n  lv2");
}

// The LV query reads the file-system types, then the mount table, then the
// tags. Stand-ins of lvs and lsblk log their calls; the host's mount table
// notes its reading in the same log.
TEST(LvmQueryOrder, FileSystemsThenMountsThenTags) {
  const std::string dir = testsupport::MakeTempDir("quarn-qorder-");
  const std::string log = dir + "/order";
  // The stream is a temporary that closes at the end of its statement; a script still open for
  // writing could not be executed.
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(dir + "/" + name, std::filesystem::perms::owner_all);
  };
  // Answers two different queries: the full report carries the tag "cut", the tag query
  // "QUARN.tag==", so the final Tag tells which source won.
  script("lvs", "echo \"lvs $*\" >> " + log +
                    "\n"
                    "case \"$*\" in\n"
                    "  *'-o all'*) echo '  LVM2_LV_NAME=lv1;LVM2_VG_NAME=vg;LVM2_LV_DM_PATH=/dev/mapper/vg-lv1;"
                    "LVM2_LV_SIZE=8.00m;LVM2_LV_TAGS=cut' ;;\n"
                    "  *) echo '  lv1 QUARN.tag==' ;;\n"
                    "esac\n");
  script("lsblk", "echo lsblk >> " + log + "\necho '/dev/mapper/vg-lv1 ext4'\n");
  FakeHost host(true);
  // Runs when the table is read, not when it is set, so its log line lands at the true place among
  // the commands.
  host.SetMountTable([&] {
    std::ofstream(log, std::ios::app) << "mounts\n";
    return core::Result<std::string>("/dev/mapper/vg-lv1 /m ext4 rw 0 0\n");
  });
  util::ScopedEnv scope(&host);
  std::string old_path = getenv("PATH");
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  auto lvs = QueryLogicalVolumes();
  setenv("PATH", old_path.c_str(), 1);
  std::stringstream order;
  order << std::ifstream(log).rdbuf();
  std::filesystem::remove_all(dir);
  // Comparing the whole log also rules out extra or repeated queries.
  EXPECT_EQ(order.str(),
            "lvs --unquoted --noheadings --nameprefix --units m -o all --separator ;\n"
            "lsblk\n"
            "mounts\n"
            "lvs -o lv_name,lv_tags --noheading\n");
  ASSERT_TRUE(lvs.ok()) << lvs.err().message();
  const auto& lv = lvs->at("lv1");
  EXPECT_EQ(lv.FsType, "ext4");
  EXPECT_EQ(lv.MountPoints, std::vector<std::string>{"/m"});
  EXPECT_EQ(lv.Tag, "QUARN.tag==");
}

// Mount points are grouped by device in table order, so /dev/a collects /x and /z around the line
// of /dev/b.
TEST(LvmQueryMounts, MountTableMap) {
  FakeHost host;
  util::ScopedEnv scope(&host);
  host.SetMountTable("/dev/a /x ext4 rw 0 0\n/dev/b /y ext4 rw 0 0\n/dev/a /z ext4 rw 0 0\n");
  auto m = lvmQueryMountTables();
  EXPECT_EQ(m["/dev/a"], (std::vector<std::string>{"/x", "/z"}));
  EXPECT_EQ(m["/dev/b"], (std::vector<std::string>{"/y"}));
  // A line with a seventh field gives no entry. As with an unreadable table below, the caller gets
  // an empty map and no error.
  host.SetMountTable("/dev/a /x ext4 rw 0 0 extra\n");
  EXPECT_TRUE(lvmQueryMountTables().empty());
  host.FailMountTable("open /proc/mounts: no such file or directory");
  EXPECT_TRUE(lvmQueryMountTables().empty());
}

}  // namespace
}  // namespace localstorage
