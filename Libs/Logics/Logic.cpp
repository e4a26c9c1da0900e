/*
 * Builds an application from its JSON document, wires its blocks together and runs them.
 * Logic_Initialize goes through fixed stages: identity and name, then the blocks, then the wiring
 * and last the task, so the first pass meets a finished application. Wiring stores the address of
 * a source's output in the destination's input field; from then on values pass between blocks by
 * plain reads during Logic_Work, with no copying step. Blocks borrow their JSON from the document
 * and reach their storage files through the application's folder, so both have to outlive them.
 */
#include "Libs/Logics/Logic.h"

#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>

static const char s_Tag[] = "Logics";

static const char* _Logic_DefaultStorageFolder(const Logics* container)
{
  return "storage";
}

Logic_StorageFolderFn g_Logic_StorageFolderOf = _Logic_DefaultStorageFolder;

// ---------------------------------------------------------------------------------------------
// Creation

// Only a top-level application takes an id. The LOGIC model finds an application by its device's
// id, which the point model always holds as lower-case uuid text: an "id" that is no uuid (a name,
// a uuid with trailing text) or another uuid than the device's would leave an application that
// "delete" can never stop, so the device's id wins.
static void _Logic_ReadID(Logic* application)
{
  const char* text = json_string_value(json_object_get(application->document, "id"));
  uuid parsed;
  bool valid = text != nullptr && uuid_Validate(text) == 1 && uuid_Parse(&parsed, text) == 0;
  // With a device, its id is taken either way; the comparison just decides whether to log. An
  // absent "id" counts as a mismatch.
  if (application->device != nullptr)
  {
    if (!valid || uuid_Compare(&parsed, &application->device->id) != 0)
      VLOG_WRN(s_Tag, "Logic id \"%s\" is not its device's; taking %s", text != nullptr ? text : "",
               application->device->id.text);
    uuid_Copy(&application->uuid, &application->device->id);
  }
  else if (valid)
    uuid_Copy(&application->uuid, &parsed);
  else
    uuid_Generate(&application->uuid);
}

// 0; -1 no document; -2 not version 3; -4 enabled without "block".
static int32_t _Logic_Read(Logic* application)
{
  json_t* document = application->document;
  if (!json_is_object(document))
    return -1;
  json_t* version = json_object_get(document, "version");
  // An absent version counts as 0 and a non-integer one, such as "3" or 3.0, as -1, so both fail
  // the test like a wrong number.
  if ((version == nullptr ? 0 : json_is_integer(version) ? json_integer_value(version) : -1) != 3)
    return -2;
  if (application->parent != nullptr)
  {
    application->period = application->parent->period;
    application->storageInterval = application->parent->storageInterval;
  }
  else
    _Logic_ReadID(application);
  json_t* enabled = json_object_get(document, "enabled");
  application->enabled = json_is_boolean(enabled) ? (json_is_true(enabled) ? 1 : 0) : 1;
  const char* name = json_string_value(json_object_get(document, "name"));
  wString_Set(&application->name, name != nullptr ? name : "NoName!");
  if (application->enabled && !json_is_array(json_object_get(document, "block")))
    return -4;
  return 0;
}

// An element that fails to load is skipped and the rest still load; inputs that name it are later
// passed over by Logic_ConnectBlock.
static void _Logic_ReadBlocks(Logic* application)
{
  json_t* blocks = json_object_get(application->document, "block");
  if (!json_is_array(blocks))
  {
    VLOG_DBG(s_Tag, "Logic_ReadBlocks(%s) no blocks", application->uuid.text);
    return;
  }
  size_t index;
  json_t* element;
  json_array_foreach(blocks, index, element)
  {
    LogicBlock* block = nullptr;
    if (LogicBlock_Initialize(application, element, &block) != 0)
      continue;
    // Until the list holds the block nothing else owns it, so a failed append disposes it here.
    if (LinkedList_AddLast(&application->blocks, block) != 0)
      LogicBlock_Dispose(block);
  }
}

// Releases what a partly built application holds (blocks included), never the device.
static void _Logic_Release(Logic* application)
{
  // Blocks go first because their dispose writes dirty storage through storageFolder, and their
  // element, inputs and constants point into document. They go in document order, so an input may
  // by then point into a freed instance: a block's Dispose must not read its inputs.
  while (application->blocks.count > 0)
    LogicBlock_Dispose((LogicBlock*)LinkedList_RemoveFirst(&application->blocks));
  LinkedList_Dispose(&application->blocks);
  if (application->task != nullptr)
    StateMachineWorker_DeleteTask(application->task);
  if (application->document != nullptr)
    json_decref(application->document);
  wString_Dispose(&application->name);
  WAllocator_Free(application->fullName);
  WAllocator_Free(application->storageFolder);
  WAllocator_Free(application);
}

int32_t Logic_Initialize(Logics* container, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                         Logic** out)
{
  Logic* application = (Logic*)WAllocator_Calloc(sizeof(Logic));
  if (application == nullptr)
    return -1;
  application->container = container;
  application->device = device;
  application->parent = parent;
  application->document = document != nullptr ? json_incref(document) : nullptr;
  application->period = 1.0;
  application->storageInterval = 60.0;
  uuid_Clear(&application->uuid);
  LinkedList_Initialize(&application->blocks);
  // The folder has to be set before _Logic_ReadBlocks, since a type's Initialize may already load
  // its stored values.
  const char* folder = parent != nullptr ? parent->storageFolder : g_Logic_StorageFolderOf(container);
  application->storageFolder = strdup_(folder != nullptr ? folder : "storage");
  // This name is provisional: _Logic_Read replaces it with the document's "name" or with
  // "NoName!".
  if (wString_Initialize(&application->name, 16) != 0 || application->storageFolder == nullptr ||
      wString_Set(&application->name, name != nullptr ? name : "NotSetYet") != 0)
  {
    _Logic_Release(application);
    return -1;
  }
  int32_t rc = _Logic_Read(application);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to read Logics application! Errorcode: %i", rc);
    _Logic_Release(application);
    return -3;
  }
  // The blocks are all created before the wiring starts, because an input may name a block further
  // down the document: block 1 can take its value from block 5.
  _Logic_ReadBlocks(application);
  Logic_ConnectBlocks(application);
  if (parent == nullptr)
  {
    application->task = StateMachineWorker_CreateTask(application, Logic_TaskWork, "Logic", application->uuid.text);
    if (application->task == nullptr)
    {
      Logic_Dispose(application);
      return -6;
    }
  }
  if (out != nullptr)
    *out = application;
  return 0;
}

void Logic_Dispose(Logic* application)
{
  if (application == nullptr)
    return;
  _Logic_Release(application);
}

// ---------------------------------------------------------------------------------------------
// Wiring

int32_t Logic_ConnectBlock(Logic* application, LogicBlock* destination)
{
  size_t index;
  json_t* connection;
  // jansson gives a null or non-array value the size 0, so a block without inputs passes straight
  // through. Connections that fail do not change the result; they are logged or passed over.
  json_array_foreach(destination->inputs, index, connection)
  {
    const char* type = json_string_value(json_object_get(connection, "type"));
    const char* input = json_string_value(json_object_get(connection, "name"));
    const char* output = json_string_value(json_object_get(connection, "output"));
    json_t* sourceID = json_object_get(connection, "block");
    // The range is checked before the cast, as 4294967297 would otherwise wrap to 1 and connect to
    // block 1.
    if (type == nullptr || input == nullptr || output == nullptr || !json_is_integer(sourceID) ||
        json_integer_value(sourceID) < 0 || json_integer_value(sourceID) > (json_int_t)UINT32_MAX)
      continue;
    LogicBlock* source = Logic_GetBlock(application, (uint32_t)json_integer_value(sourceID));
    if (source == nullptr)
      continue;
    void** slot = nullptr;
    // The one "type" serves both lookups, so the input and the output have to answer to the same
    // type.
    if (LogicBlock_GetInput(destination, type, input, &slot) != 1 || slot == nullptr)
    {
      VLOG_ERR(s_Tag,
               "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)",
               output, source->id, input, destination->id);
      continue;
    }
    void* address = nullptr;
    // A failed lookup clears the slot, so wiring again does not keep an address from an earlier
    // run.
    if (LogicBlock_GetOutput(source, type, output, &address) == 1)
      *slot = address;
    else
    {
      VLOG_ERR(s_Tag,
               "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)",
               output, source->id, input, destination->id);
      *slot = nullptr;
    }
  }
  return 0;
}

int32_t Logic_ConnectBlocks(Logic* application)
{
  for (LinkedListNode* node = LinkedList_GetFirstNode(&application->blocks); node != nullptr; node = node->next)
    Logic_ConnectBlock(application, (LogicBlock*)node->value);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Running

void Logic_Work(Logic* application, double now, int32_t tick)
{
  // The order shapes the data: a block sees what the blocks before it put out in this pass, but
  // what the blocks after it left from an earlier one. A feedback loop therefore lags by at least
  // one pass.
  for (LinkedListNode* node = application->blocks.first; node != nullptr; node = node->next)
    LogicBlock_Work((LogicBlock*)node->value, now, tick);
}

void Logic_TaskWork(StateMachineTask* task, uint64_t nowMS)
{
  Logic* application = (Logic*)task->context;
  if (application == nullptr)
    return;
  double now = (double)nowMS / 1000.0;
  int32_t tick = -1;
  // With a period of 1 s, a pass at 10.3 ticks and makes the next tick due at 11.3. If the
  // following pass comes as late as 13.0, it is one tick and the next is due at 14.0.
  if (application->nextTick <= now)
  {
    // From this pass, not from the previous tick: a late pass never brings a burst of ticks.
    application->nextTick = now + application->period;
    application->tickCounter++;
    tick = application->tickCounter;
  }
  Logic_Work(application, now, tick);
}

// ---------------------------------------------------------------------------------------------
// Lookups

LogicBlock* Logic_GetBlock(Logic* application, uint32_t id)
{
  // With duplicate ids the first in document order wins, so a later one cannot be wired as a
  // source.
  for (LinkedListNode* node = application->blocks.first; node != nullptr; node = node->next)
  {
    LogicBlock* block = (LogicBlock*)node->value;
    if (block->id == id)
      return block;
  }
  return nullptr;
}

LogicBlock* Logic_GetBlockByUUID(Logic* application, const char* uuidText)
{
  if (uuidText == nullptr)
    return nullptr;
  for (LinkedListNode* node = application->blocks.first; node != nullptr; node = node->next)
  {
    LogicBlock* block = (LogicBlock*)node->value;
    if (strcmp(block->uuid.text, uuidText) == 0)
      return block;
  }
  return nullptr;
}

void* Logic_GetBlockByTypeAndName(Logic* application, uint32_t type, const char* name)
{
  if (name == nullptr)
    return nullptr;
  for (LinkedListNode* node = application->blocks.first; node != nullptr; node = node->next)
  {
    LogicBlock* block = (LogicBlock*)node->value;
    json_t* value = nullptr;
    // LogicBlock_GetConstant looks in "persistent" before "constant", so a persistent "Name" is
    // the one compared. A name that is not a string is no match.
    if (block->type == type && LogicBlock_GetConstant(block, "Name", &value) != 0 && json_is_string(value) &&
        strcmp(json_string_value(value), name) == 0)
      return block->instance;
  }
  return nullptr;
}

// The parent's full name is built first, by recursion: a page "Pump" inside "House" gives
// "House/Pump". If the copy cannot be allocated, the plain name is returned and the next call
// tries again.
const char* Logic_GetFullName(Logic* application)
{
  if (application->fullName == nullptr)
  {
    std::string full = application->parent != nullptr
                         ? std::string(Logic_GetFullName(application->parent)) + "/" + application->name.data
                         : std::string(application->name.data);
    application->fullName = strdup_(full.c_str());
  }
  return application->fullName != nullptr ? application->fullName : application->name.data;
}

// ---------------------------------------------------------------------------------------------
// Block storage files

static std::string _Logic_StoragePath(const Logic* application, const char* blockUUID)
{
  const char* folder = application != nullptr && application->storageFolder != nullptr ? application->storageFolder
                                                                                        : "storage";
  return std::string(folder) + "/" + blockUUID + ".json";
}

json_t* Logic_GetBlockStorage(Logic* application, const char* blockUUID)
{
  if (blockUUID == nullptr)
    return nullptr;
  json_error_t error;
  // The error details are dropped: an absent file and a broken one both come back as null.
  return jansson_loadFile(_Logic_StoragePath(application, blockUUID).c_str(), 0, &error);
}

int32_t Logic_SetBlockStorage(Logic* application, const char* blockUUID, const json_t* storage)
{
  if (blockUUID == nullptr || storage == nullptr)
    return -1;
  std::string path = _Logic_StoragePath(application, blockUUID);
  int32_t rc = DefinitionEngine_WriteDocument(path.c_str(), storage, 1);
  // Each writer code becomes -1. The calling block then keeps its dirty mark, so the write stays
  // pending.
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "jansson_dump_file(%s): %i", path.c_str(), rc);
    return -1;
  }
  return 0;
}
