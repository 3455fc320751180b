// The block backend "ls_driver" behind the real block-device driver on the
// LVM stand-in (or real LVM2): instance start with its pools, default pool
// and alarm, and the volume operations (reservation, attach with the LV and
// its tag, format and mount by the driver, extend, tag update, delete).
#include "pkg/backends/localstorage/ls_driver.h"

#include <filesystem>
#include <fstream>

#include "backend_test_env.h"
#include "pkg/alarm/alarm.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "util/mount.h"
#include "volume/blockdevdriver/blockdev_driver.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/volume.h"

namespace localstorage {
namespace {

using Argv = std::vector<std::string>;
using blockdevdriver::BackendOptions;

// Puts the real block-device driver on top of the base fixture. The tests reach the backend in two
// ways: through a started instance, as the volume code does, or directly through Backend() with
// hand-made options. Both work on the same pool manager and group registry, so pools_ and Group()
// show the effects of either.
class LsDriverTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The base SetUp has already published a configuration with "/tmp" as mount point, so Publish
    // has to run again once mount_point_ names this test's own directory.
    mount_point_ = lvm_->dir() + "/mounts" + std::to_string(++counter_);
    std::filesystem::create_directories(mount_point_);
    Publish({});
    // Both registries are process-wide, so each is emptied before it is filled. The backend is
    // registered again after the reset, because the base SetUp called localstorage::Init before
    // it.
    volume::ResetDriverRegistryForTest();
    volume::InitDriverRegistry();
    blockdevdriver::ResetForTest();
    blockdevdriver::Init();
    localstorage::Init();
    alarms::ResetForTest();
    // The alarm state is global too. The path is set before the alarms are marked initialized, and
    // the file name carries the counter so that a test cannot read an alarm an earlier one left.
    alarm_file_ = lvm_->dir() + "/alarm" + std::to_string(counter_) + ".json";
    alarms::SetAlarmFilePath(alarm_file_);
    alarms::SetInitialized("test");
  }
  // The driver layers go first, while the pool manager, group registry and configuration they were
  // started on still exist; the base TearDown then resets those.
  void TearDown() override {
    alarms::ResetForTest();
    blockdevdriver::ResetForTest();
    volume::ResetDriverRegistryForTest();
    BackendTest::TearDown();
  }

  // A YAML pool list entry.
  static std::string PoolYaml(const std::string& name, const std::string& devices, int priority, bool entrust = false,
                              bool stripe = true) {
    // Each entry ends with a newline, so a pool list is built by joining entries with +. The
    // devices of a pool are one text separated by spaces, as in "/dev/a /dev/b".
    return "- name: " + name + "\n  devices: " + devices + "\n  priority: " + std::to_string(priority) +
           "\n  entrust: " + (entrust ? "true" : "false") + "\n  stripe: " + (stripe ? "true" : "false") + "\n";
  }
  // Activates the driver, makes, starts and registers an instance of "ls_driver".
  blockdevdriver::BlockDevInstancePtr StartInstance(const std::string& name, const std::string& pools_yaml) {
    // Returns null only when NewInstance fails. A failed start is recorded as a test failure but
    // the instance is still registered and returned, so a caller's null check says nothing about
    // the start.
    auto driver = blockdevdriver::GetBlockDevDriver();
    EXPECT_FALSE(driver->Active({}));
    auto made = driver->NewInstance(name, kLsDriverName, {{"host-name", "ignored"}, {"pools", pools_yaml}});
    EXPECT_TRUE(made.ok()) << made.err().message();
    if (!made.ok()) return nullptr;
    core::Error err = driver->StartInstance(name);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(volume::RegisterInstance(volume::kDriverTypeBlock, *made));
    return std::dynamic_pointer_cast<blockdevdriver::BlockDevInstance>(*made);
  }
  std::shared_ptr<blockdevdriver::BlockBackendOperations> Backend() {
    auto backend = blockdevdriver::GetBlockDevDriver()->ActiveBackend(kLsDriverName);
    EXPECT_TRUE(backend.ok());
    auto ops = (*backend)->BlockBackendOps();
    EXPECT_TRUE(ops.ok());
    return *ops;
  }
  // Throws std::bad_any_cast if the private data holds another type, so it must not be called once
  // a test has replaced that data.
  static ConfigPtr ConfigOf(const blockdevdriver::BlockDevInstance& inst) {
    auto cfg = std::any_cast<ConfigPtr>(inst.GetPrivate());
    return cfg;
  }
  // The entry of alarm 31302 in the alarm file.
  nlohmann::json Alarm() {
    // Parsing runs without exceptions: a missing or broken file gives a discarded value, and the
    // result is then a null JSON. Indexing that null by key yields null again, so a caller's
    // comparison fails instead of throwing.
    std::ifstream in(alarm_file_);
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("31302")) return nlohmann::json();
    return j["31302"];
  }
  volume::VolumePtr NewBlockVolume(const std::string& name, const std::string& ns, const std::string& pool,
                                   const std::string& size) {
    auto vol = volume::NewVolume(name, kLsDriverName, "i1", ns);
    vol->VolumeType = volume::kTypeBlockDevice;
    vol->VolumeSize = size;
    vol->VolumePool = pool;
    vol->MountMode = "rw";
    return vol;
  }
  // The volume create as the record does it: the instance's CreateVolume with
  // the creation options.
  core::Error CreateVolume(blockdevdriver::BlockDevInstance& inst, volume::Volume& vol) {
    // The option "volume-type" carries the pool's name here, not the kind of volume. The id and
    // the created status are set only after success, so a refused volume keeps the state it had.
    volume::Options opts = {{"volume-type", vol.VolumePool}, {"size", vol.VolumeSize}};
    auto id = inst.CreateVolume(vol, opts);
    if (!id.ok()) return id.err();
    vol.Volumeid = *id;
    vol.SetStatus(volume::kStateCreated);
    return {};
  }

  std::string alarm_file_;
  // Shared by the tests of the process and raised in each SetUp, which keeps mount directories and
  // alarm files apart although lvm_->dir() may be the same for several tests.
  static inline int counter_ = 0;
};

// Checks the fixed answers of the backend and that registering its name a second time is refused
// with an error instead of replacing the first factory.
TEST_F(LsDriverTest, TheBackendAndItsRegistration) {
  auto backends = blockdevdriver::GetBlockDevDriver()->Backends();
  EXPECT_EQ(backends.count(kLsDriverName), 1u);
  EXPECT_EQ(blockdevdriver::Register(kLsDriverName, InitDriver).message(), "block device Has been registered");
  auto made = InitDriver();
  ASSERT_TRUE(made.ok());
  blockdevdriver::BlockDriver& driver = **made;
  EXPECT_EQ(driver.Name(), "ls_driver");
  EXPECT_EQ(driver.Capability(), 11u);
  auto ops = driver.BlockBackendOps();
  ASSERT_TRUE(ops.ok());
  // The driver hands out itself as its operations. The two interface pointers have different
  // static types, so both are cast to Driver before they are compared.
  EXPECT_EQ(dynamic_cast<Driver*>(ops->get()), dynamic_cast<Driver*>(&driver));
  EXPECT_EQ((*ops)->Capability(), 11u);
  EXPECT_EQ((*ops)->Version(), "0.1");
  EXPECT_FALSE((*ops)->Vendor().empty());
  EXPECT_EQ((*ops)->Clone("a", "b").message(), "Not Supported Yet");
  EXPECT_EQ((*ops)->TotalSize(), 0u);
  EXPECT_EQ((*ops)->FreeSize(), 0u);
  EXPECT_EQ((*ops)->ReservedPersentage(), 0u);
  EXPECT_EQ((*ops)->Stats("x"), 0u);
  // The factory keeps a registry that exists.
  EXPECT_EQ(GetVgManager(), vgs_);
}

// Configuration errors show up in NewInstance, before anything is started: a missing key is named
// in the message, and a pool text that is valid YAML but a map instead of a list is refused.
TEST_F(LsDriverTest, InstanceConfiguration) {
  auto driver = blockdevdriver::GetBlockDevDriver();
  ASSERT_FALSE(driver->Active({}));
  struct Case {
    std::map<std::string, std::string> config;
    std::string want;
  } cases[] = {
      {{{"pools", ""}}, "Init Instance Failed, Missing configuration: host-name"},
      {{{"host-name", "h"}}, "Init Instance Failed, Missing configuration: pools"},
      {{{"host-name", "h"}, {"pools", "{a: b}"}}, "Init Instance Failed, yaml: pool list is not a sequence"},
  };
  // The name "bad" is used in each pass, and each pass must still give its own message, so a
  // failed creation may not get in the way of the next one.
  for (const auto& c : cases) {
    auto made = driver->NewInstance("bad", kLsDriverName, c.config);
    ASSERT_FALSE(made.ok()) << c.want;
    EXPECT_EQ(made.err().message(), c.want);
  }
  auto made = driver->NewInstance("good", kLsDriverName,
                                  {{"host-name", "h"}, {"pools", PoolYaml("gold", "/dev/a /dev/b", 3, false, true)}});
  ASSERT_TRUE(made.ok()) << made.err().message();
  auto cfg = ConfigOf(*std::dynamic_pointer_cast<blockdevdriver::BlockDevInstance>(*made));
  ASSERT_NE(cfg, nullptr);
  // The host name comes from the node, not from the option: "h" was passed and "nodeA" is kept.
  // The option must be present all the same, as the second-last check of the table above's kind of
  // error shows for a missing key.
  EXPECT_EQ(cfg->hostname, "nodeA");
  ASSERT_EQ(cfg->pools.size(), 1u);
  EXPECT_EQ(cfg->pools[0], (configs::PoolConfig{"gold", "/dev/a /dev/b", 3, false, true}));
  // The default pool is still empty at this point because it is chosen when the instance starts,
  // from the pools that could be made.
  EXPECT_EQ(cfg->DefaultPool(), "");

  // An instance whose private data is no configuration cannot start.
  std::dynamic_pointer_cast<blockdevdriver::BlockDevInstance>(*made)->SetPrivate(42);
  EXPECT_EQ(driver->StartInstance("good").message(), "start instance[good] failed, err: invalid instance parameter");
}

// A daemon that starts again finds the groups its configured pools made: a
// group whose tag is this pool's own (its name and its PVs) is adopted, with
// its LVs, and raises no alarm; a group whose tag is another's stays
// filtered.
TEST_F(LsDriverTest, AConfiguredPoolWhoseGroupCarriesItsOwnTagIsAdoptedAtStart) {
  std::string own = lvm_->VgName("own");
  std::string own_dev = lvm_->MakeLoopDevice(100);
  ASSERT_NE(StartInstance("i1", PoolYaml(own, own_dev, 5)), nullptr);
  ASSERT_TRUE(pools_->PoolExist(own));
  // The tag is read back from LVM instead of being built here, so the test does not depend on its
  // format, only on its being there.
  auto [rc, tag] = quarntest::RunCapture({"vgs", "--noheadings", "-o", "vg_tags", own});
  ASSERT_EQ(rc, 0);
  tag = core::TrimSpace(tag);
  ASSERT_FALSE(tag.empty());
  // another group carrying a copy of that tag is not this pool
  std::string copied = MakeVg("copied");
  // The tag alone must not be enough for adoption: this group has the right text, but its name and
  // PVs are not those the tag was made for.
  ASSERT_EQ(lvm_->Run({"vgchange", "--addtag", tag, copied}), 0);

  // the daemon's restart: empty registries, the same LVM
  ResetVgManagerForTest();
  // Both registries are emptied before new ones are made, so what the second start knows about the
  // groups has to come from LVM and the store. The alarm state is reset as well and needs its path
  // again.
  clustermanager::ResetPoolManagerForTest();
  ASSERT_NO_FATAL_FAILURE(MakeManagers());
  alarms::ResetForTest();
  alarms::SetAlarmFilePath(alarm_file_);
  alarms::SetInitialized("test");
  // Drops the vgcreate and pvcreate calls of the first start and of the set-up, which would
  // otherwise fail the loop at the end.
  lvm_->ClearCalls();

  // The pool is configured with the same device as before, since adoption compares the PVs as well
  // as the name. The instance has a new name because "i1" is still held by the block driver, which
  // was not restarted.
  ASSERT_NE(StartInstance("i2", PoolYaml(own, own_dev, 5) + PoolYaml(copied, lvm_->MakeLoopDevice(100), 5)), nullptr);
  EXPECT_TRUE(pools_->PoolExist(own));
  EXPECT_FALSE(pools_->PoolExist(copied));
  EXPECT_EQ(pools_->GetFilterPool(), (Argv{copied}));
  EXPECT_EQ(Alarm()["AlarmIDJson"]["additionalInformation"], "exception vg: [" + copied + "]");
  EXPECT_TRUE(LogHas("vg " + own + " exists with the tag of this pool, adopt it"));
  for (const auto& call : lvm_->Calls()) {
    EXPECT_NE(call[0], "vgcreate") << "the adopted group was made again";
    EXPECT_NE(call[0], "pvcreate") << "the adopted group's device was made again";
  }
}

// One unusable pool must not stop the others: the start succeeds, makes what it can, and reports
// the rest through the filter list and the alarm.
TEST_F(LsDriverTest, StartCreatesThePoolsPicksTheDefaultAndRaisesTheAlarm) {
  std::string a = lvm_->VgName("sa"), b = lvm_->VgName("sb");
  std::string foreign = MakeVg("sforeign");
  // The pools that fail have the highest priorities, 9 and 7, to show that a default is picked
  // among usable pools. The two good ones tie at 5, and the first in the list wins.
  std::string yaml = PoolYaml(a, lvm_->MakeLoopDevice(100), 5) + PoolYaml(b, lvm_->MakeLoopDevice(100), 5) +
                     PoolYaml("1bad", lvm_->MakeLoopDevice(100), 9) + PoolYaml(foreign, lvm_->MakeLoopDevice(100), 7);
  auto inst = StartInstance("i1", yaml);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(ConfigOf(*inst)->DefaultPool(), a);
  EXPECT_TRUE(pools_->PoolExist(a));
  EXPECT_TRUE(pools_->PoolExist(b));
  EXPECT_FALSE(pools_->PoolExist(foreign));
  // Both kinds of failure end in the same list, in configuration order: a name that is refused
  // before LVM is asked, and a group that exists without belonging to this pool.
  EXPECT_EQ(pools_->GetFilterPool(), (Argv{"1bad", foreign}));
  // the created pools are in the store at once
  EXPECT_TRUE(raw_.Get("/quarn/1.0/" + domain_ + "/cluster/nodeA/" + a + "/value").has_value());
  EXPECT_TRUE(raw_.Get("/quarn/1.0/" + domain_ + "/cluster/nodeA/" + b + "/value").has_value());
  EXPECT_FALSE(raw_.Get("/quarn/1.0/" + domain_ + "/cluster/nodeA/" + foreign + "/value").has_value());
  auto alarm = Alarm();
  EXPECT_EQ(alarm["Status"], "pending");
  EXPECT_EQ(alarm["AlarmIDJson"]["additionalInformation"], "exception vg: [1bad " + foreign + "]");
  EXPECT_TRUE(LogHas("failed to check pool 1bad config, err:invaid pool name: 1bad"));
  EXPECT_TRUE(
      LogHas("failed to create or update vg " + foreign + ", err:the lvm " + foreign + " is exist, but not entrust"));

  // Every pool good: the existing pools are updated, the alarm is cleared,
  // and of priorities 3 and 7 the second is the default.
  auto inst2 = StartInstance("i2", PoolYaml(a, Group(a)->PvPool[0], 3) + PoolYaml(b, Group(b)->PvPool[0], 7));
  ASSERT_NE(inst2, nullptr);
  EXPECT_EQ(ConfigOf(*inst2)->DefaultPool(), b);
  EXPECT_EQ(Alarm()["Status"], "initialize");

  // A pool of negative priority never becomes the default.
  auto inst3 = StartInstance("i3", PoolYaml(a, Group(a)->PvPool[0], -1));
  ASSERT_NE(inst3, nullptr);
  EXPECT_EQ(ConfigOf(*inst3)->DefaultPool(), "");
  // With no default pool, the empty "vol-respool" stays empty and is looked up as it is, which is
  // why the expected message has two spaces after "vg".
  BackendOptions opts = {{"vol-uuid", "3333333333333333333333333333333333333333"},
                         {"vol-name", "v"},
                         {"vol-size", "8MB"},
                         {"vol-respool", ""}};
  auto attached = Backend()->Attach("id", *inst3, opts);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.err().message(), "vg  not exist");
}

// Follows one 64MB volume from reservation to removal. The pool has 180 MB free at first: creating
// only reserves 64, mounting turns that into an LV and leaves 116, and removing brings back 180.
TEST_F(LsDriverTest, TheLifeOfAVolumeThroughTheBlockDeviceDriver) {
  std::string pool = lvm_->VgName("life");
  auto inst = StartInstance("i1", PoolYaml(pool, lvm_->MakeLoopDevice(200), 1));
  ASSERT_NE(inst, nullptr);
  auto vol = NewBlockVolume("data", "team", pool, "64MB");
  ASSERT_FALSE(CreateVolume(*inst, *vol));
  EXPECT_EQ(vol->Volumeid.size(), 36u);
  // The reservation is keyed by the volume's UUID and counted in MB. It holds the space between
  // the create and the first attach, as no LV exists yet.
  EXPECT_EQ(Group(pool)->PreAlloc, (std::map<std::string, int64_t>{{vol->UUID, 64}}));
  EXPECT_EQ(StoredPrivate(pool), *Group(pool)->ConvertToStore());  // published for the pool sync
  auto exists = LogicalVolumeExist(LvPath(pool, vol->UUID));
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);  // made by the first attach

  const std::string base = vol->BaseMountPath();
  std::filesystem::create_directories(base);
  volume::Options mount_opts;
  // The mount attaches first, which makes and tags the LV, then formats and mounts it. The
  // reservation has to go in the same course, or the 64 MB would count twice, once as used and
  // once as reserved.
  auto device = inst->MountVolume(*vol, base, mount_opts);
  ASSERT_TRUE(device.ok()) << device.err().message();
  EXPECT_EQ(*device, LogicalDevice(pool, vol->UUID));
  auto mounted = util::GetMountDevice(base);
  ASSERT_TRUE(mounted.ok());
  EXPECT_EQ(*mounted, *device);
  EXPECT_EQ(LvmQueryLvTag()[vol->UUID], vol->GetTag());
  EXPECT_TRUE(Group(pool)->PreAlloc.empty());
  EXPECT_EQ(Group(pool)->FreeSize, 116);

  // Not grown while attached on this node.
  volume::Options ctrl = {{"size", "128MB"}, {"vol-respool", pool}, {"vol-name", vol->UUID}};
  EXPECT_EQ(inst->VolumeCtrl(*vol, "extend-volume", ctrl).message(),
            "localstorage does not support extend after attach");

  // The tag update replaces the LV's tags.
  volume::Options tag_opts = {{"poolname", pool}, {"lvname", vol->UUID}, {"tag", "QUARN.bmV3"}};
  ASSERT_FALSE(inst->VolumeCtrl(*vol, "update-tag", tag_opts));
  EXPECT_EQ(LvmQueryLvTag()[vol->UUID], "QUARN.bmV3");

  ASSERT_FALSE(inst->UmountVolume(*vol, base, true));
  EXPECT_FALSE(*util::IsMounted(base));
  // Mounted again: the LV and its file system are kept.
  device = inst->MountVolume(*vol, base, mount_opts);
  ASSERT_TRUE(device.ok()) << device.err().message();
  ASSERT_FALSE(inst->UmountVolume(*vol, base, true));

  // The volume is unmounted before it is removed. The removal deletes the LV and the group's free
  // size is brought up to date with it.
  ASSERT_FALSE(inst->RemoveVolume(*vol));
  exists = LogicalVolumeExist(LvPath(pool, vol->UUID));
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  EXPECT_EQ(Group(pool)->FreeSize, 180);
}

// Both volumes are called "data", so a reservation keyed by name would overwrite the other. Keyed
// by UUID, 100 and 60 stand side by side.
TEST_F(LsDriverTest, ReservationsOfSameNamedVolumesInTwoNamespacesStayApart) {
  std::string pool = lvm_->VgName("ns");
  auto inst = StartInstance("i1", PoolYaml(pool, lvm_->MakeLoopDevice(200), 1));
  ASSERT_NE(inst, nullptr);
  auto a = NewBlockVolume("data", "team-a", pool, "100MB");
  auto b = NewBlockVolume("data", "team-b", pool, "60MB");
  ASSERT_FALSE(CreateVolume(*inst, *a));
  ASSERT_FALSE(CreateVolume(*inst, *b));
  EXPECT_EQ(Group(pool)->PreAlloc, (std::map<std::string, int64_t>{{a->UUID, 100}, {b->UUID, 60}}));
  // Both count against the pool: a third volume does not fit.
  auto c = NewBlockVolume("data", "team-c", pool, "40MB");
  // Of 180 MB free, 160 are reserved, which leaves 20 for a request of 40. The message gives the
  // free size before reservations are taken off.
  EXPECT_EQ(CreateVolume(*inst, *c).message(),
            "volume size larger than resource pool size.request:40,free:180, preAlloc:160");
  // Removing one keeps the other's reservation.
  ASSERT_FALSE(inst->RemoveVolume(*a));
  EXPECT_EQ(Group(pool)->PreAlloc, (std::map<std::string, int64_t>{{b->UUID, 60}}));
}

// A volume whose pool's group LVM does not show (its disk is gone) is
// removed without its LV; a group that LVM shows but that is no pool of the
// node still refuses the removal.
TEST_F(LsDriverTest, AVolumeWhoseGroupLvmDoesNotShowIsRemovedWithoutItsLv) {
  std::string pool = lvm_->VgName("rm");
  auto inst = StartInstance("i1", PoolYaml(pool, lvm_->MakeLoopDevice(200), 1));
  ASSERT_NE(inst, nullptr);
  const std::string gone = lvm_->VgName("gone");
  auto vol = NewBlockVolume("data", "team", gone, "64MB");
  // Set by hand because this volume did not go through a create, which would have failed on the
  // unknown pool.
  vol->Volumeid = "vid";
  ASSERT_FALSE(inst->RemoveVolume(*vol));
  EXPECT_TRUE(LogHas("lvm does not show the volume group " + gone + ", lv " + vol->UUID + " in it is left as it is"));

  const std::string shown = lvm_->VgName("shown");
  const std::string dev = lvm_->MakeLoopDevice(64);
  // The group is made with plain LVM commands, not the pool functions, so LVM lists it while the
  // node's registry does not know it.
  ASSERT_EQ(lvm_->Run({"pvcreate", dev}), 0);
  ASSERT_EQ(lvm_->Run({"vgcreate", shown, dev}), 0);
  vol->VolumePool = shown;
  EXPECT_EQ(inst->RemoveVolume(*vol).message(), "vg " + shown + " not exist");
  EXPECT_EQ(lvm_->Run({"vgremove", "-f", shown}), 0);
}

TEST_F(LsDriverTest, Create) {
  std::string pool = lvm_->VgName("cr");
  auto inst = StartInstance("i1", PoolYaml(pool, lvm_->MakeLoopDevice(200), 1));
  ASSERT_NE(inst, nullptr);
  auto backend = Backend();
  const std::string uuid = "4444444444444444444444444444444444444444";
  // Takes the options by value, so each call works on a copy and nothing carries over to the next.
  auto create = [&](BackendOptions opts) { return backend->Create("vol", *inst, opts); };

  // A restore gives a fresh id whatever the pool.
  auto id = create({{"status", "restore"}, {"volume-type", "nopool"}, {"size", "1GB"}, {"vol-uuid", uuid}});
  ASSERT_TRUE(id.ok()) << id.err().message();
  EXPECT_EQ(id->size(), 36u);
  // Position 14 of a UUID text is its version digit, 4 for a random one, and position 8 is the
  // first hyphen. The trim check below rules out a trailing newline.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_EQ((*id)[8], '-');
  EXPECT_EQ(*id, core::TrimSpace(*id));
  EXPECT_NE(*id, *create({{"status", "restore"}, {"size", "1GB"}, {"vol-uuid", uuid}}));

  // The parameters are checked in a fixed order: the size, then the UUID, then the pool. Each call
  // supplies one more than the last, so the next check is the one that fails.
  EXPECT_EQ(create({}).err().message(), "Missing parameter: size");
  EXPECT_EQ(create({{"size", "1GB"}}).err().message(), "Missing parameter: vol-uuid");
  EXPECT_EQ(create({{"size", "1GB"}, {"vol-uuid", uuid}, {"volume-type", "nopool"}}).err().message(),
            "vg nopool not exist");

  // The reservations count against the free size.
  auto vg = Group(pool);
  // Free size and reservations are replaced with large made-up figures under the group's lock. A
  // request of 10240 would fit into 15360, but with 8192 reserved only 7168 remain, so it is the
  // reservation that causes the refusal.
  vg->Lock();
  vg->FreeSize = 15360;
  vg->PreAlloc = {{"other", 8192}};
  vg->UnLock();
  EXPECT_EQ(create({{"size", "10GB"}, {"vol-uuid", uuid}, {"volume-type", pool}}).err().message(),
            "volume size larger than resource pool size.request:10240,free:15360, preAlloc:8192");
  ASSERT_TRUE(create({{"size", "1GB"}, {"vol-uuid", uuid}, {"volume-type", pool}}).ok());
  // a second create of the volume replaces its reservation
  ASSERT_TRUE(create({{"size", "2GB"}, {"vol-uuid", uuid}, {"volume-type", pool}}).ok());
  EXPECT_EQ(vg->PreAlloc, (std::map<std::string, int64_t>{{"other", 8192}, {uuid, 2048}}));

  // A volume whose LV exists reserves nothing.
  const std::string taken = "5555555555555555555555555555555555555555";
  // The LV is made directly, behind the backend's back. Its space is already taken in the group,
  // so a reservation on top would count it twice.
  ASSERT_TRUE(LvCreate({{"vgname", pool}, {"lvname", taken}, {"size", "8MB"}}).ok());
  ASSERT_TRUE(create({{"size", "8MB"}, {"vol-uuid", taken}, {"volume-type", pool}}).ok());
  EXPECT_EQ(vg->PreAlloc.count(taken), 0u);
}

// Attach decides by the recorded status whether to return the stored device path or to go to LVM,
// and reports through "reused" whether the LV was already there.
TEST_F(LsDriverTest, Attach) {
  std::string pool = lvm_->VgName("at");
  auto inst = StartInstance("i1", PoolYaml(pool, lvm_->MakeLoopDevice(200), 1));
  ASSERT_NE(inst, nullptr);
  auto backend = Backend();
  const std::string uuid = "6666666666666666666666666666666666666666";
  auto attach = [&](BackendOptions opts) { return backend->Attach("vid", *inst, opts); };
  BackendOptions base = {{"vol-uuid", uuid},    {"vol-name", "v"},     {"vol-size", "8MB"},
                         {"vol-respool", pool}, {"tag", "QUARN.dGFn"}, {"vol-drivepath", "/dev/recorded"}};

  // Attached before: the recorded device, without any LVM command.
  if (!Real()) lvm_->ClearCalls();
  for (const char* status : {"2", "3", "258"}) {
    auto opts = base;
    opts["vol-status"] = status;
    auto r = attach(opts);
    ASSERT_TRUE(r.ok()) << r.err().message();
    EXPECT_EQ(r->device, "/dev/recorded");
    EXPECT_EQ(r->map_id, "vid");
    EXPECT_FALSE(r->reused);
  }
  if (!Real()) {
    EXPECT_TRUE(lvm_->Calls().empty());
  }
  // Created (or not a number): the LV is made, then taken over.
  for (const char* status : {"1", "x"}) {
    auto opts = base;
    opts["vol-status"] = status;
    auto r = attach(opts);
    ASSERT_TRUE(r.ok()) << r.err().message();
    EXPECT_EQ(r->device, LogicalDevice(pool, uuid));
    EXPECT_EQ(r->reused, std::string(status) == "x");
  }
  EXPECT_EQ(LvmQueryLvTag()[uuid], "QUARN.dGFn");

  auto opts = base;
  // A missing key is an error, while an empty value, tried next, selects the default pool.
  opts.erase("vol-respool");
  EXPECT_EQ(attach(opts).err().message(), "Missing parameter: vol-respool");
  // No pool named: the default pool.
  opts = base;
  opts["vol-respool"] = "";
  opts["vol-uuid"] = "7777777777777777777777777777777777777777";
  auto r = attach(opts);
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r->device, LogicalDevice(pool, opts["vol-uuid"]));
  // A failing lvcreate carries the words the tool looks for.
  opts = base;
  opts["vol-uuid"] = "8888888888888888888888888888888888888888";
  // The pool lies on a 200 MiB device, so lvcreate itself has to refuse 1GB.
  opts["vol-size"] = "1GB";
  r = attach(opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().contains("exec lvcreate failed")) << r.err().message();

  // Detach does nothing in LVM.
  if (!Real()) lvm_->ClearCalls();
  BackendOptions detach = {{"map-id", "vid"}};
  EXPECT_FALSE(backend->Detach("vid", *inst, detach));
  if (!Real()) {
    EXPECT_TRUE(lvm_->Calls().empty());
  }
}

TEST_F(LsDriverTest, Control) {
  std::string pool = lvm_->VgName("ctl");
  auto inst = StartInstance("i1", PoolYaml(pool, lvm_->MakeLoopDevice(200), 1));
  ASSERT_NE(inst, nullptr);
  auto backend = Backend();
  const std::string uuid = "9999999999999999999999999999999999999999";
  // The LV is made and formatted directly, without Create or Attach, so the actions below start
  // from a volume of known size and tag that is not attached.
  ASSERT_TRUE(LvCreate({{"vgname", pool}, {"lvname", uuid}, {"size", "16MB"}, {"tag", "QUARN.b2xk"}}).ok());
  ASSERT_EQ(quarntest::RunCapture({"mkfs.ext4", "-q", "-F", LogicalDevice(pool, uuid)}).first, 0);
  auto ctrl = [&](BackendOptions opts) { return backend->BackendCtrl("vid", *inst, opts); };

  EXPECT_EQ(ctrl({}).message(), "Missing parameter: action-type");
  EXPECT_EQ(ctrl({{"action-type", "resize"}}).message(), "action-type(resize) does not support");

  BackendOptions extend = {{"action-type", "extend-volume"},
                           {"vol-respool", ""},
                           {"vol-name", uuid},
                           {"current-size", "16MB"},
                           {"size", "32MB"}};
  // Each case alters a single entry of a request that is otherwise valid, so the error can be
  // traced to it. Sizes are compared by value: against a current 1GB the new 32MB is smaller, and
  // an equal 16MB is refused as well.
  struct Case {
    std::string key, value;  // one change to extend
    std::string want;
  } cases[] = {
      {"device", "mapper", "localstorage does not support extend after attach"},
      {"size", "abc", "new Size is not valid, must be number and larger than zero"},
      {"size", "16MB", "new size must greater than current size"},
      {"current-size", "1GB", "new size must greater than current size"},
  };
  for (const auto& c : cases) {
    auto opts = extend;
    opts[c.key] = c.value;
    EXPECT_EQ(ctrl(opts).message(), c.want) << c.key << "=" << c.value;
  }
  // No pool named: the default pool.
  ASSERT_FALSE(ctrl(extend));
  EXPECT_EQ(Group(pool)->LvPool.at(uuid).Size, 32);

  // The tag update.
  BackendOptions tag = {{"action-type", "update-tag"}, {"poolname", pool}, {"lvname", uuid}};
  EXPECT_EQ(ctrl(tag).message(), "Missing parameter: tag");
  if (!Real()) lvm_->ClearCalls();
  // One character over the limit of 4000. The length is checked before LVM is called, so the old
  // tag stays in place.
  tag["tag"] = std::string(4001, 'a');
  EXPECT_EQ(ctrl(tag).message(), "the length of tag(" + pool + ":" + uuid + ") larger than 4000");
  if (!Real()) {
    EXPECT_TRUE(lvm_->Calls().empty());
  }
  tag["tag"] = "QUARN.bmV3";
  ASSERT_FALSE(ctrl(tag));
  EXPECT_EQ(LvmQueryLvTag()[uuid], "QUARN.bmV3");
  // An empty tag is accepted, unlike a missing one: it removes the LV's tags, and the LV then has
  // no entry in the tag query.
  tag["tag"] = "";
  ASSERT_FALSE(ctrl(tag));
  EXPECT_EQ(LvmQueryLvTag().count(uuid), 0u);
  // A missing LV has no tags to update.
  tag["lvname"] = "nolv";
  tag["tag"] = "QUARN.eA==";
  EXPECT_FALSE(ctrl(tag));
}

}  // namespace
}  // namespace localstorage
