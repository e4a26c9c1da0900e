// Metric definitions: reading and validating the definition document, its file, its points' names
// and the views the metrics requests answer with. The periodic slot work is in
// MetricsDefinitionWork.cpp.
#include "Libs/Metrics/MetricsDefinition.h"

#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

// A const array at namespace scope has internal linkage in C++ unless an earlier declaration says
// extern. The declaration in the included header is what lets other units link to this one.
const char g_MetricsDefinition_Folder[] = "metrics";

static const char s_Tag[] = "MetricsDefinition";
static const char s_Unnamed[] = "(unnamed)";

// Pairs the spelling of an output type in the document with the ComValue code that ConvertValue
// switches on.
struct _MetricsDefinition_TypeName
{
  const char* text;
  uint8_t type;
};

// Matched with strcmp, so case counts: "Double" is not found and the output stays FLOAT. A type
// added here also needs a case in MetricsDefinition_ConvertValue, otherwise its values are written
// as FLOAT.
static const _MetricsDefinition_TypeName s_OutputTypes[] = {
  {"FLOAT", ComValue_Type_FLOAT}, {"DOUBLE", ComValue_Type_DOUBLE}, {"INT8", ComValue_Type_I8},
  {"INT16", ComValue_Type_I16},   {"INT32", ComValue_Type_I32},     {"INT64", ComValue_Type_I64},
  {"UINT8", ComValue_Type_UI8},   {"UINT16", ComValue_Type_UI16},   {"UINT32", ComValue_Type_UI32},
  {"UINT64", ComValue_Type_UI64}, {"BOOL", ComValue_Type_BOOL},
};

// ---------------------------------------------------------------------------------------------
// Reading the document

// A real beyond the range (or NaN) must not reach a plain cast: that is undefined behaviour.
static uint64_t _MetricsDefinition_RealToUInt64(double value)
{
  // Written as a negated comparison so that NaN, for which every ordered comparison is false,
  // gives 0 together with zero and the negative values.
  if (!(value > 0.0))
    return 0;
  // As a double this literal rounds up to 2^64. Every double below it therefore fits in 64 bits,
  // and the cast that follows is always in range.
  if (value >= 18446744073709551615.0)
    return UINT64_MAX;
  return (uint64_t)value;
}

// Integers are taken as unsigned 64-bit (a negative one wraps, as the files always read it), reals
// converted; any other type keeps the default.
static uint64_t _MetricsDefinition_GetUInt64(const json_t* document, const char* key, uint64_t defaultValue)
{
  // A missing key gives null, which the jansson type checks reject, so absent and wrongly typed
  // values both end at the default. The returned reference is borrowed and must not be released.
  json_t* value = json_object_get(document, key);
  if (json_is_integer(value))
    return (uint64_t)json_integer_value(value);
  if (json_is_real(value))
    return _MetricsDefinition_RealToUInt64(json_real_value(value));
  return defaultValue;
}

static uint8_t _MetricsDefinition_GetEnabled(const json_t* document)
{
  json_t* value = json_object_get(document, "enabled");
  if (json_is_boolean(value))
    return json_is_true(value) ? 1 : 0;
  if (json_is_integer(value))
    return json_integer_value(value) > 0 ? 1 : 0;
  if (json_is_real(value))
    return json_real_value(value) > 0.0 ? 1 : 0;
  return 1;
}

// Works on a half-built record as well: a null array is skipped, and null members mark what was
// not acquired. Clearing the pointer and the count makes a second call find nothing to release.
static void _MetricsDefinition_FreeSources(MetricsDefinition* definition)
{
  for (int32_t i = 0; definition->sources != nullptr && i < definition->sourceCount; i++)
  {
    MetricsSource* source = &definition->sources[i];
    // The registry is addressed by the key text, so the release has to come before seriesKey is
    // freed. The 0 goes with a series held as a reader; the output, held as the writer, is
    // released with 1.
    if (source->series != nullptr && source->seriesKey != nullptr)
      TimeSeriesRegistry_Release(source->seriesKey, 0);
    WAllocator_Free(source->id);
    WAllocator_Free(source->source);
    WAllocator_Free(source->seriesKey);
  }
  WAllocator_Free(definition->sources);
  definition->sources = nullptr;
  definition->sourceCount = 0;
}

// Gives null when the key is missing or its value is not a string, so a numeric "id" is treated as
// absent. The copy belongs to the definition and does not depend on the document staying
// unchanged.
static char* _MetricsDefinition_CopyString(const json_t* object, const char* key)
{
  const char* text = json_string_value(json_object_get(object, key));
  return text != nullptr ? strdup_(text) : nullptr;
}

static int32_t _MetricsDefinition_ReadSources(MetricsDefinition* definition, json_t* array)
{
  size_t count = json_array_size(array);
  // Zeroed memory matters here: an entry that is skipped or not yet filled has null pointers,
  // which is what FreeSources and the later opening of the series go by. The caller has already
  // turned away an empty array, so the size is not 0.
  definition->sources = (MetricsSource*)WAllocator_Calloc(count * sizeof(MetricsSource));
  if (definition->sources == nullptr)
    return -7;
  definition->sourceCount = (int32_t)count;
  for (size_t i = 0; i < count; i++)
  {
    json_t* element = json_array_get(array, i);
    // An element that is no object keeps its zeroed entry instead of being dropped, so index i in
    // sources remains index i in the document's array.
    if (!json_is_object(element))
      continue;
    definition->sources[i].id = _MetricsDefinition_CopyString(element, "id");
    definition->sources[i].source = _MetricsDefinition_CopyString(element, "source");
  }
  return 0;
}

// Floors a given startTime to the interval and writes it back in the form a person reads.
static void _MetricsDefinition_ReadStartTime(MetricsDefinition* definition)
{
  // Needs definition->interval and definition->name to be set already, the first for the alignment
  // and the second for the log line. Text is parsed as local time, an integer must be positive,
  // and any other type counts as no start time.
  json_t* value = json_object_get(definition->document, "startTime");
  uint64_t taken = 0;
  if (json_is_string(value))
  {
    uint64_t parsed = 0;
    if (DateTimeMS_ParseLocalToEpoch(json_string_value(value), &parsed) == 0 && parsed != 0)
      taken = parsed;
  }
  else if (json_is_integer(value) && json_integer_value(value) > 0)
    taken = (uint64_t)json_integer_value(value);
  // Without a usable time the field stays 0, meaning none, and the document keeps whatever it had.
  if (taken == 0)
    return;
  uint64_t floored = MetricsDefinition_AlignSlotStart(definition, taken);
  if (floored != taken)
    VLOG_INF(s_Tag, "MetricsDefinition '%s': startTime floored to interval (%llu -> %llu)", definition->name,
             (unsigned long long)taken, (unsigned long long)floored);
  definition->startTime = floored;
  char text[32];
  // This changes the document the caller handed in, so a later Save writes the floored time. If no
  // text can be made, the epoch number is stored instead, which the integer branch above reads
  // back.
  if (DateTimeMS_FormatLocalDateOrDateTime(floored, text, sizeof text) == 0)
    json_object_set_new(definition->document, "startTime", json_string(text));
  else
    json_object_set_new(definition->document, "startTime", json_integer((json_int_t)floored));
}

static void _MetricsDefinition_ReadOutput(MetricsDefinition* definition)
{
  // Defaults come first because "output" is optional: without it, or with something other than an
  // object, the metric yields FLOAT with an empty unit.
  definition->outputType = ComValue_Type_FLOAT;
  definition->unit[0] = '\0';
  json_t* output = json_object_get(definition->document, "output");
  if (!json_is_object(output))
    return;
  const char* unit = json_string_value(json_object_get(output, "unit"));
  // Cuts the unit to the field, MetricsDefinition_UnitMax bytes plus the terminator: "kilowatts"
  // has nine characters and is kept as "kilowatt".
  if (unit != nullptr)
    snprintf(definition->unit, sizeof definition->unit, "%s", unit);
  const char* type = json_string_value(json_object_get(output, "type"));
  for (const _MetricsDefinition_TypeName& entry : s_OutputTypes)
    if (type != nullptr && strcmp(type, entry.text) == 0)
      definition->outputType = entry.type;
}

// Frees what Initialize built so far; the document stays the caller's.
static int32_t _MetricsDefinition_Fail(MetricsDefinition* definition, int32_t code)
{
  // The expression is not disposed here because parsing it is the last step of Initialize that can
  // fail, so it is still null on every path to this point. A failing step placed after the parse
  // would have to dispose it first.
  _MetricsDefinition_FreeSources(definition);
  WAllocator_Free(definition->expressionText);
  WAllocator_Free(definition->name);
  // Drops the document pointer without a json_decref, as Initialize takes its reference only on
  // success.
  memset(definition, 0, sizeof *definition);
  return code;
}

// ---------------------------------------------------------------------------------------------
// Construction

int32_t MetricsDefinition_Initialize(MetricsDefinition* definition, json_t* document)
{
  if (definition == nullptr || document == nullptr)
    return -1;
  // _MetricsDefinition_Fail relies on unset pointers being null. Whatever the record held before
  // is overwritten, not released, so a loaded definition must be disposed before it is initialized
  // again.
  memset(definition, 0, sizeof *definition);
  definition->document = document;

  json_t* id = json_object_get(document, "id");
  if (!json_is_string(id))
  {
    VLOG_ERR(s_Tag, "MetricsDefinition: Missing 'id' field");
    return _MetricsDefinition_Fail(definition, -2);
  }
  const char* idText = json_string_value(id);
  // The id text later forms the file name, the seed of the output id and the point name of a
  // metric with an empty name, so anything but 36 characters is refused before parsing.
  if (strlen(idText) != 36 || uuid_Parse(&definition->id, idText) != 0)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition: Invalid id '%s'", idText);
    return _MetricsDefinition_Fail(definition, -3);
  }

  const char* name = json_string_value(json_object_get(document, "name"));
  // Only a missing or non-text name becomes the placeholder. An empty one stays empty, and the
  // point names then use the id.
  definition->name = strdup_(name != nullptr ? name : s_Unnamed);
  if (definition->name == nullptr)
    return _MetricsDefinition_Fail(definition, -1);
  definition->enabled = _MetricsDefinition_GetEnabled(document);
  // Set before "interval" is looked at, so a document without one gets fixed slots of 900000 ms.
  definition->interval.kind = 0;
  definition->interval.interval = MetricsDefinition_DefaultIntervalMS;
  definition->pollInterval =
    _MetricsDefinition_GetUInt64(document, "pollInterval", MetricsDefinition_DefaultPollIntervalMS);

  json_t* interval = json_object_get(document, "interval");
  if (interval != nullptr)
  {
    int32_t kind = 0;
    uint64_t length = 0;
    if (CalendarInterval_Parse(interval, &kind, &length) != 0)
    {
      VLOG_ERR(s_Tag, "MetricsDefinition '%s': Failed to parse interval", definition->name);
      return _MetricsDefinition_Fail(definition, -4);
    }
    definition->interval.kind = kind;
    // Only a fixed interval takes the parsed length; a calendar kind keeps the default set above.
    if (kind == 0)
      definition->interval.interval = length;
    if (kind == 0 && length == 0)
    {
      VLOG_DBG(s_Tag, "MetricsDefinition: interval must be > 0");
      return _MetricsDefinition_Fail(definition, -4);
    }
  }
  // Catches an explicit 0 and also a real such as -5.0, which the conversion turns into 0. Both
  // end up at 60000 ms.
  if (definition->pollInterval == 0)
    definition->pollInterval = MetricsDefinition_DefaultPollIntervalMS;

  // Must follow the interval: flooring with the default length would put the start on the wrong
  // boundary for any other interval.
  _MetricsDefinition_ReadStartTime(definition);
  definition->maxLatenessIntervals = _MetricsDefinition_GetUInt64(document, "maxLatenessIntervals", 0);
  definition->scheduleOffsetMs = _MetricsDefinition_GetUInt64(document, "scheduleOffsetMs", 0);

  json_t* sources = json_object_get(document, "sources");
  if (!json_is_array(sources))
  {
    VLOG_ERR(s_Tag, "MetricsDefinition '%s': Missing or invalid 'sources' array", definition->name);
    return _MetricsDefinition_Fail(definition, -5);
  }
  if (json_array_size(sources) == 0)
  {
    VLOG_DBG(s_Tag, "MetricsDefinition '%s': sources array is empty", definition->name);
    return _MetricsDefinition_Fail(definition, -6);
  }
  // Has to run before the expression is parsed, because the parser is given this array and its
  // count.
  if (_MetricsDefinition_ReadSources(definition, sources) != 0)
    return _MetricsDefinition_Fail(definition, -7);

  const char* expression = json_string_value(json_object_get(document, "expression"));
  if (expression == nullptr)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition '%s': Missing 'expression'", definition->name);
    return _MetricsDefinition_Fail(definition, -8);
  }
  definition->expressionText = strdup_(expression);
  if (definition->expressionText == nullptr)
    return _MetricsDefinition_Fail(definition, -1);
  definition->expression = MetricsExpression_Parse(expression, definition->sources, definition->sourceCount);
  if (definition->expression == nullptr)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition '%s': Failed to parse expression \"%s\"", definition->name, expression);
    return _MetricsDefinition_Fail(definition, -9);
  }

  _MetricsDefinition_ReadOutput(definition);
  char seed[48];
  // "metric:" takes 7 characters, the id 36 and the terminator 1, so 44 of the 48 bytes are used.
  // The seed holds nothing but the id, so a metric keeps its output series when its name,
  // expression or interval is edited.
  snprintf(seed, sizeof seed, "metric:%s", definition->id.text);
  uuid_GenerateHash(&definition->outputId, seed);

  // Taken once nothing can fail any more, so a caller that gets an error still has exactly the
  // references it came with. Dispose gives this one back.
  json_incref(document);
  if (definition->interval.kind != 0)
    VLOG_INF(s_Tag, "MetricsDefinition: Loaded \"%s\" (id=%s, interval=%s, %i sources)", definition->name,
             definition->id.text, CalendarInterval_TypeName(definition->interval.kind), definition->sourceCount);
  else
    VLOG_INF(s_Tag, "MetricsDefinition: Loaded \"%s\" (id=%s, interval=%llums, %i sources)", definition->name,
             definition->id.text, (unsigned long long)definition->interval.interval, definition->sourceCount);
  return 0;
}

int32_t MetricsDefinition_InitializePtr(json_t* document, MetricsDefinition** out)
{
  if (out == nullptr)
    return -1;
  MetricsDefinition* definition = (MetricsDefinition*)WAllocator_Calloc(sizeof(MetricsDefinition));
  if (definition == nullptr)
    return -1;
  // A null document is refused in here with -1. After any failure the record has already been
  // emptied, so freeing its memory is enough, and *out is written only on success.
  int32_t rc = MetricsDefinition_Initialize(definition, document);
  if (rc != 0)
  {
    WAllocator_Free(definition);
    return rc;
  }
  *out = definition;
  return 0;
}

static void _MetricsDefinition_ReleaseOutput(MetricsDefinition* definition)
{
  // Guarded by outputHeld so that the writer is given back once, however often this runs. The 1
  // matches the output being held as the writer.
  if (definition->outputHeld)
    TimeSeriesRegistry_Release(definition->outputId.text, 1);
  definition->output = nullptr;
  definition->outputHeld = 0;
}

void MetricsDefinition_Dispose(MetricsDefinition* definition)
{
  if (definition == nullptr)
    return;
  // The order matters: flushing needs the output still open, and releasing it needs outputId,
  // which the final memset wipes. The expression was parsed against the sources, so it goes before
  // them.
  MetricsDefinition_Sync(definition);
  _MetricsDefinition_ReleaseOutput(definition);
  MetricsExpression_Dispose(definition->expression);
  WAllocator_Free(definition->expressionText);
  _MetricsDefinition_FreeSources(definition);
  WAllocator_Free(definition->name);
  json_decref(definition->document);
  memset(definition, 0, sizeof *definition);
}

void MetricsDefinition_DisposePtr(MetricsDefinition** definition)
{
  if (definition == nullptr || *definition == nullptr)
    return;
  // The caller's pointer is cleared afterwards, so a repeated call returns at the check above.
  MetricsDefinition_Dispose(*definition);
  WAllocator_Free(*definition);
  *definition = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Files

// The library indents with spaces; our definition files indent two tabs a level. With an indent of
// one space, the run of spaces that opens a line is its depth (line breaks inside texts are escaped).
static bool _MetricsDefinition_FileText(const json_t* document, std::string* out)
{
  // The dump is a separate allocation that is freed below, after its lines have been copied to
  // out.
  char* text = jansson_dumps(document, JSON_INDENT(1));
  if (text == nullptr)
    return false;
  out->clear();
  for (const char* c = text; *c != '\0';)
  {
    // Only the spaces that open a line are replaced: two of them, for depth two, become four tabs.
    // Spaces further along, as after a colon or inside a text, are copied with the rest of the
    // line.
    for (; *c == ' '; c++)
      out->append("\t\t");
    const char* lineEnd = strchr(c, '\n');
    // The line break is counted in, so the next pass starts at the following line's indent. The
    // last line has no break and is taken up to the terminator.
    size_t length = lineEnd != nullptr ? (size_t)(lineEnd - c) + 1 : strlen(c);
    out->append(c, length);
    c += length;
  }
  WAllocator_Free(text);
  return true;
}

int32_t MetricsDefinition_Save(const MetricsDefinition* definition)
{
  if (definition == nullptr || definition->document == nullptr)
    return -1;
  // Named after the id, not the name, so renaming a metric rewrites the same file.
  std::string path = std::string(g_MetricsDefinition_Folder) + "/" + definition->id.text + ".json";
  std::string text;
  Folder_CreateRecursive(g_MetricsDefinition_Folder);
  // The whole text is built before the file is touched, so a failed dump leaves the stored
  // definition as it was. A folder that could not be created shows up here as a failed write.
  if (!_MetricsDefinition_FileText(definition->document, &text) ||
      File_WriteAllAtomic(path.c_str(), text.data(), (uint32_t)text.size()) != 0)
  {
    VLOG_ERR(s_Tag, "MetricsDefinition_Save: Failed to write %s", path.c_str());
    return -2;
  }
  return 0;
}

void MetricsDefinition_Sync(MetricsDefinition* definition)
{
  // The output is null until it has been opened and again after its release, so this can be called
  // at any stage of the definition's life.
  if (definition != nullptr && definition->output != nullptr)
    TimeSeries_Sync(definition->output);
}

int32_t MetricsDefinition_DeleteOutput(MetricsDefinition* definition)
{
  if (definition == nullptr || definition->output == nullptr)
    return -1;
  // Deletes while the series is still held, since the pointer must not be used after the release.
  // The writer is given up even when the deletion fails, and that result is still returned.
  int32_t rc = TimeSeries_Delete(definition->output);
  _MetricsDefinition_ReleaseOutput(definition);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Slots and names

uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* definition, uint64_t time)
{
  // Fixed and calendar intervals take the same path, so callers need not look at the kind.
  return definition != nullptr ? CalendarInterval_AlignStart(definition->interval, time) : time;
}

uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* definition, uint64_t time)
{
  return definition != nullptr ? CalendarInterval_NextBoundary(definition->interval, time) : time;
}

static void _MetricsDefinition_PointName(const MetricsDefinition* definition, const char* point, char* buffer,
                                         int32_t size)
{
  if (buffer == nullptr || size <= 0)
    return;
  if (definition == nullptr)
  {
    buffer[0] = '\0';
    return;
  }
  // An empty name would leave an empty part in the middle of the point name, so the id text stands
  // in for it.
  const char* name = definition->name != nullptr && definition->name[0] != '\0' ? definition->name : definition->id.text;
  // A metric named "Power" gives "metrics/Power/live". A result longer than the buffer is cut and
  // still terminated.
  snprintf(buffer, (size_t)size, "metrics/%s/%s", name, point);
}

void MetricsDefinition_LivePointName(const MetricsDefinition* definition, char* buffer, int32_t size)
{
  _MetricsDefinition_PointName(definition, "live", buffer, size);
}

void MetricsDefinition_TriggerPointName(const MetricsDefinition* definition, char* buffer, int32_t size)
{
  _MetricsDefinition_PointName(definition, "trigger", buffer, size);
}

// ---------------------------------------------------------------------------------------------
// Views

// The newest stored slot at or before time: 0 with its time and value as a double.
static int32_t _MetricsDefinition_ReadBack(const MetricsDefinition* definition, uint64_t time, uint64_t* found,
                                           double* value)
{
  ComValue stored;
  ComValue_Clear(&stored);
  // The time goes in and comes back through the same variable, so a copy is passed and found is
  // written only on success. The caller must have checked that the output is open.
  uint64_t at = time;
  int32_t rc = TimeSeries_GetValue(definition->output, &at, &stored, 1);
  if (rc != 0)
    return rc;
  *found = at;
  *value = ComValue_ToDouble(&stored);
  return 0;
}

json_t* MetricsDefinition_ToSummaryJSON(const MetricsDefinition* definition)
{
  if (definition == nullptr)
    return nullptr;
  json_t* view = json_object();
  json_object_set_new(view, "id", json_string(definition->id.text));
  json_object_set_new(view, "name", json_string(definition->name != nullptr ? definition->name : ""));
  json_object_set_new(view, "enabled", json_boolean(definition->enabled));
  // The type of "interval" depends on the kind: a text with the period's name for a calendar
  // metric, a number of milliseconds for a fixed one. Readers of the view have to accept both.
  if (definition->interval.kind != 0)
    json_object_set_new(view, "interval", json_string(CalendarInterval_TypeName(definition->interval.kind)));
  else
    json_object_set_new(view, "interval", json_integer((json_int_t)definition->interval.interval));
  uint64_t found = 0;
  double value = 0;
  if (definition->output != nullptr && _MetricsDefinition_ReadBack(definition, SystemTimeMS(), &found, &value) == 0)
  {
    // jansson has no real for NaN or infinity: json_real returns null and nothing is added, so
    // such a slot shows "lastTime" without "lastValue".
    json_object_set_new(view, "lastValue", json_real(value));
    json_object_set_new(view, "lastTime", json_integer((json_int_t)found));
  }
  return view;
}

json_t* MetricsDefinition_ToDetailsJSON(const MetricsDefinition* definition, int32_t historyCount)
{
  if (definition == nullptr)
    return nullptr;
  json_t* view = json_object();
  // json_object_set adds a reference instead of taking one over, so the view shares the
  // definition's own document. Altering it through the view would alter the metric.
  json_object_set(view, "definition", definition->document);
  if (definition->output == nullptr || historyCount <= 0)
    return view;
  json_t* history = json_array();
  // Starts at the slot that is running now; if nothing is stored there yet, the first read falls
  // back to the newest earlier slot.
  uint64_t t = MetricsDefinition_AlignSlotStart(definition, SystemTimeMS());
  while (t >= definition->output->start)
  {
    uint64_t found = 0;
    double value = 0;
    // A read returns the newest slot at or before t, so gaps are stepped over. With quarter-hour
    // slots stored at 10:00 and 09:00 only, the step from 10:00 goes to 09:45, whose read finds
    // 09:00, and each slot is listed once.
    if (_MetricsDefinition_ReadBack(definition, t, &found, &value) != 0)
      break;
    json_t* entry = json_object();
    json_object_set_new(entry, "time", json_integer((json_int_t)found));
    json_object_set_new(entry, "value", json_real(value));
    json_array_append_new(history, entry);
    // Time 0 has no predecessor: found - 1 would wrap to the largest 64-bit value.
    if (found == 0)
      break;
    // One millisecond before a slot's start lies in the slot before it, which also holds for
    // calendar periods of unequal length.
    uint64_t previous = MetricsDefinition_AlignSlotStart(definition, found - 1);
    // The first test ends the loop if the alignment makes no progress. The count is tested after
    // the append, so at most historyCount entries are returned.
    if (previous == found || (int32_t)json_array_size(history) >= historyCount)
      break;
    t = previous;
  }
  // Set even when nothing was read, so an open output with a positive historyCount always yields
  // the array, possibly empty.
  json_object_set_new(view, "history", history);
  return view;
}

// ---------------------------------------------------------------------------------------------
// Output values

// Saturates instead of leaving an out-of-range float to a plain cast, which is undefined behaviour
// (and on the MIPS target gives whatever the FPU's invalid result happens to be).
template <typename T> static T _MetricsDefinition_Saturate(float value)
{
  // NaN would fail both range tests below and reach the cast, so it is answered first.
  if (std::isnan(value))
    return 0;
  const double low = (double)std::numeric_limits<T>::min();
  // For the 64-bit types the maximum rounds up here, INT64_MAX to 2^63. Testing with >= therefore
  // also stops 2^63 itself, which would not fit.
  const double high = (double)std::numeric_limits<T>::max();
  double wide = (double)value;
  if (wide <= low)
    return std::numeric_limits<T>::min();
  if (wide >= high)
    return std::numeric_limits<T>::max();
  // Truncates toward zero: for int8_t 3.9 gives 3 and -3.7 gives -3, while 300 has already been
  // answered with 127.
  return (T)wide;
}

void MetricsDefinition_ConvertValue(float value, uint8_t type, ComValue* out)
{
  if (out == nullptr)
    return;
  ComValue_Clear(out);
  out->type = type;
  switch (type)
  {
  case ComValue_Type_UI8: out->value.u8 = _MetricsDefinition_Saturate<uint8_t>(value); break;
  case ComValue_Type_UI16: out->value.u16 = _MetricsDefinition_Saturate<uint16_t>(value); break;
  case ComValue_Type_UI32: out->value.u32 = _MetricsDefinition_Saturate<uint32_t>(value); break;
  case ComValue_Type_UI64: out->value.u64 = _MetricsDefinition_Saturate<uint64_t>(value); break;
  case ComValue_Type_I8: out->value.s8 = _MetricsDefinition_Saturate<int8_t>(value); break;
  case ComValue_Type_I16: out->value.s16 = _MetricsDefinition_Saturate<int16_t>(value); break;
  case ComValue_Type_I32: out->value.s32 = _MetricsDefinition_Saturate<int32_t>(value); break;
  case ComValue_Type_I64: out->value.s64 = _MetricsDefinition_Saturate<int64_t>(value); break;
  // NaN compares unequal to 0 and so gives true, unlike the integer types, where it gives 0.
  case ComValue_Type_BOOL: out->value.boolean = value != 0.0f ? 1 : 0; break;
  case ComValue_Type_DOUBLE: out->value.f64 = (double)value; break;
  default:
    // Replaces the unknown code set above, so the type always names the member that was filled.
    out->type = ComValue_Type_FLOAT;
    out->value.f32 = value;
    break;
  }
  ComValue_GetSize(out);
}
