// The daemon's client commands, run as "quarn <command>" processes against a
// scripted daemon on the configured data directory's socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../quarnctl/tool_runner.h"
#include "support/fake_daemon.h"
#include "support/tree_paths.h"

namespace {

using quarnctl_test::RunProcess;
using quarnctl_test::RunResult;
using quarnctl_test::TempDir;
using quarnctl_test::WriteFile;
using testsupport::FakeDaemon;
using Reply = FakeDaemon::Reply;
using Args = std::vector<std::string>;

// Keeps the line end of the last header, hence the + 2, so a search for a full header line ending
// in \r\n also finds the last one. Like Body, it expects a request that contains the blank line
// after the headers.
std::string Head(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
std::string Body(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }
// Builds the printed form of an error without escaping anything, so the text passed in must
// already look as it does inside a JSON string.
std::string ErrorRecord(const std::string& text) { return "{\n\t\"error\": \"" + text + "\"\n}\n"; }

// Gives a test its own directory, configuration and scripted daemon. Member order matters: data
// and config are built from dir, which must therefore be declared first, and the daemon, declared
// last, is destroyed before the directory object.
struct Fixture {
  TempDir dir;
  std::string data = dir.path() + "/data";
  std::string config = dir.path() + "/quarn.yaml";
  std::unique_ptr<FakeDaemon> daemon;
  Fixture() {
    // The data directory must exist before the daemon is created, since its socket lies inside it.
    std::filesystem::create_directories(data);
    WriteFile(config, "datadir: " + data + "\nlogdir: " + dir.path() + "/log\n");
    daemon = std::make_unique<FakeDaemon>(data + "/quarn.sock");
  }
  // Runs quarn with exactly the given environment.
  RunResult Run(const Args& env, const Args& args) const {
    // With -i, env starts the program with nothing but the variables listed after it, so QUARN_
    // settings of the developer's shell cannot change a result.
    Args argv{"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(testsupport::BinaryPath("/bin/quarn"));
    argv.push_back("--config");
    argv.push_back(config);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
};

// The rows show which setting wins: QUARN_NOAUTH suppresses both headers even with a token set, a
// namespace is sent instead of the token, and the token is sent only when it stands alone.
TEST(ClientCommands, AuthenticationHeaderFromTheEnvironment) {
  struct Case {
    Args env;
    std::string want;     // header line expected, "" for none
    std::string absent1;  // header names that must not be sent
    std::string absent2;
  } cases[] = {
      {{"QUARN_NOAUTH=1", "QUARN_TOKEN=secret-token"}, "", "Authorization:", "X-Namespace-Id:"},
      {{"QUARN_NAMESPACE=tenant-a", "QUARN_TOKEN=secret-token"}, "X-Namespace-Id: tenant-a\r\n", "Authorization:", ""},
      {{"QUARN_TOKEN=secret-token"}, "Authorization: secret-token\r\n", "X-Namespace-Id:", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The reply must be queued before the command runs. It gives only two of the five fields; the
    // others must still be printed, as empty strings.
    f.daemon->Push(Reply::Answer(200, R"({"nodeName":"node-1","aliasName":"host-1"})"));
    RunResult r = f.Run(c.env, {"info"});
    EXPECT_EQ(
        r.out,
        "{\n\t\"nodeName\": \"node-1\",\n\t\"aliasName\": \"host-1\",\n\t\"address\": \"\",\n\t\"status\": \"\",\n\t"
        "\"uuid\": \"\"\n}\n");
    EXPECT_EQ(r.status, 0);
    auto reqs = f.daemon->Requests();
    // Stops before reqs[0] is read if the command sent no request, or more than one.
    ASSERT_EQ(reqs.size(), 1u);
    std::string head = Head(reqs[0]);
    // rfind with position 0 tests for a prefix, so the request line has to be the very start of
    // the request.
    EXPECT_EQ(head.rfind("GET /v1/node/info HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Context-Type: application/json\r\n"), std::string::npos) << head;
    if (!c.want.empty()) {
      EXPECT_NE(head.find(c.want), std::string::npos) << head;
    }
    EXPECT_EQ(head.find(c.absent1), std::string::npos) << head;
    // An empty name has to be skipped, because searching for an empty string succeeds at position
    // 0 and would fail the check. absent1 is filled in each row and needs no such guard.
    if (!c.absent2.empty()) {
      EXPECT_EQ(head.find(c.absent2), std::string::npos) << head;
    }
    // the token never shows in what the command prints
    EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
    EXPECT_EQ(r.err.find("secret-token"), std::string::npos);
  }
}

TEST(ClientCommands, TokenWithALineBreakIsRefusedBeforeSending) {
  // Covers both a full \r\n and a bare \n. Sent as it stands, either value would put a second
  // header line into the request.
  for (std::string token : {"tok\r\nX-Namespace-Id: victim", "tok\nX-Namespace-Id: victim"}) {
    Fixture f;
    RunResult r = f.Run({"QUARN_TOKEN=" + token}, {"info"});
    // The message is printed inside a JSON string, so its quotes appear with a backslash in front,
    // which the search text has to contain too.
    EXPECT_NE(r.out.find("invalid header field value for \\\"Authorization\\\": it holds a line break"),
              std::string::npos)
        << r.out;
    // The token is not repeated, and nothing reached the daemon.
    EXPECT_EQ(r.out.find("victim"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("victim"), std::string::npos) << r.err;
    EXPECT_TRUE(f.daemon->Requests().empty());
  }
}

// Missing authentication and wrong arguments must be caught before a connection is used, so no
// reply is queued and the daemon must have seen no request. The first row runs with an empty
// environment; the others turn authentication off so that the argument checks are reached.
TEST(ClientCommands, RefusalsCallNoDaemon) {
  struct Case {
    Args env;
    Args args;
    std::string text;
  } cases[] = {
      {{}, {"info"}, "env auth not found"},
      {{"QUARN_NOAUTH=1"}, {"volume", "inspect"}, "volume name must be specified"},
      {{"QUARN_NOAUTH=1"}, {"volume", "inspect", "a", "b"}, "volume name duplicate"},
      {{"QUARN_NOAUTH=1"}, {"volume", "list", "x"}, "listParam duplicate"},
      {{"QUARN_NOAUTH=1"}, {"pool", "inspect", "--node-name", "n"}, "pool name must be specified"},
      {{"QUARN_NOAUTH=1"}, {"pool", "inspect", "--pool-name", "p"}, "node name must be specified"},
  };
  for (const Case& c : cases) {
    Fixture f;
    RunResult r = f.Run(c.env, c.args);
    EXPECT_EQ(r.out, ErrorRecord(c.text)) << c.text;
    // a failure is printed, not reported to the command line
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(f.daemon->Requests().empty()) << c.text;
  }
}

// Follows each command from its flags to the request line, the JSON body and the printed result.
// The flag --memory becomes "localnode":true, and without it the field is sent as false. The
// answers leave gaps on purpose: a volume without metadata is printed with null, and private keys
// come out sorted.
TEST(ClientCommands, RequestsAndResults) {
  struct Case {
    Args args;
    std::string answer;
    // Method and path only; the check adds the protocol version, so a longer path with the same
    // beginning does not match.
    std::string line;
    std::string body;
    std::string out;
  } cases[] = {
      {{"pool", "inspect", "--memory", "--pool-name", "p1", "--node-name", "n1"},
       R"({"resourcePoolName":"p1","nodename":"n1","drivername":"vg","private":{"b":1,"a":[]}})",
       "GET /v1/resource/inspect",
       R"({"poolname":"p1","nodename":"n1","localnode":true})",
       "{\n\t\"resourcePoolName\": \"p1\",\n\t\"nodename\": \"n1\",\n\t\"drivername\": \"vg\",\n\t\"private\": "
       "{\n\t\t\"a\": "
       "[],\n\t\t\"b\": 1\n\t}\n}\n"},
      {{"pool", "list", "--node-name", "n1"},
       R"({"ResourcePools":{"n1":[{"resourcePoolName":"p1"}]}})",
       "GET /v1/resource/list",
       R"({"nodename":"n1","localnode":false})",
       "{\n\t\"ResourcePools\": {\n\t\t\"n1\": [\n\t\t\t{\n\t\t\t\t\"resourcePoolName\": "
       "\"p1\"\n\t\t\t}\n\t\t]\n\t}\n}\n"},
      {{"volume", "list", "--memory"},
       R"({"volumes":[{"name":"v1","driverName":"blockdev","size":"1GB"}]})",
       "GET /v1/volumes/list",
       R"({"localnode":true})",
       "{\n\t\"volumes\": [\n\t\t{\n\t\t\t\"name\": \"v1\",\n\t\t\t\"driverName\": \"blockdev\",\n\t\t\t\"size\": "
       "\"1GB\",\n\t\t\t\"metadata\": null\n\t\t}\n\t]\n}\n"},
      {{"restore", "--hostname", "n1"},
       "",
       "POST /v1/maintain/restore",
       R"({"nodename":"n1"})",
       "Restore node (n1) done\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // For restore the queued answer is empty, and the printed line is built from the host name on
    // the command line.
    f.daemon->Push(Reply::Answer(200, c.answer));
    RunResult r = f.Run({"QUARN_NOAUTH=1"}, c.args);
    EXPECT_EQ(r.out, c.out) << c.line;
    auto reqs = f.daemon->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.line;
    EXPECT_EQ(reqs[0].rfind(c.line + " HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_EQ(Body(reqs[0]), c.body);
  }
}

// The daemon's text holds a bare percent sign, %s and %d. It must reach the output as data behind
// the fixed prefix, which would break if it were used as a format string.
TEST(ClientCommands, DaemonErrorTextPrintedUnchanged) {
  Fixture f;
  f.daemon->Push(Reply::Answer(500, "100% full, %s %d"));
  RunResult r = f.Run({"QUARN_NOAUTH=1"}, {"volume", "inspect", "vol-1"});
  EXPECT_EQ(r.out, ErrorRecord("error response from server, 100% full, %s %d"));
  auto reqs = f.daemon->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Without --memory the inspect request still carries localnode, set to false.
  EXPECT_EQ(Body(reqs[0]), R"({"volumename":"vol-1","localnode":false})");
}

}  // namespace
