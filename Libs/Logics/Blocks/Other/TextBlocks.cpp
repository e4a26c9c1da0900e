/*
 * Turns times, durations, Booleans, numbers and texts into one another, joins texts, and holds a
 * number across restarts. The blocks that produce text own their output strings and update them
 * through a helper meant to act when the text differs, after building the new text elsewhere where
 * it has to be composed. Initialize creates the strings before installing the callbacks and, on
 * failure, calls the block's own Dispose, which therefore has to cope with a partly built, zeroed
 * instance. The memory block owns no text and uses block storage instead.
 */
#include "Libs/Logics/Blocks/Other/TextBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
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

namespace
{

const char s_StorageTag[] = "LogicBlock";

/* ------------------------------------------------------------ TimeToString */

uint8_t _TimeToString_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  // The slot is the string object itself and not its characters, so a linked reader finds the new
  // text there after each change.
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_STRING, "String", &((Logics_TimeToString*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _TimeToString_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_TimeToString* self = (Logics_TimeToString*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Time", &self->time},
    {LOGICBLOCK_TYPE_STRING, "Format", &self->format},
    {LOGICBLOCK_TYPE_BOOL, "UTC", &self->utc},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Formats a time with strftime; a UTC time of 3600 with the format "%H:%M" shows as "01:00".
// Linked format and zone settings are kept in the instance and so outlast the link.
void _TimeToString_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_TimeToString* self = (Logics_TimeToString*)instance;
  // Without a linked time the system clock is used. A linked one is cut to whole seconds, as
  // time_t carries no fraction here.
  time_t t = self->time != nullptr ? (time_t)BlockKit_ToI64(*self->time) : (time_t)SystemTime();
  if (self->format != nullptr)
    BlockKit_SetWhenDiffers(&self->current, BlockKit_Text(self->format));
  if (self->utc != nullptr)
    self->isUTC = *self->utc != 0 ? 1 : 0;
  // The text starts out empty, so an empty format, a time that cannot be broken down and a result
  // too long for the 1024 bytes all end as an empty output.
  char text[1024];
  text[0] = '\0';
  // The _r calls fill this local structure, so the result does not depend on the C library's
  // shared one.
  struct tm parts;
  // A time beyond the calendar's years cannot be broken down: it shows as an empty text.
  if (BlockKit_Text(&self->current)[0] != '\0' &&
      (self->isUTC == 1 ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) != nullptr)
  {
    // strftime leaves the buffer undefined when the result does not fit.
    if (strftime(text, sizeof text, BlockKit_Text(&self->current), &parts) == 0)
      text[0] = '\0';
  }
  BlockKit_SetWhenDiffers(&self->output, text);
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
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_STRING, "Output", &((Logics_SecondsToString*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _SecondsToString_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  const BlockKit_Slot inputs[] = {{LOGICBLOCK_TYPE_DEC, "Input", &((Logics_SecondsToString*)instance)->input}};
  return BlockKit_FindInput(type, name, inputs, out);
}

// Writes a duration starting from its largest unit that is not zero and keeps the zeros after it:
// 3600 gives "1h 0m 0s" and 59 gives "59s". Without a linked input the last text stays.
void _SecondsToString_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_SecondsToString* self = (Logics_SecondsToString*)instance;
  if (self->input == nullptr)
    return;
  uint32_t s = BlockKit_ToU32(*self->input);
  // Each remainder is taken from the full count, so 90061 splits into 1 day, 1 hour, 1 minute and
  // 1 second.
  uint32_t d = s / 86400u, h = (s % 86400u) / 3600u, m = (s % 3600u) / 60u, r = s % 60u;
  // Ample room: the largest 32-bit count gives "49710d 6h 28m 15s".
  char text[64];
  if (d > 0)
    snprintf(text, sizeof text, "%ud %uh %um %us", d, h, m, r);
  else if (h > 0)
    snprintf(text, sizeof text, "%uh %um %us", h, m, r);
  else if (m > 0)
    snprintf(text, sizeof text, "%um %us", m, r);
  else
    snprintf(text, sizeof text, "%us", r);
  BlockKit_SetWhenDiffers(&self->output, text);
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
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_STRING, "Output", &((Logics_StringConcat*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _StringConcat_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_StringConcat* self = (Logics_StringConcat*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_STRING, "Input1", &self->input1},
    {LOGICBLOCK_TYPE_STRING, "Input2", &self->input2},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Joins two texts, each from its link or, when unlinked, from its constant. A linked but empty
// text counts as empty and does not fall back to the constant.
void _StringConcat_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_StringConcat* self = (Logics_StringConcat*)instance;
  // The result is put together in scratch, so the output can be compared with it and never shows
  // half a text. If an append fails, the previous output stays.
  wString_Clear(&self->scratch);
  if (wString_Put(&self->scratch, BlockKit_Text(self->input1 != nullptr ? self->input1 : &self->constant1)) != 0 ||
      wString_Put(&self->scratch, BlockKit_Text(self->input2 != nullptr ? self->input2 : &self->constant2)) != 0)
    return;
  BlockKit_SetWhenDiffers(&self->output, BlockKit_Text(&self->scratch));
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
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Boolean", &self->outBoolean},
    {LOGICBLOCK_TYPE_DEC, "Decimal", &self->outDecimal},
    {LOGICBLOCK_TYPE_STRING, "String", &self->outString},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _Converter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Converter* self = (Logics_Converter*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Boolean", &self->boolean},
    {LOGICBLOCK_TYPE_DEC, "Decimal", &self->decimal},
    {LOGICBLOCK_TYPE_STRING, "String", &self->string},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Shows one source in all three forms. Only the first linked input counts, in the order Boolean,
// Decimal, String; the others are ignored, and with none linked the outputs stay as they are.
void _Converter_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Converter* self = (Logics_Converter*)instance;
  if (self->boolean != nullptr)
  {
    // Only the byte 1 is true, and the output stays 0 or 1 whatever the source left in its byte.
    uint8_t b = *self->boolean == 1 ? 1 : 0;
    // The converted flag forces the first conversion. A first input of 0 already equals the zeroed
    // output, and without the flag the text would stay empty instead of becoming "false".
    if (self->converted == 1 && b == self->outBoolean)
      return;
    self->outBoolean = b;
    self->outDecimal = b == 1 ? 1.0 : 0.0;
    BlockKit_SetWhenDiffers(&self->outString, b == 1 ? "true" : "false");
  }
  else if (self->decimal != nullptr)
  {
    double v = *self->decimal;
    if (self->converted == 1 && v == self->outDecimal)
      return;
    // True begins at 1.0, so 0.5 gives Boolean 0, Decimal 0.5 and the text "0.5000"; negative
    // numbers and non-numbers are false as well.
    self->outBoolean = v >= 1.0 ? 1 : 0;
    self->outDecimal = v;
    // snprintf returns the length the whole text would need, without the terminator, so a result
    // below the buffer size means that nothing was cut off.
    char text[32];
    // Past this buffer a number has no fraction worth showing; the longer text is built on demand.
    if (snprintf(text, sizeof text, "%2.4lf", v) < (int)sizeof text)
      BlockKit_SetWhenDiffers(&self->outString, text);
    else
    {
      wString_Clear(&self->outString);
      wString_sprintf(&self->outString, "%2.4lf", v);
    }
  }
  else if (self->string != nullptr)
  {
    // The output text is a copy of the last source, so comparing with it is enough to notice a
    // change.
    const char* t = BlockKit_Text(self->string);
    if (self->converted == 1 && wString_Compare(&self->outString, t) == 0)
      return;
    // Just these three spellings are true; a numeric text such as "1" sets the decimal but not the
    // Boolean.
    self->outBoolean = (strcmp(t, "True") == 0 || strcmp(t, "true") == 0 || strcmp(t, "TRUE") == 0) ? 1 : 0;
    char* end = nullptr;
    // strtod reads a leading number and leaves end at the start when there is none. "12.5 V" gives
    // 12.5, while "true" has no number and takes 1.0 from the Boolean, so the Boolean must be set
    // first.
    double number = strtod(t, &end);
    self->outDecimal = end != t ? number : (self->outBoolean == 1 ? 1.0 : 0.0);
    BlockKit_SetWhenDiffers(&self->outString, t);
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
  // The output shares the name "Value" with the input; they stay apart because inputs and outputs
  // are looked up by different functions.
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_DEC, "Value", &((Logics_Memory*)instance)->held}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _Memory_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Memory* self = (Logics_Memory*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Value", &self->value},
    {LOGICBLOCK_TYPE_BOOL, "Store", &self->store},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void _Memory_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Memory* self = (Logics_Memory*)instance;
  // With Store unlinked the block follows its input all the time; with Store linked, a 0 holds the
  // last value.
  if (self->value == nullptr || (self->store != nullptr && *self->store == 0))
    return;
  double input = *self->value;
  // An unchanged input ends here, so a steady value causes no storage write.
  if (input == self->held)
    return;
  self->held = input;
  // Deferred: the storage flush writes it at most once per storage interval.
  LogicBlock_SetStorage_WLDEC(self->block, "value", input, 0);
}

} // namespace

int32_t Logics_TimeToString_Initialize(LogicBlock* block, void** instance)
{
  Logics_TimeToString* self = BlockKit_Calloc<Logics_TimeToString>(block);
  if (self == nullptr)
    return -1;
  // Both texts are needed before the block can run. The test stops at the first failure, and the
  // Dispose call below then frees the instance together with whatever was set up.
  if (wString_Initialize(&self->output, 32) != 0 || BlockKit_InitConstantText(block, "Format", &self->current) != 0)
  {
    _TimeToString_Dispose(self);
    return -1;
  }
  LogicBlock_GetConstant_BOOL(block, "UTC", &self->isUTC);
  // Work selects UTC by comparing with 1, so any other non-zero constant has to be brought to 1.
  self->isUTC = self->isUTC != 0 ? 1 : 0;
  BlockKit_Install(block, _TimeToString_GetOutputPtr, _TimeToString_GetInputPtr,
                   _TimeToString_Work, _TimeToString_Dispose);
  block->period = 1;
  *instance = self;
  return 0;
}

int32_t Logics_SecondsToString_Initialize(LogicBlock* block, void** instance)
{
  Logics_SecondsToString* self = BlockKit_Calloc<Logics_SecondsToString>(block);
  if (self == nullptr)
    return -1;
  // The callbacks are installed after this succeeds, so a failed block is left without pointers to
  // functions that expect an instance.
  if (wString_Initialize(&self->output, 16) != 0)
  {
    _SecondsToString_Dispose(self);
    return -1;
  }
  BlockKit_Install(block, _SecondsToString_GetOutputPtr, _SecondsToString_GetInputPtr, _SecondsToString_Work,
           _SecondsToString_Dispose);
  block->period = 1;
  *instance = self;
  return 0;
}

int32_t Logics_StringConcat_Initialize(LogicBlock* block, void** instance)
{
  Logics_StringConcat* self = BlockKit_Calloc<Logics_StringConcat>(block);
  if (self == nullptr)
    return -1;
  if (wString_Initialize(&self->output, 16) != 0 || wString_Initialize(&self->scratch, 16) != 0 ||
      BlockKit_InitConstantText(block, "Input1", &self->constant1) != 0 ||
      BlockKit_InitConstantText(block, "Input2", &self->constant2) != 0)
  {
    // Calloc left the unreached texts empty, which their Dispose takes.
    _StringConcat_Dispose(self);
    return -1;
  }
  BlockKit_Install(block, _StringConcat_GetOutputPtr, _StringConcat_GetInputPtr,
                   _StringConcat_Work, _StringConcat_Dispose);
  block->period = 1;
  *instance = self;
  return 0;
}

int32_t Logics_Converter_Initialize(LogicBlock* block, void** instance)
{
  Logics_Converter* self = BlockKit_Calloc<Logics_Converter>(block);
  if (self == nullptr)
    return -1;
  // The Boolean and decimal outputs need no set-up: the zeroed instance starts them at 0, with
  // converted clear so that the first linked run fills all three.
  if (wString_Initialize(&self->outString, 16) != 0)
  {
    _Converter_Dispose(self);
    return -1;
  }
  BlockKit_Install(block, _Converter_GetOutputPtr, _Converter_GetInputPtr, _Converter_Work, _Converter_Dispose);
  *instance = self;
  return 0;
}

int32_t Logics_Memory_Initialize(LogicBlock* block, void** instance)
{
  Logics_Memory* self = BlockKit_Calloc<Logics_Memory>(block);
  if (self == nullptr)
    return -1;
  json_t* stored = nullptr;
  int32_t rc = LogicBlock_GetStorageValue(block, "value", &stored);
  // Integers and reals both pass this test and are read as a double. A failed read, or a stored
  // value of another kind, leaves the held number at 0 and the block is created all the same.
  if (rc == 0 && json_is_number(stored))
    self->held = json_number_value(stored);
  else if (rc != 0)
    VLOG_DBG(s_StorageTag, "LogicBlock_GetStorageValue: %i", rc);
  // The instance owns no strings, so the plain BlockKit_Free stands in for a Dispose of its own.
  BlockKit_Install(block, _Memory_GetOutputPtr, _Memory_GetInputPtr, _Memory_Work, BlockKit_Free);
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
  return BlockKit_Register(types);
}
