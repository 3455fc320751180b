/*
 * Checks, normalises and converts size texts. NumberLength finds where the digits end and
 * ParseUnit classifies what follows; CheckSizeString joins the two with a range check in
 * megabytes, and FormatSizeString runs that check before it rewrites the unit. The two numeric
 * getters do not validate, so their input should have passed the check first.
 */
#include "util/size.h"

#include <limits>
#include <string_view>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace util {

namespace {

constexpr int64_t kMaxSizeMB = 64LL * 1024 * 1024;  // 64 TB
constexpr int64_t kMaxSizeTB = 64;
constexpr int64_t kMBPerGB = 1024;
constexpr int64_t kMBPerTB = 1024 * 1024;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the leading number [1-9][0-9]*, 0 when there is none.
std::size_t NumberLength(std::string_view s) {
  if (s.empty() || s[0] < '1' || s[0] > '9') return 0;
  std::size_t i = 1;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

enum class Unit { kNone, kMega, kGiga, kInvalid };

// The unit that follows the number: "m", "mb", "g" or "gb" in any letter case.
Unit ParseUnit(std::string_view u) {
  if (u.empty()) return Unit::kNone;
  if (u.size() > 2) return Unit::kInvalid;
  if (u.size() == 2 && u[1] != 'b' && u[1] != 'B') return Unit::kInvalid;
  if (u[0] == 'm' || u[0] == 'M') return Unit::kMega;
  if (u[0] == 'g' || u[0] == 'G') return Unit::kGiga;
  return Unit::kInvalid;
}

// Compares before multiplying, since signed overflow is undefined; a result that would not fit
// becomes the largest value, which the range check then rejects.
int64_t SaturatingTimes1024(int64_t n) { return n > kInt64Max / kMBPerGB ? kInt64Max : n * kMBPerGB; }

}  // namespace

int64_t GetSizeNum(const std::string& size) {
  std::size_t len = NumberLength(size);
  int64_t n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int d = size[i] - '0';
    // Tests n * 10 + d <= max without computing it. With n = 922337203685477580 a next digit of 7
    // still fits, while 8 returns the maximum.
    if (n > (kInt64Max - d) / 10) return kInt64Max;
    n = n * 10 + d;
  }
  return n;
}

bool CheckSizeString(const std::string& size) {
  std::size_t len = NumberLength(size);
  if (len == 0) return false;
  Unit unit = ParseUnit(std::string_view(size).substr(len));
  if (unit == Unit::kInvalid) return false;
  int64_t mb = GetSizeNum(size);
  // A missing unit is scaled like gigabytes: "65536" becomes 67108864 MB, exactly the upper limit,
  // and "65537" is rejected.
  if (unit != Unit::kMega) mb = SaturatingTimes1024(mb);
  if (mb >= 1 && mb <= kMaxSizeMB) return true;
  monitor::Errorf("real volume size(%d TB) is invalid, should be range (0,%d] TB", mb / kMBPerTB, kMaxSizeTB);
  return false;
}

core::Result<std::string> FormatSizeString(const std::string& size) {
  if (!CheckSizeString(size)) return core::Errorf("check size format failed.size:%s", size);
  std::size_t len = NumberLength(size);
  Unit unit = ParseUnit(std::string_view(size).substr(len));
  return size.substr(0, len) + (unit == Unit::kMega ? "MB" : "GB");
}

int64_t GetMegaBytesSizeNum(const std::string& size) {
  int64_t n = GetSizeNum(size);
  // Only the upper-case ending written by FormatSizeString is recognised: "10GB" gives 10240, but
  // "10gb" gives 10.
  if (size.size() >= 2 && size.compare(size.size() - 2, 2, "GB") == 0) return SaturatingTimes1024(n);
  return n;
}

}  // namespace util
