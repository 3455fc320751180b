// Printf-style formatting with the placeholders and value forms that the
// system's texts use (they follow Go's fmt package):
//   %s %d %x %X %o %b %c %q %v %+v %#v %f %e %g %t %T %p %%, flags "-+# 0",
//   width and precision (also "*").
// %v prints a value in its plain form: an error as its message, an absent
// value as <nil>, a list as "[a b]", a map as "map[k:v]" in key order, a
// record as "{a b}" ("&{a b}" through a pointer or optional), %+v with field
// names, %#v in a literal-like form with type names.
//
// The format must be a literal of the program: outside text is never used as
// a format (pass it as an argument of "%s").
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"

namespace core {

struct FmtSpec {
  char verb = 'v';
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  bool plus_v = false;   // %+v: field names
  bool sharp_v = false;  // %#v: literal form
  int width = -1;
  int prec = -1;
};

// Printing of the basic kinds; composite printers are built from them.
namespace fmtdetail {
void PrintBool(bool v, std::string& out, const FmtSpec& s);
void PrintInt(int64_t v, std::string& out, const FmtSpec& s);
void PrintUint(uint64_t v, std::string& out, const FmtSpec& s);
void PrintFloat(double v, std::string& out, const FmtSpec& s);
void PrintFloat32(float v, std::string& out, const FmtSpec& s);
void PrintString(std::string_view v, std::string& out, const FmtSpec& s);
void PrintError(const Error& e, std::string& out, const FmtSpec& s);
void PrintNil(std::string& out, const FmtSpec& s);
void BadVerb(std::string& out, const FmtSpec& s, std::string_view type_name, const std::string& plain);
}  // namespace fmtdetail

// Go's shortest 'g' form of a float ("1e+06", "0.5"), as %v prints it.
std::string FormatFloatG(double v);
// The same for a float32 (the shortest text that reads back as that float32).
std::string FormatFloatG32(float v);
// Go's strconv.Quote.
std::string Quote(std::string_view s);

template <class T, class = void>
struct Printer;  // specialised below for each printable kind

// A record is printable when it declares its fields (see core/json.h):
//   static std::string_view quarn_type_name();
//   static auto quarn_fields();   // tuple of core::json::Field
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::quarn_fields())>> : std::true_type {};

template <class T>
std::string GoTypeName();

template <class T>
void PrintValue(const T& v, std::string& out, const FmtSpec& s) {
  Printer<T>::Print(v, out, s);
}

// ---- printers -------------------------------------------------------------

template <>
struct Printer<bool> {
  static void Print(bool v, std::string& out, const FmtSpec& s) { fmtdetail::PrintBool(v, out, s); }
  static std::string Name() { return "bool"; }
};

template <class T>
struct Printer<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>>> {
  static void Print(T v, std::string& out, const FmtSpec& s) { fmtdetail::PrintInt(static_cast<int64_t>(v), out, s); }
  static std::string Name() {
    // C++ int stands for Go's int
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  }
};

template <class T>
struct Printer<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_signed_v<T>>> {
  static void Print(T v, std::string& out, const FmtSpec& s) { fmtdetail::PrintUint(static_cast<uint64_t>(v), out, s); }
  static std::string Name() {
    if constexpr (std::is_same_v<T, unsigned>) return "uint";
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
};

template <class T>
struct Printer<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Print(T v, std::string& out, const FmtSpec& s) {
    if constexpr (sizeof(T) == 4) {
      fmtdetail::PrintFloat32(v, out, s);
    } else {
      fmtdetail::PrintFloat(static_cast<double>(v), out, s);
    }
  }
  static std::string Name() { return sizeof(T) == 4 ? "float32" : "float64"; }
};

template <>
struct Printer<std::string> {
  static void Print(const std::string& v, std::string& out, const FmtSpec& s) { fmtdetail::PrintString(v, out, s); }
  static std::string Name() { return "string"; }
};
template <>
struct Printer<std::string_view> {
  static void Print(std::string_view v, std::string& out, const FmtSpec& s) { fmtdetail::PrintString(v, out, s); }
  static std::string Name() { return "string"; }
};
template <>
struct Printer<const char*> {
  static void Print(const char* v, std::string& out, const FmtSpec& s) {
    if (v == nullptr) {
      fmtdetail::PrintNil(out, s);
    } else {
      fmtdetail::PrintString(v, out, s);
    }
  }
  static std::string Name() { return "string"; }
};
template <>
struct Printer<char*> : Printer<const char*> {};
template <std::size_t N>
struct Printer<char[N]> {
  static void Print(const char (&v)[N], std::string& out, const FmtSpec& s) {
    fmtdetail::PrintString(std::string_view(v, strnlen(v, N)), out, s);
  }
  static std::string Name() { return "string"; }
};

template <>
struct Printer<Error> {
  static void Print(const Error& v, std::string& out, const FmtSpec& s) { fmtdetail::PrintError(v, out, s); }
  static std::string Name() { return "*errors.errorString"; }
};

template <>
struct Printer<std::nullptr_t> {
  static void Print(std::nullptr_t, std::string& out, const FmtSpec& s) { fmtdetail::PrintNil(out, s); }
  static std::string Name() { return "<nil>"; }
};

template <class T>
struct Printer<std::vector<T>> {
  static void Print(const std::vector<T>& v, std::string& out, const FmtSpec& s) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      // bytes print as text with %s %q %x %X, like Go's []byte
      if (s.verb == 's' || s.verb == 'q' || s.verb == 'x' || s.verb == 'X') {
        fmtdetail::PrintString(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), out, s);
        return;
      }
      if (s.sharp_v) {
        out += "[]byte{";
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i) out += ", ";
          FmtSpec hex;
          hex.verb = 'x';
          hex.sharp = true;
          fmtdetail::PrintUint(v[i], out, hex);
        }
        out += '}';
        return;
      }
    }
    if (s.sharp_v) {
      out += Name();
      out += '{';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        PrintValue(v[i], out, s);
      }
      out += '}';
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      PrintValue(v[i], out, s);
    }
    out += ']';
  }
  static std::string Name() { return "[]" + GoTypeName<T>(); }
};

template <class M, class K, class V>
struct MapPrinter {
  static void Print(const M& m, std::string& out, const FmtSpec& s) {
    std::vector<std::pair<const K*, const V*>> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.emplace_back(&kv.first, &kv.second);
    if constexpr (!std::is_same_v<M, std::map<K, V>>) {
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    bool literal = s.sharp_v;
    out += literal ? Name() + "{" : std::string("map[");
    bool first = true;
    for (const auto& [k, v] : items) {
      if (!first) out += literal ? ", " : " ";
      first = false;
      PrintValue(*k, out, s);
      out += ':';
      PrintValue(*v, out, s);
    }
    out += literal ? '}' : ']';
  }
  static std::string Name() { return "map[" + GoTypeName<K>() + "]" + GoTypeName<V>(); }
};
template <class K, class V>
struct Printer<std::map<K, V>> : MapPrinter<std::map<K, V>, K, V> {};
template <class K, class V>
struct Printer<std::unordered_map<K, V>> : MapPrinter<std::unordered_map<K, V>, K, V> {};

// A reference that may be absent: <nil>, or "&" and the record.
template <class P, class T>
struct PointerPrinter {
  static void Print(const P& p, std::string& out, const FmtSpec& s) {
    if (!p) {
      if (s.sharp_v) {
        out += '(';
        out += Name();
        out += ")(nil)";
      } else {
        fmtdetail::PrintNil(out, s);
      }
      return;
    }
    if constexpr (IsRecord<T>::value) {
      if (s.verb == 'v' || s.verb == 's') out += '&';
    }
    PrintValue(*p, out, s);
  }
  static std::string Name() {
    std::string name(1, '*');
    return name += GoTypeName<T>();
  }
};
template <class T>
struct Printer<std::optional<T>> : PointerPrinter<std::optional<T>, T> {};
template <class T>
struct Printer<std::shared_ptr<T>> : PointerPrinter<std::shared_ptr<T>, T> {};
template <class T>
struct Printer<std::unique_ptr<T>> : PointerPrinter<std::unique_ptr<T>, T> {};
template <class T>
struct Printer<T*, std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char>>> : PointerPrinter<T*, T> {};

template <class T>
struct Printer<T, std::enable_if_t<IsRecord<T>::value>> {
  static void Print(const T& v, std::string& out, const FmtSpec& s) {
    bool literal = s.sharp_v;
    if (literal) out += Name();
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!first) out += literal ? ", " : " ";
            first = false;
            if (literal || s.plus_v) {
              out += field.go_name;
              out += ':';
            }
            PrintValue(v.*(field.member), out, s);
          };
          (one(f), ...);
        },
        T::quarn_fields());
    out += '}';
  }
  static std::string Name() { return std::string(T::quarn_type_name()); }
};

template <class T>
struct Printer<T, std::enable_if_t<std::is_enum_v<T>>> {
  static void Print(T v, std::string& out, const FmtSpec& s) { fmtdetail::PrintInt(static_cast<int64_t>(v), out, s); }
  static std::string Name() { return "int"; }
};

template <class T>
std::string GoTypeName() {
  return Printer<std::remove_cv_t<T>>::Name();
}

// ---- clipped values ---------------------------------------------------------

// How much of one value a log line quotes (see Clip).
inline constexpr std::size_t kClipBytes = 1024;

// A value printed as usual, then cut after max bytes.
template <class T>
struct Clipped {
  const T& value;
  std::size_t max;
};

// For log lines that quote what a request brought (names, option values,
// bodies), which may be of any size: the value is printed as usual and,
// when that takes more than max bytes, cut at a character boundary within
// them and followed by the marker "...(N bytes)" with the length of the
// whole. Refers to v: use it within the call that prints it.
template <class T>
Clipped<T> Clip(const T& v, std::size_t max = kClipBytes) {
  return Clipped<T>{v, max};
}

namespace fmtdetail {
// Cuts what out holds from start on as Clip says.
void ClipFrom(std::string& out, std::size_t start, std::size_t max);
}  // namespace fmtdetail

template <class T>
struct Printer<Clipped<T>> {
  static void Print(const Clipped<T>& c, std::string& out, const FmtSpec& s) {
    std::size_t start = out.size();
    PrintValue(c.value, out, s);
    fmtdetail::ClipFrom(out, start, c.max);
  }
  static std::string Name() { return Printer<std::remove_cv_t<T>>::Name(); }
};

// ---- the argument list ----------------------------------------------------

class FmtArg {
 public:
  using PrintFn = void (*)(const void*, std::string&, const FmtSpec&);
  using NameFn = std::string (*)();
  using IntFn = bool (*)(const void*, int64_t*);
  using NilFn = bool (*)(const void*);

  template <class T>
  explicit FmtArg(const T& v)
      : ptr_(static_cast<const void*>(&v)),
        print_(
            [](const void* p, std::string& out, const FmtSpec& s) { PrintValue(*static_cast<const T*>(p), out, s); }),
        name_(&Printer<T>::Name),
        as_int_([](const void* p, int64_t* out) -> bool {
          if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            *out = static_cast<int64_t>(*static_cast<const T*>(p));
            return true;
          } else {
            (void)p;
            (void)out;
            return false;
          }
        }),
        nil_([](const void* p) -> bool {
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            (void)p;
            return true;
          } else if constexpr (std::is_same_v<T, Error>) {
            return !*static_cast<const Error*>(p);
          } else {
            (void)p;
            return false;
          }
        }) {}

  void Print(std::string& out, const FmtSpec& s) const { print_(ptr_, out, s); }
  std::string TypeName() const { return name_(); }
  bool AsInt(int64_t* out) const { return as_int_(ptr_, out); }
  // True for an absent value that Go holds as a nil interface (nil, no error).
  bool IsNil() const { return nil_(ptr_); }

 private:
  const void* ptr_;
  PrintFn print_;
  NameFn name_;
  IntFn as_int_;
  NilFn nil_;
};

std::string SprintfArgs(std::string_view format, const FmtArg* args, std::size_t n);
// Go's fmt.Sprint: operands printed with %v, a blank between two operands
// when neither is a text.
std::string SprintArgs(const FmtArg* args, const bool* is_text, std::size_t n);

template <class T>
constexpr bool IsTextArg() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  return std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> || std::is_same_v<U, const char*> ||
         std::is_same_v<U, char*> || (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>);
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, list, sizeof...(A));
  }
}

template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    const bool text[] = {IsTextArg<A>()...};
    return SprintArgs(list, text, sizeof...(A));
  }
}

namespace fmtdetail {
template <class T>
ErrorKind KindOf(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.kind();
  } else {
    (void)v;
    return ErrorKind::kUnknown;
  }
}
}  // namespace fmtdetail

// An error whose text is the formatted message (Go's fmt.Errorf). It takes
// the kind of the first Error argument that has one (an Error without a kind
// is passed over; no such argument, no kind), so that adding context to a
// failure never hides what the failure means; a later .WithKind still
// decides.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  ErrorKind kind = ErrorKind::kUnknown;
  (void)(((kind = fmtdetail::KindOf(args)) != ErrorKind::kUnknown) || ...);
  return Error::New(Sprintf(format, args...), kind);
}

}  // namespace core
