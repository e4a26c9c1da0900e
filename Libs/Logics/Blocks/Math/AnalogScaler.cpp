/*
 * Maps an input to an output along straight segments between points given as text, such as
 * 0>0;10>100. Initialize parses the text once into a list with strictly rising x, and Work
 * searches that list and interpolates. Work relies on this order both to find the segment and to
 * avoid a zero divisor. The instance owns the points until Dispose.
 */
#include "Libs/Logics/Blocks/Math/SignalConditioning.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace
{

uint8_t Logics_AnalogScaler_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Output", &self->output},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
    {LOGICBLOCK_TYPE_BOOL, "SaturatedHigh", &self->saturatedHigh},
    {LOGICBLOCK_TYPE_BOOL, "SaturatedLow", &self->saturatedLow},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t Logics_AnalogScaler_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  const BlockKit_Slot inputs[] = {{LOGICBLOCK_TYPE_DEC, "Input", &self->input}};
  return BlockKit_FindInput(type, name, inputs, out);
}

void Logics_AnalogScaler_Work(void* instance, double, int32_t)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  if (self->input == nullptr)
    return;
  // curveError is set once in Initialize, so a bad curve reports its error on each pass with an
  // input, and the output stays at 0.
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
  // Leaves lo at the last point below the input and hi at the first point at or above it. A
  // non-number matches neither test, so both stay null.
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
  // With points 0>0 and 10>100, input 2.5 gives 100 * 2.5 / 10 + 0 = 25. Input 12 finds no hi, so
  // the output is held at 100 and saturatedHigh is set.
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
    // An input exactly on the first point is still in range: with that point at x 0, input 0
    // leaves the flag at 0 and input -1 sets it.
    self->saturatedLow = input != hi->x ? 1 : 0;
  }
  else
    self->error = 1; // no points, or an input that is not a number
}

void _AnalogScaler_FreePoints(LinkedList* points)
{
  while (points->count > 0)
    WAllocator_Free(LinkedList_RemoveFirst(points));
}

void Logics_AnalogScaler_Dispose(void* instance)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)instance;
  if (self == nullptr)
    return;
  // The points are allocations of their own, so they are freed while the list can still hand them
  // out.
  _AnalogScaler_FreePoints(&self->points);
  LinkedList_Dispose(&self->points);
  wString_Dispose(&self->curve);
  WAllocator_Free(self);
}

// 0 taken; 1 the x is taken already (or is no number); -1 no memory.
int32_t _AnalogScaler_Insert(LinkedList* points, double x, double y)
{
  // Looks for the first node with a larger x, so a curve may list its points in any order. A null
  // node after the loop means the new point goes last.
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
    WAllocator_Free(point);
    return -1;
  }
  return 0;
}

} // namespace

uint8_t Logics_AnalogScaler_ParseCurve(const char* text, LinkedList* points)
{
  if (text == nullptr || text[0] == '\0')
    return 1;
  // Parsing goes on after a bad piece, and the points already taken stay in the list for the
  // caller to free.
  uint8_t error = 0;
  std::string curve(text);
  size_t start = 0;
  // The bound includes the size itself, so a curve ending in ; yields one more, empty piece and
  // counts as an error.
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

int32_t Logics_AnalogScaler_Initialize(LogicBlock* block, void** instance)
{
  Logics_AnalogScaler* self = (Logics_AnalogScaler*)WAllocator_Calloc(sizeof(Logics_AnalogScaler));
  if (self == nullptr)
    return -1;
  const char* curve = "";
  LogicBlock_GetConstant_STRING(block, "Curve", &curve);
  if (wString_Initialize(&self->curve, 32) != 0 || wString_Set(&self->curve, curve) != 0)
  {
    wString_Dispose(&self->curve);
    WAllocator_Free(self);
    return -1;
  }
  // The list is set up only once the string has succeeded, so the failure path above has no points
  // to release.
  LinkedList_Initialize(&self->points);
  self->block = block;
  block->GetOutputPtr = Logics_AnalogScaler_GetOutputPtr;
  block->GetInputPtr = Logics_AnalogScaler_GetInputPtr;
  block->Work = Logics_AnalogScaler_Work;
  block->Dispose = Logics_AnalogScaler_Dispose;
  self->curveError = Logics_AnalogScaler_ParseCurve(curve, &self->points);
  *instance = self;
  return 0;
}
