// The spot-price blocks inside real applications over the real price instance: prices stored in its
// series in a temporary directory (as a fetched reply is stored), its statistics worked out by its
// own update step, the controller's CET zone and a scripted wall clock.
#include "Libs/Logics/Blocks/Energy/SpotpriceBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "tests/Libs/Spotprice/SpotpriceRig.h"
#include "TlsTestServer.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

using namespace spotpricerig;

namespace
{

// 2025-11-03, a Monday: 10:05 local.
const uint64_t kMonday = Swedish(2025, 11, 3, 10, 5);
constexpr uint32_t kSource = 4; // a plain DecimalInput whose value the test sets

class SpotpriceBlocksTest : public TlsTempDirTest
{
protected:
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = [](uint32_t) {};
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_GE(TimeSeriesRegistry_Initialize(), 0);
    m_Rig.Start(s_Authority->server, PathOf("ca.pem"), [] {});
    std::filesystem::create_directory("storage");
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    m_Families.Add({LOGICS_TYPE_SPOTPRICE, LOGICS_TYPE_SPOTPRICEDISPLACEMENT, LOGICS_TYPE_SPOTPRICESELECTOR},
                   Logics_SpotpriceBlocks_Register);
  }
  void TearDown() override
  {
    Logic_Dispose(m_App);
    m_App = nullptr;
    m_Families.Restore();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    TimeSeriesRegistry_Dispose();
    m_Rig.Stop();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  void Load(const std::vector<std::string>& blocks)
  {
    LoadLogic(LogicDocument("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", blocks), &m_App);
  }
  // A day's prices in SEK per kWh by quarter index, stored as a fetched reply is.
  void Store(int year, int month, int day, const std::function<double(int)>& price)
  {
    const std::string body = SpotpricePeer::DayReply(year, month, day, price);
    ASSERT_GT(Spotprice_StoreReply(g_Spotprice, body.c_str(), body.size()), 0);
  }
  void Update()
  {
    ASSERT_NE(g_Spotprice, nullptr);
    Spotprice_Update(g_Spotprice);
  }
  void Tick() { Logic_Work(m_App, (double)m_Clock.MonotonicMS() / 1000.0, ++m_Tick); }
  template <typename T> T* Of(uint32_t id) { return (T*)Logic_GetBlock(m_App, id)->instance; }
  void SetDec(uint32_t id, double value) { SetSourceDec(m_App, id, value); }

  FakeClock m_Clock{kMonday, 1000000};
  Rig m_Rig;
  BlockFamilies m_Families;
  Logic* m_App = nullptr;
  int32_t m_Tick = 0;
};

std::string TypeBlock(uint32_t id, uint32_t type, const std::string& constants = "{}",
                      const std::vector<std::string>& inputs = {})
{
  return Block(id, type, constants, inputs);
}

} // namespace

TEST_F(SpotpriceBlocksTest, SpotpriceShowsTheInstancesFiguresByType)
{
  // Today rising by 1 öre a quarter from 10 öre: now (10:00, index 40) 50, min 10 at 00:00, max 105
  // at 23:45, forward min 50 from the current hour.
  Load({TypeBlock(1, LOGICS_TYPE_SPOTPRICE, R"({"Type":0})"), TypeBlock(2, LOGICS_TYPE_SPOTPRICE, R"({"Type":8})"),
        TypeBlock(3, LOGICS_TYPE_SPOTPRICE, R"({"Type":5})"), TypeBlock(4, LOGICS_TYPE_SPOTPRICE, R"({"Type":9})"),
        TypeBlock(5, LOGICS_TYPE_SPOTPRICE, R"({"Type":7})"), TypeBlock(6, LOGICS_TYPE_SPOTPRICE, R"({"Type":20})"),
        TypeBlock(7, LOGICS_TYPE_SPOTPRICE, R"({"Type":13})")});
  ASSERT_NE(g_Spotprice, nullptr);
  EXPECT_EQ(g_Spotprice->users.count, 7u);
  Store(2025, 11, 3, [](int i) { return 0.10 + 0.01 * i; });
  Update();
  Tick();
  uint64_t midnight = Swedish(2025, 11, 3, 0, 0) / 1000;
  uint64_t nowS = kMonday / 1000;
  struct
  {
    uint32_t id;
    double price;
    double time;
    bool error;
  } cases[] = {
    {1, 50.0, 0, false},
    {2, 105.0, (double)(midnight + 95 * 900), false},
    {3, 10.0, (double)midnight, false},
    {4, 50.0, (double)(Swedish(2025, 11, 3, 10, 0) / 1000), false},
    {5, 57.5, 0, false},
    {6, 0.0, 0, true},
    {7, 10.0, (double)midnight, false},
  };
  for (const auto& c : cases)
  {
    Logics_Spotprice* block = Of<Logics_Spotprice>(c.id);
    EXPECT_NEAR(block->price, c.price, 1e-3) << c.id;
    EXPECT_DOUBLE_EQ(block->time, c.time) << c.id;
    EXPECT_DOUBLE_EQ(block->timeToPrice, c.time == 0 ? 0.0 : c.time - (double)nowS) << c.id;
    EXPECT_EQ(block->error, c.error ? 1 : 0) << c.id;
  }
  // The figure follows the instance's statistics as its update step recomputes them.
  Store(2025, 11, 3, [](int i) { return i == 40 ? 2.0 : 0.10 + 0.01 * i; });
  Update();
  Tick();
  EXPECT_NEAR(Of<Logics_Spotprice>(1)->price, 200.0, 1e-3);
  EXPECT_NEAR(Of<Logics_Spotprice>(2)->price, 200.0, 1e-3);
  EXPECT_DOUBLE_EQ(Of<Logics_Spotprice>(2)->time, (double)(Swedish(2025, 11, 3, 10, 0) / 1000));
}

TEST_F(SpotpriceBlocksTest, ATypeInputOutOfRangeCountsAsZero)
{
  Load({TypeBlock(1, kSource), TypeBlock(2, LOGICS_TYPE_SPOTPRICE, R"({"Type":8})", {Wire("DEC", "Type", 1, "Output")})});
  Store(2025, 11, 3, [](int i) { return 0.10 + 0.01 * i; });
  Update();
  for (double type : {20.0, -3.0, std::nan("")})
  {
    SetDec(1, 8.0);
    Tick();
    EXPECT_NEAR(Of<Logics_Spotprice>(2)->price, 105.0, 1e-3);
    SetDec(1, type);
    Tick();
    EXPECT_NEAR(Of<Logics_Spotprice>(2)->price, 50.0, 1e-3) << type;
    EXPECT_EQ(Of<Logics_Spotprice>(2)->error, 0) << type;
  }
}

TEST_F(SpotpriceBlocksTest, ASpanOfItsOwnRunsFromTheStartOfTheHourOfEachEnd)
{
  // StartTime 14:20 and EndTime 18:05: the slots from 14:00 up to, not including, 18:00.
  uint64_t start = Swedish(2025, 11, 3, 14, 20) / 1000;
  uint64_t end = Swedish(2025, 11, 3, 18, 5) / 1000;
  std::vector<std::string> blocks = {TypeBlock(1, kSource), TypeBlock(2, kSource), TypeBlock(3, kSource)};
  for (uint32_t type = 0; type <= 5; type++)
    blocks.push_back(TypeBlock(10 + type, LOGICS_TYPE_SPOTPRICE, "{\"Type\":" + std::to_string(type) + "}",
                               {Wire("DEC", "StartTime", 1, "Output"), Wire("DEC", "EndTime", 2, "Output")}));
  Load(blocks);
  // 14:00 is index 56; the span is 56..71.
  Store(2025, 11, 3, [](int i) { return i == 60 ? 0.05 : i == 71 ? 3.0 : i == 72 ? 9.0 : 0.10 + 0.01 * i; });
  Update();
  SetDec(1, (double)start);
  SetDec(2, (double)end);
  Tick();
  double sum = 0;
  for (int i = 56; i < 72; i++)
    sum += i == 60 ? 5.0 : i == 71 ? 300.0 : 10.0 + i;
  struct
  {
    uint32_t type;
    double price;
    double time;
    bool error;
  } cases[] = {
    {0, 66.0, 0, false},
    {1, 5.0, (double)(Swedish(2025, 11, 3, 15, 0) / 1000), false},
    {3, sum / 16, 0, false},
    {4, 300.0, (double)(Swedish(2025, 11, 3, 17, 45) / 1000), false},
    {5, 0.0, 0, true},
  };
  for (const auto& c : cases)
  {
    Logics_Spotprice* block = Of<Logics_Spotprice>(10 + c.type);
    EXPECT_NEAR(block->price, c.price, 1e-2) << c.type;
    EXPECT_DOUBLE_EQ(block->time, c.time) << c.type;
    EXPECT_EQ(block->error, c.error ? 1 : 0) << c.type;
  }
  // The figure stays as computed while the span stays; a new span recomputes it.
  Store(2025, 11, 3, [](int i) { return i == 60 ? 0.01 : 0.10 + 0.01 * i; });
  Tick();
  EXPECT_NEAR(Of<Logics_Spotprice>(11)->price, 5.0, 1e-3);
  SetDec(1, (double)(start + 3600));
  Tick();
  // From 15:00: the new 1 öre at 15:00 is both the first slot and the minimum.
  EXPECT_NEAR(Of<Logics_Spotprice>(10)->price, 1.0, 1e-3);
  EXPECT_NEAR(Of<Logics_Spotprice>(11)->price, 1.0, 1e-3);
  EXPECT_NEAR(Of<Logics_Spotprice>(14)->price, 10.0 + 71, 1e-3);
}

TEST_F(SpotpriceBlocksTest, DisplacementPlacesTheCurrentPriceBetweenTheLowestAndHighest)
{
  Load({TypeBlock(1, LOGICS_TYPE_SPOTPRICEDISPLACEMENT)});
  // No price yet: nothing to place the price between.
  Update();
  Tick();
  auto* block = Of<Logics_SpotpriceDisplacement>(1);
  EXPECT_EQ(block->error, 0);
  EXPECT_DOUBLE_EQ(block->value, 0.0);
  EXPECT_DOUBLE_EQ(block->lower, 0.0);
  EXPECT_DOUBLE_EQ(block->higher, 0.0);

  // Today 10..50 öre, forward 20..80 öre, now 30: lo 10, hi 80, l = 1 - 2 x 20 / 70.
  g_Spotprice->today.min = 10.0f;
  g_Spotprice->today.max = 50.0f;
  g_Spotprice->forward.min = 20.0f;
  g_Spotprice->forward.max = 80.0f;
  g_Spotprice->now = 30.0f;
  Tick();
  float l = 1.0f - 2.0f * (30.0f - 10.0f) / (80.0f - 10.0f);
  EXPECT_DOUBLE_EQ(block->value, (double)(100.0f * l));
  EXPECT_NEAR(block->value, 42.857, 1e-3);
  EXPECT_DOUBLE_EQ(block->higher, block->value);
  EXPECT_DOUBLE_EQ(block->lower, 0.0);
  // Above the middle: a negative place shows on Lower.
  g_Spotprice->now = 70.0f;
  Tick();
  EXPECT_LT(block->value, 0.0);
  EXPECT_DOUBLE_EQ(block->lower, -block->value);
  EXPECT_DOUBLE_EQ(block->higher, 0.0);
  // Equal extremes of today: all 0.
  g_Spotprice->today.max = 10.0f;
  Tick();
  EXPECT_DOUBLE_EQ(block->value, 0.0);
}

TEST_F(SpotpriceBlocksTest, SelectorMarksTheCheapestQuartersOfEachDay)
{
  // Today's four cheapest quarters: 10:00, 10:15 (the current one), 10:30 and 20:00.
  Load({TypeBlock(1, kSource), TypeBlock(2, LOGICS_TYPE_SPOTPRICESELECTOR, R"({"Quarters":4})"),
        TypeBlock(3, LOGICS_TYPE_SPOTPRICESELECTOR, "{}", {Wire("DEC", "Quarters", 1, "Output")})});
  Store(2025, 11, 3, [](int i) { return i == 40 || i == 41 || i == 42 || i == 80 ? 0.01 * (i - 39) : 1.0; });
  m_Clock.SetWallMS(Swedish(2025, 11, 3, 10, 20));
  SetDec(1, 0.0);
  Tick();
  auto* block = Of<Logics_SpotpriceSelector>(2);
  std::string today(96, '0');
  for (int i : {40, 41, 42, 80})
    today[i] = '1';
  EXPECT_EQ(std::string(block->mapToday.text), today);
  EXPECT_EQ(std::string(block->mapTomorrow.text), std::string(96, '?'));
  EXPECT_EQ(block->output, 1);
  EXPECT_DOUBLE_EQ(block->timeToNextOn, 0.0);
  EXPECT_DOUBLE_EQ(block->nextOn, (double)(Swedish(2025, 11, 3, 10, 15) / 1000));
  // The run of selected quarters ends at 10:45.
  EXPECT_DOUBLE_EQ(block->nextOff, (double)(Swedish(2025, 11, 3, 10, 45) / 1000));
  EXPECT_DOUBLE_EQ(block->timeToNextOff, 25.0 * 60);
  EXPECT_EQ(block->error, 0);

  // Between runs: off now, on again at 20:00.
  m_Clock.SetWallMS(Swedish(2025, 11, 3, 11, 0));
  Tick();
  EXPECT_EQ(block->output, 0);
  EXPECT_DOUBLE_EQ(block->nextOn, (double)(Swedish(2025, 11, 3, 20, 0) / 1000));
  EXPECT_DOUBLE_EQ(block->timeToNextOn, 9.0 * 3600);
  EXPECT_DOUBLE_EQ(block->timeToNextOff, 0.0);

  // Quarters 0 selects nothing; 200 is 96 (every priced quarter).
  auto* wired = Of<Logics_SpotpriceSelector>(3);
  EXPECT_EQ(std::string(wired->mapToday.text), std::string(96, '0'));
  EXPECT_EQ(wired->output, 0);
  EXPECT_DOUBLE_EQ(wired->nextOn, -1.0);
  EXPECT_DOUBLE_EQ(wired->timeToNextOn, -1.0);
  SetDec(1, 200.0);
  Tick();
  EXPECT_DOUBLE_EQ(wired->quarters, 96.0);
  EXPECT_EQ(std::string(wired->mapToday.text), std::string(96, '1'));
  EXPECT_EQ(wired->output, 1);
  // Every quarter of today selected, tomorrow unpriced: the first unselected is tomorrow's midnight.
  EXPECT_DOUBLE_EQ(wired->nextOff, (double)(Swedish(2025, 11, 4, 0, 0) / 1000));
  SetDec(1, std::nan(""));
  Tick();
  EXPECT_DOUBLE_EQ(wired->quarters, 0.0);

  // Tomorrow's prices arrive: its map follows on the next tick.
  Store(2025, 11, 4, [](int i) { return i < 2 ? 0.01 : 1.0; });
  Tick();
  // The two cheap quarters, then two of the equal others (which ones is not promised).
  std::string tomorrow = block->mapTomorrow.text;
  ASSERT_EQ(tomorrow.size(), 96u);
  EXPECT_EQ(tomorrow.substr(0, 2), "11");
  EXPECT_EQ(std::count(tomorrow.begin(), tomorrow.end(), '1'), 4);
  EXPECT_EQ(std::count(tomorrow.begin(), tomorrow.end(), '?'), 0);
}

TEST_F(SpotpriceBlocksTest, SelectorFollowsItsTimeInputAndEachBlockHoldsTheInstance)
{
  Load({TypeBlock(1, kSource),
        TypeBlock(2, LOGICS_TYPE_SPOTPRICESELECTOR, R"({"Quarters":1})", {Wire("DEC", "Time", 1, "Output")})});
  Store(2025, 11, 3, [](int i) { return i == 8 ? 0.01 : 1.0; });
  SetDec(1, (double)(Swedish(2025, 11, 3, 1, 50) / 1000));
  Tick();
  auto* block = Of<Logics_SpotpriceSelector>(2);
  EXPECT_EQ(block->output, 0);
  EXPECT_DOUBLE_EQ(block->timeToNextOn, 10.0 * 60);
  SetDec(1, (double)(Swedish(2025, 11, 3, 2, 5) / 1000));
  Tick();
  EXPECT_EQ(block->output, 1);
  EXPECT_DOUBLE_EQ(block->timeToNextOff, 10.0 * 60);
  // A negative time saturates to the epoch rather than wrapping.
  SetDec(1, -5.0);
  Tick();
  EXPECT_EQ(block->output, 0);

  ASSERT_NE(g_Spotprice, nullptr);
  Logic_Dispose(m_App);
  m_App = nullptr;
  EXPECT_EQ(g_Spotprice, nullptr);
}

// The day the clocks go forward has 23 hours: at 10:05 local time 9 h 5 min have passed since
// midnight, so the quarter that holds now is the 37th slot from midnight (index 36), not index 40.
TEST_F(SpotpriceBlocksTest, SelectorFindsTheCurrentQuarterOnTheDayTheClocksChange)
{
  Load({TypeBlock(1, kSource),
        TypeBlock(2, LOGICS_TYPE_SPOTPRICESELECTOR, R"({"Quarters":1})", {Wire("DEC", "Time", 1, "Output")})});
  m_Clock.SetWallMS(Swedish(2026, 3, 29, 10, 5));
  Store(2026, 3, 29, [](int i) { return i == 36 ? 0.01 : 1.0; });
  SetDec(1, (double)(Swedish(2026, 3, 29, 10, 5) / 1000));
  Tick();
  auto* block = Of<Logics_SpotpriceSelector>(2);
  EXPECT_EQ(block->output, 1);
  EXPECT_DOUBLE_EQ(block->nextOn, (double)(Swedish(2026, 3, 29, 10, 0) / 1000));
  EXPECT_DOUBLE_EQ(block->nextOff, (double)(Swedish(2026, 3, 29, 10, 15) / 1000));
  SetDec(1, (double)(Swedish(2026, 3, 29, 10, 20) / 1000));
  Tick();
  EXPECT_EQ(block->output, 0);
}
