#include "pkg/backends/localstorage/lvm_query.h"

#include <sys/stat.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

#include "core/fmt.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"
#include "util/mount.h"

namespace localstorage {

namespace {

std::mutex g_cache_mu;
std::shared_ptr<Topology> g_cache = std::make_shared<Topology>();

std::mutex g_mounts_mu;
std::string g_mounts_path = "/proc/mounts";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLineBreaksAndBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Calls fn for every line of s (split at "\n").
template <class Fn>
void ForEachLine(std::string_view s, Fn fn) {
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    fn(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// Blank-separated words (runs of white space), up to max_words + 1 of them.
std::vector<std::string_view> Fields(std::string_view s, size_t max_words = SIZE_MAX) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) {
      out.push_back(s.substr(i, j - i));
      if (out.size() > max_words) return out;
    }
    i = j;
  }
  return out;
}

std::string Get(const ReportRecord& r, const char* key) {
  auto v = r.find(key);
  return v ? std::string(*v) : std::string();
}

template <class VG, class PV, class LV>
Topology BuildTopology(const VG& vgs, const PV* pvs, const LV* lvs) {
  Topology topo;
  for (const auto& [name, vg] : vgs) {
    LVMVolumeGroupTopology t;
    t.Vg = std::make_shared<LVMVolumeGroup>(vg);
    topo.emplace(name, std::move(t));
  }
  if (pvs) {
    for (const auto& [dev, pv] : *pvs) {
      auto it = topo.find(pv.Group);
      if (it != topo.end()) it->second.Pvs.emplace(dev, pv);
    }
  }
  if (lvs) {
    for (const auto& [name, lv] : *lvs) {
      auto it = topo.find(lv.Group);
      if (it != topo.end()) it->second.Lvs.emplace(name, lv);
    }
  }
  return topo;
}

}  // namespace

ReportRecord::ReportRecord(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  for (const auto& [k, v] : pairs) Add(k, v);
}

void ReportRecord::Reserve(size_t bytes, size_t pairs) {
  text_.reserve(bytes);
  spans_.reserve(pairs);
}

void ReportRecord::Add(std::string_view key, std::string_view value) {
  Span s;
  s.key = static_cast<uint32_t>(text_.size());
  s.key_len = static_cast<uint32_t>(key.size());
  text_.append(key);
  s.value = static_cast<uint32_t>(text_.size());
  s.value_len = static_cast<uint32_t>(value.size());
  text_.append(value);
  spans_.push_back(s);
}

std::optional<std::string_view> ReportRecord::find(std::string_view key) const {
  std::string_view text(text_);
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (it->key_len == key.size() && text.compare(it->key, it->key_len, key) == 0) {
      return text.substr(it->value, it->value_len);
    }
  }
  return std::nullopt;
}

std::string_view ReportRecord::at(std::string_view key) const {
  auto v = find(key);
  if (!v) throw std::out_of_range("no report key " + std::string(key));
  return *v;
}

size_t ReportRecord::size() const { return ToMap().size(); }

std::map<std::string, std::string> ReportRecord::ToMap() const {
  std::map<std::string, std::string> m;
  for (const auto& s : spans_) {
    m.insert_or_assign(text_.substr(s.key, s.key_len), text_.substr(s.value, s.value_len));
  }
  return m;
}

void PrintTo(const ReportRecord& r, std::ostream* os) {
  *os << "{";
  for (const auto& [k, v] : r.ToMap()) *os << k << "=" << v << ";";
  *os << "}";
}

std::vector<ReportRecord> ParseNamePrefixedReport(std::string_view out) {
  std::vector<ReportRecord> records;
  out = TrimLineBreaksAndBlanks(out);
  ForEachLine(out, [&](std::string_view line) {
    ReportRecord rec;
    rec.Reserve(line.size(), 128);
    size_t start = 0;
    while (start <= line.size()) {
      size_t semi = line.find(';', start);
      std::string_view part = line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = TrimSpace(part.substr(0, eq));
        std::string_view value = part.substr(eq + 1);
        size_t eq2 = value.find('=');
        if (eq2 != std::string_view::npos) value = value.substr(0, eq2);  // cut at the first "="
        rec.Add(key, TrimSpace(value));
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (!rec.empty()) records.push_back(std::move(rec));
  });
  return records;
}

core::Result<std::vector<ReportRecord>> lvmQuery(const std::string& command, const std::string& fields,
                                                 const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--unquoted", "--noheadings", "--nameprefix", "--units", "m",
                                   "-o",         fields,         "--separator",  ";"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto out = util::Execute(command, args, kLvmTimeout);
  if (!out.ok()) return core::Errorf("%s query failed, err: %v", command, out.err());
  return ParseNamePrefixedReport(*out);
}

LVMVolumeGroup VolumeGroupFromReport(const ReportRecord& r) {
  return LVMVolumeGroup{Get(r, "LVM2_VG_NAME"), Get(r, "LVM2_VG_TAGS")};
}

LVMLogicalVolume LogicalVolumeFromReport(const ReportRecord& r) {
  LVMLogicalVolume lv;
  lv.Name = Get(r, "LVM2_LV_NAME");
  lv.Group = Get(r, "LVM2_VG_NAME");
  lv.DevicePath = Get(r, "LVM2_LV_DM_PATH");
  lv.Size = Get(r, "LVM2_LV_SIZE");
  lv.Tag = Get(r, "LVM2_LV_TAGS");
  lv.LvPath = Get(r, "LVM2_LV_PATH");
  return lv;
}

core::Result<std::map<std::string, LVMVolumeGroup>> queryVolumeGroups() {
  auto records = lvmQuery("vgs", "all");
  if (!records.ok()) return records.err();
  std::map<std::string, LVMVolumeGroup> out;
  for (const auto& r : *records) {
    LVMVolumeGroup vg = VolumeGroupFromReport(r);
    out.insert_or_assign(vg.Name, std::move(vg));
  }
  return out;
}

std::map<std::string, LVMPhysicalVolume> ParsePvscanUuid(std::string_view out) {
  std::map<std::string, LVMPhysicalVolume> pvs;
  ForEachLine(TrimLineBreaksAndBlanks(out), [&](std::string_view line) {
    if (line.find("/dev") == std::string_view::npos || line.find("PV") == std::string_view::npos) return;
    auto words = Fields(line);
    if (words.size() <= 6) return;
    std::string dev(words[1]);
    struct stat st;
    if (::stat(dev.c_str(), &st) != 0) return;
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    LVMPhysicalVolume pv;
    pv.Name = dev;
    pv.Device = dev;
    pv.UUID = std::string(words[4]);
    pv.Group = std::string(words[6]);
    pvs.insert_or_assign(dev, std::move(pv));
  });
  return pvs;
}

core::Result<std::map<std::string, LVMPhysicalVolume>> QueryPhysicalVolumes() {
  auto out = util::Execute("pvscan", {"-u"}, kLvmTimeout);
  if (!out.ok()) return out.err();
  return ParsePvscanUuid(*out);
}

std::map<std::string, LVMLogicalVolume> AssembleLogicalVolumes(
    const std::vector<ReportRecord>& records, const std::map<std::string, std::string>& fs_types,
    const std::map<std::string, std::vector<std::string>>& mounts, const std::map<std::string, std::string>& tags) {
  std::map<std::string, LVMLogicalVolume> out;
  for (const auto& r : records) {
    LVMLogicalVolume lv = LogicalVolumeFromReport(r);
    if (auto it = fs_types.find(lv.DevicePath); it != fs_types.end()) lv.FsType = it->second;
    if (auto it = mounts.find(lv.DevicePath); it != mounts.end()) lv.MountPoints = it->second;
    if (auto it = tags.find(lv.Name); it != tags.end()) lv.Tag = it->second;
    // LVM always prints digits; a size without them is kept as LVM printed it.
    std::string digits = FirstDigits(lv.Size);
    if (!digits.empty()) lv.Size = digits + "MB";
    std::string name = lv.Name;
    out.insert_or_assign(std::move(name), std::move(lv));
  }
  return out;
}

core::Result<std::map<std::string, LVMLogicalVolume>> QueryLogicalVolumes() {
  auto records = lvmQuery("lvs", "all");
  if (!records.ok()) return records.err();
  // in this order: file systems, mounts, tags
  auto fs_types = lvmQueryFsSystem();
  auto mounts = lvmQueryMountTables();
  auto tags = LvmQueryLvTag();
  return AssembleLogicalVolumes(*records, fs_types, mounts, tags);
}

core::Result<Topology> queryVolumeGroupsTopo() {
  auto vgs = queryVolumeGroups();
  if (!vgs.ok()) return vgs.err();
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok()) return pvs.err();
  auto lvs = QueryLogicalVolumes();
  if (!lvs.ok()) return lvs.err();
  return BuildTopology(*vgs, &*pvs, &*lvs);
}

core::Result<Topology> QueryVolumeGroupsTopoSimple() {
  auto vgs = queryVolumeGroups();
  if (!vgs.ok()) return vgs.err();
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok()) return pvs.err();
  return BuildTopology(*vgs, &*pvs, static_cast<const std::map<std::string, LVMLogicalVolume>*>(nullptr));
}

core::Result<LVMVolumeGroupTopology> QueryVolumeGroupByVg(const std::string& vg) {
  auto vgs = queryVolumeGroups();
  if (!vgs.ok()) return vgs.err();
  auto it = vgs->find(vg);
  if (it == vgs->end()) return core::Error::New(core::Sprintf("vg %s not exist", vg), core::ErrorKind::kNotFound);
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok()) return pvs.err();
  auto lvs = QueryLogicalVolumes();
  if (!lvs.ok()) return lvs.err();
  std::map<std::string, LVMVolumeGroup> one = {{it->first, it->second}};
  auto topo = BuildTopology(one, &*pvs, &*lvs);
  return std::move(topo.begin()->second);
}

core::Error QueryVolumeGroupsToCache() {
  for (const char* cmd : {"vgscan", "pvscan", "lvscan"}) {
    auto out = util::Execute(cmd, {}, kLvmTimeout);
    if (!out.ok()) return core::Errorf("exec %s err:%v, detail:%s", cmd, out.err(), "");
  }
  auto topo = queryVolumeGroupsTopo();
  if (!topo.ok()) return topo.err();
  SetVgTopologyCache(std::move(*topo));
  return {};
}

core::Result<std::map<std::string, LVMLogicalVolume>> QueryCachedLogicalVolumes() {
  std::map<std::string, LVMLogicalVolume> out;
  auto cache = GetVgTopologyCache();
  for (const auto& [vg, topo] : *cache) {
    for (const auto& [name, lv] : topo.Lvs) out.insert_or_assign(name, lv);
  }
  return out;
}

std::map<std::string, std::string> ParseTwoWordLines(std::string_view out) {
  std::map<std::string, std::string> m;
  ForEachLine(TrimSpace(out), [&](std::string_view line) {
    auto words = Fields(line, 2);
    if (words.size() == 2) m.insert_or_assign(std::string(words[0]), std::string(words[1]));
  });
  return m;
}

std::map<std::string, std::string> lvmQueryFsSystem() {
  auto out = util::Execute("lsblk", {"-o", "NAME,FSTYPE", "-p", "-l", "--noheading"}, 0);
  if (!out.ok()) return {};
  return ParseTwoWordLines(*out);
}

std::map<std::string, std::vector<std::string>> lvmQueryMountTables() {
  std::string path;
  {
    std::lock_guard<std::mutex> l(g_mounts_mu);
    path = g_mounts_path;
  }
  auto mounts = util::listProcMounts(path);
  if (!mounts.ok()) {
    monitor::Debugf("read mount tables err, %v", mounts.err());
    return {};
  }
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& mp : *mounts) m[mp.Device].push_back(mp.Path);
  return m;
}

std::map<std::string, std::string> LvmQueryLvTag() {
  auto out = util::Execute("lvs", {"-o", "lv_name,lv_tags", "--noheading"}, kLvmTimeout);
  if (!out.ok()) {
    TrySyncLVMMetadata(out.err());
    return {};
  }
  return ParseTwoWordLines(*out);
}

core::Result<bool> LogicalVolumeExist(const std::string& path) {
  auto out = util::Execute("lvs", {path, "-o", "lv_name", "--noheading"}, kLvmTimeout);
  if (!out.ok()) {
    if (out.err().contains(kLvNotFound)) return false;
    TrySyncLVMMetadata(out.err());
    return core::Result<bool>(false, out.err());
  }
  std::string_view trimmed = TrimLineBreaksAndBlanks(*out);
  if (Fields(trimmed, 1).size() == 1) return true;
  return core::Result<bool>(false, core::Errorf("invalid lvpath %s, actual %s", path, trimmed));
}

std::shared_ptr<Topology> GetVgTopologyCache() {
  std::lock_guard<std::mutex> l(g_cache_mu);
  return g_cache;
}

void SetVgTopologyCache(Topology topo) {
  auto p = std::make_shared<Topology>(std::move(topo));
  std::lock_guard<std::mutex> l(g_cache_mu);
  g_cache = std::move(p);
}

void ResetVgTopologyCacheForTest() { SetVgTopologyCache({}); }

void SetQueryMountsPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> l(g_mounts_mu);
  g_mounts_path = path;
}

}  // namespace localstorage
