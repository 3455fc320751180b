// End-to-end figures of quarn (a report, never a timed test): the real daemon
// and quarnctl as processes on a local etcd and loop devices (the LVM
// stand-in, or real LVM2 with QUARN_REAL_LVM=1).
//
//   build/bin/e2e_setup_bench [rounds=3] [restore volumes=1000]
//
// 1. `quarnctl volume setup` of 1 and of 10 volumes, end to end, beside the
//    time of the external commands the system ran for it (LVM, mkfs, mount),
//    taken from the start and end lines that the daemon and the tool log
//    around every command: "commands" is the time during which at least one
//    of them ran (their union; setups of several volumes run at once), and
//    "added" what the system spent beyond that, as a share of it.
// 2. The restore of a node whose records were lost, with that many idle
//    volumes (a few made, mounted once and unmounted through the daemon, the
//    rest made directly in their likeness): its time per volume, beside the
//    time of the commands the restore ran (from the same log lines), and of
//    vgs and lvs of the pool run directly. QUARN_BENCH_RESTORE_LOG=<file>
//    keeps the restore's log lines.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarnctl/utils/node.h"
#include "configs/config.h"
#include "e2e_node.h"
#include "etcd_env.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/message/sender.h"
#include "pkg/datastore/datastore.h"
#include "volume/tag.h"
#include "volume/volume.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The log's lines from byte offset on.
std::vector<std::string> LinesFrom(const std::string& path, std::streamoff offset) {
  std::ifstream in(path);
  in.seekg(offset);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::streamoff SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Seconds of the day of a log line's time="...T hh:mm:ss.nnnZ".
bool LineTime(const std::string& line, double* t) {
  auto p = line.find("time=\"");
  if (p == std::string::npos) return false;
  auto tpos = line.find('T', p);
  int h, m;
  double s;
  if (tpos == std::string::npos || std::sscanf(line.c_str() + tpos + 1, "%d:%d:%lf", &h, &m, &s) != 3) return false;
  *t = h * 3600.0 + m * 60 + s;
  return true;
}

struct Commands {
  double union_ms = 0;
  double sum_ms = 0;
  std::map<std::string, std::pair<int, double>> by_name;  // count, summed ms
};

// Pairs the start and end lines of each command (by its text) and measures them.
Commands CommandTimes(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<double>> open;
  std::vector<std::pair<double, double>> spans;
  Commands c;
  for (const auto& line : lines) {
    double t;
    if (!LineTime(line, &t)) continue;
    for (const char* mark : {"Starting to execute: ", "End to execute: "}) {
      auto p = line.find(mark);
      if (p == std::string::npos) continue;
      std::string cmd = line.substr(p + std::string(mark).size());
      cmd = cmd.substr(0, cmd.find("\" pid="));
      if (mark[0] == 'S') {
        open[cmd].push_back(t);
      } else if (!open[cmd].empty()) {
        double start = open[cmd].front();
        open[cmd].erase(open[cmd].begin());
        spans.emplace_back(start, t);
        std::string name = cmd.substr(0, cmd.find(' '));
        c.by_name[name].first++;
        c.by_name[name].second += (t - start) * 1000;
        c.sum_ms += (t - start) * 1000;
      }
    }
  }
  std::sort(spans.begin(), spans.end());
  double end = -1;
  for (auto [a, b] : spans) {
    if (a > end) {
      c.union_ms += (b - a) * 1000;
      end = b;
    } else if (b > end) {
      c.union_ms += (b - end) * 1000;
      end = b;
    }
  }
  return c;
}

void SetupFigures(e2e::Node& node, int rounds) {
  std::string daemon_log = node.root() + "/log/quarn.log";
  std::string tool_log = node.root() + "/log/quarnctl.log";
  std::printf("\n== quarnctl volume setup, end to end (16 MiB ext4 volumes)\n");
  std::printf("%-8s %-6s %10s %12s %10s   %s\n", "volumes", "round", "setup ms", "commands ms", "added",
              "commands run");
  for (int n : {1, 10}) {
    double wall_total = 0, cmd_total = 0;
    for (int round = 1; round <= rounds && !g_stop; ++round) {
      std::vector<e2e::Vol> vols;
      for (int i = 0; i < n; ++i) vols.push_back({"v" + std::to_string(i), "16m"});
      std::string instance = "bench-" + std::to_string(n) + "-" + std::to_string(round);
      auto d0 = SizeOf(daemon_log), t0 = SizeOf(tool_log);
      auto start = Clock::now();
      auto r = node.Setup(instance, vols);
      double wall = Ms(Clock::now() - start);
      if (r.status != 0) {
        std::printf("setup failed: %s%s\n", r.out.c_str(), r.err.c_str());
        return;
      }
      auto lines = LinesFrom(daemon_log, d0);
      auto more = LinesFrom(tool_log, t0);
      lines.insert(lines.end(), more.begin(), more.end());
      Commands c = CommandTimes(lines);
      std::string names;
      for (const auto& [name, v] : c.by_name) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%s x%d %.0f ms", names.empty() ? "" : ", ", name.c_str(), v.first, v.second);
        names += buf;
      }
      std::printf("%-8d %-6d %10.0f %12.0f %9.0f%%   %s\n", n, round, wall, c.union_ms,
                  c.union_ms > 0 ? (wall - c.union_ms) * 100 / c.union_ms : 0.0, names.c_str());
      std::fflush(stdout);
      wall_total += wall;
      cmd_total += c.union_ms;
      auto rm = node.Ctl({"volume", "remove", "--instance-id", instance});
      if (rm.status != 0) std::printf("remove failed: %s\n", rm.out.c_str());
    }
    std::printf("%-8d %-6s %10.0f %12.0f %9.0f%%\n", n, "mean", wall_total / rounds, cmd_total / rounds,
                cmd_total > 0 ? (wall_total - cmd_total) * 100 / cmd_total : 0.0);
  }
}

// The LV name and tag text of the first logical volume of the pool that
// carries a volume tag.
bool TemplateVolume(const std::string& pool, std::string* lv_name, volume::TagInfo* tag) {
  auto [code, out] = quarntest::RunCapture({"lvs", "--noheadings", "-o", "lv_name,lv_tags", pool});
  if (code != 0) return false;
  std::istringstream lines(out);
  std::string name, tags;
  while (lines >> name >> tags) {
    auto parsed = volume::ParseVolumeTag(tags);
    if (!parsed.ok()) continue;
    *lv_name = name;
    *tag = *parsed;
    return true;
  }
  return false;
}

// Makes the volumes seed..count-1 the way the daemon leaves an idle volume of
// this kind behind: a logical volume with the daemon's own lvcreate options
// and its volume tag (the template's, with the volume's name and LV name),
// formatted by the same mkfs. The restore reads nothing else of them.
int MakeVolumesDirectly(e2e::Node& node, int seed, int count) {
  std::string template_lv;
  volume::TagInfo tag;
  if (!TemplateVolume(node.pool(), &template_lv, &tag)) {
    std::printf("no tagged logical volume to take the tag from\n");
    return count - seed;
  }
  std::atomic<int> next{seed}, failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < count && !g_stop; i = next++) {
        volume::TagInfo mine = tag;
        mine.Name = "r" + std::to_string(i);
        mine.LvName = volume::VolumeUUID(mine.Namespace, mine.Name);
        auto text = mine.genVolumeTag();
        if (!text.ok() ||
            quarntest::RunCapture(
                {"lvcreate", "-L", "4m", node.pool(), "-n", mine.LvName, "--addtag", *text, "--wipesignatures", "n"})
                    .first != 0 ||
            quarntest::RunCapture({"mkfs", "-F", "-t", "ext4", "/dev/" + node.pool() + "/" + mine.LvName}).first != 0) {
          failed++;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return failed.load();
}

void RestoreFigures(e2e::Node& node, int count, const std::string& domain) {
  std::printf("\n== restore of a node whose records were lost, %d idle volumes\n", count);
  auto client = [&] { return utils::NewQuarnClientAt([&] { return node.sock(); }, "mirot", 180); };
  // A few through the daemon (made, mounted once and unmounted), the rest
  // directly in their likeness: the daemon's setup of 1,000 volumes one by one
  // would take the better part of an hour on the stand-in.
  const int seed = std::min(count, 4);
  std::atomic<int> next{0}, failed{0};
  auto made_start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < seed; ++w) {
    workers.emplace_back([&] {
      auto cli = client();
      for (int i = next++; i < seed && !g_stop; i = next++) {
        types::VolumeCreateRequest req{"r" + std::to_string(i),
                                       "",
                                       "",
                                       false,
                                       {{"type", "blockdevice"},
                                        {"size", "4m"},
                                        {"volume-type", node.pool()},
                                        {"MetaData", "{\"hostname\":\"" + node.name() + "\"}"}}};
        // the logical volume is made, formatted and tagged at the first mount
        std::string dir = node.root() + "/m/" + req.Name;
        std::filesystem::create_directories(dir);
        if (cli->CreateVolume(req) || !cli->MountVolume({req.Name, dir, "", "", false}).ok() ||
            cli->UmountVolume({req.Name, dir, false})) {
          failed++;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  if (g_stop) return;
  if (count > seed) failed += MakeVolumesDirectly(node, seed, count);
  if (g_stop) return;
  std::printf("made %d volumes in %.1f s (%d through the daemon, %d failed)\n", count,
              Ms(Clock::now() - made_start) / 1000, seed, failed.load());

  node.Stop();
  node.WipeStore();
  node.Start(false);
  std::string daemon_log = node.root() + "/log/quarn.log";
  std::string tool_log = node.root() + "/log/quarnctl.log";
  auto d0 = SizeOf(daemon_log), t0 = SizeOf(tool_log);
  auto start = Clock::now();
  std::string how;
  if (node.Serves("GET", "/node/list")) {
    how = "quarnctl restore";
    auto r = node.Restore();
    if (r.status != 0) std::printf("restore failed: %s\n", r.out.c_str());
  } else {
    // the daemon does not serve the restore request yet: its node restore,
    // as the request would start it, through the RESTORE message
    how = "RESTORE message";
    configs::DatastoreConfig cfg;
    cfg.Type = "etcd";
    cfg.Version = "v3";
    cfg.Endpoints = {etcdtest::EtcdEnvironment::server().endpoint()};
    auto store = datastore::NewDatastore(&cfg, domain, 0);
    if (!store.ok()) {
      std::printf("no store: %s\n", store.err().message().c_str());
      return;
    }
    if (auto err = message::SendClusterMessage(**store, node.name(), message::kMsgRestore,
                                               "{\"NodeName\":\"" + node.name() + "\"}")) {
      std::printf("restore failed: %s\n", err.message().c_str());
    }
  }
  double restore_ms = Ms(Clock::now() - start);
  auto lines = LinesFrom(daemon_log, d0);
  auto more = LinesFrom(tool_log, t0);
  if (const char* keep = std::getenv("QUARN_BENCH_RESTORE_LOG")) {
    std::ofstream out(keep);
    for (const auto& l : lines) out << l << '\n';
    for (const auto& l : more) out << l << '\n';
  }
  lines.insert(lines.end(), more.begin(), more.end());
  Commands c = CommandTimes(lines);
  auto listed = client()->ListVolume({false});
  std::size_t restored = listed.ok() ? listed->Volumes.size() : 0;

  int restored_lines = 0;
  for (const auto& line : LinesFrom(daemon_log, 0)) {
    if (line.find("success to restore volume") != std::string::npos) restored_lines++;
    if (line.find("level=error") != std::string::npos && line.find("estore") != std::string::npos) {
      std::printf("%s\n", line.substr(0, 300).c_str());
    }
  }
  std::printf("logical volumes in the pool: %zu, volumes the restore logged as restored: %d\n", node.Lvs().size(),
              restored_lines);
  std::string names;
  for (const auto& [name, v] : c.by_name) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s x%d %.0f ms", names.empty() ? "" : ", ", name.c_str(), v.first, v.second);
    names += buf;
  }
  std::printf("restore (%s): %.0f ms for %zu volumes restored, %.2f ms per volume\n", how.c_str(), restore_ms, restored,
              restored ? restore_ms / restored : 0.0);
  std::printf("the commands the restore ran: %.0f ms (%.2f ms per volume; %s); added %.0f%%\n", c.union_ms,
              restored ? c.union_ms / restored : 0.0, names.c_str(),
              c.union_ms > 0 ? (restore_ms - c.union_ms) * 100 / c.union_ms : 0.0);
  auto rep_start = Clock::now();
  quarntest::RunCapture({"vgs", "--noheadings", "-o", "vg_name,vg_tags", node.pool()});
  quarntest::RunCapture({"lvs", "--noheadings", "-o", "lv_name,lv_path,lv_size,lv_tags", node.pool()});
  double reports_ms = Ms(Clock::now() - rep_start);
  std::printf("for comparison, vgs and lvs of the pool run directly: %.0f ms\n", reports_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // An interrupt ends the run through the destructors, which stop the daemon
  // and etcd and remove the mounts, volumes and loop devices.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    g_stop = true;
  }).detach();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  int restore_count = argc > 2 ? std::atoi(argv[2]) : 1000;
  etcdtest::EtcdEnvironment etcd;
  etcd.SetUp();
  quarntest::LvmStandin lvm;
  std::printf("LVM: %s\n", quarntest::LvmStandin::RealLvm() ? "real LVM2" : "the LVM stand-in");
  std::string domain = etcdtest::UniqueName("bench");
  {
    e2e::Node node(lvm, "node-bench", domain, 1024 + restore_count * 8, 5);
    node.Start();
    if (!node.running()) return 1;
    SetupFigures(node, rounds);
    if (restore_count > 0) RestoreFigures(node, restore_count, domain);
  }
  etcd.TearDown();
  return 0;
}
