// Minimal first form of the facility; the full behaviour (file re-creation,
// size check, terminal form, bare-logger notices) follows.
#include "pkg/monitor/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/path.h"
#include "core/time.h"

namespace monitor {

namespace {
std::mutex g_mu;
std::atomic<bool> g_ready{false};
std::atomic<int> g_level{kInfo};
FILE* g_out = nullptr;
std::map<std::string, std::string> g_fields;

const char* LevelWord(int level) {
  switch (level) {
    case kPanic: return "panic";
    case kFatal: return "fatal";
    case kError: return "error";
    case kWarning: return "warning";
    case kInfo: return "info";
    default: return "debug";
  }
}

bool Bare(std::string_view v) {
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendValue(std::string& line, std::string_view v) {
  if (Bare(v)) {
    line += v;
  } else {
    line += core::Quote(v);
  }
}
}  // namespace

core::Error InitLogger(const std::string& dir, const std::string& name, int level, bool,
                       const std::map<std::string, std::string>& fields) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_ready) return core::Error();
  if (core::Error err = core::path::MkdirAll(dir, 0660)) return err;
  g_out = stdout;
  if (!name.empty()) {
    std::string p = core::path::Join(dir, name);
    FILE* f = std::fopen(p.c_str(), "ae");
    if (f != nullptr) g_out = f;
  }
  g_fields = fields;
  g_level = level;
  g_ready = true;
  return core::Error();
}

void SetLevel(int level) {
  if (level >= kPanic && level <= kDebug) g_level = level;
}

bool Enabled(int level) { return g_ready && level <= g_level; }

void Write(int level, const std::source_location* loc, std::string msg) {
  if (loc != nullptr) {
    msg = "[" + core::path::Base(loc->file_name()) + ":" + std::to_string(loc->line()) + "]" + msg;
  }
  std::string line = "time=\"" + core::FormatRFC3339Nano(std::chrono::system_clock::now(), true) + "\" level=";
  line += LevelWord(level);
  if (!msg.empty()) {
    line += " msg=";
    AppendValue(line, msg);
  }
  for (const auto& [k, v] : g_fields) {
    line += " " + k + "=";
    AppendValue(line, v);
  }
  line += '\n';
  std::lock_guard<std::mutex> g(g_mu);
  if (g_out != nullptr) {
    std::fwrite(line.data(), 1, line.size(), g_out);
    std::fflush(g_out);
  }
}

void ResetForTest() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_out != nullptr && g_out != stdout) std::fclose(g_out);
  g_out = nullptr;
  g_fields.clear();
  g_ready = false;
  g_level = kInfo;
}

}  // namespace monitor
