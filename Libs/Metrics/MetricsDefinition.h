// One metric: a named quantity computed once per slot (a fixed length or a calendar period) from the
// time series of its sources through one expression, kept in "metrics/<id>.json" and written into an
// output series of its own, with its running value on a live point. The metrics engine owns every
// definition, loads and saves them, binds their live and trigger points and calls
// MetricsDefinition_Work on every pass of its task; the work resumes where the output series ends,
// waits a bounded time for late source data and rebuilds from the anchor on a trigger edge.
#pragma once

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/uuid.h"

#include <cstdint>

struct json_t;
struct ComValue;
struct TimeSeries;
struct VirtualPoint;
struct MetricsExpressionNode;
struct MetricsAggregate;

// The folder of the definition files (relative to the working directory).
extern const char g_MetricsDefinition_Folder[];

constexpr uint64_t MetricsDefinition_DefaultIntervalMS = 900000;
constexpr uint64_t MetricsDefinition_DefaultPollIntervalMS = 60000;
// The output series of a calendar metric is hourly, so its values sit at local midnights.
constexpr uint64_t MetricsDefinition_CalendarSeriesIntervalMS = 3600000;
constexpr uint32_t MetricsDefinition_UnitMax = 8;
// Longest point name ("metrics/<name>/live") the engine builds.
constexpr uint32_t MetricsDefinition_PointNameMax = 127;

struct MetricsSource
{
  char* id;         // owned, may be null: the name the expression uses
  char* source;     // owned, may be null: a point address ("<uuid>.<name>") or a series uuid text
  char* seriesKey;  // owned: the uuid text the series was acquired under
  TimeSeries* series; // held as a reader; null until acquired
};

struct MetricsDefinition
{
  uuid id;
  char* name; // owned, never null after loading (may be empty)
  uint8_t enabled;
  CalendarInterval interval; // for calendar kinds the length stays 900000 and is not used
  uint64_t pollInterval;     // ms
  uint64_t nextRun;          // monotonic ms; 0 after loading
  uint64_t startTime;        // epoch ms, floored to the interval; 0 none
  uint64_t maxLatenessIntervals;
  uint64_t scheduleOffsetMs;
  MetricsSource* sources; // owned
  int32_t sourceCount;
  MetricsExpressionNode* expression; // owned
  char* expressionText;              // owned
  TimeSeries* output; // held as the writer while outputHeld
  uuid outputId;      // uuid_GenerateHash("metric:<id>")
  uint8_t outputHeld;
  uint8_t outputType; // ComValue type code
  char unit[MetricsDefinition_UnitMax + 1];
  uint64_t nextSlotStart; // epoch ms
  uint8_t resumed;
  VirtualPoint* livePoint;    // bound by the engine, not owned
  VirtualPoint* triggerPoint; // bound by the engine, not owned
  float liveValue;
  uint8_t liveValid;
  uint8_t triggerLast;
  uint8_t triggerLastValid;
  uint64_t lastTrigger; // wall ms of the last accepted trigger edge; 0 none
  json_t* document;     // owned reference
};

// Construction.
// 0; -1 no record or document (InitializePtr: or no memory); -2 no "id"; -3 "id" not a uuid text;
// -4 bad or zero "interval"; -5 "sources" missing or not an array; -6 "sources" empty; -7 no memory
// for the sources; -8 no "expression"; -9 the expression does not parse. On success the record holds
// one reference of document; on failure the caller keeps it.
int32_t MetricsDefinition_Initialize(MetricsDefinition* definition, json_t* document);
int32_t MetricsDefinition_InitializePtr(json_t* document, MetricsDefinition** out);
// Flushes and releases the output, releases the sources, frees everything the record owns; the
// points stay where they are.
void MetricsDefinition_Dispose(MetricsDefinition* definition);
void MetricsDefinition_DisposePtr(MetricsDefinition** definition);

// Files.
// Writes "metrics/<id>.json" indented by two tabs a level. 0; -1 no definition or document; -2 the
// write failed.
int32_t MetricsDefinition_Save(const MetricsDefinition* definition);
// Flushes the output series when it is open.
void MetricsDefinition_Sync(MetricsDefinition* definition);
// Removes the output series file and its meta file and releases the writer: TimeSeries_Delete's
// result, -1 when no output is open.
int32_t MetricsDefinition_DeleteOutput(MetricsDefinition* definition);

// Slots. Without a definition both return the time itself.
uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* definition, uint64_t time);
uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* definition, uint64_t time);

// Point names "metrics/<name>/live" and "metrics/<name>/trigger" (the id text for an empty name);
// an empty text for no definition; nothing written without a buffer or for size <= 0.
void MetricsDefinition_LivePointName(const MetricsDefinition* definition, char* buffer, int32_t size);
void MetricsDefinition_TriggerPointName(const MetricsDefinition* definition, char* buffer, int32_t size);

// Views for the request methods (new objects; null for no definition).
// {"id", "name", "enabled", "interval"} and, once a slot is stored, "lastValue" and "lastTime".
json_t* MetricsDefinition_ToSummaryJSON(const MetricsDefinition* definition);
// {"definition"} and, with an open output and historyCount > 0, "history": newest first.
json_t* MetricsDefinition_ToDetailsJSON(const MetricsDefinition* definition, int32_t historyCount);

// Work, called on every pass of the engine's task with its monotonic now (wall time comes from
// SystemTimeMS): opens the sources and the output, resumes, follows the trigger, computes at most one
// due slot per call and keeps the live value of the running slot.
void MetricsDefinition_Work(MetricsDefinition* definition, uint64_t now);
// Writes DOUBLE(liveValue) to the live point when it is bound and liveValid is set.
void MetricsDefinition_PublishValue(MetricsDefinition* definition);
// -1 no array; 1 a source's series is not open; 2 a source's series has interval 0; 3 no memory for
// the series table; else MetricsAggregate_Slot's result (grace 0), deltas only where the expression
// reads them.
int32_t MetricsDefinition_AggregateSlot(MetricsDefinition* definition, uint64_t slotStart, uint64_t slotEnd,
                                        uint64_t now, MetricsAggregate* aggregates);
void MetricsDefinition_FreeSlotData(MetricsAggregate** aggregates, int32_t* count);

// The float a slot computed, as a value of the output type: integer types saturate at their range
// (NaN gives 0), BOOL is true for any value other than 0, unknown types are FLOAT.
void MetricsDefinition_ConvertValue(float value, uint8_t type, ComValue* out);
