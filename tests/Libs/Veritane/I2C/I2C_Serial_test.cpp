/*
 * Tests the I2C_Serial bridge, which carries I2C writes, reads and knob reports over a serial
 * line. The main fixture runs the bridge on one end of a pseudo-terminal with a simulated
 * companion chip on the other; Step gives the bridge one pass, and Boot takes it through opening,
 * draining and the boot signal. Two kinds of time are in play: the bridge's deadlines follow a
 * clock the test advances by hand, while bytes cross the terminal in real time and must be waited
 * for before stepping. Callbacks record what they receive in shared vectors. Later tests replace
 * the transport with small functions that fail in chosen ways.
 */
#include "Libs/Veritane/I2C/I2C_Serial.h"

#include "Libs/Serial.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"

#include "CompanionChip.h"
#include "FakeClock.h"
#include "Libs/FilesLogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <vector>

namespace
{

struct AckReport
{
  uint8_t address;
  uint8_t acknowledged;
};

// hasData tells a failed read, reported with a null pointer, from one that delivered bytes; an
// empty vector alone would not show the difference.
struct ReadReport
{
  uint8_t address;
  bool hasData;
  std::vector<uint8_t> data;
};

struct EventReport
{
  int32_t event;
  int32_t value;
};

// The callbacks are plain functions, so their records are kept at file level. The fixture clears
// them for each test; a test outside it that looks at them has to do so itself.
std::vector<AckReport> s_Acks;
std::vector<ReadReport> s_ReadReports;
std::vector<EventReport> s_Events;

// userData is either null or an int that counts calls, which shows which registration was answered
// when two devices share this handler.
void OnAck(void* userData, uint8_t address, uint8_t acknowledged)
{
  s_Acks.push_back({address, acknowledged});
  if (userData != nullptr)
    ++*(int*)userData;
}

void OnRead(void* userData, uint8_t address, const uint8_t* data, int32_t length)
{
  ReadReport r{address, data != nullptr, {}};
  // The bytes are copied during the call, so the record does not depend on the bridge's buffer
  // afterwards.
  if (data != nullptr && length > 0)
    r.data.assign(data, data + length);
  s_ReadReports.push_back(r);
}

void OnEvent(I2C_Serial*, int32_t event, int32_t value, void*)
{
  s_Events.push_back({event, value});
}

// Replaces the worker's sleep so that a pass returns without waiting in real time.
void NoSleep(uint32_t) {}

// Addresses leave bit 0 for the read flag, so 0x78 and 0x79 name the same device, while the 0x3C
// used further down is a different one.
const uint8_t kOled = 0x78;
const uint8_t kSensor = 0x40;

// The bridge on the slave side of a pseudo-terminal, the companion chip on its master side, and the
// controller's clocks in the test's hand.
class I2C_SerialTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    s_Acks.clear();
    s_ReadReports.clear();
    s_Events.clear();
    // The sleep hook goes in before the worker is started, and the worker before the bridge, whose
    // steps it runs.
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_TRUE(m_Chip.Ok());
    m_Chip.AddDevice(kOled);
    m_Chip.AddDevice(kSensor);
    ASSERT_EQ(Serial_Initialize(&m_Serial, m_Chip.SlavePath().c_str(), SERIAL_BAUD_DEFAULT, 'n', 8, 1), 0);
    // TearDown runs even if an assertion in SetUp fails, so this flag and the null check on
    // m_Bridge keep it from disposing of things that were not set up.
    m_SerialReady = true;
    ASSERT_EQ(I2C_Serial_Initialize(OnEvent, nullptr, &m_Bridge), 0);
  }

  void TearDown() override
  {
    // The bridge goes first, while the worker and the serial line it uses still exist.
    if (m_Bridge != nullptr)
      I2C_Serial_Dispose(m_Bridge);
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    if (m_SerialReady)
      Serial_Dispose(&m_Serial);
    FilesLogCapture_Uninstall();
  }

  // One pass of the task worker at the fake monotonic time.
  void Step() { StateMachineWorker_Work(nullptr); }

  // Waits until the bytes the chip sent have crossed the pty to the bridge's side.
  bool WaitDelivered(int want)
  {
    // Measured on the real clock, because the kernel moves the bytes and the fake clock would
    // stand still. Ten seconds is the limit for a failing run; normally the loop ends as soon as
    // the bytes are there.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
    {
      int count = 0;
      // Counts the unread bytes in total, so anything left from an earlier send counts towards
      // want.
      if (ioctl(m_Serial.descriptor, TIOCINQ, &count) == 0 && count >= want)
        return true;
      struct pollfd p = {m_Serial.descriptor, POLLIN, 0};
      // Sleeps until input arrives, for at most 10 ms, and then counts again, since one wake-up
      // may bring only part of the bytes.
      poll(&p, 1, 10);
    }
    return false;
  }

  bool Send(const std::vector<uint8_t>& bytes)
  {
    return m_Chip.Send(bytes) && WaitDelivered((int)bytes.size());
  }

  // Steps until nothing more waits on the bridge's side (each step reads one byte).
  void StepUntilDrained(int limit = 64)
  {
    // The limit keeps a test from hanging if the bridge stops reading; callers that send more than
    // 64 bytes pass a larger one.
    for (int i = 0; i < limit; ++i)
    {
      int count = 0;
      if (ioctl(m_Serial.descriptor, TIOCINQ, &count) != 0 || count == 0)
        break;
      Step();
    }
  }

  void Boot()
  {
    // The order matters: a boot signal sent before the drain would be thrown away with the stale
    // bytes, and the bridge would stay in WAITBOOT.
    ASSERT_EQ(I2C_Serial_UseSerial(m_Bridge, &m_Serial), 0);
    Step(); // opens the line
    ASSERT_EQ(m_Serial.open, 1);
    Step(); // drains it
    ASSERT_EQ(m_Bridge->state, I2C_SERIAL_STATE_WAITBOOT);
    ASSERT_TRUE(Send({I2C_SERIAL_BYTE_BOOT}));
    // The drain holds back the next step for 100 ms, so without this advance the boot byte would
    // stay unread.
    m_Clock.AdvanceMS(100);
    Step();
    ASSERT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
    // The boot step paces the next one by 100 ms, like every step before it.
    m_Clock.AdvanceMS(100);
    // Drops the opened and boot events, so a test counts its own from zero.
    s_Events.clear();
  }

  // Waits for the chip to have received at least count bytes in all.
  bool ChipGot(size_t count)
  {
    // The count covers what arrived since the chip was created or its records were cleared, so
    // later waits in a test use running totals such as 6 and then 12.
    return m_Chip.PumpUntil([&] { return m_Chip.Received().size() >= count; });
  }

  FakeClock m_Clock{1700000000000ull, 5000};
  CompanionChip m_Chip;
  Serial m_Serial{};
  bool m_SerialReady = false;
  I2C_Serial* m_Bridge = nullptr;
};

TEST_F(I2C_SerialTest, StartsOnlyOnceTheTransportIsSetThenDrainsAndWaitsForBoot)
{
  // Without a transport a pass changes nothing, however often it runs.
  Step();
  Step();
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_START);
  EXPECT_EQ(m_Serial.open, 0);

  ASSERT_EQ(I2C_Serial_UseSerial(m_Bridge, &m_Serial), 0);
  Step();
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_DRAIN);
  // Stale bytes from before our start are thrown away, boot signals among them included.
  ASSERT_TRUE(Send({0x2D, 0x0A, 0x55, 0x2F}));
  Step();
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_WAITBOOT);
  // Of the four stale bytes none raised an event: the single one recorded is that of the opening.
  ASSERT_EQ(s_Events.size(), 1u);
  EXPECT_EQ(s_Events[0].event, I2C_SERIAL_EVENT_OPENED);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 0);

  // A stray byte and the boot signal arrive together: one byte per 100 ms, so Running comes 100 ms
  // after the first of them was read.
  ASSERT_TRUE(Send({0x41, I2C_SERIAL_BYTE_BOOT}));
  // With the drain at time T, the step at T+50 does nothing, T+100 reads the stray 0x41, T+199
  // does nothing and T+200 reads the boot signal.
  m_Clock.AdvanceMS(50);
  Step();
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_WAITBOOT) << "paced 100 ms after the drain";
  m_Clock.AdvanceMS(50);
  Step(); // reads 0x41
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_WAITBOOT);
  m_Clock.AdvanceMS(99);
  Step();
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_WAITBOOT);
  m_Clock.AdvanceMS(1);
  Step();
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
  ASSERT_EQ(s_Events.size(), 2u);
  EXPECT_EQ(s_Events[1].event, I2C_SERIAL_EVENT_BOOT);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Received boot signal from I2C MCU"));
}

TEST_F(I2C_SerialTest, RequestsAreRefusedUntilRunning)
{
  uint8_t byte = 0;
  EXPECT_EQ(I2C_Serial_Write(m_Bridge, kOled, &byte, 1), -1);
  // Registered so that the refusals below come from the state and not from a missing handler. -1
  // means refused, -2 a null argument.
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor, OnRead, nullptr), 0);
  EXPECT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 1), -1);
  EXPECT_EQ(I2C_Serial_ReadFromReg(m_Bridge, kSensor, 0, 1), -1);
  EXPECT_EQ(I2C_Serial_Write(nullptr, kOled, &byte, 1), -2);
  EXPECT_EQ(I2C_Serial_Read(nullptr, kSensor, 1), -2);
  EXPECT_EQ(I2C_Serial_Ready(nullptr), 0);
}

TEST_F(I2C_SerialTest, WriteFramesOnTheWire)
{
  Boot();
  // The length travels in one byte, so 0 to 255 are accepted, and 256 and -1 are refused before
  // anything is sent. The odd address 0x79 must appear on the wire as 0x78.
  struct
  {
    uint8_t address;
    int32_t length;
    int32_t want;
  } cases[] = {
    {0x79, 16, 0}, {0x78, 0, 0}, {0x78, 255, 0}, {0x78, 256, -1}, {0x78, -1, -1},
  };
  // Longer than any length tried, so the 256 case still points at valid memory.
  std::vector<uint8_t> data(300);
  // Stepping by an odd number modulo 256 makes any 256 bytes in a row distinct, so a shifted or
  // lost byte shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = (uint8_t)(i * 7 + 1);
  size_t sent = m_Chip.Received().size();
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(I2C_Serial_Write(m_Bridge, c.address, data.data(), c.length), c.want);
    if (c.want != 0)
      continue;
    // A frame is 0xFF, length, address, data and 0x1F, four bytes more than the data; a length of
    // 0 still sends those four.
    std::vector<uint8_t> want = {0xFF, (uint8_t)c.length, (uint8_t)(c.address & 0xFE)};
    want.insert(want.end(), data.begin(), data.begin() + c.length);
    want.push_back(0x1F);
    ASSERT_TRUE(ChipGot(sent + want.size()));
    std::vector<uint8_t> got(m_Chip.Received().begin() + (long)sent, m_Chip.Received().end());
    EXPECT_EQ(got, want);
    sent = m_Chip.Received().size();
    // The bridge is not ready from the write until the chip's answer has been read.
    EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 0);
    ASSERT_TRUE(WaitDelivered(1));
    StepUntilDrained();
    EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
  }
  EXPECT_EQ(m_Chip.FramingErrors(), 0u);
  ASSERT_EQ(m_Chip.Writes().size(), 3u);
  // A null data pointer with a nonzero length is an argument error, -2, unlike the refused
  // lengths.
  EXPECT_EQ(I2C_Serial_Write(m_Bridge, kOled, nullptr, 3), -2);
}

TEST_F(I2C_SerialTest, AcknowledgementsReachTheDeviceOfTheLastWrite)
{
  int oledAcks = 0;
  int otherAcks = 0;
  // Registered under the odd address yet reported as 0x78 below: bit 0 is dropped on registration
  // as well.
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, 0x79, OnAck, &oledAcks), 0);
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, 0x3C, OnAck, &otherAcks), 0);
  Boot();

  const uint8_t set[] = {0x10, 0xAB};
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, set, 2), 0);
  // Two data bytes and four of framing make 6; the second write brings the total to 12.
  ASSERT_TRUE(ChipGot(6));
  ASSERT_TRUE(WaitDelivered(1));
  StepUntilDrained();
  ASSERT_EQ(s_Acks.size(), 1u);
  EXPECT_EQ(s_Acks[0].address, kOled);
  EXPECT_EQ(s_Acks[0].acknowledged, 1);
  EXPECT_EQ(oledAcks, 1);
  // The chip takes the first data byte as the register and the second as its value.
  EXPECT_EQ(m_Chip.Register(kOled, 0x10), 0xAB);

  // No device at 0x3C on the chip's bus: it answers ".".
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, 0x3C, set, 2), 0);
  ASSERT_TRUE(ChipGot(12));
  ASSERT_TRUE(WaitDelivered(1));
  StepUntilDrained();
  ASSERT_EQ(s_Acks.size(), 2u);
  EXPECT_EQ(s_Acks[1].address, 0x3C);
  EXPECT_EQ(s_Acks[1].acknowledged, 0);
  EXPECT_EQ(otherAcks, 1);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
}

TEST_F(I2C_SerialTest, WritesInARowGetOnlyTheFirstAcknowledgementRouted)
{
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, nullptr), 0);
  Boot();
  // Keeps the chip silent, so the test decides which answers come and when.
  m_Chip.SetAutoAnswer(false);
  const uint8_t b = 0;
  // A write is accepted while an earlier acknowledgement is still due, but there is a single
  // pending mark and not a queue. The first answer clears it, and the two after it find nothing to
  // report to.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  ASSERT_TRUE(ChipGot(15));
  ASSERT_TRUE(Send({I2C_SERIAL_BYTE_ACK, I2C_SERIAL_BYTE_NACK, I2C_SERIAL_BYTE_ACK}));
  StepUntilDrained();
  ASSERT_EQ(s_Acks.size(), 1u);
  EXPECT_EQ(s_Acks[0].acknowledged, 1);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
}

TEST_F(I2C_SerialTest, AnAcknowledgementThatNeverComesTimesOutAndTheLineGoesOn)
{
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, nullptr), 0);
  Boot();
  m_Chip.SetAutoAnswer(false);
  // Let any keep-alive of the boot phase go first, so the count below starts at the write.
  m_Clock.AdvanceMS(1000);
  Step();
  ASSERT_TRUE(m_Chip.PumpUntil([&] { return m_Chip.KeepAlives() >= 1; }));
  // From here the received count starts at 0, so the 5 below is exactly the frame of a one-byte
  // write.
  m_Chip.ClearRecords();

  const uint8_t b = 0x42;
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  Step(); // keep-alive time set: write time + 1000
  ASSERT_TRUE(ChipGot(5));
  // While the acknowledgement is awaited the line stays quiet and the driver waits.
  m_Clock.AdvanceMS(249);
  Step();
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 0);
  EXPECT_TRUE(s_Acks.empty());
  // Unanswered after 250 ms: the device hears "not acknowledged" and may send again (without the
  // time-out the bridge stayed not ready for good and the panel froze).
  m_Clock.AdvanceMS(1);
  Step();
  ASSERT_EQ(s_Acks.size(), 1u);
  EXPECT_EQ(s_Acks[0].acknowledged, 0);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
  EXPECT_EQ(m_Bridge->ackPending, 0);
  // The answer that comes late routes nothing.
  ASSERT_TRUE(Send({I2C_SERIAL_BYTE_ACK}));
  StepUntilDrained();
  EXPECT_EQ(s_Acks.size(), 1u);

  // The keep-alive comes 1000 ms after the write, then every 1000 ms.
  m_Chip.Pump(20);
  EXPECT_EQ(m_Chip.Received().size(), 5u);
  // 250 + 749 = 999 ms after the write, one short of the keep-alive; the next millisecond sends
  // it.
  m_Clock.AdvanceMS(749);
  Step();
  m_Chip.Pump(20);
  EXPECT_EQ(m_Chip.Received().size(), 5u);
  m_Clock.AdvanceMS(1);
  Step();
  ASSERT_TRUE(ChipGot(6));
  // The keep-alive is a single 0x1F, the same byte that closes a frame.
  EXPECT_EQ(m_Chip.Received().back(), 0x1F);
  m_Clock.AdvanceMS(1000);
  Step();
  ASSERT_TRUE(ChipGot(7));
  EXPECT_EQ(m_Chip.KeepAlives(), 2u);
}

TEST_F(I2C_SerialTest, KeepAliveFollowsAnAnsweredWriteByOneSecond)
{
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, nullptr), 0);
  Boot();
  m_Clock.AdvanceMS(1000);
  Step();
  ASSERT_TRUE(m_Chip.PumpUntil([&] { return m_Chip.KeepAlives() >= 1; }));
  m_Chip.ClearRecords();
  // Moves the write away from the old rhythm. The next keep-alive was due 1000 ms after the last,
  // but the write at 300 puts it off to 1300, and the check at 1299 must still find none.
  m_Clock.AdvanceMS(300);

  const uint8_t b = 0x42;
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  ASSERT_TRUE(ChipGot(5));
  ASSERT_TRUE(WaitDelivered(1));
  Step();
  ASSERT_EQ(s_Acks.size(), 1u);
  m_Clock.AdvanceMS(999);
  Step();
  m_Chip.Pump(20);
  EXPECT_EQ(m_Chip.KeepAlives(), 0u);
  m_Clock.AdvanceMS(1);
  Step();
  ASSERT_TRUE(m_Chip.PumpUntil([&] { return m_Chip.KeepAlives() == 1; }));
}

TEST_F(I2C_SerialTest, ReadsAndRegisterReadsDeliverTheDevicesBytes)
{
  // Bit 0 is dropped here too, so the handler belongs to 0x40.
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor | 1, OnRead, nullptr), 0);
  // Register r holds 0xA0 + r, so a delivered byte tells which register it came from; 40 registers
  // cover the longest read of 32.
  for (int r = 0; r < 40; ++r)
    m_Chip.SetRegister(kSensor, (uint8_t)r, (uint8_t)(0xA0 + r));
  Boot();

  ASSERT_EQ(I2C_Serial_ReadFromReg(m_Bridge, kSensor, 5, 3), 0);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 0);
  // A register read is a request of 4 bytes. The reply has 5: the start byte, the length and the
  // three data bytes.
  ASSERT_TRUE(ChipGot(4));
  ASSERT_TRUE(WaitDelivered(5));
  StepUntilDrained();
  ASSERT_EQ(s_ReadReports.size(), 1u);
  EXPECT_EQ(s_ReadReports[0].address, kSensor);
  EXPECT_EQ(s_ReadReports[0].data, (std::vector<uint8_t>{0xA5, 0xA6, 0xA7}));
  ASSERT_EQ(m_Chip.Reads().size(), 1u);
  EXPECT_EQ(m_Chip.Reads()[0].address, kSensor);
  EXPECT_EQ(m_Chip.Reads()[0].reg, 5);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);

  // A plain read goes out with bit 0 set and reads from the device's pointer; the full 32 bytes.
  ASSERT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 32), 0);
  // A plain read carries no register and is 3 bytes long, making 7 in all; its reply is 2 + 32 =
  // 34 bytes.
  ASSERT_TRUE(ChipGot(7));
  EXPECT_EQ(m_Chip.Reads()[1].address, kSensor | 1);
  ASSERT_TRUE(WaitDelivered(34));
  StepUntilDrained(80);
  ASSERT_EQ(s_ReadReports.size(), 2u);
  ASSERT_EQ(s_ReadReports[1].data.size(), 32u);
  // Starts at register 0, so the register read of 5 before it did not move the device's pointer.
  EXPECT_EQ(s_ReadReports[1].data[0], 0xA0);
  EXPECT_EQ(s_ReadReports[1].data[31], 0xA0 + 31);
}

TEST_F(I2C_SerialTest, ReadRequestsAreRefusedWhenTheyCannotBeServed)
{
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, nullptr), 0);
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor, OnRead, nullptr), 0);
  Boot();
  m_Chip.SetAutoAnswer(false);
  // A read may ask for 1 to 32 bytes; both neighbours of that range are refused.
  EXPECT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 0), -1);
  EXPECT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 33), -1);
  EXPECT_EQ(I2C_Serial_ReadFromReg(m_Bridge, kSensor, 1, 0), -1);
  // This device has a slot, but only for acknowledgements, and that is not enough for a read. The
  // address 0x11 below has no slot at all and is logged as 0x10.
  EXPECT_EQ(I2C_Serial_Read(m_Bridge, kOled, 1), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "I2C_Serial_Read(0x78): no read handler registered; refusing read"));
  EXPECT_EQ(I2C_Serial_ReadFromReg(m_Bridge, 0x11, 1, 1), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "I2C_Serial_ReadFromReg(0x10): no read handler registered; refusing read"));

  const uint8_t b = 1;
  // A pending write blocks reads but not further writes, whereas a pending read blocks both, since
  // its reply has to be matched with one request.
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  EXPECT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 1), -1) << "acknowledgement pending";
  ASSERT_TRUE(Send({I2C_SERIAL_BYTE_ACK}));
  Step();
  ASSERT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 1), 0);
  EXPECT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 1), -1) << "read pending";
  EXPECT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), -1) << "read pending";
  // One write frame of 5 bytes and one read request of 3: the refused calls put nothing on the
  // line.
  ASSERT_TRUE(ChipGot(5 + 3));
  EXPECT_EQ(m_Chip.Reads().size(), 1u);
}

TEST_F(I2C_SerialTest, AReadWithoutAnAnswerFailsAfter250ms)
{
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor, OnRead, nullptr), 0);
  Boot();
  m_Chip.SetAutoAnswer(false);
  ASSERT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 4), 0);
  // At exactly 250 ms the read is still alive, and it fails at 251. The wait for an
  // acknowledgement ends one millisecond earlier, at 250 itself.
  m_Clock.AdvanceMS(250);
  Step();
  EXPECT_TRUE(s_ReadReports.empty());
  m_Clock.AdvanceMS(1);
  Step();
  ASSERT_EQ(s_ReadReports.size(), 1u);
  EXPECT_FALSE(s_ReadReports[0].hasData);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "read from 0x40 failed"));
}

// What a confused or cut-off chip may send in answer to a read of 4 bytes.
TEST_F(I2C_SerialTest, BadOrTruncatedReadRepliesFailTheReadAndNothingElse)
{
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor, OnRead, nullptr), 0);
  Boot();
  m_Chip.SetAutoAnswer(false);
  // A reply is 0x2C, a length and the data. The length must lie between 1 and the number
  // requested, so 5 is refused for a read of 4, while a shorter reply of 2 is delivered as it is.
  struct
  {
    const char* name;
    std::vector<uint8_t> reply;
    // 300 takes a cut-off reply past its deadline; 0 means the outcome must already be settled by
    // the bytes themselves.
    uint64_t waitMS; // advanced after the reply
    bool wantData;
    std::vector<uint8_t> wantBytes;
    // Where the length is refused, the 0x0E behind it must count as a knob turn. That shows the
    // bridge stopped collecting data at the bad length.
    int wantEvents; // knob events after the reply
  } cases[] = {
    {"length 0", {0x2C, 0x00, 0x0E}, 0, false, {}, 1},
    {"length 33", {0x2C, 33, 0x0E}, 0, false, {}, 1},
    {"above the request", {0x2C, 5, 1, 2, 3, 4, 5}, 0, false, {}, 0},
    {"length 255", {0x2C, 0xFF}, 0, false, {}, 0},
    {"cut after two bytes", {0x2C, 4, 0x11, 0x22}, 300, false, {}, 0},
    {"cut after the length", {0x2C, 4}, 300, false, {}, 0},
    {"reply start only", {0x2C}, 300, false, {}, 0},
    // Report bytes inside the data are data, not reports.
    {"data that looks like reports", {0x2C, 4, 0x2D, 0x0A, 0x2F, 0xAD}, 0, true, {0x2D, 0x0A, 0x2F, 0xAD}, 0},
    {"noise before the reply", {0x00, 0x99, 0x2C, 2, 7, 8}, 0, true, {7, 8}, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    s_ReadReports.clear();
    s_Events.clear();
    ASSERT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 4), 0);
    ASSERT_TRUE(Send(c.reply));
    StepUntilDrained();
    m_Clock.AdvanceMS(c.waitMS);
    Step();
    // One report per read, whether it succeeds or fails: a refused reply must not be followed by a
    // time-out as well.
    ASSERT_EQ(s_ReadReports.size(), 1u);
    EXPECT_EQ(s_ReadReports[0].hasData, c.wantData);
    EXPECT_EQ(s_ReadReports[0].data, c.wantBytes);
    EXPECT_EQ((int)s_Events.size(), c.wantEvents);
    EXPECT_EQ(m_Bridge->replyState, I2C_SERIAL_REPLY_IDLE);
    EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
    // Whatever is left of a refused reply is taken as report bytes; let it pass.
    StepUntilDrained();
    m_Clock.AdvanceMS(300);
    Step();
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "length 33 refused"));

  // The bridge still serves a good read afterwards.
  s_ReadReports.clear();
  ASSERT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 2), 0);
  ASSERT_TRUE(Send({0x2C, 2, 0x5A, 0xA5}));
  StepUntilDrained();
  ASSERT_EQ(s_ReadReports.size(), 1u);
  EXPECT_EQ(s_ReadReports[0].data, (std::vector<uint8_t>{0x5A, 0xA5}));
}

TEST_F(I2C_SerialTest, AReplyForAnUnregisteredDeviceIsDroppedWithALogLine)
{
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor, OnRead, nullptr), 0);
  Boot();
  m_Chip.SetAutoAnswer(false);
  ASSERT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 1), 0);
  // Taken out while the read is under way, so the reply arrives with nobody to receive it. The
  // bridge must still end the read, or it would never become ready again.
  I2C_Serial_UnregisterDevice(m_Bridge, kSensor | 1);
  ASSERT_TRUE(Send({0x2C, 1, 0x33}));
  StepUntilDrained();
  EXPECT_TRUE(s_ReadReports.empty());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "I2C_Serial read reply for 0x40 dropped: no registered read handler"));
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
}

TEST_F(I2C_SerialTest, KnobAndButtonBytesBecomeEventsAndOtherBytesAreIgnored)
{
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, nullptr), 0);
  Boot();
  // The codes do not follow the order of the byte values: 0xAD is 4, but 0x0E is 7.
  struct
  {
    uint8_t byte;
    int32_t code;
    const char* name;
  } cases[] = {
    {0x0A, 0, "I2C_SERIAL_ROTARY_LEFT"},   {0x0B, 1, "I2C_SERIAL_ROTARY_LEFT_FAST"},
    {0x0C, 2, "I2C_SERIAL_ROTARY_DOWN"},   {0x0D, 3, "I2C_SERIAL_ROTARY_UP"},
    {0xAD, 4, "I2C_SERIAL_ROTARY_PUSH"},   {0xBD, 5, "I2C_SERIAL_ROTARY_DOUBLE"},
    {0xCD, 6, "I2C_SERIAL_ROTARY_TRIPLE"}, {0x0E, 7, "I2C_SERIAL_ROTARY_RIGHT"},
    {0x0F, 8, "I2C_SERIAL_ROTARY_RIGHT_FAST"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    s_Events.clear();
    ASSERT_TRUE(Send({c.byte}));
    Step();
    ASSERT_EQ(s_Events.size(), 1u);
    EXPECT_EQ(s_Events[0].event, I2C_SERIAL_EVENT_ROTARY);
    EXPECT_EQ(s_Events[0].value, c.code);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, c.name));
  }

  // Garbage: every byte that is neither a report nor an answer, and answers nobody waits for.
  s_Events.clear();
  std::vector<uint8_t> garbage;
  // The counter is an int because a uint8_t would wrap before reaching 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b)
  {
    int32_t code = 0;
    // The boot byte is left out because it would reset the bridge, and the reply start because it
    // is tested on its own. The acknowledgement bytes stay in, to show that they reach no handler
    // when no write is waiting.
    if (b != I2C_SERIAL_BYTE_BOOT && b != I2C_SERIAL_BYTE_READ_REPLY && I2C_Serial_RotaryName((uint8_t)b, &code) == nullptr)
      garbage.push_back((uint8_t)b);
  }
  // A reply start with no read pending must not make the bridge take the next byte as a length.
  garbage.push_back(I2C_SERIAL_BYTE_READ_REPLY);
  garbage.push_back(0x05);
  ASSERT_TRUE(Send(garbage));
  // 256 values less the boot byte, the reply start and 9 knob bytes, plus the two added, make 247
  // steps, above the default limit of 64.
  StepUntilDrained(400);
  EXPECT_TRUE(s_Events.empty());
  EXPECT_TRUE(s_Acks.empty()) << "no write was pending";
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
  EXPECT_EQ(m_Bridge->replyState, I2C_SERIAL_REPLY_IDLE);
}

TEST_F(I2C_SerialTest, ABootSignalWhileRunningResetsEveryDeviceAndIsANewBoot)
{
  int oled = 0, other = 0;
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, &oled), 0);
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, 0x3C, OnAck, &other), 0);
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor, OnRead, nullptr), 0);
  Boot();
  m_Chip.SetAutoAnswer(false);
  ASSERT_EQ(I2C_Serial_Read(m_Bridge, kSensor, 2), 0);
  // Announces two bytes and sends one, so the bridge is left waiting for the last byte of data.
  ASSERT_TRUE(Send({0x2C, 2, 0x01})); // the chip resets in the middle of its reply
  StepUntilDrained();
  ASSERT_TRUE(Send({I2C_SERIAL_BYTE_BOOT}));
  m_Clock.AdvanceMS(300); // past the read's deadline: the boot byte is dispatched, not stored
  // One pass does two things: it fails the overdue read, then handles the boot byte, which tells
  // both acknowledgement handlers 0.
  Step();
  ASSERT_EQ(s_ReadReports.size(), 1u);
  EXPECT_FALSE(s_ReadReports[0].hasData);
  ASSERT_EQ(s_Acks.size(), 2u);
  EXPECT_EQ(s_Acks[0].acknowledged, 0);
  EXPECT_EQ(s_Acks[1].acknowledged, 0);
  EXPECT_EQ(oled, 1);
  EXPECT_EQ(other, 1);

  // The rebooted companion sends this one mark: the bridge is up again at once and tells its owner,
  // which brings the panel back (it used to wait for a second mark that never came).
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
  ASSERT_EQ(s_Events.size(), 1u);
  EXPECT_EQ(s_Events[0].event, I2C_SERIAL_EVENT_BOOT);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
  const uint8_t b = 0;
  EXPECT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  ASSERT_TRUE(m_Chip.PumpUntil([&] { return m_Chip.Writes().size() == 1; }));
}

TEST_F(I2C_SerialTest, ABootSignalWithAWriteOutstandingReportsZeroOnce)
{
  int oled = 0;
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, &oled), 0);
  Boot();
  m_Chip.SetAutoAnswer(false);
  const uint8_t b = 0;
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  // The boot signal alone must settle the write: it reports 0 and clears the pending mark, so the
  // answer behind it finds nothing.
  ASSERT_TRUE(Send({I2C_SERIAL_BYTE_BOOT, I2C_SERIAL_BYTE_ACK}));
  Step();
  // The stale acknowledgement after the reboot has no write to answer.
  Step();
  // Well past the 250 ms limit, so a time-out still armed would raise the count to 2.
  m_Clock.AdvanceMS(1000);
  Step();
  EXPECT_EQ(oled, 1);
  EXPECT_EQ(m_Bridge->ackPending, 0);
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
}

TEST_F(I2C_SerialTest, ItsOwnLineDefaultsToTheFrontPanelPortAndTakesAConfiguredPath)
{
  // A second bridge that never runs a pass: its line is set up but not opened, so no real port is
  // needed.
  I2C_Serial* other = nullptr;
  ASSERT_EQ(I2C_Serial_Initialize(nullptr, nullptr, &other), 0);
  ASSERT_EQ(I2C_Serial_OpenSerial(other, nullptr), 0);
  ASSERT_NE(other->ownSerial, nullptr);
  EXPECT_STREQ(other->ownSerial->path.text, "/dev/ttyUSB3");
  EXPECT_EQ(other->ownSerial->baud, 115200);
  EXPECT_EQ(I2C_Serial_OpenSerial(other, nullptr), -1) << "a line is set already";
  I2C_Serial_Dispose(other);

  // The configured path: the bridge opens it itself and comes up on the chip's boot signal.
  ASSERT_EQ(I2C_Serial_OpenSerial(m_Bridge, m_Chip.SlavePath().c_str()), 0);
  Step();
  ASSERT_NE(m_Bridge->ownSerial, nullptr);
  EXPECT_EQ(m_Bridge->ownSerial->open, 1);
  Step();
  ASSERT_TRUE(m_Chip.SendBoot());
  // Arrival is not known in advance, so the loop polls the bridge's own descriptor under a real
  // time limit and moves the fake clock 100 ms per pass, enough for the pacing to allow a read.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_Bridge->state != I2C_SERIAL_STATE_RUNNING && std::chrono::steady_clock::now() < end)
  {
    m_Clock.AdvanceMS(100);
    Step();
    struct pollfd p = {m_Bridge->ownSerial->descriptor, POLLIN, 0};
    poll(&p, 1, 5);
  }
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
  m_Clock.AdvanceMS(100);
  const uint8_t b = 0x01;
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  EXPECT_TRUE(m_Chip.PumpUntil([&] { return m_Chip.Writes().size() == 1; }));
}

TEST_F(I2C_SerialTest, APulledChipTurnsWritesIntoEvent3AndNeverCrashes)
{
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, nullptr), 0);
  Boot();
  m_Chip.Hangup();
  const uint8_t b = 0x01;
  // The request still returns 0 although the line took nothing; the loss is told through the event
  // instead.
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, &b, 1), 0);
  ASSERT_EQ(s_Events.size(), 1u);
  EXPECT_EQ(s_Events[0].event, I2C_SERIAL_EVENT_SHORT_WRITE);
  // 5000 ms of passes go well beyond the acknowledgement limit. No report comes, because a failed
  // write leaves nothing pending, and the bridge stays not ready for lack of an answer.
  for (int i = 0; i < 50; ++i)
  {
    m_Clock.AdvanceMS(100);
    Step();
  }
  EXPECT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 0);
  EXPECT_TRUE(s_Acks.empty());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "I2C_Serial_Write(0x78): line took -1 of 5 bytes"));
}

TEST(I2C_SerialRegistry, EightSlotsReplacedInPlaceAndFreedByAddress)
{
  FilesLogCapture_Install();
  g_StateMachineWorker_Sleep = NoSleep;
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  I2C_Serial* bridge = nullptr;
  ASSERT_EQ(I2C_Serial_Initialize(nullptr, nullptr, &bridge), 0);
  EXPECT_EQ(I2C_Serial_Initialize(nullptr, nullptr, nullptr), -2);
  int a = 0, b = 0;
  // Fills the eight slots with 0x10, 0x12 and so on up to 0x1E.
  for (int i = 0; i < 8; ++i)
  {
    ASSERT_EQ(I2C_Serial_RegisterDevice(bridge, (uint8_t)(0x10 + 2 * i), OnAck, &a), 0);
  }
  EXPECT_EQ(I2C_Serial_RegisterDevice(bridge, 0x31, OnAck, &a), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "I2C_Serial registry full (8 slots); device 0x30 NOT registered"));
  // Setting a read handler for an unknown address also needs a free slot, so it fails on a full
  // table like a registration.
  EXPECT_EQ(I2C_Serial_SetReadHandler(bridge, 0x30, OnRead, nullptr), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "I2C_Serial registry full (8 slots); read handler for 0x30 NOT set"));

  // 0x13 names the device at 0x12: its slot is reused, the others untouched.
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge, 0x13, OnRead, &b), 0);
  ASSERT_EQ(I2C_Serial_RegisterDevice(bridge, 0x13, OnAck, &b), 0);
  EXPECT_EQ(bridge->slots[1].address, 0x12);
  EXPECT_EQ(bridge->slots[1].ackUserData, &b);
  EXPECT_EQ(bridge->slots[1].readHandler, OnRead) << "replacing the acknowledgement keeps the read handler";
  EXPECT_EQ(bridge->slots[0].ackUserData, &a);

  I2C_Serial_UnregisterDevice(bridge, 0x12);
  EXPECT_EQ(bridge->slots[1].used, 0);
  // Takes the slot just freed, and must not inherit the handlers of the device that had it.
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge, 0x50, OnRead, nullptr), 0);
  EXPECT_EQ(bridge->slots[1].address, 0x50);
  EXPECT_EQ(bridge->slots[1].ackHandler, nullptr) << "a new slot gets no acknowledgement handler";

  I2C_Serial_Dispose(bridge);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "I2C_Serial_Dispose"));
  StateMachineWorker_Dispose();
  StateMachineWorker_RestoreSeams();
  FilesLogCapture_Uninstall();
}

// A line that takes only part of a frame: the request counts as sent, event 3 tells the owner.
struct ShortLine
{
  Serial* serial;
  int32_t limit;
};

int32_t ShortOpen(void* c) { return Serial_Open(((ShortLine*)c)->serial); }
int32_t ShortRead(void* c, uint8_t* buffer, int32_t count) { return Serial_Read(((ShortLine*)c)->serial, buffer, (uint32_t)count); }
int32_t ShortWrite(void* c, const uint8_t* bytes, int32_t count)
{
  ShortLine* line = (ShortLine*)c;
  // Returns the count really written, which is how the bridge notices the shortfall.
  return Serial_Write(line->serial, bytes, (uint32_t)(count < line->limit ? count : line->limit));
}
int32_t ShortClose(void* c) { return Serial_Close(((ShortLine*)c)->serial); }

TEST_F(I2C_SerialTest, APartlyWrittenRequestRaisesEvent3AndLeavesNothingPending)
{
  ASSERT_EQ(I2C_Serial_RegisterDevice(m_Bridge, kOled, OnAck, nullptr), 0);
  ASSERT_EQ(I2C_Serial_SetReadHandler(m_Bridge, kSensor, OnRead, nullptr), 0);
  // 64 is enough for the start-up to pass unhindered; the limit is lowered once the bridge runs.
  ShortLine line{&m_Serial, 64};
  // Set directly in place of I2C_Serial_UseSerial, so the bridge calls these functions with line
  // as their context.
  m_Bridge->transport = {&line, ShortOpen, ShortRead, ShortWrite, ShortClose, nullptr, nullptr};
  Step();
  Step();
  ASSERT_TRUE(Send({I2C_SERIAL_BYTE_BOOT}));
  m_Clock.AdvanceMS(100);
  Step();
  ASSERT_EQ(m_Bridge->state, I2C_SERIAL_STATE_RUNNING);
  m_Clock.AdvanceMS(100);
  s_Events.clear();

  line.limit = 2;
  std::vector<uint8_t> data(10, 0x77);
  // 10 data bytes and 4 of framing give the 14 in the log, of which 2 got through.
  ASSERT_EQ(I2C_Serial_Write(m_Bridge, kOled, data.data(), 10), 0);
  ASSERT_EQ(s_Events.size(), 1u);
  EXPECT_EQ(s_Events[0].event, I2C_SERIAL_EVENT_SHORT_WRITE);
  // An incomplete frame may never be answered, so no acknowledgement is awaited, yet the bridge
  // stays not ready.
  EXPECT_EQ(m_Bridge->ackPending, 0);
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "line took 2 of 14 bytes"));

  // Accepted even though the bridge reports not ready: a request is refused for a pending read or
  // write, and there is none.
  ASSERT_EQ(I2C_Serial_ReadFromReg(m_Bridge, kSensor, 0, 1), 0);
  ASSERT_EQ(s_Events.size(), 2u);
  EXPECT_EQ(s_Events[1].event, I2C_SERIAL_EVENT_SHORT_WRITE);
  EXPECT_EQ(m_Bridge->readPending, 0);

  // Ready again once the chip answers anything.
  ASSERT_TRUE(Send({I2C_SERIAL_BYTE_NACK}));
  // The answer restores readiness but reaches no handler, since no write is waiting for it.
  Step();
  EXPECT_EQ(I2C_Serial_Ready(m_Bridge), 1);
  EXPECT_TRUE(s_Acks.empty());
}

// A line that never runs dry (a chip stuck sending) must not hold the worker in the drain.
int32_t EndlessOpen(void*) { return 0; }
// Always fills the buffer, so the line never looks empty. The context is a counter of calls, not
// of bytes.
int32_t EndlessRead(void* c, uint8_t* buffer, int32_t count)
{
  ++*(int*)c;
  for (int32_t i = 0; i < count; ++i)
    buffer[i] = 0x2D;
  return count;
}
int32_t EndlessWrite(void*, const uint8_t*, int32_t count) { return count; }
int32_t EndlessClose(void*) { return 1; }

TEST(I2C_SerialDrain, AChipThatNeverStopsSendingDoesNotHoldTheWorker)
{
  g_StateMachineWorker_Sleep = NoSleep;
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  I2C_Serial* bridge = nullptr;
  ASSERT_EQ(I2C_Serial_Initialize(nullptr, nullptr, &bridge), 0);
  int reads = 0;
  bridge->transport = {&reads, EndlessOpen, EndlessRead, EndlessWrite, EndlessClose, nullptr, nullptr};
  // Work is called directly with the time as an argument, so no fake clock is needed. This first
  // call opens the line.
  I2C_Serial_Work(bridge, 1000);
  for (int i = 0; i < 3; ++i)
  {
    int before = reads;
    I2C_Serial_Work(bridge, 1000 + (uint64_t)i);
    EXPECT_EQ(bridge->state, I2C_SERIAL_STATE_DRAIN);
    // A drain pass stops after 512 reads and carries on in the next one, which keeps a pass
    // finite.
    EXPECT_EQ(reads - before, 512);
  }
  I2C_Serial_Dispose(bridge);
  StateMachineWorker_Dispose();
  StateMachineWorker_RestoreSeams();
}

// A port that is not there at the first step: the bridge tries again, each pause twice the last.
struct FlakyLine
{
  int failures;
  int opens;
};
int32_t FlakyOpen(void* c)
{
  FlakyLine* line = (FlakyLine*)c;
  ++line->opens;
  // The count is raised first, so with 9 failures tries 1 to 9 return -1 and the tenth succeeds.
  return line->opens <= line->failures ? -1 : 0;
}
// Reports an empty line, so one pass is enough for the drain.
int32_t FlakyRead(void*, uint8_t*, int32_t) { return 0; }

TEST(I2C_SerialOpen, AFailedOpenIsRetriedWithGrowingPauses)
{
  FilesLogCapture_Install();
  g_StateMachineWorker_Sleep = NoSleep;
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  I2C_Serial* bridge = nullptr;
  ASSERT_EQ(I2C_Serial_Initialize(OnEvent, nullptr, &bridge), 0);
  // This test does not use the fixture, so events left by earlier tests have to be cleared here.
  s_Events.clear();
  FlakyLine line{9, 0};
  bridge->transport = {&line, FlakyOpen, FlakyRead, EndlessWrite, EndlessClose, nullptr, nullptr};
  uint64_t now = 10000;
  // The pauses run 1000, 2000, 4000, 8000, 16000 and 32000 ms; the next doubling would be 64000
  // and is held at 60000. The entries of 999 and 59999 stop one millisecond short and must not
  // cause a try.
  struct
  {
    uint64_t after; // ms after the previous try
    int opens;
  } tries[] = {{0, 1}, {999, 1}, {1, 2}, {2000, 3}, {4000, 4}, {8000, 5}, {16000, 6}, {32000, 7}, {60000, 8},
               {59999, 8}, {1, 9}, {60000, 10}};
  for (const auto& t : tries)
  {
    now += t.after;
    I2C_Serial_Work(bridge, now);
    SCOPED_TRACE(now);
    EXPECT_EQ(line.opens, t.opens);
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "I2C_Serial: the line did not open; next try in 60000 ms"));
  // It opened at the tenth try: on through the drain, and a later failure starts at 1 s again.
  EXPECT_EQ(bridge->state, I2C_SERIAL_STATE_DRAIN);
  EXPECT_EQ(bridge->openRetryMS, 0u);
  // The same time as before: the drain follows the opening without a pause.
  I2C_Serial_Work(bridge, now);
  EXPECT_EQ(bridge->state, I2C_SERIAL_STATE_WAITBOOT);
  // The nine failed tries raised no event; the one recorded belongs to the successful opening.
  ASSERT_EQ(s_Events.size(), 1u);
  EXPECT_EQ(s_Events[0].event, I2C_SERIAL_EVENT_OPENED);
  I2C_Serial_Dispose(bridge);
  StateMachineWorker_Dispose();
  StateMachineWorker_RestoreSeams();
  FilesLogCapture_Uninstall();
}

} // namespace
