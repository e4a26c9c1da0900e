// Schedules: opening from (or creating) their document file, reading and writing the document,
// the once-a-second evaluation and the event log. Documents are read with json-parser.
#include "Libs/wScheduleV2/wScheduleV2.h"

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "Libs/wString.h"

#include <json-parser/json.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "wScheduleV2";
static const char s_DefaultName[] = "New schedule";
const char g_wScheduleV2_Folder[] = "Schedules";

const char* const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

static constexpr uint32_t s_SaveCapacity = 1024;
static constexpr uint32_t s_LoadCapacity = 64;
static constexpr uint32_t s_LoadBudget = 20;
static constexpr uint32_t s_EventBudget = 2;
static constexpr uint64_t s_WorkIntervalMS = 1000;

/* ------------------------------------------------------------ small helpers */

static void _wScheduleV2_CopyName(char out[wScheduleV2_OutputNameMax + 1], const char* name)
{
  size_t length = name != nullptr ? strnlen(name, wScheduleV2_OutputNameMax) : 0;
  if (length > 0)
    memcpy(out, name, length);
  out[length] = '\0';
}

// Replaces an owned text; 0, -1 no memory (the old text stays).
static int32_t _wScheduleV2_SetText(char** place, const char* text)
{
  char* copy = strdup_(text != nullptr ? text : "");
  if (copy == nullptr)
    return -1;
  WAllocator_Free(*place);
  *place = copy;
  return 0;
}

// A JSON string with the escapes a parser needs (quote, backslash, control characters).
static int32_t _wScheduleV2_PutString(wString* text, const char* value)
{
  int32_t rc = wString_Put(text, "\"");
  for (const unsigned char* c = (const unsigned char*)(value != nullptr ? value : ""); rc == 0 && *c != 0; c++)
  {
    switch (*c)
    {
    case '"': rc = wString_Put(text, "\\\""); break;
    case '\\': rc = wString_Put(text, "\\\\"); break;
    case '\n': rc = wString_Put(text, "\\n"); break;
    case '\r': rc = wString_Put(text, "\\r"); break;
    case '\t': rc = wString_Put(text, "\\t"); break;
    default:
      if (*c < 0x20)
        rc = wString_sprintf(text, "\\u%04x", (unsigned)*c);
      else
        rc = wString_Append(text, c, 1);
    }
  }
  return rc == 0 ? wString_Put(text, "\"") : rc;
}

// A number the document can hold: an infinity or NaN would make the file unreadable.
static double _wScheduleV2_Finite(double value)
{
  return std::isfinite(value) ? value : 0.0;
}

static json_value* _wScheduleV2_Member(json_value* document, const char* name, json_type type)
{
  if (document == nullptr || document->type != json_object)
    return nullptr;
  for (unsigned int i = 0; i < document->u.object.length; i++)
    if (strcmp(document->u.object.values[i].name, name) == 0)
      return document->u.object.values[i].value->type == type ? document->u.object.values[i].value : nullptr;
  return nullptr;
}

/* ------------------------------------------------------------ life */

int32_t wScheduleV2_Initialize(wSchedulesV2* manager, const char* uuidText, const char* name,
                               const char outputNames[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1],
                               wScheduleV2** out)
{
  wScheduleV2* schedule = (wScheduleV2*)WAllocator_Calloc(sizeof(wScheduleV2));
  if (schedule == nullptr)
    return -1;
  schedule->manager = manager;
  LinkedList_Initialize(&schedule->items);
  if (uuidText != nullptr && uuid_Validate(uuidText) == 1)
    uuid_Parse(&schedule->id, uuidText);
  else
    uuid_Generate(&schedule->id);
  schedule->secondsToStart = -1;
  schedule->secondsToEnd = -1;
  for (int32_t i = 0; i < wScheduleV2_OutputCount; i++)
  {
    _wScheduleV2_CopyName(schedule->outputs[i].name, outputNames != nullptr ? outputNames[i] : nullptr);
    VLOG_DBG(s_Tag, "OUTPUT%i = \"%s\"", i, schedule->outputs[i].name);
  }

  // The path is built from the parsed identity, never from the caller's text: only a canonical uuid
  // names a file, and the same schedule always finds the same file.
  wString path;
  int32_t rc = -1;
  if (wString_Initialize(&path, 64) == 0)
  {
    if (wString_sprintf(&path, "%s/%s.json", g_wScheduleV2_Folder, schedule->id.text) == 0)
      schedule->filePath = strdup_(path.data);
    wString_Dispose(&path);
  }
  if (schedule->filePath != nullptr && _wScheduleV2_SetText(&schedule->name, name != nullptr ? name : s_DefaultName) == 0 &&
      _wScheduleV2_SetText(&schedule->unit, "") == 0)
  {
    rc = wScheduleV2_Load(schedule);
    VLOG_DBG(s_Tag, "wScheduleV2_Load(%s): %i", schedule->filePath, rc);
    if (rc == -2 || rc == 1)
      wScheduleV2_Save(schedule);
    else if (rc < 0)
    {
      // The file is there but unusable: it is left as it is for someone to look at, never
      // replaced by an empty schedule.
      VLOG_ERR(s_Tag, "wScheduleV2_Initialize(%s): the stored document cannot be used: %i", schedule->id.text, rc);
      wScheduleV2_Dispose(schedule);
      return -2;
    }
    rc = 0;
  }
  else
    rc = -1;
  if (rc != 0)
  {
    wScheduleV2_Dispose(schedule);
    return -1;
  }
  VLOG_INF(s_Tag, "wScheduleV2 initiated(%s): %s", schedule->id.text, schedule->name);
  *out = schedule;
  return 0;
}

void wScheduleV2_Dispose(wScheduleV2* schedule)
{
  if (schedule == nullptr)
    return;
  VLOG_DBG(s_Tag, "wScheduleV2_Dispose();");
  while (schedule->items.count > 0)
    wScheduleV2Item_Dispose((wScheduleV2Item*)LinkedList_RemoveFirst(&schedule->items));
  LinkedList_Dispose(&schedule->items);
  WAllocator_Free(schedule->filePath);
  WAllocator_Free(schedule->name);
  WAllocator_Free(schedule->unit);
  WAllocator_Free(schedule);
}

/* ------------------------------------------------------------ files */

int32_t wScheduleV2_Load(wScheduleV2* schedule)
{
  VLOG_DBG(s_Tag, "wScheduleV2_Load()");
  if (File_Exist(schedule->filePath) != 1)
    return -2;
  wString text;
  if (wString_Initialize(&text, s_LoadCapacity) != 0)
    return -1;
  int32_t rc = wString_ReadFromFile(&text, schedule->filePath, s_LoadBudget);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wScheduleV2_Load(%s): the file cannot be read: %i", schedule->filePath, rc);
    wString_Dispose(&text);
    return -4;
  }
  json_settings settings;
  memset(&settings, 0, sizeof settings);
  char error[json_error_max];
  error[0] = '\0';
  json_value* document = json_parse_ex(&settings, text.data, text.length, error);
  wString_Dispose(&text);
  if (document == nullptr)
  {
    VLOG_ERR(s_Tag, "JSON error: %s", error);
    return -3;
  }
  rc = wScheduleV2_Read(schedule, document, 1);
  json_value_free(document);
  return rc == -2 ? -5 : rc;
}

int32_t wScheduleV2_Read(wScheduleV2* schedule, json_value* document, uint8_t fromFile)
{
  VLOG_DBG(s_Tag, "wScheduleV2_Read()");
  uint32_t version = JSON_getUInt32(document, "version", 0, nullptr);
  if (version > wScheduleV2_Version)
  {
    VLOG_ERR(s_Tag, "wScheduleV2_Read(%s): version %u is not known", schedule->id.text, (unsigned)version);
    return -2;
  }
  uint32_t needSave = 0;

  int32_t status = 0;
  const char* idText = JSON_getString(document, "uuid", nullptr, &status);
  uuid id;
  bool parsed = idText != nullptr && uuid_Validate(idText) == 1 && uuid_Parse(&id, idText) == 0;
  if (fromFile)
  {
    // The file's name is the identity the schedule is found by; a document that names another
    // uuid would make the next save write to one file and the next opening read another.
    if (!parsed || strcmp(id.text, schedule->id.text) != 0)
    {
      VLOG_WRN(s_Tag, "wScheduleV2_Read(%s): the document names uuid \"%s\"; the file's name is kept",
               schedule->id.text, idText != nullptr ? idText : "");
      needSave = 1;
    }
  }
  else if (parsed)
    uuid_Copy(&schedule->id, &id);
  else
  {
    uuid_Generate(&schedule->id);
    needSave = 1;
  }

  const char* name = JSON_getString(document, "name", nullptr, &status);
  if (name == nullptr)
  {
    if (_wScheduleV2_SetText(&schedule->name, s_DefaultName) != 0)
      return -1;
    needSave = 2;
  }
  else if (strcmp(name, schedule->name) != 0)
  {
    if (_wScheduleV2_SetText(&schedule->name, name) != 0)
      return -1;
    needSave = 3;
  }

  json_value* value = _wScheduleV2_Member(document, "value", json_object);
  if (value != nullptr)
  {
    schedule->valueEnabled = JSON_getBool(value, "enabled", 0, nullptr);
    if (_wScheduleV2_SetText(&schedule->unit, JSON_getString(value, "unit", "", nullptr)) != 0)
      return -1;
    schedule->maximum = _wScheduleV2_Finite(JSON_getDouble(value, "max", 0.0, nullptr));
    schedule->minimum = _wScheduleV2_Finite(JSON_getDouble(value, "min", 0.0, nullptr));
  }

  json_value* outputs = _wScheduleV2_Member(document, "outputs", json_array);
  if (outputs != nullptr)
  {
    for (int32_t i = 0; i < wScheduleV2_OutputCount; i++)
      schedule->outputs[i].name[0] = '\0';
    for (unsigned int i = 0; i < outputs->u.array.length && i < wScheduleV2_OutputCount; i++)
      if (outputs->u.array.values[i]->type == json_string)
        _wScheduleV2_CopyName(schedule->outputs[i].name, outputs->u.array.values[i]->u.string.ptr);
  }

  json_value* items = _wScheduleV2_Member(document, "items", json_array);
  if (items != nullptr)
  {
    uint32_t errors = 0;
    for (unsigned int i = 0; i < items->u.array.length; i++)
    {
      wScheduleV2Item* item = nullptr;
      int32_t rc = wScheduleV2_CreateItem(schedule, items->u.array.values[i], &item, fromFile);
      if (rc < 0)
        errors++;
      else if (rc == 0 && item->needsSaving)
        needSave = 5;
    }
    if (errors > 0)
    {
      VLOG_ERR(s_Tag, "Warning! Found errors in wScheduleV2 \"%s\"!", schedule->id.text);
      needSave = 4;
    }
  }
  else
    needSave = 6;
  VLOG_DBG(s_Tag, "wScheduleV2.needSave = %u", (unsigned)needSave);
  return needSave != 0 ? 1 : 0;
}

int32_t wScheduleV2_GetData(wScheduleV2* schedule, uint8_t withItems, wString* text)
{
  int32_t rc = wString_sprintf(text, "{\"version\":%i,\"uuid\":", wScheduleV2_Version);
  if (rc == 0)
    rc = _wScheduleV2_PutString(text, schedule->id.text);
  if (rc == 0)
    rc = wString_Put(text, ",\"name\":");
  if (rc == 0)
    rc = _wScheduleV2_PutString(text, schedule->name);
  if (rc == 0)
    rc = wString_sprintf(text, ",\"value\":{\"enabled\":%s,\"unit\":", schedule->valueEnabled ? "true" : "false");
  if (rc == 0)
    rc = _wScheduleV2_PutString(text, schedule->unit);
  if (rc == 0)
  {
    char maximum[32], minimum[32];
    wScheduleV2Item_FormatNumber(_wScheduleV2_Finite(schedule->maximum), maximum, sizeof maximum);
    wScheduleV2Item_FormatNumber(_wScheduleV2_Finite(schedule->minimum), minimum, sizeof minimum);
    rc = wString_sprintf(text, ",\"max\":%s,\"min\":%s},\"outputs\":[", maximum, minimum);
  }
  for (int32_t i = 0; rc == 0 && i < wScheduleV2_OutputCount; i++)
  {
    if (i > 0)
      rc = wString_Put(text, ",");
    if (rc == 0)
      rc = _wScheduleV2_PutString(text, schedule->outputs[i].name);
  }
  if (rc == 0)
    rc = wString_Put(text, "]");
  if (rc == 0 && withItems == 1)
  {
    rc = wString_Put(text, ",\"items\":[");
    for (LinkedListNode* node = schedule->items.first; rc == 0 && node != nullptr; node = node->next)
    {
      if (node != schedule->items.first)
        rc = wString_Put(text, ",");
      if (rc == 0)
        rc = wScheduleV2Item_Write((wScheduleV2Item*)node->value, text);
    }
    if (rc == 0)
      rc = wString_Put(text, "]");
  }
  if (rc == 0)
    rc = wString_Put(text, "}");
  return rc == 0 ? 0 : -1;
}

int32_t wScheduleV2_Save(wScheduleV2* schedule)
{
  VLOG_DBG(s_Tag, "wScheduleV2_Save(%s): ", schedule->id.text);
  // Whatever fails below, the changes are still unsaved and the next pass tries again.
  schedule->dirty = 1;
  wString text;
  if (wString_Initialize(&text, s_SaveCapacity) != 0)
    return -1;
  if (wScheduleV2_GetData(schedule, 1, &text) != 0)
  {
    wString_Dispose(&text);
    return -2;
  }
  // Replaced as one step: a power cut during the write must not leave a cut document, which the
  // next opening would refuse.
  int32_t rc = File_WriteAllAtomic(schedule->filePath, text.data, text.length);
  wString_Dispose(&text);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wScheduleV2_Save(%s): File_WriteAllAtomic failed: %i", schedule->id.text, rc);
    return -3;
  }
  for (LinkedListNode* node = schedule->items.first; node != nullptr; node = node->next)
    ((wScheduleV2Item*)node->value)->needsSaving = 0;
  schedule->dirty = 0;
  return 0;
}

int32_t wScheduleV2_SetData(wScheduleV2* schedule, json_value* document)
{
  if (JSON_getInt(document, "version", 0, nullptr) != wScheduleV2_Version)
    return -2;
  bool changed = false;
  json_value* name = _wScheduleV2_Member(document, "name", json_string);
  if (name != nullptr && strcmp(name->u.string.ptr, schedule->name) != 0)
  {
    if (_wScheduleV2_SetText(&schedule->name, name->u.string.ptr) != 0)
      return -3;
    changed = true;
  }
  json_value* value = _wScheduleV2_Member(document, "value", json_object);
  if (value != nullptr)
  {
    json_value* enabled = _wScheduleV2_Member(value, "enabled", json_boolean);
    if (enabled != nullptr && (uint8_t)(enabled->u.boolean != 0) != schedule->valueEnabled)
    {
      schedule->valueEnabled = enabled->u.boolean != 0;
      changed = true;
    }
    json_value* unit = _wScheduleV2_Member(value, "unit", json_string);
    if (unit != nullptr && strcmp(unit->u.string.ptr, schedule->unit) != 0)
    {
      if (_wScheduleV2_SetText(&schedule->unit, unit->u.string.ptr) != 0)
        return -3;
      changed = true;
    }
    struct
    {
      const char* member;
      double* setting;
    } numbers[] = {{"max", &schedule->maximum}, {"min", &schedule->minimum}};
    for (const auto& number : numbers)
    {
      int32_t status = 0;
      double given = _wScheduleV2_Finite(JSON_getDouble(value, number.member, *number.setting, &status));
      if (status == 0 && given != *number.setting)
      {
        *number.setting = given;
        changed = true;
      }
    }
  }
  if (!changed)
    return 1;
  return wScheduleV2_Save(schedule) == 0 ? 0 : -3;
}

/* ------------------------------------------------------------ items */

int32_t wScheduleV2_CreateItem(wScheduleV2* schedule, json_value* document, wScheduleV2Item** out, uint8_t fromFile)
{
  const char* idText = JSON_getString(document, "uuid", nullptr, nullptr);
  uuid id;
  wScheduleV2Item* existing = nullptr;
  if (idText != nullptr && uuid_Validate(idText) == 1 && uuid_Parse(&id, idText) == 0 &&
      wScheduleV2_GetItem(schedule, id.text, &existing) == 0)
  {
    if (out != nullptr)
      *out = existing;
    return 1;
  }
  wScheduleV2Item* item = nullptr;
  int32_t rc = wScheduleV2Item_Initialize(schedule, document, &item);
  if (rc < 0 || item == nullptr)
    return -1;
  wScheduleV2_AppendItem(schedule, item, fromFile);
  if (out != nullptr)
    *out = item;
  return 0;
}

int32_t wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t fromFile)
{
  if (LinkedList_AddLast(&schedule->items, item) != 0)
  {
    // Without a node the item cannot be kept; it must not leak either.
    VLOG_ERR(s_Tag, "wScheduleV2_AppendItem(%s): no memory", schedule->id.text);
    wScheduleV2Item_Dispose(item);
    return -1;
  }
  item->schedule = schedule;
  if (!fromFile)
  {
    item->needsSaving = 1;
    schedule->dirty = 1;
  }
  return 0;
}

int32_t wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t quiet)
{
  schedule->hasCurrent = 0;
  schedule->active = 0;
  schedule->currentItem = nullptr;
  schedule->secondsToStart = -1;
  schedule->secondsToEnd = -1;
  LinkedList_Remove(&schedule->items, item);
  if (!quiet)
    schedule->dirty = 1;
  return 0;
}

int32_t wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out)
{
  if (uuidText == nullptr)
    return 1;
  for (LinkedListNode* node = schedule->items.first; node != nullptr; node = node->next)
  {
    wScheduleV2Item* item = (wScheduleV2Item*)node->value;
    if (strcmp(item->id.text, uuidText) == 0)
    {
      if (out != nullptr)
        *out = item;
      return 0;
    }
  }
  return 1;
}

void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t state)
{
  for (int32_t i = 0; i < wScheduleV2_OutputCount; i++)
    if (name == nullptr || strcmp(schedule->outputs[i].name, name) == 0)
      schedule->outputs[i].state = state;
}

/* ------------------------------------------------------------ event log and evaluation */

int32_t wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int32_t event)
{
  if (schedule == nullptr)
    return -1;
  const char* name = event >= 0 && event < 7 ? wScheduleV2_EventStr[event] : wScheduleV2_EventStr[0];
  wString line;
  if (wString_Initialize(&line, 128) != 0)
    return -1;
  int32_t rc = wString_sprintf(&line, "%i,%u,%s,%s\r\n", 1, (unsigned)SystemTime(), name,
                               item != nullptr ? item->id.text : "NULL");
  wString path;
  if (rc == 0 && wString_Initialize(&path, 64) == 0)
  {
    rc = wString_sprintf(&path, "%s/%s.events", g_wScheduleV2_Folder, schedule->id.text);
    if (rc == 0)
      rc = wString_AppendToFile(&line, path.data, s_EventBudget);
    wString_Dispose(&path);
  }
  else if (rc == 0)
    rc = -1;
  wString_Dispose(&line);
  if (rc != 0)
    VLOG_WRN(s_Tag, "wScheduleV2_WriteEvent(%s): %s not logged: %i", schedule->id.text, name, rc);
  return rc;
}

void wScheduleV2_Work(wScheduleV2* schedule, uint64_t nowMS)
{
  if (schedule->nextWork == 0)
  {
    schedule->nextWork = nowMS + s_WorkIntervalMS;
    return;
  }
  if (nowMS < schedule->nextWork)
    return;
  if (schedule->disabled)
  {
    schedule->hasCurrent = 0;
    schedule->active = 0;
    schedule->currentItem = nullptr;
    schedule->secondsToStart = -1;
    schedule->secondsToEnd = -1;
    return;
  }
  int64_t now = (int64_t)(SystemTimeMS() / 1000);
  schedule->nextWork = nowMS + s_WorkIntervalMS;
  wScheduleV2_SetOutputName(schedule, nullptr, 0);

  for (LinkedListNode* node = schedule->items.first; node != nullptr;)
  {
    // The step may remove the item, and its node with it.
    LinkedListNode* next = node->next;
    wScheduleV2Item* item = (wScheduleV2Item*)node->value;
    wScheduleV2Item_Work(item, now, nowMS);
    wScheduleV2Item* current = schedule->currentItem;
    if (current == nullptr)
      schedule->currentItem = item;
    else if ((item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active) &&
             item->currentStart.epoch < current->currentStart.epoch)
      schedule->currentItem = item;
    if (item->state == wScheduleV2Item_State_Active)
      for (LinkedListNode* output = item->outputs.first; output != nullptr; output = output->next)
        wScheduleV2_SetOutputName(schedule, ((wScheduleV2ItemOutput*)output->value)->name, 1);
    if (item->state == wScheduleV2Item_State_Ended)
    {
      wScheduleV2_RemoveItem(schedule, item, 0);
      wScheduleV2Item_Dispose(item);
    }
    else if (item->needsSaving)
      schedule->dirty = 1;
    node = next;
  }

  schedule->outputMask = 0;
  for (int32_t i = 0; i < wScheduleV2_OutputCount; i++)
    if (schedule->outputs[i].state)
      schedule->outputMask |= (uint8_t)(1u << i);

  wScheduleV2Item* current = schedule->currentItem;
  if (current == nullptr)
  {
    schedule->hasCurrent = 0;
    schedule->active = 0;
    schedule->secondsToStart = -1;
    schedule->secondsToEnd = -1;
  }
  else
  {
    schedule->hasCurrent = 1;
    if (now < current->currentStart.epoch)
    {
      schedule->secondsToStart = current->currentStart.epoch - now;
      schedule->active = 0;
    }
    else
    {
      schedule->secondsToStart = 0;
      schedule->active = 1;
    }
    if (now < current->currentEnd.epoch)
      schedule->secondsToEnd = current->currentEnd.epoch - now;
    else
    {
      schedule->secondsToEnd = 0;
      schedule->active = 0;
    }
  }
  if (schedule->dirty)
    wScheduleV2_Save(schedule);
}
