/*
 * Runs a daemon binary as a child of the test and talks HTTP to it over its unix socket. The
 * constructor spawns it with both output streams going to one file; Stop, Wait and the destructor
 * go through Reap, while Ended polls without blocking. They share reaped_ and status_, so the
 * child is collected once and its wait status stays available. WaitServing tells when the socket
 * takes connections; Call then builds a request for Exchange, which reads the reply with
 * ReadAnswer.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/httpwire/httpwire.h"
#include "support/child_process.h"
#include "support/tree_paths.h"

namespace quarnd_test {

DaemonProcess::DaemonProcess(const std::string& config, const std::string& out, const std::string& program)
    : config_(config), out_(out) {
  std::string bin = program.empty() ? testsupport::BinaryPath("/bin/quarn") : program;
  // Append mode keeps what an earlier run wrote to the same file; the parent's descriptor is
  // closed again after the spawn.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The daemon ends with the test program, also one that is stopped or crashes.
  pid_ = testsupport::SpawnChild([&] {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The daemon starts with the standard three descriptors only.
    ::close_range(3, ~0U, 0);
    ::execl(bin.c_str(), bin.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
  });
  if (fd >= 0) ::close(fd);
}

DaemonProcess::~DaemonProcess() {
  // A child already collected gets no signal, since its pid may belong to another process by now.
  if (pid_ > 0 && !reaped_) Reap(SIGKILL, testsupport::kStopBound);
}

int DaemonProcess::Stop(int sig, std::chrono::milliseconds bound) { return Reap(sig, bound); }

int DaemonProcess::Wait(std::chrono::milliseconds bound) { return Reap(0, bound); }

int DaemonProcess::Reap(int sig, std::chrono::milliseconds bound) {
  // A later call sends nothing and returns the status kept from the first; without a child that is
  // the initial 0.
  if (reaped_ || pid_ <= 0) return status_;
  if (sig != 0) ::kill(pid_, sig);
  testsupport::Reaped r = testsupport::ReapWithin(pid_, bound);
  reaped_ = r.reaped;
  status_ = r.status;
  if (r.overran)
    ADD_FAILURE() << testsupport::OverrunText("the daemon of " + config_, "output in " + out_, pid_, sig, bound, r);
  return status_;
}

bool DaemonProcess::Ended(int* status) {
  if (reaped_) {
    *status = status_;
    return true;
  }
  // WNOHANG returns 0 at once while the child still runs, and the caller's status then holds
  // nothing usable.
  pid_t r = ::waitpid(pid_, status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = *status;
  }
  return reaped_;
}

bool WaitServing(DaemonProcess& p, const std::string& sock) {
  // 3000 rounds with a 10 ms pause each give the daemon at least 30 s; one that has ended stops
  // the loop early.
  for (int i = 0; i < 3000; ++i) {
    int status;
    if (p.Ended(&status)) return false;
    if (httpwire::DialUnix(sock, std::chrono::seconds(1)).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

Answer ReadAnswer(httpwire::Conn& conn, std::chrono::milliseconds wait) {
  Answer out;
  // One deadline covers head and body together, so a slow head leaves less time for the body.
  httpwire::Deadline deadline = httpwire::After(wait);
  auto head = conn.ReadHead(deadline, 1 << 16);
  if (!head.ok()) {
    out.error = head.err().message();
    return out;
  }
  auto parsed = httpwire::ParseResponseHead(*head);
  if (!parsed.ok()) {
    out.error = parsed.err().message();
    return out;
  }
  out.status = parsed->status;
  out.headers = parsed->headers;
  const std::string* len = httpwire::FindHeader(parsed->headers, "Content-Length");
  if (len == nullptr) {
    out.error = "no Content-Length";
    return out;
  }
  if (core::Error err = conn.ReadExact(out.body, std::stoul(*len), deadline)) out.error = err.message();
  return out;
}

Answer Exchange(const std::string& sock, const std::string& raw, std::chrono::milliseconds wait) {
  // Dialling, writing and reading each get the full wait, so one exchange can take up to about
  // three times it.
  auto conn = httpwire::DialUnix(sock, wait);
  if (!conn.ok()) {
    Answer out;
    out.error = conn.err().message();
    return out;
  }
  if (core::Error err = (*conn)->WriteAll(raw, httpwire::After(wait))) {
    Answer out;
    out.error = err.message();
    return out;
  }
  return ReadAnswer(**conn, wait);
}

Answer Call(const std::string& sock, const std::string& method, const std::string& path, const std::string& body,
            std::chrono::milliseconds wait) {
  return Exchange(sock,
                  method + " /v1" + path + " HTTP/1.1\r\nHost: \r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  wait);
}

}  // namespace quarnd_test
