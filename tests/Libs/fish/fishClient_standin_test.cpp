// The file-transfer client inside the running core, against the stand-in cloud as a child process:
// the transfer is asked for over the encrypted file-transfer session, the file goes up over HTTPS
// with the transfer's write key, and the share link (the read key) brings the same bytes back.
#include "Libs/Auth/Auth_Client.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "Libs/wrap_key.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"
#include "tests/support/StandinCore.h"
#include "tests/support/StandinProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

const uint8_t kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

class fishClientStandinTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    m_Cloud.Start(m_Dir, {"--http-port=-1"});
    StandinCore_PointAt(m_Cloud, PathOf("wrap.key"));
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    m_Started = true;
  }

  void TearDown() override
  {
    if (m_Started)
      VoroCore_Dispose();
    StandinCore_Reset();
    m_Cloud.Stop();
    TempDirTest::TearDown();
  }

  // Main-loop passes until the transfer has passed the state and is done (or fails, or the time
  // is up).
  bool RunUntil(fishClientFile** holder, int32_t state, int timeoutMS)
  {
    bool passed = false;
    Standin_WaitFor(
      [&] {
        for (int i = 0; i < 20 && *holder != nullptr; i++)
        {
          VoroCore_Work();
          passed = passed || (*holder)->state == state;
        }
        return *holder == nullptr || (*holder)->state == fishClientFile_State_Done ||
               (*holder)->state == fishClientFile_State_Error;
      },
      timeoutMS);
    return passed && *holder != nullptr && (*holder)->state == fishClientFile_State_Done;
  }

  StandinCloud m_Cloud;
  bool m_Started = false;
};

} // namespace

TEST_F(fishClientStandinTest, AFileGoesUpEncryptedAndComesBackThroughItsShareLink)
{
  std::string bytes(200000, '\0');
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = (char)((i * 131 + i / 251) & 0xFF);
  WriteFileText("up.bin", bytes);

  fishClientFile* up = nullptr;
  ASSERT_EQ(fishClient_OpenFile("up.bin", &up), 0);
  ASSERT_NE(up, nullptr);
  ASSERT_GE(fishClientFile_Send(up), 0);
  ASSERT_TRUE(RunUntil(&up, fishClientFile_State_Sent, 60000))
    << "state " << (up != nullptr ? fishClientFile_State_ToString(up->state) : "gone");

  // The request went through the encrypted session; the server kept exactly the file's bytes.
  ASSERT_TRUE(m_Cloud.WaitForEvent("req", 1000));
  EXPECT_EQ(m_Cloud.CountOf("req", [](json_t* r) { return !StandinCloud::True(r, "aes"); }), 0u);
  std::string share = fishClientFile_GetURL(up, 0);
  std::string write = fishClientFile_GetURL(up, 1);
  EXPECT_NE(share, write);
  EXPECT_EQ(share.find(write.substr(write.find("key="))), std::string::npos) << "the share link has no write key";

  fishClientFile* down = nullptr;
  ASSERT_EQ(fishClient_OpenFileForReceive("down.bin", share.c_str(), &down), 0);
  ASSERT_GE(fishClientFile_Receive(down), 0);
  ASSERT_TRUE(RunUntil(&down, fishClientFile_State_Received, 30000))
    << "state " << (down != nullptr ? fishClientFile_State_ToString(down->state) : "gone");
  EXPECT_EQ(ReadFileText("down.bin"), bytes);

  // The transfers are their owner's to release.
  fishClientFile_DisposePtr(&up);
  fishClientFile_DisposePtr(&down);
  EXPECT_EQ(up, nullptr);
}
