// Report definitions over real series files in a temporary working directory: the document's
// defaults and refusals, the snapshot of a period with its rows' states and values, the lookup of a
// report's newest snapshot by id, and the period walk: the sources it waits for, the boundary plus
// offset that restarts it, the past snapshots it rewrites or leaves "closed", and the trigger point.
#include "Libs/Folder.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/Report/ReportSupport.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace pointstacks;
using namespace reportsupport;

namespace
{

constexpr char kDevice[] = "d4d4d4d4-0000-4000-8000-00000000d4d4";
// Lower case, as the output folder is named. It contains letters, so the lookup test can
// upper-case it and get a different text for the same id.
constexpr char kReport[] = "3f2e1d0c-5b4a-4c3d-8e2f-1a2b3c4d5e6f";
constexpr char kHeat[] = "11111111-2222-4333-8444-555555555555";
constexpr char kFlow[] = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// A report over the series "heat" (h) and "flow" (f); members as given.
std::string Report(const std::string& members, const std::string& columns = "")
{
  // The default columns read only "h". Source "f" is declared but unread, which the tests on
  // incomplete rows depend on. The second column has no unit.
  std::string cols = !columns.empty() ? columns
                                      : R"J([{"id":"avg","label":"Average","unit":"kW","expression":"avg(h)"},)J"
                                        R"J({"id":"n","label":"Samples","expression":"count(h)"}])J";
  // The members are appended as raw JSON after the columns, so the caller writes them without a
  // leading comma, as in "periods":3.
  std::string text = std::string("{\"id\":\"") + kReport + "\",\"sources\":[{\"id\":\"h\",\"ts\":\"" + kHeat +
                     "\"},{\"id\":\"f\",\"ts\":\"" + kFlow + "\"}],\"columns\":" + cols;
  if (!members.empty())
    text += "," + members;
  return text + "}";
}

// Holds one report at a time and runs it against two separate times: m_Clock sets the wall clock
// that decides which period is due, and m_Now is the task's own time, moved on by Work. A test
// that wants a later day has to set the wall clock itself.
class ReportDefinitionTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    DateTimeMS_SetTimezoneApplied(1);
    // The flag is global to the process, so its old value is kept and put back in TearDown;
    // otherwise it would leak into other tests.
    m_WasSet = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    // Five seconds into March: the current month has begun but has no samples, and the generation
    // time can be told from the period's start.
    m_Clock.SetWallMS(Local("2024-03-01 00:00:05"));
    // The two points a report uses: "trigger" is read to restart the walk, "generated" receives
    // the time of the last snapshot. Tests that need them attach them to the report by hand.
    ASSERT_NE(Device(kDevice, R"J([{"name":"trigger","type":9,"value":"BOOL(0)"},
                                   {"name":"generated","direction":1,"type":4,"value":"UI64(0)"}])J"),
              nullptr);
  }

  void TearDown() override
  {
    // The report holds plain pointers to series and points it was handed, so it goes before the
    // base fixture tears down its state.
    ReportDefinition_DisposePtr(&m_Report);
    g_SystemTimeMS_IsSet = m_WasSet;
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // Looks the point up by device id and name. Returns null after a failed check, so the caller's
  // next use of it may crash the test.
  static VirtualPoint* Point(const char* name)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualManager_GetPoint((std::string(kDevice) + "." + name).c_str(), &point), 0) << name;
    return point;
  }

  // -100 when the text is no JSON.
  static int32_t Refusal(const std::string& text)
  {
    json_error_t error;
    json_t* document = json_loads(text.c_str(), 0, &error);
    if (document == nullptr)
      return -100;
    ReportDefinition* report = nullptr;
    int32_t rc = ReportDefinition_InitializePtr(document, &report);
    // A loaded report holds its own reference to the document, hence 2. A refused load must have
    // given back any it took, hence 1.
    EXPECT_EQ(document->refcount, rc == 0 ? 2u : 1u) << text;
    ReportDefinition_DisposePtr(&report);
    json_decref(document);
    return rc;
  }

  ReportDefinition* Load(const std::string& text)
  {
    // Disposes of the previous report first, so a pointer from an earlier Load is dangling after
    // this one.
    ReportDefinition_DisposePtr(&m_Report);
    json_t* document = Parse(text);
    EXPECT_EQ(ReportDefinition_InitializePtr(document, &m_Report), 0) << text;
    // Drops the test's reference; from here the report alone keeps the document alive.
    json_decref(document);
    return m_Report;
  }

  // Both series from 1 January, complete through February; March as given.
  void Sources(uint64_t marchUntil)
  {
    // Every heat sample is 2 and every flow sample is 1, so averages are known in advance and a
    // mix-up of the two sources shows. The filling stops before marchUntil: with 1 March 00:00 the
    // month has no sample.
    m_Heat = HourlySeries(kHeat, Local("2024-01-01 00:00:00"));
    m_Flow = HourlySeries(kFlow, Local("2024-01-01 00:00:00"));
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_NE(m_Heat, nullptr);
    ASSERT_NE(m_Flow, nullptr);
    Hourly(m_Heat, Local("2024-01-01 00:00:00"), marchUntil, 2.0f);
    Hourly(m_Flow, Local("2024-01-01 00:00:00"), marchUntil, 1.0f);
  }

  // The stamp is the local start of the period with dashes for the colons. The path is relative:
  // ReadFileText and WriteFileText take it as it is, while LoadJSON and std::filesystem calls need
  // PathOf around it.
  std::string SnapshotFile(const char* stamp) const
  {
    return std::string("reports/output/") + kReport + "/" + stamp + ".json";
  }

  // The caller owns the result and releases it with json_decref.
  json_t* Snapshot(const char* stamp) const { return LoadJSON(PathOf(SnapshotFile(stamp))); }

  // Names of everything in the report's output folder, so a stray temporary file would also make
  // an exact comparison fail.
  std::vector<std::string> Snapshots() const
  {
    std::vector<std::string> names;
    std::string folder = PathOf(std::string("reports/output/") + kReport);
    // A folder that was never created means no snapshots; directory_iterator would throw on it.
    if (std::filesystem::exists(folder))
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The directory order is unspecified. With this name format, sorting by text is sorting by
    // date, so back() is the newest.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Passes of the task, 10 ms apart.
  void Work(int passes)
  {
    // m_Now carries on from one call to the next. Ten passes cover just 100 ms and leave the wall
    // clock where it was set.
    for (int i = 0; i < passes; i++)
    {
      ReportDefinition_Work(m_Report, m_Now);
      m_Now += 10;
    }
  }

  // The rows' states joined by commas in file order, oldest period first, such as "closed,open".
  static std::string States(const json_t* snapshot)
  {
    std::string states;
    size_t i;
    json_t* row;
    json_array_foreach(json_object_get(snapshot, "rows"), i, row)
      states += (states.empty() ? "" : ",") + Text(row, "state");
    return states;
  }

  // As a member it is in force before SetUp first calls Local, and it lasts until after TearDown.
  ScopedTZ m_TZ{s_CET};
  ReportDefinition* m_Report = nullptr;
  TimeSeries* m_Heat = nullptr;
  TimeSeries* m_Flow = nullptr;
  uint8_t m_WasSet = 0;
};

// ---------------------------------------------------------------------------------------------
// The document

TEST_F(ReportDefinitionTest, RefusalsCarryTheirCodeAndLeaveNothingAllocated)
{
  // Fragments for documents that stop at a chosen stage. The checks run in order and the first one
  // that fails gives the code: a document with only a name also lacks sources, yet gets -2 for its
  // id.
  const std::string sources = std::string(R"("sources":[{"id":"h","ts":")") + kHeat + "\"}]";
  const std::string id = std::string("\"id\":\"") + kReport + "\"";
  struct
  {
    std::string text;
    int32_t want;
  } cases[] = {
      {"{\"name\":\"x\"}", -2},
      {"{\"id\":5}", -2},
      {"{\"id\":\"not-a-uuid\"}", -3},
      {Report("\"interval\":\"fortnightly\""), -4},
      {Report("\"interval\":[1]"), -4},
      {Report("\"interval\":0"), -5},
      {"{" + id + ",\"columns\":[{\"expression\":\"avg(h)\"}]}", -6},
      {"{" + id + ",\"sources\":{},\"columns\":[{\"expression\":\"avg(h)\"}]}", -6},
      {"{" + id + ",\"sources\":[],\"columns\":[{\"expression\":\"avg(h)\"}]}", -7},
      {"{" + id + "," + sources + "}", -9},
      {"{" + id + "," + sources + ",\"columns\":[]}", -10},
      {"{" + id + "," + sources + ",\"columns\":[{\"id\":\"a\"}]}", -12},
      {"{" + id + "," + sources + ",\"columns\":[{\"expression\":\"\"}]}", -12},
      {"{" + id + "," + sources + ",\"columns\":[7]}", -12},
      // A later column that reads an unknown source fails the load too.
      {"{" + id + "," + sources + ",\"columns\":[{\"expression\":\"avg(h)\"},{\"expression\":\"avg(zz)\"}]}", -12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Refusal(c.text), c.want) << c.text;
  // The log has to name the culprit too: the rejected id, or the column by its index from 0.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "ReportDefinition: Invalid id 'not-a-uuid'"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "'(unnamed)': Column[0] missing expression"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "'(unnamed)': Failed to parse column[1] expression \"avg(zz)\""));
}

TEST_F(ReportDefinitionTest, DefaultsClampsAndAFlooredStartTimeWrittenBack)
{
  // Periods are held within 1 to 1000, so 0 becomes 1 and 5000 becomes 1000. The text "7" is not
  // read as a number and leaves the default of 12. A numeric interval is a fixed length in
  // milliseconds, here 15 minutes.
  struct
  {
    std::string members;
    int32_t kind;
    int32_t periods;
  } cases[] = {
      {"", CalendarInterval_Kind_Monthly, 12},
      {"\"periods\":0", CalendarInterval_Kind_Monthly, 1},
      {"\"periods\":5000", CalendarInterval_Kind_Monthly, 1000},
      {"\"periods\":\"7\",\"interval\":\"daily\"", CalendarInterval_Kind_Daily, 12},
      {"\"periods\":3,\"interval\":900000", CalendarInterval_Kind_Fixed, 3},
  };
  for (const auto& c : cases)
  {
    ReportDefinition* report = Load(Report(c.members));
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->interval.kind, c.kind) << c.members;
    EXPECT_EQ(report->periods, c.periods) << c.members;
    // A missing name gets this placeholder, while an empty one, as in the report below, is kept
    // empty.
    EXPECT_STREQ(report->name, "(unnamed)");
    EXPECT_EQ(report->enabled, 1);
    EXPECT_EQ(report->startTime, 0u);
  }

  ReportDefinition* report =
    Load(Report("\"name\":\"\",\"enabled\":0,\"startTime\":\"2024-02-15 10:30\",\"scheduleOffsetMs\":300000"));
  EXPECT_STREQ(report->name, "");
  EXPECT_EQ(report->enabled, 0);
  // With the default monthly interval, 15 February 10:30 goes back to the start of its month. A
  // start inside a period would otherwise match no boundary.
  EXPECT_EQ(report->startTime, Local("2024-02-01 00:00:00"));
  EXPECT_EQ(report->scheduleOffsetMs, 300000u);
  // The document is changed as well, so a later save stores the floored date and the next load has
  // nothing left to floor.
  EXPECT_EQ(Text(report->document, "startTime"), "2024-02-01");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "ReportDefinition '': startTime floored to interval (" +
                                              std::to_string(Local("2024-02-15 10:30:00")) + " -> " +
                                              std::to_string(Local("2024-02-01 00:00:00")) + ")"));
  char name[160];
  // The empty name cannot serve in a point's path, so the id takes its place. The report named
  // "Heat" further down uses its name instead.
  ReportDefinition_TriggerPointName(report, name, sizeof name);
  EXPECT_EQ(std::string(name), std::string("reports/") + kReport + "/trigger");

  // Saved whole, two tabs a level, with the members this module does not know.
  report = Load(Report("\"name\":\"Heat\",\"owner\":{\"team\":\"ops\"}"));
  ASSERT_EQ(ReportDefinition_Save(report), 0);
  // The file is named by the id even though this report has a name, so renaming a report does not
  // move its file.
  std::string saved = ReadFileText(std::string("reports/") + kReport + ".json");
  // "owner" means nothing to this module and must survive the round trip. It sits one level deep
  // at two tabs, its content at four.
  EXPECT_NE(saved.find("\n\t\t\"owner\": {\n\t\t\t\t\"team\": \"ops\""), std::string::npos) << saved;
  ReportDefinition_LastGeneratedPointName(report, name, sizeof name);
  EXPECT_STREQ(name, "reports/Heat/lastGenerated");
}

// ---------------------------------------------------------------------------------------------
// Snapshots

TEST_F(ReportDefinitionTest, AMonthlySnapshotHasClosedPastRowsAnOpenCurrentRowAndItsFileName)
{
  Sources(Local("2024-03-01 00:00:00"));
  ReportDefinition* report = Load(Report("\"name\":\"Heat\",\"periods\":3"));
  // The series are attached by hand because this test calls the generation directly. In the walk
  // tests, ReportDefinition_Work finds them through their "ts".
  report->sources[0].series = m_Heat;
  report->sources[1].series = m_Flow;
  report->lastGeneratedPoint = Point("generated");

  ASSERT_EQ(ReportDefinition_GenerateBoundary(report, Local("2024-03-01 00:00:00")), 0);
  EXPECT_EQ(Snapshots(), std::vector<std::string>{"2024-03-01_00-00-00.json"});
  json_t* snapshot = Snapshot("2024-03-01_00-00-00");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(Text(snapshot, "generated"), "2024-03-01 00:00:05");
  EXPECT_EQ(Text(snapshot, "interval"), "monthly");
  EXPECT_EQ(json_integer_value(json_object_get(snapshot, "periods")), 3);
  // A report without a start time leaves the member out instead of writing a zero or an empty
  // text.
  EXPECT_EQ(json_object_get(snapshot, "startTime"), nullptr);
  // Three periods are the one that begins at the boundary and the two before it: January, February
  // and March.
  EXPECT_EQ(States(snapshot), "closed,closed,open");
  EXPECT_EQ(Text(snapshot, "state"), "open");
  json_t* columns = json_object_get(snapshot, "columns");
  EXPECT_EQ(Text(json_array_get(columns, 1), "unit"), "");
  EXPECT_EQ(Text(json_array_get(columns, 0), "label"), "Average");

  json_t* january = json_array_get(json_object_get(snapshot, "rows"), 0);
  json_t* period = json_object_get(january, "period");
  EXPECT_EQ(Text(period, "start"), "2024-01-01 00:00:00");
  EXPECT_EQ(Text(period, "end"), "2024-02-01 00:00:00");
  json_t* values = json_object_get(january, "values");
  EXPECT_NEAR(json_real_value(json_array_get(values, 0)), 2.0, 1e-6);
  // 31 days x 24 hourly samples.
  EXPECT_NEAR(json_real_value(json_array_get(values, 1)), 744.0, 1e-6);
  // The running month has no sample yet: no average, but a count of 0.
  json_t* march = json_object_get(json_array_get(json_object_get(snapshot, "rows"), 2), "values");
  EXPECT_TRUE(json_is_null(json_array_get(march, 0)));
  EXPECT_NEAR(json_real_value(json_array_get(march, 1)), 0.0, 1e-6);
  json_decref(snapshot);

  // The members in the file's own order, indented two tabs a level.
  std::string text = ReadFileText(SnapshotFile("2024-03-01_00-00-00"));
  std::vector<size_t> at;
  // The line break with exactly two tabs restricts the search to top-level members; the "id" of a
  // column lies deeper and does not match.
  for (const char* key : {"\"id\"", "\"name\"", "\"generated\"", "\"interval\"", "\"periods\"", "\"columns\"",
                          "\"rows\"", "\"state\": \"open\""})
    at.push_back(text.find(std::string("\n\t\t") + key));
  // Checked before the order: a key that is not found gives npos, the largest value, and at the
  // end of the list it would still count as sorted.
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_NE(at[i], std::string::npos) << i << text.substr(0, 300);
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  // The wall clock at generation, five seconds after the boundary, and not the boundary itself.
  // The same number goes to the attached point in milliseconds.
  EXPECT_EQ(report->lastGenerated, Local("2024-03-01 00:00:05"));
  ComValue value;
  VirtualPoint_PeekValue(Point("generated"), &value);
  EXPECT_EQ(value.type, ComValue_Type_UI64);
  EXPECT_EQ(value.value.u64, Local("2024-03-01 00:00:05"));
}

TEST_F(ReportDefinitionTest, AStartTimeDropsEarlierRowsAndAGapOrAMissingSeriesMakesRowsIncomplete)
{
  Sources(Local("2024-03-01 00:00:00"));
  // Three periods back from March would begin in January; the start time cuts that row off instead
  // of showing it empty.
  ReportDefinition* report = Load(Report("\"periods\":3,\"startTime\":\"2024-02-01\""));
  report->sources[0].series = m_Heat;
  report->sources[1].series = m_Flow;
  // Boundary and current time are both arguments, so this test decides what is "now" without
  // moving the clock. The result belongs to the caller.
  json_t* snapshot = ReportDefinition_BuildSnapshot(report, Local("2024-03-01 00:00:00"), Local("2024-03-01 00:00:05"));
  EXPECT_EQ(States(snapshot), "closed,open");
  EXPECT_EQ(Text(snapshot, "startTime"), "2024-02-01");
  json_decref(snapshot);

  // A February hour missing from the heat series: that row is incomplete, and so is the whole.
  ReportDefinition* gap = Load(Report("\"periods\":2"));
  TimeSeries* holed = HourlySeries("99999999-8888-4777-8666-555555555555", Local("2024-01-01 00:00:00"));
  // The two fills leave out the hour from 00:00 to 01:00 on 10 February, so 695 of the month's 696
  // samples exist. A single missing one is enough.
  Hourly(holed, Local("2024-02-01 00:00:00"), Local("2024-02-10 00:00:00"), 1.0f);
  Hourly(holed, Local("2024-02-10 01:00:00"), Local("2024-03-01 00:00:00"), 1.0f);
  // The series has another id than the source's "ts"; the attached pointer is what the snapshot
  // reads.
  gap->sources[0].series = holed;
  gap->sources[1].series = m_Flow;
  snapshot = ReportDefinition_BuildSnapshot(gap, Local("2024-03-01 00:00:00"), Local("2024-03-05 00:00:00"));
  EXPECT_EQ(States(snapshot), "incomplete,open");
  // "incomplete" outranks "open" for the whole snapshot, although its last row is still running.
  EXPECT_EQ(Text(snapshot, "state"), "incomplete");
  json_decref(snapshot);

  // A read source without a series is incomplete; the unread one ("f") does not matter.
  gap->sources[0].series = m_Heat;
  gap->sources[1].series = nullptr;
  // "Now" is the end of March, so that row can no longer be open and is judged by its samples.
  snapshot = ReportDefinition_BuildSnapshot(gap, Local("2024-03-01 00:00:00"), Local("2024-04-01 00:00:00"));
  EXPECT_EQ(Text(snapshot, "state"), "incomplete"); // March has no samples
  EXPECT_EQ(States(snapshot), "closed,incomplete");
  gap->sources[0].series = nullptr;
  json_decref(snapshot);
  // A read source without a series does not fail the build: the snapshot still comes, with every
  // row incomplete.
  snapshot = ReportDefinition_BuildSnapshot(gap, Local("2024-03-01 00:00:00"), Local("2024-04-01 00:00:00"));
  EXPECT_EQ(States(snapshot), "incomplete,incomplete");
  json_decref(snapshot);
}

TEST_F(ReportDefinitionTest, TheNewestSnapshotIsLookedUpOnlyForAUuidAndByGreatestName)
{
  std::string folder = std::string("reports/output/") + kReport;
  char path[256];
  // Anything that is not a complete uuid gets -1 before a path is built from it, including a valid
  // id followed by "/..". The last entry is a proper uuid without an output folder, which gives
  // -3.
  struct
  {
    const char* id;
    int32_t want;
  } refused[] = {
      {"", -1},
      {"..", -1},
      {"../../virtual", -1},
      {"3f2e1d0c-5b4a-4c3d-8e2f-1a2b3c4d5e6f/..", -1},
      {"3f2e1d0c-5b4a-4c3d-8e2f-1a2b3c4d5e6", -1},
      {kFlow, -3},
  };
  for (const auto& c : refused)
    EXPECT_EQ(ReportDefinition_LatestOutputPathForId(c.id, path, sizeof path), c.want) << c.id;
  EXPECT_EQ(ReportDefinition_LatestOutputPathForId(nullptr, path, sizeof path), -1);
  EXPECT_EQ(ReportDefinition_LatestOutputPathForId(kReport, nullptr, 10), -1);

  // Three names greater than any real snapshot, none of which may be taken: a directory ending in
  // .json, a file with another extension, and a temporary file. The folder exists but offers no
  // snapshot, hence -4 and not -3.
  std::filesystem::create_directories(PathOf(folder + "/2099-01-01_00-00-00.json"));
  WriteFileText(folder + "/2100-01-01_00-00-00.txt", "x");
  WriteFileText(folder + "/2100-01-01_00-00-00.json.tmp", ""); // one still being written
  EXPECT_EQ(ReportDefinition_LatestOutputPathForId(kReport, path, sizeof path), -4);
  // Written out of date order, December 2023 last, so picking by time of writing would give
  // another file than picking by name.
  WriteFileText(folder + "/2024-02-01_00-00-00.json", "{}");
  WriteFileText(folder + "/2024-03-01_00-00-00.json", "{}");
  WriteFileText(folder + "/2023-12-01_00-00-00.json", "{}");
  ASSERT_EQ(ReportDefinition_LatestOutputPathForId(kReport, path, sizeof path), 0);
  EXPECT_EQ(std::string(path), folder + "/2024-03-01_00-00-00.json");
  // The folder is named by the lower-case text, whatever case the caller's id is in.
  std::string upper = kReport;
  for (char& c : upper)
    c = (char)toupper((unsigned char)c);
  ASSERT_EQ(ReportDefinition_LatestOutputPathForId(upper.c_str(), path, sizeof path), 0);
  EXPECT_EQ(std::string(path), folder + "/2024-03-01_00-00-00.json");

  ReportDefinition* report = Load(Report(""));
  // Removes the folder with all it holds, including the directory and the files that are no
  // snapshots.
  ASSERT_EQ(ReportDefinition_DeleteOutput(report), 0);
  EXPECT_FALSE(std::filesystem::exists(PathOf(folder)));
}

// ---------------------------------------------------------------------------------------------
// The walk

TEST_F(ReportDefinitionTest, WithoutAStartTimeEachBoundaryPlusOffsetRewritesOnlyTheCurrentPeriod)
{
  m_Clock.SetWallMS(Local("2024-03-05 12:00:00"));
  Sources(Local("2024-03-05 12:00:00"));
  // 300000 ms are five minutes, so the period that begins at midnight is written at 00:05, which
  // leaves the sources time for their last samples.
  Load(Report("\"interval\":\"daily\",\"periods\":2,\"scheduleOffsetMs\":300000"));
  Work(5);
  // Two periods mean two rows in one file, not two files.
  EXPECT_EQ(Snapshots(), std::vector<std::string>{"2024-03-05_00-00-00.json"});
  EXPECT_TRUE(m_Report->walkDone);

  // Resting until the next midnight plus five minutes.
  Hourly(m_Heat, Local("2024-03-05 12:00:00"), Local("2024-03-06 00:00:00"), 2.0f);
  Hourly(m_Flow, Local("2024-03-05 12:00:00"), Local("2024-03-06 00:00:00"), 1.0f);
  // One second before midnight plus offset: the boundary has passed, but the snapshot must not
  // appear yet.
  m_Clock.SetWallMS(Local("2024-03-06 00:04:59"));
  m_Now += 5000;
  Work(5);
  EXPECT_EQ(Snapshots().size(), 1u);
  m_Clock.SetWallMS(Local("2024-03-06 00:05:00"));
  Work(5);
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{"2024-03-05_00-00-00.json", "2024-03-06_00-00-00.json"}));
  // The day before keeps the state it was written with.
  json_t* before = Snapshot("2024-03-05_00-00-00");
  // By now 5 March is over and its samples are there, but without a start time the walk does not
  // go back to earlier files. Its closed row appears in the new day's snapshot instead.
  EXPECT_EQ(Text(before, "state"), "open");
  json_decref(before);
  json_t* today = Snapshot("2024-03-06_00-00-00");
  EXPECT_EQ(States(today), "closed,open");
  json_decref(today);
  // The boundary is kept without the offset: midnight, although the work starts at 00:05.
  EXPECT_EQ(m_Report->dueBoundary, Local("2024-03-07 00:00:00"));

  // A clock that jumps ahead by a year restarts once, at the boundary after the jump.
  m_Clock.SetWallMS(Local("2025-03-06 10:00:00"));
  m_Now += 5000;
  Work(3);
  // The next boundary is worked out from the clock, not by stepping from the old one. Stepping
  // would have written a snapshot for each of the days skipped; here one file is added.
  EXPECT_EQ(m_Report->dueBoundary, Local("2025-03-07 00:00:00"));
  EXPECT_EQ(Snapshots().back(), "2025-03-06_00-00-00.json");
  EXPECT_EQ(Snapshots().size(), 3u);
}

TEST_F(ReportDefinitionTest, AStartTimeWalkWritesOnePeriodAPassAndKeepsClosedSnapshotsOnLaterWalks)
{
  m_Clock.SetWallMS(Local("2024-03-13 12:00:00"));
  Sources(Local("2024-03-13 12:00:00"));
  Load(Report("\"interval\":\"daily\",\"periods\":1,\"startTime\":\"2024-03-01\""));

  // One snapshot per pass while the cursor moves: 1 to 13 March.
  for (size_t written = 1; written <= 13; written++)
  {
    // A pass writes at most one snapshot, which keeps a long refill from holding up the task. The
    // count rises by exactly one each time.
    Work(1);
    EXPECT_EQ(Snapshots().size(), written);
  }
  Work(5);
  EXPECT_EQ(Snapshots().size(), 13u);
  EXPECT_TRUE(m_Report->walkDone);

  // Spoil one past snapshot, leave one "incomplete" and delete another: the next walk (a day
  // later) rewrites those three and the current one, and leaves the closed ones as they are.
  std::string closedBefore = ReadFileText(SnapshotFile("2024-03-02_00-00-00"));
  WriteFileText(SnapshotFile("2024-03-03_00-00-00"), "{not json");
  WriteFileText(SnapshotFile("2024-03-04_00-00-00"), "{\"state\":\"incomplete\"}");
  std::filesystem::remove(PathOf(SnapshotFile("2024-03-05_00-00-00")));
  // Completes 13 March, whose snapshot was written at noon as open, so the next walk can close it.
  Hourly(m_Heat, Local("2024-03-13 12:00:00"), Local("2024-03-14 01:00:00"), 2.0f);
  Hourly(m_Flow, Local("2024-03-13 12:00:00"), Local("2024-03-14 01:00:00"), 1.0f);
  m_Clock.SetWallMS(Local("2024-03-14 01:00:00"));
  m_Now += 2000;
  // More passes than the 14 periods need, so the walk certainly reaches its end.
  Work(20);
  // The 13 files, with the deleted one back in place, and the new one for 14 March.
  EXPECT_EQ(Snapshots().size(), 14u);
  EXPECT_EQ(ReadFileText(SnapshotFile("2024-03-02_00-00-00")), closedBefore);
  for (const char* stamp : {"2024-03-03_00-00-00", "2024-03-04_00-00-00", "2024-03-05_00-00-00",
                            "2024-03-13_00-00-00", "2024-03-14_00-00-00"})
  {
    json_t* snapshot = Snapshot(stamp);
    // The generation time tells a rewritten snapshot from one left alone. 13 March is among them
    // because "open" is not final: just "closed" spares a file.
    EXPECT_EQ(Text(snapshot, "generated"), "2024-03-14 01:00:00") << stamp;
    json_decref(snapshot);
  }
  json_t* yesterday = Snapshot("2024-03-13_00-00-00");
  EXPECT_EQ(Text(yesterday, "state"), "closed");
  json_decref(yesterday);
}

TEST_F(ReportDefinitionTest, AFutureStartTimeADisabledReportAndAnUnsetClockWriteNothing)
{
  Sources(Local("2024-03-01 00:00:00"));
  // Each case holds the report back for another reason: a start that lies ahead, the report
  // switched off, and a wall clock that has not been set.
  struct
  {
    std::string members;
    uint8_t clockSet;
  } cases[] = {
      {"\"startTime\":\"2024-05-01\"", 1},
      {"\"enabled\":false", 1},
      {"", 0},
  };
  for (const auto& c : cases)
  {
    g_SystemTimeMS_IsSet = c.clockSet;
    Load(Report(c.members));
    Work(5);
    EXPECT_TRUE(Snapshots().empty()) << c.members;
  }
  // This is the report of the last case. With the clock unset it does not even start, since no
  // period could be determined.
  EXPECT_TRUE(m_Report->initialized == 0);
  g_SystemTimeMS_IsSet = 1;
  Load(Report("\"startTime\":\"2024-05-01\""));
  Work(2);
  // A start time in the future ends the walk at once instead of leaving it searching pass after
  // pass.
  EXPECT_TRUE(m_Report->walkDone);
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(ReportDefinitionTest, ASeriesThatDoesNotExistYetHoldsTheReportBackAndIsLeftToItsWriter)
{
  // Only the heat series exists. The default columns never read flow, yet the report waits for
  // each declared source.
  m_Heat = HourlySeries(kHeat, Local("2024-01-01 00:00:00"));
  Load(Report(""));
  Work(5);
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_EQ(m_Report->initialized, 0);
  // The reader let go of the empty file, so the writer can still create the series.
  EXPECT_EQ(TimeSeriesRegistry_Find(kFlow, nullptr), 1);
  m_Flow = HourlySeries(kFlow, Local("2024-01-01 00:00:00"));
  ASSERT_NE(m_Flow, nullptr);
  // The waiting report picks the new series up by itself, without being loaded again.
  Work(2);
  EXPECT_EQ(m_Report->initialized, 1);
  // Neither series was filled here, yet the snapshot is written: the start waits for the series to
  // exist, not for their samples.
  EXPECT_EQ(Snapshots(), std::vector<std::string>{"2024-03-01_00-00-00.json"});

  // A source without "ts" is reported and keeps the report from starting.
  std::string noTs = Report("");
  // Cuts the "ts" member out of the second source: 7 characters up to the opening quote of its
  // value, 36 of uuid and the closing quote.
  noTs.replace(noTs.find(std::string(",\"ts\":\"") + kFlow + "\""), 7 + 36 + 1, "");
  Load(noTs);
  Work(1);
  EXPECT_EQ(m_Report->initialized, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "'(unnamed)': Source[1] has no ts UUID"));
}

TEST_F(ReportDefinitionTest, ATriggerEdgeRestartsTheWalkOnceWithinItsDebounceAndIsResetInPlace)
{
  m_Clock.SetWallMS(Local("2024-03-10 12:00:00"));
  Sources(Local("2024-03-10 12:00:00"));
  VirtualPoint* trigger = Point("trigger");
  // Puts a true value straight into the point's received value, as if someone had written to it.
  auto press = [&] {
    ComValue on;
    ComValue_Clear(&on);
    on.type = ComValue_Type_BOOL;
    on.value.boolean = 1;
    ComValue_GetSize(&on);
    trigger->received = on;
  };
  // Already true at the first work after loading: that is an edge.
  press();
  Load(Report("\"interval\":\"daily\",\"periods\":1,\"startTime\":\"2024-03-08\""));
  // Attached after loading and before the first pass, so that pass finds the point already true.
  m_Report->triggerPoint = trigger;
  Work(1);
  EXPECT_EQ(m_Report->lastTrigger, Local("2024-03-10 12:00:00"));
  // Taking the edge puts the point back to false, so the next press is a new edge without anyone
  // having to release it.
  EXPECT_FALSE(ComValue_ToBool(&trigger->received));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "ReportDefinition '(unnamed)': trigger rising edge — full refill from P(startTime)"));
  Work(10);
  ASSERT_TRUE(m_Report->walkDone);
  // The snapshots of 8, 9 and 10 March.
  EXPECT_EQ(Snapshots().size(), 3u);

  // 500 ms later a second edge is ignored; 1000 ms after the first one is taken and walks again.
  m_Clock.SetWallMS(Local("2024-03-10 12:00:00") + 500);
  press();
  Work(2);
  EXPECT_TRUE(m_Report->walkDone);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ReportDefinition '(unnamed)': trigger edge ignored (within debounce window)"));
  // An ignored edge is not reset, so the point stays true and has to be released before it can
  // rise again.
  EXPECT_TRUE(ComValue_ToBool(&trigger->received));
  // Removes a past snapshot so the restarted walk has something to restore. The count returns to 3
  // only if it begins at the start time again.
  std::filesystem::remove(PathOf(SnapshotFile("2024-03-08_00-00-00")));
  ComValue off;
  ComValue_Clear(&off);
  off.type = ComValue_Type_BOOL;
  ComValue_GetSize(&off);
  // Released by hand, with one pass to let the report see the false value; without that pass the
  // next press would not be a change.
  trigger->received = off;
  Work(1);
  // Exactly 1000 ms after the edge that was taken, which is enough. The time runs from that edge
  // and not from the ignored one, which is only 500 ms back.
  m_Clock.SetWallMS(Local("2024-03-10 12:00:01"));
  press();
  Work(1);
  // The walk has restarted and one pass cannot cover three periods, so it is still under way.
  EXPECT_FALSE(m_Report->walkDone);
  EXPECT_FALSE(ComValue_ToBool(&trigger->received));
  m_Now += 2000;
  Work(10);
  EXPECT_EQ(Snapshots().size(), 3u);
}

} // namespace
