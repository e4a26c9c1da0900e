// The alarm registry: the stored definitions and their files, the evaluation task, the operations
// of the Alarm logic block and the "STRING(ALARMS)" session.
#include "Libs/Alarms/Alarms.h"

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/EventHooks.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManagerSession.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <jansson.h>

#include <cstring>
#include <string>

// Keeps the alarm definitions in one global registry and moves them between three users: files in
// a folder, a periodic task and callers that name an alarm by its id. Alarms_Initialize loads the
// files, then opens the session and starts the task. The task evaluates what is due and writes
// dirty definitions back at a limited rate, while session requests and logic block operations
// change definitions directly and leave the write to the task. Dynamic definitions are made and
// removed by their blocks; the others come from files and are edited or deleted through the
// session. An id doubles as a file name, so it is checked before a definition enters the list.
const char g_Alarms_Tag[] = "Alarms";
const char g_Alarms_SessionType[] = "00000000-0000-0000-0000-000000000000";
const char g_Alarms_Channel[] = "ALARMS";
const char g_Alarms_Folder[] = "alarms";
static const char* const s_Tag = g_Alarms_Tag;
// Used both to build a path and to pick the files to load, so what is saved is found again.
static const char s_Extension[] = ".alarm";

// Null until Alarms_Initialize has allocated the registry and again after Alarms_Dispose; the id
// lookups report that as -1.
Alarms* g_Alarms = nullptr;

/* ------------------------------------------------------------ ids and files */

int32_t Alarms_IsSafeID(const char* id)
{
  if (id == nullptr)
    return 0;
  size_t length = strlen(id);
  if (length == 0 || length > Alarms_IDMax)
    return 0;
  for (size_t i = 0; i < length; i++)
  {
    char c = id[i];
    // Plain ASCII ranges, independent of the locale. "pump-1_a" passes; "a/b" and "a.b" fail at
    // the separator and the dot.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok)
      return 0;
  }
  return 1;
}

static std::string _Alarms_PathOf(const char* id)
{
  // Gives "alarms/pump-1.alarm" for "pump-1". The id must have passed Alarms_IsSafeID; those in
  // the registry have, as both places that add to the list check it first.
  return std::string(g_Alarms_Folder) + "/" + id + s_Extension;
}

// jansson indents with spaces; our files indent one tab per level. With an indent of one space,
// the run of spaces that opens a line is its depth (line breaks inside texts are escaped).
static bool _Alarms_FileText(const json_t* document, std::string* out)
{
  char* text = jansson_dumps(document, JSON_INDENT(1));
  if (text == nullptr)
    return false;
  out->clear();
  const char* c = text;
  while (*c != '\0')
  {
    // Only the run at the start of a line is replaced: two leading spaces become two tabs. The
    // rest of the line is copied whole, so spaces after a colon or inside a text stay.
    while (*c == ' ')
    {
      out->push_back('\t');
      c++;
    }
    // The length includes the line break, which puts c at the start of the next line. The last
    // line has none and is taken up to the terminator.
    const char* end = strchr(c, '\n');
    size_t length = end != nullptr ? (size_t)(end - c) + 1 : strlen(c);
    out->append(c, length);
    c += length;
  }
  json_free_t release = nullptr;
  json_malloc_t allocate = nullptr;
  // The dump was allocated by jansson, so it goes back through the release function that jansson
  // is set up with and not through WAllocator.
  json_get_alloc_funcs(&allocate, &release);
  if (release != nullptr)
    release(text);
  return true;
}

// Only writes; the dirty mark is left to _Alarms_Save. A null definition has a null id and is
// refused with the unusable ones.
int32_t Alarms_SaveDefinition(const AlarmDefinition* definition)
{
  const char* id = AlarmDefinition_GetID(definition);
  if (Alarms_IsSafeID(id) != 1)
    return -1;
  json_t* document = AlarmDefinition_ToJSON(definition);
  std::string text;
  bool ok = document != nullptr && _Alarms_FileText(document, &text);
  // Reached with a null document as well, which json_decref accepts.
  json_decref(document);
  if (!ok)
    return -1;
  return File_WriteAllAtomic(_Alarms_PathOf(id).c_str(), text.data(), (uint32_t)text.size());
}

// A failed write keeps the definition dirty, so the next due save tries it again.
static bool _Alarms_Save(AlarmDefinition* definition)
{
  int32_t rc = Alarms_SaveDefinition(definition);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Alarms: Failed to save definition %s", AlarmDefinition_GetID(definition));
    VLOG_DBG(s_Tag, "Alarms_SaveDefinition: %i", rc);
    return false;
  }
  AlarmDefinition_ClearDirty(definition);
  return true;
}

// Returns the number of definitions that could not be written. One failure does not stop the
// others.
int32_t Alarms_SaveDirtyDefinitions(void)
{
  if (g_Alarms == nullptr)
    return 0;
  int32_t failed = 0;
  for (LinkedListNode* node = g_Alarms->definitions.first; node != nullptr; node = node->next)
  {
    AlarmDefinition* definition = (AlarmDefinition*)node->value;
    if (AlarmDefinition_IsDirty(definition) && !_Alarms_Save(definition))
      failed++;
  }
  // Stays set while a write has failed, which makes the task try again after its save interval.
  g_Alarms->dirty = failed > 0;
  return failed;
}

// Compares ids exactly, case included. The registry keeps ownership: the pointer is valid until
// the definition is removed or deleted.
AlarmDefinition* Alarms_FindDefinition(const char* id)
{
  if (g_Alarms == nullptr || id == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_Alarms->definitions.first; node != nullptr; node = node->next)
  {
    AlarmDefinition* definition = (AlarmDefinition*)node->value;
    if (strcmp(definition->id, id) == 0)
      return definition;
  }
  return nullptr;
}

// The id becomes a file name: anything that is no plain name (a path, "..", an empty text) could
// reach a file outside the folder.
static bool _Alarms_CheckID(const char* id, const char* where)
{
  if (Alarms_IsSafeID(id) == 1)
    return true;
  // The refused text can be of any length or null, so the log line takes 64 characters at most and
  // prints null as empty.
  VLOG_WRN(s_Tag, "%s: Refused definition id \"%.64s\": only letters, digits, \"-\" and \"_\" name a file", where,
           id != nullptr ? id : "");
  return false;
}

static void _Alarms_LoadFile(const FolderItem& item)
{
  json_error_t error;
  json_t* document = jansson_loadFile(item.path, 0, &error);
  // Catches both a file that does not parse, where the document is null, and one whose top level
  // is no object. Either is skipped without failing the load.
  if (!json_is_object(document))
  {
    VLOG_WRN(s_Tag, "Alarms: Skipped %s: %s (line %d)", item.name, error.text, error.line);
    json_decref(document);
    return;
  }
  // The file of a logic block's alarm stays on disk unloaded. It is read when the block creates
  // its alarm again, in Alarms_CreateDefinition.
  if (JSON_getBool(document, "dynamic", 0, nullptr))
  {
    json_decref(document);
    return;
  }
  // A file whose "id" is missing (or no text) is named by its file name: a random id would write a
  // second file and load once more at every start.
  if (!json_is_string(json_object_get(document, "id")))
  {
    // "pump-1.alarm" becomes "pump-1": the text is cut at the last dot, then to 255 characters.
    // The result still has to pass the id check below.
    std::string name(item.name);
    name = name.substr(0, name.rfind('.')).substr(0, 255);
    json_object_set_new(document, "id", json_string(name.c_str()));
  }
  const char* id = JSON_getString(document, "id", nullptr, nullptr);
  AlarmDefinition* definition = nullptr;
  if (!_Alarms_CheckID(id, "Alarms_LoadFromDisk") || AlarmDefinition_Create(document, &definition) != 0)
  {
    json_decref(document);
    return;
  }
  // The definition holds copies of its texts, so the document can go now; id points into it and
  // must not be used after this.
  json_decref(document);
  if (LinkedList_AddLast(&g_Alarms->definitions, definition) != 0)
  {
    AlarmDefinition_Dispose(definition);
    return;
  }
  VLOG_INF(s_Tag, "Alarms: Loaded definition %s", definition->id);
}

int32_t Alarms_LoadFromDisk(void)
{
  // Needs g_Alarms set, as the files are added straight to its list. A result of 0 says that the
  // folder could be read, not that each file in it was loaded.
  if (g_Alarms == nullptr)
    return -1;
  FolderIterator* iterator = (FolderIterator*)WAllocator_Alloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
  int32_t rc = iterator != nullptr && item != nullptr ? Folder_Open(iterator, g_Alarms_Folder) : -1;
  if (rc == 0)
  {
    for (; Folder_HasNext(iterator); Folder_Next(iterator))
    {
      // The continue still runs Folder_Next in the loop header, so a skipped entry cannot stall
      // the walk.
      if (Folder_ReadItem(iterator, item) != 0 || item->isDirectory || !strEndsWith(item->name, s_Extension))
        continue;
      _Alarms_LoadFile(*item);
    }
    Folder_Close(iterator);
  }
  WAllocator_Free(iterator);
  WAllocator_Free(item);
  return rc == 0 ? 0 : -1;
}

/* ------------------------------------------------------------ the task */

void Alarms_TaskFunc(StateMachineTask*, uint64_t now)
{
  Alarms* alarms = g_Alarms;
  // Limits the passes to one per Alarms_PassIntervalMS, however often the worker calls. nextPass
  // starts at 0, so the first call goes through.
  if (alarms == nullptr || now < alarms->nextPass)
    return;
  alarms->nextPass = now + Alarms_PassIntervalMS;
  // Zero means that no pass has run yet; the first one fixes the end of the grace time.
  if (alarms->conditionsFrom == 0)
    alarms->conditionsFrom = now + Alarms_PointsGraceMS;
  for (LinkedListNode* node = alarms->definitions.first; node != nullptr; node = node->next)
  {
    AlarmDefinition* definition = (AlarmDefinition*)node->value;
    if (now < AlarmDefinition_GetNextEvalTime(definition))
      continue;
    // A leaf whose point is not there yet is false, and a signed alarm restored from its file
    // would end on that. Definitions with a tree therefore wait. Their nextEval is not moved, so
    // they are evaluated at the first pass after the grace time. Those without a tree do not
    // depend on points and start at once.
    if (now < alarms->conditionsFrom && !definition->dynamic && definition->conditions != nullptr)
      continue;
    AlarmDefinition_Evaluate(definition, now);
    if (AlarmDefinition_IsDirty(definition))
      alarms->dirty = 1;
  }
  // Changes are gathered and written together, at most once per Alarms_SaveIntervalMS. The time
  // moves on after a failed save too, so a disk that refuses writes is not tried at every pass.
  if (alarms->dirty && now >= alarms->nextSave)
  {
    Alarms_SaveDirtyDefinitions();
    alarms->nextSave = now + Alarms_SaveIntervalMS;
  }
}

/* ------------------------------------------------------------ operations of logic blocks */

int32_t Alarms_CreateDefinition(json_t* json)
{
  // Returns 0, or -1 without a registry, -2 for null JSON, -3 without an id, -4 if the id is
  // taken, -6 if it cannot name a file, -5 if the definition cannot be built or added.
  if (g_Alarms == nullptr)
    return -1;
  if (json == nullptr)
    return -2;
  const char* id = JSON_getString(json, "id", nullptr, nullptr);
  if (id == nullptr)
    return -3;
  // Keeps a block from adding a second definition under an id in use: a lookup stops at the first
  // match and would not reach it.
  if (Alarms_FindDefinition(id) != nullptr)
    return -4;
  if (!_Alarms_CheckID(id, "Alarms_CreateDefinition"))
    return -6;
  // A block's alarm carries its state across restarts in its file: the stored document is the
  // base and the block's members go over it.
  json_t* merged = nullptr;
  if (JSON_getBool(json, "dynamic", 0, nullptr))
  {
    json_error_t error;
    json_t* stored = jansson_loadFile(_Alarms_PathOf(id).c_str(), 0, &error);
    // The second argument receives the members of the first, so stored becomes the merged
    // document. If the file holds "alarming" true and a counter of 3 and the block gives only a
    // new title, the alarm continues active with counter 3 under that title.
    if (json_is_object(stored) && JSON_update(json, stored) == 0)
      merged = stored;
    else
      json_decref(stored);
  }
  AlarmDefinition* definition = nullptr;
  // Without a usable file the block's JSON alone is the source. The new definition is not dirty,
  // so no file is written until something changes.
  int32_t rc = AlarmDefinition_Create(merged != nullptr ? merged : json, &definition);
  // Only the merged document is ours to release; json stays the caller's.
  json_decref(merged);
  if (rc != 0)
    return -5;
  if (LinkedList_AddLast(&g_Alarms->definitions, definition) != 0)
  {
    AlarmDefinition_Dispose(definition);
    return -5;
  }
  return 0;
}

// 0 and the definition; -1 no registry; -2 null id; -3 not found.
static int32_t _Alarms_Lookup(const char* id, AlarmDefinition** out)
{
  // The codes stay apart here because Alarms_RemoveDefinition and Alarms_SetState pass them on as
  // they are.
  if (g_Alarms == nullptr)
    return -1;
  if (id == nullptr)
    return -2;
  *out = Alarms_FindDefinition(id);
  return *out != nullptr ? 0 : -3;
}

// For the operations that answer -2 for any id they cannot use.
static int32_t _Alarms_Find(const char* id, AlarmDefinition** out)
{
  int32_t rc = _Alarms_Lookup(id, out);
  // Folds -3 (not found) into -2 and lets 0 and -1 through.
  return rc < -1 ? -2 : rc;
}

int32_t Alarms_RemoveDefinition(const char* id)
{
  AlarmDefinition* definition = nullptr;
  int32_t rc = _Alarms_Lookup(id, &definition);
  if (rc != 0)
    return rc;
  // Only a block's own definitions can go this way; one loaded from a file gives -4 and is deleted
  // through the session.
  if (!AlarmDefinition_IsDynamic(definition))
    return -4;
  // Blocks go at stop before the registry does: what changed since the last save would be lost.
  if (AlarmDefinition_IsDirty(definition))
    _Alarms_Save(definition);
  // The file is kept on purpose of the merge in Alarms_CreateDefinition: it carries the life cycle
  // over to the next time the block creates this alarm.
  LinkedList_Remove(&g_Alarms->definitions, definition);
  AlarmDefinition_Dispose(definition);
  return 0;
}

int32_t Alarms_SetState(const char* id, uint8_t state)
{
  AlarmDefinition* definition = nullptr;
  int32_t rc = _Alarms_Lookup(id, &definition);
  if (rc != 0)
    return rc;
  // Only stores the value; the task acts on it at the definition's next evaluation. No write
  // becomes due here, since a new state alone does not make the definition dirty.
  AlarmDefinition_SetState(definition, state);
  return 0;
}

// Sign, Unsign, Block, Unblock: 0, or -2 when not found or refused; the registry then has a write due.
static int32_t _Alarms_Change(const char* id, int32_t (*change)(AlarmDefinition*))
{
  AlarmDefinition* definition = nullptr;
  int32_t rc = _Alarms_Find(id, &definition);
  if (rc != 0)
    return rc;
  if (change(definition) != 0)
    return -2;
  // The operation marked only the definition, and the task looks at that mark after evaluating it.
  // Marking the registry makes the write due without waiting for the evaluation.
  g_Alarms->dirty = 1;
  return 0;
}

// An answer of -2 can mean an unknown id as well as an alarm that is not active.
int32_t Alarms_Sign(const char* id)
{
  return _Alarms_Change(id, AlarmDefinition_Sign);
}
int32_t Alarms_Unsign(const char* id)
{
  return _Alarms_Change(id, AlarmDefinition_Unsign);
}
int32_t Alarms_Block(const char* id)
{
  return _Alarms_Change(id, AlarmDefinition_Block);
}
int32_t Alarms_Unblock(const char* id)
{
  return _Alarms_Change(id, AlarmDefinition_Unblock);
}

int32_t Alarms_SetDelay(const char* id, uint32_t ms)
{
  AlarmDefinition* definition = nullptr;
  int32_t rc = _Alarms_Find(id, &definition);
  if (rc != 0)
    return rc;
  // Makes no write due; the new delay reaches the file with the next save of this definition.
  AlarmDefinition_SetDelay(definition, ms);
  return 0;
}

int32_t Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, uint32_t* counter)
{
  AlarmDefinition* definition = nullptr;
  int32_t rc = _Alarms_Find(id, &definition);
  if (rc != 0)
    return rc;
  // A caller passes null for what it does not need. On an error none of the outputs is written.
  if (alarming != nullptr)
    *alarming = AlarmDefinition_IsAlarming(definition);
  if (isSigned != nullptr)
    *isSigned = AlarmDefinition_IsSigned(definition);
  if (blocked != nullptr)
    *blocked = AlarmDefinition_IsBlocked(definition);
  if (counter != nullptr)
    *counter = AlarmDefinition_GetCounter(definition);
  return 0;
}

int32_t Alarms_GetRemainingDelay(const char* id, uint64_t now, uint64_t* remaining)
{
  AlarmDefinition* definition = nullptr;
  int32_t rc = _Alarms_Find(id, &definition);
  if (rc != 0)
    return rc;
  // now has to come from the clock that the task's now comes from, since the delay's start was
  // taken from that.
  if (remaining != nullptr)
    *remaining = AlarmDefinition_GetRemainingDelay(definition, now);
  return 0;
}

/* ------------------------------------------------------------ the session */

static int32_t _Alarms_Error(json_t** reply, const char* text)
{
  *reply = json_string(text);
  // The code of a refusal that comes with a text. The early exits of Alarms_JSONMessageReceived
  // return the same -1 but leave reply unset.
  return -1;
}

static int32_t _Alarms_Ok(json_t** reply)
{
  *reply = json_pack("{s:b}", "ok", 1);
  return 0;
}

static int32_t _Alarms_List(json_t** reply)
{
  json_t* items = json_array();
  if (items == nullptr)
    return -1;
  // Relies on the caller having checked g_Alarms. An entry that cannot be converted is left out
  // and the rest of the list is still sent.
  for (LinkedListNode* node = g_Alarms->definitions.first; node != nullptr; node = node->next)
  {
    AlarmDefinition* definition = (AlarmDefinition*)node->value;
    json_t* entry = AlarmDefinition_ToListJSON(definition);
    if (entry == nullptr)
    {
      VLOG_ERR(s_Tag, "Alarms_JSONMessageReceived: Failed to convert definition %s to JSON", definition->id);
      continue;
    }
    json_array_append_new(items, entry);
  }
  *reply = items;
  return 0;
}

static int32_t _Alarms_Delete(AlarmDefinition* definition, json_t** reply)
{
  if (AlarmDefinition_IsDynamic(definition))
    return _Alarms_Error(reply, "Dynamic definitions cannot be deleted");
  // A definition that went while its file stayed would come back at the next start: the cloud
  // must hear that the delete did not happen. A file that is gone already is as deleted as it gets.
  std::string path = _Alarms_PathOf(definition->id);
  // Both tests are needed: removal also fails for a definition whose file was not there, and that
  // must not block the delete.
  if (File_Remove(path.c_str()) != 0 && File_Exist(path.c_str()) == 1)
  {
    VLOG_ERR(s_Tag, "Alarms: Failed to delete the file of definition %s", definition->id);
    return _Alarms_Error(reply, "Failed to delete definition file");
  }
  // Memory goes last, when the file can no longer bring the definition back. The caller's pointer
  // is dead after this.
  LinkedList_Remove(&g_Alarms->definitions, definition);
  AlarmDefinition_Dispose(definition);
  return _Alarms_Ok(reply);
}

static int32_t _Alarms_Write(AlarmDefinition* definition, json_t* request, json_t** reply)
{
  if (AlarmDefinition_IsDynamic(definition))
    return _Alarms_Error(reply, "Dynamic definitions are read-only");
  if (AlarmDefinition_UpdateFromJSON(definition, request) != 0)
    return _Alarms_Error(reply, "Update failed");
  g_Alarms->dirty = 1;
  *reply = AlarmDefinition_ToJSON(definition);
  // The reply is the whole definition after the update, so the sender sees which of its members
  // were taken over.
  return 0;
}

int32_t Alarms_JSONMessageReceived(void*, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  if (message == nullptr || reply == nullptr || g_Alarms == nullptr)
    return -1;
  // One of the two decryptions must have taken place; a message that arrived in plain form is
  // dropped without a reply.
  if (!message->cryptography.AES_Decrypted && !message->cryptography.RSA_Decrypted)
  {
    VLOG_WRN(s_Tag, "Alarms_JSONMessageReceived: Message not decrypted!");
    return -1;
  }
  // The text may be read only if the type says that there is one.
  if (message->method.type != ComValue_Type_STRING)
    return -1;
  const char* method = message->method.value.text;
  VLOG_DBG(s_Tag, "Alarms_JSONMessageReceived: method = %s", method);
  // A list names no definition, so it is answered before the steps that need an id.
  if (strcmp(method, "list") == 0)
    return _Alarms_List(reply);

  // The chain at the end takes whatever is left as "unblock". A method added here needs its own
  // branch there, or it would unblock the alarm.
  static const char* const s_ByID[] = {"read", "write", "delete", "sign", "unsign", "block", "unblock"};
  bool known = false;
  for (const char* name : s_ByID)
    known = known || strcmp(method, name) == 0;
  if (!known)
    return -1;
  // Changing, acknowledging or blocking an alarm is a change like a point write, under the same
  // rights: the sender's own, or the wildcard entry's for everyone.
  if (strcmp(method, "read") != 0)
  {
    // "delete" asks for the delete right, the other changing methods for the write right. The test
    // comes before the id is looked up, so the refusal is the same for known and unknown ids.
    int32_t right = strcmp(method, "delete") == 0 ? RIGHTS_POSITION_DELETE : RIGHTS_POSITION_WRITE;
    if (!VirtualManagerSession_SenderMay(message, right))
    {
      VLOG_WRN(s_Tag, "Alarms_JSONMessageReceived: %s refused: the sender lacks the right %c", method,
               g_Rights_Letters[right]);
      return _Alarms_Error(reply, "Permission denied");
    }
  }
  const char* id = JSON_getString(request, "id", nullptr, nullptr);
  if (id == nullptr)
    return _Alarms_Error(reply, "Missing id");
  AlarmDefinition* definition = Alarms_FindDefinition(id);
  if (definition == nullptr)
    return _Alarms_Error(reply, "Definition not found");

  if (strcmp(method, "read") == 0)
  {
    *reply = AlarmDefinition_ToJSON(definition);
    return 0;
  }
  if (strcmp(method, "write") == 0)
    return _Alarms_Write(definition, request, reply);
  if (strcmp(method, "delete") == 0)
    return _Alarms_Delete(definition, reply);
  if (strcmp(method, "sign") == 0)
  {
    // Signing is the one of the four that can refuse an existing definition; the others fail only
    // for null, which is excluded above.
    if (AlarmDefinition_Sign(definition) != 0)
      return _Alarms_Error(reply, "Cannot sign: alarm is not active");
  }
  else if (strcmp(method, "unsign") == 0)
    AlarmDefinition_Unsign(definition);
  else if (strcmp(method, "block") == 0)
    AlarmDefinition_Block(definition);
  else
    AlarmDefinition_Unblock(definition);
  // Makes the write due at once, as in _Alarms_Change.
  g_Alarms->dirty = 1;
  return _Alarms_Ok(reply);
}

/* ------------------------------------------------------------ start and stop */

// The session ends with the core's when the cloud network goes first: forget it then.
static int32_t _Alarms_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook*, void*)
{
  // The owner test ignores events of other sessions. Without the reset, Alarms_Dispose would write
  // to a session that is gone and unspawn it again.
  if (eventId == wComSession_Event_Disposed && hooks != nullptr && g_Alarms != nullptr &&
      hooks->owner == g_Alarms->session)
    g_Alarms->session = nullptr;
  return 0;
}

int32_t Alarms_Initialize(void)
{
  // Returns 1 if the registry exists already, -1 without memory and otherwise 0. A failing folder,
  // load, session or task is only logged, and the registry runs with what it has.
  if (g_Alarms != nullptr)
    return 1;
  Alarms* alarms = (Alarms*)WAllocator_Calloc(sizeof(Alarms));
  if (alarms == nullptr)
    return -1;
  LinkedList_Initialize(&alarms->definitions);
  // Has to be set before the load, which finds the registry through this pointer.
  g_Alarms = alarms;
  if (Folder_CreateRecursive(g_Alarms_Folder) < 0)
    VLOG_ERR(s_Tag, "Alarms_Initialize: Folder_CreateRecursive(%s) failed", g_Alarms_Folder);
  int32_t rc = Alarms_LoadFromDisk();
  if (rc != 0)
    VLOG_ERR(s_Tag, "Alarms_LoadFromDisk: %i", rc);

  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, g_Alarms_Channel, 0);
  wComSession* session = nullptr;
  rc = VoroCore_SpawnSession(&channel, g_Alarms_SessionType, &session);
  if (rc != 0 || session == nullptr)
    VLOG_ERR(s_Tag, "Alarms_Initialize: VoroCore_SpawnSession failed: %i", rc != 0 ? rc : -2);
  else
  {
    // The session is opened after the load, so its first "list" already shows the stored
    // definitions.
    session->owner = alarms;
    session->jsonCallback = Alarms_JSONMessageReceived;
    EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, nullptr, _Alarms_SessionEvent);
    alarms->session = session;
  }
  alarms->task = StateMachineWorker_CreateTask(alarms, Alarms_TaskFunc, s_Tag, nullptr);
  if (alarms->task == nullptr)
    VLOG_ERR(s_Tag, "Alarms_Initialize: StateMachineWorker_CreateTask failed: %i", -3);
  return 0;
}

void Alarms_Dispose(void)
{
  Alarms* alarms = g_Alarms;
  if (alarms == nullptr)
    return;
  // Must come first: it walks the list that is emptied next, and finds it through g_Alarms.
  Alarms_SaveDirtyDefinitions();
  while (alarms->definitions.count > 0)
    AlarmDefinition_Dispose((AlarmDefinition*)LinkedList_RemoveFirst(&alarms->definitions));
  LinkedList_Dispose(&alarms->definitions);
  if (alarms->task != nullptr)
    StateMachineWorker_DeleteTask(alarms->task);
  alarms->task = nullptr;
  wComSession* session = alarms->session;
  // Cleared before the session is unspawned, so that a disposed event raised by that finds no
  // match in _Alarms_SessionEvent.
  alarms->session = nullptr;
  if (session != nullptr)
  {
    session->owner = nullptr;
    // Detached first, so the session has no way left to call into a registry that is being taken
    // down.
    session->jsonCallback = nullptr;
    VoroCore_UnSpawnSession(session);
  }
  // Reset only now, because the session's hook may still read it during the unspawn, and before
  // the memory is freed, so that it does not point to freed memory.
  g_Alarms = nullptr;
  WAllocator_Free(alarms);
}
