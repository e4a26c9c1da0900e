// The controller's update backend: the image comes over HTTPS from a loopback server into the
// download file, is installed over the program file and the core is asked for a reboot 4 s later;
// a failed download or a failed install does neither, ends the update and shows in OTA "status".
#include "VoroController.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"

#include "Libs/ota/OTAFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Runs real updates from a loopback server against files in the test's own directory and checks
// what is left on disk, in the core's reboot fields, in the log and in the OTA status. SetUp lays
// down an old program and points the global paths and the OTA backend at the controller, and
// TearDown clears the paths and reboot fields again. Most tests go through Update(), which serves
// some bytes, starts OTA with the good image's checksum and pumps until the update ends either
// way. Tests that need a step between start and pumping call the start function themselves.
class VoroControllerOTATest : public OTAFixture
{
protected:
  void SetUp() override
  {
    OTAFixture::SetUp();
    m_Old = std::string(9000, 'o');
    m_Image = std::string(12000, '\0');
    // The i / 97 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 2. A lost or misplaced block therefore changes the content, and the zero bytes expose any
    // copy that treats the image as a C string.
    for (size_t i = 0; i < m_Image.size(); i++)
      m_Image[i] = (char)(i * 13 + i / 97);
    WriteFileText("VoroController", m_Old);
    // An unusual mode, set with chmod so the umask has no say, shows whether an install keeps the
    // old program's permissions.
    chmod(PathOf("VoroController").c_str(), 0711);
    VoroController_SetDownloadPath(PathOf("software.bin").c_str());
    VoroController_SetProgramPath(PathOf("VoroController").c_str());
    g_OTA->backend.Start = VoroController_OTAStart;
    // Zero stands for no reboot requested. Update() waits on this field, so a leftover deadline
    // would end its wait at once.
    g_VoroCore.rebootDeadlineMS = 0;
    g_VoroCore.rebootReason = 0;
  }
  void TearDown() override
  {
    OTAFixture::TearDown();
    VoroController_SetDownloadPath(nullptr);
    VoroController_SetProgramPath(nullptr);
    g_VoroCore.rebootDeadlineMS = 0;
    g_VoroCore.rebootReason = 0;
  }

  // Starts the update of version 132400 expecting the image's MD5 and runs it until it ends.
  bool Update(const std::string& served, int status = 200)
  {
    auto server = Serve(served, status);
    // The checksum is always that of m_Image, not of the served bytes, so serving anything else
    // makes a mismatch.
    std::vector<uint8_t> md5 = OTAFixture_Md5(m_Image);
    if (OTA_Start(132400, md5.data()) != 0)
      return false;
    // A successful install shows as a reboot deadline, a failure as running dropping to 0.
    bool ended = PumpUntil([] { return g_VoroCore.rebootDeadlineMS != 0 || !g_OTA->running; });
    server->Join();
    m_Request = server->received;
    return ended;
  }

  std::string Status()
  {
    ComMessage message;
    memset(&message, 0, sizeof message);
    ComValue_SetString(&message.method, "status", 0);
    message.cryptography.AES_Decrypted = 1;
    json_t* reply = nullptr;
    EXPECT_EQ(OTA_JSONMessageReceived(g_OTA, &message, nullptr, &reply, 0), 0);
    // Compact output has no space after the colon, which the tests' searches for "error":"..."
    // rely on.
    char* text = json_dumps(reply, JSON_COMPACT | JSON_SORT_KEYS);
    std::string out = text != nullptr ? text : "";
    free(text);
    json_decref(reply);
    return out;
  }

  bool Exists(const std::string& name)
  {
    struct stat status;
    // lstat also finds a link whose target is missing.
    return lstat(PathOf(name).c_str(), &status) == 0;
  }

  std::string m_Old;
  std::string m_Image;
  std::string m_Request;
};

} // namespace

TEST_F(VoroControllerOTATest, ACheckedImageReplacesTheProgramAndTheCoreRebootsFourSecondsLater)
{
  // Taken before the update, as the deadline is compared exactly: from 1000 it must be 5000.
  uint64_t started = m_Clock.MonotonicMS();
  ASSERT_TRUE(Update(m_Image));
  EXPECT_EQ(m_Request.rfind(std::string("GET /devices/") + kOTAProductType + "/hw1/software/stable/132400.bin HTTP/1.1",
                            0),
            0u)
    << m_Request;
  EXPECT_TRUE(Logged(VLOG_LEVEL_DBG, "VoroController_OTAStartCallback: Download completed"));
  EXPECT_EQ(ReadFileText("VoroController"), m_Image);
  struct stat status;
  ASSERT_EQ(stat(PathOf("VoroController").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0711u);
  EXPECT_FALSE(Exists("software.bin")) << "the download is not left lying about";
  EXPECT_EQ(g_VoroCore.rebootDeadlineMS, started + 4000);
  EXPECT_EQ(g_VoroCore.rebootReason, 3);
}

TEST_F(VoroControllerOTATest, AFailedDownloadNeitherInstallsNorReboots)
{
  // The second case keeps the full length and changes only the last byte, from 206 to 'X' (88), so
  // neither status nor size gives it away.
  struct
  {
    std::string served;
    int status;
  } cases[] = {
    {"gone", 404},
    {m_Image.substr(0, m_Image.size() - 1) + "X", 200}, // not the image the listing named
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.status);
    // Otherwise the first case's error line would satisfy the second case's check.
    FilesLoggedLines().clear();
    ASSERT_TRUE(Update(c.served, c.status));
    EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "OTA_CheckLatestCallback: HTTP error"));
    EXPECT_EQ(g_OTA->running, 0) << "the update is over, and the next check may try again";
    EXPECT_NE(Status().find("\"error\":\"Download failed\""), std::string::npos) << Status();
    EXPECT_EQ(ReadFileText("VoroController"), m_Old);
    EXPECT_EQ(g_VoroCore.rebootDeadlineMS, 0u);
    EXPECT_FALSE(Exists("software.bin"));
  }
}

TEST_F(VoroControllerOTATest, AFailedCopyDoesNotReboot)
{
  // The directory "gone" is never created, so the download succeeds and only the install fails.
  VoroController_SetProgramPath(PathOf("gone/VoroController").c_str());
  ASSERT_TRUE(Update(m_Image));
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "VoroController_OTAStartCallback: installing"));
  EXPECT_EQ(g_OTA->running, 0);
  EXPECT_NE(Status().find("\"error\":\"Install failed\""), std::string::npos) << Status();
  EXPECT_EQ(g_VoroCore.rebootDeadlineMS, 0u);
  EXPECT_EQ(ReadFileText("VoroController"), m_Old);
  EXPECT_FALSE(Exists("software.bin"));
}

TEST_F(VoroControllerOTATest, LinksPlantedAtTheDownloadFileAreNotFollowed)
{
  WriteFileText("victim", "keep me");
  WriteFileText("victim.part", "keep me too");
  ASSERT_EQ(symlink(PathOf("victim").c_str(), PathOf("software.bin").c_str()), 0);
  ASSERT_EQ(symlink(PathOf("victim.part").c_str(), PathOf("software.bin.part").c_str()), 0);
  ASSERT_TRUE(Update(m_Image));
  EXPECT_EQ(ReadFileText("victim"), "keep me");
  EXPECT_EQ(ReadFileText("victim.part"), "keep me too");
  EXPECT_EQ(ReadFileText("VoroController"), m_Image) << "the image itself came through";
  EXPECT_NE(g_VoroCore.rebootDeadlineMS, 0u);
}

TEST_F(VoroControllerOTATest, AnUpdateStoppedOnItsWayIsNotInstalled)
{
  auto server = Serve(m_Image);
  std::vector<uint8_t> md5 = OTAFixture_Md5(m_Image);
  ASSERT_EQ(OTA_Start(132400, md5.data()), 0);
  // Stopped before the first pump, which Update() leaves no room for.
  ASSERT_EQ(OTA_Stop(), 0);
  ASSERT_TRUE(PumpUntil([] { return FilesLogged(VLOG_LEVEL_INF, "the update was stopped"); }));
  server->Join();
  EXPECT_EQ(ReadFileText("VoroController"), m_Old);
  EXPECT_EQ(g_VoroCore.rebootDeadlineMS, 0u);
  EXPECT_FALSE(Exists("software.bin"));
}

TEST_F(VoroControllerOTATest, ADownloadThatCannotStartIsRefused)
{
  std::vector<uint8_t> md5 = OTAFixture_Md5(m_Image);
  EXPECT_EQ(VoroController_OTAStart(("https://localhost/" + std::string(1100, 'a')).c_str(), md5.data()), -1);
  EXPECT_EQ(VoroController_OTAStart("gopher://localhost/132400.bin", md5.data()), -1);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "VoroController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: "));

  // One download at a time: a second would write the same file.
  auto server = Serve(m_Image);
  ASSERT_EQ(VoroController_OTAStart((Base() + "132400.bin").c_str(), md5.data()), 0);
  // Nothing has been pumped since the first start, so that download still counts as under way.
  EXPECT_EQ(VoroController_OTAStart((Base() + "132400.bin").c_str(), md5.data()), -1);
  ASSERT_TRUE(PumpUntil([] { return FilesLogged(VLOG_LEVEL_INF, "the update was stopped"); }))
    << "not started through OTA, so nothing is running to install for";
  server->Join();
}
