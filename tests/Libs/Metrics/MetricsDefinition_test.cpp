// Metric definitions over real time series files: the document's defaults and refusals, the file it
// is saved to and the views of the requests; then the slot work over a test-model point that logs a
// meter and a temperature: slots written at their start once due, the schedule offset, the grace for
// late data, resuming after a restart, the trigger rebuild, resetting the output when the interval
// or start time changes, daily slots in CET and integer outputs that saturate.
#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

using namespace pointstacks;

namespace
{

constexpr char kDevice[] = "b2b2b2b2-0000-4000-8000-00000000b2b2";
// This id reaches well past the document: the output series id is a hash of "metric:" plus it, the
// saved file is metrics/<id>.json, and an empty name makes it part of the point names. Documents
// that share it therefore share one output series, which the restart and reset tests depend on.
constexpr char kMetric[] = "5e1f0c3a-7d2b-4c8e-9f10-23456789abcd";
constexpr uint64_t kMinute = 60000;

// Turns local wall time into epoch milliseconds under the zone the fixture's m_TZ has set, so it
// gives the expected instants only while a fixture object is alive. A text that fails to parse
// records a failure and returns 0 instead of ending the test.
uint64_t Local(const char* text)
{
  uint64_t ms = 0;
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch(text, &ms), 0) << text;
  return ms;
}

std::string Address(const char* name)
{
  return std::string(kDevice) + "." + name;
}

// The fields every metric document of these tests carries, and the rest as given.
std::string Document(const std::string& members, const char* expression = "delta(e)", const char* source = "energy")
{
  // Both sources are present in each document, even when the expression uses just one. Only "e"
  // follows the source argument, while "t" stays on the temperature point. The members are pasted
  // in as raw JSON, so they must be valid and carry no comma at either end.
  std::string text = std::string("{\"id\":\"") + kMetric + "\",\"sources\":[{\"id\":\"e\",\"source\":\"" +
                     Address(source) + "\"},{\"id\":\"t\",\"source\":\"" + Address("temp") + "\"}],\"expression\":\"" +
                     expression + "\"";
  // The comma goes in only with members, because a trailing comma before the closing brace would
  // make the JSON unparsable.
  if (!members.empty())
    text += "," + members;
  return text + "}";
}

// Runs one metric definition against a real device under a clock the test sets. Sample and Meter
// fill the source logs, Load builds the definition and links its live and trigger points, WorkAt
// moves both clocks and does one run, and Output and Live read back what that run stored or
// showed. One definition exists at a time, so loading another ends the one before.
class MetricsDefinitionTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    // Several tests look for debug lines, such as the grace and debounce messages, so a higher
    // level would make them fail.
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    DateTimeMS_SetTimezoneApplied(1);
    g_SystemTimeMS_IsSet = 1;
    // The sources start logging at midnight, so every slot of the day can be filled.
    m_Clock.SetWallMS(Local("2024-03-05 00:00:00"));
    // Energy and temp carry a logInterval and so own a series that samples can be stored in. Plain
    // has none, which is the case of a source that cannot be read. Live and trigger are the points
    // Load links to the definition. A failure here is fatal, so the test body does not run without
    // its device.
    ASSERT_NE(Device(kDevice,
                     R"J([{"name":"energy","type":11,"value":"DOUBLE(0)","logInterval":60000},
                          {"name":"temp","type":11,"value":"DOUBLE(20)","logInterval":60000},
                          {"name":"plain","type":11,"value":"DOUBLE(0)"},
                          {"name":"live","direction":1,"type":11,"value":"DOUBLE(0)"},
                          {"name":"trigger","type":9,"value":"BOOL(False)"}])J"),
              nullptr);
  }

  void TearDown() override
  {
    // The definition holds pointers to the live and trigger points, so it goes before the base
    // class takes the devices down. Tests may have disposed of it already or never loaded one, so
    // the pointer can be null here.
    MetricsDefinition_DisposePtr(&m_Definition);
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  static VirtualPoint* Point(const char* name)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualManager_GetPoint(Address(name).c_str(), &point), 0) << name;
    return point;
  }

  // A sample the point's log holds, stored as the point itself would.
  static void Sample(const char* name, uint64_t time, double number)
  {
    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_DOUBLE;
    value.value.f64 = number;
    // The value goes straight into the series at the given time, whatever the test clock says, so
    // a test can lay down readings ahead of the wall time. The point needs a log, which here means
    // energy or temp. A failed assertion leaves this helper only, not the calling test.
    ASSERT_GE(TimeSeries_SetValue(Point(name)->series, &time, &value, 1), 0) << name << " " << time;
  }

  // A meter rising by step per minute over [from, to), reading base at from.
  static void Meter(uint64_t from, uint64_t to, double base, double step)
  {
    // The end is left out: Meter(10:00, 10:31, 100, 2) stores 31 readings, the last being 160 at
    // 10:30. A delta over a slot needs the reading at the slot's end, so the range has to reach at
    // least one minute past it.
    for (uint64_t t = from; t < to; t += kMinute)
      Sample("energy", t, base + step * (double)((t - from) / kMinute));
  }

  MetricsDefinition* Load(const std::string& text)
  {
    // Frees the definition of the previous Load, so a pointer kept from that call is dangling from
    // here on. On the first call there is nothing to free.
    MetricsDefinition_DisposePtr(&m_Definition);
    json_t* document = Parse(text);
    EXPECT_EQ(MetricsDefinition_InitializePtr(document, &m_Definition), 0) << text;
    // Releases the reference made by Parse. That is right in both outcomes: a refused document
    // stays with the caller, and an accepted one lives on through the definition, whose document
    // the tests still read later.
    json_decref(document);
    if (m_Definition != nullptr)
    {
      // The points are linked by hand because the document names neither of them. Without this
      // step Live would show nothing of the metric and a trigger edge would go unseen.
      m_Definition->livePoint = Point("live");
      m_Definition->triggerPoint = Point("trigger");
    }
    return m_Definition;
  }

  // One run at the wall time, the monotonic clock moved on far enough for the poll interval.
  void WorkAt(uint64_t wall)
  {
    m_Clock.SetWallMS(wall);
    // Ten hours, far above the poll intervals used with this helper, so the run is never skipped
    // as too early. The monotonic time only grows, while the wall time may be set back, as the
    // reset test does.
    m_Now += 10 * 60 * kMinute;
    m_Clock.SetMonotonicMS(m_Now);
    MetricsDefinition_Work(m_Definition, m_Now);
  }

  // The output slot at time: true with its value when one is stored exactly there.
  bool Output(uint64_t time, double* out = nullptr)
  {
    // Before a run has opened the output there is no series to ask, and that reads as an empty
    // slot. A false result alone therefore does not prove that the metric has been set up.
    if (m_Definition->output == nullptr)
      return false;
    ComValue value;
    ComValue_Clear(&value);
    uint64_t at = time;
    if (TimeSeries_GetValue(m_Definition->output, &at, &value, 0) != 0)
      return false;
    if (out != nullptr)
      *out = ComValue_ToDouble(&value);
    return true;
  }

  double Live()
  {
    ComValue value;
    VirtualPoint_PeekValue(Point("live"), &value);
    return ComValue_ToDouble(&value);
  }

  // As a member it is in place before SetUp calls Local and lasts until after TearDown. The zone
  // has summer time, which the daily test needs for its day of 23 hours.
  ScopedTZ m_TZ{s_CET};
  // Owned by the fixture and released through MetricsDefinition_DisposePtr, either by the next
  // Load, by the test itself or by TearDown.
  MetricsDefinition* m_Definition = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The document

TEST_F(MetricsDefinitionTest, MinimalDocumentTakesTheDefaults)
{
  MetricsDefinition* d = Load(std::string("{\"id\":\"") + kMetric +
                              "\",\"sources\":[{\"id\":\"e\",\"source\":\"" + Address("energy") +
                              "\"}],\"expression\":\"delta(e)\"}");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "(unnamed)");
  EXPECT_EQ(d->enabled, 1);
  // Kind 0 goes with a fixed length in milliseconds, here the default of 15 minutes.
  EXPECT_EQ(d->interval.kind, 0);
  EXPECT_EQ(d->interval.interval, 900000u);
  EXPECT_EQ(d->pollInterval, 60000u);
  EXPECT_EQ(d->startTime, 0u);
  EXPECT_EQ(d->outputType, ComValue_Type_FLOAT);
  EXPECT_STREQ(d->unit, "");
  EXPECT_EQ(d->sourceCount, 1);
  EXPECT_EQ(d->resumed, 0);
  uuid expected;
  // The id follows from the metric's id alone, not from its name or expression. That is how a new
  // record of the same metric finds its stored slots again after a restart.
  uuid_GenerateHash(&expected, (std::string("metric:") + kMetric).c_str());
  EXPECT_STREQ(d->outputId.text, expected.text);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("Loaded \"(unnamed)\" (id=") + kMetric +
                                             ", interval=900000ms, 1 sources)"));
}

// Each stage of reading the document has its own negative code. The source address "x" belongs to
// no device, yet the "avg(x)" case gets as far as the expression and fails there, because x is not
// a declared source id. Addresses are thus not looked up on loading but later, by the work.
TEST_F(MetricsDefinitionTest, RefusedDocumentsLeaveTheCallerItsDocument)
{
  const std::string id = std::string("\"id\":\"") + kMetric + "\"";
  const std::string sources = "\"sources\":[{\"id\":\"a\",\"source\":\"x\"}]";
  struct Case
  {
    std::string text;
    int32_t want;
    int32_t level;
    const char* logged;
  } cases[] = {
    {"{" + sources + ",\"expression\":\"sum(a)\"}", -2, VLOG_LEVEL_ERR, "Missing 'id' field"},
    {"{\"id\":7," + sources + ",\"expression\":\"sum(a)\"}", -2, VLOG_LEVEL_ERR, "Missing 'id' field"},
    {"{\"id\":\"\"," + sources + ",\"expression\":\"sum(a)\"}", -3, VLOG_LEVEL_ERR, "Invalid id ''"},
    {"{\"id\":\"5e1f0c3a-7d2b-4c8e-9f10-23456789abcdX\"," + sources + ",\"expression\":\"sum(a)\"}", -3,
     VLOG_LEVEL_ERR, "Invalid id"},
    {"{" + id + ",\"interval\":0," + sources + ",\"expression\":\"sum(a)\"}", -4, VLOG_LEVEL_DBG,
     "interval must be > 0"},
    {"{" + id + ",\"interval\":\"hourly\"," + sources + ",\"expression\":\"sum(a)\"}", -4, VLOG_LEVEL_ERR,
     "Failed to parse interval"},
    {"{" + id + ",\"interval\":1.5," + sources + ",\"expression\":\"sum(a)\"}", -4, VLOG_LEVEL_ERR,
     "Failed to parse interval"},
    {"{" + id + ",\"sources\":{},\"expression\":\"sum(a)\"}", -5, VLOG_LEVEL_ERR, "Missing or invalid 'sources'"},
    {"{" + id + ",\"expression\":\"sum(a)\"}", -5, VLOG_LEVEL_ERR, "Missing or invalid 'sources'"},
    {"{" + id + ",\"sources\":[],\"expression\":\"sum(a)\"}", -6, VLOG_LEVEL_DBG, "sources array is empty"},
    {"{" + id + "," + sources + "}", -8, VLOG_LEVEL_ERR, "Missing 'expression'"},
    {"{" + id + "," + sources + ",\"expression\":\"\"}", -9, VLOG_LEVEL_ERR, "Failed to parse expression \"\""},
    {"{" + id + "," + sources + ",\"expression\":\"avg(x)\"}", -9, VLOG_LEVEL_ERR,
     "Failed to parse expression \"avg(x)\""},
  };
  for (const Case& c : cases)
  {
    // Several cases expect the same text, so a line left from the case before could satisfy the
    // check for this one.
    FilesLoggedLines().clear();
    json_t* document = Parse(c.text);
    MetricsDefinition* out = nullptr;
    EXPECT_EQ(MetricsDefinition_InitializePtr(document, &out), c.want) << c.text;
    EXPECT_EQ(out, nullptr);
    // A count of 1 shows that the refusal neither kept a reference nor dropped the caller's. One
    // reference fewer would make the json_decref below a double free, one more would leak the
    // document.
    EXPECT_EQ(document->refcount, 1u) << c.text;
    EXPECT_TRUE(FilesLogged(c.level, c.logged)) << c.text;
    json_decref(document);
  }
}

TEST_F(MetricsDefinitionTest, MembersOfTheWrongTypeKeepTheirDefaults)
{
  // Numbers are converted, other types leave the default. A lateness of 2.9 is cut to 2, one of
  // 1e300 ends at the largest value, and so does the integer -1. A poll interval of 0 falls back
  // to 60000, as a negative real does. An empty name is kept as it is, while a number as the name
  // gives "(unnamed)".
  struct Case
  {
    const char* members;
    uint8_t enabled;
    uint64_t poll;
    uint64_t lateness;
    uint64_t offset;
    const char* name;
  } cases[] = {
    {"\"enabled\":false,\"pollInterval\":0", 0, 60000, 0, 0, "(unnamed)"},
    {"\"enabled\":0,\"pollInterval\":5000,\"name\":\"\"", 0, 5000, 0, 0, ""},
    {"\"enabled\":0.5,\"pollInterval\":\"5000\",\"name\":7", 1, 60000, 0, 0, "(unnamed)"},
    {"\"enabled\":\"no\",\"maxLatenessIntervals\":2.9,\"scheduleOffsetMs\":120000", 1, 60000, 2, 120000,
     "(unnamed)"},
    // A negative real must not reach a plain cast to an unsigned value.
    {"\"pollInterval\":-1.5,\"scheduleOffsetMs\":-1e300,\"maxLatenessIntervals\":1e300", 1, 60000, UINT64_MAX, 0,
     "(unnamed)"},
    {"\"maxLatenessIntervals\":-1", 1, 60000, UINT64_MAX, 0, "(unnamed)"},
  };
  for (const Case& c : cases)
  {
    MetricsDefinition* d = Load(Document(c.members));
    ASSERT_NE(d, nullptr) << c.members;
    EXPECT_EQ(d->enabled, c.enabled) << c.members;
    EXPECT_EQ(d->pollInterval, c.poll) << c.members;
    EXPECT_EQ(d->maxLatenessIntervals, c.lateness) << c.members;
    EXPECT_EQ(d->scheduleOffsetMs, c.offset) << c.members;
    EXPECT_STREQ(d->name, c.name) << c.members;
  }
}

TEST_F(MetricsDefinitionTest, StartTimeIsFlooredToTheIntervalAndWrittenBackReadably)
{
  // Flooring follows the calendar for named intervals: Sunday 10 March 23:00 goes back to Monday 4
  // March for a weekly metric, and 10:17 to midnight for a daily one. With 900000 ms, 10:17
  // becomes 10:15. Without an interval the default of 15 minutes applies, so 10:20 becomes 10:15
  // too. A negative number or unreadable text counts as no start time, which is 0.
  struct Case
  {
    std::string members;
    uint64_t want;
    const char* written; // null: the member stays absent
  } cases[] = {
    {"\"interval\":\"daily\",\"startTime\":\"2024-03-05 10:17\"", Local("2024-03-05 00:00:00"), "2024-03-05"},
    {"\"interval\":900000,\"startTime\":\"2024-03-05 10:17\"", Local("2024-03-05 10:15:00"), "2024-03-05 10:15:00"},
    {"\"interval\":\"weekly\",\"startTime\":\"2024-03-10 23:00:00\"", Local("2024-03-04 00:00:00"), "2024-03-04"},
    {"\"startTime\":" + std::to_string(Local("2024-03-05 10:20:00")), Local("2024-03-05 10:15:00"),
     "2024-03-05 10:15:00"},
    {"\"startTime\":-5", 0, nullptr},
    {"\"startTime\":\"tomorrow\"", 0, nullptr},
  };
  for (const Case& c : cases)
  {
    MetricsDefinition* d = Load(Document(c.members));
    ASSERT_NE(d, nullptr) << c.members;
    EXPECT_EQ(d->startTime, c.want) << c.members;
    // The floored time is put back into the definition's own document, so a later save writes the
    // corrected value. Daily and weekly metrics get a bare date, shorter intervals a date with the
    // time.
    json_t* start = json_object_get(d->document, "startTime");
    if (c.written != nullptr)
    {
      EXPECT_STREQ(json_string_value(start), c.written) << c.members;
    }
  }
  // The captured lines are not cleared between the cases, so one floored start time among them is
  // enough.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "startTime floored to interval ("));
}

TEST_F(MetricsDefinitionTest, OutputUnitIsCutAndOnlyExactTypeNamesSelectAType)
{
  // The unit keeps at most eight characters: "kWh/period" has ten and becomes "kWh/peri". Type
  // names are case sensitive, so "uint16" falls back to FLOAT. So does STRING, which is no numeric
  // output, and an output member that is not an object is passed over as a whole.
  struct Case
  {
    const char* output;
    const char* unit;
    uint8_t type;
  } cases[] = {
    {"{\"unit\":\"kWh/period\",\"type\":\"uint16\"}", "kWh/peri", ComValue_Type_FLOAT},
    {"{\"unit\":\"kWh\",\"type\":\"UINT16\"}", "kWh", ComValue_Type_UI16},
    {"{\"type\":\"DOUBLE\"}", "", ComValue_Type_DOUBLE},
    {"{\"type\":\"INT64\"}", "", ComValue_Type_I64},
    {"{\"type\":\"BOOL\"}", "", ComValue_Type_BOOL},
    {"{\"type\":\"STRING\"}", "", ComValue_Type_FLOAT},
    {"\"UINT8\"", "", ComValue_Type_FLOAT},
  };
  for (const Case& c : cases)
  {
    MetricsDefinition* d = Load(Document(std::string("\"output\":") + c.output));
    ASSERT_NE(d, nullptr) << c.output;
    EXPECT_STREQ(d->unit, c.unit) << c.output;
    EXPECT_EQ(d->outputType, c.type) << c.output;
  }
}

TEST_F(MetricsDefinitionTest, PointNamesUseTheNameOrTheIdForAnEmptyOne)
{
  char buffer[128];
  // The name goes into the point name unchanged, so a slash in it adds a level to the path. Each
  // Load here replaces the definition of the line before, and the calls after the third one work
  // on that last, unnamed record.
  MetricsDefinition_LivePointName(Load(Document("\"name\":\"Energy/15\"")), buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "metrics/Energy/15/live");
  MetricsDefinition_TriggerPointName(Load(Document("\"name\":\"\"")), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), std::string("metrics/") + kMetric + "/trigger");
  MetricsDefinition_LivePointName(Load(Document("")), buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "metrics/(unnamed)/live");
  // Nine bytes hold the eight characters of "metrics/" and the terminator, so the name is cut but
  // still ends properly. With a size of 0 not even a terminator may be written, and a null
  // definition gives an empty string.
  MetricsDefinition_LivePointName(m_Definition, buffer, 9);
  EXPECT_STREQ(buffer, "metrics/");
  strcpy(buffer, "kept");
  MetricsDefinition_LivePointName(m_Definition, buffer, 0);
  EXPECT_STREQ(buffer, "kept");
  MetricsDefinition_LivePointName(nullptr, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
}

TEST_F(MetricsDefinitionTest, SaveWritesTheWholeDocumentTwoTabsALevel)
{
  MetricsDefinition* d =
    Load(Document("\"name\":\"E\",\"startTime\":\"2024-03-05 10:17\",\"custom\":{\"keep\":[1]}"));
  ASSERT_EQ(MetricsDefinition_Save(d), 0);
  std::string text = ReadFileText(std::string("metrics/") + kMetric + ".json");
  // Two tabs a level: a member of the top object stands behind two tabs, and "keep" inside
  // "custom" behind four. The unknown member "custom" must survive, since the whole document is
  // saved and not just the fields the metric reads.
  EXPECT_NE(text.find("\n\t\t\"name\": \"E\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n\t\t\t\t\"keep\": ["), std::string::npos) << text;
  EXPECT_NE(text.find("\"startTime\": \"2024-03-05 10:15:00\""), std::string::npos) << text;
  // No line may start with a space, so a mix of tabs and spaces in the indentation would fail
  // here.
  EXPECT_EQ(text.find("\n "), std::string::npos) << text;

  json_error_t error;
  json_t* reread = json_loads(text.c_str(), 0, &error);
  ASSERT_NE(reread, nullptr);
  EXPECT_TRUE(json_equal(reread, d->document));
  json_decref(reread);

  // A folder in the file's place cannot be written over.
  MetricsDefinition_DisposePtr(&m_Definition);
  std::filesystem::remove(PathOf(std::string("metrics/") + kMetric + ".json"));
  // The inner folder x keeps the folder from being empty, so it cannot simply be removed or
  // replaced as an empty one might be.
  std::filesystem::create_directories(PathOf(std::string("metrics/") + kMetric + ".json/x"));
  d = Load(Document(""));
  EXPECT_EQ(MetricsDefinition_Save(d), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "MetricsDefinition_Save: Failed to write metrics/"));
  EXPECT_EQ(MetricsDefinition_Save(nullptr), -1);
}

TEST_F(MetricsDefinitionTest, SlotFloatsSaturateToTheOutputTypesRange)
{
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values are clamped and then cut toward zero: 300.7 gives 255, 200.9 gives 200 and -2.9 gives
  // -2. NaN becomes 0. The clamp must come before the cast, because casting a float outside the
  // target's range is undefined. The largest 32 and 64 bit integers have no exact float and round
  // up to the next power of two, so the limits themselves need care.
  struct Case
  {
    float in;
    uint8_t type;
    const char* want;
  } cases[] = {
    {300.7f, ComValue_Type_UI8, "UI8(255)"},
    {-5.0f, ComValue_Type_UI8, "UI8(0)"},
    {200.9f, ComValue_Type_UI8, "UI8(200)"},
    {70000.0f, ComValue_Type_UI16, "UI16(65535)"},
    {1e10f, ComValue_Type_UI32, "UI32(4294967295)"},
    {-1.0f, ComValue_Type_UI64, "UI64(0)"},
    {1e30f, ComValue_Type_UI64, "UI64(18446744073709551615)"},
    {-1000.0f, ComValue_Type_I8, "I8(-128)"},
    {-2.9f, ComValue_Type_I8, "I8(-2)"},
    {40000.0f, ComValue_Type_I16, "I16(32767)"},
    {-1e20f, ComValue_Type_I32, "I32(-2147483648)"},
    {inf, ComValue_Type_I64, "I64(9223372036854775807)"},
    {nan, ComValue_Type_I32, "I32(0)"},
    {0.25f, ComValue_Type_BOOL, "BOOL(True)"},
    {0.0f, ComValue_Type_BOOL, "BOOL(False)"},
  };
  for (const Case& c : cases)
  {
    ComValue value;
    MetricsDefinition_ConvertValue(c.in, c.type, &value);
    EXPECT_EQ(value.type, c.type) << c.want;
    EXPECT_STREQ(ComValue_ToString(&value), c.want);
  }
  ComValue value;
  MetricsDefinition_ConvertValue(1.5f, ComValue_Type_DOUBLE, &value);
  EXPECT_EQ(value.value.f64, 1.5);
  // A type that cannot hold a slot number leaves the float as it is, and the value then says FLOAT
  // rather than the type asked for.
  MetricsDefinition_ConvertValue(1.5f, ComValue_Type_STRING, &value);
  EXPECT_EQ(value.type, ComValue_Type_FLOAT);
  EXPECT_EQ(value.value.f32, 1.5f);
}

// ---------------------------------------------------------------------------------------------
// The slot work

TEST_F(MetricsDefinitionTest, FixedSlotIsWrittenAtItsStartOnceItHasEnded)
{
  Meter(Local("2024-03-05 10:00:00"), Local("2024-03-05 10:31:00"), 100, 2);
  MetricsDefinition* d = Load(Document("\"name\":\"E\",\"startTime\":\"2024-03-05 10:00\""));

  // Thirty seconds before the slot ends, the run completes the setup and picks the first slot but
  // writes nothing, although the log already holds readings up to 10:30.
  WorkAt(Local("2024-03-05 10:14:30"));
  ASSERT_EQ(d->resumed, 1);
  EXPECT_EQ(d->nextSlotStart, Local("2024-03-05 10:00:00"));
  EXPECT_FALSE(Output(Local("2024-03-05 10:00:00")));
  // The running slot has no reading after 10:14 yet, so no delta and no live value.
  EXPECT_FALSE(d->liveValid);

  WorkAt(Local("2024-03-05 10:15:00"));
  double value = 0;
  ASSERT_TRUE(Output(Local("2024-03-05 10:00:00"), &value));
  EXPECT_DOUBLE_EQ(value, 30.0); // 130 at 10:15 minus 100 at 10:00
  EXPECT_EQ(d->nextSlotStart, Local("2024-03-05 10:15:00"));
  // The live point holds the slot just written and not a delta of the slot that begins at this
  // very moment.
  EXPECT_DOUBLE_EQ(Live(), 30.0);

  // Worked before its poll interval is up: nothing happens.
  uint64_t nextRun = d->nextRun;
  m_Clock.SetWallMS(Local("2024-03-05 10:31:00"));
  // By the wall clock the 10:15 slot has ended and is due. Only the monotonic time, one
  // millisecond short of nextRun, holds the run back.
  MetricsDefinition_Work(d, nextRun - 1);
  EXPECT_EQ(d->nextSlotStart, Local("2024-03-05 10:15:00"));

  // The output series carries the name and the expression in its meta file.
  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(TimeSeriesMeta_Get(d->outputId.text, &name, &description), 0);
  EXPECT_STREQ(name, "E");
  EXPECT_STREQ(description, "delta(e)");
  // Both strings are allocated for the caller, who frees them with WAllocator_Free.
  WAllocator_Free(name);
  WAllocator_Free(description);
  EXPECT_EQ(d->output->interval, 900000u);
  EXPECT_EQ(d->output->start, Local("2024-03-05 10:00:00"));
}

// The slot ends at 10:15 and the offset adds 120000 ms, so it becomes due at 10:17:00 and not at
// 10:16:59. The offset moves the time of writing only. The slot is still stored at 10:00 and its
// readings still stop before 10:15: last(e) is 14, the reading at 10:14, though the log goes on to
// 10:19.
TEST_F(MetricsDefinitionTest, ScheduleOffsetDelaysTheSlot)
{
  Meter(Local("2024-03-05 10:00:00"), Local("2024-03-05 10:20:00"), 0, 1);
  MetricsDefinition* d =
    Load(Document("\"startTime\":\"2024-03-05 10:00\",\"scheduleOffsetMs\":120000", "last(e)"));
  WorkAt(Local("2024-03-05 10:15:00"));
  WorkAt(Local("2024-03-05 10:16:59"));
  EXPECT_FALSE(Output(Local("2024-03-05 10:00:00")));
  WorkAt(Local("2024-03-05 10:17:00"));
  double value = 0;
  ASSERT_TRUE(Output(Local("2024-03-05 10:00:00"), &value));
  EXPECT_DOUBLE_EQ(value, 14.0);
  EXPECT_EQ(d->nextSlotStart, Local("2024-03-05 10:15:00"));
}

TEST_F(MetricsDefinitionTest, SlotWithoutDataWaitsForItsGraceThenLeavesAGap)
{
  // Temperatures only in the second slot.
  for (uint64_t t = Local("2024-03-05 10:15:00"); t < Local("2024-03-05 10:30:00"); t += kMinute)
    Sample("temp", t, 21);
  // The grace counts in the sources' log interval of 60000 ms from the end of the slot. With 2 the
  // 10:00 slot, ended at 10:15, is retried up to 10:16:59 and given up at 10:17:00, when the next
  // slot is still running. With 0 the first run after the end gives it up. That run comes at 10:30
  // here, when the 10:15 slot has ended as well.
  struct Case
  {
    const char* lateness;
    const char* lastRetry;
    const char* givenUp;
    bool nextDue; // the following slot is due at the same run
  } cases[] = {
    {"0", nullptr, "2024-03-05 10:30:00", true},
    {"2", "2024-03-05 10:16:59", "2024-03-05 10:17:00", false},
  };
  for (const Case& c : cases)
  {
    MetricsDefinition* d = Load(Document(std::string("\"startTime\":\"2024-03-05 10:00\",\"maxLatenessIntervals\":") +
                                           c.lateness,
                                         "avg(t)"));
    if (c.lastRetry != nullptr)
    {
      WorkAt(Local(c.lastRetry));
      EXPECT_EQ(d->nextSlotStart, Local("2024-03-05 10:00:00")) << c.lateness;
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "not computable yet (missing data); within grace")) << c.lateness;
    }
    FilesLoggedLines().clear();
    WorkAt(Local(c.givenUp));
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("uncomputable after grace (") + c.lateness +
                                              " ingest intervals) — leaving gap, advancing"))
      << c.lateness;
    EXPECT_EQ(d->nextSlotStart, Local("2024-03-05 10:15:00")) << c.lateness;
    EXPECT_FALSE(Output(Local("2024-03-05 10:00:00"))) << c.lateness;
    // A run finishes at most one slot; a due follower only makes the next run due at once.
    EXPECT_EQ(d->nextRun == m_Now, c.nextDue) << c.lateness;
    // With the follower due, the same monotonic time works again because nextRun was set to it.
    // Otherwise the wall clock first has to pass 10:30, the end of the 10:15 slot.
    if (c.nextDue)
      MetricsDefinition_Work(d, m_Now);
    else
      WorkAt(Local("2024-03-05 10:40:00"));
    double value = 0;
    ASSERT_TRUE(Output(Local("2024-03-05 10:15:00"), &value)) << c.lateness;
    EXPECT_DOUBLE_EQ(value, 21.0);
    // Drop the output so that the next case starts afresh.
    EXPECT_EQ(MetricsDefinition_DeleteOutput(d), 0);
  }
}

TEST_F(MetricsDefinitionTest, BacklogIsWorkedOffOneSlotPerRunAndResumesAfterARestart)
{
  Meter(Local("2024-03-05 09:00:00"), Local("2024-03-05 10:25:00"), 0, 1);
  std::string text = Document("\"startTime\":\"2024-03-05 09:00\"");
  MetricsDefinition* d = Load(text);
  // At 10:00:30 four slots have ended, 09:00 to 09:45. This run and the two below write three of
  // them, which leaves 09:45 for the time after the restart.
  WorkAt(Local("2024-03-05 10:00:30"));
  // 09:00 written; 09:15 is due too, so the next run is made due at once.
  EXPECT_TRUE(Output(Local("2024-03-05 09:00:00")));
  EXPECT_FALSE(Output(Local("2024-03-05 09:15:00")));
  EXPECT_EQ(d->nextRun, m_Now);
  MetricsDefinition_Work(d, m_Now);
  MetricsDefinition_Work(d, m_Now);
  EXPECT_TRUE(Output(Local("2024-03-05 09:30:00")));
  EXPECT_FALSE(Output(Local("2024-03-05 09:45:00")));
  // Live shows the last written slot while the metric is behind.
  EXPECT_DOUBLE_EQ(Live(), 15.0);

  // A restart: the series file stays, a new record resumes after its newest slot.
  MetricsDefinition_DisposePtr(&m_Definition);
  d = Load(text);
  FilesLoggedLines().clear();
  WorkAt(Local("2024-03-05 10:20:00"));
  // The newest stored slot is 09:30, so work goes on at 09:45 and not at the document's start
  // time.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "found=0 -> nextSlotStart=" + std::to_string(Local("2024-03-05 09:45:00"))));
  EXPECT_TRUE(Output(Local("2024-03-05 09:45:00")));
  MetricsDefinition_Work(d, m_Now);
  double value = 0;
  ASSERT_TRUE(Output(Local("2024-03-05 10:00:00"), &value));
  EXPECT_DOUBLE_EQ(value, 15.0);
  // Caught up: the running 10:15 slot feeds the live point (10:15 reads 75, 10:20 reads 80).
  EXPECT_EQ(d->nextSlotStart, Local("2024-03-05 10:15:00"));
  EXPECT_FALSE(Output(Local("2024-03-05 10:15:00")));
  // The readings from 10:21 to 10:24 are in the log but lie ahead of the wall time, so the running
  // slot does not count them. Otherwise the value would be 9.
  EXPECT_DOUBLE_EQ(Live(), 5.0);
}

// At start-up the metrics load before the point manager has loaded the sources' points: the slots
// stored before the restart are shown while the source is missing, and kept once it comes.
TEST_F(MetricsDefinitionTest, StoredSlotsShowWhileASourceIsStillMissingAfterARestart)
{
  constexpr char kLate[] = "c3c3c3c3-0000-4000-8000-00000000c3c3";
  Meter(Local("2024-03-05 10:00:00"), Local("2024-03-05 10:50:00"), 0, 1);
  MetricsDefinition* d = Load(Document("\"startTime\":\"2024-03-05 10:00\"", "last(e)"));
  WorkAt(Local("2024-03-05 10:31:00"));
  // At 10:31 two slots have ended, 10:00 and 10:15, and a run writes one of them, so a second run
  // is needed.
  MetricsDefinition_Work(d, m_Now);
  ASSERT_TRUE(Output(Local("2024-03-05 10:15:00")));
  MetricsDefinition_DisposePtr(&m_Definition);

  // The same metric over a meter whose device is not there yet.
  std::string text = std::string("{\"id\":\"") + kMetric + "\",\"sources\":[{\"id\":\"e\",\"source\":\"" + kLate +
                     ".energy\"}],\"expression\":\"last(e)\",\"startTime\":\"2024-03-05 10:00\"}";
  d = Load(text);
  FilesLoggedLines().clear();
  WorkAt(Local("2024-03-05 10:40:00"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, std::string("Source[0] '") + kLate + ".energy' not found"));
  EXPECT_EQ(d->resumed, 0);
  // The views work before the setup is finished, because the output series is opened even while a
  // source is missing. The caller owns the returned object, while history is borrowed from it and
  // ends with it.
  json_t* details = MetricsDefinition_ToDetailsJSON(d, 10);
  json_t* history = json_object_get(details, "history");
  ASSERT_EQ(json_array_size(history), 2u);
  EXPECT_EQ((uint64_t)json_integer_value(json_object_get(json_array_get(history, 0), "time")),
            Local("2024-03-05 10:15:00"));
  EXPECT_EQ((uint64_t)json_integer_value(json_object_get(json_array_get(history, 1), "time")),
            Local("2024-03-05 10:00:00"));
  json_decref(details);
  json_t* summary = MetricsDefinition_ToSummaryJSON(d);
  EXPECT_EQ((uint64_t)json_integer_value(json_object_get(summary, "lastTime")), Local("2024-03-05 10:15:00"));
  json_decref(summary);

  // The device comes: the metric resumes after its newest slot, nothing reset.
  ASSERT_NE(Device(kLate, R"J([{"name":"energy","type":11,"value":"DOUBLE(0)","logInterval":60000}])J", "late"),
            nullptr);
  FilesLoggedLines().clear();
  WorkAt(Local("2024-03-05 10:41:00"));
  EXPECT_EQ(d->resumed, 1);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_INF, "resetting output TimeSeries"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "found=0 -> nextSlotStart=" + std::to_string(Local("2024-03-05 10:30:00"))));
  EXPECT_TRUE(Output(Local("2024-03-05 10:00:00")));
  EXPECT_TRUE(Output(Local("2024-03-05 10:15:00")));
}

TEST_F(MetricsDefinitionTest, ChangedIntervalOrStartTimeResetsTheOutput)
{
  Meter(Local("2024-03-05 08:00:00"), Local("2024-03-05 11:00:00"), 0, 1);
  Load(Document("\"startTime\":\"2024-03-05 09:00\"", "last(e)"));
  WorkAt(Local("2024-03-05 09:20:00"));
  ASSERT_TRUE(Output(Local("2024-03-05 09:00:00")));
  MetricsDefinition_DisposePtr(&m_Definition);

  // The cases build on each other, each being compared with the series the one before left behind.
  // The first turns 15 minutes into an hour, the second moves the start from 09:00 to 08:00, and
  // the third goes to half an hour and keeps that 08:00. Changing their order changes what each of
  // them finds.
  struct Case
  {
    const char* members;
    const char* changed;
    const char* start;
    uint64_t interval;
  } cases[] = {
    {"\"startTime\":\"2024-03-05 09:00\",\"interval\":3600000", "interval", "2024-03-05 09:00:00", 3600000},
    {"\"startTime\":\"2024-03-05 08:00\",\"interval\":3600000", "startTime", "2024-03-05 08:00:00", 3600000},
    // Without a startTime the old series start is kept and the series still starts again empty.
    {"\"interval\":1800000", "interval", "2024-03-05 08:00:00", 1800000},
  };
  for (const Case& c : cases)
  {
    FilesLoggedLines().clear();
    MetricsDefinition* d = Load(Document(c.members, "last(e)"));
    // At 08:20 no slot of any case has ended, so the run resets the series without writing to it.
    // That is why nextSlotStart must still equal the start.
    WorkAt(Local("2024-03-05 08:20:00"));
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string(c.changed) + " changed, resetting output TimeSeries"))
      << c.members;
    EXPECT_EQ(d->output->start, Local(c.start)) << c.members;
    EXPECT_EQ(d->output->interval, c.interval) << c.members;
    EXPECT_FALSE(Output(Local("2024-03-05 09:00:00"))) << c.members;
    EXPECT_EQ(d->nextSlotStart, Local(c.start)) << c.members;
    MetricsDefinition_DisposePtr(&m_Definition);
  }
  // The same definition again: nothing changed, nothing reset.
  FilesLoggedLines().clear();
  Load(Document("\"interval\":1800000", "last(e)"));
  // At 09:00 the slot from 08:00 to 08:30 has ended, so this run also shows that the series kept
  // from the last case goes on being filled.
  WorkAt(Local("2024-03-05 09:00:00"));
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_INF, "resetting output TimeSeries"));
  EXPECT_TRUE(Output(Local("2024-03-05 08:00:00")));
}

TEST_F(MetricsDefinitionTest, TriggerEdgeRebuildsFromTheAnchorOnceAndIsDebounced)
{
  Meter(Local("2024-03-05 10:00:00"), Local("2024-03-05 10:50:00"), 0, 1);
  MetricsDefinition* d = Load(Document("\"startTime\":\"2024-03-05 10:00\",\"pollInterval\":60000", "last(e)"));
  VirtualPoint* trigger = Point("trigger");
  // Already true at the first run: there is no earlier value, so it is an edge.
  ComValue on;
  ComValue_Clear(&on);
  ComValue_Parse("BOOL(True)", &on);
  ASSERT_EQ(VirtualPoint_ReceivedValue(trigger, &on), 0);
  WorkAt(Local("2024-03-05 10:31:00"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "trigger rising edge — local rebuild from anchor " +
                                             std::to_string(Local("2024-03-05 10:00:00"))));
  // The work sets the trigger point back to false itself once it has accepted the edge, so whoever
  // raised it need not release it.
  EXPECT_EQ(ComValue_ToBool(&trigger->received), 0);
  EXPECT_EQ(trigger->received.type, ComValue_Type_BOOL);
  EXPECT_TRUE(Output(Local("2024-03-05 10:00:00")));
  MetricsDefinition_Work(d, m_Now);
  EXPECT_TRUE(Output(Local("2024-03-05 10:15:00")));

  // A slot overwritten from outside is put right by the next rebuild.
  ComValue wrong;
  ComValue_Clear(&wrong);
  ComValue_Parse("FLOAT(-1)", &wrong);
  uint64_t at = Local("2024-03-05 10:00:00");
  // Puts -1 into a finished slot as a marker. As long as it can be read, no rebuild has happened,
  // and once one has, the slot reads 14 again.
  ASSERT_GE(TimeSeries_SetValue(d->output, &at, &wrong, 1), 0);

  // A new edge within the poll interval of the accepted one is ignored.
  FilesLoggedLines().clear();
  ASSERT_EQ(VirtualPoint_ReceivedValue(trigger, &on), 0);
  m_Clock.SetWallMS(Local("2024-03-05 10:31:30"));
  // The monotonic time moves by one whole poll interval, so the run is not skipped, while the wall
  // time is only 30 seconds past the accepted edge. The edge is therefore seen and then dropped by
  // the debounce.
  m_Now += 60000;
  MetricsDefinition_Work(d, m_Now);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "trigger edge ignored (within debounce window)"));
  // Staying true is no new edge.
  WorkAt(Local("2024-03-05 10:33:00"));
  double value = 0;
  ASSERT_TRUE(Output(Local("2024-03-05 10:00:00"), &value));
  EXPECT_DOUBLE_EQ(value, -1.0);

  // Released and raised again: accepted, the slot is recomputed.
  ComValue off;
  ComValue_Clear(&off);
  ComValue_Parse("BOOL(False)", &off);
  VirtualPoint_ReceivedValue(trigger, &off);
  // This run in between is needed: an edge is found by comparing the trigger with its value at the
  // run before, so a release that no run has seen would go unnoticed.
  WorkAt(Local("2024-03-05 10:34:00"));
  VirtualPoint_ReceivedValue(trigger, &on);
  WorkAt(Local("2024-03-05 10:35:00"));
  ASSERT_TRUE(Output(Local("2024-03-05 10:00:00"), &value));
  EXPECT_DOUBLE_EQ(value, 14.0);
}

TEST_F(MetricsDefinitionTest, SourceWithoutTimeSeriesKeepsTheMetricInSetup)
{
  MetricsDefinition* d = Load(Document("", "sum(e)", "plain"));
  // The second run shows that the setup is tried again each time and warns again, rather than
  // failing for good after the first attempt.
  for (int run = 0; run < 2; run++)
  {
    FilesLoggedLines().clear();
    WorkAt(Local("2024-03-05 10:20:00") + (uint64_t)run * kMinute);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Source[0] '" + Address("plain") + "' has no TimeSeries log"));
    EXPECT_EQ(d->resumed, 0);
  }
  // The output is open all the same, so that its stored slots can be shown.
  EXPECT_NE(d->output, nullptr);
  Load(Document("", "sum(e)", "missing"));
  WorkAt(Local("2024-03-05 10:30:00"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Source[0] '" + Address("missing") + "' not found (err=-2)"));

  // A series named by its uuid that nobody has created yet is waited for.
  json_t* document = Parse(std::string("{\"id\":\"") + kMetric +
                           "\",\"sources\":[{\"id\":\"e\",\"source\":\"0f0f0f0f-0000-4000-8000-000000000f0f\"},"
                           "{\"id\":\"n\"}],\"expression\":\"sum(e)\"}");
  MetricsDefinition_DisposePtr(&m_Definition);
  // Goes around Load, so no live or trigger point is linked to this record.
  ASSERT_EQ(MetricsDefinition_InitializePtr(document, &m_Definition), 0);
  json_decref(document);
  WorkAt(Local("2024-03-05 10:40:00"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "not created yet (upstream writer pending); will retry"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Source[1] has no address"));
  EXPECT_EQ(m_Definition->resumed, 0);
}

TEST_F(MetricsDefinitionTest, DailyMetricStoresAtLocalMidnightInAnHourlySeries)
{
  // Summer time starts on 31 March: that day has 23 hours.
  m_Clock.SetWallMS(Local("2024-03-30 00:00:00"));
  // The loop steps through absolute time, so the skipped hour of 31 March leaves neither a gap nor
  // a double reading. Each value is the number of hours passed since 30 March 00:00, which makes a
  // day's delta equal to its length in hours.
  for (uint64_t t = Local("2024-03-30 00:00:00"); t <= Local("2024-04-01 06:00:00"); t += 60 * kMinute)
    Sample("energy", t, (double)((t - Local("2024-03-30 00:00:00")) / (60 * kMinute)));
  MetricsDefinition* d = Load(Document("\"interval\":\"daily\",\"startTime\":\"2024-03-30\"", "delta(e)"));
  WorkAt(Local("2024-03-31 12:00:00"));
  // Days of 23, 24 or 25 hours do not fit a grid of 24 hours, but local midnight falls on a full
  // hour in this zone, so an hourly series can hold each day at its exact start.
  EXPECT_EQ(d->output->interval, 3600000u);
  double value = 0;
  ASSERT_TRUE(Output(Local("2024-03-30 00:00:00"), &value));
  EXPECT_DOUBLE_EQ(value, 24.0);
  // The live point shows the day so far: midnight to 12:00 local is 11 hours on this day.
  EXPECT_DOUBLE_EQ(Live(), 11.0);
  WorkAt(Local("2024-04-01 00:30:00"));
  // The reading is 47 at midnight of 1 April and 24 at midnight of 31 March, so the delta is 23.
  // Slots of a fixed 24 hours would end an hour late and give 24.
  ASSERT_TRUE(Output(Local("2024-03-31 00:00:00"), &value));
  EXPECT_DOUBLE_EQ(value, 23.0);
}

TEST_F(MetricsDefinitionTest, IntegerOutputSaturatesInTheStoredSeries)
{
  // At 1000 a minute the slot's delta is 15000, far above what UINT8 can hold. The range ends at
  // 10:16 so that the reading at 10:15, which closes the slot, is included.
  Meter(Local("2024-03-05 10:00:00"), Local("2024-03-05 10:16:00"), 0, 1000);
  MetricsDefinition* d =
    Load(Document("\"startTime\":\"2024-03-05 10:00\",\"output\":{\"type\":\"UINT8\",\"unit\":\"Wh\"}"));
  WorkAt(Local("2024-03-05 10:15:00"));
  ASSERT_NE(d->output, nullptr);
  EXPECT_EQ(d->output->type, ComValue_Type_UI8);
  EXPECT_STREQ(d->output->unit, "Wh");
  double value = 0;
  ASSERT_TRUE(Output(Local("2024-03-05 10:00:00"), &value));
  EXPECT_EQ(value, 255.0);
  // The live point keeps the float itself.
  EXPECT_DOUBLE_EQ(Live(), 15000.0);
}

TEST_F(MetricsDefinitionTest, ViewsListTheNewestStoredSlots)
{
  // No temperature between 10:00 and 10:15: that slot is left empty.
  for (uint64_t t = Local("2024-03-05 09:00:00"); t < Local("2024-03-05 10:31:00"); t += kMinute)
    if (t < Local("2024-03-05 10:00:00") || t >= Local("2024-03-05 10:15:00"))
      Sample("temp", t, (double)((t - Local("2024-03-05 09:00:00")) / kMinute));
  MetricsDefinition* d = Load(Document("\"name\":\"E\",\"startTime\":\"2024-03-05 09:00\"", "last(t)"));
  WorkAt(Local("2024-03-05 10:31:00"));
  // Six slots have ended by 10:31, and the empty one at 10:00 takes a run of its own to be given
  // up. The eight runs here and the one above are more than enough. The surplus ones do nothing,
  // since nextRun then lies beyond m_Now.
  for (int i = 0; i < 8; i++)
    MetricsDefinition_Work(d, m_Now);
  ASSERT_TRUE(Output(Local("2024-03-05 10:15:00")));
  ASSERT_FALSE(Output(Local("2024-03-05 10:00:00")));

  json_t* summary = MetricsDefinition_ToSummaryJSON(d);
  EXPECT_EQ(json_integer_value(json_object_get(summary, "interval")), 900000);
  EXPECT_STREQ(json_string_value(json_object_get(summary, "name")), "E");
  EXPECT_TRUE(json_is_true(json_object_get(summary, "enabled")));
  EXPECT_EQ((uint64_t)json_integer_value(json_object_get(summary, "lastTime")), Local("2024-03-05 10:15:00"));
  // The value is the reading at 10:29, the last one inside the 10:15 slot, 89 minutes after 09:00.
  EXPECT_DOUBLE_EQ(json_real_value(json_object_get(summary, "lastValue")), 89.0);
  json_decref(summary);

  json_t* details = MetricsDefinition_ToDetailsJSON(d, 3);
  // The details refer to the definition's own document, not a copy, so changing one would change
  // the other.
  EXPECT_EQ(json_object_get(details, "definition"), d->document);
  json_t* history = json_object_get(details, "history");
  ASSERT_EQ(json_array_size(history), 3u);
  // The limit counts stored slots and not intervals: the gap at 10:00 is passed over and the three
  // entries reach back to 09:30. A limit of 0 leaves the history member out instead of giving an
  // empty array.
  const char* times[] = {"2024-03-05 10:15:00", "2024-03-05 09:45:00", "2024-03-05 09:30:00"};
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ((uint64_t)json_integer_value(json_object_get(json_array_get(history, i), "time")), Local(times[i]));
  json_decref(details);
  details = MetricsDefinition_ToDetailsJSON(d, 0);
  EXPECT_EQ(json_object_get(details, "history"), nullptr);
  json_decref(details);
}

} // namespace
