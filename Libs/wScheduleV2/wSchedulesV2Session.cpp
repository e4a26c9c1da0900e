// The session "STRING(wSchedulesV2)": how the maker's apps list, read, create, change and delete
// schedules and list their items' occurrences. Requests arrive as jansson documents; a write is
// handed on as text to wSchedulesV2_ApplyWrite, which reads it with json-parser like the files.
#include "Libs/wScheduleV2/wSchedulesV2.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManagerSession.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "Libs/wScheduleV2/wScheduleV2ItemProcess.h"
#include "Libs/wString.h"

#include <jansson.h>

#include <cstring>

// Answers the requests that arrive at the manager's session. A request passes the checks on method
// type, decryption and rights, and is then sent either to a handler that works on the manager
// alone or, through a table, to one that works on the schedule named by its "uuid". Handlers put
// their answer in the reply and return 0, or set an error text there and return a negative code.
// They work directly on the manager's list of open schedules, so a deleted schedule is gone for
// the requests that follow.
static const char* const s_Tag = g_wSchedulesV2_Tag;
// The limit applies to each item, not to the whole answer: a schedule with three items can return
// up to 600 events by default.
static constexpr int32_t s_DefaultMax = 200;

// jansson hands over the text in pieces; 0 lets it go on, and -1 after a failed append stops the
// dump and makes it fail as a whole.
static int _AppendDump(const char* bytes, size_t count, void* data)
{
  return wString_Append((wString*)data, bytes, (uint32_t)count) == 0 ? 0 : -1;
}

// The compact text of a document in a wString (initialised here; the caller disposes it): 0, -1.
static int32_t _Dump(const json_t* document, wString* text)
{
  if (wString_Initialize(text, 256) != 0)
    return -1;
  // Without JSON_ENCODE_ANY jansson dumps only an object or an array, so a bare string or number
  // ends in -1.
  return json_dump_callback(document, _AppendDump, text, JSON_COMPACT) == 0 ? 0 : -1;
}

// Returning the code lets a caller set the reply and leave in one statement. json_string copies
// the text, so it need not outlive the call.
static int32_t _Error(json_t** reply, const char* text, int32_t code)
{
  *reply = json_string(text);
  return code;
}

// The schedule named by the request's "uuid": 0; -1 "Missing uuid"; -2 "Schedule not found" (the
// reply is set for both).
static int32_t _Schedule(wSchedulesV2* manager, json_t* request, json_t** reply, wScheduleV2** out)
{
  const char* id = JSON_getString(request, "uuid", nullptr, nullptr);
  if (id == nullptr)
    return _Error(reply, "Missing uuid", -1);
  if (wSchedulesV2_GetSchedule(manager, id, out) != 0)
    return _Error(reply, "Schedule not found", -2);
  return 0;
}

static int32_t _Discover(json_t** reply)
{
  *reply = json_pack("{s:s, s:i}", "name", "wSchedulesV2", "version", wScheduleV2_Version);
  return 0;
}

static int32_t _List(wSchedulesV2* manager, json_t** reply)
{
  // With no schedule open the answer is an empty array, not an error.
  json_t* list = json_array();
  for (LinkedListNode* node = manager->schedules.first; node != nullptr; node = node->next)
  {
    wScheduleV2* schedule = (wScheduleV2*)node->value;
    json_array_append_new(list, json_pack("{s:s, s:s}", "uuid", schedule->id.text, "name", schedule->name));
  }
  *reply = list;
  return 0;
}

// The schedule writes itself as text, which is parsed back into a jansson document for the reply.
// Items are included unless the request sets "items" to false.
static int32_t _Read(wSchedulesV2* manager, wScheduleV2* schedule, json_t* request, json_t** reply)
{
  uint8_t withItems = JSON_getBool(request, "items", 1, nullptr);
  wString text{};
  json_t* document = nullptr;
  if (wString_Initialize(&text, 1024) == 0)
  {
    if (wScheduleV2_GetData(schedule, withItems, &text) == 0)
      document = jansson_loadb(text.data, text.length, 0, nullptr);
    // The parsed document keeps its own copies of the strings, so the text can go before the
    // document is used.
    wString_Dispose(&text);
  }
  if (document == nullptr)
    return _Error(reply, "Failed to read schedule", -3);
  *reply = document;
  return 0;
}

static int32_t _Create(wSchedulesV2* manager, json_t* request, json_t** reply)
{
  const char* name = JSON_getString(request, "name", "Unnamed", nullptr);
  const char* id = JSON_getString(request, "uuid", nullptr, nullptr);
  char outputs[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1];
  // strncpy adds no terminator when a name fills the limit. The buffers are one byte longer than
  // that limit and zeroed here, so a name that is too long is cut and still ends in 0.
  memset(outputs, 0, sizeof outputs);
  json_t* given = json_object_get(request, "outputs");
  // A missing "outputs" or one that is not an array leaves all names empty, and entries beyond
  // wScheduleV2_OutputCount are ignored.
  for (size_t i = 0; json_is_array(given) && i < json_array_size(given) && i < wScheduleV2_OutputCount; i++)
  {
    const char* output = json_string_value(json_array_get(given, i));
    // An entry that is not a string leaves its own slot empty without shifting the later ones:
    // ["a", 5] fills slot 0 and leaves slot 1 empty.
    if (output != nullptr)
      strncpy(outputs[i], output, wScheduleV2_OutputNameMax);
  }
  wScheduleV2* schedule = nullptr;
  // Only a negative result is a failure. 1 means the uuid was already open, and the reply then
  // carries that schedule's existing name, not the requested one.
  if (wSchedulesV2_OpenOrCreate(manager, id, name, outputs, &schedule) < 0 || schedule == nullptr)
    return _Error(reply, "Failed to create schedule", -1);
  wScheduleV2_Save(schedule);
  *reply = json_pack("{s:s, s:s}", "uuid", schedule->id.text, "name", schedule->name);
  return 0;
}

static int32_t _Write(wSchedulesV2* manager, wScheduleV2* schedule, json_t* request, json_t** reply)
{
  wString text{};
  // The whole request is passed on as text, "uuid" included. The different failures of
  // wSchedulesV2_ApplyWrite all become -3 with one message.
  int32_t rc = _Dump(request, &text) == 0 ? wSchedulesV2_ApplyWrite(schedule, text.data) : -1;
  wString_Dispose(&text);
  if (rc != 0)
    return _Error(reply, "Failed to write schedule", -3);
  *reply = json_object();
  return 0;
}

// Once the removal succeeds the schedule is freed, so nothing after it may use the pointer. On
// refusal it stays open, which is why its id can still be logged.
static int32_t _Delete(wSchedulesV2* manager, wScheduleV2* schedule, json_t* request, json_t** reply)
{
  // A logic block reads the schedule on every tick; closing it under the block would leave the block
  // reading freed memory.
  if (wSchedulesV2_RemoveSchedule(manager, schedule) != 0)
  {
    VLOG_WRN(s_Tag, "wSchedulesV2_JSON_Received: delete of %s refused: a logic block uses it", schedule->id.text);
    return _Error(reply, "Schedule in use", -4);
  }
  *reply = json_object();
  return 0;
}

static int32_t _ItemEvents(wSchedulesV2* manager, wScheduleV2* schedule, json_t* request, json_t** reply)
{
  const char* from = JSON_getString(request, "from", nullptr, nullptr);
  const char* to = JSON_getString(request, "to", nullptr, nullptr);
  if (from == nullptr || to == nullptr)
    return _Error(reply, "Missing from/to", -3);
  // For example, 50 returns the first 50 events of each item, since the page index passed below is
  // 0.
  int32_t max = JSON_getInt(request, "max", s_DefaultMax, nullptr);
  // "item" narrows the listing to one item; an id that matches none gives an empty array rather
  // than an error.
  const char* only = JSON_getString(request, "item", nullptr, nullptr);
  json_t* list = json_array();
  for (LinkedListNode* node = schedule->items.first; node != nullptr; node = node->next)
  {
    wScheduleV2Item* item = (wScheduleV2Item*)node->value;
    if (only != nullptr && strcmp(item->id.text, only) != 0)
      continue;
    // A negative page size from outside would read as a huge one; it lists without pages instead.
    json_t* events = wScheduleV2Item_GetEvents(item, from, to, max > 0 ? (uint32_t)max : 0, 0, 0);
    // Null means a date text did not parse or the item has no repetition rule. The item is left
    // out, so an unreadable "from" yields an empty array with code 0.
    if (events == nullptr)
      continue;
    // "s:o" hands the events reference over to the new object, so it is not released here. "s:s"
    // does not accept null, hence the empty text for an item without a title.
    json_array_append_new(list, json_pack("{s:s, s:s, s:o}", "uuid", item->id.text, "title",
                                          item->title.data != nullptr ? item->title.data : "", "events", events));
  }
  // The level is checked first so that a long list is not turned into text when the message would
  // be dropped.
  if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
  {
    wString text{};
    if (_Dump(list, &text) == 0)
      VLOG_DBG(s_Tag, "wSchedulesV2_JSON_Received: item.events response: %s", text.data);
    wString_Dispose(&text);
  }
  *reply = list;
  return 0;
}

int32_t wSchedulesV2_JSON_Received(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  wSchedulesV2* manager = (wSchedulesV2*)owner;
  // The type must be checked before the method's text is read, because value.text is meaningful
  // only for a STRING.
  if (manager == nullptr || message == nullptr || message->method.type != ComValue_Type_STRING)
    return 0;
  const char* method = message->method.value.text;
  // Either kind of decryption is enough. A refused request gets no reply, only the log entry.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted)
  {
    VLOG_WRN(s_Tag, "wSchedulesV2_JSON_Received: %s refused: the request was not decrypted", method);
    return 0;
  }
  VLOG_DBG(s_Tag, "wSchedulesV2_JSON_Received: method = %s", method);
  // A schedule drives outputs as a point write does: the same rights, the sender's own or the
  // wildcard entry's for everyone.
  int32_t right = strcmp(method, "create") == 0   ? RIGHTS_POSITION_CONFIGURE
                  : strcmp(method, "write") == 0  ? RIGHTS_POSITION_WRITE
                  : strcmp(method, "delete") == 0 ? RIGHTS_POSITION_DELETE
                                                  : -1;
  // "list", for example, leaves right at -1 and skips this check, while "write" asks for the write
  // right. The check precedes the uuid lookup, so a sender without the right learns nothing about
  // which schedules exist.
  if (right >= 0 && !VirtualManagerSession_SenderMay(message, right))
  {
    VLOG_WRN(s_Tag, "wSchedulesV2_JSON_Received: %s refused: the sender lacks the right %c", method,
             g_Rights_Letters[right]);
    return _Error(reply, "Permission denied", -1);
  }
  // These three are matched before the table because they need no schedule that is already open.
  if (strcmp(method, "discover") == 0)
    return _Discover(reply);
  if (strcmp(method, "list") == 0)
    return _List(manager, reply);
  if (strcmp(method, "create") == 0)
    return _Create(manager, request, reply);
  // A new method that works on one schedule needs an entry here, and also one in the rights choice
  // above if it changes anything.
  static const struct
  {
    const char* method;
    int32_t (*handler)(wSchedulesV2*, wScheduleV2*, json_t*, json_t**);
  } s_OnSchedule[] = {{"read", _Read}, {"write", _Write}, {"delete", _Delete}, {"item.events", _ItemEvents}};
  for (const auto& entry : s_OnSchedule)
  {
    if (strcmp(method, entry.method) != 0)
      continue;
    wScheduleV2* schedule = nullptr;
    int32_t rc = _Schedule(manager, request, reply, &schedule);
    // When the lookup fails, _Schedule has already set the reply, so its code is returned
    // unchanged and the handler never sees a null schedule.
    return rc != 0 ? rc : entry.handler(manager, schedule, request, reply);
  }
  return 0;
}
