// The real program with the services "Spotprice" and "Weather" enabled by their configuration files,
// against the stand-in cloud (a child process whose UTC sets the controller's clock) and the
// stand-in price and forecast services (HTTPS on loopback, in this process, certificates from the
// test authority, trusted by the controller through one bundle with the cloud's authority). The
// price stand-in gets today's day path for the configured area and the spot-price device's points
// show today's figures; the forecast stand-in gets the exact query for the configured location and
// time zone and the reply is taken; the controller quits cleanly, also with both requests stalled.
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"
#include "tests/support/PricesWeatherStandins.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-66667777cccc";
const char* const s_SpotpriceService = "562a23a1-c255-4bc3-9736-7579831030db";
const char* const s_WeatherService = "db065994-2082-4904-9381-ffdc428d8324";
const char* const s_CET = "CET-1CEST,M3.5.0,M10.5.0/3";
const int s_Area = 3;

#define VARIABLES                                                                                          \
  "temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"   \
  "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability"
const char* const s_Query = "latitude=59.3293&longitude=18.0686&current=" VARIABLES "&hourly=" VARIABLES
                            "&forecast_days=1&timezone=Europe/Stockholm&timeformat=unixtime&wind_speed_unit=ms";
#undef VARIABLES

// Slot i of a day costs 50 + i öre/kWh, so each figure names the slot it came from.
double Price(int index)
{
  return 0.5 + 0.01 * index;
}
double Ore(int64_t index)
{
  return 50.0 + (double)index;
}

// A Swedish calendar day and what the controller's figures over it come from (the process runs in
// the controller's time zone while the test is on).
struct Day
{
  int year, month, day;
  int64_t midnight; // epoch seconds
  int64_t slots;    // 92, 96 or 100
};

Day DayOf(time_t at)
{
  tm local{};
  localtime_r(&at, &local);
  Day d{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0};
  d.midnight = SpotpricePeer::SwedishEpoch(d.year, d.month, d.day, 0, 0);
  tm next = local;
  next.tm_mday += 1;
  next.tm_hour = 12;
  next.tm_isdst = -1;
  time_t noon = mktime(&next);
  localtime_r(&noon, &next);
  d.slots = (SpotpricePeer::SwedishEpoch(next.tm_year + 1900, next.tm_mon + 1, next.tm_mday, 0, 0) - d.midnight) / 900;
  return d;
}

// The start of the local hour that holds at.
int64_t HourStart(time_t at)
{
  tm local{};
  localtime_r(&at, &local);
  return at - local.tm_min * 60 - local.tm_sec;
}


class ControllerPricesWeatherTest : public StandinControllerTest
{
protected:
  static void SetUpTestSuite()
  {
    s_Certificates = new TlsTestCertificates();
    ASSERT_TRUE(s_Certificates->Issue());
  }
  static void TearDownTestSuite()
  {
    delete s_Certificates;
    s_Certificates = nullptr;
  }

  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(m_Peers.Start(*s_Certificates));
    // The controller trusts the cloud's authority and the one behind both stand-ins.
    WriteFileText("bundle.pem", PricesWeatherStandins::TrustBundle(Standin_ReadAll(m_Cloud.CA()), *s_Certificates));

    WriteFileText("controller/config.json", PricesWeatherConfig(s_Network, s_Area, s_CET));

    for (const char* service : {s_SpotpriceService, s_WeatherService})
    {
      std::filesystem::create_directories(PathOf(std::string("controller/apps/") + service));
      WriteFileText(std::string("controller/apps/") + service + "/config.json",
                    "{\"version\": 1, \"enabled\": true, \"app\": {}}");
    }
  }

  void TearDown() override
  {
    StandinControllerTest::TearDown();
    m_Peers.Stop();
  }

  // firstPollS: the forecast poller's wait before its first poll.
  void StartController(int firstPollS)
  {
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                   StandinEnvironment({"TZ=" + std::string(s_CET),
                                                       "VORO_CA_BUNDLE=" + PathOf("bundle.pem"),
                                                       "VORO_SPOTPRICE_URL=" + m_Peers.spot->BaseURL(),
                                                       "VORO_WEATHER_URL=" + m_Peers.weather->BaseURL(),
                                                       "VORO_WEATHER_FIRST_POLL_S=" + std::to_string(firstPollS)})));
    ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();
  }

  void Quit()
  {
    EXPECT_TRUE(m_Controller.Send("q"));
    EXPECT_EQ(m_Controller.Wait(30000), 0) << ControllerLog();
  }

  std::string Logs() { return ControllerLog() + Standin_ReadAll(PathOf("controller/V_cur.log")); }

  json_t* Points(const std::string& tag, const std::string& method, const std::string& body)
  {
    return Encrypted(tag, "channel=STRING(VirtualDevice) method=" + method + " body=" + body);
  }

  // The spot-price device's id from the device list ("" until it is there).
  std::string SpotpriceDevice()
  {
    Held listed(Points("l" + std::to_string(m_Tags++), "list", "{}"));
    if (listed.json == nullptr || !HasCode(listed, 0))
      return "";
    json_t* devices = json_object_get(Data(listed), "devices");
    for (size_t i = 0; i < json_array_size(devices); i++)
      if (Text(json_array_get(devices, i), "model") == "spotprice")
        return Text(json_array_get(devices, i), "id");
    return "";
  }

  // The device's points, name to value text.
  std::map<std::string, std::string> PointValues(const std::string& device)
  {
    std::map<std::string, std::string> out;
    Held got(Points("p" + std::to_string(m_Tags++), "point", "{\"cmd\":\"list\",\"id\":\"" + device + "\"}"));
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

  static TlsTestCertificates* s_Certificates;
  ScopedTZ m_TZ{s_CET};
  PricesWeatherStandins m_Peers;
  int m_Tags = 0;
};

TlsTestCertificates* ControllerPricesWeatherTest::s_Certificates = nullptr;

} // namespace

TEST_F(ControllerPricesWeatherTest, TodaysPricesReachTheSpotPricePointsAndTheForecastIsAskedForExactly)
{
  // Today and tomorrow priced alike, so a run across midnight still finds its figures.
  time_t started = time(nullptr);
  Day today = DayOf(started);
  Day tomorrow = DayOf((time_t)(today.midnight + today.slots * 900 + 3600));
  for (const Day& d : {today, tomorrow})
    m_Peers.spot->SetReply(SpotpricePeer::DayPath(d.year, d.month, d.day, s_Area),
                     SpotpricePeer::DayReply(d.year, d.month, d.day, Price));
  m_Peers.weather->SetReply(WeatherPeer_Forecast((int64_t)started, 900));
  StartController(2);

  // The forecast: the first poll, for the configured location and time zone, then the reply taken.
  ASSERT_TRUE(Standin_WaitFor([&] { return m_Peers.weather->RequestCount() >= 1; }, 60000)) << Logs();
  std::vector<WeatherPeerRequest> asked = m_Peers.weather->Requests();
  EXPECT_EQ(asked[0].path, "/v1/forecast");
  EXPECT_EQ(asked[0].query, s_Query);
  EXPECT_TRUE(Standin_WaitFor(
    [&] { return Logs().find("Weather_Callback: Updated. Now: 4.") != std::string::npos; }, 20000))
    << Logs();
  EXPECT_NE(Logs().find("(spot), today -2.0..9.5 °C"), std::string::npos) << Logs();
  EXPECT_EQ(Logs().find("Weather_Callback: Fetch failed"), std::string::npos) << Logs();

  // The prices: today's day path for the configured area, asked for soon after the start.
  ASSERT_TRUE(Standin_WaitFor([&] {
    return m_Peers.spot->CountOf(SpotpricePeer::DayPath(today.year, today.month, today.day, s_Area)) >= 1;
  }, 30000)) << Logs();

  std::string device;
  ASSERT_TRUE(Standin_WaitFor([&] { return !(device = SpotpriceDevice()).empty(); }, 30000)) << Logs();
  // The statistics run once a minute and the points take them every 30 s.
  std::map<std::string, std::string> points;
  Day now = today;
  bool reached = Standin_WaitFor([&] {
    now = DayOf(time(nullptr));
    points = PointValues(device);
    return std::fabs(ValueNumber(points["today_max"]) - Ore(now.slots - 1)) < 0.01 &&
           std::fabs(ValueNumber(points["month_min"]) - Ore(0)) < 0.01;
  }, 150000, 2000);
  ASSERT_TRUE(reached) << Describe(points) << "\n" << Logs();
  EXPECT_EQ(points.size(), 11u) << Describe(points);
  EXPECT_NEAR(ValueNumber(points["today_min"]), Ore(0), 0.01) << Describe(points);
  EXPECT_NEAR(ValueNumber(points["today_avg"]), Ore(0) + (double)(now.slots - 1) / 2, 0.01) << Describe(points);
  EXPECT_EQ(points["area"], "UI8(" + std::to_string(s_Area) + ")");
  // "now" and the forward minimum lag the clock by at most a statistics pass and a push. From 16:15
  // the controller also asks for tomorrow's prices; once it has them the forward span reaches into
  // tomorrow, whose first quarter (priced like today's) is the cheapest.
  time_t read = time(nullptr);
  double current = ValueNumber(points["now"]);
  double forwardMin = ValueNumber(points["forward_min"]);
  bool tomorrowAsked =
    m_Peers.spot->CountOf(SpotpricePeer::DayPath(tomorrow.year, tomorrow.month, tomorrow.day, s_Area)) >= 1;
  bool nowMatches = false, forwardMatches = tomorrowAsked && std::fabs(forwardMin - Ore(0)) < 0.01;
  for (time_t at : {read, read - 100})
  {
    nowMatches = nowMatches || std::fabs(current - Ore((at - now.midnight) / 900)) < 0.01;
    forwardMatches = forwardMatches || std::fabs(forwardMin - Ore((HourStart(at) - now.midnight) / 900)) < 0.01;
  }
  EXPECT_TRUE(nowMatches) << Describe(points);
  EXPECT_TRUE(forwardMatches) << Describe(points) << (tomorrowAsked ? "(tomorrow's prices asked for)" : "");
  EXPECT_GE(ValueNumber(points["forward_max"]), ValueNumber(points["today_max"]) - 0.01) << Describe(points);
  EXPECT_NEAR(ValueNumber(points["month_max"]), current, 0.01) << Describe(points);

  Quit();
  EXPECT_EQ(Logs().find("AddressSanitizer"), std::string::npos) << Logs();
}

TEST_F(ControllerPricesWeatherTest, RequestsStillUnansweredAtTheQuitAreLeftBehindCleanly)
{
  m_Peers.spot->Stall(true);
  m_Peers.weather->SetFailure(WeatherPeerFailure::Stall);
  // The forecast is asked for just before the prices (10 s after the start), so both are under way
  // well within the 15 s the requests wait.
  StartController(8);
  ASSERT_TRUE(Standin_WaitFor([&] { return m_Peers.weather->RequestCount() >= 1 && !m_Peers.spot->Requests().empty(); }, 60000))
    << Logs();

  // Both requests are under way (neither stand-in has answered, neither client has timed out yet).
  EXPECT_EQ(m_Peers.spot->Answered(), 0);
  EXPECT_EQ(m_Peers.weather->Abandoned(), 0);
  Quit();
  EXPECT_EQ(Logs().find("AddressSanitizer"), std::string::npos) << Logs();
  EXPECT_TRUE(Standin_WaitFor([&] { return m_Peers.weather->Abandoned() >= 1; }, 10000));
}
