// The alarm registry in a temporary working directory: stored files loading at start, conditions
// over real points raising and clearing alarms on the task, the files written back tab-indented at
// most every 5 s (and again after a failed write), the "STRING(ALARMS)" session as the cloud sees
// it over a real wCom session, and the Alarm block's operations keeping their state across
// removal and restart.
#include "tests/Libs/Alarms/AlarmsFixture.h"

#include <algorithm>
#include <functional>
#include <vector>

using namespace alarmstest;

namespace
{

// Time here is simulated: nothing happens between requests unless a test advances m_Now through
// the stacks. Tests therefore look at stored files or status between passes, and each wait is a
// bound in simulated milliseconds, sized from the evaluation interval, the alarm's delay and the 5
// s between writes.
class AlarmsRegistryTest : public AlarmsTest
{
protected:
  // Runs in 10 ms passes until the condition holds or ms have passed; whether it held.
  bool RunUntil(const std::function<bool()>& done, uint64_t ms)
  {
    // The condition is tested before each pass and once more after the last, so 1000 ms gives at
    // most 100 passes and 101 checks. A condition that already holds costs no time at all.
    for (uint64_t t = 0; t < ms; t += 10)
    {
      if (done())
        return true;
      // The member clock itself moves on, so a later Run, request or Alarms_GetRemainingDelay call
      // continues from the moment the wait ended.
      m_Stacks.Step(m_Now += 10);
    }
    return done();
  }

  // The stored file's document, or null.
  json_t* Stored(const std::string& id)
  {
    json_error_t error;
    // A file that is missing, malformed or really a folder gives null, and the error details are
    // dropped. Otherwise the caller owns the document and must release it.
    return json_load_file(PathOf("alarms/" + id + ".alarm").c_str(), 0, &error);
  }

  // Jansson accepts null in all three calls, so polling may begin before the file exists. False
  // therefore means "not stored as true": the file may be absent, the key may be missing, or its
  // value may be false.
  bool StoredFlag(const std::string& id, const char* key)
  {
    json_t* json = Stored(id);
    bool value = json_is_true(json_object_get(json, key));
    json_decref(json);
    return value;
  }

  // Data that is absent or not a string gives null, which must not reach the std::string
  // constructor; the placeholder makes such an answer fail a comparison with readable text.
  std::string ErrorText(const Answer* answer) const
  {
    const char* text = json_string_value(answer->Data());
    return text != nullptr ? text : "<no text>";
  }

  // Unlike SetPoint, this goes through VirtualPoint_ReceivedValue, which also reports a result to
  // check. The function returns void because the ASSERT macros need that; a failed one leaves this
  // helper but not the test that called it.
  static void Receive(const char* name, const char* text)
  {
    VirtualPoint* point = nullptr;
    ASSERT_EQ(VirtualManager_GetPoint(Address(name).c_str(), &point), 0);
    ComValue value;
    ComValue_Clear(&value);
    ASSERT_GT(ComValue_Parse(text, &value), 0);
    ASSERT_EQ(VirtualPoint_ReceivedValue(point, &value), 0);
  }

  // The pieces are joined without JSON escaping, so the arguments must hold no quotes or
  // backslashes. The value is the typed text form: Condition("temp", ">", "DOUBLE(30)") compares
  // the device's temp point with the double 30.
  std::string Condition(const char* point, const char* op, const char* value)
  {
    return std::string("{\"logic\":\"AND\",\"conditions\":[{\"point\":\"") + Address(point) + "\",\"operator\":\"" +
           op + "\",\"value\":\"" + value + "\"}]}";
  }
};

// Keeps the order of the answer, so a test that cares about order can compare directly. Data that
// is not an array gives an empty list, while each entry present must have a string id.
std::vector<std::string> ListedIDs(const Answer* answer)
{
  std::vector<std::string> ids;
  for (size_t i = 0; i < json_array_size(answer->Data()); i++)
    ids.push_back(json_string_value(json_object_get(json_array_get(answer->Data(), i), "id")));
  return ids;
}

} // namespace

TEST_F(AlarmsRegistryTest, StoredFilesLoadAtStartNamedByTheirFileWhenTheyHaveNoID)
{
  // Files must be in place before Start, which is when they load. "pump" has no id and takes its
  // file's name, "boiler-2" wins over the name "boiler", and the numeric id 12 counts as none,
  // giving "numbered". The stored dynamic definition, the broken JSON, the other extension and the
  // folder must all stay out of the list.
  WriteAlarm("pump.alarm", R"J({"title":"Pump","priority":2})J");
  WriteAlarm("boiler.alarm", R"J({"id":"boiler-2","aid":7})J");
  WriteAlarm("numbered.alarm", R"J({"id":12})J");
  WriteAlarm("block.alarm", R"J({"id":"block","dynamic":true})J");
  WriteAlarm("broken.alarm", "{\"id\":");
  WriteAlarm("notes.txt", R"J({"id":"notes"})J");
  std::filesystem::create_directories(PathOf("alarms/folder.alarm"));
  // Ids that would name a file elsewhere, or no plain file name at all.
  WriteAlarm("escape.alarm", R"J({"id":"../escape"})J");
  // With no id inside, the file name becomes the id, and its space then fails the same check that
  // "../escape" fails.
  WriteAlarm("two words.alarm", "{}");
  Start();

  Answer* answer = AskAlarms("list");
  EXPECT_EQ(answer->Code(), 0);
  std::vector<std::string> ids = ListedIDs(answer);
  // Directory iteration has no specified order, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"boiler-2", "numbered", "pump"}));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Alarms: Loaded definition pump"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Refused definition id \"../escape\""));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Refused definition id \"two words\""));

  answer = AskAlarms("read", R"J({"id":"pump"})J");
  EXPECT_EQ(answer->Code(), 0);
  // Reading fills in defaults for what the file left out, such as an eval_interval of 1000; the
  // comparison covers the whole document, so a new field in the answer must be added here too.
  EXPECT_EQ(JSONText(answer->Data()),
            "{\"aid\":0,\"alarming\":false,\"blocked\":false,\"counter\":0,\"delay\":0,\"description\":\"\","
            "\"dynamic\":false,\"eval_interval\":1000,\"id\":\"pump\",\"priority\":2,\"signed\":false,\"state\":false,"
            "\"title\":\"Pump\"}");
  // Nothing changed, so nothing was written.
  m_Stacks.Run(m_Now, 2000);
  // The file keeps its original short text: the defaults filled in at load do not count as a
  // change that needs saving.
  EXPECT_EQ(AlarmFile("pump"), R"J({"title":"Pump","priority":2})J");
  EXPECT_FALSE(std::filesystem::exists(PathOf("escape.alarm")));
}

TEST_F(AlarmsRegistryTest, TheSessionAnswersEachMethodWithItsTexts)
{
  WriteAlarm("pump.alarm", R"J({"title":"Pump"})J");
  Start();
  json_t* block = Parse(R"J({"id":"blk","dynamic":true,"title":"Block"})J");
  ASSERT_EQ(Alarms_CreateDefinition(block), 0);
  json_decref(block);

  // The rows run in order against one registry. "sign" needs pump not to be alarming, and "block"
  // is followed by "unblock" so that pump ends up unblocked again. Unblocking and unsigning
  // succeed even though no alarm is active.
  struct
  {
    const char* method;
    const char* body;
    int64_t code;
    const char* error; // the data as a JSON string; null: no data, or data checked below
  } cases[] = {
    {"read", "{}", -1, "Missing id"},
    {"read", R"J({"id":5})J", -1, "Missing id"},
    {"read", R"J({"id":"nope"})J", -1, "Definition not found"},
    {"sign", R"J({"id":"nope"})J", -1, "Definition not found"},
    {"write", R"J({"id":"blk","title":"x"})J", -1, "Dynamic definitions are read-only"},
    {"delete", R"J({"id":"blk"})J", -1, "Dynamic definitions cannot be deleted"},
    {"sign", R"J({"id":"pump"})J", -1, "Cannot sign: alarm is not active"},
    {"unsign", "{}", -1, "Missing id"},
    {"block", R"J({"id":"pump"})J", 0, nullptr},
    {"unblock", R"J({"id":"pump"})J", 0, nullptr},
    {"unsign", R"J({"id":"pump"})J", 0, nullptr},
    {"frobnicate", R"J({"id":"pump"})J", -1, nullptr},
  };
  for (const auto& c : cases)
  {
    Answer* answer = AskAlarms(c.method, c.body);
    EXPECT_EQ(answer->Code(), c.code) << c.method << " " << c.body;
    // Three shapes of answer are told apart: a failure with a text, a success with {"ok":true},
    // and an unknown method, which gives -1 and no data.
    if (c.error != nullptr)
      EXPECT_EQ(ErrorText(answer), c.error) << c.method << " " << c.body;
    else if (c.code == 0)
      EXPECT_EQ(JSONText(answer->Data()), "{\"ok\":true}") << c.method;
    else
      EXPECT_EQ(answer->Data(), nullptr) << c.method;
  }

  // A successful write answers with the updated definition rather than {"ok":true}, so the new
  // values can be checked without another read.
  Answer* answer = AskAlarms("write", R"J({"id":"pump","title":"Main pump","blocked":true,"eval_interval":500})J");
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_STREQ(json_string_value(json_object_get(answer->Data(), "title")), "Main pump");
  EXPECT_TRUE(json_is_true(json_object_get(answer->Data(), "blocked")));
  EXPECT_EQ(json_integer_value(json_object_get(answer->Data(), "eval_interval")), 500);

  answer = AskAlarms("list");
  // The list carries a shorter set of fields than "read" does. The block's definition appears
  // because it was created while running; one that is merely stored as dynamic is not listed.
  EXPECT_EQ(JSONText(answer->Data()),
            "[{\"aid\":0,\"alarming\":false,\"blocked\":true,\"counter\":0,\"id\":\"pump\",\"priority\":0,"
            "\"signed\":false,\"title\":\"Main pump\"},{\"aid\":0,\"alarming\":false,\"blocked\":false,\"counter\":0,"
            "\"id\":\"blk\",\"priority\":0,\"signed\":false,\"title\":\"Block\"}]");

  // Requests that did not arrive decrypted are refused, whatever they ask.
  Client plain;
  // AskAlarms would open or reuse the encrypted session, so this client connects by itself and
  // asks the stacks directly. "list" is used because it succeeded just above, which leaves the
  // session as the difference.
  plain.session = m_Stacks.Connect(m_Now, "ALARMS", false);
  ASSERT_NE(plain.session, nullptr);
  answer = m_Stacks.Ask(&plain, m_Now, "list");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), -1);
  EXPECT_EQ(answer->Data(), nullptr);
}

TEST_F(AlarmsRegistryTest, ConditionsOverRealPointsRunTheLifeCycleAndTheFileFollows)
{
  WriteAlarm("hot.alarm", R"J({"delay":2000,"conditions":)J" + Condition("temp", ">", "DOUBLE(30)") + "}");
  // Over the output the test model drives from "temp": the alarm sees what the owner wrote.
  WriteAlarm("out.alarm", R"J({"conditions":)J" + Condition("out", ">", "DOUBLE(30)") + "}");
  Start();
  // Longer than the default evaluation interval of 1000 ms, so the conditions have been evaluated
  // at least once with temp at 20 before the flag is checked.
  m_Stacks.Run(m_Now, 1500);
  EXPECT_FALSE(StoredFlag("hot", "alarming"));

  Receive("temp", "DOUBLE(35)");
  // 1200 ms covers one evaluation interval, so the condition has been noticed, but it is less than
  // the 2000 ms delay. The alarm must be counting down and not yet raised.
  m_Stacks.Run(m_Now, 1200);
  uint64_t remaining = 0;
  ASSERT_EQ(Alarms_GetRemainingDelay("hot", m_Now, &remaining), 0);
  EXPECT_GT(remaining, 0u);
  EXPECT_LE(remaining, 2000u);
  uint8_t alarming = 0;
  ASSERT_EQ(Alarms_GetStatus("hot", &alarming, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(alarming, 0);

  // Requires both a successful lookup and the flag, so an unknown id is never taken for an active
  // alarm.
  auto active = [](const char* id) {
    uint8_t flag = 0;
    return Alarms_GetStatus(id, &flag, nullptr, nullptr, nullptr) == 0 && flag == 1;
  };
  // With the 1200 ms already run this allows 4400 ms: up to 1000 to notice the condition, 2000 of
  // delay and 1000 until the next evaluation. "out" has no delay, so it must be active by then as
  // well.
  ASSERT_TRUE(RunUntil([&] { return active("hot"); }, 3200));
  EXPECT_TRUE(active("out"));
  // The output alarm was written first: this write waits out the 5 s after it.
  ASSERT_TRUE(RunUntil([&] { return StoredFlag("hot", "alarming"); }, 5200));
  // The counter is 1 although the condition was evaluated several times while true: it counts
  // raisings, not evaluations.
  json_t* stored = Stored("hot");
  EXPECT_EQ(json_integer_value(json_object_get(stored, "counter")), 1);
  EXPECT_TRUE(json_is_true(json_object_get(stored, "state")));
  json_decref(stored);
  EXPECT_TRUE(StoredFlag("out", "alarming"));
  VirtualPoint* out = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint(Address("out").c_str(), &out), 0);
  // Reads the f64 member directly, which is valid because "out" was declared as a double; it
  // confirms that the model carried 35 over from temp.
  EXPECT_DOUBLE_EQ(out->value.value.f64, 35.0);

  // Signed while the condition holds it stays; it clears once the condition is gone.
  Answer* answer = AskAlarms("sign", R"J({"id":"hot"})J");
  EXPECT_EQ(answer->Code(), 0);
  // Signing changes the definition in memory first; the wait is longer than 5 s because the
  // previous write may have just happened.
  ASSERT_TRUE(RunUntil([&] { return StoredFlag("hot", "signed"); }, 6000));
  EXPECT_TRUE(StoredFlag("hot", "alarming"));
  Receive("temp", "DOUBLE(20)");
  // Allows for one evaluation to see temp back at 20 and then for the 5 s between writes. Clearing
  // also drops the signature, as the next check shows.
  ASSERT_TRUE(RunUntil([&] { return !StoredFlag("hot", "alarming"); }, 7000));
  EXPECT_FALSE(StoredFlag("hot", "signed"));
}

TEST_F(AlarmsRegistryTest, FilesAreTabIndentedAndWrittenAtMostEveryFiveSeconds)
{
  WriteAlarm("a.alarm", "{}");
  WriteAlarm("b.alarm", "{}");
  Start();
  EXPECT_EQ(AskAlarms("block", R"J({"id":"a"})J")->Code(), 0);
  ASSERT_TRUE(RunUntil([&] { return StoredFlag("a", "blocked"); }, 1000));
  // Taken once the first write is visible, as the start of the interval measured below. That write
  // came within 1000 ms, since no earlier one held it back.
  uint64_t first = m_Now;
  // The exact text fixes the key order, the tabs and the lack of a final newline. A definition
  // without conditions has no "conditions" key, which the wait further down relies on.
  EXPECT_EQ(AlarmFile("a"), "{\n\t\"id\": \"a\",\n\t\"dynamic\": false,\n\t\"priority\": 0,\n\t\"aid\": 0,\n\t\"title\": "
                            "\"\",\n\t\"description\": \"\",\n\t\"delay\": 0,\n\t\"eval_interval\": 1000,\n\t\"state\": "
                            "false,\n\t\"alarming\": false,\n\t\"signed\": false,\n\t\"blocked\": true,\n\t\"counter\": 0\n}");

  // Two changes right after a write go out together, 5 s after it.
  EXPECT_EQ(AskAlarms("block", R"J({"id":"b"})J")->Code(), 0);
  EXPECT_EQ(AskAlarms("unblock", R"J({"id":"a"})J")->Code(), 0);
  // Waits for b alone; a is then checked without another pass, which shows that both files went
  // out together. The 300 ms above the interval leave room for the task's own timing.
  ASSERT_TRUE(RunUntil([&] { return StoredFlag("b", "blocked"); }, 6000));
  EXPECT_GE(m_Now - first, Alarms_SaveIntervalMS);
  EXPECT_LE(m_Now - first, Alarms_SaveIntervalMS + 300);
  EXPECT_FALSE(StoredFlag("a", "blocked"));

  // Nested groups indent one tab per level.
  EXPECT_EQ(AskAlarms("write", "{\"id\":\"a\",\"conditions\":" + Condition("temp", "<", "UI8(1)") + "}")->Code(), 0);
  // The text is searched because no flag marks this change; "conditions" was absent from the
  // earlier file, so its appearance means the new write has landed.
  ASSERT_TRUE(RunUntil([&] { return AlarmFile("a").find("conditions") != std::string::npos; }, 6000));
  EXPECT_NE(AlarmFile("a").find("\t\"conditions\": {\n\t\t\"logic\": \"AND\",\n\t\t\"conditions\": [\n\t\t\t{\n\t\t\t\t"
                                "\"point\": \""),
            std::string::npos)
    << AlarmFile("a");
}

TEST_F(AlarmsRegistryTest, AFailedWriteStaysDirtyAndIsTriedAgain)
{
  WriteAlarm("pump.alarm", "{}");
  Start();
  // A folder where the file belongs: the rename over it fails.
  std::filesystem::remove(PathOf("alarms/pump.alarm"));
  std::filesystem::create_directories(PathOf("alarms/pump.alarm"));
  EXPECT_EQ(AskAlarms("block", R"J({"id":"pump"})J")->Code(), 0);
  ASSERT_TRUE(RunUntil([] { return FilesLogged(VLOG_LEVEL_ERR, "Alarms: Failed to save definition pump"); }, 1000));

  // The folder is empty, so a plain remove is enough. No further request is made: the definition
  // must still be marked as changed for the block to reach the file.
  std::filesystem::remove(PathOf("alarms/pump.alarm"));
  ASSERT_TRUE(RunUntil([&] { return StoredFlag("pump", "blocked"); }, 6000));
}

TEST_F(AlarmsRegistryTest, DeleteRemovesTheFileAndTheDefinitionOrAnswersAnErrorAndKeepsBoth)
{
  WriteAlarm("pump.alarm", "{}");
  WriteAlarm("valve.alarm", "{}");
  Start();
  std::filesystem::remove(PathOf("alarms/pump.alarm"));
  // The inner folder matters: an empty folder could be removed like a file, while one with content
  // makes the deletion fail.
  std::filesystem::create_directories(PathOf("alarms/pump.alarm/inside"));
  Answer* answer = AskAlarms("delete", R"J({"id":"pump"})J");
  EXPECT_EQ(answer->Code(), -1);
  EXPECT_EQ(ErrorText(answer), "Failed to delete definition file");
  // After the failed deletion the definition must still answer, so memory and disk do not drift
  // apart.
  EXPECT_EQ(AskAlarms("read", R"J({"id":"pump"})J")->Code(), 0);

  // remove_all is needed for the nested folder; a real file then takes its place so that the same
  // request can succeed.
  std::filesystem::remove_all(PathOf("alarms/pump.alarm"));
  WriteAlarm("pump.alarm", "{}");
  answer = AskAlarms("delete", R"J({"id":"pump"})J");
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_EQ(JSONText(answer->Data()), "{\"ok\":true}");
  EXPECT_FALSE(std::filesystem::exists(PathOf("alarms/pump.alarm")));
  EXPECT_EQ(ErrorText(AskAlarms("read", R"J({"id":"pump"})J")), "Definition not found");

  // A file that is gone already is no reason to keep the definition.
  std::filesystem::remove(PathOf("alarms/valve.alarm"));
  EXPECT_EQ(AskAlarms("delete", R"J({"id":"valve"})J")->Code(), 0);

  // Nor does anything come back at the next start.
  Restart();
  EXPECT_EQ(JSONText(AskAlarms("list")->Data()), "[]");
}

TEST_F(AlarmsRegistryTest, BlockDefinitionsRunFromOutsideAndKeepTheirStateAcrossRemovalAndRestart)
{
  WriteAlarm("pump.alarm", "{}");
  WriteAlarm("blk-1.alarm", R"J({"id":"blk-1","dynamic":true,"title":"Old","delay":1,"priority":4,
    "alarming":true,"signed":false,"blocked":true,"counter":3})J");
  Start();
  // blk-1 was stored as dynamic, so it stays unlisted until its block creates it.
  EXPECT_EQ(ListedIDs(AskAlarms("list")), (std::vector<std::string>{"pump"}));

  // The stored state comes back under the block's title, description and delay.
  json_t* block = Parse(R"J({"id":"blk-1","dynamic":true,"title":"New","description":"D","delay":500})J");
  // The block's document wins where it has a value and the file fills in the rest: the title
  // becomes "New" and the delay 500, while priority 4, the flags and the counter 3 come from the
  // file. A second creation while the first is live gives -4.
  ASSERT_EQ(Alarms_CreateDefinition(block), 0);
  EXPECT_EQ(Alarms_CreateDefinition(block), -4);
  json_decref(block);
  // isSigned starts at 1 so that the expected 0 proves the call really wrote it.
  uint8_t alarming = 0, isSigned = 1, blocked = 0;
  uint32_t counter = 0;
  ASSERT_EQ(Alarms_GetStatus("blk-1", &alarming, &isSigned, &blocked, &counter), 0);
  EXPECT_EQ(std::vector<int>({alarming, isSigned, blocked, (int)counter}), std::vector<int>({1, 0, 1, 3}));
  Answer* answer = AskAlarms("read", R"J({"id":"blk-1"})J");
  EXPECT_STREQ(json_string_value(json_object_get(answer->Data(), "title")), "New");
  EXPECT_EQ(json_integer_value(json_object_get(answer->Data(), "delay")), 500);
  EXPECT_EQ(json_integer_value(json_object_get(answer->Data(), "priority")), 4);

  // Signed and removed before the next save is due: the change is written on the way out.
  m_Stacks.Run(m_Now, 500);
  ASSERT_EQ(Alarms_Sign("blk-1"), 0);
  // Removal takes the definition out of memory but leaves its file, which is what lets the next
  // creation find the state again.
  ASSERT_EQ(Alarms_RemoveDefinition("blk-1"), 0);
  EXPECT_TRUE(StoredFlag("blk-1", "signed"));
  EXPECT_EQ(Alarms_GetStatus("blk-1", nullptr, nullptr, nullptr, nullptr), -2);
  block = Parse(R"J({"id":"blk-1","dynamic":true,"delay":0})J");
  ASSERT_EQ(Alarms_CreateDefinition(block), 0);
  json_decref(block);
  ASSERT_EQ(Alarms_GetStatus("blk-1", &alarming, &isSigned, &blocked, &counter), 0);
  // The three flags survive the removal. The counter was 3 before the signing and is 0 afterwards,
  // so the later count of 1 stands for one new raising.
  EXPECT_EQ(std::vector<int>({alarming, isSigned, blocked, (int)counter}), std::vector<int>({1, 1, 1, 0}));

  // The state from outside: a signed alarm clears once the block's state is false.
  EXPECT_EQ(Alarms_Unblock("blk-1"), 0);
  EXPECT_EQ(Alarms_SetState("blk-1", 0), 0);
  m_Stacks.Run(m_Now, 1500);
  ASSERT_EQ(Alarms_GetStatus("blk-1", &alarming, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(alarming, 0);
  // The longer delay is set before the state turns true, so the countdown uses 3000 ms rather than
  // the 0 given at creation.
  EXPECT_EQ(Alarms_SetDelay("blk-1", 3000), 0);
  EXPECT_EQ(Alarms_SetState("blk-1", 1), 0);
  m_Stacks.Run(m_Now, 1500);
  uint64_t remaining = 0;
  ASSERT_EQ(Alarms_GetRemainingDelay("blk-1", m_Now, &remaining), 0);
  EXPECT_GT(remaining, 1000u);
  EXPECT_LE(remaining, 3000u);
  // Together with the 1500 ms before, 4500 ms have passed since the state turned true, which
  // covers the 3000 ms delay and an evaluation interval of 1000 ms.
  m_Stacks.Run(m_Now, 3000);
  ASSERT_EQ(Alarms_GetStatus("blk-1", &alarming, nullptr, nullptr, &counter), 0);
  EXPECT_EQ(alarming, 1);
  EXPECT_EQ(counter, 1u);

  // Results of the block operations on what they may not touch.
  EXPECT_EQ(Alarms_RemoveDefinition("pump"), -4);
  EXPECT_EQ(Alarms_RemoveDefinition("nope"), -3);
  EXPECT_EQ(Alarms_RemoveDefinition(nullptr), -2);
  EXPECT_EQ(Alarms_SetState(nullptr, 1), -2);
  EXPECT_EQ(Alarms_SetState("nope", 1), -3);
  EXPECT_EQ(Alarms_Sign("pump"), -2); // not alarming
  // Codes belong to their function: an unknown id is -2 here and from Alarms_GetStatus, but -3
  // from Alarms_RemoveDefinition and Alarms_SetState.
  EXPECT_EQ(Alarms_Block("nope"), -2);
  EXPECT_EQ(Alarms_CreateDefinition(nullptr), -2);
  json_t* noID = Parse(R"J({"title":"x"})J");
  EXPECT_EQ(Alarms_CreateDefinition(noID), -3);
  json_decref(noID);

  // Stop writes what is dirty, and the next start reads it back.
  ASSERT_EQ(Alarms_Block("pump"), 0);
  // Stopping does not wait for the 5 s interval; the files are checked at once, with no pass in
  // between.
  Alarms_Dispose();
  EXPECT_TRUE(StoredFlag("pump", "blocked"));
  EXPECT_TRUE(StoredFlag("blk-1", "alarming"));
  EXPECT_EQ(Alarms_Block("pump"), -1);
  // While stopped, the answer is -1 even for null, which gave -2 while running: the check for a
  // running registry comes before the argument checks.
  EXPECT_EQ(Alarms_CreateDefinition(nullptr), -1);
  // This disposes a second time, so stopping an already stopped registry must be harmless. It also
  // drops the old session, so the next request connects again.
  Restart();
  answer = AskAlarms("read", R"J({"id":"pump"})J");
  EXPECT_TRUE(json_is_true(json_object_get(answer->Data(), "blocked")));
}

TEST_F(AlarmsRegistryTest, IDsThatWouldNotNameAFileInTheFolderAreRefused)
{
  Start();
  // Both sides of the length limit are tried: Alarms_IDMax characters pass and one more is
  // refused. An empty id gives -6, unlike a missing one, which gives -3. The accepted ids must
  // differ from each other, since they stay registered and a repeat would give -4.
  struct
  {
    std::string id;
    int32_t want;
  } cases[] = {
    {"../outside", -6}, {"a/b", -6}, {"", -6}, {"x.y", -6}, {"two words", -6}, {"tab\t", -6},
    {std::string(Alarms_IDMax + 1, 'a'), -6}, {std::string(Alarms_IDMax, 'a'), 0}, {"Pump-1_b", 0},
    {"0f8fad5b-d9cb-469f-a165-70867728950e", 0},
  };
  for (const auto& c : cases)
  {
    json_t* json = json_pack("{s:s s:b}", "id", c.id.c_str(), "dynamic", 1);
    EXPECT_EQ(Alarms_CreateDefinition(json), c.want) << c.id;
    json_decref(json);
    // The check must agree with creation for each id and return exactly 1 or 0, because its result
    // is compared with a bool.
    EXPECT_EQ(Alarms_IsSafeID(c.id.c_str()), c.want == 0) << c.id;
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Alarms_CreateDefinition: Refused definition id \"../outside\""));
  EXPECT_EQ(Alarms_IsSafeID(nullptr), 0);
}
