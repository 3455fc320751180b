// The volume manager on the real etcd: the held volumes, the save of a
// record and its run state, the sync pass, SyncVolumes with its
// reconciliation, the deletion of a node's records, the sync loop, and the
// lock paths under concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "volume/errors.h"
#include "volume/manager/manager_test_support.h"

namespace managertest {
namespace {

using volume::VolumePtr;

// How often the text is in the test log so far.
int LogCount(const std::string& text) {
  std::string log = dstest::LogFile::Text();
  int n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

using VolumeManager = ManagerFixture;

TEST_F(VolumeManager, CreateGetDelete) {
  auto made = manager_->CreateVolume(
      "team", "data", {volume::OptionWithDriverName("ls_driver"), volume::OptionWithInstanceName("inst1")});
  ASSERT_TRUE(made.ok()) << made.err().message();
  VolumePtr vol = *made;
  EXPECT_EQ(vol->Drivername, "ls_driver");
  EXPECT_EQ(vol->Instancename, "inst1");
  EXPECT_EQ(vol->NodeName, "alpha");
  EXPECT_EQ(vol->UUID, volume::VolumeUUID("team", "data"));
  EXPECT_EQ(vol->Status(), 0);

  auto twice = manager_->CreateVolume("team", "data");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.err().message(), "volume already exist");
  EXPECT_TRUE(twice.err().Is(core::ErrorKind::kExists));

  auto got = manager_->GetVolume("team", "data");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), vol.get());  // the held record itself
  // nothing reaches the store by creating
  EXPECT_EQ(store_->Count("PutObjectDirect"), 0);

  ASSERT_FALSE(manager_->DeleteVolume(vol));
  EXPECT_EQ(manager_->GetVolume("team", "data").err().message(), "volume not exist");
  EXPECT_EQ(manager_->DeleteVolume(vol).message(), "volume not exist");
  EXPECT_TRUE(manager_->CreateVolume("team", "data").ok());
  // a record that is not the held one is not deleted in its place
  EXPECT_EQ(manager_->DeleteVolume(vol).message(), "volume not exist");
  EXPECT_TRUE(manager_->GetVolume("team", "data").ok());
}

// Namespace and name are told apart even when joined by "-" they read alike.
TEST_F(VolumeManager, KeyedByNamespaceAndName) {
  auto first = manager_->CreateVolume("a-b", "c");
  auto second = manager_->CreateVolume("a", "b-c");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok()) << second.err().message();
  EXPECT_EQ(manager_->GetVolume("a-b", "c")->get(), first->get());
  EXPECT_EQ(manager_->GetVolume("a", "b-c")->get(), second->get());
  ASSERT_FALSE(manager_->DeleteVolume(*first));
  EXPECT_TRUE(manager_->GetVolume("a", "b-c").ok());
  EXPECT_EQ(manager_->ListVolume(nullptr).size(), 1u);
}

TEST_F(VolumeManager, CloneIsAnIndependentCopy) {
  EXPECT_EQ(manager_->CloneVolume("team", "data").err().message(), "volume not exist");
  auto vol = *manager_->CreateVolume("team", "data", {volume::OptionWithDriverName("ls_driver")});
  vol->VolumeSize = "10GB";
  vol->MetaData = {{"k", "v"}};
  vol->MetaDataSnapshot = R"({"k":"v"})";
  vol->VolumeAttach["alpha"] = volume::Attach{"/dev/x", "m", 1};

  auto copy = manager_->CloneVolume("team", "data");
  ASSERT_TRUE(copy.ok()) << copy.err().message();
  EXPECT_NE(copy->get(), vol.get());
  EXPECT_EQ((*copy)->Value(), vol->Value());
  EXPECT_EQ((*copy)->MetaDataSnapshot, "");  // the JSON form leaves it out
  (*copy)->VolumeAttach.clear();
  (*copy)->VolumeSize = "20GB";
  EXPECT_EQ(vol->VolumeSize, "10GB");
  EXPECT_EQ(vol->VolumeAttach.size(), 1u);
  // its own lock: taking it does not wait for the held record's
  vol->VolLock();
  (*copy)->VolLock();
  (*copy)->VolUnLock();
  vol->VolUnLock();
  // saving the copy leaves the held record's run state alone
  store_->Fail("PutObjectDirect", core::Error::New("boom"));
  EXPECT_TRUE(Save(**copy, volume::kSyncUpdate));
  store_->Fail("PutObjectDirect", {});
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("PutObjectDirect"), 1);
}

TEST_F(VolumeManager, ListVolume) {
  for (const char* name : {"a", "b", "c"}) manager_->CreateVolume("team", name);
  manager_->CreateVolume("ops", "a");
  EXPECT_EQ(manager_->ListVolume(nullptr).size(), 4u);
  auto team = manager_->ListVolume(nullptr, {[](const volume::Volume& v) { return v.Namespace == "team"; },
                                             [](const volume::Volume& v) { return v.VolumeName != "b"; }});
  std::vector<std::string> names;
  for (const auto& v : team) names.push_back(v->VolumeName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

  std::vector<std::string> seen;
  auto converted = manager_->ListVolume([&](const VolumePtr& v) {
    seen.push_back(v->Namespace + "/" + v->VolumeName);
    return v->VolumeName == "b" ? core::Error::New("no metadata") : core::Error();
  });
  EXPECT_TRUE(converted.empty());
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(LogCount("failed to convert volume team/b to target obj, err: no metadata"), 1);
}

TEST_F(VolumeManager, SaveWritesAndDeletesTheRecord) {
  auto vol = Saved("team", "data", "10GB");
  EXPECT_EQ(StoredSize(RecordKey("team", "data")), "10GB");
  EXPECT_EQ(vol->DBIndex, 0u);  // a plain put leaves the index

  vol->VolumeSize = "20GB";
  ASSERT_FALSE(Save(*vol, volume::kSyncUpdate));
  EXPECT_EQ(StoredSize(RecordKey("team", "data")), "20GB");

  // the delete takes the record's whole subtree and nothing of node alpha2
  raw_.Put(Full("volume/team/data/alpha/extra"), "x");
  auto other = volume::NewVolume("data", "", "", "team");
  other->NodeName = "alpha2";
  ASSERT_FALSE(real_->PutObjectDirect(other.get()));
  ASSERT_FALSE(Save(*vol, volume::kSyncDelete));
  EXPECT_EQ(raw_.Keys(Full("volume/")), std::vector<std::string>{RecordKey("team", "data", "alpha2")});

  auto bad = Save(*vol, "replace");
  EXPECT_EQ(bad.message(), "volume sync type replace not supported");
  EXPECT_EQ(store_->Count("PutObjectDirect"), 2);
}

// A failed save is marked with its kind; the next pass saves it again with
// that kind and clears the mark.
TEST_F(VolumeManager, FailedSaveIsRepeatedByTheNextPass) {
  auto vol = Saved("team", "data", "10GB");
  vol->VolumeSize = "20GB";
  store_->Fail("PutObjectDirect", core::Error::New("[etcd]  rpc error: code = 14 desc = unavailable"));
  EXPECT_TRUE(Save(*vol, volume::kSyncUpdate));
  // the kind that is not supported leaves the mark as it was
  EXPECT_TRUE(Save(*vol, "none"));
  EXPECT_EQ(StoredSize(RecordKey("team", "data")), "10GB");

  manager_->SyncPass();  // still failing: still marked
  EXPECT_EQ(store_->Count("PutObjectDirect"), 3);
  store_->Fail("PutObjectDirect", {});
  manager_->SyncPass();
  EXPECT_EQ(StoredSize(RecordKey("team", "data")), "20GB");
  EXPECT_EQ(store_->Count("PutObjectDirect"), 4);

  int idle = LogCount("no need to sync volume in sync period");
  manager_->SyncPass();  // nothing pending any more
  EXPECT_EQ(store_->Count("PutObjectDirect"), 4);
  EXPECT_EQ(LogCount("no need to sync volume in sync period"), idle + 1);
}

// A store that does not answer (in time, or at all while its health check
// finds etcd down) ends the pass over the held volumes: the others wait for
// the next pass. Other failures do not end it.
TEST_F(VolumeManager, PassEndsAtAStoreTimeOut) {
  std::vector<VolumePtr> vols;
  for (const char* name : {"a", "b", "c"}) vols.push_back(Saved("team", name));
  struct Case {
    core::Error err;
    int saves;  // tried in one pass
  };
  const core::Error found_down = core::Error::New(
      "[etcd]  rpc error: code = 14 desc = failed to connect to all addresses", core::ErrorKind::kUnavailable);
  for (const Case& c :
       {Case{DeadlineError(), 1}, Case{found_down, 1}, Case{core::Error::New("[etcd]  permission denied"), 3}}) {
    store_->Fail("PutObjectDirect", c.err);
    for (auto& v : vols) EXPECT_TRUE(Save(*v, volume::kSyncUpdate));
    int before = store_->Count("PutObjectDirect");
    manager_->SyncPass();
    EXPECT_EQ(store_->Count("PutObjectDirect") - before, c.saves) << c.err.message();
    store_->Fail("PutObjectDirect", {});
    manager_->SyncPass();
    EXPECT_EQ(store_->Count("PutObjectDirect") - before, c.saves + 3) << c.err.message();
  }
}

// A volume forgotten while its last save was failed leaves its record to the
// sync loop, which deletes it; a failed delete stays pending by itself.
TEST_F(VolumeManager, ExpiredRecordIsDeletedByTheLoop) {
  auto vol = Saved("team", "data");
  FailedSave(*vol);
  ASSERT_FALSE(manager_->DeleteVolume(vol));

  store_->Fail("DeleteTree", DeadlineError());
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("DeleteTree"), 1);
  EXPECT_TRUE(raw_.Get(RecordKey("team", "data")));
  // nothing else is pending, yet the delete is tried again
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("DeleteTree"), 2);

  store_->Fail("DeleteTree", {});
  manager_->SyncPass();
  EXPECT_FALSE(raw_.Get(RecordKey("team", "data")));
  manager_->SyncPass();  // forgotten for good
  EXPECT_EQ(store_->Count("DeleteTree"), 3);
}

TEST_F(VolumeManager, VolumeSavedLastIsNotExpired) {
  auto vol = Saved("team", "data");
  ASSERT_FALSE(manager_->DeleteVolume(vol));
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("DeleteTree"), 0);
  EXPECT_TRUE(raw_.Get(RecordKey("team", "data")));
}

// A new volume of the key forgets the expired one: its fresh record is not
// deleted by the old one's pending delete.
TEST_F(VolumeManager, NewVolumeReplacesTheExpiredOne) {
  auto vol = Saved("team", "data", "1GB");
  FailedSave(*vol);
  ASSERT_FALSE(manager_->DeleteVolume(vol));
  auto fresh = Saved("team", "data", "5GB");
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("DeleteTree"), 0);
  EXPECT_EQ(StoredSize(RecordKey("team", "data")), "5GB");
}

// Reconciliation on node alpha: the records of alpha that memory does not
// hold go, those of alpha2 and beta stay, every held record is written.
TEST_F(VolumeManager, SyncVolumesReconciles) {
  auto held = manager_->CreateVolume("team", "data");
  (*held)->VolumeSize = "3GB";
  for (std::string node : {"alpha", "alpha2", "beta"}) {
    for (std::string name : {"data", "stale"}) raw_.Put(RecordKey("team", name, node), "{}");
  }
  raw_.Put(Full("volume/team/stale/alpha/other"), "x");
  raw_.Put(Full("volume/team/data/lock"), "{}");  // a lock record: not a volume

  int idle = LogCount("no need to sync volume while process sync message");
  ASSERT_FALSE(manager_->SyncVolumes("", "", false));
  EXPECT_EQ(LogCount("no need to sync volume while process sync message"), idle + 1);
  EXPECT_EQ(raw_.Keys(Full("volume/")),
            (std::vector<std::string>{Full("volume/team/data/alpha/value"), Full("volume/team/data/alpha2/value"),
                                      Full("volume/team/data/beta/value"), Full("volume/team/data/lock"),
                                      Full("volume/team/stale/alpha2/value"), Full("volume/team/stale/beta/value")}));
  EXPECT_EQ(StoredSize(RecordKey("team", "data")), "3GB");
}

// SyncVolumes saves what is pending, then reconciles. A failure is returned
// and stays pending for the loop.
TEST_F(VolumeManager, SyncVolumesSavesPending) {
  auto a = Saved("team", "a", "1GB");
  auto b = Saved("team", "b", "1GB");
  a->VolumeSize = "2GB";
  b->VolumeSize = "2GB";
  store_->Fail("PutObjectDirect", core::Error::New("boom"));
  EXPECT_TRUE(Save(*a, volume::kSyncUpdate));
  EXPECT_TRUE(Save(*b, volume::kSyncUpdate));
  EXPECT_EQ(manager_->SyncVolumes("", "", true).message(), "boom");
  // still pending: the loop saves it once the store answers
  store_->Fail("PutObjectDirect", {});
  int before = store_->Count("PutObjectDirect");
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("PutObjectDirect") - before, 2);
  EXPECT_EQ(StoredSize(RecordKey("team", "a")), "2GB");
  EXPECT_EQ(StoredSize(RecordKey("team", "b")), "2GB");

  // by name: that volume alone is saved, then everything is reconciled
  a->VolumeSize = "4GB";
  FailedSave(*a);
  raw_.Put(RecordKey("team", "stale"), "{}");
  ASSERT_FALSE(manager_->SyncVolumes("team", "a", false));
  EXPECT_EQ(StoredSize(RecordKey("team", "a")), "4GB");
  EXPECT_FALSE(raw_.Get(RecordKey("team", "stale")));
}

TEST_F(VolumeManager, SyncVolumesWithAnExpiredName) {
  auto vol = Saved("team", "data");
  FailedSave(*vol);
  ASSERT_FALSE(manager_->DeleteVolume(vol));
  store_->Fail("DeleteTree", core::Error::New("gone away"));
  EXPECT_EQ(manager_->SyncVolumes("team", "data", false).message(), "gone away");
  store_->Fail("DeleteTree", {});
  ASSERT_FALSE(manager_->SyncVolumes("team", "data", false));
  EXPECT_FALSE(raw_.Get(RecordKey("team", "data")));
}

TEST_F(VolumeManager, ReconcileFailures) {
  Saved("team", "data");
  store_->Fail("ListKey", core::Error::New("[etcd]  list failed"));
  // nothing pending: the failure is only logged
  EXPECT_FALSE(manager_->SyncVolumes("", "", false));

  auto vol = *manager_->GetVolume("team", "data");
  FailedSave(*vol);
  EXPECT_EQ(manager_->SyncVolumes("", "", false).message(), "[etcd]  list failed");

  store_->Fail("ListKey", {});
  raw_.Put(RecordKey("team", "stale"), "{}");
  store_->Fail("DeleteKey", core::Error::New("[etcd]  delete failed"));
  EXPECT_FALSE(manager_->SyncVolumes("", "", false));  // nothing pending now: logged only
  EXPECT_TRUE(raw_.Get(RecordKey("team", "stale")));
}

// What a daemon that starts again holds of its stored records: this node's
// records, each once; a record that does not decode is left out, while a
// store that fails to give a record fails the hold, and a second hold adds
// what the first did not get.
TEST_F(VolumeManager, HoldStoredVolumes) {
  for (std::string name : {"a", "b"}) {
    auto vol = volume::NewVolume(name, "ls_driver", "inst", "team");
    vol->VolumeSize = "5GB";
    raw_.Put(RecordKey("team", name), vol->Value());
    raw_.Put(RecordKey("team", name, "beta"), vol->Value());  // another node's
  }
  raw_.Put(RecordKey("team", "broken"), "{not json");

  store_->Fail("GetObject", DeadlineError());
  auto failed = manager_->HoldStoredVolumes();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.err().Is(core::ErrorKind::kUnavailable)) << failed.err().message();
  store_->Fail("GetObject", {});

  auto held = manager_->HoldStoredVolumes();
  ASSERT_TRUE(held.ok()) << held.err().message();
  EXPECT_EQ(*held, 2);
  EXPECT_EQ((*manager_->GetVolume("team", "a"))->VolumeSize, "5GB");
  EXPECT_FALSE(manager_->GetVolume("team", "broken").ok());
  EXPECT_EQ(*manager_->HoldStoredVolumes(), 0);  // held already
}

TEST_F(VolumeManager, DeleteVolumeKeyWithHostname) {
  for (std::string node : {"alpha", "alpha2", "beta"}) {
    raw_.Put(RecordKey("team", "data", node), "{}");
    raw_.Put(RecordKey("ops", "logs", node), "{}");
  }
  ASSERT_FALSE(manager_->DeleteVolumeKeyWithHostname("alpha"));
  EXPECT_EQ(raw_.Keys(Full("volume/")),
            (std::vector<std::string>{RecordKey("ops", "logs", "alpha2"), RecordKey("ops", "logs", "beta"),
                                      RecordKey("team", "data", "alpha2"), RecordKey("team", "data", "beta")}));
  store_->Fail("DeleteKey", core::Error::New("[etcd]  delete failed"));
  EXPECT_EQ(manager_->DeleteVolumeKeyWithHostname("beta").message(), "[etcd]  delete failed");
}

TEST_F(VolumeManager, SyncLoopRetriesUntilTheStoreAnswers) {
  volume::Manager looping(store_, std::chrono::milliseconds(20));
  auto vol = *looping.CreateVolume("team", "data");
  vol->VolumeSize = "7GB";
  store_->Fail("PutObjectDirect", core::Error::New("boom"));
  vol->VolLock();
  EXPECT_TRUE(looping.SaveVolumeToDataStore(*vol, volume::kSyncAdd));
  vol->VolUnLock();
  ASSERT_FALSE(looping.Start());
  ASSERT_FALSE(looping.Start());  // once
  EXPECT_TRUE(dstest::Eventually([&] { return store_->Count("PutObjectDirect") >= 3; }));
  store_->Fail("PutObjectDirect", {});
  EXPECT_TRUE(dstest::Eventually([&] { return StoredSize(RecordKey("team", "data")) == "7GB"; }));
  looping.Stop();
  int after = store_->Count("PutObjectDirect");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(store_->Count("PutObjectDirect"), after);
}

// More volumes than one wave of writes holds (32): every pending save is
// made, and every record written once more by the reconciliation.
TEST_F(VolumeManager, SyncVolumesSavesAndWritesEveryVolumeAcrossWaves) {
  constexpr int kVolumes = 70;
  auto name = [](int i) {
    std::string n = "v";
    n += std::to_string(i);
    return n;
  };
  std::vector<volume::VolumePtr> vols;
  for (int i = 0; i < kVolumes; ++i) {
    auto vol = Saved("team", name(i), "1GB");
    vol->VolumeSize = "2GB";
    FailedSave(*vol);
    vols.push_back(vol);
  }
  int before = store_->Count("PutObjectDirect");
  ASSERT_FALSE(manager_->SyncVolumes("", "", false));
  EXPECT_EQ(store_->Count("PutObjectDirect") - before, 2 * kVolumes);
  for (int i = 0; i < kVolumes; ++i) EXPECT_EQ(StoredSize(RecordKey("team", name(i))), "2GB") << i;
  // nothing is left pending for the loop
  before = store_->Count("PutObjectDirect");
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("PutObjectDirect"), before);
}

// Waits for f in a thread of its own; false when it has not ended in time.
template <class F>
bool EndsWithin(std::future<F>& f, std::chrono::seconds limit = std::chrono::seconds(5)) {
  return f.wait_for(limit) == std::future_status::ready;
}

// While a sync waits for a volume that a request holds, the manager keeps
// serving, also the request that holds the volume: no path waits for a
// volume's lock while holding the manager's lock.
TEST_F(VolumeManager, SyncWaitingForAVolumeDoesNotBlockTheManager) {
  auto busy = Saved("team", "busy");
  auto other = Saved("team", "other");
  FailedSave(*busy);

  busy->VolLock();  // a request working on the volume
  auto pass = std::async(std::launch::async, [&] { manager_->SyncPass(); });
  auto sync = std::async(std::launch::async, [&] { return manager_->SyncVolumes("", "", false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // the request, holding its volume, still reaches the manager
  auto requests = std::async(std::launch::async, [&] {
    EXPECT_TRUE(manager_->GetVolume("team", "other").ok());
    EXPECT_TRUE(manager_->CloneVolume("team", "other").ok());
    EXPECT_TRUE(manager_->CreateVolume("team", "new").ok());
    EXPECT_EQ(manager_->ListVolume(nullptr).size(), 3u);
    EXPECT_FALSE(manager_->DeleteVolume(*manager_->GetVolume("team", "new")));
    busy->VolumeSize = "9GB";
    EXPECT_FALSE(manager_->SaveVolumeToDataStore(*busy, volume::kSyncUpdate));
  });
  bool served = EndsWithin(requests);
  EXPECT_TRUE(served) << "the manager was blocked by a sync waiting for a volume";
  busy->VolUnLock();
  ASSERT_TRUE(EndsWithin(pass));
  ASSERT_TRUE(EndsWithin(sync));
  EXPECT_FALSE(sync.get());
  if (!served) requests.wait();
  EXPECT_EQ(StoredSize(RecordKey("team", "busy")), "9GB");
  (void)other;
}

// A volume forgotten while a reconciliation waited for its lock is not
// written back, and its record goes.
TEST_F(VolumeManager, ReconcileDoesNotWriteBackARemovedVolume) {
  auto vol = Saved("team", "data");
  vol->VolLock();  // a request removing the volume
  auto sync = std::async(std::launch::async, [&] { return manager_->SyncVolumes("", "", false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(manager_->SaveVolumeToDataStore(*vol, volume::kSyncDelete));
  vol->VolUnLock();
  ASSERT_TRUE(EndsWithin(sync));
  EXPECT_FALSE(sync.get());
  EXPECT_FALSE(raw_.Get(RecordKey("team", "data")));
  ASSERT_FALSE(manager_->DeleteVolume(vol));
}

}  // namespace
}  // namespace managertest
