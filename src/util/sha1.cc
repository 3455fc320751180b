#include "util/sha1.h"

// OpenSSL 3 marks the low-level digest calls as deprecated in favour of EVP.
// The tool keeps them on purpose: the EVP form fetches the digest through
// the provider machinery, which links most of libcrypto into the static tool
// (3 MB of code and 330 KiB of data that the tool relocates at every start),
// while SHA1_Init/Update/Final bring the digest alone.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace util {

std::array<uint8_t, 20> Sha1(std::string_view data) {
  std::array<uint8_t, 20> digest{};
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, data.data(), data.size());
  SHA1_Final(digest.data(), &ctx);
  return digest;
}

std::string Sha1Hex(std::string_view data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint8_t b : Sha1(data)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace util
