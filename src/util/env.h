// The host as the engine sees it: the programs it runs, the kernel mount
// table and the clock. Every external command and every read of the mount
// table goes through the current Env; the real one works on this node, and a
// test installs its own (ScopedEnv) to steer the host or to make it fail
// without root, devices or the programs themselves.
//
// Objects the daemon builds take an Env through their options; code made by
// registries (drivers, backends) finds the current one with CurrentEnv().
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace util {

// One run of an external program: no shell is involved, so an argument holding
// blanks or shell characters reaches the program unchanged. The program name
// is looked up in PATH unless it holds a slash.
struct Command {
  std::string name;
  std::vector<std::string> args;
  // Above 0: the started process (only that process) gets SIGKILL when it
  // expires. 0: no bound.
  std::chrono::milliseconds timeout{0};
};

// What a run gave. The child runs with LC_ALL=C whatever the node's locale:
// the texts read from a command (reports and error messages) are the
// untranslated ones that the callers match.
struct CommandResult {
  std::string out;         // complete standard output
  std::string err;         // complete standard error
  bool started = false;    // the program was found and started
  bool timed_out = false;  // the time-out expired before the run ended
  int exit_code = -1;      // the exit status; -1 when the program did not exit (not started, killed)
  // start failure, "exit status N", "signal: killed"; empty on success
  core::Error run_error;

  bool ok() const { return !run_error; }
};

// The mount tables (texts in the form of /proc/<pid>/mountinfo) of this
// process's mount namespace and of each other mount namespace that a process
// of the node is in, one table per namespace; and why each namespace whose
// table could not be read was not (it may hold anything).
struct MountNamespaceTables {
  std::string own;
  std::vector<std::string> others;
  std::vector<std::string> unreadable = {};
};

class Env {
 public:
  virtual ~Env() = default;

  // Runs the command to its end (or its time-out).
  virtual CommandResult Run(const Command& cmd) = 0;
  // The text of the kernel's mount table (/proc/mounts).
  virtual core::Result<std::string> MountTable() = 0;
  // The wall clock.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // The mount tables of the node's mount namespaces.
  virtual core::Result<MountNamespaceTables> MountNamespaces() = 0;

  // The real host of this process; never deleted.
  static Env* Real();
};

// An Env that hands every call to another one: a test derives from it and
// overrides only what it steers.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  CommandResult Run(const Command& cmd) override { return target_->Run(cmd); }
  core::Result<std::string> MountTable() override { return target_->MountTable(); }
  std::chrono::system_clock::time_point Now() override { return target_->Now(); }
  core::Result<MountNamespaceTables> MountNamespaces() override { return target_->MountNamespaces(); }
  Env* target() const { return target_; }

 private:
  Env* target_;
};

// The installed Env; the real host unless a ScopedEnv is alive.
Env& CurrentEnv();

// Installs env as the current one for its lifetime; the one before comes back
// at its end. Scopes nest; they are made and ended by one thread while no
// other thread of the process is inside the engine (tests).
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace util
