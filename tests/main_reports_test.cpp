// Reports and notifications through the real program (its test build, which also knows the test model
// "TEST") against the stand-in cloud, in the CET zone: a report created through the "Report"
// service's session over a point that logs into a time series writes a snapshot per period under
// "reports/output/<id>/" named by the period's local start; a notification created through the
// "Notification" service's session and sent by a write of its trigger point goes to two users with
// the report's newest snapshot as a table in its body (the stand-in answers one of them with a
// failing code, which the controller only learns after it handed the notification over), and its
// lastSent and lastStatus points show the sending.
#include "Libs/Report/NotificationReport.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef VORO_CONTROLLER_TESTMODEL_PATH
#define VORO_CONTROLLER_TESTMODEL_PATH "VoroController_testmodel"
#endif

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-66667777cccc";
const char* const s_Device = "e0000000-1111-4222-8333-444455557777";
const char* const s_Report = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";
const char* const s_Notification = "6eb71068-c92a-44ee-84c8-47803afdd9ab";
const char* const s_Accepts = "aaaaaaaa-1111-4000-8000-000000000001";
const char* const s_Refuses = "bbbbbbbb-2222-4000-8000-000000000002";
const int s_PeriodMS = 3000;

class ControllerReportsTest : public StandinControllerTest
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
    for (const char* service : {s_Report, s_Notification})
    {
      std::filesystem::create_directories(PathOf(std::string("controller/apps/") + service));
      WriteFileText(std::string("controller/apps/") + service + "/config.json",
                    "{\"version\": 1, \"enabled\": true, \"app\": {}}");
    }
  }

  json_t* Session(const std::string& tag, const std::string& channel, const std::string& method,
                  const std::string& body)
  {
    return Encrypted(tag, "channel=" + channel + " method=" + method + " body=" + body);
  }
  json_t* Points(const std::string& tag, const std::string& method, const std::string& body)
  {
    return Session(tag, "STRING(VirtualDevice)", method, body);
  }

  // A service's "create" retried until the service runs; the new id, or "" with the reason logged.
  std::string Create(const char* service, const std::string& body)
  {
    std::string channel = std::string("UUID(") + service + ")";
    Held created(Until([&](int n) { return Session(std::string("c") + service[0] + std::to_string(n), channel,
                                                   "create", body); },
                       [](json_t* r) { return HasCode(r, 0) && json_is_true(json_object_get(Data(r), "ok")); }));
    if (created.json == nullptr || !json_is_true(json_object_get(Data(created), "ok")))
    {
      char* text = created.json != nullptr ? json_dumps(created, 0) : nullptr;
      ADD_FAILURE() << "create on " << service << ": " << (text != nullptr ? text : "no reply") << "\n" << Explain();
      free(text);
      return "";
    }
    return Text(Data(created), "id");
  }

  bool WritePoint(const std::string& tag, const std::string& point, const std::string& value)
  {
    Held write(Points(tag, "point", "{\"cmd\":\"write\",\"id\":\"" + point + "\",\"value\":\"" + value + "\"}"));
    char* text = write.json != nullptr ? json_dumps(write, 0) : nullptr;
    m_LastWrite = text != nullptr ? text : "no reply";
    free(text);
    return write.json != nullptr && HasCode(write, 0);
  }
  std::string ValueOf(const std::string& tag, const std::string& point)
  {
    Held got(Points(tag, "point", "{\"cmd\":\"get\",\"id\":\"" + point + "\"}"));
    return got.json != nullptr && HasCode(got, 0) ? Text(Data(got), "value") : "";
  }

  // The report's snapshot files by name (which sorts like the period starts), chosen as the
  // notification service chooses them: a snapshot still being written is not one yet.
  std::vector<std::string> Snapshots(const std::string& id)
  {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(PathOf("controller/reports/output/" + id), error))
      if (entry.is_regular_file(error) && ReportDefinition_IsSnapshotName(entry.path().filename().c_str()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  json_t* Snapshot(const std::string& id, const std::string& name)
  {
    return json_load_file(PathOf("controller/reports/output/" + id + "/" + name).c_str(), 0, nullptr);
  }
  static std::string States(json_t* snapshot)
  {
    std::string states;
    json_t* rows = json_object_get(snapshot, "rows");
    for (size_t i = 0; i < json_array_size(rows); i++)
      states += (i > 0 ? "," : "") + Text(json_array_get(rows, i), "state");
    return states;
  }

  std::string m_LastWrite; // the answer to the newest write, for a failure's message

  // What a failure needs: the services' lines of the log.
  std::string Explain() { return LogLinesWith({"Report", "Notification", "Auth"}); }
};

} // namespace

TEST_F(ControllerReportsTest, AReportOverALoggedPointIsMailedByATriggeredNotification)
{
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_TESTMODEL_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({std::string("TZ=") + s_CET})));
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();
  std::string cue = std::string("notification code=7 id=") + s_Refuses;
  ASSERT_TRUE(m_Cloud.process.Send(cue + "\n"));
  ASSERT_TRUE(WaitForEvent("control", 5000, [&](json_t* r) { return Text(r, "line") == cue; }));

  // A meter point logged once a second, held at one reading.
  Held device(Until(
    [&](int n) {
      return Points("d" + std::to_string(n), "create",
                    std::string("{\"model\":\"TEST\",\"id\":\"") + s_Device +
                      "\",\"name\":\"meter\",\"data\":{\"points\":[{\"name\":\"energy\",\"type\":11,"
                      "\"value\":\"DOUBLE(0)\",\"logInterval\":1000}]}}");
    },
    [](json_t* r) { return !HasCode(r, -2); }));
  ASSERT_NE(device.json, nullptr) << ControllerLog();
  ASSERT_TRUE(HasCode(device, 0)) << json_dumps(device, 0);
  ASSERT_TRUE(WritePoint("w", std::string(s_Device) + ".energy", "DOUBLE(42.5)"));
  uuid series;
  uuid_GenerateHash(&series, (std::string("cdb-") + s_Device + "-energy").c_str());

  // Three-second periods, four rows; the name carries characters the mail body must escape.
  std::string report = Create(s_Report, std::string("{\"name\":\"Meter <A&B>\",\"interval\":") +
                                          std::to_string(s_PeriodMS) + ",\"periods\":4,\"sources\":[{\"id\":\"e\","
                                          "\"ts\":\"" + series.text + "\"}],\"columns\":[{\"id\":\"r\",\"label\":"
                                          "\"Reading\",\"unit\":\"kWh\",\"expression\":\"last(e)\"},{\"id\":\"n\","
                                          "\"label\":\"Samples\",\"expression\":\"count(e)\"}]}");
  ASSERT_EQ(report.size(), 36u);
  EXPECT_TRUE(std::filesystem::exists(PathOf("controller/reports/" + report + ".json")));

  // A snapshot per period start; wait for one whose last full period the series covers wholly.
  std::string closedOne;
  ASSERT_TRUE(Standin_WaitFor([&] {
    for (const std::string& name : Snapshots(report))
    {
      json_t* snapshot = Snapshot(report, name);
      std::string states = States(snapshot);
      json_decref(snapshot);
      if (states.size() >= 11 && states.compare(states.size() - 11, 11, "closed,open") == 0)
        closedOne = name;
    }
    return !closedOne.empty();
  }, 40000, 250)) << Explain();

  for (const std::string& name : Snapshots(report))
  {
    SCOPED_TRACE(name);
    json_t* snapshot = Snapshot(report, name);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(Text(snapshot, "id"), report);
    EXPECT_EQ(Text(snapshot, "name"), "Meter <A&B>");
    EXPECT_EQ(Int(snapshot, "interval"), s_PeriodMS);
    json_t* rows = json_object_get(snapshot, "rows");
    ASSERT_EQ(json_array_size(rows), 4u);
    // Named by the local (CET) start of its period, the newest row's; periods follow each other.
    json_t* newest = json_array_get(rows, 3);
    std::string start = Text(json_object_get(newest, "period"), "start");
    std::string expected = start;
    std::replace(expected.begin(), expected.end(), ' ', '_');
    std::replace(expected.begin(), expected.end(), ':', '-');
    EXPECT_EQ(name, expected + ".json");
    int64_t epoch;
    {
      ScopedTZ zone(s_CET);
      epoch = LocalEpoch(start.c_str());
      EXPECT_EQ(Text(json_object_get(json_array_get(rows, 2), "period"), "end"), start);
    }
    EXPECT_EQ(epoch * 1000 % s_PeriodMS, 0);
    EXPECT_LT(std::llabs(epoch - (int64_t)time(nullptr)), 120) << "the period's start is local CET time";
    // The current period is open; a closed one holds the reading and all of its three samples; the
    // whole is incomplete as long as a row before the series began is.
    std::string states = States(snapshot);
    EXPECT_EQ(Text(newest, "state"), "open");
    EXPECT_EQ(Text(snapshot, "state"), states.find("incomplete") != std::string::npos ? "incomplete" : "open");
    for (size_t i = 0; i < 4; i++)
    {
      json_t* row = json_array_get(rows, i);
      if (Text(row, "state") != "closed")
        continue;
      json_t* values = json_object_get(row, "values");
      EXPECT_DOUBLE_EQ(json_real_value(json_array_get(values, 0)), 42.5) << i;
      EXPECT_DOUBLE_EQ(json_real_value(json_array_get(values, 1)), 3.0) << i;
    }
    json_decref(snapshot);
  }

  // A period's snapshot is written when it begins and left alone after that.
  std::string before = Standin_ReadAll(PathOf("controller/reports/output/" + report + "/" + closedOne));
  size_t count = Snapshots(report).size();
  EXPECT_TRUE(Standin_WaitFor([&] { return Snapshots(report).size() >= count + 2; }, 20000, 250)) << Explain();
  EXPECT_EQ(Standin_ReadAll(PathOf("controller/reports/output/" + report + "/" + closedOne)), before);
  Held got(Session("g", std::string("UUID(") + s_Report + ")", "get", "{\"id\":\"" + report + "\"}"));
  ASSERT_NE(got.json, nullptr);
  EXPECT_GT(Int(Data(got), "lastGenerated"), 0) << json_dumps(got, 0);
  EXPECT_TRUE(json_is_object(json_object_get(Data(got), "output"))) << json_dumps(got, 0);

  // A monthly notification, so only its trigger sends it within the test.
  std::string notification =
    Create(s_Notification, "{\"name\":\"Mail\",\"report\":\"" + report +
                             "\",\"title\":\"{report} ({generated})\",\"message\":\"Hello,<br>{report} is below.\","
                             "\"recipients\":[\"" + s_Accepts + "\",\"" + s_Refuses + "\"]}");
  ASSERT_EQ(notification.size(), 36u);
  EXPECT_TRUE(std::filesystem::exists(PathOf("controller/notifications/" + notification + ".json")));
  uuid notifications;
  uuid_GenerateHash(&notifications, "notifications-device");
  std::string points = std::string(notifications.text) + ".notifications/Mail/";

  // The authentication client may still be connecting; another edge (after a false, past the
  // debounce) sends again until both recipients are recorded.
  int n = 0;
  bool sent = Standin_WaitFor([&] {
    std::string tag = std::to_string(n++);
    WritePoint("f" + tag, points + "trigger", "BOOL(false)");
    if (!WritePoint("t" + tag, points + "trigger", "BOOL(true)"))
      return false;
    return WaitForEvent("notification", 4000, nullptr, 2);
  }, 60000, 1500);
  ASSERT_TRUE(sent) << m_LastWrite << "\n" << Explain();

  std::vector<json_t*> records = Events("notification");
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(Text(records[0], "id"), s_Accepts);
  EXPECT_EQ(Text(records[1], "id"), s_Refuses);
  EXPECT_EQ(Int(records[0], "code"), 0);
  EXPECT_EQ(Int(records[1], "code"), 7);
  std::string title = Text(records[0], "title");
  EXPECT_EQ(Text(records[1], "title"), title);
  EXPECT_EQ(Text(records[1], "text"), Text(records[0], "text"));
  EXPECT_TRUE(True(records[0], "aes"));
  ASSERT_EQ(title.rfind("Meter <A&B> (", 0), 0u) << title;

  // The body: the message with the report's name escaped, then the table of the snapshot the title
  // names by its generation time.
  std::string generated = title.substr(13, title.size() - 14);
  json_t* mailed = nullptr;
  for (const std::string& name : Snapshots(report))
  {
    json_t* snapshot = Snapshot(report, name);
    if (mailed == nullptr && Text(snapshot, "generated") == generated)
      mailed = json_incref(snapshot);
    json_decref(snapshot);
  }
  ASSERT_NE(mailed, nullptr) << generated;
  wString table;
  ASSERT_EQ(wString_Initialize(&table, 256), 0);
  ASSERT_EQ(NotificationReport_RenderHtmlTable(mailed, &table), 0);
  std::string html(table.data, table.length);
  wString_Dispose(&table);
  json_decref(mailed);
  EXPECT_NE(html.find("<td style=\"border:1px solid #eeeeee;white-space:nowrap\">"
                      "<span style=\"display:block;margin-bottom:3px\">42.5</span>"),
            std::string::npos)
    << html;
  EXPECT_EQ(Text(records[0], "text"), "<p style=\"font-family:Arial,Helvetica,sans-serif\">Hello,<br>"
                                      "Meter &lt;A&amp;B&gt; is below.</p>" + html);
  Free(records);

  // Both handed over: the status is delivered, and the sending's wall time is on lastSent.
  EXPECT_TRUE(Standin_WaitFor([&] { return ValueOf("s" + std::to_string(n++), points + "lastStatus") == "I32(0)"; },
                              10000, 500))
    << ValueOf("s", points + "lastStatus") << "\n" << Explain();
  std::string lastSent = ValueOf("l", points + "lastSent");
  ASSERT_EQ(lastSent.rfind("UI64(", 0), 0u) << lastSent;
  int64_t sentMS = std::stoll(lastSent.substr(5));
  EXPECT_LT(std::llabs(sentMS / 1000 - (int64_t)time(nullptr)), 120) << lastSent;

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}
