/*
 * Turns a JSON element into a live block and gives the block types their shared services: a
 * registry of creators, typed constants and a small persistent key-value store. Creation looks up
 * the type's Initialize in the registry; that call supplies the instance and the callbacks through
 * which the wiring and the passes then work. Constants are read straight from borrowed JSON.
 * Storage is loaded from its file on first use, changed in memory and written back by
 * LogicBlock_Work or at dispose, so setting a value does not itself write the file.
 */
#include "Libs/Logics/LogicBlock.h"

#include "Libs/Logics/Logic.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

static const char s_Tag[] = "Logics";
static const char s_BlockTag[] = "LogicBlock";

// ---------------------------------------------------------------------------------------------
// The type registry: the fixed table of block types, each with the Initialize its family installed

static LogicBlockType s_Types[] = {
  {0, "InlinePage", nullptr},
  {2, "BooleanInput", nullptr},
  {3, "BooleanOutput", nullptr},
  {4, "DecimalInput", nullptr},
  {5, "DecimalOutput", nullptr},
  {6, "StringInput", nullptr},
  {7, "StringOutput", nullptr},
  {101, "DigitalInput", nullptr},
  {102, "AnalogInput", nullptr},
  {103, "DigitalOutput", nullptr},
  {104, "AnalogOutput", nullptr},
  {105, "RGB", nullptr},
  {106, "InternalDigtalOutput", nullptr},
  {201, "AND", nullptr},
  {202, "OR", nullptr},
  {203, "XOR", nullptr},
  {204, "NOT", nullptr},
  {301, "ToggleSwitch", nullptr},
  {302, "DecimalSelector", nullptr},
  {303, "StringSelector", nullptr},
  {304, "Inverter", nullptr},
  {305, "BinaryAlarm", nullptr},
  {306, "BinarySequencer", nullptr},
  {307, "Dimmer", nullptr},
  {308, "OnOff", nullptr},
  {309, "16Bitstate", nullptr},
  {310, "Sequencer", nullptr},
  {311, "Hand0Auto", nullptr},
  {501, "SecondsToString", nullptr},
  {502, "Alarm", nullptr},
  {503, "Converter", nullptr},
  {504, "TimeToString", nullptr},
  {505, "Memory", nullptr},
  {506, "StringConcat", nullptr},
  {601, "Timer", nullptr},
  {602, "Pulser", nullptr},
  {603, "SystemTime", nullptr},
  {604, "SystemMonotonic", nullptr},
  {606, "PWM", nullptr},
  {607, "IncreaseDecrease", nullptr},
  {608, "KTABokning", nullptr},
  {609, "Solar", nullptr},
  {610, "MultiStage", nullptr},
  {611, "TimeCounter", nullptr},
  {612, "TimeSinceBoot", nullptr},
  {613, "TimeSinceStart", nullptr},
  {614, "MinOnMinOff", nullptr},
  {615, "PreheatPlanner", nullptr},
  {701, "Math", nullptr},
  {702, "If", nullptr},
  {703, "Span", nullptr},
  {704, "Min", nullptr},
  {705, "Max", nullptr},
  {706, "PulseCounter", nullptr},
  {707, "Dewpoint", nullptr},
  {708, "Constant", nullptr},
  {709, "Damper", nullptr},
  {710, "AnalogScaler", nullptr},
  {711, "Average", nullptr},
  {712, "InstantaneousCounter", nullptr},
  {713, "SineWave", nullptr},
  {714, "AnalogFilter", nullptr},
  {801, "AdvancedSchedule", nullptr},
  {1001, "Thermostat", nullptr},
  {1003, "PIDRegulator", nullptr},
  {1101, "SerialCarrier", nullptr},
  {1102, "TCPCarrier", nullptr},
  {1112, "wComDataLink", nullptr},
  {1114, "UDPDataLink", nullptr},
  {1121, "wComNetwork", nullptr},
  {1303, "AnalogAlarm", nullptr},
  {1304, "MoldRisk", nullptr},
  {1401, "Spotprice", nullptr},
  {1402, "SpotpriceDisplacement", nullptr},
  {1403, "SpotpriceSelector", nullptr},
  {1601, "Weather", nullptr},
};

// The result points into the static table, so it stays valid for the life of the program and can
// be altered in place. Type 0 is a real entry, hence null as the sign for no match.
static LogicBlockType* _LogicBlockType_Entry(uint32_t type)
{
  for (LogicBlockType& entry : s_Types)
  {
    if (entry.type == type)
      return &entry;
  }
  return nullptr;
}

// Fills a slot of the table but cannot add a type: an unknown number gives -2, and a name that
// differs from the table's exact spelling gives -3, which catches a number registered for the
// wrong block. A result of 1 means a different Initialize was displaced; repeating the same one
// gives 0.
int32_t LogicBlockType_Register(uint32_t type, const char* name, LogicBlock_InitializeFn initialize)
{
  if (initialize == nullptr)
    return -1;
  LogicBlockType* entry = _LogicBlockType_Entry(type);
  if (entry == nullptr)
    return -2;
  if (name == nullptr || strcmp(name, entry->name) != 0)
    return -3;
  int32_t replaced = entry->initialize != nullptr && entry->initialize != initialize ? 1 : 0;
  entry->initialize = initialize;
  return replaced;
}

// Blocks already created are not touched, since they carry their own callbacks; later loads of the
// type fail.
int32_t LogicBlockType_Unregister(uint32_t type)
{
  LogicBlockType* entry = _LogicBlockType_Entry(type);
  if (entry == nullptr)
    return -2;
  entry->initialize = nullptr;
  return 0;
}

// A known type is returned even while its initialize is null, so check that before calling it.
const LogicBlockType* LogicBlockType_Find(uint32_t type)
{
  return _LogicBlockType_Entry(type);
}

const LogicBlockType* LogicBlockType_FindByName(const char* name)
{
  if (name == nullptr)
    return nullptr;
  for (const LogicBlockType& entry : s_Types)
  {
    if (strcmp(entry.name, name) == 0)
      return &entry;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The engine side

// An unsigned JSON integer that fits 32 bits; jansson keeps integers signed 64-bit.
static bool _LogicBlock_ReadU32(json_t* element, const char* key, uint32_t* out)
{
  json_t* value = json_object_get(element, key);
  if (!json_is_integer(value))
    return false;
  json_int_t number = json_integer_value(value);
  // 4294967295 passes, 4294967296 and -1 do not. An absent key or a real such as 5.0 has already
  // failed the integer test.
  if (number < 0 || number > (json_int_t)UINT32_MAX)
    return false;
  *out = (uint32_t)number;
  return true;
}

// The type's Initialize on a filled record: 0, or -2 for any failure.
static int32_t _LogicBlock_Create(LogicBlock* block, json_t* element)
{
  const char* uuidText = json_string_value(json_object_get(element, "uuid"));
  if (!_LogicBlock_ReadU32(element, "id", &block->id) || !_LogicBlock_ReadU32(element, "type", &block->type) ||
      uuidText == nullptr || uuid_Parse(&block->uuid, uuidText) != 0)
    return -2;
  const LogicBlockType* type = _LogicBlockType_Entry(block->type);
  if (type == nullptr || type->initialize == nullptr)
    return -2;
  void* instance = nullptr;
  // The record is filled except for its instance, so Initialize can already read constants and
  // storage, while LogicBlock_GetInput and LogicBlock_GetOutput still answer 0.
  if (type->initialize(block, &instance) != 0)
    return -2;
  block->instance = instance;
  return 0;
}

int32_t LogicBlock_Initialize(Logic* application, json_t* element, LogicBlock** out)
{
  LogicBlock* block = (LogicBlock*)WAllocator_Calloc(sizeof(LogicBlock));
  if (block == nullptr)
    return -1;
  block->application = application;
  block->element = element;
  // json_object_get lends its result, so these pointers hold no references and are valid just as
  // long as the application's document. Absent parts are null, which jansson's lookups treat as
  // empty.
  block->inputs = json_object_get(element, "input");
  block->constants = json_object_get(element, "constant");
  block->persistent = json_object_get(element, "persistent");
  int32_t rc = json_is_object(element) ? _LogicBlock_Create(block, element) : -2;
  VLOG_INF(s_Tag, "%s block type #%u as blockID #%u into %p", rc == 0 ? "Loaded" : "Failed to load", block->type,
           block->id, (void*)block);
  // The block's Dispose callback is not called on this path: an Initialize that fails has to free
  // its own instance.
  if (rc != 0)
  {
    // A type whose Initialize failed may have set values already; they are not kept.
    if (block->storage != nullptr)
      json_decref(block->storage);
    WAllocator_Free(block);
    return -2;
  }
  if (out != nullptr)
    *out = block;
  return 0;
}

uint8_t LogicBlock_GetOutput(LogicBlock* block, const char* type, const char* name, void** out)
{
  if (block == nullptr || block->GetOutputPtr == nullptr || block->instance == nullptr)
    return 0;
  return block->GetOutputPtr(block->instance, type, name, out);
}

uint8_t LogicBlock_GetInput(LogicBlock* block, const char* type, const char* name, void*** out)
{
  if (block == nullptr || block->GetInputPtr == nullptr || block->instance == nullptr)
    return 0;
  return block->GetInputPtr(block->instance, type, name, out);
}

// The marks are cleared after a successful write alone, so a failed one stays pending: with
// saveNow it is tried again on the next pass, otherwise once nextSave is reached.
static int32_t _LogicBlock_WriteStorage(LogicBlock* block)
{
  if (Logic_SetBlockStorage(block->application, block->uuid.text, block->storage) != 0)
    return -1;
  block->storageDirty = 0;
  block->saveNow = 0;
  return 0;
}

// Storage is handled before the tick test, so a block that works once in many ticks still saves on
// time; what Work sets now is written on a later pass. nextSave starts at 0, so a first change is
// saved on the next pass. A save at 100.0 with a 60 s interval then holds further deferred changes
// until 160.0.
void LogicBlock_Work(LogicBlock* block, double now, int32_t tick)
{
  if (block->storage != nullptr && (block->saveNow || (block->storageDirty && block->nextSave <= now)))
  {
    double interval = block->application != nullptr ? block->application->storageInterval : 60.0;
    block->nextSave = now + interval;
    _LogicBlock_WriteStorage(block);
  }
  // Period 0 works on every pass, 1 on every tick, 5 on ticks 5, 10 and so on. The negative test
  // is needed because -1 % 1 is 0: a period of 1 would otherwise also run between ticks.
  if (block->period > 0 && (tick < 0 || tick % block->period != 0))
    return;
  if (block->Work != nullptr && block->instance != nullptr)
    block->Work(block->instance, now, tick);
}

int32_t LogicBlock_FlushStorage(LogicBlock* block)
{
  if (block == nullptr || block->storage == nullptr || !block->storageDirty)
    return 0;
  return _LogicBlock_WriteStorage(block);
}

void LogicBlock_Dispose(LogicBlock* block)
{
  if (block == nullptr)
    return;
  // The instance goes before the flush because its Dispose may still set storage values, and those
  // must reach the file.
  if (block->Dispose != nullptr && block->instance != nullptr)
    block->Dispose(block->instance);
  block->instance = nullptr;
  // Deferred writes wait up to a storage interval; without this a stop, a bundle update or a
  // reboot would lose the counters and states of the last minute.
  if (LogicBlock_FlushStorage(block) != 0)
    VLOG_WRN(s_Tag, "Block #%u (%s): storage not written at dispose", block->id, block->uuid.text);
  if (block->storage != nullptr)
    json_decref(block->storage);
  WAllocator_Free(block);
}

// ---------------------------------------------------------------------------------------------
// Constants

int32_t LogicBlock_GetConstant(LogicBlock* block, const char* name, json_t** out)
{
  if (block == nullptr || name == nullptr)
    return 0;
  // A persistent value wins over a constant of the same name, and the result tells the source, 2
  // or 1. The reference is borrowed, so the caller must not release it.
  json_t* value = json_object_get(block->persistent, name);
  if (value != nullptr)
  {
    *out = value;
    return 2;
  }
  value = json_object_get(block->constants, name);
  if (value != nullptr)
  {
    *out = value;
    return 1;
  }
  return 0;
}

// A number, or a string that is wholly one ("" reads 0.0).
static bool _LogicBlock_ToDouble(const json_t* value, double* out)
{
  if (json_is_integer(value))
    *out = (double)json_integer_value(value);
  else if (json_is_real(value))
    *out = json_real_value(value);
  else if (json_is_string(value))
  {
    const char* text = json_string_value(value);
    if (text[0] == '\0')
    {
      *out = 0.0;
      return true;
    }
    char* end = nullptr;
    // strtod does not clear errno, so an earlier ERANGE would condemn a good number. "12.5" gives
    // 12.5, while "12.5 s" leaves text unread and is rejected.
    errno = 0;
    double parsed = strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE)
      return false;
    *out = parsed;
  }
  else
    return false;
  return true;
}

// Numbers are true above zero: 0.2 is true, 0 and -1 are false. Strings do not convert, not even
// "true".
static bool _LogicBlock_ToBool(const json_t* value, uint8_t* out)
{
  if (json_is_boolean(value))
    *out = json_is_true(value) ? 1 : 0;
  else if (json_is_integer(value))
    *out = json_integer_value(value) > 0 ? 1 : 0;
  else if (json_is_real(value))
    *out = json_real_value(value) > 0.0 ? 1 : 0;
  else
    return false;
  return true;
}

static bool _LogicBlock_ToEnum(const json_t* value, uint32_t* out)
{
  if (json_is_integer(value))
    *out = (uint32_t)(uint64_t)json_integer_value(value);
  else if (json_is_real(value))
  {
    // Out of range converts to nothing defined; such a constant counts as absent.
    double truncated = trunc(json_real_value(value));
    // 2.9 has become 2 by now, and whole numbers from -2147483648 to 4294967295 pass. Negatives go
    // by way of int32_t, because converting a negative double straight to unsigned is undefined;
    // -1.0 then gives 4294967295, as the integer -1 does.
    if (!(truncated > -2147483649.0 && truncated < 4294967296.0))
      return false;
    *out = truncated < 0 ? (uint32_t)(int32_t)truncated : (uint32_t)truncated;
  }
  else
    return false;
  return true;
}

// The text belongs to the JSON value and is valid no longer than that; copy it to keep it.
static bool _LogicBlock_ToText(const json_t* value, const char** out)
{
  if (!json_is_string(value))
    return false;
  *out = json_string_value(value);
  return true;
}

// The typed getters: the constant's result when it exists and converts, else 0 with out untouched.
template <typename T>
static int32_t _LogicBlock_ConstantAs(LogicBlock* block, const char* name, T* out,
                                      bool (*convert)(const json_t*, T*))
{
  json_t* value = nullptr;
  int32_t found = LogicBlock_GetConstant(block, name, &value);
  T converted{};
  // A persistent value of the wrong kind ends the search with 0; the constant of the same name is
  // not tried.
  if (found == 0 || !convert(value, &converted))
    return 0;
  *out = converted;
  return found;
}

int32_t LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* name, double* out)
{
  return _LogicBlock_ConstantAs(block, name, out, _LogicBlock_ToDouble);
}

int32_t LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* name, uint8_t* out)
{
  return _LogicBlock_ConstantAs(block, name, out, _LogicBlock_ToBool);
}

int32_t LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* name, uint32_t* out)
{
  return _LogicBlock_ConstantAs(block, name, out, _LogicBlock_ToEnum);
}

int32_t LogicBlock_GetConstant_STRING(LogicBlock* block, const char* name, const char** out)
{
  return _LogicBlock_ConstantAs(block, name, out, _LogicBlock_ToText);
}

// ---------------------------------------------------------------------------------------------
// Storage

// 0 loaded (or already there); -1 the file cannot be read.
static int32_t _LogicBlock_LoadStorage(LogicBlock* block)
{
  // Once loaded, the object serves until dispose and later edits of the file are not seen. While
  // there is none, each call tries the file again.
  if (block->storage != nullptr)
    return 0;
  json_t* loaded = Logic_GetBlockStorage(block->application, block->uuid.text);
  if (!json_is_object(loaded))
  {
    if (loaded != nullptr)
      json_decref(loaded);
    return -1;
  }
  block->storage = loaded;
  return 0;
}

// -1 means no storage could be loaded, -2 that it lacks the key. The value is borrowed and may be
// freed when the key is set again.
int32_t LogicBlock_GetStorageValue(LogicBlock* block, const char* key, json_t** out)
{
  if (_LogicBlock_LoadStorage(block) != 0)
    return -1;
  json_t* value = json_object_get(block->storage, key);
  if (value == nullptr)
    return -2;
  *out = value;
  return 0;
}

// Takes over the reference to value on success and failure alike, so callers can pass a fresh
// json_real() straight in. A null value, which json_real gives for NaN, ends in -1.
int32_t LogicBlock_SetStorageValue(LogicBlock* block, const char* key, json_t* value, uint8_t saveNow)
{
  if (block == nullptr || key == nullptr || value == nullptr)
  {
    if (value != nullptr)
      json_decref(value);
    return -1;
  }
  // The file is loaded before the change so that its other keys survive the next write; an empty
  // object is started when nothing can be loaded.
  if (_LogicBlock_LoadStorage(block) != 0)
  {
    block->storage = json_object();
    if (block->storage == nullptr)
    {
      json_decref(value);
      return -1;
    }
  }
  // json_object_set_new releases value itself when it fails, so there is no json_decref here.
  if (json_object_set_new(block->storage, key, value) != 0)
    return -1;
  block->storageDirty = 1;
  block->saveNow = saveNow ? 1 : 0;
  return 0;
}

// Merges both lookup failures into -1 and gives -2 for a value that does not convert. convert
// writes straight to out, so a converter must touch it on success alone.
template <typename T>
static int32_t _LogicBlock_StorageAs(LogicBlock* block, const char* key, T* out, bool (*convert)(const json_t*, T*))
{
  json_t* value = nullptr;
  int32_t rc = LogicBlock_GetStorageValue(block, key, &value);
  if (rc != 0)
  {
    VLOG_DBG(s_BlockTag, "LogicBlock_GetStorageValue: %i", rc);
    return -1;
  }
  return convert(value, out) ? 0 : -2;
}

int32_t LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* key, double* out)
{
  return _LogicBlock_StorageAs(block, key, out, _LogicBlock_ToDouble);
}

int32_t LogicBlock_GetStorage_Bool(LogicBlock* block, const char* key, uint8_t* out)
{
  return _LogicBlock_StorageAs(block, key, out, _LogicBlock_ToBool);
}

int32_t LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* key, double value, uint8_t saveNow)
{
  // An equal value gives 1 and leaves the storage clean, so a block can call this on each tick
  // without causing writes; a stored integer 5 equals 5.0. When nothing is loaded yet, the
  // comparison is skipped and the value is set.
  if (block != nullptr && block->storage != nullptr)
  {
    json_t* stored = json_object_get(block->storage, key);
    if (json_is_number(stored) && json_number_value(stored) == value)
      return 1;
  }
  return LogicBlock_SetStorageValue(block, key, json_real(value), saveNow);
}
