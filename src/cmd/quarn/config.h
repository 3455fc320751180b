// The daemon's configuration: a YAML file laid over the embedded default.
// It names files (TLS certificates, keys) by path only; key material never
// appears in it.
#pragma once

#include <string>
#include <vector>

#include "configs/config.h"
#include "core/error.h"

namespace quarnd {

// Pools and the cluster store are configured in the engine's own records.
using PoolConfig = configs::PoolConfig;
using DatastoreConfig = configs::DatastoreConfig;

// A configured driver: its name and its pools.
struct DriverConfig {
  std::string Name;
  std::vector<PoolConfig> Pools;
};

struct Config {
  std::string DataDir;
  std::string LogDir;  // empty: log on standard output
  int LogLevel = 5;
  std::string NodeName;  // empty: the host name
  std::string MountPoint;
  std::string Domain;
  int LockTimeout = 0;
  std::string PluginSocket;  // empty: quarn-plugin.sock in DataDir
  std::string PluginNamespace;
  DatastoreConfig Datastore;
  std::vector<DriverConfig> Drivers;
};

// The embedded default configuration, as YAML text.
const std::string& DefaultConfigText();
// The default with the YAML text laid over it: keys present in text replace
// the default's values, lists are replaced whole, unknown keys are ignored.
core::Result<Config> ParseConfig(const std::string& text);
// The default laid under the file at path; an empty path gives the default.
core::Result<Config> LoadConfig(const std::string& path);

}  // namespace quarnd
