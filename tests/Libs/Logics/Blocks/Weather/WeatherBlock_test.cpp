// The Weather block inside a real application, fed by the real forecast poller polling the stand-in
// forecast service over HTTPS on loopback: what it shows from a reply, from an out-of-range choice,
// from stored values before the first reply and from stale data, and the user reference it holds.
#include "Libs/Logics/Blocks/Weather/WeatherBlock.h"

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/Weather/WeatherRig.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <fstream>
#include <sys/stat.h>

using namespace weatherrig;

namespace
{

class WeatherBlockTest : public WeatherRig
{
protected:
  void SetUp() override
  {
    WeatherRig::SetUp();
    mkdir("storage", 0755);
    m_Families.Add({LOGICS_TYPE_WEATHER}, Logics_WeatherBlock_Register);
  }
  void TearDown() override
  {
    Logic_Dispose(m_App);
    m_App = nullptr;
    m_Families.Restore();
    WeatherRig::TearDown();
  }

  // One Weather block per constants text, ids from 1.
  void Load(const std::vector<std::string>& constants)
  {
    std::vector<std::string> blocks;
    for (size_t i = 0; i < constants.size(); i++)
      blocks.push_back(Block((uint32_t)i + 1, LOGICS_TYPE_WEATHER, constants[i]));
    LoadLogic(LogicDocument("7b1c2d3e-4f5a-4b6c-8d7e-8f9a0b1c2d3e", blocks), &m_App);
  }
  // One application tick (the block runs once per tick).
  void Tick() { Logic_Work(m_App, (double)m_Clock.MonotonicMS() / 1000.0, ++m_Tick); }
  Logics_Weather* Of(uint32_t id) { return (Logics_Weather*)Logic_GetBlock(m_App, id)->instance; }
  json_t* Stored(uint32_t id, const char* key)
  {
    json_t* value = nullptr;
    return LogicBlock_GetStorageValue(Logic_GetBlock(m_App, id), key, &value) == 0 ? value : nullptr;
  }

  BlockFamilies m_Families;
  Logic* m_App = nullptr;
  int32_t m_Tick = 0;
};

} // namespace

TEST_F(WeatherBlockTest, ShowsTheChosenFigureOfAReplyAndKeepsItInStorage)
{
  // Type 0 / Mode 3: today's lowest temperature; the other cases pick other slots and variables,
  // and ones out of range never touch Output while the probability still follows a valid Mode.
  Load({R"({"Type":0,"Mode":3})", R"({"Type":0,"Mode":1})", R"({"Type":3,"Mode":0})", R"({"Type":11,"Mode":3})",
        R"({"Type":0,"Mode":5})", R"({"Type":2,"Mode":4,"TimeDisplacement":3600})"});
  ASSERT_NE(g_Weather, nullptr); // the blocks attached the poller
  uint64_t stamp = WakeS() - 100;
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)stamp, 900));
  ASSERT_TRUE(PollOnce());
  Tick();

  struct
  {
    uint32_t id;
    double output;
    bool valid;
    double probability;
  } cases[] = {
    {1, -2.0, true, 110.0}, {2, 9.5, true, 133.0},       {3, 30.5, true, 110.5},
    {4, 0.0, false, 110.0}, {5, 0.0, false, 0.0},        {6, 240.0 * 2 + 276, true, 133.0},
  };
  for (const auto& c : cases)
  {
    Logics_Weather* block = Of(c.id);
    EXPECT_DOUBLE_EQ(block->output, c.output) << c.id;
    EXPECT_EQ(block->valid, c.valid ? 1 : 0) << c.id;
    EXPECT_DOUBLE_EQ(block->probability, c.probability) << c.id;
    EXPECT_DOUBLE_EQ(block->time_, (double)stamp) << c.id;
    EXPECT_DOUBLE_EQ(block->interval, 900.0) << c.id;
    EXPECT_EQ(block->error, 0) << c.id;
  }
  json_t* output = Stored(1, "Output");
  ASSERT_NE(output, nullptr);
  EXPECT_DOUBLE_EQ(json_number_value(output), -2.0);
  EXPECT_TRUE(json_is_true(Stored(1, "Valid")));
  EXPECT_DOUBLE_EQ(json_number_value(Stored(1, "Time")), (double)stamp);
  // A valid false never changed, so it was never written.
  EXPECT_EQ(Stored(4, "Valid"), nullptr);
  EXPECT_EQ(Stored(4, "Output"), nullptr);

  // The outputs answer by type and name; the two inputs take any type.
  LogicBlock* block = Logic_GetBlock(m_App, 1);
  void* out = nullptr;
  void** slot = nullptr;
  for (const char* name : {"Output", "Time", "Interval", "Probability"})
    EXPECT_EQ(LogicBlock_GetOutput(block, "DEC", name, &out), 1) << name;
  for (const char* name : {"Valid", "Error"})
    EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", name, &out), 1) << name;
  EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", "Output", &out), 0);
  EXPECT_EQ(LogicBlock_GetInput(block, "STRING", "Time", &slot), 1);
  EXPECT_EQ(LogicBlock_GetInput(block, "BOOL", "TimeDisplacement", &slot), 1);
  EXPECT_EQ(LogicBlock_GetInput(block, "DEC", "Output", &slot), 0);
  EXPECT_EQ(block->period, 1);
}

TEST_F(WeatherBlockTest, AfterARestartShowsTheStoredValuesUntilTheForecastAnswers)
{
  // The storage a previous run left: a value, its validity and an error.
  {
    std::ofstream file("storage/" + BlockUUID(1) + ".json");
    file << R"({"Output":7.5,"Time":1699990000,"Interval":1800,"Probability":40,"Valid":true,"Error":true})";
  }
  Load({R"({"Type":0,"Mode":0})"});
  Logics_Weather* block = Of(1);
  EXPECT_DOUBLE_EQ(block->output, 7.5);
  EXPECT_DOUBLE_EQ(block->interval, 1800.0);
  EXPECT_EQ(block->valid, 1);
  EXPECT_EQ(block->error, 1);

  // Before the first reply: Output kept, Valid false, the poller's default interval, Error kept.
  Tick();
  EXPECT_DOUBLE_EQ(block->output, 7.5);
  EXPECT_DOUBLE_EQ(block->probability, 40.0);
  EXPECT_DOUBLE_EQ(block->time_, 1699990000.0);
  EXPECT_EQ(block->valid, 0);
  EXPECT_DOUBLE_EQ(block->interval, 900.0);
  EXPECT_EQ(block->error, 1);
  EXPECT_TRUE(json_is_false(Stored(1, "Valid")));

  // The first reply clears the error and brings the current temperature.
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS() - 100, 900));
  ASSERT_TRUE(PollOnce());
  Tick();
  EXPECT_DOUBLE_EQ(block->output, 4.25);
  EXPECT_EQ(block->valid, 1);
  EXPECT_EQ(block->error, 0);
  EXPECT_TRUE(json_is_false(Stored(1, "Error")));
}

TEST_F(WeatherBlockTest, StaleDataStillUpdatesTheValueButIsNotValid)
{
  Load({R"({"Type":0,"Mode":0})"});
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS() - 1000, 900));
  ASSERT_TRUE(PollOnce());
  uint64_t stamp = Weather_GetTime();
  m_Clock.SetWallMS((stamp + 2 * 900 + 61) * 1000);
  Tick();
  EXPECT_DOUBLE_EQ(Of(1)->output, 4.25);
  EXPECT_EQ(Of(1)->valid, 0);
  m_Clock.SetWallMS((stamp + 1000) * 1000);
  Tick();
  EXPECT_EQ(Of(1)->valid, 1);
}

TEST_F(WeatherBlockTest, EachBlockHoldsOneReferenceOnThePollerUntilItIsDisposed)
{
  Load({R"({"Type":0})", R"({"Type":1})"});
  ASSERT_NE(g_Weather, nullptr);
  EXPECT_EQ(g_Weather->users.count, 2u);
  Logic_Dispose(m_App);
  m_App = nullptr;
  // The last user out disposed of the poller.
  EXPECT_EQ(g_Weather, nullptr);
}
