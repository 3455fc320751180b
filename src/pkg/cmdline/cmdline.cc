/*
 * Runs a command line against a tree of flags and commands. App::Run parses the flags of the app
 * level into a Context, looks up the next word as a command and repeats this one level down until
 * a leaf's action runs. Values are kept as text under a flag's first name, so each alias reads the
 * same value. Levels and contexts live in the nested calls and point to their parents and to the
 * App, which must stay unchanged during the run. Errors with an exit status end the process
 * through Exit; others go back to the caller.
 */
#include "pkg/cmdline/cmdline.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/fmt.h"
#include "core/strings.h"

namespace cmdline {

// ---- flags and commands ----------------------------------------------------

namespace {

// "help, h" gives "help" and "h". Blanks around a name are trimmed and empty pieces dropped, so
// "a,,b" gives two names. The order matters: the first name is the key under which a flag's value
// is stored.
std::vector<std::string> SplitNames(std::string_view full) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = full.find(',', start);
    std::string part =
        core::Trim(full.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), " ");
    if (!part.empty()) out.push_back(std::move(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// The empty default keeps "(default: ...)" out of the help line and reads as false in
// Context::Bool.
Flag Flag::Bool(std::string name, std::string usage) {
  return Flag{std::move(name), FlagKind::kBool, std::move(usage), ""};
}

Flag Flag::String(std::string name, std::string usage, std::string default_value) {
  return Flag{std::move(name), FlagKind::kString, std::move(usage), std::move(default_value)};
}

Flag Flag::Int(std::string name, std::string usage, int64_t default_value) {
  // The default becomes text like a typed value; 0 turns into "0", which is not empty and
  // therefore appears in the help.
  return Flag{std::move(name), FlagKind::kInt, std::move(usage), std::to_string(default_value)};
}

std::vector<std::string> Flag::Names() const { return SplitNames(name); }

std::string Flag::HelpLine() const {
  std::string out;
  std::vector<std::string> names = Names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    // An Int flag "size, s" with default 5 gives "--size value, -s value", a tab, the usage and
    // "(default: 5)". The tab is a column mark that AlignTabs later replaces with spaces.
    out += names[i].size() == 1 ? "-" : "--";
    out += names[i];
    if (kind != FlagKind::kBool) out += " value";
  }
  out += '\t';
  out += usage;
  if (!default_value.empty()) {
    if (kind == FlagKind::kString) {
      out += " (default: " + core::Quote(default_value) + ")";
    } else {
      out += " (default: " + default_value + ")";
    }
  }
  return out;
}

std::vector<std::string> Command::Names() const { return SplitNames(name); }

bool Command::HasName(std::string_view n) const {
  for (const std::string& own : Names()) {
    if (own == n) return true;
  }
  return false;
}

// ---- levels ----------------------------------------------------------------

struct Level {
  // kApp and kGroup look for a command word among their commands, kLeaf runs an action, and kHelp
  // is parsed like a leaf but prints help for its parent level.
  enum Kind { kApp, kGroup, kLeaf, kHelp };
  Kind kind = kLeaf;
  std::string help_name;
  std::string usage;
  std::vector<Flag> flags;               // with the framework's flags appended
  // Borrowed pointers into the App's own command vectors; resizing one of those during a run would
  // leave them dangling.
  std::vector<const Command*> commands;  // with the help command appended
  const Command* command = nullptr;      // the command of a group or leaf
};

namespace {

const Flag& HelpFlag() {
  static const Flag f = Flag::Bool("help, h", "show help");
  return f;
}

const Flag& VersionFlag() {
  static const Flag f = Flag::Bool("version, v", "print the version");
  return f;
}

// Must stay a single object returned by reference, because ChildLevel recognises the help command
// by its address.
const Command& HelpCommand() {
  static const Command c{"help, h", "Shows a list of commands or help for one command", {}, nullptr, nullptr, {}};
  return c;
}

std::unique_ptr<Level> AppLevel(const App& app) {
  auto l = std::make_unique<Level>();
  l->kind = Level::kApp;
  l->help_name = app.name;
  l->usage = app.usage;
  l->flags = app.flags;
  // Appended last, and lookups take the first match, so the program's own names win: with a flag
  // "verbose, v", "-v" sets verbose while "--version" still finds the framework's flag.
  l->flags.push_back(HelpFlag());
  l->flags.push_back(VersionFlag());
  for (const Command& c : app.commands) l->commands.push_back(&c);
  l->commands.push_back(&HelpCommand());
  return l;
}

std::unique_ptr<Level> ChildLevel(const Level& parent, const Command& cmd) {
  auto l = std::make_unique<Level>();
  l->command = &cmd;
  std::vector<std::string> names = cmd.Names();
  // Grows by one word per level, such as "app pool create"; a command without a usable name falls
  // back to its raw name text.
  l->help_name = parent.help_name + " " + (names.empty() ? cmd.name : names.front());
  l->usage = cmd.usage;
  l->flags = cmd.flags;
  l->flags.push_back(HelpFlag());
  // Compares addresses and not names, so a program's own command called "help" is treated as an
  // ordinary one.
  if (&cmd == &HelpCommand()) {
    l->kind = Level::kHelp;
  } else if (!cmd.subcommands.empty()) {
    l->kind = Level::kGroup;
    for (const Command& c : cmd.subcommands) l->commands.push_back(&c);
    l->commands.push_back(&HelpCommand());
  } else {
    l->kind = Level::kLeaf;
  }
  return l;
}

const Command* FindCommand(const Level& level, std::string_view word) {
  for (const Command* c : level.commands) {
    if (c->HasName(word)) return c;
  }
  return nullptr;
}

void AppendCommands(std::string& out, const Level& level) {
  out += "\n\nCOMMANDS:";
  for (const Command* c : level.commands) {
    out += "\n   " + core::Join(c->Names(), ", ") + "\t" + c->usage;
  }
}

void AppendFlags(std::string& out, const std::vector<Flag>& flags, const char* title) {
  if (flags.empty()) return;
  out += "\n\n";
  out += title;
  out += ":";
  for (const Flag& f : flags) out += "\n   " + f.HelpLine();
}

std::string HelpText(const App& app, const Level& level) {
  std::string out;
  switch (level.kind) {
    case Level::kApp:
      out += "NAME:\n   " + app.name + (app.usage.empty() ? "" : " - " + app.usage);
      out += "\n\nUSAGE:\n   " + level.help_name + " [global options] command [command options] [arguments...]";
      if (!app.version.empty()) out += "\n\nVERSION:\n   " + app.version;
      if (!app.authors.empty()) {
        out += app.authors.size() == 1 ? "\n\nAUTHOR:" : "\n\nAUTHORS:";
        for (const std::string& a : app.authors) out += "\n   " + a;
      }
      AppendCommands(out, level);
      AppendFlags(out, level.flags, "GLOBAL OPTIONS");
      break;
    case Level::kGroup:
      out += "NAME:\n   " + level.help_name + " - " + level.usage;
      out += "\n\nUSAGE:\n   " + level.help_name + " command [command options] [arguments...]";
      AppendCommands(out, level);
      AppendFlags(out, level.flags, "OPTIONS");
      break;
    case Level::kLeaf:
    case Level::kHelp:
      out += "NAME:\n   " + level.help_name + " - " + level.usage;
      out += "\n\nUSAGE:\n   " + level.help_name + " [command options] [arguments...]";
      AppendFlags(out, level.flags, "OPTIONS");
      break;
  }
  out += '\n';
  // The blank lines and titles between sections hold no tab and so end an alignment block:
  // commands and options get column widths of their own.
  return AlignTabs(out);
}

void Print(FILE* w, std::string_view text) {
  // Written by length and not as a format string, so percent signs in the text come out unchanged.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), w);
}

}  // namespace

// ---- context ---------------------------------------------------------------

Context::Context(const App* app, const Level* level, const Context* parent)
    : app_(app), level_(level), parent_(parent) {
  // Starts every named flag at its default, so String needs no separate fallback for a flag that
  // was not given. Whether it was given is kept apart in set_.
  for (const Flag& f : level_->flags) {
    std::vector<std::string> names = f.Names();
    if (!names.empty()) values_[names.front()] = f.default_value;
  }
}

Context::~Context() = default;

// Searches this level's flags alone; GlobalBool is the one that climbs to the parents.
const Flag* Context::FindFlag(std::string_view name) const {
  for (const Flag& f : level_->flags) {
    for (const std::string& n : f.Names()) {
      if (n == name) return &f;
    }
  }
  return nullptr;
}

std::string Context::String(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (f == nullptr) return "";
  // The flag was found by one of its names, so Names() is not empty and front() exists.
  auto it = values_.find(f->Names().front());
  return it == values_.end() ? "" : it->second;
}

bool Context::Bool(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (f == nullptr || f->kind != FlagKind::kBool) return false;
  bool v = false;
  // Text that does not parse, the empty default included, counts as false.
  return ParseBool(String(name), &v) && v;
}

int64_t Context::Int(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (f == nullptr || f->kind != FlagKind::kInt) return 0;
  int64_t v = 0;
  bool range = false;
  // Reads the stored text anew each time: "0x10" is kept as typed and comes back here as 16.
  return ParseInt(String(name), &v, &range) ? v : 0;
}

// Tells a given flag from a defaulted one, even when the given value equals the default.
bool Context::IsSet(std::string_view name) const {
  const Flag* f = FindFlag(name);
  if (f == nullptr) return false;
  auto it = set_.find(f->Names().front());
  return it != set_.end() && it->second;
}

bool Context::GlobalBool(std::string_view name) const {
  for (const Context* c = this; c != nullptr; c = c->parent_) {
    // The nearest level that defines the name decides, even with false: if both the app and the
    // command define "debug", "app --debug cmd" reads false inside cmd.
    if (c->FindFlag(name) != nullptr) return c->Bool(name);
  }
  return false;
}

const std::string& Context::HelpName() const { return level_->help_name; }

void Context::ShowHelp() const {
  Print(app_->writer, HelpText(*app_, *level_));
  // Exit flushes just stdout and stderr before _exit, so help text buffered in another writer
  // would be lost without this.
  std::fflush(app_->writer);
}

// ---- running ---------------------------------------------------------------

struct Runner {
  const App& app;

  // Parses args into ctx with the flags of its level. With interleave, flags
  // may follow positional words; otherwise the flags end at the first word.
  static core::Error Parse(Context& ctx, const std::vector<std::string>& args, bool interleave) {
    std::map<std::string, std::vector<std::string>> given;  // long name -> names used
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& s = args[i];
      // A lone "-" is a word. Anything longer with a leading minus is taken for a flag, so a
      // positional "-5" has to come after "--".
      if (s.size() < 2 || s[0] != '-') {
        // Leaves i at the command word, and the loop after the parsing hands on the rest
        // untouched. For "app --debug pool create -s 5" the app level keeps "pool", "create", "-s"
        // and "5", so the lower levels can parse their own flags.
        if (!interleave) break;
        ctx.args_.push_back(s);
        ++i;
        continue;
      }
      std::size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        // The mark itself is dropped, and what follows is taken as words even with a leading
        // minus.
        if (s.size() == 2) {  // "--" ends the flags
          ++i;
          break;
        }
      }
      std::string name = s.substr(minuses);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return core::Error::New("bad flag syntax: " + s);
      }
      ++i;
      bool has_value = false;
      std::string value;
      // Splits at the first "=" after the first character: "size=5" gives "size" and "5", "a=b=c"
      // gives "a" and "b=c", and "size=" gives an empty value that still counts as given.
      std::size_t eq = name.find('=', 1);
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        has_value = true;
        name.resize(eq);
      }
      const Flag* flag = ctx.FindFlag(name);
      if (flag == nullptr) return core::Error::New("flag provided but not defined: -" + name);
      // A boolean does not take the next argument as its value: "--force false" sets force to true
      // and leaves "false" as the next argument, whereas "--force=false" sets it to false.
      // Accepted spellings are stored as "true" or "false".
      if (flag->kind == FlagKind::kBool) {
        bool b = true;
        if (has_value && !ParseBool(value, &b)) {
          return core::Error::New("invalid boolean value " + core::Quote(value) + " for -" + name + ": parse error");
        }
        value = b ? "true" : "false";
      } else {
        // The next argument is taken whatever it looks like, so "--size -1" works and "--name
        // --help" makes "--help" the name.
        if (!has_value && i < args.size()) {
          value = args[i++];
          has_value = true;
        }
        if (!has_value) return core::Error::New("flag needs an argument: -" + name);
        if (flag->kind == FlagKind::kInt) {
          int64_t n = 0;
          bool range = false;
          // Just a check; the text is stored as typed, and Context::Int parses it again with the
          // same function.
          if (!ParseInt(value, &n, &range)) {
            return core::Error::New("invalid value " + core::Quote(value) + " for flag -" + name + ": " +
                                    (range ? "value out of range" : "parse error"));
          }
        }
      }
      std::string long_name = flag->Names().front();
      // A repeated flag overwrites, so the last value stands. The list of used names holds each
      // spelling once, which lets "-s 1 -s 2" pass the check for mixed names below.
      ctx.values_[long_name] = value;
      ctx.set_[long_name] = true;
      std::vector<std::string>& used = given[long_name];
      if (std::find(used.begin(), used.end(), name) == used.end()) used.push_back(name);
    }
    for (; i < args.size(); ++i) ctx.args_.push_back(args[i]);
    // One flag given under two of its names is refused.
    for (const Flag& f : ctx.level_->flags) {
      std::vector<std::string> names = f.Names();
      if (names.empty()) continue;
      auto it = given.find(names.front());
      if (it == given.end() || it->second.size() < 2) continue;
      std::string first;
      // Follows the declared order and not the order of the command line: "-s 1 --size 2" for a
      // flag "size, s" is reported as "size s".
      for (const std::string& n : names) {
        if (std::find(it->second.begin(), it->second.end(), n) == it->second.end()) continue;
        if (!first.empty()) return core::Error::New("Cannot use two forms of the same flag: " + first + " " + n);
        first = n;
      }
    }
    return core::Error();
  }

  void IncorrectUsage(const Context& ctx) const {
    Print(app.writer, "Incorrect Usage.\n\n");
    ctx.ShowHelp();
  }

  // Drops the program name for the app level and the command word for the levels below; an empty
  // list stays empty.
  static std::vector<std::string> Tail(const std::vector<std::string>& v) {
    return v.empty() ? v : std::vector<std::string>(v.begin() + 1, v.end());
  }

  core::Error RunApp(const std::vector<std::string>& args) const {
    std::unique_ptr<Level> level = AppLevel(app);
    Context ctx(&app, level.get(), nullptr);
    if (core::Error err = Parse(ctx, Tail(args), false)) {
      IncorrectUsage(ctx);
      return err;
    }
    // Help comes before version, and both come before the app's hook, so asking for either does
    // not run the hook.
    if (ctx.Bool("help")) {
      ctx.ShowHelp();
      return core::Error();
    }
    if (ctx.Bool("version")) {
      Print(app.writer, core::Sprintf("%v version %v\n", app.name, app.version));
      return core::Error();
    }
    if (app.before) {
      if (core::Error err = app.before(ctx)) {
        Print(app.writer, core::Sprintf("%v\n\n", err));
        ctx.ShowHelp();
        // Ends the process when the error carries an exit status; otherwise control comes back and
        // the error is returned.
        HandleExitCoder(err, app.err_writer);
        return err;
      }
    }
    return RunLevel(ctx);
  }

  // A level with commands: look up the command word.
  core::Error RunLevel(Context& ctx) const {
    if (ctx.NArg() == 0) {
      ctx.ShowHelp();
      return core::Error();
    }
    const std::string& word = ctx.Args().front();
    const Command* cmd = FindCommand(*ctx.level_, word);
    if (cmd == nullptr) {
      NotFound(ctx, word);
      return core::Error();
    }
    // Tail makes a new list, so the child parses its own copy while this level's words stay as
    // they were.
    return RunCommand(ctx, *cmd, Tail(ctx.Args()));
  }

  void NotFound(const Context& ctx, const std::string& word) const {
    if (app.command_not_found) {
      app.command_not_found(ctx, word);
      // With a handler installed the caller gets an empty error, so reporting the unknown word is
      // up to the handler. Without one the process ends with status 3.
      return;
    }
    ctx.ShowHelp();
    Print(app.err_writer, core::Sprintf("No help topic for '%v'\n", word));
    Exit(3);
  }

  core::Error RunCommand(const Context& parent, const Command& cmd, const std::vector<std::string>& args) const {
    std::unique_ptr<Level> level = ChildLevel(*parent.level_, cmd);
    Context ctx(&app, level.get(), &parent);
    // A leaf accepts flags after words, as in "create p1 --size 5". A group must stop at its first
    // word, since later flags belong to the subcommand.
    bool leaf = level->kind != Level::kGroup;
    if (core::Error err = Parse(ctx, args, leaf)) {
      IncorrectUsage(ctx);
      return err;
    }
    if (ctx.Bool("help")) {
      ctx.ShowHelp();
      return core::Error();
    }
    // Passes the parent, because "help" describes the level at which it was typed and not itself.
    if (level->kind == Level::kHelp) return RunHelp(parent, ctx.Args());
    // Hooks run from the outside in: the app's, then the group's, then the leaf's. The first error
    // stops the descent before any inner hook or action.
    if (cmd.before) {
      if (core::Error err = cmd.before(ctx)) {
        ctx.ShowHelp();
        HandleExitCoder(err, app.err_writer);
        return err;
      }
    }
    if (level->kind == Level::kGroup) return RunLevel(ctx);
    if (cmd.action) {
      if (core::Error err = cmd.action(ctx)) {
        HandleExitCoder(err, app.err_writer);
        return err;
      }
    }
    return core::Error();
  }

  // "help" at a level: that level's help, or the help of the named command.
  core::Error RunHelp(const Context& level_ctx, const std::vector<std::string>& args) const {
    if (args.empty()) {
      level_ctx.ShowHelp();
      return core::Error();
    }
    // Just the first word is looked up: "app help pool create" shows the help of pool, while "app
    // pool help create" shows that of create.
    const Command* cmd = FindCommand(*level_ctx.level_, args.front());
    if (cmd == nullptr) {
      NotFound(level_ctx, args.front());
      return core::Error();
    }
    // Builds the command's level and context merely to render the text; no arguments are parsed
    // and no hook or action runs.
    std::unique_ptr<Level> level = ChildLevel(*level_ctx.level_, *cmd);
    Context ctx(&app, level.get(), &level_ctx);
    ctx.ShowHelp();
    return core::Error();
  }
};

core::Error App::Run(const std::vector<std::string>& args) {
  Runner r{*this};
  core::Error err = r.RunApp(args);
  // Covers text that the actions left in the writer's buffer; a path that ends in Exit does not
  // get here.
  std::fflush(writer);
  return err;
}

// ---- exits and failures ----------------------------------------------------

namespace {
// A static inside the function is made on first use, so it exists even when called while other
// globals are being initialised. An empty function means that no exiter is installed.
std::function<void(int)>& Exiter() {
  static std::function<void(int)> e;
  return e;
}
std::function<void(const std::string&)>& FailureHandler() {
  static std::function<void(const std::string&)> h;
  return h;
}
}  // namespace

void HandleExitCoder(const core::Error& err, FILE* err_writer) {
  // A negative status marks an error that does not ask for an exit. Zero does ask for one, so an
  // error with status 0 ends the process with 0.
  if (!err || err.exit_status() < 0) return;
  if (!err.message().empty()) {
    std::string line = err.message() + "\n";
    Print(err_writer, line);
  }
  Exit(err.exit_status());
}

void Exit(int status) {
  // _exit skips the stdio flush, the atexit handlers and the static destructors, so buffered
  // output has to be written out here first.
  std::fflush(stdout);
  std::fflush(stderr);
  // If the installed exiter returns, _exit still follows; one that leaves by throwing keeps the
  // process running.
  if (Exiter()) {
    Exiter()(status);
  }
  _exit(status);
}

void SetExiterForTest(std::function<void(int)> exiter) { Exiter() = std::move(exiter); }

void RaiseFailure(const std::string& text) {
  // The handler runs first, while the process is still intact. Flushing stdout next keeps earlier
  // output ahead of the message on stderr.
  if (FailureHandler()) FailureHandler()(text);
  std::fflush(stdout);
  std::string line = "panic: " + text + "\n";
  Print(stderr, line);
  Exit(2);
}

void SetFailureHandler(std::function<void(const std::string&)> handler) { FailureHandler() = std::move(handler); }

// ---- text helpers ----------------------------------------------------------

namespace {
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // In UTF-8 the bytes of the form 10xxxxxx continue a character, so a two-byte letter counts
    // once. Counting bytes would pad such cells too little.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}
}  // namespace

// Aligns each run of consecutive lines with tabs by itself. In "a", tab, "x" over "bbb", tab, "y"
// the first column is max(1 + 2, 3 + 2) = 5 wide, so "a" gets 4 spaces and "bbb" gets 2.
std::string AlignTabs(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "<=" lets a text that ends in a line break yield a last empty line; as breaks are written
  // between lines, the final one is then kept.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  auto cells_of = [](std::string_view line) {
    std::vector<std::string_view> cells;
    std::size_t s = 0;
    while (true) {
      std::size_t t = line.find('\t', s);
      if (t == std::string_view::npos) {
        cells.push_back(line.substr(s));
        break;
      }
      cells.push_back(line.substr(s, t - s));
      s = t + 1;
    }
    return cells;
  };
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].find('\t') == std::string_view::npos) {
      out += lines[i];
      if (i + 1 < lines.size()) out += '\n';
      ++i;
      continue;
    }
    // A block of consecutive lines holding tabs.
    std::size_t j = i;
    std::vector<std::vector<std::string_view>> block;
    while (j < lines.size() && lines[j].find('\t') != std::string_view::npos) block.push_back(cells_of(lines[j++]));
    std::vector<std::size_t> widths;
    for (const auto& cells : block) {
      // A line's last cell has no column after it, so it neither widens a column nor gets padding.
      for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
        if (widths.size() <= c) widths.push_back(1);
        // Each width is at least two more than every cell measured for it, so the unsigned
        // subtraction in the padding below cannot wrap around.
        widths[c] = std::max(widths[c], RuneCount(cells[c]) + 2);
      }
    }
    for (std::size_t k = 0; k < block.size(); ++k) {
      const auto& cells = block[k];
      for (std::size_t c = 0; c < cells.size(); ++c) {
        out += cells[c];
        if (c + 1 < cells.size()) out.append(widths[c] - RuneCount(cells[c]), ' ');
      }
      if (i + k + 1 < lines.size()) out += '\n';
    }
    i = j;
  }
  return out;
}

// Accepts exactly these spellings, so "yes" and "tRUE" are refused. On failure *out keeps its
// value, and callers set it beforehand.
bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore and '!' for others. "1_000" and "0x_1F" pass; "_1", "1__0" and "10_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}
}  // namespace

// Takes a sign, a base prefix and underscores. *out is written on success alone, and *range_error
// tells a number that is too large from text that is no number.
bool ParseInt(std::string_view s0, int64_t* out, bool* range_error) {
  *range_error = false;
  if (s0.empty()) return false;
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal, so "010" is 8. "0" leaves no digits and yields 0, and
      // "0x" without digits fails here because "x" is not an octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  // The negative side reaches one further: -9223372036854775808 is accepted, but the same digits
  // without the sign are out of range.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests n * base + d against the limit without computing it, as the product could wrap. With n
    // = 922337203685477580 in base 10, a last digit 7 still fits the positive limit and 8 is out
    // of range.
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *range_error = true;
      return false;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Gets the text with its sign and prefix, because an underscore right after a prefix is allowed
  // and s no longer shows the prefix.
  if (underscores && !UnderscoreOK(s0)) return false;
  *out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

}  // namespace cmdline
