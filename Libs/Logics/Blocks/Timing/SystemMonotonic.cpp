/*
 * Sets up a clock block with the output "Monotonic" entirely from the shared BlockKit clock
 * helpers, turning a null instance into -1.
 */
#include "Libs/Logics/Blocks/Timing/ClockBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

namespace
{

constexpr char kOutput[] = "Monotonic";

} // namespace

int32_t Logics_SystemMonotonic_Initialize(LogicBlock* block, void** instance)
{
  Logics_Clock* self =
    BlockKit_Clock_Initialize<Logics_Clock, kOutput>(block, instance, BlockKit_Clock_Monotonic<Logics_Clock>);
  return self != nullptr ? 0 : -1;
}
