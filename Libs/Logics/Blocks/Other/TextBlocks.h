// The text and conversion blocks of the Other family: TimeToString formats a wall-clock time with
// strftime, SecondsToString spells a duration out in days, hours, minutes and seconds, StringConcat
// joins two texts, Converter turns a boolean, number or text into all three, and Memory samples a
// number and holds it across restarts in its block storage ("value"). The three text makers work
// once per tick; Converter and Memory on every pass.
#pragma once

#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_SECONDSTOSTRING = 501,
  LOGICS_TYPE_CONVERTER = 503,
  LOGICS_TYPE_TIMETOSTRING = 504,
  LOGICS_TYPE_MEMORY = 505,
  LOGICS_TYPE_STRINGCONCAT = 506,
};

struct Logics_TimeToString
{
  LogicBlock* block;
  double* time;     // "Time": epoch seconds; unconnected, the wall clock
  wString* format;  // "Format"
  uint8_t* utc;     // "UTC"
  wString output;   // "String"
  wString current;  // the format in use: the constant, then a connected "Format"
  uint8_t isUTC;    // the constant "UTC", then a connected "UTC"
};

struct Logics_SecondsToString
{
  LogicBlock* block;
  double* input;  // "Input": seconds
  wString output; // "Output"
};

struct Logics_StringConcat
{
  LogicBlock* block;
  wString* input1;   // "Input1"
  wString* input2;   // "Input2"
  wString output;    // "Output"
  wString constant1; // constant "Input1": the text of an unconnected input
  wString constant2; // constant "Input2"
  wString scratch;   // the joined text is built here, so an output wired back in reads safely
};

struct Logics_Converter
{
  LogicBlock* block;
  uint8_t* boolean;     // "Boolean"
  double* decimal;      // "Decimal"
  wString* string;      // "String"
  uint8_t outBoolean;   // "Boolean"
  double outDecimal;    // "Decimal"
  wString outString;    // "String"
  uint8_t converted;    // a conversion was done once
};

struct Logics_Memory
{
  LogicBlock* block;
  double* value; // "Value"
  uint8_t* store; // "Store": unconnected samples every pass
  double held;    // "Value" out
};

// Installs the five types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_TextBlocks_Register(void);

int32_t Logics_SecondsToString_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Converter_Initialize(LogicBlock* block, void** instance);
int32_t Logics_TimeToString_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Memory_Initialize(LogicBlock* block, void** instance);
int32_t Logics_StringConcat_Initialize(LogicBlock* block, void** instance);
