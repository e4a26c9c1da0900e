// The signal conditioning blocks inside real applications: each is loaded from a ".logic" document,
// fed by source blocks whose values the test sets, and worked by the task worker on a scripted
// monotonic clock. The filter's output survives a reload through its storage file.
#include "Libs/Logics/Blocks/Math/SignalConditioning.h"

#include "Libs/WAllocator.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>
#include <filesystem>
#include <limits>

namespace
{

constexpr uint32_t kSource = 708;  // the engine tests' DEC source: "Output" from "Value"
constexpr uint32_t kSwitch = 2;    // BooleanInput with no scope: a plain BOOL value

class SignalConditioningTest : public BlockTest
{
protected:
  void RegisterFamily() override { m_Families.Add({709u, 710u, 714u}, Logics_SignalConditioning_Register); }
};

/* ------------------------------------------------------------ AnalogFilter */

// One filtering step in the block's own operation order.
double FilterStep(double output, double input, double dt, double level, double threshold, double aggression)
{
  double e = input - output;
  double used = threshold > std::fabs(e) ? level + aggression : level;
  double strength = (dt + 1.0) * used;
  return output + e / (strength + 1.0);
}

TEST_F(SignalConditioningTest, FilterHoldsItsRestoredOutputThroughStartupThenFiltersByElapsedSeconds)
{
  WriteFileText("storage/" + BlockUUID(2) + ".json", "{\"output\": 2.0}");
  LoadApp({Block(1, kSource, R"({"Value":7})"), Block(2, 714, "{}", {Wire("DEC", "Input", 1, "Output")}),
           Block(3, 714)});
  EXPECT_EQ(Dec(2), 2.0);
  // The startup time runs from the first pass: ten seconds without a move. Then the first
  // filtering run has no elapsed time and moves a step of 5 by exactly 1/21 of it.
  for (double t = 100.0; t < 110.0; t += 1.0)
  {
    RunAt(t);
    ASSERT_EQ(Dec(2), 2.0) << t;
  }
  // Later runs count their elapsed seconds; a small step is filtered with level and aggression, a
  // large one with the level alone.
  RunAt(110.0);
  EXPECT_EQ(Dec(2), 2.0 + 5.0 / 21.0);
  struct
  {
    double input;
    double dt;
  } runs[] = {{7.0, 1.0}, {7.0, 1.0}, {60.0, 1.0}, {60.0, 3.0}};
  double want = 2.0 + 5.0 / 21.0, t = 110.0;
  for (const auto& run : runs)
  {
    t += run.dt;
    SetDec(1, run.input);
    RunAt(t);
    want = FilterStep(want, run.input, run.dt, 10.0, 10.0, 10.0);
    ASSERT_EQ(Dec(2), want) << t;
  }
  EXPECT_EQ(Dec(2, "Strength"), 4.0 * 10.0);
  // A filter without its input does nothing at all.
  EXPECT_EQ(Dec(3), 0.0);
  EXPECT_EQ(Dec(3, "Strength"), 0.0);
  EXPECT_FALSE(std::filesystem::exists("storage/" + BlockUUID(3) + ".json"));

  // Every tick stores the output (deferred); a reload starts from it and holds it through startup.
  LoadApp({Block(1, kSource, R"({"Value":60})"), Block(2, 714, "{}", {Wire("DEC", "Input", 1, "Output")})});
  EXPECT_EQ(Dec(2), want);
  RunAt(200.0);
  RunAt(205.0);
  EXPECT_EQ(Dec(2), want);
}

TEST_F(SignalConditioningTest, FilterBypassAndConnectedTuningInputs)
{
  LoadApp({Block(1, kSource), Block(2, kSwitch), Block(3, kSource, R"({"Value":1})"),
           Block(4, 714, R"({"StartupTime":2,"Threshold":"x","Level":"4"})",
                 {Wire("DEC", "Input", 1, "Output"), Wire("BOOL", "Bypass", 2, "Output")}),
           Block(5, 714, R"({"StartupTime":0})",
                 {Wire("DEC", "Input", 1, "Output"), Wire("DEC", "Level", 3, "Output"),
                  Wire("DEC", "Threshold", 3, "Output"), Wire("DEC", "Aggression", 3, "Output")})});
  struct
  {
    double t;
    double input;
    bool bypass;
    double bypassed; // block 4
  } runs[] = {
    {100.0, 3.0, true, 0.0},    // both start
    {101.0, 3.0, true, 0.0},    // bypass waits for the startup time too
    {102.0, -40.0, true, -40.0},
    {103.0, 1e6, true, 1e6},
    // Bypass off: the constants "x" and "4" read as the default 10 and as 4.
    {104.0, 1e6 + 10.0, false, FilterStep(1e6, 1e6 + 10.0, 1.0, 4.0, 10.0, 10.0)},
  };
  // Block 5 filters from its first run with level, threshold and aggression 1 from the inputs.
  double tuned = 0.0, last = 0.0;
  for (const auto& run : runs)
  {
    SetDec(1, run.input);
    SetBool(2, run.bypass);
    RunAt(run.t);
    EXPECT_EQ(Dec(4), run.bypassed) << run.t;
    if (run.t > 100.0)
      tuned = FilterStep(tuned, run.input, last > 0.0 ? run.t - last : 0.0, 1.0, 1.0, 1.0);
    if (run.t > 100.0)
      last = run.t;
    EXPECT_EQ(Dec(5), tuned) << run.t;
  }
  SetDec(3, 5.0);
  RunAt(106.0);
  EXPECT_EQ(Dec(5), FilterStep(tuned, 1e6 + 10.0, 2.0, 5.0, 5.0, 5.0));
  EXPECT_EQ(Dec(5, "Strength"), 3.0 * 5.0);
}

TEST_F(SignalConditioningTest, FilterRecoversFromAnInputThatIsNotANumber)
{
  LoadApp({Block(1, kSource, R"({"Value":4})"), Block(2, kSwitch),
           Block(3, 714, R"({"StartupTime":0})",
                 {Wire("DEC", "Input", 1, "Output"), Wire("BOOL", "Bypass", 2, "Output")})});
  RunAt(100.0);
  RunAt(100.0);
  double held = Dec(3);
  SetDec(1, std::nan(""));
  RunAt(101.0);
  EXPECT_EQ(Dec(3), held) << "a non-number is skipped";
  SetBool(2, true);
  RunAt(102.0);
  EXPECT_TRUE(std::isnan(Dec(3))) << "bypass passes it through";
  SetBool(2, false);
  SetDec(1, 8.0);
  RunAt(103.0);
  EXPECT_EQ(Dec(3), 8.0) << "the filter starts again from the input";
}

/* ------------------------------------------------------------ Damper */

TEST_F(SignalConditioningTest, DamperFollowsAtSpanPerTimeInBothDirections)
{
  LoadApp({Block(1, kSource, R"({"Value":0})"),
           Block(2, 709, R"({"Span":10,"Time":60})", {Wire("DEC", "Input", 1, "Output")})});
  RunAt(1000.0); // the first run only notes the time
  SetDec(1, 20.0);
  const double rate = 10.0 / 60.0;
  struct
  {
    double t;
    double input;
    double want;
  } runs[] = {
    {1030.0, 20.0, 30.0 * rate},
    {1060.0, 20.0, 30.0 * rate + 30.0 * rate},
    {1120.0, 20.0, 20.0}, // 60 s more would pass 20: it stops there
    {1150.0, 20.0, 20.0},
    {1156.0, 0.0, 20.0 - 6.0 * rate},
    {1300.0, 0.0, 0.0},
  };
  for (const auto& run : runs)
  {
    SetDec(1, run.input);
    RunAt(run.t);
    EXPECT_EQ(Dec(2), run.want) << run.t;
  }
}

TEST_F(SignalConditioningTest, DamperSetPauseAndAZeroSpanOrTime)
{
  LoadApp({Block(1, kSource, R"({"Value":0})"), Block(2, kSwitch), Block(3, kSwitch),
           Block(4, kSource, R"({"Value":1})"), Block(5, kSource, R"({"Value":1})"),
           Block(6, 709, "{}",
                 {Wire("DEC", "Input", 1, "Output"), Wire("BOOL", "Set", 2, "Output"),
                  Wire("BOOL", "Pause", 3, "Output"), Wire("DEC", "Span", 4, "Output"),
                  Wire("DEC", "Time", 5, "Output")})});
  RunAt(10.0);
  SetDec(1, 50.0);
  SetBool(2, true);
  RunAt(11.0);
  EXPECT_EQ(Dec(6), 50.0) << "Set jumps to the input";
  SetBool(2, false);
  SetDec(1, 40.0);
  RunAt(12.0);
  EXPECT_EQ(Dec(6), 48.0) << "the run after Set counts from the last moving run";
  SetBool(3, true);
  RunAt(20.0);
  EXPECT_EQ(Dec(6), 48.0) << "Pause holds";
  SetBool(3, false);
  RunAt(21.0);
  EXPECT_EQ(Dec(6), 47.0) << "and the pause time is not made up";
  // Span 4 per 2 s from the inputs.
  SetDec(4, 4.0);
  SetDec(5, 2.0);
  RunAt(22.0);
  EXPECT_EQ(Dec(6), 45.0);
  SetDec(5, 0.0);
  SetDec(1, -7.0);
  RunAt(23.0);
  EXPECT_EQ(Dec(6), -7.0) << "a time of 0 passes the input through";
  SetDec(5, 2.0);
  SetDec(4, 0.0);
  SetDec(1, 9.0);
  RunAt(24.0);
  EXPECT_EQ(Dec(6), 9.0) << "a span of 0 too";
  // A negative span still moves towards the input, never away from it; the runs that passed the
  // input through did not move the last run time.
  SetDec(4, -4.0);
  SetDec(1, 0.0);
  RunAt(25.0);
  EXPECT_EQ(Dec(6), 3.0) << "six in the three seconds since the last moving run";
  RunAt(35.0);
  EXPECT_EQ(Dec(6), 0.0);
  // An input that is not a number holds the output where it is, and so does Set with it.
  SetDec(1, 6.0);
  RunAt(36.0);
  EXPECT_EQ(Dec(6), 2.0);
  SetDec(1, std::nan(""));
  RunAt(37.0);
  RunAt(40.0);
  EXPECT_EQ(Dec(6), 2.0);
  SetDec(1, 6.0);
  RunAt(41.0);
  EXPECT_EQ(Dec(6), 4.0) << "the time without a number is not made up";
  SetDec(1, std::nan(""));
  SetBool(2, true);
  RunAt(42.0);
  EXPECT_EQ(Dec(6), 0.0) << "a non-number output becomes 0";
}

TEST_F(SignalConditioningTest, DamperWithoutInputOnlyKeepsItsOutputANumber)
{
  LoadApp({Block(1, 709, R"({"Span":"fast","Time":0})")});
  RunAt(1.0);
  RunAt(2.0);
  EXPECT_EQ(Dec(1), 0.0);
}

/* ------------------------------------------------------------ AnalogScaler */

TEST_F(SignalConditioningTest, ScalerInterpolatesAndSaturatesAlongItsCurve)
{
  struct Case
  {
    const char* curve; // the constant's JSON value
    double input;
    double output;
    bool error, high, low;
  } cases[] = {
    {R"("0>4;100>20")", 50.0, 12.0, false, false, false},
    {R"("0>4;100>20")", -10.0, 4.0, false, false, true},
    {R"("0>4;100>20")", 0.0, 4.0, false, false, false},
    {R"("0>4;100>20")", 100.0, 20.0, false, false, false},
    {R"("0>4;100>20")", 150.0, 20.0, false, true, false},
    {R"("0>4;100>20")", 25.0, (20.0 - 4.0) * (25.0 - 0.0) / (100.0 - 0.0) + 4.0, false, false, false},
    // Points are sorted by x whatever their order in the text; falling segments work too.
    {R"("100>20;-50>0;0>4;60>-8")", 30.0, (-8.0 - 4.0) * (30.0 - 0.0) / (60.0 - 0.0) + 4.0, false, false, false},
    {R"("100>20;-50>0;0>4;60>-8")", -25.0, 2.0, false, false, false},
    {R"("100>20;-50>0;0>4;60>-8")", 80.0, 6.0, false, false, false},
    {R"("  1.5>2e1")", 3.0, 20.0, false, true, false},
    // An input that is not a number finds no point.
    {R"("0>4;100>20")", std::nan(""), 0.0, true, false, false},
  };
  std::vector<std::string> blocks;
  for (uint32_t i = 0; i < std::size(cases); i++)
  {
    blocks.push_back(Block(2 * i + 1, kSource));
    blocks.push_back(Block(2 * i + 2, 710, std::string("{\"Curve\":") + cases[i].curve + "}",
                           {Wire("DEC", "Input", 2 * i + 1, "Output")}));
  }
  LoadApp(blocks);
  for (uint32_t i = 0; i < std::size(cases); i++)
    SetDec(2 * i + 1, cases[i].input);
  RunAt(1.0);
  for (uint32_t i = 0; i < std::size(cases); i++)
  {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.curve) + " at " + std::to_string(c.input));
    EXPECT_EQ(Dec(2 * i + 2), c.output);
    EXPECT_EQ(Bool(2 * i + 2, "Error"), c.error);
    EXPECT_EQ(Bool(2 * i + 2, "SaturatedHigh"), c.high);
    EXPECT_EQ(Bool(2 * i + 2, "SaturatedLow"), c.low);
  }
}

TEST_F(SignalConditioningTest, ABadCurveIsAnErrorOnEveryRunWhateverTheInput)
{
  const char* curves[] = {R"("0>4;abc;100>20")", R"("0>4;0>8;100>20")", R"("")", R"("0>4;100>20;")",
                          R"("0>4;nan>3")", R"("0>inf")", "12", R"(["0>4"])"};
  std::vector<std::string> blocks;
  for (uint32_t i = 0; i < std::size(curves); i++)
  {
    blocks.push_back(Block(2 * i + 1, kSource));
    blocks.push_back(Block(2 * i + 2, 710, std::string("{\"Curve\":") + curves[i] + "}",
                           {Wire("DEC", "Input", 2 * i + 1, "Output")}));
  }
  blocks.push_back(Block(100, 710, R"({"Curve":"0>abc"})"));
  LoadApp(blocks);
  double t = 1.0;
  for (double input : {-10.0, 0.0, 50.0, 150.0})
  {
    for (uint32_t i = 0; i < std::size(curves); i++)
      SetDec(2 * i + 1, input);
    RunAt(t++);
    for (uint32_t i = 0; i < std::size(curves); i++)
    {
      SCOPED_TRACE(std::string(curves[i]) + " at " + std::to_string(input));
      EXPECT_TRUE(Bool(2 * i + 2, "Error"));
      EXPECT_EQ(Dec(2 * i + 2), 0.0);
    }
  }
  // Without its input the block does nothing, not even report its curve.
  EXPECT_FALSE(Bool(100, "Error"));
}

TEST_F(SignalConditioningTest, ABadPieceKeepsTheGoodPointsInOrder)
{
  LinkedList points;
  LinkedList_Initialize(&points);
  EXPECT_EQ(Logics_AnalogScaler_ParseCurve("100>20;abc;0>4;0>9;50>1", &points), 1);
  std::vector<std::pair<double, double>> got;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&points); node != nullptr; node = node->next)
  {
    auto* point = (Logics_ScalerPoint*)node->value;
    got.push_back({point->x, point->y});
    WAllocator_Free(point);
  }
  LinkedList_Dispose(&points);
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{0, 4}, {50, 1}, {100, 20}}));
}

TEST_F(SignalConditioningTest, EachTypeAnswersExactlyItsNamedSlots)
{
  LoadApp({Block(1, 714), Block(2, 709), Block(3, 710)});
  struct
  {
    uint32_t id;
    const char* type;
    const char* name;
    bool output;
    bool known;
  } cases[] = {
    {1, "DEC", "Output", true, true},      {1, "DEC", "Strength", true, true},  {1, "BOOL", "Output", true, false},
    {1, "DEC", "Input", false, true},      {1, "DEC", "Level", false, true},    {1, "DEC", "Threshold", false, true},
    {1, "DEC", "Aggression", false, true}, {1, "BOOL", "Bypass", false, true},  {1, "DEC", "Bypass", false, false},
    {2, "DEC", "Output", true, true},      {2, "DEC", "Input", false, true},    {2, "DEC", "Span", false, true},
    {2, "DEC", "Time", false, true},       {2, "BOOL", "Set", false, true},     {2, "BOOL", "Pause", false, true},
    {2, "DEC", "output", true, false},     {3, "DEC", "Output", true, true},    {3, "BOOL", "Error", true, true},
    {3, "BOOL", "SaturatedHigh", true, true}, {3, "BOOL", "SaturatedLow", true, true},
    {3, "DEC", "Input", false, true},      {3, "DEC", "Error", true, false},    {3, "STRING", "Input", false, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.type + " " + c.name);
    LogicBlock* block = Logic_GetBlock(m_App, c.id);
    if (c.output)
    {
      void* out = nullptr;
      EXPECT_EQ(LogicBlock_GetOutput(block, c.type, c.name, &out), c.known ? 1 : 0);
    }
    else
    {
      void** slot = nullptr;
      EXPECT_EQ(LogicBlock_GetInput(block, c.type, c.name, &slot), c.known ? 1 : 0);
      if (c.known)
      {
        EXPECT_EQ(*slot, nullptr);
      }
    }
  }
  EXPECT_EQ(Logic_GetBlock(m_App, 1)->period, 0);
  EXPECT_EQ(Logic_GetBlock(m_App, 2)->period, 0);
  EXPECT_EQ(Logic_GetBlock(m_App, 3)->period, 0);
}

} // namespace
