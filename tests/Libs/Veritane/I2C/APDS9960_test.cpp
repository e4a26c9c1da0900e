/*
 * Drives the APDS9960 driver against a simulated sensor hung on the I2C line callbacks, and checks
 * register contents, return values and log text. The fixture joins a slave, a clock that advances
 * on being read, and a sensor struct with both transfer directions switched on. A test presets
 * registers or queues gesture bursts on the slave, calls the driver, then inspects the slave and
 * the movement counters in the struct. The line callbacks, clock hook, bus speed flag and log
 * capture are global, so a test that changes one has to put it back.
 */
#include "Libs/Veritane/I2C/APDS9960.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tools/companion-standin/I2CLineSlave.h"

#include "Libs/FilesLogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

using Dataset = I2CLineSlave::GestureDataset;

// Every read of the monotonic clock is a millisecond later, so the driver's busy waits end at once
// and time moves only as the driver spends it.
uint64_t s_TickingMS = 0;

// Stands in for the system clock call and reports success with 0. The count is split into whole
// seconds and a remainder: 1000001 ms becomes 1000 s and 1000000 ns, which keeps tv_nsec below one
// second.
int ReadTickingClock(clockid_t, struct timespec* now)
{
  s_TickingMS += 1;
  now->tv_sec = (time_t)(s_TickingMS / 1000);
  now->tv_nsec = (long)(s_TickingMS % 1000) * 1000000L;
  return 0;
}

class APDS9960Test : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    // Restarting from a fixed value gives a test the same times whichever tests ran before it.
    s_TickingMS = 1000000;
    g_SystemTime_ReadMonotonicClock = ReadTickingClock;
    m_Lines = m_Slave.Lines();
    // The pointer refers to a fixture member, so the callbacks live as long as the test; TearDown
    // takes them out before the fixture is destroyed.
    I2C_SetLines(&m_Lines);
    APDS9960_Initialize(&m_Sensor, APDS9960_ADDRESS);
    // Initialize leaves both words 0, which blocks transfers, so they have to be set after it.
    m_Sensor.writeEnable = 1;
    m_Sensor.readEnable = 1;
  }

  void TearDown() override
  {
    I2C_SetLines(nullptr);
    SystemTime_RestoreClocks();
    FilesLogCapture_Uninstall();
  }

  I2CLineSlave m_Slave;
  I2C_Lines m_Lines;
  APDS9960 m_Sensor;
};

TEST_F(APDS9960Test, BeginChecksTheIDAndLeavesTheSensorPoweredWithGesturesSetUp)
{
  // Preset bits and a leftover count show that Begin clears old state: without these, the 0x01 and
  // 0 expected below could also come from a fresh chip and struct.
  m_Slave.SetRegister(APDS9960_ENABLE, 0x7F);
  m_Sensor.upCount = 3;
  ASSERT_EQ(0, APDS9960_Begin(&m_Sensor, 100, 1));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "APDS9960 ID = 171"));

  struct
  {
    uint8_t reg;
    uint8_t want;
  } registers[] = {
    {APDS9960_ENABLE, 0x01},  // power on, every engine and interrupt off
    {APDS9960_ATIME, 220},    // 256 - 100 / 2.78
    {APDS9960_CONTROL, 0x01}, // colour gain 1, proximity gain 0
    {APDS9960_GCONF1, 0x40},  // FIFO threshold 1
    {APDS9960_GCONF2, 0x40},  // gesture gain 2
    {APDS9960_GCONF3, 0x00},  // all dimensions
    {APDS9960_GCONF4, 0x00},  // gesture mode off
    {APDS9960_GPENTH, 50},
    {APDS9960_GPULSE, 0xC9},
  };
  for (const auto& r : registers)
    EXPECT_EQ(r.want, m_Slave.Register(r.reg)) << "register 0x" << std::hex << (int)r.reg;
  EXPECT_EQ(0, m_Sensor.upCount);

  // The power cycle: ENABLE's last two writes are power off, then on.
  std::vector<uint8_t> enableWrites;
  // A written byte equal to the register number, followed by another written byte, is taken as one
  // write to ENABLE. The bound is i + 1 < size() because size() - 1 would wrap around on an empty
  // list.
  const auto& events = m_Slave.Events();
  for (size_t i = 0; i + 1 < events.size(); ++i)
    if (events[i].kind == I2CLineSlave::EventKind::Write && events[i].byte == APDS9960_ENABLE &&
        events[i + 1].kind == I2CLineSlave::EventKind::Write)
      enableWrites.push_back(events[i + 1].byte);
  // Has to be fatal: with fewer than two entries the index size() - 2 below would wrap.
  ASSERT_GE(enableWrites.size(), 2u);
  EXPECT_EQ(0x00, enableWrites[enableWrites.size() - 2]);
  EXPECT_EQ(0x01, enableWrites.back());
}

TEST_F(APDS9960Test, BeginRefusesAnotherChipWithoutConfiguringIt)
{
  // 0xA8 is the 168 in the log line, where the expected chip reports 171 (0xAB). Two registers
  // that a successful Begin sets to nonzero values must still read 0.
  m_Slave.SetRegister(APDS9960_ID, 0xA8);
  EXPECT_EQ(1, APDS9960_Begin(&m_Sensor, 100, 1));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "APDS9960 ID = 168"));
  EXPECT_EQ(0, m_Slave.Register(APDS9960_GPULSE));
  EXPECT_EQ(0, m_Slave.Register(APDS9960_ATIME));
}

TEST_F(APDS9960Test, EnableWordsGateEveryTransfer)
{
  // Both words 0 (as after Initialize): nothing moves on the lines at all.
  APDS9960_Initialize(&m_Sensor, APDS9960_ADDRESS);
  m_Slave.SetColor(100, 200, 300, 400);
  m_Slave.QueueGestureBurst({{100, 20, 0, 0}});
  // With reads off the ID comes back as 0, so Begin reports failure just as it does for a foreign
  // chip.
  EXPECT_EQ(1, APDS9960_Begin(&m_Sensor, 100, 1));
  EXPECT_EQ(0u, APDS9960_write8(&m_Sensor, APDS9960_ATIME, 7));
  EXPECT_EQ(0, APDS9960_read8(&m_Sensor, APDS9960_ID));
  // Starting at 1 proves that getColorData stores zeros when it cannot read, rather than leaving
  // the caller's values alone. The sum is done in int, so it is 0 only if all four are.
  uint16_t r = 1, g = 1, b = 1, c = 1;
  APDS9960_getColorData(&m_Sensor, &r, &g, &b, &c);
  EXPECT_EQ(0, r + g + b + c);
  EXPECT_EQ(APDS9960_GESTURE_NONE, APDS9960_readGesture(&m_Sensor));
  EXPECT_EQ(0u, m_Slave.LineWrites());
  EXPECT_EQ(0u, m_Slave.Locks());

  // Reads on, writes off: the chip is found, but its registers stay as they were.
  m_Sensor.readEnable = 1;
  EXPECT_EQ(0, APDS9960_Begin(&m_Sensor, 100, 1));
  EXPECT_EQ(0, m_Slave.Register(APDS9960_GPULSE));
  EXPECT_EQ(0, m_Slave.Register(APDS9960_ENABLE));
  EXPECT_EQ(0, m_Slave.Register(APDS9960_ATIME));

  // Writes on, reads off: a read gives 0 and does not reach the bus.
  m_Sensor.readEnable = 0;
  m_Sensor.writeEnable = 1;
  // The Begin just above did move the lines, so the count is compared with a snapshot instead of
  // 0.
  uint32_t writes = m_Slave.LineWrites();
  EXPECT_EQ(0, APDS9960_read8(&m_Sensor, APDS9960_ID));
  EXPECT_EQ(writes, m_Slave.LineWrites());
  // A completed write8 reports 2, a blocked one 0.
  EXPECT_EQ(2u, APDS9960_write8(&m_Sensor, APDS9960_ATIME, 7));
  EXPECT_EQ(7, m_Slave.Register(APDS9960_ATIME));
}

TEST_F(APDS9960Test, TransfersRunAtTheSlowSpeedAndRestoreTheCallers)
{
  // The replacement callback is a lambda converted to a plain function pointer, which cannot
  // capture, so the counter has to be static. It is zeroed by hand because its value outlives one
  // run of the test.
  static uint32_t s_FastWrites;
  s_FastWrites = 0;
  I2C_Lines spy = m_Lines;
  // Still passes the level on to the slave, so the transfers work as usual while clock changes
  // made at fast speed are counted.
  spy.setSCL = [](void* context, uint8_t level) {
    if (g_I2C_SpeedFast == 1)
      ++s_FastWrites;
    ((I2CLineSlave*)context)->MasterSCL(level);
  };
  I2C_SetLines(&spy);
  g_I2C_SpeedFast = 1;
  EXPECT_EQ(APDS9960_CHIP_ID, APDS9960_read8(&m_Sensor, APDS9960_ID));
  EXPECT_EQ(2u, APDS9960_write8(&m_Sensor, APDS9960_PILT, 9));
  EXPECT_EQ(1, g_I2C_SpeedFast);
  EXPECT_EQ(0u, s_FastWrites);
  // The flag is global and would otherwise stay fast for the tests that follow.
  g_I2C_SpeedFast = 0;
}

TEST_F(APDS9960Test, AReadTheSensorRefusesGivesZerosAndALogLine)
{
  m_Slave.RefuseReadAddress(true);
  m_Slave.SetColor(0x1111, 0x2222, 0x3333, 0x4444);
  // Filled with 0x55 so that the expected zeros must have been written by the driver; the colour
  // registers are nonzero for the same reason.
  uint8_t buffer[2] = {0x55, 0x55};
  EXPECT_EQ(0u, APDS9960_read(&m_Sensor, APDS9960_CDATAL, buffer, 2));
  EXPECT_EQ(0, buffer[0] | buffer[1]);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "APDS9960 read of 0x94 failed"));
}

TEST_F(APDS9960Test, ColourCountsAreReadLowByteFirst)
{
  // The arguments run clear, red, green, blue, and the registers start at CDATAL as 34 12 B1 A0.
  m_Slave.SetColor(0x1234, 0xA0B1, 0x00FF, 0xFF00);
  m_Slave.SetRegister(APDS9960_STATUS, 0x01);
  EXPECT_EQ(1, APDS9960_colorDataReady(&m_Sensor));
  uint16_t red = 0, green = 0, blue = 0, clear = 0;
  APDS9960_getColorData(&m_Sensor, &red, &green, &blue, &clear);
  EXPECT_EQ(0x1234, clear);
  EXPECT_EQ(0xA0B1, red);
  EXPECT_EQ(0x00FF, green);
  EXPECT_EQ(0xFF00, blue);
  // Unlike the colour counts, read16 and read32 put the first byte on top: 12 B1 gives 0x12B1, and
  // 34 12 B1 A0 gives 0x3412B1A0.
  EXPECT_EQ(0x12B1, APDS9960_read16(&m_Sensor, APDS9960_CDATAL + 1));
  EXPECT_EQ(0x3412B1A0u, APDS9960_read32(&m_Sensor, APDS9960_CDATAL));
}

TEST_F(APDS9960Test, LuxAndColourTemperature)
{
  struct
  {
    uint16_t red, green, blue;
    int lux, cct; // from the formulas in double precision
  } cases[] = {
    {1000, 1000, 1000, 521, 8890},
    {3000, 2000, 1000, 1450, 2184},
    {200, 400, 300, 346, 6660},
    {40000, 30000, 20000, 19726, 2872},
    {500, 1000, 1500, 318, 65535}, // n far from the white point: the temperature is limited
    {65535, 0, 0, 0, 40943},       // negative light
    {0, 0, 0, 0, 0},               // darkness: X + Y + Z = 0
    {381, 292, 396, 47, 0},        // yc is exactly 0.1858 in single precision: no temperature
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.red << "/" << c.green << "/" << c.blue);
    // The tolerances of 1 and 2 absorb rounding, since the table was worked out in double
    // precision.
    EXPECT_NEAR(c.lux, APDS9960_calculateLux(&m_Sensor, c.red, c.green, c.blue), 1);
    EXPECT_NEAR(c.cct, APDS9960_calculateColorTemperature(&m_Sensor, c.red, c.green, c.blue), 2);
  }
  // From counts that went through the bus.
  m_Slave.SetColor(0, 3000, 2000, 1000);
  uint16_t red, green, blue, clear;
  APDS9960_getColorData(&m_Sensor, &red, &green, &blue, &clear);
  EXPECT_NEAR(2184, APDS9960_calculateColorTemperature(&m_Sensor, red, green, blue), 2);
}

TEST_F(APDS9960Test, SettersPackTheirBitFieldsAndLimitTheirArguments)
{
  // Out-of-range arguments are limited, not wrapped. 1000 ms would give 256 - 1000 / 2.78, about
  // -104, and is held at 0; 0 ms would give 256 and is held at 255. A pulse count of 100 is held
  // at 63, so length 1 in the top two bits gives 0x40 + 0x3F = 0x7F. Persistence 9 is held at 7
  // and sits in the upper half of its register as 0x70.
  struct Case
  {
    const char* name;
    // Takes the sensor so that one case can call several setters whose fields share a register:
    // gain 3 plus proximity gain 2 shifted left by two is 3 + 8 = 0x0B.
    std::function<void(APDS9960*)> run;
    std::vector<std::pair<uint8_t, uint8_t>> want; // register, value
  } cases[] = {
    {"integration 1000 ms", [](APDS9960* s) { APDS9960_setADCIntegrationTime(s, 1000); }, {{APDS9960_ATIME, 0}}},
    {"integration 0 ms", [](APDS9960* s) { APDS9960_setADCIntegrationTime(s, 0); }, {{APDS9960_ATIME, 255}}},
    {"proximity pulses 0", [](APDS9960* s) { APDS9960_setProxPulse(s, 2, 0); }, {{APDS9960_PPULSE, 0x80}}},
    {"proximity pulses 100", [](APDS9960* s) { APDS9960_setProxPulse(s, 1, 100); }, {{APDS9960_PPULSE, 0x7F}}},
    {"proximity threshold, persistence 9",
     [](APDS9960* s) { APDS9960_setProximityInterruptThreshold(s, 10, 200, 9); },
     {{APDS9960_PILT, 10}, {APDS9960_PIHT, 200}, {APDS9960_PERS, 0x70}}},
    {"LED drive and boost", [](APDS9960* s) { APDS9960_setLED(s, 2, 3); },
     {{APDS9960_CONTROL, 0x80}, {APDS9960_CONFIG2, 0x31}}},
    {"gains", [](APDS9960* s) { APDS9960_setADCGain(s, 3); APDS9960_setProxGain(s, 2); },
     {{APDS9960_CONTROL, 0x0B}}},
    {"colour limits", [](APDS9960* s) { APDS9960_setIntLimits(s, 0x1234, 0xABCD); },
     {{APDS9960_AILTL, 0x34}, {APDS9960_AILTH, 0x12}, {APDS9960_AIHTL, 0xCD}, {APDS9960_AIHTH, 0xAB}}},
    {"gesture offsets", [](APDS9960* s) { APDS9960_setGestureOffset(s, 1, 2, 3, 4); },
     {{APDS9960_GOFFSET_U, 1}, {APDS9960_GOFFSET_D, 2}, {APDS9960_GOFFSET_L, 3}, {APDS9960_GOFFSET_R, 4}}},
    {"engines on", [](APDS9960* s) {
       // The five calls add up in one register: 0x01 + 0x02 + 0x04 + 0x40 + 0x10 = 0x57.
       APDS9960_enable(s, 1);
       APDS9960_enableColor(s, 1);
       APDS9960_enableProximity(s, 1);
       APDS9960_enableGesture(s, 1);
       APDS9960_enableColorInterrupt(s);
     },
     {{APDS9960_ENABLE, 0x57}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The setters build a register from the fields held in the struct, so these have to be cleared
    // between cases. The LED case leaves CONTROL at 0x80, and without this call the gains case
    // would write 0x8B instead of 0x0B.
    APDS9960_Initialize(&m_Sensor, APDS9960_ADDRESS);
    m_Sensor.writeEnable = 1;
    m_Sensor.readEnable = 1;
    c.run(&m_Sensor);
    for (const auto& [reg, value] : c.want)
      EXPECT_EQ(value, m_Slave.Register(reg)) << "register 0x" << std::hex << (int)reg;
  }

  // Set on the slave behind the driver's back, so the getters must really read the chip. 0x0E
  // holds gain 2 in its low two bits and proximity gain 3 in the next two; ATIME 220 gives (256 -
  // 220) * 2.78 = 100.08 ms.
  m_Slave.SetRegister(APDS9960_CONTROL, 0x0E);
  m_Slave.SetRegister(APDS9960_ATIME, 220);
  EXPECT_EQ(2, APDS9960_getADCGain(&m_Sensor));
  EXPECT_EQ(3, APDS9960_getProxGain(&m_Sensor));
  EXPECT_NEAR(100.08f, APDS9960_getADCIntegrationTime(&m_Sensor), 0.01f);
}

TEST_F(APDS9960Test, InterruptsAndGestureShutdown)
{
  m_Slave.SetRegister(APDS9960_STATUS, 0x30); // colour and proximity interrupts pending
  m_Slave.SetRegister(APDS9960_PDATA, 77);
  EXPECT_EQ(1, APDS9960_getProximityInterrupt(&m_Sensor));
  EXPECT_EQ(77, APDS9960_readProximity(&m_Sensor));
  APDS9960_enableProximityInterrupt(&m_Sensor);
  EXPECT_EQ(0x20, m_Slave.Register(APDS9960_ENABLE));
  // Enabling the interrupt also clears the one that was pending, so an old event does not fire at
  // once.
  EXPECT_EQ(0, APDS9960_getProximityInterrupt(&m_Sensor));
  APDS9960_disableProximityInterrupt(&m_Sensor);
  EXPECT_EQ(0x00, m_Slave.Register(APDS9960_ENABLE));

  m_Slave.SetRegister(APDS9960_GCONF4, 0x03);
  // The struct is made to match the chip's 0x03, because the driver writes the register from its
  // own fields.
  m_Sensor.gconf4.GMODE = 1;
  m_Sensor.gconf4.GIEN = 1;
  APDS9960_enableGesture(&m_Sensor, 1);
  // Set after the engine is switched on, so that the 0 at the end is the work of switching it off.
  m_Sensor.leftCount = 2;
  APDS9960_enableGesture(&m_Sensor, 0);
  EXPECT_EQ(0x02, m_Slave.Register(APDS9960_GCONF4)); // mode off, its interrupt left as it was
  EXPECT_EQ(0x00, m_Slave.Register(APDS9960_ENABLE));
  EXPECT_EQ(0, m_Sensor.leftCount);
}

// Four equal readings give a difference of 0 on both axes: the sensor reports data, but no
// movement.
std::vector<Dataset> Neutral(int count)
{
  return std::vector<Dataset>((size_t)count, Dataset{50, 50, 50, 50});
}

TEST_F(APDS9960Test, GesturesFromMovementSequences)
{
  // A dataset lists up, down, left, right. The first side to read higher is remembered in the
  // opposite counter, and a later reading the other way completes the gesture: {100, 20} sets
  // downCount, then {20, 100} yields UP. A difference of 14 is enough, 13 is not.
  struct Case
  {
    const char* name;
    std::vector<std::vector<Dataset>> bursts;
    uint8_t want;
  } cases[] = {
    {"up", {{{100, 20, 50, 50}}, {{20, 100, 50, 50}}}, APDS9960_GESTURE_UP},
    {"down", {{{20, 100, 50, 50}}, {{100, 20, 50, 50}}}, APDS9960_GESTURE_DOWN},
    {"left", {{{50, 50, 100, 20}}, {{50, 50, 20, 100}}}, APDS9960_GESTURE_LEFT},
    {"right", {{{50, 50, 20, 100}}, {{50, 50, 100, 20}}}, APDS9960_GESTURE_RIGHT},
    {"difference of 14 counts", {{{34, 20, 50, 50}}, {{20, 34, 50, 50}}}, APDS9960_GESTURE_UP},
    {"difference of 13 is no movement", {{{33, 20, 50, 50}}, {{20, 33, 50, 50}}}, APDS9960_GESTURE_NONE},
    {"a pause under 300 ms", {{{100, 20, 50, 50}}, Neutral(1), Neutral(1), Neutral(1), Neutral(1), Neutral(1),
                              {{20, 100, 50, 50}}},
     APDS9960_GESTURE_UP},
    {"only the first dataset of a batch counts",
     {{{50, 50, 20, 100}, {50, 50, 100, 20}, {50, 50, 100, 20}}, {{50, 50, 100, 20}}},
     APDS9960_GESTURE_RIGHT},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A slave of its own per case keeps unread bursts from reaching the next one; the counters
    // live in the shared sensor and are reset separately.
    I2CLineSlave slave;
    I2C_Lines lines = slave.Lines();
    I2C_SetLines(&lines);
    APDS9960_resetCounts(&m_Sensor);
    for (const auto& burst : c.bursts)
      slave.QueueGestureBurst(burst);
    EXPECT_EQ(c.want, APDS9960_readGesture(&m_Sensor));
    if (c.want != APDS9960_GESTURE_NONE)
    {
      // An empty queue shows the gesture was not reported early. In the batch case, a finish on
      // the later datasets of the first burst would leave the second one behind.
      EXPECT_EQ(0u, slave.GestureBurstsLeft());
      EXPECT_EQ(0, m_Sensor.upCount + m_Sensor.downCount + m_Sensor.leftCount + m_Sensor.rightCount);
    }
  }
  // The last case's callbacks went out of scope with the loop, so the fixture's are installed
  // again.
  I2C_SetLines(&m_Lines);
}

TEST_F(APDS9960Test, AMovementOlderThan300msIsForgotten)
{
  std::vector<std::vector<Dataset>> bursts = {{{100, 20, 50, 50}}};
  // Twelve neutral bursts keep the read busy for more than 300 ms of ticking time, where the five
  // in the pause case above stay below it.
  for (int i = 0; i < 12; ++i)
    bursts.push_back(Neutral(1));
  bursts.push_back({{20, 100, 50, 50}});
  for (const auto& burst : bursts)
    m_Slave.QueueGestureBurst(burst);

  uint64_t start = s_TickingMS;
  EXPECT_EQ(APDS9960_GESTURE_NONE, APDS9960_readGesture(&m_Sensor));
  EXPECT_GT(s_TickingMS - start, 300u);
  EXPECT_EQ(0, m_Sensor.downCount);
  // What is left starts a new movement rather than finishing the old one.
  while (m_Slave.GestureBurstsLeft() > 0)
    EXPECT_EQ(APDS9960_GESTURE_NONE, APDS9960_readGesture(&m_Sensor));
  // The closing {20, 100} counts as a first movement, hence upCount 1 and no gesture.
  EXPECT_EQ(1, m_Sensor.upCount);
}

// Movement to one side that never completes (a hand held still off-centre): the read gives up
// after 2 s instead of holding the worker for as long as the sensor reports.
TEST_F(APDS9960Test, EndlessOneSidedMovementEndsTheReadAfterTwoSeconds)
{
  // More bursts than two seconds can use up, so the read ends on time and not for lack of data;
  // the check for bursts left over confirms it.
  for (int i = 0; i < 200; ++i)
    m_Slave.QueueGestureBurst({{100, 20, 50, 50}});
  uint64_t start = s_TickingMS;
  EXPECT_EQ(APDS9960_GESTURE_NONE, APDS9960_readGesture(&m_Sensor));
  EXPECT_GE(s_TickingMS - start, 2000u);
  EXPECT_LT(s_TickingMS - start, 2200u);
  EXPECT_GT(m_Slave.GestureBurstsLeft(), 0u);
  // Giving up drops the half-finished movement.
  EXPECT_EQ(0, m_Sensor.downCount);
}

TEST_F(APDS9960Test, AGestureSpreadOverTwoReadsIsCompletedByTheSecond)
{
  m_Slave.QueueGestureBurst({{50, 50, 100, 20}});
  EXPECT_EQ(APDS9960_GESTURE_NONE, APDS9960_readGesture(&m_Sensor));
  // A read that merely runs out of data keeps its counter in the struct, which is what lets the
  // next call complete the gesture.
  EXPECT_EQ(1, m_Sensor.rightCount);
  m_Slave.QueueGestureBurst({{50, 50, 20, 100}});
  EXPECT_EQ(APDS9960_GESTURE_LEFT, APDS9960_readGesture(&m_Sensor));
  EXPECT_EQ(0, m_Sensor.rightCount);
}

} // namespace
