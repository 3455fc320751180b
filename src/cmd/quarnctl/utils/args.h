// Checks of the tool's arguments: the argument patterns and RegCheck, the
// length limits of the flags and the positional-argument check.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace utils {

// Sets up the argument patterns; called once at process start. Each pattern
// is compiled once, when it is first used.
void Init();

// The argument patterns, compiled for leftmost-longest matching.
const re2::RE2& VolumeNameRegexp();    // a letter and 0 to 127 word characters
const re2::RE2& VolumeTypeRegexp();    // a letter and 0 to 63 word characters (also pool names)
const re2::RE2& ModeRegexp();          // "shared" or "private"
const re2::RE2& MountModeRegexp();     // errors=continue|remount-ro|panic
const re2::RE2& DeletePolicyRegexp();  // "delete" or "retain"
const re2::RE2& FsTypeRegexp();        // ext4 in any letter case

// True when the text as a whole is the one leftmost-longest match of the
// pattern among all non-overlapping matches in the text.
bool RegCheck(const re2::RE2& re, std::string_view text);

// Length checks of the flags: return when the value is empty or within its
// limit; otherwise print the length message on standard output and end the
// process with status 1 at once.
inline constexpr std::size_t kMaxHostNameLen = 1024;
inline constexpr std::size_t kMaxPoolNameLen = 1024;
inline constexpr std::size_t kMaxSizeLen = 1024;
inline constexpr std::size_t kMaxEnvLen = 1048576;
inline constexpr std::size_t kMaxInstanceIDLen = 1024;
inline constexpr std::size_t kMaxModeLen = 1024;
inline constexpr std::size_t kMaxVolumeNameLen = 1024;

void ArgCheckHostName(std::string_view cmd, std::string_view value);
void ArgCheckPoolName(std::string_view cmd, std::string_view value);
void ArgCheckSize(std::string_view cmd, std::string_view value);
void ArgCheckEnv(std::string_view cmd, std::string_view value);
void ArgCheckInstanceID(std::string_view cmd, std::string_view value);
void ArgCheckMode(std::string_view cmd, std::string_view value);
void ArgCheckVolumeName(std::string_view cmd, std::string_view value);

// No error when given <= allowed; otherwise prints the message and returns an
// exit-coder error with status 1 and an empty text.
core::Error NArgCheck(std::string_view cmd, std::size_t allowed, std::size_t given);

}  // namespace utils
