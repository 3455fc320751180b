#include "core/json.h"

#include <gtest/gtest.h>

namespace {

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
  QUARN_RECORD(Outer, "types.Outer", QUARN_FIELD(Text, "text"), QUARN_FIELD(Count, "count"),
               QUARN_FIELD(Opts, "opts"), QUARN_FIELD(Items, "items"), QUARN_FIELD(Ref, "ref"),
               QUARN_FIELD(Omit, "omit", core::json::kOmitEmpty));
};

TEST(Json, WriteRules) {
  Outer o;
  o.Text = "<a&b>";
  o.Opts = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(core::json::Marshal(o),
            R"({"text":"\u003ca\u0026b\u003e","count":0,"opts":{"a":"2","z":"1"},"items":null,"ref":null})");
}

TEST(Json, ReadRules) {
  Outer o;
  ASSERT_FALSE(core::json::Unmarshal(R"({"TEXT":"x","count":3,"unknown":1,"items":[{"Name":"n"}]})", o));
  EXPECT_EQ(o.Text, "x");
  EXPECT_EQ(o.Count, 3);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "n");
  Outer bad;
  auto err = core::json::Unmarshal(R"({"count":"3"})", bad);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into Go struct field Outer.count of type int");
  Outer first;
  EXPECT_FALSE(core::json::Decode(R"({"count":1} garbage)", first));
  EXPECT_EQ(first.Count, 1);
  EXPECT_EQ(core::json::Decode("", first).message(), "EOF");
}

TEST(Json, Indent) {
  EXPECT_EQ(core::json::Indent(R"({"a":[1,2],"b":{}})", "", "\t"), "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t],\n\t\"b\": {}\n}");
}

}  // namespace
