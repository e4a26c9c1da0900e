#include "Libs/Logics/Blocks/Scheduling/AdvancedSchedule.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

const char s_Tag[] = "AdvancedSchedule";

void _ClearResults(Logics_AdvancedSchedule* self)
{
  self->active = 0;
  self->value = 0.0;
  self->timeToNext = -1.0;
  self->timeToEnd = -1.0;
  self->nextStart = -1.0;
  self->nextEnd = -1.0;
  if (self->nextTitle.length > 0)
    wString_Clear(&self->nextTitle);
  self->nextOutput = 0.0;
  memset(self->outputs, 0, sizeof self->outputs);
}

// The schedule the block opened, found again by its uuid; null once it was closed behind the
// block's back (the manager gone, or the schedule removed), after which the block stays idle.
wScheduleV2* _Find(Logics_AdvancedSchedule* self)
{
  wScheduleV2* found = nullptr;
  if (g_wSchedulesV2 != nullptr && wSchedulesV2_GetSchedule(g_wSchedulesV2, self->scheduleId, &found) == 0 &&
      found == self->schedule)
    return found;
  VLOG_WRN(s_Tag, "Schedule %s was closed; the block stays idle", self->scheduleId);
  self->schedule = nullptr;
  self->failed = 1;
  _ClearResults(self);
  return nullptr;
}

// 1 once the schedule is open; 0 while the manager is only being made or opening failed.
int32_t _Open(Logics_AdvancedSchedule* self)
{
  if (g_wSchedulesV2 == nullptr)
  {
    // Made on this tick, opened on the next; a failure is tried again next tick.
    wSchedulesV2_InitializeGlobal();
    return 0;
  }
  std::string name = Logic_GetFullName(self->block->application) != nullptr ? Logic_GetFullName(self->block->application) : "";
  if (self->name[0] != '\0')
    name += std::string("/") + self->name;
  wScheduleV2* schedule = nullptr;
  int32_t rc = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, self->uuidText, name.c_str(), self->outputNames, &schedule);
  if (rc != 0 || schedule == nullptr)
  {
    // 1: another block has this schedule open already; it stays with that one.
    VLOG_ERR(s_Tag, "Failed to initialize new wSchedulesV2! Errorcode: %i", rc);
    self->failed = 1;
    return 0;
  }
  self->schedule = schedule;
  snprintf(self->scheduleId, sizeof self->scheduleId, "%s", schedule->id.text);
  wSchedulesV2_Hold(schedule);
  return 1;
}

} // namespace

int32_t Logics_AdvancedSchedule_Initialize(LogicBlock* block, void** instance)
{
  Logics_AdvancedSchedule* self = (Logics_AdvancedSchedule*)WAllocator_Calloc(sizeof(Logics_AdvancedSchedule));
  if (self == nullptr || wString_Initialize(&self->nextTitle, 16) != 0)
  {
    WAllocator_Free(self);
    return -1;
  }
  self->block = block;
  block->GetOutputPtr = Logics_AdvancedSchedule_GetOutputPtr;
  block->GetInputPtr = Logics_AdvancedSchedule_GetInputPtr;
  block->Work = Logics_AdvancedSchedule_Work;
  block->Dispose = Logics_AdvancedSchedule_Dispose;
  self->uuidText = "";
  LogicBlock_GetConstant_STRING(block, "UUID", &self->uuidText);
  self->name = "NoName";
  LogicBlock_GetConstant_STRING(block, "Name", &self->name);
  for (int i = 0; i < wScheduleV2_OutputCount; i++)
  {
    char key[16];
    snprintf(key, sizeof key, "Output%i", i + 1);
    const char* text = nullptr;
    if (LogicBlock_GetConstant_STRING(block, key, &text) != 0 && text != nullptr)
    {
      snprintf(self->outputNames[i], sizeof self->outputNames[i], "%s", text);
      VLOG_DBG(s_Tag, ">Output%i = \"%s\"", i + 1, self->outputNames[i]);
    }
  }
  // Read for the apps that set them; nothing here uses them.
  double unusedNumber = 0.0;
  uint8_t unusedFlag = 0;
  const char* unusedText = nullptr;
  LogicBlock_GetConstant_WLDEC(block, "MaxLength", &unusedNumber);
  LogicBlock_GetConstant_BOOL(block, "ValueEnabled", &unusedFlag);
  LogicBlock_GetConstant_STRING(block, "ValueUnit", &unusedText);
  LogicBlock_GetConstant_WLDEC(block, "ValueMin", &unusedNumber);
  LogicBlock_GetConstant_WLDEC(block, "ValueMax", &unusedNumber);
  block->period = 1;
  *instance = self;
  return 0;
}

uint8_t Logics_AdvancedSchedule_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_AdvancedSchedule* self = (Logics_AdvancedSchedule*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Active", &self->active},
    {LOGICBLOCK_TYPE_DEC, "Value", &self->value},
    {LOGICBLOCK_TYPE_DEC, "TimeToNext", &self->timeToNext},
    {LOGICBLOCK_TYPE_DEC, "TimeToEnd", &self->timeToEnd},
    {LOGICBLOCK_TYPE_DEC, "NextStart", &self->nextStart},
    {LOGICBLOCK_TYPE_DEC, "NextEnd", &self->nextEnd},
    {LOGICBLOCK_TYPE_DEC, "NextOutput", &self->nextOutput},
    {LOGICBLOCK_TYPE_STRING, "NextTitle", &self->nextTitle},
  };
  if (BlockKit_FindOutput(type, name, outputs, out))
    return 1;
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  for (int i = 0; i < wScheduleV2_OutputCount; i++)
  {
    char key[16];
    snprintf(key, sizeof key, "Output%i", i + 1);
    if (BlockKit_Is(name, key))
    {
      *out = &self->outputs[i];
      return 1;
    }
  }
  return 0;
}

uint8_t Logics_AdvancedSchedule_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  const BlockKit_Slot inputs[] = {{LOGICBLOCK_TYPE_BOOL, "Disabled", &((Logics_AdvancedSchedule*)instance)->disabled}};
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_AdvancedSchedule_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_AdvancedSchedule* self = (Logics_AdvancedSchedule*)instance;
  if (self->failed)
    return;
  if (self->schedule == nullptr && _Open(self) == 0)
    return;
  wScheduleV2* schedule = _Find(self);
  if (schedule == nullptr)
    return;
  if (self->disabled != nullptr)
    schedule->disabled = *self->disabled;
  self->active = schedule->active;
  self->timeToNext = (double)schedule->secondsToStart;
  self->timeToEnd = (double)schedule->secondsToEnd;
  wScheduleV2Item* item = schedule->currentItem;
  if (schedule->hasCurrent && item != nullptr)
  {
    self->nextStart = (double)item->currentStart.epoch;
    self->nextEnd = (double)item->currentEnd.epoch;
    const char* title = item->title.text != nullptr ? item->title.text : "";
    if (wString_Compare(&self->nextTitle, title) != 0)
      wString_Set(&self->nextTitle, title);
    for (int i = 0; i < wScheduleV2_OutputCount; i++)
      self->outputs[i] = (schedule->outputMask >> i) & 1u;
    return;
  }
  _ClearResults(self);
}

void Logics_AdvancedSchedule_Dispose(void* instance)
{
  Logics_AdvancedSchedule* self = (Logics_AdvancedSchedule*)instance;
  if (self->schedule != nullptr)
  {
    wScheduleV2* found = nullptr;
    if (g_wSchedulesV2 != nullptr && wSchedulesV2_GetSchedule(g_wSchedulesV2, self->scheduleId, &found) == 0 &&
        found == self->schedule)
    {
      wSchedulesV2_Release(found);
      wSchedulesV2_RemoveSchedule(g_wSchedulesV2, found);
    }
  }
  wString_Dispose(&self->nextTitle);
  WAllocator_Free(self);
}

int32_t Logics_AdvancedSchedule_Register(void)
{
  static const LogicBlockType types[] = {
    {LOGICS_TYPE_ADVANCEDSCHEDULE, "AdvancedSchedule", Logics_AdvancedSchedule_Initialize}};
  return BlockKit_Register(types);
}
