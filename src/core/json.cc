#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sstream>
#include <unordered_map>

#include "core/utf8.h"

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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid;
// only asked for a byte of 0x80 or above, where a valid sequence is never
// one byte long.
int Utf8Len(std::string_view s, std::size_t i) {
  int len = DecodeRune(s, i).second;
  return len > 1 ? len : 0;
}

// One compare decides for every byte above ' ', most of what is read.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

// The length of the run of bytes at p (at most n) that a JSON string holds
// as they are: none of '"', '\\', a control byte or a byte of a multi-byte
// UTF-8 sequence. Sixteen bytes at a time where the processor has SSE2.
[[gnu::always_inline]] inline std::size_t PlainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // as signed bytes, both control bytes and bytes >= 0x80 are below ' '
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

// first[i]: the index of the first of the n items whose key equals the key
// of item i. Linear in n (a hash of the keys beyond a few items).
template <class KeyAt>
std::vector<std::size_t> FirstAppearances(std::size_t n, KeyAt key_at) {
  std::vector<std::size_t> first(n);
  constexpr std::size_t kSmall = 16;
  if (n <= kSmall) {
    for (std::size_t i = 0; i < n; ++i) {
      first[i] = i;
      for (std::size_t j = 0; j < i; ++j) {
        if (key_at(j) == key_at(i)) {
          first[i] = first[j];
          break;
        }
      }
    }
    return first;
  }
  if (n >= UINT32_MAX) {
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) first[i] = seen.try_emplace(key_at(i), i).first->second;
    return first;
  }
  // open addressing: each slot holds 32 bits of a key's hash and its first
  // item + 1 (0: empty); at most half of the slots are used
  std::size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  std::vector<uint64_t> slots(cap, 0);
  std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view key = key_at(i);
    std::size_t h = hash(key);
    auto tag = static_cast<uint32_t>(h >> 32);
    for (std::size_t pos = h & (cap - 1);; pos = (pos + 1) & (cap - 1)) {
      uint64_t slot = slots[pos];
      if (slot == 0) {
        slots[pos] = (static_cast<uint64_t>(tag) << 32) | (i + 1);
        first[i] = i;
        break;
      }
      std::size_t j = static_cast<std::size_t>(slot & 0xffffffffu) - 1;
      if (static_cast<uint32_t>(slot >> 32) == tag && key_at(j) == key) {
        first[i] = j;
        break;
      }
    }
  }
  return first;
}

// An object's members in document order, made into a document value in
// linear time: a repeated key keeps its first place and takes its last value.
Value MakeObject(std::vector<std::pair<std::string, Value>>& members) {
  Value v = Value::object();
  auto& items = static_cast<Value::object_t::Container&>(*v.get_ptr<Value::object_t*>());
  items.reserve(members.size());
  auto first = FirstAppearances(members.size(), [&](std::size_t i) { return std::string_view(members[i].first); });
  std::vector<std::size_t> place(members.size());  // the item of a first appearance
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first[i] == i) {
      place[i] = items.size();
      items.emplace_back(std::move(members[i].first), std::move(members[i].second));
    } else {
      items[place[first[i]]].second = std::move(members[i].second);
    }
  }
  return v;
}

// What the grammar of Parser::Read tells its builder; this one builds
// nothing (the syntax check). Offsets: `at` of a value's first byte, `end`
// just past its last.
struct NoDocument {
  void Begin(std::size_t /*at*/) {}
  void Empty(bool /*object*/) {}
  void Open(bool /*object*/) {}
  // Where a key or string is decoded to; null: not decoded.
  std::string* Key() { return nullptr; }
  std::string* String() { return nullptr; }
  // A key from its opening quote to past its closing one; plain: its bytes
  // are its text.
  void KeyRead(std::size_t /*at*/, std::size_t /*end*/, bool /*plain*/) {}
  void StringDone(bool /*plain*/) {}
  template <class T>
  void Scalar(T&&) {}
  void Number(std::string_view, bool /*is_float*/) {}
  // The value that ended at `end` belongs to the innermost open list or
  // record.
  void Add(std::size_t /*end*/) {}
  void Close() {}
};

// The syntax check of a value that also tells a sink the members of the
// value when it is an object, and keeps the value's span.
struct TopMembers : NoDocument {
  TopMembers(const Text& t, MemberSink s) : text(t), sink(s) {}
  const Text& text;
  MemberSink sink;
  std::size_t depth = 0;  // lists and records open
  Text::Member member;    // of the top-level object, being read
  Span top;
  bool top_object = false;
  bool plain = false;  // of the last string read

  void Begin(std::size_t at) {
    if (depth == 0) top.at = at;
    if (depth == 1) member.value.at = at;
    plain = false;
  }
  void Open(bool object) {
    if (depth++ == 0) top_object = object;
  }
  void Close() { --depth; }
  void KeyRead(std::size_t at, std::size_t end, bool key_plain) {
    if (depth != 1) return;  // only an object has keys
    member.raw_key = text.data().substr(at + 1, end - at - 2);
    member.plain = key_plain;
  }
  void StringDone(bool string_plain) { plain = string_plain; }
  void Add(std::size_t end) {
    if (depth != 1 || !top_object || sink.fn == nullptr) return;
    member.value.end = end;
    member.value.plain = plain && text[member.value.at] == '"';
    sink.fn(sink.ctx, text, member);
  }
};

Value NumberValue(std::string_view text, bool is_float);

// Builds the document of what the grammar reads; cur holds the last
// complete value.
struct DocumentBuilder : NoDocument {
  struct Frame {
    bool object;
    Value list;
    std::vector<std::pair<std::string, Value>> members;
    std::string key;  // of the member being read
  };
  std::vector<Frame> stack;
  Value cur;
  std::string text;

  void Empty(bool object) { cur = object ? Value::object() : Value::array(); }
  void Open(bool object) { stack.push_back(Frame{object, object ? Value() : Value::array(), {}, {}}); }
  std::string* Key() {
    stack.back().key.clear();
    return &stack.back().key;
  }
  std::string* String() {
    text.clear();
    return &text;
  }
  void StringDone(bool) { cur = std::move(text); }
  template <class T>
  void Scalar(T&& v) {
    cur = std::forward<T>(v);
  }
  void Number(std::string_view t, bool is_float) { cur = NumberValue(t, is_float); }
  void Add(std::size_t) {
    Frame& f = stack.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(cur));
    } else {
      f.list.push_back(std::move(cur));
    }
  }
  void Close() {
    Frame& f = stack.back();
    cur = f.object ? MakeObject(f.members) : std::move(f.list);
    stack.pop_back();
  }
};

// A JSON reader with Go's syntax rules and error texts. Strings are decoded
// as Go does: invalid UTF-8 and lone surrogates become U+FFFD. It either
// builds a document or only checks the syntax.
class Parser {
 public:
  explicit Parser(std::string_view data, std::size_t start = 0) : d_(data), i_(start) {}

  void SkipBlanks() {
    while (i_ < d_.size() && IsBlank(d_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= d_.size(); }
  std::size_t pos() const { return i_; }
  // The lists and records around the value to read, counted in the depth
  // limit.
  void set_outer_depth(std::size_t depth) { outer_depth_ = depth; }
  bool eof() const { return eof_; }
  const Error& err() const { return err_; }

  // Reads one value, blanks before it included, into *out, or only checks
  // it when out is null.
  bool ReadValue(Value* out) {
    if (out == nullptr) {
      NoDocument none;
      return Read(none);
    }
    DocumentBuilder b;
    if (!Read(b)) return false;
    *out = std::move(b.cur);
    return true;
  }

  // The grammar, telling b what it reads. Nested lists and records are kept
  // on an explicit stack, so deep input cannot exhaust the thread's stack.
  template <class B>
  bool Read(B& b) {
    std::string open;  // '{' or '[' for each list or record being read
    for (;;) {
      // the beginning of a value
      SkipBlanks();
      if (AtEnd()) return Eof();
      char c = d_[i_];
      bool complete = true;
      b.Begin(i_);
      if (c == '{' || c == '[') {
        if (outer_depth_ + open.size() + 1 > kMaxDepth) return Fail(c, "exceeded max depth");
        ++i_;
        SkipBlanks();
        if (AtEnd()) return Eof();
        if (d_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          b.Empty(c == '{');
        } else {
          open += c;
          b.Open(c == '{');
          if (c == '{' && !ReadKey(b)) return false;
          complete = false;
        }
      } else if (c == '"') {
        if (!ReadString(b.String())) return false;
        b.StringDone(plain_);
      } else if (c == 't') {
        if (!ReadLiteral("true")) return false;
        b.Scalar(true);
      } else if (c == 'f') {
        if (!ReadLiteral("false")) return false;
        b.Scalar(false);
      } else if (c == 'n') {
        if (!ReadLiteral("null")) return false;
        b.Scalar(nullptr);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t start = i_;
        bool is_float = false;
        if (!ScanNumber(&is_float)) return false;
        b.Number(d_.substr(start, i_ - start), is_float);
      } else {
        return Fail(c, "looking for beginning of value");
      }
      // a value is complete: put it into its list or record, closing
      // every one that ends here
      while (complete) {
        if (open.empty()) return true;
        b.Add(i_);
        bool object = open.back() == '{';
        SkipBlanks();
        if (AtEnd()) return Eof();
        char n = d_[i_];
        if (n == (object ? '}' : ']')) {
          ++i_;
          open.pop_back();
          b.Close();
          continue;
        }
        if (n != ',') return Fail(n, object ? "after object key:value pair" : "after array element");
        ++i_;
        if (object) {
          SkipBlanks();
          if (AtEnd()) return Eof();
          if (!ReadKey(b)) return false;
        }
        complete = false;
      }
    }
  }

  // Decodes the string at the current position (its opening quote) into
  // *out, or only checks it when out is null; plain_ tells afterwards
  // whether its bytes were its text.
  bool ReadString(std::string* out) {
    // most strings are bytes that stand for themselves up to the quote
    std::size_t start = i_ + 1;
    std::size_t end = start + PlainRun(d_.data() + start, d_.size() - start);
    if (end < d_.size() && d_[end] == '"') {
      if (out) out->append(d_.data() + start, end - start);
      i_ = end + 1;
      plain_ = true;
      return true;
    }
    return ReadEscapedString(out);
  }

  // ReadString for the strings with escapes, control bytes, bytes of
  // multi-byte sequences or no end.
  bool ReadEscapedString(std::string* out) {
    ++i_;  // the opening quote
    plain_ = true;
    for (;;) {
      // the run of bytes that stand for themselves
      std::size_t run = i_;
      i_ += PlainRun(d_.data() + i_, d_.size() - i_);
      if (out) out->append(d_.data() + run, i_ - run);
      if (AtEnd()) return Eof();
      unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail(static_cast<char>(c), "in string literal");
      plain_ = false;
      if (c == '\\') {
        ++i_;
        if (AtEnd()) return Eof();
        char e = d_[i_];
        char unescaped = 0;
        switch (e) {
          case '"':
            unescaped = '"';
            break;
          case '\\':
            unescaped = '\\';
            break;
          case '/':
            unescaped = '/';
            break;
          case 'b':
            unescaped = '\b';
            break;
          case 'f':
            unescaped = '\f';
            break;
          case 'n':
            unescaped = '\n';
            break;
          case 'r':
            unescaped = '\r';
            break;
          case 't':
            unescaped = '\t';
            break;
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
                  if (out) AppendUtf8(*out, 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00));
                  continue;
                }
                i_ = save;
              }
              if (out) AppendUtf8(*out, 0xfffd);
              continue;
            }
            if (out) AppendUtf8(*out, static_cast<char32_t>(r));
            continue;
          }
          default:
            return Fail(e, "in string escape code");
        }
        if (out) *out += unescaped;
        ++i_;
        continue;
      }
      int len = Utf8Len(d_, i_);
      if (len == 0) {
        if (out) AppendUtf8(*out, 0xfffd);
        ++i_;
        continue;
      }
      if (out) out->append(d_.substr(i_, len));
      i_ += len;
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
    AppendUtf8(rune, c);
    std::string q = Quote(rune);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  // A key, the blanks after it and the colon, told to b.
  template <class B>
  bool ReadKey(B& b) {
    if (d_[i_] != '"') return Fail(d_[i_], "looking for beginning of object key string");
    std::size_t at = i_;
    if (!ReadString(b.Key())) return false;
    b.KeyRead(at, i_, plain_);
    SkipBlanks();
    if (AtEnd()) return Eof();
    if (d_[i_] != ':') return Fail(d_[i_], "after object key");
    ++i_;
    return true;
  }

  bool ReadLiteral(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return Eof();
      if (d_[i_] != word[k]) {
        std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        return Fail(d_[i_], context);
      }
    }
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // A number ends at the first byte that cannot continue it; at the end of
  // the data it is complete when its last part is.
  bool ScanNumber(bool* is_float) {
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
      *is_float = true;
      ++i_;
      if (AtEnd()) return Eof();
      if (!IsDigit(d_[i_])) return Fail(d_[i_], "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(d_[i_])) ++i_;
    }
    if (!AtEnd() && (d_[i_] == 'e' || d_[i_] == 'E')) {
      *is_float = true;
      ++i_;
      if (!AtEnd() && (d_[i_] == '+' || d_[i_] == '-')) ++i_;
      if (AtEnd()) return Eof();
      if (!IsDigit(d_[i_])) return Fail(d_[i_], "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(d_[i_])) ++i_;
    }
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

  std::string_view d_;
  std::size_t i_ = 0;
  std::size_t outer_depth_ = 0;
  bool plain_ = false;  // of the last string read
  bool eof_ = false;
  Error err_;
};

// The document value of a number's text (checked already).
Value NumberValue(std::string_view text, bool is_float) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (!is_float) {
    if (text[0] == '-') {
      int64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return v;
    } else {
      uint64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return v;
    }
  }
  double v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(text).c_str(), nullptr);
  }
  return v;
}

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
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);
          break;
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
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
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

namespace {

void WriteScalar(std::string& out, const Value& v) {
  switch (v.type()) {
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
    default:  // null, binary, discarded
      out += "null";
      return;
  }
}

}  // namespace

// Lists and records are written from an explicit stack, so a value as deep
// as the reader accepts is written without deep recursion.
void WriteValue(std::string& out, const Value& root) {
  struct Frame {
    const Value* v;
    std::vector<std::pair<const std::string*, const Value*>> members;  // records: sorted by key
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  const Value* cur = &root;
  for (;;) {
    if (cur->is_array() && !cur->empty()) {
      out += '[';
      stack.push_back(Frame{cur, {}, 0});
    } else if (cur->is_object() && !cur->empty()) {
      out += '{';
      Frame f{cur, {}, 0};
      f.members.reserve(cur->size());
      for (const auto& [k, item] : cur->items()) f.members.emplace_back(&k, &item);
      std::sort(f.members.begin(), f.members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      stack.push_back(std::move(f));
    } else if (cur->is_array()) {
      out += "[]";
    } else if (cur->is_object()) {
      out += "{}";
    } else {
      WriteScalar(out, *cur);
    }
    // the next value to write: the next item of the innermost open list or
    // record, closing those that are done
    cur = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.v->is_array()) {
        if (f.next < f.v->size()) {
          if (f.next) out += ',';
          cur = &(*f.v)[f.next++];
          break;
        }
        out += ']';
      } else {
        if (f.next < f.members.size()) {
          if (f.next) out += ',';
          AppendString(out, *f.members[f.next].first);
          out += ':';
          cur = f.members[f.next++].second;
          break;
        }
        out += '}';
      }
      stack.pop_back();
    }
    if (cur == nullptr) return;
  }
}

Error ParseFirst(std::string_view data, Value& out) {
  Parser p(data);
  p.SkipBlanks();
  if (p.AtEnd()) return Error::New("EOF");
  Value v;
  if (!p.ReadValue(&v)) return p.eof() ? Error::New("unexpected EOF") : p.err();
  out = std::move(v);
  return Error();
}

Error ParseAll(std::string_view data, Value& out) {
  Parser p(data);
  Value v;
  if (!p.ReadValue(&v)) return p.eof() ? Error::New("unexpected end of JSON input") : p.err();
  p.SkipBlanks();
  if (!p.AtEnd()) {
    p.Fail(data[p.pos()], "after top-level value");
    return p.err();
  }
  out = std::move(v);
  return Error();
}

namespace {

// The syntax check behind CheckFirst and CheckAll.
Error Check(std::string_view data, bool first_only, Span* top, MemberSink sink) {
  Parser p(data);
  Text t(data);
  TopMembers b(t, sink);
  if (first_only) {
    p.SkipBlanks();
    if (p.AtEnd()) return Error::New("EOF");
  }
  if (!p.Read(b)) {
    if (!p.eof()) return p.err();
    return Error::New(first_only ? "unexpected EOF" : "unexpected end of JSON input");
  }
  b.top.end = p.pos();
  b.top.plain = b.plain && data[b.top.at] == '"';
  if (!first_only) {
    p.SkipBlanks();
    if (!p.AtEnd()) {
      p.Fail(data[p.pos()], "after top-level value");
      return p.err();
    }
  }
  *top = b.top;
  return Error();
}

// The length of the literal true, false or null at i, or 0. What follows it
// is checked by the caller.
std::size_t LiteralAt(std::string_view d, std::size_t i) {
  std::string_view rest = d.substr(i);
  switch (d[i]) {
    case 't':
      return rest.starts_with("true") ? 4 : 0;
    case 'f':
      return rest.starts_with("false") ? 5 : 0;
    case 'n':
      return rest.starts_with("null") ? 4 : 0;
    default:
      return 0;
  }
}

// The length of the number at i when it is a whole number in its plain form
// (-?(0|[1-9][0-9]*), not followed by a fraction, an exponent or a digit),
// else 0: the full grammar decides about anything else.
std::size_t WholeNumberAt(std::string_view d, std::size_t i) {
  const std::size_t n = d.size(), start = i;
  if (i < n && d[i] == '-') ++i;
  if (i >= n || d[i] < '0' || d[i] > '9') return 0;
  if (d[i] == '0') {
    ++i;
  } else {
    while (i < n && d[i] >= '0' && d[i] <= '9') ++i;
  }
  if (i < n && (d[i] == '.' || d[i] == 'e' || d[i] == 'E' || (d[i] >= '0' && d[i] <= '9'))) return 0;
  return i - start;
}

}  // namespace

bool CheckPlainObject(std::string_view data, bool first_only, Span* top, MemberSink sink) {
  const std::size_t n = data.size();
  const char* d = data.data();
  auto blanks = [&](std::size_t i) {
    while (i < n && IsBlank(d[i])) ++i;
    return i;
  };
  // the offset past the closing quote of the plain string at i, or 0
  auto plain_string = [&](std::size_t i) -> std::size_t {
    std::size_t end = i + 1 + PlainRun(d + i + 1, n - i - 1);
    return end < n && d[end] == '"' ? end + 1 : 0;
  };
  std::size_t i = blanks(0);
  if (i >= n || d[i] != '{') return false;
  Span obj{i, 0, false};
  i = blanks(i + 1);
  if (i >= n) return false;
  Text t(data);
  if (d[i] != '}') {
    for (;;) {
      if (d[i] != '"') return false;
      Text::Member m;
      std::size_t key_end = 0;
      if (sink.expected != nullptr) {
        // the expected key holds no quote, so a quote right after it closes the key
        std::string_view want = *sink.expected;
        std::size_t close = i + 1 + want.size();
        if (close < n && d[close] == '"' && std::memcmp(d + i + 1, want.data(), want.size()) == 0) {
          key_end = close + 1;
          m.expected = true;
        }
      }
      if (key_end == 0) key_end = plain_string(i);
      if (key_end == 0) return false;
      m.raw_key = data.substr(i + 1, key_end - i - 2);
      m.plain = true;
      i = blanks(key_end);
      if (i >= n || d[i] != ':') return false;
      i = blanks(i + 1);
      if (i >= n) return false;
      std::size_t at = i;
      char c = d[i];
      if (c == '"') {
        i = plain_string(i);
        if (i == 0) return false;
        m.value = Span{at, i, true};
      } else if (std::size_t len = LiteralAt(data, i); len != 0) {
        i += len;
        m.value = Span{at, i, false};
      } else if (std::size_t number_len = WholeNumberAt(data, i); number_len != 0) {
        i += number_len;
        m.value = Span{at, i, false};
      } else {
        // other numbers, lists and records: the full grammar, one level down
        Parser p(data, i);
        p.set_outer_depth(1);
        NoDocument none;
        if (!p.Read(none)) return false;
        i = p.pos();
        m.value = Span{at, i, false};
      }
      if (sink.fn != nullptr) sink.fn(sink.ctx, t, m);
      i = blanks(i);
      if (i >= n) return false;
      if (d[i] == '}') break;
      if (d[i] != ',') return false;
      i = blanks(i + 1);
      if (i >= n) return false;
    }
  }
  obj.end = i + 1;
  if (!first_only && blanks(obj.end) != n) return false;
  *top = obj;
  return true;
}

Error CheckFirst(std::string_view data, Span* top, MemberSink sink) { return Check(data, true, top, sink); }

Error CheckAll(std::string_view data, Span* top, MemberSink sink) { return Check(data, false, top, sink); }

// ---- Text -------------------------------------------------------------------

Span Text::At(std::size_t at) const {
  std::size_t i = at;
  char c = d_[i];
  bool plain = true;
  auto skip_string = [&] {
    ++i;  // the opening quote
    for (;;) {
      i += PlainRun(d_.data() + i, d_.size() - i);
      char s = d_[i];
      if (s == '"') break;
      plain = false;
      i += s == '\\' ? 2 : 1;
    }
    ++i;  // the closing quote
  };
  switch (c) {
    case '"':
      skip_string();
      return Span{at, i, plain};
    case 't':
    case 'n':
      return Span{at, i + 4, false};
    case 'f':
      return Span{at, i + 5, false};
    case '{':
    case '[': {
      std::size_t depth = 0;
      for (;;) {
        char b = d_[i];
        if (b == '"') {
          skip_string();
          continue;
        }
        if (b == '{' || b == '[') {
          ++depth;
        } else if (b == '}' || b == ']') {
          if (--depth == 0) return Span{at, i + 1, false};
        }
        ++i;
      }
    }
    default:  // a number
      while (i < d_.size()) {
        char b = d_[i];
        if (!((b >= '0' && b <= '9') || b == '-' || b == '+' || b == '.' || b == 'e' || b == 'E')) break;
        ++i;
      }
      return Span{at, i, false};
  }
}

std::size_t Text::KeyEnd(std::size_t i, bool* plain) const {
  bool p = true;
  ++i;  // the opening quote
  for (;;) {
    i += PlainRun(d_.data() + i, d_.size() - i);
    unsigned char c = static_cast<unsigned char>(d_[i]);
    if (c == '"') break;
    if (c == '\\') {
      p = false;
      i += 2;
      continue;
    }
    if (c >= 0x80) p = false;
    ++i;
  }
  *plain = p;
  return i + 1;
}

void Text::String(const Span& s, std::string& out) const {
  if (s.plain) {
    // a field of a new record is empty, and appending to it is the short way
    const char* p = d_.data() + s.at + 1;
    const std::size_t len = s.end - s.at - 2;
    if (out.empty()) {
      out.append(p, len);
    } else {
      out.assign(p, len);
    }
    return;
  }
  Parser p(d_, s.at);
  out.clear();
  p.ReadString(&out);
}

std::string_view Text::Key(const Member& m, std::string& scratch) const {
  if (m.plain) return m.raw_key;
  std::size_t at = static_cast<std::size_t>(m.raw_key.data() - d_.data()) - 1;
  String(Span{at, at + m.raw_key.size() + 2, false}, scratch);
  return scratch;
}

Value Text::Number(const Span& s) const {
  std::string_view text = d_.substr(s.at, s.end - s.at);
  bool is_float = false;
  for (char b : text) is_float = is_float || b == '.' || b == 'e' || b == 'E';
  return NumberValue(text, is_float);
}

Value Text::Document(const Span& s) const {
  Parser p(d_, s.at);
  Value v;
  p.ReadValue(&v);
  return v;
}

std::vector<KeyedValue> UniqueMembers(const Text& t, std::size_t at, std::forward_list<std::string>& decoded) {
  // Counted first, so that a large object's members take their room at
  // once; the first appearances are then moved to the front in place.
  std::size_t n = 0;
  t.ForEachMember(at, [&](const Text::Member&) { ++n; });
  std::vector<KeyedValue> members;
  members.reserve(n);
  std::string scratch;
  t.ForEachMember(at, [&](const Text::Member& m) {
    std::string_view key = m.raw_key;
    if (!m.plain) {
      decoded.push_front(std::string(t.Key(m, scratch)));
      key = decoded.front();
    }
    members.push_back(KeyedValue{key, m.value});
  });
  auto first = FirstAppearances(members.size(), [&](std::size_t i) { return members[i].key; });
  // A first appearance's entry becomes the index of the key's last one.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first[i] != i) first[first[i]] = i;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (first[i] < i) continue;  // a later appearance
    members[kept++] = KeyedValue{members[i].key, members[first[i]].value};
  }
  members.resize(kept);
  return members;
}

void TypeError(ReadContext& ctx, const Text& t, const Span& s, const std::string& go_type) {
  if (ctx.first) return;
  std::string kind;
  switch (t[s.at]) {
    case '"':
      kind = "string";
      break;
    case '{':
      kind = "object";
      break;
    case '[':
      kind = "array";
      break;
    case 't':
    case 'f':
      kind = "bool";
      break;
    case 'n':
      kind = "null";
      break;
    default:  // a number, named as it is written
      kind = "number ";
      kind += t.data().substr(s.at, s.end - s.at);
      break;
  }
  // Go names a number only by its text when it does not fit an integer field.
  if (kind.rfind("number ", 0) == 0 && go_type.find("int") == std::string::npos) kind = "number";
  std::string text = "json: cannot unmarshal " + kind + " into Go ";
  std::vector<std::string_view> keys;
  for (const ReadContext::PathKey* k = ctx.path; k != nullptr; k = k->up) keys.push_back(k->key);
  std::string path;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  if (ctx.struct_name.empty() || path.empty()) {
    text += "value of type " + go_type;
  } else {
    text += "struct field " + std::string(ctx.struct_name) + "." + path + " of type " + go_type;
  }
  ctx.first = Error::New(text);
}

}  // namespace core::json
