// The point model through the real program (its test build, which also knows the test model "TEST")
// against the stand-in cloud, both as child processes: devices and points created through the
// "STRING(VirtualDevice)" session, a value written by the cloud travelling along a connection and
// mirrored back to the cloud, a point logging into its time series that replay lists, and after a
// restart the devices, their values and the series still there.
#include "Libs/uuid.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef VORO_CONTROLLER_TESTMODEL_PATH
#define VORO_CONTROLLER_TESTMODEL_PATH "VoroController_testmodel"
#endif

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-666677778888";
const char* const s_A = "a0000000-1111-4222-8333-444455556666";
const char* const s_B = "b0000000-1111-4222-8333-444455556666";

class ControllerPointsTest : public StandinControllerTest
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // A network of its own, so the controller reports one and the stand-in can address it.
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
    StartController();
  }

  void TearDown() override
  {
    if (m_Controller.pid > 0 && !HasFailure())
      Quit();
    StandinControllerTest::TearDown();
  }

  void StartController()
  {
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_TESTMODEL_PATH}, PathOf("controller"), PathOf("controller.out"),
                                   StandinEnvironment()));
  }

  // "create" once the model is there: the controller's service starts its modules a moment after it
  // comes online, and until then the model is unknown (-2).
  json_t* Create(const std::string& tag, const std::string& body)
  {
    json_t* reply = nullptr;
    int tries = 0;
    Standin_WaitFor([&] {
      json_decref(reply);
      reply = Points(tag + "-" + std::to_string(tries++), "create", body);
      return reply == nullptr || !HasCode(reply, -2);
    }, 30000, 500);
    return reply;
  }

  // A clean quit: the sanitizer build reports what the point model leaves behind.
  void Quit()
  {
    EXPECT_TRUE(m_Controller.Send("q"));
    EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
  }

  json_t* Points(const std::string& tag, const std::string& method, const std::string& body)
  {
    return Encrypted(tag, "channel=STRING(VirtualDevice) method=" + method + " body=" + body);
  }

  // A point's value text as "get" answers it ("" when the request fails).
  std::string ValueOf(const std::string& tag, const char* device, const char* point)
  {
    Held got(Points(tag, "point", std::string("{\"cmd\":\"get\",\"id\":\"") + device + "." + point + "\"}"));
    if (got.json == nullptr || !HasCode(got, 0))
      return "";
    return Text(Data(got), "value");
  }

  size_t FileSize(const std::string& name)
  {
    struct stat status;
    return stat(PathOf(name).c_str(), &status) == 0 ? (size_t)status.st_size : 0;
  }
};

} // namespace

TEST_F(ControllerPointsTest, PointsCreatedByTheCloudExchangeValuesLogAndSurviveARestart)
{
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  // Device A: an input "t" that logs every second, and an output "o" that follows it (the test
  // model makes a device's outputs follow its first input). Device B: an input "in".
  Held a(Create("c1",
                std::string("{\"model\":\"TEST\",\"id\":\"") + s_A +
                  "\",\"name\":\"a\",\"data\":{\"points\":[{\"name\":\"t\",\"type\":10,\"value\":\"FLOAT(20)\","
                  "\"logInterval\":1000},{\"name\":\"o\",\"type\":10,\"direction\":1}]}}"));
  ASSERT_NE(a.json, nullptr) << ControllerLog();
  ASSERT_TRUE(HasCode(a, 0)) << json_dumps(a, 0);
  Held b(Create("c2",
                std::string("{\"model\":\"TEST\",\"id\":\"") + s_B +
                  "\",\"name\":\"b\",\"data\":{\"points\":[{\"name\":\"in\",\"type\":10}]}}"));
  ASSERT_NE(b.json, nullptr);
  ASSERT_TRUE(HasCode(b, 0)) << json_dumps(b, 0);
  EXPECT_GT(FileSize(std::string("controller/virtual/") + s_A + ".TEST"), 0u);
  EXPECT_GT(FileSize(std::string("controller/virtual/") + s_B + ".TEST"), 0u);

  Held connect(Points("c3", "connect", std::string("{\"src\":\"") + s_A + ".o\",\"dst\":\"" + s_B + ".in\"}"));
  ASSERT_NE(connect.json, nullptr);
  ASSERT_TRUE(HasCode(connect, 0)) << json_dumps(connect, 0);
  // With the cloud's heartbeat the points mirror their values every second.
  Held beat(Points("c4", "heartbeat", "{}"));
  ASSERT_NE(beat.json, nullptr);
  Held write(Points("c5", "point", std::string("{\"cmd\":\"write\",\"id\":\"") + s_A + ".t\",\"value\":\"FLOAT(33)\"}"));
  ASSERT_NE(write.json, nullptr);
  ASSERT_TRUE(HasCode(write, 0)) << json_dumps(write, 0);

  // The value travels a.t -> a.o -> b.in, and the cloud sees b.in's new value as a "value" update.
  int n = 0;
  ASSERT_TRUE(Standin_WaitFor([&] { return ValueOf("g" + std::to_string(n++), s_B, "in") == "FLOAT(33.00)"; }, 30000))
    << ControllerLog();
  std::string in = std::string(s_B) + ".in";
  ASSERT_TRUE(WaitForEvent("message", 20000, [&](json_t* r) {
    json_t* body = json_object_get(r, "json");
    return Text(r, "method") == "value" && StandinCloud::Text(body, "src") == in &&
           StandinCloud::Text(body, "value") == "FLOAT(33.00)";
  })) << "the mirror of b.in reaches the cloud";

  // a.t logs into its series, whose uuid is the hash of "cdb-", the device and the point name.
  uuid id;
  uuid_GenerateHash(&id, (std::string("cdb-") + s_A + "-t").c_str());
  std::string series = id.text;
  std::string file = "controller/TS/" + series + ".ts";
  ASSERT_TRUE(Standin_WaitFor([&] { return FileSize(file) > 52; }, 10000)) << "slots follow the 52-byte header";
  EXPECT_GT(FileSize("controller/TS/" + series + ".json"), 0u);
  // Replay lists it, under the point's name.
  Held listed(Encrypted("l1", "channel=STRING(Replay) method=List body={}"));
  ASSERT_NE(listed.json, nullptr);
  ASSERT_TRUE(HasCode(listed, 0)) << json_dumps(listed, 0);
  bool found = false;
  json_t* items = json_object_get(Data(listed), "items");
  for (size_t i = 0; i < json_array_size(items); i++)
    found |= Text(json_array_get(items, i), "id") == series && Text(json_array_get(items, i), "name") == "t";
  EXPECT_TRUE(found) << json_dumps(listed, 0);

  // Restarted, the controller loads both devices from "virtual": values, connection and series.
  Quit();
  size_t logged = FileSize(file);
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_TESTMODEL_PATH}, PathOf("controller"), PathOf("controller2.out"),
                                 StandinEnvironment()));
  ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, 2)) << "the stand-in knows the controller again";
  EXPECT_EQ(ValueOf("r1", s_A, "t"), "FLOAT(33.00)");
  EXPECT_EQ(ValueOf("r2", s_B, "in"), "FLOAT(33.00)");
  // The connection came back with the device: a new value still travels to b.in.
  Held write2(Points("c7", "point", std::string("{\"cmd\":\"write\",\"id\":\"") + s_A + ".t\",\"value\":\"FLOAT(44)\"}"));
  ASSERT_NE(write2.json, nullptr);
  ASSERT_TRUE(HasCode(write2, 0)) << json_dumps(write2, 0);
  ASSERT_TRUE(Standin_WaitFor([&] { return ValueOf("h" + std::to_string(n++), s_B, "in") == "FLOAT(44.00)"; }, 30000));
  ASSERT_TRUE(Standin_WaitFor([&] { return FileSize(file) > logged; }, 15000)) << "the series goes on being written";
}
