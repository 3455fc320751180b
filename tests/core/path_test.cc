/*
 * Pins down the core::path functions in two groups. Clean, Join, Base, Dir, IsAbs and Within are
 * checked on text alone, through tables of input and expected result. EvalSymlinks, ResolveOrKeep,
 * MkdirAll and Exists run against real directories, files and links that each test makes in a
 * TempDir of its own. The working directory and the file-creation mask belong to the whole
 * process, so the tests that change them put them back before they compare results.
 */
#include "core/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A ".." at the root is dropped: in "/a/../.." the first one cancels a and the second has nothing
// left to remove, which leaves "/".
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

// A table row shared by several tests. Both pointers refer to string literals, so rows can be
// copied freely.
struct Pair {
  const char* in;
  const char* want;
};

// In a relative path a ".." that has nothing to cancel must stay. In
// "abc/def/../../../ghi/jkl/../../../mno" the first three leave "..", ghi and jkl are then
// cancelled by two of the next three, and the last adds another "..", giving "../../mno". Names
// that merely start with dots, such as "..." and "..a", are ordinary.
TEST(Path, CleanTable) {
  const Pair cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::path::Clean(c.in), c.want) << c.in;
}

// The two treat a trailing slash differently. Base drops it first, so "x/" gives "x"; Dir takes
// what stands before the last slash and cleans that, so "x/" also gives "x" and not ".". Base does
// not clean: "/." gives ".", where the cleaned path would be "/".
TEST(Path, BaseAndDir) {
  const Pair bases[] = {{"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
                        {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
                        {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"}, {"/a/b//", "b"}};
  for (const auto& c : bases) EXPECT_EQ(core::path::Base(c.in), c.want) << c.in;
  const Pair dirs[] = {{"", "."},         {".", "."},         {"/.", "/"},     {"/", "/"},         {"////", "/"},
                       {"/foo", "/"},     {"x/", "x"},        {"abc", "."},    {"abc/def", "abc"}, {"a/b/.x", "a/b"},
                       {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"}, {"/a//b", "/a"}, {"a/../b/c", "b"}};
  for (const auto& c : dirs) EXPECT_EQ(core::path::Dir(c.in), c.want) << c.in;
}

// Empty elements are skipped, so "" and "b" give "b" and not "/b". With nothing but empty elements
// the result is "", unlike Clean, which turns "" into ".".
TEST(Path, Join) {
  struct Case {
    // The row holds the result of the call, because the calls take two or three elements and one
    // row type has to fit both.
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {core::path::Join("a", "b"), "a/b"},
      {core::path::Join("a", ""), "a"},
      {core::path::Join("", "b"), "b"},
      {core::path::Join("", ""), ""},
      {core::path::Join("/", "a"), "/a"},
      {core::path::Join("/", "/a"), "/a"},
      {core::path::Join("/", ""), "/"},
      {core::path::Join("a/", "b"), "a/b"},
      {core::path::Join("a/", "/b"), "a/b"},
      {core::path::Join("a/", ""), "a"},
      {core::path::Join("a", "../b"), "b"},
      {core::path::Join("/data", "volumelocks", "v1.lock"), "/data/volumelocks/v1.lock"},
      {core::path::Join("a", "", "c"), "a/c"},
      {core::path::Join("", "", ""), ""},
      {core::path::Join("", "", "c"), "c"},
      {core::path::Join("a", "../..", "b"), "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(core::path::IsAbs("/a"));
  EXPECT_FALSE(core::path::IsAbs("a/b"));
  EXPECT_FALSE(core::path::IsAbs(""));
}

// Whole elements are compared, not leading text: "/a/bc" starts with "/a/b" but does not lie in
// it. A path lies within itself, and a relative path does not lie in "/".
TEST(Path, Within) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/x", "/", true},      {"/", "/", true},         {"x", "/", false},        {"/a/b", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(core::path::Within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

using TempDir = testsupport::TempDir;

TEST(Path, EvalSymlinks) {
  TempDir d;
  fs::create_directories(d / "real/sub");
  std::ofstream(d / "real/sub/file") << "x";
  fs::create_symlink(d / "real", d / "abs");  // absolute target
  fs::create_symlink("real/sub", d / "rel");  // relative target
  fs::create_symlink("abs", d / "chain");     // a link to a link
  fs::create_symlink("missing", d / "dangling");
  // "chain/sub" takes several steps: chain names abs, looked up beside the link itself, abs names
  // the real directory, and sub is then appended, giving "real/sub".
  const Pair cases[] = {
      {"real/sub/file", "real/sub/file"},
      {"abs/sub/file", "real/sub/file"},
      {"rel/file", "real/sub/file"},
      {"chain/sub", "real/sub"},
      {"chain/sub/../sub/./file", "real/sub/file"},
      {"abs/", "real"},
  };
  for (const auto& c : cases) {
    auto r = core::path::EvalSymlinks(d / c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().message();
    // This needs a temporary directory whose own path holds no symbolic link, since EvalSymlinks
    // would resolve that part too.
    EXPECT_EQ(r.value(), d / c.want) << c.in;
    EXPECT_EQ(core::path::ResolveOrKeep(d / c.in), d / c.want) << c.in;
  }
  // what cannot be resolved is an error naming the first missing part;
  // ResolveOrKeep then gives the text as written
  struct Bad {
    std::string in;
    // The full message, with links before the missing part already resolved. For "abs/nope/deeper"
    // it names "real/nope": abs has become real, and nope is the first part not found.
    std::string err;
  };
  const Bad bad[] = {
      {d / "nope", "lstat " + (d / "nope") + ": no such file or directory"},
      {d / "abs/nope/deeper", "lstat " + (d / "real/nope") + ": no such file or directory"},
      {d / "dangling", "lstat " + (d / "missing") + ": no such file or directory"},
      {d / "real/sub/file/x", "not a directory"},
      {d / "real/sub/file/", "not a directory"},
  };
  for (const auto& b : bad) {
    auto r = core::path::EvalSymlinks(b.in);
    EXPECT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.err().message(), b.err);
    // The two inputs containing "file/" fail because a regular file is used as a directory, which
    // need not count as "does not exist"; the other errors must.
    EXPECT_TRUE(b.in.find("file/") != std::string::npos || r.err().is_not_exist()) << b.in;
    EXPECT_EQ(core::path::ResolveOrKeep(b.in), b.in);
  }
  EXPECT_EQ(core::path::ResolveOrKeep(d / "nope//x/"), d / "nope//x/");
}

TEST(Path, EvalSymlinksKeepsRelativePaths) {
  TempDir d;
  fs::create_directories(d / "real/sub");
  fs::create_symlink(d / "real", d / "abs");
  fs::create_symlink("real/sub", d / "rel");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Until the way back, results are only collected. A fatal assertion in between would return from
  // the test and leave the process in this directory.
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  struct Case {
    const char* in;
    std::string want;
  };
  // Links are followed before ".." is applied: "rel/.." becomes "real/sub/.." and so "real", where
  // cleaning the text alone would give ".". The result stays relative until a link with an
  // absolute target, such as abs, takes over.
  const Case cases[] = {
      {"real/sub", "real/sub"},    {"rel", "real/sub"}, {"rel/..", "real"}, {"./real//sub/", "real/sub"},
      {"abs/sub", d / "real/sub"}, {"..", ".."},        {"", "."},
  };
  std::vector<std::string> got;
  for (const auto& c : cases) {
    auto r = core::path::EvalSymlinks(c.in);
    got.push_back(r.ok() ? r.value() : "error: " + r.err().message());
  }
  ASSERT_EQ(chdir(cwd), 0);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].in;
}

TEST(Path, MkdirAllModeAtEveryLevel) {
  TempDir d;
  // With an empty mask the modes on disk are exactly those asked for.
  mode_t old = umask(0);
  core::Error err = core::path::MkdirAll(d / "a/b/c", 0750);
  core::Error err2 = core::path::MkdirAll(d / "x/y/", 0711);
  umask(old);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(err2) << err2.message();
  // A path that cannot be read gives 0, which matches none of the expected modes, so a missing
  // directory fails the comparison.
  auto mode = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(d / "a"), 0750u);
  EXPECT_EQ(mode(d / "a/b"), 0750u);
  EXPECT_EQ(mode(d / "a/b/c"), 0750u);
  EXPECT_EQ(mode(d / "x"), 0711u);
  EXPECT_EQ(mode(d / "x/y"), 0711u);
  // the process's file-creation mask applies
  old = umask(022);
  // 0777 without the bits of 022 is 0755, for the parent as well as for the last directory.
  err = core::path::MkdirAll(d / "m/n", 0777);
  umask(old);
  ASSERT_FALSE(err);
  EXPECT_EQ(mode(d / "m"), 0755u);
  EXPECT_EQ(mode(d / "m/n"), 0755u);
  // an existing directory is fine and keeps its mode
  EXPECT_FALSE(core::path::MkdirAll(d / "a/b", 0700));
  EXPECT_EQ(mode(d / "a/b"), 0750u);
  // a file in the way is an error
  std::ofstream(d / "file") << "x";
  EXPECT_EQ(core::path::MkdirAll(d / "file", 0755).message(), "mkdir " + (d / "file") + ": not a directory");
  // The message names the file that blocks the way, not the deeper path that was asked for.
  EXPECT_EQ(core::path::MkdirAll(d / "file/sub/deeper", 0755).message(), "mkdir " + (d / "file") + ": not a directory");
  EXPECT_TRUE(core::path::Exists(d / "a/b/c"));
  EXPECT_TRUE(core::path::Exists(d / "file"));
  EXPECT_FALSE(core::path::Exists(d / "none"));
}

}  // namespace
