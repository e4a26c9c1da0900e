/*
 * Runs the serial module against real kernel objects: mostly a pseudo-terminal whose master end
 * the test holds while the module opens the slave path, and for the failure cases a missing path,
 * a plain file or a broken pipe. The pty fixture only initializes its record, so a test calls
 * Serial_Open itself when it needs an open line. Bytes travel from WriteMaster to ReadSerial, or
 * from Serial_Write to ReadMaster. The waiting loops poll in short slices against a shared time
 * limit, so a stuck line shows up as a failed expectation, not as a hang.
 */
#include "Libs/Serial.h"

#include "FilesLogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
// Each wait loop counts this from its own start and leaves as soon as its condition holds, so the
// length costs time only when something is wrong.
const auto s_Deadline = std::chrono::seconds(10);

// The lowest free descriptor: unchanged across an operation means it leaked none.
int NextFreeDescriptor()
{
  // POSIX hands out the lowest free number: if 7 is free before an operation and 8 after it,
  // descriptor 7 was left open. The number returned is already closed again and serves for
  // comparison only.
  int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0)
    close(fd);
  return fd;
}

// Bytes waiting in a terminal's input queue, -1 when it cannot be asked.
int InputQueued(int fd)
{
  int count = 0;
  if (ioctl(fd, TIOCINQ, &count) != 0)
    return -1;
  return count;
}

bool WaitInputQueued(int fd, int want)
{
  auto end = Clock::now() + s_Deadline;
  while (Clock::now() < end)
  {
    // The -1 of a failed query is below any count the tests ask for, so it just means another
    // round until the deadline.
    if (InputQueued(fd) >= want)
      return true;
    struct pollfd p = {fd, POLLIN, 0};
    // Sleeps at most 10 ms while the queue is empty. Once some bytes wait, but fewer than wanted,
    // poll returns at once and the count is taken again.
    poll(&p, 1, 10);
  }
  return false;
}

// Reads from the pty master until want bytes came or the deadline passed.
std::vector<uint8_t> ReadMaster(int master, size_t want)
{
  std::vector<uint8_t> got;
  auto end = Clock::now() + s_Deadline;
  while (got.size() < want && Clock::now() < end)
  {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0)
      continue;
    // A piece may bring more than is still wanted, so the result can be longer than want. Callers
    // compare whole vectors, which makes a surplus byte in the same read fail the test too.
    uint8_t piece[512];
    ssize_t n = read(master, piece, sizeof piece);
    if (n > 0)
      got.insert(got.end(), piece, piece + n);
  }
  return got;
}

// Reads through the module until want bytes came or the deadline passed; a failed read ends it.
std::vector<uint8_t> ReadSerial(Serial* serial, size_t want)
{
  std::vector<uint8_t> got;
  auto end = Clock::now() + s_Deadline;
  while (got.size() < want && Clock::now() < end)
  {
    uint8_t piece[512];
    // Zero means nothing is waiting at this moment, so the loop polls and tries again; only a
    // negative result ends it early, with the bytes gathered so far.
    int32_t n = Serial_Read(serial, piece, sizeof piece);
    if (n < 0)
      break;
    if (n > 0)
    {
      got.insert(got.end(), piece, piece + n);
      continue;
    }
    struct pollfd p = {serial->descriptor, POLLIN, 0};
    poll(&p, 1, 50);
  }
  return got;
}

bool SigpipePending()
{
  // A SIGPIPE can be seen here only while it is blocked; an unblocked one would have been
  // delivered already and, by default, have ended the process.
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked()
{
  sigset_t mask;
  // With a null new set the first argument is ignored and the mask is only read.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// A pseudo-terminal whose slave side stands in for the board's serial device.
class SerialPtyTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    m_Master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m_Master, 0) << strerror(errno);
    ASSERT_EQ(grantpt(m_Master), 0);
    ASSERT_EQ(unlockpt(m_Master), 0);
    const char* name = ptsname(m_Master);
    ASSERT_NE(name, nullptr);
    // ptsname may return a static buffer that a later call overwrites, hence the copy.
    m_SlavePath = name;
    ASSERT_EQ(Serial_Initialize(&m_Serial, m_SlavePath.c_str(), 115200, 'n', 8, 1), 0);
    m_Initialized = true;
  }

  void TearDown() override
  {
    if (m_Initialized)
      Serial_Dispose(&m_Serial);
    CloseMaster();
    FilesLogCapture_Uninstall();
  }

  void CloseMaster()
  {
    if (m_Master >= 0)
      close(m_Master);
    // Makes a second call do nothing. A test may hang up early and TearDown calls this again;
    // closing the old number twice could hit a descriptor opened since.
    m_Master = -1;
  }

  void WriteMaster(const std::vector<uint8_t>& bytes)
  {
    ASSERT_EQ(write(m_Master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  int m_Master = -1;
  std::string m_SlavePath;
  Serial m_Serial;
  // A failed ASSERT ends SetUp early, yet TearDown still runs; the flag keeps Serial_Dispose away
  // from a record that was not filled in.
  bool m_Initialized = false;
};

std::vector<uint8_t> AllByteValues()
{
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; i++)
    bytes[i] = (uint8_t)i;
  return bytes;
}

} // namespace

TEST_F(SerialPtyTest, OpenMakesTheLineRaw8N1NonBlocking)
{
  // Leave the terminal cooked, 7E2 with flow control, the way a login shell would have it.
  int other = open(m_SlavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  struct termios cooked;
  ASSERT_EQ(tcgetattr(other, &cooked), 0);
  // Sets the input flags that Serial_Open is expected to clear, so that finding them zero later
  // means something. IGNPAR is the exception: it has to survive the open.
  cooked.c_iflag |= IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF |
                    IGNPAR;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  // The size is a field of several bits, so it is cleared before CS7 goes in; OR-ing CS7 onto CS8
  // would leave CS8. CLOCAL is removed so that its presence afterwards comes from the open.
  cooked.c_cflag = (cooked.c_cflag & ~(tcflag_t)(CSIZE | CLOCAL)) | CS7 | PARENB | CSTOPB | CRTSCTS;
  // Differs from the 115200 of the record, so a speed left untouched by the open cannot pass.
  cfsetispeed(&cooked, B9600);
  cfsetospeed(&cooked, B9600);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &cooked), 0);

  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  EXPECT_EQ(m_Serial.open, 1);
  ASSERT_GE(m_Serial.descriptor, 0);
  EXPECT_EQ(Serial_GetBaudRate(&m_Serial), 115200);

  struct termios now;
  ASSERT_EQ(tcgetattr(m_Serial.descriptor, &now), 0);
  EXPECT_EQ(now.c_cflag & CSIZE, (tcflag_t)CS8);
  EXPECT_EQ(now.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(now.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
  EXPECT_EQ(now.c_iflag & (IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF),
            0u);
  // Flags outside the cleared set keep what the line had.
  EXPECT_NE(now.c_iflag & IGNPAR, 0u);
  EXPECT_EQ(now.c_oflag, 0u);
  EXPECT_EQ(now.c_lflag, 0u);
  EXPECT_EQ(now.c_cc[VMIN], 1);
  EXPECT_EQ(now.c_cc[VTIME], 1);
  EXPECT_EQ(cfgetispeed(&now), (speed_t)B115200);
  EXPECT_EQ(cfgetospeed(&now), (speed_t)B115200);

  // O_NONBLOCK belongs to the open file and is read with F_GETFL, while close-on-exec belongs to
  // the descriptor and needs F_GETFD.
  int status = fcntl(m_Serial.descriptor, F_GETFL);
  EXPECT_NE(status & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(m_Serial.descriptor, F_GETFD) & FD_CLOEXEC, 0);
  close(other);
}

// 921600 has a test program of its own: qemu-user cannot carry that speed through tcsetattr.
TEST_F(SerialPtyTest, EveryBaudRateOpensAtItsSpeed)
{
  // The first seven rates map to their own speed. Everything after them ends at B38400, even 4800
  // and 57600, which have termios constants, and 0, which as B0 would mean hang up.
  struct
  {
    int32_t baud;
    speed_t speed;
  } cases[] = {
    {1200, B1200},     {2400, B2400},     {9600, B9600},     {19200, B19200},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {4800, B38400},    {38400, B38400},
    {57600, B38400},   {0, B38400},       {-9600, B38400},   {300, B38400},     {1000000, B38400},
  };
  for (const auto& c : cases)
  {
    // All passes open the same slave, so each one has to replace the speed that the one before
    // left on it.
    Serial line;
    ASSERT_EQ(Serial_Initialize(&line, m_SlavePath.c_str(), c.baud, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&line), 0) << c.baud;
    struct termios now;
    ASSERT_EQ(tcgetattr(line.descriptor, &now), 0);
    EXPECT_EQ(cfgetispeed(&now), c.speed) << c.baud;
    EXPECT_EQ(cfgetospeed(&now), c.speed) << c.baud;
    // The record keeps the number asked for, not the speed in use: for 57600 the line runs at
    // 38400 and this still returns 57600.
    EXPECT_EQ(Serial_GetBaudRate(&line), c.baud);
    Serial_Dispose(&line);
  }
}

TEST_F(SerialPtyTest, ReadWithNothingWaitingReturnsZero)
{
  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  uint8_t buffer[16];
  // An idle line gives 0, which callers must keep apart from the -1 of a closed port. The repeat
  // shows that an empty read does not change the state.
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), 0);
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), 0);
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, 0), 0);
}

TEST_F(SerialPtyTest, EveryByteValueCrossesBothWaysUnchanged)
{
  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  std::vector<uint8_t> bytes = AllByteValues();

  // Toward the controller first: XOFF (0x13) among them must not stop the way back.
  WriteMaster(bytes);
  EXPECT_EQ(ReadSerial(&m_Serial, bytes.size()), bytes);

  EXPECT_EQ(Serial_Write(&m_Serial, bytes.data(), (uint32_t)bytes.size()), (int32_t)bytes.size());
  // An echo of what came in or a CR before LF would shift these bytes.
  EXPECT_EQ(ReadMaster(m_Master, bytes.size()), bytes);

  EXPECT_EQ(Serial_WriteByte(&m_Serial, 0x1F), 1);
  EXPECT_EQ(ReadMaster(m_Master, 1), std::vector<uint8_t>{0x1F});
}

TEST_F(SerialPtyTest, FullOutputQueueWritesNothingNowAndRecovers)
{
  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  std::vector<uint8_t> block(4096, 0x55);
  int32_t last = 1;
  size_t total = 0;
  // Nobody reads the master, so the queue fills until a write takes nothing. The count caps the
  // attempt at 1000 blocks of 4096 bytes should that not happen, and last starts at 1 to let the
  // first pass in.
  for (int i = 0; i < 1000 && last > 0; i++)
  {
    last = Serial_Write(&m_Serial, block.data(), (uint32_t)block.size());
    if (last > 0)
      total += (size_t)last;
  }
  EXPECT_EQ(last, 0) << "a full queue is nothing now, not a failure";
  EXPECT_GT(total, 0u);

  // A write may take part of a block, so total adds up the returned counts; the same number coming
  // out shows that those counts were true.
  EXPECT_EQ(ReadMaster(m_Master, total).size(), total);
  auto end = Clock::now() + s_Deadline;
  int32_t again = 0;
  // Room may appear only some time after the master was drained, so a 0 is retried. Either 1 or an
  // error ends the loop.
  while (again == 0 && Clock::now() < end)
  {
    again = Serial_WriteByte(&m_Serial, 0xAA);
    if (again == 0)
    {
      struct pollfd p = {m_Serial.descriptor, POLLOUT, 0};
      poll(&p, 1, 50);
    }
  }
  EXPECT_EQ(again, 1);
}

TEST_F(SerialPtyTest, OpeningDropsBytesThatWaitedOnTheLine)
{
  int other = open(m_SlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  struct termios raw;
  ASSERT_EQ(tcgetattr(other, &raw), 0);
  // In canonical mode 100 bytes without a newline would not count as waiting input, and the wait
  // below would time out.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &raw), 0);
  WriteMaster(std::vector<uint8_t>(100, 'x'));
  // Bytes written to the master can reach the slave's queue with a delay. Without this wait they
  // could arrive after the open had emptied it and make the test fail at random.
  ASSERT_TRUE(WaitInputQueued(other, 100));

  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  EXPECT_EQ(InputQueued(m_Serial.descriptor), 0);
  uint8_t buffer[16];
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), 0);
  close(other);
}

TEST_F(SerialPtyTest, FlushRXDropsWhatArrivedAndLaterBytesStillCome)
{
  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  WriteMaster(std::vector<uint8_t>(300, 'y'));
  // The flush can drop only what is already queued, so all 300 bytes must have arrived before it
  // is called.
  ASSERT_TRUE(WaitInputQueued(m_Serial.descriptor, 300));
  EXPECT_EQ(Serial_FlushRX(&m_Serial), 0);
  EXPECT_EQ(InputQueued(m_Serial.descriptor), 0);
  uint8_t buffer[16];
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), 0);

  WriteMaster({'-'});
  EXPECT_EQ(ReadSerial(&m_Serial, 1), std::vector<uint8_t>{'-'});
  EXPECT_EQ(Serial_FlushTX(&m_Serial), 0);
}

TEST_F(SerialPtyTest, PeerHangUpReadsNothingAndWritesFailWithoutSignal)
{
  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  // Precondition for the last signal check: unblocked afterwards proves a restored mask only if it
  // was unblocked before.
  ASSERT_FALSE(SigpipeBlocked());
  CloseMaster();

  uint8_t buffer[16];
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), 0);
  EXPECT_EQ(Serial_Write(&m_Serial, "\x1f", 1), -1);
  EXPECT_FALSE(SigpipePending());
  EXPECT_FALSE(SigpipeBlocked());
  // Closing reports 1 after a hang-up just as it does for a healthy line, and as it does for a
  // port that was not open.
  EXPECT_EQ(Serial_Close(&m_Serial), 1);
  EXPECT_EQ(m_Serial.descriptor, -1);
  EXPECT_EQ(m_Serial.open, 0);
}

TEST_F(SerialPtyTest, OpeningAgainKeepsOneDescriptor)
{
  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  // Taken after the first open, so the second one must give back or reuse the descriptor it finds;
  // holding both would move this number.
  int before = NextFreeDescriptor();
  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  EXPECT_EQ(NextFreeDescriptor(), before);
  EXPECT_EQ(m_Serial.open, 1);
  WriteMaster({'a', 'b'});
  EXPECT_EQ(ReadSerial(&m_Serial, 2), (std::vector<uint8_t>{'a', 'b'}));
}

TEST_F(SerialPtyTest, ClosedPortRefusesEverything)
{
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), -1);
  EXPECT_EQ(Serial_Write(&m_Serial, buffer, sizeof buffer), -1);
  EXPECT_EQ(Serial_WriteByte(&m_Serial, 1), -1);
  EXPECT_EQ(Serial_FlushRX(&m_Serial), -1);
  EXPECT_EQ(Serial_FlushTX(&m_Serial), -1);
  EXPECT_EQ(Serial_Close(&m_Serial), 1);

  ASSERT_EQ(Serial_Open(&m_Serial), 0);
  EXPECT_EQ(Serial_Close(&m_Serial), 1);
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), -1);
  EXPECT_EQ(Serial_Write(&m_Serial, buffer, sizeof buffer), -1);
  EXPECT_EQ(Serial_Close(&m_Serial), 1);
}

TEST_F(SerialPtyTest, OpenWithoutDescriptorWritesNothingAndReadsFail)
{
  // Forces a state by hand, marked open but without a descriptor. The two directions differ in it:
  // writing reports 0 bytes, reading reports -1.
  m_Serial.open = 1;
  m_Serial.descriptor = -1;
  uint8_t buffer[4] = {0};
  EXPECT_EQ(Serial_Write(&m_Serial, buffer, sizeof buffer), 0);
  EXPECT_EQ(Serial_Read(&m_Serial, buffer, sizeof buffer), -1);
  // TearDown disposes this record, so it is marked closed again first.
  m_Serial.open = 0;
}

// Gives each test a temporary directory plus log capture, set up in that order and taken down in
// reverse.
class SerialPathTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
  }
  void TearDown() override
  {
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
};

TEST_F(SerialPathTest, MissingDeviceFailsLoggedAndStaysClosed)
{
  std::string path = PathOf("ttyUSB4");
  Serial line;
  ASSERT_EQ(Serial_Initialize(&line, path.c_str(), 115200, 'n', 8, 1), 0);
  EXPECT_EQ(Serial_Open(&line), -1);
  EXPECT_EQ(line.descriptor, -1);
  EXPECT_EQ(line.open, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Opening of the serialport \"" + path + "\" failed!"));
  bool tagged = false;
  for (const FilesLoggedLine& logged : FilesLoggedLines())
    tagged = tagged || logged.tag == "Serial";
  EXPECT_TRUE(tagged);
  uint8_t buffer[4];
  EXPECT_EQ(Serial_Read(&line, buffer, sizeof buffer), -1);
  Serial_Dispose(&line);
}

TEST_F(SerialPathTest, NullPathFailsToOpen)
{
  Serial line;
  ASSERT_EQ(Serial_Initialize(&line, nullptr, 9600, 'y', 7, 2), 0);
  EXPECT_EQ(line.parity, 'y');
  EXPECT_EQ(line.dataBits, 7);
  EXPECT_EQ(line.stopBits, 2);
  EXPECT_EQ(Serial_Open(&line), -1);
  // The null path shows up as an empty string in the message, so the error is still logged in the
  // usual form.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Opening of the serialport \"\" failed!"));
  Serial_Dispose(&line);
}

TEST_F(SerialPathTest, NonTerminalFailsWithoutLeakingItsDescriptor)
{
  WriteFileText("notatty", "plain file");
  Serial line;
  // The temporary path string is gone after this statement, so the open below relies on the record
  // having its own copy.
  ASSERT_EQ(Serial_Initialize(&line, PathOf("notatty").c_str(), 115200, 'n', 8, 1), 0);
  int before = NextFreeDescriptor();
  // -2 tells a device that opened but could not be set up as a terminal from the -1 of one that
  // did not open.
  EXPECT_EQ(Serial_Open(&line), -2);
  EXPECT_EQ(NextFreeDescriptor(), before);
  EXPECT_EQ(line.descriptor, -1);
  EXPECT_EQ(line.open, 0);
  Serial_Dispose(&line);
}

TEST(SerialRecord, InitializePtrAndDisposePtr)
{
  EXPECT_EQ(Serial_InitializePtr(SERIAL_PATH_IOBOARD, SERIAL_BAUD_DEFAULT, 'n', 8, 1, nullptr), -2);
  Serial* line = nullptr;
  ASSERT_EQ(Serial_InitializePtr(SERIAL_PATH_FRONTPANEL, SERIAL_BAUD_DEFAULT, 'n', 8, 1, &line), 0);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(wString_Compare(&line->path, "/dev/ttyUSB3"), 0);
  EXPECT_EQ(Serial_GetBaudRate(line), 115200);
  EXPECT_EQ(line->descriptor, -1);
  EXPECT_EQ(line->open, 0);
  Serial_DisposePtr(&line);
  EXPECT_EQ(line, nullptr);
  // The first call set the pointer to null; disposing again, or passing no pointer at all, must do
  // nothing.
  Serial_DisposePtr(&line);
  Serial_DisposePtr(nullptr);
}

// A pipe whose reader is gone raises SIGPIPE on write, which a serial device normally does not: it
// shows that the write path never lets the signal reach the process.
TEST(SerialSafeWrite, BrokenPipeFailsWithoutSignal)
{
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  ASSERT_FALSE(SigpipeBlocked());
  Serial line;
  ASSERT_EQ(Serial_Initialize(&line, "pipe", 115200, 'n', 8, 1), 0);
  // Puts the pipe's write end straight into the record, because Serial_Open would reject something
  // that is not a terminal.
  line.descriptor = ends[1];
  line.open = 1;
  // Cleared so that the EPIPE found below must come from this write and has outlived the signal
  // handling around it.
  errno = 0;
  EXPECT_EQ(Serial_Write(&line, "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(SigpipePending());
  EXPECT_FALSE(SigpipeBlocked());
  Serial_Dispose(&line);
}

TEST(SerialSafeWrite, SignalPendingBeforeIsLeftPending)
{
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  sigset_t pipeOnly;
  sigset_t old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // Blocking has to come before raise, as an unblocked SIGPIPE would end the test process.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &old), 0);
  raise(SIGPIPE);
  ASSERT_TRUE(SigpipePending());

  // This write causes a SIGPIPE of its own, which merges with the pending one because standard
  // signals do not queue. The function therefore has to know that one was pending beforehand and
  // leave it.
  EXPECT_EQ(Serial_safe_write(ends[1], "abc", 3), -1);
  EXPECT_TRUE(SigpipePending());
  EXPECT_TRUE(SigpipeBlocked()) << "the caller's mask comes back as it was";

  struct timespec none = {0, 0};
  // Takes the signal with a zero timeout, before the old mask returns; restoring the mask first
  // would deliver it.
  EXPECT_EQ(sigtimedwait(&pipeOnly, nullptr, &none), SIGPIPE);
  EXPECT_FALSE(SigpipePending());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(ends[1]);
}
