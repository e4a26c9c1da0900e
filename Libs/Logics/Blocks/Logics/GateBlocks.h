// The combinational blocks of the Logics family: the two-input gates AND, OR and XOR with an
// inversion per input and on the output, the inverters NOT and Inverter, and the selectors that pass
// one of two decimals (DecimalSelector) or texts (StringSelector) on by a boolean. They keep no
// storage, work on every pass of their application and only ever read a BOOL slot's value 1 as true.
#pragma once

#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_AND = 201,
  LOGICS_TYPE_OR = 202,
  LOGICS_TYPE_XOR = 203,
  LOGICS_TYPE_NOT = 204,
  LOGICS_TYPE_DECIMALSELECTOR = 302,
  LOGICS_TYPE_STRINGSELECTOR = 303,
  LOGICS_TYPE_INVERTER = 304,
};

// AND, OR and XOR share it; the block record's type says which operation.
struct Logics_Gate
{
  LogicBlock* block;
  uint8_t* input1; // "Input1"
  uint8_t* input2; // "Input2"
  uint8_t output;  // "Output"
  uint8_t invertInput1;
  uint8_t invertInput2;
  uint8_t invertOutput;
};

// NOT and Inverter share it: an unconnected NOT answers false, an unconnected Inverter holds.
struct Logics_Inverter
{
  LogicBlock* block;
  uint8_t* input; // "Input"
  uint8_t output; // "Output"
};

struct Logics_DecimalSelector
{
  LogicBlock* block;
  uint8_t* select; // "Select"
  double* input1;  // "Input1"
  double* input2;  // "Input2"
  double output;   // "Output"
  double setting1; // constant "Input1", overwritten by a connected input
  double setting2; // constant "Input2", likewise
};

struct Logics_StringSelector
{
  LogicBlock* block;
  uint8_t* select;        // "Select"
  wString* input1;        // "Input1"
  wString* input2;        // "Input2"
  wString output;         // "Output"
  wString constant1;      // constant "Input1": the text of an unconnected input
  wString constant2;      // constant "Input2"
};

// Installs the seven types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_GateBlocks_Register(void);

int32_t Logics_AND_Initialize(LogicBlock* block, void** instance);
int32_t Logics_OR_Initialize(LogicBlock* block, void** instance);
int32_t Logics_XOR_Initialize(LogicBlock* block, void** instance);
int32_t Logics_NOT_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Inverter_Initialize(LogicBlock* block, void** instance);
int32_t Logics_DecimalSelector_Initialize(LogicBlock* block, void** instance);
int32_t Logics_StringSelector_Initialize(LogicBlock* block, void** instance);
