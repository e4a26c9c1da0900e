/*
 * Keeps two kinds of running total: one adds a factor per rising edge, the other adds a rate
 * multiplied by elapsed time. Initialize loads the constants and the stored total, and Work
 * updates the total and writes it back under the same storage key. The pulse block writes only
 * when it counts an edge or clears a non-zero total; the rate block can write on every pass whose
 * tick is not negative.
 */
#include "Libs/Logics/Blocks/Math/CounterBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstring>
#include <iterator>

static const char s_PulseTag[] = "PulseCounter";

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

// The stored count, or 0. A stored text such as "nan" converts, but a counter that is no number
// could never count again.
double _RestoredOutput(LogicBlock* block)
{
  double restored = 0.0;
  // The finite check also turns away a stored infinity, which adding a finite amount could never
  // change.
  if (LogicBlock_GetStorage_WLDEC(block, "output", &restored) != 0 || !std::isfinite(restored))
    return 0.0;
  return restored;
}

uint8_t _OutputPtr(double* output, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Output"))
    return 0;
  *out = output;
  return 1;
}

void _Counter_Dispose(void* instance)
{
  // One free is enough: the instance holds plain numbers and pointers to values it does not own.
  WAllocator_Free(instance);
}

/* ------------------------------------------------------------ PulseCounter */

uint8_t Logics_PulseCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  return _OutputPtr(&((Logics_PulseCounter*)instance)->output, type, name, out);
}

// Hands out the address of the pointer field, not of a value. Work reads through that field later
// and takes null as not connected.
uint8_t Logics_PulseCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_PulseCounter* self = (Logics_PulseCounter*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (_Is(name, "Input"))
    *out = (void**)&self->input;
  else if (_Is(name, "Reset"))
    *out = (void**)&self->reset;
  else
    return 0;
  return 1;
}

void Logics_PulseCounter_Work(void* instance, double, int32_t)
{
  Logics_PulseCounter* self = (Logics_PulseCounter*)instance;
  if (self->input == nullptr)
    return;
  // Reset wins over counting and returns before lastLevel is updated. An input that rises during a
  // reset and is still high afterwards is therefore counted on the first pass without reset. The
  // test on the output keeps a held reset from storing 0 again on each pass.
  if (self->reset != nullptr && *self->reset != 0)
  {
    if (self->output != 0.0)
    {
      self->output = 0.0;
      LogicBlock_SetStorage_WLDEC(self->block, "output", 0.0, 0);
    }
    return;
  }
  // Reducing the input to 0 or 1 means a change between two non-zero values is no edge. lastLevel
  // starts at 0, so an input already high on the first pass counts once.
  uint8_t level = *self->input != 0 ? 1 : 0;
  if (level == self->lastLevel)
    return;
  self->lastLevel = level;
  if (!level)
    return;
  self->output = self->output + self->factor;
  // The total goes to 0 and the excess is dropped: with factor 3 and a limit of 10 it runs 3, 6,
  // 9, then 12 becomes 0, not 2.
  if (self->autoResetAt > 0.0 && self->output >= self->autoResetAt)
    self->output = 0.0;
  LogicBlock_SetStorage_WLDEC(self->block, "output", self->output, 0);
}

/* ------------------------------------------------------------ InstantaneousCounter */

uint8_t Logics_InstantaneousCounter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  return _OutputPtr(&((Logics_InstantaneousCounter*)instance)->output, type, name, out);
}

// A name is matched only within its type, so Enable asked for as a decimal returns 0.
uint8_t Logics_InstantaneousCounter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_InstantaneousCounter* self = (Logics_InstantaneousCounter*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (_Is(name, "Enable"))
      *out = (void**)&self->enable;
    else if (_Is(name, "Reset"))
      *out = (void**)&self->reset;
    else
      return 0;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Value"))
    *out = (void**)&self->value;
  else if (_Is(name, "Factor"))
    *out = (void**)&self->factorIn;
  else
    return 0;
  return 1;
}

void Logics_InstantaneousCounter_Work(void* instance, double now, int32_t tick)
{
  Logics_InstantaneousCounter* self = (Logics_InstantaneousCounter*)instance;
  if (self->value == nullptr)
    return;
  // The first pass has no earlier time to measure from, so it only records the clock and adds
  // nothing.
  if (self->lastRun <= 0.0)
  {
    self->lastRun = now;
    return;
  }
  if (self->factorIn != nullptr)
    self->factor = *self->factorIn;
  // An unconnected Enable counts as on. With a timeframe of 3600, a rate of 1800, factor 1 and 2
  // seconds since the last pass, the increment is 2 / 3600 * 1800 = 1.
  if (self->enable == nullptr || *self->enable != 0)
  {
    // One rate that is no number (a sensor's glitch) would wipe out everything counted so far;
    // that sample is left out instead.
    double increment = (now - self->lastRun) / self->timeframe * *self->value * self->factor;
    if (!std::isnan(increment))
      self->output = self->output + increment;
  }
  // The clock moves on disabled passes too; otherwise enabling again would add the whole disabled
  // time at the current rate.
  self->lastRun = now;
  // Coming after the addition, a reset also discards what this pass has just added.
  if (self->reset != nullptr && *self->reset != 0)
    self->output = 0.0;
  if (tick >= 0)
    LogicBlock_SetStorage_WLDEC(self->block, "output", self->output, 0);
}

} // namespace

int32_t Logics_PulseCounter_Initialize(LogicBlock* block, void** instance)
{
  Logics_PulseCounter* self = (Logics_PulseCounter*)WAllocator_Calloc(sizeof(Logics_PulseCounter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_PulseCounter_GetOutputPtr;
  block->GetInputPtr = Logics_PulseCounter_GetInputPtr;
  block->Work = Logics_PulseCounter_Work;
  block->Dispose = _Counter_Dispose;
  self->factor = _Constant(block, "Factor", 1.0);
  self->autoResetAt = _Constant(block, "AutoResetAt", 0.0);
  // A restored total is not compared with the limit here. With a limit of 50, factor 1 and 80 in
  // storage, the output shows 80 until the next edge makes it 81 and so 0.
  self->output = _RestoredOutput(block);
  VLOG_DBG(s_PulseTag, "_PulseCounter->m_AutoResetAt: %2.2f", self->autoResetAt);
  *instance = self;
  return 0;
}

int32_t Logics_InstantaneousCounter_Initialize(LogicBlock* block, void** instance)
{
  Logics_InstantaneousCounter* self =
    (Logics_InstantaneousCounter*)WAllocator_Calloc(sizeof(Logics_InstantaneousCounter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_InstantaneousCounter_GetOutputPtr;
  block->GetInputPtr = Logics_InstantaneousCounter_GetInputPtr;
  block->Work = Logics_InstantaneousCounter_Work;
  block->Dispose = _Counter_Dispose;
  self->timeframe = _Constant(block, "Timeframe", 3600.0);
  self->factor = _Constant(block, "Factor", 1.0);
  self->output = _RestoredOutput(block);
  *instance = self;
  return 0;
}

int32_t Logics_CounterBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_PULSECOUNTER, "PulseCounter", Logics_PulseCounter_Initialize},
    {LOGICS_TYPE_INSTANTANEOUSCOUNTER, "InstantaneousCounter", Logics_InstantaneousCounter_Initialize},
  };
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
