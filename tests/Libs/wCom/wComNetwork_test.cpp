/*
 * Checks wComNetwork in both directions: a message is built into the bytes of a frame body, and
 * such bytes are parsed and passed to the layer above. A body starts with 7 fixed bytes (version,
 * two of flags, hops, type, proto, content), followed by the values whose flag is set, in a fixed
 * order, and then the payload. The fixture's Build and Receive run one direction each, so a round
 * trip is Build followed by Receive(built), with the outcome left in above. Further tests cover
 * the time message, which can step the clock instead of going up.
 */
#include "Libs/wCom/wComNetwork.h"

#include "Libs/VLog/VLog.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The layer above the network: records what came up, offers one prepared message.
struct Above
{
  int received = 0;
  int32_t receivedResult = 1;
  ComMessage last = {};
  Bytes lastPayload;
  uint64_t lastNow = 0;
  bool offer = false;
  ComMessage toSend = {};
  Bytes payload;

  static int32_t Received(void* c, ComMessage* message, uint64_t now)
  {
    Above* self = (Above*)c;
    self->received++;
    // A plain struct copy: its body still points into the caller's bytes, hence the separate copy
    // of the payload.
    self->last = *message;
    self->lastPayload.assign(message->body.readPtr, message->body.readPtr + message->body.unread);
    self->lastNow = now;
    return self->receivedResult;
  }
  static int32_t Next(void* c, ComMessage* message, uint64_t)
  {
    Above* self = (Above*)c;
    if (!self->offer)
      return 0;
    // message->body comes in with the caller's storage. It is put aside while ComMessage_Set fills
    // in the fields and put back afterwards, so the payload lands in that storage.
    Buffer body = message->body;
    ComMessage_Set(message, &self->toSend);
    message->body = body;
    if (!self->payload.empty())
      Buffer_AddBuffer(&message->body, self->payload.data(), (uint32_t)self->payload.size());
    return 1;
  }
};

class wComNetworkTest : public testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    wComNetwork_Initialize(&network);
    network.m_FuncOut = {&above, Above::Next, Above::Received};
    // The times below are fixed; the build-date floor has a test of its own.
    savedEarliest = g_wComNetwork_EarliestTimeMS;
    g_wComNetwork_EarliestTimeMS = 1700000000000ull;
  }
  void TearDown() override
  {
    // The floor is a global; left lowered, it would change tests that run later in the same
    // process.
    g_wComNetwork_EarliestTimeMS = savedEarliest;
    FilesLogCapture_Uninstall();
  }

  // A received frame body as the link hands it up: a view, all written, none read.
  int32_t Receive(const Bytes& body, uint64_t now = 5000)
  {
    // message.body is only a view, so the bytes are kept in a member that outlives the call.
    storage = body;
    ComMessage_Clear(&message);
    message.state = ComMessage_State_RECEIVED;
    // data() of an empty vector may be null; dummy gives the buffer a real address with size 0.
    Buffer_Set(&message.body, storage.empty() ? dummy : storage.data(), (uint32_t)storage.size());
    Buffer_ForwardWrite(&message.body, (uint32_t)storage.size());
    return wComNetwork_MessageReceived(&network, &message, now);
  }

  // Builds source into a fresh 500-byte frame body; returns the code and leaves the bytes in built.
  int32_t Build(ComMessage* source, uint32_t capacity = 500)
  {
    ComMessage_Clear(&linkMessage);
    linkMessage.proto = ComMessage_ProtoType_WCOM;
    Buffer_Set(&linkMessage.body, frame, capacity);
    int32_t rc = wComNetwork_BuildMessage(&network, &linkMessage, source);
    // Taken even when the build fails, so check the returned code before relying on built.
    built.assign(linkMessage.body.data, linkMessage.body.data + linkMessage.body.length);
    return rc;
  }

  // On the wire a value is a type byte and its data: UI16 takes 3 bytes, UI64 9, UUID 17, and a
  // string its length plus 2 for the type and the closing zero.
  static ComValue UI16(uint16_t v)
  {
    ComValue value = {};
    value.type = ComValue_Type_UI16;
    value.value.u16 = v;
    return value;
  }
  static ComValue UI64(uint64_t v)
  {
    ComValue value = {};
    value.type = ComValue_Type_UI64;
    value.value.u64 = v;
    return value;
  }
  static ComValue Text(const char* text)
  {
    ComValue value = {};
    ComValue_SetString(&value, text, 0);
    return value;
  }
  // Sixteen consecutive bytes from the seed: 0x10 gives 0x10 to 0x1F and 0x40 gives 0x40 to 0x4F,
  // so swapped src and dst values would be noticed.
  static ComValue Id(uint8_t seed)
  {
    ComValue value = {};
    value.type = ComValue_Type_UUID;
    for (int i = 0; i < 16; i++)
      value.value.bytes[i] = (uint8_t)(seed + i);
    return value;
  }

  FakeClock clock{1700000000000ull, 5000};
  uint64_t savedEarliest = 0;
  wComNetwork network;
  Above above;
  Bytes storage;
  uint8_t dummy[1] = {0};
  ComMessage message;
  ComMessage linkMessage;
  uint8_t frame[500];
  Bytes built;
};

TEST_F(wComNetworkTest, MinimalHeaderBytes)
{
  ComMessage source = {};
  source.type = ComMessage_Type_UnAck;
  source.proto = ComMessage_ProtoType_WCOM;
  source.content = ComMessage_Content_JSON;
  source.sequence = UI64(0x0102030405060708ull);
  source.hops = 2;
  ASSERT_EQ(Build(&source), 0);
  // In order: version 1, flags 0x02 0x00 (sequence only), hops 3, type 5, proto 1, content 2, then
  // type byte 4 and the UI64 with its high byte first. hops is 3 because building adds one to the
  // source's 2; receiving leaves it alone.
  EXPECT_EQ(built, (Bytes{1, 0x02, 0x00, 3, 5, 1, 2, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(wComNetwork_GetHeaderSize(&source), built.size());

  // And back: every other addressing value NONE.
  ASSERT_EQ(Receive(built), 1);
  ASSERT_EQ(above.received, 1);
  EXPECT_EQ(above.last.sequence.type, ComValue_Type_UI64);
  EXPECT_EQ(above.last.sequence.value.u64, 0x0102030405060708ull);
  for (const ComValue* v : {&above.last.id, &above.last.network, &above.last.src, &above.last.dst,
                            &above.last.function, &above.last.channel, &above.last.method, &above.last.segment.id})
  {
    EXPECT_EQ(v->type, ComValue_Type_NONE);
  }
  EXPECT_EQ(above.last.hops, 3);
  EXPECT_EQ(above.last.type, ComMessage_Type_UnAck);
  EXPECT_EQ(above.last.content, ComMessage_Content_JSON);
  EXPECT_EQ(above.lastNow, 5000u);
  EXPECT_EQ(above.last.time, 5000u);
}

TEST_F(wComNetworkTest, EveryFieldRoundTrips)
{
  ComMessage source = {};
  source.type = ComMessage_Type_SegmentRequest;
  source.proto = ComMessage_ProtoType_MODBUS;
  source.content = ComMessage_Content_STRING;
  source.id = UI16(0xBEEF);
  source.sequence = UI64(77);
  source.network = UI16(3);
  source.src = Id(0x10);
  source.dst = Id(0x40);
  source.function = Text("Core");
  source.channel = Text("Fish");
  source.method = Text("read_config");
  source.segment.id = UI16(9);
  source.segment.address = 0x11223344;
  source.segment.size = 0x55667788;
  source.highSpeed = 1;
  source.hops = 0;
  source.cryptography.RSA_Signed = 1;
  source.cryptography.AES_Encrypted = 1;
  source.cryptography.RSA_Validated = 1; // never travels
  // The signer is not carried either: it comes out as 0 on the other side.
  source.cryptography.signer[0] = 0x99;
  uint8_t payloadBytes[] = {0xDE, 0xAD, 0x00, 0x01};
  uint8_t payloadStorage[16];
  Buffer_Set(&source.body, payloadStorage, sizeof payloadStorage);
  Buffer_AddBuffer(&source.body, payloadBytes, sizeof payloadBytes);

  ASSERT_EQ(Build(&source), 0);
  // One bit for each value: 0x01 id, 0x02 sequence, 0x04 network, 0x08 src, 0x10 dst, 0x20
  // function, 0x40 channel, 0x80 method.
  EXPECT_EQ(built[1], 0xFF);
  // 0x01 for the segment, 0x02 for highSpeed and 0x04 for cryptography.
  EXPECT_EQ(built[2], 0x07);
  EXPECT_EQ(wComNetwork_GetHeaderSize(&source) + sizeof payloadBytes, built.size());

  ASSERT_EQ(Receive(built), 1);
  const ComMessage& got = above.last;
  EXPECT_EQ(got.type, ComMessage_Type_SegmentRequest);
  EXPECT_EQ(got.proto, ComMessage_ProtoType_MODBUS);
  EXPECT_EQ(got.content, ComMessage_Content_STRING);
  EXPECT_EQ(got.hops, 1);
  EXPECT_EQ(got.highSpeed, 1);
  EXPECT_EQ(ComValue_Compare(&got.id, &source.id), 0);
  EXPECT_EQ(ComValue_Compare(&got.sequence, &source.sequence), 0);
  EXPECT_EQ(ComValue_Compare(&got.network, &source.network), 0);
  EXPECT_EQ(ComValue_Compare(&got.src, &source.src), 0);
  EXPECT_EQ(ComValue_Compare(&got.dst, &source.dst), 0);
  EXPECT_STREQ(got.function.value.text, "Core");
  EXPECT_STREQ(got.channel.value.text, "Fish");
  EXPECT_STREQ(got.method.value.text, "read_config");
  EXPECT_EQ(ComValue_Compare(&got.segment.id, &source.segment.id), 0);
  EXPECT_EQ(got.segment.address, 0x11223344u);
  EXPECT_EQ(got.segment.size, 0x55667788u);
  EXPECT_EQ(got.cryptography.RSA_Signed, 1);
  EXPECT_EQ(got.cryptography.RSA_Encrypted, 0);
  EXPECT_EQ(got.cryptography.AES_Encrypted, 1);
  EXPECT_EQ(got.cryptography.RSA_Validated, 0);
  EXPECT_EQ(got.cryptography.signer[0], 0);
  EXPECT_EQ(above.lastPayload, Bytes(payloadBytes, payloadBytes + sizeof payloadBytes));
}

TEST_F(wComNetworkTest, HeaderSizeAndMaxSize)
{
  ComMessage m = {};
  EXPECT_EQ(m.sequence.type, ComValue_Type_NONE);
  // Asking for the size changes the message: a sequence of type NONE becomes a UI64 of 0, which
  // adds 9 bytes to the 7 fixed ones.
  EXPECT_EQ(wComNetwork_GetHeaderSize(&m), 7u + 9u);
  EXPECT_EQ(m.sequence.type, ComValue_Type_UI64); // carried from now on
  EXPECT_EQ(m.sequence.value.u64, 0u);
  EXPECT_EQ(wComNetwork_GetMaxSize(&network, &m), 500 - 16);

  wComLink link;
  wComLink_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr);
  network.m_FuncIn = {&link, wComLink_GetMaxSize};
  EXPECT_EQ(wComNetwork_GetMaxSize(&network, &m), 500 - 16);
  // 10 bytes are less than the 16-byte header; the result stops at 0 instead of going to -6.
  network.m_FuncIn = {nullptr, [](void*, ComMessage*) -> int32_t { return 10; }};
  EXPECT_EQ(wComNetwork_GetMaxSize(&network, &m), 0);

  // A body of exactly the maximum fits; one more byte does not.
  network.m_FuncIn = {};
  m.method = Text("Discover");
  m.dst = Id(1);
  // The method adds 10 bytes and dst 17, so the header is 16 + 27 = 43 and 457 of the 500 bytes
  // are left for the payload.
  int32_t room = wComNetwork_GetMaxSize(&network, &m);
  Bytes payload((size_t)room, 0x5A);
  uint8_t payloadStorage[600];
  Buffer_Set(&m.body, payloadStorage, sizeof payloadStorage);
  Buffer_AddBuffer(&m.body, payload.data(), (uint32_t)payload.size());
  EXPECT_EQ(Build(&m), 0);
  Buffer_AddUInt8(&m.body, 1);
  EXPECT_EQ(Build(&m), -14);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "_Dst->buffer.m_DataSize: "));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: -1"));
}

TEST_F(wComNetworkTest, BuildReportsTheFieldThatDidNotFit)
{
  ComMessage source = {};
  source.id = UI16(1);          // 3 bytes
  source.sequence = UI64(2);    // 9
  source.network = UI16(3);     // 3
  source.src = Id(1);           // 17
  source.dst = Id(2);           // 17
  source.function = Text("F");  // 3
  source.channel = Text("C");   // 3
  source.method = Text("M");    // 3
  source.segment.id = UI16(4);  // 3, then 4 + 4
  source.cryptography.RSA_Encrypted = 1; // 1 + 1
  uint8_t payloadStorage[4] = {1, 2, 3, 4};
  Buffer_Set(&source.body, payloadStorage, sizeof payloadStorage);
  Buffer_ForwardWrite(&source.body, 4);
  // Each failing capacity from 7 on is the offset where a field starts, so that field is the first
  // without room. 7 fixed bytes + 3 of id = 10 leaves nothing for the sequence, hence -2; the full
  // message needs 78 + 4 = 82. The codes do not follow the order of the fields: src comes right
  // after network, yet gives -6 after -3.
  struct
  {
    uint32_t capacity;
    int32_t want;
  } cases[] = {
      {6, -15},  {7, -1},   {10, -2},  {19, -3},  {22, -6},  {39, -7},  {56, -4},  {59, -5},
      {62, -8},  {65, -9},  {68, -10}, {72, -11}, {76, -12}, {77, -13}, {78, -14}, {82, 0},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(Build(&source, c.capacity), c.want) << "capacity " << c.capacity;
  }
}

// Bodies from the wire that end early or carry values the header refuses.
TEST_F(wComNetworkTest, MalformedHeadersGiveTheirCodes)
{
  // Past the fixed bytes, a body sets a flag and then cuts or spoils the field it announces. An
  // empty body or version 0 is ignored with 0 rather than an error. A value of type NONE is just
  // its type byte, so it parses. These codes are numbered apart from those of
  // wComNetwork_BuildMessage: a bad network is -6 here and -3 there.
  struct
  {
    const char* name;
    Bytes body;
    int32_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"version 0", {0, 0xFF, 0xFF, 1, 2, 3}, 0},
      {"only version", {1}, -1},
      {"one flag", {1, 0x02}, -1},
      {"no hops", {1, 0x02, 0x00}, -2},
      {"no content", {1, 0x02, 0x00, 0, 5, 1}, -2},
      {"content 3", {1, 0x00, 0x00, 0, 5, 1, 3}, -3},
      {"id missing", {1, 0x01, 0x00, 0, 5, 1, 0}, -4},
      {"id cut", {1, 0x01, 0x00, 0, 5, 1, 0, ComValue_Type_UI32, 1, 2}, -4},
      {"sequence cut", {1, 0x02, 0x00, 0, 5, 1, 0, ComValue_Type_UI64, 1}, -5},
      {"network missing", {1, 0x04, 0x00, 0, 5, 1, 0}, -6},
      {"src cut", {1, 0x08, 0x00, 0, 5, 1, 0, ComValue_Type_UUID, 1, 2, 3}, -7},
      {"dst bad type", {1, 0x10, 0x00, 0, 5, 1, 0, 0x40}, -8},
      {"function string without end", {1, 0x20, 0x00, 0, 5, 1, 0, ComValue_Type_STRING, 'a', 'b'}, -9},
      {"channel missing", {1, 0x40, 0x00, 0, 5, 1, 0}, -10},
      {"method missing", {1, 0x80, 0x00, 0, 5, 1, 0}, -11},
      {"segment id missing", {1, 0x00, 0x01, 0, 5, 1, 0}, -12},
      {"segment address cut", {1, 0x00, 0x01, 0, 5, 1, 0, ComValue_Type_UI8, 1, 0, 0}, -13},
      {"segment size cut", {1, 0x00, 0x01, 0, 5, 1, 0, ComValue_Type_UI8, 1, 0, 0, 0, 1, 0}, -14},
      {"crypto marker missing", {1, 0x00, 0x04, 0, 5, 1, 0}, -15},
      {"crypto marker 2", {1, 0x00, 0x04, 0, 5, 1, 0, 2, 1}, -16},
      {"crypto flags missing", {1, 0x00, 0x04, 0, 5, 1, 0, 1}, -17},
      {"crypto flag 0x08", {1, 0x00, 0x04, 0, 5, 1, 0, 1, 0x08}, -18},
      {"value with NONE type", {1, 0x01, 0x00, 0, 5, 1, 0, 0}, 1},
      {"any non-zero version", {7, 0x00, 0x00, 0, 5, 1, 0}, 1},
  };
  for (const auto& c : cases)
  {
    above.received = 0;
    FilesLoggedLines().clear();
    EXPECT_EQ(Receive(c.body), c.want) << c.name;
    EXPECT_EQ(above.received, c.want == 1 ? 1 : 0) << c.name;
    if (c.want < 0)
    {
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "wComNetwork_MessageReceived: " + std::to_string(c.want))) << c.name;
    }
  }
}

TEST_F(wComNetworkTest, ReceivedResultFollowsTheLayerAbove)
{
  Bytes body = {1, 0x00, 0x00, 0, 5, 1, 0, 'x'};
  above.receivedResult = 0;
  EXPECT_EQ(Receive(body), 0);
  // Other codes are not handed through: 5 from above turns into 0, like a refusal.
  above.receivedResult = 5;
  EXPECT_EQ(Receive(body), 0);
  above.receivedResult = 1;
  EXPECT_EQ(Receive(body), 1);
  EXPECT_EQ(above.lastPayload, Bytes{'x'});
  // With no receiver above, a valid message gives 0; a null network gives -20.
  network.m_FuncOut.received = nullptr;
  EXPECT_EQ(Receive(body), 0);
  EXPECT_EQ(wComNetwork_MessageReceived(nullptr, &message, 0), -20);
}

// The cloud's time message: type Service, no network/src/dst, method "UTC".
static Bytes TimeMessage(const Bytes& payload, bool withDst = false)
{
  // Flags 0x82 are sequence (0x02) and method (0x80), with 0x10 added for dst. The fixed bytes end
  // with type 1, proto 1 and content 0; the sequence is a UI64 of 0.
  Bytes body = {1, (uint8_t)(0x82 | (withDst ? 0x10 : 0)), 0x00, 0, 1, 1, 0, ComValue_Type_UI64, 0, 0, 0, 0, 0, 0, 0, 0};
  // dst has to go between sequence and method, because the values are read in a fixed order.
  if (withDst)
    body.insert(body.end(), {ComValue_Type_UI8, 7});
  body.insert(body.end(), {ComValue_Type_STRING, 'U', 'T', 'C', 0});
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

static Bytes U64(uint64_t v)
{
  // High byte first, like the UI64 values in the header: 5 gives seven zero bytes and then 5.
  Bytes out;
  for (int i = 7; i >= 0; i--)
    out.push_back((uint8_t)(v >> (i * 8)));
  return out;
}

static Bytes F64(double d)
{
  // memcpy takes the bit pattern of the double; a cast would convert the number instead.
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  return U64(bits);
}

TEST_F(wComNetworkTest, TimeMessageSetsTheClock)
{
  network.acceptTime = 1;
  const uint64_t serverTime = 1800000000123ull;
  // The first payload byte picks the form: 2 is followed by a 64-bit integer, 1 by a double, both
  // holding milliseconds.
  Bytes form2 = {2};
  Bytes t = U64(serverTime);
  form2.insert(form2.end(), t.begin(), t.end());
  EXPECT_EQ(Receive(TimeMessage(form2)), 1);
  EXPECT_EQ(above.received, 0);
  EXPECT_EQ(clock.SetCount(), 1u);
  EXPECT_EQ(clock.WallMS(), serverTime);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Updated UTC from server 1800000000123.000000"));

  Bytes form1 = {1};
  Bytes d = F64(1900000000000.0);
  form1.insert(form1.end(), d.begin(), d.end());
  EXPECT_EQ(Receive(TimeMessage(form1)), 1);
  EXPECT_EQ(clock.WallMS(), 1900000000000ull);

  // Within a second of the clock: not stepped.
  FilesLoggedLines().clear();
  // Only 500 ms away from the time just set, so the clock is left alone while the message still
  // counts as handled. SetCount stays at 2 from the two settings above.
  Bytes near = {2};
  Bytes n = U64(1900000000500ull);
  near.insert(near.end(), n.begin(), n.end());
  EXPECT_EQ(Receive(TimeMessage(near)), 1);
  EXPECT_EQ(clock.SetCount(), 2u);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Updated UTC"));

  // With a dst it is an ordinary message.
  EXPECT_EQ(Receive(TimeMessage(form2, true)), 1);
  EXPECT_EQ(above.received, 1);
  EXPECT_EQ(clock.SetCount(), 2u);
  EXPECT_STREQ(above.last.method.value.text, "UTC");

  // An owner that does not trust its link's peers with the clock gets it passed up.
  network.acceptTime = 0;
  EXPECT_EQ(Receive(TimeMessage(form2)), 1);
  EXPECT_EQ(above.received, 2);
  EXPECT_EQ(clock.SetCount(), 2u);
}

TEST_F(wComNetworkTest, BadTimePayloadsChangeNothing)
{
  network.acceptTime = 1;
  uint64_t before = clock.WallMS();
  std::vector<Bytes> payloads = {
      {},                         // no form
      {3, 1, 2, 3, 4, 5, 6, 7, 8}, // unknown form
      {2, 1, 2, 3},               // short u64
      {1, 1},                     // short double
      {2, 0, 0, 0, 0, 0, 0, 0, 0}, // time 0
  };
  // None of these can become a 64-bit count of milliseconds: not a number, negative, far too
  // large, infinite.
  for (double d : {std::nan(""), -5.0, 1e300, (double)INFINITY})
  {
    Bytes p = {1};
    Bytes b = F64(d);
    p.insert(p.end(), b.begin(), b.end());
    payloads.push_back(p);
  }
  for (const Bytes& p : payloads)
  {
    // Still 1: a bad time message is used up by the network, neither passed on nor returned as an
    // error.
    EXPECT_EQ(Receive(TimeMessage(p)), 1);
  }
  EXPECT_EQ(above.received, 0);
  EXPECT_EQ(clock.WallMS(), before);
  EXPECT_EQ(clock.SetCount(), 0u);

  // A refused setting is not reported as set.
  clock.FailSetting(true);
  Bytes p = {2};
  Bytes t = U64(1800000000000ull);
  p.insert(p.end(), t.begin(), t.end());
  EXPECT_EQ(Receive(TimeMessage(p)), 1);
  EXPECT_EQ(clock.SetCount(), 1u);
  EXPECT_EQ(clock.WallMS(), before);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Updated UTC"));
}

// Only the owner whose link leads to the cloud lets the peer set the clock. Every other network (the
// board line, UDP links, logic link blocks) keeps the initialised default and passes the message up
// like any other, so a peer there can never step the controller's clock.
TEST_F(wComNetworkTest, TimeMessageIsPassedUpUnlessTheOwnerAcceptsIt)
{
  wComNetwork* board = nullptr;
  ASSERT_EQ(wComNetwork_InitializePtr(&board), 0);
  EXPECT_EQ(board->acceptTime, 0);
  board->m_FuncOut = {&above, Above::Next, Above::Received};
  Bytes form2 = {2};
  Bytes t = U64(1800000000123ull);
  form2.insert(form2.end(), t.begin(), t.end());
  above.receivedResult = 1;
  // The steps of Receive are repeated by hand, since that helper is bound to the fixture's own
  // network.
  storage = TimeMessage(form2);
  ComMessage_Clear(&message);
  message.state = ComMessage_State_RECEIVED;
  Buffer_Set(&message.body, storage.data(), (uint32_t)storage.size());
  Buffer_ForwardWrite(&message.body, (uint32_t)storage.size());
  EXPECT_EQ(wComNetwork_MessageReceived(board, &message, 5000), 1);
  EXPECT_EQ(above.received, 1);
  EXPECT_EQ(above.lastPayload, form2);
  EXPECT_EQ(clock.SetCount(), 0u);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Updated UTC"));
  wComNetwork_DisposePtr(&board);
}

TEST_F(wComNetworkTest, TimeBeforeTheBuildDateIsRefused)
{
  network.acceptTime = 1;
  uint64_t buildDay = wComNetwork_BuildDayMS();
  // The build day is today or earlier, and not before this code was written.
  EXPECT_GE(buildDay, 1735689600000ull);
  // savedEarliest is the global as it stood before SetUp lowered it, so this checks its default.
  EXPECT_EQ(savedEarliest, buildDay);
  g_wComNetwork_EarliestTimeMS = buildDay;
  uint64_t before = clock.WallMS();
  // One millisecond short of the floor, one second after the epoch, and a full day (86400000 ms)
  // short.
  for (uint64_t when : std::vector<uint64_t>{buildDay - 1, 1000, buildDay - 86400000ull})
  {
    Bytes p = {2};
    Bytes b = U64(when);
    p.insert(p.end(), b.begin(), b.end());
    EXPECT_EQ(Receive(TimeMessage(p)), 1);
  }
  EXPECT_EQ(clock.SetCount(), 0u);
  EXPECT_EQ(clock.WallMS(), before);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "before the build date"));

  Bytes p = {2};
  // One hour above the floor. The clock itself still stands before the build day, which does not
  // matter: the floor is compared with the new time, not with the present one.
  Bytes b = U64(buildDay + 3600000ull);
  p.insert(p.end(), b.begin(), b.end());
  EXPECT_EQ(Receive(TimeMessage(p)), 1);
  EXPECT_EQ(clock.SetCount(), 1u);
  EXPECT_EQ(clock.WallMS(), buildDay + 3600000ull);
}

TEST_F(wComNetworkTest, NextMessageFramesWhatTheLayerAboveOffers)
{
  ComMessage_Clear(&linkMessage);
  Buffer_Set(&linkMessage.body, frame, sizeof frame);
  EXPECT_EQ(wComNetwork_NextMessage(&network, &linkMessage, 0), 0);
  EXPECT_EQ(linkMessage.body.length, 0u);

  above.offer = true;
  above.toSend.type = ComMessage_Type_Request;
  above.toSend.hops = 2;
  above.toSend.sequence = UI64(5);
  above.payload = {'h', 'i'};
  ASSERT_EQ(wComNetwork_NextMessage(&network, &linkMessage, 0), 1);
  Bytes got(linkMessage.body.data, linkMessage.body.data + linkMessage.body.length);
  EXPECT_EQ(got, (Bytes{1, 0x02, 0x00, 3, 8, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 5, 'h', 'i'}));

  // What does not fit the link's body is not sent.
  ComMessage_Clear(&linkMessage);
  // 17 bytes hold the 16-byte header but only one of the two payload bytes. The build's -14 is
  // logged and turned into 0, so the link gets the same answer as when there is nothing to send.
  Buffer_Set(&linkMessage.body, frame, 17);
  EXPECT_EQ(wComNetwork_NextMessage(&network, &linkMessage, 0), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "wComNetwork_NextMessage.wComNetwork_BuildMessage: -14"));
}

TEST_F(wComNetworkTest, InitializePtrAndDispose)
{
  wComNetwork* allocated = nullptr;
  ASSERT_EQ(wComNetwork_InitializePtr(&allocated), 0);
  EXPECT_EQ(allocated->debug, 0);
  EXPECT_EQ(allocated->m_FuncOut.next, nullptr);
  // Disposing clears the pointer, so the second call gets null and has nothing to release.
  wComNetwork_DisposePtr(&allocated);
  EXPECT_EQ(allocated, nullptr);
  wComNetwork_DisposePtr(&allocated);
  EXPECT_EQ(wComNetwork_InitializePtr(nullptr), -2);
}
