/*
 * Byte-wise text routines: trimming, splitting, joining, a control-byte test and a decimal parser.
 * They keep no state between calls, and those that cut text copy the pieces out of the view, so a
 * result outlives its input. TrimSpace and Fields share one ASCII-only test for white space, while
 * Trim goes by the caller's set.
 */
#include "core/strings.h"

#include <limits>

#include "core/fmt.h"

namespace core {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string TrimSpace(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string Trim(std::string_view s, std::string_view cutset) {
  std::size_t b = s.find_first_not_of(cutset);
  // Text made up wholly of cutset bytes, or empty, ends here; past this point a kept byte exists,
  // so e is found and is not below b.
  if (b == std::string_view::npos) return std::string();
  std::size_t e = s.find_last_not_of(cutset);
  return std::string(s.substr(b, e - b + 1));
}

bool HasControlChar(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte from 0x80 up would be negative and pass as below 0x20 without
    // this cast.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Neighbouring separators give an empty piece: "a,,b" at "," yields "a", "" and "b".
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i) out += sep;
    out += elems[i];
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    // After trailing white space i and j both stand at the end, and no piece is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<long long> Atoi(std::string_view s) {
  auto fail = [&](const char* why) { return Error::New("strconv.Atoi: parsing " + Quote(s) + ": " + why); };
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return fail("invalid syntax");
  unsigned long long mag = 0;
  const unsigned long long limit = neg ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                                       : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Tests before multiplying, so mag never wraps. With the positive limit 9223372036854775807
    // and mag 922337203685477580, a next digit 7 passes, while 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (mag > (limit - static_cast<unsigned long long>(c - '0')) / 10) return fail("value out of range");
    mag = mag * 10 + static_cast<unsigned long long>(c - '0');
  }
  // Negating while still unsigned also covers the magnitude 9223372036854775808, which has no
  // positive long long.
  if (neg) return static_cast<long long>(0 - mag);
  return static_cast<long long>(mag);
}

}  // namespace core
