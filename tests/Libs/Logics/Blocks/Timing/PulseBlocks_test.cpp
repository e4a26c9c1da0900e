// The pulse train, the pulse-width modulator and the sine generator loaded from ".logic" documents
// through the real engine and worked on a scripted monotonic clock: source blocks feed their
// inputs between passes and every pass checks the outputs against the cycles they must make.
#include "Libs/Logics/Blocks/Timing/PulseBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>
#include <limits>

namespace
{

constexpr uint32_t kEnabled = 1, kReset = 2, kOn = 3, kOff = 4, kBlock = 10;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class PulseBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override
  {
    m_Families.Add({LOGICS_TYPE_PULSER, LOGICS_TYPE_PWM, LOGICS_TYPE_SINEWAVE}, Logics_PulseBlocks_Register);
  }
  // Sources 1 and 2 BOOL, 3 and 4 DEC; the block under test is 10 with the given wires.
  void StartBlock(uint32_t type, const char* constants, const std::vector<std::string>& wires)
  {
    ASSERT_NO_FATAL_FAILURE(Start({BoolSource(kEnabled), BoolSource(kReset), DecSource(kOn), DecSource(kOff),
                                   Block(kBlock, type, constants, wires)}));
  }
  void ExpectPulser(double t, bool state, double toOn, double toOff)
  {
    EXPECT_EQ(Bool(kBlock, "State"), state) << "at " << t;
    EXPECT_NEAR(Dec(kBlock, "TimeToOn"), toOn, 1e-9) << "at " << t;
    EXPECT_NEAR(Dec(kBlock, "TimeToOff"), toOff, 1e-9) << "at " << t;
  }
  void ExpectPWM(double t, bool output, double toNext)
  {
    EXPECT_EQ(Bool(kBlock, "Output"), output) << "at " << t;
    EXPECT_NEAR(Dec(kBlock, "TimeToNext"), toNext, 1e-9) << "at " << t;
  }
};

/* ------------------------------------------------------------ Pulser */

TEST_F(PulseBlocksTest, PulserRepeatsItsOnAndOffPeriods)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PULSER, R"({"OnPeriod":2,"OffPeriod":3})", {}));
  ExpectPulser(0.0, false, 0.0, 0.0);
  for (double t = 100.0; t <= 115.0; t += 0.5)
  {
    RunAt(t);
    double phase = std::fmod(t - 100.0, 5.0);
    if (phase < 2.0)
      ExpectPulser(t, true, 0.0, 2.0 - phase);
    else
      ExpectPulser(t, false, 5.0 - phase, 0.0);
  }
}

TEST_F(PulseBlocksTest, PulserKeepsItsPhaseAfterAStall)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PULSER, R"({"OnPeriod":2,"OffPeriod":3})", {}));
  // Switches due at 102, 105, 107 and 110 are caught up one a run; the train then runs on its
  // original phase (on from 110 to 112, off to 115).
  struct
  {
    double t;
    bool state;
    double toOn, toOff;
  } runs[] = {{100.0, true, 0.0, 2.0},   {111.0, false, 3.0, 0.0},  {111.25, true, 0.0, 2.0},
              {111.5, false, 3.0, 0.0},  {111.75, true, 0.0, 2.0}, {112.0, false, 3.0, 0.0},
              {114.0, false, 1.0, 0.0},  {115.0, true, 0.0, 2.0}};
  for (const auto& run : runs)
  {
    RunAt(run.t);
    ExpectPulser(run.t, run.state, run.toOn, run.toOff);
  }
}

TEST_F(PulseBlocksTest, PulserPeriodInputsCutTheRunningPhase)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PULSER, R"({"OnPeriod":1,"OffPeriod":1})",
                                     {Wire("DEC", "OnPeriod", kOn, "Output"), Wire("DEC", "OffPeriod", kOff, "Output")}));
  struct
  {
    double t;
    double on, off;
    bool state;
    double toOn, toOff;
  } runs[] = {
    {100.0, 10.0, 6.0, true, 0.0, 10.0},
    {102.0, 10.0, 6.0, true, 0.0, 8.0},
    {102.5, 2.0, 6.0, true, 0.0, 2.0}, // 7.5 s were left: the phase now ends 2 s later
    {104.0, 2.0, 6.0, true, 0.0, 0.5},
    {104.5, 2.0, 6.0, false, 6.0, 0.0},
    {106.5, 2.0, 1.0, false, 1.0, 0.0}, // the off phase likewise
    {107.5, 2.0, 1.0, true, 0.0, 2.0},
    // Below the minimum the period is the minimum; a non-number leaves the stored one.
    {109.5, -5.0, 0.0, false, 0.001, 0.0},
    {109.75, -5.0, 0.0, true, 0.0, 0.001},
    {110.0, kNaN, kNaN, false, 0.001, 0.0},
    {110.25, kNaN, kNaN, true, 0.0, 0.001},
    // Each switch counts from the last one, so the train keeps the phase it had.
    {111.0, 4.0, 4.0, false, 4.0, 0.0},
    {113.0, 4.0, 4.0, false, 0.504, 0.0},
    {115.0, 4.0, 4.0, true, 0.0, 4.0},
  };
  for (const auto& run : runs)
  {
    SetDec(kOn, run.on);
    SetDec(kOff, run.off);
    RunAt(run.t);
    ExpectPulser(run.t, run.state, run.toOn, run.toOff);
  }
}

TEST_F(PulseBlocksTest, PulserEnabledAndResetStartANewTrainWithAnOnPhase)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PULSER, R"({"OnPeriod":2,"OffPeriod":3})",
                                     {Wire("BOOL", "Enabled", kEnabled, "Output"), Wire("BOOL", "Reset", kReset, "Output")}));
  struct
  {
    double t;
    bool enabled, reset;
    bool state;
    double toOn, toOff;
  } runs[] = {
    {100.0, true, false, true, 0.0, 2.0},
    {101.0, false, false, false, 0.0, 0.0},
    {102.0, false, false, false, 0.0, 0.0},
    {103.0, true, false, true, 0.0, 2.0},
    {105.0, true, false, false, 3.0, 0.0},
    {106.0, true, true, true, 0.0, 2.0}, // the edge
    {107.0, true, true, true, 0.0, 1.0}, // a held reset does nothing more
    {108.0, true, false, false, 3.0, 0.0},
  };
  for (const auto& run : runs)
  {
    SetBool(kEnabled, run.enabled);
    SetBool(kReset, run.reset);
    RunAt(run.t);
    ExpectPulser(run.t, run.state, run.toOn, run.toOff);
  }
}

TEST_F(PulseBlocksTest, PulserConstantsAreBoundedAndDefaulted)
{
  struct
  {
    const char* constants;
    double on, off;
  } cases[] = {
    {"{}", 1.0, 1.0},
    {R"({"OnPeriod":0,"OffPeriod":-1})", 0.001, 0.001},
    {R"({"OnPeriod":"nan","OffPeriod":"x"})", 1.0, 1.0},
    {R"({"OnPeriod":"2.5","OffPeriod":0.0005})", 2.5, 0.001},
  };
  double t = 100.0;
  for (const auto& c : cases)
  {
    ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PULSER, c.constants, {}));
    RunAt(t);
    ExpectPulser(t, true, 0.0, c.on);
    RunAt(t + c.on);
    ExpectPulser(t + c.on, false, c.off, 0.0);
    t += 10.0;
  }
}

/* ------------------------------------------------------------ PWM */

TEST_F(PulseBlocksTest, PWMCyclesWithTheMinimumWidth)
{
  struct
  {
    double duty;
    double on, off;
  } cases[] = {{30.0, 30.0, 70.0}, {0.5, 1.0, 99.0}, {99.5, 99.0, 1.0}, {50.0, 50.0, 50.0}, {1.0, 1.0, 99.0}};
  double start = 1000.0;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.duty);
    ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PWM, R"({"Interval":100,"MinWidth":1})",
                                       {Wire("DEC", "Duty", kOn, "Output")}));
    SetDec(kOn, c.duty);
    for (int cycle = 0; cycle < 2; cycle++)
    {
      double t = start + cycle * 100.0;
      RunAt(t);
      ExpectPWM(t, true, 0.0);
      RunAt(t + c.on - 0.5);
      ExpectPWM(t + c.on - 0.5, true, 0.5);
      RunAt(t + c.on);
      ExpectPWM(t + c.on, false, 0.0);
      RunAt(t + 99.5);
      ExpectPWM(t + 99.5, false, 0.5);
    }
    start += 1000.0;
  }
}

TEST_F(PulseBlocksTest, PWMOutOfRangeDutyAndInputs)
{
  // Unconnected "Duty": nothing at all.
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PWM, "{}", {Wire("DEC", "Interval", kOff, "Output")}));
  RunAt(100.0);
  RunAt(400.0);
  ExpectPWM(400.0, false, 0.0);

  // 100 % and above hold the output on, 0 % and below off; the cycle then goes on from its last
  // switch, so a phase that is long over ends on the next run.
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PWM, R"({"Interval":100,"MinWidth":1})",
                                     {Wire("DEC", "Duty", kOn, "Output")}));
  struct
  {
    double t;
    double duty;
    bool output;
    double toNext;
  } runs[] = {
    {1000.0, 20.0, true, 0.0},   {1010.0, 20.0, true, 10.0},  {1015.0, 100.0, true, 0.0},
    {1050.0, 150.0, true, 0.0},  {1060.0, 0.0, false, 0.0},   {1070.0, -3.0, false, 0.0},
    {1080.0, 20.0, true, 0.0},   {1090.0, 20.0, true, 10.0},  {1100.0, 20.0, false, 0.0},
    {1170.0, 20.0, false, 10.0},
  };
  for (const auto& run : runs)
  {
    SetDec(kOn, run.duty);
    RunAt(run.t);
    ExpectPWM(run.t, run.output, run.toNext);
  }

  // A connected "Interval" wins over the constant; one shorter than twice the minimum width gives
  // a phase of no length, which switches on every run.
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PWM, R"({"Interval":100,"MinWidth":2})",
                                     {Wire("DEC", "Duty", kOn, "Output"), Wire("DEC", "Interval", kOff, "Output")}));
  SetDec(kOn, 50.0);
  SetDec(kOff, 10.0);
  RunAt(2000.0);
  ExpectPWM(2000.0, true, 0.0);
  RunAt(2004.0);
  ExpectPWM(2004.0, true, 1.0);
  RunAt(2005.0);
  ExpectPWM(2005.0, false, 0.0);
  SetDec(kOff, 3.0); // on time 2, off time 1
  RunAt(2005.5);
  ExpectPWM(2005.5, false, 0.5);
  RunAt(2006.0);
  ExpectPWM(2006.0, true, 0.0);
  SetDec(kOff, 1.0); // on time 2, off time -1
  RunAt(2008.0);
  ExpectPWM(2008.0, false, 0.0);
  RunAt(2008.1);
  ExpectPWM(2008.1, true, 0.0);
}

TEST_F(PulseBlocksTest, PWMStartModeBeginsWithTheOffPhase)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_PWM, R"({"Interval":100,"MinWidth":1,"StartMode":true})",
                                     {Wire("DEC", "Duty", kOn, "Output")}));
  SetDec(kOn, 30.0);
  struct
  {
    double t;
    bool output;
    double toNext;
  } runs[] = {{1000.0, false, 0.0}, {1060.0, false, 10.0}, {1070.0, true, 0.0},
              {1090.0, true, 10.0}, {1100.0, false, 0.0},  {1170.0, true, 0.0}};
  for (const auto& run : runs)
  {
    RunAt(run.t);
    ExpectPWM(run.t, run.output, run.toNext);
  }
}

/* ------------------------------------------------------------ SineWave */

TEST_F(PulseBlocksTest, SineWaveAdvancesFromItsSyncPoint)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_SINEWAVE, R"({"Frequency":0.25,"Amplitude":2,"Offset":0})",
                                     {Wire("BOOL", "Sync", kReset, "Output")}));
  // The first run only records the time, on the whole second.
  RunAt(100.3);
  EXPECT_EQ(Dec(kBlock, "Output"), 0.0);
  EXPECT_EQ(Dec(kBlock, "Phase"), 0.0);
  SetBool(kReset, true);
  struct
  {
    double t;
    double phase, output;
  } runs[] = {{101.0, 0.0, 0.0}, {102.0, 90.0, 2.0}, {103.0, 180.0, 0.0}, {104.0, 270.0, -2.0},
              {105.0, 0.0, 0.0}, {105.5, 45.0, std::sqrt(2.0)}};
  for (const auto& run : runs)
  {
    RunAt(run.t);
    EXPECT_NEAR(Dec(kBlock, "Phase"), run.phase, 1e-9) << run.t;
    EXPECT_NEAR(Dec(kBlock, "Output"), run.output, 1e-9) << run.t;
  }
  // A held sync does nothing more; a new edge starts again from phase 0.
  SetBool(kReset, false);
  RunAt(106.0);
  EXPECT_NEAR(Dec(kBlock, "Phase"), 90.0, 1e-9);
  SetBool(kReset, true);
  RunAt(106.25);
  EXPECT_EQ(Dec(kBlock, "Phase"), 0.0);
  RunAt(107.25);
  EXPECT_NEAR(Dec(kBlock, "Phase"), 90.0, 1e-9);
}

TEST_F(PulseBlocksTest, SineWavePauseEnableAndInputs)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_SINEWAVE, R"({"Frequency":0.25,"Amplitude":2,"Offset":1})",
                                     {Wire("BOOL", "Enable", kEnabled, "Output"), Wire("BOOL", "Pause", kReset, "Output")}));
  SetBool(kEnabled, true);
  RunAt(100.0);
  RunAt(101.0);
  EXPECT_NEAR(Dec(kBlock, "Output"), 3.0, 1e-9);
  // Ten seconds paused: the wave resumes where it stopped.
  SetBool(kReset, true);
  for (double t = 102.0; t <= 111.0; t += 1.0)
  {
    RunAt(t);
    ASSERT_NEAR(Dec(kBlock, "Phase"), 90.0, 1e-9) << t;
    ASSERT_NEAR(Dec(kBlock, "Output"), 3.0, 1e-9) << t;
  }
  SetBool(kReset, false);
  RunAt(112.0);
  EXPECT_NEAR(Dec(kBlock, "Phase"), 180.0, 1e-9);
  EXPECT_NEAR(Dec(kBlock, "Output"), 1.0, 1e-9);
  // Disabled: both 0, and the time since the last run counts when enabled again.
  SetBool(kEnabled, false);
  RunAt(113.0);
  EXPECT_EQ(Dec(kBlock, "Output"), 0.0);
  EXPECT_EQ(Dec(kBlock, "Phase"), 0.0);
  SetBool(kEnabled, true);
  RunAt(113.0);
  EXPECT_NEAR(Dec(kBlock, "Phase"), 90.0, 1e-9);

  // Connected inputs replace the constants; a negative frequency runs the phase backwards.
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_SINEWAVE, "{}",
                                     {Wire("DEC", "Frequency", kOn, "Output"), Wire("DEC", "Amplitude", kOff, "Output"),
                                      Wire("DEC", "Offset", kOff, "Output")}));
  SetDec(kOn, -0.25);
  SetDec(kOff, 3.0);
  RunAt(200.0);
  RunAt(201.0);
  EXPECT_NEAR(Dec(kBlock, "Phase"), -90.0, 1e-9);
  EXPECT_NEAR(Dec(kBlock, "Output"), 0.0, 1e-9);
  RunAt(206.0);
  EXPECT_NEAR(Dec(kBlock, "Phase"), -180.0, 1e-9);
  EXPECT_NEAR(Dec(kBlock, "Output"), 3.0, 1e-9);
}

TEST_F(PulseBlocksTest, SineWaveDefaults)
{
  ASSERT_NO_FATAL_FAILURE(StartBlock(LOGICS_TYPE_SINEWAVE, R"({"Frequency":"x","Amplitude":"nan"})", {}));
  RunAt(100.0);
  RunAt(100.25);
  EXPECT_NEAR(Dec(kBlock, "Phase"), 90.0, 1e-9);
  EXPECT_NEAR(Dec(kBlock, "Output"), 2.0, 1e-9);
}

} // namespace
