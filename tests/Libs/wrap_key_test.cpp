#include "Libs/wrap_key.h"

#include "FilesLogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char s_Id[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class WrapKeyTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    ASSERT_EQ(mkdir(PathOf("etc").c_str(), 0700), 0);
    m_Global = PathOf("etc/wrap.key");
    ASSERT_EQ(wrap_key_SetGlobalPath(m_Global.c_str()), 0);
  }
  void TearDown() override
  {
    wrap_key_SetGlobalPath(nullptr);
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  static std::string Key(uint8_t first)
  {
    std::string key(WRAP_KEY_SIZE, '\0');
    for (size_t i = 0; i < key.size(); i++)
      key[i] = (char)(first + i);
    return key;
  }
  static mode_t ModeOf(const std::string& path)
  {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 07777;
  }
  std::string m_Global;
};

TEST_F(WrapKeyTest, DefaultGlobalPathIsTheInstallationFile)
{
  wrap_key_SetGlobalPath(nullptr);
  EXPECT_STREQ(wrap_key_GetGlobalPath(), "/etc/wrap.key");
  EXPECT_EQ(wrap_key_SetGlobalPath(std::string(256, 'a').c_str()), -1);
  EXPECT_STREQ(wrap_key_GetGlobalPath(), "/etc/wrap.key");
}

TEST_F(WrapKeyTest, ReadFindsNothingWithoutFiles)
{
  uint8_t out[WRAP_KEY_SIZE];
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(wrap_key_read(s_Id, out), 1);
  for (uint8_t b : out)
    ASSERT_EQ(b, 0);
}

TEST_F(WrapKeyTest, ReadPrefersTheGlobalFile)
{
  WriteFileText(std::string(s_Id) + ".key", Key(100));
  uint8_t out[WRAP_KEY_SIZE];
  ASSERT_EQ(wrap_key_read(s_Id, out), 0);
  EXPECT_EQ(std::string((char*)out, sizeof out), Key(100));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Found wrap key file at \"" + std::string(s_Id) + ".key\""));

  WriteFileText("etc/wrap.key", Key(1));
  ASSERT_EQ(wrap_key_read(s_Id, out), 0);
  EXPECT_EQ(std::string((char*)out, sizeof out), Key(1));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Found global wrap key file at"));
}

TEST_F(WrapKeyTest, ReadRefusesFilesOfTheWrongSize)
{
  struct
  {
    const char* name;
    size_t size;
  } cases[] = {{"etc/wrap.key", 31}, {"etc/wrap.key", 33}, {"etc/wrap.key", 0}, {nullptr, 31}, {nullptr, 33}};
  for (const auto& c : cases)
  {
    std::string name = c.name != nullptr ? c.name : std::string(s_Id) + ".key";
    unlink(PathOf("etc/wrap.key").c_str());
    WriteFileText(name, Key(7).substr(0, c.size < 32 ? c.size : 32) + std::string(c.size > 32 ? c.size - 32 : 0, 'x'));
    uint8_t out[WRAP_KEY_SIZE];
    EXPECT_EQ(wrap_key_read(s_Id, out), -2) << name << " " << c.size;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Invalid wrap key file size for"));
  }
}

TEST_F(WrapKeyTest, ReadOfAnUnreadableFileIsAnError)
{
  WriteFileText("etc/wrap.key", Key(3));
  ASSERT_EQ(chmod(m_Global.c_str(), 0), 0);
  uint8_t out[WRAP_KEY_SIZE];
  if (access(m_Global.c_str(), R_OK) == 0)
    GTEST_SKIP() << "running with rights that ignore file modes";
  EXPECT_EQ(wrap_key_read(s_Id, out), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to open wrap key file"));
}

TEST_F(WrapKeyTest, AnIdThatIsNoUuidNamesNoFile)
{
  WriteFileText("x.key", Key(9));
  uint8_t out[WRAP_KEY_SIZE];
  EXPECT_EQ(wrap_key_read("x", out), 1);
  EXPECT_EQ(wrap_key_read("../etc/wrap", out), 1);
  EXPECT_EQ(wrap_key_read(nullptr, out), 1);
}

TEST_F(WrapKeyTest, WriteCreatesTheGlobalFileForTheOwnerOnly)
{
  std::string key = Key(40);
  ASSERT_EQ(wrap_key_write(s_Id, (const uint8_t*)key.data()), 0);
  EXPECT_EQ(ReadFileText("etc/wrap.key"), key);
  EXPECT_EQ(ModeOf(m_Global), 0600u);
  EXPECT_FALSE(std::filesystem::exists(PathOf(std::string(s_Id) + ".key")));
  EXPECT_FALSE(std::filesystem::exists(m_Global + ".tmp"));
}

TEST_F(WrapKeyTest, WriteNeverOverwritesTheGlobalFile)
{
  WriteFileText("etc/wrap.key", Key(1));
  std::string other = Key(50);
  EXPECT_EQ(wrap_key_write(s_Id, (const uint8_t*)other.data()), 1);
  EXPECT_EQ(ReadFileText("etc/wrap.key"), Key(1));
  EXPECT_FALSE(std::filesystem::exists(PathOf(std::string(s_Id) + ".key")));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Will not overwrite it!"));
}

TEST_F(WrapKeyTest, WriteFallsBackToTheIdFileWhenTheGlobalCannotBeCreated)
{
  ASSERT_EQ(wrap_key_SetGlobalPath(PathOf("missing-folder/wrap.key").c_str()), 0);
  std::string idFile = std::string(s_Id) + ".key";
  WriteFileText(idFile, Key(2)); // an old per-id key is replaced
  ASSERT_EQ(chmod(PathOf(idFile).c_str(), 0644), 0);
  std::string key = Key(60);
  ASSERT_EQ(wrap_key_write(s_Id, (const uint8_t*)key.data()), 0);
  EXPECT_EQ(ReadFileText(idFile), key);
  EXPECT_EQ(ModeOf(PathOf(idFile)), 0600u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Will attempt to create device-specific file instead"));

  uint8_t out[WRAP_KEY_SIZE];
  ASSERT_EQ(wrap_key_read(s_Id, out), 0);
  EXPECT_EQ(std::string((char*)out, sizeof out), key);
}

TEST_F(WrapKeyTest, WriteFailsWhenNeitherFileCanBeCreated)
{
  ASSERT_EQ(wrap_key_SetGlobalPath(PathOf("missing-folder/wrap.key").c_str()), 0);
  std::string key = Key(70);
  EXPECT_EQ(wrap_key_write("not-a-uuid", (const uint8_t*)key.data()), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to create wrap key file"));
}

TEST_F(WrapKeyTest, GenerateReturnsTheStoredKeyOrFreshBytesItDoesNotStore)
{
  uint8_t a[WRAP_KEY_SIZE];
  uint8_t b[WRAP_KEY_SIZE];
  ASSERT_EQ(wrap_key_generate(s_Id, a), 1);
  ASSERT_EQ(wrap_key_generate(s_Id, b), 1);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_FALSE(std::filesystem::exists(m_Global));

  ASSERT_EQ(wrap_key_write(s_Id, a), 0);
  ASSERT_EQ(wrap_key_generate(s_Id, b), 0);
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
}

TEST_F(WrapKeyTest, SecretFileReplacesALooseLeftoverAndStaysPrivate)
{
  WriteFileText("secret.tmp", "left over");
  ASSERT_EQ(chmod(PathOf("secret.tmp").c_str(), 0666), 0);
  WriteFileText("secret", "old");
  ASSERT_EQ(wrap_key_write_file("secret", "new bytes", 9), 0);
  EXPECT_EQ(ReadFileText("secret"), "new bytes");
  EXPECT_EQ(ModeOf(PathOf("secret")), 0600u);
  EXPECT_FALSE(std::filesystem::exists(PathOf("secret.tmp")));
  EXPECT_EQ(wrap_key_write_file("no-folder/secret", "x", 1), -1);
  EXPECT_EQ(ReadFileText("secret"), "new bytes");
}

TEST_F(WrapKeyTest, NoKeyBytesReachTheLog)
{
  std::string key = Key(0x41); // printable, so a leak would show as text
  ASSERT_EQ(wrap_key_write(s_Id, (const uint8_t*)key.data()), 0);
  uint8_t out[WRAP_KEY_SIZE];
  ASSERT_EQ(wrap_key_read(s_Id, out), 0);
  for (const FilesLoggedLine& line : FilesLoggedLines())
    EXPECT_EQ(line.text.find(key.substr(0, 8)), std::string::npos) << line.text;
}

} // namespace
