/*
 * Keeps a process-wide map from engine name to factory and holds g_mu for each access to it; New
 * looks a factory up and runs it to make an engine.
 */
#include "tovu_adapt/gcrypto/gcrypto.h"

#include <map>
#include <mutex>

#include "core/fmt.h"

namespace gcrypto {

namespace {
std::mutex g_mu;
std::map<std::string, InitFunc>& Registry() {
  static std::map<std::string, InitFunc> registry;
  return registry;
}
}  // namespace

core::Error Register(const std::string& name, InitFunc factory) {
  std::lock_guard<std::mutex> g(g_mu);
  auto& reg = Registry();
  if (reg.count(name) != 0) return core::Errorf("engine already registered %s", name);
  reg.emplace(name, std::move(factory));
  return core::Error();
}

core::Result<std::shared_ptr<Engine>> New(const std::string& name) {
  InitFunc factory;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto& reg = Registry();
    auto it = reg.find(name);
    if (it == reg.end()) return core::Errorf("no such algorithm %s", name);
    factory = it->second;
  }
  // Runs on a copy after g_mu is released, so a factory may itself call Register or New without
  // deadlocking.
  return factory();
}

void ResetForTest() {
  std::lock_guard<std::mutex> g(g_mu);
  Registry().clear();
}

}  // namespace gcrypto
