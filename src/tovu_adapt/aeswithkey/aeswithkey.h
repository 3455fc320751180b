// The key-chain crypto engine "aeswithkey": key-material files, key chains,
// key derivation and the cipher-text format.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "tovu_adapt/gcrypto/gcrypto.h"

namespace aeswithkey {

inline constexpr const char* kEngineName = "aeswithkey";
inline constexpr std::size_t kItemSize = 1024;
inline constexpr std::size_t kMaterialCapacity = 864;
inline constexpr std::size_t kRootMaskSize = 512;
inline constexpr uint32_t kMaxItemIteration = 20480;
// The largest PBKDF2 iteration count accepted from a cipher-text header; a
// larger count would keep a decryption busy for minutes.
inline constexpr uint32_t kMaxCipherIteration = 10000000;
inline constexpr std::size_t kDefaultCacheSize = 500;
inline constexpr long kMaxCacheSize = 1000000;

// One 1024-byte record of a key-material file.
struct MaterialItem {
  uint8_t Version = 0;
  std::array<uint8_t, 3> Timestamp{};
  uint32_t ID = 0;
  uint32_t KdfType = 0;
  uint32_t Iteration = 0;
  uint32_t KeyLen = 0;
  std::array<uint8_t, 32> Salt{};
  uint32_t MaterialLen = 0;
  uint8_t IsEncrypt = 0;
  std::array<uint8_t, 23> Name{};
  std::array<uint8_t, 16> LocalRandID{};
  std::array<uint8_t, 16> EncRandID{};
  std::array<uint8_t, 16> Reversed1{};
  std::array<uint8_t, kMaterialCapacity> Material{};
  std::array<uint8_t, 32> Checksum{};

  // The used bytes of Material.
  std::string material() const;
};

// Validates and decodes one record (exactly kItemSize bytes).
core::Result<MaterialItem> ParseMaterialItem(std::string_view record);

struct KeyChainItem {
  std::string key;  // derived key; empty until derived
  MaterialItem material;
};

// The items of one key-material file in file order. Keys that are not
// derived at load time are derived on first use under the chain's lock, so a
// chain may be used by several threads at once.
class KeyChain {
 public:
  std::vector<KeyChainItem> items;

  // The item with the greatest ID (the first of equals); nullptr when empty.
  const KeyChainItem* latestItem() const;
  // The first item with this ID; nullptr when there is none.
  const KeyChainItem* find(uint32_t id) const;
  // The key of the first item with this ID, derived when it has none yet.
  core::Result<std::string> key(uint32_t id) const;

 private:
  mutable std::mutex key_mu_;
};

// Parses key-material bytes into a chain; no item has a key yet.
core::Result<std::shared_ptr<KeyChain>> newKeyChain(std::string_view data);

// The PBKDF2 key of an item: over the upper-case hexadecimal text of its
// effective material, with its salt, iterations, key length and hash.
std::string deriveItemKey(const MaterialItem& m);
// Decrypts an encrypted item with the root chain; its plain material then
// replaces the stored one.
core::Error decryptItem(MaterialItem& m, const KeyChain& root);
// Derives the work key of an item, decrypting its material first when it is
// encrypted (which needs a root chain).
core::Error resetKey(KeyChainItem& item, const KeyChain* root);
// Unmasks every root item and derives its root key.
core::Error resetRootKeys(KeyChain& chain);

// Cipher text, version 2 (upper-case hexadecimal) with the given item.
core::Result<std::string> encrypt(const KeyChainItem& item, std::string_view plain);
// Either version, either text form, with the items of the chain.
core::Result<std::string> decrypt(const KeyChain& chain, std::string_view text);

// The root-material mask: 512 bytes, identical to the one of the tool that
// wrote the key-material files. The value is never logged.
core::Error SetRootMaterialMask(std::string_view mask);
std::string RootMaterialMask();
void ResetRootMaterialMaskForTest();

// Every read and write of "PAAS_CRYPTO_PATH" in this process holds this lock.
std::mutex& CryptoPathMutex();

class Engine : public gcrypto::Engine {
 public:
  core::Result<std::string> Decrypt(int domain, const std::string& cipher) override;
  core::Result<std::string> DecryptWithKey(const std::string& key_material, const std::string& cipher) override;
  core::Result<std::string> Encrypt(int domain, const std::string& plain) override;
  core::Result<std::string> EncryptWithKey(const std::string& key_material, const std::string& plain) override;
  core::Error FileDecrypt(int domain, const std::string& source, const std::string& target) override;
  core::Error FileEncrypt(int domain, const std::string& source, const std::string& target) override;

  const std::string& rootPath() const { return rootPath_; }
  const std::string& sharedPath() const { return sharedPath_; }
  // Number of entries of the cache of caller-supplied key materials.
  std::size_t cacheLen() const;

 private:
  friend core::Result<std::shared_ptr<gcrypto::Engine>> Initial();

  struct Loaded {
    struct timespec rootTimestamp {};
    std::shared_ptr<KeyChain> rootChain;
    struct timespec sharedTimestamp {};
    std::shared_ptr<KeyChain> sharedChain;
  };

  core::Result<std::shared_ptr<const Loaded>> resetEngine() const;
  std::shared_ptr<const Loaded> reloadCheck();
  std::shared_ptr<const Loaded> current() const;
  core::Result<std::shared_ptr<KeyChain>> userChain(const std::string& key_material);

  std::string name_ = kEngineName;
  std::string rootPath_;
  std::string sharedPath_;
  mutable std::mutex state_mu_;
  std::shared_ptr<const Loaded> state_;
  std::mutex reload_mu_;
  std::unordered_map<std::string, std::shared_ptr<KeyChain>> userInputCache_;
  mutable std::shared_mutex cacheMutex_;
};

// The factory registered as "aeswithkey": creates and loads an engine.
core::Result<std::shared_ptr<gcrypto::Engine>> Initial();

// Package start: registers Initial under "aeswithkey" (a duplicate is
// ignored) and reads "PAAS_CRYPTO_CACHE_SIZE".
void Init();
// The cache bound read by Init.
std::size_t CacheSize();

}  // namespace aeswithkey
