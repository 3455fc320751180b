// Time stamps as Go prints them.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace core {

// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare
// point) dropped; "Z" in UTC, else the local offset "+hh:mm".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc);
// RFC 3339 with whole seconds ("2006-01-02T15:04:05Z07:00").
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc);
// Local date and time to the whole second with the zone's offset and
// abbreviation ("2006-01-02 15:04:05 -0700 MST").
std::string FormatLocalDateTimeZone(std::chrono::system_clock::time_point t);
// A time stamp of FormatLocalDateTimeZone in RFC 3339 with whole seconds and
// the offset it was written with ("2006-01-02T15:04:05-07:00"; "Z" for
// +0000); an error for text of any other form.
Result<std::string> RFC3339OfLocalDateTimeZone(const std::string& text);

}  // namespace core
