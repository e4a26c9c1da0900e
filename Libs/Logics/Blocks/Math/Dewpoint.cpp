/*
 * Computes a dew point from a connected temperature and humidity. Initialize hangs the four
 * callbacks on the block; the lookups then give out addresses inside the record, and Work reads
 * through the input slots and hands both values to the shared formula.
 */
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"

#include <cmath>

namespace
{

uint8_t Logics_Dewpoint_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Output", &((Logics_Dewpoint*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Dewpoint_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Dewpoint* self = (Logics_Dewpoint*)instance;
  const BlockKit_DecInput inputs[] = {{"Temperature", &self->temperature}, {"Humidity", &self->humidity}};
  return BlockKit_FindDecInput(type, name, inputs, out);
}

void Logics_Dewpoint_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Dewpoint* self = (Logics_Dewpoint*)instance;
  // No stored constant stands in for a missing input here: with either slot null the output keeps
  // its last result.
  if (self->temperature == nullptr || self->humidity == nullptr)
    return;
  self->output = Logics_Dewpoint_Compute(*self->temperature, *self->humidity);
}

} // namespace

double Logics_Dewpoint_Compute(double temperature, double humidity)
{
  // The coefficient has always been the single-precision 243.04; dew points shown before stay the same.
  const double b = (double)243.04f;
  const double a = 17.625;
  if (humidity <= 0.0)
    return 0.0;
  // At 25 degrees and 50 percent g is -0.693 + 1.644 = 0.951, and 243.04 * 0.951 / (17.625 -
  // 0.951) gives about 13.86.
  double g = std::log(humidity / 100.0) + a * temperature / (temperature + b);
  return b * g / (a - g);
}

int32_t Logics_Dewpoint_Initialize(LogicBlock* block, void** instance)
{
  Logics_Dewpoint* self = BlockKit_Allocate<Logics_Dewpoint>(block, instance);
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = Logics_Dewpoint_GetOutputPtr;
  block->GetInputPtr = Logics_Dewpoint_GetInputPtr;
  block->Work = Logics_Dewpoint_Work;
  block->Dispose = BlockKit_Free;
  return 0;
}
