// Start-up cost of quarnctl: runs `quarnctl --version` and a failing
// `quarnctl healthcheck` (no daemon) side by side with /bin/true, as real
// processes, interleaved, and reports for each:
//   - the median and 90th percentile wall time (spawn to reaped);
//   - the median CPU time (user + system, from wait4), which a busy machine
//     disturbs less than the wall time;
//   - the median count of page faults (minor and major, from wait4): each
//     page the program's start-up writes or first reads costs one;
//   - the peak memory: the maximum resident set size that wait4 reports, and
//     the peak of the program's own address space (VmHWM read while the
//     process is held at its exit under ptrace). wait4's figure is never below
//     the resident size of the process that called exec (the kernel carries
//     the pre-exec peak over), so for small programs it shows the launcher;
//     VmHWM shows the program alone.
// and the tool's cost above /bin/true.
//
// Usage: quarnctl_startup_bench [iterations] [path to quarnctl]
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wall_ms;
  double cpu_ms;
  long maxrss_kib;
  long faults;
  int status;
};

struct Case {
  std::string label;
  std::vector<std::string> argv;
  int want_status;
  std::vector<Sample> samples;
  std::vector<long> hwm_kib;
};

Sample RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %d\n", cargv[0], rc);
    std::exit(2);
  }
  int ws = 0;
  rusage ru{};
  while (wait4(pid, &ws, 0, &ru) < 0 && errno == EINTR) {
  }
  auto end = std::chrono::steady_clock::now();
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  s.maxrss_kib = ru.ru_maxrss;
  s.faults = ru.ru_minflt + ru.ru_majflt;
  s.cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  s.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return s;
}

long ReadHWM(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs argv under ptrace and returns the peak resident size (KiB) of its own
// address space, read when it is about to exit.
long PeakOfProgram(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  long hwm = -1;
  int ws = 0;
  if (waitpid(pid, &ws, 0) < 0 || !WIFSTOPPED(ws)) return -1;  // the stop after exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &ws, 0) >= 0) {
    if (WIFEXITED(ws) || WIFSIGNALED(ws)) break;
    if (WIFSTOPPED(ws)) {
      if ((ws >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        hwm = ReadHWM(pid);
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      } else {
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(ws))));
      }
    }
  }
  return hwm;
}

template <class T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class T>
T Percentile(std::vector<T> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string tool_src = argc > 2 ? argv[2] : QUARNCTL_PATH;
  if (iterations < 1) iterations = 1;

  char tmpl[] = "/tmp/quarnctl-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  std::string dir = tmpl;
  std::string tool = dir + "/quarnctl";
  std::filesystem::copy_file(tool_src, tool);
  chmod(tool.c_str(), 0755);
  std::filesystem::create_directory(dir + "/data");
  std::filesystem::create_directory(dir + "/log");
  std::ofstream(dir + "/quarnctl_deps.json")
      << "{\"vmid\":\"bench\",\"datadir\":\"" << dir << "/data\",\"logdir\":\"" << dir << "/log\"}";

  std::vector<Case> cases{
      {"/bin/true", {"/bin/true"}, 0, {}},
      {"quarnctl --version", {tool, "--version"}, 0, {}},
      {"quarnctl healthcheck (failing)", {tool, "healthcheck"}, 1, {}},
  };
  // Warm the page cache, then interleave the cases so that drifts of the
  // machine touch all of them alike.
  for (int i = 0; i < 20; ++i) {
    for (auto& c : cases) RunOnce(c.argv);
  }
  for (int i = 0; i < iterations; ++i) {
    for (auto& c : cases) c.samples.push_back(RunOnce(c.argv));
  }
  for (int i = 0; i < 10; ++i) {
    for (auto& c : cases) c.hwm_kib.push_back(PeakOfProgram(c.argv));
  }
  std::filesystem::remove_all(dir);

  bool statuses_ok = true;
  std::printf("%-31s %10s %8s %10s %8s %15s %14s\n", "command", "wall ms", "p90 ms", "cpu ms", "faults",
              "wait4 RSS KiB", "own peak KiB");
  std::vector<double> wall_medians, cpu_medians;
  std::vector<long> peaks;
  for (auto& c : cases) {
    std::vector<double> wall, cpu;
    std::vector<long> rss, faults;
    for (const auto& s : c.samples) {
      wall.push_back(s.wall_ms);
      cpu.push_back(s.cpu_ms);
      rss.push_back(s.maxrss_kib);
      faults.push_back(s.faults);
      if (s.status != c.want_status) statuses_ok = false;
    }
    wall_medians.push_back(Median(wall));
    cpu_medians.push_back(Median(cpu));
    peaks.push_back(*std::max_element(c.hwm_kib.begin(), c.hwm_kib.end()));
    std::printf("%-31s %10.3f %8.3f %10.3f %8ld %15ld %14ld\n", c.label.c_str(), Median(wall), Percentile(wall, 0.9),
                Median(cpu), Median(faults), *std::max_element(rss.begin(), rss.end()), peaks.back());
  }
  std::printf("\n%d runs per command for the times (medians), 10 under ptrace for the own peak (maximum)\n",
              iterations);
  for (std::size_t i = 1; i < cases.size(); ++i) {
    std::printf("%-31s wall %+.3f ms, cpu %+.3f ms above /bin/true; own peak %.1f MiB\n", cases[i].label.c_str(),
                wall_medians[i] - wall_medians[0], cpu_medians[i] - cpu_medians[0],
                static_cast<double>(peaks[i]) / 1024.0);
  }
  if (!statuses_ok) {
    std::fprintf(stderr, "unexpected exit status (version should exit 0, the failing healthcheck 1)\n");
    return 1;
  }
  return 0;
}
