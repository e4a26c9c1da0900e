// The firmware updater against the stand-in board's bootloader over a pseudo-terminal and an HTTPS
// server on loopback with a test CA, serving a listing and ".ofw" images made here; and the state
// machine alone on a driven clock for its time-outs and limits.
#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/md5.h"

#include "../../FilesLogCapture.h"
#include "../../Hardware/BoardLine.h"
#include "tests/support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
struct ImageRecipe
{
  uint32_t version = 12;
  std::string release = "stable";
  std::string model = "VIO-8";
  uint8_t modelID = 7;
  std::string build = "production";
  std::vector<std::vector<uint8_t>> records = {{1, 2, 3, 4}, {5, 6, 7}, {8, 9, 10, 11, 12}};
  bool badMd5 = false;
  int32_t hashedSizeDelta = 0;
};

void Put(std::string& out, uint64_t value, int bytes)
{
  for (int i = bytes - 1; i >= 0; i--)
    out.push_back((char)(uint8_t)(value >> (8 * i)));
}

std::string MakeImage(const ImageRecipe& recipe)
{
  std::string hashed;
  Put(hashed, 1700000000u, 4);
  hashed += recipe.release + '\0' + recipe.model + '\0' + "io-fw" + '\0';
  hashed.push_back((char)recipe.modelID);
  Put(hashed, recipe.version, 4);
  hashed += recipe.build + '\0';
  Put(hashed, recipe.records.size(), 4);
  std::vector<uint8_t> all;
  for (const auto& record : recipe.records)
  {
    hashed.push_back((char)record.size());
    hashed.append(record.begin(), record.end());
    all.insert(all.end(), record.begin(), record.end());
  }
  Put(hashed, 0x08004000u, 4);
  Put(hashed, all.size(), 4);
  Put(hashed, BoardStandin::Crc16(all.data(), all.size()), 2);
  uint8_t digest[16];
  MD5_Context md5;
  MD5_Init(&md5);
  MD5_Update(&md5, hashed.data(), hashed.size());
  MD5_Final(digest, &md5);
  if (recipe.badMd5)
    digest[0] ^= 0xFF;
  std::string image((const char*)digest, 16);
  Put(image, (uint32_t)((int64_t)hashed.size() + recipe.hashedSizeDelta), 4);
  return image + hashed;
}

std::string Listing(const std::vector<std::pair<std::string, bool>>& entries)
{
  std::string text = "{\"list\":[";
  for (size_t i = 0; i < entries.size(); i++)
    text += std::string(i ? "," : "") + "{\"name\":\"" + entries[i].first + "\",\"dir\":" +
            (entries[i].second ? "true" : "false") + "}";
  return text + "]}";
}

void NoSleep(uint32_t) {}

const char kBase[] = "/devices/VORO-GW/hw1/firmware/VIO-8/v7/production/stable/";
} // namespace

// The controller's board link with the updater in it, the stand-in board on the far end of a pty,
// and an HTTPS server answering by path.
class FirmwareUpdateTest : public TlsTempDirTest
{
protected:
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
    g_Hardware_BootloaderOps = &VeritaneBootloaderClient_HardwareOps;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    board.Btl().enabled = true;
    server = std::make_unique<TlsTestServer>(
      s_Authority->server,
      [this](const std::string& received, std::string* reply) {
        size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos)
          return false;
        std::string path = received.substr(4, received.find(' ', 4) - 4);
        auto found = files.find(path);
        std::string body = found != files.end() ? found->second : "";
        *reply = std::string(found != files.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        requested.push_back(path);
        return true;
      },
      false, 64);
    m_Endpoint = "https://localhost:" + std::to_string(server->Port());
    g_Hardware_FirmwareEndpoint = m_Endpoint.c_str();
  }
  void TearDown() override
  {
    if (started)
      Hardware_Dispose(&hw);
    for (int i = 0; i < 4; i++)
      Worker();
    server.reset();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    line.Close();
    g_Hardware_BootloaderOps = nullptr;
    g_Hardware_FirmwareEndpoint = "https://download.voro.example";
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void Start()
  {
    ASSERT_EQ(Hardware_Initialize(&hw, Hardware_Role_Master, &line.link, &line.fs), 0);
    ASSERT_NE(hw.bootloader, nullptr);
    started = true;
  }
  // The target as the device settings hold it (what the "IO" model's firmware start stores): the
  // board takes the newer settings in the "Device" exchange and reports the target back.
  void Pin(uint32_t target)
  {
    board.BoardSettings().fwTarget = target;
    hw.settings.fwTarget = target;
    hw.info.fwTarget = target;
    ASSERT_EQ(Hardware_Save(&hw, "test", 1), 0);
    Hardware_MarkUnsynced(&hw);
  }
  VeritaneBootloaderClient* Client() { return (VeritaneBootloaderClient*)hw.bootloader; }
  void Worker()
  {
    uint64_t now = SystemMonotonicMS();
    StateMachineWorker_Work(&now);
  }
  void Pass()
  {
    uint64_t now = SystemMonotonicMS();
    wComLink_Work(&line.link, now);
    Hardware_Work(&hw, now);
    board.Pump(now);
    Worker();
    usleep(1000);
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t ms)
  {
    return BoardLine_RunUntil([this] { Pass(); }, done, ms);
  }
  int Requests(const std::string& suffix) const
  {
    int n = 0;
    for (const auto& path : requested)
      n += path == std::string(kBase) + suffix;
    return n;
  }

  BoardLine line;
  BoardStandin& board = line.board;
  Hardware hw = {};
  bool started = false;
  std::map<std::string, std::string> files;
  std::vector<std::string> requested; // written on the server's thread between our passes
  std::unique_ptr<TlsTestServer> server;
  std::string m_Bundle, m_Endpoint;
};

TEST_F(FirmwareUpdateTest, FollowsTheNewestFirmwareThroughEraseProgramVerifyReboot)
{
  board.BoardSettings().fwTarget = 0;
  board.Btl().fwVersion = 3;
  board.Btl().versionAfterReboot = 12;
  files[std::string(kBase) + "?json=true"] =
    Listing({{"3.ofw", false}, {"12.ofw", false}, {"notes.txt", false}, {"20.ofw", true}});
  ImageRecipe recipe;
  files[std::string(kBase) + "12.ofw"] = MakeImage(recipe);
  Start();
  Pin(0);
  ASSERT_TRUE(RunUntil([&] { return board.Btl().reboots > 0; }, 20000))
    << "state " << VeritaneBootloaderClient_StateName(Client()->state) << " error " << Client()->errorCode;
  EXPECT_EQ(hw.info.fwLatest, 12u);
  EXPECT_EQ(board.Btl().erases, 1u);
  EXPECT_EQ(board.Btl().written, recipe.records);
  ASSERT_EQ(board.Btl().progress.size(), 3u);
  EXPECT_FLOAT_EQ(board.Btl().progress[0], 0.0f);
  EXPECT_NEAR(board.Btl().progress[1], 33.33f, 0.01);
  EXPECT_NEAR(board.Btl().progress[2], 66.67f, 0.01);
  EXPECT_EQ(board.Btl().verified, 1u);
  EXPECT_TRUE(board.Btl().lastHighSpeed);
  EXPECT_EQ(Client()->state, VeritaneBootloaderClient_State_Restarting);
  EXPECT_EQ(Client()->programAttempts, 0);
  std::ifstream kept("HW/VIO-8_v7_stable_stable_12.ofw", std::ios::binary);
  EXPECT_TRUE(kept.good());
  // Back on its firmware at the newest version: the next heartbeats ask for nothing new.
  ASSERT_TRUE(RunUntil([&] { return hw.info.mode == 2 && hw.info.fwVersion == 12; }, 3000));
}

TEST_F(FirmwareUpdateTest, APinnedTargetIsFetchedWithoutTheList)
{
  board.BoardSettings().fwTarget = 9;
  board.Btl().fwVersion = 3;
  ImageRecipe recipe;
  recipe.version = 9;
  files[std::string(kBase) + "9.ofw"] = MakeImage(recipe);
  Start();
  Pin(9);
  ASSERT_TRUE(RunUntil([&] { return board.Btl().verified > 0; }, 20000))
    << "state " << VeritaneBootloaderClient_StateName(Client()->state);
  EXPECT_EQ(Requests("?json=true"), 0);
  EXPECT_EQ(Requests("9.ofw"), 1);
}

// Each bad image is downloaded again a bounded number of times, then reported; the board is never
// erased for it.
TEST_F(FirmwareUpdateTest, ABadImageIsRetriedThenReported)
{
  struct Case
  {
    const char* name;
    std::function<void(ImageRecipe&)> spoil;
  } cases[] = {
    {"bad MD5", [](ImageRecipe& s) { s.badMd5 = true; }},
    {"another model", [](ImageRecipe& s) { s.modelID = 8; }},
    {"another build", [](ImageRecipe& s) { s.build = "beta"; }},
    {"another release", [](ImageRecipe& s) { s.release = "nightly"; }},
    {"hash short of the image", [](ImageRecipe& s) { s.hashedSizeDelta = -10; }},
  };
  board.BoardSettings().fwTarget = 9;
  board.Btl().fwVersion = 3;
  Start();
  Pin(9);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageRecipe recipe;
    recipe.version = 9;
    c.spoil(recipe);
    files[std::string(kBase) + "9.ofw"] = MakeImage(recipe);
    int before = Requests("9.ofw");
    ASSERT_EQ(VeritaneBootloaderClient_StartUpdate(Client(), 9), 0);
    ASSERT_TRUE(RunUntil([&] { return Client()->state == VeritaneBootloaderClient_State_ERRORWAIT; }, 15000))
      << VeritaneBootloaderClient_StateName(Client()->state);
    EXPECT_EQ(Client()->errorCode, VeritaneBootloaderClient_Error_BadImage);
    EXPECT_EQ(Requests("9.ofw") - before, VeritaneBootloaderClient_DownloadRounds);
    EXPECT_EQ(board.Btl().erases, 0u);
  }
}

TEST_F(FirmwareUpdateTest, AnUpToDateBoardHasTheListFetchedAtMostOnceAMinute)
{
  board.BoardSettings().fwTarget = 0;
  board.Btl().fwVersion = 12;
  files[std::string(kBase) + "?json=true"] = Listing({{"12.ofw", false}});
  Start();
  Pin(0);
  ASSERT_TRUE(RunUntil([&] { return hw.info.fwLatest == 12; }, 10000));
  // Heartbeats keep coming every second and each finds the client idle.
  RunUntil([] { return false; }, 3500);
  EXPECT_EQ(Requests("?json=true"), 1);
  EXPECT_EQ(Client()->state, VeritaneBootloaderClient_State_Idle);
  EXPECT_EQ(board.Btl().erases, 0u);
}

TEST_F(FirmwareUpdateTest, AHeldBoardStartsOnlyOnCommand)
{
  board.BoardSettings().fwTarget = 1;
  board.Btl().fwVersion = 3;
  files[std::string(kBase) + "?json=true"] = Listing({{"12.ofw", false}});
  Start();
  Pin(1);
  RunUntil([] { return false; }, 2500);
  EXPECT_EQ(Client()->state, VeritaneBootloaderClient_State_Idle);
  EXPECT_TRUE(requested.empty());
}

/* ------------------------------------------------------------ the state machine on a driven clock */

class BootloaderClientTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    info = {};
    info.mode = 1;
    info.modelID = 7;
    snprintf(info.modelName, sizeof info.modelName, "VIO-8");
    snprintf(info.fwRelease, sizeof info.fwRelease, "stable");
    info.fwTarget = 9;
    ASSERT_EQ(VeritaneBootloaderClient_Initialize("HW", "https://127.0.0.1:1/fw", nullptr, nullptr, &info, &client), 0);
    ImageRecipe recipe;
    recipe.version = 9;
    client->target = 9;
    std::ofstream(VeritaneBootloaderClient_GetOWFPath(client, &info), std::ios::binary) << MakeImage(recipe);
  }
  void TearDown() override
  {
    VeritaneBootloaderClient_Dispose(client);
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  // One pass: the work step, then whatever message is due; the method sent, or "".
  std::string Step()
  {
    VeritaneBootloaderClient_Work(client, now);
    ComMessage message;
    ComMessage_Clear(&message);
    ComMessage_Initialize(&message, ComMessage_Type_NONE, -1);
    std::string sent;
    if (VeritaneBootloaderClient_NextMessage(client, &message, now) == 1)
      sent = message.method.type == ComValue_Type_STRING ? message.method.value.text : "?";
    ComMessage_Dispose(&message);
    return sent;
  }
  void Board(const char* method)
  {
    ComMessage message;
    ComMessage_Clear(&message);
    ComMessage_Initialize(&message, ComMessage_Type_NONE, -1);
    ComMessage_SetMethodString(&message, method);
    VeritaneBootloaderClient_MessageReceived(client, &message, now);
    ComMessage_Dispose(&message);
  }
  void StartToErasing()
  {
    ASSERT_EQ(VeritaneBootloaderClient_StartUpdate(client, 9), 0);
    for (int i = 0; i < 4 && client->state != VeritaneBootloaderClient_State_Erasing; i++)
      Step();
    ASSERT_EQ(client->state, VeritaneBootloaderClient_State_Erasing);
  }

  VeritaneBootloader_HWInfo info;
  VeritaneBootloaderClient* client = nullptr;
  uint64_t now = 1000;
};

TEST_F(BootloaderClientTest, EraseIsRepeatedEveryHalfSecondThenTimesOut)
{
  StartToErasing();
  int erases = 0;
  while (client->state == VeritaneBootloaderClient_State_Erasing && now < 20000)
  {
    now += 100;
    erases += Step() == "Erase";
  }
  EXPECT_EQ(client->errorCode, VeritaneBootloaderClient_Error_Timeout);
  EXPECT_GE(erases, 28);
  EXPECT_LE(erases, 31);
  Step();
  EXPECT_EQ(client->state, VeritaneBootloaderClient_State_ERRORWAIT);
  Step(); // the wait starts when the step first sees the state
  now += 15000;
  Step();
  EXPECT_EQ(client->state, VeritaneBootloaderClient_State_Idle);
}

TEST_F(BootloaderClientTest, FourProgrammingRunsWithoutVerifyHalt)
{
  for (int run = 0; run < 4; run++)
  {
    StartToErasing();
    Board("Erased");
    ASSERT_EQ(Step(), "Program") << run;
    // No answer: the record times out, and the error waits its 15 s.
    bool failed = false;
    for (int i = 0; i < 60 && client->state != VeritaneBootloaderClient_State_Idle; i++)
    {
      now += 1000;
      Step();
      failed = failed || client->errorCode == VeritaneBootloaderClient_Error_Timeout;
    }
    ASSERT_TRUE(failed) << run;
    ASSERT_EQ(client->state, VeritaneBootloaderClient_State_Idle) << run;
  }
  StartToErasing();
  Board("Erased");
  Step();
  EXPECT_EQ(client->state, VeritaneBootloaderClient_State_SPRCHALT);
}

TEST_F(BootloaderClientTest, AStrayProgrammedChangesNothing)
{
  Board("Programmed");
  EXPECT_EQ(client->state, VeritaneBootloaderClient_State_Idle);
  StartToErasing();
  Board("Programmed");
  EXPECT_EQ(client->state, VeritaneBootloaderClient_State_Erasing);
  EXPECT_EQ(client->linesSent, 0u);
}

TEST(VeritaneBootloaderClientNames, BoardTextsAreMadeSafeForPathsAndURLs)
{
  struct
  {
    const char* text;
    const char* path;
    const char* url;
  } cases[] = {
    {"VIO-8", "VIO-8", "VIO-8"},
    {"../../etc", "_._.._etc", "..%2F..%2Fetc"},
    {"..", "_.", "%2E%2E"},
    {"a b/c?d#e%", "a_b_c_d_e_", "a%20b%2Fc%3Fd%23e%25"},
    {".hidden", "_hidden", ".hidden"},
  };
  for (const auto& c : cases)
  {
    char path[64], url[128];
    VeritaneBootloaderClient_SafeName(c.text, path, sizeof path);
    VeritaneBootloaderClient_EncodeSegment(c.text, url, sizeof url);
    EXPECT_STREQ(path, c.path) << c.text;
    EXPECT_STREQ(url, c.url) << c.text;
  }
}
