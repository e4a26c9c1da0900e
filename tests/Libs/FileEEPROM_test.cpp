#include "Libs/FileEEPROM.h"

#include "FilesLogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

int s_Syncs = 0;
int CountingSync(int fd)
{
  s_Syncs++;
  return fsync(fd);
}
int FailingSync(int)
{
  return -1;
}

class FileEEPROMTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    s_Syncs = 0;
    g_FileEEPROM_Sync = CountingSync;
  }
  void TearDown() override
  {
    g_FileEEPROM_Sync = fdatasync;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  std::string Bytes(size_t count, char first)
  {
    std::string s;
    for (size_t i = 0; i < count; i++)
      s.push_back((char)(first + i));
    return s;
  }
};

} // namespace

TEST_F(FileEEPROMTest, InitializeCreatesOrOpens)
{
  FileEEPROM image;
  EXPECT_EQ(FileEEPROM_Initialize(&image, "hardware.dat"), 1);
  EXPECT_TRUE(std::filesystem::exists(PathOf("hardware.dat")));
  EXPECT_EQ(image.size, 0u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "FileEEPROM_Open: hardware.dat"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "FileEEPROM_Open(hardware.dat): Size 0 bytes"));
  FileEEPROM_Dispose(&image);
  EXPECT_EQ(image.path, nullptr);
  EXPECT_EQ(image.file, nullptr);

  WriteFileText("ts.dat", Bytes(10, 'a'));
  EXPECT_EQ(FileEEPROM_Initialize(&image, "ts.dat"), 0);
  EXPECT_EQ(image.size, 10u);
  EXPECT_EQ(FileEEPROM_Open(&image), 0); // open already
  FileEEPROM_Close(&image);
  EXPECT_EQ(image.file, nullptr);
  EXPECT_EQ(FileEEPROM_Open(&image), 0);
  EXPECT_NE(image.file, nullptr);
  FileEEPROM_Dispose(&image);

  FileEEPROM* pointer = nullptr;
  EXPECT_EQ(FileEEPROM_InitializePtr("ts.dat", &pointer), 0);
  ASSERT_NE(pointer, nullptr);
  FileEEPROM_DisposePtr(&pointer);
  EXPECT_EQ(pointer, nullptr);
  FileEEPROM_DisposePtr(&pointer);
  EXPECT_EQ(FileEEPROM_InitializePtr("no/folder/x.dat", &pointer), -2);
  EXPECT_EQ(pointer, nullptr);
}

// The hardware service tries its image again once a second: the reason shows once, not every time,
// and again after the file opened in between.
TEST_F(FileEEPROMTest, AnOpenFailureNamesItsReasonOnceUntilTheFileOpens)
{
  auto errors = [] {
    int count = 0;
    for (const FilesLoggedLine& line : FilesLoggedLines())
      if (line.level == VLOG_LEVEL_ERR && line.text.find("Failed to open") != std::string::npos)
        count++;
    return count;
  };
  std::filesystem::create_directory(PathOf("image.dat"));
  FileEEPROM image;
  for (int attempt = 0; attempt < 3; attempt++)
  {
    EXPECT_EQ(FileEEPROM_Initialize(&image, "image.dat"), -2);
    FileEEPROM_Dispose(&image);
  }
  EXPECT_EQ(errors(), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "image.dat: Is a directory"));

  std::filesystem::remove(PathOf("image.dat"));
  EXPECT_EQ(FileEEPROM_Initialize(&image, "image.dat"), 1);
  FileEEPROM_Dispose(&image);
  std::filesystem::remove(PathOf("image.dat"));
  std::filesystem::create_directory(PathOf("image.dat"));
  EXPECT_EQ(FileEEPROM_Initialize(&image, "image.dat"), -2);
  FileEEPROM_Dispose(&image);
  EXPECT_EQ(errors(), 2);
}

TEST_F(FileEEPROMTest, AnImageThatCannotBeOpenedFailsEveryOperation)
{
  FileEEPROM image;
  EXPECT_EQ(FileEEPROM_Initialize(&image, "no/folder/x.dat"), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to open no/folder/x.dat"));
  uint8_t buffer[4];
  EXPECT_EQ(FileEEPROM_Read(&image, 0, buffer, 4), -1);
  EXPECT_EQ(FileEEPROM_Write(&image, 0, buffer, 4), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "FileEEPROM_Write failed: File not opened!"));
  EXPECT_EQ(FileEEPROM_Format(&image, 0, 4), -1);
  EXPECT_EQ(FileEEPROM_Flush(&image), -1);
  EXPECT_EQ(FileEEPROM_SetPosition(&image, 0), -1);
  FileEEPROM_Dispose(&image);

  // A path too long is refused, never cut to some other file.
  std::string tooLong(1100, 'x');
  EXPECT_EQ(FileEEPROM_Initialize(&image, tooLong.c_str()), -2);
  FileEEPROM_Dispose(&image);
}

TEST_F(FileEEPROMTest, WriteBeyondTheEndZeroFillsTheGap)
{
  WriteFileText("img.dat", Bytes(10, 'a'));
  FileEEPROM image;
  ASSERT_EQ(FileEEPROM_Initialize(&image, "img.dat"), 0);
  EXPECT_EQ(FileEEPROM_Write(&image, 100, "WXYZ", 4), 4);
  EXPECT_EQ(image.size, 104u);
  EXPECT_EQ(s_Syncs, 1); // the zero fill syncs, the write itself does not
  std::string want = Bytes(10, 'a') + std::string(90, '\0') + "WXYZ";
  EXPECT_EQ(ReadFileText("img.dat"), want); // flushed: visible to another reader at once

  // Null bytes write zeros; a write inside the image keeps its size.
  EXPECT_EQ(FileEEPROM_Write(&image, 0, nullptr, 40), 40);
  EXPECT_EQ(image.size, 104u);
  EXPECT_EQ(ReadFileText("img.dat"), std::string(100, '\0') + "WXYZ");
  EXPECT_EQ(s_Syncs, 1);
  // Right at the end: no gap.
  EXPECT_EQ(FileEEPROM_Write(&image, 104, "!", 1), 1);
  EXPECT_EQ(image.size, 105u);
  EXPECT_EQ(s_Syncs, 1);

  EXPECT_EQ(FileEEPROM_Flush(&image), 0);
  EXPECT_EQ(s_Syncs, 2);
  FileEEPROM_Dispose(&image);
}

TEST_F(FileEEPROMTest, ReadPastTheEndComesBackAsZeros)
{
  WriteFileText("img.dat", Bytes(100, '\x01'));
  FileEEPROM image;
  ASSERT_EQ(FileEEPROM_Initialize(&image, "img.dat"), 0);
  uint8_t buffer[16];
  memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(FileEEPROM_Read(&image, 96, buffer, 16), 4);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(buffer[i], 97 + i);
  for (int i = 4; i < 16; i++)
    EXPECT_EQ(buffer[i], 0) << i;
  memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(FileEEPROM_Read(&image, 100, buffer, 16), -2);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(FileEEPROM_Read(&image, 0xFFFFFFF0u, buffer, 16), -2);
  EXPECT_EQ(FileEEPROM_Read(&image, 10, buffer, 0), 0);
  EXPECT_EQ(FileEEPROM_Read(&image, 10, nullptr, 0), 0);
  EXPECT_EQ(FileEEPROM_Read(&image, 0, buffer, 16), 16);
  EXPECT_EQ(buffer[15], 16);

  // The file grown by someone else: the size is taken again before giving up.
  {
    FILE* other = fopen(PathOf("img.dat").c_str(), "ab");
    ASSERT_NE(other, nullptr);
    fputs("tail", other);
    fclose(other);
  }
  EXPECT_EQ(FileEEPROM_Read(&image, 100, buffer, 16), 4);
  EXPECT_EQ(std::string((char*)buffer, 4), "tail");
  EXPECT_EQ(image.size, 104u);
  FileEEPROM_Dispose(&image);
}

TEST_F(FileEEPROMTest, TruncatedImageReadsZerosNotGarbage)
{
  WriteFileText("img.dat", Bytes(64, 'A'));
  FileEEPROM image;
  ASSERT_EQ(FileEEPROM_Initialize(&image, "img.dat"), 0);
  // Cut behind the record's back (a power cut, another writer).
  ASSERT_EQ(truncate(PathOf("img.dat").c_str(), 20), 0);
  uint8_t buffer[32];
  memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(FileEEPROM_Read(&image, 10, buffer, 32), 10);
  EXPECT_EQ(std::string((char*)buffer, 10), Bytes(20, 'A').substr(10));
  for (int i = 10; i < 32; i++)
    EXPECT_EQ(buffer[i], 0);
  memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(FileEEPROM_Read(&image, 40, buffer, 8), 0);
  EXPECT_EQ(buffer[0], 0);
  // Reading works again after the end was met.
  EXPECT_EQ(FileEEPROM_Read(&image, 0, buffer, 4), 4);
  FileEEPROM_Dispose(&image);
}

TEST_F(FileEEPROMTest, FormatZeroesAndSyncs)
{
  WriteFileText("img.dat", Bytes(300, 'a'));
  FileEEPROM image;
  ASSERT_EQ(FileEEPROM_Initialize(&image, "img.dat"), 0);
  EXPECT_EQ(FileEEPROM_Format(&image, 10, 200), 0);
  EXPECT_EQ(s_Syncs, 1);
  EXPECT_EQ(image.size, 300u);
  std::string want = Bytes(300, 'a');
  want.replace(10, 200, std::string(200, '\0'));
  EXPECT_EQ(ReadFileText("img.dat"), want);
  EXPECT_EQ(FileEEPROM_Format(&image, 0, 1000), 0);
  EXPECT_EQ(image.size, 1000u);
  EXPECT_EQ(ReadFileText("img.dat"), std::string(1000, '\0'));

  g_FileEEPROM_Sync = FailingSync;
  EXPECT_EQ(FileEEPROM_Format(&image, 0, 10), -3);
  EXPECT_EQ(FileEEPROM_Flush(&image), -2);
  FileEEPROM_Dispose(&image);
}

TEST_F(FileEEPROMTest, SurvivesReopening)
{
  FileEEPROM image;
  ASSERT_EQ(FileEEPROM_Initialize(&image, "store.dat"), 1);
  for (uint32_t block = 0; block < 64; block++)
  {
    uint8_t bytes[64];
    for (int i = 0; i < 64; i++)
      bytes[i] = (uint8_t)(block ^ (uint32_t)i);
    // Out of order, leaving gaps that later writes fill.
    uint32_t at = ((block * 37) % 64) * 64;
    memset(bytes, (int)at / 64, 1);
    ASSERT_EQ(FileEEPROM_Write(&image, at, bytes, 64), 64);
  }
  EXPECT_EQ(image.size, 4096u);
  FileEEPROM_Dispose(&image);

  ASSERT_EQ(FileEEPROM_Initialize(&image, "store.dat"), 0);
  EXPECT_EQ(image.size, 4096u);
  for (uint32_t slot = 0; slot < 64; slot++)
  {
    uint8_t bytes[64];
    ASSERT_EQ(FileEEPROM_Read(&image, slot * 64, bytes, 64), 64);
    EXPECT_EQ(bytes[0], slot);
  }
  EXPECT_EQ(FileEEPROM_SetPosition(&image, 128), 0);
  EXPECT_EQ(image.position, 128u);
  FileEEPROM_Dispose(&image);
}
