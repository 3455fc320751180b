#include "cmd/quarnctl/utils/volume_config.h"

#include <gtest/gtest.h>

namespace {

TEST(VolumeConfig, NamesAndFileName) {
  struct Case {
    const char* name;
    const char* instance;
    const char* mode;
    const char* want;
  } cases[] = {
      {"data", "ins1", "shared", "mirot-data-node1"},
      {"data", "ins1", "private", "mirot-data-ins1-node1"},
      {"data", "ins1", "", "mirot-data-ins1-node1"},
      {"data", "ins1", "Shared", "mirot-data-ins1-node1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::GenerateVolumeName(c.name, c.instance, c.mode, "node1"), c.want) << c.mode;
  }
  // Shared volumes of two instances share one name, hence one lock file and mount path.
  EXPECT_EQ(utils::GenerateVolumeName("v", "a", "shared", "n"), utils::GenerateVolumeName("v", "b", "shared", "n"));
  EXPECT_EQ(utils::VolumeFileName("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(utils::VolumeFileName("").size(), 40u);
}

TEST(VolumeConfig, UserConfigJson) {
  utils::UserConfig cfg{"data", "10g", "ext4", "pool1", "/data", "", "delete", "", "pod"};
  EXPECT_EQ(utils::EncodeUserConfig(cfg),
            R"({"name":"data","size":"10g","fsType":"ext4","volumeType":"pool1","containerPath":"/data",)"
            R"("mode":"","deletePolicy":"delete","mountMode":"","model":"pod"})");
  utils::UserConfig back;
  ASSERT_FALSE(utils::DecodeUserConfig(R"({"NAME":"x","fstype":"EXT4","other":1,"containerPath":"/a<b"})", back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.FsType, "EXT4");
  EXPECT_EQ(back.ContainerPath, "/a<b");
  EXPECT_EQ(back.Mode, "");
  back.ContainerPath = "/a<b&c";
  EXPECT_NE(utils::EncodeUserConfig(back).find(R"("/a\u003cb\u0026c")"), std::string::npos);
  EXPECT_TRUE(utils::DecodeUserConfig("{", back));
  EXPECT_TRUE(utils::DecodeUserConfig(R"({"name":1})", back));
}

TEST(VolumeConfig, InstanceIDs) {
  EXPECT_EQ(utils::EncodeInstanceIDs({}), "[]");
  EXPECT_EQ(utils::EncodeInstanceIDs({"a", "b"}), R"(["a","b"])");
  std::vector<std::string> ids;
  ASSERT_FALSE(utils::DecodeInstanceIDs(R"(["a","b"])", ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(utils::ContainsID(ids, "b"));
  EXPECT_FALSE(utils::ContainsID(ids, "B"));
  EXPECT_TRUE(utils::DecodeInstanceIDs("not a list", ids));
  EXPECT_TRUE(utils::DecodeInstanceIDs(R"({"a":1})", ids));
  EXPECT_EQ(utils::EncodeMetadata({{"b", "1"}, {"a", "<"}}), R"({"a":"\u003c","b":"1"})");
}

TEST(VolumeConfig, StoredMountPathAcceptance) {
  const std::string name = "mirot-data-ins1-node1";
  const std::string sha = utils::VolumeFileName(name);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/var/lib/quarn/mirot/" + sha, true},
      {"/elsewhere/" + sha, true},
      {"relative/" + sha, false},
      {"/var/lib/quarn/mirot/" + sha + "/", false},
      {"/var/lib/quarn//mirot/" + sha, false},
      {"/var/lib/quarn/mirot/../" + sha, false},
      {"/var/lib/quarn/mirot/" + utils::VolumeFileName("other"), false},
      {"/", false},
      {"", false},
      {"/etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::AcceptableStoredMountPath(c.path, name), c.ok) << c.path;
}

}  // namespace
