#include "pkg/backends/localstorage/lvm_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"

namespace localstorage {

namespace {

std::mutex g_mounts_mu;
std::string g_mounts_path = "/proc/mounts";

std::string MountsPath() {
  std::lock_guard<std::mutex> l(g_mounts_mu);
  return g_mounts_path;
}

std::string CommandText(const std::string& name, const std::vector<std::string>& args) {
  std::string s = name;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

std::string TrimLineBreaksAndBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '\n' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '\n' || s[e - 1] == ' ')) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Runs an LVM2 command; output is "" on failure.
core::Result<std::string> RunLvm(const std::string& name, const std::vector<std::string>& args) {
  return util::Execute(name, args, kLvmTimeout);
}

core::Result<std::string> GetVgSize(const std::string& vg, const char* field, const char* what) {
  std::vector<std::string> args = {vg, "--o", field, "--noheading", "--units", "m"};
  monitor::Infof("get vg %s %s size, cmd:%s", vg, what, CommandText("vgs", args));
  auto out = RunLvm("vgs", args);
  if (!out.ok()) {
    TrySyncLVMMetadata(out.err());
    auto err = core::Errorf("get vg %s %s size err: %v, detail info: %s", vg, what, out.err(), "");
    monitor::Errorf("%s", err.message());
    return err;
  }
  std::string digits = FirstDigits(*out);
  if (digits.empty()) {
    auto err = core::Errorf("get vg %s %s size err: invalid size(%s)", vg, what, *out);
    monitor::Errorf("%s", err.message());
    return err;
  }
  return digits;
}

}  // namespace

void SetProcMountsPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> l(g_mounts_mu);
  g_mounts_path = path;
}

std::string FirstDigits(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && !std::isdigit(static_cast<unsigned char>(text[b]))) ++b;
  size_t e = b;
  while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
  return std::string(text.substr(b, e - b));
}

std::string LvPath(const std::string& vg, const std::string& lv) { return core::Sprintf("/dev/%s/%s", vg, lv); }

std::string LogicalDevice(const std::string& vg, const std::string& lv) {
  std::string escaped;
  escaped.reserve(lv.size() + 4);
  for (char c : lv) {
    escaped += c;
    if (c == '-') escaped += '-';
  }
  return core::Sprintf("/dev/mapper/%s-%s", vg, escaped);
}

core::Error PvCreate(const std::string& devices) {
  std::vector<std::string> args = {"-y", "--metadatasize", "16m"};
  for (auto& d : core::Fields(devices)) args.push_back(d);
  monitor::Infof("set pv metadata size of device %s, cmd=%s", devices, CommandText("pvcreate", args));
  auto out = RunLvm("pvcreate", args);
  if (!out.ok()) {
    monitor::Errorf("failed to set pv metadata size, err:%v, detail: %s", out.err(), "");
    return out.err();
  }
  return {};
}

core::Error PvscanCache(const std::string& devices) {
  std::vector<std::string> args = {"--cache"};
  for (auto& d : core::Fields(devices)) args.push_back(d);
  auto out = RunLvm("pvscan", args);
  if (!out.ok()) {
    monitor::Errorf("failed to pvscan cache, err:%v, detail: %s", out.err(), "");
    return out.err();
  }
  return {};
}

core::Error PvRemove(const std::vector<std::string>& pvs) {
  monitor::Infof("remove pv, cmd: pvremove %s", core::Join(pvs, " "));
  auto out = RunLvm("pvremove", pvs);
  if (!out.ok()) {
    auto err = core::Errorf("remove pv err: %v, detail info: %s", out.err(), "");
    monitor::Errorf("%s", err.message());
    return err;
  }
  return {};
}

core::Error LVMvgCreate(const std::string& vg, const std::string& devices, const std::string& tag) {
  std::vector<std::string> args = {"-y", vg};
  for (auto& d : core::Fields(devices)) args.push_back(d);
  if (!tag.empty()) {
    args.push_back("--addtag");
    args.push_back(tag);
  }
  monitor::Infof("create vg %s, cmd:%s", vg, CommandText("vgcreate", args));
  auto out = RunLvm("vgcreate", args);
  if (!out.ok()) {
    auto err = core::Errorf("create vg %s err: %v, detail info: %s", vg, out.err(), "");
    monitor::Errorf("%s", err.message());
    return err;
  }
  return {};
}

core::Error LVMvgExtend(const std::string& vg, const std::string& device) {
  std::vector<std::string> args = {vg, device};
  monitor::Infof("extend vg %s, device:%s, cmd:%s", vg, device, CommandText("vgextend", args));
  auto out = RunLvm("vgextend", args);
  if (!out.ok()) {
    auto err = core::Errorf("extend vg %s err: %v, detail info: %s", vg, out.err(), "");
    monitor::Errorf("%s", err.message());
    return err;
  }
  return {};
}

core::Error LVMvgReduce(const std::string& vg, const std::string& devices) {
  std::vector<std::string> args = {vg};
  for (auto& d : core::Fields(devices)) args.push_back(d);
  monitor::Infof("reduce vg %s device %s, cmd:%s", vg, devices, CommandText("vgreduce", args));
  auto out = RunLvm("vgreduce", args);
  if (!out.ok()) {
    auto err = core::Errorf("reduce vg %s err: %v, detail info: %s", vg, out.err(), "");
    monitor::Errorf("%s", err.message());
    return err;
  }
  return {};
}

core::Error LVMvgRemove(const std::string& vg) {
  monitor::Infof("remove vg %s", vg);
  auto out = RunLvm("vgremove", {vg});
  if (!out.ok()) {
    auto err = core::Errorf("remove vg %s err: %v, detail info: %s", vg, out.err(), "");
    monitor::Errorf("%s", err.message());
    return err;
  }
  return {};
}

core::Result<std::string> GetVgTotalSize(const std::string& vg) { return GetVgSize(vg, "vg_size", "total"); }

core::Result<std::string> GetVgFreeSize(const std::string& vg) { return GetVgSize(vg, "vg_free", "free"); }

core::Result<VgSizes> GetVgTotalAndFreeSize(const std::string& vg) {
  auto out = RunLvm("vgs", {vg, "-o", "vg_size,vg_free", "--noheading", "--units", "m"});
  if (!out.ok()) {
    TrySyncLVMMetadata(out.err());
    auto err = core::Errorf("get free and total size of vg %s err:%v, detail:%s", vg, out.err(), "");
    monitor::Errorf("%s", err.message());
    return err;
  }
  auto words = core::Fields(*out);
  std::string total, free;
  if (words.size() == 2) {
    total = FirstDigits(words[0]);
    free = FirstDigits(words[1]);
  }
  if (total.empty() || free.empty()) {
    auto err = core::Errorf("get free and total size of vg %s, detail:invalid field(%s)", vg, *out);
    monitor::Errorf("%s", err.message());
    return err;
  }
  try {
    return VgSizes{std::stoll(total), std::stoll(free)};
  } catch (const std::exception&) {
    auto err = core::Errorf("get free and total size of vg %s, detail:invalid field(%s)", vg, *out);
    monitor::Errorf("%s", err.message());
    return err;
  }
}

core::Error LVMvgChangeTag(const std::string& vg, const std::string& old_tag, const std::string& new_tag) {
  std::vector<std::string> args = {vg};
  if (!old_tag.empty()) {
    args.push_back("--deltag");
    args.push_back(old_tag);
  }
  args.push_back("--addtag");
  args.push_back(new_tag);
  monitor::Infof("change tag of vg %s, cmd:%s", vg, CommandText("vgchange", args));
  auto out = RunLvm("vgchange", args);
  if (!out.ok()) return out.err();
  return {};
}

core::Result<std::string> LVMlvCreate(const std::string& vg, const std::string& lv, const std::string& size,
                                      int stripes, const std::string& tag) {
  monitor::Infof("create lv, vgname=%s, lvname=%s, size=%s, strip=%d", vg, lv, size, stripes);
  std::vector<std::string> args = {"-L", Lower(size), vg, "-n", lv};
  if (!tag.empty()) {
    args.push_back("--addtag");
    args.push_back(tag);
  }
  args.push_back("--wipesignatures");
  args.push_back("n");
  if (stripes != 0) {
    args.push_back("-i");
    args.push_back(std::to_string(stripes));
  }
  auto out = RunLvm("lvcreate", args);
  if (!out.ok()) {
    monitor::Errorf("failed to create lv %s of vg %s, err:%v, detail:%s", lv, vg, out.err(), "");
    TrySyncLVMMetadata(out.err());
    core::Error err = out.err();
    if (err.contains(kLvAlreadyExists)) err = err.WithKind(core::ErrorKind::kExists);
    return core::Result<std::string>(std::string(), err);
  }
  return out;
}

core::Result<std::string> LVMlvRemove(const std::string& vg, const std::string& lv) {
  auto out = RunLvm("lvremove", {"--force", LvPath(vg, lv)});
  if (!out.ok()) {
    monitor::Errorf("failed to remove lv %s of vg %s, err:%v, detail:%s", lv, vg, out.err(), "");
    TrySyncLVMMetadata(out.err());
    core::Error err = out.err();
    if (err.contains(kFilesystemInUse)) err = err.WithKind(core::ErrorKind::kConflict);
    return core::Result<std::string>(std::string(), err);
  }
  return out;
}

core::Result<std::string> LvKernelMajorMinor(const std::string& device) {
  return RunLvm("lvs", {"-o", "lv_kernel_major,lv_kernel_minor", "--noheading", device});
}

bool IsFilesystemInUse(const core::Error& err) { return err.Is(core::ErrorKind::kConflict); }

core::Result<std::string> ExtendLogicalVolume(const std::string& lv, const std::string& vg,
                                              const std::string& size_mib) {
  const std::string path = LvPath(vg, lv);
  auto out = RunLvm("lvextend", {"-L", size_mib + "m", path});
  if (!out.ok()) {
    monitor::Errorf("failed to extend lv %s of vg %s to size %s, err:%v, detail:%s", lv, vg, size_mib, out.err(), "");
    return core::Result<std::string>(std::string(), out.err());
  }
  auto scan = RunLvm("vgscan", {});
  if (!scan.ok()) monitor::Errorf("failed to vgscan lv %s of vg %s, err:%v, detail:%s", lv, vg, scan.err(), "");
  scan = RunLvm("lvscan", {});
  if (!scan.ok()) monitor::Errorf("failed to lvscan lv %s of vg %s, err:%v, detail:%s", lv, vg, scan.err(), "");
  if (IsLvMounted(LogicalDevice(vg, lv))) {
    // resize2fs refuses an unmounted ext file system that was mounted since
    // its last check, which would leave the LV grown and every retry failing
    // at "matches existing size": check it first. Exit status 1 means that
    // e2fsck corrected something, and the file system is then clean.
    auto fsck = util::Execute("e2fsck", {"-f", "-p", path}, 0);
    if (!fsck.ok() && !fsck.err().contains("error exit status 1,")) {
      monitor::Errorf("failed to e2fsck lv %s of vg %s, err:%v, detail:%s", lv, vg, fsck.err(), "");
      return core::Result<std::string>(std::string(), fsck.err());
    }
    auto rs = util::Execute("resize2fs", {path}, 0);
    if (!rs.ok()) {
      monitor::Errorf("failed to resize2fs lv %s of vg %s, err:%v, detail:%s", lv, vg, rs.err(), "");
      return core::Result<std::string>(std::string(), rs.err());
    }
  }
  return std::string();
}

core::Error LvRemoveTags(const std::string& vg, const std::string& lv) {
  monitor::Infof("remove tags, vgname=%s, lvname=%s", vg, lv);
  const std::string path = LvPath(vg, lv);
  auto out = RunLvm("lvs", {"-o", "lv_tags", "--noheading", path});
  if (!out.ok()) {
    if (out.err().contains(kLvNotFound)) return {};
    TrySyncLVMMetadata(out.err());
    return core::Errorf("%v, list tag detail: %s", out.err(), "");
  }
  std::string tags = TrimLineBreaksAndBlanks(*out);
  if (tags.empty()) return {};
  std::vector<std::string> args = {path};
  size_t start = 0;
  while (true) {
    size_t comma = tags.find(',', start);
    args.push_back("--deltag");
    args.push_back(tags.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto del = RunLvm("lvchange", args);
  if (!del.ok()) {
    TrySyncLVMMetadata(del.err());
    return core::Errorf("%v, del tag detail: %s", del.err(), "");
  }
  return {};
}

core::Error LvAddTag(const std::string& vg, const std::string& lv, const std::string& tag) {
  monitor::Infof("add tags, vgname=%s, lvname=%s", vg, lv);
  auto out = RunLvm("lvchange", {LvPath(vg, lv), "--addtag", tag});
  if (!out.ok()) {
    if (out.err().contains(kLvNotFound)) return {};
    TrySyncLVMMetadata(out.err());
    return core::Errorf("%s, add tag detail: %s", out.err().message(), "");
  }
  return {};
}

bool ChecklvMntPath(const std::string& line, const std::string& device) {
  size_t parts = 1;
  for (char c : line) parts += c == ' ';
  if (parts <= 3) return false;
  size_t first = line.find(' ');
  return line.compare(0, first, device) == 0 && (first == std::string::npos ? line.size() : first) == device.size();
}

bool IsLvMounted(const std::string& device) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(MountsPath().c_str(), "re"), &std::fclose);
  if (!f) return false;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;  // a longer line goes on
    line.pop_back();
    if (ChecklvMntPath(line, device)) return false;
    line.clear();
  }
  // End of table or a read error; a last line without a line break is not examined.
  return true;
}

}  // namespace localstorage
