/*
 * Produces an on/off train from two periods and reports the time left until the next switch.
 * Initialize creates the instance through BlockKit and loads bounded periods from the constants.
 * From then on Work is a small state machine over state, started and next, where next holds the
 * time of the coming switch. Disabling or resetting clears these three, and the train then starts
 * over with an on phase.
 */
#include "Libs/Logics/Blocks/Timing/PulseBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

#include <cmath>

namespace
{

double _Pulser_Bound(double period)
{
  return period < LOGICS_PULSER_MINIMUM_PERIOD ? LOGICS_PULSER_MINIMUM_PERIOD : period;
}

// A non-number from upstream would make the next switch time a non-number, and the train would
// never switch again even after the input recovered; the stored period stays instead.
void _Pulser_Replace(const double* input, double* period)
{
  if (input != nullptr && !std::isnan(*input))
    *period = _Pulser_Bound(*input);
}

uint8_t Logics_Pulser_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Pulser* self = (Logics_Pulser*)instance;
  // The table holds addresses inside this one instance, so it is built anew on each call.
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "State", &self->state},
    {LOGICBLOCK_TYPE_DEC, "TimeToOn", &self->timeToOn},
    {LOGICBLOCK_TYPE_DEC, "TimeToOff", &self->timeToOff},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Pulser_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Pulser* self = (Logics_Pulser*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Enabled", &self->enabled},
    {LOGICBLOCK_TYPE_BOOL, "Reset", &self->reset},
    {LOGICBLOCK_TYPE_DEC, "OnPeriod", &self->onPeriodIn},
    {LOGICBLOCK_TYPE_DEC, "OffPeriod", &self->offPeriodIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_Pulser_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_Pulser* self = (Logics_Pulser*)instance;
  if (BlockKit_IsFalse(self->enabled))
  {
    self->state = 0;
    self->timeToOn = 0.0;
    self->timeToOff = 0.0;
    self->started = 0;
    self->next = 0.0;
    self->resetMemory = 0;
    return;
  }
  if (self->reset != nullptr)
  {
    // Only the change to true restarts the train. Since started is cleared before due is computed,
    // the on phase begins in this very pass.
    if (*self->reset && !self->resetMemory)
    {
      self->resetMemory = 1;
      self->state = 0;
      self->started = 0;
      self->next = 0.0;
    }
    else if (!*self->reset)
      self->resetMemory = 0;
  }
  _Pulser_Replace(self->onPeriodIn, &self->onPeriod);
  _Pulser_Replace(self->offPeriodIn, &self->offPeriod);
  // The next switch counts from the last one, not from now, so a slow pass does not shift the
  // train; after a stall it switches on every pass until it has caught up.
  uint8_t due = !self->started || now >= self->next ? 1 : 0;
  // Counting from the planned time keeps the rhythm: with 5 s for both periods and a switch
  // planned for 205 but run at 206, the next one is set to 210, not 211.
  double from = self->next != 0.0 ? self->next : now;
  if (self->state && due)
  {
    self->timeToOff = 0.0;
    self->timeToOn = self->offPeriod;
    self->next = self->offPeriod + from;
    self->state = 0;
    self->started = 1;
  }
  else if (self->state)
  {
    self->timeToOn = 0.0;
    self->timeToOff = self->next - now;
    // More time left than a whole period means the period was shortened during this phase, so the
    // end is pulled in to one new period from now. The off phase below does the same.
    if (self->timeToOff > self->onPeriod)
    {
      self->timeToOff = self->onPeriod;
      self->next = now + self->onPeriod;
    }
  }
  else if (due)
  {
    self->timeToOn = 0.0;
    self->timeToOff = self->onPeriod;
    self->next = self->onPeriod + from;
    self->state = 1;
    self->started = 1;
  }
  else
  {
    self->timeToOff = 0.0;
    self->timeToOn = self->next - now;
    if (self->timeToOn > self->offPeriod)
    {
      self->timeToOn = self->offPeriod;
      self->next = now + self->offPeriod;
    }
  }
}

} // namespace

int32_t Logics_Pulser_Initialize(LogicBlock* block, void** instance)
{
  Logics_Pulser* self =
    BlockKit_Create<Logics_Pulser>(block, Logics_Pulser_GetOutputPtr, Logics_Pulser_GetInputPtr, Logics_Pulser_Work);
  if (self == nullptr)
    return -1;
  // These values last until a connected input delivers a number; after that the stored period is
  // the last one received.
  self->onPeriod = _Pulser_Bound(BlockKit_ConstantNotNaN(block, "OnPeriod", 1.0));
  self->offPeriod = _Pulser_Bound(BlockKit_ConstantNotNaN(block, "OffPeriod", 1.0));
  *instance = self;
  return 0;
}
