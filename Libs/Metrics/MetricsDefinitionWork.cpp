// The periodic work of one metric: opening its sources and output series, resuming after a restart,
// the trigger rebuild, the slot loop with its grace for late data and the running slot's live value.
#include "Libs/ComValue.h"
#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <cmath>
#include <cstring>

// Each due run of MetricsDefinition_Work turns the source series into at most one finished slot of
// the output series, then refreshes the live value and publishes it. Until the metric has resumed,
// a run first goes through the setup, which can take several runs because sources that are missing
// are asked for again. nextSlotStart is the shared cursor: resume and trigger place it,
// ComputeSlot moves it on, and a slot that cannot be finished yet leaves it alone and is tried
// again. liveValue and liveValid carry the newest result to the publishing step.
static const char s_Tag[] = "MetricsDefinition";

// Up to this many sources aggregate without an allocation.
static const int32_t s_FixedSeriesTable = 8;

// ---------------------------------------------------------------------------------------------
// Setup

// The series key of a source, or null after logging why there is none yet.
static const char* _MetricsDefinition_SourceKey(MetricsDefinition* definition, int32_t index)
{
  const char* address = definition->sources[index].source;
  if (address == nullptr || address[0] == '\0')
  {
    VLOG_WRN(s_Tag, "MetricsDefinition '%s': Source[%i] has no address", definition->name, index);
    return nullptr;
  }
  // An address without a dot is the series key itself; one with a dot names a point whose log
  // supplies the key. So "meter1" is returned as it stands, while "device.power" is looked up.
  if (strchr(address, '.') == nullptr)
    return address;
  VirtualPoint* point = nullptr;
  int32_t rc = VirtualManager_GetPoint(address, &point);
  if (rc != 0 || point == nullptr)
  {
    VLOG_WRN(s_Tag, "MetricsDefinition '%s': Source[%i] '%s' not found (err=%i)", definition->name, index, address, rc);
    return nullptr;
  }
  if (point->series == nullptr || point->log == 0)
  {
    VLOG_WRN(s_Tag, "MetricsDefinition '%s': Source[%i] '%s' has no TimeSeries log", definition->name, index, address);
    return nullptr;
  }
  // Borrowed from the point, as the plain address is from the definition; OpenSource copies the
  // key before keeping it.
  return point->seriesID.text;
}

// Leaves source->series null on every failure, which Setup takes as the sign to try this source
// again at its next run. Key and series are set together at the end, so a failure leaves neither
// behind.
static void _MetricsDefinition_OpenSource(MetricsDefinition* definition, int32_t index)
{
  MetricsSource* source = &definition->sources[index];
  const char* key = _MetricsDefinition_SourceKey(definition, index);
  if (key == nullptr)
    return;
  TimeSeries* series = nullptr;
  int32_t rc = TimeSeriesRegistry_Acquire(key, 0, &series);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition '%s': Source[%i] '%s' acquire failed (%i)", definition->name, index,
             source->source, rc);
    return;
  }
  // Here 1 means acquired, but not yet created by its writer. The hold is given back at once,
  // because the next attempt acquires again and holds would otherwise pile up.
  if (rc == 1)
  {
    TimeSeriesRegistry_Release(key, 0);
    VLOG_DBG(s_Tag, "MetricsDefinition '%s': Source[%i] '%s' not created yet (upstream writer pending); will retry",
             definition->name, index, source->source);
    return;
  }
  char* copy = strdup_(key);
  if (copy == nullptr)
  {
    TimeSeriesRegistry_Release(key, 0);
    return;
  }
  source->seriesKey = copy;
  source->series = series;
}

// A fixed interval is the spacing of the output series itself. The other kinds get one constant,
// and their slot edges come from AlignSlotStart and NextSlotBoundary.
static uint64_t _MetricsDefinition_SeriesInterval(const MetricsDefinition* definition)
{
  return definition->interval.kind == CalendarInterval_Kind_Fixed ? definition->interval.interval
                                                                   : MetricsDefinition_CalendarSeriesIntervalMS;
}

// Gives back the hold taken in OpenOutput. The null output makes the next Setup open it afresh.
static void _MetricsDefinition_DropOutput(MetricsDefinition* definition)
{
  TimeSeriesRegistry_Release(definition->outputId.text, 1);
  definition->output = nullptr;
  definition->outputHeld = 0;
}

// A new or reset output series discards every stored slot; a failure gives the output up again.
static int32_t _MetricsDefinition_CreateOutput(MetricsDefinition* definition, uint64_t start, uint64_t interval,
                                               const char* what)
{
  int32_t created = TimeSeries_Create(definition->output, start, interval, definition->outputType);
  if (created != 0)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition '%s': TimeSeries_Create%s failed (%i)", definition->name, what, created);
    _MetricsDefinition_DropOutput(definition);
    return created;
  }
  TimeSeries_SetUnit(definition->output, definition->unit);
  return 0;
}

// 0 the output is open and fits the definition; else the setup stops for this run.
static int32_t _MetricsDefinition_OpenOutput(MetricsDefinition* definition, uint64_t wall)
{
  TimeSeries* series = nullptr;
  int32_t rc = TimeSeriesRegistry_Acquire(definition->outputId.text, 1, &series);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition '%s': TimeSeriesRegistry_Acquire failed (%i)", definition->name, rc);
    definition->output = nullptr;
    return -1;
  }
  definition->output = series;
  definition->outputHeld = 1;
  uint64_t interval = _MetricsDefinition_SeriesInterval(definition);
  // Without a startTime a new series begins at the slot that contains the present: with hourly
  // slots, 14:20 gives 14:00.
  uint64_t start = MetricsDefinition_AlignSlotStart(definition, definition->startTime != 0 ? definition->startTime : wall);
  if (rc == 1)
    return _MetricsDefinition_CreateOutput(definition, start, interval, "") == 0 ? 0 : -2;
  // Without a startTime the stored start is carried over, so a reset for a changed interval begins
  // where the series began and not at the present slot.
  if (definition->startTime == 0)
    start = MetricsDefinition_AlignSlotStart(definition, series->start);
  bool intervalChanged = interval != series->interval;
  // The start is compared only when the definition names one. Going from 3600000 to 900000 ms, for
  // instance, resets the series, as slots stored at one spacing cannot be continued at another.
  if (intervalChanged || (definition->startTime != 0 && start != series->start))
  {
    VLOG_INF(s_Tag,
             "MetricsDefinition '%s': %s changed, resetting output TimeSeries (start %llu -> %llu, interval %llu -> "
             "%llu)",
             definition->name, intervalChanged ? "interval" : "startTime", (unsigned long long)series->start,
             (unsigned long long)start, (unsigned long long)series->interval, (unsigned long long)interval);
    if (_MetricsDefinition_CreateOutput(definition, start, interval, " (reset)") != 0)
      return -3;
    // A live value from before belongs to the discarded slots and must not be published any more.
    definition->liveValue = 0;
    definition->liveValid = 0;
  }
  return 0;
}

// Continues after the newest stored slot, or from the series start when nothing is stored.
static void _MetricsDefinition_Resume(MetricsDefinition* definition, uint64_t wall)
{
  TimeSeries* output = definition->output;
  uint64_t now = MetricsDefinition_AlignSlotStart(definition, wall);
  uint64_t dataEnd = TimeSeries_GetEndTime(output);
  // Searching from the later of the two finds the stored slots even when the clock stands before
  // the end of the data.
  uint64_t at = now > dataEnd ? now : dataEnd;
  ComValue stored;
  ComValue_Clear(&stored);
  int32_t found = TimeSeries_GetValue(output, &at, &stored, 1);
  if (found == 0)
  {
    // With hourly slots and the newest stored one at 13:00, the next to compute is 14:00. The
    // stored value serves as the live value until a newer one is computed.
    definition->nextSlotStart =
      MetricsDefinition_NextSlotBoundary(definition, MetricsDefinition_AlignSlotStart(definition, at));
    definition->liveValue = ComValue_ToFloat(&stored);
    definition->liveValid = 1;
  }
  else
    definition->nextSlotStart = output->start != 0 ? output->start : now;
  VLOG_INF(s_Tag, "MetricsDefinition '%s': resume now=%llu dataEnd=%llu found=%i -> nextSlotStart=%llu",
           definition->name, (unsigned long long)now, (unsigned long long)dataEnd, found,
           (unsigned long long)definition->nextSlotStart);
  definition->resumed = 1;
}

// 1 once every source and the output are open and the metric has resumed. The output opens first:
// a source's point comes a moment after the metrics load at start-up (or is gone for good), and
// until then the stored slots must still be shown, not hidden for a poll interval or longer.
static int32_t _MetricsDefinition_Setup(MetricsDefinition* definition)
{
  uint64_t wall = SystemTimeMS();
  if (definition->output == nullptr)
  {
    if (_MetricsDefinition_OpenOutput(definition, wall) != 0)
      return 0;
    TimeSeriesMeta_Set(definition->outputId.text, definition->name, definition->expressionText);
  }
  bool complete = true;
  for (int32_t i = 0; i < definition->sourceCount; i++)
  {
    // Sources opened by an earlier run are kept, and the loop goes on past a missing one so that
    // the others are opened in the same run.
    if (definition->sources[i].series == nullptr)
      _MetricsDefinition_OpenSource(definition, i);
    complete = complete && definition->sources[i].series != nullptr;
  }
  if (!complete)
    return 0;
  _MetricsDefinition_Resume(definition, SystemTimeMS());
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Trigger

static void _MetricsDefinition_Trigger(MetricsDefinition* definition, uint64_t wall)
{
  VirtualPoint* point = definition->triggerPoint;
  uint8_t v = ComValue_ToBool(&point->received) ? 1 : 0;
  // With no earlier sample a true value counts as an edge too, so a trigger already set at the
  // first look starts a rebuild.
  bool rising = v == 1 && (definition->triggerLastValid == 0 || definition->triggerLast == 0);
  // Edges less than one poll interval after the last accepted one are dropped: with 60000 ms and a
  // trigger at 100000, an edge at 130000 is ignored and one at 160000 is taken. The >= test
  // protects the unsigned subtraction when the clock has been set back; the edge is then accepted.
  if (rising && definition->lastTrigger != 0 && wall >= definition->lastTrigger &&
      wall - definition->lastTrigger < definition->pollInterval)
  {
    VLOG_DBG(s_Tag, "MetricsDefinition '%s': trigger edge ignored (within debounce window)", definition->name);
  }
  else if (rising)
  {
    uint64_t anchor = definition->startTime != 0 ? definition->startTime
                      : definition->output != nullptr ? definition->output->start
                                                      : wall;
    // The rebuild just moves the cursor back. Stored slots stay in the output until the slot loop
    // writes over them, and nothing is published until a value has been computed again.
    definition->nextSlotStart = MetricsDefinition_AlignSlotStart(definition, anchor);
    definition->liveValue = 0;
    definition->liveValid = 0;
    definition->lastTrigger = wall;
    // Only the received value is reset: the point's current value, flags and cloud state belong to
    // the point's own cadences.
    ComValue_Clear(&point->received);
    point->received.type = ComValue_Type_BOOL;
    point->received.value.boolean = 0;
    ComValue_GetSize(&point->received);
    VLOG_INF(s_Tag, "MetricsDefinition '%s': trigger rising edge — local rebuild from anchor %llu (nextSlotStart=%llu)",
             definition->name, (unsigned long long)anchor, (unsigned long long)definition->nextSlotStart);
  }
  // Kept for an ignored edge as well, so that a value staying true is not taken for a new edge
  // later.
  definition->triggerLast = v;
  definition->triggerLastValid = 1;
}

// ---------------------------------------------------------------------------------------------
// Slots

int32_t MetricsDefinition_AggregateSlot(MetricsDefinition* definition, uint64_t slotStart, uint64_t slotEnd,
                                        uint64_t now, MetricsAggregate* aggregates)
{
  // On 0 there is one aggregate per source, in the order of definition->sources. -1 is a missing
  // argument, 1 a source that is not open, 2 a source without an interval, 3 no memory; otherwise
  // the result is that of MetricsAggregate_Slot. ComputeSlot and RunningSlot treat anything but 0
  // as not ready.
  if (aggregates == nullptr || definition == nullptr)
    return -1;
  for (int32_t i = 0; i < definition->sourceCount; i++)
  {
    if (definition->sources[i].series == nullptr)
      return 1;
    if (definition->sources[i].series->interval == 0)
      return 2;
  }
  TimeSeries* fixed[s_FixedSeriesTable] = {};
  // Must start as zeros, because CollectDeltaSources sets flags and clears none.
  uint8_t fixedDeltas[s_FixedSeriesTable] = {};
  TimeSeries** table = fixed;
  uint8_t* deltas = fixedDeltas;
  if (definition->sourceCount > s_FixedSeriesTable)
  {
    table = (TimeSeries**)WAllocator_Calloc((size_t)definition->sourceCount * sizeof(TimeSeries*));
    deltas = (uint8_t*)WAllocator_Calloc((size_t)definition->sourceCount);
    if (table == nullptr || deltas == nullptr)
    {
      WAllocator_Free(table);
      WAllocator_Free(deltas);
      return 3;
    }
  }
  for (int32_t i = 0; i < definition->sourceCount; i++)
    table[i] = definition->sources[i].series;
  // Only a source whose delta the expression reads has its meter interpolated at the slot's edges.
  MetricsExpression_CollectDeltaSources(definition->expression, deltas, definition->sourceCount);
  int32_t rc = MetricsAggregate_Slot(table, definition->sourceCount, slotStart, slotEnd, now, 0, aggregates, deltas);
  if (table != fixed)
  {
    WAllocator_Free(table);
    WAllocator_Free(deltas);
  }
  return rc;
}

// Pass the address of a local count, as ComputeSlot and RunningSlot do; the definition's own
// sourceCount would be set to 0 here.
void MetricsDefinition_FreeSlotData(MetricsAggregate** aggregates, int32_t* count)
{
  if (aggregates != nullptr)
  {
    WAllocator_Free(*aggregates);
    *aggregates = nullptr;
  }
  if (count != nullptr)
    *count = 0;
}

// The coarsest source sets the unit of the grace for late data. The result is 0 when no source is
// open.
static uint64_t _MetricsDefinition_LargestSourceInterval(const MetricsDefinition* definition)
{
  uint64_t largest = 0;
  for (int32_t i = 0; i < definition->sourceCount; i++)
  {
    const TimeSeries* series = definition->sources[i].series;
    if (series != nullptr && series->interval > largest)
      largest = series->interval;
  }
  return largest;
}

// Caps instead of wrapping: a wrapped deadline would be a small number and look long past.
// Comparing with UINT64_MAX - b keeps the test itself from overflowing.
static uint64_t _MetricsDefinition_SaturatingAdd(uint64_t a, uint64_t b)
{
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// a != 0 guards the division; a zero factor gives 0, so a maxLatenessIntervals of 0 means no
// grace.
static uint64_t _MetricsDefinition_SaturatingMul(uint64_t a, uint64_t b)
{
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

enum _MetricsDefinition_SlotOutcome
{
  _MetricsDefinition_SlotOutcome_Stop = 0, // retry at the next run
  _MetricsDefinition_SlotOutcome_Done = 1, // written or given up: nextSlotStart moved on
};

// Stores the result under the slot's start time. Stop leaves nextSlotStart as it was and Done has
// set it to end; the loop in Work relies on this pairing.
static int32_t _MetricsDefinition_ComputeSlot(MetricsDefinition* definition, uint64_t start, uint64_t end,
                                              uint64_t wall, uint64_t largestInterval)
{
  int32_t count = definition->sourceCount;
  MetricsAggregate* aggregates = (MetricsAggregate*)WAllocator_Calloc((size_t)count * sizeof(MetricsAggregate));
  if (aggregates == nullptr)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition '%s': Failed to allocate slot data. Will retry.", definition->name);
    return _MetricsDefinition_SlotOutcome_Stop;
  }
  int32_t outcome = _MetricsDefinition_SlotOutcome_Stop;
  bool aggregated = MetricsDefinition_AggregateSlot(definition, start, end, wall, aggregates) == 0;
  if (!aggregated)
  {
    // Retried at the next run.
  }
  else if (!MetricsExpression_CanEvaluate(definition->expression, aggregates, count))
  {
    // The grace counts from the slot's end. With sources of 60000 and 900000 ms and a
    // maxLatenessIntervals of 3 it is 2700000 ms, so a slot ending at 15:00 is retried until 15:45
    // and then left empty.
    uint64_t grace = _MetricsDefinition_SaturatingMul(definition->maxLatenessIntervals, largestInterval);
    if (wall < _MetricsDefinition_SaturatingAdd(end, grace))
      VLOG_DBG(s_Tag,
               "MetricsDefinition '%s': Slot starting at %llu not computable yet (missing data); within grace. Will "
               "retry.",
               definition->name, (unsigned long long)start);
    else
    {
      VLOG_INF(s_Tag,
               "MetricsDefinition '%s': Slot starting at %llu uncomputable after grace (%llu ingest intervals) — "
               "leaving gap, advancing",
               definition->name, (unsigned long long)start, (unsigned long long)definition->maxLatenessIntervals);
      // Moving on without a write leaves the gap; otherwise one slot that never gets its data
      // would hold up all later ones.
      definition->nextSlotStart = end;
      outcome = _MetricsDefinition_SlotOutcome_Done;
    }
  }
  else
  {
    VLOG_DBG(s_Tag, "MetricsDefinition '%s': Slot starting at %llu is ready to compute", definition->name,
             (unsigned long long)start);
    float x = MetricsExpression_Evaluate(definition->expression, aggregates, count);
    if (!std::isfinite(x))
      x = 0.0f;
    ComValue value;
    MetricsDefinition_ConvertValue(x, definition->outputType, &value);
    uint64_t at = start;
    int32_t rc = TimeSeries_SetValue(definition->output, &at, &value, 1);
    // A failed write keeps the cursor in place, so the same slot is computed and written again at
    // the next run.
    if (rc < 0)
      VLOG_ERR(s_Tag, "MetricsDefinition '%s': TimeSeries_SetValue failed (%i)", definition->name, rc);
    else
    {
      VLOG_DBG(s_Tag, "MetricsDefinition '%s': Wrote slot starting at %llu: %f", definition->name,
               (unsigned long long)start, (double)x);
      definition->liveValue = x;
      definition->liveValid = 1;
      definition->nextSlotStart = end;
      outcome = _MetricsDefinition_SlotOutcome_Done;
    }
  }
  MetricsDefinition_FreeSlotData(&aggregates, &count);
  return outcome;
}

// The running slot's value so far, while the metric is caught up.
static void _MetricsDefinition_RunningSlot(MetricsDefinition* definition, uint64_t wall)
{
  uint64_t start = definition->nextSlotStart;
  // Holds only while the present lies inside the slot at the cursor. With a backlog, or while a
  // finished slot waits for its schedule offset, the live value stays that of the last result.
  if (!(start < wall && wall < MetricsDefinition_NextSlotBoundary(definition, start)))
    return;
  int32_t count = definition->sourceCount;
  MetricsAggregate* aggregates = (MetricsAggregate*)WAllocator_Calloc((size_t)count * sizeof(MetricsAggregate));
  if (aggregates == nullptr)
    return;
  // The slot is cut off at the present: at 14:20 the slot from 14:00 to 15:00 is aggregated over
  // its first twenty minutes. Nothing is stored, the cursor stays, and a result that cannot be
  // computed leaves the former live value.
  if (MetricsDefinition_AggregateSlot(definition, start, wall, wall, aggregates) == 0 &&
      MetricsExpression_CanEvaluate(definition->expression, aggregates, count))
  {
    float x = MetricsExpression_Evaluate(definition->expression, aggregates, count);
    definition->liveValue = std::isfinite(x) ? x : 0.0f;
    definition->liveValid = 1;
  }
  MetricsDefinition_FreeSlotData(&aggregates, &count);
}

// ---------------------------------------------------------------------------------------------
// Work

void MetricsDefinition_Work(MetricsDefinition* definition, uint64_t now)
{
  // Slots are placed by system time, so nothing runs before that is set. now serves the run
  // schedule alone; the slots are judged by SystemTimeMS.
  if (definition == nullptr || !definition->enabled || !g_SystemTimeMS_IsSet || now < definition->nextRun)
    return;
  // Set before the work, so that an unfinished setup or a failed slot waits a poll interval before
  // the next try.
  definition->nextRun = _MetricsDefinition_SaturatingAdd(now, definition->pollInterval);
  if (!definition->resumed && _MetricsDefinition_Setup(definition) == 0)
    return;

  uint64_t wall = SystemTimeMS();
  if (definition->triggerPoint != nullptr)
    _MetricsDefinition_Trigger(definition, wall);
  uint64_t largestInterval = _MetricsDefinition_LargestSourceInterval(definition);

  // The first pass may finish a slot, the second just asks whether another is due. With three
  // slots due, one is done and the next run is pulled forward to now; with none left, the poll
  // interval set above stands.
  for (bool first = true;; first = false)
  {
    uint64_t start = definition->nextSlotStart;
    uint64_t end = MetricsDefinition_NextSlotBoundary(definition, start);
    // A slot is due at its end plus the offset: with 300000 ms, the slot ending at 15:00 is
    // computed from 15:05 on.
    if (!(start < wall && wall >= _MetricsDefinition_SaturatingAdd(end, definition->scheduleOffsetMs)))
      break;
    if (!first)
    {
      // One slot per run: a backlog is worked off one slot per pass of the task, never all at once.
      definition->nextRun = now;
      break;
    }
    if (_MetricsDefinition_ComputeSlot(definition, start, end, wall, largestInterval) !=
        _MetricsDefinition_SlotOutcome_Done)
      break;
  }
  _MetricsDefinition_RunningSlot(definition, wall);
  MetricsDefinition_PublishValue(definition);
}

// Sends the value as DOUBLE, the type the metrics' point table gives the live point, and does
// nothing before a first result exists.
void MetricsDefinition_PublishValue(MetricsDefinition* definition)
{
  if (definition == nullptr || definition->livePoint == nullptr || !definition->liveValid)
    return;
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_DOUBLE;
  value.value.f64 = (double)definition->liveValue;
  ComValue_GetSize(&value);
  VirtualPoint_SetValue(definition->livePoint, &value);
}
