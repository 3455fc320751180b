// The tool's checks and paths at function level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/quarnctl/app.h"
#include "cmd/quarnctl/utils/args.h"
#include "cmd/quarnctl/utils/paths.h"
#include "tool_runner.h"

namespace quarnctl_test {
namespace {

// The near misses (joined words, an extra letter before or after, a trailing space or newline)
// show that the whole text has to match, not just a part of it. The name limit counts the first
// letter: "a" plus 127 digits is 128 characters and passes, while 129 fails. The type limit works
// the same way, with 64 passing and 65 failing. The table is built after utils::Init(), so keep
// that order when adding rows.
TEST(RegCheck, ArgumentPatterns) {
  utils::Init();
  struct Case {
    // RE2 objects cannot be copied, so a row refers to the pattern instead of holding one.
    const re2::RE2& re;
    std::string text;
    bool want;
  } cases[] = {
      {utils::ModeRegexp(), "shared", true},
      {utils::ModeRegexp(), "private", true},
      {utils::ModeRegexp(), "sharedprivate", false},
      {utils::ModeRegexp(), "xprivate", false},
      {utils::ModeRegexp(), "shared ", false},
      {utils::ModeRegexp(), "sharedx", false},
      {utils::ModeRegexp(), "", false},
      {utils::ModeRegexp(), "Shared", false},
      {utils::DeletePolicyRegexp(), "delete", true},
      {utils::DeletePolicyRegexp(), "retain", true},
      {utils::DeletePolicyRegexp(), "deleteretain", false},
      {utils::DeletePolicyRegexp(), "xretain", false},
      {utils::DeletePolicyRegexp(), "delete\n", false},
      {utils::MountModeRegexp(), "errors=continue", true},
      {utils::MountModeRegexp(), "errors=remount-ro", true},
      {utils::MountModeRegexp(), "errors=panic", true},
      {utils::MountModeRegexp(), "errors=", false},
      {utils::MountModeRegexp(), "errors=panicx", false},
      {utils::MountModeRegexp(), "", false},
      {utils::FsTypeRegexp(), "ext4", true},
      {utils::FsTypeRegexp(), "EXT4", true},
      {utils::FsTypeRegexp(), "eXt4", true},
      {utils::FsTypeRegexp(), "ext3", false},
      {utils::FsTypeRegexp(), "ext4 ", false},
      {utils::VolumeNameRegexp(), "a", true},
      {utils::VolumeNameRegexp(), "vol_1", true},
      {utils::VolumeNameRegexp(), std::string("a").append(127, '9'), true},
      {utils::VolumeNameRegexp(), std::string("a").append(128, '9'), false},
      {utils::VolumeNameRegexp(), "1a", false},
      {utils::VolumeNameRegexp(), "_a", false},
      {utils::VolumeNameRegexp(), "a-b", false},
      {utils::VolumeNameRegexp(), "a\xc3\xa9", false},
      {utils::VolumeNameRegexp(), "", false},
      {utils::VolumeTypeRegexp(), std::string("Z").append(63, '_'), true},
      {utils::VolumeTypeRegexp(), std::string("Z").append(64, '_'), false},
      {utils::VolumeTypeRegexp(), "pool 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::RegCheck(c.re, c.text), c.want) << c.re.pattern() << " " << c.text;
}

// The rows expect true only when the text yields one match and that match is the whole text. For
// "x*" on "xxbxx" the runs on both sides of "b" match separately, so the result is false although
// the pattern could match either run in full.
TEST(RegCheck, AnyPatternIsMatchedLeftmostLongest) {
  // A pattern compiled without longest matching is switched to it.
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  } cases[] = {
      {"a|ab", "ab", true},      // leftmost-first would stop at "a"
      {"a*", "aaa", true},       //
      {"a*", "", true},          // one empty match of the empty text
      {"a*", "b", false},        // empty matches before and after "b"
      {"x*", "xxbxx", false},    // several matches
      {"b|", "b", true},         // the empty match right after "b" does not count
      {"\\w+", "ab cd", false},  //
      {"(?i)ABC", "abc", true},  //
      {"[", "[", false},         // a pattern that does not compile matches nothing
      {"é", "é", true},          //
      {"", "\xc3\xa9", false},   // empty matches step over whole characters
  };
  for (const Case& c : cases) {
    // Longest matching is off by default in these options, which is what makes the "a|ab" row
    // meaningful: the switch has to happen inside RegCheck.
    re2::RE2::Options o;
    // The "[" row fails to compile on purpose, and RE2 would otherwise log that error into the
    // test output.
    o.set_log_errors(false);
    re2::RE2 re(c.pattern, o);
    EXPECT_EQ(utils::RegCheck(re, c.text), c.want) << c.pattern << " " << c.text;
  }
}

// ---- length checks and the argument count ------------------------------------------

TEST(ArgChecks, EnvLimitAtFunctionLevel) {
  // The check ends the process when the value is too long, so it runs in a child whose exit status
  // and output can be inspected. The limit itself, 1048576 bytes, still passes without printing
  // anything.
  RunResult at = RunInChild([] { utils::ArgCheckEnv("volume setup", std::string(1048576, 'e')); });
  EXPECT_EQ(at.status, 0);
  EXPECT_EQ(at.out, "");
  RunResult over = RunInChild([] {
    utils::ArgCheckEnv("volume setup", std::string(1048577, 'e'));
    // If the check returned, this text would be appended to the output and the exact comparison
    // below would fail.
    std::printf("not reached\n");
  });
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, "quarn: \"volume setup\", length of env(1048577) larger than maxlen(1048576)\n");
  EXPECT_EQ(over.err, "");
}

// Runs the same three probes on each check: an empty value passes, a value of exactly the limit
// passes silently, and one byte more exits with status 1.
TEST(ArgChecks, EveryCheckAtItsLimit) {
  struct Case {
    // The checks share one signature, first the command name for the message and then the value,
    // which lets a single table drive them.
    void (*check)(std::string_view, std::string_view);
    std::string what;
    std::size_t limit;
  } cases[] = {
      {utils::ArgCheckHostName, "hostname", 1024},
      {utils::ArgCheckPoolName, "poolname", 1024},
      {utils::ArgCheckSize, "size", 1024},
      {utils::ArgCheckEnv, "env", 1048576},
      {utils::ArgCheckInstanceID, "instanceid", 1024},
      {utils::ArgCheckMode, "mode", 1024},
      {utils::ArgCheckVolumeName, "volumename", 1024},
  };
  for (const Case& c : cases) {
    RunResult empty = RunInChild([&] { c.check("cmd", ""); });
    EXPECT_EQ(empty.status, 0) << c.what;
    RunResult at = RunInChild([&] { c.check("cmd", std::string(c.limit, 'v')); });
    EXPECT_EQ(at.status, 0) << c.what;
    EXPECT_EQ(at.out, "") << c.what;
    // The command name contains quotes to show that it is printed without escaping. For the first
    // row the line reads: quarn: "a "b"", length of hostname(1025) larger than maxlen(1024).
    RunResult over = RunInChild([&] { c.check("a \"b\"", std::string(c.limit + 1, 'v')); });
    EXPECT_EQ(over.status, 1) << c.what;
    EXPECT_EQ(over.out, "quarn: \"a \"b\"\", length of " + c.what + "(" + std::to_string(c.limit + 1) +
                            ") larger than maxlen(" + std::to_string(c.limit) + ")\n");
  }
}

// Unlike the length checks, NArgCheck returns an error and leaves the exit to its caller, so the
// child ends with status 0 even in the failing case.
TEST(ArgChecks, NArgCheck) {
  RunResult ok = RunInChild([] {
    // The required count comes first and the actual count second, as the failing call below shows:
    // with 0 and 2 the message says that 0 arguments are required.
    core::Error err = utils::NArgCheck("restore", 0, 0);
    std::printf("%d", err ? 1 : 0);
  });
  EXPECT_EQ(ok.out, "0");
  RunResult bad = RunInChild([] {
    core::Error err = utils::NArgCheck("node remove", 0, 2);
    // The function has already printed the usage message itself. The error carries only exit
    // status 1 and an empty text, so a caller that prints it adds nothing, hence "[|1]".
    std::printf("[%s|%d]", err.message().c_str(), err.exit_status());
  });
  EXPECT_EQ(bad.out, "quarn: \"node remove\" requires 0 arguments\n\n[|1]");
  EXPECT_EQ(bad.status, 0);
}

// ---- the dependent file and the paths ----------------------------------------------

TEST(Paths, DependentFileAndPaths) {
  TempDir dir;
  // Directories that do not exist: below the temporary directory, never a
  // system path that a demo or a daemon may have created.
  std::string data = dir.path() + "/no/such//data/";
  std::string logs = dir.path() + "/no/such/log/";
  // The extra key "x" shows that unknown members of the file are ignored.
  WriteFile(dir.path() + "/quarnctl_deps.json",
            R"({"vmid":"vm-1","datadir":")" + data + R"(","logdir":")" + logs + R"(","x":1})");
  ASSERT_FALSE(utils::LoadDepInfo(dir.path()));
  EXPECT_EQ(utils::GetVMID(), "vm-1");
  EXPECT_EQ(utils::GetWorkDir(), data);  // kept as written when it cannot be resolved
  // Derived paths are cleaned even though the directory is kept as written: "/no/such//data/"
  // becomes "/no/such/data/quarn.sock", without the double slash.
  EXPECT_EQ(utils::GetSockPath(), dir.path() + "/no/such/data/quarn.sock");
  EXPECT_EQ(utils::GetMountDir(), dir.path() + "/no/such/data/mirot");
  EXPECT_EQ(utils::GetLogpath(), dir.path() + "/no/such/log/quarnctl.log");

  // A missing file has to be recognisable by kind as well as by its text, so both are checked.
  core::Error err = utils::LoadDepInfo(dir.path() + "/nosuch");
  EXPECT_EQ(err.message(), "open " + dir.path() + "/nosuch/quarnctl_deps.json: no such file or directory");
  EXPECT_TRUE(err.is_not_exist());
}

TEST(Paths, DirectoriesWithANulByteAreRefused) {
  TempDir dir;
  // Loads a good record first, so that the loop can tell whether a refused file changed any of it.
  WriteFile(dir.path() + "/quarnctl_deps.json", R"({"vmid":"vm-1","datadir":"/data","logdir":"/log"})");
  ASSERT_FALSE(utils::LoadDepInfo(dir.path()));
  struct Case {
    std::string deps;
    std::string want;
  } cases[] = {
      {R"({"datadir":"/x/precious\u0000","logdir":"/log"})", "datadir \"/x/precious\\x00\""},
      {R"({"datadir":"/x/a\u0000/b","logdir":"/log"})", "datadir \"/x/a\\x00/b\""},
      {R"({"datadir":"/data","logdir":"\u0000"})", "logdir \"\\x00\""},
  };
  for (const Case& c : cases) {
    WriteFile(dir.path() + "/quarnctl_deps.json", c.deps);
    core::Error err = utils::LoadDepInfo(dir.path());
    EXPECT_EQ(err.message(), dir.path() + "/quarnctl_deps.json: " + c.want + ": invalid argument");
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
    // the record stays as it was
    EXPECT_EQ(utils::GetVMID(), "vm-1");
    // The refused files have no "vmid", and some name another datadir, so a load that stored
    // values before checking them would show up in these comparisons.
    EXPECT_EQ(utils::DepInfo().DataDir, "/data");
    EXPECT_EQ(utils::DepInfo().LogDir, "/log");
  }
}

// The expected values are built from the temporary directory's path, so the test relies on that
// path containing no symbolic link of its own.
TEST(Paths, SymlinkedDirectoriesAreResolvedOnEveryCall) {
  TempDir dir;
  std::string a = dir.path() + "/a";
  std::string b = dir.path() + "/b";
  std::string link = dir.path() + "/data";
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  std::filesystem::create_directory_symlink(a, link);
  std::filesystem::create_directory_symlink(b, dir.path() + "/logs");
  WriteFile(dir.path() + "/quarnctl_deps.json",
            R"({"datadir":")" + link + R"(/","logdir":")" + dir.path() + R"(/logs"})");
  ASSERT_FALSE(utils::LoadDepInfo(dir.path()));
  // The configured value is the link with a trailing slash, while the result is the bare target,
  // so resolving also drops the slash.
  EXPECT_EQ(utils::GetWorkDir(), a);
  EXPECT_EQ(utils::GetSockPath(), a + "/quarn.sock");
  EXPECT_EQ(utils::GetMountDir(), a + "/mirot");
  EXPECT_EQ(utils::GetLogpath(), b + "/quarnctl.log");

  // The link now points elsewhere: the next call follows it.
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(b, link);
  // LoadDepInfo is not called again here. The new target shows up only because the path is
  // resolved at the time of the call, so caching the resolved directory would break this.
  EXPECT_EQ(utils::GetSockPath(), b + "/quarn.sock");
  EXPECT_EQ(utils::GetMountDir(), b + "/mirot");
}

// ---- the parent's name ---------------------------------------------------------------

TEST(SetupLog, ProcessNameFromStat) {
  // The name is taken from between the first "(" and the first ")" after it, so "12 (a)b) S 1"
  // gives "a". Empty parentheses give an empty name, whereas a line without parentheses falls back
  // to the default.
  TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"12 (bash) S 1 12 12 0 -1", "bash"},  {"12 (a)b) S 1", "a"}, {"12 (a b) S 1", "a b"}, {"12 () S 1", ""},
      {"12 bash S 1", "defaultProcessName"},
  };
  for (const Case& c : cases) {
    WriteFile(dir.path() + "/stat", c.content);
    EXPECT_EQ(quarnctl::processNameFromStat(dir.path() + "/stat"), c.want) << c.content;
  }
  EXPECT_EQ(quarnctl::processNameFromStat(dir.path() + "/missing"), "defaultProcessName");
  // Linux keeps at most 15 characters of a process name, so the expected text is the cut-off name
  // of this test binary. Renaming the binary can break this line.
  EXPECT_EQ(quarnctl::processNameFromStat("/proc/" + std::to_string(::getpid()) + "/stat"), "quarnctl_utils_");
}

}  // namespace
}  // namespace quarnctl_test
