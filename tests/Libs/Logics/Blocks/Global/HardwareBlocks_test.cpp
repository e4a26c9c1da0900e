// The hardware blocks against the stand-in board over a real pseudo-terminal, with the real board
// link: a board input drives a board output through a logic application, the blocks claim their
// peripherals on the first pass and release them when the application goes, a second block on a
// taken channel reports its error, and an analog input puts its sensor's measurement type into the
// peripheral's settings. The conversions and the RGB value are checked as tables.
#include "Libs/Logics/Blocks/Global/HardwareBlocks.h"

#include "Libs/Hardware/PIO/Peripheral_Analog.h"
#include "Libs/Hardware/PeripheralSync.h"
#include "tests/Libs/Hardware/BoardLine.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/Logics/LogicsTestBlocks.h"

#include <algorithm>
#include <unistd.h>

namespace
{

typedef std::vector<uint8_t> Bytes;

enum : uint16_t
{
  kDigitalIn = 0,
  kDigitalOut = 1,
  kAnalogIn = 2,
  kAnalogOut = 3,
};

// Settings bytes of the board's records: a version byte, then zeros (no inversion, no timing, no
// conversion, measuring voltage); the analog input names no sensor.
Bytes DigitalSettings()
{
  Bytes bytes(34, 0);
  bytes[0] = 1;
  return bytes;
}
Bytes AnalogInputSettings()
{
  Bytes bytes = {4, 0, 'N', 'o', 'n', 'e', 0, 0};
  bytes.resize(bytes.size() + 4 * 4 + 3 * 4, 0);
  return bytes;
}
Bytes AnalogOutputSettings()
{
  Bytes bytes = {2, 0, 0};
  bytes.resize(bytes.size() + 4 * 4 + 3 * 4, 0);
  return bytes;
}

BoardStandin::Record Record(uint8_t type, uint8_t direction, const char* name, const Bytes& settings)
{
  BoardStandin::Record record;
  record.saveTime = 5000;
  record.type = type;
  record.id = 1;
  record.direction = direction;
  record.flags = 0xC0;
  record.name = name;
  record.settings = settings;
  return record;
}

class HardwareBlocksTest : public LogicsTest
{
protected:
  void SetUp() override
  {
    LogicsTest::SetUp();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    g_Hardware_PeripheralOps = &Peripheral_HardwareOps;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    board.BoardSettings() = {1, 4, 0, "stable"};
    board.ForceDeviceCode(2);
    board.Records()[kDigitalIn] = Record(PERIPHERAL_TYPE_DIGITAL_INPUT, PERIPHERAL_DIRECTION_MRSW, "DI1", DigitalSettings());
    board.Records()[kDigitalOut] =
      Record(PERIPHERAL_TYPE_DIGITAL_OUTPUT, PERIPHERAL_DIRECTION_MWSR, "DO1", DigitalSettings());
    board.Records()[kAnalogIn] =
      Record(PERIPHERAL_TYPE_ANALOG_INPUT, PERIPHERAL_DIRECTION_MRSW, "AI1", AnalogInputSettings());
    board.Records()[kAnalogOut] =
      Record(PERIPHERAL_TYPE_ANALOG_OUTPUT, PERIPHERAL_DIRECTION_MWSR, "AO1", AnalogOutputSettings());
    ASSERT_EQ(Hardware_Initialize(&hw, Hardware_Role_Master, &line.link, &line.fs), 0);
    started = true;
    ASSERT_TRUE(RunUntil([&] { return AllSynced(); }, 8000));
    g_Hardware = &hw;
  }
  void TearDown() override
  {
    Logic_Dispose(app);
    g_Hardware = nullptr;
    if (started)
      Hardware_Dispose(&hw);
    line.Close();
    m_Families.Restore();
    LogicsTest::TearDown();
  }
  bool AllSynced()
  {
    if (hw.peripherals.count != 4)
      return false;
    for (LinkedListNode* node = hw.peripherals.first; node != nullptr; node = node->next)
      if (((Peripheral*)node->value)->syncState != PERIPHERAL_SYNC_DONE)
        return false;
    return true;
  }
  void Pass()
  {
    uint64_t now = SystemMonotonicMS();
    wComLink_Work(&line.link, now);
    Hardware_Work(&hw, now);
    board.Pump(now);
    if (app != nullptr)
      Logic_Work(app, (double)now / 1000.0, -1);
    usleep(2000);
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t ms = 3000)
  {
    return BoardLine_RunUntil([this] { Pass(); }, done, ms);
  }
  bool BoardGot(uint16_t index, const ComValue& value)
  {
    for (const auto& [i, v] : board.Values())
      if (i == index && ComValue_Compare(&v, &value) == 0)
        return true;
    return false;
  }
  void Load(const std::vector<std::string>& blocks)
  {
    app = LogicsTest::Load(LogicDocument("a0000000-0000-4000-8000-00000000000a", blocks));
    ASSERT_NE(app, nullptr);
  }
  Logics_HardwareBlock* BlockOf(uint32_t id)
  {
    LogicBlock* block = Logic_GetBlock(app, id);
    return block != nullptr ? (Logics_HardwareBlock*)block->instance : nullptr;
  }

  BoardLine line;
  BoardStandin& board = line.board;
  Hardware hw{};
  bool started = false;
  BlockFamilies m_Families;
  Logic* app = nullptr;
};

TEST_F(HardwareBlocksTest, BoardInputDrivesBoardOutputAndTheClaimsEndWithTheApplication)
{
  Load({Block(1, 101, R"J({"Channel":1})J"),
        Block(2, 103, R"J({"Channel":257})J", {Wire("BOOL", "Input", 1, "Output")})}); // 257: low 8 bits 1
  Peripheral* input = Hardware_GetPeripheral(&hw, kDigitalIn);
  Peripheral* output = Hardware_GetPeripheral(&hw, kDigitalOut);
  // Nothing is claimed before the first pass.
  EXPECT_EQ(input->owner, 0u);
  Pass();
  EXPECT_EQ(input->owner, (uintptr_t)BlockOf(1));
  EXPECT_EQ(output->owner, (uintptr_t)BlockOf(2));

  board.ClearValues();
  ASSERT_TRUE(board.SendValue(kDigitalIn, BoolValue(true)));
  ASSERT_TRUE(RunUntil([&] { return BoardGot(kDigitalOut, BoolValue(true)); }));
  EXPECT_EQ(BlockOf(1)->output, 1);
  EXPECT_EQ(BlockOf(1)->error, 0);
  // The output's feedback is what the board reports for it.
  ASSERT_TRUE(board.SendValue(kDigitalOut, BoolValue(true)));
  ASSERT_TRUE(RunUntil([&] { return BlockOf(2)->output == 1 && BlockOf(2)->error == 0; }));

  ASSERT_TRUE(board.SendValue(kDigitalIn, BoolValue(false)));
  ASSERT_TRUE(RunUntil([&] { return BoardGot(kDigitalOut, BoolValue(false)); }));

  Logic_Dispose(app);
  app = nullptr;
  EXPECT_EQ(input->owner, 0u);
  EXPECT_EQ(output->owner, 0u);
}

TEST_F(HardwareBlocksTest, FailuresShowOnlyThroughError)
{
  // 1 and 2 share a channel: the first to run holds it. 3 names no peripheral. 4 is the internal
  // output on a channel it does not have.
  Load({Block(1, 104, R"J({"Channel":1})J"), Block(2, 104, R"J({"Channel":1})J"), Block(3, 101, R"J({"Channel":9})J"),
        Block(4, 106, R"J({"Channel":2})J")});
  for (int pass = 0; pass < 5; pass++)
    Pass();
  Peripheral* analogOut = Hardware_GetPeripheral(&hw, kAnalogOut);
  EXPECT_EQ(analogOut->owner, (uintptr_t)BlockOf(1));
  EXPECT_EQ(BlockOf(2)->error, 1);
  EXPECT_EQ(BlockOf(2)->peripheral, nullptr);
  EXPECT_EQ(BlockOf(3)->error, 1);
  EXPECT_EQ(BlockOf(4)->error, 1);
  EXPECT_EQ(BlockOf(4)->peripheral, nullptr);
  for (LinkedListNode* node = hw.peripherals.first; node != nullptr; node = node->next)
    EXPECT_EQ(((Peripheral*)node->value)->owner, node->value == analogOut ? (uintptr_t)BlockOf(1) : 0u);

  // When the first lets go, the second takes over on its next pass.
  LogicBlock* first = Logic_GetBlock(app, 1);
  first->Dispose(first->instance);
  first->instance = nullptr;
  Pass();
  EXPECT_EQ(analogOut->owner, (uintptr_t)BlockOf(2));
  EXPECT_EQ(BlockOf(2)->error, 1); // the board has reported no FLOAT for it yet
  ASSERT_TRUE(board.SendValue(kAnalogOut, [] {
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetFloat(&value, 2.5f, 1);
    return value;
  }()));
  ASSERT_TRUE(RunUntil([&] { return BlockOf(2)->error == 0; }));
  EXPECT_DOUBLE_EQ(BlockOf(2)->decimal, 2.5);
}

TEST_F(HardwareBlocksTest, WithoutTheBoardLinkOutputsKeepTheirFeedback)
{
  Load({Block(1, 103, R"J({"Channel":1})J"), Block(2, 101, R"J({"Channel":1})J")});
  g_Hardware = nullptr;
  BlockOf(1)->output = 1; // a feedback from before the link went
  BlockOf(2)->output = 1;
  Pass();
  EXPECT_EQ(BlockOf(1)->output, 1);
  EXPECT_EQ(BlockOf(1)->error, 1);
  EXPECT_EQ(BlockOf(2)->output, 0);
  EXPECT_EQ(BlockOf(2)->error, 1);
  g_Hardware = &hw;
}

TEST_F(HardwareBlocksTest, AnalogInputSetsItsMeasurementTypeAndConverts)
{
  Load({Block(1, 102, R"J({"Channel":1,"SensorType":5})J"), Block(2, 102, R"J({"Channel":7,"SensorType":25})J")});
  EXPECT_EQ(BlockOf(2)->sensorType, 0u); // 22 and above read as 0
  Peripheral* analogIn = Hardware_GetPeripheral(&hw, kAnalogIn);
  uint64_t savedBefore = analogIn->settings.saveTime;
  Pass();
  // Sensor type 5 measures voltage (0), which the record has already: nothing to send.
  EXPECT_EQ(analogIn->settings.saveTime, savedBefore);
  ComValue four;
  ComValue_Clear(&four);
  ComValue_SetFloat(&four, 4.0f, 1);
  ASSERT_TRUE(board.SendValue(kAnalogIn, four));
  ASSERT_TRUE(RunUntil([&] { return BlockOf(1)->error == 0; }));
  EXPECT_DOUBLE_EQ(BlockOf(1)->raw, 4.0);
  EXPECT_DOUBLE_EQ(BlockOf(1)->decimal, 20.0);
  Logic_Dispose(app);
  app = nullptr;

  // A resistance sensor changes the record, which the board then takes.
  Load({Block(1, 102, R"J({"Channel":1,"SensorType":3})J")});
  Pass();
  const Peripheral_AnalogInput* settings = (const Peripheral_AnalogInput*)analogIn->object;
  EXPECT_EQ(settings->measurement, PERIPHERAL_MEASUREMENT_OHM);
  EXPECT_GT(analogIn->settings.saveTime, savedBefore);
  ASSERT_TRUE(RunUntil([&] { return board.Records()[kAnalogIn].settings.at(1) == PERIPHERAL_MEASUREMENT_OHM; }));
  EXPECT_EQ(board.Records()[kAnalogIn].saveTime, analogIn->settings.saveTime);
}

TEST(HardwareBlockConversions, AnalogInputTable)
{
  struct Case
  {
    uint32_t sensorType;
    double raw;
    double want;
  } cases[] = {
    {5, 4.0, 20.0}, {6, 4.0, 40.0}, {0, 4.1, 4.1}, {3, 0.1, (double)0.1f}, // no "PT1000" curve: raw, single precision
    {7, 0.1, (double)0.1f},                                              // nor "NI1000LG"
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(Logics_AnalogInput_Convert(c.sensorType, c.raw), c.want) << c.sensorType;
  const uint8_t ohm[] = {1, 3, 4, 7};
  for (uint32_t type = 0; type < LOGICS_AIN_SENSOR_TYPES; type++)
  {
    uint8_t want = type == 2 ? 2 : (std::find(std::begin(ohm), std::end(ohm), type) != std::end(ohm) ? 1 : 0);
    EXPECT_EQ(Logics_AIN_STYPE_TO_MTYPE[type], want) << type;
  }
}

TEST(HardwareBlockConversions, RGBValueTable)
{
  struct Case
  {
    const char* name;
    uint8_t activate;
    uint32_t effect;
    double speed;
    double brightness;
    const char* colors[4];
    Bytes want;
  } cases[] = {
    {"clamped", 1, 3, 75.0, 50.0, {"#FF8000", "FF8000", "#FF80", "#12zz56"},
     {3, 0xEA, 0x60, 127, 255, 128, 0, 0, 0, 0, 0, 0, 0, 0x12, 0, 0}},
    {"defaults", 1, 1, 1.0, 100.0, {"", "#0000ff", "#FFFFFF", nullptr}, {1, 0x03, 0xE8, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0}},
    {"low", 1, 258, -1.0, -5.0, {"", "", "", ""}, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"off", 0, 3, 10.0, 50.0, {"#FF8000", "", "", ""}, Bytes(16, 0)},
  };
  for (const Case& c : cases)
  {
    uint8_t out[LOGICS_RGB_VALUE_SIZE];
    Logics_RGB_BuildValue(c.activate, c.effect, c.speed, c.brightness, c.colors, out);
    EXPECT_EQ(Bytes(out, out + LOGICS_RGB_VALUE_SIZE), c.want) << c.name;
  }
}

} // namespace
