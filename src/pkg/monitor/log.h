// The logging facility of every package: one process-wide logger writing
// key=value lines with UTC time stamps and the fixed fields of the process.
// Calls made before InitLogger are dropped.
#pragma once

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
  FormatAt(const char* f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
  FormatAt(std::string_view f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
};

// Sets the facility up once: the log file name joined to dir (empty name:
// standard output), the level 1..6, the hourly size check, the fixed fields.
core::Error InitLogger(const std::string& dir, const std::string& name, int level, bool size_check,
                       const std::map<std::string, std::string>& fields);
void SetLevel(int level);
// True when a line of this level would be written.
bool Enabled(int level);

// Internal: writes one line at level, with the caller's place when given.
void Write(int level, const std::source_location* loc, std::string msg);

template <class... A>
void Debugf(FormatAt f, const A&... args) {
  if (Enabled(kDebug)) Write(kDebug, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Infof(FormatAt f, const A&... args) {
  if (Enabled(kInfo)) Write(kInfo, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Warnf(FormatAt f, const A&... args) {
  if (Enabled(kWarning)) Write(kWarning, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Warningf(FormatAt f, const A&... args) {
  if (Enabled(kWarning)) Write(kWarning, &f.loc, core::Sprintf(f.fmt, args...));
}
template <class... A>
void Errorf(FormatAt f, const A&... args) {
  if (Enabled(kError)) Write(kError, &f.loc, core::Sprintf(f.fmt, args...));
}
// The arguments printed one after another, without the caller's place.
template <class... A>
void Info(const A&... args) {
  if (Enabled(kInfo)) Write(kInfo, nullptr, core::Sprint(args...));
}

// For tests: back to the state before InitLogger.
void ResetForTest();

}  // namespace monitor
