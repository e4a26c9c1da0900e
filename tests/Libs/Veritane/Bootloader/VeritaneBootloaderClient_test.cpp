// The firmware updater against the stand-in board's bootloader over a pseudo-terminal and an HTTPS
// server on loopback with a test CA, serving a listing and ".ofw" images made here; and the state
// machine alone on a driven clock for its time-outs and limits.
#include "FirmwareRig.h"

#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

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
