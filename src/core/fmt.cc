/*
 * Formats text in the style of Go's fmt package. SprintfArgs scans the format, fills a FmtSpec for
 * each verb and hands it to the argument's Print, while the printers in fmtdetail each append one
 * kind of value to the output string they are given. A printer notes where its text starts,
 * appends it and then calls Pad, which counts and fills only from that point. Mistakes in a call,
 * such as an unsuitable verb or a missing argument, show up as text marked with %! in the result,
 * not as an error.
 */
#include "core/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace core {

// The lead byte tells the length of the sequence and each following byte carries six bits: U+20AC
// becomes e2 82 ac. The rune is not checked here, so the callers in this file first replace
// surrogates and values above 0x10ffff.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

namespace {

// Go's unicode.IsPrint for the runes that matter in practice: controls,
// spaces other than the ASCII blank, format characters, private use and
// non-characters are not printable.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xa0) return false;
  if (r == 0xa0 || r == 0xad) return false;
  if (r < 0x600) return true;
  struct Range {
    char32_t lo, hi;
  };
  static const Range kNotPrintable[] = {
      {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},      {0x890, 0x891},
      {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},    {0xfdd0, 0xfdef},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},  {0x13430, 0x1343f},
      {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const auto& range : kNotPrintable) {
    // The ranges are sorted, so a rune below the current range lies in a gap and is printable. A
    // new range must keep that order.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  // The last two code points of a plane are non-characters; masking out the lowest bit catches
  // both, such as 0x1fffe and 0x1ffff.
  return (r & 0xfffe) != 0xfffe;
}

// Pads what was written from start to the width. With the zero flag, numbers
// (zero_ok) get their zeros after the sign; texts (zero_text) in front.
void Pad(std::string& out, std::size_t start, const FmtSpec& s, bool zero_ok, bool zero_text = false) {
  // A negative width means that none was given.
  if (s.width < 0) return;
  // width counts runes, as Go does
  std::size_t runes = 0;
  for (std::size_t i = start; i < out.size();) {
    i += DecodeRune(out, i).second;
    ++runes;
  }
  if (runes >= static_cast<std::size_t>(s.width)) return;
  std::size_t n = s.width - runes;
  // The minus flag is tested first, so it wins over the zero flag in whatever order the format
  // gave them.
  if (s.minus) {
    out.append(n, ' ');
  } else if (s.zero && zero_text) {
    out.insert(start, n, '0');
  } else if (s.zero && zero_ok) {
    // zeros go after a sign
    std::size_t at = start;
    // With width 4 and the zero flag, -5 becomes -005, not 00-5.
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, n, '0');
  } else {
    out.insert(start, n, ' ');
  }
}

// Digits are filled in from the back of the buffer. The do loop runs at least once, so 0 still
// gives a digit, and 72 bytes leave room for the longest case, 64 binary digits.
void AppendUnsigned(std::string& out, uint64_t v, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[72];
  int i = sizeof buf;
  do {
    buf[--i] = digits[v % base];
    v /= base;
  } while (v);
  out.append(buf + i, sizeof buf - i);
}

// The sign comes apart from the magnitude, so the whole uint64_t range can be written. Sign, base
// prefix and digits are appended in that order, and precision and width are applied afterwards.
void FormatInteger(bool neg, uint64_t mag, std::string& out, const FmtSpec& s) {
  std::size_t start = out.size();
  int base = 10;
  bool upper = false;
  switch (s.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16, upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  if (neg) {
    out += '-';
  } else if (s.plus) {
    out += '+';
  } else if (s.space) {
    out += ' ';
  }
  if (s.sharp) {
    if (base == 16) out += upper ? "0X" : "0x";
    if (base == 8) out += '0';
  }
  std::size_t digits_at = out.size();
  AppendUnsigned(out, mag, base, upper);
  // Precision is a minimum number of digits. The missing zeros go in right before the digits, so
  // the sign stays in front: 7 with %+.3d gives +007. Zero with precision 0 gives no digits at
  // all.
  if (s.prec >= 0) {
    std::size_t nd = out.size() - digits_at;
    if (s.prec == 0 && mag == 0) out.erase(digits_at);
    if (nd < static_cast<std::size_t>(s.prec)) out.insert(digits_at, s.prec - nd, '0');
  }
  // An explicit precision switches zero padding off: 7 with %08.3d gives five blanks and 007.
  Pad(out, start, s, s.prec < 0);
}

void AppendQuotedRune(std::string& out, char32_t r) {
  char buf[16];
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

// Go's strconv.Quote (ascii: QuoteToASCII).
std::string QuoteWith(std::string_view s, char quote, bool ascii) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // A replacement rune of length one marks a byte that could not be decoded, so the byte itself
    // is shown: 0xff gives \xff. A real U+FFFD takes three bytes and goes on to the branches
    // below.
    if (r == 0xfffd && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == static_cast<char32_t>(quote) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r) && !(ascii && r >= 0x80)) {
      out.append(s.substr(i, len));
    } else {
      AppendQuotedRune(out, r);
    }
    i += len;
  }
  out += quote;
  return out;
}

// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (r == 0xfffd && len == 1) return false;
    if (r == '`' || r == 0xfeff || r == 0x7f) return false;
    // Tab is the one character below the blank that may stand in a back-quoted text; a newline
    // forces the escaped form.
    if (r < ' ' && r != '\t') return false;
    i += len;
  }
  return true;
}

// Go's strconv.QuoteRune: a rune between single quotes.
std::string QuoteRune(int64_t v, bool ascii) {
  // Surrogates and values outside Unicode become U+FFFD before encoding, since AppendUtf8 would
  // write bytes that are not valid UTF-8 for them.
  char32_t r = (v < 0 || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) ? 0xfffd : static_cast<char32_t>(v);
  std::string text;
  AppendUtf8(text, r);
  return QuoteWith(text, '\'', ascii);
}

// Called without a precision, to_chars gives the fewest digits that read back as the same F. The
// code takes that scientific text apart into digits and exponent and lays them out again. The type
// matters: 0.1f as a float gives 0.1, but widened to double first it would give
// 0.10000000149011612.
template <class F>
std::string ShortestG(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  auto epos = body.find('e');
  std::string mant = body.substr(0, epos);
  int exp = std::stoi(body.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // shortest form: exponent notation below 1e-4 and from 1e+06 on, as Go does
  if (exp < -4 || exp >= 6) {
    // exponent form: d.ddde+XX (at least two exponent digits)
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[24];
    // For 15000000 the digits are 15 and the exponent is 7, which gives 1.5e+07.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00012 the digits are 12 and the exponent is -4, so three zeros follow the point.
    out.append(-exp - 1, '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    // For 1200 the digits are 12 and the exponent is 3, so two zeros fill the places before the
    // point.
    out.append(exp + 1 - digits.size(), '0');
  } else {
    // For 123.45 the exponent is 2, so the first three digits go before the point.
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string FormatFloatG(double v) { return ShortestG(v); }
std::string FormatFloatG32(float v) { return ShortestG(v); }

namespace fmtdetail {

// Only %v prints a plain <nil>; another verb is marked as a mistake, so %d gives %!d(<nil>).
void PrintNil(std::string& out, const FmtSpec& s) {
  if (s.verb == 'v') {
    std::size_t start = out.size();
    out += "<nil>";
    Pad(out, start, s, false, true);
  } else {
    out += "%!";
    out += s.verb;
    out += "(<nil>)";
  }
}

// Shortens only the part from start on, and counts bytes, not runes. The note comes on top of max
// and tells the full length: with max 4, abcdefgh becomes abcd...(8 bytes).
void ClipFrom(std::string& out, std::size_t start, std::size_t max) {
  std::size_t whole = out.size() - start;
  if (whole <= max) return;
  std::size_t cut = start + max;
  // not inside a UTF-8 sequence: back to the byte that starts it
  while (cut > start && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
  out.resize(cut);
  out += "...(";
  out += std::to_string(whole);
  out += " bytes)";
}

// Shows verb, type and value together: %d with the text hi gives %!d(string=hi). Width and flags
// are not applied.
void BadVerb(std::string& out, const FmtSpec& s, std::string_view type_name, const std::string& plain) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += type_name;
  out += '=';
  out += plain;
  out += ')';
}

void PrintBool(bool v, std::string& out, const FmtSpec& s) {
  if (s.verb == 'v' || s.verb == 't') {
    std::size_t start = out.size();
    out += v ? "true" : "false";
    Pad(out, start, s, false, true);
    return;
  }
  BadVerb(out, s, "bool", v ? "true" : "false");
}

namespace {
void PrintInteger(bool neg, uint64_t mag, bool is_signed, std::string& out, const FmtSpec& s) {
  switch (s.verb) {
    case 'v':
      if (s.sharp_v && !is_signed) {
        // Go's %#v shows unsigned numbers in hexadecimal
        FmtSpec hex = s;
        hex.verb = 'x';
        hex.sharp = true;
        FormatInteger(false, mag, out, hex);
        return;
      }
      FormatInteger(neg, mag, out, s);
      return;
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      FormatInteger(neg, mag, out, s);
      return;
    case 'c': {
      std::size_t start = out.size();
      AppendUtf8(out,
                 (neg || mag > 0x10ffff || (mag >= 0xd800 && mag <= 0xdfff)) ? 0xfffd : static_cast<char32_t>(mag));
      Pad(out, start, s, false, true);
      return;
    }
    case 'q': {
      std::size_t start = out.size();
      // Values that cannot be a rune are passed as -1, which QuoteRune turns into U+FFFD. The plus
      // flag asks for ASCII-only output.
      out += QuoteRune(neg ? -1 : (mag > 0x10ffff ? -1 : static_cast<int64_t>(mag)), s.plus);
      Pad(out, start, s, false, true);
      return;
    }
    default: {
      FmtSpec plain;
      std::string text;
      // The value is formatted with a fresh spec, so the caller's width and flags do not reach the
      // text inside the mark.
      FormatInteger(neg, mag, text, plain);
      BadVerb(out, s, is_signed ? "int" : "uint", text);
    }
  }
}
}  // namespace

void PrintInt(int64_t v, std::string& out, const FmtSpec& s) {
  // The negation is done on the unsigned value, because negating the smallest int64_t would
  // overflow; its magnitude 2^63 fits in uint64_t.
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  PrintInteger(v < 0, mag, true, out, s);
}

void PrintUint(uint64_t v, std::string& out, const FmtSpec& s) { PrintInteger(false, v, false, out, s); }

namespace {
void PrintFloatBits(double v, bool is32, std::string& out, const FmtSpec& s) {
  std::size_t start = out.size();
  const char* type_name = is32 ? "float32" : "float64";
  // The value arrives widened to double, so it is narrowed again to get the shortest digits of the
  // float.
  std::string shortest = is32 ? FormatFloatG32(static_cast<float>(v)) : FormatFloatG(v);
  switch (s.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      break;
    default:
      BadVerb(out, s, type_name, shortest);
      return;
  }
  if (!std::isfinite(v)) {
    // Inf and NaN are never padded with zeros; NaN shows a sign only when asked
    if (std::isnan(v)) {
      if (s.plus) {
        out += '+';
      } else if (s.space) {
        out += ' ';
      }
      out += "NaN";
    } else {
      out += v > 0 ? (s.plus ? "+Inf" : (s.space ? " Inf" : "+Inf")) : "-Inf";
    }
    Pad(out, start, s, false);
    return;
  }
  char buf[512];
  switch (s.verb) {
    case 'v':
    case 'g':
    case 'G':
      if (s.prec < 0) {
        // Negative numbers and negative zero already carry their minus sign in the shortest text,
        // so only the others get a plus or a blank.
        if (v >= 0 && !std::signbit(v)) {
          if (s.plus) {
            out += '+';
          } else if (s.space) {
            out += ' ';
          }
        }
        std::string text = shortest;
        if (s.verb == 'G') {
          for (char& c : text) {
            if (c == 'e') c = 'E';
          }
        }
        out += text;
      } else {
        std::string f = "%";
        // Sign flags go to snprintf, but the width does not: Pad applies it below, as it does for
        // the shortest form.
        if (s.plus) f += '+';
        if (s.space) f += ' ';
        f += ".*";
        f += s.verb == 'G' ? 'G' : 'g';
        std::snprintf(buf, sizeof buf, f.c_str(), s.prec, v);
        out += buf;
      }
      break;
    default: {
      std::string f = "%";
      if (s.plus) f += '+';
      if (s.space) f += ' ';
      f += ".*";
      f += s.verb;
      // Without a precision these verbs write six decimals: 1.5 with %f gives 1.500000.
      std::snprintf(buf, sizeof buf, f.c_str(), s.prec < 0 ? 6 : s.prec, v);
      out += buf;
    }
  }
  Pad(out, start, s, true);
}
}  // namespace

void PrintFloat(double v, std::string& out, const FmtSpec& s) { PrintFloatBits(v, false, out, s); }
void PrintFloat32(float v, std::string& out, const FmtSpec& s) { PrintFloatBits(v, true, out, s); }

void PrintString(std::string_view v, std::string& out, const FmtSpec& s) {
  std::size_t start = out.size();
  switch (s.verb) {
    case 'v':
      if (s.sharp_v) {
        out += Quote(v);
        break;
      }
      [[fallthrough]];
    case 's':
      if (s.prec >= 0) {
        // precision limits the runes written
        std::size_t i = 0;
        int n = 0;
        while (i < v.size() && n < s.prec) {
          i += DecodeRune(v, i).second;
          ++n;
        }
        out.append(v.substr(0, i));
      } else {
        out.append(v);
      }
      break;
    case 'q':
      // %#q prefers back quotes and falls back to the escaped form when the text cannot stand
      // between them.
      if (s.sharp && CanBackquote(v)) {
        out += '`';
        out.append(v);
        out += '`';
      } else {
        out += QuoteWith(v, '"', s.plus);
      }
      break;
    case 'x':
    case 'X': {
      const char* digits = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      const char* prefix = s.verb == 'x' ? "0x" : "0X";
      std::size_t n = v.size();
      // For hexadecimal output the precision limits bytes of the input, whereas for %s it limits
      // runes.
      if (s.prec >= 0 && static_cast<std::size_t>(s.prec) < n) n = s.prec;
      for (std::size_t i = 0; i < n; ++i) {
        if (s.space && i) out += ' ';
        // With the blank flag the prefix is repeated for each byte: hi gives 0x68 0x69 with both
        // flags, but 0x6869 with sharp alone.
        if (s.sharp && (s.space || i == 0)) out += prefix;
        unsigned char c = static_cast<unsigned char>(v[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      break;
    }
    default:
      BadVerb(out, s, "string", std::string(v));
      return;
  }
  Pad(out, start, s, false, true);
}

void PrintError(const Error& e, std::string& out, const FmtSpec& s) {
  if (!e) {
    PrintNil(out, s);
    return;
  }
  FmtSpec plain = s;
  if (s.sharp_v) {
    // The %#v form imitates Go's struct syntax and returns without padding.
    out += "&errors.errorString{s:";
    out += Quote(e.message());
    out += '}';
    return;
  }
  if (s.verb == 'v') plain.verb = 's';
  PrintString(e.message(), out, plain);
}

}  // namespace fmtdetail

// Copies plain text up to the next percent sign, then reads flags, width, precision and verb in
// that fixed order. argi is the next unused argument; a star takes one as well as a verb, so both
// move it on.
std::string SprintfArgs(std::string_view format, const FmtArg* args, std::size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  std::size_t argi = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= end) {
      // A percent sign at the very end has no verb: "50%" gives 50%!(NOVERB).
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec s;
    // flags
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '+') {
        s.plus = true;
      } else if (c == '-') {
        s.minus = true;
      } else if (c == '#') {
        s.sharp = true;
      } else if (c == '0') {
        // A zero after a minus is dropped; for one before it, Pad lets the minus win.
        s.zero = !s.minus;
      } else if (c == ' ') {
        s.space = true;
      } else {
        break;
      }
    }
    // Reads a number from the format, or from the next argument for a star. A negative star width
    // means left-aligned with its absolute value, while a negative precision stays negative and
    // counts as none. The argument is used up even when it is not an integer. With neither digits
    // nor a star, the target keeps its value.
    auto read_num = [&](int* target) {
      if (i < end && format[i] == '*') {
        ++i;
        int64_t v = 0;
        if (argi < n && args[argi].AsInt(&v)) {
          *target = static_cast<int>(v);
          if (*target < 0 && target == &s.width) {
            s.minus = true;
            *target = -*target;
          }
        } else {
          out += "%!(BADWIDTH)";
        }
        ++argi;
        return;
      }
      int v = -1;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
        ++i;
      }
      if (v >= 0) *target = v;
    };
    read_num(&s.width);
    if (i < end && format[i] == '.') {
      ++i;
      // Set before reading, so a point without digits means precision 0, not "none given".
      s.prec = 0;
      read_num(&s.prec);
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // the verb is one rune
    auto [r, len] = DecodeRune(format, i);
    std::string verb_text(format.substr(i, len));
    i += len;
    if (r == '%') {
      out += '%';
      // A doubled percent sign uses up no argument.
      continue;
    }
    if (argi >= n) {
      out += "%!" + verb_text + "(MISSING)";
      continue;
    }
    // The verb field is a single char, so a longer verb is stored as a question mark.
    s.verb = len == 1 ? static_cast<char>(r) : '?';
    if (s.verb == 'v') {
      // With %v, plus and sharp choose another style of output. Moving them to their own fields
      // keeps the number printers from adding a sign or base prefix.
      s.plus_v = s.plus;
      s.sharp_v = s.sharp;
      s.plus = s.sharp = false;
    }
    const FmtArg& a = args[argi++];
    if (s.verb == 'T') {
      std::size_t start = out.size();
      out += a.IsNil() ? std::string("<nil>") : a.TypeName();
      Pad(out, start, s, false);
      continue;
    }
    a.Print(out, s);
  }
  if (argi < n) {
    out += "%!(EXTRA ";
    // Leftover arguments are listed as type=value, so a call with too many stays visible in the
    // text.
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      if (args[k].IsNil()) {
        out += "<nil>";
        continue;
      }
      out += args[k].TypeName();
      out += '=';
      args[k].Print(out, FmtSpec{});
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(const FmtArg* args, const bool* is_text, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    // A blank goes only between two neighbours that are both not text: 1, 2, "a", 3 gives 1 2a3.
    if (k > 0 && !is_text[k] && !is_text[k - 1]) out += ' ';
    args[k].Print(out, FmtSpec{});
  }
  return out;
}

}  // namespace core
