/*
 * Keeps fixed-size blocks in a byte store that is reached through two callbacks, and checks each
 * block with a magic, a format mark and a CRC. Writing takes two steps: fill the payload from
 * HardwareMemory_GetWriteBuffer, then call HardwareMemory_WriteBlock, which adds header and CRC,
 * stores the block and compares it with what reads back. All calls on a record share its one
 * buffer, so a full read or a clear between those two steps destroys the prepared payload.
 * Searching and counting read just the headers.
 */
#include "Libs/Hardware/HardwareMemory.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/memory.h"

#include <cerrno>
#include <cstring>

static const char s_Tag[] = "HardwareMemory";

// Two bytes of magic and one of flags. With the 59 payload bytes this puts the CRC at 3 + 59 = 62,
// and its two bytes fill the block to 64.
static const uint32_t s_HeaderSize = 3;
static const uint32_t s_CrcOffset = 62;

// Block numbers are 16 bits wide, so a larger store has blocks nobody can name.
static uint32_t _HardwareMemory_AddressableBlocks(const HardwareMemory* memory)
{
  return memory->blockCount < 0x10000u ? memory->blockCount : 0x10000u;
}

static int _HardwareMemory_IsFree(const HardwareMemory_Header* header)
{
  // Looks at the two flags alone: 0x40 is free, 0x60 is in use and 0x50 is blocked. The magic
  // plays no part, so an all-zero header counts as free too.
  return (header->flags & (HARDWAREMEMORY_FLAG_IN_USE | HARDWAREMEMORY_FLAG_BLOCKED)) == 0;
}

int32_t HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size, HardwareMemory_ReadFn read,
                                  HardwareMemory_WriteFn write)
{
  Memory_SetZero(memory, sizeof *memory);
  memory->context = context;
  memory->size = size;
  memory->read = read;
  memory->write = write;
  // Rounds down, so a tail shorter than a block is not used: a size of 130 gives 2 blocks.
  memory->blockCount = size / HARDWAREMEMORY_BLOCK_SIZE;
  return 0;
}

int32_t HardwareMemory_InitializePtr(void* context, uint32_t size, HardwareMemory_ReadFn read,
                                     HardwareMemory_WriteFn write, HardwareMemory** out)
{
  HardwareMemory* memory = (HardwareMemory*)WAllocator_Alloc(sizeof(HardwareMemory));
  if (memory == nullptr)
    return -1;
  // The allocation need not be zeroed, as this call clears the whole record first.
  HardwareMemory_Initialize(memory, context, size, read, write);
  if (out != nullptr)
    *out = memory;
  else
    WAllocator_Free(memory);
  return 0;
}

void HardwareMemory_Dispose(HardwareMemory* memory)
{
  if (memory == nullptr)
    return;
  // The context is dropped, not closed. With a block count of 0, later reads and writes fail their
  // range check before they reach a callback.
  memory->context = nullptr;
  memory->size = 0;
  memory->read = nullptr;
  memory->write = nullptr;
  memory->blockCount = 0;
}

void HardwareMemory_DisposePtr(HardwareMemory** memory)
{
  if (memory == nullptr)
    return;
  if (*memory != nullptr)
  {
    HardwareMemory_Dispose(*memory);
    WAllocator_Free(*memory);
  }
  *memory = nullptr;
}

HardwareMemory_Header* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint16_t block)
{
  // Overwrites just the first three bytes of the shared buffer, so a payload being prepared from
  // byte 3 on is left alone. The returned header lives in the record and changes with the next
  // call.
  if (block >= memory->blockCount || memory->read == nullptr ||
      memory->read(memory->context, (uint32_t)block * HARDWAREMEMORY_BLOCK_SIZE, memory->block, s_HeaderSize) != 0)
  {
    errno = -1;
    return nullptr;
  }
  Memory_ParseUInt16(memory->block, &memory->header.magic);
  memory->header.flags = memory->block[2];
  return &memory->header;
}

int32_t HardwareMemory_ReadBlock(HardwareMemory* memory, uint16_t block, uint8_t** payload)
{
  if (block >= memory->blockCount)
    return -6;
  if (memory->read == nullptr ||
      memory->read(memory->context, (uint32_t)block * HARDWAREMEMORY_BLOCK_SIZE, memory->block,
                   HARDWAREMEMORY_BLOCK_SIZE) != 0)
    return -1;
  uint16_t stored = 0;
  Memory_ParseUInt16(memory->block + s_CrcOffset, &stored);
  // The CRC covers bytes 0 to 61 and is checked first, so the magic and flags below are judged
  // only on intact data.
  if (crc16(HARDWAREMEMORY_CRC_START, memory->block, s_CrcOffset) != stored)
    return -3;
  uint16_t magic = 0;
  Memory_ParseUInt16(memory->block, &magic);
  if (magic != HARDWAREMEMORY_MAGIC)
    return -5;
  uint8_t flags = memory->block[2];
  if ((flags & HARDWAREMEMORY_FLAG_FORMAT_MASK) != HARDWAREMEMORY_FLAG_FORMAT)
    return -4;
  if (flags & HARDWAREMEMORY_FLAG_BLOCKED)
    return -8;
  if (!(flags & HARDWAREMEMORY_FLAG_IN_USE))
    return -7;
  if (payload != nullptr)
    *payload = memory->block + s_HeaderSize;
  return 0;
}

uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory)
{
  // Clearing the whole buffer keeps bytes of an earlier block out of a payload that is only partly
  // filled.
  Memory_SetZero(memory->block, sizeof memory->block);
  return memory->block + s_HeaderSize;
}

static int32_t _HardwareMemory_Write(HardwareMemory* memory, uint16_t block, int clear)
{
  if (clear)
    Memory_SetZero(memory->block, sizeof memory->block);
  uint16_t magic = HARDWAREMEMORY_MAGIC;
  Memory_UInt16ToBuffer(&magic, memory->block);
  // Gives 0x60 for a written block and 0x40 for a cleared one. The flags must be in place before
  // the CRC is computed, since it covers them.
  memory->block[2] = (uint8_t)(HARDWAREMEMORY_FLAG_FORMAT | (clear ? 0 : HARDWAREMEMORY_FLAG_IN_USE));
  uint16_t crc = crc16(HARDWAREMEMORY_CRC_START, memory->block, s_CrcOffset);
  Memory_UInt16ToBuffer(&crc, memory->block + s_CrcOffset);
  // A block past the store would land in whatever follows it (or grow the image file).
  int32_t rc = -1;
  if (block < memory->blockCount && memory->write != nullptr)
    rc = memory->write(memory->context, (uint32_t)block * HARDWAREMEMORY_BLOCK_SIZE, memory->block,
                       HARDWAREMEMORY_BLOCK_SIZE);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "_HardwareMemory->m_Write: %i", rc);
    return -2;
  }
  // A cleared block is not read back: HardwareMemory_ReadBlock would answer -7 for it, as it is
  // not in use.
  if (clear)
    return 0;
  uint8_t written[HARDWAREMEMORY_BLOCK_SIZE];
  // The read-back lands in the same buffer, so the bytes to compare against are set aside first.
  Memory_Copy(written, memory->block, sizeof written);
  rc = HardwareMemory_ReadBlock(memory, block, nullptr);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "HardwareMemory_ReadBlock(VERIFY): %i", rc);
    return -10;
  }
  // A store that dropped the write still holds the old block, which reads back without error.
  if (memcmp(written, memory->block, sizeof written) != 0)
  {
    VLOG_DBG(s_Tag, "HardwareMemory_WriteBlock(VERIFY): block %u differs", (unsigned)block);
    return -10;
  }
  return 0;
}

int32_t HardwareMemory_WriteBlock(HardwareMemory* memory, uint16_t block)
{
  return _HardwareMemory_Write(memory, block, 0);
}

int32_t HardwareMemory_ClearBlock(HardwareMemory* memory, uint16_t block)
{
  return _HardwareMemory_Write(memory, block, 1);
}

int32_t HardwareMemory_Format(HardwareMemory* memory)
{
  uint32_t count = _HardwareMemory_AddressableBlocks(memory);
  // The counter is wider than a block number because the count can be 65536, which 16 bits cannot
  // reach.
  for (uint32_t block = 0; block < count; block++)
    HardwareMemory_ClearBlock(memory, (uint16_t)block);
  return 0;
}

uint16_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint16_t start)
{
  uint32_t count = _HardwareMemory_AddressableBlocks(memory);
  if (count < 2)
    return 0;
  uint32_t first = start;
  // Block 0 and a start past the end both become 1, so the loop below is sure to meet its starting
  // point again.
  if (first == 0 || first >= count)
    first = 1;
  uint32_t block = first;
  // Tests the start block itself first, then goes once round. With 4 blocks and a start of 3 the
  // order is 3, 1, 2. An unreadable block is logged and passed over.
  do
  {
    HardwareMemory_Header* header = HardwareMemory_ReadBlockHeader(memory, (uint16_t)block);
    if (header == nullptr)
      VLOG_DBG(s_Tag, "HardwareMemory_ReadBlockHeader: %i", errno);
    else if (_HardwareMemory_IsFree(header))
      return (uint16_t)block;
    block = block + 1 < count ? block + 1 : 1;
  } while (block != first);
  return 0;
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory)
{
  uint32_t count = _HardwareMemory_AddressableBlocks(memory);
  uint32_t free = 0;
  // Block 0 is included here, although HardwareMemory_GetFreeBlock does not hand it out, so the
  // count can be one higher than the blocks that can be obtained.
  for (uint32_t block = 0; block < count; block++)
  {
    HardwareMemory_Header* header = HardwareMemory_ReadBlockHeader(memory, (uint16_t)block);
    if (header == nullptr)
      VLOG_DBG(s_Tag, "HardwareMemory_ReadBlockHeader: %i", errno);
    else if (_HardwareMemory_IsFree(header))
      free++;
  }
  return free;
}
