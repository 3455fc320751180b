/*
 * Turns a TagInfo into tag text and back. Writing marshals the record to JSON, encodes that as
 * Base64 and puts the prefix and a dot in front; reading checks this shape first, then decodes
 * what follows the dot and unmarshals it. The Base64 alphabet has no dot, so the first one found
 * marks the end of the prefix. The decode table, built on first use, is the one thing kept between
 * calls.
 */
#include "volume/tag.h"

#include <array>
#include <cstdint>

#include "core/fmt.h"

namespace volume {

namespace {

constexpr std::string_view kTagPrefix = "QUARN";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value. 0xff marks the rest, which cannot clash with a value as
// those end at 63; "=" and line breaks are among the marked, so the decoder tells them apart after
// the lookup.
std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  m.fill(0xff);
  for (size_t i = 0; i < kAlphabet.size(); ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

core::Error Corrupt(size_t offset) { return core::Errorf("illegal base64 data at input byte %d", offset); }

}  // namespace

std::string Base64StdEncode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero. "M" (0x4d) makes 0x4d0000, whose top two sextets are 19
    // and 16: "TQ==".
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3f] : '=';
    out += '=';
  }
  return out;
}

// Decodes quantum by quantum with the rules (and error offsets) of Go's
// standard encoding: line breaks are skipped, padding is required and
// nothing may follow it.
core::Result<std::string> Base64StdDecode(std::string_view src) {
  static const std::array<uint8_t, 256> kDecode = MakeDecodeMap();
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    std::array<uint8_t, 4> dbuf{};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < dbuf.size(); ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Corrupt(si - j);  // padding is required
      }
      uint8_t in = static_cast<uint8_t>(src[si]);
      ++si;
      uint8_t v = kDecode[in];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // At j = 0 this wraps the unsigned index, and the loop's ++j brings it back to 0, so the
        // same slot is filled next.
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      switch (j) {
        case 0:
        case 1:
          return Corrupt(si - 1);
        // Two sextets carry a single byte, so a second "=" has to follow, with line breaks allowed
        // between.
        case 2:
          while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
          if (si == src.size()) return Corrupt(src.size());
          if (src[si] != '=') return Corrupt(si - 1);
          ++si;
          break;
        default:
          break;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si < src.size()) return Corrupt(si);  // trailing garbage
      // The sextets read before the padding: 2 yield one byte, 3 yield two.
      dlen = j;
      end = true;
      break;
    }
    // Slots not filled are zero from dbuf's initialiser. Leftover low bits are dropped unchecked,
    // so "TR==" decodes to "M" just as "TQ==" does.
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8), b2 = static_cast<char>(val);
    switch (dlen) {
      case 4:
        out += b0;
        out += b1;
        out += b2;
        break;
      case 3:
        out += b0;
        out += b1;
        break;
      case 2:
        out += b0;
        break;
      default:
        break;
    }
    if (end) return out;
  }
}

core::Result<std::string> TagInfo::genVolumeTag() const {
  std::string json = core::json::Marshal(*this);
  return std::string(kTagPrefix) + "." + Base64StdEncode(json);
}

bool CheckVolumeTagValid(std::string_view tag) {
  size_t dot = tag.find('.');
  if (dot == std::string_view::npos) return false;
  if (tag.find('.', dot + 1) != std::string_view::npos) return false;
  return tag.substr(0, dot) == kTagPrefix;
}

core::Result<TagInfo> ParseVolumeTag(std::string_view tag) {
  if (!CheckVolumeTagValid(tag)) return core::Errorf("Invalid tag(%s) format", tag);
  auto raw = Base64StdDecode(tag.substr(tag.find('.') + 1));
  if (!raw.ok()) return raw.err();
  TagInfo info;
  if (core::Error err = core::json::Unmarshal(*raw, info)) return err;
  return info;
}

}  // namespace volume
