// UTF-8 as Go's unicode/utf8 reads it: one decoder for the formatter (rune
// widths, %q) and the JSON codec (which keeps valid sequences and replaces
// the rest), so both agree on what is valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Decodes the sequence at s[i] (i < s.size()): the rune and its length, or
// U+FFFD with length 1 where no valid sequence starts (a stray or cut-short
// sequence, an overlong form, a surrogate, a value past U+10FFFF), as Go's
// utf8.DecodeRuneInString. Inline: the JSON codec calls it for every
// multi-byte character of a string.
inline std::pair<char32_t, int> DecodeRune(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  int len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    len = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xfffd, 1};
  }
  if (i + len > s.size()) return {0xfffd, 1};
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return {0xfffd, 1};
    r = (r << 6) | (cc & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0xfffd, 1};
  return {r, len};
}

// Whether s is valid UTF-8 throughout: every sequence DecodeRune reads as a
// rune of its own (a stray byte, a cut-short sequence, an overlong form or a
// surrogate is not).
inline bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int len = DecodeRune(s, i).second;
    if (len == 1) return false;  // no multi-byte sequence is one byte long
    i += len;
  }
  return true;
}

// Appends the UTF-8 encoding of the code point r.
void AppendUtf8(std::string& out, char32_t r);

}  // namespace core
