// The real `quarn` binary under load and hostile clients: a descriptor
// shortage, thousands of half-sent requests, bodies announced and never
// sent, oversized heads and bodies (also sent whole before the answer is
// read), broken chunked framing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarnctl/utils/node.h"
#include "daemon_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quarnd_test::Answer;
using quarnd_test::DaemonProcess;
using quarnd_test::Exchange;
using quarnd_test::ReadAnswer;
using quarnd_test::ReadFile;
using quarnd_test::WaitServing;
using quarnd_test::WriteFile;
using Clock = std::chrono::steady_clock;

const std::string kHalfHead = "GET /v1/node/info HTTP/1.1\r\nHost: \r\nX-Namespace-Id: mirot\r\n";
const std::string kNodeInfo = "GET /v1/node/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull";

int CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int ThreadCount(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits up to limit for cond; true when it held.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A plain blocking Unix-socket connection; -1 on failure.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No cluster store: the engine stays down and its client library opens
    // no descriptors and threads of its own beside the server's.
    WriteFile(config_, "datadir: " + data_ + "\nlogdir: " + (dir_ / "log") +
                           "\nnodename: node-s1\ndatastore:\n  endpoints: []\n");
    daemon_ = std::make_unique<DaemonProcess>(config_, out_);
    ASSERT_TRUE(WaitServing(*daemon_, sock_)) << ReadFile(out_);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    // what the daemon said, for a failed test
    if (HasFailure()) std::fprintf(stderr, "daemon output:\n%s\nlog:\n%s\n", ReadFile(out_).c_str(), Log().c_str());
  }

  std::string FdDir() const { return "/proc/" + std::to_string(daemon_->pid()) + "/fd"; }
  // Client connections the daemon holds on its API socket: its connected
  // sockets that carry the socket's path (accepted ones do; the listener is
  // not connected, and the daemon's other sockets, such as the plugin
  // socket's listener and the cluster store's connections, are not counted).
  int Connections() const {
    std::set<std::string> accepted;  // "socket:[<inode>]"
    std::istringstream table(ReadFile("/proc/net/unix"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
      if (path == sock_ && state == "03") accepted.insert("socket:[" + inode + "]");
    }
    DIR* d = ::opendir(FdDir().c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char link[64] = {};
      std::string path = FdDir() + "/" + e->d_name;
      if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && accepted.count(link)) ++n;
    }
    ::closedir(d);
    return n;
  }
  std::string Log() const { return ReadFile(dir_ / "log/quarn.log"); }
  // One request through the tool's client; its time in *took.
  bool NodeInfo(Clock::duration* took) {
    auto start = Clock::now();
    auto cli = utils::NewQuarnClientAt([this] { return sock_; }, "mirot", 180);
    auto node = cli->NodeInfo();
    *took = Clock::now() - start;
    EXPECT_TRUE(node.ok()) << node.err().message();
    return node.ok() && node->NodeName == "node-s1";
  }
  // Opens n connections that each send the start of a request and stop.
  void OpenHalfSent(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = Connect(sock_);
      ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      fds_.push_back(fd);
      ASSERT_EQ(::send(fd, kHalfHead.data(), kHalfHead.size(), MSG_NOSIGNAL), (ssize_t)kHalfHead.size());
    }
  }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  testsupport::TempDir dir_{"qsp"};
  std::string data_ = dir_ / "data";
  std::string config_ = dir_ / "config.yml";
  std::string out_ = dir_ / "out.txt";
  std::string sock_ = data_ + "/quarn.sock";
  std::unique_ptr<DaemonProcess> daemon_;
  std::vector<int> fds_;
};

TEST_F(ServerProcessTest, DescriptorShortageDoesNotWedgeTheDaemon) {
  int base = CountEntries(FdDir());
  ASSERT_GT(base, 3);
  // Room for a few connections only.
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(base + 8);
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  // More half-sent requests than the daemon has descriptors for.
  OpenHalfSent(40);
  ASSERT_TRUE(
      WaitFor([&] { return Log().find("accept failed: accept: too many open files") != std::string::npos; }, 5s))
      << Log();
  EXPECT_LE(CountEntries(FdDir()), base + 8);
  // The shortage is logged once, not at every try.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Occurrences(Log(), "accept failed"), 1u) << Log();

  // The clients leave: their connections close although accept failed, and
  // the daemon accepts again by itself.
  CloseAll();
  Clock::duration took{};
  ASSERT_TRUE(NodeInfo(&took));
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(WaitFor([&] { return Connections() == 0; }, 2s)) << Connections();
  // The backlog of the closed clients may still be draining when the request
  // above got in: the recovery is logged once the last of them is accepted.
  const std::string again = "accepting connections again after ";
  ASSERT_TRUE(WaitFor([&] { return Log().find(again) != std::string::npos; }, 2s)) << Log();
  // Tries while descriptors lack come at a backing-off pace: about a dozen
  // in the 1.5 s above (10 ms doubled up to 1 s) and one at each close of a
  // connection. A pace stuck at zero would spin through thousands.
  std::string log = Log();
  long failed = std::atol(log.c_str() + log.find(again) + again.size());
  EXPECT_GT(failed, 0) << log;
  EXPECT_LT(failed, 150) << log;

  // Several rounds of shortage and recovery: it never wedges.
  for (int round = 0; round < 3; ++round) {
    OpenHalfSent(20);
    std::this_thread::sleep_for(100ms);
    CloseAll();
    ASSERT_TRUE(NodeInfo(&took)) << "round " << round;
    EXPECT_LT(took, 1s) << "round " << round;
  }
}

// Clients that announce the largest body and send nothing hold none of the
// body budget: on either socket, a small request with a body is answered at
// once beside them, not after their body time-out.
TEST_F(ServerProcessTest, AnnouncedBodiesHoldUpNoRequestOnEitherSocket) {
  const httpwire::Limits limits;
  const std::size_t announcers = 16;
  const std::string announce =
      "POST /v1/volumes/update HTTP/1.1\r\nHost: \r\nContent-Length: " + std::to_string(limits.max_body) + "\r\n\r\n";
  const std::string plugin_sock = data_ + "/quarn-plugin.sock";
  for (const std::string& sock : {sock_, plugin_sock}) {
    for (std::size_t i = 0; i < announcers; ++i) {
      int fd = Connect(sock);
      ASSERT_GE(fd, 0) << sock << ": " << std::strerror(errno);
      fds_.push_back(fd);
      ASSERT_EQ(::send(fd, announce.data(), announce.size(), MSG_NOSIGNAL), (ssize_t)announce.size());
    }
  }
  std::this_thread::sleep_for(200ms);
  struct Case {
    std::string sock;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {sock_, kNodeInfo, R"("nodeName":"node-s1")"},
      {plugin_sock, "POST /Plugin.Activate HTTP/1.1\r\nHost: \r\nContent-Length: 2\r\n\r\n{}",
       R"({"Implements":["VolumeDriver"]})"},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    Answer a = quarnd_test::Exchange(c.sock, c.request, 10s);
    Clock::duration took = Clock::now() - start;
    EXPECT_EQ(a.error, "") << c.sock;
    EXPECT_EQ(a.status, 200) << c.sock;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << c.sock << ": " << a.body;
    EXPECT_LT(took, 2s) << c.sock;
  }
}

TEST_F(ServerProcessTest, ThousandsOfHalfSentConnectionsKeepThreadsBounded) {
  const int kConnections = 3000;
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kConnections + 1000) GTEST_SKIP() << "descriptor limit too low: " << own.rlim_max;
  if (own.rlim_cur < kConnections + 1000) {
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  // The daemon's threads, once it serves: a fixed, small number.
  Clock::duration took{};
  ASSERT_TRUE(NodeInfo(&took));
  int base_threads = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        int now = ThreadCount(daemon_->pid());
        std::this_thread::sleep_for(100ms);
        base_threads = ThreadCount(daemon_->pid());
        return now == base_threads;
      },
      5s));
  EXPECT_GT(base_threads, 1);
  EXPECT_LE(base_threads, 24);

  OpenHalfSent(kConnections);
  // The daemon holds every one of them.
  EXPECT_TRUE(WaitFor([&] { return Connections() >= kConnections; }, 10s)) << Connections();
  EXPECT_EQ(ThreadCount(daemon_->pid()), base_threads);

  // A new client is answered at once.
  ASSERT_TRUE(NodeInfo(&took));
  EXPECT_LT(took, 1s);

  // Finished connections are closed promptly, and the next client is not held up.
  CloseAll();
  EXPECT_TRUE(WaitFor([&] { return Connections() == 0; }, 1s)) << Connections();
  ASSERT_TRUE(NodeInfo(&took));
  EXPECT_LT(took, 1s);
  EXPECT_EQ(ThreadCount(daemon_->pid()), base_threads);
}

TEST_F(ServerProcessTest, OversizedHeadsAndBodiesAreRefused) {
  const std::size_t kMaxBody = 16u << 20;
  const std::size_t kMaxHead = 64u << 10;
  // The request line and one padding header making a head of the given size.
  auto head_of = [](std::size_t size) {
    std::string start = "GET /v1/node/info HTTP/1.1\r\nX-Pad: ";
    return start + std::string(size - start.size(), 'p') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"head at the limit", head_of(kMaxHead), 200, ""},
      {"head one past", head_of(kMaxHead + 1), 431, "431 Request Header Fields Too Large: header too long"},
      {"body at the limit",
       "GET /v1/node/info HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBody) + "\r\n\r\n" +
           std::string(kMaxBody, 'b'),
       200, ""},
      {"body one past", "POST /v1/node/info HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n",
       413, "413 Request Entity Too Large: http: request body too large"},
      {"chunk one past", "POST /v1/node/info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", 413,
       "413 Request Entity Too Large: http: request body too large"},
      {"chunks adding up past",
       "POST /v1/node/info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n" + std::string(8u << 20, 'c') +
           "\r\n800001\r\n",
       413, "413 Request Entity Too Large: http: request body too large"},
      // Sent whole before the answer is read: the daemon drops what follows
      // the refusal instead of resetting the connection.
      {"a header line of 1 MiB", "GET /v1/node/info HTTP/1.1\r\nX-Pad: " + std::string(1u << 20, 'x') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large: header too long"},
      {"a body one past, sent",
       "POST /v1/node/info HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n" +
           std::string(kMaxBody + 1, 'b'),
       413, "413 Request Entity Too Large: http: request body too large"},
      {"chunks adding up past, sent",
       "POST /v1/node/info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000000\r\n" + std::string(kMaxBody, 'c') +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       413, "413 Request Entity Too Large: http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Exchange(sock_, c.raw, 30s);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_NE(a.body.find("\"nodeName\":\"node-s1\""), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
      const std::string* conn = httpwire::FindHeader(a.headers, "Connection");
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(*conn, "close");
    }
  }
  Clock::duration took{};
  EXPECT_TRUE(NodeInfo(&took));
  // The refused connections end with their clients.
  EXPECT_TRUE(WaitFor([&] { return Connections() == 0; }, 5s)) << Connections();
}

TEST_F(ServerProcessTest, ChunkDataMustEndWithALineBreak) {
  // The handler never runs: the answer is the framing error, and the connection ends.
  auto conn = httpwire::DialUnix(sock_, 5s);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(
      (*conn)->WriteAll("POST /v1/volumes/create HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XXXX\r\n0\r\n\r\n"
                        "GET /v1/node/info HTTP/1.1\r\n\r\n",
                        httpwire::After(5s)));
  Answer a = ReadAnswer(**conn);
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "400 Bad Request: malformed chunked encoding: chunk data not followed by CRLF");
  Answer next = ReadAnswer(**conn);
  EXPECT_EQ(next.error, "EOF");

  // The same body framed correctly reaches the handler (here: the engine's,
  // which has no cluster store to work with).
  Answer good =
      Exchange(sock_, "POST /v1/volumes/create HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  ASSERT_EQ(good.error, "");
  EXPECT_EQ(good.status, 503);
  EXPECT_EQ(good.body.rfind("the storage engine is ", 0), 0u) << good.body;
}

}  // namespace
