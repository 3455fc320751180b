// Registry of crypto engines by name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace gcrypto {

// A crypto engine: encrypts and decrypts texts with a key chain.
class Engine {
 public:
  virtual ~Engine() = default;
  // Decrypts with the shared key chain; the domain is not used.
  virtual core::Result<std::string> Decrypt(int domain, const std::string& cipher) = 0;
  // Decrypts with a key chain made from caller-supplied plain key material.
  virtual core::Result<std::string> DecryptWithKey(const std::string& key_material, const std::string& cipher) = 0;
  // Encrypts with the newest shared work material; the domain is not used.
  virtual core::Result<std::string> Encrypt(int domain, const std::string& plain) = 0;
  // Encrypts with the newest item of caller-supplied plain key material.
  virtual core::Result<std::string> EncryptWithKey(const std::string& key_material, const std::string& plain) = 0;
  virtual core::Error FileDecrypt(int domain, const std::string& source, const std::string& target) = 0;
  virtual core::Error FileEncrypt(int domain, const std::string& source, const std::string& target) = 0;
};

using InitFunc = std::function<core::Result<std::shared_ptr<Engine>>()>;

// Adds the factory under name; a name already present fails with
// "engine already registered <name>" and keeps the first factory.
core::Error Register(const std::string& name, InitFunc factory);

// Calls the factory registered under name.
core::Result<std::shared_ptr<Engine>> New(const std::string& name);

// For tests: forgets every registered factory.
void ResetForTest();

}  // namespace gcrypto
