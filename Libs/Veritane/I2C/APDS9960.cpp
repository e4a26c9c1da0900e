/*
 * Turns sensor operations into I2C register transfers and judges hand movements from the
 * photodiode values that come back. Setters that change part of a register alter its shadow
 * fields, pack them into one byte and write that, without reading the chip first, so the shadows
 * must stay in step with the chip. Every transfer goes through APDS9960_read or APDS9960_write,
 * which do nothing while their enable word is 0. A failed read looks like a register value of 0 to
 * the callers. Callers run APDS9960_Initialize, then set the enable words, then call
 * APDS9960_Begin, and only then switch on the engines they want.
 */
#include "Libs/Veritane/I2C/APDS9960.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

#include <cmath>
#include <cstring>

static const char s_Tag[] = "APDS9960";

// Wait between seeing valid gesture data and reading the FIFO level, so that datasets can collect.
static const uint32_t s_GestureSettleMS = 30;
// A read ends without a gesture once the last movement is more than this long ago.
static const uint64_t s_GestureTimeoutMS = 300;
// A hand held still off-centre keeps one side's movement coming for ever: one read gives up after
// this long, so the single worker is never held by the sensor.
static const uint64_t s_GestureReadLimitMS = 2000;
// Smallest difference between two opposite photodiodes that counts as movement; smaller ones are
// taken as noise.
static const int s_GestureThreshold = 14;
// The sensor's gesture FIFO holds 32 datasets of four bytes (up, down, left, right).
static const uint32_t s_GestureFIFODatasets = 32;

// Wipes the whole record, including i2c, both enable words and all shadow registers, so it has to
// run before anything else is set in it.
void APDS9960_Initialize(APDS9960* sensor, uint8_t address)
{
  if (sensor == nullptr)
    return;
  memset(sensor, 0, sizeof(*sensor));
  sensor->address = address;
}

// ---------------------------------------------------------------------------------------------
// Register transfers

uint32_t APDS9960_read(APDS9960* sensor, uint8_t reg, uint8_t* buffer, uint32_t count)
{
  // Checked before the memset, which needs a valid buffer; in this case the buffer is left as it
  // was.
  if (sensor == nullptr || buffer == nullptr || count == 0)
    return 0;
  // Cleared before the enable check, so a caller that ignores the return value still sees zeros
  // when reads are switched off.
  memset(buffer, 0, count);
  if (sensor->readEnable == 0)
    return 0;
  // The speed flag is global, so its old value is saved and put back right after the transfer,
  // before the result is looked at; a failed transfer restores it too.
  uint8_t speed = g_I2C_SpeedFast;
  g_I2C_SpeedFast = 0;
  int32_t rc = I2C_ReadBuffer(&sensor->i2c, sensor->address, reg, 1, buffer, count);
  g_I2C_SpeedFast = speed;
  if (rc != I2C_OK)
  {
    // A transfer that broke off may have filled part of the buffer; clearing it again keeps
    // half-read data from the callers.
    memset(buffer, 0, count);
    VLOG_WRN(s_Tag, "APDS9960 read of 0x%02X failed: I2C_ReadBuffer: %i", reg, rc);
    return 0;
  }
  return count;
}

// Returns 0 for a failed read, which can't be told apart from a register holding 0; call
// APDS9960_read where the difference matters.
uint8_t APDS9960_read8(APDS9960* sensor, uint8_t reg)
{
  uint8_t byte = 0;
  APDS9960_read(sensor, reg, &byte, 1);
  return byte;
}

// The bytes 0x12, 0x34 give 0x1234 here and 0x3412 in APDS9960_read16R.
uint16_t APDS9960_read16(APDS9960* sensor, uint8_t reg)
{
  uint8_t bytes[2] = {0, 0};
  APDS9960_read(sensor, reg, bytes, 2);
  return (uint16_t)((bytes[0] << 8) | bytes[1]);
}

// The colour counts are read with this one, because their low byte sits at the lower register
// address.
uint16_t APDS9960_read16R(APDS9960* sensor, uint8_t reg)
{
  uint8_t bytes[2] = {0, 0};
  APDS9960_read(sensor, reg, bytes, 2);
  return (uint16_t)((bytes[1] << 8) | bytes[0]);
}

// Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t APDS9960_read32(APDS9960* sensor, uint8_t reg)
{
  uint8_t bytes[4] = {0, 0, 0, 0};
  APDS9960_read(sensor, reg, bytes, 4);
  return ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
}

// A null pointer is accepted only with length 0, which sends the register address alone. The
// result counts that address byte, so 1 is a success for an empty write and 0 always means nothing
// was confirmed.
uint32_t APDS9960_write(APDS9960* sensor, uint8_t reg, const uint8_t* bytes, uint32_t length)
{
  if (sensor == nullptr || sensor->writeEnable == 0 || (bytes == nullptr && length > 0))
    return 0;
  uint8_t speed = g_I2C_SpeedFast;
  g_I2C_SpeedFast = 0;
  int32_t rc = I2C_WriteBuffer(&sensor->i2c, sensor->address, reg, 1, bytes, length);
  g_I2C_SpeedFast = speed;
  if (rc != I2C_OK)
  {
    VLOG_WRN(s_Tag, "APDS9960 write of 0x%02X failed: I2C_WriteBuffer: %i", reg, rc);
    return 0;
  }
  return length + 1;
}

uint32_t APDS9960_write8(APDS9960* sensor, uint8_t reg, uint8_t value)
{
  return APDS9960_write(sensor, reg, &value, 1);
}

// ---------------------------------------------------------------------------------------------
// Shadow-register packing

uint8_t APDS9960_enabled_get(const APDS9960_Enable* v)
{
  // Each field is masked to its width, so an oversized value can't spill into a neighbouring bit.
  // PON and GEN set give 0x01 | 0x40 = 0x41.
  return (uint8_t)((v->PON & 1) | (v->AEN & 1) << 1 | (v->PEN & 1) << 2 | (v->WEN & 1) << 3 | (v->AIEN & 1) << 4 |
                   (v->PIEN & 1) << 5 | (v->GEN & 1) << 6);
}

uint8_t APDS9960_pers_get(const APDS9960_Pers* v)
{
  // APERS 2 and PPERS 5 give 0x52.
  return (uint8_t)((v->APERS & 0x0F) | (v->PPERS & 0x0F) << 4);
}

// Bits 6 and 5 are reserved and must be written as 1.
uint8_t APDS9960_config1_get(const APDS9960_Config1* v)
{
  return (uint8_t)(0x60 | (v->WLONG & 1) << 1);
}

uint8_t APDS9960_ppulse_get(const APDS9960_PPulse* v)
{
  return (uint8_t)((v->PPULSE & 0x3F) | (v->PPLEN & 3) << 6);
}

uint8_t APDS9960_control_get(const APDS9960_Control* v)
{
  // Bits 4 and 5 stay 0. AGAIN 1 with PGAIN 2 gives 0x01 | 0x08 = 0x09.
  return (uint8_t)((v->AGAIN & 3) | (v->PGAIN & 3) << 2 | (v->LDRIVE & 3) << 6);
}

// Bit 0 is reserved and must be written as 1.
uint8_t APDS9960_config2_get(const APDS9960_Config2* v)
{
  return (uint8_t)(0x01 | (v->LED_BOOST & 3) << 4 | (v->CPSIEN & 1) << 6 | (v->PSIEN & 1) << 7);
}

// Splits a STATUS byte into its flags and replaces all of them; bit 3 is skipped. A byte of 0x21
// sets AVALID and PINT and clears the rest.
void APDS9960_status_set(APDS9960_Status* v, uint8_t byte)
{
  v->AVALID = byte & 1;
  v->PVALID = (byte >> 1) & 1;
  v->GINT = (byte >> 2) & 1;
  v->AINT = (byte >> 4) & 1;
  v->PINT = (byte >> 5) & 1;
  v->PGSAT = (byte >> 6) & 1;
  v->CPSAT = (byte >> 7) & 1;
}

uint8_t APDS9960_config3_get(const APDS9960_Config3* v)
{
  return (uint8_t)((v->PMASK_R & 1) | (v->PMASK_L & 1) << 1 | (v->PMASK_D & 1) << 2 | (v->PMASK_U & 1) << 3 |
                   (v->SAI & 1) << 4 | (v->PCMP & 1) << 5);
}

uint8_t APDS9960_gconf1_get(const APDS9960_GConf1* v)
{
  // GFIFOTH 1 with the other fields 0 gives 0x40.
  return (uint8_t)((v->GEXPERS & 3) | (v->GEXMSK & 0x0F) << 2 | (v->GFIFOTH & 3) << 6);
}

uint8_t APDS9960_gconf2_get(const APDS9960_GConf2* v)
{
  return (uint8_t)((v->GWTIME & 7) | (v->GLDRIVE & 3) << 3 | (v->GGAIN & 3) << 5);
}

uint8_t APDS9960_gpulse_get(const APDS9960_GPulse* v)
{
  return (uint8_t)((v->GPULSE & 0x3F) | (v->GPLEN & 3) << 6);
}

uint8_t APDS9960_gconf3_get(const APDS9960_GConf3* v)
{
  return (uint8_t)(v->GDIMS & 3);
}

uint8_t APDS9960_gconf4_get(const APDS9960_GConf4* v)
{
  return (uint8_t)((v->GMODE & 1) | (v->GIEN & 1) << 1);
}

void APDS9960_gconf4_set(APDS9960_GConf4* v, uint8_t byte)
{
  v->GMODE = byte & 1;
  v->GIEN = (byte >> 1) & 1;
}

void APDS9960_gstatus_set(APDS9960_GStatus* v, uint8_t byte)
{
  v->GVALID = byte & 1;
  v->GFOV = (byte >> 1) & 1;
}

// ---------------------------------------------------------------------------------------------
// Start-up and ENABLE

static void _APDS9960_WriteEnable(APDS9960* sensor)
{
  // Writes all ENABLE bits at once, so switching one engine also sends the current state of the
  // others.
  APDS9960_write8(sensor, APDS9960_ENABLE, APDS9960_enabled_get(&sensor->enable));
}

void APDS9960_resetCounts(APDS9960* sensor)
{
  sensor->upCount = 0;
  sensor->downCount = 0;
  sensor->leftCount = 0;
  sensor->rightCount = 0;
  sensor->gestureCount = 0;
}

// Polls the clock without yielding, so the calling thread stays busy for the whole wait.
void APDS9960_Delay(uint32_t ms)
{
  uint64_t start = SystemMonotonicMS();
  for (;;)
  {
    uint64_t now = SystemMonotonicMS();
    // A clock that cannot be read stays at 0: give up rather than spin for ever.
    if (now == 0 || now - start >= ms)
      return;
  }
}

// Only the chip ID decides the result. On success the chip is powered, but the gesture, proximity
// and colour engines and their interrupts are off; the caller enables what it needs afterwards.
int32_t APDS9960_Begin(APDS9960* sensor, uint16_t integrationTimeMS, uint8_t gain)
{
  // Read before any register is written. A null record, disabled reads or a dead bus all yield 0
  // here and so end with 1.
  uint8_t id = APDS9960_read8(sensor, APDS9960_ID);
  VLOG_DBG(s_Tag, "APDS9960 ID = %u", id);
  if (id != APDS9960_CHIP_ID)
    return 1;

  APDS9960_resetCounts(sensor);
  APDS9960_setADCIntegrationTime(sensor, integrationTimeMS);
  APDS9960_setADCGain(sensor, gain);

  APDS9960_enableGesture(sensor, 0);
  APDS9960_enableProximity(sensor, 0);
  APDS9960_enableColor(sensor, 0);
  APDS9960_disableColorInterrupt(sensor);
  APDS9960_disableProximityInterrupt(sensor);
  APDS9960_clearInterrupt(sensor);

  // A power cycle brings the engines back to their idle state.
  APDS9960_enable(sensor, 0);
  APDS9960_Delay(10);
  APDS9960_enable(sensor, 1);
  APDS9960_Delay(10);

  APDS9960_setGestureDimensions(sensor, 0);
  APDS9960_setGestureFIFOThreshold(sensor, 1);
  APDS9960_setGestureGain(sensor, 2);
  APDS9960_setGestureProximityThreshold(sensor, 50);
  APDS9960_setProxGain(sensor, 0);
  APDS9960_resetCounts(sensor);

  // 32 us pulses, 10 of them.
  APDS9960_write8(sensor, APDS9960_GPULSE, 0xC9);
  return 0;
}

void APDS9960_enable(APDS9960* sensor, uint8_t on)
{
  sensor->enable.PON = on ? 1 : 0;
  _APDS9960_WriteEnable(sensor);
}

void APDS9960_enableProximity(APDS9960* sensor, uint8_t on)
{
  sensor->enable.PEN = on ? 1 : 0;
  _APDS9960_WriteEnable(sensor);
}

void APDS9960_enableGesture(APDS9960* sensor, uint8_t on)
{
  // Gesture mode is left before the engine is switched off. Switching on doesn't touch GMODE, but
  // both ways reset the counters, so a half-seen swipe is not carried over.
  if (!on)
  {
    sensor->gconf4.GMODE = 0;
    APDS9960_write8(sensor, APDS9960_GCONF4, APDS9960_gconf4_get(&sensor->gconf4));
  }
  sensor->enable.GEN = on ? 1 : 0;
  _APDS9960_WriteEnable(sensor);
  APDS9960_resetCounts(sensor);
}

void APDS9960_enableColor(APDS9960* sensor, uint8_t on)
{
  sensor->enable.AEN = on ? 1 : 0;
  _APDS9960_WriteEnable(sensor);
}

// Enables first and clears second, so an event latched earlier doesn't remain pending.
void APDS9960_enableProximityInterrupt(APDS9960* sensor)
{
  sensor->enable.PIEN = 1;
  _APDS9960_WriteEnable(sensor);
  APDS9960_clearInterrupt(sensor);
}

void APDS9960_disableProximityInterrupt(APDS9960* sensor)
{
  sensor->enable.PIEN = 0;
  _APDS9960_WriteEnable(sensor);
}

void APDS9960_enableColorInterrupt(APDS9960* sensor)
{
  sensor->enable.AIEN = 1;
  _APDS9960_WriteEnable(sensor);
}

void APDS9960_disableColorInterrupt(APDS9960* sensor)
{
  sensor->enable.AIEN = 0;
  _APDS9960_WriteEnable(sensor);
}

// ---------------------------------------------------------------------------------------------
// Analogue set-up

void APDS9960_setADCIntegrationTime(APDS9960* sensor, uint16_t ms)
{
  // The register counts down from 256 in steps of 2.78 ms. 10 ms gives 256 - 3.6 = 252.4, stored
  // as 252, which the getter reports as 4 * 2.78 = 11.12 ms. 0 ms is held at 255, one step, and
  // 712 ms or more at 0, the longest time.
  float atime = 256.0f - (float)ms / 2.78f;
  if (atime > 255.0f)
    atime = 255.0f;
  if (atime < 0.0f)
    atime = 0.0f;
  APDS9960_write8(sensor, APDS9960_ATIME, (uint8_t)atime);
}

float APDS9960_getADCIntegrationTime(APDS9960* sensor)
{
  return (float)(256 - APDS9960_read8(sensor, APDS9960_ATIME)) * 2.78f;
}

// The ADC gain, proximity gain and LED drive share CONTROL; each setter changes its own field and
// resends the others from the shadow. Only the low two bits of the argument count, so 5 acts as 1.
void APDS9960_setADCGain(APDS9960* sensor, uint8_t gain)
{
  sensor->control.AGAIN = gain & 3;
  APDS9960_write8(sensor, APDS9960_CONTROL, APDS9960_control_get(&sensor->control));
}

// Asks the chip rather than the shadow, so it shows what was really accepted; a failed read
// appears as gain 0.
uint8_t APDS9960_getADCGain(APDS9960* sensor)
{
  return APDS9960_read8(sensor, APDS9960_CONTROL) & 3;
}

void APDS9960_setProxGain(APDS9960* sensor, uint8_t gain)
{
  sensor->control.PGAIN = gain & 3;
  APDS9960_write8(sensor, APDS9960_CONTROL, APDS9960_control_get(&sensor->control));
}

uint8_t APDS9960_getProxGain(APDS9960* sensor)
{
  return (APDS9960_read8(sensor, APDS9960_CONTROL) >> 2) & 3;
}

void APDS9960_setLED(APDS9960* sensor, uint8_t drive, uint8_t boost)
{
  sensor->control.LDRIVE = drive & 3;
  APDS9960_write8(sensor, APDS9960_CONTROL, APDS9960_control_get(&sensor->control));
  sensor->config2.LED_BOOST = boost & 3;
  APDS9960_write8(sensor, APDS9960_CONFIG2, APDS9960_config2_get(&sensor->config2));
}

// The register holds the count minus one in six bits, hence the limits 1 to 64. Length 2 with
// count 10 is written as 0x89.
void APDS9960_setProxPulse(APDS9960* sensor, uint8_t length, uint8_t count)
{
  if (count < 1)
    count = 1;
  if (count > 64)
    count = 64;
  sensor->ppulse.PPULSE = (uint8_t)(count - 1);
  sensor->ppulse.PPLEN = length & 3;
  APDS9960_write8(sensor, APDS9960_PPULSE, APDS9960_ppulse_get(&sensor->ppulse));
}

// ---------------------------------------------------------------------------------------------
// Proximity and colour

void APDS9960_setProximityInterruptThreshold(APDS9960* sensor, uint8_t low, uint8_t high, uint8_t persistence)
{
  APDS9960_write8(sensor, APDS9960_PILT, low);
  APDS9960_write8(sensor, APDS9960_PIHT, high);
  // Limited rather than masked: 9 becomes 7, not 1. APERS shares the register and is resent
  // unchanged.
  if (persistence > 7)
    persistence = 7;
  sensor->pers.PPERS = persistence;
  APDS9960_write8(sensor, APDS9960_PERS, APDS9960_pers_get(&sensor->pers));
}

// Refreshes the whole status shadow, as APDS9960_colorDataReady does, so the flags from the
// previous read are overwritten.
uint8_t APDS9960_getProximityInterrupt(APDS9960* sensor)
{
  APDS9960_status_set(&sensor->status, APDS9960_read8(sensor, APDS9960_STATUS));
  return sensor->status.PINT;
}

uint8_t APDS9960_colorDataReady(APDS9960* sensor)
{
  APDS9960_status_set(&sensor->status, APDS9960_read8(sensor, APDS9960_STATUS));
  return sensor->status.AVALID;
}

uint8_t APDS9960_readProximity(APDS9960* sensor)
{
  return APDS9960_read8(sensor, APDS9960_PDATA);
}

// Any output pointer may be null. All four channels are still read, each in its own transfer, and
// a channel whose read fails is reported as 0.
void APDS9960_getColorData(APDS9960* sensor, uint16_t* red, uint16_t* green, uint16_t* blue, uint16_t* clear)
{
  uint16_t c = APDS9960_read16R(sensor, APDS9960_CDATAL);
  uint16_t r = APDS9960_read16R(sensor, APDS9960_RDATAL);
  uint16_t g = APDS9960_read16R(sensor, APDS9960_GDATAL);
  uint16_t b = APDS9960_read16R(sensor, APDS9960_BDATAL);
  if (clear != nullptr)
    *clear = c;
  if (red != nullptr)
    *red = r;
  if (green != nullptr)
    *green = g;
  if (blue != nullptr)
    *blue = b;
}

// Each limit is sent as two separate writes, low byte first: 0x1234 goes out as 0x34, then 0x12.
void APDS9960_setIntLimits(APDS9960* sensor, uint16_t low, uint16_t high)
{
  APDS9960_write8(sensor, APDS9960_AILTL, (uint8_t)(low & 0xFF));
  APDS9960_write8(sensor, APDS9960_AILTH, (uint8_t)(low >> 8));
  APDS9960_write8(sensor, APDS9960_AIHTL, (uint8_t)(high & 0xFF));
  APDS9960_write8(sensor, APDS9960_AIHTH, (uint8_t)(high >> 8));
}

void APDS9960_clearInterrupt(APDS9960* sensor)
{
  // The access to the address itself clears the interrupts, so no data byte follows.
  APDS9960_write(sensor, APDS9960_AICLEAR, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Gestures

void APDS9960_setGestureDimensions(APDS9960* sensor, uint8_t dimensions)
{
  sensor->gconf3.GDIMS = dimensions & 3;
  APDS9960_write8(sensor, APDS9960_GCONF3, APDS9960_gconf3_get(&sensor->gconf3));
}

void APDS9960_setGestureFIFOThreshold(APDS9960* sensor, uint8_t threshold)
{
  sensor->gconf1.GFIFOTH = threshold & 3;
  APDS9960_write8(sensor, APDS9960_GCONF1, APDS9960_gconf1_get(&sensor->gconf1));
}

void APDS9960_setGestureGain(APDS9960* sensor, uint8_t gain)
{
  sensor->gconf2.GGAIN = gain & 3;
  APDS9960_write8(sensor, APDS9960_GCONF2, APDS9960_gconf2_get(&sensor->gconf2));
}

void APDS9960_setGestureProximityThreshold(APDS9960* sensor, uint8_t threshold)
{
  APDS9960_write8(sensor, APDS9960_GPENTH, threshold);
}

void APDS9960_setGestureOffset(APDS9960* sensor, uint8_t up, uint8_t down, uint8_t left, uint8_t right)
{
  APDS9960_write8(sensor, APDS9960_GOFFSET_U, up);
  APDS9960_write8(sensor, APDS9960_GOFFSET_D, down);
  APDS9960_write8(sensor, APDS9960_GOFFSET_L, left);
  APDS9960_write8(sensor, APDS9960_GOFFSET_R, right);
}

uint8_t APDS9960_gestureValid(APDS9960* sensor)
{
  APDS9960_gstatus_set(&sensor->gstatus, APDS9960_read8(sensor, APDS9960_GSTATUS));
  return sensor->gstatus.GVALID;
}

// Signed difference with a dead band: 60 against 47 gives 0, 60 against 46 gives 14, 46 against 60
// gives -14.
static int _APDS9960_Movement(uint8_t a, uint8_t b)
{
  int difference = (int)a - (int)b;
  return std::abs(difference) < s_GestureThreshold ? 0 : difference;
}

// Blocks while it watches for a swipe, recognised as movement to one side followed by movement to
// the opposite side on the same axis. The counters in the record remember which side came first.
uint8_t APDS9960_readGesture(APDS9960* sensor)
{
  // Starts at 0, so a first pass without movement already exceeds the timeout once the clock is
  // past 300 ms, and the read returns at once.
  uint64_t lastMovementMS = 0;
  uint64_t startMS = SystemMonotonicMS();
  for (;;)
  {
    if (SystemMonotonicMS() - startMS > s_GestureReadLimitMS)
    {
      VLOG_WRN(s_Tag, "APDS9960_readGesture: movement for over %u ms without a gesture; given up",
               (unsigned)s_GestureReadLimitMS);
      APDS9960_resetCounts(sensor);
      return APDS9960_GESTURE_NONE;
    }
    // The counters are kept on this way out, so a swipe whose first half has been seen can be
    // completed by the next call.
    if (!APDS9960_gestureValid(sensor))
      return APDS9960_GESTURE_NONE;
    APDS9960_Delay(s_GestureSettleMS);

    // The level counts datasets of four bytes; reading it as a byte count would take only part of
    // the first dataset and leave the rest in the FIFO.
    uint32_t datasets = APDS9960_read8(sensor, APDS9960_GFLVL);
    // Keeps the read within the 128-byte buffer below, whatever level the chip reports.
    if (datasets > s_GestureFIFODatasets)
      datasets = s_GestureFIFODatasets;
    uint8_t fifo[s_GestureFIFODatasets * 4] = {};
    if (datasets > 0)
      APDS9960_read(sensor, APDS9960_GFIFO_U, fifo, datasets * 4);

    // Movement is judged from the first dataset alone; reading the others takes them out of the
    // FIFO. With no data or a failed read the bytes are 0, which counts as no movement.
    int upDown = _APDS9960_Movement(fifo[0], fifo[1]);
    int leftRight = _APDS9960_Movement(fifo[2], fifo[3]);
    uint8_t gesture = APDS9960_GESTURE_NONE;
    if (upDown > 0)
    {
      // Example: up 80, down 40 gives +40 and sets downCount to 1; a later pass with up 40, down
      // 80 gives -40, finds downCount above 0 and reports UP.
      if (sensor->upCount > 0)
        gesture = APDS9960_GESTURE_DOWN;
      else
        ++sensor->downCount;
    }
    else if (upDown < 0)
    {
      if (sensor->downCount > 0)
        gesture = APDS9960_GESTURE_UP;
      else
        ++sensor->upCount;
    }
    // Judged after the vertical axis and stored in the same variable, so left or right wins when
    // both axes complete in one pass.
    if (leftRight > 0)
    {
      if (sensor->leftCount > 0)
        gesture = APDS9960_GESTURE_RIGHT;
      else
        ++sensor->rightCount;
    }
    else if (leftRight < 0)
    {
      if (sensor->rightCount > 0)
        gesture = APDS9960_GESTURE_LEFT;
      else
        ++sensor->leftCount;
    }

    uint64_t now = SystemMonotonicMS();
    if (upDown != 0 || leftRight != 0)
      lastMovementMS = now;
    // Both endings clear the counters, so the next swipe starts fresh; a timeout returns NONE
    // because gesture is still unset.
    if (gesture != APDS9960_GESTURE_NONE || now - lastMovementMS > s_GestureTimeoutMS)
    {
      APDS9960_resetCounts(sensor);
      return gesture;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Light and colour temperature

static uint16_t _APDS9960_ToU16(float value)
{
  // Converting a negative, too large or non-finite float to an integer is undefined.
  if (!std::isfinite(value) || value <= 0.0f)
    return 0;
  // Must come after the finite check, which sends infinity to 0 rather than to this limit. Values
  // in between are truncated, not rounded.
  if (value >= 65535.0f)
    return 65535;
  return (uint16_t)value;
}

// A weighted sum of the raw counts: 100, 200, 100 gives -32.5 + 315.7 - 73.2, returned as 210.
// Strongly red or blue light can make the sum negative, which becomes 0.
uint16_t APDS9960_calculateLux(APDS9960* sensor, uint16_t red, uint16_t green, uint16_t blue)
{
  float r = red, g = green, b = blue;
  return _APDS9960_ToU16(-0.32466f * r + 1.57837f * g - 0.73191f * b);
}

uint16_t APDS9960_calculateColorTemperature(APDS9960* sensor, uint16_t red, uint16_t green, uint16_t blue)
{
  float r = red, g = green, b = blue;
  // Maps the counts to CIE XYZ; the y row uses the same weights as APDS9960_calculateLux, so
  // change both together.
  float x = -0.14282f * r + 1.54924f * g - 0.95641f * b;
  float y = -0.32466f * r + 1.57837f * g - 0.73191f * b;
  float z = -0.68202f * r + 0.77073f * g + 0.56332f * b;
  // No light (or counts that cancel out) gives no chromaticity, and a point on the line yc = 0.1858
  // no colour temperature: both are reported as 0 rather than divided by zero.
  float sum = x + y + z;
  if (sum == 0.0f)
    return 0;
  float xc = x / sum;
  float yc = y / sum;
  float denominator = 0.1858f - yc;
  if (denominator == 0.0f)
    return 0;
  // The slope n feeds a cubic approximation of the colour temperature. Equal counts of 100 give xc
  // 0.277 and yc 0.321, so n is about 0.405 and the result about 8890 K.
  float n = (xc - 0.3320f) / denominator;
  return _APDS9960_ToU16(449.0f * n * n * n + 3525.0f * n * n + 6823.3f * n + 5520.33f);
}
