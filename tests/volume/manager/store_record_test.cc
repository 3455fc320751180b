// The volume record's form in the cluster store: its key, its key match, its
// value, and the record read back through the store's reads and listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volume/manager/manager_test_support.h"
#include "volume/volume.h"

namespace managertest {
namespace {

using StoreRecord = ManagerFixture;

TEST_F(StoreRecord, KeyOfTheRecord) {
  auto vol = volume::NewVolume("data", "ls_driver", "inst1", "team");
  EXPECT_EQ(vol->NodeName, "alpha");
  EXPECT_EQ(vol->Key(), (std::vector<std::string>{"volume", "team", "data", "alpha", "value"}));
  EXPECT_EQ(vol->KeyPrefix(), (std::vector<std::string>{"volume", "team", "data", "alpha"}));
  EXPECT_EQ(vol->TypeName(), "*volume.Volume");
  EXPECT_EQ(vol->GoString().rfind("&volume.Volume{", 0), 0u) << vol->GoString();
  auto fresh = vol->New();
  auto made = std::dynamic_pointer_cast<volume::Volume>(fresh);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->VolumeName, "");
  EXPECT_EQ(made->NodeName, "alpha");
  EXPECT_EQ(made->UUID, volume::VolumeUUID("", ""));
}

TEST_F(StoreRecord, MatchKey) {
  auto vol = volume::NewVolume("", "", "", "");
  struct Case {
    std::string key;
    bool match;
  };
  const std::vector<Case> cases = {
      {"volume/team/data/alpha/value", true},
      {"volume/team/data/value", false},          // four parts
      {"volume/team/data/alpha/lock", false},     // no value
      {"volume/team/data/alpha/value/x", false},  // six parts
      {"myvolume/team/data/alpha/values", true},  // the pattern matches somewhere
      {"volumes/team/data/alpha/value", false},
      {"volume/te\nam/data/alpha/value", false},  // "." stops at a line break
      {"volume///alpha/value", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vol->MatchKey(c.key), c.match) << c.key;
}

TEST_F(StoreRecord, ValueRoundTrip) {
  auto vol = volume::NewVolume("data", "ls_driver", "inst1", "team");
  vol->VolumeSize = "10GB";
  vol->VolumeAttach["alpha"] = volume::Attach{"/dev/mapper/gold-x", "map-1", 2};
  vol->MetaData = {{"k", "v"}};
  vol->MetaDataSnapshot = R"({"k":"v"})";
  auto copy = volume::NewVolume("", "", "", "");
  ASSERT_FALSE(copy->SetValue(vol->Value()));
  EXPECT_EQ(copy->Value(), vol->Value());
  EXPECT_EQ(copy->VolumeAttach.at("alpha").RefCount, 2);
  EXPECT_EQ(copy->MetaDataSnapshot, "");  // not part of the value

  // keys that are absent leave their fields; a wrong type is an error
  ASSERT_FALSE(copy->SetValue(R"({"size":"20GB"})"));
  EXPECT_EQ(copy->VolumeSize, "20GB");
  EXPECT_EQ(copy->VolumeName, "data");
  EXPECT_TRUE(copy->SetValue(R"({"size":20})"));

  copy->SetIndex(42);
  EXPECT_EQ(copy->Index(), 42u);
  EXPECT_TRUE(copy->Exists());
}

TEST_F(StoreRecord, ReadAndListedThroughTheStore) {
  auto data = Saved("team", "data", "10GB");
  auto logs = Saved("team", "logs", "2GB");
  // a record of another node and a lock below the same volume
  auto beta = volume::NewVolume("data", "", "", "team");
  beta->NodeName = "beta";
  ASSERT_FALSE(real_->PutObjectDirect(beta.get()));
  raw_.Put(Full("volume/team/data/alpha/lock"), "{}");

  auto read = volume::NewVolume("", "", "", "");
  ASSERT_FALSE(real_->GetObject("volume/team/data/alpha/value", *read));
  EXPECT_EQ(read->VolumeSize, "10GB");
  EXPECT_TRUE(read->DBExists);
  EXPECT_GT(read->DBIndex, 0u);

  auto listed = real_->List("volume/team", volume::Volume());
  ASSERT_TRUE(listed.ok()) << listed.err().message();
  std::vector<std::string> got;
  for (const auto& obj : *listed) {
    auto v = std::dynamic_pointer_cast<volume::Volume>(obj);
    ASSERT_NE(v, nullptr);
    EXPECT_GT(v->Index(), 0u);
    got.push_back(v->VolumeName + "@" + v->NodeName + ":" + v->VolumeSize);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"data@alpha:10GB", "data@beta:", "logs@alpha:2GB"}));
}

}  // namespace
}  // namespace managertest
