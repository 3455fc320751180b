// Time stamps as Go prints them.
#pragma once

#include <chrono>
#include <string>

namespace core {

// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare
// point) dropped; "Z" in UTC, else the local offset "+hh:mm".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc);
// RFC 3339 with whole seconds ("2006-01-02T15:04:05Z07:00").
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc);

}  // namespace core
