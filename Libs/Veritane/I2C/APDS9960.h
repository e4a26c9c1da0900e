// APDS9960: driver for the APDS-9960 gesture, proximity, ambient-light and colour sensor on the
// bit-banged I2C master. Nothing in the controller starts it: a board that wires the sensor installs
// its line accessors (I2C_SetLines), sets the record's enable words and calls APDS9960_Begin. The
// configuration registers are kept as shadow copies, one field per bit-field, and packed into the
// register byte on each write.
#pragma once

#include "Libs/Veritane/I2C/I2C.h"

#include <cstdint>

// The sensor's address in the master's 8-bit form (0x39 on the bus).
#define APDS9960_ADDRESS 0x72
#define APDS9960_CHIP_ID 0xAB

enum APDS9960_Register : uint8_t
{
  APDS9960_ENABLE = 0x80,
  APDS9960_ATIME = 0x81,
  APDS9960_WTIME = 0x83,
  APDS9960_AILTL = 0x84,
  APDS9960_AILTH = 0x85,
  APDS9960_AIHTL = 0x86,
  APDS9960_AIHTH = 0x87,
  APDS9960_PILT = 0x89,
  APDS9960_PIHT = 0x8B,
  APDS9960_PERS = 0x8C,
  APDS9960_CONFIG1 = 0x8D,
  APDS9960_PPULSE = 0x8E,
  APDS9960_CONTROL = 0x8F,
  APDS9960_CONFIG2 = 0x90,
  APDS9960_ID = 0x92,
  APDS9960_STATUS = 0x93,
  APDS9960_CDATAL = 0x94,
  APDS9960_RDATAL = 0x96,
  APDS9960_GDATAL = 0x98,
  APDS9960_BDATAL = 0x9A,
  APDS9960_PDATA = 0x9C,
  APDS9960_CONFIG3 = 0x9F,
  APDS9960_GPENTH = 0xA0,
  APDS9960_GEXTH = 0xA1,
  APDS9960_GCONF1 = 0xA2,
  APDS9960_GCONF2 = 0xA3,
  APDS9960_GOFFSET_U = 0xA4,
  APDS9960_GOFFSET_D = 0xA5,
  APDS9960_GPULSE = 0xA6,
  APDS9960_GOFFSET_L = 0xA7,
  APDS9960_GOFFSET_R = 0xA9,
  APDS9960_GCONF3 = 0xAA,
  APDS9960_GCONF4 = 0xAB,
  APDS9960_GFLVL = 0xAE,
  APDS9960_GSTATUS = 0xAF,
  APDS9960_AICLEAR = 0xE7,
  APDS9960_GFIFO_U = 0xFC,
  APDS9960_GFIFO_D = 0xFD,
  APDS9960_GFIFO_L = 0xFE,
  APDS9960_GFIFO_R = 0xFF,
};

enum APDS9960_Gesture : uint8_t
{
  APDS9960_GESTURE_NONE = 0,
  APDS9960_GESTURE_UP = 1,
  APDS9960_GESTURE_DOWN = 2,
  APDS9960_GESTURE_LEFT = 3,
  APDS9960_GESTURE_RIGHT = 4,
};

// Shadow registers, one field per bit-field (least significant field first).
struct APDS9960_Enable
{
  uint8_t PON, AEN, PEN, WEN, AIEN, PIEN, GEN;
};
struct APDS9960_Pers
{
  uint8_t APERS, PPERS; // 4 bits each
};
struct APDS9960_Config1
{
  uint8_t WLONG;
};
struct APDS9960_PPulse
{
  uint8_t PPULSE, PPLEN; // pulses - 1 (6 bits), pulse length (2 bits)
};
struct APDS9960_Control
{
  uint8_t AGAIN, PGAIN, LDRIVE; // 2 bits each
};
struct APDS9960_Config2
{
  uint8_t LED_BOOST, CPSIEN, PSIEN;
};
struct APDS9960_Status
{
  uint8_t AVALID, PVALID, GINT, AINT, PINT, PGSAT, CPSAT;
};
struct APDS9960_Config3
{
  uint8_t PMASK_R, PMASK_L, PMASK_D, PMASK_U, SAI, PCMP;
};
struct APDS9960_GConf1
{
  uint8_t GEXPERS, GEXMSK, GFIFOTH; // 2, 4, 2 bits
};
struct APDS9960_GConf2
{
  uint8_t GWTIME, GLDRIVE, GGAIN; // 3, 2, 2 bits
};
struct APDS9960_GConf3
{
  uint8_t GDIMS;
};
struct APDS9960_GConf4
{
  uint8_t GMODE, GIEN;
};
struct APDS9960_GPulse
{
  uint8_t GPULSE, GPLEN; // 6, 2 bits
};
struct APDS9960_GStatus
{
  uint8_t GVALID, GFOV;
};

struct APDS9960
{
  I2C i2c;
  uint32_t writeEnable; // register writes happen only while non-zero
  uint32_t readEnable;  // register reads happen only while non-zero
  uint8_t address;
  uint8_t upCount;
  uint8_t downCount;
  uint8_t leftCount;
  uint8_t rightCount;
  uint8_t gestureCount; // cleared with the counters
  APDS9960_Enable enable;
  APDS9960_Pers pers;
  APDS9960_PPulse ppulse;
  APDS9960_Control control;
  APDS9960_Config2 config2;
  APDS9960_Status status;
  APDS9960_Config3 config3;
  APDS9960_GConf1 gconf1;
  APDS9960_GConf2 gconf2;
  APDS9960_GConf3 gconf3;
  APDS9960_GConf4 gconf4;
  APDS9960_GPulse gpulse;
  APDS9960_GStatus gstatus;
};

// Construction: the address (8-bit form), counters and the handle words cleared (so nothing moves
// on the bus until the enable words are set).
void APDS9960_Initialize(APDS9960* sensor, uint8_t address);

// Register transfers at the master's slower speed. The byte count moved (a write counts its
// register byte); 0 when the transfer did not take place (enable word 0, or refused on the bus, which
// is logged), and a read that does not take place leaves zeros.
uint32_t APDS9960_read(APDS9960* sensor, uint8_t reg, uint8_t* buffer, uint32_t count);
uint8_t APDS9960_read8(APDS9960* sensor, uint8_t reg);
uint16_t APDS9960_read16(APDS9960* sensor, uint8_t reg);  // most significant byte first
uint16_t APDS9960_read16R(APDS9960* sensor, uint8_t reg); // least significant byte first
uint32_t APDS9960_read32(APDS9960* sensor, uint8_t reg);
uint32_t APDS9960_write(APDS9960* sensor, uint8_t reg, const uint8_t* bytes, uint32_t length);
uint32_t APDS9960_write8(APDS9960* sensor, uint8_t reg, uint8_t value);

// 0, or 1 when the chip's ID is not APDS9960_CHIP_ID.
int32_t APDS9960_Begin(APDS9960* sensor, uint16_t integrationTimeMS, uint8_t gain);

// ENABLE bits.
void APDS9960_enable(APDS9960* sensor, uint8_t on);
void APDS9960_enableProximity(APDS9960* sensor, uint8_t on);
void APDS9960_enableGesture(APDS9960* sensor, uint8_t on); // off: also gesture mode off, counters reset
void APDS9960_enableColor(APDS9960* sensor, uint8_t on);
void APDS9960_enableProximityInterrupt(APDS9960* sensor); // also clears pending interrupts
void APDS9960_disableProximityInterrupt(APDS9960* sensor);
void APDS9960_enableColorInterrupt(APDS9960* sensor);
void APDS9960_disableColorInterrupt(APDS9960* sensor);

// Analogue set-up.
void APDS9960_setADCIntegrationTime(APDS9960* sensor, uint16_t ms);
float APDS9960_getADCIntegrationTime(APDS9960* sensor);
void APDS9960_setADCGain(APDS9960* sensor, uint8_t gain);
uint8_t APDS9960_getADCGain(APDS9960* sensor);
void APDS9960_setProxGain(APDS9960* sensor, uint8_t gain);
uint8_t APDS9960_getProxGain(APDS9960* sensor);
void APDS9960_setLED(APDS9960* sensor, uint8_t drive, uint8_t boost);
void APDS9960_setProxPulse(APDS9960* sensor, uint8_t length, uint8_t count);

// Proximity and colour.
void APDS9960_setProximityInterruptThreshold(APDS9960* sensor, uint8_t low, uint8_t high, uint8_t persistence);
uint8_t APDS9960_getProximityInterrupt(APDS9960* sensor);
uint8_t APDS9960_colorDataReady(APDS9960* sensor);
uint8_t APDS9960_readProximity(APDS9960* sensor);
void APDS9960_getColorData(APDS9960* sensor, uint16_t* red, uint16_t* green, uint16_t* blue, uint16_t* clear);
void APDS9960_setIntLimits(APDS9960* sensor, uint16_t low, uint16_t high);
void APDS9960_clearInterrupt(APDS9960* sensor);

// Gestures.
void APDS9960_setGestureDimensions(APDS9960* sensor, uint8_t dimensions);
void APDS9960_setGestureFIFOThreshold(APDS9960* sensor, uint8_t threshold);
void APDS9960_setGestureGain(APDS9960* sensor, uint8_t gain);
void APDS9960_setGestureProximityThreshold(APDS9960* sensor, uint8_t threshold);
void APDS9960_setGestureOffset(APDS9960* sensor, uint8_t up, uint8_t down, uint8_t left, uint8_t right);
uint8_t APDS9960_gestureValid(APDS9960* sensor);
// An APDS9960_Gesture.
uint8_t APDS9960_readGesture(APDS9960* sensor);

// Ambient light and colour temperature (K) from the colour counts; both 0 when there is no light to
// judge by, and limited to 0..65535.
uint16_t APDS9960_calculateLux(APDS9960* sensor, uint16_t red, uint16_t green, uint16_t blue);
uint16_t APDS9960_calculateColorTemperature(APDS9960* sensor, uint16_t red, uint16_t green, uint16_t blue);

// Support.
void APDS9960_resetCounts(APDS9960* sensor);
// Waits ms on the monotonic clock.
void APDS9960_Delay(uint32_t ms);
uint8_t APDS9960_enabled_get(const APDS9960_Enable* value);
uint8_t APDS9960_pers_get(const APDS9960_Pers* value);
uint8_t APDS9960_config1_get(const APDS9960_Config1* value);
uint8_t APDS9960_ppulse_get(const APDS9960_PPulse* value);
uint8_t APDS9960_control_get(const APDS9960_Control* value);
uint8_t APDS9960_config2_get(const APDS9960_Config2* value);
void APDS9960_status_set(APDS9960_Status* value, uint8_t byte);
uint8_t APDS9960_config3_get(const APDS9960_Config3* value);
uint8_t APDS9960_gconf1_get(const APDS9960_GConf1* value);
uint8_t APDS9960_gconf2_get(const APDS9960_GConf2* value);
uint8_t APDS9960_gpulse_get(const APDS9960_GPulse* value);
uint8_t APDS9960_gconf3_get(const APDS9960_GConf3* value);
uint8_t APDS9960_gconf4_get(const APDS9960_GConf4* value);
void APDS9960_gconf4_set(APDS9960_GConf4* value, uint8_t byte);
void APDS9960_gstatus_set(APDS9960_GStatus* value, uint8_t byte);
