#include "core/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace core {

namespace {

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;
  if (r == 0xad) return false;
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// 0xFFFD with length 1 for an invalid byte.
std::pair<char32_t, int> DecodeRune(std::string_view s, std::size_t i) {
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

void Pad(std::string& out, std::size_t start, const FmtSpec& s, bool zero_ok) {
  if (s.width < 0) return;
  // width counts runes, as Go does
  std::size_t runes = 0;
  for (std::size_t i = start; i < out.size();) {
    i += DecodeRune(out, i).second;
    ++runes;
  }
  if (runes >= static_cast<std::size_t>(s.width)) return;
  std::size_t n = s.width - runes;
  if (s.minus) {
    out.append(n, ' ');
  } else if (s.zero && zero_ok) {
    // zeros go after a sign
    std::size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, n, '0');
  } else {
    out.insert(start, n, ' ');
  }
}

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

void FormatInteger(bool neg, uint64_t mag, std::string& out, const FmtSpec& s) {
  std::size_t start = out.size();
  int base = 10;
  bool upper = false;
  switch (s.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16, upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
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
  if (s.prec >= 0) {
    std::size_t nd = out.size() - digits_at;
    if (s.prec == 0 && mag == 0) out.erase(digits_at);
    if (nd < static_cast<std::size_t>(s.prec)) out.insert(digits_at, s.prec - nd, '0');
  }
  Pad(out, start, s, s.prec < 0);
}

void AppendQuotedRune(std::string& out, char32_t r) {
  char buf[16];
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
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

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (r == 0xfffd && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      AppendQuotedRune(out, r);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatFloatG(double v) {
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
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(-exp - 1, '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(exp + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

namespace fmtdetail {

void PrintNil(std::string& out, const FmtSpec& s) {
  if (s.verb == 'v') {
    std::size_t start = out.size();
    out += "<nil>";
    Pad(out, start, s, false);
  } else {
    out += "%!";
    out += s.verb;
    out += "(<nil>)";
  }
}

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
    Pad(out, start, s, false);
    return;
  }
  BadVerb(out, s, "bool", v ? "true" : "false");
}

void PrintInt(int64_t v, std::string& out, const FmtSpec& s) {
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  switch (s.verb) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      FormatInteger(v < 0, mag, out, s);
      return;
    case 'c': {
      std::size_t start = out.size();
      char32_t r = static_cast<char32_t>(v);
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
      Pad(out, start, s, false);
      return;
    }
    case 'q': {
      std::size_t start = out.size();
      out += '\'';
      out += static_cast<char>(v);
      out += '\'';
      Pad(out, start, s, false);
      return;
    }
    default: {
      FmtSpec plain;
      std::string text;
      FormatInteger(v < 0, mag, text, plain);
      BadVerb(out, s, "int", text);
    }
  }
}

void PrintUint(uint64_t v, std::string& out, const FmtSpec& s) {
  if (v <= static_cast<uint64_t>(INT64_MAX) || s.verb == 'c' || s.verb == 'q') {
    if (s.verb == 'v' || s.verb == 'd' || s.verb == 'x' || s.verb == 'X' || s.verb == 'o' || s.verb == 'b') {
      FormatInteger(false, v, out, s);
    } else {
      PrintInt(static_cast<int64_t>(v), out, s);
    }
    return;
  }
  FormatInteger(false, v, out, s);
}

void PrintFloat(double v, std::string& out, const FmtSpec& s) {
  std::size_t start = out.size();
  char buf[512];
  switch (s.verb) {
    case 'v':
    case 'g':
      if (s.prec < 0) {
        if (s.plus && v >= 0) out += '+';
        out += FormatFloatG(v);
      } else {
        std::snprintf(buf, sizeof buf, s.plus ? "%+.*g" : "%.*g", s.prec, v);
        out += buf;
      }
      break;
    case 'f':
    case 'F':
      std::snprintf(buf, sizeof buf, s.plus ? "%+.*f" : "%.*f", s.prec < 0 ? 6 : s.prec, v);
      out += buf;
      break;
    case 'e':
    case 'E':
      std::snprintf(buf, sizeof buf, s.verb == 'e' ? "%.*e" : "%.*E", s.prec < 0 ? 6 : s.prec, v);
      out += buf;
      break;
    default:
      BadVerb(out, s, "float64", FormatFloatG(v));
      return;
  }
  Pad(out, start, s, true);
}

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
      out += Quote(v);
      break;
    case 'x':
    case 'X': {
      const char* digits = s.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (s.space && i) out += ' ';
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
  Pad(out, start, s, false);
}

void PrintError(const Error& e, std::string& out, const FmtSpec& s) {
  if (!e) {
    PrintNil(out, s);
    return;
  }
  FmtSpec plain = s;
  if (s.sharp_v) {
    out += "&errors.errorString{s:";
    out += Quote(e.message());
    out += '}';
    return;
  }
  if (s.verb == 'v') plain.verb = 's';
  PrintString(e.message(), out, plain);
}

}  // namespace fmtdetail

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
        s.zero = !s.minus;
      } else if (c == ' ') {
        s.space = true;
      } else {
        break;
      }
    }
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
      continue;
    }
    if (argi >= n) {
      out += "%!" + verb_text + "(MISSING)";
      continue;
    }
    s.verb = len == 1 ? static_cast<char>(r) : '?';
    if (s.verb == 'v') {
      s.plus_v = s.plus;
      s.sharp_v = s.sharp;
      s.plus = s.sharp = false;
    }
    const FmtArg& a = args[argi++];
    if (s.verb == 'T') {
      std::size_t start = out.size();
      out += a.TypeName();
      Pad(out, start, s, false);
      continue;
    }
    a.Print(out, s);
  }
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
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
    if (k > 0 && !is_text[k] && !is_text[k - 1]) out += ' ';
    args[k].Print(out, FmtSpec{});
  }
  return out;
}

}  // namespace core
