#include "Libs/wrap_key.h"

#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/memory.h"
#include "Libs/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char s_Tag[] = "wrapkey";
static const char s_DefaultGlobalPath[] = "/etc/wrap.key";
static char s_GlobalPath[256] = "/etc/wrap.key";

int32_t wrap_key_SetGlobalPath(const char* path)
{
  if (path == nullptr)
    path = s_DefaultGlobalPath;
  size_t length = strlen(path);
  if (length == 0 || length >= sizeof s_GlobalPath)
    return -1;
  memcpy(s_GlobalPath, path, length + 1);
  return 0;
}

const char* wrap_key_GetGlobalPath(void)
{
  return s_GlobalPath;
}

// The per-identity file name; only a real UUID names one, so an id from a peer cannot point the
// key at some other file.
static int32_t _wrap_key_IdPath(const char* idText, char* out, size_t size)
{
  if (idText == nullptr || uuid_Validate(idText) != 1)
    return -1;
  int n = snprintf(out, size, "%s.key", idText);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

static int32_t _wrap_key_ReadFile(const char* path, uint8_t out[WRAP_KEY_SIZE])
{
  FILE* file = nullptr;
  if (File_Open(&file, path, "rb") != 0)
  {
    VLOG_ERR(s_Tag, "Failed to open wrap key file \"%s\": %i", path, errno);
    return -3;
  }
  int32_t size = File_GetSize(file);
  if (size != WRAP_KEY_SIZE)
  {
    VLOG_ERR(s_Tag, "Invalid wrap key file size for \"%s\": %i", path, size);
    File_Close(file);
    return -2;
  }
  int32_t read = File_ReadAll(file, out, WRAP_KEY_SIZE);
  File_Close(file);
  if (read != WRAP_KEY_SIZE)
  {
    Memory_SetZero(out, WRAP_KEY_SIZE);
    VLOG_ERR(s_Tag, "Failed to read wrap key file \"%s\": %i", path, read);
    return -4;
  }
  return 0;
}

int32_t wrap_key_read(const char* idText, uint8_t out[WRAP_KEY_SIZE])
{
  if (out == nullptr)
    return -4;
  Memory_SetZero(out, WRAP_KEY_SIZE);
  if (File_Exist(s_GlobalPath) == 1)
  {
    VLOG_INF(s_Tag, "Found global wrap key file at \"%s\"", s_GlobalPath);
    return _wrap_key_ReadFile(s_GlobalPath, out);
  }
  char path[64];
  if (_wrap_key_IdPath(idText, path, sizeof path) != 0 || File_Exist(path) != 1)
    return 1;
  VLOG_INF(s_Tag, "Found wrap key file at \"%s\"", path);
  return _wrap_key_ReadFile(path, out);
}

int32_t wrap_key_write(const char* idText, const uint8_t key[WRAP_KEY_SIZE])
{
  if (key == nullptr)
    return -2;
  if (File_Exist(s_GlobalPath) == 1)
  {
    VLOG_WRN(s_Tag, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!", s_GlobalPath);
    return 1;
  }
  int32_t rc = wrap_key_write_file(s_GlobalPath, key, WRAP_KEY_SIZE);
  if (rc == 0)
    return 0;
  VLOG_WRN(s_Tag,
           "Failed to create global wrap key file at \"%s\". Will attempt to create device-specific file instead. "
           "Error: %i",
           s_GlobalPath, rc);
  char path[64];
  if (_wrap_key_IdPath(idText, path, sizeof path) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to create wrap key file \"%s\": %i", idText != nullptr ? idText : "(null)", -1);
    return -1;
  }
  rc = wrap_key_write_file(path, key, WRAP_KEY_SIZE);
  if (rc == -1)
  {
    VLOG_ERR(s_Tag, "Failed to create wrap key file \"%s\": %i", path, rc);
    return -1;
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to write wrap key file \"%s\": %i", path, rc);
    return -2;
  }
  return 0;
}

int32_t wrap_key_generate(const char* idText, uint8_t out[WRAP_KEY_SIZE])
{
  if (out == nullptr)
    return -1;
  if (wrap_key_read(idText, out) == 0)
    return 0;
  int32_t rc = s_read_TQX_ChosenRandomFunc(out, WRAP_KEY_SIZE);
  if (rc != 0)
  {
    Memory_SetZero(out, WRAP_KEY_SIZE);
    VLOG_ERR(s_Tag, "Failed to generate random wrap key: %i", rc);
    return -1;
  }
  return 1;
}

int32_t wrap_key_write_file(const char* path, const void* bytes, uint32_t count)
{
  if (path == nullptr || (bytes == nullptr && count > 0))
    return -1;
  const char* resolved = Folder_GetFullPath(path);
  if (resolved == nullptr)
    return -1;
  char full[FOLDER_FULLPATH_SIZE];
  char temporary[FOLDER_FULLPATH_SIZE + 8];
  memcpy(full, resolved, strlen(resolved) + 1);
  snprintf(temporary, sizeof temporary, "%s.tmp", full);
  // A leftover ".tmp" may carry looser permissions: start from a fresh file that only we can read.
  unlink(temporary);
  return File_WriteAllAtomicMode(path, bytes, count, S_IRUSR | S_IWUSR);
}
