// The staged, minimum-time and actuator blocks inside real applications: each case loads a ".logic"
// document whose first blocks are plain BooleanInput and Constant sources, sets their values and
// runs the application's task on a scripted clock (monotonic and wall time move together). The
// minimum-time hold survives a reload through its storage file.
#include "Libs/Logics/Blocks/Timing/StagedBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <jansson.h>

#include <cmath>
#include <limits>

namespace
{

constexpr uint32_t kUnder = 10; // the block under test
constexpr uint64_t kWallMS = 1'700'000'000'000ull; // wall time at monotonic second 0

class StagedBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override
  {
    m_Families.Add({LOGICS_TYPE_INCREASEDECREASE, LOGICS_TYPE_MULTISTAGE, LOGICS_TYPE_MINONMINOFF},
                   Logics_StagedBlocks_Register);
  }
  // One pass of the application's own task at that monotonic second; the wall clock moves with it.
  void RunAt(double seconds)
  {
    uint64_t ms = (uint64_t)std::llround(seconds * 1000.0);
    m_Clock.SetMonotonicMS(ms);
    m_Clock.SetWallMS(kWallMS + ms);
    Logic_TaskWork(m_App->task, ms);
  }
  using BlockTest::Bool;
  using BlockTest::Dec;
  double Dec(const char* name) { return Dec(kUnder, name); }
  bool Bool(const char* name) { return Bool(kUnder, name); }
  // The stage outputs as digits, "00000000" when none is on.
  std::string Stages()
  {
    std::string text;
    for (int i = 1; i <= 8; i++)
      text += Bool(("Stage" + std::to_string(i)).c_str()) ? '1' : '0';
    return text;
  }
  static std::string StageOn(int stage)
  {
    std::string text(8, '0');
    if (stage >= 1 && stage <= 8)
      text[stage - 1] = '1';
    return text;
  }
};

TEST_F(StagedBlocksTest, RegistersTheThreeTypesAndMatchesStageNamesWhole)
{
  for (const auto& [type, name] : std::vector<std::pair<uint32_t, std::string>>{
         {607, "IncreaseDecrease"}, {610, "MultiStage"}, {614, "MinOnMinOff"}})
  {
    EXPECT_NE(LogicBlockType_Find(type)->initialize, nullptr) << name;
    EXPECT_EQ(LogicBlockType_Find(type)->name, name);
  }
  Start({Block(kUnder, 610)});
  LogicBlock* block = Logic_GetBlock(m_App, kUnder);
  struct
  {
    const char* type;
    const char* name;
    bool input;
    uint8_t want;
  } cases[] = {
    {"BOOL", "Stage1", false, 1},     {"BOOL", "Stage8", false, 1},     {"BOOL", "Stage0", false, 0},
    {"BOOL", "Stage9", false, 0},     {"BOOL", "Stage3Time", false, 0}, {"DEC", "Stage3", false, 0},
    {"DEC", "Stage8Time", true, 1},   {"DEC", "Stage9Time", true, 0},   {"DEC", "Stage3Timex", true, 0},
    {"BOOL", "Stage3Time", true, 0},  {"DEC", "ForceStage", true, 1},   {"BOOL", "Inhibit", true, 1},
    {"DEC", "CurrentStage", false, 1}, {"BOOL", "Active", false, 1},
  };
  for (const auto& c : cases)
  {
    void* out = nullptr;
    void** slot = nullptr;
    uint8_t got = c.input ? LogicBlock_GetInput(block, c.type, c.name, &slot) : LogicBlock_GetOutput(block, c.type, c.name, &out);
    EXPECT_EQ(got, c.want) << c.type << " " << c.name << (c.input ? " input" : " output");
  }
}

/* ------------------------------------------------------------ MultiStage */

TEST_F(StagedBlocksTest, MultiStageWithDefaultsRunsEveryStageForTenSecondsWithAOneSecondPause)
{
  Start({Block(kUnder, 610)});
  EXPECT_EQ(Stages(), StageOn(0));
  EXPECT_FALSE(Bool("Active"));
  // Eight stages of 10 s on and 1 s off, then stage 1 again.
  for (int t = 0; t < 11 * 9; t++)
  {
    RunAt(100.0 + t);
    int stage = (t / 11) % 8 + 1, into = t % 11;
    ASSERT_EQ(Stages(), StageOn(into < 10 ? stage : 0)) << t;
    ASSERT_EQ(Dec("CurrentStage"), stage) << t;
    ASSERT_EQ(Dec("TimeToNext"), 11.0 - into) << t;
    ASSERT_TRUE(Bool("Active"));
  }
}

TEST_F(StagedBlocksTest, MultiStageWithOneStageAlternatesItWithAStretchOfNoStage)
{
  Start({Block(kUnder, 610,
                 R"({"Stage1Time":0,"Stage2Time":0,"Stage3Time":5,"Stage4Time":0,"Stage5Time":0,)"
                 R"("Stage6Time":0,"Stage7Time":"0","Stage8Time":0})")});
  // The start looks at stage 1 only: one second with no stage, its pause, then stage 3 for 5 s, its
  // pause, 5 s with no stage (the eighth look found stage 3 again), its pause, and so on.
  struct
  {
    double t;
    double current;
    int on;
    double timeToNext;
  } runs[] = {
    {100, 0, 0, 0}, {101, 0, 0, 0}, {102, 3, 3, 6}, {106, 3, 3, 2}, {107, 3, 0, 1}, {108, 0, 0, 0},
    {112, 0, 0, 0}, {113, 0, 0, 0}, {114, 3, 3, 6}, {118, 3, 3, 2}, {119, 3, 0, 1}, {120, 0, 0, 0},
  };
  double last = 99.0;
  for (const auto& run : runs)
  {
    for (double t = last + 1.0; t <= run.t; t += 1.0)
      RunAt(t);
    last = run.t;
    EXPECT_EQ(Dec("CurrentStage"), run.current) << run.t;
    EXPECT_EQ(Stages(), StageOn(run.on)) << run.t;
    EXPECT_EQ(Dec("TimeToNext"), run.timeToNext) << run.t;
  }
}

TEST_F(StagedBlocksTest, MultiStageNextStageEdgeStartsThePauseAtOnce)
{
  Start({BoolSource(1), Block(kUnder, 610, "{}", {Wire("BOOL", "NextStage", 1, "Output")})});
  for (double t = 100.0; t <= 114.0; t += 1.0)
    RunAt(t);
  ASSERT_EQ(Stages(), StageOn(2));
  SetBool(1, true);
  RunAt(115.0);
  EXPECT_EQ(Stages(), StageOn(0));
  EXPECT_EQ(Dec("CurrentStage"), 2.0);
  EXPECT_EQ(Dec("TimeToNext"), 1.0);
  // Held true it counts once: stage 3 follows the pause and runs its full time.
  RunAt(116.0);
  EXPECT_EQ(Stages(), StageOn(3));
  RunAt(125.0);
  EXPECT_EQ(Stages(), StageOn(3));
  SetBool(1, false);
  RunAt(126.0);
  EXPECT_EQ(Stages(), StageOn(0)) << "the stage's own end";
  RunAt(127.0);
  SetBool(1, true);
  RunAt(128.0);
  EXPECT_EQ(Stages(), StageOn(0)) << "a new edge in stage 4";
  EXPECT_EQ(Dec("CurrentStage"), 4.0);
}

TEST_F(StagedBlocksTest, MultiStagePauseAndInhibitFreezeTheTimeLeft)
{
  for (const char* hold : {"Pause", "Inhibit"})
  {
    SCOPED_TRACE(hold);
    Start({BoolSource(1), Block(kUnder, 610, "{}", {Wire("BOOL", hold, 1, "Output")})});
    for (double t = 100.0; t <= 103.0; t += 1.0)
      RunAt(t);
    // Held from 104 to 133: what was left at the first held run (6 s) stays left.
    SetBool(1, true);
    for (double t = 104.0; t <= 133.0; t += 1.0)
    {
      RunAt(t);
      ASSERT_EQ(Dec("TimeToNext"), 7.0) << t;
      bool inhibit = hold[0] == 'I';
      ASSERT_EQ(Stages(), StageOn(inhibit ? 0 : 1)) << t;
      ASSERT_EQ(Dec("CurrentStage"), inhibit ? 0.0 : 1.0) << t;
      ASSERT_EQ(Bool("Active"), !inhibit) << t;
    }
    SetBool(1, false);
    for (double t = 134.0; t <= 138.0; t += 1.0)
    {
      RunAt(t);
      ASSERT_EQ(Stages(), StageOn(1)) << t;
      ASSERT_TRUE(Bool("Active"));
    }
    RunAt(139.0);
    EXPECT_EQ(Stages(), StageOn(0)) << "stage 1 ends 29 s late: the hold's first run only measured";
    RunAt(140.0);
    EXPECT_EQ(Stages(), StageOn(2));
  }
}

TEST_F(StagedBlocksTest, MultiStageForceStageShowsThatStageWhileTheSequenceRunsOn)
{
  Start({DecSource(1), Block(kUnder, 610, "{}", {Wire("DEC", "ForceStage", 1, "Output")})});
  RunAt(100.0);
  RunAt(101.0);
  struct
  {
    double t;
    double force;
    std::string stages;
    double current;
    double timeToNext;
  } runs[] = {
    {102.0, 4.0, StageOn(4), 4.0, 0.0},
    {103.0, 8.0, StageOn(8), 8.0, 0.0},
    {104.0, 2.5, StageOn(0), 2.5, 0.0},  // compared exactly: no stage is 2.5
    {105.0, 9.0, StageOn(1), 1.0, 6.0},  // out of range: not forced
    {106.0, std::numeric_limits<double>::quiet_NaN(), StageOn(1), 1.0, 5.0},
    {107.0, 4.0, StageOn(4), 4.0, 0.0},
    {110.0, 4.0, StageOn(4), 4.0, 0.0},  // stage 1's end passes while forced
    {111.0, 0.0, StageOn(0), 1.0, 0.0},  // its own state went on: stage 1 is over, the pause
    {112.0, 0.0, StageOn(2), 2.0, 11.0},
  };
  for (const auto& run : runs)
  {
    SetDec(1, run.force);
    RunAt(run.t);
    EXPECT_EQ(Stages(), run.stages) << run.t;
    EXPECT_EQ(Dec("CurrentStage"), run.current) << run.t;
    EXPECT_EQ(Dec("TimeToNext"), run.timeToNext) << run.t;
    EXPECT_TRUE(Bool("Active")) << run.t;
  }
}

TEST_F(StagedBlocksTest, MultiStageDisabledClearsAllAndStartsOverAtStageOne)
{
  Start({BoolSource(1), DecSource(2),
           Block(kUnder, 610, R"({"Delay":0})",
                 {Wire("BOOL", "Enabled", 1, "Output"), Wire("DEC", "Stage2Time", 2, "Output")})});
  SetDec(2, 3.0);
  RunAt(100.0);
  EXPECT_EQ(Stages(), StageOn(0));
  EXPECT_FALSE(Bool("Active"));
  SetBool(1, true);
  RunAt(101.0);
  EXPECT_EQ(Stages(), StageOn(1));
  // Without a delay the next stage follows at once; stage 2 takes its time from the input.
  RunAt(111.0);
  EXPECT_EQ(Stages(), StageOn(2));
  EXPECT_EQ(Dec("TimeToNext"), 3.0);
  RunAt(114.0);
  EXPECT_EQ(Stages(), StageOn(3));
  SetBool(1, false);
  RunAt(115.0);
  EXPECT_EQ(Stages(), StageOn(0));
  EXPECT_EQ(Dec("CurrentStage"), 0.0);
  EXPECT_EQ(Dec("TimeToNext"), 0.0);
  EXPECT_FALSE(Bool("Active"));
  SetBool(1, true);
  RunAt(116.0);
  EXPECT_EQ(Stages(), StageOn(1));
  EXPECT_EQ(Dec("TimeToNext"), 10.0);
}

/* ------------------------------------------------------------ MinOnMinOff */

TEST_F(StagedBlocksTest, MinOnMinOffHoldsAChangeForTheMinimumTime)
{
  Start({BoolSource(1), Block(kUnder, 614, R"({"MinOff":"30"})", {Wire("BOOL", "Input", 1, "Output")})});
  SetBool(1, true);
  RunAt(100.0); // the first run only notes that it ran
  EXPECT_FALSE(Bool("Output"));
  struct
  {
    double t;
    bool input;
    bool output;
    bool blocked;
    double time;
  } runs[] = {
    {101.0, true, true, true, 60.0},
    {111.0, false, true, true, 50.0},
    {160.5, false, true, true, 0.5},
    {161.0, false, true, false, 0.0},  // the hold is over; the input counts on the next run
    {162.0, false, false, true, 30.0}, // MinOff 30 from the constant's text
    {170.0, true, false, true, 22.0},
    {192.0, true, false, false, 0.0},  // 192 - 162 = 30: over
    {193.0, true, true, true, 60.0},
  };
  for (const auto& run : runs)
  {
    SetBool(1, run.input);
    RunAt(run.t);
    EXPECT_EQ(Bool("Output"), run.output) << run.t;
    EXPECT_EQ(Bool("Blocked"), run.blocked) << run.t;
    EXPECT_DOUBLE_EQ(Dec("Time"), run.time) << run.t;
  }
}

TEST_F(StagedBlocksTest, MinOnMinOffTakesConnectedTimesAndIsOffWithoutInput)
{
  Start({BoolSource(1), DecSource(2),
           Block(kUnder, 614, "{}",
                 {Wire("BOOL", "Input", 1, "Output"), Wire("DEC", "MinOn", 2, "Output"),
                  Wire("DEC", "MinOff", 2, "Output")})});
  SetDec(2, 5.0);
  WriteFileText("storage/" + BlockUUID(11) + ".json", R"({"currentOutput": true, "nextTime": 0})");
  RunAt(100.0);
  SetBool(1, true);
  RunAt(101.0);
  EXPECT_EQ(Dec("Time"), 5.0);
  SetDec(2, 7.0);
  RunAt(106.0);
  RunAt(107.0);
  SetBool(1, false);
  RunAt(108.0);
  EXPECT_EQ(Dec("Time"), 7.0);
  EXPECT_FALSE(Bool("Output"));

  Start({BoolSource(1), Block(11, 614)});
  void* output = nullptr;
  ASSERT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, 11), "BOOL", "Output", &output), 1);
  EXPECT_EQ(*(uint8_t*)output, 1) << "restored";
  RunAt(109.0);
  EXPECT_EQ(*(uint8_t*)output, 0) << "an unconnected input switches off";
}

TEST_F(StagedBlocksTest, MinOnMinOffResumesItsHoldAfterARestart)
{
  std::string file = "storage/" + BlockUUID(kUnder) + ".json";
  std::vector<std::string> app = {BoolSource(1), Block(kUnder, 614, "{}", {Wire("BOOL", "Input", 1, "Output")})};
  Start(app);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicBlock_GetStorageValue: -1"));
  RunAt(100.0);
  SetBool(1, true);
  RunAt(101.0);
  RunAt(102.0); // the hold end is written with save-now on the next pass
  json_error_t error;
  json_t* stored = json_load_file(file.c_str(), 0, &error);
  ASSERT_NE(stored, nullptr) << error.text;
  EXPECT_EQ(json_is_true(json_object_get(stored, "currentOutput")), 1);
  EXPECT_EQ(json_real_value(json_object_get(stored, "nextTime")), (double)kWallMS / 1000.0 + 161.0);
  json_decref(stored);

  // Down for 19 s: the hold ran on in wall time. The restored output shows at once; the first run
  // only notes, the second shows the rest of the hold.
  Start(app);
  EXPECT_TRUE(Bool("Output"));
  RunAt(121.0);
  RunAt(122.0);
  EXPECT_TRUE(Bool("Output"));
  EXPECT_TRUE(Bool("Blocked"));
  EXPECT_DOUBLE_EQ(Dec("Time"), 39.0);
  RunAt(161.0);
  EXPECT_FALSE(Bool("Blocked"));
  RunAt(162.0);
  EXPECT_FALSE(Bool("Output"));
  RunAt(163.0);
  stored = json_load_file(file.c_str(), 0, &error);
  ASSERT_NE(stored, nullptr) << error.text;
  EXPECT_EQ(json_is_false(json_object_get(stored, "currentOutput")), 1);
  EXPECT_EQ(json_real_value(json_object_get(stored, "nextTime")), (double)kWallMS / 1000.0 + 222.0);
  json_decref(stored);
}

/* ------------------------------------------------------------ IncreaseDecrease */

TEST_F(StagedBlocksTest, IncreaseDecreaseClosesAtStartThenFollowsTheTarget)
{
  Start({DecSource(1), Block(kUnder, 607, R"({"Time":0,"DeadZone":-1})",
                                                   {Wire("DEC", "Input", 1, "Output")})});
  SetDec(1, 50.0);
  RunAt(100.0);
  EXPECT_EQ(Dec("Startup"), 120.0) << "a Time of 0 is a full stroke of 120 s";
  EXPECT_FALSE(Bool("Decrease"));
  for (double t = 101.0; t < 220.0; t += 1.0)
  {
    RunAt(t);
    ASSERT_TRUE(Bool("Decrease")) << t;
    ASSERT_FALSE(Bool("Increase")) << t;
    ASSERT_EQ(Dec("Position"), 0.0);
    ASSERT_EQ(Dec("Startup"), 220.0 - t);
  }
  RunAt(220.0); // startup over; this run only starts the clock of the moves
  EXPECT_EQ(Dec("Startup"), 0.0);
  EXPECT_FALSE(Bool("Decrease"));
  EXPECT_FALSE(Bool("Increase"));
  double position = 0.0, t = 220.0;
  int seconds = 0;
  while (position < 50.0)
  {
    t += 1.0;
    RunAt(t);
    position = std::min(position + (100.0 - 0.0) / 120.0 * 1.0, 50.0);
    seconds++;
    ASSERT_TRUE(Bool("Increase")) << t;
    ASSERT_FALSE(Bool("Decrease")) << t;
    ASSERT_EQ(Dec("Position"), position) << t;
  }
  EXPECT_NEAR(seconds, 60, 1);
  RunAt(t + 1.0);
  EXPECT_FALSE(Bool("Increase"));
  EXPECT_EQ(Dec("Position"), 50.0);
  // Within the dead zone (0.2, for the negative constant) nothing moves.
  SetDec(1, 50.15);
  RunAt(t + 2.0);
  EXPECT_FALSE(Bool("Increase"));
  EXPECT_EQ(Dec("Position"), 50.0);
  // Towards the low end stop: down to the target, then "Decrease" held on.
  SetDec(1, 0.1);
  t += 2.0;
  position = 50.0;
  while (position > 0.1)
  {
    t += 2.0;
    RunAt(t);
    position = std::max(position - (100.0 - 0.0) / 120.0 * 2.0, 0.1);
    ASSERT_TRUE(Bool("Decrease")) << t;
    ASSERT_EQ(Dec("Position"), position) << t;
  }
  RunAt(t + 1.0);
  RunAt(t + 2.0);
  EXPECT_TRUE(Bool("Decrease"));
  EXPECT_FALSE(Bool("Increase"));
  EXPECT_EQ(Dec("Position"), 0.1);
  // Beyond "Max" the target is "Max"; at the high end stop "Increase" is held on.
  SetDec(1, 250.0);
  RunAt(t + 200.0);
  RunAt(t + 201.0);
  EXPECT_EQ(Dec("Position"), 100.0);
  EXPECT_TRUE(Bool("Increase"));
  EXPECT_FALSE(Bool("Decrease"));
}

TEST_F(StagedBlocksTest, IncreaseDecreaseDisabledStandsAndDoesNotCatchUp)
{
  Start({DecSource(1), BoolSource(2),
           Block(kUnder, 607, R"({"Time":10,"Max":"110","Min":10})",
                 {Wire("DEC", "Input", 1, "Output"), Wire("BOOL", "Disable", 2, "Output")})});
  SetDec(1, 10.0);
  RunAt(100.0);
  RunAt(110.0);
  RunAt(111.0); // the estimate starts at 0, below "Min": up by 10 per second
  EXPECT_EQ(Dec("Position"), 10.0);
  EXPECT_TRUE(Bool("Increase"));
  SetDec(1, 60.0);
  RunAt(112.0);
  EXPECT_EQ(Dec("Position"), 20.0);
  SetBool(2, true);
  RunAt(113.0);
  RunAt(150.0);
  EXPECT_FALSE(Bool("Increase"));
  EXPECT_EQ(Dec("Position"), 20.0);
  SetBool(2, false);
  RunAt(151.0);
  EXPECT_EQ(Dec("Position"), 30.0) << "one second's step, not the disabled time";
  EXPECT_TRUE(Bool("Increase"));
}

// Mends: a target that is not a number leaves the actuator standing, and the end stop never drives
// against a move of the same run.
TEST_F(StagedBlocksTest, IncreaseDecreaseNeverRunsAwayNorDrivesBothWays)
{
  Start({DecSource(1),
           Block(kUnder, 607, R"({"Time":1200})", {Wire("DEC", "Input", 1, "Output")})});
  SetDec(1, 0.5);
  RunAt(100.0);
  RunAt(1300.0);
  RunAt(1301.0);
  EXPECT_TRUE(Bool("Increase"));
  EXPECT_EQ(Dec("Position"), 100.0 / 1200.0);
  // The move up reaches a target below "Min" + "Edges" in this run: only "Increase" is on.
  SetDec(1, 0.15);
  RunAt(1302.0);
  EXPECT_EQ(Dec("Position"), 0.15);
  EXPECT_TRUE(Bool("Increase"));
  EXPECT_FALSE(Bool("Decrease"));
  RunAt(1303.0);
  EXPECT_FALSE(Bool("Increase"));
  EXPECT_TRUE(Bool("Decrease")) << "at the end stop";

  SetDec(1, 90.0);
  RunAt(1304.0);
  EXPECT_TRUE(Bool("Increase"));
  double stood = Dec("Position");
  SetDec(1, std::numeric_limits<double>::quiet_NaN());
  for (double t = 1305.0; t < 3000.0; t += 100.0)
  {
    RunAt(t);
    ASSERT_FALSE(Bool("Increase")) << t;
    ASSERT_FALSE(Bool("Decrease")) << t;
    ASSERT_EQ(Dec("Position"), stood) << t;
  }
  SetDec(1, 90.0);
  RunAt(3001.0);
  EXPECT_TRUE(Bool("Increase"));
  EXPECT_EQ(Dec("Position"), stood + 100.0 / 1200.0 * (3001.0 - 2905.0));
}

} // namespace
