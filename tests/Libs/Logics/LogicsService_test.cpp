// The logic service with the real registry and point manager in a temporary working directory: its
// registration, a disable that takes the container and every application away and an enable that
// builds them again with the logics the bundles registered (as last committed), a container that
// cannot be built at first, and a dispose that leaves nothing the registry or the point manager
// could still reach.
#include "tests/Libs/Logics/LogicsServiceFixture.h"

#include <filesystem>
#include <fstream>

using namespace logicsservicetest;

namespace
{

class LogicsServiceLifeTest : public LogicsServiceTest
{
protected:
  bool Disable()
  {
    return Service_Disable(Registered()) == 0 && RunUntil([] { return !Registered()->started; });
  }
  bool Enable()
  {
    return Service_Enable(Registered()) == 0 && RunUntil([] { return Registered()->started; });
  }
};

TEST_F(LogicsServiceLifeTest, RegistersEnabledAndTheRegistryStartsIt)
{
  ASSERT_EQ(LogicsService_Initialize(), 0);
  EXPECT_EQ(LogicsService_Initialize(), 1);
  Service* service = Registered();
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service->name, "Logics");
  EXPECT_STREQ(service->icon, "3132438");
  EXPECT_EQ(service->enabled, 1);
  // The container is there before the registry starts the service, so bundles can register at once.
  ASSERT_NE(g_LogicsService->logics, nullptr);
  EXPECT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 0)), 0);
  ASSERT_TRUE(RunUntil([service] { return service->started; }));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicsService_Start();"));
  EXPECT_NE(App(kApp1), nullptr);
}

TEST_F(LogicsServiceLifeTest, DisableThenEnableBringsTheRegisteredLogicsBack)
{
  Start();
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 1), "one"), 0);
  ASSERT_EQ(Register(kApp2, ConstantApp(kApp2, 2, 1), "two"), 0);
  ASSERT_EQ(Register(kApp3, ConstantApp(kApp3, 3, 1), "three"), 0);
  // The cloud commits a new document for the first and deletes the third through the point session.
  ASSERT_EQ(Ask("set", std::string("{\"id\":\"") + kApp1 + "\",\"data\":" + ConstantApp(kApp1, 1, 5) + "}")->Code(), 0);
  ASSERT_EQ(AskLogics("Commit", std::string(R"J({"version":1,"uuid":")J") + kApp1 + "\"}")->Code(), 0);
  ASSERT_EQ(Ask("delete", std::string("{\"id\":\"") + kApp3 + "\"}")->Code(), 0);
  ASSERT_EQ(App(kApp3), nullptr);

  ASSERT_TRUE(Disable());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicsService_Stop();"));
  EXPECT_EQ(g_LogicsService->logics, nullptr);
  // The devices go with their applications; their files stay.
  EXPECT_EQ(LogicDevice(kApp1), nullptr);
  EXPECT_EQ(LogicDevice(kApp2), nullptr);
  EXPECT_TRUE(std::filesystem::exists(PathOf(std::string("virtual/") + kApp2 + ".LOGIC")));
  LogicsTestWorkLog().clear();
  Run(300);
  EXPECT_TRUE(LogicsTestWorkLog().empty());
  // While stopped the model's callbacks reach no container.
  VirtualModel* model = VirtualManager_GetModel("LOGIC");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->callbacks.create(model, model->userData, nullptr, nullptr), -1);
  EXPECT_EQ(model->callbacks.destroy(model->userData, kApp1), 1);

  // A bundle installed meanwhile is kept for the start; one removed meanwhile stays away.
  const char kLate[] = "5a1e0000-0000-4000-8000-000000000004";
  EXPECT_EQ(Register(kLate, ConstantApp(kLate, 4, 1), "late"), 1);
  EXPECT_EQ(LogicsService_UnregisterLogic(kApp2), -2);

  ASSERT_TRUE(Enable());
  ASSERT_NE(g_LogicsService->logics, nullptr);
  EXPECT_NE(g_LogicsService->logics->session, nullptr);
  ASSERT_NE(App(kApp1), nullptr);
  EXPECT_EQ(((LogicsTestBlock*)Logic_GetBlock(App(kApp1), 1)->instance)->output, 5.0); // as committed
  EXPECT_EQ(App(kApp2), nullptr);
  EXPECT_EQ(App(kApp3), nullptr);
  ASSERT_NE(App(kLate), nullptr);
  EXPECT_EQ(App(kLate)->device, LogicDevice(kLate));
  EXPECT_EQ(g_LogicsService->logics->applications.count, 2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("Registered logic \"late\" (") + kLate + ")"));
  Run(200);
  EXPECT_GT(WorksOf(1), 0u);
  EXPECT_GT(WorksOf(4), 0u);
  // The new container answers the cloud on the session it opened.
  m_Logics.session = nullptr;
  EXPECT_EQ(AskLogics("Commit", std::string(R"J({"version":1,"uuid":")J") + kLate + "\"}")->Code(), -4);

  // A second cycle is the same again.
  ASSERT_TRUE(Disable());
  ASSERT_TRUE(Enable());
  EXPECT_NE(App(kApp1), nullptr);
  EXPECT_NE(App(kLate), nullptr);
  EXPECT_EQ(g_LogicsService->logics->applications.count, 2);
}

TEST_F(LogicsServiceLifeTest, AContainerThatCannotBeBuiltIsTriedAgainByTheStart)
{
  // A file where the storage folder belongs.
  std::ofstream(PathOf("storage")) << "x";
  EXPECT_EQ(LogicsService_Initialize(), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to initialize Logics! Errorcode: -4"));
  ASSERT_NE(Registered(), nullptr);
  EXPECT_EQ(g_LogicsService->logics, nullptr);
  EXPECT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 0)), 1);
  EXPECT_EQ(LogicDevice(kApp1), nullptr);

  Run(1500);
  EXPECT_FALSE(Registered()->started);
  std::filesystem::remove(PathOf("storage"));
  ASSERT_TRUE(RunUntil([] { return Registered()->started; }, 5000));
  ASSERT_NE(App(kApp1), nullptr);
}

TEST_F(LogicsServiceLifeTest, DisposeLeavesNothingThatReachesTheFreedRecord)
{
  Start();
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 0)), 0);
  LogicsService* stale = g_LogicsService;
  Service_StopFn stop = Registered()->callbacks.stop;
  LogicsService_Dispose();
  EXPECT_EQ(g_LogicsService, nullptr);
  EXPECT_EQ(Registered(), nullptr);
  EXPECT_EQ(stop(stale), -1);
  EXPECT_EQ(LogicsService_Start(stale), -1);
  EXPECT_EQ(LogicDevice(kApp1), nullptr);
  VirtualModel* model = VirtualManager_GetModel("LOGIC");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->callbacks.create(model, model->userData, nullptr, nullptr), -1);
  EXPECT_EQ(model->callbacks.destroy(model->userData, kApp1), 1);
  EXPECT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 0)), -4);
  LogicsTestWorkLog().clear();
  Run(200);
  EXPECT_TRUE(LogicsTestWorkLog().empty());

  // The controller's next start registers it again.
  ASSERT_EQ(LogicsService_Initialize(), 0);
  EXPECT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 0)), 0);
}

TEST(LogicsServiceBlockTypes, TheDefaultSeamInstallsEveryBlockTypeOfTheTable)
{
  EXPECT_EQ(g_LogicsService_RegisterBlockTypes, LogicsService_RegisterBlockTypes);
  std::vector<std::pair<uint32_t, LogicBlock_InitializeFn>> saved;
  for (uint32_t type = 0; type < 2000; type++)
    if (LogicBlockType_Find(type) != nullptr)
      saved.push_back({type, LogicBlockType_Find(type)->initialize});
  EXPECT_EQ(saved.size(), 76u);
  LogicsService_RegisterBlockTypes();
  for (const auto& [type, initialize] : saved)
  {
    EXPECT_NE(LogicBlockType_Find(type)->initialize, nullptr) << type << " " << LogicBlockType_Find(type)->name;
    if (initialize == nullptr)
      LogicBlockType_Unregister(type);
  }
}

} // namespace
