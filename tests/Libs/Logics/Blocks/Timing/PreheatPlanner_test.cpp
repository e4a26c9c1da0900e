// The pre-heat planner inside a real application in a temporary directory: it creates and holds its
// data file "PH/<uuid>.ph", leaves an existing one as it was, keeps its outputs at rest whatever its
// inputs do, and fails to load when the file cannot be made.
#include "Libs/Logics/Blocks/Timing/PreheatPlanner.h"

#include "Libs/StateMachineWorker.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <filesystem>
#include <fstream>

namespace
{

constexpr uint32_t kDec = 708; // the engine tests' DEC source: "Output" from "Value"
constexpr uint32_t kPlanner = 5;
const char kAppId[] = "3f1e2d3c-4b5a-4697-8a8b-9c0d1e2f3a4b";

class PreheatPlannerTest : public BlockTest
{
protected:
  void RegisterFamily() override { m_Families.Add({615}, Logics_PreheatPlanner_Register); }

  void LoadApp(const std::string& constants = "{}")
  {
    BlockTest::LoadApp({Block(1, kDec, R"({"Value":19.5})"), Block(2, kDec, R"({"Value":21})"),
                        Block(3, kDec, R"({"Value":-4})"), Block(4, kDec, R"({"Value":1800})"),
                        Block(kPlanner, 615, constants,
                              {Wire("DEC", "IndoorTemp", 1, "Output"), Wire("DEC", "Setpoint", 2, "Output"),
                               Wire("DEC", "OutdoorTemp", 3, "Output"), Wire("DEC", "LeadTime", 4, "Output")})},
                       kAppId);
  }
  Logics_PreheatPlanner* Planner()
  {
    LogicBlock* block = Logic_GetBlock(m_App, kPlanner);
    return block != nullptr ? (Logics_PreheatPlanner*)block->instance : nullptr;
  }
  // Both clocks a second on, and a pass of the worker.
  void Tick()
  {
    m_Clock.AdvanceMS(1000);
    StateMachineWorker_Work();
  }
  std::string FileName() const { return "PH/" + BlockUUID(kPlanner) + ".ph"; }
};

TEST_F(PreheatPlannerTest, MakesItsFileAndLeavesItAsItIs)
{
  ASSERT_NO_FATAL_FAILURE(LoadApp());
  ASSERT_NE(Planner(), nullptr);
  ASSERT_TRUE(std::filesystem::is_regular_file(PathOf(FileName())));
  EXPECT_EQ(std::filesystem::file_size(PathOf(FileName())), 0u);
  EXPECT_NE(Planner()->file.file, nullptr); // held open for the block's life
  EXPECT_EQ(Planner()->leadTime, 3600.0);
  EXPECT_EQ(Planner()->useWeatherForecast, 0);

  // Whatever the inputs say, the outputs stay at rest.
  for (double indoor : {-30.0, 19.5, 80.0})
  {
    ((LogicsTestBlock*)Logic_GetBlock(m_App, 1)->instance)->output = indoor;
    Tick();
    void* active = nullptr;
    void* timeToOn = nullptr;
    ASSERT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, kPlanner), "BOOL", "Active", &active), 1);
    ASSERT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, kPlanner), "DEC", "TimeToOn", &timeToOn), 1);
    EXPECT_EQ(*(uint8_t*)active, 0);
    EXPECT_EQ(*(double*)timeToOn, 0.0);
  }

  // A restart keeps the file empty; an existing image with content is opened and left unchanged.
  ASSERT_NO_FATAL_FAILURE(LoadApp(R"({"LeadTime":"900","UseWeatherForecast":true})"));
  EXPECT_EQ(std::filesystem::file_size(PathOf(FileName())), 0u);
  EXPECT_EQ(Planner()->leadTime, 900.0);
  EXPECT_EQ(Planner()->useWeatherForecast, 1);
  Logic_Dispose(m_App);
  m_App = nullptr;
  WriteFileText(FileName(), std::string("\x01\x02\x00\x7f", 4));
  ASSERT_NO_FATAL_FAILURE(LoadApp(R"({"LeadTime":"soon"})"));
  EXPECT_EQ(Planner()->leadTime, 3600.0);
  for (int i = 0; i < 3; i++)
    Tick();
  Logic_Dispose(m_App);
  m_App = nullptr;
  EXPECT_EQ(ReadFileText(FileName()), std::string("\x01\x02\x00\x7f", 4));
}

TEST_F(PreheatPlannerTest, FailsToLoadWhenItsFileCannotBeMade)
{
  // "PH" taken by a plain file: neither the folder nor the image can be made (this holds for root too,
  // which a read-only folder would not stop).
  WriteFileText("PH", "not a folder");
  ASSERT_NO_FATAL_FAILURE(LoadApp());
  EXPECT_EQ(Logic_GetBlock(m_App, kPlanner), nullptr);
  EXPECT_NE(Logic_GetBlock(m_App, 1), nullptr); // the rest of the application loads
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "FileEEPROM_Initialize: -2"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Failed to load block type #615"));

  // The type's own code for it.
  LogicBlock record = {};
  snprintf(record.uuid.text, sizeof record.uuid.text, "%s", BlockUUID(kPlanner).c_str());
  void* instance = nullptr;
  EXPECT_EQ(Logics_PreheatPlanner_Initialize(&record, &instance), -2);
  EXPECT_EQ(instance, nullptr);
}

} // namespace
