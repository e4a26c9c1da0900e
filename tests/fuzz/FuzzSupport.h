// What the file-reading fuzz targets share: a private temporary folder made the working directory
// on the first input (the controller keeps every data file relative to it) and removed at exit, and
// a way to put the input into a file there.
#pragma once

#include "Libs/FileEEPROM.h"
#include "Libs/VLog/VLog.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// A property the input broke: the log so far is written out and the run ends as a finding.
#define FUZZ_CHECK(condition)                                                                          \
  do                                                                                                   \
  {                                                                                                    \
    if (!(condition))                                                                                  \
    {                                                                                                  \
      VLog_FlushAll();                                                                                 \
      fflush(stdout);                                                                                  \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                    \
      abort();                                                                                         \
    }                                                                                                  \
  } while (0)

// Enters the folder once; the logs are kept quiet, since every input is meant to be refused noisily,
// and files are not flushed to the disk, since none of them outlives the run.
inline void FuzzEnterTempDir(const char* prefix)
{
  static std::string s_Folder;
  if (!s_Folder.empty())
    return;
  g_FileEEPROM_Sync = [](int) { return 0; };
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0)
    abort();
  s_Folder = pattern;
  atexit([] {
    if (chdir("/") == 0)
    {
      std::error_code ignored;
      std::filesystem::remove_all(s_Folder, ignored);
    }
  });
  // FUZZ_LOG=1 shows everything, for reading what one finding did.
  if (getenv("FUZZ_LOG") != nullptr)
  {
    VLog_Initialize();
    VLog_Sink_Stdout_Initialize(VLOG_LEVEL_TRC);
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
  }
  else
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
}

// The whole file replaced by the bytes (its folder made first).
inline void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size)
{
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  if (!parent.empty())
    std::filesystem::create_directories(parent, ignored);
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    abort();
  if (size > 0 && fwrite(data, 1, size, file) != size)
    abort();
  fclose(file);
}

#include "Libs/SystemTime.h"

#include <ctime>

// Both clocks stand at fixed points that FuzzSetClocks moves, so a pass over the input is the same
// pass every time it runs.
inline uint64_t& FuzzWallMS()
{
  static uint64_t ms = 1700000000000ull;
  return ms;
}
inline uint64_t& FuzzMonotonicMS()
{
  static uint64_t ms = 100000;
  return ms;
}
inline int FuzzReadClock(uint64_t ms, struct timespec* now)
{
  now->tv_sec = (time_t)(ms / 1000);
  now->tv_nsec = (long)(ms % 1000) * 1000000;
  return 0;
}
inline void FuzzSetClocks(uint64_t wallMS, uint64_t monotonicMS)
{
  FuzzWallMS() = wallMS;
  FuzzMonotonicMS() = monotonicMS;
  g_SystemTime_ReadWallClock = [](clockid_t, struct timespec* now) { return FuzzReadClock(FuzzWallMS(), now); };
  g_SystemTime_ReadMonotonicClock = [](clockid_t, struct timespec* now) {
    return FuzzReadClock(FuzzMonotonicMS(), now);
  };
  g_SystemTime_SetClock = [](const struct timeval*) { return 0; };
}

#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"

// Frees the tasks that the code under test deleted, so that a long run does not pile them up. Runs
// the worker only when every task left is a deleted one: a live task could reach a peer.
inline void FuzzReapTasks(void)
{
  LinkedList* lists[] = {&g_StateMachineWorker.tasks, &g_StateMachineWorker.prios};
  for (LinkedList* list : lists)
    for (LinkedListNode* node = list->first; node != nullptr; node = node->next)
      if (!((StateMachineTask*)node->value)->deleted)
        return;
  uint64_t now = FuzzMonotonicMS();
  for (uint32_t i = 0, n = g_StateMachineWorker.tasks.count + 1; i < n; i++)
    StateMachineWorker_Work(&now);
}

#include "Libs/VirtualDevice/VirtualManager.h"

// A point model record of that name, without the manager: the device-file targets build devices of
// it directly. The texts are the process's own.
inline VirtualModel* FuzzModel(const char* name, VirtualModel_CreateFn create, void* userData)
{
  static VirtualModel s_Model;
  static std::string s_Name;
  static char s_Type[] = "device";
  s_Name = name;
  s_Model = VirtualModel{};
  s_Model.type = s_Type;
  s_Model.name = s_Name.data();
  s_Model.displayName = s_Name.data();
  s_Model.userData = userData;
  s_Model.callbacks.create = create;
  return &s_Model;
}
