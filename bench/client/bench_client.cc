// Speed of a daemon request from the tool's side, measured against the real
// daemon:
//   - a quarnctl process making one request, beside curl --unix-socket
//     sending the same request (the tool should be no slower than curl);
//   - the request made in process, one new connection each time, from 1 and
//     from 8 concurrent clients: the daemon's throughput for that request.
// Run: build/bench-bin/bench_client (starts its own daemon in a temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarnctl/utils/node.h"
#include "pkg/httpwire/httpwire.h"
#include "support/child_process.h"
#include "support/process_stop.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

extern char** environ;

namespace {

std::string g_sock;
std::string g_tool;  // a copy of quarnctl beside its dependent file

// Runs argv with standard output and error thrown away; returns the exit status.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The real tool: "node remove" for a host no node has makes exactly one
// request, "/v1/node/list" (this daemon answers it with its not-served
// failure, so the tool ends with status 1 after the round trip).
void BM_QuarnctlNodeList(benchmark::State& state) {
  std::vector<std::string> args = {g_tool, "node", "remove", "--hostName", "no-such-host"};
  for (auto _ : state) {
    if (Run(args) < 0) state.SkipWithError("quarnctl did not run");
  }
}
BENCHMARK(BM_QuarnctlNodeList)->UseRealTime()->Unit(benchmark::kMicrosecond);

// curl sending what the tool sends for a GET of path with body; fail_status:
// an error status fails the run (-f).
std::vector<std::string> CurlGet(const std::string& path, const std::string& body, bool fail_status) {
  return {"curl",
          fail_status ? "-sf" : "-s",
          "--unix-socket",
          g_sock,
          "-X",
          "GET",
          "-H",
          "Context-Type: application/json",
          "-H",
          "X-Namespace-Id: mirot",
          "-H",
          "Content-Type:",
          "--data-binary",
          body,
          "http://localhost" + path};
}

void BM_CurlProcessNodeList(benchmark::State& state) {
  const std::vector<std::string> args = CurlGet("/v1/node/list", R"({"listtype":"all"})", false);
  for (auto _ : state) {
    if (Run(args) != 0) state.SkipWithError("curl request failed");
  }
}
BENCHMARK(BM_CurlProcessNodeList)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CurlProcessNodeInfo(benchmark::State& state) {
  const std::vector<std::string> args = CurlGet("/v1/node/info", "null", true);
  for (auto _ : state) {
    if (Run(args) != 0) state.SkipWithError("curl request failed");
  }
}
BENCHMARK(BM_CurlProcessNodeInfo)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DaemonNodeInfo(benchmark::State& state) {
  std::string sock = g_sock;
  for (auto _ : state) {
    auto cli = utils::NewQuarnClientAt([&] { return sock; }, "mirot", 180);
    auto node = cli->NodeInfo();
    if (!node.ok()) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaemonNodeInfo)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string dir = testsupport::MakeTempDir("qbench");
  std::string data = dir + "/data";
  std::string config = dir + "/config.yml";
  g_sock = data + "/quarn.sock";
  {
    std::ofstream out(config);
    out << "datadir: " << data << "\nlogdir: " << dir << "/log\nnodename: bench-node\n";
  }
  g_tool = dir + "/quarnctl";
  std::filesystem::copy_file(testsupport::BinaryPath("/bin/quarnctl"), g_tool);
  {
    std::ofstream out(dir + "/quarnctl_deps.json");
    out << R"({"vmid":"bench","datadir":")" << data << R"(","logdir":")" << dir << R"(/log"})";
  }
  const std::string out_file = dir + "/out.txt", bin = testsupport::BinaryPath("/bin/quarn");
  // the daemon ends with the benchmark, also one that is stopped
  pid_t daemon = testsupport::SpawnChild([&] {
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(bin.c_str(), bin.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
  });
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    up = httpwire::DialUnix(g_sock, std::chrono::seconds(1)).ok();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int rc = 1;
  if (up) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  } else {
    std::fprintf(stderr, "the daemon did not start; see %s/out.txt\n", dir.c_str());
  }
  testsupport::StopTelling(daemon, SIGTERM, "the daemon of " + config);
  std::error_code ec;
  if (rc == 0) std::filesystem::remove_all(dir, ec);
  return rc;
}
