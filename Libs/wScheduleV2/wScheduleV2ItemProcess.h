// The calendar arithmetic of a schedule item: the occurrence running at a moment or the next one,
// with the item's exclusion ranges, cancelled and moved occurrences applied, and the listing of an
// item's occurrences between two dates that the schedule session answers "item.events" with. The
// item's work step calls wScheduleV2Item_Process once a second.
#pragma once

#include "Libs/wScheduleV2/DateTime.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <cstdint>

struct json_t;

// The epoch of an Ended result's start and end (2106-02-07 06:28:15 UTC).
#define wScheduleV2Item_EndOfTime 4294967295LL

// Filled by wScheduleV2Item_Process; owned by the caller.
struct wScheduleV2ItemProcess
{
  DateTime start;
  DateTime end;  // exclusive
  int32_t state; // wScheduleV2Item_State_*
  DateTime excludedStart; // unmoved start of an excluded or moved occurrence returned, else epoch 0
  DateTime movedStart;    // its moved start (epoch 0 for a cancelled one)
  DateTime movedEnd;      // its moved end (epoch 0 for a cancelled one)
};

// The occurrence running at moment (epoch seconds) or the next one; returns the state. With
// includeExcluded clear, cancelled and moved occurrences are skipped at their own time and a moved
// one is offered at its moved time; set, they come at their own time with the excluded fields filled.
// An examined cancelled or moved occurrence that has passed (on the wall clock) is removed from the
// item, which then needs saving.
int32_t wScheduleV2Item_Process(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemProcess* out,
                                uint8_t includeExcluded);
// A new jansson array of {"start","end"[,"excluded"|"moved"]} between the two date texts, or null
// when a text does not parse or the repetition rule is missing. pageSize 0 lists everything.
json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, uint32_t pageSize,
                                  uint32_t pageIndex, uint8_t includeExcluded);

// Helpers over the item's lists; the found record goes to out when out is given.
// 0 and the first range holding moment, 1 otherwise.
int32_t wScheduleV2Item_ProcessExcludeRange(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemRange** out);
// 1 and, of the ranges ending after moment, the earliest start; 0 when none.
int32_t wScheduleV2Item_GetNextExcludeRange(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemRange** out);
// 1 and, of the ranges ending before moment, the latest end; 0 when none.
int32_t wScheduleV2Item_GetLastExcludeRange(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemRange** out);
// 0 and the event whose start equals start exactly; 1 and null otherwise.
int32_t wScheduleV2Item_ProcessExcludeEvent(wScheduleV2Item* item, int64_t start, wScheduleV2ItemEvent** out);
// 1 and, of the moved events whose moved end lies after moment, the earliest moved start; 0 when none.
int32_t wScheduleV2Item_GetFirstMovedEvent(wScheduleV2Item* item, int64_t moment, wScheduleV2ItemEvent** out);
// 1 when the weekly day set holds "all" or the day's local week day.
int32_t wScheduleV2Item_ProcessWeekDay(wScheduleV2Item* item, const DateTime* day);
// 1 when the weekly rule has no month-day ranges or the day lies in one of them.
int32_t wScheduleV2Item_ProcessWeekRange(wScheduleV2Item* item, const DateTime* day);
// 1 and the window of the cursor's local date that ends after the cursor with the earliest start
// time of day; 0 when none is left that day.
int32_t wScheduleV2Item_ProcessWeekDayTime(wScheduleV2Item* item, const DateTime* cursor, wScheduleV2ItemTime* out);
