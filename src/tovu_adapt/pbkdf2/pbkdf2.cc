/*
 * Derives key bytes through OpenSSL's PBKDF2, bringing the iteration count into int range first
 * and returning an empty string when no bytes are asked for or the derivation fails.
 */
#include "tovu_adapt/pbkdf2/pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <climits>
#include <vector>

namespace pbkdf2 {

std::string Key(std::string_view password, std::string_view salt, long iter, long key_len, HashFunc hash) {
  if (key_len <= 0) return std::string();
  // OpenSSL refuses a count of 0; one round is what a count of 0 means here.
  if (iter < 1) iter = 1;
  if (iter > INT_MAX) iter = INT_MAX;
  std::string out(static_cast<std::size_t>(key_len), '\0');
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             static_cast<int>(iter), hash(), static_cast<int>(key_len),
                             reinterpret_cast<unsigned char*>(out.data()));
  if (ok != 1) {
    // Wipes whatever was written before the buffer is freed; OPENSSL_cleanse is not optimised away
    // as a plain memset could be.
    OPENSSL_cleanse(out.data(), out.size());
    return std::string();
  }
  return out;
}

}  // namespace pbkdf2
