// The alarms and the calendar schedules through the real program (its test build, which also knows
// the test model "TEST") against the stand-in cloud, both as child processes, in the controller's
// CET zone: an alarm stored as a file before the start watches a point that the cloud drives through
// quiet, pending, active and acknowledged; a schedule made through its session follows a daily
// window and logs its events; after a restart both come back from their files and go on working.
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VORO_CONTROLLER_TESTMODEL_PATH
#define VORO_CONTROLLER_TESTMODEL_PATH "VoroController_testmodel"
#endif

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-66667777aaaa";
const char* const s_Device = "d0000000-1111-4222-8333-444455556666";
const char* const s_Schedule = "5c0e0000-0000-4000-8000-0000000000e2";
const char* const s_Item = "11111111-0000-4000-8000-0000000000e2";

const char s_Env[] = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";

// One line of a schedule's event log: wall seconds, event name, item.
struct EventLine
{
  int64_t seconds;
  std::string name;
  std::string item;
};

class ControllerAutomationTest : public StandinControllerTest
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
    mkdir(PathOf("controller/alarms").c_str(), 0755);
    // Stored before the start: no "id", so the file's name gives it; the threshold is set through
    // the session later. A file whose name is no plain token never becomes a definition.
    WriteFileText("controller/alarms/pump.alarm",
                  std::string("{\"title\": \"Pump pressure\", \"aid\": 300, \"delay\": 3000, \"eval_interval\": 500,"
                              " \"conditions\": {\"logic\": \"and\", \"conditions\": [{\"point\": \"") +
                    s_Device + ".t\", \"operator\": \">\", \"value\": \"DOUBLE(50)\"}]}}");
    WriteFileText("controller/alarms/bad name.alarm", "{\"title\": \"unsafe\"}");
  }

  void TearDown() override
  {
    if (m_Controller.pid > 0 && !HasFailure())
      Quit();
    StandinControllerTest::TearDown();
  }

  void StartController(const char* output)
  {
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_TESTMODEL_PATH}, PathOf("controller"), PathOf(output),
                                   StandinEnvironment({s_Env})));
  }

  // A clean quit: the sanitizer build reports what the services leave behind.
  void Quit()
  {
    EXPECT_TRUE(m_Controller.Send("q"));
    EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
  }

  json_t* Ask(const std::string& tag, const char* channel, const std::string& method, const std::string& body)
  {
    return Encrypted(tag, std::string("channel=STRING(") + channel + ") method=" + method + " body=" + body);
  }
  std::string Tag(const char* prefix) { return prefix + std::to_string(m_Tags++); }

  json_t* Alarm(const std::string& method, const std::string& body = "{\"id\":\"pump\"}")
  {
    return Ask(Tag("a"), "ALARMS", method, body);
  }
  json_t* Schedules(const std::string& method, const std::string& body)
  {
    return Ask(Tag("s"), "wSchedulesV2", method, body);
  }

  // The alarm "pump" as "read" answers it; null when the request fails.
  json_t* ReadPump()
  {
    json_t* reply = Alarm("read");
    if (reply != nullptr && HasCode(reply, 0) && json_is_object(Data(reply)))
      return reply;
    json_decref(reply);
    return nullptr;
  }

  // Waits until the alarm "pump" reads with these flags (and counter when not negative).
  bool WaitForPump(bool state, bool alarming, bool isSigned, int64_t counter, int timeoutMS)
  {
    return Standin_WaitFor([&] {
      Held pump(ReadPump());
      return pump.json != nullptr && True(Data(pump), "state") == state && True(Data(pump), "alarming") == alarming &&
             True(Data(pump), "signed") == isSigned && (counter < 0 || Int(Data(pump), "counter") == counter);
    }, timeoutMS, 100);
  }

  void WriteInput(const char* value)
  {
    Held write(Ask(Tag("p"), "VirtualDevice", "point",
                   std::string("{\"cmd\":\"write\",\"id\":\"") + s_Device + ".t\",\"value\":\"" + value + "\"}"));
    ASSERT_NE(write.json, nullptr);
    ASSERT_TRUE(HasCode(write, 0)) << json_dumps(write, 0);
  }

  std::vector<EventLine> ScheduleEvents()
  {
    std::vector<EventLine> out;
    std::istringstream lines(Standin_ReadAll(PathOf(std::string("controller/Schedules/") + s_Schedule + ".events")));
    std::string line;
    while (std::getline(lines, line))
    {
      long long seconds = 0;
      int one = 0;
      char name[32] = "";
      char item[64] = "";
      EXPECT_EQ(line.back(), '\r') << "CR LF line ends";
      if (sscanf(line.c_str(), "%d,%lld,%31[^,],%63[^\r]", &one, &seconds, name, item) == 4 && one == 1)
        out.push_back({seconds, name, item});
      else
        ADD_FAILURE() << "event line " << line;
    }
    return out;
  }
  size_t CountEvents(const char* name)
  {
    size_t count = 0;
    for (const EventLine& line : ScheduleEvents())
      count += line.name == name && line.item == s_Item;
    return count;
  }
  int64_t LastEvent(const char* name)
  {
    int64_t seconds = -1;
    for (const EventLine& line : ScheduleEvents())
      if (line.name == name)
        seconds = line.seconds;
    return seconds;
  }

  ScopedTZ m_TZ{s_CET};
  int m_Tags = 0;
};

// "HH:MM:SS" of an epoch in local time.
std::string TimeOfDay(int64_t epoch)
{
  return LocalText(epoch).substr(11);
}

} // namespace

TEST_F(ControllerAutomationTest, AnAlarmOverAPointAndAScheduleWorkAcrossARestart)
{
  // The schedule's windows lie on today's date: a run that would cross midnight tries again later.
  int64_t now = (int64_t)time(nullptr);
  if (LocalText(now).substr(0, 10) != LocalText(now + 150).substr(0, 10))
    GTEST_SKIP() << "too close to local midnight for windows on one day";

  StartController("controller.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  // The device with an input "t" and an output "o" (the test model makes it follow "t"). Until the
  // controller's service has started its modules, the model is unknown (-2).
  json_t* created = nullptr;
  Standin_WaitFor([&] {
    json_decref(created);
    created = Ask(Tag("c"), "VirtualDevice", "create",
                  std::string("{\"model\":\"TEST\",\"id\":\"") + s_Device +
                    "\",\"name\":\"pump\",\"data\":{\"points\":[{\"name\":\"t\",\"type\":10,\"value\":\"FLOAT(20)\"},"
                    "{\"name\":\"o\",\"type\":10,\"direction\":1}]}}");
    return created == nullptr || !HasCode(created, -2);
  }, 30000, 500);
  Held device(created);
  ASSERT_NE(device.json, nullptr) << ControllerLog();
  ASSERT_TRUE(HasCode(device, 0)) << json_dumps(device, 0);

  // The schedule: one item every day with two windows, the first in a few seconds, the second late
  // enough that the restart lies between them.
  now = (int64_t)time(nullptr);
  std::string today = LocalText(now).substr(0, 10);
  std::string tomorrow = LocalText(now + 86400).substr(0, 10);
  const int64_t first[2] = {now + 12, now + 22};
  const int64_t second[2] = {now + 60, now + 80};
  Held schedule(Schedules("create", std::string("{\"uuid\":\"") + s_Schedule +
                                      "\",\"name\":\"Heating\",\"outputs\":[\"Pump\",\"Fan\"]}"));
  ASSERT_NE(schedule.json, nullptr);
  ASSERT_TRUE(HasCode(schedule, 0)) << json_dumps(schedule, 0);
  EXPECT_EQ(Text(Data(schedule), "uuid"), s_Schedule);
  std::string item = std::string("{\"uuid\":\"") + s_Item + "\",\"title\":\"Pump run\",\"startDate\":\"" + today +
                     "\",\"outputs\":[\"Pump\"],\"repeat\":{\"type\":\"week\",\"days\":[\"all\"],\"time\":[{\"start\":\"" +
                     TimeOfDay(first[0]) + "\",\"end\":\"" + TimeOfDay(first[1]) + "\"},{\"start\":\"" +
                     TimeOfDay(second[0]) + "\",\"end\":\"" + TimeOfDay(second[1]) + "\"}]}}";
  Held written(Schedules("write", std::string("{\"uuid\":\"") + s_Schedule + "\",\"version\":2,\"items\":[" + item + "]}"));
  ASSERT_NE(written.json, nullptr);
  ASSERT_TRUE(HasCode(written, 0)) << json_dumps(written, 0);

  // Its occurrences today are the two windows, in local time.
  Held listed(Schedules("item.events", std::string("{\"uuid\":\"") + s_Schedule + "\",\"from\":\"" + today +
                                         "\",\"to\":\"" + tomorrow + "\",\"max\":10}"));
  ASSERT_NE(listed.json, nullptr);
  ASSERT_TRUE(HasCode(listed, 0)) << json_dumps(listed, 0);
  ASSERT_EQ(json_array_size(Data(listed)), 1u) << json_dumps(listed, 0);
  json_t* occurrences = json_object_get(json_array_get(Data(listed), 0), "events");
  ASSERT_GE(json_array_size(occurrences), 2u) << json_dumps(listed, 0);
  EXPECT_EQ(Text(json_array_get(occurrences, 0), "start"), LocalText(first[0]));
  EXPECT_EQ(Text(json_array_get(occurrences, 0), "end"), LocalText(first[1]));
  EXPECT_EQ(Text(json_array_get(occurrences, 1), "start"), LocalText(second[0]));
  EXPECT_EQ(Text(json_array_get(occurrences, 1), "end"), LocalText(second[1]));

  // The stored alarm: named by its file, the other file refused.
  Held list(Alarm("list", "{}"));
  ASSERT_NE(list.json, nullptr);
  ASSERT_TRUE(HasCode(list, 0)) << json_dumps(list, 0);
  ASSERT_EQ(json_array_size(Data(list)), 1u) << json_dumps(list, 0);
  EXPECT_EQ(Text(json_array_get(Data(list), 0), "id"), "pump");
  EXPECT_EQ(Int(json_array_get(Data(list), 0), "aid"), 44) << "the low 8 bits of 300";
  Held early(Alarm("sign"));
  ASSERT_NE(early.json, nullptr);
  EXPECT_TRUE(HasCode(early, -1));
  EXPECT_STREQ(json_string_value(Data(early)), "Cannot sign: alarm is not active");

  // The threshold moves from 50 to 30 through "write", which replaces the whole tree.
  Held threshold(Alarm("write", std::string("{\"id\":\"pump\",\"conditions\":{\"logic\":\"OR\",\"conditions\":[{\"point\":\"") +
                                  s_Device + ".t\",\"operator\":\">\",\"value\":\"DOUBLE(30)\"}]}}"));
  ASSERT_NE(threshold.json, nullptr);
  ASSERT_TRUE(HasCode(threshold, 0)) << json_dumps(threshold, 0);
  EXPECT_EQ(Text(json_object_get(Data(threshold), "conditions"), "logic"), "OR");
  ASSERT_TRUE(WaitForPump(false, false, false, 0, 5000)) << "20 is below the threshold";

  // 33 > 30: pending for the delay, then active.
  WriteInput("FLOAT(33)");
  ASSERT_TRUE(WaitForPump(true, false, false, 0, 5000)) << ControllerLog();
  ASSERT_TRUE(WaitForPump(true, true, false, 1, 10000)) << ControllerLog();
  // Its file follows within the 5 s of the save cadence, one tab per level.
  ASSERT_TRUE(Standin_WaitFor([&] {
    return ReadFileText("controller/alarms/pump.alarm").find("\n\t\"alarming\": true,\n") != std::string::npos;
  }, 12000)) << ReadFileText("controller/alarms/pump.alarm");
  EXPECT_NE(ReadFileText("controller/alarms/pump.alarm").find("\n\t\t\"logic\": \"OR\""), std::string::npos);

  // The schedule's first window opens and closes: one line each in its event log.
  ASSERT_TRUE(Standin_WaitFor([&] { return CountEvents("itemUnactivated") == 1; }, 40000))
    << Standin_ReadAll(PathOf(std::string("controller/Schedules/") + s_Schedule + ".events")) << ControllerLog();
  EXPECT_EQ(CountEvents("itemActivated"), 1u);
  EXPECT_GE(LastEvent("itemActivated"), first[0]);
  EXPECT_LE(LastEvent("itemActivated"), first[0] + 3);
  EXPECT_GE(LastEvent("itemUnactivated"), first[1]);
  EXPECT_LE(LastEvent("itemUnactivated"), first[1] + 3);

  // Acknowledged, the alarm stays active while the input holds; the quit right after must not lose
  // the signing to the save cadence.
  Held sign(Alarm("sign"));
  ASSERT_NE(sign.json, nullptr);
  ASSERT_TRUE(HasCode(sign, 0)) << json_dumps(sign, 0);
  EXPECT_TRUE(True(Data(sign), "ok"));
  ASSERT_TRUE(WaitForPump(true, true, true, 0, 3000));
  Quit();
  json_error_t error;
  json_t* stored = json_load_file(PathOf("controller/alarms/pump.alarm").c_str(), 0, &error);
  ASSERT_NE(stored, nullptr) << error.text;
  EXPECT_EQ(Text(stored, "id"), "pump");
  EXPECT_TRUE(True(stored, "alarming"));
  EXPECT_TRUE(True(stored, "signed"));
  EXPECT_EQ(Int(stored, "counter"), 0);
  json_decref(stored);
  std::string document = ReadFileText(std::string("controller/Schedules/") + s_Schedule + ".json");
  EXPECT_NE(document.find("\"name\":\"Heating\""), std::string::npos) << document;
  EXPECT_NE(document.find(s_Item), std::string::npos) << document;
  EXPECT_NE(document.find(TimeOfDay(second[0])), std::string::npos) << document;

  // Restarted: the alarm comes back from its file, active and acknowledged over the point's value
  // that came back with its device.
  StartController("controller2.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, 2)) << "the stand-in knows the controller again";
  ASSERT_TRUE(Standin_WaitFor([&] {
    Held pump(ReadPump());
    return pump.json != nullptr;
  }, 30000, 500)) << ControllerLog();
  ASSERT_TRUE(WaitForPump(true, true, true, 0, 10000)) << ReadFileText("controller/alarms/pump.alarm");
  // A while later too: the conditions waited for the stored device to load, so its point's value
  // kept the acknowledged alarm as it was rather than clearing it and raising it again unsigned.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(WaitForPump(true, true, true, 0, 1000)) << ReadFileText("controller/alarms/pump.alarm");

  // The schedule is known again once it is opened by its UUID; the stored name wins over the asked one.
  Held none(Schedules("list", "{}"));
  ASSERT_NE(none.json, nullptr);
  EXPECT_EQ(json_array_size(Data(none)), 0u) << "no schedule opens by itself";
  Held reopened(Schedules("create", std::string("{\"uuid\":\"") + s_Schedule + "\",\"name\":\"Other\"}"));
  ASSERT_NE(reopened.json, nullptr);
  ASSERT_TRUE(HasCode(reopened, 0)) << json_dumps(reopened, 0);
  EXPECT_EQ(Text(Data(reopened), "name"), "Heating");
  Held read(Schedules("read", std::string("{\"uuid\":\"") + s_Schedule + "\"}"));
  ASSERT_NE(read.json, nullptr);
  ASSERT_TRUE(HasCode(read, 0)) << json_dumps(read, 0);
  json_t* outputs = json_object_get(Data(read), "outputs");
  ASSERT_EQ(json_array_size(outputs), 8u);
  EXPECT_STREQ(json_string_value(json_array_get(outputs, 0)), "Pump");
  json_t* items = json_object_get(Data(read), "items");
  ASSERT_EQ(json_array_size(items), 1u) << json_dumps(read, 0);
  EXPECT_EQ(Text(json_array_get(items, 0), "uuid"), s_Item);
  EXPECT_EQ(Text(json_array_get(items, 0), "title"), "Pump run");

  // The input drops: the acknowledged alarm clears at its next evaluation, and the file says so.
  WriteInput("FLOAT(10)");
  ASSERT_TRUE(WaitForPump(false, false, false, 0, 5000)) << ControllerLog();
  ASSERT_TRUE(Standin_WaitFor([&] {
    return ReadFileText("controller/alarms/pump.alarm").find("\n\t\"alarming\": false,\n") != std::string::npos;
  }, 12000)) << ReadFileText("controller/alarms/pump.alarm");

  // The reopened schedule goes on: its second window ends with a line after the restart.
  ASSERT_TRUE(Standin_WaitFor([&] { return CountEvents("itemUnactivated") == 2; }, 120000))
    << Standin_ReadAll(PathOf(std::string("controller/Schedules/") + s_Schedule + ".events")) << ControllerLog();
  EXPECT_GE(LastEvent("itemUnactivated"), second[1]);
  EXPECT_LE(LastEvent("itemUnactivated"), second[1] + 3);
}
