/*
 * Drives the I2C bus master against a simulated slave and compares the bus events the slave
 * recorded with the exact sequence expected. I2C_SetLines installs the slave's line accessors for
 * the whole driver, so each test points it at its own slave before the first transfer and resets
 * it to null at the end. Besides the transferred bytes, the tests check the result code, the lock
 * and unlock counts, the released lines and the handle's transaction flag. Several tests go on to
 * a further transfer, which shows that the previous one left the bus and the handle usable.
 */
#include "Libs/Veritane/I2C/I2C.h"

#include "VoroCore/VoroCore.h"
#include "tools/companion-standin/I2CLineSlave.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

using Kind = I2CLineSlave::EventKind;
using Event = I2CLineSlave::Event;

// The address in its eight-bit form with the direction bit clear; reads show up in the events as
// 0x72 | 1 = 0x73.
const uint8_t kAddress = 0x72;

// The defaults suit start, restart and stop events, which carry neither a byte nor an
// acknowledgement.
Event Ev(Kind kind, uint8_t byte = 0, bool acked = false)
{
  return {kind, byte, acked};
}

class I2CTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    m_Lines = m_Slave.Lines();
    I2C_SetLines(&m_Lines);
    ASSERT_EQ(0, I2C_Initialize(&m_Handle));
  }

  void TearDown() override
  {
    // The driver was given the address of m_Lines, so that pointer has to go before the fixture is
    // destroyed.
    I2C_SetLines(nullptr);
  }

  // The lines were locked around everything and are free again.
  void ExpectBusReleased()
  {
    EXPECT_EQ(m_Slave.Locks(), m_Slave.Unlocks());
    EXPECT_EQ(0u, m_Slave.UnlockedWrites());
    EXPECT_EQ(1, m_Slave.SDA());
    EXPECT_EQ(1, m_Slave.SCL());
  }

  I2CLineSlave m_Slave;
  I2C_Lines m_Lines;
  I2C m_Handle;
};

TEST_F(I2CTest, WriteBufferSendsRegisterBytesMostSignificantFirstThenData)
{
  const uint8_t data[] = {0xA5, 0x3C};
  // The slave advances its register after each data byte: 0xA5 lands in 0x8F and 0x3C in 0x90.
  ASSERT_EQ(I2C_OK, I2C_WriteBuffer(&m_Handle, kAddress, 0x8F, 1, data, 2));
  std::vector<Event> want = {Ev(Kind::Start),           Ev(Kind::Address, 0x72, true), Ev(Kind::Write, 0x8F, true),
                             Ev(Kind::Write, 0xA5, true), Ev(Kind::Write, 0x3C, true),  Ev(Kind::Stop)};
  EXPECT_EQ(want, m_Slave.Events());
  EXPECT_EQ(0xA5, m_Slave.Register(0x8F));
  EXPECT_EQ(0x3C, m_Slave.Register(0x90));
  EXPECT_EQ(1u, m_Slave.Locks());
  ExpectBusReleased();

  m_Slave.ClearEvents();
  // The width of 3 selects the low three bytes of the register value, so 0xC1, 0xD2 and 0xE3 go
  // out and the leading zero byte does not.
  ASSERT_EQ(I2C_OK, I2C_WriteBuffer(&m_Handle, kAddress, 0x00C1D2E3, 3, data, 1));
  want = {Ev(Kind::Start),           Ev(Kind::Address, 0x72, true), Ev(Kind::Write, 0xC1, true),
          Ev(Kind::Write, 0xD2, true), Ev(Kind::Write, 0xE3, true),  Ev(Kind::Write, 0xA5, true),
          Ev(Kind::Stop)};
  EXPECT_EQ(want, m_Slave.Events());
}

TEST_F(I2CTest, ReadBufferRestartsInReadDirectionAndLeavesTheLastByteUnacknowledged)
{
  const uint8_t bytes[] = {0xA5, 0x5A, 0x00, 0xFF};
  for (int i = 0; i < 4; ++i)
    m_Slave.SetRegister((uint8_t)(0x94 + i), bytes[i]);
  uint8_t buffer[4] = {};
  ASSERT_EQ(I2C_OK, I2C_ReadBuffer(&m_Handle, kAddress, 0x94, 1, buffer, 4));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), std::vector<uint8_t>(buffer, buffer + 4));
  // The restart changes direction without a stop, so this stays one transaction. The master
  // acknowledges each byte it wants followed by another; leaving 0xFF unacknowledged tells the
  // device to let go of SDA so that the stop can be sent.
  std::vector<Event> want = {Ev(Kind::Start),          Ev(Kind::Address, 0x72, true), Ev(Kind::Write, 0x94, true),
                             Ev(Kind::Restart),        Ev(Kind::Address, 0x73, true), Ev(Kind::Read, 0xA5, true),
                             Ev(Kind::Read, 0x5A, true), Ev(Kind::Read, 0x00, true),   Ev(Kind::Read, 0xFF, false),
                             Ev(Kind::Stop)};
  EXPECT_EQ(want, m_Slave.Events());
  ExpectBusReleased();
}

TEST_F(I2CTest, ReadFromRegSetsTheRegisterInATransactionOfItsOwnThenReads)
{
  m_Slave.SetRegister(0x92, 0xAB);
  m_Slave.SetRegister(0x93, 0x11);
  uint8_t buffer[2] = {};
  ASSERT_EQ(I2C_OK, I2C_ReadFromReg(&m_Handle, kAddress, 0x92, buffer, 2));
  EXPECT_EQ(0xAB, buffer[0]);
  EXPECT_EQ(0x11, buffer[1]);
  // Unlike I2C_ReadBuffer, a stop follows the register byte. The second transaction addresses the
  // device for writing, sends no data and restarts at once with 0x73, hence two locks in all.
  std::vector<Event> want = {Ev(Kind::Start),          Ev(Kind::Address, 0x72, true), Ev(Kind::Write, 0x92, true),
                             Ev(Kind::Stop),           Ev(Kind::Start),               Ev(Kind::Address, 0x72, true),
                             Ev(Kind::Restart),        Ev(Kind::Address, 0x73, true), Ev(Kind::Read, 0xAB, true),
                             Ev(Kind::Read, 0x11, false), Ev(Kind::Stop)};
  EXPECT_EQ(want, m_Slave.Events());
  EXPECT_EQ(2u, m_Slave.Locks());
  ExpectBusReleased();
}

TEST_F(I2CTest, ResultCodesNameTheByteThatWasRefused)
{
  uint8_t data[2] = {0x01, 0x02};
  uint8_t buffer[2];
  std::function<int32_t(I2C*)> write = [&](I2C* h) { return I2C_Write(h, kAddress, data, 2); };
  std::function<int32_t(I2C*)> writeBuffer = [&](I2C* h) { return I2C_WriteBuffer(h, kAddress, 0x80, 1, data, 2); };
  std::function<int32_t(I2C*)> read = [&](I2C* h) { return I2C_Read(h, kAddress, buffer, 2); };
  std::function<int32_t(I2C*)> readFromReg = [&](I2C* h) { return I2C_ReadFromReg(h, kAddress, 0x80, buffer, 2); };
  std::function<int32_t(I2C*)> readBuffer = [&](I2C* h) { return I2C_ReadBuffer(h, kAddress, 0x80, 1, buffer, 2); };
  std::function<int32_t(I2C*)> begin = [&](I2C* h) { return I2C_BeginTransmission(h, kAddress, 0); };

  struct Fault
  {
    const char* name;
    uint8_t slaveAddress;
    // Zero-based position among the bytes written after the address; -1 refuses none.
    int refuseWriteByte;
    bool refuseReadAddress;
  };
  const Fault absent = {"absent device", 0x40, -1, false};
  const Fault firstByte = {"first byte after the address refused", kAddress, 0, false};
  const Fault secondByte = {"second byte after the address refused", kAddress, 1, false};
  const Fault readAddress = {"address in read direction refused", kAddress, -1, true};
  // The code depends on the operation as well as on the byte. With byte 1 refused, I2C_WriteBuffer
  // has already sent its one register byte and reports I2C_NACK_DATA, while I2C_Write, which takes
  // no register, still reports I2C_NACK_REGISTER. I2C_ReadFromReg turns a refused register byte
  // into I2C_NACK_ADDRESS, and a refused read address counts as I2C_NACK_DATA in all three reads.
  struct Case
  {
    const Fault* fault;
    const char* operation;
    std::function<int32_t(I2C*)>* run;
    int32_t want;
  } cases[] = {
    {&absent, "Write", &write, I2C_NACK_ADDRESS},
    {&absent, "WriteBuffer", &writeBuffer, I2C_NACK_ADDRESS},
    {&absent, "Read", &read, I2C_NACK_ADDRESS},
    {&absent, "ReadFromReg", &readFromReg, I2C_NACK_ADDRESS},
    {&absent, "ReadBuffer", &readBuffer, I2C_NACK_ADDRESS},
    {&absent, "BeginTransmission", &begin, I2C_NACK_ADDRESS},
    {&firstByte, "Write", &write, I2C_NACK_REGISTER},
    {&firstByte, "WriteBuffer", &writeBuffer, I2C_NACK_REGISTER},
    {&firstByte, "ReadBuffer", &readBuffer, I2C_NACK_REGISTER},
    {&firstByte, "ReadFromReg", &readFromReg, I2C_NACK_ADDRESS},
    {&secondByte, "Write", &write, I2C_NACK_REGISTER},
    {&secondByte, "WriteBuffer", &writeBuffer, I2C_NACK_DATA},
    {&readAddress, "Read", &read, I2C_NACK_DATA},
    {&readAddress, "ReadFromReg", &readFromReg, I2C_NACK_DATA},
    {&readAddress, "ReadBuffer", &readBuffer, I2C_NACK_DATA},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string(c.fault->name) + ": " + c.operation);
    // A new slave and handle for each case keep one fault's events and lock counts out of the
    // next.
    I2CLineSlave slave(c.fault->slaveAddress);
    slave.RefuseWriteByte(c.fault->refuseWriteByte);
    slave.RefuseReadAddress(c.fault->refuseReadAddress);
    I2C_Lines lines = slave.Lines();
    I2C_SetLines(&lines);
    I2C handle;
    I2C_Initialize(&handle);

    EXPECT_EQ(c.want, (*c.run)(&handle));
    ASSERT_FALSE(slave.Events().empty());
    // A refused byte must still end in a stop, otherwise the bus would remain occupied.
    EXPECT_EQ(Kind::Stop, slave.Events().back().kind);
    EXPECT_EQ(slave.Locks(), slave.Unlocks());
    // A flag left at 1 would make the next begin on this handle fail as already open.
    EXPECT_EQ(0, handle.transaction);
    EXPECT_EQ(1, slave.SDA());

    // The bus is left usable: the device answers the next transaction it does not refuse.
    slave.RefuseWriteByte(-1);
    slave.RefuseReadAddress(false);
    slave.ClearEvents();
    // Uses the slave's own address, so the "absent" device at 0x40 is now reached and answers too.
    EXPECT_EQ(I2C_OK, I2C_Write(&handle, c.fault->slaveAddress, data, 1));
  }
}

TEST_F(I2CTest, AnOpenTransactionHoldsTheLinesAndASecondBeginReturns2)
{
  ASSERT_EQ(I2C_OK, I2C_BeginTransmission(&m_Handle, kAddress, 0));
  EXPECT_EQ(1, m_Handle.transaction);
  EXPECT_EQ(1u, m_Slave.Locks());
  EXPECT_EQ(0u, m_Slave.Unlocks());

  uint32_t writes = m_Slave.LineWrites();
  // Here I2C_NACK_REGISTER means that the handle already has an open transaction, not that a byte
  // was refused: neither the line writes nor the locks increase.
  EXPECT_EQ(I2C_NACK_REGISTER, I2C_BeginTransmission(&m_Handle, kAddress, 0));
  EXPECT_EQ(writes, m_Slave.LineWrites());
  EXPECT_EQ(1u, m_Slave.Locks());

  // The open transaction still works: a register and a value by hand.
  EXPECT_EQ(I2C_OK, I2C_WriteByte(&m_Handle, 0x8C));
  // 0 means acknowledged. It is fetched after every byte written by hand; the first byte selects
  // register 0x8C and the second is stored there.
  EXPECT_EQ(0, I2C_GetACK(&m_Handle));
  EXPECT_EQ(I2C_OK, I2C_WriteByte(&m_Handle, 0x42));
  EXPECT_EQ(0, I2C_GetACK(&m_Handle));
  EXPECT_EQ(I2C_OK, I2C_EndTransmission(&m_Handle));
  EXPECT_EQ(0, m_Handle.transaction);
  EXPECT_EQ(0x42, m_Slave.Register(0x8C));
  ExpectBusReleased();

  EXPECT_EQ(I2C_OK, I2C_BeginTransmission(&m_Handle, kAddress, 1));
  EXPECT_EQ(I2C_OK, I2C_EndTransmission(&m_Handle));
  ExpectBusReleased();
}

TEST_F(I2CTest, ADeviceHoldingTheClockIsWaitedFor)
{
  // The slave keeps SCL low after the master releases it. A master that did not wait for the line
  // to rise would sample SDA too early and read a wrong value.
  m_Slave.StretchClock(5);
  m_Slave.SetRegister(0x9C, 0x96);
  uint8_t value = 0;
  ASSERT_EQ(I2C_OK, I2C_ReadBuffer(&m_Handle, kAddress, 0x9C, 1, &value, 1));
  EXPECT_EQ(0x96, value);
  ExpectBusReleased();
}

TEST(I2CPlaceHolder, WithoutLineAccessorsNothingAnswers)
{
  I2C_SetLines(nullptr);
  I2C handle;
  I2C_Initialize(&handle);
  uint8_t buffer[2] = {0x55, 0x55};
  // The outcome is the same as for an absent device, and the failed begin leaves no transaction
  // open.
  EXPECT_EQ(I2C_NACK_ADDRESS, I2C_BeginTransmission(&handle, kAddress, 0));
  EXPECT_EQ(0, handle.transaction);
  EXPECT_EQ(I2C_NACK_ADDRESS, I2C_ReadBuffer(&handle, kAddress, 0x92, 1, buffer, 2));
  EXPECT_EQ(I2C_NACK_ADDRESS, I2C_Write(&handle, kAddress, buffer, 2));
  // The placeholder line is left released, as after a stop.
  EXPECT_EQ(1, g_VC_PlaceHolder_Value_INT);
}

TEST(I2CArguments, MissingHandleOrBytesAreRefusedBeforeTheBusIsTouched)
{
  I2CLineSlave slave;
  I2C_Lines lines = slave.Lines();
  I2C_SetLines(&lines);
  I2C handle;
  I2C_Initialize(&handle);
  uint8_t buffer[1];
  EXPECT_EQ(I2C_BAD_ARGUMENT, I2C_Initialize(nullptr));
  EXPECT_EQ(I2C_BAD_ARGUMENT, I2C_BeginTransmission(nullptr, kAddress, 0));
  EXPECT_EQ(I2C_BAD_ARGUMENT, I2C_Write(&handle, kAddress, nullptr, 1));
  EXPECT_EQ(I2C_BAD_ARGUMENT, I2C_Read(&handle, kAddress, nullptr, 1));
  // A register width of 5 is refused, although the handle and the buffer are valid.
  EXPECT_EQ(I2C_BAD_ARGUMENT, I2C_WriteBuffer(&handle, kAddress, 0, 5, buffer, 1));
  EXPECT_EQ(I2C_BAD_ARGUMENT, I2C_ReadBuffer(&handle, kAddress, 0, 5, buffer, 1));
  // Covers all the calls above at once: not even a start condition reached the lines.
  EXPECT_EQ(0u, slave.LineWrites());
  // There is no fixture here to do this, and lines is about to go out of scope.
  I2C_SetLines(nullptr);
}

} // namespace
