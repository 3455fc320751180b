/*
 * Pins the formats that volume records depend on: generated volume names, the SHA-1 file names
 * derived from them, and the JSON text of user configurations, instance lists and metadata. The
 * names feed one another, since a stored mount path is accepted only if it ends in the hash of its
 * volume's name. Changing an expected value here means that existing records or paths would no
 * longer be found or read.
 */
#include "cmd/quarnctl/utils/volume_config.h"

#include <gtest/gtest.h>

namespace {

// Only the exact word "shared" leaves the instance out of the name. Any other mode, including an
// empty one or "Shared", gives a name for that instance alone.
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
}

// The result is the SHA-1 digest in lowercase hex. Padding adds one marker byte and an 8-byte
// length, so 55 bytes just fill a 64-byte block (55 + 1 + 8), while 56 need a second one. The
// lengths 119 and 120 repeat this one block later.
TEST(VolumeConfig, Sha1Names) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"mirot-data-ins1-node1", "9934b8ac8e32385058eea24ba63fe00756f3c45e"},
      // Lengths around the padding boundaries of a 64-byte block.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
      {std::string(128, 'a'), "ad5b3fdbcb526778c2839d2f151ea753995e26a0"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::VolumeFileName(c.in), c.want) << c.in.size();
}

TEST(VolumeConfig, UserConfigJson) {
  utils::UserConfig cfg{"data", "10g", "ext4", "pool1", "/data", "", "delete", "", "pod"};
  // The comparison is on exact text, so it fixes the order of the members and requires empty
  // fields to be written out.
  EXPECT_EQ(utils::EncodeUserConfig(cfg),
            R"({"name":"data","size":"10g","fsType":"ext4","volumeType":"pool1","containerPath":"/data",)"
            R"("mode":"","deletePolicy":"delete","mountMode":"","model":"pod"})");
  utils::UserConfig back;
  // Keys match regardless of case, and the unknown key "other" is skipped.
  ASSERT_FALSE(utils::DecodeUserConfig(R"({"NAME":"x","fstype":"EXT4","other":1,"containerPath":"/a<b"})", back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.FsType, "EXT4");
  EXPECT_EQ(back.ContainerPath, "/a<b");
  EXPECT_EQ(back.Mode, "");
  back.ContainerPath = "/a<b&c";
  EXPECT_NE(utils::EncodeUserConfig(back).find(R"("/a\u003cb\u0026c")"), std::string::npos);
  EXPECT_TRUE(utils::DecodeUserConfig("{", back));
  // Valid JSON with the wrong type, here a number for a string field, is an error too.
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
  // The keys go in as b, a and come out sorted, so equal metadata always encodes to the same text.
  EXPECT_EQ(utils::EncodeMetadata({{"b", "1"}, {"a", "<"}}), R"({"a":"\u003c","b":"1"})");
}

// A path is accepted when it is absolute, already in its cleaned form, and has the hash of the
// volume name as its last element. The parent directory is free, which is why "/elsewhere/"
// passes, but a trailing slash, a double slash or ".." is refused.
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
