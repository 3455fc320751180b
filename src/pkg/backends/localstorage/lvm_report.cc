/*
 * Turns the text that LVM programs and lsblk print into records. Report lines become ReportRecord
 * objects, from which VolumeGroupFromReport and LogicalVolumeFromReport pick fields by name, and
 * AssembleLogicalVolumes joins the volumes with file systems, mounts and tags gathered elsewhere.
 * Lines that do not fit are dropped, so bad text shows up as missing entries, not as errors. The
 * parsers keep no state, but ParsePvscanUuid also asks the node about each device.
 */
#include "pkg/backends/localstorage/lvm_report.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace localstorage {

namespace {

// The cast matters because std::isspace is undefined for a negative char, which a byte above 127
// can be.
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
  // An empty s still gives one call with an empty line, so fn must cope with empty lines.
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
      // One word too many is enough for the caller to see an excess: with max_words 2, "a b c d"
      // stops at three words and fails a size() == 2 test.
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

}  // namespace

ReportRecord::ReportRecord(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  for (const auto& [k, v] : pairs) Add(k, v);
}

void ReportRecord::Reserve(size_t bytes, size_t pairs) {
  text_.reserve(bytes);
  spans_.reserve(pairs);
}

// Stores offsets into text_ rather than views, which could dangle when text_ grows or the record
// is moved. Adding "A" and "xy" to an empty record gives key 0 with length 1 and value 1 with
// length 2.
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
  // Searched from the back so the last value of a repeated key wins, as in ToMap. The view
  // returned is good until the next Add or the end of the record.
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
    // The stored text leaves out the "=" and ";" signs, so the line's length is always enough for
    // it.
    rec.Reserve(line.size(), 128);
    size_t start = 0;
    while (start <= line.size()) {
      size_t semi = line.find(';', start);
      std::string_view part =
          line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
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

std::map<std::string, LVMPhysicalVolume> ParsePvscanUuid(std::string_view out) {
  std::map<std::string, LVMPhysicalVolume> pvs;
  ForEachLine(TrimLineBreaksAndBlanks(out), [&](std::string_view line) {
    if (line.find("/dev") == std::string_view::npos || line.find("PV") == std::string_view::npos) return;
    auto words = Fields(line);
    // Words count from 0, as in "PV /dev/sdb with UUID U1 VG vg0 lvm2": device at 1, UUID at 4,
    // group at 6. A shorter line cannot be read this way.
    if (words.size() <= 6) return;
    std::string dev(words[1]);
    struct stat st;
    if (::stat(dev.c_str(), &st) != 0) return;
    // Keeps block and character devices present on this node, so the same text can give fewer
    // entries elsewhere.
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

std::map<std::string, LVMLogicalVolume> AssembleLogicalVolumes(
    const std::vector<ReportRecord>& records, const std::map<std::string, std::string>& fs_types,
    const std::map<std::string, std::vector<std::string>>& mounts, const std::map<std::string, std::string>& tags) {
  std::map<std::string, LVMLogicalVolume> out;
  for (const auto& r : records) {
    LVMLogicalVolume lv = LogicalVolumeFromReport(r);
    if (auto it = fs_types.find(lv.DevicePath); it != fs_types.end()) lv.FsType = it->second;
    if (auto it = mounts.find(lv.DevicePath); it != mounts.end()) lv.MountPoints = it->second;
    // Tags are matched by LV name alone and replace the report's own; the other two joins use the
    // device path.
    if (auto it = tags.find(lv.Name); it != tags.end()) lv.Tag = it->second;
    // LVM always prints digits; a size without them is kept as LVM printed it.
    std::string digits = FirstDigits(lv.Size);
    // A size of "10240.00m" becomes "10240MB"; the fraction is dropped.
    if (!digits.empty()) lv.Size = digits + "MB";
    std::string name = lv.Name;
    out.insert_or_assign(std::move(name), std::move(lv));
  }
  return out;
}

std::map<std::string, std::string> ParseTwoWordLines(std::string_view out) {
  std::map<std::string, std::string> m;
  ForEachLine(TrimSpace(out), [&](std::string_view line) {
    auto words = Fields(line, 2);
    // Skips a device without a file system or a volume without tags, where just the name is
    // printed.
    if (words.size() == 2) m.insert_or_assign(std::string(words[0]), std::string(words[1]));
  });
  return m;
}

LvNameAnswer ParseLvNameAnswer(std::string_view out) {
  std::string_view trimmed = TrimLineBreaksAndBlanks(out);
  // Empty output and two names both give false for one_word; the text is kept for the caller's
  // error message.
  return LvNameAnswer{std::string(trimmed), Fields(trimmed, 1).size() == 1};
}

std::vector<std::string> ParseLvTags(std::string_view out) {
  std::vector<std::string> tags;
  std::string_view text = TrimLineBreaksAndBlanks(out);
  // Without this, empty output would give one empty tag instead of none. Empty pieces between
  // commas are kept: "a,,b" gives three tags.
  if (text.empty()) return tags;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    tags.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return tags;
    start = comma + 1;
  }
}

std::string FirstDigits(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && !std::isdigit(static_cast<unsigned char>(text[b]))) ++b;
  size_t e = b;
  while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
  // With no digit, b and e both reach the end and substr gives an empty string.
  return std::string(text.substr(b, e - b));
}

}  // namespace localstorage
