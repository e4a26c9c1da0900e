// Cost of one block evaluation in a logic application: a chain of 1,000 Math blocks adding ("Type" 0),
// each adding its constant "Input2" of 1 to its predecessor's output, worked pass after pass as the
// application's task does (storage untouched, no tick). The reference is the same chain as 1,000
// std::function calls over a vector, the cheapest general-purpose form of "a list of callable
// steps". The figure to read is per_block, seconds per block evaluation (the aim is under 100 ns on
// the build machine).
#include "Libs/Logics/Blocks/Math/MathBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/StateMachineWorker.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{

const int kBlocks = 1000;

json_t* ChainDocument(int blocks)
{
  json_t* list = json_array();
  for (int i = 1; i <= blocks; i++)
  {
    char uuidText[40];
    snprintf(uuidText, sizeof uuidText, "00000000-0000-4000-8000-%012d", i);
    json_t* element = json_pack("{s:i, s:i, s:s, s:{s:i, s:f}}", "id", i, "type", LOGICS_TYPE_MATH, "uuid", uuidText,
                                "constant", "Type", LOGICS_MATH_ADD, "Input2", 1.0);
    if (i > 1)
      json_object_set_new(element, "input",
                          json_pack("[{s:s, s:s, s:s, s:i}]", "type", "DEC", "name", "Input1", "output", "Output",
                                    "block", i - 1));
    json_array_append_new(list, element);
  }
  return json_pack("{s:i, s:s, s:s, s:o}", "version", 3, "id", "6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4", "name", "Chain",
                   "block", list);
}

void BM_LogicChain(benchmark::State& state)
{
  StateMachineWorker_Initialize();
  json_t* document = ChainDocument(kBlocks);
  Logic* application = nullptr;
  if (Logics_MathBlocks_Register() < 0 ||
      Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &application) != 0 ||
      application->blocks.count != kBlocks)
  {
    state.SkipWithError("the chain did not load");
    Logic_Dispose(application);
    json_decref(document);
    StateMachineWorker_Dispose();
    return;
  }
  double now = 1000.0;
  for (auto _ : state)
  {
    Logic_Work(application, now, -1);
    now += 0.02;
  }
  double last = ((Logics_Math*)Logic_GetBlock(application, kBlocks)->instance)->output;
  if (last != (double)kBlocks)
    state.SkipWithError("the chain computed a wrong sum");
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.counters["per_block"] =
    benchmark::Counter((double)state.iterations() * kBlocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Logic_Dispose(application);
  json_decref(document);
  StateMachineWorker_Dispose();
}
BENCHMARK(BM_LogicChain);

void BM_StdFunctionChain(benchmark::State& state)
{
  std::vector<double> outputs(kBlocks, 0.0);
  std::vector<std::function<void()>> steps;
  for (int i = 0; i < kBlocks; i++)
  {
    const double* a = i > 0 ? &outputs[i - 1] : nullptr;
    double* out = &outputs[i];
    steps.push_back([a, out] { *out = (a != nullptr ? *a : 0.0) + 1.0; });
  }
  for (auto _ : state)
  {
    for (auto& step : steps)
      step();
    benchmark::DoNotOptimize(outputs.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  state.counters["per_block"] =
    benchmark::Counter((double)state.iterations() * kBlocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StdFunctionChain);

} // namespace
