// A metric's formula evaluated over its sources' aggregates, as a slot computation or a report cell
// does once per slot and column: a ten-term expression over ten sources, with every operator, unary
// minus and a group. Beside it the floor of the work: the same formula written out in C++ over the
// same records, and the availability check that every caller makes first. Parsing, done once per
// definition load, is shown for scale.
#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/VLog/VLog.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace
{

struct BenchSource
{
  const char* id;
};

constexpr int kSources = 10;
const BenchSource s_Sources[kSources] = {{"s0"}, {"s1"}, {"s2"}, {"s3"}, {"s4"},
                                         {"s5"}, {"s6"}, {"s7"}, {"s8"}, {"s9"}};
const char* const s_Text = "delta(s0) * 1000 + avg(s1) - min(s2) / 2 + max(s3) * count(s4) - first(s5)"
                           " + -(last(s6)) * 0.5 + (sum(s7) - mean(s8)) / delta(s9)";

struct Records
{
  MetricsAggregate aggregates[kSources] = {};
  Records()
  {
    for (int i = 0; i < kSources; i++)
    {
      MetricsAggregate& a = aggregates[i];
      float base = 10.0f + (float)i;
      a.delta = base * 0.25f;
      a.last = base + 1;
      a.first = base - 1;
      a.avg = base;
      a.min = base - 2;
      a.max = base + 2;
      a.sum = base * 15;
      a.count = 15;
      a.expected = 15;
      a.hasDelta = 1;
      a.hasData = 1;
    }
  }
};

float ByHand(const MetricsAggregate* a)
{
  float divisor = a[9].delta;
  float group = a[7].sum - a[8].avg;
  return a[0].delta * 1000.0f + a[1].avg - a[2].min / 2.0f + a[3].max * (float)a[4].count - a[5].first +
         -a[6].last * 0.5f + (divisor != 0.0f ? group / divisor : 0.0f);
}

MetricsExpressionNode* ParseOrSkip(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  MetricsExpressionNode* tree = MetricsExpression_Parse(s_Text, s_Sources, kSources);
  if (tree == nullptr)
    state.SkipWithError("the formula does not parse");
  return tree;
}

void BM_Evaluate(benchmark::State& state)
{
  Records records;
  MetricsExpressionNode* tree = ParseOrSkip(state);
  if (tree == nullptr)
    return;
  if (MetricsExpression_Evaluate(tree, records.aggregates, kSources) != ByHand(records.aggregates))
  {
    state.SkipWithError("the tree and the hand-written formula disagree");
    MetricsExpression_Dispose(tree);
    return;
  }
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(records.aggregates);
    float value = MetricsExpression_Evaluate(tree, records.aggregates, kSources);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  MetricsExpression_Dispose(tree);
}
BENCHMARK(BM_Evaluate);

// What a slot computation does per slot: the check, then the value.
void BM_CheckAndEvaluate(benchmark::State& state)
{
  Records records;
  MetricsExpressionNode* tree = ParseOrSkip(state);
  if (tree == nullptr)
    return;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(records.aggregates);
    float value = MetricsExpression_CanEvaluate(tree, records.aggregates, kSources) == 1
                    ? MetricsExpression_Evaluate(tree, records.aggregates, kSources)
                    : 0.0f;
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  MetricsExpression_Dispose(tree);
}
BENCHMARK(BM_CheckAndEvaluate);

// The reference: the same formula compiled.
void BM_ByHand(benchmark::State& state)
{
  Records records;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(records.aggregates);
    float value = ByHand(records.aggregates);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByHand);

void BM_Parse(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  for (auto _ : state)
  {
    MetricsExpressionNode* tree = MetricsExpression_Parse(s_Text, s_Sources, kSources);
    benchmark::DoNotOptimize(tree);
    MetricsExpression_Dispose(tree);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse);

} // namespace
