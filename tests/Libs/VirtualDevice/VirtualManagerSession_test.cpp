// The point session as the cloud uses it: requests from a second wCom stack through an encrypted
// session to "STRING(VirtualDevice)", answered {"code", "data"} over the wire; plain requests and
// senders without the right are refused.
#include "Libs/VirtualDevice/VirtualManagerSession.h"

#include "Libs/VirtualDevice/VirtualManager.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace pointstacks;

namespace
{

// The fixture gives kA to its own device and a test that needs a second device creates it under
// kB. No device here is ever given kRemote, so an address built on it names a point of some other
// controller.
const char kA[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kB[] = "bbbbbbbb-0000-4000-8000-000000000002";
const char kRemote[] = "cccccccc-0000-4000-8000-000000000003";

// Each test starts with one device of model "TEST" and three points: t, a FLOAT holding 21, o, an
// output (direction 1), and p, which has a pulse value and a default. Requests then go through
// Ask(), and the tests check the answer, the device in memory and, where something must last, its
// file.
class PointSessionTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    // A failed ASSERT in the base SetUp() only leaves that function, so without this check the
    // device would be created on stacks that never came up.
    if (HasFatalFailure())
      return;
    m_Device = Device(kA, R"J([{"name":"t","type":10,"value":"FLOAT(21)"},
                             {"name":"o","type":10,"direction":1},
                             {"name":"p","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"}])J");
    // A fatal failure in SetUp() keeps the test body from running, so the tests use m_Device
    // without checking it again.
    ASSERT_NE(m_Device, nullptr);
  }

  std::string Address(const char* name) const { return std::string(kA) + "." + name; }
  // rest is pasted in as raw JSON just before the closing brace, so it has to bring its own
  // leading comma: PointRequest("write", "t", R"J(,"value":"FLOAT(22)")J") ends in
  // .t","value":"FLOAT(22)"}.
  std::string PointRequest(const char* cmd, const char* name, const std::string& rest = "") const
  {
    return std::string("{\"cmd\":\"") + cmd + "\",\"id\":\"" + Address(name) + "\"" + rest + "}";
  }

  static std::string Str(const json_t* json, const char* name)
  {
    const char* text = json_string_value(name != nullptr ? json_object_get(json, name) : json);
    return text != nullptr ? text : "<none>";
  }

  // Must not be followed once a test has sent a delete request for kA.
  VirtualDevice* m_Device = nullptr;
};

} // namespace

TEST_F(PointSessionTest, ListAndHeartbeatCarryBothHashes)
{
  Answer* list = Ask("list");
  ASSERT_EQ(list->responses, 1);
  EXPECT_TRUE(list->aesDecrypted);
  EXPECT_EQ(list->Code(), 0);
  // The hashes travel as lower-case hex without leading zeros, so 0x0a1b would be "a1b". A 32-bit
  // value takes at most 8 digits and the terminator.
  char hash[16], points[16], device[16];
  snprintf(hash, sizeof hash, "%x", (unsigned)VirtualManager_GetHash());
  snprintf(points, sizeof points, "%x", (unsigned)VirtualManager_GetCombinedPointsHash());
  snprintf(device, sizeof device, "%x", (unsigned)VirtualDevice_GetHash(m_Device));
  EXPECT_EQ(Str(list->Data(), "hash"), hash);
  EXPECT_EQ(Str(list->Data(), "pointsHash"), points);
  json_t* entry = json_array_get(json_object_get(list->Data(), "devices"), 0);
  EXPECT_EQ(Str(entry, "id"), kA);
  EXPECT_EQ(Str(entry, "model"), "TEST");
  EXPECT_EQ(Str(entry, "type"), "device");
  EXPECT_EQ(Str(entry, "name"), "dev");
  EXPECT_EQ(Str(entry, "pointHash"), device);

  // One correct hash is not enough for a match, yet the heartbeat still counts: the code is 0, the
  // status "alive" and the manager's heartbeat time is set.
  Answer* half = Ask("heartbeat", std::string("{\"hash\":\"") + hash + "\"}");
  EXPECT_EQ(half->Code(), 0);
  EXPECT_TRUE(json_is_false(json_object_get(half->Data(), "match")));
  EXPECT_EQ(json_integer_value(json_object_get(half->Data(), "version")), 1);
  EXPECT_EQ(Str(half->Data(), "status"), "alive");
  EXPECT_NE(g_VirtualManager->heartbeat, 0u);
  // points was computed before the first heartbeat and still holds, because nothing in between
  // changed a device or a point.
  Answer* both = Ask("heartbeat", std::string("{\"hash\":\"") + hash + "\",\"pointsHash\":\"" + points + "\"}");
  EXPECT_TRUE(json_is_true(json_object_get(both->Data(), "match")));

  Answer* all = Ask("points", R"J({"cmd":"get"})J");
  EXPECT_EQ(json_array_size(all->Data()), 3u);
  EXPECT_EQ(Ask("points")->Code(), -1);
}

TEST_F(PointSessionTest, PointCommandsAndTheirReplies)
{
  // The rows run in order against the same device. Writing FLOAT(21) fails because t already holds
  // 21, and FLOAT(22) then goes through. No later row may change t, since the settings check after
  // the loop expects FLOAT(22.00).
  struct
  {
    std::string body;
    int64_t code;
    std::string data; // a reply text, or the "value" member of an object
  } cases[] = {
    {R"J({"id":"x"})J", -1, "{}"},
    {R"J({"cmd":"list"})J", -1, "Device id missing!"},
    {R"J({"cmd":"list","id":"dddddddd-0000-4000-8000-000000000000"})J", -2, "Device not found!"},
    {PointRequest("get", "none"), -2, "Point not found!"},
    {PointRequest("get", "t"), 0, "FLOAT(21.00)"},
    {PointRequest("write", "t"), -1, "Value missing!"},
    {PointRequest("write", "t", R"J(,"value":"FLOAT(x)")J"), -1, "Invalid value!"},
    {PointRequest("write", "t", R"J(,"value":"NONE()")J"), -2, "Invalid value!"},
    {PointRequest("write", "t", R"J(,"value":"FLOAT(21)")J"), 1, "Failed to write value!"},
    {PointRequest("write", "t", R"J(,"value":"FLOAT(22)")J"), 0, "FLOAT(22.00)"},
    {PointRequest("set", "t", R"J(,"value":"FLOAT(x)","settings":{"a":1})J"), -6, "Invalid value!"},
    {PointRequest("set", "t", R"J(,"settings":3)J"), -7, "Settings must be an object!"},
    {PointRequest("set", "t"), -5, "Value missing!"},
    {PointRequest("set", "t", R"J(,"value":"STRING(x)")J"), 1, "Failed to set value!"},
    {PointRequest("pulse", "p"), 0, "BOOL(True)"},
    {PointRequest("frob", "t"), -3, "Unknown command!"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.body);
    Answer* answer = Ask("point", c.body);
    ASSERT_EQ(answer->responses, 1);
    EXPECT_EQ(answer->Code(), c.code);
    // An answer carries a text, an object with "value", or something else. The last branch takes
    // that third kind, and a row asks for it by giving "{}" as its data.
    const json_t* data = answer->Data();
    if (json_is_string(data))
      EXPECT_EQ(Str(data, nullptr), c.data);
    else if (json_object_get(data, "value") != nullptr)
      EXPECT_EQ(Str(data, "value"), c.data);
    else
      EXPECT_EQ(c.data, "{}");
  }
  // The unparsable value changed nothing, not even the settings given with it.
  VirtualPoint* t = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(m_Device, "t", &t), 0);
  EXPECT_EQ(json_object_size(t->settings), 0u);

  // Settings alone: only the settings change; the reply carries the unchanged received value.
  Answer* settings = Ask("point", PointRequest("set", "t", R"J(,"settings":{"label":"room"})J"));
  EXPECT_EQ(settings->Code(), 0);
  EXPECT_EQ(Str(settings->Data(), "value"), "FLOAT(22.00)");
  EXPECT_EQ(Str(json_object_get(settings->Data(), "settings"), "label"), "room");
  // A point of another controller goes unanswered.
  json_t* request = Parse(std::string("{\"cmd\":\"get\",\"id\":\"") + kRemote + ".t\"}");
  // Silence is reserved for an unknown device in a point address: a missing point on a device that
  // is here is answered with -2, and so is "list" with an unknown device id.
  Answer* unanswered = m_Stacks.Ask(Cloud(), m_Now, "point", ComMessage_Type_Request, request);
  json_decref(request);
  EXPECT_EQ(unanswered->responses, 0);

  Answer* list = Ask("point", std::string("{\"cmd\":\"list\",\"id\":\"") + kA + "\"}");
  EXPECT_EQ(list->Code(), 0);
  EXPECT_EQ(json_array_size(json_object_get(list->Data(), "points")), 3u);
}

TEST_F(PointSessionTest, ConnectAndDisconnect)
{
  std::string body = std::string("{\"src\":\"") + Address("o") + "\",\"dst\":\"" + kB + ".in\"}";
  // No device kB exists in this test, so connecting needs only the source point to be here.
  // Repeating the same pair gives 1, as does disconnecting it twice below.
  EXPECT_EQ(Ask("connect", body)->Code(), 0);
  EXPECT_EQ(Ask("connect", body)->Code(), 1);
  VirtualPoint* o = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(m_Device, "o", &o), 0);
  EXPECT_EQ(VirtualPoint_IsConnected(o, (std::string(kB) + ".in").c_str()), 1);
  // Saved at once.
  Run(50);
  // A device's file is named by its id and model, and a connection is stored in it as the point
  // name, ">" and the destination address.
  EXPECT_NE(ReadFileText("virtual/" + std::string(kA) + ".TEST").find(std::string("o>") + kB + ".in"),
            std::string::npos);
  EXPECT_EQ(Ask("disconnect", body)->Code(), 0);
  EXPECT_EQ(Ask("disconnect", body)->Code(), 1);
  // Both addresses are well formed and only the source point is missing, so this one is answered,
  // unlike the malformed pair below.
  EXPECT_EQ(Ask("connect", std::string("{\"src\":\"") + Address("zz") + "\",\"dst\":\"" + kB + ".in\"}")->Code(), -1);
  // Malformed requests go unanswered.
  json_t* request = Parse(R"J({"src":"nonsense","dst":"also"})J");
  EXPECT_EQ(m_Stacks.Ask(Cloud(), m_Now, "connect", ComMessage_Type_Request, request)->responses, 0);
  json_decref(request);
}

TEST_F(PointSessionTest, ModelsCreateGetSetCommitDelete)
{
  Answer* models = Ask("model", R"J({"cmd":"list"})J");
  EXPECT_EQ(json_array_size(models->Data()), 2u); // "process" and "TEST"
  Answer* model = Ask("model", R"J({"cmd":"get","model":"TEST"})J");
  EXPECT_EQ(Str(model->Data(), "name"), "Test model");
  EXPECT_EQ(Str(json_object_get(model->Data(), "data"), "about"), "test model");
  EXPECT_EQ(Ask("model", R"J({"cmd":"get","model":"NOPE"})J")->Code(), -2);
  EXPECT_EQ(Ask("model", R"J({"cmd":"frob"})J")->Code(), -3);

  // Each of these five requests fails for a different reason: no model, an unknown model, the
  // "process" model, no data, and a name the fixture's device already has. The count afterwards
  // shows that none left a device behind.
  EXPECT_EQ(Ask("create", R"J({"name":"x","data":{}})J")->Code(), -1);
  EXPECT_EQ(Ask("create", R"J({"model":"NOPE","data":{}})J")->Code(), -2);
  EXPECT_EQ(Ask("create", R"J({"model":"process","name":"x","data":{}})J")->Code(), -3);
  EXPECT_EQ(Ask("create", R"J({"model":"TEST","name":"x"})J")->Code(), -4);
  EXPECT_EQ(Ask("create", R"J({"model":"TEST","name":"dev","data":{}})J")->Code(), -5);
  EXPECT_EQ(g_VirtualManager->devices.count, 1);

  Answer* created =
    Ask("create", std::string("{\"model\":\"TEST\",\"id\":\"") + kB +
                    R"J(","name":"made","extra":7,"data":{"points":[{"name":"in","type":10}]}})J");
  ASSERT_EQ(created->Code(), 0);
  EXPECT_EQ(Str(created->Data(), "id"), kB);
  EXPECT_EQ(Str(created->Data(), "model"), "TEST");
  EXPECT_EQ(json_array_size(json_object_get(created->Data(), "points")), 1u);
  // Read without a Run() first: the file must be there once the answer is. It keeps "extra", a
  // member that plays no part in the rest of the test.
  json_t* file = Parse(ReadFileText("virtual/" + std::string(kB) + ".TEST"));
  EXPECT_EQ(json_integer_value(json_object_get(file, "extra")), 7);
  json_decref(file);

  // Left without its closing brace so that each request below can add members, or just "}".
  std::string id = std::string("{\"id\":\"") + kB + "\"";
  Answer* got = Ask("get", id + "}");
  EXPECT_TRUE(json_is_true(json_object_get(got->Data(), "commited")));
  EXPECT_EQ(Str(Ask("get", id + ",\"type\":\"device\"}")->Data(), "name"), "made");
  EXPECT_EQ(Ask("set", id + ",\"data\":5}")->Code(), -4);
  // The change is only staged: "get" already shows both points but reports "commited" as false
  // until the commit. That spelling is the member's name on the wire.
  EXPECT_EQ(Ask("set", id + R"J(,"data":{"points":[{"name":"in","type":10},{"name":"in2","type":10}]},"bindings":{"b":1}})J")->Code(), 0);
  got = Ask("get", id + "}");
  EXPECT_TRUE(json_is_false(json_object_get(got->Data(), "commited")));
  EXPECT_EQ(json_array_size(json_object_get(got->Data(), "points")), 2u);
  EXPECT_EQ(Ask("commit", id + "}")->Code(), 0);
  got = Ask("get", id + "}");
  EXPECT_TRUE(json_is_true(json_object_get(got->Data(), "commited")));
  VirtualDevice* made = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kB, &made), 0);
  EXPECT_EQ(made->points.count, 2);
  EXPECT_EQ(json_integer_value(json_object_get(VirtualDevice_GetBindings(made), "b")), 1);
  // The commit above used up the staged change, so there is nothing left to commit.
  EXPECT_EQ(Ask("commit", id + "}")->Code(), -4);

  EXPECT_EQ(Ask("reset", id + "}")->Code(), 0);
  EXPECT_EQ(TestModel_Instance().resets, 1);
  EXPECT_EQ(Ask("firmwareStatus", id + "}")->Code(), -5);
  EXPECT_EQ(Ask("installSensor", id + "}")->Code(), -5);
  EXPECT_EQ(Ask("get", "{}")->Code(), -1);
  EXPECT_EQ(Ask("get", R"J({"id":"dddddddd-0000-4000-8000-000000000000"})J")->Code(), -2);

  // Counted just before the request, so that only this delete is measured, whatever the earlier
  // steps destroyed.
  int destroys = TestModel_Instance().destroys;
  EXPECT_EQ(Ask("delete", id + "}")->Code(), 0);
  EXPECT_EQ(TestModel_Instance().destroys, destroys + 1);
  EXPECT_FALSE(std::filesystem::exists(PathOf("virtual/" + std::string(kB) + ".TEST")));
  EXPECT_EQ(VirtualManager_GetDeviceByID(kB, nullptr), 1);
  EXPECT_EQ(Ask("scan")->Code(), 0);
}

TEST_F(PointSessionTest, PlainRequestsAndSendersWithoutTheRightAreRefused)
{
  // A session without the key exchange: every method is refused, reading ones included.
  wComSession* plain = m_Stacks.Connect(m_Now, "VirtualDevice", false);
  ASSERT_NE(plain, nullptr);
  Client client;
  client.session = plain;
  Answer* answer = m_Stacks.Ask(&client, m_Now, "list");
  ASSERT_EQ(answer->responses, 1);
  // A refusal is -1 with no data at all, which sets it apart from a -1 for a faulty request, such
  // as "Value missing!".
  EXPECT_EQ(answer->Code(), -1);
  EXPECT_EQ(answer->Data(), nullptr);

  // The wildcard entry without write and configure: reading goes on, changing does not.
  RightsText() = "00000000-0000-0000-0000-000000000000#LRXXD;";
  EXPECT_EQ(Ask("list")->Code(), 0);
  EXPECT_EQ(Ask("point", PointRequest("get", "t"))->Code(), 0);
  // This write, the connect and the create are all valid requests that would succeed with the
  // right, so the missing right is the only cause left for their -1.
  Answer* write = Ask("point", PointRequest("write", "t", R"J(,"value":"FLOAT(30)")J"));
  EXPECT_EQ(write->Code(), -1);
  EXPECT_EQ(write->Data(), nullptr);
  EXPECT_EQ(Ask("connect", std::string("{\"src\":\"") + Address("o") + "\",\"dst\":\"" + kB + ".in\"}")->Code(), -1);
  EXPECT_EQ(Ask("create", R"J({"model":"TEST","name":"y","data":{}})J")->Code(), -1);
  VirtualPoint* t = nullptr;
  // Checked before the delete below, because t goes away with its device.
  ASSERT_EQ(VirtualDevice_GetPoint(m_Device, "t", &t), 0);
  EXPECT_STREQ(ComValue_ToString(&t->received), "FLOAT(21.00)");
  EXPECT_EQ(g_VirtualManager->devices.count, 1);
  // Delete has a letter of its own.
  EXPECT_EQ(Ask("delete", std::string("{\"id\":\"") + kA + "\"}")->Code(), 0);

  // -1 means that the method's name alone asks for no further right. "point" is among these
  // although its write was refused above: there the right depends on the "cmd" in the body.
  struct
  {
    const char* method;
    int32_t right;
  } rights[] = {{"list", -1},
                {"point", -1},
                {"connect", RIGHTS_POSITION_CONFIGURE},
                {"commit", RIGHTS_POSITION_CONFIGURE},
                {"delete", RIGHTS_POSITION_DELETE},
                {"heartbeat", -1}};
  for (const auto& r : rights)
    EXPECT_EQ(VirtualManagerSession_RequiredRight(r.method), r.right) << r.method;
}

TEST_F(PointSessionTest, ValuesWrittenByTheCloudTravelAndComeBackAsUpdates)
{
  // b.in follows a.o; the test model makes a.o follow a.t (its first input).
  Device(kB, R"J([{"name":"in","type":10}])J", "b");
  ASSERT_EQ(Ask("connect", std::string("{\"src\":\"") + Address("o") + "\",\"dst\":\"" + kB + ".in\"}")->Code(), 0);
  // Without a heartbeat, points are mirrored to the cloud only at the slow cadence of ten minutes,
  // and the update would not arrive within the run below.
  ASSERT_EQ(Ask("heartbeat")->Code(), 0);
  ASSERT_EQ(Ask("point", PointRequest("write", "t", R"J(,"value":"FLOAT(33)")J"))->Code(), 0);
  // Time for the whole path: t is received, the model sets o, o pushes to b.in, the model reads
  // that, and the update goes out to the cloud.
  Run(2000);
  VirtualPoint* in = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint((std::string(kB) + ".in").c_str(), &in), 0);
  EXPECT_STREQ(ComValue_ToString(&in->value), "FLOAT(33.00)");
  bool seen = false;
  // Updates for other points may arrive as well and in any order, so all of them are searched and
  // one hit is enough.
  for (const Update* update : m_Cloud.Of("value"))
    seen |= Str(update->body, "src") == std::string(kB) + ".in" && Str(update->body, "value") == "FLOAT(33.00)";
  EXPECT_TRUE(seen);
}
