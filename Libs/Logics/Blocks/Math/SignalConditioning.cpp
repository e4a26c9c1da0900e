/*
 * Limits, smooths and maps analog values in blocks that share one life cycle. An Initialize
 * function allocates a zeroed instance, reads the constants and installs the callbacks; the slot
 * lookups then hand out addresses inside that instance, and Work reads its sources through the
 * linked pointers and writes the outputs in place. A null link means that nothing is connected, so
 * Work tests each one before reading it. The filter and the damper depend on the time between runs
 * and keep the time of an earlier run, while the scaler depends on the input and on a point list
 * parsed once at creation.
 */
#include "Libs/Logics/Blocks/Math/SignalConditioning.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace
{

// Both texts must be non-null, since strcmp reads them unchecked. The match is exact and
// case-sensitive.
uint8_t _Is(const char* a, const char* b)
{
  return strcmp(a, b) == 0 ? 1 : 0;
}

// A decimal constant; absent ones and ones that are not numbers keep the default.
double _Constant(LogicBlock* block, const char* name, double fallback)
{
  double value = fallback;
  LogicBlock_GetConstant_WLDEC(block, name, &value);
  return value;
}

// An unlinked Boolean counts as false, and a linked one is true for any byte other than 0.
uint8_t _IsTrue(const uint8_t* slot)
{
  return slot != nullptr && *slot != 0 ? 1 : 0;
}

/* ------------------------------------------------------------ AnalogFilter */

uint8_t Logics_AnalogFilter_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  // The address handed out points into the instance itself, so it is valid until Dispose frees
  // that instance. An unknown type or name returns 0 and leaves out untouched.
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Output"))
    *out = &self->output;
  else if (_Is(name, "Strength"))
    *out = &self->strength;
  else
    return 0;
  return 1;
}

uint8_t Logics_AnalogFilter_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  // What goes out is the address of the pointer field, not of a value: linking stores a source
  // address there, and Work picks it up on its next run.
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (!_Is(name, "Bypass"))
      return 0;
    *out = (void**)&self->bypass;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Input"))
    *out = (void**)&self->input;
  else if (_Is(name, "Level"))
    *out = (void**)&self->levelIn;
  else if (_Is(name, "Threshold"))
    *out = (void**)&self->thresholdIn;
  else if (_Is(name, "Aggression"))
    *out = (void**)&self->aggressionIn;
  else
    return 0;
  return 1;
}

// Moves the output a fraction of the way to the input, 1 / (strength + 1). With level, aggression
// and threshold all 10 and one second since the last run, an error of 5 is under the threshold, so
// strength is (1 + 1) * 20 = 40 and the output moves by 5 / 41, about 0.12. An error of 50 leaves
// the level at 10, so strength is 20 and the output moves by 50 / 21, about 2.4.
void Logics_AnalogFilter_Work(void* instance, double now, int32_t tick)
{
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)instance;
  // This test comes before the start-up wait, so the wait begins with the first run that has an
  // input linked.
  if (self->input == nullptr)
    return;
  // Each linked setting overwrites the stored one, which began as the block's constant. After
  // unlinking, the last value read stays in force.
  if (self->levelIn != nullptr)
    self->level = *self->levelIn;
  if (self->thresholdIn != nullptr)
    self->threshold = *self->thresholdIn;
  if (self->aggressionIn != nullptr)
    self->aggression = *self->aggressionIn;
  // The restored output holds while the sources upstream settle after a start.
  if (!self->started)
  {
    self->started = 1;
    // With a start-up time of 10 and a first run at 100, the output is left alone until a run at
    // 110 or later.
    self->startupEnd = now + self->startupTime;
    return;
  }
  if (now < self->startupEnd)
    return;
  // The first run past the wait has no earlier run to measure from. Taking now makes dt 0, so
  // strength is just the level, without the whole uptime counted as a gap.
  if (!self->ran)
  {
    self->ran = 1;
    self->lastRun = now;
  }
  double input = *self->input;
  if (_IsTrue(self->bypass))
    self->output = input;
  else if (!std::isnan(input))
  {
    // A non-number that bypass let through would otherwise stick in the filter for good.
    if (std::isnan(self->output))
      self->output = input;
    // The elapsed time counts in seconds: the longer the gap, the stronger the smoothing.
    double dt = now - self->lastRun;
    // The error is signed and so gives the direction of the move; only its size is held against
    // the threshold. An error exactly as large as the threshold counts as a large one and gets no
    // added aggression.
    double e = input - self->output;
    double level = self->level;
    if (self->threshold > std::fabs(e))
      level = level + self->aggression;
    self->strength = (dt + 1.0) * level;
    self->output = self->output + e / (self->strength + 1.0);
  }
  // The time also moves on after a bypassed run or a non-number input, so those periods do not
  // count as a gap that would strengthen the smoothing later.
  self->lastRun = now;
  // A negative tick skips the storage write, and a non-number is kept out of storage so that it
  // cannot come back as the restored output.
  if (tick >= 0 && !std::isnan(self->output))
    LogicBlock_SetStorage_WLDEC(self->block, "output", self->output, 0);
}

void Logics_AnalogFilter_Dispose(void* instance)
{
  WAllocator_Free(instance);
}

/* ------------------------------------------------------------ Damper */

uint8_t Logics_Damper_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Damper* self = (Logics_Damper*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Output"))
    return 0;
  *out = &self->output;
  return 1;
}

uint8_t Logics_Damper_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Damper* self = (Logics_Damper*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (_Is(name, "Set"))
      *out = (void**)&self->set;
    else if (_Is(name, "Pause"))
      *out = (void**)&self->pause;
    else
      return 0;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  if (_Is(name, "Input"))
    *out = (void**)&self->input;
  else if (_Is(name, "Span"))
    *out = (void**)&self->spanIn;
  else if (_Is(name, "Time"))
    *out = (void**)&self->timeIn;
  else
    return 0;
  return 1;
}

// A negative span or time would move the output away from the input without end; the rate is a
// speed, so only its size counts.
double _Damper_Rate(double span, double time)
{
  // A span of 10 over a time of 5 gives 2 units per second. A zero time has no usable rate, which
  // is why _Damper_Step tests span and time for zero before it uses the result.
  return std::fabs(span / time);
}

// Does one run of the damper; the order of the tests sets the priority. Set beats Pause, and both
// return before a new span or time is read. In the normal case the output moves by elapsed time
// times rate and stops at the input: at 2 per second and 0.5 seconds the step is 1, so with an
// input of 10 an output of 3 becomes 4, while 9.5 becomes 10 and not 10.5.
void _Damper_Step(Logics_Damper* self, double now)
{
  // The first run just takes the time. Without this the first step would be measured from time
  // zero and could cover the whole distance at once.
  if (!self->ran)
  {
    self->ran = 1;
    self->lastRun = now;
    return;
  }
  if (self->input == nullptr)
    return;
  double input = *self->input;
  if (_IsTrue(self->set))
  {
    self->output = input;
    return;
  }
  if (_IsTrue(self->pause))
  {
    // Moving the time along while paused keeps the paused period out of the next step, so the
    // output goes on from where it stopped without a jump.
    self->lastRun = now;
    return;
  }
  uint8_t changed = 0;
  if (self->spanIn != nullptr && *self->spanIn != self->span)
  {
    self->span = *self->spanIn;
    changed = 1;
  }
  if (self->timeIn != nullptr && *self->timeIn != self->time)
  {
    self->time = *self->timeIn;
    changed = 1;
  }
  // A change noticed above but not yet put into the rate is not lost by this return: leaving zero
  // later counts as a change again, and the rate is then worked out from both current values.
  if (self->span == 0.0 || self->time == 0.0)
  {
    self->output = input;
    return;
  }
  if (changed)
    self->rate = _Damper_Rate(self->span, self->time);
  // Against a non-number neither comparison holds, so the output would walk off by one step per
  // run; it holds instead, as paused.
  if (std::isnan(input))
  {
    self->lastRun = now;
    return;
  }
  double step = (now - self->lastRun) * self->rate;
  if (self->output < input)
  {
    self->output = self->output + step;
    if (self->output > input)
      self->output = input;
  }
  else
  {
    // An output equal to the input comes here too; it drops by the step and is set straight back
    // to the input below, so it rests there.
    self->output = self->output - step;
    if (self->output < input)
      self->output = input;
  }
  self->lastRun = now;
}

void Logics_Damper_Work(void* instance, double now, int32_t)
{
  // The check has to follow the step, because a non-number can arrive by several ways: Set and a
  // zero span or time copy the input unchecked, and a non-number span or time spoils the rate.
  Logics_Damper* self = (Logics_Damper*)instance;
  _Damper_Step(self, now);
  // Whichever way the run ended, a non-number never leaves the block.
  if (std::isnan(self->output))
    self->output = 0.0;
}

void Logics_Damper_Dispose(void* instance)
{
  WAllocator_Free(instance);
}

/* ------------------------------------------------------------ AnalogScaler */

uint8_t Logics_AnalogScaler_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  if (_Is(type, LOGICBLOCK_TYPE_DEC))
  {
    if (!_Is(name, "Output"))
      return 0;
    *out = &self->output;
    return 1;
  }
  if (!_Is(type, LOGICBLOCK_TYPE_BOOL))
    return 0;
  if (_Is(name, "Error"))
    *out = &self->error;
  else if (_Is(name, "SaturatedHigh"))
    *out = &self->saturatedHigh;
  else if (_Is(name, "SaturatedLow"))
    *out = &self->saturatedLow;
  else
    return 0;
  return 1;
}

uint8_t Logics_AnalogScaler_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  if (!_Is(type, LOGICBLOCK_TYPE_DEC) || !_Is(name, "Input"))
    return 0;
  *out = (void**)&self->input;
  return 1;
}

// Finds the two neighbouring points around the input and interpolates between them. With points
// (0, 0) and (10, 100) an input of 4 gives 100 * 4 / 10 + 0 = 40. Outside the curve the nearest
// end's y is held and the matching saturation flag is set: 12 gives 100 with SaturatedHigh.
void Logics_AnalogScaler_Work(void* instance, double, int32_t)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  if (self->input == nullptr)
    return;
  // One bad piece of the curve text disables the scaling altogether, even though the good points
  // are in the list; the output then keeps its initial 0.
  if (self->curveError)
  {
    self->error = 1;
    return;
  }
  double input = *self->input;
  self->error = 0;
  self->saturatedHigh = 0;
  self->saturatedLow = 0;
  const Logics_ScalerPoint* lo = nullptr;
  const Logics_ScalerPoint* hi = nullptr;
  // The walk relies on ascending x: lo ends as the last point below the input, and the first point
  // at or above it becomes hi. A non-number input satisfies neither comparison, so both stay null.
  for (LinkedListNode* node = LinkedList_GetFirstNode(&self->points); node != nullptr; node = node->next)
  {
    const Logics_ScalerPoint* point = (const Logics_ScalerPoint*)node->value;
    if (point->x < input)
      lo = point;
    else if (point->x >= input)
    {
      hi = point;
      break;
    }
  }
  // The divisor cannot be zero here, as lo lies strictly below the input and hi at or above it.
  if (lo != nullptr && hi != nullptr)
    self->output = (hi->y - lo->y) * (input - lo->x) / (hi->x - lo->x) + lo->y;
  else if (lo != nullptr)
  {
    self->output = lo->y;
    self->saturatedHigh = 1;
  }
  else if (hi != nullptr)
  {
    self->output = hi->y;
    // An input exactly on the first point has no lo either, but it is still on the curve and so is
    // not reported as saturated.
    self->saturatedLow = input != hi->x ? 1 : 0;
  }
  else
    self->error = 1; // no points, or an input that is not a number
}

void _AnalogScaler_FreePoints(LinkedList* points)
{
  // The list holds pointers to separately allocated points, so each point must be freed before
  // LinkedList_Dispose lets go of the list.
  while (points->count > 0)
    WAllocator_Free(LinkedList_RemoveFirst(points));
}

void Logics_AnalogScaler_Dispose(void* instance)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  if (self == nullptr)
    return;
  _AnalogScaler_FreePoints(&self->points);
  LinkedList_Dispose(&self->points);
  wString_Dispose(&self->curve);
  WAllocator_Free(self);
}

// 0 taken; 1 the x is taken already (or is no number); -1 no memory.
int32_t _AnalogScaler_Insert(LinkedList* points, double x, double y)
{
  // Stops at the first point with a larger x, which is where the new one goes in front; reaching
  // the end means it belongs last. The caller must already have refused non-numbers, since they
  // would match neither comparison and break the ascending order.
  LinkedListNode* node = LinkedList_GetFirstNode(points);
  for (; node != nullptr; node = node->next)
  {
    const Logics_ScalerPoint* point = (const Logics_ScalerPoint*)node->value;
    if (point->x == x)
      return 1;
    if (point->x > x)
      break;
  }
  Logics_ScalerPoint* point = (Logics_ScalerPoint*)WAllocator_Alloc(sizeof(Logics_ScalerPoint));
  if (point == nullptr)
    return -1;
  point->x = x;
  point->y = y;
  int32_t rc = node != nullptr ? LinkedList_InsertBefore(points, node, point) : LinkedList_AddLast(points, point);
  if (rc != 0)
  {
    // The list did not take the point, so this function still owns it and has to free it.
    WAllocator_Free(point);
    return -1;
  }
  return 0;
}

} // namespace

// Cuts the text at each semicolon and carries on after a bad piece, so a single call collects
// every usable point while remembering the error. "0>0;10>100" gives two points; the pieces may
// come in any order, as the insertion sorts them.
uint8_t Logics_AnalogScaler_ParseCurve(const char* text, LinkedList* points)
{
  if (text == nullptr || text[0] == '\0')
    return 1;
  uint8_t error = 0;
  std::string curve(text);
  size_t start = 0;
  // Using <= lets a text that ends in a semicolon yield one last, empty piece, which counts as an
  // error. Without a trailing semicolon, start becomes size + 1 after the last piece and the loop
  // ends.
  while (start <= curve.size())
  {
    size_t end = curve.find(';', start);
    if (end == std::string::npos)
      end = curve.size();
    std::string piece = curve.substr(start, end - start);
    double x = 0.0, y = 0.0;
    // A point that is not two finite numbers could not be placed on the axis or interpolated.
    if (sscanf(piece.c_str(), "%lf>%lf", &x, &y) != 2 || !std::isfinite(x) || !std::isfinite(y) ||
        _AnalogScaler_Insert(points, x, y) != 0)
      error = 1;
    start = end + 1;
  }
  return error;
}

// The zeroed allocation matters: it leaves all links null, started and ran at 0, and the output at
// 0 for a block with nothing stored.
int32_t Logics_AnalogFilter_Initialize(LogicBlock* block, void** instance)
{
  Logics_AnalogFilter* self = (Logics_AnalogFilter*)WAllocator_Calloc(sizeof(Logics_AnalogFilter));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_AnalogFilter_GetOutputPtr;
  block->GetInputPtr = Logics_AnalogFilter_GetInputPtr;
  block->Work = Logics_AnalogFilter_Work;
  block->Dispose = Logics_AnalogFilter_Dispose;
  self->startupTime = _Constant(block, "StartupTime", 10.0);
  self->level = _Constant(block, "Level", 10.0);
  self->threshold = _Constant(block, "Threshold", 10.0);
  self->aggression = _Constant(block, "Aggression", 10.0);
  // Uses the same "output" key that Work writes, and takes the value only when the read succeeds.
  double restored = 0.0;
  if (LogicBlock_GetStorage_WLDEC(block, "output", &restored) == 0)
    self->output = restored;
  *instance = self;
  return 0;
}

int32_t Logics_Damper_Initialize(LogicBlock* block, void** instance)
{
  Logics_Damper* self = (Logics_Damper*)WAllocator_Calloc(sizeof(Logics_Damper));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = Logics_Damper_GetOutputPtr;
  block->GetInputPtr = Logics_Damper_GetInputPtr;
  block->Work = Logics_Damper_Work;
  block->Dispose = Logics_Damper_Dispose;
  self->span = _Constant(block, "Span", 1.0);
  self->time = _Constant(block, "Time", 1.0);
  // The rate has to be set here, because _Damper_Step works it out again only when a linked span
  // or time differs from the stored one.
  self->rate = _Damper_Rate(self->span, self->time);
  *instance = self;
  return 0;
}

int32_t Logics_AnalogScaler_Initialize(LogicBlock* block, void** instance)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)WAllocator_Calloc(sizeof(Logics_AnalogScaler));
  if (self == nullptr)
    return -1;
  const char* curve = "";
  LogicBlock_GetConstant_STRING(block, "Curve", &curve);
  // Done before the callbacks are installed and before there are any points, so a failure has just
  // the text and the instance to undo.
  if (wString_Initialize(&self->curve, 32) != 0 || wString_Set(&self->curve, curve) != 0)
  {
    wString_Dispose(&self->curve);
    WAllocator_Free(self);
    return -1;
  }
  LinkedList_Initialize(&self->points);
  self->block = block;
  block->GetOutputPtr = Logics_AnalogScaler_GetOutputPtr;
  block->GetInputPtr = Logics_AnalogScaler_GetInputPtr;
  block->Work = Logics_AnalogScaler_Work;
  block->Dispose = Logics_AnalogScaler_Dispose;
  // The list must be initialized by now. A bad curve does not fail the creation; the block exists
  // and reports it through "Error" on its runs.
  self->curveError = Logics_AnalogScaler_ParseCurve(curve, &self->points);
  *instance = self;
  return 0;
}

int32_t Logics_SignalConditioning_Register(void)
{
  const LogicBlockType types[] = {
    {LOGICS_TYPE_DAMPER, "Damper", Logics_Damper_Initialize},
    {LOGICS_TYPE_ANALOGSCALER, "AnalogScaler", Logics_AnalogScaler_Initialize},
    {LOGICS_TYPE_ANALOGFILTER, "AnalogFilter", Logics_AnalogFilter_Initialize},
  };
  return Logics_PointBlocks_RegisterTable(types, (uint32_t)std::size(types));
}
