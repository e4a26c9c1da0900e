#include "Libs/FileEEPROM.h"

#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static const char s_Tag[] = "FileEEPROM";

// Zero-byte reads and writes are tried again this many times before the call gives up.
static const uint32_t s_MaxIdleRetries = 10;
static const uint32_t s_FormatPiece = 64;
static const uint32_t s_ZeroWritePiece = 16;

// fdatasync: an image is written in place, and its data (with its length when it grew) is what must
// reach storage. Unlike fsync it does not also wait for the file's times to be committed, which on a
// busy disk means waiting for everything else the journal holds.
FileEEPROM_SyncFn g_FileEEPROM_Sync = fdatasync;

// The hardware service tries its image again on every start of the service, once a second while it
// fails: the reason is logged once, and again only when it changes or the file opened in between.
static char s_FailedPath[256];
static int s_FailedError;

static void _FileEEPROM_LogOpenFailure(const char* full, int error)
{
  if (s_FailedError == error && strcmp(s_FailedPath, full) == 0)
  {
    VLOG_DBG(s_Tag, "Failed to open %s: %s", full, strerror(error));
    return;
  }
  snprintf(s_FailedPath, sizeof s_FailedPath, "%s", full);
  s_FailedError = error;
  VLOG_ERR(s_Tag, "Failed to open %s: %s", full, strerror(error));
}

static int _FileEEPROM_SizeKnown(const FileEEPROM* eeprom)
{
  return (eeprom->size >> 32) == 0;
}

static int32_t _FileEEPROM_Seek(FileEEPROM* eeprom, uint64_t offset)
{
  if (fseeko(eeprom->file, (off_t)offset, SEEK_SET) != 0)
    return -1;
  eeprom->position = offset;
  return 0;
}

static int32_t _FileEEPROM_OpenFile(FileEEPROM* eeprom)
{
  const char* full = Folder_GetFullPath(eeprom->path);
  if (full == nullptr)
    return -2;
  VLOG_DBG(s_Tag, "FileEEPROM_Open: %s", full);
  eeprom->file = fopen(full, "r+b");
  if (eeprom->file == nullptr)
    eeprom->file = fopen(full, "w+b");
  if (eeprom->file == nullptr)
  {
    _FileEEPROM_LogOpenFailure(full, errno);
    return -2;
  }
  if (strcmp(s_FailedPath, full) == 0)
    s_FailedPath[0] = '\0';
  off_t end = -1;
  if (fseeko(eeprom->file, 0, SEEK_END) == 0)
    end = ftello(eeprom->file);
  eeprom->size = end > 0 ? (uint64_t)end : 0;
  VLOG_DBG(s_Tag, "FileEEPROM_Open(%s): Size %u bytes", full, (unsigned)eeprom->size);
  return eeprom->size == 0 ? 1 : 0;
}

int32_t FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path)
{
  memset(eeprom, 0, sizeof *eeprom);
  eeprom->path = strdup_(path);
  if (eeprom->path == nullptr)
    return -1;
  return _FileEEPROM_OpenFile(eeprom);
}

int32_t FileEEPROM_InitializePtr(const char* path, FileEEPROM** eeprom)
{
  FileEEPROM* made = (FileEEPROM*)WAllocator_Alloc(sizeof(FileEEPROM));
  if (made == nullptr)
    return -1;
  int32_t rc = FileEEPROM_Initialize(made, path);
  if (rc < 0)
  {
    FileEEPROM_Dispose(made);
    WAllocator_Free(made);
    return -2;
  }
  *eeprom = made;
  return rc;
}

int32_t FileEEPROM_Open(FileEEPROM* eeprom)
{
  if (eeprom->file != nullptr)
    return 0;
  if (eeprom->path == nullptr)
    return -2;
  return _FileEEPROM_OpenFile(eeprom);
}

int32_t FileEEPROM_SetPosition(FileEEPROM* eeprom, uint32_t offset)
{
  if (eeprom->file == nullptr)
    return -1;
  return _FileEEPROM_Seek(eeprom, offset);
}

int32_t FileEEPROM_Read(FileEEPROM* eeprom, uint32_t offset, void* buffer, uint32_t count)
{
  if (eeprom->file == nullptr)
    return -1;
  if (buffer == nullptr && count > 0)
    return -4;
  if (count > 0)
    memset(buffer, 0, count);
  if (_FileEEPROM_SizeKnown(eeprom) && offset >= eeprom->size)
  {
    // Someone else (the time-series module's own handle) may have grown the file.
    struct stat status;
    if (fstat(fileno(eeprom->file), &status) != 0)
      return -2;
    eeprom->size = status.st_size > 0 ? (uint64_t)status.st_size : 0;
    if (offset >= eeprom->size)
      return -2;
  }
  if (_FileEEPROM_SizeKnown(eeprom) && (uint64_t)offset + count > eeprom->size)
    count = (uint32_t)(eeprom->size - offset);
  // One positioned read on the descriptor: every write is flushed before its call returns, so the
  // file holds what the stream wrote, and the bytes are what the file holds now, also after it was
  // cut or rewritten under another handle. The stream's own offset stays where it was.
  int fd = fileno(eeprom->file);
  uint32_t got = 0;
  uint32_t idle = 0;
  while (got < count)
  {
    ssize_t n = pread(fd, (uint8_t*)buffer + got, count - got, (off_t)offset + got);
    if (n > 0)
    {
      got += (uint32_t)n;
      idle = 0;
      continue;
    }
    if (n == 0)
      break;
    if (errno == EINTR)
    {
      if (++idle > s_MaxIdleRetries)
        return -3;
      continue;
    }
    return -4;
  }
  eeprom->position = offset;
  return (int32_t)got;
}

int32_t FileEEPROM_Format(FileEEPROM* eeprom, uint32_t offset, uint32_t count)
{
  if (eeprom->file == nullptr)
    return -1;
  if (_FileEEPROM_Seek(eeprom, offset) != 0)
    return -2;
  static const uint8_t zeros[s_FormatPiece] = {};
  for (uint32_t done = 0; done < count;)
  {
    uint32_t piece = count - done < s_FormatPiece ? count - done : s_FormatPiece;
    size_t n = fwrite(zeros, 1, piece, eeprom->file);
    if (n == 0)
    {
      clearerr(eeprom->file);
      return -2;
    }
    done += (uint32_t)n;
  }
  if (fflush(eeprom->file) != 0)
    return -2;
  if (g_FileEEPROM_Sync(fileno(eeprom->file)) != 0)
    return -3;
  // Zeroing inside the image leaves it as long as it was.
  if ((uint64_t)offset + count > eeprom->size)
    eeprom->size = (uint64_t)offset + count;
  return 0;
}

int32_t FileEEPROM_Write(FileEEPROM* eeprom, uint32_t offset, const void* bytes, uint32_t count)
{
  if (eeprom->file == nullptr)
  {
    VLOG_ERR(s_Tag, "FileEEPROM_Write failed: File not opened!");
    return -1;
  }
  if (_FileEEPROM_SizeKnown(eeprom) && offset > eeprom->size)
  {
    int32_t rc = FileEEPROM_Format(eeprom, (uint32_t)eeprom->size, offset - (uint32_t)eeprom->size);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "FileEEPROM_Format: %i", rc);
      return -3;
    }
    eeprom->size = offset;
  }
  if (_FileEEPROM_Seek(eeprom, offset) != 0)
    return -3;
  static const uint8_t zeros[s_ZeroWritePiece] = {};
  uint32_t done = 0;
  uint32_t idle = 0;
  while (done < count)
  {
    size_t n;
    if (bytes != nullptr)
      n = fwrite((const uint8_t*)bytes + done, 1, count - done, eeprom->file);
    else
      n = fwrite(zeros, 1, count - done < s_ZeroWritePiece ? count - done : s_ZeroWritePiece, eeprom->file);
    if (ferror(eeprom->file))
    {
      clearerr(eeprom->file);
      return -3;
    }
    if (n == 0)
    {
      if (++idle > s_MaxIdleRetries)
        return -2;
      continue;
    }
    done += (uint32_t)n;
  }
  if ((uint64_t)offset + count > eeprom->size)
    eeprom->size = (uint64_t)offset + count;
  if (fflush(eeprom->file) != 0)
  {
    clearerr(eeprom->file);
    return -3;
  }
  return (int32_t)count;
}

int32_t FileEEPROM_Flush(FileEEPROM* eeprom)
{
  if (eeprom->file == nullptr)
    return -1;
  if (fflush(eeprom->file) != 0 || g_FileEEPROM_Sync(fileno(eeprom->file)) != 0)
    return -2;
  return 0;
}

void FileEEPROM_Close(FileEEPROM* eeprom)
{
  if (eeprom->file == nullptr)
    return;
  fflush(eeprom->file);
  fclose(eeprom->file);
  eeprom->file = nullptr;
}

void FileEEPROM_Dispose(FileEEPROM* eeprom)
{
  if (eeprom == nullptr)
    return;
  FileEEPROM_Close(eeprom);
  WAllocator_Free(eeprom->path);
  eeprom->path = nullptr;
  eeprom->size = 0;
  eeprom->position = 0;
}

void FileEEPROM_DisposePtr(FileEEPROM** eeprom)
{
  if (eeprom == nullptr || *eeprom == nullptr)
    return;
  FileEEPROM_Dispose(*eeprom);
  WAllocator_Free(*eeprom);
  *eeprom = nullptr;
}
