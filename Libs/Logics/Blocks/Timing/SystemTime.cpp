/*
 * Writes SystemTimeMS() in seconds to the output "Time" on each run; dividing as a double keeps
 * the milliseconds, so 1500 gives 1.5, and now is ignored.
 */
#include "Libs/Logics/Blocks/Timing/ClockBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"

namespace
{

constexpr char kOutput[] = "Time";

void _SystemTime_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  ((Logics_Clock*)instance)->output = (double)SystemTimeMS() / 1000.0;
}

} // namespace

int32_t Logics_SystemTime_Initialize(LogicBlock* block, void** instance)
{
  return BlockKit_Clock_Initialize<Logics_Clock, kOutput>(block, instance, _SystemTime_Work) != nullptr ? 0 : -1;
}
