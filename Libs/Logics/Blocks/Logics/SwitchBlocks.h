// The switch blocks of the Logics family: they hold or encode switch states for
// an application. ToggleSwitch (301) turns a push button into a toggle that
// needs a minimum press, OnOff (308) is a set/reset switch with a toggle input;
// both keep their output in block storage ("output") so a restart comes back in
// the same state. Hand0Auto (311) is a plant's hand/off/auto selector with
// override inputs, and 16Bitstate (309) packs sixteen booleans into a text of
// sixteen digits. All four work on every pass of their application.
#pragma once

#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_TOGGLESWITCH = 301,
  LOGICS_TYPE_ONOFF = 308,
  LOGICS_TYPE_16BITSTATE = 309,
  LOGICS_TYPE_HAND0AUTO = 311,

  LOGICS_16BITSTATE_BITS = 16,
};

struct Logics_ToggleSwitch
{
  LogicBlock* block;
  uint8_t* input;       // "Input"
  uint8_t output;       // "Output", restored from storage "output"
  double minTime;       // constant "MinTime", seconds
  uint8_t invertInput;  // constant "InvertInput": read, not applied
  uint8_t invertOutput; // constant "InvertOutput": read, not applied
  double deadline;      // monotonic seconds a press must last until; valid while
                        // pressing
  uint8_t pressing;     // a press deadline is set
  uint8_t waitRelease;  // toggled on this press: nothing more until Input
                        // returns to 0
};

struct Logics_OnOff
{
  LogicBlock* block;
  uint8_t* on;      // "On"
  uint8_t* off;     // "Off"
  uint8_t* trigger; // "Trigger"
  uint8_t output;   // "Output", restored from storage "output"
  uint8_t lastTrigger;
};

struct Logics_Hand0Auto
{
  LogicBlock* block;
  uint8_t* handInput;    // "HandInput"
  uint8_t* offInput;     // "OffInput"
  uint8_t* autoInput;    // "AutoInput"
  uint8_t* handOverride; // "HandOverride"
  uint8_t* offOverride;  // "OffOverride"
  uint8_t* autoOverride; // "AutoOverride"
  double* overrideValue; // "OverrideValue"
  uint8_t hand;          // "Hand"
  uint8_t off;           // "Off"
  uint8_t automatic;     // "Auto"
  uint8_t overriden;     // "Overriden"
  double value;          // "Value": 0 hand, 1 off, 2 auto (an override value may give more)
};

struct Logics_16Bitstate
{
  LogicBlock* block;
  uint8_t* bits[LOGICS_16BITSTATE_BITS]; // "Bit1" .. "Bit16"
  uint16_t word;                         // the last packed word
  wString output;                        // "Output"
};

// Installs the four types in the engine's type registry; 0, or the first
// failing registration's code.
int32_t Logics_SwitchBlocks_Register(void);

int32_t Logics_ToggleSwitch_Initialize(LogicBlock* block, void** instance);
int32_t Logics_OnOff_Initialize(LogicBlock* block, void** instance);
int32_t Logics_Hand0Auto_Initialize(LogicBlock* block, void** instance);
int32_t Logics_16Bitstate_Initialize(LogicBlock* block, void** instance);

// The bit number 1..16 of an input name as "Bit%u" reads it; 0 when it names no
// bit.
uint32_t Logics_16Bitstate_BitOfName(const char* name);
