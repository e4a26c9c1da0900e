#include "Libs/TimeSeries/TimeSeriesFiles.h"

#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <gtest/gtest.h>

#include <cfloat>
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

} // namespace
