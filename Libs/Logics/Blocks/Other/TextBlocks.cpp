#include "Libs/Logics/Blocks/Other/TextBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace
{

const char s_StorageTag[] = "LogicBlock";

uint8_t _Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

const char* _Text(const wString* text)
{
  return text->text != nullptr ? text->text : "";
}

// A steady text costs no copy; a failed copy leaves the last text and is tried again next time.
void _SetWhenDiffers(wString* out, const char* text)
{
  if (wString_Compare(out, text) != 0)
    wString_Set(out, text);
}

// 0, or -1 when the text cannot be held.
int32_t _InitText(wString* out, const char* text)
{
  if (wString_Initialize(out, 16) != 0)
    return -1;
  return wString_Set(out, text) == 0 ? 0 : -1;
}

int32_t _InitConstantText(LogicBlock* block, const char* name, wString* out)
{
  const char* text = "";
  LogicBlock_GetConstant_STRING(block, name, &text);
  return _InitText(out, text);
}

template <typename T> T* _Alloc(LogicBlock* block)
{
  T* self = (T*)WAllocator_Calloc(sizeof(T));
  if (self != nullptr)
    self->block = block;
  return self;
}

void _Install(LogicBlock* block, LogicBlock_GetOutputPtrFn output, LogicBlock_GetInputPtrFn input, LogicBlock_WorkFn work,
              LogicBlock_DisposeFn dispose)
{
  block->GetOutputPtr = output;
  block->GetInputPtr = input;
  block->Work = work;
  block->Dispose = dispose;
}

/* ------------------------------------------------------------ TimeToString */

uint8_t _TimeToString_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_STRING) || !_Is(name, "String"))
    return 0;
  *out = &((Logics_TimeToString*)instance)->output;
  return 1;
}

uint8_t _TimeToString_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_TimeToString* self = (Logics_TimeToString*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Time"))
    *out = (void**)&self->time;
  else if (_Is(type, LOGICBLOCK_TYPE_STRING) && _Is(name, "Format"))
    *out = (void**)&self->format;
  else if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "UTC"))
    *out = (void**)&self->utc;
  else
    return 0;
  return 1;
}

void _TimeToString_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_TimeToString* self = (Logics_TimeToString*)instance;
  time_t t = self->time != nullptr ? (time_t)Logics_TextBlocks_ToI64(*self->time) : (time_t)SystemTime();
  if (self->format != nullptr)
    _SetWhenDiffers(&self->current, _Text(self->format));
  if (self->utc != nullptr)
    self->isUTC = *self->utc != 0 ? 1 : 0;
  char text[1024];
  text[0] = '\0';
  struct tm parts;
  // A time beyond the calendar's years cannot be broken down: it shows as an empty text.
  if (_Text(&self->current)[0] != '\0' &&
      (self->isUTC == 1 ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) != nullptr)
  {
    // strftime leaves the buffer undefined when the result does not fit.
    if (strftime(text, sizeof text, _Text(&self->current), &parts) == 0)
      text[0] = '\0';
  }
  _SetWhenDiffers(&self->output, text);
}

void _TimeToString_Dispose(void* instance)
{
  Logics_TimeToString* self = (Logics_TimeToString*)instance;
  wString_Dispose(&self->output);
  wString_Dispose(&self->current);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ SecondsToString */

uint8_t _SecondsToString_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_STRING) || !_Is(name, "Output"))
    return 0;
  *out = &((Logics_SecondsToString*)instance)->output;
  return 1;
}

uint8_t _SecondsToString_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Input"))
    return 0;
  *out = (void**)&((Logics_SecondsToString*)instance)->input;
  return 1;
}

void _SecondsToString_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_SecondsToString* self = (Logics_SecondsToString*)instance;
  if (self->input == nullptr)
    return;
  uint32_t s = Logics_TextBlocks_ToU32(*self->input);
  uint32_t d = s / 86400u, h = (s % 86400u) / 3600u, m = (s % 3600u) / 60u, r = s % 60u;
  char text[64];
  if (d > 0)
    snprintf(text, sizeof text, "%ud %uh %um %us", d, h, m, r);
  else if (h > 0)
    snprintf(text, sizeof text, "%uh %um %us", h, m, r);
  else if (m > 0)
    snprintf(text, sizeof text, "%um %us", m, r);
  else
    snprintf(text, sizeof text, "%us", r);
  _SetWhenDiffers(&self->output, text);
}

void _SecondsToString_Dispose(void* instance)
{
  Logics_SecondsToString* self = (Logics_SecondsToString*)instance;
  wString_Dispose(&self->output);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ StringConcat */

uint8_t _StringConcat_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_STRING) || !_Is(name, "Output"))
    return 0;
  *out = &((Logics_StringConcat*)instance)->output;
  return 1;
}

uint8_t _StringConcat_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_StringConcat* self = (Logics_StringConcat*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_STRING))
    return 0;
  if (_Is(name, "Input1"))
    *out = (void**)&self->input1;
  else if (_Is(name, "Input2"))
    *out = (void**)&self->input2;
  else
    return 0;
  return 1;
}

void _StringConcat_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_StringConcat* self = (Logics_StringConcat*)instance;
  wString_Clear(&self->scratch);
  if (wString_Put(&self->scratch, _Text(self->input1 != nullptr ? self->input1 : &self->constant1)) != 0 ||
      wString_Put(&self->scratch, _Text(self->input2 != nullptr ? self->input2 : &self->constant2)) != 0)
    return;
  _SetWhenDiffers(&self->output, _Text(&self->scratch));
}

void _StringConcat_Dispose(void* instance)
{
  Logics_StringConcat* self = (Logics_StringConcat*)instance;
  wString_Dispose(&self->output);
  wString_Dispose(&self->constant1);
  wString_Dispose(&self->constant2);
  wString_Dispose(&self->scratch);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ Converter */

uint8_t _Converter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Converter* self = (Logics_Converter*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Boolean"))
    *out = &self->outBoolean;
  else if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Decimal"))
    *out = &self->outDecimal;
  else if (_Is(type, LOGICBLOCK_TYPE_STRING) && _Is(name, "String"))
    *out = &self->outString;
  else
    return 0;
  return 1;
}

uint8_t _Converter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Converter* self = (Logics_Converter*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Boolean"))
    *out = (void**)&self->boolean;
  else if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Decimal"))
    *out = (void**)&self->decimal;
  else if (_Is(type, LOGICBLOCK_TYPE_STRING) && _Is(name, "String"))
    *out = (void**)&self->string;
  else
    return 0;
  return 1;
}

void _Converter_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Converter* self = (Logics_Converter*)instance;
  if (self->boolean != nullptr)
  {
    // Only the byte 1 is true, and the output stays 0 or 1 whatever the source left in its byte.
    uint8_t b = *self->boolean == 1 ? 1 : 0;
    if (self->converted == 1 && b == self->outBoolean)
      return;
    self->outBoolean = b;
    self->outDecimal = b == 1 ? 1.0 : 0.0;
    _SetWhenDiffers(&self->outString, b == 1 ? "true" : "false");
  }
  else if (self->decimal != nullptr)
  {
    double v = *self->decimal;
    if (self->converted == 1 && v == self->outDecimal)
      return;
    self->outBoolean = v >= 1.0 ? 1 : 0;
    self->outDecimal = v;
    char text[32];
    // Past this buffer a number has no fraction worth showing; the longer text is built on demand.
    if (snprintf(text, sizeof text, "%2.4lf", v) < (int)sizeof text)
      _SetWhenDiffers(&self->outString, text);
    else
    {
      wString_Clear(&self->outString);
      wString_sprintf(&self->outString, "%2.4lf", v);
    }
  }
  else if (self->string != nullptr)
  {
    const char* t = _Text(self->string);
    if (self->converted == 1 && wString_Compare(&self->outString, t) == 0)
      return;
    self->outBoolean = (strcmp(t, "True") == 0 || strcmp(t, "true") == 0 || strcmp(t, "TRUE") == 0) ? 1 : 0;
    char* end = nullptr;
    double number = strtod(t, &end);
    self->outDecimal = end != t ? number : (self->outBoolean == 1 ? 1.0 : 0.0);
    _SetWhenDiffers(&self->outString, t);
  }
  else
    return;
  self->converted = 1;
}

void _Converter_Dispose(void* instance)
{
  Logics_Converter* self = (Logics_Converter*)instance;
  wString_Dispose(&self->outString);
  WAllocator_Free(self);
}

/* ------------------------------------------------------------ Memory */

uint8_t _Memory_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Value"))
    return 0;
  *out = &((Logics_Memory*)instance)->held;
  return 1;
}

uint8_t _Memory_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Memory* self = (Logics_Memory*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC) && _Is(name, "Value"))
    *out = (void**)&self->value;
  else if (_Is(type, LOGICBLOCK_TYPE_BOOL) && _Is(name, "Store"))
    *out = (void**)&self->store;
  else
    return 0;
  return 1;
}

void _Memory_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Memory* self = (Logics_Memory*)instance;
  if (self->value == nullptr || (self->store != nullptr && *self->store == 0))
    return;
  double input = *self->value;
  if (input == self->held)
    return;
  self->held = input;
  // Deferred: the storage flush writes it at most once per storage interval.
  LogicBlock_SetStorage_WLDEC(self->block, "value", input, 0);
}

void _Memory_Dispose(void* instance)
{
  WAllocator_Free(instance);
}

} // namespace

uint32_t Logics_TextBlocks_ToU32(double value)
{
  if (!(value > 0.0))
    return 0;
  if (value >= 4294967295.0)
    return UINT32_MAX;
  return (uint32_t)value;
}

int64_t Logics_TextBlocks_ToI64(double value)
{
  if (std::isnan(value))
    return 0;
  // 2^63 is the first double past the range; -2^63 itself converts exactly.
  if (value >= 9223372036854775808.0)
    return INT64_MAX;
  if (value < -9223372036854775808.0)
    return INT64_MIN;
  return (int64_t)value;
}

int32_t Logics_TimeToString_Initialize(LogicBlock* block, void** instance)
{
  Logics_TimeToString* self = _Alloc<Logics_TimeToString>(block);
  if (self == nullptr)
    return -1;
  if (wString_Initialize(&self->output, 32) != 0 || _InitConstantText(block, "Format", &self->current) != 0)
  {
    _TimeToString_Dispose(self);
    return -1;
  }
  LogicBlock_GetConstant_BOOL(block, "UTC", &self->isUTC);
  self->isUTC = self->isUTC != 0 ? 1 : 0;
  _Install(block, _TimeToString_GetOutputPtr, _TimeToString_GetInputPtr, _TimeToString_Work, _TimeToString_Dispose);
  block->period = 1;
  *instance = self;
  return 0;
}

int32_t Logics_SecondsToString_Initialize(LogicBlock* block, void** instance)
{
  Logics_SecondsToString* self = _Alloc<Logics_SecondsToString>(block);
  if (self == nullptr)
    return -1;
  if (wString_Initialize(&self->output, 16) != 0)
  {
    _SecondsToString_Dispose(self);
    return -1;
  }
  _Install(block, _SecondsToString_GetOutputPtr, _SecondsToString_GetInputPtr, _SecondsToString_Work,
           _SecondsToString_Dispose);
  block->period = 1;
  *instance = self;
  return 0;
}

int32_t Logics_StringConcat_Initialize(LogicBlock* block, void** instance)
{
  Logics_StringConcat* self = _Alloc<Logics_StringConcat>(block);
  if (self == nullptr)
    return -1;
  if (wString_Initialize(&self->output, 16) != 0 || wString_Initialize(&self->scratch, 16) != 0 ||
      _InitConstantText(block, "Input1", &self->constant1) != 0 ||
      _InitConstantText(block, "Input2", &self->constant2) != 0)
  {
    // Calloc left the unreached texts empty, which their Dispose takes.
    _StringConcat_Dispose(self);
    return -1;
  }
  _Install(block, _StringConcat_GetOutputPtr, _StringConcat_GetInputPtr, _StringConcat_Work, _StringConcat_Dispose);
  block->period = 1;
  *instance = self;
  return 0;
}

int32_t Logics_Converter_Initialize(LogicBlock* block, void** instance)
{
  Logics_Converter* self = _Alloc<Logics_Converter>(block);
  if (self == nullptr)
    return -1;
  if (wString_Initialize(&self->outString, 16) != 0)
  {
    _Converter_Dispose(self);
    return -1;
  }
  _Install(block, _Converter_GetOutputPtr, _Converter_GetInputPtr, _Converter_Work, _Converter_Dispose);
  *instance = self;
  return 0;
}

int32_t Logics_Memory_Initialize(LogicBlock* block, void** instance)
{
  Logics_Memory* self = _Alloc<Logics_Memory>(block);
  if (self == nullptr)
    return -1;
  json_t* stored = nullptr;
  int32_t rc = LogicBlock_GetStorageValue(block, "value", &stored);
  if (rc == 0 && json_is_number(stored))
    self->held = json_number_value(stored);
  else if (rc != 0)
    VLOG_DBG(s_StorageTag, "LogicBlock_GetStorageValue: %i", rc);
  _Install(block, _Memory_GetOutputPtr, _Memory_GetInputPtr, _Memory_Work, _Memory_Dispose);
  *instance = self;
  return 0;
}

int32_t Logics_TextBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_SECONDSTOSTRING, "SecondsToString", Logics_SecondsToString_Initialize},
    {LOGICS_TYPE_CONVERTER, "Converter", Logics_Converter_Initialize},
    {LOGICS_TYPE_TIMETOSTRING, "TimeToString", Logics_TimeToString_Initialize},
    {LOGICS_TYPE_MEMORY, "Memory", Logics_Memory_Initialize},
    {LOGICS_TYPE_STRINGCONCAT, "StringConcat", Logics_StringConcat_Initialize},
  };
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
