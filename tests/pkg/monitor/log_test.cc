// The logging facility is process-wide state, so every case runs its log
// calls in a forked child whose standard output and error go to files (or a
// terminal); the parent checks what the child wrote.
#include "pkg/monitor/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using TempDir = testsupport::TempDir;

// A file that cannot be opened reads as an empty text, so a missing file and an empty one look the
// same here. That lets WaitForText poll a path before the file is there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A text of two lines gives two entries with or without its last newline, and an empty line in the
// middle is kept. An empty text gives no entries, so the size checks in the tests also catch
// missing output.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs fn in a forked child with standard output and error sent to files in
// dir; the child's exit status is fn's result.
ChildResult RunChild(const TempDir& dir, const std::function<int()>& fn) {
  std::string out_path = dir / "child.out";
  std::string err_path = dir / "child.err";
  // Text still in the stdio buffers would be copied into the child by fork and could come out a
  // second time, in the captured files.
  std::fflush(stdout);
  std::fflush(stderr);
  // The child works on a copy of the memory. What fn stores in variables captured by reference
  // stays in the child, so tests hand results back through the exit status or through files in
  // dir.
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // 100 lies apart from the small codes the tests return, so a failed redirection is not taken
    // for a failed step of fn.
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(100);
    // a fixed local zone that differs from UTC
    setenv("TZ", "<+03>-3", 1);
    // TZ counts hours west of Greenwich, so -3 means three hours east and local stamps end in
    // +03:00. tzset makes the C library take the new value before fn logs.
    tzset();
    int rc = fn();
    // _exit skips the stdio flush, the exit handlers and the static destructors copied from the
    // test process. Files that fn writes must therefore be closed before it returns, as a
    // temporary std::ofstream is at the end of its statement.
    _exit(rc);
  }
  ChildResult r;
  int st = 0;
  // When fork fails or a signal kills the child, status keeps its -1 and a test's check for 0
  // fails. The wait has to come before the reads below, or the output could be incomplete.
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

// Splits a plain line into its time stamp and the rest after it.
bool SplitTime(const std::string& line, std::string* time, std::string* rest) {
  const std::string head = "time=\"";
  // The stamp must open the line, which a coloured terminal line does not meet. On false the two
  // outputs are left as they were.
  if (line.rfind(head, 0) != 0) return false;
  std::size_t end = line.find('"', head.size());
  if (end == std::string::npos) return false;
  *time = line.substr(head.size(), end - head.size());
  *rest = line.substr(end + 1);
  // Only one blank is removed, so a second one after the stamp stays in rest and shows up when the
  // tests compare it.
  if (!rest->empty() && (*rest)[0] == ' ') rest->erase(0, 1);
  return true;
}

// The layout of a time stamp: the zone suffix and whether a fraction of up
// to nine digits (no trailing zero) may follow the seconds.
struct Layout {
  std::string zone;
  bool nano;
};
// Facility lines carry UTC, lines of the bare logger the child's local zone. Bare lines written
// before the formatter is installed have whole seconds; later ones may carry a fraction.
const Layout kUtcNano{"Z", true};
const Layout kLocalNano{"+03:00", true};
const Layout kLocalSeconds{"+03:00", false};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Matches(const std::string& t, const Layout& layout) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A d in shape stands for one digit and the other characters for themselves, so a blank in
    // place of the T fails. Values are not checked for range: month 99 would pass. The length test
    // above keeps t[i] within the text.
    if (shape[i] == 'd' ? !IsDigit(t[i]) : t[i] != shape[i]) return false;
  }
  std::size_t i = shape.size();
  if (i < t.size() && t[i] == '.') {
    if (!layout.nano) return false;
    std::size_t start = ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    std::size_t n = i - start;
    // After the point, 5 passes, 50 fails for its last zero, ten digits fail, and so does a point
    // with no digit behind it.
    if (n == 0 || n > 9 || t[i - 1] == '0') return false;
  }
  // The remainder must be the zone and nothing more, so stray text after it fails too.
  return t.substr(i) == layout.zone;
}

// Checks a facility line (UTC stamp) and returns what follows the stamp.
std::string FacilityRest(const std::string& line) {
  // The checks are EXPECT, so a bad line is reported and the test goes on with what was split off,
  // an empty text if no stamp was found.
  std::string t, rest;
  EXPECT_TRUE(SplitTime(line, &t, &rest)) << line;
  EXPECT_TRUE(Matches(t, kUtcNano)) << line;
  return rest;
}

// Checks a bare-logger line (local stamp) and returns what follows it.
std::string BareRest(const std::string& line, const Layout& layout = kLocalNano) {
  std::string t, rest;
  EXPECT_TRUE(SplitTime(line, &t, &rest)) << line;
  EXPECT_TRUE(Matches(t, layout)) << line;
  return rest;
}

// std::map orders by key, so these entries, listed backwards, come out as pid, pkg, ppid,
// pprocessName in kToolFieldsText. Only "Quarn CLI" is quoted there, for its blank.
const std::map<std::string, std::string> kToolFields = {
    {"pprocessName", "bash"}, {"pkg", "Quarn CLI"}, {"ppid", "1"}, {"pid", "4242"}};
const std::string kToolFieldsText = R"(pid=4242 pkg="Quarn CLI" ppid=1 pprocessName=bash)";

// A path that cannot be looked up gives 0, which differs from the modes the tests expect, so a
// missing file fails the check. The mask drops the file type and keeps the permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Waits (up to a generous bound) until the file holds text.
bool WaitForText(const std::string& path, const std::string& text) {
  // 1000 tries at 10 ms make at least 10 seconds. Callers turn the false into an exit code, so a
  // line that does not come fails the test and does not hang it.
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Log, LineFormatAndQuoting) {
  struct Case {
    std::string msg;
    std::string want;  // the text between the level and the fields
  };
  // An empty message leaves out the msg key altogether. A colon, comma, equals sign or bracket
  // forces quotes, while the signs in the second case stay bare. Control bytes and a byte that is
  // not valid UTF-8 become \x escapes, but a valid two-byte letter is kept as it is inside the
  // quotes.
  const std::vector<Case> cases = {
      {"plain", "msg=plain"},
      {"AZaz09+-./@^_", "msg=AZaz09+-./@^_"},
      {"with blank", R"(msg="with blank")"},
      {"", ""},
      {"a=b", R"(msg="a=b")"},
      {"a:b", R"(msg="a:b")"},
      {"tab\there", R"(msg="tab\there")"},
      {"line\nbreak", R"(msg="line\nbreak")"},
      {"say \"hi\"", R"(msg="say \"hi\"")"},
      {"back\\slash", R"(msg="back\\slash")"},
      {std::string("ctl\x01\x7f", 5), R"(msg="ctl\x01\x7f")"},
      {"h\xc3\xa9llo", "msg=\"h\xc3\xa9llo\""},
      {"bad\xff", R"(msg="bad\xff")"},
      {"[x]", R"(msg="[x]")"},
      {"a,b", R"(msg="a,b")"},
  };
  TempDir dir;
  std::string log = dir / "logs/quarnctl.log";
  ChildResult r = RunChild(dir, [&] {
    // An error converts to true, so 1 reports a failed start. The false argument leaves the size
    // check off; its own lines would upset the line count below.
    if (monitor::InitLogger(dir / "logs", "quarnctl.log", 5, false, kToolFields)) return 1;
    for (const auto& c : cases) monitor::Info(c.msg);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // InitLogger makes the file with mode 0600. A file made again later, or by BackupLogfile, gets
  // 0640, as other cases check.
  EXPECT_EQ(ModeOf(log), 0600u);
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string want = "level=info ";
    if (!cases[i].want.empty()) want += cases[i].want + " ";
    want += kToolFieldsText;
    EXPECT_EQ(FacilityRest(lines[i]), want) << "message " << i;
  }
}

TEST(Log, FieldsSortedAndQuoted) {
  TempDir dir;
  std::string log = dir / "f.log";
  ChildResult r = RunChild(dir, [&] {
    std::map<std::string, std::string> fields = {
        {"b", "two words"}, {"a", ""}, {"Z", "x=y"}, {"c", "plain"}, {"_u", "1.5"}};
    if (monitor::InitLogger(dir.path(), "f.log", 5, false, fields)) return 1;
    monitor::Info("m");
    // 7 and 8 are both numbers and get a blank between them; each later pair has a text on one
    // side and gets none. The result "7 8x9y" holds a blank, so it is quoted.
    monitor::Info(7, 8, "x", 9, std::string("y"));
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  // Byte order puts capitals first, then the underscore, then small letters. An empty value is
  // written as a= without quotes, unlike an empty message, which loses its key.
  const std::string fields = R"(Z="x=y" _u=1.5 a= b="two words" c=plain)";
  EXPECT_EQ(FacilityRest(lines[0]), "level=info msg=m " + fields);
  // Go's Sprint: a blank only between two operands that are not texts
  EXPECT_EQ(FacilityRest(lines[1]), "level=info msg=\"7 8x9y\" " + fields);
}

TEST(Log, LevelFiltering) {
  // the level set at start-up, then the levels whose lines are written
  struct Case {
    int level;
    std::vector<std::string> words;
  };
  // A higher number lets more through: errors from 3, warnings from 4, info from 5, debug from 6.
  // At 1 and 2 even Errorf writes nothing. Warnf and Warningf share one level word, hence
  // "warning" twice.
  const std::vector<Case> cases = {
      {1, {}},
      {2, {}},
      {3, {"error"}},
      {4, {"error", "warning", "warning"}},
      {5, {"error", "warning", "warning", "info", "info"}},
      {6, {"error", "warning", "warning", "info", "info", "debug"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string log = dir / "l.log";
    ChildResult r = RunChild(dir, [&] {
      if (monitor::InitLogger(dir.path(), "l.log", c.level, false, {})) return 1;
      for (int l = 1; l <= 6; ++l) {
        bool want = l <= c.level;
        // The exit code names the level that gave the wrong answer, such as 14 for level 4, and
        // stays clear of the 1 for a failed start.
        if (monitor::Enabled(l) != want) return 10 + l;
      }
      monitor::Errorf("e");
      monitor::Warnf("w");
      monitor::Warningf("w");
      monitor::Infof("i");
      monitor::Info("i");
      monitor::Debugf("d");
      return 0;
    });
    ASSERT_EQ(r.status, 0) << "level " << c.level;
    std::vector<std::string> got;
    for (const auto& line : Lines(ReadFile(log))) {
      std::string rest = FacilityRest(line);
      // "level=" is 6 characters long, so in "level=error msg=..." the first blank is at 11 and
      // the 5 characters of "error" are taken.
      got.push_back(rest.substr(6, rest.find(' ') - 6));
    }
    EXPECT_EQ(got, c.words) << "level " << c.level;
  }
}

TEST(Log, SetLevelChangesFilterAndIgnoresUnknownNumbers) {
  TempDir dir;
  std::string log = dir / "l.log";
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(dir.path(), "l.log", 5, false, {})) return 1;
    monitor::Debugf("hidden1");
    monitor::SetLevel(6);
    monitor::Debugf("shown1");
    // Numbers outside 1 to 6 must leave the level at 6. If 0 or -3 were stored, shown2 would be
    // filtered out.
    monitor::SetLevel(0);
    monitor::SetLevel(7);
    monitor::SetLevel(-3);
    monitor::Debugf("shown2");
    monitor::SetLevel(3);
    monitor::Warnf("hidden2");
    monitor::Errorf("shown3");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  std::string text = ReadFile(log);
  EXPECT_EQ(Lines(text).size(), 3u) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown1"), std::string::npos);
  EXPECT_NE(text.find("shown2"), std::string::npos);
  EXPECT_NE(text.find("shown3"), std::string::npos);
}

TEST(Log, CallerPrefix) {
  TempDir dir;
  std::string log = dir / "c.log";
  int lines_at[5] = {};
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(dir.path(), "c.log", 6, false, {})) return 1;
    // clang-format off
    lines_at[0] = __LINE__; monitor::Debugf("text");
    lines_at[1] = __LINE__; monitor::Infof("n=%d", 42);
    lines_at[2] = __LINE__; monitor::Warnf("%s", "w");
    lines_at[3] = __LINE__; monitor::Warningf("w%v", std::vector<int>{1, 2});
    lines_at[4] = __LINE__; monitor::Errorf("bad %q", "x");
    // clang-format on
    monitor::Info("no", "prefix");
    // The child filled its own copy of lines_at, so the numbers go through a file, and the parent
    // reads them back before it builds the expected prefixes.
    std::ofstream(dir / "lines") << lines_at[0] << " " << lines_at[1] << " " << lines_at[2] << " " << lines_at[3] << " "
                                 << lines_at[4];
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  std::istringstream in(ReadFile(dir / "lines"));
  for (int& l : lines_at) in >> l;
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 6u);
  auto at = [&](int i) { return "[log_test.cc:" + std::to_string(lines_at[i]) + "]"; };
  // The brackets and colon of the prefix force quotes even round a plain text. In the Errorf line
  // %q has already put quotes round x, and the quoting of the line then escapes them. Info adds no
  // prefix, so its two joined texts stay bare.
  EXPECT_EQ(FacilityRest(lines[0]), "level=debug msg=\"" + at(0) + "text\"");
  EXPECT_EQ(FacilityRest(lines[1]), "level=info msg=\"" + at(1) + "n=42\"");
  EXPECT_EQ(FacilityRest(lines[2]), "level=warning msg=\"" + at(2) + "w\"");
  EXPECT_EQ(FacilityRest(lines[3]), "level=warning msg=\"" + at(3) + "w[1 2]\"");
  EXPECT_EQ(FacilityRest(lines[4]), "level=error msg=\"" + at(4) + "bad \\\"x\\\"\"");
  EXPECT_EQ(FacilityRest(lines[5]), "level=info msg=noprefix");
}

TEST(Log, CallsBeforeInitLoggerAreDropped) {
  TempDir dir;
  ChildResult r = RunChild(dir, [&] {
    // Even the most severe levels are off until InitLogger has run, and the calls below write to
    // neither stream.
    for (int l = 1; l <= 6; ++l) {
      if (monitor::Enabled(l)) return 1;
    }
    monitor::Debugf("d");
    monitor::Infof("i %d", 1);
    monitor::Warnf("w");
    monitor::Warningf("w");
    monitor::Errorf("e");
    monitor::Info("i");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Log, EmptyNameWritesToStandardOutput) {
  TempDir dir;
  int line_at = 0;
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(dir / "logs", "", 5, true, kToolFields)) return 1;
    // clang-format off
    line_at = __LINE__; monitor::Infof("hello there");
    // clang-format on
    monitor::StopSizeCheck();
    std::ofstream(dir / "line") << line_at;
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  // Status 0 above shows that the child got past writing this file; std::stoi would throw on an
  // empty text.
  line_at = std::stoi(ReadFile(dir / "line"));
  EXPECT_EQ(r.err, "");
  // the directory is still made
  EXPECT_TRUE(fs::is_directory(dir / "logs"));
  // The size check was asked for, yet with no file to measure it may add no line: only the notice
  // and the message are allowed.
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // the notice comes first, through the bare logger: local time in whole
  // seconds (the formatter is installed later), no fixed fields
  EXPECT_EQ(BareRest(lines[0], kLocalSeconds), R"(level=info msg="Locate the quarn log to stdout mode!")");
  EXPECT_EQ(FacilityRest(lines[1]),
            "level=info msg=\"[log_test.cc:" + std::to_string(line_at) + "]hello there\" " + kToolFieldsText);
}

TEST(Log, LogDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file stands where a directory is needed, so mkdir fails. The error names the path of
  // that file, not the whole log directory.
  std::ofstream(dir / "file") << "x";
  std::string logdir = dir / "file/logs";
  ChildResult r = RunChild(dir, [&] {
    core::Error err = monitor::InitLogger(logdir, "q.log", 6, true, kToolFields);
    std::ofstream(dir / "err") << err.message();
    // Without its directory the facility stays as it was before InitLogger, with calls dropped and
    // levels off. A log file that cannot be opened is treated differently: there the lines go to
    // standard output.
    monitor::Errorf("dropped");
    monitor::Info("dropped");
    for (int l = 1; l <= 6; ++l) {
      if (monitor::Enabled(l)) return 1;
    }
    // The error is the expected result, so its presence gives 0 and its absence 2.
    return err ? 0 : 2;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "err"), "mkdir " + (dir / "file") + ": not a directory");
  EXPECT_EQ(r.out, "");
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(BareRest(lines[0], kLocalSeconds),
            "level=error msg=\"Can't create the log directory with path[" + logdir + "]\"");
}

TEST(Log, DirectoryMadeWithMode0660AtEveryLevel) {
  TempDir dir;
  ChildResult r = RunChild(dir, [&] {
    // With the mask cleared, no bit of the requested modes is taken away. The change ends with the
    // child.
    umask(0);
    return monitor::InitLogger(dir / "a/b/c", "q.log", 5, false, {}) ? 1 : 0;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Mode 0660 has no search bit, so making b inside a, and these lookups, need a user such as root
  // who is not held back by it.
  EXPECT_EQ(ModeOf(dir / "a"), 0660u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0660u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0660u);
  EXPECT_EQ(ModeOf(dir / "a/b/c/q.log"), 0600u);
}

// A log file that cannot be opened: standard output instead, with the fixed
// fields and the level kept.
TEST(Log, FileFallsBackToStandardOutput) {
  TempDir dir;
  // the log path is a directory: it exists, so no re-creation is tried
  fs::create_directories(dir / "logs/q.log");
  int line_at = 0;
  ChildResult r = RunChild(dir, [&] {
    // InitLogger returns an error here and still sets the logger up, so a caller can report the
    // error and go on logging.
    core::Error err = monitor::InitLogger(dir / "logs", "q.log", 5, false, kToolFields);
    std::ofstream(dir / "err") << err.message();
    // clang-format off
    line_at = __LINE__; monitor::Warnf("after");
    // clang-format on
    monitor::Debugf("filtered");
    std::ofstream(dir / "line") << line_at;
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  line_at = std::stoi(ReadFile(dir / "line"));
  std::string open_err = "open " + (dir / "logs/q.log") + ": is a directory";
  EXPECT_EQ(ReadFile(dir / "err"),
            "Failed to locate the quarn log to file q.log: " + open_err + ", using default stdout");
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The logged text and the returned error differ by one blank: the line has it before the comma,
  // the error does not.
  EXPECT_EQ(BareRest(lines[0], kLocalSeconds), "level=error msg=\"Failed to locate the quarn log to file q.log: " +
                                                   open_err + " , using default stdout\"");
  EXPECT_EQ(FacilityRest(lines[1]),
            "level=warning msg=\"[log_test.cc:" + std::to_string(line_at) + "]after\" " + kToolFieldsText);
}

// When the file is missing after a failed open, every call tries to make it
// and reports the failure; the lines keep going to standard output.
TEST(Log, FallbackRetriesCreationOnEveryCall) {
  TempDir dir;
  ChildResult r = RunChild(dir, [&] {
    // InitLogger makes the log directory but not sub, which belongs to the file name, so the open
    // fails.
    core::Error err = monitor::InitLogger(dir.path(), "sub/q.log", 5, false, {{"pid", "1"}});
    if (!err) return 1;
    monitor::Info("one");
    fs::create_directories(dir / "sub");
    monitor::Info("two");
    monitor::Info("three");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  std::string path = dir / "sub/q.log";
  auto lines = Lines(r.out);
  // One line comes from InitLogger and three from the call with "one": the failed creation, the
  // failed backup and the message itself. The later calls add nothing here, because sub exists by
  // then.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(BareRest(lines[0], kLocalSeconds),
            "level=error msg=\"Failed to locate the quarn log to file sub/q.log: open " + path +
                ": no such file or directory , using default stdout\"");
  EXPECT_EQ(BareRest(lines[1]), R"(level=error msg="Failed to create new log file")");
  EXPECT_EQ(BareRest(lines[2]),
            "level=error msg=\"Failed to backup log file, err:Failed to create new log file with "
            "error open " +
                path + ": no such file or directory\"");
  EXPECT_EQ(FacilityRest(lines[3]), "level=info msg=one pid=1");
  // once the directory exists, the file is made and used
  auto file_lines = Lines(ReadFile(path));
  ASSERT_EQ(file_lines.size(), 2u);
  EXPECT_EQ(FacilityRest(file_lines[0]), "level=info msg=two pid=1");
  EXPECT_EQ(FacilityRest(file_lines[1]), "level=info msg=three pid=1");
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST(Log, SecondInitLoggerChangesNothing) {
  TempDir dir;
  std::string log = dir / "first.log";
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(dir.path(), "first.log", 5, false, {{"k", "v"}})) return 1;
    // The second call reports no error, but its arguments have no effect: other is not made, no
    // size check writes, and at level 6 the Debugf below would have been written.
    if (monitor::InitLogger(dir / "other", "second.log", 6, true, {{"x", "y"}})) return 2;
    monitor::Debugf("filtered");
    monitor::Info("still");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir / "other"));
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  // the bare logger's notice: local time with the installed layout, no fields
  EXPECT_EQ(BareRest(lines[0]), R"(level=info msg="This log module has been initialized!")");
  EXPECT_EQ(FacilityRest(lines[1]), "level=info msg=still k=v");
}

TEST(Log, DeletedFileIsRecreated) {
  TempDir dir;
  std::string log = dir / "r.log";
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(dir.path(), "r.log", 5, false, {{"k", "v"}})) return 1;
    monitor::Info("before");
    // unlink removes only the name; an open descriptor still works and would send "after" into a
    // file nobody can find. The logger must notice that the path is gone before it writes.
    if (unlink(log.c_str()) != 0) return 2;
    monitor::Info("after");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ModeOf(log), 0640u);
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(FacilityRest(lines[0]), "level=info msg=after k=v");
}

// Many threads log while the file is deleted: it is replaced once, every
// line lands whole in the new file.
TEST(Log, ConcurrentCallsRecreateOnceAndNeverInterleave) {
  TempDir dir;
  std::string log = dir / "r.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(dir.path(), "r.log", 5, false, {{"k", "v"}})) return 1;
    monitor::Info("before");
    if (unlink(log.c_str()) != 0) return 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Lengths run from 100 to 359 with one letter for each thread, so a line mixed from two
        // threads shows a foreign letter or a wrong length.
        std::string pad(100 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) monitor::Infof("t%d i%d %s", t, i, pad);
      });
    }
    for (auto& th : threads) th.join();
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto lines = Lines(ReadFile(log));
  // 8 threads with 200 lines give 1600. If two threads each replaced the file, lines written to
  // the first replacement would be missing here.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Holds for each thread the i that its next line must carry. Lines of different threads may
  // alternate, but those of one thread must keep their order.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // level=info msg="[log_test.cc:N]tT iI PAD" k=v
    std::string rest = FacilityRest(line);
    const std::string head = "level=info msg=\"[log_test.cc:";
    ASSERT_EQ(rest.rfind(head, 0), 0u) << rest;
    std::istringstream in(rest.substr(head.size()));
    int line_no = 0, t = -1, i = -1;
    char close = 0, tch = 0, ich = 0;
    std::string pad, tail;
    in >> line_no >> close >> tch >> t >> ich >> i >> pad >> tail;
    // For N]t3 i17 ddd" k=v the reads give N, ], t, 3, i, 17, the pad with its closing quote, and
    // k=v; the pad has no blank, so one read takes it whole. The range of t is asserted here
    // because it is an index into next below.
    ASSERT_TRUE(close == ']' && tch == 't' && ich == 'i' && t >= 0 && t < kThreads) << rest;
    EXPECT_EQ(i, next[t]++) << rest;
    EXPECT_EQ(pad, std::string(100 + t * 37, static_cast<char>('a' + t)) + "\"") << rest;
    EXPECT_EQ(tail, "k=v") << rest;
    EXPECT_TRUE(in.eof() || in.peek() == EOF) << rest;
  }
}

// When the file cannot be made again, the old (deleted) file stays the
// output; once it can, the next call makes it.
TEST(Log, FailedRecreationKeepsTheOldFile) {
  TempDir dir;
  std::string logdir = dir / "logs";
  std::string log = logdir + "/r.log";
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(logdir, "r.log", 5, false, {{"k", "v"}})) return 1;
    monitor::Info("before");
    // An open descriptor keeps the data readable after the name is gone, so it must be opened
    // before the removal. It has its own offset, starting at 0, and the loop below thus reads all
    // the logger wrote.
    int keep = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (keep < 0) return 2;
    fs::remove_all(logdir);
    monitor::Info("kept");
    // what went to the deleted file
    std::string old;
    char buf[4096];
    ssize_t n;
    while ((n = read(keep, buf, sizeof buf)) > 0) old.append(buf, n);
    std::ofstream(dir / "old") << old;
    fs::create_directories(logdir);
    monitor::Info("new");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto old = Lines(ReadFile(dir / "old"));
  // These are "before", two error lines from the failed re-creation, and "kept". The errors follow
  // the log into the deleted file and do not reach the standard streams.
  ASSERT_EQ(old.size(), 4u);
  EXPECT_EQ(FacilityRest(old[0]), "level=info msg=before k=v");
  EXPECT_EQ(BareRest(old[1]), R"(level=error msg="Failed to create new log file")");
  EXPECT_EQ(BareRest(old[2]),
            "level=error msg=\"Failed to backup log file, err:Failed to create new log file with "
            "error open " +
                log + ": no such file or directory\"");
  EXPECT_EQ(FacilityRest(old[3]), "level=info msg=kept k=v");
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(FacilityRest(lines[0]), "level=info msg=new k=v");
  EXPECT_EQ(ModeOf(log), 0640u);
}

// A log on a full device fails at every line: the failure is said once on
// standard error for the whole process, whichever thread meets it first.
TEST(Log, AFullDeviceIsSaidOncePerProcess) {
  TempDir dir;
  ChildResult r = RunChild(dir, [&] {
    // /dev/full takes every open and fails every write with "no space left on device"
    if (monitor::InitLogger("/dev", "full", 5, false, {{"k", "v"}})) return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 10; ++i) monitor::Infof("line %d of thread %d", i, t);
      });
    }
    for (auto& t : threads) t.join();
    monitor::Errorf("and one more");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // 4 threads with 10 lines and one Errorf make 41 failed writes, and exactly one report may come
  // of them.
  EXPECT_EQ(r.err, "Failed to write to log, write: no space left on device\n");
}

TEST(Log, BackupLogfile) {
  TempDir dir;
  ChildResult r = RunChild(dir, [&] {
    if (monitor::InitLogger(dir.path(), "a.log", 5, false, {})) return 1;
    // On success BackupLogfile makes the file and turns the logger over to it, so the next message
    // lands in b.log.
    auto ok = monitor::BackupLogfile(dir.path(), "b.log");
    if (!ok.ok() || ok->path != dir / "b.log" || ok->fd < 0) return 2;
    monitor::Info("to b");
    // A failed switch leaves b.log as the output, and the error line goes there too, which makes
    // three lines in all.
    auto bad = monitor::BackupLogfile(dir / "missing", "c.log");
    if (bad.ok()) return 3;
    std::ofstream(dir / "err") << bad.err().message();
    monitor::Info("still b");
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "err"),
            "Failed to create new log file with error open " + (dir / "missing/c.log") + ": no such file or directory");
  EXPECT_EQ(ModeOf(dir / "b.log"), 0640u);
  auto lines = Lines(ReadFile(dir / "b.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(FacilityRest(lines[0]), "level=info msg=\"to b\"");
  EXPECT_EQ(BareRest(lines[1]), R"(level=error msg="Failed to create new log file")");
  EXPECT_EQ(FacilityRest(lines[2]), "level=info msg=\"still b\"");
  EXPECT_EQ(ReadFile(dir / "a.log"), "");
}

TEST(Log, SizeCheckReportsAndRepeats) {
  TempDir dir;
  std::string log = dir / "s.log";
  ChildResult r = RunChild(dir, [&] {
    // Set before InitLogger, which starts the checks, so that the first wait already uses 5 ms.
    monitor::SetSizeCheckInterval(std::chrono::milliseconds(5));
    if (monitor::InitLogger(dir.path(), "s.log", 5, true, {{"k", "v"}})) return 1;
    // a few rounds
    for (int i = 0; i < 2000; ++i) {
      if (Lines(ReadFile(log)).size() >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    monitor::StopSizeCheck();
    // The 50 ms below are ten intervals, so an equal size shows that no round writes once
    // StopSizeCheck has returned.
    auto size = fs::file_size(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // nothing more after the stop
    return fs::file_size(log) == size ? 0 : 2;
  });
  ASSERT_EQ(r.status, 0);
  auto lines = Lines(ReadFile(log));
  ASSERT_GE(lines.size(), 3u);
  // the first check runs at once, on the empty file
  EXPECT_EQ(BareRest(lines[0]), R"(level=info msg="The current log file size is [0]")");
  std::size_t size = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A report gives the size before its own line is added: the lengths of the earlier lines plus
    // 1 for each newline. It has to be summed up, since stamps vary in length as closing zeros of
    // the fraction are dropped.
    size += lines[i - 1].size() + 1;
    EXPECT_EQ(BareRest(lines[i]), "level=info msg=\"The current log file size is [" + std::to_string(size) + "]\"");
  }
}

TEST(Log, SizeCheckSplitsFrom15MiB) {
  struct Case {
    off_t size;
    bool split;
  };
  // 15 * 1024 * 1024 is 15728640, the first size that splits; one byte less does not.
  const Case cases[] = {{15728639, false}, {15728640, true}, {20000000, true}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string log = dir / "s.log";
    {
      std::ofstream(log) << "";
      // Fills the file with zero bytes and no newline. InitLogger must append to what it finds,
      // since the checks below skip the first c.size bytes and expect the log lines after them.
      fs::resize_file(log, c.size);
    }
    ChildResult r = RunChild(dir, [&] {
      if (monitor::InitLogger(dir.path(), "s.log", 5, true, {{"k", "v"}})) return 1;
      const char* want = c.split ? "Create a new log file to split" : "The current log file size is";
      // Waiting for the text makes sure that the first check is finished, so "next" comes after
      // its lines.
      if (!WaitForText(log, want)) return 2;
      monitor::StopSizeCheck();
      monitor::Info("next");
      return 0;
    });
    ASSERT_EQ(r.status, 0) << c.size;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    if (!c.split) {
      EXPECT_FALSE(fs::exists(log + ".1"));
      std::string text = ReadFile(log);
      auto lines = Lines(text.substr(c.size));
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(BareRest(lines[0]), "level=info msg=\"The current log file size is [" + std::to_string(c.size) + "]\"");
      EXPECT_EQ(FacilityRest(lines[1]), "level=info msg=next k=v");
      continue;
    }
    // the old content is kept under ".1", the new file starts afresh
    std::string old = ReadFile(log + ".1");
    // The notice that a split is needed is written before the file is moved to .1, so the old file
    // ends up longer than c.size.
    ASSERT_GT(old.size(), static_cast<std::size_t>(c.size));
    auto old_lines = Lines(old.substr(c.size));
    ASSERT_EQ(old_lines.size(), 1u);
    EXPECT_EQ(BareRest(old_lines[0]), R"(level=info msg="The log file has been more then 15MB, need to split")");
    EXPECT_EQ(ModeOf(log), 0640u);
    auto lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(BareRest(lines[0]), R"(level=info msg="Create a new log file to split and starting to log...")");
    EXPECT_EQ(FacilityRest(lines[1]), "level=info msg=next k=v");
  }
}

TEST(Log, SizeCheckReportsUnreadableFile) {
  TempDir dir;
  std::string path = dir / "sub/q.log";
  ChildResult r = RunChild(dir, [&] {
    // The start must fail, for sub is missing, hence the negated test; the size check has to run
    // all the same.
    if (!monitor::InitLogger(dir.path(), "sub/q.log", 5, true, {})) return 1;
    // The child polls its own captured standard output, where the fallback sends the lines.
    if (!WaitForText(dir / "child.out", "Check [")) return 2;
    monitor::StopSizeCheck();
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  auto lines = Lines(r.out);
  // The first is the failure line of InitLogger, the second the report of the check.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(BareRest(lines[1]), "level=error msg=\"Check [" + path + "] file error with code[stat " + path +
                                    ": no such file or directory]!\"");
}

TEST(Log, TimeLayoutHelper) {
  // The other tests leave the judging of stamps to Matches; if it were too lax, bad stamps would
  // pass there unseen.
  EXPECT_TRUE(Matches("2026-12-16T11:30:36Z", kUtcNano));
  EXPECT_TRUE(Matches("2026-12-16T11:30:36.5Z", kUtcNano));
  EXPECT_TRUE(Matches("2026-12-16T11:30:36.123456789Z", kUtcNano));
  EXPECT_FALSE(Matches("2026-12-16T11:30:36.50Z", kUtcNano));
  EXPECT_FALSE(Matches("2026-12-16T11:30:36.1234567891Z", kUtcNano));
  EXPECT_FALSE(Matches("2026-12-16T11:30:36.Z", kUtcNano));
  EXPECT_FALSE(Matches("2026-12-16T11:30:36+03:00", kUtcNano));
  EXPECT_TRUE(Matches("2026-12-16T14:30:36+03:00", kLocalSeconds));
  EXPECT_FALSE(Matches("2026-12-16T14:30:36.5+03:00", kLocalSeconds));
  EXPECT_FALSE(Matches("2026-12-16 14:30:36+03:00", kLocalSeconds));
}

TEST(Log, EntryTimeZone) {
  monitor::Entry e;
  EXPECT_FALSE(e.GetTimeNow().utc);
  e.SetTimeZone("UTC");
  // The zone name is compared with its case, so "UTC" changes nothing and "utc" does.
  EXPECT_FALSE(e.GetTimeNow().utc);
  e.SetTimeZone("utc");
  auto before = std::chrono::system_clock::now();
  auto t = e.GetTimeNow();
  EXPECT_TRUE(t.utc);
  EXPECT_GE(t.at, before);
}

// On a terminal the lines take the coloured form.
TEST(Log, TerminalForm) {
  TempDir dir;
  // A pseudo-terminal gives the child a terminal to write to, with the test at the other end.
  // O_NOCTTY keeps it from becoming the controlling terminal. The child can open its side only
  // after the unlockpt below.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  int line_at = 0;
  ChildResult r = RunChild(dir, [&] {
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) return 2;
    // Raw mode turns off output processing, which would otherwise change each newline into CR LF
    // and break the exact comparison.
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return 3;
    // RunChild has already sent standard output to child.out. The terminal must take its place
    // before InitLogger, which writes its first notice there.
    if (dup2(fd, STDOUT_FILENO) < 0) return 4;
    if (monitor::InitLogger(dir.path(), "", 6, false, {{"pid", "7"}, {"pkg", "Quarn CLI"}})) return 5;
    // clang-format off
    line_at = __LINE__; monitor::Warnf("hi");
    // clang-format on
    monitor::Info("two\n");
    monitor::Errorf("%s", std::string(50, 'x'));
    std::ofstream(dir / "line") << line_at;
    return 0;
  });
  // read what the child left in the terminal
  std::string got;
  int flags = fcntl(master, F_GETFL);
  // Without blocking, the loop ends when the terminal has nothing more to give. The child has
  // exited and wrote while nobody read, so its whole output must fit in the terminal's buffer.
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(master);
  ASSERT_EQ(r.status, 0);
  line_at = std::stoi(ReadFile(dir / "line"));
  auto pad = [](std::string s) {
    // Blanks fill the text up to 44 characters and one more follows, so "two" becomes 45 long. The
    // message with 50 letters is not cut and gets just the one blank.
    s.resize(std::max<std::size_t>(s.size(), 44), ' ');
    return s + " ";
  };
  std::string fields_warn = " \x1b[33mpid\x1b[0m=7 \x1b[33mpkg\x1b[0m=\"Quarn CLI\"";
  std::string fields_info = " \x1b[36mpid\x1b[0m=7 \x1b[36mpkg\x1b[0m=\"Quarn CLI\"";
  std::string fields_err = " \x1b[31mpid\x1b[0m=7 \x1b[31mpkg\x1b[0m=\"Quarn CLI\"";
  // The notice comes from the bare logger and has no fields. Level words are cut to four capitals.
  // The colour is 36 for info, 33 for warnings and 31 for errors, and the field keys take the
  // colour of their line.
  std::string want = "\x1b[36mINFO\x1b[0m[0000] " + pad("Locate the quarn log to stdout mode!") + "\n";
  want += "\x1b[33mWARN\x1b[0m[0000] " + pad("[log_test.cc:" + std::to_string(line_at) + "]hi") + fields_warn + "\n";
  // The message was sent with a newline at its end, which is dropped before the blanks are added.
  want += "\x1b[36mINFO\x1b[0m[0000] " + pad("two") + fields_info + "\n";
  // Errorf stands three lines below the Warnf whose number was stored, hence the + 3; adding or
  // removing a line between the two calls breaks this check.
  want += "\x1b[31mERRO\x1b[0m[0000] " +
          pad("[log_test.cc:" + std::to_string(line_at + 3) + "]" + std::string(50, 'x')) + fields_err + "\n";
  EXPECT_EQ(got, want);
}

}  // namespace
