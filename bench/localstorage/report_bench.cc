// Parsing speed of the LVM reports on a node with many logical volumes:
// name-prefixed "lvs -o all" and "vgs -o all" reports and the LV tag query of
// 1,000, 10,000 and 100,000 LVs that carry volume tags. Reports the time per
// parse (Google Benchmark), the page faults per parse and the process's peak
// resident memory (getrusage), and at the end each parse's wall and CPU time
// per LV at 10,000 and 100,000 LVs beside its time per LV at 1,000 (1.0 is
// linear).
//
// The allocator keeps the memory that a parse frees (no trimming, no mapped
// blocks below 32 MiB), so the next parse reuses it: the 100,000-LV point
// measures the parser rather than the kernel handing out fresh pages. The
// faults per parse show what is left.
//
// Usage: localstorage_report_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/backends/localstorage/lvm_query.h"
#include "volume/tag.h"

namespace {

// LV i belongs to group "pool" + i % kVgs in the reports, the tags and the mapper paths alike.
// With 1,000 LVs each group has 10, with 100,000 it has 1,000.
constexpr int kVgs = 100;

// The LV fields of "lvs -o all" in LVM2 2.03's order.
const char* kLvFields[] = {"LV_UUID",
                           "LV_NAME",
                           "LV_FULL_NAME",
                           "LV_PATH",
                           "LV_DM_PATH",
                           "LV_PARENT",
                           "LV_LAYOUT",
                           "LV_ROLE",
                           "LV_INITIAL_IMAGE_SYNC",
                           "LV_IMAGE_SYNCED",
                           "LV_MERGING",
                           "LV_CONVERTING",
                           "LV_ALLOCATION_POLICY",
                           "LV_ALLOCATION_LOCKED",
                           "LV_FIXED_MINOR",
                           "LV_SKIP_ACTIVATION",
                           "LV_AUTOACTIVATION",
                           "LV_WHEN_FULL",
                           "LV_ACTIVE",
                           "LV_ACTIVE_LOCALLY",
                           "LV_ACTIVE_REMOTELY",
                           "LV_ACTIVE_EXCLUSIVELY",
                           "LV_MAJOR",
                           "LV_MINOR",
                           "LV_READ_AHEAD",
                           "LV_SIZE",
                           "LV_METADATA_SIZE",
                           "SEG_COUNT",
                           "ORIGIN",
                           "ORIGIN_UUID",
                           "ORIGIN_SIZE",
                           "LV_ANCESTORS",
                           "LV_FULL_ANCESTORS",
                           "LV_DESCENDANTS",
                           "LV_FULL_DESCENDANTS",
                           "RAID_MISMATCH_COUNT",
                           "RAID_SYNC_ACTION",
                           "RAID_WRITE_BEHIND",
                           "RAID_MIN_RECOVERY_RATE",
                           "RAID_MAX_RECOVERY_RATE",
                           "RAIDINTEGRITYMODE",
                           "RAIDINTEGRITYBLOCKSIZE",
                           "INTEGRITYMISMATCHES",
                           "MOVE_PV",
                           "MOVE_PV_UUID",
                           "CONVERT_LV",
                           "CONVERT_LV_UUID",
                           "MIRROR_LOG",
                           "MIRROR_LOG_UUID",
                           "DATA_LV",
                           "DATA_LV_UUID",
                           "METADATA_LV",
                           "METADATA_LV_UUID",
                           "POOL_LV",
                           "POOL_LV_UUID",
                           "LV_TAGS",
                           "LV_PROFILE",
                           "LV_LOCKARGS",
                           "LV_TIME",
                           "LV_TIME_REMOVED",
                           "LV_HOST",
                           "LV_MODULES",
                           "LV_HISTORICAL",
                           "WRITECACHE_BLOCK_SIZE",
                           "LV_KERNEL_MAJOR",
                           "LV_KERNEL_MINOR",
                           "LV_KERNEL_READ_AHEAD",
                           "LV_PERMISSIONS",
                           "LV_SUSPENDED",
                           "LV_LIVE_TABLE",
                           "LV_INACTIVE_TABLE",
                           "LV_DEVICE_OPEN",
                           "DATA_PERCENT",
                           "SNAP_PERCENT",
                           "METADATA_PERCENT",
                           "COPY_PERCENT",
                           "SYNC_PERCENT",
                           "CACHE_TOTAL_BLOCKS",
                           "CACHE_USED_BLOCKS",
                           "CACHE_DIRTY_BLOCKS",
                           "CACHE_READ_HITS",
                           "CACHE_READ_MISSES",
                           "CACHE_WRITE_HITS",
                           "CACHE_WRITE_MISSES",
                           "KERNEL_CACHE_SETTINGS",
                           "KERNEL_CACHE_POLICY",
                           "KERNEL_METADATA_FORMAT",
                           "LV_HEALTH_STATUS",
                           "KERNEL_DISCARDS",
                           "LV_CHECK_NEEDED",
                           "LV_MERGE_FAILED",
                           "LV_SNAPSHOT_INVALID",
                           "VDO_OPERATING_MODE",
                           "VDO_COMPRESSION_STATE",
                           "VDO_INDEX_STATE",
                           "VDO_USED_SIZE",
                           "VDO_SAVING_PERCENT",
                           "WRITECACHE_TOTAL_BLOCKS",
                           "WRITECACHE_FREE_BLOCKS",
                           "WRITECACHE_WRITEBACK_BLOCKS",
                           "WRITECACHE_ERROR",
                           "LV_ATTR",
                           "VG_NAME"};

// The product wraps modulo 2^32, and because the factor is odd, different i give different names,
// in an order that is not sorted. The name is padded to 40 hex digits: i = 1 gives 32 zeros and
// then 9e3779b1. The buffer has room for these and the final zero byte.
std::string LvName(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%040x", i * 2654435761u);
  return buf;
}

// The tag comes from the product's own generator, so BM_FindVolumeAmongTags decodes what
// genVolumeTag really writes. Name, pool and LvName follow from i as in Reports: i = 123 gives
// vol123 in pool23.
std::string Tag(int i) {
  volume::TagInfo t;
  t.Name = "vol" + std::to_string(i);
  t.Namespace = "tenant-0001";
  t.VolumeType = "pool" + std::to_string(i % kVgs);
  t.FsType = "ext4";
  t.Size = "10GB";
  t.LvName = LvName(i);
  t.MountMode = "rw";
  // user-config is itself JSON inside a string value, so its quotes need escaping in the record.
  // This makes decoding a tag cost more than plain words would.
  t.MetaData = std::map<std::string, std::string>{
      {"instance-id", "inst-" + std::to_string(i)},
      {"user-config", R"({"name":"vol)" + std::to_string(i) +
                          R"(","size":"10GB","fsType":"ext4","volumeType":"local","containerPath":"/data/x",)"
                          R"("mode":"rw","deletePolicy":"delete","mountMode":"rw","model":"exclusive"})"},
      {"vmid", "vm-42"},
      {"hostname", "node-1"}};
  return *t.genVolumeTag();
}

// Holds the input texts for one LV count. An LV's line in lvs_all and its line in tag_query are
// built from the same name and tag, so the two can be joined by LV name.
struct Reports {
  std::string lvs_all, vgs_all, tag_query;
  explicit Reports(int lvs) {
    for (int i = 0; i < lvs; ++i) {
      std::string vg = "pool" + std::to_string(i % kVgs);
      std::string lv = LvName(i);
      std::string tag = Tag(i);
      std::string line = " ";
      // Every field is written, and those without a value here stay empty, as in
      // "LVM2_LV_PARENT=;". The parser thus has to walk the full width of a line and not just the
      // fields that carry data.
      for (const char* f : kLvFields) {
        std::string key = f;
        std::string v;
        if (key == "LV_NAME")
          v = lv;
        else if (key == "VG_NAME")
          v = vg;
        else if (key == "LV_FULL_NAME")
          v = vg + "/" + lv;
        else if (key == "LV_PATH")
          v = "/dev/" + vg + "/" + lv;
        else if (key == "LV_DM_PATH")
          v = "/dev/mapper/" + vg + "-" + lv;
        else if (key == "LV_SIZE")
          v = "10240.00m";
        else if (key == "LV_TAGS")
          v = tag;
        else if (key == "LV_UUID")
          v = "Abcdef-1234-5678-9abc-def0-1234-567890";
        else if (key == "LV_ATTR")
          v = "-wi-ao----";
        else if (key == "LV_TIME")
          v = "2026-12-16 10:00:00 +0000";
        else if (key == "LV_KERNEL_MAJOR")
          v = "253";
        else if (key == "LV_KERNEL_MINOR")
          v = std::to_string(i);
        // Fields are separated by a semicolon and a blank here, but by a semicolon alone in the
        // vgs text below, so the parser meets both forms.
        line += " LVM2_" + key + "=" + v + ";";
      }
      // Drops the semicolon after the last field, so the line ends with the group name, for
      // example "LVM2_VG_NAME=pool0".
      line.pop_back();
      lvs_all += line + "\n";
      tag_query += "  " + lv + " " + tag + "\n";
    }
    // The number of groups is fixed, so vgs_all is the same text for any LV count.
    for (int i = 0; i < kVgs; ++i) {
      vgs_all += "  LVM2_VG_FMT=lvm2;LVM2_VG_UUID=ln4rky-0XpH-AsGD-2246-yjW5-QRx3-H6K0zz;LVM2_VG_NAME=pool" +
                 std::to_string(i) +
                 ";LVM2_VG_ATTR=wz--n-;LVM2_VG_PERMISSIONS=writeable;LVM2_VG_EXTENDABLE=extendable;"
                 "LVM2_VG_EXPORTED=;LVM2_VG_AUTOACTIVATION=enabled;LVM2_VG_PARTIAL=;LVM2_VG_ALLOCATION_POLICY="
                 "normal;LVM2_VG_CLUSTERED=;LVM2_VG_SHARED=;LVM2_VG_SIZE=1048572.00m;LVM2_VG_FREE=24572.00m;"
                 "LVM2_VG_SYSID=;LVM2_VG_SYSTEMID=;LVM2_VG_LOCK_TYPE=;LVM2_VG_LOCK_ARGS=;LVM2_VG_EXTENT_SIZE=4.00m;"
                 "LVM2_VG_EXTENT_COUNT=262143;LVM2_VG_FREE_COUNT=6143;LVM2_MAX_LV=0;LVM2_MAX_PV=0;LVM2_PV_COUNT=2;"
                 "LVM2_VG_MISSING_PV_COUNT=0;LVM2_LV_COUNT=100;LVM2_SNAP_COUNT=0;LVM2_VG_SEQNO=201;LVM2_VG_TAGS="
                 "QUARN.pool.false.false.0./dev/sdb:2hr3H0-UZs0-tFJs-mLmv-2IQJ-y1Za-jP5e5S;LVM2_VG_PROFILE=;"
                 "LVM2_VG_MDA_COUNT=2;LVM2_VG_MDA_USED_COUNT=2;LVM2_VG_MDA_FREE=8.50m;LVM2_VG_MDA_SIZE=17.00m;"
                 "LVM2_VG_MDA_COPIES=unmanaged\n";
    }
  }
};

// The reports of n LVs, made once (only the last size is kept, so that the
// 100,000-LV reports do not sit beside the smaller ones; the benchmarks run
// size by size).
const Reports& Data(int lvs) {
  // The returned reference is valid until a call with another size, which destroys the old
  // reports. Google Benchmark may call a function several times while it settles the iteration
  // count, and those calls find the reports ready. The start value -1 matches no size, so the
  // first call builds them.
  static int made = -1;
  static std::unique_ptr<Reports> r;
  if (made != lvs) {
    // The old reports are freed before the new ones are built. With the assignment alone, both
    // would be in memory while the new ones were being made, which would raise the peak.
    r.reset();
    r = std::make_unique<Reports>(lvs);
    made = lvs;
  }
  return *r;
}

// Counts minor and major faults together, for the whole process since its start. Callers therefore
// take the value before their loop and use the difference.
long MinorFaults() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

// Page faults per iteration since `start`, and the peak resident memory.
void Memory(benchmark::State& state, long start) {
  // Call this after the loop. kAvgIterations divides by the iteration count, so 500 faults in 10
  // iterations show as 50.
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(MinorFaults() - start), benchmark::Counter::kAvgIterations);
  // Linux gives ru_maxrss in KiB. It is a high-water mark of the process that never falls, so it
  // includes building the reports and the benchmarks that ran earlier.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void PerLv(benchmark::State& state) {
  // Reporter::ReportRuns looks for this counter by name, and a benchmark without it is left out of
  // the closing summary.
  state.counters["lvs"] = static_cast<double>(state.range(0));
  // The rate flag multiplies by the iterations and divides by the time, and kInvert turns LVs per
  // second into seconds per LV. With 1,000 LVs and 2 ms per iteration, the rate is 500,000 per
  // second and the counter shows 2 microseconds.
  state.counters["per_lv"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LvsAllReport(benchmark::State& state) {
  const auto& d = Data(static_cast<int>(state.range(0)));
  // This parse is not timed and comes before the fault count, so the pages it brings in are not
  // charged to the loop. Clearing the records gives their memory back for the first timed parse to
  // reuse.
  auto recs = localstorage::ParseNamePrefixedReport(d.lvs_all);  // the allocator's memory, once
  recs.clear();
  long faults = MinorFaults();
  for (auto _ : state) {
    auto parsed = localstorage::ParseNamePrefixedReport(d.lvs_all);
    // Keeps the compiler from dropping a parse whose result is not used. The records are destroyed
    // at the end of the iteration, so freeing them is part of the measured time.
    benchmark::DoNotOptimize(parsed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.lvs_all.size()));
  PerLv(state);
  Memory(state, faults);
}

// Times the whole path from text to volumes: both parses and the join of their results. The file
// system and mount tables are filled before the loop and cost nothing in the figures.
void BM_QueryLogicalVolumesAssembly(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const auto& d = Data(n);
  std::map<std::string, std::string> fs;
  std::map<std::string, std::vector<std::string>> mounts;
  for (int i = 0; i < n; ++i) {
    // This must be the same string that Reports writes as LV_DM_PATH, since it is the key that
    // ties an LV to its file system and mount point. A change to one has to be made in the other.
    std::string dm = "/dev/mapper/pool" + std::to_string(i % kVgs) + "-" + LvName(i);
    fs[dm] = "ext4";
    mounts[dm] = {"/var/lib/quarn/mirot/" + LvName(i)};
  }
  // No parse runs ahead of the count here, so the faults of the first iteration are part of the
  // average.
  long faults = MinorFaults();
  for (auto _ : state) {
    auto recs = localstorage::ParseNamePrefixedReport(d.lvs_all);
    auto tags = localstorage::ParseTwoWordLines(d.tag_query);
    auto lvs = localstorage::AssembleLogicalVolumes(recs, fs, mounts, tags);
    benchmark::DoNotOptimize(lvs.size());
  }
  PerLv(state);
  Memory(state, faults);
}

// Parses the group report and converts each record, collecting the groups by name. The argument
// only selects the data set and does not change the amount of work.
void BM_VgsAllReport(benchmark::State& state) {
  const auto& d = Data(static_cast<int>(state.range(0)));
  long faults = MinorFaults();
  for (auto _ : state) {
    auto recs = localstorage::ParseNamePrefixedReport(d.vgs_all);
    std::map<std::string, localstorage::LVMVolumeGroup> vgs;
    for (const auto& r : recs) {
      auto vg = localstorage::VolumeGroupFromReport(r);
      // If a name came twice, the later record would replace the earlier one.
      vgs.insert_or_assign(vg.Name, vg);
    }
    benchmark::DoNotOptimize(vgs.size());
  }
  // Set in place of the "lvs" counter, so this benchmark has no time per LV and no line in the
  // summary.
  state.counters["vgs"] = kVgs;
  Memory(state, faults);
}

// Measures the tag query's parse alone, which is also one of the steps in
// BM_QueryLogicalVolumesAssembly, so the two can be compared at the same size.
void BM_LvTagQuery(benchmark::State& state) {
  const auto& d = Data(static_cast<int>(state.range(0)));
  long faults = MinorFaults();
  for (auto _ : state) {
    auto tags = localstorage::ParseTwoWordLines(d.tag_query);
    benchmark::DoNotOptimize(tags.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.tag_query.size()));
  PerLv(state);
  Memory(state, faults);
}

// The "volume setup" fallback on top: find one volume by name among all tags
// (each tag checked, then decoded: Base64 and the JSON of its record).
void BM_FindVolumeAmongTags(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const auto& d = Data(n);
  // The query is split into names and tags once, outside the loop, so the timing covers only
  // checking and decoding the tags.
  auto tags = localstorage::ParseTwoWordLines(d.tag_query);
  std::string wanted = "vol" + std::to_string(n - 1);
  long faults = MinorFaults();
  for (auto _ : state) {
    int found = 0;
    // The search does not stop at a match, so every iteration goes through all tags wherever the
    // wanted volume stands in the map.
    for (const auto& [lv, tag] : tags) {
      if (!volume::CheckVolumeTagValid(tag)) continue;
      auto info = volume::ParseVolumeTag(tag);
      if (info.ok() && info->Name == wanted) ++found;
    }
    // Volume names are unique, so exactly one match is right. Any other count marks the run as
    // failed, and ReportRuns then keeps it out of the summary.
    if (found != 1) state.SkipWithError("the volume was not found");
    benchmark::DoNotOptimize(found);
  }
  PerLv(state);
  Memory(state, faults);
}

// Registered size by size, so that the reports of one size are made once.
void Register() {
  // Benchmarks run in the order of their registration. With the size as the outer loop, Data
  // builds three sets in all; with the benchmark as the outer loop, it would rebuild them for each
  // benchmark.
  for (int lvs : {1000, 10000, 100000}) {
    benchmark::RegisterBenchmark("BM_LvsAllReport", BM_LvsAllReport)->Arg(lvs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LvTagQuery", BM_LvTagQuery)->Arg(lvs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FindVolumeAmongTags", BM_FindVolumeAmongTags)
        ->Arg(lvs)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_QueryLogicalVolumesAssembly", BM_QueryLogicalVolumesAssembly)
        ->Arg(lvs)
        ->Unit(benchmark::kMillisecond);
    // The group report does not grow with the LV count, so one size is enough. It is also short,
    // hence the finer time unit.
    if (lvs == 1000) {
      benchmark::RegisterBenchmark("BM_VgsAllReport", BM_VgsAllReport)->Arg(lvs)->Unit(benchmark::kMicrosecond);
    }
  }
}

// Keeps the time per LV of each run, for the linearity lines at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // On a terminal the defaults include colour. Into a file or pipe only the tabular layout is
  // kept, so no colour codes end up in the output.
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the usual table; without this call only the summary would appear.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Failed runs have no usable time, and aggregates such as the mean of repetitions are not
      // runs of their own.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto lvs = r.counters.find("lvs");
      if (lvs == r.counters.end()) continue;
      // The function name comes without the argument, so the sizes of one benchmark gather under
      // one key.
      std::string name = r.run_name.function_name;
      int n = static_cast<int>(lvs->second.value);
      // The adjusted time is per iteration in the benchmark's own unit. The factor 1e6 is right
      // only while every benchmark with an "lvs" counter is registered in milliseconds: 5 ms at
      // 10,000 LVs gives 500 ns. A repeated run of the same size overwrites the earlier value.
      per_lv_ns_[name][n] = r.GetAdjustedRealTime() * 1e6 / lvs->second.value;  // milliseconds per run
      per_lv_cpu_ns_[name][n] = r.GetAdjustedCPUTime() * 1e6 / lvs->second.value;
    }
  }
  // Wall time and CPU time per LV: on a busy machine the wall time of the
  // long 100,000-LV runs includes waits for a CPU, the CPU time does not.
  void Summary() const {
    Print("wall time", per_lv_ns_);
    Print("CPU time", per_lv_cpu_ns_);
  }

 private:
  static void Print(const char* what, const std::map<std::string, std::map<int, double>>& table) {
    std::printf("\n%s per LV (ns) and its ratio to the 1,000-LV point (1.0 is linear):\n", what);
    for (const auto& [name, points] : table) {
      // A filter on the command line can leave out the 1,000-LV run. Without that base there is no
      // ratio, so the benchmark gets no line.
      auto base = points.find(1000);
      if (base == points.end()) continue;
      std::printf("%-32s", name.c_str());
      // The inner map is ordered by size, so the points go upwards. With 500 ns at 1,000 LVs and
      // 600 ns at 100,000, the last one shows (1.20).
      for (const auto& [lvs, ns] : points) std::printf("  %6d: %8.0f ns (%.2f)", lvs, ns, ns / base->second);
      std::printf("\n");
    }
  }

  // Keyed by function name, then by LV count; ReportRuns fills both tables and Summary reads them.
  std::map<std::string, std::map<int, double>> per_lv_ns_;
  std::map<std::string, std::map<int, double>> per_lv_cpu_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the allocator (see the top of the file).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  // Up to 1 GiB of free memory stays at the top of the heap before any is returned to the kernel.
  // Setting these values also switches off glibc's own adjustment of the mmap threshold, so it
  // stays the same for all sizes.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  Register();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, because the tables are filled while the benchmarks report.
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
