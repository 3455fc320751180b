#include "cmd/quarn/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace quarnd {

core::Error ClearStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Error();
    return core::Error::Sys("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return core::Errorf("%s exists and is not a socket", path);
  auto probe = httpwire::DialUnix(path, std::chrono::seconds(1));
  if (probe.ok()) return core::Errorf("a daemon already serves on %s", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Error::Sys("remove", path, errno);
  monitor::Infof("removed the stale socket %s", path);
  return core::Error();
}

core::Error Server::Start(const std::string& path) {
  if (core::Error err = ClearStaleSocket(path)) return err;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return core::Error::Sys("pipe", "", errno);
  // Only the owner may reach the socket: every caller is trusted with the
  // namespace it names. The mask covers the moment of creation, chmod the rest.
  mode_t old = ::umask(0177);
  auto fd = httpwire::ListenUnix(path, SOMAXCONN);
  ::umask(old);
  if (!fd.ok()) return fd.err();
  if (::chmod(path.c_str(), 0600) != 0) {
    core::Error err = core::Error::Sys("chmod", path, errno);
    ::close(*fd);
    ::unlink(path.c_str());
    return err;
  }
  listen_fd_ = *fd;
  path_ = path;
  started_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return core::Error();
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_ || stopping_.load()) return;
    stopping_ = true;
    // Idle connections see the end of input; a request in progress still gets its answer.
    for (auto& l : live_) l->conn->ShutdownRead();
  }
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = -1;
  ::unlink(path_.c_str());
}

void Server::AcceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      monitor::Errorf("poll on the service socket failed: %v", core::Error::Sys("poll", "", errno));
      return;
    }
    if (p[1].revents & POLLIN) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        monitor::Errorf("accept failed: %v", core::Error::Sys("accept", "", errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    Reap(false);
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    auto live = std::make_unique<Live>();
    live->conn = std::make_shared<httpwire::Conn>(fd);
    Live* raw = live.get();
    live_.push_back(std::move(live));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void Server::Reap(bool all) {
  std::list<std::unique_ptr<Live>> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (all || (*it)->done.load()) {
        gone.push_back(std::move(*it));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : gone) {
    if (l->thread.joinable()) l->thread.join();
  }
}

void Server::Serve(Live* live) {
  httpwire::Conn& conn = *live->conn;
  const httpwire::Limits limits;
  for (;;) {
    auto req = httpwire::ReadRequest(conn, httpwire::Forever(), limits);
    if (!req.ok()) {
      if (req.err().message() != "EOF" && !stopping_.load()) {
        // A request that cannot be read ends its connection with a 400.
        httpwire::Headers h = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
        (void)conn.WriteAll(httpwire::FormatResponse(400, h, "400 Bad Request"),
                            httpwire::After(std::chrono::seconds(10)));
      }
      break;
    }
    // The caller is who its headers say: the socket admits its owner only.
    const std::string* ns = httpwire::FindHeader(req->headers, "X-Namespace-Id");
    const std::string* token = httpwire::FindHeader(req->headers, "Authorization");
    auth::Tenant who(ns ? *ns : std::string(), token ? *token : std::string());
    monitor::Debugf("request %s %s", req->method, req->target);
    Reply reply;
    try {
      reply = router_.Dispatch(req->method, req->target, who, req->body);
    } catch (const std::exception& e) {
      monitor::Errorf("handler of %s %s failed: %s", req->method, req->target, std::string(e.what()));
      reply = Reply{500, "internal error", false};
    }
    httpwire::Headers h = {{"Content-Type", reply.json ? "application/json" : "text/plain; charset=utf-8"}};
    if (req->close) h.push_back({"Connection", "close"});
    if (conn.WriteAll(httpwire::FormatResponse(reply.status, h, reply.body),
                      httpwire::After(std::chrono::seconds(60)))) {
      break;
    }
    if (req->close) break;
  }
  ::shutdown(conn.fd(), SHUT_RDWR);
  live->done = true;
}

}  // namespace quarnd
