// The schedule manager with its session "STRING(wSchedulesV2)" under a real core session: a client
// on a second wCom stack asks through an encrypted session, answered {"code", "data"} over the wire;
// the manager's task runs on the real task worker and its files land in a temporary directory.
#include "Libs/wScheduleV2/wSchedulesV2.h"

#include "FakeClock.h"
#include "TempDir.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"
#include "tests/Libs/wScheduleV2/ScheduleItemSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace corestacks;

namespace
{

// Fixed, so that tests can name the schedule's file, Schedules/ plus this uuid plus .json, without
// asking for it first.
const char kId[] = "5c0e0000-0000-4000-8000-0000000000a1";
// Both item ids repeat the uuids written out in kItems. Change them together, or the searches
// through the file text and the event log look for ids that no item has.
const char kItemA[] = "11111111-0000-4000-8000-000000000001";
const char kItemB[] = "22222222-0000-4000-8000-000000000002";

// Weekly on Mondays 08:00-10:00 and (B) 12:00-13:00, from 2024-01-01.
const char kItems[] =
  R"J([{"uuid":"11111111-0000-4000-8000-000000000001","title":"Morning","startDate":"2024-01-01","outputs":["Pump"],
        "repeat":{"type":"week","days":["mon"],"time":[{"start":"08:00:00","end":"10:00:00"}]}},
       {"uuid":"22222222-0000-4000-8000-000000000002","title":"Noon","startDate":"2024-01-01","outputs":["Fan"],
        "repeat":{"type":"week","days":["mon"],"time":[{"start":"12:00:00","end":"13:00:00"}]}}])J";

// The core session stacks of the point tests (the point manager beside them does not matter here),
// the controller's CET rule, and the client's encrypted session to "STRING(wSchedulesV2)".
class ScheduleSessionTest : public pointstacks::PointStacksTest
{
protected:
  // The order matters: stacks, wall clock, manager, then the client's session to the manager.
  void SetUp() override
  {
    PointStacksTest::SetUp();
    // A failed ASSERT in the base class only leaves the base SetUp, so it has to be asked for here
    // before m_Stacks is used.
    if (HasFatalFailure())
      return;
    // Set before the manager starts, so that its first evaluation already sees Monday 08:00, the
    // start of the Morning item.
    m_Clock.SetWallMS(kMonday);
    // Needs the core session from the base SetUp: without one the manager refuses to start, as the
    // last test shows with -4.
    ASSERT_EQ(wSchedulesV2_InitializeGlobal(), 0);
    // The last argument asks for an encrypted session. With false the session still connects, but
    // its requests get no response.
    m_Client.session = m_Stacks.Connect(m_Now, "wSchedulesV2", true);
    ASSERT_NE(m_Client.session, nullptr);
  }

  void TearDown() override
  {
    // The manager goes first, while the core session it was started on still exists.
    wSchedulesV2_DisposeGlobal();
    PointStacksTest::TearDown();
  }

  // Sends one request and expects exactly one response. A test that expects silence has to call
  // m_Stacks.Ask itself, or the check in here fails.
  Answer* Ask(const char* method, const std::string& body = "{}")
  {
    json_t* request = pointstacks::Parse(body);
    Answer* answer = m_Stacks.Ask(&m_Client, m_Now, method, ComMessage_Type_Request, request);
    json_decref(request);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a pointer does not allow.
    EXPECT_EQ(answer->responses, 1) << method;
    return answer;
  }

  static std::string Str(const json_t* json, const char* name = nullptr)
  {
    const char* text = json_string_value(name != nullptr ? json_object_get(json, name) : json);
    return text != nullptr ? text : "<none>";
  }
  static std::string Dump(const json_t* json)
  {
    // Sorted keys make the text independent of the order in which members were added; that is why
    // "end" stands before "start" in the expected events.
    char* text = json_dumps(json, JSON_COMPACT | JSON_SORT_KEYS);
    std::string out = text != nullptr ? text : "<none>";
    // json_dumps hands over an allocated string that the caller frees; after a failure it is null,
    // which free accepts.
    free(text);
    return out;
  }

  // A schedule with the two items, made through the session.
  void MakeSchedule()
  {
    // Creation sets the name and the outputs, and the items follow in a write. That write has to
    // carry "version":2, as one without it is refused with -3.
    ASSERT_EQ(Ask("create", std::string("{\"uuid\":\"") + kId + R"J(","name":"Heating","outputs":["Pump","Fan"]})J")
                ->Code(),
              0);
    ASSERT_EQ(Ask("write", std::string("{\"uuid\":\"") + kId + "\",\"version\":2,\"items\":" + kItems + "}")->Code(),
              0);
  }

  std::string FileOf(const char* id) const { return std::string("Schedules/") + id + ".json"; }

  // In milliseconds: 1714975200 s is 06:00 UTC, and the CET rule adds two hours in May.
  static constexpr uint64_t kMonday = 1714975200000u; // 2024-05-06 08:00:00 CEST
  ScopedTZ m_TZ{s_CET};
};

} // namespace

TEST_F(ScheduleSessionTest, DiscoverListAndCreate)
{
  EXPECT_EQ(Dump(Ask("discover")->Data()), R"J({"name":"wSchedulesV2","version":2})J");
  EXPECT_EQ(Dump(Ask("list")->Data()), "[]");

  // Neither uuid nor name is sent, so both get defaults. The outputs test the slots: the number 7
  // leaves its slot empty while "Fan" keeps the third place, the 36 digits are cut to 32, and the
  // rest of the eight slots are written as empty names.
  Answer* created = Ask("create", R"J({"outputs":["Pump",7,"Fan","123456789012345678901234567890123456"]})J");
  ASSERT_EQ(created->Code(), 0);
  std::string id = Str(created->Data(), "uuid");
  EXPECT_EQ(uuid_Validate(id.c_str()), 1);
  EXPECT_EQ(Str(created->Data(), "name"), "Unnamed");
  ASSERT_TRUE(std::filesystem::exists(PathOf(FileOf(id.c_str()))));
  EXPECT_NE(ReadFileText(FileOf(id.c_str())).find(
              R"J("outputs":["Pump","","Fan","12345678901234567890123456789012","","","",""])J"),
            std::string::npos);

  // Creating with the uuid of an open schedule answers that schedule with code 0; the name "Other"
  // is not taken over.
  Answer* again = Ask("create", std::string("{\"uuid\":\"") + id + "\",\"name\":\"Other\"}");
  EXPECT_EQ(again->Code(), 0);
  EXPECT_EQ(Str(again->Data(), "name"), "Unnamed");
  EXPECT_EQ(Str(again->Data(), "uuid"), id);

  Answer* list = Ask("list");
  // Still one entry: the second create did not add another schedule.
  ASSERT_EQ(json_array_size(list->Data()), 1u);
  EXPECT_EQ(Str(json_array_get(list->Data(), 0), "uuid"), id);
  EXPECT_EQ(Str(json_array_get(list->Data(), 0), "name"), "Unnamed");

  // Unknown methods go unanswered.
  json_t* empty = json_object();
  // Goes past the Ask helper, which would count the missing response as a failure.
  EXPECT_EQ(m_Stacks.Ask(&m_Client, m_Now, "frob", ComMessage_Type_Request, empty)->responses, 0);
  json_decref(empty);
}

TEST_F(ScheduleSessionTest, ErrorsOfEveryMethodThatNamesASchedule)
{
  MakeSchedule();
  // Carries a valid from and to as well, so that for "item.events" the unknown uuid is the only
  // reason left to refuse.
  std::string missing = "{\"uuid\":\"99999999-0000-4000-8000-000000000009\",\"from\":\"2024-05-06\",\"to\":\"2024-05-07\"}";
  struct
  {
    // The rows follow the order of the checks: first a uuid must be there (-1), then it must name
    // an open schedule (-2), and only then is the rest of the body judged (-3).
    const char* method;
    std::string body;
    int64_t code;
    const char* text;
  } cases[] = {
    {"read", "{}", -1, "Missing uuid"},
    {"read", missing, -2, "Schedule not found"},
    {"write", "{\"version\":2}", -1, "Missing uuid"},
    {"write", missing, -2, "Schedule not found"},
    {"write", std::string("{\"uuid\":\"") + kId + "\",\"version\":1,\"name\":\"x\"}", -3, "Failed to write schedule"},
    {"write", std::string("{\"uuid\":\"") + kId + "\",\"name\":\"x\"}", -3, "Failed to write schedule"},
    {"delete", "{}", -1, "Missing uuid"},
    {"delete", missing, -2, "Schedule not found"},
    {"item.events", "{}", -1, "Missing uuid"},
    {"item.events", missing, -2, "Schedule not found"},
    {"item.events", std::string("{\"uuid\":\"") + kId + "\",\"from\":\"2024-05-06\"}", -3, "Missing from/to"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Answer* answer = Ask(c.method, c.body);
    EXPECT_EQ(answer->Code(), c.code);
    // On an error "data" is the message itself and not an object, hence no member name.
    EXPECT_EQ(Str(answer->Data()), c.text);
  }
  wScheduleV2* schedule = nullptr;
  // Looks at the manager's own schedule instead of asking through the session, so a refused write
  // that had still changed memory would show.
  ASSERT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &schedule), 0);
  EXPECT_STREQ(schedule->name, "Heating"); // the refused writes changed nothing
  EXPECT_EQ(schedule->items.count, 2);
}

TEST_F(ScheduleSessionTest, ReadAndWriteGoThroughTheFile)
{
  MakeSchedule();
  Answer* read = Ask("read", std::string("{\"uuid\":\"") + kId + "\"}");
  ASSERT_EQ(read->Code(), 0);
  EXPECT_EQ(json_integer_value(json_object_get(read->Data(), "version")), 2);
  EXPECT_EQ(Str(read->Data(), "name"), "Heating");
  json_t* items = json_object_get(read->Data(), "items");
  ASSERT_EQ(json_array_size(items), 2u);
  EXPECT_EQ(Str(json_array_get(items, 0), "title"), "Morning");
  EXPECT_EQ(Str(json_array_get(json_object_get(read->Data(), "outputs"), 1)), "Fan");
  // "items":false leaves the item list out of the answer, while the settings such as "value" still
  // come.
  Answer* bare = Ask("read", std::string("{\"uuid\":\"") + kId + "\",\"items\":false}");
  EXPECT_EQ(json_object_get(bare->Data(), "items"), nullptr);
  EXPECT_NE(json_object_get(bare->Data(), "value"), nullptr);

  // Settings without items keep the items; the file follows.
  ASSERT_EQ(Ask("write", std::string("{\"uuid\":\"") + kId +
                           R"J(","version":2,"name":"Radiators","value":{"enabled":true,"unit":"C","min":5}})J")
              ->Code(),
            0);
  // The request named no "max", so it keeps 0 and is written as 0.0000; numbers get four decimals.
  std::string file = ReadFileText(FileOf(kId));
  EXPECT_NE(file.find("\"name\":\"Radiators\""), std::string::npos);
  EXPECT_NE(file.find("\"value\":{\"enabled\":true,\"unit\":\"C\",\"max\":0.0000,\"min\":5.0000}"), std::string::npos);
  EXPECT_NE(file.find(kItemA), std::string::npos);
  EXPECT_NE(file.find(kItemB), std::string::npos);

  // Items replace the schedule's items; a refused entry is skipped.
  ASSERT_EQ(Ask("write", std::string("{\"uuid\":\"") + kId + "\",\"version\":2,\"items\":[{\"title\":\"no start\"}," +
                           "{\"uuid\":\"" + kItemB + "\",\"startDate\":\"2024-01-01\",\"repeat\":{\"type\":\"week\"," +
                           "\"days\":[\"tue\"],\"time\":[{\"start\":\"06:00:00\",\"end\":\"07:00:00\"}]}}]}")
              ->Code(),
            0);
  file = ReadFileText(FileOf(kId));
  // Item A was not named in the new list and is therefore gone, while B came back with a Tuesday
  // rule. The entry without a start date did not make the write fail.
  EXPECT_EQ(file.find(kItemA), std::string::npos);
  EXPECT_NE(file.find(kItemB), std::string::npos);
  EXPECT_EQ(file.find("no start"), std::string::npos);

  // An empty list removes all items, unlike a missing "items", which keeps them.
  ASSERT_EQ(Ask("write", std::string("{\"uuid\":\"") + kId + "\",\"version\":2,\"items\":[]}")->Code(), 0);
  EXPECT_EQ(ReadFileText(FileOf(kId)).find(kItemB), std::string::npos);
  EXPECT_NE(ReadFileText(FileOf(kId)).find("\"items\":[]"), std::string::npos);
}

TEST_F(ScheduleSessionTest, ItemEventsListEachItemsOccurrences)
{
  MakeSchedule();
  // Left without its closing brace so that each request can add members. May 20 is a Monday too,
  // but a "to" without a time ends before that day's 08:00, so May 6 and 13 remain.
  std::string base = std::string("{\"uuid\":\"") + kId + "\",\"from\":\"2024-05-06 00:00:00\",\"to\":\"2024-05-20\"";
  Answer* all = Ask("item.events", base + "}");
  ASSERT_EQ(all->Code(), 0);
  ASSERT_EQ(json_array_size(all->Data()), 2u);
  json_t* first = json_array_get(all->Data(), 0);
  EXPECT_EQ(Str(first, "uuid"), kItemA);
  EXPECT_EQ(Str(first, "title"), "Morning");
  EXPECT_EQ(Dump(json_object_get(first, "events")),
            R"J([{"end":"2024-05-06 10:00:00","start":"2024-05-06 08:00:00"},)J"
            R"J({"end":"2024-05-13 10:00:00","start":"2024-05-13 08:00:00"}])J");

  // "max" limits the occurrences of each item and not the length of the whole answer.
  Answer* one = Ask("item.events", base + ",\"max\":1}");
  for (size_t i = 0; i < json_array_size(one->Data()); i++)
    EXPECT_EQ(json_array_size(json_object_get(json_array_get(one->Data(), i), "events")), 1u);

  Answer* only = Ask("item.events", base + ",\"item\":\"" + kItemB + "\"}");
  ASSERT_EQ(json_array_size(only->Data()), 1u);
  EXPECT_EQ(Str(json_array_get(only->Data(), 0), "title"), "Noon");

  // A "to" that does not parse leaves every item out.
  Answer* bad = Ask("item.events", std::string("{\"uuid\":\"") + kId + "\",\"from\":\"2024-05-06\",\"to\":\"soon\"}");
  // The request as a whole still succeeds with code 0; only the list is empty.
  EXPECT_EQ(bad->Code(), 0);
  EXPECT_EQ(json_array_size(bad->Data()), 0u);
}

TEST_F(ScheduleSessionTest, TheTaskEvaluatesOpenSchedulesOnTheWorker)
{
  MakeSchedule();
  wScheduleV2* schedule = nullptr;
  ASSERT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &schedule), 0);
  // Long enough for more than one pass: the first call of a schedule's work only arms its
  // one-second throttle, and a later one evaluates.
  m_Stacks.Run(m_Now, 3000);
  EXPECT_EQ(schedule->active, 1);
  EXPECT_STREQ(schedule->currentItem->id.text, kItemA);
  // Each output has the bit of its slot: Pump is the first, so 0x01; Fan would be 0x02.
  EXPECT_EQ(schedule->outputMask, 0x01);

  // An occurrence ends at its end time, so at exactly 10:00 Morning is off. Its next start is a
  // week away, which makes Noon current with 7200 s to go.
  m_Clock.SetWallMS(kMonday + 2 * 3600 * 1000); // 10:00
  m_Stacks.Run(m_Now, 2000);
  EXPECT_EQ(schedule->outputMask, 0);
  EXPECT_STREQ(schedule->currentItem->id.text, kItemB);
  EXPECT_EQ(schedule->secondsToStart, 2 * 3600);
  // The log line has the time before the event name, so the search starts at the event and needs
  // no timestamp.
  EXPECT_NE(ReadFileText(std::string("Schedules/") + kId + ".events").find(std::string("itemUnactivated,") + kItemA),
            std::string::npos);
}

TEST_F(ScheduleSessionTest, DeleteClosesButRefusesWhileABlockReads)
{
  MakeSchedule();
  wScheduleV2* schedule = nullptr;
  char outputs[wScheduleV2_OutputCount][wScheduleV2_OutputNameMax + 1] = {};
  // The result 1 means that the schedule was already open; the name and the empty outputs passed
  // here are then not applied.
  ASSERT_EQ(wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kId, "ignored", outputs, &schedule), 1);
  // From here until the release the schedule must not be freed, because the holder may read it
  // through its pointer.
  wSchedulesV2_Hold(schedule);

  std::string body = std::string("{\"uuid\":\"") + kId + "\"}";
  Answer* refused = Ask("delete", body);
  EXPECT_EQ(refused->Code(), -4);
  EXPECT_EQ(Str(refused->Data()), "Schedule in use");
  // The direct call refuses as well, with its own code -1, so the protection does not depend on
  // the session.
  EXPECT_EQ(wSchedulesV2_RemoveSchedule(g_wSchedulesV2, schedule), -1);
  // Still open, still evaluated: the block may go on reading it.
  m_Stacks.Run(m_Now, 2000);
  EXPECT_EQ(schedule->active, 1);
  EXPECT_EQ(Ask("read", body)->Code(), 0);

  wSchedulesV2_Release(schedule);
  EXPECT_EQ(Ask("delete", body)->Code(), 0);
  // Deleting takes the schedule out of the manager, so reading it no longer finds it, but its file
  // stays on disk.
  EXPECT_EQ(Ask("read", body)->Code(), -2);
  EXPECT_TRUE(std::filesystem::exists(PathOf(FileOf(kId))));
  EXPECT_EQ(Dump(Ask("list")->Data()), "[]");

  // Opening it again reads it back from its file, items and all.
  ASSERT_EQ(wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kId, "ignored", outputs, &schedule), 0);
  // The stored document wins over the arguments: neither "ignored" nor the empty output names
  // replace what the file holds.
  EXPECT_STREQ(schedule->name, "Heating");
  EXPECT_STREQ(schedule->outputs[1].name, "Fan");
  EXPECT_EQ(schedule->items.count, 2);
}

TEST_F(ScheduleSessionTest, PlainRequestsGoUnanswered)
{
  MakeSchedule();
  Client plain;
  // The session itself is accepted without encryption; it is the request on it that stays without
  // a response.
  plain.session = m_Stacks.Connect(m_Now, "wSchedulesV2", false);
  ASSERT_NE(plain.session, nullptr);
  json_t* request = json_pack("{s:s}", "uuid", kId);
  Answer* answer = m_Stacks.Ask(&plain, m_Now, "delete", ComMessage_Type_Request, request);
  json_decref(request);
  EXPECT_EQ(answer->responses, 0);
  // Silence alone would not prove that nothing happened: the schedule must still be open after the
  // "delete".
  EXPECT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, nullptr), 0);
}

TEST_F(ScheduleSessionTest, TheManagerSavesWhatAFailedSaveLeftAtItsDisposal)
{
  MakeSchedule();
  wScheduleV2* schedule = nullptr;
  ASSERT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &schedule), 0);
  // A save writes to the path with ".tmp" added first. A directory standing there makes it fail
  // and leaves the real file as it was.
  std::string blocker = PathOf(FileOf(kId) + ".tmp");
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  // The write is answered with 0 although its save fails: the change is in memory, and dirty stays
  // 1 as the reminder to save again.
  EXPECT_EQ(Ask("write", std::string("{\"uuid\":\"") + kId + "\",\"version\":2,\"items\":[]}")->Code(), 0);
  EXPECT_EQ(schedule->dirty, 1);
  EXPECT_NE(ReadFileText(FileOf(kId)).find(kItemA), std::string::npos);
  // Nothing runs between this and the disposal, so no pass of the task can do the save in its
  // place.
  std::filesystem::remove(blocker);
  wSchedulesV2_DisposeGlobal();
  EXPECT_EQ(g_wSchedulesV2, nullptr);
  EXPECT_EQ(ReadFileText(FileOf(kId)).find(kItemA), std::string::npos);
  // Starting again works after a disposal, a second start reports 1 for a manager already there,
  // and TearDown has one to dispose.
  EXPECT_EQ(wSchedulesV2_InitializeGlobal(), 0);
  EXPECT_EQ(wSchedulesV2_InitializeGlobal(), 1);
}

// Has the temporary directory but no stacks, and so no core session.
class ScheduleManagerTest : public TempDirTest
{
};

TEST_F(ScheduleManagerTest, WithoutACoreSessionTheManagerDoesNotStart)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  // The worker's sleep does nothing here, so the test does not wait for real time.
  g_StateMachineWorker_Sleep = [](uint32_t) {};
  // The worker runs before the manager is tried, so that the missing core session is what remains
  // to cause the -4.
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  wSchedulesV2* manager = nullptr;
  EXPECT_EQ(wSchedulesV2_Initialize(&manager), -4);
  EXPECT_EQ(manager, nullptr);
  StateMachineWorker_Dispose();
  // Puts the real sleep back once the worker is gone; otherwise the empty one would stay for the
  // tests that follow.
  StateMachineWorker_RestoreSeams();
}
