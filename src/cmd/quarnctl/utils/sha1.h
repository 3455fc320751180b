// SHA-1 of a byte string, for the names of volumes' lock files and mount
// directories.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

std::array<uint8_t, 20> Sha1(std::string_view data);
// The 40 lower-case hexadecimal digits of Sha1(data).
std::string Sha1Hex(std::string_view data);

}  // namespace utils
