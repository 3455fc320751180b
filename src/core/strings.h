// Text helpers with Go's strings/strconv semantics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// Removes leading and trailing white space (blank, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);
// Removes the leading and trailing bytes that are in cutset (Go's
// strings.Trim for a cutset of single-byte characters), e.g. Trim(out, "\n ")
// for a command's report.
std::string Trim(std::string_view s, std::string_view cutset);
// Splits s at every sep (sep not empty); n pieces for n-1 separators.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits s around runs of white space; no empty pieces.
std::vector<std::string> Fields(std::string_view s);
// Whether s holds a control character: a byte of U+0000 to U+001F or U+007F
// (the C0 controls and DEL). Bytes of multi-byte UTF-8 sequences never are.
bool HasControlChar(std::string_view s);
// Joins the elements with sep between two of them (Go's strings.Join).
std::string Join(const std::vector<std::string>& elems, std::string_view sep);
// Go's strconv.Atoi: an optional sign and decimal digits, in the range of a
// 64-bit integer; errors read "strconv.Atoi: parsing \"x\": invalid syntax" or
// "... value out of range".
Result<long long> Atoi(std::string_view s);

}  // namespace core
