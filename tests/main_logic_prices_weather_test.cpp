// The real program with a signed app bundle whose logic reads the day-ahead prices, the forecast and a
// calendar schedule through its blocks, against the stand-in cloud and the stand-in price and
// forecast services (HTTPS on loopback, in this process). The services "Spotprice" and "Weather"
// stay disabled: the blocks attach to the shared price and forecast instances themselves, so the
// controller fetches both for them. The blocks' values show on points of the application's device;
// the cloud gives the block's schedule an item through the schedule session and the block sees it
// run; deleting the bundle detaches the blocks (the schedule is closed, its file kept) and the
// controller quits cleanly.
#include "tests/Libs/Bundles/BundleMaker.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"
#include "tests/support/PricesWeatherStandins.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace
{

const char kNetwork[] = "7e700000-3333-4444-8555-66667777dddd";
const char kBundle[] = "b0b0b0b0-1111-4222-8333-0000000000e5";
const char kApp[] = "c1c1c1c1-aaaa-4bbb-8ccc-0000000000e5";
const char kSchedule[] = "5c0e0000-0000-4000-8000-0000000000e5";
const char kCET[] = "CET-1CEST,M3.5.0,M10.5.0/3";
const int kArea = 3;

// Slot i of a day costs 50 + i öre/kWh.
double Price(int index)
{
  return 0.5 + 0.01 * index;
}


class ControllerLogicServicesTest : public StandinControllerTest
{
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(s_Keys.Make());
    s_Certificates = new TlsTestCertificates();
    ASSERT_TRUE(s_Certificates->Issue());
  }
  static void TearDownTestSuite()
  {
    s_Keys.Dispose();
    delete s_Certificates;
    s_Certificates = nullptr;
  }

  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(m_Peers.Start(*s_Certificates));
    WriteFileText("bundle.pem", PricesWeatherStandins::TrustBundle(Standin_ReadAll(m_Cloud.CA()), *s_Certificates));
    WriteFileText("controller/config.json", PricesWeatherConfig(kNetwork, kArea, kCET));

  }
  void TearDown() override
  {
    StandinControllerTest::TearDown();
    m_Peers.Stop();
  }

  void PutBundle(const bundlemaker::Recipe& recipe)
  {
    std::filesystem::create_directories(PathOf("controller/bundles"));
    std::filesystem::create_directories(PathOf("controller/certs"));
    std::string certificate = PathOf(std::string("controller/certs/") + s_Keys.master.id.text + ".public");
    ASSERT_EQ(ComPublicKey_SaveToFile(&s_Keys.master.pub, certificate.c_str()), 0);
    bundlemaker::WriteFile(PathOf("controller/bundles/energy.bundle"), s_Keys.Bundle(recipe));
  }

  json_t* Ask(const char* channel, const std::string& method, const std::string& body)
  {
    return Encrypted("t" + std::to_string(m_Tags++),
                     std::string("channel=STRING(") + channel + ") method=" + method + " body=" + body);
  }

  // The application's points, name to value text.
  std::map<std::string, std::string> AppPoints()
  {
    std::map<std::string, std::string> out;
    Held got(Ask("VirtualDevice", "point", std::string("{\"cmd\":\"list\",\"id\":\"") + kApp + "\"}"));
    if (got.json == nullptr || !HasCode(got, 0))
      return out;
    json_t* points = json_object_get(Data(got), "points");
    for (size_t i = 0; i < json_array_size(points); i++)
      out[Text(json_array_get(points, i), "name")] = Text(json_array_get(points, i), "value");
    return out;
  }

  static std::string Describe(const std::map<std::string, std::string>& points)
  {
    std::string out;
    for (const auto& [name, value] : points)
      out += name + "=" + value + " ";
    return out;
  }

  std::string Logs() { return ControllerLog() + Standin_ReadAll(PathOf("controller/V_cur.log")); }

  static bundlemaker::Keys s_Keys;
  static TlsTestCertificates* s_Certificates;
  ScopedTZ m_TZ{kCET};
  PricesWeatherStandins m_Peers;
  int m_Tags = 0;
};

bundlemaker::Keys ControllerLogicServicesTest::s_Keys;
TlsTestCertificates* ControllerLogicServicesTest::s_Certificates = nullptr;

} // namespace

TEST_F(ControllerLogicServicesTest, PriceForecastAndScheduleBlocksAttachToTheRunningServicesAndDetach)
{
  // Today's and tomorrow's prices; the forecast stamped now.
  time_t started = time(nullptr);
  tm local{};
  localtime_r(&started, &local);
  for (int ahead = 0; ahead < 2; ahead++)
  {
    tm day = local;
    day.tm_mday += ahead;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    time_t noon = mktime(&day);
    localtime_r(&noon, &day);
    m_Peers.spot->SetReply(SpotpricePeer::DayPath(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, kArea),
                     SpotpricePeer::DayReply(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, Price));
  }
  m_Peers.weather->SetReply(WeatherPeer_Forecast((int64_t)started, 900));

  // Spotprice type 5 (today's minimum, 50 öre at midnight), Weather type 0 mode 3 (today's lowest
  // temperature, -2.0), the schedule's Active and TimeToEnd; each on a point of the device.
  bundlemaker::Recipe recipe;
  recipe.uuid = kBundle;
  recipe.name = "Energy";
  recipe.members = {
    {"apps/energy.logic",
     LogicDocument(kApp,
                   {Block(1, 1401, R"({"Type":5})"), Block(2, 5, R"({"Scope":3,"Name":"PriceMin"})", {Wire("DEC", "Input", 1, "Price")}),
                    Block(3, 1601, R"({"Type":0,"Mode":3})"),
                    Block(4, 5, R"({"Scope":3,"Name":"TempMin"})", {Wire("DEC", "Input", 3, "Output")}),
                    Block(5, 801, std::string(R"({"UUID":")") + kSchedule + R"(","Name":"Heating","Output1":"Pump"})"),
                    Block(6, 3, R"({"Scope":3,"Name":"Heating"})", {Wire("BOOL", "Input", 5, "Active")}),
                    Block(7, 3, R"({"Scope":3,"Name":"Pump"})", {Wire("BOOL", "Input", 5, "Output1")})},
                   "Energy")}};
  ASSERT_NO_FATAL_FAILURE(PutBundle(recipe));
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"TZ=" + std::string(kCET), "VORO_CA_BUNDLE=" + PathOf("bundle.pem"),
                                                     "VORO_SPOTPRICE_URL=" + m_Peers.spot->BaseURL(),
                                                     "VORO_WEATHER_URL=" + m_Peers.weather->BaseURL(),
                                                     "VORO_WEATHER_FIRST_POLL_S=2",
                                                     std::string("VORO_BUNDLE_MASTER=") + s_Keys.master.id.text})));
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  // The blocks made the controller ask for the prices and the forecast.
  ASSERT_TRUE(Standin_WaitFor([&] { return m_Peers.weather->RequestCount() >= 1 && m_Peers.spot->Requests().size() >= 1; }, 120000))
    << Logs();
  std::map<std::string, std::string> points;
  ASSERT_TRUE(Standin_WaitFor([&] {
    points = AppPoints();
    return std::fabs(ValueNumber(points["PriceMin"]) - 50.0) < 0.01 && std::fabs(ValueNumber(points["TempMin"]) + 2.0) < 0.01;
  }, 120000, 1000))
    << Describe(points) << "\n" << Logs();

  // The block opened its schedule under the application's name; the cloud gives it an item that
  // runs all day every day, with the first output on.
  Held listed(Ask("wSchedulesV2", "list", "{}"));
  ASSERT_NE(listed.json, nullptr);
  ASSERT_TRUE(HasCode(listed, 0));
  ASSERT_EQ(json_array_size(Data(listed)), 1u);
  EXPECT_EQ(Text(json_array_get(Data(listed), 0), "uuid"), kSchedule);
  EXPECT_EQ(Text(json_array_get(Data(listed), 0), "name"), "Energy/Heating");
  EXPECT_EQ(points["Heating"], "BOOL(False)") << Describe(points);
  Held written(Ask("wSchedulesV2", "write",
                   std::string("{\"uuid\":\"") + kSchedule +
                     R"J(","version":2,"items":[{"uuid":"11111111-0000-4000-8000-0000000000e5","title":"Always",)J"
                     R"J("startDate":"2024-01-01","outputs":["Pump"],"repeat":{"type":"week",)J"
                     R"J("days":["mon","tue","wed","thu","fri","sat","sun"],)J"
                     R"J("time":[{"start":"00:00:00","end":"23:59:59"}]}}]})J"));
  ASSERT_NE(written.json, nullptr);
  ASSERT_TRUE(HasCode(written, 0)) << Text(written, "data");
  ASSERT_TRUE(Standin_WaitFor([&] {
    points = AppPoints();
    return points["Heating"] == "BOOL(True)" && points["Pump"] == "BOOL(True)";
  }, 20000, 500))
    << Describe(points) << "\n" << Logs();
  // While a block reads it, the session cannot delete the schedule.
  Held refused(Ask("wSchedulesV2", "delete", std::string("{\"uuid\":\"") + kSchedule + "\"}"));
  ASSERT_NE(refused.json, nullptr);
  EXPECT_FALSE(HasCode(refused, 0));

  // The bundle goes: its blocks detach and close the schedule, whose file stays.
  Held deleted(Ask("Bundles", "delete", std::string("{\"id\":\"") + kBundle + "\"}"));
  ASSERT_NE(deleted.json, nullptr);
  EXPECT_TRUE(HasCode(deleted, 0));
  EXPECT_TRUE(Standin_WaitFor([&] {
    Held after(Ask("wSchedulesV2", "list", "{}"));
    return after.json != nullptr && HasCode(after, 0) && json_array_size(Data(after)) == 0;
  }, 10000, 500));
  EXPECT_TRUE(std::filesystem::exists(PathOf(std::string("controller/Schedules/") + kSchedule + ".json")));

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(30000), 0) << ControllerLog();
}
