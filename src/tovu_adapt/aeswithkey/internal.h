// Helpers shared by the files of this package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tovu_adapt/pbkdf2/pbkdf2.h"

namespace aeswithkey::detail {

uint32_t BigEndian32(const unsigned char* p);
void PutBigEndian32(std::string& out, uint32_t v);
std::string HexUpper(std::string_view data);
// Decodes hexadecimal text of either letter case.
core::Result<std::string> HexDecode(std::string_view text);
// SHA-1 for 1, SHA-256 for 2, nullptr otherwise.
pbkdf2::HashFunc KdfHash(uint32_t kdf_type);
std::string Sha256(std::string_view data);

}  // namespace aeswithkey::detail
