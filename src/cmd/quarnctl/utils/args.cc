/*
 * Checks argument text against a table of patterns and against length limits. The pattern
 * accessors go through Get, which compiles an entry on first use, and RegCheck then decides
 * whether the whole text matches. The length checks share CheckLen, which ends the process on a
 * value that is too long, while NArgCheck returns an error to its caller.
 */
#include "cmd/quarnctl/utils/args.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/fmt.h"
#include "core/utf8.h"
#include "pkg/cmdline/cmdline.h"

namespace utils {

namespace {

// The argument patterns. Init fixes their texts at process start; each is
// compiled once, on its first use, so that commands that test no argument do
// not pay for compiling them.
struct Pattern {
  const char* text;
  std::once_flag once;
  std::unique_ptr<re2::RE2> re;
};

// The values index the table in Patterns(), so both must keep the same order.
enum PatternID { kVolumeName, kVolumeType, kMode, kMountMode, kDeletePolicy, kFsType, kPatternCount };

Pattern* Patterns() {
  static Pattern patterns[kPatternCount] = {
      {R"(^[a-zA-Z]\w{0,127}$)", {}, nullptr}, {R"(^[a-zA-Z]\w{0,63}$)", {}, nullptr},
      {R"(^shared|private$)", {}, nullptr},    {R"(^errors=(continue|remount-ro|panic)$)", {}, nullptr},
      {R"(^delete|retain$)", {}, nullptr},     {R"((?i:^ext4$))", {}, nullptr},
  };
  return patterns;
}

// call_once lets several threads ask for the same pattern while only one compiles it. Error
// logging is off, so a pattern that does not compile shows only in RegCheck, which then returns
// false.
const re2::RE2& Get(PatternID id) {
  Pattern& p = Patterns()[id];
  std::call_once(p.once, [&p] {
    re2::RE2::Options o;
    o.set_longest_match(true);
    o.set_log_errors(false);
    p.re = std::make_unique<re2::RE2>(p.text, o);
  });
  return *p.re;
}

// The length is counted in bytes, and a value of exactly the limit passes.
void CheckLen(std::string_view cmd, std::string_view value, const char* what, std::size_t limit) {
  if (value.empty() || value.size() <= limit) return;
  std::string msg =
      core::Sprintf("quarn: \"%s\", length of %s(%d) larger than maxlen(%d)\n", cmd, what, value.size(), limit);
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  cmdline::Exit(1);
}

}  // namespace

void Init() { Patterns(); }

const re2::RE2& VolumeNameRegexp() { return Get(kVolumeName); }
const re2::RE2& VolumeTypeRegexp() { return Get(kVolumeType); }
const re2::RE2& ModeRegexp() { return Get(kMode); }
const re2::RE2& MountModeRegexp() { return Get(kMountMode); }
const re2::RE2& DeletePolicyRegexp() { return Get(kDeletePolicy); }
const re2::RE2& FsTypeRegexp() { return Get(kFsType); }

// Needs a single match that covers the full text, which also makes up for loosely anchored
// patterns. "^delete|retain$" finds "delete" in "deleted", but that is not the whole text;
// "^shared|private$" finds two matches in "sharedprivate". Both are refused.
bool RegCheck(const re2::RE2& re, std::string_view text) {
  const re2::RE2* p = &re;
  std::unique_ptr<re2::RE2> longest;
  // A pattern compiled without longest matching is compiled again on each call; the ones from Get
  // skip this.
  if (!re.options().longest_match()) {
    re2::RE2::Options o(re.options());
    o.set_longest_match(true);
    longest = std::make_unique<re2::RE2>(re.pattern(), o);
    p = longest.get();
  }
  if (!p->ok()) return false;
  // Gives the pointer arithmetic below a real address to start from.
  if (text.data() == nullptr) text = std::string_view("", 0);
  // All non-overlapping matches, left to right; an empty match right after
  // the previous match does not count.
  std::size_t pos = 0;
  std::size_t prev_end = std::string_view::npos;
  int count = 0;
  std::string_view first;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!p->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    std::size_t start = m.data() == nullptr ? pos : static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    bool accept = true;
    // The search starts at pos, so a match ending there is empty. pos must still move on, or the
    // loop would find the same match forever.
    if (end == pos) {
      if (start == prev_end) accept = false;
      // past one rune (one byte where none is valid), as Go's regexp steps
      pos += pos < text.size() ? static_cast<std::size_t>(core::DecodeRune(text, pos).second) : 1;
    } else {
      pos = end;
    }
    prev_end = end;
    if (accept) {
      if (++count == 1) first = text.substr(start, end - start);
      // A second match already decides the answer, so the rest is not searched.
      if (count > 1) break;
    }
  }
  return count == 1 && first == text;
}

void ArgCheckHostName(std::string_view cmd, std::string_view value) {
  CheckLen(cmd, value, "hostname", kMaxHostNameLen);
}
void ArgCheckPoolName(std::string_view cmd, std::string_view value) {
  CheckLen(cmd, value, "poolname", kMaxPoolNameLen);
}
void ArgCheckSize(std::string_view cmd, std::string_view value) { CheckLen(cmd, value, "size", kMaxSizeLen); }
void ArgCheckEnv(std::string_view cmd, std::string_view value) { CheckLen(cmd, value, "env", kMaxEnvLen); }
void ArgCheckInstanceID(std::string_view cmd, std::string_view value) {
  CheckLen(cmd, value, "instanceid", kMaxInstanceIDLen);
}
void ArgCheckMode(std::string_view cmd, std::string_view value) { CheckLen(cmd, value, "mode", kMaxModeLen); }
void ArgCheckVolumeName(std::string_view cmd, std::string_view value) {
  CheckLen(cmd, value, "volumename", kMaxVolumeNameLen);
}

core::Error NArgCheck(std::string_view cmd, std::size_t allowed, std::size_t given) {
  if (given <= allowed) return core::Error();
  std::string msg = core::Sprintf("quarn: \"%s\" requires %d arguments", cmd, allowed);
  msg += "\n\n";
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  return core::Error::Exit("", 1);
}

}  // namespace utils
