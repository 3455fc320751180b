/*
 * Keeps a fixed table of alarms in memory, moves entries between initialize, pending and reported,
 * and posts the matching messages to the broker. Reports and clears hold g_module_mu for their
 * whole run, HTTP post and file write included, and take g_settings_mu only for short reads inside
 * it, so the lock order is module first, settings second. A delayed or failed message leaves its
 * entry pending, and NotificationType then tells SendPendingAlarms whether to repeat a report (1)
 * or a clear (2). Init must have filled the table and SetInitialized must have given a non-empty
 * marker before a report or clear has any effect.
 */
#include "pkg/alarm/alarm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "util/tls.h"

namespace alarms {

namespace {

std::mutex g_module_mu;  // serialises reports, clears and file writes
std::map<IDType, QAlarmData> g_table;

// Guards the three settings below. It is separate because Initialized() and Config() run while
// g_module_mu is held, and a std::mutex cannot be locked twice by one thread. It is released
// before a post starts, so a setter does not wait for the network.
std::mutex g_settings_mu;
std::optional<AlarmConfig> g_config;
std::string g_file_path;
// Only tested for being empty; the text itself is not used.
std::string g_marker;

// Both times hold a fixed start value until ReportLocked or ClearLocked stamps the clock into
// them.
QAlarmData Entry(IDType id, const char* info, const char* text, const char* name, int event_type) {
  QAlarmData d;
  d.AlarmIDJson.AlarmID = id;
  d.AlarmIDJson.ObjectInstance = "Quarn daemon; ";
  d.AlarmIDJson.AdditionalInformation = info;
  d.AlarmIDJson.AdditionalText = text;
  d.AlarmIDJson.AlarmName = name;
  d.AlarmIDJson.NotificationType = 1;
  d.AlarmIDJson.ClearedTime = 2018;
  d.AlarmIDJson.EventTime = 2018;
  d.AlarmIDJson.PerceivedSeverity = 2;
  d.AlarmIDJson.EventType = event_type;
  d.Status = kStatusInitialize;
  return d;
}

// The map key finds the entry, while the id inside the entry is what goes into the message, so the
// two must agree. An id that is not listed here is refused by reports and clears.
std::map<IDType, QAlarmData> NewTable() {
  std::map<IDType, QAlarmData> t;
  t[31000] = Entry(31000, "Delete Volume failed! ", "Can not delete volume!", "Volume deleted fail", 3);
  t[31001] = Entry(31001, "Create Volume failed! ", "Can not create volume ", "Volume create fail", 3);
  t[31100] =
      Entry(31100, "ETCD connection lost! ", "Quarn can not access ETCD! ", "Quarn failed to access etcd database", 1);
  t[31004] = Entry(31004, "DALVE_CAD can not access! ", "Can not connect to DALVE_CAD! ",
                   "Quarn failed to access Mirot CAD", 1);
  t[31302] = Entry(31302, "VG exception! ", "Can not use vg! ", "Quarn resource pool initialization failed", 1);
  return t;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Initialized() {
  std::lock_guard<std::mutex> g(g_settings_mu);
  return !g_marker.empty();
}

std::optional<AlarmConfig> Config() {
  std::lock_guard<std::mutex> g(g_settings_mu);
  return g_config;
}

// Works on a copy, so the node address added to ObjectInstance does not pile up in the table when
// a message is repeated. Without settings the text becomes "Quarn daemon;  NodeIP = ;". EventTime
// and ClearedTime are not copied; they live in the table and the alarm file.
QAlarm BuildMessage(const QAlarmData& entry, const char* action) {
  QAlarm msg = NewAlarm();
  msg.Action = action;
  const QAlarmRequest& e = entry.AlarmIDJson;
  msg.Data->AlarmID = e.AlarmID;
  msg.Data->ObjectInstance = core::Sprintf("%s NodeIP = %s;", e.ObjectInstance, GetLocalIPAddr());
  msg.Data->AdditionalInformation = e.AdditionalInformation;
  msg.Data->AdditionalText = e.AdditionalText;
  msg.Data->AlarmName = e.AlarmName;
  msg.Data->NotificationType = e.NotificationType;
  msg.Data->PerceivedSeverity = e.PerceivedSeverity;
  msg.Data->EventType = e.EventType;
  return msg;
}

// Writes the table; the caller holds the module mutex.
void SyncLocked() {
  // The path is copied out so that the settings mutex is not held during file I/O.
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_settings_mu);
    path = g_file_path;
  }
  if (path.empty()) {
    monitor::Warningf("[Alarm] Alarm file path is not set!");
    return;
  }
  std::map<std::string, QAlarmData> by_text;
  // JSON object names are strings, so the id 31000 becomes the key "31000".
  for (const auto& [id, entry] : g_table) by_text[std::to_string(id)] = entry;
  std::string data = core::json::Marshal(by_text);
  // The whole table is rewritten, so O_TRUNC is needed to drop the tail of a longer earlier copy.
  // Mode 0600 applies only when the file is created, and O_CLOEXEC keeps the descriptor out of
  // programs the daemon executes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    monitor::Errorf("[Alarm] Sync up alarm info to json file failed with error [%s]",
                    core::Error::Sys("open", path, errno));
    return;
  }
  std::size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered: if the first call takes 300 of 700, the next starts
    // at 300 and offers 400. EINTR repeats the call at the same offset.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      monitor::Errorf("[Alarm] Sync up alarm info to json file failed with error [%s]",
                      core::Error::Sys("write", path, errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The caller holds g_module_mu. An error comes back only for an uninitialised module or an unknown
// id; a failed post is not returned but kept as a pending entry for SendPendingAlarms.
core::Error ReportLocked(IDType id, const std::string& extra, bool delay) {
  if (!Initialized()) {
    monitor::Errorf("[Alarm]This alarm module has not been initialized!");
    return core::Error::New("alarm module is not initialized");
  }
  auto it = g_table.find(id);
  if (it == g_table.end()) return core::Error::New("alarm ID is not defined");
  QAlarmData& entry = it->second;
  // A repeated report sends nothing, and its extra text is dropped too.
  if (entry.Status == kStatusReported) {
    monitor::Infof("[Alarm]This alarm[%d] has been reported!", id);
    return core::Error();
  }
  // A pending entry keeps its time, so resending a delayed report still records when it was first
  // raised, not when it was sent.
  if (entry.Status != kStatusPending) entry.AlarmIDJson.EventTime = NowNanos();
  entry.AlarmIDJson.NotificationType = 1;
  // Stored in the entry rather than only in the message, so a later resend with an empty extra
  // still carries this text.
  if (!extra.empty()) entry.AlarmIDJson.AdditionalInformation = extra;
  QAlarm msg = BuildMessage(entry, "alarm");
  monitor::Infof("[Alarm] Report Alarm To HttpServer content={action:alarm,data:{%+v}}", msg.Data);
  if (delay) {
    entry.Status = kStatusPending;
    monitor::Infof("Delay to send report alarm when quarn daemon start");
  } else if (SendAlarmToHTTPServer(msg)) {
    entry.Status = kStatusPending;
    monitor::Errorf("[Alarm]alarm[%d] %s has been reported failed", id, entry.AlarmIDJson.AdditionalInformation);
  } else {
    entry.Status = kStatusReported;
    monitor::Infof("[Alarm]alarm[%d] %s has been reported successfully", id, entry.AlarmIDJson.AdditionalInformation);
  }
  // Reached after a delayed, a failed and a successful send alike, so the file shows the pending
  // state as well.
  SyncLocked();
  return core::Error();
}

core::Error ClearLocked(IDType id, bool delay) {
  if (!Initialized()) {
    monitor::Errorf("[Alarm]This alarm module has not been initialized!");
    return core::Error::New("alarm module is not initialized");
  }
  auto it = g_table.find(id);
  if (it == g_table.end()) {
    monitor::Errorf("[Alarm] Alarm ID is not defined!");
    return core::Error::New("alarm ID is not defined");
  }
  QAlarmData& entry = it->second;
  // The report was never confirmed by the broker, so there is nothing to clear there and the two
  // cancel out. For example, reporting 31302 with delay and then clearing it goes initialize,
  // pending, initialize without a post. A pending clear (type 2) does not stop here and is sent
  // again below.
  if (entry.Status == kStatusPending && entry.AlarmIDJson.NotificationType != 2) {
    entry.Status = kStatusInitialize;
    entry.AlarmIDJson.NotificationType = 1;
    monitor::Infof("[Alarm]This alarm[%d] is not reported to PB, but cleared!", id);
    SyncLocked();
    return core::Error();
  }
  // A retried clear keeps the time of its first attempt. An entry still in initialize also gets
  // here, so a clear without an earlier report is sent as well.
  if (entry.Status != kStatusPending) entry.AlarmIDJson.ClearedTime = NowNanos();
  // Set before the send: if the post fails or is delayed, this value is what marks the pending
  // entry as a clear.
  entry.AlarmIDJson.NotificationType = 2;
  QAlarm msg = BuildMessage(entry, "clear");
  monitor::Infof("[Alarm] Clear Alarm To HttpServer content={action:clear,data:{%+v}}", msg.Data);
  if (delay) {
    entry.Status = kStatusPending;
    monitor::Infof("Delay to send clear alarm when quarn daemon start");
  } else if (SendAlarmToHTTPServer(msg)) {
    entry.Status = kStatusPending;
    monitor::Errorf("[Alarm]alarm[%d] %s has been cleared failed", id, entry.AlarmIDJson.AdditionalInformation);
  } else {
    entry.Status = kStatusInitialize;
    entry.AlarmIDJson.NotificationType = 1;
    monitor::Infof("[Alarm]alarm[%d] %s has been cleared successfully", id, entry.AlarmIDJson.AdditionalInformation);
  }
  SyncLocked();
  return core::Error();
}

}  // namespace

void Init() {
  std::lock_guard<std::mutex> g(g_module_mu);
  // The table is replaced as a whole, so earlier states and extra texts are lost; the settings
  // stay.
  g_table = NewTable();
}

void ResetForTest() {
  {
    std::lock_guard<std::mutex> g(g_settings_mu);
    g_config.reset();
    g_file_path.clear();
    g_marker.clear();
  }
  // Called after the settings mutex is released. Init locks g_module_mu, and taking it while
  // holding g_settings_mu would reverse the lock order used by reports and could deadlock.
  Init();
}

void SetAlarmConfig(const AlarmConfig& config) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_config = config;
}

void SetAlarmFilePath(const std::string& path) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_file_path = path;
}

void SetInitialized(const std::string& marker) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_marker = marker;
}

std::string GetLocalIPAddr() {
  auto config = Config();
  return config ? config->LocalIP : std::string();
}

// Data must be allocated here, because BuildMessage writes through it without a null check.
QAlarm NewAlarm() {
  QAlarm msg;
  msg.Action = "alarm";
  msg.Data = std::make_shared<QAlarmRequest>();
  return msg;
}

void ReportAlarm(IDType id, const std::string& extra, bool delay) {
  std::lock_guard<std::mutex> g(g_module_mu);
  (void)ReportLocked(id, extra, delay);
}

void ClearAlarm(IDType id, bool delay) {
  std::lock_guard<std::mutex> g(g_module_mu);
  (void)ClearLocked(id, delay);
}

void SendPendingAlarms() {
  std::lock_guard<std::mutex> g(g_module_mu);
  // The work list is fixed before anything is sent, so an entry gets one attempt per call; one
  // that fails is pending again and waits for the next call. The Locked functions are used because
  // g_module_mu is already held.
  std::vector<std::pair<IDType, int>> pending;
  for (const auto& [id, entry] : g_table) {
    if (entry.Status == kStatusPending) pending.emplace_back(id, entry.AlarmIDJson.NotificationType);
  }
  for (const auto& [id, type] : pending) {
    if (type == 2) {
      (void)ClearLocked(id, false);
    } else {
      (void)ReportLocked(id, "", false);
    }
  }
}

void SyncAlarm2File() {
  std::lock_guard<std::mutex> g(g_module_mu);
  SyncLocked();
}

// An empty error means success, which is why callers treat a true result as a failed send. A
// transport error, a status outside 200 to 209 or a body other than "OK" moves on to the next URL;
// a body that cannot be read ends the attempt at once.
core::Error SendAlarmToHTTPServer(const QAlarm& message) {
  auto config = Config();
  if (!config || config->URLs.empty()) return core::Error::New("paas broker server not found");
  std::vector<std::string> urls;
  std::size_t start = 0;
  for (;;) {
    // For "a;b" the first pass cuts "a" and sets start to 2, and the second finds no separator and
    // takes "b". Empty parts are kept, so "a;" gives "a" and "".
    std::size_t semi = config->URLs.find(';', start);
    urls.push_back(config->URLs.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  const std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  for (const std::string& url : urls) {
    std::string body = core::json::Marshal(message) + "\n";
    auto resp = util::SendHTTPRequest("POST", url, config->CAFile, config->CertFile, config->KeyFile,
                                      config->ServerName, headers, body, 5);
    if (!resp.ok()) {
      monitor::Errorf("[Alarm Http] Post alarm url:[%s] with error %s", url, resp.err());
      continue;
    }
    auto& r = **resp;
    if (r.StatusCode >= 200 && r.StatusCode <= 209) {
      std::string data;
      core::Error read_err = r.ReadBodyInto(data);
      r.Close();
      if (read_err) {
        monitor::Errorf("[Alarm Http] Post alarm error, Resp Body: %s", data);
        return read_err;
      }
      // The comparison is exact; "OK" followed by a newline counts as a refusal.
      if (data == "OK") {
        monitor::Debugf("[Alarm Http] Send quarn alarm sucessfully");
        return core::Error();
      }
      monitor::Errorf("PaasBroker request failed");
      continue;
    }
    r.Close();
    monitor::Errorf("[Alarm Http] Post alarm to addr:[%s] error, Resp status is %d", url, r.StatusCode);
  }
  return core::Error::New("[Alarm Http]failed to post alarm");
}

}  // namespace alarms
