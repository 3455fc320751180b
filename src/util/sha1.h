// SHA-1 of a byte string: the volume UUID and the names of the tool's volume
// lock files and mount directories.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

std::array<uint8_t, 20> Sha1(std::string_view data);
// The 40 lower-case hexadecimal digits of Sha1(data).
std::string Sha1Hex(std::string_view data);

}  // namespace util
