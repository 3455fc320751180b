// The alarm flow against a local broker: reports, clears, pending alarms,
// broker answers and the alarm file.
#include "pkg/alarm/alarm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/path.h"
#include "pkg/monitor/log.h"
#include "tovu_adapt/aeswithkey/support.h"
#include "tovu_adapt/gcrypto/gcrypto.h"
#include "util/tls.h"
#include "util/tls/test_https_server.h"
#include "util/tls/test_pki.h"

namespace {

using keytest::ReadFile;
using keytest::TempDir;
using testsrv::Server;

// Every call goes to free functions of the alarms and monitor namespaces, which keep their state
// between calls, so both are reset before and after each test. A test reads its outcome in three
// places: the requests the local broker received, the JSON alarm file and the log, both files
// lying in a temporary directory of the test's own.
class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarms::ResetForTest();
    monitor::ResetForTest();
    // InitLogger gives back an error, so false means success. A fatal failure here skips the test
    // body, which could not check its log lines.
    ASSERT_FALSE(monitor::InitLogger(dir_.path(), "alarm.log", 6, false, {}));
    file_ = dir_ / "alarm.json";
  }
  void TearDown() override {
    // This runs before the members are destroyed, so the logger is reset while its directory still
    // exists.
    alarms::ResetForTest();
    monitor::ResetForTest();
  }

  // Settings as the host gives them, marker last.
  void Configure(const std::string& urls) {
    // The URLs are one string separated by semicolons. The TLS fields keep their defaults, and
    // LocalIP turns up again in the objectInstance text of each report.
    alarms::AlarmConfig c;
    c.URLs = urls;
    c.LocalIP = "10.0.0.5";
    alarms::SetAlarmConfig(c);
    alarms::SetAlarmFilePath(file_);
    alarms::SetInitialized("yes");
  }

  // The file is read anew at each call and holds all lines since SetUp, so text logged by an
  // earlier step of the same test matches too.
  std::string Log() const { return ReadFile(dir_ / "alarm.log"); }
  bool Logged(const std::string& part) const { return Log().find(part) != std::string::npos; }
  // Parsing throws on text that is not JSON, so call this only once something has written the
  // alarm file.
  nlohmann::json Table() const { return nlohmann::json::parse(ReadFile(file_)); }
  // The file is one object keyed by the ID as text: 31302 is looked up as "31302". An ID that is
  // not there yields null, and turning that into a string throws, which fails the test.
  std::string StatusOf(int id) const { return Table()[std::to_string(id)]["Status"]; }
  nlohmann::json EntryOf(int id) const { return Table()[std::to_string(id)]["AlarmIDJson"]; }

  // The status and body are captured by value, so the handler stays valid after this call returns
  // and gives every request the same answer.
  static Server::Handler Answer(int status, const std::string& body) {
    return [status, body](const testsrv::Request&) { return Server::Response(status, body); };
  }

  TempDir dir_;
  std::string file_;
};

// All settings are given here except the SetInitialized marker, and that alone must hold back both
// calls.
TEST_F(AlarmTest, NothingBeforeTheHostGivesTheSettings) {
  Server broker({}, Answer(200, "OK"));
  alarms::AlarmConfig c;
  c.URLs = broker.url();
  alarms::SetAlarmConfig(c);
  alarms::SetAlarmFilePath(file_);
  alarms::ReportAlarm(31302, "x", false);
  alarms::ClearAlarm(31302, false);
  EXPECT_TRUE(broker.requests().empty());
  EXPECT_FALSE(core::path::Exists(file_));
  std::string log = Log();
  // The line is searched for twice, the second time from past the first hit, because the report
  // and the clear must each log it.
  std::size_t first = log.find("[Alarm]This alarm module has not been initialized!");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("[Alarm]This alarm module has not been initialized!", first + 1), std::string::npos);
  EXPECT_EQ(alarms::GetLocalIPAddr(), "");
}

TEST_F(AlarmTest, ReportOnceThenClear) {
  Server broker({}, Answer(200, "OK"));
  Configure(broker.url("/alarm"));
  EXPECT_EQ(alarms::GetLocalIPAddr(), "10.0.0.5");
  alarms::ReportAlarm(31302, "exception vg: <vg0> & more", false);
  // The first report left the alarm as reported, so this one logs that and sends nothing; its new
  // text is dropped.
  alarms::ReportAlarm(31302, "again", false);
  auto reqs = broker.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/alarm");
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0].body,
            "{\"data\":{\"alarmId\":31302,\"objectInstance\":\"Quarn daemon;  NodeIP = 10.0.0.5;\","
            "\"additionalInformation\":\"exception vg: \\u003cvg0\\u003e \\u0026 more\","
            "\"additionalText\":\"Can not use vg! \",\"alarmName\":\"Quarn resource pool initialization failed\","
            "\"notificationType\":1,\"perceivedSeverity\":2,\"eventType\":1},\"action\":\"alarm\"}\n");
  EXPECT_TRUE(Logged("[Alarm]This alarm[31302] has been reported!"));
  // The log shows the same message unescaped, with both times as 0; zero fields are the ones
  // missing from the JSON body.
  EXPECT_TRUE(
      Logged("[Alarm] Report Alarm To HttpServer content={action:alarm,data:{&{AlarmID:31302 "
             "ObjectInstance:Quarn daemon;  NodeIP = 10.0.0.5; AdditionalInformation:exception vg: <vg0> & "
             "more AdditionalText:Can not use vg!  AlarmName:Quarn resource pool initialization failed "
             "NotificationType:1 ClearedTime:0 EventTime:0 PerceivedSeverity:2 EventType:1}}}"))
      << Log();
  EXPECT_TRUE(Logged("[Alarm]alarm[31302] exception vg: <vg0> & more has been reported successfully"));
  EXPECT_EQ(StatusOf(31302), "reported");
  int64_t event_time = EntryOf(31302)["eventTime"];
  // Times are in nanoseconds since the Unix epoch: 1600000000 s becomes 1.6e18, which fits in
  // int64_t but not in an int. A value in seconds or milliseconds would fail here.
  EXPECT_GT(event_time, int64_t(1600000000) * 1000000000);
  EXPECT_EQ(EntryOf(31302)["clearedTime"], 2018);

  alarms::ClearAlarm(31302, false);
  reqs = broker.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto clear = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(clear["action"], "clear");
  EXPECT_EQ(clear["data"]["notificationType"], 2);
  // ClearAlarm takes no text, so this must come from what the earlier report stored in the table.
  EXPECT_EQ(clear["data"]["additionalInformation"], "exception vg: <vg0> & more");
  EXPECT_FALSE(clear["data"].contains("eventTime"));
  EXPECT_FALSE(clear["data"].contains("clearedTime"));
  EXPECT_EQ(StatusOf(31302), "initialize");
  // The clear went out with type 2, but the stored entry is back at 1, ready for the next report.
  EXPECT_EQ(EntryOf(31302)["notificationType"], 1);
  EXPECT_GT(EntryOf(31302)["clearedTime"].get<int64_t>(), int64_t(1600000000) * 1000000000);
  EXPECT_TRUE(Logged("[Alarm]alarm[31302] exception vg: <vg0> & more has been cleared successfully"));
}

TEST_F(AlarmTest, ClearOfAnAlarmNeverRaisedIsSent) {
  Server broker({}, Answer(200, "OK"));
  Configure(broker.url());
  // The alarm is still in its initial state, yet an undelayed clear goes to the broker all the
  // same.
  alarms::ClearAlarm(31000, false);
  auto reqs = broker.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["action"], "clear");
  EXPECT_EQ(body["data"]["alarmId"], 31000);
  EXPECT_EQ(body["data"]["notificationType"], 2);
  EXPECT_EQ(body["data"]["additionalText"], "Can not delete volume!");
  EXPECT_EQ(StatusOf(31000), "initialize");
}

TEST_F(AlarmTest, DelayedReportClearedBeforeSendingSendsNothing) {
  Server broker({}, Answer(200, "OK"));
  Configure(broker.url());
  // With true as the last argument the alarm is only marked pending and saved; nothing is sent
  // yet.
  alarms::ReportAlarm(31302, "exception vg: x", true);
  EXPECT_EQ(StatusOf(31302), "pending");
  EXPECT_TRUE(Logged("Delay to send report alarm when quarn daemon start"));
  // The broker never heard of the alarm, so clearing the waiting report just cancels it. Compare
  // PendingAlarmsAreSentOnRequest, where the alarm was already reported and its clear has to wait.
  alarms::ClearAlarm(31302, true);
  EXPECT_EQ(StatusOf(31302), "initialize");
  EXPECT_EQ(EntryOf(31302)["notificationType"], 1);
  EXPECT_TRUE(Logged("[Alarm]This alarm[31302] is not reported to PB, but cleared!"));
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(AlarmTest, BrokerAnswersAndTheNextURL) {
  // Each case gives a first answer that must be refused, and the line it logs. The body has to be
  // exactly OK, without even a line break, and the status matters too: 210 is refused, while the
  // second broker's 209 is accepted.
  struct Case {
    const char* name;
    Server::Handler first;
    std::string log;
  } cases[] = {
      {"refused with 500", Answer(500, "OK"), "Resp status is 500"},
      {"OK with a line break", Answer(200, "OK\n"), "PaasBroker request failed"},
      {"other body", Answer(201, "accepted"), "PaasBroker request failed"},
      {"status 210", Answer(210, "OK"), "Resp status is 210"},
  };
  for (const auto& c : cases) {
    // Without this reset 31100 would still be reported from the case before, and the next report
    // would send nothing. The log is not reset, so its lines add up over the cases.
    alarms::ResetForTest();
    Server first({}, c.first);
    Server second({}, Answer(209, "OK"));
    Configure(first.url("/one") + ";" + second.url("/two"));
    alarms::ReportAlarm(31100, "", false);
    // The first broker is asked once and not retried; the same body then goes to the second.
    EXPECT_EQ(first.requests().size(), 1u) << c.name;
    ASSERT_EQ(second.requests().size(), 1u) << c.name;
    EXPECT_EQ(second.requests()[0].body, first.requests()[0].body) << c.name;
    EXPECT_EQ(StatusOf(31100), "reported") << c.name;
    EXPECT_TRUE(Logged(c.log)) << c.name;
  }
}

TEST_F(AlarmTest, BodyCutShortIsLoggedWithWhatArrived) {
  // the broker promises 40 bytes, sends some and closes the connection
  Server cut({}, [](const testsrv::Request&) {
    // The answer is written by hand because its length must be false: 13 bytes follow a promise of
    // 40.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nO<K & partial");
  });
  Server next({}, Answer(200, "OK"));
  Configure(cut.url() + ";" + next.url());
  // The message is sent directly, not through ReportAlarm, so that the returned error can be
  // checked.
  alarms::QAlarm msg = alarms::NewAlarm();
  EXPECT_EQ(alarms::SendAlarmToHTTPServer(msg).message(), "unexpected EOF");
  EXPECT_TRUE(Logged("[Alarm Http] Post alarm error, Resp Body: O<K & partial")) << Log();
  // a read failure ends the sending: the next URL is not tried
  EXPECT_TRUE(next.requests().empty());
}

TEST_F(AlarmTest, FailedSendStaysPendingAndKeepsItsTime) {
  // Declared before the broker, whose handler holds a reference to it, so that it outlives the
  // broker.
  std::atomic<bool> accept{false};
  Server broker({}, [&accept](const testsrv::Request&) { return Server::Response(200, accept ? "OK" : "busy"); });
  int closed_port;
  {
    // The server lives only for this block; its port is then closed and a connection to it fails.
    Server gone({}, Answer(200, "OK"));
    closed_port = gone.port();
  }
  std::string dead = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  Configure(dead + ";" + broker.url());
  // Both URLs fail, each in its own way: the first cannot be reached, the second answers 200 with
  // the body busy.
  alarms::ReportAlarm(31001, "", false);
  EXPECT_EQ(StatusOf(31001), "pending");
  EXPECT_TRUE(Logged("[Alarm Http] Post alarm url:[" + dead + "] with error Post"));
  EXPECT_TRUE(Logged("[Alarm]alarm[31001] Create Volume failed!  has been reported failed"));
  int64_t first_time = EntryOf(31001)["eventTime"];
  accept = true;
  // A pending alarm is sent again by a new report, but eventTime stays that of the first attempt,
  // when the alarm was raised.
  alarms::ReportAlarm(31001, "", false);
  EXPECT_EQ(StatusOf(31001), "reported");
  EXPECT_EQ(EntryOf(31001)["eventTime"].get<int64_t>(), first_time);
  // One request for each report: the first was answered busy, the second OK.
  EXPECT_EQ(broker.requests().size(), 2u);
}

TEST_F(AlarmTest, PendingAlarmsAreSentOnRequest) {
  Server broker({}, Answer(200, "OK"));
  Configure(broker.url());
  alarms::ReportAlarm(31302, "exception vg: late", true);
  alarms::ReportAlarm(31004, "", false);
  alarms::ClearAlarm(31004, true);  // a reported alarm: the clear waits
  EXPECT_EQ(StatusOf(31004), "pending");
  EXPECT_TRUE(Logged("Delay to send clear alarm when quarn daemon start"));
  // Only the report of 31004 has gone out; the report of 31302 and the clear of 31004 both wait.
  ASSERT_EQ(broker.requests().size(), 1u);
  // Both entries say pending, yet one must go out as a clear and the other as an alarm. They go in
  // order of ID, 31004 before 31302, though 31302 was delayed first.
  alarms::SendPendingAlarms();
  auto reqs = broker.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto clear = nlohmann::json::parse(reqs[1].body);
  auto report = nlohmann::json::parse(reqs[2].body);
  EXPECT_EQ(clear["action"], "clear");
  EXPECT_EQ(clear["data"]["alarmId"], 31004);
  EXPECT_EQ(report["action"], "alarm");
  EXPECT_EQ(report["data"]["additionalInformation"], "exception vg: late");
  EXPECT_EQ(StatusOf(31004), "initialize");
  EXPECT_EQ(StatusOf(31302), "reported");
  // Nothing is pending any more, so a second call sends nothing.
  alarms::SendPendingAlarms();
  EXPECT_EQ(broker.requests().size(), 3u);
}

TEST_F(AlarmTest, UnknownIDs) {
  Server broker({}, Answer(200, "OK"));
  Configure(broker.url());
  alarms::ReportAlarm(12345, "x", false);
  // This has to be checked before the clear: an unknown ID is dropped silently by a report but
  // logged by a clear, and the log keeps every line.
  EXPECT_FALSE(Logged("Alarm ID is not defined"));
  alarms::ClearAlarm(12345, false);
  EXPECT_TRUE(Logged("[Alarm] Alarm ID is not defined!"));
  EXPECT_TRUE(broker.requests().empty());
  EXPECT_FALSE(core::path::Exists(file_));
}

TEST_F(AlarmTest, AlarmFile) {
  Configure("");
  alarms::SyncAlarm2File();
  std::string text = ReadFile(file_);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask keeps only the permission bits: the owner may read and write, nobody else may do
  // either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.substr(0, 30), "{\"31000\":{\"AlarmIDJson\":{\"alar");
  // This is the whole table before any report: the entries in order of ID, all at initialize, with
  // 2018 in both time fields. Unlike a request body the text has no closing line break, and
  // objectInstance has no NodeIP yet although LocalIP is set.
  EXPECT_EQ(text,
            "{\"31000\":{\"AlarmIDJson\":{\"alarmId\":31000,\"objectInstance\":\"Quarn daemon; \","
            "\"additionalInformation\":\"Delete Volume failed! \",\"additionalText\":\"Can not delete volume!\","
            "\"alarmName\":\"Volume deleted fail\",\"notificationType\":1,\"clearedTime\":2018,\"eventTime\":2018,"
            "\"perceivedSeverity\":2,\"eventType\":3},\"Status\":\"initialize\"},"
            "\"31001\":{\"AlarmIDJson\":{\"alarmId\":31001,\"objectInstance\":\"Quarn daemon; \","
            "\"additionalInformation\":\"Create Volume failed! \",\"additionalText\":\"Can not create volume \","
            "\"alarmName\":\"Volume create fail\",\"notificationType\":1,\"clearedTime\":2018,\"eventTime\":2018,"
            "\"perceivedSeverity\":2,\"eventType\":3},\"Status\":\"initialize\"},"
            "\"31004\":{\"AlarmIDJson\":{\"alarmId\":31004,\"objectInstance\":\"Quarn daemon; \","
            "\"additionalInformation\":\"DALVE_CAD can not access! \",\"additionalText\":\"Can not connect to "
            "DALVE_CAD! \",\"alarmName\":\"Quarn failed to access Mirot CAD\",\"notificationType\":1,"
            "\"clearedTime\":2018,\"eventTime\":2018,\"perceivedSeverity\":2,\"eventType\":1},"
            "\"Status\":\"initialize\"},"
            "\"31100\":{\"AlarmIDJson\":{\"alarmId\":31100,\"objectInstance\":\"Quarn daemon; \","
            "\"additionalInformation\":\"ETCD connection lost! \",\"additionalText\":\"Quarn can not access ETCD! \","
            "\"alarmName\":\"Quarn failed to access etcd database\",\"notificationType\":1,\"clearedTime\":2018,"
            "\"eventTime\":2018,\"perceivedSeverity\":2,\"eventType\":1},\"Status\":\"initialize\"},"
            "\"31302\":{\"AlarmIDJson\":{\"alarmId\":31302,\"objectInstance\":\"Quarn daemon; \","
            "\"additionalInformation\":\"VG exception! \",\"additionalText\":\"Can not use vg! \","
            "\"alarmName\":\"Quarn resource pool initialization failed\",\"notificationType\":1,"
            "\"clearedTime\":2018,\"eventTime\":2018,\"perceivedSeverity\":2,\"eventType\":1},"
            "\"Status\":\"initialize\"}}");
  // Without a URL list the report fails and stays pending; the file says so.
  alarms::ReportAlarm(31302, "", false);
  EXPECT_EQ(StatusOf(31302), "pending");
  EXPECT_EQ(alarms::SendAlarmToHTTPServer(alarms::NewAlarm()).message(), "paas broker server not found");
  // Without a path only a warning is written.
  alarms::SetAlarmFilePath("");
  alarms::SyncAlarm2File();
  EXPECT_TRUE(Logged("[Alarm] Alarm file path is not set!"));
  // The missing parent directories are not created; the failed open is logged.
  alarms::SetAlarmFilePath(dir_ / "no/such/dir/alarm.json");
  alarms::SyncAlarm2File();
  EXPECT_TRUE(Logged("[Alarm] Sync up alarm info to json file failed with error [open " + dir_.path() +
                     "/no/such/dir/alarm.json: no such file or directory]"));
}

TEST_F(AlarmTest, SendReportsEveryFailure) {
  Server refuse({}, Answer(503, ""));
  Configure(refuse.url() + ";" + refuse.url("/again"));
  alarms::QAlarm msg = alarms::NewAlarm();
  EXPECT_EQ(msg.Action, "alarm");
  // Fields that are empty or zero are left out of the JSON, except additionalText, which is
  // written even when empty.
  EXPECT_EQ(core::json::Marshal(msg), "{\"data\":{\"additionalText\":\"\"},\"action\":\"alarm\"}");
  // When every URL refuses, the caller gets this one general error and the statuses are not in it.
  // Both paths lead to the same server, hence two requests.
  EXPECT_EQ(alarms::SendAlarmToHTTPServer(msg).message(), "[Alarm Http]failed to post alarm");
  EXPECT_EQ(refuse.requests().size(), 2u);
}

TEST_F(AlarmTest, HTTPSBrokerWithTheKeyChain) {
  TempDir pki;
  ASSERT_TRUE(testpki::Make(pki.path()));
  // The key and crypto state is set up afresh before SetupTLSClientEnv, so nothing kept from an
  // earlier test takes part.
  gcrypto::ResetForTest();
  aeswithkey::Init();
  util::ResetCryptoInstanceForTest();
  ASSERT_FALSE(util::SetupTLSClientEnv(pki / "ca.pem", pki / "client.pem", pki / "client.key.enc"));
  Server::Options o;
  o.tls = true;
  o.cert_file = pki / "server.pem";
  o.key_file = pki / "server.key";
  o.ca_file = pki / "ca.pem";
  // The broker insists on a client certificate, so a request arrives only if the alarm code
  // presents one from its configuration.
  o.require_client_cert = true;
  Server broker(o, Answer(200, "OK"));
  alarms::AlarmConfig c;
  c.URLs = broker.url();
  c.CAFile = pki / "ca.pem";
  c.CertFile = pki / "client.pem";
  c.KeyFile = pki / "client.key.enc";
  c.ServerName = "localhost";
  c.LocalIP = "10.0.0.9";
  alarms::SetAlarmConfig(c);
  alarms::SetAlarmFilePath(file_);
  alarms::SetInitialized("yes");
  alarms::ReportAlarm(31302, "", false);
  ASSERT_EQ(broker.requests().size(), 1u);
  // The name comes from the certificate the client presented, which shows that the configured one
  // was used.
  EXPECT_EQ(broker.requests()[0].client_cn, "quarn-client");
  EXPECT_EQ(StatusOf(31302), "reported");
  // TearDown resets only the alarm and monitor state, so the crypto state this test changed is put
  // back here.
  util::ResetCryptoInstanceForTest();
  keytest::SetCryptoPath("");
  gcrypto::ResetForTest();
}

}  // namespace
