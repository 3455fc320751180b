/*
 * Checks the key derivation against stored vectors and at its edges: iteration counts below one,
 * and key lengths around the hash's block size. Key takes the hash as a function returning an
 * OpenSSL digest, so the same code is run with SHA-1 and SHA-256.
 */
#include "tovu_adapt/pbkdf2/pbkdf2.h"

#include <gtest/gtest.h>

#include "tovu_adapt/aeswithkey/support.h"

namespace {

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xaf gives the indexes 10 and 15 and never a negative one.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Pbkdf2Test, MatchesIndependentVectors) {
  auto vectors = keytest::Vectors()["pbkdf2"];
  // Stops an empty or shortened vector file from passing unnoticed.
  ASSERT_GT(vectors.size(), 10u);
  for (const auto& v : vectors) {
    std::string password = keytest::Unhex(v["password_hex"]);
    std::string salt = keytest::Unhex(v["salt_hex"]);
    pbkdf2::HashFunc hash = v["hash"] == "sha1" ? EVP_sha1 : EVP_sha256;
    std::string key = pbkdf2::Key(password, salt, v["iter"].get<long>(), v["key_len"].get<long>(), hash);
    EXPECT_EQ(Hex(key), v["key_hex"].get<std::string>()) << v.dump();
  }
}

TEST(Pbkdf2Test, ZeroAndNegativeCountsActAsOne) {
  for (long iter : {0L, -1L, -100L}) {
    EXPECT_EQ(pbkdf2::Key("pw", "salt", iter, 32, EVP_sha256), pbkdf2::Key("pw", "salt", 1, 32, EVP_sha256));
  }
  EXPECT_NE(pbkdf2::Key("pw", "salt", 2, 32, EVP_sha256), pbkdf2::Key("pw", "salt", 1, 32, EVP_sha256));
}

TEST(Pbkdf2Test, LengthsAcrossBlockBoundaries) {
  // A longer key starts with the shorter one: blocks are concatenated and cut.
  std::string full = pbkdf2::Key("pw", "salt", 3, 100, EVP_sha1);
  ASSERT_EQ(full.size(), 100u);
  // SHA-1 yields 20 bytes per block: 19, 20 and 21 surround the first boundary, and 41 needs one
  // byte of a third block.
  for (long len : {1L, 19L, 20L, 21L, 40L, 41L}) {
    EXPECT_EQ(pbkdf2::Key("pw", "salt", 3, len, EVP_sha1), full.substr(0, static_cast<std::size_t>(len)));
  }
  EXPECT_EQ(pbkdf2::Key("pw", "salt", 3, 0, EVP_sha1), "");
  EXPECT_EQ(pbkdf2::Key("pw", "salt", 3, -4, EVP_sha1), "");
}

}  // namespace
