// The tool run as a real process: standard output, standard error and exit
// status of every kind of outcome.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "help_texts.h"
#include "support/fake_daemon.h"
#include "tool_runner.h"

namespace quarnctl_test {
namespace {

using Args = std::vector<std::string>;

// A daemon on the tool's socket that fails every request at once: an action
// that reaches it fails on the answer, without the wait for a daemon that is
// not there yet.
struct FailingDaemon {
  // The socket must be at the path where the tool looks for it, inside its data directory, so the
  // Tool has to be created first.
  explicit FailingDaemon(const Tool& tool) : fake(tool.data_dir() + "/quarn.sock") {
    fake.SetDefault(testsupport::FakeDaemon::Reply::Answer(500, "no daemon serves this test"));
  }
  testsupport::FakeDaemon fake;
};

// The action ran and failed with its own result record: one line of compact
// JSON with status "failed", nothing on standard error, exit status 1.
void ExpectFailedRecord(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.out.rfind("{\"status\":\"failed\"", 0), 0u) << what << ": " << r.out;
  // The first newline must be the last character, which means exactly one line. For empty output
  // both sides are npos, so it is the prefix check above that rejects it.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << what << ": " << r.out;
  EXPECT_EQ(r.err, "") << what;
  EXPECT_EQ(r.status, 1) << what;
}

// "restore" without its flags: fails before any daemon request, logging the
// parameter error at error level.
const std::string kRestoreMissingOutput =
    R"({"status":"failed","errorMsg":"restore failed.param missing. please specify \"--hostName\" or \"--all\""})"
    "\n";

std::string Join(const Args& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// With "--debug" the log goes to standard output, and the logger announces that
// once, before the fixed fields are set; the announcement is not part of what
// the commands print.
std::string WithoutStdoutLogNotice(const std::string& out) {
  std::string text = out;
  // \A ties the match to the very start of the output and Replace drops a single match, so a
  // notice that came later or twice would stay in the text and fail the comparison. Output without
  // the notice is returned unchanged.
  RE2::Replace(&text, R"(\Atime="[^"]*" level=info msg="Locate the quarn log to stdout mode!"\n)", "");
  return text;
}

void ExpectRun(const RunResult& r, const std::string& out, const std::string& err, int status,
               const std::string& what) {
  EXPECT_EQ(WithoutStdoutLogNotice(r.out), out) << what;
  EXPECT_EQ(r.err, err) << what;
  EXPECT_EQ(r.status, status) << what;
}

struct Leaf {
  Args path;
  std::string name;  // as the checks print it
  const std::string* help;
};

// The commands that refuse positional words. "cleanup" is not here because it accepts them, and
// PositionalArgumentsAreRefused would fail on it; the help test lists it separately. name has to
// equal the path joined with spaces, since the tool prints it that way in its refusals.
const std::vector<Leaf>& Leaves() {
  static const std::vector<Leaf> leaves{
      {{"volume", "setup"}, "volume setup", &kSetupHelp},
      {{"volume", "remove"}, "volume remove", &kRemoveHelp},
      {{"volume", "list"}, "volume list", &kListHelp},
      {{"volume", "inspect"}, "volume inspect", &kInspectHelp},
      {{"volume", "delete"}, "volume delete", &kDeleteHelp},
      {{"pool", "reduce"}, "pool reduce", &kReduceHelp},
      {{"restore"}, "restore", &kRestoreHelp},
      {{"healthcheck"}, "healthcheck", &kHealthcheckHelp},
      {{"node", "remove"}, "node remove", &kNodeRemoveHelp},
      {{"node", "rename"}, "node rename", &kNodeRenameHelp},
  };
  return leaves;
}

Args Concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- version and help without a dependent file ------------------------------

TEST(Quarnctl, VersionAndHelpNeedNoDependentFile) {
  // WriteDeps is not called, so each success here shows that the version and help flags are served
  // before the dependent file is opened.
  Tool tool;
  for (const Args& args : {Args{"-v"}, Args{"--version"}, Args{"-version"}, Args{"--v=true"},
                           Args{"-v", "volume", "setup"}, Args{"-d", "-v"}}) {
    ExpectRun(tool.Run(args), "quarnctl version 1.0.0\n", "", 0, Join(args));
  }
  // Help wins when both flags are given: -h with -v prints the help text, not the version.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-h", "-v"}, Args{"--help", "volume"}}) {
    ExpectRun(tool.Run(args), kAppHelp, "", 0, Join(args));
  }
  // A version flag set to false is no version request.
  RunResult r = tool.Run({"--version=false"});
  // The run goes on to load the dependent file, which does not exist here, and that is what gives
  // status 1.
  EXPECT_EQ(r.status, 1);
}

// ---- the dependent file -------------------------------------------------------

TEST(Quarnctl, MissingDependentFile) {
  Tool tool;
  // The file is loaded before the command word is looked up: even "nosuchcommand" gets the open
  // error instead of the answer for an unknown command. The message goes to both streams, on
  // standard output followed by the application help.
  std::string msg = "open " + tool.deps() + ": no such file or directory";
  for (const Args& args : {Args{}, Args{"healthcheck"}, Args{"help"}, Args{"volume"}, Args{"-d", "volume", "list"},
                           Args{"nosuchcommand"}}) {
    ExpectRun(tool.Run(args), msg + "\n\n" + kAppHelp, msg + "\n", 1, Join(args));
  }
  EXPECT_FALSE(std::filesystem::exists(tool.log_dir() + "/quarnctl.log"));
}

TEST(Quarnctl, InvalidDependentFile) {
  Tool tool;
  // The contents fail in different ways: empty or cut-off text, a bad first character, text after
  // a complete value, a wrong top-level type and a wrong field type. The messages are compared
  // exactly, in the wording of Go's encoding/json.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1]", "json: cannot unmarshal array into Go value of type utils.quarnCtlDepInfo"},
      {R"({"vmid": 5})", "json: cannot unmarshal number into Go struct field quarnCtlDepInfo.vmid of type string"},
  };
  for (const Case& c : cases) {
    tool.WriteDeps(c.content);
    ExpectRun(tool.Run({"healthcheck"}), c.error + "\n\n" + kAppHelp, c.error + "\n", 1, c.content);
  }
}

TEST(Quarnctl, UnreadableDependentFile) {
  Tool tool;
  // A directory can be opened for reading but not read, so the error says "read" where a missing
  // file says "open". It also fails for root, whom permission bits would not stop.
  std::filesystem::create_directory(tool.deps());
  std::string msg = "read " + tool.deps() + ": is a directory";
  ExpectRun(tool.Run({}), msg + "\n\n" + kAppHelp, msg + "\n", 1, "directory");
}

TEST(Quarnctl, DependentFileKeysAnyCaseAndExtraKeys) {
  Tool tool;
  tool.WriteDeps(R"({"VMID":"a","DataDir":")" + tool.data_dir() + R"(","LOGDIR":")" + tool.log_dir() +
                 R"(","other":[1,2]})");
  ExpectRun(tool.Run({}), kAppHelp, "", 0, "bare");
  ExpectRun(tool.Run({"restore"}), kRestoreMissingOutput, "", 1, "restore");
  // The log went to the configured directory.
  EXPECT_NE(ReadFileText(tool.log_dir() + "/quarnctl.log").find("param missing"), std::string::npos);
}

TEST(Quarnctl, DependentFileBesideTheResolvedExecutable) {
  Tool tool;
  tool.WriteDeps();
  TempDir other;
  std::string link = other.path() + "/quarnctl";
  // Started through the link, the tool must still find the file next to the real executable, as
  // nothing was written beside the link.
  std::filesystem::create_symlink(tool.exe(), link);
  ExpectRun(RunProcess({link}), kAppHelp, "", 0, "through a link");

  // A dependent file beside the link only is not the tool's.
  Tool bare;
  TempDir third;
  std::string link2 = third.path() + "/quarnctl";
  std::filesystem::create_symlink(bare.exe(), link2);
  WriteFile(third.path() + "/quarnctl_deps.json", "{}");
  // The path in the message is the one beside the real executable. A lookup beside the link would
  // have found a file and not reported this one as missing.
  std::string msg = "open " + bare.deps() + ": no such file or directory";
  ExpectRun(RunProcess({link2}), msg + "\n\n" + kAppHelp, msg + "\n", 1, "deps beside the link");
}

// ---- levels, help and unknown words -------------------------------------------

TEST(Quarnctl, HelpOfEveryLevel) {
  Tool tool;
  // Unlike the top-level help flag, a bare run and a command word need the dependent file first;
  // without it cases such as {"volume"} would print the open error.
  tool.WriteDeps();
  struct Case {
    Args args;
    const std::string* out;
  } cases[] = {
      {{}, &kAppHelp},
      {{"help"}, &kAppHelp},
      {{"h"}, &kAppHelp},
      {{"-d"}, &kAppHelp},
      {{"volume"}, &kVolumeHelp},
      {{"volume", "-h"}, &kVolumeHelp},
      {{"volume", "--help"}, &kVolumeHelp},
      {{"volume", "help"}, &kVolumeHelp},
      {{"help", "volume"}, &kVolumeHelp},
      {{"pool"}, &kPoolHelp},
      {{"pool", "h"}, &kPoolHelp},
      {{"node"}, &kNodeHelp},
      {{"help", "node"}, &kNodeHelp},
      {{"help", "help"}, &kHelpCommandHelp},
      {{"help", "-h"}, &kHelpCommandHelp},
      {{"cleanup", "-h"}, &kCleanupHelp},
      {{"help", "cleanup"}, &kCleanupHelp},
      {{"cleanup", "x", "--help"}, &kCleanupHelp},
      {{"help", "healthcheck"}, &kHealthcheckHelp},
      {{"volume", "help", "setup"}, &kSetupHelp},
      {{"volume", "setup", "--env", "x", "-h"}, &kSetupHelp},
      {{"pool", "help", "reduce"}, &kReduceHelp},
      {{"node", "rename", "--help"}, &kNodeRenameHelp},
  };
  for (const Case& c : cases) ExpectRun(tool.Run(c.args), *c.out, "", 0, Join(c.args));
  for (const Leaf& leaf : Leaves()) {
    ExpectRun(tool.Run(Concat(leaf.path, {"--help"})), *leaf.help, "", 0, leaf.name);
  }
}

TEST(Quarnctl, UnrecognizedCommands) {
  Tool tool;
  tool.WriteDeps();
  // out is the help of the deepest level that was recognized: {"volume", "nosuch"} gets the volume
  // help, {"nosuch"} the application help. Names are case-sensitive, and a command counts only
  // below its own level, so "volume reduce" is unknown although "pool reduce" exists. The "node
  // nosuch" case also shows that flags after an unknown command are not reported as undefined.
  struct Case {
    Args args;
    const std::string* out;
  } cases[] = {
      {{"nosuch"}, &kAppHelp},
      {{"Volume"}, &kAppHelp},
      {{"help", "nosuch"}, &kAppHelp},
      {{"-d", "nosuch", "volume"}, &kAppHelp},
      {{"volume", "nosuch"}, &kVolumeHelp},
      {{"volume", "help", "nosuch"}, &kVolumeHelp},
      {{"volume", "reduce"}, &kVolumeHelp},
      {{"pool", "setup"}, &kPoolHelp},
      {{"node", "nosuch", "--hostName", "x"}, &kNodeHelp},
  };
  // The text is the same as for a help request, so status 1 is the only sign of the failure;
  // standard error stays empty.
  for (const Case& c : cases) ExpectRun(tool.Run(c.args), *c.out, "", 1, Join(c.args));
}

// ---- flags that cannot be parsed ------------------------------------------------

TEST(Quarnctl, IncorrectUsage) {
  Tool tool;
  tool.WriteDeps();
  // help is the text of the level whose flags were being parsed. Flags belong to their level:
  // --debug is valid before "volume" but undefined after "volume setup". Two spellings of one flag
  // conflict, while a repeated --retain does not stop the parsing, which goes on to the missing
  // --timeout value.
  struct Case {
    Args args;
    const std::string* help;
    std::string err;
  } cases[] = {
      {{"--bogus"}, &kAppHelp, "flag provided but not defined: -bogus"},
      {{"-x", "volume"}, &kAppHelp, "flag provided but not defined: -x"},
      {{"---d"}, &kAppHelp, "bad flag syntax: ---d"},
      {{"-=d"}, &kAppHelp, "bad flag syntax: -=d"},
      {{"-d", "--debug"}, &kAppHelp, "Cannot use two forms of the same flag: debug d"},
      {{"--help", "-h"}, &kAppHelp, "Cannot use two forms of the same flag: help h"},
      {{"--debug=maybe"}, &kAppHelp, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"volume", "--bogus"}, &kVolumeHelp, "flag provided but not defined: -bogus"},
      {{"volume", "setup", "--bogus"}, &kSetupHelp, "flag provided but not defined: -bogus"},
      {{"volume", "setup", "--debug"}, &kSetupHelp, "flag provided but not defined: -debug"},
      {{"volume", "setup", "--env"}, &kSetupHelp, "flag needs an argument: -env"},
      {{"volume", "list", "x", "-instance-id"}, &kListHelp, "flag needs an argument: -instance-id"},
      {{"restore", "--all=yes"}, &kRestoreHelp, "invalid boolean value \"yes\" for -all: parse error"},
      {{"cleanup", "--timeout", "abc"}, &kCleanupHelp, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"cleanup", "--timeout=1.5"}, &kCleanupHelp, "invalid value \"1.5\" for flag -timeout: parse error"},
      {{"cleanup", "-timeout", "99999999999999999999"},
       &kCleanupHelp,
       "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
      {{"cleanup", "--retain", "-retain=false", "--timeout"}, &kCleanupHelp, "flag needs an argument: -timeout"},
      {{"healthcheck", "-h", "--help"}, &kHealthcheckHelp, "Cannot use two forms of the same flag: help h"},
  };
  for (const Case& c : cases) {
    // The two streams differ here: the help goes to standard output without the reason, and the
    // reason alone goes to standard error.
    ExpectRun(tool.Run(c.args), "Incorrect Usage.\n\n" + *c.help, c.err + "\n", 1, Join(c.args));
  }
}

// ---- positional arguments -------------------------------------------------------

TEST(Quarnctl, PositionalArgumentsAreRefused) {
  Tool tool;
  tool.WriteDeps();
  for (const Leaf& leaf : Leaves()) {
    std::string want = "quarn: \"" + leaf.name + "\" requires 0 arguments\n\n" + *leaf.help;
    ExpectRun(tool.Run(Concat(leaf.path, {"word"})), want, "", 1, leaf.name);
    ExpectRun(tool.Run(Concat(leaf.path, {"a", "b"})), want, "", 1, leaf.name + " a b");
  }
  std::string setup = "quarn: \"volume setup\" requires 0 arguments\n\n" + kSetupHelp;
  // Flags may come before or after the word; after "--" everything is a word.
  ExpectRun(tool.Run({"volume", "setup", "--env", "[]", "--instance-id", "i1", "extra"}), setup, "", 1, "after");
  ExpectRun(tool.Run({"volume", "setup", "extra", "--env=[]"}), setup, "", 1, "before");
  ExpectRun(tool.Run({"volume", "setup", "--", "--env"}), setup, "", 1, "after --");
  // A single "-" is a word and not a malformed flag, so it is counted like any other.
  ExpectRun(tool.Run({"volume", "setup", "-"}), setup, "", 1, "a lone dash");
}

// ---- actions --------------------------------------------------------------------

TEST(Quarnctl, ActionsReachedAfterTheChecks) {
  Tool tool;
  tool.WriteDeps();
  FailingDaemon daemon(tool);
  struct Case {
    Args args;
    std::string command;
  } cases[] = {
      {{"volume", "setup", "--env", "[]", "--instance-id", "i", "--mode", "pod"}, "volume setup"},
      {{"volume", "setup", "-env=[]", "-instance-id=i"}, "volume setup"},
      {{"volume", "remove", "--instance-id", "i"}, "volume remove"},
      {{"volume", "list", "--hostName", "n"}, "volume list"},
      {{"volume", "inspect", "--instance-id", "i", "--volume-name", "v"}, "volume inspect"},
      {{"volume", "delete", "--instance-id", "i"}, "volume delete"},
  };
  // An env of [] holds no volumes, hence the count 0 in the message. This record also has mountdir
  // and volumes fields and its text is fixed, so it can be compared whole.
  const std::string no_volumes =
      "{\"status\":\"failed\",\"mountdir\":null,\"volumes\":null,\"errorMsg\":\"real volume num (0) can not "
      "less-than-or-equal-to 0\"}\n";
  for (const Case& c : cases) {
    RunResult r = tool.Run(c.args);
    if (c.command == "volume setup") {
      ExpectRun(r, no_volumes, "", 1, Join(c.args));
    } else {
      ExpectFailedRecord(r, Join(c.args));  // the daemon fails it
    }
  }
  // Maintenance actions, reached without the daemon: healthcheck reads the pid
  // file; "cleanup" has no check hook, so positional words are ignored and the
  // flags still parse (the action asks for confirmation first).
  ExpectRun(tool.Run({"-d=false", "healthcheck"}),
            "{\"status\":\"failed\",\"errorMsg\":\"" + tool.data_dir() + "/quarn.pid not exist\"}\n", "", 1,
            "healthcheck");
  const std::string prompt =
      "Note: All data managed by quarn will be forcibly cleared!\nDo you want to clear this node?(Y/N)";
  // The flag values must parse for the prompt to appear: 0x10 is accepted as a number, -5 as a
  // negative one, and after "--" the -x is a word instead of an undefined flag.
  for (const Args& args : {Args{"cleanup"}, Args{"cleanup", "a", "b", "--timeout", "0x10", "--retain"},
                           Args{"cleanup", "--timeout=-5", "--", "-x"}}) {
    ExpectRun(tool.Run(args, "N\n"), prompt + "cleanup canceled.\n", "", 0, Join(args));
  }
}

// ---- length checks ----------------------------------------------------------------

TEST(Quarnctl, LengthChecksAtTheLimitAndOneByteOver) {
  Tool tool;
  tool.WriteDeps();
  FailingDaemon daemon(tool);
  // name is how the refusal names the command, flag is what is typed, and what is the spelling
  // used in the message: in lower case and without the dash, so instance-id becomes instanceid.
  struct Case {
    Args path;
    std::string name;
    std::string flag;
    std::string what;
  } cases[] = {
      {{"volume", "setup"}, "volume setup", "instance-id", "instanceid"},
      {{"volume", "setup"}, "volume setup", "mode", "mode"},
      {{"volume", "remove"}, "volume remove", "instance-id", "instanceid"},
      {{"volume", "list"}, "volume list", "instance-id", "instanceid"},
      {{"volume", "list"}, "volume list", "volume-name", "volumename"},
      {{"volume", "list"}, "volume list", "hostName", "hostname"},
      {{"volume", "inspect"}, "volume inspect", "instance-id", "instanceid"},
      {{"volume", "inspect"}, "volume inspect", "volume-name", "volumename"},
      {{"volume", "delete"}, "volume delete", "instance-id", "instanceid"},
      {{"volume", "delete"}, "volume delete", "volume-name", "volumename"},
      {{"pool", "reduce"}, "pool reduce", "poolName", "poolname"},
      {{"pool", "reduce"}, "pool reduce", "hostName", "hostname"},
      {{"pool", "reduce"}, "pool reduce", "size", "size"},
      {{"restore"}, "restore", "hostName", "hostname"},
      {{"node", "remove"}, "node remove", "hostName", "hostname"},
      {{"node", "rename"}, "node rename", "hostName", "hostname"},
  };
  // At the limit and when empty the checks pass and the action runs: the
  // daemon fails it, and it fails with its own result record.
  auto expect_action = [](const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.out.rfind("{\"status\":\"failed\"", 0), 0u) << what << ": " << r.out;
    EXPECT_EQ(r.out.find("larger than maxlen"), std::string::npos) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, 1) << what;
  };
  for (const Case& c : cases) {
    std::string what = c.name + " --" + c.flag;
    // 1024 bytes is the longest accepted value and 1025 the first refused one. The limit case
    // passes flag and value as two arguments, the case over it as one with "=", so both forms are
    // covered.
    expect_action(tool.Run(Concat(c.path, {"--" + c.flag, std::string(1024, 'a')})), what + " at the limit");
    ExpectRun(tool.Run(Concat(c.path, {"--" + c.flag + "=" + std::string(1025, 'b')})),
              "quarn: \"" + c.name + "\", length of " + c.what + "(1025) larger than maxlen(1024)\n", "", 1,
              what + " one over");
    // An empty value always passes.
    expect_action(tool.Run(Concat(c.path, {"--" + c.flag, ""})), what + " empty");
  }
  // A long env passes (the kernel caps one argument well below the env limit).
  ExpectRun(tool.Run({"volume", "setup", "--env", std::string(100000, 'e')}),
            "{\"status\":\"failed\",\"mountdir\":null,\"volumes\":null,\"errorMsg\":\"invalid character 'e' "
            "looking for beginning of value\"}\n",
            "", 1, "long env");
}

TEST(Quarnctl, LengthChecksRunInOrderBeforeTheArgumentCount) {
  Tool tool;
  tool.WriteDeps();
  std::string over(1025, 'x');
  // The order is fixed per command and does not follow the command line: --mode comes first in the
  // first case, yet instanceid is reported. One refusal ends the run, so the extra word is not
  // mentioned. In the "pool reduce" case the host name has 1025 + 1 = 1026 bytes, and that number
  // proves that its length, not that of --size, was measured.
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"volume", "setup", "--mode", over, "--instance-id", over, "word"},
       "quarn: \"volume setup\", length of instanceid(1025) larger than maxlen(1024)\n"},
      {{"volume", "list", "--hostName", over},
       "quarn: \"volume list\", length of hostname(1025) larger than maxlen(1024)\n"},
      {{"volume", "list", "--hostName", over, "--volume-name", over, "w"},
       "quarn: \"volume list\", length of volumename(1025) larger than maxlen(1024)\n"},
      {{"pool", "reduce", "--size", over, "--hostName", over + "y"},
       "quarn: \"pool reduce\", length of hostname(1026) larger than maxlen(1024)\n"},
      {{"restore", "w", "--hostName", over}, "quarn: \"restore\", length of hostname(1025) larger than maxlen(1024)\n"},
  };
  for (const Case& c : cases) ExpectRun(tool.Run(c.args), c.out, "", 1, c.args[1]);
}

// ---- logging ----------------------------------------------------------------------

// The line logged by a restore without flags, with its fixed fields in order;
// captures the pid and the ppid.
std::string LogLine(const std::string& pprocess_name) {
  // (?m) lets ^ and $ match at line ends, so the record is found inside a longer log, and [^\n]*
  // keeps the match on one line. The source line number is left open. The name is quoted because
  // it may hold characters with a meaning in a pattern; the closing $ makes it a whole-field
  // match, so "we" does not match "we)ird".
  return R"((?m)^time="[0-9T:.-]+Z" level=error msg="\[restore\.cc:[0-9]+\][^\n]*param missing[^\n]*" pid=([0-9]+) )"
         R"(pkg="Quarn CLI" ppid=([0-9]+) pprocessName=)" +
         RE2::QuoteMeta(pprocess_name) + "$";
}

TEST(Quarnctl, LogGoesToTheLogFileOrWithDebugToStandardOutput) {
  Tool tool;
  tool.WriteDeps();
  std::string log = tool.log_dir() + "/quarnctl.log";

  RunResult r = tool.Run({"restore"});
  ExpectRun(r, kRestoreMissingOutput, "", 1, "to the file");
  std::string pid, ppid;
  std::string text = ReadFileText(log);
  // An ASSERT, because the checks below need the captured pid and ppid. The test process starts
  // the tool itself, so its own name and pid must appear as the parent's.
  ASSERT_TRUE(RE2::PartialMatch(text, LogLine("quarnctl_test"), &pid, &ppid)) << text;
  EXPECT_EQ(ppid, std::to_string(::getpid()));
  EXPECT_NE(pid, ppid);

  // Clears the file from the first run; otherwise the check that debug runs create no log file
  // could not hold.
  std::filesystem::remove(log);
  for (const Args& args : {Args{"-d", "restore"}, Args{"--debug=true", "restore"}}) {
    r = tool.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(RE2::PartialMatch(r.out, LogLine("quarnctl_test"))) << r.out;
    // The result record is the last line.
    std::string tail = kRestoreMissingOutput;
    // Guards the subtraction below: with shorter output it would wrap around and substr would
    // throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST(Quarnctl, ParentProcessNameEndsAtTheFirstClosingParenthesis) {
  Tool tool;
  tool.WriteDeps();
  // parent is the name given to the starting process and field what the log must show. "we)ird(x"
  // is cut to "we", and "odd name)x" to "odd name", which is put in quotes because of the space.
  struct Case {
    std::string parent;
    std::string field;
  } cases[] = {{"we)ird(x", "we"}, {"odd name)x", "\"odd name\""}, {"plain", "plain"}};
  for (const Case& c : cases) {
    RunResult r = tool.Run({"-d", "restore"}, "", c.parent);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(RE2::PartialMatch(r.out, LogLine(c.field))) << r.out;
  }
}

TEST(Quarnctl, ParseErrorOfACommandIsLogged) {
  Tool tool;
  tool.WriteDeps();
  RunResult r = tool.Run({"cleanup", "--timeout", "abc"});
  EXPECT_EQ(r.status, 1);
  std::string text = ReadFileText(tool.log_dir() + "/quarnctl.log");
  EXPECT_NE(text.find("level=error msg=\"[app.cc:"), std::string::npos) << text;
  // The logged command is the whole argument list joined with spaces, starting with the path of
  // the executable.
  EXPECT_NE(text.find("Error when executing command:[" + tool.exe() + " cleanup --timeout abc],err:"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace quarnctl_test

namespace quarnctl_test {
namespace {

// The tool links only what its commands use: no RPC stack, neither as shared
// objects nor linked in.
TEST(Quarnctl, LinksNoRpcStack) {
  const std::string exe = QUARN_BINARY_DIR "/bin/quarnctl";
  RunResult r = RunProcess({"/usr/bin/readelf", "-d", exe});
  // Must stop here on failure: with empty output from readelf the searches below would find
  // nothing and pass.
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* lib : {"grpc", "protobuf", "absl"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
  }
  // Code linked in statically leaves no entry in the dynamic section, so the file's bytes are
  // searched for the start of mangled names: _ZN4grpc stands for namespace grpc and
  // _ZN6google8protobuf for google::protobuf.
  std::string image = ReadFileText(exe);
  ASSERT_FALSE(image.empty());
  for (const char* symbol : {"_ZN4grpc", "_ZN6google8protobuf", "libgrpc"}) {
    EXPECT_EQ(image.find(symbol), std::string::npos) << symbol;
  }
}

}  // namespace
}  // namespace quarnctl_test
