// The volume record: its JSON form, UUID, status word, option checks and
// tag conversions. No driver, no mounts.
#include <gtest/gtest.h>

#include <string>

#include "core/fmt.h"
#include "core/json.h"
#include "support/temp_dir.h"
#include "volume/fake_driver.h"
#include "volume/options.h"
#include "volume/state.h"
#include "volume/volume.h"

namespace volume {
namespace {

using volume_test::EngineScope;

TEST(VolumeRecord, UuidIsSha1OfNamespaceAndName) {
  // The digest is written out as a literal, so a change of hash, separator or argument order fails
  // here even if VolumeUUID still agrees with itself. The UUID also becomes the LvName of the
  // volume's tag, so a tag written under one derivation would not match a UUID computed under
  // another.
  EXPECT_EQ(VolumeUUID("team", "data"), "2b304a04444bd0a942c3165e5f03681cedf4280e");
  EXPECT_EQ(VolumeUUID("team", "data"), VolumeUUID("team", "data"));
  // The separator matters: team/data and tea/mdata differ.
  EXPECT_NE(VolumeUUID("tea", "mdata"), VolumeUUID("team", "data"));
}

TEST(VolumeRecord, NewRecordJson) {
  // The scope has to be open before NewVolume runs: its second argument, "alpha", is what the
  // record shows as "nodename".
  EngineScope scope("/tmp/unused", "alpha");
  VolumePtr vol = NewVolume("data", "ls_driver", "inst1", "team");
  // Optional keys such as "id", "fstype" and "time" are absent while they are empty, yet "size" is
  // written even as an empty string and the counters even at zero. The comparison is on the whole
  // text, so the order of the keys counts too.
  EXPECT_EQ(core::json::Marshal(*vol),
            R"({"name":"data","ns":"team","drivername":"ls_driver","instname":"inst1",)"
            R"("uuid":"2b304a04444bd0a942c3165e5f03681cedf4280e","multiattach":false,"status":0,"size":"",)"
            R"("refcount":0,"dbindex":0,"dbexists":false,"nodename":"alpha"})");
  EXPECT_EQ(vol->Status(), kStateNew);
  EXPECT_TRUE(vol->VolumeMp.empty());
  EXPECT_TRUE(vol->VolumeAttach.empty());
  EXPECT_TRUE(vol->LocalMountPoint.empty());
  EXPECT_TRUE(vol->MetaData.empty());

  // The store's empty record: only the keys that are always written.
  Volume empty;
  // Even the name, namespace and driver keys drop out when empty, while "uuid" stays.
  EXPECT_EQ(core::json::Marshal(empty),
            R"({"uuid":"","multiattach":false,"status":0,"size":"","refcount":0,"dbindex":0,"dbexists":false})");
}

TEST(VolumeRecord, FullRecordJsonRoundTrip) {
  const std::string json =
      R"({"name":"data","ns":"team","drivername":"ls_driver","instname":"inst1","uuid":"u1","id":"id1",)"
      R"("mapid":"m1","volumetype":"blockdevice","multiattach":true,"fstype":"ext4","drivepath":"/dev/x",)"
      R"("status":258,"size":"10GB","refcount":2,"time":"2024-01-02 03:04:05 +0000 UTC","desc":"d\u0026e",)"
      R"("volumemp":{"alpha":{"DockerRef":1,"CLIRefCount":1,"MountPath":"/m/u1","MountPoint":{"/c/x":"/c/x"}},)"
      R"("beta":{"DockerRef":0,"CLIRefCount":0,"MountPath":"/m/u1","MountPoint":{}},)"
      R"("gamma":{"DockerRef":0,"CLIRefCount":0,"MountPath":"","MountPoint":null}},)"
      R"("metadata":{"user-config":"{\"name\":\"data\"}"},"attr":"a1","dbindex":7,"dbexists":true,)"
      R"("volumeattach":{"alpha":{"RawBlockDevice":"/dev/x","Mapid":"m1","RefCount":2}},)"
      R"("localmountpoint":{"alpha":{"MountPoint":{"/h":"/h"}}},"volumepool":"pool1","mountmode":"rw",)"
      R"("nodename":"alpha"})";
  Volume vol;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means the text was
  // read.
  ASSERT_FALSE(core::json::Unmarshal(json, vol));
  EXPECT_EQ(core::json::Marshal(vol), json);
  EXPECT_EQ(vol.Status(), kStateInUse);
  EXPECT_TRUE(vol.Formated());
  EXPECT_EQ(vol.VolumeMp["alpha"].MountPoint->at("/c/x"), "/c/x");
  // A JSON null leaves the optional without a value, which is how Marshal can write null again
  // instead of {}.
  EXPECT_FALSE(vol.VolumeMp["gamma"].MountPoint.has_value());
}

TEST(VolumeRecord, ReadingIgnoresUnknownKeysAndKeepsAbsentOnes) {
  Volume vol;
  // Both fields are set before reading: the one with a key in the text is overwritten, the one
  // without must survive, since Unmarshal fills the record it is given and does not reset it
  // first.
  vol.Description = "kept";
  vol.VolumeSize = "1GB";
  ASSERT_FALSE(core::json::Unmarshal(R"({"size":"2GB","tag":"QUARN.x","unknown":1,"NAME":"n"})", vol));
  EXPECT_EQ(vol.VolumeSize, "2GB");
  EXPECT_EQ(vol.Description, "kept");
  EXPECT_EQ(vol.VolumeName, "n");  // keys match without regard to case
  EXPECT_EQ(vol.GetTag(), "");     // "tag" is not a key of the record
}

// The low byte of the word is the state and the part above it the formatted flag. SetStatus
// replaces the state and keeps the flag byte: 0x103 with state 2 gives 0x102. Bits from 16 up are
// dropped, so 0x10203 with state 1 gives 0x201. SetFormated replaces the flag and does not OR it
// in: 0x203 becomes 0x103, where an OR would give 0x303. ClearFormated leaves the state alone, so
// 0x103 becomes 0x3.
TEST(VolumeRecord, StatusWord) {
  struct Case {
    int word;
    const char* op;
    int arg;
    int want;
  } cases[] = {
      {0x103, "state", 2, 0x102},     {0x2, "format", 0, 0x102},     {0x103, "clear", 0, 0x3},
      {0x10203, "state", 1, 0x201},   {0x10003, "format", 0, 0x103}, {0x10103, "clear", 0, 0x3},
      {0x100, "state", 0x1ff, 0x1ff}, {0x0, "state", 3, 0x3},        {0x203, "format", 0, 0x103},
  };
  for (const Case& c : cases) {
    Volume vol;
    // The raw word is stored directly, since the setters could not produce starting values such as
    // 0x10203.
    vol.VolumeStatus = c.word;
    if (std::string(c.op) == "state") vol.SetStatus(c.arg);
    if (std::string(c.op) == "format") vol.SetFormated();
    if (std::string(c.op) == "clear") vol.ClearFormated();
    EXPECT_EQ(vol.VolumeStatus, c.want) << std::hex << c.word << " " << c.op;
  }
  EXPECT_FALSE(FormattedOf(0x203));  // only a flag part of exactly 1 counts
  EXPECT_TRUE(FormattedOf(0x100));
  EXPECT_EQ(StateOf(0x1ff), 0xff);
}

// The kind is matched exactly, including case. A missing option gives the same error as an empty
// one; the two spaces in that message enclose the empty value.
TEST(VolumeRecord, VolumeKindOption) {
  struct Case {
    std::optional<std::string> type;
    std::string want;  // the kind, or the error
  } cases[] = {
      {"filesystem", "filesystem"},
      {"blockdevice", "blockdevice"},
      {"rawblock", "rawblock"},
      {"ext4", "volume type ext4 not support"},
      {"Filesystem", "volume type Filesystem not support"},
      {"", "volume type  not support"},
      {std::nullopt, "volume type  not support"},
  };
  for (const Case& c : cases) {
    Options opts;
    // The key is added only when the case has a value, which keeps "not given" and "given as
    // empty" apart as inputs.
    if (c.type) opts[kOptType] = *c.type;
    auto kind = VolumeKindOf(opts);
    // The kind and the error message are both strings, so one expected column serves success and
    // refusal alike.
    EXPECT_EQ(kind.ok() ? *kind : kind.err().message(), c.want);
  }
}

// Without the option the default depends on the kind: true for "filesystem", false for
// "blockdevice". A given value overrides it, but only as exactly "yes" or "no"; an empty value
// counts as given and is refused rather than replaced by the default.
TEST(VolumeRecord, MultiAttachOption) {
  struct Case {
    std::string kind;
    std::optional<std::string> value;
    std::string want;  // "true", "false" or the error
  } cases[] = {
      {"filesystem", std::nullopt, "true"},
      {"filesystem", "no", "false"},
      {"blockdevice", std::nullopt, "false"},
      {"blockdevice", "yes", "true"},
      {"rawblock", "no", "false"},
      {"filesystem", "Yes", "multi attach value can be yes or no, not Yes"},
      {"blockdevice", "", "multi attach value can be yes or no, not "},
  };
  for (const Case& c : cases) {
    Options opts;
    if (c.value) opts[kOptMultiAttach] = *c.value;
    auto multi = MultiAttachOf(c.kind, opts);
    // The outer test asks whether the option was accepted, the inner one reads the resulting bool;
    // testing only the first would take an accepted "no" for true.
    EXPECT_EQ(multi.ok() ? (*multi ? "true" : "false") : multi.err().message(), c.want) << c.kind;
  }
}

// A missing option gives "rw". A given value without "rw" gets "rw," put in front, so "ro" becomes
// "rw,ro" and an empty value becomes "rw,". A value that has "rw" already is left as it is, even
// when "rw" is not first, as in "noatime,rw".
TEST(VolumeRecord, MountModeOption) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "rw"}, {"ro", "rw,ro"}, {"rw,noatime", "rw,noatime"}, {"", "rw,"}, {"noatime,rw", "noatime,rw"},
  };
  for (const Case& c : cases) {
    Options opts;
    if (c.value) opts[kOptMountMode] = *c.value;
    EXPECT_EQ(MountModeOf(opts), c.want);
  }
}

// Size answers in whole gigabytes. A text with no number, "" or "GB", counts as 1, while "x1GB"
// gives 0 and so does "512MB", so 0 does not mean that no size was set.
TEST(VolumeRecord, SizeAccessors) {
  struct Case {
    std::string size;
    int64_t gb;
  } cases[] = {{"20GB", 20}, {"512MB", 0}, {"", 1}, {"GB", 1}, {"x1GB", 0}, {"1024GB", 1024}};
  for (const Case& c : cases) {
    Volume vol;
    vol.VolumeSize = c.size;
    EXPECT_EQ(vol.Size(), c.gb) << c.size;
  }
  Volume vol;
  vol.VolumeSize = "2GB";
  // One gigabyte counts as 1024 megabytes, so "2GB" gives 2 * 1024 = 2048, while a size in MB is
  // returned unscaled. This accessor keeps the 512 that Size reports as 0.
  EXPECT_EQ(vol.MegaBytesSize(), 2048);
  vol.VolumeSize = "512MB";
  EXPECT_EQ(vol.MegaBytesSize(), 512);
}

TEST(VolumeRecord, MetaDataParsing) {
  auto ok = ParseMetaData(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(ok.ok());
  // The keys come out sorted whatever their order in the input, so equal metadata has equal text.
  EXPECT_EQ(MetaDataText(*ok), R"({"a":"1","b":"2"})");
  EXPECT_EQ(MetaDataText({}), "{}");
  EXPECT_EQ(MetaDataText({{"k", "<&>"}}), R"({"k":"\u003c\u0026\u003e"})");
  // Metadata is a flat object of strings: a number as a value or an array at the top is an error,
  // not something to convert.
  EXPECT_FALSE(ParseMetaData(R"({"a":1})").ok());
  EXPECT_FALSE(ParseMetaData("[]").ok());
  EXPECT_EQ(ParseMetaData("").err().message(), "unexpected end of JSON input");
  // null holds no entries.
  EXPECT_TRUE(ParseMetaData("null")->empty());

  Volume vol;
  EXPECT_EQ(vol.GetMetaData(), "{}");
  // An entry under the key "MetaData" is returned as it stands, in place of the JSON text of the
  // whole map; "x" would not even be valid JSON.
  vol.MetaData["MetaData"] = "x";
  EXPECT_EQ(vol.GetMetaData(), "x");
}

TEST(VolumeRecord, DrivePathOfThisNode) {
  EngineScope scope("/tmp/unused", "alpha");
  Volume vol;
  EXPECT_EQ(vol.GetDrivePath(), "");
  // An attachment on another node gives no path here: the lookup goes by the scope's node name,
  // "alpha", so the result stays empty until that entry exists.
  vol.VolumeAttach["beta"] = Attach{"/dev/b", "", 0};
  EXPECT_EQ(vol.GetDrivePath(), "");
  vol.VolumeAttach["alpha"] = Attach{"/dev/a", "", 0};
  EXPECT_EQ(vol.GetDrivePath(), "/dev/a");
}

TEST(VolumeRecord, CreatedTimeForm) {
  // "2006-01-02 15:04:05 -0700 MST": digits where the layout has them.
  const std::string layout = "dddd-dd-dd dd:dd:dd sdddd ";
  std::string now = CreatedTimeNow();
  // This has to be an ASSERT: the loop below indexes now by positions of the layout. It also
  // demands at least one character of zone name after the final space.
  ASSERT_GT(now.size(), layout.size()) << now;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    char want = layout[i], got = now[i];
    // In the layout "d" stands for a digit and "s" for the sign of the zone offset; other
    // characters must match literally.
    bool fits = want == 'd' ? (got >= '0' && got <= '9') : want == 's' ? (got == '+' || got == '-') : got == want;
    EXPECT_TRUE(fits) << now << " at " << i;
  }
  // The zone name depends on the machine, so it is only required to be a single word: the search
  // starts at 26, the length of the layout.
  EXPECT_EQ(now.find(' ', layout.size()), std::string::npos) << now;
}

// ---- tags ----

VolumePtr TaggableVolume() {
  // MetaDataSnapshot is left unset, so a test can either check that state or fill it in. Pool and
  // kind get different values to show which of them reaches the tag.
  VolumePtr vol = NewVolume("data", "ls_driver", "inst1", "team");
  vol->VolumePool = "pool1";
  vol->FsType = "ext4";
  vol->VolumeSize = "10GB";
  vol->MountMode = "rw";
  vol->VolumeType = "blockdevice";
  return vol;
}

TEST(VolumeTagConversion, GeneratedOnlyForLocalStorageWithSnapshot) {
  EngineScope scope("/tmp/unused", "alpha");
  VolumePtr vol = TaggableVolume();
  // made without metadata (a plugin or API create): the tag carries the
  // empty object, so that its LV is found again
  auto bare = ParseVolumeTag(GenerateVolumeTag(*vol));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Name, "data");
  EXPECT_EQ(bare->MetaData, (std::map<std::string, std::string>{}));
  vol->MetaDataSnapshot = "{\"k\":\"v\"}";
  EXPECT_EQ(ParseVolumeTag(GenerateVolumeTag(*vol))->MetaData, (std::map<std::string, std::string>{{"k", "v"}}));
  // GenerateVolumeTag has no way to report an error: a snapshot that does not parse gives an empty
  // tag.
  vol->MetaDataSnapshot = "not json";
  EXPECT_EQ(GenerateVolumeTag(*vol), "");
  vol->MetaDataSnapshot = "{}";
  std::string tag = GenerateVolumeTag(*vol);
  auto info = ParseVolumeTag(tag);
  ASSERT_TRUE(info.ok()) << tag;
  EXPECT_EQ(info->Name, "data");
  EXPECT_EQ(info->Namespace, "team");
  // The tag's VolumeType carries the pool, "pool1", and not the kind "blockdevice".
  EXPECT_EQ(info->VolumeType, "pool1");
  EXPECT_EQ(info->LvName, vol->UUID);
  ASSERT_TRUE(info->MetaData.has_value());
  EXPECT_TRUE(info->MetaData->empty());
  EXPECT_EQ(vol->GetTag(), tag);  // generated and kept

  vol->Drivername = "other";
  EXPECT_EQ(GenerateVolumeTag(*vol), "");
  // The driver is put back first, so that the empty result below can come only from the snapshot.
  // ConvertVolumeToVolumeTag reports as an error what GenerateVolumeTag turns into an empty
  // string.
  vol->Drivername = "ls_driver";
  vol->MetaDataSnapshot = "not json";
  EXPECT_EQ(GenerateVolumeTag(*vol), "");
  EXPECT_FALSE(ConvertVolumeToVolumeTag(*vol).ok());
}

TEST(VolumeTagConversion, ConvertToVolumeAndBack) {
  EngineScope scope("/tmp/unused", "alpha");
  TagInfo info{"data", "team", "pool2", "ext3",
               "5GB",  "lv-1", "rw,ro", std::map<std::string, std::string>{{"user-config", "{}"}, {"a", "b"}}};
  // The name, namespace and metadata start out different from the tag's, so the checks below prove
  // that they are replaced; the "old" entry must disappear, not be merged.
  VolumePtr vol = NewVolume("x", "ls_driver", "inst1", "y");
  vol->VolumeType = "rawblock";
  vol->MetaData = {{"old", "1"}};
  ASSERT_FALSE(ConvertToVolume(info, *vol));
  EXPECT_EQ(vol->VolumeName, "data");
  EXPECT_EQ(vol->Namespace, "team");
  EXPECT_EQ(vol->VolumePool, "pool2");
  // The UUID is taken from the tag's LvName and not computed again from the new name and
  // namespace.
  EXPECT_EQ(vol->UUID, "lv-1");
  EXPECT_EQ(vol->MetaData, (std::map<std::string, std::string>{{"user-config", "{}"}, {"a", "b"}}));
  EXPECT_EQ(vol->MetaDataSnapshot, R"({"a":"b","user-config":"{}"})");
  EXPECT_EQ(vol->VolumeType, "rawblock");  // the kind is the caller's
  auto back = ConvertVolumeToVolumeTag(*vol);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, info);
}

TEST(VolumeTagConversion, TagOptionMustDescribeTheVolume) {
  EngineScope scope("/tmp/unused", "alpha");
  VolumePtr vol = TaggableVolume();
  vol->MetaDataSnapshot = "{}";
  std::string own = GenerateVolumeTag(*vol);
  VolumePtr other = TaggableVolume();
  other->VolumeName = "other";
  other->MetaDataSnapshot = "{}";
  // Each of these two records departs from the volume in one field only, so a check that skipped
  // the LV name or the namespace would let one of them pass. The tag of "other" differs in both
  // name and LV.
  TagInfo foreign_lv = *ConvertVolumeToVolumeTag(*vol);
  foreign_lv.LvName = VolumeUUID("team", "other");
  TagInfo foreign_ns = *ConvertVolumeToVolumeTag(*vol);
  foreign_ns.Namespace = "tenant2";

  EXPECT_FALSE(CheckTagOption(own, "team", "data", vol->UUID));
  struct Case {
    std::string tag;
    std::string want;
  } cases[] = {
      {GenerateVolumeTag(*other),
       "invalid tag of volume team:data, it describes volume team:other on lv " + other->UUID},
      {*foreign_lv.genVolumeTag(),
       "invalid tag of volume team:data, it describes volume team:data on lv " + VolumeUUID("team", "other")},
      {*foreign_ns.genVolumeTag(),
       "invalid tag of volume team:data, it describes volume tenant2:data on lv " + vol->UUID},
      {"", "invalid tag of volume team:data, Invalid tag() format"},
      {"QUARN.a", "invalid tag of volume team:data, illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    core::Error err = CheckTagOption(c.tag, "team", "data", vol->UUID);
    // A tag that cannot be read is refused with the parser's message behind the same prefix, and
    // it is of kind kInvalid just like a mismatch.
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
  }
}

TEST(VolumeTagConversion, NameAndNamespaceMustFitTheShortestTagOfACreate) {
  EngineScope scope("/tmp/unused", "alpha");
  // "QUARN." and the Base64 of the JSON text, four characters for each three
  // bytes begun: at most 2994 bytes of JSON fit 4000 characters (3998).
  const std::size_t json_room = (kTagLengthLimit - 6) / 4 * 3;
  // the shortest tag a create gives: a one-byte pool, the size "1MB", the
  // mount mode "rw", no file system and no metadata
  auto shortest = [](const std::string& ns, const std::string& name) {
    // A UUID has 40 characters whatever it is made from, so only the name and namespace change the
    // length. The metadata must be an empty map, since {} takes two bytes where null would take
    // four.
    return TagInfo{name, ns, "p", "", "1MB", VolumeUUID(ns, name), "rw", std::map<std::string, std::string>()};
  };
  const std::size_t fixed = core::json::Marshal(shortest("", "")).size();
  // The fixed part is 151 bytes, which leaves 2994 - 151 = 2843. With "team" that is 2839 plain
  // letters. For the escaped name, (2843 - 5) / 6 = 473 signs at six bytes each, plus one "b" and
  // "team", is 2843 again. The refused variant has six more letters, which exceeds the room
  // whatever remainder the division leaves.
  const std::size_t room = json_room - fixed;  // bytes of name and namespace, as JSON writes them
  struct Case {
    const char* what;
    std::string ns, name;
    bool fits;
  } cases[] = {
      {"at the limit", "team", std::string(room - 4, 'a'), true},
      {"one past it", "team", std::string(room - 3, 'a'), false},
      {"the longest namespace at the limit", std::string(1024, 'n'), std::string(room - 1024, 'a'), true},
      {"the longest namespace, one past", std::string(1024, 'n'), std::string(room - 1023, 'a'), false},
      // JSON writes "<" as \u003c (six bytes) and a letter of two UTF-8 bytes as it is
      {"escaped at the limit", "team", "b" + std::string((room - 5) / 6, '<'), true},
      {"escaped, one past", "team", "bbbbbbb" + std::string((room - 5) / 6, '<'), false},
      {"UTF-8 at the limit", "team", std::string(room - 4 - 2, 'a') + "\xc3\xa9", true},
      {"UTF-8, one past", "team", std::string(room - 4 - 1, 'a') + "\xc3\xa9", false},
      {"5000 bytes", "team", std::string(5000, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // the case is where it says it is
    const std::size_t json = core::json::Marshal(shortest(c.ns, c.name)).size();
    EXPECT_EQ(json <= json_room, c.fits) << json;
    const std::string tag = *shortest(c.ns, c.name).genVolumeTag();
    EXPECT_EQ(tag.size() <= kTagLengthLimit, c.fits) << tag.size();
    core::Error err = CheckTagFits(c.ns, c.name);
    // An empty error means that the pair fits, hence the negation.
    EXPECT_EQ(!err, c.fits) << err.message();
    if (c.fits) continue;
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
    // The first number counts the raw bytes of both names, before JSON escaping, while the second
    // is the length of the escaped and encoded tag.
    EXPECT_EQ(err.message(), core::Sprintf("the name and namespace of %d bytes do not fit in the volume's LV tag: its "
                                           "tag would have at least %d bytes, at most 4000 are allowed",
                                           static_cast<uint64_t>(c.ns.size() + c.name.size()),
                                           static_cast<uint64_t>(tag.size())));
  }
  // at the limit the tag is 3998 characters long, one byte more makes 4002
  EXPECT_EQ(shortest("team", std::string(room - 4, 'a')).genVolumeTag()->size(), 3998u);
  // The length moves in steps of four: 2995 bytes begin a 999th group, and 6 + 999 * 4 = 4002, so
  // no tag is exactly 4000 long.
  EXPECT_EQ(shortest("team", std::string(room - 3, 'a')).genVolumeTag()->size(), 4002u);
}

}  // namespace
}  // namespace volume
