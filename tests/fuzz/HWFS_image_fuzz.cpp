// A board memory image as it may lie on disk after damage: mounted, every entry walked and read,
// one file rewritten and appended to, one entry removed. Never a crash, never an endless chain walk.
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HardwareMemory.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

static int32_t _Read(void* context, uint32_t offset, void* buffer, uint32_t length)
{
  return FileEEPROM_Read((FileEEPROM*)context, offset, buffer, length) == (int32_t)length ? 0 : -1;
}

static int32_t _Write(void* context, uint32_t offset, const void* buffer, uint32_t length)
{
  return FileEEPROM_Write((FileEEPROM*)context, offset, buffer, length) == (int32_t)length ? 0 : -1;
}

static const std::string& _ImagePath(void)
{
  static std::string path;
  if (path.empty())
  {
    char folder[] = "/tmp/hwfs_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr)
      abort();
    path = std::string(folder) + "/hardware.dat";
    // Every iteration's line would drown the fuzzer's own output.
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL + 1);
  }
  return path;
}

static void _Check(bool condition)
{
  if (!condition)
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string& path = _ImagePath();
  // An odd length asks for every block's CRC to be made right, so that mutations reach the table
  // and the chains instead of stopping at the checksum.
  bool fixCrcs = size % 2 == 1;
  if (fixCrcs)
    size--;
  // Images are 32 KiB; longer inputs only repeat what the image can hold.
  if (size > 32768)
    size = 32768;
  std::vector<uint8_t> bytes(data, data + size);
  for (size_t at = 0; fixCrcs && at + 64 <= bytes.size(); at += 64)
  {
    uint16_t crc = crc16(1337, bytes.data() + at, 62);
    bytes[at + 62] = (uint8_t)(crc >> 8);
    bytes[at + 63] = (uint8_t)crc;
  }
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr)
    abort();
  if (size > 0)
    fwrite(bytes.data(), 1, size, out);
  fclose(out);

  FileEEPROM image;
  if (FileEEPROM_Initialize(&image, path.c_str()) < 0)
    abort();
  HardwareMemory memory;
  HardwareMemory_Initialize(&memory, &image, 32768, _Read, _Write);
  HWFS* fs = (HWFS*)calloc(1, sizeof(HWFS));
  if (HWFS_Initialize(fs, &memory) == 0)
  {
    _Check(fs->entries[0].type == HWFS_TYPE_DIRECTORY);
    std::vector<uint8_t> buffer(4096);
    int32_t victim = -1;
    for (int32_t i = 0; i < HWFS_ENTRY_COUNT; i++)
    {
      if (fs->entries[i].type == HWFS_TYPE_FREE)
        continue;
      std::string entryPath = HWFS_GetPathFromTableIndex(fs, i);
      _Check(entryPath.size() <= 256 && entryPath[0] == '/');
      int32_t h = HWFS_Open(fs, entryPath.c_str(), "r");
      if (h < 0)
        continue;
      _Check(h < HWFS_HANDLE_COUNT);
      uint32_t fileSize = HWFS_GetSize(fs, h);
      int32_t n = HWFS_Read(fs, h, buffer.data(), (uint32_t)buffer.size());
      _Check(n <= (int32_t)buffer.size() && (n < 0 || (uint32_t)n <= fileSize));
      if (fileSize > 100)
      {
        HWFS_Seek(fs, h, (int32_t)(fileSize / 2) - (int32_t)HWFS_GetOffset(fs, h));
        HWFS_Read(fs, h, buffer.data(), 64);
      }
      for (uint32_t k = 0; k < 4; k++)
        HWFS_GetBlockByIndex(fs, h, k * 37, 0);
      HWFS_Close(fs, h);
      if (fs->entries[i].type == HWFS_TYPE_FILE && i != 0)
        victim = i;
    }
    HWFS_TableList(fs, 0);

    if (victim > 0)
    {
      std::string victimPath = HWFS_GetPathFromTableIndex(fs, victim);
      int32_t h = HWFS_Open(fs, victimPath.c_str(), "a");
      if (h >= 0)
      {
        HWFS_Write(fs, h, data, size < 200 ? (uint32_t)size : 200);
        HWFS_Close(fs, h);
      }
      h = HWFS_Open(fs, victimPath.c_str(), "w");
      if (h >= 0)
      {
        _Check(HWFS_GetSize(fs, h) == 0);
        if (HWFS_Write(fs, h, data, size < 300 ? (uint32_t)size : 300) == 0)
        {
          HWFS_Close(fs, h);
          int32_t r = HWFS_Open(fs, victimPath.c_str(), "r");
          uint32_t want = size < 300 ? (uint32_t)size : 300;
          if (r >= 0 && want > 0)
          {
            int32_t n = HWFS_Read(fs, r, buffer.data(), want);
            // What was just written over a fresh chain reads back.
            _Check(n == (int32_t)want && memcmp(buffer.data(), data, want) == 0);
          }
          HWFS_Close(fs, r);
          h = HWFS_Open(fs, victimPath.c_str(), "w");
        }
        if (h >= 0)
          HWFS_Delete(fs, h);
      }
    }
    int32_t h = HWFS_Open(fs, "/PIO/0.pio", "w");
    if (h >= 0)
    {
      HWFS_Fill(fs, h, 0x5A, 120);
      HWFS_Close(fs, h);
    }
  }
  HWFS_Dispose(fs);
  free(fs);
  HardwareMemory_Dispose(&memory);
  FileEEPROM_Dispose(&image);
  return 0;
}
