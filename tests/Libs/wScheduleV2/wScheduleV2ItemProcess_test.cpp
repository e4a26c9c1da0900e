// Occurrences of schedule items: a table of moments against weekly, once, excluded and moved rules
// in the controller's CET zone (both DST changes of 2024 included), and the listing between dates.
#include "Libs/wScheduleV2/wScheduleV2ItemProcess.h"

#include "Libs/SystemTime.h"
#include "ScheduleItemSupport.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <ostream>
#include <string>

namespace
{

// 2024-03-04 is a Monday; summer time starts 2024-03-31 and ends 2024-10-27.
const char s_Mon0810[] = R"({"startDate":"2024-01-01","repeat":{"type":"week","days":["mon"],)"
                         R"("time":[{"start":"08:00:00","end":"10:00:00"}]}})";

std::string Week(const char* days, const char* times, const char* extra = "", const char* start = "2024-01-01")
{
  return std::string(R"({"startDate":")") + start + "\"" + extra + R"(,"repeat":{"type":"week","days":)" + days +
         R"(,"time":)" + times + "}}";
}

std::string Once(const char* start, const char* end, const char* extra = "")
{
  std::string doc = std::string(R"({"startDate":")") + start + "\"";
  if (end != nullptr)
    doc += std::string(R"(,"endDate":")") + end + "\"";
  return doc + extra + R"(,"repeat":{"type":"once","time":{"start":"10:00:00","end":"12:00:00"}}})";
}

const char s_Cancelled[] = R"(,"excludes":{"event":[{"start":"2024-03-04 08:00:00"}]})";
const char s_Moved[] = R"(,"excludes":{"event":[{"start":"2024-03-04 08:00:00","move":"2024-03-04 14:00:00",)"
                       R"("end":"2024-03-04 15:00:00"}]})";
const char s_OnceExcl[] = R"(,"excludes":{"range":[{"start":"2024-05-02","end":"2024-05-03"}]})";
const char s_Daily0810[] = R"([{"start":"08:00:00","end":"10:00:00"}])";

struct Case
{
  const char* name;
  std::string doc;
  const char* moment;
  uint8_t includeExcluded;
  int32_t state;
  const char* start; // local texts; null for Ended
  const char* end;
};

void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name << " at " << c.moment;
}

class ScheduleOccurrence : public ::testing::TestWithParam<Case>
{
protected:
  ScopedTZ m_TZ{s_CET};
  // The wall clock stands at the moment asked about unless a case moves it.
  FakeClock m_Clock{0, 1000};
};

TEST_P(ScheduleOccurrence, FindsTheRunningOrNextOccurrence)
{
  const Case& c = GetParam();
  ParsedItem parsed(c.doc);
  ASSERT_NE(parsed.item, nullptr) << c.doc;
  int64_t moment = LocalEpoch(c.moment);
  m_Clock.SetWallMS((uint64_t)moment * 1000);
  wScheduleV2ItemProcess result;
  EXPECT_EQ(wScheduleV2Item_Process(parsed.item, moment, &result, c.includeExcluded), c.state);
  EXPECT_EQ(result.state, c.state);
  if (c.state == wScheduleV2Item_State_Ended)
  {
    EXPECT_EQ(result.start.epoch, 4294967295LL);
    EXPECT_EQ(result.end.epoch, 4294967295LL);
  }
  else if (c.start != nullptr)
  {
    EXPECT_STREQ(result.start.localText, c.start);
    EXPECT_STREQ(result.end.localText, c.end);
    EXPECT_EQ(result.start.epoch, LocalEpoch(c.start));
    EXPECT_EQ(result.end.epoch, LocalEpoch(c.end));
  }
}

const int U = wScheduleV2Item_State_Unactive, A = wScheduleV2Item_State_Active, E = wScheduleV2Item_State_Ended;

INSTANTIATE_TEST_SUITE_P(
  Table, ScheduleOccurrence,
  ::testing::Values(
    // Weekly windows.
    Case{"InsideWindow", s_Mon0810, "2024-03-04 09:00:00", 0, A, "2024-03-04 08:00:00", "2024-03-04 10:00:00"},
    Case{"AtWindowEnd", s_Mon0810, "2024-03-04 10:00:00", 0, U, "2024-03-11 08:00:00", "2024-03-11 10:00:00"},
    Case{"OtherDay", s_Mon0810, "2024-03-06 12:00:00", 0, U, "2024-03-11 08:00:00", "2024-03-11 10:00:00"},
    Case{"EarliestWindowOfTheDay", Week(R"(["all"])", R"([{"start":"08:00:00","end":"09:00:00"},{"start":"00:30:00","end":"01:00:00"}])"),
         "2024-03-04 00:10:00", 0, U, "2024-03-04 00:30:00", "2024-03-04 01:00:00"},
    // Both DST changes: the windows keep their local times, the window over the change shrinks or grows.
    Case{"SpringForwardDay", Week(R"(["sun"])", s_Daily0810), "2024-03-30 12:00:00", 0, U, "2024-03-31 08:00:00", "2024-03-31 10:00:00"},
    Case{"FallBackDay", Week(R"(["sun"])", s_Daily0810), "2024-10-26 12:00:00", 0, U, "2024-10-27 08:00:00", "2024-10-27 10:00:00"},
    // Cancelled and moved occurrences.
    Case{"CancelledIsSkipped", Week(R"(["mon"])", s_Daily0810, s_Cancelled), "2024-03-04 07:00:00", 0, U, "2024-03-11 08:00:00", "2024-03-11 10:00:00"},
    Case{"CancelledShownWithFlag", Week(R"(["mon"])", s_Daily0810, s_Cancelled), "2024-03-04 07:00:00", 1, U, "2024-03-04 08:00:00", "2024-03-04 10:00:00"},
    Case{"MovedOfferedAtItsTime", Week(R"(["mon"])", s_Daily0810, s_Moved), "2024-03-04 07:00:00", 0, U, "2024-03-04 14:00:00", "2024-03-04 15:00:00"},
    Case{"MovedRunning", Week(R"(["mon"])", s_Daily0810, s_Moved), "2024-03-04 14:30:00", 0, A, "2024-03-04 14:00:00", "2024-03-04 15:00:00"},
    Case{"AfterMoved", Week(R"(["mon"])", s_Daily0810, s_Moved), "2024-03-04 15:00:00", 0, U, "2024-03-11 08:00:00", "2024-03-11 10:00:00"},
    Case{"MovedShownUnmovedWithFlag", Week(R"(["mon"])", s_Daily0810, s_Moved), "2024-03-04 07:00:00", 1, U, "2024-03-04 08:00:00", "2024-03-04 10:00:00"},
    // End date and rules that never occur.
    Case{"LastDayBeforeEndDate", Week(R"(["all"])", s_Daily0810, R"(,"endDate":"2024-12-31")"), "2024-12-30 07:00:00", 0, U, "2024-12-30 08:00:00", "2024-12-30 10:00:00"},
    Case{"EndDateReached", Week(R"(["all"])", s_Daily0810, R"(,"endDate":"2024-12-31")"), "2024-12-31 00:00:00", 0, E, nullptr, nullptr},
    Case{"NoWindowTomorrowBeforeEnd", Week(R"(["all"])", s_Daily0810, R"(,"endDate":"2024-12-31")"), "2024-12-30 10:00:00", 0, E, nullptr, nullptr},
    Case{"EmptyDaySet", Week("[]", s_Daily0810), "2024-03-04 07:00:00", 0, E, nullptr, nullptr},
    Case{"EmptyMonthDayRange", Week(R"(["all"],"range":[{"start":"okt,1","end":"okt,1"}])", s_Daily0810), "2024-03-04 07:00:00", 0, E, nullptr, nullptr},
    // Month-day ranges, including one over the year end.
    Case{"InsideMonthRange", Week(R"(["all"],"range":[{"start":"okt,1","end":"nov,15"}])", s_Daily0810), "2024-11-14 07:00:00", 0, U, "2024-11-14 08:00:00", "2024-11-14 10:00:00"},
    Case{"MonthRangeEndExclusive", Week(R"(["all"],"range":[{"start":"okt,1","end":"nov,15"}])", s_Daily0810), "2024-11-15 07:00:00", 0, U, "2025-10-01 08:00:00", "2025-10-01 10:00:00"},
    Case{"WrappingRangeBeforeYearEnd", Week(R"(["all"],"range":[{"start":"nov,1","end":"feb,1"}])", s_Daily0810), "2024-06-01 12:00:00", 0, U, "2024-11-01 08:00:00", "2024-11-01 10:00:00"},
    Case{"WrappingRangeOverYearEnd", Week(R"(["all"],"range":[{"start":"nov,1","end":"feb,1"}])", s_Daily0810), "2024-12-31 12:00:00", 0, U, "2025-01-01 08:00:00", "2025-01-01 10:00:00"},
    Case{"WrappingRangeEnd", Week(R"(["all"],"range":[{"start":"nov,1","end":"feb,1"}])", s_Daily0810), "2025-01-31 12:00:00", 0, U, "2025-11-01 08:00:00", "2025-11-01 10:00:00"},
    // Exclusion ranges on weekly items: whole days, and one that ends within a day.
    Case{"WeekExcludedDays", Week(R"(["all"])", s_Daily0810, R"(,"excludes":{"range":[{"start":"2024-03-04","end":"2024-03-06"}]})"), "2024-03-04 07:00:00", 0, U, "2024-03-06 08:00:00", "2024-03-06 10:00:00"},
    Case{"RangeEndsWithinWindow", Week(R"(["all"])", s_Daily0810, R"(,"excludes":{"range":[{"start":"2024-03-04","end":"2024-03-04 09:00:00"}]})"), "2024-03-04 07:00:00", 0, U, "2024-03-04 09:00:00", "2024-03-04 10:00:00"},
    Case{"RangeEndsAfterWindow", Week(R"(["all"])", s_Daily0810, R"(,"excludes":{"range":[{"start":"2024-03-04","end":"2024-03-04 12:00:00"}]})"), "2024-03-04 07:00:00", 0, U, "2024-03-05 08:00:00", "2024-03-05 10:00:00"},
    // The weekly rule begins at its start date.
    Case{"BeforeStartDate", Week(R"(["mon"])", s_Daily0810, "", "2024-03-11"), "2024-03-04 09:00:00", 0, U, "2024-03-11 08:00:00", "2024-03-11 10:00:00"},
    // Once items.
    Case{"OnceAhead", Once("2024-05-01", "2024-05-03", s_OnceExcl), "2024-05-01 09:00:00", 0, U, "2024-05-01 10:00:00", "2024-05-02 00:00:00"},
    Case{"OnceRunningUntilRange", Once("2024-05-01", "2024-05-03", s_OnceExcl), "2024-05-01 11:00:00", 0, A, "2024-05-01 10:00:00", "2024-05-02 00:00:00"},
    Case{"OnceInsideRange", Once("2024-05-01", "2024-05-03", s_OnceExcl), "2024-05-02 06:00:00", 0, U, "2024-05-03 00:00:00", "2024-05-03 12:00:00"},
    Case{"OnceAfterRange", Once("2024-05-01", "2024-05-03", s_OnceExcl), "2024-05-03 06:00:00", 0, A, "2024-05-03 00:00:00", "2024-05-03 12:00:00"},
    Case{"OnceOver", Once("2024-05-01", "2024-05-03", s_OnceExcl), "2024-05-03 12:00:00", 0, E, nullptr, nullptr},
    Case{"OnceRangeAfterEnd", Once("2024-05-01", "2024-05-03", R"(,"excludes":{"range":[{"start":"2024-05-10","end":"2024-05-12"}]})"), "2024-05-01 09:00:00", 0, U, "2024-05-01 10:00:00", "2024-05-03 12:00:00"},
    Case{"OnceRangeOverStart", Once("2024-05-01", "2024-05-03", R"(,"excludes":{"range":[{"start":"2024-05-01","end":"2024-05-02"}]})"), "2024-04-30 09:00:00", 0, U, "2024-05-02 00:00:00", "2024-05-03 12:00:00"},
    Case{"OnceWhollyExcluded", Once("2024-05-01", "2024-05-03", R"(,"excludes":{"range":[{"start":"2024-04-30","end":"2024-05-04"}]})"), "2024-04-30 09:00:00", 0, E, nullptr, nullptr},
    Case{"OnceOverSpringForward", Once("2024-03-30", "2024-03-31"), "2024-03-30 11:00:00", 0, A, "2024-03-30 10:00:00", "2024-03-31 12:00:00"},
    // Without an end date the occurrence ends on its own day at its end time.
    Case{"OnceNoEndAhead", Once("2024-05-01", nullptr), "2024-05-01 09:00:00", 0, U, "2024-05-01 10:00:00", "2024-05-01 12:00:00"},
    Case{"OnceNoEndRunning", Once("2024-05-01", nullptr), "2024-05-01 11:00:00", 0, A, "2024-05-01 10:00:00", "2024-05-01 12:00:00"},
    Case{"OnceNoEndOver", Once("2024-05-01", nullptr), "2024-05-01 12:00:00", 0, E, nullptr, nullptr},
    // Rules that are missing leave the calculation undetermined.
    Case{"OnceWithoutRule", R"({"startDate":"2024-05-01","repeat":{"type":"once"}})", "2024-05-01 09:00:00", 0, wScheduleV2Item_State_Calculating, nullptr, nullptr},
    Case{"NoRepeat", R"({"startDate":"2024-05-01"})", "2024-05-01 09:00:00", 0, wScheduleV2Item_State_Calculating, nullptr, nullptr}),
  [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class ScheduleOccurrenceItem : public ::testing::Test
{
protected:
  ScopedTZ m_TZ{s_CET};
  FakeClock m_Clock{0, 1000};
};

TEST_F(ScheduleOccurrenceItem, WindowsOverBothDSTChangesKeepLocalTimes)
{
  // 01:00 to 04:00 local: two hours on the spring day, four on the autumn day.
  ParsedItem parsed(Week(R"(["sun"])", R"([{"start":"01:00:00","end":"04:00:00"}])"));
  ASSERT_NE(parsed.item, nullptr);
  wScheduleV2ItemProcess result;
  ASSERT_EQ(wScheduleV2Item_Process(parsed.item, LocalEpoch("2024-03-30 12:00:00"), &result, 0), U);
  EXPECT_STREQ(result.start.utcText, "2024-03-31 00:00:00");
  EXPECT_STREQ(result.end.utcText, "2024-03-31 02:00:00");
  ASSERT_EQ(wScheduleV2Item_Process(parsed.item, LocalEpoch("2024-10-26 12:00:00"), &result, 0), U);
  EXPECT_STREQ(result.start.utcText, "2024-10-26 23:00:00");
  EXPECT_STREQ(result.end.utcText, "2024-10-27 03:00:00");
  EXPECT_EQ(result.end.epoch - result.start.epoch, 4 * 3600);
}

TEST_F(ScheduleOccurrenceItem, ExcludedFieldsDescribeCancelledAndMovedOccurrences)
{
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-04 07:00:00") * 1000);
  wScheduleV2ItemProcess result;
  ParsedItem cancelled(Week(R"(["mon"])", s_Daily0810, s_Cancelled));
  wScheduleV2Item_Process(cancelled.item, LocalEpoch("2024-03-04 07:00:00"), &result, 1);
  EXPECT_EQ(result.excludedStart.epoch, LocalEpoch("2024-03-04 08:00:00"));
  EXPECT_EQ(result.movedStart.epoch, 0);
  EXPECT_EQ(result.movedEnd.epoch, 0);

  ParsedItem moved(Week(R"(["mon"])", s_Daily0810, s_Moved));
  wScheduleV2Item_Process(moved.item, LocalEpoch("2024-03-04 07:00:00"), &result, 1);
  EXPECT_EQ(result.excludedStart.epoch, LocalEpoch("2024-03-04 08:00:00"));
  EXPECT_EQ(result.movedStart.epoch, LocalEpoch("2024-03-04 14:00:00"));
  EXPECT_EQ(result.movedEnd.epoch, LocalEpoch("2024-03-04 15:00:00"));

  // The following regular occurrence carries none.
  wScheduleV2Item_Process(moved.item, LocalEpoch("2024-03-04 16:00:00"), &result, 1);
  EXPECT_EQ(result.excludedStart.epoch, 0);
}

TEST_F(ScheduleOccurrenceItem, PassedEventsAreRemovedAndTheItemNeedsSaving)
{
  for (const char* extra : {s_Cancelled, s_Moved})
  {
    ParsedItem parsed(Week(R"(["mon"])", s_Daily0810, extra));
    ASSERT_NE(parsed.item, nullptr);
    ASSERT_EQ(parsed.item->needsSaving, 1); // "every" and "range" were defaulted
    parsed.item->needsSaving = 0;
    wScheduleV2ItemProcess result;

    // Not yet passed on the wall clock: kept.
    m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-04 09:00:00") * 1000);
    wScheduleV2Item_Process(parsed.item, LocalEpoch("2024-03-01 00:00:00"), &result, 0);
    EXPECT_EQ(parsed.item->excludeEvents.count, 1) << extra;
    EXPECT_EQ(parsed.item->needsSaving, 0);

    // A listing from an earlier date examines the window once the wall clock is past it (and past
    // the moved end): the event goes, and the occurrence still counts as excluded this time.
    m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-04 16:00:00") * 1000);
    wScheduleV2Item_Process(parsed.item, LocalEpoch("2024-03-01 00:00:00"), &result, 0);
    EXPECT_EQ(parsed.item->excludeEvents.count, 0) << extra;
    EXPECT_EQ(parsed.item->needsSaving, 1);
    EXPECT_STREQ(result.start.localText, "2024-03-11 08:00:00");
  }
}

TEST_F(ScheduleOccurrenceItem, MovedEventKeptUntilItsMovedEndHasPassed)
{
  ParsedItem parsed(Week(R"(["mon"])", s_Daily0810, s_Moved));
  wScheduleV2ItemProcess result;
  // Past the regular window, before the moved end.
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-04 14:30:00") * 1000);
  wScheduleV2Item_Process(parsed.item, LocalEpoch("2024-03-04 07:00:00"), &result, 0);
  EXPECT_EQ(parsed.item->excludeEvents.count, 1);
}

TEST_F(ScheduleOccurrenceItem, ListHelpersPickTheRightRecords)
{
  ParsedItem parsed(Once("2024-05-01", "2024-05-31",
                         R"(,"excludes":{"range":[{"start":"2024-05-20","end":"2024-05-22"},)"
                         R"({"start":"2024-05-05","end":"2024-05-07"},{"start":"2024-05-10","end":"2024-05-11"}]})"));
  wScheduleV2Item* item = parsed.item;
  ASSERT_NE(item, nullptr);
  wScheduleV2ItemRange* range = nullptr;
  EXPECT_EQ(wScheduleV2Item_ProcessExcludeRange(item, LocalEpoch("2024-05-06 12:00:00"), &range), 0);
  EXPECT_STREQ(range->start.localDate, "2024-05-05");
  EXPECT_EQ(wScheduleV2Item_ProcessExcludeRange(item, LocalEpoch("2024-05-07 00:00:00"), nullptr), 1);
  ASSERT_EQ(wScheduleV2Item_GetNextExcludeRange(item, LocalEpoch("2024-05-08 00:00:00"), &range), 1);
  EXPECT_STREQ(range->start.localDate, "2024-05-10");
  ASSERT_EQ(wScheduleV2Item_GetLastExcludeRange(item, LocalEpoch("2024-05-15 00:00:00"), &range), 1);
  EXPECT_STREQ(range->start.localDate, "2024-05-10");
  EXPECT_EQ(wScheduleV2Item_GetLastExcludeRange(item, LocalEpoch("2024-05-07 00:00:00"), nullptr), 0);
  EXPECT_EQ(wScheduleV2Item_GetNextExcludeRange(item, LocalEpoch("2024-05-22 00:00:00"), nullptr), 0);
}

/* ------------------------------------------------------------ the listing */

std::string Listing(wScheduleV2Item* item, const char* from, const char* to, uint32_t size, uint32_t page,
                    uint8_t includeExcluded = 0)
{
  json_t* array = wScheduleV2Item_GetEvents(item, from, to, size, page, includeExcluded);
  if (array == nullptr)
    return "null";
  char* text = json_dumps(array, JSON_COMPACT | JSON_PRESERVE_ORDER);
  std::string out = text;
  free(text);
  json_decref(array);
  return out;
}

TEST_F(ScheduleOccurrenceItem, ListingGivesOneEntryPerWindowAndPages)
{
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-01 00:00:00") * 1000);
  ParsedItem parsed(Week(R"(["mon","wed"])", R"([{"start":"08:00:00","end":"10:00:00"},{"start":"14:00:00","end":"15:00:00"}])"));
  ASSERT_NE(parsed.item, nullptr);
  const std::string all = "["
                          R"({"start":"2024-03-04 08:00:00","end":"2024-03-04 10:00:00"},)"
                          R"({"start":"2024-03-04 14:00:00","end":"2024-03-04 15:00:00"},)"
                          R"({"start":"2024-03-06 08:00:00","end":"2024-03-06 10:00:00"},)"
                          R"({"start":"2024-03-06 14:00:00","end":"2024-03-06 15:00:00"}])";
  EXPECT_EQ(Listing(parsed.item, "2024-03-04", "2024-03-11", 200, 0), all);
  EXPECT_EQ(Listing(parsed.item, "2024-03-04 00:00", "2024-03-11 00:00:00", 0, 0), all);
  EXPECT_EQ(Listing(parsed.item, "2024-03-04", "2024-03-11", 1, 0),
            R"([{"start":"2024-03-04 08:00:00","end":"2024-03-04 10:00:00"}])");
  EXPECT_EQ(Listing(parsed.item, "2024-03-04", "2024-03-11", 2, 1),
            R"([{"start":"2024-03-06 08:00:00","end":"2024-03-06 10:00:00"},)"
            R"({"start":"2024-03-06 14:00:00","end":"2024-03-06 15:00:00"}])");
  // An occurrence running at "from" is listed whole; one starting at "to" is not.
  EXPECT_EQ(Listing(parsed.item, "2024-03-04 09:00:00", "2024-03-04 14:00:00", 200, 0),
            R"([{"start":"2024-03-04 08:00:00","end":"2024-03-04 10:00:00"}])");
}

TEST_F(ScheduleOccurrenceItem, ListingKeepsToTheItemsDates)
{
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-01 00:00:00") * 1000);
  ParsedItem parsed(Week(R"(["all"])", s_Daily0810, R"(,"endDate":"2024-03-13")", "2024-03-11"));
  ASSERT_NE(parsed.item, nullptr);
  EXPECT_EQ(Listing(parsed.item, "2024-03-01", "2024-04-01", 200, 0),
            R"([{"start":"2024-03-11 08:00:00","end":"2024-03-11 10:00:00"},)"
            R"({"start":"2024-03-12 08:00:00","end":"2024-03-12 10:00:00"}])");
}

TEST_F(ScheduleOccurrenceItem, ListingMarksExcludedAndMovedOccurrencesWhenAsked)
{
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-01 00:00:00") * 1000);
  ParsedItem parsed(Week(R"(["mon"])", s_Daily0810,
                         R"(,"excludes":{"event":[{"start":"2024-03-04 08:00:00"},)"
                         R"({"start":"2024-03-11 08:00:00","move":"2024-03-12 14:00:00","end":"2024-03-12 15:00:00"}]})"));
  ASSERT_NE(parsed.item, nullptr);
  EXPECT_EQ(Listing(parsed.item, "2024-03-01", "2024-03-19", 200, 0, 1),
            R"([{"start":"2024-03-04 08:00:00","end":"2024-03-04 10:00:00","excluded":true},)"
            R"({"start":"2024-03-11 08:00:00","end":"2024-03-11 10:00:00",)"
            R"("moved":{"start":"2024-03-12 14:00:00","end":"2024-03-12 15:00:00"}},)"
            R"({"start":"2024-03-18 08:00:00","end":"2024-03-18 10:00:00"}])");
  // As the session asks: the cancelled one left out, the moved one at its new time.
  EXPECT_EQ(Listing(parsed.item, "2024-03-01", "2024-03-19", 200, 0, 0),
            R"([{"start":"2024-03-12 14:00:00","end":"2024-03-12 15:00:00"},)"
            R"({"start":"2024-03-18 08:00:00","end":"2024-03-18 10:00:00"}])");
}

TEST_F(ScheduleOccurrenceItem, ListingOfOnceItemsAndRefusals)
{
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-03-01 00:00:00") * 1000);
  ParsedItem once(Once("2024-05-01", "2024-05-03", s_OnceExcl));
  EXPECT_EQ(Listing(once.item, "2024-04-01", "2024-06-01", 200, 0),
            R"([{"start":"2024-05-01 10:00:00","end":"2024-05-02 00:00:00"},)"
            R"({"start":"2024-05-03 00:00:00","end":"2024-05-03 12:00:00"}])");
  EXPECT_EQ(Listing(once.item, "2024-04-01", "tomorrow", 200, 0), "null");
  EXPECT_EQ(Listing(once.item, "2024-04-01 25", "2024-06-01", 200, 0), "null");

  ParsedItem noRule(R"({"startDate":"2024-05-01","repeat":{"type":"week"}})");
  ASSERT_NE(noRule.item, nullptr);
  EXPECT_NE(noRule.item->week, nullptr); // an empty weekly rule is still a rule
  ParsedItem onceNoRule(R"({"startDate":"2024-05-01","repeat":{"type":"once"}})");
  EXPECT_EQ(Listing(onceNoRule.item, "2024-04-01", "2024-06-01", 200, 0), "null");
  ParsedItem none(R"({"startDate":"2024-05-01"})");
  EXPECT_EQ(Listing(none.item, "2024-04-01", "2024-06-01", 200, 0), "[]");
}

} // namespace
