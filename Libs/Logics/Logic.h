// One logic application (a ".logic" document of version 3) or one page of an InlinePage block: the
// blocks of the document's "block" array, created and wired in order and worked in that order on
// every pass of the application's own task; once a period (1 s) the pass is a tick, on which the
// once-per-tick blocks work too. The LOGIC model's create callback (the logic service) makes the
// top-level applications; a page has no task and runs inside its outer application's pass.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

#include <cstdint>

struct json_t;
struct Logics;
struct LogicBlock;
struct VirtualDevice;

struct Logic
{
  Logics* container;      // gives the storage folder; a page has its outer application's
  VirtualDevice* device;  // the LOGIC device point blocks publish on; null for a page
  Logic* parent;          // the outer application of a page; null at top level
  ::uuid uuid;            // lower-case; the nil uuid for a page
  json_t* document;       // one reference held
  int32_t tickCounter;    // ticks so far
  double period;          // seconds; a page takes its parent's
  double nextTick;        // monotonic seconds; 0 at creation, so the first pass is tick 1
  double storageInterval; // seconds between deferred block-storage writes; a page takes its parent's
  uint8_t enabled;
  wString name;
  char* fullName; // built on first request and kept
  StateMachineTask* task; // none for a page
  LinkedList blocks;      // of LogicBlock, owned, in document order
  char* storageFolder;    // copied at creation from the container (a page: its parent)
};

// The storage folder of a container. The container module points this at its own; the default
// answers "storage", the folder it always creates.
typedef const char* (*Logic_StorageFolderFn)(const Logics* container);
extern Logic_StorageFolderFn g_Logic_StorageFolderOf;

// 0; -1 no memory; -3 the document is not a valid application (logged "Failed to read Logics
// application! Errorcode: %i"); -6 the task cannot be created. A top-level application takes its
// uuid from the document's "id" in lower case; when that is no uuid it takes its device's id (so the
// LOGIC model always finds it by its device), and a random uuid only without a device.
int32_t Logic_Initialize(Logics* container, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                         Logic** out);
// Disposes every block in order (their dirty storage is written), deletes the task, frees the record.
// The device is not touched. Null is fine.
void Logic_Dispose(Logic* application);

// The task step: ticks when the next tick is due (now + period), then Logic_Work.
void Logic_TaskWork(StateMachineTask* task, uint64_t nowMS);
// One pass over every block with the same now (seconds) and tick (-1 between ticks).
void Logic_Work(Logic* application, double now, int32_t tick);
// Wires the inputs of every block from the document, in order; may run again at any time. 0.
int32_t Logic_ConnectBlocks(Logic* application);
int32_t Logic_ConnectBlock(Logic* application, LogicBlock* block);

// Lookups; null when none.
LogicBlock* Logic_GetBlock(Logic* application, uint32_t id);
LogicBlock* Logic_GetBlockByUUID(Logic* application, const char* uuidText);
// The instance of the first block of that type whose constant "Name" equals name.
void* Logic_GetBlockByTypeAndName(Logic* application, uint32_t type, const char* name);
// "<parent's full name>/<name>" for a page, the name at top level; kept for the application's life.
const char* Logic_GetFullName(Logic* application);

// The block's storage file: a new reference, or null when absent or unreadable.
json_t* Logic_GetBlockStorage(Logic* application, const char* blockUUID);
// Written indented with one tab per level. 0; -1 the write failed (logged at DBG).
int32_t Logic_SetBlockStorage(Logic* application, const char* blockUUID, const json_t* storage);
