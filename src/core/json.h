// JSON both ways, with the rules every record of the system follows:
//
// Writing: compact (or indented with Indent/MarshalIndent), record fields in
// declared order, map keys in byte order, an absent list or map as null, "<"
// ">" "&" (and U+2028/U+2029) escaped as \u003c \u003e \u0026, fields marked
// kOmitEmpty left out when empty.
// Reading: a key matches a field exactly, else without regard to letter case;
// unknown keys are ignored; a missing key leaves the field as it is, and so
// does null, except that null empties a list, map, reference or any-value;
// a value of the wrong kind is an error (the remaining fields are still read
// and the first such error is returned; it names the innermost record and
// the keys from the top, "Go struct field Item.items.size"); Decode reads
// only the first value. Syntax errors read like Go's ("invalid character
// 'x' after top-level value", "unexpected end of JSON input", and for
// Decode "EOF" and "unexpected EOF"); invalid UTF-8 and lone surrogates in
// strings become U+FFFD.
//
// A record declares its fields once and gets both directions from that:
//
//   struct Node {
//     std::string NodeName;
//     std::string Status;
//     QUARN_RECORD(Node, "types.Node",
//                  QUARN_FIELD(NodeName, "nodeName"),
//                  QUARN_FIELD(Status, "status", core::json::kOmitEmpty));
//   };
//
// Lists and maps: a plain std::vector / std::map is written as null when
// empty (a Go nil slice or map); std::optional<std::vector<..>> and
// std::optional<std::map<..>> tell "absent" (null) from "empty" ([] / {}).
// std::optional<Record> and std::shared_ptr<Record> are references that may be
// absent (null). nlohmann::ordered_json holds "any JSON value".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fmt.h"

namespace core::json {

using Value = nlohmann::ordered_json;

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,
};

template <class C, class M>
struct Field {
  const char* go_name;
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> MakeField(const char* go_name, std::string_view key, M C::*member, unsigned flags = kNone) {
  return Field<C, M>{go_name, key, member, flags};
}

#define QUARN_RECORD(Type, TypeName, ...)                                  \
  static constexpr std::string_view quarn_type_name() { return TypeName; } \
  static constexpr auto quarn_fields() {                                   \
    using quarn_self = Type;                                               \
    return std::make_tuple(__VA_ARGS__);                                   \
  }

#define QUARN_FIELD(member, key, ...) \
  ::core::json::MakeField(#member, key, &quarn_self::member __VA_OPT__(, ) __VA_ARGS__)

// ---- text helpers ---------------------------------------------------------

// Appends s as a JSON string with the escaping rules above; invalid UTF-8
// becomes U+FFFD.
void AppendString(std::string& out, std::string_view s);
// Go's encoding of a float64 in JSON.
std::string FormatFloat(double v);
std::string FormatFloat32(float v);
// Re-indents compact or spaced JSON text: every element on its own line,
// starting with prefix and indented per level; empty {} and [] stay as they are.
std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent);
// Writes a parsed value with the system's rules (object keys sorted).
void WriteValue(std::string& out, const Value& v);

// Parses the first JSON value of data (what follows it is not read).
// Errors read like Go's decoder: "EOF", "unexpected EOF", "invalid character ...".
Error ParseFirst(std::string_view data, Value& out);
// Parses data, which must hold exactly one JSON value (surrounded by blanks).
Error ParseAll(std::string_view data, Value& out);

// ---- reading records straight from the text ---------------------------------
//
// Unmarshal and Decode check the syntax of the whole value first (so that a
// syntax error changes nothing), then the codecs read the checked text in
// place: no document is built, and a record looks its fields up once per
// key of its object. The check itself already lists the members of the
// top-level object, so a record at the top is read in one further pass.

// A value of a checked text: its bytes [at, end) and, for a string, whether
// the bytes between its quotes are its text (no escapes, plain ASCII).
struct Span {
  std::size_t at = 0;
  std::size_t end = 0;
  bool plain = false;
};

// A JSON text whose syntax has been checked, read in place by the codecs of
// one Unmarshal or Decode call. It holds only a view of the caller's text, so
// it lives no longer than that call; its readers trust the checked syntax.
class Text {
 public:
  explicit Text(std::string_view data) : d_(data) {}
  std::string_view data() const { return d_; }
  char operator[](std::size_t i) const { return d_[i]; }
  bool IsNull(const Span& s) const { return d_[s.at] == 'n'; }
  bool IsNumber(const Span& s) const { return d_[s.at] == '-' || (d_[s.at] >= '0' && d_[s.at] <= '9'); }
  // The value that begins at `at`.
  Span At(std::size_t at) const;
  // The offset of the next byte that is not a blank, from i on.
  std::size_t SkipBlanks(std::size_t i) const {
    while (i < d_.size() && (d_[i] == ' ' || d_[i] == '\t' || d_[i] == '\n' || d_[i] == '\r')) ++i;
    return i;
  }
  // A string, decoded.
  void String(const Span& s, std::string& out) const;
  // A number as the document would hold it: a whole number that fits 64
  // bits as one, anything else as a double.
  Value Number(const Span& s) const;
  // Any value as a document.
  Value Document(const Span& s) const;

  // One member of an object: its key as it is written between the quotes,
  // whether that is also its decoded text (no escapes, plain ASCII), its
  // value, and whether the key is the one its sink said it expected next.
  struct Member {
    std::string_view raw_key;
    bool plain = false;
    bool expected = false;
    Span value;
  };
  // Calls f(member) for each member of the object at `at`, in order.
  template <class F>
  void ForEachMember(std::size_t at, F&& f) const {
    std::size_t i = SkipBlanks(at + 1);
    if (d_[i] == '}') return;
    for (;;) {
      Member m;
      std::size_t key_end = KeyEnd(i, &m.plain);
      m.raw_key = d_.substr(i + 1, key_end - i - 2);
      i = SkipBlanks(key_end);  // at the colon
      m.value = At(SkipBlanks(i + 1));
      f(static_cast<const Member&>(m));
      i = SkipBlanks(m.value.end);
      if (d_[i] == '}') return;
      i = SkipBlanks(i + 1);  // past the comma
    }
  }
  // The decoded key of a member; scratch holds it when it has escapes.
  std::string_view Key(const Member& m, std::string& scratch) const;
  // Calls f(span) for each element of the list at `at`, in order.
  template <class F>
  void ForEachElement(std::size_t at, F&& f) const {
    std::size_t i = SkipBlanks(at + 1);
    if (d_[i] == ']') return;
    for (;;) {
      Span item = At(i);
      f(static_cast<const Span&>(item));
      i = SkipBlanks(item.end);
      if (d_[i] == ']') return;
      i = SkipBlanks(i + 1);
    }
  }

 private:
  // The offset past the closing quote of the key at i; *plain as above.
  std::size_t KeyEnd(std::size_t i, bool* plain) const;
  std::string_view d_;
};

// Told each member of the top-level object while the syntax is checked.
struct MemberSink {
  void (*fn)(void* ctx, const Text& t, const Text::Member& m) = nullptr;
  void* ctx = nullptr;
  // Optionally the plain key that fn expects next, kept up to date by fn: a
  // member with exactly that key is told with Member::expected set (the
  // quick check below compares the key instead of scanning it).
  const std::string_view* expected = nullptr;
};

// Check the syntax only, with the errors of ParseFirst and ParseAll; *top is
// set to the value read, and sink is told the members of a top-level object.
Error CheckFirst(std::string_view data, Span* top, MemberSink sink = {});
Error CheckAll(std::string_view data, Span* top, MemberSink sink = {});
// The common case of those checks in one quick pass: a top-level object
// whose keys and string values are plain (no escapes, plain ASCII). True
// when data is such an object with valid syntax (sink told its members as
// CheckFirst and CheckAll tell them); false for anything else, valid or not,
// after which the full check is to be made (with a fresh sink: this one may
// have been told some members).
bool CheckPlainObject(std::string_view data, bool first_only, Span* top, MemberSink sink);

// How a key compares with a field's key of the same length: 0 different,
// 1 equal, 2 equal only without regard to ASCII letter case.
constexpr int CompareKey(std::string_view key, std::string_view field) {
  bool exact = true;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a == b) continue;
    exact = false;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return 0;
  }
  return exact ? 1 : 2;
}

// ---- codecs ---------------------------------------------------------------

struct ReadContext {
  // The key of a record field being read, linked to the keys above it; kept
  // on the stack of the readers, made into a text only for an error.
  struct PathKey {
    std::string_view key;
    const PathKey* up;
  };
  std::string_view struct_name;   // innermost record being read
  const PathKey* path = nullptr;  // the keys from the top-level record down
  Error first;                    // first type error
};

// Records a type error for the value s unless one was recorded before.
void TypeError(ReadContext& ctx, const Text& t, const Span& s, const std::string& go_type);

template <class T, class = void>
struct Codec;

template <class T, class = void>
struct IsJsonRecord : std::false_type {};

// A JSON null makes a list, map, reference or any-value absent and leaves
// every other value as it is.
template <class T>
void ReadNull(T&) {}
template <class T>
void ReadNull(std::vector<T>& v) {
  v.clear();
}
template <class K, class V>
void ReadNull(std::map<K, V>& v) {
  v.clear();
}
template <class T>
void ReadNull(std::optional<T>& v) {
  v.reset();
}
template <class T>
void ReadNull(std::shared_ptr<T>& v) {
  v.reset();
}
inline void ReadNull(Value& v) { v = nullptr; }
template <class T>
struct IsJsonRecord<T, std::void_t<decltype(T::quarn_fields())>> : std::true_type {};

template <>
struct Codec<bool> {
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool Empty(bool v) { return !v; }
  static void Read(const Text& t, const Span& in, bool& v, ReadContext& ctx) {
    if (t[in.at] == 't' || t[in.at] == 'f') {
      v = t[in.at] == 't';
    } else {
      TypeError(ctx, t, in, "bool");
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(std::string& out, T v) { out += std::to_string(v); }
  static bool Empty(T v) { return v == 0; }
  static void Read(const Text& t, const Span& in, T& v, ReadContext& ctx) {
    // The common case without a document: a few digits, no sign.
    if (in.end - in.at <= 18 && t[in.at] >= '0' && t[in.at] <= '9') {
      uint64_t u = 0;
      std::size_t i = in.at;
      for (; i < in.end && t[i] >= '0' && t[i] <= '9'; ++i) u = u * 10 + static_cast<uint64_t>(t[i] - '0');
      if (i == in.end && u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        v = static_cast<T>(u);
        return;
      }
    }
    if (t.IsNumber(in)) {
      Value j = t.Number(in);
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          v = static_cast<T>(u);
          return;
        }
      } else if (j.is_number_integer()) {
        int64_t s = j.get<int64_t>();
        if (s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (s < 0 || static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
          v = static_cast<T>(s);
          return;
        }
      }
    }
    TypeError(ctx, t, in, GoTypeName<T>());
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(std::string& out, T v) {
    if constexpr (sizeof(T) == 4) {
      out += FormatFloat32(v);
    } else {
      out += FormatFloat(static_cast<double>(v));
    }
  }
  static bool Empty(T v) { return v == 0; }
  static void Read(const Text& t, const Span& in, T& v, ReadContext& ctx) {
    if (t.IsNumber(in)) {
      v = t.Number(in).get<T>();
    } else {
      TypeError(ctx, t, in, GoTypeName<T>());
    }
  }
};

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { AppendString(out, v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Read(const Text& t, const Span& in, std::string& v, ReadContext& ctx) {
    if (t[in.at] == '"') {
      t.String(in, v);
    } else {
      TypeError(ctx, t, in, "string");
    }
  }
};

template <>
struct Codec<Value> {
  static void Write(std::string& out, const Value& v) { WriteValue(out, v); }
  static bool Empty(const Value& v) { return v.is_null(); }
  static void Read(const Text& t, const Span& in, Value& v, ReadContext&) { v = t.Document(in); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(std::string& out, const std::vector<T>& v) {
    if (v.empty()) {
      out += "null";
      return;
    }
    WriteItems(out, v);
  }
  static void WriteItems(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::Write(out, v[i]);
    }
    out += ']';
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Read(const Text& t, const Span& in, std::vector<T>& v, ReadContext& ctx) {
    if (t[in.at] != '[') {
      TypeError(ctx, t, in, GoTypeName<std::vector<T>>());
      return;
    }
    v.clear();
    t.ForEachElement(in.at, [&](const Span& item) {
      v.emplace_back();
      if (!t.IsNull(item)) Codec<T>::Read(t, item, v.back(), ctx);
    });
  }
};

// The members of an object with each key once: in the order of its first
// appearance, with the value of its last (a repeated key: the last one wins).
// A key is a view of the text, or of a string in decoded when it has escapes.
struct KeyedValue {
  std::string_view key;
  Span value;
};
std::vector<KeyedValue> UniqueMembers(const Text& t, std::size_t at, std::forward_list<std::string>& decoded);

template <class T>
struct Codec<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static void Write(std::string& out, const M& m) {
    if (m.empty()) {
      out += "null";
      return;
    }
    WriteItems(out, m);
  }
  static void WriteItems(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      Codec<T>::Write(out, v);
    }
    out += '}';
  }
  static bool Empty(const M& m) { return m.empty(); }
  static void Read(const Text& t, const Span& in, M& m, ReadContext& ctx) {
    if (t[in.at] != '{') {
      TypeError(ctx, t, in, GoTypeName<M>());
      return;
    }
    // Mostly a new map and keys that do not repeat: each member is read into
    // its entry as it comes, with no room taken beside the map.
    if (m.empty()) {
      Error before = ctx.first;
      bool repeated = false;
      std::string scratch;
      t.ForEachMember(in.at, [&](const Text::Member& member) {
        if (repeated) return;
        auto [entry, fresh] = m.try_emplace(std::string(t.Key(member, scratch)));
        repeated = !fresh;
        if (fresh && !t.IsNull(member.value)) Codec<T>::Read(t, member.value, entry->second, ctx);
      });
      if (!repeated) return;
      // A value that a later key replaces is not read at all: again, the long way.
      m.clear();
      ctx.first = before;
    }
    std::forward_list<std::string> decoded;
    for (const KeyedValue& item : UniqueMembers(t, in.at, decoded)) {
      T value{};
      if (!t.IsNull(item.value)) Codec<T>::Read(t, item.value, value, ctx);
      m.insert_or_assign(std::string(item.key), std::move(value));
    }
  }
};

// Optional lists and maps: absent is null, present-but-empty is [] or {}.
template <class T>
struct Codec<std::optional<std::vector<T>>> {
  using O = std::optional<std::vector<T>>;
  static void Write(std::string& out, const O& v) {
    if (!v) {
      out += "null";
    } else {
      Codec<std::vector<T>>::WriteItems(out, *v);
    }
  }
  static bool Empty(const O& v) { return !v || v->empty(); }
  static void Read(const Text& t, const Span& in, O& v, ReadContext& ctx) {
    std::vector<T> items;
    Codec<std::vector<T>>::Read(t, in, items, ctx);
    if (t[in.at] == '[') v = std::move(items);
  }
};

template <class T>
struct Codec<std::optional<std::map<std::string, T>>> {
  using O = std::optional<std::map<std::string, T>>;
  static void Write(std::string& out, const O& v) {
    if (!v) {
      out += "null";
    } else {
      Codec<std::map<std::string, T>>::WriteItems(out, *v);
    }
  }
  static bool Empty(const O& v) { return !v || v->empty(); }
  static void Read(const Text& t, const Span& in, O& v, ReadContext& ctx) {
    if (t[in.at] != '{') {
      TypeError(ctx, t, in, GoTypeName<std::map<std::string, T>>());
      return;
    }
    if (!v) v.emplace();
    Codec<std::map<std::string, T>>::Read(t, in, *v, ctx);
  }
};

// References that may be absent.
template <class P, class T>
struct RefCodec {
  static void Write(std::string& out, const P& v) {
    if (!v) {
      out += "null";
    } else {
      Codec<T>::Write(out, *v);
    }
  }
  static bool Empty(const P& v) { return !v; }
};

template <class T>
struct Codec<std::shared_ptr<T>> : RefCodec<std::shared_ptr<T>, T> {
  static void Read(const Text& t, const Span& in, std::shared_ptr<T>& v, ReadContext& ctx) {
    if (!v) v = std::make_shared<T>();
    Codec<T>::Read(t, in, *v, ctx);
  }
};

template <class T>
struct OptionalCodec : RefCodec<std::optional<T>, T> {
  static void Read(const Text& t, const Span& in, std::optional<T>& v, ReadContext& ctx) {
    if (!v) v.emplace();
    Codec<T>::Read(t, in, *v, ctx);
  }
};

// std::optional of a record or a scalar (the vector/map forms are above).
template <class T>
struct Codec<std::optional<T>,
             std::enable_if_t<IsJsonRecord<T>::value || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>>>
    : OptionalCodec<T> {};

template <class T>
struct Codec<T, std::enable_if_t<IsJsonRecord<T>::value>> {
  static constexpr std::size_t kFields = std::tuple_size_v<decltype(T::quarn_fields())>;

  static void Write(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            using M = std::remove_cv_t<std::remove_reference_t<decltype(v.*(field.member))>>;
            const M& value = v.*(field.member);
            if ((field.flags & kOmitEmpty) && Codec<M>::Empty(value)) return;
            if (!first) out += ',';
            first = false;
            AppendString(out, field.key);
            out += ':';
            Codec<M>::Write(out, value);
          };
          (one(f), ...);
        },
        T::quarn_fields());
    out += '}';
  }
  static bool Empty(const T&) { return false; }

  // Which value each field reads: the value of the key equal to the field's
  // own (the last one when the key repeats), else of the first key equal to
  // it without regard to ASCII letter case (again with the value of that
  // key's last appearance). Told the members of an object one by one.
  class Matcher {
   public:
    void Match(const Text& t, const Text::Member& m) {
      const auto& keys = kTable.keys;
      // Mostly the key is the next field's own, as written.
      if (m.expected) {
        exact_[next_] = m.value;
        Advance(next_);
        return;
      }
      std::string_view key = m.plain ? m.raw_key : t.Key(m, scratch_);
      // With fields that differ even without regard to case, a key matches
      // one field at most: the search ends there, and starts at the field
      // after the last one found, as keys mostly come in declared order.
      std::size_t start = kTable.distinct ? next_ : 0;
      for (std::size_t k = 0; k < kFields; ++k) {
        std::size_t n = start + k < kFields ? start + k : start + k - kFields;
        // most keys differ from a field's in length or first letter
        if (key.size() != keys[n].size() || (!key.empty() && ((key[0] ^ keys[n][0]) & ~0x20) != 0)) continue;
        int same = CompareKey(key, keys[n]);
        if (same == 0) continue;
        if (kTable.distinct) Advance(n);
        if (same == 1) {
          exact_[n] = m.value;
        } else if (!Found(folded_[n])) {
          folded_[n] = m.value;
          if (m.plain) {
            folded_key_[n] = key;
          } else {
            decoded_.push_front(std::string(key));
            folded_key_[n] = decoded_.front();
          }
        } else if (key == folded_key_[n]) {
          folded_[n] = m.value;
        }
        if (kTable.distinct) return;
      }
    }
    Matcher() {
      if constexpr (kFields > 0) expected_ = kTable.keys[0];
    }
    // The key expected next when the keys allow it (see MemberSink), else null.
    const std::string_view* Expected() const {
      return kFields > 0 && kTable.distinct && kTable.plain ? &expected_ : nullptr;
    }
    // The value of field n, or null.
    const Span* Value(std::size_t n) const {
      if (Found(exact_[n])) return &exact_[n];
      if (Found(folded_[n])) return &folded_[n];
      return nullptr;
    }

   private:
    // The fields' keys, whether no two of them are equal without regard
    // to ASCII letter case, and whether all are plain (as a JSON string's
    // text, without escapes).
    struct Keys {
      std::array<std::string_view, kFields> keys;
      bool distinct = true;
      bool plain = true;
      constexpr Keys()
          : keys(std::apply([](const auto&... f) { return std::array<std::string_view, kFields>{f.key...}; },
                            T::quarn_fields())) {
        for (std::size_t a = 0; a < kFields; ++a) {
          for (std::size_t b = a + 1; b < kFields; ++b) {
            if (keys[a].size() == keys[b].size() && CompareKey(keys[a], keys[b]) != 0) distinct = false;
          }
          for (char c : keys[a]) {
            auto u = static_cast<unsigned char>(c);
            if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) plain = false;
          }
        }
      }
    };
    static constexpr Keys kTable{};
    // The search for the next key starts after field n.
    void Advance(std::size_t n) {
      next_ = n + 1 < kFields ? n + 1 : 0;
      if constexpr (kFields > 0) expected_ = kTable.keys[next_];
    }
    static bool Found(const Span& s) { return s.end != 0; }  // a value has at least one byte
    std::array<Span, kFields> exact_{};
    std::array<Span, kFields> folded_{};
    std::array<std::string_view, kFields> folded_key_{};  // the key that matched without case
    std::size_t next_ = 0;                                // where the search for the next key starts
    std::string_view expected_;                           // the key of field next_
    std::string scratch_;
    std::forward_list<std::string> decoded_;  // keys with escapes that matched without case
  };

  static void Read(const Text& t, const Span& in, T& v, ReadContext& ctx) {
    if (t[in.at] != '{') {
      TypeError(ctx, t, in, std::string(T::quarn_type_name()));
      return;
    }
    Matcher matcher;
    t.ForEachMember(in.at, [&](const Text::Member& m) { matcher.Match(t, m); });
    Assign(t, matcher, v, ctx);
  }

  // Reads the fields, in their declared order, from the values the matcher
  // chose.
  static void Assign(const Text& t, const Matcher& matcher, T& v, ReadContext& ctx) {
    constexpr std::string_view struct_name = [] {
      std::string_view name = T::quarn_type_name();
      auto dot = name.rfind('.');
      return dot == std::string_view::npos ? name : name.substr(dot + 1);
    }();
    std::string_view saved_struct = ctx.struct_name;
    ctx.struct_name = struct_name;
    std::size_t n = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            using M = std::remove_cv_t<std::remove_reference_t<decltype(v.*(field.member))>>;
            const Span* item = matcher.Value(n++);
            if (item == nullptr) return;
            if (t.IsNull(*item)) {
              ReadNull(v.*(field.member));
              return;
            }
            // Go names the innermost record and the keys from the top
            ReadContext::PathKey here{field.key, ctx.path};
            ctx.path = &here;
            Codec<M>::Read(t, *item, v.*(field.member), ctx);
            ctx.path = here.up;
          };
          (one(f), ...);
        },
        T::quarn_fields());
    ctx.struct_name = saved_struct;
  }
};

// ---- top level ------------------------------------------------------------

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Codec<T>::Write(out, v);
  return out;
}

template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return Indent(Marshal(v), prefix, indent);
}

// Reads the checked value top of data into out.
template <class T>
Error ReadChecked(std::string_view data, const Span& top, T& out) {
  Text t(data);
  if (t.IsNull(top)) {
    ReadNull(out);
    return Error();
  }
  ReadContext ctx;
  Codec<T>::Read(t, top, out, ctx);
  return ctx.first;
}

// Checks data (its first value only when first_only) and reads it into out.
// A record at the top has its members matched while the syntax is checked.
template <class T>
Error CheckAndRead(std::string_view data, bool first_only, T& out) {
  Span top;
  if constexpr (IsJsonRecord<T>::value) {
    typename Codec<T>::Matcher matcher;
    MemberSink sink{[](void* m, const Text& t, const Text::Member& member) {
                      static_cast<typename Codec<T>::Matcher*>(m)->Match(t, member);
                    },
                    &matcher, matcher.Expected()};
    if (!CheckPlainObject(data, first_only, &top, sink)) {
      matcher = typename Codec<T>::Matcher();
      if (Error err = first_only ? CheckFirst(data, &top, sink) : CheckAll(data, &top, sink)) return err;
    }
    Text t(data);
    if (t.IsNull(top)) return Error();
    ReadContext ctx;
    if (t[top.at] != '{') {
      TypeError(ctx, t, top, std::string(T::quarn_type_name()));
    } else {
      Codec<T>::Assign(t, matcher, out, ctx);
    }
    return ctx.first;
  } else {
    if (Error err = first_only ? CheckFirst(data, &top) : CheckAll(data, &top)) return err;
    return ReadChecked(data, top, out);
  }
}

// Reads data, which must be exactly one JSON value, into out.
template <class T>
Error Unmarshal(std::string_view data, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    Value j;
    if (Error err = ParseAll(data, j)) return err;
    out = std::move(j);
    return Error();
  } else {
    return CheckAndRead(data, false, out);
  }
}

// Reads the first JSON value of data into out; what follows is not read.
template <class T>
Error Decode(std::string_view data, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    Value j;
    if (Error err = ParseFirst(data, j)) return err;
    out = std::move(j);
    return Error();
  } else {
    return CheckAndRead(data, true, out);
  }
}

}  // namespace core::json

namespace core {
// Formatting support for "any JSON value" (printed as its JSON text).
template <>
struct Printer<json::Value> {
  static void Print(const json::Value& v, std::string& out, const FmtSpec& s) {
    std::string text;
    json::WriteValue(text, v);
    fmtdetail::PrintString(text, out, s);
  }
  static std::string Name() { return "interface {}"; }
};
}  // namespace core
