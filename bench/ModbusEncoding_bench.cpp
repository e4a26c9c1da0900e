// The register codec: registers combined into a point's value and a value split back into registers,
// per combine mode, as every value message and every write of a Modbus device runs it. The
// reference is the bare byte work of the same registers (memcpy of the group and the shifts that
// order it), so the figure is the codec's cost over moving the bits at all.
#include "Libs/Modbus/ModbusPoint.h"

#include "Libs/VirtualDevice/VirtualPoint.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{

const int32_t kModes[] = {0, 1, 10, 11, 12, 13, 20, 21, 30, 31, 32, 33, 40, 41};

struct Rig
{
  VirtualPoint point;
  ModbusPoint record;

  explicit Rig(int32_t mode)
  {
    memset(&point, 0, sizeof point);
    point.value.type = mode >= 40 ? ComValue_Type_DOUBLE : ComValue_Type_FLOAT;
    memset(&record, 0, sizeof record);
    record.point = &point;
    record.combine = mode;
    record.scale = 0.5f;
    record.offset = 1.0f;
    record.registerCount = ModbusCombine_RegisterCount(mode);
    const uint16_t values[4] = {0x4148, 0x1234, 0x5678, 0x9ABC};
    for (int32_t i = 0; i < record.registerCount; i++)
    {
      record.registers[i].function = 3;
      record.registers[i].address = (uint16_t)(100 + i);
      record.registers[i].value = values[i];
      record.registers[i].valid = 1;
    }
  }
};

void Modes(benchmark::internal::Benchmark* bench)
{
  for (int32_t mode : kModes)
    bench->Arg(mode);
}

void BM_Combine(benchmark::State& state)
{
  Rig rig((int32_t)state.range(0));
  state.SetLabel(ModbusCombine_ToString(rig.record.combine));
  ComValue out;
  for (auto _ : state)
  {
    ModbusPoint_CombineToComValue(&rig.record, &out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Combine)->Apply(Modes);

void BM_Decompose(benchmark::State& state)
{
  Rig rig((int32_t)state.range(0));
  state.SetLabel(ModbusCombine_ToString(rig.record.combine));
  ComValue value;
  ModbusPoint_CombineToComValue(&rig.record, &value);
  uint16_t out[4];
  for (auto _ : state)
  {
    ModbusPoint_DecomposeFromComValue(&rig.record, &value, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decompose)->Apply(Modes);

// The floor: four registers copied out and ordered into one 64-bit number and back.
void BM_Reference_MemcpyAndShift(benchmark::State& state)
{
  Rig rig(30);
  uint16_t registers[4];
  for (int i = 0; i < 4; i++)
    registers[i] = rig.record.registers[i].value;
  for (auto _ : state)
  {
    uint16_t copy[4];
    memcpy(copy, registers, sizeof copy);
    benchmark::DoNotOptimize(copy);
    uint64_t number = ((uint64_t)copy[0] << 48) | ((uint64_t)copy[1] << 32) | ((uint64_t)copy[2] << 16) | copy[3];
    benchmark::DoNotOptimize(number);
    for (int i = 0; i < 4; i++)
      copy[i] = (uint16_t)(number >> (48 - 16 * i));
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_MemcpyAndShift);

} // namespace
