#include "Libs/wCom/wComDevice.h"

#include "Libs/ComValue.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/wCom/wComTransport.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include "tests/Libs/wCom/ComValueMakers.h"
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

// Stand-in for the session module: just what the device reads of a session.
struct wComSession
{
  ComValue type;
  ComValue function;
  ComValue channel;
  ComValue remote;
  std::vector<ComMessage_Type> received;
  int announced = 0;
  int detached = 0;
  int worked = 0;
};

namespace
{




const ComValue* GetType(const wComSession* s) { return &s->type; }
const ComValue* GetFunction(const wComSession* s) { return &s->function; }
const ComValue* GetChannel(const wComSession* s) { return &s->channel; }
const ComValue* GetRemote(const wComSession* s) { return &s->remote; }
int32_t Received(wComSession* s, ComMessage* m, uint64_t)
{
  s->received.push_back(m->type);
  return 1;
}
void Work(wComSession* s, uint64_t) { s->worked++; }
void Detach(wComSession* s) { s->detached++; }
void Announce(wComSession* s) { s->announced++; }

const wComDevice_SessionOps s_Ops = {nullptr, nullptr, GetType,  GetFunction, GetChannel, GetRemote,
                                     nullptr, Received, Work,    Detach,      Announce};

int32_t s_MaxSize = 460;
int32_t MaxSize(void*, ComMessage*) { return s_MaxSize; }

class wComDeviceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    s_MaxSize = 460;
    ASSERT_EQ(wComTransport_Initialize(&transport), 0);
    transport.m_FuncIn = {nullptr, MaxSize};
    ComValue id = Uuid(0xA1);
    ComValue network = Str("net");
    ASSERT_EQ(wComTransport_CreateDevice(&transport, &id, &network, &device), 0);
    device->sessionOps = &s_Ops;
    ASSERT_EQ(ComMessage_Initialize(&lower, ComMessage_Type_NONE, 600), 0);
  }
  void TearDown() override
  {
    wComTransport_Dispose(&transport);
    ComMessage_Dispose(&lower);
    g_wComDevice_Sign = wComDevice_SignWithStoredKey;
    g_wComDevice_Identity = nullptr;
    FilesLogCapture_Uninstall();
  }

  wComSession* AddSession(const ComValue& function, const ComValue& channel, const ComValue& remote, uint8_t type)
  {
    sessions.emplace_back();
    wComSession* s = &sessions.back();
    s->type = Uuid(type);
    s->function = function;
    s->channel = channel;
    s->remote = remote;
    EXPECT_EQ(wComDevice_AddSession(device, s), 0);
    return s;
  }

  // Messages the transport hands below now.
  std::vector<ComMessage*> Sent()
  {
    std::vector<ComMessage*> out;
    for (LinkedListNode* n = transport.queue.first; n != nullptr; n = n->next)
    {
      ComMessage* m = (ComMessage*)n->value;
      if (m->state == ComMessage_State_ENQUEUED)
        out.push_back(m);
    }
    return out;
  }

  void Incoming(ComMessage* m, ComMessage_Type type, const char* method)
  {
    ASSERT_EQ(ComMessage_Initialize(m, type, -1), 0);
    m->src = Uuid(0xB2);
    m->dst = device->deviceID;
    m->id.type = ComValue_Type_UI16;
    m->id.size = 2;
    m->id.value.u16 = 7;
    if (method != nullptr)
    {
      ASSERT_EQ(ComMessage_SetMethodString(m, method), 0);
    }
  }

  FakeClock clock{1000000, 5000};
  wComTransport transport;
  wComDevice* device = nullptr;
  ComMessage lower;
  std::deque<wComSession> sessions;
};

TEST_F(wComDeviceTest, TransportCreatesAndFreesRealDevices)
{
  wComDevice* random = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(&transport, nullptr, nullptr, &random), 0);
  EXPECT_EQ(random->deviceID.type, ComValue_Type_UUID);
  EXPECT_EQ(random->networkID.type, ComValue_Type_NONE);
  EXPECT_EQ(random->transport, &transport);
  wComDevice* found = nullptr;
  ComValue network = Str("net");
  ComValue id = Uuid(0xA1);
  EXPECT_EQ(wComTransport_GetDevice(&transport, &id, &network, &found), 0);
  EXPECT_EQ(found, device);
  wComTransport_RemoveDevice(&transport, &random);
  EXPECT_EQ(random, nullptr);
  EXPECT_EQ(transport.devices.count, 2);
  wComTransport_Work(&transport, 5000);
  EXPECT_EQ(transport.devices.count, 1);
}

TEST_F(wComDeviceTest, WholeOrSegmentedAtTheFrameLimit)
{
  struct
  {
    uint32_t body;
    ComMessage_Type type;
    ComMessage_State want;
    ComMessage_Type wantType;
  } cases[] = {
    {448, ComMessage_Type_Request, ComMessage_State_ENQUEUED, ComMessage_Type_Request},
    {449, ComMessage_Type_Request, ComMessage_State_SEGMENTED, ComMessage_Type_Request},
    {900, ComMessage_Type_UnAck, ComMessage_State_SEGMENTED, ComMessage_Type_Ack},
  };
  for (auto& c : cases)
  {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(device, c.type, (int32_t)c.body, &m), 0);
    EXPECT_EQ(m->proto, ComMessage_ProtoType_WCOM);
    EXPECT_EQ(ComValue_Compare(&m->network, &device->networkID), 0);
    std::vector<uint8_t> bytes(c.body, 0x5A);
    ASSERT_EQ(Buffer_AddBuffer(&m->body, bytes.data(), c.body), 0);
    m->dst = Uuid(0xB2);
    EXPECT_EQ(wComDevice_SendMessage(device, m, 50, 1), 0) << c.body;
    EXPECT_EQ(m->state, c.want) << c.body;
    EXPECT_EQ(m->type, c.wantType) << c.body;
    if (c.want == ComMessage_State_SEGMENTED)
    {
      EXPECT_EQ(m->timeout, 100u);
    }
  }
  EXPECT_EQ(device->senders.count, 2);
  ComMessage* again = (ComMessage*)transport.queue.first->value;
  EXPECT_EQ(wComDevice_SendMessage(device, again, 1000, 1), 1);
}

TEST_F(wComDeviceTest, SegmentedSendNeedsADestination)
{
  ComMessage* m = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(device, ComMessage_Type_Request, 600, &m), 0);
  std::vector<uint8_t> bytes(600, 1);
  ASSERT_EQ(Buffer_AddBuffer(&m->body, bytes.data(), 600), 0);
  EXPECT_EQ(wComDevice_SendMessage(device, m, 1000, 1), 3);
  EXPECT_EQ(m->state, ComMessage_State_INIT);
  bool logged = false;
  for (auto& line : FilesLoggedLines())
    logged |= line.text == "No segmented broadcast!";
  EXPECT_TRUE(logged);
}

TEST_F(wComDeviceTest, DiscoverListsOnlySessionsOpenToTheRequester)
{
  g_wComDevice_Identity = [](char* name, uint32_t nameSize, char* area, uint32_t areaSize) {
    snprintf(name, nameSize, "Boiler room");
    snprintf(area, areaSize, "B2");
  };
  AddSession(Str("Core"), None(), None(), 0x11);
  AddSession(Str("Mine"), None(), Uuid(0xB2), 0x22);
  AddSession(Str("Other"), None(), Uuid(0xC3), 0x33);
  ComMessage request;
  ComMessage_Clear(&request);
  Incoming(&request, ComMessage_Type_ServiceRequest, "Discover");
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &request, 5000), -3);
  ComMessage_Dispose(&request);

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ComMessage* reply = sent[0];
  EXPECT_EQ(reply->type, ComMessage_Type_ServiceResponse);
  Buffer* b = &reply->body;
  uint8_t marker = 0;
  ASSERT_EQ(Buffer_ReadUInt8(b, &marker), 0);
  EXPECT_EQ(marker, 1);
  uint8_t identity[16];
  ASSERT_EQ(Buffer_ReadBuffer(b, identity, 16), 16u);
  EXPECT_EQ(identity[0], 0xA1);
  const char* text = nullptr;
  ASSERT_EQ(Buffer_ReadString(b, &text), 0);
  EXPECT_STREQ(text, "Boiler room");
  ASSERT_EQ(Buffer_ReadString(b, &text), 0);
  EXPECT_STREQ(text, "B2");
  std::vector<std::string> functions;
  while (b->unread > 0)
  {
    uint8_t type[16];
    ASSERT_EQ(Buffer_ReadBuffer(b, type, 16), 16u);
    ComValue function, channel;
    ASSERT_EQ(Buffer_ReadComValue(b, &function), 0);
    ASSERT_EQ(Buffer_ReadComValue(b, &channel), 0);
    EXPECT_EQ(channel.type, ComValue_Type_NONE);
    functions.push_back(function.value.text);
  }
  EXPECT_EQ(functions, (std::vector<std::string>{"Core", "Mine"}));
}

TEST_F(wComDeviceTest, RoutesByFunctionAndChannel)
{
  wComSession* any = AddSession(Str("Core"), None(), None(), 1);
  wComSession* exact = AddSession(Str("Core"), Str("A"), None(), 2);
  ComMessage m;
  ComMessage_Clear(&m);
  Incoming(&m, ComMessage_Type_Request, "Read");
  m.function = Str("Core");
  m.channel = Str("A");
  EXPECT_EQ(wComDevice_MessageReceived(device, &m, 5000), 1);
  m.channel = Str("B");
  EXPECT_EQ(wComDevice_MessageReceived(device, &m, 5000), 0);
  m.cryptography.AES_Encrypted = 1;
  EXPECT_EQ(wComDevice_MessageReceived(device, &m, 5000), 1);
  ComMessage_Dispose(&m);
  EXPECT_EQ(exact->received.size(), 1u);
  EXPECT_EQ(any->received.size(), 1u);
}

TEST_F(wComDeviceTest, SignAnswersWithTheDeviceKey)
{
  static ComKey s_Key;
  ASSERT_EQ(ComKey_Initialize(&s_Key), 0);
  ASSERT_EQ(ComKey_Generate(&s_Key, ComKey_Size_1024), 0);
  g_wComDevice_Sign = [](const char*, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength) {
    return ComKey_CreateSignature(&s_Key, data, length, out, outLength) == 0 ? 0 : -3;
  };
  wComSession* core = AddSession(None(), None(), None(), 1);
  uint8_t data[32];
  for (int i = 0; i < 32; i++)
    data[i] = (uint8_t)i;
  ComMessage request;
  ComMessage_Clear(&request);
  Incoming(&request, ComMessage_Type_ServiceRequest, "Sign");
  Buffer_AddUInt8(&request.body, 1);
  Buffer_AddUInt8(&request.body, 32);
  Buffer_AddBuffer(&request.body, data, 32);
  EXPECT_EQ(wComDevice_MessageReceived(device, &request, 5000), 1);
  EXPECT_EQ(core->received.size(), 1u);
  ComMessage_Dispose(&request);

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  Buffer* b = &sent[0]->body;
  int8_t code = 1;
  uint8_t size = 0;
  ASSERT_EQ(Buffer_ReadInt8(b, &code), 0);
  ASSERT_EQ(Buffer_ReadUInt8(b, &size), 0);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(size, 128);
  ASSERT_EQ(b->unread, 128u);
  uint8_t der[1024];
  uint32_t derLength = 0;
  ASSERT_EQ(ComKey_ToBytes(&s_Key, ComKey_Form_Public, der, sizeof(der), &derLength), 0);
  ComKey pub;
  ASSERT_EQ(ComKey_Initialize(&pub), 0);
  ASSERT_EQ(ComKey_FromBytes(&pub, der, derLength), 0);
  EXPECT_EQ(ComKey_VerifySignature(&pub, data, 32, Buffer_GetReadPtr(b), 128), 0);
  ComKey_Dispose(&pub);
  ComKey_Dispose(&s_Key);
}

TEST_F(wComDeviceTest, SignRefusals)
{
  // A signature from a 2048-bit key is 256 bytes: too long for the count byte.
  g_wComDevice_Sign = [](const char*, const uint8_t*, uint32_t, uint8_t* out, uint32_t* outLength) {
    std::memset(out, 7, 256);
    *outLength = 256;
    return 0;
  };
  wComSession* core = AddSession(None(), None(), None(), 1);
  struct
  {
    std::vector<uint8_t> body;
    int32_t want;
    size_t answers;
    size_t reached;
  } cases[] = {
    {{0, 2, 1, 2}, 0, 0, 0},    // marker 0: dropped here
    {{1, 9, 1, 2}, 1, 0, 1},    // short body: no answer, goes on
    {{1, 2, 1, 2}, 1, 1, 2},    // answered -4
  };
  for (auto& c : cases)
  {
    ComMessage request;
    ComMessage_Clear(&request);
    Incoming(&request, ComMessage_Type_ServiceRequest, "Sign");
    Buffer_AddBuffer(&request.body, c.body.data(), (uint32_t)c.body.size());
    EXPECT_EQ(wComDevice_MessageReceived(device, &request, 5000), c.want);
    ComMessage_Dispose(&request);
    EXPECT_EQ(Sent().size(), c.answers);
    EXPECT_EQ(core->received.size(), c.reached);
  }
  int8_t code = 0;
  ASSERT_EQ(Buffer_ReadInt8(&Sent()[0]->body, &code), 0);
  EXPECT_EQ(code, -4);
}

TEST_F(wComDeviceTest, SessionsStepEvery100msAndLearnOfANewNetwork)
{
  wComSession* s = AddSession(None(), None(), None(), 1);
  wComDevice_Work(device, 5000);
  wComDevice_Work(device, 5050);
  wComDevice_Work(device, 5100);
  EXPECT_EQ(s->worked, 2);
  ComValue network = Str("other");
  wComDevice_SetNetworkID(device, &network);
  EXPECT_EQ(s->announced, 1);
  wComDevice_Dispose(device);
  wComTransport_Work(&transport, 5200);
  EXPECT_EQ(s->detached, 1);
  EXPECT_EQ(transport.devices.count, 0);
}

} // namespace
