// The Dimmer inside real applications: each case loads a ".logic" document
// whose plain BooleanInput and DecimalInput blocks feed the inputs the case
// names, then sets their values and runs the application's task at the times of
// a scripted clock. Ramps use the default range 10..100 over 5 s (18 per
// second) so every level is exact.
#include "Libs/Logics/Blocks/Logics/DimmerBlock.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace
{

// Source blocks take the ids 1 to 15 from kInputs, so the dimmer's id must stay outside that
// range.
constexpr uint32_t kDimmer = 30;
// As Step::delay or as the max of a limits case this means "not given". As the input of a limits
// case it is a real value that is fed to the dimmer.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every input, with the id of the source block that feeds it when connected.
const struct
{
  // The position in the table fixes the id: Push is 1 and Speed is 15. The dec flag chooses both
  // the type of the source block and the type of its wire.
  const char* name;
  bool dec;
} kInputs[] = {{"Push", false},      {"Toogle", false},  {"Up", false},      {"Down", false},     {"SetMax", false},
               {"SetMin", false},    {"SetLast", false}, {"SetOff", false},  {"SetInput", false}, {"HoldInput", false},
               {"TempInput", false}, {"Input", true},    {"MaxValue", true}, {"MinValue", true},  {"Speed", true}};

// Callers subtract 1 from the result to index kInputs, so the name must be one from the table; an
// unknown name marks the test as failed.
uint32_t SourceOf(const char* input)
{
  for (uint32_t i = 0; i < std::size(kInputs); i++)
  {
    if (strcmp(kInputs[i].name, input) == 0)
      return i + 1;
  }
  ADD_FAILURE() << "no input " << input;
  return 0;
}

struct Set
{
  // The input must also be listed in the scenario's inputs, since only those get a source block. A
  // source keeps its value until a later step sets it again.
  const char* input;
  double value;
};

// One pass: the source values to set first, then what Output (and Delay, unless
// it is not a number) must be after it.
struct Step
{
  // Time of the pass in seconds. Ramps grow with the time between passes, so the spacing of the
  // steps decides the levels: 1 s moves 18 on the default range, 0.5 s moves 9.
  double at;
  std::vector<Set> set;
  double output;
  double delay = kNaN;
};

struct Scenario
{
  const char* what;
  const char* constants;
  // Only these inputs are wired. The rest stay unconnected, which the dimmer treats differently
  // from a connected 0: without MaxValue here, its constant applies.
  std::vector<const char*> inputs;
  std::vector<Step> steps;
};

class DimmerBlockTest : public BlockTest
{
protected:
  DimmerBlockTest() : BlockTest(1'000) {}
  void RegisterFamily() override { m_Families.Add({LOGICS_TYPE_DIMMER}, Logics_DimmerBlock_Register); }

  // Builds one source block and one wire per named input, adds the dimmer with those wires and
  // loads the whole as a new application. Tests call it repeatedly, and each call begins with a
  // dimmer in its initial state.
  void Start(const char* constants, const std::vector<const char*>& inputs)
  {
    std::vector<std::string> blocks;
    std::vector<std::string> wires;
    for (const char* input : inputs)
    {
      uint32_t source = SourceOf(input);
      bool dec = kInputs[source - 1].dec;
      blocks.push_back(dec ? Block(source, LOGICS_TYPE_DECIMALINPUT, R"({"Scope":0})")
                           : Block(source, LOGICS_TYPE_BOOLEANINPUT));
      wires.push_back(Wire(dec ? "DEC" : "BOOL", input, source, "Output"));
    }
    blocks.push_back(Block(kDimmer, LOGICS_TYPE_DIMMER, constants, wires));
    ASSERT_NO_FATAL_FAILURE(LoadApp(blocks, "d1330000-0000-4000-8000-000000000307"));
    ASSERT_NE(Dimmer(), nullptr);
  }
  // Looked up on each use and not stored, because Start replaces the application and a pointer
  // from before it would no longer belong to the current dimmer.
  Logics_Dimmer* Dimmer()
  {
    LogicBlock* block = Logic_GetBlock(m_App, kDimmer);
    return block != nullptr ? (Logics_Dimmer*)block->instance : nullptr;
  }
  void SetSource(const char* input, double value)
  {
    uint32_t source = SourceOf(input);
    if (kInputs[source - 1].dec)
      SetDec(source, value);
    else
      SetBool(source, (uint8_t)value);
  }
  void Run(const Scenario& scenario)
  {
    SCOPED_TRACE(scenario.what);
    ASSERT_NO_FATAL_FAILURE(Start(scenario.constants, scenario.inputs));
    for (const Step& step : scenario.steps)
    {
      // All values of a step are set before its single pass, so the dimmer sees them change
      // together. That matters where Input and SetInput rise in the same step.
      for (const Set& set : step.set)
        SetSource(set.input, set.value);
      TaskAt(step.at);
      // A mismatch does not stop the scenario, so the later steps still run and show how the level
      // goes on from there.
      EXPECT_DOUBLE_EQ(Dimmer()->output, step.output) << "Output at " << step.at;
      if (!std::isnan(step.delay))
      {
        EXPECT_DOUBLE_EQ(Dimmer()->delayLeft, step.delay) << "Delay at " << step.at;
      }
    }
  }
};

TEST_F(DimmerBlockTest, RegistersWithItsNameAndReadsItsConstants)
{
  const LogicBlockType* entry = LogicBlockType_Find(LOGICS_TYPE_DIMMER);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->name, "Dimmer");
  EXPECT_EQ(entry->initialize, Logics_Dimmer_Initialize);

  ASSERT_NO_FATAL_FAILURE(Start("{}", {}));
  EXPECT_DOUBLE_EQ(Dimmer()->maxValue, 100.0);
  EXPECT_DOUBLE_EQ(Dimmer()->minValue, 10.0);
  EXPECT_DOUBLE_EQ(Dimmer()->offValue, 0.0);
  EXPECT_DOUBLE_EQ(Dimmer()->speed, 5.0);
  EXPECT_DOUBLE_EQ(Dimmer()->delay, 1.0);
  // MinValue is given as text and still reads as the number 20.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"MaxValue":80,"MinValue":"20","OffValue":5,"Speed":2.5,"Delay":-3})", {}));
  EXPECT_DOUBLE_EQ(Dimmer()->maxValue, 80.0);
  EXPECT_DOUBLE_EQ(Dimmer()->minValue, 20.0);
  EXPECT_DOUBLE_EQ(Dimmer()->offValue, 5.0);
  EXPECT_DOUBLE_EQ(Dimmer()->speed, 2.5);
  EXPECT_DOUBLE_EQ(Dimmer()->delay, 0.0) << "a negative delay becomes 0";

  // Nothing connected: the level stays at the off level and every output stays
  // put.
  for (double at : {1.0, 2.0, 30.0})
    TaskAt(at);
  EXPECT_DOUBLE_EQ(Dimmer()->output, 5.0) << "limited to the off level";
  EXPECT_EQ(Dimmer()->active, 0);
  EXPECT_DOUBLE_EQ(Dimmer()->delayLeft, 0.0);

  void* out = nullptr;
  LogicBlock* block = Logic_GetBlock(m_App, kDimmer);
  // A lookup returns 1 only when both the value type and the name fit. Output is therefore not
  // found as a BOOL, nor Push as a DEC, and the misspelt "Toogle" is the real name, so "Toggle"
  // finds nothing.
  for (const char* name : {"Output", "Delay"})
    EXPECT_EQ(LogicBlock_GetOutput(block, "DEC", name, &out), 1) << name;
  for (const char* name : {"Active", "AtMax", "AtMin"})
    EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", name, &out), 1) << name;
  EXPECT_EQ(LogicBlock_GetOutput(block, "BOOL", "Output", &out), 0);
  EXPECT_EQ(LogicBlock_GetOutput(block, "DEC", "Level", &out), 0);
  void** slot = nullptr;
  EXPECT_EQ(LogicBlock_GetInput(block, "DEC", "Push", &slot), 0);
  EXPECT_EQ(LogicBlock_GetInput(block, "BOOL", "Toggle", &slot), 0);
}

// In the held press from 50, the press is recognised as long at 11.0, then the level falls to 32
// at 12.0 and 14 at 13.0. At 13.5 it would be 14 - 9 = 5, which is held at the minimum 10. The
// rest counts from the pass at 14.0, so 0.5 s is left at 14.5. The pass at 15.5 only starts the
// clock of the upward ramp, and 16.5 is the first to show a gain, 10 + 18 = 28.
TEST_F(DimmerBlockTest, PushTogglesOnShortPressesAndRampsWhileHeld)
{
  // In the first scenario the press at 10.0 has 0.6 s of the 1 s Delay left at 10.4. The release
  // at 10.5 comes before it runs out, so the press is short and opens a 0.5 s window for a second
  // press. At 10.8 there is 0.2 s left, and at 11.0 the toggle happens. The delay still reads 0.2
  // on that pass and falls to 0 on the next.
  const Scenario scenarios[] = {
    {"a short press switches on to MinValue once the double-press window has "
     "passed, the next one "
     "switches off",
     "{}",
     {"Push"},
     {{10.0, {{"Push", 1}}, 0.0},
      {10.4, {}, 0.0, 0.6},
      {10.5, {{"Push", 0}}, 0.0, 0.0},
      {10.8, {}, 0.0, 11.0 - 10.8},
      {11.0, {}, 10.0, 11.0 - 10.8},
      {11.5, {}, 10.0, 0.0},
      {20.0, {{"Push", 1}}, 10.0},
      {20.2, {{"Push", 0}}, 10.0},
      {20.7, {}, 0.0},
      {30.0, {{"Push", 1}}, 0.0},
      {30.2, {{"Push", 0}}, 0.0},
      {30.7, {}, 10.0}}},
    {"a short press remembers the level it switches off and returns to it",
     "{}",
     {"Push", "SetInput", "Input"},
     {{1.0, {{"Input", 50}, {"SetInput", 1}}, 50.0},
      {10.0, {{"Push", 1}}, 50.0},
      {10.2, {{"Push", 0}}, 50.0},
      {10.7, {}, 0.0},
      {20.0, {{"Push", 1}}, 0.0},
      {20.2, {{"Push", 0}}, 0.0},
      {20.7, {}, 50.0}}},
    {"a held press from 50 recognises the long press after 1 s, ramps down "
     "18/s to the minimum, rests "
     "1 s and ramps back up",
     "{}",
     {"Push", "SetInput", "Input"},
     {{1.0, {{"Input", 50}, {"SetInput", 1}}, 50.0},
      {10.0, {{"Push", 1}}, 50.0},
      {10.5, {}, 50.0, 0.5},
      {11.0, {}, 50.0, 0.0},
      {12.0, {}, 32.0},
      {13.0, {}, 14.0},
      {13.5, {}, 10.0},
      {14.0, {}, 10.0, 0.0},
      {14.5, {}, 10.0, 0.5},
      {15.0, {}, 10.0},
      {15.5, {}, 10.0},
      {16.5, {}, 28.0},
      {21.5, {}, 100.0},
      {22.0, {}, 100.0},
      {23.0, {}, 100.0},
      {23.5, {}, 100.0},
      {24.5, {}, 82.0},
      // A release after a long press neither toggles nor opens a window.
      {25.0, {{"Push", 0}}, 82.0},
      {30.0, {}, 82.0, 0.0}}},
    {"a second press inside the window cancels the toggle and reverses the "
     "ramp",
     "{}",
     {"Push", "SetInput", "Input"},
     {{1.0, {{"Input", 50}, {"SetInput", 1}}, 50.0},
      {10.0, {{"Push", 1}}, 50.0},
      {10.3, {{"Push", 0}}, 50.0},
      {10.5, {{"Push", 1}}, 50.0},
      {11.0, {}, 50.0, 0.5},
      {11.5, {}, 50.0},
      {12.5, {}, 68.0},
      // The direction is kept across presses: the next long press goes up
      // again.
      {13.0, {{"Push", 0}}, 68.0},
      {20.0, {{"Push", 1}}, 68.0},
      {21.0, {}, 68.0},
      {22.0, {}, 86.0}}},
    {"a first long press at the off level waits, rests at the minimum and "
     "then ramps up",
     "{}",
     {"Push"},
     {{10.0, {{"Push", 1}}, 0.0},
      {11.0, {}, 0.0},
      {11.5, {}, 0.0, 0.5},
      {12.0, {}, 0.0},
      {12.5, {}, 0.0},
      {13.0, {}, 10.0},
      {14.0, {}, 28.0}}},
    {"only the value 1 is a press", "{}", {"Push"}, {{10.0, {{"Push", 2}}, 0.0}, {12.0, {}, 0.0}, {14.0, {}, 0.0}}},
    {"Delay 0 recognises every press as long, so Push never toggles",
     R"({"Delay":0})",
     {"Push"},
     {{10.0, {{"Push", 1}}, 0.0}, {10.1, {{"Push", 0}}, 0.0}, {12.0, {}, 0.0}}},
  };
  // Every scenario loads its own application, so neither the ramp direction nor the remembered
  // level carries over. A failed load ends only that Run, and the next scenario still gets its
  // turn.
  for (const Scenario& scenario : scenarios)
    Run(scenario);
}

// When several commands are true in one pass, the later step decides. SetMax is still 1 at 2.0,
// yet SetOff brings the level to 0. At 5.0 HoldInput overrides SetLast with 42, and once it drops
// at 7.0 the still active SetLast returns the level to 10. HoldInput follows Input on each pass,
// while SetInput and TempInput take it on their rise, so the 80 at 3.0 leaves TempInput's 70 in
// place.
TEST_F(DimmerBlockTest, CommandInputsRampJumpAndFollowInLaterStepsWinning)
{
  // The second Down press starts from 32 and reaches 14 after 1 s. Steps of 0.125 s take 2.25
  // each, so 11.75 follows, then 9.5, which rests at 10. Another 2.25 gives 7.75, still between
  // off and minimum, so it rests again. Only the full second to 22.375 lands below off, at -8, and
  // switches off. With range 20..60 and Speed 2 the rate is 40 / 2 = 20 per second, hence 30 after
  // half a second.
  const Scenario scenarios[] = {
    {"Up held 2 s from 10 reaches 46, the first pass only starting the "
     "clock, and never passes max",
     "{}",
     {"Up", "SetInput", "Input"},
     {{1.0, {{"Input", 10}, {"SetInput", 1}}, 10.0},
      {5.0, {{"Up", 1}}, 10.0},
      {6.0, {}, 28.0},
      {7.0, {}, 46.0},
      {10.0, {}, 100.0},
      {11.0, {}, 100.0},
      // A new rise restarts the clock: the pause is not ramped.
      {12.0, {{"Up", 0}}, 100.0}}},
    {"Down ramps down; a step that ends between off and min rests at min, "
     "one that ends below off "
     "switches off",
     "{}",
     {"Down", "SetInput", "Input"},
     {{1.0, {{"Input", 50}, {"SetInput", 1}}, 50.0},
      {5.0, {{"Down", 1}}, 50.0},
      {6.0, {}, 32.0},
      {6.5, {{"Down", 0}}, 32.0},
      {20.0, {{"Down", 1}}, 32.0},
      {21.0, {}, 14.0},
      {21.125, {}, 11.75},
      {21.25, {}, 10.0},
      {21.375, {}, 10.0},
      {22.375, {}, 0.0}}},
    {"connected MaxValue, MinValue and Speed replace the constants: 20..60 "
     "over 2 s",
     "{}",
     {"Up", "MaxValue", "MinValue", "Speed", "SetInput", "Input"},
     {{1.0, {{"MaxValue", 60}, {"MinValue", 20}, {"Speed", 2}, {"Input", 20}, {"SetInput", 1}}, 20.0},
      {5.0, {{"Up", 1}}, 20.0},
      {5.5, {}, 30.0},
      {6.0, {}, 40.0},
      {8.0, {}, 60.0}}},
    {"a Speed of 0 ramps to max at once", R"({"Speed":0})", {"Up"}, {{5.0, {{"Up", 1}}, 0.0}, {6.0, {}, 100.0}}},
    {"a Speed of 0 over an empty range is not a number, which becomes 0",
     R"({"Speed":0})",
     {"Up", "MaxValue", "MinValue"},
     {{5.0, {{"Up", 1}, {"MaxValue", 10}, {"MinValue", 10}}, 0.0}, {6.0, {}, 0.0}}},
    {"Toogle toggles on each rise only",
     "{}",
     {"Toogle"},
     {{1.0, {{"Toogle", 1}}, 10.0}, {2.0, {}, 10.0}, {3.0, {{"Toogle", 0}}, 10.0}, {4.0, {{"Toogle", 1}}, 0.0}}},
    {"SetMax, SetMin, SetLast and SetOff act on every pass, the later one "
     "winning",
     "{}",
     {"SetMax", "SetMin", "SetLast", "SetOff", "HoldInput", "Input"},
     {{1.0, {{"SetMax", 1}}, 100.0},
      {2.0, {{"SetOff", 1}}, 0.0},
      {3.0, {{"SetMax", 0}, {"SetOff", 0}, {"SetMin", 1}}, 10.0},
      {4.0, {{"SetMin", 0}, {"SetLast", 1}}, 10.0},
      // HoldInput comes after SetLast.
      {5.0, {{"Input", 42}, {"HoldInput", 1}}, 42.0},
      {6.0, {{"Input", 43}}, 43.0},
      {7.0, {{"HoldInput", 0}, {"Input", 44}}, 10.0}}},
    {"SetInput takes Input on its rise only",
     "{}",
     {"SetInput", "Input"},
     {{1.0, {{"Input", 40}, {"SetInput", 1}}, 40.0},
      {2.0, {{"Input", 60}}, 40.0},
      {3.0, {{"SetInput", 0}}, 40.0},
      {4.0, {{"SetInput", 1}}, 60.0}}},
    {"TempInput shows Input while true and restores the level from before",
     "{}",
     {"TempInput", "SetInput", "Input"},
     {{1.0, {{"Input", 50}, {"SetInput", 1}}, 50.0},
      {2.0, {{"Input", 70}, {"TempInput", 1}}, 70.0},
      {3.0, {{"Input", 80}}, 70.0},
      {4.0, {{"TempInput", 0}}, 50.0},
      {5.0, {}, 50.0}}},
    {"the inputs that take Input do nothing without it",
     "{}",
     {"SetInput", "HoldInput", "TempInput"},
     {{1.0, {{"SetInput", 1}, {"HoldInput", 1}, {"TempInput", 1}}, 0.0}, {2.0, {{"TempInput", 0}}, 0.0}}},
  };
  for (const Scenario& scenario : scenarios)
    Run(scenario);
}

TEST_F(DimmerBlockTest, LimitsAndFlagsOfTheLevel)
{
  // A level at or below OffValue becomes OffValue, and one between it and the minimum is lifted to
  // the minimum: 3 gives 10, but 0 and -5 give 0. With OffValue 20 the minimum is 20 too, so 15
  // gives 20.
  struct
  {
    const char* constants;
    double input;
    double max; // connected MaxValue, unless not a number
    double want;
    // The flags are judged on the limited output. active means above OffValue, so 20 with OffValue
    // 20 is at the minimum but not active. When the maximum 5 is raised to the minimum 10, the
    // output 10 sets atMax and atMin together.
    uint8_t atMax, atMin, active;
  } cases[] = {
    {"{}", 3.0, kNaN, 10.0, 0, 1, 1},
    {"{}", 0.0, kNaN, 0.0, 0, 0, 0},
    {"{}", -5.0, kNaN, 0.0, 0, 0, 0},
    {"{}", 55.5, kNaN, 55.5, 0, 0, 1},
    {"{}", 150.0, kNaN, 100.0, 1, 0, 1},
    {"{}", kNaN, kNaN, 0.0, 0, 0, 0},
    {"{}", INFINITY, kNaN, 100.0, 1, 0, 1},
    // An OffValue above MinValue lifts the minimum to it.
    {R"({"OffValue":20,"MinValue":10})", 15.0, kNaN, 20.0, 0, 1, 0},
    {R"({"OffValue":20,"MinValue":10})", 25.0, kNaN, 25.0, 0, 0, 1},
    {R"({"OffValue":20,"MinValue":10})", kNaN, kNaN, 20.0, 0, 1, 0},
    // A maximum below the minimum is raised to it.
    {"{}", 50.0, 5.0, 10.0, 1, 1, 1},
    {"{}", 50.0, 70.0, 50.0, 0, 0, 1},
  };
  for (const auto& c : cases)
  {
    // MaxValue is wired only for cases that give one, because a connected input replaces the
    // constant and would hide the default of 100.
    std::vector<const char*> inputs = {"HoldInput", "Input"};
    if (!std::isnan(c.max))
      inputs.push_back("MaxValue");
    ASSERT_NO_FATAL_FAILURE(Start(c.constants, inputs));
    // HoldInput copies Input into the level on every pass, so a single pass is enough to put any
    // value before the limits.
    SetSource("HoldInput", 1);
    SetSource("Input", c.input);
    if (!std::isnan(c.max))
      SetSource("MaxValue", c.max);
    TaskAt(1.0);
    SCOPED_TRACE(testing::Message() << c.constants << " input " << c.input << " max " << c.max);
    EXPECT_DOUBLE_EQ(Dimmer()->output, c.want);
    EXPECT_EQ(Dimmer()->atMax, c.atMax);
    EXPECT_EQ(Dimmer()->atMin, c.atMin);
    EXPECT_EQ(Dimmer()->active, c.active);
  }
}

} // namespace
