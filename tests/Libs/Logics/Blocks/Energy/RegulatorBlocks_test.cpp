// The regulator blocks inside real applications: loaded from ".logic" documents, fed by source
// blocks whose values the test sets between passes, and worked by the task worker on a scripted
// monotonic clock. The regulator's numbers are checked against the controller's own operation
// order; a second controller record stepped beside it checks when the block computes.
#include "Libs/Logics/Blocks/Energy/RegulatorBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>

namespace
{

constexpr uint32_t kSource = 708; // the engine tests' DEC source: "Output" from "Value"
constexpr uint32_t kSwitch = 2;   // BooleanInput with no scope: a plain BOOL value
constexpr uint32_t kPID = LOGICS_TYPE_PIDREGULATOR;
constexpr uint32_t kThermostat = LOGICS_TYPE_THERMOSTAT;

class RegulatorBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override { m_Families.Add({kThermostat, kPID}, Logics_RegulatorBlocks_Register); }
  Logics_PIDRegulator* Regulator(uint32_t id) { return (Logics_PIDRegulator*)Logic_GetBlock(m_App, id)->instance; }
};

TEST_F(RegulatorBlocksTest, SlotsAreFoundOnlyByNameAndType)
{
  LoadApp({Block(1, kPID), Block(2, kThermostat)});
  LogicBlock* pid = Logic_GetBlock(m_App, 1);
  LogicBlock* thermostat = Logic_GetBlock(m_App, 2);
  void* out = nullptr;
  void** slot = nullptr;
  for (const char* name : {"Output", "Undamped", "Raw", "Error"})
  {
    EXPECT_EQ(LogicBlock_GetOutput(pid, "DEC", name, &out), 1) << name;
    EXPECT_EQ(LogicBlock_GetOutput(pid, "BOOL", name, &out), 0) << name;
  }
  EXPECT_EQ(LogicBlock_GetOutput(pid, "BOOL", "IntegralActive", &out), 1);
  EXPECT_EQ(LogicBlock_GetOutput(pid, "DEC", "IntegralActive", &out), 0);
  for (const char* name :
       {"Temperature", "SetPoint", "Proportional", "Integral", "Derivative", "LowLimit", "HighLimit", "Position"})
  {
    EXPECT_EQ(LogicBlock_GetInput(pid, "DEC", name, &slot), 1) << name;
    EXPECT_EQ(LogicBlock_GetInput(pid, "BOOL", name, &slot), 0) << name;
  }
  EXPECT_EQ(LogicBlock_GetInput(pid, "BOOL", "Pilot", &slot), 1);
  EXPECT_EQ(LogicBlock_GetInput(pid, "DEC", "Pilot", &slot), 0);
  EXPECT_EQ(LogicBlock_GetInput(pid, "DEC", "Offset", &slot), 0);
  for (const char* name : {"Active", "Error"})
  {
    EXPECT_EQ(LogicBlock_GetOutput(thermostat, "BOOL", name, &out), 1) << name;
    EXPECT_EQ(LogicBlock_GetOutput(thermostat, "DEC", name, &out), 0) << name;
  }
  for (const char* name : {"Temperature", "SetPoint", "Hysteresis"})
  {
    EXPECT_EQ(LogicBlock_GetInput(thermostat, "DEC", name, &slot), 1) << name;
    EXPECT_EQ(LogicBlock_GetInput(thermostat, "BOOL", name, &slot), 0) << name;
  }
  EXPECT_EQ(LogicBlock_GetInput(thermostat, "DEC", "Cooling", &slot), 0);
}

TEST_F(RegulatorBlocksTest, RegulatorReadsItsConstantsIntoTheController)
{
  LoadApp({Block(1, kPID),
           Block(2, kPID,
                 R"({"SetPoint":21.5,"Proportional":"4","Integral":600,"Derivative":-2,"LowLimit":10,
                     "HighLimit":60,"IntegrErrLimit":0.25,"Offset":3,"SampleTime":5,"DeadZone":0.1,"Damping":25})"),
           Block(3, kPID, R"({"Derivative":0,"Proportional":"x","Damping":0})")});
  const Logics_PIDRegulator* defaults = Regulator(1);
  EXPECT_EQ(defaults->setPoint, 20.0);
  EXPECT_EQ(defaults->pid.kp, 1.0);
  EXPECT_EQ(defaults->pid.ki, 1200.0);
  EXPECT_EQ(defaults->pid.kd, 1.0);
  EXPECT_EQ(defaults->pid.outputMin, 0.0);
  EXPECT_EQ(defaults->pid.outputMax, 100.0);
  EXPECT_EQ(defaults->pid.sampleTime, 1.0);
  EXPECT_EQ(defaults->pid.direction, 0);
  EXPECT_EQ(defaults->dampingStep, 1.0);
  const Logics_PIDRegulator* set = Regulator(2);
  EXPECT_EQ(*set->pid.setpoint, 21.5);
  EXPECT_EQ(set->pid.kp, 4.0);
  EXPECT_EQ(set->pid.ki, 600.0);
  EXPECT_EQ(set->pid.kd, 1.0) << "a derivative gain <= 0 reads as 1";
  EXPECT_EQ(set->pid.outputMin, 10.0);
  EXPECT_EQ(set->pid.outputMax, 60.0);
  EXPECT_EQ(set->pid.errorBand, 0.25);
  EXPECT_EQ(set->pid.bias, 3.0);
  EXPECT_EQ(set->pid.sampleTime, 5.0);
  EXPECT_EQ(set->dampingStep, 50.0 / 25.0);
  const Logics_PIDRegulator* odd = Regulator(3);
  EXPECT_EQ(odd->pid.kd, 1.0);
  EXPECT_EQ(odd->pid.kp, 1.0) << "a constant that is not a number keeps the default";
  EXPECT_EQ(odd->dampingStep, 1.0);
}

// Band 10 over 0..100 (K = 10), integral time 100 (K / ki = 0.1), sample time 2, kd 1.
TEST_F(RegulatorBlocksTest, RegulatorComputesAtOnceThenEverySampleTimeOutsideTheDeadZone)
{
  LoadApp({Block(1, kSource, R"({"Value":18})"), Block(2, kSource, R"({"Value":19.5})"),
           Block(3, kPID, R"({"Proportional":10,"Integral":100,"SampleTime":2,"Damping":0})",
                 {Wire("DEC", "Temperature", 1, "Output")}),
           Block(4, kPID, R"({"Proportional":10,"Integral":100,"DeadZone":0.5,"Damping":0})",
                 {Wire("DEC", "Temperature", 2, "Output")})});
  RunAt(100.0);
  // e = 2: P = 20, plain integral 0 + 2 x 2, D = 2 / 2 x 1; inside the limits the trapezoidal
  // step replaces the integral, and Raw keeps the sum before it.
  double integral = 0.0 + (2.0 + 0.0) * (10.0 / 100.0) * 0.5;
  EXPECT_EQ(Dec(3, "Raw"), 20.0 + 4.0 + 1.0);
  EXPECT_EQ(Dec(3, "Undamped"), 20.0 + integral + 1.0);
  EXPECT_EQ(Dec(3), Dec(3, "Undamped")) << "without damping";
  EXPECT_EQ(Dec(3, "Error"), -2.0) << "measured minus wanted";
  EXPECT_TRUE(Bool(3, "IntegralActive"));
  RunAt(101.0);
  EXPECT_EQ(Dec(3, "Raw"), 25.0) << "one second is less than the sample time";
  RunAt(102.0);
  double raw = 20.0 + (integral + 2.0 * 2.0) + 0.0;
  integral = integral + (2.0 + 2.0) * (10.0 / 100.0) * 0.5;
  EXPECT_EQ(Dec(3, "Raw"), raw);
  EXPECT_EQ(Dec(3), 20.0 + integral + 0.0);

  // |e| = 0.5 is not outside a dead zone of 0.5: after the first step nothing is computed.
  double held = Dec(4, "Undamped");
  for (double t : {103.0, 110.0, 200.0})
  {
    RunAt(t);
    EXPECT_EQ(Dec(4, "Undamped"), held) << t;
    EXPECT_EQ(Dec(4, "Error"), -0.5);
  }
  SetDec(2, 19.4);
  RunAt(201.0);
  EXPECT_NE(Dec(4, "Undamped"), held) << "0.6 is outside it, and the sample time is long past";

  // Without a Temperature the block shows 0 and an error of 0; the rest keeps its last values.
  double undamped = Dec(3, "Undamped");
  Regulator(3)->temperatureIn = nullptr;
  RunAt(300.0);
  EXPECT_EQ(Dec(3), 0.0);
  EXPECT_EQ(Dec(3, "Error"), 0.0);
  EXPECT_EQ(Dec(3, "Undamped"), undamped);
  EXPECT_TRUE(Bool(3, "IntegralActive"));
}

// Connected settings reach the controller when they change; a controller record stepped beside
// the block with the same calls gives the same outputs at every pass.
TEST_F(RegulatorBlocksTest, RegulatorFollowsConnectedSettings)
{
  LoadApp({Block(1, kSource, R"({"Value":18})"), Block(2, kSource, R"({"Value":20})"),
           Block(3, kSource, R"({"Value":10})"), Block(4, kSource, R"({"Value":100})"),
           Block(5, kSource, R"({"Value":1})"), Block(6, kSource, R"({"Value":0})"),
           Block(7, kSource, R"({"Value":100})"),
           Block(8, kPID, R"({"Damping":0})",
                 {Wire("DEC", "Temperature", 1, "Output"), Wire("DEC", "SetPoint", 2, "Output"),
                  Wire("DEC", "Proportional", 3, "Output"), Wire("DEC", "Integral", 4, "Output"),
                  Wire("DEC", "Derivative", 5, "Output"), Wire("DEC", "LowLimit", 6, "Output"),
                  Wire("DEC", "HighLimit", 7, "Output")})});
  PID2 reference{};
  double in = 18.0, out = 0.0, sp = 20.0;
  PID2_init(&reference, &in, &out, &sp, 10.0, 100.0, 1.0, 0.0, 0.0);
  PID2_limits(&reference, 0.0, 100.0);
  PID2_setsampletime(&reference, 1.0);
  struct
  {
    double t;
    uint32_t source;
    double value;
  } runs[] = {
    {100.0, 0, 0.0},  {101.0, 2, 21.0}, {102.0, 3, 5.0},  {103.0, 5, 0.0}, // a Derivative of 0 is ignored
    {104.0, 5, 2.0},  {105.0, 4, 50.0}, {106.0, 6, 30.0}, {107.0, 7, 40.0}, {108.0, 3, -1.0}, // ignored whole
    {109.0, 4, 25.0}, {110.0, 3, 2.0},  {111.0, 6, 50.0}, // 50..40 is refused by the controller
  };
  // The block's settings: a change of any retunes with all three, refused or not.
  double p = 10.0, i = 100.0, d = 1.0, low = 0.0, high = 100.0;
  for (const auto& run : runs)
  {
    if (run.source != 0)
      SetDec(run.source, run.value);
    switch (run.source)
    {
    case 2: sp = run.value; break;
    case 3: p = run.value; break;
    case 4: i = run.value; break;
    case 5:
      if (run.value > 0.0)
        d = run.value;
      break;
    case 6: low = run.value; break;
    case 7: high = run.value; break;
    }
    if (run.source == 6 || run.source == 7)
      PID2_limits(&reference, low, high);
    if (run.source >= 3 && !(run.source == 5 && run.value <= 0.0))
      PID2_tune(&reference, p, i, d);
    RunAt(run.t);
    if (run.t == 100.0 || PID2_need_compute(&reference, run.t))
      PID2_compute(&reference, run.t);
    EXPECT_EQ(Dec(8, "Undamped"), out) << run.t;
    EXPECT_EQ(Dec(8, "Raw"), reference.outputValue) << run.t;
    EXPECT_EQ(Regulator(8)->pid.kp, reference.kp) << run.t;
    EXPECT_EQ(Regulator(8)->pid.ki, reference.ki) << run.t;
    EXPECT_EQ(Regulator(8)->pid.kd, reference.kd) << run.t;
  }
  EXPECT_EQ(Regulator(8)->pid.kp, 2.0);
  EXPECT_EQ(Regulator(8)->pid.ki, 25.0);
  EXPECT_EQ(Regulator(8)->pid.kd, 2.0);
  EXPECT_EQ(Regulator(8)->pid.outputMin, 30.0);
  EXPECT_EQ(Regulator(8)->pid.outputMax, 40.0);
  EXPECT_GE(Dec(8), 30.0);
  EXPECT_LE(Dec(8), 40.0);
}

TEST_F(RegulatorBlocksTest, DampingMovesTheOutputAtTheRangeOverDampingSeconds)
{
  // Band 1 and an error of 10 drive the controller to a limit at once.
  LoadApp({Block(1, kSource, R"({"Value":10})"),
           Block(2, kPID, R"({"Proportional":1,"Integral":0})", {Wire("DEC", "Temperature", 1, "Output")}),
           Block(3, kPID, R"({"Proportional":1,"Integral":0,"Damping":50,"HighLimit":200})",
                 {Wire("DEC", "Temperature", 1, "Output")}),
           Block(4, kPID, R"({"Proportional":1,"Integral":0,"Damping":0})",
                 {Wire("DEC", "Temperature", 1, "Output")})});
  struct
  {
    double t;
    double temperature;
    double damped100; // block 2: 0..100 in 100 s
    double damped200; // block 3: 0..200 in 50 s
    double undamped;
  } runs[] = {
    {100.0, 10.0, 0.0, 0.0, 100.0}, // the first damping step has no elapsed time
    {101.0, 10.0, 1.0, 4.0, 100.0},
    {103.5, 10.0, 3.5, 14.0, 100.0},
    {137.129, 10.0, 37.12, 148.51, 100.0}, // shown truncated to hundredths: 37.129 and 148.516
    {138.0, 30.0, 38.0, 152.0, 100.0},     // less than the sample time since the last step
    {139.0, 30.0, 37.0, 148.0, 0.0},       // the controller drops to 0: down by one step
    // The derivative's kick at 139 was set back into the integral: without it the sum is 10.
    {300.0, 30.0, 10.0, 10.0, 10.0},
  };
  for (const auto& run : runs)
  {
    SetDec(1, run.temperature);
    RunAt(run.t);
    EXPECT_NEAR(Dec(2), run.damped100, 1e-9) << run.t;
    EXPECT_NEAR(Dec(3), run.damped200, 1e-9) << run.t;
    EXPECT_EQ(Dec(4), Dec(4, "Undamped")) << "damping 0 shows the controller output";
    EXPECT_EQ(Dec(2, "Undamped"), run.undamped) << run.t;
  }
  EXPECT_EQ(Dec(3, "Undamped"), 10.0);
  EXPECT_EQ(Regulator(2)->damped, 10.0);
}

TEST_F(RegulatorBlocksTest, TruncatedOutputIsNotRounded)
{
  LoadApp({Block(1, kSource, R"({"Value":10})"),
           Block(2, kPID, R"({"Proportional":1,"Integral":0})", {Wire("DEC", "Temperature", 1, "Output")})});
  RunAt(100.0);
  RunAt(137.129);
  EXPECT_NEAR(Regulator(2)->damped, 37.129, 1e-9) << "the damped value keeps full precision";
  EXPECT_DOUBLE_EQ(Dec(2), 37.12);
}

TEST_F(RegulatorBlocksTest, ManualModeHandsOverAndBackWithoutABump)
{
  LoadApp({Block(1, kSource, R"({"Value":18})"), Block(2, kSwitch), Block(3, kSource, R"({"Value":150})"),
           Block(4, kPID, R"({"Proportional":10,"Integral":0})",
                 {Wire("DEC", "Temperature", 1, "Output"), Wire("BOOL", "Pilot", 2, "Output"),
                  Wire("DEC", "Position", 3, "Output")}),
           Block(5, kPID, R"({"Proportional":10,"Integral":0})",
                 {Wire("DEC", "Temperature", 1, "Output"), Wire("DEC", "Position", 3, "Output")})});
  SetBool(2, true);
  // From the very first pass the position holds: no compute step moves it off.
  RunAt(100.0);
  EXPECT_EQ(Dec(4), 100.0);
  EXPECT_EQ(Dec(4, "Undamped"), 100.0);
  EXPECT_EQ(Dec(4, "Raw"), 0.0) << "Raw is the last compute step's, and none ran";
  EXPECT_EQ(Dec(5), 0.0) << "without Pilot the Position does nothing; damping starts from 0";
  SetDec(3, 40.0);
  for (double t : {101.0, 105.0, 110.0})
  {
    RunAt(t);
    EXPECT_DOUBLE_EQ(Dec(4), 40.0) << t << ": no damping while manual";
    EXPECT_DOUBLE_EQ(Dec(4, "Undamped"), 40.0) << t;
  }
  // Pilot falls: no compute step until a sample time after the last manual pass; then the
  // controller goes on from 40 by the error's plain step (e = 2, sample time 1).
  SetBool(2, false);
  RunAt(110.5);
  EXPECT_DOUBLE_EQ(Dec(4, "Undamped"), 40.0);
  EXPECT_DOUBLE_EQ(Dec(4), 40.0) << "the damped value was set to the position";
  RunAt(111.0);
  EXPECT_DOUBLE_EQ(Dec(4, "Undamped"), 42.0);
  EXPECT_DOUBLE_EQ(Dec(4), 40.5) << "damped by 1 per second from the hand-back";
  RunAt(111.5);
  EXPECT_DOUBLE_EQ(Dec(4, "Undamped"), 42.0);
  EXPECT_DOUBLE_EQ(Dec(4), 41.0);
}

TEST_F(RegulatorBlocksTest, ReverseDirectionActsTheOtherWayWithTheIntegral)
{
  LoadApp({Block(1, kSource, R"({"Value":22})"), Block(2, kSource, R"({"Value":18})"),
           Block(3, kPID, R"({"Proportional":10,"Integral":0,"Damping":0,"Direction":1})",
                 {Wire("DEC", "Temperature", 1, "Output")}),
           Block(4, kPID, R"({"Proportional":10,"Integral":0,"Damping":0})",
                 {Wire("DEC", "Temperature", 2, "Output")})});
  for (double t = 100.0; t < 105.0; t += 1.0)
  {
    RunAt(t);
    EXPECT_EQ(Dec(3), Dec(4)) << t;
  }
  // P 20, integral 5 x 2, no change of error left for D.
  EXPECT_EQ(Dec(3), 20.0 + 10.0 + 0.0);
  EXPECT_EQ(Dec(3, "Error"), 2.0);
  EXPECT_EQ(Regulator(3)->pid.kp, -10.0);
}

// A measurement that is not a number shows 0 and does not stay in the controller: once the
// temperature is sane again the integral goes on from where it was.
TEST_F(RegulatorBlocksTest, RegulatorShowsZeroForANonNumberAndRecovers)
{
  LoadApp({Block(1, kSource, R"({"Value":18})"),
           Block(2, kPID, R"({"Proportional":10,"Integral":0,"Damping":0})",
                 {Wire("DEC", "Temperature", 1, "Output")})});
  SetDec(1, std::nan(""));
  RunAt(100.0);
  EXPECT_EQ(Dec(2), 0.0);
  EXPECT_EQ(Dec(2, "Undamped"), 0.0);
  SetDec(1, 18.0);
  RunAt(101.0);
  EXPECT_EQ(Dec(2), 0.0) << "the change from the bad error is not a number once more";
  RunAt(102.0);
  EXPECT_EQ(Dec(2), 20.0 + 4.0 + 0.0) << "P 20 and two plain steps of 2";
}

TEST_F(RegulatorBlocksTest, ThermostatSwitchesAcrossTheHysteresisBand)
{
  LoadApp({Block(1, kSource, R"({"Value":0})"), Block(2, kSource, R"({"Value":20})"),
           Block(3, kSource, R"({"Value":2})"),
           Block(4, kThermostat, "{}", {Wire("DEC", "Temperature", 1, "Output")}),
           Block(5, kThermostat, R"({"Cooling":true,"SetPoint":25,"Hysteresis":1})",
                 {Wire("DEC", "Temperature", 1, "Output"), Wire("DEC", "SetPoint", 2, "Output"),
                  Wire("DEC", "Hysteresis", 3, "Output")}),
           Block(6, kThermostat)});
  struct
  {
    double t;
    bool heating;
    bool cooling;
    bool error;
  } runs[] = {
    {18.0, true, false, false},  {21.9, true, false, false}, {22.0, false, true, false},
    {18.1, false, true, false},  {18.0, true, false, false}, {std::nan(""), false, false, true},
    {20.0, false, false, false}, {23.0, false, true, false},
  };
  double now = 100.0;
  for (const auto& run : runs)
  {
    SetDec(1, run.t);
    RunAt(now += 1.0);
    EXPECT_EQ(Bool(4, "Active"), run.heating) << run.t;
    EXPECT_EQ(Bool(5, "Active"), run.cooling) << run.t;
    EXPECT_EQ(Bool(4, "Error"), run.error) << run.t;
    EXPECT_EQ(Bool(5, "Error"), run.error) << run.t;
  }
  // Without a Temperature nothing changes.
  EXPECT_FALSE(Bool(6, "Active"));
  EXPECT_FALSE(Bool(6, "Error"));
  // A wider hysteresis from the input holds the cooling on further down.
  SetDec(3, 4.0);
  SetDec(1, 17.0);
  RunAt(now += 1.0);
  EXPECT_TRUE(Bool(5, "Active"));
  SetDec(1, 16.0);
  RunAt(now += 1.0);
  EXPECT_FALSE(Bool(5, "Active"));
}

} // namespace
