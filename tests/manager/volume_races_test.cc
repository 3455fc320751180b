// One volume, many requests, on the real etcd with the block-device driver
// over a recording backend on a real loop device: requests queued behind a
// remove find the volume gone, host and tool mounts keep apart from the
// daemon's directories, host mounts from the other mounts of volumes, plugin and tool
// unmounts leave the host mounts alone, and the local list never waits for a
// volume's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "manager/volume_fixture.h"

using mgrtest::VolumeRequestFixture;
using util_test::IsMountedNow;

namespace {

using namespace std::chrono_literals;

using VolumeRacesTest = VolumeRequestFixture;

// Polls cond until it holds or the limit has passed; its last value.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  // The deadline runs on the steady clock, so a change of the wall clock can neither cut the wait
  // short nor stretch it.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: if the thread slept past the limit, the caller still gets
  // the condition's present value and not a stale "no". With a limit of 0 this is the single call
  // of cond.
  return cond();
}

// The request has to be queued on the volume's lock while the volume still exists. Its "not exist"
// answer can then only come from a second look taken after the lock is granted. A request that
// trusted its first lookup would attach, mount or save a volume that the remove has just deleted.
TEST_F(VolumeRacesTest, RequestsQueuedBehindARemoveFindTheVolumeGone) {
  const std::string dir = Dir("tool"), host = Dir("host");
  // The two mounts word this without the parentheses, and the local inspect answers the bare
  // "volume not exist". The other requests in the table share this text.
  const std::string gone = "failed to get volume(mirot/data), err:volume not exist";
  struct Case {
    const char* what;
    std::function<core::Error()> request;
    std::string error;
  };
  std::vector<Case> cases = {
      {"attach", [&] { return mgr_->CLIAttachVolume(who_, {"data"}).err(); }, gone},
      {"detach", [&] { return mgr_->CLIDetachVolume(who_, {"data"}); }, gone},
      {"update",
       [&] {
         return mgr_->CLIUpdateVolume(who_, {"data", {{"MetaData", R"({"hostname":"h2"})"}}});
       },
       gone},
      {"extend action",
       [&] {
         return mgr_->VolumeAction(who_, {"data", "extend-volume", {{"size", "2"}}});
       },
       gone},
      {"tool mount",
       [&] {
         return mgr_->MountVolume(who_, {"data", {{"mountpoint", dir}}}).err();
       },
       "failed to get volume mirot/data, err:volume not exist"},
      {"tool unmount",
       [&] {
         return mgr_->UnmountVolume(who_, {"data", {{"mountpoint", dir}}});
       },
       gone},
      {"plugin mount",
       [&] {
         return mgr_->MountVolume(who_, {"data", {}}).err();
       },
       "failed to get volume mirot/data, err:volume not exist"},
      {"plugin unmount",
       [&] {
         return mgr_->UnmountVolume(who_, {"data", {}});
       },
       gone},
      {"host mount",
       [&] {
         return mgr_->LocalMountVolume(who_, {"data", host, disk_.device(), "ext4", true});
       },
       gone},
      {"host unmount",
       [&] {
         return mgr_->LocalUmountVolume(who_, {"data", host, true});
       },
       gone},
      {"reset",
       [&] {
         return mgr_->ResetVolume(who_, {"data", true});
       },
       gone},
      {"path",
       [&] {
         return mgr_->VolumePath(who_, {"data", {}}).err();
       },
       gone},
      {"plugin get",
       [&] {
         // the plugin answers a text only
         types::PluginGetVolumeResponse got = mgr_->GetVolume(who_, {"data"});
         // The response carries no error kind, so one is put on here to let the shared kind check
         // below hold. For this case it is the text that tells whether the answer is right.
         return got.Err.empty() ? core::Error() : core::Error::New(got.Err, core::ErrorKind::kNotFound);
       },
       gone},
      {"local inspect", [&] { return mgr_->CLIInspectVolume(who_, "data", true).err(); }, "volume not exist"},
      {"remove",
       [&] {
         return mgr_->CLIRemoveVolume(who_, {"data", false, false, false});
       },
       gone},
      {"forced remove",
       [&] {
         // The second flag is the force. It does not turn the removal of a missing volume into a
         // success: the answer is the same as for the plain remove.
         return mgr_->CLIRemoveVolume(who_, {"data", false, true, false});
       },
       gone},
      {"plugin remove",
       [&] {
         return mgr_->RemoveVolume(who_, {"data", {}});
       },
       gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    volume::VolumePtr vol = Created("data");
    ASSERT_NE(vol, nullptr);
    // Counting after the create leaves its calls out, so the comparison below sees just what the
    // remove and the request behind it did.
    const std::size_t ops_before = backend_->Ops().size();
    // The test holds the lock; the remove queues behind it, the request
    // behind the remove.
    vol->VolLock();
    core::Error removed;
    std::thread remove([&] { removed = mgr_->CLIRemoveVolume(who_, {"data", false, false, false}); });
    // The queue length counts the holder too: 1 for the test, 2 once the remove waits, 3 once the
    // request waits. Waiting for 2 before starting the request fixes the order. With both threads
    // started at once, the request could get in front of the remove and succeed.
    bool remove_queued = Eventually([&] { return vol->LockQueueLength() == 2; });
    core::Error answer;
    std::thread request([&] { answer = c.request(); });
    bool request_queued = Eventually([&] { return vol->LockQueueLength() == 3; });
    // Unlock and join come before the assertions on the queue. A failed ASSERT returns from the
    // test at once, and destroying a thread that is still joinable ends the whole process. That is
    // why the two polls are kept in variables and checked later.
    vol->VolUnLock();
    remove.join();
    request.join();
    ASSERT_TRUE(remove_queued);
    ASSERT_TRUE(request_queued);

    // An Error tests true when it holds an error, so EXPECT_FALSE here means that the remove
    // succeeded.
    EXPECT_FALSE(removed) << removed.message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.message(), c.error);
    EXPECT_TRUE(answer.Is(core::ErrorKind::kNotFound));
    // The request has to give the lock back on its error path too. A queue that stayed at 1 would
    // block whoever waits for this volume next.
    EXPECT_EQ(vol->LockQueueLength(), 0u);
    // nothing made, mounted or stored for the removed volume
    std::vector<std::string> ops = backend_->Ops();
    // A call made by the queued request, such as an attach, would show as a further entry beside
    // the remove's own "Delete".
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(ops_before), ops.end()),
              std::vector<std::string>{"Delete"});
    EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
    EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
    // The test's pointer outlives the removal from the manager, so the lock count and the base
    // path can still be read from the removed volume.
    EXPECT_FALSE(IsMountedNow(vol->BaseMountPath()));
    EXPECT_FALSE(IsMountedNow(dir));
    EXPECT_FALSE(IsMountedNow(host));
    EXPECT_TRUE(mgr_->CLIListVolume(who_, {true}).Volumes.empty());
  }
  // a volume made again under the same name is a new one and serves requests
  ASSERT_NE(Created("data"), nullptr);
  EXPECT_TRUE(mgr_->CLIAttachVolume(who_, {"data"}).ok());
}

// A request that finds a volume still being made waits for its create (and
// the lists leave it out meanwhile): an
// attach behind a create whose storage fails finds the volume gone; a remove
// behind a create that succeeds removes what was made (storage, record and
// store record).
TEST_F(VolumeRacesTest, RequestsQueuedBehindACreate) {
  struct Case {
    const char* what;
    core::Error create_fails;
    std::function<core::Error()> request;
    // The first two are the expected messages of the create and of the request, where an empty
    // text stands for success. The third is the storage call that must come last.
    std::string created, answer, last_op;
  };
  std::vector<Case> cases = {
      {"attach behind a failed create", core::Error::New("exec lvcreate failed"),
       [&] { return mgr_->CLIAttachVolume(who_, {"data"}).err(); },
       "failed to create volume mirot:data,  err: exec lvcreate failed",
       "failed to get volume(mirot/data), err:volume not exist", "Create"},
      {"remove behind a create", core::Error(),
       [&] {
         return mgr_->CLIRemoveVolume(who_, {"data", false, false, false});
       },
       "", "", "Delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty error sets no failure, so the second case's create goes through.
    backend_->fail["Create"] = c.create_fails;
    // Two gates: in_create tells the test that the create has reached the backend, and go lets it
    // carry on. A promise can be fulfilled just once, so both are made anew in each round, and a
    // second "Create" within one round would throw.
    std::promise<void> in_create, go;
    std::shared_future<void> go_on = go.get_future().share();
    backend_->on_call = [&](const std::string& op) {
      // Other calls must pass freely. The remove behind the create makes a "Delete", which would
      // otherwise fulfil in_create a second time.
      if (op != "Create") return;
      in_create.set_value();
      go_on.wait();
    };
    core::Error created, answer;
    std::thread create([&] { created = mgr_->CLICreateVolume(who_, {"data", "", "", false, Opts()}); });
    // From here on the create stands inside the backend call, so the reads below see a volume that
    // is registered but not finished.
    in_create.get_future().wait();
    auto vol = volumes_->GetVolume("mirot", "data");
    bool found = vol.ok();
    bool holds = found && (*vol)->LockQueueLength() == 1;  // the create holds it from the start
    std::thread request([&] { answer = c.request(); });
    // The check of found comes first because a failed lookup has no volume to dereference. Length
    // 2 means that the create still holds the lock and the request waits behind it.
    bool queued = found && Eventually([&] { return (*vol)->LockQueueLength() == 2; });
    // neither list shows a volume still being made
    bool unlisted = mgr_->DockerListVolume(who_).Volumes.empty() && mgr_->CLIListVolume(who_, {true}).Volumes.empty();
    // The create is released before anything is asserted, since an early return would leave both
    // threads blocked and joinable.
    go.set_value();
    create.join();
    request.join();
    // The callback refers to this round's promises, so it is taken off before they go out of
    // scope.
    backend_->on_call = nullptr;
    backend_->fail.erase("Create");
    ASSERT_TRUE(found);
    EXPECT_TRUE(holds);
    ASSERT_TRUE(queued);
    EXPECT_TRUE(unlisted);
    EXPECT_EQ(created.message(), c.created);
    EXPECT_EQ(answer.message(), c.answer);
    // After the failed create the last call is still "Create": nothing is deleted for storage that
    // was not made. In the other case the remove's "Delete" follows the finished create.
    EXPECT_EQ(backend_->Ops().back(), c.last_op);
    EXPECT_FALSE(volumes_->GetVolume("mirot", "data").ok());
    EXPECT_EQ(Stored(RecordKey("mirot", "data")), nullptr);
  }
}

TEST_F(VolumeRacesTest, HostMountsKeepApartFromTheDaemonsDirectoriesAndOtherMounts) {
  const std::string data = Dir("data"), log = Dir("log");
  // The link gives the cases below a second spelling of the data directory, which a comparison of
  // the path texts alone would miss.
  util_test::Sh("ln -s " + data + " " + tmp_.path() + "/link-data");
  // A second Manager over the same volumes, pools and store, told that data and log are the
  // daemon's directories. The mount base is not in this list, yet the cases expect it to be
  // guarded as well.
  auto daemon = std::make_shared<manager::Manager>(std::make_shared<scheduler::Scheduler>(), volumes_, pools_, store_,
                                                   manager::ManagerOptions{{}, {data, log}});
  ASSERT_NE(Created("data"), nullptr);
  // A host mount needs an attached volume. Without this step the cases would be refused for the
  // missing attach, not for the overlap.
  ASSERT_TRUE(daemon->CLIAttachVolume(who_, {"data"}).ok());
  // another volume, on a device of its own, with a tool mount
  ASSERT_NE(Created("other"), nullptr);
  util_test::LoopDevice second(tmp_.path(), "second.img", 16ll << 20);
  // The backend hands out the device named here at the time of the attach. The switch gives the
  // volume "other" its own device, and the line after its mount switches back for "data".
  backend_->attach.device = second.device();
  const std::string tool = Dir("area/tool");
  ASSERT_TRUE(daemon->MountVolume(who_, {"other", {{"mountpoint", tool}}}).ok());
  backend_->attach.device = disk_.device();
  const std::string other_base = (*volumes_->GetVolume("mirot", "other"))->BaseMountPath();

  const std::string daemons = "the daemon's directory ";
  const std::string tools = "the mount " + tool + " of volume mirot/other";
  struct Case {
    std::string dir;
    std::string overlaps;
  };
  // A directory overlaps when it is the guarded one, lies inside it or lies above it, after links
  // and dots are resolved. For example, log + "/../data" is data itself. The test's directory and
  // "/" lie above several guarded directories, and the answer names data.
  std::vector<Case> cases = {
      {mounts_, daemons + mounts_},
      {mounts_ + "/", daemons + mounts_},
      {mounts_ + "/new/dir", daemons + mounts_},
      {other_base, daemons + mounts_},
      {data, daemons + data},
      {data + "/", daemons + data},
      {data + "/mirot", daemons + data},
      {data + "/mirot/x/..", daemons + data},
      {log + "/../data", daemons + data},
      {tmp_.path() + "/link-data", daemons + data},
      {tmp_.path() + "/link-data/sub", daemons + data},
      {log, daemons + log},
      {log + "/quarn.log.d", daemons + log},
      {tmp_.path(), daemons + data},
      {"/", daemons + data},
      {tool, tools},
      {tool + "/inside", tools},
      {tmp_.path() + "/area", tools},
      {tmp_.path() + "/area/./tool/", tools},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    core::Error err = daemon->LocalMountVolume(who_, {"data", c.dir, disk_.device(), "ext4", true});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << err.message();
    // The message quotes the directory as the caller wrote it, unresolved, and the guarded
    // directory in its plain form.
    EXPECT_EQ(err.message(), "can not mount volume data at " + c.dir + ": it overlaps " + c.overlaps);
    EXPECT_EQ((*volumes_->GetVolume("mirot", "data"))->LocalMountPoint.count("alpha"), 0u);
  }
  EXPECT_FALSE(IsMountedNow(data));
  EXPECT_FALSE(IsMountedNow(log));
  // Still exactly one mount: the refused attempts neither stacked a second one on the tool's
  // directory nor took the first one down.
  EXPECT_EQ(util_test::MountCount(tool), 1);

  // a directory apart from all of them is mounted; another host mount then
  // keeps apart from it too
  const std::string free = Dir("area/free");
  // The new directory is a neighbour of the tool mount below the same parent, which shows that a
  // shared parent is no overlap.
  ASSERT_FALSE(daemon->LocalMountVolume(who_, {"data", free, disk_.device(), "ext4", true}));
  EXPECT_TRUE(IsMountedNow(free));
  auto other_dev = (*volumes_->GetVolume("mirot", "other"))->GetDrivePath();
  core::Error at = daemon->LocalMountVolume(who_, {"other", free, other_dev, "ext4", true});
  EXPECT_EQ(at.message(),
            "can not mount volume other at " + free + ": it overlaps the mount " + free + " of volume mirot/data");
  // inside another host mount it hides nothing and goes; above one it is
  // refused
  const std::string inner = Dir("area/free/inner");
  // This is where host mounts differ from tool mounts: tool + "/inside" was refused above. The
  // inner directory was made after the outer mount, so it lies in the file system of "data".
  ASSERT_FALSE(daemon->LocalMountVolume(who_, {"other", inner, other_dev, "ext4", true}));
  EXPECT_TRUE(IsMountedNow(inner));
  EXPECT_TRUE(IsMountedNow(free));
  const std::string up = Dir("up"), down = Dir("up/down");
  ASSERT_FALSE(daemon->LocalMountVolume(who_, {"other", down, other_dev, "ext4", true}));
  // A mount at the upper directory would cover the one already standing in the lower directory, so
  // the order of the two mounts decides: upper first would go, lower first does not.
  EXPECT_EQ(daemon->LocalMountVolume(who_, {"data", up, disk_.device(), "ext4", true}).message(),
            "can not mount volume data at " + up + ": it overlaps the mount " + down + " of volume mirot/other");
  EXPECT_FALSE(IsMountedNow(up));
  ASSERT_FALSE(daemon->LocalUmountVolume(who_, {"other", down, true}));
  // This mount sits inside the one at "free", and a file system with another one mounted in it is
  // busy. It has to go before "free" is unmounted below.
  ASSERT_FALSE(daemon->LocalUmountVolume(who_, {"other", inner, true}));
  // the same directory again keeps its own answer
  EXPECT_EQ(daemon->LocalMountVolume(who_, {"data", free, disk_.device(), "ext4", true}).message(),
            "volume is mounted on this node,local mountpoint:{map[" + free + ":" + free + "]}");
  ASSERT_FALSE(daemon->LocalUmountVolume(who_, {"data", free, true}));
  ASSERT_FALSE(daemon->UnmountVolume(who_, {"other", {{"mountpoint", tool}}}));
  // once unmounted, the directories are free again
  ASSERT_FALSE(daemon->LocalMountVolume(who_, {"data", tool, disk_.device(), "ext4", true}));
  ASSERT_FALSE(daemon->LocalUmountVolume(who_, {"data", tool, true}));
}

TEST_F(VolumeRacesTest, ToolAndHostMountsKeepApartFromTheDaemonsDirectoriesButForTheToolsOwn) {
  const std::string data = Dir("data"), log = Dir("log"), tools = Dir("data/mirot");
  const std::string own = Dir("data/mirot/0a1b2c"), below_own = Dir("data/mirot/0a1b2c/sub");
  // The directories used by the cases must exist. A tool mount examines its directory, and a
  // missing one would be answered with another error than the overlap.
  Dir("log/sub");
  Dir("mounts");
  util_test::Sh("ln -s " + data + " " + tmp_.path() + "/link-data");
  // The third option names the directory that holds the tools' own mount directories. A direct
  // child such as data/mirot/0a1b2c may be mounted. The holder itself, data/mirot, and anything
  // deeper, such as 0a1b2c/sub, stay refused as parts of data.
  auto daemon = std::make_shared<manager::Manager>(std::make_shared<scheduler::Scheduler>(), volumes_, pools_, store_,
                                                   manager::ManagerOptions{{}, {data, log}, data + "/mirot"});
  ASSERT_NE(Created("data"), nullptr);
  const std::string base = (*volumes_->GetVolume("mirot", "data"))->BaseMountPath();

  const std::string daemons = "the daemon's directory ";
  struct Case {
    std::string dir;
    std::string overlaps;  // empty: the mount goes
  };
  const std::vector<Case> cases = {
      {data, daemons + data},
      {data + "/", daemons + data},
      {tools, daemons + data},
      {tools + "/", daemons + data},
      {own, ""},
      {tmp_.path() + "/link-data/mirot/0a1b2c", ""},
      {below_own, daemons + data},
      {own + "/..", daemons + data},
      {log, daemons + log},
      {log + "/sub", daemons + log},
      {mounts_, daemons + mounts_},
      {tmp_.path() + "/link-data", daemons + data},
      {tmp_.path(), daemons + data},
      {"/", daemons + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Attached again in each round, so that the host mount is judged by its directory, whatever
    // state the round before left behind.
    ASSERT_TRUE(daemon->CLIAttachVolume(who_, {"data"}).ok());
    struct Route {
      const char* what;
      std::function<core::Error()> mount;
      std::function<core::Error()> unmount;
    };
    const Route routes[] = {
        {"tool mount",
         [&] {
           return daemon->MountVolume(who_, {"data", {{"mountpoint", c.dir}}}).err();
         },
         [&] {
           // The unmount names the resolved directory even when the mount went through the link,
           // because a tool mount is recorded where it really is. The host unmount below takes the
           // path as it was given.
           return daemon->UnmountVolume(who_, {"data", {{"mountpoint", own}}});
         }},
        {"host mount",
         [&] {
           return daemon->LocalMountVolume(who_, {"data", c.dir, disk_.device(), "ext4", true});
         },
         [&] {
           return daemon->LocalUmountVolume(who_, {"data", c.dir, true});
         }},
    };
    for (const Route& r : routes) {
      SCOPED_TRACE(r.what);
      core::Error err = r.mount();
      if (c.overlaps.empty()) {
        ASSERT_FALSE(err) << err.message();
        EXPECT_TRUE(IsMountedNow(own));
        ASSERT_FALSE(r.unmount());
        EXPECT_FALSE(IsMountedNow(own));
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << err.message();
      EXPECT_EQ(err.message(), "can not mount volume data at " + c.dir + ": it overlaps " + c.overlaps);
      auto vol = *volumes_->GetVolume("mirot", "data");
      EXPECT_TRUE(vol->AllPath().empty());
      EXPECT_EQ(vol->LocalMountPoint.count("alpha"), 0u);
      // A tool mount also mounts the volume at its base path. Finding that unmounted shows that
      // the directory was checked before any mounting began.
      EXPECT_FALSE(IsMountedNow(base));
    }
  }
  for (const std::string& d : {data, tools, own, log, mounts_}) EXPECT_FALSE(IsMountedNow(d)) << d;
}

TEST_F(VolumeRacesTest, PluginAndToolUnmountsLeaveTheHostMountsAlone) {
  ASSERT_NE(Created("data"), nullptr);
  ASSERT_TRUE(mgr_->CLIAttachVolume(who_, {"data"}).ok());
  const std::string host = Dir("host");
  ASSERT_FALSE(mgr_->LocalMountVolume(who_, {"data", host, disk_.device(), "ext4", true}));
  const std::string base = (*volumes_->GetVolume("mirot", "data"))->BaseMountPath();
  // This reads the stored record afresh at each call, so it proves what was saved and not just
  // what the manager holds in memory. The count check guards the at() after it, which would throw
  // for a missing node.
  auto host_recorded = [&] {
    auto stored = Stored(RecordKey("mirot", "data"));
    return stored != nullptr && stored->LocalMountPoint.count("alpha") &&
           stored->LocalMountPoint.at("alpha").MountPoint.count(host);
  };
  const std::string refused =
      "mountpoint " + host + " is a host mount of volume data, only a host unmount takes it down";

  // the record knows no plugin or tool mount on this node
  EXPECT_EQ(mgr_->UnmountVolume(who_, {"data", {}}).message(), "volume not mounted on this node");
  EXPECT_TRUE(IsMountedNow(host));
  EXPECT_EQ(mgr_->UnmountVolume(who_, {"data", {{"mountpoint", host}}}).message(), refused);
  EXPECT_TRUE(IsMountedNow(host));
  // a base mount the record lost is taken down, the host mount stays
  util_test::Sh("mkdir -p " + base + " && mount " + disk_.device() + " " + base);
  // The answer is the same as without the stray base mount, so the mount table is what shows that
  // it was cleaned up.
  EXPECT_EQ(mgr_->UnmountVolume(who_, {"data", {}}).message(), "volume not mounted on this node");
  EXPECT_FALSE(IsMountedNow(base));
  EXPECT_TRUE(IsMountedNow(host));
  EXPECT_TRUE(host_recorded());

  // with a plugin mount recorded
  auto path = mgr_->MountVolume(who_, {"data", {}});
  ASSERT_TRUE(path.ok()) << path.err().message();
  // The refusal must also hold while a plugin mount is counted, so that a wrong directory does not
  // use up that count.
  EXPECT_EQ(mgr_->UnmountVolume(who_, {"data", {{"mountpoint", host}}}).message(), refused);
  EXPECT_TRUE(IsMountedNow(host));
  ASSERT_FALSE(mgr_->UnmountVolume(who_, {"data", {}}));
  EXPECT_FALSE(IsMountedNow(*path));
  EXPECT_TRUE(IsMountedNow(host));
  EXPECT_TRUE(host_recorded());

  // only the host unmount takes it down
  ASSERT_FALSE(mgr_->LocalUmountVolume(who_, {"data", host, true}));
  EXPECT_FALSE(IsMountedNow(host));
  EXPECT_FALSE(host_recorded());
}

TEST_F(VolumeRacesTest, TheLocalListDoesNotWaitForAVolumesLock) {
  volume::VolumePtr vol = Created("data");
  ASSERT_NE(vol, nullptr);
  const std::string before =
      R"({"volumes":[{"name":"data","driverName":"ls_driver","size":"1GB","metadata":{"hostname":"h1"}}]})";
  auto list = [&] {
    // The list runs on a thread of its own, so a list that blocks shows as a timeout and does not
    // hang the test.
    return std::async(std::launch::async, [&] { return core::json::Marshal(mgr_->CLIListVolume(who_, {true})); });
  };

  // a lock held by another request
  vol->VolLock();
  auto held = list();
  auto answered = held.wait_for(10s);
  // The lock is given back before the assertion. The future of an async call waits in its
  // destructor, so an early return with the lock held would never end if the list needed that
  // lock.
  vol->VolUnLock();
  ASSERT_EQ(answered, std::future_status::ready);
  EXPECT_EQ(held.get(), before);

  // an update whose save waits for a store that does not answer: the list
  // shows the volume as it was before
  vol_store_->Stall("PutObjectDirect");
  core::Error updated;
  std::thread update([&] { updated = mgr_->CLIUpdateVolume(who_, {"data", {{"MetaData", R"({"hostname":"h2"})"}}}); });
  // The list starts only when the update is known to stand in its save. A list that ran earlier
  // would show the old metadata anyway and prove nothing.
  bool update_stalled = vol_store_->WaitStalled("PutObjectDirect", 30s);
  auto stalled = list();
  answered = stalled.wait_for(10s);
  vol_store_->Resume();
  update.join();
  ASSERT_TRUE(update_stalled);
  ASSERT_EQ(answered, std::future_status::ready);
  EXPECT_EQ(stalled.get(), before);
  EXPECT_FALSE(updated) << updated.message();
  EXPECT_EQ(core::json::Marshal(mgr_->CLIListVolume(who_, {true})),
            R"({"volumes":[{"name":"data","driverName":"ls_driver","size":"1GB","metadata":{"hostname":"h2"}}]})");
}

TEST_F(VolumeRacesTest, ListsAndChangesAtOnce) {
  // many lists while the volumes change: each answer is a whole record
  // names built by appending: GCC 12 at -O3 reads an overlapping copy into
  // a concatenation of a literal and a temporary here
  auto name = [](int i) {
    std::string n = "v";
    n += std::to_string(i);
    return n;
  };
  std::vector<volume::VolumePtr> vols;
  for (int i = 0; i < 4; ++i) vols.push_back(Created(name(i)));
  std::atomic<bool> done{false};
  std::vector<std::thread> listers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    // The three listers run without pause until the updates are done, so lists fall at many
    // different points of a change.
    listers.emplace_back([&] {
      while (!done) {
        auto listed = mgr_->CLIListVolume(who_, {true});
        for (const auto& v : listed.Volumes) {
          // A whole record has exactly one metadata key and its size. A list that read a volume
          // halfway through a change could show no key at all or an empty size.
          if (v.Metadate.size() != 1 || v.Size != "1GB") ++bad;
        }
      }
    });
  }
  // 20 rounds over 4 volumes make 80 updates, each with a value that differs from the round
  // before.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 4; ++i) {
      std::string meta = R"({"hostname":"h)";
      meta += std::to_string(round);
      meta += R"("})";
      ASSERT_FALSE(mgr_->CLIUpdateVolume(who_, {name(i), {{"MetaData", meta}}}));
    }
  }
  done = true;
  // The counter is read after the joins, when no lister can add to it any more.
  for (auto& t : listers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(mgr_->CLIListVolume(who_, {true}).Volumes.size(), 4u);
}

}  // namespace
