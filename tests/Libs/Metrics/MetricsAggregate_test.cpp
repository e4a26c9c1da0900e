#include "Libs/TimeSeries/TimeSeriesFiles.h"

#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

const uint64_t s_Minute = 60000;
// 2024-01-01 10:00:00 UTC.
const uint64_t s_At1000 = 1704103200000ull;

uint64_t At(int32_t minutes, int32_t seconds = 0)
{
  return s_At1000 + (uint64_t)(int64_t)minutes * s_Minute + (uint64_t)(int64_t)seconds * 1000;
}

// Series files in a temporary "TS": one per test at most two, the second under its own uuid.
class MetricsAggregateTest : public TimeSeriesDirTest
{
protected:
  void TearDown() override
  {
    for (TimeSeries* series : {&m_Series, &m_Second})
      if (series->path != nullptr)
        TimeSeries_Dispose(series);
    TimeSeriesDirTest::TearDown();
  }

  TimeSeries* Make(TimeSeries* series, const char* id, uint64_t start, uint64_t interval = s_Minute,
                   uint8_t type = ComValue_Type_FLOAT)
  {
    EXPECT_EQ(TimeSeries_Initialize(series, id), 1);
    EXPECT_EQ(TimeSeries_Create(series, start, interval, type), 0);
    return series;
  }
  TimeSeries* Make(uint64_t start, uint64_t interval = s_Minute, uint8_t type = ComValue_Type_FLOAT)
  {
    return Make(&m_Series, TS_Id, start, interval, type);
  }

  void Put(TimeSeries* series, uint64_t time, float number)
  {
    ComValue value = TS_Float(number);
    if (series->type != ComValue_Type_FLOAT)
      value = TS_Parse(series->type == ComValue_Type_BOOL ? "BOOL(true)" : "STRING(on)");
    ASSERT_GE(TimeSeries_SetValue(series, &time, &value, 1), 0);
  }

  // One call over one series; the grace is 0 and "now" well after the span.
  MetricsAggregate Aggregate(TimeSeries* series, uint64_t start, uint64_t end, uint64_t now)
  {
    MetricsAggregate record;
    memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(MetricsAggregate_Slot(&series, 1, start, end, now, 0, &record), 0);
    return record;
  }

  TimeSeries m_Series = {};
  TimeSeries m_Second = {};
};

TEST_F(MetricsAggregateTest, QuarterHourOverMinuteSamplesCountsAgainstExpected)
{
  TimeSeries* series = Make(At(0));
  for (int32_t m = 0; m < 15; m++)
    if (m != 7)
      Put(series, At(m), (float)(100 + m));
  Put(series, At(15), 1000.0f); // the next slot's, outside the span

  MetricsAggregate record = Aggregate(series, At(0), At(15), At(30));
  EXPECT_EQ(record.count, 14);
  EXPECT_EQ(record.expected, 15);
  EXPECT_EQ(record.incomplete, 1);
  EXPECT_EQ(record.hasData, 1);
  EXPECT_EQ(record.first, 100.0f);
  EXPECT_EQ(record.last, 114.0f);
  EXPECT_EQ(record.min, 100.0f);
  EXPECT_EQ(record.max, 114.0f);
  EXPECT_EQ(record.sum, 1498.0f);
  EXPECT_EQ(record.avg, 1498.0f / 14.0f);
  EXPECT_EQ(record.hasDelta, 1);
  EXPECT_EQ(record.delta, 1000.0f - 100.0f);

  Put(series, At(7), 5.0f);
  record = Aggregate(series, At(0), At(15), At(30));
  EXPECT_EQ(record.count, 15);
  EXPECT_EQ(record.incomplete, 0);
  EXPECT_EQ(record.min, 5.0f);
}

TEST_F(MetricsAggregateTest, SumIsAccumulatedInFloat)
{
  TimeSeries* series = Make(At(0));
  Put(series, At(0), 16777216.0f);
  Put(series, At(1), 1.0f);
  Put(series, At(2), 1.0f);
  MetricsAggregate record = Aggregate(series, At(0), At(3), At(10));
  // Each 1 is lost against 2^24 in float; a double accumulator would give 16777218.
  EXPECT_EQ(record.sum, 16777216.0f);
  EXPECT_EQ(record.avg, 16777216.0f / 3.0f);
}

// The span is sampled at its start plus whole intervals, each in the slot holding that time: the
// plain read of one slot at a time, against which the call is checked over spans that do not sit on the
// series' grid, start before it or reach past its end.
TEST_F(MetricsAggregateTest, SamplesMatchAReadOfEverySlotTheSpanTouches)
{
  TimeSeries* series = Make(At(0));
  const int32_t stored[] = {0, 1, 2, 4, 8, 9, 13, 21, 22, 23, 40};
  for (int32_t m : stored)
    Put(series, At(m), (float)(m * m) - 50.0f);
  struct
  {
    uint64_t start;
    uint64_t end;
  } spans[] = {
    {At(0), At(15)},        {At(0, 30), At(3, 30)}, {At(-5, -30), At(5, 30)}, {At(-30), At(-10)},
    {At(20), At(60)},       {At(39, 59), At(40)},   {At(3), At(3)},           {At(10), At(5)},
    {At(0, 1), At(22, 59)}, {At(-1), At(45)},
  };
  for (const auto& span : spans)
  {
    SCOPED_TRACE(::testing::Message() << "span " << (int64_t)(span.start - s_At1000) << " "
                                      << (int64_t)(span.end - s_At1000));
    MetricsAggregate want = {};
    float min = FLT_MAX;
    float max = -FLT_MAX;
    for (uint64_t t = span.start; t < span.end; t += series->interval)
    {
      uint64_t at = t;
      ComValue value;
      ComValue_Clear(&value);
      if (TimeSeries_GetValue(series, &at, &value, 0) != 0)
        continue;
      float v = ComValue_ToFloat(&value);
      if (want.count == 0)
        want.first = v;
      min = v < min ? v : min;
      max = v > max ? v : max;
      want.sum += v;
      want.count++;
      want.last = v;
    }
    MetricsAggregate got = Aggregate(series, span.start, span.end, At(100));
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.sum, want.sum);
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.last, want.last);
    EXPECT_EQ(got.hasData, want.count > 0 ? 1 : 0);
    if (want.count > 0)
    {
      EXPECT_EQ(got.min, min);
      EXPECT_EQ(got.max, max);
    }
    else
    {
      EXPECT_EQ(got.min, 0.0f);
      EXPECT_EQ(got.max, 0.0f);
      EXPECT_EQ(got.avg, 0.0f);
    }
    uint64_t expected = span.end > span.start ? (span.end - span.start) / s_Minute : 0;
    EXPECT_EQ(got.expected, (int32_t)expected);
  }
}

TEST_F(MetricsAggregateTest, MeterReadingsAreInterpolatedBetweenNeighbours)
{
  // Ten-minute samples 100 at 10:00 and 110 at 10:10 in a minute series, then a gap and 200 at 10:30.
  TimeSeries* series = Make(At(0));
  Put(series, At(0), 100.0f);
  Put(series, At(10), 110.0f);
  Put(series, At(30), 200.0f);
  // A series whose first sample is at 10:07 though it starts at 10:00.
  TimeSeries* late = Make(&m_Second, TS_Id2, At(0));
  Put(late, At(7), 42.0f);
  struct
  {
    const char* name;
    TimeSeries* series;
    uint64_t time;
    uint64_t limit;
    uint64_t interval;
    int32_t want;
    float reading;
  } cases[] = {
    {"between", series, At(5), At(60), s_Minute, 1, 105.0f},
    {"off the grid", series, At(2, 30), At(60), s_Minute, 1, 102.5f},
    {"on a sample", series, At(10), At(60), s_Minute, 1, 110.0f},
    {"across a gap", series, At(20), At(60), s_Minute, 1, 155.0f},
    {"before the first sample", late, At(0), At(60), s_Minute, 1, 42.0f},
    {"before the series start", late, At(-20), At(60), s_Minute, 1, 42.0f},
    {"the next sample is after the limit", series, At(20), At(29), s_Minute, 0, 0},
    {"the limit is the next sample's time", series, At(20), At(30), s_Minute, 1, 155.0f},
    {"after the newest sample", series, At(31), At(60), s_Minute, 0, 0},
    {"no interval", series, At(5), At(60), 0, 0, 0},
    {"a coarser interval", series, At(5), At(60), 10 * s_Minute, 1, 105.0f},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    float reading = -1.0f;
    EXPECT_EQ(MetricsAggregate_InterpolateMeter(c.series, c.time, c.limit, c.interval, &reading), c.want);
    if (c.want == 1)
    {
      EXPECT_EQ(reading, c.reading);
    }
  }
  float reading = 0;
  EXPECT_EQ(MetricsAggregate_InterpolateMeter(nullptr, At(5), At(60), s_Minute, &reading), 0);
}

TEST_F(MetricsAggregateTest, DeltaNeedsAReadingAtBothEdgesNoLaterThanNow)
{
  TimeSeries* series = Make(At(0));
  for (int32_t m = 0; m <= 20; m++)
    Put(series, At(m), 1000.0f + 2.0f * (float)m);
  struct
  {
    const char* name;
    uint64_t start;
    uint64_t end;
    uint64_t now;
    uint8_t hasDelta;
    float delta;
  } cases[] = {
    {"a closed slot", At(0), At(15), At(16), 1, 30.0f},
    {"edges between samples", At(0, 30), At(10, 30), At(16), 1, 20.0f},
    {"the end is the newest sample", At(5), At(20), At(20), 1, 30.0f},
    // The running slot: its start reading exists, its end has nothing at or after it.
    {"the running slot", At(15), At(30), At(30), 0, 0},
    {"now before the end's next sample", At(0), At(20, 30), At(20, 30), 0, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    MetricsAggregate record = Aggregate(series, c.start, c.end, c.now);
    EXPECT_EQ(record.hasDelta, c.hasDelta);
    EXPECT_EQ(record.delta, c.delta);
  }
  float reading = 0;
  EXPECT_EQ(MetricsAggregate_InterpolateMeter(series, At(15), At(30), s_Minute, &reading), 1);
  EXPECT_EQ(reading, 1030.0f);
}

TEST_F(MetricsAggregateTest, AbsentAndIntervalLessSeriesGiveZeroedRecords)
{
  TimeSeries* real = Make(At(0));
  Put(real, At(0), 3.0f);
  TimeSeries noInterval = {};
  TimeSeries* series[] = {nullptr, &noInterval, real};
  MetricsAggregate records[3];
  memset(records, 0x5A, sizeof records);
  ASSERT_EQ(MetricsAggregate_Slot(series, 3, At(0), At(15), At(20), 0, records), 0);
  MetricsAggregate zero;
  memset(&zero, 0, sizeof zero);
  for (int32_t i = 0; i < 2; i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(memcmp(&records[i], &zero, sizeof zero), 0);
  }
  EXPECT_EQ(records[2].count, 1);

  // What a formula makes of them: sum and count read 0, the others are not evaluable.
  struct Source
  {
    const char* id;
  } sources[] = {{"gone"}, {"flat"}, {"real"}};
  MetricsExpressionNode* tree = MetricsExpression_Parse("sum(gone) + count(flat) + sum(real)", sources, 3);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(MetricsExpression_CanEvaluate(tree, records, 3), 1);
  EXPECT_EQ(MetricsExpression_Evaluate(tree, records, 3), 3.0f);
  MetricsExpression_Dispose(tree);
  tree = MetricsExpression_Parse("avg(gone)", sources, 3);
  EXPECT_EQ(MetricsExpression_CanEvaluate(tree, records, 3), 0);
  MetricsExpression_Dispose(tree);
}

TEST_F(MetricsAggregateTest, NotDueLeavesTheRecordsAlone)
{
  TimeSeries* series = Make(At(0));
  Put(series, At(0), 3.0f);
  MetricsAggregate record;
  memset(&record, 0x5A, sizeof record);
  MetricsAggregate untouched = record;
  EXPECT_EQ(MetricsAggregate_Slot(&series, 1, At(0), At(15), At(14), 0, &record), MetricsAggregate_NotDue);
  EXPECT_EQ(MetricsAggregate_Slot(&series, 1, At(0), At(15), At(16), 2 * s_Minute, &record), 4);
  EXPECT_EQ(memcmp(&record, &untouched, sizeof record), 0);
  // A grace that would carry the due time past the 64-bit range is never due.
  EXPECT_EQ(MetricsAggregate_Slot(&series, 1, At(0), At(15), UINT64_MAX - 1, UINT64_MAX, &record), 4);
  EXPECT_EQ(MetricsAggregate_Slot(&series, 1, At(0), At(15), At(17), 2 * s_Minute, &record), 0);
  EXPECT_EQ(record.count, 1);
  EXPECT_EQ(MetricsAggregate_Slot(&series, 1, At(0), At(15), At(17), 0, nullptr), -1);
}

// Samples become floats as the value module converts them: a true BOOL is 1, a text 0; both count.
TEST_F(MetricsAggregateTest, BoolAndTextSamplesCountWithTheirFloatValue)
{
  struct
  {
    uint8_t type;
    float each;
  } cases[] = {{ComValue_Type_BOOL, 1.0f}, {ComValue_Type_STRING, 0.0f}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE((int)c.type);
    TimeSeries* series = Make(At(0), s_Minute, c.type);
    for (int32_t m = 0; m < 4; m++)
      Put(series, At(m), 1.0f);
    MetricsAggregate record = Aggregate(series, At(0), At(4), At(10));
    EXPECT_EQ(record.count, 4);
    EXPECT_EQ(record.hasData, 1);
    EXPECT_EQ(record.sum, 4.0f * c.each);
    EXPECT_EQ(record.max, c.each);
    EXPECT_EQ(record.last, c.each);
    TimeSeries_Delete(series);
    TimeSeries_Dispose(series);
    m_Series = {};
  }
}


// Many spans at once give, record for record, what one span at a time gives: samples with gaps and a
// series that starts late and ends early, meter deltas interpolated across gaps, an interval that
// does not divide the span (neighbours share a slot), local days around the change to summer time,
// spans past the file's end, cut at now, not yet due, out of order, and spans wider than the window
// of slots read at once.
TEST_F(MetricsAggregateTest, ManySpansAtOnceMatchOneSpanAtATime)
{
  FileEEPROM_SyncFn sync = g_FileEEPROM_Sync;
  g_FileEEPROM_Sync = [](int) { return 0; };
  const uint64_t hour = 60 * s_Minute;
  const uint64_t t0 = 1711670400000ull; // 2024-03-29 00:00 UTC; summer time begins at t0 + 49 h
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFF;
  };
  const char* ids[] = {"3b1f8c2e-0d4a-4e6b-9c7d-1a2b3c4d5e01", "3b1f8c2e-0d4a-4e6b-9c7d-1a2b3c4d5e02",
                       "3b1f8c2e-0d4a-4e6b-9c7d-1a2b3c4d5e03", "3b1f8c2e-0d4a-4e6b-9c7d-1a2b3c4d5e04"};
  TimeSeries* made[4] = {};
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(TimeSeries_InitializePtr(ids[i], &made[i]), 1);
  auto put = [](TimeSeries* series, uint64_t time, ComValue value) {
    ASSERT_GE(TimeSeries_SetValue(series, &time, &value, 1), 0);
  };
  // Five-minute temperatures with holes and a five-hour gap.
  ASSERT_EQ(TimeSeries_Create(made[0], t0, 5 * s_Minute, ComValue_Type_FLOAT), 0);
  for (uint64_t t = t0; t < t0 + 100 * hour; t += 5 * s_Minute)
    if (next() % 7 != 0 && !(t >= t0 + 30 * hour && t < t0 + 35 * hour))
      put(made[0], t, TS_Float(15.0f + (float)(next() % 1000) / 37.0f));
  // A seven-minute meter that starts late and stops early, rising by uneven steps, with gaps.
  ASSERT_EQ(TimeSeries_Create(made[1], t0 + 3 * hour + 11 * s_Minute, 7 * s_Minute, ComValue_Type_FLOAT), 0);
  float meter = 1000.0f;
  for (uint64_t t = made[1]->start; t < t0 + 90 * hour; t += 7 * s_Minute)
  {
    meter += (float)(next() % 500) / 100.0f;
    if (next() % 5 != 0 && !(t >= t0 + 60 * hour && t < t0 + 64 * hour))
      put(made[1], t, TS_Float(meter));
  }
  // Hourly whole numbers, coarser than some spans.
  ASSERT_EQ(TimeSeries_Create(made[2], t0, hour, ComValue_Type_I32), 0);
  for (uint64_t t = t0; t < t0 + 96 * hour; t += hour)
    if (next() % 4 != 0)
    {
      char text[32];
      snprintf(text, sizeof text, "I32(%d)", (int)(next() % 200) - 100);
      put(made[2], t, TS_Parse(text));
    }
  // One-second samples, sparse, in a file of more slots than one window holds.
  ASSERT_EQ(TimeSeries_Create(made[3], t0, 1000, ComValue_Type_FLOAT), 0);
  for (uint64_t t = t0; t < t0 + 80 * hour; t += 1000 * (60 + next() % 900))
    put(made[3], t, TS_Float((float)(next() % 100)));
  TimeSeries* series[5] = {made[0], made[1], made[2], nullptr, made[3]};
  const int32_t count = 5;

  struct SpanList
  {
    const char* name;
    std::vector<uint64_t> starts, ends;
    uint64_t now, grace;
  };
  std::vector<SpanList> lists;
  {
    // Hourly rows as a report cuts them at now.
    SpanList rows{"hourly rows cut at now", {}, {}, t0 + 80 * hour + 17 * s_Minute, 0};
    for (uint64_t t = t0 - 2 * hour; t < t0 + 100 * hour; t += hour)
    {
      rows.starts.push_back(t);
      rows.ends.push_back(std::max(t, std::min(t + hour, rows.now)));
    }
    lists.push_back(rows);
  }
  {
    // Local days, the fourth of them 23 hours long.
    SpanList days{"local days", {}, {}, t0 + 400 * hour, 0};
    uint64_t edges[] = {t0 - hour, t0 + 23 * hour, t0 + 47 * hour, t0 + 70 * hour, t0 + 94 * hour, t0 + 118 * hour};
    for (size_t i = 0; i + 1 < sizeof edges / sizeof edges[0]; i++)
    {
      days.starts.push_back(edges[i]);
      days.ends.push_back(edges[i + 1]);
    }
    lists.push_back(days);
  }
  {
    // Seventeen-minute slots with a grace, the later ones not due yet.
    SpanList slots{"17-minute slots", {}, {}, t0 + 20 * hour, 10 * s_Minute};
    for (uint64_t t = t0 + 13 * s_Minute; t < t0 + 30 * hour; t += 17 * s_Minute)
    {
      slots.starts.push_back(t);
      slots.ends.push_back(t + 17 * s_Minute);
    }
    lists.push_back(slots);
  }
  lists.push_back({"out of order",
                   {t0 + 5 * hour, t0 + hour, t0, t0 + 99 * hour, t0 + 40 * hour},
                   {t0 + 2 * hour, t0 + 30 * hour, t0 + hour, t0 + 120 * hour, t0 + 40 * hour},
                   t0 + 200 * hour,
                   0});

  uint8_t allDeltas[count] = {1, 1, 1, 1, 1};
  uint8_t someDeltas[count] = {0, 1, 0, 1, 0};
  uint8_t needed[count] = {1, 1, 0, 1, 1};
  struct
  {
    const uint8_t* needed;
    const uint8_t* deltas;
  } flagSets[] = {{nullptr, nullptr}, {nullptr, someDeltas}, {needed, allDeltas}};
  for (const SpanList& list : lists)
    for (const auto& flags : flagSets)
    {
      SCOPED_TRACE(list.name);
      int32_t spans = (int32_t)list.starts.size();
      std::vector<MetricsAggregate> many((size_t)spans * count);
      memset(many.data(), 0x5A, many.size() * sizeof(MetricsAggregate));
      int32_t rc = MetricsAggregate_Spans(series, count, list.starts.data(), list.ends.data(), spans, list.now,
                                          list.grace, flags.needed, flags.deltas, many.data());
      bool anyNotDue = false;
      for (int32_t j = 0; j < spans; j++)
      {
        std::vector<MetricsAggregate> one(count);
        memset(one.data(), 0x5A, one.size() * sizeof(MetricsAggregate));
        int32_t slotRc = MetricsAggregate_Slot(series, count, list.starts[(size_t)j], list.ends[(size_t)j], list.now,
                                               list.grace, one.data(), flags.deltas);
        anyNotDue = anyNotDue || slotRc == MetricsAggregate_NotDue;
        for (int32_t i = 0; i < count; i++)
        {
          if (slotRc == 0 && flags.needed != nullptr && !flags.needed[i])
            memset(&one[(size_t)i], 0, sizeof(MetricsAggregate));
          const MetricsAggregate& a = many[(size_t)j * count + (size_t)i];
          const MetricsAggregate& b = one[(size_t)i];
          EXPECT_EQ(memcmp(&a, &b, sizeof a), 0)
            << "span " << j << " source " << i << ": count " << a.count << "/" << b.count << " sum " << a.sum << "/"
            << b.sum << " delta " << a.hasDelta << ":" << a.delta << "/" << b.hasDelta << ":" << b.delta;
        }
      }
      EXPECT_EQ(rc, anyNotDue ? MetricsAggregate_NotDue : 0);
    }
  // The lists reach every kind of edge: deltas found and missed, spans with and without samples.
  MetricsAggregate day[count];
  ASSERT_EQ(MetricsAggregate_Slot(series, count, t0 + 47 * hour, t0 + 70 * hour, t0 + 400 * hour, 0, day), 0);
  EXPECT_EQ(day[1].hasDelta, 1);
  EXPECT_EQ(day[0].expected, 23 * 12);
  EXPECT_EQ(day[0].incomplete, 1);

  for (TimeSeries*& one : made)
  {
    TimeSeries_Delete(one);
    TimeSeries_DisposePtr(&one);
  }
  g_FileEEPROM_Sync = sync;
}

} // namespace
