// What the core and registry tests share: a sink that keeps every logged line, and a fixture with
// a fresh working directory, a fake clock and a worker that never sleeps, so a test drives the main
// loop pass by pass and moves time forward itself.
#pragma once

#include "Libs/Rights.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wrap_key.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

struct CoreLoggedLine
{
  int32_t level;
  std::string tag;
  std::string text;
};

inline std::vector<CoreLoggedLine>& CoreLoggedLines()
{
  static std::vector<CoreLoggedLine> lines;
  return lines;
}

inline void CoreLogCapture_Write(VLog_Sink*, const VLog_Record* record)
{
  CoreLoggedLines().push_back({record->level, record->tag != nullptr ? record->tag : "",
                               std::string(record->message, record->messageLength)});
}

inline VLog_Sink& CoreLogCapture_Sink()
{
  static VLog_Sink sink = {"capture", 0, CoreLogCapture_Write, nullptr, nullptr};
  return sink;
}

// Lines at the level that contain the text.
inline size_t CoreLogCount(int32_t level, const std::string& text)
{
  size_t count = 0;
  for (const CoreLoggedLine& line : CoreLoggedLines())
    if (line.level == level && line.text.find(text) != std::string::npos)
      count++;
  return count;
}

inline bool CoreLogged(int32_t level, const std::string& text)
{
  return CoreLogCount(level, text) > 0;
}

// The rights string the modules below the core read (g_Rights_Source) while one of these lives: the
// new controller's wildcard entry until the test sets another.
struct CoreTestRights
{
  CoreTestRights() : saved(g_Rights_Source)
  {
    Text() = "00000000-0000-0000-0000-000000000000#LRWCD;";
    g_Rights_Source = Read;
  }
  ~CoreTestRights() { g_Rights_Source = saved; }
  CoreTestRights(const CoreTestRights&) = delete;
  CoreTestRights& operator=(const CoreTestRights&) = delete;
  static std::string& Text()
  {
    static std::string text;
    return text;
  }
  static const char* Read() { return Text().c_str(); }
  Rights_SourceFn saved;
};

inline void _CoreTest_NoSleep(uint32_t)
{
}

class CoreTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    CoreLoggedLines().clear();
    VLog_Shutdown();
    VLog_Initialize();
    VLog_AddSink(&CoreLogCapture_Sink());
    m_Clock = std::make_unique<FakeClock>(1700000000000ull, 5000000ull);
    g_StateMachineWorker_Sleep = _CoreTest_NoSleep;
    // The device key's wrap key stays inside the test's directory, never in /etc.
    wrap_key_SetGlobalPath(PathOf("wrap.key").c_str());
  }

  void TearDown() override
  {
    StateMachineWorker_RestoreSeams();
    wrap_key_SetGlobalPath(nullptr);
    m_Clock.reset();
    VLog_Shutdown();
    TempDirTest::TearDown();
  }

  bool Exists(const std::string& name) const
  {
    struct stat status;
    return stat(PathOf(name).c_str(), &status) == 0;
  }

  bool IsDirectory(const std::string& name) const
  {
    struct stat status;
    return stat(PathOf(name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  // A file replaced through a temporary file gets a new inode; one left alone keeps it.
  ino_t Inode(const std::string& name) const
  {
    struct stat status;
    return stat(PathOf(name).c_str(), &status) == 0 ? status.st_ino : 0;
  }

  std::unique_ptr<FakeClock> m_Clock;
};
