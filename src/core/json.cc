#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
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

Error SyntaxError(std::string_view data, std::size_t byte_pos, bool whole) {
  // byte_pos is 1-based as nlohmann reports it
  std::size_t at = byte_pos == 0 ? 0 : byte_pos - 1;
  if (at >= data.size()) return Error::New(whole ? "unexpected end of JSON input" : "unexpected EOF");
  unsigned char c = static_cast<unsigned char>(data[at]);
  std::string ch;
  if (c == '\'') {
    ch = "'\\''";
  } else if (c == '"') {
    ch = "'\"'";
  } else if (c < 0x20 || c >= 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    ch = buf;
  } else {
    ch = std::string("'") + static_cast<char>(c) + "'";
  }
  return Error::New("invalid character " + ch + " looking for beginning of value");
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  char buf[64];
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp_form) {
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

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
  std::size_t i = 0;
  while (i < data.size() && IsBlank(data[i])) ++i;
  if (i == data.size()) return Error::New("EOF");
  std::istringstream in{std::string(data)};
  try {
    in >> out;
  } catch (const nlohmann::json::parse_error& e) {
    return SyntaxError(data, e.byte, false);
  }
  return Error();
}

Error ParseAll(std::string_view data, Value& out) {
  try {
    out = Value::parse(data.begin(), data.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    if (what.find("unexpected end of input") != std::string::npos && e.byte > 0 && e.byte - 1 >= data.size()) {
      return Error::New("unexpected end of JSON input");
    }
    if (what.find("expected end of input") != std::string::npos) {
      std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
      if (at < data.size()) {
        std::string ch(1, data[at]);
        return Error::New("invalid character '" + ch + "' after top-level value");
      }
    }
    return SyntaxError(data, e.byte, true);
  }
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
