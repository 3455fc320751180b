// Key-material records, key chains and key derivation.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/fmt.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/internal.h"
#include "tovu_adapt/pbkdf2/pbkdf2.h"

namespace aeswithkey {

namespace detail {
// Declared extern because a const at namespace scope would otherwise have internal linkage.
extern const char kDefaultRootMaskHex[];

uint32_t BigEndian32(const unsigned char* p) {
  // The casts come before the shifts: an unsigned char is promoted to int, and a first byte of
  // 0x80 or more shifted by 24 would not fit there. The bytes 00 00 04 00 give 1024.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutBigEndian32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The upper case matters beyond looks: this text is the PBKDF2 password for item and message keys,
// so another letter case would change those keys.
std::string HexUpper(std::string_view data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal decoder's text for a byte that is no digit: the code point
// and, when printable, the character itself.
core::Error InvalidByte(unsigned char c) {
  std::string text = core::Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(c));
  // Bytes are taken as Latin-1 code points. 0xAD, the soft hyphen, is left out because it has no
  // visible form.
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      // Code points from 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return core::Error::New(text);
}
}  // namespace

core::Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // i points at the second digit of a pair, so the loop ends before a lone last digit. "41" gives
  // the byte 0x41, and empty text gives an empty result without an error.
  std::size_t i = 1;
  for (; i < text.size(); i += 2) {
    int a = HexValue(static_cast<unsigned char>(text[i - 1]));
    if (a < 0) return InvalidByte(static_cast<unsigned char>(text[i - 1]));
    int b = HexValue(static_cast<unsigned char>(text[i]));
    if (b < 0) return InvalidByte(static_cast<unsigned char>(text[i]));
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // A last character that is no digit is reported as such, ahead of the odd length: "4G1" fails
    // in the loop, "41G" here and "411" with the length error.
    if (HexValue(static_cast<unsigned char>(text.back())) < 0) {
      return InvalidByte(static_cast<unsigned char>(text.back()));
    }
    return core::Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

pbkdf2::HashFunc KdfHash(uint32_t kdf_type) {
  switch (kdf_type) {
    case 1:
      return EVP_sha1;
    case 2:
      return EVP_sha256;
    default:
      // Callers turn this into an empty key, which their key-length checks then reject.
      return nullptr;
  }
}

// Returns the 32 raw bytes, not hexadecimal text, as the record checksum is compared in that form.
std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace detail

using detail::BigEndian32;

// ---- the root-material mask ------------------------------------------------

namespace {
// Guards the string in MaskStore; the functions that use the store take this lock first.
std::mutex g_mask_mu;
std::string& MaskStore() {
  static std::string mask;
  return mask;
}
std::string DefaultMask() {
  auto decoded = detail::HexDecode(detail::kDefaultRootMaskHex);
  // A failed decoding gives an empty mask. resetRootKeys then rejects the items, as their material
  // is longer than the mask.
  return decoded.ok() ? decoded.value() : std::string();
}
}  // namespace

core::Error SetRootMaterialMask(std::string_view mask) {
  if (mask.size() != kRootMaskSize) {
    return core::Errorf("root material mask len %d is not %d", mask.size(), kRootMaskSize);
  }
  std::lock_guard<std::mutex> g(g_mask_mu);
  std::string& store = MaskStore();
  // The old mask is wiped before assign overwrites or releases its memory. Chains loaded earlier
  // keep their keys; the new mask counts from the next load.
  if (!store.empty()) OPENSSL_cleanse(store.data(), store.size());
  store.assign(mask.data(), mask.size());
  return core::Error();
}

std::string RootMaterialMask() {
  std::lock_guard<std::mutex> g(g_mask_mu);
  std::string& store = MaskStore();
  // An empty store means that no mask was set, so the default is decoded on first use and kept.
  // The caller gets a copy and has to wipe it.
  if (store.empty()) store = DefaultMask();
  return store;
}

void ResetRootMaterialMaskForTest() {
  std::lock_guard<std::mutex> g(g_mask_mu);
  std::string& store = MaskStore();
  if (!store.empty()) OPENSSL_cleanse(store.data(), store.size());
  store.clear();
}

// ---- records ---------------------------------------------------------------

std::string MaterialItem::material() const {
  // Caps the length at the array size, so a wrong MaterialLen can't cause a read past Material.
  // The returned copy holds key material, and the key derivations wipe theirs.
  std::size_t n = MaterialLen <= Material.size() ? MaterialLen : Material.size();
  return std::string(reinterpret_cast<const char*>(Material.data()), n);
}

core::Result<MaterialItem> ParseMaterialItem(std::string_view record) {
  if (record.size() != kItemSize) return core::Errorf("material record len %d is not correct", record.size());
  const auto* p = reinterpret_cast<const unsigned char*>(record.data());
  MaterialItem m;
  // Fields are copied one by one from fixed offsets, since the integers are big-endian and a
  // struct may contain padding. The last two parts add up to the record size: 128 + 864 = 992, and
  // 992 + 32 = 1024.
  m.Version = p[0];
  std::memcpy(m.Timestamp.data(), p + 1, 3);
  m.ID = BigEndian32(p + 4);
  m.KdfType = BigEndian32(p + 8);
  m.Iteration = BigEndian32(p + 12);
  m.KeyLen = BigEndian32(p + 16);
  std::memcpy(m.Salt.data(), p + 20, 32);
  m.MaterialLen = BigEndian32(p + 52);
  m.IsEncrypt = p[56];
  std::memcpy(m.Name.data(), p + 57, 23);
  std::memcpy(m.LocalRandID.data(), p + 80, 16);
  std::memcpy(m.EncRandID.data(), p + 96, 16);
  std::memcpy(m.Reversed1.data(), p + 112, 16);
  std::memcpy(m.Material.data(), p + 128, kMaterialCapacity);
  std::memcpy(m.Checksum.data(), p + 992, 32);

  if (m.Version != 1) return core::Errorf("material version %d is not supported", m.Version);
  if (m.ID == 0) return core::Errorf("material id %d is not supported", m.ID);
  if (m.KdfType != 1 && m.KdfType != 2) return core::Errorf("material kdf type %d is not supported", m.KdfType);
  // The length is in bits; deriveItemKey divides it by 8, so 256 gives a 32-byte AES key.
  if (m.KeyLen != 128 && m.KeyLen != 192 && m.KeyLen != 256) {
    return core::Errorf("material keylen %d is not supported", m.KeyLen);
  }
  // As raw cipher text, 512 bytes of material take 24 + 528 = 552 bytes in version 1 and 100 + 512
  // + 16 = 628 in version 2 with GCM, so both fit the upper range.
  if (m.MaterialLen != 512 && (m.MaterialLen < 552 || m.MaterialLen > kMaterialCapacity)) {
    return core::Errorf("material MaterialLen %d is not correct", m.MaterialLen);
  }
  if (m.Iteration > kMaxItemIteration) return core::Errorf("material iteration %d is too lager", m.Iteration);
  // Covers the 992 bytes before the checksum as they are stored, masked or encrypted. It therefore
  // has to be checked here, before the material is changed in memory.
  std::string sum = detail::Sha256(record.substr(0, 992));
  if (CRYPTO_memcmp(sum.data(), m.Checksum.data(), 32) != 0) return core::Error::New("material checksum error");
  return m;
}

// ---- chains ----------------------------------------------------------------

const KeyChainItem* KeyChain::latestItem() const {
  const KeyChainItem* best = nullptr;
  for (const auto& item : items) {
    // The pointer goes into the items vector and stays valid only while no item is added or
    // removed.
    if (best == nullptr || item.material.ID > best->material.ID) best = &item;
  }
  return best;
}

const KeyChainItem* KeyChain::find(uint32_t id) const {
  for (const auto& item : items) {
    if (item.material.ID == id) return &item;
  }
  return nullptr;
}

core::Result<std::string> KeyChain::key(uint32_t id) const {
  // The search needs no lock because it reads IDs alone, which stay fixed after loading. The lock
  // below covers the test, the derivation and the copy of the key, so two threads don't derive the
  // same key at once.
  const KeyChainItem* found = find(id);
  if (found == nullptr) return core::Errorf("KeyChain the key %d is not exist", id);
  std::lock_guard<std::mutex> g(key_mu_);
  auto* item = const_cast<KeyChainItem*>(found);
  if (item->key.empty()) {
    // Without a root chain an item still marked as encrypted fails here. Its key stays empty, so
    // the next call tries again.
    if (core::Error err = resetKey(*item, nullptr)) return core::Errorf("KeyChain get key failed. %v", err);
  }
  return item->key;
}

core::Result<std::shared_ptr<KeyChain>> newKeyChain(std::string_view data) {
  // Refusing empty data is what lets callers use latestItem without a null check. 3072 bytes make
  // three items; one bad record rejects the whole file.
  if (data.empty() || data.size() % kItemSize != 0) {
    return core::Errorf("newKeyChain key len %d is not correct", data.size());
  }
  auto chain = std::make_shared<KeyChain>();
  for (std::size_t off = 0; off < data.size(); off += kItemSize) {
    auto item = ParseMaterialItem(data.substr(off, kItemSize));
    if (!item.ok()) {
      return core::Errorf("newKeyChain create item failed. %v",
                          core::Errorf("newKeyChainItem key format error. %v", item.err()));
    }
    chain->items.push_back(KeyChainItem{std::string(), std::move(item.value())});
  }
  return chain;
}

std::string deriveItemKey(const MaterialItem& m) {
  pbkdf2::HashFunc hash = detail::KdfHash(m.KdfType);
  // The empty key is no valid result; resetKey and resetRootKeys reject it through CheckKeyLen.
  if (hash == nullptr) return std::string();
  std::string material = m.material();
  std::string password = detail::HexUpper(material);
  std::string key = pbkdf2::Key(password, std::string_view(reinterpret_cast<const char*>(m.Salt.data()), m.Salt.size()),
                                m.Iteration, m.KeyLen / 8, hash);
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(password.data(), password.size());
  return key;
}

namespace {
core::Error CheckKeyLen(const std::string& key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return core::Errorf("KeyChainItem key len %d is not correct", key.size());
  }
  return core::Error();
}
}  // namespace

core::Error decryptItem(MaterialItem& m, const KeyChain& root) {
  // A second decryption would treat plain material as cipher text, so the call is refused.
  if (m.IsEncrypt == 0) return core::Error::New("material is already decrypted");
  auto plain = decrypt(root, m.material());
  if (!plain.ok()) return core::Errorf("material %v", plain.err());
  // Has to come before the copy, as Material is a fixed array of 864 bytes.
  if (plain->size() > kMaterialCapacity) {
    std::size_t n = plain->size();
    OPENSSL_cleanse(plain->data(), plain->size());
    return core::Errorf("material decrypted len %d is greater than %d", n, kMaterialCapacity);
  }
  std::memcpy(m.Material.data(), plain->data(), plain->size());
  // The new length hides the bytes of the old cipher text left behind the plain ones, because
  // material() stops at MaterialLen. Length and flag change only after a successful decryption, so
  // a failed item stays as it was.
  m.MaterialLen = static_cast<uint32_t>(plain->size());
  m.IsEncrypt = 0;
  OPENSSL_cleanse(plain->data(), plain->size());
  return core::Error();
}

core::Error resetKey(KeyChainItem& item, const KeyChain* root) {
  if (item.material.IsEncrypt == 1) {
    if (root == nullptr) return core::Error::New("KeyChainItem no key to decrypt material");
    if (core::Error err = decryptItem(item.material, *root)) {
      return core::Errorf("KeyChainItem resetKey decrypt error. %v", err);
    }
  }
  // The material has to be plain by now, as the key is derived from whatever bytes are there. The
  // item gets the key only after the length check, so a failure leaves its old key in place.
  std::string key = deriveItemKey(item.material);
  if (core::Error err = CheckKeyLen(key)) return err;
  item.key = std::move(key);
  return core::Error();
}

core::Error resetRootKeys(KeyChain& chain) {
  std::string mask = RootMaterialMask();
  // Errors are collected here and leave the loop with break, so that the mask copy is wiped on
  // every path.
  core::Error result;
  for (auto& item : chain.items) {
    MaterialItem& m = item.material;
    if (m.IsEncrypt == 1) {
      result = core::Error::New("KeyChainItem root key material can't be encrypted");
      break;
    }
    // Keeps the index into the mask in range: with a 512-byte mask, a root item of 552 bytes is
    // refused.
    if (m.MaterialLen > mask.size()) {
      result =
          core::Errorf("KeyChainItem root material len %d is longer than the mask len %d", m.MaterialLen, mask.size());
      break;
    }
    // XOR undoes itself, so a second run over the same chain would mask the material again.
    // resetEngine calls this once for each newly parsed chain.
    for (std::size_t i = 0; i < m.MaterialLen; ++i) m.Material[i] ^= static_cast<uint8_t>(mask[i]);
    std::string key = deriveItemKey(m);
    if ((result = CheckKeyLen(key))) break;
    item.key = std::move(key);
  }
  OPENSSL_cleanse(mask.data(), mask.size());
  if (result) return core::Errorf("KeyChain reset root key failed. %v", result);
  return core::Error();
}

}  // namespace aeswithkey
