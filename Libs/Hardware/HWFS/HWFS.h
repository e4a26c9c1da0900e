// The I/O board's small file system inside its memory image: a start block, a table of 126 named
// files and directories (mirrored in memory, every change written at once) and file data in chains
// of 56-byte data blocks. The hardware service keeps the device settings and one file per peripheral
// in it. Failures return -1 (or another small negative) and leave an HWFS error number in errno,
// an index into HWFS_Error_String for the caller's log line.
#pragma once

#include "Libs/Hardware/HardwareMemory.h"

#include <cstdint>

enum
{
  HWFS_ENTRY_COUNT = 126,
  HWFS_TABLE_BLOCKS = 42,
  HWFS_HANDLE_COUNT = 16,
  HWFS_NAME_LENGTH = 8,
  HWFS_BLOCK_DATA_SIZE = 56,
  HWFS_PATH_BUFFER_SIZE = 257,
  HWFS_VERSION = 1,
  HWFS_MAGIC = 0x564F524F, // "VORO"
  // The start block and the table blocks come first; data blocks follow them.
  HWFS_FIRST_DATA_BLOCK = 1 + HWFS_TABLE_BLOCKS,
};

enum
{
  HWFS_TYPE_FREE = 0,
  HWFS_TYPE_DIRECTORY = 1,
  HWFS_TYPE_FILE = 2,
  HWFS_TYPE_DATA = 3, // the type byte of a data block
};

// Error numbers left in errno.
enum
{
  HWFS_ERROR_OK = 0,
  HWFS_ERROR_GENERAL = 1,
  HWFS_ERROR_OUT_OF_TABLE = 2,
  HWFS_ERROR_NO_SUCH_FILE = 3,
  HWFS_ERROR_OUT_OF_SPACE = 4,
  HWFS_ERROR_NAME_TOO_LONG = 5,
  HWFS_ERROR_INVALID_MODE = 6,
  HWFS_ERROR_INVALID_PATH = 7,
  HWFS_ERROR_INVALID_PARENT = 8,
  HWFS_ERROR_OUT_OF_MEMORY = 9,
  HWFS_ERROR_IO_WRITE = 10,
  HWFS_ERROR_IO_READ = 11,
  HWFS_ERROR_UNKNOWN_VERSION = 12,
  HWFS_ERROR_WRONG_SANITY = 13,
  HWFS_ERROR_ALREADY_OPEN = 14,
  HWFS_ERROR_INVALID_OPERATION = 15,
  HWFS_ERROR_INVALID_BLOCK_TYPE = 16,
  HWFS_ERROR_END_OF_FILE = 17,
  HWFS_ERROR_START_OF_FILE = 18,
  HWFS_ERROR_ROOT_NOT_FOUND = 19,
  HWFS_ERROR_TOO_MANY_FILES = 20,
  HWFS_ERROR_INDEX_OUT_OF_RANGE = 21,
  HWFS_ERROR_COUNT = 22,
};

extern const char* const HWFS_Error_String[HWFS_ERROR_COUNT];
// Paths and names come back here; valid until the next call that returns one.
extern char g_HWFS_Buffer[HWFS_PATH_BUFFER_SIZE];

struct HWFS_Entry
{
  uint8_t type;
  uint16_t parent;
  uint16_t firstBlock; // 0: no data block yet
  char name[HWFS_NAME_LENGTH + 1];
  uint32_t size;
};

struct HWFS_Handle
{
  int32_t entry; // -1 while free
  uint8_t directory;
  uint8_t writable;
  uint32_t offset;
};

struct HWFS
{
  HardwareMemory* memory; // not owned
  uint8_t version;
  uint32_t magic;
  HWFS_Entry entries[HWFS_ENTRY_COUNT];
  HWFS_Handle handles[HWFS_HANDLE_COUNT];
};

// Construction. Formats the image when its start block is not valid; 0, or -1 when formatting fails.
int32_t HWFS_Initialize(HWFS* hwfs, HardwareMemory* memory);
int32_t HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);
// Forgets the memory; the image and open handles are left as they are.
void HWFS_Dispose(HWFS* hwfs);
void HWFS_DisposePtr(HWFS** hwfs);
// An empty file system holding only the root; every file on the image is lost.
int32_t HWFS_Format(HWFS* hwfs);

// Files. Mode letters: r read, w write from empty, a append, d directory; others are ignored.
// The handle number (0 to 15) or -1.
int32_t HWFS_Open(HWFS* hwfs, const char* path, const char* mode);
int32_t HWFS_Close(HWFS* hwfs, int32_t handle);
// Bytes copied (never past the file's size), or -1.
int32_t HWFS_Read(HWFS* hwfs, int32_t handle, void* buffer, uint32_t count);
// 0 when every byte is written. A write never shortens a file, and the size grows only once all its
// bytes are in place: after a failure the size is what it was (the bytes written before it stay).
int32_t HWFS_Write(HWFS* hwfs, int32_t handle, const void* data, uint32_t count);
int32_t HWFS_Fill(HWFS* hwfs, int32_t handle, uint8_t value, uint32_t count);
// Relative move; past either end the offset stops at the size with "End of file".
int32_t HWFS_Seek(HWFS* hwfs, int32_t handle, int32_t distance);
// Removes the handle's entry (a file through a writable handle, an empty directory through a
// directory handle) and frees every handle open on it.
int32_t HWFS_Delete(HWFS* hwfs, int32_t handle);

// The table.
int32_t HWFS_MakeDir(HWFS* hwfs, const char* path);
// The new entry's index; -1 invalid parent, -2 name too long, -3 out of table.
int32_t HWFS_Make(HWFS* hwfs, int32_t parent, const char* name, uint8_t directory);
int32_t HWFS_TableFindPath(HWFS* hwfs, int32_t start, const char* path, uint8_t create, uint8_t directory);
int32_t HWFS_TableFindName(HWFS* hwfs, int32_t parent, const char* name);

// Handle queries; an invalid handle gives 0 (or an empty text) with "Index out of range".
uint32_t HWFS_GetSize(HWFS* hwfs, int32_t handle);
uint32_t HWFS_GetOffset(HWFS* hwfs, int32_t handle);
uint16_t HWFS_GetStartBlock(HWFS* hwfs, int32_t handle);
const char* HWFS_GetName(HWFS* hwfs, int32_t handle);
const char* HWFS_GetPath(HWFS* hwfs, int32_t handle);
const char* HWFS_GetParentPath(HWFS* hwfs, int32_t handle);
const char* HWFS_GetPathFromTableIndex(HWFS* hwfs, int32_t index);
int32_t HWFS_IsRoot(HWFS* hwfs, int32_t handle);

// Data blocks.
uint32_t HWFS_GetBlockIndexByOffset(HWFS* hwfs, uint32_t offset);
// The block at that position of the handle's chain, allocating and linking missing ones when asked;
// 0 on failure.
uint16_t HWFS_GetBlockByIndex(HWFS* hwfs, int32_t handle, uint32_t position, uint8_t extend);

// Listing to the log at DBG.
void HWFS_LS(HWFS* hwfs, int32_t handle);
void HWFS_TableList(HWFS* hwfs, int32_t index);
