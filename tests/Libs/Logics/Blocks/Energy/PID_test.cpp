// The PID2 controller on its own: the record embedded in a test-owned state with its three values,
// stepped by hand with the controller's own numbers (expected sums are formed in the controller's
// operation order, so they compare exactly).
#include "Libs/Logics/Blocks/Energy/PID.h"

#include "tests/Libs/FilesLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

class PIDTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
  }
  void TearDown() override { FilesLogCapture_Uninstall(); }

  void Init(double kp, double ki, double kd, double band = 0.0, double bias = 0.0)
  {
    ASSERT_EQ(PID2_init(&m_Pid, &m_Input, &m_Output, &m_SetPoint, kp, ki, kd, band, bias), 0);
  }
  // The controller's sum for the current values, as the hand-over balances it.
  double Sum() const
  {
    double e = m_SetPoint - m_Input;
    double P = (m_Pid.outputMax - m_Pid.outputMin) / m_Pid.kp * e;
    double D = (e - m_Pid.lastError) / m_Pid.sampleTime * m_Pid.kd;
    return P + m_Pid.integral + D + m_Pid.bias;
  }

  PID2 m_Pid{};
  double m_Input = 18.0;
  double m_Output = 0.0;
  double m_SetPoint = 20.0;
};

TEST_F(PIDTest, InitSetsLimitsSampleTimeAndDirectGainsAndClampsTheOutput)
{
  m_Output = 150.0;
  Init(10.0, 100.0, 2.0, 0.5, 3.0);
  EXPECT_EQ(m_Output, 100.0);
  EXPECT_EQ(m_Pid.outputMin, 0.0);
  EXPECT_EQ(m_Pid.outputMax, 100.0);
  EXPECT_EQ(m_Pid.sampleTime, 1.0);
  EXPECT_EQ(m_Pid.direction, 0);
  EXPECT_EQ(m_Pid.kp, 10.0);
  EXPECT_EQ(m_Pid.ki, 100.0);
  EXPECT_EQ(m_Pid.kd, 2.0);
  EXPECT_EQ(m_Pid.errorBand, 0.5);
  EXPECT_EQ(m_Pid.bias, 3.0);
  EXPECT_EQ(m_Pid.integral, 0.0);
  EXPECT_EQ(m_Pid.outputValue, 0.0);
  EXPECT_EQ(m_Pid.lastTime, 0.0);
  m_Output = -5.0;
  Init(1.0, -1.0, 0.0);
  EXPECT_EQ(m_Output, 0.0);
  EXPECT_EQ(m_Pid.kp, 0.0) << "a negative gain leaves the starting gains at zero";
  EXPECT_EQ(m_Pid.ki, 0.0);
}

TEST_F(PIDTest, NeedComputeStartsTheTimerThenWaitsASampleTime)
{
  Init(10.0, 0.0, 0.0);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 10.0), 0);
  EXPECT_EQ(m_Pid.lastTime, 10.0);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 10.5), 0);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 11.0), 1);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 12.0), 1) << "only a compute step moves the timer";
  EXPECT_EQ(PID2_compute(&m_Pid, 12.0), 1);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 12.9), 0);
  PID2_setsampletime(&m_Pid, 5.0);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 16.9), 0);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 17.0), 1);
  PID2_setOutput(&m_Pid, 50.0);
  EXPECT_EQ(PID2_need_compute(&m_Pid, 30.0), 0) << "a hand-over restarts the timer";
  EXPECT_EQ(PID2_need_compute(&m_Pid, 35.0), 1);
}

// Band 10 over 0..100: K = 10 per unit of error. Each row is one compute step.
TEST_F(PIDTest, ComputeStepsInsideAndAtTheLimits)
{
  struct Step
  {
    double input;
    double output;
    double integral;
    double outputValue;
    uint8_t integralStep;
    double previousError;
  };
  struct
  {
    const char* name;
    double kp, ki, kd, band, bias;
    Step steps[3];
  } cases[] = {
    // ki 0: the plain step only, e x sample time added unscaled; kd 1 adds the change of error.
    {"plain", 10.0, 0.0, 1.0, 0.0, 0.0,
     {{18.0, 20.0 + 2.0 + 2.0, 2.0, 24.0, 0, 0.0},
      {18.0, 20.0 + 4.0 + 0.0, 4.0, 24.0, 0, 0.0},
      {19.0, 10.0 + 5.0 - 1.0, 5.0, 14.0, 0, 0.0}}},
    // ki 100: inside the limits the trapezoidal step replaces the integral (K / ki = 0.1), the
    // sum before it stays the output value; an error of exactly 0 keeps the integral.
    {"trapezoidal", 10.0, 100.0, 0.0, 0.0, 1.0,
     {{18.0, 20.0 + (0.0 + (2.0 + 0.0) * (10.0 / 100.0) * 0.5) + 1.0, 0.1, 23.0, 1, 2.0},
      {18.0, 20.0 + (0.1 + (2.0 + 2.0) * (10.0 / 100.0) * 0.5) + 1.0, 0.1 + (2.0 + 2.0) * (10.0 / 100.0) * 0.5,
       20.0 + (0.1 + 2.0) + 1.0, 1, 2.0},
      {20.0, 0.0 + (0.1 + (2.0 + 2.0) * (10.0 / 100.0) * 0.5) + 1.0, 0.1 + (2.0 + 2.0) * (10.0 / 100.0) * 0.5,
       0.0 + (0.1 + (2.0 + 2.0) * (10.0 / 100.0) * 0.5) + 1.0, 0, 0.0}}},
    // An error inside the band takes the plain step and clears the previous error.
    {"band", 10.0, 100.0, 0.0, 3.0, 0.0,
     {{18.0, 22.0, 2.0, 22.0, 0, 0.0},
      {16.0, 40.0 + (2.0 + (4.0 + 0.0) * (10.0 / 100.0) * 0.5), 2.0 + (4.0 + 0.0) * (10.0 / 100.0) * 0.5, 46.0, 1,
       4.0},
      {19.0, 10.0 + (2.0 + (4.0 + 0.0) * (10.0 / 100.0) * 0.5 + 1.0),
       2.0 + (4.0 + 0.0) * (10.0 / 100.0) * 0.5 + 1.0, 10.0 + (2.0 + (4.0 + 0.0) * (10.0 / 100.0) * 0.5 + 1.0), 0,
       0.0}}},
    // Band 1 (K = 100): past a limit the output is the limit and the integral is set back so the
    // sum equals it.
    {"limits", 1.0, 0.0, 0.0, 0.0, 0.0,
     {{18.0, 100.0, 2.0 - (202.0 - 100.0), 100.0, 0, 0.0},
      {22.0, 0.0, (-100.0 - 2.0) + (0.0 - (-200.0 + (-100.0 - 2.0))), 0.0, 0, 0.0},
      {20.0, 100.0, 200.0 - (200.0 - 100.0), 100.0, 0, 0.0}}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    Init(c.kp, c.ki, c.kd, c.band, c.bias);
    double now = 100.0;
    for (const Step& step : c.steps)
    {
      m_Input = step.input;
      now += 1.0;
      EXPECT_EQ(PID2_compute(&m_Pid, now), 1);
      EXPECT_EQ(m_Output, step.output) << now;
      EXPECT_EQ(m_Pid.integral, step.integral) << now;
      EXPECT_EQ(m_Pid.outputValue, step.outputValue) << now;
      EXPECT_EQ(m_Pid.integralStep, step.integralStep) << now;
      EXPECT_EQ(m_Pid.previousError, step.previousError) << now;
      EXPECT_EQ(m_Pid.lastError, m_SetPoint - step.input);
      EXPECT_EQ(m_Pid.lastTime, now);
    }
  }
}

// A trapezoidal step that lands past a limit is clamped and set back too: the output never
// leaves the limits and the integral does not wind up behind them.
TEST_F(PIDTest, TrapezoidalStepPastALimitIsClampedWithBackCalculation)
{
  Init(10.0, 0.0078125, 0.0); // K / ki = 1280
  for (int i = 1; i <= 5; i++)
  {
    EXPECT_EQ(PID2_compute(&m_Pid, i), 1);
    EXPECT_EQ(m_Output, 100.0) << i;
    EXPECT_EQ(m_Pid.integral, 80.0) << i;
    EXPECT_EQ(m_Pid.integralStep, i == 1 ? 1 : 0) << "later plain sums are past the limit already";
  }
  Init(10.0, 0.0078125, 0.0, 0.0, 50.0);
  m_Input = 22.0;
  PID2_compute(&m_Pid, 1.0);
  EXPECT_EQ(m_Output, 0.0);
  EXPECT_EQ(m_Pid.integral, -1280.0 + 1250.0);
  EXPECT_EQ(m_Pid.outputValue, 28.0) << "the sum before the trapezoidal step";
  EXPECT_EQ(m_Pid.integralStep, 1);
}

// Reverse acting: every term turns round, the integral with the gains. A reverse controller
// with the error mirrored moves exactly as the direct one does.
TEST_F(PIDTest, ReverseDirectionMirrorsDirectWithTheIntegral)
{
  PID2 direct{};
  double dIn = 0.0, dOut = 0.0, dSet = 20.0;
  PID2_init(&direct, &dIn, &dOut, &dSet, 10.0, 100.0, 2.0, 0.5, 5.0);
  Init(10.0, 100.0, 2.0, 0.5, 5.0);
  PID2_direction(&m_Pid, 1);
  EXPECT_EQ(m_Pid.kp, -10.0);
  EXPECT_EQ(m_Pid.ki, -100.0);
  EXPECT_EQ(m_Pid.kd, -2.0);
  // Errors inside, at and outside the band, across the high limit and back, and zero.
  const double errors[] = {2.0, 0.25, 3.0, 20.0, -1.5, 0.0, -30.0, 1.0};
  double now = 0.0;
  for (double e : errors)
  {
    dIn = 20.0 - e;
    m_Input = 20.0 + e;
    now += 1.0;
    PID2_compute(&direct, now);
    PID2_compute(&m_Pid, now);
    EXPECT_EQ(m_Output, dOut) << e;
    EXPECT_EQ(m_Pid.integral, direct.integral) << e;
    EXPECT_EQ(m_Pid.outputValue, direct.outputValue) << e;
    EXPECT_EQ(m_Pid.integralStep, direct.integralStep) << e;
  }
  // A measurement above the set point opens a reverse-acting output, P and I alike.
  Init(10.0, 0.0, 0.0);
  PID2_direction(&m_Pid, 1);
  m_Input = 22.0;
  PID2_compute(&m_Pid, 1.0);
  EXPECT_EQ(m_Output, 20.0 + 2.0);
  PID2_compute(&m_Pid, 2.0);
  EXPECT_EQ(m_Output, 20.0 + 4.0);
  EXPECT_EQ(m_Pid.integral, 4.0);
}

TEST_F(PIDTest, SetOutputHandsOverBumplesslyInsideTheLimits)
{
  Init(10.0, 0.0, 1.0, 0.0, 2.0);
  PID2_compute(&m_Pid, 1.0);
  m_Input = 19.0;
  PID2_setOutput(&m_Pid, 150.0);
  EXPECT_EQ(m_Output, 100.0);
  EXPECT_DOUBLE_EQ(Sum(), 100.0);
  EXPECT_EQ(m_Pid.lastTime, 0.0);
  EXPECT_EQ(m_Pid.lastError, 2.0) << "the hand-over keeps the last error";
  EXPECT_EQ(m_Pid.outputValue, 26.0) << "and the output value of the last step";
  PID2_setOutput(&m_Pid, -3.0);
  EXPECT_EQ(m_Output, 0.0);
  EXPECT_DOUBLE_EQ(Sum(), 0.0);
  PID2_setOutput(&m_Pid, 37.5);
  EXPECT_DOUBLE_EQ(m_Output, 37.5);
  // Back in automatic the next step goes on from the position: only the new error moves it.
  PID2_compute(&m_Pid, 5.0);
  EXPECT_DOUBLE_EQ(m_Output, 37.5 + 1.0);
}

TEST_F(PIDTest, TuningDirectionLimitsAndSampleTime)
{
  Init(10.0, 100.0, 2.0);
  PID2_tune(&m_Pid, 1.0, -1.0, 0.0);
  EXPECT_EQ(m_Pid.kp, 10.0) << "a negative gain is ignored with the others";
  EXPECT_EQ(m_Pid.ki, 100.0);
  EXPECT_EQ(m_Pid.kd, 2.0);
  PID2_direction(&m_Pid, 1);
  PID2_tune(&m_Pid, 2.0, 0.0, 1.0);
  EXPECT_EQ(m_Pid.kp, -2.0);
  EXPECT_EQ(m_Pid.ki, 0.0);
  EXPECT_EQ(m_Pid.kd, -1.0);
  PID2_setsampletime(&m_Pid, 2.5);
  EXPECT_EQ(m_Pid.sampleTime, 2.5);
  EXPECT_EQ(m_Pid.kp, -2.0) << "the gains stay what they were";
  PID2_direction(&m_Pid, 1);
  EXPECT_EQ(m_Pid.kp, -2.0) << "the same direction again changes nothing";
  PID2_direction(&m_Pid, 0);
  EXPECT_EQ(m_Pid.kp, 2.0);
  EXPECT_EQ(m_Pid.kd, 1.0);

  m_Output = 80.0;
  PID2_limits(&m_Pid, 5.0, 5.0);
  PID2_limits(&m_Pid, 10.0, 0.0);
  PID2_limits(&m_Pid, std::nan(""), 50.0);
  EXPECT_EQ(m_Pid.outputMin, 0.0);
  EXPECT_EQ(m_Pid.outputMax, 100.0);
  EXPECT_EQ(m_Output, 80.0);
  PID2_limits(&m_Pid, 10.0, 50.0);
  EXPECT_EQ(m_Output, 50.0);
  PID2_limits(&m_Pid, 60.0, 70.0);
  EXPECT_EQ(m_Output, 60.0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "PID2_limits: 10.00 - 50.00"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "PID2_setsampletime: 2"));
  // The logged whole seconds saturate instead of overflowing.
  PID2_setsampletime(&m_Pid, 1e12);
  PID2_setsampletime(&m_Pid, -4.0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "PID2_setsampletime: 4294967295"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "PID2_setsampletime: 0"));
}

// One bad step (a measurement that is not a number, a zero band) leaves the integral as it was,
// so the controller goes on as soon as its inputs are sane again.
TEST_F(PIDTest, ANonFiniteStepDoesNotPoisonTheIntegral)
{
  Init(10.0, 100.0, 0.0);
  PID2_compute(&m_Pid, 1.0);
  double integral = m_Pid.integral;
  m_Input = std::nan("");
  PID2_compute(&m_Pid, 2.0);
  EXPECT_EQ(m_Pid.integral, integral);
  m_Input = 18.0;
  PID2_compute(&m_Pid, 3.0); // the derivative of the bad step's error is not a number once
  PID2_compute(&m_Pid, 4.0);
  EXPECT_TRUE(std::isfinite(m_Output));
  EXPECT_GT(m_Output, 20.0);
  EXPECT_LE(m_Output, 100.0);

  PID2_tune(&m_Pid, 0.0, 100.0, 0.0);
  PID2_compute(&m_Pid, 5.0);
  EXPECT_EQ(m_Output, 100.0) << "an infinite sum is clamped";
  EXPECT_TRUE(std::isfinite(m_Pid.integral));
  PID2_tune(&m_Pid, 10.0, 100.0, 0.0);
  PID2_compute(&m_Pid, 6.0);
  EXPECT_TRUE(std::isfinite(m_Output));
  PID2_setOutput(&m_Pid, std::nan(""));
  EXPECT_TRUE(std::isfinite(m_Pid.integral));
}

} // namespace
