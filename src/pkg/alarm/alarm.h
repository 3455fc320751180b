// Alarm reporting towards the alarm broker: a fixed table of alarms, each
// with its state, messages posted to the broker's URLs in turn, and the alarm
// file, a JSON copy of the table written after every change.
//
// The namespace is "alarms": "alarm" would clash with the C library's
// alarm() in every file that includes <unistd.h>.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace alarms {

using IDType = int;

// The alarm body.
struct QAlarmRequest {
  IDType AlarmID = 0;
  std::string ObjectInstance;
  std::string AdditionalInformation;
  std::string AdditionalText;
  std::string AlarmName;
  int NotificationType = 0;  // 1 report, 2 clear
  int64_t ClearedTime = 0;   // nanoseconds since 1970-01-01 UTC
  int64_t EventTime = 0;     // nanoseconds since 1970-01-01 UTC
  int PerceivedSeverity = 0;
  int EventType = 0;
  QUARN_RECORD(QAlarmRequest, "alarm.QAlarmRequest", QUARN_FIELD(AlarmID, "alarmId", core::json::kOmitEmpty),
               QUARN_FIELD(ObjectInstance, "objectInstance", core::json::kOmitEmpty),
               QUARN_FIELD(AdditionalInformation, "additionalInformation", core::json::kOmitEmpty),
               QUARN_FIELD(AdditionalText, "additionalText"),
               QUARN_FIELD(AlarmName, "alarmName", core::json::kOmitEmpty),
               QUARN_FIELD(NotificationType, "notificationType", core::json::kOmitEmpty),
               QUARN_FIELD(ClearedTime, "clearedTime", core::json::kOmitEmpty),
               QUARN_FIELD(EventTime, "eventTime", core::json::kOmitEmpty),
               QUARN_FIELD(PerceivedSeverity, "perceivedSeverity", core::json::kOmitEmpty),
               QUARN_FIELD(EventType, "eventType", core::json::kOmitEmpty));
};

// The broker message.
struct QAlarm {
  std::shared_ptr<QAlarmRequest> Data;
  std::string Action;  // "alarm" or "clear"
  QUARN_RECORD(QAlarm, "alarm.QAlarm", QUARN_FIELD(Data, "data", core::json::kOmitEmpty),
               QUARN_FIELD(Action, "action", core::json::kOmitEmpty));
};

// One entry of the alarm table.
struct QAlarmData {
  QAlarmRequest AlarmIDJson;
  std::string Status;  // "initialize", "pending" or "reported"
  QUARN_RECORD(QAlarmData, "alarm.QAlarmData", QUARN_FIELD(AlarmIDJson, "AlarmIDJson"), QUARN_FIELD(Status, "Status"));
};

inline constexpr const char* kStatusInitialize = "initialize";
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusReported = "reported";

// The settings the host process gives the module.
struct AlarmConfig {
  std::string URLs;  // broker URLs separated by ";"
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;     // encrypted with the key chain
  std::string LocalIP;     // the node's IP address
  std::string ServerName;  // TLS server name of the broker
};

// Package start: builds the alarm table, every alarm in "initialize".
void Init();

// The host's settings. The host gives the alarm settings and the file path
// first and the initialisation marker last.
void SetAlarmConfig(const AlarmConfig& config);
void SetAlarmFilePath(const std::string& path);
void SetInitialized(const std::string& marker);

// Raises an alarm; with delay the message is only kept pending.
void ReportAlarm(IDType id, const std::string& extra, bool delay);
// Clears an alarm; with delay the message is only kept pending.
void ClearAlarm(IDType id, bool delay);
// Sends every alarm left pending (for example those delayed at start): a
// pending report is reported again, a pending clear cleared again.
void SendPendingAlarms();
// Writes the alarm file.
void SyncAlarm2File();
// Posts the message to the broker URLs in turn until one accepts it.
core::Error SendAlarmToHTTPServer(const QAlarm& message);
// A message with action "alarm" and an empty body.
QAlarm NewAlarm();
// The node's IP address of the alarm settings, "" without settings.
std::string GetLocalIPAddr();

// For tests: the table rebuilt and every setting forgotten.
void ResetForTest();

}  // namespace alarms
