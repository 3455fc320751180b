// The pool driver "vg" on the LVM stand-in (or real LVM2) with loop devices,
// reached through the pool functions and pool records as the engine reaches
// it, with the pools saved in the real etcd.
#include "pkg/backends/localstorage/vg_driver.h"

#include <unistd.h>

#include <filesystem>

#include "backend_test_env.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "volume/tag.h"

namespace localstorage {
namespace {

using Argv = std::vector<std::string>;
using clustermanager::PoolOptions;

// The tests compare the places where a pool's state lives: the registered group (Group), the
// private data of the pool record (PoolPrivate), the data store (StoredPrivate) and LVM itself.
// Most operations have to leave them in agreement, and a refused one has to leave them as they
// were.
class VgDriverTest : public BackendTest {
 protected:
  // The report line of "vgs ... -o all" that the creation check runs.
  static Argv VgsAll() {
    return {"vgs", "--unquoted", "--noheadings", "--nameprefix", "--units", "m", "-o", "all", "--separator", ";"};
  }
  // A VG made directly in LVM with the given tag ("" for none).
  std::string MakeTaggedVg(const std::string& suffix, const std::string& device, const std::string& tag) {
    std::string vg = lvm_->VgName(suffix);
    // Uses the metadata area of the driver's own pvcreate, so that sizes agree with groups the
    // driver makes: a 200 MiB device gives 180 MB.
    EXPECT_EQ(lvm_->Run({"pvcreate", "-y", "--metadatasize", "16m", device}), 0);
    Argv argv = {"vgcreate", "-y", vg, device};
    if (!tag.empty()) argv.insert(argv.end(), {"--addtag", tag});
    EXPECT_EQ(lvm_->Run(argv), 0);
    // Keeps the set-up commands out of the call lists that tests compare exactly.
    if (!Real()) lvm_->ClearCalls();
    return vg;
  }
  // Goes through the encoder of the volume code, so a restore can decode the result. The pool's
  // name is stored as the volume type.
  static std::string VolumeTag(const std::string& name, const std::string& pool) {
    volume::TagInfo info;
    info.Name = name;
    info.Namespace = "ns1";
    info.VolumeType = pool;
    info.FsType = "ext4";
    info.Size = "8MB";
    auto tag = info.genVolumeTag();
    EXPECT_TRUE(tag.ok());
    return *tag;
  }
  // The PV UUID of a device as pvscan -u reports it.
  static std::string PvUUID(const std::string& device) {
    auto pvs = QueryPhysicalVolumes();
    EXPECT_TRUE(pvs.ok());
    auto it = pvs->find(device);
    // A device that is no physical volume gives an empty string, so the comparison in the test
    // fails instead of reading past the map.
    return it == pvs->end() ? std::string() : it->second.UUID;
  }
  // Runs a pool operation of a registered pool under its lock, as the pool
  // requests do.
  core::Error OnPool(const std::string& name, const std::function<core::Error(clustermanager::ResourcePool&)>& op) {
    auto pool = pools_->GetPool(name);
    if (!pool.ok()) return pool.err();
    (*pool)->Lock();
    // The operation runs while the lock is held and must not take it again. Its error is kept
    // until after the unlock, so a failing operation does not leave the pool locked.
    core::Error err = op(**pool);
    (*pool)->UnLock();
    return err;
  }
  // Simulates a restart of the host process: the registries start empty.
  void Restart(const std::string& pool) {
    // Only memory is reset: the pool record goes and a new manager takes the place of the old one,
    // while the groups in LVM stay for a restore to find.
    pools_->DeletePool(pool);
    LVMMsgManager::Options loop;
    loop.queue_interval = std::chrono::milliseconds(20);
    // An hour keeps the timed check from running LVM commands in the middle of a test; a queued
    // sync is still picked up within about 20 ms.
    loop.sync_interval = std::chrono::hours(1);
    vgs_ = NewVgManager(loop);
  }
};

TEST_F(VgDriverTest, CreateMakesTheGroupWithItsTagAndPublishesIt) {
  std::string name = lvm_->VgName("mk");
  std::string d1 = lvm_->MakeLoopDevice(200), d2 = lvm_->MakeLoopDevice(200);
  ASSERT_FALSE(clustermanager::ResourcePoolCreate(name, PoolOpts(name, d1 + " " + d2)));
  auto vg = Group(name);
  ASSERT_NE(vg, nullptr);
  if (!Real()) {
    // The order matters. The first two queries are the creation check. UUIDs exist only after
    // pvcreate, so pvscan runs again, and the tag that contains them can then be given to vgcreate
    // itself; the group is never in LVM without its tag. The sizes are read last, from the
    // finished group.
    std::vector<Argv> want = {
        VgsAll(),
        {"pvscan", "-u"},
        {"pvcreate", "-y", "--metadatasize", "16m", d1, d2},
        {"pvscan", "-u"},
        {"vgcreate", "-y", name, d1, d2, "--addtag", vg->tag},
        {"vgs", name, "-o", "vg_size,vg_free", "--noheading", "--units", "m"},
    };
    EXPECT_EQ(lvm_->Calls(), want);
  }
  EXPECT_EQ(vg->PvPool, (Argv{d1, d2}));
  // With striping on, the count is the number of devices.
  EXPECT_EQ(vg->StripeNum, 2);
  EXPECT_EQ(vg->Entrust, "false");
  EXPECT_EQ(vg->Stripe, "true");
  EXPECT_EQ(vg->PvToUUID, (std::map<std::string, std::string>{{d1, PvUUID(d1)}, {d2, PvUUID(d2)}}));
  // The parts after the name are entrust, stripe and stripe count, followed by the list that pairs
  // devices with UUIDs.
  EXPECT_EQ(vg->tag, "QUARN." + name + ".false.true.2." + FormatDeviceUUIDList(vg->PvToUUID));
  EXPECT_EQ(VgTags(name), vg->tag);
  // Two devices of 180 MB usable each.
  EXPECT_EQ(vg->Size, 360);
  EXPECT_EQ(vg->FreeSize, 360);
  EXPECT_EQ(PoolPrivate(name), *vg->ConvertToStore());
  // The instance start saves the new pool at once.
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore(name, clustermanager::kPoolSyncAdd, false, true));
  EXPECT_EQ(StoredPrivate(name), *vg->ConvertToStore());
  // The device list of the tag reads back to the same map.
  VolumeGroup again(name);
  again.tag = vg->tag;
  ASSERT_FALSE(again.restoreUUIDMap());
  // The second group knew only its name and tag, so this shows that the tag alone is enough to
  // recover the map after a restart.
  EXPECT_EQ(again.PvToUUID, vg->PvToUUID);
}

// Refusals come in two stages. Malformed names and paths, among them any that LVM would read as an
// option, and a missing or empty device list are refused before any command. Blank-only devices
// with striping, and paths that are missing or no block device, are found only after the check has
// queried LVM.
TEST_F(VgDriverTest, CreateRefusesBeforeRegistering) {
  std::string name = lvm_->VgName("bad");
  std::string d1 = lvm_->MakeLoopDevice(100);
  struct Case {
    std::string pool;
    PoolOptions opts;
    std::string want;
    bool lvm_queried;  // the creation check ran before the refusal
  } cases[] = {
      {name, {{"entrust", "false"}}, "There are no devices in vg " + name + " when create", false},
      {name, {{"devices", ""}}, "There are no devices in vg " + name + " when create", false},
      {name,
       {{"devices", "   "}, {"stripe", "true"}},
       "there are no devices in vg " + name + ", but enable stripe",
       true},
      {"1gold", {{"devices", d1}}, "invaid pool name: 1gold", false},
      {"--all", {{"devices", d1}}, "invaid pool name: --all", false},
      {name, {{"devices", d1 + " --all"}}, "device --all in vg " + name + " is not a device path under /dev", false},
      {name, {{"devices", "/tmp/x"}}, "device /tmp/x in vg " + name + " is not a device path under /dev", false},
      {name, {{"devices", "/dev/null"}}, "device /dev/null in vg " + name + " is not a block device", true},
      {name, {{"devices", "/dev/quarn-none"}}, "device /dev/quarn-none in vg " + name + " not exist", true},
  };
  VGDriver driver;
  for (const auto& c : cases) {
    if (!Real()) lvm_->ClearCalls();
    // Calls the driver directly, so a refusal can be judged by the group registry alone, with no
    // pool record involved.
    auto r = driver.Create(c.pool, c.opts);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.err().message(), c.want);
    EXPECT_FALSE(GetVolumeGroup(c.pool).ok()) << c.want;
    if (Real()) continue;
    // nothing but the creation check's queries ran
    auto calls = lvm_->Calls();
    // The two are the vgs report and pvscan.
    EXPECT_EQ(calls.size(), c.lvm_queried ? 2u : 0u) << c.want;
  }
  // No case left a group behind in LVM either.
  EXPECT_FALSE(VgExists(name));
}

TEST_F(VgDriverTest, CreateOfARegisteredOrForeignGroupFails) {
  std::string name = lvm_->VgName("twice");
  auto devs = MakePool(name);
  // Goes to the driver itself, because ResourcePoolCreate on a pool that is already registered
  // leads to Update and would not reach this refusal.
  auto r = VGDriver().Create(name, PoolOpts(name, devs[0]));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "vg " + name + " already exist");
  // The failed second create must not take the first registration with it.
  EXPECT_TRUE(GetVolumeGroup(name).ok());

  // A group LVM has that is not entrusted (as after a restart of the host).
  std::string foreign = MakeVg("foreign");
  // The device given is a fresh one, so the refusal rests on the group's name alone.
  auto f = clustermanager::ResourcePoolCreate(foreign, PoolOpts(foreign, lvm_->MakeLoopDevice(100)));
  EXPECT_EQ(f.message(), "the lvm " + foreign + " is exist, but not entrust");
  EXPECT_FALSE(GetVolumeGroup(foreign).ok());
  EXPECT_FALSE(pools_->PoolExist(foreign));

  // An entrusted group LVM does not have.
  std::string absent = lvm_->VgName("absent");
  auto a = clustermanager::ResourcePoolCreate(absent, PoolOpts(absent, lvm_->MakeLoopDevice(100), "true"));
  // The reverse of the case before: an entrusted group has to exist in LVM already, and the driver
  // does not make it.
  EXPECT_EQ(a.message(), "entrust vg " + absent + " not exist");
  EXPECT_FALSE(GetVolumeGroup(absent).ok());
}

TEST_F(VgDriverTest, CreateAdoptsAnEntrustedGroup) {
  std::string d1 = lvm_->MakeLoopDevice(200), d2 = lvm_->MakeLoopDevice(100);
  // The tag ends in an empty device list, which an entrusted group may keep.
  std::string name = MakeTaggedVg("ent", d1, "QUARN." + lvm_->VgName("ent") + ".true.false.0.");
  // Configured with another device: an entrusted group only gets a warning.
  ASSERT_FALSE(clustermanager::ResourcePoolCreate(name, PoolOpts(name, d2, "true", "false")));
  auto vg = Group(name);
  ASSERT_NE(vg, nullptr);
  EXPECT_EQ(vg->tag, "QUARN." + name + ".true.false.0.");
  // The configured device is recorded although LVM has d1 in the group.
  EXPECT_EQ(vg->PvPool, Argv{d2});
  EXPECT_EQ(vg->StripeNum, 0);
  // Read from LVM: the 200 MiB device gives 180, while the configured one of 100 MiB would have
  // given 80.
  EXPECT_EQ(vg->Size, 180);
  EXPECT_EQ(VgTags(name), "QUARN." + name + ".true.false.0.");  // never re-tagged
  EXPECT_TRUE(LogHas("vg(" + name + ") Entrust is true, the devices are not same with lvm on node"));
  if (!Real()) {
    // Adopting only reads; nothing is made or changed in LVM.
    EXPECT_TRUE(lvm_->Calls("pvcreate").empty());
    EXPECT_TRUE(lvm_->Calls("vgcreate").empty());
    EXPECT_TRUE(lvm_->Calls("vgchange").empty());
  }

  // Without a volume-group tag the entrusted group cannot be adopted.
  std::string d3 = lvm_->MakeLoopDevice(100);
  std::string bare = MakeTaggedVg("entbare", d3, "");
  auto err = clustermanager::ResourcePoolCreate(bare, PoolOpts(bare, d3, "true"));
  EXPECT_EQ(err.message(), "invalid tag  of vg " + bare + " when restor");
  // The refusal also undoes the registration, so a later attempt starts afresh.
  EXPECT_FALSE(GetVolumeGroup(bare).ok());
}

// With striping on, the device count decides and stripeNum is ignored: 3 devices with "1" give 3.
// With it off, stripeNum is taken as given, even 5 on a single device, and an absent or unreadable
// number counts as 0 without an error.
TEST_F(VgDriverTest, StripeCount) {
  struct Case {
    std::string suffix;
    int devices;
    std::string stripe;
    const char* stripe_num;  // null: absent
    int64_t want;
  } cases[] = {
      {"st3", 3, "true", "1", 3},
      {"sf5", 1, "false", "5", 5},
      {"sf0", 1, "false", nullptr, 0},
      {"sfx", 1, "false", "x", 0},
  };
  for (const auto& c : cases) {
    std::string name = lvm_->VgName(c.suffix);
    std::string devices;
    for (int i = 0; i < c.devices; ++i) {
      if (i > 0) devices += ' ';
      devices += lvm_->MakeLoopDevice(100);
    }
    auto opts = PoolOpts(name, devices, "false", c.stripe);
    // Set only when given, so that the third case tests a key that is absent rather than empty.
    if (c.stripe_num) opts["stripeNum"] = c.stripe_num;
    ASSERT_FALSE(clustermanager::ResourcePoolCreate(name, opts)) << c.suffix;
    EXPECT_EQ(Group(name)->StripeNum, c.want) << c.suffix;
  }
}

TEST_F(VgDriverTest, RestoreAdoptsTheGroupAndRebuildsItsVolumes) {
  std::string name = lvm_->VgName("rst");
  auto devs = MakePool(name, 1, 200);
  // Read from LVM before the restart, since the restore options must carry the tag the group
  // really has.
  const std::string tag = VgTags(name);
  const std::string lv1 = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(LVMlvCreate(name, lv1, "8m", 0, VolumeTag("v1", name)).ok());
  // A volume whose tag cannot be decoded must be logged and skipped without failing the whole
  // restore.
  ASSERT_TRUE(LVMlvCreate(name, "other", "8m", 0, "notavolumetag").ok());
  // an LV of another group is not this group's
  std::string other_vg = MakeVg("rstother");
  ASSERT_TRUE(LVMlvCreate(other_vg, "x1", "8m", 0, VolumeTag("x1", other_vg)).ok());
  // Brings the topology cache up to date with the volumes just made; a restore that reads the
  // cache would not see them otherwise.
  ASSERT_FALSE(QueryVolumeGroupsToCache());
  {
    auto vg = Group(name);
    vg->Lock();
    // A reservation that lives in memory only; it must not survive the restart.
    vg->PreAlloc["somebody"] = 4;
    vg->UnLock();
  }
  Restart(name);
  if (!Real()) lvm_->ClearCalls();

  // "status" with the value "restore" turns the create into an adoption: the tag comes from the
  // options, and nodename becomes the host name of the rebuilt volumes.
  PoolOptions opts = {{"status", "restore"}, {"nodename", "nodeA"}, {"vgname", name},   {"vgtag", tag},
                      {"devices", devs[0]},  {"entrust", "false"},  {"stripe", "true"}, {"stripeNum", "1"}};
  ASSERT_FALSE(clustermanager::ResourcePoolCreate(name, opts));
  auto vg = Group(name);
  ASSERT_NE(vg, nullptr);
  EXPECT_TRUE(vg->PreAlloc.empty());
  // Filled from the device list inside the tag and compared with what pvscan reports.
  EXPECT_EQ(vg->PvToUUID, (std::map<std::string, std::string>{{devs[0], PvUUID(devs[0])}}));
  // One of three volumes in LVM is taken: "other" has no readable tag and x1 belongs to another
  // group.
  ASSERT_EQ(vg->LvPool.size(), 1u);
  const LogicalVolume& rec = vg->LvPool.at(lv1);
  EXPECT_EQ(rec.Path, LvPath(name, lv1));
  EXPECT_EQ(rec.Device, LogicalDevice(name, lv1));
  EXPECT_EQ(rec.VgName, name);
  EXPECT_EQ(rec.Size, 8);
  EXPECT_EQ(rec.HostName, "nodeA");
  EXPECT_TRUE(rec.Created);
  EXPECT_TRUE(LogHas("check lv tag failed when restore pool, nodeLv: &localstorage.LVMLogicalVolume{Name:\"other\""));
  // the tag carries its device list already: it stays
  EXPECT_EQ(VgTags(name), tag);
  if (!Real()) {
    EXPECT_TRUE(lvm_->Calls("vgchange").empty());
    EXPECT_TRUE(lvm_->Calls("pvcreate").empty());
  }

  // A second restore of the registered group goes through Update and
  // rebuilds the volumes again.
  {
    // Spoils the state on purpose, so that a restore which changed nothing would be noticed.
    vg->Lock();
    vg->PreAlloc["again"] = 1;
    vg->LvPool.clear();
    vg->UnLock();
  }
  ASSERT_FALSE(clustermanager::ResourcePoolCreate(name, opts));
  // Read through the pointer obtained before, so the second restore works on the registered group
  // in place and does not swap in a new one.
  EXPECT_TRUE(vg->PreAlloc.empty());
  EXPECT_EQ(vg->LvPool.count(lv1), 1u);
}

TEST_F(VgDriverTest, RestoreTagsAGroupWithoutDeviceListInOneCommand) {
  std::string d1 = lvm_->MakeLoopDevice(100);
  // Nothing follows the last dot: the device list is empty, and the restore has to fill it in.
  const std::string old_tag = "QUARN." + lvm_->VgName("untag") + ".false.true.1.";
  std::string name = MakeTaggedVg("untag", d1, old_tag);
  ASSERT_FALSE(QueryVolumeGroupsToCache());
  PoolOptions opts = {{"status", "restore"}, {"nodename", "nodeA"}, {"vgname", name},   {"vgtag", old_tag},
                      {"devices", d1},       {"entrust", "false"},  {"stripe", "true"}, {"stripeNum", "1"}};
  if (!Real()) {
    // A failing vgchange leaves the old tag on the group and no registration.
    lvm_->AddFault("vgchange", 1, "fail", "  Volume group \"" + name + "\" has insufficient free space.\n");
    core::Error err = clustermanager::ResourcePoolCreate(name, opts);
    ASSERT_TRUE(err);
    EXPECT_FALSE(GetVolumeGroup(name).ok());
    EXPECT_EQ(VgTags(name), old_tag);
    // The fault and the calls both go, so that the list compared at the end holds only the
    // vgchange of the successful restore.
    lvm_->ClearFaults();
    lvm_->ClearCalls();
  }
  ASSERT_FALSE(clustermanager::ResourcePoolCreate(name, opts));
  // The list is appended to the old tag as device, colon, UUID; the earlier parts stay as they
  // were.
  const std::string new_tag = old_tag + d1 + ":" + PvUUID(d1);
  EXPECT_EQ(Group(name)->tag, new_tag);
  EXPECT_EQ(VgTags(name), new_tag);
  if (Real()) return;
  // Removing and adding in one command leaves no moment at which the group has neither tag, even
  // if the process stops in between.
  EXPECT_EQ(lvm_->Calls("vgchange"), (std::vector<Argv>{{"vgchange", name, "--deltag", old_tag, "--addtag", new_tag}}));
}

TEST_F(VgDriverTest, RestoreWithoutTagFailsEveryTime) {
  std::string name = lvm_->VgName("notag");
  PoolOptions opts = {{"status", "restore"}, {"devices", "/dev/loop0"}, {"entrust", "false"}};
  // The second round shows that the first left no registration behind; otherwise the message would
  // be that the group already exists.
  for (int i = 0; i < 2; ++i) {
    auto r = VGDriver().Create(name, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "options do not contain tag field when create restore");
  }
  EXPECT_FALSE(GetVolumeGroup(name).ok());
}

TEST_F(VgDriverTest, UpdateChecksTheDevicesAgainstLvm) {
  std::string name = lvm_->VgName("upd");
  auto devs = MakePool(name, 2, 100);
  // the same configuration again: the registered pool is updated
  ASSERT_FALSE(clustermanager::ResourcePoolCreate(name, PoolOpts(name, devs[0] + " " + devs[1])));
  EXPECT_EQ(PoolPrivate(name), *Group(name)->ConvertToStore());
  std::string d3 = lvm_->MakeLoopDevice(100);
  // Two devices are registered. Three fail on the count, two with a different member fail on the
  // comparison, and the same two in reverse order pass, so order does not matter.
  struct Case {
    std::string devices;
    std::string want;
  } cases[] = {
      {devs[0] + " " + devs[1] + " " + d3, "the device number configed may be changed"},
      {devs[0] + " " + d3, "the devices configed may be changed"},
      {devs[1] + " " + devs[0], ""},
  };
  for (const auto& c : cases) {
    core::Error err = clustermanager::ResourcePoolCreate(name, PoolOpts(name, c.devices));
    EXPECT_EQ(err.message(), c.want) << c.devices;
    EXPECT_EQ(Group(name)->PvPool, core::Fields(c.devices));  // taken even when the check fails
  }
  // LVM changed behind the pool's back.
  ASSERT_EQ(lvm_->Run({"pvcreate", "-y", d3}), 0);
  ASSERT_EQ(lvm_->Run({"vgextend", name, d3}), 0);
  ASSERT_EQ(lvm_->Run({"vgreduce", name, devs[1]}), 0);
  // The configuration matches the registered set again, so only the comparison with LVM can fail.
  // LVM now has devs[0] and d3: the count of 2 is right, but a member differs.
  core::Error err = clustermanager::ResourcePoolCreate(name, PoolOpts(name, devs[0] + " " + devs[1]));
  EXPECT_EQ(err.message(), "the devices are not same with lvm on node");
  // Leaves LVM with one device against two configured, so the count is what fails now.
  ASSERT_EQ(lvm_->Run({"vgreduce", name, d3}), 0);
  err = clustermanager::ResourcePoolCreate(name, PoolOpts(name, devs[0] + " " + devs[1]));
  EXPECT_EQ(err.message(), "the device number is not equal with lvm on node");
  EXPECT_TRUE(pools_->PoolExist(name));  // a failed update keeps the pool
}

// The group's name comes from the options and its form is checked before the registry is asked. A
// restore with an empty tag is refused like one without a tag.
TEST_F(VgDriverTest, UpdateRefusals) {
  std::string name = lvm_->VgName("updbad");
  auto devs = MakePool(name);
  struct Case {
    PoolOptions opts;
    std::string want;
  } cases[] = {
      {{{"devices", devs[0]}}, "vgname must be specified"},
      {{{"vgname", name}}, "There are no devices in vg " + name + " when update"},
      {{{"vgname", name}, {"devices", ""}}, "There are no devices in vg " + name + " when update"},
      {{{"vgname", "--all"}, {"devices", devs[0]}}, "invaid pool name: --all"},
      {{{"vgname", name}, {"devices", "-ff"}}, "device -ff in vg " + name + " is not a device path under /dev"},
      {{{"vgname", lvm_->VgName("nope")}, {"devices", devs[0]}}, "vg " + lvm_->VgName("nope") + " not exist"},
      {{{"vgname", name}, {"devices", devs[0]}, {"status", "restore"}, {"vgtag", ""}},
       "options do not contain tag field when update restore"},
  };
  VGDriver driver;
  for (const auto& c : cases) {
    // The private data is empty: each refusal here is decided by the options and the registry.
    auto r = driver.Update(c.opts, "");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.err().message(), c.want);
  }
}

TEST_F(VgDriverTest, ExtendGoesIntoTheRegisteredGroupAndStays) {
  std::string name = lvm_->VgName("ext");
  auto devs = MakePool(name, 1, 200);
  std::string d2 = lvm_->MakeLoopDevice(200);
  // Goes through the pool record, so that the record's private data is renewed along with the
  // group.
  ASSERT_FALSE(OnPool(name, [&](clustermanager::ResourcePool& p) { return p.Extend({{"devices", d2}}); }));
  if (!Real()) {
    // No pvcreate is listed: vgextend prepares a plain device itself. Both sizes are then read
    // again from LVM.
    std::vector<Argv> want = {
        {"vgextend", name, d2},
        {"vgs", name, "--o", "vg_size", "--noheading", "--units", "m"},
        {"vgs", name, "--o", "vg_free", "--noheading", "--units", "m"},
    };
    EXPECT_EQ(lvm_->Calls(), want);
  }
  auto vg = Group(name);
  EXPECT_EQ(vg->PvPool, (Argv{devs[0], d2}));
  auto sizes = GetVgTotalAndFreeSize(name);
  ASSERT_TRUE(sizes.ok());
  // The new device was not prepared with the 16m metadata area, so its share need not be 180. The
  // checks below therefore compare with what LVM reports instead of a fixed number.
  EXPECT_GT(sizes->total, 180);
  EXPECT_EQ(vg->Size, sizes->total);
  EXPECT_EQ(vg->FreeSize, sizes->free);
  EXPECT_EQ(PoolPrivate(name), *vg->ConvertToStore());
  // A volume operation publishes the group later: the extension is still there.
  auto made = LvCreate({{"vgname", name}, {"lvname", "lvx"}, {"size", "8MB"}});
  ASSERT_TRUE(made.ok()) << made.err().message();
  // Decodes what was published last: a volume operation working from an older copy of the group
  // would have lost the second device here.
  auto stored = DecodeVolumeGroup(PoolPrivate(name), "");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->PvPool, (Argv{devs[0], d2}));
  EXPECT_EQ((*stored)->Size, sizes->total);
  // The 8 MB volume is taken off the free size, while the total stays.
  EXPECT_EQ((*stored)->FreeSize, sizes->free - 8);
  auto in_store = StoredPrivate(name);
  ASSERT_TRUE(in_store.has_value());
  // The volume operation also wrote the pool to the data store, with the same content as the
  // record in memory.
  EXPECT_EQ(*in_store, PoolPrivate(name));
  ASSERT_FALSE(LvRemove({{"vgname", name}, {"lvname", "lvx"}}));
}

TEST_F(VgDriverTest, ExtendBySizeAndRefusals) {
  std::string name = lvm_->VgName("exts");
  auto devs = MakePool(name, 1, 200);
  auto vg = Group(name);
  vg->Lock();
  // These invented sizes give a limit of 20480 - 15360 = 5120 MB for an extension by size. 10GB is
  // 10240 and is refused; 5GB is exactly 5120 and passes.
  vg->Size = 20480;
  vg->FreeSize = 15360;
  vg->UnLock();
  // Holds the sizes published before they were changed here. The limit of 5120 in the message
  // shows that the driver takes only the name from this data and the sizes from the registered
  // group.
  const std::string priv = PoolPrivate(name);
  VGDriver driver;
  // A device value is looked up here as one path, so two names with a blank between them are
  // reported as a single device that does not exist. Private data without a name fails the name
  // check, data naming an unknown group fails the lookup, and broken JSON fails before both.
  struct Case {
    PoolOptions opts;
    std::string priv;
    std::string want;
  } cases[] = {
      {{{"size", "10GB"}}, priv, "Extend size(10240) is larger than max(5120)"},
      {{{"size", "abc"}}, priv, "Invalid format of size(abc) when extend vg(" + name + ")"},
      {{{"devices", "/dev/null"}}, priv, "device /dev/null in vg " + name + " is not a block device"},
      {{{"devices", devs[0] + " " + devs[0]}},
       priv,
       "device " + devs[0] + " " + devs[0] + " in vg " + name + " not exist"},
      {{{"devices", "--all"}}, priv, "device --all in vg " + name + " is not a device path under /dev"},
      {{{"size", "1GB"}}, "{}", "invaid pool name: "},
      {{{"size", "1GB"}}, R"({"Name":"quarnnone"})", "vg quarnnone not exist"},
      {{{"size", "1GB"}}, "{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = driver.Extend(c.opts, c.priv);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.err().message(), c.want);
  }
  if (!Real()) {
    // No refusal got as far as changing the group in LVM.
    EXPECT_TRUE(lvm_->Calls("vgextend").empty());
  }
  auto r = driver.Extend({{"size", "5GB"}}, priv);
  ASSERT_TRUE(r.ok()) << r.err().message();
  // Taking a size adds no device; it replaces the invented free size with the 180 MB that LVM
  // reports.
  EXPECT_EQ(vg->FreeSize, 180);
  // Neither key: the group as it is.
  auto same = driver.Extend({}, priv);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *vg->ConvertToStore());
}

TEST_F(VgDriverTest, ReduceRemovesDevicesFromLvmAndTheGroup) {
  std::string name = lvm_->VgName("red");
  auto devs = MakePool(name, 3, 100);
  if (!Real()) lvm_->ClearCalls();
  // Two devices in one value, separated by a blank; here the list is split.
  ASSERT_FALSE(OnPool(name, [&](clustermanager::ResourcePool& p) {
    return p.Reduce({{"devices", devs[1] + " " + devs[2]}});
  }));
  if (!Real()) {
    // Both devices leave in a single command, and the sizes are read only after it has succeeded.
    std::vector<Argv> want = {
        {"vgreduce", name, devs[1], devs[2]},
        {"vgs", name, "--o", "vg_size", "--noheading", "--units", "m"},
        {"vgs", name, "--o", "vg_free", "--noheading", "--units", "m"},
    };
    EXPECT_EQ(lvm_->Calls(), want);
  }
  auto vg = Group(name);
  EXPECT_EQ(vg->PvPool, Argv{devs[0]});
  // One device of 100 MiB remains, with 80 MB usable.
  EXPECT_EQ(vg->Size, 80);
  // Asks LVM as well, so that a group changed only in memory would not pass.
  auto topo = QueryVolumeGroupByVg(name);
  ASSERT_TRUE(topo.ok());
  EXPECT_EQ(topo->Pvs.size(), 1u);
  EXPECT_EQ(topo->Pvs.count(devs[0]), 1u);
  EXPECT_EQ(PoolPrivate(name), *vg->ConvertToStore());
  // The counts at the end of the test then cover just the reduce by size and the refused calls.
  if (!Real()) lvm_->ClearCalls();
  // By size: only the free size is refreshed.
  ASSERT_FALSE(OnPool(name, [&](clustermanager::ResourcePool& p) { return p.Reduce({{"size", "80MB"}}); }));
  // Outside input never becomes an option of vgreduce.
  VGDriver driver;
  // Called on the driver directly, where the options have to name the group.
  auto r = driver.Reduce({{"vgname", name}, {"devices", "--all"}}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "device --all in vg " + name + " is not a device path under /dev");
  r = driver.Reduce({{"vgname", "--all"}, {"devices", devs[0]}}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "invaid pool name: --all");
  r = driver.Reduce({{"vgname", lvm_->VgName("nope")}, {"devices", devs[0]}}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "vg " + lvm_->VgName("nope") + " not exist");
  if (!Real()) {
    EXPECT_TRUE(lvm_->Calls("vgreduce").empty());
    // The single query is the free-size refresh of the reduce by size; the refused calls ask LVM
    // nothing.
    EXPECT_EQ(lvm_->Calls("vgs").size(), 1u);
  }
}

// A reduce by a size gives nothing back to LVM: it refreshes the group's
// free size. Up to the free size it is taken so; one past it is refused,
// naming both sizes, with the group and the pool's private data as they
// were (the free size is not refreshed either).
TEST_F(VgDriverTest, ReduceBySizeUpToTheFreeSizeAndOnePast) {
  std::string name = lvm_->VgName("reds");
  MakePool(name, 1, 100);
  // a volume made past the group: its free size is stale
  ASSERT_TRUE(LVMlvCreate(name, "lv1", "8m", 0, "").ok());
  auto sizes = GetVgTotalAndFreeSize(name);
  ASSERT_TRUE(sizes.ok());
  const int64_t free = sizes->free;
  auto vg = Group(name);
  const int64_t stale = vg->FreeSize;
  // For example, the 100 MiB device gives 80 MB; LVM has 72 left after the 8 MB volume, while the
  // group still says 80.
  ASSERT_EQ(stale, free + 8);
  // The message names the free size LVM reports now, not the outdated one in the group. With the
  // numbers above, 73MB is refused although the group's own value of 80 would allow it.
  auto refusal = [&](const std::string& size) {
    return "reduce pool(" + name + ") failed: size(" + size + ") is larger than the free size(" + std::to_string(free) +
           "MB) of the pool";
  };
  // The refusals come first, while the group's free size is still outdated; the first size taken
  // refreshes it, after which a wrongly refreshed refusal could not be told apart. Short units are
  // written out in the message: "1g" appears as 1GB.
  struct Case {
    std::string size;
    std::string refusal;  // empty: taken
  } cases[] = {
      {std::to_string(free + 1) + "MB", refusal(std::to_string(free + 1) + "MB")},
      {std::to_string(free + 1) + "m", refusal(std::to_string(free + 1) + "MB")},
      {"1GB", refusal("1GB")},
      {"1g", refusal("1GB")},
      {"12tb3", "reduce pool(" + name + ") failed: invalid size(12tb3) format"},
      {std::to_string(free) + "MB", ""},
      {"1m", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Taken anew in each round, since a size that is taken changes both values for the rounds
    // after it.
    const std::string before = PoolPrivate(name);
    const int64_t before_free = vg->FreeSize;
    core::Error err = OnPool(name, [&](clustermanager::ResourcePool& p) { return p.Reduce({{"size", c.size}}); });
    if (c.refusal.empty()) {
      ASSERT_FALSE(err) << err.message();
      // The free size becomes what LVM reports whatever size was asked for, so 1m gives the same
      // result as the full amount.
      EXPECT_EQ(vg->FreeSize, free);
      EXPECT_EQ(PoolPrivate(name), *vg->ConvertToStore());
      continue;
    }
    EXPECT_EQ(err.message(), c.refusal);
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
    EXPECT_EQ(vg->FreeSize, before_free);
    EXPECT_EQ(PoolPrivate(name), before);
  }
  // The device stays in the group even when the whole free size was given.
  EXPECT_EQ(vg->PvPool.size(), 1u);
  if (!Real()) {
    EXPECT_TRUE(lvm_->Calls("vgreduce").empty());
  }
  ASSERT_TRUE(LVMlvRemove(name, "lv1").ok());
}

TEST_F(VgDriverTest, DeleteRemovesTheGroupAndItsPhysicalVolumes) {
  std::string name = lvm_->VgName("del");
  auto devs = MakePool(name, 2, 100);
  // Not while it holds volumes.
  ASSERT_TRUE(LVMlvCreate(name, "lv1", "8m", 0, "").ok());
  VGDriver driver;
  // Goes to the driver directly with the pool's data. The refusal must come before anything is
  // removed, so both LVM and the registry still have the group afterwards.
  core::Error err = driver.Delete({}, PoolPrivate(name));
  EXPECT_EQ(err.message(), "There are some volumes in the vg(" + name + "), please delete first");
  EXPECT_TRUE(VgExists(name));
  EXPECT_TRUE(GetVolumeGroup(name).ok());
  ASSERT_TRUE(LVMlvRemove(name, "lv1").ok());
  if (!Real()) lvm_->ClearCalls();

  ASSERT_FALSE(OnPool(name, [&](clustermanager::ResourcePool& p) { return p.Delete({}); }));
  if (!Real()) {
    auto calls = lvm_->Calls();
    // Guards the index below: with fewer than two calls, size() - 2 would wrap around. Only the
    // last two calls are compared, so the checks before them may vary.
    ASSERT_GE(calls.size(), 2u);
    // The group goes first, because LVM does not release a physical volume that still belongs to
    // one.
    EXPECT_EQ(calls[calls.size() - 2], (Argv{"vgremove", name}));
    EXPECT_EQ(calls.back(), (Argv{"pvremove", devs[0], devs[1]}));
  }
  EXPECT_FALSE(VgExists(name));
  EXPECT_FALSE(GetVolumeGroup(name).ok());
  auto pvs = QueryPhysicalVolumes();
  ASSERT_TRUE(pvs.ok());
  // The devices carry no LVM label any more and can be used for another pool.
  EXPECT_EQ(pvs->count(devs[0]), 0u);
  EXPECT_EQ(pvs->count(devs[1]), 0u);
}

TEST_F(VgDriverTest, DeleteBranches) {
  VGDriver driver;
  // The group LVM no longer knows: a warning, and the registration goes.
  std::string gone = lvm_->VgName("gone");
  MakePool(gone);
  // Saved before the group disappears: Delete learns the name and the devices from this data.
  const std::string gone_priv = PoolPrivate(gone);
  // Removes the group without the driver, which still has it registered.
  ASSERT_EQ(lvm_->Run({"vgremove", gone}), 0);
  // A group that is already gone counts as deleted, so the delete can be finished and the name
  // becomes free again.
  ASSERT_FALSE(driver.Delete({}, gone_priv));
  EXPECT_FALSE(GetVolumeGroup(gone).ok());
  EXPECT_TRUE(LogHas("vg " + gone + " to be deleted not exist"));

  // "restore": only the registration goes.
  std::string kept = lvm_->VgName("kept");
  MakePool(kept);
  // Used when only the registration is to be dropped: the group and what it holds stay in LVM and
  // can be restored later.
  ASSERT_FALSE(driver.Delete({{"status", "restore"}}, PoolPrivate(kept)));
  EXPECT_FALSE(GetVolumeGroup(kept).ok());
  EXPECT_TRUE(VgExists(kept));

  // Data that names no group, or not validly, or devices outside /dev: nothing is removed.
  struct Case {
    std::string priv;
    std::string want;
  } cases[] = {
      {"{}", "the pool's data names no volume group, refusing to delete"},
      {R"({"Name":""})", "the pool's data names no volume group, refusing to delete"},
      {R"({"Name":"--all"})", "invaid pool name: --all"},
      {R"({"Name":")" + kept + R"(","PvPool":["--force"]})",
       "device --force in vg " + kept + " is not a device path under /dev"},
      {"[", "unexpected end of JSON input"},
  };
  if (!Real()) lvm_->ClearCalls();
  // Each message is compared in full, which also shows that bad data is refused for its own reason
  // and not by a failing LVM command.
  for (const auto& c : cases) EXPECT_EQ(driver.Delete({}, c.priv).message(), c.want) << c.priv;
  EXPECT_TRUE(VgExists(kept));
  if (!Real()) {
    EXPECT_EQ(lvm_->Calls().size(), 1u);  // the vgs of VgExists
  }
}

TEST_F(VgDriverTest, TheDriverIsRegisteredAsVg) {
  auto driver = clustermanager::GetLocalResourcePoolDriver("vg");
  ASSERT_NE(driver, nullptr);
  // The registry hands out the general driver type, so the cast confirms which driver stands
  // behind the name.
  EXPECT_NE(dynamic_cast<VGDriver*>(driver.get()), nullptr);
  // a second start-up keeps the first driver
  localstorage::Init();
  // Compares the pointers: the driver that callers may already hold has to remain the registered
  // one.
  EXPECT_EQ(clustermanager::GetLocalResourcePoolDriver("vg"), driver);
}

}  // namespace
}  // namespace localstorage
