// File locks between tasks and processes, the JSON result printer, and the
// tool's service client and node lookups against a fake daemon.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/quarnctl/utils/filelock.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "support/child_process.h"
#include "support/fake_daemon.h"
#include "support/temp_dir.h"

namespace {

using testsupport::FakeDaemon;
using testsupport::TempDir;
using Reply = FakeDaemon::Reply;

// True when another open file of path holds a lock (probe without waiting).
bool LockedElsewhere(const std::string& path) {
  // A flock lock belongs to the open file, not to the process, so this fresh descriptor also meets
  // locks held by this same process.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A missing file counts as not locked.
  if (fd < 0) return false;
  // If the probe does get the lock, closing the descriptor gives it back.
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// How many descriptors of this process are open on the file now at path.
int OpenOnPath(const std::string& path) {
  // The link of a descriptor whose file was removed reads as the path with " (deleted)" after it,
  // so it no longer equals path. The count therefore drops when the file is unlinked, even while
  // the descriptors stay open.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == path) ++n;
  }
  ::closedir(d);
  return n;
}

// Checks the condition every 2 ms and has no time limit of its own: a condition that never comes
// true hangs the test.
template <class F>
void WaitUntil(F cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(FileLockTest, LockCreatesTheFileAndUnlockReleasesIt) {
  TempDir dir("qfl");
  std::string path = dir / "lockfile";
  utils::FileLock lock = utils::NewFileLock(path);
  EXPECT_FALSE(lock.locked());
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the lock was taken.
  ASSERT_FALSE(lock.Lock());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(LockedElsewhere(path));
  // Unlock(false) leaves the file in place, and the same object can be locked again afterwards.
  lock.Unlock(false);
  EXPECT_FALSE(lock.locked());
  EXPECT_FALSE(LockedElsewhere(path));
  EXPECT_TRUE(::access(path.c_str(), F_OK) == 0);

  // With removal; also when someone else removed the file already.
  ASSERT_FALSE(lock.Lock());
  lock.Unlock(true);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The file was removed by the unlock before, so this Lock has to create it again.
  ASSERT_FALSE(lock.Lock());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  lock.Unlock(true);
  EXPECT_FALSE(lock.locked());
  lock.Unlock(true);  // a second unlock does nothing
}

// A flock lock lasts while any copy of its descriptor is open. A program that inherited the
// descriptor could keep the lock after this process has ended.
TEST(FileLockTest, LockDescriptorIsCloseOnExec) {
  TempDir dir("qfl");
  std::string path = dir / "lockfile";
  utils::FileLock lock(path);
  ASSERT_FALSE(lock.Lock());
  int checked = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == path) {
      EXPECT_NE(::fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC, 0);
      ++checked;
    }
  }
  ::closedir(d);
  // Exactly one descriptor must have been checked; with none found, the loop would pass without
  // testing anything.
  EXPECT_EQ(checked, 1);
  lock.Unlock(true);
}

// A failed Lock reports the path and the system's reason, leaves the object unlocked, and lets a
// later Unlock(true) pass without harm.
TEST(FileLockTest, MissingDirectoryFailsWithTheOpenError) {
  TempDir dir("qfl");
  std::string path = dir / "nodir/lockfile";
  utils::FileLock lock(path);
  core::Error err = lock.Lock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(err.is_not_exist());
  EXPECT_FALSE(lock.locked());
  lock.Unlock(true);
}

// The child sends a byte once it holds the lock and keeps it until it gets a byte back. The order
// of events thus rests on the two pipes and not on sleeps.
TEST(FileLockTest, SecondProcessWaitsUntilTheFirstUnlocks) {
  TempDir dir("qfl");
  std::string path = dir / "lockfile";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  pid_t pid = testsupport::ForkWaited();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never returns into the test framework it was forked
  // from.
  if (pid == 0) {
    utils::FileLock lock(path);
    if (lock.Lock()) ::_exit(2);
    char c = 'L';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until told
    lock.Unlock(false);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  EXPECT_TRUE(LockedElsewhere(path));

  std::atomic<bool> got{false};
  utils::FileLock mine(path);
  std::thread waiter([&] {
    EXPECT_FALSE(mine.Lock());
    got = true;
  });
  // The child's descriptor is not in this process's /proc/self/fd, so a count of 1 is the waiter's
  // alone.
  WaitUntil([&] { return OpenOnPath(path) == 1; });  // the waiter opened the file
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(LockedElsewhere(path));
  (void)!::write(to_child[1], "u", 1);
  waiter.join();
  EXPECT_TRUE(got.load());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child has exited by now, so the lock that the probe meets is the one held by mine.
  EXPECT_TRUE(LockedElsewhere(path));
  mine.Unlock(true);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

// A waiter that was queued on a file which its holder removed must not share
// "the" lock with a newcomer that locked the new file at the same path.
TEST(FileLockTest, WaiterOnARemovedFileLocksTheNewFile) {
  // The holder locks a first file and the waiter queues on it. That file is then unlinked, and the
  // newcomer creates and locks a second one at the same path. When the holder lets go, the waiter
  // gets a lock on a file that is no longer at the path, so it must notice this and queue on the
  // second file.
  TempDir dir("qfl");
  std::string path = dir / "lockfile";
  utils::FileLock holder(path);
  ASSERT_FALSE(holder.Lock());

  std::atomic<bool> waiter_done{false};
  utils::FileLock waiter(path);
  std::thread t([&] {
    EXPECT_FALSE(waiter.Lock());
    waiter_done = true;
  });
  WaitUntil([&] { return OpenOnPath(path) == 2; });  // holder's and waiter's descriptors

  // The holder removes the file; a newcomer creates and locks a new one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  utils::FileLock newcomer(path);
  ASSERT_FALSE(newcomer.Lock());
  // After the unlink neither old descriptor matches the path, so the count fell to 0 and the
  // newcomer made it 1. It reaches 2 only when the waiter opens the new file.
  holder.Unlock(false);

  // The waiter now either holds a lock (wrong) or waits on the new file.
  WaitUntil([&] { return waiter_done.load() || OpenOnPath(path) == 2; });
  EXPECT_FALSE(waiter_done.load()) << "waiter and newcomer both hold the lock";

  // The file has to stay at the path: the checks below expect the waiter's lock to be on it.
  newcomer.Unlock(false);
  t.join();
  EXPECT_TRUE(waiter_done.load());
  EXPECT_TRUE(LockedElsewhere(path));
  struct stat at_path {};
  ASSERT_EQ(::stat(path.c_str(), &at_path), 0);
  // The newcomer's descriptor is closed by its unlock, so the one left is the waiter's.
  EXPECT_EQ(OpenOnPath(path), 1);
  waiter.Unlock(true);
}

// QUARN_RECORD ties each member to its JSON key, and the keys are printed in the order listed
// there, not sorted.
struct Result {
  std::string Status;
  std::vector<std::string> Items;
  std::map<std::string, std::string> Info;
  std::string ErrorMsg;
  QUARN_RECORD(Result, "utils.Result", QUARN_FIELD(Status, "status"), QUARN_FIELD(Items, "items"),
               QUARN_FIELD(Info, "info"), QUARN_FIELD(ErrorMsg, "errorMsg"));
};

TEST(CliOutputTest, PrintsOneCompactLine) {
  struct Case {
    Result r;
    std::string want;
  };
  std::vector<Case> cases = {
      {Result{"failed", {}, {}, "<x> & y"},
       "{\"status\":\"failed\",\"items\":null,\"info\":null,\"errorMsg\":\"\\u003cx\\u003e \\u0026 y\"}\n"},
      {Result{"success", {"a", "b"}, {{"z", "1"}, {"a", "2"}}, ""},
       "{\"status\":\"success\",\"items\":[\"a\",\"b\"],\"info\":{\"a\":\"2\",\"z\":\"1\"},\"errorMsg\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(utils::CliOutput(c.r));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
}

// dir_ is declared first because sock_ is built from it. sock_fn_ reads sock_ through this at the
// time of the call.
class NodeTest : public ::testing::Test {
 protected:
  TempDir dir_{"qnd"};
  std::string sock_ = dir_ / "quarn.sock";
  utils::SockPathFunc sock_fn_ = [this] { return sock_; };
};

TEST_F(NodeTest, ClientSendsTheToolsHeadersToTheSocketOfTheMoment) {
  FakeDaemon first(sock_);
  std::string other = dir_ / "other.sock";
  FakeDaemon second(other);
  // Both clients call the lambda for the path, so changing current moves a client that already
  // exists to the other daemon.
  std::string current = sock_;
  auto cli = utils::NewQuarnClientAt([&] { return current; }, "mirot", 180);
  // An empty namespace leaves the X-Namespace-Id header out altogether, as the second expected
  // request shows.
  auto bare = utils::NewQuarnClientAt([&] { return current; }, "", 180);
  EXPECT_FALSE(cli->Restore(types::RestoreRequest{"n1"}));
  current = other;  // resolved again when dialling
  EXPECT_FALSE(bare->Restore(types::RestoreRequest{"n1"}));
  ASSERT_EQ(first.Requests().size(), 1u);
  ASSERT_EQ(second.Requests().size(), 1u);
  // The whole request is compared byte for byte, header order included. Content-Length is 17, the
  // length of {"nodename":"n1"}.
  EXPECT_EQ(first.Requests()[0],
            "POST /v1/maintain/restore HTTP/1.1\r\nHost: \r\nUser-Agent: Quarn-Client/1\r\nContent-Length: 17\r\n"
            "Context-Type: application/json\r\nX-Namespace-Id: mirot\r\n\r\n{\"nodename\":\"n1\"}");
  EXPECT_EQ(second.Requests()[0],
            "POST /v1/maintain/restore HTTP/1.1\r\nHost: \r\nUser-Agent: Quarn-Client/1\r\nContent-Length: 17\r\n"
            "Context-Type: application/json\r\n\r\n{\"nodename\":\"n1\"}");
}

TEST_F(NodeTest, GetHostnameAsksTheDaemon) {
  FakeDaemon fake(sock_);
  fake.Push(Reply::Answer(200, R"({"nodeName":"node-a","aliasName":"host-a"})"));
  auto name = utils::GetHostnameAt(sock_fn_);
  ASSERT_TRUE(name.ok()) << name.err().message();
  EXPECT_EQ(*name, "node-a");
  // A request without parameters still carries a body, the JSON text null, hence the
  // Content-Length of 4.
  EXPECT_EQ(fake.Requests()[0],
            "GET /v1/node/info HTTP/1.1\r\nHost: \r\nUser-Agent: Quarn-Client/1\r\nContent-Length: 4\r\n"
            "Context-Type: application/json\r\nX-Namespace-Id: mirot\r\n\r\nnull");

  // For a status of 500 the error is a fixed prefix followed by the text of the answer's body.
  fake.Push(Reply::Answer(500, "node manager not ready"));
  name = utils::GetHostnameAt(sock_fn_);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.err().message(), "error response from server, node manager not ready");
}

// The comparison respects case, and the first match in list order wins: "host" fits n2 and n3 and
// gives n2. "HOST" fits none and gives an empty name, not an error. The flag only chooses between
// the list types "all" and "".
TEST_F(NodeTest, GetActualNodeNameMatchesTheAliasExactly) {
  FakeDaemon fake(sock_);
  fake.SetDefault(Reply::Answer(
      200,
      R"({"nodes":[{"nodeName":"n1","aliasName":"Host"},{"nodeName":"n2","aliasName":"host"},{"nodeName":"n3","aliasName":"host"}]})"));
  struct Case {
    std::string alias;
    bool all;
    std::string want;
    std::string body;
  };
  std::vector<Case> cases = {
      {"host", true, "n2", R"({"listtype":"all"})"},
      {"Host", false, "n1", R"({"listtype":""})"},
      {"HOST", false, "", R"({"listtype":""})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto name = utils::GetActualNodeNameAt(sock_fn_, cases[i].alias, cases[i].all);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, cases[i].want);
    // Indexing by i relies on one request for each look-up.
    std::string req = fake.Requests()[i];
    // The search starts at 4, past "GET ", so it stops at the space after the path.
    EXPECT_EQ(req.substr(0, req.find(' ', 4)), "GET /v1/node/list");
    // The body is the last part of a request, so comparing the tail is enough.
    EXPECT_EQ(req.substr(req.size() - cases[i].body.size()), cases[i].body);
  }
  // Once the daemon has stopped its socket is gone, and the failure to connect reaches the caller
  // as an error, unlike a name that was not found.
  fake.Stop();
  auto name = utils::GetActualNodeNameAt(sock_fn_, "host", false);
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(name.err().contains("connect: no such file or directory")) << name.err().message();
}

// A host name is looked up in the daemon's node list (an empty list type),
// whatever status texts it gives; only one that list does not have is looked
// for among every registered node (list type "all"), so that an offline node
// and an unknown host name are told apart.
TEST_F(NodeTest, LookupHostTellsAnOfflineNodeFromAnUnknownHost) {
  const std::string listed = R"({"listtype":""})";
  const std::string all = R"({"listtype":"all"})";
  FakeDaemon fake(sock_);
  // The answer is chosen by the body at the end of the request: the "all" list has four nodes, the
  // plain one just n2 and n4.
  fake.SetResponder([&](const std::string& req) {
    if (req.substr(req.size() - all.size()) == all) {
      return Reply::Answer(200, R"({"nodes":[{"nodeName":"n1","aliasName":"h","status":"offline"},)"
                                R"({"nodeName":"n2","aliasName":"h"},{"nodeName":"n3","aliasName":"k"},)"
                                R"({"nodeName":"n4","aliasName":"j","status":"down"}]})");
    }
    return Reply::Answer(200, R"({"nodes":[{"nodeName":"n2","aliasName":"h"},)"
                              R"({"nodeName":"n4","aliasName":"j","status":"down"}]})");
  });
  // For "h" the full list would offer the offline n1 first, but the plain list already gives n2,
  // so the full one is not asked for. "j" counts as online in spite of its status "down", because
  // being in the plain list decides. "k" is only in the full list and so is offline; "z" is in
  // neither.
  struct Case {
    std::string alias;
    std::string node;  // LookupHostAt
    bool online;
    std::string online_node;         // OnlineNodeOfHostAt, or its error
    core::ErrorKind kind;            // of the error; kUnknown: none
    std::vector<std::string> lists;  // the bodies of the node lists of one look-up
  } cases[] = {
      {"h", "n2", true, "n2", core::ErrorKind::kUnknown, {listed}},
      {"j", "n4", true, "n4", core::ErrorKind::kUnknown, {listed}},
      {"k", "n3", false, "the node k is offline", core::ErrorKind::kUnavailable, {listed, all}},
      {"z", "", false, "node z not exist", core::ErrorKind::kNotFound, {listed, all}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    // The daemon keeps the requests of earlier cases, so each case counts from where it began.
    const std::size_t before = fake.Requests().size();
    auto found = utils::LookupHostAt(sock_fn_, c.alias);
    // An unknown host is no error for LookupHostAt, which returns an empty node name.
    // OnlineNodeOfHostAt turns the offline and the unknown host into errors of different kinds.
    ASSERT_TRUE(found.ok()) << found.err().message();
    EXPECT_EQ(found->node_name, c.node);
    EXPECT_EQ(found->online, c.online);
    auto node = utils::OnlineNodeOfHostAt(sock_fn_, c.alias);
    if (c.kind == core::ErrorKind::kUnknown) {
      ASSERT_TRUE(node.ok()) << node.err().message();
      EXPECT_EQ(*node, c.online_node);
    } else {
      ASSERT_FALSE(node.ok());
      EXPECT_EQ(node.err().message(), c.online_node);
      EXPECT_TRUE(node.err().Is(c.kind));
    }
    auto reqs = fake.Requests();
    // Both functions do a full look-up, hence the factor 2. For "k" that makes four requests:
    // plain, all, plain, all; the index i % 2 follows this pattern.
    ASSERT_EQ(reqs.size(), before + 2 * c.lists.size());
    for (std::size_t i = 0; i < 2 * c.lists.size(); ++i) {
      const std::string& req = reqs[before + i];
      const std::string& body = c.lists[i % c.lists.size()];
      EXPECT_EQ(req.substr(req.size() - body.size()), body);
    }
  }
  // a node list that cannot be had, first or second, gives its error
  for (const std::string& failing : {listed, all}) {
    SCOPED_TRACE(failing);
    // The lambda takes its own copy of failing, as the fake keeps it beyond this round of the
    // loop.
    fake.SetResponder([failing](const std::string& req) {
      if (req.substr(req.size() - failing.size()) == failing) return Reply::Answer(503, "store down");
      // When the "all" list is the failing one, this empty plain list sends the look-up on to it,
      // so the second request's error is tested too.
      return Reply::Answer(200, R"({"nodes":[]})");
    });
    auto found = utils::LookupHostAt(sock_fn_, "h");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.err().message(), "error response from server, store down");
  }
  fake.Stop();
  auto found = utils::LookupHostAt(sock_fn_, "h");
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.err().contains("connect: no such file or directory")) << found.err().message();
}

}  // namespace
