// The hardware blocks: a logic application reading and driving the I/O board's peripherals
// directly. Each block finds its peripheral in the board link's list (g_Hardware) on its first pass,
// claims it with its instance as owner token and holds it until it is disposed; a claimed output
// follows only its block, an unclaimed one its bound point. They create no points and log nothing:
// every failure shows through the block's "Error" output (RGB shows none).
#pragma once

#include <cstdint>

struct LogicBlock;
struct Peripheral;

enum
{
  LOGICS_TYPE_DIGITALINPUT = 101,
  LOGICS_TYPE_ANALOGINPUT = 102,
  LOGICS_TYPE_DIGITALOUTPUT = 103,
  LOGICS_TYPE_ANALOGOUTPUT = 104,
  LOGICS_TYPE_RGB = 105,
  LOGICS_TYPE_INTERNALDIGTALOUTPUT = 106,

  LOGICS_RGB_VALUE_SIZE = 16,
  LOGICS_AIN_SENSOR_TYPES = 23,
};

// Sensor type ("SensorType", 0..22) to the analog input's measurement type.
extern const uint8_t Logics_AIN_STYPE_TO_MTYPE[LOGICS_AIN_SENSOR_TYPES];

// One instance shape for the six types; each uses the members its inputs and outputs name.
struct Logics_HardwareBlock
{
  LogicBlock* block;
  uint32_t type;
  Peripheral* peripheral; // claimed, or null
  void* object;           // the peripheral's per-type object, handed out by the claim
  uint32_t channel;
  uint32_t sensorType; // AnalogInput
  // Inputs.
  void* input;                  // "Input" (BOOL or DEC); RGB: "Activate"
  void* effectInput;            // RGB "Effect", "Speed", "Brightness", "Color_LED1".."4"
  void* speedInput;
  void* brightnessInput;
  void* colorInputs[4];
  // Outputs.
  uint8_t output;    // DigitalInput "Output"; DigitalOutput, InternalDigtalOutput "Feedback"
  double decimal;    // AnalogInput "Output"; AnalogOutput "Feedback"
  double raw;        // AnalogInput "Raw"
  uint8_t overriden; // always 0
  uint8_t error;
  // RGB state.
  uint32_t effect;
  double speed;      // seconds
  double brightness; // percent
  const char* colors[4]; // the constants, borrowed from the document
};

// Installs the six types in the engine's type registry; 0, or the first failing registration's code.
int32_t Logics_HardwareBlocks_Register(void);

// The 16 bytes an RGB block sends for these settings (all zero when not activated).
void Logics_RGB_BuildValue(uint8_t activate, uint32_t effect, double speed, double brightness,
                           const char* const colors[4], uint8_t out[LOGICS_RGB_VALUE_SIZE]);
// "#RRGGBB" into three bytes; black for a text of 6 characters or fewer or without the "#"; a pair
// that is no hex ends the parse and leaves it and the following components 0.
void Logics_RGB_ParseColor(const char* text, uint8_t rgb[3]);
// The analog input's conversion of a raw reading for a sensor type (0..22).
double Logics_AnalogInput_Convert(uint32_t sensorType, double raw);

int32_t Logics_DigitalInput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_AnalogInput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_DigitalOutput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_AnalogOutput_Initialize(LogicBlock* block, void** instance);
int32_t Logics_RGB_Initialize(LogicBlock* block, void** instance);
int32_t Logics_InternalDigtalOutput_Initialize(LogicBlock* block, void** instance);
