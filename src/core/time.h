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
// Local date and time to the whole second with the zone's offset and
// abbreviation ("2006-01-02 15:04:05 -0700 MST").
std::string FormatLocalDateTimeZone(std::chrono::system_clock::time_point t);

}  // namespace core
