// One report: a table over the last N periods of an interval (rows) and a list of columns, each an
// expression over the aggregates of the report's source series in that period, kept in
// "reports/<id>.json". The report engine owns every definition and calls ReportDefinition_Work on
// every pass of its task; the work writes one JSON snapshot per period start under
// "reports/output/<id>/", which the notification service reads back (newest first) for its mails.
#pragma once

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/uuid.h"

#include <cstdint>

struct json_t;
struct TimeSeries;
struct VirtualPoint;
struct MetricsExpressionNode;

// The folders (relative to the working directory).
extern const char g_ReportDefinition_Folder[];       // "reports"
extern const char g_ReportDefinition_OutputFolder[]; // "reports/output"

constexpr int32_t ReportDefinition_DefaultPeriods = 12;
constexpr int32_t ReportDefinition_MaxPeriods = 1000;
// Two trigger edges closer than this are one.
constexpr uint64_t ReportDefinition_TriggerDebounceMS = 1000;
// At most one walk step this often once the walk has caught up.
constexpr uint64_t ReportDefinition_WalkPacingMS = 1000;
// Longest point name ("reports/<name>/lastGenerated") the engine builds.
constexpr uint32_t ReportDefinition_PointNameMax = 159;

struct ReportSource
{
  char* id;           // owned, may be null: the name the column expressions use
  char* ts;           // owned, may be null: the uuid text of a time series
  TimeSeries* series; // held as a reader; null until acquired
};

struct ReportColumn
{
  char* id;    // owned texts, each may be null
  char* label;
  char* unit;
  char* expression;
  MetricsExpressionNode* tree; // owned
};

struct ReportDefinition
{
  uuid id;
  char* name; // owned, never null after loading (may be empty)
  uint8_t enabled;
  CalendarInterval interval;
  int32_t periods;           // 1..1000
  uint64_t startTime;        // epoch ms, floored to the interval; 0 none
  uint64_t scheduleOffsetMs;
  ReportSource* sources; // owned
  int32_t sourceCount;
  ReportColumn* columns; // owned
  int32_t columnCount;
  uint64_t dueBoundary;   // epoch ms: the next boundary whose passing (plus the offset) restarts the walk
  uint8_t initialized;    // sources open and walk state set
  uint64_t lastGenerated; // wall ms of the last snapshot written; 0 none
  uint64_t walkCursor;    // epoch ms: start of the next period the walk visits
  uint8_t walkDone;
  uint64_t nextWalk; // monotonic ms
  VirtualPoint* triggerPoint;       // bound by the engine, not owned
  VirtualPoint* lastGeneratedPoint; // bound by the engine, not owned
  uint8_t triggerLast;
  uint8_t triggerLastValid;
  uint64_t lastTrigger; // wall ms of the last accepted trigger edge; 0 none
  json_t* document;     // owned reference
};

// Construction.
// 0; -1 no record or document (InitializePtr: or no memory); -2 no "id"; -3 "id" not a uuid text;
// -4 "interval" does not parse; -5 a fixed interval of 0; -6 "sources" missing or not an array;
// -7 "sources" empty; -8 no memory for the sources; -9 "columns" missing or not an array;
// -10 "columns" empty; -11 no memory for the columns; -12 a column without an expression or one
// that does not parse. On success the record holds one reference of document; on failure the
// caller keeps it and nothing is left allocated.
int32_t ReportDefinition_Initialize(ReportDefinition* definition, json_t* document);
int32_t ReportDefinition_InitializePtr(json_t* document, ReportDefinition** out);
// Releases the sources, frees everything the record owns; the points and snapshot files stay.
void ReportDefinition_Dispose(ReportDefinition* definition);
void ReportDefinition_DisposePtr(ReportDefinition** definition);

// Files.
// Writes "reports/<id>.json" indented by two tabs a level. 0; -1 no definition or document; -3 the
// write failed.
int32_t ReportDefinition_Save(const ReportDefinition* definition);
// Removes "reports/output/<id>" with everything in it. 0; -1 no definition.
int32_t ReportDefinition_DeleteOutput(const ReportDefinition* definition);
// The snapshot path of the period starting at start: "reports/output/<id>/YYYY-MM-DD_HH-MM-SS.json"
// in local time, or ".../<epoch ms>.json" before the time zone is applied. 0; -1 bad arguments or
// the path does not fit.
int32_t ReportDefinition_SnapshotPath(const ReportDefinition* definition, uint64_t start, char* buffer, int32_t size);
// Whether a file name in a report's output folder is a snapshot's: "<name>.json", never the
// "<name>.json.tmp" a snapshot is written as before it is renamed into place.
bool ReportDefinition_IsSnapshotName(const char* name);
// The newest snapshot of a report by id: 0 with "reports/output/<id>/<name>.json" in the buffer;
// -1 no or empty id, an id that is not a uuid text, no buffer or size <= 0 (or the path does not
// fit); -3 the output folder cannot be opened; -4 it holds no snapshot. Ids come from other
// modules' definitions, so only a uuid text can name a folder here.
int32_t ReportDefinition_LatestOutputPathForId(const char* idText, char* buffer, int32_t size);

// Points: "reports/<name>/trigger" and "reports/<name>/lastGenerated" (the id text for an empty
// name); an empty text for no definition; nothing written without a buffer or for size <= 0.
void ReportDefinition_TriggerPointName(const ReportDefinition* definition, char* buffer, int32_t size);
void ReportDefinition_LastGeneratedPointName(const ReportDefinition* definition, char* buffer, int32_t size);
// Writes UI64(lastGenerated) to the lastGenerated point when it is bound and lastGenerated is set.
void ReportDefinition_PublishLastGenerated(ReportDefinition* definition);

// Snapshots.
// Computes and writes the snapshot of the period starting at start. 0; -1 no definition; -2/-3 no
// memory; -4 the output folder cannot be created or the path not built; -5 the file cannot be
// written (lastGenerated is then unchanged).
int32_t ReportDefinition_GenerateBoundary(ReportDefinition* definition, uint64_t start);
// GenerateBoundary for the period that holds the current wall time.
int32_t ReportDefinition_Generate(ReportDefinition* definition);
// The snapshot document itself (new reference), computed at wall time generated; null without
// definition or memory. GenerateBoundary writes what this builds.
json_t* ReportDefinition_BuildSnapshot(ReportDefinition* definition, uint64_t start, uint64_t generated);

// The period walk, on every pass of the engine's task with its monotonic now (wall time comes from
// SystemTimeMS): opens the sources, follows the trigger and the boundaries, and writes at most one
// snapshot per call.
void ReportDefinition_Work(ReportDefinition* definition, uint64_t now);
// The next work starts over as after loading.
void ReportDefinition_Invalidate(ReportDefinition* definition);

// Views for the request methods (new objects; null for no definition).
// {"id", "name", "enabled", "interval", "periods", "lastGenerated"}.
json_t* ReportDefinition_ToSummaryJSON(const ReportDefinition* definition);
// {"definition", "lastGenerated"} and "output": the newest snapshot when one exists and reads.
json_t* ReportDefinition_ToDetailsJSON(const ReportDefinition* definition);
