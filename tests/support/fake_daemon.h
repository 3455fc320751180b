// A scripted stand-in for the quarn daemon on a real Unix socket: it records
// the raw bytes of every request and answers what the test says, including
// never answering and closing the connection without an answer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Binds a socket file at path that nobody listens on: what a daemon killed
// outright leaves behind, refusing every connection. Returns the bound
// descriptor (close it once the file is gone), or -1.
int StaleSocket(const std::string& path);

class FakeDaemon {
 public:
  struct Reply {
    enum class Kind { kAnswer, kRaw, kNever, kClose };
    Kind kind = Kind::kAnswer;
    int status = 200;
    std::string body;

    // An HTTP/1.1 answer with the status and a Content-Length body.
    static Reply Answer(int status, std::string body) { return {Kind::kAnswer, status, std::move(body)}; }
    // These exact bytes, then the connection is closed.
    static Reply Raw(std::string bytes) { return {Kind::kRaw, 0, std::move(bytes)}; }
    // Read the request and never answer (until the fake daemon stops).
    static Reply Never() { return {Kind::kNever, 0, {}}; }
    // Read the request and close the connection without an answer.
    static Reply Close() { return {Kind::kClose, 0, {}}; }
  };

  // Listens on socket_path at once; the socket file is removed by Stop.
  explicit FakeDaemon(std::string socket_path);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& path() const { return path_; }
  // The answers to the next requests, in order; after them the default.
  void Push(Reply r);
  void SetDefault(Reply r);
  // Answers from the request itself (raw head and body) when nothing was
  // pushed: for requests that arrive in no fixed order.
  void SetResponder(std::function<Reply(const std::string& request)> fn);
  // The raw bytes (head and body) of every request received so far, in order.
  std::vector<std::string> Requests();
  // Waits until n requests were received (false after the wait limit).
  bool WaitRequests(std::size_t n, int seconds = 30);
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  Reply Next(const std::string& request);

  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  Reply default_ = Reply::Answer(200, "null");
  std::function<Reply(const std::string&)> responder_;
  std::vector<std::string> requests_;
  std::list<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace testsupport
