/*
 * Runs two temperature regulators as logic blocks. Initialize allocates a zeroed instance, hangs
 * its handlers on the block and reads the constants as starting settings; each Work pass then lets
 * connected inputs overwrite those settings before it decides on an output. The PID2 record
 * embedded in the regulator reads and writes fields of the same instance through pointers, so a
 * pass first copies the measurement in, then steps the controller, then sends the result out by a
 * manual, direct or rate-limited path. The thermostat is a two-threshold switch whose only memory
 * between the thresholds is its last output.
 */
#include "Libs/Logics/Blocks/Energy/RegulatorBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstring>

namespace
{

// Hundredths truncated toward zero, as the panel shows them. A plain cast of a huge or
// non-number value is undefined; it saturates instead (a non-number reads 0).
double _TruncateHundredths(double value)
{
  // 12.349 becomes 12.34 and -0.019 becomes -0.01.
  return (double)BlockKit_ToI64(value * 100.0) / 100.0;
}

/* ------------------------------------------------------------ PIDRegulator */

uint8_t Logics_PIDRegulator_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_PIDRegulator* self = (Logics_PIDRegulator*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "IntegralActive", &self->integralActive},
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_DEC, "Undamped", &self->undamped},
    {LOGICBLOCK_TYPE_DEC, "Raw", &self->raw},
    {LOGICBLOCK_TYPE_DEC, "Error", &self->error},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

// Hands out the address of the pointer field itself, so that it can be aimed at another block's
// output. A field nobody fills stays null from the zeroed allocation, which is why the work code
// tests inputs for null.
uint8_t Logics_PIDRegulator_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PIDRegulator* self = (Logics_PIDRegulator*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Pilot", &self->pilotIn},
    {LOGICBLOCK_TYPE_DEC, "Temperature", &self->temperatureIn},
    {LOGICBLOCK_TYPE_DEC, "SetPoint", &self->setPointIn},
    {LOGICBLOCK_TYPE_DEC, "Proportional", &self->proportionalIn},
    {LOGICBLOCK_TYPE_DEC, "Integral", &self->integralIn},
    {LOGICBLOCK_TYPE_DEC, "Derivative", &self->derivativeIn},
    {LOGICBLOCK_TYPE_DEC, "LowLimit", &self->lowLimitIn},
    {LOGICBLOCK_TYPE_DEC, "HighLimit", &self->highLimitIn},
    {LOGICBLOCK_TYPE_DEC, "Position", &self->positionIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Moves the damped value towards the controller output by at most the step per elapsed second.
void _PIDRegulator_Damp(Logics_PIDRegulator* self, double now)
{
  // The first call has no earlier time to measure from, so elapsed is 0 and damped is at most
  // clamped into the limits.
  double elapsed = self->lastDamping > 0.0 ? now - self->lastDamping : 0.0;
  self->lastDamping = now;
  // The controller's own limits: a pair of limit inputs it refused does not count.
  if (self->damped < self->pid.outputMin)
    self->damped = self->pid.outputMin;
  else if (self->damped > self->pid.outputMax)
    self->damped = self->pid.outputMax;
  // With a step of 1 per second and 0.5 s elapsed, a target of 60 moves damped from 40 to 40.5.
  // fmin and fmax stop the move at the target, and a NaN target fails both comparisons, so damped
  // holds still.
  double target = self->controllerOutput;
  if (target > self->damped)
    self->damped = std::fmin(target, self->damped + elapsed * self->dampingStep);
  else if (target < self->damped)
    self->damped = std::fmax(target, self->damped - elapsed * self->dampingStep);
  // Only the shown value is truncated. Were damped itself truncated, moves smaller than a
  // hundredth per pass would be lost and a rising output would stand still.
  self->output = _TruncateHundredths(self->damped);
}

// The controller sees controllerInput and setPoint only through the pointers it got at Initialize,
// so both are refreshed before any PID2 call.
void _PIDRegulator_Step(Logics_PIDRegulator* self, double now)
{
  self->controllerInput = *self->temperatureIn;
  if (self->setPointIn != nullptr)
    self->setPoint = *self->setPointIn;
  uint8_t retune = BlockKit_FollowChange(self->proportionalIn, &self->proportional);
  retune |= BlockKit_FollowChange(self->integralIn, &self->integral);
  // A zero, negative or NaN input is passed over and the last derivative gain stays in force.
  if (self->derivativeIn != nullptr && *self->derivativeIn > 0.0)
    retune |= BlockKit_FollowChange(self->derivativeIn, &self->derivative);
  uint8_t limits = BlockKit_FollowChange(self->lowLimitIn, &self->lowLimit);
  limits |= BlockKit_FollowChange(self->highLimitIn, &self->highLimit);
  if (limits)
  {
    // Besides storing the pair, PID2_limits pulls controllerOutput into the new range at once; it
    // ignores a pair whose low end is not below the high end.
    PID2_limits(&self->pid, self->lowLimit, self->highLimit);
    retune = 1;
  }
  // The settings go in with their plain signs: PID2_tune negates them itself for a reverse loop,
  // and if one is negative it drops all three and keeps the previous gains.
  if (retune)
    PID2_tune(&self->pid, self->proportional, self->integral, self->derivative);

  // Manual needs both inputs connected; a set Pilot without a Position leaves the loop automatic.
  uint8_t manual = self->pilotIn != nullptr && self->positionIn != nullptr && *self->pilotIn != 0 ? 1 : 0;
  if (manual)
  {
    // Repeated on each manual pass so that the integral follows the position and automatic control
    // later resumes from it without a jump. It also zeroes the controller's timer, so
    // PID2_need_compute below merely restarts the timer instead of letting a step through.
    PID2_setOutput(&self->pid, *self->positionIn);
    // A compute step right after the hand-over would move the output off the position the
    // operator set; the hand-over is the first output.
    self->computedOnce = 1;
  }
  // The first automatic pass computes at once, whatever the sample time and dead zone say. After
  // that the dead zone is tested first, and inside it output, integral and timer all rest: with
  // set point 20 and dead zone 0.5, a reading of 20.5 holds and 21 computes once the sample time
  // is up.
  if (!self->computedOnce)
  {
    PID2_compute(&self->pid, now);
    self->computedOnce = 1;
  }
  else if (std::fabs(self->controllerInput - self->setPoint) > self->deadZone && PID2_need_compute(&self->pid, now))
    PID2_compute(&self->pid, now);

  self->integralActive = self->pid.integralStep;
  self->undamped = self->controllerOutput;
  if (manual)
  {
    // A manual position goes out neither damped nor truncated. Setting damped to it makes the rate
    // limit start from there when automatic control returns.
    self->output = self->controllerOutput;
    self->damped = self->controllerOutput;
  }
  else if (self->damping <= 0.0)
    self->output = self->controllerOutput;
  else
    _PIDRegulator_Damp(self, now);
  // The sign is opposite to the controller's own error: 18 measured against 20 wanted shows -2
  // here, while PID2_compute works with +2.
  self->error = self->controllerInput - self->setPoint;
}

void Logics_PIDRegulator_Work(void* instance, double now, int32_t)
{
  Logics_PIDRegulator* self = (Logics_PIDRegulator*)instance;
  if (self->temperatureIn == nullptr)
  {
    // The controller is not stepped without a temperature, so its integral and the Undamped and
    // Raw outputs keep their last values.
    self->output = 0.0;
    self->error = 0.0;
  }
  else
    _PIDRegulator_Step(self, now);
  // A NaN measurement can reach controllerOutput through the very first compute or a manual
  // hand-over. Later automatic steps skip it, because the dead zone comparison is false for NaN.
  if (std::isnan(self->output))
    self->output = 0.0;
  if (std::isnan(self->undamped))
    self->undamped = 0.0;
  self->raw = self->pid.outputValue;
}

/* ------------------------------------------------------------ Thermostat */

uint8_t Logics_Thermostat_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Thermostat* self = (Logics_Thermostat*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Active", &self->active},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Thermostat_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Thermostat* self = (Logics_Thermostat*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Temperature", &self->temperatureIn},
    {LOGICBLOCK_TYPE_DEC, "SetPoint", &self->setPointIn},
    {LOGICBLOCK_TYPE_DEC, "Hysteresis", &self->hysteresisIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_Thermostat_Work(void* instance, double, int32_t)
{
  Logics_Thermostat* self = (Logics_Thermostat*)instance;
  // With no temperature connected, Active and Error simply keep their last values.
  if (self->temperatureIn == nullptr)
    return;
  double t = *self->temperatureIn;
  if (std::isnan(t))
  {
    // NaN would fail both threshold tests below and leave the last state standing, possibly on, so
    // the output is switched off here.
    self->active = 0;
    self->error = 1;
    return;
  }
  self->error = 0;
  if (self->setPointIn != nullptr)
    self->setPoint = *self->setPointIn;
  if (self->hysteresisIn != nullptr)
    self->hysteresis = *self->hysteresisIn;
  // The hysteresis counts on each side, so the band is twice as wide: set point 20 and hysteresis
  // 2 switch heating on at 18 and off at 22, and in between active stays as it was.
  double low = self->setPoint - self->hysteresis;
  double high = self->setPoint + self->hysteresis;
  if (!self->cooling)
  {
    if (t <= low)
      self->active = 1;
    else if (t >= high)
      self->active = 0;
  }
  else
  {
    // The mirror image of heating: on at 22, off at 18 with the same figures. In both modes the
    // switch-on test comes first, so with zero hysteresis a temperature exactly at the set point
    // switches on.
    if (t >= high)
      self->active = 1;
    else if (t <= low)
      self->active = 0;
  }
}

} // namespace

int32_t Logics_PIDRegulator_Initialize(LogicBlock* block, void** instance)
{
  Logics_PIDRegulator* self = (Logics_PIDRegulator*)WAllocator_Calloc(sizeof(Logics_PIDRegulator));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_PIDRegulator_GetOutputPtr;
  block->GetInputPtr = Logics_PIDRegulator_GetInputPtr;
  block->Work = Logics_PIDRegulator_Work;
  block->Dispose = BlockKit_Free;
  self->setPoint = BlockKit_Constant(block, "SetPoint", 20.0);
  self->proportional = BlockKit_Constant(block, "Proportional", 1.0);
  self->integral = BlockKit_Constant(block, "Integral", 1200.0);
  self->derivative = BlockKit_Constant(block, "Derivative", 1.0);
  // The negated comparison catches NaN as well as zero and negatives, the same values the
  // derivative input is refused for.
  if (!(self->derivative > 0.0))
    self->derivative = 1.0;
  self->lowLimit = BlockKit_Constant(block, "LowLimit", 0.0);
  self->highLimit = BlockKit_Constant(block, "HighLimit", 100.0);
  self->integralErrorBand = BlockKit_Constant(block, "IntegrErrLimit", 0.0);
  self->offset = BlockKit_Constant(block, "Offset", 0.0);
  self->sampleTime = BlockKit_Constant(block, "SampleTime", 1.0);
  self->deadZone = BlockKit_Constant(block, "DeadZone", 0.0);
  self->damping = BlockKit_Constant(block, "Damping", 100.0);
  self->direction = 0;
  LogicBlock_GetConstant_ENUM(block, "Direction", &self->direction);
  // PID2 keeps the addresses of three fields of this allocation, so the instance must not be moved
  // or copied. The gains go in with plain signs; PID2_direction below turns the stored ones round.
  PID2_init(&self->pid, &self->controllerInput, &self->controllerOutput, &self->setPoint, self->proportional,
            self->integral, self->derivative, self->integralErrorBand, self->offset);
  // A cooling loop opens its valve as the temperature rises: the same controller turned round.
  if (self->direction == 1)
    PID2_direction(&self->pid, 1);
  // PID2_init has already set 0 to 100, and that range stays in force if the constants are not in
  // ascending order.
  PID2_limits(&self->pid, self->lowLimit, self->highLimit);
  PID2_setsampletime(&self->pid, self->sampleTime);
  self->dampingStep = 1.0;
  double range = self->highLimit - self->lowLimit;
  // The step covers the whole range in the damping time: 0 to 10 with damping 50 gives 0.2 per
  // second. It is worked out once from the constants; limits arriving later through the inputs do
  // not change it.
  if (self->damping > 0.0 && range != 0.0)
    self->dampingStep = std::fabs(range) / self->damping;
  *instance = self;
  return 0;
}

int32_t Logics_Thermostat_Initialize(LogicBlock* block, void** instance)
{
  Logics_Thermostat* self = (Logics_Thermostat*)WAllocator_Calloc(sizeof(Logics_Thermostat));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_Thermostat_GetOutputPtr;
  block->GetInputPtr = Logics_Thermostat_GetInputPtr;
  block->Work = Logics_Thermostat_Work;
  block->Dispose = BlockKit_Free;
  self->setPoint = BlockKit_Constant(block, "SetPoint", 20.0);
  self->hysteresis = BlockKit_Constant(block, "Hysteresis", 2.0);
  // The zeroed allocation makes heating the starting mode; the constant can overwrite it.
  LogicBlock_GetConstant_BOOL(block, "Cooling", &self->cooling);
  *instance = self;
  return 0;
}

// The handlers above are local to this file, so the Initialize functions listed here are what
// brings them into use.
int32_t Logics_RegulatorBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_THERMOSTAT, "Thermostat", Logics_Thermostat_Initialize},
    {LOGICS_TYPE_PIDREGULATOR, "PIDRegulator", Logics_PIDRegulator_Initialize},
  };
  return BlockKit_Register(types);
}
