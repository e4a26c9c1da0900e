// Schedules against their real files in a temporary working directory, on the controller's CET
// rule, with the wall and monotonic clocks driven through their seam: opening creates or loads the
// document, unusable files are refused and left alone, the evaluation switches the outputs, follows
// the current item and writes the event log, and settings and failed saves behave.
#include "Libs/wScheduleV2/wScheduleV2.h"

#include "FakeClock.h"
#include "TempDir.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <json-parser/json.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const char kId[] = "0a1b2c3d-0000-4000-8000-00000000a001";
const char kItemA[] = "11111111-0000-4000-8000-000000000001";
const char kItemB[] = "22222222-0000-4000-8000-000000000002";
const char kItemC[] = "33333333-0000-4000-8000-000000000003";

std::string WeeklyItem(const char* id, const char* window, const char* outputs)
{
  // window "08:00:00-10:00:00"
  std::string w(window);
  return std::string("{\"uuid\":\"") + id + "\",\"title\":\"T" + id[0] +
         "\",\"startDate\":\"2024-01-01\",\"outputs\":" + outputs +
         ",\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":[\"mon\"],\"time\":[{\"start\":\"" + w.substr(0, 8) +
         "\",\"end\":\"" + w.substr(9) + "\"}]}}";
}

std::string Document(const std::string& items, const char* id = kId, const char* extra = "")
{
  return std::string("{\"version\":2,\"uuid\":\"") + id +
         "\",\"name\":\"Stored\",\"outputs\":[\"Pump\",\"Fan\"]" + extra + ",\"items\":[" + items + "]}";
}

class ScheduleTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    ASSERT_EQ(Folder_Create("Schedules"), 0);
  }
  void TearDown() override
  {
    wScheduleV2_Dispose(m_Schedule);
    TempDirTest::TearDown();
  }

  int32_t Open(const char* id = kId, const char* name = "Heating")
  {
    char outputs[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1] = {"Pump", "Fan"};
    // A name that fills its 33 bytes without a terminator is still cut to 32 characters.
    memset(outputs[7], 'x', sizeof outputs[7]);
    return wScheduleV2_Initialize(nullptr, id, name, outputs, &m_Schedule);
  }

  // Wall time to a local moment, both clocks moved on by at least a second.
  void At(const char* local)
  {
    m_Clock.SetWallMS((uint64_t)LocalEpoch(local) * 1000);
    m_Clock.SetMonotonicMS(m_Clock.MonotonicMS() + 1000);
    wScheduleV2_Work(m_Schedule, m_Clock.MonotonicMS());
  }

  std::string File() const { return ReadFileText(std::string("Schedules/") + kId + ".json"); }
  std::vector<std::string> Events() const
  {
    std::vector<std::string> lines;
    std::string path = std::string("Schedules/") + kId + ".events";
    if (!std::filesystem::exists(PathOf(path)))
      return lines;
    std::istringstream in(ReadFileText(path));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  static std::string Line(int64_t seconds, const char* event, const char* item)
  {
    return "1," + std::to_string(seconds) + "," + event + "," + item + "\r";
  }

  ScopedTZ m_TZ{s_CET};
  FakeClock m_Clock{1714000000000u, 50000u};
  wScheduleV2* m_Schedule = nullptr;
};

} // namespace

TEST_F(ScheduleTest, OpeningWithoutAFileCreatesTheDocument)
{
  ASSERT_EQ(Open(), 0);
  EXPECT_STREQ(m_Schedule->id.text, kId);
  EXPECT_EQ(File(), std::string("{\"version\":2,\"uuid\":\"") + kId +
                      "\",\"name\":\"Heating\",\"value\":{\"enabled\":false,\"unit\":\"\",\"max\":0.0000,"
                      "\"min\":0.0000},\"outputs\":[\"Pump\",\"Fan\",\"\",\"\",\"\",\"\",\"\","
                      "\"" + std::string(32, 'x') + "\"],\"items\":[]}");
  EXPECT_EQ(m_Schedule->dirty, 0);
  EXPECT_EQ(m_Schedule->secondsToStart, -1);

  // A name with characters JSON must escape survives the round trip through the file.
  wScheduleV2_Dispose(m_Schedule);
  m_Schedule = nullptr;
  ASSERT_EQ(Open(kItemC, "Say \"hi\"\\\tnow"), 0);
  wScheduleV2_Dispose(m_Schedule);
  m_Schedule = nullptr;
  ASSERT_EQ(Open(kItemC, "other"), 0);
  EXPECT_STREQ(m_Schedule->name, "Say \"hi\"\\\tnow");

  // Without a valid uuid the schedule gets a random one and its file is named by it.
  wScheduleV2_Dispose(m_Schedule);
  m_Schedule = nullptr;
  ASSERT_EQ(Open("../../etc/passwd", nullptr), 0);
  EXPECT_EQ(uuid_Validate(m_Schedule->id.text), 1);
  EXPECT_STREQ(m_Schedule->name, "New schedule");
  EXPECT_TRUE(std::filesystem::exists(PathOf(std::string("Schedules/") + m_Schedule->id.text + ".json")));
}

TEST_F(ScheduleTest, TheStoredDocumentWinsButTheFileNameKeepsTheIdentity)
{
  const char* other = "99999999-0000-4000-8000-000000000009";
  WriteFileText(std::string("Schedules/") + kId + ".json",
                Document(WeeklyItem(kItemA, "08:00:00-10:00:00", "[\"Pump\"]") + ",{\"title\":\"no start\"}", other,
                         ",\"value\":{\"enabled\":true,\"unit\":\"\\u00b0C\",\"max\":30.5,\"min\":5}"));
  ASSERT_EQ(Open(), 0);
  EXPECT_STREQ(m_Schedule->id.text, kId);
  EXPECT_STREQ(m_Schedule->filePath, (std::string("Schedules/") + kId + ".json").c_str());
  EXPECT_STREQ(m_Schedule->name, "Stored");
  EXPECT_STREQ(m_Schedule->outputs[0].name, "Pump");
  EXPECT_STREQ(m_Schedule->outputs[1].name, "Fan");
  EXPECT_STREQ(m_Schedule->outputs[7].name, ""); // the file's outputs replace all eight
  EXPECT_EQ(m_Schedule->valueEnabled, 1);
  EXPECT_STREQ(m_Schedule->unit, "\xc2\xb0" "C");
  EXPECT_DOUBLE_EQ(m_Schedule->maximum, 30.5);
  EXPECT_DOUBLE_EQ(m_Schedule->minimum, 5.0);
  ASSERT_EQ(m_Schedule->items.count, 1); // the item without a start date is dropped

  // Rewritten at once: the right uuid, the value settings kept, the refused item gone.
  std::string file = File();
  EXPECT_NE(file.find(std::string("\"uuid\":\"") + kId + "\""), std::string::npos) << file;
  EXPECT_EQ(file.find(other), std::string::npos);
  EXPECT_NE(file.find("\"value\":{\"enabled\":true,\"unit\":\"\xc2\xb0" "C\",\"max\":30.5000,\"min\":5.0000}"),
            std::string::npos)
    << file;
  EXPECT_EQ(file.find("no start"), std::string::npos);

  // A clean file opened under its own name is read and not rewritten.
  wScheduleV2_Dispose(m_Schedule);
  m_Schedule = nullptr;
  WriteFileText(std::string("Schedules/") + kId + ".json", file + " ");
  ASSERT_EQ(Open(kId, "Stored"), 0);
  EXPECT_EQ(File(), file + " ");
}

// The document reader refuses a number whose integer digits pass 64 bits when a fraction follows,
// and knows no infinity: numbers that large are written in exponent form and an infinite one as 0,
// so that the schedule opens again from what it wrote.
TEST_F(ScheduleTest, HugeAndInfiniteNumbersStillOpenFromTheRewrittenFile)
{
  std::string item = WeeklyItem(kItemA, "08:00:00-10:00:00", "[\"Pump\"]");
  item.insert(item.size() - 1, ",\"value\":{\"enabled\":true,\"value\":1e999}");
  WriteFileText(std::string("Schedules/") + kId + ".json",
                Document(item, kId, ",\"value\":{\"enabled\":true,\"unit\":\"C\",\"max\":2.5e19,\"min\":-1e300}"));
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(wScheduleV2_Save(m_Schedule), 0);
  wScheduleV2_Dispose(m_Schedule);
  m_Schedule = nullptr;
  std::string file = File();
  EXPECT_NE(file.find("\"max\":2.5e+19,\"min\":-1.0000000000000001e+300}"), std::string::npos) << file;
  EXPECT_NE(file.find("\"value\": 0.0000}"), std::string::npos) << file;

  ASSERT_EQ(Open(), 0);
  EXPECT_DOUBLE_EQ(m_Schedule->maximum, 2.5e19);
  EXPECT_DOUBLE_EQ(m_Schedule->minimum, -1e300);
  ASSERT_EQ(m_Schedule->items.count, 1);
}

TEST_F(ScheduleTest, UnusableFilesAreRefusedAndLeftAsTheyAre)
{
  std::string path = std::string("Schedules/") + kId + ".json";
  struct
  {
    const char* what;
    std::string text; // empty with directory: a directory stands at the path
    bool directory;
    int32_t load;
  } cases[] = {
    {"not JSON", "{\"version\":2,", false, -3},
    {"a newer version", "{\"version\":3,\"name\":\"future\",\"items\":[]}", false, -5},
    {"empty", "", false, -4},
    {"cannot be read", "", true, -4},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(PathOf(path));
    if (c.directory)
      std::filesystem::create_directory(PathOf(path));
    else
      WriteFileText(path, c.text);
    EXPECT_EQ(Open(), -2);
    EXPECT_EQ(m_Schedule, nullptr);
    if (c.directory)
      EXPECT_TRUE(std::filesystem::is_directory(PathOf(path)));
    else
      EXPECT_EQ(ReadFileText(path), c.text);

    // The load result on its own tells the cases apart.
    wScheduleV2 probe{};
    probe.filePath = path.data();
    EXPECT_EQ(wScheduleV2_Load(&probe), c.load);
  }
  std::filesystem::remove_all(PathOf(path));
  wScheduleV2 probe{};
  probe.filePath = path.data();
  EXPECT_EQ(wScheduleV2_Load(&probe), -2);
}

TEST_F(ScheduleTest, EvaluationSwitchesOutputsFollowsTheCurrentItemAndLogsEvents)
{
  // 2024-05-06 is a Monday (summer time).
  WriteFileText(std::string("Schedules/") + kId + ".json",
                Document(WeeklyItem(kItemA, "08:00:00-10:00:00", "[\"Pump\"]") + "," +
                         WeeklyItem(kItemB, "09:00:00-11:00:00", "[\"Pump\",\"Nope\"]")));
  ASSERT_EQ(Open(), 0);
  std::string stored = File();

  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-05-06 07:59:58") * 1000);
  wScheduleV2_Work(m_Schedule, m_Clock.MonotonicMS()); // the first call only arms the throttle
  EXPECT_EQ(m_Schedule->secondsToStart, -1);

  At("2024-05-06 07:59:59");
  ASSERT_EQ(m_Schedule->hasCurrent, 1);
  EXPECT_STREQ(m_Schedule->currentItem->id.text, kItemA);
  EXPECT_EQ(m_Schedule->active, 0);
  EXPECT_EQ(m_Schedule->secondsToStart, 1);
  EXPECT_EQ(m_Schedule->secondsToEnd, 2 * 3600 + 1);
  EXPECT_EQ(m_Schedule->outputMask, 0);

  // Within the same second nothing is evaluated again.
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-05-06 08:00:00") * 1000);
  wScheduleV2_Work(m_Schedule, m_Clock.MonotonicMS() + 999);
  EXPECT_EQ(m_Schedule->active, 0);

  At("2024-05-06 08:00:00");
  EXPECT_EQ(m_Schedule->active, 1);
  EXPECT_EQ(m_Schedule->secondsToStart, 0);
  EXPECT_EQ(m_Schedule->outputMask, 0x01);

  // Both items on: only the named output exists, so only Pump is on.
  At("2024-05-06 09:30:00");
  EXPECT_EQ(m_Schedule->outputMask, 0x01);
  EXPECT_STREQ(m_Schedule->currentItem->id.text, kItemA);

  // A's occurrence ends: it moves to next Monday and B, running, becomes current.
  At("2024-05-06 10:00:00");
  EXPECT_STREQ(m_Schedule->currentItem->id.text, kItemB);
  EXPECT_EQ(m_Schedule->active, 1);
  EXPECT_EQ(m_Schedule->secondsToEnd, 3600);
  EXPECT_EQ(m_Schedule->outputMask, 0x01);

  At("2024-05-06 11:00:00");
  EXPECT_EQ(m_Schedule->outputMask, 0);
  EXPECT_EQ(m_Schedule->active, 0);
  // A was compared before B moved on; the next pass compares both next Mondays.
  At("2024-05-06 11:00:01");
  EXPECT_STREQ(m_Schedule->currentItem->id.text, kItemA);
  EXPECT_EQ(m_Schedule->secondsToStart, 7 * 86400 - 3 * 3600 - 1);

  std::vector<std::string> want = {
    Line(LocalEpoch("2024-05-06 08:00:00"), "itemActivated", kItemA),
    Line(LocalEpoch("2024-05-06 09:30:00"), "itemActivated", kItemB),
    Line(LocalEpoch("2024-05-06 10:00:00"), "itemUnactivated", kItemA),
    Line(LocalEpoch("2024-05-06 11:00:00"), "itemUnactivated", kItemB),
  };
  EXPECT_EQ(Events(), want);
  // Nothing changed in the document: the file was not rewritten.
  EXPECT_EQ(File(), stored);
}

TEST_F(ScheduleTest, AnEndedItemIsRemovedAndTheFileRewritten)
{
  std::string once = std::string("{\"uuid\":\"") + kItemC +
                     "\",\"startDate\":\"2024-05-06\",\"endDate\":\"2024-05-06\",\"outputs\":[\"Fan\"],"
                     "\"repeat\":{\"type\":\"once\",\"time\":{\"start\":\"08:00:00\",\"end\":\"09:00:00\"}}}";
  WriteFileText(std::string("Schedules/") + kId + ".json",
                Document(once + "," + WeeklyItem(kItemA, "12:00:00-13:00:00", "[\"Pump\"]")));
  ASSERT_EQ(Open(), 0);
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-05-06 08:30:00") * 1000);
  wScheduleV2_Work(m_Schedule, m_Clock.MonotonicMS());
  At("2024-05-06 08:30:00");
  EXPECT_EQ(m_Schedule->outputMask, 0x02);
  EXPECT_STREQ(m_Schedule->currentItem->id.text, kItemC);

  At("2024-05-06 09:00:00");
  ASSERT_EQ(m_Schedule->items.count, 1);
  EXPECT_EQ(m_Schedule->outputMask, 0);
  EXPECT_EQ(m_Schedule->dirty, 0);
  EXPECT_EQ(File().find(kItemC), std::string::npos);
  EXPECT_NE(File().find(kItemA), std::string::npos);
  std::vector<std::string> want = {Line(LocalEpoch("2024-05-06 09:00:00"), "itemEnded", kItemC)};
  EXPECT_EQ(Events(), want);
  // The next pass finds the weekly item current again.
  At("2024-05-06 09:00:01");
  EXPECT_STREQ(m_Schedule->currentItem->id.text, kItemA);
}

TEST_F(ScheduleTest, WhileDisabledNothingAdvancesAndMissedOccurrencesLeaveNoEvent)
{
  WriteFileText(std::string("Schedules/") + kId + ".json",
                Document(WeeklyItem(kItemA, "08:00:00-10:00:00", "[\"Pump\"]")));
  ASSERT_EQ(Open(), 0);
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-05-06 07:00:00") * 1000);
  wScheduleV2_Work(m_Schedule, m_Clock.MonotonicMS());
  At("2024-05-06 07:00:00");
  EXPECT_EQ(m_Schedule->secondsToStart, 3600);

  m_Schedule->disabled = 1;
  At("2024-05-06 09:00:00");
  EXPECT_EQ(m_Schedule->hasCurrent, 0);
  EXPECT_EQ(m_Schedule->secondsToStart, -1);
  EXPECT_EQ(m_Schedule->secondsToEnd, -1);
  EXPECT_EQ(m_Schedule->currentItem, nullptr);
  At("2024-05-06 10:30:00");

  m_Schedule->disabled = 0;
  At("2024-05-06 10:30:00");
  EXPECT_EQ(m_Schedule->active, 0);
  EXPECT_EQ(m_Schedule->secondsToStart, 7 * 86400 - 2 * 3600 - 1800);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ScheduleTest, SettingsWritesChangeOnlyWhatTheyName)
{
  ASSERT_EQ(Open(), 0);
  struct
  {
    const char* document;
    int32_t rc;
    double minimum, maximum;
    const char* name;
  } cases[] = {
    {"{\"version\":2,\"value\":{\"min\":5}}", 0, 5, 0, "Heating"},
    {"{\"version\":2,\"value\":{\"min\":5}}", 1, 5, 0, "Heating"},
    {"{\"version\":2,\"name\":\"Heating\",\"value\":{\"max\":0,\"enabled\":false,\"unit\":\"\"}}", 1, 5, 0, "Heating"},
    {"{\"version\":2,\"name\":\"Cooling\",\"value\":{\"max\":21.25}}", 0, 5, 21.25, "Cooling"},
    {"{\"version\":1,\"name\":\"Old\"}", -2, 5, 21.25, "Cooling"},
    {"{\"name\":\"Old\"}", -2, 5, 21.25, "Cooling"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.document);
    // A marker in the file shows whether the write touched it.
    WriteFileText(std::string("Schedules/") + kId + ".json", "marker");
    json_value* document = json_parse(c.document, strlen(c.document));
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(wScheduleV2_SetData(m_Schedule, document), c.rc);
    json_value_free(document);
    EXPECT_DOUBLE_EQ(m_Schedule->minimum, c.minimum);
    EXPECT_DOUBLE_EQ(m_Schedule->maximum, c.maximum);
    EXPECT_STREQ(m_Schedule->name, c.name);
    EXPECT_EQ(File() == "marker", c.rc != 0);
  }
}

TEST_F(ScheduleTest, AFailedSaveStaysDirtyAndTheNextPassSavesAgain)
{
  ASSERT_EQ(Open(), 0);
  std::string blocker = PathOf(std::string("Schedules/") + kId + ".json.tmp");
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  const char* item = "{\"uuid\":\"11111111-0000-4000-8000-000000000001\",\"startDate\":\"2024-05-06\","
                     "\"repeat\":{\"type\":\"week\",\"days\":[\"all\"],\"time\":[{\"start\":\"08:00:00\","
                     "\"end\":\"09:00:00\"}]}}";
  json_value* document = json_parse(item, strlen(item));
  ASSERT_EQ(wScheduleV2_CreateItem(m_Schedule, document, nullptr, 0), 0);
  // The same uuid again is the existing item, not a second one.
  wScheduleV2Item* again = nullptr;
  EXPECT_EQ(wScheduleV2_CreateItem(m_Schedule, document, &again, 0), 1);
  EXPECT_EQ(again, (wScheduleV2Item*)LinkedList_GetFirst(&m_Schedule->items));
  json_value_free(document);
  EXPECT_EQ(m_Schedule->dirty, 1);

  EXPECT_EQ(wScheduleV2_Save(m_Schedule), -3);
  EXPECT_EQ(m_Schedule->dirty, 1);
  EXPECT_EQ(File().find(kItemA), std::string::npos);
  m_Clock.SetWallMS((uint64_t)LocalEpoch("2024-05-06 07:00:00") * 1000);
  wScheduleV2_Work(m_Schedule, m_Clock.MonotonicMS());
  At("2024-05-06 07:00:00");
  EXPECT_EQ(m_Schedule->dirty, 1);

  std::filesystem::remove(blocker);
  At("2024-05-06 07:00:01");
  EXPECT_EQ(m_Schedule->dirty, 0);
  EXPECT_NE(File().find(kItemA), std::string::npos);
  EXPECT_EQ(((wScheduleV2Item*)LinkedList_GetFirst(&m_Schedule->items))->needsSaving, 0);
}
