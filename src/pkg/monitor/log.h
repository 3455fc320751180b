// The logging facility of every package: one process-wide logger writing
// key=value lines with UTC time stamps and the fixed fields of the process.
// Calls made before InitLogger are dropped.
//
// Until InitLogger sets it up, only the bare logger writes: to standard
// error, at info level, with local time stamps and no fixed fields. The
// facility uses it for its own notices (set-up, re-creation, size check).
//
// A line that cannot be written (a full disk) is dropped. The first such
// failure of the process is said on standard error ("Failed to write to
// log, write: ..."), the later ones are not: a log that fails, fails at
// every line.
#pragma once

#include <chrono>
#include <map>
#include <source_location>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fmt.h"

namespace monitor {

enum Level : int { kPanic = 1, kFatal = 2, kError = 3, kWarning = 4, kInfo = 5, kDebug = 6 };

// A format text together with the place of the call that passed it.
struct FormatAt {
  std::string_view fmt;
  std::source_location loc;
  FormatAt(const char* f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}       // NOLINT
  FormatAt(std::string_view f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
};

// Sets the facility up once: the log file name joined to dir (empty name:
// standard output), the level 1..6, the hourly size check, the fixed fields.
core::Error InitLogger(const std::string& dir, const std::string& name, int level, bool size_check,
                       const std::map<std::string, std::string>& fields);
// Sets the level (1..6); any other number leaves it unchanged.
void SetLevel(int level);
// True when a line of this level would be written.
bool Enabled(int level);

// A log file opened for appending; fd belongs to the caller.
struct LogFile {
  std::string path;
  int fd = -1;
};
// Opens name joined to dir for appending (created with mode 0640 when
// missing) and makes it the logger's output.
core::Result<LogFile> BackupLogfile(const std::string& dir, const std::string& name);

// The time of a line and whether it is shown in UTC.
struct LogTime {
  std::chrono::system_clock::time_point at;
  bool utc = false;
};

// A log entry of the structured logger: fixed fields and a time-zone setting.
// Only the entry made by InitLogger carries "utc".
class Entry {
 public:
  std::map<std::string, std::string> Fields;
  std::string TimeZone;

  // Now, in UTC when TimeZone is exactly "utc", else in the local zone.
  LogTime GetTimeNow() const;
  void SetTimeZone(std::string zone) { TimeZone = std::move(zone); }
};

// Internal: runs the re-creation check of the log file when the facility is
// set up, and tells whether a line of this level would be written.
bool Prepare(int level);
// Internal: writes one line at level, with the caller's place when given.
void Write(int level, const std::source_location* loc, std::string msg);

template <class... A>
void Debugf(FormatAt f, const A&... args) {
  if (Prepare(kDebug)) Write(kDebug, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Infof(FormatAt f, const A&... args) {
  if (Prepare(kInfo)) Write(kInfo, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Warnf(FormatAt f, const A&... args) {
  if (Prepare(kWarning)) Write(kWarning, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Warningf(FormatAt f, const A&... args) {
  if (Prepare(kWarning)) Write(kWarning, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Errorf(FormatAt f, const A&... args) {
  if (Prepare(kError)) Write(kError, &f.loc, core::Sprintf(f.fmt, args...));
}
// The arguments printed one after another, without the caller's place.
template <class... A>
void Info(const A&... args) {
  if (Prepare(kInfo)) Write(kInfo, nullptr, core::Sprint(args...));
}

// The period of the size check of the log file (one hour unless changed;
// for tests). Takes effect at the next wait of a running check.
void SetSizeCheckInterval(std::chrono::milliseconds interval);
// Ends the size-check task, if one runs, and waits for it.
void StopSizeCheck();

// For tests: back to the state before InitLogger (the size check stopped,
// the log file closed, the bare logger on standard error at info level, no
// write failure said yet).
void ResetForTest();

}  // namespace monitor
