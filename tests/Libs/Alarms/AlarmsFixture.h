// What the alarm tests share: the point stacks (a real core session, the point manager and the test
// model in a fresh working directory) with one device of typed input points that conditions read
// and an output "out" that the test model makes follow the first input, "temp"; the log lines
// captured; and the alarm registry started on request, so that a test can put files in "alarms"
// first. The cloud talks to "STRING(ALARMS)" through an encrypted session.
#pragma once

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/Alarms/Alarms.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

namespace alarmstest
{

using namespace pointstacks;

constexpr char kDevice[] = "a1a1a1a1-0000-4000-8000-00000000a1a1";

inline std::string Address(const char* name)
{
  return std::string(kDevice) + "." + name;
}

class AlarmsTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_INF);
    ASSERT_NE(Device(kDevice,
                     R"J([{"name":"temp","type":11,"value":"DOUBLE(20)"},
                          {"name":"mode","type":12,"value":"STRING(auto)"},
                          {"name":"run","type":9,"value":"BOOL(False)"},
                          {"name":"level","type":1,"value":"UI8(0)"},
                          {"name":"out","direction":1,"type":11,"value":"DOUBLE(20)"}])J"),
              nullptr);
  }

  void TearDown() override
  {
    Alarms_Dispose();
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  void Start()
  {
    ASSERT_EQ(Alarms_Initialize(), 0);
    ASSERT_EQ(Alarms_Initialize(), 1);
  }

  // Stop and start again, as the controller does across a restart; the cloud connects anew.
  void Restart()
  {
    Alarms_Dispose();
    m_Alarms.session = nullptr;
    Start();
  }

  // The owner's write of a point of the device, from the value's text form.
  static void SetPoint(const char* name, const char* text)
  {
    VirtualPoint* point = nullptr;
    ASSERT_EQ(VirtualManager_GetPoint(Address(name).c_str(), &point), 0) << name;
    ComValue value;
    ComValue_Clear(&value);
    ASSERT_GT(ComValue_Parse(text, &value), 0) << text;
    VirtualPoint_SetValue(point, &value);
  }

  // A stored definition file, written the way a person or a tool would.
  void WriteAlarm(const std::string& name, const std::string& json)
  {
    std::filesystem::create_directories(PathOf("alarms"));
    WriteFileText("alarms/" + name, json);
  }

  std::string AlarmFile(const std::string& id) const { return ReadFileText("alarms/" + id + ".alarm"); }

  // A request to "STRING(ALARMS)" from the cloud, answered over the stacks: {"code", "data"}.
  Answer* AskAlarms(const char* method, const std::string& body = "{}")
  {
    if (m_Alarms.session == nullptr)
    {
      m_Alarms.session = m_Stacks.Connect(m_Now, "ALARMS", true);
      EXPECT_NE(m_Alarms.session, nullptr);
    }
    json_t* request = Parse(body);
    Answer* answer = m_Stacks.Ask(&m_Alarms, m_Now, method, ComMessage_Type_Request, request);
    json_decref(request);
    EXPECT_EQ(answer->responses, 1) << method;
    return answer;
  }

  Client m_Alarms;
};

} // namespace alarmstest
