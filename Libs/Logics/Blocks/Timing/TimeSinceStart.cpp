/*
 * Publishes the seconds elapsed since the block was initialized. The start is read once from
 * SystemMonotonicMS() and subtracted from now on each run, so both must stay on the same clock.
 */
#include "Libs/Logics/Blocks/Timing/ClockBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"

namespace
{

constexpr char kOutput[] = "Time";

void _TimeSinceStart_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_Clock* self = (Logics_Clock*)instance;
  self->output = now - self->start;
}

} // namespace

int32_t Logics_TimeSinceStart_Initialize(LogicBlock* block, void** instance)
{
  Logics_Clock* self = BlockKit_Clock_Initialize<Logics_Clock, kOutput>(block, instance, _TimeSinceStart_Work);
  if (self == nullptr)
    return -1;
  self->start = (double)SystemMonotonicMS() / 1000.0;
  return 0;
}
