// Password-based key derivation (PBKDF2 with an HMAC over a chosen hash).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace pbkdf2 {

// The hash under the HMAC: EVP_sha1, EVP_sha256, ...
using HashFunc = const EVP_MD* (*)();

// Derives key_len bytes from password and salt with iter rounds of the HMAC.
// An iteration count below 1 acts as 1; a key length of 0 (or below) gives
// no bytes.
std::string Key(std::string_view password, std::string_view salt, long iter, long key_len, HashFunc hash);

}  // namespace pbkdf2
