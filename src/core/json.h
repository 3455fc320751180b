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

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

#define QUARN_RECORD(Type, TypeName, ...)                                   \
  static std::string_view quarn_type_name() { return TypeName; }            \
  static auto quarn_fields() {                                              \
    using quarn_self = Type;                                                \
    return std::make_tuple(__VA_ARGS__);                                    \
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

// ---- codecs ---------------------------------------------------------------

struct ReadContext {
  std::string struct_name;  // innermost record being read
  std::string field_path;   // keys from the top-level record down
  Error first;              // first type error
};

std::string KindOf(const Value& v);
void TypeError(ReadContext& ctx, const Value& v, const std::string& go_type);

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
  static void Read(const Value& j, bool& v, ReadContext& ctx) {
    if (j.is_boolean()) {
      v = j.get<bool>();
    } else {
      TypeError(ctx, j, "bool");
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(std::string& out, T v) { out += std::to_string(v); }
  static bool Empty(T v) { return v == 0; }
  static void Read(const Value& j, T& v, ReadContext& ctx) {
    if (j.is_number_integer() || j.is_number_unsigned()) {
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          v = static_cast<T>(u);
          return;
        }
      } else {
        int64_t s = j.get<int64_t>();
        if (s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (s < 0 || static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
          v = static_cast<T>(s);
          return;
        }
      }
    }
    TypeError(ctx, j, GoTypeName<T>());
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
  static void Read(const Value& j, T& v, ReadContext& ctx) {
    if (j.is_number()) {
      v = j.get<T>();
    } else {
      TypeError(ctx, j, GoTypeName<T>());
    }
  }
};

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { AppendString(out, v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Read(const Value& j, std::string& v, ReadContext& ctx) {
    if (j.is_string()) {
      v = j.get<std::string>();
    } else {
      TypeError(ctx, j, "string");
    }
  }
};

template <>
struct Codec<Value> {
  static void Write(std::string& out, const Value& v) { WriteValue(out, v); }
  static bool Empty(const Value& v) { return v.is_null(); }
  static void Read(const Value& j, Value& v, ReadContext&) { v = j; }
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
  static void Read(const Value& j, std::vector<T>& v, ReadContext& ctx) {
    if (!j.is_array()) {
      TypeError(ctx, j, GoTypeName<std::vector<T>>());
      return;
    }
    v.clear();
    v.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!j[i].is_null()) Codec<T>::Read(j[i], v[i], ctx);
    }
  }
};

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
  static void Read(const Value& j, M& m, ReadContext& ctx) {
    if (!j.is_object()) {
      TypeError(ctx, j, GoTypeName<M>());
      return;
    }
    for (const auto& [k, item] : j.items()) {
      T value{};
      if (!item.is_null()) Codec<T>::Read(item, value, ctx);
      m[k] = std::move(value);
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
  static void Read(const Value& j, O& v, ReadContext& ctx) {
    std::vector<T> items;
    Codec<std::vector<T>>::Read(j, items, ctx);
    if (j.is_array()) v = std::move(items);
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
  static void Read(const Value& j, O& v, ReadContext& ctx) {
    if (!j.is_object()) {
      TypeError(ctx, j, GoTypeName<std::map<std::string, T>>());
      return;
    }
    if (!v) v.emplace();
    Codec<std::map<std::string, T>>::Read(j, *v, ctx);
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
  static void Read(const Value& j, std::shared_ptr<T>& v, ReadContext& ctx) {
    if (!v) v = std::make_shared<T>();
    Codec<T>::Read(j, *v, ctx);
  }
};

template <class T>
struct OptionalCodec : RefCodec<std::optional<T>, T> {
  static void Read(const Value& j, std::optional<T>& v, ReadContext& ctx) {
    if (!v) v.emplace();
    Codec<T>::Read(j, *v, ctx);
  }
};

// std::optional of a record or a scalar (the vector/map forms are above).
template <class T>
struct Codec<std::optional<T>, std::enable_if_t<IsJsonRecord<T>::value || std::is_arithmetic_v<T> ||
                                                std::is_same_v<T, std::string>>> : OptionalCodec<T> {};

template <class T>
struct Codec<T, std::enable_if_t<IsJsonRecord<T>::value>> {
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
  static void Read(const Value& j, T& v, ReadContext& ctx) {
    if (!j.is_object()) {
      TypeError(ctx, j, std::string(T::quarn_type_name()));
      return;
    }
    std::string saved_struct = ctx.struct_name;
    std::string saved_path = ctx.field_path;
    std::string name(T::quarn_type_name());
    auto dot = name.rfind('.');
    ctx.struct_name = dot == std::string::npos ? name : name.substr(dot + 1);
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            using M = std::remove_cv_t<std::remove_reference_t<decltype(v.*(field.member))>>;
            const Value* item = FindKey(j, field.key);
            if (item == nullptr) return;
            if (item->is_null()) {
              ReadNull(v.*(field.member));
              return;
            }
            std::string before = ctx.field_path;
            // Go names the innermost record and the keys from the top
            ctx.field_path = before.empty() ? std::string(field.key) : before + "." + std::string(field.key);
            Codec<M>::Read(*item, v.*(field.member), ctx);
            ctx.field_path = before;
          };
          (one(f), ...);
        },
        T::quarn_fields());
    ctx.struct_name = saved_struct;
    ctx.field_path = saved_path;
  }
  // Exact key first, else the first key equal without regard to ASCII case.
  static const Value* FindKey(const Value& j, std::string_view key);
};

const Value* FindKeyFold(const Value& j, std::string_view key);

template <class T>
const Value* Codec<T, std::enable_if_t<IsJsonRecord<T>::value>>::FindKey(const Value& j, std::string_view key) {
  return FindKeyFold(j, key);
}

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

template <class T>
Error FromValue(const Value& j, T& out) {
  if (j.is_null()) {
    ReadNull(out);
    return Error();
  }
  ReadContext ctx;
  Codec<T>::Read(j, out, ctx);
  return ctx.first;
}

// Reads data, which must be exactly one JSON value, into out.
template <class T>
Error Unmarshal(std::string_view data, T& out) {
  Value j;
  if (Error err = ParseAll(data, j)) return err;
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(j);
    return Error();
  } else {
    return FromValue(j, out);
  }
}

// Reads the first JSON value of data into out; what follows is not read.
template <class T>
Error Decode(std::string_view data, T& out) {
  Value j;
  if (Error err = ParseFirst(data, j)) return err;
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(j);
    return Error();
  } else {
    return FromValue(j, out);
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
