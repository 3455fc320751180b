/*
 * Writes clock readings as text in two layouts and rewrites one layout as the other. Both RFC 3339
 * functions go through Format, which assembles the fraction and the offset by hand.
 * RFC3339OfLocalDateTimeZone works on character positions alone and never consults the time zone,
 * so the offset in the text is carried over even if the local zone has changed since.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/fmt.h"

namespace core {

namespace {

std::string Format(std::chrono::system_clock::time_point t, bool utc, bool nano) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1000000000);
  long ns = static_cast<long>(ns_total % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives secs 0 and ns -1, which becomes secs -1 and ns 999999999.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  struct tm tmv;
  if (utc) {
    gmtime_r(&secs, &tmv);
  } else {
    localtime_r(&secs, &tmv);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  std::string out(buf);
  // A non-zero ns guarantees that the trimming stops at a digit and never reaches the point:
  // 120000000 prints as ".120000000" and ends as ".12".
  if (nano && ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ns);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = utc ? 0 : tmv.tm_gmtoff;
  // A local zone that is at offset zero is also written as "Z".
  if (off == 0) {
    out += 'Z';
  } else {
    char z[48];
    // The sign is split off first so that the division works on a positive number: -12600 seconds
    // gives 3 and 210 % 60 = 30, hence "-03:30".
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += z;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) { return Format(t, utc, true); }

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc) { return Format(t, utc, false); }

std::string FormatLocalDateTimeZone(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char buf[96];
  // strftime returns 0 when the text does not fit, which makes the result empty instead of reading
  // an unspecified buffer.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tmv);
  return std::string(buf, n);
}

Result<std::string> RFC3339OfLocalDateTimeZone(const std::string& text) {
  // "2006-01-02 15:04:05 -0700", then " MST" or nothing
  static constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd +dddd";
  // Only the blank after the offset is checked; whatever zone abbreviation follows is ignored.
  bool ok = text.size() >= kForm.size() && (text.size() == kForm.size() || text[kForm.size()] == ' ');
  for (std::size_t i = 0; ok && i < kForm.size(); ++i) {
    char c = text[i];
    switch (kForm[i]) {
      case 'd':
        ok = c >= '0' && c <= '9';
        break;
      case '+':
        ok = c == '+' || c == '-';
        break;
      default:
        ok = c == kForm[i];
    }
  }
  // a reader of RFC 3339 refuses what no clock shows
  auto num = [&](std::size_t at, std::size_t len) { return std::stoi(text.substr(at, len)); };
  // The leading ok keeps num away from text that failed the shape check, so stoi only meets digits
  // and cannot throw.
  ok = ok && num(5, 2) >= 1 && num(5, 2) <= 12 && num(8, 2) >= 1 && num(8, 2) <= 31 && num(11, 2) <= 23 &&
       num(14, 2) <= 59 && num(17, 2) <= 59 && num(21, 2) <= 23 && num(23, 2) <= 59;
  if (!ok) return Error::New(Sprintf("time stamp %q is not of the form \"2006-01-02 15:04:05 -0700 MST\"", text));
  std::string out = text.substr(0, 10) + "T" + text.substr(11, 8);
  std::string offset = text.substr(20, 5);
  // Only "+0000" becomes "Z"; "-0000" is kept as "-00:00", and "+0530" becomes "+05:30".
  if (offset == "+0000") return out + "Z";
  return out + offset.substr(0, 3) + ":" + offset.substr(3, 2);
}

}  // namespace core
