/*
 * Builds the configuration in layers: the built-in YAML text is applied to an empty Config, the
 * caller's text is laid over it, and the merged result is checked. Both layers go through Apply
 * and Overlay, so defaults and user settings obey the same rules. A key that is absent or null
 * keeps the value from the layer below, while a value of the wrong kind fails the whole load.
 */
#include "cmd/quarn/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "core/file.h"
#include "core/fmt.h"

namespace quarnd {

namespace {

// This text is parsed on each load like a user's file, so a syntax error or a wrong kind in it
// would make each load fail. Its comment lines are part of the string that DefaultConfigText
// returns.
const char kDefault[] = R"(# quarn daemon configuration.
# Files are named by path only: certificates and keys stay in their files.
datadir: /var/lib/quarn
logdir: /var/log/quarn
loglevel: 5
# The node's name in the cluster; empty means the host name.
nodename: ""
# The node's address shown in the node list.
address: ""
# Base directory of the volumes' mount paths.
mountpoint: /var/lib/quarn/volumes
# Store name: the third element of every cluster-store key.
domain: quarn
# The container engine's volume-plugin socket; empty means quarn-plugin.sock
# in the data directory.
pluginsocket: ""
# The namespace of the volumes that plugin requests make and use.
pluginnamespace: docker
locktimeout: 120
datastore:
  type: etcd
  version: v3
  endpoints:
    - http://127.0.0.1:2379
  tlsenable: false
  certfile: /etc/quarn/tls/client.crt
  cafile: /etc/quarn/tls/ca.crt
  keyfile: /etc/quarn/tls/client.key
  servername: ""
drivers:
  - name: blockdev
    pools: []
# The alarm broker (URLs separated by ";"; none: alarms stay in the file).
alarm:
  urls: ""
  cafile: ""
  certfile: ""
  keyfile: ""
  localip: ""
  servername: ""
  # empty: quarn-alarm.json in the data directory
  file: ""
# Seconds: the node's liveness lease, a restore's wait for the node's answer
# (below the tool's 180), the pause between attempts to reach the store.
timings:
  nodettl: 10
  restoretimeout: 150
  engineretry: 5
)";

// Reads one scalar when the key is present; a wrong kind is an error.
template <class T>
core::Error Read(const YAML::Node& node, const char* key, T& out, const std::string& where) {
  // Indexing a const node does not insert the key, so looking up a missing one leaves the document
  // unchanged.
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return core::Error();
  try {
    // A failed conversion throws before the assignment, so out keeps its value. The prefix and key
    // form the path in the message: a bad version in the datastore section starts with "config:
    // datastore.version: ".
    out = v.as<T>();
  } catch (const YAML::Exception& e) {
    return core::Errorf("config: %s%s: %s", where, key, std::string(e.what()));
  }
  return core::Error();
}

core::Error ReadStrings(const YAML::Node& node, const char* key, std::vector<std::string>& out,
                        const std::string& where) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return core::Error();
  if (!v.IsSequence()) return core::Errorf("config: %s%s: not a list", where, key);
  // A given list replaces the default instead of extending it: one user endpoint leaves exactly
  // that endpoint, and an empty list leaves none. Clearing comes after the kind check, so a value
  // that is not a list changes nothing.
  out.clear();
  for (const auto& item : v) {
    try {
      out.push_back(item.as<std::string>());
    } catch (const YAML::Exception& e) {
      return core::Errorf("config: %s%s: %s", where, key, std::string(e.what()));
    }
  }
  return core::Error();
}

// Wrong scalars do not stop the walk: keep remembers the first error and the remaining keys are
// still read. A section of the wrong kind returns at once. On an error the Config may be partly
// changed, so callers must discard it, as ParseConfig does.
core::Error Overlay(const YAML::Node& root, Config& c) {
  // Empty text parses to a null node, which is how an empty user layer leaves the defaults
  // untouched.
  if (!root || root.IsNull()) return core::Error();
  if (!root.IsMap()) return core::Error::New("config: the document is not a map");
  core::Error err;
  auto keep = [&](core::Error e) {
    if (!err) err = std::move(e);
  };
  keep(Read(root, "datadir", c.DataDir, ""));
  keep(Read(root, "logdir", c.LogDir, ""));
  keep(Read(root, "loglevel", c.LogLevel, ""));
  keep(Read(root, "nodename", c.NodeName, ""));
  keep(Read(root, "address", c.Address, ""));
  keep(Read(root, "mountpoint", c.MountPoint, ""));
  keep(Read(root, "domain", c.Domain, ""));
  keep(Read(root, "locktimeout", c.LockTimeout, ""));
  keep(Read(root, "pluginsocket", c.PluginSocket, ""));
  keep(Read(root, "pluginnamespace", c.PluginNamespace, ""));
  // Sections merge key by key: a datastore section that sets only the type still has version v3
  // from the defaults.
  if (YAML::Node ds = root["datastore"]; ds && !ds.IsNull()) {
    if (!ds.IsMap()) return core::Error::New("config: datastore: not a map");
    DatastoreConfig& d = c.Datastore;
    keep(Read(ds, "type", d.Type, "datastore."));
    keep(Read(ds, "version", d.Version, "datastore."));
    keep(ReadStrings(ds, "endpoints", d.Endpoints, "datastore."));
    keep(Read(ds, "tlsenable", d.TLSEnable, "datastore."));
    keep(Read(ds, "certfile", d.CertFile, "datastore."));
    keep(Read(ds, "cafile", d.CAFile, "datastore."));
    keep(Read(ds, "keyfile", d.KeyFile, "datastore."));
    keep(Read(ds, "servername", d.ServerName, "datastore."));
  }
  if (YAML::Node al = root["alarm"]; al && !al.IsNull()) {
    if (!al.IsMap()) return core::Error::New("config: alarm: not a map");
    AlarmSettings& a = c.Alarm;
    keep(Read(al, "urls", a.URLs, "alarm."));
    keep(Read(al, "cafile", a.CAFile, "alarm."));
    keep(Read(al, "certfile", a.CertFile, "alarm."));
    keep(Read(al, "keyfile", a.KeyFile, "alarm."));
    keep(Read(al, "localip", a.LocalIP, "alarm."));
    keep(Read(al, "servername", a.ServerName, "alarm."));
    keep(Read(al, "file", a.File, "alarm."));
  }
  if (YAML::Node t = root["timings"]; t && !t.IsNull()) {
    if (!t.IsMap()) return core::Error::New("config: timings: not a map");
    keep(Read(t, "nodettl", c.Timing.NodeTTL, "timings."));
    keep(Read(t, "restoretimeout", c.Timing.RestoreTimeout, "timings."));
    keep(Read(t, "engineretry", c.Timing.EngineRetry, "timings."));
  }
  if (YAML::Node drivers = root["drivers"]; drivers && !drivers.IsNull()) {
    if (!drivers.IsSequence()) return core::Error::New("config: drivers: not a list");
    // Drivers are replaced as a whole, not merged by name: a user list with one other driver drops
    // the default blockdev entry. Without a drivers key, or with a null one, the default list
    // stays.
    c.Drivers.clear();
    for (const auto& dn : drivers) {
      if (!dn.IsMap()) return core::Error::New("config: drivers: an entry is not a map");
      DriverConfig drv;
      keep(Read(dn, "name", drv.Name, "drivers."));
      if (YAML::Node pools = dn["pools"]; pools && !pools.IsNull()) {
        if (!pools.IsSequence()) return core::Error::New("config: drivers.pools: not a list");
        for (const auto& pn : pools) {
          if (!pn.IsMap()) return core::Error::New("config: drivers.pools: an entry is not a map");
          // Each entry starts from a new PoolConfig, so a key left out takes that type's initial
          // value and nothing carries over from the pool before it.
          PoolConfig p;
          keep(Read(pn, "name", p.Name, "drivers.pools."));
          keep(Read(pn, "devices", p.Devices, "drivers.pools."));
          keep(Read(pn, "priority", p.Priority, "drivers.pools."));
          keep(Read(pn, "entrust", p.Entrust, "drivers.pools."));
          keep(Read(pn, "stripe", p.Stripe, "drivers.pools."));
          drv.Pools.push_back(std::move(p));
        }
      }
      c.Drivers.push_back(std::move(drv));
    }
  }
  return err;
}

// Turns a YAML syntax exception into an error value, so malformed text reaches the caller as a
// normal failure.
core::Error Apply(const std::string& text, Config& c) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return core::Errorf("config: %s", std::string(e.what()));
  }
  return Overlay(root, c);
}

}  // namespace

const std::string& DefaultConfigText() {
  static const std::string text(kDefault);
  return text;
}

core::Result<Config> ParseConfig(const std::string& text) {
  Config c;
  if (core::Error err = Apply(DefaultConfigText(), c)) return err;
  if (core::Error err = Apply(text, c)) return err;
  // The checks run on the merged result because a quoted empty string is a value and not null: a
  // user's datadir of "" does replace the default and is caught only here.
  if (c.DataDir.empty()) return core::Error::New("config: datadir must not be empty");
  // without one, the plugin's listing would take in every namespace
  if (c.PluginNamespace.empty()) return core::Error::New("config: pluginnamespace must not be empty");
  const Timings& t = c.Timing;
  // Zero and negative durations are refused, while 1 is accepted.
  if (t.NodeTTL < 1 || t.EngineRetry < 1) {
    return core::Error::New("config: timings: nodettl and engineretry must be at least 1 second");
  }
  // the tool gives up after 180 seconds: a restore ends with its own error first
  if (t.RestoreTimeout < 1 || t.RestoreTimeout > 170) {
    // The limit of 170 leaves ten seconds before the tool gives up; the default of 150 leaves
    // thirty.
    return core::Error::New("config: timings.restoretimeout must be from 1 to 170 seconds");
  }
  return c;
}

// An empty path means the defaults alone, with no file read. A path that is given but cannot be
// read is an error and does not fall back to the defaults.
core::Result<Config> LoadConfig(const std::string& path) {
  if (path.empty()) return ParseConfig("");
  auto text = core::ReadFile(path);
  if (!text.ok()) return text.err();
  return ParseConfig(*text);
}

}  // namespace quarnd
