// The text helpers that command reports, flag names and certificate names go
// through, and the one UTF-8 decoder of the formatter and the JSON codec.
#include "core/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace {

// Cutting stops at the first character outside the cutset, from either end. The report in the
// first row loses its leading line break and blanks, but keeps the line break between its two
// lines.
TEST(Strings, TrimCutsOnlyTheCutsetAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    // A set of characters, not a text to match: a line break and a blank are cut in whatever order
    // they occur.
    const char* cutset;
    std::string want;
  };
  const Case cases[] = {
      {"a report's line breaks and blanks", "\n  COMMAND PID\nbash 1 \n\n", "\n ", "COMMAND PID\nbash 1"},
      {"inner ones stay", "a \n b", "\n ", "a \n b"},
      {"a tab is no blank here", "\ta\t", "\n ", "\ta\t"},
      {"but is in another cutset", " \ta b\t ", " \t", "a b"},
      {"blanks only", "  x  ", " ", "x"},
      {"everything cut", "\n \n", "\n ", ""},
      {"nothing to cut", "x", "\n ", "x"},
      {"empty input", "", "\n ", ""},
      {"empty cutset", " x ", "", " x "},
      {"one byte left", "\n\nx\n", "\n ", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::Trim(c.in, c.cutset), c.want);
  }
}

// A run of white space counts as one separator, and a run at either end yields no empty field.
// Text made of white space alone therefore gives an empty list, not a list with one empty string.
TEST(Strings, FieldsSplitAtRunsOfWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a mount table line", "/dev/sda1 / ext4 rw,relatime 0 0", {"/dev/sda1", "/", "ext4", "rw,relatime", "0", "0"}},
      {"runs and every kind of white space", " \ta\n\v b\f\r c  ", {"a", "b", "c"}},
      {"white space only", " \t\n ", {}},
      {"empty", "", {}},
      {"one field", "x", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::Fields(c.in), c.want);
  }
}

TEST(Strings, ControlCharactersAreTheC0RangeAndDel) {
  struct Case {
    const char* name;
    // A std::string, so that the NUL row can give its length of 3. Built from the bare literal,
    // the text would end after "a" and the NUL would not be tested.
    std::string in;
    bool want;
  };
  // Bytes from 0x80 up are negative where char is signed, so a plain comparison with 0x20 would
  // take them for control characters. The last three rows catch that.
  const std::vector<Case> cases = {
      {"plain", "data-1_x.y", false},
      {"empty", "", false},
      {"NUL", std::string("a\0b", 3), true},
      {"U+0001", "a\x01", true},
      {"tab", "a\tb", true},
      {"line break", "a\n", true},
      {"U+001F, the last of the range", "\x1f", true},
      {"blank, the first after it", " ", false},
      {"tilde, just below DEL", "~", false},
      {"DEL", "a\x7f", true},
      // bytes of UTF-8 sequences lie above DEL: a C1 control written as
      // UTF-8 and other letters pass
      {"U+0080 in UTF-8", "\xc2\x80", false},
      {"U+00E9 in UTF-8", "caf\xc3\xa9", false},
      {"a lone high byte", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::HasControlChar(c.in), c.want);
  }
}

// There is one separator fewer than there are elements, and empty elements count: "", "b" and ""
// joined with "," give ",b,".
TEST(Strings, JoinPutsTheSeparatorBetweenElements) {
  struct Case {
    const char* name;
    std::vector<std::string> elems;
    const char* sep;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, ", ", ""},
      {"one", {"a"}, ", ", "a"},
      {"several", {"a", "b", "c"}, ", ", "a, b, c"},
      {"empty elements keep their separators", {"", "b", ""}, ",", ",b,"},
      {"empty separator", {"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::Join(c.elems, c.sep), c.want);
  }
}

// Input that cannot be decoded gives U+FFFD with length 1, so a caller moves on by a single byte
// and can pick up the next good sequence. The length also tells this replacement from a real
// U+FFFD in the text, which has length 3.
TEST(Utf8, DecodeRuneReadsValidSequencesAndReplacesTheRest) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    int len;
  };
  // The rows sit on both sides of each limit. The bytes e0 9f bf would spell 0x7ff, which fits in
  // two bytes, so the three-byte form is refused as overlong; e0 a0 80 spells 0x800, the first
  // value that needs three.
  const Case cases[] = {
      {"ASCII", "a", U'a', 1},
      {"last one-byte rune", "\x7f", 0x7f, 1},
      {"first two-byte rune", "\xc2\x80", 0x80, 2},
      {"last two-byte rune", "\xdf\xbf", 0x7ff, 2},
      {"first three-byte rune", "\xe0\xa0\x80", 0x800, 3},
      {"euro sign", "\xe2\x82\xac", 0x20ac, 3},
      {"U+FFFD itself", "\xef\xbf\xbd", 0xfffd, 3},
      {"last three-byte rune", "\xef\xbf\xbf", 0xffff, 3},
      {"first four-byte rune", "\xf0\x90\x80\x80", 0x10000, 4},
      {"last rune", "\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"one past the last rune", "\xf4\x90\x80\x80", 0xfffd, 1},
      {"overlong two bytes", "\xc1\xbf", 0xfffd, 1},
      {"overlong three bytes", "\xe0\x9f\xbf", 0xfffd, 1},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0xfffd, 1},
      {"last rune before the surrogates", "\xed\x9f\xbf", 0xd7ff, 3},
      {"first surrogate", "\xed\xa0\x80", 0xfffd, 1},
      {"last surrogate", "\xed\xbf\xbf", 0xfffd, 1},
      {"first rune after the surrogates", "\xee\x80\x80", 0xe000, 3},
      {"stray continuation byte", "\x80", 0xfffd, 1},
      {"cut short", "\xe2\x82", 0xfffd, 1},
      {"broken continuation", "\xe2\x28\xa1", 0xfffd, 1},
      {"no lead byte of five", "\xf8\x88\x80\x80\x80", 0xfffd, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rune, len] = core::DecodeRune(c.in, 0);
    EXPECT_EQ(static_cast<uint32_t>(rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(len, c.len);
    // a text is valid UTF-8 when each of its sequences decodes whole
    const bool whole = c.len == static_cast<int>(c.in.size()) && (c.len > 1 || c.rune != 0xfffd);
    // The validator has to agree with the decoder. A stray 0x80 is consumed whole, at length 1 of
    // 1, so the length alone would pass it; the check for 0xfffd is what makes it invalid.
    EXPECT_EQ(core::ValidUtf8(c.in), whole);
    // With text on both sides, a sequence that was cut short now meets "-" instead of the end of
    // the input.
    EXPECT_EQ(core::ValidUtf8("name-" + c.in + "-end"), whole);
    // Replaced input is left out, because 0xfffd would encode to three bytes that differ from the
    // input.
    if (c.len > 1) {
      // what is decoded encodes back to the same bytes
      std::string back;
      core::AppendUtf8(back, rune);
      EXPECT_EQ(back, c.in);
    }
  }
  // decoding starts at the given offset and reads no further than the text
  std::string text = "a\xe2\x82\xac";
  EXPECT_EQ(core::DecodeRune(text, 1), (std::pair<char32_t, int>{0x20ac, 3}));
  // The third byte of the euro sign still lies in memory just behind the view. A decoder that
  // ignored the view's size would read it and report a complete rune.
  EXPECT_EQ(core::DecodeRune(std::string_view(text).substr(0, 3), 1), (std::pair<char32_t, int>{0xfffd, 1}));
  EXPECT_TRUE(core::ValidUtf8(""));
  EXPECT_TRUE(core::ValidUtf8(text));
  EXPECT_FALSE(core::ValidUtf8(std::string_view(text).substr(0, 3)));  // the euro sign cut short at the end
  // The byte 0xfe occurs nowhere in valid UTF-8.
  EXPECT_FALSE(core::ValidUtf8("s5f\xfeq"));
}

}  // namespace
