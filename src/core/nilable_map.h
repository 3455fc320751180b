// A map with text keys that may be absent, as a map field of the API records
// is on the wire: JSON null (absent) and {} (present, empty) are different
// values, and both are kept through reading and writing.
//
// Reading an absent map finds nothing, as reading an empty one; any write
// makes it present. JSON: absent is written as null, present as an object
// (also when empty); null reads as absent. Formatting: %v prints either as
// "map[...]"; %#v prints an absent map as "map[string]string(nil)" and a
// present one as "map[string]string{...}".
//
// Plain value type: not synchronised; copy it like a std::map.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "core/fmt.h"
#include "core/json.h"

namespace core {

template <class V>
class NilableMap {
 public:
  using Map = std::map<std::string, V>;
  using value_type = typename Map::value_type;
  using const_iterator = typename Map::const_iterator;

  NilableMap() = default;                              // absent
  NilableMap(Map items) : items_(std::move(items)) {}  // NOLINT: a map converts to a present one
  NilableMap(std::initializer_list<value_type> items) : items_(Map(items)) {}
  // A present map without entries.
  static NilableMap Empty() { return NilableMap(Map{}); }

  bool Absent() const { return !items_.has_value(); }
  // The entries; an absent map has none.
  const Map& Items() const { return items_ ? *items_ : EmptyMap(); }

  const_iterator begin() const { return Items().begin(); }
  const_iterator end() const { return Items().end(); }
  const_iterator find(const std::string& key) const { return Items().find(key); }
  std::size_t count(const std::string& key) const { return Items().count(key); }
  const V& at(const std::string& key) const { return Items().at(key); }
  std::size_t size() const { return Items().size(); }
  bool empty() const { return Items().empty(); }

  // Writing makes the map present.
  V& operator[](const std::string& key) { return Present()[key]; }
  void insert_or_assign(const std::string& key, V value) { Present().insert_or_assign(key, std::move(value)); }
  // Removing keeps presence: an emptied map stays present.
  std::size_t erase(const std::string& key) { return items_ ? items_->erase(key) : 0; }
  void clear() {
    if (items_) items_->clear();
  }
  // Back to absent.
  void reset() { items_.reset(); }

  // The JSON codec works on the optional form.
  std::optional<Map>& optional() { return items_; }
  const std::optional<Map>& optional() const { return items_; }

  friend bool operator==(const NilableMap& a, const NilableMap& b) { return a.items_ == b.items_; }

 private:
  static const Map& EmptyMap() {
    static const Map empty;
    return empty;
  }
  Map& Present() {
    if (!items_) items_.emplace();
    return *items_;
  }

  std::optional<Map> items_;
};

// A JSON null in a record field makes the map absent (found by argument-
// dependent lookup from the record reader).
template <class V>
void ReadNull(NilableMap<V>& m) {
  m.reset();
}

template <class V>
struct Printer<NilableMap<V>> {
  static void Print(const NilableMap<V>& m, std::string& out, const FmtSpec& s) {
    if (m.Absent() && s.sharp_v) {
      out += Name();
      out += "(nil)";
      return;
    }
    Printer<typename NilableMap<V>::Map>::Print(m.Items(), out, s);
  }
  static std::string Name() { return Printer<typename NilableMap<V>::Map>::Name(); }
};

namespace json {

template <class V>
struct Codec<NilableMap<V>> {
  using O = std::optional<typename NilableMap<V>::Map>;
  static void Write(std::string& out, const NilableMap<V>& m) { Codec<O>::Write(out, m.optional()); }
  static bool Empty(const NilableMap<V>& m) { return m.empty(); }
  static void Read(const Text& t, const Span& in, NilableMap<V>& m, ReadContext& ctx) {
    Codec<O>::Read(t, in, m.optional(), ctx);
  }
};

}  // namespace json
}  // namespace core
