// Occurrences of a schedule item: the current or next one at a moment, and the listing between dates.
#include "Libs/wScheduleV2/wScheduleV2ItemProcess.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cstring>

// Finds the occurrence that is running at a moment or comes next, and walks from one to the next
// to list a period. Process clears the result and passes it to the once or the weekly calculation;
// the weekly one moves a cursor over the days and checks day set, yearly ranges, time windows and
// events. GetEvents calls Process repeatedly, each time from the end of the previous result. The
// weekly calculation also deletes events that have passed and sets needsSaving, so even a listing
// can change the item.
static const char s_Tag[] = "wScheduleV2Item";

// Calendar steps per calculation and per listing: a year of days, so that a rule that never occurs
// still costs a bounded amount of work.
static const int32_t s_MaxSteps = 365;
// 1460 days, or 126144000 seconds. The weekly walk ends at this distance or after s_MaxSteps,
// whichever comes first; one step can jump a long exclusion range, so the step count alone does
// not limit how far it looks.
static const int64_t s_WeekLookAhead = 1460LL * 24 * 3600;

/* ------------------------------------------------------------ list helpers */

int32_t wScheduleV2Item_ProcessExcludeRange(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemRange** out)
{
  // Returns 0 for inside a range and 1 for outside, while the Get functions below return 1 for
  // found. A range from 100 to 200 covers 100 but not 200.
  for (LinkedListNode* node = item->excludeRanges.first; node != nullptr; node = node->next)
  {
    auto* range = (wScheduleV2ItemRange*)node->value;
    if (range->start.epoch <= moment && moment < range->end.epoch)
    {
      if (out != nullptr)
        *out = range;
      return 0;
    }
  }
  return 1;
}

int32_t wScheduleV2Item_GetNextExcludeRange(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemRange** out)
{
  wScheduleV2ItemRange* found = nullptr;
  for (LinkedListNode* node = item->excludeRanges.first; node != nullptr; node = node->next)
  {
    auto* range = (wScheduleV2ItemRange*)node->value;
    // A range already covering the moment qualifies too, and callers recognise it by its start.
    // With ranges 100 to 200 and 300 to 400, moment 150 gives the first and 250 the second. The
    // list need not be sorted.
    if (range->end.epoch > moment && (found == nullptr || range->start.epoch < found->start.epoch))
      found = range;
  }
  if (found == nullptr)
    return 0;
  if (out != nullptr)
    *out = found;
  return 1;
}

int32_t wScheduleV2Item_GetLastExcludeRange(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemRange** out)
{
  wScheduleV2ItemRange* found = nullptr;
  for (LinkedListNode* node = item->excludeRanges.first; node != nullptr; node = node->next)
  {
    auto* range = (wScheduleV2ItemRange*)node->value;
    // Looks back instead: the latest end before the moment. _ProcessOnce uses it to learn whether
    // a range has cut off the beginning of the occurrence.
    if (range->end.epoch < moment && (found == nullptr || range->end.epoch > found->end.epoch))
      found = range;
  }
  if (found == nullptr)
    return 0;
  if (out != nullptr)
    *out = found;
  return 1;
}

int32_t wScheduleV2Item_ProcessExcludeEvent(wScheduleV2Item* item, int64_t start, wScheduleV2ItemEvent** out)
{
  if (out != nullptr)
    *out = nullptr;
  for (LinkedListNode* node = item->excludeEvents.first; node != nullptr; node = node->next)
  {
    auto* event = (wScheduleV2ItemEvent*)node->value;
    // An event belongs to an occurrence by its exact start second, so it no longer matches once
    // the window's start time is changed.
    if (event->start.epoch == start)
    {
      if (out != nullptr)
        *out = event;
      return 0;
    }
  }
  return 1;
}

int32_t wScheduleV2Item_GetFirstMovedEvent(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemEvent** out)
{
  wScheduleV2ItemEvent* found = nullptr;
  for (LinkedListNode* node = item->excludeEvents.first; node != nullptr; node = node->next)
  {
    auto* event = (wScheduleV2ItemEvent*)node->value;
    // Cancelled events have no new time to offer, and a move that has ended by the moment is over.
    // A move still running is kept as a candidate.
    if (event->move.epoch == 0 || event->end.epoch == 0 || event->end.epoch <= moment)
      continue;
    if (found == nullptr || event->move.epoch < found->move.epoch)
      found = event;
  }
  if (found == nullptr)
    return 0;
  if (out != nullptr)
    *out = found;
  return 1;
}

int32_t wScheduleV2Item_ProcessWeekDay(wScheduleV2Item* item, const DateTime* day)
{
  if (item->week == nullptr)
    return 0;
  uint8_t days = item->week->days;
  if (days & (1u << wScheduleV2Item_DayAll))
    return 1;
  // tm_wday counts from Sunday as 0, just like the bits: Friday is 5 and tests the value 32.
  int wday = day->local.tm_wday;
  return wday >= 0 && wday < 7 && (days & (1u << wday)) ? 1 : 0;
}

int32_t wScheduleV2Item_ProcessWeekRange(wScheduleV2Item* item, const DateTime* day)
{
  // An empty list sets no limit, so each day of the year passes.
  if (item->week == nullptr || item->week->ranges.count == 0)
    return 1;
  // The stored ranges carry no year, so they are placed in the year of the day being tested.
  int32_t year = day->local.tm_year + 1900;
  for (LinkedListNode* node = item->week->ranges.first; node != nullptr; node = node->next)
  {
    auto* range = (wScheduleV2ItemMonthDay*)node->value;
    DateTime start, end;
    if (DateTime_New(&start, year, range->startMonth, range->startDay, 0, 0, 0) != 0 ||
        DateTime_New(&end, year, range->endMonth, range->endDay, 0, 0, 0) != 0)
      continue;
    if (start.epoch <= end.epoch)
    {
      // The end day itself is left out: jun,1 to sep,1 covers 1 June up to and including 31
      // August.
      if (start.epoch <= day->epoch && day->epoch < end.epoch)
        return 1;
    }
    // A range such as nov,1 to feb,1 runs over the year end: the days from its start to the end of
    // the year and from the year's start to its end.
    else if (day->epoch >= start.epoch || day->epoch < end.epoch)
      return 1;
  }
  return 0;
}

static int32_t _PlaceOnDate(DateTime* out, const DateTime* date, const DateTime* timeOfDay)
{
  *out = *date;
  // Setting the local clock fields, instead of adding seconds to midnight, keeps 08:00 at 08:00 on
  // days when the clock changes.
  return DateTime_Set(out, -1, -1, -1, timeOfDay->local.tm_hour, timeOfDay->local.tm_min, timeOfDay->local.tm_sec);
}

int32_t wScheduleV2Item_ProcessWeekDayTime(wScheduleV2Item* item, const DateTime* cursor, wScheduleV2ItemTime* out)
{
  if (item->week == nullptr)
    return 0;
  int32_t found = 0;
  for (LinkedListNode* node = item->week->times.first; node != nullptr; node = node->next)
  {
    auto* window = (wScheduleV2ItemTime*)node->value;
    wScheduleV2ItemTime placed;
    if (_PlaceOnDate(&placed.start, cursor, &window->start) != 0 ||
        _PlaceOnDate(&placed.end, cursor, &window->end) != 0)
      continue;
    // Only windows already over are skipped, so one in progress is still found. With 08:00 to
    // 10:00 and 14:00 to 16:00, a cursor at 09:00 gives the first and one at 10:00 the second.
    if (placed.end.epoch <= cursor->epoch)
      continue;
    if (!found || placed.start.epoch < out->start.epoch)
    {
      *out = placed;
      found = 1;
    }
  }
  return found;
}

/* ------------------------------------------------------------ the calculation */

static void _Clear(wScheduleV2ItemProcess* out)
{
  // Epoch 0 means unset to the readers of the result: GetEvents stops on an end of 0, and
  // _AppendEntry takes an excludedStart of 0 as an ordinary occurrence.
  memset(out, 0, sizeof *out);
  out->state = wScheduleV2Item_State_Calculating;
}

static int32_t _Ended(wScheduleV2ItemProcess* out)
{
  _Clear(out);
  DateTime_SetEpoch(&out->start, wScheduleV2Item_EndOfTime);
  DateTime_SetEpoch(&out->end, wScheduleV2Item_EndOfTime);
  out->state = wScheduleV2Item_State_Ended;
  return out->state;
}

static int32_t _NextMidnight(DateTime* cursor)
{
  // Counts in calendar days because a day with a clock change does not last 24 hours. It relies on
  // DateTime_Set carrying a day past the end of the month, such as 32 January, into the next one.
  return DateTime_Set(cursor, -1, -1, cursor->local.tm_mday + 1, 0, 0, 0);
}

static void _LogRange(const wScheduleV2ItemRange* range)
{
  VLOG_DBG(s_Tag, "Found next excluded range: %s > %s", range->start.localText, range->end.localText);
}

static int32_t _ProcessOnce(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemProcess* out)
{
  if (item->once == nullptr)
    return out->state;
  DateTime start, end;
  _PlaceOnDate(&start, &item->startDate, &item->once->start);
  // Without an end date the occurrence ends on its own day rather than on 1970-01-01, which would
  // end the item the moment it began.
  _PlaceOnDate(&end, item->endDate.epoch > 0 ? &item->endDate : &item->startDate, &item->once->end);
  if (moment >= end.epoch)
    return _Ended(out);

  // Ahead of the start the occurrence is worked out as at its start, so that a range covering the
  // start moves it instead of giving an end before the start.
  int64_t at = moment > start.epoch ? moment : start.epoch;
  wScheduleV2ItemRange* range = nullptr;
  int32_t hasRange = wScheduleV2Item_GetNextExcludeRange(item, at, &range);
  if (hasRange)
    _LogRange(range);
  // No range covers the point in question. For an occurrence from 100 to 500 with a range from 200
  // to 300, moment 150 gives 100 to 200, and moment 350 gives 300 to 500, its start taken from the
  // range just passed.
  if (!hasRange || range->start.epoch > at)
  {
    out->start = start;
    wScheduleV2ItemRange* last = nullptr;
    if (wScheduleV2Item_GetLastExcludeRange(item, at, &last) && last->end.epoch > start.epoch)
      out->start = last->end;
    out->end = hasRange && range->start.epoch < end.epoch ? range->start : end;
    out->state = moment < out->start.epoch ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
    return out->state;
  }

  // A range covers the point, so the occurrence resumes at the range's end. In the same example
  // moment 250 gives 300 to 500, not yet active. If the loop runs out of steps, out->end is still
  // 0 from _Clear and the item counts as ended.
  DateTime from = range->end;
  for (int32_t i = 0; i < s_MaxSteps; i++)
  {
    wScheduleV2ItemRange* next = nullptr;
    if (!wScheduleV2Item_GetNextExcludeRange(item, from.epoch, &next))
    {
      out->end = end;
      break;
    }
    // An overlapping range pushes the start further: after 200 to 300, a range from 250 to 400
    // moves it from 300 to 400.
    if (next->start.epoch < from.epoch)
    {
      from = next->end;
      continue;
    }
    out->end = next->start.epoch < end.epoch ? next->start : end;
    break;
  }
  // Excluded up to its end: nothing of the occurrence is left.
  if (from.epoch >= end.epoch || out->end.epoch <= from.epoch)
    return _Ended(out);
  out->start = from;
  // The new start is the end of a range that lay after the moment, so the occurrence cannot have
  // begun yet.
  out->state = wScheduleV2Item_State_Unactive;
  return out->state;
}

// Whether the cancelled or moved occurrence's event can go: it has passed on the wall clock.
static int32_t _EventPassed(const wScheduleV2ItemEvent* event, const wScheduleV2ItemTime* window, int64_t wall)
{
  if (event->move.epoch == 0 || event->end.epoch == 0)
    return wall >= window->end.epoch;
  // A moved occurrence has to be over at both its old and its new time. One moved from Monday to
  // Wednesday keeps its event until Wednesday's end, as the event is still needed to place it.
  return wall >= event->end.epoch && wall >= window->end.epoch;
}

static int32_t _ProcessWeek(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemProcess* out,
                            uint8_t includeExcluded)
{
  if (item->week == nullptr)
    return out->state;
  int64_t endDate = item->endDate.epoch;
  if (endDate > 0 && moment >= endDate)
    return _Ended(out);

  // Nothing occurs before the item's start date.
  DateTime cursor;
  DateTime_SetEpoch(&cursor, moment > item->startDate.epoch ? moment : item->startDate.epoch);
  int64_t limit = endDate > 0 ? endDate : moment + s_WeekLookAhead;
  // Where the cursor stands at the end of an exclusion range inside a day, nothing may start before it.
  int64_t floor = 0;
  // Separate from moment, because a listing also asks about past and future times, and those must
  // not decide whether an event is deleted.
  int64_t wall = (int64_t)(SystemTimeMS() / 1000);

  for (int32_t step = 0; step < s_MaxSteps && cursor.epoch < limit; step++)
  {
    wScheduleV2ItemRange* range = nullptr;
    if (wScheduleV2Item_ProcessExcludeRange(item, cursor.epoch, &range) == 0)
    {
      // Returning to the day's midnight would put a range that ends within a day back under the
      // cursor; the cursor stays at the range's end (a midnight for the whole-day ranges).
      floor = range->end.epoch;
      cursor = range->end;
      continue;
    }
    // A day that fails either test uses up one step, and the next is examined from its local
    // midnight.
    if (!wScheduleV2Item_ProcessWeekDay(item, &cursor) || !wScheduleV2Item_ProcessWeekRange(item, &cursor))
    {
      _NextMidnight(&cursor);
      continue;
    }

    DateTime t = cursor;
    wScheduleV2ItemTime window;
    // Each window returned ends after t, and t then moves to that end, so the loop goes through
    // the day's windows and finishes.
    while (wScheduleV2Item_ProcessWeekDayTime(item, &t, &window))
    {
      wScheduleV2ItemEvent* event = nullptr;
      int32_t excluded = wScheduleV2Item_ProcessExcludeEvent(item, window.start.epoch, &event) == 0;
      // Cleared for each window, so the details of a skipped occurrence do not stick to the one
      // returned after it.
      memset(&out->excludedStart, 0, sizeof out->excludedStart);
      memset(&out->movedStart, 0, sizeof out->movedStart);
      memset(&out->movedEnd, 0, sizeof out->movedEnd);
      if (excluded && _EventPassed(event, &window, wall))
      {
        // The event is unlinked before it is freed, and its pointer is cleared because it is
        // tested again below. excluded keeps its value, so without includeExcluded this occurrence
        // is still skipped.
        LinkedList_Remove(&item->excludeEvents, event);
        WAllocator_Free(event);
        item->needsSaving = 1;
        event = nullptr;
      }
      if (event != nullptr)
      {
        // Copied by value, so the result does not depend on the event staying in the list.
        out->excludedStart = event->start;
        out->movedStart = event->move;
        out->movedEnd = event->end;
      }
      t = window.end;
      if (moment >= window.end.epoch)
        continue;
      // With includeExcluded the occurrence is returned at its regular time, with the event
      // details beside it for the listing.
      if (excluded && !includeExcluded)
        continue;

      // A window that began before the end of an exclusion range starts at the cursor, which
      // stands at that end: a range ending at 12:00 turns 10:00 to 14:00 into 12:00 to 14:00.
      out->start = window.start.epoch < floor ? cursor : window.start;
      out->end = window.end;
      VLOG_DBG(s_Tag, "foundFirst: %s > %s", out->start.localText, out->end.localText);
      wScheduleV2ItemEvent* moved = nullptr;
      // Moved occurrences lie outside the weekly pattern, so the earliest pending one is compared
      // with the regular find. With Friday 08:00 found and a move to Wednesday 10:00 pending,
      // Wednesday is returned.
      if (!includeExcluded && wScheduleV2Item_GetFirstMovedEvent(item, moment, &moved) &&
          moved->move.epoch < out->start.epoch)
      {
        out->start = moved->move;
        out->end = moved->end;
      }
      out->state = moment < out->start.epoch ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
      return out->state;
    }
    _NextMidnight(&cursor);
  }
  return _Ended(out);
}

int32_t wScheduleV2Item_Process(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemProcess* out,
                                uint8_t includeExcluded)
{
  _Clear(out);
  if (item->repeatType == wScheduleV2Item_RepeatType_Once)
    return _ProcessOnce(item, moment, out);
  if (item->repeatType == wScheduleV2Item_RepeatType_Week)
    return _ProcessWeek(item, moment, out, includeExcluded);
  // Without a known repeat kind the cleared result goes back as Calculating with both times 0.
  return out->state;
}

/* ------------------------------------------------------------ the listing */

static void _AppendEntry(json_t* array, const wScheduleV2ItemProcess* result)
{
  json_t* entry = json_object();
  if (entry == nullptr)
    return;
  // The _new calls take over the reference to the value, so nothing created here is released
  // separately.
  json_object_set_new(entry, "start", json_string(result->start.localText));
  json_object_set_new(entry, "end", json_string(result->end.localText));
  if (result->excludedStart.epoch != 0)
  {
    // A cancellation has no new start and becomes a plain flag; a move is listed with its new
    // times beside the regular ones.
    if (result->movedStart.epoch == 0)
      json_object_set_new(entry, "excluded", json_true());
    else
    {
      json_t* moved = json_object();
      json_object_set_new(moved, "start", json_string(result->movedStart.localText));
      json_object_set_new(moved, "end", json_string(result->movedEnd.localText));
      json_object_set_new(entry, "moved", moved);
    }
  }
  json_array_append_new(array, entry);
}

// The caller owns the returned array and releases it with json_decref. Null stands for an
// unreadable date, a repeat kind without its record or no memory; a period without occurrences
// gives an empty array.
json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, uint32_t pageSize,
                                  uint32_t pageIndex, uint8_t includeExcluded)
{
  DateTime start, end;
  if (DateTime_Parse(&start, from) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to parse start date time: %s", from != nullptr ? from : "(null)");
    return nullptr;
  }
  if (DateTime_Parse(&end, to) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to parse end date time: %s", to != nullptr ? to : "(null)");
    return nullptr;
  }
  if (item->repeatType == wScheduleV2Item_RepeatType_Once && item->once == nullptr)
  {
    VLOG_DBG(s_Tag, "Repeat type is once but repeat data is NULL");
    return nullptr;
  }
  if (item->repeatType == wScheduleV2Item_RepeatType_Week)
  {
    if (item->week == nullptr)
    {
      VLOG_DBG(s_Tag, "Repeat type is week but repeat data is NULL");
      return nullptr;
    }
    if (start.epoch < item->startDate.epoch)
      start = item->startDate;
    if (item->endDate.epoch > 0 && item->endDate.epoch < end.epoch)
      end = item->endDate;
  }
  json_t* array = json_array();
  if (array == nullptr)
    return nullptr;

  VLOG_DBG(s_Tag, "GetEvent: %s > %s", start.localText, end.localText);
  int64_t cursor = start.epoch;
  uint32_t page = 0, inPage = 0;
  // The steps are counted from the start of the period for every page, so they limit all pages
  // together: with 100 per page, index 3 can hold at most 65 entries, numbers 301 to 365.
  for (int32_t i = 0; i < s_MaxSteps; i++)
  {
    if (cursor >= end.epoch || (pageSize > 0 && page > pageIndex))
      break;
    wScheduleV2ItemProcess result;
    wScheduleV2Item_Process(item, cursor, &result, includeExcluded);
    if (result.state == wScheduleV2Item_State_Unactive || result.state == wScheduleV2Item_State_Active)
    {
      // Only the start decides: an occurrence beginning before the end of the period is listed
      // with its full times even if it runs past it.
      if (result.start.epoch >= end.epoch)
        break;
      if (pageSize == 0 || page == pageIndex)
        _AppendEntry(array, &result);
      // Occurrences on earlier pages are calculated and counted but not added. Pages count from 0,
      // so size 10 and index 2 list the 21st to the 30th. A size of 0 turns paging off.
      if (pageSize > 0 && ++inPage == pageSize)
      {
        page++;
        inPage = 0;
      }
    }
    else if (result.state == wScheduleV2Item_State_Ended)
    {
      VLOG_DBG(s_Tag, "currentProcess.m_State == wScheduleV2Item_State_Ended");
      break;
    }
    // Without an end there is nothing to continue from, and the cursor would fall back to 0.
    if (result.end.epoch == 0)
    {
      VLOG_DBG(s_Tag, "currentProcess.m_End.epoch == 0!");
      break;
    }
    // Going on from the end also finds the rest of a once occurrence split by a range: 100 to 500
    // with 200 to 300 excluded is listed as 100 to 200 and 300 to 500.
    cursor = result.end.epoch;
  }
  return array;
}
