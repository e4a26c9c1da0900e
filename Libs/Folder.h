// Folders under the data root (the directory the controller was started in): the one path rule that
// every module turns its root-relative names into real paths with, creating folders with all their
// missing parents, removing and copying folder trees, and walking a folder's entries.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

enum
{
  FOLDER_FULLPATH_SIZE = 1024,
  FOLDER_PATH_MAX = 4096,
  FOLDER_NAME_MAX = 256,
};

// The shared result buffer of Folder_GetFullPath; valid until its next call.
extern char g_FolderBuffer[FOLDER_FULLPATH_SIZE];

struct FolderIterator
{
  char path[FOLDER_PATH_MAX];
  int32_t hasNext;
  DIR* directory;
  struct dirent* entry;
};

struct FolderItem
{
  char path[FOLDER_PATH_MAX];
  char name[FOLDER_NAME_MAX];
  char extension[FOLDER_NAME_MAX];
  int32_t isDirectory;
  int32_t isRegularFile;
  struct stat status;
  uint8_t isFolder;
  const char* pathRef; // path without a leading "/"
  const char* nameRef;
};

// Paths.
// The full path of a root-relative or absolute path in g_FolderBuffer, runs of "/" collapsed. Null
// returns the buffer as it is. A path whose full form does not fit (1023 characters at most) gives
// null and leaves the buffer empty: a cut path would name some other file.
char* Folder_GetFullPath(const char* path);
void Folder_RemoveDoubleSlashes(void);

// Creating and testing.
// 0 created, 1 existed, -1 bad path (null, empty, 1024 characters or longer) or a mkdir failure.
int32_t Folder_Create(const char* path);
int32_t _Folder_Create(const char* path);
int32_t Folder_CreateRecursive(const char* path);
int32_t Folder_Exists(const char* path);
int32_t Folder_isEmpty(const char* path);

// Walking: open, then while Folder_HasNext: Folder_ReadItem, act, Folder_Next; then Folder_Close.
// "." and ".." are listed like any entry.
int32_t Folder_Open(FolderIterator* iterator, const char* path);
int32_t Folder_HasNext(const FolderIterator* iterator);
int32_t Folder_ReadItem(FolderIterator* iterator, FolderItem* item);
int32_t Folder_Next(FolderIterator* iterator);
void Folder_Close(FolderIterator* iterator);

// Trees.
int32_t Folder_Copy(const char* source, const char* destination);
int32_t Folder_Remove(const char* path);
int32_t Folder_RemoveAll(const char* path);
// Both paths are used as given, not through Folder_GetFullPath.
int32_t Folder_Move(const char* oldPath, const char* newPath);
int32_t Folder_Rename(const char* oldPath, const char* newPath);
