#include "pkg/monitor/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/path.h"
#include "core/time.h"

namespace monitor {

namespace {

// A log file of 15 MiB or more is split by the size check.
constexpr off_t kMaxLogSize = 15728639;
constexpr std::size_t kTerminalMessageWidth = 44;

// The structured logger: one output, one level, one formatter. Its lock
// serialises the formatting and writing of every line.
struct Logger {
  std::mutex mu;
  int fd = STDERR_FILENO;
  bool terminal = false;
  // The default layout stamps whole seconds; InitLogger installs the
  // layout with nanoseconds.
  bool nano_layout = false;
  std::atomic<int> level{kInfo};
  std::string buf;  // reused for every line
};

// The facility's own state. Its lock guards the current log file and path.
struct Facility {
  std::mutex mu;
  std::atomic<bool> ready{false};  // the entry exists
  std::unique_ptr<Entry> entry;
  std::atomic<bool> location{false};
  // Set by InitLogger before the entry exists and not changed afterwards.
  std::string dir;
  std::string path;
  std::string name;
  int file_fd = -1;  // the current log file; -1 while writing to standard output

  // size-check task
  std::mutex task_mu;
  std::condition_variable task_cv;
  bool task_stop = false;
  std::chrono::milliseconds interval{std::chrono::hours(1)};
  std::thread task;
};

// Both live as long as the process: log calls may come from any thread
// until the very end, so they are never destroyed.
Logger& L() {
  static Logger* l = [] {
    auto* x = new Logger;
    x->terminal = isatty(x->fd) == 1;
    return x;
  }();
  return *l;
}
Facility& F() {
  static Facility* f = new Facility;
  return *f;
}

const Entry& BareEntry() {
  static const Entry* e = new Entry;
  return *e;
}

const char* LevelWord(int level) {
  switch (level) {
    case kPanic:
      return "panic";
    case kFatal:
      return "fatal";
    case kError:
      return "error";
    case kWarning:
      return "warning";
    case kInfo:
      return "info";
    default:
      return "debug";
  }
}

const char* LevelShort(int level) {
  switch (level) {
    case kPanic:
      return "PANI";
    case kFatal:
      return "FATA";
    case kError:
      return "ERRO";
    case kWarning:
      return "WARN";
    case kInfo:
      return "INFO";
    default:
      return "DEBU";
  }
}

int LevelColour(int level) {
  switch (level) {
    case kPanic:
    case kFatal:
    case kError:
      return 31;
    case kWarning:
      return 33;
    case kInfo:
      return 36;
    default:
      return 37;
  }
}

bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendValue(std::string& line, std::string_view v) {
  if (NeedsQuoting(v)) {
    line += core::Quote(v);
  } else {
    line += v;
  }
}

void AppendKeyValue(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  AppendValue(line, value);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

void FormatPlain(std::string& line, const Logger& l, const Entry& e, const LogTime& t, int level,
                 std::string_view msg) {
  AppendKeyValue(line, "time", l.nano_layout ? core::FormatRFC3339Nano(t.at, t.utc) : core::FormatRFC3339(t.at, t.utc));
  AppendKeyValue(line, "level", LevelWord(level));
  if (!msg.empty()) AppendKeyValue(line, "msg", msg);
  for (const auto& [k, v] : e.Fields) AppendKeyValue(line, k, v);
  line += '\n';
}

void FormatTerminal(std::string& line, const Entry& e, const LogTime& t, int level, std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  int colour = LevelColour(level);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.at - std::chrono::system_clock::now()).count();
  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", colour, LevelShort(level),
                static_cast<long long>(seconds));
  line += head;
  line += msg;
  std::size_t runes = RuneCount(msg);
  if (runes < kTerminalMessageWidth) line.append(kTerminalMessageWidth - runes, ' ');
  line += ' ';
  for (const auto& [k, v] : e.Fields) {
    char key_head[32];
    std::snprintf(key_head, sizeof key_head, " \x1b[%dm", colour);
    line += key_head;
    line += k;
    line += "\x1b[0m=";
    AppendValue(line, v);
  }
  line += '\n';
}

// Set once a failed write of a line was reported on standard error: a log
// that cannot be written (a full disk) fails at every line, and one notice
// per process says it.
std::atomic<bool> write_failure_told{false};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (fd != STDERR_FILENO && !write_failure_told.exchange(true)) {
        std::string text = "Failed to write to log, " + core::Error::Sys("write", "", e).message() + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
        (void)ignored;
      }
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes one line of entry e at level through the logger.
void Emit(const Entry& e, int level, std::string_view msg) {
  Logger& l = L();
  if (level > l.level.load(std::memory_order_relaxed)) return;
  LogTime t = e.GetTimeNow();
  std::lock_guard<std::mutex> g(l.mu);
  std::string& line = l.buf;
  line.clear();
  if (l.terminal) {
    FormatTerminal(line, e, t, level, msg);
  } else {
    FormatPlain(line, l, e, t, level, msg);
  }
  WriteAll(l.fd, line);
}

// The facility's own notices go through the bare logger.
template <class... A>
void Bare(int level, std::string_view fmt, const A&... args) {
  Emit(BareEntry(), level, core::Sprintf(fmt, args...));
}

void SetOutput(int fd) {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  l.fd = fd;
  l.terminal = isatty(fd) == 1;
}

// Closes a log file that is no longer the output.
void CloseFile(int fd) {
  if (fd >= 0 && fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
}

int OpenAppend(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
}

// Replaces a deleted log file. The new file is opened first; the old one is
// closed only when that worked, so a failure keeps the old output.
void RecreateIfDeleted() {
  Facility& f = F();
  if (f.name.empty()) return;
  if (core::path::Exists(f.path)) return;
  std::lock_guard<std::mutex> g(f.mu);
  if (f.name.empty() || core::path::Exists(f.path)) return;
  // The file is made again where it was first opened: the directory given
  // to InitLogger (the name may hold a directory part of its own).
  auto r = BackupLogfile(f.dir, f.name);
  if (!r.ok()) {
    Bare(kError, "Failed to backup log file, err:%v", r.err());
    return;
  }
  // r->path is the recorded path itself, which stays as it is: log calls
  // read it without the lock.
  CloseFile(f.file_fd);
  f.file_fd = r->fd;
}

// One round of the size check; called with the facility's lock free.
void CheckSize() {
  Facility& f = F();
  std::lock_guard<std::mutex> g(f.mu);
  struct stat st;
  if (::stat(f.path.c_str(), &st) != 0) {
    Bare(kError, "Check [%s] file error with code[%s]!", f.path, core::Error::Sys("stat", f.path, errno));
    return;
  }
  if (st.st_size <= kMaxLogSize) {
    Bare(kInfo, "The current log file size is [%d]", static_cast<int64_t>(st.st_size));
    return;
  }
  Bare(kInfo, "The log file has been more then 15MB, need to split");
  // The old content is kept next to the new file, one generation deep.
  std::string old = f.path + ".1";
  if (::rename(f.path.c_str(), old.c_str()) != 0) {
    Bare(kError, "Check [%s] file error with code[%s]!", f.path, core::Error::Sys("rename", f.path, errno));
    return;
  }
  auto r = BackupLogfile(f.dir, f.name);
  if (!r.ok()) {
    // keep logging to the old file under its old name
    ::rename(old.c_str(), f.path.c_str());
    return;
  }
  CloseFile(f.file_fd);
  f.file_fd = r->fd;
  Bare(kInfo, "Create a new log file to split and starting to log...");
}

void SizeCheckLoop() {
  Facility& f = F();
  for (;;) {
    CheckSize();
    std::unique_lock<std::mutex> g(f.task_mu);
    if (f.task_cv.wait_for(g, f.interval, [&] { return f.task_stop; })) return;
  }
}

}  // namespace

LogTime Entry::GetTimeNow() const { return LogTime{std::chrono::system_clock::now(), TimeZone == "utc"}; }

core::Result<LogFile> BackupLogfile(const std::string& dir, const std::string& name) {
  std::string path = core::path::Join(dir, name);
  int fd;
  int open_errno;
  {
    // The file appears and becomes the output in one step for the writers: a
    // call that sees the new file never writes to the old one.
    Logger& l = L();
    std::lock_guard<std::mutex> g(l.mu);
    fd = OpenAppend(path, 0640);
    open_errno = errno;
    if (fd >= 0) {
      l.fd = fd;
      l.terminal = isatty(fd) == 1;
    }
  }
  if (fd < 0) {
    core::Error err = core::Error::Sys("open", path, open_errno);
    Bare(kError, "Failed to create new log file");
    return core::Errorf("Failed to create new log file with error %s", err);
  }
  return LogFile{path, fd};
}

core::Error InitLogger(const std::string& dir, const std::string& name, int level, bool size_check,
                       const std::map<std::string, std::string>& fields) {
  Facility& f = F();
  std::unique_lock<std::mutex> g(f.mu);
  if (f.ready.load()) {
    Bare(kInfo, "This log module has been initialized!");
    return core::Error();
  }
  if (core::Error err = core::path::MkdirAll(dir, 0660)) {
    Bare(kError, "Can't create the log directory with path[%s]", dir);
    return err;
  }
  f.dir = dir;
  f.path = core::path::Join(dir, name);
  f.name = name;
  core::Error result;
  int file_fd = -1;
  if (!name.empty()) {
    file_fd = OpenAppend(f.path, 0600);
    if (file_fd >= 0) {
      SetOutput(file_fd);
    } else {
      core::Error err = core::Error::Sys("open", f.path, errno);
      SetOutput(STDOUT_FILENO);
      Bare(kError, "Failed to locate the quarn log to file %s: %s , using default stdout", name, err);
      result = core::Errorf("Failed to locate the quarn log to file %s: %s, using default stdout", name, err);
    }
  } else {
    SetOutput(STDOUT_FILENO);
    Bare(kInfo, "Locate the quarn log to stdout mode!");
  }
  {
    Logger& l = L();
    std::lock_guard<std::mutex> lg(l.mu);
    l.nano_layout = true;
  }
  SetLevel(level);
  auto entry = std::make_unique<Entry>();
  entry->Fields = fields;
  entry->SetTimeZone("utc");
  f.entry = std::move(entry);
  f.file_fd = file_fd;
  f.location.store(true);
  f.ready.store(true, std::memory_order_release);
  if (size_check && !name.empty()) {
    std::lock_guard<std::mutex> tg(f.task_mu);
    f.task_stop = false;
    f.task = std::thread(SizeCheckLoop);
  }
  return result;
}

void SetLevel(int level) {
  if (level >= kPanic && level <= kDebug) L().level.store(level);
}

bool Enabled(int level) { return F().ready.load(std::memory_order_acquire) && level <= L().level.load(); }

bool Prepare(int level) {
  Facility& f = F();
  if (!f.ready.load(std::memory_order_acquire)) return false;
  RecreateIfDeleted();
  return level <= L().level.load();
}

void Write(int level, const std::source_location* loc, std::string msg) {
  Facility& f = F();
  if (!f.ready.load(std::memory_order_acquire)) return;
  if (loc != nullptr && f.location.load() && loc->line() != 0) {
    msg = core::Sprintf("[%s:%d]", core::path::Base(loc->file_name()), loc->line()) + msg;
  }
  Emit(*f.entry, level, msg);
}

void SetSizeCheckInterval(std::chrono::milliseconds interval) {
  Facility& f = F();
  std::lock_guard<std::mutex> g(f.task_mu);
  f.interval = interval;
}

void StopSizeCheck() {
  Facility& f = F();
  {
    std::lock_guard<std::mutex> g(f.task_mu);
    f.task_stop = true;
  }
  f.task_cv.notify_all();
  if (f.task.joinable()) f.task.join();
}

void ResetForTest() {
  StopSizeCheck();
  Facility& f = F();
  std::lock_guard<std::mutex> g(f.mu);
  f.ready.store(false);
  f.location.store(false);
  f.entry.reset();
  CloseFile(f.file_fd);
  f.file_fd = -1;
  f.dir.clear();
  f.path.clear();
  f.name.clear();
  {
    std::lock_guard<std::mutex> tg(f.task_mu);
    f.task_stop = false;
    f.interval = std::chrono::hours(1);
  }
  SetOutput(STDERR_FILENO);
  Logger& l = L();
  std::lock_guard<std::mutex> lg(l.mu);
  l.nano_layout = false;
  l.level.store(kInfo);
  write_failure_told.store(false);
}

}  // namespace monitor
