// The point blocks: how a logic application meets the outside. An input block (BooleanInput,
// DecimalInput, StringInput) brings a value in, an output block (BooleanOutput, DecimalOutput,
// StringOutput) takes one out; by its constant "Scope" a block publishes a point on its application's
// LOGIC device (3, 4, 5), links an input block to an output block of the same application by uuid (1,
// input blocks only) or is a plain value that an enclosing InlinePage feeds or reads by its "Name".
// The three input types are one family and the three output types another.
#pragma once

#include "Libs/wString.h"

#include <cstdint>

struct json_t;
struct LogicBlock;
struct LogicBlockType;
struct VirtualPoint;

enum
{
  LOGICS_POINTBLOCK_BOOL = 0,
  LOGICS_POINTBLOCK_DEC = 1,
  LOGICS_POINTBLOCK_STRING = 2,

  LOGICS_POINTBLOCK_SCOPE_LINK = 1,
  LOGICS_POINTBLOCK_SCOPE_MAX = 5,

  LOGICS_TYPE_BOOLEANINPUT = 2,
  LOGICS_TYPE_BOOLEANOUTPUT = 3,
  LOGICS_TYPE_DECIMALINPUT = 4,
  LOGICS_TYPE_DECIMALOUTPUT = 5,
  LOGICS_TYPE_STRINGINPUT = 6,
  LOGICS_TYPE_STRINGOUTPUT = 7,
};

// One value of the block's value type; only the member of its kind is used.
struct Logics_PointValue
{
  uint8_t boolean;
  double decimal;
  wString text;
};

struct Logics_PointInput
{
  LogicBlock* block;
  // Points at the linked output block's mirrored value, or at what an enclosing InlinePage wires
  // to the page input of this name; not one of the block's named inputs.
  void* link;
  Logics_PointValue output; // "Output"
  uint8_t error;            // a failed link: the block stays at its initial value
  uint8_t kind;             // LOGICS_POINTBLOCK_*
  uint32_t scope;
  LogicBlock* linked;   // found on first use and remembered
  const char* linkUUID; // the element's "link", borrowed from the document
  VirtualPoint* point;  // on the application's device, or null
};

struct Logics_PointOutput
{
  LogicBlock* block;
  void* input;              // "Input"
  Logics_PointValue mirror; // "Value": the last value read from "Input"
  uint8_t kind;
  uint32_t scope;
  VirtualPoint* point;
};

// Installs the six types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_PointBlocks_Register(void);
// Installs a family's table of types the same way (the hardware blocks use it too).
int32_t Logics_PointBlocks_RegisterTable(const LogicBlockType* types, uint32_t count);

// The point description a block of this type and these constants asks its device for (members in
// the order the cloud's point list shows them); a new reference, or null for a type that is none of
// the six or when no memory.
json_t* Logics_PointBlocks_Describe(LogicBlock* block);

// The "Scope" constant as the blocks read it: 0 to 5, anything else 0.
uint32_t Logics_PointBlocks_Scope(LogicBlock* block);

/* The six types: each Initialize installs its family's operations. */
int32_t Logics_BooleanInput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_DecimalInput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_StringInput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_BooleanOutput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_DecimalOutput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_StringOutput_Initialize(LogicBlock* block, void** instance);
