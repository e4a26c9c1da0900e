/*
 * Turns the shared spot price data in g_Spotprice into three blocks: one picks a single figure,
 * one places the current price between the extremes, and one is on during the chosen quarter-hours
 * of today and tomorrow. _Attach ties an instance to the shared data when its block is made and
 * _Detach lets go before freeing, so the two must stay paired. Each Work pass first tests
 * g_Spotprice for null and, if so, reports Error with its numbers at zero. Chosen figures and day
 * tables are cached in the instance and fetched again when the request changes or data is lacking.
 */
#include "Libs/Logics/Blocks/Energy/SpotpriceBlocks.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// Epoch seconds from an input as milliseconds; a negative, NaN or huge value saturates.
uint64_t _Milliseconds(double seconds)
{
  // Written as a negated test so that NaN lands here too.
  if (!(seconds > 0.0))
    return 0;
  double ms = seconds * 1000.0;
  // The limit is the largest double below 2^64. Casting a value of 2^64 or more would be
  // undefined, so everything from the limit up becomes UINT64_MAX; 1.5 seconds simply becomes
  // 1500.
  return ms >= 18446744073709549568.0 ? UINT64_MAX : (uint64_t)ms;
}

// The start of the local hour (or day) that holds ms; 0 when the time cannot be placed.
int32_t _StartOfHour(uint64_t ms, DateTimeMS* out)
{
  if (DateTimeMS_SetEpoch(out, ms) != 0)
    return -1;
  // The -1 arguments leave year, month, day and hour as they are, so 14:37:20 becomes 14:00:00.
  // _StartOfDay clears the hour as well.
  return DateTimeMS_Set(out, -1, -1, -1, -1, 0, 0, 0);
}

int32_t _StartOfDay(uint64_t ms, DateTimeMS* out)
{
  if (DateTimeMS_SetEpoch(out, ms) != 0)
    return -1;
  return DateTimeMS_Set(out, -1, -1, -1, 0, 0, 0, 0);
}

// Shared first half of the three Initialize functions; T needs a block field. Null means that
// nothing is left allocated or attached, so the caller can just return its error.
template <typename T> T* _Attach(LogicBlock* block, const char* tag)
{
  T* self = (T*)WAllocator_Calloc(sizeof(T));
  if (self == nullptr)
    return nullptr;
  self->block = block;
  int32_t rc = Spotprice_InitializeGlobal(self);
  if (rc != 0)
  {
    VLOG_DBG(tag, "Spotprice_InitializeGlobal: %i", rc);
    WAllocator_Free(self);
    return nullptr;
  }
  block->period = 1;
  return self;
}

void _Detach(void* instance)
{
  // The shared data is released with the same instance pointer it was attached with, so this has
  // to happen before the memory is freed.
  Spotprice_DisposeGlobal(instance);
  WAllocator_Free(instance);
}

/* ------------------------------------------------------------ Spotprice */

uint8_t _Spotprice_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Spotprice* self = (Logics_Spotprice*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Price", &self->price},
    {LOGICBLOCK_TYPE_DEC, "Time", &self->time},
    {LOGICBLOCK_TYPE_DEC, "TimeToPrice", &self->timeToPrice},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _Spotprice_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Spotprice* self = (Logics_Spotprice*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Type", &self->typeIn},
    {LOGICBLOCK_TYPE_DEC, "StartTime", &self->startIn},
    {LOGICBLOCK_TYPE_DEC, "EndTime", &self->endIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// The instance's figure of a type without a span; false for 17 and above.
bool _Spotprice_SelectFigure(Logics_Spotprice* self, uint32_t type)
{
  // The chosen pointers lead into the shared record itself, so when its statistics are updated in
  // place the block shows the new value without choosing again.
  Spotprice* s = g_Spotprice;
  self->figure = nullptr;
  self->figureTime = nullptr;
  self->fromSpan = 0;
  // Types 1 to 4 and 9 to 12 read the forward statistics, 5 to 8 today's and 13 to 16 the month's.
  // Type 7, for example, is today's figure 7 - 5 = 2, the mean.
  const SpotpriceSpanStats* stats = type == 0                 ? nullptr
                                    : type <= 4 || (type >= 9 && type <= 12) ? &s->forward
                                    : type <= 8                               ? &s->today
                                    : type <= 16                              ? &s->month
                                                                              : nullptr;
  if (type == 0)
  {
    self->figure = &s->now;
    return true;
  }
  if (stats == nullptr)
    return false;
  // Within each group of four: min, mid, mean, max.
  uint32_t figure = type >= 13 ? type - 13 : type >= 9 ? type - 9 : type >= 5 ? type - 5 : type - 1;
  switch (figure)
  {
  case 0:
    self->figure = &stats->min;
    // Only a minimum or maximum belongs to a moment. The other figures leave figureTime null, and
    // Time and TimeToPrice then read 0.
    self->figureTime = &stats->minTime;
    break;
  case 1:
    self->figure = &stats->mid;
    break;
  case 2:
    self->figure = &stats->mean;
    break;
  default:
    self->figure = &stats->max;
    self->figureTime = &stats->maxTime;
    break;
  }
  return true;
}

// A figure of the block's own span; false when the span has no price or the type has no figure.
bool _Spotprice_SelectSpanFigure(Logics_Spotprice* self, uint32_t type, const DateTimeMS& start, const DateTimeMS& end)
{
  // Cleared first so that each failing return leaves figure null. _Spotprice_Work goes by that
  // pointer and ignores the return value.
  self->figure = nullptr;
  self->figureTime = nullptr;
  self->fromSpan = 1;
  self->spanInUse = 0;
  if (SpotpriceServer_GetSpanStats(g_Spotprice, &start, &end, &self->stats) != 0)
    return false;
  // The span is remembered only once its statistics are in, so that later passes can compare
  // against it and skip the lookup.
  self->spanInUse = 1;
  self->spanStart = start;
  self->spanEnd = end;
  switch (type)
  {
  case 0:
    if (SpotpriceServer_GetValue(g_Spotprice, &start, &self->startPrice) != 0)
      return false;
    // The figures of a span point at the instance's own copies, which change only when the span is
    // selected again.
    self->figure = &self->startPrice;
    return true;
  case 1:
    self->figure = &self->stats.min;
    self->figureTime = &self->stats.minTime;
    return true;
  case 2:
    self->figure = &self->stats.mid;
    return true;
  case 3:
    self->figure = &self->stats.mean;
    return true;
  case 4:
    self->figure = &self->stats.max;
    self->figureTime = &self->stats.maxTime;
    return true;
  default:
    return false;
  }
}

void _Spotprice_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_Spotprice* self = (Logics_Spotprice*)instance;
  if (g_Spotprice == nullptr)
  {
    // The pointers may lead into the shared record that is now gone, so they are dropped; the null
    // figure also forces a new selection once the data is back.
    self->spanInUse = 0;
    self->figure = nullptr;
    self->figureTime = nullptr;
    self->price = self->time = self->timeToPrice = 0.0;
    self->error = 1;
    return;
  }
  self->error = 0;
  // self->type starts as the constant and from then on holds the type last selected, which is how
  // a change is noticed below.
  uint32_t type = self->type;
  if (self->typeIn != nullptr)
  {
    double wanted = *self->typeIn;
    // A fraction is cut off, so 3.9 selects 3. NaN, negative and too large values fall back to 0,
    // which is the current price or, with a span, the price at its start.
    type = wanted >= 0.0 && wanted <= (double)LOGICS_SPOTPRICE_TYPE_MAX ? (uint32_t)wanted : 0;
  }
  // A span needs both ends connected; with one alone the block uses the standard figures. Both
  // ends are cut down to the hour, so a start moving from 14:05 to 14:50 is still 14:00 and causes
  // no new lookup.
  if (self->startIn != nullptr && self->endIn != nullptr)
  {
    DateTimeMS start, end;
    if (_StartOfHour(_Milliseconds(*self->startIn), &start) != 0 || _StartOfHour(_Milliseconds(*self->endIn), &end) != 0)
    {
      // A time that cannot be placed ends in Error below, and the null figure makes the next pass
      // try again.
      self->figure = nullptr;
      self->spanInUse = 0;
    }
    else if (!self->fromSpan || self->figure == nullptr || !self->spanInUse || type != self->type ||
             start.epochMS != self->spanStart.epochMS || end.epochMS != self->spanEnd.epochMS)
    {
      self->type = type;
      _Spotprice_SelectSpanFigure(self, type, start, end);
    }
  }
  else if (self->fromSpan || self->figure == nullptr || type != self->type)
  {
    // Also reached when a span input has been disconnected: fromSpan is still set then, and the
    // selection replaces the span's figure.
    self->type = type;
    self->spanInUse = 0;
    _Spotprice_SelectFigure(self, type);
  }
  if (self->figure == nullptr)
  {
    // No figure was found, because the type has none or the prices are lacking. Selection is
    // repeated on each pass while this lasts.
    self->price = 0.0;
    self->error = 1;
  }
  else
    self->price = (double)*self->figure;
  if (self->figure != nullptr && self->figureTime != nullptr)
  {
    self->time = (double)(self->figureTime->epochMS / 1000);
    // Whole seconds until the figure's moment, negative once that moment has passed.
    self->timeToPrice = self->time - (double)(SystemTimeMS() / 1000);
  }
  else
    self->time = self->timeToPrice = 0.0;
}

/* ------------------------------------------------------------ SpotpriceDisplacement */

uint8_t _Displacement_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_SpotpriceDisplacement* self = (Logics_SpotpriceDisplacement*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Lower", &self->lower},
    {LOGICBLOCK_TYPE_DEC, "Higher", &self->higher},
    {LOGICBLOCK_TYPE_DEC, "Value", &self->value},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

void _Displacement_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_SpotpriceDisplacement* self = (Logics_SpotpriceDisplacement*)instance;
  // Zeroed before the checks, so both early returns leave all three at 0. Only the missing shared
  // data counts as an error; a flat day does not.
  self->lower = self->higher = self->value = 0.0;
  if (g_Spotprice == nullptr)
  {
    self->error = 1;
    return;
  }
  self->error = 0;
  const Spotprice* s = g_Spotprice;
  // Equal extremes leave nothing to place the price between; a day without any price keeps the
  // running start values (minimum above maximum) and has no place either.
  if (!(s->today.min < s->today.max))
    return;
  // The forward extremes can only widen today's range, and today's minimum is below its maximum
  // here, so the divisor hi - lo stays above zero.
  float lo = s->today.min < s->forward.min ? s->today.min : s->forward.min;
  float hi = s->today.max > s->forward.max ? s->today.max : s->forward.max;
  // Maps the cheapest price to 1 and the dearest to -1. With lo 10 and hi 50, a price of 20 gives
  // 1 - 2 * 10 / 40 = 0.5, so Value and Higher are 50; a price of 40 gives -0.5, so Value is -50
  // and Lower 50. Higher thus stands for the cheaper half.
  float l = 1.0f - 2.0f * (s->now - lo) / (hi - lo);
  self->value = (double)(100.0f * l);
  if (l < 0.0f)
    self->lower = (double)(100.0f * std::fabs(l));
  else
    self->higher = (double)(100.0f * l);
}

/* ------------------------------------------------------------ SpotpriceSelector */

uint8_t _Selector_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_SpotpriceSelector* self = (Logics_SpotpriceSelector*)instance;
  const BlockKit_Slot outputs[] = {
    {LOGICBLOCK_TYPE_BOOL, "Output", &self->output},
    {LOGICBLOCK_TYPE_BOOL, "Error", &self->error},
    {LOGICBLOCK_TYPE_DEC, "NextOn", &self->nextOn},
    {LOGICBLOCK_TYPE_DEC, "NextOff", &self->nextOff},
    {LOGICBLOCK_TYPE_DEC, "TimeToNextOn", &self->timeToNextOn},
    {LOGICBLOCK_TYPE_DEC, "TimeToNextOff", &self->timeToNextOff},
    {LOGICBLOCK_TYPE_STRING, "MapToday", &self->mapToday},
    {LOGICBLOCK_TYPE_STRING, "MapTomorrow", &self->mapTomorrow},
  };
  return BlockKit_FindOutput(type, name, outputs, out);
}

uint8_t _Selector_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_SpotpriceSelector* self = (Logics_SpotpriceSelector*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Quarters", &self->quartersIn},
    {LOGICBLOCK_TYPE_DEC, "Time", &self->timeIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// Leaves the string untouched when the text is the same, as it is on most passes.
void _SetText(wString* text, const char* value)
{
  if (wString_Compare(text, value) != 0)
    wString_Set(text, value);
}

// Reads (or reuses), ranks and maps one day's quarter-hours; false when its prices cannot be read.
bool _Selector_Day(Logics_SpotpriceSelector* self, SpotpriceSlot* slots, const DateTimeMS& midnight, uint32_t count,
                   wString* map)
{
  // The stored day is reused only if it begins at this midnight and each slot has a price. A new
  // day, or a day with gaps, is read again on each pass until it is complete.
  bool complete = slots[0].start.epochMS == midnight.epochMS;
  for (uint32_t i = 0; complete && i < LOGICS_SPOTPRICE_QUARTERS; i++)
    complete = (slots[i].flags & SPOTPRICE_SLOT_VALID) != 0;
  if (!complete && SpotpriceServer_Getvalues(g_Spotprice, &midnight, slots, LOGICS_SPOTPRICE_QUARTERS) != 0)
  {
    // Wiping the slots clears their valid flags, so the next pass reads the day again instead of
    // reusing a half-filled table.
    memset(slots, 0, sizeof(SpotpriceSlot) * LOGICS_SPOTPRICE_QUARTERS);
    _SetText(map, "");
    return false;
  }
  SpotpriceServer_Sortvalues(slots, LOGICS_SPOTPRICE_QUARTERS, 0, 0);
  uint32_t marked = 0;
  for (uint32_t i = 0; i < LOGICS_SPOTPRICE_QUARTERS; i++)
  {
    // Takes the first count priced slots in ranking order; a slot without a price uses up none of
    // the count. The others are cleared explicitly, because reused slots still carry the marks of
    // the previous pass.
    if (marked < count && (slots[i].flags & SPOTPRICE_SLOT_VALID) != 0)
    {
      slots[i].flags |= SPOTPRICE_SLOT_SELECTED;
      marked++;
    }
    else
      slots[i].flags &= (uint8_t)~SPOTPRICE_SLOT_SELECTED;
  }
  // Back into time order. The map text, the index used by _Selector_Next and the midnight test on
  // slots[0] in the next pass all depend on it.
  SpotpriceServer_Sortvalues(slots, LOGICS_SPOTPRICE_QUARTERS, 1, 0);
  char text[LOGICS_SPOTPRICE_QUARTERS + 1];
  // One character per quarter-hour from midnight: '1' selected, '0' not selected, '?' no price.
  for (uint32_t i = 0; i < LOGICS_SPOTPRICE_QUARTERS; i++)
    text[i] = (slots[i].flags & SPOTPRICE_SLOT_VALID) == 0      ? '?'
              : (slots[i].flags & SPOTPRICE_SLOT_SELECTED) != 0 ? '1'
                                                                : '0';
  text[LOGICS_SPOTPRICE_QUARTERS] = '\0';
  _SetText(map, text);
  return true;
}

bool _Selected(const SpotpriceSlot& slot)
{
  // A slot without a price counts as not selected, whatever its other flag says.
  return (slot.flags & SPOTPRICE_SLOT_VALID) != 0 && (slot.flags & SPOTPRICE_SLOT_SELECTED) != 0;
}

// The first slot from today's index on, then tomorrow's, whose selection is as asked; null if none.
const SpotpriceSlot* _Selector_Next(const Logics_SpotpriceSelector* self, uint32_t index, bool selected)
{
  for (int day = 0; day < 2; day++)
  {
    // A day that could not be read on this pass is skipped, so its wiped slots are not taken for
    // unselected ones.
    if (!self->filled[day])
      continue;
    for (uint32_t i = day == 0 ? index : 0; i < LOGICS_SPOTPRICE_QUARTERS; i++)
      if (_Selected(self->days[day][i]) == selected)
        return &self->days[day][i];
  }
  return nullptr;
}

void _Selector_Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_SpotpriceSelector* self = (Logics_SpotpriceSelector*)instance;
  if (g_Spotprice == nullptr)
  {
    self->output = 0;
    self->nextOn = self->nextOff = self->timeToNextOn = self->timeToNextOff = 0.0;
    _SetText(&self->mapToday, "");
    _SetText(&self->mapTomorrow, "");
    self->error = 1;
    return;
  }
  self->error = 0;
  double quarters = self->quartersIn != nullptr ? *self->quartersIn : self->quarters;
  // NaN and negatives select nothing, and more than a day's worth selects the whole day. The
  // result is stored, so if the input is disconnected its last value stays in use.
  if (!(quarters >= 0.0))
    quarters = 0.0;
  else if (quarters > (double)LOGICS_SPOTPRICE_QUARTERS)
    quarters = (double)LOGICS_SPOTPRICE_QUARTERS;
  self->quarters = quarters;
  uint32_t count = (uint32_t)quarters;

  // A connected Time replaces the system clock for everything below: the day, the current quarter
  // and the remaining times.
  uint64_t nowMS = self->timeIn != nullptr ? _Milliseconds(*self->timeIn) : SystemTimeMS();
  DateTimeMS midnight;
  self->filled[0] = self->filled[1] = 0;
  // The current quarter is the one that holds now, counted from local midnight: on the days the
  // clocks change, hour x 4 + minute / 15 would point an hour off.
  uint32_t index = 0;
  if (_StartOfDay(nowMS, &midnight) == 0)
  {
    uint64_t since = nowMS > midnight.epochMS ? nowMS - midnight.epochMS : 0;
    // 13:20 on an ordinary day gives 53. On a day longer than the table the index stops one past
    // the last slot, so _Selector_Next finds nothing left in today and goes on to tomorrow.
    index = (uint32_t)std::min<uint64_t>(since / Spotprice_SlotMS, LOGICS_SPOTPRICE_QUARTERS);
    self->filled[0] = _Selector_Day(self, self->days[0], midnight, count, &self->mapToday) ? 1 : 0;
    // midnight is moved on in place, so today has to be handled before this line.
    if (DateTimeMS_AddDays(&midnight, 1) == 0)
      self->filled[1] = _Selector_Day(self, self->days[1], midnight, count, &self->mapTomorrow) ? 1 : 0;
    else
      _SetText(&self->mapTomorrow, "");
  }

  // Both searches start at the current quarter, so one of them normally returns the slot that is
  // running now and the other the next change.
  const SpotpriceSlot* on = _Selector_Next(self, index, true);
  const SpotpriceSlot* off = _Selector_Next(self, index, false);
  if (on != nullptr)
  {
    // At 13:20 with 14:00 as the first selected slot, NextOn is 14:00 and TimeToNextOn 2400. If
    // the running slot is itself selected, NextOn is its start, already past, and TimeToNextOn is
    // 0.
    self->nextOn = (double)(on->start.epochMS / 1000);
    bool before = nowMS < on->start.epochMS;
    self->output = before ? 0 : 1;
    self->timeToNextOn = before ? (double)(on->start.epochMS - nowMS) / 1000.0 : 0.0;
  }
  else
  {
    self->output = 0;
    // -1 means that no such slot lies ahead in the days that could be read, as distinct from 0,
    // which means now.
    self->nextOn = self->timeToNextOn = -1.0;
  }
  if (off != nullptr)
  {
    // This branch, or the one below, has the last word on output. An unselected slot that has
    // already begun is the running one, so the output is off.
    self->nextOff = (double)(off->start.epochMS / 1000);
    bool before = nowMS < off->start.epochMS;
    self->output = before ? 1 : 0;
    self->timeToNextOff = before ? (double)(off->start.epochMS - nowMS) / 1000.0 : 0.0;
  }
  else
  {
    self->nextOff = self->timeToNextOff = -1.0;
    // Without any unselected slot ahead, the output is on if a selected one was found and off if
    // there are no slots at all.
    self->output = on != nullptr ? 1 : 0;
  }
}

void _Selector_Dispose(void* instance)
{
  // The strings live inside the instance, so they are disposed of before _Detach frees it.
  Logics_SpotpriceSelector* self = (Logics_SpotpriceSelector*)instance;
  wString_Dispose(&self->mapToday);
  wString_Dispose(&self->mapTomorrow);
  _Detach(instance);
}

} // namespace

int32_t Logics_Spotprice_Initialize(LogicBlock* block, void** instance)
{
  Logics_Spotprice* self = _Attach<Logics_Spotprice>(block, "Spotprice");
  if (self == nullptr)
    return -1;
  // The type is not range-checked here; one without a figure shows up as Error in the first pass.
  LogicBlock_GetConstant_ENUM(block, "Type", &self->type);
  block->GetOutputPtr = _Spotprice_GetOutputPtr;
  block->GetInputPtr = _Spotprice_GetInputPtr;
  block->Work = _Spotprice_Work;
  block->Dispose = _Detach;
  *instance = self;
  return 0;
}

int32_t Logics_SpotpriceDisplacement_Initialize(LogicBlock* block, void** instance)
{
  Logics_SpotpriceDisplacement* self = _Attach<Logics_SpotpriceDisplacement>(block, "SpotpriceDisplacement");
  if (self == nullptr)
    return -1;
  block->GetOutputPtr = _Displacement_GetOutputPtr;
  // This block takes everything from the shared price data, so there is nothing to connect.
  block->GetInputPtr = BlockKit_NoInputs;
  block->Work = _Displacement_Work;
  block->Dispose = _Detach;
  *instance = self;
  return 0;
}

int32_t Logics_SpotpriceSelector_Initialize(LogicBlock* block, void** instance)
{
  Logics_SpotpriceSelector* self = _Attach<Logics_SpotpriceSelector>(block, "SpotpriceSelector");
  if (self == nullptr)
    return -1;
  // Room for one character per quarter-hour and the terminator, the same size as the text built in
  // _Selector_Day. On failure the ordinary dispose also undoes the attachment made by _Attach.
  if (wString_Initialize(&self->mapToday, LOGICS_SPOTPRICE_QUARTERS + 1) != 0 ||
      wString_Initialize(&self->mapTomorrow, LOGICS_SPOTPRICE_QUARTERS + 1) != 0)
  {
    _Selector_Dispose(self);
    return -1;
  }
  self->quarters = 5.0;
  // Any value is accepted here, since _Selector_Work limits it on each pass.
  LogicBlock_GetConstant_WLDEC(block, "Quarters", &self->quarters);
  block->GetOutputPtr = _Selector_GetOutputPtr;
  block->GetInputPtr = _Selector_GetInputPtr;
  block->Work = _Selector_Work;
  block->Dispose = _Selector_Dispose;
  *instance = self;
  return 0;
}

// The handlers proper are local to this file; these three wrappers make them callable from
// elsewhere. The instance is cast unchecked, so it has to come from the matching Initialize
// function.
void Logics_Spotprice_Work(void* instance, double now, int32_t tick)
{
  _Spotprice_Work(instance, now, tick);
}

void Logics_SpotpriceDisplacement_Work(void* instance, double now, int32_t tick)
{
  _Displacement_Work(instance, now, tick);
}

void Logics_SpotpriceSelector_Work(void* instance, double now, int32_t tick)
{
  _Selector_Work(instance, now, tick);
}

int32_t Logics_SpotpriceBlocks_Register(void)
{
  static const LogicBlockType types[] = {
    {LOGICS_TYPE_SPOTPRICE, "Spotprice", Logics_Spotprice_Initialize},
    {LOGICS_TYPE_SPOTPRICEDISPLACEMENT, "SpotpriceDisplacement", Logics_SpotpriceDisplacement_Initialize},
    {LOGICS_TYPE_SPOTPRICESELECTOR, "SpotpriceSelector", Logics_SpotpriceSelector_Initialize},
  };
  return BlockKit_Register(types);
}
