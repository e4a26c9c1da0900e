// The function-block interface: every block of a logic application, whatever its type, is one
// LogicBlock record reached only through the four operations its type installs. The block families
// register their types here by number and name (the type registry is the engine's type switch);
// the application (Logic) creates, wires and works the records. Blocks read their constants and
// keep values across restarts in block storage through the helpers below.
#pragma once

#include "Libs/uuid.h"

#include <cstdint>

struct json_t;
struct Logic;
struct LogicBlock;

// The connection value types. An input and an output connect only when both are asked for with
// the same text: "BOOL" slots point to one byte 0 or 1, "DEC" to a double, "STRING" to a wString,
// "CARRIER_LINE" and "NETWORK_LINE" to the link records of the communication blocks.
#define LOGICBLOCK_TYPE_BOOL "BOOL"
#define LOGICBLOCK_TYPE_DEC "DEC"
#define LOGICBLOCK_TYPE_STRING "STRING"
#define LOGICBLOCK_TYPE_CARRIER_LINE "CARRIER_LINE"
#define LOGICBLOCK_TYPE_NETWORK_LINE "NETWORK_LINE"

// The operations a type installs. Names and type texts compare exactly.
// 1 and the address of the named output held in the instance; 0 when the type has no such output.
typedef uint8_t (*LogicBlock_GetOutputPtrFn)(void* instance, const char* type, const char* name, void** out);
// 1 and the address of the named input slot (a pointer to the connected output, null unconnected).
typedef uint8_t (*LogicBlock_GetInputPtrFn)(void* instance, const char* type, const char* name, void*** out);
// now: monotonic seconds, the same for every block of one pass; tick: the tick number, -1 between ticks.
typedef void (*LogicBlock_WorkFn)(void* instance, double now, int32_t tick);
// Releases what the instance owns (points, peripherals, files, service references) and the instance.
typedef void (*LogicBlock_DisposeFn)(void* instance);
// The type's Initialize: allocates the instance (its first member points back to the record),
// installs the four operations, clears every input slot, reads its constants, may set the period.
// 0, or a negative code (-1 when the instance cannot be allocated).
typedef int32_t (*LogicBlock_InitializeFn)(LogicBlock* block, void** instance);

struct LogicBlock
{
  uint8_t storageDirty; // set by every storage write, cleared once the file is written
  uint8_t saveNow;      // the last storage write's argument: write on the next pass
  Logic* application;   // the application or page that owns the block
  json_t* element;      // the block's element of the document's "block" array (borrowed)
  json_t* inputs;       // "input" or null (borrowed)
  json_t* constants;    // "constant" or null (borrowed)
  json_t* persistent;   // "persistent" or null (borrowed); takes precedence over "constant"
  json_t* storage;      // loaded or created on first use; one reference owned
  double nextSave;      // monotonic seconds of the earliest deferred storage write; 0 at creation
  ::uuid uuid;          // names the storage file
  uint32_t id;          // unique within the application; connections name their source by it
  uint32_t type;
  int32_t period; // 0: works on every pass; N > 0: only on ticks that are multiples of N
  void* instance; // the type's own state, owned by the type
  LogicBlock_GetOutputPtrFn GetOutputPtr;
  LogicBlock_GetInputPtrFn GetInputPtr;
  LogicBlock_WorkFn Work;
  LogicBlock_DisposeFn Dispose;
};

// The type registry. The 76 block types are fixed (number and name); a family installs the
// Initialize of each type it builds, once, before the first application loads. A number outside
// the table, or one whose type nobody registered, fails its blocks with "Failed to load".
struct LogicBlockType
{
  uint32_t type;
  const char* name; // "DecimalInput", "Math", ...
  LogicBlock_InitializeFn initialize; // null while not registered
};

// 0; 1 when it replaced another Initialize; -1 no Initialize; -2 the number is no block type;
// -3 the name is not that type's.
int32_t LogicBlockType_Register(uint32_t type, const char* name, LogicBlock_InitializeFn initialize);
// Clears the type's Initialize (tests put back what they replaced). 0; -2 no such type.
int32_t LogicBlockType_Unregister(uint32_t type);
// The table entry, registered or not; null when the number or name is no block type.
const LogicBlockType* LogicBlockType_Find(uint32_t type);
const LogicBlockType* LogicBlockType_FindByName(const char* name);

// The engine side.
// 0 and the new record; -1 no memory; -2 "id", "type" or "uuid" missing or mistyped, the type
// unknown or unregistered, or its Initialize failed. Logs "Loaded" or "Failed to load" under "Logics".
int32_t LogicBlock_Initialize(Logic* application, json_t* element, LogicBlock** out);
// The type's answer; 0 when the record has no such operation or no instance.
uint8_t LogicBlock_GetOutput(LogicBlock* block, const char* type, const char* name, void** out);
uint8_t LogicBlock_GetInput(LogicBlock* block, const char* type, const char* name, void*** out);
// One pass: the storage flush, the period gate, the type's Work.
void LogicBlock_Work(LogicBlock* block, double now, int32_t tick);
// Calls the type's Dispose, writes storage that is still dirty (a stop, an update or a reboot
// keeps the last changes), drops the storage object and frees the record. Null is fine.
void LogicBlock_Dispose(LogicBlock* block);
// Writes the storage object now when it is dirty. 0 written or nothing to write; -1 the write failed
// (the flags stay).
int32_t LogicBlock_FlushStorage(LogicBlock* block);

// Constants: 2 found in "persistent", 1 in "constant", 0 absent (out untouched, so callers
// preset their default).
int32_t LogicBlock_GetConstant(LogicBlock* block, const char* name, json_t** out);
// Integer, real, or a string that is wholly a decimal number ("" reads 0.0).
int32_t LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* name, double* out);
// true, false, an integer or real above 0 is true; strings fail.
int32_t LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* name, uint8_t* out);
// Integer (low 32 bits) or real (truncated toward zero).
int32_t LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* name, uint32_t* out);
// Strings only; the text belongs to the document.
int32_t LogicBlock_GetConstant_STRING(LogicBlock* block, const char* name, const char** out);

// Block storage: one JSON object per block in "<storage folder>/<block uuid>.json".
// 0 and a borrowed value; -1 no storage and the file cannot be loaded (tried again next call);
// -2 the key is absent.
int32_t LogicBlock_GetStorageValue(LogicBlock* block, const char* key, json_t** out);
// Takes the caller's reference on value (also on failure). 0; -1 the key cannot be set. Marks the
// storage dirty; saveNow 1 writes it on the next pass, 0 within the storage interval.
int32_t LogicBlock_SetStorageValue(LogicBlock* block, const char* key, json_t* value, uint8_t saveNow);
// 0; -1 GetStorageValue failed (logged at DBG); -2 the value does not convert (as the constants).
int32_t LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* key, double* out);
int32_t LogicBlock_GetStorage_Bool(LogicBlock* block, const char* key, uint8_t* out);
// 1 with nothing changed when the loaded storage already holds exactly this number; else as
// LogicBlock_SetStorageValue with a real.
int32_t LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* key, double value, uint8_t saveNow);
