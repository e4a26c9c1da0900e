// Alarm definitions over real points of the test model: the JSON a definition is built from and
// written as, the condition tree and its comparisons, and the life cycle quiet, pending, active,
// acknowledged as evaluations, signing and blocking move it.
#include "tests/Libs/Alarms/AlarmsFixture.h"

#include "Libs/uuid.h"

#include <vector>

using namespace alarmstest;

namespace
{

// Holds the one definition a test works on at a time. Make builds it and replaces the one before
// it, and the fixture owns it, so tests use the returned pointer without disposing it.
class AlarmDefinitionTest : public AlarmsTest
{
protected:
  // Runs the derived cleanup first, so the definition is gone before the base fixture is torn
  // down. In tests that build bare condition groups and don't call Make, the pointer is still null
  // here.
  void TearDown() override
  {
    AlarmDefinition_Dispose(m_Definition);
    AlarmsTest::TearDown();
  }

  // The result is borrowed and stays valid until the next call to Make or the end of the test.
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and the callers check
  // the pointer for null themselves.
  AlarmDefinition* Make(const std::string& json)
  {
    AlarmDefinition_Dispose(m_Definition);
    // Cleared before the build, so that a creation that fails without setting the pointer can't
    // leave the disposed definition to be disposed a second time.
    m_Definition = nullptr;
    json_t* document = Parse(json);
    EXPECT_EQ(AlarmDefinition_Create(document, &m_Definition), 0) << json;
    // The tests go on using the definition after this release, so it must not depend on the
    // caller's reference to the JSON.
    json_decref(document);
    return m_Definition;
  }

  AlarmDefinition* m_Definition = nullptr;
};

// Compact, in the members' own order (the file form fixes it); releases the JSON.
std::string TextOf(json_t* json)
{
  // A null argument, or a dump that fails, ends as an empty string, which then fails the caller's
  // comparison instead of crashing the test.
  char* text = json != nullptr ? json_dumps(json, JSON_COMPACT) : nullptr;
  std::string out = text != nullptr ? text : "";
  // json_dumps hands over a malloc'ed buffer, so it is released with free after the copy. Both
  // free and json_decref accept null, so the null case needs no branch.
  free(text);
  json_decref(json);
  return out;
}

// A group of one leaf over a point of the device.
std::string Leaf(const char* point, const char* op, const char* value)
{
  // Returns the bare leaf object, and the caller puts it into the "conditions" array of a group.
  // The texts are pasted in without JSON escaping, so they must not contain quotes or backslashes.
  return std::string("{\"point\":\"") + Address(point) + "\",\"operator\":\"" + op + "\",\"value\":\"" + value + "\"}";
}

// The four states the life cycle tests tell apart, worked out from three flags of the definition
// by StateOf.
enum Visible
{
  Quiet,
  Pending,
  Active,
  Acknowledged
};

// The order of the tests matters: alarming is looked at first, so a running delay shows as Pending
// just while the alarm is not yet raised, and isSigned counts just while it is. A signed flag on a
// definition that isn't alarming still reads as Quiet or Pending.
Visible StateOf(const AlarmDefinition* d)
{
  if (d->alarming)
    return d->isSigned ? Acknowledged : Active;
  return d->delayRunning ? Pending : Quiet;
}

} // namespace

TEST_F(AlarmDefinitionTest, BuildsFromJSONWithDefaultsAndWritesTheFileFormInOrder)
{
  AlarmDefinition* d = Make(R"J({"id":"pump","priority":3,"aid":300,"title":"Pump","description":"Dry run",
    "delay":5000,"eval_interval":250,"state":true,"alarming":true,"signed":false,"blocked":true,"counter":7,
    "conditions":{"logic":"AND","conditions":[)J" +
                            Leaf("temp", ">", "DOUBLE(21.5)") + "," + Leaf("run", "==", "BOOL(True)") + "]}}");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->aid, 44); // the low 8 bits of 300
  // "dynamic" is written although the input had none, and DOUBLE(21.5) comes back with four
  // decimals. The comparison is on the whole text, so a change in member order or number format
  // fails here too.
  EXPECT_EQ(TextOf(AlarmDefinition_ToJSON(d)),
            std::string("{\"id\":\"pump\",\"dynamic\":false,\"priority\":3,\"aid\":44,\"title\":\"Pump\","
                        "\"description\":\"Dry run\",\"delay\":5000,\"eval_interval\":250,\"state\":true,"
                        "\"alarming\":true,\"signed\":false,\"blocked\":true,\"counter\":7,\"conditions\":{\"logic\":"
                        "\"AND\",\"conditions\":[{\"point\":\"") +
              Address("temp") + "\",\"operator\":\">\",\"value\":\"DOUBLE(21.5000)\"},{\"point\":\"" + Address("run") +
              "\",\"operator\":\"==\",\"value\":\"BOOL(True)\"}]}}");
  // The list form leaves out "dynamic", "description", "delay", "eval_interval", "state" and the
  // conditions.
  EXPECT_EQ(TextOf(AlarmDefinition_ToListJSON(d)),
            "{\"id\":\"pump\",\"priority\":3,\"aid\":44,\"title\":\"Pump\",\"alarming\":true,\"signed\":false,"
            "\"blocked\":true,\"counter\":7}");

  // Members of the wrong kind take their defaults; without "id" the definition gets a random UUID.
  d = Make(R"J({"title":5,"delay":"5000","eval_interval":1.5,"alarming":1,"conditions":[]})J");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(uuid_Validate(d->id), 1) << d->id;
  // None of the wrong kinds is converted: the text "5000" gives delay 0, the real 1.5 gives the
  // interval 1000, and the integer 1 doesn't count as true. "conditions" as an array instead of an
  // object still lets the creation succeed, and the member is then absent from the output.
  EXPECT_EQ(TextOf(AlarmDefinition_ToJSON(d)),
            std::string("{\"id\":\"") + d->id +
              "\",\"dynamic\":false,\"priority\":0,\"aid\":0,\"title\":\"\",\"description\":\"\",\"delay\":0,"
              "\"eval_interval\":1000,\"state\":false,\"alarming\":false,\"signed\":false,\"blocked\":false,"
              "\"counter\":0}");

  // A null document and a null place for the result are both refused with -1. The refused call
  // doesn't take over the JSON, so the test still releases it.
  AlarmDefinition* out = nullptr;
  EXPECT_EQ(AlarmDefinition_Create(nullptr, &out), -1);
  json_t* empty = json_object();
  EXPECT_EQ(AlarmDefinition_Create(empty, nullptr), -1);
  json_decref(empty);
}

TEST_F(AlarmDefinitionTest, ConditionTreesTakeAnyCaseOfAndSkipBadMembersAndMapUnknownOperators)
{
  struct
  {
    const char* logic;
    // The spelling expected when the group is written again: AND in upper case for any casing of
    // it, and OR for other texts, the empty one included.
    const char* want;
  } modes[] = {{"AND", "AND"}, {"and", "AND"}, {"And", "AND"}, {"OR", "OR"}, {"XOR", "OR"}, {"", "OR"}};
  for (const auto& mode : modes)
  {
    json_t* json = Parse(std::string("{\"logic\":\"") + mode.logic + "\",\"conditions\":[]}");
    AlarmConditionGroup* group = nullptr;
    ASSERT_EQ(AlarmConditionGroup_Create(json, &group), 0);
    EXPECT_EQ(TextOf(AlarmConditionGroup_ToJSON(group)), std::string("{\"logic\":\"") + mode.want +
                                                             "\",\"conditions\":[]}")
      << mode.logic;
    AlarmConditionGroup_Dispose(group);
    json_decref(json);
  }

  // Kept in order: a leaf with "=<" (read as "=="), a nested group; skipped: no object, a missing
  // operator, a value that does not parse, a value of another kind, a nested group without members.
  json_t* json = Parse("{\"logic\":\"OR\",\"conditions\":[" + Leaf("temp", "=<", "DOUBLE(1)") +
                       ",7,{\"point\":\"x.y\",\"value\":\"UI8(1)\"}," + Leaf("temp", ">", "nonsense") +
                       ",{\"point\":\"x.y\",\"operator\":\">\",\"value\":3},{\"logic\":\"AND\"},"
                       "{\"logic\":\"AND\",\"conditions\":[" +
                       Leaf("level", "<=", "UI8(2)") + "]}]}");
  AlarmConditionGroup* group = nullptr;
  // Bad members don't fail the build. Of the seven entries in the array two survive, the first
  // leaf and the last nested group, and the call still returns 0.
  ASSERT_EQ(AlarmConditionGroup_Create(json, &group), 0);
  EXPECT_EQ(TextOf(AlarmConditionGroup_ToJSON(group)),
            "{\"logic\":\"OR\",\"conditions\":[{\"point\":\"" + Address("temp") +
              "\",\"operator\":\"==\",\"value\":\"DOUBLE(1.0000)\"},{\"logic\":\"AND\",\"conditions\":[{\"point\":\"" +
              Address("level") + "\",\"operator\":\"<=\",\"value\":\"UI8(2)\"}]}]}");
  AlarmConditionGroup_Dispose(group);
  json_decref(json);

  struct
  {
    const char* json;
    // -2 stands for a "logic" that is missing or not a string, -3 for "conditions" that are
    // missing or not an array. These refusals are for the outermost group; the same fault in a
    // nested group just drops that member, as above.
    int32_t want;
  } refused[] = {{"{\"conditions\":[]}", -2}, {"{\"logic\":1,\"conditions\":[]}", -2}, {"{\"logic\":\"AND\"}", -3},
                 {"{\"logic\":\"AND\",\"conditions\":{}}", -3}};
  for (const auto& c : refused)
  {
    json_t* bad = Parse(c.json);
    AlarmConditionGroup* none = nullptr;
    EXPECT_EQ(AlarmConditionGroup_Create(bad, &none), c.want) << c.json;
    // A refused build must leave the result pointer null, so a caller has nothing to dispose.
    EXPECT_EQ(none, nullptr);
    json_decref(bad);
  }
  EXPECT_EQ(AlarmConditionGroup_Create(nullptr, &group), -1);
}

TEST_F(AlarmDefinitionTest, LeavesCompareThePointsCurrentValue)
{
  // Numbers of different kinds are compared without rounding to the reference's kind: 21.5 <=
  // I32(21) is false, where cutting 21.5 to 21 would make it true. Equality has a tolerance of
  // 0.0001: 21.50005 is 0.00005 away and counts as equal, 21.5002 is 0.0002 away and doesn't.
  struct
  {
    const char* point;
    // Null leaves the point unset, for the row whose point doesn't exist.
    const char* pointValue;
    const char* op;
    const char* reference;
    int want;
  } cases[] = {
    {"temp", "DOUBLE(25)", ">", "DOUBLE(21.5)", 1},
    {"temp", "DOUBLE(25)", "<", "DOUBLE(21.5)", 0},
    {"temp", "DOUBLE(21.5)", ">=", "DOUBLE(21.5)", 1},
    {"temp", "DOUBLE(21.5)", "<=", "I32(21)", 0},
    {"temp", "DOUBLE(21.5)", "==", "DOUBLE(21.50005)", 1}, // closer than 0.0001
    {"temp", "DOUBLE(21.5)", "!=", "DOUBLE(21.50005)", 0},
    {"temp", "DOUBLE(21.5)", "!=", "DOUBLE(21.5002)", 1},
    {"temp", "DOUBLE(21.5)", "=<", "DOUBLE(21.5)", 1}, // unknown operators compare for equality
    // Two texts compare only for (in)equality, byte for byte.
    {"mode", "STRING(auto)", "==", "STRING(auto)", 1},
    {"mode", "STRING(auto)", "!=", "STRING(Auto)", 1},
    {"mode", "STRING(auto)", ">", "STRING(a)", 0},
    {"mode", "STRING(auto)", ">=", "STRING(auto)", 0},
    // Against a number a text counts as 0.
    {"mode", "STRING(auto)", ">", "DOUBLE(-1)", 1},
    {"mode", "STRING(auto)", "==", "UI8(0)", 1},
    // Two flags compare only for (in)equality; against a number a flag is 1 or 0.
    {"run", "BOOL(True)", "==", "BOOL(True)", 1},
    {"run", "BOOL(True)", "!=", "BOOL(False)", 1},
    {"run", "BOOL(True)", ">=", "BOOL(False)", 0},
    {"run", "BOOL(True)", ">=", "UI8(1)", 1},
    {"run", "BOOL(False)", ">=", "UI8(1)", 0},
    {"level", "UI8(3)", "<=", "I32(3)", 1},
    {"level", "UI8(3)", ">", "FLOAT(2.5)", 1},
    // A point that does not exist is false, whatever the operator.
    {"missing", nullptr, "!=", "UI8(1)", 0},
  };
  for (const auto& c : cases)
  {
    if (c.pointValue != nullptr)
      SetPoint(c.point, c.pointValue);
    json_t* json = Parse("{\"logic\":\"AND\",\"conditions\":[" + Leaf(c.point, c.op, c.reference) + "]}");
    AlarmConditionGroup* group = nullptr;
    ASSERT_EQ(AlarmConditionGroup_Create(json, &group), 0);
    // With a single leaf the AND group yields just that leaf's result, so the group's logic has no
    // part in the outcome.
    EXPECT_EQ(AlarmConditionGroup_Evaluate(group), c.want)
      << c.point << " " << (c.pointValue ? c.pointValue : "-") << " " << c.op << " " << c.reference;
    AlarmConditionGroup_Dispose(group);
    json_decref(json);
  }

  // A device that is not there.
  json_t* json = Parse(R"J({"logic":"OR","conditions":[{"point":"b2b2b2b2-0000-4000-8000-00000000b2b2.temp",
    "operator":"<","value":"DOUBLE(100)"}]})J");
  AlarmConditionGroup* group = nullptr;
  ASSERT_EQ(AlarmConditionGroup_Create(json, &group), 0);
  // The operator is chosen so that a missing device can't pass for a value of 0, since 0 < 100
  // would be true. The group itself builds without complaint, and the absence shows up in the
  // evaluation.
  EXPECT_EQ(AlarmConditionGroup_Evaluate(group), 0);
  AlarmConditionGroup_Dispose(group);
  json_decref(json);
}

TEST_F(AlarmDefinitionTest, GroupsCombineTheirMembers)
{
  // temp > 30 OR (run == True AND level >= 2); an empty group is false.
  json_t* json = Parse("{\"logic\":\"OR\",\"conditions\":[" + Leaf("temp", ">", "DOUBLE(30)") +
                       ",{\"logic\":\"AND\",\"conditions\":[" + Leaf("run", "==", "BOOL(True)") + "," +
                       Leaf("level", ">=", "UI8(2)") + "]},{\"logic\":\"AND\",\"conditions\":[]}]}");
  AlarmConditionGroup* group = nullptr;
  ASSERT_EQ(AlarmConditionGroup_Create(json, &group), 0);
  // Released before the evaluations below, so the tree has to work without the caller's reference
  // to its JSON.
  json_decref(json);
  struct
  {
    const char* temp;
    const char* run;
    const char* level;
    // The first row gives 0 just because the empty AND group counts as false; were it true, the
    // outer OR would be true in each row. Rows three and four differ in level alone: 1 >= 2 fails
    // and 2 >= 2 holds, which flips the nested AND.
    int want;
  } cases[] = {
    {"DOUBLE(20)", "BOOL(False)", "UI8(5)", 0}, {"DOUBLE(31)", "BOOL(False)", "UI8(0)", 1},
    {"DOUBLE(20)", "BOOL(True)", "UI8(1)", 0},  {"DOUBLE(20)", "BOOL(True)", "UI8(2)", 1},
  };
  for (const auto& c : cases)
  {
    // The same tree serves all rows, so each evaluation has to read the points afresh. All three
    // are set every time so that no value carries over from the row before.
    SetPoint("temp", c.temp);
    SetPoint("run", c.run);
    SetPoint("level", c.level);
    EXPECT_EQ(AlarmConditionGroup_Evaluate(group), c.want) << c.temp << " " << c.run << " " << c.level;
  }
  AlarmConditionGroup_Dispose(group);
}

TEST_F(AlarmDefinitionTest, TheLifeCycleFollowsTheConditionTheDelaySigningAndBlocking)
{
  // Each step: an action at a monotonic time (evaluation with temp set first, or a user's action),
  // then the visible state and the counter.
  struct Step
  {
    char action; // 'e' evaluate, 's' sign, 'u' unsign, 'b' block, 'B' unblock, 'D' set the delay to `at`
    // Milliseconds for an evaluation and the new delay for 'D'. For signing and blocking it isn't
    // passed on and just labels the step in a failure message.
    uint64_t at;
    const char* temp; // for 'e': the point's value first, null keeps it
    Visible want;
    // Goes up by one on activation and back to 0 on signing. Unsigning doesn't restore it, so an
    // alarm can be Active with a counter of 0.
    uint32_t counter;
  };
  // The steps of a scenario build on each other. In the third one the delay that began at 0 is
  // dropped at 3000 and a new one begins at 6000, so 9000 is still pending and 11000, 5000 ms
  // later, activates.
  struct Scenario
  {
    const char* name;
    uint32_t delay;
    std::vector<Step> steps;
  } scenarios[] = {
    {"delay 0 activates at the second evaluation",
     0,
     {{'e', 0, "DOUBLE(20)", Quiet, 0}, {'e', 1000, "DOUBLE(35)", Pending, 0}, {'e', 2000, nullptr, Active, 1}}},
    {"delay 5000 activates at the first evaluation 5000 ms after the start",
     5000,
     {{'e', 0, "DOUBLE(35)", Pending, 0}, {'e', 4999, nullptr, Pending, 0}, {'e', 5000, nullptr, Active, 1}}},
    {"a condition that clears while pending ends the delay",
     5000,
     {{'e', 0, "DOUBLE(35)", Pending, 0}, {'e', 3000, "DOUBLE(20)", Quiet, 0}, {'e', 6000, "DOUBLE(35)", Pending, 0},
      {'e', 9000, nullptr, Pending, 0}, {'e', 11000, nullptr, Active, 1}}},
    {"a signed alarm stays while its condition holds and clears after",
     0,
     {{'e', 0, "DOUBLE(35)", Pending, 0}, {'e', 1000, nullptr, Active, 1}, {'s', 1500, nullptr, Acknowledged, 0},
      {'e', 2000, nullptr, Acknowledged, 0}, {'u', 2500, nullptr, Active, 0}, {'s', 2600, nullptr, Acknowledged, 0},
      {'e', 3000, "DOUBLE(20)", Quiet, 0}}},
    {"an active alarm whose condition cleared stays until it is signed",
     0,
     {{'e', 0, "DOUBLE(35)", Pending, 0}, {'e', 1000, nullptr, Active, 1}, {'e', 2000, "DOUBLE(20)", Active, 1},
      {'e', 3000, nullptr, Active, 1}, {'s', 3500, nullptr, Acknowledged, 0}, {'e', 4000, nullptr, Quiet, 0},
      {'e', 5000, "DOUBLE(35)", Pending, 0}, {'e', 6000, nullptr, Active, 1}}},
    {"blocking stops a delay and activation but never ends an active alarm",
     0,
     {{'e', 0, "DOUBLE(35)", Pending, 0}, {'b', 500, nullptr, Pending, 0}, {'e', 1000, nullptr, Quiet, 0},
      {'e', 2000, nullptr, Quiet, 0}, {'B', 2500, nullptr, Quiet, 0}, {'e', 3000, nullptr, Pending, 0},
      {'e', 4000, nullptr, Active, 1}, {'b', 4500, nullptr, Active, 1}, {'e', 5000, nullptr, Active, 1}}},
    {"a new delay applies to the running one",
     10000,
     {{'e', 0, "DOUBLE(35)", Pending, 0}, {'e', 3000, nullptr, Pending, 0}, {'D', 2000, nullptr, Pending, 0},
      {'e', 3000, nullptr, Active, 1}}},
  };
  for (const Scenario& scenario : scenarios)
  {
    SCOPED_TRACE(scenario.name);
    // No "eval_interval" is given, so the default of 1000 ms applies, which the check of the next
    // evaluation time relies on.
    AlarmDefinition* d = Make("{\"id\":\"boiler\",\"delay\":" + std::to_string(scenario.delay) +
                              ",\"conditions\":{\"logic\":\"AND\",\"conditions\":[" + Leaf("temp", ">", "DOUBLE(30)") +
                              "]}}");
    ASSERT_NE(d, nullptr);
    for (const Step& step : scenario.steps)
    {
      switch (step.action)
      {
      case 'e':
        if (step.temp != nullptr)
          SetPoint("temp", step.temp);
        AlarmDefinition_Evaluate(d, step.at);
        // The next evaluation is due one interval after the time passed in, not after the previous
        // due time, so a late evaluation shifts the following ones: after 4999 comes 5999.
        EXPECT_EQ(AlarmDefinition_GetNextEvalTime(d), step.at + 1000);
        break;
      case 's':
        EXPECT_EQ(AlarmDefinition_Sign(d), 0);
        break;
      case 'u':
        EXPECT_EQ(AlarmDefinition_Unsign(d), 0);
        break;
      case 'b':
        EXPECT_EQ(AlarmDefinition_Block(d), 0);
        break;
      case 'B':
        EXPECT_EQ(AlarmDefinition_Unblock(d), 0);
        break;
      case 'D':
        // The running delay keeps its start. In the last scenario it began at 0 with 10000 ms; cut
        // to 2000 ms, it has already run out when the evaluation at 3000 comes, and the alarm
        // activates.
        AlarmDefinition_SetDelay(d, (uint32_t)step.at);
        break;
      }
      // Checked after user actions too, since these differ in when they show: signing is visible
      // at once, while blocking a pending alarm leaves it Pending until the next evaluation ends
      // the delay.
      EXPECT_EQ(StateOf(d), step.want) << step.action << " at " << step.at;
      EXPECT_EQ(d->counter, step.counter) << step.action << " at " << step.at;
    }
  }
}

TEST_F(AlarmDefinitionTest, SigningAQuietAlarmChangesNothingAndTheRemainingDelayCountsDown)
{
  AlarmDefinition* d = Make("{\"id\":\"boiler\",\"delay\":5000,\"conditions\":{\"logic\":\"AND\",\"conditions\":[" +
                            Leaf("temp", ">", "DOUBLE(30)") + "]}}");
  ASSERT_NE(d, nullptr);
  // With nothing to acknowledge the call returns -2 and leaves both the signed and the dirty flag
  // unset, so a refused signature causes no write. A null definition is told apart by -1.
  EXPECT_EQ(AlarmDefinition_Sign(d), -2);
  EXPECT_FALSE(AlarmDefinition_IsSigned(d));
  EXPECT_FALSE(AlarmDefinition_IsDirty(d));
  EXPECT_EQ(AlarmDefinition_Sign(nullptr), -1);
  EXPECT_EQ(AlarmDefinition_Block(nullptr), -1);

  SetPoint("temp", "DOUBLE(35)");
  // The condition already holds, but no evaluation has seen it, so no delay runs and the remainder
  // is 0.
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, 100), 0u);
  AlarmDefinition_Evaluate(d, 1000);
  EXPECT_FALSE(AlarmDefinition_IsDirty(d)); // a delay that starts is nothing to write
  // The delay began at 1000 and ends at 6000, which leaves 3500 at 2500. At 7000 the end has
  // passed, and the unsigned result has to stop at 0 instead of wrapping to a huge number.
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, 2500), 3500u);
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, 7000), 0u);
  // Exactly 5000 ms after the start counts as elapsed. The activation, unlike the start of the
  // delay, marks the definition dirty.
  AlarmDefinition_Evaluate(d, 6000);
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));
  EXPECT_TRUE(AlarmDefinition_IsDirty(d));
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, 6000), 0u);
}

TEST_F(AlarmDefinitionTest, StatesComeFromOutsideForDynamicDefinitionsAndFromTheFileWithoutConditions)
{
  // A dynamic definition ignores conditions even when its JSON has them.
  AlarmDefinition* d = Make("{\"id\":\"blk\",\"dynamic\":true,\"conditions\":{\"logic\":\"AND\",\"conditions\":[" +
                            Leaf("temp", "<", "DOUBLE(100)") + "]}}");
  ASSERT_NE(d, nullptr);
  AlarmDefinition_Evaluate(d, 0);
  EXPECT_EQ(StateOf(d), Quiet);
  // Sets just the input of the life cycle. The alarm still takes two evaluations to become active,
  // the first starting the delay of 0 and the second finding it over, and the change doesn't mark
  // the definition dirty.
  AlarmDefinition_SetState(d, 1);
  EXPECT_FALSE(AlarmDefinition_IsDirty(d));
  AlarmDefinition_Evaluate(d, 1000);
  AlarmDefinition_Evaluate(d, 2000);
  EXPECT_EQ(StateOf(d), Active);
  json_t* update = Parse("{\"title\":\"x\"}");
  // A dynamic definition refuses updates from JSON with -2, even a harmless change of title.
  EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, update), -2);
  json_decref(update);

  // Without conditions a stored definition keeps the state it was written with.
  d = Make(R"J({"id":"manual","state":true})J");
  // The stored state stands in for the result of a condition tree, so it runs through the same two
  // evaluations before the alarm is active.
  AlarmDefinition_Evaluate(d, 0);
  AlarmDefinition_Evaluate(d, 1000);
  EXPECT_EQ(StateOf(d), Active);
}

TEST_F(AlarmDefinitionTest, AnUpdateReplacesWhatItNamesAndTheWholeTreeOnlyWithConditions)
{
  AlarmDefinition* d = Make("{\"id\":\"boiler\",\"title\":\"Boiler\",\"delay\":100,\"conditions\":{\"logic\":\"AND\","
                            "\"conditions\":[" +
                            Leaf("temp", ">", "DOUBLE(30)") + "," + Leaf("run", "==", "BOOL(True)") + "]}}");
  ASSERT_NE(d, nullptr);
  // Mixes members that apply with ones that don't: "id" is ignored, and a "delay" of the wrong
  // kind keeps the 100 already set, where a creation would fall back to 0. The "aid" 258 is cut to
  // its low 8 bits, 258 - 256 = 2.
  json_t* update = Parse(R"J({"id":"other","description":"Hot","delay":"x","priority":2,"aid":258,"counter":4})J");
  ASSERT_EQ(AlarmDefinition_UpdateFromJSON(d, update), 0);
  json_decref(update);
  EXPECT_TRUE(AlarmDefinition_IsDirty(d));
  // The test owns this JSON, and the strings read from it below are borrowed, so it is released
  // after the last check.
  json_t* json = AlarmDefinition_ToJSON(d);
  EXPECT_STREQ(json_string_value(json_object_get(json, "id")), "boiler");
  EXPECT_STREQ(json_string_value(json_object_get(json, "title")), "Boiler");
  EXPECT_STREQ(json_string_value(json_object_get(json, "description")), "Hot");
  EXPECT_EQ(json_integer_value(json_object_get(json, "delay")), 100);
  EXPECT_EQ(json_integer_value(json_object_get(json, "priority")), 2);
  EXPECT_EQ(json_integer_value(json_object_get(json, "aid")), 2);
  EXPECT_EQ(json_integer_value(json_object_get(json, "counter")), 4);
  // The update had no "conditions", so both original leaves must still be there.
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(json, "conditions"), "conditions")), 2u);
  json_decref(json);

  // The new tree replaces the old one and isn't merged with it: the logic turns from AND to OR,
  // and the leaves on temp and run are gone.
  update = Parse("{\"conditions\":{\"logic\":\"OR\",\"conditions\":[" + Leaf("level", ">", "UI8(1)") + "]}}");
  ASSERT_EQ(AlarmDefinition_UpdateFromJSON(d, update), 0);
  json_decref(update);
  EXPECT_EQ(TextOf(AlarmConditionGroup_ToJSON(d->conditions)),
            "{\"logic\":\"OR\",\"conditions\":[{\"point\":\"" + Address("level") +
              "\",\"operator\":\">\",\"value\":\"UI8(1)\"}]}");

  // A tree that fails to build leaves none.
  update = Parse(R"J({"conditions":{"logic":"OR"}})J");
  ASSERT_EQ(AlarmDefinition_UpdateFromJSON(d, update), 0);
  json_decref(update);
  // The update still returns 0, so its result doesn't tell that the tree failed to build. The
  // previous tree isn't kept as a fallback.
  EXPECT_EQ(d->conditions, nullptr);
  EXPECT_EQ(AlarmDefinition_UpdateFromJSON(nullptr, nullptr), -1);
}
