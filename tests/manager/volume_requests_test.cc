// The volume requests of the service API on the real etcd, with the
// block-device driver over a recording backend that hands out a real loop
// device: create, remove, list, inspect, the extend action, attach, detach,
// update, the host mount and unmount, with their exact error texts.
#include <gtest/gtest.h>

#include "core/time.h"
#include "manager/names.h"
#include "manager/volume_fixture.h"
#include "volume/state.h"

using mgrtest::VolumeRequestFixture;
using util_test::IsMountedNow;
using util_test::LogCapture;

namespace {

using VolumeRequestTest = VolumeRequestFixture;

// Each case breaks several rules or just the last one reached, so the answer shows which check
// comes first: the reserved words, then the type, the size, its format and the pool.
TEST_F(VolumeRequestTest, CreateChecksItsOptionsInOrder) {
  struct Case {
    const char* what;
    types::VolumeCreateRequest req;
    std::string error;
  };
  auto with = [](volume::Options opts) { return types::VolumeCreateRequest{"data", "", "", false, std::move(opts)}; };
  // The first case also lacks a name and a type, yet it is answered for "backup": the reserved
  // words come before everything else. With both the backup field "b" and the snapshot field "s"
  // set, backup is named. An empty type counts as a missing one.
  std::vector<Case> cases = {
      {"backup option first",
       {"", "", "", false, {{"backup", ""}}},
       "invalid Volume-opts, can not use backup as keyword"},
      {"snapshot option", with({{"snapshot", "s"}}), "invalid Volume-opts, can not use snapshot as keyword"},
      {"both fields", {"data", "b", "s", false, {}}, "invalid Volume-opts, can not use backup as keyword"},
      {"no type", with({{"size", "1"}, {"volume-type", "gold"}}), "create volume(data) failed: missing type option"},
      {"empty type", with({{"type", ""}, {"size", "1"}}), "create volume(data) failed: missing type option"},
      {"no size", with({{"type", "blockdevice"}}), "create volume(data) failed: missing size option"},
      {"bad size", with({{"type", "blockdevice"}, {"size", "0"}}),
       "create volume(data) failed: invalid size(0) format"},
      {"no pool", with({{"type", "blockdevice"}, {"size", "1"}}),
       "create volume(data) failed: missing volume-type option"},
      {"unknown pool", with({{"type", "blockdevice"}, {"size", "1"}, {"volume-type", "lead"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = mgr_->CLICreateVolume(who_, c.req);
    ASSERT_TRUE(err);
    // An empty expected text means that the case has to be refused but its wording is left open,
    // as for the unknown pool.
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
    }
  }
  EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
  // The fixture's instance has already made two calls, so a count of 2 shows that no case reached
  // the storage.
  EXPECT_TRUE(backend_->Ops().size() == 2u) << "only the instance's init and start";
}

TEST_F(VolumeRequestTest, NamesThatWouldAliasKeysAreRefused) {
  // The length is given because the text has a NUL inside. Without it the string would end there
  // and be just "a", a valid name.
  const std::string nul("a\0b", 3);
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../other"), nul,
        std::string("a\nb"), std::string("a\tb"), std::string("a\x7f"), std::string("\x1f")}) {
    SCOPED_TRACE(name);
    // The same name goes through the inner create and remove as well as the public requests, so a
    // check that sat in one entry point alone would be noticed.
    auto err = mgr_->CreateVolumeInner("mirot", name, Opts());
    ASSERT_TRUE(err.err());
    EXPECT_TRUE(err.err().Is(core::ErrorKind::kInvalid));
    // rfind with position 0 looks at the start of the text only, so a result of 0 means that the
    // message begins with these words.
    EXPECT_EQ(err.err().message().rfind("invalid volume name ", 0), 0u) << err.err().message();
    EXPECT_TRUE(mgr_->RemoveVolumeInner("mirot", name, true, false, {}).Is(core::ErrorKind::kInvalid));
    EXPECT_TRUE(mgr_->CLIInspectVolume(who_, name, false).err().Is(core::ErrorKind::kInvalid));
    EXPECT_TRUE(mgr_->MountVolume(who_, {name, {}}).err().Is(core::ErrorKind::kInvalid));
    EXPECT_TRUE(mgr_->CLIAttachVolume(who_, {name}).err().Is(core::ErrorKind::kInvalid));
    EXPECT_TRUE(mgr_->CreateVolume(who_, {name, Opts()}).err().Is(core::ErrorKind::kInvalid));
    EXPECT_TRUE(mgr_->CLICreateVolume(who_, {name, "", "", false, Opts()}).Is(core::ErrorKind::kInvalid));
    // The plugin's answer has a text but no error kind, so all that can be checked is that it
    // reports an error.
    EXPECT_FALSE(mgr_->GetVolume(who_, {name}).Err.empty());
  }
  EXPECT_EQ(mgr_->CreateVolumeInner("mirot", "a/b", Opts()).err().message(),
            R"(invalid volume name "a/b": a volume name must not be empty, "." or "..", nor contain "/", a control )"
            R"(character (U+0000 to U+001F, U+007F) or a byte that is not UTF-8)");
  // The store is read directly and not through the manager, so a record written under a twisted
  // key would be found as well.
  EXPECT_TRUE(raw_.Keys(Full("volume/")).empty());
  EXPECT_TRUE(volumes_->ListVolume(nullptr).empty());
  EXPECT_EQ(backend_->Ops().size(), 2u) << "only the instance's init and start";
}

TEST_F(VolumeRequestTest, NamespacesThatWouldAliasKeysAreRefusedByEveryRequestOnAVolume) {
  // A real volume exists while the bad namespaces are tried, so a namespace that slipped through
  // and led to its key would show as a change at the end.
  ASSERT_NE(Created("data"), nullptr);
  const std::size_t ops = backend_->Ops().size();
  const std::string dir = Dir("dir");
  // One byte over the limit. Together with the longest permitted namespace at the end of the test
  // it pins the limit from both sides.
  const std::string too_long(manager::kMaxNamespaceBytes + 1, 'n');
  for (const std::string& ns : {std::string(), std::string(".."), std::string("hf/../ns"), std::string("mirot/x"),
                                std::string("mi\trot"), std::string("mirot\x7f"), too_long}) {
    // The long namespace is replaced in the trace to keep a failure readable.
    SCOPED_TRACE(ns.size() > 20 ? "too long" : ns);
    const auth::Tenant who(ns, "");
    // The requests run in this order while the table is built, and the answers are judged
    // afterwards. None of these namespaces holds a volume, so a request that looked the volume up
    // before checking the namespace would answer "not exist" and fail the kind check.
    std::vector<std::pair<const char*, core::Error>> answers = {
        {"API create", mgr_->CLICreateVolume(who, {"data", "", "", false, Opts()})},
        {"plugin create", mgr_->CreateVolume(who, {"data", Opts()}).err()},
        {"API remove", mgr_->CLIRemoveVolume(who, {"data", false, true})},
        {"plugin remove", mgr_->RemoveVolume(who, {"data", {}})},
        {"inspect", mgr_->CLIInspectVolume(who, "data", true).err()},
        {"stored inspect", mgr_->CLIInspectVolume(who, "data", false).err()},
        {"action", mgr_->VolumeAction(who, {"data", "extend-volume", {{"size", "2"}}})},
        {"attach", mgr_->CLIAttachVolume(who, {"data"}).err()},
        {"detach", mgr_->CLIDetachVolume(who, {"data"})},
        {"update", mgr_->CLIUpdateVolume(who, {"data", {{"MetaData", "{}"}}})},
        {"host mount", mgr_->LocalMountVolume(who, {"data", dir, disk_.device(), "ext4", true})},
        {"host unmount", mgr_->LocalUmountVolume(who, {"data", dir, true})},
        {"tool mount", mgr_->MountVolume(who, {"data", {{"mountpoint", dir}}}).err()},
        {"plugin mount", mgr_->MountVolume(who, {"data", {}}).err()},
        {"unmount", mgr_->UnmountVolume(who, {"data", {}})},
        {"reset", mgr_->ResetVolume(who, {"data", true})},
        {"path", mgr_->VolumePath(who, {"data", {}}).err()},
    };
    for (const auto& [what, err] : answers) {
      EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << what << ": " << err.message();
      EXPECT_EQ(err.message().rfind("invalid namespace ", 0), 0u) << what << ": " << err.message();
    }
    EXPECT_EQ(mgr_->GetVolume(who, {"data"}).Err.rfind("invalid namespace ", 0), 0u);
    // a listing without a namespace lists every namespace
    EXPECT_EQ(mgr_->ListStoredVolumes(who).err().Is(core::ErrorKind::kInvalid), !ns.empty());
  }
  // nothing was made or changed
  EXPECT_EQ(backend_->Ops().size(), ops);
  // Exactly the one key of the volume made at the start, so the bad namespaces have neither added
  // a record nor removed this one.
  EXPECT_EQ(raw_.Keys(Full("volume/")), std::vector<std::string>{RecordKey("mirot", "data")});
  EXPECT_FALSE(IsMountedNow(dir));

  // the longest namespace is a namespace like any other
  const auth::Tenant longest(std::string(manager::kMaxNamespaceBytes, 'n'), "");
  // At exactly the limit a volume can be made, stored, listed and removed, so no later step has a
  // tighter limit of its own.
  auto made = mgr_->CreateVolumeInner(longest.Namespace(), "data", Opts());
  ASSERT_TRUE(made.ok()) << made.err().message();
  EXPECT_NE(Stored(RecordKey(longest.Namespace(), "data")), nullptr);
  auto listed = mgr_->ListStoredVolumes(longest);
  ASSERT_TRUE(listed.ok()) << listed.err().message();
  EXPECT_EQ(listed->Volumes.size(), 1u);
  EXPECT_FALSE(mgr_->CLIRemoveVolume(longest, {"data", false, false}));
  EXPECT_EQ(Stored(RecordKey(longest.Namespace(), "data")), nullptr);
}

// Records stored before names were checked are held again at a start and
// taken down by their record, whatever their names: every request that
// reads, unmounts, resets or removes a held volume finds it by its exact
// name and namespace. Names that no record holds are still refused (above).
TEST_F(VolumeRequestTest, HeldVolumesOfNamesNowRefusedAreTakenDownByTheirRecords) {
  struct Case {
    std::string ns, name;
    const char* removal;
  } cases[] = {
      {"mirot", "bad\nname", "API remove"},
      {"mirot", "bad\x7fname", "plugin remove"},
      {"mi\trot", "data", "forced API remove"},
      {"mi\trot", "x\ty", "removal message"},
  };
  // The records are written straight into the store, since a create would refuse these names. The
  // fields set here are enough for the volume to be held and later removed.
  for (const Case& c : cases) {
    volume::VolumePtr vol = volume::NewVolume(c.name, "ls_driver", "ls_driver", c.ns);
    vol->VolumeSize = "1GB";
    vol->VolumePool = "gold";
    vol->VolumeType = "blockdevice";
    vol->SetStatus(volume::kStateCreated);
    raw_.Put(RecordKey(c.ns, c.name), vol->Value());
  }
  // This reads the stored records back into the manager. The count of 4 matches the cases, so no
  // record was skipped for its name.
  auto held = volumes_->HoldStoredVolumes();
  ASSERT_TRUE(held.ok()) << held.err().message();
  ASSERT_EQ(*held, 4);
  const std::string dir = Dir("dir");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removal);
    const auth::Tenant who(c.ns, "");
    // the checks of a create still refuse them
    EXPECT_EQ(mgr_->CLICreateVolume(who, {c.name, "", "", false, Opts()}).message().rfind("invalid ", 0), 0u);
    // Creates are refused even while a volume of that very name is held: being held opens the way
    // to reading and undoing, not to making.
    ASSERT_TRUE(mgr_->CreateVolume(who, {c.name, Opts()}).err().Is(core::ErrorKind::kInvalid));
    // what reads, undoes or resets a held volume goes by its record
    EXPECT_TRUE(mgr_->GetVolume(who, {c.name}).Err.empty()) << mgr_->GetVolume(who, {c.name}).Err;
    auto path = mgr_->VolumePath(who, {c.name, {}});
    EXPECT_TRUE(path.ok()) << path.err().message();
    auto inspected = mgr_->CLIInspectVolume(who, c.name, true);
    ASSERT_TRUE(inspected.ok()) << inspected.err().message();
    EXPECT_EQ(inspected->VolumeName, c.name);
    // Nothing is mounted or attached here, so some of these may well fail. What matters is the
    // reason: an error is fine as long as it does not come from the check of the name or
    // namespace.
    std::vector<std::pair<const char*, core::Error>> answers = {
        {"unmount", mgr_->UnmountVolume(who, {c.name, {}})},
        {"tool unmount", mgr_->UnmountVolume(who, {c.name, {{"mountpoint", dir}}})},
        {"host unmount", mgr_->LocalUmountVolume(who, {c.name, dir, true})},
        {"detach", mgr_->CLIDetachVolume(who, {c.name})},
        {"reset", mgr_->ResetVolume(who, {c.name, false})},
    };
    for (const auto& [what, err] : answers) {
      EXPECT_FALSE(err.Is(core::ErrorKind::kInvalid)) << what << ": " << err.message();
      EXPECT_EQ(err.message().find("invalid volume name"), std::string::npos) << what << ": " << err.message();
      EXPECT_EQ(err.message().find("invalid namespace"), std::string::npos) << what << ": " << err.message();
    }
    // Made a string so that the comparisons below are of the text. Comparing the plain pointers
    // with literals would compare addresses.
    const std::string removal = c.removal;
    // Each case is removed by a different route, so the exception for held names is tried in the
    // API's remove, the plugin's remove and the inner remove.
    core::Error removed = removal == "API remove"      ? mgr_->CLIRemoveVolume(who, {c.name, false, false})
                          : removal == "plugin remove" ? mgr_->RemoveVolume(who, {c.name, {}})
                          : removal == "forced API remove"
                              ? mgr_->CLIRemoveVolume(who, {c.name, true, false})
                              : mgr_->RemoveVolumeInner(c.ns, c.name, false, false, {});
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(volumes_->GetVolume(c.ns, c.name).ok());
    EXPECT_EQ(raw_.Get(RecordKey(c.ns, c.name)), std::nullopt);
    // gone, the name is refused again as a name no record holds
    EXPECT_TRUE(mgr_->CLIRemoveVolume(who, {c.name, false, false}).Is(core::ErrorKind::kInvalid));
  }
  EXPECT_TRUE(raw_.Keys(Full("volume/")).empty());
}

TEST_F(VolumeRequestTest, CreateRegistersCreatesAndSaves) {
  LogCapture log;
  // The size is given as the bare number "10" and becomes "10GB" in the volume, in the call to the
  // storage and in the stored record. The log keeps the number as it was asked for.
  ASSERT_FALSE(mgr_->CLICreateVolume(who_, {"data", "", "", true, Opts("10")}));
  auto held = volumes_->GetVolume("mirot", "data");
  ASSERT_TRUE(held.ok());
  // The request names neither a driver nor an instance, so both are worked out by the create and
  // must be found in the volume afterwards.
  EXPECT_EQ((*held)->Drivername, "ls_driver");
  EXPECT_EQ((*held)->Instancename, "ls_driver");
  EXPECT_EQ((*held)->VolumeSize, "10GB");
  EXPECT_EQ((*held)->Status(), volume::kStateCreated);
  auto create = backend_->Last("Create");
  EXPECT_EQ(create.id, "data");
  EXPECT_EQ(create.opts.at("size"), "10GB");
  EXPECT_EQ(create.opts.at("volume-type"), "gold");
  // Read from the store and decoded anew, so the check covers what was really saved.
  auto stored = Stored(RecordKey("mirot", "data"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->VolumeSize, "10GB");
  EXPECT_EQ(stored->MetaData.at("hostname"), "h1");
  EXPECT_NE(log.Text().find("[manager]CreateVolume: volumeName(mirot/data), orgSize(10)"), std::string::npos);

  // the same name again
  EXPECT_EQ(mgr_->CLICreateVolume(who_, {"data", "", "", false, Opts()}).message(),
            "failed to create volume(mirot/data), err:volume already exist");
  // a snapshot field becomes the option "snapshot"
  ASSERT_FALSE(mgr_->CLICreateVolume(who_, {"snap", "", "s1", false, Opts()}));
  // The third text of the request is the snapshot field. It reaches the storage as an ordinary
  // option, although the caller may not write that option himself.
  EXPECT_EQ(backend_->Last("Create").opts.at("snapshot"), "s1");
}

TEST_F(VolumeRequestTest, ACreateWhoseStorageFailsLeavesNothingAndCanBeRepeated) {
  // The storage fails after the volume has been registered under its name, so the create has to
  // withdraw that registration again.
  backend_->fail["Create"] = core::Error::New("exec lvcreate failed");
  auto err = mgr_->CLICreateVolume(who_, {"data", "", "", false, Opts()});
  EXPECT_EQ(err.message(), "failed to create volume mirot:data,  err: exec lvcreate failed");
  EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
  EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
  // This drops the planned failures, so the repeat below runs normally. If the failed create had
  // left its name behind, the repeat would end in "volume already exist".
  backend_->fail.clear();
  ASSERT_FALSE(mgr_->CLICreateVolume(who_, {"data", "", "", false, Opts()}));
}

// A volume is made and removed only once the store has its record (or has
// let it go): while the store is down, or when the save fails, the request
// is refused with the store's error and nothing is made or lost; a failed
// save of a change is only logged and retried by the sync loop.
TEST_F(VolumeRequestTest, ACreateTheStoreDoesNotTakeIsRefusedAndMakesNothing) {
  const std::size_t ops = backend_->Ops().size();
  // Two different failures are tested. A store known to be down is refused up front, without a
  // call to the storage. Below, the store seems healthy and just the save fails, so the create has
  // already begun and has to undo what it did.
  vol_store_->SetDown(core::Error::New("rpc error: code = 14 desc = connection refused"));
  auto refused = mgr_->CLICreateVolume(who_, {"data", "", "", false, Opts()});
  EXPECT_EQ(refused.message(), "[etcd]  rpc error: code = 14 desc = connection refused");
  // The kind tells the caller that the store cannot be reached at present, as opposed to
  // "invalid", which a repeat of the same request would not cure.
  EXPECT_TRUE(refused.Is(core::ErrorKind::kUnavailable));
  EXPECT_TRUE(mgr_->CreateVolume(who_, {"data", Opts()}).err().Is(core::ErrorKind::kUnavailable));
  EXPECT_EQ(backend_->Ops().size(), ops) << "nothing made";
  vol_store_->SetDown(core::Error());

  // the health check has not found it down yet: the save fails
  vol_store_->Fail("PutObjectDirect", mgrtest::DeadlineError());
  LogCapture log;
  auto failed = mgr_->CLICreateVolume(who_, {"data", "", "", false, Opts()});
  EXPECT_EQ(failed.message(), mgrtest::DeadlineError().message());
  EXPECT_TRUE(failed.Is(core::ErrorKind::kUnavailable));
  EXPECT_NE(log.Text().find("failed to save volume mirot/data to datastore when create, err:[etcd]  rpc error: code = "
                            "4 desc = context deadline exceeded"),
            std::string::npos);
  EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
  // The count of calls would not do here, since the create was under way when the save failed. The
  // last call shows that it was cleaned up.
  EXPECT_EQ(backend_->Ops().back(), "Delete") << "its reservation goes again";
  vol_store_->Fail("PutObjectDirect", core::Error());
  // A sync pass with the store working again must not bring the refused volume back. It would if
  // the failed create had left the volume registered, since the pass saves what is still owed to
  // the store.
  volumes_->SyncPass();
  EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
  ASSERT_NE(Created("data"), nullptr);
  EXPECT_NE(Stored(RecordKey("mirot", "data")), nullptr);
}

TEST_F(VolumeRequestTest, AFailedSaveOfAChangeIsOnlyLoggedAndRetriedBySync) {
  ASSERT_NE(Created("data"), nullptr);
  vol_store_->Fail("PutObjectDirect", mgrtest::DeadlineError());
  LogCapture log;
  // The update reports success although its save failed: the held volume has the new metadata
  // already and the store lags behind.
  EXPECT_FALSE(mgr_->CLIUpdateVolume(who_, {"data", {{"MetaData", R"({"hostname":"h2"})"}}}));
  EXPECT_NE(log.Text().find("failed to save volume mirot/data to datastore when update"), std::string::npos);
  // The stored record still has h1 at this point, which proves that the later h2 was written by
  // the sync pass and not by the update.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->MetaData.at("hostname"), "h1");
  vol_store_->Fail("PutObjectDirect", core::Error());
  // The test runs one pass by hand, so it need not wait for the loop's own time.
  volumes_->SyncPass();
  auto stored = Stored(RecordKey("mirot", "data"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->MetaData.at("hostname"), "h2");
}

TEST_F(VolumeRequestTest, ARemovalTheStoreDoesNotHearOfIsRefusedAndChangesNothing) {
  ASSERT_NE(Created("data"), nullptr);
  const std::size_t ops = backend_->Ops().size();
  // Three things must be unchanged: the held volume, its record and the number of storage calls.
  // The number was taken once before the first attempt, so it covers all attempts made up to the
  // call.
  auto held_and_stored = [&] {
    EXPECT_TRUE(volumes_->GetVolume("mirot", "data").ok());
    EXPECT_NE(Stored(RecordKey("mirot", "data")), nullptr);
    EXPECT_EQ(backend_->Ops().size(), ops) << "the storage is not touched";
  };
  vol_store_->SetDown(core::Error::New("rpc error: code = 14 desc = connection refused"));
  // Force does not get past a store that is down. It skips over a failing storage, but a record
  // left behind would bring back a volume that is gone.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto refused = mgr_->CLIRemoveVolume(who_, {"data", false, force});
    EXPECT_EQ(refused.message(), "[etcd]  rpc error: code = 14 desc = connection refused");
    EXPECT_TRUE(refused.Is(core::ErrorKind::kUnavailable));
  }
  EXPECT_TRUE(mgr_->RemoveVolume(who_, {"data", {}}).Is(core::ErrorKind::kUnavailable));
  held_and_stored();
  vol_store_->SetDown(core::Error());

  // the delete of the record fails: the record stays, and so does the volume
  vol_store_->Fail("DeleteTree", mgrtest::DeadlineError());
  // Counted before the attempt, so that a put made by the remove itself can be told from the one
  // made by the sync pass.
  const int puts = vol_store_->Count("PutObjectDirect");
  // This remove is forced too, and it still stops at the record: the storage is touched only after
  // the store has let the record go.
  EXPECT_EQ(mgr_->CLIRemoveVolume(who_, {"data", false, true}).message(), mgrtest::DeadlineError().message());
  EXPECT_EQ(vol_store_->Count("PutObjectDirect"), puts) << "no second call to the store that just failed";
  held_and_stored();
  vol_store_->Fail("DeleteTree", core::Error());
  // A deadline error leaves open whether the delete took effect in the store. The pass therefore
  // writes the record of the still held volume once more, which makes the count go up by exactly
  // 1.
  volumes_->SyncPass();
  held_and_stored();
  EXPECT_EQ(vol_store_->Count("PutObjectDirect"), puts + 1) << "the sync loop puts the record back";

  // the storage's removal fails: the record is back
  backend_->fail["Delete"] = core::Error::New("lv in use");
  EXPECT_NE(mgr_->CLIRemoveVolume(who_, {"data", false, false}).message().find("lv in use"), std::string::npos);
  EXPECT_TRUE(volumes_->GetVolume("mirot", "data").ok());
  EXPECT_NE(Stored(RecordKey("mirot", "data")), nullptr);
  backend_->fail.clear();
  // With the fault gone the same remove goes through, so the failed attempts have left no lock or
  // mark on the volume.
  ASSERT_FALSE(mgr_->CLIRemoveVolume(who_, {"data", false, false}));
  EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
  EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
}

TEST_F(VolumeRequestTest, ListAndInspect) {
  ASSERT_NE(Created("data"), nullptr);
  auto bare =
      mgr_->CreateVolumeInner("other", "bare", {{"type", "blockdevice"}, {"size", "2g"}, {"volume-type", "gold"}});
  ASSERT_TRUE(bare.ok()) << bare.err().message();

  // this node, every namespace; a volume without metadata with the empty object
  EXPECT_TRUE(mgr_->CLIListVolume(who_, {false}).Volumes.empty());
  // The flag asks for the volumes held by this node. They come in every namespace, which is why
  // "bare" of the namespace "other" is listed beside "data".
  auto local = mgr_->CLIListVolume(who_, {true});
  // Sizes are normalised when the volume is made: "1" became 1GB and "2g" became 2GB. The
  // comparison is of the whole JSON text, so field names and their order count as well.
  EXPECT_EQ(core::json::Marshal(local),
            R"({"volumes":[{"name":"data","driverName":"ls_driver","size":"1GB","metadata":{"hostname":"h1"}},)"
            R"({"name":"bare","driverName":"ls_driver","size":"2GB","metadata":{}}]})");
  // the stored records of the caller's namespace on every node
  raw_.Put(RecordKey("mirot", "logs", "beta"),
           R"({"name":"logs","ns":"mirot","uuid":"u","size":"3GB","metadata":{"hostname":"h9"},"nodename":"beta"})");
  // one made without metadata (a plugin volume) with the empty object
  raw_.Put(RecordKey("mirot", "plain", "beta"),
           R"({"name":"plain","ns":"mirot","uuid":"u","size":"1GB","nodename":"beta"})");
  auto stored = mgr_->ListStoredVolumes(who_);
  ASSERT_TRUE(stored.ok()) << stored.err().message();
  // Three records: data of this node, logs and plain of node beta. The volume "bare" is left out
  // because it belongs to another namespace.
  ASSERT_EQ(stored->Volumes.size(), 3u);
  EXPECT_EQ(stored->Volumes[0].Name, "data");
  EXPECT_EQ(stored->Volumes[1].Name, "logs");
  EXPECT_EQ(stored->Volumes[1].Metadate.at("hostname"), "h9");
  // The record names no driver, and the field is then written as an empty text and not dropped.
  EXPECT_EQ(core::json::Marshal(stored->Volumes[2]), R"({"name":"plain","driverName":"","size":"1GB","metadata":{}})");

  auto mine = mgr_->CLIInspectVolume(who_, "data", true);
  ASSERT_TRUE(mine.ok()) << mine.err().message();
  EXPECT_EQ(mine->VolumeName, "data");
  EXPECT_EQ(mine->UUID, volume::VolumeUUID("mirot", "data"));
  EXPECT_EQ(mine->Size, "1GB");
  EXPECT_EQ(mine->Type, "blockdevice");
  EXPECT_EQ(mine->FSType, "ext4");
  EXPECT_EQ(mine->NodeName, "alpha");
  // No device path yet, because the volume has not been attached.
  EXPECT_EQ(mine->DrivePath, "");
  EXPECT_FALSE(mine->DriverInfo.size());
  // The flag false makes the inspect read the stored record. Comparing the two answers as JSON
  // shows in one step that held volume and record agree in every field shown.
  auto from_store = mgr_->CLIInspectVolume(who_, "data", false);
  ASSERT_TRUE(from_store.ok()) << from_store.err().message();
  EXPECT_EQ(core::json::Marshal(*from_store), core::json::Marshal(*mine));

  // The two ways word a missing volume differently: the local one gives no name, the stored one
  // gives namespace and name.
  EXPECT_EQ(mgr_->CLIInspectVolume(who_, "nothing", true).err().message(), "volume not exist");
  auto missing = mgr_->CLIInspectVolume(who_, "nothing", false);
  EXPECT_EQ(missing.err().message(), "Volume mirot/nothing not exist");
  // A record of the same name on a second node makes the stored inspect ambiguous. It is refused
  // rather than answered with one of the two.
  raw_.Put(RecordKey("mirot", "data", "beta"), R"({"name":"data","ns":"mirot","uuid":"u","nodename":"beta"})");
  EXPECT_EQ(mgr_->CLIInspectVolume(who_, "data", false).err().message(), "Volume mirot/data has multi key in etcd");
  // a volume whose name begins like another's is not taken for it
  raw_.Put(RecordKey("mirot", "data2", "beta"), R"({"name":"data2","ns":"mirot","uuid":"u","nodename":"beta"})");
  EXPECT_TRUE(mgr_->CLIInspectVolume(who_, "data2", false).ok());
}

TEST_F(VolumeRequestTest, ToolMountsBindTheVolumeAndUnmountsUndoThem) {
  ASSERT_NE(Created("data"), nullptr);
  std::string one = Dir("one"), two = Dir("two");
  auto mounted = mgr_->MountVolume(who_, {"data", {{"mountpoint", one}}});
  ASSERT_TRUE(mounted.ok()) << mounted.err().message();
  EXPECT_EQ(*mounted, one);
  EXPECT_TRUE(IsMountedNow(one));
  auto again = mgr_->MountVolume(who_, {"data", {{"mountpoint", one}}});
  // The same directory a second time is an error and is not counted. The reference count below is
  // therefore 2, one for "one" and one for "two", and not 3.
  EXPECT_EQ(again.err().message(), "mountpoint " + one + " has been mounted to volume data");
  ASSERT_TRUE(mgr_->MountVolume(who_, {"data", {{"mountpoint", two}}}).ok());
  auto stored = Stored(RecordKey("mirot", "data"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->RefCount, 2);
  auto inspect = mgr_->CLIInspectVolume(who_, "data", true);
  EXPECT_EQ(inspect->MountPoint.size(), 2u);
  // The first mount attached the volume, so the path that was empty before is now the loop device.
  EXPECT_EQ(inspect->DrivePath, disk_.device());

  // the unmount trims the directory's blanks; the last one unmounts the base path
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {{"mountpoint", one + "  "}}}));
  EXPECT_FALSE(IsMountedNow(one));
  EXPECT_TRUE(IsMountedNow(two));
  // Only blanks at the end are trimmed. With one in front, the path does not begin with "/" and is
  // refused. The expected text has two blanks: one from the message itself, one from the path.
  EXPECT_EQ(mgr_->UnmountVolume(who_, {"data", {{"mountpoint", " " + two}}}).message(),
            "path  " + two + " is not absolute path");
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {{"mountpoint", two}}}));
  EXPECT_FALSE(IsMountedNow(two));
  auto base = (*volumes_->GetVolume("mirot", "data"))->BaseMountPath();
  // The base path carried both directories, so it may go only after the second one has been
  // unmounted.
  EXPECT_FALSE(IsMountedNow(base));
  // nothing mounted any more
  auto none = mgr_->UnmountVolume(who_, {"data", {{"mountpoint", two}}});
  EXPECT_EQ(none.message(), "volume not mounted on this node");
}

TEST_F(VolumeRequestTest, MountDirectoriesAreCheckedBeforeTheLookup) {
  // The volume "nothing" does not exist, so a complaint about the directory proves that it was
  // examined before the lookup. The last case has a good directory and gets as far as the volume.
  std::string real = Dir("real");
  util_test::Sh("ln -s " + real + " " + tmp_.path() + "/link");
  util_test::Sh("touch " + tmp_.path() + "/file");
  struct Case {
    std::string dir;
    std::string error;
  };
  // The blank at the end is not trimmed here, unlike at an unmount: real + " " is looked for as
  // written and not found.
  std::vector<Case> cases = {
      {"relative/dir", "path relative/dir is not absolute path"},
      {tmp_.path() + "/file", "volume mount: mountpoint path " + tmp_.path() + "/file is not directory"},
      {real + " ",
       "Volume Mount: cannot examine mountpoint path " + real + " : stat " + real + " : no such file or directory"},
      // a NUL byte would make the check and the mount reach the directory before it
      {real + std::string(1, '\0') + "x", "Volume Mount: cannot examine mountpoint path " + real +
                                              std::string(1, '\0') + "x: stat " + real + std::string(1, '\0') +
                                              "x: invalid argument"},
      // then the volume is looked up
      {real, "failed to get volume mirot/nothing, err:volume not exist"},
  };
  for (const auto& c : cases) {
    auto r = mgr_->MountVolume(who_, {"nothing", {{"mountpoint", c.dir}}});
    EXPECT_EQ(r.err().message(), c.error);
  }
  // a directory reached through a link is mounted at the resolved directory
  ASSERT_NE(Created("data"), nullptr);
  auto via_link = mgr_->MountVolume(who_, {"data", {{"mountpoint", tmp_.path() + "/link"}}});
  ASSERT_TRUE(via_link.ok()) << via_link.err().message();
  // The answer is the resolved directory, not the link that was asked for. The unmount below has
  // to name that directory.
  EXPECT_EQ(*via_link, real);
  EXPECT_TRUE(IsMountedNow(real));
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {{"mountpoint", real}}}));
}

TEST_F(VolumeRequestTest, PluginMountsCountAndTheLastUnmountUnmounts) {
  ASSERT_NE(Created("data"), nullptr);
  auto first = mgr_->MountVolume(who_, {"data", {}});
  ASSERT_TRUE(first.ok()) << first.err().message();
  auto second = mgr_->MountVolume(who_, {"data", {}});
  ASSERT_TRUE(second.ok());
  // Plugin mounts share one path, the volume's base path. The second mount adds to the count and
  // mounts nothing more.
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(IsMountedNow(*first));
  EXPECT_EQ(*mgr_->VolumePath(who_, {"data", {}}), *first);
  auto got = mgr_->GetVolume(who_, {"data"});
  // The record keeps the creation time in another form than the answer does, so the expected text
  // is made with the same conversion.
  auto created = core::RFC3339OfLocalDateTimeZone((*volumes_->GetVolume("mirot", "data"))->CreatedTime);
  ASSERT_TRUE(created.ok()) << created.err().message();
  EXPECT_EQ(core::json::Marshal(got), R"({"volume":{"name":"mirot/data","mountpoint":")" + *first +
                                          R"(","createdAt":")" + *created + R"("},"err":""})");

  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}}));
  EXPECT_TRUE(IsMountedNow(*first));
  // Two mounts less one unmount leave a count of 1, so the file system stays mounted until the
  // next unmount.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeMp.at("alpha").DockerRef, 1);
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}}));
  EXPECT_FALSE(IsMountedNow(*first));
  // A volume that is not mounted has an empty path, and asking for it is no error.
  EXPECT_EQ(*mgr_->VolumePath(who_, {"data", {}}), "");

  // a reset drops the plugin mounts of the node
  ASSERT_TRUE(mgr_->MountVolume(who_, {"data", {}}).ok());
  // The reset removes this node's entry from the record whatever its count is, so no matching
  // unmount request can follow it.
  ASSERT_FALSE(mgr_->ResetVolume(who_, {"data", false}));
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeMp.count("alpha"), 0u);
  EXPECT_EQ(mgr_->ResetVolume(who_, {"nothing", true}).message(),
            "failed to get volume(mirot/nothing), err:volume not exist");
  // The test takes the mount down by hand, since the record no longer knows of it.
  util_test::Sh("umount " + *first);

  EXPECT_EQ(mgr_->GetVolume(who_, {"nothing"}).Err, "failed to get volume(mirot/nothing), err:volume not exist");
  EXPECT_EQ(core::json::Marshal(mgr_->GetVolume(who_, {"nothing"})),
            R"({"err":"failed to get volume(mirot/nothing), err:volume not exist"})");
  auto listed = mgr_->DockerListVolume(who_);
  EXPECT_EQ(core::json::Marshal(listed), R"({"volumes":[{"name":"data","mountpoint":""}],"err":""})");
}

// The container engine keeps the volumes of its own node: what another node
// stores under the same namespace, even under the same name, is not its.
TEST_F(VolumeRequestTest, PluginGetAndListAnswerTheVolumesThisNodeHolds) {
  // The two times enclose the create, so the volume's own time must lie between them, whatever the
  // clock says when the test runs.
  std::string before = core::FormatRFC3339(std::chrono::system_clock::now(), false);
  ASSERT_NE(Created("data"), nullptr);
  std::string after = core::FormatRFC3339(std::chrono::system_clock::now(), false);
  ASSERT_TRUE(mgr_->CreateVolumeInner("other", "elsewhere", Opts()).ok());
  // These records go straight into the store, as if node beta had made them. The first has the
  // same namespace and name as the local volume, so a lookup in the store could confuse the two.
  raw_.Put(RecordKey("mirot", "data", "beta"), R"({"name":"data","ns":"mirot","uuid":"u","nodename":"beta"})");
  raw_.Put(RecordKey("mirot", "onlybeta", "beta"),
           R"({"name":"onlybeta","ns":"mirot","uuid":"u","nodename":"beta","time":"2026-01-02 03:04:05 +0000 UTC"})");

  EXPECT_EQ(core::json::Marshal(mgr_->DockerListVolume(who_)),
            R"({"volumes":[{"name":"data","mountpoint":""}],"err":""})");
  // a caller without a namespace: every namespace this node holds
  std::set<std::string> all;
  // Collected in a set because the order of the namespaces is not under test. The names of beta
  // must be missing from it.
  for (const auto& v : mgr_->DockerListVolume(auth::Tenant{"", ""}).Volumes) all.insert(v.Name);
  EXPECT_EQ(all, (std::set<std::string>{"data", "elsewhere"}));
  // A namespace without volumes gives null and not an empty list, and no error.
  EXPECT_EQ(core::json::Marshal(mgr_->DockerListVolume(auth::Tenant{"none", ""})), R"({"volumes":null,"err":""})");
  EXPECT_EQ(mgr_->GetVolume(who_, {"onlybeta"}).Err, "failed to get volume(mirot/onlybeta), err:volume not exist");

  // the creation time of this node's record, as the engine reads times
  auto got = mgr_->GetVolume(who_, {"data"});
  ASSERT_TRUE(got.Volume.has_value()) << got.Err;
  // Times in this format with the same zone and precision sort as texts in the order of time, so
  // plain string comparison is enough.
  EXPECT_GE(got.Volume->CreatedAt, before);
  EXPECT_LE(got.Volume->CreatedAt, after);
  EXPECT_EQ(got.Volume->CreatedAt,
            *core::RFC3339OfLocalDateTimeZone((*volumes_->GetVolume("mirot", "data"))->CreatedTime));
  // a record whose time cannot be read leaves it unknown
  (*volumes_->GetVolume("mirot", "data"))->CreatedTime = "";
  // The field is left out of the answer altogether. An empty text in its place would be no valid
  // time for the reader.
  EXPECT_EQ(core::json::Marshal(mgr_->GetVolume(who_, {"data"})),
            R"({"volume":{"name":"mirot/data","mountpoint":""},"err":""})");
}

// A raw block volume has no file system: the engine would get a plain
// directory of the host's root file system instead of the volume.
TEST_F(VolumeRequestTest, RawBlockVolumesAreNeitherCreatedForTheEngineNorMounted) {
  // These are the usual options with just the type replaced, so a refusal can have no other reason
  // than the type.
  volume::Options raw = Opts();
  raw["type"] = "rawblock";
  auto refused = mgr_->CreateVolume(who_, {"raw", raw});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().message(),
            "create volume(raw) failed: a volume of type rawblock has no file system to mount");
  EXPECT_TRUE(refused.err().Is(core::ErrorKind::kInvalid));
  EXPECT_FALSE(volumes_->GetVolume("mirot", "raw").ok());
  EXPECT_EQ(Stored(RecordKey("mirot", "raw")), nullptr);
  auto ops = backend_->Ops();
  // Counting the calls by name leaves the instance's own start-up calls out of the check.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Create"), 0);
  // a name that would alias keys is refused as such first
  EXPECT_EQ(mgr_->CreateVolume(who_, {"a/b", raw}).err().message().rfind("invalid volume name ", 0), 0u);

  // one made another way (the service API) is not mounted, with a directory or without
  ASSERT_TRUE(mgr_->CreateVolumeInner("mirot", "raw", raw).ok());
  std::string dir = Dir("dest");
  // The two forms take different routes through the mount: one to the base path, one to a
  // directory of the caller. Both must be stopped by the type.
  for (const volume::Options& opts : {volume::Options{}, volume::Options{{"mountpoint", dir}}}) {
    SCOPED_TRACE(opts.empty() ? "no mountpoint" : "mountpoint");
    auto mounted = mgr_->MountVolume(who_, {"raw", opts});
    ASSERT_FALSE(mounted.ok()) << *mounted;
    EXPECT_EQ(mounted.err().message(),
              "mount volume(mirot/raw) failed: a volume of type rawblock has no file system to mount");
    EXPECT_TRUE(mounted.err().Is(core::ErrorKind::kInvalid));
  }
  ops = backend_->Ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Create"), 1);
  // No attach was made, so the type is checked before the device is asked for and there is nothing
  // to undo.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Attach"), 0);
  auto stored = Stored(RecordKey("mirot", "raw"));
  ASSERT_NE(stored, nullptr);
  // The record shows neither a mount nor an attach, so a later remove of this volume is not held
  // up by traces of the refused mounts.
  EXPECT_TRUE(stored->VolumeMp.empty());
  EXPECT_TRUE(stored->VolumeAttach.empty());
  EXPECT_FALSE(IsMountedNow(dir));
  // the volume's lock was given back
  EXPECT_EQ(*mgr_->VolumePath(who_, {"raw", {}}), "");
}

TEST_F(VolumeRequestTest, RemoveKeepsAMountedVolumeUnlessForced) {
  ASSERT_NE(Created("data"), nullptr);
  auto path = mgr_->MountVolume(who_, {"data", {}});
  ASSERT_TRUE(path.ok());
  // The refusal must change nothing: the volume stays held, stored and mounted, as the next four
  // checks show.
  auto err = mgr_->CLIRemoveVolume(who_, {"data", false, false, true});
  EXPECT_EQ(err.message(), "remove volume data error: volume remove failed: Volume has been mounted, Umount it first");
  EXPECT_TRUE(volumes_->GetVolume("mirot", "data").ok());
  EXPECT_NE(Stored(RecordKey("mirot", "data")), nullptr);
  EXPECT_TRUE(IsMountedNow(*path));

  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}}));
  ASSERT_FALSE(mgr_->CLIRemoveVolume(who_, {"data", false, false, false}));
  // The storage is asked to delete by the id it gave out, while the create was called with the
  // volume's name. Mixing the two up would delete nothing, or something else.
  EXPECT_EQ(backend_->Last("Delete").id, "vol-id-1");
  EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
  EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
  EXPECT_EQ(mgr_->CLIRemoveVolume(who_, {"data", false, false, false}).message(),
            "failed to get volume(mirot/data), err:volume not exist");
}

// The container engine removes only a volume that none of its containers
// uses: its plugin mounts the node still counts (an unmount the engine never
// delivered) do not refuse its removal; a tool destination does, and so does
// a mount through the service API (no id). The plugin's remove never forces:
// a failed removal keeps the volume and gives its plugin mounts back.
TEST_F(VolumeRequestTest, ThePluginsRemoveEndsTheEnginesMountsFirst) {
  ASSERT_NE(Created("data"), nullptr);
  // The third field is the engine's mount id. "c1" stands for a container here, and the mount
  // after it has no id and counts as one made through the service API.
  auto path = mgr_->MountVolume(who_, {"data", {}, "c1"});
  ASSERT_TRUE(path.ok()) << path.err().message();
  ASSERT_TRUE(mgr_->MountVolume(who_, {"data", {}}).ok());
  std::string dest = Dir("dest");
  ASSERT_TRUE(mgr_->MountVolume(who_, {"data", {{"mountpoint", dest}}}).ok());
  const std::string refused = "remove volume data error: volume remove failed: Volume has been mounted, Umount it first";
  // Two things stand in the way at this point: the tool's directory and the mount without an id.
  // They are taken away one after the other, to show that either one is enough for a refusal.
  EXPECT_EQ(mgr_->RemoveVolume(who_, {"data", {}}).message(), refused);
  EXPECT_TRUE(IsMountedNow(*path));
  // The count is 2, c1 and the mount without an id. The refused remove must not have ended c1 on
  // its way.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeMp.at("alpha").DockerRef, 2);
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {{"mountpoint", dest}}}));
  EXPECT_EQ(mgr_->RemoveVolume(who_, {"data", {}}).message(), refused);
  EXPECT_TRUE(IsMountedNow(*path));
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeMp.at("alpha").DockerRef, 2);
  // Without an id this ends the API's mount and leaves c1, which on its own does not hold up the
  // plugin's remove.
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}}));

  backend_->fail["Delete"] = core::Error::New("lvremove failed");
  // The remove now gets past the mounts and fails at the storage. By then it has ended c1, so it
  // has to mount the volume again and restore the id in the record.
  EXPECT_EQ(mgr_->RemoveVolume(who_, {"data", {}}).message(),
            "remove volume data error: failed to remove volume mirot:data,  err: lvremove failed");
  EXPECT_TRUE(IsMountedNow(*path));
  EXPECT_EQ(*mgr_->VolumePath(who_, {"data", {}}), *path);
  auto stored = Stored(RecordKey("mirot", "data"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->VolumeMp.at("alpha").DockerIDs, std::vector<std::string>{"c1"});
  // One reference again, not 0 and not 2: the mount given back is counted once.
  EXPECT_EQ(stored->RefCount, 1);

  backend_->fail.clear();
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}, "c1"}));
  EXPECT_FALSE(IsMountedNow(*path));
  // A new container mounts the volume and its unmount never comes. The remove below must succeed
  // all the same and take the mount down first.
  ASSERT_TRUE(mgr_->MountVolume(who_, {"data", {}, "c2"}).ok());
  ASSERT_FALSE(mgr_->RemoveVolume(who_, {"data", {}}));
  EXPECT_FALSE(IsMountedNow(*path));
  EXPECT_EQ(backend_->Last("Delete").id, "vol-id-1");
  EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
  EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
}

// The engine's mount ids reach the record: a container mounted again under
// the id it was counted by is counted once; its unmount ends it.
TEST_F(VolumeRequestTest, PluginMountIdsAreKeptInTheRecord) {
  ASSERT_NE(Created("data"), nullptr);
  const std::string id(64, 'f');
  ASSERT_TRUE(mgr_->MountVolume(who_, {"data", {}, id}).ok());
  auto again = mgr_->MountVolume(who_, {"data", {}, id});
  ASSERT_TRUE(again.ok());
  auto stored = Stored(RecordKey("mirot", "data"));
  // Two mounts under one id count once. Without the id they would count as 2, and the single
  // unmount below would leave the volume mounted.
  EXPECT_EQ(stored->VolumeMp.at("alpha").DockerRef, 1);
  EXPECT_EQ(stored->VolumeMp.at("alpha").DockerIDs, std::vector<std::string>{id});
  // The stored text itself is searched, since a decoded record would not show under which name the
  // ids are written.
  EXPECT_NE(raw_.Get(RecordKey("mirot", "data")).value_or("").find(R"("DockerIDs":[")" + id + R"("])"),
            std::string::npos);
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}, id}));
  EXPECT_FALSE(IsMountedNow(*again));
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeMp.count("alpha"), 0u);

  // an id is kept in the record: short and without control characters
  const std::string longest(128, 'a');
  // An id of 128 bytes is accepted and the first bad one below has 129, which pins the limit from
  // both sides.
  ASSERT_TRUE(mgr_->MountVolume(who_, {"data", {}, longest}).ok());
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}, longest}));
  for (const std::string& bad : {longest + "a", std::string("a\nb"), std::string("a\x7f"), std::string("a\tb")}) {
    SCOPED_TRACE(bad);
    auto refused = mgr_->MountVolume(who_, {"data", {}, bad});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.err().Is(core::ErrorKind::kInvalid));
    EXPECT_NE(refused.err().message().find("a mount id has at most 128 bytes and no control character"),
              std::string::npos)
        << refused.err().message();
    // The unmount checks the id as well, so a bad id is answered as invalid and not as an unknown
    // mount.
    EXPECT_TRUE(mgr_->UnmountVolume(who_, {"data", {}, bad}).Is(core::ErrorKind::kInvalid));
  }
  // None of the refused mounts has left an entry for this node.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeMp.count("alpha"), 0u);
}

TEST_F(VolumeRequestTest, AForcedRemoveGoesOnAndWarnsOfTheDroppedError) {
  ASSERT_NE(Created("data"), nullptr);
  backend_->fail["Delete"] = core::Error::New("lvremove failed");
  // The unforced remove fails first and keeps the volume. The failure stays set for the forced
  // remove below, so the same fault gets both treatments.
  EXPECT_EQ(mgr_->CLIRemoveVolume(who_, {"data", false, false, false}).message(),
            "remove volume data error: failed to remove volume mirot:data,  err: lvremove failed");
  EXPECT_TRUE(volumes_->GetVolume("mirot", "data").ok());
  LogCapture log;
  ASSERT_FALSE(mgr_->CLIRemoveVolume(who_, {"data", false, true, false}));
  EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
  EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
  // After a forced remove the volume is gone from the manager and the store, although its storage
  // still exists. This log line is then the trace that tells an operator what to clean up.
  EXPECT_NE(log.Text().find("forced remove of volume mirot/data goes on although its storage was not removed, "
                            "err:failed to remove volume mirot:data,  err: lvremove failed"),
            std::string::npos)
      << log.Text();
}

TEST_F(VolumeRequestTest, ExtendAction) {
  ASSERT_NE(Created("data"), nullptr);
  // The first three requests name a volume that does not exist, yet they are answered for the
  // action, the missing size and the empty size. The request is thus checked in full before the
  // volume is looked up.
  EXPECT_EQ(mgr_->VolumeAction(who_, {"nothing", "grow", {{"size", "2"}}}).message(), "action Type not supported");
  EXPECT_EQ(mgr_->VolumeAction(who_, {"nothing", "extend-volume", {}}).message(),
            "[Fail] Volume Action: Missing Parameter size");
  EXPECT_EQ(mgr_->VolumeAction(who_, {"nothing", "extend-volume", {{"size", ""}}}).message(),
            "[Fail] Volume Action: format size string failed.size:");
  EXPECT_EQ(mgr_->VolumeAction(who_, {"nothing", "extend-volume", {{"size", "2"}}}).message(),
            "failed to get volume(mirot/nothing), err:volume not exist");
  ASSERT_FALSE(mgr_->VolumeAction(who_, {"data", "extend-volume", {{"size", "2"}}}));
  auto ctrl = backend_->Last("BackendCtrl");
  // The storage gets the size with its unit: "2" becomes "2GB", as at a create. It knows the
  // volume by its UUID, not by the name "data".
  EXPECT_EQ(ctrl.opts.at("size"), "2GB");
  EXPECT_EQ(ctrl.opts.at("vol-respool"), "gold");
  EXPECT_EQ(ctrl.opts.at("vol-name"), volume::VolumeUUID("mirot", "data"));
  // The new size must also reach the record, or a restart would bring the old one back.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeSize, "2GB");
}

TEST_F(VolumeRequestTest, AttachDetachAndUpdate) {
  ASSERT_NE(Created("data"), nullptr);
  auto dev = mgr_->CLIAttachVolume(who_, {"data"});
  ASSERT_TRUE(dev.ok()) << dev.err().message();
  EXPECT_EQ(*dev, disk_.device());
  // The device is recorded per node, since the same volume can have another device path on another
  // node.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->VolumeAttach.at("alpha").RawBlockDevice, disk_.device());
  ASSERT_FALSE(mgr_->CLIDetachVolume(who_, {"data"}));
  // A detached volume is idle, not back in the state it had when it was created.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->Status(), volume::kStateIdle);
  EXPECT_EQ(backend_->Ops().back(), "Detach");
  EXPECT_EQ(mgr_->CLIDetachVolume(who_, {"nothing"}).message(),
            "failed to get volume(mirot/nothing), err:volume not exist");

  ASSERT_FALSE(mgr_->CLIUpdateVolume(who_, {"data", {{"MetaData", R"({"hostname":"h2","vmid":"v"})"}}}));
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->MetaData.at("vmid"), "v");
  // An update does not change the size. That goes through the extend action, which also tells the
  // storage.
  EXPECT_EQ(mgr_->CLIUpdateVolume(who_, {"data", {{"size", "3"}}}).message(), "field size not support");
}

// The error of a create, update or store write that the cluster store could
// not take: "N bytes to write" in it.
std::size_t BytesToWrite(const std::string& error) {
  // Returns 0 when the error is of another kind, so a caller can tell "too large" from the rest.
  // Otherwise it reads the number right after the phrase; stoul stops at the first character that
  // is no digit, so "123 bytes to write" gives 123.
  auto at = error.find("is too large for the cluster store: ");
  if (at == std::string::npos) return 0;
  return std::stoul(error.substr(at + std::string("is too large for the cluster store: ").size()));
}

// What the cluster store could not take is refused at once, before anything
// is made: no storage, no registration, no record; the log quotes no more
// than a bounded part of the request's values.
TEST_F(VolumeRequestTest, ACreateWhoseRecordTheStoreCannotTakeIsRefusedAtOnce) {
  // 2 << 20 is 2097152 bytes. It is tried in each field that has no short limit of its own.
  const std::string big(2u << 20, 'n');
  struct Case {
    const char* what;
    std::string name;
    volume::Options opts;
  };
  auto opts_with = [](const std::string& key, const std::string& value) {
    volume::Options o = Opts();
    o[key] = value;
    return o;
  };
  std::vector<Case> cases = {
      {"a name of 2 MiB", big, Opts()},
      {"a description of 2 MiB", "data", opts_with("desc", big)},
      {"a mount mode of 2 MiB", "data", opts_with("mountmode", big)},
      {"metadata of 2 MiB", "data", opts_with("MetaData", R"({"user-config":")" + big + R"("})")},
      // 1 MiB of text that the record writes escaped, six bytes for each "<"
      {"metadata escaped past the limit", "data",
       opts_with("MetaData", R"({"user-config":")" + std::string(1u << 20, '<') + R"("})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    core::Error err = mgr_->CLICreateVolume(who_, {c.name, "", "", false, c.opts});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
    // Here and below just the first 300 characters are printed, so that a failure does not fill
    // the test log with megabytes.
    EXPECT_EQ(err.message().rfind("create volume(", 0), 0u) << err.message().substr(0, 300);
    // The limit for a new record is below what the store accepts: kRecordGrowth is kept free, so
    // that the record can still be saved after later changes have made it longer.
    EXPECT_GT(BytesToWrite(err.message()), datastore::kMaxRequestBytes - volume::kRecordGrowth);
    // The request had at least a megabyte in it, so this bound shows that the error quotes a
    // shortened value.
    EXPECT_LT(err.message().size(), 4096u);
    EXPECT_FALSE(volumes_->GetVolume("mirot", c.name).ok());
    std::size_t longest = 0;
    std::string text = log.Text();
    // Finds the longest line of the log. Each round takes the text up to the next line break, and
    // a last line without one ends with the text. An empty log leaves the result at 0.
    for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
      nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      longest = std::max(longest, nl - at);
    }
    EXPECT_LT(longest, 8192u);
  }
  for (const auto& op : backend_->Ops()) EXPECT_NE(op, "Create");
  EXPECT_TRUE(raw_.Keys(Full("volume/")).empty());

  // The longest description that fits and one byte more: a description is
  // written once, in the value.
  core::Error err = mgr_->CLICreateVolume(who_, {"data", "", "", false, opts_with("desc", big)});
  // How far the record is over the limit. If it is 1000 bytes over, a description of 2097152 -
  // 1000 = 2096152 bytes just fits. The sum is built before the subtraction, so the unsigned value
  // does not go below zero on the way.
  std::size_t over = BytesToWrite(err.message()) + volume::kRecordGrowth - datastore::kMaxRequestBytes;
  // One byte more than fits, so this one is refused and the same text less its last character is
  // taken.
  std::string desc(big.size() - over + 1, 'n');
  err = mgr_->CLICreateVolume(who_, {"data", "", "", false, opts_with("desc", desc)});
  EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << err.message().substr(0, 300);
  // More than 0 means that the refusal was for the size of the record and not for something else
  // about the description.
  EXPECT_GT(BytesToWrite(err.message()), 0u) << err.message().substr(0, 300);
  desc.pop_back();
  err = mgr_->CLICreateVolume(who_, {"data", "", "", false, opts_with("desc", desc)});
  ASSERT_FALSE(err) << err.message().substr(0, 300);
  auto stored = Stored(RecordKey("mirot", "data"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Description, desc);

  // A name the store could take but no LV tag could hold is refused for its tag.
  for (auto create : {+[](manager::Manager& m, const auth::Tenant& who, const std::string& name) {
                        // The plus sign turns each lambda into a plain function pointer. Two
                        // lambdas have different types, and the loop's list needs one type for
                        // both.
                        return m.CLICreateVolume(who, {name, "", "", false, Opts()});
                      },
                      +[](manager::Manager& m, const auth::Tenant& who, const std::string& name) {
                        return m.CreateVolume(who, {name, Opts()}).err();
                      }}) {
    // 5000 bytes are far below the store's limit but above the 4000 that the message allows for
    // the tag, so only the tag's check can refuse this name.
    const std::string name(5000, 'n');
    err = create(*mgr_, who_, name);
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << err.message();
    EXPECT_NE(err.message().find("do not fit in the volume's LV tag"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("at most 4000 are allowed"), std::string::npos) << err.message();
    EXPECT_FALSE(volumes_->GetVolume("mirot", name).ok());
    EXPECT_EQ(Stored(RecordKey("mirot", name)), nullptr);
  }
}

// A volume update's metadata is limited by what the store takes, not by the
// body: a setup's user configuration of 1 MiB is stored; metadata whose
// record would not fit is refused before the volume's tag changes, and the
// volume keeps its metadata.
TEST_F(VolumeRequestTest, AnUpdateIsRefusedWhenTheStoreCouldNotTakeItsRecord) {
  ASSERT_NE(Created("data"), nullptr);
  // a user configuration as the tool encodes it: JSON, its quotes escaped in the metadata text
  std::string config = R"({"name":"data","containerPath":")" + std::string(1u << 20, 'p') + R"("})";
  std::string metadata =
      core::json::Marshal(std::map<std::string, std::string>{{"hostname", "h1"}, {"user-config", config}});
  // The configuration is JSON inside a JSON text, so its quotes are escaped once more on the way.
  // The check below compares it with the original and thereby shows that it comes back unchanged.
  ASSERT_FALSE(mgr_->CLIUpdateVolume(who_, {"data", {{"MetaData", metadata}}}));
  auto stored = Stored(RecordKey("mirot", "data"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->MetaData.at("user-config"), config);

  // The comparison gives 1 or 0, so the loop counts the calls of this name. The update above may
  // have made some, which is why the count is taken again after the refused one.
  std::size_t tags = 0;
  for (const auto& op : backend_->Ops()) tags += op == "BackendCtrl";
  // As plain text this is about as long as the configuration that was just stored. It goes over
  // the limit because of the escaping, so the check has to measure the encoded record and not the
  // request.
  std::string escaped = core::json::Marshal(
      std::map<std::string, std::string>{{"hostname", "h2"}, {"user-config", std::string(1u << 20, '&')}});
  core::Error err = mgr_->CLIUpdateVolume(who_, {"data", {{"MetaData", escaped}}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
  EXPECT_GT(BytesToWrite(err.message()), datastore::kMaxRequestBytes - volume::kRecordGrowth);
  std::size_t tags_after = 0;
  for (const auto& op : backend_->Ops()) tags_after += op == "BackendCtrl";
  // An equal count shows that the size was checked before the storage was told anything. Otherwise
  // the volume's tag would hold metadata that its record does not have.
  EXPECT_EQ(tags_after, tags);
  // Held volume and stored record must both keep the old metadata, since a difference between them
  // would be written out by the next sync pass.
  EXPECT_EQ((*volumes_->GetVolume("mirot", "data"))->MetaData.at("hostname"), "h1");
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->MetaData.at("user-config"), config);
}

TEST_F(VolumeRequestTest, HostMountsAreRecordedAndOnlyRecordedOnesUnmounted) {
  ASSERT_NE(Created("data"), nullptr);
  std::string host = Dir("host");
  types::VolumeMountRequest req{"data", host, disk_.device(), "ext4", true};
  // The request is complete and its device is real, so the missing attach is the one thing wrong
  // with it.
  EXPECT_EQ(mgr_->LocalMountVolume(who_, req).message(), "Volume must be attached first vol=data");
  ASSERT_TRUE(mgr_->CLIAttachVolume(who_, {"data"}).ok());
  types::VolumeMountRequest other{"data", host, "/dev/quarn-none", "ext4", true};
  // A device path that does not exist gets a different answer from an existing device that belongs
  // to something else, which is tried next with a second loop device.
  EXPECT_EQ(mgr_->LocalMountVolume(who_, other).message(), "must attach first");
  util_test::LoopDevice second(tmp_.path(), "second.img", 16ll << 20);
  other.Device = second.device();
  EXPECT_EQ(mgr_->LocalMountVolume(who_, other).message(),
            "Volume device is=" + disk_.device() + ", can not mount other device=" + second.device());

  ASSERT_FALSE(mgr_->LocalMountVolume(who_, req));
  EXPECT_TRUE(IsMountedNow(host));
  // The record keeps the directory under this node's name, with the path as both key and value.
  // The host unmount goes by this entry.
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->LocalMountPoint.at("alpha").MountPoint.at(host), host);
  EXPECT_EQ(mgr_->LocalMountVolume(who_, req).message(),
            "volume is mounted on this node,local mountpoint:{map[" + host + ":" + host + "]}");
  // The repeated request was refused before mounting. A second mount on the same directory would
  // be hidden by the first unmount's success and stay behind.
  EXPECT_EQ(util_test::MountCount(host), 1);

  // a directory the node did not record is refused and stays mounted
  std::string foreign = Dir("foreign");
  // Something other than the volume is mounted here, standing for a mount of the host that a wrong
  // path must not take down.
  util_test::MountTmpfs("quarn-foreign", foreign);
  EXPECT_EQ(mgr_->LocalUmountVolume(who_, {"data", foreign, true}).message(),
            "local mountpoint " + foreign + " of volume data is not recorded on this node");
  EXPECT_TRUE(IsMountedNow(foreign));

  ASSERT_FALSE(mgr_->LocalUmountVolume(who_, {"data", host, true}));
  EXPECT_FALSE(IsMountedNow(host));
  // With its last directory gone, the node's whole entry is removed. That changes the next answer:
  // with an entry the directory is "not recorded", without one the volume "is error on this node".
  EXPECT_EQ(Stored(RecordKey("mirot", "data"))->LocalMountPoint.count("alpha"), 0u);
  // no host mount recorded any more: refused before anything is unmounted
  EXPECT_EQ(mgr_->LocalUmountVolume(who_, {"data", foreign, true}).message(), "volume data is error on this node");
  EXPECT_TRUE(IsMountedNow(foreign));
  util_test::Sh("umount " + foreign);
}

}  // namespace
