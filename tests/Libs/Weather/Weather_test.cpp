// The forecast poller against the stand-in forecast service over HTTPS on loopback: the request it
// sends, what it keeps of a reply, when data goes stale, when it polls next, and how it rides out
// failures; the instance's user counting; and the reply parser on its own.
#include "Libs/Weather/Weather.h"

#include "tests/Libs/Weather/WeatherRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace weatherrig;

namespace
{

int s_UserA;
int s_UserB;

const char kExpectedQuery[] =
  "latitude=59.3293&longitude=18.0686"
  "&current=temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"
  "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability"
  "&hourly=temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"
  "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability"
  "&forecast_days=1&timezone=Europe/Stockholm&timeformat=unixtime&wind_speed_unit=ms";

class WeatherTest : public WeatherRig
{
protected:
  void Attach() { ASSERT_EQ(Weather_InitializeGlobal(&s_UserA), 0); }
};

TEST_F(WeatherTest, FirstPollAfterARandomDelaySendsTheExactQuery)
{
  Attach();
  ASSERT_NE(g_Weather, nullptr);
  EXPECT_GE(SleepMS(), 30000u);
  EXPECT_LT(SleepMS(), 90000u);
  EXPECT_EQ(SleepMS() % 1000, 0u);

  ASSERT_TRUE(PollOnce());
  auto requests = m_Peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/forecast");
  EXPECT_EQ(requests[0].query, kExpectedQuery);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, std::string("Weather_Work: Fetching ") + m_BaseURL + "/v1/forecast?"));
}

TEST_F(WeatherTest, TimeZoneIsSentOnlyWhenItIsSafe)
{
  const std::string longest(63, 'A');
  struct
  {
    const char* region; // JSON text of "timezone/region"; null leaves "timezone" out
    std::string sent;
  } cases[] = {
    {"\"Europe/Stockholm\"", "Europe/Stockholm"},
    {"\"Etc/GMT+1\"", "Etc/GMT+1"},
    {"\"America/Port-au-Prince\"", "America/Port-au-Prince"},
    {"\"America/Argentina/Buenos_Aires\"", "America/Argentina/Buenos_Aires"},
    {"\"\"", "auto"},
    {"\"Europe/Stock holm\"", "auto"},
    {"\"Europe/\\\"Stockholm\"", "auto"},
    {"\"UTC&current=rain\"", "auto"},
    {"\"Europe/%2e%2e\"", "auto"},
    {"\"Europ\\u00e9\"", "auto"},
    {"12", "auto"},
    {nullptr, "auto"},
  };
  Attach();
  auto check = [&](const std::string& region, const std::string& sent) {
    SetConfig("{\"location\":{\"lat\":59.3293,\"lon\":18.0686}" +
              (region.empty() ? std::string() : ",\"timezone\":{\"region\":" + region + "}") + "}");
    ASSERT_TRUE(PollOnce()) << region;
    EXPECT_EQ(QueryParam(LastQuery(), "timezone"), sent) << region;
    // Nothing the region holds reaches the query but the region itself.
    EXPECT_EQ(QueryParam(LastQuery(), "timeformat"), "unixtime") << region;
  };
  for (const auto& c : cases)
    check(c.region != nullptr ? c.region : "", c.sent);
  check("\"" + longest + "\"", longest);
  check("\"" + longest + "B\"", "auto");
}

TEST_F(WeatherTest, LocationWithAZeroSendsNothingAndSetsTheError)
{
  const char* configs[] = {
    "{\"location\":{\"lat\":59.33,\"lon\":0}}",
    "{\"location\":{\"lat\":0,\"lon\":18.06}}",
    "{\"location\":null}",
    "{\"location\":{\"lat\":\"59.33\",\"lon\":\"18.06\"}}",
  };
  Attach();
  for (const char* config : configs)
  {
    SetConfig(config);
    FilesLoggedLines().clear();
    g_Weather->error = 0;
    Wake();
    EXPECT_EQ(Weather_HasError(), 1) << config;
    EXPECT_EQ(SleepMS(), 60000u) << config;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Weather_Work: No valid location (lat/lon) in config")) << config;
  }
  EXPECT_EQ(m_Peer.RequestCount(), 0u);
}

TEST_F(WeatherTest, ReplyFillsEverySlotAndIsFresh)
{
  Attach();
  uint64_t stamp = WakeS() - 100;
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)stamp, 900));
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(Weather_HasError(), 0);
  EXPECT_EQ(Weather_GetTime(), stamp);
  EXPECT_EQ(Weather_GetInterval(), 900u);
  EXPECT_EQ(Weather_IsFresh(), 1);

  float value = 0;
  struct
  {
    uint32_t slot;
    float want;
  } temperature[] = {{0, 4.25f}, {1, 9.5f}, {2, 3.75f}, {3, -2.0f}, {4, 90.0f}};
  for (const auto& c : temperature)
  {
    EXPECT_EQ(Weather_GetValue(0, c.slot, &value), 0) << c.slot;
    EXPECT_FLOAT_EQ(value, c.want) << c.slot;
  }
  // Every other variable k: hourly 10k .. 10k + 23, now 10k + 0.5.
  for (uint32_t k = 1; k < WEATHER_VARIABLES; k++)
  {
    float want[WEATHER_SLOTS] = {10.0f * k + 0.5f, 10.0f * k + 23, 10.0f * k + 11.5f, 10.0f * k, 240.0f * k + 276};
    for (uint32_t slot = 0; slot < WEATHER_SLOTS; slot++)
    {
      ASSERT_EQ(Weather_GetValue(k, slot, &value), 0) << k << "/" << slot;
      EXPECT_FLOAT_EQ(value, want[slot]) << k << "/" << slot;
    }
  }
  float probability[WEATHER_SLOTS] = {110.5f, 133, 121.5f, 110, 133}; // slot 4 repeats the maximum
  for (uint32_t slot = 0; slot < WEATHER_SLOTS; slot++)
  {
    ASSERT_EQ(Weather_GetProbability(slot, &value), 0) << slot;
    EXPECT_FLOAT_EQ(value, probability[slot]) << slot;
  }
  EXPECT_EQ(Weather_GetValue(0, 0, nullptr), 0);
  EXPECT_EQ(Weather_GetValue(11, 0, &value), -2);
  EXPECT_EQ(Weather_GetValue(0, 5, &value), -2);
  EXPECT_EQ(Weather_GetProbability(5, &value), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "today -2.0..9.5 °C"));
}

TEST_F(WeatherTest, IntervalIsClampedAndSetsTheNextPoll)
{
  struct
  {
    const char* interval; // JSON text; null leaves the member out
    uint64_t kept;
  } cases[] = {{"30", 60}, {"60", 60}, {"600", 600}, {"3600", 3600}, {"7200", 3600}, {"-5", 60},
               {"\"600\"", 900}, {nullptr, 900}};
  Attach();
  for (const auto& c : cases)
  {
    std::string reply = "{\"current\":{\"time\":" + std::to_string(WakeS()) +
                        (c.interval != nullptr ? std::string(",\"interval\":") + c.interval : "") +
                        ",\"temperature_2m\":1.5},\"hourly\":{\"temperature_2m\":[1,2]}}";
    m_Peer.SetReply(reply);
    ASSERT_TRUE(PollOnce()) << reply;
    EXPECT_EQ(Weather_GetInterval(), c.kept) << reply;
    // Stamped now: one interval and 15 s from now, unless that is within a minute.
    uint64_t next = c.kept + 15;
    EXPECT_EQ(SleepMS(), next * 1000) << reply;
  }
}

TEST_F(WeatherTest, NextPollFollowsTheStampAndNeverUnderflows)
{
  struct
  {
    int64_t age; // seconds between the reply's stamp and its arrival
    uint64_t interval;
    uint64_t next;
  } cases[] = {
    {100, 900, 815},          // stamp + interval + 15
    {1000, 900, 60},          // already due: the minimum
    {885, 900, 60},           // 30 s ahead is under a minute
    {800, 900, 115},
    {100000, 900, 60},        // a stamp long past would put the poll before now
    {3 * 86400, 3600, 60},
    {-5000, 900, 1800},       // a stamp ahead of the clock: two intervals from now at most
  };
  Attach();
  for (const auto& c : cases)
  {
    m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS() - c.age, (int64_t)c.interval));
    ASSERT_TRUE(PollOnce()) << c.age;
    EXPECT_EQ(SleepMS(), c.next * 1000) << c.age;
  }
}

TEST_F(WeatherTest, DataTurnsStaleTwoIntervalsAndAMinuteAfterItsStamp)
{
  Attach();
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS() - 1000, 900));
  ASSERT_TRUE(PollOnce());
  uint64_t stamp = Weather_GetTime();
  float value = 0;
  struct
  {
    uint64_t age;
    int32_t result;
  } cases[] = {{1000, 0}, {1860, 0}, {1861, 1}, {2000, 1}};
  for (const auto& c : cases)
  {
    m_Clock.SetWallMS((stamp + c.age) * 1000);
    EXPECT_EQ(Weather_GetValue(0, 0, &value), c.result) << c.age;
    EXPECT_EQ(Weather_GetProbability(1, &value), c.result) << c.age;
    EXPECT_EQ(Weather_IsFresh(), c.result == 0 ? 1 : 0) << c.age;
    EXPECT_FLOAT_EQ(value, 133.0f);
  }
}

TEST_F(WeatherTest, FailuresKeepTheValuesSetTheErrorAndRetryInAMinute)
{
  Attach();
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS(), 900));
  ASSERT_TRUE(PollOnce());
  uint64_t stamp = Weather_GetTime();

  struct
  {
    const char* name;
    WeatherPeerFailure failure;
    std::string body;
    const char* warning; // null: none expected
  } cases[] = {
    {"closed", WeatherPeerFailure::Close, "", "Weather_Callback: Fetch failed: "},
    {"status 500", WeatherPeerFailure::Status, "", "Weather_Callback: Fetch failed: Internal Server Error"},
    {"not JSON", WeatherPeerFailure::None, "<html>busy</html>", nullptr},
    {"no hourly", WeatherPeerFailure::None, "{\"current\":{\"time\":1700000000}}",
     "Weather_Parse: Response is missing 'current'/'hourly'"},
    {"time 0", WeatherPeerFailure::None, "{\"current\":{\"time\":0,\"temperature_2m\":-30},\"hourly\":{}}",
     "Weather_Parse: Response is missing 'current/time'"},
    {"time real", WeatherPeerFailure::None, "{\"current\":{\"time\":1.7e9,\"temperature_2m\":-30},\"hourly\":{}}",
     "Weather_Parse: Response is missing 'current/time'"},
  };
  for (const auto& c : cases)
  {
    m_Peer.SetFailure(c.failure);
    if (!c.body.empty())
      m_Peer.SetReply(c.body);
    FilesLoggedLines().clear();
    ASSERT_TRUE(PollOnce()) << c.name;
    EXPECT_EQ(Weather_HasError(), 1) << c.name;
    EXPECT_EQ(SleepMS(), 60000u) << c.name;
    EXPECT_EQ(Weather_GetTime(), stamp) << c.name;
    float value = 0;
    EXPECT_EQ(Weather_GetValue(0, 0, &value), 0) << c.name;
    EXPECT_FLOAT_EQ(value, 4.25f) << c.name;
    EXPECT_EQ(Weather_GetValue(0, 3, &value), 0) << c.name;
    EXPECT_FLOAT_EQ(value, -2.0f) << c.name;
    if (c.warning != nullptr)
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, c.warning)) << c.name;
    else
      EXPECT_FALSE(FilesLogged(VLOG_LEVEL_WRN, "Weather_")) << c.name;
  }
  // The first good reply clears the error.
  m_Peer.SetFailure(WeatherPeerFailure::None);
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS(), 900));
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(Weather_HasError(), 0);
}

TEST_F(WeatherTest, RequestInFlightIsNotRepeated)
{
  Attach();
  m_Peer.SetFailure(WeatherPeerFailure::Stall);
  Wake();
  ASSERT_TRUE(RunUntil([&] { return m_Peer.RequestCount() == 1; }));
  EXPECT_EQ(g_Weather->inFlight, 1);
  EXPECT_EQ(SleepMS(), 900u * 1000 + 60000);
  // Woken early (moving the clock would time the request out), the task only waits for it.
  for (int i = 0; i < 3; i++)
  {
    StateMachineWorker_ResumeTask(g_Weather->task);
    ASSERT_TRUE(RunUntil([&] { return g_Weather->task->sleepUntilMS != 0; }));
    EXPECT_EQ(SleepMS(), 5000u);
  }
  EXPECT_EQ(m_Peer.RequestCount(), 1u);
}

TEST_F(WeatherTest, ImplausibleClockSendsNothingAndTurnsIntoAnErrorOnTheTenthMiss)
{
  Attach();
  m_Clock.SetWallMS(1000000000000ull); // 2001: the board's clock before anyone set it
  for (int miss = 1; miss <= 10; miss++)
  {
    Wake();
    EXPECT_EQ(SleepMS(), 60000u) << miss;
    EXPECT_EQ(Weather_HasError(), miss >= 10 ? 1 : 0) << miss;
  }
  EXPECT_EQ(m_Peer.RequestCount(), 0u);
  m_Clock.SetWallMS(kWallMS);
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS(), 900));
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(g_Weather->clockMisses, 0u);
  EXPECT_EQ(Weather_HasError(), 0);
}

TEST_F(WeatherTest, UsersShareOneInstanceThatTheLastOneDisposes)
{
  float value = 0;
  EXPECT_EQ(Weather_GetValue(0, 0, &value), -1);
  EXPECT_EQ(Weather_GetProbability(0, &value), -1);
  EXPECT_EQ(Weather_GetTime(), 0u);
  EXPECT_EQ(Weather_GetInterval(), 900u);
  EXPECT_EQ(Weather_IsFresh(), 0);
  EXPECT_EQ(Weather_HasError(), 0);

  EXPECT_EQ(Weather_InitializeGlobal(nullptr), -1);
  EXPECT_EQ(g_Weather, nullptr);
  ASSERT_EQ(Weather_InitializeGlobal(&s_UserA), 0);
  Weather* first = g_Weather;
  ASSERT_EQ(Weather_InitializeGlobal(&s_UserB), 0);
  EXPECT_EQ(g_Weather, first);
  EXPECT_EQ(first->users.count, 2);
  EXPECT_EQ(Weather_GetValue(0, 0, &value), -3);
  EXPECT_EQ(Weather_GetValue(0, 0, nullptr), -3);
  EXPECT_EQ(Weather_IsFresh(), 0);

  Weather_DisposeGlobal(nullptr);
  Weather_DisposeGlobal(&s_UserA);
  EXPECT_EQ(g_Weather, first);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Weather_DisposeGlobal: Still 1 instances attached."));
  Weather_DisposeGlobal(&s_UserB);
  EXPECT_EQ(g_Weather, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Weather_Dispose: "));
}

TEST_F(WeatherTest, LastUserLeavingCancelsTheRequestUnderWay)
{
  Attach();
  m_Peer.SetFailure(WeatherPeerFailure::Stall);
  Wake();
  ASSERT_TRUE(RunUntil([&] { return m_Peer.RequestCount() == 1; }));
  ASSERT_EQ(g_Weather->inFlight, 1);

  // The clock stands still, so the request's own time-out never ends it: only the cancel does.
  Weather_DisposeGlobal(&s_UserA);
  EXPECT_EQ(g_Weather, nullptr);
  EXPECT_TRUE(RunUntil([&] { return m_Peer.Abandoned() == 1; }));

  // A new instance starts empty and is not touched by anything of the old one.
  ASSERT_EQ(Weather_InitializeGlobal(&s_UserB), 0);
  for (int i = 0; i < 20; i++)
    Pass();
  EXPECT_EQ(g_Weather->inFlight, 0);
  EXPECT_EQ(Weather_GetTime(), 0u);
  EXPECT_EQ(Weather_HasError(), 0);
}

/* The parser on its own. */

class WeatherParseTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    memset(&m_Weather, 0, sizeof m_Weather);
    m_Weather.interval = 900;
    m_Weather.error = 1;
  }
  int32_t Parse(const std::string& body) { return Weather_Parse(&m_Weather, body.data(), body.size()); }
  Weather m_Weather;
};

TEST_F(WeatherParseTest, OnlyNumbersCountAndMissingMembersClearTheirFlags)
{
  ASSERT_EQ(Parse(WeatherPeer_Forecast(1700000000, 900)), 0);
  EXPECT_EQ(m_Weather.error, 0);
  ASSERT_EQ(Parse("{\"current\":{\"time\":1700000900,\"temperature_2m\":3,\"rain\":0.2,\"snowfall\":null},"
                  "\"hourly\":{\"temperature_2m\":[1,\"2\",null,2.5,true,-1],\"rain\":[null,null],"
                  "\"snowfall\":7,\"precipitation_probability\":[0,40,15]}}"),
            0);
  const WeatherVariable& temperature = m_Weather.variables[0];
  EXPECT_TRUE(temperature.slots[0].valid);
  EXPECT_FLOAT_EQ(temperature.slots[0].value, 3.0f); // an integer member counts
  EXPECT_FLOAT_EQ(temperature.slots[WEATHER_SLOT_MAX].value, 2.5f);
  EXPECT_FLOAT_EQ(temperature.slots[WEATHER_SLOT_MIN].value, -1.0f);
  EXPECT_FLOAT_EQ(temperature.slots[WEATHER_SLOT_SUM].value, 2.5f);
  EXPECT_FLOAT_EQ(temperature.slots[WEATHER_SLOT_MEAN].value, 2.5f / 3);

  const WeatherVariable& rain = m_Weather.variables[4];
  EXPECT_TRUE(rain.slots[0].valid);
  EXPECT_FLOAT_EQ(rain.slots[0].value, 0.2f);
  for (int slot = 1; slot < WEATHER_SLOTS; slot++)
  {
    EXPECT_FALSE(rain.slots[slot].valid) << slot;
    EXPECT_EQ(rain.slots[slot].value, 0.0f) << slot;
  }
  // A current member that is not a number clears its flag; the old value stays behind it.
  const WeatherVariable& snowfall = m_Weather.variables[5];
  EXPECT_FALSE(snowfall.slots[0].valid);
  EXPECT_FLOAT_EQ(snowfall.slots[0].value, 50.5f);
  EXPECT_FALSE(snowfall.slots[WEATHER_SLOT_MAX].valid); // not an array: no hours
  EXPECT_FALSE(m_Weather.variables[1].slots[0].valid);
  EXPECT_FALSE(m_Weather.probability.slots[0].valid);
  EXPECT_TRUE(m_Weather.probability.slots[WEATHER_SLOT_SUM].valid);
  EXPECT_FLOAT_EQ(m_Weather.probability.slots[WEATHER_SLOT_SUM].value, 40.0f);
  EXPECT_EQ(m_Weather.time, 1700000900u);
  EXPECT_EQ(m_Weather.interval, 900u);
}

TEST_F(WeatherParseTest, RefusedRepliesChangeNothing)
{
  ASSERT_EQ(Parse(WeatherPeer_Forecast(1700000000, 600)), 0);
  Weather before = m_Weather;
  struct
  {
    std::string body;
    int32_t result;
  } cases[] = {
    {"", -1},
    {"{\"current\":", -1},
    {"[1,2]", -2},
    {"{\"current\":[],\"hourly\":{}}", -2},
    {"{\"current\":{\"time\":5,\"interval\":60},\"hourly\":null}", -2},
    {"{\"current\":{\"interval\":60,\"temperature_2m\":99},\"hourly\":{}}", -3},
    {"{\"current\":{\"time\":\"1700000000\"},\"hourly\":{}}", -3},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(Parse(c.body), c.result) << c.body;
    EXPECT_EQ(memcmp(&before.variables, &m_Weather.variables, sizeof before.variables), 0) << c.body;
    EXPECT_EQ(m_Weather.time, before.time) << c.body;
    EXPECT_EQ(m_Weather.interval, 600u) << c.body;
  }
  EXPECT_EQ(Weather_Parse(&m_Weather, nullptr, 0), -1);
}

TEST(WeatherRequestTest, RequestIsCutNeverOverrun)
{
  char small[64];
  EXPECT_EQ(Weather_BuildRequest(small, sizeof small, 59.3293, 18.0686, "UTC"), -1);
  EXPECT_EQ(strlen(small), sizeof small - 1);
  char url[1024];
  EXPECT_EQ(Weather_BuildRequest(url, sizeof url, -33.86882, 151.20929, "Australia/Sydney"), 0);
  EXPECT_NE(strstr(url, "?latitude=-33.8688&longitude=151.2093&current="), nullptr);
  EXPECT_EQ(Weather_BuildRequest(url, sizeof url, 1e307, 1e307, "UTC"), -1);
}

} // namespace
