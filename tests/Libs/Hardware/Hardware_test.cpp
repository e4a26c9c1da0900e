// The board link against the stand-in board over a real pseudo-terminal, on the real clocks.
#include "Libs/Hardware/Hardware.h"

#include "BoardStandin.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/Buffer.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HardwareImage.h"
#include "Libs/Serial.h"
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComSession.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// A peripheral as the link sees it: enough of the record and of its exchange to drive the link. The
// link holds it only as an opaque Peripheral pointer.
struct FakePeripheral
{
  uint16_t index = 0;
  std::string name;
  uint8_t type = 0, id = 0, direction = 1;
  // The link sends local out to the board through the ops getter; remote takes what the board
  // sent, written by FakeSetRemote.
  ComValue local{}, remote{};
  // The link reaches this through the pointer the last op returns, so a test can write 0 here to
  // make the value due at once.
  uint64_t sendTime = 0;
  int32_t state = 0; // 0 to be sent, 1 running, 2 synced
  uint64_t saveTime = 0;
  int remoteSets = 0;
};

namespace
{
// Holds the live fakes: FakeInit adds one and FakeDispose takes it out. The list does not own
// them.
std::vector<FakePeripheral*> s_Made;
std::function<void(FakePeripheral*)> s_OnCreate;

// These casts hold because FakeInit is what makes the peripherals here. The real Peripheral layout
// must not be touched through such a pointer, so access goes through s_FakeOps.
FakePeripheral* F(Peripheral* p) { return reinterpret_cast<FakePeripheral*>(p); }
const FakePeripheral* F(const Peripheral* p) { return reinterpret_cast<const FakePeripheral*>(p); }
Peripheral* P(FakePeripheral* p) { return reinterpret_cast<Peripheral*>(p); }

// Moves the fake's exchange along. The answer's content is not read: a response with a body means
// synced. A message removed while still running puts the fake back to 0, so FakeWork sends it
// again; a removal after the response finds state 2 and changes nothing.
int32_t FakeAnswer(void* context, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
{
  FakePeripheral* p = (FakePeripheral*)context;
  if (event == ComMessage_Event_RESPONSE && reply != nullptr)
    p->state = 2;
  else if (event == ComMessage_Event_REMOVED && p->state == 1)
    p->state = 0;
  return 1;
}

int32_t FakeInit(Hardware* hardware, uint16_t index, Peripheral** out)
{
  FakePeripheral* p = new FakePeripheral();
  p->index = index;
  p->name = "P" + std::to_string(index);
  p->saveTime = 1000 + index;
  // The hook runs before registration, so a name, type or state it sets is in place when the link
  // first sees the peripheral.
  if (s_OnCreate)
    s_OnCreate(p);
  s_Made.push_back(p);
  *out = P(p);
  Hardware_RegisterPeripheral(hardware, P(p));
  return 1;
}
void FakeDispose(Peripheral** handle)
{
  // Taken off the list before the delete, so s_Made does not keep a dangling pointer.
  std::erase(s_Made, F(*handle));
  delete F(*handle);
  *handle = nullptr;
}
// Returns 1 while an exchange is running or was just started, and 0 when there is nothing to do,
// starting is not allowed, or the message could not be made or sent.
int32_t FakeWork(Peripheral* handle, Hardware* hardware, uint64_t, uint8_t mayStart)
{
  FakePeripheral* p = F(handle);
  // Checked before mayStart, so a running exchange still reports itself busy when no new one may
  // start.
  if (p->state == 1)
    return 1;
  if (p->state != 0 || !mayStart)
    return 0;
  BoardStandin::Record record;
  record.saveTime = p->saveTime;
  record.type = p->type;
  record.direction = p->direction;
  record.flags = 0xC0;
  record.name = p->name;
  std::vector<uint8_t> bytes = BoardStandin::EncodeRecord(record);
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(hardware->session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &m) != 0)
    return 0;
  // The body is the 16-bit index followed by the encoded record.
  Buffer_AddUInt16(&m->body, p->index);
  Buffer_AddBuffer(&m->body, bytes.data(), (uint32_t)bytes.size());
  // FakeAnswer writes through p, so the fake has to live as long as its message can still report
  // an event.
  if (wComSession_SendMessage(hardware->session, m, 1000, 1, FakeAnswer, p) != 0)
    return 0;
  // Set after the send was accepted; a failed send leaves state 0 and a later call tries again.
  p->state = 1;
  return 1;
}
int32_t FakeReceived(Peripheral*, ComMessage*, uint64_t) { return 0; }
int32_t FakeSetRemote(Peripheral* handle, const ComValue* v)
{
  FakePeripheral* p = F(handle);
  p->remote = *v;
  // Counting the calls shows a repeated value being handed on, which comparing remote alone would
  // miss.
  p->remoteSets++;
  return 0;
}

// Filled by position, so the order must match the struct. The type, id and direction getters share
// one signature, and so do local and remote: swapping entries within either group would still
// compile.
const Hardware_PeripheralOps s_FakeOps = {
  FakeInit,
  FakeDispose,
  FakeWork,
  FakeReceived,
  FakeSetRemote,
  [](const Peripheral* p) { return F(p)->index; },
  [](const Peripheral* p) { return F(p)->name.c_str(); },
  [](const Peripheral* p) { return F(p)->type; },
  [](const Peripheral* p) { return F(p)->id; },
  [](const Peripheral* p) { return F(p)->direction; },
  [](const Peripheral* p) { return (const ComValue*)&F(p)->local; },
  [](const Peripheral* p) { return (const ComValue*)&F(p)->remote; },
  [](Peripheral* p) { return &F(p)->sendTime; },
};

// The context is the Serial given to wComLink_Initialize; every non-zero open result becomes -1.
int32_t SerialOpen(void* c) { return Serial_Open((Serial*)c) == 0 ? 0 : -1; }
int32_t SerialRead(void* c, uint8_t* b, uint32_t n) { return Serial_Read((Serial*)c, b, n); }
int32_t SerialWrite(void* c, const uint8_t* b, uint32_t n) { return Serial_Write((Serial*)c, b, n); }
void SerialClose(void* c) { Serial_Close((Serial*)c); }

uint32_t s_ClockSets = 0;
// Reports success without touching the host's clock, so a test can count attempts to set it.
int CountingSetClock(const struct timeval*)
{
  s_ClockSets++;
  return 0;
}

ComValue U64(uint64_t v)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI64;
  value.value.u64 = v;
  return value;
}
} // namespace

// Stacks the real layers: file, memory and file system on one side, serial port and link on the
// other, with Hardware on top. SetUp stops short of Hardware, so a test can prepare the board's
// settings and answers before it calls Start.
class HardwareLinkTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_Hardware_PeripheralOps = &s_FakeOps;
    // The hook is a global and outlives the test that set it, so it is cleared before the next
    // one.
    s_OnCreate = nullptr;
    ASSERT_TRUE(board.Ok());
    FileEEPROM_Initialize(&image.eeprom, "hardware.dat");
    HardwareMemory_Initialize(&memory, &image, 32768, TestImage_Read, TestImage_Write);
    ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
    ASSERT_EQ(Serial_Initialize(&serial, board.SlavePath().c_str(), 115200, 'n', 8, 1), 0);
    ASSERT_EQ(wComLink_Initialize(&link, &serial, SerialOpen, SerialRead, SerialWrite, SerialClose), 0);
  }
  void TearDown() override
  {
    // False when Start was not reached or failed, or when the test disposed the hardware itself.
    if (started)
      Hardware_Dispose(&hw);
    // Taken down from the top: the link uses the serial port, and the file system uses the memory,
    // which uses the image.
    wComLink_Dispose(&link);
    Serial_Dispose(&serial);
    HWFS_Dispose(&fs);
    HardwareMemory_Dispose(&memory);
    FileEEPROM_Dispose(&image.eeprom);
    g_Hardware_PeripheralOps = nullptr;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void Start()
  {
    ASSERT_EQ(Hardware_Initialize(&hw, Hardware_Role_Master, &link, &fs), 0);
    started = true;
  }
  void Pass()
  {
    // One time is shared by the link, the hardware and the board, so they agree on it within a
    // pass.
    uint64_t now = SystemMonotonicMS();
    wComLink_Work(&link, now);
    Hardware_Work(&hw, now);
    board.Pump(now);
    usleep(2000);
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t ms)
  {
    uint64_t end = SystemMonotonicMS() + ms;
    while (SystemMonotonicMS() < end)
    {
      Pass();
      if (done())
        return true;
    }
    // Covers a limit of 0, where no pass runs, and a condition that depends on time passing.
    return done();
  }
  void RunFor(uint64_t ms)
  {
    RunUntil([] { return false; }, ms);
  }
  std::vector<uint8_t> DeviceFile()
  {
    int32_t h = HWFS_Open(&fs, "device", "r");
    // A missing file gives an empty vector, so a comparison fails in the test instead of reading
    // through a bad handle.
    if (h < 0)
      return {};
    std::vector<uint8_t> bytes(HWFS_GetSize(&fs, h));
    HWFS_Read(&fs, h, bytes.data(), (uint32_t)bytes.size());
    HWFS_Close(&fs, h);
    return bytes;
  }

  BoardStandin board;
  TestImage image;
  HardwareMemory memory;
  HWFS fs;
  Serial serial;
  wComLink link;
  Hardware hw{};
  bool started = false;
};

TEST_F(HardwareLinkTest, FreshDeviceFileHeartbeatsAndOnlineState)
{
  // Taken before Start, which writes the file, so it is a lower bound for the save time.
  uint64_t before = SystemTimeMS();
  Start();
  std::vector<uint8_t> file = DeviceFile();
  ASSERT_EQ(file.size(), 32u);
  BoardStandin::Settings written;
  ASSERT_TRUE(BoardStandin::DecodeSettings(file.data(), file.size(), &written));
  EXPECT_GE(written.saveTime, before);
  EXPECT_EQ(written.fwTarget, 0xFFFFFFFFu);
  EXPECT_EQ(written.fwRelease, "stable");

  ASSERT_TRUE(RunUntil([&] { return FilesLogged(VLOG_LEVEL_INF, "Hardware: peer ONLINE"); }, 3000));
  board.ClearRecords();
  // A 3.2 s window holds three or four beats: a first beat at 0.1 s gives 0.1, 1.1, 2.1 and 3.1, a
  // first at 0.5 s gives three.
  RunFor(3200);
  // One a second, whatever the pass rate.
  EXPECT_GE(board.Heartbeats(), 3u);
  EXPECT_LE(board.Heartbeats(), 4u);

  board.SetSilent(true);
  uint64_t silent = SystemMonotonicMS();
  ASSERT_TRUE(RunUntil([&] { return FilesLogged(VLOG_LEVEL_INF, "Hardware: peer OFFLINE"); }, 5000));
  uint64_t took = SystemMonotonicMS() - silent;
  EXPECT_GE(took, 1900u); // the last heartbeat came at most a second before the silence
  // The bounds fit a 3 s time-out counted from the last heartbeat: silence just before the next
  // beat leaves 2 s, silence just after one leaves 3 s, with 100 and 300 ms of slack.
  EXPECT_LE(took, 3300u);
  board.SetSilent(false);
  EXPECT_TRUE(RunUntil([&] { return hw.online == 1; }, 3000));
}

// Each case starts a new Hardware over the same link and file system, so the device file carries
// over from case to case.
TEST_F(HardwareLinkTest, DeviceAnswerCodes)
{
  struct Case
  {
    int code;
    bool synced;
    int level;
    const char* line;
  } cases[] = {
    {0, true, VLOG_LEVEL_DBG, "Hardware: Sync device response: OK"},
    {1, true, VLOG_LEVEL_DBG, "Hardware: Sync device response: No change"},
    {2, true, VLOG_LEVEL_DBG, "Hardware: Sync device response: 2"},
    {-1, false, VLOG_LEVEL_ERR, "Hardware: Sync device response error: -1"},
    {7, false, VLOG_LEVEL_ERR, "Hardware: Sync device response unknown code: 7"},
  };
  board.BoardSettings() = {5000, 3, 12345, "beta"};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.code);
    // A line logged by an earlier case must not satisfy this case's wait.
    FilesLoggedLines().clear();
    board.ForceDeviceCode(c.code);
    board.ClearRecords();
    Start();
    uint64_t t0 = SystemMonotonicMS();
    ASSERT_TRUE(RunUntil([&] { return FilesLogged(c.level, c.line); }, 3000));
    ASSERT_EQ(board.DeviceRequests().size(), 1u);
    // The first request goes out a second after the first pass.
    EXPECT_GE(SystemMonotonicMS() - t0, 900u);
    EXPECT_EQ(hw.synced, c.synced ? 1 : 0);
    if (c.code == 2)
    {
      EXPECT_EQ(hw.settings.saveTime, 5000u);
      EXPECT_EQ(hw.settings.fwTarget, 12345u);
      EXPECT_STREQ(hw.info.fwRelease, "beta");
      EXPECT_EQ(hw.peripherals.count, 3);
      // Adopted settings must reach the file too, byte for byte as the board encodes them.
      EXPECT_EQ(DeviceFile(), BoardStandin::EncodeSettings(board.BoardSettings()));
    }
    Hardware_Dispose(&hw);
    // Keeps TearDown from disposing the same hardware a second time.
    started = false;
  }
}

TEST_F(HardwareLinkTest, UnansweredDeviceIsRetriedSixSecondsLater)
{
  board.IgnoreDevice(true);
  Start();
  ASSERT_TRUE(RunUntil([&] { return board.DeviceRequests().size() == 1; }, 2000));
  uint64_t first = SystemMonotonicMS();
  // One try with a 5 s time-out; the link's own next request follows 6 s after the first.
  ASSERT_TRUE(RunUntil([&] { return board.DeviceRequests().size() >= 2; }, 8000));
  uint64_t took = SystemMonotonicMS() - first;
  // The lower bound tells the link's own new request at 6 s from a message resent at its 5 s
  // time-out.
  EXPECT_GE(took, 5800u);
  EXPECT_LE(took, 7000u);
  EXPECT_EQ(hw.synced, 0);
  // No peripheral work while the wait is pending.
  EXPECT_TRUE(board.PeripheralRequests().empty());
}

TEST_F(HardwareLinkTest, BoardStartedDeviceExchange)
{
  Start();
  ASSERT_TRUE(RunUntil([&] { return hw.synced == 1; }, 3000)); // codes 3 (counts 0 and 0 agree): 1
  // The base for the times below: own + 10 is newer and gets adopted; after that, own itself is 10
  // ms too old.
  uint64_t own = hw.settings.saveTime;

  // Newer and with another count: adopted, saved, answered 0.
  board.BoardSettings() = {own + 10, 2, 77, "stable"};
  ASSERT_TRUE(board.SendDevice());
  ASSERT_TRUE(RunUntil([&] { return board.DeviceAnswers().size() == 1; }, 2000));
  EXPECT_EQ(board.DeviceAnswers()[0].code, 0);
  EXPECT_EQ(hw.peripherals.count, 2);
  EXPECT_EQ(DeviceFile(), BoardStandin::EncodeSettings(board.BoardSettings()));

  // Equal: 1, nothing follows.
  ASSERT_TRUE(board.SendDevice());
  ASSERT_TRUE(RunUntil([&] { return board.DeviceAnswers().size() == 2; }, 2000));
  EXPECT_EQ(board.DeviceAnswers()[1].code, 1);
  EXPECT_TRUE(board.DeviceAnswers()[1].rest.empty());

  // Older with a third count: the master still takes the count, and answers 2 with it.
  board.BoardSettings() = {own, 4, 1, "old"};
  ASSERT_TRUE(board.SendDevice());
  ASSERT_TRUE(RunUntil([&] { return board.DeviceAnswers().size() == 3; }, 2000));
  ASSERT_EQ(board.DeviceAnswers()[2].code, 2);
  BoardStandin::Settings answered;
  ASSERT_TRUE(BoardStandin::DecodeSettings(board.DeviceAnswers()[2].rest.data(), board.DeviceAnswers()[2].rest.size(),
                                           &answered));
  // The answer mixes two sources: count 4 from the message just received, time and target from the
  // settings adopted first.
  EXPECT_EQ(answered.count, 4);
  EXPECT_EQ(answered.saveTime, own + 10);
  EXPECT_EQ(answered.fwTarget, 77u);
}

TEST_F(HardwareLinkTest, MalformedMessagesFromTheBoard)
{
  // The log and the answer carry different codes: the bytes 4, 0, 0 log the reader's -3, while the
  // board is answered -2, as in each Device case.
  struct Case
  {
    const char* method;
    std::vector<uint8_t> payload;
    bool request;
    int level;
    const char* line;
    int answer; // -100: none expected
  } cases[] = {
    {"Device", {4, 0, 0}, true, VLOG_LEVEL_DBG, "Hardware_ReadBuffer: -3", -2},
    {"Device", {3}, true, VLOG_LEVEL_DBG, "Hardware_ReadBuffer: -2", -2},
    // A board claiming 500 peripherals is refused before anything is allocated.
    {"Device", BoardStandin::EncodeSettings({9, 500, 0, "x"}), true, VLOG_LEVEL_DBG, "Hardware_ReadBuffer: -4", -2},
    {"Firmware", {}, false, VLOG_LEVEL_ERR, "Failed to read version from message!", -100},
    {"Firmware", {2}, false, VLOG_LEVEL_ERR, "Unknown message version! > 2", -100},
  };
  Start();
  ASSERT_TRUE(RunUntil([&] { return hw.synced == 1; }, 3000));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.line);
    FilesLoggedLines().clear();
    // Answers pile up across the cases, so the new one is recognised by the count growing by one.
    size_t answers = board.DeviceAnswers().size();
    if (c.answer != -100)
    {
      // Sent as the board's own request so that the answer comes back to the stand-in.
      ASSERT_TRUE(board.SendRaw(c.method, c.payload, c.request));
    }
    else
      ASSERT_TRUE(board.SendRaw(c.method, c.payload));
    ASSERT_TRUE(RunUntil([&] { return FilesLogged(c.level, c.line); }, 2000));
    if (c.answer != -100)
    {
      ASSERT_TRUE(RunUntil([&] { return board.DeviceAnswers().size() == answers + 1; }, 2000));
      EXPECT_EQ(board.DeviceAnswers().back().code, c.answer);
    }
  }
  EXPECT_EQ(hw.peripherals.count, 0);
  // The refused claim of 500 must not linger in the settings either.
  EXPECT_EQ(hw.settings.peripheralCount, 0);

  std::string longName(40, 'M');
  FilesLoggedLines().clear();
  ASSERT_TRUE(board.SendFirmware(1, longName));
  // The 40-character name is cut to 32, and the right values after it show that reading went on
  // past the whole name.
  EXPECT_TRUE(RunUntil([&] { return FilesLogged(VLOG_LEVEL_DBG, "Firmware: 2, 7, " + std::string(32, 'M') + ", 1, 0, 10203"); }, 2000));
  // Checked without waiting, since the warning must already be there when the summary line is
  // logged.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Model name is too long!"));
}

TEST_F(HardwareLinkTest, PeripheralExchangesOneAtATime)
{
  board.BoardSettings() = {1, 3, 0, "stable"};
  // Code 2 makes the link adopt the board's settings, and the count of 3 in them creates the three
  // fakes.
  board.ForceDeviceCode(2);
  // Keeps each exchange open over many passes, so a second one started too early would show in
  // MaxPeripheralsOpen.
  board.DelayPeripheralAnswers(300);
  Start();
  ASSERT_TRUE(RunUntil([&] { return board.Records().size() == 3; }, 6000));
  EXPECT_EQ(board.MaxPeripheralsOpen(), 1u);
  ASSERT_EQ(board.PeripheralRequests().size(), 3u);
  for (const auto& [index, record] : board.Records())
  {
    EXPECT_EQ(record.name, "P" + std::to_string(index));
    EXPECT_EQ(record.flags, 0xC0);
  }
  // The board can hold the third record before its delayed answer is out, so this waits past the
  // 300 ms.
  RunFor(400);
  for (FakePeripheral* p : s_Made)
    EXPECT_EQ(p->state, 2);
}

TEST_F(HardwareLinkTest, ValuesBothWaysAndTheClock)
{
  s_OnCreate = [](FakePeripheral* p) {
    p->state = 2; // already in step
    if (p->index == 0)
    {
      p->name = "INT/RTC";
      p->type = 10;
    }
    // Gives each peripheral its own value, so a mix-up shows: index 1 must arrive as 101.
    p->local = U64(100 + p->index);
  };
  board.BoardSettings() = {1, 2, 0, "stable"};
  board.ForceDeviceCode(2);
  board.SetRtcIndex(0);
  Start();
  ASSERT_TRUE(RunUntil([&] { return hw.peripherals.count == 2 && board.Values().size() >= 2; }, 4000));
  EXPECT_EQ(board.Values()[0].first, 0);
  EXPECT_EQ(board.Values()[0].second.value.u64, 100u);
  EXPECT_EQ(board.Values()[1].first, 1);
  EXPECT_EQ(board.Values()[1].second.value.u64, 101u);

  // The board's clock comes in as the RTC's value.
  board.SetRtcTime(1700000000000ull);
  ASSERT_TRUE(board.SendRtc());
  FakePeripheral* rtc = F(Hardware_SearchPeripheralByName(&hw, "INT/RTC"));
  ASSERT_NE(rtc, nullptr);
  ASSERT_TRUE(RunUntil([&] { return rtc->remoteSets == 1; }, 2000));
  EXPECT_EQ(rtc->remote.value.u64, 1700000000000ull);
  // The same value again is not handed on; an unknown index is ignored.
  ASSERT_TRUE(board.SendRtc());
  ASSERT_TRUE(board.SendValue(9, U64(5)));
  // Nothing is expected to happen, so there is no condition to wait for, just time for both
  // messages to be handled.
  RunFor(300);
  EXPECT_EQ(rtc->remoteSets, 1);

  // A changed local value goes out at the cursor's next visit, not 10 s later.
  board.ClearRecords();
  rtc->local = U64(1800000000000ull);
  rtc->sendTime = 0;
  ASSERT_TRUE(RunUntil([&] { return board.RtcTime() == 1800000000000ull; }, 2000));
  // Unchanged values are repeated every 10 s, not more often.
  board.ClearRecords();
  // Index 1 was last sent by the end of the first wait. Even if the later waits ran to their
  // limits, 2 + 0.3 + 2 + 3 = 7.3 s stays under the 10 s repeat.
  RunFor(3000);
  EXPECT_TRUE(board.Values().empty());
}

TEST_F(HardwareLinkTest, NeverTakesTheTimeFromTheBoard)
{
  SystemTime_SetClockFn saved = g_SystemTime_SetClock;
  g_SystemTime_SetClock = CountingSetClock;
  s_ClockSets = 0;
  Start();
  ASSERT_TRUE(RunUntil([&] { return hw.online == 1; }, 3000));
  // A full day ahead, 86400000 ms, so a small tolerance could not hide an ignored difference.
  ASSERT_TRUE(board.SendUTC(SystemTimeMS() + 86400000ull));
  RunFor(500);
  // The setter is global, so the real one goes back before the checks.
  g_SystemTime_SetClock = saved;
  EXPECT_EQ(s_ClockSets, 0u);
  EXPECT_EQ(hw.network.acceptTime, 0);
}
