// The engine "aeswithkey": loads the key-material files of the key
// directory, reloads them when they change and encrypts and decrypts texts.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/file.h"
#include "core/fmt.h"
#include "core/path.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "tovu_adapt/aeswithkey/internal.h"

namespace aeswithkey {

namespace {

// Atomic because Init may store it while userChain reads it in another thread.
std::atomic<std::size_t> g_cache_size{kDefaultCacheSize};

core::Result<struct stat> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Error::Sys("stat", path, errno);
  return st;
}

// Strictly later: equal times give false, and nanoseconds count only when the seconds are equal.
bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Reads a whole number the way the settings are written: an optional sign
// and decimal digits, nothing else.
bool ParseWhole(const std::string& text, long* out) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed here, so a text of just "-" or an empty one fails at the next line for
  // lack of digits.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    int d = text[i] - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. With a 64-bit
    // long, 922337203685477580 may still take the digit 7, giving LONG_MAX, but not 8. On failure
    // *out keeps its old value.
    if (value > (LONG_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  *out = negative ? -value : value;
  return true;
}

}  // namespace

std::mutex& CryptoPathMutex() {
  static std::mutex mu;
  return mu;
}

void Init() {
  (void)gcrypto::Register(kEngineName, [] { return Initial(); });
  std::size_t size = kDefaultCacheSize;
  const char* env = std::getenv("PAAS_CRYPTO_CACHE_SIZE");
  long value = 0;
  // Text that does not parse or is out of range leaves the default of 500. 0 is accepted and turns
  // the cache off.
  if (env != nullptr && ParseWhole(env, &value) && value >= 0 && value <= kMaxCacheSize) {
    size = static_cast<std::size_t>(value);
  }
  g_cache_size = size;
}

std::size_t CacheSize() { return g_cache_size; }

core::Result<std::shared_ptr<gcrypto::Engine>> Initial() {
  std::string dir;
  {
    // The text is copied while the lock is held, because a later change of the variable can
    // invalidate the pointer from getenv.
    std::lock_guard<std::mutex> g(CryptoPathMutex());
    const char* env = std::getenv("PAAS_CRYPTO_PATH");
    if (env != nullptr) dir = env;
  }
  // An unset or empty variable means the working directory: "." is relative and is joined to it
  // below.
  if (dir.empty()) dir.assign(1, '.');
  if (!core::path::IsAbs(dir)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return core::Errorf("Initial env workpath is not correct. %v", core::Errorf("getwd: %s", core::ErrnoText(errno)));
    }
    dir = core::path::Join(cwd, dir);
  } else {
    dir = core::path::Clean(dir);
  }
  auto engine = std::shared_ptr<Engine>(new Engine());
  engine->rootPath_ = core::path::Join(dir, "root.key");
  engine->sharedPath_ = core::path::Join(dir, "common_shared.key");
  // The first load has to succeed, or no engine is returned. This is why state_ is never null in
  // the methods that read it, while a failed reload later on is tolerated.
  auto loaded = engine->resetEngine();
  if (!loaded.ok()) return core::Errorf("Initial %v", loaded.err());
  engine->state_ = loaded.value();
  return std::shared_ptr<gcrypto::Engine>(engine);
}

// Builds a complete new Loaded and leaves the engine untouched, so a failure at any step costs
// nothing but the attempt. The root file comes first because its keys decrypt the shared items.
core::Result<std::shared_ptr<const Engine::Loaded>> Engine::resetEngine() const {
  auto root_data = core::ReadFile(rootPath_);
  if (!root_data.ok()) return core::Errorf("resetEngine read root material failed. %v", root_data.err());
  auto root_info = StatFile(rootPath_);
  if (!root_info.ok()) return core::Errorf("resetEngine read root file info failed. %v", root_info.err());
  auto root = newKeyChain(*root_data);
  // Wiped before the result is checked, so the raw bytes are gone on the error path too.
  OPENSSL_cleanse(root_data->data(), root_data->size());
  if (!root.ok()) return core::Errorf("resetEngine parse root material failed. %v", root.err());
  // Has to run before any shared item is decrypted: it unmasks the root material from which those
  // decryptions derive their keys.
  if (core::Error err = resetRootKeys(**root)) return core::Errorf("resetEngine %v", err);

  auto shared_data = core::ReadFile(sharedPath_);
  if (!shared_data.ok()) return core::Errorf("resetEngine read shared material failed. %v", shared_data.err());
  auto shared_info = StatFile(sharedPath_);
  if (!shared_info.ok()) return core::Errorf("resetEngine read shared file info failed. %v", shared_info.err());
  auto shared = newKeyChain(*shared_data);
  if (!shared.ok()) return core::Errorf("resetEngine parse shared material failed. %v", shared.err());
  // decryptItem refuses an item that is not marked as encrypted, so one such item, or one that
  // can't be decrypted, fails the whole load. Afterwards the chain no longer needs the root chain.
  for (auto& item : (*shared)->items) {
    if (core::Error err = decryptItem(item.material, **root)) {
      return core::Errorf("resetEngine decrypt shared material failed. %v",
                          core::Errorf("KeyChain decrypt failed. %v", err));
    }
  }
  // Not null, since newKeyChain rejects empty data. The cast is allowed as no other thread has the
  // chain yet. Just this key is derived now; KeyChain::key derives others on demand.
  auto* latest = const_cast<KeyChainItem*>((*shared)->latestItem());
  if (core::Error err = resetKey(*latest, root->get())) {
    return core::Errorf("resetEngine %v", core::Errorf("KeyChain reset key failed. %v", err));
  }

  auto loaded = std::make_shared<Loaded>();
  loaded->rootTimestamp = root_info->st_mtim;
  loaded->rootChain = std::move(root.value());
  loaded->sharedTimestamp = shared_info->st_mtim;
  loaded->sharedChain = std::move(shared.value());
  return std::shared_ptr<const Loaded>(std::move(loaded));
}

// Returns a shared pointer copied under the lock, so a caller keeps its chains alive while a
// reload replaces state_.
std::shared_ptr<const Engine::Loaded> Engine::current() const {
  std::lock_guard<std::mutex> g(state_mu_);
  return state_;
}

std::shared_ptr<const Engine::Loaded> Engine::reloadCheck() {
  auto changed = [this](const Loaded& loaded) {
    struct stat root {};
    struct stat shared {};
    // A file that can't be examined, for instance while it is being replaced, counts as unchanged,
    // and the loaded chains stay in use.
    if (::stat(rootPath_.c_str(), &root) != 0 || ::stat(sharedPath_.c_str(), &shared) != 0) return false;
    return Later(root.st_mtim, loaded.rootTimestamp) || Later(shared.st_mtim, loaded.sharedTimestamp);
  };
  auto state = current();
  if (!changed(*state)) return state;
  // One reload at a time; a thread that waited here sees the new chains.
  std::lock_guard<std::mutex> g(reload_mu_);
  state = current();
  if (!changed(*state)) return state;
  // When this fails, state_ keeps the old timestamps, so the next call sees the change again and
  // retries.
  auto loaded = resetEngine();
  if (!loaded.ok()) return state;  // keep the chains loaded before
  // reload_mu_ is still held here, so the lock order is reload_mu_, then state_mu_. Readers wait
  // for the pointer swap, not for the file reads and key derivation.
  std::lock_guard<std::mutex> s(state_mu_);
  state_ = loaded.value();
  return state_;
}

core::Result<std::string> Engine::Decrypt(int, const std::string& cipher) {
  auto state = reloadCheck();
  return decrypt(*state->sharedChain, cipher);
}

core::Result<std::string> Engine::Encrypt(int, const std::string& plain) {
  auto state = reloadCheck();
  return encrypt(*state->sharedChain->latestItem(), plain);
}

std::size_t Engine::cacheLen() const {
  std::shared_lock<std::shared_mutex> g(cacheMutex_);
  return userInputCache_.size();
}

core::Result<std::shared_ptr<KeyChain>> Engine::userChain(const std::string& key_material) {
  // Read once, so that the lookup and the insertion below follow the same limit.
  std::size_t limit = CacheSize();
  std::string digest;
  if (limit > 0) {
    // The map is keyed by the 32-byte digest, which keeps the keys short and the raw material out
    // of them.
    digest = detail::Sha256(key_material);
    std::shared_lock<std::shared_mutex> g(cacheMutex_);
    auto it = userInputCache_.find(digest);
    if (it != userInputCache_.end()) return it->second;
  }
  auto chain = newKeyChain(key_material);
  if (!chain.ok()) return chain.err();
  auto* latest = const_cast<KeyChainItem*>((*chain)->latestItem());
  // There is no root chain for material from a caller, so a latest item marked as encrypted is
  // refused here and never cached.
  if (core::Error err = resetKey(*latest, nullptr)) return err;
  if (limit > 0) {
    // No lock is held during parsing and derivation, so two threads may build the same chain; the
    // later one replaces the entry and both results stay usable. Entries are dropped in map order,
    // not by age: with a limit of 500 and 500 entries, one goes and the new one makes 500 again.
    std::unique_lock<std::shared_mutex> g(cacheMutex_);
    while (!userInputCache_.empty() && userInputCache_.size() >= limit) userInputCache_.erase(userInputCache_.begin());
    userInputCache_[digest] = chain.value();
  }
  return chain;
}

core::Result<std::string> Engine::EncryptWithKey(const std::string& key_material, const std::string& plain) {
  auto chain = userChain(key_material);
  if (!chain.ok()) return core::Errorf("EncryptWithKey %v", chain.err());
  // The local shared pointer keeps the chain alive even if another thread drops it from the cache
  // meanwhile.
  return encrypt(*(*chain)->latestItem(), plain);
}

core::Result<std::string> Engine::DecryptWithKey(const std::string& key_material, const std::string& cipher) {
  auto chain = userChain(key_material);
  if (!chain.ok()) return core::Errorf("DecryptWithKey %v", chain.err());
  return decrypt(**chain, cipher);
}

core::Error Engine::FileDecrypt(int, const std::string&, const std::string&) {
  return core::Error::New("Not Implemented");
}

core::Error Engine::FileEncrypt(int, const std::string&, const std::string&) {
  return core::Error::New("Not Implemented");
}

}  // namespace aeswithkey
