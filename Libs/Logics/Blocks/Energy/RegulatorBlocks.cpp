#include "Libs/Logics/Blocks/Energy/RegulatorBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace
{

uint8_t _Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

// A decimal constant; absent ones and ones that are not numbers keep the default.
double _Constant(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  LogicBlock_GetConstant_WLDEC(block, name, &value);
  return value;
}

// Takes a connected input's value when it differs from the setting; 1 when it did.
uint8_t _Follow(const double* slot, double* setting)
{
  if (slot == nullptr || *slot == *setting)
    return 0;
  *setting = *slot;
  return 1;
}

// Hundredths truncated toward zero, as the panel shows them. A plain cast of a huge or
// non-number value is undefined; it saturates instead (a non-number reads 0).
double _TruncateHundredths(double value)
{
  double scaled = value * 100.0;
  int64_t whole;
  if (std::isnan(scaled))
    whole = 0;
  else if (scaled >= 9223372036854775808.0)
    whole = INT64_MAX;
  else if (scaled <= -9223372036854775808.0)
    whole = INT64_MIN;
  else
    whole = (int64_t)scaled;
  return (double)whole / 100.0;
}

/* ------------------------------------------------------------ PIDRegulator */

uint8_t Logics_PIDRegulator_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_PIDRegulator* self = (Logics_PIDRegulator*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (!_Is(name, "IntegralActive"))
      return 0;
    *out = &self->integralActive;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Output"))
    *out = &self->output;
  else if (_Is(name, "Undamped"))
    *out = &self->undamped;
  else if (_Is(name, "Raw"))
    *out = &self->raw;
  else if (_Is(name, "Error"))
    *out = &self->error;
  else
    return 0;
  return 1;
}

uint8_t Logics_PIDRegulator_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PIDRegulator* self = (Logics_PIDRegulator*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (!_Is(name, "Pilot"))
      return 0;
    *out = (void**)&self->pilotIn;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Temperature"))
    *out = (void**)&self->temperatureIn;
  else if (_Is(name, "SetPoint"))
    *out = (void**)&self->setPointIn;
  else if (_Is(name, "Proportional"))
    *out = (void**)&self->proportionalIn;
  else if (_Is(name, "Integral"))
    *out = (void**)&self->integralIn;
  else if (_Is(name, "Derivative"))
    *out = (void**)&self->derivativeIn;
  else if (_Is(name, "LowLimit"))
    *out = (void**)&self->lowLimitIn;
  else if (_Is(name, "HighLimit"))
    *out = (void**)&self->highLimitIn;
  else if (_Is(name, "Position"))
    *out = (void**)&self->positionIn;
  else
    return 0;
  return 1;
}

// Moves the damped value towards the controller output by at most the step per elapsed second.
void _PIDRegulator_Damp(Logics_PIDRegulator* self, double now)
{
  double elapsed = self->lastDamping > 0.0 ? now - self->lastDamping : 0.0;
  self->lastDamping = now;
  // The controller's own limits: a pair of limit inputs it refused does not count.
  if (self->damped < self->pid.outputMin)
    self->damped = self->pid.outputMin;
  else if (self->damped > self->pid.outputMax)
    self->damped = self->pid.outputMax;
  double target = self->controllerOutput;
  if (target > self->damped)
    self->damped = std::fmin(target, self->damped + elapsed * self->dampingStep);
  else if (target < self->damped)
    self->damped = std::fmax(target, self->damped - elapsed * self->dampingStep);
  self->output = _TruncateHundredths(self->damped);
}

void _PIDRegulator_Step(Logics_PIDRegulator* self, double now)
{
  self->controllerInput = *self->temperatureIn;
  if (self->setPointIn != nullptr)
    self->setPoint = *self->setPointIn;
  uint8_t retune = _Follow(self->proportionalIn, &self->proportional);
  retune |= _Follow(self->integralIn, &self->integral);
  if (self->derivativeIn != nullptr && *self->derivativeIn > 0.0)
    retune |= _Follow(self->derivativeIn, &self->derivative);
  uint8_t limits = _Follow(self->lowLimitIn, &self->lowLimit);
  limits |= _Follow(self->highLimitIn, &self->highLimit);
  if (limits)
  {
    PID2_limits(&self->pid, self->lowLimit, self->highLimit);
    retune = 1;
  }
  if (retune)
    PID2_tune(&self->pid, self->proportional, self->integral, self->derivative);

  uint8_t manual = self->pilotIn != nullptr && self->positionIn != nullptr && *self->pilotIn != 0 ? 1 : 0;
  if (manual)
  {
    PID2_setOutput(&self->pid, *self->positionIn);
    // A compute step right after the hand-over would move the output off the position the
    // operator set; the hand-over is the first output.
    self->computedOnce = 1;
  }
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
    self->output = self->controllerOutput;
    self->damped = self->controllerOutput;
  }
  else if (self->damping <= 0.0)
    self->output = self->controllerOutput;
  else
    _PIDRegulator_Damp(self, now);
  self->error = self->controllerInput - self->setPoint;
}

void Logics_PIDRegulator_Work(void* instance, double now, int32_t)
{
  Logics_PIDRegulator* self = (Logics_PIDRegulator*)instance;
  if (self->temperatureIn == nullptr)
  {
    self->output = 0.0;
    self->error = 0.0;
  }
  else
    _PIDRegulator_Step(self, now);
  if (std::isnan(self->output))
    self->output = 0.0;
  if (std::isnan(self->undamped))
    self->undamped = 0.0;
  self->raw = self->pid.outputValue;
}

void Logics_PIDRegulator_Dispose(void* instance)
{
  WAllocator_Free(instance);
}

/* ------------------------------------------------------------ Thermostat */

uint8_t Logics_Thermostat_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Thermostat* self = (Logics_Thermostat*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (_Is(name, "Active"))
    *out = &self->active;
  else if (_Is(name, "Error"))
    *out = &self->error;
  else
    return 0;
  return 1;
}

uint8_t Logics_Thermostat_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Thermostat* self = (Logics_Thermostat*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Temperature"))
    *out = (void**)&self->temperatureIn;
  else if (_Is(name, "SetPoint"))
    *out = (void**)&self->setPointIn;
  else if (_Is(name, "Hysteresis"))
    *out = (void**)&self->hysteresisIn;
  else
    return 0;
  return 1;
}

void Logics_Thermostat_Work(void* instance, double, int32_t)
{
  Logics_Thermostat* self = (Logics_Thermostat*)instance;
  if (self->temperatureIn == nullptr)
    return;
  double t = *self->temperatureIn;
  if (std::isnan(t))
  {
    self->active = 0;
    self->error = 1;
    return;
  }
  self->error = 0;
  if (self->setPointIn != nullptr)
    self->setPoint = *self->setPointIn;
  if (self->hysteresisIn != nullptr)
    self->hysteresis = *self->hysteresisIn;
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
    if (t >= high)
      self->active = 1;
    else if (t <= low)
      self->active = 0;
  }
}

void Logics_Thermostat_Dispose(void* instance)
{
  WAllocator_Free(instance);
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
  block->Dispose = Logics_PIDRegulator_Dispose;
  self->setPoint = _Constant(block, "SetPoint", 20.0);
  self->proportional = _Constant(block, "Proportional", 1.0);
  self->integral = _Constant(block, "Integral", 1200.0);
  self->derivative = _Constant(block, "Derivative", 1.0);
  if (!(self->derivative > 0.0))
    self->derivative = 1.0;
  self->lowLimit = _Constant(block, "LowLimit", 0.0);
  self->highLimit = _Constant(block, "HighLimit", 100.0);
  self->integralErrorBand = _Constant(block, "IntegrErrLimit", 0.0);
  self->offset = _Constant(block, "Offset", 0.0);
  self->sampleTime = _Constant(block, "SampleTime", 1.0);
  self->deadZone = _Constant(block, "DeadZone", 0.0);
  self->damping = _Constant(block, "Damping", 100.0);
  self->direction = 0;
  LogicBlock_GetConstant_ENUM(block, "Direction", &self->direction);
  PID2_init(&self->pid, &self->controllerInput, &self->controllerOutput, &self->setPoint, self->proportional,
            self->integral, self->derivative, self->integralErrorBand, self->offset);
  // A cooling loop opens its valve as the temperature rises: the same controller turned round.
  if (self->direction == 1)
    PID2_direction(&self->pid, 1);
  PID2_limits(&self->pid, self->lowLimit, self->highLimit);
  PID2_setsampletime(&self->pid, self->sampleTime);
  self->dampingStep = 1.0;
  double range = self->highLimit - self->lowLimit;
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
  block->Dispose = Logics_Thermostat_Dispose;
  self->setPoint = _Constant(block, "SetPoint", 20.0);
  self->hysteresis = _Constant(block, "Hysteresis", 2.0);
  LogicBlock_GetConstant_BOOL(block, "Cooling", &self->cooling);
  *instance = self;
  return 0;
}

int32_t Logics_RegulatorBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_THERMOSTAT, "Thermostat", Logics_Thermostat_Initialize},
    {LOGICS_TYPE_PIDREGULATOR, "PIDRegulator", Logics_PIDRegulator_Initialize},
  };
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
