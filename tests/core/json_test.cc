/*
 * Pins down the JSON reader and writer of core/json by exact results: records declared with
 * QUARN_RECORD are marshalled, indented and read back, and the text, fields or error messages are
 * compared with literals. Filled() and kFilledJson are two forms of the same record, shared by the
 * writing and reading tests, so a change to one, or to the fields of All, must be carried into the
 * other. An error converts to true when it is set, so ASSERT_FALSE around a read means success,
 * and an empty message() means the same. Tests that walk a table of inputs read each row into a
 * fresh target, so no row depends on another.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using core::json::kOmitEmpty;

// Serves Outer both as list element and as optional reference. Its declared key is lower case, so
// the "Name" given in ReadRules is found only by the match without regard to case.
struct Inner {
  std::string Name;
  QUARN_RECORD(Inner, "types.Inner", QUARN_FIELD(Name, "name"));
};

struct Outer {
  std::string Text;
  int Count = 0;
  std::map<std::string, std::string> Opts;
  std::vector<Inner> Items;
  std::optional<Inner> Ref;
  std::string Omit;
  // The order of this list is the order of the written keys, which WriteRules relies on. Only
  // "omit" carries the flag, so it is the one key that may be missing from the output.
  QUARN_RECORD(Outer, "types.Outer", QUARN_FIELD(Text, "text"), QUARN_FIELD(Count, "count"), QUARN_FIELD(Opts, "opts"),
               QUARN_FIELD(Items, "items"), QUARN_FIELD(Ref, "ref"), QUARN_FIELD(Omit, "omit", core::json::kOmitEmpty));
};

TEST(Json, WriteRules) {
  Outer o;
  o.Text = "<a&b>";
  o.Opts = {{"z", "1"}, {"a", "2"}};
  // Items is an empty vector and Ref an unset optional, and both are written as null. The empty
  // Omit leaves no trace at all, not even its key.
  EXPECT_EQ(core::json::Marshal(o),
            R"({"text":"\u003ca\u0026b\u003e","count":0,"opts":{"a":"2","z":"1"},"items":null,"ref":null})");
}

TEST(Json, ReadRules) {
  Outer o;
  // "TEXT" still reaches the field "text", and the key that no field declares is skipped without
  // an error.
  ASSERT_FALSE(core::json::Unmarshal(R"({"TEXT":"x","count":3,"unknown":1,"items":[{"Name":"n"}]})", o));
  EXPECT_EQ(o.Text, "x");
  EXPECT_EQ(o.Count, 3);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "n");
  Outer bad;
  auto err = core::json::Unmarshal(R"({"count":"3"})", bad);
  // The message names the record as "Outer" without the "types." of its declaration, followed by
  // the key as declared.
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into Go struct field Outer.count of type int");
  Outer first;
  // Decode stops at the end of the first value, so the garbage is not an error here. Unmarshal
  // refuses such text with "after top-level value", as the SyntaxErrors test shows.
  EXPECT_FALSE(core::json::Decode(R"({"count":1} garbage)", first));
  EXPECT_EQ(first.Count, 1);
  EXPECT_EQ(core::json::Decode("", first).message(), "EOF");
}

TEST(Json, Indent) {
  // Indent works on JSON text, not on a record. Each element gets a line of its own, but an empty
  // object stays "{}" on the line of its key.
  EXPECT_EQ(core::json::Indent(R"({"a":[1,2],"b":{}})", "", "\t"),
            "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t],\n\t\"b\": {}\n}");
}

// A record with one field of every kind the codecs know.
struct Item {
  std::string Name;
  int Size = 0;
  // A zero Size drops its key, so Item{"r", 0} is written as {"name":"r"}. The brace form used by
  // the tests fills the fields by position, so Name has to stay ahead of Size.
  QUARN_RECORD(Item, "types.Item", QUARN_FIELD(Name, "name"), QUARN_FIELD(Size, "size", kOmitEmpty));
};

// No field here is flagged with kOmitEmpty, so even a default All writes every key. The key names
// and the field types both appear in the expected error messages, where double is called float64
// and uint32_t is called uint.
struct All {
  std::string Text;
  int Int = 0;
  int64_t Big = 0;
  uint32_t U = 0;
  bool Flag = false;
  double F = 0;
  // A float is written with the shortest digits that identify it as a float: 0.1f gives 0.1, not
  // the longer digits its value has as a double.
  float F32 = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  // The optional keeps "absent" apart from "empty": unset is written as null, a present empty list
  // as []. The plain vector List cannot tell them apart and writes null when empty.
  std::optional<std::vector<int>> OptList;
  std::optional<std::map<std::string, int>> OptMap;
  std::optional<Item> Ref;
  std::shared_ptr<Item> Ptr;
  Item Embedded;
  std::vector<Item> Items;
  std::map<std::string, Item> ByName;
  core::json::Value Any;
  QUARN_RECORD(All, "types.All", QUARN_FIELD(Text, "text"), QUARN_FIELD(Int, "int"), QUARN_FIELD(Big, "big"),
               QUARN_FIELD(U, "u"), QUARN_FIELD(Flag, "flag"), QUARN_FIELD(F, "f"), QUARN_FIELD(F32, "f32"),
               QUARN_FIELD(List, "list"), QUARN_FIELD(Map, "map"), QUARN_FIELD(OptList, "optList"),
               QUARN_FIELD(OptMap, "optMap"), QUARN_FIELD(Ref, "ref"), QUARN_FIELD(Ptr, "ptr"),
               QUARN_FIELD(Embedded, "embedded"), QUARN_FIELD(Items, "items"), QUARN_FIELD(ByName, "byName"),
               QUARN_FIELD(Any, "any"));
};

// Flags all its fields with kOmitEmpty, to show what counts as empty for each kind. The exception
// is Embedded: a record held by value is written even when all its own fields are zero.
struct Omits {
  std::string Text;
  int Int = 0;
  bool Flag = false;
  double F = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::optional<std::vector<int>> OptList;
  std::optional<std::map<std::string, int>> OptMap;
  std::optional<int> OptInt;
  std::shared_ptr<Item> Ptr;
  Item Embedded;
  core::json::Value Any;
  QUARN_RECORD(Omits, "types.Omits", QUARN_FIELD(Text, "text", kOmitEmpty), QUARN_FIELD(Int, "int", kOmitEmpty),
               QUARN_FIELD(Flag, "flag", kOmitEmpty), QUARN_FIELD(F, "f", kOmitEmpty),
               QUARN_FIELD(List, "list", kOmitEmpty), QUARN_FIELD(Map, "map", kOmitEmpty),
               QUARN_FIELD(OptList, "optList", kOmitEmpty), QUARN_FIELD(OptMap, "optMap", kOmitEmpty),
               QUARN_FIELD(OptInt, "optInt", kOmitEmpty), QUARN_FIELD(Ptr, "ptr", kOmitEmpty),
               QUARN_FIELD(Embedded, "embedded", kOmitEmpty), QUARN_FIELD(Any, "any", kOmitEmpty));
};

// Each value is picked so that a wrong conversion would show in the text. The result must stay
// equal to kFilledJson, which is compared with it when writing and read back in RoundTrip.
All Filled() {
  All a;
  a.Text = "t";
  a.Int = -3;
  // This is 9223372036854775807, which a double cannot hold exactly, so a detour through floating
  // point would change its last digits.
  a.Big = std::numeric_limits<int64_t>::max();
  // Above the largest signed 32-bit value, 2147483647: handled as signed it would come out as
  // -294967296.
  a.U = 4000000000u;
  a.Flag = true;
  a.F = 1.5;
  a.F32 = 0.1f;
  a.List = {"x", "y"};
  a.Map = {{"b", "2"}, {"a", "1"}};
  // Present but empty, so it has to be written as [] and read back as a set optional.
  a.OptList = std::vector<int>{};
  a.OptMap = std::map<std::string, int>{{"k", 1}};
  a.Ref = Item{"r", 0};
  a.Ptr = std::make_shared<Item>(Item{"p", 2});
  a.Embedded = Item{"e", 5};
  a.Items = {Item{"i1", 1}, Item{"i2", 0}};
  a.ByName = {{"n", Item{"v", 0}}};
  // The keys stand in the order z, a and the list holds a "<", so the written form shows both the
  // sorting and the escaping inside a free value.
  a.Any = core::json::Value::parse(R"({"z":[1,"<"],"a":null})");
  return a;
}

// The pieces join into one line without blanks, exactly as Marshal writes it. Keys of records
// follow their declaration, those of maps and free values are sorted, and "size" is missing
// wherever it is 0.
const char kFilledJson[] =
    R"({"text":"t","int":-3,"big":9223372036854775807,"u":4000000000,"flag":true,"f":1.5,"f32":0.1,)"
    R"("list":["x","y"],"map":{"a":"1","b":"2"},"optList":[],"optMap":{"k":1},"ref":{"name":"r"},)"
    R"("ptr":{"name":"p","size":2},"embedded":{"name":"e","size":5},"items":[{"name":"i1","size":1},{"name":"i2"}],)"
    R"("byName":{"n":{"name":"v"}},"any":{"a":null,"z":[1,"\u003c"]}})";

TEST(JsonWrite, DeclaredOrderAndNulls) {
  // An unset optional, a null pointer, an empty list or map and a null value all become null.
  // Embedded is a record, not a reference, so it becomes an object, from which only the flagged
  // "size" drops out.
  EXPECT_EQ(core::json::Marshal(All{}),
            R"({"text":"","int":0,"big":0,"u":0,"flag":false,"f":0,"f32":0,"list":null,"map":null,)"
            R"("optList":null,"optMap":null,"ref":null,"ptr":null,"embedded":{"name":""},"items":null,)"
            R"("byName":null,"any":null})");
  EXPECT_EQ(core::json::Marshal(Filled()), kFilledJson);
}

TEST(JsonWrite, OmitEmpty) {
  EXPECT_EQ(core::json::Marshal(Omits{}), R"({"embedded":{"name":""}})");
  Omits o;
  o.OptList = std::vector<int>{};           // empty counts as empty
  o.OptMap = std::map<std::string, int>{};  // likewise
  o.OptInt = 0;                             // a present reference is kept
  o.Ptr = std::make_shared<Item>();         // likewise
  o.Any = core::json::Value::array();       // not null: kept
  EXPECT_EQ(core::json::Marshal(o), R"({"optInt":0,"ptr":{"name":""},"embedded":{"name":""},"any":[]})");
  // Starts again from defaults, so that none of the references set above can reach the second
  // expectation.
  o = Omits{};
  o.Text = "a";
  o.Int = -1;
  o.Flag = true;
  o.F = 0.5;
  // One empty string is still one element, so the list is kept: emptiness is judged by the number
  // of elements, not by what they hold. The same goes for the map entry below and for the list
  // holding a single 0.
  o.List = {""};
  o.Map = {{"", ""}};
  o.OptList = std::vector<int>{0};
  EXPECT_EQ(core::json::Marshal(o),
            R"({"text":"a","int":-1,"flag":true,"f":0.5,"list":[""],"map":{"":""},"optList":[0],)"
            R"("embedded":{"name":""}})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    // A std::string rather than a C string, because one input starts with a NUL byte and needs its
    // length of 3 given explicitly.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::json::Marshal(c.in), c.want) << c.want;
}

TEST(JsonWrite, Numbers) {
  struct Case {
    // Holds the finished text, not the number, since the rows marshal different C++ types and the
    // type decides the result.
    std::string got;
    std::string want;
  };
  // Floating values use plain digits from 0.000001 up to below 1e21 and an exponent outside that
  // range, so 1e20 is written out in full while 1e21 becomes 1e+21. Small exponents get no padding
  // zero (1e-7), and negative zero keeps its sign.
  const Case cases[] = {
      {core::json::Marshal(0), "0"},
      {core::json::Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {core::json::Marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {core::json::Marshal(1.5), "1.5"},
      {core::json::Marshal(100.0), "100"},
      {core::json::Marshal(-0.0), "-0"},
      {core::json::Marshal(1e20), "100000000000000000000"},
      {core::json::Marshal(1e21), "1e+21"},
      {core::json::Marshal(1e-7), "1e-7"},
      {core::json::Marshal(0.000001), "0.000001"},
      {core::json::Marshal(1.2345e-10), "1.2345e-10"},
      {core::json::Marshal(0.1 + 0.2), "0.30000000000000004"},
      {core::json::Marshal(0.1f), "0.1"},
      {core::json::Marshal(3.4e38f), "3.4e+38"},
      {core::json::Marshal(true), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonWrite, MapKeysInByteOrder) {
  // Byte order puts "B" (0x42) before "_" (0x5F) and both before "a" (0x61). The key starting with
  // 0xC3 comes last, which holds only when bytes are compared as unsigned.
  std::map<std::string, int> m = {{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}, {"aa", 5}, {"\xc3\xa9", 6}, {"z", 7}};
  EXPECT_EQ(core::json::Marshal(m), "{\"B\":3,\"_\":4,\"a\":2,\"aa\":5,\"b\":1,\"z\":7,\"\xc3\xa9\":6}");
  // any-values are written with sorted keys too, escaping included
  core::json::Value v = core::json::Value::parse(R"({"b":{"y":1,"x":2},"a":["<",true,null,1.5,-2]})");
  // Sorting applies to the keys of each object, outer and inner. The elements of the list keep
  // their places.
  EXPECT_EQ(core::json::Marshal(v), R"({"a":["\u003c",true,null,1.5,-2],"b":{"x":2,"y":1}})");
}

TEST(JsonWrite, IndentedForm) {
  All a = Filled();
  // These three changes shorten the expected text: "any" and "byName" turn into null, and "items"
  // keeps just its first record.
  a.Any = nullptr;
  a.ByName.clear();
  a.Items.resize(1);
  std::string want =
      "{\n"
      "\t\"text\": \"t\",\n"
      "\t\"int\": -3,\n"
      "\t\"big\": 9223372036854775807,\n"
      "\t\"u\": 4000000000,\n"
      "\t\"flag\": true,\n"
      "\t\"f\": 1.5,\n"
      "\t\"f32\": 0.1,\n"
      "\t\"list\": [\n"
      "\t\t\"x\",\n"
      "\t\t\"y\"\n"
      "\t],\n"
      "\t\"map\": {\n"
      "\t\t\"a\": \"1\",\n"
      "\t\t\"b\": \"2\"\n"
      "\t},\n"
      "\t\"optList\": [],\n"
      "\t\"optMap\": {\n"
      "\t\t\"k\": 1\n"
      "\t},\n"
      "\t\"ref\": {\n"
      "\t\t\"name\": \"r\"\n"
      "\t},\n"
      "\t\"ptr\": {\n"
      "\t\t\"name\": \"p\",\n"
      "\t\t\"size\": 2\n"
      "\t},\n"
      "\t\"embedded\": {\n"
      "\t\t\"name\": \"e\",\n"
      "\t\t\"size\": 5\n"
      "\t},\n"
      "\t\"items\": [\n"
      "\t\t{\n"
      "\t\t\t\"name\": \"i1\",\n"
      "\t\t\t\"size\": 1\n"
      "\t\t}\n"
      "\t],\n"
      "\t\"byName\": null,\n"
      "\t\"any\": null\n"
      "}";
  // The indented form has the same keys, order and omissions as the compact one. It adds one space
  // after each colon and one tab per level.
  EXPECT_EQ(core::json::MarshalIndent(a, "", "\t"), want);
  // The difference between a plain empty vector and a present empty optional survives indenting.
  // The last check shows that braces, commas and colons inside a string start no new line.
  EXPECT_EQ(core::json::MarshalIndent(std::vector<int>{}, "", "\t"), "null");
  EXPECT_EQ(core::json::MarshalIndent(std::optional<std::vector<int>>(std::vector<int>{}), "", "\t"), "[]");
  EXPECT_EQ(core::json::MarshalIndent(std::string("a{,}:[\"]"), "", "\t"), R"("a{,}:[\"]")");
}

TEST(JsonWrite, IndentWithPrefixAndSpacedInput) {
  // As JSON, the string value ends in an escaped backslash just before its closing quote. If that
  // quote were taken as escaped, the brackets after it would count as part of the string.
  std::string in = " { \"a\" : [ 1 , { \"b\" : \"x, y: {z}\\\\\" } ] , \"c\" : { } , \"d\" : [ ] } ";
  // The prefix begins each line except the first, and the indent follows it once per level: the
  // inner "b" is three levels deep, so it has ">" and six spaces. Blanks of the input outside
  // strings disappear, so "{ }" becomes "{}".
  EXPECT_EQ(core::json::Indent(in, ">", "  "),
            "{\n>  \"a\": [\n>    1,\n>    {\n>      \"b\": \"x, y: {z}\\\\\"\n>    }\n>  ],\n>  \"c\": {},\n>  \"d\": "
            "[]\n>}");
}

TEST(JsonRead, RoundTrip) {
  All a;
  ASSERT_FALSE(core::json::Unmarshal(kFilledJson, a));
  // Writing the record again compares all fields at once. The checks after it look at the fields
  // directly, such as the empty OptList, which must be set and not merely empty.
  EXPECT_EQ(core::json::Marshal(a), kFilledJson);
  ASSERT_TRUE(a.OptList.has_value());
  EXPECT_TRUE(a.OptList->empty());
  ASSERT_TRUE(a.Ptr);
  EXPECT_EQ(a.Ptr->Size, 2);
  EXPECT_EQ(a.F32, 0.1f);
}

TEST(JsonRead, KeysExactThenWithoutCase) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a"},
      {R"({"NAME":"b"})", "b"},
      {R"({"nAmE":"c"})", "c"},
      {R"({"name":"exact","NAME":"other"})", "exact"},
      {R"({"NAME":"other","name":"exact"})", "exact"},
      {R"({"Name":"first","NAME":"second"})", "first"},
      {R"({"names":"x","nam":"y"})", ""},
      // a repeated key: its last value
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"NAME":"a","Name":"b","NAME":"c"})", "c"},
      {R"({"name":"a","NAME":"b","name":"c","NAME":"d"})", "c"},
      // keys are compared as decoded
      {R"({"n\u0061me":"escaped"})", "escaped"},
      {R"({"N\u0041ME":"escaped, other case"})", "escaped, other case"},
      {R"({"N\u0041ME":"x","NAME":"same key"})", "same key"},
      {R"({"n\u0131me":"not ASCII"})", ""},
      {"{\"n\xc3\xa1me\":\"not ASCII\"}", ""},
      // keys out of the declared order, and again after the last field
      {R"({"size":1,"name":"after"})", "after"},
      {R"({"name":"a","size":1,"name":"again"})", "again"},
      {R"({"size":1,"NAME":"other case after","name":"exact"})", "exact"},
      // the field's key followed by more of the key
      {R"({"name\"":"quote","size":1})", ""},
      {R"({"name\u0000":"NUL","size":1})", ""},
  };
  for (const auto& c : cases) {
    Item it;
    ASSERT_FALSE(core::json::Unmarshal(c.in, it)) << c.in;
    EXPECT_EQ(it.Name, c.want) << c.in;
  }
}

TEST(JsonRead, RecordsInListsMapsAndReferences) {
  // blanks anywhere, strings long enough to be read in blocks, escapes at
  // every place of such a block
  std::string text =
      " {\n \"items\" : [ { \"name\" : \"0123456789abcdef0123456789abcdef\" , \"size\":1 } ,"
      "{\"name\":\"0123456789abcde\\\"0123456789abcdef\"},\t{\"name\":\"\\u00e90123456789abcdef\\n\"} ] ,"
      " \"byName\" : { \"k\" : { \"name\" : \"\xc3\xa9\" } } , \"ptr\" : { \"size\" : 2 } } ";
  All a;
  ASSERT_FALSE(core::json::Unmarshal(text, a));
  ASSERT_EQ(a.Items.size(), 3u);
  EXPECT_EQ(a.Items[0].Name, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a.Items[0].Size, 1);
  EXPECT_EQ(a.Items[1].Name, "0123456789abcde\"0123456789abcdef");
  // The literal is split because a C++ \x escape takes every hex digit that follows, so the digits
  // of the text would otherwise join \xa9.
  EXPECT_EQ(a.Items[2].Name,
            "\xc3\xa9"
            "0123456789abcdef\n");
  EXPECT_EQ(a.ByName["k"].Name, "\xc3\xa9");
  // The pointer was null before the read, so the reader has to create the Item that holds this
  // size.
  ASSERT_TRUE(a.Ptr);
  EXPECT_EQ(a.Ptr->Size, 2);
}

TEST(JsonRead, RepeatedMapKeysTakeTheLastValue) {
  // the value that a later key replaces is not read at all
  std::map<std::string, std::string> m;
  // The number 1 would be a type error for a string map. The read succeeds because the later "a"
  // replaces it first.
  ASSERT_FALSE(core::json::Unmarshal(R"({"a":1,"b":"x","a":"y"})", m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "y"}, {"b", "x"}}));
  // With the order turned round, the last value is the wrong one, so the error does appear.
  EXPECT_EQ(core::json::Unmarshal(R"({"a":"y","a":1})", m).message(),
            "json: cannot unmarshal number into Go value of type string");
}

// A map read into a new map and into one that holds entries already, with
// and without repeated keys: each key once, with its last value, in the
// order of first appearances; the values that later keys replace are not
// read; null gives the empty value.
TEST(JsonRead, MapEntriesWithAndWithoutRepeatedKeys) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* in;
    M want;
    std::string error;
  };
  const std::string number = "json: cannot unmarshal number into Go value of type string";
  // A value of the wrong type still leaves its key in the map, with an empty text. In b:2, a:"x",
  // b:"z", a:[] only "z" and [] count, so the error speaks of an array and never of the number 2.
  const Case cases[] = {
      {R"({"a":"1","b":"2"})", {{"a", "1"}, {"b", "2"}}, ""},
      {R"({"a":1,"b":2})", {{"a", ""}, {"b", ""}}, number},
      {R"({"a":null,"b":"x"})", {{"a", ""}, {"b", "x"}}, ""},
      {R"({"a":1,"b":"x","a":"y"})", {{"a", "y"}, {"b", "x"}}, ""},
      {R"({"a":"y","a":1})", {{"a", ""}}, number},
      {R"({"a":"1","a":null})", {{"a", ""}}, ""},
      {R"({"b":2,"a":"x","b":"z","a":[]})",
       {{"a", ""}, {"b", "z"}},
       "json: cannot unmarshal array into Go value of type string"},
      {R"({"a\u0062":"1","ab":"2"})", {{"ab", "2"}}, ""},
  };
  for (const auto& c : cases) {
    // Each row runs twice, into an empty map and into one with an unrelated entry. Both must give
    // the same error and entries, and "keep" must survive because reading merges into a map.
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.in) + (held ? ", into a map with an entry" : ""));
      M m;
      if (held) m["keep"] = "k";
      EXPECT_EQ(core::json::Unmarshal(c.in, m).message(), c.error);
      M want = c.want;
      if (held) want["keep"] = "k";
      EXPECT_EQ(m, want);
    }
  }
  // The first error of a record stays the first when its map has repeated keys.
  All a;
  // The error of "int" comes first and stays the reported one, while the map is still filled with
  // the last "k".
  EXPECT_EQ(core::json::Unmarshal(R"({"int":"x","map":{"k":1,"k":2,"k":"v"}})", a).message(),
            "json: cannot unmarshal string into Go struct field All.int of type int");
  EXPECT_EQ(a.Map, (M{{"k", "v"}}));
  // Here the error comes from "j", the only value of the wrong type that no later key replaces.
  // The message names the field of the map, not the key within it.
  EXPECT_EQ(core::json::Unmarshal(R"({"map":{"k":1,"j":2,"k":"v"}})", a).message(),
            "json: cannot unmarshal number into Go struct field All.map of type string");
}

TEST(JsonRead, RecordFromAValueOfAnotherKind) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"name":"x"}])", "json: cannot unmarshal array into Go value of type types.Item"},
      {"3", "json: cannot unmarshal number into Go value of type types.Item"},
      {"true", "json: cannot unmarshal bool into Go value of type types.Item"},
  };
  for (const auto& c : cases) {
    // Starts with values so that an unwanted change would show. A list holding one fitting record
    // is not unwrapped either.
    Item it{"keep", 1};
    EXPECT_EQ(core::json::Unmarshal(c.in, it).message(), c.want) << c.in;
    EXPECT_EQ(it.Name, "keep");
  }
}

TEST(JsonRead, SyntaxErrorChangesNothing) {
  // the error lies after members that a record would take
  All a = Filled();
  std::string before = core::json::Marshal(a);
  // "text", "items" and "int" come before the stray x and would all differ from Filled().
  // Comparing the marshalled forms proves that none of them was stored before the syntax was found
  // to be wrong.
  EXPECT_EQ(core::json::Unmarshal(R"({"text":"new","items":[{"name":"n"}],"int":2 x})", a).message(),
            "invalid character 'x' after object key:value pair");
  EXPECT_EQ(core::json::Marshal(a), before);
}

TEST(JsonRead, LiteralsAndNumbersOfARecordReadAsTheFullGrammarReadsThem) {
  // A record's literals and whole numbers are taken by a quick pass over its
  // members: what it accepts, refuses and reads must be what the full
  // grammar does. Syntax errors are those of reading the text as any value.
  struct Case {
    // Rows marked as syntax errors leave the other columns at their defaults, since those are not
    // looked at. In the other rows an empty type_error means that the read succeeds.
    std::string in;
    bool syntax_error;
    std::string type_error;
    int64_t big;
    bool flag;
  };
  const std::string prefix = "json: cannot unmarshal number ";
  // Integer fields take whole numbers written without fraction or exponent, so 1.0 and 1e3 are
  // refused although their values are whole. The rows with 18 and 19 digits and those at the int64
  // limits check that large numbers are neither cut nor wrapped.
  const Case cases[] = {
      {R"({"big":0,"flag":true})", false, "", 0, true},
      {R"({"big":-0,"flag":false})", false, "", 0, false},
      {R"({"flag":null,"big":7})", false, "", 7, false},
      {R"({"big":123456789012345678})", false, "", 123456789012345678, false},
      {R"({"big":1234567890123456789})", false, "", 1234567890123456789, false},
      {R"({"big":-9223372036854775808})", false, "", std::numeric_limits<int64_t>::min(), false},
      {R"({"big":9223372036854775808})", false,
       prefix + "9223372036854775808 into Go struct field All.big of type int64", 0, false},
      // a number that does not fit is named as it is written
      {R"({"big":1e3})", false, prefix + "1e3 into Go struct field All.big of type int64", 0, false},
      {R"({"big":1.0})", false, prefix + "1.0 into Go struct field All.big of type int64", 0, false},
      {R"({"big":1E+2})", false, prefix + "1E+2 into Go struct field All.big of type int64", 0, false},
      {R"({"big":-1.5})", false, prefix + "-1.5 into Go struct field All.big of type int64", 0, false},
      {R"({"u":4294967296})", false, prefix + "4294967296 into Go struct field All.u of type uint", 0, false},
      {R"({"int":2147483648})", false, prefix + "2147483648 into Go struct field All.int of type int", 0, false},
      {R"({"big":01})", true, "", 0, false},
      {R"({"big":-01})", true, "", 0, false},
      {R"({"big":-})", true, "", 0, false},
      {R"({"big":1.})", true, "", 0, false},
      {R"({"big":1e})", true, "", 0, false},
      {R"({"big":12,})", true, "", 0, false},
      {R"({"big":1 2})", true, "", 0, false},
      {R"({"flag":tru})", true, "", 0, false},
      {R"({"flag":truex})", true, "", 0, false},
      {R"({"flag":true1})", true, "", 0, false},
      {R"({"flag":falsetrue})", true, "", 0, false},
      {R"({"flag":nul})", true, "", 0, false},
      {R"({"flag":True})", true, "", 0, false},
      {R"({"flag":true)", true, "", 0, false},
  };
  for (const auto& c : cases) {
    All a;
    core::Error err = core::json::Unmarshal(c.in, a);
    if (c.syntax_error) {
      // The expected message is not in the table but comes from reading the same text as a free
      // value, which ties the two ways of reading together.
      core::json::Value v;
      core::Error want = core::json::Unmarshal(c.in, v);
      // Without this check, two reads that both wrongly succeeded would compare two empty messages
      // and pass.
      ASSERT_TRUE(want) << c.in;
      EXPECT_EQ(err.message(), want.message()) << c.in;
      continue;
    }
    EXPECT_EQ(err.message(), c.type_error) << c.in;
    EXPECT_EQ(a.Big, c.big) << c.in;
    EXPECT_EQ(a.Flag, c.flag) << c.in;
  }
  All a;
  // The largest uint32_t and the smallest int are accepted, next to the refused 4294967296 and
  // 2147483648 in the table.
  ASSERT_FALSE(core::json::Unmarshal(R"({"u":4294967295,"int":-2147483648})", a));
  EXPECT_EQ(a.U, 4294967295u);
  EXPECT_EQ(a.Int, std::numeric_limits<int>::min());
}

// A key that is no plain JSON text as it stands: the quick pass must not take
// the key's bytes for the text between two quotes.
struct QuotedKey {
  std::string V;
  // The key is a, quote, b, which JSON has to spell as a\"b both when reading and when writing.
  QUARN_RECORD(QuotedKey, "types.QuotedKey", QUARN_FIELD(V, "a\"b"));
};

TEST(JsonRead, KeysThatNeedEscapes) {
  QuotedKey q;
  ASSERT_FALSE(core::json::Unmarshal(R"({"a\"b":"x"})", q));
  EXPECT_EQ(q.V, "x");
  EXPECT_EQ(core::json::Marshal(q), R"({"a\"b":"x"})");
  QuotedKey bad;
  // Between its outer quotes this text has the same bytes as the declared key, but the key really
  // ends after a. So b is a syntax error, and V stays empty.
  EXPECT_EQ(core::json::Unmarshal(R"({"a"b":"y"})", bad).message(), "invalid character 'b' after object key");
  EXPECT_EQ(bad.V, "");
}

TEST(JsonRead, UnknownKeysIgnored) {
  Item it;
  // The unknown "x" holds nested lists and objects, which must be skipped as a whole for "name"
  // and "size" after it to be found.
  ASSERT_FALSE(core::json::Unmarshal(R"({"x":{"deep":[1,{"y":null}]},"name":"n","size":3,"zz":"q"})", it));
  EXPECT_EQ(it.Name, "n");
  EXPECT_EQ(it.Size, 3);
}

TEST(JsonRead, NullLeavesZeroValueAndClearsReferences) {
  // Starting from filled fields shows the two effects of null: texts, numbers, flags and embedded
  // records keep what they had, while lists, maps, optionals, pointers and free values are
  // emptied.
  All a = Filled();
  ASSERT_FALSE(core::json::Unmarshal(
      R"({"text":null,"int":null,"flag":null,"f":null,"embedded":null,"list":null,"map":null,"optList":null,)"
      R"("optMap":null,"ref":null,"ptr":null,"items":null,"byName":null,"any":null})",
      a));
  EXPECT_EQ(a.Text, "t");
  EXPECT_EQ(a.Int, -3);
  EXPECT_TRUE(a.Flag);
  EXPECT_EQ(a.F, 1.5);
  EXPECT_EQ(a.Embedded.Name, "e");
  EXPECT_TRUE(a.List.empty());
  EXPECT_TRUE(a.Map.empty());
  EXPECT_FALSE(a.OptList.has_value());
  EXPECT_FALSE(a.OptMap.has_value());
  EXPECT_FALSE(a.Ref.has_value());
  EXPECT_FALSE(a.Ptr);
  EXPECT_TRUE(a.Items.empty());
  EXPECT_TRUE(a.ByName.empty());
  EXPECT_TRUE(a.Any.is_null());
  // null at the top leaves a record as it is
  Item it{"keep", 1};
  ASSERT_FALSE(core::json::Unmarshal("null", it));
  EXPECT_EQ(it.Name, "keep");
  // null elements are zero values
  std::vector<int> nums;
  // An element of a list has no earlier value to keep, so null gives 0 and still takes up its
  // place.
  ASSERT_FALSE(core::json::Unmarshal("[1,null,3]", nums));
  EXPECT_EQ(nums, (std::vector<int>{1, 0, 3}));
}

TEST(JsonRead, ListsAreReplacedMapsAreMerged) {
  All a;
  a.List = {"old1", "old2", "old3"};
  a.Map = {{"keep", "1"}, {"over", "1"}};
  // The list of three is replaced by the single "n". In the map "over" changes, "new" is added and
  // "keep" stays, though the input does not mention it.
  ASSERT_FALSE(core::json::Unmarshal(R"({"list":["n"],"map":{"over":"2","new":"3"}})", a));
  EXPECT_EQ(a.List, (std::vector<std::string>{"n"}));
  EXPECT_EQ(a.Map, (std::map<std::string, std::string>{{"keep", "1"}, {"over", "2"}, {"new", "3"}}));
  ASSERT_FALSE(core::json::Unmarshal(R"({"list":[]})", a));
  EXPECT_TRUE(a.List.empty());
}

TEST(JsonRead, WrongTypes) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An error inside a nested record names the innermost record type and then the path of keys, as
  // in Item.embedded.name. List positions and map keys are left out, so the path is
  // Item.items.size. The number itself is quoted when a numeric field cannot take it (1.5 into
  // int), but not when the field is of another kind.
  const Case cases[] = {
      {R"({"int":"3"})", "json: cannot unmarshal string into Go struct field All.int of type int"},
      {R"({"text":3})", "json: cannot unmarshal number into Go struct field All.text of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Go struct field All.flag of type bool"},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field All.flag of type bool"},
      {R"({"int":1.5})", "json: cannot unmarshal number 1.5 into Go struct field All.int of type int"},
      // C++ int and unsigned stand for Go's int and uint
      {R"({"u":-1})", "json: cannot unmarshal number -1 into Go struct field All.u of type uint"},
      {R"({"int":true})", "json: cannot unmarshal bool into Go struct field All.int of type int"},
      {R"({"big":{}})", "json: cannot unmarshal object into Go struct field All.big of type int64"},
      {R"({"f":"x"})", "json: cannot unmarshal string into Go struct field All.f of type float64"},
      {R"({"list":"x"})", "json: cannot unmarshal string into Go struct field All.list of type []string"},
      {R"({"list":[1]})", "json: cannot unmarshal number into Go struct field All.list of type string"},
      {R"({"map":[]})", "json: cannot unmarshal array into Go struct field All.map of type map[string]string"},
      {R"({"map":{"a":1}})", "json: cannot unmarshal number into Go struct field All.map of type string"},
      {R"({"optList":{}})", "json: cannot unmarshal object into Go struct field All.optList of type []int"},
      {R"({"embedded":"x"})", "json: cannot unmarshal string into Go struct field All.embedded of type types.Item"},
      {R"({"embedded":{"name":5}})",
       "json: cannot unmarshal number into Go struct field Item.embedded.name of type string"},
      {R"({"items":[{"size":"1"}]})", "json: cannot unmarshal string into Go struct field Item.items.size of type int"},
      {R"({"ref":{"size":[]}})", "json: cannot unmarshal array into Go struct field Item.ref.size of type int"},
      {R"({"byName":{"k":{"name":false}}})",
       "json: cannot unmarshal bool into Go struct field Item.byName.name of type string"},
  };
  for (const auto& c : cases) {
    All a;
    EXPECT_EQ(core::json::Unmarshal(c.in, a).message(), c.want) << c.in;
  }
  // top-level values
  All a;
  // With no field around the value, the message says "Go value of type" and gives a record its
  // full declared name.
  EXPECT_EQ(core::json::Unmarshal(R"("x")", a).message(),
            "json: cannot unmarshal string into Go value of type types.All");
  std::vector<std::string> list;
  EXPECT_EQ(core::json::Unmarshal("[1]", list).message(), "json: cannot unmarshal number into Go value of type string");
  int n = 0;
  EXPECT_EQ(core::json::Unmarshal("[]", n).message(), "json: cannot unmarshal array into Go value of type int");
}

TEST(JsonRead, WrongTypeKeepsReadingAndReportsTheFirst) {
  All a;
  // Two members are wrong, "int" and "flag", and only the first is reported. "text" and "list"
  // come after the first error and are stored all the same.
  core::Error err = core::json::Unmarshal(R"({"int":"x","text":"t","flag":1,"list":["a"]})", a);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into Go struct field All.int of type int");
  EXPECT_EQ(a.Text, "t");
  EXPECT_EQ(a.List, (std::vector<std::string>{"a"}));
}

TEST(JsonRead, DecodeReadsTheFirstValueOnly) {
  struct Case {
    const char* in;
    const char* err;
    int want;
  };
  // Text after a complete first value is ignored, even when it touches it. Blank input gives
  // "EOF", a value cut short gives "unexpected EOF", and a truncated record stores nothing:
  // {"int":1 leaves Int at 0.
  const Case cases[] = {
      {R"({"int":1} {"int":2})", "", 1},
      {R"({"int":4}garbage)", "", 4},
      {"\n\t {\"int\":5}\n", "", 5},
      {R"({"int":6}})", "", 6},
      {"", "EOF", 0},
      {" \n\t", "EOF", 0},
      {R"({"int":)", "unexpected EOF", 0},
      {R"({"int":1)", "unexpected EOF", 0},
      {R"({"int")", "unexpected EOF", 0},
      {R"({"in)", "unexpected EOF", 0},
      {"{", "unexpected EOF", 0},
      {R"({"int":x})", "invalid character 'x' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    All a;
    EXPECT_EQ(core::json::Decode(c.in, a).message(), c.err) << c.in;
    EXPECT_EQ(a.Int, c.want) << c.in;
  }
  int n = 0;
  // The number ends at the first character that cannot continue it, so 123 is read and abc is left
  // alone.
  EXPECT_FALSE(core::json::Decode("123abc", n));
  EXPECT_EQ(n, 123);
  EXPECT_EQ(core::json::Decode("-", n).message(), "unexpected EOF");
  // "tru" could still become a literal, so the cut-off is reported and not a mismatch with int.
  EXPECT_EQ(core::json::Decode("tru", n).message(), "unexpected EOF");
}

TEST(JsonRead, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A message names the first character that cannot continue the text and what was expected there.
  // In 01 the number ends after 0, so the 1 counts as text after the value. The byte FF is shown
  // as the character U+00FF, which is C3 BF in UTF-8.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+}", "invalid character '}' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    core::json::Value v;
    // Only the first 20 characters go into a failure report, since one input is 10,001 brackets
    // long.
    EXPECT_EQ(core::json::Unmarshal(c.in, v).message(), c.want) << c.in.substr(0, 20);
  }
  // as deep as allowed
  core::json::Value v;
  // Together with the 10,001 brackets refused in the table, this fixes the limit at exactly 10,000
  // levels.
  EXPECT_FALSE(core::json::Unmarshal(std::string(10000, '[') + std::string(10000, ']'), v));
}

TEST(JsonRead, StringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u263A")", "\xc3\xa9\xe2\x98\xba"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_FALSE(core::json::Unmarshal(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(JsonRead, AnyValues) {
  core::json::Value v;
  // 18446744073709551615 is the largest 64-bit unsigned value, beyond int64_t. It has to come back
  // digit for digit, which a double could not do.
  ASSERT_FALSE(core::json::Unmarshal(R"({"b":1,"a":[true,null,-2,1.5,"s",18446744073709551615],"c":{}})", v));
  // document order is kept in the value; writing sorts
  std::vector<std::string> keys;
  for (const auto& [k, item] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(core::json::Marshal(v), R"({"a":[true,null,-2,1.5,"s",18446744073709551615],"b":1,"c":{}})");
  // The value keeps integers and fractions apart: element 2 is -2 and element 3 is 1.5.
  EXPECT_TRUE(v["a"][2].is_number_integer());
  EXPECT_TRUE(v["a"][3].is_number_float());
  // a repeated key: the last one wins
  ASSERT_FALSE(core::json::Unmarshal(R"({"k":1,"k":2})", v));
  // v still held the document read above, and none of its keys appear here: reading into a free
  // value replaces it, whereas a std::map is merged.
  EXPECT_EQ(core::json::Marshal(v), R"({"k":2})");
}

}  // namespace
