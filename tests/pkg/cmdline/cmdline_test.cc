// The command-line framework in process: parsing, help texts, hooks and the
// exit handler (with the process exit replaced).
#include "pkg/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using cmdline::App;
using cmdline::Command;
using cmdline::Context;
using cmdline::Flag;

TEST(ParseBool, GoSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The value starts as the opposite of the expected one, so a parse that succeeds without
    // writing it is caught.
    bool v = false;
    EXPECT_TRUE(cmdline::ParseBool(t, &v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(cmdline::ParseBool(f, &v)) << f;
    EXPECT_FALSE(v) << f;
  }
  // Only fixed spellings count: letter case may not be mixed as in "tRUE", and blanks are not
  // trimmed.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    bool v = false;
    EXPECT_FALSE(cmdline::ParseBool(bad, &v)) << bad;
  }
}

// The prefix picks the base: 0x is 16, 0b is 2, and 0o or a bare leading 0 is 8, so "017" is 1*8+7
// = 15 and "08" fails because 8 is no octal digit. An underscore may stand between digits or after
// the prefix, but not doubled, first or last.
TEST(ParseInt, BaseZeroRules) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    bool range;
  } cases[] = {
      {"0", true, 0, false},
      {"360", true, 360, false},
      {"-5", true, -5, false},
      {"+7", true, 7, false},
      {"0x1F", true, 31, false},
      {"0X1f", true, 31, false},
      {"017", true, 15, false},
      {"0o17", true, 15, false},
      {"0b101", true, 5, false},
      {"1_000", true, 1000, false},
      {"0x_1f", true, 31, false},
      {"9223372036854775807", true, INT64_MAX, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"9223372036854775808", false, 0, true},
      {"-9223372036854775809", false, 0, true},
      {"99999999999999999999", false, 0, true},
      {"", false, 0, false},
      {"-", false, 0, false},
      {"08", false, 0, false},
      {"0x", false, 0, false},
      {"1.5", false, 0, false},
      {"abc", false, 0, false},
      {"1__0", false, 0, false},
      {"_1", false, 0, false},
      {"1_", false, 0, false},
      {" 1", false, 0, false},
  };
  for (const Case& c : cases) {
    int64_t v = -1;
    bool range = false;
    EXPECT_EQ(cmdline::ParseInt(c.in, &v, &range), c.ok) << c.in;
    // The range flag separates a well-formed number that does not fit in 64 bits, such as
    // INT64_MAX + 1, from text that is no number; both fail.
    EXPECT_EQ(range, c.range) << c.in;
    // The value is compared only on success; the test sets no rule for it after a failure.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(AlignTabs, ColumnsPerBlock) {
  // A column is as wide as its longest cell plus two blanks: "long" puts the next column at 6, so
  // "a" gets five blanks. The line without a tab ends the block, and "xy" after it is aligned on
  // its own at 4.
  EXPECT_EQ(cmdline::AlignTabs("a\tb\nlong\tc\nplain\nxy\tz\n"), "a     b\nlong  c\nplain\nxy  z\n");
  EXPECT_EQ(cmdline::AlignTabs("a\tb\tc\nabc\td\te"), "a    b  c\nabc  d  e");
  // Widths count characters, not bytes.
  EXPECT_EQ(cmdline::AlignTabs("\xc3\xa9\tx\nab\ty"), "\xc3\xa9   x\nab  y");
  EXPECT_EQ(cmdline::AlignTabs("no tabs\n"), "no tabs\n");
  EXPECT_EQ(cmdline::AlignTabs(""), "");
}

// One-letter names get one dash and longer ones two, and flags that take a value show "value"
// after each name. A default is quoted for strings and bare for numbers, and an empty string
// default is not shown. The tab is left in for AlignTabs to turn into a column.
TEST(Flag, HelpLines) {
  EXPECT_EQ(Flag::Bool("debug, d", "debug it").HelpLine(), "--debug, -d\tdebug it");
  EXPECT_EQ(Flag::Bool("x", "one letter").HelpLine(), "-x\tone letter");
  EXPECT_EQ(Flag::String("env", "the env").HelpLine(), "--env value\tthe env");
  EXPECT_EQ(Flag::String("name, n", "a name", "bob").HelpLine(), "--name value, -n value\ta name (default: \"bob\")");
  EXPECT_EQ(Flag::Int("timeout", "time", 360).HelpLine(), "--timeout value\ttime (default: 360)");
  // Blanks around the names are dropped when the list is split at the comma.
  EXPECT_EQ(Flag::Bool(" help ,h ", "show").Names(), (std::vector<std::string>{"help", "h"}));
}

// ---- running an application -------------------------------------------------------

struct ExitCalled {
  // Thrown in place of ending the process, so the status reaches the test.
  int status;
};

// Collects what is written to a FILE* in memory. It owns the stream and the buffer.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &size_)) {}
  ~Capture() {
    // Closing comes before freeing, because the stream still writes to the buffer when it is
    // closed. open_memstream leaves the freeing to its caller.
    std::fclose(f_);
    std::free(buf_);
  }
  FILE* file() { return f_; }
  std::string text() {
    // buf_ and size_ are only up to date after a flush or a close.
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  // Must stay below buf_ and size_: members are initialised in the order they are declared, and
  // the null and 0 of those two would otherwise overwrite what open_memstream had set.
  FILE* f_;
};

struct Outcome {
  std::string out, err;
  int exit = -1;  // status handed to the exit handler, -1 when none
  // Stays empty when the exit handler was called, as the exception skips the assignment.
  core::Error returned;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The throw unwinds out of App::Run into the catch in Run below, so like a real exit it never
    // returns to its caller.
    cmdline::SetExiterForTest([](int status) { throw ExitCalled{status}; });
  }
  void TearDown() override { cmdline::SetExiterForTest(nullptr); }

  // The application is taken by value, so the writers, which point at captures local to this call,
  // are not left in the caller's copy.
  Outcome Run(App app, std::vector<std::string> args) {
    Capture out, err;
    app.writer = out.file();
    app.err_writer = err.file();
    // The first argument is the program's name, as in argv, so the tests list only what follows
    // it.
    args.insert(args.begin(), "prog");
    Outcome o;
    try {
      o.returned = app.Run(args);
    } catch (const ExitCalled& e) {
      o.exit = e.status;
    }
    o.out = out.text();
    o.err = err.text();
    return o;
  }

  // An application whose leaf records what its action saw.
  App Sample() {
    App app;
    app.name = "prog";
    app.version = "2.0";
    app.usage = "does things";
    app.authors = {"a", "b"};
    app.flags = {Flag::Bool("debug, d", "debug")};
    // The same leaf is used twice, inside "group" and at the top level, to show that its help name
    // follows the path taken.
    Command leaf{"run, r",
                 "run it",
                 {Flag::String("name", "a name"), Flag::Int("count", "how many", 3), Flag::Bool("all, A", "all")},
                 nullptr,
                 [this](Context& c) {
                   // Joins name, count, all, the global debug flag, the number of arguments,
                   // whether count was given, and the help name; the arguments follow.
                   seen = c.String("name") + "|" + std::to_string(c.Int("count")) + "|" +
                          (c.Bool("all") ? "all" : "-") + "|" + (c.GlobalBool("debug") ? "debug" : "-") + "|" +
                          std::to_string(c.NArg()) + "|" + (c.IsSet("count") ? "set" : "unset") + "|" + c.HelpName();
                   for (const auto& a : c.Args()) seen += "|" + a;
                   return action_result;
                 },
                 {}};
    // HooksAndHelp changes commands[1], so the top-level leaf must stay second.
    app.commands = {Command{"group", "a group", {}, nullptr, nullptr, {leaf}}, leaf};
    return app;
  }

  std::string seen;
  // Read when the action runs, through the captured fixture, so a test sets it before calling Run.
  core::Error action_result;
};

TEST_F(AppTest, FlagsReachTheAction) {
  struct Case {
    std::vector<std::string> args;
    std::string seen;
  } cases[] = {
      {{"run"}, "|3|-|-|0|unset|prog run"},
      {{"-d", "r", "--name", "x", "-count=0x10", "-A"}, "x|16|all|debug|0|set|prog run"},
      {{"--debug", "group", "run", "p1", "--name=y", "p2", "--all=false"}, "y|3|-|debug|2|unset|prog group run|p1|p2"},
      {{"run", "--name", "--count"}, "--count|3|-|-|0|unset|prog run"},
      {{"run", "--", "--name", "z"}, "|3|-|-|2|unset|prog run|--name|z"},
      {{"run", "-", "-count", "-2"}, "|-2|-|-|1|set|prog run|-"},
  };
  for (const Case& c : cases) {
    // Cleared so that a row whose action never runs cannot pass on the text of the row before.
    seen.clear();
    Outcome o = Run(Sample(), c.args);
    EXPECT_FALSE(o.returned) << o.returned.message();
    EXPECT_EQ(o.exit, -1);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(AppTest, ExitCodersAndPlainErrors) {
  // An error made with Exit prints its message to the error writer and hands its status to the
  // exit handler. Status 0 with no text still exits, silently, while a plain error is only
  // returned to the caller.
  action_result = core::Error::Exit("gone wrong", 3);
  Outcome o = Run(Sample(), {"run"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_EQ(o.err, "gone wrong\n");
  EXPECT_EQ(o.out, "");

  action_result = core::Error::Exit("", 0);
  o = Run(Sample(), {"run"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.err, "");

  action_result = core::Error::New("plain");
  o = Run(Sample(), {"run"});
  EXPECT_EQ(o.exit, -1);
  EXPECT_EQ(o.returned.message(), "plain");
  EXPECT_EQ(o.err, "");
}

TEST_F(AppTest, HooksAndHelp) {
  App app = Sample();
  // With an argument the hook returns an exit error, and the command's help is printed before the
  // exit with status 1.
  app.commands[1].before = [](Context& c) { return c.NArg() > 0 ? core::Error::Exit("", 1) : core::Error(); };
  Outcome o = Run(app, {"run", "x"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.out,
            "NAME:\n   prog run - run it\n\nUSAGE:\n   prog run [command options] [arguments...]\n\nOPTIONS:\n"
            "   --name value   a name\n   --count value  how many (default: 3)\n   --all, -A      all\n"
            "   --help, -h     show help\n");

  // A plain error from the application's hook is printed above the application help and also
  // returned, without an exit.
  app.before = [](Context&) { return core::Error::New("no start"); };
  o = Run(app, {"run"});
  EXPECT_EQ(o.returned.message(), "no start");
  const std::string app_help =
      "NAME:\n   prog - does things\n\nUSAGE:\n   prog [global options] command [command options] [arguments...]\n\n"
      "VERSION:\n   2.0\n\nAUTHORS:\n   a\n   b\n\nCOMMANDS:\n   group    a group\n   run, r   run it\n"
      "   help, h  Shows a list of commands or help for one command\n\nGLOBAL OPTIONS:\n"
      "   --debug, -d    debug\n   --help, -h     show help\n   --version, -v  print the version\n";
  EXPECT_EQ(o.out, "no start\n\n" + app_help);

  o = Run(Sample(), {"-h"});
  EXPECT_EQ(o.out, app_help);
  o = Run(Sample(), {"--version"});
  EXPECT_EQ(o.out, "prog version 2.0\n");
  o = Run(Sample(), {"--nope"});
  EXPECT_EQ(o.out, "Incorrect Usage.\n\n" + app_help);
  // The message names the flag with one dash although two were typed.
  EXPECT_EQ(o.returned.message(), "flag provided but not defined: -nope");
  o = Run(Sample(), {"group", "--help"});
  EXPECT_EQ(o.out,
            "NAME:\n   prog group - a group\n\nUSAGE:\n   prog group command [command options] [arguments...]\n\n"
            "COMMANDS:\n   run, r   run it\n   help, h  Shows a list of commands or help for one command\n\n"
            "OPTIONS:\n   --help, -h  show help\n");
}

TEST_F(AppTest, UnknownWords) {
  App app = Sample();
  std::string seen_word;
  std::string level;
  // The handler gets the context of the level where the word was unknown: "prog group" for "group
  // nope", but "prog" for "help zzz". With a handler set, no help is printed.
  app.command_not_found = [&](const Context& c, const std::string& w) {
    seen_word = w;
    level = c.HelpName();
  };
  Outcome o = Run(app, {"group", "nope"});
  EXPECT_EQ(seen_word, "nope");
  EXPECT_EQ(level, "prog group");
  EXPECT_EQ(o.out, "");
  o = Run(app, {"help", "zzz"});
  EXPECT_EQ(seen_word, "zzz");
  EXPECT_EQ(level, "prog");

  // Without a handler: the help of the level, a notice and status 3.
  o = Run(Sample(), {"nope"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_EQ(o.err, "No help topic for 'nope'\n");
}

TEST_F(AppTest, FailureHandler) {
  std::string raised;
  cmdline::SetFailureHandler([&](const std::string& text) {
    raised = text;
    // The handler leaves by throwing, as the exit handler does in the other tests.
    throw ExitCalled{1};
  });
  try {
    cmdline::RaiseFailure("boom");
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 1);
  }
  // Checked outside the catch, so the test also fails if RaiseFailure returns without calling the
  // handler.
  EXPECT_EQ(raised, "boom");
  // The handler refers to the local "raised", so it must be removed before the test ends.
  cmdline::SetFailureHandler(nullptr);
}

}  // namespace
