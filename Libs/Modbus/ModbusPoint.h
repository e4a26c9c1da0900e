// ModbusPoint: how a point of a Modbus device ("MBS") maps onto one to four 16-bit registers, and
// the codec between such a group of registers and the point's value. Master and slave devices keep
// one record per mapped point, fill it from an element of their data's "points" array, combine the
// registers the daemon reports into a value and split a value back into registers to send.
// Registers are big-endian within themselves as on the wire; a mode only orders the registers.
#pragma once

#include "Libs/ComValue.h"

#include <jansson.h>

#include <cstdint>

struct VirtualPoint;

enum ModbusCombine : int32_t
{
  ModbusCombine_Raw16 = 0,
  ModbusCombine_Raw16S = 1,
  ModbusCombine_UInt32BE = 10,
  ModbusCombine_UInt32LE = 11,
  ModbusCombine_Int32BE = 12,
  ModbusCombine_Int32LE = 13,
  ModbusCombine_Float32BE = 20,
  ModbusCombine_Float32LE = 21,
  ModbusCombine_UInt64BE = 30,
  ModbusCombine_UInt64LE = 31,
  ModbusCombine_Int64BE = 32,
  ModbusCombine_Int64LE = 33,
  ModbusCombine_Float64BE = 40,
  ModbusCombine_Float64LE = 41,
};

enum
{
  MODBUSPOINT_REGISTERS_MAX = 4,
  MODBUSPOINT_DEFAULT_FUNCTION = 3,
};

constexpr uint32_t ModbusPoint_DefaultPollIntervalMS = 1000;

struct ModbusRegister
{
  uint8_t function; // the Modbus function it is read with: 1 coils, 2 discrete inputs, 3 holding, 4 input
  uint16_t address;
  uint16_t value;
  uint8_t valid; // a value has arrived since the point was mapped
};

struct ModbusPoint
{
  VirtualPoint* point; // the device's, not owned
  int32_t combine;     // a ModbusCombine code
  float scale;         // never 0
  float offset;
  uint32_t pollInterval; // ms; master devices only
  ModbusRegister registers[MODBUSPOINT_REGISTERS_MAX];
  int32_t registerCount; // 1 to 4
};

// Combine modes.
// The code of a "combine" text; null gives raw16, an unknown text logs and gives raw16.
int32_t ModbusCombine_Parse(const char* text);
// The registers a mode takes: 2, 4, or 1 for raw16, raw16s and unknown codes.
int32_t ModbusCombine_RegisterCount(int32_t code);
// The "combine" text of a code; "raw16" for an unknown one.
const char* ModbusCombine_ToString(int32_t code);

// Point definitions.
// Fills record from one element of "points" (which stays the caller's): combine, scale (0 taken as
// 1.0), offset, the poll interval when readPollInterval is set (else 0), and the registers from
// "registers" (at most 4, the rest dropped with a DBG line "<owner>: Max registers per point reached
// for '<name>'"), or else one register from "modbus_function" and "modbus_address". Register values
// start at 0 and invalid. owner is the log prefix of the calling device kind. 0; -1 no record or
// the definition is not an object.
int32_t ModbusPoint_ParseDefinition(ModbusPoint* record, VirtualPoint* point, const json_t* definition,
                                    const char* owner, uint8_t readPollInterval);
// 1 when every used register holds a value.
int32_t ModbusPoint_AllValid(const ModbusPoint* record);

// The codec.
// Registers (in slot order) to a value of the point's current value type; the empty value of that
// type for a code without a meaning. 0; -1 no record or out. Without a point the value type is
// NONE, which takes no number, except for the 64-bit modes, whose result has a type of its own.
int32_t ModbusPoint_CombineToComValue(const ModbusPoint* record, ComValue* out);
// A value to the registers to write; the four outputs start at 0. Integer modes of 32 and 64 bits
// do not undo scale and offset. 0; -1 no record, value or out.
int32_t ModbusPoint_DecomposeFromComValue(const ModbusPoint* record, const ComValue* value,
                                          uint16_t out[MODBUSPOINT_REGISTERS_MAX]);

// 64-bit register order: msFirst set puts r0 most significant, clear puts r3 most significant.
uint64_t _Assemble64(const uint16_t registers[MODBUSPOINT_REGISTERS_MAX], uint8_t msFirst);
void _Decompose64(uint64_t number, uint16_t out[MODBUSPOINT_REGISTERS_MAX], uint8_t msFirst);
