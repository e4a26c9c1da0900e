// The spot-price server against the stand-in price service over HTTPS on loopback, with the series
// in a temporary working directory, the controller's clocks driven by the test and the task worker
// passed by hand.
#include "Libs/Spotprice/Spotprice.h"

#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/WAllocator.h"
#include "SpotpriceRig.h"
#include "TlsTestServer.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace spotpricerig;

namespace
{

void NoSleep(uint32_t)
{
}

// 2025-11-03, a Monday in CET: 10:05 local.
const uint64_t kMonday = Swedish(2025, 11, 3, 10, 5);

class SpotpriceTest : public TlsTempDirTest
{
protected:
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_GE(TimeSeriesRegistry_Initialize(), 0);
    m_Rig.Start(s_Authority->server, PathOf("ca.pem"), [this] { Pass(); });
  }
  void TearDown() override
  {
    Spotprice_DisposeGlobal(&m_User);
    for (int i = 0; i < 4; i++)
      Pass();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    TimeSeriesRegistry_Dispose();
    m_Rig.Stop();
    g_Spotprice_RetryMS = 300000;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  void Pass()
  {
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
  }
  // Both clocks forward in steps, with enough passes at each for every task to have its turn;
  // requests started on the way are let finish before the clocks move on, unless the stand-in is
  // told to stall.
  void Advance(uint64_t ms, uint64_t step = 1000)
  {
    for (uint64_t t = 0; t < ms; t += step)
    {
      m_Clock.AdvanceMS(step);
      for (int i = 0; i < 6; i++)
        Pass();
      if (m_WaitForRequests)
      {
        ASSERT_TRUE(m_Rig.SettleRequests());
      }
    }
  }
  void Attach() { ASSERT_EQ(Spotprice_InitializeGlobal(&m_User), 0); }
  // Attach and let the first runs (10 s later) fetch today's prices.
  void AttachAndFetch()
  {
    Attach();
    Advance(Spotprice_FirstRunDelayMS + 1000);
  }
  void Serve(int year, int month, int day, const std::function<double(int)>& price, int area = 4)
  {
    m_Rig.peer->SetReply(SpotpricePeer::DayPath(year, month, day, area),
                         SpotpricePeer::DayReply(year, month, day, price));
  }

  FakeClock m_Clock{kMonday, 1000000};
  Rig m_Rig;
  int m_User = 0;
  bool m_WaitForRequests = true;
};

TEST_F(SpotpriceTest, FreshControllerCreatesTheSeriesAndStoresTheDayInItsSlots)
{
  Serve(2025, 11, 3, [](int i) { return 0.01 * (i + 1); });
  Attach();
  TimeSeries* series = g_Spotprice->series;
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(series->start, Spotprice_SeriesStartMS);
  EXPECT_EQ(series->interval, Spotprice_SlotMS);
  EXPECT_EQ(series->type, ComValue_Type_FLOAT);
  EXPECT_STREQ(series->unit, "öre/kWh");
  EXPECT_TRUE(std::filesystem::exists(PathOf("TS/7fbc3e1b-9d57-4d80-913b-83b6bc444069.ts")));
  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(TimeSeriesMeta_Get(g_Spotprice_SeriesID, &name, &description), 0);
  EXPECT_STREQ(name, "Spotpris");
  EXPECT_NE(description, nullptr);
  WAllocator_Free(name);
  WAllocator_Free(description);

  // Nothing goes out before the first runs.
  Advance(9000);
  EXPECT_TRUE(m_Rig.peer->Requests().empty());
  Advance(2000);
  // The polling run and the update run's first area check each ask for today.
  std::vector<std::string> requests = m_Rig.peer->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& target : requests)
    EXPECT_EQ(target, "/api/v1/prices/2025/11-03_SE4.json");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Spotprice_Callback: Done"));

  uint64_t midnight = Swedish(2025, 11, 3, 0, 0);
  for (int i = 0; i < 96; i++)
    EXPECT_NEAR(PriceAt(midnight + (uint64_t)i * Spotprice_SlotMS), i + 1, 1e-3) << i;
  EXPECT_TRUE(std::isnan(PriceAt(midnight - Spotprice_SlotMS)));
  EXPECT_TRUE(std::isnan(PriceAt(midnight + 96 * Spotprice_SlotMS)));
  // 0.42 SEK at 10:15 local is 42 öre in the slot that starts then.
  EXPECT_NEAR(PriceAt(Swedish(2025, 11, 3, 10, 15)), 42.0f, 1e-3);
}

TEST_F(SpotpriceTest, StatisticsCoverTodayTheTimeAheadAndTheMonthSoFar)
{
  // Yesterday flat at 2 SEK but for one cheap quarter at 01:45; today rising by 1 öre a quarter.
  Serve(2025, 11, 3, [](int i) { return 0.10 + 0.01 * i; });
  AttachAndFetch();
  const std::string yesterday = SpotpricePeer::DayReply(2025, 11, 2, [](int i) { return i == 7 ? 0.05 : 2.0; });
  ASSERT_EQ(Spotprice_StoreReply(g_Spotprice, yesterday.c_str(), yesterday.size()), 96);
  // The figures follow at the next whole minute.
  Advance(60000);
  Spotprice* s = g_Spotprice;
  uint64_t midnight = Swedish(2025, 11, 3, 0, 0);
  // 10:06 now: the 10:00 quarter, index 40 of today, is current.
  EXPECT_NEAR(s->now, 50.0f, 1e-3);

  EXPECT_NEAR(s->today.min, 10.0f, 1e-3);
  EXPECT_EQ(s->today.minTime.epochMS, midnight);
  EXPECT_NEAR(s->today.max, 105.0f, 1e-3);
  EXPECT_EQ(s->today.maxTime.epochMS, midnight + 95 * Spotprice_SlotMS);
  EXPECT_NEAR(s->today.mid, 57.5f, 1e-3);
  EXPECT_NEAR(s->today.mean, 57.5f, 1e-3);

  // From the start of the current hour; tomorrow has no prices yet.
  EXPECT_NEAR(s->forward.min, 50.0f, 1e-3);
  EXPECT_EQ(s->forward.minTime.epochMS, Swedish(2025, 11, 3, 10, 0));
  EXPECT_NEAR(s->forward.max, 105.0f, 1e-3);
  EXPECT_NEAR(s->forward.mean, 77.5f, 1e-3);

  // Yesterday's 96 quarters and today's up to the current one (41); the earliest of equal maxima.
  EXPECT_NEAR(s->month.min, 5.0f, 1e-3);
  EXPECT_EQ(s->month.minTime.epochMS, Swedish(2025, 11, 2, 1, 45));
  EXPECT_NEAR(s->month.max, 200.0f, 1e-3);
  EXPECT_EQ(s->month.maxTime.epochMS, Swedish(2025, 11, 2, 0, 0));
  double sum = 95 * 200.0 + 5.0;
  for (int i = 0; i <= 40; i++)
    sum += 10 + i;
  EXPECT_NEAR(s->month.mean, sum / (96 + 41), 1e-2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Spotprice_Update: Now: 50.00 öre/kWh"));
}

TEST_F(SpotpriceTest, AreaComesFromTheConfigurationAndAChangeForcesAPoll)
{
  json_object_del(g_VoroCore.config, "area");
  AttachAndFetch();
  for (const std::string& target : m_Rig.peer->Requests())
    EXPECT_EQ(target, "/api/v1/prices/2025/11-03_SE4.json") << "no \"area\": SE4";
  EXPECT_EQ(g_Spotprice->area, 4);
  size_t before = m_Rig.peer->Requests().size();

  // Between planned polls, only a change of area brings a request, within the minute.
  Advance(120000, 5000);
  EXPECT_EQ(m_Rig.peer->Requests().size(), before);
  m_Rig.SetArea(2);
  Advance(60000, 5000);
  ASSERT_EQ(m_Rig.peer->Requests().size(), before + 1);
  EXPECT_EQ(m_Rig.peer->Requests().back(), "/api/v1/prices/2025/11-03_SE2.json");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Spotprice: Change in area-code detected! Forcing a poll..."));

  // An area outside SE1..SE4 is refused and nothing is sent.
  m_Rig.SetArea(7);
  Advance(60000, 5000);
  EXPECT_EQ(m_Rig.peer->Requests().size(), before + 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Spotprice: Invalid area (7)"));
}

TEST_F(SpotpriceTest, AfternoonPollFetchesTomorrowAndRetriesUntilItCame)
{
  m_Clock.SetWallMS(Swedish(2025, 11, 3, 16, 0));
  Serve(2025, 11, 3, [](int) { return 1.0; });
  AttachAndFetch();
  EXPECT_EQ(m_Rig.peer->CountOf(SpotpricePeer::DayPath(2025, 11, 4, 4)), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Spotprice_Work: Sleeping until 2025-11-03 16:15:00"));

  // At 16:15 tomorrow is not published yet: 404, asked again five minutes on.
  Advance(15 * 60000, 10000);
  EXPECT_EQ(m_Rig.peer->CountOf(SpotpricePeer::DayPath(2025, 11, 4, 4)), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Spotprice_Callback: Error fetching spotprice! Errorcode: 404"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Spotprice_Work: Sleeping until 2025-11-04 16:15:00"));
  Advance(4 * 60000, 10000);
  EXPECT_EQ(m_Rig.peer->CountOf(SpotpricePeer::DayPath(2025, 11, 4, 4)), 1);

  // The retry fails too (a server error); the one after that gets the prices.
  m_Rig.peer->FailNext(2);
  Serve(2025, 11, 4, [](int i) { return 0.5 + 0.01 * i; });
  Advance(2 * 60000, 10000);
  EXPECT_EQ(m_Rig.peer->CountOf(SpotpricePeer::DayPath(2025, 11, 4, 4)), 2);
  EXPECT_TRUE(std::isnan(PriceAt(Swedish(2025, 11, 4, 0, 0))));
  Advance(5 * 60000, 10000);
  EXPECT_EQ(m_Rig.peer->CountOf(SpotpricePeer::DayPath(2025, 11, 4, 4)), 3);
  EXPECT_NEAR(PriceAt(Swedish(2025, 11, 4, 0, 0)), 50.0f, 1e-3);
  EXPECT_NEAR(PriceAt(Swedish(2025, 11, 4, 23, 45)), 145.0f, 1e-3);

  // Once it came, nothing more until tomorrow's 16:15.
  size_t before = m_Rig.peer->Requests().size();
  Advance(60 * 60000, 60000);
  EXPECT_EQ(m_Rig.peer->Requests().size(), before);
}

TEST_F(SpotpriceTest, TheTwoTwoOClockHoursOfTheAutumnChangeKeepTheirOwnSlots)
{
  // 2026-10-25: clocks go back at 03:00 CEST, so the day has 100 quarters and 02:00 comes twice.
  m_Clock.SetWallMS(Swedish(2026, 10, 25, 12, 0));
  Serve(2026, 10, 25, [](int i) { return 0.01 * i; });
  AttachAndFetch();
  uint64_t midnight = Swedish(2026, 10, 25, 0, 0);
  for (int i = 0; i < 100; i++)
    EXPECT_NEAR(PriceAt(midnight + (uint64_t)i * Spotprice_SlotMS), (float)i, 1e-3) << i;
  // 02:00 CEST is 00:00 UTC, 02:00 CET an hour later.
  EXPECT_NEAR(PriceAt(1792886400000ull), 8.0f, 1e-3);
  EXPECT_NEAR(PriceAt(1792886400000ull + 3600000), 12.0f, 1e-3);

  Advance(60000);
  EXPECT_NEAR(g_Spotprice->today.max, 99.0f, 1e-3);
  EXPECT_NEAR(g_Spotprice->today.mean, 49.5f, 1e-3);
}

TEST_F(SpotpriceTest, PricesLandOnTheirInstantWhateverTheControllersZone)
{
  struct Case
  {
    const char* tz;
    int tomorrow; // whether the controller's local time (at 10:05 in Sweden) is past 16:15
  } cases[] = {
    {"UTC0", 0},
    {"EST5EDT,M3.2.0,M11.1.0", 0},
    {"NZST-12NZDT,M9.5.0,M4.1.0/3", 1},
  };
  Serve(2025, 11, 3, [](int i) { return 0.01 * i; });
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.tz);
    ScopedTZ zone(c.tz);
    AttachAndFetch();
    // Its local date is the 3rd in each of them.
    EXPECT_GE(m_Rig.peer->CountOf(SpotpricePeer::DayPath(2025, 11, 3, 4)), 1);
    EXPECT_EQ(m_Rig.peer->CountOf(SpotpricePeer::DayPath(2025, 11, 4, 4)) > 0, c.tomorrow == 1);
    uint64_t midnight = Swedish(2025, 11, 3, 0, 0);
    EXPECT_NEAR(PriceAt(midnight), 0.0f, 1e-3);
    EXPECT_NEAR(PriceAt(Swedish(2025, 11, 3, 10, 15)), 41.0f, 1e-3);
    EXPECT_NEAR(PriceAt(midnight + 95 * Spotprice_SlotMS), 95.0f, 1e-3);
    Spotprice_DisposeGlobal(&m_User);
    std::filesystem::remove_all(PathOf("TS"));
  }
}

TEST(SpotpriceTimeStart, OffsetsAreHonouredAndAMissingOneMeansLocalTime)
{
  ScopedTZ zone(s_CET);
  const uint64_t utc0915 = 1762161300000ull; // 2025-11-03 09:15:00 UTC
  struct Case
  {
    const char* text;
    int32_t result;
    uint64_t want;
  } cases[] = {
    {"2025-11-03T10:15:00+01:00", 0, utc0915},
    {"2025-11-03T11:15:00+0200", 0, utc0915},
    {"2025-11-03T09:15:00Z", 0, utc0915},
    {"2025-11-03T04:15:00-05", 0, utc0915},
    {"2025-11-03T10:15:00.000+01:00", 0, utc0915},
    {"2025-11-03T10:15:00", 0, utc0915}, // local, as the controller's zone (CET) has it
    {"2025-11-03T10:15:00+1:00", -1, 0},
    {"2025-11-03T10:15:00+25:00", -1, 0},
    {"2025-13-03T10:15:00+01:00", -1, 0},
    {"2025-11-03 10:15:00+01:00", -1, 0},
    {"yesterday", -1, 0},
    {"", -1, 0},
  };
  for (const Case& c : cases)
  {
    uint64_t got = 0;
    EXPECT_EQ(Spotprice_ParseTimeStart(c.text, &got), c.result) << c.text;
    if (c.result == 0)
    {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST_F(SpotpriceTest, BadElementsAreSkippedAndTheRestStored)
{
  Attach();
  const std::string body = R"([
    {"SEK_per_kWh": 0.5, "time_start": "2025-11-03T10:15:00+01:00"},
    {"SEK_per_kWh": "0.6", "time_start": "2025-11-03T10:30:00+01:00"},
    {"SEK_per_kWh": 0.7, "time_start": "not a time\u0007"},
    {"SEK_per_kWh": 0.8},
    {"SEK_per_kWh": 0.9, "time_start": "2025-11-03T11:00:00+01:00"}])";
  EXPECT_EQ(Spotprice_StoreReply(g_Spotprice, body.c_str(), body.size()), 2);
  EXPECT_NEAR(PriceAt(Swedish(2025, 11, 3, 10, 15)), 50.0f, 1e-3);
  EXPECT_TRUE(std::isnan(PriceAt(Swedish(2025, 11, 3, 10, 30))));
  EXPECT_NEAR(PriceAt(Swedish(2025, 11, 3, 11, 0)), 90.0f, 1e-3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to parse time \"not a time?\""));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to parse time \"\""));
  EXPECT_EQ(Spotprice_StoreReply(g_Spotprice, "<html>", 6), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Spotprice_Callback: Failed to parse JSON response."));
}

// The series file holds every slot up to the latest one written: a period centuries ahead would
// grow it past any storage, so only periods within a week of the clock are taken.
TEST_F(SpotpriceTest, APeriodFarAheadOfTheClockIsNotStored)
{
  Attach();
  const std::string path = std::string("TS/") + g_Spotprice_SeriesID + ".ts";
  const auto before = std::filesystem::file_size(path);
  const std::string body = R"([
    {"SEK_per_kWh": 0.5, "time_start": "3025-11-03T10:15:00+01:00"},
    {"SEK_per_kWh": 0.6, "time_start": "2025-11-10T10:00:00+01:00"},
    {"SEK_per_kWh": 0.7, "time_start": "2025-11-11T10:15:00+01:00"}])";
  EXPECT_EQ(Spotprice_StoreReply(g_Spotprice, body.c_str(), body.size()), 1);
  EXPECT_NEAR(PriceAt(Swedish(2025, 11, 10, 10, 0)), 60.0f, 1e-3);
  EXPECT_TRUE(std::isnan(PriceAt(Swedish(2025, 11, 11, 10, 15))));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Spotprice_Callback: Period \"3025-11-03T10:15:00+01:00\" lies too far "
                                          "ahead of the clock, not stored"));
  EXPECT_LT(std::filesystem::file_size(path), before + (1u << 20));
}

TEST_F(SpotpriceTest, NoFiguresBeforeTheWallClockIsSet)
{
  m_Clock.SetWallMS(1000000);
  Attach();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Spotprice_Update: wall-clock not yet valid (epoch 1000000 ms); "
                                          "deferring update until time sync"));
  EXPECT_EQ(g_Spotprice->today.min, 0.0f);
  Advance(11000);
  EXPECT_TRUE(m_Rig.peer->Requests().empty()) << "no day of 1970 is asked for";
}

TEST_F(SpotpriceTest, SpanStatsOfAnEmptySpanAndSorting)
{
  Attach();
  DateTimeMS from, to;
  DateTimeMS_SetEpoch(&from, Swedish(2025, 11, 3, 0, 0));
  DateTimeMS_SetEpoch(&to, Swedish(2025, 11, 4, 0, 0));
  SpotpriceSpanStats stats;
  EXPECT_EQ(SpotpriceServer_GetSpanStats(g_Spotprice, &from, &to, &stats), -1);
  EXPECT_EQ(stats.min, Spotprice_MinStart);
  EXPECT_EQ(stats.max, Spotprice_MaxStart);
  EXPECT_EQ(stats.mid, 0.0f);
  EXPECT_TRUE(std::isnan(stats.mean));
  EXPECT_EQ(SpotpriceServer_GetSpanStats(g_Spotprice, &from, nullptr, &stats), -1) << "no end: an empty span";

  // Four quarters from 10:20 (the walk starts at 10:00), one left without a price.
  const std::string body = SpotpricePeer::DayReply(2025, 11, 3, [](int i) { return i % 3 == 0 ? 0.3 : 0.1; });
  ASSERT_EQ(Spotprice_StoreReply(g_Spotprice, body.c_str(), body.size()), 96);
  SpotpriceSlot slots[5];
  DateTimeMS_SetEpoch(&from, Swedish(2025, 11, 3, 10, 20));
  slots[0].flags = SPOTPRICE_SLOT_SELECTED;
  ASSERT_EQ(SpotpriceServer_Getvalues(g_Spotprice, &from, slots, 5), 0);
  EXPECT_EQ(slots[0].start.epochMS, Swedish(2025, 11, 3, 10, 0));
  EXPECT_EQ(slots[0].flags, SPOTPRICE_SLOT_VALID) << "the caller's mark is cleared";
  EXPECT_EQ(slots[4].start.epochMS, Swedish(2025, 11, 3, 11, 0));
  slots[1].flags = 0; // as a slot without a price
  slots[1].price = 0.0f;

  SpotpriceServer_Sortvalues(slots, 5, 0, 1);
  EXPECT_EQ(slots[4].flags & SPOTPRICE_SLOT_VALID, 0) << "no price goes last, descending too";
  EXPECT_NEAR(slots[0].price, 30.0f, 1e-3);
  EXPECT_NEAR(slots[3].price, 10.0f, 1e-3);
  SpotpriceServer_Sortvalues(slots, 5, 0, 0);
  EXPECT_EQ(slots[4].flags & SPOTPRICE_SLOT_VALID, 0);
  EXPECT_NEAR(slots[0].price, 10.0f, 1e-3);
  SpotpriceServer_Sortvalues(slots, 5, 1, 0);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(slots[i].start.epochMS, Swedish(2025, 11, 3, 10, 0) + (uint64_t)i * Spotprice_SlotMS);

  DateTimeMS_SetEpoch(&to, Swedish(2025, 11, 3, 10, 50));
  ASSERT_EQ(SpotpriceServer_GetSpanStats(g_Spotprice, &from, &to, &stats), 0);
  // Cursors 10:20, 10:35 and (before 10:50) none more: the 10:15 and 10:30 slots. Index 41 and 42.
  EXPECT_NEAR(stats.min, 10.0f, 1e-3);
  EXPECT_NEAR(stats.max, 30.0f, 1e-3);
  EXPECT_NEAR(stats.mean, 20.0f, 1e-3);
}

TEST_F(SpotpriceTest, ASeriesOfAnotherIntervalIsReplacedByAnEmptyOne)
{
  TimeSeries* old = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(g_Spotprice_SeriesID, 1, &old), 1);
  ASSERT_EQ(TimeSeries_Create(old, Spotprice_SeriesStartMS, 3600000, ComValue_Type_FLOAT), 0);
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, 7.0f, 1);
  uint64_t at = kMonday;
  ASSERT_EQ(TimeSeries_SetValue(old, &at, &value, 1), 0);
  ASSERT_EQ(TimeSeriesRegistry_Release(g_Spotprice_SeriesID, 1), 0);

  Attach();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "CDB interval mismatch. Expected 900000, got 3600000! Resetting database!"));
  ASSERT_NE(g_Spotprice->series, nullptr);
  EXPECT_EQ(g_Spotprice->series->interval, Spotprice_SlotMS);
  EXPECT_TRUE(std::isnan(PriceAt(kMonday)));
}

TEST_F(SpotpriceTest, InstanceLivesWhileAnyUserHoldsIt)
{
  int block = 0;
  EXPECT_EQ(Spotprice_InitializeGlobal(nullptr), -1);
  Attach();
  Spotprice* first = g_Spotprice;
  ASSERT_EQ(Spotprice_InitializeGlobal(&block), 0);
  EXPECT_EQ(g_Spotprice, first);
  Spotprice_DisposeGlobal(&m_User);
  EXPECT_EQ(g_Spotprice, first);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Spotprice_DisposeGlobal: Still 1 instances attached."));
  Spotprice_DisposeGlobal(&block);
  EXPECT_EQ(g_Spotprice, nullptr);
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(g_Spotprice_SeriesID), 0) << "the series is released";
}

TEST_F(SpotpriceTest, ARequestInFlightIsCancelledWhenTheInstanceGoes)
{
  Serve(2025, 11, 3, [](int) { return 1.0; });
  m_Rig.peer->Stall(true);
  m_WaitForRequests = false;
  Attach();
  Advance(11000);
  ASSERT_TRUE(m_Rig.Settle([&] { return m_Rig.peer->Requests().size() >= 1; }));
  EXPECT_GT(HttpTasks(), 0);
  Spotprice_DisposeGlobal(&m_User);
  EXPECT_EQ(HttpTasks(), 0);
  // Past the request's time-out: no completion reaches anyone.
  Advance(30000);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "Spotprice_Callback"));

  // The stand-in got its connection back at once: a new instance is served without waiting for it.
  m_Rig.peer->Stall(false);
  m_WaitForRequests = true;
  AttachAndFetch();
  EXPECT_NEAR(PriceAt(kMonday), 100.0f, 1e-3);
}

TEST_F(SpotpriceTest, AStalledRequestTimesOutAndIsAskedAgain)
{
  g_Spotprice_RetryMS = 60000;
  m_Clock.SetWallMS(Swedish(2025, 11, 3, 16, 20));
  Serve(2025, 11, 3, [](int) { return 1.0; });
  Serve(2025, 11, 4, [](int) { return 2.0; });
  m_Rig.peer->Stall(true);
  m_WaitForRequests = false;
  Attach();
  Advance(11000);
  ASSERT_TRUE(m_Rig.Settle([&] { return m_Rig.peer->Requests().size() >= 1; }));
  m_Rig.peer->Stall(false);
  // 15 s without a byte: the client gives up on every request still waiting.
  Advance(20000, 500);
  ASSERT_TRUE(m_Rig.SettleRequests());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Spotprice_Callback: Error fetching spotprice! Errorcode: 1"));
  m_WaitForRequests = true;
  Advance(60000, 5000);
  EXPECT_NEAR(PriceAt(Swedish(2025, 11, 4, 12, 0)), 200.0f, 1e-3);
}

} // namespace
