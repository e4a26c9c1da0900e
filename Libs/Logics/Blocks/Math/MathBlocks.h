// The arithmetic and comparison blocks of the Math family: small stateless calculators that logic
// applications put between their inputs and outputs. Math (701) and If (702) compute or compare two
// values by their "Type", Span (703) maps a range onto another, Min (704) and Max (705) pick the
// smaller or larger weighted value, Dewpoint (707) derives the dew point, Constant (708) offers a
// fixed text as a Boolean, a number and a text, and Average (711) weighs two values. All of them work
// on every pass of their application; an unconnected input reads the constant of the same name.
#pragma once

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_MATH = 701,
  LOGICS_TYPE_IF = 702,
  LOGICS_TYPE_SPAN = 703,
  LOGICS_TYPE_MIN = 704,
  LOGICS_TYPE_MAX = 705,
  LOGICS_TYPE_DEWPOINT = 707,
  LOGICS_TYPE_CONSTANT = 708,
  LOGICS_TYPE_AVERAGE = 711,
};

// The "Type" operations of Math; any other number leaves the output as it was.
enum
{
  LOGICS_MATH_ADD = 0,
  LOGICS_MATH_SUBTRACT = 1,
  LOGICS_MATH_MULTIPLY = 2,
  LOGICS_MATH_DIVIDE = 3,
  LOGICS_MATH_FMOD = 4,
  LOGICS_MATH_ABS = 5,
  LOGICS_MATH_FLOOR = 6,
  LOGICS_MATH_CEIL = 7,
  LOGICS_MATH_SIN = 8,
  LOGICS_MATH_COS = 9,
};

// The "Type" comparisons of If; any other number leaves the output as it was.
enum
{
  LOGICS_IF_EQUAL = 0,
  LOGICS_IF_GREATER = 1,
  LOGICS_IF_LESS = 2,
  LOGICS_IF_GREATER_EQUAL = 3,
  LOGICS_IF_LESS_EQUAL = 4,
};

struct Logics_Math
{
  LogicBlock* block;
  double* input1; // "Input1"
  double* input2; // "Input2"
  double a;       // the constant "Input1", then the last connected value
  double b;
  double output;  // "Output"
  uint8_t error;  // "Error": the output is not a number
  uint32_t type;
};

struct Logics_If
{
  LogicBlock* block;
  double* input1; // "Input1"
  double* input2; // "Input2"
  double a;
  double b;
  uint8_t output; // "Output"
  uint32_t type;
};

struct Logics_Span
{
  LogicBlock* block;
  double* input; // "Input": the block rests while it is unconnected
  double* x1In;  // "X1"
  double* x2In;  // "X2"
  double* y1In;  // "Y1"
  double* y2In;  // "Y2"
  double value;  // the last input seen
  double x1;
  double x2;
  double y1;
  double y2;
  double output; // "Output"
  uint8_t y1Clamp;
  uint8_t y2Clamp;
};

// Min and Max share their record; the block's type says which way it picks.
struct Logics_MinMax
{
  LogicBlock* block;
  double* input1;   // "Input1"
  double* input2;   // "Input2"
  double constant1; // read while "Input1" is unconnected
  double constant2;
  double factor1;
  double factor2;
  double output;    // "Output"
  uint8_t selected; // "Selected": the second input's product was taken
};

struct Logics_Dewpoint
{
  LogicBlock* block;
  double* temperature; // "Temperature", degrees Celsius
  double* humidity;    // "Humidity", percent
  double output;       // "Output", degrees Celsius
};

struct Logics_Constant
{
  LogicBlock* block;
  uint8_t boolean; // "Boolean"
  double decimal;  // "Decimal"
  wString text;    // "String"
};

struct Logics_Average
{
  LogicBlock* block;
  double* input1;  // "Input1"
  double* input2;  // "Input2"
  double* percent; // "Percent", 0 to 100
  double a;
  double b;
  double weight;   // of "Input1": the percent divided by 100
  double output;   // "Output"
};

int32_t Logics_Math_Initialize(LogicBlock* block, void** instance);
int32_t Logics_If_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Span_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Min_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Max_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Dewpoint_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Constant_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Average_Initialize(LogicBlock* block, void** instance);

// The calculations themselves, as the work steps use them.
// Math's output for a and b by "Type"; previous for a type that is none of the ten.
double Logics_Math_Compute(uint32_t type, double a, double b, double previous);
// The Magnus dew point in degrees Celsius; 0 for a humidity that is not above 0.
double Logics_Dewpoint_Compute(double temperature, double humidity);

// Installs the eight types in the engine's type registry; 0, or the first failing registration's code.
inline int32_t Logics_MathBlocks_Register(void)
{
  static const LogicBlockType types[] = {
    {LOGICS_TYPE_MATH, "Math", Logics_Math_Initialize},
    {LOGICS_TYPE_IF, "If", Logics_If_Initialize},
    {LOGICS_TYPE_SPAN, "Span", Logics_Span_Initialize},
    {LOGICS_TYPE_MIN, "Min", Logics_Min_Initialize},
    {LOGICS_TYPE_MAX, "Max", Logics_Max_Initialize},
    {LOGICS_TYPE_DEWPOINT, "Dewpoint", Logics_Dewpoint_Initialize},
    {LOGICS_TYPE_CONSTANT, "Constant", Logics_Constant_Initialize},
    {LOGICS_TYPE_AVERAGE, "Average", Logics_Average_Initialize},
  };
  return BlockKit_Register(types);
}
