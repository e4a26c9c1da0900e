// The stand-in companion chip as a program on a pseudo-terminal: it announces itself with a boot
// mark once the controller's side opens, answers frames as the chip does, keeps the SH1106's display
// memory from what the real bridge and driver upload and writes it as a PNG, and sends knob and
// button reports on command.
#include "Png.h"

#include "ChildProcess.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/Serial.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/I2C/I2C_Serial.h"
#include "Libs/Veritane/Oled/SH1106.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#ifdef VORO_COMPANION_STANDIN_PATH
namespace
{

void NoSleep(uint32_t) {}

class CompanionStandinProgram : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    m_Link = PathOf("ttyPANEL");
    ASSERT_TRUE(m_Child.Start({VORO_COMPANION_STANDIN_PATH, "--pty-link", m_Link, "--png", PathOf("auto.png")}, m_Dir,
                              PathOf("out.txt"), {}));
    ASSERT_TRUE(Standin_WaitFor([&] { return access(m_Link.c_str(), F_OK) == 0; }, 5000));
    EXPECT_EQ(Output().rfind("pty /dev/pts/", 0), 0u) << Output();
  }
  void TearDown() override
  {
    if (m_SerialReady)
      Serial_Dispose(&m_Serial);
    m_Child.Stop("quit\n", 3000);
    EXPECT_NE(access(m_Link.c_str(), F_OK), 0) << "the link goes with the program";
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  std::string Output() const { return Standin_ReadAll(PathOf("out.txt")); }

  // Sends a command line and waits for its answer.
  bool Command(const std::string& line)
  {
    size_t before = Output().size();
    return m_Child.Send(line + "\n") &&
           Standin_WaitFor([&] { return Output().find("ok " + line + "\n", before) != std::string::npos; }, 5000, 5);
  }

  std::string Status()
  {
    size_t before = Output().size();
    if (!m_Child.Send("status\n"))
      return "";
    std::string found;
    Standin_WaitFor(
      [&] {
        std::string out = Output();
        size_t at = out.find("status ", before);
        size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos)
          return false;
        found = out.substr(at, end - at);
        return true;
      },
      5000, 5);
    return found;
  }

  void OpenLine()
  {
    ASSERT_EQ(Serial_Initialize(&m_Serial, m_Link.c_str(), SERIAL_BAUD_DEFAULT, 'n', 8, 1), 0);
    m_SerialReady = true;
    ASSERT_EQ(Serial_Open(&m_Serial), 0);
  }

  // The bytes the chip sends within ms.
  std::vector<uint8_t> ReadFor(int ms, size_t enough = SIZE_MAX)
  {
    std::vector<uint8_t> got;
    uint64_t end = SystemMonotonicMS() + (uint64_t)ms;
    while (SystemMonotonicMS() < end && got.size() < enough)
    {
      struct pollfd p = {m_Serial.descriptor, POLLIN, 0};
      poll(&p, 1, 10);
      uint8_t piece[64];
      int32_t n = Serial_Read(&m_Serial, piece, sizeof piece);
      if (n > 0)
        got.insert(got.end(), piece, piece + n);
    }
    return got;
  }

  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& frame, size_t answer)
  {
    if (Serial_Write(&m_Serial, frame.data(), (uint32_t)frame.size()) != (int32_t)frame.size())
      return {};
    return ReadFor(3000, answer);
  }

  ChildProcess m_Child;
  std::string m_Link;
  Serial m_Serial{};
  bool m_SerialReady = false;
};

TEST_F(CompanionStandinProgram, BootsWhenTheControllerOpensAndAnswersFramesAsTheChipDoes)
{
  OpenLine();
  // Marks come until the controller says something; the first one after the drain is enough.
  std::vector<uint8_t> marks = ReadFor(2500, 1);
  ASSERT_GE(marks.size(), 1u);
  EXPECT_EQ(marks, std::vector<uint8_t>(marks.size(), 0x2D));

  // The controller's first byte stops the marks; one may still have been on its way.
  Exchange({0x1F}, 0);
  for (uint8_t b : ReadFor(1200))
    EXPECT_EQ(b, 0x2D);
  struct
  {
    const char* what;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> answer;
  } cases[] = {
    {"register read of the sensor's id", {0xFD, 0x72, 0x92, 0x01}, {0x2C, 0x01, 0xAB}},
    {"write to the sensor sets its pointer", {0xFF, 0x03, 0x72, 0x80, 0x05, 0x06, 0x1F}, {0x2F}},
    {"plain read from the pointer", {0xFE, 0x73, 0x02}, {0x2C, 0x02, 0x05, 0x06}},
    {"write to the panel", {0xFF, 0x02, 0x78, 0x80, 0xE3, 0x1F}, {0x2F}},
    {"write to an absent device", {0xFF, 0x01, 0x50, 0x00, 0x1F}, {0x2E}},
    {"read of an absent device", {0xFD, 0x50, 0x00, 0x01}, {0x2C, 0x00}},
    {"read of more than 32 bytes", {0xFD, 0x72, 0x00, 33}, {0x2C, 0x00}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exchange(c.frame, c.answer.size()), c.answer);
  }
  EXPECT_TRUE(ReadFor(1500).empty()) << "no more boot marks once the controller talks";
  ASSERT_TRUE(Command("reg 72 93 5a"));
  EXPECT_EQ(Exchange({0xFD, 0x72, 0x92, 0x02}, 4), (std::vector<uint8_t>{0x2C, 0x02, 0xAB, 0x5A}));
  ASSERT_TRUE(Command("silent"));
  const uint8_t unanswered[] = {0xFF, 0x01, 0x78, 0x00, 0x1F};
  ASSERT_EQ(Serial_Write(&m_Serial, unanswered, sizeof unanswered), 5);
  EXPECT_TRUE(ReadFor(300).empty());
  ASSERT_TRUE(Command("talk"));
  EXPECT_EQ(Exchange({0xFF, 0x01, 0x78, 0x00, 0x1F}, 1), std::vector<uint8_t>{0x2F});
}

// A port opened but not yet made raw echoes what arrives: the chip's own mark coming back is not the
// controller speaking, and the marks go on for the drain and wait that follow.
TEST_F(CompanionStandinProgram, AMarkEchoedByALineNotYetRawDoesNotStopTheMarks)
{
  int early = open(m_Link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(early, 0);
  termios echoing{};
  ASSERT_EQ(tcgetattr(early, &echoing), 0);
  echoing.c_lflag = ECHO; // byte by byte, each echoed
  echoing.c_cc[VMIN] = 1;
  echoing.c_cc[VTIME] = 0;
  ASSERT_EQ(tcsetattr(early, TCSANOW, &echoing), 0);
  uint8_t mark = 0;
  uint64_t end = SystemMonotonicMS() + 5000;
  while (mark == 0 && SystemMonotonicMS() < end)
  {
    struct pollfd p = {early, POLLIN, 0};
    if (poll(&p, 1, 10) == 1 && read(early, &mark, 1) != 1)
      mark = 0;
  }
  ASSERT_EQ(mark, 0x2D) << "the first mark reached the echoing line";
  OpenLine(); // raw from here, and drained
  std::vector<uint8_t> marks = ReadFor(2500, 1);
  close(early);
  EXPECT_EQ(marks, std::vector<uint8_t>{0x2D}) << "the mark comes again";
}

TEST_F(CompanionStandinProgram, KnobButtonAndBootCommandsBecomeTheChipsBytes)
{
  OpenLine();
  ASSERT_FALSE(ReadFor(2500, 1).empty());
  Exchange({0x1F}, 0); // the controller has spoken: marks stop
  ReadFor(1200);
  struct
  {
    const char* command;
    std::vector<uint8_t> bytes;
  } cases[] = {
    {"right", {0x0E}},       {"right 3", {0x0E, 0x0E, 0x0E}}, {"left", {0x0A}},   {"left-fast", {0x0B}},
    {"right-fast", {0x0F}},  {"down", {0x0C}},                {"up", {0x0D}},     {"press", {0x0C, 0x0D}},
    {"push", {0xAD}},        {"double", {0xBD}},              {"triple", {0xCD}}, {"boot", {0x2D}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(Command(c.command));
    EXPECT_EQ(ReadFor(2000, c.bytes.size()), c.bytes);
  }
  size_t before = Output().size();
  ASSERT_TRUE(m_Child.Send("sideways\n"));
  EXPECT_TRUE(Standin_WaitFor([&] { return Output().find("error sideways: unknown command", before) != std::string::npos; },
                              3000));
}

// The controller's own bridge, driver and frame buffer against the program: what the panel would
// show is the frame buffer, in the program's PNG and in the picture it writes after each change.
TEST_F(CompanionStandinProgram, KeepsWhatTheDriverUploadsAndWritesItAsAPicture)
{
  g_StateMachineWorker_Sleep = NoSleep;
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  OpenLine();
  Serial_Close(&m_Serial); // the bridge opens the line itself
  I2C_Serial* bridge = nullptr;
  SH1106* oled = nullptr;
  Display* display = nullptr;
  ASSERT_EQ(I2C_Serial_Initialize(nullptr, nullptr, &bridge), 0);
  ASSERT_EQ(I2C_Serial_UseSerial(bridge, &m_Serial), 0);
  ASSERT_EQ(SH1106_Initialize(0x78, 0, I2C_Serial_Ready, I2C_Serial_Write, bridge, &oled), 0);
  ASSERT_EQ(Display_Initialize(128, 64, SH1106_OnUpdate, oled, &display), 0);

  Display_DrawRect(display, 0, 0, 128, 64, DISPLAY_COLOR_WHITE);
  Display_FillCircle(display, 100, 32, 12, DISPLAY_COLOR_WHITE);
  Display_DrawString(display, 4, 4, "Hall 21.5\xC2\xB0" "C", Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  Display_DrawLine(display, 4, 60, 60, 20, DISPLAY_COLOR_WHITE);
  SH1106_Bringup(oled);
  auto run = [&](const std::function<bool()>& done, int ms) {
    uint64_t end = SystemMonotonicMS() + (uint64_t)ms;
    while (SystemMonotonicMS() < end && !done())
    {
      uint64_t now = SystemMonotonicMS();
      I2C_Serial_Work(bridge, now);
      SH1106_Work(oled, now);
      if (oled->state == SH1106_STATE_CLEAR || oled->state == SH1106_STATE_RUN)
        Display_Update(display, 0);
      usleep(500);
    }
    return done();
  };
  // Four whole-screen updates, then nothing left to send.
  ASSERT_TRUE(run([&] { return display->updateCount >= 4; }, 10000));
  ASSERT_TRUE(run([&] { return Status().find("on=1 ") != std::string::npos; }, 3000)) << Status();
  std::string status = Status();
  EXPECT_NE(status.find("remap=0 comreverse=0"), std::string::npos) << status;
  EXPECT_NE(status.find("contrast=207"), std::string::npos) << status;

  auto sameAsFrame = [&](const std::string& path) {
    int w = 0, h = 0;
    std::vector<uint8_t> grey;
    if (!Png_Read(path, &w, &h, &grey) || w != 128 || h != 64)
      return false;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 128; ++x)
      {
        bool lit = (display->frameBuffer[x + 128 * (y / 8)] >> (y % 8)) & 1;
        if (grey[(size_t)y * 128 + x] != (lit ? 0xFF : 0x00))
          return false;
      }
    return true;
  };
  ASSERT_TRUE(Command("png " + PathOf("now.png")));
  EXPECT_TRUE(sameAsFrame(PathOf("now.png")));
  EXPECT_TRUE(Standin_WaitFor([&] { return sameAsFrame(PathOf("auto.png")); }, 3000));

  // One changed tile: the automatic picture follows it.
  Display_FillRect(display, 20, 40, 8, 8, DISPLAY_COLOR_INVERSE);
  ASSERT_TRUE(run([&] { return display->updateCount >= 5; }, 3000));
  EXPECT_TRUE(run([&] { return sameAsFrame(PathOf("auto.png")); }, 3000));
  // The light goes off as the driver switches it.
  SH1106_DisplayOff(oled);
  EXPECT_TRUE(run([&] { return Status().find("on=0 ") != std::string::npos; }, 3000));

  Display_Dispose(display);
  SH1106_Dispose(oled);
  I2C_Serial_Dispose(bridge);
  StateMachineWorker_Dispose();
  StateMachineWorker_RestoreSeams();
}

} // namespace
#endif
