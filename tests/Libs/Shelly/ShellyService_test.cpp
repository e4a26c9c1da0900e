// The Shelly service over the real point manager and service registry, against stand-in Shelly
// devices: HTTP servers on loopback addresses (port 80, as the scan asks), found through the
// client's addresses, a sweep of a loopback /24 and their mDNS announcements from avahi in a network
// namespace. The controller's clock follows real time, so the probes' time-outs are real; a test
// moves it ahead to pass the scan's minimum time without waiting for it.
#include "Libs/Shelly/ShellyService.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "ShellyPeer.h"
#include "ShellyPeerAnnouncer.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pointstacks;

namespace
{

std::string& SweepPrefixText()
{
  static std::string prefix;
  return prefix;
}

// The sweep seam: the prefix the test names, none when it names none.
int32_t TestSweepPrefix(char* out, size_t size)
{
  snprintf(out, size, "%s", SweepPrefixText().c_str());
  return SweepPrefixText().empty() ? 1 : 0;
}

std::string Compact(const json_t* json)
{
  char* text = json_dumps(json, JSON_COMPACT);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

ShellyPeerConfig Gen1(const std::string& address, const std::string& mac, const std::string& type)
{
  ShellyPeerConfig c;
  c.gen = 1;
  c.address = address;
  c.port = 80;
  c.mac = mac;
  c.type = type;
  return c;
}

ShellyPeerConfig Gen2(const std::string& address, const std::string& mac, const std::string& app,
                      const std::string& model, int gen = 2)
{
  ShellyPeerConfig c;
  c.gen = gen;
  c.address = address;
  c.port = 80;
  c.mac = mac;
  c.type.clear();
  c.app = app;
  c.model = model;
  return c;
}

class ShellyServiceTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    m_RealStart = std::chrono::steady_clock::now();
    SweepPrefixText().clear();
    g_ShellyService_SweepPrefix = TestSweepPrefix;
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(ShellyService_Initialize(), 0);
    ASSERT_NE(g_ShellyService, nullptr);
  }

  void TearDown() override
  {
    // The controller's order: the service goes before the registry and the point manager.
    ShellyService_Dispose();
    Services_DisposeGlobal();
    g_ShellyService_SweepPrefix = ShellyService_HostSweepPrefix;
    m_Peers.clear();
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // A stand-in on port 80 of its loopback address; the test is skipped where port 80 cannot be had.
  ShellyPeer* Peer(const ShellyPeerConfig& config)
  {
    m_Peers.push_back(std::make_unique<ShellyPeer>(config));
    ShellyPeer* peer = m_Peers.back().get();
    if (!peer->Start())
    {
      if (getuid() != 0)
        m_Skip = "port 80 needs root: " + peer->Error();
      else
        ADD_FAILURE() << config.address << ": " << peer->Error();
      return nullptr;
    }
    return peer;
  }

  void Enable()
  {
    ASSERT_EQ(Service_Enable(g_ShellyService->service), 0);
    ASSERT_TRUE(g_ShellyService->service->started);
  }

  // One pass of the main loop at the controller's clock: real time since the start plus the jumps.
  void Pass()
  {
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_RealStart);
    uint64_t now = kStart + (uint64_t)real.count() + m_Jump;
    if (now > m_Now)
      m_Now = now;
    m_Stacks.Step(m_Now);
  }
  bool RunUntil(const std::function<bool()>& condition, int timeoutMS = 10000)
  {
    return Standin_WaitFor(
      [&] {
        Pass();
        return condition();
      },
      timeoutMS, 1);
  }
  void RunFor(int ms)
  {
    RunUntil([] { return false; }, ms);
  }
  void Jump(uint64_t ms)
  {
    m_Jump += ms;
    Pass();
  }

  // The point manager's "scan" with the request; {"done", "devices"}, owned by the caller.
  json_t* Scan(const std::string& request = "{}")
  {
    json_t* body = Parse(request);
    json_t* answer = VirtualManager_Scan(body);
    json_decref(body);
    return answer;
  }
  static bool Done(const json_t* answer) { return json_is_true(json_object_get(answer, "done")); }
  static json_t* Devices(const json_t* answer) { return json_object_get(answer, "devices"); }
  // The reported device of that MAC, or null.
  static json_t* DeviceOf(const json_t* answer, const std::string& mac)
  {
    size_t i;
    json_t* device;
    json_array_foreach(Devices(answer), i, device)
      if (mac == json_string_value(json_object_get(device, "mac")))
        return device;
    return nullptr;
  }

  // Runs out the scan that is under way: its probes, then past its minimum time.
  void FinishScan()
  {
    ASSERT_TRUE(RunUntil([] {
      return g_ShellyService->probesInFlight == 0 && g_ShellyService->nextTarget >= g_ShellyService->targetCount &&
             g_ShellyService->sweepCounter == ShellyService_NoSweep;
    }, 20000));
    EXPECT_TRUE(g_ShellyService->scanning);
    Jump(ShellyService_ScanMinimumMS);
    ASSERT_TRUE(RunUntil([] { return !g_ShellyService->scanning; }, 3000));
  }

  std::chrono::steady_clock::time_point m_RealStart;
  uint64_t m_Jump = 0;
  std::vector<std::unique_ptr<ShellyPeer>> m_Peers;
  std::string m_Skip;
};

#define PEER_OR_SKIP(var, config)  \
  ShellyPeer* var = Peer(config);  \
  if (!m_Skip.empty())             \
    GTEST_SKIP() << m_Skip;        \
  ASSERT_NE(var, nullptr)

} // namespace

TEST(ShellyServiceAddress, OnlyLocalIPv4AddressesAreScanned)
{
  struct
  {
    const char* text;
    int32_t want;
  } cases[] = {
      {"10.0.0.7", 1},       {"172.16.0.1", 1},    {"172.31.255.254", 1}, {"192.168.1.20", 1},
      {"169.254.10.3", 1},   {"127.0.0.1", 1},     {"0.0.0.0", 0},        {"8.8.8.8", 0},
      {"172.15.0.1", 0},     {"172.32.0.1", 0},    {"192.169.0.1", 0},    {"224.0.0.251", 0},
      {"255.255.255.255", 0}, {"10.0.0.256", 0},   {"10.0.0", 0},         {"10.0.0.7.1", 0},
      {"010.0.0.7", 0},      {"10.0.0.07", 0},     {"10.0.0.7 ", 0},      {" 10.0.0.7", 0},
      {"10.0.0.7:80", 0},    {"10.0.0.7/shelly", 0}, {"10.0.0.-1", 0},    {"10..0.7", 0},
      {"0x0a.0.0.7", 0},     {"", 0},              {"1000.0.0.1", 0},     {"example.com", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShellyService_IsLocalIPv4(c.text), c.want) << c.text;
  EXPECT_EQ(ShellyService_IsLocalIPv4(nullptr), 0);
}

TEST(ShellyServiceLists, TargetsAndResultsAreBoundedAndUnique)
{
  auto service = std::make_unique<ShellyService>();
  EXPECT_EQ(ShellyService_AddTarget(service.get(), "10.0.0.7", 1), 0);
  EXPECT_EQ(ShellyService_AddTarget(service.get(), "10.0.0.7", 1), 1);
  EXPECT_EQ(ShellyService_AddTarget(service.get(), "8.8.8.8", 1), -1);
  for (int i = 0; i < 400; i++)
    ShellyService_AddTarget(service.get(), ("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), 0);
  EXPECT_EQ(service->targetCount, ShellyService_MaxTargets);
  EXPECT_STREQ(service->targets[0], "10.0.0.7");
  EXPECT_EQ(ShellyService_AddTarget(service.get(), "10.9.9.9", 0), 1);

  // One result per MAC, the later answer's address kept; a 65th device is dropped.
  ShellyIdentity identity = {};
  identity.gen = 1;
  snprintf(identity.type, sizeof identity.type, "SHSW-1");
  for (int i = 0; i < 70; i++)
  {
    snprintf(identity.mac, sizeof identity.mac, "A4CF120000%02d", i);
    int32_t want = i < ShellyService_MaxResults ? 0 : 1;
    EXPECT_EQ(ShellyService_AddResult(service.get(), ("10.0.1." + std::to_string(i)).c_str(), &identity), want) << i;
  }
  EXPECT_EQ(service->resultCount, ShellyService_MaxResults);
  snprintf(identity.mac, sizeof identity.mac, "A4CF12000003");
  EXPECT_EQ(ShellyService_AddResult(service.get(), "10.0.2.3", &identity), 0);
  EXPECT_EQ(service->resultCount, ShellyService_MaxResults);
  EXPECT_STREQ(service->results[3].address, "10.0.2.3");
  identity.mac[0] = '\0';
  EXPECT_EQ(ShellyService_AddResult(service.get(), "10.0.2.4", &identity), 1);
}

TEST_F(ShellyServiceTest, RegistersDisabledAndStartsTheModelAndCatalogue)
{
  Service* record = g_ShellyService->service;
  EXPECT_STREQ(record->name, "Shelly");
  EXPECT_STREQ(record->icon, "0000000");
  EXPECT_STREQ(record->id.text, g_ShellyService_ID);
  EXPECT_FALSE(record->enabled);
  EXPECT_FALSE(record->started);
  EXPECT_EQ(ShellyService_Initialize(), 1);

  Enable();
  VirtualModel* model = VirtualManager_GetModel("SHELLY");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->userData, g_ShellyService);
  EXPECT_EQ(model->callbacks.scan, ShellyService_ModelScan);
  EXPECT_NE(ShellyDescriptor_GetDevices(), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "ShellyService started"));

  // Stopped, the model stays with its devices but no "scan" reaches the service.
  ASSERT_EQ(Service_Disable(record), 0);
  EXPECT_FALSE(record->started);
  EXPECT_EQ(VirtualManager_GetModel("SHELLY"), model);
  EXPECT_EQ(model->callbacks.scan, nullptr);
  EXPECT_EQ(ShellyDescriptor_GetDevices(), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "ShellyService stopped"));
  json_t* answer = Scan("{\"ips\": [\"127.0.0.1\"]}");
  EXPECT_TRUE(Done(answer));
  EXPECT_EQ(json_array_size(Devices(answer)), 0u);
  EXPECT_EQ(g_ShellyService->targetCount, 0);
  json_decref(answer);
}

TEST_F(ShellyServiceTest, ScanOfNamedAddressesAnswersNotDoneThenTheFullListOnce)
{
  PEER_OR_SKIP(plug, Gen1("127.217.7.11", "A4CF12F45E01", "SHSW-PM"));
  ShellyPeerConfig protectedConfig = Gen2("127.217.7.12", "C8F09E8812AB", "Plus1PM", "SNSW-001P16EU");
  protectedConfig.password = "secret";
  PEER_OR_SKIP(relay, protectedConfig);
  Enable();

  json_t* first = Scan("{\"ips\": [\"127.217.7.11\", \"\", 7, \"127.217.7.12\", \"8.8.8.8\", \"10.0.0.1\\n\"]}");
  EXPECT_FALSE(Done(first));
  EXPECT_EQ(json_array_size(Devices(first)), 0u);
  json_decref(first);
  EXPECT_EQ(g_ShellyService->targetCount, 2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Scan address refused (not a local IPv4 address): 8.8.8.8"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Scan address refused (not a local IPv4 address): 10.0.0.1?"));

  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->resultCount == 2; }));
  // Found, but the minimum time has not passed: not done, with what there is. Naming an address
  // again during the scan does not probe it again.
  json_t* second = Scan("{\"ips\": [\"127.217.7.11\"]}");
  EXPECT_FALSE(Done(second));
  EXPECT_EQ(json_array_size(Devices(second)), 2u);
  json_decref(second);
  FinishScan();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Scan complete: 2 device(s) (2 probed)"));
  EXPECT_EQ(plug->RequestsTo("/shelly").size(), 1u);
  EXPECT_EQ(relay->RequestsTo("/shelly").size(), 1u);

  json_t* done = Scan();
  EXPECT_TRUE(Done(done));
  ASSERT_EQ(json_array_size(Devices(done)), 2u);
  EXPECT_EQ(Compact(DeviceOf(done, "A4CF12F45E01")),
            "{\"mac\":\"A4CF12F45E01\",\"gen\":1,\"model\":\"SHSW-PM\",\"type\":\"SHSW-PM\",\"app\":\"\",\"profile\":\"\","
            "\"name\":\"Shelly 1PM\",\"image\":\"shelly_1pm\",\"ip\":\"127.217.7.11\",\"vendor\":\"SHELLY\",\"auth\":false}");
  EXPECT_EQ(Compact(DeviceOf(done, "C8F09E8812AB")),
            "{\"mac\":\"C8F09E8812AB\",\"gen\":2,\"model\":\"Plus1PM\",\"type\":\"\",\"app\":\"Plus1PM\",\"profile\":\"\","
            "\"name\":\"Shelly Plus 1PM\",\"image\":\"shelly_plus1pm\",\"ip\":\"127.217.7.12\",\"vendor\":\"SHELLY\","
            "\"auth\":true}");
  json_decref(done);

  // The list went out with done = true: the next call starts a new scan from nothing.
  json_t* next = Scan();
  EXPECT_FALSE(Done(next));
  EXPECT_EQ(json_array_size(Devices(next)), 0u);
  EXPECT_TRUE(g_ShellyService->scanning);
  json_decref(next);
}

TEST_F(ShellyServiceTest, SweepProbesTheNetworkAndReportsEachDeviceOnceAtItsLastAnswer)
{
  SweepPrefixText() = "127.217.8.";
  // The same device at two addresses: the first probed answers last.
  ShellyPeerConfig twin = Gen2("127.217.8.5", "A4CF12F45E77", "Plus1PM", "SNSW-001P16EU");
  PEER_OR_SKIP(slowTwin, twin);
  slowTwin->SetFailure(ShellyPeerFailure::Slow, 300);
  twin.address = "127.217.8.6";
  PEER_OR_SKIP(fastTwin, twin);
  PEER_OR_SKIP(unknown, Gen2("127.217.8.200", "A4CF12F45E99", "", "S3XX-999", 3));
  ShellyPeerConfig noMac = Gen1("127.217.8.7", "", "SHSW-1");
  PEER_OR_SKIP(macless, noMac);
  PEER_OR_SKIP(broken, Gen1("127.217.8.8", "A4CF12F45E08", "SHSW-1"));
  broken->SetFailure(ShellyPeerFailure::ServerError);
  PEER_OR_SKIP(silent, Gen1("127.217.8.9", "A4CF12F45E09", "SHSW-1"));
  silent->SetFailure(ShellyPeerFailure::Silence);
  PEER_OR_SKIP(outside, Gen1("127.217.8.255", "A4CF12F45EFF", "SHSW-1"));
  Enable();

  json_t* first = Scan();
  EXPECT_FALSE(Done(first));
  json_decref(first);
  EXPECT_STREQ(g_ShellyService->sweepPrefix, "127.217.8.");
  FinishScan();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Scan complete: 2 device(s) (0 probed)"));

  json_t* done = Scan();
  EXPECT_TRUE(Done(done));
  ASSERT_EQ(json_array_size(Devices(done)), 2u) << Compact(done);
  json_t* twinResult = DeviceOf(done, "A4CF12F45E77");
  ASSERT_NE(twinResult, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(twinResult, "ip")), "127.217.8.5");
  json_t* generic = DeviceOf(done, "A4CF12F45E99");
  ASSERT_NE(generic, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(generic, "model")), "S3XX-999");
  EXPECT_STREQ(json_string_value(json_object_get(generic, "name")), "Shelly (generic)");
  EXPECT_STREQ(json_string_value(json_object_get(generic, "image")), "shelly_generic");
  json_decref(done);

  for (ShellyPeer* peer : {slowTwin, fastTwin, unknown, macless, broken, silent})
    EXPECT_EQ(peer->RequestsTo("/shelly").size(), 1u) << peer->Address();
  EXPECT_EQ(outside->RequestCount(), 0u); // host numbers run 1 to 254
}

TEST_F(ShellyServiceTest, StopForgetsProbesInFlightAndTheirLateAnswers)
{
  PEER_OR_SKIP(silent, Gen1("127.217.10.2", "A4CF12F45E02", "SHSW-1"));
  silent->SetFailure(ShellyPeerFailure::Silence);
  PEER_OR_SKIP(slow, Gen1("127.217.10.3", "A4CF12F45E03", "SHSW-1"));
  slow->SetFailure(ShellyPeerFailure::Slow, 200);
  Enable();
  json_decref(Scan("{\"ips\": [\"127.217.10.2\", \"127.217.10.3\"]}"));
  ASSERT_TRUE(RunUntil([&] { return silent->RequestCount() == 1 && slow->RequestCount() == 1; }));
  EXPECT_EQ(g_ShellyService->probesInFlight, 2);

  ASSERT_EQ(Service_Disable(g_ShellyService->service), 0);
  EXPECT_EQ(g_ShellyService->probesInFlight, 0);
  EXPECT_FALSE(g_ShellyService->scanning);
  ASSERT_EQ(Service_Enable(g_ShellyService->service), 0);
  // The old probes' answer and time-out arrive now: they count against nothing and add nothing.
  RunFor(1000);
  EXPECT_EQ(g_ShellyService->probesInFlight, 0);
  EXPECT_EQ(g_ShellyService->resultCount, 0);

  // The same once the record is gone: the controller disposes of the service with probes out.
  json_decref(Scan("{\"ips\": [\"127.217.10.2\", \"127.217.10.3\"]}"));
  ASSERT_TRUE(RunUntil([&] { return silent->RequestCount() == 2 && slow->RequestCount() == 2; }));
  ShellyService_Dispose();
  EXPECT_EQ(g_ShellyService, nullptr);
  EXPECT_EQ(VirtualManager_GetModel("SHELLY")->callbacks.scan, nullptr);
  RunFor(1000);
}

TEST_F(ShellyServiceTest, SweepPrefixComesFromTheFirstNonLoopbackInterface)
{
  std::string why;
  if (!NetNamespace_Supported(&why))
    GTEST_SKIP() << why;
  g_ShellyService_SweepPrefix = ShellyService_HostSweepPrefix;
  Enable();
  char prefix[16] = "x";
  NetNamespace lonely;
  ASSERT_TRUE(lonely.Create("vs"));
  {
    // Only the loopback: no sweep, and a scan then probes nothing.
    NetNamespaceEnter enter(lonely);
    ASSERT_TRUE(enter.Entered());
    EXPECT_EQ(ShellyService_HostSweepPrefix(prefix, sizeof prefix), 1);
    EXPECT_STREQ(prefix, "");
    json_decref(Scan());
  }
  EXPECT_EQ(g_ShellyService->sweepCounter, ShellyService_NoSweep);
  EXPECT_STREQ(g_ShellyService->sweepPrefix, "");
  FinishScan();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Scan complete: 0 device(s) (0 probed)"));

  NetNamespacePair pair;
  bool unsupported = false;
  ASSERT_EQ(pair.Make("vs", 91, &unsupported), "");
  NetNamespaceEnter enter(pair.here);
  ASSERT_TRUE(enter.Entered());
  EXPECT_EQ(ShellyService_HostSweepPrefix(prefix, sizeof prefix), 0);
  EXPECT_STREQ(prefix, "10.91.0.");
}

/* Discovery through mDNS: avahi in the peer namespace announces the stand-ins; the service's browser
   listens in the other one, and its probes reach the stand-ins' loopback addresses directly. */

class ShellyServiceMdnsTest : public ShellyServiceTest
{
protected:
  void SetUp() override
  {
    ShellyServiceTest::SetUp();
    std::string why;
    if (!ShellyPeerAnnouncer::Supported(&why))
      GTEST_SKIP() << why;
    bool unsupported = false;
    std::string error = m_Net.Make("vs", 92, &unsupported);
    if (unsupported)
      GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }
  void TearDown() override
  {
    if (HasFailure())
      std::cerr << "avahi log:\n" << m_Announcer.Log();
    m_Announcer.Stop();
    ShellyServiceTest::TearDown();
  }

  // The service starts inside the namespace, so its mDNS sockets live there.
  void EnableInNamespace()
  {
    NetNamespaceEnter enter(m_Net.here);
    ASSERT_TRUE(enter.Entered());
    Enable();
    ASSERT_TRUE(g_ShellyService->browserOpen);
  }

  NetNamespacePair m_Net;
  ShellyPeerAnnouncer m_Announcer;
};

TEST_F(ShellyServiceMdnsTest, AnnouncedDevicesAreFoundAndOnlyTheirIdentityCounts)
{
  PEER_OR_SKIP(device, Gen2("127.217.9.10", "A4CF12F45E10", "Plus1PM", "SNSW-001P16EU"));
  // Announced under a Shelly-like name, but "/shelly" there names another device.
  PEER_OR_SKIP(impostor, Gen1("127.217.9.11", "C0FFEE000011", "SHSW-25"));
  // Announced, but not as a Shelly: never asked.
  PEER_OR_SKIP(printer, Gen1("127.217.9.12", "C0FFEE000012", "SHSW-1"));

  std::vector<ShellyPeerAnnouncement> announcements = ShellyPeer_Announcements(*device);
  ASSERT_FALSE(announcements.empty());
  ShellyPeerAnnouncement fake;
  fake.instance = "shellyplus1-a4cf12f45e10x";
  fake.service = "_shelly._tcp";
  fake.host = "shellyfake.local";
  fake.address = "127.217.9.11";
  announcements.push_back(fake);
  ShellyPeerAnnouncement silent = fake;
  silent.instance = "shelly1-nobody";
  silent.host = "shellynobody.local";
  silent.address = "127.217.9.13"; // nothing answers there
  announcements.push_back(silent);
  ShellyPeerAnnouncement outside = fake;
  outside.instance = "shelly1-outside";
  outside.host = "shellyoutside.local";
  outside.address = "203.0.113.7";
  announcements.push_back(outside);
  ShellyPeerAnnouncement other;
  other.instance = "Office Printer";
  other.service = "_http._tcp";
  other.host = "printer.local";
  other.address = "127.217.9.12";
  announcements.push_back(other);

  std::filesystem::create_directories(PathOf("avahi"));
  ASSERT_TRUE(m_Announcer.Start(m_Net.peer, m_Net.link.B().interfaceName, PathOf("avahi"), announcements));
  EnableInNamespace();

  json_t* first = Scan();
  EXPECT_FALSE(Done(first));
  json_decref(first);
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->resultCount == 2; }, 20000));
  // Every announcement had its chance: avahi answers each query with all of them.
  ASSERT_TRUE(RunUntil([&] { return FilesLogged(VLOG_LEVEL_DBG, "203.0.113.7"); }, 5000));
  FinishScan();

  json_t* done = Scan();
  EXPECT_TRUE(Done(done));
  ASSERT_EQ(json_array_size(Devices(done)), 2u) << Compact(done);
  json_t* found = DeviceOf(done, "A4CF12F45E10");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(found, "ip")), "127.217.9.10");
  EXPECT_STREQ(json_string_value(json_object_get(found, "name")), "Shelly Plus 1PM");
  // The impostor is reported as what it says it is, at its own address, never as the announced MAC.
  json_t* other25 = DeviceOf(done, "C0FFEE000011");
  ASSERT_NE(other25, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(other25, "name")), "Shelly 2.5");
  EXPECT_STREQ(json_string_value(json_object_get(other25, "ip")), "127.217.9.11");
  json_decref(done);

  EXPECT_EQ(device->RequestsTo("/shelly").size(), 1u);
  EXPECT_EQ(printer->RequestCount(), 0u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "mDNS address refused (not a local IPv4 address): 203.0.113.7"));
  for (int i = 0; i < g_ShellyService->targetCount; i++)
    EXPECT_STRNE(g_ShellyService->targets[i], "203.0.113.7");
}

TEST_F(ShellyServiceMdnsTest, SHELLYDevicesAreWorkedOnlyWhileTheServiceRuns)
{
  PEER_OR_SKIP(device, Gen2("127.217.9.20", "A4CF12F45E20", "Plus1PM", "SNSW-001P16EU"));
  std::filesystem::create_directories(PathOf("avahi"));
  ASSERT_TRUE(m_Announcer.Start(m_Net.peer, m_Net.link.B().interfaceName, PathOf("avahi"),
                                ShellyPeer_Announcements(*device)));
  EnableInNamespace();
  EXPECT_EQ(_ShellyService_Work(g_ShellyService, m_Now), 1); // no scan, no device: idle

  json_t* document = Parse("{\"id\": \"5e11e000-0000-4000-8000-000000000020\", \"name\": \"Hall\", \"data\": "
                           "{\"mac\": \"A4CF12F45E20\", \"gen\": 2, \"app\": \"Plus1PM\", \"model\": \"SNSW-001P16EU\"}}");
  VirtualDevice* created = nullptr;
  ASSERT_EQ(VirtualManager_CreateDevice("SHELLY", document, &created), 0);
  json_decref(document);
  EXPECT_EQ(_ShellyService_Work(g_ShellyService, m_Now), 0);
  // Without a scan, what mDNS hears lets the device find its address and poll it.
  ASSERT_TRUE(RunUntil([&] { return !device->RequestsTo("/rpc/Switch.GetStatus").empty(); }, 20000));

  ASSERT_EQ(Service_Disable(g_ShellyService->service), 0);
  RunFor(200); // answers already on their way
  size_t polled = device->RequestsTo("/rpc/Switch.GetStatus").size();
  RunFor(2500);
  EXPECT_EQ(device->RequestsTo("/rpc/Switch.GetStatus").size(), polled);
  EXPECT_NE(VirtualManager_GetModel("SHELLY"), nullptr);
  VirtualDevice* kept = nullptr;
  EXPECT_EQ(VirtualManager_GetDeviceByID("5e11e000-0000-4000-8000-000000000020", &kept), 0);
}
