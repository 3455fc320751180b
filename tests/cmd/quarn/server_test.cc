// The daemon's server in process, with short deadlines and small limits:
// slow and idle clients are cut off, connections beyond the cap wait, bodies
// are charged to the budget as they arrive and wait a while for room beyond
// it, Stop lets the requests in progress finish, a slow
// handler leaves its loop to a spare worker (one is added while none stands
// by), a refused request is answered while its client is still writing it.
#include "cmd/quarn/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "daemon_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quarnd_test::Answer;
using quarnd_test::ReadAnswer;
using Clock = std::chrono::steady_clock;

// A handler that blocks until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  void Shut() {
    std::lock_guard<std::mutex> g(mu);
    open = false;
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 5s, [&] { return entered >= n; });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : router_({
            {"POST", "/echo", "Echo",
             [](const auth::Tenant&, const std::string& body) {
               return quarnd::Reply{200, body, false};
             }},
            {"POST", "/slow", "Slow",
             [this](const auth::Tenant&, const std::string&) {
               std::unique_lock<std::mutex> g(gate_.mu);
               ++gate_.entered;
               gate_.cv.notify_all();
               gate_.cv.wait(g, [&] { return gate_.open; });
               return quarnd::Reply{200, "slow done", false};
             }},
        }) {}
  ~ServerTest() override { gate_.Release(); }

  void StartServer(quarnd::ServerOptions options) {
    server_ = std::make_unique<quarnd::Server>(router_, options);
    ASSERT_FALSE(server_->Start(sock_));
  }
  std::shared_ptr<httpwire::Conn> Dial() {
    auto c = httpwire::DialUnix(sock_, 5s);
    EXPECT_TRUE(c.ok()) << c.err().message();
    return c.ok() ? *c : nullptr;
  }
  static void Send(httpwire::Conn& c, const std::string& bytes) {
    ASSERT_FALSE(c.WriteAll(bytes, httpwire::After(5s)));
  }
  static std::string Echo(const std::string& body) {
    return "POST /v1/echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // A new client that has been answered once (the daemon has placed it in a loop).
  std::shared_ptr<httpwire::Conn> Joined() {
    auto c = Dial();
    Send(*c, Echo("hello"));
    EXPECT_EQ(ReadAnswer(*c).body, "hello");
    return c;
  }
  // Sends a slow request on c; true once its handler runs.
  bool StartSlow(httpwire::Conn& c) {
    int entered = 0;
    {
      std::lock_guard<std::mutex> g(gate_.mu);
      entered = gate_.entered;
    }
    Send(c, "POST /v1/slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    return gate_.WaitEntered(entered + 1);
  }
  // While conns[slow] runs its slow handler, each other client sends an
  // echo: those answered within 300 ms are counted in served, the others
  // (held up behind the slow handler) are returned.
  std::vector<std::size_t> HeldBeside(const std::vector<std::shared_ptr<httpwire::Conn>>& conns, std::size_t slow,
                                      int& served) {
    std::vector<std::size_t> held;
    served = 0;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (i == slow) continue;
      Send(*conns[i], Echo("during"));
      Answer a = ReadAnswer(*conns[i], 300ms);
      if (a.error == "i/o timeout") {
        held.push_back(i);
      } else {
        EXPECT_EQ(a.body, "during");
        ++served;
      }
    }
    return held;
  }
  // Lets the slow handler end: its answer, then the held clients' answers.
  void FinishSlow(const std::vector<std::shared_ptr<httpwire::Conn>>& conns, std::size_t slow,
                  const std::vector<std::size_t>& held) {
    gate_.Release();
    EXPECT_EQ(ReadAnswer(*conns[slow]).body, "slow done");
    for (std::size_t i : held) EXPECT_EQ(ReadAnswer(*conns[i], 2s).body, "during");
    gate_.Shut();
  }
  // Waits for the daemon to end the connection; returns how long it took.
  static Clock::duration WaitClosed(httpwire::Conn& c, Clock::time_point since) {
    char buf[256];
    for (;;) {
      auto n = c.ReadSome(buf, sizeof buf, httpwire::After(5s));
      if (!n.ok() || *n == 0) return Clock::now() - since;
    }
  }

  testsupport::TempDir dir_{"qsv"};
  std::string sock_ = dir_ / "s.sock";
  Gate gate_;
  quarnd::Router router_;
  std::unique_ptr<quarnd::Server> server_;
};

quarnd::ServerOptions ShortDeadlines() {
  quarnd::ServerOptions o;
  o.head_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.body_timeout = 300ms;
  o.write_timeout = 300ms;
  o.sweep_interval = 20ms;
  return o;
}

TEST_F(ServerTest, DeadlinesEndSlowAndIdleClients) {
  StartServer(ShortDeadlines());
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte every 50 ms
  };
  std::vector<Case> cases = {
      {"nothing sent", "", ""},
      {"half a head", "POST /v1/echo HTTP/1.1\r\nHost: x\r\n", ""},
      {"a head trickling in", "POST /v1/echo HTTP/1.1\r\n", std::string(100, 'X')},
      {"a body trickling in", "POST /v1/echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    auto start = Clock::now();
    Send(*conn, c.first);
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      for (char ch : c.trickle) {
        if (done.load()) break;
        std::this_thread::sleep_for(50ms);
        if (::send(conn->fd(), &ch, 1, MSG_NOSIGNAL) != 1) break;
      }
    });
    Clock::duration took = WaitClosed(*conn, start);
    done = true;
    trickler.join();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }

  // Kept alive after an answer, a connection may stay idle for the idle time only.
  auto conn = Dial();
  Send(*conn, Echo("hi"));
  Answer a = ReadAnswer(*conn);
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.body, "hi");
  Clock::duration took = WaitClosed(*conn, Clock::now());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

// Small limits and short lingering, for the refused requests below.
quarnd::ServerOptions SmallLimits() {
  quarnd::ServerOptions o;
  o.limits.max_head = 1024;
  o.limits.max_body = 64u << 10;
  o.linger_time = 1500ms;
  o.linger_idle = 300ms;
  o.linger_bytes = 4u << 20;
  o.sweep_interval = 20ms;
  return o;
}

// Sends bytes until all are sent or a send fails; how many were sent.
std::size_t SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// A request refused before it is read in full is answered all the same
// when its client writes the whole of it before reading: the server drops
// what follows the refusal instead of resetting the connection.
TEST_F(ServerTest, ARefusedRequestIsAnsweredWhileItsClientStillWrites) {
  StartServer(SmallLimits());
  const std::string mib(1u << 20, 'x');
  const std::string chunked = "POST /v1/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"a header line of 1 MiB", "POST /v1/echo HTTP/1.1\r\nX-Pad: " + mib + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large: header too long"},
      {"a body of 1 MiB announced and sent", Echo(mib), 413,
       "413 Request Entity Too Large: http: request body too large"},
      {"chunks adding up past the limit", chunked + "8000\r\n" + std::string(0x8000, 'c') + "\r\n8001\r\n" + mib, 413,
       "413 Request Entity Too Large: http: request body too large"},
      {"broken chunk framing before 1 MiB", chunked + "2\r\n{}XX" + mib, 400,
       "400 Bad Request: malformed chunked encoding: chunk data not followed by CRLF"},
      {"bytes to drop up to the bound", Echo(std::string(4u << 20, 'b')), 413,
       "413 Request Entity Too Large: http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->WriteAll(c.raw, httpwire::After(5s)));
    Answer a = ReadAnswer(*conn);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    const std::string* close = httpwire::FindHeader(a.headers, "Connection");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(*close, "close");
    // the answer is all: the connection's end follows it
    EXPECT_EQ(ReadAnswer(*conn).error, "EOF");
  }
  EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("after")).body, "after");
}

// What the server drops after a refusal is bounded in bytes, in time and
// in silence, and a lingering connection holds no worker.
TEST_F(ServerTest, LingeringEndsAtItsBoundsAndHoldsNoWorker) {
  quarnd::ServerOptions o = SmallLimits();
  o.workers = 2;
  o.loops = 1;
  StartServer(o);
  const std::string refused = "POST /v1/echo HTTP/1.1\r\nContent-Length: 70000\r\n\r\n";
  auto open_refused = [&] {
    auto conn = Dial();
    Send(*conn, refused);
    Answer a = ReadAnswer(*conn);
    EXPECT_EQ(a.status, 413);
    // the sends below wait for room
    ::fcntl(conn->fd(), F_SETFL, ::fcntl(conn->fd(), F_GETFL) & ~O_NONBLOCK);
    return conn;
  };

  {
    SCOPED_TRACE("a client that never stops sending is cut off after the bytes bound");
    auto conn = open_refused();
    const std::string block(1u << 20, 'b');
    std::size_t sent = 0;
    auto start = Clock::now();
    for (int i = 0; i < 64; ++i) {
      std::size_t n = SendAll(conn->fd(), block);
      sent += n;
      if (n < block.size()) break;
    }
    EXPECT_GE(sent, o.linger_bytes);
    EXPECT_LT(sent, o.linger_bytes + (4u << 20));  // beyond: what the socket buffers hold
    EXPECT_LT(Clock::now() - start, o.linger_time);
  }
  {
    SCOPED_TRACE("a silent client is cut off after the idle bound, each byte it sends starting it again");
    auto conn = open_refused();
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(::send(conn->fd(), "x", 1, MSG_NOSIGNAL), 1) << i;
    }
    std::this_thread::sleep_for(o.linger_idle + 300ms);
    EXPECT_EQ(::send(conn->fd(), "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  }
  {
    SCOPED_TRACE("a client sending a little all the time is cut off after the time bound");
    auto conn = open_refused();
    auto start = Clock::now();
    // Meanwhile the loop's workers serve others.
    EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("beside"), 1s).body, "beside");
    while (::send(conn->fd(), "x", 1, MSG_NOSIGNAL) == 1 && Clock::now() - start < 10s) {
      std::this_thread::sleep_for(50ms);
    }
    Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, o.linger_time - 100ms);
    EXPECT_LT(took, o.linger_time + 1s);
  }
}

// A refused client that reads its answer and closes frees its connection at
// once: the lingering ends with the client, not at the silence bound.
TEST_F(ServerTest, LingeringEndsWhenTheClientCloses) {
  quarnd::ServerOptions o = SmallLimits();
  o.max_connections = 1;
  o.linger_idle = 5s;
  o.linger_time = 10s;
  StartServer(o);
  {
    auto conn = Dial();
    Send(*conn, "POST /v1/echo HTTP/1.1\r\nContent-Length: 70000\r\n\r\n");
    EXPECT_EQ(ReadAnswer(*conn).status, 413);
  }
  // The only slot is free again well before the silence bound.
  EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("next"), 2s).body, "next");
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitForRoom) {
  quarnd::ServerOptions o;
  o.max_connections = 2;
  StartServer(o);
  auto a = Dial();
  auto b = Dial();
  for (auto* c : {a.get(), b.get()}) {
    Send(*c, Echo("held"));
    ASSERT_EQ(ReadAnswer(*c).body, "held");
  }
  // The third waits in the listen queue: connected, but not served.
  auto c = Dial();
  Send(*c, Echo("third"));
  Answer early = ReadAnswer(*c, 300ms);
  EXPECT_EQ(early.error, "i/o timeout");
  // Room again: it is served.
  a->Close();
  Answer late = ReadAnswer(*c, 2s);
  ASSERT_EQ(late.error, "");
  EXPECT_EQ(late.body, "third");
}

TEST_F(ServerTest, BodiesAreChargedToTheBudgetAsTheyArrive) {
  quarnd::ServerOptions o;
  o.body_budget = 100;
  o.limits.max_body = 100;
  o.budget_wait = 5s;
  StartServer(o);
  const std::string announce = "POST /v1/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
  // A announces the whole budget and sends nothing of it: it holds nothing,
  // and a body as large as the budget is read and served beside it.
  auto a = Dial();
  Send(*a, announce);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quarnd_test::Exchange(sock_, Echo(std::string(100, 'z')), 2s).body, std::string(100, 'z'));
  // A sends 60 bytes and holds them: B's 50 do not fit beside them, B waits.
  Send(*a, std::string(60, 'a'));
  std::this_thread::sleep_for(100ms);
  auto b = Dial();
  Send(*b, Echo(std::string(50, 'b')));
  EXPECT_EQ(ReadAnswer(*b, 300ms).error, "i/o timeout");
  // A finishes and its budget goes back: B is served.
  Send(*a, std::string(40, 'a'));
  EXPECT_EQ(ReadAnswer(*a).body, std::string(60, 'a') + std::string(40, 'a'));
  Answer late = ReadAnswer(*b, 2s);
  ASSERT_EQ(late.error, "");
  EXPECT_EQ(late.body, std::string(50, 'b'));

  // A body larger than the whole budget could never be read: 413 at once.
  server_.reset();
  o.limits.max_body = 1000;
  StartServer(o);
  Answer big = quarnd_test::Exchange(sock_, "POST /v1/echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n");
  EXPECT_EQ(big.status, 413);
}

TEST_F(ServerTest, ABodyWithoutBudgetIsRefusedAfterItsWait) {
  quarnd::ServerOptions o;
  o.body_budget = 100;
  o.limits.max_body = 100;
  o.budget_wait = 300ms;
  o.sweep_interval = 20ms;
  StartServer(o);
  // A holds 95 bytes of the budget and sends no more.
  auto a = Dial();
  Send(*a, "POST /v1/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(95, 'a'));
  std::this_thread::sleep_for(100ms);
  // B's body does not fit: B is answered 503 once it has waited, not at A's body deadline.
  for (int round = 0; round < 2; ++round) {
    auto b = Dial();
    auto start = Clock::now();
    Send(*b, Echo(std::string(10, 'b')));
    Answer refused = ReadAnswer(*b, 5s);
    Clock::duration took = Clock::now() - start;
    ASSERT_EQ(refused.error, "") << "round " << round;
    EXPECT_EQ(refused.status, 503) << "round " << round;
    EXPECT_EQ(refused.body,
              "503 Service Unavailable: the request bodies being read take the whole body budget, try again");
    EXPECT_GE(took, 250ms) << "round " << round;
    EXPECT_LT(took, 2s) << "round " << round;
  }
  // Bodies that fit beside A are served meanwhile.
  EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("fits"), 2s).body, "fits");
  // A is served in the end.
  Send(*a, std::string(5, 'a'));
  EXPECT_EQ(ReadAnswer(*a).body, std::string(100, 'a'));
  EXPECT_EQ(quarnd_test::Exchange(sock_, Echo(std::string(100, 'z')), 2s).body, std::string(100, 'z'));
}

// Clients that announce the largest body and send nothing hold no budget:
// a request with a body is served at once beside them.
TEST_F(ServerTest, AnnouncedBodiesDoNotHoldUpOthers) {
  quarnd::ServerOptions o;  // the daemon's limits and budget
  StartServer(o);
  const std::size_t clients = o.body_budget / o.limits.max_body;
  ASSERT_GE(clients, 1u);
  std::vector<std::shared_ptr<httpwire::Conn>> idle;
  for (std::size_t i = 0; i < clients; ++i) {
    idle.push_back(Dial());
    Send(*idle.back(), "POST /v1/echo HTTP/1.1\r\nContent-Length: " + std::to_string(o.limits.max_body) + "\r\n\r\n");
  }
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  Answer a = quarnd_test::Exchange(sock_, Echo("small"), 5s);
  EXPECT_EQ(a.body, "small") << a.error;
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ServerTest, AWaitingBodyEndsAtItsDeadline) {
  quarnd::ServerOptions o = ShortDeadlines();
  o.body_budget = 100;
  o.limits.max_body = 100;
  o.budget_wait = 5s;  // the body's deadline comes first
  StartServer(o);
  auto a = Dial();
  Send(*a, "POST /v1/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(95, 'x'));
  std::this_thread::sleep_for(50ms);
  auto b = Dial();
  auto start = Clock::now();
  Send(*b, Echo("waiting"));
  Clock::duration took = WaitClosed(*b, start);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  WaitClosed(*a, start);
  // The budget came back with them.
  EXPECT_EQ(quarnd_test::Exchange(sock_, Echo(std::string(100, 'z'))).body, std::string(100, 'z'));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer({});
  auto c = Dial();
  Send(*c, Echo("1") + "POST /v1/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n2\r\n1;x=y\r\n2\r\n0\r\n\r\n" +
               Echo("333") + "POST /v1/echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\n4");
  for (std::string want : {"1", "22", "333", "4"}) {
    Answer a = ReadAnswer(*c);
    ASSERT_EQ(a.error, "") << want;
    EXPECT_EQ(a.body, want);
  }
  EXPECT_EQ(ReadAnswer(*c).error, "EOF");  // it asked to close
}

TEST_F(ServerTest, StopLetsRequestsInProgressFinish) {
  quarnd::ServerOptions o;
  o.workers = 2;
  StartServer(o);
  auto slow = Dial();
  Send(*slow, "POST /v1/slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(gate_.WaitEntered(1));
  auto idle = Dial();
  Send(*idle, Echo("x"));
  ASSERT_EQ(ReadAnswer(*idle).body, "x");

  std::thread stopper([&] { server_->Stop(); });
  // The idle connection ends at once; the request in progress goes on.
  Clock::duration took = WaitClosed(*idle, Clock::now());
  EXPECT_LT(took, 1s);
  gate_.Release();
  Answer a = ReadAnswer(*slow);
  stopper.join();
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.body, "slow done");
  const std::string* conn = httpwire::FindHeader(a.headers, "Connection");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(*conn, "close");
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
}

TEST_F(ServerTest, MaxWorkersBoundTheHandlersRunningAtOnce) {
  quarnd::ServerOptions o;
  o.workers = 2;
  o.max_workers = 2;
  StartServer(o);
  std::vector<std::shared_ptr<httpwire::Conn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(Dial());
    Send(*conns.back(), "POST /v1/slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  }
  ASSERT_TRUE(gate_.WaitEntered(2));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> g(gate_.mu);
    EXPECT_EQ(gate_.entered, 2);
  }
  gate_.Release();
  for (auto& c : conns) EXPECT_EQ(ReadAnswer(*c).body, "slow done");
}

// Handlers that wait (for a volume's lock, say) each get a worker of their
// own: while no spare stands by, one is added, up to max_workers. At the
// bound a new client waits for a handler to end; added workers end once idle.
TEST_F(ServerTest, WaitingHandlersGetWorkersOfTheirOwnUpToTheBound) {
  auto threads_now = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads_now();
  quarnd::ServerOptions o;
  o.workers = 2;
  o.loops = 1;
  o.max_workers = 5;
  o.spare_idle = 300ms;
  StartServer(o);
  const std::size_t kept = before + 3;  // two workers and the housekeeping thread
  EXPECT_EQ(threads_now(), kept);
  std::vector<std::shared_ptr<httpwire::Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    slow.push_back(Dial());
    ASSERT_TRUE(StartSlow(*slow.back()));
    // four handlers wait, the fifth worker serves the others
    EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("beside"), 2s).body, "beside");
  }
  // The bound: the fifth waiting handler leaves no worker for a new client.
  slow.push_back(Dial());
  ASSERT_TRUE(StartSlow(*slow.back()));
  auto held = Dial();
  Send(*held, Echo("held"));
  EXPECT_EQ(ReadAnswer(*held, 300ms).error, "i/o timeout");
  EXPECT_EQ(threads_now(), before + 6);
  gate_.Release();
  for (auto& c : slow) EXPECT_EQ(ReadAnswer(*c).body, "slow done");
  EXPECT_EQ(ReadAnswer(*held, 2s).body, "held");
  // Idle, the added workers end and the kept ones stay.
  auto until = Clock::now() + 5s;
  while (threads_now() > kept && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threads_now(), kept);
  gate_.Shut();
  ASSERT_TRUE(StartSlow(*slow[0]));
  EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("again"), 2s).body, "again");
  gate_.Release();
  EXPECT_EQ(ReadAnswer(*slow[0]).body, "slow done");
}

TEST_F(ServerTest, ASlowHandlerLeavesItsLoopToASpareWorker) {
  // One loop and one spare: every connection is in the loop whose worker
  // runs the slow handler.
  quarnd::ServerOptions o;
  o.workers = 2;
  o.loops = 1;
  StartServer(o);
  auto slow = Dial();
  auto other = Dial();
  Send(*other, Echo("before"));
  ASSERT_EQ(ReadAnswer(*other).body, "before");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Send(*slow, "POST /v1/slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(gate_.WaitEntered(round));
    // A kept-alive client and a new one of the same loop are served meanwhile.
    auto start = Clock::now();
    Send(*other, Echo("during"));
    Answer a = ReadAnswer(*other, 2s);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.body, "during");
    EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("new"), 2s).body, "new");
    EXPECT_LT(Clock::now() - start, 1s);
    // The slow answer comes once its handler ends; its worker stands by
    // again for the next round.
    gate_.Release();
    EXPECT_EQ(ReadAnswer(*slow).body, "slow done");
    gate_.Shut();
  }
}

TEST_F(ServerTest, WithoutAHandOffASlowHandlerHoldsUpItsLoop) {
  // The same set-up with a hand-off time beyond the test: the other client
  // waits for the slow handler, as it would without spare workers.
  quarnd::ServerOptions o;
  o.workers = 2;
  o.loops = 1;
  o.handoff_after = std::chrono::hours(1);
  StartServer(o);
  auto slow = Dial();
  auto other = Dial();
  Send(*other, Echo("before"));
  ASSERT_EQ(ReadAnswer(*other).body, "before");
  Send(*slow, "POST /v1/slow HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(gate_.WaitEntered(1));
  Send(*other, Echo("during"));
  EXPECT_EQ(ReadAnswer(*other, 300ms).error, "i/o timeout");
  gate_.Release();
  EXPECT_EQ(ReadAnswer(*slow).body, "slow done");
  EXPECT_EQ(ReadAnswer(*other, 2s).body, "during");
}

TEST_F(ServerTest, NewConnectionsGoToTheLoopWithTheFewest) {
  // Two loops, no hand-off: a slow handler holds up exactly the clients of
  // its own loop. Clients that come one after another go to the loop with
  // the fewest, two to each, so while any one client's handler is slow, one
  // other client waits and two are served.
  quarnd::ServerOptions o;
  o.workers = 4;
  o.loops = 2;
  o.handoff_after = std::chrono::hours(1);
  StartServer(o);
  std::vector<std::shared_ptr<httpwire::Conn>> conns;
  auto join = [&] { conns.push_back(Joined()); };
  auto check_two_and_two = [&] {
    for (std::size_t slow = 0; slow < conns.size(); ++slow) {
      SCOPED_TRACE(slow);
      ASSERT_TRUE(StartSlow(*conns[slow]));
      int served = 0;
      std::vector<std::size_t> held = HeldBeside(conns, slow, served);
      EXPECT_EQ(served, 2);
      EXPECT_EQ(held.size(), 1u);
      FinishSlow(conns, slow, held);
    }
  };
  for (int i = 0; i < 4; ++i) join();
  check_two_and_two();
  // A client that leaves makes room in its loop: the next one goes there.
  for (std::size_t gone : {0u, 3u}) {
    SCOPED_TRACE(gone);
    conns[gone]->Close();
    conns.erase(conns.begin() + gone);
    std::this_thread::sleep_for(100ms);  // the daemon sees the close
    join();
    check_two_and_two();
  }
}

// A new client is never passed to a loop whose worker is held up in a
// handler, though that loop holds the fewest: it would wait for that handler
// while the loop that took it stands idle.
TEST_F(ServerTest, NewConnectionsSkipALoopHeldUpInAHandler) {
  quarnd::ServerOptions o;
  o.workers = 4;
  o.loops = 2;
  o.handoff_after = std::chrono::hours(1);
  StartServer(o);
  std::vector<std::shared_ptr<httpwire::Conn>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(Joined());
  // Two loops hold the three clients, two and one: the one alone in its
  // loop is the one whose slow handler holds up no other client.
  bool found = false;
  for (std::size_t slow = 0; slow < conns.size() && !found; ++slow) {
    SCOPED_TRACE(slow);
    ASSERT_TRUE(StartSlow(*conns[slow]));
    int served = 0;
    std::vector<std::size_t> held = HeldBeside(conns, slow, served);
    if (held.empty()) {
      found = true;
      // Its loop holds the fewest and waits in the handler: a new client is
      // served by the loop that took it.
      EXPECT_EQ(quarnd_test::Exchange(sock_, Echo("new"), 2s).body, "new");
    }
    FinishSlow(conns, slow, held);
  }
  EXPECT_TRUE(found) << "no client alone in its loop";
}

}  // namespace
