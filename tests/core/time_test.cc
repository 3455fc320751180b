// Time stamps: the local form the volume records keep, read back into
// RFC 3339 for readers that want it.
#include "core/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// The clock time is carried over unshifted and only the offset is rewritten: 09:05:00 +0200
// becomes 09:05:00+02:00, and +0000 becomes Z. The zone name may be absent and does not affect the
// result, as "X" and no name at all give the same text.
TEST(TimeTest, LocalDateTimeZoneInRFC3339) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"2026-12-17 07:14:47 +0000 UTC", "2026-12-17T07:14:47Z"},
      {"2026-06-01 09:05:00 +0200 CEST", "2026-06-01T09:05:00+02:00"},
      {"2026-01-31 23:59:59 -0530 X", "2026-01-31T23:59:59-05:30"},
      {"2026-01-31 23:59:59 -0530", "2026-01-31T23:59:59-05:30"},
      {"2026-12-01 00:00:00 +2359 Z", "2026-12-01T00:00:00+23:59"},
      // one past each field's last value
      {"2026-13-01 00:00:00 +0000 UTC", ""},
      {"2026-00-01 00:00:00 +0000 UTC", ""},
      {"2026-12-32 00:00:00 +0000 UTC", ""},
      {"2026-12-00 00:00:00 +0000 UTC", ""},
      {"2026-12-17 24:00:00 +0000 UTC", ""},
      {"2026-12-17 23:60:00 +0000 UTC", ""},
      {"2026-12-17 23:59:60 +0000 UTC", ""},
      {"2026-12-17 23:59:59 +2400 UTC", ""},
      {"2026-12-17 23:59:59 +0060 UTC", ""},
      // other forms
      {"", ""},
      {"2026-12-17T07:14:47Z", ""},
      {"2026-12-17 07:14:47 +0000UTC", ""},
      {"2026-12-17 07:14:47 0000 UTC", ""},
      {"2026-12-17 07:14 +0000 UTC", ""},
      {"2026-12-17 07:14:47 +00:00", ""},
      {"2026/12/17 07:14:47 +0000 UTC", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = core::RFC3339OfLocalDateTimeZone(c.text);
    if (c.want.empty()) {
      // The value is streamed only when the assertion fails, which is when there is one to read.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.err().message(),
                "time stamp \"" + c.text + "\" is not of the form \"2006-01-02 15:04:05 -0700 MST\"");
    } else {
      ASSERT_TRUE(got.ok()) << got.err().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Both sides come from a single clock reading, since two readings could fall in different seconds.
// Comparing texts rather than instants also requires both functions to write the same zone offset
// and whole seconds.
TEST(TimeTest, ALocalTimeStampReadsAsTheSameInstant) {
  auto now = std::chrono::system_clock::now();
  auto got = core::RFC3339OfLocalDateTimeZone(core::FormatLocalDateTimeZone(now));
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, core::FormatRFC3339(now, false));
}

}  // namespace
