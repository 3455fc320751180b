// The volume-group model without LVM: its JSON form (the pool's private data),
// the options of a new group, the device-UUID list, the device checks, the
// registry, and the lsof parser of the who-uses report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "pkg/backends/localstorage/logical_volume.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/backends/localstorage/volume_group.h"
#include "pkg/backends/localstorage/who_uses.h"
#include "support/temp_dir.h"

namespace localstorage {
namespace {

// The stored text is compared whole, so a change in key order, in a default or in how an empty
// container prints fails here. The group is then decoded again to show that the stored form is
// enough to rebuild it, apart from the tag.
TEST(VolumeGroupModel, NewGroupDefaultsAndJsonForm) {
  auto vg = NewVolumeGroup("gold");
  // Empty lists and maps print as null, not as [] or {}, and Entrust and Stripe are strings that
  // hold "true" or "false", not JSON booleans.
  EXPECT_EQ(core::json::Marshal(*vg),
            R"({"LvPool":null,"Name":"gold","Size":0,"FreeSize":0,"Entrust":"false","Stripe":"true","StripeNum":0,)"
            R"("PreAlloc":null,"PvPool":null,"PvToUUID":null})");
  vg->tag = "QUARN.gold.false.true.0.";
  vg->Size = 2048;
  vg->FreeSize = 1024;
  // The devices and the PreAlloc keys are given out of alphabetical order on purpose: the list
  // must keep /dev/sdc before /dev/sdb, while the maps must come out sorted, aa before zz.
  vg->PvPool = {"/dev/sdc", "/dev/sdb"};
  vg->PvToUUID = {{"/dev/sdc", "u2"}, {"/dev/sdb", "u1"}};
  vg->PreAlloc = {{"zz", 10}, {"aa", 20}};
  LogicalVolume lv;
  lv.Name = "lv1";
  lv.Path = "/dev/gold/lv1";
  lv.Device = "/dev/mapper/gold-lv1";
  lv.VgName = "gold";
  lv.Size = 512;
  lv.HostName = "nodeA";
  lv.Created = true;
  lv.CreateTime = "2024-01-02T03:04:05Z";
  vg->LvPool["lv1"] = lv;
  auto data = vg->ConvertToStore();
  ASSERT_TRUE(data.ok());
  // Declared order, maps in key order, the tag not stored.
  EXPECT_EQ(*data,
            R"({"LvPool":{"lv1":{"Name":"lv1","Path":"/dev/gold/lv1","Device":"/dev/mapper/gold-lv1","VgName":"gold",)"
            R"("Size":512,"Status":"","HostName":"nodeA","Created":true,"CreateTime":"2024-01-02T03:04:05Z"}},)"
            R"("Name":"gold","Size":2048,"FreeSize":1024,"Entrust":"false","Stripe":"true","StripeNum":0,)"
            R"("PreAlloc":{"aa":20,"zz":10},"PvPool":["/dev/sdc","/dev/sdb"],)"
            R"("PvToUUID":{"/dev/sdb":"u1","/dev/sdc":"u2"}})");

  // A decoded copy starts from the defaults and takes every key present.
  auto back = DecodeVolumeGroup(*data, "default");
  ASSERT_TRUE(back.ok()) << back.err().message();
  EXPECT_EQ((*back)->Name, "gold");
  EXPECT_EQ((*back)->LvPool.at("lv1"), lv);
  EXPECT_EQ((*back)->PvToUUID, vg->PvToUUID);
  // A decoded group has no tag, so one must be set before restoreUUIDMap is called, which gives an
  // error for an empty tag.
  EXPECT_EQ((*back)->tag, "");
  // The second argument is only the name to fall back on. The full record above kept its own
  // "gold", while this one has no Name key and so becomes "default"; the missing Stripe and
  // Entrust keep the values of a new group.
  auto partial = DecodeVolumeGroup(R"({"Size":5})", "default");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ((*partial)->Name, "default");
  EXPECT_EQ((*partial)->Size, 5);
  EXPECT_EQ((*partial)->Stripe, "true");
  EXPECT_EQ((*partial)->Entrust, "false");
  // Cut-off JSON and a value of the wrong type are both errors; neither is passed over in favour
  // of the defaults.
  EXPECT_FALSE(DecodeVolumeGroup("{", "x").ok());
  EXPECT_FALSE(DecodeVolumeGroup(R"({"Size":"big"})", "x").ok());
}

// Options run from left to right. A single value is overwritten by a later option, so Entrust goes
// from "true" to "false", but VgWithPV appends, so /dev/d lands after the first three devices. Its
// argument is split at spaces, tabs and newlines, and runs of them or blanks at the ends give no
// empty entries.
TEST(VolumeGroupModel, OptionsApplyInOrder) {
  VgManager m;
  auto vg = m.CreateVolumeGroup(
      "gold", {VgWithTag("T"), VgWithEntrust("true"), VgWithStripe("false"), VgWithPV(" /dev/a\t/dev/b  \n/dev/c "),
               VgWithStripeNum(7), VgWithPV("/dev/d"), VgWithEntrust("false")});
  ASSERT_TRUE(vg.ok());
  EXPECT_EQ((*vg)->tag, "T");
  EXPECT_EQ((*vg)->Entrust, "false");
  EXPECT_EQ((*vg)->Stripe, "false");
  EXPECT_EQ((*vg)->StripeNum, 7);
  EXPECT_EQ((*vg)->PvPool, (std::vector<std::string>{"/dev/a", "/dev/b", "/dev/c", "/dev/d"}));
}

TEST(VolumeGroupModel, Registry) {
  VgManager m;
  ASSERT_TRUE(m.CreateVolumeGroup("gold", {}).ok());
  auto again = m.CreateVolumeGroup("gold", {VgWithTag("T")});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().message(), "vg gold already exist");
  EXPECT_TRUE(again.err().Is(core::ErrorKind::kExists));
  // The refused create must not touch the registered group: its option would have set the tag to
  // "T".
  EXPECT_EQ(m.GetVolumeGroup("gold")->tag, "");
  m.DeleteVolumeGroup("gold");
  // Deleting a name that is no longer registered does nothing, so callers need not look it up
  // first.
  m.DeleteVolumeGroup("gold");
  EXPECT_EQ(m.GetVolumeGroup("gold"), nullptr);

  // The package lookup before the registry exists, and after.
  ResetVgManagerForTest();
  // Without a process-wide registry the lookup gives an ordinary not-found error.
  auto none = GetVolumeGroup("gold");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().message(), "vg gold not exist");
  EXPECT_TRUE(none.err().Is(core::ErrorKind::kNotFound));
  LVMMsgManager::Options loop;
  // An hour is far longer than the test runs, so the queue should not come due during it.
  loop.queue_interval = std::chrono::hours(1);
  auto made = NewVgManager(loop);
  ASSERT_NE(GetLVMMsgManager(), nullptr);
  auto first_loop = GetLVMMsgManager();
  ASSERT_TRUE(made->CreateVolumeGroup("silver", {}).ok());
  EXPECT_TRUE(GetVolumeGroup("silver").ok());
  // A second registry replaces both process-wide instances.
  NewVgManager(loop);
  EXPECT_NE(GetLVMMsgManager(), first_loop);
  // The new registry starts empty: groups of the replaced one are not carried over.
  EXPECT_FALSE(GetVolumeGroup("silver").ok());
  // Leaves no process-wide instance behind for later tests in the same process.
  ResetVgManagerForTest();
  EXPECT_EQ(GetLVMMsgManager(), nullptr);
}

// Pairs are written as device:uuid and joined with "+", with no separator for an empty map. The
// same list is the sixth dot-separated part of a tag, from which restoreUUIDMap reads it back.
TEST(VolumeGroupModel, DeviceUUIDList) {
  EXPECT_EQ(FormatDeviceUUIDList({}), "");
  EXPECT_EQ(FormatDeviceUUIDList({{"/dev/sdb", "u1"}}), "/dev/sdb:u1");
  EXPECT_EQ(FormatDeviceUUIDList({{"/dev/sdb", "u1"}, {"/dev/sdc", "u2"}}), "/dev/sdb:u1+/dev/sdc:u2");
  // Both orders of two pairs read back to the same map.
  for (const char* list : {"/dev/sdb:u1+/dev/sdc:u2", "/dev/sdc:u2+/dev/sdb:u1"}) {
    VolumeGroup vg("gold");
    vg.tag = std::string("QUARN.gold.false.true.2.") + list;
    ASSERT_FALSE(vg.restoreUUIDMap()) << list;
    EXPECT_EQ(vg.PvToUUID, (std::map<std::string, std::string>{{"/dev/sdb", "u1"}, {"/dev/sdc", "u2"}}));
  }
}

// A tag is split at dots: "QUARN.gold.false.true.0." has an empty sixth part and
// "QUARN.gold.true.false.0" has only five, and both are accepted with an empty map. A list entry
// must split at ":" into exactly two pieces, so /dev/b with one and /dev/x:a:b with three are
// refused.
TEST(VolumeGroupModel, RestoreUUIDMapFailures) {
  struct Case {
    std::string tag;
    std::string want;  // "" = success
    std::map<std::string, std::string> map;
  } cases[] = {
      {"QUARN.gold.false.true.0.", "", {}},
      {"QUARN.gold.true.false.0", "", {}},  // no device list
      {"", "invalid tag  of vg gold when restor", {}},
      {"QUARN.gold.maybe.true.0.", "invalid tag QUARN.gold.maybe.true.0. of vg gold when restor", {}},
      {"QUARN.gold.false.true.2./dev/a:u1+/dev/b", "invalid tag filed /dev/b when restore vg gold", {{"/dev/a", "u1"}}},
      {"QUARN.gold.false.true.1./dev/x:a:b", "invalid tag filed /dev/x:a:b when restore vg gold", {}},
      // a dot in the list makes a seventh part: the list is not read
      {"QUARN.gold.false.true.1./dev/x.y:u1", "", {}},
  };
  for (const auto& c : cases) {
    VolumeGroup vg("gold");
    vg.tag = c.tag;
    core::Error err = vg.restoreUUIDMap();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.tag << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.tag;
    }
    // The map is checked after failures too. Pairs are stored as they are read, so with
    // "/dev/a:u1+/dev/b" the first pair stays in the map although the call fails on the second.
    EXPECT_EQ(vg.PvToUUID, c.map) << c.tag;
  }
}

// The form of the path is judged before the device itself: "-ff" gets the path error even when a
// block device is asked for. Starting with /dev/ is not enough, as /dev/../tmp/x leads out of it
// and is refused.
TEST(VolumeGroupModel, PoolDeviceChecks) {
  testsupport::TempDir dir("quarn-devcheck");
  std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    std::string device;
    bool block;
    std::string want;  // "" = accepted
  } cases[] = {
      {"/dev/null", false, ""},  // under /dev: enough where no LVM command gets it
      {"/dev/null", true, "device /dev/null in vg gold is not a block device"},
      {"/dev/quarn-no-such-device", true, "device /dev/quarn-no-such-device in vg gold not exist"},
      {"--all", false, "device --all in vg gold is not a device path under /dev"},
      {"-ff", true, "device -ff in vg gold is not a device path under /dev"},
      {file, false, "device " + file + " in vg gold is not a device path under /dev"},
      {"/dev/../tmp/x", false, "device /dev/../tmp/x in vg gold is not a device path under /dev"},
      {"dev/sdb", false, "device dev/sdb in vg gold is not a device path under /dev"},
      {"", false, "device  in vg gold is not a device path under /dev"},
  };
  for (const auto& c : cases) {
    core::Error err = CheckPoolDevice(c.device, "gold", c.block);
    // An accepted device gives an error value with an empty message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.message(), c.want) << c.device;
  }
  // The kinds differ so that callers can tell a well-formed path with no device behind it from an
  // argument that is no device path at all.
  EXPECT_TRUE(CheckPoolDevice("/dev/quarn-no-such-device", "gold", true).Is(core::ErrorKind::kNotFound));
  EXPECT_TRUE(CheckPoolDevice("--all", "gold", true).Is(core::ErrorKind::kInvalid));
}

TEST(VolumeGroupModel, MiBOfDigits) {
  EXPECT_EQ(MiBOf("1020"), 1020);
  EXPECT_EQ(MiBOf(""), 0);
  // A number beyond the int64_t range is held at the maximum and does not wrap to a small or
  // negative size.
  EXPECT_EQ(MiBOf("99999999999999999999999"), std::numeric_limits<int64_t>::max());
}

TEST(LogicalVolumeModel, NewRecordCarriesItsCreationTime) {
  auto lv = NewLogicalVolume("lv1");
  EXPECT_EQ(lv.Name, "lv1");
  EXPECT_FALSE(lv.Created);
  EXPECT_EQ(lv.Size, 0);
  EXPECT_EQ(lv.Path, "");
  // 2006-01-02T15:04:05 followed by Z or a zone offset
  ASSERT_GE(lv.CreateTime.size(), 20u) << lv.CreateTime;
  EXPECT_EQ(lv.CreateTime[10], 'T');
  // The date and time take 19 characters. "Z" makes 20 and an offset such as +02:00 makes 25, so
  // no fraction of a second may appear.
  EXPECT_TRUE(lv.CreateTime.substr(19) == "Z" || lv.CreateTime.size() == 25) << lv.CreateTime;
}

// Rows are split at blanks: the first field is the command, the second the PID and the ninth the
// name. So "/mnt/vol/a file" is kept as "/mnt/vol/a", "short" has a PID but no name, and "lonely",
// with no PID, is dropped. Rows of the same command are gathered under one key in report order.
TEST(WhoUses, LsofReportParser) {
  std::map<std::string, std::vector<std::string>> pids, names;
  ParseLsofReport(
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "bash     4242 root  cwd    DIR  253,3     4096    2 /mnt/vol\n"
      "sleep    4243 root    3r   REG  253,3        5   12 /mnt/vol/a file\n"
      "bash     4250 root  cwd    DIR  253,3     4096    2 /mnt/vol/d\n"
      "short    9\n"
      "lonely\n"
      "\n",
      pids, names);
  EXPECT_EQ(pids, (std::map<std::string, std::vector<std::string>>{
                      {"bash", {"4242", "4250"}}, {"sleep", {"4243"}}, {"short", {"9"}}}));
  EXPECT_EQ(names, (std::map<std::string, std::vector<std::string>>{{"bash", {"/mnt/vol", "/mnt/vol/d"}},
                                                                    {"sleep", {"/mnt/vol/a"}}}));
  pids.clear();
  names.clear();
  // A heading with no rows and no final newline must not be taken for a process called COMMAND.
  ParseLsofReport("COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME", pids, names);
  EXPECT_TRUE(pids.empty());
}

TEST(WhoUses, ReportPrintsAsAReferenceToItsRecord) {
  UserInfoOfLv info;
  info.LvName = "/dev/mapper/gold-lv1";
  info.MountPoint = {"/mnt/a"};
  info.FsPath = {"dm-3", "/sys/fs/ext4/dm-3/"};
  info.Pids = {{"bash", {"1"}}};
  info.Name = {{"bash", {"/mnt/a"}}};
  // The record is passed by address, which gives the leading "&" in the expected text.
  EXPECT_EQ(core::Sprintf("%#v", &info),
            "&localstorage.UserInfoOfLv{LvName:\"/dev/mapper/gold-lv1\", MountPoint:[]string{\"/mnt/a\"}, "
            "FsPath:[]string{\"dm-3\", \"/sys/fs/ext4/dm-3/\"}, Pids:map[string][]string{\"bash\":[]string{\"1\"}}, "
            "Name:map[string][]string{\"bash\":[]string{\"/mnt/a\"}}}");
}

}  // namespace
}  // namespace localstorage
