/*
 * Generates a sine wave by adding up a phase in degrees from run to run instead of computing it
 * from absolute time, so a change of frequency bends the wave without making it jump. Each run
 * handles enable, sync and pause in that order, then reads the settings and advances the phase by
 * the time since the last one.
 */
#include "Libs/Logics/Blocks/Timing/PulseBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

#include <cmath>

namespace
{

// M_PI is not in the C++ standard; the gateway's C library only gives it in some modes.
constexpr double kPi = 3.14159265358979323846;

uint8_t Logics_SineWave_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_SineWave* self = (Logics_SineWave*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_DEC, "Phase", &self->phase},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_SineWave_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_SineWave* self = (Logics_SineWave*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Enable", &self->enable},
    {LOGICBLOCK_TYPE_BOOL, "Sync", &self->sync},
    {LOGICBLOCK_TYPE_BOOL, "Pause", &self->pause},
    {LOGICBLOCK_TYPE_DEC, "Frequency", &self->frequencyIn},
    {LOGICBLOCK_TYPE_DEC, "Amplitude", &self->amplitudeIn},
    {LOGICBLOCK_TYPE_DEC, "Offset", &self->offsetIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_SineWave_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_SineWave* self = (Logics_SineWave*)instance;
  // A disabled block puts out plain 0, not the offset, and starts its wave again from phase 0.
  if (BlockKit_IsFalse(self->enable))
  {
    self->output = 0.0;
    self->phase = 0.0;
    return;
  }
  // The memory makes a held Sync act once, on its rising edge. It stands before the pause test, so
  // a sync also resets the phase of a paused wave.
  if (self->sync != nullptr)
  {
    if (*self->sync && !self->syncMemory)
    {
      self->last = now;
      self->phase = 0.0;
      self->syncMemory = 1;
    }
    else if (!*self->sync)
      self->syncMemory = 0;
  }
  if (BlockKit_IsTrue(self->pause))
  {
    self->last = now;
    return;
  }
  if (self->frequencyIn != nullptr)
    self->frequency = *self->frequencyIn;
  if (self->amplitudeIn != nullptr)
    self->amplitude = *self->amplitudeIn;
  if (self->offsetIn != nullptr)
    self->offset = *self->offsetIn;
  // Zero means that no time has been taken yet. Rounding down ties the wave to whole seconds:
  // after a first run at 100.3, a run at 100.4 advances it by 0.4 seconds.
  if (self->last == 0.0)
  {
    self->last = floor(now);
    return;
  }
  double dt = now - self->last;
  // At frequency 0.5 and 0.25 seconds the phase grows by 45 degrees; amplitude 2 and offset 1 then
  // give 2 * 0.707 + 1, about 2.41. A negative frequency runs the phase down through negative
  // values, as fmod keeps the sign.
  double x = self->phase + 360.0 * self->frequency * dt;
  self->phase = fmod(x, 360.0);
  self->output = self->amplitude * sin(self->phase * kPi / 180.0) + self->offset;
  self->last = now;
}

} // namespace

int32_t Logics_SineWave_Initialize(LogicBlock* block, void** instance)
{
  Logics_SineWave* self = BlockKit_Create<Logics_SineWave>(block, Logics_SineWave_GetOutputPtr,
                                                     Logics_SineWave_GetInputPtr, Logics_SineWave_Work);
  if (self == nullptr)
    return -1;
  self->frequency = BlockKit_ConstantNotNaN(block, "Frequency", 1.0);
  self->amplitude = BlockKit_ConstantNotNaN(block, "Amplitude", 1.0);
  self->offset = BlockKit_ConstantNotNaN(block, "Offset", 1.0);
  *instance = self;
  return 0;
}
