/*
 * Checks how volume sizes given as text are accepted, normalised and turned into numbers. A text
 * passes CheckSizeString, FormatSizeString gives it the unit GB or MB, and GetMegaBytesSizeNum
 * reads that normalised form. The tables cover both ends of the allowed range, malformed texts,
 * and numbers too large for 64 bits.
 */
#include "util/size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/util_support.h"

namespace {

// A number without a unit counts as GB: "1" becomes "1GB", which is 1024 MB. The upper bound of 64
// TB is itself allowed, as 65536 GB or 67108864 MB.
TEST(SizeText, AcceptedAndNormalised) {
  struct Case {
    std::string text;
    std::string normalised;
    int64_t mib;  // of the normalised text
  };
  const std::vector<Case> cases = {
      {"10", "10GB", 10240},
      {"10g", "10GB", 10240},
      {"10G", "10GB", 10240},
      {"10gb", "10GB", 10240},
      {"10gB", "10GB", 10240},
      {"10Gb", "10GB", 10240},
      {"10GB", "10GB", 10240},
      {"512m", "512MB", 512},
      {"512M", "512MB", 512},
      {"512mb", "512MB", 512},
      {"512mB", "512MB", 512},
      {"512Mb", "512MB", 512},
      {"512MB", "512MB", 512},
      {"1m", "1MB", 1},  // smallest size
      {"1", "1GB", 1024},
      {"100", "100GB", 102400},  // zeros after the first digit
      {"1024m", "1024MB", 1024},
      {"65536", "65536GB", 67108864},
      {"65536g", "65536GB", 67108864},  // 64 TB
      {"67108864m", "67108864MB", 67108864},
      {"67108864MB", "67108864MB", 67108864},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(util::CheckSizeString(c.text)) << c.text;
    auto n = util::FormatSizeString(c.text);
    ASSERT_TRUE(n.ok()) << c.text << ": " << n.err().message();
    EXPECT_EQ(*n, c.normalised) << c.text;
    // Takes the normalised text, because a raw "10g" would not be scaled to MB.
    EXPECT_EQ(util::GetMegaBytesSizeNum(*n), c.mib) << c.text;
  }
}

// Zero, leading zeros, signs, fractions, white space, other units and digits outside ASCII are all
// refused. The error repeats the text unchanged.
TEST(SizeText, Refused) {
  const std::vector<std::string> cases = {
      "",     "0",    "00",    "010", "0g",   "0m",    "10 GB", " 10",   "10 ",  "10\n",  "10tb", "10t",
      "10k",  "10kb", "10b",   "10B", "-1",   "+1",    "1.5g",  "1,5",   "g",    "mb",    "GB10", "10gbb",
      "10mg", "10gm", "10mbg", "1e3", "0x10", "10g10", "١٠",    "10gB ", "10\t", "1_000",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(util::CheckSizeString(text)) << '"' << text << '"';
    auto n = util::FormatSizeString(text);
    ASSERT_FALSE(n.ok()) << text;
    EXPECT_EQ(n.err().message(), "check size format failed.size:" + text);
  }
}

// The logged size is cut to whole TB, so a value just above the bound still reads 64: 65537 GB are
// 67109888 MB, and divided by 1048576 that gives 64. Sizes that overflow are held at the largest
// 64-bit number of MB, which gives 8796093022207 TB.
TEST(SizeText, RangeBoundsAreLogged) {
  struct Case {
    std::string text;
    std::string logged_tb;  // "" when nothing is logged
  };
  const std::vector<Case> cases = {
      {"65537g", "64"},
      {"65537", "64"},
      {"67108865m", "64"},
      {"67108865MB", "64"},
      {"131072", "128"},
      {"999999999999", "976562499"},  // GB, still fits in MB
      // numbers too large for 64 bits, or whose size in MB is, stay above the bound
      {"9007199254740993", "8796093022207"},
      {"123456789012345678901234567890", "8796093022207"},
      {"123456789012345678901234567890g", "8796093022207"},
      {"123456789012345678901234567890m", "8796093022207"},
      {"123456789012345678901234567890MB", "8796093022207"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a message from an earlier case cannot satisfy the
    // search.
    util_test::LogCapture log;
    EXPECT_FALSE(util::CheckSizeString(c.text)) << c.text;
    EXPECT_NE(log.Text().find("real volume size(" + c.logged_tb + " TB) is invalid, should be range (0,64] TB"),
              std::string::npos)
        << c.text << ": " << log.Text();
  }
  // a wrong form is not logged
  util_test::LogCapture log;
  EXPECT_FALSE(util::CheckSizeString("10tb"));
  EXPECT_FALSE(util::CheckSizeString("010"));
  EXPECT_EQ(log.Text(), "");
}

// These two functions do not validate: they read the leading digits and clamp at the 64-bit
// maximum. Only a "GB" in capitals multiplies by 1024, so "10gb" and "7x" keep their plain number.
// 9007199254740993 fits as a number, but times 1024 it exceeds the maximum and is clamped.
TEST(SizeText, Numbers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    int64_t num;
    int64_t mib;
  };
  const std::vector<Case> cases = {
      {"10GB", 10, 10240},
      {"512MB", 512, 512},
      {"10gb", 10, 10},  // only the normalised unit counts
      {"10Gb", 10, 10},
      {"10", 10, 10},
      {"7x", 7, 7},
      {"9223372036854775807", kMax, kMax},
      {"9223372036854775808", kMax, kMax},
      {"123456789012345678901234567890GB", kMax, kMax},
      {"9007199254740993GB", 9007199254740993, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::GetSizeNum(c.text), c.num) << c.text;
    EXPECT_EQ(util::GetMegaBytesSizeNum(c.text), c.mib) << c.text;
  }
}

}  // namespace
