/*
 * Turns a point's JSON definition into a register mapping and converts between raw 16-bit
 * registers and a typed value. The combine mode ties this together: it is parsed once into the
 * record and then decides, on each conversion, how many registers form the number, in which order
 * and as which type. For reading, AllValid tells the caller whether the registers are complete,
 * and the combine step assembles them and applies scale and offset. Writing goes from the value
 * back to registers in the same word order.
 */
#include "Libs/Modbus/ModbusPoint.h"

#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

#include <cmath>
#include <cstring>

static const char s_Tag[] = "ModbusPoint";

struct _ModbusCombine_Name
{
  const char* text;
  int32_t code;
};

// With _be the first register holds the most significant 16 bits, with _le the last one does;
// bytes inside a register are never swapped. A new mode needs a row here and a case in the
// register count and in both codec switches, or it counts as one register and converts to an empty
// value or to zeros.
static const _ModbusCombine_Name s_ModbusCombine_Names[] = {
  {"raw16", ModbusCombine_Raw16},          {"raw16s", ModbusCombine_Raw16S},
  {"uint32_be", ModbusCombine_UInt32BE},   {"uint32_le", ModbusCombine_UInt32LE},
  {"int32_be", ModbusCombine_Int32BE},     {"int32_le", ModbusCombine_Int32LE},
  {"float32_be", ModbusCombine_Float32BE}, {"float32_le", ModbusCombine_Float32LE},
  {"uint64_be", ModbusCombine_UInt64BE},   {"uint64_le", ModbusCombine_UInt64LE},
  {"int64_be", ModbusCombine_Int64BE},     {"int64_le", ModbusCombine_Int64LE},
  {"float64_be", ModbusCombine_Float64BE}, {"float64_le", ModbusCombine_Float64LE},
};

/* ------------------------------------------------------------ combine modes */

int32_t ModbusCombine_Parse(const char* text)
{
  // A missing mode is normal and gives raw16 silently, while an unknown text gives raw16 with a
  // log line. The match is case-sensitive.
  if (text == nullptr)
    return ModbusCombine_Raw16;
  for (const _ModbusCombine_Name& name : s_ModbusCombine_Names)
    if (strcmp(name.text, text) == 0)
      return name.code;
  VLOG_ERR("ModbusCombine", "ModbusCombine_Parse: Unknown combine mode '%s', defaulting to raw16", text);
  return ModbusCombine_Raw16;
}

int32_t ModbusCombine_RegisterCount(int32_t code)
{
  switch (code)
  {
  case ModbusCombine_UInt32BE:
  case ModbusCombine_UInt32LE:
  case ModbusCombine_Int32BE:
  case ModbusCombine_Int32LE:
  case ModbusCombine_Float32BE:
  case ModbusCombine_Float32LE:
    return 2;
  case ModbusCombine_UInt64BE:
  case ModbusCombine_UInt64LE:
  case ModbusCombine_Int64BE:
  case ModbusCombine_Int64LE:
  case ModbusCombine_Float64BE:
  case ModbusCombine_Float64LE:
    return 4;
  // Covers raw16, raw16s and any code that is not listed.
  default:
    return 1;
  }
}

const char* ModbusCombine_ToString(int32_t code)
{
  for (const _ModbusCombine_Name& name : s_ModbusCombine_Names)
    if (name.code == code)
      return name.text;
  // The same fallback as the parser's, so the result is never null.
  return "raw16";
}

/* ------------------------------------------------------------ point definitions */

static double _ModbusPoint_Number(const json_t* definition, const char* key, double fallback)
{
  // A member that is missing or no number, such as the string "0.1", gives the fallback without a
  // log line. Integers and reals are both accepted.
  const json_t* item = json_object_get(definition, key);
  return json_is_number(item) ? json_number_value(item) : fallback;
}

// An integer member inside [low, high]; the fallback when it is missing. ok is cleared for a member
// that is there but no integer or out of range, so that a register is never mapped at an address
// the cloud did not give.
static int64_t _ModbusPoint_Integer(const json_t* definition, const char* key, int64_t fallback, int64_t low,
                                    int64_t high, uint8_t* ok)
{
  // ok is only ever cleared here, so the caller sets it to 1 first and can check several members
  // with one flag.
  const json_t* item = json_object_get(definition, key);
  if (item == nullptr)
    return fallback;
  // A JSON real is refused even when it is whole: 40 passes, 40.0 clears ok.
  if (!json_is_integer(item) || json_integer_value(item) < low || json_integer_value(item) > high)
  {
    *ok = 0;
    return fallback;
  }
  return json_integer_value(item);
}

static const char* _ModbusPoint_Name(const json_t* definition)
{
  // Never null, so the name can go straight into the log formats.
  const char* name = json_string_value(json_object_get(definition, "name"));
  return name != nullptr ? name : "";
}

// Fails only for a null record or a definition that is no object. Bad members inside the object
// are replaced by defaults or skipped, so one mistake does not cost the whole point. The record is
// cleared first and is therefore defined after a failed parse too, with scale 1 and no registers.
int32_t ModbusPoint_ParseDefinition(ModbusPoint* record, VirtualPoint* point, const json_t* definition,
                                    const char* owner, uint8_t readPollInterval)
{
  if (record == nullptr)
    return -1;
  memset(record, 0, sizeof *record);
  record->point = point;
  record->scale = 1.0f;
  if (!json_is_object(definition))
    return -1;
  if (owner == nullptr)
    owner = s_Tag;
  const char* name = _ModbusPoint_Name(definition);

  record->combine = ModbusCombine_Parse(json_string_value(json_object_get(definition, "combine")));
  record->scale = (float)_ModbusPoint_Number(definition, "scale", 1.0);
  // The write direction divides by the scale, so a 0 is replaced by 1, which means no scaling.
  if (record->scale == 0.0f)
    record->scale = 1.0f;
  record->offset = (float)_ModbusPoint_Number(definition, "offset", 0.0);
  // When the interval is not read, it stays 0 from the memset. The range ends at UINT32_MAX so
  // that the cast below loses nothing.
  if (readPollInterval)
  {
    uint8_t ok = 1;
    record->pollInterval = (uint32_t)_ModbusPoint_Integer(definition, "poll_interval",
                                                          ModbusPoint_DefaultPollIntervalMS, 0, UINT32_MAX, &ok);
    if (!ok)
      VLOG_WRN(owner, "Point '%s': poll_interval is no interval in ms, using %u", name,
               (unsigned)ModbusPoint_DefaultPollIntervalMS);
  }

  const json_t* registers = json_object_get(definition, "registers");
  if (json_is_array(registers))
  {
    size_t index;
    const json_t* entry;
    json_array_foreach(registers, index, entry)
    {
      // Only accepted entries count toward the limit; a skipped one takes no place.
      if (record->registerCount == MODBUSPOINT_REGISTERS_MAX)
      {
        VLOG_DBG(owner, "%s: Max registers per point reached for '%s'", owner, name);
        break;
      }
      // An entry that is no object starts with ok at 0. The two lookups below then find nothing
      // and return their fallbacks, and the entry is dropped.
      uint8_t ok = json_is_object(entry) ? 1 : 0;
      int64_t function = _ModbusPoint_Integer(entry, "function", MODBUSPOINT_DEFAULT_FUNCTION, 1, 255, &ok);
      int64_t address = _ModbusPoint_Integer(entry, "address", 0, 0, 65535, &ok);
      if (!ok)
      {
        VLOG_WRN(owner, "Point '%s': register %u needs a function 1-255 and an address 0-65535, skipped", name,
                 (unsigned)index);
        // Later entries move up: addresses 100, 70000 and 102 leave a point with two registers,
        // 100 and 102. Their order matters, because the combine mode goes by position.
        continue;
      }
      ModbusRegister* slot = &record->registers[record->registerCount++];
      slot->function = (uint8_t)function;
      slot->address = (uint16_t)address;
    }
  }
  // Reached when "registers" is missing, empty or without a usable entry. The flat keys then
  // describe a single register, so a successfully parsed record has at least one.
  if (record->registerCount == 0)
  {
    uint8_t ok = 1;
    int64_t function = _ModbusPoint_Integer(definition, "modbus_function", MODBUSPOINT_DEFAULT_FUNCTION, 1, 255, &ok);
    int64_t address = _ModbusPoint_Integer(definition, "modbus_address", 0, 0, 65535, &ok);
    if (!ok)
      VLOG_WRN(owner, "Point '%s': modbus_function or modbus_address out of range, using %d/%d", name, (int)function,
               (int)address);
    record->registers[0].function = (uint8_t)function;
    record->registers[0].address = (uint16_t)address;
    record->registerCount = 1;
  }
  return 0;
}

int32_t ModbusPoint_AllValid(const ModbusPoint* record)
{
  // A record without registers counts as incomplete, so nothing is combined from it.
  if (record == nullptr || record->registerCount <= 0)
    return 0;
  for (int32_t i = 0; i < record->registerCount && i < MODBUSPOINT_REGISTERS_MAX; i++)
    if (!record->registers[i].valid)
      return 0;
  return 1;
}

/* ------------------------------------------------------------ the codec */

uint64_t _Assemble64(const uint16_t registers[MODBUSPOINT_REGISTERS_MAX], uint8_t msFirst)
{
  // Registers 1, 2, 3, 4 give 0x0001000200030004 with msFirst and 0x0004000300020001 without it.
  uint64_t number = 0;
  for (int i = 0; i < MODBUSPOINT_REGISTERS_MAX; i++)
    number = (number << 16) | registers[msFirst ? i : MODBUSPOINT_REGISTERS_MAX - 1 - i];
  return number;
}

void _Decompose64(uint64_t number, uint16_t out[MODBUSPOINT_REGISTERS_MAX], uint8_t msFirst)
{
  for (int i = 0; i < MODBUSPOINT_REGISTERS_MAX; i++)
  {
    // The first turn takes the top 16 bits, the last turn the bottom ones. This mirrors
    // _Assemble64, so a round trip with the same msFirst returns the same registers.
    uint16_t part = (uint16_t)(number >> (16 * (MODBUSPOINT_REGISTERS_MAX - 1 - i)));
    out[msFirst ? i : MODBUSPOINT_REGISTERS_MAX - 1 - i] = part;
  }
}

static uint32_t _ModbusPoint_Assemble32(const uint16_t registers[MODBUSPOINT_REGISTERS_MAX], uint8_t msFirst)
{
  // The cast comes before the shift, because a uint16_t is promoted to int, and 0x8000 shifted
  // left by 16 does not fit a signed 32-bit int.
  return msFirst ? ((uint32_t)registers[0] << 16) | registers[1] : ((uint32_t)registers[1] << 16) | registers[0];
}

static void _ModbusPoint_Decompose32(uint32_t number, uint16_t out[MODBUSPOINT_REGISTERS_MAX], uint8_t msFirst)
{
  out[msFirst ? 0 : 1] = (uint16_t)(number >> 16);
  out[msFirst ? 1 : 0] = (uint16_t)number;
}

static void _ModbusPoint_EmptyOf(ComValue* out, uint8_t type)
{
  // The type is set before any number is stored, so the setters that follow work on a value that
  // already has its target type.
  ComValue_Clear(out);
  out->type = type;
  if (type == ComValue_Type_STRING)
    out->size = 1;
  else if (type < ComValue_Type_Count)
    ComValue_GetSize(out);
}

int32_t ModbusPoint_CombineToComValue(const ModbusPoint* record, ComValue* out)
{
  if (record == nullptr || out == nullptr)
    return -1;
  // Registers that are not mapped read as 0: a uint32_be point with the single register 0x1234
  // gives 0x12340000.
  uint16_t r[MODBUSPOINT_REGISTERS_MAX] = {0, 0, 0, 0};
  for (int32_t i = 0; i < record->registerCount && i < MODBUSPOINT_REGISTERS_MAX; i++)
    r[i] = record->registers[i].value;
  // The result takes the type of the point, or none without a point. The 64-bit integer modes
  // replace this type below.
  _ModbusPoint_EmptyOf(out, record->point != nullptr ? record->point->value.type : (uint8_t)ComValue_Type_NONE);

  const float scale = record->scale;
  const float offset = record->offset;
  // The modes up to 32 bits meet in this float and share the scaling after the switch; the 64-bit
  // modes store their result themselves and return early.
  float x;
  switch (record->combine)
  {
  case ModbusCombine_Raw16:
    x = (float)r[0];
    break;
  case ModbusCombine_Raw16S:
    // Read as signed before it becomes a float: 0xFFFE is -2 here and 65534 in raw16.
    x = (float)(int16_t)r[0];
    break;
  case ModbusCombine_UInt32BE:
  case ModbusCombine_UInt32LE:
    x = (float)_ModbusPoint_Assemble32(r, record->combine == ModbusCombine_UInt32BE);
    break;
  case ModbusCombine_Int32BE:
  case ModbusCombine_Int32LE:
    x = (float)(int32_t)_ModbusPoint_Assemble32(r, record->combine == ModbusCombine_Int32BE);
    break;
  case ModbusCombine_Float32BE:
  case ModbusCombine_Float32LE:
  {
    uint32_t bits = _ModbusPoint_Assemble32(r, record->combine == ModbusCombine_Float32BE);
    // Copies the bit pattern, where a cast would convert the number. Registers 0x4120 and 0x0000
    // in float32_be form 0x41200000, which is 10.0.
    memcpy(&x, &bits, sizeof x);
    break;
  }
  case ModbusCombine_UInt64BE:
  case ModbusCombine_UInt64LE:
  case ModbusCombine_Int64BE:
  case ModbusCombine_Int64LE:
  {
    uint64_t bits = _Assemble64(r, record->combine == ModbusCombine_UInt64BE || record->combine == ModbusCombine_Int64BE);
    const uint8_t isSigned = record->combine == ModbusCombine_Int64BE || record->combine == ModbusCombine_Int64LE;
    _ModbusPoint_EmptyOf(out, isSigned ? ComValue_Type_I64 : ComValue_Type_UI64);
    // Without scaling the bits are stored as they are and no digit is lost: 9007199254740993 would
    // not survive even a double. The signed modes share this path, since only the type tells how
    // the bits are read.
    if (scale == 1.0f && offset == 0.0f)
    {
      out->value.u64 = bits;
      return 0;
    }
    double number = isSigned ? (double)(int64_t)bits : (double)bits;
    // Through single precision, as the scaled modes below 64 bits; the value's own store keeps
    // the conversion defined for results outside the type.
    ComValue_SetFloat(out, (float)(number * (double)scale + (double)offset), 0);
    return 0;
  }
  case ModbusCombine_Float64BE:
  case ModbusCombine_Float64LE:
  {
    uint64_t bits = _Assemble64(r, record->combine == ModbusCombine_Float64BE);
    double d;
    memcpy(&d, &bits, sizeof d);
    // Calculated in double up to the store, so a float64 value does not pass through the float x.
    ComValue_SetDouble(out, d * (double)scale + (double)offset, 1);
    return 0;
  }
  default:
    // An unknown mode leaves the empty value prepared above and still returns 0.
    return 0;
  }
  // Raw 47 with scale 0.5 and offset -10 becomes 13.5.
  ComValue_SetFloat(out, x * scale + offset, 0);
  return 0;
}

// A register from a real: truncated toward zero and held to the register's range, so that a value
// the register cannot carry writes its nearest end instead of wrapping (or, for a NaN, whatever the
// processor's conversion makes of it).
static uint16_t _ModbusPoint_ToRegister(float f, uint8_t isSigned)
{
  // Tested first, because a NaN is neither below low nor above high and would pass both limits.
  if (std::isnan(f))
    return 0;
  const float low = isSigned ? -32768.0f : 0.0f;
  const float high = isSigned ? 32767.0f : 65535.0f;
  if (f <= low)
    f = low;
  if (f >= high)
    f = high;
  // The signed case goes through int16_t, since converting a negative float straight to an
  // unsigned type is undefined. So -2.7 becomes -2 and is sent as 0xFFFE, while 70000 in raw16 was
  // held to 65535 above.
  return isSigned ? (uint16_t)(int16_t)f : (uint16_t)f;
}

int32_t ModbusPoint_DecomposeFromComValue(const ModbusPoint* record, const ComValue* value,
                                          uint16_t out[MODBUSPOINT_REGISTERS_MAX])
{
  if (record == nullptr || value == nullptr || out == nullptr)
    return -1;
  // The caller writes registerCount registers even if the mode fills fewer, so the rest must be
  // defined: a raw16 point with two registers sends 0 to the second.
  for (int i = 0; i < MODBUSPOINT_REGISTERS_MAX; i++)
    out[i] = 0;
  float f = ComValue_ToFloat(value);
  // Undoes the read formula: 13.5 with offset -10 and scale 0.5 gives 47 again. The test avoids a
  // division by zero for a record that the parser did not fill.
  if (record->scale != 0.0f)
    f = (f - record->offset) / record->scale;
  switch (record->combine)
  {
  case ModbusCombine_Raw16:
  case ModbusCombine_Raw16S:
    out[0] = _ModbusPoint_ToRegister(f, record->combine == ModbusCombine_Raw16S);
    break;
  case ModbusCombine_UInt32BE:
  case ModbusCombine_UInt32LE:
    _ModbusPoint_Decompose32(ComValue_ToUInt32(value), out, record->combine == ModbusCombine_UInt32BE);
    break;
  case ModbusCombine_Int32BE:
  case ModbusCombine_Int32LE:
    _ModbusPoint_Decompose32((uint32_t)ComValue_ToInt32(value), out, record->combine == ModbusCombine_Int32BE);
    break;
  case ModbusCombine_Float32BE:
  case ModbusCombine_Float32LE:
  {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    _ModbusPoint_Decompose32(bits, out, record->combine == ModbusCombine_Float32BE);
    break;
  }
  case ModbusCombine_UInt64BE:
  case ModbusCombine_UInt64LE:
    _Decompose64(ComValue_ToUInt64(value), out, record->combine == ModbusCombine_UInt64BE);
    break;
  case ModbusCombine_Int64BE:
  case ModbusCombine_Int64LE:
    _Decompose64((uint64_t)ComValue_ToInt64(value), out, record->combine == ModbusCombine_Int64BE);
    break;
  case ModbusCombine_Float64BE:
  case ModbusCombine_Float64LE:
  {
    // Starts again from the value instead of f, so that the double keeps its full precision.
    double d = ComValue_ToDouble(value);
    if (record->scale != 0.0f)
      d = (d - (double)record->offset) / (double)record->scale;
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    _Decompose64(bits, out, record->combine == ModbusCombine_Float64BE);
    break;
  }
  default:
    // An unknown mode leaves the zeros set at the start.
    break;
  }
  return 0;
}
