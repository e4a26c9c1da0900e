/*
 * Holds or selects switch states from boolean inputs. ToggleSwitch and OnOff remember one output
 * across restarts: they restore it from the block's storage at creation and store it again from
 * their work functions. Hand0Auto keeps no memory and works its position out afresh on each pass,
 * overrides first, then the selector inputs, then a default. 16Bitstate packs its inputs into a
 * word and rewrites its text only when that word changes. Time enters only in ToggleSwitch, whose
 * press must last a minimum time.
 */
#include "Libs/Logics/Blocks/Logics/SwitchBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/BitHelper.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

namespace
{

// Sixteen digits and fifteen commas, 32 bytes with the terminator, with the digit of bit i at
// position 2 * i. It is the starting text, the template for later ones and the measure for the
// buffer size, so a change of the bit count must change it too.
const char s_ZeroBits[] = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";

// The stored "output" boolean, or false (the storage helper logs why there was
// none).
uint8_t _RestoredOutput(LogicBlock* block)
{
  // A failed read gives 0 whatever the getter did to the variable, so a block with nothing stored
  // starts off.
  uint8_t stored = 0;
  return LogicBlock_GetStorage_Bool(block, "output", &stored) == 0 ? stored : 0;
}

// Deferred: the engine writes storage within its interval, and at dispose.
void _StoreOutput(LogicBlock* block, uint8_t output)
{
  // json_boolean yields one of jansson's two constant values, so storing on pass after pass
  // allocates no new JSON value.
  LogicBlock_SetStorageValue(block, "output", json_boolean(output), 0);
}

uint8_t _SingleBoolOutput(uint8_t* output, const char* type, const char* name, void** out)
{
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL) || !BlockKit_Is(name, "Output"))
    return 0;
  *out = output;
  return 1;
}

/* ------------------------------------------------------------ ToggleSwitch */

uint8_t Logics_ToggleSwitch_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  return _SingleBoolOutput(&((Logics_ToggleSwitch*)instance)->output, type, name, out);
}

uint8_t Logics_ToggleSwitch_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  const BlockKit_Slot inputs[] = {{LOGICBLOCK_TYPE_BOOL, "Input", &((Logics_ToggleSwitch*)instance)->input}};
  return BlockKit_FindInput(type, name, inputs, out);
}

// Moves through three states: idle, pressing, and waiting for release. The output flips once per
// press, however long the input is held. While the input is unconnected, both the output and the
// state stand still.
void Logics_ToggleSwitch_Work(void* instance, double now, int32_t)
{
  Logics_ToggleSwitch* self = (Logics_ToggleSwitch*)instance;
  if (self->input == nullptr)
    return;
  // After a toggle only an exact 0 re-arms the switch, while a press needs an exact 1. The
  // releasing pass does nothing else, so a new press starts on a later pass at the earliest.
  if (self->waitRelease)
  {
    if (*self->input == 0)
      self->waitRelease = 0;
    return;
  }
  // Letting go before the deadline drops the press, and the next one gets the full time again;
  // short pulses do not add up.
  if (!BlockKit_IsOne(self->input))
  {
    self->pressing = 0;
    return;
  }
  // A flag marks the running press rather than a zero deadline, which a press
  // that starts at monotonic 0 with MinTime 0 would otherwise read as none.
  if (!self->pressing)
  {
    // With MinTime 0.1 a press first seen at 5.00 gets the deadline 5.10: a pass at 5.05 does
    // nothing, one at 5.12 toggles. Since the deadline is tested only on later passes, even
    // MinTime 0 needs the input on two passes.
    self->pressing = 1;
    self->deadline = now + self->minTime;
  }
  else if (self->deadline <= now)
  {
    self->output = self->output ? 0 : 1;
    self->waitRelease = 1;
    self->pressing = 0;
    _StoreOutput(self->block, self->output);
  }
}

/* ------------------------------------------------------------ OnOff */

uint8_t Logics_OnOff_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  return _SingleBoolOutput(&((Logics_OnOff*)instance)->output, type, name, out);
}

uint8_t Logics_OnOff_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_OnOff* self = (Logics_OnOff*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "On", &self->on},
    {LOGICBLOCK_TYPE_BOOL, "Off", &self->off},
    {LOGICBLOCK_TYPE_BOOL, "Trigger", &self->trigger},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// On takes precedence over Off, and both over the trigger. The first two act by level on each
// pass, the trigger only on its rise.
void Logics_OnOff_Work(void* instance, double, int32_t)
{
  Logics_OnOff* self = (Logics_OnOff*)instance;
  // The trigger is followed on every pass, so a rise that came while On or Off
  // held the switch does not toggle it later, the moment they let go.
  uint8_t rose = 0;
  if (self->trigger != nullptr)
  {
    // The memory starts at 0 and is not stored, so a trigger that is already 1 on the first pass
    // counts as a rise and can toggle the restored output.
    rose = BlockKit_IsOne(self->trigger) && self->lastTrigger != 1 ? 1 : 0;
    self->lastTrigger = *self->trigger;
  }
  if (BlockKit_IsOne(self->on))
  {
    self->output = 1;
    // Stored on each pass while On is held, not only on a change. This also brings the storage
    // back in line after a trigger moved the output without storing: after On then Trigger the
    // output is 0, but the stored value is still 1.
    _StoreOutput(self->block, 1);
  }
  else if (BlockKit_IsOne(self->off))
  {
    self->output = 0;
    _StoreOutput(self->block, 0);
  }
  else if (rose)
    self->output = self->output ? 0 : 1; // not stored: a restart comes back to the last On or Off
}

/* ------------------------------------------------------------ Hand0Auto */

uint8_t Logics_Hand0Auto_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Hand0Auto* self = (Logics_Hand0Auto*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Value", &self->value},
    {LOGICBLOCK_TYPE_BOOL, "Hand", &self->hand},
    {LOGICBLOCK_TYPE_BOOL, "Off", &self->off},
    {LOGICBLOCK_TYPE_BOOL, "Auto", &self->automatic},
    {LOGICBLOCK_TYPE_BOOL, "Overriden", &self->overriden},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Hand0Auto_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Hand0Auto* self = (Logics_Hand0Auto*)instance;
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (!BlockKit_Is(name, "OverrideValue"))
      return 0;
    *out = (void**)&self->overrideValue;
    return 1;
  }
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  // The two arrays are matched by index, so a new input must go into the same place in both. Each
  // entry is the address of a pointer field, which is what the caller receives to connect a
  // source.
  uint8_t** slots[] = {&self->handInput,    &self->offInput,    &self->autoInput,
                       &self->handOverride, &self->offOverride, &self->autoOverride};
  const char* names[] = {"HandInput", "OffInput", "AutoInput", "HandOverride", "OffOverride", "AutoOverride"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
  {
    if (BlockKit_Is(name, names[i]))
    {
      *out = (void**)slots[i];
      return 1;
    }
  }
  return 0;
}

// Sets the output of a position (0 hand, 1 off, anything above auto) and Value
// to it.
void _Hand0Auto_Select(Logics_Hand0Auto* self, int32_t position)
{
  // Only sets, never clears: the work function must have reset the three outputs before. Value
  // keeps the number itself, so position 7 lights Auto and gives Value 7, not 2.
  if (position == 0)
    self->hand = 1;
  else if (position == 1)
    self->off = 1;
  else
    self->automatic = 1;
  self->value = (double)position;
}

// The override value truncated toward zero; saturates instead of overflowing,
// and a non-number counts as no override (-1).
int32_t _Hand0Auto_Truncate(double value)
{
  // -1 works as "none" because the caller accepts only values from 0 up. Truncation comes first,
  // so -0.5 becomes 0 and selects hand, while -1 selects nothing.
  return std::isnan(value) ? -1 : BlockKit_ToI32(value);
}

// Returns 1 when an override took effect, which tells the work function to stop. The boolean
// overrides are tried in the order hand, off, auto, and any of them beats the number in
// OverrideValue.
uint8_t _Hand0Auto_Overrides(Logics_Hand0Auto* self)
{
  uint8_t* overrides[] = {self->handOverride, self->offOverride, self->autoOverride};
  for (int32_t position = 0; position < 3; position++)
  {
    if (BlockKit_IsOne(overrides[position]))
    {
      _Hand0Auto_Select(self, position);
      self->overriden = 1;
      return 1;
    }
  }
  if (self->overrideValue != nullptr)
  {
    int32_t k = _Hand0Auto_Truncate(*self->overrideValue);
    if (k >= 0)
    {
      _Hand0Auto_Select(self, k);
      self->overriden = 1;
      return 1;
    }
  }
  return 0;
}

void Logics_Hand0Auto_Work(void* instance, double, int32_t)
{
  Logics_Hand0Auto* self = (Logics_Hand0Auto*)instance;
  // Everything is reset first because the position is rebuilt from nothing on each pass; an output
  // left over from the last pass would otherwise stay lit beside the new one.
  self->hand = 0;
  self->off = 0;
  self->automatic = 0;
  self->overriden = 0;
  self->value = 0.0;
  if (_Hand0Auto_Overrides(self))
    return;
  uint8_t* inputs[] = {self->handInput, self->offInput, self->autoInput};
  // The first input at 1 wins, so with HandInput and AutoInput both on the result is hand and
  // Value 0.
  for (int32_t position = 0; position < 3; position++)
  {
    if (BlockKit_IsOne(inputs[position]))
    {
      _Hand0Auto_Select(self, position);
      return;
    }
  }
  // No selection: an unconnected selector input stands for a position that is
  // always on.
  for (int32_t position = 0; position < 3; position++)
  {
    // This loop does not stop at the first match. With HandInput and AutoInput open and OffInput
    // at 0, both Hand and Auto come on and Value ends at 2, the last position selected.
    if (inputs[position] == nullptr)
      _Hand0Auto_Select(self, position);
  }
  // Reached with nothing set only when all three inputs are connected and none is 1; the block
  // then falls back to auto.
  if (!self->hand && !self->off && !self->automatic)
    _Hand0Auto_Select(self, 2);
}

/* ------------------------------------------------------------ 16Bitstate */

uint8_t Logics_16Bitstate_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  const BlockKit_Slot outputs[] = {{LOGICBLOCK_TYPE_STRING, "Output", &((Logics_16Bitstate*)instance)->output}};
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_16Bitstate_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  // Bit names count from 1 and the array from 0, so 0 is free to mean "no such bit" and must be
  // sorted out before the subtraction.
  uint32_t bit = Logics_16Bitstate_BitOfName(name);
  if (bit == 0)
    return 0;
  *out = (void**)&((Logics_16Bitstate*)instance)->bits[bit - 1];
  return 1;
}

// Collects the inputs into a word, with Bit1 as the lowest bit, and turns it into text only after
// a change. Unconnected bits stay 0.
void Logics_16Bitstate_Work(void* instance, double, int32_t)
{
  Logics_16Bitstate* self = (Logics_16Bitstate*)instance;
  uint16_t word = 0;
  for (uint8_t i = 0; i < LOGICS_16BITSTATE_BITS; i++)
  {
    if (self->bits[i] != nullptr)
      BitHelper_SetBit16(&word, i, *self->bits[i]);
  }
  // The instance starts with word 0 and the all-zero text, so the two agree from the beginning and
  // nothing is written until a bit is set. They must be kept in step for this shortcut to hold.
  if (word == self->word)
    return;
  self->word = word;
  char text[sizeof s_ZeroBits];
  memcpy(text, s_ZeroBits, sizeof text);
  // Only the digits are replaced; the commas come from the template. Bit1 and Bit3 on make the
  // word 5 and the text "1,0,1" followed by zeros: the lowest bit stands first, the reverse of the
  // usual way of writing binary numbers.
  for (uint8_t i = 0; i < LOGICS_16BITSTATE_BITS; i++)
    text[i * 2] = BitHelper_GetBit16(word, i) ? '1' : '0';
  // The text keeps its length, so the buffer made at creation always holds it.
  wString_Set(&self->output, text);
}

void Logics_16Bitstate_Dispose(void* instance)
{
  Logics_16Bitstate* self = (Logics_16Bitstate*)instance;
  if (self == nullptr)
    return;
  wString_Dispose(&self->output);
  WAllocator_Free(self);
}

} // namespace

// Gives the bit number 1 to 16, or 0 for a name that is no bit. Spaces and one plus sign may
// precede the digits, leading zeros are accepted and text after the digits is ignored, so "Bit 5",
// "Bit+5", "Bit05" and "Bit5x" all give 5.
uint32_t Logics_16Bitstate_BitOfName(const char* name)
{
  // Read as "Bit%u" would, but a number too long for the scanner wraps there
  // and could land on a bit; here it stays out of range, as does a negative
  // one.
  if (name == nullptr || strncmp(name, "Bit", 3) != 0)
    return 0;
  const char* p = name + 3;
  // The cast is needed because the character functions are undefined for negative values, which a
  // plain char can have.
  while (isspace((unsigned char)*p))
    p++;
  if (*p == '+')
    p++;
  if (!isdigit((unsigned char)*p))
    return 0;
  uint32_t bit = 0;
  for (; isdigit((unsigned char)*p); p++)
  {
    bit = bit * 10 + (uint32_t)(*p - '0');
    // Checked after each digit, so bit is at most 16 when the next one comes and can reach 169 at
    // most; it cannot wrap, however long the number is. "Bit4294967297" ends at 42.
    if (bit > LOGICS_16BITSTATE_BITS)
      return 0;
  }
  return bit >= 1 ? bit : 0;
}

int32_t Logics_ToggleSwitch_Initialize(LogicBlock* block, void** instance)
{
  Logics_ToggleSwitch* self = (Logics_ToggleSwitch*)WAllocator_Calloc(sizeof(Logics_ToggleSwitch));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, Logics_ToggleSwitch_GetOutputPtr, Logics_ToggleSwitch_GetInputPtr,
                   Logics_ToggleSwitch_Work, BlockKit_Free);
  // The default of 0.1 seconds goes in before the constant is read, so that a MinTime that is read
  // replaces it.
  self->minTime = 0.1;
  LogicBlock_GetConstant_WLDEC(block, "MinTime", &self->minTime);
  LogicBlock_GetConstant_BOOL(block, "InvertInput", &self->invertInput);
  LogicBlock_GetConstant_BOOL(block, "InvertOutput", &self->invertOutput);
  // Only the output survives a restart. The press state starts at zero, so an input that is held
  // during the restart is timed as a new press and toggles the restored output when its time is
  // up.
  self->output = _RestoredOutput(block);
  *instance = self;
  return 0;
}

int32_t Logics_OnOff_Initialize(LogicBlock* block, void** instance)
{
  Logics_OnOff* self = (Logics_OnOff*)WAllocator_Calloc(sizeof(Logics_OnOff));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, Logics_OnOff_GetOutputPtr, Logics_OnOff_GetInputPtr, Logics_OnOff_Work, BlockKit_Free);
  self->output = _RestoredOutput(block);
  *instance = self;
  return 0;
}

int32_t Logics_Hand0Auto_Initialize(LogicBlock* block, void** instance)
{
  Logics_Hand0Auto* self = (Logics_Hand0Auto*)WAllocator_Calloc(sizeof(Logics_Hand0Auto));
  if (self == nullptr)
    return -1;
  self->block = block;
  BlockKit_Install(block, Logics_Hand0Auto_GetOutputPtr, Logics_Hand0Auto_GetInputPtr,
                   Logics_Hand0Auto_Work, BlockKit_Free);
  *instance = self;
  return 0;
}

int32_t Logics_16Bitstate_Initialize(LogicBlock* block, void** instance)
{
  Logics_16Bitstate* self = (Logics_16Bitstate*)WAllocator_Calloc(sizeof(Logics_16Bitstate));
  if (self == nullptr)
    return -1;
  // The text must be in place before the block is used, as the work function writes none while all
  // bits are 0. On failure the functions are not yet installed, and the text and the record are
  // released here, since no instance is handed out.
  if (wString_Initialize(&self->output, sizeof s_ZeroBits) != 0 || wString_Set(&self->output, s_ZeroBits) != 0)
  {
    wString_Dispose(&self->output);
    WAllocator_Free(self);
    return -1;
  }
  self->block = block;
  BlockKit_Install(block, Logics_16Bitstate_GetOutputPtr, Logics_16Bitstate_GetInputPtr, Logics_16Bitstate_Work,
           Logics_16Bitstate_Dispose);
  *instance = self;
  return 0;
}

// Returns what the common registration reports. Each entry pairs a type number and name with the
// initializer that installs the functions above on a new block.
int32_t Logics_SwitchBlocks_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_TOGGLESWITCH, "ToggleSwitch", Logics_ToggleSwitch_Initialize},
    {LOGICS_TYPE_ONOFF, "OnOff", Logics_OnOff_Initialize},
    {LOGICS_TYPE_16BITSTATE, "16Bitstate", Logics_16Bitstate_Initialize},
    {LOGICS_TYPE_HAND0AUTO, "Hand0Auto", Logics_Hand0Auto_Initialize},
  };
  return BlockKit_Register(types);
}
