// Key-material files, engine creation and reload, the user cache and the
// package settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "core/path.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/support.h"
#include "tovu_adapt/gcrypto/gcrypto.h"

namespace {

using keytest::PutU32;
using keytest::TempDir;

// Each layer puts its own prefix in front of the cause, so the outermost step reads first. The
// root and shared checksum cases put one more prefix, naming the file's role, before this text.
constexpr const char* kChecksumChain =
    "newKeyChain create item failed. newKeyChainItem key format error. material checksum error";

// A fixture that cannot be opened reads as an empty string, so it shows up later as a length
// error, or as an out_of_range exception from a substr that starts past the end.
std::string FixtureFile(const std::string& dir, const std::string& name) {
  return keytest::ReadFile(keytest::FixtureDir() + "/" + dir + "/" + name);
}

class KeyChainTest : public ::testing::Test {
 protected:
  // The mask is shared by the whole process, so it is reset before and after a test; a mask set in
  // one test would otherwise make another test's shared items undecryptable.
  void SetUp() override { aeswithkey::ResetRootMaterialMaskForTest(); }
  void TearDown() override {
    aeswithkey::ResetRootMaterialMaskForTest();
    // The empty string unsets PAAS_CRYPTO_PATH, so no later test inherits this one's key
    // directory.
    keytest::SetCryptoPath("");
    ::unsetenv("PAAS_CRYPTO_CACHE_SIZE");
    // Init reads the cache size from the environment, so it must follow the unsetenv to bring back
    // the default of 500. It also registers the engine again after a test that emptied the
    // registry.
    aeswithkey::Init();
  }
};

// One record is altered per case and checked twice: parsed alone, then placed inside a file of
// three records. The accepted material lengths are 512, 552 and 864, and a neighbour of each is
// refused. For iterations the limit is inclusive: 20480 passes, 20481 does not.
TEST_F(KeyChainTest, RecordValidation) {
  const std::string shared = FixtureFile("keys_default", "common_shared.key");
  // A record is 1024 bytes: 992 bytes covered by the checksum, then the 32-byte SHA-256 digest
  // itself.
  const std::string one = shared.substr(0, 1024);
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    // True recomputes the digest after the change, so the altered field is the sole fault. False
    // leaves the digest stale, which is what the three checksum cases need.
    bool fix_checksum;
    std::string error;  // empty: accepted
  } cases[] = {
      {"as written", [](std::string&) {}, true, ""},
      {"version 2", [](std::string& r) { r[0] = 2; }, true, "material version 2 is not supported"},
      {"version first",
       [](std::string& r) {
         // Version and id are both invalid here; the message names the version, which fixes the
         // order of the two checks.
         r[0] = 0;
         PutU32(r, 4, 0);
       },
       true, "material version 0 is not supported"},
      {"id 0", [](std::string& r) { PutU32(r, 4, 0); }, true, "material id 0 is not supported"},
      {"kdf 3", [](std::string& r) { PutU32(r, 8, 3); }, true, "material kdf type 3 is not supported"},
      {"kdf 0", [](std::string& r) { PutU32(r, 8, 0); }, true, "material kdf type 0 is not supported"},
      {"keylen 64", [](std::string& r) { PutU32(r, 16, 64); }, true, "material keylen 64 is not supported"},
      {"material 512", [](std::string& r) { PutU32(r, 52, 512); }, true, ""},
      {"material 552", [](std::string& r) { PutU32(r, 52, 552); }, true, ""},
      {"material 864", [](std::string& r) { PutU32(r, 52, 864); }, true, ""},
      {"material 513", [](std::string& r) { PutU32(r, 52, 513); }, true, "material MaterialLen 513 is not correct"},
      {"material 551", [](std::string& r) { PutU32(r, 52, 551); }, true, "material MaterialLen 551 is not correct"},
      {"material 865", [](std::string& r) { PutU32(r, 52, 865); }, true, "material MaterialLen 865 is not correct"},
      {"iteration 20480", [](std::string& r) { PutU32(r, 12, 20480); }, true, ""},
      {"iteration 20481", [](std::string& r) { PutU32(r, 12, 20481); }, true, "material iteration 20481 is too lager"},
      {"keylen before iteration",
       [](std::string& r) {
         // 30000 iterations exceed the limit of 20480 and key length 1 is unsupported as well; the
         // expected message shows that the key length is checked first.
         PutU32(r, 12, 30000);
         PutU32(r, 16, 1);
       },
       true, "material keylen 1 is not supported"},
      {"checksum", [](std::string& r) { r[500] ^= 1; }, false, "material checksum error"},
      {"checksum of the header", [](std::string& r) { r[1] ^= 1; }, false, "material checksum error"},
      {"checksum itself", [](std::string& r) { r[1000] ^= 1; }, false, "material checksum error"},
  };
  for (const auto& c : cases) {
    // The change works in place, so each case starts from its own copy of the valid record.
    std::string record = one;
    c.change(record);
    // This has to come after the change and before parsing, or valid edits such as material 552
    // would fail on the digest.
    if (c.fix_checksum) keytest::FixChecksum(record, 0);
    auto item = aeswithkey::ParseMaterialItem(record);
    if (c.error.empty()) {
      EXPECT_TRUE(item.ok()) << c.name << ": " << item.err().message();
    } else {
      EXPECT_EQ(item.err().message(), c.error) << c.name;
    }
    // In a file the first invalid record fails the whole chain.
    auto chain = aeswithkey::newKeyChain(shared.substr(0, 1024) + record + shared.substr(2048));
    // The record took the middle place, bytes 1024 to 2047, between two valid ones. It is a copy
    // of the first record, so the accepted cases also show that two items with the same id may
    // share a chain.
    if (c.error.empty()) {
      EXPECT_TRUE(chain.ok()) << c.name;
    } else {
      EXPECT_EQ(chain.err().message(), "newKeyChain create item failed. newKeyChainItem key format error. " + c.error)
          << c.name;
    }
  }
}

// A file must hold a whole, non-zero number of 1024-byte records. 1023 and 1025 miss by one byte
// on either side, 1500 lies between one and two records, and 0 is refused although it divides
// evenly.
TEST_F(KeyChainTest, FileLengths) {
  for (std::size_t len : {0u, 1500u, 1023u, 1025u}) {
    // The filler bytes form no valid record, yet the length is what gets reported: it is checked
    // before any record is parsed.
    auto chain = aeswithkey::newKeyChain(std::string(len, '\1'));
    EXPECT_EQ(chain.err().message(), "newKeyChain key len " + std::to_string(len) + " is not correct");
  }
  auto chain = aeswithkey::newKeyChain(FixtureFile("keys_default", "common_shared.key"));
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ((*chain)->items.size(), 3u);
  // Items keep the order of the file, which here is 3, 7, 5.
  EXPECT_EQ((*chain)->items[0].material.ID, 3u);
  // The latest item is the one with the greatest id, not the last in the file, which would be 5.
  EXPECT_EQ((*chain)->latestItem()->material.ID, 7u);
}

TEST_F(KeyChainTest, LatestItemIsTheFirstOfTheGreatestIds) {
  aeswithkey::KeyChain chain;
  // Id 9 stands at positions 1 and 3, so the search meets a tie for the greatest id.
  for (uint32_t id : {4u, 9u, 2u, 9u}) {
    aeswithkey::KeyChainItem item;
    item.material.ID = id;
    item.material.KdfType = id;  // marks the position
    chain.items.push_back(item);
  }
  // Both items with id 9 would carry the mark 9, so the later one gets 99. A search that let an
  // equal id replace the current best would return 99 below.
  chain.items[3].material.KdfType = 99;
  EXPECT_EQ(chain.latestItem()->material.KdfType, 9u);
  EXPECT_EQ(chain.find(2)->material.ID, 2u);
  // A missing id is a null pointer from find but an error from key, so callers of find must test
  // the result.
  EXPECT_EQ(chain.find(5), nullptr);
  EXPECT_EQ(chain.key(5).err().message(), "KeyChain the key 5 is not exist");
}

// Builds a key directory from fixture bytes changed by the caller.
struct KeyDir {
  TempDir dir;
  // Both files start out valid, so an engine error comes from what the case changed and nothing
  // else.
  std::string root = FixtureFile("keys_default", "root.key");
  std::string shared = FixtureFile("keys_default", "common_shared.key");
  // Writes both files, points PAAS_CRYPTO_PATH at them and builds an engine, of which just the
  // error is kept. A successful creation gives an empty message, which the "good" case relies on.
  core::Error Create() {
    keytest::WriteFile(dir / "root.key", root);
    keytest::WriteFile(dir / "common_shared.key", shared);
    keytest::SetCryptoPath(dir.path());
    auto engine = aeswithkey::Initial();
    return engine.err();
  }
};

// Each case breaks one stage of engine creation: parsing either file, unmasking the root items, or
// decrypting the shared items. Root items must be stored plain and shared items encrypted, so
// flipping the flag at byte 56 of a record is an error in both files, in opposite directions.
TEST_F(KeyChainTest, EngineCreationErrors) {
  struct Case {
    const char* name;
    std::function<void(KeyDir&)> change;
    std::string error;  // with "<dir>" for the directory
  } cases[] = {
      {"good", [](KeyDir&) {}, ""},
      {"no root file", [](KeyDir& k) { k.root.clear(); },
       "Initial resetEngine parse root material failed. newKeyChain key len 0 is not correct"},
      {"root checksum", [](KeyDir& k) { k.root[200] ^= 1; },
       std::string("Initial resetEngine parse root material failed. ") + kChecksumChain},
      {"shared checksum", [](KeyDir& k) { k.shared[1024 + 992] ^= 1; },
       std::string("Initial resetEngine parse shared material failed. ") + kChecksumChain},
      {"encrypted root item",
       [](KeyDir& k) {
         // Marks the second root record as encrypted: 1024 + 56 is its flag byte. The digest is
         // then renewed so that parsing succeeds and the later stage reports the fault.
         k.root[1024 + 56] = 1;
         keytest::FixChecksum(k.root, 1024);
       },
       "Initial resetEngine KeyChain reset root key failed. KeyChainItem root key material can't be encrypted"},
      {"root material longer than the mask",
       [](KeyDir& k) {
         // 552 is a valid length for a record, so parsing accepts it; it fails later because the
         // mask covers 512 bytes.
         PutU32(k.root, 52, 552);
         keytest::FixChecksum(k.root, 0);
       },
       "Initial resetEngine KeyChain reset root key failed. KeyChainItem root material len 552 is longer than "
       "the mask len 512"},
      {"plain shared item",
       [](KeyDir& k) {
         // Marks the third shared record, which starts at 2048, as already plain.
         k.shared[2048 + 56] = 0;
         keytest::FixChecksum(k.shared, 2048);
       },
       "Initial resetEngine decrypt shared material failed. KeyChain decrypt failed. material is already "
       "decrypted"},
      {"shared item under a missing root", [](KeyDir& k) { k.root = k.root.substr(1024); },
       "Initial resetEngine decrypt shared material failed. KeyChain decrypt failed. material Decrypt key error. "
       "KeyChain the key 1 is not exist"},
      {"shared item under the wrong root",
       [](KeyDir& k) {
         // Both root items swap their ids: the GCM item no longer authenticates.
         PutU32(k.root, 4, 2);
         // The second root item now answers to id 1, so a shared item that names its root key by
         // id finds a key, but the wrong one.
         PutU32(k.root, 1024 + 4, 1);
         keytest::FixChecksum(k.root, 0);
         keytest::FixChecksum(k.root, 1024);
         // Keeps the middle record, id 7, by itself, so that no other shared item can fail first
         // with a different message.
         k.shared = k.shared.substr(1024, 1024);
       },
       "Initial resetEngine decrypt shared material failed. KeyChain decrypt failed. material Decrypt AES GCM "
       "decrypt failed. cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    // A new KeyDir per case gives fresh fixture bytes and its own directory, so damage does not
    // carry over.
    KeyDir k;
    c.change(k);
    core::Error err = k.Create();
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
}

// The files are supplied one at a time. While both are absent the error names root.key, which
// shows that it is read before common_shared.key.
TEST_F(KeyChainTest, MissingFiles) {
  TempDir dir;
  keytest::SetCryptoPath(dir.path());
  EXPECT_EQ(aeswithkey::Initial().err().message(), "Initial resetEngine read root material failed. open " + dir.path() +
                                                       "/root.key: no such file or directory");
  keytest::WriteFile(dir / "root.key", FixtureFile("keys_default", "root.key"));
  EXPECT_EQ(aeswithkey::Initial().err().message(), "Initial resetEngine read shared material failed. open " +
                                                       dir.path() + "/common_shared.key: no such file or directory");
  // A directory under the file's name can be opened but not read, which gives the "read" message
  // in place of "open".
  ASSERT_EQ(::mkdir((dir / "common_shared.key").c_str(), 0700), 0);
  EXPECT_EQ(aeswithkey::Initial().err().message(), "Initial resetEngine read shared material failed. read " +
                                                       dir.path() + "/common_shared.key: is a directory");
}

TEST_F(KeyChainTest, RootMaterialMaskIsASetting) {
  // The custom key directory is masked with another value: with the default
  // mask its shared items cannot be decrypted.
  keytest::SetCryptoPath(keytest::FixtureDir() + "/keys_custom");
  // The files parse and the root items load under the default mask, so the wrong mask is first
  // noticed when the shared items are decrypted.
  auto with_default = aeswithkey::Initial();
  ASSERT_FALSE(with_default.ok());
  EXPECT_TRUE(with_default.err().contains("resetEngine decrypt shared material failed."))
      << with_default.err().message();
  std::string mask = keytest::Unhex(keytest::Vectors()["custom_mask_hex"]);
  // The mask must be exactly 512 bytes; one byte less and one byte more are both refused.
  EXPECT_EQ(aeswithkey::SetRootMaterialMask(mask.substr(1)).message(), "root material mask len 511 is not 512");
  EXPECT_EQ(aeswithkey::SetRootMaterialMask(mask + "x").message(), "root material mask len 513 is not 512");
  // An Error tests as true when it holds a failure, so false means that the mask was accepted.
  ASSERT_FALSE(aeswithkey::SetRootMaterialMask(mask));
  EXPECT_EQ(aeswithkey::RootMaterialMask(), mask);
  // The mask takes effect when an engine is created, so a new one is built here.
  EXPECT_TRUE(aeswithkey::Initial().ok());
  aeswithkey::ResetRootMaterialMaskForTest();
  EXPECT_EQ(aeswithkey::RootMaterialMask().size(), 512u);
  EXPECT_NE(aeswithkey::RootMaterialMask(), mask);
}

// Relative, unnormalized and absolute settings must all lead to the same absolute, cleaned paths.
// For example, "./keys/../keys/" becomes "<dir>/keys", with root.key and common_shared.key inside
// it.
TEST_F(KeyChainTest, KeyDirectoryFromTheEnvironment) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "keys").c_str(), 0700), 0);
  keytest::CopyKeys("keys_default", dir / "keys");
  // The working directory belongs to the whole process, so the old one is saved here to be
  // restored before the test ends.
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    std::string env;
    std::string root_path;
  } cases[] = {
      {"keys", dir / "keys/root.key"},
      {"./keys/../keys/", dir / "keys/root.key"},
      {dir / "keys", dir / "keys/root.key"},
  };
  for (const auto& c : cases) {
    keytest::SetCryptoPath(c.env);
    auto engine = aeswithkey::Initial();
    ASSERT_TRUE(engine.ok()) << c.env << ": " << engine.err().message();
    // The two path getters are reached through the concrete engine class.
    auto* e = dynamic_cast<aeswithkey::Engine*>(engine->get());
    EXPECT_EQ(e->rootPath(), c.root_path);
    EXPECT_EQ(e->sharedPath(), core::path::Dir(c.root_path) + "/common_shared.key");
  }
  // Unset: the current directory, which holds no key files.
  keytest::SetCryptoPath("");
  auto engine = aeswithkey::Initial();
  // The message is stored first, so that the working directory can be restored before the
  // comparison.
  std::string cwd_error = engine.err().message();
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(cwd_error, "Initial resetEngine read root material failed. open " + dir.path() +
                           "/root.key: no such file or directory");
}

TEST_F(KeyChainTest, RegisteredUnderItsName) {
  // Starts from an empty registry, so the engine found below can only have come from the Init
  // calls that follow.
  gcrypto::ResetForTest();
  aeswithkey::Init();
  aeswithkey::Init();  // a second registration is ignored
  keytest::SetCryptoPath(keytest::FixtureDir() + "/keys_default");
  auto engine = gcrypto::New("aeswithkey");
  ASSERT_TRUE(engine.ok()) << engine.err().message();
  // The file operations are stubs that give the same error for any arguments, even empty paths.
  EXPECT_EQ((*engine)->FileEncrypt(0, "/a", "/b").message(), "Not Implemented");
  EXPECT_EQ((*engine)->FileDecrypt(3, "", "").message(), "Not Implemented");
  gcrypto::ResetForTest();
}

// The engine checks the files' modification times when it is called and reloads both if one is
// later than what it loaded. Every write here is followed by an explicit time where the order
// matters, since a plain write would stamp the file with the present.
TEST_F(KeyChainTest, ReloadWhenAFileChanges) {
  TempDir dir;
  keytest::CopyKeys("keys_default", dir.path());
  const std::string shared = keytest::ReadFile(dir / "common_shared.key");
  const std::string root = keytest::ReadFile(dir / "root.key");
  // Starting 1000 seconds back leaves room for base + 10 to base + 40 to be later than the loaded
  // times and still lie in the past.
  time_t base = time(nullptr) - 1000;
  keytest::SetMtime(dir / "root.key", base);
  keytest::SetMtime(dir / "common_shared.key", base);
  keytest::SetCryptoPath(dir.path());
  auto created = aeswithkey::Initial();
  ASSERT_TRUE(created.ok());
  auto engine = created.value();
  // A text starts with eight hex digits of version and eight of key id, so characters 8 to 15 name
  // the item used. Encrypt also triggers the reload check, so calling this is what makes the
  // engine notice a change. A failed Encrypt gives an empty string, on which substr throws.
  auto newest_id = [&]() { return engine->Encrypt(0, "x").value_or("").substr(8, 8); };
  EXPECT_EQ(newest_id(), "00000007");
  // Made with item 7; it is later used to tell whether that item is still loaded.
  auto old_text = engine->Encrypt(0, "made before").value();

  // Without item 7 and with a later time: the next call loads both files.
  keytest::WriteFile(dir / "common_shared.key", shared.substr(0, 1024) + shared.substr(2048));
  keytest::SetMtime(dir / "common_shared.key", base + 10);
  EXPECT_EQ(newest_id(), "00000005");
  // A reload replaces the chain instead of adding to it, so texts made with a dropped item can no
  // longer be read.
  EXPECT_EQ(engine->Decrypt(0, old_text).err().message(), "Decrypt the key 7 is not exist");

  // Same time as loaded: nothing is loaded again.
  keytest::WriteFile(dir / "common_shared.key", shared);
  // Writing stamped the file with the present time; setting it back to the loaded time hides the
  // new content, in which item 7 is present again.
  keytest::SetMtime(dir / "common_shared.key", base + 10);
  EXPECT_EQ(newest_id(), "00000005");

  // A later root file alone also reloads both.
  keytest::SetMtime(dir / "root.key", base + 20);
  // The shared file's own time did not move, but item 7, restored above, appears because both
  // files are read again.
  EXPECT_EQ(newest_id(), "00000007");
  EXPECT_EQ(engine->Decrypt(0, old_text).value(), "made before");

  // A failed reload is ignored; a missing file keeps the chains too.
  keytest::WriteFile(dir / "common_shared.key", "broken");
  // "broken" is 6 bytes long, no multiple of 1024, so the reload fails while parsing and item 7
  // stays in use.
  keytest::SetMtime(dir / "common_shared.key", base + 30);
  EXPECT_EQ(newest_id(), "00000007");
  ASSERT_EQ(::unlink((dir / "root.key").c_str()), 0);
  EXPECT_EQ(engine->Decrypt(0, old_text).value(), "made before");
  keytest::WriteFile(dir / "root.key", root);
  keytest::WriteFile(dir / "common_shared.key", shared.substr(0, 1024));
  // Once both files are valid again, a later time lets the reload succeed. Item 3 is the one
  // record left, which proves that the earlier failures did not stop reloading for good.
  keytest::SetMtime(dir / "common_shared.key", base + 40);
  EXPECT_EQ(newest_id(), "00000003");
}

// Decimal values from 0 to 1000000 are taken, with an optional plus sign. A negative, larger,
// overflowing or non-numeric value, or one with a leading space, falls back to 500. Zero is a real
// setting, not a request for the default.
TEST_F(KeyChainTest, CacheSizeSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t size;
  } cases[] = {
      {nullptr, 500},   {"", 500},        {"0", 0},    {"7", 7},      {"+7", 7},   {"1000000", 1000000},
      {"1000001", 500}, {"2000000", 500}, {"-1", 500}, {"word", 500}, {" 7", 500}, {"99999999999999999999999", 500},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("PAAS_CRYPTO_CACHE_SIZE");
    } else {
      ::setenv("PAAS_CRYPTO_CACHE_SIZE", c.value, 1);
    }
    // The variable is read by Init, so a change has no effect on CacheSize until this call.
    aeswithkey::Init();
    EXPECT_EQ(aeswithkey::CacheSize(), c.size) << (c.value ? c.value : "unset");
  }
}

TEST_F(KeyChainTest, CacheOfUserKeyMaterials) {
  keytest::SetCryptoPath(keytest::FixtureDir() + "/keys_default");
  const std::string user = keytest::ReadFile(keytest::FixtureDir() + "/user_material.bin");
  // Four different byte strings made from two records. The last holds the same records as the
  // first in swapped order and still takes a cache entry of its own, which the count of 4 under
  // limit 10 shows.
  const std::string materials[] = {user, user.substr(0, 1024), user.substr(1024),
                                   user.substr(1024) + user.substr(0, 1024)};
  // The limits lie below, at zero and above the four materials, so the cache should end with 2, 0
  // and 4 entries.
  for (const char* limit : {"2", "0", "10"}) {
    ::setenv("PAAS_CRYPTO_CACHE_SIZE", limit, 1);
    // Init must run before the engine is used, so that the new limit applies to it.
    aeswithkey::Init();
    auto created = aeswithkey::Initial();
    ASSERT_TRUE(created.ok());
    auto* engine = dynamic_cast<aeswithkey::Engine*>(created->get());
    // The second round repeats known materials. With limit 10 the count must not grow past 4; with
    // limit 2 materials that were pushed out must still work when they come back.
    for (int round = 0; round < 2; ++round) {
      for (const auto& m : materials) {
        auto text = engine->EncryptWithKey(m, "cached");
        ASSERT_TRUE(text.ok()) << text.err().message();
        EXPECT_EQ(engine->DecryptWithKey(m, *text).value(), "cached");
        EXPECT_LE(engine->cacheLen(), aeswithkey::CacheSize());
      }
    }
    EXPECT_EQ(engine->cacheLen(), std::min<std::size_t>(4, aeswithkey::CacheSize())) << limit;
    // Failures are not cached.
    EXPECT_EQ(engine->DecryptWithKey("short", std::string(48, '0')).err().message(),
              "DecryptWithKey newKeyChain key len 5 is not correct");
    const std::string shared = FixtureFile("keys_default", "common_shared.key");
    // The shared file parses as a chain, but its newest item is still encrypted, so the failure
    // comes when the key is requested.
    EXPECT_EQ(engine->EncryptWithKey(shared, "x").err().message(),
              "EncryptWithKey KeyChainItem no key to decrypt material");
    // Neither failed call may have added an entry, so the count is the same as before them.
    EXPECT_EQ(engine->cacheLen(), std::min<std::size_t>(4, aeswithkey::CacheSize())) << limit;
  }
}

TEST_F(KeyChainTest, EncryptedItemsOfAUserChainHaveNoKey) {
  // A user chain whose newest item is plain but whose older item is still
  // encrypted: version-1 texts naming the older item fail.
  keytest::SetCryptoPath(keytest::FixtureDir() + "/keys_default");
  auto engine = aeswithkey::Initial();
  ASSERT_TRUE(engine.ok());
  std::string user = keytest::ReadFile(keytest::FixtureDir() + "/user_material.bin");
  std::string shared = FixtureFile("keys_default", "common_shared.key");
  std::string material = shared.substr(0, 1024) + user.substr(1024);  // item 3 (encrypted) and item 12
  // Version 1, key id 3, then 64 zero digits as filler. Their content does not matter, because the
  // key lookup fails before anything is decrypted.
  std::string v1 =
      "00000001"
      "00000003" +
      std::string(32, '0') + std::string(32, '0');
  EXPECT_EQ((*engine)->DecryptWithKey(material, v1).err().message(),
            "Decrypt key error. KeyChain get key failed. KeyChainItem no key to decrypt material");
}

}  // namespace
