// Large and deep JSON: objects of many keys decode whole (their speed is
// measured by bench/core/json_bench), a value as deep as the reader accepts
// is written, indented and printed on a small stack, and a deep value where
// a text belongs is an error, never a text.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fmt.h"
#include "core/json.h"

namespace {

struct Pool {
  std::string Name;
  int Size = 0;
  QUARN_RECORD(Pool, "types.Pool", QUARN_FIELD(Name, "name"), QUARN_FIELD(Size, "size"));
};

struct Inspect {
  std::string Name;
  core::json::Value Private;
  QUARN_RECORD(Inspect, "types.Inspect", QUARN_FIELD(Name, "name"), QUARN_FIELD(Private, "private"));
};

// An object of n keys "k0".."k<n-1>", each with the value "v<i>"; about
// 1.6 MB for 160,000 keys.
std::string ManyKeys(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k";
    s += std::to_string(i);
    s += "\":\"v";
    s += std::to_string(i);
    s += '"';
  }
  return s + "}";
}

constexpr int kManyKeys = 160000;

TEST(JsonLimits, ObjectOfManyKeysAsDocument) {
  std::string text = ManyKeys(kManyKeys);
  ASSERT_GT(text.size(), 1500000u);
  core::json::Value v;
  ASSERT_FALSE(core::json::Unmarshal(text, v));
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kManyKeys));
  // document order is kept
  EXPECT_EQ(v.begin().key(), "k0");
  std::string last = "k";
  last += std::to_string(kManyKeys - 1);
  EXPECT_EQ((--v.end()).key(), last);
  EXPECT_EQ(v["k123456"], "v123456");
}

TEST(JsonLimits, ObjectOfManyKeysAsMap) {
  std::string text = ManyKeys(kManyKeys);
  std::map<std::string, std::string> m;
  ASSERT_FALSE(core::json::Unmarshal(text, m));
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kManyKeys));
  EXPECT_EQ(m["k99999"], "v99999");
}

TEST(JsonLimits, ObjectOfManyKeysAsRecord) {
  // the record's own keys come last, one of them without regard to case
  std::string text = ManyKeys(kManyKeys);
  text.back() = ',';
  text += R"("NAME":"gold","size":7})";
  Pool p;
  ASSERT_FALSE(core::json::Unmarshal(text, p));
  EXPECT_EQ(p.Name, "gold");
  EXPECT_EQ(p.Size, 7);
}

// Many keys, each of them twice: the first place and the last value, in the
// document, a map and a record alike.
TEST(JsonLimits, RepeatedKeysInALargeObject) {
  const int n = 1000;
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) {
      if (round || i) text += ',';
      text += "\"k";
      text += std::to_string(i);
      text += "\":";
      text += std::to_string(round * n + i);
    }
  }
  text += R"(,"size":1,"Size":2,"size":3})";
  core::json::Value v;
  ASSERT_FALSE(core::json::Unmarshal(text, v));
  ASSERT_EQ(v.size(), static_cast<std::size_t>(n + 2));
  auto it = v.begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(it.value(), n);
  EXPECT_EQ(v["k999"], 2 * n - 1);
  std::map<std::string, int> m;
  ASSERT_FALSE(core::json::Unmarshal(text, m));
  EXPECT_EQ(m.size(), static_cast<std::size_t>(n + 2));
  EXPECT_EQ(m["k0"], n);
  EXPECT_EQ(m["size"], 3);
  Pool p;
  ASSERT_FALSE(core::json::Unmarshal(text, p));
  EXPECT_EQ(p.Size, 3);
}

// Runs f on a thread with a stack of the given size.
void OnSmallStack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The deepest value the reader accepts: a record (one level) whose member
// holds lists nested 9,999 deep. 256 KiB of stack holds no recursion of
// that depth.
TEST(JsonLimits, DeepestValueIsReadWrittenAndPrintedIndented) {
  const int lists = 9999;
  std::string text = "{\"name\":\"p\",\"private\":";
  text.append(lists, '[').append(lists, ']') += '}';
  std::string error, compact, indented, printed;
  OnSmallStack(256 * 1024, [&] {
    Inspect rec;
    error = core::json::Unmarshal(text, rec).message();
    compact = core::json::Marshal(rec);
    indented = core::json::MarshalIndent(rec, "", "\t");
    printed = core::Sprintf("%v", rec.Private);
  });
  ASSERT_EQ(error, "");
  EXPECT_EQ(compact, text);
  EXPECT_EQ(printed, std::string(lists, '[') + std::string(lists, ']'));
  // each list opens on the line of its parent and closes on a line of its
  // own, indented one tab per level; the innermost stays "[]"
  std::string want = "{\n\t\"name\": \"p\",\n\t\"private\": ";
  for (int d = 1; d < lists; ++d) {
    want += "[\n";
    want.append(static_cast<std::size_t>(d + 1), '\t');
  }
  want += "[]";
  for (int d = lists - 1; d >= 1; --d) {
    want += '\n';
    want.append(static_cast<std::size_t>(d), '\t');
    want += ']';
  }
  want += "\n}";
  EXPECT_EQ(indented.size(), want.size());
  EXPECT_TRUE(indented == want);

  // one level more is refused
  std::string deeper = "{\"private\":";
  deeper.append(lists + 1, '[').append(lists + 1, ']') += '}';
  Inspect rec;
  EXPECT_EQ(core::json::Unmarshal(deeper, rec).message(), "invalid character '[' exceeded max depth");
}

TEST(JsonLimits, DeepDocumentOfRecordsIsWrittenOnASmallStack) {
  // objects this time, each with a sibling key, so that sorting applies
  const int depth = 10000;
  std::string text;
  for (int d = 0; d < depth - 1; ++d) text += "{\"z\":0,\"a\":";
  text += "{}";
  for (int d = 0; d < depth - 1; ++d) text += "}";
  std::string error, written;
  OnSmallStack(256 * 1024, [&] {
    core::json::Value v;
    error = core::json::Unmarshal(text, v).message();
    core::json::WriteValue(written, v);
  });
  ASSERT_EQ(error, "");
  std::string want;
  for (int d = 0; d < depth - 1; ++d) want += "{\"a\":";
  want += "{}";
  for (int d = 0; d < depth - 1; ++d) want += ",\"z\":0}";
  EXPECT_TRUE(written == want);
}

struct Named {
  std::string Name;
  QUARN_RECORD(Named, "types.Named", QUARN_FIELD(Name, "name"));
};

struct Holder {
  std::string Name;
  Named Inner;
  std::map<std::string, std::string> Opts;
  std::vector<std::string> List;
  QUARN_RECORD(Holder, "types.Holder", QUARN_FIELD(Name, "name"), QUARN_FIELD(Inner, "inner"),
               QUARN_FIELD(Opts, "opts"), QUARN_FIELD(List, "list"));
};

// n lists or records, one inside the other, around a number.
std::string Nested(int n, bool records) {
  std::string s;
  for (int i = 0; i < n; ++i) s += records ? "{\"a\":" : "[";
  s += '1';
  for (int i = 0; i < n; ++i) s += records ? '}' : ']';
  return s;
}

// A list or record where a text belongs is the type error of any other wrong
// kind, however deep it is within the depth limit, and past the limit the
// reader's depth error; either way the request is refused, and a field that
// held a text keeps it.
TEST(JsonLimits, ADeepValueWhereATextBelongsIsAnError) {
  constexpr int kLimit = 10000;
  struct Place {
    const char* name;
    std::string before, after;
    int outer;  // lists and records around the value
    std::string field;
  };
  const Place places[] = {
      {"record field", R"({"list":["x"],"name":)", "}", 1, "Holder.name"},
      {"field of an inner record", R"({"inner":{"name":)", "}}", 2, "Named.inner.name"},
      {"map value", R"({"opts":{"k":)", "}}", 2, "Holder.opts"},
      {"list element", R"({"list":[)", "]}", 2, "Holder.list"},
  };
  for (const Place& p : places) {
    for (bool records : {false, true}) {
      for (int depth : {1, kLimit - p.outer, kLimit - p.outer + 1}) {
        for (bool first_only : {false, true}) {
          SCOPED_TRACE(core::Sprintf("%s, %s %d deep, %s", p.name, records ? "records" : "lists", depth,
                                     first_only ? "Decode" : "Unmarshal"));
          std::string text = p.before + Nested(depth, records) + p.after;
          Holder h;
          h.Name = h.Inner.Name = "kept";
          core::Error err = first_only ? core::json::Decode(text, h) : core::json::Unmarshal(text, h);
          if (depth + p.outer <= kLimit) {
            EXPECT_EQ(err.message(), core::Sprintf("json: cannot unmarshal %s into Go struct field %s of type string",
                                                   records ? "object" : "array", p.field));
          } else {
            EXPECT_EQ(err.message(), core::Sprintf("invalid character '%s' exceeded max depth", records ? "{" : "["));
          }
          EXPECT_EQ(h.Name, "kept");
          EXPECT_EQ(h.Inner.Name, "kept");
        }
      }
    }
  }
  // A text that holds brackets is a text, as deep as they go.
  Holder h;
  std::string brackets = std::string(2 * kLimit, '[') + std::string(2 * kLimit, ']');
  ASSERT_FALSE(core::json::Unmarshal("{\"name\":\"" + brackets + "\"}", h));
  EXPECT_EQ(h.Name, brackets);
}

}  // namespace
