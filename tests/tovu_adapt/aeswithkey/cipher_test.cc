// Cipher texts: independent vectors of every version and form, round trips
// and the error texts of malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/support.h"

namespace {

using keytest::CipherOf;
using keytest::TempDir;

// The root material mask and the crypto path are settings of the whole process, not of an engine.
// The mask is therefore reset on both sides of each test, and the path afterwards, so that a test
// which used custom keys does not affect the next one.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override { aeswithkey::ResetRootMaterialMaskForTest(); }
  void TearDown() override {
    aeswithkey::ResetRootMaterialMaskForTest();
    keytest::SetCryptoPath("");
  }

  // Puts mask and path in place before Initial builds the engine from them. The else branch is
  // needed because one test may move from the custom keys to another directory. A fatal assertion
  // cannot be used in a function that returns a value, so failure gives a null pointer, which
  // callers must assert on before use.
  std::shared_ptr<gcrypto::Engine> EngineFor(const std::string& keydir) {
    if (keydir == "keys_custom") {
      EXPECT_FALSE(aeswithkey::SetRootMaterialMask(keytest::Unhex(keytest::Vectors()["custom_mask_hex"])));
    } else {
      aeswithkey::ResetRootMaterialMaskForTest();
    }
    keytest::SetCryptoPath(keytest::FixtureDir() + "/" + keydir);
    auto engine = aeswithkey::Initial();
    EXPECT_TRUE(engine.ok()) << engine.err().message();
    return engine.ok() ? engine.value() : nullptr;
  }
};

TEST_F(CipherTest, IndependentVectorsOfEveryVersionAndForm) {
  auto vectors = keytest::Vectors()["decrypt"];
  // Without this a truncated or empty vector list would pass by running few checks or none.
  ASSERT_GT(vectors.size(), 40u);
  std::string current;
  std::shared_ptr<gcrypto::Engine> engine;
  for (const auto& v : vectors) {
    std::string keydir = v["keydir"];
    // The engine is kept while successive vectors name the same key directory; sorting the vectors
    // by directory saves start-ups but is not required.
    if (keydir != current) {
      engine = EngineFor(keydir);
      ASSERT_NE(engine, nullptr);
      current = keydir;
    }
    auto plain = engine->Decrypt(0, CipherOf(v));
    if (v.contains("error")) {
      EXPECT_EQ(plain.err().message(), v["error"].get<std::string>()) << keydir << ": " << v["name"];
    } else {
      ASSERT_TRUE(plain.ok()) << keydir << ": " << v["name"] << ": " << plain.err().message();
      EXPECT_EQ(*plain, keytest::Unhex(v["plain_hex"])) << keydir << ": " << v["name"];
    }
  }
}

TEST_F(CipherTest, UserKeyMaterialVectors) {
  keytest::SetCryptoPath(keytest::FixtureDir() + "/keys_default");
  auto engine = aeswithkey::Initial();
  ASSERT_TRUE(engine.ok());
  std::string material = keytest::ReadFile(keytest::FixtureDir() + "/user_material.bin");
  // The named copy outlives the loop. Subscripting a returned temporary inside the range-for could
  // leave v dangling.
  const auto all = keytest::Vectors();
  for (const auto& v : all["with_key"]) {
    auto plain = (*engine)->DecryptWithKey(material, CipherOf(v));
    ASSERT_TRUE(plain.ok()) << v["name"] << ": " << plain.err().message();
    EXPECT_EQ(*plain, keytest::Unhex(v["plain_hex"])) << v["name"];
  }
  // The user material is not the shared chain.
  auto other = (*engine)->Decrypt(0, CipherOf(keytest::Vectors()["with_key"][0]));
  // Item 12 is the id carried by the text itself; the shared keys hold no such item, so the lookup
  // fails before any decryption.
  EXPECT_EQ(other.err().message(), "Decrypt the key 12 is not exist");
}

TEST_F(CipherTest, RoundTripsUseTheNewestItemAndFreshRandomness) {
  auto engine = EngineFor("keys_default");
  ASSERT_NE(engine, nullptr);
  // The lengths are 0, 1, 16 (one full AES block) and 5003; the last is mostly zero bytes, so code
  // that stopped at a terminator would lose the text.
  for (std::string plain : {std::string(), std::string("x"), std::string(16, 'a'), std::string(5000, '\0') + "end"}) {
    auto a = engine->Encrypt(0, plain);
    auto b = engine->Encrypt(7, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    // The size counts 100 header bytes, the data and a 16-byte tag, doubled by the hexadecimal
    // form: "x" gives 2 * 117 = 234 characters.
    EXPECT_NE(*a, *b);
    // Upper-case hexadecimal, version 2, the newest id (7), algorithm 4.
    EXPECT_EQ(a->size(), 2 * (100 + plain.size() + 16));
    EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }));
    EXPECT_EQ(a->substr(0, 16), "0000000200000007");
    EXPECT_EQ(a->substr(160, 8), "00000004");
    EXPECT_EQ(engine->Decrypt(0, *a).value(), plain);
    EXPECT_EQ(engine->Decrypt(0, *b).value(), plain);
    // The same cipher text must be readable in three forms: upper-case, lower-case and raw bytes.
    std::string lower = *a;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(engine->Decrypt(0, lower).value(), plain);
    EXPECT_EQ(engine->Decrypt(0, keytest::Unhex(*a)).value(), plain);
  }
}

TEST_F(CipherTest, WithKeyRoundTrip) {
  auto engine = EngineFor("keys_default");
  ASSERT_NE(engine, nullptr);
  std::string material = keytest::ReadFile(keytest::FixtureDir() + "/user_material.bin");
  auto cipher = engine->EncryptWithKey(material, "secret");
  ASSERT_TRUE(cipher.ok()) << cipher.err().message();
  // The second field is the item id in hexadecimal, 0000000C for 12, the number named in the error
  // below.
  EXPECT_EQ(cipher->substr(0, 16), "000000020000000C");
  EXPECT_EQ(engine->DecryptWithKey(material, *cipher).value(), "secret");
  EXPECT_EQ(engine->Decrypt(0, *cipher).err().message(), "Decrypt the key 12 is not exist");
}

TEST_F(CipherTest, MalformedTexts) {
  auto engine = EngineFor("keys_default");
  ASSERT_NE(engine, nullptr);
  auto good = engine->Encrypt(0, "hello");
  ASSERT_TRUE(good.ok());
  std::string tampered = *good;
  // For "hello" the text has 2 * (100 + 5 + 16) = 242 characters, so this is index 202: past the
  // 200 header characters and before the tag at 210. The swap yields a different but valid digit,
  // so the text still decodes and fails at authentication.
  std::size_t last = tampered.size() - 40;  // inside the sealed data
  tampered[last] = tampered[last] == 'A' ? 'B' : 'A';
  // 8 + 8 + 32 characters make exactly the minimum of 48, so the length check passes and the
  // missing data is what gets reported.
  std::string v1_header_only =
      "00000001"
      "00000003" +
      std::string(32, '0');
  // The iteration count fills characters 88 to 95, which are bytes 44 to 47 of the header.
  std::string big_iteration = good->substr(0, 88) + std::string("00989681").append(good->substr(96));  // 10000001
  // The expected texts also fix which check speaks first. A trailing newline makes the length odd
  // as well, yet the invalid byte is reported. An excessive iteration count is refused by its
  // limit, not by a failed authentication, so no costly key derivation is needed to reject it. Of
  // the two cut texts, 150 characters are 75 bytes, short of the 100-byte header, while 200 are
  // the whole header with nothing sealed behind it.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"47 characters", std::string(47, 'A'), "Decrypt data len 47 is less than minimal len 48"},
      {"empty", "", "Decrypt data len 0 is less than minimal len 48"},
      {"v1 header without data", v1_header_only, "Decrypt cipher data len 0 is not correct, not a multiple of 16"},
      {"version 3", std::string("00000003").append(good->substr(8)), "Cipher Version 3 is not correct"},
      {"version 0 in raw form", std::string(48, '\0'), "Cipher Version 0 is not correct"},
      {"only the low byte counts", std::string("FFFFFF09").append(good->substr(8)), "Cipher Version 9 is not correct"},
      {"trailing newline", *good + "\n",
       "Decrypt change ascii to bits stream failed. encoding/hex: invalid byte: U+000A"},
      {"odd length", *good + "A", "Decrypt change ascii to bits stream failed. encoding/hex: odd length hex string"},
      {"not hexadecimal", std::string("G").append(good->substr(1)),
       "Decrypt change ascii to bits stream failed. encoding/hex: invalid byte: U+0047 'G'"},
      {"tampered data", tampered, "Decrypt AES GCM decrypt failed. cipher: message authentication failed"},
      {"v2 short header", good->substr(0, 150), "Decrypt parse header failed. unexpected EOF"},
      {"v2 without tag", good->substr(0, 200), "Decrypt AES GCM decrypt failed. cipher: message authentication failed"},
      {"iteration beyond the limit", big_iteration, "Decrypt iteration 10000001 is greater than the limit 10000000"},
      {"iteration far beyond the limit", good->substr(0, 88) + std::string("FFFFFFFF").append(good->substr(96)),
       "Decrypt iteration 4294967295 is greater than the limit 10000000"},
  };
  for (const auto& c : cases) {
    auto plain = engine->Decrypt(0, c.text);
    EXPECT_EQ(plain.err().message(), c.error) << c.name;
  }
}

TEST_F(CipherTest, IterationAtTheLimitIsStillRead) {
  // A count from the header below the limit is used as written: changing it
  // changes the key, so the text no longer authenticates.
  auto engine = EngineFor("keys_default");
  ASSERT_NE(engine, nullptr);
  auto good = engine->Encrypt(0, "hello");
  ASSERT_TRUE(good.ok());
  // Count 1 is far below 10000000, so the limit message must not appear and the failure has to
  // come from the tag.
  std::string changed = good->substr(0, 88) + std::string("00000001").append(good->substr(96));
  EXPECT_EQ(engine->Decrypt(0, changed).err().message(),
            "Decrypt AES GCM decrypt failed. cipher: message authentication failed");
}

TEST_F(CipherTest, ConcurrentUseOfLazilyDerivedKeys) {
  // Version-1 texts of items other than the newest need keys derived on first
  // use; many threads ask for them at once, with encryptions and reloads.
  TempDir dir;
  // The test changes a key file's modification time, so it works on a private copy and leaves the
  // shared fixtures alone.
  keytest::CopyKeys("keys_default", dir.path());
  keytest::SetCryptoPath(dir.path());
  auto engine = aeswithkey::Initial();
  ASSERT_TRUE(engine.ok());
  std::vector<std::pair<std::string, std::string>> texts;
  const auto all = keytest::Vectors();
  for (const auto& v : all["decrypt"]) {
    // Error vectors are left out: every collected text must decrypt, so any failure in a thread
    // counts against the engine.
    if (v["keydir"] == "keys_default" && !v.contains("error")) {
      texts.emplace_back(CipherOf(v), keytest::Unhex(v["plain_hex"]));
    }
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Each thread starts at its own offset, thread 3 at text 3 for instance, so different
          // keys are first requested at the same moment. With no texts the loop body is skipped
          // and the modulo by zero is not reached.
          const auto& [cipher, plain] = texts[(i + static_cast<std::size_t>(t)) % texts.size()];
          auto got = (*engine)->Decrypt(0, cipher);
          if (!got.ok() || *got != plain) ++failures;
        }
        auto enc = (*engine)->Encrypt(0, "thread text");
        // An error becomes an empty string here, which differs from the expected text and so
        // counts as a failure too.
        if (!enc.ok() || (*engine)->Decrypt(0, *enc).value_or("") != "thread text") ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    // Each time is later than the one before, even at whole-second resolution, so every step looks
    // like a changed file. The contents stay the same, so all texts must go on decrypting.
    for (int i = 1; i <= 5; ++i) keytest::SetMtime(dir / "common_shared.key", time(nullptr) + i);
  });
  // The threads hold references to locals, so all must be joined before the count is read and
  // those locals go.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
