// Span statistics over source time series, and meter readings interpolated at the span's edges.
#include "Libs/Metrics/MetricsAggregate.h"

#include "Libs/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <cfloat>
#include <cstring>

struct _MetricsAggregate_Walk
{
  MetricsAggregate* record;
  float min;
  float max;
};

static int32_t _MetricsAggregate_Sample(uint64_t, const ComValue* value, void* user)
{
  _MetricsAggregate_Walk* walk = (_MetricsAggregate_Walk*)user;
  MetricsAggregate* record = walk->record;
  float v = ComValue_ToFloat(value);
  if (record->count == 0)
    record->first = v;
  if (v < walk->min)
    walk->min = v;
  if (v > walk->max)
    walk->max = v;
  record->sum = record->sum + v;
  record->count++;
  record->last = v;
  return 0;
}

// The span is sampled at spanStart, spanStart + interval, ... below spanEnd, each time in the slot
// that holds that time. Those are consecutive slots, so one range read over them gives the same
// samples as a read per slot, at a fraction of the reads.
static void _MetricsAggregate_Sampling(TimeSeries* series, uint64_t spanStart, uint64_t spanEnd,
                                       _MetricsAggregate_Walk* walk)
{
  if (spanEnd <= spanStart)
    return;
  uint64_t interval = series->interval;
  uint64_t span = spanEnd - spanStart;
  uint64_t times = span / interval + (span % interval != 0 ? 1 : 0);
  // Times before the series start hold nothing.
  uint64_t skipped = 0;
  uint64_t firstSlot = 0;
  if (spanStart < series->start)
  {
    uint64_t gap = series->start - spanStart;
    skipped = gap / interval + (gap % interval != 0 ? 1 : 0);
  }
  else
    firstSlot = (spanStart - series->start) / interval;
  if (skipped >= times)
    return;
  uint64_t slots = times - skipped;
  // Slot times beyond the 64-bit range cannot be stored, so clipping there loses nothing.
  uint64_t room = (UINT64_MAX - series->start) / interval;
  if (firstSlot >= room)
    return;
  if (slots > room - firstSlot)
    slots = room - firstSlot;
  uint64_t from = series->start + firstSlot * interval;
  uint64_t to = series->start + (firstSlot + slots) * interval;
  TimeSeries_GetValues(series, from, to, _MetricsAggregate_Sample, walk);
}

int32_t MetricsAggregate_Slot(TimeSeries* const* series, int32_t count, uint64_t spanStart, uint64_t spanEnd,
                              uint64_t now, uint64_t grace, MetricsAggregate* aggregates)
{
  if (aggregates == nullptr)
    return -1;
  uint64_t due = spanEnd > UINT64_MAX - grace ? UINT64_MAX : spanEnd + grace;
  if (now < due)
    return MetricsAggregate_NotDue;
  for (int32_t i = 0; i < count; i++)
  {
    MetricsAggregate* record = &aggregates[i];
    memset(record, 0, sizeof *record);
    TimeSeries* source = series != nullptr ? series[i] : nullptr;
    if (source == nullptr || source->interval == 0)
      continue;

    _MetricsAggregate_Walk walk = {record, FLT_MAX, -FLT_MAX};
    _MetricsAggregate_Sampling(source, spanStart, spanEnd, &walk);
    if (record->count > 0)
    {
      record->hasData = 1;
      record->min = walk.min;
      record->max = walk.max;
      record->avg = record->sum / (float)record->count;
    }
    uint64_t expected = spanEnd > spanStart ? (spanEnd - spanStart) / source->interval : 0;
    record->expected = (int32_t)expected;
    record->incomplete = record->count < record->expected ? 1 : 0;

    float endReading = 0.0f;
    float startReading = 0.0f;
    if (MetricsAggregate_InterpolateMeter(source, spanEnd, now, source->interval, &endReading) == 1 &&
        MetricsAggregate_InterpolateMeter(source, spanStart, now, source->interval, &startReading) == 1)
    {
      record->delta = endReading - startReading;
      record->hasDelta = 1;
    }
  }
  return 0;
}

struct _MetricsAggregate_Next
{
  uint64_t time;
  float value;
  uint8_t found;
};

static int32_t _MetricsAggregate_First(uint64_t time, const ComValue* value, void* user)
{
  _MetricsAggregate_Next* next = (_MetricsAggregate_Next*)user;
  next->time = time;
  next->value = ComValue_ToFloat(value);
  next->found = 1;
  return 1;
}

int32_t MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t time, uint64_t limit, uint64_t interval,
                                          float* out)
{
  if (series == nullptr || interval == 0)
    return 0;
  ComValue value;
  ComValue_Clear(&value);
  uint64_t previousTime = time;
  uint8_t havePrevious = TimeSeries_GetValue(series, &previousTime, &value, 1) == 0 ? 1 : 0;
  float previous = havePrevious ? ComValue_ToFloat(&value) : 0.0f;

  uint64_t candidate = series->start;
  if (time > series->start)
  {
    uint64_t span = time - series->start;
    uint64_t steps = span / interval + (span % interval != 0 ? 1 : 0);
    if (steps > (UINT64_MAX - series->start) / interval)
      return 0;
    candidate = series->start + steps * interval;
  }
  if (candidate > limit)
    return 0;
  // The first stored slot from the candidate up to the limit, found a run of blocks at a time; slots
  // past the file's end hold nothing, so the search never walks beyond it.
  _MetricsAggregate_Next next = {0, 0.0f, 0};
  uint64_t to = limit == UINT64_MAX ? UINT64_MAX : limit + 1;
  if (interval == series->interval)
    TimeSeries_GetValues(series, candidate, to, _MetricsAggregate_First, &next);
  else
  {
    uint64_t end = TimeSeries_GetEndTime(series);
    for (uint64_t t = candidate; t < to && t < end; t += interval)
    {
      uint64_t at = t;
      if (TimeSeries_GetValue(series, &at, &value, 0) == 0)
      {
        next.time = t;
        next.value = ComValue_ToFloat(&value);
        next.found = 1;
        break;
      }
      if (interval > UINT64_MAX - t)
        break;
    }
  }
  if (!next.found)
    return 0;

  if (!havePrevious)
    *out = next.value;
  else if (previousTime < next.time)
  {
    double a = previous;
    double b = next.value;
    *out = (float)(a + (b - a) * ((double)time - (double)previousTime) / ((double)next.time - (double)previousTime));
  }
  else
    *out = previous;
  return 1;
}
