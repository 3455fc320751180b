#include "core/path.h"

#include <gtest/gtest.h>

namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"a//b/", "a/b"}, {"/a/../..", "/"}, {"../a", "../a"}, {"a/./b/../c", "a/c"}};
  for (const auto& c : cases) EXPECT_EQ(core::path::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(core::path::Join("/a", "b/"), "/a/b");
  EXPECT_EQ(core::path::Base("/a/b/"), "b");
  EXPECT_EQ(core::path::Dir("/a/b"), "/a");
}

}  // namespace
