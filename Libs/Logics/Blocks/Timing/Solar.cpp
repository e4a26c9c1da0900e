/*
 * Computes sunset and sunrise times and the night and day flags for one position. Each Work call
 * takes connected inputs into the stored parameters, sets the two flags, and splits the evaluated
 * instant into a date and the start of that day. It then calls _Solar_Event for the sunset and
 * after that for the sunrise. Both calls share the date and the day start, which the first may
 * move on to tomorrow, so their order matters.
 */
#include "Libs/Logics/Blocks/Timing/SolarBlock.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/Logics/Blocks/Timing/SunTimes.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstring>

namespace
{

// Whole seconds of an epoch value; NaN and values past the 64-bit range would make the cast undefined.
double _Solar_WholeSeconds(double value)
{
  if (std::isnan(value))
    return 0.0;
  // Doubles of this size have no fraction left to cut off, so returning them unchanged loses
  // nothing. Infinities leave here as well.
  if (std::fabs(value) >= 9.2e18)
    return value;
  return (double)(int64_t)value;
}

uint8_t _Solar_GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_Solar* self = (Logics_Solar*)instance;
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL))
  {
    if (BlockKit_Is(name, "IsNight"))
      *out = &self->isNight;
    else if (BlockKit_Is(name, "IsDay"))
      *out = &self->isDay;
    else
      return 0;
    return 1;
  }
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  // Pairs each name with the field in this instance, so a new decimal output needs one more row
  // and no further branch.
  const struct
  {
    const char* name;
    double* value;
  } outputs[] = {
    {"SystemTime", &self->systemTime},         {"TodaysSunset", &self->todaysSunset},
    {"NextSunset", &self->nextSunset},         {"TimeToNextSunset", &self->timeToNextSunset},
    {"TodaysSunrise", &self->todaysSunrise},   {"NextSunrise", &self->nextSunrise},
    {"TimeToNextSunrise", &self->timeToNextSunrise},
  };
  for (const auto& output : outputs)
  {
    if (BlockKit_Is(name, output.name))
    {
      *out = output.value;
      return 1;
    }
  }
  return 0;
}

uint8_t _Solar_GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_Solar* self = (Logics_Solar*)instance;
  const BlockKit_Slot inputs[] = {
    {LOGICBLOCK_TYPE_DEC, "Time", &self->time},
    {LOGICBLOCK_TYPE_DEC, "Latitude", &self->latitudeIn},
    {LOGICBLOCK_TYPE_DEC, "Longitude", &self->longitudeIn},
    {LOGICBLOCK_TYPE_DEC, "IsNightOffset", &self->nightOffsetIn},
    {LOGICBLOCK_TYPE_DEC, "IsDayOffset", &self->dayOffsetIn},
  };
  return BlockKit_FindInput(type, name, inputs, out);
}

// One event kind from the date of dayStart on: today's time, and the next one at or after now
// (tomorrow's when today's has passed). dayStart and the date move on to tomorrow in that case, so
// the sunrise that follows a passed sunset is taken from the next day.
void _Solar_Event(Logics_Solar* self, int32_t rise, double now, double* dayStart, int32_t date[3], double* today,
                  double* next, double* timeToNext)
{
  int32_t h = 0, m = 0, s = 0;
  if (sunTime(date[0], date[1], date[2], self->latitude, self->longitude, rise, &h, &m, &s) != 0)
  {
    *today = -1.0;
    *next = -1.0;
    *timeToNext = -1.0;
    return;
  }
  // With sunset at 18:30:00 this is dayStart + 66600. If now is 20:00, dayStart + 72000, that has
  // passed and the next day is looked up: a sunset at 18:32:00 there gives dayStart + 86400 +
  // 66720 and 81120 s to go, while today's output keeps the passed time.
  double at = *dayStart + 3600.0 * h + 60.0 * m + s;
  *today = at;
  if (at >= now)
  {
    *next = at;
    *timeToNext = at - now;
    return;
  }
  *dayStart += 86400.0;
  int32_t hour, minute, second;
  Clock_PrintDate(*dayStart, &date[0], &date[1], &date[2], &hour, &minute, &second);
  if (sunTime(date[0], date[1], date[2], self->latitude, self->longitude, rise, &h, &m, &s) != 0)
    return; // the look-ahead found none: the "Next" outputs keep what they had
  *next = _Solar_WholeSeconds(*dayStart + 3600.0 * h + 60.0 * m + s);
  *timeToNext = *next - now;
}

void _Solar_Work(void* instance, double monotonic, int32_t tick)
{
  (void)monotonic;
  (void)tick;
  Logics_Solar* self = (Logics_Solar*)instance;
  double now = (double)SystemTime();
  self->systemTime = now;
  double t = self->time != nullptr ? *self->time : now;
  if (self->latitudeIn != nullptr)
    self->latitude = *self->latitudeIn;
  if (self->longitudeIn != nullptr)
    self->longitude = *self->longitudeIn;
  if (self->nightOffsetIn != nullptr)
    self->nightOffset = *self->nightOffsetIn;
  if (self->dayOffsetIn != nullptr)
    self->dayOffset = *self->dayOffsetIn;

  // A positive offset looks at a later instant, so an offset of 1800 turns "IsNight" on half an
  // hour early. With equal offsets the two flags are opposites; with different ones both can be
  // on, or both off, around dusk and dawn.
  self->isNight = isNightPeriod(t + self->nightOffset, self->latitude, self->longitude) != 0 ? 1 : 0;
  self->isDay = isNightPeriod(t + self->dayOffset, self->latitude, self->longitude) != 0 ? 0 : 1;

  int32_t date[3], h, mi, s;
  Clock_PrintDate(t, &date[0], &date[1], &date[2], &h, &mi, &s);
  double dayStart = t - 3600.0 * h - 60.0 * mi - s;
  // The sunset goes first because a passed one moves dayStart and date on. In the evening the
  // sunrise call then starts from tomorrow, and "TodaysSunrise" and "NextSunrise" both show
  // tomorrow's. Swapped, a passed sunrise would already push the sunset to the next day at noon.
  _Solar_Event(self, 0, now, &dayStart, date, &self->todaysSunset, &self->nextSunset, &self->timeToNextSunset);
  _Solar_Event(self, 1, now, &dayStart, date, &self->todaysSunrise, &self->nextSunrise, &self->timeToNextSunrise);
}

} // namespace

int32_t Logics_Solar_Initialize(LogicBlock* block, void** instance)
{
  Logics_Solar* self = (Logics_Solar*)WAllocator_Calloc(sizeof(Logics_Solar));
  if (self == nullptr)
    return -1;
  self->block = block;
  block->GetOutputPtr = _Solar_GetOutputPtr;
  block->GetInputPtr = _Solar_GetInputPtr;
  block->Work = _Solar_Work;
  block->Dispose = BlockKit_Free;
  block->period = 1;
  // The zeroed instance is all that stands behind these four reads; no other default is set here.
  LogicBlock_GetConstant_WLDEC(block, "Latitude", &self->latitude);
  LogicBlock_GetConstant_WLDEC(block, "Longitude", &self->longitude);
  LogicBlock_GetConstant_WLDEC(block, "IsNightOffset", &self->nightOffset);
  LogicBlock_GetConstant_WLDEC(block, "IsDayOffset", &self->dayOffset);
  *instance = self;
  return 0;
}
