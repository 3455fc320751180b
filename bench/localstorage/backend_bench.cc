// The LVM backend's own cost beside the commands it runs: 100 volumes are
// created, attached (their LV made), formatted, mounted, unmounted and
// removed through the block-device driver and the backend "ls_driver" on the
// LVM stand-in (QUARN_REAL_LVM=1: real LVM2), with the pool saved in a local
// etcd that the benchmark starts itself. The time of the commands is read
// from the process's own log: every external command is logged by Execute
// when it starts and when it ends. The ratio of the whole time to the
// commands' time shows what the backend adds to LVM, mkfs and mount.
// Run as root: build/bin/localstorage_backend_bench [volumes] (never part of
// the tests).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "configs/config.h"
#include "etcd_server.h"
#include "pkg/alarm/alarm.h"
#include "pkg/backends/localstorage/init.h"
#include "pkg/backends/localstorage/ls_driver.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/clustermanager/clustermanager.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "support/lvm/lvm_standin.h"
#include "volume/blockdevdriver/blockdev_driver.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/volume.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds since 1970 of a log line's time="2006-01-02T15:04:05.999999999Z".
bool LineTime(const std::string& line, int64_t* ns) {
  // Returns false, with *ns untouched, when the line has no time field or its date does not parse.
  // The + 6 used below skips the six characters of the marker itself.
  auto at = line.find("time=\"");
  if (at == std::string::npos) return false;
  struct tm t = {};
  int year, mon, day, hour, min, sec, used = 0;
  // %n stores how many characters were read and is not counted in the result, so a full match
  // gives 6 and used becomes 19 for "2006-01-02T15:04:05".
  if (std::sscanf(line.c_str() + at + 6, "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &mon, &day, &hour, &min, &sec, &used) !=
      6) {
    return false;
  }
  // struct tm counts years from 1900 and months from 0. timegm below takes the fields as UTC,
  // whatever the machine's time zone.
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // The fraction is scaled to nine digits: ".25" gives frac 25 after two digits, then seven
  // multiplications by ten make it 250000000 ns. Without a fraction it stays 0.
  int64_t frac = 0;
  const char* p = line.c_str() + at + 6 + used;
  if (*p == '.') {
    int digits = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p, ++digits) frac = frac * 10 + (*p - '0');
    for (; digits < 9; ++digits) frac *= 10;
  }
  *ns = static_cast<int64_t>(timegm(&t)) * 1000000000 + frac;
  return true;
}

// The command name of an Execute line ("...Starting to execute: <name> [...").
std::string CommandOf(const std::string& line, const std::string& marker) {
  // The marker must be in the line, which ReadCommandTimes checks before it calls this. A name
  // that ends the line, with no blank after it, is taken up to the end.
  auto at = line.find(marker);
  auto start = at + marker.size();
  auto end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// total_ns and count are the sums over by_name, since a finished command is added to both at once.
struct CommandTimes {
  int64_t total_ns = 0;
  int count = 0;
  std::map<std::string, std::pair<int, int64_t>> by_name;  // count, ns
};

// Sums the runs of the commands logged after offset.
CommandTimes ReadCommandTimes(const std::string& log, std::streamoff offset) {
  // Pairs each end line with the latest start line before it, so the sums hold for commands that
  // run one after another. The name comes from the start line.
  CommandTimes times;
  std::ifstream in(log);
  in.seekg(offset);
  std::string line, started_name;
  int64_t started_ns = -1;
  const std::string start_marker = "Starting to execute: ", end_marker = "End to execute: ";
  while (std::getline(in, line)) {
    int64_t ns;
    // Lines without a readable time, such as the further lines of a multi-line message, cannot be
    // measured and are passed over.
    if (!LineTime(line, &ns)) continue;
    if (line.find(start_marker) != std::string::npos) {
      started_ns = ns;
      started_name = CommandOf(line, start_marker);
    } else if (line.find(end_marker) != std::string::npos && started_ns >= 0) {
      int64_t d = ns - started_ns;
      times.total_ns += d;
      ++times.count;
      auto& entry = times.by_name[started_name];
      ++entry.first;
      entry.second += d;
      // -1 means that no command is open, so a second end line without a new start adds nothing.
      started_ns = -1;
    }
  }
  return times;
}

int Fail(const std::string& what, const core::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int volumes = argc > 1 ? std::atoi(argv[1]) : 100;
  auto server = etcdtest::EtcdServer::Start();
  if (!server.ok()) return Fail("etcd", server.err());
  quarntest::LvmStandin lvm;
  // For 100 volumes this asks for 1100: 8 for each volume, matching the "8MB" size below, and 300
  // on top.
  const std::string pv = lvm.MakeLoopDevice(volumes * 8 + 300);
  const std::string mounts = lvm.dir() + "/mounts";
  std::filesystem::create_directories(mounts);

  configs::DatastoreConfig store;
  store.Type = "etcd";
  store.Version = "v3";
  store.Endpoints = {(*server)->endpoint()};
  configs::SetGConfig(std::make_shared<const configs::Config>(mounts, etcdtest::UniqueName("bench"), store, 0, "node1",
                                                              std::vector<configs::DriverConfig>{}));
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("node1"));
  const std::string log = lvm.dir() + "/bench.log";
  // Directory and file name must give the same path as log, because that file is measured and
  // parsed further down.
  if (auto err = monitor::InitLogger(lvm.dir(), "bench.log", monitor::kInfo, false, {})) return Fail("log", err);

  clustermanager::Init();
  alarms::Init();
  volume::InitDriverRegistry();
  blockdevdriver::Init();
  localstorage::Init();
  auto driver = blockdevdriver::GetBlockDevDriver();
  if (auto err = driver->Active({})) return Fail("activate", err);
  const std::string pool = lvm.VgName("bench");
  // The pools value is YAML with one list entry. The two blanks after each line break keep
  // devices, priority and stripe in the same entry as name.
  auto made =
      driver->NewInstance("lvm", localstorage::kLsDriverName,
                          {{"host-name", "node1"},
                           {"pools", "- name: " + pool + "\n  devices: " + pv + "\n  priority: 1\n  stripe: true\n"}});
  if (!made.ok()) return Fail("instance", made.err());
  if (auto err = driver->StartInstance("lvm")) return Fail("start", err);
  // A start without an error is not taken as proof that the pool exists, so it is looked up before
  // any volume is timed.
  if (!clustermanager::ResourcePoolExist(pool)) {
    std::fprintf(stderr, "pool %s was not created (see %s)\n", pool.c_str(), log.c_str());
    return 1;
  }
  auto inst = std::dynamic_pointer_cast<blockdevdriver::BlockDevInstance>(*made);

  // The log's size at this point separates the commands of the pool's setup from those of the
  // volumes. The clock starts after it too, so both times cover the same work.
  std::streamoff offset = 0;
  {
    struct stat st;
    if (::stat(log.c_str(), &st) == 0) offset = st.st_size;
  }
  auto t0 = Clock::now();
  // Each volume is removed before the next is created, so the pool holds one at a time. The first
  // failure ends the benchmark without figures.
  for (int i = 0; i < volumes; ++i) {
    auto vol = volume::NewVolume("bench-" + std::to_string(i), localstorage::kLsDriverName, "lvm", "bench");
    vol->VolumeType = volume::kTypeBlockDevice;
    vol->VolumeSize = "8MB";
    vol->VolumePool = pool;
    vol->MountMode = "rw";
    volume::Options opts = {{"volume-type", pool}, {"size", "8MB"}};
    auto id = inst->CreateVolume(*vol, opts);
    if (!id.ok()) return Fail("create", id.err());
    // The caller records the returned ID and the new state in the volume before it is mounted.
    vol->Volumeid = *id;
    vol->SetStatus(volume::kStateCreated);
    const std::string base = vol->BaseMountPath();
    std::filesystem::create_directories(base);
    volume::Options mount_opts;
    // There is no separate attach or format call: those steps happen inside the backend's create
    // and mount calls.
    auto device = inst->MountVolume(*vol, base, mount_opts);
    if (!device.ok()) return Fail("mount", device.err());
    if (auto err = inst->UmountVolume(*vol, base, true)) return Fail("unmount", err);
    if (auto err = inst->RemoveVolume(*vol)) return Fail("remove", err);
    // This removes only an empty directory and throws on failure, so a base path that is still a
    // mount point would stop the run here.
    std::filesystem::remove(base);
  }
  // The total also holds the loop's own work, such as making and removing the mount directories,
  // and that part is shown as the backend's time.
  const double total = std::chrono::duration<double>(Clock::now() - t0).count();
  CommandTimes commands = ReadCommandTimes(log, offset);
  const double cmd = static_cast<double>(commands.total_ns) / 1e9;

  std::printf("%d volumes created, attached, formatted, mounted, unmounted and removed through \"ls_driver\" (%s)\n",
              volumes, quarntest::LvmStandin::RealLvm() ? "real LVM2" : "LVM stand-in");
  std::printf("  whole run:            %8.3f s  (%.1f ms per volume)\n", total, total * 1000 / volumes);
  std::printf("  commands it ran:      %8.3f s  (%d commands)\n", cmd, commands.count);
  // With a total of 12 s, commands of 10 s and 100 volumes, this prints 2.000 s and 20.00 ms per
  // volume, and the ratio is 1.200.
  std::printf("  backend's own time:   %8.3f s  (%.2f ms per volume)\n", total - cmd, (total - cmd) * 1000 / volumes);
  std::printf("  ratio whole/commands: %8.3f\n", cmd > 0 ? total / cmd : 0.0);
  std::printf("  per command:\n");
  // An entry exists only once a run was counted, so the division by entry.first never meets zero.
  for (const auto& [name, entry] : commands.by_name) {
    std::printf("    %-12s %5d runs %9.3f s  (%.1f ms each)\n", name.c_str(), entry.first,
                static_cast<double>(entry.second) / 1e9, static_cast<double>(entry.second) / 1e6 / entry.first);
  }

  clustermanager::ResourcePoolDelete(pool);
  localstorage::ResetVgManagerForTest();
  clustermanager::ResetPoolManagerForTest();
  monitor::ResetForTest();
  return 0;
}
