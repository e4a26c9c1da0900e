// SHELLY devices against stand-in Shelly devices over real HTTP on loopback addresses (port 80, a
// loopback address of their own each): polled values reach the points, written points drive the
// stand-in, a device that stops answering is looked up again and found where mDNS names it next,
// a commit keeps one point per name, and the password never shows in logs, "get" or files.
#include "Libs/Shelly/ShellyDevice.h"

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wrap_key.h"
#include "ShellyPeer.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using namespace pointstacks;

namespace
{

const char kId[] = "5e11e000-0000-4000-8000-000000000001";
const char kPassword[] = "Pl41n-s3cret!";

class ShellyDeviceTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    ASSERT_EQ(wrap_key_SetGlobalPath(PathOf("wrap.key").c_str()), 0);
    ASSERT_EQ(ShellyDescriptor_Load(), 0);
    ASSERT_NE(Shelly_Register(), nullptr);
    Mdns_Browser_Init(&m_Browser);
  }

  void TearDown() override
  {
    Shelly_DestroyAll();
    ShellyDescriptor_Dispose();
    wrap_key_SetGlobalPath(nullptr);
    PointStacksTest::TearDown();
  }

  // A stand-in on its own loopback address at port 80.
  static ShellyPeerConfig Peer(int gen, const char* address, const char* mac)
  {
    ShellyPeerConfig config;
    config.gen = gen;
    config.address = address;
    config.port = 80;
    config.mac = mac;
    return config;
  }

  // What the device's mDNS browser heard: an instance at an address.
  void Announce(int slot, const std::string& instance, const std::string& host, const char* address)
  {
    Mdns_Browser_Entry* entry = &m_Browser.entries[slot];
    memset(entry, 0, sizeof *entry);
    snprintf(entry->instance, sizeof entry->instance, "%s", instance.c_str());
    snprintf(entry->host, sizeof entry->host, "%s", host.c_str());
    entry->port = 80;
    entry->ipv4Valid = 1;
    inet_pton(AF_INET, address, entry->ipv4);
    entry->expiry = 1000000;
  }
  void Forget(int slot) { m_Browser.entries[slot].expiry = 0; }

  VirtualDevice* Create(const std::string& data, const char* id = kId)
  {
    json_t* document = Parse(std::string("{\"id\":\"") + id + "\",\"name\":\"shelly\",\"data\":" + data + "}");
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice("SHELLY", document, &device), 0);
    json_decref(document);
    return device;
  }

  static int32_t InFlight(const ShellyDevice* record)
  {
    int32_t count = record->confirming;
    for (int32_t i = 0; i < record->legCount; i++)
      count += (int32_t)record->legs[i].inFlight;
    return count;
  }
  static int32_t HTTPTasks()
  {
    int32_t count = 0;
    for (LinkedListNode* node = g_StateMachineWorker.tasks.first; node != nullptr; node = node->next)
    {
      StateMachineTask* task = (StateMachineTask*)node->value;
      count += !task->deleted && task->function == SimpleHTTPClient_TaskFunc;
    }
    return count;
  }

  // Lets the requests under way finish (the stand-in answers on its own thread) without moving the
  // clock, so no request times out while the peer is merely slow to be scheduled.
  void Settle()
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (HTTPTasks() > 0 && std::chrono::steady_clock::now() < deadline)
    {
      m_Stacks.Step(m_Now);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    m_Stacks.Step(m_Now);
  }

  // One work step of every device at now, and its requests to their ends.
  void Work()
  {
    ShellyDevice_WorkAll(&m_Browser, m_Now);
    Settle();
  }
  // The clock forward by ms, then a step.
  void After(uint64_t ms)
  {
    m_Now += ms;
    MoveClock(m_Now);
    Work();
  }

  static VirtualPoint* Point(VirtualDevice* device, const char* name)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualDevice_GetPoint(device, name, &point), 0) << name;
    return point;
  }
  // The point's value in its text form, or the wanted text when the value equals it (so that
  // "FLOAT(7)" stands for however the text form writes 7).
  static std::string Value(VirtualDevice* device, const char* name, const char* want = nullptr)
  {
    VirtualPoint* point = Point(device, name);
    if (point == nullptr)
      return "<none>";
    ComValue wanted;
    if (want != nullptr && ComValue_Parse(want, &wanted) > 0 && ComValue_Compare(&wanted, &point->value) == 0)
      return want;
    return ComValue_ToString(&point->value);
  }
  static void Receive(VirtualDevice* device, const char* name, const char* text)
  {
    ComValue value;
    ASSERT_GT(ComValue_Parse(text, &value), 0) << text;
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, name), &value), 0) << text;
  }
  static std::vector<std::string> Names(VirtualDevice* device)
  {
    std::vector<std::string> names;
    for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
      names.push_back(((VirtualPoint*)node->value)->name);
    return names;
  }

  Mdns_Browser m_Browser;
};

TEST_F(ShellyDeviceTest, Gen1RelayMeterIsPolledIntoPointsAndDrivenByThem)
{
  ShellyPeerConfig config = Peer(1, "127.18.2.1", "A4CF12F45E01");
  config.type = "SHSW-PM";
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  ASSERT_TRUE(peer.SetStatus("meters/0/power", "42.5"));
  ASSERT_TRUE(peer.SetStatus("relays/0/ison", "true"));

  VirtualDevice* device = Create(R"J({"mac":"a4cf12f45e01","gen":1,"type":"SHSW-PM"})J");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(Names(device), (std::vector<std::string>{"relay0", "relay0_state", "power0"}));
  ShellyDevice* record = ShellyDevice_Get(device);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->mac, "A4CF12F45E01");

  // Nothing goes out before mDNS names an address.
  Work();
  EXPECT_EQ(peer.RequestCount(), 0u);

  // Only the last six hex digits in the host name: confirmed by "/shelly", then polled.
  Announce(0, "Living room lamp", "shelly1pm-f45e01.local", "127.18.2.1");
  Work();
  EXPECT_STREQ(record->address, "127.18.2.1");
  Work();
  EXPECT_EQ(Value(device, "relay0_state", "BOOL(true)"), "BOOL(true)");
  EXPECT_EQ(Value(device, "power0", "FLOAT(42.5)"), "FLOAT(42.5)");
  // The relay's value from creation is not a command: no switching at the first steps.
  EXPECT_TRUE(peer.RequestsTo("/relay/0").empty());
  EXPECT_EQ(peer.RequestsTo("/shelly").size(), 1u);

  // power0 every 3000 ms, relay0_state every 2000 ms, both from "/status".
  peer.ClearRequests();
  ASSERT_TRUE(peer.SetStatus("meters/0/power", "7"));
  After(2000);
  EXPECT_EQ(peer.RequestsTo("/status").size(), 1u);
  EXPECT_EQ(Value(device, "power0", "FLOAT(42.5)"), "FLOAT(42.5)");
  After(1000);
  EXPECT_EQ(peer.RequestsTo("/status").size(), 2u);
  EXPECT_EQ(Value(device, "power0", "FLOAT(7)"), "FLOAT(7)");

  // A written relay drives the stand-in once; the same value again without a new one sends nothing.
  peer.ClearRequests();
  ASSERT_TRUE(peer.SetStatus("relays/0/ison", "false"));
  Receive(device, "relay0", "BOOL(true)");
  Work();
  Work();
  std::vector<ShellyPeerRequest> sets = peer.RequestsTo("/relay/0");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Param("turn"), "on");
  EXPECT_EQ(peer.Status("relays/0/ison"), "true");
}

TEST_F(ShellyDeviceTest, Gen2SwitchSpeaksDigestAndNeverBasic)
{
  ShellyPeerConfig config = Peer(2, "127.18.2.2", "C8F09E8A1B2C");
  config.app = "Plus1PM";
  config.model = "SNSW-001P16EU";
  config.password = kPassword;
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  ASSERT_TRUE(peer.SetStatus("switch:0/apower", "12.25"));

  VirtualDevice* device = Create(std::string(R"J({"mac":"C8F09E8A1B2C","gen":2,"app":"Plus1PM",)J") +
                                 R"J("model":"SNSW-001P16EU","auth_user":"admin","auth_pass":")J" + kPassword +
                                 "\"}");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(Names(device), (std::vector<std::string>{"switch0", "switch0_state", "power0", "voltage0", "current0",
                                                     "temperature0", "input0"}));
  Announce(3, "ShellyPlus1PM-C8F09E8A1B2C", "shellyplus1pm-c8f09e8a1b2c.local", "127.18.2.2");
  Work();
  Work();
  EXPECT_EQ(Value(device, "power0", "FLOAT(12.25)"), "FLOAT(12.25)");
  EXPECT_EQ(Value(device, "switch0_state", "BOOL(false)"), "BOOL(false)");

  Receive(device, "switch0", "BOOL(true)");
  Work();
  std::vector<ShellyPeerRequest> sets = peer.RequestsTo("/rpc/Switch.Set");
  ASSERT_FALSE(sets.empty());
  EXPECT_TRUE(sets.back().authorized);
  EXPECT_EQ(sets.back().Param("on"), "true");
  EXPECT_EQ(peer.Status("switch:0/output"), "true");
  for (const ShellyPeerRequest& request : peer.Requests())
  {
    std::string authorization = request.Header("Authorization");
    EXPECT_TRUE(authorization.empty() || authorization.rfind("Digest ", 0) == 0) << request.target;
  }
}

TEST_F(ShellyDeviceTest, Gen2DeviceAnsweringABasicChallengeGetsNoPassword)
{
  // A generation 1 stand-in asks for Basic; the device's data says generation 2.
  ShellyPeerConfig config = Peer(1, "127.18.2.3", "C8F09E8A1B2D");
  config.password = kPassword;
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  VirtualDevice* device = Create(std::string(R"J({"mac":"C8F09E8A1B2D","gen":2,"model":"SNSW-001X16EU",)J") +
                                 R"J("auth_user":"admin","auth_pass":")J" + kPassword + "\"}");
  ASSERT_NE(device, nullptr);
  Announce(0, "shellyplus1-c8f09e8a1b2d", "shellyplus1-c8f09e8a1b2d.local", "127.18.2.3");
  Work();
  Work();
  After(2000);
  EXPECT_FALSE(peer.RequestsTo("/rpc/Switch.GetStatus").empty());
  for (const ShellyPeerRequest& request : peer.Requests())
    EXPECT_EQ(request.Header("Authorization"), "") << request.target;
}

TEST_F(ShellyDeviceTest, CoverTakesItsCommandsAndPositionAndRefusesOthers)
{
  ShellyPeerConfig config = Peer(2, "127.18.2.4", "30C6F7000001");
  config.app = "Plus2PM";
  config.model = "SNSW-002P16EU";
  config.profile = "cover";
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  VirtualDevice* device =
    Create(R"J({"mac":"30C6F7000001","gen":2,"app":"Plus2PM","model":"SNSW-002P16EU","profile":"cover"})J");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(Names(device),
            (std::vector<std::string>{"cover0_cmd", "cover0_pos", "cover0_pos_state", "cover0_state", "cover0_power"}));
  Announce(0, "shellyplus2pm-30c6f7000001", "shellyplus2pm-30c6f7000001.local", "127.18.2.4");
  Work();
  Work();
  EXPECT_NE(Value(device, "cover0_state"), "STRING()");

  struct
  {
    const char* point;
    const char* value;
    const char* path; // empty: nothing may go out
    const char* param;
    const char* want;
  } cases[] = {
    {"cover0_cmd", "STRING(Open)", "/rpc/Cover.Open", "id", "0"},
    {"cover0_cmd", "STRING(Reboot)", "", nullptr, nullptr},
    {"cover0_cmd", "STRING(Close?id=0&x=1)", "", nullptr, nullptr},
    {"cover0_pos", "UI8(40)", "/rpc/Cover.GoToPosition", "pos", "40"},
  };
  for (const auto& c : cases)
  {
    peer.ClearRequests();
    Receive(device, c.point, c.value);
    Work();
    std::vector<ShellyPeerRequest> requests = peer.Requests();
    if (c.path[0] == '\0')
    {
      EXPECT_TRUE(requests.empty()) << c.value << ": " << (requests.empty() ? "" : requests[0].target);
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << c.value;
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].Param(c.param), c.want);
  }
}

TEST_F(ShellyDeviceTest, DeviceThatStopsAnsweringIsFoundWhereMdnsNamesItNext)
{
  ShellyPeerConfig config = Peer(1, "127.18.2.5", "A4CF12F45E05");
  config.type = "SHSW-1";
  auto peer = std::make_unique<ShellyPeer>(config);
  ASSERT_TRUE(peer->Start()) << peer->Error();
  ASSERT_TRUE(peer->SetStatus("relays/0/ison", "true"));
  VirtualDevice* device = Create(R"J({"mac":"A4CF12F45E05","gen":1,"type":"SHSW-1"})J");
  ShellyDevice* record = ShellyDevice_Get(device);
  Announce(0, "shelly1-A4CF12F45E05", "shelly1-a4cf12f45e05.local", "127.18.2.5");
  Work();
  Work();
  EXPECT_EQ(Value(device, "relay0_state", "BOOL(true)"), "BOOL(true)");
  EXPECT_NE(record->nextAddressRefresh, 0u);

  // Silent: the poll times out and the next step asks mDNS again; the last value stays.
  peer->SetFailure(ShellyPeerFailure::Silence);
  m_Now += 2000;
  MoveClock(m_Now);
  ShellyDevice_WorkAll(&m_Browser, m_Now);
  m_Stacks.Step(m_Now);
  ASSERT_GT(HTTPTasks(), 0);
  m_Now += ShellyDevice_RequestTimeoutMS + 100;
  MoveClock(m_Now);
  Settle();
  EXPECT_EQ(record->nextAddressRefresh, 0u);
  EXPECT_EQ(Value(device, "relay0_state", "BOOL(true)"), "BOOL(true)");
  peer.reset();

  // Someone else announces a name with the MAC in it: its "/shelly" names another MAC, not taken.
  ShellyPeerConfig otherConfig = Peer(1, "127.18.2.6", "0000000000AA");
  ShellyPeer impostor(otherConfig);
  ASSERT_TRUE(impostor.Start()) << impostor.Error();
  Forget(0);
  Announce(1, "shelly1-A4CF12F45E05", "shelly1-a4cf12f45e05.local", "127.18.2.6");
  After(100);
  EXPECT_STREQ(record->address, "127.18.2.5");
  EXPECT_TRUE(impostor.RequestsTo("/status").empty());

  // The device itself comes back on a new address.
  config.address = "127.18.2.7";
  ShellyPeer moved(config);
  ASSERT_TRUE(moved.Start()) << moved.Error();
  ASSERT_TRUE(moved.SetStatus("relays/0/ison", "false"));
  Announce(1, "shelly1-A4CF12F45E05", "shelly1-a4cf12f45e05.local", "127.18.2.7");
  After(100);
  EXPECT_STREQ(record->address, "127.18.2.7");
  After(2000);
  EXPECT_EQ(Value(device, "relay0_state", "BOOL(false)"), "BOOL(false)");
}

TEST_F(ShellyDeviceTest, CommitKeepsOnePointPerNameAndDeleteCancelsRequests)
{
  ShellyPeerConfig config = Peer(1, "127.18.2.8", "A4CF12F45E08");
  config.type = "SHSW-25";
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  Answer* created = Ask("create", std::string(R"J({"model":"SHELLY","name":"two","id":")J") + kId +
                                    R"J(","data":{"mac":"A4CF12F45E08","gen":1,"type":"SHSW-25"}})J");
  ASSERT_EQ(created->Code(), 0);
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kId, &device), 0);
  std::vector<std::string> before = Names(device);
  EXPECT_EQ(before.size(), 6u);
  Announce(0, "shelly25-A4CF12F45E08", "shelly25-a4cf12f45e08.local", "127.18.2.8");
  ASSERT_TRUE(peer.SetStatus("meters/1/power", "99"));
  Work();
  Work();
  EXPECT_EQ(Value(device, "power1", "FLOAT(99)"), "FLOAT(99)");

  // The same data again, and then a data change that keeps the model: one point per name, the
  // values carried over, and the device still works.
  for (const char* data : {R"J({"mac":"A4CF12F45E08","gen":1,"type":"SHSW-25"})J",
                           R"J({"mac":"A4CF12F45E08","gen":1,"type":"SHSW-25","note":"x"})J"})
  {
    ASSERT_EQ(Ask("set", std::string("{\"id\":\"") + kId + "\",\"data\":" + data + "}")->Code(), 0);
    ASSERT_EQ(Ask("commit", std::string("{\"id\":\"") + kId + "\"}")->Code(), 0);
    EXPECT_EQ(Names(device), before);
    EXPECT_EQ(ShellyDevice_Count(), 1);
    EXPECT_EQ(Value(device, "power1", "FLOAT(99)"), "FLOAT(99)");
  }
  // A commit that changes the model drops the points the new one has not.
  ASSERT_EQ(Ask("set", std::string("{\"id\":\"") + kId + R"J(","data":{"mac":"A4CF12F45E08","gen":1,"type":"SHSW-1"}})J")
              ->Code(),
            0);
  ASSERT_EQ(Ask("commit", std::string("{\"id\":\"") + kId + "\"}")->Code(), 0);
  EXPECT_EQ(Names(device), (std::vector<std::string>{"relay0", "relay0_state"}));
  Work();
  ASSERT_TRUE(peer.SetStatus("relays/0/ison", "true"));
  After(2000);
  EXPECT_EQ(Value(device, "relay0_state", "BOOL(true)"), "BOOL(true)");

  // Deleted while its poll waits on a silent device: the request ends with it and nothing calls back.
  peer.SetFailure(ShellyPeerFailure::Silence);
  m_Now += 2000;
  MoveClock(m_Now);
  ShellyDevice_WorkAll(&m_Browser, m_Now);
  m_Stacks.Step(m_Now);
  ASSERT_GT(HTTPTasks(), 0);
  ASSERT_EQ(Ask("delete", std::string("{\"id\":\"") + kId + "\"}")->Code(), 0);
  EXPECT_EQ(HTTPTasks(), 0);
  EXPECT_EQ(ShellyDevice_Count(), 0);
  Run(3000);
}

TEST_F(ShellyDeviceTest, PasswordIsNowhereInClear)
{
  ShellyPeerConfig config = Peer(2, "127.18.2.9", "C8F09E8A1B09");
  config.app = "Plus1";
  config.model = "SNSW-001X16EU";
  config.password = kPassword;
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();

  FilesLogCapture_Install();
  VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
  std::string data = std::string(R"J({"mac":"C8F09E8A1B09","gen":2,"app":"Plus1","model":"SNSW-001X16EU",)J") +
                     R"J("auth_user":"admin","auth_pass":")J" + kPassword + "\"}";
  ASSERT_EQ(Ask("create", std::string(R"J({"model":"SHELLY","name":"locked","id":")J") + kId + "\",\"data\":" +
                            data + "}")
              ->Code(),
            0);
  Answer* got = Ask("get", std::string("{\"id\":\"") + kId + "\"}");
  ASSERT_EQ(got->Code(), 0);
  std::string gotText = VirtualDevice_HashText(got->Data());
  EXPECT_EQ(gotText.find(kPassword), std::string::npos) << gotText;
  EXPECT_NE(gotText.find(ShellyDevice_SealedMember), std::string::npos) << gotText;

  // Staged with a new password: "get" shows the staged data without it, and the staging file holds
  // it locked only.
  ASSERT_EQ(Ask("set", std::string("{\"id\":\"") + kId + "\",\"data\":" + data + "}")->Code(), 0);
  gotText = VirtualDevice_HashText(Ask("get", std::string("{\"id\":\"") + kId + "\"}")->Data());
  EXPECT_EQ(gotText.find(kPassword), std::string::npos) << gotText;
  std::string staged = ReadFileText(std::string("virtual/") + kId + ".save");
  EXPECT_FALSE(staged.empty());
  EXPECT_EQ(staged.find(kPassword), std::string::npos) << staged;
  EXPECT_NE(staged.find(ShellyDevice_SealedMember), std::string::npos) << staged;
  ASSERT_EQ(Ask("commit", std::string("{\"id\":\"") + kId + "\"}")->Code(), 0);

  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kId, &device), 0);
  Announce(0, "shellyplus1-c8f09e8a1b09", "shellyplus1-c8f09e8a1b09.local", "127.18.2.9");
  Work();
  Work();
  ASSERT_FALSE(peer.RequestsTo("/rpc/Switch.GetStatus").empty());
  EXPECT_TRUE(peer.RequestsTo("/rpc/Switch.GetStatus").back().authorized);

  for (const FilesLoggedLine& line : FilesLoggedLines())
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.tag << ": " << line.text;
  bool sawSave = false;
  for (const FilesLoggedLine& line : FilesLoggedLines())
    sawSave |= line.text.rfind("Saved device ", 0) == 0;
  EXPECT_TRUE(sawSave);
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(PathOf(".")))
    if (entry.is_regular_file())
    {
      std::string text = ReadFileText(std::filesystem::relative(entry.path(), PathOf(".")).string());
      EXPECT_EQ(text.find(kPassword), std::string::npos) << entry.path();
    }

  // Loaded again from its file the device still signs in: the locked password opens with the key.
  Shelly_DestroyAll();
  VirtualManager_DestroyDevice(&device, 0);
  ASSERT_EQ(VirtualManager_LoadDevice(VirtualManager_GetModel("SHELLY"), kId), 0);
  ASSERT_EQ(VirtualManager_GetDeviceByID(kId, &device), 0);
  ShellyDevice* record = ShellyDevice_Get(device);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->authPassword, kPassword);
  peer.ClearRequests();
  Work();
  Work();
  ASSERT_FALSE(peer.RequestsTo("/rpc/Switch.GetStatus").empty());
  EXPECT_TRUE(peer.RequestsTo("/rpc/Switch.GetStatus").back().authorized);
}

TEST_F(ShellyDeviceTest, SealLocksUnderTheWrapKeyOnly)
{
  char sealed[256];
  char clear[64];
  ASSERT_EQ(ShellyDevice_SealPassword(kPassword, sealed, sizeof sealed), 0);
  EXPECT_EQ(std::string(sealed).find(kPassword), std::string::npos);
  char again[256];
  ASSERT_EQ(ShellyDevice_SealPassword(kPassword, again, sizeof again), 0);
  EXPECT_STRNE(sealed, again); // fresh salt and IV each time
  ASSERT_EQ(ShellyDevice_UnsealPassword(sealed, clear, sizeof clear), 0);
  EXPECT_STREQ(clear, kPassword);
  EXPECT_EQ(ShellyDevice_UnsealPassword("bm90IHNlYWxlZA==", clear, sizeof clear), -2);
  EXPECT_STREQ(clear, "");
  // Another installation's key opens nothing.
  std::filesystem::remove(PathOf("wrap.key"));
  EXPECT_NE(ShellyDevice_UnsealPassword(sealed, clear, sizeof clear), 0);
  EXPECT_STREQ(clear, "");
}

} // namespace
