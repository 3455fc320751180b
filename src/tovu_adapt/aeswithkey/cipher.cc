// The key-chain cipher text: version 2 (AES-GCM or AES-CBC under a key
// derived per message) is written and read, version 1 (AES-CBC under an
// item's own key) is only read.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "core/fmt.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/internal.h"
#include "tovu_adapt/pbkdf2/pbkdf2.h"

namespace aeswithkey {

namespace {

// Applied to the text as received, before hexadecimal decoding. 48 digits decode to 24 bytes,
// exactly a version-1 header, so the version byte, key ID and IV can be read without another
// length check.
constexpr std::size_t kMinCipherLen = 48;
constexpr std::size_t kHeaderV1Len = 24;
// Version 4, key ID 4, checksum 32, KDF type 4, iteration 4, salt 32, algorithm 4 and IV 16 bytes
// make 100. encrypt writes this order and decrypt reads at fixed offsets, so the two have to
// change together.
constexpr std::size_t kHeaderV2Len = 100;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr uint32_t kAlgoGCM = 4;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx NewCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a leftover of this one.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "openssl error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The AES block cipher for a key length, or the error the AES constructor gives.
core::Result<const EVP_CIPHER*> CbcCipher(std::size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    // An empty key also ends here: PerMessageKey returns one for an unknown algorithm or hash, and
    // the error then names key size 0.
    default:
      return core::Errorf("crypto/aes: invalid key size %d", key_len);
  }
}

core::Result<const EVP_CIPHER*> GcmCipher(std::size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return core::Errorf("crypto/aes: invalid key size %d", key_len);
  }
}

// The per-message key of a version-2 header: 16, 24 or 32 bytes after the
// algorithm; nothing for an unknown algorithm or hash.
std::string PerMessageKey(const MaterialItem& item, uint32_t kdf_type, uint32_t iteration, std::string_view salt,
                          uint32_t algo) {
  std::size_t len = 0;
  switch (algo) {
    case 1:
      len = 16;
      break;
    case 2:
      len = 24;
      break;
    case 3:
    case 4:
      len = 32;
      break;
    default:
      return std::string();
  }
  pbkdf2::HashFunc hash = detail::KdfHash(kdf_type);
  if (hash == nullptr) return std::string();
  std::string material = item.material();
  // The password is the hexadecimal text, not the raw bytes: 512 bytes of material become 1024
  // characters. Lower-case digits or raw bytes would give other keys, and existing cipher texts
  // could no longer be read.
  std::string password = detail::HexUpper(material);
  std::string key = pbkdf2::Key(password, salt, iteration, static_cast<long>(len), hash);
  // Both copies hold key material, so they are wiped before the strings release their memory.
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(password.data(), password.size());
  return key;
}

core::Result<std::string> DecryptCBC(std::string_view key, std::string_view data, std::string_view iv) {
  // Whole blocks are needed because padding is switched off below, and the test for empty data is
  // what allows out.back() to be read later.
  if (data.empty() || data.size() % kBlockSize != 0) {
    return core::Errorf("Decrypt cipher data len %d is not correct, not a multiple of %d", data.size(), kBlockSize);
  }
  auto cipher = CbcCipher(key.size());
  if (!cipher.ok()) return core::Errorf("Decrypt create cipher failed. %v", cipher.err());
  CipherCtx ctx = NewCtx();
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(iv)) != 1) {
    return core::Errorf("Decrypt create cipher failed. %s", OpenSSLError());
  }
  // The pad bytes are checked below, the way this format defines them.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size(), '\0');
  int n = 0;
  int fin = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(data),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return core::Errorf("Decrypt %s", OpenSSLError());
  }
  out.resize(static_cast<std::size_t>(n + fin));
  // The last byte is the pad count p, and the byte p places from the end has to repeat it. A
  // 5-byte text is followed by eleven bytes of value 11: p is 11, out[5] is 11, and 16 - 11 leaves
  // 5 bytes. As p can't be 0, a text that fills its blocks carries one more block of 16s.
  unsigned p = static_cast<unsigned char>(out.back());
  core::Error err;
  if (p < 1 || p > kBlockSize) {
    err = core::Errorf("unpadding failed, pad number %d is not correct", p);
  } else if (static_cast<unsigned char>(out[out.size() - p]) != p) {
    err = core::Error::New("unpadding failed, data abnormal, maybe encrypted by other key");
  }
  if (err) {
    OPENSSL_cleanse(out.data(), out.size());
    return core::Errorf("Decrypt %v", err);
  }
  out.resize(out.size() - p);
  return out;
}

core::Result<std::string> DecryptGCM(std::string_view key, std::string_view data, std::string_view iv) {
  auto cipher = GcmCipher(key.size());
  if (!cipher.ok()) return core::Errorf("Decrypt create cipher failed. %v", cipher.err());
  CipherCtx ctx = NewCtx();
  // The setup takes this order because the IV length belongs to a chosen cipher and has to be
  // known before the IV is read.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(iv)) != 1) {
    return core::Errorf("Decrypt create AES GCM engine failed. %s", OpenSSLError());
  }
  const core::Error auth_failed =
      core::Error::New("Decrypt AES GCM decrypt failed. cipher: message authentication failed");
  // The tag is the last 16 bytes of the data. Shorter input gets the same error as a wrong tag,
  // and the check keeps the subtraction below from wrapping around.
  if (data.size() < kTagSize) return auth_failed;
  std::string_view body = data.substr(0, data.size() - kTagSize);
  std::string tag(data.substr(data.size() - kTagSize));
  std::string out(body.size() + kBlockSize, '\0');
  int n = 0;
  int fin = 0;
  // The tag has to be set before the final call, which compares it. Until that call returns 1 the
  // bytes in out are unverified, so on failure they are wiped and not returned.
  bool ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return auth_failed;
  }
  out.resize(static_cast<std::size_t>(n + fin));
  return out;
}

}  // namespace

// Works from the item's material, KDF type and iteration, not from its derived key, so the item
// may have no key yet but its material has to be decrypted already. Header, sealed text and tag
// are joined and then turned into hexadecimal: 5 plain bytes give 100 + 5 + 16 = 121 bytes, or 242
// characters.
core::Result<std::string> encrypt(const KeyChainItem& item, std::string_view plain) {
  const MaterialItem& m = item.material;
  unsigned char salt[32];
  unsigned char iv[16];
  // A new salt leads to a new AES key for the message and the IV is new as well, so the same plain
  // text encrypted twice gives different results.
  if (RAND_bytes(salt, sizeof salt) != 1) return core::Errorf("Encrypt create rand Salt failed. %s", OpenSSLError());
  if (RAND_bytes(iv, sizeof iv) != 1) return core::Errorf("Encrypt create rand IV failed. %s", OpenSSLError());
  std::string_view salt_view(reinterpret_cast<const char*>(salt), sizeof salt);
  std::string key = PerMessageKey(m, m.KdfType, m.Iteration, salt_view, kAlgoGCM);
  auto cipher = GcmCipher(key.size());
  if (!cipher.ok()) return core::Errorf("Encrypt create cipher failed. %v", cipher.err());
  CipherCtx ctx = NewCtx();
  // GCM reads the first 12 bytes of iv as its nonce. All 16 go into the header, and decrypt cuts
  // the field back to 12.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), iv) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    return core::Errorf("Encrypt create AES GCM engine failed. %s", OpenSSLError());
  }
  // The context has set up its own key schedule by now, so the key can be wiped before the data is
  // encrypted.
  OPENSSL_cleanse(key.data(), key.size());

  std::string out;
  out.reserve(kHeaderV2Len + plain.size() + kTagSize);
  detail::PutBigEndian32(out, 2);
  detail::PutBigEndian32(out, m.ID);
  // These 32 bytes sit at offset 8. decrypt finds the item by its ID and passes over them.
  out.append(reinterpret_cast<const char*>(m.Checksum.data()), m.Checksum.size());
  detail::PutBigEndian32(out, m.KdfType);
  detail::PutBigEndian32(out, m.Iteration);
  out.append(salt_view);
  detail::PutBigEndian32(out, kAlgoGCM);
  out.append(reinterpret_cast<const char*>(iv), sizeof iv);

  std::string sealed(plain.size() + kBlockSize, '\0');
  int n = 0;
  int fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &n, U(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()) + n, &fin) != 1) {
    return core::Errorf("Encrypt write cipher data failed. %s", OpenSSLError());
  }
  sealed.resize(static_cast<std::size_t>(n + fin));
  char tag[kTagSize];
  // The tag can be fetched only after the final call, since it covers the whole cipher text.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return core::Errorf("Encrypt write cipher data failed. %s", OpenSSLError());
  }
  out += sealed;
  out.append(tag, kTagSize);
  return detail::HexUpper(out);
}

core::Result<std::string> decrypt(const KeyChain& chain, std::string_view text) {
  if (text.size() < kMinCipherLen) {
    return core::Errorf("Decrypt data len %d is less than minimal len %d", text.size(), kMinCipherLen);
  }
  std::string data;
  // The raw form starts with the high byte of a big-endian version, 0 for versions 1 and 2, which
  // is below '0' (48). Hexadecimal text starts with a digit or a letter, and none of these is
  // below '0'.
  if (static_cast<unsigned char>(text[0]) < '0') {
    data.assign(text);
  } else {
    auto decoded = detail::HexDecode(text);
    if (!decoded.ok()) return core::Errorf("Decrypt change ascii to bits stream failed. %v", decoded.err());
    data = std::move(decoded.value());
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  unsigned version = p[3];
  if (version == 1) {
    uint32_t key_id = detail::BigEndian32(p + 4);
    std::string_view iv(data.data() + 8, 16);
    // The chain hands out a copy of the key, derived now if need be, so the wipe below leaves the
    // chain's own key intact.
    auto key = chain.key(key_id);
    if (!key.ok()) return core::Errorf("Decrypt key error. %v", key.err());
    auto plain = DecryptCBC(*key, std::string_view(data).substr(kHeaderV1Len), iv);
    OPENSSL_cleanse(key->data(), key->size());
    return plain;
  }
  if (version == 2) {
    // The minimum length checked above covers just a version-1 header; the reads up to offset 99
    // need this second check.
    if (data.size() < kHeaderV2Len) return core::Error::New("Decrypt parse header failed. unexpected EOF");
    uint32_t key_id = detail::BigEndian32(p + 4);
    // KDF type, iteration and salt come from the header, not from the item, so a text stays
    // readable when the item's own values differ from those it was written with.
    uint32_t kdf_type = detail::BigEndian32(p + 40);
    uint32_t iteration = detail::BigEndian32(p + 44);
    std::string_view salt(data.data() + 48, 32);
    uint32_t algo = detail::BigEndian32(p + 80);
    std::string_view iv(data.data() + 84, 16);
    const KeyChainItem* item = chain.find(key_id);
    if (item == nullptr) return core::Errorf("Decrypt the key %d is not exist", key_id);
    // Has to come before PerMessageKey, whose running time grows with this count. The lower limit
    // for items does not apply, as the number was read from the text.
    if (iteration > kMaxCipherIteration) {
      return core::Errorf("Decrypt iteration %d is greater than the limit %d", iteration, kMaxCipherIteration);
    }
    std::string key = PerMessageKey(item->material, kdf_type, iteration, salt, algo);
    std::string_view body = std::string_view(data).substr(kHeaderV2Len);
    // Algorithms 1, 2 and 3 are CBC with 16, 24 and 32 key bytes and the full IV. An unknown
    // number arrives in DecryptCBC with an empty key and fails there.
    auto plain = algo == kAlgoGCM ? DecryptGCM(key, body, iv.substr(0, kNonceSize)) : DecryptCBC(key, body, iv);
    OPENSSL_cleanse(key.data(), key.size());
    return plain;
  }
  return core::Errorf("Cipher Version %d is not correct", version);
}

}  // namespace aeswithkey
