/*
 * Checks the error value, the value-or-error Result and the RFC 3339 time texts. An error carries
 * a text, a kind, a system error number and an exit status, and the tests follow these through
 * Wrap, WithKind and Errorf to see what survives each step. The time test changes the TZ variable
 * of the whole process and restores it before its last checks, so it must not run beside threads
 * that use the environment or local time.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/fmt.h"
#include "core/time.h"

namespace {

// Wrapping no error gives no error, so a caller can wrap a result without testing it first. A
// missing exit status reads as -1, because 0 is itself a valid status.
TEST(Error, EmptyMeansNoError) {
  core::Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Wrap("prefix: "));
  EXPECT_EQ(e.exit_status(), -1);
  EXPECT_EQ(e.sys_errno(), 0);
  EXPECT_FALSE(e.is_not_exist());
}

TEST(Error, TextTravelsAndWrapPrefixes) {
  core::Error e = core::Error::New("volume not exist");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "volume not exist");
  core::Error w = e.Wrap("error response from server, ");
  EXPECT_EQ(w.message(), "error response from server, volume not exist");
  EXPECT_TRUE(w.contains("not exist"));
  EXPECT_FALSE(w.contains("missing"));
  EXPECT_EQ(e.message(), "volume not exist");  // the inner error is unchanged
  EXPECT_TRUE(core::Error::New("a") == core::Error::New("a"));
  EXPECT_FALSE(core::Error::New("a") == core::Error::New("b"));
  // An error with an empty text is still an error, so message() cannot be used to tell whether
  // something failed.
  EXPECT_FALSE(core::Error::New("") == core::Error());
}

TEST(Error, KindIsKeptAcrossWrapsAndWithKind) {
  EXPECT_EQ(core::Error().kind(), core::ErrorKind::kUnknown);
  EXPECT_EQ(core::Error::New("x").kind(), core::ErrorKind::kUnknown);
  core::Error e = core::Error::New("volume not exist", core::ErrorKind::kNotFound);
  EXPECT_TRUE(e.Is(core::ErrorKind::kNotFound));
  core::Error w = e.Wrap("prefix: ");
  EXPECT_TRUE(w.Is(core::ErrorKind::kNotFound));
  EXPECT_EQ(w.message(), "prefix: volume not exist");
  core::Error k = core::Error::Sys("open", "/x", EEXIST).WithKind(core::ErrorKind::kExists);
  EXPECT_TRUE(k.Is(core::ErrorKind::kExists));
  EXPECT_EQ(k.sys_errno(), EEXIST);  // the other numbers ride along
  EXPECT_TRUE(k.is_exist());
  // Setting a kind on no error does not turn it into one.
  EXPECT_FALSE(core::Error().WithKind(core::ErrorKind::kInvalid));
  EXPECT_TRUE(core::Error::Sys("open", "/x", ENOENT).Is(core::ErrorKind::kNotFound));
}

// The result takes the first kind other than kUnknown among the error arguments, from left to
// right. With plain, then gone, plain is passed over and the result is kNotFound; with busy, then
// gone, it is kConflict. Whether %s or %v prints the error makes no difference. Wrap, in contrast,
// also keeps the error number and the exit status.
TEST(Error, ErrorfTakesTheKindOfTheFirstKindedErrorArgument) {
  using core::ErrorKind;
  const core::Error gone = core::Error::New("volume not exist", ErrorKind::kNotFound);
  const core::Error busy = core::Error::New("volume busy", ErrorKind::kConflict);
  const core::Error plain = core::Error::New("boom");
  const core::Error none;
  struct Case {
    const char* name;
    core::Error err;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"no argument", core::Errorf("no volume"), "no volume", ErrorKind::kUnknown},
      {"no error argument", core::Errorf("volume %s of %d", "v1", 3), "volume v1 of 3", ErrorKind::kUnknown},
      {"an error without a kind", core::Errorf("create: %v", plain), "create: boom", ErrorKind::kUnknown},
      {"no error", core::Errorf("create: %v", none), "create: <nil>", ErrorKind::kUnknown},
      {"one kinded error", core::Errorf("mount %s: %v", "v1", gone), "mount v1: volume not exist",
       ErrorKind::kNotFound},
      {"printed with %s", core::Errorf("mount: %s", busy), "mount: volume busy", ErrorKind::kConflict},
      {"two kinded errors: the first", core::Errorf("%v, then %v", busy, gone), "volume busy, then volume not exist",
       ErrorKind::kConflict},
      {"the other order", core::Errorf("%v, then %v", gone, busy), "volume not exist, then volume busy",
       ErrorKind::kNotFound},
      {"one without a kind is passed over", core::Errorf("%v, then %v", plain, gone), "boom, then volume not exist",
       ErrorKind::kNotFound},
      {"no error is passed over", core::Errorf("%v, then %v", none, busy), "<nil>, then volume busy",
       ErrorKind::kConflict},
      {"a system error's kind", core::Errorf("stat: %v", core::Error::Sys("open", "/x", ENOENT)),
       "stat: open /x: no such file or directory", ErrorKind::kNotFound},
      {"a later WithKind decides", core::Errorf("mount: %v", gone).WithKind(ErrorKind::kInvalid),
       "mount: volume not exist", ErrorKind::kInvalid},
      {"a later WithKind may clear it", core::Errorf("mount: %v", gone).WithKind(ErrorKind::kUnknown),
       "mount: volume not exist", ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(c.err.kind(), c.kind);
    // only the kind rides along: the numbers of a wrapped error stay behind
    EXPECT_EQ(c.err.sys_errno(), 0);
    EXPECT_EQ(c.err.exit_status(), -1);
  }
}

// The expected texts are Go's lower-case ones, not the capitalized ones of strerror. Sys puts the
// operation and the path in front, as in "open /x/y: file exists", while Errno gives the bare
// text.
TEST(Error, SystemErrorsReadLikeGo) {
  struct Case {
    int errnum;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENOTEMPTY, "directory not empty"},
      {EBUSY, "device or resource busy"},
      {EINVAL, "invalid argument"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {ETIMEDOUT, "connection timed out"},
      {ECONNREFUSED, "connection refused"},
      {EPIPE, "broken pipe"},
      {EIO, "input/output error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::ErrnoText(c.errnum), c.text);
    core::Error e = core::Error::Sys("open", "/x/y", c.errnum);
    EXPECT_EQ(e.message(), std::string("open /x/y: ") + c.text);
    EXPECT_EQ(e.sys_errno(), c.errnum);
    EXPECT_EQ(e.is_not_exist(), c.errnum == ENOENT);
    // A directory that is not empty counts as existing too, as it does in Go.
    EXPECT_EQ(e.is_exist(), c.errnum == EEXIST || c.errnum == ENOTEMPTY);
    EXPECT_EQ(core::Error::Errno(c.errnum).message(), c.text);
  }
  core::Error w = core::Error::Sys("stat", "/a", ENOENT).Wrap("check: ");
  EXPECT_EQ(w.message(), "check: stat /a: no such file or directory");
  EXPECT_TRUE(w.is_not_exist());
}

TEST(Error, ExitStatus) {
  core::Error e = core::Error::Exit("Incorrect Usage.", 3);
  EXPECT_EQ(e.exit_status(), 3);
  EXPECT_EQ(e.Wrap("x ").exit_status(), 3);
  EXPECT_EQ(core::Error::New("x").exit_status(), -1);
}

TEST(Result, ValueOrError) {
  core::Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_EQ(ok.value_or(1), 5);
  core::Result<int> bad = core::Error::New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.err().message(), "no");
  EXPECT_EQ(bad.value_or(1), 1);
  // A Result can hold a value and an error together. ok() asks for the absence of an error and
  // has_value() for the presence of a value, so has_value() alone would miss this failure.
  core::Result<std::string> both(std::string("partial"), core::Error::New("late"));
  EXPECT_FALSE(both.ok());
  EXPECT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 7u);
}

std::chrono::system_clock::time_point At(int64_t secs, int64_t nanos) {
  // The clock's tick is coarser than a nanosecond in some standard libraries, where the sum would
  // not convert without the cast. The nanoseconds count forward even from negative seconds: -1 and
  // 500000000 give half a second before 1970.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// The nano form drops trailing zeros: 120000000 ns prints as .12, 100 ns as .0000001, and 0 leaves
// out the point as well. The flag selects UTC when true and local time when false.
TEST(Time, RFC3339) {
  // 2026-12-16T11:30:36Z
  const int64_t base = 1797420636;
  struct Case {
    int64_t nanos;
    const char* want;
  };
  const Case cases[] = {
      {0, "2026-12-16T11:30:36Z"},
      {500000000, "2026-12-16T11:30:36.5Z"},
      {539241837, "2026-12-16T11:30:36.539241837Z"},
      {100, "2026-12-16T11:30:36.0000001Z"},
      {120000000, "2026-12-16T11:30:36.12Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::FormatRFC3339Nano(At(base, c.nanos), true), c.want);
  }
  // The fraction is cut off, not rounded: 36.539 seconds still read as 36.
  EXPECT_EQ(core::FormatRFC3339(At(base, 539241837), true), "2026-12-16T11:30:36Z");
  EXPECT_EQ(core::FormatRFC3339Nano(At(0, 0), true), "1970-01-01T00:00:00Z");
  EXPECT_EQ(core::FormatRFC3339Nano(At(-1, 500000000), true), "1969-12-31T23:59:59.5Z");

  // local time with the zone's offset
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the text that getenv returned.
  std::string saved = old ? old : "";
  // POSIX zone texts have the sign reversed: -3 means three hours east of UTC, so 11:30 becomes
  // 14:30 with the offset +03:00. The tzset call makes the C library take up the new value.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  std::string east = core::FormatRFC3339Nano(At(base, 500000000), false);
  std::string east_s = core::FormatRFC3339(At(base, 500000000), false);
  setenv("TZ", "<-0530>+5:30", 1);
  tzset();
  std::string west = core::FormatRFC3339Nano(At(base, 0), false);
  // A zero offset prints as Z in local time too.
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string utc_local = core::FormatRFC3339Nano(At(base, 0), false);
  // The pointer still tells an unset variable from an empty one, which saved cannot, so a TZ that
  // was not set is removed again.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(east, "2026-12-16T14:30:36.5+03:00");
  EXPECT_EQ(east_s, "2026-12-16T14:30:36+03:00");
  EXPECT_EQ(west, "2026-12-16T06:00:36-05:30");
  EXPECT_EQ(utc_local, "2026-12-16T11:30:36Z");
}

}  // namespace
