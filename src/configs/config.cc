/*
 * Converts pool lists between YAML text and structs, and holds the process-wide configuration.
 * Reading takes a YAML sequence item by item through the converter below, and parse or type
 * failures come back as an Error instead of an exception. The global pointer is read and replaced
 * under one mutex; a reader gets its own shared_ptr, so a later replacement leaves the object it
 * holds alive.
 */
#include "configs/config.h"

#include <yaml-cpp/yaml.h>

#include <mutex>

namespace YAML {
template <>
struct convert<configs::PoolConfig> {
  static bool decode(const Node& node, configs::PoolConfig& p) {
    // Returning false makes as<PoolConfig>() throw, which UnmarshalPoolConfigs turns into an
    // Error.
    if (!node.IsMap()) return false;
    if (node["name"]) p.Name = node["name"].as<std::string>();
    if (node["devices"]) p.Devices = node["devices"].as<std::string>();
    if (node["priority"]) p.Priority = node["priority"].as<int>();
    if (node["entrust"]) p.Entrust = node["entrust"].as<bool>();
    if (node["stripe"]) p.Stripe = node["stripe"].as<bool>();
    return true;
  }
  static Node encode(const configs::PoolConfig& p) {
    Node node;
    node["name"] = p.Name;
    node["devices"] = p.Devices;
    node["priority"] = p.Priority;
    node["entrust"] = p.Entrust;
    node["stripe"] = p.Stripe;
    return node;
  }
};
}  // namespace YAML

namespace configs {

namespace {
std::mutex g_mu;
std::shared_ptr<const Config> g_config;
}  // namespace

core::Result<std::vector<PoolConfig>> UnmarshalPoolConfigs(const std::string& yaml_text) {
  std::vector<PoolConfig> pools;
  try {
    YAML::Node root = YAML::Load(yaml_text);
    if (!root || root.IsNull()) return pools;
    if (!root.IsSequence()) return core::Error::New("yaml: pool list is not a sequence");
    for (const auto& item : root) {
      if (item.IsNull()) {
        // A bare dash in the list still counts as a pool, with default fields.
        pools.emplace_back();
        continue;
      }
      pools.push_back(item.as<PoolConfig>());
    }
  } catch (const YAML::Exception& e) {
    return core::Error::New(std::string("yaml: ") + e.what());
  }
  return pools;
}

std::string MarshalPoolConfigs(const std::vector<PoolConfig>& pools) {
  YAML::Node root(YAML::NodeType::Sequence);
  for (const auto& p : pools) root.push_back(p);
  YAML::Emitter out;
  out << root;
  return out.c_str();
}

std::shared_ptr<const Config> GConfig() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_config;
}

void SetGConfig(std::shared_ptr<const Config> config) {
  std::lock_guard<std::mutex> g(g_mu);
  g_config = std::move(config);
}

void ResetGConfigForTest() { SetGConfig(nullptr); }

}  // namespace configs
