#include "Libs/Auth/Auth_DeviceKey.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wrap_key.h"
#include "tests/Libs/FilesLogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{

const char* const s_Id = "a1b2c3d4-0000-4000-8000-00000000d001";

void NoSleep(uint32_t)
{
}

class Auth_DeviceKeyTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    Auth_Client_Settings_Reset();
    m_WrapPath = PathOf("wrap.key");
    ASSERT_EQ(wrap_key_SetGlobalPath(m_WrapPath.c_str()), 0);
    // The service key is present, so the client starts no download.
    ASSERT_GE(Folder_Create("certs"), 0);
    WriteFileText(std::string("certs/") + g_Auth_Client_Settings.serverId + ".public", "x");
  }
  void TearDown() override
  {
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    wrap_key_SetGlobalPath(nullptr);
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  bool Exists(const std::string& name) const { return std::ifstream(PathOf(name)).good(); }
  std::string PrivateName() const { return std::string("certs/") + s_Id + ".private"; }
  std::string PublicName() const { return std::string("certs/") + s_Id + ".public"; }

  std::string m_WrapPath;
};

TEST_F(Auth_DeviceKeyTest, FirstStartMakesALockedPairThatTheNextStartLoads)
{
  ASSERT_EQ(Auth_DeviceKey_Initialize(s_Id), 0);
  ASSERT_TRUE(Exists(PrivateName()));
  ASSERT_TRUE(Exists(PublicName()));
  ASSERT_TRUE(Exists("wrap.key"));
  // The key reached the disk only locked, and the identity is in the client's store as its own key.
  ComPrivateKey stored;
  ASSERT_EQ(ComPrivateKey_Initialize(&stored, s_Id), 1);
  EXPECT_EQ(stored.lockType, ComPrivateKey_Lock_AES_256_CBC);
  EXPECT_NE(ComPrivateKey_SoftUnlock(&stored), nullptr);
  ComPrivateKey_Dispose(&stored);
  Auth_ClientKey* key = Auth_Client_FindKey(s_Id);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->peerKey, 0);
  EXPECT_TRUE(ComPublicKey_IsValid(key->publicKey));

  std::string publicBefore = ReadFileText(PublicName());
  std::string privateBefore = ReadFileText(PrivateName());
  FilesLoggedLines().clear();
  ASSERT_EQ(Auth_DeviceKey_Initialize(s_Id), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Successfully unlocked private key"));
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Generating new key pair"));
  EXPECT_EQ(ReadFileText(PublicName()), publicBefore);
  EXPECT_EQ(ReadFileText(PrivateName()), privateBefore);
}

TEST_F(Auth_DeviceKeyTest, APairThatNoLongerUnlocksIsRemovedAndMadeAnewOnTheNextStart)
{
  ASSERT_EQ(Auth_DeviceKey_Initialize(s_Id), 0);
  std::string publicBefore = ReadFileText(PublicName());
  WriteFileText("wrap.key", std::string(32, 'w'));
  EXPECT_EQ(Auth_DeviceKey_Initialize(s_Id), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to unlock private key. Wrong wrap key or corrupted key file."));
  EXPECT_FALSE(Exists(PrivateName()));
  EXPECT_FALSE(Exists(PublicName()));

  EXPECT_EQ(Auth_DeviceKey_Initialize(s_Id), 0);
  ASSERT_TRUE(Exists(PublicName()));
  EXPECT_NE(ReadFileText(PublicName()), publicBefore);
  ComPrivateKey stored;
  ASSERT_EQ(ComPrivateKey_Initialize(&stored, s_Id), 1);
  EXPECT_NE(ComPrivateKey_SoftUnlock(&stored), nullptr);
  ComPrivateKey_Dispose(&stored);
}

TEST_F(Auth_DeviceKeyTest, WrapKeyAndKeyFileFaults)
{
  // A wrap key file of the wrong size is an error, not a reason to make a new pair.
  WriteFileText("wrap.key", std::string(31, 'w'));
  EXPECT_EQ(Auth_DeviceKey_Initialize(s_Id), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to get wrap key: -2"));
  EXPECT_FALSE(Exists(PrivateName()));

  // A private file that does not parse is replaced by a new pair under the existing wrap key.
  WriteFileText("wrap.key", std::string(32, 'k'));
  WriteFileText(PrivateName(), "not a key record");
  EXPECT_EQ(Auth_DeviceKey_Initialize(s_Id), 0);
  EXPECT_EQ(ReadFileText("wrap.key"), std::string(32, 'k'));
  ComPrivateKey stored;
  ASSERT_EQ(ComPrivateKey_Initialize(&stored, s_Id), 1);
  EXPECT_NE(ComPrivateKey_SoftUnlock(&stored), nullptr);
  ComPrivateKey_Dispose(&stored);
}

} // namespace
