// Bounded stops of child processes (daemons, servers) for tests and
// benchmarks: a child that does not end in time is killed and reaped instead
// of holding its caller until an outer time-out. No test framework here: the
// callers report an overrun their own way.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace testsupport {

// How long a daemon may take to end after it was told to.
inline constexpr std::chrono::milliseconds kStopBound = std::chrono::seconds(30);

struct Reaped {
  int status = 0;        // the wait status (valid when reaped)
  bool reaped = false;   // the child is gone and waited for
  bool overran = false;  // it outlived the bound and was sent SIGKILL
};

// Waits up to bound for the child pid to end; one that outlives it is sent
// SIGKILL and waited for once more as long. A child that survives even that
// (stuck in the kernel) is left unreaped.
inline Reaped ReapWithin(pid_t pid, std::chrono::milliseconds bound) {
  Reaped out;
  auto poll_until = [&](std::chrono::steady_clock::time_point end) {
    for (;;) {
      pid_t r = ::waitpid(pid, &out.status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        out.reaped = true;
        return;
      }
      if (std::chrono::steady_clock::now() >= end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  poll_until(std::chrono::steady_clock::now() + bound);
  if (out.reaped) return out;
  out.overran = true;
  ::kill(pid, SIGKILL);
  poll_until(std::chrono::steady_clock::now() + bound);
  return out;
}

// Sends sig to the child pid and reaps it within bound (see ReapWithin).
inline Reaped StopWithin(pid_t pid, int sig, std::chrono::milliseconds bound = kStopBound) {
  ::kill(pid, sig);
  return ReapWithin(pid, bound);
}

// "30 s", or "300 ms" for a bound below a second.
inline std::string BoundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// What an overrun is told as: "<what> (pid <pid>[, <detail>]) did not stop
// within 30 s of SIGTERM; killed it"; with sig 0 (a process waited for to end
// by itself) "did not end within ...".
inline std::string OverrunText(const std::string& what, const std::string& detail, pid_t pid, int sig,
                               std::chrono::milliseconds bound, const Reaped& r) {
  std::string text = what + " (pid " + std::to_string(pid) + (detail.empty() ? "" : ", " + detail) + ") did not ";
  text +=
      sig != 0 ? "stop within " + BoundText(bound) + " of SIG" + ::sigabbrev_np(sig) : "end within " + BoundText(bound);
  return text + (r.reaped ? "; killed it" : "; not even SIGKILL ended it");
}

// StopWithin for programs without a test framework (benchmarks): an overrun
// is told on standard error, naming what was stopped.
inline Reaped StopTelling(pid_t pid, int sig, const std::string& what) {
  Reaped r = StopWithin(pid, sig);
  if (r.overran) std::fprintf(stderr, "%s\n", OverrunText(what, "", pid, sig, kStopBound, r).c_str());
  return r;
}

}  // namespace testsupport
