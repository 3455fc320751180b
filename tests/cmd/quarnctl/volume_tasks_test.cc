// The setup and removal tasks of "volume setup": retries, results, and
// failures of any kind reported through the queue instead of leaving a task.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "cmd/quarnctl/cli/volume_commands.h"
#include "cmd/quarnctl/utils/node.h"

namespace {

// Calls the setup and removal tasks in-process with functions supplied by the tests, so each try
// can succeed, return an error or throw on demand. Setup tasks put their results into shared lists
// and their final error into a queue, while the removal phase runs one task per volume and returns
// a single error. In both, an exception has to become an error message. The "retain" policy set
// here matters to the removal test, which expects it to be overridden.
utils::UserConfig Cfg(const std::string& name) {
  return utils::UserConfig{name, "1g", "ext4", "pool1", "/c/" + name, "", "retain", "", ""};
}

// The state a setup task writes to: the mutex is handed over together with the two result lists.
// Each case gets a fresh one, so results do not carry over.
struct TaskRun {
  std::mutex mu;
  std::vector<std::string> mount_dirs, volumes;
  cli::ErrorQueue errs;
};

TEST(VolumeTasks, SetupTriesThreeTimesAndReportsTheLastError) {
  struct Case {
    const char* what;
    // Try numbers start at 1. In "third try, pod" the calls with 1 and 2 fail and 3 succeeds, so
    // the error queue must end up empty.
    std::function<core::Result<std::string>(int)> attempt;  // by try number
    std::string model;
    int tries;
    std::vector<std::string> mount_dirs, volumes;
    std::string err;
  } cases[] = {
      {"first try",
       [](int) { return core::Result<std::string>(std::string("/m/a")); },
       "container",
       1,
       {"/m/a:/c/a"},
       {},
       ""},
      {"third try, pod",
       [](int n) {
         return n < 3 ? core::Result<std::string>(core::Errorf("fail %d", n))
                      : core::Result<std::string>(std::string("/m/a"));
       },
       "pod",
       3,
       {},
       {"a:/m/a"},
       ""},
      {"never",
       [](int n) { return core::Result<std::string>(core::Errorf("fail %d", n)); },
       "container",
       3,
       {},
       {},
       "fail 3"},
      {"throws, then works",
       [](int n) -> core::Result<std::string> {
         if (n == 1) throw std::runtime_error("boom");
         return std::string("/m/a");
       },
       "container",
       2,
       {"/m/a:/c/a"},
       {},
       ""},
      {"always throws",
       [](int) -> core::Result<std::string> { throw std::runtime_error("boom"); },
       "container",
       3,
       {},
       {},
       "setup volume a failed: boom"},
      {"throws something else",
       [](int) -> core::Result<std::string> { throw 42; },
       "pod",
       3,
       {},
       {},
       "setup volume a failed"},
  };
  for (const auto& c : cases) {
    TaskRun run;
    int tries = 0;
    std::string model_seen;
    cli::SetupFn fn = [&](utils::UserConfig& cfg, const std::string& instance) {
      EXPECT_EQ(instance, "ins1");
      // The model is a separate argument of the task, and this shows that the task copies it into
      // the configuration before calling the function.
      model_seen = cfg.Model;
      return c.attempt(++tries);
    };
    // Run on its own thread as the action does: nothing may leave it.
    std::thread t([&] {
      // An exception that escaped a thread function would call std::terminate and end the whole
      // test program, so the throwing cases also prove that the task catches everything, even an
      // int.
      cli::setupVolumeTaskWith(fn, Cfg("a"), c.model, run.mu, run.mount_dirs, run.volumes, run.errs, "ins1");
    });
    t.join();
    EXPECT_EQ(tries, c.tries) << c.what;
    EXPECT_EQ(model_seen, c.model) << c.what;
    EXPECT_EQ(run.mount_dirs, c.mount_dirs) << c.what;
    EXPECT_EQ(run.volumes, c.volumes) << c.what;
    auto errs = run.errs.Drain();
    if (c.err.empty()) {
      EXPECT_TRUE(errs.empty()) << c.what;
    } else {
      // One error for three failed tries: the earlier ones are dropped and the last is kept, here
      // "fail 3".
      ASSERT_EQ(errs.size(), 1u) << c.what;
      EXPECT_EQ(errs[0].message(), c.err) << c.what;
    }
  }
}

TEST(VolumeTasks, RemovalPhaseForcesDeleteAndKeepsTheFirstError) {
  // The socket does not exist, and that does no harm: the functions below ignore the client, which
  // is needed just to make the call.
  auto client = utils::NewQuarnClientAt([] { return std::string("/nonexistent/quarn.sock"); }, "mirot", 1);
  std::vector<utils::UserConfig> cfgs = {Cfg("a"), Cfg("b"), Cfg("c"), Cfg("d")};

  std::mutex mu;
  std::set<std::string> seen;
  cli::RemoveFn ok = [&](client::QuarnClient&, utils::UserConfig cfg, const std::string& instance) {
    // The tasks may run at the same time, so access to the set is guarded.
    std::lock_guard<std::mutex> lock(mu);
    // The configurations say "retain", so seeing "delete" shows that the phase replaces the policy
    // before it calls the function.
    EXPECT_EQ(cfg.DeletePolicy, "delete");
    EXPECT_EQ(instance, "ins1");
    seen.insert(cfg.Name);
    return core::Error();
  };
  EXPECT_FALSE(cli::removalPhase(ok, *client, cfgs, "ins1"));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c", "d"}));
  // With no volumes to remove, the phase returns without an error.
  EXPECT_FALSE(cli::removalPhase(ok, *client, {}, "ins1"));

  // One failure, one exception, one foreign throw: the phase reports one of
  // them with ";" and every task ran to its end.
  std::atomic<int> ran{0};
  cli::RemoveFn bad = [&](client::QuarnClient&, utils::UserConfig cfg, const std::string&) -> core::Error {
    ++ran;
    if (cfg.Name == "a") return core::Error::New("device busy");
    if (cfg.Name == "b") throw std::runtime_error("boom");
    if (cfg.Name == "c") throw 7;
    return core::Error();
  };
  core::Error err = cli::removalPhase(bad, *client, cfgs, "ins1");
  // Read straight after the phase returns, without waiting, so the phase itself must have waited
  // for all four tasks, including those that came after a failure.
  EXPECT_EQ(ran.load(), 4);
  // Which failure is recorded first depends on timing, so any of the three will do. The whole
  // message has to match, so two errors joined together would fail the check.
  std::set<std::string> possible = {"device busy;", "remove volume b failed: boom;", "remove volume c failed;"};
  EXPECT_EQ(possible.count(err.message()), 1u) << err.message();
}

}  // namespace
