// The real `quarn` binary run as a child process for tests, with its
// standard output and error appended to a file. Every wait for it is bounded:
// a daemon that does not end in time fails the running test, naming its
// configuration and output file, and is killed; so is one still running on
// destruction.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/httpwire/httpwire.h"
#include "support/process_stop.h"

namespace quarnd_test {

class DaemonProcess {
 public:
  // program: the built daemon when empty; tests of this class give a
  // stand-in, run with the same arguments.
  DaemonProcess(const std::string& config, const std::string& out, const std::string& program = "");
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig and waits up to bound for the process to end. One that does not
  // fails the test and is killed. Returns its wait status.
  int Stop(int sig = SIGTERM, std::chrono::milliseconds bound = testsupport::kStopBound);
  // Waits up to bound for a process that ends by itself, as Stop does.
  int Wait(std::chrono::milliseconds bound = testsupport::kStopBound);
  // True when the process has ended by now (reaped).
  bool Ended(int* status);

 private:
  int Reap(int sig, std::chrono::milliseconds bound);

  std::string config_, out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Polls cond every 50 ms until it holds or the limit has passed; its last value.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Waits until the daemon answers on its socket or has ended.
bool WaitServing(DaemonProcess& p, const std::string& sock);

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// One answer read from a connection: its status, headers and body; error
// tells what went wrong instead ("EOF" when the daemon closed first).
struct Answer {
  int status = 0;
  httpwire::Headers headers;
  std::string body;
  std::string error;
};
Answer ReadAnswer(httpwire::Conn& conn, std::chrono::milliseconds wait = std::chrono::seconds(10));
// Dials sock, writes raw and reads one answer.
Answer Exchange(const std::string& sock, const std::string& raw,
                std::chrono::milliseconds wait = std::chrono::seconds(10));
// One request of the service API with a JSON body, as the client sends it:
// method and path below /v1.
Answer Call(const std::string& sock, const std::string& method, const std::string& path, const std::string& body,
            std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace quarnd_test
