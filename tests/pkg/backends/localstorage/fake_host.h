// A host for the LVM backend's tests (util::Env): commands a test scripts get
// its answer, every other command goes to the real host (or, without one,
// fails as a program that is not installed); the mount table is a text or a
// failure the test gives, else the real one. Every command is recorded.
// Installed for a scope with util::ScopedEnv; Run may be called from any
// thread (its mutex guards the script and the calls).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/env.h"

namespace localstorage {

class FakeHost : public util::EnvWrapper {
 public:
  using Script = std::function<util::CommandResult(const util::Command&)>;
  using Argv = std::vector<std::string>;

  // pass_through: unscripted commands run on the real host.
  explicit FakeHost(bool pass_through = false) : EnvWrapper(util::Env::Real()), pass_through_(pass_through) {}

  // What a program answers (the newest script for it wins).
  void On(const std::string& program, Script script) {
    std::lock_guard<std::mutex> l(mu_);
    scripts_[program] = std::move(script);
  }
  void On(const std::string& program, util::CommandResult answer) {
    On(program, [answer](const util::Command&) { return answer; });
  }

  // What every program without a script of its own answers.
  void OnOthers(util::CommandResult answer) {
    std::lock_guard<std::mutex> l(mu_);
    others_ = std::move(answer);
  }

  // The mount table: a text, a failure, or a function (called at each read).
  void SetMountTable(std::string text) {
    mount_table_ = [text] { return core::Result<std::string>(text); };
  }
  void FailMountTable(const std::string& why) {
    mount_table_ = [why] { return core::Result<std::string>(core::Error::New(why)); };
  }
  void SetMountTable(std::function<core::Result<std::string>()> fn) { mount_table_ = std::move(fn); }

  // Every command run so far (program first), and the commands themselves.
  std::vector<Argv> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Argv> out;
    for (const auto& c : calls_) {
      Argv argv = {c.name};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      out.push_back(std::move(argv));
    }
    return out;
  }
  std::vector<util::Command> Commands() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  // A run that ended with the exit status and output.
  static util::CommandResult Exit(int code, std::string out = "", std::string err = "") {
    util::CommandResult r;
    r.started = true;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    if (code != 0) r.run_error = core::Error::New("exit status " + std::to_string(code));
    return r;
  }
  // A run killed by its time-out, as the real host reports it.
  static util::CommandResult TimedOut(std::string err = "") {
    util::CommandResult r;
    r.started = true;
    r.timed_out = true;
    r.err = std::move(err);
    r.run_error = core::Error::New("signal: killed");
    return r;
  }

  util::CommandResult Run(const util::Command& cmd) override {
    Script script;
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(cmd);
      if (auto it = scripts_.find(cmd.name); it != scripts_.end()) script = it->second;
    }
    if (script) return script(cmd);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (others_) return *others_;
    }
    if (pass_through_) return EnvWrapper::Run(cmd);
    util::CommandResult r;
    r.run_error = core::Error::New("exec: \"" + cmd.name + "\": executable file not found in $PATH");
    return r;
  }

  core::Result<std::string> MountTable() override {
    if (mount_table_) return mount_table_();
    return EnvWrapper::MountTable();
  }

 private:
  const bool pass_through_;
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<util::Command> calls_;
  std::optional<util::CommandResult> others_;
  std::function<core::Result<std::string>()> mount_table_;
};

}  // namespace localstorage
