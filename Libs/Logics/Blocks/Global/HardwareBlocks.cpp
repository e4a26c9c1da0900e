/*
 * Six block types share one instance struct and one set of callbacks, and the stored type decides
 * how each callback behaves. Initialize only reads constants and installs the callbacks; the board
 * is first touched in Work, which claims the block's peripheral and then runs the pass for its
 * type. The claim is kept from one pass to the next, so the search runs again only after a failure
 * or once the held peripheral has left the board link's list. Input slots hold pointers to other
 * values, where null means unconnected, and outputs are fields inside the instance. Dispose gives
 * the peripheral back before the instance is freed.
 */
#include "Libs/Logics/Blocks/Global/HardwareBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/ComValue.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/PIO/Peripheral_Analog.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/PeripheralSync.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/LinkedList.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <cmath>
#include <cstring>

// Indexed by sensor type: type 2 gives measurement 2 and type 3 gives 1. The analog pass indexes
// it without a check, so it depends on the range limit applied at initialization.
const uint8_t Logics_AIN_STYPE_TO_MTYPE[LOGICS_AIN_SENSOR_TYPES] = {
  0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace
{

// Why a pass found no usable peripheral; each type keeps different outputs for each.
enum Failure
{
  // The board link itself does not exist.
  FAILURE_NO_HARDWARE,
  // The link exists, but the search gave nothing for this type and channel.
  FAILURE_NOT_FOUND,
  // The peripheral was found, but taking ownership returned a negative value.
  FAILURE_REFUSED,
};

// Used both as constant names and as input names. The index also selects the entry in colors and
// colorInputs, so the order must match across all three.
const char* const s_ColorNames[4] = {"Color_LED1", "Color_LED2", "Color_LED3", "Color_LED4"};

// The instance's own address identifies the owner, which keeps it distinct from other live blocks.
// Taking and releasing must pass the same token.
uintptr_t _Token(Logics_HardwareBlock* self)
{
  return (uintptr_t)self;
}

// Inputs are searched with direction MRSW and outputs with MWSR, while RGB and the internal output
// go by fixed names. A null result is reported as FAILURE_NOT_FOUND by the claim.
Peripheral* _HardwareBlock_Find(const Logics_HardwareBlock* self)
{
  uint8_t id = (uint8_t)self->channel; // the board numbers channels in one byte
  switch (self->type)
  {
  case LOGICS_TYPE_DIGITALINPUT:
    return Hardware_SearchPeripheral(g_Hardware, PERIPHERAL_TYPE_DIGITAL_INPUT, id, PERIPHERAL_DIRECTION_MRSW);
  case LOGICS_TYPE_ANALOGINPUT:
    return Hardware_SearchPeripheral(g_Hardware, PERIPHERAL_TYPE_ANALOG_INPUT, id, PERIPHERAL_DIRECTION_MRSW);
  case LOGICS_TYPE_DIGITALOUTPUT:
    return Hardware_SearchPeripheral(g_Hardware, PERIPHERAL_TYPE_DIGITAL_OUTPUT, id, PERIPHERAL_DIRECTION_MWSR);
  case LOGICS_TYPE_ANALOGOUTPUT:
    return Hardware_SearchPeripheral(g_Hardware, PERIPHERAL_TYPE_ANALOG_OUTPUT, id, PERIPHERAL_DIRECTION_MWSR);
  case LOGICS_TYPE_RGB:
    if (self->channel == 0)
      return Hardware_SearchPeripheralByName(g_Hardware, "INT/Logo");
    if (self->channel == 1)
      return Hardware_SearchPeripheralByName(g_Hardware, "INT/Knob");
    return nullptr;
  case LOGICS_TYPE_INTERNALDIGTALOUTPUT:
    return self->channel == 1 ? Hardware_SearchPeripheralByName(g_Hardware, "INT/A5V_OUT_ENABLE") : nullptr;
  default:
    return nullptr;
  }
}

// Whether the held peripheral is still one of the board link's; a link that was disposed and made
// again took its peripherals with it.
uint8_t _HardwareBlock_StillListed(const Logics_HardwareBlock* self)
{
  // Compares addresses and never reads through the held pointer, because the peripheral may
  // already be gone. With no link or nothing held the answer is 0.
  if (g_Hardware == nullptr || self->peripheral == nullptr)
    return 0;
  for (LinkedListNode* node = g_Hardware->peripherals.first; node != nullptr; node = node->next)
    if (node->value == self->peripheral)
      return 1;
  return 0;
}

// RGB returns before anything changes, as it exposes no outputs. A refused internal output also
// keeps its values and its error flag as they were.
void _HardwareBlock_Fail(Logics_HardwareBlock* self, Failure failure)
{
  uint32_t type = self->type;
  if (type == LOGICS_TYPE_RGB)
    return;
  if (failure == FAILURE_REFUSED && type == LOGICS_TYPE_INTERNALDIGTALOUTPUT)
    return;
  // Cases where the last values survive and only the error is raised. A digital output showing 1
  // stays at 1 when there is no link, but drops to 0 when the link exists and the channel is not
  // found.
  uint8_t keep = (failure == FAILURE_NO_HARDWARE &&
                  (type == LOGICS_TYPE_DIGITALOUTPUT || type == LOGICS_TYPE_ANALOGOUTPUT)) ||
                 (failure == FAILURE_REFUSED && (type == LOGICS_TYPE_DIGITALINPUT || type == LOGICS_TYPE_ANALOGINPUT));
  if (!keep)
  {
    self->output = 0;
    self->decimal = 0.0;
    self->raw = 0.0;
  }
  self->error = 1;
}

// 1 when the block holds its peripheral for this pass.
uint8_t _HardwareBlock_Claim(Logics_HardwareBlock* self)
{
  // The stale pointers are dropped without a release call, since that would hand over a peripheral
  // that is no longer listed. The same pass then goes on to search for a new one.
  if (self->peripheral != nullptr && !_HardwareBlock_StillListed(self))
  {
    self->peripheral = nullptr;
    self->object = nullptr;
  }
  // Ownership is taken once and held, so later passes end here.
  if (self->peripheral != nullptr)
    return 1;
  if (g_Hardware == nullptr)
  {
    _HardwareBlock_Fail(self, FAILURE_NO_HARDWARE);
    return 0;
  }
  Peripheral* peripheral = _HardwareBlock_Find(self);
  if (peripheral == nullptr)
  {
    _HardwareBlock_Fail(self, FAILURE_NOT_FOUND);
    return 0;
  }
  void* object = peripheral->object;
  // The instance fields are set only after this succeeds. A refusal therefore leaves the
  // peripheral null, and the next pass tries again.
  if (Peripheral_TakeOwnership(peripheral, &object, _Token(self)) < 0)
  {
    _HardwareBlock_Fail(self, FAILURE_REFUSED);
    return 0;
  }
  self->peripheral = peripheral;
  self->object = object;
  return 1;
}

// Also works when nothing was ever claimed: the list check gives 0 for a null peripheral, and only
// the two fields are cleared.
void _HardwareBlock_Release(Logics_HardwareBlock* self)
{
  if (_HardwareBlock_StillListed(self))
    Peripheral_ReleaseOwnership(self->peripheral, &self->object, _Token(self));
  self->peripheral = nullptr;
  self->object = nullptr;
}

// Any non-zero input becomes exactly 1.
ComValue _Bool(uint8_t value)
{
  ComValue out;
  ComValue_Clear(&out);
  out.type = ComValue_Type_BOOL;
  out.value.boolean = value ? 1 : 0;
  return out;
}

// The board's last reported BOOL into out (0 when it is of another type); the new error flag.
uint8_t _HardwareBlock_ReadBool(Logics_HardwareBlock* self, uint8_t* out)
{
  ComValue value;
  ComValue_Clear(&value);
  // The return value is an error flag, so 0 means success here, unlike the claim and the pointer
  // lookups, where 1 does.
  if (Peripheral_GetValue(self->peripheral, ComValue_Type_BOOL, &value, 0) != 0)
  {
    *out = 0;
    return 1;
  }
  *out = value.value.boolean ? 1 : 0;
  return 0;
}

void _DigitalInput_Pass(Logics_HardwareBlock* self)
{
  self->error = _HardwareBlock_ReadBool(self, &self->output);
}

// Brings the peripheral's measurement setting in line with the sensor type, then converts the last
// reported value. The value is read in the same pass, without waiting for a changed setting to
// take effect.
void _AnalogInput_Pass(Logics_HardwareBlock* self)
{
  Peripheral* peripheral = self->peripheral;
  uint8_t measurement = Logics_AIN_STYPE_TO_MTYPE[self->sensorType];
  // The object is cast only when its type tag confirms it is an analog input. Otherwise the
  // settings step is skipped and the reading still goes ahead.
  Peripheral_AnalogInput* settings =
    peripheral->objectType == PERIPHERAL_TYPE_ANALOG_INPUT ? (Peripheral_AnalogInput*)peripheral->object : nullptr;
  // Saving only on a difference keeps the record from being written on every pass.
  if (settings != nullptr && settings->measurement != measurement)
  {
    // The board measures what the block's sensor needs only once the newer record reaches it.
    settings->measurement = measurement;
    // Stamped before the save call, so the save sees the new time.
    peripheral->settings.saveTime = SystemTimeMS();
    Peripheral_Save(peripheral);
    peripheral->syncState = PERIPHERAL_SYNC_NONE;
  }
  const ComValue* reported = &peripheral->remoteValue;
  // Any numeric type is accepted, which is why the remote value is read directly instead of being
  // requested as one fixed type.
  if (!ComValue_IsNumber(reported))
  {
    self->decimal = 0.0;
    self->raw = 0.0;
    self->error = 1;
    return;
  }
  self->raw = ComValue_ToDouble(reported);
  self->decimal = Logics_AnalogInput_Convert(self->sensorType, self->raw);
  self->error = 0;
}

// An unconnected input writes 0. Feedback comes from what the board reports and not from the value
// just set, so the two can differ.
void _DigitalOutput_Pass(Logics_HardwareBlock* self)
{
  ComValue value = _Bool(self->input != nullptr ? *(const uint8_t*)self->input : 0);
  Peripheral_SetValue(self->peripheral, &value);
  self->error = _HardwareBlock_ReadBool(self, &self->output);
}

void _AnalogOutput_Pass(Logics_HardwareBlock* self)
{
  ComValue value;
  ComValue_Clear(&value);
  // The double input is narrowed to float, so feedback can differ slightly from the input even
  // when the board follows it.
  ComValue_SetFloat(&value, (float)(self->input != nullptr ? *(const double*)self->input : 0.0), 1);
  Peripheral_SetValue(self->peripheral, &value);
  ComValue feedback;
  ComValue_Clear(&feedback);
  if (Peripheral_GetValue(self->peripheral, ComValue_Type_FLOAT, &feedback, 0) != 0)
  {
    self->decimal = 0.0;
    self->error = 1;
    return;
  }
  self->decimal = (double)feedback.value.f32;
  self->error = 0;
}

// NaN needs its own test: both comparisons are false for it, so it would otherwise be returned and
// reach the integer casts of the callers. With limits 0 and 60, NaN gives 0 and 75 gives 60.
double _Clamp(double value, double low, double high)
{
  if (std::isnan(value) || value < low)
    return low;
  return value > high ? high : value;
}

void _RGB_Pass(Logics_HardwareBlock* self)
{
  // Unconnected means active, unlike the digital outputs, where unconnected means 0.
  uint8_t activate = self->input != nullptr ? *(const uint8_t*)self->input : 1;
  if (self->effectInput != nullptr)
  {
    double effect = *(const double*)self->effectInput;
    // Limited before the cast, because converting an out-of-range double to an unsigned integer is
    // undefined. 2.9 becomes 2 and -3.7 becomes 0.
    self->effect = (uint32_t)_Clamp(std::trunc(effect), 0.0, 4294967295.0);
  }
  if (self->speedInput != nullptr)
    self->speed = *(const double*)self->speedInput;
  // Applied whether or not the input is connected, so a constant outside the range is limited as
  // well.
  self->speed = _Clamp(self->speed, 0.0, 60.0);
  if (self->brightnessInput != nullptr)
    self->brightness = *(const double*)self->brightnessInput;
  self->brightness = _Clamp(self->brightness, 0.0, 100.0);
  const char* colors[4];
  for (int i = 0; i < 4; i++)
  {
    const wString* input = (const wString*)self->colorInputs[i];
    // A connected input wins over the constant even when its text is null. The pointers are
    // borrowed just for building the value below.
    colors[i] = input != nullptr ? (input->text != nullptr ? input->text : "") : self->colors[i];
  }
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_BUFFER;
  value.size = LOGICS_RGB_VALUE_SIZE;
  Logics_RGB_BuildValue(activate, self->effect, self->speed, self->brightness, colors, value.value.bytes);
  Peripheral_SetValue(self->peripheral, &value);
}

// A failed claim ends the pass, leaving the outputs as the failure handling set them.
void _HardwareBlock_Work(void* instance, double, int32_t)
{
  Logics_HardwareBlock* self = (Logics_HardwareBlock*)instance;
  if (!_HardwareBlock_Claim(self))
    return;
  switch (self->type)
  {
  case LOGICS_TYPE_DIGITALINPUT:
    _DigitalInput_Pass(self);
    break;
  case LOGICS_TYPE_ANALOGINPUT:
    _AnalogInput_Pass(self);
    break;
  case LOGICS_TYPE_DIGITALOUTPUT:
  case LOGICS_TYPE_INTERNALDIGTALOUTPUT:
    _DigitalOutput_Pass(self);
    break;
  case LOGICS_TYPE_ANALOGOUTPUT:
    _AnalogOutput_Pass(self);
    break;
  case LOGICS_TYPE_RGB:
    _RGB_Pass(self);
    break;
  default:
    break;
  }
}

// Type and name must both match exactly, including case, so a right name with the wrong type
// counts as unknown.
uint8_t _Is(const char* type, const char* name, const char* wantType, const char* wantName)
{
  return strcmp(type, wantType) == 0 && strcmp(name, wantName) == 0;
}

// Hands out addresses inside the instance, which stay valid until Dispose. One field can serve
// several names: output is "Output" on a digital input and "Feedback" on a digital output. On 0
// the caller's pointer is left untouched.
uint8_t _HardwareBlock_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_HardwareBlock* self = (Logics_HardwareBlock*)instance;
  if (self->type == LOGICS_TYPE_RGB)
    return 0;
  void* address = nullptr;
  if (_Is(type, name, LOGICBLOCK_TYPE_BOOL, "Overriden"))
    address = &self->overriden;
  else if (_Is(type, name, LOGICBLOCK_TYPE_BOOL, "Error"))
    address = &self->error;
  else if (self->type == LOGICS_TYPE_DIGITALINPUT && _Is(type, name, LOGICBLOCK_TYPE_BOOL, "Output"))
    address = &self->output;
  else if (self->type == LOGICS_TYPE_ANALOGINPUT && _Is(type, name, LOGICBLOCK_TYPE_DEC, "Output"))
    address = &self->decimal;
  else if (self->type == LOGICS_TYPE_ANALOGINPUT && _Is(type, name, LOGICBLOCK_TYPE_DEC, "Raw"))
    address = &self->raw;
  else if ((self->type == LOGICS_TYPE_DIGITALOUTPUT || self->type == LOGICS_TYPE_INTERNALDIGTALOUTPUT) &&
           _Is(type, name, LOGICBLOCK_TYPE_BOOL, "Feedback"))
    address = &self->output;
  else if (self->type == LOGICS_TYPE_ANALOGOUTPUT && _Is(type, name, LOGICBLOCK_TYPE_DEC, "Feedback"))
    address = &self->decimal;
  if (address == nullptr)
    return 0;
  *out = address;
  return 1;
}

// Returns the address of the slot, not of a value, so the caller can store a source pointer in it.
// The type check here is what makes the casts in the passes valid: BOOL is read as uint8_t, DEC as
// double and STRING as wString.
uint8_t _HardwareBlock_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_HardwareBlock* self = (Logics_HardwareBlock*)instance;
  void** slot = nullptr;
  switch (self->type)
  {
  case LOGICS_TYPE_DIGITALOUTPUT:
  case LOGICS_TYPE_INTERNALDIGTALOUTPUT:
    if (_Is(type, name, LOGICBLOCK_TYPE_BOOL, "Input"))
      slot = &self->input;
    break;
  case LOGICS_TYPE_ANALOGOUTPUT:
    if (_Is(type, name, LOGICBLOCK_TYPE_DEC, "Input"))
      slot = &self->input;
    break;
  case LOGICS_TYPE_RGB:
    if (_Is(type, name, LOGICBLOCK_TYPE_BOOL, "Activate"))
      slot = &self->input;
    else if (_Is(type, name, LOGICBLOCK_TYPE_DEC, "Effect"))
      slot = &self->effectInput;
    else if (_Is(type, name, LOGICBLOCK_TYPE_DEC, "Speed"))
      slot = &self->speedInput;
    else if (_Is(type, name, LOGICBLOCK_TYPE_DEC, "Brightness"))
      slot = &self->brightnessInput;
    else
      for (int i = 0; i < 4; i++)
        if (_Is(type, name, LOGICBLOCK_TYPE_STRING, s_ColorNames[i]))
          slot = &self->colorInputs[i];
    break;
  default:
    break;
  }
  if (slot == nullptr)
    return 0;
  *out = slot;
  return 1;
}

void _HardwareBlock_Dispose(void* instance)
{
  Logics_HardwareBlock* self = (Logics_HardwareBlock*)instance;
  if (self == nullptr)
    return;
  // Must come before the free, as the release reads the instance's fields and uses its address as
  // the token.
  _HardwareBlock_Release(self);
  WAllocator_Free(self);
}

// The zeroed allocation matters: null slots mean unconnected and a null peripheral means
// unclaimed. Returns -1 on a failed allocation, before the block is changed.
int32_t _HardwareBlock_Initialize(LogicBlock* block, void** instance, uint32_t type)
{
  Logics_HardwareBlock* self = (Logics_HardwareBlock*)WAllocator_Calloc(sizeof(Logics_HardwareBlock));
  if (self == nullptr)
    return -1;
  self->block = block;
  self->type = type;
  // Set before the constant is read, or it would overwrite a configured channel. The internal
  // output needs 1 because no other channel finds a peripheral.
  self->channel = type == LOGICS_TYPE_INTERNALDIGTALOUTPUT ? 1 : 0;
  LogicBlock_GetConstant_ENUM(block, "Channel", &self->channel);
  if (type == LOGICS_TYPE_ANALOGINPUT)
  {
    LogicBlock_GetConstant_ENUM(block, "SensorType", &self->sensorType);
    // Keeps the table lookup in the analog pass within bounds. The last index falls back to 0 too.
    if (self->sensorType >= LOGICS_AIN_SENSOR_TYPES - 1)
      self->sensorType = 0;
  }
  if (type == LOGICS_TYPE_RGB)
  {
    self->effect = 1;
    self->speed = 1.0;
    self->brightness = 100.0;
    LogicBlock_GetConstant_ENUM(block, "Effect", &self->effect);
    LogicBlock_GetConstant_WLDEC(block, "Speed", &self->speed);
    LogicBlock_GetConstant_WLDEC(block, "Brightness", &self->brightness);
    for (int i = 0; i < 4; i++)
    {
      self->colors[i] = "";
      // The instance keeps the pointer and Dispose does not free it, so the text must outlive the
      // block's instance.
      LogicBlock_GetConstant_STRING(block, s_ColorNames[i], &self->colors[i]);
    }
  }
  block->GetOutputPtr = _HardwareBlock_GetOutputPtr;
  block->GetInputPtr = _HardwareBlock_GetInputPtr;
  block->Work = _HardwareBlock_Work;
  block->Dispose = _HardwareBlock_Dispose;
  *instance = self;
  return 0;
}

// Returns 1 on success, with 'b' giving 11. Any other character returns 0 and leaves out unset, so
// callers must check before using it.
uint8_t _HexDigit(char c, uint8_t* out)
{
  if (c >= '0' && c <= '9')
    *out = (uint8_t)(c - '0');
  else if (c >= 'a' && c <= 'f')
    *out = (uint8_t)(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    *out = (uint8_t)(c - 'A' + 10);
  else
    return 0;
  return 1;
}

} // namespace

// Types 3 and 7 go through a named curve and fall back to the plain reading if the curve is
// missing. Types without a case return the double unchanged, without the narrowing to float.
double Logics_AnalogInput_Convert(uint32_t sensorType, double raw)
{
  float reading = (float)raw;
  switch (sensorType)
  {
  case 3:
  case 7:
  {
    const SensorCurve* curve = SensorCurve_GetByName(sensorType == 3 ? "PT1000" : "NI1000LG");
    return curve != nullptr ? (double)SensorCurve_Lookup(curve, reading) : (double)reading;
  }
  case 5:
    // A factor of 5: a reading of 2.0 gives 10.0. The next case has a factor of 10, so 7.5 gives
    // 75.0.
    return (double)(reading * 50.0f / 10.0f);
  case 6:
    return (double)(reading * 100.0f / 10.0f);
  default:
    return raw;
  }
}

void Logics_RGB_ParseColor(const char* text, uint8_t rgb[3])
{
  rgb[0] = rgb[1] = rgb[2] = 0;
  // The digits occupy positions 1 to 6, so at least seven characters are needed. Anything after
  // them is ignored.
  if (text == nullptr || strlen(text) <= 6 || text[0] != '#')
    return;
  for (int i = 0; i < 3; i++)
  {
    uint8_t high, low;
    // Stops at the first bad pair and keeps what was already parsed: "#FF80ZZ" gives 255, 128, 0.
    if (!_HexDigit(text[1 + 2 * i], &high) || !_HexDigit(text[2 + 2 * i], &low))
      return;
    rgb[i] = (uint8_t)(high << 4 | low);
  }
}

void Logics_RGB_BuildValue(uint8_t activate, uint32_t effect, double speed, double brightness,
                           const char* const colors[4], uint8_t out[LOGICS_RGB_VALUE_SIZE])
{
  // Comes before the early return, so an inactive light sends all zeros, effect and colors
  // included.
  memset(out, 0, LOGICS_RGB_VALUE_SIZE);
  if (!activate)
    return;
  // Limited again because this function can also be called without going through the RGB pass. The
  // largest result, 60000, fits the two bytes below; 1.5 gives 1500, stored high byte first as
  // 0x05, 0xDC.
  uint32_t speedMS = (uint32_t)(_Clamp(speed, 0.0, 60.0) * 1000.0);
  out[0] = (uint8_t)effect;
  out[1] = (uint8_t)(speedMS >> 8);
  out[2] = (uint8_t)speedMS;
  // Scaled to 0..255 with the fraction cut off: 50 gives 127.5, stored as 127.
  out[3] = (uint8_t)(_Clamp(brightness, 0.0, 100.0) / 100.0 * 255.0);
  // Three bytes per color, starting at offsets 4, 7, 10 and 13.
  for (int i = 0; i < 4; i++)
    Logics_RGB_ParseColor(colors[i], out + 4 + 3 * i);
}

// This wrapper and its siblings exist because the registered function takes no type argument, so
// each one binds its own type id.
int32_t Logics_DigitalInput_Initialize(LogicBlock* block, void** instance)
{
  return _HardwareBlock_Initialize(block, instance, LOGICS_TYPE_DIGITALINPUT);
}

int32_t Logics_AnalogInput_Initialize(LogicBlock* block, void** instance)
{
  return _HardwareBlock_Initialize(block, instance, LOGICS_TYPE_ANALOGINPUT);
}

int32_t Logics_DigitalOutput_Initialize(LogicBlock* block, void** instance)
{
  return _HardwareBlock_Initialize(block, instance, LOGICS_TYPE_DIGITALOUTPUT);
}

int32_t Logics_AnalogOutput_Initialize(LogicBlock* block, void** instance)
{
  return _HardwareBlock_Initialize(block, instance, LOGICS_TYPE_ANALOGOUTPUT);
}

int32_t Logics_RGB_Initialize(LogicBlock* block, void** instance)
{
  return _HardwareBlock_Initialize(block, instance, LOGICS_TYPE_RGB);
}

int32_t Logics_InternalDigtalOutput_Initialize(LogicBlock* block, void** instance)
{
  return _HardwareBlock_Initialize(block, instance, LOGICS_TYPE_INTERNALDIGTALOUTPUT);
}

int32_t Logics_HardwareBlocks_Register(void)
{
  // Each id must be paired with the initializer that stores the same id, since the callbacks
  // choose their behaviour from the stored type.
  const LogicBlockType types[] = {
    {LOGICS_TYPE_DIGITALINPUT, "DigitalInput", Logics_DigitalInput_Initialize},
    {LOGICS_TYPE_ANALOGINPUT, "AnalogInput", Logics_AnalogInput_Initialize},
    {LOGICS_TYPE_DIGITALOUTPUT, "DigitalOutput", Logics_DigitalOutput_Initialize},
    {LOGICS_TYPE_ANALOGOUTPUT, "AnalogOutput", Logics_AnalogOutput_Initialize},
    {LOGICS_TYPE_RGB, "RGB", Logics_RGB_Initialize},
    {LOGICS_TYPE_INTERNALDIGTALOUTPUT, "InternalDigtalOutput", Logics_InternalDigtalOutput_Initialize},
  };
  return BlockKit_Register(types);
}
