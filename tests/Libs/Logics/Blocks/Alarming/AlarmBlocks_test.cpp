// The alarm blocks inside real applications: each case loads a ".logic" document whose first blocks
// are plain BooleanInput and Constant sources, sets their values and lets the task worker run the
// application (and the alarm registry's task "Alarms") on a scripted monotonic clock. The Alarm
// block runs against the real registry and its files in the temporary working directory, and once
// more inside the logic service, where the cloud commits, stops and deletes its application.
#include "Libs/Logics/Blocks/Alarming/AlarmBlocks.h"

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/Alarms/Alarms.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"
#include "tests/Libs/Logics/LogicsServiceFixture.h"

#include <jansson.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>

namespace
{

constexpr uint32_t kBool = 2;   // BooleanInput without a scope: a BOOL value the test sets
constexpr uint32_t kDec = 708;  // the engine tests' Constant: DEC "Output" from "Value"
constexpr uint32_t kUnder = 10; // the block under test
constexpr char kAppID[] = "a1a2b000-0000-4000-8000-0000000000a1";

class AlarmBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override { m_Families.Add({305, 502, 1303, 1304}, Logics_AlarmBlocks_Register); }
  void SetUp() override
  {
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    BlockTest::SetUp();
  }
  void TearDown() override
  {
    Logic_Dispose(m_App);
    m_App = nullptr;
    Alarms_Dispose();
    BlockTest::TearDown();
  }

  void LoadApp(const std::vector<std::string>& blocks) { BlockTest::LoadApp(blocks, kAppID); }
  // One round of the task worker ms after the last: the registry's task (started first, as the
  // controller does), then the application's.
  void Pass(uint64_t ms = 1000)
  {
    m_Clock.AdvanceMS(ms);
    if (g_Alarms != nullptr)
      Alarms_TaskFunc(g_Alarms->task, m_Clock.MonotonicMS());
    Logic_TaskWork(m_App->task, m_Clock.MonotonicMS());
  }
  double Now() const { return (double)m_Clock.MonotonicMS() / 1000.0; }
  // The block under test's outputs; zeros when it has none.
  void* Output(const char* type, const char* name)
  {
    void* value = Out(kUnder, type, name);
    static uint8_t s_None[sizeof(double)] = {};
    return value != nullptr ? value : s_None;
  }
  int Bool(const char* name) { return *(uint8_t*)Output("BOOL", name); }
  double Dec(const char* name) { return *(double*)Output("DEC", name); }
};

TEST_F(AlarmBlocksTest, RegistersTheFourTypesUnderTheirNames)
{
  for (const auto& [type, name] : std::vector<std::pair<uint32_t, std::string>>{
         {305, "BinaryAlarm"}, {502, "Alarm"}, {1303, "AnalogAlarm"}, {1304, "MoldRisk"}})
  {
    const LogicBlockType* entry = LogicBlockType_Find(type);
    ASSERT_NE(entry, nullptr) << type;
    EXPECT_EQ(entry->name, name);
    EXPECT_NE(entry->initialize, nullptr) << name;
  }
}

/* ------------------------------------------------------------ AnalogAlarm */

// One pass a second after the last: the Input (and Disable, when wired) then the outputs.
struct AnalogStep
{
  double input;
  int status;
  double timeToAlarm;
  std::optional<bool> disable = {};
};

TEST_F(AlarmBlocksTest, AnalogAlarmDelaysRaisingAndClearsOnlyPastTheDifferential)
{
  struct
  {
    const char* name;
    const char* constants;
    bool wireDisable;
    std::vector<AnalogStep> steps;
  } cases[] = {
    {"high, delay 10",
     R"({"Type":0,"Reference":50,"Differential":2,"DelayTime":10})",
     false,
     {{49, 0, 0}, {50, 0, 10}, {50, 0, 9}, {50.5, 0, 8}, {50, 0, 7}, {50, 0, 6}, {50, 0, 5}, {50, 0, 4}, {50, 0, 3},
      {50, 0, 2}, {50, 0, 1}, {50, 1, 0}, {10, 0, 0}}},
    {"high holds above limit - Differential",
     R"({"Type":0,"Reference":50,"Differential":2})",
     false,
     {{60, 0, 0}, {60, 1, 0}, {49, 1, 0}, {48.5, 1, 0}, {48, 0, 0}, {50, 0, 0}, {50, 1, 0}}},
    {"falling out during the delay starts it again",
     R"({"Type":0,"Reference":50,"DelayTime":10})",
     false,
     {{50, 0, 10}, {51, 0, 9}, {49.9, 0, 0}, {50, 0, 10}, {50, 0, 9}}},
    {"low on Reference + ReferenceShift",
     R"({"Type":1,"Reference":10,"ReferenceShift":2,"Differential":1})",
     false,
     {{12.5, 0, 0}, {12, 0, 0}, {12, 1, 0}, {12.9, 1, 0}, {13, 0, 0}}},
    {"any other Type never raises",
     R"({"Type":2,"Reference":50})",
     false,
     {{1e9, 0, 0}, {-1e9, 0, 0}, {50, 0, 0}, {50, 0, 0}}},
    {"Disable quiets it and drops the delay",
     R"({"Type":0,"Reference":50,"DelayTime":3})",
     true,
     {{60, 0, 3, false}, {60, 0, 2, false}, {60, 0, 0, true}, {60, 0, 3, false}, {60, 0, 2, false}, {60, 0, 1, false},
      {60, 1, 0, false}, {60, 0, 0, true}}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> wires = {Wire("DEC", "Input", 1, "Output")};
    if (c.wireDisable)
      wires.push_back(Wire("BOOL", "Disable", 2, "Output"));
    ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kDec), Block(2, kBool), Block(kUnder, 1303, c.constants, wires)}));
    for (size_t i = 0; i < c.steps.size(); i++)
    {
      const AnalogStep& step = c.steps[i];
      SetDec(1, step.input);
      SetBool(2, step.disable.value_or(false));
      Pass();
      EXPECT_EQ(Bool("Status"), step.status) << "step " << i;
      EXPECT_EQ(Dec("TimeToAlarm"), step.timeToAlarm) << "step " << i;
    }
  }
}

TEST_F(AlarmBlocksTest, AnalogAlarmConnectedSettingsOverwriteTheConstantsAndAnOpenInputChangesNothing)
{
  // Reference, Differential and DelayTime from wires; the constants say otherwise.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kDec), Block(2, kDec, R"({"Value":30})"), Block(3, kDec, R"({"Value":0})"),
                                   Block(kUnder, 1303, R"({"Reference":100,"Differential":50,"DelayTime":60})",
                                         {Wire("DEC", "Input", 1, "Output"), Wire("DEC", "Reference", 2, "Output"),
                                          Wire("DEC", "Differential", 3, "Output"),
                                          Wire("DEC", "DelayTime", 3, "Output")})}));
  SetDec(1, 30);
  Pass();
  Pass();
  EXPECT_EQ(Bool("Status"), 1);
  SetDec(1, 29.99);
  Pass();
  EXPECT_EQ(Bool("Status"), 0);

  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(kUnder, 1303, R"({"Reference":-5})")}));
  Pass();
  Pass();
  EXPECT_EQ(Bool("Status"), 0);
  EXPECT_EQ(Dec("TimeToAlarm"), 0.0);
}

/* ------------------------------------------------------------ BinaryAlarm */

struct BinaryStep
{
  bool input;
  int status, latch;
  double timer, counter;
  bool reset = false;
};

TEST_F(AlarmBlocksTest, BinaryAlarmCountsRisingEdgesInItsWindowAndLatchesUntilReset)
{
  struct
  {
    const char* name;
    const char* constants;
    std::vector<BinaryStep> steps;
  } cases[] = {
    // The first pass opens the window and does not look at the Input; its edge counts next pass.
    {"three edges in 60 s latch",
     R"({"LatchCount":3,"LatchTime":60})",
     {{true, 0, 0, 60, 0}, {true, 1, 0, 59, 1}, {false, 0, 0, 58, 1}, {true, 1, 0, 57, 2}, {false, 0, 0, 56, 2},
      {true, 1, 1, 55, 3}, {false, 1, 1, 60, 4}, {false, 1, 1, 60, 4}, {false, 0, 0, 0, 0, true},
      // The last Input is not looked at while latched or reset: the true it kept hides this edge.
      {false, 0, 0, 60, 0}, {true, 1, 0, 59, 0}, {false, 0, 0, 58, 0}, {true, 1, 0, 57, 1}}},
    {"a run-out window starts anew and forgets its edges",
     R"({"LatchCount":3,"LatchTime":3})",
     {{false, 0, 0, 3, 0}, {true, 1, 0, 2, 1}, {false, 0, 0, 1, 1}, {true, 0, 0, 3, 0}, {true, 1, 0, 2, 1},
      {false, 0, 0, 1, 1}}},
    {"LatchCount 0 latches on the first edge",
     R"({"LatchCount":0,"LatchTime":60})",
     {{false, 0, 0, 60, 0}, {false, 0, 0, 59, 0}, {true, 1, 1, 58, 1}, {false, 1, 1, 60, 1}}},
    {"without a time edges count until Reset",
     R"({"LatchCount":2})",
     {{true, 1, 0, 0, 1}, {false, 0, 0, 0, 1}, {false, 0, 0, 0, 1}, {true, 1, 1, 0, 2}, {false, 1, 1, 0, 3},
      {false, 0, 0, 0, 0, true}, {true, 1, 0, 0, 0}, {false, 0, 0, 0, 0}, {true, 1, 0, 0, 1}}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
      LoadApp({Block(1, kBool), Block(2, kBool),
               Block(kUnder, 305, c.constants, {Wire("BOOL", "Input", 1, "Output"), Wire("BOOL", "Reset", 2, "Output")})}));
    for (size_t i = 0; i < c.steps.size(); i++)
    {
      const BinaryStep& step = c.steps[i];
      SetBool(1, step.input);
      SetBool(2, step.reset);
      Pass();
      EXPECT_EQ(std::vector<double>({(double)Bool("Status"), (double)Bool("Latch"), Dec("LatchTimer"), Dec("LatchCounter")}),
                std::vector<double>({(double)step.status, (double)step.latch, step.timer, step.counter}))
        << "step " << i;
    }
  }
}

TEST_F(AlarmBlocksTest, BinaryAlarmWiredTimeAndCountStandInForThePassOnly)
{
  // The constants would need ten edges; the wired count needs one, until it is unwired.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kDec, R"({"Value":1})"), Block(3, kDec, R"({"Value":0})"),
                                   Block(kUnder, 305, R"({"LatchCount":10,"LatchTime":60})",
                                         {Wire("BOOL", "Input", 1, "Output"), Wire("DEC", "LatchCount", 2, "Output"),
                                          Wire("DEC", "LatchTime", 3, "Output")})}));
  SetBool(1, true);
  Pass();
  EXPECT_EQ(Bool("Latch"), 1);
  EXPECT_EQ(Dec("LatchTimer"), 0.0) << "a wired time of 0 opens no window";
  Pass();
  EXPECT_EQ(Dec("LatchCounter"), 2.0) << "the wired count + 1";
  SetDec(2, 7.5);
  Pass();
  EXPECT_EQ(Dec("LatchCounter"), 8.5);
}

/* ------------------------------------------------------------ Alarm */

class AlarmBlockTest : public AlarmBlocksTest
{
protected:
  void SetUp() override
  {
    AlarmBlocksTest::SetUp();
    ASSERT_EQ(Alarms_Initialize(), 0);
  }
  static std::string ID() { return BlockUUID(kUnder); }
  static AlarmDefinition* Definition() { return Alarms_FindDefinition(ID().c_str()); }
  // How many definitions carry the block's id.
  static int Copies()
  {
    int copies = 0;
    for (LinkedListNode* node = g_Alarms != nullptr ? g_Alarms->definitions.first : nullptr; node != nullptr;
         node = node->next)
      copies += ID() == ((AlarmDefinition*)node->value)->id ? 1 : 0;
    return copies;
  }
  std::string AlarmFile() const { return ReadFileText("alarms/" + ID() + ".alarm"); }
  // Passes of step ms until the condition holds or ms have passed.
  bool RunUntil(const std::function<bool()>& done, uint64_t ms, uint64_t step = 100)
  {
    for (uint64_t t = 0; t < ms; t += step)
    {
      if (done())
        return true;
      Pass(step);
    }
    return done();
  }
  // The block wired to BooleanInputs 1 State, 2 Sign, 3 Block and Constant 4 Delay, as asked.
  void LoadAlarm(const std::string& constants, bool wireDelay = false)
  {
    std::vector<std::string> wires = {Wire("BOOL", "State", 1, "Output"), Wire("BOOL", "Sign", 2, "Output"),
                                      Wire("BOOL", "Block", 3, "Output")};
    if (wireDelay)
      wires.push_back(Wire("DEC", "Delay", 4, "Output"));
    ASSERT_NO_FATAL_FAILURE(
      LoadApp({Block(1, kBool), Block(2, kBool), Block(3, kBool), Block(4, kDec), Block(kUnder, 502, constants, wires)}));
  }
  std::vector<double> Status()
  {
    return {(double)Bool("Active"), (double)Bool("Signed"), (double)Bool("Blocked"), Dec("Counter")};
  }
};

TEST_F(AlarmBlockTest, TheBlockCreatesItsDynamicDefinitionFromItsConstants)
{
  struct
  {
    const char* constants;
    const char* title;
    const char* description;
    uint32_t delay;
  } cases[] = {
    {R"({"Title":"Pump","Description":"Pump stopped","Delay":1500})", "Pump", "Pump stopped", 1500},
    {"{}", "", "", 0},
    {R"({"Title":7,"Delay":"250.9"})", "", "", 250},
    // Delays beyond the registry's range saturate instead of wrapping.
    {R"({"Delay":-5})", "", "", 0},
    {R"({"Delay":1e12})", "", "", UINT32_MAX},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.constants);
    ASSERT_NO_FATAL_FAILURE(LoadAlarm(c.constants));
    AlarmDefinition* definition = Definition();
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(Copies(), 1);
    EXPECT_TRUE(AlarmDefinition_IsDynamic(definition));
    EXPECT_STREQ(definition->title, c.title);
    EXPECT_STREQ(definition->description, c.description);
    EXPECT_EQ(definition->delay, c.delay);
  }
}

TEST_F(AlarmBlockTest, TheRegistryRunsTheAlarmFromTheBlocksInputsAndTheOutputsFollowIt)
{
  ASSERT_NO_FATAL_FAILURE(LoadAlarm(R"({"Title":"Door","Delay":3000})"));
  Pass(100);
  EXPECT_EQ(Status(), std::vector<double>({0, 0, 0, 0}));

  // The first evaluation that finds the state starts the delay; the block shows what is left of it.
  SetBool(1, true);
  ASSERT_TRUE(RunUntil([&] { return Dec("Delay") > 0.0; }, 2000));
  EXPECT_LE(Dec("Delay"), 3000.0);
  EXPECT_EQ(Bool("Active"), 0);
  ASSERT_TRUE(RunUntil([&] { return Bool("Active") == 1; }, 5000));
  EXPECT_EQ(Status(), std::vector<double>({1, 0, 0, 1}));
  EXPECT_EQ(Dec("Delay"), 0.0);

  // Signed on the rising Sign; it clears once the state is gone.
  SetBool(2, true);
  Pass(100);
  EXPECT_EQ(Status(), std::vector<double>({1, 1, 0, 0}));
  SetBool(1, false);
  ASSERT_TRUE(RunUntil([&] { return Bool("Active") == 0; }, 2000));
  EXPECT_EQ(Status(), std::vector<double>({0, 0, 0, 0}));

  // Block and Unblock on Block's changes; a blocked alarm does not activate.
  SetBool(3, true);
  SetBool(1, true);
  Pass(100);
  EXPECT_EQ(Bool("Blocked"), 1);
  EXPECT_FALSE(RunUntil([&] { return Bool("Active") == 1; }, 6000));
  SetBool(3, false);
  ASSERT_TRUE(RunUntil([&] { return Bool("Active") == 1; }, 6000));
  EXPECT_EQ(Bool("Blocked"), 0);

  // The registry's file carries the block's state.
  ASSERT_TRUE(RunUntil([&] { return AlarmFile().find("\"alarming\": true") != std::string::npos; }, 6000));
}

TEST_F(AlarmBlockTest, ASignRefusedWhileQuietIsNotRepeatedUntilSignChanges)
{
  ASSERT_NO_FATAL_FAILURE(LoadAlarm("{}"));
  SetBool(2, true);
  Pass(100);
  EXPECT_EQ(Bool("Signed"), 0) << "nothing to sign";
  SetBool(1, true);
  ASSERT_TRUE(RunUntil([&] { return Bool("Active") == 1; }, 3000));
  Pass(100);
  EXPECT_EQ(Bool("Signed"), 0) << "Sign held true is no new acknowledgement";
  SetBool(2, false);
  Pass(100);
  SetBool(2, true);
  Pass(100);
  EXPECT_EQ(Bool("Signed"), 1);
  SetBool(2, false);
  Pass(100);
  EXPECT_EQ(Bool("Signed"), 0) << "a falling Sign unsigns";
  EXPECT_EQ(Bool("Active"), 1);
}

TEST_F(AlarmBlockTest, AWiredDelayReachesTheRegistryInMilliseconds)
{
  ASSERT_NO_FATAL_FAILURE(LoadAlarm(R"({"Delay":100000})", true));
  struct
  {
    double wired;
    uint32_t want;
  } cases[] = {{2500.7, 2500}, {-1, 0}, {NAN, 0}, {1e15, UINT32_MAX}, {0, 0}};
  for (const auto& c : cases)
  {
    SetDec(4, c.wired);
    Pass(100);
    ASSERT_NE(Definition(), nullptr);
    EXPECT_EQ(Definition()->delay, c.want) << c.wired;
  }
  // With the delay at 0 the state activates at the second evaluation.
  SetBool(1, true);
  ASSERT_TRUE(RunUntil([&] { return Bool("Active") == 1; }, 2500));
}

TEST_F(AlarmBlockTest, ChangedConstantsUpdateRemovalRemovesAndARestartRestoresWithoutDuplicates)
{
  ASSERT_NO_FATAL_FAILURE(LoadAlarm(R"({"Title":"Boiler","Description":"Low pressure"})"));
  ASSERT_NE(Definition(), nullptr);
  SetBool(1, true);
  ASSERT_TRUE(RunUntil([&] { return Bool("Active") == 1; }, 3000));

  // The application comes again with a changed constant: the definition takes the new text and
  // keeps its state, as one definition.
  ASSERT_NO_FATAL_FAILURE(LoadAlarm(R"({"Title":"Boiler 2","Description":"Low pressure","Delay":2000})"));
  ASSERT_NE(Definition(), nullptr);
  EXPECT_EQ(Copies(), 1);
  EXPECT_STREQ(Definition()->title, "Boiler 2");
  EXPECT_EQ(Definition()->delay, 2000u);
  EXPECT_EQ(Definition()->alarming, 1);
  EXPECT_EQ(Definition()->counter, 1u);
  Pass(100);
  EXPECT_EQ(Status(), std::vector<double>({1, 0, 0, 1}));

  // Without the block the definition goes; its file stays for the block's return.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool)}));
  EXPECT_EQ(Definition(), nullptr);
  EXPECT_NE(AlarmFile().find("\"alarming\": true"), std::string::npos);

  // A restart: the registry does not load the block's file by itself; the application brings the
  // definition back with the stored state, once.
  ASSERT_NO_FATAL_FAILURE(LoadAlarm(R"({"Title":"Boiler 2"})"));
  SetBool(1, true);
  SetBool(2, true);
  Pass(100);
  EXPECT_EQ(Status(), std::vector<double>({1, 1, 0, 0}));
  Logic_Dispose(m_App);
  m_App = nullptr;
  Alarms_Dispose();
  ASSERT_EQ(Alarms_Initialize(), 0);
  EXPECT_EQ(Definition(), nullptr);
  ASSERT_NO_FATAL_FAILURE(LoadAlarm(R"({"Title":"Boiler 2"})"));
  EXPECT_EQ(Copies(), 1);
  EXPECT_EQ(g_Alarms->definitions.count, 1);
  ASSERT_NE(Definition(), nullptr);
  EXPECT_EQ(std::vector<int>({Definition()->alarming, Definition()->isSigned, (int)Definition()->counter}),
            std::vector<int>({1, 1, 0}));
  SetBool(1, true);
  Pass(100);
  EXPECT_EQ(Status(), std::vector<double>({1, 1, 0, 0}));
  // Signed, and quiet once the state goes: it clears at the next evaluation.
  SetBool(1, false);
  ASSERT_TRUE(RunUntil([&] { return Bool("Active") == 0; }, 2000));
  EXPECT_EQ(Copies(), 1);
}

TEST_F(AlarmBlockTest, WithoutTheRegistryTheBlockLoadsAndShowsAQuietAlarm)
{
  Alarms_Dispose();
  ASSERT_NO_FATAL_FAILURE(LoadAlarm(R"({"Title":"x"})"));
  SetBool(1, true);
  SetBool(2, true);
  SetBool(3, true);
  Pass(100);
  EXPECT_EQ(Status(), std::vector<double>({0, 0, 0, 0}));
  EXPECT_EQ(Dec("Delay"), 0.0);
}

/* ------------------------------------------------------------ MoldRisk */

TEST_F(AlarmBlocksTest, MoldRiskReportsItsEmptyModelAndRaisesOnlyOnItsThresholds)
{
  // Defaults: never raises, and "Error" says why.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kDec), Block(2, kDec),
                                   Block(kUnder, 1304, "{}",
                                         {Wire("DEC", "Temperature", 1, "Output"), Wire("DEC", "Humidity", 2, "Output")})}));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "no mould-growth model"));
  for (int i = 0; i < 5; i++)
  {
    SetDec(1, 30.0);
    SetDec(2, 95.0);
    Pass();
    EXPECT_EQ(Bool("alarm"), 0);
    EXPECT_EQ(Bool("Error"), 1);
    EXPECT_EQ(Dec("Risk"), 0.0);
    EXPECT_EQ(Dec("Cumulative"), 0.0);
  }

  // A negative threshold raises from the second pass; a wired one that rises above 0 clears it.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kDec), Block(2, kDec), Block(3, kDec, R"({"Value":-1})"), Block(4, kBool),
                                   Block(kUnder, 1304, R"({"TrigHysteresis":0.5})",
                                         {Wire("DEC", "Temperature", 1, "Output"), Wire("DEC", "Humidity", 2, "Output"),
                                          Wire("DEC", "TrigThreshold", 3, "Output"), Wire("BOOL", "Reset", 4, "Output")})}));
  FilesLoggedLines().clear();
  Pass();
  EXPECT_EQ(Bool("Alarm"), 0) << "the first pass only starts";
  Pass();
  EXPECT_EQ(Bool("Alarm"), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ALARM ON: 0.00"));
  SetDec(3, 0.4);
  Pass();
  EXPECT_EQ(Bool("Alarm"), 1) << "0 is not below 0.4 - 0.5";
  SetDec(3, 0.6);
  Pass();
  EXPECT_EQ(Bool("Alarm"), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ALARM OFF: 0.00"));

  // Reset holds it quiet and starts it over.
  SetDec(3, -1);
  SetBool(4, true);
  Pass();
  Pass();
  EXPECT_EQ(Bool("Alarm"), 0);
  EXPECT_EQ(Bool("Error"), 1);
  SetBool(4, false);
  Pass();
  EXPECT_EQ(Bool("Alarm"), 0);
  Pass();
  EXPECT_EQ(Bool("Alarm"), 1);

  // Without a Humidity connection it stays quiet whatever the threshold.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kDec), Block(kUnder, 1304, R"({"TrigThreshold":-1})",
                                                         {Wire("DEC", "Temperature", 1, "Output")})}));
  Pass();
  Pass();
  EXPECT_EQ(Bool("Alarm"), 0);
}

/* ------------------------------------------------------------ Alarm inside the logic service */

class AlarmBlockServiceTest : public logicsservicetest::LogicsServiceTest
{
protected:
  void SetUp() override
  {
    LogicsServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    ASSERT_NO_FATAL_FAILURE(m_Families.Add({305, 502, 1303, 1304}, Logics_AlarmBlocks_Register));
    // The controller starts the registry before the services.
    ASSERT_EQ(Alarms_Initialize(), 0);
  }
  void TearDown() override
  {
    LogicsService_Dispose();
    Alarms_Dispose();
    m_Families.Restore();
    LogicsServiceTest::TearDown();
  }
  static std::string App(const char* title)
  {
    return LogicDocument(logicsservicetest::kApp1, {Block(kUnder, 502, std::string(R"({"Title":")") + title + "\"}")});
  }
  static int Active()
  {
    Logic* application = LogicsServiceTest::App(logicsservicetest::kApp1);
    void* value = nullptr;
    if (application == nullptr || LogicBlock_GetOutput(Logic_GetBlock(application, kUnder), "BOOL", "Active", &value) != 1)
      return -1;
    return *(uint8_t*)value;
  }
  static AlarmDefinition* Definition() { return Alarms_FindDefinition(BlockUUID(kUnder).c_str()); }
  static int Definitions() { return g_Alarms != nullptr ? g_Alarms->definitions.count : -1; }
  bool SetEnabled(bool enabled)
  {
    int32_t rc = enabled ? Service_Enable(Registered()) : Service_Disable(Registered());
    return rc == 0 && RunUntil([enabled] { return Registered()->started == (enabled ? 1 : 0); });
  }

  BlockFamilies m_Families;
};

TEST_F(AlarmBlockServiceTest, CommitStopStartAndDeleteOfTheApplicationCarryTheDefinition)
{
  const std::string id = BlockUUID(kUnder);
  Start();
  ASSERT_EQ(Register(logicsservicetest::kApp1, App("Tank")), 0);
  ASSERT_NE(Definition(), nullptr);
  EXPECT_STREQ(Definition()->title, "Tank");
  // Without a State wire the state comes from outside; the block shows what the registry makes of it.
  ASSERT_EQ(Alarms_SetState(id.c_str(), 1), 0);
  ASSERT_TRUE(RunUntil([] { return Active() == 1; }));

  // The cloud commits the application with a new title: the same alarm, retitled, still active.
  ASSERT_EQ(Ask("set", std::string("{\"id\":\"") + logicsservicetest::kApp1 + "\",\"data\":" + App("Tank level") + "}")->Code(), 0);
  ASSERT_EQ(AskLogics("Commit", std::string(R"J({"version":1,"uuid":")J") + logicsservicetest::kApp1 + "\"}")->Code(), 0);
  ASSERT_NE(Definition(), nullptr);
  EXPECT_STREQ(Definition()->title, "Tank level");
  EXPECT_EQ(Definitions(), 1);
  ASSERT_TRUE(RunUntil([] { return Active() == 1; }));

  // A restart of logics and registry: the file brings the state back under the block, once.
  ASSERT_TRUE(SetEnabled(false));
  EXPECT_EQ(Definition(), nullptr);
  Alarms_Dispose();
  ASSERT_EQ(Alarms_Initialize(), 0);
  EXPECT_EQ(Definitions(), 0);
  ASSERT_TRUE(SetEnabled(true));
  EXPECT_EQ(Definitions(), 1);
  ASSERT_NE(Definition(), nullptr);
  EXPECT_STREQ(Definition()->title, "Tank level");
  EXPECT_EQ(Definition()->alarming, 1);
  ASSERT_TRUE(RunUntil([] { return Active() == 1; }));

  // Deleting the application removes the definition; the file stays for a later return.
  ASSERT_EQ(LogicsService_UnregisterLogic(logicsservicetest::kApp1), 0);
  EXPECT_EQ(Definition(), nullptr);
  EXPECT_EQ(Definitions(), 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("alarms/" + id + ".alarm")));
}

} // namespace
