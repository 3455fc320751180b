// Size texts: the one text form in which a volume or pool size travels.
//
// A size text is a positive decimal number without leading zero, optionally
// followed by a unit "m", "mb", "g" or "gb" in any letter case; no unit means
// gigabytes. 1 GB counts 1024 MB (MB and MiB are the same unit here). Valid
// sizes lie from 1 MB to 64 TB. The normalised form is the number followed by
// "MB" or "GB" (512MB, 10GB).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace util {

// Whether the text is a valid size text (form and range). Logs the range
// error, not a wrong form.
bool CheckSizeString(const std::string& size);

// The normalised form of a valid size text; "check size format failed.size:<text>"
// otherwise.
core::Result<std::string> FormatSizeString(const std::string& size);

// The leading number of a text that begins with a digit 1 to 9; the largest
// 64-bit value when it is larger; 0 when the text does not begin that way.
int64_t GetSizeNum(const std::string& size);

// The size of a normalised text in MiB: the leading number times 1024 when
// the text ends with "GB", the number unchanged otherwise.
int64_t GetMegaBytesSizeNum(const std::string& size);

}  // namespace util
