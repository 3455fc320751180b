// Request rate of the daemon's server beside nginx (Debian's package), both
// serving the same small JSON answer on a Unix socket of their own, from 1,
// 8 and 64 concurrent clients, each client opening a new connection per
// request (as the tool does) or keeping one connection alive. The same load
// driver measures both; the target is a daemon rate of at least half of
// nginx's at every point. Without nginx installed only the daemon is measured.
//
// Beside each rate: the server's CPU time (user and system, all threads and
// worker processes) and context switches per request, taken from /proc; on
// a shared machine these vary less than the rates.
//
// Run: build/bench-bin/bench_server [seconds per point, default 2] [rounds, default 1]
//      [new:<clients>|keep:<clients> ...]
//
// With --instructions it counts instead, under valgrind's callgrind, the
// user-space instructions each server spends per request, which a loaded
// machine does not disturb.
//
// With --memory it reports the daemon's resident memory (VmRSS) before,
// during and after bursts of large request bodies: clients at once sending
// "volumes/update" requests whose option map holds many keys, each on a new
// connection. The goal: after a burst the RSS comes back within 64 MB of
// where it was before the first. The daemon runs without a cluster store;
// each body is read and decoded into its request record all the same (that
// is where the memory goes), and the route then answers 503.
//      build/bench-bin/bench_server --memory [rounds, default 3] [clients, default 16]
//      [requests per round, default 128] [keys per body, default 160000]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "support/child_process.h"
#include "support/process_stop.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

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
  double cpu_us = 0;    // server CPU time (user and system) per request, microseconds
  double switches = 0;  // server context switches per request
};

// CPU time and context switches of a process's threads and of its children's
// (nginx's workers), from /proc.
struct Cost {
  double cpu_ns = 0;
  double switches = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s;
}

void AddProcessCost(pid_t pid, Cost* c) {
  std::error_code ec;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    std::string t = e.path().string();
    c->cpu_ns += std::strtod(ReadFile(t + "/schedstat").c_str(), nullptr);
    std::string st = ReadFile(t + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      auto at = st.find(key);
      if (at != std::string::npos) c->switches += std::strtod(st.c_str() + at + std::strlen(key), nullptr);
    }
    std::string kids = ReadFile(t + "/children");
    char* p = kids.data();
    for (;;) {
      char* end = nullptr;
      long child = std::strtol(p, &end, 10);
      if (end == p) break;
      AddProcessCost(static_cast<pid_t>(child), c);
      p = end;
    }
  }
}

Cost ProcessCost(pid_t pid) {
  Cost c;
  AddProcessCost(pid, &c);
  return c;
}

// One request of a client: it dials when it has no connection, and keeps
// the connection only when kept alive and the answer came.
bool OneRequest(const std::string& sock, int* fd, bool keep_alive) {
  if (*fd < 0) *fd = Dial(sock);
  bool ok = false;
  if (*fd >= 0) Exchange(*fd, &ok);
  if (!keep_alive || !ok) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  return ok;
}

// Runs clients for the given time against the server process pid; returns
// requests per second and the server's cost per request.
Point Measure(const std::string& sock, pid_t pid, int clients, bool keep_alive, double seconds) {
  std::atomic<bool> go{false}, counting{false}, stop{false};
  std::atomic<unsigned long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      int fd = -1;
      while (!stop.load()) {
        bool ok = OneRequest(sock, &fd, keep_alive);
        if (counting.load()) (ok ? done : failed).fetch_add(1);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  Cost before = ProcessCost(pid);
  auto start = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Cost after = ProcessCost(pid);
  stop = true;
  for (auto& t : threads) t.join();
  Point p{static_cast<double>(done.load()) / elapsed, failed.load()};
  double n = static_cast<double>(std::max<unsigned long>(done.load(), 1));
  p.cpu_us = (after.cpu_ns - before.cpu_ns) / 1000.0 / n;
  p.switches = (after.switches - before.switches) / n;
  return p;
}

// The round with the median rate.
Point Median(std::vector<Point> v) {
  std::sort(v.begin(), v.end(), [](const Point& a, const Point& b) { return a.rate < b.rate; });
  return v[v.size() / 2];
}

// Starts a server that ends with the benchmark, also one that is stopped.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return testsupport::SpawnChild([&] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
  });
}

bool WaitAnswering(const std::string& sock, std::string* body, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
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
  testsupport::StopTelling(pid, SIGTERM, "a server of the benchmark");
}

}  // namespace

const std::string kNginx = "/usr/sbin/nginx";
const std::string kValgrind = "/usr/bin/valgrind";

std::string DaemonBinary() { return testsupport::BinaryPath("/bin/quarn"); }

// The daemon's configuration in dir; its socket is dir/data/quarn.sock.
std::string WriteDaemonConfig(const std::string& dir) {
  std::ofstream out(dir + "/quarn.yml");
  out << "datadir: " << dir << "/data\nlogdir: " << dir << "/log\nnodename: bench-node\n";
  return dir + "/quarn.yml";
}

// nginx answering the daemon's own JSON text for the same path on sock:
// worker processes as Debian's packaged configuration has them, or one
// process alone (for valgrind).
std::string WriteNginxConfig(const std::string& dir, const std::string& sock, const std::string& answer,
                             bool single_process) {
  std::filesystem::create_directories(dir + "/nginx-tmp");
  std::ofstream conf(dir + "/nginx.conf");
  conf << (single_process ? "master_process off;\nworker_processes 1;\n" : "worker_processes auto;\n")
       << "daemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/nginx-error.log;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
       << "  client_body_temp_path " << dir << "/nginx-tmp/body;\n  proxy_temp_path " << dir << "/nginx-tmp/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/nginx-tmp/fcgi;\n  uwsgi_temp_path " << dir << "/nginx-tmp/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/nginx-tmp/scgi;\n"
       << "  server {\n    listen unix:" << sock << ";\n"
       << "    location = /v1/node/info { default_type application/json; return 200 '" << answer << "'; }\n"
       << "  }\n}\n";
  return dir + "/nginx.conf";
}

std::vector<std::string> NginxCommand(const std::string& dir, const std::string& conf) {
  return {kNginx, "-e", dir + "/nginx-error.log", "-p", dir, "-c", conf};
}

// Sends n requests from one client, one after the other; false when one failed.
bool Drive(const std::string& sock, int n, bool keep_alive) {
  int fd = -1;
  for (int i = 0; i < n; ++i) {
    if (!OneRequest(sock, &fd, keep_alive)) return false;
  }
  if (fd >= 0) ::close(fd);
  return true;
}

// The instructions callgrind counted in the files dir/<prefix>*.
double CountedInstructions(const std::string& dir, const std::string& prefix) {
  double total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("summary:", 0) == 0) total += std::strtod(line.c_str() + 8, nullptr);
    }
  }
  return total;
}

// Runs command under callgrind, sends n requests to sock and stops it;
// returns the instructions counted, or -1.
double InstructionsFor(const std::string& dir, const std::string& tag, std::vector<std::string> command,
                       const std::string& sock, int n, bool keep_alive) {
  std::string prefix = "cg-" + tag + "-" + std::to_string(n) + ".";
  command.insert(command.begin(), {kValgrind, "--tool=callgrind", "--callgrind-out-file=" + dir + "/" + prefix + "%p"});
  ::unlink(sock.c_str());
  pid_t pid = Spawn(command, dir + "/" + tag + ".out");
  std::string body;
  bool ok = WaitAnswering(sock, &body, 3000) && Drive(sock, n, keep_alive);
  Stop(pid);
  return ok ? CountedInstructions(dir, prefix) : -1;
}

// Instructions per request in user space, as callgrind counts them: each
// server runs under callgrind once for 1000 and once for 5000 requests from
// one client; the difference leaves start-up and shut-down out.
int CountInstructions(const std::string& dir) {
  if (::access(kValgrind.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "valgrind is not installed (Debian package \"valgrind\")\n");
    return 1;
  }
  std::string daemon_sock = dir + "/data/quarn.sock";
  std::string nginx_sock = dir + "/nginx.sock";
  std::vector<std::string> daemon = {DaemonBinary(), "--config", WriteDaemonConfig(dir)};
  // nginx's answer is the daemon's text.
  pid_t pid = Spawn(daemon, dir + "/quarn.out");
  std::string answer;
  bool answered = WaitAnswering(daemon_sock, &answer);
  Stop(pid);
  if (!answered) {
    std::fprintf(stderr, "the daemon did not answer; see %s/quarn.out\n", dir.c_str());
    return 1;
  }
  bool with_nginx = ::access(kNginx.c_str(), X_OK) == 0;
  std::vector<std::string> nginx;
  if (with_nginx) nginx = NginxCommand(dir, WriteNginxConfig(dir, nginx_sock, answer, true));
  const int n1 = 1000, n2 = 5000;
  std::printf("user-space instructions per request (callgrind, one client, %d and %d requests)\n", n1, n2);
  std::printf("%-12s %14s %14s %6s\n", "connections", "quarn", "nginx", "ratio");
  for (bool keep_alive : {false, true}) {
    auto per_request = [&](const std::string& tag, const std::vector<std::string>& command, const std::string& sock) {
      double a = InstructionsFor(dir, tag, command, sock, n1, keep_alive);
      double b = InstructionsFor(dir, tag, command, sock, n2, keep_alive);
      return a < 0 || b < 0 ? -1.0 : (b - a) / (n2 - n1);
    };
    const char* kind = keep_alive ? "kept alive" : "new conn";
    double q = per_request(std::string("quarn-") + kind[0], daemon, daemon_sock);
    double n = with_nginx ? per_request(std::string("nginx-") + kind[0], nginx, nginx_sock) : -1;
    std::printf("%-12s %14.0f %14.0f %6.2f\n", kind, q, n, n > 0 ? q / n : 0.0);
    std::fflush(stdout);
  }
  return 0;
}

// ---- memory after large bodies --------------------------------------------------

// A field of /proc/<pid>/status in MB (the kernel gives kB); -1 when missing.
double StatusMB(pid_t pid, const char* key) {
  std::string st = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = st.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(st.c_str() + at + std::strlen(key), nullptr) / 1024.0;
}

std::string RequestOf(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: \r\nUser-Agent: Quarn-Client/1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContext-Type: application/json\r\nX-Namespace-Id: mirot\r\n\r\n" + body;
}

// A volume update whose option map holds n keys.
std::string LargeUpdate(int n) {
  std::string body = "{\"volumeName\":\"bench\",\"opts\":{";
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += "\"k";
    body += std::to_string(i);
    body += "\":\"v";
    body += std::to_string(i);
    body += '"';
  }
  body += "}}";
  return RequestOf("POST", "/v1/volumes/update", body);
}

// Sends request on a new connection; the answer's status, or 0 when none came.
int StatusOf(const std::string& sock, const std::string& request) {
  int fd = Dial(sock);
  if (fd < 0) return 0;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char head[64] = {};
  ssize_t n = sent == request.size() ? ::recv(fd, head, sizeof head - 1, MSG_WAITALL) : 0;
  ::close(fd);
  return n > 12 && std::strncmp(head, "HTTP/1.1 ", 9) == 0 ? std::atoi(head + 9) : 0;
}

struct Burst {
  double before = 0;
  double peak = 0;  // the highest sample during the burst
  double end = 0;   // when the last answer arrived
  std::vector<double> after;
  double seconds = 0;
  int failures = 0;
};

const std::chrono::milliseconds kAfter[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                            std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

Burst SendBurst(pid_t pid, const std::string& sock, const std::string& request, int clients, int requests) {
  Burst b;
  b.before = StatusMB(pid, "VmRSS:");
  std::atomic<bool> done{false};
  std::atomic<int> next{0}, failures{0};
  double peak = b.before;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, StatusMB(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // without a cluster store the route answers 503; anything else is a failure
      while (next.fetch_add(1) < requests) {
        if (StatusOf(sock, request) != 503) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto end = Clock::now();
  b.seconds = std::chrono::duration<double>(end - start).count();
  done = true;
  sampler.join();
  b.end = StatusMB(pid, "VmRSS:");
  b.peak = std::max(peak, b.end);
  b.failures = failures.load();
  for (auto at : kAfter) {
    std::this_thread::sleep_until(end + at);
    b.after.push_back(StatusMB(pid, "VmRSS:"));
  }
  return b;
}

int MeasureMemory(const std::string& dir, int argc, char** argv) {
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  int requests = argc > 4 ? std::atoi(argv[4]) : 128;
  int keys = argc > 5 ? std::atoi(argv[5]) : 160000;
  if (rounds < 1 || clients < 1 || requests < 1 || keys < 0) {
    std::fprintf(stderr, "usage: bench_server --memory [rounds] [clients] [requests per round] [keys per body]\n");
    return 2;
  }
  const double kGoalMB = 64;
  std::string sock = dir + "/data/quarn.sock";
  pid_t pid = Spawn({DaemonBinary(), "--config", WriteDaemonConfig(dir)}, dir + "/quarn.out");
  std::string answer;
  if (!WaitAnswering(sock, &answer)) {
    std::fprintf(stderr, "the daemon did not answer; see %s/quarn.out\n", dir.c_str());
    Stop(pid);
    return 1;
  }
  // a few small requests first, so that the baseline holds what every request uses
  for (int i = 0; i < 64; ++i) WaitAnswering(sock, &answer, 1);
  std::string request = LargeUpdate(keys);
  std::printf("bursts of %d volume updates (%.1f MB each, an option map of %d keys) from %d clients at once\n",
              requests, static_cast<double>(request.size()) / 1e6, keys, clients);
  std::printf("daemon RSS in MB (VmRSS): before, highest during, at the last answer, then after it\n");
  std::printf("%-6s %8s %8s %8s", "round", "before", "peak", "end");
  for (auto at : kAfter) std::printf(" %7.1fs", std::chrono::duration<double>(at).count());
  std::printf(" %9s %8s %6s\n", "kept", "seconds", "failed");
  double first = 0;
  bool met = true;
  for (int i = 0; i < rounds; ++i) {
    Burst b = SendBurst(pid, sock, request, clients, requests);
    if (i == 0) first = b.before;
    double kept = b.after.back() - first;  // against the daemon before the first burst
    met = met && kept <= kGoalMB && b.failures == 0;
    std::printf("%-6d %8.1f %8.1f %8.1f", i + 1, b.before, b.peak, b.end);
    for (double a : b.after) std::printf(" %8.1f", a);
    std::printf(" %+9.1f %8.2f %6d\n", kept, b.seconds, b.failures);
    std::fflush(stdout);
  }
  std::printf("high-water mark (VmHWM): %.1f MB\n", StatusMB(pid, "VmHWM:"));
  std::printf("goal: RSS %gs after each burst within %.0f MB of the RSS before the first: %s\n",
              std::chrono::duration<double>(kAfter[std::size(kAfter) - 1]).count(), kGoalMB, met ? "met" : "NOT met");
  Stop(pid);
  return 0;
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string dir = testsupport::MakeTempDir("qsrvbench");
  auto cleanup = [&](int status) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
  };
  if (argc > 1 && std::string(argv[1]) == "--instructions") return cleanup(CountInstructions(dir));
  if (argc > 1 && std::string(argv[1]) == "--memory") return cleanup(MeasureMemory(dir, argc, argv));
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  if (rounds <= 0) rounds = 1;
  // Points: "new:<clients>" or "keep:<clients>"; by default all six.
  std::vector<std::pair<bool, int>> points;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto colon = a.find(':');
    int clients = colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
    std::string kind = a.substr(0, colon);
    if ((kind != "new" && kind != "keep") || clients <= 0) {
      std::fprintf(stderr,
                   "usage: bench_server [seconds] [rounds] [new:<clients>|keep:<clients> ...]\n"
                   "       bench_server --instructions\n"
                   "       bench_server --memory [rounds] [clients] [requests per round] [keys per body]\n");
      return cleanup(2);
    }
    points.emplace_back(kind == "keep", clients);
  }
  if (points.empty()) {
    for (bool keep_alive : {false, true}) {
      for (int clients : {1, 8, 64}) points.emplace_back(keep_alive, clients);
    }
  }
  std::string daemon_sock = dir + "/data/quarn.sock";
  std::string nginx_sock = dir + "/nginx.sock";
  pid_t daemon = Spawn({DaemonBinary(), "--config", WriteDaemonConfig(dir)}, dir + "/quarn.out");
  std::string answer;
  if (!WaitAnswering(daemon_sock, &answer)) {
    std::fprintf(stderr, "the daemon did not answer; see %s/quarn.out\n", dir.c_str());
    Stop(daemon);
    return 1;
  }

  pid_t nginx = -1;
  if (::access(kNginx.c_str(), X_OK) == 0) {
    nginx = Spawn(NginxCommand(dir, WriteNginxConfig(dir, nginx_sock, answer, false)), dir + "/nginx.out");
    std::string nginx_answer;
    if (!WaitAnswering(nginx_sock, &nginx_answer) || nginx_answer != answer) {
      std::fprintf(stderr, "nginx did not answer the same text; see %s/nginx-error.log\n", dir.c_str());
      Stop(nginx);
      nginx = -1;
    }
  } else {
    std::printf("nginx is not installed (Debian package \"nginx\"): only the daemon is measured\n");
  }

  std::printf("answer: %s (%zu bytes); %.1f s per point, %d round(s), median shown; %u CPUs\n", answer.c_str(),
              answer.size(), seconds, rounds, std::thread::hardware_concurrency());
  std::printf("%-12s %7s %11s %11s %6s %10s %10s %9s %9s\n", "connections", "clients", "quarn req/s", "nginx req/s",
              "ratio", "quarn us/r", "nginx us/r", "quarn cs/r", "nginx cs/r");
  for (const auto& [keep_alive, clients] : points) {
    // Daemon and nginx take turns, so a change in the machine's load hits both.
    std::vector<Point> qs, ns;
    for (int r = 0; r < rounds; ++r) {
      qs.push_back(Measure(daemon_sock, daemon, clients, keep_alive, seconds));
      if (nginx > 0) ns.push_back(Measure(nginx_sock, nginx, clients, keep_alive, seconds));
    }
    Point q = Median(qs);
    Point n = nginx > 0 ? Median(ns) : Point{};
    unsigned long failures = 0;
    for (const auto& p : qs) failures += p.failures;
    for (const auto& p : ns) failures += p.failures;
    const char* kind = keep_alive ? "kept alive" : "new conn";
    if (nginx > 0) {
      std::printf("%-12s %7d %11.0f %11.0f %6.2f %10.1f %10.1f %9.2f %9.2f", kind, clients, q.rate, n.rate,
                  n.rate > 0 ? q.rate / n.rate : 0.0, q.cpu_us, n.cpu_us, q.switches, n.switches);
    } else {
      std::printf("%-12s %7d %11.0f %11s %6s %10.1f %10s %9.2f %9s", kind, clients, q.rate, "-", "-", q.cpu_us, "-",
                  q.switches, "-");
    }
    if (failures > 0) std::printf("  (failed requests: %lu)", failures);
    if (rounds > 1) {
      std::printf("  ratios:");
      for (std::size_t i = 0; i < ns.size(); ++i) std::printf(" %.2f", ns[i].rate > 0 ? qs[i].rate / ns[i].rate : 0.0);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  Stop(nginx);
  Stop(daemon);
  return cleanup(0);
}
