/*
 * Checks how a request for an existing volume is compared with the configuration stored in that
 * volume's metadata, and how the flag that asks for a remount is kept. The consistency cases start
 * from one base configuration, change the stored side, encode it to JSON under "user-config" and
 * compare it with an unchanged request. An error with an empty message stands for agreement.
 */
#include "cmd/quarnctl/cli/volume_check.h"

#include <gtest/gtest.h>

namespace {

// The values are positional, so they depend on the field order of UserConfig: name, size, fsType,
// volumeType, containerPath, mode, deletePolicy, mountMode, model.
utils::UserConfig Cfg() {
  return utils::UserConfig{"data", "10g", "ext4", "pool1", "/data", "private", "delete", "", "pod"};
}

// Spaces and the order of options do not matter, but the place of a repeated or empty entry does:
// "a,a,b" agrees with "a,b" while "a,b,a" does not, and a leading comma is accepted while a
// trailing one is not.
TEST(VolumeCheck, MountOptionRule) {
  struct Case {
    const char* stored;
    const char* requested;
    bool agree;
  } cases[] = {
      {"", "", true},
      {"errors=continue", "errors=continue", true},
      {"errors=continue", " errors = continue ", true},
      {"errors=continue", "", false},
      {"", "errors=continue", false},
      {"a,b", "b,a", true},
      {"a,a,b", "a,b", true},
      {"a,b,a", "a,b", false},
      {",a", "a", true},
      {"a,", "a", false},
      {"errors=continue", "errors=panic", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::mountOptionsAgree(c.stored, c.requested), c.agree) << c.stored << " | " << c.requested;
  }
}

TEST(VolumeCheck, ConsistentWithStoredConfig) {
  const std::string vol = "mirot-data-i1-n1";
  auto meta_of = [](const utils::UserConfig& c) {
    return utils::Metadata{{"user-config", utils::EncodeUserConfig(c)}};
  };
  // No stored configuration, or one that does not decode: passes.
  EXPECT_FALSE(cli::checkConsistent(vol, {}, Cfg()));
  // Metadata that cannot be decoded counts as having no stored configuration, so it does not block
  // the request.
  EXPECT_FALSE(cli::checkConsistent(vol, {{"user-config", "{bad"}}, Cfg()));
  EXPECT_FALSE(cli::checkConsistent(vol, meta_of(Cfg()), Cfg()));

  struct Case {
    // The lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*change_stored)(utils::UserConfig&);
    // A difference in Model is reported under the parameter name "mode", the same name used for
    // Mode. Only the old and new values tell the two apart.
    const char* want;
  } cases[] = {
      {[](utils::UserConfig& c) { c.FsType = "EXT4"; },
       R"(volume mirot-data-i1-n1 is exist and parameter "fsType" conflict with current setup.old:"EXT4",new:"ext4")"},
      {[](utils::UserConfig& c) { c.VolumeType = "pool2"; },
       R"(volume mirot-data-i1-n1 is exist and parameter "volumeType" conflict with current setup.old:"pool2",new:"pool1")"},
      {[](utils::UserConfig& c) { c.Mode = "shared"; },
       R"(volume mirot-data-i1-n1 is exist and parameter "mode" conflict with current setup.old:"shared",new:"private")"},
      {[](utils::UserConfig& c) { c.DeletePolicy = "retain"; },
       R"(volume mirot-data-i1-n1 is exist and parameter "deletePolicy" conflict with current setup.old:"retain",new:"delete")"},
      {[](utils::UserConfig& c) { c.MountMode = "errors=continue"; },
       R"(volume mirot-data-i1-n1 is exist and parameter "mountMode" conflict with current setup.old:"errors=continue",new:"")"},
      {[](utils::UserConfig& c) { c.Model = "container"; },
       R"(volume mirot-data-i1-n1 is exist and parameter "mode" conflict with current setup.old:"container",new:"pod")"},
      // The first conflict in order wins.
      {[](utils::UserConfig& c) {
         // Three fields differ here, yet only fsType is reported, so the order of the comparisons
         // is part of the expected behaviour.
         c.Model = std::string("container");
         c.VolumeType = std::string("p");
         c.FsType = std::string("xfs");
       },
       R"(volume mirot-data-i1-n1 is exist and parameter "fsType" conflict with current setup.old:"xfs",new:"ext4")"},
      // Passing differences: the size, the name, the container path, an empty stored model.
      {[](utils::UserConfig& c) {
         c.Size = std::string("1g");
         c.Name = std::string("x");
         c.ContainerPath = std::string("/y");
         c.Model.clear();
       },
       ""},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh copy, so one row's change cannot leak into the next.
    utils::UserConfig stored = Cfg();
    c.change_stored(stored);
    core::Error err = cli::checkConsistent(vol, meta_of(stored), Cfg());
    EXPECT_EQ(err.message(), c.want);
  }
  // Request that omits "mode" for an existing private volume.
  utils::UserConfig req = Cfg();
  // An empty mode leads to the same volume name as "private", so such a request does reach the
  // stored record. The values are still compared as written and therefore conflict.
  req.Mode = "";
  EXPECT_EQ(
      cli::checkConsistent(vol, meta_of(Cfg()), req).message(),
      R"(volume mirot-data-i1-n1 is exist and parameter "mode" conflict with current setup.old:"private",new:"")");
}

// The flag outlives the calls that set it, so the first expectation needs it to be untouched by
// earlier tests in the same process. The last call puts it back to false.
TEST(VolumeCheck, RemountFlag) {
  EXPECT_FALSE(cli::needRemount());
  cli::setNeedRemount(true);
  EXPECT_TRUE(cli::needRemount());
  cli::setNeedRemount(false);
  EXPECT_FALSE(cli::needRemount());
}

}  // namespace
