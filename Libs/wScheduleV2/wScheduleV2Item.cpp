// Schedule items: the record, its JSON document and its work step.
#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wScheduleV2/wScheduleV2ItemProcess.h"

#include <json-parser/json.h>

#include "Libs/JSON/json_extend.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Parses a schedule item from JSON, writes it back as text and moves its state along with the
// clock. Initialize comes first: it allocates the item, prepares its texts and lists and has Read
// fill them, replacing unusable parts with defaults or dropping them. Read's result becomes
// needsSaving, the mark that the stored document no longer matches the record. Write builds the
// text through small helpers that report failure in one shared flag, s_WriteFailed, so two writes
// must not overlap. Work holds the current or next occurrence and asks wScheduleV2Item_Process for
// another when none is held or that one is over.
static const char s_Tag[] = "wScheduleV2Item";

// Each table is indexed by the enum value or bit number it names, so an entry and its number have
// to change together. The holiday texts are also the exact words Read accepts.
const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
const char* const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};
const char* const wScheduleV2Item_StateStr[4] = {"Calculating", "Unactive", "Active", "Ended"};
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
// The spelling is part of the stored format, since the same table serves reading and writing:
// "okt" is matched exactly, and "oct" would give -1.
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};
const char* const wScheduleV2Item_EventStr[7] = {"unknown",     "added", "edited", "activated",
                                                 "unactivated", "ended", "deleted"};

/* ------------------------------------------------------------ names */

int32_t wScheduleV2Item_DaysGetIntFromStr(const char* name)
{
  if (name == nullptr)
    return -1;
  // The index is the bit number in the week's day set: "sun" gives 0, "sat" 6 and "all" 7. The
  // comparison is case sensitive.
  for (int32_t i = 0; i < 8; i++)
    if (strcmp(name, wScheduleV2Item_DaysStr[i]) == 0)
      return i;
  return -1;
}

int32_t wScheduleV2Item_MonthGetIntFromStr(const char* name)
{
  if (name == nullptr)
    return -1;
  // The table counts from 0 and months from 1, so "okt" at index 9 gives 10.
  for (int32_t i = 0; i < 12; i++)
    if (strcmp(name, wScheduleV2Item_MonthStr[i]) == 0)
      return i + 1;
  return -1;
}

// The outputs are written only after both parts have been checked, so a failed call leaves them as
// they were.
int32_t wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day)
{
  if (text == nullptr)
    return -1;
  // The %3c conversion stores three characters without a terminator; the zeroed fourth byte ends
  // the name for strcmp.
  char name[4] = {0, 0, 0, 0};
  unsigned int number = 0;
  // Both conversions have to succeed. "okt," yields only the name, a count of 1, and is refused.
  if (sscanf(text, "%3c,%u", name, &number) != 2)
    return -1;
  int32_t m = wScheduleV2Item_MonthGetIntFromStr(name);
  // Tested before the cast, because 256 would wrap to day 0 in a byte.
  if (m < 0 || number > 255)
    return -1;
  *month = (uint8_t)m;
  *day = (uint8_t)number;
  return 0;
}

/* ------------------------------------------------------------ reading */

static json_value* _Member(json_value* node, const char* name, json_type type)
{
  json_value* value = nullptr;
  // A missing member and one of the wrong type give the same null, so callers need a single
  // fallback for both.
  if (json_extend_getNodeByName(node, name, &value) != 0 || value == nullptr || value->type != type)
    return nullptr;
  return value;
}

static const char* _String(json_value* node, const char* name)
{
  const char* text = nullptr;
  if (json_extend_getStringValueByName(node, name, &text) != 0)
    return nullptr;
  return text;
}

static int32_t _ParseDate(DateTime* record, const char* text)
{
  if (DateTime_Parse(record, text) != 0)
    return -1;
  // The -1 arguments keep the parsed year, month and day, while the zeros move the time to local
  // midnight. The calculation compares whole days on that footing.
  return DateTime_Set(record, -1, -1, -1, 0, 0, 0) == 0 ? 0 : -1;
}

// Texts and pairs of times: both must parse.
static int32_t _ParsePair(json_value* entry, DateTime* start, DateTime* end)
{
  if (entry == nullptr || entry->type != json_object)
    return -1;
  const char* a = _String(entry, "start");
  const char* b = _String(entry, "end");
  // The start may already be filled when the end fails to parse, which is why callers parse into a
  // local variable and copy it only after a result of 0.
  if (a == nullptr || b == nullptr || DateTime_Parse(start, a) != 0 || DateTime_Parse(end, b) != 0)
    return -1;
  return 0;
}

// Bad entries are dropped one at a time and the good ones kept. The result is the number of the
// last problem met; a caller needs only to know whether it is zero, the number itself goes to the
// debug log.
static uint32_t _ReadExcludes(wScheduleV2Item* item, json_value* excludes)
{
  uint32_t reason = 0;
  json_value* ranges = _Member(excludes, "range", json_array);
  if (ranges == nullptr)
    reason = 20;
  else
    for (unsigned int i = 0; i < ranges->u.array.length; i++)
    {
      wScheduleV2ItemRange range;
      if (_ParsePair(ranges->u.array.values[i], &range.start, &range.end) != 0)
      {
        reason = 21;
        continue;
      }
      auto* record = (wScheduleV2ItemRange*)WAllocator_Alloc(sizeof range);
      // The record joins the list first and gets its contents below. When the list refuses it, it
      // still belongs to this function and is freed here.
      if (record == nullptr || LinkedList_AddLast(&item->excludeRanges, record) != 0)
      {
        WAllocator_Free(record);
        reason = 21;
        continue;
      }
      *record = range;
    }

  json_value* events = _Member(excludes, "event", json_array);
  if (events == nullptr)
    return 22;
  for (unsigned int i = 0; i < events->u.array.length; i++)
  {
    json_value* entry = events->u.array.values[i];
    wScheduleV2ItemEvent event;
    // Zeroed so that an event without a new time keeps epoch 0 in move and end, which is how the
    // calculation tells a cancelled occurrence from a moved one.
    memset(&event, 0, sizeof event);
    const char* start = entry->type == json_object ? _String(entry, "start") : nullptr;
    if (start == nullptr || DateTime_Parse(&event.start, start) != 0)
    {
      reason = 23;
      continue;
    }
    const char* move = _String(entry, "move");
    const char* end = _String(entry, "end");
    // A missing or blank half makes the event a cancellation. When both texts are there but one
    // does not parse, the entry is dropped, so a damaged move does not turn into a cancellation.
    if (move != nullptr && end != nullptr && move[0] != '\0' && end[0] != '\0')
    {
      if (DateTime_Parse(&event.move, move) != 0 || DateTime_Parse(&event.end, end) != 0)
      {
        reason = 23;
        continue;
      }
    }
    auto* record = (wScheduleV2ItemEvent*)WAllocator_Alloc(sizeof event);
    if (record == nullptr || LinkedList_AddLast(&item->excludeEvents, record) != 0)
    {
      WAllocator_Free(record);
      reason = 23;
      continue;
    }
    *record = event;
  }
  return reason;
}

static uint32_t _ReadOnce(wScheduleV2Item* item, json_value* repeat)
{
  // An unusable time keeps the kind without a rule, and is no reason to rewrite the document.
  wScheduleV2ItemTime time;
  if (_ParsePair(_Member(repeat, "time", json_object), &time.start, &time.end) != 0)
    return 0;
  // The pointer stays null when there is no memory; the calculation and the writer both test it
  // before use.
  item->once = (wScheduleV2ItemTime*)WAllocator_Alloc(sizeof time);
  if (item->once != nullptr)
    *item->once = time;
  return 0;
}

static uint32_t _ReadWeek(wScheduleV2Item* item, json_value* repeat)
{
  auto* week = (wScheduleV2ItemWeek*)WAllocator_Calloc(sizeof(wScheduleV2ItemWeek));
  if (week == nullptr)
    return 0;
  LinkedList_Initialize(&week->times);
  LinkedList_Initialize(&week->ranges);
  // Attached before its parts are read, so Dispose can free it with whatever its lists hold by
  // then.
  item->week = week;
  uint32_t reason = 0;

  json_value* every = _Member(repeat, "every", json_integer);
  // The range is tested on the wide integer, since 256 would become 0 once cast to a byte. A
  // missing or unfit number counts as 1.
  if (every == nullptr || every->u.integer < 1 || every->u.integer > 255)
  {
    week->every = 1;
    reason = 30;
  }
  else
    week->every = (uint8_t)every->u.integer;

  json_value* days = _Member(repeat, "days", json_array);
  if (days == nullptr)
    reason = 31;
  else
    for (unsigned int i = 0; i < days->u.array.length; i++)
    {
      json_value* day = days->u.array.values[i];
      // An unknown name or a value that is not a string gives -1 and has to be skipped before the
      // shift, as a negative shift count is undefined. "mon" and "fri" set bits 1 and 5, giving 2
      // + 32 = 34.
      int32_t bit = day->type == json_string ? wScheduleV2Item_DaysGetIntFromStr(day->u.string.ptr) : -1;
      if (bit < 0)
      {
        reason = 32;
        continue;
      }
      week->days |= (uint8_t)(1u << bit);
    }

  json_value* times = _Member(repeat, "time", json_array);
  if (times == nullptr)
    reason = 33;
  else
    for (unsigned int i = 0; i < times->u.array.length; i++)
    {
      wScheduleV2ItemTime window;
      // Starts as null because the clean-up below also runs when the pair did not parse and
      // nothing was allocated.
      auto* record = (wScheduleV2ItemTime*)nullptr;
      if (_ParsePair(times->u.array.values[i], &window.start, &window.end) != 0 ||
          (record = (wScheduleV2ItemTime*)WAllocator_Alloc(sizeof window)) == nullptr ||
          LinkedList_AddLast(&week->times, record) != 0)
      {
        WAllocator_Free(record);
        reason = 34;
        continue;
      }
      *record = window;
    }

  json_value* ranges = _Member(repeat, "range", json_array);
  if (ranges == nullptr)
    reason = 35;
  else
    for (unsigned int i = 0; i < ranges->u.array.length; i++)
    {
      json_value* entry = ranges->u.array.values[i];
      wScheduleV2ItemMonthDay range;
      auto* record = (wScheduleV2ItemMonthDay*)nullptr;
      // The order of the conditions matters: the entry's type is known before its members are
      // looked up, and memory is taken only once both ends have parsed. A failure at any point
      // leads to the same clean-up.
      if (entry->type != json_object ||
          wScheduleV2Item_ParseMonthDay(_String(entry, "start"), &range.startMonth, &range.startDay) != 0 ||
          wScheduleV2Item_ParseMonthDay(_String(entry, "end"), &range.endMonth, &range.endDay) != 0 ||
          (record = (wScheduleV2ItemMonthDay*)WAllocator_Alloc(sizeof range)) == nullptr ||
          LinkedList_AddLast(&week->ranges, record) != 0)
      {
        WAllocator_Free(record);
        reason = 36;
        continue;
      }
      *record = range;
    }
  return reason;
}

// Expects a fresh item, because entries are added to the lists and once and week are set without
// releasing earlier ones. A later reason overwrites an earlier one; the return value depends only
// on whether any was set. On a negative result the item is partly filled and is left to the caller
// to dispose of.
int32_t wScheduleV2Item_Read(wScheduleV2Item* item, json_value* document)
{
  uint32_t reason = 0;
  if (document == nullptr || document->type != json_object)
    return -2;

  const char* text = _String(document, "uuid");
  // A new id also sets a reason, so that it gets saved; otherwise the same document would receive
  // a different id each time it is read.
  if (text != nullptr && uuid_Validate(text) == 1)
    uuid_Parse(&item->id, text);
  else
  {
    uuid_Generate(&item->id);
    reason = 1;
  }

  text = _String(document, "title");
  if (text == nullptr)
  {
    text = "No title";
    reason = 2;
  }
  wString_Set(&item->title, text);

  text = _String(document, "description");
  if (text == nullptr)
  {
    text = "";
    reason = 3;
  }
  wString_Set(&item->description, text);

  json_value* external = _Member(document, "external", json_boolean);
  // Absence is normal here and sets no reason, since the writer leaves the member out when the
  // flag is 0.
  item->external = external != nullptr && external->u.boolean ? 1 : 0;

  // The start date has no default to fall back on, so reading stops here and the members below are
  // not looked at.
  if (_ParseDate(&item->startDate, _String(document, "startDate")) != 0)
  {
    VLOG_DBG(s_Tag, "wScheduleV2Item.needSave: %u", 4u);
    return -2;
  }

  // Epoch 0 and anything before it mean "no end", as the document writes it that way.
  if (_ParseDate(&item->endDate, _String(document, "endDate")) != 0 || item->endDate.epoch <= 0)
    DateTime_SetEpoch(&item->endDate, 0);

  item->holidays = wScheduleV2Item_Holidays_Ignore;
  text = _String(document, "holidays");
  // Stays -1 until a table entry matches, so a missing text and an unknown one both keep Ignore
  // and set reason 5.
  int32_t mode = -1;
  for (int32_t i = 0; text != nullptr && i < 4; i++)
    if (strcmp(text, wScheduleV2Item_HolidaysStr[i]) == 0)
      mode = i;
  if (mode < 0)
    reason = 5;
  else
    item->holidays = mode;

  json_value* outputs = _Member(document, "outputs", json_array);
  if (outputs == nullptr)
    reason = 6;
  else
    for (unsigned int i = 0; i < outputs->u.array.length; i++)
    {
      json_value* name = outputs->u.array.values[i];
      if (name->type != json_string || name->u.string.length == 0)
      {
        reason = 7;
        continue;
      }
      auto* output = (wScheduleV2ItemOutput*)WAllocator_Calloc(sizeof(wScheduleV2ItemOutput));
      // Lack of memory for an output ends the whole read, whereas the exclusion and week lists
      // drop the one entry and go on.
      if (output == nullptr || LinkedList_AddLast(&item->outputs, output) != 0)
      {
        WAllocator_Free(output);
        return -1;
      }
      // The zeroed record has 33 bytes for the name and at most 32 are copied, so a terminator
      // remains. A name of 40 bytes keeps its first 32.
      strncpy(output->name, name->u.string.ptr, wScheduleV2Item_OutputNameMax);
    }

  json_value* priority = _Member(document, "priority", json_integer);
  if (priority == nullptr)
  {
    item->priority = 0;
    reason = 8;
  }
  else
    item->priority = (int32_t)priority->u.integer;

  json_value* value = _Member(document, "value", json_object);
  json_value* enabled = value != nullptr ? _Member(value, "enabled", json_boolean) : nullptr;
  json_value* number = nullptr;
  // Looked up without _Member because two JSON types are allowed: 5 arrives as an integer and 5.5
  // as a double.
  if (value != nullptr && json_extend_getNodeByName(value, "value", &number) == 0 &&
      (number->type != json_integer && number->type != json_double))
    number = nullptr;
  // The flag and the number count only as a pair; if either is unusable, both are reset.
  if (enabled == nullptr || number == nullptr)
  {
    item->valueEnabled = 0;
    item->value = 0;
    reason = 9;
  }
  else
  {
    item->valueEnabled = enabled->u.boolean ? 1 : 0;
    item->value = number->type == json_integer ? (double)number->u.integer : number->u.dbl;
    // The reader takes "1e999" as infinity, which no document can hold.
    if (!std::isfinite(item->value))
      item->value = 0;
  }

  json_value* excludes = _Member(document, "excludes", json_object);
  uint32_t sub = excludes != nullptr ? _ReadExcludes(item, excludes) : 10;
  // A zero must not be copied, or it would wipe out the reason set by an earlier default and the
  // item would not be marked for saving.
  if (sub != 0)
    reason = sub;

  item->repeatType = wScheduleV2Item_RepeatType_Unknown;
  json_value* repeat = _Member(document, "repeat", json_object);
  text = repeat != nullptr ? _String(repeat, "type") : nullptr;
  if (text != nullptr && strcmp(text, "once") == 0)
  {
    item->repeatType = wScheduleV2Item_RepeatType_Once;
    _ReadOnce(item, repeat);
  }
  else if (text != nullptr && strcmp(text, "week") == 0)
  {
    item->repeatType = wScheduleV2Item_RepeatType_Week;
    sub = _ReadWeek(item, repeat);
    if (sub != 0)
      reason = sub;
  }
  else
    reason = 11;

  VLOG_DBG(s_Tag, "wScheduleV2Item.needSave: %u", reason);
  return reason != 0 ? 1 : 0;
}

/* ------------------------------------------------------------ writing */

// Set by the writers below when the text could not grow, so that a document cut short is never
// handed on (the schedule would save it over its file).
static uint8_t s_WriteFailed = 0;

static void _Put(wString* text, const char* string)
{
  if (wString_Put(text, string) != 0)
    s_WriteFailed = 1;
}

static void _Append(wString* text, const void* bytes, uint32_t count)
{
  if (wString_Append(text, bytes, count) != 0)
    s_WriteFailed = 1;
}

void wScheduleV2Item_FormatNumber(double value, char* out, size_t size)
{
  if (!std::isfinite(value))
    value = 0.0;
  // Below 1e18 a value has at most 18 integer digits, so sign, point, four decimals and terminator
  // bring the text to 25 bytes at most: 2.5 gives 2.5000. From there up %.17g uses the exponent
  // form, and 1e18 gives 1e+18.
  snprintf(out, size, std::fabs(value) < 1e18 ? "%2.4lf" : "%.17g", value);
}

__attribute__((format(printf, 2, 3))) static void _Printf(wString* text, const char* format, ...)
{
  va_list arguments;
  va_start(arguments, format);
  char buffer[256];
  int length = vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  // Text that did not fit is counted as a failure instead of being added cut off. The buffer is
  // meant for short fragments; texts of free length go through _PutJSONString.
  if (length < 0 || (size_t)length >= sizeof buffer)
    s_WriteFailed = 1;
  else
    _Append(text, buffer, (uint32_t)length);
}

// The value must not be null, so Write passes an empty text for a title or description without
// data.
static void _PutJSONString(wString* text, const char* value)
{
  _Put(text, "\"");
  for (const char* c = value; *c != '\0'; c++)
  {
    unsigned char byte = (unsigned char)*c;
    switch (byte)
    {
    case '"': _Put(text, "\\\""); break;
    case '\\': _Put(text, "\\\\"); break;
    case '\b': _Put(text, "\\b"); break;
    case '\f': _Put(text, "\\f"); break;
    case '\n': _Put(text, "\\n"); break;
    case '\r': _Put(text, "\\r"); break;
    case '\t': _Put(text, "\\t"); break;
    default:
      if (byte < 0x20)
        _Printf(text, "\\u%04x", byte);
      else
        _Append(text, &byte, 1);
    }
  }
  _Put(text, "\"");
}

// {"start": "a", "end": "b"}
static void _PutPair(wString* text, const char* start, const char* end)
{
  _Put(text, "{\"start\": ");
  _PutJSONString(text, start);
  _Put(text, ", \"end\": ");
  _PutJSONString(text, end);
  _Put(text, "}");
}

static void _PutRange(wString* text, const void* entry)
{
  auto* range = (const wScheduleV2ItemRange*)entry;
  _PutPair(text, range->start.localDate, range->end.localDate);
}

static void _PutEvent(wString* text, const void* entry)
{
  auto* event = (const wScheduleV2ItemEvent*)entry;
  _Put(text, "{\"start\": ");
  _PutJSONString(text, event->start.localText);
  // A cancelled occurrence is written with its start alone, which Read turns back into an event
  // with both epochs 0.
  if (event->move.epoch != 0 && event->end.epoch != 0)
  {
    _Put(text, ", \"move\": ");
    _PutJSONString(text, event->move.localText);
    _Put(text, ", \"end\": ");
    _PutJSONString(text, event->end.localText);
  }
  _Put(text, "}");
}

static void _PutWindow(wString* text, const void* entry)
{
  auto* window = (const wScheduleV2ItemTime*)entry;
  _PutPair(text, window->start.localTime, window->end.localTime);
}

static void _PutMonthDay(wString* text, const void* entry)
{
  auto* range = (const wScheduleV2ItemMonthDay*)entry;
  char start[16], end[16];
  // Adding 11 modulo 12 maps month 1 to index 0, 10 to 9 and 12 to 11, and keeps every byte value,
  // 0 included, inside the table.
  snprintf(start, sizeof start, "%s,%u", wScheduleV2Item_MonthStr[(range->startMonth + 11) % 12],
           (unsigned)range->startDay);
  snprintf(end, sizeof end, "%s,%u", wScheduleV2Item_MonthStr[(range->endMonth + 11) % 12], (unsigned)range->endDay);
  _PutPair(text, start, end);
}

// The arrays inside "excludes" and "repeat": one entry per line, "[]" when empty.
static void _PutEntries(wString* text, const LinkedList* list, void (*write)(wString*, const void*))
{
  _Put(text, "[");
  uint32_t index = 0;
  for (LinkedListNode* node = list->first; node != nullptr; node = node->next, index++)
  {
    _Put(text, index == 0 ? "\r\n\t\t\t" : ",\r\n\t\t\t");
    // The callback receives the bare record and casts it, so it has to match the record type of
    // the list it is paired with.
    write(text, node->value);
  }
  if (index != 0)
    _Put(text, "\r\n\t\t");
  _Put(text, "]");
}

int32_t wScheduleV2Item_Write(wScheduleV2Item* item, wString* text)
{
  // Marks where this item's text begins, so a failure can remove exactly what was added here and
  // leave the caller's earlier text in place.
  uint32_t before = text->length;
  // The flag keeps its value from the previous write and has to be cleared before the first put.
  s_WriteFailed = 0;
  _Put(text, "{\r\n\t\"uuid\": ");
  _PutJSONString(text, item->id.text);
  _Put(text, ",\r\n\t\"title\": ");
  _PutJSONString(text, item->title.data != nullptr ? item->title.data : "");
  _Put(text, ",\r\n\t\"description\": ");
  _PutJSONString(text, item->description.data != nullptr ? item->description.data : "");
  if (item->external)
    _Put(text, ",\r\n\t\"external\": true");
  _Put(text, ",\r\n\t\"startDate\": ");
  _PutJSONString(text, item->startDate.localDate);
  DateTime none;
  DateTime_SetEpoch(&none, 0);
  _Put(text, ",\r\n\t\"endDate\": ");
  // Without an end date the local date of epoch 0 is written. At UTC+2 that is 1970-01-01, whose
  // local midnight is epoch -7200, so Read has to treat negative values as no end too.
  _PutJSONString(text, item->endDate.epoch > 0 ? item->endDate.localDate : none.localDate);
  // The number indexes a table of four, so a value outside 0..3 is written as "ignore".
  int32_t holidays = item->holidays >= 0 && item->holidays < 4 ? item->holidays : 0;
  _Printf(text, ",\r\n\t\"holidays\": \"%s\",\r\n\t\"priority\": %i,\r\n\t\"outputs\": [",
                  wScheduleV2Item_HolidaysStr[holidays], item->priority);
  uint32_t index = 0;
  for (LinkedListNode* node = item->outputs.first; node != nullptr; node = node->next, index++)
  {
    if (index != 0)
      _Put(text, ", ");
    _PutJSONString(text, ((wScheduleV2ItemOutput*)node->value)->name);
  }
  char number[32];
  wScheduleV2Item_FormatNumber(item->value, number, sizeof number);
  _Printf(text, "],\r\n\t\"value\": {\"enabled\": %s, \"value\": %s},\r\n\t\"excludes\": {\r\n\t\t\"range\": ",
                  item->valueEnabled ? "true" : "false", number);
  _PutEntries(text, &item->excludeRanges, _PutRange);
  _Put(text, ",\r\n\t\t\"event\": ");
  _PutEntries(text, &item->excludeEvents, _PutEvent);
  _Put(text, "\r\n\t},\r\n\t\"repeat\": ");

  // The kind and its record are both tested, as a record can be null for a known kind; there are
  // then no times to write and the object stays empty.
  if (item->repeatType == wScheduleV2Item_RepeatType_Once && item->once != nullptr)
  {
    _Put(text, "{\r\n\t\t\"type\": \"once\",\r\n\t\t\"time\": ");
    _PutPair(text, item->once->start.localTime, item->once->end.localTime);
    _Put(text, "\r\n\t}");
  }
  else if (item->repeatType == wScheduleV2Item_RepeatType_Week && item->week != nullptr)
  {
    wScheduleV2ItemWeek* week = item->week;
    _Printf(text, "{\r\n\t\t\"type\": \"week\",\r\n\t\t\"every\": %u,\r\n\t\t\"days\": [", (unsigned)week->every);
    // Bit 7 covers the whole week, so single days set beside it are not written. Without it, a set
    // of 34 gives "mon", "fri".
    if (week->days & (1u << wScheduleV2Item_DayAll))
      _Put(text, "\"all\"");
    else
    {
      index = 0;
      for (int32_t bit = 0; bit < 7; bit++)
        if (week->days & (1u << bit))
          _Printf(text, "%s\"%s\"", index++ == 0 ? "" : ", ", wScheduleV2Item_DaysStr[bit]);
    }
    _Put(text, "],\r\n\t\t\"time\": ");
    _PutEntries(text, &week->times, _PutWindow);
    _Put(text, ",\r\n\t\t\"range\": ");
    _PutEntries(text, &week->ranges, _PutMonthDay);
    _Put(text, "\r\n\t}");
  }
  else
    _Put(text, "{}");
  _Put(text, "\r\n}");
  if (s_WriteFailed)
  {
    wString_TrimEnd(text, text->length - before);
    return -1;
  }
  return 0;
}

/* ------------------------------------------------------------ life */

int32_t wScheduleV2Item_Initialize(wScheduleV2* schedule, json_value* document, wScheduleV2Item** out)
{
  *out = nullptr;
  // Zeroed memory gives the starting values the other functions count on: state is Calculating,
  // nextWork lets the first step through at once, and once and week are null.
  auto* item = (wScheduleV2Item*)WAllocator_Calloc(sizeof(wScheduleV2Item));
  if (item == nullptr)
    return -1;
  item->schedule = schedule;
  if (wString_Initialize(&item->title, 32) != 0 || wString_Initialize(&item->description, 32) != 0)
  {
    wScheduleV2Item_Dispose(item);
    return -1;
  }
  LinkedList_Initialize(&item->outputs);
  LinkedList_Initialize(&item->excludeRanges);
  LinkedList_Initialize(&item->excludeEvents);
  int32_t rc = wScheduleV2Item_Read(item, document);
  if (rc < 0)
  {
    // Also releases the entries Read had added before it stopped.
    wScheduleV2Item_Dispose(item);
    return rc == -1 ? -1 : -2;
  }
  item->needsSaving = rc == 1 ? 1 : 0;
  VLOG_DBG(s_Tag, "wScheduleV2Item_Initialize(%s)\r\n>\"%s\" %s > %s", item->id.text, item->title.data,
           item->startDate.localText, item->endDate.localText);
  *out = item;
  return item->needsSaving;
}

static void _FreeAll(LinkedList* list)
{
  void* value;
  // The lists own their records. The loop stops at the first null it gets, so null must not be
  // stored as a value.
  while ((value = LinkedList_RemoveFirst(list)) != nullptr)
    WAllocator_Free(value);
  LinkedList_Dispose(list);
}

void wScheduleV2Item_Dispose(wScheduleV2Item* item)
{
  if (item == nullptr)
    return;
  WAllocator_Free(item->once);
  // The two lists live inside the week record and have to be emptied before it is freed.
  if (item->week != nullptr)
  {
    _FreeAll(&item->week->times);
    _FreeAll(&item->week->ranges);
    WAllocator_Free(item->week);
  }
  _FreeAll(&item->outputs);
  _FreeAll(&item->excludeRanges);
  _FreeAll(&item->excludeEvents);
  wString_Dispose(&item->title);
  wString_Dispose(&item->description);
  WAllocator_Free(item);
}

/* ------------------------------------------------------------ the work step */

void wScheduleV2Item_SetEvent(wScheduleV2Item* item, int32_t event)
{
  if (item->schedule != nullptr)
    wScheduleV2_WriteEvent(item->schedule, item, event);
}

void wScheduleV2Item_Work(wScheduleV2Item* item, int64_t now, uint64_t monotonicMS)
{
  if (monotonicMS < item->nextWork)
    return;
  // Timed on the monotonic clock, so a change of the wall clock does not stall the step. After a
  // run at 5000 ms a call at 5999 returns at once and one at 6000 runs.
  item->nextWork = monotonicMS + 1000;

  // Kept because the state can go through Calculating and out again within one call. Events
  // compare only the first and last state, so an occurrence followed directly by another, Active
  // to Active, logs nothing.
  int32_t old = item->state;
  if (old == wScheduleV2Item_State_Unactive || old == wScheduleV2Item_State_Active)
  {
    // For an occurrence from 1000 to 1600, 999 is Unactive, 1000 is Active, and 1600 leads to a
    // new calculation in this same call.
    if (now < item->currentEnd.epoch)
      item->state = now < item->currentStart.epoch ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
    else
      item->state = wScheduleV2Item_State_Calculating;
  }
  // An ended item does not get here and is not calculated again by this step. An item without a
  // usable repeat rule remains Calculating and is tried again on each run.
  if (item->state == wScheduleV2Item_State_Calculating)
  {
    wScheduleV2ItemProcess result;
    wScheduleV2Item_Process(item, now, &result, 0);
    item->currentStart = result.start;
    item->currentEnd = result.end;
    item->state = result.state;
  }

  // A first calculation that gives Active comes from Calculating, which fits neither of the first
  // two branches, so no activation is logged. The end is logged once, because old is already Ended
  // on the next run.
  if (old == wScheduleV2Item_State_Unactive && item->state == wScheduleV2Item_State_Active)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Activated);
  else if (old == wScheduleV2Item_State_Active && item->state == wScheduleV2Item_State_Unactive)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Unactivated);
  else if (old != wScheduleV2Item_State_Ended && item->state == wScheduleV2Item_State_Ended)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Ended);
}
