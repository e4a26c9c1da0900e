// The replay service: its JSON session, the catalogue of series and the list of streaming sessions.
#include "Libs/Replay/Replay.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Replay/ReplaySession.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <jansson.h>

#include <cstring>

// Serves the catalogue of time series as JSON and owns the list of streaming sessions. Requests
// enter at Replay_MessageReceived, which answers from the series' headers and meta data or makes a
// ReplaySession; from then on the viewer talks to that session directly and Replay_Work steps it.
// Everything hangs on g_Replay, which the event hook and the task test before use. A session that
// ends on the network's side is only marked in the hook and is freed later by Replay_Work or
// Replay_Dispose.
const char g_Replay_Tag[] = "Replay";
const char g_Replay_SessionType[] = "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff";
const char g_Replay_Channel[] = "Replay";
static const char* const s_Tag = g_Replay_Tag;

// Null while the service does not exist. Replay_Initialize sets it before it makes the session and
// the task, and Replay_Dispose clears it last.
Replay* g_Replay = nullptr;

/* ------------------------------------------------------------ the catalogue */

static void _Replay_AddSeriesFields(json_t* entry, TimeSeries* series)
{
  char unit[ReplaySession_UnitMax + 1];
  // The text goes through a local buffer because the unit in the header need not end with a NUL.
  ReplaySession_UnitText(series, unit);
  json_object_set_new(entry, "start", json_integer((json_int_t)series->start));
  json_object_set_new(entry, "end", json_integer((json_int_t)TimeSeries_GetEndTime(series)));
  json_object_set_new(entry, "interval", json_integer((json_int_t)series->interval));
  json_object_set_new(entry, "type", json_integer((json_int_t)series->type));
  json_object_set_new(entry, "unit", json_string(unit));
}

// Builds the entry in full before appending it, so a skipped series leaves the array untouched.
// The entry is owned here until json_array_append_new takes it over.
int32_t Replay_CatalogEntry(const char* uuidText, const char* name, const char* description, json_t* items)
{
  if (uuidText == nullptr || name == nullptr || name[0] == '\0' || items == nullptr)
    return 1;
  json_t* entry = json_object();
  if (entry == nullptr)
    return 1;
  // A series someone holds open is read where it is; any other is opened for its header only.
  TimeSeries* shared = nullptr;
  bool read = false;
  if (TimeSeriesRegistry_Find(uuidText, &shared) == 0 && shared != nullptr)
  {
    _Replay_AddSeriesFields(entry, shared);
    read = true;
  }
  else
  {
    // A record on the stack, not entered in the registry: it serves for reading the header and is
    // disposed before the block ends.
    TimeSeries series;
    memset(&series, 0, sizeof series);
    int32_t rc = TimeSeries_Initialize(&series, uuidText, nullptr, nullptr);
    if (rc == 0)
    {
      _Replay_AddSeriesFields(entry, &series);
      read = true;
    }
    // A positive code means the series is not usable as an entry but was still initialized, so it
    // is disposed too; only a negative code leaves nothing to dispose.
    if (rc >= 0)
      TimeSeries_Dispose(&series);
  }
  if (!read)
  {
    json_decref(entry);
    return 1;
  }
  json_object_set_new(entry, "id", json_string(uuidText));
  // jansson returns null for text that is not valid UTF-8, and json_object_set_new then leaves the
  // key out; the entry itself is still listed.
  json_object_set_new(entry, "name", json_string(name));
  if (description != nullptr && description[0] != '\0')
    json_object_set_new(entry, "description", json_string(description));
  double x = 0.0, y = 0.0;
  // The key is present only when a placement is stored, so a viewer can tell "not placed" from a
  // placement at 0, 0.
  if (TimeSeriesMeta_GetInsights(uuidText, &x, &y) == 0)
    json_object_set_new(entry, "insights", json_pack("{s:f,s:f}", "x", x, "y", y));
  json_array_append_new(items, entry);
  return 0;
}

// Drops the result on purpose: a series that cannot be listed is passed over and the enumeration
// goes on.
static void _Replay_EnumerateEntry(const char* uuidText, const char* name, const char* description, void* user)
{
  Replay_CatalogEntry(uuidText, name, description, (json_t*)user);
}

/* ------------------------------------------------------------ streaming sessions */

// The sessions end with the core's (the cloud network disposes its device): forget them then, so
// nothing is sent through a freed record.
static int32_t _Replay_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  if (eventId != wComSession_Event_Disposed || hooks == nullptr || g_Replay == nullptr)
    return 0;
  // The service's own JSON session has gone. With the pointer cleared, Replay_Dispose does not
  // unspawn it a second time.
  if (hooks->owner == g_Replay->session)
  {
    g_Replay->session = nullptr;
    return 0;
  }
  // Only marks the record and does not free it here, because the hook may run while other code is
  // still using the session.
  for (LinkedListNode* node = g_Replay->sessions.first; node != nullptr; node = node->next)
  {
    ReplaySession* session = (ReplaySession*)node->value;
    if (session->session == hooks->owner)
    {
      // ReplaySession_Dispose skips the unspawn when this is null, and
      // ReplaySession_BinaryReceived and the sender lookup stop at it.
      session->session = nullptr;
      // The next pass ends it: its series are released there.
      session->heartbeatDeadline = 1;
      break;
    }
  }
  return 0;
}


// The list owns the session on return; callers use the pointer but must not dispose of it.
ReplaySession* Replay_NewSession(const ComValue* remote)
{
  if (g_Replay == nullptr)
    return nullptr;
  ReplaySession* session = nullptr;
  int32_t rc = ReplaySession_Initialize(remote, &session);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Replay_NewSession: Failed to initialize replay session: %i", rc);
    return nullptr;
  }
  if (LinkedList_AddLast(&g_Replay->sessions, session) != 0)
  {
    VLOG_ERR(s_Tag, "Replay_NewSession: Failed to initialize replay session: %i", -2);
    ReplaySession_Dispose(&session);
    return nullptr;
  }
  // Hooked only once the session is in the list, since _Replay_SessionEvent finds the record by
  // walking that list.
  EventHooks_HookEvent(&session->session->hooks, wComSession_Event_Disposed, nullptr, _Replay_SessionEvent);
  return session;
}

void Replay_Work(StateMachineTask* task, uint64_t now)
{
  if (g_Replay == nullptr)
    return;
  for (LinkedListNode* node = g_Replay->sessions.first; node != nullptr; node = node->next)
  {
    ReplaySession* session = (ReplaySession*)node->value;
    if (ReplaySession_Work(session, now) == 1)
    {
      // Logged before the dispose, because the id text lives inside the record.
      VLOG_DBG(s_Tag, "Replay: session %s expired", ReplaySession_GetID(session));
      LinkedList_Remove(&g_Replay->sessions, session);
      ReplaySession_Dispose(&session);
      // The node the loop stands on has just been removed, so its next pointer may no longer be
      // read. Further expired sessions wait for the following passes, one per pass.
      return;
    }
  }
}

/* ------------------------------------------------------------ the JSON session */

// The series uuid of a request in the lower-case text the files and the registry are named by; a
// text that is no uuid would name some other path.
static int32_t _Replay_RequestID(json_t* request, uuid* id)
{
  const char* text = json_string_value(json_object_get(request, "id"));
  if (text == nullptr || text[0] == '\0')
    return -1;
  if (uuid_Validate(text) != 1 || uuid_Parse(id, text) != 0)
    return -2;
  return 0;
}

// Shared by both insights methods. The negative codes of _Replay_RequestID choose the error text,
// while the method itself answers -1 for every failure.
static int32_t _Replay_Insights(json_t* request, json_t** reply, bool store)
{
  uuid id;
  int32_t rc = _Replay_RequestID(request, &id);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Replay: %s without a valid id (%i)", store ? "SetInsights" : "ClearInsights", rc);
    *reply = json_string(rc == -1 ? "Missing id" : "Invalid id");
    return -1;
  }
  if (store)
  {
    // json_number_value yields 0.0 for a missing key or a value that is no number, so a request
    // without "y" stores y = 0.
    double x = json_number_value(json_object_get(request, "x"));
    double y = json_number_value(json_object_get(request, "y"));
    rc = TimeSeriesMeta_SetInsights(id.text, x, y);
  }
  else
    rc = TimeSeriesMeta_ClearInsights(id.text);
  // Only negative codes count as failures; a positive one is still answered with ok.
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "Replay: TimeSeriesMeta_%sInsights(%s): %i", store ? "Set" : "Clear", id.text, rc);
    *reply = json_string(store ? "Failed to store insights placement" : "Failed to clear insights placement");
    return -1;
  }
  *reply = json_pack("{s:b}", "ok", 1);
  return 0;
}

static int32_t _Replay_List(json_t** reply)
{
  json_t* items = json_array();
  if (items == nullptr)
    return -1;
  // The result is only logged: whatever was collected, even an empty array, is sent as the list.
  int32_t rc = TimeSeriesMeta_EnumerateAll(_Replay_EnumerateEntry, items);
  // No folder "TS" yet: no series either.
  if (rc != 0)
    VLOG_DBG(s_Tag, "Replay: TimeSeriesMeta_EnumerateAll: %i", rc);
  *reply = json_pack("{s:o}", "items", items);
  return 0;
}

// On a null argument, an undecrypted message or a method that is not a string it returns -1
// without setting *reply; the failures after that put a text there.
int32_t Replay_MessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  if (message == nullptr || reply == nullptr)
    return -1;
  // Either kind of decryption is enough. The test stands before the method is read, so even
  // "Discover" is refused in clear.
  if (!message->cryptography.AES_Decrypted && !message->cryptography.RSA_Decrypted)
  {
    VLOG_WRN(s_Tag, "Replay_JSONMessageReceived: Message not decrypted!");
    ComMessage_Print("Replay_JSONMessageReceived: Message not decrypted!", message);
    return -1;
  }
  if (message->method.type != ComValue_Type_STRING)
    return -1;
  const char* method = message->method.value.text;
  if (strcmp(method, "Discover") == 0)
  {
    *reply = json_pack("{s:s,s:i}", "name", "Replay", "version", 1);
    return 0;
  }
  if (strcmp(method, "List") == 0)
    return _Replay_List(reply);
  if (strcmp(method, "SetInsights") == 0)
    return _Replay_Insights(request, reply, true);
  if (strcmp(method, "ClearInsights") == 0)
    return _Replay_Insights(request, reply, false);
  if (strcmp(method, "NewSession") == 0)
  {
    // The requester's address becomes the remote of the new session, so its frames go to whoever
    // sent this message.
    ReplaySession* session = Replay_NewSession(&message->src);
    if (session == nullptr)
    {
      *reply = json_string("Failed to start replay session");
      return -1;
    }
    *reply = json_pack("{s:s}", "id", ReplaySession_GetID(session));
    return 0;
  }
  *reply = json_string("Unknown method");
  return -1;
}

/* ------------------------------------------------------------ start and stop */

int32_t Replay_Initialize(void)
{
  if (g_Replay != nullptr)
    return 1;
  Replay* replay = (Replay*)WAllocator_Calloc(sizeof(Replay));
  if (replay == nullptr)
    return -1;
  LinkedList_Initialize(&replay->sessions);
  // Published before the session is spawned, as _Replay_SessionEvent does nothing while g_Replay
  // is null.
  g_Replay = replay;
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, g_Replay_Channel, 0);
  wComSession* session = nullptr;
  int32_t rc = VoroCore_SpawnSession(&channel, g_Replay_SessionType, &session);
  if (rc != 0 || session == nullptr)
    VLOG_ERR(s_Tag, "Replay_Initialize: VoroCore_SpawnSession failed: %i", rc != 0 ? rc : -2);
  else
  {
    // The owner and callback are set before the session is stored, and Replay_Dispose clears both
    // before it unspawns.
    session->owner = replay;
    session->jsonCallback = Replay_MessageReceived;
    EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, nullptr, _Replay_SessionEvent);
    replay->session = session;
  }
  replay->task = StateMachineWorker_CreateTask(replay, Replay_Work, s_Tag, nullptr);
  if (replay->task == nullptr)
    VLOG_ERR(s_Tag, "Replay_Initialize: StateMachineWorker_CreateTask failed: %i", -3);
  return 0;
}

// Takes things down in the reverse order of their use: the task first, so that no further pass
// steps a session being freed, then the streaming sessions, then the JSON session and at last the
// record.
void Replay_Dispose(void)
{
  Replay* replay = g_Replay;
  if (replay == nullptr)
    return;
  if (replay->task != nullptr)
    StateMachineWorker_DeleteTask(replay->task);
  replay->task = nullptr;
  while (replay->sessions.count > 0)
  {
    // Taken out of the list before it is disposed, so a disposed event raised by the unspawn finds
    // no record to mark.
    ReplaySession* session = (ReplaySession*)LinkedList_RemoveFirst(&replay->sessions);
    ReplaySession_Dispose(&session);
  }
  LinkedList_Dispose(&replay->sessions);
  wComSession* session = replay->session;
  // Cleared before the unspawn, so that the hook cannot match this session while it is being taken
  // down.
  replay->session = nullptr;
  if (session != nullptr)
  {
    session->owner = nullptr;
    session->jsonCallback = nullptr;
    VoroCore_UnSpawnSession(session);
  }
  g_Replay = nullptr;
  WAllocator_Free(replay);
}
