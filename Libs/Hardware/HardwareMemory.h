// The I/O board's memory image seen as an array of 64-byte blocks, each with a magic, a flags byte
// and a CRC: the board file system keeps its start block, file table and file data in them. The
// bytes themselves are reached through two callbacks (the hardware service passes its "hardware.dat"
// image); there is no cache, and one block buffer in the record serves every read and write.
#pragma once

#include <cstdint>

// Both return 0 when exactly length bytes were moved, non-zero otherwise.
typedef int32_t (*HardwareMemory_ReadFn)(void* context, uint32_t offset, void* buffer, uint32_t length);
typedef int32_t (*HardwareMemory_WriteFn)(void* context, uint32_t offset, const void* buffer, uint32_t length);

enum
{
  HARDWAREMEMORY_BLOCK_SIZE = 64,
  HARDWAREMEMORY_PAYLOAD_SIZE = 59,
  HARDWAREMEMORY_MAGIC = 0x5643, // "VC"
  HARDWAREMEMORY_CRC_START = 1337,

  HARDWAREMEMORY_FLAG_FORMAT_MASK = 0xC0,
  HARDWAREMEMORY_FLAG_FORMAT = 0x40,
  HARDWAREMEMORY_FLAG_IN_USE = 0x20,
  HARDWAREMEMORY_FLAG_BLOCKED = 0x10,
};

struct HardwareMemory_Header
{
  uint16_t magic;
  uint8_t flags;
};

struct HardwareMemory
{
  void* context; // not owned
  uint32_t size;
  HardwareMemory_ReadFn read;
  HardwareMemory_WriteFn write;
  uint32_t blockCount;
  uint8_t block[HARDWAREMEMORY_BLOCK_SIZE];
  HardwareMemory_Header header; // of the last HardwareMemory_ReadBlockHeader
};

// Construction. Always 0.
int32_t HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size, HardwareMemory_ReadFn read,
                                  HardwareMemory_WriteFn write);
// -1 no memory, else 0 (the record is stored when out is not null).
int32_t HardwareMemory_InitializePtr(void* context, uint32_t size, HardwareMemory_ReadFn read,
                                     HardwareMemory_WriteFn write, HardwareMemory** out);
void HardwareMemory_Dispose(HardwareMemory* memory);
void HardwareMemory_DisposePtr(HardwareMemory** memory);

// Reads magic and flags only (neither magic nor CRC checked); null with errno -1 when unreadable.
HardwareMemory_Header* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint16_t block);
// 0 and the 59 payload bytes inside the block buffer (valid until the next call on the record);
// -6 out of range, -1 read failed, -3 CRC, -5 magic, -4 format mark, -8 blocked, -7 not in use.
int32_t HardwareMemory_ReadBlock(HardwareMemory* memory, uint16_t block, uint8_t** payload);
// The zeroed payload of the block buffer, to fill before HardwareMemory_WriteBlock.
uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory);
// Writes the block buffer as a block in use and reads it back: 0; -2 write failed; -10 read-back failed.
int32_t HardwareMemory_WriteBlock(HardwareMemory* memory, uint16_t block);
// Writes a cleared block (free, zero payload): 0 or -2.
int32_t HardwareMemory_ClearBlock(HardwareMemory* memory, uint16_t block);
// Clears every block. Always 0.
int32_t HardwareMemory_Format(HardwareMemory* memory);

// The first free block after start, wrapping to 1; 0 when none (block 0 is never handed out).
uint16_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint16_t start);
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory);
