// Peripheral: one input or output of the I/O board as the controller knows it (a digital or analog
// channel, the board's real-time clock, its RGB light). The board link makes one record per index the
// board reports and works them; this module owns the record, its settings file "/PIO/<index>.pio" in
// the board's file system (whose bytes are also the "Peripheral" message body), the per-type settings
// in their byte and JSON forms, and the tables of per-type operations. A type or direction number
// from outside is checked against the tables before anything is looked up by it.
#pragma once

#include "Libs/ComValue.h"

#include <cstdint>

struct Buffer;
struct HWFS;
struct Peripheral;
struct VirtualDevice;
struct VirtualPoint;
struct wComSession;
struct json_t;

enum
{
  PERIPHERAL_TYPE_NONE = 0,
  PERIPHERAL_TYPE_DATA = 1,
  PERIPHERAL_TYPE_DIGITAL_INPUT = 2,
  PERIPHERAL_TYPE_DIGITAL_OUTPUT = 3,
  PERIPHERAL_TYPE_DIGITAL_INTERNAL = 4,
  PERIPHERAL_TYPE_ANALOG_INPUT = 5,
  PERIPHERAL_TYPE_ANALOG_OUTPUT = 6,
  PERIPHERAL_TYPE_ANALOG_INTERNAL = 7,
  PERIPHERAL_TYPE_SERIAL = 8,
  PERIPHERAL_TYPE_RGB = 9,
  PERIPHERAL_TYPE_RTC = 10,
  PERIPHERAL_TYPE_COUNT = 11,

  PERIPHERAL_DIRECTION_MWSW = 0,
  PERIPHERAL_DIRECTION_MRSW = 1, // an input: the board writes, the controller reads
  PERIPHERAL_DIRECTION_MWSR = 2, // an output: the controller writes, the board reads
  PERIPHERAL_DIRECTION_COUNT = 3,

  PERIPHERAL_SYNC_NONE = 0,
  PERIPHERAL_SYNC_WAITING = 1,
  PERIPHERAL_SYNC_DONE = 2,

  PERIPHERAL_NAME_MAX = 32,
  PERIPHERAL_RECORD_VERSION = 3,
  // The board's flags byte: configured in the most significant bit, enabled in the next.
  PERIPHERAL_FLAG_CONFIGURED = 0x80,
  PERIPHERAL_FLAG_ENABLED = 0x40,
  PERIPHERAL_HEADER_MAX = 50,
  PERIPHERAL_RECORD_MAX = 106,
  PERIPHERAL_FILE_READ_MAX = 114,
};

extern const char* const Peripheral_Type_Names[PERIPHERAL_TYPE_COUNT];
extern const char* const Peripheral_Direction_Names[PERIPHERAL_DIRECTION_COUNT];
// The value type of each type's point.
extern const uint8_t Peripheral_ComValueType[PERIPHERAL_TYPE_COUNT];
// Room reserved for each type's settings when a record is encoded.
extern const uint8_t Peripheral_Function_FileSize[PERIPHERAL_TYPE_COUNT];

// What a peripheral uses of the board link that owns it. The board link keeps one and hands it to
// every peripheral it makes, so this module does not depend on the link's own record.
struct Peripheral_Hardware
{
  int32_t role;          // 1 master (the controller), anything else slave
  HWFS* fileSystem;      // holds the "/PIO" files
  wComSession* session;  // the board session the settings exchange goes on
  VirtualDevice* device; // the board's point-model device, or none
  void* owner;           // the board link record, handed back to registerPeripheral
  // 1 when a peripheral of the same index is listed (nothing added), else the list's result (0).
  int32_t (*registerPeripheral)(void* owner, Peripheral* peripheral);
  // Rebuilds the board device's description after a record changed; may be none.
  void (*refreshVirtualData)(void* owner);
};

// The part of the record that is stored and exchanged with the board.
struct Peripheral_Settings
{
  uint64_t saveTime; // wall-clock ms of the last change; 0 never
  uint8_t type;
  uint8_t id;        // the channel number within its type on the board
  uint8_t direction;
  uint8_t configured; // 0 or 1
  uint8_t enabled;    // 0 or 1
  char name[PERIPHERAL_NAME_MAX + 1];
  uint32_t logInterval; // handed to the point
};

struct Peripheral
{
  Peripheral_Hardware* hardware; // not owned
  uint16_t index;
  int32_t syncState; // PERIPHERAL_SYNC_*
  ComValue localValue;
  ComValue remoteValue;
  uint64_t nextValueTime; // monotonic ms of the next value message; 0 with the next one
  Peripheral_Settings settings;
  void* object;       // the per-type object, owned; none for types without operations
  uint8_t objectType; // the type the object was made for
  uintptr_t owner;    // token of the logic block that owns the peripheral; 0 none
  VirtualPoint* point; // on the hardware's device, or none
  uint8_t isRTC;       // the name is "INT/RTC"
  uint8_t remoteReceived;
  // The work step runs on every pass: a missing point is reported once, not on each of them.
  uint8_t pointMissingLogged;
};

/* Per-type operation tables, indexed by type; an empty entry means the step is skipped. Index them
   only with a type below PERIPHERAL_TYPE_COUNT. */
typedef int32_t (*Peripheral_InitFn)(Peripheral* peripheral, void** object);
// 0; -1 version byte missing (RGB and RTC: also a wrong version); -2 another version; -3 cut short.
typedef int32_t (*Peripheral_ReadFn)(void* object, Buffer* buffer);
// 0; -1 the buffer is full.
typedef int32_t (*Peripheral_WriteFn)(void* object, Buffer* buffer);
typedef int32_t (*Peripheral_WorkFn)(void* object, uint64_t nowMS);
typedef void (*Peripheral_DisposeFn)(void** object);
typedef json_t* (*Peripheral_ToJSONFn)(const void* object);
// Appends the settings in their written form from the JSON, with defaults for what it lacks.
typedef int32_t (*Peripheral_FromJSONFn)(const json_t* settings, Buffer* buffer);

extern const Peripheral_InitFn Peripheral_Functions_Init[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_ReadFn Peripheral_Functions_Read[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_WriteFn Peripheral_Functions_Write[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_WorkFn Peripheral_Functions_Work[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_DisposeFn Peripheral_Functions_Dispose[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_ToJSONFn Peripheral_Functions_ToJSON[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_FromJSONFn Peripheral_Functions_FromJSON[PERIPHERAL_TYPE_COUNT];

/* Construction. */
// 0 loaded, 1 created; -1 no memory or no record; -2 initialisation failed (logged).
int32_t Peripheral_InitializePtr(Peripheral_Hardware* hardware, uint16_t index, Peripheral** out);
// Loads the file, or writes a new one from the empty record. 0 loaded, 1 created; -1 no record or
// no hardware; -3 the new file could not be written.
int32_t Peripheral_Initialize(Peripheral* peripheral, Peripheral_Hardware* hardware, uint16_t index);
// Destroys the point on the hardware's device, then frees the per-type object.
void Peripheral_Dispose(Peripheral* peripheral);
void Peripheral_DisposePtr(Peripheral** peripheral);

/* The file. */
// 0; -1 open failed; -2 read failed or short; -3 header unreadable; -4 type outside the table;
// -5 direction outside the table.
int32_t Peripheral_Load(Peripheral* peripheral);
// 0; -1 open or write failed; -2 encoding failed (the file is then left as it was).
int32_t Peripheral_Save(Peripheral* peripheral);

/* The record encoding. */
// Appends version 3, the header and the settings: 0; -1 the type's Write failed; -2 the header
// did not fit.
int32_t Peripheral_BuildBuffer(Peripheral* peripheral, Buffer* buffer);
// Reads a header, leaving the cursor at the settings: 0; -1 no version byte; -2 a version other
// than 2 or 3; -3 to -7 saveTime, type, id, direction or flags missing; -8 a name without
// terminator; -9 logInterval missing; -10 a type outside the table; -11 a direction outside it.
int32_t Peripheral_ReadBuffer(Buffer* buffer, Peripheral_Settings* settings);

/* Types. */
// Makes the per-type object match the type and loads the settings into it; the record's type field
// is left to the caller. 0; -1 Init failed; -2 Read failed; -3 a type outside the table.
int32_t Peripheral_SetupType(Peripheral* peripheral, uint8_t type, Buffer* settings);
// 0; -1 Init failed; -2 save failed; -3 a type or direction outside the tables.
int32_t Peripheral_Setup(Peripheral* peripheral, uint8_t id, uint8_t type, uint8_t direction, const char* name);
// Table lookups that stay inside the tables: 0 (or "" and NONE) for anything unknown.
uint8_t Peripheral_Type_FromName(const char* name);
uint8_t Peripheral_Direction_FromName(const char* name);
const char* Peripheral_Type_ToName(uint32_t type);
const char* Peripheral_Direction_ToName(uint32_t direction);
uint8_t Peripheral_GetComValueType(uint32_t type);

/* The point. */
// Creates, recreates or destroys the point on the hardware's device to match enabled, name, unit
// and logInterval; only on a master whose hardware has a device. 0, or the point model's error.
int32_t Peripheral_SyncVirtualPoint(Peripheral* peripheral);
