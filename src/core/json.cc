#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace core::json {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 15];
  out += kHex[(code >> 8) & 15];
  out += kHex[(code >> 4) & 15];
  out += kHex[code & 15];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
int Utf8Len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len;
  unsigned min;
  unsigned r;
  if ((c & 0xe0) == 0xc0) {
    len = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return len;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A JSON reader with Go's syntax rules and error texts. Strings are decoded
// as Go does: invalid UTF-8 and lone surrogates become U+FFFD.
class Parser {
 public:
  explicit Parser(std::string_view data) : d_(data) {}

  void SkipBlanks() {
    while (i_ < d_.size() && IsBlank(d_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= d_.size(); }
  std::size_t pos() const { return i_; }
  bool eof() const { return eof_; }
  const Error& err() const { return err_; }

  // Reads one value, blanks before it included. Nested lists and records
  // are kept on an explicit stack, so deep input cannot exhaust the thread's
  // stack.
  bool ReadValue(Value& out) {
    struct Frame {
      Value v;
      std::string key;
      bool object;
    };
    std::vector<Frame> stack;
    Value cur;
    for (;;) {
      // the beginning of a value
      SkipBlanks();
      if (AtEnd()) return Eof();
      char c = d_[i_];
      bool complete = true;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > kMaxDepth) return Fail(c, "exceeded max depth");
        ++i_;
        SkipBlanks();
        if (AtEnd()) return Eof();
        if (c == '{') {
          if (d_[i_] == '}') {
            ++i_;
            cur = Value::object();
          } else {
            std::string key;
            if (!ReadKey(key)) return false;
            stack.push_back(Frame{Value::object(), std::move(key), true});
            complete = false;
          }
        } else if (d_[i_] == ']') {
          ++i_;
          cur = Value::array();
        } else {
          stack.push_back(Frame{Value::array(), std::string(), false});
          complete = false;
        }
      } else if (c == '"') {
        std::string s;
        if (!ReadString(s)) return false;
        cur = std::move(s);
      } else if (c == 't') {
        if (!ReadLiteral("true", cur, Value(true))) return false;
      } else if (c == 'f') {
        if (!ReadLiteral("false", cur, Value(false))) return false;
      } else if (c == 'n') {
        if (!ReadLiteral("null", cur, Value(nullptr))) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!ReadNumber(cur)) return false;
      } else {
        return Fail(c, "looking for beginning of value");
      }
      // a value is complete: put it into its list or record, closing
      // every one that ends here
      while (complete) {
        if (stack.empty()) {
          out = std::move(cur);
          return true;
        }
        Frame& f = stack.back();
        if (f.object) {
          f.v[f.key] = std::move(cur);  // a repeated key: the last one wins
        } else {
          f.v.push_back(std::move(cur));
        }
        SkipBlanks();
        if (AtEnd()) return Eof();
        char n = d_[i_];
        if (n == (f.object ? '}' : ']')) {
          ++i_;
          cur = std::move(f.v);
          stack.pop_back();
          continue;
        }
        if (n != ',') return Fail(n, f.object ? "after object key:value pair" : "after array element");
        ++i_;
        if (f.object) {
          SkipBlanks();
          if (AtEnd()) return Eof();
          f.key.clear();
          if (!ReadKey(f.key)) return false;
        }
        complete = false;
      }
    }
  }

  bool Fail(char c, std::string_view context) {
    err_ = Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " + std::string(context));
    return false;
  }

 private:
  static constexpr std::size_t kMaxDepth = 10000;

  bool Eof() {
    eof_ = true;
    return false;
  }

  static std::string QuoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string rune;
    if (c < 0x80) {
      rune += static_cast<char>(c);
    } else {
      rune += static_cast<char>(0xc0 | (c >> 6));
      rune += static_cast<char>(0x80 | (c & 0x3f));
    }
    std::string q = Quote(rune);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  // A key, the blanks after it and the colon.
  bool ReadKey(std::string& key) {
    if (d_[i_] != '"') return Fail(d_[i_], "looking for beginning of object key string");
    if (!ReadString(key)) return false;
    SkipBlanks();
    if (AtEnd()) return Eof();
    if (d_[i_] != ':') return Fail(d_[i_], "after object key");
    ++i_;
    return true;
  }

  bool ReadLiteral(std::string_view word, Value& out, Value v) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return Eof();
      if (d_[i_] != word[k]) {
        std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        return Fail(d_[i_], context);
      }
    }
    out = std::move(v);
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // A number ends at the first byte that cannot continue it; at the end of
  // the data it is complete when its last part is.
  bool ReadNumber(Value& out) {
    std::size_t start = i_;
    bool is_float = false;
    if (d_[i_] == '-') {
      ++i_;
      if (AtEnd()) return Eof();
      if (!IsDigit(d_[i_])) return Fail(d_[i_], "in numeric literal");
    }
    if (d_[i_] == '0') {
      ++i_;
    } else {
      while (!AtEnd() && IsDigit(d_[i_])) ++i_;
    }
    if (!AtEnd() && d_[i_] == '.') {
      is_float = true;
      ++i_;
      if (AtEnd()) return Eof();
      if (!IsDigit(d_[i_])) return Fail(d_[i_], "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(d_[i_])) ++i_;
    }
    if (!AtEnd() && (d_[i_] == 'e' || d_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!AtEnd() && (d_[i_] == '+' || d_[i_] == '-')) ++i_;
      if (AtEnd()) return Eof();
      if (!IsDigit(d_[i_])) return Fail(d_[i_], "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(d_[i_])) ++i_;
    }
    std::string_view text = d_.substr(start, i_ - start);
    const char* b = text.data();
    const char* e = text.data() + text.size();
    if (!is_float) {
      if (text[0] == '-') {
        int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range) {
      v = std::strtod(std::string(text).c_str(), nullptr);
    }
    out = v;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }


  // Four hex digits after "\u"; -1 with the error set when one is missing.
  int ReadU4() {
    int v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (AtEnd()) {
        Eof();
        return -1;
      }
      int h = Hex(d_[i_]);
      if (h < 0) {
        Fail(d_[i_], "in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  bool ReadString(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (AtEnd()) return Eof();
      unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++i_;
        if (AtEnd()) return Eof();
        char e = d_[i_];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            ++i_;
            int r = ReadU4();
            if (r < 0) return false;
            if (r >= 0xd800 && r < 0xe000) {
              // a pair of surrogates makes one rune; anything else is U+FFFD
              if (r < 0xdc00 && i_ + 1 < d_.size() && d_[i_] == '\\' && d_[i_ + 1] == 'u') {
                std::size_t save = i_;
                i_ += 2;
                int r2 = ReadU4();
                if (r2 < 0) return false;
                if (r2 >= 0xdc00 && r2 < 0xe000) {
                  AppendUtf8(out, 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00));
                  continue;
                }
                i_ = save;
              }
              AppendUtf8(out, 0xfffd);
              continue;
            }
            AppendUtf8(out, static_cast<char32_t>(r));
            continue;
          }
          default:
            return Fail(e, "in string escape code");
        }
        ++i_;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      int len = Utf8Len(d_, i_);
      if (len == 0) {
        AppendUtf8(out, 0xfffd);
        ++i_;
        continue;
      }
      out.append(d_.substr(i_, len));
      i_ += len;
    }
  }

  std::string_view d_;
  std::size_t i_ = 0;
  bool eof_ = false;
  Error err_;
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, c); break;
      }
      ++i;
      start = i;
      continue;
    }
    int len = Utf8Len(s, i);
    if (len == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are escaped as well
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out.append(s.substr(start, i - start));
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

namespace {
template <class F>
std::string FormatFloatBits(F v) {
  if (!std::isfinite(v)) return "null";
  F a = std::fabs(v);
  char buf[64];
  bool exp_form = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp_form) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}
}  // namespace

std::string FormatFloat(double v) { return FormatFloatBits(v); }
std::string FormatFloat32(float v) { return FormatFloatBits(v); }

std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  auto newline = [&]() {
    out += '\n';
    out += prefix;
    for (int k = 0; k < depth; ++k) out += indent;
  };
  bool need_indent = false;  // an opening bracket waits for its first element
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (IsBlank(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < json.size() && json[j] != '"') {
        if (json[j] == '\\') ++j;
        ++j;
      }
      out.append(json.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays "{}" / "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void WriteValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      out += FormatFloat(v.get<double>());
      return;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      std::vector<std::pair<const std::string*, const Value*>> items;
      for (const auto& [k, item] : v.items()) items.emplace_back(&k, &item);
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, item] : items) {
        if (!first) out += ',';
        first = false;
        AppendString(out, *k);
        out += ':';
        WriteValue(out, *item);
      }
      out += '}';
      return;
    }
  }
}

Error ParseFirst(std::string_view data, Value& out) {
  Parser p(data);
  p.SkipBlanks();
  if (p.AtEnd()) return Error::New("EOF");
  Value v;
  if (!p.ReadValue(v)) return p.eof() ? Error::New("unexpected EOF") : p.err();
  out = std::move(v);
  return Error();
}

Error ParseAll(std::string_view data, Value& out) {
  Parser p(data);
  Value v;
  if (!p.ReadValue(v)) return p.eof() ? Error::New("unexpected end of JSON input") : p.err();
  p.SkipBlanks();
  if (!p.AtEnd()) {
    p.Fail(data[p.pos()], "after top-level value");
    return p.err();
  }
  out = std::move(v);
  return Error();
}

std::string KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      std::string text;
      WriteValue(text, v);
      return "number " + text;
    }
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

void TypeError(ReadContext& ctx, const Value& v, const std::string& go_type) {
  if (ctx.first) return;
  std::string kind = KindOf(v);
  // Go names a number only by its text when it does not fit an integer field.
  if (kind.rfind("number ", 0) == 0 && go_type.find("int") == std::string::npos) kind = "number";
  std::string text = "json: cannot unmarshal " + kind + " into Go ";
  if (ctx.struct_name.empty() || ctx.field_path.empty()) {
    text += "value of type " + go_type;
  } else {
    text += "struct field " + ctx.struct_name + "." + ctx.field_path + " of type " + go_type;
  }
  ctx.first = Error::New(text);
}

const Value* FindKeyFold(const Value& j, std::string_view key) {
  auto it = j.find(std::string(key));
  if (it != j.end()) return &*it;
  for (const auto& [k, item] : j.items()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &item;
  }
  return nullptr;
}

}  // namespace core::json
