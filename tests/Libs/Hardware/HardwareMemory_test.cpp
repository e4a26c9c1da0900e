#include "Libs/Hardware/HardwareMemory.h"

#include "HardwareImage.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/crc.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{

int s_Syncs = 0;
int CountingSync(int fd)
{
  s_Syncs++;
  return fsync(fd);
}

class HardwareMemoryTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    s_Syncs = 0;
    g_FileEEPROM_Sync = CountingSync;
  }
  void TearDown() override
  {
    HardwareMemory_Dispose(&m_Memory);
    FileEEPROM_Dispose(&m_Image.eeprom);
    g_FileEEPROM_Sync = fdatasync;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void Open(uint32_t size)
  {
    ASSERT_GE(FileEEPROM_Initialize(&m_Image.eeprom, "hardware.dat"), 0);
    HardwareMemory_Initialize(&m_Memory, &m_Image, size, TestImage_Read, TestImage_Write);
  }
  // A block as it lies on disk, with a correct CRC unless told otherwise.
  void PutRawBlock(uint16_t block, uint16_t magic, uint8_t flags, uint8_t fill, int32_t crc = -1)
  {
    std::vector<uint8_t> bytes = ReadImageBytes(PathOf("hardware.dat"));
    bytes.resize(std::max<size_t>(bytes.size(), (block + 1u) * 64u));
    uint8_t* b = bytes.data() + block * 64u;
    b[0] = (uint8_t)(magic >> 8);
    b[1] = (uint8_t)magic;
    b[2] = flags;
    memset(b + 3, fill, 59);
    uint16_t value = crc >= 0 ? (uint16_t)crc : crc16(1337, b, 62);
    b[62] = (uint8_t)(value >> 8);
    b[63] = (uint8_t)value;
    WriteImageBytes(PathOf("hardware.dat"), bytes);
  }
  void MarkAllInUse()
  {
    for (uint16_t block = 0; block < m_Memory.blockCount; block++)
    {
      HardwareMemory_GetWriteBuffer(&m_Memory)[0] = (uint8_t)block;
      ASSERT_EQ(HardwareMemory_WriteBlock(&m_Memory, block), 0);
    }
  }

  TestImage m_Image;
  HardwareMemory m_Memory = {};
};

} // namespace

TEST_F(HardwareMemoryTest, BlockCountFollowsSize)
{
  Open(32768);
  EXPECT_EQ(m_Memory.blockCount, 512u);
  EXPECT_EQ(m_Memory.size, 32768u);
  HardwareMemory small;
  HardwareMemory_Initialize(&small, nullptr, 100, TestImage_Read, TestImage_Write);
  EXPECT_EQ(small.blockCount, 1u);

  HardwareMemory* allocated = nullptr;
  ASSERT_EQ(HardwareMemory_InitializePtr(&m_Image, 640, TestImage_Read, TestImage_Write, &allocated), 0);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(allocated->blockCount, 10u);
  EXPECT_EQ(allocated->context, &m_Image);
  HardwareMemory_DisposePtr(&allocated);
  EXPECT_EQ(allocated, nullptr);
  HardwareMemory_DisposePtr(&allocated);

  HardwareMemory_Dispose(&small);
  EXPECT_EQ(small.blockCount, 0u);
  EXPECT_EQ(small.read, nullptr);
}

TEST_F(HardwareMemoryTest, FormatWritesClearedBlocksFlushedNotSynced)
{
  Open(32768);
  EXPECT_EQ(HardwareMemory_Format(&m_Memory), 0);
  EXPECT_EQ(s_Syncs, 0);
  std::vector<uint8_t> bytes = ReadImageBytes(PathOf("hardware.dat"));
  ASSERT_EQ(bytes.size(), 32768u);
  for (uint32_t block = 0; block < 512; block += 73)
  {
    const uint8_t* b = bytes.data() + block * 64;
    EXPECT_EQ(b[0], 'V');
    EXPECT_EQ(b[1], 'C');
    EXPECT_EQ(b[2], 0x40);
    for (int i = 3; i < 62; i++)
      EXPECT_EQ(b[i], 0) << i;
    // The cleared block's CRC is 9: only the bits of 1337 survive.
    EXPECT_EQ(b[62], 0x00);
    EXPECT_EQ(b[63], 0x09);
  }
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 0, nullptr), -7);
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 511, nullptr), -7);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m_Memory), 512u);
}

TEST_F(HardwareMemoryTest, WrittenBlockReadsBackAfterReopen)
{
  Open(32768);
  HardwareMemory_Format(&m_Memory);
  uint8_t* payload = HardwareMemory_GetWriteBuffer(&m_Memory);
  for (int i = 0; i < 59; i++)
    payload[i] = (uint8_t)(i * 3 + 1);
  ASSERT_EQ(HardwareMemory_WriteBlock(&m_Memory, 7), 0);
  EXPECT_EQ(s_Syncs, 0);

  // On disk already (flushed), before anything is closed.
  std::vector<uint8_t> bytes = ReadImageBytes(PathOf("hardware.dat"));
  ASSERT_GE(bytes.size(), 8u * 64);
  const uint8_t* b = bytes.data() + 7 * 64;
  EXPECT_EQ(b[0], 0x56);
  EXPECT_EQ(b[1], 0x43);
  EXPECT_EQ(b[2], 0x60);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(b[61], 58 * 3 + 1);
  uint16_t stored = (uint16_t)(b[62] << 8 | b[63]);
  EXPECT_EQ(stored, crc16(1337, b, 62));
  EXPECT_EQ(stored & ~0x0539, 0);

  HardwareMemory_Dispose(&m_Memory);
  FileEEPROM_Dispose(&m_Image.eeprom);
  Open(32768);
  uint8_t* read = nullptr;
  ASSERT_EQ(HardwareMemory_ReadBlock(&m_Memory, 7, &read), 0);
  for (int i = 0; i < 59; i++)
    ASSERT_EQ(read[i], (uint8_t)(i * 3 + 1));
  HardwareMemory_Header* header = HardwareMemory_ReadBlockHeader(&m_Memory, 7);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->magic, 0x5643);
  EXPECT_EQ(header->flags, 0x60);

  // The one block buffer: the earlier payload pointer now shows the other block.
  HardwareMemory_ClearBlock(&m_Memory, 8);
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 8, nullptr), -7);
  EXPECT_EQ(read[0], 0);
}

TEST_F(HardwareMemoryTest, ReadChecksInOrder)
{
  Open(64 * 16);
  struct
  {
    uint16_t magic;
    uint8_t flags;
    int32_t crc; // -1: correct
    int32_t want;
  } cases[] = {
    {0x5643, 0x60, -1, 0},       {0x5643, 0x40, -1, -7},     {0x5643, 0x00, -1, -4},
    {0x5643, 0x80, -1, -4},      {0x5643, 0xC0, -1, -4},     {0x5643, 0xE0, -1, -4},
    {0x5643, 0x70, -1, -8},      {0x5643, 0x50, -1, -8},     {0x5643, 0x6F, -1, 0},
    {0x4356, 0x60, -1, -5},      {0x0000, 0x80, -1, -5},     {0x5643, 0x60, 0x0800, -3},
    {0x5643, 0x80, 0xFFFF, -3},
  };
  uint16_t block = 0;
  for (const auto& c : cases)
    PutRawBlock(block++, c.magic, c.flags, 0xA5, c.crc);
  // The image file grew under the store; reopen so the sizes agree.
  FileEEPROM_Dispose(&m_Image.eeprom);
  ASSERT_EQ(FileEEPROM_Initialize(&m_Image.eeprom, "hardware.dat"), 0);
  block = 0;
  for (const auto& c : cases)
  {
    EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, block, nullptr), c.want)
      << "magic " << c.magic << " flags " << (int)c.flags;
    block++;
  }

  // A correct CRC with the bit 0x0800 set can never come out of crc16 with 1337.
  PutRawBlock(0, 0x5643, 0x60, 0x11);
  CorruptImageByte(PathOf("hardware.dat"), 30);
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 0, nullptr), -3);

  int before = m_Image.reads;
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 16, nullptr), -6);
  EXPECT_EQ(m_Image.reads, before);

  // Past the end of the file: the byte store cannot give the bytes.
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 15, nullptr), -1);
  m_Image.failReads = true;
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 1, nullptr), -1);
  errno = 0;
  EXPECT_EQ(HardwareMemory_ReadBlockHeader(&m_Memory, 1), nullptr);
  EXPECT_EQ(errno, -1);
}

TEST_F(HardwareMemoryTest, AllZeroImageIsUnreadableYetFree)
{
  WriteImageBytes(PathOf("hardware.dat"), std::vector<uint8_t>(64 * 8, 0));
  Open(64 * 8);
  for (uint16_t block = 0; block < 8; block++)
    EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, block, nullptr), -3);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m_Memory), 8u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, 0), 1);
}

TEST_F(HardwareMemoryTest, FreeBlockSearchWrapsAndNeverGivesBlockZero)
{
  Open(64 * 16);
  MarkAllInUse();
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m_Memory), 0u);

  int before = m_Image.reads;
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, 5), 0);
  EXPECT_EQ(m_Image.reads - before, 15); // blocks 5..15 and 1..4, each once

  ASSERT_EQ(HardwareMemory_ClearBlock(&m_Memory, 0), 0);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, 0), 0);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m_Memory), 1u);

  ASSERT_EQ(HardwareMemory_ClearBlock(&m_Memory, 1), 0);
  struct
  {
    uint16_t start;
    uint16_t want;
  } cases[] = {{0, 1}, {1, 1}, {5, 1}, {15, 1}, {16, 1}, {60000, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, c.start), c.want) << c.start;

  // Searching from the block the caller stands on continues after it.
  ASSERT_EQ(HardwareMemory_ClearBlock(&m_Memory, 9), 0);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, 5), 9);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, 10), 1);

  // A blocked block is neither readable nor free.
  PutRawBlock(9, 0x5643, 0x50, 0);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, 5), 1);
}

TEST_F(HardwareMemoryTest, UnreadableHeadersAreSkipped)
{
  Open(64 * 16);
  MarkAllInUse();
  FileEEPROM_Dispose(&m_Image.eeprom);
  std::vector<uint8_t> bytes = ReadImageBytes(PathOf("hardware.dat"));
  bytes.resize(64 * 10);
  WriteImageBytes(PathOf("hardware.dat"), bytes);
  ASSERT_EQ(FileEEPROM_Initialize(&m_Image.eeprom, "hardware.dat"), 0);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m_Memory, 3), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "HardwareMemory_ReadBlockHeader: -1"));
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m_Memory), 0u);
}

TEST_F(HardwareMemoryTest, WriteFailures)
{
  Open(64 * 16);
  m_Image.failWrites = true;
  int reads = m_Image.reads;
  EXPECT_EQ(HardwareMemory_WriteBlock(&m_Memory, 2), -2);
  EXPECT_EQ(m_Image.reads, reads); // no read-back
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "_HardwareMemory->m_Write: -7"));
  EXPECT_EQ(HardwareMemory_ClearBlock(&m_Memory, 2), -2);
  EXPECT_EQ(HardwareMemory_Format(&m_Memory), 0);

  m_Image.failWrites = false;
  m_Image.dropWrites = true;
  EXPECT_EQ(HardwareMemory_WriteBlock(&m_Memory, 2), -10);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "HardwareMemory_ReadBlock(VERIFY): -1"));
  EXPECT_EQ(HardwareMemory_ClearBlock(&m_Memory, 2), 0);

  // Dropped over an older valid block: the read-back succeeds but shows the old bytes.
  m_Image.dropWrites = false;
  HardwareMemory_Format(&m_Memory);
  HardwareMemory_GetWriteBuffer(&m_Memory)[0] = 1;
  ASSERT_EQ(HardwareMemory_WriteBlock(&m_Memory, 2), 0);
  m_Image.dropWrites = true;
  HardwareMemory_GetWriteBuffer(&m_Memory)[0] = 2;
  EXPECT_EQ(HardwareMemory_WriteBlock(&m_Memory, 2), -10);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "HardwareMemory_WriteBlock(VERIFY): block 2 differs"));
  uint8_t* payload = nullptr;
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 2, &payload), 0);
  EXPECT_EQ(payload[0], 1);

  // A block past the store never reaches the byte store.
  m_Image.dropWrites = false;
  int writes = m_Image.writes;
  EXPECT_EQ(HardwareMemory_WriteBlock(&m_Memory, 16), -2);
  EXPECT_EQ(HardwareMemory_ClearBlock(&m_Memory, 400), -2);
  EXPECT_EQ(m_Image.writes, writes);
  EXPECT_EQ(ReadImageBytes(PathOf("hardware.dat")).size(), 16u * 64);
}
