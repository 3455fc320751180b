// The checks of the names that requests bring: a volume name and a namespace
// each stand as one element of every store key of a volume, and the volume
// name is also how a container engine addresses the volume.
#include "manager/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char kRule[] =
    "must not be empty, \".\" or \"..\", nor contain \"/\", a control character (U+0000 to U+001F, U+007F) or a byte "
    "that is not UTF-8";

struct Case {
  const char* what;
  std::string text;
  bool ok;
};

// The cases both checks share: what makes a text no single key element.
std::vector<Case> ElementCases() {
  return {
      {"plain", "data", true},
      {"dots and dashes", "a.b-c_d", true},
      {"three dots", "...", true},
      {"a blank inside", "my data", true},
      {"UTF-8 letters", "caf\xc3\xa9", true},
      {"a C1 control written as UTF-8", "a\xc2\x85", true},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"a slash", "a/b", false},
      {"a path up", "hf/../ns", false},
      {"a leading slash", "/data", false},
      {"NUL", std::string("a\0b", 3), false},
      {"U+0001", "a\x01", false},
      {"tab", "a\tb", false},
      {"line break", "data\n", false},
      {"carriage return", "\rdata", false},
      {"U+001F", "a\x1f", false},
      {"DEL", "a\x7f", false},
      // UTF-8: the records and LV tags are JSON, which holds no other bytes
      {"two-byte letter", "\xc3\xa9t\xc3\xa9", true},
      {"three-byte sign", "cost\xe2\x82\xac", true},
      {"four-byte rune", "\xf0\x9f\x90\xb3", true},
      {"U+FFFD itself", "a\xef\xbf\xbd", true},
      {"the last rune", "\xf4\x8f\xbf\xbf", true},
      {"byte 0xFE", "s5f\xfe" "q", false},
      {"byte 0xFF", "\xff", false},
      {"a stray continuation byte", "a\x80" "b", false},
      {"a two-byte sequence cut short", "caf\xc3", false},
      {"a three-byte sequence cut short", "cost\xe2\x82", false},
      {"a four-byte sequence cut short before a letter", "\xf0\x9f\x90" "a", false},
      {"an overlong slash", "a\xc0\xaf" "b", false},
      {"an overlong of three bytes", "\xe0\x80\xaf", false},
      {"an overlong of four bytes", "\xf0\x80\x80\xaf", false},
      {"the first surrogate", "\xed\xa0\x80", false},
      {"the last surrogate", "a\xed\xbf\xbf", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
  };
}

TEST(Names, VolumeNamesAndNamespacesAreOneKeyElementWithoutControlCharacters) {
  struct Check {
    std::string what;
    core::Error (*check)(const std::string&);
  };
  for (const Check& k : {Check{"volume name", manager::CheckVolumeName}, Check{"namespace", manager::CheckNamespace}}) {
    for (const Case& c : ElementCases()) {
      SCOPED_TRACE(k.what + ", " + c.what);
      core::Error err = k.check(c.text);
      EXPECT_EQ(!err, c.ok) << err.message();
      if (c.ok) continue;
      EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
      EXPECT_EQ(err.message().rfind("invalid " + k.what + " \"", 0), 0u) << err.message();
      EXPECT_TRUE(err.message().ends_with(": a " + k.what + " " + std::string(kRule))) << err.message();
    }
  }
  // the text is quoted, its control characters escaped
  EXPECT_EQ(manager::CheckVolumeName("a\nb").message(),
            "invalid volume name \"a\\nb\": a volume name " + std::string(kRule));
  EXPECT_EQ(manager::CheckVolumeName("a\x7f").message(),
            "invalid volume name \"a\\x7f\": a volume name " + std::string(kRule));
  EXPECT_EQ(manager::CheckNamespace("s5f\xfe" "q").message(),
            "invalid namespace \"s5f\\xfeq\": a namespace " + std::string(kRule));
}

TEST(Names, NamespacesAreOfLimitedLength) {
  EXPECT_EQ(manager::CheckNamespace("hf/../ns").message(),
            "invalid namespace \"hf/../ns\": a namespace " + std::string(kRule));
  // the longest namespace, and one byte more
  EXPECT_FALSE(manager::CheckNamespace(std::string(manager::kMaxNamespaceBytes, 'n')));
  core::Error long_one = manager::CheckNamespace(std::string(manager::kMaxNamespaceBytes + 1, 'n'));
  EXPECT_TRUE(long_one.Is(core::ErrorKind::kInvalid));
  EXPECT_EQ(long_one.message(), "invalid namespace of 1025 bytes: a namespace is at most 1024 bytes long");
  EXPECT_EQ(manager::CheckNamespace(std::string(5000, 'n')).message(),
            "invalid namespace of 5000 bytes: a namespace is at most 1024 bytes long");
}

TEST(Names, ARequestOnAVolumeChecksItsNamespaceFirstAndAListingAllowsNone) {
  EXPECT_FALSE(manager::CheckVolumeRef("docker", "data"));
  EXPECT_EQ(manager::CheckVolumeRef("", "a/b").message(), "invalid namespace \"\": a namespace " + std::string(kRule));
  EXPECT_EQ(manager::CheckVolumeRef("docker", "a/b").message(),
            "invalid volume name \"a/b\": a volume name " + std::string(kRule));
  // an empty namespace lists every namespace; a bad one is refused
  EXPECT_FALSE(manager::CheckListNamespace(""));
  EXPECT_FALSE(manager::CheckListNamespace("docker"));
  EXPECT_TRUE(manager::CheckListNamespace("..").Is(core::ErrorKind::kInvalid));
  EXPECT_TRUE(manager::CheckListNamespace("a\tb").Is(core::ErrorKind::kInvalid));
}

}  // namespace
