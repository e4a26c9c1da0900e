#include "TimeSeriesFiles.h"

#include "FakeClock.h"

#include "Libs/Buffer.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/crc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// 2024-01-01 10:00:30 and 10:00:00 UTC.
const uint64_t s_At1000_30 = 1704103230000ull;
const uint64_t s_At1000 = 1704103200000ull;
const uint64_t s_Minute = 60000;

class TimeSeriesTest : public TimeSeriesDirTest
{
protected:
  void TearDown() override
  {
    TimeSeries_Dispose(&m_Series);
    g_FileEEPROM_Sync = fdatasync;
    TimeSeriesDirTest::TearDown();
  }

  // A new series in "TS": the open must report a new file, the creation succeed.
  void Make(uint8_t type, uint64_t start = s_At1000_30, uint64_t interval = s_Minute)
  {
    ASSERT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 1);
    ASSERT_EQ(TimeSeries_Create(&m_Series, start, interval, type), 0);
  }

  std::vector<uint8_t> File() const { return Bytes(std::string("TS/") + TS_Id + ".ts"); }

  int32_t Set(uint64_t time, ComValue value, uint8_t force = 0)
  {
    return TimeSeries_SetValue(&m_Series, &time, &value, force);
  }

  TimeSeries m_Series = {};
};

// The header as the layout gives it, built byte by byte.
std::vector<uint8_t> ExpectedHeader(const uint8_t id[16], uint64_t start, uint64_t end, uint64_t interval, uint8_t type,
                                    const char* unit)
{
  // Sized first: growing a one-byte vector by an insert draws a false bounds warning from GCC 12.
  std::vector<uint8_t> header(17);
  header[0] = 2;
  memcpy(header.data() + 1, id, 16);
  TS_PutBE(header, start, 8);
  TS_PutBE(header, end, 8);
  TS_PutBE(header, interval, 8);
  header.push_back(type);
  for (int i = 0; i < 8; i++)
    header.push_back(i < (int)strlen(unit) ? (uint8_t)unit[i] : 0);
  TS_PutBE(header, crc16(0xFFFF, header.data() + 1, 49), 2);
  return header;
}

TEST_F(TimeSeriesTest, CreatedFileHoldsTheHeaderOfTheLayout)
{
  Make(ComValue_Type_FLOAT);
  EXPECT_EQ(m_Series.start, s_At1000);
  EXPECT_EQ(TimeSeries_GetEndTime(&m_Series), s_At1000);
  std::vector<uint8_t> file = File();
  ASSERT_EQ(file.size(), 52u);
  EXPECT_EQ(file, ExpectedHeader(m_Series.id.data, s_At1000, s_At1000, s_Minute, ComValue_Type_FLOAT, ""));
  // The CRC is CRC-16/X-25: its check value over "123456789" is 0x906E.
  EXPECT_EQ(crc16(0xFFFF, "123456789", 9), 0x906E);

  EXPECT_EQ(TimeSeries_SetUnit(&m_Series, "kWh/m2-long"), 0);
  file = File();
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 52),
            ExpectedHeader(m_Series.id.data, s_At1000, s_At1000, s_Minute, ComValue_Type_FLOAT, "kWh/m2-l"));
  EXPECT_STREQ(m_Series.unit, "kWh/m2-l");

  Buffer buffer;
  ASSERT_EQ(Buffer_Allocate(&buffer, 64, 1), 0);
  EXPECT_EQ(TimeSeries_ExportHeaderToBuffer(&m_Series, &buffer), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data, buffer.data + buffer.length), std::vector<uint8_t>(file.begin(), file.begin() + 52));
  Buffer_Free(&buffer);
}

TEST_F(TimeSeriesTest, StoredSlotLandsAtItsOffsetWithStoredBitAndClearedSyncedBit)
{
  Make(ComValue_Type_FLOAT);
  uint64_t time = 1704103319000ull; // 10:01:59
  ComValue value = TS_Float(21.5f);
  ASSERT_EQ(TimeSeries_SetValue(&m_Series, &time, &value, 0), 0);
  EXPECT_EQ(time, s_At1000 + s_Minute); // slot 1, 10:01:00

  std::vector<uint8_t> file = File();
  ASSERT_EQ(file.size(), 52u + 34u);
  std::vector<uint8_t> block(34, 0);
  block[4] = 0x41;
  block[5] = 0xAC; // 21.5f = 0x41AC0000
  block[32] = 0x02;
  block[33] = 0x00;
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 52, file.end()), block);
  EXPECT_EQ(TimeSeries_GetEndTime(&m_Series), s_At1000 + 8 * s_Minute);

  // Reopened from disk, the slot reads back by time; its neighbour holds nothing.
  TimeSeries_Dispose(&m_Series);
  ASSERT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 0);
  ComValue got;
  uint64_t at = s_At1000 + s_Minute + 59999;
  ASSERT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 0), 0);
  EXPECT_EQ(at, s_At1000 + s_Minute);
  EXPECT_EQ(got.type, ComValue_Type_FLOAT);
  EXPECT_FLOAT_EQ(got.value.f32, 21.5f);
  at = s_At1000;
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 0), -3);
}

TEST_F(TimeSeriesTest, EqualOrHeldSlotsAreNotRewritten)
{
  Make(ComValue_Type_FLOAT);
  ASSERT_EQ(Set(s_At1000, TS_Float(21.0f)), 0);
  std::vector<uint8_t> before = File();
  EXPECT_EQ(Set(s_At1000, TS_Float(21.004f), 1), 1);
  EXPECT_EQ(Set(s_At1000, TS_Float(25.0f)), 2);
  EXPECT_EQ(File(), before);
  EXPECT_EQ(Set(s_At1000, TS_Float(25.0f), 1), 0);
  EXPECT_EQ(TS_GetBE(File(), 52, 4), TS_FloatBits(25.0f));
}

TEST_F(TimeSeriesTest, SlotEightOfAFreshFileZeroFillsBlockZero)
{
  Make(ComValue_Type_FLOAT);
  ASSERT_EQ(Set(s_At1000 + 8 * s_Minute, TS_Float(1.0f)), 0);
  std::vector<uint8_t> file = File();
  ASSERT_EQ(file.size(), 52u + 2 * 34u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 52, file.begin() + 86), std::vector<uint8_t>(34, 0));
  EXPECT_EQ(TS_GetBE(file, 86, 4), TS_FloatBits(1.0f));
  EXPECT_EQ(file[86 + 32], 0x01);
  for (uint64_t k = 0; k < 8; k++)
  {
    uint64_t at = s_At1000 + k * s_Minute;
    EXPECT_EQ(TimeSeries_GetValue(&m_Series, &at, nullptr, 0), -3) << k;
  }
}

TEST_F(TimeSeriesTest, BoolSlotsShareOneByteAndKeepTheirNeighbours)
{
  Make(ComValue_Type_BOOL);
  const bool values[] = {true, false, true, true};
  for (int k = 0; k < 4; k++)
    ASSERT_EQ(Set(s_At1000 + k * s_Minute, TS_Parse(values[k] ? "BOOL(true)" : "BOOL(false)")), 0) << k;
  std::vector<uint8_t> file = File();
  ASSERT_EQ(file.size(), 52u + 3u);
  EXPECT_EQ(file[52], 0x0D); // values 1, 0, 1, 1
  EXPECT_EQ(file[53], 0x0F); // stored
  EXPECT_EQ(file[54], 0x00); // synced
  for (int k = 0; k < 4; k++)
  {
    uint64_t at = s_At1000 + k * s_Minute;
    ComValue got;
    ASSERT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 0), 0);
    EXPECT_EQ(got.value.boolean, values[k] ? 1 : 0) << k;
  }
  // Turning slot 2 off leaves the others as they were.
  ASSERT_EQ(Set(s_At1000 + 2 * s_Minute, TS_Parse("BOOL(false)"), 1), 0);
  EXPECT_EQ(File()[52], 0x09);
}

// Each type's slot width and big-endian form, as the layout gives them.
TEST_F(TimeSeriesTest, EveryTypeHasItsSlotWidthAndBigEndianForm)
{
  struct
  {
    const char* value;
    uint32_t block;          // W + 2
    std::vector<uint8_t> slot; // slot 1's bytes
  } cases[] = {
    {"UI8(200)", 10, {200}},
    {"I8(-2)", 10, {0xFE}},
    {"UI16(258)", 18, {1, 2}},
    {"I16(-2)", 18, {0xFF, 0xFE}},
    {"UI32(16909060)", 34, {1, 2, 3, 4}},
    {"I32(-2)", 34, {0xFF, 0xFF, 0xFF, 0xFE}},
    {"UI64(72623859790382856)", 66, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"I64(-2)", 66, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    {"DOUBLE(1.5)", 66, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
    {"IP(192.168.1.2)", 34, {192, 168, 1, 2}},
    {"UUID(0f8fad5b-d9cb-469f-a165-70867728950e)", 130,
     {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f, 0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.value);
    ComValue value = TS_Parse(c.value);
    TimeSeries_Dispose(&m_Series);
    unlink((std::string("TS/") + TS_Id + ".ts").c_str());
    Make(value.type);
    ASSERT_EQ(Set(s_At1000 + s_Minute, value), 0);
    std::vector<uint8_t> file = File();
    ASSERT_EQ(file.size(), 52u + c.block);
    uint32_t width = (uint32_t)c.slot.size();
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 52 + width, file.begin() + 52 + 2 * width), c.slot);
    EXPECT_EQ(file[52 + c.block - 2], 0x02);
    uint64_t at = s_At1000 + s_Minute;
    ComValue got;
    ASSERT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 0), 0);
    EXPECT_EQ(ComValue_Compare(&got, &value), 0);
  }
}

TEST_F(TimeSeriesTest, TextsAndBuffersKeepTheirBeginningWithinTheSlot)
{
  Make(ComValue_Type_STRING);
  std::string longText(128, 'x');
  ComValue text;
  ComValue_Clear(&text);
  ASSERT_EQ(ComValue_SetString(&text, longText.c_str(), 0), 0);
  ASSERT_EQ(Set(s_At1000, text), 0);
  std::vector<uint8_t> file = File();
  ASSERT_EQ(file.size(), 52u + 1026u);
  EXPECT_EQ(file[52 + 126], 'x');
  EXPECT_EQ(file[52 + 127], 0); // the wire text's NUL
  uint64_t at = s_At1000;
  ComValue got;
  ASSERT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 0), 0);
  EXPECT_EQ(std::string(got.value.text), std::string(127, 'x'));
  // The same text again is the value the slot holds: nothing is written.
  EXPECT_EQ(Set(s_At1000, text, 1), 1);

  TimeSeries_Dispose(&m_Series);
  unlink((std::string("TS/") + TS_Id + ".ts").c_str());
  Make(ComValue_Type_BUFFER);
  ComValue buffer;
  ComValue_Clear(&buffer);
  buffer.type = ComValue_Type_BUFFER;
  buffer.size = 20;
  for (int i = 0; i < 20; i++)
    buffer.value.bytes[i] = (uint8_t)(i + 1);
  ASSERT_EQ(Set(s_At1000, buffer), 0);
  file = File();
  ASSERT_EQ(file.size(), 52u + 138u);
  EXPECT_EQ(file[52], 16); // count byte, then the first 16 bytes
  EXPECT_EQ(file[53], 1);
  EXPECT_EQ(file[68], 16);
  ASSERT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 0), 0);
  EXPECT_EQ(got.size, 16);
  EXPECT_EQ(got.value.bytes[15], 16);
  // A count byte that claims more than the slot holds is no value.
  file[52] = 17;
  WriteBytes(std::string("TS/") + TS_Id + ".ts", file);
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 0), -3);
}

TEST_F(TimeSeriesTest, ValueTypesAndTimesThatDoNotFitAreRefused)
{
  Make(ComValue_Type_FLOAT);
  ComValue precise = TS_Parse("DOUBLE(19.25)");
  ASSERT_EQ(Set(s_At1000, precise), 0);
  EXPECT_EQ(TS_GetBE(File(), 52, 4), TS_FloatBits(19.25f));
  EXPECT_EQ(Set(s_At1000 + s_Minute, TS_Parse("I32(5)")), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "I32 != FLOAT"));
  EXPECT_EQ(Set(s_At1000 - 1, TS_Float(1.0f)), -3);
  // A slot whose block lies past what a file offset reaches.
  EXPECT_EQ(Set(s_At1000 + 2000000000ull * s_Minute, TS_Float(1.0f)), -3);

  TimeSeries_Dispose(&m_Series);
  unlink((std::string("TS/") + TS_Id + ".ts").c_str());
  Make(ComValue_Type_DOUBLE);
  ASSERT_EQ(Set(s_At1000, TS_Float(2.5f)), 0);
  EXPECT_EQ(TS_GetBE(File(), 52, 8), 0x4004000000000000ull);
}

TEST_F(TimeSeriesTest, NoTimeMeansTheWallClockNow)
{
  FakeClock clock(s_At1000_30 + 5 * s_Minute, 1000);
  ASSERT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 1);
  ASSERT_EQ(TimeSeries_Create(&m_Series, 0, s_Minute, ComValue_Type_FLOAT), 0);
  EXPECT_EQ(m_Series.start, s_At1000 + 5 * s_Minute);
  ComValue value = TS_Float(3.0f);
  uint64_t time = 0;
  clock.AdvanceMS(2 * s_Minute);
  ASSERT_EQ(TimeSeries_SetValue(&m_Series, &time, &value, 0), 0);
  EXPECT_EQ(time, s_At1000 + 7 * s_Minute);
  ASSERT_EQ(TimeSeries_SetValue(&m_Series, nullptr, &value, 1), 1);
  // Next boundary: wall now is 10:07:30, the next slot starts at 10:08:00.
  EXPECT_EQ(TimeSeries_GetNextMonTime(&m_Series, 5000), 5000 + 30000);
  clock.SetWallMS(m_Series.start - 10000);
  EXPECT_EQ(TimeSeries_GetNextMonTime(&m_Series, 5000), 5000 + 10000);
}

TEST_F(TimeSeriesTest, SearchBackFindsTheNewestEarlierValueAcrossGaps)
{
  Make(ComValue_Type_FLOAT);
  ASSERT_EQ(Set(s_At1000 + 2 * s_Minute, TS_Float(2.0f)), 0);
  ASSERT_EQ(Set(s_At1000 + 21 * s_Minute, TS_Float(21.0f)), 0);
  struct
  {
    uint64_t k;    // asked slot
    int32_t rc;
    uint64_t found; // slot of the answer
  } cases[] = {
    {23, 0, 21},   // two slots after the last value
    {5000, 0, 21}, // far past the end
    {21, 0, 21},   {20, 0, 2}, {9, 0, 2}, {2, 0, 2}, {1, -4, 0}, {0, -4, 0},
  };
  for (const auto& c : cases)
  {
    uint64_t at = s_At1000 + c.k * s_Minute + 30000;
    ComValue got;
    EXPECT_EQ(TimeSeries_GetValue(&m_Series, &at, &got, 1), c.rc) << c.k;
    if (c.rc == 0)
    {
      EXPECT_EQ(at, s_At1000 + c.found * s_Minute) << c.k;
      EXPECT_FLOAT_EQ(got.value.f32, (float)c.found) << c.k;
    }
  }
  uint64_t before = s_At1000 - 1;
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &before, nullptr, 1), -4);
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &before, nullptr, 0), -4);
  uint64_t past = s_At1000 + 500 * s_Minute;
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &past, nullptr, 0), -3);
}

struct Collected
{
  std::vector<std::pair<uint64_t, float>> values;
  size_t stopAfter = SIZE_MAX;
};

int32_t Collect(uint64_t time, const ComValue* value, void* user)
{
  Collected* collected = (Collected*)user;
  collected->values.push_back({time, value->value.f32});
  return collected->values.size() >= collected->stopAfter;
}

TEST_F(TimeSeriesTest, RangeReadGivesStoredSlotsInTimeOrder)
{
  Make(ComValue_Type_FLOAT);
  const uint64_t slots[] = {0, 3, 7, 8, 15, 40, 41, 300};
  for (uint64_t k : slots)
    ASSERT_EQ(Set(s_At1000 + k * s_Minute, TS_Float((float)k)), 0);

  Collected all;
  EXPECT_EQ(TimeSeries_GetValues(&m_Series, 0, UINT64_MAX, Collect, &all), 8);
  ASSERT_EQ(all.values.size(), 8u);
  for (size_t i = 0; i < 8; i++)
  {
    EXPECT_EQ(all.values[i].first, s_At1000 + slots[i] * s_Minute);
    EXPECT_FLOAT_EQ(all.values[i].second, (float)slots[i]);
  }
  // [slot 3 + 1 ms, slot 41): a slot counts when its time lies in the range.
  Collected part;
  EXPECT_EQ(TimeSeries_GetValues(&m_Series, s_At1000 + 3 * s_Minute + 1, s_At1000 + 41 * s_Minute, Collect, &part), 4);
  ASSERT_EQ(part.values.size(), 4u);
  EXPECT_EQ(part.values.front().first, s_At1000 + 7 * s_Minute);
  EXPECT_EQ(part.values.back().first, s_At1000 + 40 * s_Minute);
  Collected stopped;
  stopped.stopAfter = 2;
  EXPECT_EQ(TimeSeries_GetValues(&m_Series, 0, UINT64_MAX, Collect, &stopped), 2);
  Collected none;
  EXPECT_EQ(TimeSeries_GetValues(&m_Series, s_At1000 + 42 * s_Minute, s_At1000 + 300 * s_Minute, Collect, &none), 0);
  EXPECT_EQ(TimeSeries_GetValues(&m_Series, 0, 1, nullptr, nullptr), -2);
}

TEST_F(TimeSeriesTest, ResetCutsTheFileSoOldSlotsNeverReappear)
{
  Make(ComValue_Type_FLOAT);
  for (uint64_t k = 0; k < 40; k++)
    ASSERT_EQ(Set(s_At1000 + k * s_Minute, TS_Float((float)k)), 0);
  ASSERT_EQ(File().size(), 52u + 5 * 34u);

  // Again with a new interval over the same open file, as a point does when its interval changes.
  ASSERT_EQ(TimeSeries_Create(&m_Series, s_At1000, 10 * s_Minute, ComValue_Type_FLOAT), 0);
  EXPECT_EQ(File().size(), 52u);
  EXPECT_EQ(TimeSeries_GetEndTime(&m_Series), m_Series.start);
  uint64_t at = s_At1000 + 20 * s_Minute;
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &at, nullptr, 1), -4);
  // A value far on grows the file with zeros only: none of the forty comes back.
  ASSERT_EQ(Set(s_At1000 + 300 * s_Minute, TS_Float(7.0f)), 0);
  Collected all;
  EXPECT_EQ(TimeSeries_GetValues(&m_Series, 0, UINT64_MAX, Collect, &all), 1);
  TimeSeries_Dispose(&m_Series);
  ASSERT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 0);
  EXPECT_EQ(m_Series.interval, 10 * s_Minute);
  Collected reopened;
  EXPECT_EQ(TimeSeries_GetValues(&m_Series, 0, UINT64_MAX, Collect, &reopened), 1);
}

// Bad files on disk: each open gives its code and a log line, and a damaged file is removed so the
// next open starts an empty series.
TEST_F(TimeSeriesTest, DamagedFilesAreRefusedAndRemoved)
{
  Make(ComValue_Type_FLOAT);
  ASSERT_EQ(Set(s_At1000, TS_Float(1.0f)), 0);
  const std::vector<uint8_t> good = File();
  TimeSeries_Dispose(&m_Series);
  const std::string path = std::string("TS/") + TS_Id + ".ts";

  auto withCrc = [](std::vector<uint8_t> bytes) {
    uint16_t crc = crc16(0xFFFF, bytes.data() + 1, 49);
    bytes[50] = (uint8_t)(crc >> 8);
    bytes[51] = (uint8_t)crc;
    return bytes;
  };
  std::vector<uint8_t> shortFile(good.begin(), good.begin() + 30);
  std::vector<uint8_t> badCrc = good;
  badCrc[20] ^= 0x01;
  std::vector<uint8_t> newer = good;
  newer[0] = 3;
  std::vector<uint8_t> zeroInterval = good;
  memset(zeroInterval.data() + 33, 0, 8);
  zeroInterval = withCrc(zeroInterval);
  struct
  {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;
  } cases[] = {
    {"short", shortFile, "unreadable header (-1)"},
    {"crc", badCrc, "crc error"},
    {"version", newer, "version missmatch"},
    {"interval 0", zeroInterval, "interval 0"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    FilesLoggedLines().clear();
    WriteBytes(path, c.bytes);
    EXPECT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), -4);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "unreadable header"));
    bool detail = false;
    for (const auto& line : FilesLoggedLines())
      detail = detail || line.text.find(c.logged) != std::string::npos;
    EXPECT_TRUE(detail);
    struct stat status;
    EXPECT_NE(stat(path.c_str(), &status), 0);
    TimeSeries_Dispose(&m_Series);
    EXPECT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 1);
    TimeSeries_Dispose(&m_Series);
  }

  // A header that reads but names no type: the series opens, its values are refused.
  std::vector<uint8_t> strangeType = good;
  strangeType[41] = 200;
  WriteBytes(path, withCrc(strangeType));
  ASSERT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 0);
  EXPECT_EQ(TimeSeries_GetEndTime(&m_Series), m_Series.start);
  EXPECT_EQ(Set(s_At1000, TS_Float(1.0f)), -2);
  uint64_t at = s_At1000;
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &at, nullptr, 0), -1);
  TimeSeries_Dispose(&m_Series);

  // A header from an older version with a huge interval: the end saturates, nothing overflows.
  std::vector<uint8_t> huge = good;
  huge[0] = 1;
  memset(huge.data() + 33, 0xFF, 8);
  WriteBytes(path, withCrc(huge));
  ASSERT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 0);
  EXPECT_EQ(TimeSeries_GetEndTime(&m_Series), UINT64_MAX);
  at = UINT64_MAX - 1;
  EXPECT_EQ(TimeSeries_GetValue(&m_Series, &at, nullptr, 1), 0);
  EXPECT_EQ(at, m_Series.start);
}

TEST_F(TimeSeriesTest, OpenRefusesTextsThatAreNoUuid)
{
  EXPECT_EQ(TimeSeries_Initialize(&m_Series, "../../etc/passwd"), -6);
  EXPECT_EQ(TimeSeries_Initialize(&m_Series, nullptr), -6);
  TimeSeries* series = nullptr;
  EXPECT_EQ(TimeSeries_InitializePtr("nope", &series), -2);
  EXPECT_EQ(series, nullptr);
  // An upper-case text names the file of its lower-case form.
  ASSERT_EQ(TimeSeries_InitializePtr("0F8FAD5B-D9CB-469F-A165-70867728950E", &series), 1);
  EXPECT_STREQ(series->path, (std::string("TS/") + TS_Id + ".ts").c_str());
  TimeSeries_DisposePtr(&series);
  EXPECT_EQ(series, nullptr);
}

// The stored bit is written only after the value and the cleared synced bit are on storage, and a
// slot costs two syncs: seen from the sync seam, which reads the file as storage would hold it.
std::vector<std::vector<uint8_t>> s_AtSync;
int RecordingSync(int fd)
{
  std::vector<uint8_t> block(34);
  ssize_t got = pread(fd, block.data(), block.size(), 52);
  block.resize(got > 0 ? (size_t)got : 0);
  s_AtSync.push_back(block);
  return fsync(fd);
}

TEST_F(TimeSeriesTest, StoredBitFollowsTheSyncedValue)
{
  Make(ComValue_Type_FLOAT);
  ASSERT_EQ(Set(s_At1000 + s_Minute, TS_Float(1.0f)), 0);
  // Make the synced bit of slot 2 set, as a foreign tool might: the write must clear it.
  std::vector<uint8_t> file = File();
  file[52 + 33] = 0xFF;
  WriteBytes(std::string("TS/") + TS_Id + ".ts", file);

  s_AtSync.clear();
  g_FileEEPROM_Sync = RecordingSync;
  ASSERT_EQ(Set(s_At1000 + 2 * s_Minute, TS_Float(2.0f)), 0);
  g_FileEEPROM_Sync = fdatasync;
  ASSERT_EQ(s_AtSync.size(), 2u);
  EXPECT_EQ(TS_GetBE(s_AtSync[0], 8, 4), TS_FloatBits(2.0f));
  EXPECT_EQ(s_AtSync[0][32], 0x02); // slot 2 not yet stored
  EXPECT_EQ(s_AtSync[0][33], 0xFB); // its synced bit cleared
  EXPECT_EQ(s_AtSync[1][32], 0x06);
}

// A crash at any sync of the creation leaves an empty file (a new series) or the whole header,
// never a zeroed header that the next open takes for damage and removes.
std::vector<std::vector<uint8_t>> s_HeaderAtSync;
int HeaderRecordingSync(int fd)
{
  std::vector<uint8_t> header(TIMESERIES_HEADER_SIZE);
  ssize_t got = pread(fd, header.data(), header.size(), 0);
  header.resize(got > 0 ? (size_t)got : 0);
  s_HeaderAtSync.push_back(header);
  return fsync(fd);
}

TEST_F(TimeSeriesTest, CreationNeverSyncsAZeroedHeader)
{
  ASSERT_EQ(TimeSeries_Initialize(&m_Series, TS_Id), 1);
  s_HeaderAtSync.clear();
  g_FileEEPROM_Sync = HeaderRecordingSync;
  ASSERT_EQ(TimeSeries_Create(&m_Series, s_At1000_30, s_Minute, ComValue_Type_FLOAT), 0);
  g_FileEEPROM_Sync = fdatasync;
  ASSERT_FALSE(s_HeaderAtSync.empty());
  std::vector<uint8_t> written = File();
  written.resize(TIMESERIES_HEADER_SIZE);
  for (const std::vector<uint8_t>& seen : s_HeaderAtSync)
    EXPECT_TRUE(seen.empty() || seen == written);
}

TEST_F(TimeSeriesTest, DeleteRemovesTheSeriesAndItsMetaFile)
{
  Make(ComValue_Type_FLOAT);
  ASSERT_EQ(TimeSeriesMeta_Set(TS_Id, "Room", nullptr), 0);
  ASSERT_EQ(TimeSeries_Delete(&m_Series), 0);
  struct stat status;
  EXPECT_NE(stat((std::string("TS/") + TS_Id + ".ts").c_str(), &status), 0);
  EXPECT_NE(stat((std::string("TS/") + TS_Id + ".json").c_str(), &status), 0);
  EXPECT_EQ(TimeSeries_Delete(&m_Series), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TimeSeries Failed to remove file"));
}

TEST_F(TimeSeriesTest, ExportResamplesARangeIntoAnotherSeries)
{
  Make(ComValue_Type_FLOAT);
  ASSERT_EQ(TimeSeries_SetUnit(&m_Series, "degC"), 0);
  for (uint64_t k : {0, 1, 5, 12, 13})
    ASSERT_EQ(Set(s_At1000 + k * s_Minute, TS_Float((float)k)), 0);
  TimeSeries destination;
  ASSERT_EQ(TimeSeries_Initialize(&destination, TS_Id2), 1);
  EXPECT_EQ(TimeSeries_Export(&m_Series, s_At1000 + 30000, s_At1000 + 14 * s_Minute, 5 * s_Minute, &destination), 0);
  EXPECT_EQ(destination.start, s_At1000);
  EXPECT_EQ(destination.interval, 5 * s_Minute);
  EXPECT_STREQ(destination.unit, "degC");
  // Slots at 0, 5 and 10 minutes take the newest source value at or before them: 0, 5, 5.
  Collected got;
  EXPECT_EQ(TimeSeries_GetValues(&destination, 0, UINT64_MAX, Collect, &got), 3);
  ASSERT_EQ(got.values.size(), 3u);
  EXPECT_FLOAT_EQ(got.values[0].second, 0.0f);
  EXPECT_FLOAT_EQ(got.values[1].second, 5.0f);
  EXPECT_FLOAT_EQ(got.values[2].second, 5.0f);
  EXPECT_EQ(TimeSeries_Export(&m_Series, s_At1000 + 100 * s_Minute, s_At1000 + 200 * s_Minute, s_Minute, &destination), -1);
  TimeSeries_Print(&m_Series);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Growth per day: 5.98 kB"));
  TimeSeries_Dispose(&destination);
}

} // namespace
