/*
 * Makes and tests the cluster lock record, and keeps a process-wide table with one lock per key
 * for the threads of this process. DataLock::Lock stamps a record with the local time as text; the
 * time-out test formats the current time the same way and parses both back, so like is compared
 * with like. Look-ups in the table renew an entry's time under g_table_mu, and a background
 * thread, started by Init, drops entries that are idle and unlocked.
 */
#include "pkg/datastore/lock.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace datastore {

namespace {

// Used in error texts alone: FormatLockTime and ParseLockTime spell the format out themselves, so
// a change to it means changing all three.
constexpr const char* kLockTimeLayout = "02/01/2006 15:04:05 PM";

std::atomic<int> g_default_lock_time{0};

std::mutex g_holder_mu;
std::string g_holder_node;  // guarded by g_holder_mu

std::mutex g_table_mu;
std::map<std::string, std::shared_ptr<PathLock>> g_table;

// The sweep task; ended before the table goes at process exit.
struct SweepTask {
  std::shared_ptr<Signal> stop;
  std::thread thread;
  // The signal fires before the join: without it the thread would go on sweeping and the join
  // would not return.
  ~SweepTask() {
    if (stop) stop->Fire();
    if (thread.joinable()) thread.join();
  }
};

std::mutex g_sweep_mu;
// Declared after g_table and so destroyed before it: the join in ~SweepTask ends the thread's use
// of the table.
SweepTask g_sweep;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

core::Error ParseError(const std::string& value, const std::string& rest, const std::string& elem) {
  return core::Errorf("parsing time %q as %q: cannot parse %q as %q", value, kLockTimeLayout, rest, elem);
}

// Reads a time in the lock time layout as a plain clock reading (seconds of
// a calendar with no time zone).
core::Result<int64_t> ParseLockTime(const std::string& v) {
  struct Elem {
    const char* name;
    int digits;
    char sep;  // separator after it, 0 for none
  };
  // Day comes before month: 03/04/2024 is 3 April. The space after the seconds is required, since
  // AM or PM follows it.
  static const Elem elems[] = {{"02", 2, '/'}, {"01", 2, '/'}, {"2006", 4, ' '},
                               {"15", 2, ':'}, {"04", 2, ':'}, {"05", 2, ' '}};
  int vals[6] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    const Elem& e = elems[i];
    std::string rest = v.substr(std::min(pos, v.size()));
    if (v.size() < pos + static_cast<std::size_t>(e.digits)) return ParseError(v, rest, e.name);
    int x = 0;
    for (int k = 0; k < e.digits; ++k) {
      char c = v[pos + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return ParseError(v, rest, e.name);
      x = x * 10 + (c - '0');
    }
    vals[i] = x;
    pos += static_cast<std::size_t>(e.digits);
    if (pos >= v.size() || v[pos] != e.sep) {
      std::string r = v.substr(std::min(pos, v.size()));
      return ParseError(v, r, std::string(1, e.sep));
    }
    ++pos;
  }
  std::string ampm = v.substr(pos);
  if (ampm != "AM" && ampm != "PM") return ParseError(v, ampm, "PM");
  int day = vals[0], month = vals[1], year = vals[2], hour = vals[3], minute = vals[4], second = vals[5];
  if (month < 1 || month > 12) return core::Errorf("parsing time %q: month out of range", v);
  if (hour > 23 || minute > 59 || second > 59) {
    return core::Errorf("parsing time %q: hour out of range", v);
  }
  // FormatLockTime writes a 24-hour clock with the marker beside it, so "14:05:00 PM" stays 14; a
  // 12-hour "02:05:00 PM" becomes 14 too, and "12:05:00 AM" becomes 0.
  if (ampm == "PM" && hour < 12) hour += 12;
  if (ampm == "AM" && hour == 12) hour = 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > mdays[month - 1]) return core::Errorf("parsing time %q: day out of range", v);
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

std::string FormatLockTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return core::Sprintf("%02d/%02d/%04d %02d:%02d:%02d %s", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, std::string(tm.tm_hour < 12 ? "AM" : "PM"));
}

int DefaultLockTime() { return g_default_lock_time.load(); }
void SetDefaultLockTime(int seconds) { g_default_lock_time.store(seconds); }

void SetLockHolderNode(const std::string& node) {
  std::lock_guard<std::mutex> g(g_holder_mu);
  g_holder_node = node;
}

std::string LockHolderNode() {
  std::lock_guard<std::mutex> g(g_holder_mu);
  return g_holder_node;
}

const std::string& LockProcessID() {
  static const std::string id = [] {
    std::random_device rd;
    char text[33] = {};
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()),
                  static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    return std::string(text);
  }();
  return id;
}

core::Error DataLock::SetValue(const std::string& value) { return core::json::Unmarshal(value, *this); }

std::string DataLock::Value() const { return core::json::Marshal(*this); }

std::string DataLock::GoString() const { return core::Sprintf("%#v", this); }

void DataLock::Lock() {
  LockStatus = 1;
  UpdateTime = FormatLockTime(std::chrono::system_clock::now());
  HolderNode = LockHolderNode();
  // A process without a node name leaves both holder fields empty, so the two HeldBy tests are
  // false for its records.
  HolderProcess = HolderNode.empty() ? std::string() : LockProcessID();
}

void DataLock::Unlock() {
  LockStatus = 0;
  HolderNode.clear();
  HolderProcess.clear();
}

bool DataLock::HeldByEndedProcessOfThisNode() const {
  // An unnamed holder must not count: in a process without a node name, two empty names would
  // compare equal.
  if (!Locked() || HolderNode.empty() || HolderProcess.empty()) return false;
  return HolderNode == LockHolderNode() && HolderProcess != LockProcessID();
}

bool DataLock::HeldByThisProcess() const {
  if (!Locked() || HolderNode.empty() || HolderProcess.empty()) return false;
  return HolderNode == LockHolderNode() && HolderProcess == LockProcessID();
}

core::Result<bool> DataLock::IsTimeout() const { return IsTimeoutAt(std::chrono::system_clock::now()); }

// A record without a time stamp has not timed out; a stamp that cannot be parsed gives an error
// that carries the value true.
core::Result<bool> DataLock::IsTimeoutAt(std::chrono::system_clock::time_point at) const {
  if (UpdateTime.empty()) return false;
  auto now = ParseLockTime(FormatLockTime(at));
  if (!now.ok()) return core::Result<bool>(true, now.err());
  auto upd = ParseLockTime(UpdateTime);
  if (!upd.ok()) return core::Result<bool>(true, upd.err());
  // Strictly later: with a stamp of 10:00:00 and MaxTime 30, 10:00:30 is still in time and
  // 10:00:31 is timed out.
  return *now > *upd + MaxTime;
}

DataLock NewDataLock(const std::string& key_path) {
  DataLock l;
  l.KeyPath = key_path;
  l.Lock();
  // While the default is still 0, the record times out as soon as the clock shows a later second.
  l.MaxTime = DefaultLockTime();
  return l;
}

std::shared_ptr<PathLock> getPathLockWithCreate(const std::string& lock_key) {
  std::lock_guard<std::mutex> g(g_table_mu);
  auto& entry = g_table[lock_key];
  if (!entry) entry = std::make_shared<PathLock>();
  // Stamped while g_table_mu is held, so a sweep cannot remove the entry between the look-up and
  // the stamp.
  entry->set_time(UnixNow());
  return entry;
}

std::shared_ptr<PathLock> getPathLock(const std::string& lock_key) {
  std::lock_guard<std::mutex> g(g_table_mu);
  auto it = g_table.find(lock_key);
  if (it == g_table.end()) return nullptr;
  it->second->set_time(UnixNow());
  return it->second;
}

void doPathLockCollect(std::chrono::system_clock::time_point now, std::chrono::seconds max_idle) {
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard<std::mutex> g(g_table_mu);
  for (auto it = g_table.begin(); it != g_table.end();) {
    // With max_idle 600, an entry last looked up 600 seconds ago stays and one at 601 goes. A held
    // lock stays however old, so that the next look-up finds the same PathLock.
    if (now_s - it->second->time() > max_idle.count() && !it->second->IsLocked()) {
      it = g_table.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t PathLockTableSize() {
  std::lock_guard<std::mutex> g(g_table_mu);
  return g_table.size();
}

void StartLockTableSweep(Duration interval) {
  std::lock_guard<std::mutex> g(g_sweep_mu);
  if (g_sweep.stop) return;
  auto stop = std::make_shared<Signal>();
  g_sweep.stop = stop;
  // The thread holds its own reference to the signal, since StopLockTableSweep moves the one in
  // g_sweep away. WaitFor gives false when the interval passes, which leads to a sweep, and true
  // once the signal has fired.
  g_sweep.thread = std::thread([stop, interval] {
    while (!stop->WaitFor(interval)) doPathLockCollect(std::chrono::system_clock::now());
  });
}

void StopLockTableSweep() {
  std::shared_ptr<Signal> stop;
  std::thread t;
  {
    std::lock_guard<std::mutex> g(g_sweep_mu);
    // Moved out under the lock and joined outside it; the emptied stop lets StartLockTableSweep
    // start a new thread later.
    stop = std::move(g_sweep.stop);
    t = std::move(g_sweep.thread);
  }
  if (stop) stop->Fire();
  if (t.joinable()) t.join();
}

void Init() { StartLockTableSweep(std::chrono::seconds(120)); }

void ResetLockTableForTest() {
  StopLockTableSweep();
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    g_table.clear();
  }
  SetDefaultLockTime(0);
  SetLockHolderNode("");
}

}  // namespace datastore
