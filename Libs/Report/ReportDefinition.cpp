// Report definitions: reading and validating the definition document, its file, the snapshot
// files and their computation, the points' names and the views the report requests answer with.
// The period walk that decides which snapshots to write is in ReportDefinitionWork.cpp.
#include "Libs/Report/ReportDefinition.h"

#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Turns a JSON definition into a record with parsed expressions, then computes, writes and finds
// its snapshots. Construction reads name, interval, start time, sources and columns in that order,
// since later steps rely on earlier ones; a failure frees the partial record and leaves the
// document's reference with the caller. Generating takes a period's start, builds a table that
// ends with that period and writes it under the report's id; lastGenerated moves only after the
// write has succeeded. Initialize leaves the sources' series pointers null, and a closed row that
// reads a source still without its series is marked incomplete.
const char g_ReportDefinition_Folder[] = "reports";
const char g_ReportDefinition_OutputFolder[] = "reports/output";

static const char s_Tag[] = "ReportDefinition";
static const char s_Unnamed[] = "(unnamed)";

// ---------------------------------------------------------------------------------------------
// Reading the document

static uint8_t _ReportDefinition_GetEnabled(const json_t* document)
{
  // Booleans count as they are and numbers when above 0, so 0 and -1 both disable. A missing key
  // or a value of another type leaves the report enabled.
  json_t* value = json_object_get(document, "enabled");
  if (json_is_boolean(value))
    return json_is_true(value) ? 1 : 0;
  if (json_is_integer(value))
    return json_integer_value(value) > 0 ? 1 : 0;
  if (json_is_real(value))
    return json_real_value(value) > 0.0 ? 1 : 0;
  return 1;
}

static char* _ReportDefinition_CopyString(const json_t* object, const char* key)
{
  // Null for a missing key, a value that is not a string, or a failed copy; callers that need a
  // text must check or go through _ReportDefinition_OrEmpty.
  const char* text = json_string_value(json_object_get(object, key));
  return text != nullptr ? strdup_(text) : nullptr;
}

static void _ReportDefinition_FreeSources(ReportDefinition* definition)
{
  // The null test lets this run on a record whose sources were not read yet, as happens when
  // construction fails early.
  for (int32_t i = 0; definition->sources != nullptr && i < definition->sourceCount; i++)
  {
    ReportSource* source = &definition->sources[i];
    // The registry reference is given back by the ts text, so the release has to come before that
    // text is freed. A source that holds no series has nothing to release.
    if (source->series != nullptr)
      TimeSeriesRegistry_Release(source->ts, 0);
    WAllocator_Free(source->id);
    WAllocator_Free(source->ts);
  }
  WAllocator_Free(definition->sources);
  definition->sources = nullptr;
  definition->sourceCount = 0;
}

static void _ReportDefinition_FreeColumns(ReportDefinition* definition)
{
  // Also runs on a half-read array: the count is set before the first column is parsed, and the
  // zeroed allocation leaves null fields in the columns not reached.
  for (int32_t i = 0; definition->columns != nullptr && i < definition->columnCount; i++)
  {
    ReportColumn* column = &definition->columns[i];
    MetricsExpression_Dispose(column->tree);
    WAllocator_Free(column->id);
    WAllocator_Free(column->label);
    WAllocator_Free(column->unit);
    WAllocator_Free(column->expression);
  }
  WAllocator_Free(definition->columns);
  definition->columns = nullptr;
  definition->columnCount = 0;
}

// Frees what Initialize built so far; the document stays the caller's.
static int32_t _ReportDefinition_Fail(ReportDefinition* definition, int32_t code)
{
  // Columns go before sources because their trees were parsed against the source array. The
  // document is not released here, as its reference is taken only at the end of a successful
  // Initialize. The final clearing leaves no dangling pointers in the caller's record.
  _ReportDefinition_FreeColumns(definition);
  _ReportDefinition_FreeSources(definition);
  WAllocator_Free(definition->name);
  memset(definition, 0, sizeof *definition);
  return code;
}

// A local text of the time, or its epoch ms when it cannot be formatted (no time zone yet).
static json_t* _ReportDefinition_TimeJSON(uint64_t ms, bool dateAlone)
{
  char text[32];
  int32_t rc = dateAlone ? DateTimeMS_FormatLocalDateOrDateTime(ms, text, sizeof text)
                         : DateTimeMS_FormatLocalDateTime(ms, text, sizeof text);
  // The result is a string or an integer, and _ReportDefinition_ReadStartTime takes both, so a
  // startTime written back in either form can be read at the next load.
  return rc == 0 ? json_string(text) : json_integer((json_int_t)ms);
}

// Floors a given startTime to the interval and writes it back in the form a person reads.
static void _ReportDefinition_ReadStartTime(ReportDefinition* definition)
{
  json_t* value = json_object_get(definition->document, "startTime");
  uint64_t taken = 0;
  // A string is read as local time and a positive integer as epoch ms. A text that does not parse,
  // a number at or below 0 and a missing key all leave taken at 0, which means no start time.
  if (json_is_string(value))
  {
    uint64_t parsed = 0;
    if (DateTimeMS_ParseLocalToEpoch(json_string_value(value), &parsed) == 0 && parsed != 0)
      taken = parsed;
  }
  else if (json_is_integer(value) && json_integer_value(value) > 0)
    taken = (uint64_t)json_integer_value(value);
  if (taken == 0)
    return;
  // Needs the interval already read. With a monthly interval, a time on 17 March becomes the start
  // of 1 March, so the later comparison with row starts does not drop the month the start time
  // falls in.
  uint64_t floored = CalendarInterval_AlignStart(definition->interval, taken);
  if (floored != taken)
    VLOG_INF(s_Tag, "ReportDefinition '%s': startTime floored to interval (%llu -> %llu)", definition->name,
             (unsigned long long)taken, (unsigned long long)floored);
  definition->startTime = floored;
  // Replaces the value in the shared document, so a later Save writes the floored time. The old
  // value may be freed by this, and the pointer to it must not be used afterwards.
  json_object_set_new(definition->document, "startTime", _ReportDefinition_TimeJSON(floored, true));
}

static int32_t _ReportDefinition_ReadInterval(ReportDefinition* definition)
{
  // Monthly is the default and stays when the document has no "interval" key. A key that is
  // present but unreadable is an error instead of falling back.
  definition->interval.kind = CalendarInterval_Kind_Monthly;
  definition->interval.interval = 0;
  json_t* interval = json_object_get(definition->document, "interval");
  if (interval == nullptr)
    return 0;
  int32_t kind = 0;
  uint64_t length = 0;
  if (CalendarInterval_Parse(interval, &kind, &length) != 0)
  {
    VLOG_ERR(s_Tag, "ReportDefinition '%s': Failed to parse interval", definition->name);
    return -4;
  }
  // A fixed interval of length 0 would have no distance between its boundaries, so it is refused
  // here before any period arithmetic uses it.
  if (kind == CalendarInterval_Kind_Fixed && length == 0)
  {
    VLOG_DBG(s_Tag, "ReportDefinition '%s': Fixed interval must be > 0", definition->name);
    return -5;
  }
  definition->interval.kind = kind;
  // The length has a meaning for the fixed kind alone; the calendar kinds store 0.
  definition->interval.interval = kind == CalendarInterval_Kind_Fixed ? length : 0;
  return 0;
}

static int32_t _ReportDefinition_ReadPeriods(const json_t* document)
{
  json_t* value = json_object_get(document, "periods");
  // The default is for a missing or non-integer value, which includes a real such as 5.0. Integers
  // are brought into the range 1 to ReportDefinition_MaxPeriods, so 0 and negative numbers give
  // one row.
  if (!json_is_integer(value))
    return ReportDefinition_DefaultPeriods;
  json_int_t periods = json_integer_value(value);
  if (periods <= 0)
    return 1;
  return periods > ReportDefinition_MaxPeriods ? ReportDefinition_MaxPeriods : (int32_t)periods;
}

static int32_t _ReportDefinition_ReadSources(ReportDefinition* definition)
{
  json_t* array = json_object_get(definition->document, "sources");
  if (!json_is_array(array))
  {
    VLOG_ERR(s_Tag, "ReportDefinition '%s': Missing or invalid 'sources' array", definition->name);
    return -6;
  }
  size_t count = json_array_size(array);
  if (count == 0)
  {
    VLOG_DBG(s_Tag, "ReportDefinition '%s': sources array is empty", definition->name);
    return -7;
  }
  // Zeroed, so each source starts without a series and the free path can tell which ones hold a
  // registry reference.
  definition->sources = (ReportSource*)WAllocator_Calloc(count * sizeof(ReportSource));
  if (definition->sources == nullptr)
    return -8;
  definition->sourceCount = (int32_t)count;
  for (size_t i = 0; i < count; i++)
  {
    json_t* element = json_array_get(array, i);
    // A missing id or ts does not fail the load here; the field stays null.
    definition->sources[i].id = _ReportDefinition_CopyString(element, "id");
    definition->sources[i].ts = _ReportDefinition_CopyString(element, "ts");
  }
  return 0;
}

static int32_t _ReportDefinition_ReadColumns(ReportDefinition* definition)
{
  json_t* array = json_object_get(definition->document, "columns");
  if (!json_is_array(array))
  {
    VLOG_ERR(s_Tag, "ReportDefinition '%s': Missing or invalid 'columns' array", definition->name);
    return -9;
  }
  size_t count = json_array_size(array);
  if (count == 0)
  {
    VLOG_DBG(s_Tag, "ReportDefinition '%s': columns array is empty", definition->name);
    return -10;
  }
  definition->columns = (ReportColumn*)WAllocator_Calloc(count * sizeof(ReportColumn));
  if (definition->columns == nullptr)
    return -11;
  definition->columnCount = (int32_t)count;
  // Columns parse in order; the first that fails ends the load.
  for (size_t i = 0; i < count; i++)
  {
    json_t* element = json_array_get(array, i);
    ReportColumn* column = &definition->columns[i];
    column->id = _ReportDefinition_CopyString(element, "id");
    column->label = _ReportDefinition_CopyString(element, "label");
    column->unit = _ReportDefinition_CopyString(element, "unit");
    column->expression = _ReportDefinition_CopyString(element, "expression");
    if (column->expression == nullptr || column->expression[0] == '\0')
    {
      VLOG_ERR(s_Tag, "'%s': Column[%i] missing expression", definition->name, (int)i);
      return -12;
    }
    // The sources must be read before this, since the expression is resolved against them. The
    // column's own copy of the text is kept beside the tree and used in the error message.
    column->tree = MetricsExpression_Parse(column->expression, definition->sources, definition->sourceCount);
    if (column->tree == nullptr)
    {
      VLOG_ERR(s_Tag, "'%s': Failed to parse column[%i] expression \"%s\"", definition->name, (int)i,
               column->expression);
      return -12;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Construction

int32_t ReportDefinition_Initialize(ReportDefinition* definition, json_t* document)
{
  if (definition == nullptr || document == nullptr)
    return -1;
  memset(definition, 0, sizeof *definition);
  // Borrowed for now: the readers below work through this pointer, while the reference count is
  // left alone until nothing more can fail.
  definition->document = document;

  json_t* id = json_object_get(document, "id");
  if (!json_is_string(id))
  {
    VLOG_ERR(s_Tag, "ReportDefinition: Missing 'id' field");
    return _ReportDefinition_Fail(definition, -2);
  }
  const char* idText = json_string_value(id);
  // The id becomes part of file and folder paths, so nothing but a 36-character text that parses
  // as a uuid gets through.
  if (strlen(idText) != 36 || uuid_Parse(&definition->id, idText) != 0)
  {
    VLOG_ERR(s_Tag, "ReportDefinition: Invalid id '%s'", idText);
    return _ReportDefinition_Fail(definition, -3);
  }
  const char* name = json_string_value(json_object_get(document, "name"));
  // Read before the interval, start time, sources and columns because their log messages print the
  // name.
  definition->name = strdup_(name != nullptr ? name : s_Unnamed);
  if (definition->name == nullptr)
    return _ReportDefinition_Fail(definition, -1);
  definition->enabled = _ReportDefinition_GetEnabled(document);

  int32_t rc = _ReportDefinition_ReadInterval(definition);
  if (rc != 0)
    return _ReportDefinition_Fail(definition, rc);
  definition->periods = _ReportDefinition_ReadPeriods(document);
  _ReportDefinition_ReadStartTime(definition);
  json_t* offset = json_object_get(document, "scheduleOffsetMs");
  // A negative offset would wrap to a delay of ages and the walk would never restart.
  if (json_is_integer(offset) && json_integer_value(offset) > 0)
    definition->scheduleOffsetMs = (uint64_t)json_integer_value(offset);

  rc = _ReportDefinition_ReadSources(definition);
  if (rc == 0)
    rc = _ReportDefinition_ReadColumns(definition);
  if (rc != 0)
    return _ReportDefinition_Fail(definition, rc);

  // From here on the definition shares ownership of the document, and Dispose gives this reference
  // back. The caller keeps its own reference and must still release it.
  json_incref(document);
  if (definition->interval.kind != CalendarInterval_Kind_Fixed)
    VLOG_INF(s_Tag, "Loaded \"%s\" (id=%s, interval=%s, periods=%i, sources=%i, columns=%i)", definition->name,
             definition->id.text, CalendarInterval_TypeName(definition->interval.kind), (int)definition->periods,
             (int)definition->sourceCount, (int)definition->columnCount);
  else
    VLOG_INF(s_Tag, "Loaded \"%s\" (id=%s, interval=%llums, periods=%i, sources=%i, columns=%i)", definition->name,
             definition->id.text, (unsigned long long)definition->interval.interval, (int)definition->periods,
             (int)definition->sourceCount, (int)definition->columnCount);
  return 0;
}

int32_t ReportDefinition_InitializePtr(json_t* document, ReportDefinition** out)
{
  if (out == nullptr)
    return -1;
  ReportDefinition* definition = (ReportDefinition*)WAllocator_Calloc(sizeof(ReportDefinition));
  if (definition == nullptr)
    return -1;
  // On failure Initialize has already freed what it built, so just the record itself is left to
  // free. The out pointer is written on success alone and keeps its old value otherwise.
  int32_t rc = ReportDefinition_Initialize(definition, document);
  if (rc != 0)
  {
    WAllocator_Free(definition);
    return rc;
  }
  *out = definition;
  return 0;
}

void ReportDefinition_Dispose(ReportDefinition* definition)
{
  if (definition == nullptr)
    return;
  _ReportDefinition_FreeColumns(definition);
  _ReportDefinition_FreeSources(definition);
  WAllocator_Free(definition->name);
  // Pairs with the reference taken at the end of Initialize; the document lives on if someone else
  // still holds it.
  json_decref(definition->document);
  memset(definition, 0, sizeof *definition);
}

void ReportDefinition_DisposePtr(ReportDefinition** definition)
{
  if (definition == nullptr || *definition == nullptr)
    return;
  ReportDefinition_Dispose(*definition);
  WAllocator_Free(*definition);
  *definition = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Files

int32_t ReportDefinition_Save(const ReportDefinition* definition)
{
  if (definition == nullptr || definition->document == nullptr)
    return -1;
  // The file is named by the id and not by the report's name, so renaming a report does not move
  // its file. What is written is the document as Initialize left it, with startTime floored.
  std::string path = std::string(g_ReportDefinition_Folder) + "/" + definition->id.text + ".json";
  Folder_CreateRecursive(g_ReportDefinition_Folder);
  if (DefinitionEngine_WriteDocument(path.c_str(), definition->document, 2) != 0)
  {
    VLOG_ERR(s_Tag, "ReportDefinition_Save: Failed to write %s", path.c_str());
    return -3;
  }
  return 0;
}

static std::string _ReportDefinition_OutputDir(const char* idText)
{
  return std::string(g_ReportDefinition_OutputFolder) + "/" + idText;
}

int32_t ReportDefinition_DeleteOutput(const ReportDefinition* definition)
{
  if (definition == nullptr)
    return -1;
  std::string folder = _ReportDefinition_OutputDir(definition->id.text);
  // A report that has not written any snapshot has no folder; that counts as success too.
  if (Folder_Exists(folder.c_str()))
    Folder_Remove(folder.c_str());
  return 0;
}

int32_t ReportDefinition_SnapshotPath(const ReportDefinition* definition, uint64_t start, char* buffer, int32_t size)
{
  if (definition == nullptr || buffer == nullptr || size <= 0)
    return -1;
  char stamp[32];
  // The name comes from the period's start, not from the time of writing, so generating the same
  // period again leads to the same path. Spaces become underscores and colons hyphens, so "12:30"
  // turns into "12-30". When the local time cannot be formatted, the epoch ms names the file.
  if (DateTimeMS_FormatLocalDateTime(start, stamp, sizeof stamp) == 0)
  {
    for (char* c = stamp; *c != '\0'; c++)
      *c = *c == ' ' ? '_' : *c == ':' ? '-' : *c;
  }
  else
    snprintf(stamp, sizeof stamp, "%llu", (unsigned long long)start);
  int written = snprintf(buffer, (size_t)size, "%s/%s/%s.json", g_ReportDefinition_OutputFolder,
                         definition->id.text, stamp);
  // snprintf returns the length the whole path needs; a path that does not fit is reported as -1,
  // though the buffer then holds its cut beginning.
  return written > 0 && written < size ? 0 : -1;
}

bool ReportDefinition_IsSnapshotName(const char* name)
{
  // The last dot decides and the case counts: "a.json" is a snapshot name, "a.json.tmp" and
  // "a.JSON" are not.
  const char* dot = name != nullptr ? strrchr(name, '.') : nullptr;
  return dot != nullptr && strcmp(dot + 1, "json") == 0;
}

int32_t ReportDefinition_LatestOutputPathForId(const char* idText, char* buffer, int32_t size)
{
  if (idText == nullptr || idText[0] == '\0' || buffer == nullptr || size <= 0)
    return -1;
  // The id names a folder: anything but a uuid text could lead the path out of "reports/output".
  uuid id;
  if (strlen(idText) != 36 || uuid_Parse(&id, idText) != 0)
  {
    VLOG_WRN(s_Tag, "ReportDefinition: Refused report id '%s' (not a uuid)", idText);
    return -1;
  }
  // The folder is built from the parsed id's text, as it is where snapshots are written, and not
  // from the caller's spelling.
  std::string folder = _ReportDefinition_OutputDir(id.text);
  FolderIterator* iterator = (FolderIterator*)WAllocator_Alloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
  // -3 stays when memory is short or the folder cannot be opened; -4 means that the folder opened
  // but holds no snapshot.
  int32_t rc = -3;
  std::string newest;
  if (iterator != nullptr && item != nullptr && Folder_Open(iterator, folder.c_str()) == 0)
  {
    // The greatest name in strcmp order wins; file times are not looked at. As newest starts
    // empty, the first snapshot name found is greater than it, and the order in which the folder
    // lists its files does not matter.
    for (; Folder_HasNext(iterator); Folder_Next(iterator))
      if (Folder_ReadItem(iterator, item) == 0 && !item->isDirectory && ReportDefinition_IsSnapshotName(item->name) &&
          strcmp(item->name, newest.c_str()) > 0)
        newest = item->name;
    Folder_Close(iterator);
    rc = newest.empty() ? -4 : 0;
  }
  WAllocator_Free(iterator);
  WAllocator_Free(item);
  if (rc != 0)
    return rc;
  int written = snprintf(buffer, (size_t)size, "%s/%s", folder.c_str(), newest.c_str());
  return written > 0 && written < size ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Points

static void _ReportDefinition_PointName(const ReportDefinition* definition, const char* point, char* buffer,
                                        int32_t size)
{
  if (buffer == nullptr || size <= 0)
    return;
  if (definition == nullptr)
  {
    buffer[0] = '\0';
    return;
  }
  // A report with an empty name falls back to its id, so the middle part of the point's name is
  // not left blank. A name too long for the buffer is cut.
  const char* name = definition->name != nullptr && definition->name[0] != '\0' ? definition->name : definition->id.text;
  snprintf(buffer, (size_t)size, "reports/%s/%s", name, point);
}

void ReportDefinition_TriggerPointName(const ReportDefinition* definition, char* buffer, int32_t size)
{
  _ReportDefinition_PointName(definition, "trigger", buffer, size);
}

void ReportDefinition_LastGeneratedPointName(const ReportDefinition* definition, char* buffer, int32_t size)
{
  _ReportDefinition_PointName(definition, "lastGenerated", buffer, size);
}

void ReportDefinition_PublishLastGenerated(ReportDefinition* definition)
{
  // A lastGenerated of 0 means that no snapshot is known yet, and the point is then left untouched
  // rather than set to 0.
  if (definition == nullptr || definition->lastGeneratedPoint == nullptr || definition->lastGenerated == 0)
    return;
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI64;
  value.value.u64 = definition->lastGenerated;
  ComValue_GetSize(&value);
  VirtualPoint_SetValue(definition->lastGeneratedPoint, &value);
}

// ---------------------------------------------------------------------------------------------
// Snapshots

static json_t* _ReportDefinition_IntervalJSON(const ReportDefinition* definition)
{
  // The calendar kinds are given by name and a fixed interval by its length in ms, so a reader of
  // the JSON must expect a string or an integer.
  if (definition->interval.kind != CalendarInterval_Kind_Fixed)
    return json_string(CalendarInterval_TypeName(definition->interval.kind));
  return json_integer((json_int_t)definition->interval.interval);
}

static const char* _ReportDefinition_OrEmpty(const char* text)
{
  return text != nullptr ? text : "";
}

static json_t* _ReportDefinition_ColumnsJSON(const ReportDefinition* definition)
{
  json_t* columns = json_array();
  for (int32_t i = 0; columns != nullptr && i < definition->columnCount; i++)
  {
    const ReportColumn& column = definition->columns[i];
    // json_pack fails on a null string, and the append would then add nothing. An empty text in
    // place of a missing label or unit keeps the entries at the same index as the rows' values.
    json_array_append_new(columns, json_pack("{s:s,s:s,s:s}", "id", _ReportDefinition_OrEmpty(column.id), "label",
                                             _ReportDefinition_OrEmpty(column.label), "unit",
                                             _ReportDefinition_OrEmpty(column.unit)));
  }
  return columns;
}

// Row state and values of the period [start, end) computed at generated, from its aggregates.
static json_t* _ReportDefinition_Row(const ReportDefinition* definition, uint64_t start, uint64_t end, uint64_t generated,
                                     const std::vector<TimeSeries*>& series, const std::vector<uint8_t>& read,
                                     const MetricsAggregate* aggregates, const char** state)
{
  int32_t count = definition->sourceCount;
  *state = "closed";
  // A period whose end is still ahead is open, whatever its data lacks. Closed periods are checked
  // for gaps, and just in the sources that some column's expression reads. The state is set before
  // any allocation, so the caller gets a text even when building the row fails.
  if (generated < end)
    *state = "open";
  else
    for (int32_t s = 0; s < count; s++)
      if (read[(size_t)s] && (series[(size_t)s] == nullptr || aggregates[s].incomplete))
        *state = "incomplete";

  json_t* values = json_array();
  for (int32_t c = 0; values != nullptr && c < definition->columnCount; c++)
  {
    const MetricsExpressionNode* tree = definition->columns[c].tree;
    if (!MetricsExpression_CanEvaluate(tree, aggregates, count))
    {
      // A column that cannot be computed gets a null instead of being left out, because readers
      // match values to columns by index. The HTML table shows it as a dash.
      json_array_append_new(values, json_null());
      continue;
    }
    float x = MetricsExpression_Evaluate(tree, aggregates, count);
    // Jansson refuses to make a real from NaN or infinity and returns null, which the append
    // rejects; the later values would then move one column to the left. A non-finite result, such
    // as one from a division by zero, is therefore stored as 0.
    json_array_append_new(values, json_real(std::isfinite(x) ? (double)x : 0.0));
  }
  return json_pack("{s:{s:o,s:o},s:s,s:o}", "period", "start", _ReportDefinition_TimeJSON(start, false), "end",
                   _ReportDefinition_TimeJSON(end, false), "state", *state, "values", values);
}

json_t* ReportDefinition_BuildSnapshot(ReportDefinition* definition, uint64_t start, uint64_t generated)
{
  if (definition == nullptr)
    return nullptr;
  int32_t periods = definition->periods > 0 ? definition->periods : 1;
  std::vector<uint64_t> edges((size_t)periods + 1);
  // The edges are found from the end backwards: the edge before a boundary is the start of the
  // period that holds the ms just before it. Monthly with 3 periods and a start of 1 March gives 1
  // April, then 1 March, 1 February and 1 January. An edge of 0 stays 0, since subtracting 1 would
  // wrap to a huge time.
  edges[(size_t)periods] = CalendarInterval_NextBoundary(definition->interval, start);
  for (int32_t i = periods - 1; i >= 0; i--)
    edges[(size_t)i] =
      edges[(size_t)i + 1] == 0 ? 0 : CalendarInterval_AlignStart(definition->interval, edges[(size_t)i + 1] - 1);

  size_t count = (size_t)definition->sourceCount;
  std::vector<uint8_t> read(count, 0), deltas(count, 0);
  for (int32_t c = 0; c < definition->columnCount; c++)
  {
    // The flags gather over all columns: a source that one expression uses is read, and one that
    // no expression uses is not asked for. Delta use is gathered apart and handed on with the read
    // flags.
    MetricsExpression_CollectSources(definition->columns[c].tree, read.data(), definition->sourceCount);
    MetricsExpression_CollectDeltaSources(definition->columns[c].tree, deltas.data(), definition->sourceCount);
  }
  std::vector<TimeSeries*> series(count, nullptr);
  for (size_t s = 0; s < count; s++)
    series[s] = definition->sources[s].series;

  // Every row's aggregates at once, so each series is read once for the whole table; a row's span
  // ends at the time the snapshot is computed.
  std::vector<uint64_t> rowStarts, rowEnds, spanEnds;
  for (int32_t i = 0; i < periods; i++)
  {
    uint64_t rowStart = edges[(size_t)i], rowEnd = edges[(size_t)i + 1];
    // Rows that begin before the start time are dropped, so the table can have fewer rows than
    // "periods" says, or none.
    if (definition->startTime != 0 && rowStart < definition->startTime)
      continue;
    // The row keeps its full end for display and for its state, while the data span stops at the
    // generation time. A period still to come would have a span that ends before it starts;
    // raising the end to the start makes it empty instead.
    uint64_t spanEnd = rowEnd < generated ? rowEnd : generated;
    rowStarts.push_back(rowStart);
    rowEnds.push_back(rowEnd);
    spanEnds.push_back(spanEnd < rowStart ? rowStart : spanEnd);
  }
  int32_t rowCount = (int32_t)rowStarts.size();
  // Laid out row by row: source s of row r is at r * count + s. With 3 sources, row 2 begins at
  // index 6, which is the offset given to _ReportDefinition_Row below.
  std::vector<MetricsAggregate> aggregates((size_t)rowCount * count);
  MetricsAggregate_Spans(series.data(), (int32_t)count, rowStarts.data(), spanEnds.data(), rowCount, generated, 0,
                         read.data(), deltas.data(), aggregates.data());

  json_t* snapshot = json_object();
  json_t* rows = json_array();
  if (snapshot == nullptr || rows == nullptr)
  {
    // json_decref ignores null, so both can be released without finding out which allocation
    // failed.
    json_decref(snapshot);
    json_decref(rows);
    return nullptr;
  }
  json_object_set_new(snapshot, "id", json_string(definition->id.text));
  json_object_set_new(snapshot, "name", json_string(_ReportDefinition_OrEmpty(definition->name)));
  json_object_set_new(snapshot, "generated", _ReportDefinition_TimeJSON(generated, false));
  if (definition->startTime != 0)
    json_object_set_new(snapshot, "startTime", _ReportDefinition_TimeJSON(definition->startTime, true));
  json_object_set_new(snapshot, "interval", _ReportDefinition_IntervalJSON(definition));
  json_object_set_new(snapshot, "periods", json_integer(definition->periods));
  json_object_set_new(snapshot, "columns", _ReportDefinition_ColumnsJSON(definition));

  bool anyOpen = false, anyIncomplete = false;
  for (int32_t r = 0; r < rowCount; r++)
  {
    const char* state = nullptr;
    json_t* row = _ReportDefinition_Row(definition, rowStarts[(size_t)r], rowEnds[(size_t)r], generated, series, read,
                                        aggregates.data() + (size_t)r * count, &state);
    anyOpen = anyOpen || strcmp(state, "open") == 0;
    anyIncomplete = anyIncomplete || strcmp(state, "incomplete") == 0;
    json_array_append_new(rows, row);
  }
  // Passes the array's reference to the snapshot; rows must not be released separately after this.
  json_object_set_new(snapshot, "rows", rows);
  // Incomplete outranks open: one closed row with a gap marks the whole snapshot, even when its
  // last row is still open. A table without rows counts as closed.
  json_object_set_new(snapshot, "state", json_string(anyIncomplete ? "incomplete" : anyOpen ? "open" : "closed"));
  return snapshot;
}

int32_t ReportDefinition_GenerateBoundary(ReportDefinition* definition, uint64_t start)
{
  if (definition == nullptr)
    return -1;
  // Read once, so the row states, the "generated" field in the file and lastGenerated all refer to
  // the same moment.
  uint64_t generated = SystemTimeMS();
  json_t* snapshot = ReportDefinition_BuildSnapshot(definition, start, generated);
  if (snapshot == nullptr)
    return -2;
  std::string folder = _ReportDefinition_OutputDir(definition->id.text);
  char path[FOLDER_PATH_MAX];
  if (Folder_CreateRecursive(folder.c_str()) < 0)
  {
    VLOG_ERR(s_Tag, "ReportDefinition '%s': Failed to create output dir %s", definition->name, folder.c_str());
    json_decref(snapshot);
    return -4;
  }
  if (ReportDefinition_SnapshotPath(definition, start, path, sizeof path) != 0)
  {
    json_decref(snapshot);
    return -4;
  }
  const char* state = json_string_value(json_object_get(snapshot, "state"));
  // Copied because the text belongs to the snapshot, which is released before the log line at the
  // end uses it.
  std::string stateText = state != nullptr ? state : "";
  int32_t rc = DefinitionEngine_WriteDocument(path, snapshot, 2);
  json_decref(snapshot);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ReportDefinition '%s': Failed to write %s", definition->name, path);
    return -5;
  }
  // Reached only after the file is written, so a failed write leaves the earlier time in place, in
  // the record as well as in the point.
  definition->lastGenerated = generated;
  ReportDefinition_PublishLastGenerated(definition);
  VLOG_DBG(s_Tag, "'%s': Generated snapshot %llu (state=%s) -> %s", definition->name, (unsigned long long)start,
           stateText.c_str(), path);
  return 0;
}

int32_t ReportDefinition_Generate(ReportDefinition* definition)
{
  if (definition == nullptr)
    return -1;
  // Uses the period that holds the present moment, so the last row normally comes out as open.
  // Calling it again within the same period leads to the same file.
  return ReportDefinition_GenerateBoundary(definition, CalendarInterval_AlignStart(definition->interval, SystemTimeMS()));
}

// ---------------------------------------------------------------------------------------------
// Views

json_t* ReportDefinition_ToSummaryJSON(const ReportDefinition* definition)
{
  if (definition == nullptr)
    return nullptr;
  json_t* view = json_object();
  json_object_set_new(view, "id", json_string(definition->id.text));
  json_object_set_new(view, "name", json_string(_ReportDefinition_OrEmpty(definition->name)));
  json_object_set_new(view, "enabled", json_boolean(definition->enabled));
  json_object_set_new(view, "interval", _ReportDefinition_IntervalJSON(definition));
  json_object_set_new(view, "periods", json_integer(definition->periods));
  json_object_set_new(view, "lastGenerated", json_integer((json_int_t)definition->lastGenerated));
  return view;
}

json_t* ReportDefinition_ToDetailsJSON(const ReportDefinition* definition)
{
  if (definition == nullptr)
    return nullptr;
  json_t* view = json_object();
  // json_object_set takes a reference of its own, unlike the _new calls, so the definition keeps
  // its document. The view shares that document rather than copying it: changing it through the
  // view would change the definition.
  json_object_set(view, "definition", definition->document);
  json_object_set_new(view, "lastGenerated", json_integer((json_int_t)definition->lastGenerated));
  char path[FOLDER_PATH_MAX];
  // "output" is the newest snapshot as stored on disk, not a fresh computation. It is left out
  // when there is none or when its file cannot be loaded, and the rest of the view is still
  // returned.
  if (ReportDefinition_LatestOutputPathForId(definition->id.text, path, sizeof path) == 0)
  {
    json_error_t error;
    json_t* output = jansson_loadFile(Folder_GetFullPath(path), 0, &error);
    if (output != nullptr)
      json_object_set_new(view, "output", output);
  }
  return view;
}
