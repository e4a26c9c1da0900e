#include "Libs/Hardware/HWFS/HWFS.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/Hardware/HardwareImage.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{

const uint32_t s_ImageSize = 32768;
const uint32_t s_FreshFreeBlocks = 469;

class HWFSTest : public TempDirTest
{
public:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    ASSERT_EQ(Mount(), 0);
  }
  void TearDown() override
  {
    Unmount();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  int32_t Mount(uint32_t size = s_ImageSize)
  {
    FilesLoggedLines().clear();
    FileEEPROM_Initialize(&m_Image.eeprom, "hardware.dat");
    HardwareMemory_Initialize(&m_Memory, &m_Image, size, TestImage_Read, TestImage_Write);
    return HWFS_Initialize(&m_Fs, &m_Memory);
  }
  void Unmount()
  {
    HWFS_Dispose(&m_Fs);
    HardwareMemory_Dispose(&m_Memory);
    FileEEPROM_Dispose(&m_Image.eeprom);
  }
  int32_t Remount()
  {
    Unmount();
    return Mount();
  }
  std::string Image()
  {
    return PathOf("hardware.dat");
  }
  std::vector<uint8_t> Payload(uint16_t block)
  {
    std::vector<uint8_t> bytes = ReadImageBytes(Image());
    if (bytes.size() < (block + 1u) * 64u)
      return {};
    return std::vector<uint8_t>(bytes.begin() + block * 64 + 3, bytes.begin() + block * 64 + 62);
  }
  uint32_t FreeBlocks()
  {
    return HardwareMemory_CountFreeBlocks(&m_Memory);
  }
  int32_t Index(const char* path)
  {
    return HWFS_TableFindPath(&m_Fs, 0, path, 0, 0);
  }
  std::vector<uint8_t> Pattern(size_t count, uint8_t seed)
  {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++)
      bytes[i] = (uint8_t)(seed + i * 7 + i / 251);
    return bytes;
  }
  void WriteWhole(const char* path, const std::vector<uint8_t>& bytes)
  {
    int32_t h = HWFS_Open(&m_Fs, path, "w");
    ASSERT_GE(h, 0) << HWFS_Error_String[errno];
    ASSERT_EQ(HWFS_Write(&m_Fs, h, bytes.data(), (uint32_t)bytes.size()), 0) << HWFS_Error_String[errno];
    HWFS_Close(&m_Fs, h);
  }
  std::vector<uint8_t> ReadWhole(const char* path)
  {
    int32_t h = HWFS_Open(&m_Fs, path, "r");
    if (h < 0)
      return {};
    std::vector<uint8_t> bytes(HWFS_GetSize(&m_Fs, h));
    int32_t n = bytes.empty() ? 0 : HWFS_Read(&m_Fs, h, bytes.data(), (uint32_t)bytes.size());
    HWFS_Close(&m_Fs, h);
    if (n < 0)
      return {};
    bytes.resize((size_t)n);
    return bytes;
  }
  // The chain of a file as block numbers.
  std::vector<uint16_t> Chain(const char* path)
  {
    std::vector<uint16_t> blocks;
    int32_t h = HWFS_Open(&m_Fs, path, "r");
    for (uint32_t i = 0; h >= 0; i++)
    {
      uint16_t block = HWFS_GetBlockByIndex(&m_Fs, h, i, 0);
      if (block == 0)
        break;
      blocks.push_back(block);
    }
    HWFS_Close(&m_Fs, h);
    return blocks;
  }
  // Rewrites a block's payload with a valid CRC, the way only a damaged or foreign image would hold it.
  void PatchBlock(uint16_t block, const std::function<void(uint8_t*)>& change)
  {
    uint8_t* payload = nullptr;
    ASSERT_EQ(HardwareMemory_ReadBlock(&m_Memory, block, &payload), 0);
    uint8_t copy[59];
    memcpy(copy, payload, sizeof copy);
    change(copy);
    memcpy(HardwareMemory_GetWriteBuffer(&m_Memory), copy, sizeof copy);
    ASSERT_EQ(HardwareMemory_WriteBlock(&m_Memory, block), 0);
  }
  void PatchEntry(int32_t index, const std::function<void(uint8_t*)>& change)
  {
    PatchBlock((uint16_t)(1 + index / 3), [&](uint8_t* payload) { change(payload + (index % 3) * 17); });
  }

  TestImage m_Image;
  HardwareMemory m_Memory = {};
  HWFS m_Fs;
};

void PutU16(uint8_t* at, uint16_t value)
{
  at[0] = (uint8_t)(value >> 8);
  at[1] = (uint8_t)value;
}
void PutU32(uint8_t* at, uint32_t value)
{
  for (int i = 0; i < 4; i++)
    at[i] = (uint8_t)(value >> (24 - 8 * i));
}

} // namespace

TEST(HWFSErrors, TextsByNumber)
{
  const char* want[] = {"OK",
                        "General error",
                        "Out of table",
                        "No such file or directory",
                        "Out of space",
                        "Name too long",
                        "Invalid mode",
                        "Invalid path",
                        "Invalid parent",
                        "Out of memory",
                        "IO write error",
                        "IO read error",
                        "Unknown block version",
                        "Wrong sanity bytes",
                        "File already open",
                        "Invalid operation",
                        "Invalid block type",
                        "End of file",
                        "Start of file",
                        "Root not found",
                        "Too many files",
                        "Index out of range"};
  static_assert(sizeof want / sizeof want[0] == HWFS_ERROR_COUNT);
  for (int i = 0; i < HWFS_ERROR_COUNT; i++)
    EXPECT_STREQ(HWFS_Error_String[i], want[i]) << i;
}

TEST_F(HWFSTest, EmptyImageIsFormatted)
{
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "HWFS_ReadStartBlock: General error, formatting"));
  EXPECT_EQ(ReadImageBytes(Image()).size(), 32768u);

  std::vector<uint8_t> start = Payload(0);
  std::vector<uint8_t> wantStart(59, 0);
  memcpy(wantStart.data(), "\x01VORO", 5);
  EXPECT_EQ(start, wantStart);

  std::vector<uint8_t> table = Payload(1);
  std::vector<uint8_t> wantTable(59, 0);
  memcpy(wantTable.data(), "\x01\x00\x00\x00\x00\x2F", 6);
  EXPECT_EQ(table, wantTable);
  for (uint16_t block = 2; block <= 42; block++)
    EXPECT_EQ(Payload(block), std::vector<uint8_t>(59, 0)) << block;
  std::vector<uint8_t> bytes = ReadImageBytes(Image());
  EXPECT_EQ(bytes[2 + 42 * 64], 0x60); // table blocks are in use
  EXPECT_EQ(bytes[2 + 43 * 64], 0x40);

  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks);
  EXPECT_EQ(m_Fs.entries[0].type, HWFS_TYPE_DIRECTORY);
  EXPECT_STREQ(m_Fs.entries[0].name, "/");
  for (int i = 1; i < HWFS_ENTRY_COUNT; i++)
    EXPECT_EQ(m_Fs.entries[i].type, HWFS_TYPE_FREE);

  // A valid image is kept as it is.
  ASSERT_EQ(Remount(), 0);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_WRN, "formatting"));
}

TEST_F(HWFSTest, FilesSurviveReopening)
{
  ASSERT_EQ(HWFS_MakeDir(&m_Fs, "/PIO"), 0);
  std::vector<uint8_t> pio = Pattern(300, 3), device = Pattern(10, 9);
  WriteWhole("/PIO/3.pio", pio);
  WriteWhole("/device", device);

  ASSERT_EQ(Remount(), 0);
  EXPECT_EQ(ReadWhole("/PIO/3.pio"), pio);
  EXPECT_EQ(ReadWhole("PIO/3.pio"), pio);
  EXPECT_EQ(ReadWhole("/device"), device);
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks - 6 - 1);

  int32_t h = HWFS_Open(&m_Fs, "//PIO//3.pio", "r");
  ASSERT_GE(h, 0);
  EXPECT_STREQ(HWFS_GetPath(&m_Fs, h), "/PIO/3.pio");
  EXPECT_STREQ(HWFS_GetParentPath(&m_Fs, h), "/PIO");
  EXPECT_STREQ(HWFS_GetName(&m_Fs, h), "3.pio");
  EXPECT_EQ(HWFS_IsRoot(&m_Fs, h), 0);
  EXPECT_EQ(HWFS_GetStartBlock(&m_Fs, h), Chain("/PIO/3.pio").at(0));
  EXPECT_STREQ(HWFS_GetPathFromTableIndex(&m_Fs, 0), "/");
  HWFS_Close(&m_Fs, h);
}

TEST_F(HWFSTest, InvalidStartBlockFormats)
{
  struct
  {
    const char* name;
    std::function<void(HWFSTest*)> damage;
    const char* logged;
  } cases[] = {
    {"version", [](HWFSTest* t) { t->PatchBlock(0, [](uint8_t* p) { p[0] = 2; }); }, "Unknown block version"},
    {"magic", [](HWFSTest* t) { t->PatchBlock(0, [](uint8_t* p) { p[4] = 'A'; }); }, "Wrong sanity bytes"},
    {"crc", [](HWFSTest* t) { CorruptImageByte(t->Image(), 20); }, "General error"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    WriteWhole("/keep", Pattern(80, 1));
    c.damage(this);
    ASSERT_EQ(Remount(), 0);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, std::string("HWFS_ReadStartBlock: ") + c.logged));
    EXPECT_EQ(Index("/keep"), -1);
    EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks);
    EXPECT_EQ(Payload(0)[0], 1);
  }
}

TEST_F(HWFSTest, NamesUpToEightCharacters)
{
  int32_t index = HWFS_Make(&m_Fs, 0, "1234.pio", 0);
  ASSERT_EQ(index, 1);
  EXPECT_STREQ(m_Fs.entries[1].name, "1234.pio");
  EXPECT_EQ(m_Fs.entries[1].type, HWFS_TYPE_FILE);
  std::vector<uint8_t> table = Payload(1);
  // Entry 1 starts at 17: type, parent, first block, the name with no terminator, then the size.
  EXPECT_EQ(table[17], 2);
  EXPECT_EQ(std::string(table.begin() + 17 + 5, table.begin() + 17 + 13), "1234.pio");
  EXPECT_EQ(table[17 + 13], 0);
  ASSERT_EQ(Remount(), 0);
  EXPECT_EQ(Index("/1234.pio"), 1);

  errno = 0;
  EXPECT_EQ(HWFS_Make(&m_Fs, 0, "123456789", 0), -2);
  EXPECT_EQ(errno, HWFS_ERROR_NAME_TOO_LONG);
  errno = 0;
  EXPECT_EQ(HWFS_Open(&m_Fs, "/123456789", "w"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_NAME_TOO_LONG);
  // The bad component is found before any of the path is made.
  EXPECT_EQ(HWFS_MakeDir(&m_Fs, "/dir/abcdefghi/x"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_NAME_TOO_LONG);
  EXPECT_EQ(Index("/dir"), -1);

  errno = 0;
  EXPECT_EQ(HWFS_Make(&m_Fs, -1, "x", 0), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_PARENT);
  EXPECT_EQ(HWFS_Make(&m_Fs, HWFS_ENTRY_COUNT, "x", 0), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_PARENT);
}

TEST_F(HWFSTest, PathResolution)
{
  ASSERT_EQ(HWFS_MakeDir(&m_Fs, "/a/b"), 0);
  int32_t a = Index("/a"), b = Index("/a/b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(m_Fs.entries[b].type, HWFS_TYPE_DIRECTORY);
  EXPECT_EQ(m_Fs.entries[b].parent, a);

  struct
  {
    const char* path;
    int32_t want;
    int32_t error;
  } cases[] = {
    {"/", 0, 0},      {"a//b/", b, 0},  {"/a/b", b, 0},
    {"//a//b", b, 0}, {"a", a, 0},      {"", -1, HWFS_ERROR_INVALID_PATH},
    {"/A/b", -1, HWFS_ERROR_NO_SUCH_FILE}, {"/a/c", -1, HWFS_ERROR_NO_SUCH_FILE},
  };
  for (const auto& c : cases)
  {
    errno = 0;
    EXPECT_EQ(Index(c.path), c.want) << c.path;
    if (c.want < 0)
    {
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
  errno = 0;
  EXPECT_EQ(HWFS_TableFindPath(&m_Fs, 0, nullptr, 0, 0), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_PATH);
  EXPECT_EQ(HWFS_TableFindPath(&m_Fs, a, "b", 0, 0), b);
  EXPECT_EQ(HWFS_TableFindName(&m_Fs, a, "b"), b);
  EXPECT_EQ(HWFS_TableFindName(&m_Fs, 0, "b"), -1);

  // A component followed by "/" is made a directory; the last one as the flag says.
  int32_t y = HWFS_TableFindPath(&m_Fs, 0, "x/y", 1, 0);
  ASSERT_GT(y, 0);
  EXPECT_EQ(m_Fs.entries[y].type, HWFS_TYPE_FILE);
  EXPECT_EQ(m_Fs.entries[Index("/x")].type, HWFS_TYPE_DIRECTORY);
  EXPECT_EQ(HWFS_MakeDir(&m_Fs, "/a/b"), 0); // already there
  EXPECT_STREQ(HWFS_GetPathFromTableIndex(&m_Fs, y), "/x/y");
}

TEST_F(HWFSTest, TableFull)
{
  for (int i = 0; i < 125; i++)
    ASSERT_GT(HWFS_Make(&m_Fs, 0, ("f" + std::to_string(i)).c_str(), 0), 0) << i;
  std::vector<uint8_t> before = ReadImageBytes(Image());
  errno = 0;
  EXPECT_EQ(HWFS_Make(&m_Fs, 0, "more", 0), -3);
  EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_TABLE);
  EXPECT_EQ(HWFS_Open(&m_Fs, "/more", "w"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_TABLE);
  EXPECT_EQ(ReadImageBytes(Image()), before);
  ASSERT_EQ(Remount(), 0);
  EXPECT_EQ(Index("/f124"), 125);
}

TEST_F(HWFSTest, HandlesAndModes)
{
  std::vector<int32_t> handles;
  for (int i = 0; i < 16; i++)
  {
    int32_t h = HWFS_Open(&m_Fs, ("/f" + std::to_string(i)).c_str(), "w");
    ASSERT_EQ(h, 15 - i);
    handles.push_back(h);
  }
  errno = 0;
  EXPECT_EQ(HWFS_Open(&m_Fs, "/f0", "r"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_TOO_MANY_FILES);
  EXPECT_EQ(HWFS_Open(&m_Fs, "/", "d"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_TOO_MANY_FILES);

  EXPECT_EQ(HWFS_Close(&m_Fs, 16), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(HWFS_Close(&m_Fs, -1), -1);
  for (int32_t h : handles)
    EXPECT_EQ(HWFS_Close(&m_Fs, h), 0);
  EXPECT_EQ(HWFS_Close(&m_Fs, 3), 0); // already free

  struct
  {
    const char* mode;
    int32_t error; // 0: opens
  } modes[] = {{"x", HWFS_ERROR_INVALID_MODE}, {"", HWFS_ERROR_INVALID_MODE}, {"rb", 0}, {"r+", 0}};
  for (const auto& m : modes)
  {
    errno = 0;
    int32_t h = HWFS_Open(&m_Fs, "/f0", m.mode);
    if (m.error == 0)
    {
      EXPECT_EQ(h, 15) << m.mode;
      HWFS_Close(&m_Fs, h);
    }
    else
    {
      EXPECT_EQ(h, -1) << m.mode;
      EXPECT_EQ(errno, m.error) << m.mode;
    }
  }
  errno = 0;
  EXPECT_EQ(HWFS_Open(&m_Fs, "/missing", "r"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_NO_SUCH_FILE);
  EXPECT_EQ(Index("/missing"), -1);

  // Operations on a free handle are refused rather than reaching past the table.
  errno = 0;
  uint8_t byte = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, 4, &byte, 1), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(HWFS_Write(&m_Fs, 4, &byte, 1), -1);
  EXPECT_EQ(HWFS_Seek(&m_Fs, 4, 1), -1);
  EXPECT_EQ(HWFS_Delete(&m_Fs, 4), -1);
  EXPECT_EQ(HWFS_GetSize(&m_Fs, 4), 0u);
  EXPECT_STREQ(HWFS_GetPath(&m_Fs, 40), "");
}

TEST_F(HWFSTest, OneWriterManyReaders)
{
  WriteWhole("/f", Pattern(5, 0));
  int32_t writer = HWFS_Open(&m_Fs, "/f", "w");
  ASSERT_GE(writer, 0);
  errno = 0;
  EXPECT_EQ(HWFS_Open(&m_Fs, "/f", "w"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_ALREADY_OPEN);
  EXPECT_EQ(HWFS_Open(&m_Fs, "/f", "a"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_ALREADY_OPEN);
  int32_t reader = HWFS_Open(&m_Fs, "/f", "r");
  EXPECT_GE(reader, 0);
  HWFS_Close(&m_Fs, writer);
  writer = HWFS_Open(&m_Fs, "/f", "w");
  EXPECT_GE(writer, 0);
}

TEST_F(HWFSTest, DataBlocksFillAndLink)
{
  int32_t h = HWFS_Open(&m_Fs, "/f", "w");
  ASSERT_GE(h, 0);
  EXPECT_EQ(HWFS_GetSize(&m_Fs, h), 0u);
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks - 1);
  std::vector<uint8_t> data = Pattern(57, 5);
  ASSERT_EQ(HWFS_Write(&m_Fs, h, data.data(), 56), 0);
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks - 1);
  uint16_t first = HWFS_GetStartBlock(&m_Fs, h);
  std::vector<uint8_t> payload = Payload(first);
  EXPECT_EQ(payload[0], 3);
  EXPECT_EQ(payload[1], 0);
  EXPECT_EQ(payload[2], 0);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 56, payload.begin() + 3));

  ASSERT_EQ(HWFS_Write(&m_Fs, h, data.data() + 56, 1), 0);
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks - 2);
  payload = Payload(first);
  uint16_t second = (uint16_t)(payload[1] << 8 | payload[2]);
  EXPECT_GT(second, first); // allocation continues after the current block
  EXPECT_EQ(Payload(second)[3], data[56]);
  EXPECT_EQ(HWFS_GetSize(&m_Fs, h), 57u);
  EXPECT_EQ(HWFS_GetOffset(&m_Fs, h), 57u);

  uint8_t buffer[100];
  errno = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer, 10), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
  HWFS_Close(&m_Fs, h);

  h = HWFS_Open(&m_Fs, "/f", "r");
  errno = 0;
  EXPECT_EQ(HWFS_Write(&m_Fs, h, buffer, 1), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
  // Asking for more than the file holds gives the file.
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer, sizeof buffer), 57);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer));
  errno = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer, 1), -1);
  EXPECT_EQ(errno, HWFS_ERROR_END_OF_FILE);
  EXPECT_EQ(HWFS_Seek(&m_Fs, h, -2), 0);
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer, 5), 2);
  EXPECT_EQ(buffer[0], data[55]);
  EXPECT_EQ(buffer[1], data[56]);

  int32_t dir = HWFS_Open(&m_Fs, "/", "d");
  errno = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, dir, buffer, 1), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
  EXPECT_EQ(HWFS_IsRoot(&m_Fs, dir), 1);
}

TEST_F(HWFSTest, SeekStaysInsideTheFile)
{
  WriteWhole("/f", Pattern(20, 0));
  int32_t h = HWFS_Open(&m_Fs, "/f", "r");
  struct
  {
    int32_t distance;
    int32_t want;
    uint32_t offset;
  } steps[] = {{15, 0, 15}, {10, -1, 20}, {-20, 0, 0}, {20, 0, 20}, {-5, 0, 15}, {-16, -1, 20}, {-1, 0, 19}};
  for (const auto& s : steps)
  {
    errno = 99;
    EXPECT_EQ(HWFS_Seek(&m_Fs, h, s.distance), s.want) << s.distance;
    EXPECT_EQ(errno, s.want == 0 ? HWFS_ERROR_OK : HWFS_ERROR_END_OF_FILE);
    EXPECT_EQ(HWFS_GetOffset(&m_Fs, h), s.offset) << s.distance;
  }
  int32_t dir = HWFS_Open(&m_Fs, "/", "d");
  EXPECT_EQ(HWFS_Seek(&m_Fs, dir, 0), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
}

TEST_F(HWFSTest, ReopenForWritingStartsEmpty)
{
  WriteWhole("/f", Pattern(100, 0));
  std::vector<uint16_t> old = Chain("/f");
  ASSERT_EQ(old.size(), 2u);
  uint32_t free = FreeBlocks();
  int32_t h = HWFS_Open(&m_Fs, "/f", "w");
  ASSERT_GE(h, 0);
  EXPECT_EQ(HWFS_GetSize(&m_Fs, h), 0u);
  EXPECT_EQ(FreeBlocks(), free + 1);
  std::vector<uint8_t> empty(59, 0);
  empty[0] = 3;
  EXPECT_EQ(Payload(HWFS_GetStartBlock(&m_Fs, h)), empty);
  HWFS_Close(&m_Fs, h);
  ASSERT_EQ(Remount(), 0);
  EXPECT_EQ(ReadWhole("/f").size(), 0u);
}

TEST_F(HWFSTest, LongChainAcrossReopen)
{
  std::vector<uint8_t> data = Pattern(10000, 11);
  int32_t h = HWFS_Open(&m_Fs, "/long", "w");
  ASSERT_GE(h, 0);
  for (size_t done = 0, piece = 1; done < data.size(); done += piece, piece = piece % 97 + 1)
  {
    piece = std::min(piece, data.size() - done);
    ASSERT_EQ(HWFS_Write(&m_Fs, h, data.data() + done, (uint32_t)piece), 0) << done;
  }
  HWFS_Close(&m_Fs, h);
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks - (10000 + 55) / 56);

  ASSERT_EQ(Remount(), 0);
  h = HWFS_Open(&m_Fs, "/long", "r");
  ASSERT_EQ(HWFS_GetSize(&m_Fs, h), 10000u);
  std::vector<uint8_t> back;
  uint8_t buffer[13];
  int32_t n;
  while ((n = HWFS_Read(&m_Fs, h, buffer, sizeof buffer)) > 0)
    back.insert(back.end(), buffer, buffer + n);
  EXPECT_EQ(errno, HWFS_ERROR_END_OF_FILE);
  EXPECT_EQ(back, data);
  HWFS_Close(&m_Fs, h);

  // Appending continues at the end; overwriting in the middle keeps the size.
  h = HWFS_Open(&m_Fs, "/long", "a");
  EXPECT_EQ(HWFS_GetOffset(&m_Fs, h), 10000u);
  std::vector<uint8_t> tail = Pattern(100, 77);
  ASSERT_EQ(HWFS_Write(&m_Fs, h, tail.data(), 100), 0);
  ASSERT_EQ(HWFS_Seek(&m_Fs, h, -5000), 0);
  ASSERT_EQ(HWFS_Fill(&m_Fs, h, 0xEE, 130), 0);
  EXPECT_EQ(HWFS_GetSize(&m_Fs, h), 10100u);
  HWFS_Close(&m_Fs, h);
  data.insert(data.end(), tail.begin(), tail.end());
  std::fill(data.begin() + 5100, data.begin() + 5230, 0xEE);
  ASSERT_EQ(Remount(), 0);
  EXPECT_EQ(ReadWhole("/long"), data);
}

TEST_F(HWFSTest, FullImage)
{
  const uint32_t capacity = s_FreshFreeBlocks * 56;
  EXPECT_EQ(capacity, 26264u);
  int32_t h = HWFS_Open(&m_Fs, "/big", "w");
  ASSERT_EQ(HWFS_Fill(&m_Fs, h, 0xAB, capacity), 0);
  EXPECT_EQ(FreeBlocks(), 0u);
  uint8_t byte = 1;
  errno = 0;
  EXPECT_EQ(HWFS_Write(&m_Fs, h, &byte, 1), -1);
  EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_SPACE);
  EXPECT_EQ(HWFS_GetSize(&m_Fs, h), capacity); // the byte that found no room is not counted

  errno = 0;
  EXPECT_EQ(HWFS_Open(&m_Fs, "/other", "w"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_SPACE);
  EXPECT_EQ(HWFS_Open(&m_Fs, "/other", "r"), 14); // made, and its handle was given back

  std::vector<uint8_t> back = ReadWhole("/big");
  HWFS_Close(&m_Fs, 14);
  ASSERT_EQ(back.size(), capacity); // the chain ends where the data does
  EXPECT_EQ(back.back(), 0xAB);

  EXPECT_EQ(HWFS_Delete(&m_Fs, h), 0);
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks);
  EXPECT_EQ(Index("/big"), -1);
  WriteWhole("/other", Pattern(300, 0));
  EXPECT_EQ(ReadWhole("/other"), Pattern(300, 0));
}

TEST_F(HWFSTest, BadCrcInsideAChain)
{
  std::vector<uint8_t> data = Pattern(200, 4);
  WriteWhole("/f", data);
  std::vector<uint16_t> chain = Chain("/f");
  ASSERT_EQ(chain.size(), 4u);
  Unmount();
  CorruptImageByte(Image(), chain[2] * 64u + 20);
  ASSERT_EQ(Mount(), 0);

  int32_t h = HWFS_Open(&m_Fs, "/f", "r");
  std::vector<uint8_t> buffer(200);
  errno = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), 200), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_READ);
  ASSERT_EQ(HWFS_Seek(&m_Fs, h, -(int32_t)HWFS_GetOffset(&m_Fs, h)), 0);
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), 112), 112);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 112, buffer.begin()));
  ASSERT_EQ(HWFS_Seek(&m_Fs, h, 60), 0);
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), 10), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_READ);
  HWFS_Close(&m_Fs, h);

  // Writing through the damaged block rewrites it as an empty linked block.
  h = HWFS_Open(&m_Fs, "/f", "a");
  ASSERT_EQ(HWFS_Seek(&m_Fs, h, -30), 0);
  EXPECT_EQ(HWFS_Write(&m_Fs, h, data.data(), 30), 0);
  HWFS_Close(&m_Fs, h);

  // Rewriting the file from empty gets past the damage.
  WriteWhole("/f", data);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "HWFS_TruncateFileBlocks(/f)") ||
              FilesLogged(VLOG_LEVEL_DBG, "HardwareMemory_ReadBlock"));
  ASSERT_EQ(Remount(), 0);
  EXPECT_EQ(ReadWhole("/f"), data);
}

TEST_F(HWFSTest, BadCrcInATableBlock)
{
  WriteWhole("/a", Pattern(10, 1));
  WriteWhole("/b", Pattern(10, 2));
  WriteWhole("/c", Pattern(10, 3));
  ASSERT_EQ(Index("/c"), 3);
  Unmount();
  CorruptImageByte(Image(), 64 + 30);
  ASSERT_EQ(Mount(), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "HWFS_ReadTableBlock(0): -3"));
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_WRN, "formatting"));
  EXPECT_EQ(Index("/a"), -1);
  EXPECT_EQ(Index("/b"), -1);
  EXPECT_EQ(ReadWhole("/c"), Pattern(10, 3));
  EXPECT_EQ(m_Fs.entries[0].type, HWFS_TYPE_DIRECTORY);
  uint8_t* payload = nullptr;
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 1, &payload), 0); // written back
  EXPECT_EQ(HWFS_Make(&m_Fs, 0, "new", 0), 1);
}

TEST_F(HWFSTest, TruncatedImage)
{
  WriteWhole("/small", Pattern(40, 1));
  WriteWhole("/big", Pattern(2000, 2));
  std::vector<uint16_t> chain = Chain("/big");
  ASSERT_GT(chain.size(), 10u);
  Unmount();
  std::vector<uint8_t> bytes = ReadImageBytes(Image());
  bytes.resize(chain[5] * 64u + 30);
  WriteImageBytes(Image(), bytes);

  ASSERT_EQ(Mount(), 0);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_WRN, "formatting"));
  EXPECT_EQ(ReadWhole("/small"), Pattern(40, 1));
  int32_t h = HWFS_Open(&m_Fs, "/big", "r");
  std::vector<uint8_t> buffer(2000);
  errno = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), 2000), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_READ);
  HWFS_Seek(&m_Fs, h, -(int32_t)HWFS_GetOffset(&m_Fs, h));
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), 5 * 56), 5 * 56);
  HWFS_Close(&m_Fs, h);

  // Cut inside the table: the start block holds, the table blocks are rewritten empty.
  Unmount();
  bytes.resize(100);
  WriteImageBytes(Image(), bytes);
  ASSERT_EQ(Mount(), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "HWFS_ReadTableBlock(0): -1"));
  EXPECT_EQ(Index("/small"), -1);
  EXPECT_EQ(Index("/"), 0);
  EXPECT_EQ(m_Fs.entries[0].type, HWFS_TYPE_DIRECTORY);
  EXPECT_EQ(ReadImageBytes(Image()).size(), 43u * 64);

  // Cut inside the start block: formatted.
  Unmount();
  bytes.resize(30);
  WriteImageBytes(Image(), bytes);
  ASSERT_EQ(Mount(), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "General error"));
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks);
}

TEST_F(HWFSTest, Delete)
{
  WriteWhole("/f", Pattern(200, 0));
  int32_t reader = HWFS_Open(&m_Fs, "/f", "r");
  errno = 0;
  EXPECT_EQ(HWFS_Delete(&m_Fs, reader), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
  int32_t writer = HWFS_Open(&m_Fs, "/f", "a");
  EXPECT_EQ(HWFS_Delete(&m_Fs, writer), 0);
  EXPECT_EQ(FreeBlocks(), s_FreshFreeBlocks);
  EXPECT_EQ(Index("/f"), -1);
  // Every handle on it went with it.
  uint8_t byte;
  errno = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, reader, &byte, 1), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(m_Fs.entries[1].type, HWFS_TYPE_FREE);
  EXPECT_EQ(Payload(1), [] {
    std::vector<uint8_t> table(59, 0);
    memcpy(table.data(), "\x01\x00\x00\x00\x00\x2F", 6);
    return table;
  }());

  ASSERT_EQ(HWFS_MakeDir(&m_Fs, "/PIO/sub"), 0);
  int32_t pio = HWFS_Open(&m_Fs, "/PIO", "d");
  errno = 0;
  EXPECT_EQ(HWFS_Delete(&m_Fs, pio), -1); // not empty
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
  int32_t sub = HWFS_Open(&m_Fs, "/PIO/sub", "d");
  EXPECT_EQ(HWFS_Delete(&m_Fs, sub), 0);
  EXPECT_EQ(HWFS_Delete(&m_Fs, pio), 0);
  EXPECT_EQ(Index("/PIO"), -1);
  int32_t root = HWFS_Open(&m_Fs, "/", "d");
  EXPECT_EQ(HWFS_Delete(&m_Fs, root), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);

  ASSERT_EQ(Remount(), 0);
  EXPECT_EQ(Index("/PIO"), -1);
  EXPECT_EQ(Index("/f"), -1);
}

TEST_F(HWFSTest, FirstWriteToAnEntryWithoutBlocks)
{
  std::vector<uint8_t> start = Payload(0);
  int32_t h = HWFS_Open(&m_Fs, "/new", "a");
  ASSERT_GE(h, 0);
  EXPECT_EQ(HWFS_GetStartBlock(&m_Fs, h), 0);
  EXPECT_EQ(HWFS_GetBlockByIndex(&m_Fs, h, 0, 0), 0);
  EXPECT_EQ(errno, HWFS_ERROR_END_OF_FILE);
  std::vector<uint8_t> data = Pattern(70, 8);
  ASSERT_EQ(HWFS_Write(&m_Fs, h, data.data(), 70), 0);
  EXPECT_GE(HWFS_GetStartBlock(&m_Fs, h), HWFS_FIRST_DATA_BLOCK);
  HWFS_Close(&m_Fs, h);
  EXPECT_EQ(Payload(0), start);
  ASSERT_EQ(Remount(), 0);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_WRN, "formatting"));
  EXPECT_EQ(ReadWhole("/new"), data);

  // Extending by position allocates and links.
  int32_t made = HWFS_Make(&m_Fs, 0, "made", 0);
  ASSERT_GT(made, 0);
  h = HWFS_Open(&m_Fs, "/made", "a");
  uint16_t third = HWFS_GetBlockByIndex(&m_Fs, h, 2, 1);
  EXPECT_GE(third, HWFS_FIRST_DATA_BLOCK);
  EXPECT_EQ(HWFS_GetBlockByIndex(&m_Fs, h, 2, 0), third);
  EXPECT_EQ(HWFS_GetBlockByIndex(&m_Fs, h, 3, 0), 0);
  EXPECT_EQ(HWFS_GetBlockIndexByOffset(&m_Fs, 111), 1u);
  EXPECT_EQ(HWFS_GetBlockIndexByOffset(&m_Fs, 112), 2u);
}

TEST_F(HWFSTest, DamagedChainsStayBounded)
{
  WriteWhole("/loop", Pattern(150, 0));
  std::vector<uint16_t> chain = Chain("/loop");
  ASSERT_EQ(chain.size(), 3u);
  int32_t index = Index("/loop");
  PatchBlock(chain[2], [&](uint8_t* p) { PutU16(p + 1, chain[0]); });
  PatchEntry(index, [](uint8_t* e) { PutU32(e + 13, 0xFFFFFFF0u); });
  ASSERT_EQ(Remount(), 0);

  int32_t h = HWFS_Open(&m_Fs, "/loop", "r");
  std::vector<uint8_t> buffer(1 << 16);
  errno = 0;
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), (uint32_t)buffer.size()), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_BLOCK_TYPE);
  ASSERT_EQ(HWFS_Seek(&m_Fs, h, 0x7FFFFFF0), 0);
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), 10), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_BLOCK_TYPE);
  HWFS_Close(&m_Fs, h);
  h = HWFS_Open(&m_Fs, "/loop", "a");
  EXPECT_EQ(HWFS_Write(&m_Fs, h, buffer.data(), 10), -1);
  HWFS_Close(&m_Fs, h);
  WriteWhole("/loop", Pattern(10, 1)); // the loop is cleared and the file starts over
  EXPECT_EQ(ReadWhole("/loop"), Pattern(10, 1));

  // An entry that points into the table must not have the table cleared or overwritten.
  std::vector<uint8_t> table = Payload(1);
  PatchEntry(index, [](uint8_t* e) {
    PutU16(e + 3, 1);
    PutU32(e + 13, 10);
  });
  table = Payload(1);
  ASSERT_EQ(Remount(), 0);
  h = HWFS_Open(&m_Fs, "/loop", "a");
  errno = 0;
  EXPECT_EQ(HWFS_Write(&m_Fs, h, buffer.data(), 5), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_BLOCK_TYPE);
  HWFS_Close(&m_Fs, h);
  h = HWFS_Open(&m_Fs, "/loop", "r");
  EXPECT_EQ(HWFS_Read(&m_Fs, h, buffer.data(), 5), -1);
  EXPECT_EQ(errno, HWFS_ERROR_INVALID_BLOCK_TYPE);
  HWFS_Close(&m_Fs, h);
  // Neither the root nor the damaged entry changed: the refused write raised no size.
  EXPECT_EQ(Payload(1), table);
  WriteWhole("/loop", Pattern(10, 2));
  uint8_t* payload = nullptr;
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 1, &payload), 0);
  EXPECT_EQ(ReadWhole("/loop"), Pattern(10, 2));
}

TEST_F(HWFSTest, ListingAndDamagedParents)
{
  ASSERT_EQ(HWFS_MakeDir(&m_Fs, "/PIO"), 0);
  WriteWhole("/PIO/1.pio", Pattern(5, 0));
  WriteWhole("/PIO/2.pio", Pattern(5, 0));
  WriteWhole("/device", Pattern(5, 0));
  FilesLoggedLines().clear();
  int32_t root = HWFS_Open(&m_Fs, "/", "d");
  HWFS_LS(&m_Fs, root);
  std::vector<std::string> lines;
  for (const FilesLoggedLine& line : FilesLoggedLines())
    if (line.tag == "HWFS")
      lines.push_back(line.text);
  std::vector<std::string> want = {"Listing: /",       "📁 PIO", " ├──📄 1.pio", " └──📄 2.pio",
                                   "📄 device", "Files: 3, Directories: 2, Free: 121"};
  EXPECT_EQ(lines, want);

  ASSERT_EQ(HWFS_MakeDir(&m_Fs, "/PIO/a/b/c"), 0);
  FilesLoggedLines().clear();
  HWFS_TableList(&m_Fs, Index("/PIO"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Listing: /PIO"));
  lines.clear();
  for (const FilesLoggedLine& line : FilesLoggedLines())
    lines.push_back(line.text);
  want = {"Listing: /PIO", "📄 1.pio", "📄 2.pio", "📁 a", " └──📁 b", " │    └──📁 c",
          "Files: 3, Directories: 5, Free: 118"};
  EXPECT_EQ(lines, want);

  // Parents that form a loop: paths and listings still end.
  int32_t x = HWFS_Make(&m_Fs, 0, "x", 1), y = HWFS_Make(&m_Fs, x, "y", 1);
  PatchEntry(x, [&](uint8_t* e) { PutU16(e + 1, (uint16_t)y); });
  PatchEntry(y, [&](uint8_t* e) { PutU16(e + 1, 200); });
  ASSERT_EQ(Remount(), 0);
  EXPECT_STREQ(HWFS_GetPathFromTableIndex(&m_Fs, x), "/y/x");
  PatchEntry(y, [&](uint8_t* e) { PutU16(e + 1, (uint16_t)x); });
  ASSERT_EQ(Remount(), 0);
  const char* path = HWFS_GetPathFromTableIndex(&m_Fs, x);
  EXPECT_LE(strlen(path), 256u);
  EXPECT_EQ(strncmp(path, "/x/y/x/y", 8) == 0 || strncmp(path, "/y/x/y/x", 8) == 0, true);
  FilesLoggedLines().clear();
  HWFS_TableList(&m_Fs, x);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Files: 3"));
  EXPECT_LE(FilesLoggedLines().size(), 140u);
}

TEST_F(HWFSTest, ByteStoreFailures)
{
  m_Image.failWrites = true;
  EXPECT_GT(HWFS_Make(&m_Fs, 0, "f", 0), 0); // the table write failing does not fail the call
  errno = 0;
  EXPECT_EQ(HWFS_Open(&m_Fs, "/g", "w"), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_WRITE);
  m_Image.failWrites = false;
  int32_t h = HWFS_Open(&m_Fs, "/h", "w");
  ASSERT_GE(h, 0);
  m_Image.dropWrites = true;
  uint8_t data[10] = {1};
  errno = 0;
  EXPECT_EQ(HWFS_Write(&m_Fs, h, data, sizeof data), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_WRITE);
  EXPECT_EQ(HWFS_GetSize(&m_Fs, h), 0u);
  EXPECT_EQ(HWFS_Format(&m_Fs), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_WRITE);
  m_Image.dropWrites = false;

  // A store too small for the table cannot be formatted.
  Unmount();
  std::filesystem::remove(Image());
  ASSERT_EQ(Mount(64 * 20), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_WRITE);
  // The cut-short format left no valid start block behind, so the next start formats again.
  EXPECT_EQ(HardwareMemory_ReadBlock(&m_Memory, 0, nullptr), -7);
  HWFS* allocated = nullptr;
  EXPECT_EQ(HWFS_InitializePtr(&m_Memory, &allocated), -1);
  EXPECT_EQ(allocated, nullptr);
  Unmount();
  std::filesystem::remove(Image());
  FileEEPROM_Initialize(&m_Image.eeprom, "hardware.dat");
  HardwareMemory_Initialize(&m_Memory, &m_Image, s_ImageSize, TestImage_Read, TestImage_Write);
  ASSERT_EQ(HWFS_InitializePtr(&m_Memory, &allocated), 0);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(allocated->memory, &m_Memory);
  HWFS_DisposePtr(&allocated);
  EXPECT_EQ(allocated, nullptr);
  ASSERT_EQ(HWFS_Initialize(&m_Fs, &m_Memory), 0);
}

// Each write to the store in turn fails once, in the middle of appending to a file: the file keeps
// the size and bytes it had, and every block in use still belongs to its chain.
TEST_F(HWFSTest, AFailedWriteClaimsNothingAndLeaksNoBlock)
{
  std::vector<uint8_t> more = Pattern(150, 9);
  auto append = [&](int32_t h) { return HWFS_Write(&m_Fs, h, more.data(), (uint32_t)more.size()); };
  struct
  {
    const char* what;
    size_t before; // bytes in the file before the append
    std::function<int32_t(int32_t)> act;
    bool grows;
  } cases[] = {
    // Inside the first block: the new blocks are linked while the data is copied.
    {"append inside a block", 20, append, true},
    // At a block's end: the first new block is linked on the way to the offset.
    {"append at a block's end", 56, append, true},
    {"extend by position", 20, [&](int32_t h) { return HWFS_GetBlockByIndex(&m_Fs, h, 3, 1) != 0 ? 0 : -1; }, false},
  };
  for (const auto& c : cases)
  {
    std::vector<uint8_t> original = Pattern(c.before, 3);
    int failing = 1;
    for (;; failing++)
    {
      SCOPED_TRACE(std::string(c.what) + ", failing write " + std::to_string(failing));
      ASSERT_LT(failing, 30);
      WriteWhole("/f", original);
      int32_t h = HWFS_Open(&m_Fs, "/f", "a");
      ASSERT_GE(h, 0);
      m_Image.failNthWrite = failing;
      errno = 0;
      int32_t rc = c.act(h);
      int32_t error = errno;
      bool failed = m_Image.failNthWrite == 0;
      m_Image.failNthWrite = 0;
      HWFS_Close(&m_Fs, h);
      EXPECT_EQ(FreeBlocks() + Chain("/f").size(), s_FreshFreeBlocks);
      ASSERT_EQ(Remount(), 0);
      if (!failed)
      {
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> want = original;
        if (c.grows)
          want.insert(want.end(), more.begin(), more.end());
        EXPECT_EQ(ReadWhole("/f"), want);
        break;
      }
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(error, HWFS_ERROR_IO_WRITE);
      EXPECT_EQ(ReadWhole("/f"), original);
    }
    EXPECT_GT(failing, 2);
  }
}
