// Small block types for the engine's own tests, registered under table numbers that the real
// families will take later; the fixture puts back whatever was registered before. Each type keeps
// a log of its work steps so tests can see order, ticks and values.
#pragma once

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/TempDir.h"

#include <jansson.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

struct LogicsTestWork
{
  uint32_t id;
  int32_t tick;
  double now;
};

inline std::vector<LogicsTestWork>& LogicsTestWorkLog()
{
  static std::vector<LogicsTestWork> log;
  return log;
}

// 708 "Constant": DEC output "Output" from the constant "Value" (default 0); period from "Period".
// 701 "Math": output "Output" = input "A" + input "B", unconnected inputs read 0.
// 706 "PulseCounter": counts its work steps in storage "count" (restored at creation), written
// with save-now when the constant "SaveNow" is true.
// 702 "If": its Initialize fails.
struct LogicsTestBlock
{
  LogicBlock* block;
  double* a;
  double* b;
  double output;
  double count;
  uint8_t saveNow;
};

inline uint8_t LogicsTestBlock_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  if (strcmp(type, LOGICBLOCK_TYPE_DEC) != 0 || strcmp(name, "Output") != 0)
    return 0;
  *out = &((LogicsTestBlock*)instance)->output;
  return 1;
}

inline uint8_t LogicsTestBlock_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  LogicsTestBlock* self = (LogicsTestBlock*)instance;
  if (strcmp(type, LOGICBLOCK_TYPE_DEC) != 0 || self->block->type != 701)
    return 0;
  if (strcmp(name, "A") == 0)
    *out = (void**)&self->a;
  else if (strcmp(name, "B") == 0)
    *out = (void**)&self->b;
  else
    return 0;
  return 1;
}

inline void LogicsTestBlock_Work(void* instance, double now, int32_t tick)
{
  LogicsTestBlock* self = (LogicsTestBlock*)instance;
  LogicsTestWorkLog().push_back({self->block->id, tick, now});
  if (self->block->type == 701)
    self->output = (self->a != nullptr ? *self->a : 0.0) + (self->b != nullptr ? *self->b : 0.0);
  else if (self->block->type == 706)
  {
    self->count += 1.0;
    self->output = self->count;
    LogicBlock_SetStorage_WLDEC(self->block, "count", self->count, self->saveNow);
  }
}

inline void LogicsTestBlock_Dispose(void* instance)
{
  delete (LogicsTestBlock*)instance;
}

inline int32_t LogicsTestBlock_Initialize(LogicBlock* block, void** instance)
{
  if (block->type == 702)
    return -5;
  LogicsTestBlock* self = new LogicsTestBlock{block, nullptr, nullptr, 0.0, 0.0, 0};
  block->GetOutputPtr = LogicsTestBlock_GetOutputPtr;
  block->GetInputPtr = LogicsTestBlock_GetInputPtr;
  block->Work = LogicsTestBlock_Work;
  block->Dispose = LogicsTestBlock_Dispose;
  LogicBlock_GetConstant_WLDEC(block, "Value", &self->output);
  uint32_t period = 0;
  if (LogicBlock_GetConstant_ENUM(block, "Period", &period) != 0)
    block->period = (int32_t)period;
  LogicBlock_GetConstant_BOOL(block, "SaveNow", &self->saveNow);
  if (block->type == 706)
    LogicBlock_GetStorage_WLDEC(block, "count", &self->count);
  *instance = self;
  return 0;
}

// A temporary working directory with the "storage" folder, the test types registered, the task
// worker started and the log captured.
class LogicsTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    StateMachineWorker_Initialize();
    mkdir("storage", 0755);
    LogicsTestWorkLog().clear();
    for (const auto& [type, name] : s_Types)
    {
      m_Saved.push_back(LogicBlockType_Find(type)->initialize);
      LogicBlockType_Register(type, name, LogicsTestBlock_Initialize);
    }
  }
  void TearDown() override
  {
    for (size_t i = 0; i < std::size(s_Types); i++)
    {
      if (m_Saved[i] != nullptr)
        LogicBlockType_Register(s_Types[i].first, s_Types[i].second, m_Saved[i]);
      else
        LogicBlockType_Unregister(s_Types[i].first);
    }
    StateMachineWorker_Dispose();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  // A top-level application of the document text, without a device; null when it fails.
  Logic* Load(const std::string& text, int32_t* rc = nullptr)
  {
    json_error_t error;
    json_t* document = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(document, nullptr) << error.text;
    Logic* application = nullptr;
    int32_t result = Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &application);
    json_decref(document);
    if (rc != nullptr)
      *rc = result;
    return result == 0 ? application : nullptr;
  }

  static double OutputOf(Logic* application, uint32_t id)
  {
    LogicBlock* block = Logic_GetBlock(application, id);
    return block != nullptr ? ((LogicsTestBlock*)block->instance)->output : -1.0;
  }

  static constexpr std::pair<uint32_t, const char*> s_Types[] = {
    {708, "Constant"}, {701, "Math"}, {706, "PulseCounter"}, {702, "If"}};
  std::vector<LogicBlock_InitializeFn> m_Saved;
};
