// The service configuration that the host process fills once before it builds
// any engine component, and the configured resource pools and drivers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace configs {

// What the cluster store and its client are built from.
struct DatastoreConfig {
  std::string Type;
  std::string Version;
  std::vector<std::string> Endpoints;
  bool TLSEnable = false;
  std::string CertFile;
  std::string CAFile;
  std::string KeyFile;
  std::string ServerName;
};

// One configured resource pool (YAML keys "name", "devices", "priority",
// "entrust", "stripe"; a missing key leaves the zero value).
struct PoolConfig {
  std::string Name;
  std::string Devices;
  int Priority = 0;
  bool Entrust = false;
  bool Stripe = false;

  friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};

// One configured driver. The engine reads only its pools; the host may keep
// more about a driver on its side.
struct DriverConfig {
  std::vector<PoolConfig> Pools;
};

// Reads a YAML list of pools. An empty text gives an empty list.
core::Result<std::vector<PoolConfig>> UnmarshalPoolConfigs(const std::string& yaml_text);
// Writes the pools as a YAML list that UnmarshalPoolConfigs reads back.
std::string MarshalPoolConfigs(const std::vector<PoolConfig>& pools);

// The service configuration. The host fills it and the engine only reads it.
class Config {
 public:
  Config() = default;
  Config(std::string mount_point, std::string domain, DatastoreConfig storage, int lock_timeout, std::string node_name,
         std::vector<DriverConfig> drivers, std::string data_dir = std::string())
      : DriverConfigs(std::move(drivers)),
        mount_point_(std::move(mount_point)),
        domain_(std::move(domain)),
        storage_(std::move(storage)),
        lock_timeout_(lock_timeout),
        node_name_(std::move(node_name)),
        data_dir_(std::move(data_dir)) {}

  // The directory below which the volumes' base mount paths are made.
  const std::string& MountPoint() const { return mount_point_; }
  // The host's data directory, below which the tool keeps its mount
  // directories; empty when the host names none.
  const std::string& DataDir() const { return data_dir_; }
  // The store name: the third element of every cluster-store key.
  const std::string& GetDomain() const { return domain_; }
  const DatastoreConfig& StorageConfig() const { return storage_; }
  // Seconds; the cluster store keeps the larger of it and 120.
  int LockTimeout() const { return lock_timeout_; }
  const std::string& NodeName() const { return node_name_; }

  std::vector<DriverConfig> DriverConfigs;

 private:
  std::string mount_point_;
  std::string domain_;
  DatastoreConfig storage_;
  int lock_timeout_ = 0;
  std::string node_name_;
  std::string data_dir_;
};

// The process-wide configuration: set once by the host before the engine
// starts, read without further locking afterwards. Empty until set.
std::shared_ptr<const Config> GConfig();
void SetGConfig(std::shared_ptr<const Config> config);
// For tests: forget the configuration.
void ResetGConfigForTest();

}  // namespace configs
