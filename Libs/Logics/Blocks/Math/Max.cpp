/*
 * Outputs the larger of two weighted values, with Initialize passing this work step to the pair
 * setup.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

namespace
{

void Logics_Max_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_MinMax* self = (Logics_MinMax*)instance;
  double p1, p2;
  BlockKit_Pair_Products(self, &p1, &p2);
  self->output = p1 > p2 ? p1 : p2;
  // Equal products count as the second one: 5 and 5 give selected 1.
  self->selected = p1 <= p2 ? 1 : 0;
}

} // namespace

int32_t Logics_Max_Initialize(LogicBlock* block, void** instance)
{
  return BlockKit_Pair_Initialize<Logics_MinMax>(block, instance, Logics_Max_Work);
}
