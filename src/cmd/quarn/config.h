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

// Where the alarm module sends its alarms and keeps its file.
struct AlarmSettings {
  std::string URLs;  // broker URLs separated by ";"; empty: none
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;  // encrypted with the key chain
  std::string LocalIP;
  std::string ServerName;
  std::string File;  // empty: quarn-alarm.json in DataDir
};

// Timings of the daemon's cluster duties, in seconds.
struct Timings {
  int NodeTTL = 10;          // the node's liveness lease
  int RestoreTimeout = 150;  // a restore's wait for the node's answer; below the tool's 180
  int EngineRetry = 5;       // the pause between attempts to reach the cluster store
};

struct Config {
  std::string DataDir;
  std::string LogDir;  // empty: log on standard output
  int LogLevel = 5;
  std::string NodeName;  // empty: the host name
  std::string Address;   // the node's address in the node list
  std::string MountPoint;
  std::string Domain;
  int LockTimeout = 0;
  std::string PluginSocket;  // empty: quarn-plugin.sock in DataDir
  std::string PluginNamespace;
  DatastoreConfig Datastore;
  std::vector<DriverConfig> Drivers;
  AlarmSettings Alarm;
  Timings Timing;
};

// The embedded default configuration, as YAML text.
const std::string& DefaultConfigText();
// The default with the YAML text laid over it: keys present in text replace
// the default's values, lists are replaced whole, unknown keys are ignored.
core::Result<Config> ParseConfig(const std::string& text);
// The default laid under the file at path; an empty path gives the default.
core::Result<Config> LoadConfig(const std::string& path);

}  // namespace quarnd
