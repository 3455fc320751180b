/*
 * Checks the Go-style formatting functions against the texts Go programs would expect. Most tests
 * fill a table through the C macro, which formats at once and notes its own line, and pass it to
 * Check for comparison. Two small record types stand for user structs, so that nesting, pointers
 * and type names can be tried too. Wrong verbs and missing or extra arguments are expected to show
 * up as marks inside the text, not as failures. The remaining tests cover Sprint's spacing,
 * clipping, quoting and the shortest form of floats.
 */
#include "core/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/json.h"

namespace {

// The record name is what %T and %#v print. Of the two names of a field, the output shows the
// member's own: %+v gives Name:x, not name:x.
struct Pair {
  std::string Name;
  int Count = 0;
  QUARN_RECORD(Pair, "types.Pair", QUARN_FIELD(Name, "name"), QUARN_FIELD(Count, "count"));
};

// Puts a text, a list, a map, a nested record and a flag in one record, so that a single verb has
// to work its way through all of them.
struct Holder {
  std::string Title;
  std::vector<std::string> Tags;
  std::map<std::string, int> Sizes;
  Pair Inner;
  bool On = false;
  QUARN_RECORD(Holder, "types.Holder", QUARN_FIELD(Title, "title"), QUARN_FIELD(Tags, "tags"),
               QUARN_FIELD(Sizes, "sizes"), QUARN_FIELD(Inner, "inner"), QUARN_FIELD(On, "on"));
};

TEST(Sprintf, Basics) {
  EXPECT_EQ(core::Sprintf("%s-%d-%x-%04d", std::string("a"), 42, 255, 7), "a-42-ff-0007");
  EXPECT_EQ(core::Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(core::Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(core::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(core::Sprintf("%v", core::Error()), "<nil>");
  EXPECT_EQ(core::Sprintf("%v", core::Error::New("boom")), "boom");
  // A pointer to a record prints as the record with & in front, and the value itself without it.
  auto p = std::make_shared<Pair>(Pair{"x", 3});
  EXPECT_EQ(core::Sprintf("%v", p), "&{x 3}");
  EXPECT_EQ(core::Sprintf("%+v", p), "&{Name:x Count:3}");
  EXPECT_EQ(core::Sprintf("%#v", *p), "types.Pair{Name:\"x\", Count:3}");
  EXPECT_EQ(core::Sprintf("%d", std::string("x")), "%!d(string=x)");
  EXPECT_EQ(core::Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(core::Sprintf("%v", 1e6), "1e+06");
  EXPECT_EQ(core::Sprintf("%v", 0.5), "0.5");
}

// The text is formatted when the case is built, so Check merely compares. The line is kept because
// a failure would otherwise point into Check, the same place for every table.
struct Case {
  std::string got;
  std::string want;
  int line;
};
// The wanted text comes first because the format and its arguments are variadic and have to be
// last. __LINE__ gives the line where the macro is used.
#define C(want, ...) \
  Case { core::Sprintf(__VA_ARGS__), want, __LINE__ }

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "case at line " << c.line;
}

// Width counts the sign, so -42 with %04d becomes -042. A precision switches zero padding off:
// %08.3d turns 7 into 007 and fills up to 8 with blanks. Precision 0 prints the value 0 as nothing
// at all. A negative width passed through * means left-aligned, and a width that is not an integer
// leaves a BADWIDTH mark while the number is still printed.
TEST(Sprintf, Integers) {
  // The 8-bit types have to come out as numbers, not as characters. With %#v, signed values stay
  // decimal and unsigned ones turn to hex, so 5u gives 0x5.
  Check({
      C("42", "%d", 42),
      C("-7", "%d", -7),
      C("0", "%d", 0),
      C("   42", "%5d", 42),
      C("42   |", "%-5d|", 42),
      C("0007", "%04d", 7),
      C("12345", "%04d", 12345),
      C("-042", "%04d", -42),
      C("+5", "%+d", 5),
      C(" 5", "% d", 5),
      C("ff", "%x", 255),
      C("FF", "%X", 255),
      C("0xff", "%#x", 255),
      C("-ff", "%x", -255),
      C("10", "%o", 8),
      C("010", "%#o", 8),
      C("101", "%b", 5),
      C("     007", "%08.3d", 7),
      C("", "%.0d", 0),
      C("9223372036854775807", "%d", std::numeric_limits<int64_t>::max()),
      C("-9223372036854775808", "%d", std::numeric_limits<int64_t>::min()),
      C("18446744073709551615", "%d", std::numeric_limits<uint64_t>::max()),
      C("ffffffffffffffff", "%x", std::numeric_limits<uint64_t>::max()),
      C("4294967295", "%v", 4294967295u),
      C("-1", "%v", static_cast<int8_t>(-1)),
      C("255", "%v", static_cast<uint8_t>(255)),
      C("A", "%c", 65),
      C("\xe2\x98\xba", "%c", 0x263a),
      C("'A'", "%q", 65),
      C("'\xe2\x98\xba'", "%q", 0x263a),
      C("'\\n'", "%q", 10),
      C("'\\''", "%q", 39),
      C("   42", "%*d", 5, 42),
      C("42   |", "%*d|", -5, 42),
      C("%!(BADWIDTH)42", "%*d", std::string("x"), 42),
      C("5", "%+v", 5),
      C("5", "%#v", 5),
      C("0x5", "%#v", 5u),
  });
}

// Width and precision count characters, not bytes: the three-byte sign in %3s gets two blanks in
// front, and %.1s keeps it whole. %q escapes what cannot be seen, such as a no-break space, and
// writes a byte that is not valid UTF-8 as \xff. %+q escapes everything outside ASCII. %#q uses
// backquotes unless the text contains one, as in a`b.
TEST(Sprintf, Texts) {
  // The text with the control characters is given its length of 9, since it contains a zero byte
  // and would otherwise end after 7. A % at the end of the format has no verb, whereas in %! the
  // exclamation mark is taken as the verb and its argument is missing.
  Check({
      C("abc", "%s", "abc"),
      C("abc", "%s", std::string("abc")),
      C("abc", "%v", std::string_view("abc")),
      C("   ab", "%5s", "ab"),
      C("ab   |", "%-5s|", "ab"),
      C("ab", "%.2s", "abcdef"),
      C("    a", "%5.1s", "abc"),
      C("  \xe2\x98\xba", "%3s", "\xe2\x98\xba"),
      C("\xe2\x98\xba", "%.1s", "\xe2\x98\xba\xe2\x98\xba"),
      C("00abc", "%05s", "abc"),
      C("6869", "%x", "hi"),
      C("6869", "%X", "hi"),
      C("68 69", "% x", "hi"),
      C("0x6869", "%#x", "hi"),
      C("\"abc\"", "%q", "abc"),
      C("\"a\\\"b\\\\c\"", "%q", "a\"b\\c"),
      C("\"\\a\\b\\f\\n\\r\\t\\v\\x00\\x7f\"", "%q", std::string("\a\b\f\n\r\t\v\0\x7f", 9)),
      C("\"\xc3\xa9\"", "%q", "\xc3\xa9"),
      C("\"\\xff\"", "%q", "\xff"),
      C("\"\\u00a0\"", "%q", "\xc2\xa0"),
      C("\"\\u2028\"", "%q", "\xe2\x80\xa8"),
      C("\"\\ufeff\"", "%q", "\xef\xbb\xbf"),
      C("\"\\u00e9\"", "%+q", "\xc3\xa9"),
      C("`abc`", "%#q", "abc"),
      C("\"a`b\"", "%#q", "a`b"),
      C("\"abc\"", "%#v", "abc"),
      C("%!d(string=x)", "%d", "x"),
      C("%!z(string=x)", "%z", "x"),
      C("", "%s", ""),
      C("\"\"", "%q", ""),
      C("%", "%%"),
      C("100%", "%d%%", 100),
      C("%!(NOVERB)", "%"),
      C("a%!(NOVERB)", "a%"),
      C("%!!(MISSING)", "%!"),
  });
}

// A verb without an argument leaves a MISSING mark. Arguments left over are listed once after the
// text as type=value, separated by commas; a null one has no type to show and appears as <nil>.
TEST(Sprintf, MissingAndExtraArguments) {
  Check({
      C("1 %!s(MISSING)", "%d %s", 1),
      C("%!d(MISSING) %!v(MISSING)", "%d %v"),
      C("a%!(EXTRA int=1)", "a", 1),
      C("a%!(EXTRA int=1, string=x)", "a", 1, "x"),
      C("1%!(EXTRA bool=true)", "%d", 1, true),
      C("x%!(EXTRA <nil>)", "x", nullptr),
  });
}

// Nothing to print is <nil> under %v, while other verbs such as %s and %d mark it as a mismatch. A
// null character pointer must be recognized before it is read as text. A null record pointer still
// knows its type, so %T prints *types.Pair and %#v prints a typed nil.
TEST(Sprintf, BoolsNilsAndErrors) {
  Check({
      C("true", "%v", true),
      C("false", "%t", false),
      C("%!d(bool=true)", "%d", true),
      C(" true", "%5v", true),
      C("<nil>", "%v", nullptr),
      C("%!s(<nil>)", "%s", nullptr),
      C("%!d(<nil>)", "%d", nullptr),
      C("<nil>", "%v", core::Error()),
      C("%!s(<nil>)", "%s", core::Error()),
      C("<nil>", "%#v", core::Error()),
      C("boom", "%v", core::Error::New("boom")),
      C("boom", "%s", core::Error::New("boom")),
      C("\"boom\"", "%q", core::Error::New("boom")),
      C("boom", "%+v", core::Error::New("boom")),
      C("&errors.errorString{s:\"boom\"}", "%#v", core::Error::New("boom")),
      C("<nil>", "%v", static_cast<const char*>(nullptr)),
      C("<nil>", "%v", std::shared_ptr<Pair>()),
      C("<nil>", "%+v", std::optional<Pair>()),
      C("(*types.Pair)(nil)", "%#v", std::shared_ptr<Pair>()),
      C("*types.Pair", "%T", std::shared_ptr<Pair>()),
      C("*errors.errorString", "%T", core::Error::New("x")),
      C("int string []string map[string]int float64 bool", "%T %T %T %T %T %T", 1, std::string(),
        std::vector<std::string>{}, std::map<std::string, int>{}, 1.5, true),
  });
}

// The verb goes to each element: 1, 2, 30 under %x gives [1 2 1e], and %3d pads every number
// separately. Maps print in key order, whatever the container: texts by byte value, so B comes
// before a, and integers by value, so 2 comes before 10.
TEST(Sprintf, ListsAndMaps) {
  std::vector<std::string> ab = {"a", "b"};
  std::vector<int> nums = {1, 2, 30};
  std::map<std::string, int> m = {{"b", 2}, {"a", 1}, {"B", 3}};
  // This container has no order of its own, so the sorted output has to come from the formatter.
  std::unordered_map<std::string, int> um = {{"z", 1}, {"y", 2}, {"x", 3}};
  std::map<int, std::string> im = {{10, "a"}, {2, "b"}};
  std::map<std::string, std::vector<std::string>> nested = {{"k", {"v1", "v2"}}};
  // A vector of uint8_t counts as text for %s, %x and %q but as a list of numbers for %v. Its type
  // reads []byte in %#v and []uint8 in %T.
  Check({
      C("[a b]", "%v", ab),
      C("[a b]", "%s", ab),
      C("[\"a\" \"b\"]", "%q", ab),
      C("[]", "%v", std::vector<std::string>{}),
      C("[1 2 30]", "%v", nums),
      C("[1 2 1e]", "%x", nums),
      C("[  1   2  30]", "%3d", nums),
      C("[]string{\"a\", \"b\"}", "%#v", ab),
      C("[]int{1, 2, 30}", "%#v", nums),
      C("map[B:3 a:1 b:2]", "%v", m),
      C("map[]", "%v", std::map<std::string, int>{}),
      C("map[x:3 y:2 z:1]", "%v", um),
      C("map[2:b 10:a]", "%v", im),
      C("map[k:[v1 v2]]", "%v", nested),
      C("map[\"B\":'\\x03' \"a\":'\\x01' \"b\":'\\x02']", "%q", m),
      C("map[string]int{\"B\":3, \"a\":1, \"b\":2}", "%#v", m),
      C("map[int]string{2:\"b\", 10:\"a\"}", "%#v", im),
      C("[[a b] []]", "%v", std::vector<std::vector<std::string>>{ab, {}}),
      // bytes
      C("hi", "%s", std::vector<uint8_t>{'h', 'i'}),
      C("0a0bff", "%x", std::vector<uint8_t>{10, 11, 255}),
      C("0A0BFF", "%X", std::vector<uint8_t>{10, 11, 255}),
      C("\"a\\x00\"", "%q", std::vector<uint8_t>{'a', 0}),
      C("[10 11 255]", "%v", std::vector<uint8_t>{10, 11, 255}),
      C("[]byte{0xa, 0xff}", "%#v", std::vector<uint8_t>{10, 255}),
      C("[]uint8", "%T", std::vector<uint8_t>{}),
  });
}

// Shared, unique and raw pointers and a filled optional all print with & in front. The verb
// reaches the fields one by one, so a mismatch marks just the field concerned: %s on {"x y", 3}
// prints the name normally and the count as %!s(int=3).
TEST(Sprintf, Records) {
  Pair p{"x y", 3};
  Holder h;
  h.Title = "t";
  h.Tags = {"a", "b"};
  h.Sizes = {{"s", 1}};
  h.Inner = Pair{"in", 2};
  h.On = true;
  std::optional<Pair> op = p;
  Pair* raw = &p;
  Check({
      C("{x y 3}", "%v", p),
      C("{Name:x y Count:3}", "%+v", p),
      C("types.Pair{Name:\"x y\", Count:3}", "%#v", p),
      C("&{x y 3}", "%v", op),
      C("&{Name:x y Count:3}", "%+v", op),
      C("&types.Pair{Name:\"x y\", Count:3}", "%#v", op),
      C("&{x y 3}", "%v", raw),
      C("&{x y 3}", "%v", std::make_unique<Pair>(p)),
      C("{x y %!s(int=3)}", "%s", p),
      C("&{x y %!s(int=3)}", "%s", op),
      C("{%!d(string=x y) 3}", "%d", p),
      C("{t [a b] map[s:1] {in 2} true}", "%v", h),
      C("{Title:t Tags:[a b] Sizes:map[s:1] Inner:{Name:in Count:2} On:true}", "%+v", h),
      C("types.Holder{Title:\"t\", Tags:[]string{\"a\", \"b\"}, Sizes:map[string]int{\"s\":1}, "
        "Inner:types.Pair{Name:\"in\", Count:2}, On:true}",
        "%#v", h),
      C("[{a 1} {b 2}]", "%v", std::vector<Pair>{{"a", 1}, {"b", 2}}),
      C("[]types.Pair{types.Pair{Name:\"a\", Count:1}}", "%#v", std::vector<Pair>{{"a", 1}}),
      C("map[k:{a 1}]", "%v", std::map<std::string, Pair>{{"k", {"a", 1}}}),
      C("types.Pair", "%T", p),
  });
}

// %v prints the fewest digits that still identify the value in its own type, so 0.1f gives 0.1 and
// not the longer digits of its double. The exponent form starts at 1e+06 on the large side, with
// 123456 still plain, and below 0.0001 on the small side. Infinity and NaN ignore the precision,
// and zero padding becomes blanks: %06f gives two blanks and +Inf.
TEST(Sprintf, Floats) {
  double inf = std::numeric_limits<double>::infinity();
  Check({
      C("3.14", "%v", 3.14),
      C("1e+06", "%v", 1e6),
      C("123456", "%v", 123456.0),
      C("1.234567e+06", "%v", 1234567.0),
      C("1e+21", "%v", 1e21),
      C("1.2e-05", "%v", 0.000012),
      C("0.0001", "%v", 0.0001),
      C("0", "%v", 0.0),
      C("-0", "%v", -0.0),
      C("-2.5", "%v", -2.5),
      C("0.1", "%v", 0.1f),
      C("1.6777216e+07", "%v", 16777216.0f),
      C("3.141590", "%f", 3.14159),
      C("3.14", "%.2f", 3.14159),
      C("   3.142", "%8.3f", 3.14159),
      C("0003.142", "%08.3f", 3.14159),
      C("-003.142", "%08.3f", -3.14159),
      C("+3.14", "%+.2f", 3.14159),
      C("3", "%.0f", 3.14159),
      C("1.234568e+03", "%e", 1234.5678),
      C("1.23e+03", "%.3g", 1234.5),
      C("1e+06", "%g", 1e6),
      C("+Inf", "%v", inf),
      C("-Inf", "%v", -inf),
      C("NaN", "%v", std::nan("")),
      C("+Inf", "%f", inf),
      C("  +Inf", "%06f", inf),
      C("NaN", "%.2f", std::nan("")),
      C("%!d(float64=1.5)", "%d", 1.5),
      C("float32", "%T", 1.5f),
  });
}

// A blank goes between two operands when neither of them is a string. In "a", 1, 2, "b", 3 that is
// true of 1 and 2 alone, which gives "a1 2b3". Errors are not strings here, so two of them are
// separated.
TEST(Sprint, Operands) {
  EXPECT_EQ(core::Sprint(), "");
  EXPECT_EQ(core::Sprint("a", "b"), "ab");
  EXPECT_EQ(core::Sprint(1, 2), "1 2");
  EXPECT_EQ(core::Sprint("a", 1, 2, "b", 3), "a1 2b3");
  EXPECT_EQ(core::Sprint(std::string("x"), 1.5, true), "x1.5 true");
  EXPECT_EQ(core::Sprint(core::Error::New("e1"), core::Error::New("e2")), "e1 e2");
  EXPECT_EQ(core::Sprint(std::vector<int>{1}, "t"), "[1]t");
  EXPECT_EQ(core::Sprint(std::make_shared<Pair>(Pair{"x", 3})), "&{x 3}");
  EXPECT_EQ(core::Sprint(nullptr), "<nil>");
}

// The value is formatted first, with its verb, width and flags, and the limit then applies to the
// bytes of that text. The number in the mark is the full length before the cut, and the mark
// itself comes on top of the limit. Text that just fits gets no mark.
TEST(Clip, QuotesAtMostTheLimitAndMarksTheRest) {
  const std::string ten = "0123456789";
  const std::string e_acute = "\xc3\xa9";  // two bytes
  struct ClipCase {
    const char* name;
    std::string got;
    std::string want;
  };
  std::map<std::string, std::string> opts = {{"a", "1"}, {"b", std::string(20, 'x')}};
  // Under %q the ten digits take 12 bytes with their quotes, so a limit of 6 keeps the opening
  // quote and five digits. With a limit of 3, the cut in the text of 6 bytes would split the
  // two-byte letter, so it moves back to 2. The map prints as 31 bytes, of which 12 reach two
  // letters into the value of b.
  std::vector<ClipCase> cases = {
      {"shorter", core::Sprintf("[%s]", core::Clip(ten, 11)), "[0123456789]"},
      {"at the limit", core::Sprintf("[%s]", core::Clip(ten, 10)), "[0123456789]"},
      {"one past", core::Sprintf("[%s]", core::Clip(ten, 9)), "[012345678...(10 bytes)]"},
      {"empty", core::Sprintf("[%s]", core::Clip(std::string(), 0)), "[]"},
      {"not inside a character", core::Sprintf("%s", core::Clip("ab" + e_acute + "cd", 3)), "ab...(6 bytes)"},
      {"a character that fits", core::Sprintf("%s", core::Clip("ab" + e_acute + "cd", 4)),
       "ab" + e_acute + "...(6 bytes)"},
      {"the printed form counts", core::Sprintf("%q", core::Clip(ten, 6)), "\"01234...(12 bytes)"},
      {"a map", core::Sprintf("%v", core::Clip(opts, 12)), "map[a:1 b:xx...(31 bytes)"},
      {"an error", core::Sprintf("err:%v", core::Clip(core::Error::New(ten), 4)), "err:0123...(10 bytes)"},
      {"no error", core::Sprintf("err:%v", core::Clip(core::Error(), 5)), "err:<nil>"},
      {"the width pads first", core::Sprintf("%5s|", core::Clip(std::string("ab"), 4)), "   a...(5 bytes)|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // the default limit
  std::string big(core::kClipBytes + 1, 'n');
  EXPECT_EQ(core::Sprintf("%s", core::Clip(big)),
            std::string(core::kClipBytes, 'n') + "...(" + std::to_string(core::kClipBytes + 1) + " bytes)");
  EXPECT_EQ(core::Sprintf("%s", core::Clip(big.substr(1))), big.substr(1));
}

TEST(Errorf, CarriesTheText) {
  core::Error e = core::Errorf("volume %s not exist: %v", std::string("v1"), core::Error::New("inner"));
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "volume v1 not exist: inner");
  EXPECT_EQ(core::Errorf("plain").message(), "plain");
}

TEST(Quote, GoForms) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"\xc2\x80", "\"\\u0080\""},
      {"\xc2\xad", "\"\\u00ad\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xee\x80\x80", "\"\\ue000\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.want;
}

TEST(FormatFloatG, Shortest) {
  EXPECT_EQ(core::FormatFloatG(100), "100");
  EXPECT_EQ(core::FormatFloatG(999999), "999999");
  EXPECT_EQ(core::FormatFloatG(1e100), "1e+100");
  EXPECT_EQ(core::FormatFloatG(1.5e-7), "1.5e-07");
  EXPECT_EQ(core::FormatFloatG(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
