#include "Libs/File.h"

#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"
#include "Libs/md5.h"
#include "Libs/memory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char s_Tag[] = "File";

static const size_t s_IdLength = 36;
static const size_t s_HashPiece = 8192;
static const size_t s_CopyPiece = 8;
static const char s_SetAsideSuffix[] = ".tmp";

// The authentication server's device id: a UUID whose first four bytes are the letters "SERV".
static char s_ProtectedId[s_IdLength + 1] = "53455256-0000-0000-0000-000000000001";

void File_SetProtectedId(const char* idText)
{
  if (idText == nullptr || strlen(idText) != s_IdLength)
  {
    s_ProtectedId[0] = '\0';
    return;
  }
  memcpy(s_ProtectedId, idText, s_IdLength + 1);
}

const char* File_GetProtectedId(void)
{
  return s_ProtectedId;
}

// Copies the full path of path into out (FOLDER_FULLPATH_SIZE bytes); 0, or -1 when it does not fit.
static int32_t _File_FullPath(const char* path, char* out)
{
  if (path == nullptr)
    return -1;
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -1;
  memcpy(out, full, strlen(full) + 1);
  return 0;
}

int32_t File_Open(FILE** file, const char* path, const char* mode)
{
  if (file == nullptr || path == nullptr || mode == nullptr)
    return -1;
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -1;
  FILE* opened = fopen(full, mode);
  if (opened == nullptr)
    return -1;
  *file = opened;
  return 0;
}

int32_t File_Close(FILE* file)
{
  if (file == nullptr)
    return -2;
  int flushed = fflush(file);
  int closed = fclose(file);
  return (flushed == 0 && closed == 0) ? 0 : -1;
}

int32_t File_SetPosition(FILE* file, int32_t offset)
{
  if (file == nullptr)
    return -1;
  return fseek(file, offset, SEEK_SET) == 0 ? 0 : -1;
}

int32_t File_GetSize(FILE* file)
{
  if (file == nullptr || fseek(file, 0, SEEK_END) != 0)
    return -1;
  long size = ftell(file);
  if (fseek(file, 0, SEEK_SET) != 0 || size < 0 || size > INT32_MAX)
    return -1;
  return (int32_t)size;
}

int32_t File_Exist(const char* path)
{
  if (path == nullptr)
    return 0;
  const char* full = Folder_GetFullPath(path);
  struct stat status;
  return full != nullptr && stat(full, &status) == 0 ? 1 : 0;
}

int32_t File_Read(FILE* file, void* buffer, uint32_t count)
{
  if (file == nullptr || buffer == nullptr)
    return -1;
  size_t got = fread(buffer, 1, count, file);
  if (got == 0 && feof(file))
    errno = -7;
  return (int32_t)got;
}

int32_t File_ReadAll(FILE* file, void* buffer, uint32_t capacity)
{
  if (buffer == nullptr)
    return 1;
  int32_t size = File_GetSize(file);
  if (size < 0)
    return -1;
  uint32_t wanted = (uint32_t)size < capacity ? (uint32_t)size : capacity;
  uint32_t got = 0;
  while (got < wanted)
  {
    size_t n = fread((uint8_t*)buffer + got, 1, wanted - got, file);
    if (n == 0)
      break;
    got += (uint32_t)n;
  }
  return (int32_t)got;
}

static char* _File_ReadWhole(const char* path, int logFailure)
{
  FILE* file = nullptr;
  if (File_Open(&file, path, "rb") != 0)
  {
    if (logFailure)
      VLOG_ERR(s_Tag, "Failed to open file: \"%s\"", path != nullptr ? path : "(null)");
    return nullptr;
  }
  char* block = nullptr;
  int32_t size = File_GetSize(file);
  if (size >= 0 && (uint32_t)size < UINT32_MAX - 1)
    block = (char*)WAllocator_Alloc((size_t)size + 1);
  if (block != nullptr)
  {
    int32_t got = size > 0 ? File_ReadAll(file, block, (uint32_t)size) : 0;
    if (got != size)
    {
      WAllocator_Free(block);
      block = nullptr;
    }
    else
      block[size] = '\0';
  }
  fclose(file);
  return block;
}

char* File_ReadPathToString(const char* path)
{
  return _File_ReadWhole(path, 1);
}

char* File_LoadString(const char* path)
{
  return _File_ReadWhole(path, 0);
}

int32_t File_WriteAll(FILE* file, const void* bytes, uint32_t count)
{
  if (file == nullptr || (bytes == nullptr && count > 0))
    return -1;
  uint32_t written = 0;
  while (written < count)
  {
    size_t n = fwrite((const uint8_t*)bytes + written, 1, count - written, file);
    if (n == 0)
      return -1;
    written += (uint32_t)n;
  }
  return (int32_t)count;
}

int32_t File_WriteStringToPath(const char* path, const char* text, uint8_t append)
{
  if (text == nullptr)
    return -2;
  FILE* file = nullptr;
  if (File_Open(&file, path, append == 1 ? "a" : "w") != 0)
    return -1;
  uint32_t length = (uint32_t)strlen(text);
  int32_t written = File_WriteAll(file, text, length);
  int32_t closed = File_Close(file);
  return (written == (int32_t)length && closed == 0) ? 0 : -2;
}

int32_t File_WriteString(FILE* file, const char* text)
{
  if (text == nullptr)
    return -1;
  return File_WriteAll(file, text, (uint32_t)strlen(text) + 1);
}

int32_t File_ReadString(FILE* file, char* buffer, uint32_t count)
{
  if (file == nullptr || buffer == nullptr)
    return -1;
  size_t got = fread(buffer, 1, count, file);
  buffer[got] = '\0';
  return got > 0 ? (int32_t)got : -1;
}

int32_t File_SyncFolderOf(const char* full)
{
  char folder[FOLDER_FULLPATH_SIZE];
  const char* slash = strrchr(full, '/');
  if (slash == nullptr)
    strcpy(folder, ".");
  else if (slash == full)
    strcpy(folder, "/");
  else
  {
    memcpy(folder, full, (size_t)(slash - full));
    folder[slash - full] = '\0';
  }
  int fd = open(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return -1;
  int rc = fsync(fd);
  close(fd);
  return rc == 0 ? 0 : -1;
}

int32_t File_WriteAllAtomic(const char* path, const void* bytes, uint32_t count)
{
  return File_WriteAllAtomicMode(path, bytes, count, 0666);
}

int32_t File_WriteAllAtomicMode(const char* path, const void* bytes, uint32_t count, uint32_t mode)
{
  char full[FOLDER_FULLPATH_SIZE];
  char temporary[FOLDER_FULLPATH_SIZE];
  if (_File_FullPath(path, full) != 0 || (bytes == nullptr && count > 0))
    return -1;
  if (snprintf(temporary, sizeof temporary, "%s%s", full, s_SetAsideSuffix) >= (int)sizeof temporary)
  {
    VLOG_ERR(s_Tag, "Path too long: \"%.64s...\"", full);
    return -1;
  }
  // A stale set-aside file is ours to replace; creating afresh (O_EXCL) makes sure the mode asked
  // for applies, which matters for secret files, and never writes through a planted link.
  unlink(temporary);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)mode);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to create \"%s\": %s", temporary, strerror(errno));
    if (fd >= 0)
      close(fd);
    return -1;
  }
  int32_t result = 0;
  if (File_WriteAll(file, bytes, count) != (int32_t)count || fflush(file) != 0)
    result = -2;
  else if (fsync(fileno(file)) != 0)
    result = -3;
  if (fclose(file) != 0 && result == 0)
    result = -2;
  if (result == 0 && rename(temporary, full) != 0)
    result = -4;
  if (result != 0)
  {
    VLOG_ERR(s_Tag, "File_WriteAllAtomic(\"%s\") failed: %i (%s)", full, result, strerror(errno));
    unlink(temporary);
    return result;
  }
  // The data is safe either way; a failed folder sync only risks the old file coming back.
  if (File_SyncFolderOf(full) != 0)
    VLOG_WRN(s_Tag, "Folder sync after replacing \"%s\" failed", full);
  return 0;
}

static int32_t _File_WriteBytes(FILE* file, const uint8_t* bytes, int32_t count)
{
  if (file == nullptr)
    return -1;
  return fwrite(bytes, 1, (size_t)count, file) == (size_t)count ? count : -1;
}

static int32_t _File_ReadBytes(FILE* file, uint8_t* bytes, size_t count)
{
  if (file == nullptr)
    return -1;
  return fread(bytes, 1, count, file) == count ? (int32_t)count : -1;
}

#define FILE_TYPED(Name, Type, ToBuffer, Parse, Size)          \
  int32_t File_Write##Name(FILE* file, Type value)             \
  {                                                            \
    uint8_t bytes[Size];                                       \
    return _File_WriteBytes(file, bytes, ToBuffer(&value, bytes)); \
  }                                                            \
  int32_t File_Read##Name(FILE* file, Type* value)             \
  {                                                            \
    uint8_t bytes[Size];                                       \
    if (value == nullptr || _File_ReadBytes(file, bytes, Size) != Size) \
      return -1;                                               \
    return Parse(bytes, value);                                \
  }

FILE_TYPED(UInt8, uint8_t, Memory_UInt8ToBuffer, Memory_ParseUInt8, 1)
FILE_TYPED(UInt16, uint16_t, Memory_UInt16ToBuffer, Memory_ParseUInt16, 2)
FILE_TYPED(UInt32, uint32_t, Memory_UInt32ToBuffer, Memory_ParseUInt32, 4)
FILE_TYPED(UInt64, uint64_t, Memory_UInt64ToBuffer, Memory_ParseUInt64, 8)
FILE_TYPED(Int8, int8_t, Memory_Int8ToBuffer, Memory_ParseInt8, 1)
FILE_TYPED(Int16, int16_t, Memory_Int16ToBuffer, Memory_ParseInt16, 2)
FILE_TYPED(Int32, int32_t, Memory_Int32ToBuffer, Memory_ParseInt32, 4)
FILE_TYPED(Int64, int64_t, Memory_Int64ToBuffer, Memory_ParseInt64, 8)
FILE_TYPED(Float, float, Memory_Float32ToBuffer, Memory_ParseFloat32, 4)
FILE_TYPED(Double, double, Memory_Double64ToBuffer, Memory_ParseDouble64, 8)

#undef FILE_TYPED

int32_t File_Hash(FILE* file, const char* path, uint8_t digest[16])
{
  if (file == nullptr && path == nullptr)
    return -1;
  FILE* own = nullptr;
  if (file == nullptr)
  {
    if (File_Open(&own, path, "rb") != 0)
      return -2;
    file = own;
  }
  long position = ftell(file);
  if (position < 0)
    position = 0;
  int32_t result = 0;
  uint8_t* piece = nullptr;
  if (fseek(file, 0, SEEK_SET) != 0)
    result = -3;
  else if ((piece = (uint8_t*)WAllocator_Alloc(s_HashPiece)) == nullptr)
    result = -4;
  else
  {
    MD5_Context context;
    MD5_Init(&context);
    for (;;)
    {
      size_t got = fread(piece, 1, s_HashPiece, file);
      if (got > 0)
        MD5_Update(&context, piece, got);
      if (ferror(file))
      {
        result = -5;
        break;
      }
      if (got < s_HashPiece && feof(file))
        break;
    }
    uint8_t computed[16];
    MD5_Final(computed, &context);
    if (result == 0)
      memcpy(digest, computed, 16);
  }
  WAllocator_Free(piece);
  if (own != nullptr)
    fclose(own);
  else
  {
    clearerr(file);
    fseek(file, position, SEEK_SET);
  }
  return result;
}

int32_t File_Validate(FILE* file, const uint8_t expected[16], const char* expectedHex)
{
  uint8_t digest[16];
  if (File_Hash(file, nullptr, digest) != 0)
    return -1;
  uint8_t parsed[16];
  const uint8_t* expectation = expected;
  if (expectedHex != nullptr)
  {
    if (hex_parse(expectedHex, 32, parsed, 16) != 16)
      return -2;
    expectation = parsed;
  }
  if (expectation == nullptr)
    return -1;
  return memcmp(digest, expectation, 16);
}

int32_t File_Rename(const char* oldPath, const char* newPath)
{
  char from[FOLDER_FULLPATH_SIZE];
  char to[FOLDER_FULLPATH_SIZE];
  if (_File_FullPath(oldPath, from) != 0 || _File_FullPath(newPath, to) != 0)
    return -1;
  VLOG_DBG(s_Tag, "Renaming file: \"%s\" to \"%s\"", from, to);
  int rc = rename(from, to);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Rename failed: %s", strerror(errno));
    return rc;
  }
  return 0;
}

int32_t File_Move(const char* oldPath, const char* newPath)
{
  return File_Rename(oldPath, newPath);
}

int32_t File_Copy(const char* source, const char* destination)
{
  char from[FOLDER_FULLPATH_SIZE];
  char to[FOLDER_FULLPATH_SIZE];
  char aside[FOLDER_FULLPATH_SIZE];
  if (_File_FullPath(source, from) != 0)
    return -1;
  if (_File_FullPath(destination, to) != 0 ||
      snprintf(aside, sizeof aside, "%s%s", to, s_SetAsideSuffix) >= (int)sizeof aside)
    return -2;
  FILE* in = fopen(from, "rb");
  if (in == nullptr)
    return -1;
  // Only a destination this call moved aside may come back: a ".tmp" left by an earlier copy is
  // some older content.
  int setAside = 0;
  struct stat status;
  if (lstat(to, &status) == 0)
  {
    if (rename(to, aside) != 0)
    {
      // Writing over a destination that could not be set aside would truncate it, and a failed
      // copy would then remove it: leave it as it is.
      VLOG_ERR(s_Tag, "Rename failed: %s", strerror(errno));
      fclose(in);
      return -2;
    }
    setAside = 1;
  }
  FILE* out = fopen(to, "wb");
  if (out == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to create \"%s\": %s", to, strerror(errno));
    fclose(in);
    if (setAside)
      rename(aside, to);
    return -2;
  }
  int32_t result = 0;
  long size = -1;
  if (fseek(in, 0, SEEK_END) == 0)
    size = ftell(in);
  if (size < 0 || fseek(in, 0, SEEK_SET) != 0)
    result = -4;
  uint8_t piece[s_CopyPiece];
  for (long left = size; result == 0 && left > 0;)
  {
    size_t wanted = left < (long)s_CopyPiece ? (size_t)left : s_CopyPiece;
    size_t got = fread(piece, 1, wanted, in);
    if (got == 0)
    {
      VLOG_ERR(s_Tag, "Read from file \"%s\" failed! (%i)", from, (int)got);
      result = -4;
      break;
    }
    for (size_t done = 0; done < got;)
    {
      size_t written = fwrite(piece + done, 1, got - done, out);
      if (written == 0)
      {
        VLOG_ERR(s_Tag, "Write to file \"%s\" failed! (%i)", to, (int)written);
        result = -3;
        break;
      }
      done += written;
    }
    left -= (long)got;
  }
  // The old content is only let go once the new one is on storage.
  if (result == 0 && (fflush(out) != 0 || fsync(fileno(out)) != 0))
  {
    VLOG_ERR(s_Tag, "Write to file \"%s\" failed! (%i)", to, -1);
    result = -3;
  }
  fclose(in);
  if (fclose(out) != 0 && result == 0)
    result = -3;
  if (result != 0)
  {
    VLOG_ERR(s_Tag, "File_Copy failed, attempting to remove incomplete destination file: \"%s\"", to);
    unlink(to);
    if (setAside)
      rename(aside, to);
    return result;
  }
  // The old content stays under the ".tmp" name until the next copy to this destination: after a
  // software update that is the previous program image.
  return 0;
}

static int _File_IsProtected(const char* path)
{
  size_t idLength = strlen(s_ProtectedId);
  if (idLength != s_IdLength || strlen(path) < s_IdLength)
    return 0;
  const char* slash = strchr(path, '/');
  const char* behindFirst = slash != nullptr ? slash + 1 : path;
  if (strncmp(behindFirst, s_ProtectedId, s_IdLength) == 0)
    return 1;
  // However the path is spelled ("./certs/…", an absolute path, a parent folder being removed), the
  // key file is known by its own name.
  const char* lastSlash = strrchr(path, '/');
  const char* name = lastSlash != nullptr ? lastSlash + 1 : path;
  return strncmp(name, s_ProtectedId, s_IdLength) == 0;
}

int32_t File_Remove(const char* path)
{
  if (path == nullptr)
    return -1;
  if (_File_IsProtected(path))
  {
    VLOG_INF(s_Tag, "Preserving device specific file: \"%s\"", path);
    return 1;
  }
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -1;
  return unlink(full) == 0 ? 0 : -1;
}

int32_t File_Executable(const char* path)
{
  const char* full = path != nullptr ? Folder_GetFullPath(path) : nullptr;
  if (full == nullptr)
    return -1;
  return chmod(full, 0700) == 0 ? 0 : -1;
}
