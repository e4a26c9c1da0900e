// Occurrence search of a weekly schedule item a year ahead, in the controller's CET zone: one
// calculation whose next occurrence is almost a year away (the search's full run of days), and the
// listing of a year of a twice-weekly item. The reference is the C library's local-time arithmetic
// the search is made of: one mktime and one localtime per day over the same year.
#include "Libs/wScheduleV2/DateTime.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "Libs/wScheduleV2/wScheduleV2ItemProcess.h"

#include "Libs/WAllocator.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

const char s_CET[] = "CET-1CEST,M3.5.0,M10.5.0/3";

int64_t Local(const char* text)
{
  DateTime record;
  DateTime_Parse(&record, text);
  return record.epoch;
}

// A weekly item as its document would give it (the document reader's own cost is not measured here).
wScheduleV2Item* MakeWeekly(uint8_t days, const char* const (*windows)[2], int windowCount,
                            const wScheduleV2ItemMonthDay* range)
{
  setenv("TZ", s_CET, 1);
  tzset();
  auto* item = (wScheduleV2Item*)WAllocator_Calloc(sizeof(wScheduleV2Item));
  wString_Initialize(&item->title, 16);
  wString_Initialize(&item->description, 16);
  LinkedList_Initialize(&item->outputs);
  LinkedList_Initialize(&item->excludeRanges);
  LinkedList_Initialize(&item->excludeEvents);
  DateTime_Parse(&item->startDate, "2024-01-01");
  item->repeatType = wScheduleV2Item_RepeatType_Week;
  item->week = (wScheduleV2ItemWeek*)WAllocator_Calloc(sizeof(wScheduleV2ItemWeek));
  item->week->days = days;
  item->week->every = 1;
  LinkedList_Initialize(&item->week->times);
  LinkedList_Initialize(&item->week->ranges);
  for (int i = 0; i < windowCount; i++)
  {
    auto* window = (wScheduleV2ItemTime*)WAllocator_Calloc(sizeof(wScheduleV2ItemTime));
    DateTime_Parse(&window->start, windows[i][0]);
    DateTime_Parse(&window->end, windows[i][1]);
    LinkedList_AddLast(&item->week->times, window);
  }
  if (range != nullptr)
  {
    auto* copy = (wScheduleV2ItemMonthDay*)WAllocator_Alloc(sizeof(wScheduleV2ItemMonthDay));
    *copy = *range;
    LinkedList_AddLast(&item->week->ranges, copy);
  }
  return item;
}

void BM_ScheduleOccurrence_WeeklyYearAhead(benchmark::State& state)
{
  // Mondays 08:00-10:00, only from 24 February to 1 March: searched from 2024-03-04 the next one
  // is 357 days away.
  const char* const windows[][2] = {{"08:00:00", "10:00:00"}};
  wScheduleV2ItemMonthDay range = {2, 24, 3, 1};
  wScheduleV2Item* item = MakeWeekly(1u << 1, windows, 1, &range);
  int64_t moment = Local("2024-03-04 10:00:00");
  wScheduleV2ItemProcess result;
  for (auto _ : state)
  {
    wScheduleV2Item_Process(item, moment, &result, 0);
    benchmark::DoNotOptimize(result);
  }
  if (result.state != wScheduleV2Item_State_Unactive || strcmp(result.start.localText, "2025-02-24 08:00:00") != 0)
    state.SkipWithError("wrong occurrence");
  wScheduleV2Item_Dispose(item);
}
BENCHMARK(BM_ScheduleOccurrence_WeeklyYearAhead);

void BM_ScheduleOccurrence_ListYear(benchmark::State& state)
{
  // Mondays and Thursdays with two windows each: 208 occurrences.
  const char* const windows[][2] = {{"06:00:00", "08:00:00"}, {"17:00:00", "22:00:00"}};
  wScheduleV2Item* item = MakeWeekly((1u << 1) | (1u << 4), windows, 2, nullptr);
  size_t count = 0;
  for (auto _ : state)
  {
    json_t* array = wScheduleV2Item_GetEvents(item, "2024-03-04", "2025-03-03", 0, 0, 0);
    count = json_array_size(array);
    json_decref(array);
  }
  // Every occurrence of the year fits in the listing's 365 calculations.
  state.counters["occurrences"] = (double)count;
  wScheduleV2Item_Dispose(item);
}
BENCHMARK(BM_ScheduleOccurrence_ListYear);

void BM_libc_mktime_localtime_year(benchmark::State& state)
{
  setenv("TZ", s_CET, 1);
  tzset();
  for (auto _ : state)
  {
    struct tm day;
    memset(&day, 0, sizeof day);
    day.tm_year = 124;
    day.tm_mon = 2;
    day.tm_mday = 4;
    for (int i = 0; i < 357; i++)
    {
      day.tm_mday++;
      day.tm_hour = 0;
      day.tm_isdst = -1;
      time_t t = mktime(&day);
      struct tm local;
      localtime_r(&t, &local);
      benchmark::DoNotOptimize(local);
    }
  }
}
BENCHMARK(BM_libc_mktime_localtime_year);

} // namespace
