// Shelly devices through the real program and the stand-in cloud, with two stand-in Shelly devices
// (a generation 2 switch behind a password that challenges with Digest SHA-256, and a generation 1
// relay) that avahi announces over mDNS: the cloud enables the Shelly service, a scan through the
// point session finds both, the cloud creates a SHELLY device for each from the scan's answer, their
// points take the stand-ins' values, a value written by the cloud switches a stand-in's relay, the
// password shows in no answer and no file, and after a clean quit and a restart the devices come back
// and poll again.
//
// The controller, the cloud and the stand-ins share the loopback of a network namespace of their own
// (the test thread enters it before it starts any of them); avahi runs in the other namespace of the
// pair and announces the stand-ins' loopback addresses over the veth link, so an address reaches the
// controller only the way a real device's does. Skipped where namespaces, avahi or port 80 cannot be
// had.
#include "ShellyPeer.h"
#include "ShellyPeerAnnouncer.h"
#include "support/NetNamespace.h"
#include "tests/support/StandinController.h"

#include "Libs/DefaultRoute.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-666677778888";
const char* const s_ShellyService = "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088";
const char* const s_Plus = "5e11e000-0000-4000-8000-0000000000a2";
const char* const s_Relay = "5e11e000-0000-4000-8000-0000000000a1";
const char* const s_PlusAddress = "127.218.4.2";
const char* const s_RelayAddress = "127.218.4.1";
const char* const s_PlusMac = "A4CF12F45EA2";
const char* const s_RelayMac = "C8C9A3B41EA1";
const char* const s_Password = "Sw1tch-p4ss-7q";

std::string Compact(const json_t* json)
{
  char* text = json_dumps(json, JSON_COMPACT);
  std::string out = text != nullptr ? text : "(null)";
  free(text);
  return out;
}

class ControllerShellyTest : public StandinControllerTest
{
protected:
  // The base fixture starts the cloud in the machine's namespace; this one starts it inside the
  // controller's, so the cloud is left to here.
  void SetUp() override
  {
    TempDirTest::SetUp();
    std::string why;
    if (!ShellyPeerAnnouncer::Supported(&why))
      GTEST_SKIP() << why;
    bool unsupported = false;
    std::string error = m_Net.Make("vh", 94, &unsupported);
    if (unsupported)
      GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
    // From here on the test thread's children and sockets live in the controller's namespace.
    m_Enter = std::make_unique<NetNamespaceEnter>(m_Net.here);
    ASSERT_TRUE(m_Enter->Entered());
    char name[16];
    ASSERT_EQ(get_default_route_interface(name), 0) << "the veth end gives the controller its identity";

    ShellyPeerConfig plus;
    plus.gen = 2;
    plus.address = s_PlusAddress;
    plus.port = 80;
    plus.mac = s_PlusMac;
    plus.type.clear();
    plus.app = "Plus1PM";
    plus.model = "SNSW-001P16EU";
    plus.password = s_Password;
    plus.digestAlgorithm = "SHA-256";
    ShellyPeerConfig relay;
    relay.gen = 1;
    relay.address = s_RelayAddress;
    relay.port = 80;
    relay.mac = s_RelayMac;
    relay.type = "SHSW-1";
    m_Plus = std::make_unique<ShellyPeer>(plus);
    m_Relay = std::make_unique<ShellyPeer>(relay);
    if (!m_Plus->Start())
      GTEST_SKIP() << "port 80 cannot be had: " << m_Plus->Error();
    ASSERT_TRUE(m_Relay->Start()) << m_Relay->Error();
    ASSERT_TRUE(m_Plus->SetStatus("switch:0/apower", "42.5"));

    std::vector<ShellyPeerAnnouncement> announcements = ShellyPeer_Announcements(*m_Plus);
    for (const ShellyPeerAnnouncement& a : ShellyPeer_Announcements(*m_Relay))
      announcements.push_back(a);
    std::filesystem::create_directories(PathOf("avahi"));
    ASSERT_TRUE(m_Announcer.Start(m_Net.peer, m_Net.link.B().interfaceName, PathOf("avahi"), announcements));

    mkdir(PathOf("controller").c_str(), 0755);
    m_Cloud.Start(m_Dir);
    if (HasFatalFailure())
      return;
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
  }

  void TearDown() override
  {
    if (HasFailure())
      std::cerr << "avahi log:\n" << m_Announcer.Log();
    StandinControllerTest::TearDown();
    m_Announcer.Stop();
    if (m_Plus)
      m_Plus->Stop();
    if (m_Relay)
      m_Relay->Stop();
    m_Enter.reset();
  }

  void StartController(const char* out)
  {
    m_Out = out;
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf(out), StandinEnvironment()));
  }

  void Quit()
  {
    EXPECT_TRUE(m_Controller.Send("q"));
    EXPECT_EQ(m_Controller.Wait(20000), 0) << Standin_ReadAll(PathOf(m_Out));
  }

  json_t* Points(const std::string& tag, const std::string& method, const std::string& body)
  {
    return Encrypted(tag, "channel=STRING(VirtualDevice) method=" + method + " body=" + body);
  }

  json_t* Scan(const std::string& tag)
  {
    return Points(tag, "scan",
                  std::string("{\"model\":\"SHELLY\",\"ips\":[\"") + s_PlusAddress + "\",\"" + s_RelayAddress + "\"]}");
  }

  // A point's value text as "get" answers it ("" when the request fails).
  std::string ValueOf(const char* device, const char* point)
  {
    Held got(Points("g" + std::to_string(m_Tags++), "point",
                    std::string("{\"cmd\":\"get\",\"id\":\"") + device + "." + point + "\"}"));
    if (got.json == nullptr || !HasCode(got, 0))
      return "";
    return Text(Data(got), "value");
  }

  bool WaitForValue(const char* device, const char* point, const std::string& value, int timeoutMS = 30000)
  {
    std::string last;
    bool reached = Standin_WaitFor([&] { return (last = ValueOf(device, point)) == value; }, timeoutMS, 300);
    if (!reached)
      ADD_FAILURE() << device << "." << point << " stays " << last << ", not " << value;
    return reached;
  }

  // Every authorised request to the protected stand-in answered a SHA-256 Digest challenge, and none
  // ever carried Basic credentials; the number of authorised ones.
  size_t CheckDigestOnly()
  {
    size_t authorized = 0;
    for (const ShellyPeerRequest& request : m_Plus->Requests())
    {
      std::string authorization = request.Header("Authorization");
      EXPECT_NE(authorization.rfind("Basic", 0), 0u) << request.target;
      if (!request.authorized)
        continue;
      authorized++;
      EXPECT_EQ(authorization.rfind("Digest ", 0), 0u) << request.target;
      std::string algorithm;
      for (const auto& param : ShellyPeer_AuthParams(authorization))
        if (param.first == "algorithm")
          algorithm = param.second;
      EXPECT_EQ(algorithm, "SHA-256") << authorization;
    }
    return authorized;
  }

  // Files under the controller's folder whose bytes hold text.
  std::vector<std::string> FilesHolding(const std::string& text)
  {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PathOf("controller")))
    {
      if (!entry.is_regular_file())
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (bytes.str().find(text) != std::string::npos)
        found.push_back(entry.path().string());
    }
    return found;
  }

  NetNamespacePair m_Net;
  std::unique_ptr<NetNamespaceEnter> m_Enter;
  ShellyPeerAnnouncer m_Announcer;
  std::unique_ptr<ShellyPeer> m_Plus;
  std::unique_ptr<ShellyPeer> m_Relay;
  std::string m_Out;
  int m_Tags = 0;
};

json_t* DeviceOf(json_t* scan, const char* mac)
{
  json_t* devices = json_object_get(scan, "devices");
  for (size_t i = 0; i < json_array_size(devices); i++)
    if (StandinCloud::Text(json_array_get(devices, i), "mac") == mac)
      return json_array_get(devices, i);
  return nullptr;
}

} // namespace

TEST_F(ControllerShellyTest, ScannedDevicesAreCreatedPolledDrivenAndComeBackAfterARestart)
{
  StartController("controller.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  // Registered disabled: the cloud turns it on, and the choice is kept for the restart.
  Held enable(Encrypted("e1", std::string("channel=STRING(Services) method=enable body={\"id\":\"") + s_ShellyService +
                                "\"}"));
  ASSERT_NE(enable.json, nullptr) << Standin_ReadAll(PathOf(m_Out));
  ASSERT_TRUE(HasCode(enable, 0)) << Compact(enable);
  EXPECT_TRUE(json_is_true(json_object_get(Data(enable), "enabled")));

  // The model is there once the service has started; the first answer says the scan runs.
  json_t* first = nullptr;
  int tries = 0;
  Standin_WaitFor([&] {
    json_decref(first);
    first = Scan("s" + std::to_string(tries++));
    return first == nullptr || json_array_size(json_object_get(Data(first), "devices")) > 0 ||
           json_is_false(json_object_get(Data(first), "done"));
  }, 20000, 300);
  Held running(first);
  ASSERT_NE(running.json, nullptr);
  ASSERT_TRUE(HasCode(running, 0)) << Compact(running);
  EXPECT_TRUE(json_is_false(json_object_get(Data(running), "done"))) << Compact(running);

  // At least 25 s, the sweep of the veth's /24 included; then one answer says done with the list.
  json_t* last = nullptr;
  bool done = Standin_WaitFor([&] {
    json_decref(last);
    last = Scan("s" + std::to_string(tries++));
    return last != nullptr && json_is_true(json_object_get(Data(last), "done"));
  }, 60000, 1000);
  Held finished(last);
  ASSERT_TRUE(done) << Compact(finished) << Standin_ReadAll(PathOf(m_Out));
  json_t* found = Data(finished);
  // Each stand-in answered for its address from "ips" and from mDNS: one result per MAC.
  ASSERT_EQ(json_array_size(json_object_get(found, "devices")), 2u) << Compact(found);
  json_t* plus = DeviceOf(found, s_PlusMac);
  json_t* relay = DeviceOf(found, s_RelayMac);
  ASSERT_NE(plus, nullptr) << Compact(found);
  ASSERT_NE(relay, nullptr) << Compact(found);
  EXPECT_EQ(Text(plus, "ip"), s_PlusAddress);
  EXPECT_EQ(Int(plus, "gen"), 2);
  EXPECT_EQ(Text(plus, "name"), "Shelly Plus 1PM");
  EXPECT_TRUE(True(plus, "auth"));
  EXPECT_EQ(Text(relay, "ip"), s_RelayAddress);
  EXPECT_EQ(Text(relay, "name"), "Shelly 1");
  EXPECT_FALSE(True(relay, "auth"));
  EXPECT_EQ(m_Plus->RequestsTo("/shelly").size(), 1u) << "a device found twice is asked once";

  // The cloud creates a device for each from the scan's answer, the switch with its credentials.
  json_t* plusData = json_deep_copy(plus);
  json_object_set_new(plusData, "auth_user", json_string("admin"));
  json_object_set_new(plusData, "auth_pass", json_string(s_Password));
  json_t* plusBody = json_pack("{s:s, s:s, s:s, s:o}", "model", "SHELLY", "id", s_Plus, "name", "hall", "data", plusData);
  json_t* relayBody =
    json_pack("{s:s, s:s, s:s, s:O}", "model", "SHELLY", "id", s_Relay, "name", "porch", "data", relay);
  Held createPlus(Points("c1", "create", Compact(plusBody)));
  Held createRelay(Points("c2", "create", Compact(relayBody)));
  json_decref(plusBody);
  json_decref(relayBody);
  ASSERT_NE(createPlus.json, nullptr);
  ASSERT_TRUE(HasCode(createPlus, 0)) << Compact(createPlus);
  ASSERT_NE(createRelay.json, nullptr);
  ASSERT_TRUE(HasCode(createRelay, 0)) << Compact(createRelay);
  EXPECT_EQ(Compact(createPlus).find(s_Password), std::string::npos) << "the create's answer shows no password";

  // The addresses come from mDNS; the points take the stand-ins' values.
  EXPECT_TRUE(WaitForValue(s_Plus, "power0", "FLOAT(42.50)")) << Standin_ReadAll(PathOf(m_Out));
  EXPECT_TRUE(WaitForValue(s_Plus, "switch0_state", "BOOL(False)"));
  EXPECT_TRUE(Standin_WaitFor([&] { return !m_Relay->RequestsTo("/status").empty(); }, 15000));
  EXPECT_TRUE(WaitForValue(s_Relay, "relay0_state", "BOOL(False)"));
  EXPECT_TRUE(m_Plus->Status("switch:0/output") == "false") << "nothing is switched by a new device's first step";
  EXPECT_TRUE(m_Relay->Status("relays/0/ison") == "false");

  // The cloud switches both on: both stand-ins change, and their state points follow.
  Held relayOn(Points("w1", "point", std::string("{\"cmd\":\"write\",\"id\":\"") + s_Relay + ".relay0\",\"value\":\"BOOL(true)\"}"));
  ASSERT_NE(relayOn.json, nullptr);
  ASSERT_TRUE(HasCode(relayOn, 0)) << Compact(relayOn);
  Held on(Points("w2", "point", std::string("{\"cmd\":\"write\",\"id\":\"") + s_Plus + ".switch0\",\"value\":\"BOOL(true)\"}"));
  ASSERT_NE(on.json, nullptr);
  ASSERT_TRUE(HasCode(on, 0)) << Compact(on);
  EXPECT_TRUE(Standin_WaitFor([&] { return m_Relay->Status("relays/0/ison") == "true"; }, 15000));
  EXPECT_TRUE(Standin_WaitFor([&] { return m_Plus->Status("switch:0/output") == "true"; }, 15000))
    << Standin_ReadAll(PathOf(m_Out));
  EXPECT_TRUE(WaitForValue(s_Relay, "relay0_state", "BOOL(True)"));
  EXPECT_TRUE(WaitForValue(s_Plus, "switch0_state", "BOOL(True)"));
  ASSERT_EQ(m_Relay->RequestsTo("/relay/0").size(), 1u) << "one command for one written value";
  EXPECT_EQ(m_Relay->RequestsTo("/relay/0").back().Param("turn"), "on");
  EXPECT_GT(CheckDigestOnly(), 0u) << "the switch was reached with its credentials";

  // "get" holds the device's data without the password.
  Held got(Points("d1", "get", std::string("{\"id\":\"") + s_Plus + "\"}"));
  ASSERT_NE(got.json, nullptr);
  ASSERT_TRUE(HasCode(got, 0)) << Compact(got);
  EXPECT_EQ(Text(Data(got), "mac"), s_PlusMac) << Compact(got);
  EXPECT_EQ(json_object_get(Data(got), "auth_pass"), nullptr) << Compact(got);
  EXPECT_EQ(Compact(got).find(s_Password), std::string::npos) << Compact(got);

  // A clean quit; no file the controller wrote holds the password in clear (its log included).
  Quit();
  EXPECT_EQ(FilesHolding(s_Password), std::vector<std::string>{});
  EXPECT_EQ(Standin_ReadAll(PathOf("controller.out")).find(s_Password), std::string::npos);

  // Restarted, the service is on again and both devices poll their stand-ins with what they had.
  // The relay was switched off by hand meanwhile: the written "on" is not sent again.
  ASSERT_TRUE(m_Plus->SetStatus("switch:0/apower", "17.25"));
  ASSERT_TRUE(m_Relay->SetStatus("relays/0/ison", "false"));
  m_Plus->ClearRequests();
  StartController("controller2.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, 2)) << ControllerLog();
  EXPECT_TRUE(WaitForValue(s_Plus, "power0", "FLOAT(17.25)", 45000)) << Standin_ReadAll(PathOf(m_Out));
  EXPECT_TRUE(WaitForValue(s_Relay, "relay0_state", "BOOL(False)", 45000));
  EXPECT_GT(CheckDigestOnly(), 0u) << "the password came back from its locked form";
  // A device loaded from its file does not replay the last command at its first step.
  EXPECT_EQ(m_Relay->Status("relays/0/ison"), "false");
  EXPECT_EQ(m_Relay->RequestsTo("/relay/0").size(), 1u);
  Quit();
  EXPECT_EQ(FilesHolding(s_Password), std::vector<std::string>{});
}
