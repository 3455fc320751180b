// The tool-side volume object in-process, against the daemon model on a real
// socket in a temporary data directory.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/paths.h"
#include "cmd/quarnctl/utils/volume.h"
#include "core/fmt.h"
#include "support/temp_dir.h"
#include "volume_daemon_model.h"

namespace fs = std::filesystem;

namespace {

// Drives the volume object directly and checks its names, paths and lock file, the metadata it
// works out and the requests it sends. SetUp gives each test a temporary root, points the tool's
// dependency record at it and starts the daemon model there before it makes the client. An object
// can be made only while the daemon runs, so Make has to come before a test resets daemon_. Errors
// come back as values that are false on success, so EXPECT_FALSE around a call means that it
// worked.
class VolumeObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("qo-");
    // Has to exist before the model opens its socket inside it.
    fs::create_directories(root_ + "/data");
    // This state lives outside the fixture, which is why TearDown puts an empty record back.
    // "vm-7" shows up again as "vmid" in fresh metadata.
    utils::SetDepInfoForTest(utils::quarnCtlDepInfo{"vm-7", root_ + "/data", root_ + "/log"});
    daemon_ = std::make_unique<qtest::VolumeDaemonModel>(root_ + "/data/quarn.sock", "node1", "host1");
    client_ = utils::NewQuarnClient("mirot", 180);
  }
  // Undoes SetUp backwards: the client goes before the daemon, and both before the directory that
  // holds the socket. The error_code form keeps a file system error during clean-up from throwing.
  void TearDown() override {
    client_.reset();
    daemon_.reset();
    utils::SetDepInfoForTest(utils::quarnCtlDepInfo{});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // With an empty mode it is left to NewVolume to fill in the default.
  static utils::UserConfig Cfg(const std::string& mode = "") {
    return utils::UserConfig{"data", "1g", "ext4", "pool1", "/c", mode, "delete", "", "pod"};
  }
  // Takes cfg by reference because NewVolume writes into it. The empty second argument gives
  // volumes in the namespace "mirot". A failure is recorded and returned as null, so the result
  // has to be checked before use.
  std::shared_ptr<utils::Volume> Make(utils::UserConfig& cfg, const std::string& instance = "ins1") {
    auto v = utils::NewVolume(cfg, "", instance);
    EXPECT_TRUE(v.ok()) << v.err().message();
    return v.ok() ? *v : nullptr;
  }

  std::string root_;
  std::unique_ptr<qtest::VolumeDaemonModel> daemon_;
  std::shared_ptr<client::QuarnClient> client_;
};

TEST_F(VolumeObjectTest, NamesPathsAndLockFile) {
  utils::UserConfig cfg = Cfg();
  auto v = Make(cfg);
  ASSERT_TRUE(v);
  EXPECT_EQ(cfg.Mode, "private");  // written back into the caller's configuration
  EXPECT_EQ(v->GetVolumeName(), "mirot-data-ins1-node1");
  // The model was started with "node1" and "host1"; the object uses the first, here and at the end
  // of the volume name.
  EXPECT_EQ(v->GetHostName(), "node1");
  EXPECT_EQ(v->GetVolumeNamespace(), "mirot");
  // A new object reports "retain" although the configured policy is "delete". The status is
  // separate from the policy and changes through SetVolumeStatus.
  EXPECT_EQ(v->GetVolumeStatus(), "retain");
  EXPECT_EQ(v->GetLockFile(), utils::VolumeFileName("mirot-data-ins1-node1"));
  EXPECT_EQ(v->GetHostMountPoint(), root_ + "/data/mirot/" + v->GetLockFile());
  EXPECT_TRUE(fs::is_directory(root_ + "/data/volumelocks"));
  ASSERT_FALSE(v->GetLock());
  EXPECT_TRUE(fs::exists(root_ + "/data/volumelocks/" + v->GetLockFile()));
  // Passing true removes the lock file along with the lock.
  v->PutLock(true);
  EXPECT_FALSE(fs::exists(root_ + "/data/volumelocks/" + v->GetLockFile()));

  // In shared mode the instance id drops out of the name: "mirot-data-node1" instead of
  // "mirot-data-ins1-node1". Two instances therefore meet at the same lock file and the same mount
  // path.
  utils::UserConfig shared = Cfg("shared");
  auto a = Make(shared, "ins1");
  auto b = Make(shared, "ins2");
  EXPECT_EQ(a->GetVolumeName(), "mirot-data-node1");
  EXPECT_EQ(a->GetLockFile(), b->GetLockFile());
  EXPECT_EQ(a->GetHostMountPoint(), b->GetHostMountPoint());

  // Stored mount paths are taken only when they are the volume's own.
  std::string own = "/elsewhere/" + a->GetLockFile();
  // "/etc" does not end in the volume's file name, so the call leaves the path as it was. The next
  // one does end in it and is adopted, although its directory is a different one.
  a->AdoptStoredMountPoint("/etc");
  EXPECT_EQ(a->GetHostMountPoint(), b->GetHostMountPoint());
  a->AdoptStoredMountPoint(own);
  EXPECT_EQ(a->GetHostMountPoint(), own);

  // Without the daemon no object is made.
  daemon_.reset();
  utils::UserConfig again = Cfg();
  EXPECT_FALSE(utils::NewVolume(again, "ns", "ins1").ok());
}

TEST_F(VolumeObjectTest, ANameWithAControlCharacterIsRefusedBeforeAnythingIsMade) {
  // The first four ids hold a control character. The last two are not UTF-8: 0xfe does not occur
  // in it, and 0xc3 opens a two-byte sequence that the "-" after it in the volume name cannot
  // complete.
  for (const std::string& instance :
       {std::string("ins\n1"), std::string("ins\t1"), std::string("ins\x7f"), std::string("\x01"),
        std::string("ins\xfe"), std::string("ins\xc3")}) {
    SCOPED_TRACE(instance);
    utils::UserConfig cfg = Cfg();
    auto v = utils::NewVolume(cfg, "", instance);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.err().message(),
              core::Sprintf("invalid volume name %q: a volume name must not contain a control character (U+0000 to "
                            "U+001F, U+007F) or a byte that is not UTF-8",
                            "mirot-data-" + instance + "-node1"));
  }
  // The test above shows that making an object creates this directory, so its absence here means
  // that the name is checked earlier.
  EXPECT_FALSE(fs::exists(root_ + "/data/volumelocks"));
  EXPECT_FALSE(fs::exists(root_ + "/data/mirot"));
}

TEST_F(VolumeObjectTest, MetadataSteps) {
  utils::UserConfig cfg = Cfg();
  auto v = Make(cfg);
  ASSERT_TRUE(v);
  // Stands for a configuration stored without a model; the AddOtherMetadata step further down has
  // to fill in "pod" from the request.
  utils::UserConfig stored = cfg;
  stored.Model = "";
  const std::string stored_text = utils::EncodeUserConfig(stored);
  struct Case {
    const char* what;
    std::optional<utils::Metadata> current;
    bool remove;
    bool changed;
    std::string ids;  // "instance-id" afterwards ("-" when absent)
    std::string err;
  } cases[] = {
      {"add to nothing", std::nullopt, false, true, R"(["ins1"])", ""},
      {"add to empty ids", utils::Metadata{{"instance-id", ""}, {"x", "1"}}, false, true, R"(["ins1"])", ""},
      {"add new id", utils::Metadata{{"instance-id", R"(["a"])"}}, false, true, R"(["a","ins1"])", ""},
      {"add listed id", utils::Metadata{{"instance-id", R"(["ins1"])"}}, false, false, R"(["ins1"])", ""},
      {"remove listed", utils::Metadata{{"instance-id", R"(["a","ins1","b"])"}}, true, true, R"(["a","b"])", ""},
      {"remove last", utils::Metadata{{"instance-id", R"(["ins1"])"}}, true, true, "[]", ""},
      {"remove absent", utils::Metadata{{"instance-id", R"(["a"])"}}, true, false, R"(["a"])", ""},
      {"remove from nothing", std::nullopt, true, false, "-", "meta empty when remove volume mirot-data-ins1-node1"},
      {"remove without ids", utils::Metadata{{"x", "1"}}, true, false, "-",
       "meta empty when remove volume mirot-data-ins1-node1"},
      {"bad ids", utils::Metadata{{"instance-id", "ins1"}}, false, false, "-",
       "invalid character 'i' looking for beginning of value"},
  };
  // Adding a listed id or removing an absent one leaves changed false. Removing the last id keeps
  // the key with "[]" instead of dropping it. An empty id string counts as an empty list when
  // adding, while removal without any id entry is an error.
  for (const auto& c : cases) {
    // A null pointer stands for a volume without metadata. For a removal that gives the same error
    // as a map without "instance-id".
    auto r = v->genNewMetadata(c.current ? &*c.current : nullptr, c.remove);
    EXPECT_EQ(r.err.message(), c.err) << c.what;
    EXPECT_EQ(r.changed, c.changed) << c.what;
    auto it = r.meta.find("instance-id");
    EXPECT_EQ(it == r.meta.end() ? "-" : it->second, c.ids) << c.what;
  }
  // A new list for a volume without metadata carries the volume's own entries.
  auto fresh = v->genNewMetadata(nullptr, false);
  // cfg was completed by Make, so the stored configuration includes the default mode "private".
  EXPECT_EQ(fresh.meta, (utils::Metadata{{"hostname", "node1"},
                                         {"instance-id", R"(["ins1"])"},
                                         {"lockfile", v->GetLockFile()},
                                         {"mountpoint", v->GetHostMountPoint()},
                                         {"user-config", utils::EncodeUserConfig(cfg)},
                                         {"vmid", "vm-7"}}));

  // AddOtherMetadata: the stored configuration gets the request's model; a
  // volume being deleted gets "status".
  auto other = v->AddOtherMetadata({{"user-config", stored_text}});
  EXPECT_TRUE(other.changed);
  utils::UserConfig back;
  ASSERT_FALSE(utils::DecodeUserConfig(other.meta["user-config"], back));
  EXPECT_EQ(back.Model, "pod");
  // Without a stored configuration there is nothing to complete, so the map is unchanged. One that
  // does not decode is an error and is not replaced.
  EXPECT_FALSE(v->AddOtherMetadata({{"a", "b"}}).changed);
  EXPECT_TRUE(v->AddOtherMetadata({{"user-config", "{"}}).err);
  // From here on the object carries "delete", so the same map that gave no change above now gains
  // a status entry.
  v->SetVolumeStatus("delete");
  auto marked = v->AddOtherMetadata({{"a", "b"}});
  EXPECT_TRUE(marked.changed);
  EXPECT_EQ(marked.meta["status"], "delete");
}

TEST_F(VolumeObjectTest, DaemonRequests) {
  utils::UserConfig cfg = Cfg();
  auto v = Make(cfg);
  ASSERT_TRUE(v);
  const std::string name = v->GetVolumeName();
  const std::string path = v->GetHostMountPoint();
  // Making the object already needed the daemon, so its requests are dropped here; the check for
  // an empty log below depends on it.
  daemon_->ClearRequests();

  // Update: an instance already listed and no stored configuration sends nothing.
  utils::Metadata listed = {{"instance-id", R"(["ins1"])"}};
  EXPECT_FALSE(v->VolumeUpdate(*client_, &listed, false));
  EXPECT_TRUE(daemon_->Requests().empty());

  ASSERT_FALSE(v->VolumeCreate(*client_));
  EXPECT_TRUE(fs::is_directory(path));
  // The mask covers the permission bits of owner, group and others, so this demands access for the
  // owner alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_FALSE(v->VolumeMount(*client_));
  // Mounting again: the daemon says it has been mounted, which is success.
  EXPECT_FALSE(v->VolumeMount(*client_));
  // Both calls reached the daemon: the object does not decide by itself that the volume is mounted
  // but turns the daemon's answer into success.
  EXPECT_EQ(daemon_->Requests("POST", "/v1/volumes/mount").size(), 2u);

  // With a stored configuration an update goes out with the same list.
  utils::UserConfig no_model = cfg;
  // The instance list below is already right, so the missing model is the one thing to change, and
  // that is enough to send an update.
  no_model.Model = "";
  utils::Metadata meta = {{"instance-id", R"(["ins1"])"}, {"user-config", utils::EncodeUserConfig(no_model)}};
  ASSERT_FALSE(v->VolumeUpdate(*client_, &meta, false));
  auto updates = daemon_->Requests("POST", "/v1/volumes/update");
  ASSERT_EQ(updates.size(), 1u);
  // Just the two entries passed in go out, with the model filled in. Entries of a fresh list, such
  // as "vmid", are not added.
  utils::Metadata sent = {{"instance-id", R"(["ins1"])"}, {"user-config", utils::EncodeUserConfig(cfg)}};
  EXPECT_EQ(updates[0].body,
            core::Sprintf(R"({"volumeName":"%s","opts":{"MetaData":%q}})", name, utils::EncodeMetadata(sent)));

  ASSERT_FALSE(v->VolumeUmount(*client_));
  // Unmounting again: "not mounted" is success.
  EXPECT_FALSE(v->VolumeUmount(*client_));
  EXPECT_EQ(daemon_->Requests("POST", "/v1/volumes/umount").size(), 2u);

  // The file makes the directory non-empty, so the check below shows that delete removes it with
  // its contents.
  std::ofstream(path + "/leftover") << "x";
  ASSERT_FALSE(v->VolumeDelete(*client_, true));
  EXPECT_FALSE(fs::exists(path));
  // Deleting again: the daemon's error comes back unchanged.
  core::Error err = v->VolumeDelete(*client_, true);
  EXPECT_EQ(err.message(), "error response from server, volume not exist");
}

TEST_F(VolumeObjectTest, FailedCreateLeavesNoMountDirectory) {
  daemon_->SetHook([](const qtest::SeenRequest& r) -> std::optional<qtest::HookReply> {
    if (r.target == "/v1/volumes/create") return qtest::HookReply{500, "no space"};
    return std::nullopt;
  });
  utils::UserConfig cfg = Cfg();
  auto v = Make(cfg);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->VolumeCreate(*client_).message(), "error response from server, no space");
  // Create makes the directory before it has the daemon's answer, so a refusal means taking it
  // away again.
  EXPECT_FALSE(fs::exists(v->GetHostMountPoint()));

  // A stored mount path outside the base directory: the directory that this
  // create made goes too (its parents stay), ...
  auto moved = Make(cfg);
  const std::string elsewhere = root_ + "/old-base/" + moved->GetLockFile();
  moved->AdoptStoredMountPoint(elsewhere);
  ASSERT_EQ(moved->GetHostMountPoint(), elsewhere);
  EXPECT_TRUE(moved->VolumeCreate(*client_));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_directory(root_ + "/old-base"));
  // ... while one that was there before stays, as anything outside the base
  // directory that the tool did not make
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/kept") << "x";
  EXPECT_TRUE(moved->VolumeCreate(*client_));
  EXPECT_TRUE(fs::exists(elsewhere + "/kept"));

  // A mount path that is a mount point is never removed, only warned about.
  fs::create_directories(v->GetHostMountPoint());
  // A real mount, so the process needs the privilege for it; without that the assertion ends the
  // test here.
  ASSERT_EQ(mount("tmpfs", v->GetHostMountPoint().c_str(), "tmpfs", 0, "size=1m"), 0);
  daemon_->AdoptMount(v->GetHostMountPoint());
  // The file lies inside the tmpfs, so finding it later shows that the mount is still there and
  // that it was not emptied.
  std::ofstream(v->GetHostMountPoint() + "/data") << "x";
  EXPECT_TRUE(v->VolumeCreate(*client_));
  EXPECT_TRUE(fs::exists(v->GetHostMountPoint() + "/data"));

  // The same after a delete: the daemon's success stands, the mount stays.
  daemon_->SetHook(nullptr);
  // Each create in this test failed, so the record is put in by hand to give the delete something
  // to remove.
  types::VolumeResponse rec;
  rec.VolumeName = v->GetVolumeName();
  daemon_->Put(rec);
  EXPECT_FALSE(v->VolumeDelete(*client_, true));
  EXPECT_FALSE(daemon_->Get(v->GetVolumeName()).has_value());
  EXPECT_TRUE(fs::exists(v->GetHostMountPoint() + "/data"));
}

}  // namespace
