/*
 * Holds a setup request against the configuration stored in a volume's metadata and reports the
 * first parameter that differs. checkConsistent decodes the stored record, compares the plain
 * texts, then hands the mount options to mountOptionsAgree, which splits both sides with
 * optionParts. The remount flag is separate state behind its own mutex; the comparison neither
 * reads nor sets it.
 */
#include "cmd/quarnctl/cli/volume_check.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace cli {
namespace {

std::mutex g_remount_mu;
bool g_remount = false;

// Strips spaces from each comma-separated part and drops a part equal to the one just before it:
// "ro, ro,noexec" gives "ro" and "noexec". Because prev starts empty, an empty text gives no parts
// at all.
std::vector<std::string> optionParts(std::string_view text) {
  std::vector<std::string> parts;
  std::string prev;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view raw = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string part;
    for (char c : raw) {
      if (c != ' ') part += c;
    }
    if (part != prev) parts.push_back(part);
    prev = std::move(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

core::Error conflict(std::string_view volume_name, std::string_view param, std::string_view old_value,
                     std::string_view new_value) {
  return core::Errorf("volume %s is exist and parameter \"%s\" conflict with current setup.old:\"%s\",new:\"%s\"",
                      volume_name, param, old_value, new_value);
}

}  // namespace

bool mountOptionsAgree(std::string_view stored, std::string_view requested) {
  std::vector<std::string> old_parts = optionParts(stored);
  std::vector<std::string> new_parts = optionParts(requested);
  if (old_parts.size() != new_parts.size()) return false;
  for (const auto& p : new_parts) {
    if (!utils::ContainsID(old_parts, p)) return false;
  }
  return true;
}

core::Error checkConsistent(std::string_view volume_name, const utils::Metadata& meta,
                            const utils::UserConfig& requested) {
  auto it = meta.find(utils::kMetaUserConfig);
  if (it == meta.end()) {
    monitor::Warningf("user config in metadata is empty.vol:%#v", volume_name);
    return core::Error();
  }
  utils::UserConfig stored;
  // An undecodable record is only logged and passes, as a missing one does, so broken metadata
  // does not block a setup.
  if (core::Error err = utils::DecodeUserConfig(it->second, stored)) {
    monitor::Warningf("unmarshal old metadata failed:%#v", err);
    return core::Error();
  }
  // The pairs hold references into stored and requested, so both must outlive the table.
  struct Pair {
    const char* param;
    const std::string& old_value;
    const std::string& new_value;
  } equal_texts[] = {
      {"fsType", stored.FsType, requested.FsType},
      {"volumeType", stored.VolumeType, requested.VolumeType},
      {"mode", stored.Mode, requested.Mode},
      {"deletePolicy", stored.DeletePolicy, requested.DeletePolicy},
  };
  for (const auto& p : equal_texts) {
    if (p.old_value != p.new_value) return conflict(volume_name, p.param, p.old_value, p.new_value);
  }
  if (!mountOptionsAgree(stored.MountMode, requested.MountMode)) {
    return conflict(volume_name, "mountMode", stored.MountMode, requested.MountMode);
  }
  // The model is compared only when one is stored; without it, any requested model passes.
  if (!stored.Model.empty() && stored.Model != requested.Model) {
    return conflict(volume_name, "mode", stored.Model, requested.Model);
  }
  return core::Error();
}

bool needRemount() {
  std::lock_guard<std::mutex> lock(g_remount_mu);
  return g_remount;
}

void setNeedRemount(bool value) {
  std::lock_guard<std::mutex> lock(g_remount_mu);
  g_remount = value;
}

}  // namespace cli
