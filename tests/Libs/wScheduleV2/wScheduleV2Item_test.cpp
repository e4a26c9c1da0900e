// Schedule items: documents read and written back byte for byte, defaults and dropped entries, and
// the work step's events in a real schedule's event log.
#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include "Libs/SystemTime.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wScheduleV2/wScheduleV2ItemProcess.h"
#include "ScheduleItemSupport.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <initializer_list>
#include <string>

namespace
{

// Document lines joined with CR LF, as the item writer ends them.
std::string Doc(std::initializer_list<const char*> lines)
{
  std::string text;
  for (const char* line : lines)
  {
    // Text that is still empty marks the first line, so breaks go only between lines and the
    // document ends at its closing brace with no trailing CR LF.
    if (!text.empty())
      text += "\r\n";
    text += line;
  }
  return text;
}

// Writes the item into a temporary buffer and returns an independent copy. The result code is
// checked with EXPECT because gtest's ASSERT macros need a void function, and because the buffer
// still has to be disposed after a failure.
std::string Written(wScheduleV2Item* item)
{
  wString text;
  wString_Initialize(&text, 64);
  EXPECT_EQ(wScheduleV2Item_Write(item, &text), 0);
  // Copied by length, and before the dispose below, since the string must not refer to the buffer
  // afterwards.
  std::string out(text.data, text.length);
  wString_Dispose(&text);
  return out;
}

// The document with every list filled. Byte equality also pins the layout: four decimals in the
// value, tabs for nesting, outputs and days on one line, and ranges, events and times one per
// line. The second yearly range, nov,1 to feb,1, runs over the turn of the year and must keep that
// order.
const std::string s_WeekDoc = Doc({
  "{",
  "\t\"uuid\": \"0b6f1c52-8d1e-4c1a-9a43-2f4be1d6a001\",",
  "\t\"title\": \"Office \\\"hours\\\" \\\\ A\\tB\",",
  "\t\"description\": \"Weekdays\",",
  "\t\"external\": true,",
  "\t\"startDate\": \"2024-01-01\",",
  "\t\"endDate\": \"2024-12-31\",",
  "\t\"holidays\": \"exclude\",",
  "\t\"priority\": 3,",
  "\t\"outputs\": [\"Pump\", \"Fan\"],",
  "\t\"value\": {\"enabled\": true, \"value\": 21.5000},",
  "\t\"excludes\": {",
  "\t\t\"range\": [",
  "\t\t\t{\"start\": \"2024-05-02\", \"end\": \"2024-05-03\"},",
  "\t\t\t{\"start\": \"2024-12-24\", \"end\": \"2024-12-27\"}",
  "\t\t],",
  "\t\t\"event\": [",
  "\t\t\t{\"start\": \"2024-03-04 08:00:00\"},",
  "\t\t\t{\"start\": \"2024-03-11 08:00:00\", \"move\": \"2024-03-11 14:00:00\", \"end\": \"2024-03-11 15:00:00\"}",
  "\t\t]",
  "\t},",
  "\t\"repeat\": {",
  "\t\t\"type\": \"week\",",
  "\t\t\"every\": 2,",
  "\t\t\"days\": [\"mon\", \"wed\", \"sat\"],",
  "\t\t\"time\": [",
  "\t\t\t{\"start\": \"08:00:00\", \"end\": \"10:00:00\"},",
  "\t\t\t{\"start\": \"14:00:00\", \"end\": \"15:30:00\"}",
  "\t\t],",
  "\t\t\"range\": [",
  "\t\t\t{\"start\": \"okt,1\", \"end\": \"nov,15\"},",
  "\t\t\t{\"start\": \"nov,1\", \"end\": \"feb,1\"}",
  "\t\t]",
  "\t}",
  "}",
});

// The opposite case: empty lists stay as [] on one line, and "time" is a single object here where
// the week rule has a list. The end date 1970-01-01 must be accepted without marking the item for
// saving and come back in the same form.
const std::string s_OnceDoc = Doc({
  "{",
  "\t\"uuid\": \"0b6f1c52-8d1e-4c1a-9a43-2f4be1d6a002\",",
  "\t\"title\": \"Open day\",",
  "\t\"description\": \"\",",
  "\t\"startDate\": \"2024-05-01\",",
  "\t\"endDate\": \"1970-01-01\",",
  "\t\"holidays\": \"ignore\",",
  "\t\"priority\": 0,",
  "\t\"outputs\": [],",
  "\t\"value\": {\"enabled\": false, \"value\": 0.0000},",
  "\t\"excludes\": {",
  "\t\t\"range\": [],",
  "\t\t\"event\": []",
  "\t},",
  "\t\"repeat\": {",
  "\t\t\"type\": \"once\",",
  "\t\t\"time\": {\"start\": \"10:00:00\", \"end\": \"12:00:00\"}",
  "\t}",
  "}",
});

// Covers a negative priority and value, and "all" standing alone for the days instead of seven
// names. The start and end dates are the days in 2024 on which Central European clocks change, so
// a day shifted by an hour's error would show up in the written text.
const std::string s_AllDaysDoc = Doc({
  "{",
  "\t\"uuid\": \"0b6f1c52-8d1e-4c1a-9a43-2f4be1d6a003\",",
  "\t\"title\": \"Every day\",",
  "\t\"description\": \"\",",
  "\t\"startDate\": \"2024-03-31\",",
  "\t\"endDate\": \"2024-10-27\",",
  "\t\"holidays\": \"only\",",
  "\t\"priority\": -1,",
  "\t\"outputs\": [\"Heating\"],",
  "\t\"value\": {\"enabled\": false, \"value\": -3.2500},",
  "\t\"excludes\": {",
  "\t\t\"range\": [],",
  "\t\t\"event\": []",
  "\t},",
  "\t\"repeat\": {",
  "\t\t\"type\": \"week\",",
  "\t\t\"every\": 1,",
  "\t\t\"days\": [\"all\"],",
  "\t\t\"time\": [],",
  "\t\t\"range\": []",
  "\t}",
  "}",
});

class ScheduleItem : public ::testing::Test
{
protected:
  // Dates in the documents are local, so the parser and LocalEpoch must work in the same zone.
  // gtest builds a new fixture for each test, which puts the zone in place before the body runs.
  ScopedTZ m_TZ{s_CET};
};

TEST_F(ScheduleItem, CanonicalDocumentsRoundTripByteForByte)
{
  for (const std::string* doc : {&s_WeekDoc, &s_OnceDoc, &s_AllDaysDoc})
  {
    ParsedItem parsed(*doc);
    ASSERT_NE(parsed.item, nullptr) << *doc;
    // A canonical document must give 0 and leave needsSaving clear; otherwise an unchanged item
    // would be flagged for another save.
    EXPECT_EQ(parsed.rc, 0) << *doc;
    EXPECT_EQ(parsed.item->needsSaving, 0);
    EXPECT_EQ(Written(parsed.item), *doc);
  }
}

// Checks the fields themselves, because a round trip alone would also pass if reader and writer
// made the same mistake in opposite directions.
TEST_F(ScheduleItem, WeekDocumentReadsIntoTheRecord)
{
  ParsedItem parsed(s_WeekDoc);
  wScheduleV2Item* item = parsed.item;
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->title.data, "Office \"hours\" \\ A\tB");
  EXPECT_EQ(item->external, 1);
  EXPECT_EQ(item->startDate.epoch, LocalEpoch("2024-01-01 00:00:00"));
  // The end date is held as the midnight that begins the last day, not the one that closes it.
  EXPECT_EQ(item->endDate.epoch, LocalEpoch("2024-12-31 00:00:00"));
  EXPECT_EQ(item->holidays, wScheduleV2Item_Holidays_Exclude);
  EXPECT_EQ(item->priority, 3);
  EXPECT_EQ(item->outputs.count, 2);
  EXPECT_EQ(item->valueEnabled, 1);
  EXPECT_DOUBLE_EQ(item->value, 21.5);
  EXPECT_EQ(item->excludeRanges.count, 2);
  ASSERT_EQ(item->excludeEvents.count, 2);
  auto* cancelled = (wScheduleV2ItemEvent*)LinkedList_Get(&item->excludeEvents, 0);
  auto* moved = (wScheduleV2ItemEvent*)LinkedList_Get(&item->excludeEvents, 1);
  // Zero in move and end is how the record tells a cancelled occurrence from a moved one.
  EXPECT_EQ(cancelled->move.epoch, 0);
  EXPECT_EQ(cancelled->end.epoch, 0);
  EXPECT_EQ(moved->move.epoch, LocalEpoch("2024-03-11 14:00:00"));
  EXPECT_EQ(moved->end.epoch, LocalEpoch("2024-03-11 15:00:00"));
  ASSERT_EQ(item->repeatType, wScheduleV2Item_RepeatType_Week);
  ASSERT_NE(item->week, nullptr);
  // One bit per weekday counted from Sunday as 0: mon is bit 1, wed bit 3 and sat bit 6, so the
  // mask is 2 + 8 + 64 = 74.
  EXPECT_EQ(item->week->days, (1u << 1) | (1u << 3) | (1u << 6));
  EXPECT_EQ(item->week->every, 2);
  EXPECT_EQ(item->week->times.count, 2);
  ASSERT_EQ(item->week->ranges.count, 2);
  auto* range = (wScheduleV2ItemMonthDay*)LinkedList_Get(&item->week->ranges, 0);
  EXPECT_EQ(range->startMonth, 10);
  EXPECT_EQ(range->startDay, 1);
  EXPECT_EQ(range->endMonth, 11);
  EXPECT_EQ(range->endDay, 15);
}

TEST_F(ScheduleItem, SparseDocumentTakesDefaultsAndNeedsSaving)
{
  ParsedItem parsed(R"({"uuid":"0b6f1c52-8d1e-4c1a-9a43-2f4be1d6a004","startDate":"2024-05-02 13:45",)"
                    R"("repeat":{"type":"once","time":{"start":"10:00:00","end":"12:00:00"}}})");
  wScheduleV2Item* item = parsed.item;
  ASSERT_NE(item, nullptr);
  // The result 1 means the item is usable but its text was not canonical, unlike 0 for a clean
  // read and -2 for a refused document.
  EXPECT_EQ(parsed.rc, 1);
  EXPECT_EQ(item->needsSaving, 1);
  EXPECT_STREQ(item->id.text, "0b6f1c52-8d1e-4c1a-9a43-2f4be1d6a004");
  EXPECT_STREQ(item->title.data, "No title");
  EXPECT_STREQ(item->description.data, "");
  EXPECT_EQ(item->holidays, wScheduleV2Item_Holidays_Ignore);
  EXPECT_EQ(item->priority, 0);
  EXPECT_EQ(item->valueEnabled, 0);
  EXPECT_EQ(item->value, 0.0);
  EXPECT_EQ(item->excludeRanges.count, 0);
  EXPECT_EQ(item->excludeEvents.count, 0);
  // The 16-character form is held at the day's local midnight.
  EXPECT_STREQ(item->startDate.localText, "2024-05-02 00:00:00");
  EXPECT_EQ(item->endDate.epoch, 0);

  // What it writes is canonical: read again it needs nothing.
  std::string once = Written(item);
  ParsedItem again(once);
  ASSERT_NE(again.item, nullptr);
  EXPECT_EQ(again.rc, 0);
  // The missing end date has to survive as exactly 0. In CET local midnight of 1970-01-01 is
  // -3600, so turning that date into a midnight as for a start date would not give this value.
  EXPECT_EQ(again.item->endDate.epoch, 0);
  EXPECT_EQ(Written(again.item), once);
}

// Each list mixes unusable entries with at least one good one, so the counts show that a bad entry
// costs only itself and not its list or the whole item.
TEST_F(ScheduleItem, UnusableEntriesAreDroppedOneByOne)
{
  ParsedItem parsed(R"({"uuid":"not-a-uuid","title":"t","description":"","startDate":"2024-01-01",)"
                    R"("endDate":"garbage","holidays":"sometimes","priority":1,"outputs":["A","",7,)"
                    R"("a-name-that-is-longer-than-thirty-two-chars"],"value":{"enabled":true},)"
                    R"("excludes":{"range":[{"start":"2024-01-05","end":"x"},{"start":"2024-01-06","end":"2024-01-07"}],)"
                    R"("event":[{"move":"2024-01-01 10:00:00","end":"2024-01-01 11:00:00"},)"
                    R"({"start":"2024-01-08 08:00:00","move":"2024-01-08 14:00:00","end":""}]},)"
                    R"("repeat":{"type":"week","every":300,"days":["mon","funday"],)"
                    R"("time":[{"start":"08:00:00"},{"start":"09:00:00","end":"10:00:00"}],)"
                    R"("range":[{"start":"oct,1","end":"nov,15"},{"start":"okt,1","end":"nov,15"}]}})");
  wScheduleV2Item* item = parsed.item;
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(parsed.rc, 1);
  // An invalid uuid does not refuse the item; it gets a different one that validates.
  EXPECT_EQ(uuid_Validate(item->id.text), 1);
  EXPECT_STRNE(item->id.text, "not-a-uuid");
  EXPECT_EQ(item->endDate.epoch, 0);
  EXPECT_EQ(item->holidays, wScheduleV2Item_Holidays_Ignore);
  // Of the four outputs the empty string and the number are dropped. The overlong name is kept but
  // cut to its first 32 characters.
  ASSERT_EQ(item->outputs.count, 2);
  EXPECT_STREQ(((wScheduleV2ItemOutput*)LinkedList_Get(&item->outputs, 1))->name, "a-name-that-is-longer-than-thirt");
  // "enabled" is true in the document, but without a number beside it the value stays off.
  EXPECT_EQ(item->valueEnabled, 0);
  ASSERT_EQ(item->excludeRanges.count, 1);
  // A moved occurrence needs both "move" and "end": with an empty end it is a cancelled one.
  ASSERT_EQ(item->excludeEvents.count, 1);
  // Of the two events the first has no start and is dropped, so the one left is that of
  // 2024-01-08.
  EXPECT_EQ(((wScheduleV2ItemEvent*)LinkedList_GetFirst(&item->excludeEvents))->move.epoch, 0);
  ASSERT_NE(item->week, nullptr);
  // An interval of 300 falls back to 1. It is neither clamped nor wrapped to 8 bits, which would
  // give 44.
  EXPECT_EQ(item->week->every, 1);
  EXPECT_EQ(item->week->days, 1u << 1);
  EXPECT_EQ(item->week->times.count, 1);
  ASSERT_EQ(item->week->ranges.count, 1);
  EXPECT_EQ(((wScheduleV2ItemMonthDay*)LinkedList_GetFirst(&item->week->ranges))->startMonth, 10);
}

TEST_F(ScheduleItem, DocumentsWithoutAUsableStartDateAreRefused)
{
  // The start date is in turn absent, malformed and of the wrong type, and the last document is
  // not an object at all. All four give the same code and no item.
  for (const char* doc : {R"({"title":"x"})", R"({"startDate":"2024-13"})", R"({"startDate":5})", R"([1,2])"})
  {
    ParsedItem parsed(doc);
    EXPECT_EQ(parsed.rc, -2) << doc;
    EXPECT_EQ(parsed.item, nullptr) << doc;
  }
}

TEST_F(ScheduleItem, RepeatWithoutItsRuleWritesAnEmptyObject)
{
  ParsedItem once(R"({"uuid":"0b6f1c52-8d1e-4c1a-9a43-2f4be1d6a005","startDate":"2024-01-01",)"
                  R"("repeat":{"type":"once","time":{"start":"10:00:00"}}})");
  ASSERT_NE(once.item, nullptr);
  EXPECT_EQ(once.item->repeatType, wScheduleV2Item_RepeatType_Once);
  // The time has no end, so no rule is built, yet the type stays Once. Code that reads the type
  // must therefore still check the rule pointer for null, as the writer has to here.
  EXPECT_EQ(once.item->once, nullptr);
  EXPECT_NE(Written(once.item).find("\t\"repeat\": {}\r\n}"), std::string::npos);

  ParsedItem other(R"({"startDate":"2024-01-01","repeat":{"type":"month"}})");
  ASSERT_NE(other.item, nullptr);
  EXPECT_EQ(other.rc, 1);
  // An unknown repeat type does not refuse the item; it is kept with the type Unknown.
  EXPECT_EQ(other.item->repeatType, wScheduleV2Item_RepeatType_Unknown);
}

TEST(ScheduleItemNames, MonthDayTexts)
{
  struct
  {
    const char* text;
    int32_t rc;
    uint8_t month, day;
  } cases[] = {
    {"okt,1", 0, 10, 1}, {"jan,31", 0, 1, 31}, {"dec,24", 0, 12, 24}, {"may,5", 0, 5, 5},
    {"oct,1", -1, 0, 0}, {"Jan,1", -1, 0, 0},  {"jan", -1, 0, 0},     {"jan-1", -1, 0, 0},
  };
  for (const auto& c : cases)
  {
    uint8_t month = 0, day = 0;
    EXPECT_EQ(wScheduleV2Item_ParseMonthDay(c.text, &month, &day), c.rc) << c.text;
    // The zeros in the failing rows are placeholders: month and day are compared only after
    // success, so nothing is promised about them on failure.
    if (c.rc == 0)
    {
      EXPECT_EQ(month, c.month) << c.text;
      EXPECT_EQ(day, c.day) << c.text;
    }
  }
  EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("sun"), 0);
  // Weekdays run from 0 for sun to 6 for sat, and "all" takes the next number, 7. Names are
  // case-sensitive, and months count from 1.
  EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("all"), 7);
  EXPECT_EQ(wScheduleV2Item_DaysGetIntFromStr("Mon"), -1);
  EXPECT_EQ(wScheduleV2Item_MonthGetIntFromStr("okt"), 10);
  EXPECT_EQ(wScheduleV2Item_MonthGetIntFromStr("oct"), -1);
}

// The work step against a real schedule, whose event log is a file in the working directory.
class ScheduleItemWork : public TempDirTest
{
protected:
  void SetUp() override
  {
    // The base goes first because "Schedules" is a relative path and has to be created inside the
    // temporary directory.
    TempDirTest::SetUp();
    mkdir("Schedules", 0755);
    ASSERT_EQ(wScheduleV2_Initialize(nullptr, "5c0e0a44-7f52-4d8e-b1a2-6d5f0c9e1b01", "Test", nullptr, &m_Schedule), 0);
  }
  void TearDown() override
  {
    // Reverse order of SetUp: the schedule is released before the base cleans up.
    wScheduleV2_Dispose(m_Schedule);
    TempDirTest::TearDown();
  }
  std::string Events() { return ReadFileText("Schedules/5c0e0a44-7f52-4d8e-b1a2-6d5f0c9e1b01.events"); }

  // Members are constructed before SetUp and destroyed after TearDown, so the zone and the fake
  // clock cover the schedule's whole life.
  ScopedTZ m_TZ{s_CET};
  FakeClock m_Clock{0, 1000000};
  wScheduleV2* m_Schedule = nullptr;
};

TEST_F(ScheduleItemWork, FollowsItsOccurrencesAndLogsTheChanges)
{
  // Mondays 08:00-10:00 from 2024-03-04.
  ParsedItem parsed(R"({"uuid":"0b6f1c52-8d1e-4c1a-9a43-2f4be1d6a010","startDate":"2024-03-04","endDate":"2024-03-12",)"
                    R"("repeat":{"type":"week","days":["mon"],"time":[{"start":"08:00:00","end":"10:00:00"}]}})",
                    m_Schedule);
  wScheduleV2Item* item = parsed.item;
  ASSERT_NE(item, nullptr);
  const std::string id = item->id.text;
  uint64_t mono = 1000000;
  // Sets the wall clock and passes the same second to the work step, so logged times can be
  // predicted. The monotonic time advances by a full 1000 on each call, because a smaller step
  // would be ignored, as the 500 below shows.
  auto workAt = [&](const char* local) {
    int64_t now = LocalEpoch(local);
    m_Clock.SetWallMS((uint64_t)now * 1000);
    mono += 1000;
    wScheduleV2Item_Work(item, now, mono);
    return now;
  };

  int64_t t = workAt("2024-03-04 07:00:00");
  EXPECT_EQ(item->state, wScheduleV2Item_State_Unactive);
  EXPECT_EQ(item->currentStart.epoch, LocalEpoch("2024-03-04 08:00:00"));

  // Within the second nothing happens.
  wScheduleV2Item_Work(item, t + 3600, mono + 500);
  EXPECT_EQ(item->state, wScheduleV2Item_State_Unactive);

  // Activation follows the held occurrence: with the rule taken away, a recalculation would fall
  // back to Calculating.
  int32_t kind = item->repeatType;
  item->repeatType = wScheduleV2Item_RepeatType_Unknown;
  t = workAt("2024-03-04 08:00:00");
  EXPECT_EQ(item->state, wScheduleV2Item_State_Active);
  // The rule must be back before the 10:00 step, which needs it to find the next Monday.
  item->repeatType = kind;
  // This is the whole log so far, so the first step, from Calculating to Unactive, wrote no line.
  EXPECT_EQ(Events(), "1," + std::to_string(t) + ",itemActivated," + id + "\r\n");

  // At the end it is recalculated onto the next Monday.
  int64_t t2 = workAt("2024-03-04 10:00:00");
  // The end is exclusive: at exactly 10:00 the occurrence is already over.
  EXPECT_EQ(item->state, wScheduleV2Item_State_Unactive);
  EXPECT_EQ(item->currentStart.epoch, LocalEpoch("2024-03-11 08:00:00"));

  workAt("2024-03-11 08:00:00");
  int64_t t4 = workAt("2024-03-11 10:00:00");
  // The next Monday, 2024-03-18, lies beyond the end date of 2024-03-12, so no occurrence is left.
  // The log then gets itemEnded alone, without an itemUnactivated before it.
  EXPECT_EQ(item->state, wScheduleV2Item_State_Ended);
  // The second activation is derived from t2: Monday 10:00 plus seven days minus 7200 seconds is
  // 08:00 on 2024-03-11. This holds because no clock change falls in that week.
  EXPECT_EQ(Events(), "1," + std::to_string(t) + ",itemActivated," + id + "\r\n" + "1," + std::to_string(t2) +
                        ",itemUnactivated," + id + "\r\n" + "1," + std::to_string(t2 + 7 * 86400 - 7200) +
                        ",itemActivated," + id + "\r\n" + "1," + std::to_string(t4) + ",itemEnded," + id + "\r\n");

  // Ended is final.
  workAt("2024-03-18 08:00:00");
  EXPECT_EQ(item->state, wScheduleV2Item_State_Ended);
}

TEST_F(ScheduleItemWork, StartingInsideAnOccurrenceLogsNothing)
{
  ParsedItem parsed(R"({"startDate":"2024-05-01","repeat":{"type":"once","time":{"start":"10:00:00","end":"12:00:00"}}})",
                    m_Schedule);
  ASSERT_NE(parsed.item, nullptr);
  int64_t now = LocalEpoch("2024-05-01 11:00:00");
  m_Clock.SetWallMS((uint64_t)now * 1000);
  wScheduleV2Item_Work(parsed.item, now, 2000000);
  // The first step goes from Calculating straight to Active, since 11:00 lies between 10:00 and
  // 12:00. That is finding the current state rather than a change, so no event belongs to it.
  EXPECT_EQ(parsed.item->state, wScheduleV2Item_State_Active);
  EXPECT_EQ(parsed.item->currentEnd.epoch, LocalEpoch("2024-05-01 12:00:00"));
  struct stat info;
  // Asks for the file itself rather than its text: the log must not even have been created.
  EXPECT_NE(stat("Schedules/5c0e0a44-7f52-4d8e-b1a2-6d5f0c9e1b01.events", &info), 0);
}

} // namespace
