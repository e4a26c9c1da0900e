// Metrics through the real program (its test build, which also knows the test model "TEST") against
// the stand-in cloud: the "Metrics" service enabled by its configuration file, a metric created
// through its session over a point that logs into a time series, its output written one value per
// five-second slot and shown by "get" and on the "metrics" device's live point, and after a restart
// the metric back from its file and still computing.
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

#ifndef VORO_CONTROLLER_TESTMODEL_PATH
#define VORO_CONTROLLER_TESTMODEL_PATH "VoroController_testmodel"
#endif

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-66667777bbbb";
const char* const s_Device = "e0000000-1111-4222-8333-444455556666";
const char* const s_Metrics = "d6e86843-9806-4f5d-8dca-a9db067be64d";

class ControllerMetricsTest : public StandinControllerTest
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
    std::filesystem::create_directories(PathOf(std::string("controller/apps/") + s_Metrics));
    WriteFileText(std::string("controller/apps/") + s_Metrics + "/config.json",
                  "{\"version\": 1, \"enabled\": true, \"app\": {}}");
  }

  void StartController(const char* output)
  {
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_TESTMODEL_PATH}, PathOf("controller"), PathOf(output),
                                   StandinEnvironment({"TZ=CET-1CEST,M3.5.0,M10.5.0/3"})));
  }

  void Quit()
  {
    EXPECT_TRUE(m_Controller.Send("q"));
    EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
  }

  json_t* Metrics(const std::string& tag, const std::string& method, const std::string& body)
  {
    return Encrypted(tag, std::string("channel=UUID(") + s_Metrics + ") method=" + method +
                            " body=" + body);
  }

  void WriteEnergy(const std::string& tag, double value)
  {
    Held write(Points(tag, "point", std::string("{\"cmd\":\"write\",\"id\":\"") + s_Device +
                                      ".energy\",\"value\":\"DOUBLE(" + std::to_string(value) + ")\"}"));
    EXPECT_TRUE(write.json != nullptr && HasCode(write, 0));
  }

  // What a failure needs: the "get" reply, the metric's file and the service's lines of the log.
  std::string Explain(const std::string& id)
  {
    std::string out;
    Held got(Metrics("x" + id.substr(0, 4), "get", "{\"id\":\"" + id + "\",\"history\":50}"));
    if (got.json != nullptr)
    {
      char* text = json_dumps(got, 0);
      out += std::string("get: ") + (text != nullptr ? text : "") + "\n";
      free(text);
    }
    out += "file: " + Standin_ReadAll(PathOf("controller/metrics/" + id + ".json")) + "\n";
    out += LogLinesWith({"Metrics", "Initializing", "Loaded TimeSeries"});
    return out;
  }

  // The stored slots of the metric ("get" with its history), newest first as the service lists them.
  size_t Slots(const std::string& tag, const std::string& id, json_int_t* newest = nullptr)
  {
    Held got(Metrics(tag, "get", "{\"id\":\"" + id + "\",\"history\":50}"));
    if (got.json == nullptr || !HasCode(got, 0))
      return 0;
    json_t* history = json_object_get(Data(got), "history");
    if (newest != nullptr)
      *newest = json_integer_value(json_object_get(json_array_get(history, 0), "time"));
    return json_array_size(history);
  }

  // Whether the slot starting at time is among the stored ones "get" lists.
  bool Listed(const std::string& tag, const std::string& id, json_int_t time)
  {
    Held got(Metrics(tag, "get", "{\"id\":\"" + id + "\",\"history\":50}"));
    json_t* history = got.json != nullptr ? json_object_get(Data(got), "history") : nullptr;
    for (size_t i = 0; i < json_array_size(history); i++)
      if (json_integer_value(json_object_get(json_array_get(history, i), "time")) == time)
        return true;
    return false;
  }
};

} // namespace

TEST_F(ControllerMetricsTest, AMetricOverALoggedPointWritesItsSlotsAndComesBackAfterARestart)
{
  StartController("controller.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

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

  // A five-second fixed interval, the rise of the meter over each slot.
  std::string body = std::string("{\"name\":\"Rise\",\"interval\":5000,\"sources\":[{\"id\":\"e\",\"source\":\"") +
                     s_Device + ".energy\"}],\"expression\":\"delta(e)\"}";
  Held created(Until([&](int n) { return Metrics("m" + std::to_string(n), "create", body); },
                     [](json_t* r) { return HasCode(r, 0) && json_is_true(json_object_get(Data(r), "ok")); }));
  ASSERT_NE(created.json, nullptr) << Standin_ReadAll(PathOf("controller/V_cur.log"));
  ASSERT_TRUE(json_is_true(json_object_get(Data(created), "ok")))
    << json_dumps(created, 0) << Standin_ReadAll(PathOf("controller/V_cur.log"));
  std::string id = Text(Data(created), "id");
  ASSERT_EQ(id.size(), 36u) << json_dumps(created, 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("controller/metrics/" + id + ".json")));

  // The meter rises by one a second; slots follow, one per five seconds once each has ended.
  double energy = 0;
  int n = 0;
  bool slots = Standin_WaitFor([&] {
    WriteEnergy("w" + std::to_string(n), energy += 1);
    return Slots("g" + std::to_string(n++), id) >= 2;
  }, 60000, 1000);
  ASSERT_TRUE(slots) << Explain(id);
  // The metric's live point on the "metrics" device.
  Held listed(Points("l1", "list", "{}"));
  ASSERT_NE(listed.json, nullptr);
  std::string metricsDevice;
  json_t* devices = json_object_get(Data(listed), "devices");
  for (size_t i = 0; i < json_array_size(devices); i++)
    if (Text(json_array_get(devices, i), "model") == "metrics")
      metricsDevice = Text(json_array_get(devices, i), "id");
  ASSERT_FALSE(metricsDevice.empty()) << json_dumps(listed, 0);
  Held described(Points("l2", "get", "{\"id\":\"" + metricsDevice + "\",\"type\":\"device\"}"));
  ASSERT_NE(described.json, nullptr);
  char* text = json_dumps(described, 0);
  EXPECT_NE(std::string(text).find("metrics/Rise/live"), std::string::npos) << text;
  free(text);

  json_int_t last = 0;
  ASSERT_GE(Slots("s", id, &last), 2u);

  Quit();
  StartController("controller2.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, 2));
  // The slots written before the quit are there again, although the meter's point comes only after
  // the metric's first run (which then waits a poll interval, a minute, to look for it again).
  size_t before = 0;
  EXPECT_TRUE(Standin_WaitFor([&] { return (before = Slots("a" + std::to_string(n++), id)) >= 2; }, 30000, 500))
    << Explain(id);
  EXPECT_TRUE(Listed("b", id, last)) << last << "\n" << Explain(id);
  EXPECT_TRUE(Standin_WaitFor([&] {
    WriteEnergy("v" + std::to_string(n), energy += 1);
    return Slots("h" + std::to_string(n++), id) > before;
  }, 120000, 1000)) << "the metric goes on computing after the restart\n" << Explain(id);
  EXPECT_TRUE(Listed("c", id, last)) << last << "\n" << Explain(id);
  Quit();
}
