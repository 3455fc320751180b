// A small command-line framework: nested commands, named flags with one-letter
// aliases, a check hook and an action per command, help texts and exit-coder
// errors.
//
// Flag syntax: -flag, --flag, -flag=value, --flag=value, -flag value (not for
// boolean flags, which take their value only after "="); "--" ends the flags.
// At the application level and at every level with subcommands the flags end
// at the first word that is not a flag (the command word); the flags of a leaf
// command may come before, between or after its positional words.
//
// Outputs:
//   - a flag that cannot be parsed: "Incorrect Usage." and a blank line, then
//     the help of the level, on the writer; the parser's text comes back as
//     the error of Run;
//   - the help flag "help, h" at every level and the help command "help, h" at
//     every level with subcommands print the help and end the run;
//   - "version, v" at the application level prints "<name> version <version>";
//   - an error of the start-up hook is printed followed by a blank line, then
//     the application help, and returned;
//   - an error of a check hook shows the command's help;
//   - an exit-coder error (core::Error::Exit) of a hook or an action is handed
//     to HandleExitCoder, which prints a non-empty text on the error writer
//     and ends the process with the carried status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cmdline {

enum class FlagKind { kBool, kString, kInt };

struct Flag {
  // "debug, d": the long name first, then the aliases, separated by commas.
  std::string name;
  FlagKind kind = FlagKind::kString;
  std::string usage;
  // The default as text ("" for none); shown in the help when not empty.
  std::string default_value;

  static Flag Bool(std::string name, std::string usage);
  static Flag String(std::string name, std::string usage, std::string default_value = "");
  static Flag Int(std::string name, std::string usage, int64_t default_value);

  // The names, each trimmed of blanks, in declared order.
  std::vector<std::string> Names() const;
  // The help line: names with their dashes (and "value" for a flag that
  // takes one), a tab, the usage text and the default when there is one.
  std::string HelpLine() const;
};

class Context;
using Handler = std::function<core::Error(Context&)>;
using NotFoundHandler = std::function<void(const Context&, const std::string&)>;

struct Command {
  std::string name;  // may carry aliases: "help, h"
  std::string usage;
  std::vector<Flag> flags;
  Handler before;  // check hook, run after the flags are parsed
  Handler action;
  std::vector<Command> subcommands;

  std::vector<std::string> Names() const;
  bool HasName(std::string_view n) const;
};

struct App {
  std::string name;
  std::string version;
  std::string usage;
  std::vector<std::string> authors;
  std::vector<Flag> flags;
  Handler before;                     // start-up hook
  NotFoundHandler command_not_found;  // an unknown command word
  std::vector<Command> commands;
  FILE* writer = stdout;
  FILE* err_writer = stderr;

  // Runs the command line (program name first). Returns no error when the
  // run succeeded, else the error that was not handled on the way (a flag
  // that could not be parsed, a plain error of a hook or an action, the
  // start-up hook's error).
  core::Error Run(const std::vector<std::string>& args);
};

// One level of a command line: the application, a command with subcommands or
// a leaf command. Not copyable; lives for one run.
struct Level;

class Context {
 public:
  Context(const App* app, const Level* level, const Context* parent);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Flags of this level by any of their names; an unknown name gives the zero value.
  bool Bool(std::string_view name) const;
  std::string String(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  // True when the flag was given on the command line at this level.
  bool IsSet(std::string_view name) const;
  // A boolean flag of this level or of the levels above it, nearest first.
  bool GlobalBool(std::string_view name) const;

  std::size_t NArg() const { return args_.size(); }
  const std::vector<std::string>& Args() const { return args_; }
  const Context* Parent() const { return parent_; }
  const App& app() const { return *app_; }
  // The full name of this level, e.g. "quarnctl volume setup".
  const std::string& HelpName() const;

  // Prints the help of this level on the application's writer.
  void ShowHelp() const;

 private:
  friend struct Runner;
  const Flag* FindFlag(std::string_view name) const;

  const App* app_;
  const Level* level_;
  const Context* parent_;
  std::map<std::string, std::string> values_;  // by the flag's long name
  std::map<std::string, bool> set_;
  std::vector<std::string> args_;
};

// The exit handler: for an exit-coder error prints its text, when not empty,
// with a line break on standard error, then ends the process with its status.
// Does nothing for a plain error or no error.
void HandleExitCoder(const core::Error& err, FILE* err_writer = stderr);

// Ends the process at once with the status, after flushing standard output and
// standard error; no destructors or exit handlers run.
[[noreturn]] void Exit(int status);
// For tests: replaces what Exit does after flushing (it must not return).
void SetExiterForTest(std::function<void(int)> exiter);

// Raises a failure on the main line of control. The handler installed with
// SetFailureHandler ends the run; without one the text is printed on standard
// error and the process ends with status 2.
[[noreturn]] void RaiseFailure(const std::string& text);
void SetFailureHandler(std::function<void(const std::string&)> handler);

// Aligns the tab-separated cells of consecutive lines into columns: each
// column as wide as its widest cell plus two blanks.
std::string AlignTabs(std::string_view text);

// Go's strconv.ParseBool and strconv.ParseInt(s, 0, 64): false when the text
// is not valid; *range_error tells an out-of-range number.
bool ParseBool(std::string_view s, bool* out);
bool ParseInt(std::string_view s, int64_t* out, bool* range_error);

}  // namespace cmdline
