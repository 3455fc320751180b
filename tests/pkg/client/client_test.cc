// The service client against a scripted fake daemon on a real Unix socket:
// the exact bytes of requests, and how every kind of answer becomes a result
// or an error text.
#include "pkg/client/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "pkg/monitor/log.h"
#include "support/fake_daemon.h"
#include "support/temp_dir.h"

namespace {

using testsupport::FakeDaemon;
using testsupport::TempDir;
using Reply = FakeDaemon::Reply;

// Builds a client whose transport dials the given socket. The default socket_wait is zero, so a
// dial to a missing or refusing socket fails at once; only the tests about waiting pass another
// value. The header is always a map here, if perhaps an empty one, so tests that need std::nullopt
// build the transport themselves.
std::shared_ptr<client::QuarnClient> MakeClient(const std::string& sock, client::HeaderMap header,
                                                std::chrono::milliseconds header_timeout = std::chrono::seconds(30),
                                                std::chrono::milliseconds socket_wait = {}) {
  auto t = std::make_shared<client::Transport>();
  // The path is captured by value because the transport keeps this function after MakeClient has
  // returned and its reference parameter is gone.
  t->socket_path = [sock] { return sock; };
  t->connect_timeout = std::chrono::seconds(10);
  t->response_header_timeout = header_timeout;
  t->socket_wait = socket_wait;
  return client::NewQuarnClient(sock, std::move(header), t);
}

// Gives the form a socket path takes as the host of the URL in error texts: "/tmp/q.sock" becomes
// "%2Ftmp%2Fq.sock". Only slashes are replaced, so the temporary directory's path must hold no
// other character that a URL host escapes.
std::string Escaped(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  // Must stay declared before sock_, whose initializer uses it. Each test gets a fresh fixture,
  // and no socket exists at the path until the test creates one.
  TempDir dir_{"qcl"};
  std::string sock_ = dir_ / "quarn.sock";
};

// Builds the exact request head expected on the wire, in the order the client writes it. Lines in
// extra must each bring their own CRLF, since only the blank line that ends the head is added
// after them. The default extra fits a client made with the namespace "mirot". "Context-Type" is
// spelled as the client sends it, so correcting the spelling here would break every comparison.
std::string Head(const std::string& method, const std::string& target, std::size_t length,
                 const std::string& extra = "Context-Type: application/json\r\nX-Namespace-Id: mirot\r\n") {
  return method + " " + target +
         " HTTP/1.1\r\nHost: \r\nUser-Agent: Quarn-Client/1\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         extra + "\r\n";
}

TEST_F(ClientTest, RequestBytesOfOperations) {
  FakeDaemon fake(sock_);
  auto cli = MakeClient(sock_, {{"X-Namespace-Id", "mirot"}});

  types::VolumeCreateRequest create;
  create.Name = "vol<1>";
  // Filled in an order that is not alphabetical: the expected body lists a&b, fstype, size, so
  // option keys must be written sorted.
  create.VolumeOpts = {{"size", "10GB"}, {"fstype", "ext4"}, {"a&b", "x"}};
  types::VolumeDeleteRequest del;
  del.VolumeName = "v1";
  // Only this flag is set, yet the expected body also lists recursive and force as false: fields
  // left at their defaults are still sent.
  del.LocalNode = true;
  types::VolumeInspectRequest inspect;
  inspect.VolumeName = "v1";
  types::VolumeMountRequest mount;
  mount.Name = "v1";
  mount.MountPoint = "/data/mirot/abc";
  types::ResourcePoolRequest reduce;
  reduce.ResourcePoolName = "pool1";
  reduce.Opts = {{"nodename", "n1"}, {"size", "1GB"}};
  types::VolumeUpdateRequest update;
  update.VolumeName = "v1";
  // The option's value is itself JSON text. It has to travel as a string with its quotes escaped,
  // not as a nested object.
  update.Opts = {{"MetaData", "{\"k\":\"v\"}"}};

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string method, target, body;
  };
  // Calls without a request record still send the four bytes "null" as their body, with
  // Content-Length: 4, even on GET. Inspecting and deleting a volume share one target and differ
  // only in method and body.
  std::vector<Case> cases = {
      {"NodeInfo", [&] { (void)cli->NodeInfo(); }, "GET", "/v1/node/info", "null"},
      {"ListHostName", [&] { (void)cli->ListHostName(); }, "GET", "/v1/maintain/listhostname", "null"},
      {"UnregisterNode", [&] { (void)cli->UnregisterNode(); }, "POST", "/v1/node/unregister", "null"},
      {"Info", [&] { (void)cli->Info(); }, "GET", "/v1/info", "null"},
      {"CreateVolume", [&] { (void)cli->CreateVolume(create); }, "POST", "/v1/volumes/create",
       R"({"name":"vol\u003c1\u003e","backup":"","snapshot":"","verbose":false,"volumeopts":{"a\u0026b":"x","fstype":"ext4","size":"10GB"}})"},
      {"DeleteVolume", [&] { (void)cli->DeleteVolume(del); }, "DELETE", "/v1/volumes",
       R"({"volumename":"v1","recursive":false,"force":false,"localnode":true})"},
      {"InspectVolume", [&] { (void)cli->InspectVolume(inspect); }, "GET", "/v1/volumes",
       R"({"volumename":"v1","localnode":false})"},
      {"MountVolume", [&] { (void)cli->MountVolume(mount); }, "POST", "/v1/volumes/mount",
       R"({"name":"v1","mountpoint":"/data/mirot/abc","device":""})"},
      {"ListVolume", [&] { (void)cli->ListVolume(types::VolumeListRequest{}); }, "GET", "/v1/volumes/list",
       R"({"localnode":false})"},
      {"ReduceResourcePool", [&] { (void)cli->ReduceResourcePool(reduce); }, "POST", "/v1/resource/reduce",
       R"({"poolname":"pool1","opts":{"nodename":"n1","size":"1GB"}})"},
      {"UpdateVolume", [&] { (void)cli->UpdateVolume(update); }, "POST", "/v1/volumes/update",
       R"({"volumeName":"v1","opts":{"MetaData":"{\"k\":\"v\"}"}})"},
      {"RemoveNode", [&] { (void)cli->RemoveNode(types::NodeRemoveRequest{"n2"}); }, "DELETE", "/v1/node",
       R"({"nodename":"n2"})"},
      {"CleanUp",
       [&] {
         (void)cli->CleanUp(types::CleanUpRequest{"n1", true});
       },
       "POST", "/v1/maintain/cleanup", R"({"nodename":"n1","force":true})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The answer is queued before the call, because the call blocks until it has one. Whether "{}"
    // suits the operation's result does not matter here, since the results are discarded.
    fake.Push(Reply::Answer(200, "{}"));
    cases[i].call();
    // The fake keeps every request of the test, so case i is entry i and i + 1 requests must have
    // arrived before it is read.
    ASSERT_TRUE(fake.WaitRequests(i + 1));
    // The length is computed from the expected body, so a body of the wrong size shows up in the
    // head too: {"nodename":"n2"} must be announced as 17 bytes.
    EXPECT_EQ(fake.Requests()[i], Head(cases[i].method, cases[i].target, cases[i].body.size()) + cases[i].body);
  }
}

TEST_F(ClientTest, HeadersOfEachConstructorForm) {
  FakeDaemon fake(sock_);
  struct Case {
    const char* name;
    std::optional<client::HeaderMap> header;
    std::string lines;
  };
  // The expected lines are in alphabetical order of the header names, so "Authorization" comes
  // before the client's own "Context-Type" and "X-Namespace-Id" after it.
  std::vector<Case> cases = {
      {"no namespace", std::nullopt, "Context-Type: application/json\r\n"},
      {"token", client::HeaderMap{{"Authorization", "tok en"}},
       "Authorization: tok en\r\nContext-Type: application/json\r\n"},
      // keys reach the wire in canonical form
      {"lower-case key", client::HeaderMap{{"x-namespace-id", "ns1"}},
       "Context-Type: application/json\r\nX-Namespace-Id: ns1\r\n"},
      // the client's own "Context-Type" replaces the caller's value, once
      {"caller context type", client::HeaderMap{{"Context-Type", "text/plain"}}, "Context-Type: application/json\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Built by hand rather than through MakeClient, which takes a plain map and so could not pass
    // on std::nullopt. The timeouts stay at the transport's defaults.
    auto t = std::make_shared<client::Transport>();
    // A local copy lets the lambda hold the path itself; a member could only be reached through a
    // captured this.
    std::string sock = sock_;
    t->socket_path = [sock] { return sock; };
    auto cli = client::NewQuarnClient(sock_, cases[i].header, t);
    // Twice: sending leaves the client's headers as they were.
    for (int round = 0; round < 2; ++round) {
      fake.Push(Reply::Answer(200, "{}"));
      // Restore returns a core::Error, which is false when there is no error, so EXPECT_FALSE
      // means success.
      EXPECT_FALSE(cli->Restore(types::RestoreRequest{"n1"}));
    }
    // Each case sends two requests, so case i owns entries 2i and 2i + 1: case 1 waits for four
    // requests and compares entries 2 and 3.
    ASSERT_TRUE(fake.WaitRequests(2 * (i + 1)));
    std::string body = R"({"nodename":"n1"})";
    auto reqs = fake.Requests();
    EXPECT_EQ(reqs[2 * i], Head("POST", "/v1/maintain/restore", body.size(), cases[i].lines) + body);
    EXPECT_EQ(reqs[2 * i + 1], reqs[2 * i]);
  }
}

TEST_F(ClientTest, AnswersBecomeResultsAndErrorTexts) {
  FakeDaemon fake(sock_);
  auto cli = MakeClient(sock_, {{"X-Namespace-Id", "mirot"}});
  using K = core::ErrorKind;
  // The kind defaults to kUnknown, which is what a success reports as well as a failure whose
  // status has no kind of its own, such as 500 or 502.
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: success
    K kind = K::kUnknown;
  };
  // The statuses sit on the edges of the ranges: 199 fails and 200 to 399 succeed. Within 400 to
  // 499 the kind is kInvalid, except for 404 and 409, and of the 5xx codes here only 503 has its
  // own kind. A failure with a body gives the fixed prefix plus the body byte for byte; one
  // without a body gives "incompatable version", spelled as the client spells it.
  std::vector<Case> cases = {
      {"200", Reply::Answer(200, ""), ""},
      {"399 is success", Reply::Answer(399, "moved"), ""},
      {"400 with body", Reply::Answer(400, "volume not exist"), "error response from server, volume not exist",
       K::kInvalid},
      {"body kept as is", Reply::Answer(500, " \"Volume v1 not exist\"\n"),
       "error response from server,  \"Volume v1 not exist\"\n"},
      {"percent signs stay text", Reply::Answer(404, "100% %s %d"), "error response from server, 100% %s %d",
       K::kNotFound},
      {"500 empty body", Reply::Answer(500, ""), "incompatable version"},
      {"400 empty body", Reply::Answer(400, ""), "incompatable version", K::kInvalid},
      // an answer below 200 carries no body
      {"below 200", Reply::Raw("HTTP/1.1 199 Odd\r\n\r\n"), "incompatable version"},
      // the kind follows the status alone, whatever the text says
      {"404", Reply::Answer(404, "volume not exist"), "error response from server, volume not exist", K::kNotFound},
      {"409", Reply::Answer(409, "volume exists"), "error response from server, volume exists", K::kConflict},
      {"503", Reply::Answer(503, "down"), "error response from server, down", K::kUnavailable},
      {"503 empty body", Reply::Answer(503, ""), "incompatable version", K::kUnavailable},
      {"first 4xx", Reply::Answer(400, "bad"), "error response from server, bad", K::kInvalid},
      {"last 4xx", Reply::Answer(499, "bad"), "error response from server, bad", K::kInvalid},
      {"405", Reply::Answer(405, "method not allowed"), "error response from server, method not allowed", K::kInvalid},
      {"first 5xx", Reply::Answer(500, "boom"), "error response from server, boom", K::kUnknown},
      {"502", Reply::Answer(502, "boom"), "error response from server, boom", K::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Push(c.reply);
    // Restore returns only an error and decodes no record, which is why an empty body or the plain
    // text "moved" passes as success here. A call that returns a record fails on an empty body, as
    // the JSON test below shows.
    core::Error err = cli->Restore(types::RestoreRequest{"n1"});
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.kind(), c.kind);
  }
}

TEST_F(ClientTest, JsonAnswersDecodeIntoRecords) {
  FakeDaemon fake(sock_);
  auto cli = MakeClient(sock_, {});

  // Two kinds of leniency at once: the unknown key "extra" is skipped, and decoding stops at the
  // end of the first JSON value, so the text behind it does no harm.
  fake.Push(Reply::Answer(200, R"({"nodeName":"node-1","aliasName":"host1","extra":1} trailing garbage)"));
  auto node = cli->NodeInfo();
  ASSERT_TRUE(node.ok()) << node.err().message();
  EXPECT_EQ(node->NodeName, "node-1");
  EXPECT_EQ(node->NodeAliasName, "host1");

  // 399 counts as success for calls that decode a record too, not only for those that return just
  // an error.
  fake.Push(Reply::Answer(399, R"({"nodeName":"node-2"})"));
  node = cli->NodeInfo();
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->NodeName, "node-2");

  fake.Push(Reply::Answer(200, R"({"uuid":"u","volumeName":"v","refcount":2,"mountpoint":{"n1":"/m"},"new":"x"})"));
  auto vol = cli->InspectVolume(types::VolumeInspectRequest{"v", false});
  ASSERT_TRUE(vol.ok());
  EXPECT_EQ(vol->RefCount, 2);
  EXPECT_EQ(vol->MountPoint.at("n1"), "/m");

  // The count comes as a string where a number belongs. It is not converted: the call fails, and
  // the error must name the field so that the bad answer can be traced.
  fake.Push(Reply::Answer(200, R"({"volumeName":"v","refcount":"2"})"));
  vol = cli->InspectVolume(types::VolumeInspectRequest{"v", false});
  ASSERT_FALSE(vol.ok());
  EXPECT_TRUE(vol.err().contains("refcount")) << vol.err().message();

  fake.Push(Reply::Answer(200, R"({"resourcepools":{"n1":[{"resourcePoolName":"p1"}]}})"));
  auto pools = cli->ListResourcePool(types::ResourcePoolListRequest{"n1", false});
  ASSERT_TRUE(pools.ok());
  // ResourcePools can be absent, so it is checked before it is dereferenced; the size check after
  // it likewise guards the index 0 below.
  ASSERT_TRUE(pools->ResourcePools);
  ASSERT_EQ(pools->ResourcePools->at("n1").size(), 1u);
  EXPECT_EQ(pools->ResourcePools->at("n1")[0].ResPoolName, "p1");

  // The "private" part has no fixed record type: it is kept as nested JSON and read by key.
  fake.Push(Reply::Answer(200, R"({"resourcePoolName":"p1","private":{"vg":{"size":3}}})"));
  auto pool = cli->InspectResourcePool(types::ResourcePoolInspectRequest{"p1", "n1", false});
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->PrivateData["vg"]["size"], 3);

  // A success status with an empty body fails with the decoder's end-of-input error.
  fake.Push(Reply::Answer(200, ""));
  auto hosts = cli->ListHostName();
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.err().message(), "EOF");

  // A failure status returns the error and no record.
  fake.Push(Reply::Answer(500, "boom"));
  auto clean = cli->CleanUp(types::CleanUpRequest{"n1", false});
  ASSERT_FALSE(clean.ok());
  EXPECT_EQ(clean.err().message(), "error response from server, boom");
}

TEST_F(ClientTest, TextAnswersOfMount) {
  FakeDaemon fake(sock_);
  auto cli = MakeClient(sock_, {});
  struct Case {
    std::string body, text;
  };
  // The text is the body with its first and last characters cut off, not a decoded JSON string.
  // That is why \n stays a backslash and an n, and why the lone "x" gives an empty text although
  // it is no quote. An empty body is a success here, unlike for calls that decode JSON.
  std::vector<Case> cases = {
      {R"("/var/lib/x")", "/var/lib/x"},
      {R"("a\nb\u0026")", R"(a\nb\u0026)"},  // escapes stay as they are
      {R"("")", ""},
      {"x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.Push(Reply::Answer(200, c.body));
    auto r = cli->MountVolume(types::VolumeMountRequest{});
    ASSERT_TRUE(r.ok()) << r.err().message();
    EXPECT_EQ(*r, c.text);
    // A second answer is queued because each call needs its own; attaching must treat the body
    // exactly as mounting does.
    fake.Push(Reply::Answer(200, c.body));
    auto a = cli->AttachVolume(types::VolumeAttachRequest{"v"});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, c.text);
  }
}

TEST_F(ClientTest, AnswerFramings) {
  FakeDaemon fake(sock_);
  auto cli = MakeClient(sock_, {});
  struct Case {
    const char* name;
    std::string raw;
    std::string node;
  };
  // Chunk sizes are hexadecimal: 5 covers {"nod and 10 means the 16 bytes after it, so the split
  // falls inside a key and the decoder must see the joined data. The second answer has no length
  // and ends where the connection closes. The third uses bare LF as line end, and its length of 19
  // is exactly {"nodeName":"bare"}.
  std::vector<Case> cases = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"nod\r\n10\r\neName\":\"chunky\"}\r\n0\r\n\r\n",
       "chunky"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n{\"nodeName\":\"closed\"}", "closed"},
      {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 19\n\n{\"nodeName\":\"bare\"}", "bare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Push(Reply::Raw(c.raw));
    auto node = cli->NodeInfo();
    ASSERT_TRUE(node.ok()) << node.err().message();
    EXPECT_EQ(node->NodeName, c.node);
  }

  // A chunk's data must end with its line break and nothing else.
  fake.Push(Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX\r\n0\r\n\r\n"));
  auto bad = cli->NodeInfo();
  ASSERT_FALSE(bad.ok());
  // The two announced bytes {} are followed by XX where the line break belongs. The error carries
  // no "Get ..." prefix, because it arises while the body is read, after the head was accepted.
  EXPECT_EQ(bad.err().message(), "malformed chunked encoding: chunk data not followed by CRLF");

  // The information route hands over the open body.
  fake.Push(Reply::Answer(200, "{\"info\":true}"));
  // Unlike the other calls, Info returns a reader rather than a finished record, so the caller
  // reads it to the end and closes it.
  auto info = cli->Info();
  ASSERT_TRUE(info.ok());
  auto all = (*info)->ReadAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "{\"info\":true}");
  (*info)->Close();
}

TEST_F(ClientTest, TransportFailures) {
  // The quoted URL as it appears in transport errors: the socket's path stands in as the host,
  // with its slashes escaped.
  std::string url = "\"http://" + Escaped(sock_) + "/v1/node/info\"";
  {
    // No socket at all.
    auto cli = MakeClient(sock_, {});
    auto r = cli->NodeInfo();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "Get " + url + ": dial unix " + sock_ + ": connect: no such file or directory");
    // a missing socket is a daemon that is down, not a missing thing
    EXPECT_EQ(r.err().kind(), core::ErrorKind::kUnavailable);
  }
  {
    // A socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock_.data(), sock_.size());
    // Bound but never put into listening state: the file exists, so the dial gets "connection
    // refused" instead of "no such file or directory".
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto cli = MakeClient(sock_, {});
    core::Error err = cli->UnregisterNode();
    ::close(fd);
    ::unlink(sock_.c_str());
    // UnregisterNode is a POST, so the text begins with "Post": the prefix follows the method of
    // the request.
    EXPECT_EQ(err.message(), "Post \"http://" + Escaped(sock_) + "/v1/node/unregister\": dial unix " + sock_ +
                                 ": connect: connection refused");
    EXPECT_EQ(err.kind(), core::ErrorKind::kUnavailable);
  }
  // Created only now, since the first block needs the path to be missing and the second binds it
  // itself.
  FakeDaemon fake(sock_);
  {
    // The daemon takes the request and never answers.
    fake.Push(Reply::Never());
    // The header timeout is cut to 300 milliseconds, as with the helper's default this case would
    // block for 30 seconds.
    auto cli = MakeClient(sock_, {}, std::chrono::milliseconds(300));
    auto r = cli->NodeInfo();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "Get " + url + ": net/http: timeout awaiting response headers");
    EXPECT_EQ(r.err().kind(), core::ErrorKind::kUnavailable);
  }
  {
    // The daemon closes the connection without an answer.
    fake.Push(Reply::Close());
    auto cli = MakeClient(sock_, {});
    auto r = cli->NodeInfo();
    ASSERT_FALSE(r.ok());
    // A connection closed before the first byte of an answer gives plain "EOF"; one that breaks
    // off partway through gives "unexpected EOF", as the next block shows.
    EXPECT_EQ(r.err().message(), "Get " + url + ": EOF");
    EXPECT_EQ(r.err().kind(), core::ErrorKind::kUnavailable);
  }
  {
    // The answer ends inside its head or its body.
    fake.Push(Reply::Raw("HTTP/1.1 200 OK\r\nContent-Len"));
    auto cli = MakeClient(sock_, {});
    auto r = cli->NodeInfo();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "Get " + url + ": unexpected EOF");
    EXPECT_EQ(r.err().kind(), core::ErrorKind::kUnavailable);
    // The head is complete and promises 50 bytes, but only 11 follow. The failure belongs to
    // reading the body, so its text has no "Get ..." prefix, unlike that of the cut head above.
    fake.Push(Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"nodeName\""));
    r = cli->NodeInfo();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "unexpected EOF");
    fake.Push(Reply::Raw("garbage\r\n\r\n"));
    r = cli->NodeInfo();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "Get " + url + ": malformed HTTP response \"garbage\"");
    // The daemon did answer, only not in HTTP, so this is not reported as kUnavailable the way a
    // lost connection is.
    EXPECT_EQ(r.err().kind(), core::ErrorKind::kUnknown);
  }
  // One request for each answer queued in this test: never, close, cut head, cut body, garbage. An
  // automatic retry after any of these failures would raise the count.
  EXPECT_EQ(fake.Requests().size(), 5u);
}

TEST_F(ClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  FakeDaemon fake(sock_);
  std::string url = "\"http://" + Escaped(sock_) + "/v1/node/info\"";
  struct Case {
    const char* name;
    client::HeaderMap header;
    std::string error;
  };
  // A line break inside a value would end its header line and let the rest pass as another header,
  // as the first case spells out with a second X-Namespace-Id. The NUL case gives its length of 3
  // explicitly, because a string built from the bare literal would stop at the NUL.
  std::vector<Case> cases = {
      {"CR LF in a token",
       {{"Authorization", "tok\r\nX-Namespace-Id: victim"}},
       "invalid header field value for \"Authorization\": it holds a line break or another control character"},
      {"bare LF",
       {{"X-Namespace-Id", "a\nb"}},
       "invalid header field value for \"X-Namespace-Id\": it holds a line break or another control character"},
      {"bare CR",
       {{"Authorization", "a\rb"}},
       "invalid header field value for \"Authorization\": it holds a line break or another control character"},
      {"NUL",
       {{"Authorization", std::string("a\0b", 3)}},
       "invalid header field value for \"Authorization\": it holds a line break or another control character"},
      {"key with a blank", {{"Bad Key", "v"}}, "invalid header field name \"Bad Key\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = MakeClient(sock_, c.header);
    auto r = cli->NodeInfo();
    ASSERT_FALSE(r.ok());
    // The refusal has the same "Get ..." prefix as a transport failure, although no request was
    // sent; the kind is what tells a caller's mistake from a daemon that is down.
    EXPECT_EQ(r.err().message(), "Get " + url + ": " + c.error);
    EXPECT_EQ(r.err().kind(), core::ErrorKind::kInvalid);
  }
  // Nothing reached the daemon, not even a connection's first byte.
  EXPECT_TRUE(fake.Requests().empty());
  // A tab inside a value is allowed, as is an empty value.
  fake.Push(Reply::Answer(200, R"({"nodeName":"n"})"));
  auto ok = MakeClient(sock_, {{"Authorization", "a\tb"}, {"X-Empty", ""}})->NodeInfo();
  ASSERT_TRUE(ok.ok()) << ok.err().message();
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_NE(fake.Requests()[0].find("Authorization: a\tb\r\n"), std::string::npos);
}

TEST_F(ClientTest, ConnectTimeOutWhenTheQueueStaysFull) {
  // A listener that never accepts, with its queue filled up.
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock_.data(), sock_.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 0 the queue takes very few connections, so the eight fillers below are more
  // than enough to fill it.
  ASSERT_EQ(::listen(lfd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that a filler finding the queue full returns at once instead of hanging the
    // test. Its connect result is ignored because the later ones are expected to fail.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  auto t = std::make_shared<client::Transport>();
  std::string sock = sock_;
  t->socket_path = [sock] { return sock; };
  // Shortened to 200 milliseconds, which is why the transport is built here: MakeClient fixes the
  // connect timeout at 10 seconds.
  t->connect_timeout = std::chrono::milliseconds(200);
  auto cli = client::NewQuarnClient(sock_, std::nullopt, t);
  auto r = cli->NodeInfo();
  // The sockets are closed before the assertions, since a failing ASSERT returns from the test at
  // once and would leave them open.
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(),
            "Get \"http://" + Escaped(sock_) + "/v1/node/info\": dial unix " + sock_ + ": i/o timeout");
  EXPECT_EQ(r.err().kind(), core::ErrorKind::kUnavailable);
}

// A client without headers that keeps dialing for up to wait while the socket is missing or
// refuses.
std::shared_ptr<client::QuarnClient> WaitingClient(const std::string& sock, std::chrono::milliseconds wait) {
  return MakeClient(sock, {}, std::chrono::seconds(30), wait);
}

// A daemon that restarts leaves its socket missing (stopped) or refusing
// (killed) until the new one listens: within the wait, the request gets
// through once it does.
TEST_F(ClientTest, ADialWaitsForTheDaemonsSocket) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "a stale socket refuses" : "no socket");
    int stale_fd = stale ? testsupport::StaleSocket(sock_) : -1;
    if (stale) {
      ASSERT_GE(stale_fd, 0) << std::strerror(errno);
    }
    // Declared outside the thread that fills it, so that the daemon goes on serving after that
    // thread has ended.
    std::unique_ptr<FakeDaemon> fake;
    std::thread restart([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The stale socket file has to go first, as the new daemon binds the same path and a bind
      // fails while the file exists.
      if (stale_fd >= 0) {
        ::unlink(sock_.c_str());
        ::close(stale_fd);
      }
      fake = std::make_unique<FakeDaemon>(sock_);
      fake->SetDefault(Reply::Answer(200, R"({"nodeName":"n"})"));
    });
    auto start = std::chrono::steady_clock::now();
    auto r = WaitingClient(sock_, std::chrono::seconds(5))->NodeInfo();
    auto took = std::chrono::steady_clock::now() - start;
    // The join comes before any ASSERT: returning with the thread still joinable would terminate
    // the process. It also makes sure that fake is fully written before this thread uses it.
    restart.join();
    ASSERT_TRUE(r.ok()) << r.err().message();
    EXPECT_EQ(r->NodeName, "n");
    // The daemon comes after about 300 milliseconds; 250 leaves slack because the clock starts
    // after the thread does. The upper bound lies well under the 5-second wait, so the dial must
    // notice the new socket rather than sit the wait out.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    // Stops the daemon so that the next round starts with the path free again.
    fake.reset();
  }
}

// A daemon that does not come: the error of the last dial, unchanged, once
// the wait is over; later dials of the process fail at once until one gets
// through again. Without a wait, no dial waits.
TEST_F(ClientTest, ADialGivesUpAfterItsWait) {
  std::string url = "\"http://" + Escaped(sock_) + "/v1/node/info\"";
  std::string missing = "Get " + url + ": dial unix " + sock_ + ": connect: no such file or directory";
  // Runs one request and returns how long it took, with the error written to *err. A success
  // stores an empty error, so no text from an earlier call is left over.
  auto timed = [](const std::shared_ptr<client::QuarnClient>& cli, core::Error* err) {
    auto start = std::chrono::steady_clock::now();
    auto r = cli->NodeInfo();
    *err = r.ok() ? core::Error() : r.err();
    return std::chrono::steady_clock::now() - start;
  };
  const auto wait = std::chrono::milliseconds(400);
  auto cli = WaitingClient(sock_, wait);
  core::Error err;
  auto took = timed(cli, &err);
  EXPECT_EQ(err.message(), missing);
  EXPECT_EQ(err.kind(), core::ErrorKind::kUnavailable);
  EXPECT_GE(took, wait);
  EXPECT_LT(took, std::chrono::seconds(2));
  // The daemon is known to be down: the next request fails at once.
  took = timed(WaitingClient(sock_, wait), &err);
  EXPECT_EQ(err.message(), missing);
  EXPECT_LT(took, std::chrono::milliseconds(200));
  {
    // It answers once: a later loss of it is waited for again.
    FakeDaemon fake(sock_);
    fake.SetDefault(Reply::Answer(200, R"({"nodeName":"n"})"));
    took = timed(cli, &err);
    EXPECT_FALSE(err) << err.message();
  }
  took = timed(cli, &err);
  EXPECT_EQ(err.message(), missing);
  // The success just before made waiting possible again, so this dial spends its full 400
  // milliseconds although the one before the daemon came failed at once.
  EXPECT_GE(took, wait);
  // A stale socket is waited for just the same, and gives its own error.
  {
    FakeDaemon fake(sock_);
    fake.SetDefault(Reply::Answer(200, R"({"nodeName":"n"})"));
    EXPECT_TRUE(cli->NodeInfo().ok());
  }
  // The preceding success is needed here too: the last failed wait marked the daemon as down, and
  // without that answer this dial would fail at once and miss the lower bound.
  int stale_fd = testsupport::StaleSocket(sock_);
  ASSERT_GE(stale_fd, 0) << std::strerror(errno);
  took = timed(cli, &err);
  ::unlink(sock_.c_str());
  ::close(stale_fd);
  EXPECT_EQ(err.message(), "Get " + url + ": dial unix " + sock_ + ": connect: connection refused");
  EXPECT_GE(took, wait);
  // No wait asked: at once.
  took = timed(WaitingClient(sock_, std::chrono::milliseconds(0)), &err);
  EXPECT_EQ(err.message(), missing);
  EXPECT_LT(took, std::chrono::milliseconds(200));
  // The process is left knowing the daemon up, for the tests after this one.
  FakeDaemon fake(sock_);
  // A request that gets through clears the process-wide mark. Left set, it would make a later test
  // that relies on waiting fail at once.
  EXPECT_TRUE(cli->UnregisterNode().ok());
}

TEST_F(ClientTest, OneClientServesConcurrentTasks) {
  FakeDaemon fake(sock_);
  // A default answer instead of queued ones, as the order in which the threads' requests arrive is
  // not fixed.
  fake.SetDefault(Reply::Answer(200, R"({"nodeName":"n"})"));
  auto cli = MakeClient(sock_, {{"X-Namespace-Id", "mirot"}});
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto r = cli->NodeInfo();
        if (r.ok() && r->NodeName == "n") ++ok;
      }
    });
  }
  for (auto& t : tasks) t.join();
  // 8 threads times 20 calls make 160. The threads only count their successes, and the checks run
  // after the joins; the same number of requests at the daemon shows that none was sent twice.
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(fake.Requests().size(), 160u);
}

TEST_F(ClientTest, FailuresAreLoggedWithoutHeaders) {
  FakeDaemon fake(sock_);
  TempDir logs("qlog");
  // The logger is shared by the whole process, so what earlier tests set up is dropped before it
  // is pointed at this test's directory.
  monitor::ResetForTest();
  ASSERT_FALSE(monitor::InitLogger(logs.path(), "client.log", 6, false, {{"pkg", "test"}}));
  auto cli = MakeClient(sock_, {{"Authorization", "very-secret-token"}, {"X-Namespace-Id", "tenant-ns"}});
  fake.Push(Reply::Answer(500, ""));
  EXPECT_EQ(cli->NodeInfo().err().message(), "incompatable version");
  // The %s here and the %d in the host name below must reach the log as plain text, which would
  // fail if either were ever used as a format string.
  fake.Push(Reply::Answer(400, "volume %s not exist"));
  EXPECT_TRUE(cli->RenameNode(types::NodeRenameRequest{"host-%d"}));
  // Takes the logger down before the file is read back, and keeps later tests from logging into a
  // directory that is removed with this one.
  monitor::ResetForTest();

  std::ifstream in(logs / "client.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  // The logged route lacks the /v1 that is sent on the wire, and a call without a request record
  // shows its data as <nil>.
  EXPECT_NE(log.find("sendRequest error: method(GET), request(/node/info), data(<nil>), err(incompatable version)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sendRequest error: method(POST), request(/node/rename), data(&{NodeName:host-%d}), "
                     "err(error response from server, volume %s not exist)"),
            std::string::npos)
      << log;
  // The token was part of both failed requests, so its absence shows that neither log line
  // includes the value of the Authorization header.
  EXPECT_EQ(log.find("very-secret-token"), std::string::npos) << log;
}

}  // namespace
