/*
 * Reads one forecast figure per tick from the global weather client and shows it through the
 * block's output fields. Initialize fills an instance from constants and block storage, hooks the
 * callbacks into the LogicBlock and then registers the instance with the client; Dispose takes it
 * back out and frees it. Work copies the client's answers into the fields and mirrors them into
 * storage, from which the next Initialize restores them. Value, probability and time stay as they
 * were when the client has no answer for them.
 */
#include "Libs/Logics/Blocks/Weather/WeatherBlock.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/Weather/Weather.h"

#include <jansson.h>

#include <cstring>

namespace
{

const char s_Tag[] = "Weather";

// A key that is absent or does not convert leaves the caller's default in place, which is how
// "Interval" keeps WEATHER_DEFAULT_INTERVAL_S on a first start.
void _Restore(LogicBlock* block, const char* key, double* value)
{
  double stored = 0.0;
  if (LogicBlock_GetStorage_WLDEC(block, key, &stored) == 0)
    *value = stored;
}

void _RestoreBool(LogicBlock* block, const char* key, uint8_t* value)
{
  uint8_t stored = 0;
  if (LogicBlock_GetStorage_Bool(block, key, &stored) == 0)
    *value = stored;
}

// Booleans reach storage only when they change, so a steady block does not rewrite its file.
void _SetBool(LogicBlock* block, const char* key, uint8_t* held, uint8_t value)
{
  if (*held == value)
    return;
  *held = value;
  LogicBlock_SetStorageValue(block, key, json_boolean(value), 0);
}

} // namespace

int32_t Logics_Weather_Initialize(LogicBlock* block, void** instance)
{
  Logics_Weather* self = (Logics_Weather*)WAllocator_Calloc(sizeof(Logics_Weather));
  if (self == nullptr)
    return -1;
  self->block = block;
  LogicBlock_GetConstant_ENUM(block, "Type", &self->type);
  LogicBlock_GetConstant_ENUM(block, "Mode", &self->mode);
  self->interval = (double)WEATHER_DEFAULT_INTERVAL_S;
  _Restore(block, "Output", &self->output);
  _Restore(block, "Time", &self->time_);
  _Restore(block, "Interval", &self->interval);
  _Restore(block, "Probability", &self->probability);
  _RestoreBool(block, "Valid", &self->valid);
  _RestoreBool(block, "Error", &self->error);
  // Period 1 makes LogicBlock_Work call Work once per tick and skip the passes between.
  block->period = 1;
  block->GetOutputPtr = Logics_Weather_GetOutputPtr;
  block->GetInputPtr = Logics_Weather_GetInputPtr;
  block->Work = Logics_Weather_Work;
  block->Dispose = Logics_Weather_Dispose;
  int32_t rc = Weather_InitializeGlobal(self);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Weather_InitializeGlobal: %i", rc);
    // The engine does not call Dispose for a block whose Initialize failed, so the instance has to
    // be freed here.
    WAllocator_Free(self);
    return -1;
  }
  *instance = self;
  return 0;
}

uint8_t Logics_Weather_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Weather* self = (Logics_Weather*)instance;
  // The slots hold addresses inside this instance. Wired blocks keep them and read the fields
  // directly, so the instance must not move.
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_DEC, "Time", &self->time_},
    {LOGICBLOCK_TYPE_DEC, "Interval", &self->interval},
    {LOGICBLOCK_TYPE_DEC, "Probability", &self->probability},
    {LOGICBLOCK_TYPE_BOOL, "Valid", &self->valid},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_Weather_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  (void)type;
  Logics_Weather* self = (Logics_Weather*)instance;
  // As an input "Time" is the field time, while the output of the same name is time_. out receives
  // the address of the pointer field, which the wiring then fills.
  if (BlockKit_Is(name, "Time"))
    *out = &self->time;
  else if (BlockKit_Is(name, "TimeDisplacement"))
    *out = &self->timeDisplacement;
  else
    return 0;
  return 1;
}

void Logics_Weather_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Weather* self = (Logics_Weather*)instance;
  LogicBlock* block = self->block;
  if (g_Weather == nullptr)
  {
    _SetBool(block, "Valid", &self->valid, 0);
    _SetBool(block, "Error", &self->error, 1);
    return;
  }
  float value = 0.0f;
  int32_t rc = Weather_GetValue(self->type, self->mode, &value);
  uint8_t valid = 0;
  // Code 1 still carries a usable value but leaves "Valid" false; other codes keep the previous
  // output.
  if (rc == 0 || rc == 1)
  {
    self->output = (double)value;
    LogicBlock_SetStorage_WLDEC(block, "Output", self->output, 0);
    valid = rc == 0 ? 1 : 0;
  }
  float probability = 0.0f;
  rc = Weather_GetProbability(self->mode, &probability);
  if (rc == 0 || rc == 1)
  {
    self->probability = (double)probability;
    LogicBlock_SetStorage_WLDEC(block, "Probability", self->probability, 0);
  }
  uint64_t time = Weather_GetTime();
  if (time != 0)
  {
    self->time_ = (double)time;
    LogicBlock_SetStorage_WLDEC(block, "Time", self->time_, 0);
  }
  self->interval = (double)Weather_GetInterval();
  LogicBlock_SetStorage_WLDEC(block, "Interval", self->interval, 0);
  _SetBool(block, "Valid", &self->valid, valid);
  int32_t error = Weather_HasError();
  // With no forecast time and no error there is nothing to judge by, so a restored "Error" of 1
  // stays until data arrives; a time without an error brings it to 0.
  if (time != 0 || error != 0)
    _SetBool(block, "Error", &self->error, error != 0 ? 1 : 0);
}

void Logics_Weather_Dispose(void* instance)
{
  Weather_DisposeGlobal(instance);
  WAllocator_Free(instance);
}

int32_t Logics_WeatherBlock_Register(void)
{
  static const LogicBlockType types[] = {{LOGICS_TYPE_WEATHER, "Weather", Logics_Weather_Initialize}};
  return BlockKit_Register(types);
}
