/*
 * Checks the text form of a volume tag, which is "QUARN." followed by the standard Base64 of a
 * TagInfo written as JSON. The tests encode records and compare exact text, decode them again, and
 * feed the parser broken input. Parsing goes in stages, first the shape of the text, then Base64,
 * then JSON, and the error tells which stage refused. The tests share no state and can run in any
 * order.
 */
#include "volume/tag.h"

#include <gtest/gtest.h>

#include <string>

namespace volume {
namespace {

// The values include characters that JSON has to escape, and the metadata keys are listed out of
// order, so the exact text also pins escaping and sorting.
TagInfo Sample() {
  TagInfo t;
  t.Name = "v<1>";
  t.Namespace = "ns";
  t.VolumeType = "pool1";
  t.FsType = "ext4";
  t.Size = "10GB";
  t.LvName = "0f3a";
  t.MountMode = "rw";
  t.MetaData = std::map<std::string, std::string>{{"user-config", R"({"k":1})"}, {"a", "x&y"}};
  return t;
}

TEST(VolumeTag, KnownRecordGivesExactText) {
  auto tag = Sample().genVolumeTag();
  ASSERT_TRUE(tag.ok()) << tag.err().message();
  EXPECT_EQ(*tag,
            "QUARN.eyJOYW1lIjoidlx1MDAzYzFcdTAwM2UiLCJOYW1lc3BhY2UiOiJucyIsIlZvbHVtZVR5cGUiOiJwb29sMSIsIkZzVHlwZSI6"
            "ImV4dDQiLCJTaXplIjoiMTBHQiIsIkx2TmFtZSI6IjBmM2EiLCJNb3VudE1vZGUiOiJydyIsIk1ldGFEYXRhIjp7ImEiOiJ4XHUwMDI2"
            "eSIsInVzZXItY29uZmlnIjoie1wia1wiOjF9In19");
  // The prefix "QUARN." is six characters long. Decoding the rest makes a difference readable that
  // the Base64 text would hide.
  auto json = Base64StdDecode(tag->substr(6));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"Name":"v\u003c1\u003e","Namespace":"ns","VolumeType":"pool1","FsType":"ext4","Size":"10GB",)"
                   R"("LvName":"0f3a","MountMode":"rw","MetaData":{"a":"x\u0026y","user-config":"{\"k\":1}"}})");
}

TEST(VolumeTag, EmptyRecordWritesEveryKey) {
  TagInfo empty;
  auto tag = empty.genVolumeTag();
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(
      *Base64StdDecode(tag->substr(6)),
      R"({"Name":"","Namespace":"","VolumeType":"","FsType":"","Size":"","LvName":"","MountMode":"","MetaData":null})");
  TagInfo with_empty_map;
  // emplace gives the optional an empty map, which is written as {}, while an unset one is written
  // as null.
  with_empty_map.MetaData.emplace();
  std::string json = *Base64StdDecode(with_empty_map.genVolumeTag()->substr(6));
  EXPECT_TRUE(json.ends_with(R"(,"MetaData":{}})")) << json;
}

TEST(VolumeTag, RoundTrip) {
  // The last two records keep unset and empty metadata apart: they must not come back as the same
  // value.
  for (const TagInfo& t :
       {Sample(), TagInfo{}, TagInfo{"a", "b", "c", "d", "e", "f", "g", std::map<std::string, std::string>{}}}) {
    auto tag = t.genVolumeTag();
    ASSERT_TRUE(tag.ok());
    EXPECT_TRUE(CheckVolumeTagValid(*tag));
    auto back = ParseVolumeTag(*tag);
    ASSERT_TRUE(back.ok()) << back.err().message();
    EXPECT_EQ(*back, t);
  }
}

// Only the shape is tested: the exact prefix and a single dot. The body is not decoded, so
// "QUARN.a" passes here although ParseVolumeTag refuses it.
TEST(VolumeTag, Validity) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"QUARN", false}, {"quarn.a", false}, {"QUARN.a.b", false}, {"QUARN.a", true},
      {"QUARN.", true}, {".QUARN", false},  {"XQUARN.a", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckVolumeTagValid(c.text), c.valid) << c.text;
}

// Offsets count from the start of the body, after the prefix. In "YWJj!" the first four characters
// form a complete group, so the stray sign is at 4. "YWI" lacks its padding and is reported at the
// start of its group, 0. In "YQ==YQ==" the data that follows the padding begins at 4.
TEST(VolumeTag, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"quarn.eyJ9", "Invalid tag(quarn.eyJ9) format"},
      {"POOL.abc", "Invalid tag(POOL.abc) format"},
      {"QUARN.a.b", "Invalid tag(QUARN.a.b) format"},
      {"QUARN.a", "illegal base64 data at input byte 0"},
      {"QUARN.YWJj!", "illegal base64 data at input byte 4"},
      {"QUARN.YWI", "illegal base64 data at input byte 0"},
      {"QUARN.YQ==YQ==", "illegal base64 data at input byte 4"},
      // Valid Base64, not JSON.
      {"QUARN." + Base64StdEncode("xyz"), "invalid character 'x' looking for beginning of value"},
      {"QUARN." + Base64StdEncode(R"({"Name":"v1")"), "unexpected end of JSON input"},
      {"QUARN." + Base64StdEncode(R"({"Name":5})"),
       "json: cannot unmarshal number into Go struct field TagInfo.Name of type string"},
  };
  for (const auto& c : cases) {
    auto r = ParseVolumeTag(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err().message(), c.error) << c.text;
  }
}

TEST(VolumeTag, ReadingIgnoresUnknownAndMissingKeys) {
  // The lower-case "name" still fills Name, and a key that is missing leaves its field empty.
  auto r = ParseVolumeTag("QUARN." + Base64StdEncode(R"({"name":"v1","Extra":1,"MetaData":{"k":"v"}})"));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r->Name, "v1");
  EXPECT_EQ(r->LvName, "");
  ASSERT_TRUE(r->MetaData.has_value());
  EXPECT_EQ(r->MetaData->at("k"), "v");
}

TEST(VolumeTag, Base64MatchesStandardVectors) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="}};
  // The pair fb ff gives the six-bit values 62, 63 and 60, that is "+", "/" and "8", which pins
  // the standard alphabet against the URL one.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.plain), c.coded);
    EXPECT_EQ(*Base64StdDecode(c.coded), c.plain);
  }
  // Line breaks within the coded text are skipped.
  EXPECT_EQ(*Base64StdDecode("Zm9v\r\nYmFy"), "foobar");
}

}  // namespace
}  // namespace volume
