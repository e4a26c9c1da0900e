#include "Libs/Hardware/HWFS/HWFS.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

#include <cerrno>
#include <cstring>

static const char s_Tag[] = "HWFS";

static const uint32_t s_EntrySize = 17;
static const uint32_t s_EntriesPerTableBlock = 3;
static const uint32_t s_MaxDepth = 128;
static const uint32_t s_IndentLine = 128;

const char* const HWFS_Error_String[HWFS_ERROR_COUNT] = {
  "OK",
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
  "Index out of range",
};

char g_HWFS_Buffer[HWFS_PATH_BUFFER_SIZE];

struct _HWFS_DataBlock
{
  uint8_t type;
  uint16_t next;
  uint8_t data[HWFS_BLOCK_DATA_SIZE];
};

// The text of the error number now in errno, which a block-store read may have set to -1.
static const char* _HWFS_ErrorText(void)
{
  int error = errno;
  return error >= 0 && error < HWFS_ERROR_COUNT ? HWFS_Error_String[error] : "?";
}

static int32_t _HWFS_Fail(int32_t error, int32_t rc = -1)
{
  errno = error;
  return rc;
}

// Every chain walk of one call is bounded by the image's block count: a longer walk can only be
// a damaged image whose next pointers form a loop.
static uint32_t _HWFS_WalkBudget(const HWFS* hwfs)
{
  return hwfs->memory != nullptr ? hwfs->memory->blockCount : 0;
}

static HWFS_Handle* _HWFS_GetHandle(HWFS* hwfs, int32_t handle)
{
  if (handle < 0 || handle >= HWFS_HANDLE_COUNT || hwfs->handles[handle].entry < 0 ||
      hwfs->handles[handle].entry >= HWFS_ENTRY_COUNT)
  {
    errno = HWFS_ERROR_INDEX_OUT_OF_RANGE;
    return nullptr;
  }
  return &hwfs->handles[handle];
}

static void _HWFS_FreeHandle(HWFS_Handle* handle)
{
  handle->entry = -1;
  handle->directory = 0;
  handle->writable = 0;
  handle->offset = 0;
}

// ---- Blocks ----

// 0 read; -1 unreadable; -2 a start or table block, which no chain may lead into.
static int32_t _HWFS_ReadData(HWFS* hwfs, uint16_t block, _HWFS_DataBlock* out)
{
  if (block < HWFS_FIRST_DATA_BLOCK)
    return -2;
  if (hwfs->memory == nullptr)
    return -1;
  uint8_t* payload = nullptr;
  int32_t rc = HardwareMemory_ReadBlock(hwfs->memory, block, &payload);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "HardwareMemory_ReadBlock(%u): %i", (unsigned)block, rc);
    return -1;
  }
  out->type = payload[0];
  Memory_ParseUInt16(payload + 1, &out->next);
  Memory_Copy(out->data, payload + 3, HWFS_BLOCK_DATA_SIZE);
  return 0;
}

// Writes the block as a data block. 0, or -1 with "IO write error".
static int32_t _HWFS_WriteData(HWFS* hwfs, uint16_t block, uint16_t next, const uint8_t* data)
{
  if (block < HWFS_FIRST_DATA_BLOCK || hwfs->memory == nullptr)
    return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
  uint8_t* payload = HardwareMemory_GetWriteBuffer(hwfs->memory);
  payload[0] = HWFS_TYPE_DATA;
  Memory_UInt16ToBuffer(&next, payload + 1);
  if (data != nullptr)
    Memory_Copy(payload + 3, data, HWFS_BLOCK_DATA_SIZE);
  int32_t rc = HardwareMemory_WriteBlock(hwfs->memory, block);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "HardwareMemory_WriteBlock(%u): %i", (unsigned)block, rc);
    return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
  }
  return 0;
}

// Takes a free block searched from start and writes it as an empty last block of a chain.
// The block number, or 0 with "Out of space" or "IO write error".
static uint16_t _HWFS_AllocateBlock(HWFS* hwfs, uint16_t start)
{
  if (hwfs->memory == nullptr)
    return (uint16_t)_HWFS_Fail(HWFS_ERROR_OUT_OF_SPACE, 0);
  uint16_t block = HardwareMemory_GetFreeBlock(hwfs->memory, start);
  // A start or table block only looks free when writing it failed; it must never carry data.
  if (block < HWFS_FIRST_DATA_BLOCK)
    return (uint16_t)_HWFS_Fail(HWFS_ERROR_OUT_OF_SPACE, 0);
  if (_HWFS_WriteData(hwfs, block, 0, nullptr) != 0)
    return 0;
  return block;
}

// Points block at a block just allocated for it. When that write fails, nothing leads to the new
// block: it is freed again, or it would stay in use for good. 0, or -1 with "IO write error".
static int32_t _HWFS_LinkAllocated(HWFS* hwfs, uint16_t block, uint16_t added, const uint8_t* data)
{
  if (_HWFS_WriteData(hwfs, block, added, data) == 0)
    return 0;
  int32_t rc = HardwareMemory_ClearBlock(hwfs->memory, added);
  if (rc != 0)
    VLOG_DBG(s_Tag, "HardwareMemory_ClearBlock(%u): %i", (unsigned)added, rc);
  return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
}

static int32_t _HWFS_ReadStartBlock(HWFS* hwfs)
{
  uint8_t* payload = nullptr;
  int32_t rc = hwfs->memory != nullptr ? HardwareMemory_ReadBlock(hwfs->memory, 0, &payload) : -1;
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "HardwareMemory_ReadBlock(0): %i", rc);
    return _HWFS_Fail(HWFS_ERROR_GENERAL);
  }
  hwfs->version = payload[0];
  Memory_ParseUInt32(payload + 1, &hwfs->magic);
  if (hwfs->version != HWFS_VERSION)
    return _HWFS_Fail(HWFS_ERROR_UNKNOWN_VERSION);
  if (hwfs->magic != HWFS_MAGIC)
    return _HWFS_Fail(HWFS_ERROR_WRONG_SANITY);
  return 0;
}

static int32_t _HWFS_WriteStartBlock(HWFS* hwfs)
{
  uint8_t* payload = HardwareMemory_GetWriteBuffer(hwfs->memory);
  payload[0] = hwfs->version;
  Memory_UInt32ToBuffer(&hwfs->magic, payload + 1);
  int32_t rc = HardwareMemory_WriteBlock(hwfs->memory, 0);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "HardwareMemory_WriteBlock(0): %i", rc);
    return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
  }
  return 0;
}

static int32_t _HWFS_ReadTableBlock(HWFS* hwfs, uint32_t table)
{
  uint8_t* payload = nullptr;
  int32_t rc = HardwareMemory_ReadBlock(hwfs->memory, (uint16_t)(table + 1), &payload);
  if (rc != 0)
    return rc;
  for (uint32_t k = 0; k < s_EntriesPerTableBlock; k++)
  {
    const uint8_t* in = payload + k * s_EntrySize;
    HWFS_Entry* entry = &hwfs->entries[table * s_EntriesPerTableBlock + k];
    entry->type = in[0];
    Memory_ParseUInt16(in + 1, &entry->parent);
    Memory_ParseUInt16(in + 3, &entry->firstBlock);
    Memory_Copy(entry->name, in + 5, HWFS_NAME_LENGTH);
    entry->name[HWFS_NAME_LENGTH] = '\0';
    Memory_ParseUInt32(in + 13, &entry->size);
  }
  return 0;
}

static int32_t _HWFS_WriteTableBlock(HWFS* hwfs, uint32_t table)
{
  if (hwfs->memory == nullptr)
    return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
  uint8_t* payload = HardwareMemory_GetWriteBuffer(hwfs->memory);
  for (uint32_t k = 0; k < s_EntriesPerTableBlock; k++)
  {
    uint8_t* out = payload + k * s_EntrySize;
    const HWFS_Entry* entry = &hwfs->entries[table * s_EntriesPerTableBlock + k];
    out[0] = entry->type;
    Memory_UInt16ToBuffer(&entry->parent, out + 1);
    Memory_UInt16ToBuffer(&entry->firstBlock, out + 3);
    // strncpy pads with zeros and leaves an 8-character name unterminated, as the table stores it.
    strncpy((char*)out + 5, entry->name, HWFS_NAME_LENGTH);
    Memory_UInt32ToBuffer(&entry->size, out + 13);
  }
  int32_t rc = HardwareMemory_WriteBlock(hwfs->memory, (uint16_t)(table + 1));
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "HardwareMemory_WriteBlock(%u): %i", (unsigned)(table + 1), rc);
    return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
  }
  return 0;
}

static int32_t _HWFS_WriteTableIndex(HWFS* hwfs, int32_t index)
{
  return _HWFS_WriteTableBlock(hwfs, (uint32_t)index / s_EntriesPerTableBlock);
}

static void _HWFS_SetRoot(HWFS* hwfs)
{
  HWFS_Entry* root = &hwfs->entries[0];
  Memory_SetZero(root, sizeof *root);
  root->type = HWFS_TYPE_DIRECTORY;
  root->name[0] = '/';
}

static void _HWFS_LoadTableBlocks(HWFS* hwfs)
{
  for (uint32_t table = 0; table < HWFS_TABLE_BLOCKS; table++)
  {
    int32_t rc = _HWFS_ReadTableBlock(hwfs, table);
    if (rc == 0)
      continue;
    VLOG_WRN(s_Tag, "HWFS_ReadTableBlock(%u): %i", (unsigned)table, rc);
    Memory_SetZero(&hwfs->entries[table * s_EntriesPerTableBlock], s_EntriesPerTableBlock * sizeof(HWFS_Entry));
    if (table == 0)
      _HWFS_SetRoot(hwfs);
    if (_HWFS_WriteTableBlock(hwfs, table) != 0)
      VLOG_WRN(s_Tag, "HWFS_WriteTableBlock(%u): %s", (unsigned)table, _HWFS_ErrorText());
  }
  const HWFS_Entry* root = &hwfs->entries[0];
  // Without its root the next new entry would take index 0 and every path would start inside it.
  if (root->type != HWFS_TYPE_DIRECTORY || root->parent != 0 || strcmp(root->name, "/") != 0)
  {
    VLOG_WRN(s_Tag, "HWFS_LoadTableBlocks: root entry damaged, restored");
    _HWFS_SetRoot(hwfs);
    if (_HWFS_WriteTableBlock(hwfs, 0) != 0)
      VLOG_WRN(s_Tag, "HWFS_WriteTableBlock(0): %s", _HWFS_ErrorText());
  }
}

// Clears the entry's chain; the entry itself is left for the caller. 0, or -1 with "IO read error"
// or "Invalid block type" where the chain is damaged (the blocks before stay cleared).
static int32_t _HWFS_TruncateFileBlocks(HWFS* hwfs, int32_t index)
{
  uint16_t block = hwfs->entries[index].firstBlock;
  uint32_t budget = _HWFS_WalkBudget(hwfs);
  while (block != 0)
  {
    if (budget-- == 0)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    _HWFS_DataBlock data;
    int32_t rc = _HWFS_ReadData(hwfs, block, &data);
    if (rc == -1)
      return _HWFS_Fail(HWFS_ERROR_IO_READ);
    if (rc != 0 || data.type != HWFS_TYPE_DATA)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    rc = HardwareMemory_ClearBlock(hwfs->memory, block);
    if (rc != 0)
      VLOG_DBG(s_Tag, "HardwareMemory_ClearBlock(%u): %i", (unsigned)block, rc);
    block = data.next;
  }
  return 0;
}

// Gives the entry its first data block when it has none yet (made by "a" or HWFS_Make): a chain
// starting at 0 would lead into the start block.
static int32_t _HWFS_EnsureFirstBlock(HWFS* hwfs, int32_t index)
{
  HWFS_Entry* entry = &hwfs->entries[index];
  if (entry->firstBlock != 0)
    return 0;
  uint16_t block = _HWFS_AllocateBlock(hwfs, 1);
  if (block == 0)
    return -1;
  entry->firstBlock = block;
  if (_HWFS_WriteTableIndex(hwfs, index) != 0)
  {
    entry->firstBlock = 0;
    HardwareMemory_ClearBlock(hwfs->memory, block);
    return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
  }
  return 0;
}

// ---- Construction ----

int32_t HWFS_Initialize(HWFS* hwfs, HardwareMemory* memory)
{
  Memory_SetZero(hwfs, sizeof *hwfs);
  hwfs->memory = memory;
  for (uint32_t i = 0; i < HWFS_HANDLE_COUNT; i++)
    _HWFS_FreeHandle(&hwfs->handles[i]);
  if (_HWFS_ReadStartBlock(hwfs) != 0)
  {
    VLOG_WRN(s_Tag, "HWFS_ReadStartBlock: %s, formatting", _HWFS_ErrorText());
    if (HWFS_Format(hwfs) != 0)
    {
      int32_t error = errno;
      VLOG_ERR(s_Tag, "HWFS_Format: %s", _HWFS_ErrorText());
      return _HWFS_Fail(error);
    }
    return 0;
  }
  _HWFS_LoadTableBlocks(hwfs);
  return 0;
}

int32_t HWFS_InitializePtr(HardwareMemory* memory, HWFS** out)
{
  HWFS* hwfs = (HWFS*)WAllocator_Alloc(sizeof(HWFS));
  if (hwfs == nullptr)
    return _HWFS_Fail(HWFS_ERROR_OUT_OF_MEMORY);
  if (HWFS_Initialize(hwfs, memory) != 0)
  {
    int32_t error = errno;
    WAllocator_Free(hwfs);
    return _HWFS_Fail(error);
  }
  if (out != nullptr)
    *out = hwfs;
  else
    WAllocator_Free(hwfs);
  return 0;
}

void HWFS_Dispose(HWFS* hwfs)
{
  if (hwfs != nullptr)
    hwfs->memory = nullptr;
}

void HWFS_DisposePtr(HWFS** hwfs)
{
  if (hwfs == nullptr || *hwfs == nullptr)
    return;
  HWFS_Dispose(*hwfs);
  WAllocator_Free(*hwfs);
  *hwfs = nullptr;
}

int32_t HWFS_Format(HWFS* hwfs)
{
  if (hwfs->memory == nullptr)
    return _HWFS_Fail(HWFS_ERROR_IO_WRITE);
  // Handles on anything but the root would point at entries that no longer exist.
  for (uint32_t i = 0; i < HWFS_HANDLE_COUNT; i++)
  {
    if (hwfs->handles[i].entry != 0)
      _HWFS_FreeHandle(&hwfs->handles[i]);
    else
      hwfs->handles[i].offset = 0;
  }
  HardwareMemory_Format(hwfs->memory);
  hwfs->version = HWFS_VERSION;
  hwfs->magic = HWFS_MAGIC;
  Memory_SetZero(hwfs->entries, sizeof hwfs->entries);
  _HWFS_SetRoot(hwfs);
  // The start block goes last: an image whose format was cut short stays invalid and is formatted
  // again on the next start, rather than mounted with half a table.
  for (uint32_t table = 0; table < HWFS_TABLE_BLOCKS; table++)
    if (_HWFS_WriteTableBlock(hwfs, table) != 0)
      return -1;
  return _HWFS_WriteStartBlock(hwfs);
}

// ---- The table ----

int32_t HWFS_TableFindName(HWFS* hwfs, int32_t parent, const char* name)
{
  if (name == nullptr)
    return -1;
  for (int32_t i = 0; i < HWFS_ENTRY_COUNT; i++)
  {
    const HWFS_Entry* entry = &hwfs->entries[i];
    if (entry->type != HWFS_TYPE_FREE && entry->parent == parent && strcmp(entry->name, name) == 0)
      return i;
  }
  return -1;
}

int32_t HWFS_Make(HWFS* hwfs, int32_t parent, const char* name, uint8_t directory)
{
  if (parent < 0 || parent >= HWFS_ENTRY_COUNT)
    return _HWFS_Fail(HWFS_ERROR_INVALID_PARENT);
  if (name == nullptr)
    return _HWFS_Fail(HWFS_ERROR_INVALID_PATH);
  if (strlen(name) > HWFS_NAME_LENGTH)
    return _HWFS_Fail(HWFS_ERROR_NAME_TOO_LONG, -2);
  // Entry 0 is the root, even when a damaged table shows it free.
  for (int32_t i = 1; i < HWFS_ENTRY_COUNT; i++)
  {
    HWFS_Entry* entry = &hwfs->entries[i];
    if (entry->type != HWFS_TYPE_FREE)
      continue;
    Memory_SetZero(entry, sizeof *entry);
    entry->type = directory ? HWFS_TYPE_DIRECTORY : HWFS_TYPE_FILE;
    entry->parent = (uint16_t)parent;
    strncpy(entry->name, name, HWFS_NAME_LENGTH);
    if (_HWFS_WriteTableIndex(hwfs, i) != 0)
      VLOG_DBG(s_Tag, "HWFS_WriteTableIndex(%i): %s", i, _HWFS_ErrorText());
    return i;
  }
  return _HWFS_Fail(HWFS_ERROR_OUT_OF_TABLE, -3);
}

int32_t HWFS_TableFindPath(HWFS* hwfs, int32_t start, const char* path, uint8_t create, uint8_t directory)
{
  if (path == nullptr || path[0] == '\0')
    return _HWFS_Fail(HWFS_ERROR_INVALID_PATH);
  if (strcmp(path, "/") == 0)
    return 0;
  if (start < 0 || start >= HWFS_ENTRY_COUNT)
    return _HWFS_Fail(HWFS_ERROR_INVALID_PARENT);
  // Checked before anything is created, so a bad component never leaves its parents behind.
  for (const char* p = path; *p != '\0';)
  {
    size_t length = strcspn(p, "/");
    if (length > HWFS_NAME_LENGTH)
      return _HWFS_Fail(HWFS_ERROR_NAME_TOO_LONG);
    p += length;
    if (*p == '/')
      p++;
  }
  int32_t current = start;
  for (const char* p = path; *p != '\0';)
  {
    if (*p == '/')
    {
      p++;
      continue;
    }
    size_t length = strcspn(p, "/");
    char name[HWFS_NAME_LENGTH + 1];
    Memory_Copy(name, p, length);
    name[length] = '\0';
    p += length;
    int32_t found = HWFS_TableFindName(hwfs, current, name);
    if (found < 0)
    {
      if (!create)
        return _HWFS_Fail(HWFS_ERROR_NO_SUCH_FILE);
      found = HWFS_Make(hwfs, current, name, *p == '/' ? 1 : directory);
      if (found < 0)
        return -1;
    }
    current = found;
  }
  return current;
}

int32_t HWFS_MakeDir(HWFS* hwfs, const char* path)
{
  return HWFS_TableFindPath(hwfs, 0, path, 1, 1) < 0 ? -1 : 0;
}

// ---- Files ----

int32_t HWFS_Open(HWFS* hwfs, const char* path, const char* mode)
{
  if (mode == nullptr)
    return _HWFS_Fail(HWFS_ERROR_INVALID_MODE);
  int read = strchr(mode, 'r') != nullptr;
  int write = strchr(mode, 'w') != nullptr;
  int append = strchr(mode, 'a') != nullptr;
  int directory = strchr(mode, 'd') != nullptr;
  if (!read && !write && !append && !directory)
    return _HWFS_Fail(HWFS_ERROR_INVALID_MODE);
  int writable = write || append;

  int32_t index = HWFS_TableFindPath(hwfs, 0, path, 0, 0);
  if (index < 0)
  {
    if (!writable)
      return -1;
    index = HWFS_TableFindPath(hwfs, 0, path, 1, (uint8_t)directory);
    if (index < 0)
      return -1;
  }

  int32_t chosen = -1;
  for (int32_t i = 0; i < HWFS_HANDLE_COUNT; i++)
  {
    const HWFS_Handle* other = &hwfs->handles[i];
    if (other->entry < 0)
      chosen = i;
    else if (writable && other->entry == index && other->writable)
      return _HWFS_Fail(HWFS_ERROR_ALREADY_OPEN);
  }
  if (chosen < 0)
    return _HWFS_Fail(HWFS_ERROR_TOO_MANY_FILES);

  HWFS_Handle* handle = &hwfs->handles[chosen];
  HWFS_Entry* entry = &hwfs->entries[index];
  handle->entry = index;
  handle->directory = (uint8_t)directory;
  handle->writable = (uint8_t)writable;
  handle->offset = 0;
  if (directory)
    return chosen;
  if (write)
  {
    // A damaged chain must not make the file unwritable for good: what could be cleared is, the
    // rest stays in use, and the file starts again from a new block.
    if (_HWFS_TruncateFileBlocks(hwfs, index) != 0)
      VLOG_WRN(s_Tag, "HWFS_TruncateFileBlocks(%s): %s", HWFS_GetPathFromTableIndex(hwfs, index),
               _HWFS_ErrorText());
    entry->firstBlock = 0;
    entry->size = 0;
    uint16_t block = _HWFS_AllocateBlock(hwfs, 1);
    if (block == 0)
    {
      int32_t error = errno;
      _HWFS_WriteTableIndex(hwfs, index);
      _HWFS_FreeHandle(handle);
      return _HWFS_Fail(error);
    }
    entry->firstBlock = block;
    if (_HWFS_WriteTableIndex(hwfs, index) != 0)
    {
      _HWFS_FreeHandle(handle);
      return -1;
    }
  }
  else if (append)
    handle->offset = entry->size;
  return chosen;
}

int32_t HWFS_Close(HWFS* hwfs, int32_t handle)
{
  if (handle < 0 || handle >= HWFS_HANDLE_COUNT)
    return _HWFS_Fail(HWFS_ERROR_INDEX_OUT_OF_RANGE);
  _HWFS_FreeHandle(&hwfs->handles[handle]);
  return 0;
}

int32_t HWFS_Read(HWFS* hwfs, int32_t handle, void* buffer, uint32_t count)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return -1;
  if (h->directory || h->writable)
    return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
  const HWFS_Entry* entry = &hwfs->entries[h->entry];
  if (h->offset >= entry->size)
    return _HWFS_Fail(HWFS_ERROR_END_OF_FILE);
  // Bytes past the size are no part of the file, whatever the last block holds there.
  if (count > entry->size - h->offset)
    count = entry->size - h->offset;
  if (count > 0x7FFFFFFFu)
    count = 0x7FFFFFFFu;
  if (count > 0 && buffer == nullptr)
    return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);

  uint32_t budget = _HWFS_WalkBudget(hwfs);
  uint16_t block = entry->firstBlock;
  _HWFS_DataBlock data;
  for (uint32_t i = h->offset / HWFS_BLOCK_DATA_SIZE; i > 0; i--)
  {
    if (budget-- == 0)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    int32_t rc = _HWFS_ReadData(hwfs, block, &data);
    if (rc == -1)
      return _HWFS_Fail(HWFS_ERROR_IO_READ);
    if (rc != 0 || data.type != HWFS_TYPE_DATA || data.next == 0)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    block = data.next;
  }
  uint32_t position = h->offset % HWFS_BLOCK_DATA_SIZE;
  uint32_t copied = 0;
  while (copied < count)
  {
    if (budget-- == 0)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    int32_t rc = _HWFS_ReadData(hwfs, block, &data);
    if (rc == -1)
      return _HWFS_Fail(HWFS_ERROR_IO_READ);
    if (rc != 0 || data.type != HWFS_TYPE_DATA)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    uint32_t piece = HWFS_BLOCK_DATA_SIZE - position;
    if (piece > count - copied)
      piece = count - copied;
    Memory_Copy((uint8_t*)buffer + copied, data.data + position, piece);
    copied += piece;
    h->offset += piece;
    position = 0;
    if (data.next == 0)
      break;
    block = data.next;
  }
  return (int32_t)copied;
}

int32_t HWFS_Write(HWFS* hwfs, int32_t handle, const void* bytes, uint32_t count)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return -1;
  if (h->directory || !h->writable)
    return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
  if (count == 0)
    return 0;
  if (bytes == nullptr)
    return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
  HWFS_Entry* entry = &hwfs->entries[h->entry];
  if ((uint64_t)h->offset + count > 0xFFFFFFFFu)
    return _HWFS_Fail(HWFS_ERROR_OUT_OF_SPACE);
  const uint32_t end = h->offset + count;
  if (_HWFS_EnsureFirstBlock(hwfs, h->entry) != 0)
    return -1;

  uint32_t budget = _HWFS_WalkBudget(hwfs);
  uint16_t block = entry->firstBlock;
  _HWFS_DataBlock data;
  for (uint32_t i = h->offset / HWFS_BLOCK_DATA_SIZE; i > 0; i--)
  {
    if (budget-- == 0)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    int32_t rc = _HWFS_ReadData(hwfs, block, &data);
    if (rc == -2 || (rc == 0 && data.type != HWFS_TYPE_DATA))
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    if (rc == 0 && data.next != 0)
    {
      block = data.next;
      continue;
    }
    if (rc != 0)
      Memory_SetZero(data.data, sizeof data.data);
    uint16_t added = _HWFS_AllocateBlock(hwfs, block);
    if (added == 0)
      return -1;
    if (_HWFS_LinkAllocated(hwfs, block, added, data.data) != 0)
      return -1;
    block = added;
  }

  const uint8_t* source = (const uint8_t*)bytes;
  uint32_t position = h->offset % HWFS_BLOCK_DATA_SIZE;
  uint32_t remaining = count;
  while (remaining > 0)
  {
    if (budget-- == 0)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    int32_t rc = _HWFS_ReadData(hwfs, block, &data);
    if (rc == -1)
      return _HWFS_Fail(HWFS_ERROR_IO_READ);
    // Unlike the walk above, a block here is about to be overwritten: one that is not a data block
    // belongs to someone else.
    if (rc != 0 || data.type != HWFS_TYPE_DATA)
      return _HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    uint16_t added = 0;
    if (position + remaining > HWFS_BLOCK_DATA_SIZE && data.next == 0)
    {
      added = _HWFS_AllocateBlock(hwfs, block);
      if (added == 0)
        return -1;
      data.next = added;
    }
    uint32_t piece = HWFS_BLOCK_DATA_SIZE - position;
    if (piece > remaining)
      piece = remaining;
    Memory_Copy(data.data + position, source, piece);
    if (added != 0 ? _HWFS_LinkAllocated(hwfs, block, added, data.data) != 0
                   : _HWFS_WriteData(hwfs, block, data.next, data.data) != 0)
      return -1;
    source += piece;
    remaining -= piece;
    h->offset += piece;
    position = 0;
    block = data.next;
  }
  // The size is raised only now that every byte is in place: a write cut short by a failure (or a
  // power cut) must not leave the file claiming bytes its blocks never received.
  if (end > entry->size)
  {
    uint32_t previous = entry->size;
    entry->size = end;
    if (_HWFS_WriteTableIndex(hwfs, h->entry) != 0)
    {
      entry->size = previous;
      return -1;
    }
  }
  return 0;
}

int32_t HWFS_Fill(HWFS* hwfs, int32_t handle, uint8_t value, uint32_t count)
{
  uint8_t piece[HWFS_BLOCK_DATA_SIZE];
  Memory_Set(piece, value, sizeof piece);
  while (count > 0)
  {
    uint32_t n = count < sizeof piece ? count : (uint32_t)sizeof piece;
    if (HWFS_Write(hwfs, handle, piece, n) != 0)
      return -1;
    count -= n;
  }
  return 0;
}

int32_t HWFS_Seek(HWFS* hwfs, int32_t handle, int32_t distance)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return -1;
  if (h->directory)
    return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
  uint32_t size = hwfs->entries[h->entry].size;
  uint32_t offset = h->offset + (uint32_t)distance;
  if (offset > size)
  {
    h->offset = size;
    return _HWFS_Fail(HWFS_ERROR_END_OF_FILE);
  }
  h->offset = offset;
  errno = HWFS_ERROR_OK;
  return 0;
}

static int _HWFS_HasChildren(const HWFS* hwfs, int32_t index)
{
  for (int32_t i = 0; i < HWFS_ENTRY_COUNT; i++)
    if (i != index && hwfs->entries[i].type != HWFS_TYPE_FREE && hwfs->entries[i].parent == index)
      return 1;
  return 0;
}

int32_t HWFS_Delete(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return -1;
  int32_t index = h->entry;
  HWFS_Entry* entry = &hwfs->entries[index];
  // Entries under a removed directory would turn up again under whatever next takes its index.
  if (index == 0 || _HWFS_HasChildren(hwfs, index))
    return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
  if (h->directory)
  {
    if (entry->type != HWFS_TYPE_DIRECTORY)
      return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
  }
  else
  {
    if (!h->writable)
      return _HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
    if (_HWFS_TruncateFileBlocks(hwfs, index) != 0)
      return -1;
  }
  Memory_SetZero(entry, sizeof *entry);
  // Other handles on the entry would otherwise reach whatever later takes its index.
  for (uint32_t i = 0; i < HWFS_HANDLE_COUNT; i++)
    if (hwfs->handles[i].entry == index)
      _HWFS_FreeHandle(&hwfs->handles[i]);
  return _HWFS_WriteTableIndex(hwfs, index);
}

// ---- Queries ----

static const char* _HWFS_EmptyText(void)
{
  g_HWFS_Buffer[0] = '\0';
  return g_HWFS_Buffer;
}

uint32_t HWFS_GetSize(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  return h != nullptr ? hwfs->entries[h->entry].size : 0;
}

uint32_t HWFS_GetOffset(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  return h != nullptr ? h->offset : 0;
}

uint16_t HWFS_GetStartBlock(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  return h != nullptr ? hwfs->entries[h->entry].firstBlock : 0;
}

const char* HWFS_GetName(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return _HWFS_EmptyText();
  memcpy(g_HWFS_Buffer, hwfs->entries[h->entry].name, HWFS_NAME_LENGTH + 1);
  return g_HWFS_Buffer;
}

const char* HWFS_GetPathFromTableIndex(HWFS* hwfs, int32_t index)
{
  if (index < 0 || index >= HWFS_ENTRY_COUNT)
  {
    errno = HWFS_ERROR_INDEX_OUT_OF_RANGE;
    return _HWFS_EmptyText();
  }
  int32_t chain[s_MaxDepth];
  uint32_t depth = 0;
  for (int32_t i = index; i != 0 && i < HWFS_ENTRY_COUNT && depth < s_MaxDepth; i = hwfs->entries[i].parent)
    chain[depth++] = i;
  if (depth == 0)
  {
    strcpy(g_HWFS_Buffer, "/");
    return g_HWFS_Buffer;
  }
  size_t length = 0;
  const size_t limit = HWFS_PATH_BUFFER_SIZE - 1;
  while (depth > 0 && length < limit)
  {
    g_HWFS_Buffer[length++] = '/';
    const char* name = hwfs->entries[chain[--depth]].name;
    for (size_t k = 0; name[k] != '\0' && length < limit; k++)
      g_HWFS_Buffer[length++] = name[k];
  }
  g_HWFS_Buffer[length] = '\0';
  return g_HWFS_Buffer;
}

const char* HWFS_GetPath(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return _HWFS_EmptyText();
  return HWFS_GetPathFromTableIndex(hwfs, h->entry);
}

const char* HWFS_GetParentPath(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return _HWFS_EmptyText();
  return HWFS_GetPathFromTableIndex(hwfs, hwfs->entries[h->entry].parent);
}

int32_t HWFS_IsRoot(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  return h != nullptr && h->entry == 0 ? 1 : 0;
}

// ---- Data blocks ----

uint32_t HWFS_GetBlockIndexByOffset(HWFS*, uint32_t offset)
{
  return offset / HWFS_BLOCK_DATA_SIZE;
}

uint16_t HWFS_GetBlockByIndex(HWFS* hwfs, int32_t handle, uint32_t position, uint8_t extend)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h == nullptr)
    return 0;
  if (hwfs->entries[h->entry].firstBlock == 0)
  {
    if (!extend)
      return (uint16_t)_HWFS_Fail(HWFS_ERROR_END_OF_FILE, 0);
    if (_HWFS_EnsureFirstBlock(hwfs, h->entry) != 0)
      return 0;
  }
  uint32_t budget = _HWFS_WalkBudget(hwfs);
  uint16_t block = hwfs->entries[h->entry].firstBlock;
  for (; position > 0; position--)
  {
    if (budget-- == 0)
      return (uint16_t)_HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE, 0);
    _HWFS_DataBlock data;
    int32_t rc = _HWFS_ReadData(hwfs, block, &data);
    if (rc == -1)
      return (uint16_t)_HWFS_Fail(HWFS_ERROR_IO_READ, 0);
    if (rc != 0 || data.type != HWFS_TYPE_DATA)
      return (uint16_t)_HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE, 0);
    if (data.next == 0)
    {
      if (!extend)
        return (uint16_t)_HWFS_Fail(HWFS_ERROR_END_OF_FILE, 0);
      data.next = _HWFS_AllocateBlock(hwfs, block);
      if (data.next == 0 || _HWFS_LinkAllocated(hwfs, block, data.next, data.data) != 0)
        return 0;
    }
    block = data.next;
  }
  return block;
}

// ---- Listing ----

static void _HWFS_PrintIndent(char* line, uint32_t depth, int last)
{
  line[0] = '\0';
  if (depth == 0)
    return;
  size_t length = 0;
  auto append = [&](const char* text) {
    for (size_t k = 0; text[k] != '\0' && length < s_IndentLine - 1; k++)
      line[length++] = text[k];
    line[length] = '\0';
  };
  for (uint32_t i = 1; i < depth; i++)
    append(" │   ");
  append(last ? " └──" : " ├──");
}

static int _HWFS_IsListedChild(const HWFS* hwfs, int32_t i, int32_t parent)
{
  const HWFS_Entry* entry = &hwfs->entries[i];
  return i != parent && entry->parent == parent &&
         (entry->type == HWFS_TYPE_DIRECTORY || entry->type == HWFS_TYPE_FILE);
}

static void _HWFS_TableListImpl(HWFS* hwfs, int32_t index, uint32_t depth)
{
  if (depth >= s_MaxDepth)
    return;
  int32_t last = -1;
  for (int32_t i = 0; i < HWFS_ENTRY_COUNT; i++)
    if (_HWFS_IsListedChild(hwfs, i, index))
      last = i;
  for (int32_t i = 0; i <= last; i++)
  {
    if (!_HWFS_IsListedChild(hwfs, i, index))
      continue;
    char indent[s_IndentLine];
    _HWFS_PrintIndent(indent, depth, i == last);
    const HWFS_Entry* entry = &hwfs->entries[i];
    if (entry->type == HWFS_TYPE_DIRECTORY)
    {
      VLOG_DBG(s_Tag, "%s📁 %s", indent, entry->name);
      _HWFS_TableListImpl(hwfs, i, depth + 1);
    }
    else
      VLOG_DBG(s_Tag, "%s📄 %s", indent, entry->name);
  }
}

void HWFS_TableList(HWFS* hwfs, int32_t index)
{
  if (index < 0 || index >= HWFS_ENTRY_COUNT)
  {
    errno = HWFS_ERROR_INDEX_OUT_OF_RANGE;
    return;
  }
  VLOG_DBG(s_Tag, "Listing: %s", HWFS_GetPathFromTableIndex(hwfs, index));
  _HWFS_TableListImpl(hwfs, index, 0);
  int32_t files = 0, directories = 0, free = 0;
  for (int32_t i = 0; i < HWFS_ENTRY_COUNT; i++)
  {
    uint8_t type = hwfs->entries[i].type;
    files += type == HWFS_TYPE_FILE;
    directories += type == HWFS_TYPE_DIRECTORY;
    free += type == HWFS_TYPE_FREE;
  }
  VLOG_DBG(s_Tag, "Files: %i, Directories: %i, Free: %i", files, directories, free);
}

void HWFS_LS(HWFS* hwfs, int32_t handle)
{
  HWFS_Handle* h = _HWFS_GetHandle(hwfs, handle);
  if (h != nullptr)
    HWFS_TableList(hwfs, h->entry);
}
