// The statistics of a set of source time series over one span (a metric slot or a report period),
// one record per source: first, last, min, max, sum, mean and sample count, how many samples the span
// should hold, and for meters the reading difference across the span, interpolated at its edges.
// Metric definitions and reports fill the records; the expression evaluator reads them.
#pragma once

#include <cstdint>

struct TimeSeries;

struct MetricsAggregate
{
  float delta; // meter reading at the span end minus the one at its start
  float last;
  float first;
  float avg;
  float min;
  float max;
  float sum; // accumulated in float
  int32_t count;
  int32_t expected; // series slots the span covers
  uint8_t hasDelta;
  uint8_t hasData; // last, first, avg, min and max are valid
  uint8_t incomplete; // count < expected
};

enum
{
  // MetricsAggregate_Slot: the span plus its grace has not ended yet; nothing was written.
  MetricsAggregate_NotDue = 4,
};

// Fills aggregates[0..count-1] from series[0..count-1] over [spanStart, spanEnd); an absent series or
// one with interval 0 gives a zeroed record. Times are epoch ms. deltas: null, or one flag per source,
// 0 where nothing reads the source's delta (its meter is then not interpolated, hasDelta stays 0).
// -1 no aggregate array; 4 now < spanEnd + grace (nothing written); else 0.
int32_t MetricsAggregate_Slot(TimeSeries* const* series, int32_t count, uint64_t spanStart, uint64_t spanEnd,
                              uint64_t now, uint64_t grace, MetricsAggregate* aggregates,
                              const uint8_t* deltas = nullptr);
// MetricsAggregate_Slot for spans [starts[j], ends[j]), j < spans, into aggregates[j * count + i], with
// the same records, from one range read per series over neighbouring spans (spans reaching further
// apart than 65,536 slots of a series are read in pieces). needed: null, or one flag per source, 0 to
// leave that source's records zeroed; deltas as for MetricsAggregate_Slot. A span whose end plus
// grace is still ahead of now is left as it was. -1 no aggregate array, or spans without their
// times; 4 some span was not due; else 0.
int32_t MetricsAggregate_Spans(TimeSeries* const* series, int32_t count, const uint64_t* starts, const uint64_t* ends,
                               int32_t spans, uint64_t now, uint64_t grace, const uint8_t* needed,
                               const uint8_t* deltas, MetricsAggregate* aggregates);
// The meter reading at time: interpolated between the newest sample at or before time and the first
// one after it that is not later than limit; before the first sample the first sample stands for it.
// 1 with the reading in out; 0 when no sample at or after time up to limit (or interval 0).
int32_t MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t time, uint64_t limit, uint64_t interval,
                                          float* out);
