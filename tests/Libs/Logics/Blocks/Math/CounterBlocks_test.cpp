// The counter blocks inside real applications on a scripted monotonic clock: pulses counted with a
// factor, wrapping and reset, a rate integrated over the pass intervals, and both counts carried
// over a restart through their storage files.
#include "Libs/Logics/Blocks/Math/CounterBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace
{

constexpr uint32_t kUnder = 10;

class CounterBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override
  {
    m_Families.Add({LOGICS_TYPE_PULSECOUNTER, LOGICS_TYPE_INSTANTANEOUSCOUNTER}, Logics_CounterBlocks_Register);
  }
  double Output() { return Dec(kUnder, "Output"); }
  // The count in the block's storage object as it stands (written to the file later).
  double Stored()
  {
    json_t* storage = Logic_GetBlock(m_App, kUnder)->storage;
    json_t* value = storage != nullptr ? json_object_get(storage, "output") : nullptr;
    return json_is_number(value) ? json_number_value(value) : std::nan("");
  }
  std::string StorageFile() const { return "storage/" + BlockUUID(kUnder) + ".json"; }
  // Pulses on the BOOL source 1: each one pass true and one pass false, a second apart.
  void Pulses(int count, double* t)
  {
    for (int i = 0; i < count; i++)
    {
      SetBool(1, true);
      TaskAt(*t += 1.0);
      SetBool(1, false);
      TaskAt(*t += 1.0);
    }
  }
};

TEST_F(CounterBlocksTest, RegistersBothTypes)
{
  EXPECT_STREQ(LogicBlockType_Find(706)->name, "PulseCounter");
  EXPECT_EQ(LogicBlockType_Find(706)->initialize, Logics_PulseCounter_Initialize);
  EXPECT_STREQ(LogicBlockType_Find(712)->name, "InstantaneousCounter");
  EXPECT_EQ(LogicBlockType_Find(712)->initialize, Logics_InstantaneousCounter_Initialize);
}

/* ------------------------------------------------------------ PulseCounter */

TEST_F(CounterBlocksTest, PulseCounterCountsRisingEdgesByTheFactor)
{
  Start({BoolSource(1), Block(kUnder, 706, R"({"Factor":"0.5"})", {Wire("BOOL", "Input", 1, "Output")})});
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "_PulseCounter->m_AutoResetAt: 0.00"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicBlock_GetStorageValue: -1"));
  double t = 100.0;
  TaskAt(t);
  Pulses(4, &t);
  EXPECT_EQ(Output(), 2.0);
  // Held true over many passes, the fifth pulse counts once.
  SetBool(1, true);
  for (int i = 0; i < 10; i++)
    TaskAt(t += 1.0);
  EXPECT_EQ(Output(), 2.5);
  EXPECT_EQ(Stored(), 2.5);
  SetBool(1, false);
  TaskAt(t += 1.0);
  EXPECT_EQ(Output(), 2.5);
}

TEST_F(CounterBlocksTest, PulseCounterWrapsToZeroAtAutoResetAt)
{
  Start({BoolSource(1), Block(kUnder, 706, R"({"AutoResetAt":10,"Factor":1})", {Wire("BOOL", "Input", 1, "Output")})});
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "_PulseCounter->m_AutoResetAt: 10.00"));
  double t = 100.0;
  TaskAt(t);
  Pulses(9, &t);
  EXPECT_EQ(Output(), 9.0);
  Pulses(1, &t);
  EXPECT_EQ(Output(), 0.0) << "the tenth pulse gives 0, not 10";
  EXPECT_EQ(Stored(), 0.0);
  Pulses(3, &t);
  EXPECT_EQ(Output(), 3.0);
}

TEST_F(CounterBlocksTest, PulseCounterResetClearsAndFreezesTheEdgeMemory)
{
  Start({BoolSource(1), BoolSource(2),
         Block(kUnder, 706, "{}", {Wire("BOOL", "Input", 1, "Output"), Wire("BOOL", "Reset", 2, "Output")}),
         Block(11, 706, R"({"Factor":3})")});
  double t = 100.0;
  TaskAt(t);
  Pulses(3, &t);
  ASSERT_EQ(Output(), 3.0);
  struct
  {
    bool input;
    bool reset;
    double want;
  } runs[] = {
    {false, true, 0.0}, // reset while the input was low
    {true, true, 0.0},  // edges while reset do not count
    {true, false, 1.0}, // released with the input high: the edge counts now
    {true, false, 1.0},
    {false, false, 1.0},
    {true, false, 2.0},
    {true, true, 0.0},  // reset while high: the memory stays high
    {true, false, 0.0}, // so release with the input still high counts nothing
    {false, false, 0.0},
    {true, false, 1.0},
  };
  for (const auto& run : runs)
  {
    SetBool(1, run.input);
    SetBool(2, run.reset);
    TaskAt(t += 1.0);
    EXPECT_EQ(Output(), run.want) << t;
  }
  // Without its input connected the block counts nothing and stores nothing.
  EXPECT_EQ(Dec(11, "Output"), 0.0);
  EXPECT_EQ(Logic_GetBlock(m_App, 11)->storage, nullptr);
}

TEST_F(CounterBlocksTest, PulseCounterRestoresItsCountFromStorage)
{
  struct
  {
    const char* file; // null: none
    double want;
    const char* logged; // null: nothing
  } cases[] = {
    {R"({"output": 7.5})", 7.5, nullptr},
    {R"({"output": "12"})", 12.0, nullptr},
    {R"({"other": 1})", 0.0, "LogicBlock_GetStorageValue: -2"},
    {R"({"output": "nan"})", 0.0, nullptr}, // a count that is no number could never count again
    {R"({"output": true})", 0.0, nullptr},
    {nullptr, 0.0, "LogicBlock_GetStorageValue: -1"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.file != nullptr ? c.file : "no file");
    std::remove(StorageFile().c_str());
    if (c.file != nullptr)
      WriteFileText(StorageFile(), c.file);
    FilesLoggedLines().clear();
    Start({BoolSource(1), Block(kUnder, 706, "{}", {Wire("BOOL", "Input", 1, "Output")})});
    EXPECT_EQ(Output(), c.want);
    if (c.logged != nullptr)
    {
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, c.logged));
    }
  }

  // Counted, deferred to the file on the next pass, and there again after a restart.
  WriteFileText(StorageFile(), R"({"output": 7.5})");
  Start({BoolSource(1), Block(kUnder, 706, "{}", {Wire("BOOL", "Input", 1, "Output")})});
  double t = 100.0;
  TaskAt(t);
  Pulses(2, &t);
  EXPECT_NE(ReadFileText(StorageFile()).find("8.5"), std::string::npos) << ReadFileText(StorageFile());
  TaskAt(t += 60.0); // the second change waits for the storage interval
  EXPECT_NE(ReadFileText(StorageFile()).find("9.5"), std::string::npos) << ReadFileText(StorageFile());
  Start({BoolSource(1), Block(kUnder, 706, "{}", {Wire("BOOL", "Input", 1, "Output")})});
  EXPECT_EQ(Output(), 9.5);
}

/* ------------------------------------------------------------ InstantaneousCounter */

TEST_F(CounterBlocksTest, InstantaneousCounterIntegratesARateIntoAnAmount)
{
  Start({DecSource(1), Block(kUnder, 712, "{}", {Wire("DEC", "Value", 1, "Output")}),
         Block(11, 712, R"({"Timeframe":60,"Factor":"0.001"})", {Wire("DEC", "Value", 1, "Output")})});
  SetDec(1, 2.0);
  TaskAt(100.0); // the first run only notes its time
  EXPECT_EQ(Output(), 0.0);
  // 2 kW for an hour in passes a minute apart: 2 kWh, as a rectangle sum in the block's order.
  double want = 0.0, other = 0.0;
  for (int minute = 1; minute <= 60; minute++)
  {
    TaskAt(100.0 + 60.0 * minute);
    want = want + (60.0 / 3600.0 * 2.0 * 1.0);
    other = other + (60.0 / 60.0 * 2.0 * 0.001);
    ASSERT_EQ(Output(), want) << minute;
  }
  EXPECT_NEAR(Output(), 2.0, 1e-12);
  EXPECT_NEAR(Dec(11, "Output"), 0.12, 1e-12);
  // The rate is sampled at each pass: a change counts from the next interval.
  SetDec(1, -1.0);
  TaskAt(3700.0 + 1800.0);
  EXPECT_EQ(Output(), want + 1800.0 / 3600.0 * -1.0 * 1.0);
}

TEST_F(CounterBlocksTest, InstantaneousCounterEnableFactorAndReset)
{
  Start({DecSource(1), DecSource(2), BoolSource(3), BoolSource(4),
         Block(kUnder, 712, R"({"Timeframe":10})",
               {Wire("DEC", "Value", 1, "Output"), Wire("DEC", "Factor", 2, "Output"),
                Wire("BOOL", "Enable", 3, "Output"), Wire("BOOL", "Reset", 4, "Output")})});
  SetDec(1, 1.0);
  SetDec(2, 2.0);
  SetBool(3, true);
  struct
  {
    double t;
    bool enable;
    bool reset;
    double value;
    double want;
  } runs[] = {
    {100.0, true, false, 1.0, 0.0},
    {110.0, true, false, 1.0, 2.0},   // 10 s / 10 * 1 * factor 2
    {120.0, false, false, 1.0, 2.0},  // disabled: holds
    {200.0, false, false, 1.0, 2.0},
    {205.0, true, false, 1.0, 3.0},   // enabled again: only the 5 s since the last run
    {210.0, true, false, std::numeric_limits<double>::quiet_NaN(), 3.0}, // a non-number is left out
    {215.0, true, false, 1.0, 4.0},
    {220.0, true, true, 1.0, 0.0},    // reset after the step
    {225.0, true, true, 1.0, 0.0},
    {230.0, true, false, 1.0, 1.0},
  };
  for (const auto& run : runs)
  {
    SetBool(3, run.enable);
    SetBool(4, run.reset);
    SetDec(1, run.value);
    TaskAt(run.t);
    EXPECT_EQ(Output(), run.want) << run.t;
  }
  SetDec(2, 0.5);
  TaskAt(240.0);
  EXPECT_EQ(Output(), 1.5) << "the connected factor replaces the constant on every run";
}

TEST_F(CounterBlocksTest, InstantaneousCounterStoresOnTicksAndRestores)
{
  WriteFileText(StorageFile(), R"({"output": 100})");
  Start({DecSource(1), Block(kUnder, 712, R"({"Timeframe":1})", {Wire("DEC", "Value", 1, "Output")}),
         Block(11, 712)});
  EXPECT_EQ(Output(), 100.0);
  SetDec(1, 4.0);
  TaskAt(100.0);  // tick
  TaskAt(100.25); // not a tick: counted, not stored
  EXPECT_EQ(Output(), 101.0);
  EXPECT_EQ(Stored(), 100.0);
  TaskAt(100.5);
  TaskAt(101.0); // tick
  EXPECT_EQ(Output(), 104.0);
  EXPECT_EQ(Stored(), 104.0);
  TaskAt(102.0); // the deferred write reaches the file on the next pass
  EXPECT_EQ(Stored(), 108.0);
  EXPECT_NE(ReadFileText(StorageFile()).find("104"), std::string::npos) << ReadFileText(StorageFile());
  // Without its value connected nothing happens, nothing is stored.
  EXPECT_EQ(Dec(11, "Output"), 0.0);
  EXPECT_EQ(Logic_GetBlock(m_App, 11)->storage, nullptr);

  Start({DecSource(1), Block(kUnder, 712, R"({"Timeframe":1})", {Wire("DEC", "Value", 1, "Output")})});
  EXPECT_GE(Output(), 104.0) << "restored from the last write";
  EXPECT_LE(Output(), 108.0);
}

} // namespace
