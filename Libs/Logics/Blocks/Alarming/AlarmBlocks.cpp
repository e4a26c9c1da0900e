/*
 * Implements four logic blocks: an analog limit with hysteresis and delay, a binary input with a
 * counting latch, a mould-risk block, and a front for the alarm registry. Each Initialize
 * allocates zeroed state, reads the block's constants and installs the handlers. The pointer
 * getters then expose the fields for wiring, and Work reads the connected inputs on a pass and
 * writes the outputs. An input is a pointer that is null while unconnected. Only the Alarm block
 * keeps state outside its instance, in the registry under the block's uuid.
 */
#include "Libs/Logics/Blocks/Alarming/AlarmBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <jansson.h>

#include <cmath>
#include <cstring>

namespace
{

const char s_MoldRiskTag[] = "MoldRisk";

/* ------------------------------------------------------------ AnalogAlarm */

uint8_t _AnalogAlarm_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_AnalogAlarm* self = (Logics_AnalogAlarm*)instance;
  // The table lives for one call, but the addresses in it point into the instance, so an output
  // pointer handed out stays good until the instance is freed.
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Status", &self->status},
    {LOGICBLOCK_TYPE_DEC, "TimeToAlarm", &self->timeToAlarm},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _AnalogAlarm_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_AnalogAlarm* self = (Logics_AnalogAlarm*)instance;
  // Each slot carries the address of a pointer field, not of a value: storing a source's address
  // there connects the input.
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Disable", &self->disable},
    {LOGICBLOCK_TYPE_DEC, "Input", &self->input},
    {LOGICBLOCK_TYPE_DEC, "Reference", &self->reference},
    {LOGICBLOCK_TYPE_DEC, "ReferenceShift", &self->referenceShift},
    {LOGICBLOCK_TYPE_DEC, "Differential", &self->differential},
    {LOGICBLOCK_TYPE_DEC, "DelayTime", &self->delayTime},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void _AnalogAlarm_Quiet(Logics_AnalogAlarm* self)
{
  self->status = 0;
  self->timeToAlarm = 0.0;
  // A delayStart of 0 means no delay is running, so the next violation has to wait the full time
  // again.
  self->delayStart = 0.0;
}

// Moves between three states: quiet, waiting (delayStart above 0) and raised (status 1). Falling
// back from waiting needs only the condition to end; leaving raised needs the differential to be
// crossed too.
void _AnalogAlarm_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_AnalogAlarm* self = (Logics_AnalogAlarm*)instance;
  // Without an input nothing is judged, and the outputs keep their last values.
  if (self->input == nullptr)
    return;
  // Tested before the limits, so disabling drops a raised alarm at once, whatever the differential
  // says.
  if (self->disable != nullptr && BlockKit_IsTrue(self->disable))
  {
    _AnalogAlarm_Quiet(self);
    return;
  }
  // Connected values are copied over the settings. If an input is later disconnected, its last
  // value stays in force, not the block's constant.
  if (self->reference != nullptr)
    self->referenceSetting = *self->reference;
  if (self->referenceShift != nullptr)
    self->referenceShiftSetting = *self->referenceShift;
  if (self->differential != nullptr)
    self->differentialSetting = *self->differential;
  if (self->delayTime != nullptr)
    self->delayTimeSetting = *self->delayTime;
  double limit = self->referenceSetting + self->referenceShiftSetting;
  double v = *self->input;

  if (self->status)
  {
    // With reference 25, shift 1 and differential 2 the limit is 26. A high alarm is raised at 26
    // or above and clears at 24 or below; at 25 it holds. A low alarm is raised at 26 or below and
    // clears at 28 or above.
    bool clears = (self->type == LOGICS_ANALOGALARM_HIGH && v <= limit - self->differentialSetting) ||
                  (self->type == LOGICS_ANALOGALARM_LOW && v >= limit + self->differentialSetting);
    if (clears)
      _AnalogAlarm_Quiet(self);
    return;
  }
  // A type that is neither high nor low makes this false, so such a block stays quiet.
  bool condition =
    (self->type == LOGICS_ANALOGALARM_HIGH && v >= limit) || (self->type == LOGICS_ANALOGALARM_LOW && v <= limit);
  if (!condition)
  {
    _AnalogAlarm_Quiet(self);
    return;
  }
  // The first violating pass only starts the clock, so even a delay of 0 raises the alarm one pass
  // later. With delay 30 and a start at 100, timeToAlarm is 30, then 20 at 110, and status becomes
  // 1 at 130.
  if (!(self->delayStart > 0.0))
  {
    self->delayStart = now;
    self->timeToAlarm = (now + self->delayTimeSetting) - now;
  }
  else if (self->delayStart + self->delayTimeSetting <= now)
  {
    self->status = 1;
    self->timeToAlarm = 0.0;
  }
  else
    self->timeToAlarm = self->delayStart + self->delayTimeSetting - now;
}

/* ------------------------------------------------------------ Alarm */

uint8_t _Alarm_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Alarm* self = (Logics_Alarm*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Active", &self->active},
    {LOGICBLOCK_TYPE_BOOL, "Signed", &self->isSigned},
    {LOGICBLOCK_TYPE_BOOL, "Blocked", &self->blocked},
    {LOGICBLOCK_TYPE_DEC, "Counter", &self->counter},
    {LOGICBLOCK_TYPE_DEC, "Delay", &self->delay},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _Alarm_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Alarm* self = (Logics_Alarm*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Delay", &self->delayIn},
    {LOGICBLOCK_TYPE_BOOL, "State", &self->state},
    {LOGICBLOCK_TYPE_BOOL, "Sign", &self->sign},
    {LOGICBLOCK_TYPE_BOOL, "Block", &self->blockIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// The registry's results are not looked at: an id it does not know reads as a quiet alarm.
void _Alarm_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_Alarm* self = (Logics_Alarm*)instance;
  // Inputs go to the registry first and the status is read back afterwards, so the outputs can
  // already reflect what this pass sent.
  const char* id = self->block->uuid.text;
  if (self->delayIn != nullptr)
    Alarms_SetDelay(id, BlockKit_ToU32(*self->delayIn));
  // State is sent as a level on every pass, unlike Sign and Block below, which act only on a
  // change.
  if (self->state != nullptr)
    Alarms_SetState(id, BlockKit_IsTrue(self->state));
  // Acts on edges only, so a steady input does not keep overriding the registry's signed state.
  // lastSign starts at 0: an input that is false from the start sends nothing, one that is true
  // signs on the first pass.
  if (self->sign != nullptr && BlockKit_IsTrue(self->sign) != self->lastSign)
  {
    self->lastSign = BlockKit_IsTrue(self->sign);
    if (self->lastSign)
      Alarms_Sign(id);
    else
      Alarms_Unsign(id);
  }
  // The same edge rule as for Sign, with its own memory in lastBlock.
  if (self->blockIn != nullptr && BlockKit_IsTrue(self->blockIn) != self->lastBlock)
  {
    self->lastBlock = BlockKit_IsTrue(self->blockIn);
    if (self->lastBlock)
      Alarms_Block(id);
    else
      Alarms_Unblock(id);
  }
  uint8_t alarming = 0, isSigned = 0, blocked = 0;
  uint32_t counter = 0;
  Alarms_GetStatus(id, &alarming, &isSigned, &blocked, &counter);
  self->active = alarming;
  self->isSigned = isSigned;
  self->blocked = blocked;
  self->counter = (double)counter;
  uint64_t remaining = 0;
  // The registry is given the time multiplied by 1000: a now of 12.5 is passed as 12500.
  Alarms_GetRemainingDelay(id, BlockKit_ToU64(now * 1000.0), &remaining);
  self->delay = (double)remaining;
}

void _Alarm_Free(Logics_Alarm* self)
{
  // Releases memory only and leaves the registry alone, so Initialize can use it when a copy fails
  // and no definition has been made yet.
  WAllocator_Free(self->title);
  WAllocator_Free(self->description);
  WAllocator_Free(self);
}

void _Alarm_Dispose(void* instance)
{
  Logics_Alarm* self = (Logics_Alarm*)instance;
  // The definition goes first, because the uuid is reached through self. The block itself must
  // therefore still exist when its instance is disposed.
  Alarms_RemoveDefinition(self->block->uuid.text);
  _Alarm_Free(self);
}

/* ------------------------------------------------------------ BinaryAlarm */

uint8_t _BinaryAlarm_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_BinaryAlarm* self = (Logics_BinaryAlarm*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Status", &self->status},
    {LOGICBLOCK_TYPE_BOOL, "Latch", &self->latch},
    {LOGICBLOCK_TYPE_DEC, "LatchTimer", &self->latchTimer},
    {LOGICBLOCK_TYPE_DEC, "LatchCounter", &self->latchCounter},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _BinaryAlarm_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_BinaryAlarm* self = (Logics_BinaryAlarm*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Input", &self->input},
    {LOGICBLOCK_TYPE_BOOL, "Reset", &self->reset},
    {LOGICBLOCK_TYPE_DEC, "LatchTime", &self->latchTime},
    {LOGICBLOCK_TYPE_DEC, "LatchCount", &self->latchCount},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Counts rising edges of Input inside a time window. Once the count is reached the block latches
// and stays so until Reset; before that, Status follows Input.
void _BinaryAlarm_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_BinaryAlarm* self = (Logics_BinaryAlarm*)instance;
  // Stands before the input test, so Reset works with Input unconnected. lastInput is kept: an
  // input held true through the reset is not counted as a new edge, though Status follows it again
  // afterwards.
  if (self->reset != nullptr && BlockKit_IsTrue(self->reset))
  {
    self->status = 0;
    self->latch = 0;
    self->latchTimer = 0.0;
    self->latchCounter = 0.0;
    self->windowStart = 0.0;
    return;
  }
  if (self->input == nullptr)
    return;
  // The values are picked afresh on every pass and not stored, so disconnecting one of these
  // inputs brings the block's constant back, unlike in AnalogAlarm.
  double time = self->latchTime != nullptr ? *self->latchTime : self->latchTimeSetting;
  double count = self->latchCount != nullptr ? *self->latchCount : self->latchCountSetting;
  // While latched, the input and the window are ignored. The counter output shows one more than
  // the limit, 4 for a count of 3, and the timer shows the full time.
  if (self->latch)
  {
    self->status = 1;
    self->latchTimer = time;
    self->latchCounter = count + 1.0;
    return;
  }
  // Windows follow one another and do not slide: with time 60 and a start at 100, the first pass
  // at or after 160 drops the count and opens a new one. With a time of 0 or less there is no
  // window, and edges add up until Reset.
  if (time > 0.0 && (self->windowStart == 0.0 || self->windowStart + time <= now))
  {
    // The last Input stays as it was, so an edge on this pass is counted on the next.
    self->windowStart = now;
    self->latchCounter = 0.0;
    self->latchTimer = std::floor(time + self->windowStart - now);
    return;
  }
  uint8_t input = BlockKit_IsTrue(self->input);
  if (input != self->lastInput)
  {
    // Only a change to true counts. With a count of 3 the third edge latches; with a count of 0
    // the first one does.
    if (input)
    {
      self->latchCounter += 1.0;
      if (self->latchCounter >= count)
        self->latch = 1;
    }
    self->lastInput = input;
  }
  // Takes in a latch set a few lines above, so Status is already 1 by the latch on that same pass.
  self->status = self->latch ? 1 : input;
  // Whole units left in the window: with time 60, start 100 and now 130.5 it shows 29.
  self->latchTimer = time > 0.0 ? std::floor(time + self->windowStart - now) : 0.0;
}

/* ------------------------------------------------------------ MoldRisk */

uint8_t _MoldRisk_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_MoldRisk* self = (Logics_MoldRisk*)instance;
  // Only "Error" is looked for among the Bool names; any other gets the alarm flag. Dec names have
  // to match one of the two below, or the result is 0.
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    *out = BlockKit_Is(name, "Error") ? &self->error : &self->alarm;
    return 1;
  }
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (BlockKit_Is(name, "Risk"))
    *out = &self->risk;
  else if (BlockKit_Is(name, "Cumulative"))
    *out = &self->cumulative;
  else
    return 0;
  return 1;
}

uint8_t _MoldRisk_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_MoldRisk* self = (Logics_MoldRisk*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Reset", &self->reset},
    {LOGICBLOCK_TYPE_DEC, "Temperature", &self->temperature},
    {LOGICBLOCK_TYPE_DEC, "Humidity", &self->humidity},
    {LOGICBLOCK_TYPE_DEC, "Speed", &self->speed},
    {LOGICBLOCK_TYPE_DEC, "TrigThreshold", &self->trigThreshold},
    {LOGICBLOCK_TYPE_DEC, "TrigHysteresis", &self->trigHysteresis},
    {LOGICBLOCK_TYPE_DEC, "TempThreshold", &self->tempThreshold},
    {LOGICBLOCK_TYPE_DEC, "HumidThreshold", &self->humidThreshold},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

void _MoldRisk_Work(void* instance, double now, int32_t tick)
{
  (void)tick;
  Logics_MoldRisk* self = (Logics_MoldRisk*)instance;
  // Only the connections of Temperature and Humidity count: the empty model reads neither value.
  if (self->temperature == nullptr || self->humidity == nullptr ||
      (self->reset != nullptr && BlockKit_IsTrue(self->reset)))
  {
    // Clearing lastPass makes the next accepted pass a first pass again.
    self->alarm = 0;
    self->risk = 0.0;
    self->cumulative = 0.0;
    self->lastPass = 0.0;
    return;
  }
  // The first pass after a start or reset only notes the time; settings and outputs wait for the
  // following one.
  if (self->lastPass == 0.0)
  {
    self->lastPass = now;
    return;
  }
  // As in AnalogAlarm, a connected value replaces the setting and remains after the input is
  // disconnected.
  if (self->speed != nullptr)
    self->speedSetting = *self->speed;
  if (self->trigThreshold != nullptr)
    self->trigThresholdSetting = *self->trigThreshold;
  if (self->trigHysteresis != nullptr)
    self->trigHysteresisSetting = *self->trigHysteresis;
  if (self->tempThreshold != nullptr)
    self->tempThresholdSetting = *self->tempThreshold;
  if (self->humidThreshold != nullptr)
    self->humidThresholdSetting = *self->humidThreshold;
  self->risk = 0.0;
  // No growth model: every pass adds nothing, which "Error" reports.
  if (self->accumulated > self->trigThresholdSetting && !self->alarm)
  {
    self->alarm = 1;
    VLOG_DBG(s_MoldRiskTag, "ALARM ON: %2.2lf", self->accumulated);
  }
  else if (self->accumulated < self->trigThresholdSetting - self->trigHysteresisSetting && self->alarm)
  {
    self->alarm = 0;
    VLOG_DBG(s_MoldRiskTag, "ALARM OFF: %2.2lf", self->accumulated);
  }
  self->lastPass = now;
  self->cumulative = self->accumulated;
}

} // namespace

int32_t Logics_AnalogAlarm_Initialize(LogicBlock* block, void** instance)
{
  // The zeroed memory matters: it means unconnected inputs, a quiet status and no running delay.
  // On failure neither the block nor *instance has been touched.
  Logics_AnalogAlarm* self = (Logics_AnalogAlarm*)WAllocator_Calloc(sizeof(Logics_AnalogAlarm));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _AnalogAlarm_GetOutputPtr;
  block->GetInputPtr = _AnalogAlarm_GetInputPtr;
  block->Work = _AnalogAlarm_Work;
  // This state owns no further memory, so the shared handler is enough. The Alarm block needs its
  // own for its two texts and its registry entry.
  block->Dispose = BlockKit_Free;
  LogicBlock_GetConstant_ENUM(block, "Type", &self->type);
  LogicBlock_GetConstant_WLDEC(block, "Reference", &self->referenceSetting);
  LogicBlock_GetConstant_WLDEC(block, "ReferenceShift", &self->referenceShiftSetting);
  LogicBlock_GetConstant_WLDEC(block, "Differential", &self->differentialSetting);
  LogicBlock_GetConstant_WLDEC(block, "DelayTime", &self->delayTimeSetting);
  *instance = self;
  return 0;
}

int32_t Logics_Alarm_Initialize(LogicBlock* block, void** instance)
{
  Logics_Alarm* self = (Logics_Alarm*)WAllocator_Calloc(sizeof(Logics_Alarm));
  if (self == nullptr)
    return -1;
  const char* title = "";
  const char* description = "";
  double delay = 0.0;
  LogicBlock_GetConstant_STRING(block, "Title", &title);
  LogicBlock_GetConstant_STRING(block, "Description", &description);
  LogicBlock_GetConstant_WLDEC(block, "Delay", &delay);
  // The instance keeps its own copies, which _Alarm_Free releases.
  self->title = strdup_(title);
  self->description = strdup_(description);
  // One test covers both copies. It runs before the handlers are installed, so a failed block
  // holds no pointers to this code or to the freed instance.
  if (self->title == nullptr || self->description == nullptr)
  {
    _Alarm_Free(self);
    return -1;
  }
  self->block = block;
  // Stored as 32 bits; the cast in json_pack below is needed because its "I" format reads a
  // json_int_t from the variable arguments.
  self->delaySetting = BlockKit_ToU32(delay);
  block->GetOutputPtr = _Alarm_GetOutputPtr;
  block->GetInputPtr = _Alarm_GetInputPtr;
  block->Work = _Alarm_Work;
  block->Dispose = _Alarm_Dispose;
  // The registry merges its stored file of this id under these members, so the alarm's state
  // survives a restart while title, description and delay follow the block.
  json_t* definition = json_pack("{s:s s:b s:s s:s s:I}", "id", block->uuid.text, "dynamic", 1, "title", self->title,
                                 "description", self->description, "delay", (json_int_t)self->delaySetting);
  // The result is not used, so the block is initialized even if the registry refuses the
  // definition.
  Alarms_CreateDefinition(definition);
  // Gives up the reference json_pack returned.
  json_decref(definition);
  *instance = self;
  return 0;
}

int32_t Logics_BinaryAlarm_Initialize(LogicBlock* block, void** instance)
{
  // Zeroed state leaves windowStart at 0, so with a positive LatchTime the first pass that has an
  // input opens the window instead of counting.
  Logics_BinaryAlarm* self = (Logics_BinaryAlarm*)WAllocator_Calloc(sizeof(Logics_BinaryAlarm));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _BinaryAlarm_GetOutputPtr;
  block->GetInputPtr = _BinaryAlarm_GetInputPtr;
  block->Work = _BinaryAlarm_Work;
  block->Dispose = BlockKit_Free;
  LogicBlock_GetConstant_WLDEC(block, "LatchTime", &self->latchTimeSetting);
  LogicBlock_GetConstant_WLDEC(block, "LatchCount", &self->latchCountSetting);
  *instance = self;
  return 0;
}

int32_t Logics_MoldRisk_Initialize(LogicBlock* block, void** instance)
{
  Logics_MoldRisk* self = (Logics_MoldRisk*)WAllocator_Calloc(sizeof(Logics_MoldRisk));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _MoldRisk_GetOutputPtr;
  block->GetInputPtr = _MoldRisk_GetInputPtr;
  block->Work = _MoldRisk_Work;
  block->Dispose = BlockKit_Free;
  // These defaults must be set before the constants are read, or they would overwrite the
  // configured values. The two trigger settings start from the zeroed memory.
  self->speedSetting = 1.0;
  self->tempThresholdSetting = 20.0;
  self->humidThresholdSetting = 60.0;
  LogicBlock_GetConstant_WLDEC(block, "Speed", &self->speedSetting);
  LogicBlock_GetConstant_WLDEC(block, "TrigThreshold", &self->trigThresholdSetting);
  LogicBlock_GetConstant_WLDEC(block, "TrigHysteresis", &self->trigHysteresisSetting);
  LogicBlock_GetConstant_WLDEC(block, "TempThreshold", &self->tempThresholdSetting);
  LogicBlock_GetConstant_WLDEC(block, "HumidThreshold", &self->humidThresholdSetting);
  // Set once here; neither Work nor Reset clears it, so it stays on for the life of the instance.
  self->error = 1;
  VLOG_WRN(s_MoldRiskTag, "MoldRisk block #%u: no mould-growth model, the risk stays 0 (\"Error\" is set)", block->id);
  *instance = self;
  return 0;
}

int32_t Logics_AlarmBlocks_Register(void)
{
  // Ties each type id and name to the function that builds its state. A new kind of block in this
  // group needs a row here, and the caller gets the result of registering them.
  const LogicBlockType types[] = {
    {LOGICS_TYPE_BINARYALARM, "BinaryAlarm", Logics_BinaryAlarm_Initialize},
    {LOGICS_TYPE_ALARM, "Alarm", Logics_Alarm_Initialize},
    {LOGICS_TYPE_ANALOGALARM, "AnalogAlarm", Logics_AnalogAlarm_Initialize},
    {LOGICS_TYPE_MOLDRISK, "MoldRisk", Logics_MoldRisk_Initialize},
  };
  return BlockKit_Register(types);
}
