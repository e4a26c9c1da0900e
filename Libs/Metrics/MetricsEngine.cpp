// The metrics' table for the definition engine: their names, their two points and the operations
// of a metric definition, and the default startTime of a newly created metric.
#include "Libs/Metrics/MetricsEngine.h"

#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

// Adapts metric definitions to the generic definition engine, which knows a definition only as an
// untyped pointer. g_MetricsEngine_Kind hands the engine a set of small callbacks; each turns the
// pointer back into a MetricsDefinition and passes the call on. The public MetricsEngine functions
// go the other way and forward to the engine, with Initialize supplying the table. Logic of its
// own lies in the limits on the requested history and in the start time given to a new metric.
static const char s_Tag[] = "MetricsEngine";

// The cast is unchecked, so the pointer must come from _MetricsEngine_Initialize.
static MetricsDefinition* _MetricsEngine_Of(void* definition)
{
  return (MetricsDefinition*)definition;
}

static int32_t _MetricsEngine_Initialize(json_t* document, void** out)
{
  MetricsDefinition* definition = nullptr;
  // The caller's place is written on success alone; on failure it keeps its old content and the
  // error code is passed on.
  int32_t rc = MetricsDefinition_InitializePtr(document, &definition);
  if (rc == 0)
    *out = definition;
  return rc;
}

static void _MetricsEngine_Dispose(void** definition)
{
  MetricsDefinition_DisposePtr((MetricsDefinition**)definition);
}

static int32_t _MetricsEngine_Save(void* definition)
{
  return MetricsDefinition_Save(_MetricsEngine_Of(definition));
}

static void _MetricsEngine_Work(void* definition, uint64_t now)
{
  MetricsDefinition_Work(_MetricsEngine_Of(definition), now);
}

static const char* _MetricsEngine_IdText(void* definition)
{
  return _MetricsEngine_Of(definition)->id.text;
}

static const char* _MetricsEngine_Name(void* definition)
{
  return _MetricsEngine_Of(definition)->name;
}

static json_t* _MetricsEngine_Document(void* definition)
{
  return _MetricsEngine_Of(definition)->document;
}

static void _MetricsEngine_PointName(void* definition, int32_t index, char* buffer, int32_t size)
{
  // Index 0 is the live point and any other index the trigger. PointSlot and the point entries of
  // the kind table count the same way, so a change of order must be made in all three.
  if (index == 0)
    MetricsDefinition_LivePointName(_MetricsEngine_Of(definition), buffer, size);
  else
    MetricsDefinition_TriggerPointName(_MetricsEngine_Of(definition), buffer, size);
}

// Hands out the address of the member, so the engine can set or clear the point itself.
// MetricsDefinition_Work skips the trigger, and PublishValue the publishing, while the respective
// member is null.
static VirtualPoint** _MetricsEngine_PointSlot(void* definition, int32_t index)
{
  MetricsDefinition* metric = _MetricsEngine_Of(definition);
  return index == 0 ? &metric->livePoint : &metric->triggerPoint;
}

static const char* _MetricsEngine_Unit(void* definition)
{
  return _MetricsEngine_Of(definition)->unit;
}

static void _MetricsEngine_Publish(void* definition)
{
  MetricsDefinition_PublishValue(_MetricsEngine_Of(definition));
}

static json_t* _MetricsEngine_Summary(void* definition)
{
  return MetricsDefinition_ToSummaryJSON(_MetricsEngine_Of(definition));
}

static json_t* _MetricsEngine_Details(void* definition, json_t* request)
{
  int64_t history = MetricsEngine_DefaultHistory;
  json_t* asked = json_object_get(request, "history");
  // A missing or non-integer "history" keeps the default of 100. The limits are applied in 64 bits
  // before the cast, so -5 becomes 0 and 50000 becomes 10000 rather than a truncated number.
  if (json_is_integer(asked))
    history = json_integer_value(asked);
  if (history < 0)
    history = 0;
  if (history > MetricsEngine_MaxHistory)
    history = MetricsEngine_MaxHistory;
  return MetricsDefinition_ToDetailsJSON(_MetricsEngine_Of(definition), (int32_t)history);
}

static void _MetricsEngine_Sync(void* definition)
{
  MetricsDefinition_Sync(_MetricsEngine_Of(definition));
}

static int32_t _MetricsEngine_DeleteOutput(void* definition)
{
  return MetricsDefinition_DeleteOutput(_MetricsEngine_Of(definition));
}

// A new metric computes from the slot it was created in onwards, not from the epoch.
static void _MetricsEngine_Created(void* definition)
{
  MetricsDefinition* metric = _MetricsEngine_Of(definition);
  // A start time given by the user is kept.
  if (metric->startTime != 0)
    return;
  // With hourly slots a metric created at 14:20 starts at 14:00.
  metric->startTime = MetricsDefinition_AlignSlotStart(metric, SystemTimeMS());
  char text[32];
  // The document gets the same start as the struct so that the two agree: as local date text or,
  // if formatting fails, as the plain millisecond number.
  if (DateTimeMS_FormatLocalDateOrDateTime(metric->startTime, text, sizeof text) == 0)
    json_object_set_new(metric->document, "startTime", json_string(text));
  else
    json_object_set_new(metric->document, "startTime", json_integer((json_int_t)metric->startTime));
  VLOG_INF(s_Tag, "MetricsEngine: defaulted startTime for new metric '%s' to %llu", metric->name,
           (unsigned long long)metric->startTime);
}

// Filled by position, so the order must follow the fields of DefinitionEngine_Kind. In the point
// entries the live DOUBLE comes first and the trigger BOOL second.
const DefinitionEngine_Kind g_MetricsEngine_Kind = {
    s_Tag,
    "metrics",
    nullptr,
    "definition(s)",
    "metric",
    "Metric",
    "metrics",
    "Metrics",
    "metrics-device",
    "Metrics",
    "Auto-generated Metrics device",
    (int32_t)MetricsDefinition_PointNameMax,
    2,
    {{1, ComValue_Type_DOUBLE, "DOUBLE(0.00)", 1}, {0, ComValue_Type_BOOL, "BOOL(0)", 0}, {}},
    {_MetricsEngine_Initialize, _MetricsEngine_Dispose, _MetricsEngine_Save, _MetricsEngine_Work,
     _MetricsEngine_IdText, _MetricsEngine_Name, _MetricsEngine_Document, _MetricsEngine_PointName,
     _MetricsEngine_PointSlot, _MetricsEngine_Unit, _MetricsEngine_Publish, _MetricsEngine_Summary,
     _MetricsEngine_Details, _MetricsEngine_Sync, _MetricsEngine_DeleteOutput, _MetricsEngine_Created},
};

// MetricsEngine is an alias of DefinitionEngine, so the calls below need no conversion.
int32_t MetricsEngine_Initialize(MetricsEngine** out)
{
  return DefinitionEngine_Initialize(&g_MetricsEngine_Kind, out);
}

void MetricsEngine_Dispose(MetricsEngine* engine)
{
  DefinitionEngine_Dispose(engine);
}

void MetricsEngine_Work(MetricsEngine* engine, uint64_t now)
{
  DefinitionEngine_Work(engine, now);
}

void MetricsEngine_SyncAll(MetricsEngine* engine)
{
  DefinitionEngine_SyncAll(engine);
}

int32_t MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* definition)
{
  return DefinitionEngine_EnsurePoint(engine, definition);
}

void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition)
{
  DefinitionEngine_RemovePoint(engine, definition);
}

int32_t MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* request, json_t** reply)
{
  return DefinitionEngine_HandleMessage(engine, message, request, reply);
}
