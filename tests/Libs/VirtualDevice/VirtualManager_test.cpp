// The point manager over a real core session: models and their device files, transfers along
// connections, the cloud update queue as the cloud receives it, the heartbeat's lapse and the
// device-list hash.
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualManager.h"

#include "Libs/crc.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace pointstacks;

namespace
{

const char kA[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kB[] = "bbbbbbbb-0000-4000-8000-000000000002";
const char kRemote[] = "cccccccc-0000-4000-8000-000000000003";

class VirtualManagerTest : public PointStacksTest
{
protected:
  // count devices of one FLOAT point "p", their ids made of idPrefix and their index.
  std::vector<VirtualDevice*> Devices(const char* idPrefix, int count)
  {
    std::vector<VirtualDevice*> devices;
    for (int i = 0; i < count; i++)
    {
      char id[40];
      snprintf(id, sizeof id, "%s-0000-4000-8000-%012d", idPrefix, i);
      VirtualDevice* device = Device(id, R"J([{"name":"p","type":10}])J", (std::string(idPrefix) + std::to_string(i)).c_str());
      EXPECT_NE(device, nullptr);
      if (device != nullptr)
        devices.push_back(device);
    }
    return devices;
  }
};

// A slow disk for as long as it lives: each look at the monotonic clock is 10 ms later than the last.
struct SlowDiskClock
{
  SystemTime_ReadClockFn saved = g_SystemTime_ReadMonotonicClock;
  SlowDiskClock()
  {
    g_SystemTime_ReadMonotonicClock = [](clockid_t, struct timespec* out) {
      static uint64_t ms = 1000000;
      ms += 10;
      out->tv_sec = (time_t)(ms / 1000);
      out->tv_nsec = (long)(ms % 1000) * 1000000;
      return 0;
    };
  }
  ~SlowDiskClock() { g_SystemTime_ReadMonotonicClock = saved; }
};

std::string Member(const json_t* body, const char* name)
{
  const char* text = json_string_value(json_object_get(body, name));
  return text != nullptr ? text : "<none>";
}

} // namespace

TEST_F(VirtualManagerTest, StartsOnceWithItsFolderAndTheProcessModel)
{
  EXPECT_EQ(VirtualManager_Initialize(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("virtual")));
  VirtualModel* process = VirtualManager_GetModel("process");
  ASSERT_NE(process, nullptr);
  EXPECT_STREQ(process->type, "process");
  EXPECT_STREQ(process->displayName, "Process controller");
  EXPECT_EQ(VirtualManager_GetModel("nothing"), nullptr);
}

TEST_F(VirtualManagerTest, CreateFindsExistingDevicesByIdOrName)
{
  VirtualDevice* a = Device(kA, "[]", "alpha");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(a->document, "type")), "device");
  VirtualDevice* found = nullptr;
  json_t* byName = Parse(R"J({"name":"alpha","data":{}})J");
  EXPECT_EQ(VirtualManager_CreateDevice("TEST", byName, &found), 1);
  EXPECT_EQ(found, a);
  json_t* byId = Parse(std::string("{\"id\":\"") + kA + "\",\"data\":{}}");
  EXPECT_EQ(VirtualManager_CreateDevice("TEST", byId, &found), 1);
  json_t* anonymous = Parse(R"J({"data":{}})J");
  EXPECT_EQ(VirtualManager_CreateDevice("TEST", anonymous, nullptr), -2);
  EXPECT_EQ(VirtualManager_CreateDevice("NOPE", byName, nullptr), -1);
  json_t* refused = Parse(R"J({"name":"beta","data":{"fail":true}})J");
  EXPECT_EQ(VirtualManager_CreateDevice("TEST", refused, nullptr), -3);
  EXPECT_EQ(g_VirtualManager->devices.count, 1);
  for (json_t* json : {byName, byId, anonymous, refused})
    json_decref(json);
}

TEST_F(VirtualManagerTest, DeviceFilesLoadOneSecondAfterTheModelRegisters)
{
  ASSERT_NE(Device(kA, R"J([{"name":"t","type":10}])J"), nullptr);
  ASSERT_NE(Device(kB, "[]", "other"), nullptr);
  WriteFileText("virtual/" + std::string(kRemote) + ".TEST", "{broken");
  WriteFileText("virtual/" + std::string(kRemote) + ".OTHER", "{}");
  // Unregistering takes the model's devices with it; their files stay.
  TestModel_Unregister();
  EXPECT_EQ(g_VirtualManager->devices.count, 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("virtual/" + std::string(kA) + ".TEST")));

  ASSERT_NE(TestModel_Register(), nullptr);
  Run(900);
  EXPECT_EQ(g_VirtualManager->devices.count, 0);
  Run(200);
  ASSERT_EQ(g_VirtualManager->devices.count, 2);
  VirtualPoint* point = nullptr;
  EXPECT_EQ(VirtualManager_GetPoint((std::string(kA) + ".t").c_str(), &point), 0);
  EXPECT_EQ(point->device->model, TestModel_Instance().model);
  // Loaded once: a second load finds the devices there and makes none.
  VirtualManager_LoadDevices(TestModel_Instance().model);
  EXPECT_EQ(g_VirtualManager->devices.count, 2);
}

TEST_F(VirtualManagerTest, PointLookupsByAddress)
{
  ASSERT_NE(Device(kA, R"J([{"name":"a.b","type":10}])J"), nullptr);
  struct
  {
    std::string address;
    int32_t want;
  } cases[] = {
    {std::string(kA) + ".a.b", 0},
    {std::string("AAAAAAAA-0000-4000-8000-000000000001") + ".a.b", 0}, // the uuid is parsed
    {std::string(kA) + ".missing", -2},
    {std::string(kRemote) + ".a.b", -3},
    {"no-dot-here", -1},
    {"not-a-uuid.point", -1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(VirtualManager_GetPoint(c.address.c_str(), nullptr), c.want);
  }
  uuid id;
  const char* name = nullptr;
  EXPECT_EQ(VirtualManager_ParseDestination("test", nullptr, &id, &name), -1);
  EXPECT_EQ(VirtualManager_ParseDestination("test", "nodot", &id, &name), -4);
  EXPECT_EQ(VirtualManager_ParseDestination("test", "x.y", &id, &name), -5);
}

TEST_F(VirtualManagerTest, ValuesTravelAlongLocalConnections)
{
  VirtualDevice* a = Device(kA, R"J([{"name":"out","type":10,"direction":1}])J");
  VirtualDevice* b = Device(kB, R"J([{"name":"in","type":11},{"name":"pull","type":10}])J", "b");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  VirtualPoint *out = nullptr, *in = nullptr, *pull = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(a, "out", &out), 0);
  ASSERT_EQ(VirtualDevice_GetPoint(b, "in", &in), 0);
  ASSERT_EQ(VirtualDevice_GetPoint(b, "pull", &pull), 0);
  // out pushes to b.in (a DOUBLE point: converted); b.pull pulls from a.out.
  ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".in").c_str()), 0);
  ASSERT_EQ(VirtualPoint_Connect(pull, (std::string(kA) + ".out").c_str()), 0);
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse("FLOAT(12.5)", &value);
  ASSERT_EQ(VirtualPoint_SetValue(out, &value), 0);
  Run(100);
  EXPECT_STREQ(ComValue_ToString(&in->value), "DOUBLE(12.5000)"); // the test model read it
  EXPECT_STREQ(ComValue_ToString(&pull->received), "FLOAT(0.00)");
  Run(1000);
  EXPECT_STREQ(ComValue_ToString(&pull->value), "FLOAT(12.50)");

  // To a malformed address: refused, nothing queued; to a missing local point: -4.
  uint32_t queued = g_VirtualManager->count;
  EXPECT_EQ(VirtualManager_TransmitPoint(out, "malformed", &value), -2);
  EXPECT_EQ(VirtualManager_TransmitPoint(out, (std::string(kB) + ".none").c_str(), &value), -4);
  EXPECT_EQ(g_VirtualManager->count, queued);
  ComValue text;
  ComValue_Clear(&text);
  ComValue_SetString(&text, "x", 0);
  EXPECT_EQ(VirtualManager_TransmitPoint(out, (std::string(kB) + ".in").c_str(), &text), -3);
  EXPECT_EQ(VirtualManager_ReceivePoint((std::string(kRemote) + ".x").c_str(), &value), 1);
  EXPECT_EQ(VirtualManager_ReceivePoint((std::string(kB) + ".none").c_str(), &value), -2);
  EXPECT_EQ(VirtualManager_ReceivePoint("x", nullptr), -1);
}

TEST_F(VirtualManagerTest, TheCloudReceivesValueAndPointMessages)
{
  Cloud();
  VirtualDevice* a = Device(kA, R"J([{"name":"out","type":10,"direction":1,"value":"FLOAT(1)"}])J");
  VirtualPoint* out = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(a, "out", &out), 0);
  std::string remote = std::string(kRemote) + ".target";
  ASSERT_EQ(VirtualPoint_Connect(out, remote.c_str()), 0);
  // With a heartbeat: dirty points go out within a second.
  g_VirtualManager->heartbeat = m_Now;
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse("FLOAT(2.5)", &value);
  VirtualPoint_SetValue(out, &value);
  Run(1500);
  std::vector<const Update*> values = m_Cloud.Of("value");
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(Member(values.back()->body, "src"), std::string(kA) + ".out");
  EXPECT_EQ(Member(values.back()->body, "value"), "FLOAT(2.50)");
  std::vector<const Update*> sets = m_Cloud.Of("point");
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(Member(sets.back()->body, "cmd"), "set");
  EXPECT_EQ(Member(sets.back()->body, "id"), remote);
  EXPECT_EQ(Member(sets.back()->body, "value"), "FLOAT(2.50)");
  // Every message left the transport again.
  Run(500);
  EXPECT_EQ(g_VirtualManager->inFlight, 0u);
  EXPECT_EQ(g_VirtualManager->count, 0u);

  // A full STRING's text is carried whole.
  VirtualDevice* texts = Device(kB, R"J([{"name":"s","type":12,"direction":1}])J", "texts");
  VirtualPoint* s = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(texts, "s", &s), 0);
  std::string longText(128, 'x');
  ComValue_Clear(&value);
  ASSERT_EQ(ComValue_SetString(&value, longText.c_str(), 0), 0);
  VirtualPoint_SetValue(s, &value);
  Run(1500);
  values = m_Cloud.Of("value");
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(Member(values.back()->body, "value"), "STRING(" + longText + ")");
}

TEST_F(VirtualManagerTest, WithoutHeartbeatAPointIsFirstMirroredAtTheSlowCadence)
{
  VirtualDevice* a = Device(kA, R"J([{"name":"t","type":10}])J");
  ASSERT_NE(a, nullptr);
  VirtualPoint* t = (VirtualPoint*)LinkedList_GetFirst(&a->points);
  VirtualManager_Work(599999);
  EXPECT_EQ(t->lastCloudUpdate, 0u);
  EXPECT_EQ(g_VirtualManager->count + g_VirtualManager->inFlight, 0u);
  VirtualManager_Work(600000);
  EXPECT_EQ(t->lastCloudUpdate, 600000u);
}

TEST_F(VirtualManagerTest, QueueCoalescesByPointAndKeepsFourInFlight)
{
  // Pumping is paced by the monotonic clock; hold it so that nothing leaves until asked.
  m_Clock.SetMonotonicMS(0);
  g_VirtualManager->lastSend = 0;
  g_VirtualManager->inFlight = VIRTUALMANAGER_IN_FLIGHT_MAX;
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k1", "FLOAT(1.00)", 0), 0);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k1", "FLOAT(2.00)", 1), 0);
  EXPECT_EQ(g_VirtualManager->count, 1u);
  EXPECT_STREQ(g_VirtualManager->queue[g_VirtualManager->head].value, "FLOAT(2.00)");
  EXPECT_EQ(g_VirtualManager->queue[g_VirtualManager->head].transmit, 0);
  EXPECT_EQ(VirtualManager_EnqueueUpdate(nullptr, "x", 0), -1);
  // Too long for an entry: refused whole, never cut into another point's address.
  std::string longKey(VIRTUALMANAGER_KEY_MAX + 1, 'k');
  std::string longValue(VIRTUALMANAGER_VALUE_MAX + 1, 'v');
  EXPECT_EQ(VirtualManager_EnqueueUpdate(longKey.c_str(), "x", 0), -3);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k2", longValue.c_str(), 0), -3);
  EXPECT_EQ(VirtualManager_EnqueueUpdate(std::string(VIRTUALMANAGER_KEY_MAX, 'k').c_str(), "x", 0), 0);
  for (int i = 2; i < VIRTUALMANAGER_QUEUE_SIZE; i++)
    ASSERT_EQ(VirtualManager_EnqueueUpdate(("k" + std::to_string(i + 1)).c_str(), "UI8(1)", 0), 0);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("one more", "UI8(1)", 0), -2);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k1", "FLOAT(3.00)", 0), 0); // a queued key still updates

  m_Clock.SetMonotonicMS(1000);
  VirtualManager_PumpUpdates();
  EXPECT_EQ(g_VirtualManager->count, (uint32_t)VIRTUALMANAGER_QUEUE_SIZE);
  VirtualManager_PointUpdateCallback(g_VirtualManager, ComMessage_Event_SENT, nullptr, nullptr, 1000);
  EXPECT_EQ(g_VirtualManager->count, (uint32_t)VIRTUALMANAGER_QUEUE_SIZE);
  VirtualManager_PointUpdateCallback(g_VirtualManager, ComMessage_Event_REMOVED, nullptr, nullptr, 1000);
  EXPECT_EQ(g_VirtualManager->count, (uint32_t)VIRTUALMANAGER_QUEUE_SIZE - 1);
  EXPECT_EQ(g_VirtualManager->inFlight, (uint32_t)VIRTUALMANAGER_IN_FLIGHT_MAX);
  // One message per 10 ms.
  g_VirtualManager->inFlight = 0;
  VirtualManager_PumpUpdates();
  EXPECT_EQ(g_VirtualManager->count, (uint32_t)VIRTUALMANAGER_QUEUE_SIZE - 1);
  m_Clock.SetMonotonicMS(1010);
  VirtualManager_PumpUpdates();
  EXPECT_EQ(g_VirtualManager->count, (uint32_t)VIRTUALMANAGER_QUEUE_SIZE - 2);
}

TEST_F(VirtualManagerTest, HeartbeatLapsesThirtySecondsAfterTheLast)
{
  g_VirtualManager->heartbeat = 100000;
  VirtualManager_Work(130000);
  EXPECT_EQ(g_VirtualManager->heartbeat, 100000u);
  VirtualManager_Work(130001);
  EXPECT_EQ(g_VirtualManager->heartbeat, 0u);
}

TEST_F(VirtualManagerTest, DeviceListHashAndCombinedPointsHash)
{
  EXPECT_EQ(VirtualManager_GetHash(), crc32(0, "[]", 2));
  VirtualDevice* a = Device(kA, "[]", "alpha");
  std::string text = std::string("[{\"id\":\"") + kA + "\",\"model\":\"TEST\",\"name\":\"alpha\",\"type\":\"device\"}]";
  EXPECT_EQ(VirtualManager_GetHash(), crc32(0, text.data(), text.size()));
  char hex[16];
  snprintf(hex, sizeof hex, "%x", (unsigned)VirtualDevice_GetHash(a));
  EXPECT_EQ(VirtualManager_GetCombinedPointsHash(), crc32(0, hex, strlen(hex)));
  VirtualDevice* gone = a;
  EXPECT_EQ(VirtualManager_DestroyDevice(&gone, 1), 0);
  EXPECT_EQ(gone, nullptr);
  EXPECT_FALSE(std::filesystem::exists(PathOf("virtual/" + std::string(kA) + ".TEST")));
  EXPECT_EQ(VirtualManager_GetHash(), crc32(0, "[]", 2));
}

TEST_F(VirtualManagerTest, ScanAsksEveryModelWithAScan)
{
  TestModel_Instance().model->callbacks.scan = [](void*, json_t*, json_t* devices, uint8_t* done) {
    json_array_append_new(devices, json_string("found"));
    *done = 0;
  };
  json_t* request = json_object();
  json_t* result = VirtualManager_Scan(request);
  EXPECT_TRUE(json_is_false(json_object_get(result, "done")));
  EXPECT_EQ(json_array_size(json_object_get(result, "devices")), 1u);
  json_decref(result);
  json_decref(request);
}

// Saves that fall due together are spread over passes, a few at a time, so one pass never holds the
// worker for a burst of synced writes; none is lost, and every pass makes progress.
TEST_F(VirtualManagerTest, ABurstOfSavesIsSpreadOverPassesAFewAtATime)
{
  std::vector<VirtualDevice*> devices = Devices("dddddddd", 10);
  ASSERT_EQ(devices.size(), 10u);
  Run(100);
  for (VirtualDevice* device : devices)
    device->needSave = VirtualDevice_NeedSaveReason_ValueWritten;
  auto pending = [&] {
    int n = 0;
    for (VirtualDevice* device : devices)
      n += device->needSave != VirtualDevice_NeedSaveReason_None ? 1 : 0;
    return n;
  };
  // Each pass makes at least one of the writes and at most VirtualManager_WritesPerPass (fewer once
  // the pass has spent its time budget on them).
  uint64_t now = m_Now;
  for (int pass = 0; pass < 10 && pending() > 0; pass++)
  {
    int before = pending();
    VirtualManager_Work(++now);
    EXPECT_GE(before - pending(), 1);
    EXPECT_LE(before - pending(), (int)VirtualManager_WritesPerPass);
  }
  EXPECT_EQ(pending(), 0);
  // Outside a pass every write goes ahead.
  EXPECT_EQ(VirtualManager_TakeWrite(), 1);

  // On a slow disk (each look at the clock 10 ms later) a pass makes its first write only.
  for (VirtualDevice* device : devices)
    device->needSave = VirtualDevice_NeedSaveReason_ValueWritten;
  SlowDiskClock slow;
  for (int expected = 9; expected >= 7; expected--)
  {
    VirtualManager_Work(++now);
    EXPECT_EQ(pending(), expected);
  }
}

// When every pass can make only one synced write and the devices at the front of the list keep
// needing theirs, a device behind them still gets its turn: each pass begins where the last one
// ran out of writes.
TEST_F(VirtualManagerTest, DevicesAtTheFrontCannotKeepTheWritesFromThoseBehind)
{
  std::vector<VirtualDevice*> devices = Devices("eeeeeeee", 5);
  ASSERT_EQ(devices.size(), 5u);
  Run(100);
  ASSERT_EQ(VirtualDevice_ConnectPoint(devices[4], "p", "eeeeeeee-0000-4000-8000-000000000000.p"), 0);
  uint64_t now = m_Now;
  int passes = 0;
  {
    SlowDiskClock slow;
    while (VirtualDevice_PendingSave(devices[4]) != VirtualDevice_NeedSaveReason_None && passes < 20)
    {
      for (int i = 0; i < 3; i++)
        devices[i]->needSave = VirtualDevice_NeedSaveReason_ValueWritten;
      VirtualManager_Work(++now);
      passes++;
    }
  }
  EXPECT_LE(passes, 5) << "the last device waited behind the first three";
  EXPECT_NE(ReadFileText("virtual/eeeeeeee-0000-4000-8000-000000000004.TEST").find("p>eeeeeeee"), std::string::npos);
}

// A connection or settings change still waiting for its write is saved when the device goes with
// its model, or with the manager; a plain value change is not (it waits up to ten minutes anyway).
TEST_F(VirtualManagerTest, AChangeStillWaitingForItsWriteIsSavedWhenTheDeviceGoes)
{
  const std::string fileA = "virtual/" + std::string(kA) + ".TEST";
  const std::string fileB = "virtual/" + std::string(kB) + ".TEST";
  VirtualDevice* a = Device(kA, R"J([{"name":"p","type":10}])J", "alpha");
  VirtualDevice* b = Device(kB, R"J([{"name":"p","type":10,"direction":1}])J", "beta");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Run(100);
  ASSERT_EQ(VirtualDevice_ConnectPoint(a, "p", std::string(kB).append(".p").c_str()), 0);
  VirtualPoint* point = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(b, "p", &point), 0);
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, 42.5f, 1);
  ASSERT_EQ(VirtualPoint_SetValue(point, &value), 0);
  ASSERT_EQ(VirtualDevice_PendingSave(b), VirtualDevice_NeedSaveReason_ValueChanged);
  TestModel_Unregister();
  EXPECT_NE(ReadFileText(fileA).find(std::string("p>") + kB), std::string::npos);
  EXPECT_EQ(ReadFileText(fileB).find("42.5"), std::string::npos);

  TestModel_Register();
  Run(1500);
  ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &a), 0);
  ASSERT_EQ(VirtualDevice_DisconnectPoint(a, "p", std::string(kB).append(".p").c_str()), 0);
  // The manager frees the model's record with it: the test model lets go of it first.
  TestModel& model = TestModel_Instance();
  StateMachineWorker_DeleteTask(model.task);
  model.task = nullptr;
  model.model = nullptr;
  VirtualManager_Dispose();
  EXPECT_EQ(ReadFileText(fileA).find(std::string("p>") + kB), std::string::npos);
  ASSERT_EQ(VirtualManager_Initialize(), 0);
  ASSERT_NE(TestModel_Register(), nullptr);
}
