// The test fixtures' hygiene: a test program that is stopped or crashes must
// not slow or break later runs. What it started ends with it, its folders lie
// under $TMPDIR, and the discovery files it left for the container engine are
// removed by the next engine test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/docker/docker_engine.h"
#include "support/etcd/etcd_server.h"
#include "support/lvm/lvm_standin.h"
#include "support/process_stop.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable (or unsets it) for the scope.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnvVar() { Set(old_); }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A daemon started from a thread that ends at once stays up; killed
// outright, the program that started it takes it along. (Some kernels send
// the parent-death signal when the forking thread ends, others only when its
// process does: the daemon must keep running on either.)
TEST(ChildProcess, EndsWithTheProgramThatStartedItNotWithTheThread) {
  // This process adopts the children of its own children when those end,
  // so that it sees how the daemon ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // stands for a test program
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    pid_t daemon = -1;
    std::thread([&] {
      daemon = testsupport::SpawnChild([] { ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr)); });
    }).join();
    std::this_thread::sleep_for(300ms);
    char alive = daemon > 0 && ::waitpid(daemon, nullptr, WNOHANG) == 0 ? 1 : 0;
    if (::write(fds[1], &daemon, sizeof daemon) != sizeof daemon || ::write(fds[1], &alive, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t daemon = -1;
  char alive = 0;
  bool told = ::read(fds[0], &daemon, sizeof daemon) == sizeof daemon && ::read(fds[0], &alive, 1) == 1;
  ::close(fds[0]);

  ::kill(program, SIGKILL);
  testsupport::WaitChild(program);
  ASSERT_TRUE(told);
  EXPECT_EQ(alive, 1) << "the daemon ended with the thread that started it";
  testsupport::Reaped r = testsupport::ReapWithin(daemon, 10s);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_FALSE(r.overran) << "the daemon outlived the program that started it";
  EXPECT_TRUE(r.reaped && WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status;
}

TEST(ChildProcess, RunToEnd) {
  struct Case {
    std::vector<std::string> argv;
    bool errors_too;
    int status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"true"}, false, 0, ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, false, 3, "out\n"},
      {{"sh", "-c", "echo out; echo err >&2"}, true, 0, "out\nerr\n"},
      {{"sh", "-c", "cat; kill -9 $$"}, false, 128 + SIGKILL, ""},  // nothing to read
      {{"/nonexistent/program"}, false, 127, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    testsupport::Finished run = testsupport::RunToEnd(c.argv, c.errors_too);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST(TempFolders, LieUnderTmpdir) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string root;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"relative/dir", "/tmp"},
      {"/var/tmp//", "/var/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    ScopedEnvVar env("TMPDIR", c.tmpdir);
    EXPECT_EQ(testsupport::TempRoot(), c.root);
  }

  // the fixtures' folders
  testsupport::TempDir root("qtr");
  ScopedEnvVar env("TMPDIR", root.path() + "/");
  auto under_root = [&](const std::string& path) { return path.rfind(root.path() + "/", 0) == 0; };
  {
    testsupport::TempDir dir;
    EXPECT_TRUE(under_root(dir.path())) << dir.path();
  }
  {
    auto etcd = etcdtest::EtcdServer::Start();
    ASSERT_TRUE(etcd.ok()) << etcd.err().message();
    EXPECT_TRUE(under_root((*etcd)->dir())) << (*etcd)->dir();
  }
  {
    quarntest::LvmStandin lvm;
    EXPECT_TRUE(under_root(lvm.dir())) << lvm.dir();
  }
  // nothing left of them
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// A discovery file of a test program that no longer runs goes; one of a
// program that runs stays, and so does every file not named by the fixture.
TEST(DockerFixture, RemovesTheDiscoveryFilesOfEndedTestPrograms) {
  testsupport::TempDir dir("qdf");
  // a program that ran while its file was named
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t ended = testsupport::SpawnChild([&] {
    ::dup2(fds[0], 0);
    ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
  });
  ASSERT_GT(ended, 0);
  ::close(fds[0]);
  const std::string of_ended = dockertest::DiscoveryFileName(ended, 1);
  ::close(fds[1]);
  testsupport::WaitChild(ended);
  const std::string pid = std::to_string(::getpid());

  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {of_ended, true},
      {"quarn-test-" + pid + "-1-1.json", true},  // this pid, but another program's start
      {dockertest::DiscoveryFileName(::getpid(), 7), false},
      {"quarn.json", false},
      {"quarn-" + std::to_string(ended) + "-1.json", false},
      {"quarn-test-" + std::to_string(ended) + ".json", false},
      {"quarn-test-x-1-1.json", false},
      {of_ended.substr(0, of_ended.size() - 5) + ".sock", false},
      {"quarn-test-" + std::to_string(ended) + "-1-1-1.json", false},
  };
  std::set<std::string> want_removed;
  for (const auto& c : cases) {
    std::ofstream(dir / c.name) << "{}\n";
    if (c.removed) want_removed.insert(c.name);
  }
  std::vector<std::string> removed = dockertest::RemoveDeadTestsDiscoveryFiles(dir.path());
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), want_removed);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

}  // namespace
