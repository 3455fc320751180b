// Request rate of the daemon's server beside nginx (Debian's package), both
// serving the same small JSON answer on a Unix socket of their own, from 1,
// 8 and 64 concurrent clients, each client opening a new connection per
// request (as the tool does) or keeping one connection alive. The same load
// driver measures both; the target is a daemon rate of at least half of
// nginx's at every point. Without nginx installed only the daemon is measured.
//
// Run: build/bench-bin/bench_server [seconds per point, default 2]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the tool sends for "/v1/node/info", with a host name nginx accepts.
const std::string kRequest =
    "GET /v1/node/info HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Quarn-Client/1\r\nContent-Length: 4\r\n"
    "Context-Type: application/json\r\nX-Namespace-Id: mirot\r\n\r\nnull";

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (int tries = 0; tries < 1000; ++tries) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // listen queue full
  }
  ::close(fd);
  return -1;
}

// Sends the request and reads one answer; returns its body, or "" with *ok false.
std::string Exchange(int fd, bool* ok) {
  *ok = false;
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) return "";
  std::string buf;
  char tmp[4096];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return "";
    buf.append(tmp, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return "";
      std::string lower = buf.substr(0, head_end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find("content-length:");
      if (at == std::string::npos) return "";
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      head_end += 4;
    }
    if (buf.size() >= head_end + length) {
      *ok = true;
      return buf.substr(head_end, length);
    }
  }
}

struct Point {
  double rate = 0;
  unsigned long failures = 0;
};

// Runs clients for the given time; returns requests per second.
Point Measure(const std::string& sock, int clients, bool keep_alive, double seconds) {
  std::atomic<bool> go{false}, counting{false}, stop{false};
  std::atomic<unsigned long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      int fd = -1;
      while (!stop.load()) {
        if (fd < 0) fd = Dial(sock);
        bool ok = false;
        if (fd >= 0) Exchange(fd, &ok);
        if (!keep_alive || !ok) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
        if (counting.load()) (ok ? done : failed).fetch_add(1);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  auto start = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  return Point{static_cast<double>(done.load()) / elapsed, failed.load()};
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool WaitAnswering(const std::string& sock, std::string* body) {
  for (int i = 0; i < 500; ++i) {
    int fd = Dial(sock);
    if (fd >= 0) {
      bool ok = false;
      *body = Exchange(fd, &ok);
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  char tmpl[] = "/tmp/qsrvbenchXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string data = dir + "/data";
  std::string daemon_sock = data + "/quarn.sock";
  std::string nginx_sock = dir + "/nginx.sock";
  {
    std::ofstream out(dir + "/quarn.yml");
    out << "datadir: " << data << "\nlogdir: " << dir << "/log\nnodename: bench-node\n";
  }
  pid_t daemon = Spawn({std::string(QUARN_BINARY_DIR) + "/bin/quarn", "--config", dir + "/quarn.yml"}, dir + "/quarn.out");
  std::string answer;
  if (!WaitAnswering(daemon_sock, &answer)) {
    std::fprintf(stderr, "the daemon did not answer; see %s/quarn.out\n", dir.c_str());
    Stop(daemon);
    return 1;
  }

  // nginx answers the daemon's own JSON text for the same path.
  const std::string nginx_bin = "/usr/sbin/nginx";
  pid_t nginx = -1;
  if (::access(nginx_bin.c_str(), X_OK) == 0) {
    std::filesystem::create_directories(dir + "/nginx-tmp");
    std::ofstream conf(dir + "/nginx.conf");
    conf << "worker_processes auto;\n"  // as Debian's packaged configuration has it
         << "daemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/nginx-error.log;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << dir << "/nginx-tmp/body;\n  proxy_temp_path " << dir << "/nginx-tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/nginx-tmp/fcgi;\n  uwsgi_temp_path " << dir << "/nginx-tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/nginx-tmp/scgi;\n"
         << "  server {\n    listen unix:" << nginx_sock << ";\n"
         << "    location = /v1/node/info { default_type application/json; return 200 '" << answer << "'; }\n"
         << "  }\n}\n";
    conf.close();
    nginx = Spawn({nginx_bin, "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
    std::string nginx_answer;
    if (!WaitAnswering(nginx_sock, &nginx_answer) || nginx_answer != answer) {
      std::fprintf(stderr, "nginx did not answer the same text; see %s/nginx-error.log\n", dir.c_str());
      Stop(nginx);
      nginx = -1;
    }
  } else {
    std::printf("nginx is not installed (Debian package \"nginx\"): only the daemon is measured\n");
  }

  std::printf("answer: %s (%zu bytes); %.1f s per point; %u CPUs\n", answer.c_str(), answer.size(), seconds,
              std::thread::hardware_concurrency());
  std::printf("%-28s %8s %14s %14s %8s\n", "connections", "clients", "quarn req/s", "nginx req/s", "ratio");
  for (bool keep_alive : {false, true}) {
    for (int clients : {1, 8, 64}) {
      Point q = Measure(daemon_sock, clients, keep_alive, seconds);
      Point n;
      if (nginx > 0) n = Measure(nginx_sock, clients, keep_alive, seconds);
      char ratio[32] = "-";
      char nrate[32] = "-";
      if (nginx > 0) {
        std::snprintf(nrate, sizeof nrate, "%.0f", n.rate);
        std::snprintf(ratio, sizeof ratio, "%.2f", n.rate > 0 ? q.rate / n.rate : 0.0);
      }
      std::printf("%-28s %8d %14.0f %14s %8s", keep_alive ? "kept alive" : "new connection per request", clients,
                  q.rate, nrate, ratio);
      if (q.failures + n.failures > 0) std::printf("  (failed: quarn %lu, nginx %lu)", q.failures, n.failures);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  Stop(nginx);
  Stop(daemon);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
