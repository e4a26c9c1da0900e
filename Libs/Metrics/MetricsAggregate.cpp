// Span statistics over source time series, and meter readings interpolated at the span's edges.
#include "Libs/Metrics/MetricsAggregate.h"

#include "Libs/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

// A window of spans is read into memory at most this many slots at a time (8 bytes a stored slot);
// a span wider than that is read on its own.
static const uint64_t s_WindowSlots = 65536;
// Slots read past a span's end, so the first sample after its end edge is in the window.
static const uint64_t s_WindowPad = 8;

struct _MetricsAggregate_Walk
{
  MetricsAggregate* record;
  float min;
  float max;
};

static inline void _MetricsAggregate_Add(_MetricsAggregate_Walk* walk, float v)
{
  MetricsAggregate* record = walk->record;
  if (record->count == 0)
    record->first = v;
  if (v < walk->min)
    walk->min = v;
  if (v > walk->max)
    walk->max = v;
  record->sum = record->sum + v;
  record->count++;
  record->last = v;
}

static int32_t _MetricsAggregate_Sample(uint64_t, const ComValue* value, void* user)
{
  _MetricsAggregate_Add((_MetricsAggregate_Walk*)user, ComValue_ToFloat(value));
  return 0;
}

// The span is sampled at spanStart, spanStart + interval, ... below spanEnd, each time in the slot
// that holds that time. Those are consecutive slots, so one range read over them gives the same
// samples as a read per slot, at a fraction of the reads. 1 with the slot times [from, to); 0 none.
static int _MetricsAggregate_SampledSlots(const TimeSeries* series, uint64_t spanStart, uint64_t spanEnd,
                                          uint64_t* from, uint64_t* to)
{
  if (spanEnd <= spanStart)
    return 0;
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
    return 0;
  uint64_t slots = times - skipped;
  // Slot times beyond the 64-bit range cannot be stored, so clipping there loses nothing.
  uint64_t room = (UINT64_MAX - series->start) / interval;
  if (firstSlot >= room)
    return 0;
  if (slots > room - firstSlot)
    slots = room - firstSlot;
  *from = series->start + firstSlot * interval;
  *to = series->start + (firstSlot + slots) * interval;
  return 1;
}

static void _MetricsAggregate_Finish(const _MetricsAggregate_Walk* walk, const TimeSeries* source,
                                     uint64_t spanStart, uint64_t spanEnd)
{
  MetricsAggregate* record = walk->record;
  if (record->count > 0)
  {
    record->hasData = 1;
    record->min = walk->min;
    record->max = walk->max;
    record->avg = record->sum / (float)record->count;
  }
  uint64_t expected = spanEnd > spanStart ? (spanEnd - spanStart) / source->interval : 0;
  record->expected = (int32_t)expected;
  record->incomplete = record->count < record->expected ? 1 : 0;
}

// The first slot time at or after time; 0 when it lies beyond the 64-bit range.
static int _MetricsAggregate_Candidate(const TimeSeries* series, uint64_t time, uint64_t interval,
                                       uint64_t* candidate)
{
  *candidate = series->start;
  if (time > series->start)
  {
    uint64_t span = time - series->start;
    uint64_t steps = span / interval + (span % interval != 0 ? 1 : 0);
    if (steps > (UINT64_MAX - series->start) / interval)
      return 0;
    *candidate = series->start + steps * interval;
  }
  return 1;
}

// The reading at time between the newest sample at or before it (if any) and the next one.
static float _MetricsAggregate_Reading(uint64_t time, uint8_t havePrevious, uint64_t previousTime, float previous,
                                       uint64_t nextTime, float next)
{
  if (!havePrevious)
    return next;
  if (previousTime < nextTime)
  {
    double a = previous;
    double b = next;
    return (float)(a + (b - a) * ((double)time - (double)previousTime) / ((double)nextTime - (double)previousTime));
  }
  return previous;
}

static int _MetricsAggregate_Due(uint64_t spanEnd, uint64_t now, uint64_t grace)
{
  uint64_t due = spanEnd > UINT64_MAX - grace ? UINT64_MAX : spanEnd + grace;
  return now >= due;
}

int32_t MetricsAggregate_Slot(TimeSeries* const* series, int32_t count, uint64_t spanStart, uint64_t spanEnd,
                              uint64_t now, uint64_t grace, MetricsAggregate* aggregates, const uint8_t* deltas)
{
  if (aggregates == nullptr)
    return -1;
  if (!_MetricsAggregate_Due(spanEnd, now, grace))
    return MetricsAggregate_NotDue;
  for (int32_t i = 0; i < count; i++)
  {
    MetricsAggregate* record = &aggregates[i];
    memset(record, 0, sizeof *record);
    TimeSeries* source = series != nullptr ? series[i] : nullptr;
    if (source == nullptr || source->interval == 0)
      continue;

    _MetricsAggregate_Walk walk = {record, FLT_MAX, -FLT_MAX};
    uint64_t from = 0, to = 0;
    if (_MetricsAggregate_SampledSlots(source, spanStart, spanEnd, &from, &to))
      TimeSeries_GetValues(source, from, to, _MetricsAggregate_Sample, &walk);
    _MetricsAggregate_Finish(&walk, source, spanStart, spanEnd);
    if (deltas != nullptr && !deltas[i])
      continue;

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
  // The cheap checks first: no read where no sample can follow the time.
  uint64_t candidate = 0;
  if (!_MetricsAggregate_Candidate(series, time, interval, &candidate) || candidate > limit)
    return 0;
  ComValue value;
  ComValue_Clear(&value);
  uint64_t previousTime = time;
  uint8_t havePrevious = TimeSeries_GetValue(series, &previousTime, &value, 1) == 0 ? 1 : 0;
  float previous = havePrevious ? ComValue_ToFloat(&value) : 0.0f;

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

  *out = _MetricsAggregate_Reading(time, havePrevious, previousTime, previous, next.time, next.value);
  return 1;
}

/* ------------------------------------------------------------ many spans */

// A stored slot read into memory: its index from the window's first slot and its value.
struct _MetricsAggregate_Stored
{
  uint32_t slot;
  float value;
};

// The stored slots of times [from, to) of one series, all of them, and the file's end: what lies
// outside is answered by reading the file again.
struct _MetricsAggregate_Window
{
  TimeSeries* series;
  uint64_t from; // a slot time, at or after the series start
  uint64_t to;   // a slot time, at most the file's end
  uint64_t end;
  std::vector<_MetricsAggregate_Stored> stored;
};

static int32_t _MetricsAggregate_Keep(uint64_t time, const ComValue* value, void* user)
{
  _MetricsAggregate_Window* window = (_MetricsAggregate_Window*)user;
  window->stored.push_back({(uint32_t)((time - window->from) / window->series->interval), ComValue_ToFloat(value)});
  return 0;
}

static inline uint64_t _MetricsAggregate_WindowTime(const _MetricsAggregate_Window* window,
                                                    const _MetricsAggregate_Stored* stored)
{
  return window->from + (uint64_t)stored->slot * window->series->interval;
}

// The first stored slot at or after time (time at or after the window's start).
static const _MetricsAggregate_Stored* _MetricsAggregate_WindowFind(const _MetricsAggregate_Window* window,
                                                                    uint64_t time)
{
  uint64_t interval = window->series->interval;
  uint64_t span = time - window->from;
  uint64_t slot = span / interval + (span % interval != 0 ? 1 : 0);
  return std::lower_bound(window->stored.data(), window->stored.data() + window->stored.size(), slot,
                          [](const _MetricsAggregate_Stored& a, uint64_t b) { return a.slot < b; });
}

// The newest stored slot at or before time, as the series' backward search finds it: 1 found; 0 none;
// -1 the window cannot tell.
static int32_t _MetricsAggregate_WindowPrevious(const _MetricsAggregate_Window* window, uint64_t time,
                                                uint64_t* previousTime, float* previous)
{
  if (time < window->series->start)
    return 0;
  if (window->to <= time && window->to < window->end)
    return -1;
  const _MetricsAggregate_Stored* begin = window->stored.data();
  const _MetricsAggregate_Stored* after = begin;
  if (time >= window->from)
  {
    uint64_t slot = (time - window->from) / window->series->interval;
    after = std::upper_bound(begin, begin + window->stored.size(), slot,
                             [](uint64_t a, const _MetricsAggregate_Stored& b) { return a < b.slot; });
  }
  if (after != begin)
  {
    *previousTime = _MetricsAggregate_WindowTime(window, after - 1);
    *previous = (after - 1)->value;
    return 1;
  }
  return window->from <= window->series->start ? 0 : -1;
}

// The first stored slot from candidate up to limit: 1 found; 0 none; -1 the window cannot tell.
static int32_t _MetricsAggregate_WindowNext(const _MetricsAggregate_Window* window, uint64_t candidate, uint64_t limit,
                                            uint64_t* nextTime, float* next)
{
  if (candidate < window->from)
    return -1;
  const _MetricsAggregate_Stored* found = _MetricsAggregate_WindowFind(window, candidate);
  if (found != window->stored.data() + window->stored.size())
  {
    *nextTime = _MetricsAggregate_WindowTime(window, found);
    *next = found->value;
    return *nextTime <= limit ? 1 : 0;
  }
  return window->to >= window->end || window->to > limit ? 0 : -1;
}

// MetricsAggregate_InterpolateMeter at the series' own interval, answered from the window where it can.
static int32_t _MetricsAggregate_WindowMeter(const _MetricsAggregate_Window* window, uint64_t time, uint64_t limit,
                                             float* out)
{
  TimeSeries* series = window->series;
  uint64_t candidate = 0;
  if (!_MetricsAggregate_Candidate(series, time, series->interval, &candidate) || candidate > limit)
    return 0;
  uint64_t previousTime = 0, nextTime = 0;
  float previous = 0.0f, next = 0.0f;
  int32_t before = _MetricsAggregate_WindowPrevious(window, time, &previousTime, &previous);
  int32_t after = before < 0 ? -1 : _MetricsAggregate_WindowNext(window, candidate, limit, &nextTime, &next);
  if (after < 0)
    return MetricsAggregate_InterpolateMeter(series, time, limit, series->interval, out);
  if (after == 0)
    return 0;
  *out = _MetricsAggregate_Reading(time, before == 1 ? 1 : 0, previousTime, previous, nextTime, next);
  return 1;
}

// The times [from, to) of a series a span's record reads: its samples and, for a delta, the slots
// around its edges. 0 when it reads nothing.
static int _MetricsAggregate_Reach(const TimeSeries* series, uint64_t spanStart, uint64_t spanEnd, bool delta,
                                   uint64_t* from, uint64_t* to)
{
  uint64_t a = UINT64_MAX, b = 0;
  int reads = _MetricsAggregate_SampledSlots(series, spanStart, spanEnd, &a, &b);
  if (delta)
  {
    uint64_t interval = series->interval;
    uint64_t low = spanStart > series->start ? spanStart - (spanStart - series->start) % interval : series->start;
    uint64_t high = 0;
    if (!_MetricsAggregate_Candidate(series, spanEnd, interval, &high))
      high = UINT64_MAX;
    high = high > UINT64_MAX - s_WindowPad * interval ? UINT64_MAX : high + s_WindowPad * interval;
    a = std::min(a, low);
    b = std::max(b, high);
    reads = 1;
  }
  *from = a;
  *to = b;
  return reads;
}

// The record of one span from the window; the window holds every time the span reads.
static void _MetricsAggregate_FromWindow(const _MetricsAggregate_Window* window, uint64_t spanStart,
                                         uint64_t spanEnd, uint64_t now, bool delta, MetricsAggregate* record)
{
  _MetricsAggregate_Walk walk = {record, FLT_MAX, -FLT_MAX};
  uint64_t from = 0, to = 0;
  if (_MetricsAggregate_SampledSlots(window->series, spanStart, spanEnd, &from, &to) && from < window->to)
  {
    const _MetricsAggregate_Stored* end = window->stored.data() + window->stored.size();
    for (const _MetricsAggregate_Stored* s = _MetricsAggregate_WindowFind(window, from);
         s != end && _MetricsAggregate_WindowTime(window, s) < to; s++)
      _MetricsAggregate_Add(&walk, s->value);
  }
  _MetricsAggregate_Finish(&walk, window->series, spanStart, spanEnd);
  if (!delta)
    return;
  float endReading = 0.0f;
  float startReading = 0.0f;
  if (_MetricsAggregate_WindowMeter(window, spanEnd, now, &endReading) == 1 &&
      _MetricsAggregate_WindowMeter(window, spanStart, now, &startReading) == 1)
  {
    record->delta = endReading - startReading;
    record->hasDelta = 1;
  }
}

// The spans of one series, a window of neighbouring spans at a time.
static void _MetricsAggregate_SeriesSpans(TimeSeries* source, int32_t count, int32_t index, const uint64_t* starts,
                                          const uint64_t* ends, int32_t spans, const std::vector<uint8_t>& due,
                                          uint64_t now, uint64_t grace, bool delta, MetricsAggregate* aggregates)
{
  static const uint8_t noDelta = 0;
  _MetricsAggregate_Window window;
  window.series = source;
  window.end = TimeSeries_GetEndTime(source);
  uint64_t interval = source->interval;
  for (int32_t j = 0; j < spans;)
  {
    if (!due[(size_t)j])
    {
      j++;
      continue;
    }
    uint64_t low = UINT64_MAX, high = 0;
    int32_t last = j;
    for (int32_t k = j; k < spans; k++)
    {
      uint64_t a = 0, b = 0;
      if (!due[(size_t)k] || !_MetricsAggregate_Reach(source, starts[k], ends[k], delta, &a, &b))
      {
        last = k;
        continue;
      }
      a = std::max(a, source->start);
      b = std::min(b, window.end);
      uint64_t wantLow = std::min(low, a), wantHigh = std::max(high, b);
      if (k > j && wantHigh > wantLow && (wantHigh - wantLow) / interval > s_WindowSlots)
        break;
      low = wantLow;
      high = wantHigh;
      last = k;
    }
    if (low == UINT64_MAX)
      low = high = source->start;
    if (high < low)
      high = low;
    window.from = low;
    window.to = high;
    window.stored.clear();
    bool read = (high - low) / interval <= s_WindowSlots &&
                (high == low || TimeSeries_GetValues(source, low, high, _MetricsAggregate_Keep, &window) >= 0);
    for (int32_t k = j; k <= last; k++)
    {
      if (!due[(size_t)k])
        continue;
      MetricsAggregate* record = &aggregates[(size_t)k * (size_t)count + (size_t)index];
      if (read)
        _MetricsAggregate_FromWindow(&window, starts[k], ends[k], now, delta, record);
      else
        MetricsAggregate_Slot(&source, 1, starts[k], ends[k], now, grace, record, delta ? nullptr : &noDelta);
    }
    j = last + 1;
  }
}

int32_t MetricsAggregate_Spans(TimeSeries* const* series, int32_t count, const uint64_t* starts, const uint64_t* ends,
                               int32_t spans, uint64_t now, uint64_t grace, const uint8_t* needed,
                               const uint8_t* deltas, MetricsAggregate* aggregates)
{
  if (aggregates == nullptr || (spans > 0 && (starts == nullptr || ends == nullptr)))
    return -1;
  if (spans <= 0 || count <= 0)
    return 0;
  std::vector<uint8_t> due((size_t)spans, 0);
  int32_t dueCount = 0;
  for (int32_t j = 0; j < spans; j++)
  {
    due[(size_t)j] = _MetricsAggregate_Due(ends[j], now, grace) ? 1 : 0;
    dueCount += due[(size_t)j];
    if (due[(size_t)j])
      memset(&aggregates[(size_t)j * (size_t)count], 0, (size_t)count * sizeof(MetricsAggregate));
  }
  for (int32_t i = 0; series != nullptr && i < count; i++)
  {
    TimeSeries* source = series[i];
    if (source == nullptr || source->interval == 0 || (needed != nullptr && !needed[i]))
      continue;
    _MetricsAggregate_SeriesSpans(source, count, i, starts, ends, spans, due, now, grace,
                                  deltas == nullptr || deltas[i], aggregates);
  }
  return dueCount == spans ? 0 : MetricsAggregate_NotDue;
}
