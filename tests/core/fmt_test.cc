#include "core/fmt.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

struct Pair {
  std::string Name;
  int Count = 0;
  QUARN_RECORD(Pair, "types.Pair", QUARN_FIELD(Name, "name"), QUARN_FIELD(Count, "count"));
};

TEST(Sprintf, Basics) {
  EXPECT_EQ(core::Sprintf("%s-%d-%x-%04d", std::string("a"), 42, 255, 7), "a-42-ff-0007");
  EXPECT_EQ(core::Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(core::Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(core::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(core::Sprintf("%v", core::Error()), "<nil>");
  EXPECT_EQ(core::Sprintf("%v", core::Error::New("boom")), "boom");
  auto p = std::make_shared<Pair>(Pair{"x", 3});
  EXPECT_EQ(core::Sprintf("%v", p), "&{x 3}");
  EXPECT_EQ(core::Sprintf("%+v", p), "&{Name:x Count:3}");
  EXPECT_EQ(core::Sprintf("%#v", *p), "types.Pair{Name:\"x\", Count:3}");
  EXPECT_EQ(core::Sprintf("%d", std::string("x")), "%!d(string=x)");
  EXPECT_EQ(core::Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(core::Sprintf("%v", 1e6), "1e+06");
  EXPECT_EQ(core::Sprintf("%v", 0.5), "0.5");
}

}  // namespace
