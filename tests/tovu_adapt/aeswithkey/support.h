// Helpers of the key-chain tests: temporary key directories and fixtures.
#pragma once

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "support/tree_paths.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"

namespace keytest {

inline std::string FixtureDir() { return testsupport::SourcePath("/tests/tovu_adapt/aeswithkey/fixtures"); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline nlohmann::json Vectors() { return nlohmann::json::parse(ReadFile(FixtureDir() + "/vectors.json")); }

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The cipher text of a vector as it travels (hexadecimal text or raw bytes).
inline std::string CipherOf(const nlohmann::json& v) {
  if (v.contains("cipher_text")) return v["cipher_text"].get<std::string>();
  return Unhex(v["cipher_raw_hex"].get<std::string>());
}

using TempDir = testsupport::TempDir;

// Copies a fixture key directory into dir.
inline void CopyKeys(const std::string& fixture, const std::string& dir) {
  for (const char* name : {"root.key", "common_shared.key"}) {
    WriteFile(dir + "/" + name, ReadFile(FixtureDir() + "/" + fixture + "/" + name));
  }
}

inline void SetCryptoPath(const std::string& dir) {
  std::lock_guard<std::mutex> g(aeswithkey::CryptoPathMutex());
  if (dir.empty()) {
    ::unsetenv("PAAS_CRYPTO_PATH");
  } else {
    ::setenv("PAAS_CRYPTO_PATH", dir.c_str(), 1);
  }
}

// Recomputes the checksum of the record at offset off after a change.
inline void FixChecksum(std::string& data, std::size_t off) {
  SHA256(reinterpret_cast<const unsigned char*>(data.data() + off), 992,
         reinterpret_cast<unsigned char*>(data.data() + off + 992));
}

inline void PutU32(std::string& data, std::size_t off, uint32_t v) {
  data[off] = static_cast<char>(v >> 24);
  data[off + 1] = static_cast<char>(v >> 16);
  data[off + 2] = static_cast<char>(v >> 8);
  data[off + 3] = static_cast<char>(v);
}

// Sets the modification time of a file to the given seconds since 1970.
inline void SetMtime(const std::string& path, time_t seconds, long nanos = 0) {
  struct timespec ts[2];
  ts[0].tv_sec = seconds;
  ts[0].tv_nsec = nanos;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace keytest
