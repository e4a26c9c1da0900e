#include "Libs/Veritane/Oled/SH1106.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/VLog/VLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The I2C transport as the driver sees it: whether it is ready, what it takes, and every write.
struct Bus
{
  int32_t ready = 1;
  int32_t writeResult = 0;
  std::vector<std::vector<uint8_t>> writes;
  uint8_t lastAddress = 0;
  // Set by the acknowledgement source.
  SH1106_AckFn ackHandler = nullptr;
  void* ackDriver = nullptr;
  uint8_t ackAddress = 0;

  // The command bytes of the writes from index from on (data writes as 0x40 markers).
  std::vector<uint8_t> Commands(size_t from = 0) const
  {
    std::vector<uint8_t> out;
    for (size_t i = from; i < writes.size(); ++i)
      out.push_back(writes[i][0] == SH1106_CONTROL_COMMAND ? writes[i][1] : writes[i][0]);
    return out;
  }
};

int32_t BusReady(void* c) { return ((Bus*)c)->ready; }
int32_t BusWrite(void* c, uint8_t address, const uint8_t* bytes, int32_t length)
{
  Bus* bus = (Bus*)c;
  bus->lastAddress = address;
  bus->writes.emplace_back(bytes, bytes + length);
  return bus->writeResult;
}
int32_t BusAckSource(void* c, uint8_t address, SH1106_AckFn handler, void* driver)
{
  Bus* bus = (Bus*)c;
  bus->ackHandler = handler;
  bus->ackDriver = driver;
  bus->ackAddress = address;
  return 0;
}

struct PresenceReport
{
  SH1106* driver;
  uint8_t present;
  void* userData;
};
std::vector<PresenceReport> s_Presence;
void OnPresence(SH1106* driver, uint8_t present, void* userData) { s_Presence.push_back({driver, present, userData}); }

const std::vector<uint8_t> kInitList = {0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA0,
                                        0xC0, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF};

class SH1106Test : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    s_Presence.clear();
    ASSERT_EQ(SH1106_Initialize(SH1106_ADDRESS, 0, BusReady, BusWrite, &m_Bus, &m_Driver), 0);
    SH1106_SetPresenceCallback(m_Driver, OnPresence, this);
  }
  void TearDown() override
  {
    SH1106_Dispose(m_Driver);
    FilesLogCapture_Uninstall();
  }

  // Brings the driver up and steps it into Run: WaitBridge, Setup, then 100 ms and 1000 ms pauses.
  void RunUp()
  {
    ASSERT_EQ(SH1106_Bringup(m_Driver), 1);
    SH1106_Work(m_Driver, m_Now);
    SH1106_Work(m_Driver, m_Now);
    m_Now += 100;
    SH1106_Work(m_Driver, m_Now);
    m_Now += 1000;
    ASSERT_EQ(m_Driver->state, SH1106_STATE_RUN);
  }

  void Ack(uint8_t address, uint8_t acknowledged) { SH1106_OnBridgeAck(m_Driver, address, acknowledged); }

  Bus m_Bus;
  SH1106* m_Driver = nullptr;
  uint64_t m_Now = 50000;
};

TEST_F(SH1106Test, ANewDriverSwitchesThePanelOffAndStaysOff)
{
  EXPECT_EQ(m_Driver->light, 1);
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Driver->state, SH1106_STATE_OFF);
  EXPECT_EQ(m_Bus.Commands(), std::vector<uint8_t>{0xAE});
  EXPECT_EQ(m_Bus.lastAddress, SH1106_ADDRESS);
  EXPECT_EQ(m_Driver->light, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "SH1106_State_Bringdown"));
  // Probe flag 0: nothing more ever goes out and the panel is never reported present.
  for (int i = 0; i < 20; ++i)
  {
    m_Now += 1500;
    SH1106_Work(m_Driver, m_Now);
  }
  EXPECT_EQ(m_Bus.writes.size(), 1u);
  EXPECT_TRUE(s_Presence.empty());
}

TEST_F(SH1106Test, StartUpListGoesOutOnceTheBridgeIsReadyThenPauses100And1000ms)
{
  ASSERT_EQ(SH1106_Bringup(m_Driver), 1);
  EXPECT_EQ(SH1106_Bringup(m_Driver), 0) << "already up";
  uint8_t flags[SH1106_TILE_COUNT] = {1};
  uint8_t frame[1024] = {};

  m_Bus.ready = 0;
  for (int i = 0; i < 5; ++i)
    SH1106_Work(m_Driver, m_Now + (uint64_t)i * 100);
  EXPECT_TRUE(m_Bus.writes.empty());
  EXPECT_EQ(m_Driver->state, SH1106_STATE_WAITBRIDGE);
  m_Bus.ready = 1;
  EXPECT_EQ(SH1106_Update(m_Driver, flags, frame), 2) << "no updates before Clear";
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Driver->state, SH1106_STATE_SETUP);
  EXPECT_EQ(SH1106_Update(m_Driver, flags, frame), 2);
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Bus.Commands(), kInitList);
  for (const auto& w : m_Bus.writes)
    EXPECT_EQ(w.size(), 2u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "SH1106_State_Setup"));
  EXPECT_EQ(m_Driver->state, SH1106_STATE_CLEAR);

  // Updates are taken from Clear on, so the full refresh after an invalidation reaches the panel.
  EXPECT_EQ(SH1106_Update(m_Driver, flags, frame), 0);
  m_Now += 99;
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Driver->state, SH1106_STATE_CLEAR);
  m_Now += 1;
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Driver->state, SH1106_STATE_RUN);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "SH1106_State_Clear"));
  size_t before = m_Bus.writes.size();
  m_Driver->probe = 1;
  m_Now += 999;
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Bus.writes.size(), before) << "Run's first step waits 1000 ms";
  m_Now += 1;
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Bus.Commands(before), std::vector<uint8_t>{SH1106_CMD_NOP});
}

TEST_F(SH1106Test, AThirtyTwoRowPanelAndAFlippedPictureGetTheirCommands)
{
  m_Driver->geometry = 1;
  m_Driver->flip = 1;
  RunUp();
  std::vector<uint8_t> want = kInitList;
  want[15] = 0x02;
  want[17] = 0x8F;
  want.push_back(0xA1);
  want.push_back(0xC8);
  EXPECT_EQ(m_Bus.Commands(), want);
  EXPECT_EQ(m_Driver->flipped, 1);
  size_t before = m_Bus.writes.size();
  SH1106_Work(m_Driver, m_Now);
  EXPECT_TRUE(m_Bus.Commands(before).empty()) << "flipped once only";
}

TEST_F(SH1106Test, AnUpdateSendsFlaggedTilesPageByPageAtColumnOffsetTwo)
{
  RunUp();
  uint8_t frame[1024];
  for (int i = 0; i < 1024; ++i)
    frame[i] = (uint8_t)(i * 3 + 1);
  uint8_t flags[SH1106_TILE_COUNT] = {};
  flags[0] = 1;
  flags[9] = 1;
  flags[62] = 1;
  flags[63] = 1;
  flags[5] = 2; // only 1 means "send"
  m_Bus.writes.clear();
  ASSERT_EQ(SH1106_Update(m_Driver, flags, frame), 0);

  auto tile = [&](int page, int t) {
    std::vector<uint8_t> data = {0x40};
    data.insert(data.end(), frame + page * 128 + t * 16, frame + page * 128 + t * 16 + 16);
    return data;
  };
  std::vector<std::vector<uint8_t>> want = {
    {0x80, 0xB0}, {0x80, 0x02}, {0x80, 0x10}, tile(0, 0), {0x80, 0xB1}, {0x80, 0x02}, {0x80, 0x11}, tile(1, 1),
    {0x80, 0xB7}, {0x80, 0x02}, {0x80, 0x16}, tile(7, 6), {0x80, 0x02}, {0x80, 0x17}, tile(7, 7),
  };
  EXPECT_EQ(m_Bus.writes, want);

  // A busy transport takes nothing, so the display keeps its tiles for the next update.
  m_Bus.writes.clear();
  m_Bus.ready = 0;
  EXPECT_EQ(SH1106_OnUpdate(frame, flags, m_Driver), 1);
  EXPECT_TRUE(m_Bus.writes.empty());
  // Refused writes after a ready check are not the update's failure.
  m_Bus.ready = 1;
  m_Bus.writeResult = -1;
  EXPECT_EQ(SH1106_OnUpdate(frame, flags, m_Driver), 0);
  EXPECT_EQ(SH1106_Update(nullptr, flags, frame), -1);
}

TEST_F(SH1106Test, AcknowledgementsAreDebouncedOverFourStrikes)
{
  SH1106_SetAckSource(m_Driver, BusAckSource);
  ASSERT_EQ(m_Bus.ackHandler, SH1106_OnBridgeAck);
  EXPECT_EQ(m_Bus.ackDriver, m_Driver);
  EXPECT_EQ(m_Bus.ackAddress, SH1106_ADDRESS);

  struct
  {
    uint8_t address;
    uint8_t acknowledged;
    size_t reportsAfter;
  } steps[] = {
    {0x78, 1, 0}, {0x78, 1, 0}, {0x78, 1, 0}, {0x78, 0, 0}, // a failure restarts the count
    {0x78, 1, 0}, {0x78, 1, 0}, {0x7A, 1, 0}, {0x7A, 0, 0}, // another device changes nothing
    {0x79, 1, 0},                                            // the same device in its read form
    {0x78, 1, 1},                                            // the fourth in a row: present
    {0x78, 1, 1}, {0x78, 0, 1}, {0x78, 0, 1}, {0x78, 0, 1}, {0x78, 0, 2}, // four failures: absent
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
  {
    SCOPED_TRACE(i);
    Ack(steps[i].address, steps[i].acknowledged);
    EXPECT_EQ(s_Presence.size(), steps[i].reportsAfter);
  }
  ASSERT_EQ(s_Presence.size(), 2u);
  EXPECT_EQ(s_Presence[0].present, 1);
  EXPECT_EQ(s_Presence[0].driver, m_Driver);
  EXPECT_EQ(s_Presence[0].userData, this);
  EXPECT_EQ(s_Presence[1].present, 0);
}

TEST_F(SH1106Test, ProbesThroughAnAcknowledgingBridgeWaitForTheirAnswer)
{
  SH1106_SetAckSource(m_Driver, BusAckSource);
  m_Driver->probe = 1;
  SH1106_Work(m_Driver, m_Now); // Bringdown: display off
  m_Bus.writes.clear();
  SH1106_Work(m_Driver, m_Now); // Off: first probe at once
  EXPECT_EQ(m_Bus.Commands(), std::vector<uint8_t>{SH1106_CMD_NOP});
  EXPECT_EQ(m_Driver->probePending, 1);
  // Unanswered: no second probe however long it takes.
  for (int i = 0; i < 5; ++i)
  {
    m_Now += 1500;
    SH1106_Work(m_Driver, m_Now);
  }
  EXPECT_EQ(m_Bus.writes.size(), 1u);
  Ack(SH1106_ADDRESS, 1);
  EXPECT_EQ(m_Driver->probePending, 0);
  m_Now += 1500;
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Bus.writes.size(), 2u);
  m_Now += 1499;
  Ack(SH1106_ADDRESS, 1);
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Bus.writes.size(), 2u) << "every 1500 ms at most";
  m_Now += 1;
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Bus.writes.size(), 3u);

  // A probe the bridge refuses is not pending and is tried again 1500 ms later.
  Ack(SH1106_ADDRESS, 1);
  m_Bus.writeResult = -1;
  m_Now += 1500;
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Driver->probePending, 0);
  EXPECT_EQ(m_Bus.writes.size(), 4u);
}

TEST_F(SH1106Test, WithoutAnAcknowledgementSourceTheProbesWriteResultIsTheAnswer)
{
  m_Driver->probe = 1;
  SH1106_Work(m_Driver, m_Now);
  for (int i = 0; i < 4; ++i)
  {
    SH1106_Work(m_Driver, m_Now);
    m_Now += 1500;
  }
  ASSERT_EQ(s_Presence.size(), 1u);
  EXPECT_EQ(s_Presence[0].present, 1);
  EXPECT_EQ(m_Bus.Commands(), (std::vector<uint8_t>{0xAE, 0xE3, 0xE3, 0xE3, 0xE3}));
  m_Bus.writeResult = -1;
  for (int i = 0; i < 4; ++i)
  {
    SH1106_Work(m_Driver, m_Now);
    m_Now += 1500;
  }
  ASSERT_EQ(s_Presence.size(), 2u);
  EXPECT_EQ(s_Presence[1].present, 0);
}

TEST_F(SH1106Test, BringdownSwitchesOffAndAReportedRebootKeepsTheDriverUp)
{
  SH1106_SetAckSource(m_Driver, BusAckSource);
  RunUp();
  for (int i = 0; i < 4; ++i)
    Ack(SH1106_ADDRESS, 1);
  ASSERT_EQ(s_Presence.size(), 1u);

  // The companion rebooted: presence is forgotten without a callback and the driver stays in Run;
  // four answers later the panel is reported again, and Bringup says it was up all along.
  m_Driver->probePending = 1;
  SH1106_ResetPresence(m_Driver);
  EXPECT_EQ(m_Driver->presence, 0);
  EXPECT_EQ(m_Driver->probePending, 0);
  EXPECT_EQ(s_Presence.size(), 1u);
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Driver->state, SH1106_STATE_RUN);
  for (int i = 0; i < 4; ++i)
    Ack(SH1106_ADDRESS, 1);
  ASSERT_EQ(s_Presence.size(), 2u);
  EXPECT_EQ(SH1106_Bringup(m_Driver), 0);

  m_Driver->nextStepMS = m_Now + 5000;
  SH1106_Bringdown(m_Driver);
  m_Bus.writes.clear();
  SH1106_Work(m_Driver, m_Now);
  EXPECT_EQ(m_Driver->state, SH1106_STATE_OFF) << "the pause is dropped";
  EXPECT_EQ(m_Bus.Commands(), std::vector<uint8_t>{0xAE});
  EXPECT_EQ(m_Driver->light, 0);
  uint8_t flags[SH1106_TILE_COUNT] = {1};
  uint8_t frame[1024] = {};
  EXPECT_EQ(SH1106_Update(m_Driver, flags, frame), 2);
  EXPECT_EQ(SH1106_Bringup(m_Driver), 1);
  EXPECT_EQ(m_Driver->state, SH1106_STATE_WAITBRIDGE);
}

TEST_F(SH1106Test, LightAndBrightnessCommands)
{
  m_Bus.writeResult = -1;
  EXPECT_EQ(SH1106_DisplayOff(m_Driver), -1);
  EXPECT_EQ(m_Driver->light, 1) << "a refused command changes nothing";
  m_Bus.writeResult = 0;
  EXPECT_EQ(SH1106_DisplayOff(m_Driver), 0);
  EXPECT_EQ(m_Driver->light, 0);
  EXPECT_EQ(SH1106_DisplayOn(m_Driver), 0);
  EXPECT_EQ(m_Driver->light, 1);

  struct
  {
    uint8_t brightness;
    uint8_t contrast;
    uint8_t precharge;
    uint8_t level;
  } cases[] = {{0, 0, 0x00, 0}, {100, 117, 0xF1, 12}, {127, 148, 0xF1, 15}, {128, 106, 0xF1, 16}, {255, 255, 0xF1, 31}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.brightness);
    m_Bus.writes.clear();
    EXPECT_EQ(SH1106_SetBrightness(m_Driver, c.brightness), 0);
    EXPECT_EQ(m_Bus.Commands(), (std::vector<uint8_t>{0xD9, c.precharge, 0x81, c.contrast, 0xDB, c.level, 0xA4, 0xA6,
                                                      0xAF}));
  }
  m_Bus.writes.clear();
  SH1106_MirrorScreen(m_Driver);
  SH1106_InvertDisplay(m_Driver);
  SH1106_NormalDisplay(m_Driver);
  EXPECT_EQ(m_Bus.Commands(), (std::vector<uint8_t>{0xA0, 0xC8, 0xA7, 0xA6}));
  EXPECT_EQ(m_Driver->flipped, 0);
}

} // namespace
