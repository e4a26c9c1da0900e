// The sequencer blocks inside real applications: plain BooleanInput and
// DecimalInput blocks feed Enable, Input and StageNumber, the tests set their
// values and run the application's task at the times of a scripted clock, and
// read the stages as a digit text ("100000": Stage1 on).
#include "Libs/Logics/Blocks/Logics/SequencerBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <climits>
#include <cmath>
#include <limits>

namespace
{

// Every application that Start loads holds these three sources beside the block under test, so
// their ids and kUnder must stay distinct.
constexpr uint32_t kEnable = 1; // BOOL source
constexpr uint32_t kInput = 2; // DEC source
constexpr uint32_t kStageNumber = 3; // DEC source
constexpr uint32_t kUnder = 10;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test loads an application with Start, sets source values, runs passes with TaskAt and then
// reads the block, either through its outputs or directly from its instance.
class SequencerBlocksTest : public BlockTest
{
protected:
  SequencerBlocksTest() : BlockTest(1'000) {}
  void RegisterFamily() override
  {
    m_Families.Add({LOGICS_TYPE_BINARYSEQUENCER, LOGICS_TYPE_SEQUENCER}, Logics_SequencerBlocks_Register);
  }
  // The block under test with the sources it names wired to its inputs of the
  // same name.
  void Start(uint32_t type, const std::string& constants, bool enable, bool input, bool stageNumber = false)
  {
    // Only the wires depend on the flags. All three sources are loaded either way, so a test can
    // tell an unconnected input from one connected to a source that holds 0.
    std::vector<std::string> wires;
    if (enable)
      wires.push_back(Wire("BOOL", "Enable", kEnable, "Output"));
    if (input)
      wires.push_back(Wire("DEC", "Input", kInput, "Output"));
    if (stageNumber)
      wires.push_back(Wire("DEC", "StageNumber", kStageNumber, "Output"));
    ASSERT_NO_FATAL_FAILURE(LoadApp({Block(kEnable, LOGICS_TYPE_BOOLEANINPUT), DecSource(kInput),
                                     DecSource(kStageNumber), Block(kUnder, type, constants, wires)},
                                    "5e9c0000-0000-4000-8000-000000000310"));
    // Sequencer() and Binary() dereference this block without a null check, so a failed load has
    // to stop here.
    ASSERT_NE(Logic_GetBlock(m_App, kUnder), nullptr);
  }
  void SetEnable(uint8_t value) { SetBool(kEnable, value); }
  void SetInput(double value) { SetDec(kInput, value); }
  void SetStageNumber(double value) { SetDec(kStageNumber, value); }
  // The cast is unchecked: it is valid only after Start with LOGICS_TYPE_SEQUENCER, as Binary() is
  // only for the other type. The block is looked up on each call, so the result follows m_App
  // after another Start.
  Logics_Sequencer* Sequencer() { return (Logics_Sequencer*)Logic_GetBlock(m_App, kUnder)->instance; }
  Logics_BinarySequencer* Binary() { return (Logics_BinarySequencer*)Logic_GetBlock(m_App, kUnder)->instance; }
  // The stage outputs as the engine hands them to readers.
  std::string Stages(uint32_t count)
  {
    std::string text;
    // Stage names count from 1, so Stage1 is the leftmost digit and StageN sits at text index N -
    // 1.
    for (uint32_t i = 1; i <= count; i++)
      text += Bool(kUnder, ("Stage" + std::to_string(i)).c_str()) > 0 ? '1' : '0';
    return text;
  }
};

TEST_F(SequencerBlocksTest, RegistersBothTypesUnderTheirNames)
{
  // The type numbers are written as literals so that renumbering a constant fails here.
  for (const auto& [type, name] : {std::pair<uint32_t, const char*>{306, "BinarySequencer"}, {310, "Sequencer"}})
  {
    const LogicBlockType* entry = LogicBlockType_Find(type);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, name);
    EXPECT_NE(entry->initialize, nullptr);
  }
  ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_SEQUENCER, "{}", false, false));
  LogicBlock* block = Logic_GetBlock(m_App, kUnder);
  void* out = nullptr;
  // Stage names run from 1 to 6 for this type and from 1 to 4 for the binary one. The type has to
  // match as well: Stage1 exists as BOOL but is refused as DEC.
  EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", "Stage7", &out), 0);
  EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", "Stage0", &out), 0);
  EXPECT_EQ(LogicBlock_GetOutput(block, "DEC", "StageCount", &out), 1);
  EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", "Enabled", &out), 1);
  EXPECT_EQ(LogicBlock_GetOutput(block, "DEC", "Stage1", &out), 0);
  ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_BINARYSEQUENCER, "{}", false, false));
  block = Logic_GetBlock(m_App, kUnder);
  EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", "Stage4", &out), 1);
  EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", "Stage5", &out), 0);
  EXPECT_EQ(LogicBlock_GetOutput(block, "DEC", "Effective", &out), 1);
  EXPECT_EQ(LogicBlock_GetOutput(block, "DEC", "Remaining", &out), 1);
  void** slot = nullptr;
  EXPECT_EQ(LogicBlock_GetInput(block, "BOOL", "Disable", &slot), 1);
  EXPECT_EQ(LogicBlock_GetInput(block, "DEC", "Enable", &slot), 0);
}

// One pass: the source values to set before it, its time on the scripted clock, and the stages and
// stage count expected after it.
struct SequencerStep
{
  double at;
  double input;
  const char* stages; // Stage1 .. Stage6
  double count;
  // 0 disables. The value 2 shows that a nonzero value other than 1 enables too.
  int enable = -1; // the Enable source's value before the pass; -1 unchanged
};

struct SequencerCase
{
  const char* what;
  const char* constants;
  bool enable; // Enable connected
  std::vector<SequencerStep> steps;
};

TEST_F(SequencerBlocksTest, SequencerSwitchesStagesByThresholdsMinimumTimesAndStageDelays)
{
  // Settings a case leaves out run on their defaults. In the first case Stage1 switches on at
  // 10.5, and its MinOn of 1 s has run out by 11.5, but that pass only clears the hold, so the
  // stage goes off at 12.0. MinOff then runs to 13.0, and the stage returns at 13.5. In the last
  // case Stage1 switches on at 10.0 and Stage6 at 12.0, which shows a default StageDelayOn of 2 s.
  // That delay outlasts the disable at 13.0, so Stage1 waits until 14.0.
  const SequencerCase cases[] = {
    {"mode 1: on at ON, still on at OFF, off below it; each switch holds "
     "MinOn or MinOff",
     R"({"Stage1_ON":30,"Stage1_OFF":20})",
     false,
     {{10.0, 29.9, "000000", 0},
      {10.5, 30.0, "100000", 1},
      {11.0, 20.0, "100000", 1},
      {11.5, 20.0, "100000", 1},
      {12.0, 19.9, "000000", 0},
      {12.5, 30.0, "000000", 0},
      {13.0, 30.0, "000000", 0},
      {13.5, 30.0, "100000", 1}}},
    {"mode 2: on below ON, off at OFF or above",
     R"({"Stage2_ON":18,"Stage2_OFF":20,"MinOn":0,"MinOff":0,"StageDelayOn":0,"StageDelayOff":0})",
     false,
     {{10.0, 18.0, "000000", 0},
      {11.0, 17.9, "010000", 1},
      {12.0, 19.9, "010000", 1},
      {13.0, 19.9, "010000", 1},
      {14.0, 20.0, "000000", 0},
      {15.0, 0.0, "000000", 0},
      {16.0, 0.0, "010000", 1}}},
    {"a stage stays on MinOn seconds after switching on; the pass on which "
     "it runs out only clears it",
     R"({"Stage1_ON":30,"Stage1_OFF":20,"MinOn":5})",
     false,
     {{10.0, 30.0, "100000", 1},
      {10.1, 0.0, "100000", 1},
      {14.9, 0.0, "100000", 1},
      {15.0, 0.0, "100000", 1},
      {15.1, 0.0, "000000", 0}}},
    {"the lowest stage wins and the next waits StageDelayOn, switching off "
     "waits StageDelayOff",
     R"({"Stage1_ON":30,"Stage1_OFF":20,"Stage2_ON":40,"Stage2_OFF":30,"Stage3_ON":50,"Stage3_OFF":40,
         "MinOn":0,"MinOff":0})",
     false,
     {{10.0, 60.0, "100000", 1},
      {11.0, 60.0, "100000", 1},
      {12.0, 60.0, "110000", 2},
      {13.0, 60.0, "110000", 2},
      {14.0, 60.0, "111000", 3},
      {20.0, 0.0, "011000", 2},
      {20.5, 0.0, "011000", 2},
      {21.0, 0.0, "001000", 1},
      {22.0, 0.0, "000000", 0}}},
    {"stages with equal thresholds never switch nor count",
     R"({"Stage4_ON":25,"Stage4_OFF":25})",
     false,
     {{10.0, 50.0, "000000", 0}, {20.0, -50.0, "000000", 0}, {30.0, 25.0, "000000", 0}}},
    {"Enable false turns every stage off; true again starts from all off, "
     "the stage delays running on",
     R"({"Stage1_ON":30,"Stage1_OFF":20,"Stage6_ON":30,"Stage6_OFF":20})",
     true,
     {{10.0, 50.0, "100000", 1, 1},
      {12.0, 50.0, "100001", 2},
      {13.0, 50.0, "000000", 0, 0},
      {13.5, 50.0, "000000", 0, 2},
      {14.0, 50.0, "100000", 1},
      {16.0, 50.0, "100001", 2}}},
  };
  for (const SequencerCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_SEQUENCER, c.constants, c.enable, true));
    for (const SequencerStep& step : c.steps)
    {
      // The -1 marker must not reach the cast, where it would become 255 and count as true.
      if (step.enable >= 0)
        SetEnable((uint8_t)step.enable);
      SetInput(step.input);
      TaskAt(step.at);
      EXPECT_EQ(Stages(LOGICS_SEQUENCER_STAGES), step.stages) << "at " << step.at;
      EXPECT_DOUBLE_EQ(Sequencer()->stageCount, step.count) << "at " << step.at;
      // The expectation looks at this step alone, not at earlier ones. A step that should stay
      // disabled must therefore write 0 again, because -1 expects an enabled block.
      EXPECT_EQ(Sequencer()->enabled, c.enable && step.enable == 0 ? 0 : 1) << "at " << step.at;
    }
  }
}

TEST_F(SequencerBlocksTest, SequencerIsEnabledOnlyWithAnInput)
{
  const char* constants = R"({"Stage1_ON":30,"Stage1_OFF":20})";
  // Neither connected: nothing to stage on.
  ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_SEQUENCER, constants, false, false));
  TaskAt(10.0);
  EXPECT_EQ(Sequencer()->enabled, 0);
  EXPECT_EQ(Stages(LOGICS_SEQUENCER_STAGES), "000000");
  // Enable true but no Input: the block reads no missing input and stays off.
  ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_SEQUENCER, constants, true, false));
  SetEnable(1);
  TaskAt(10.0);
  // Ten seconds is longer than the default hold and delay times, so a stage still off here is off
  // for want of an Input and not because it is waiting.
  TaskAt(20.0);
  EXPECT_EQ(Sequencer()->enabled, 0);
  EXPECT_DOUBLE_EQ(Sequencer()->stageCount, 0.0);
  EXPECT_EQ(Stages(LOGICS_SEQUENCER_STAGES), "000000");
  // Input alone enables it; a value that is not a number switches nothing.
  ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_SEQUENCER, constants, false, true));
  // Comparisons with NaN are false, so neither threshold is met, yet the block still counts as
  // enabled because Input is connected.
  SetInput(kNaN);
  TaskAt(10.0);
  EXPECT_EQ(Sequencer()->enabled, 1);
  EXPECT_EQ(Stages(LOGICS_SEQUENCER_STAGES), "000000");
  // The NaN pass started no hold or delay, so the first real value above ON switches Stage1 at
  // once.
  SetInput(31.0);
  TaskAt(11.0);
  EXPECT_EQ(Stages(LOGICS_SEQUENCER_STAGES), "100000");
}

TEST_F(SequencerBlocksTest, BinarySequencerCombinesBinaryWeightedStages)
{
  // With n stages there are N = 2^n combinations, and e is the chosen one, its lowest bit being
  // Stage1. For n = 2, Type 0 and input 50, the quarters give e = 2, so Stage2 is on and effective
  // is 2 * 100 / 3 = 66.7. For n = 3 and input -1, e ends at 8, which is Stage4's bit, and
  // effective is 114.3. For n = 4 and NaN, e ends at 16, beyond the four stages, so none is on.
  struct
  {
    const char* constants;
    double input;
    const char* stages; // Stage1 .. Stage4
    double effective;
    // Type 0 expects input minus effective, Type 1 effective minus input: 50 - 66.7 = -16.7
    // against 66.7 - 33.4 = 33.3.
    double remaining;
  } cases[] = {
    // n = 2, Type 0: quarters of the range give no stage, Stage1, Stage2,
    // both.
    {R"({"StageNumber":2})", 0.0, "0000", 0.0, 0.0},
    {R"({"StageNumber":2})", 24.9, "0000", 0.0, 24.9},
    {R"({"StageNumber":2})", 25.0, "1000", 100.0 / 3.0, 25.0 - 100.0 / 3.0},
    {R"({"StageNumber":2})", 50.0, "0100", 200.0 / 3.0, 50.0 - 200.0 / 3.0},
    {R"({"StageNumber":2})", 75.0, "1100", 100.0, -25.0},
    {R"({"StageNumber":2})", 99.9, "1100", 100.0, 99.9 - 100.0},
    // n = 2, Type 1: thirds, and at least Stage1.
    {R"({"StageNumber":2,"Type":1})", 0.0, "1000", 100.0 / 3.0, 100.0 / 3.0},
    {R"({"StageNumber":2,"Type":1})", 33.4, "0100", 2.0 * (100.0 / 3.0), 2.0 * (100.0 / 3.0) - 33.4},
    {R"({"StageNumber":2,"Type":1})", 66.7, "1100", 3.0 * (100.0 / 3.0), 3.0 * (100.0 / 3.0) - 66.7},
    // n = 4, Type 0, 50: the eighth sixteenth.
    {R"({"StageNumber":4})", 50.0, "0001", 800.0 / 15.0, 50.0 - 800.0 / 15.0},
    {R"({"StageNumber":4,"Type":2})", 50.0, "0001", 800.0 / 15.0, 50.0 - 800.0 / 15.0},
    // No interval holds a negative demand or one that is not a number: e runs
    // out at N (Type 0) or N - 1 (Type 1).
    {R"({"StageNumber":3})", -1.0, "0001", 800.0 / 7.0, -1.0 - 800.0 / 7.0},
    {R"({"StageNumber":3,"Type":1})", -1.0, "1110", 7.0 * (100.0 / 7.0), 7.0 * (100.0 / 7.0) + 1.0},
    {R"({"StageNumber":4})", kNaN, "0000", 1600.0 / 15.0, kNaN},
    // Full demand: the stages up to n, and exactly 100.
    {R"({"StageNumber":3})", 100.0, "1110", 100.0, 0.0},
    {R"({"StageNumber":9})", 250.0, "1111", 100.0, 0.0},
    // More than four stages count as four.
    {R"({"StageNumber":9})", 50.0, "0001", 800.0 / 15.0, 50.0 - 800.0 / 15.0},
    // One stage or fewer: all off; a fraction truncates.
    {R"({"StageNumber":1})", 80.0, "0000", 0.0, 0.0},
    {R"({"StageNumber":1.9})", 80.0, "0000", 0.0, 0.0},
    {"{}", 80.0, "0000", 0.0, 0.0},
    {R"({"StageNumber":2.9})", 80.0, "1100", 100.0, -20.0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.constants << " input " << c.input);
    // A fresh application per case matters at full demand, which leaves stages above n untouched:
    // "1110" for n = 3 holds only if Stage4 was off before.
    ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_BINARYSEQUENCER, c.constants, false, true));
    SetInput(c.input);
    TaskAt(10.0);
    EXPECT_EQ(Stages(LOGICS_BINARYSEQUENCER_STAGES), c.stages);
    EXPECT_DOUBLE_EQ(Binary()->effective, c.effective);
    // NaN compares unequal even to itself, so EXPECT_DOUBLE_EQ could not confirm it.
    if (std::isnan(c.remaining))
      EXPECT_TRUE(std::isnan(Binary()->remaining));
    else
      EXPECT_DOUBLE_EQ(Binary()->remaining, c.remaining);
  }
}

TEST_F(SequencerBlocksTest, BinarySequencerStageNumberInputAndHeldStages)
{
  // The StageNumber input replaces the constant; values outside any count
  // saturate instead of overflowing.
  struct
  {
    // At input 50, a count of 4 gives e = 8 (Stage4), 3 gives e = 4 (Stage3) and 2 gives e = 2
    // (Stage2). Huge counts act as four, and negative ones or NaN as no stages.
    double stageNumber;
    const char* stages;
  } counts[] = {{4.0, "0001"},    {2.0, "0100"},  {1e300, "0001"},     {INFINITY, "0001"},
                {-1e300, "0000"}, {kNaN, "0000"}, {-INFINITY, "0000"}, {3.0, "0010"}};
  // The constant 1 alone would keep all stages off, so a stage that lights proves the connected
  // input is used. All counts share this application, so each pass must also clear the stage lit
  // before it.
  ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_BINARYSEQUENCER, R"({"StageNumber":1})", false, true, true));
  SetInput(50.0);
  double at = 10.0;
  for (const auto& c : counts)
  {
    SetStageNumber(c.stageNumber);
    TaskAt(at += 1.0);
    EXPECT_EQ(Stages(LOGICS_BINARYSEQUENCER_STAGES), c.stages) << "StageNumber " << c.stageNumber;
  }

  // Full demand leaves the stages above n as they were.
  SetStageNumber(3.0);
  // A negative demand is the way to light Stage4 while n is 3, since e runs out at 8.
  SetInput(-1.0);
  TaskAt(at += 1.0);
  EXPECT_EQ(Stages(LOGICS_BINARYSEQUENCER_STAGES), "0001");
  // Stages 1 to 3 come on and Stage4 keeps its state from the pass before, hence "1111" where a
  // fresh application gives "1110".
  SetInput(100.0);
  TaskAt(at += 1.0);
  EXPECT_EQ(Stages(LOGICS_BINARYSEQUENCER_STAGES), "1111");

  // Without Input nothing changes.
  ASSERT_NO_FATAL_FAILURE(Start(LOGICS_TYPE_BINARYSEQUENCER, R"({"StageNumber":4})", false, false));
  TaskAt(10.0);
  EXPECT_EQ(Stages(LOGICS_BINARYSEQUENCER_STAGES), "0000");
  EXPECT_DOUBLE_EQ(Binary()->effective, 0.0);
}

// The conversion needs no application, so this is a plain TEST without the fixture.
TEST(SequencerStageCount, TruncatesAndSaturates)
{
  struct
  {
    // Converting a double outside the int32_t range is undefined in C++, so the function has to
    // clamp first. Truncation goes toward zero, -2.9 giving -2 and not -3. Both int32_t limits are
    // exact as doubles, so the last two rows sit right on the edges.
    double value;
    int32_t want;
  } cases[] = {{0.0, 0},
               {2.9, 2},
               {-2.9, -2},
               {kNaN, 0},
               {1e300, INT32_MAX},
               {-1e300, INT32_MIN},
               {2147483647.0, INT32_MAX},
               {-2147483648.0, INT32_MIN}};
  for (const auto& c : cases)
    EXPECT_EQ(Logics_BinarySequencer_StageCount(c.value), c.want) << c.value;
}

} // namespace
