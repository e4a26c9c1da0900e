// The service "Spotprice" over the real service registry and point manager (its session a child of
// a real core session), with the spot-price server fetching from the stand-in price service over
// HTTPS on loopback; the controller's clocks move with the test.
#include "Libs/Spotprice/SpotpriceService.h"

#include "Libs/Services/Services.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/uuid.h"
#include "SpotpriceRig.h"
#include "TlsTestServer.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <string>

using namespace pointstacks;
using namespace spotpricerig;

namespace
{

const uint64_t kMonday = Swedish(2025, 11, 3, 10, 5);

// The wall clock moves with the monotonic one, as real time would.
void MoveBothClocks(uint64_t now)
{
  FakeClock* clock = ClockOf();
  if (now > clock->MonotonicMS())
    clock->AdvanceMS(now - clock->MonotonicMS());
}

class SpotpriceServiceTest : public PointStacksTest
{
protected:
  static void SetUpTestSuite()
  {
    PointStacksTest::SetUpTestSuite();
    s_Certificates = new TlsTestCertificates();
    ASSERT_TRUE(s_Certificates->Issue());
  }
  static void TearDownTestSuite()
  {
    delete s_Certificates;
    s_Certificates = nullptr;
    PointStacksTest::TearDownTestSuite();
  }

  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    m_Clock.SetWallMS(kMonday);
    m_Stacks.clock = MoveBothClocks;
    WriteFileText("ca.pem", s_Certificates->ca.pem);
    m_Rig.Start(s_Certificates->server, PathOf("ca.pem"), [this] { m_Stacks.Step(m_Now); });
    g_Spotprice_RetryMS = 60000;
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(SpotpriceService_Initialize(), 0);
    ASSERT_NE(g_SpotpriceService, nullptr);
  }
  void TearDown() override
  {
    // The controller's order: the service goes before the registry and the point manager.
    SpotpriceService_Dispose();
    Services_DisposeGlobal();
    g_Spotprice_RetryMS = 300000;
    m_Rig.Stop();
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // Both clocks forward in steps, a few passes at each; requests started on the way are let finish
  // first unless the stand-in stalls.
  void Advance(uint64_t ms, uint64_t step = 1000)
  {
    for (uint64_t t = 0; t < ms; t += step)
    {
      m_Now += step;
      for (int i = 0; i < 8; i++)
        m_Stacks.Step(m_Now);
      if (m_WaitForRequests)
      {
        ASSERT_TRUE(m_Rig.SettleRequests());
      }
    }
  }
  void Enable()
  {
    ASSERT_EQ(Service_Enable(g_SpotpriceService->service), 0);
    ASSERT_TRUE(g_SpotpriceService->service->started);
  }
  void Disable() { ASSERT_EQ(Service_Disable(g_SpotpriceService->service), 0); }
  void ServeToday()
  {
    m_Rig.peer->SetReply(SpotpricePeer::DayPath(2025, 11, 3, 4),
                         SpotpricePeer::DayReply(2025, 11, 3, [](int i) { return 0.10 + 0.01 * i; }));
  }

  static std::string DeviceID()
  {
    uuid id;
    uuid_GenerateHash(&id, "spotprice-device");
    return id.text;
  }
  static std::string PointText(const char* name)
  {
    VirtualPoint* point = nullptr;
    if (VirtualManager_GetPoint((DeviceID() + "." + name).c_str(), &point) != 0)
      return "missing";
    return ComValue_ToString(&point->value);
  }

  static TlsTestCertificates* s_Certificates;
  Rig m_Rig;
  bool m_WaitForRequests = true;
};

TlsTestCertificates* SpotpriceServiceTest::s_Certificates = nullptr;

TEST_F(SpotpriceServiceTest, FirstStartMakesTheDeviceWithItsElevenPointsAndARestartFindsThemAgain)
{
  Service* record = nullptr;
  ASSERT_EQ(Services_Get("562a23a1-c255-4bc3-9736-7579831030db", &record), 0);
  EXPECT_STREQ(record->name, "Spotprice");
  EXPECT_STREQ(record->icon, "0000000");
  EXPECT_EQ(record->enabled, 0);
  EXPECT_EQ(g_Spotprice, nullptr) << "nothing runs while disabled";

  Enable();
  ASSERT_NE(g_Spotprice, nullptr);
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(DeviceID().c_str(), &device), 0);
  EXPECT_STREQ(json_string_value(json_object_get(device->document, "name")), "Spotprice");
  EXPECT_STREQ(device->model->name, "spotprice");
  json_t* description = device->model->callbacks.get(device->model->userData);
  EXPECT_STREQ(json_string_value(json_object_get(description, "description")), "Spot price (öre/kWh)");
  json_decref(description);

  struct Want
  {
    const char* name;
    const char* value;
    const char* unit;
  } want[] = {
    {"now", "FLOAT(0.00)", "öre/kWh"},         {"today_min", "FLOAT(0.00)", "öre/kWh"},
    {"today_max", "FLOAT(0.00)", "öre/kWh"},   {"today_avg", "FLOAT(0.00)", "öre/kWh"},
    {"forward_min", "FLOAT(0.00)", "öre/kWh"}, {"forward_max", "FLOAT(0.00)", "öre/kWh"},
    {"forward_avg", "FLOAT(0.00)", "öre/kWh"}, {"month_min", "FLOAT(0.00)", "öre/kWh"},
    {"month_max", "FLOAT(0.00)", "öre/kWh"},   {"month_avg", "FLOAT(0.00)", "öre/kWh"},
    {"area", "UI8(0)", ""},
  };
  ASSERT_EQ(device->points.count, 11);
  int i = 0;
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next, i++)
  {
    VirtualPoint* point = (VirtualPoint*)node->value;
    EXPECT_STREQ(point->name, want[i].name);
    EXPECT_EQ(point->direction, 1u) << want[i].name;
    EXPECT_STREQ(point->unit, want[i].unit) << want[i].name;
    EXPECT_EQ(std::string(ComValue_ToString(&point->value)), want[i].value) << want[i].name;
    EXPECT_EQ(g_SpotpriceService->points[i], point);
  }

  // Stopped, the points are forgotten but stay; started again, the same ones are taken up.
  VirtualPoint* now = g_SpotpriceService->points[0];
  Disable();
  EXPECT_EQ(g_Spotprice, nullptr);
  EXPECT_EQ(g_SpotpriceService->device, nullptr);
  EXPECT_EQ(g_SpotpriceService->points[0], nullptr);
  ASSERT_EQ(VirtualManager_GetDeviceByID(DeviceID().c_str(), &device), 0);
  Enable();
  EXPECT_EQ(g_SpotpriceService->device, device);
  EXPECT_EQ(g_SpotpriceService->points[0], now);
  EXPECT_EQ(device->points.count, 11);
}

TEST_F(SpotpriceServiceTest, PointsShowTheFiguresOnceThereArePricesAndFollowThemEvery30Seconds)
{
  Enable();
  // The day is not published yet: the area shows from the first update run on, the figures stay.
  Advance(45000);
  EXPECT_EQ(PointText("area"), "UI8(4)");
  EXPECT_EQ(PointText("now"), "FLOAT(0.00)");
  EXPECT_EQ(PointText("today_min"), "FLOAT(0.00)");
  EXPECT_EQ(PointText("today_avg"), "FLOAT(0.00)");
  EXPECT_EQ(PointText("month_max"), "FLOAT(0.00)");

  // The retry gets them; the next minute's statistics reach the points at the next push.
  ServeToday();
  Advance(60000 + 60000 + 30000);
  EXPECT_EQ(PointText("now"), "FLOAT(50.00)");
  EXPECT_EQ(PointText("today_min"), "FLOAT(10.00)");
  EXPECT_EQ(PointText("today_max"), "FLOAT(105.00)");
  EXPECT_EQ(PointText("today_avg"), "FLOAT(57.50)");
  EXPECT_EQ(PointText("forward_min"), "FLOAT(50.00)");
  EXPECT_EQ(PointText("forward_max"), "FLOAT(105.00)");
  EXPECT_EQ(PointText("forward_avg"), "FLOAT(77.50)");
  EXPECT_EQ(PointText("month_min"), "FLOAT(10.00)");
  EXPECT_EQ(PointText("month_max"), "FLOAT(50.00)");
  EXPECT_EQ(PointText("month_avg"), "FLOAT(30.00)");

  // At 10:15 the next quarter's price becomes current: within the minute and the next push.
  uint64_t quarter = Swedish(2025, 11, 3, 10, 15);
  uint64_t wall = ClockOf()->WallMS();
  ASSERT_LT(wall, quarter);
  Advance(quarter - wall + 60000 + SpotpriceService_PushIntervalMS);
  EXPECT_EQ(PointText("now"), "FLOAT(51.00)");
}

TEST_F(SpotpriceServiceTest, StoppingLeavesTheInstanceToALogicBlockThatStillUsesIt)
{
  int block = 0;
  ASSERT_EQ(Spotprice_InitializeGlobal(&block), 0);
  Enable();
  Spotprice* instance = g_Spotprice;
  Disable();
  EXPECT_EQ(g_Spotprice, instance);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Spotprice_DisposeGlobal: Still 1 instances attached."));
  ServeToday();
  Advance(12000);
  EXPECT_NEAR(PriceAt(kMonday), 50.0f, 1e-3) << "the block's instance fetches on";
  Spotprice_DisposeGlobal(&block);
  EXPECT_EQ(g_Spotprice, nullptr);
}

TEST_F(SpotpriceServiceTest, StoppingCancelsARequestStillInFlight)
{
  ServeToday();
  m_Rig.peer->Stall(true);
  m_WaitForRequests = false;
  Enable();
  Advance(11000);
  ASSERT_TRUE(m_Rig.Settle([&] { return m_Rig.peer->Requests().size() >= 1; }));
  ASSERT_GT(HttpTasks(), 0);
  Disable();
  EXPECT_EQ(g_Spotprice, nullptr);
  EXPECT_EQ(HttpTasks(), 0);
  Advance(30000);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "Spotprice_Callback"));
  m_Rig.peer->Stall(false);
}

TEST_F(SpotpriceServiceTest, AfterDisposeTheCallbacksFindNoRecord)
{
  Enable();
  Service* record = g_SpotpriceService->service;
  VirtualModel* model = VirtualManager_GetModel("spotprice");
  ASSERT_NE(model, nullptr);
  SpotpriceService_Dispose();
  EXPECT_EQ(g_Spotprice, nullptr) << "dispose stops first";
  EXPECT_EQ(record->callbacks.stop(record->context), -1);
  EXPECT_EQ(record->callbacks.start(record->context), -1);
  EXPECT_EQ(model->userData, nullptr);
  // A device made through the model now (a cloud create) is refused, not written into freed memory.
  json_t* document = json_pack("{s:s, s:{}}", "name", "other", "data");
  VirtualDevice* device = nullptr;
  EXPECT_LT(VirtualManager_CreateDevice("spotprice", document, &device), 0);
  json_decref(document);
}

} // namespace

// A restart takes the device from its stored file, before the manager's own load of the model's
// files: what the user connected to its points survives, in the device and in its file.
TEST_F(SpotpriceServiceTest, ARestartKeepsTheConnectionsStoredWithTheDevice)
{
  Enable();
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(DeviceID().c_str(), &device), 0);
  const char kTarget[] = "eeeeeeee-0000-4000-8000-0000000000a1.in";
  ASSERT_EQ(VirtualPoint_Connect(g_SpotpriceService->points[0], kTarget), 0);
  Advance(2000);
  std::string file = "virtual/" + DeviceID() + ".spotprice";
  ASSERT_NE(ReadFileText(file).find(kTarget), std::string::npos) << ReadFileText(file);

  // The controller's stop and a new start over the same folder.
  SpotpriceService_Dispose();
  Services_DisposeGlobal();
  TestModel_Unregister();
  VirtualManager_Dispose();
  ASSERT_EQ(VirtualManager_Initialize(), 0);
  ASSERT_NE(TestModel_Register(), nullptr);
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(SpotpriceService_Initialize(), 0);
  Enable();
  ASSERT_EQ(VirtualManager_GetDeviceByID(DeviceID().c_str(), &device), 0);
  EXPECT_EQ(VirtualPoint_IsConnected(g_SpotpriceService->points[0], kTarget), 1);
  // The manager's load a second later finds the device there; the file keeps the connection.
  Advance(3000);
  EXPECT_EQ(VirtualPoint_IsConnected(g_SpotpriceService->points[0], kTarget), 1);
  EXPECT_NE(ReadFileText(file).find(kTarget), std::string::npos) << ReadFileText(file);
}
