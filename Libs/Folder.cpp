#include "Libs/Folder.h"

#include "Libs/File.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static const char s_Tag[] = "Folder";

char g_FolderBuffer[FOLDER_FULLPATH_SIZE];

// The data root is the working directory: relative paths stay relative.
static const char s_RootPrefix[] = "";

char* Folder_GetFullPath(const char* path)
{
  if (path == nullptr)
    return g_FolderBuffer;
  size_t prefixLength = strlen(s_RootPrefix);
  size_t pathLength = strlen(path);
  if (prefixLength + pathLength >= sizeof g_FolderBuffer)
  {
    // A cut path names another file (or a parent folder): refuse instead.
    g_FolderBuffer[0] = '\0';
    VLOG_ERR(s_Tag, "Path too long (%u characters): \"%.64s...\"", (unsigned)(prefixLength + pathLength), path);
    return nullptr;
  }
  memcpy(g_FolderBuffer, s_RootPrefix, prefixLength);
  memcpy(g_FolderBuffer + prefixLength, path, pathLength + 1);
  Folder_RemoveDoubleSlashes();
  return g_FolderBuffer;
}

void Folder_RemoveDoubleSlashes(void)
{
  char* write = g_FolderBuffer;
  for (const char* read = g_FolderBuffer; *read != '\0'; read++)
  {
    if (*read == '/' && write > g_FolderBuffer && write[-1] == '/')
      continue;
    *write++ = *read;
  }
  *write = '\0';
}

int32_t _Folder_Create(const char* path)
{
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -1;
  if (mkdir(full, 0777) == 0)
    return 0;
  int error = errno;
  struct stat status;
  if (error == EEXIST && stat(full, &status) == 0 && S_ISDIR(status.st_mode))
    return 1;
  VLOG_ERR(s_Tag, "mkdir(%s) failed: %s", full, strerror(error));
  return -1;
}

int32_t Folder_Create(const char* path)
{
  if (path == nullptr)
    return -1;
  size_t length = strlen(path);
  if (length == 0 || length >= FOLDER_FULLPATH_SIZE)
    return -1;
  char prefix[FOLDER_FULLPATH_SIZE];
  int32_t created = 0;
  for (size_t i = 1; i < length; i++)
  {
    if (path[i] != '/' && path[i] != '\\')
      continue;
    // A run of separators names the same folder as its first one.
    if (path[i - 1] == '/' || path[i - 1] == '\\')
      continue;
    memcpy(prefix, path, i);
    prefix[i] = '\0';
    int32_t rc = _Folder_Create(prefix);
    if (rc < 0)
      return -1;
    if (rc == 0)
      created = 1;
  }
  int32_t rc = _Folder_Create(path);
  if (rc < 0)
    return -1;
  return (rc == 0 || created) ? 0 : 1;
}

int32_t Folder_CreateRecursive(const char* path)
{
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -1;
  size_t length = strlen(full);
  if (length < 1 || length > 2047)
    return -1;
  char copy[FOLDER_FULLPATH_SIZE];
  memcpy(copy, full, length + 1);
  char prefix[FOLDER_FULLPATH_SIZE];
  for (size_t i = 1; i < length; i++)
  {
    if (copy[i] != '/')
      continue;
    memcpy(prefix, copy, i);
    prefix[i] = '\0';
    (void)Folder_Create(prefix);
  }
  (void)Folder_Create(copy);
  return 0;
}

int32_t Folder_Exists(const char* path)
{
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return 0;
  DIR* directory = opendir(full);
  if (directory == nullptr)
    return 0;
  closedir(directory);
  return 1;
}

static int _Folder_IsDotEntry(const char* name)
{
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

int32_t Folder_isEmpty(const char* path)
{
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return 1;
  DIR* directory = opendir(full);
  if (directory == nullptr)
    return 1;
  int32_t empty = 1;
  struct dirent* entry;
  while ((entry = readdir(directory)) != nullptr)
  {
    if (!_Folder_IsDotEntry(entry->d_name))
    {
      empty = 0;
      break;
    }
  }
  closedir(directory);
  return empty;
}

// The small directory reader below the iterator.

static int32_t _tinydir_open(FolderIterator* iterator, const char* path)
{
  if (iterator == nullptr || path == nullptr || path[0] == '\0')
  {
    errno = EINVAL;
    return -1;
  }
  size_t length = strlen(path);
  if (length >= FOLDER_PATH_MAX)
  {
    errno = ENAMETOOLONG;
    return -1;
  }
  memset(iterator, 0, sizeof *iterator);
  memcpy(iterator->path, path, length + 1);
  iterator->directory = opendir(path);
  if (iterator->directory == nullptr)
  {
    errno = ENOENT;
    memset(iterator, 0, sizeof *iterator);
    return -1;
  }
  iterator->entry = readdir(iterator->directory);
  iterator->hasNext = iterator->entry != nullptr;
  return 0;
}

static int32_t _tinydir_next(FolderIterator* iterator)
{
  if (iterator == nullptr)
  {
    errno = EINVAL;
    return -1;
  }
  if (!iterator->hasNext || iterator->directory == nullptr)
  {
    errno = ENOENT;
    return -1;
  }
  iterator->entry = readdir(iterator->directory);
  if (iterator->entry == nullptr)
    iterator->hasNext = 0;
  return 0;
}

static int32_t _tinydir_readfile(const FolderIterator* iterator, FolderItem* item)
{
  if (iterator == nullptr || item == nullptr)
  {
    errno = EINVAL;
    return -1;
  }
  if (iterator->entry == nullptr)
  {
    errno = ENOENT;
    return -1;
  }
  const char* name = iterator->entry->d_name;
  size_t nameLength = strlen(name);
  size_t pathLength = strlen(iterator->path);
  if (nameLength >= FOLDER_NAME_MAX || pathLength + 1 + nameLength >= FOLDER_PATH_MAX)
  {
    errno = ENAMETOOLONG;
    return -1;
  }
  memset(item, 0, sizeof *item);
  memcpy(item->path, iterator->path, pathLength);
  item->path[pathLength] = '/';
  memcpy(item->path + pathLength + 1, name, nameLength + 1);
  memcpy(item->name, name, nameLength + 1);
  const char* dot = strrchr(item->name, '.');
  if (dot != nullptr)
    strcpy(item->extension, dot + 1);
  // lstat: a link is walked as the link itself, so a tree removal never reaches through it into a
  // folder outside the tree.
  if (lstat(item->path, &item->status) != 0)
    return -1;
  item->isDirectory = S_ISDIR(item->status.st_mode) ? 1 : 0;
  item->isRegularFile = S_ISREG(item->status.st_mode) ? 1 : 0;
  item->isFolder = (uint8_t)item->isDirectory;
  item->pathRef = item->path[0] == '/' ? item->path + 1 : item->path;
  item->nameRef = item->name;
  return 0;
}

static void _tinydir_close(FolderIterator* iterator)
{
  if (iterator == nullptr)
    return;
  if (iterator->directory != nullptr)
    closedir(iterator->directory);
  memset(iterator, 0, sizeof *iterator);
}

int32_t Folder_Open(FolderIterator* iterator, const char* path)
{
  if (iterator == nullptr || path == nullptr)
    return -1;
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
  {
    memset(iterator, 0, sizeof *iterator);
    return -1;
  }
  return _tinydir_open(iterator, full) == 0 ? 0 : -1;
}

int32_t Folder_HasNext(const FolderIterator* iterator)
{
  return iterator != nullptr ? iterator->hasNext : 0;
}

int32_t Folder_ReadItem(FolderIterator* iterator, FolderItem* item)
{
  return _tinydir_readfile(iterator, item) == 0 ? 0 : -1;
}

int32_t Folder_Next(FolderIterator* iterator)
{
  return _tinydir_next(iterator) == 0 ? 0 : -1;
}

void Folder_Close(FolderIterator* iterator)
{
  _tinydir_close(iterator);
}

static int32_t _Folder_Join(wString* out, const char* folder, const char* name)
{
  wString_Clear(out);
  if (wString_Put(out, folder) != 0 || wString_Put(out, "/") != 0 || wString_Put(out, name) != 0)
    return -1;
  return 0;
}

int32_t Folder_Copy(const char* source, const char* destination)
{
  if (source == nullptr || destination == nullptr)
    return -1;
  if (Folder_Create(destination) < 0)
    return -1;
  FolderIterator* iterator = (FolderIterator*)WAllocator_Alloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
  wString from;
  wString to;
  int fromReady = wString_Initialize(&from, 256) == 0;
  int toReady = wString_Initialize(&to, 256) == 0;
  int32_t result = 0;
  if (iterator == nullptr || item == nullptr || !fromReady || !toReady)
    result = -5;
  else if (Folder_Open(iterator, source) != 0)
    // A source that cannot be walked copied nothing: never report that as success.
    result = -4;
  else
  {
    while (result == 0 && Folder_HasNext(iterator))
    {
      if (Folder_ReadItem(iterator, item) == 0 && !_Folder_IsDotEntry(item->name))
      {
        if (_Folder_Join(&from, source, item->name) != 0 || _Folder_Join(&to, destination, item->name) != 0)
          result = -5;
        else if (item->isDirectory)
        {
          if (Folder_Create(to.data) != 0)
            result = -1;
          else if (Folder_Copy(from.data, to.data) != 0)
            result = -2;
        }
        else if (File_Copy(from.data, to.data) != 0)
          result = -3;
      }
      Folder_Next(iterator);
    }
    Folder_Close(iterator);
  }
  if (fromReady)
    wString_Dispose(&from);
  if (toReady)
    wString_Dispose(&to);
  WAllocator_Free(item);
  WAllocator_Free(iterator);
  return result;
}

int32_t Folder_RemoveAll(const char* path)
{
  if (path == nullptr)
    return 0;
  // Records of 8 KiB each: kept off the stack, since removal recurses once per folder level.
  FolderIterator* iterator = (FolderIterator*)WAllocator_Alloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
  int32_t result = 0;
  if (iterator == nullptr || item == nullptr)
    result = -3;
  else if (Folder_Open(iterator, path) == 0)
  {
    // Goes on past a failure: the kept key file sits in every data root, and a factory reset that
    // stopped there would leave whatever happened to be listed after it.
    while (Folder_HasNext(iterator))
    {
      if (Folder_ReadItem(iterator, item) == 0 && !_Folder_IsDotEntry(item->name))
      {
        int32_t failed = 0;
        if (item->isDirectory)
          failed = Folder_Remove(item->path) != 0 ? -1 : 0;
        else
          failed = File_Remove(item->path) != 0 ? -2 : 0;
        if (result == 0)
          result = failed;
      }
      Folder_Next(iterator);
    }
    Folder_Close(iterator);
  }
  WAllocator_Free(item);
  WAllocator_Free(iterator);
  return result;
}

int32_t Folder_Remove(const char* path)
{
  int32_t rc = Folder_RemoveAll(path);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", path, rc);
    return -1;
  }
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr || rmdir(full) != 0)
    return -2;
  return 0;
}

int32_t Folder_Move(const char* oldPath, const char* newPath)
{
  if (oldPath == nullptr || newPath == nullptr)
    return -1;
  return rename(oldPath, newPath) == 0 ? 0 : -1;
}

int32_t Folder_Rename(const char* oldPath, const char* newPath)
{
  return Folder_Move(oldPath, newPath);
}
