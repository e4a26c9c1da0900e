// The period walk of one report: opening its source series, the trigger edge, the boundary plus
// offset that restarts the walk, and the walk itself, one period per pass, rewriting every past
// snapshot that is missing or not "closed" and always the current one.
#include "Libs/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

#include <jansson.h>

#include <cstring>

static const char s_Tag[] = "ReportDefinition";

// 1 once every source's series is open.
static int32_t _ReportDefinition_OpenSources(ReportDefinition* definition)
{
  int32_t open = 1;
  for (int32_t i = 0; i < definition->sourceCount; i++)
  {
    ReportSource* source = &definition->sources[i];
    if (source->series != nullptr)
      continue;
    if (source->ts == nullptr || source->ts[0] == '\0')
    {
      VLOG_WRN(s_Tag, "'%s': Source[%i] has no ts UUID", definition->name, (int)i);
      open = 0;
      continue;
    }
    TimeSeries* series = nullptr;
    int32_t rc = TimeSeriesRegistry_Acquire(source->ts, 0, &series);
    if (rc < 0)
      VLOG_ERR(s_Tag, "'%s': Source[%i] '%s' acquire failed (%i)", definition->name, (int)i, source->ts, rc);
    else if (rc == 1)
      // A new empty file is the writer's to set up: let go of it so that the writer can create it.
      TimeSeriesRegistry_Release(source->ts, 0);
    else
      source->series = series;
    if (source->series == nullptr)
      open = 0;
  }
  return open;
}

static void _ReportDefinition_Restart(ReportDefinition* definition, uint64_t current, uint64_t now)
{
  definition->walkDone = 0;
  definition->walkCursor = definition->startTime != 0 ? definition->startTime : current;
  definition->nextWalk = now;
}

static void _ReportDefinition_Trigger(ReportDefinition* definition, uint64_t wall, uint64_t current, uint64_t now)
{
  VirtualPoint* point = definition->triggerPoint;
  // The received value, not the current one: the point's own read may not have adopted it yet.
  uint8_t v = ComValue_ToBool(&point->received) ? 1 : 0;
  bool rising = v == 1 && (definition->triggerLastValid == 0 || definition->triggerLast == 0);
  if (rising && definition->lastTrigger != 0 && wall >= definition->lastTrigger &&
      wall - definition->lastTrigger < ReportDefinition_TriggerDebounceMS)
    VLOG_DBG(s_Tag, "ReportDefinition '%s': trigger edge ignored (within debounce window)", definition->name);
  else if (rising)
  {
    definition->lastTrigger = wall;
    DefinitionEngine_ResetTrigger(point);
    VLOG_INF(s_Tag, "ReportDefinition '%s': trigger rising edge — full refill from P(startTime)", definition->name);
    _ReportDefinition_Restart(definition, current, now);
  }
  definition->triggerLast = v;
  definition->triggerLastValid = 1;
}

// Whether the stored snapshot of the period says "closed".
static bool _ReportDefinition_StoredClosed(const ReportDefinition* definition, uint64_t start)
{
  char path[FOLDER_PATH_MAX];
  if (ReportDefinition_SnapshotPath(definition, start, path, sizeof path) != 0)
    return false;
  json_error_t error;
  json_t* stored = jansson_loadFile(Folder_GetFullPath(path), 0, &error);
  const char* state = json_string_value(json_object_get(stored, "state"));
  bool closed = state != nullptr && strcmp(state, "closed") == 0;
  json_decref(stored);
  return closed;
}

void ReportDefinition_Work(ReportDefinition* definition, uint64_t now)
{
  if (definition == nullptr || !definition->enabled || !g_SystemTimeMS_IsSet)
    return;
  uint64_t wall = SystemTimeMS();
  uint64_t current = CalendarInterval_AlignStart(definition->interval, wall);
  if (!definition->initialized)
  {
    if (_ReportDefinition_OpenSources(definition) == 0)
      return;
    definition->dueBoundary = CalendarInterval_NextBoundary(definition->interval, current);
    _ReportDefinition_Restart(definition, current, now);
    definition->initialized = 1;
  }
  if (definition->triggerPoint != nullptr)
    _ReportDefinition_Trigger(definition, wall, current, now);

  uint64_t offset = definition->scheduleOffsetMs;
  uint64_t due = definition->dueBoundary > UINT64_MAX - offset ? UINT64_MAX : definition->dueBoundary + offset;
  if (wall >= due)
  {
    // The first boundary b with wall < b + offset, in one step: a clock that jumped ahead by years
    // must not cost a loop over every period in between.
    definition->dueBoundary =
      CalendarInterval_NextBoundary(definition->interval, CalendarInterval_AlignStart(definition->interval, wall - offset));
    _ReportDefinition_Restart(definition, current, now);
  }

  if (now < definition->nextWalk)
    return;
  definition->nextWalk = now + ReportDefinition_WalkPacingMS;
  if (definition->walkDone)
    return;

  uint64_t period = definition->walkCursor;
  bool moved = false;
  if (period <= current)
  {
    if (period == current || !_ReportDefinition_StoredClosed(definition, period))
      ReportDefinition_GenerateBoundary(definition, period);
    uint64_t next = CalendarInterval_NextBoundary(definition->interval, period);
    // A boundary that does not move on (the clock's end) ends the walk instead of repeating it.
    definition->walkCursor = next > period ? next : UINT64_MAX;
    moved = true;
  }
  if (definition->walkCursor > current)
    definition->walkDone = 1;
  else if (moved)
    definition->nextWalk = now;
}

void ReportDefinition_Invalidate(ReportDefinition* definition)
{
  if (definition == nullptr)
    return;
  definition->initialized = 0;
  definition->dueBoundary = 0;
  definition->walkCursor = 0;
  definition->walkDone = 0;
  definition->nextWalk = 0;
}
