// The seven timers loaded from ".logic" documents through the real engine: BOOL source blocks drive
// "Enabled", "Reset" and "Toggle" between passes of a scripted monotonic clock, and each script
// checks "Active" and "Time" after every pass against the timer's tables.
#include "Libs/Logics/Blocks/Timing/TimerBlock.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cstdint>
#include <limits>

namespace
{

// Block ids inside the test document: the first four are sources and kTimer is the block under
// test. Wires and output lookups both go by these numbers, so they must stay distinct.
constexpr uint32_t kEnabled = 1, kReset = 2, kToggle = 3, kPeriod = 4, kTimer = 10;
constexpr int kOpen = -1; // the input is not connected

// One pass of a script: the inputs set just before it and the outputs expected right after it. An
// input is either open in the whole script or given in every step, because the wires are chosen
// once, from the first step.
struct Step
{
  // Seconds on the script's own scale; Play adds m_Offset before it sets the clock.
  double t;
  int in;     // "Enabled" (kOpen: unconnected for the whole script)
  int reset;  // "Reset"
  int toggle; // "Toggle"
  bool active;
  // Expected "Time" in seconds: what is left of the period while it runs, otherwise 0 or the full
  // period as the tables show.
  double time;
};

struct Script
{
  const char* name;
  const char* constants;
  // Needs at least one step, since Play calls front() on it, and the times must not decrease
  // within a script.
  std::vector<Step> steps;
};

// StartTimer loads a document wired for one script, and Play then sets the inputs, runs a pass and
// compares the outputs step by step. Each script gets a freshly loaded timer, so no timing state
// is meant to pass from one to the next; only m_Offset carries over.
class TimerBlockTest : public BlockTest
{
protected:
  void RegisterFamily() override { m_Families.Add({LOGICS_TYPE_TIMER}, Logics_TimerBlock_Register); }

  // A timer with the constants and, wired to BOOL sources, the inputs the script's first step uses.
  void StartTimer(const char* constants, const Step& first, bool periodInput = false)
  {
    // All four sources are in the document whether wired or not. Only a wire makes an input
    // connected, and that matters: an open "Enabled" lets a timer run, while a connected one
    // holding false does not.
    std::vector<std::string> blocks = {BoolSource(kEnabled), BoolSource(kReset), BoolSource(kToggle),
                                       DecSource(kPeriod)};
    std::vector<std::string> wires;
    if (first.in != kOpen)
      wires.push_back(Wire("BOOL", "Enabled", kEnabled, "Output"));
    if (first.reset != kOpen)
      wires.push_back(Wire("BOOL", "Reset", kReset, "Output"));
    if (first.toggle != kOpen)
      wires.push_back(Wire("BOOL", "Toggle", kToggle, "Output"));
    // A connected "Time" takes the place of the period constant, so it is wired only on request;
    // otherwise the source's value would override the "Time" constants in the tables.
    if (periodInput)
      wires.push_back(Wire("DEC", "Time", kPeriod, "Output"));
    blocks.push_back(Block(kTimer, LOGICS_TYPE_TIMER, constants, wires));
    ASSERT_NO_FATAL_FAILURE(Start(blocks));
  }
  void Play(const Script& script, bool periodInput = false)
  {
    // The scripts share the same EXPECT lines, so the name in the trace is what tells which one
    // failed.
    SCOPED_TRACE(script.name);
    ASSERT_NO_FATAL_FAILURE(StartTimer(script.constants, script.steps.front(), periodInput));
    // Before its first pass a timer shows false and 0, even for types that show the full period as
    // soon as they run.
    EXPECT_FALSE(Bool(kTimer, "Active"));
    EXPECT_EQ(Dec(kTimer, "Time"), 0.0);
    for (const Step& step : script.steps)
    {
      if (step.in != kOpen)
        SetBool(kEnabled, step.in != 0);
      if (step.reset != kOpen)
        SetBool(kReset, step.reset != 0);
      if (step.toggle != kOpen)
        SetBool(kToggle, step.toggle != 0);
      // The sources have to be set before this call, because the pass it makes is the one whose
      // outputs the step describes.
      RunAt(m_Offset + step.t);
      EXPECT_EQ(Bool(kTimer, "Active"), step.active) << "at " << step.t;
      // "Time" is worked out from seconds held as doubles, so a tiny rounding difference is
      // allowed.
      EXPECT_NEAR(Dec(kTimer, "Time"), step.time, 1e-9) << "at " << step.t;
    }
    // The gap must be larger than the spread of times in a script. A step at 202 runs at m_Offset
    // + 202, and the next script starts no earlier than m_Offset + 1099.
    m_Offset += 1000.0;
  }

  // Each script runs on later seconds than the last: the worker's clock never goes back.
  double m_Offset = 0.0;
};

// A one-character alias that keeps the columns of the step tables narrow.
constexpr int o = kOpen;

// The tables also pin what happens exactly at the end of the period. The pulse and the on-delay
// change only after it: a pulse timed from 100.5 is still active at 105.5 with 0 left. The
// off-delay, minimum on, minimum off and maximum on change at that very moment: a maximum on time
// started at 100 is already false at 105.
TEST_F(TimerBlockTest, EachTypeFollowsItsTable)
{
  // The pulse's one restart belongs to a fresh start with the input still true on the next run. A
  // start at 100.0 seen again at 100.5 ends at 105.5, so 101.0 shows 4.5. A rise during a pulse
  // gets no second restart: after the one at 104.0, the run at 108.0 shows 1.0, not 5.0.
  const Script scripts[] = {
    {"pulse: restarts once on the run after its start, runs P from there, shows P once over",
     R"({"Type":1,"Time":5})",
     {{100.0, 1, o, o, true, 5.0},
      {100.5, 1, o, o, true, 5.0}, // the one restart: the period now runs from 100.5
      {101.0, 0, o, o, true, 4.5},
      {103.0, 0, o, o, true, 2.5},
      {105.5, 0, o, o, true, 0.0},
      {105.6, 0, o, o, false, 0.0},
      {106.0, 0, o, o, false, 5.0}}},
    {"pulse: a held input gives one pulse; the next needs a falling edge",
     R"({"Type":1,"Time":5})",
     {{100.0, 1, o, o, true, 5.0},
      {101.0, 1, o, o, true, 5.0},
      {103.0, 1, o, o, true, 3.0},
      {106.5, 1, o, o, false, 0.0},
      {110.0, 1, o, o, false, 0.0},
      {111.0, 0, o, o, false, 0.0},
      {112.0, 0, o, o, false, 5.0},
      {113.0, 1, o, o, true, 5.0}}},
    {"pulse: a rising input during the pulse starts the period again",
     R"({"Type":1,"Time":5})",
     {{100.0, 1, o, o, true, 5.0},
      {101.0, 1, o, o, true, 5.0},
      {102.0, 0, o, o, true, 4.0},
      {104.0, 1, o, o, true, 5.0},
      {108.0, 1, o, o, true, 1.0},
      {109.5, 0, o, o, false, 0.0}}},
    {"on-delay: a pulse shorter than P never turns it on; a longer one does until the input falls",
     R"({"Type":2,"Time":5})",
     {{100.0, 1, o, o, false, 5.0},
      {102.0, 1, o, o, false, 3.0},
      {103.0, 0, o, o, false, 0.0},
      {104.0, 0, o, o, false, 5.0},
      {110.0, 1, o, o, false, 5.0},
      {115.0, 1, o, o, false, 0.0},
      {115.5, 1, o, o, true, 0.0},
      {120.0, 1, o, o, true, 0.0},
      {121.0, 0, o, o, false, 0.0},
      {122.0, 0, o, o, false, 5.0}}},
    {"latched on-delay: times on after a short pulse and holds until Reset",
     R"({"Type":3,"Time":5})",
     {{100.0, 1, 0, o, false, 5.0},
      {102.0, 1, 0, o, false, 3.0},
      {103.0, 0, 0, o, false, 2.0},
      {105.5, 0, 0, o, true, 0.0},
      {200.0, 0, 0, o, true, 0.0},
      {201.0, 0, 1, o, false, 5.0},
      {202.0, 0, 0, o, false, 5.0}}},
    {"off-delay: a 0.5 s pulse holds Active for about P + 0.5 s; Time stays 0 afterwards",
     R"({"Type":4,"Time":5})",
     {{99.0, 0, o, o, false, 5.0},
      {100.0, 1, o, o, true, 5.0},
      {100.25, 1, o, o, true, 5.0}, // the last run that sees the input true
      {100.5, 0, o, o, true, 4.75},
      {105.0, 0, o, o, true, 0.25},
      {105.25, 0, o, o, false, 0.0},
      {108.0, 0, o, o, false, 0.0},
      {110.0, 1, o, o, true, 5.0},
      {112.0, 1, o, o, true, 5.0},
      {113.0, 0, o, o, true, 4.0}}},
    {"minimum on time: a short pulse lasts P, a long one follows the input",
     R"({"Type":5,"Time":5})",
     {{100.0, 1, o, o, true, 5.0},
      {101.0, 0, o, o, true, 4.0},
      {104.0, 0, o, o, true, 1.0},
      {105.0, 0, o, o, false, 0.0},
      {106.0, 0, o, o, false, 5.0},
      {110.0, 1, o, o, true, 5.0},
      {112.0, 1, o, o, true, 3.0},
      {116.0, 1, o, o, true, 0.0},
      {117.0, 0, o, o, false, 0.0}}},
    {"minimum off time: once false it stays false for P",
     R"({"Type":6,"Time":5})",
     {{100.0, 1, o, o, true, 5.0},
      {101.0, 0, o, o, false, 5.0},
      {102.0, 1, o, o, false, 4.0},
      {106.0, 1, o, o, true, 5.0},
      {107.0, 0, o, o, false, 5.0},
      {111.0, 0, o, o, false, 1.0},
      {112.5, 0, o, o, false, 5.0},
      {113.0, 1, o, o, true, 5.0}}},
    {"maximum on time: at most P, and a new period only after the input fell",
     R"({"Type":7,"Time":5})",
     {{100.0, 1, o, o, true, 5.0},
      {103.0, 1, o, o, true, 2.0},
      {105.0, 1, o, o, false, 0.0},
      {108.0, 1, o, o, false, 0.0},
      {109.0, 0, o, o, false, 0.0},
      {110.0, 0, o, o, false, 0.0},
      {111.0, 1, o, o, true, 5.0},
      {112.0, 0, o, o, false, 0.0}}},
  };
  // A fatal failure, such as a document that does not load, ends the test here, while a wrong
  // output is only recorded and the remaining scripts still run.
  for (const Script& script : scripts)
    ASSERT_NO_FATAL_FAILURE(Play(script));
}

// Holds "Reset" true far longer than the period, so a timer that merely restarted instead of
// staying held would show up. The on-delay, for example, is still false with the full 5 seconds
// shown at 120, 20 seconds after its input became true.
TEST_F(TimerBlockTest, ResetHeldTrue)
{
  // In the pulse script, releasing "Reset" at 112 is not enough because the input is still true.
  // The run at 113 sees both false and clears the latch, so the rise at 114 starts a normal pulse.
  const Script scripts[] = {
    {"pulse: one run active when the input rises, then inactive until both are false",
     R"({"Type":1,"Time":5})",
     {{100.0, 0, 1, o, false, 5.0},
      {101.0, 1, 1, o, true, 5.0},
      {102.0, 1, 1, o, false, 5.0},
      {110.0, 1, 1, o, false, 5.0},
      {111.0, 0, 1, o, false, 5.0},
      {112.0, 1, 0, o, false, 5.0}, // the latch holds while the input is true
      {113.0, 0, 0, o, false, 5.0},
      {114.0, 1, 0, o, true, 5.0}}},
    {"on-delay", R"({"Type":2,"Time":5})",
     {{100.0, 1, 1, o, false, 5.0}, {101.0, 1, 1, o, false, 5.0}, {110.0, 1, 1, o, false, 5.0},
      {120.0, 1, 1, o, false, 5.0}}},
    {"latched on-delay", R"({"Type":3,"Time":5})",
     {{100.0, 1, 1, o, false, 5.0}, {101.0, 1, 1, o, false, 5.0}, {110.0, 0, 1, o, false, 5.0},
      {120.0, 1, 1, o, false, 5.0}}},
    {"off-delay", R"({"Type":4,"Time":5})",
     {{100.0, 1, 1, o, false, 5.0}, {101.0, 1, 1, o, false, 5.0}, {102.0, 0, 1, o, false, 5.0}}},
    // The last three ignore it.
    {"minimum on", R"({"Type":5,"Time":5})", {{100.0, 1, 1, o, true, 5.0}, {101.0, 0, 1, o, true, 4.0}}},
    {"minimum off", R"({"Type":6,"Time":5})", {{100.0, 1, 1, o, true, 5.0}, {101.0, 0, 1, o, false, 5.0}}},
    {"maximum on", R"({"Type":7,"Time":5})", {{100.0, 1, 1, o, true, 5.0}, {106.0, 1, 1, o, false, 0.0}}},
  };
  for (const Script& script : scripts)
    ASSERT_NO_FATAL_FAILURE(Play(script));
}

// Only a rising edge of "Toggle" counts; holding it true or letting it fall does nothing.
TEST_F(TimerBlockTest, ToggleStopsAnActiveTimerOrActsAsOneTrueRun)
{
  // In the on-delay script the edge at 103 turns the timer off with 0 shown. The run at 104 still
  // sees "Toggle" true, which is no new edge, so timing starts there with 2.0 and the timer is on
  // again at 106.5. The fall at 107 leaves it on.
  const Script scripts[] = {
    {"on-delay without Enabled: stopped at once, timing again on the next run",
     R"({"Type":2,"Time":2})",
     {{100.0, o, o, 0, false, 2.0},
      {101.0, o, o, 0, false, 1.0},
      {102.5, o, o, 0, true, 0.0},
      {103.0, o, o, 1, false, 0.0},
      {104.0, o, o, 1, false, 2.0},
      {106.5, o, o, 1, true, 0.0},
      {107.0, o, o, 0, true, 0.0},
      {108.0, o, o, 1, false, 0.0}}},
    {"pulse with Enabled false: the edge starts a pulse, a second edge stops it",
     R"({"Type":1,"Time":5})",
     {{100.0, 0, o, 0, false, 5.0},
      {101.0, 0, o, 1, true, 5.0},
      {102.0, 0, o, 1, true, 4.0},
      {103.0, 0, o, 0, true, 3.0},
      {104.0, 0, o, 1, false, 0.0},
      {105.0, 0, o, 0, false, 5.0}}},
  };
  for (const Script& script : scripts)
    ASSERT_NO_FATAL_FAILURE(Play(script));
}

// The start time is kept while the period is read afresh. Started at 100 with 10 seconds, the
// timer gets a period of 5 before the pass at 104 and shows 5 - 4 = 1; a period fixed at the start
// would show 6.
TEST_F(TimerBlockTest, ConnectedTimeReplacesThePeriodOnEveryRun)
{
  Script script = {"maximum on time with the period from its input", R"({"Type":7,"Time":100})",
                   {{100.0, 1, o, o, true, 10.0}, {104.0, 1, o, o, true, 6.0}}};
  // Play is bypassed because the period has to change between passes; the first step serves here
  // to choose the wires.
  ASSERT_NO_FATAL_FAILURE(StartTimer(script.constants, script.steps.front(), true));
  // Set before the first pass, so the timer never runs with the source's initial value. The
  // constant of 100 would show at once if it were used instead.
  SetDec(kPeriod, 10.0);
  SetBool(kEnabled, true);
  RunAt(100.0);
  EXPECT_TRUE(Bool(kTimer, "Active"));
  EXPECT_EQ(Dec(kTimer, "Time"), 10.0);
  SetDec(kPeriod, 5.0);
  RunAt(104.0);
  EXPECT_EQ(Dec(kTimer, "Time"), 1.0);
  RunAt(105.0);
  EXPECT_FALSE(Bool(kTimer, "Active"));
}

// Text that reads as a finite number counts as that number, so "3" gives 3 seconds, while "x" and
// "nan" fall back to one second.
TEST_F(TimerBlockTest, ConstantsAndInertTypes)
{
  // A missing or non-number "Time" times one second; "Type" defaults to the pulse.
  const Script defaults[] = {
    {"no constants", "{}", {{100.0, 1, o, o, true, 1.0}, {100.5, 0, o, o, true, 0.5}, {101.6, 0, o, o, false, 0.0}}},
    {"text period", R"({"Type":4,"Time":"x"})", {{100.0, 1, o, o, true, 1.0}, {100.5, 0, o, o, true, 0.5}}},
    {"nan period", R"({"Type":4,"Time":"nan"})", {{100.0, 1, o, o, true, 1.0}, {100.5, 0, o, o, true, 0.5}}},
    {"numeric text period", R"({"Type":4,"Time":"3"})", {{100.0, 1, o, o, true, 3.0}, {100.5, 0, o, o, true, 2.5}}},
    {"zero period expires on the next run", R"({"Type":5,"Time":0})",
     {{100.0, 1, o, o, true, 0.0}, {100.1, 0, o, o, false, 0.0}}},
  };
  for (const Script& script : defaults)
    ASSERT_NO_FATAL_FAILURE(Play(script));

  // Numbers outside 1 to 7 leave the outputs alone for ever; a negative or huge one must not wrap
  // onto a working type.
  for (const char* constants : {R"({"Type":8})", R"({"Type":0})", R"({"Type":-1})", R"({"Type":-2.5})",
                                R"({"Type":4294967297})", R"({"Type":1e12})", R"({"Type":4294967297.0})"})
  {
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give 1, the pulse, and the true input
    // of the first step would then turn "Active" on. The constants also serve as the script's
    // name, which puts the failing number in the trace.
    Script script = {constants, constants,
                     {{100.0, 1, 1, 0, false, 0.0}, {101.0, 0, 0, 1, false, 0.0}, {102.0, 1, 1, 0, false, 0.0},
                      {110.0, 0, 0, 0, false, 0.0}}};
    ASSERT_NO_FATAL_FAILURE(Play(script));
  }
  // A real "Type" counts by its whole part.
  ASSERT_NO_FATAL_FAILURE(Play({"real type", R"({"Type":7.9,"Time":5})",
                                {{100.0, 1, o, o, true, 5.0}, {105.0, 1, o, o, false, 0.0}}}));
}

// Casting NaN or an out-of-range double to an unsigned integer is undefined in C++, so the
// conversion has to settle those values before it casts.
TEST(TimerBlockConversion, DoublesSaturateIntoUnsigned)
{
  // The rows around the upper limit are exact as doubles: 4294967295 is the largest value that
  // fits, and 4294967296 is the first that has to be clamped. Fractions are cut, not rounded, so
  // 0.99 gives 0.
  struct
  {
    double value;
    uint32_t want;
  } cases[] = {
    {std::numeric_limits<double>::quiet_NaN(), 0u},
    {-1.0, 0u},
    {-1e300, 0u},
    {-std::numeric_limits<double>::infinity(), 0u},
    {0.99, 0u},
    {7.9, 7u},
    {4294967295.0, UINT32_MAX},
    {4294967296.0, UINT32_MAX},
    {std::numeric_limits<double>::infinity(), UINT32_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Logics_Timer_SaturateToUInt32(c.value), c.want) << c.value;
}

} // namespace
