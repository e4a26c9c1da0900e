// The Solar block inside a real application on a scripted wall and monotonic clock: the sunset and
// sunrise outputs through the day, the night flags and their offsets, polar day, the "Time" input
// that moves the evaluated day while the comparisons stay on the wall clock, and the tick gate.
#include "Libs/Logics/Blocks/Timing/SolarBlock.h"

#include "Libs/Logics/Blocks/Timing/SunTimes.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>
#include <ctime>

namespace
{

constexpr uint64_t kMarch20Noon = 1710936000; // 2024-03-20 12:00:00 UTC
const char* kStockholm = R"({"Latitude":59.33,"Longitude":18.07})";

// "YYYY-MM-DD HH:MM" of an epoch second in UTC.
std::string Utc(double epoch)
{
  time_t instant = (time_t)epoch;
  struct tm broken;
  gmtime_r(&instant, &broken);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &broken);
  return text;
}

// The module's own event on a date, as epoch seconds.
double EventOn(int32_t year, int32_t month, int32_t day, double latitude, double longitude, int32_t rise)
{
  int32_t h, m, s;
  EXPECT_EQ(sunTime(year, month, day, latitude, longitude, rise, &h, &m, &s), 0);
  return (double)(AbsTime(year, month, day, h, m) + s);
}

class SolarBlockTest : public BlockTest
{
protected:
  void RegisterFamily() override
  {
    m_Families.Add({LOGICS_TYPE_SOLAR}, Logics_SolarBlock_Register);
  }
  // A tick of the application at that wall second (the monotonic clock steps a second on).
  void TickAt(uint64_t wallSeconds)
  {
    m_Clock.SetWallMS(wallSeconds * 1000);
    m_Clock.SetMonotonicMS(m_Clock.MonotonicMS() + 1000);
    StateMachineWorker_Work();
  }
  double Dec(const char* name, uint32_t id = 1)
  {
    return BlockTest::Dec(id, name);
  }
  bool Bool(const char* name, uint32_t id = 1)
  {
    return BlockTest::Bool(id, name);
  }
};

TEST_F(SolarBlockTest, SunsetAndSunriseOutputsThroughTheDay)
{
  Start({Block(1, LOGICS_TYPE_SOLAR, kStockholm)});
  for (const char* name : {"SystemTime", "TodaysSunset", "NextSunset", "TimeToNextSunset", "TodaysSunrise",
                           "NextSunrise", "TimeToNextSunrise"})
    EXPECT_EQ(Dec(name), 0.0) << name;
  EXPECT_FALSE(Bool("IsNight"));
  EXPECT_FALSE(Bool("IsDay"));

  const double sunrise21 = EventOn(2024, 3, 21, 59.33, 18.07, 1);
  const double sunset21 = EventOn(2024, 3, 21, 59.33, 18.07, 0);
  ASSERT_EQ(Utc(sunrise21).substr(0, 10), "2024-03-21");

  // Noon: today's sunset is still ahead, today's sunrise has passed so the next is tomorrow's.
  TickAt(kMarch20Noon);
  EXPECT_EQ(Dec("SystemTime"), (double)kMarch20Noon);
  EXPECT_EQ(Utc(Dec("TodaysSunset")), "2024-03-20 17:03");
  EXPECT_EQ(Dec("NextSunset"), Dec("TodaysSunset"));
  EXPECT_EQ(Dec("TimeToNextSunset"), Dec("NextSunset") - (double)kMarch20Noon);
  EXPECT_NEAR(Dec("TimeToNextSunset"), 18180.0, 60.0);
  EXPECT_EQ(Utc(Dec("TodaysSunrise")), "2024-03-20 04:48");
  EXPECT_EQ(Dec("NextSunrise"), sunrise21);
  EXPECT_EQ(Dec("TimeToNextSunrise"), sunrise21 - (double)kMarch20Noon);
  EXPECT_FALSE(Bool("IsNight"));
  EXPECT_TRUE(Bool("IsDay"));

  // 20:00: the sunset has passed, so both sunset and sunrise look at the next UTC day.
  const uint64_t evening = kMarch20Noon + 8 * 3600;
  TickAt(evening);
  EXPECT_EQ(Utc(Dec("TodaysSunset")), "2024-03-20 17:03");
  EXPECT_EQ(Dec("NextSunset"), sunset21);
  EXPECT_EQ(Dec("TimeToNextSunset"), sunset21 - (double)evening);
  EXPECT_EQ(Dec("TodaysSunrise"), sunrise21);
  EXPECT_EQ(Dec("NextSunrise"), sunrise21);
  EXPECT_EQ(Dec("TimeToNextSunrise"), sunrise21 - (double)evening);
  EXPECT_TRUE(Bool("IsNight"));
  EXPECT_FALSE(Bool("IsDay"));
}

TEST_F(SolarBlockTest, NightOffsetsMoveTheFlags)
{
  Start({Block(1, LOGICS_TYPE_SOLAR, R"({"Latitude":59.33,"Longitude":18.07,"IsNightOffset":1800})"),
           Block(2, LOGICS_TYPE_SOLAR, R"({"Latitude":59.33,"Longitude":18.07,"IsDayOffset":"-1800"})")});
  const double sunset = EventOn(2024, 3, 20, 59.33, 18.07, 0);
  struct
  {
    double at;
    bool night1, day1, night2, day2;
  } cases[] = {
    {sunset - 1802, false, true, false, true},
    {sunset - 1799, true, true, false, true}, // half an hour early for the night flag
    {sunset + 1, true, false, true, true},    // and half an hour late for the day flag
    {sunset + 1801, true, false, true, false},
  };
  for (const auto& c : cases)
  {
    TickAt((uint64_t)c.at);
    SCOPED_TRACE(Utc(c.at));
    EXPECT_EQ(Bool("IsNight", 1), c.night1);
    EXPECT_EQ(Bool("IsDay", 1), c.day1);
    EXPECT_EQ(Bool("IsNight", 2), c.night2);
    EXPECT_EQ(Bool("IsDay", 2), c.day2);
  }
}

TEST_F(SolarBlockTest, PolarDayGivesNoEvents)
{
  const uint64_t midsummer = 1718971200; // 2024-06-21 12:00:00 UTC
  Start({Block(1, LOGICS_TYPE_SOLAR, R"({"Latitude":70,"Longitude":18})")});
  for (uint64_t at : {midsummer, midsummer + 11 * 3600})
  {
    TickAt(at);
    for (const char* name : {"TodaysSunset", "NextSunset", "TimeToNextSunset", "TodaysSunrise", "NextSunrise",
                             "TimeToNextSunrise"})
      EXPECT_EQ(Dec(name), -1.0) << name;
    EXPECT_FALSE(Bool("IsNight"));
    EXPECT_TRUE(Bool("IsDay"));
  }
}

TEST_F(SolarBlockTest, TimeInputMovesTheDayAndConnectedInputsReplaceTheConstants)
{
  const uint64_t midsummer = 1718971200; // 2024-06-21 12:00:00 UTC
  Start({DecSource(2), DecSource(3), DecSource(4),
         Block(1, LOGICS_TYPE_SOLAR, R"({"Latitude":70,"Longitude":18})",
               {Wire("DEC", "Time", 2, "Output"), Wire("DEC", "Latitude", 3, "Output"),
                Wire("DEC", "Longitude", 4, "Output")})});
  SetDec(2, (double)midsummer);
  SetDec(3, 59.33);
  SetDec(4, 18.07);
  // The wall clock stays at the March noon: the June day is evaluated, compared against March.
  TickAt(kMarch20Noon);
  EXPECT_EQ(Dec("SystemTime"), (double)kMarch20Noon);
  EXPECT_EQ(Utc(Dec("TodaysSunset")), "2024-06-21 20:08");
  EXPECT_EQ(Dec("NextSunset"), Dec("TodaysSunset"));
  EXPECT_EQ(Dec("TimeToNextSunset"), Dec("TodaysSunset") - (double)kMarch20Noon);
  EXPECT_EQ(Utc(Dec("TodaysSunrise")), "2024-06-21 01:31");
  EXPECT_EQ(Dec("NextSunrise"), Dec("TodaysSunrise"));
  EXPECT_FALSE(Bool("IsNight")); // June noon

  // The inputs are copied into the parameters: once back at the polar latitude the June day has none.
  SetDec(3, 70.0);
  TickAt(kMarch20Noon + 1);
  EXPECT_EQ(Dec("TodaysSunset"), -1.0);
  EXPECT_EQ(Dec("NextSunrise"), -1.0);
  // A NaN instant carries into the event times instead of making up a date, and nothing undefined
  // happens on the way (the calendar split and the whole-second cuts take NaN).
  SetDec(2, std::nan(""));
  SetDec(3, 59.33);
  TickAt(kMarch20Noon + 2);
  EXPECT_TRUE(std::isnan(Dec("TodaysSunset")));
  EXPECT_EQ(Dec("SystemTime"), (double)(kMarch20Noon + 2));
}

TEST_F(SolarBlockTest, WorksOnlyOnTicks)
{
  Start({Block(1, LOGICS_TYPE_SOLAR, kStockholm)});
  TickAt(kMarch20Noon);
  EXPECT_EQ(Dec("SystemTime"), (double)kMarch20Noon);
  // A pass half a second later is no tick: nothing moves even though the wall clock did.
  m_Clock.SetWallMS((kMarch20Noon + 8 * 3600) * 1000);
  m_Clock.SetMonotonicMS(m_Clock.MonotonicMS() + 500);
  StateMachineWorker_Work();
  EXPECT_EQ(Dec("SystemTime"), (double)kMarch20Noon);
  EXPECT_FALSE(Bool("IsNight"));
  m_Clock.SetMonotonicMS(m_Clock.MonotonicMS() + 500);
  StateMachineWorker_Work();
  EXPECT_EQ(Dec("SystemTime"), (double)(kMarch20Noon + 8 * 3600));
  EXPECT_TRUE(Bool("IsNight"));
  // Named outputs only, of their own types.
  void* out = nullptr;
  EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, 1), "BOOL", "SystemTime", &out), 0);
  EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, 1), "DEC", "IsNight", &out), 0);
}

} // namespace
