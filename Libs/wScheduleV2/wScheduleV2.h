// wScheduleV2: one named calendar schedule. It owns a list of items (wScheduleV2Item.h), eight named
// outputs that its running items switch on, and value settings for the clients. The schedule
// manager (wSchedulesV2.h) owns the open schedules and calls the work step on every visit of its
// task; once a second the step runs the items, works out the outputs, the current item and the
// seconds to its start and end, and rewrites "Schedules/<uuid>.json" when something changed. Item
// events are appended to "Schedules/<uuid>.events". Logic blocks read the results.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

#include <cstdint>

struct wSchedulesV2;
struct wScheduleV2Item;
struct wString;
struct _json_value;
typedef struct _json_value json_value;

#define wScheduleV2_OutputCount 8
#define wScheduleV2_OutputNameMax 32
#define wScheduleV2_Version 2

// Event numbers (the items' own, wScheduleV2Item_Event_*), named for the event log.
extern const char* const wScheduleV2_EventStr[7];
extern const char g_wScheduleV2_Folder[]; // "Schedules"

struct wScheduleV2Output
{
  uint8_t state; // 1 while an active item names the output
  char name[wScheduleV2_OutputNameMax + 1]; // empty: the output has no name
};

struct wScheduleV2
{
  wSchedulesV2* manager;
  uuid id;        // its text names the files and the schedule in requests
  char* filePath; // "Schedules/<uuid>.json"
  char* name;
  uint8_t valueEnabled;
  char* unit;
  double maximum;
  double minimum;
  LinkedList items; // wScheduleV2Item, in document order, owned
  uint8_t dirty;
  uint8_t disabled; // set from outside; stops the evaluation
  uint64_t nextWork; // monotonic ms; 0 until the first work call
  uint8_t hasCurrent;
  uint8_t active;
  wScheduleV2Item* currentItem; // running or next; null when none
  int64_t secondsToStart;       // -1 without a current item; 0 while it runs
  int64_t secondsToEnd;         // -1 without a current item; 0 once its end has passed
  uint8_t outputMask;           // bit i: state of output i
  wScheduleV2Output outputs[wScheduleV2_OutputCount];
  // Logic blocks reading the schedule on every tick (wSchedulesV2_Hold). While any holds it, the
  // session's "delete" is refused, so a block never reads a freed schedule.
  uint32_t readers;
};

// Life. outputNames may be null (all outputs unnamed); uuidText and name may be null. 0; -1 no
// memory; -2 the stored document cannot be used (nothing kept, the file left as it is).
int32_t wScheduleV2_Initialize(wSchedulesV2* manager, const char* uuidText, const char* name,
                               const char outputNames[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1],
                               wScheduleV2** out);
// Disposes every item and frees the record; does not save.
void wScheduleV2_Dispose(wScheduleV2* schedule);

// Files. Load: wScheduleV2_Read's result; -1 no memory; -2 the file is missing; -3 not valid JSON;
// -4 the file exists but cannot be read; -5 a "version" above 2.
int32_t wScheduleV2_Load(wScheduleV2* schedule);
// -2 a "version" above 2; 1 the document needs saving; 0. Takes "uuid" only when it agrees with the
// identity the schedule was opened under (the file's name), and the "value" settings.
int32_t wScheduleV2_Read(wScheduleV2* schedule, json_value* document, uint8_t fromFile);
// Replaces the file as one step (a power cut leaves the old or the new document). 0; -1 no memory;
// -2 the document cannot be built; -3 the file cannot be written (the dirty flag stays set).
int32_t wScheduleV2_Save(wScheduleV2* schedule);
// Appends the compact schedule document; the items only when withItems is 1. 0, -1 no memory.
int32_t wScheduleV2_GetData(wScheduleV2* schedule, uint8_t withItems, wString* text);
// Name and value settings of a write request: -2 "version" is not 2; 1 nothing changed; 0 a change
// was saved; -3 saving failed.
int32_t wScheduleV2_SetData(wScheduleV2* schedule, json_value* document);

// Items. CreateItem: 1 and the existing item when the document's "uuid" names one already here
// (unchanged); -1 the document is refused; 0 and the new item, appended.
int32_t wScheduleV2_CreateItem(wScheduleV2* schedule, json_value* document, wScheduleV2Item** out, uint8_t fromFile);
int32_t wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t fromFile);
// Unlinks the item (the caller disposes it) and forgets the current item; not quiet: dirty.
int32_t wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t quiet);
// 0 and the item, 1 when none has that uuid text.
int32_t wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out);
// Sets the state of every output with that name (of all outputs for null).
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t state);

// Appends "1,<wall seconds>,<event name>,<item uuid or NULL>\r\n" to the event log: 0, or the
// append's negative result.
int32_t wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int32_t event);

// The evaluation, once a second on the monotonic clock; wall time from SystemTimeMS.
void wScheduleV2_Work(wScheduleV2* schedule, uint64_t nowMS);
