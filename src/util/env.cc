/*
 * Supplies the real host behind Env and holds the pointer to the installed one: ScopedEnv swaps
 * g_current, and CurrentEnv reads it on each call, with null meaning the real host.
 */
#include "util/env.h"

#include <atomic>

#include "core/file.h"
#include "util/mount_namespaces.h"
#include "util/run.h"

namespace util {

namespace {

class RealEnv : public Env {
 public:
  CommandResult Run(const Command& cmd) override { return RunCommand(cmd.name, cmd.args, cmd.timeout); }
  core::Result<std::string> MountTable() override { return core::ReadFile("/proc/mounts"); }
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  core::Result<MountNamespaceTables> MountNamespaces() override { return ReadMountNamespaceTables("/proc"); }
};

std::atomic<Env*> g_current{nullptr};

}  // namespace

Env* Env::Real() {
  static Env* const real = new RealEnv();
  return real;
}

Env& CurrentEnv() {
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? *env : *Env::Real();
}

ScopedEnv::ScopedEnv(Env* env) : previous_(g_current.exchange(env, std::memory_order_acq_rel)) {}

// Puts back what the constructor swapped out, so nested scopes must end in reverse order or an
// ended Env may become current again.
ScopedEnv::~ScopedEnv() { g_current.store(previous_, std::memory_order_release); }

}  // namespace util
