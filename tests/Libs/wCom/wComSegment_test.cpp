#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/wCom/wComTransport.h"

#include "Libs/VLog/VLog.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include "tests/Libs/wCom/ComValueMakers.h"
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{


ComValue UI16(uint16_t n)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI16;
  value.size = 2;
  value.value.u16 = n;
  return value;
}

struct Events
{
  std::vector<ComMessage_Event> seen;
  static int32_t Callback(void* context, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t)
  {
    ((Events*)context)->seen.push_back(event);
    return 0;
  }
  bool Has(ComMessage_Event e) const
  {
    for (auto x : seen)
      if (x == e)
        return true;
    return false;
  }
};

// Records what the layer above a transport receives.
struct Above
{
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<ComMessage_Type> types;
  static int32_t Received(void* context, ComMessage* m, uint64_t)
  {
    Above* self = (Above*)context;
    self->types.push_back(m->type);
    self->bodies.emplace_back(Buffer_GetReadPtr(&m->body), Buffer_GetReadPtr(&m->body) + m->body.unread);
    return 1;
  }
};

struct Frame
{
  uint32_t address;
  uint32_t size;
  uint32_t body;
};

int32_t s_MaxSize = 451;
int32_t MaxSize(void*, ComMessage*) { return s_MaxSize; }

// Two stacks whose lower layers are joined in memory: every frame one transport hands below is
// received by the other.
class wComSegmentTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    s_MaxSize = 451;
    for (wComTransport* t : {&a, &b})
    {
      ASSERT_EQ(wComTransport_Initialize(t), 0);
      t->m_FuncIn = {nullptr, MaxSize};
    }
    ComValue ida = Uuid(0xAA), idb = Uuid(0xBB);
    ASSERT_EQ(wComTransport_CreateDevice(&a, &ida, nullptr, &da), 0);
    ASSERT_EQ(wComTransport_CreateDevice(&b, &idb, nullptr, &db), 0);
    db->m_FuncOut = {&above, nullptr, Above::Received};
    ASSERT_EQ(ComMessage_Initialize(&wire, ComMessage_Type_NONE, -1), 0);
  }
  void TearDown() override
  {
    wComTransport_Dispose(&a);
    wComTransport_Dispose(&b);
    ComMessage_Dispose(&wire);
    FilesLogCapture_Uninstall();
  }

  // Moves every pending frame across, both ways, then steps both stacks.
  void Pump(bool deliverToB = true)
  {
    uint64_t now = clock.MonotonicMS();
    for (int i = 0; i < 20; i++)
    {
      bool moved = false;
      while (wComTransport_NextMessage(&a, &wire, now) == 1)
      {
        moved = true;
        if (wire.type == ComMessage_Type_SegmentRequest)
          frames.push_back({wire.segment.address, wire.segment.size, wire.body.length});
        Buffer_ResetRead(&wire.body);
        if (deliverToB)
          wComTransport_MessageReceived(&b, &wire, now);
      }
      while (wComTransport_NextMessage(&b, &wire, now) == 1)
      {
        moved = true;
        Buffer_ResetRead(&wire.body);
        wComTransport_MessageReceived(&a, &wire, now);
      }
      wComTransport_Work(&a, now);
      wComTransport_Work(&b, now);
      if (!moved)
        break;
    }
  }

  ComMessage* Big(uint32_t size, ComMessage_Type type = ComMessage_Type_UnAck)
  {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComDevice_CreateMessage(da, type, -1, &m), 0);
    for (uint32_t i = 0; i < size; i++)
      Buffer_AddUInt8(&m->body, (uint8_t)(i * 7));
    m->dst = db->deviceID;
    ComMessage_SetCallback(m, Events::Callback, &events);
    return m;
  }

  FakeClock clock{1000000, 10000};
  wComTransport a, b;
  wComDevice* da = nullptr;
  wComDevice* db = nullptr;
  ComMessage wire;
  Above above;
  Events events;
  std::vector<Frame> frames;
};

TEST_F(wComSegmentTest, BodyTravelsInChunksAndArrivesWhole)
{
  Big(1200);
  ASSERT_EQ(wComDevice_SendMessage(da, (ComMessage*)a.queue.first->value, 1000, 1), 0);
  for (int i = 0; i < 10; i++)
  {
    Pump();
    clock.AdvanceMS(10);
  }
  std::vector<Frame> want = {{0, 1200, 0}, {1, 0, 451}, {451, 0, 451}, {901, 0, 301}, {1, 1200, 1}};
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
  {
    EXPECT_EQ(frames[i].address, want[i].address) << i;
    EXPECT_EQ(frames[i].size, want[i].size) << i;
    if (want[i].body != 0)
    {
      EXPECT_EQ(frames[i].body, want[i].body) << i;
    }
  }
  ASSERT_EQ(above.bodies.size(), 1u);
  EXPECT_EQ(above.types[0], ComMessage_Type_Ack);
  ASSERT_EQ(above.bodies[0].size(), 1200u);
  for (uint32_t i = 0; i < 1200; i++)
    ASSERT_EQ(above.bodies[0][i], (uint8_t)(i * 7)) << i;
  EXPECT_TRUE(events.Has(ComMessage_Event_SEGMENTED));
  EXPECT_TRUE(events.Has(ComMessage_Event_CONFIRMED));
  EXPECT_FALSE(events.Has(ComMessage_Event_TIMEOUT));
  // Everything is freed once the transfer is over.
  for (int i = 0; i < 5; i++)
  {
    Pump();
    clock.AdvanceMS(1100);
  }
  EXPECT_EQ(da->senders.count, 0);
  EXPECT_EQ(db->receivers.count, 0);
  EXPECT_EQ(a.queue.count, 0);
}

TEST_F(wComSegmentTest, SilentReceiverTimesOutAndRequestWaitsAgain)
{
  ComMessage* m = Big(1000, ComMessage_Type_Request);
  ASSERT_EQ(wComDevice_SendMessage(da, m, 1000, 1), 0);
  Pump(false);
  for (int i = 0; i < 39; i++)
  {
    clock.AdvanceMS(100);
    Pump(false);
  }
  EXPECT_FALSE(events.Has(ComMessage_Event_TIMEOUT)); // 3900 ms < 2000 + 2 x 1000
  // Stepped one transport pass at a time, so the hand-back is seen before the queue frees it.
  bool waiting = false;
  for (int i = 0; i < 100 && !waiting && LinkedList_IndexOf(&a.queue, m) >= 0; i++)
  {
    clock.AdvanceMS(100);
    while (wComTransport_NextMessage(&a, &wire, clock.MonotonicMS()) == 1)
    {
    }
    wComTransport_Work(&a, clock.MonotonicMS());
    waiting = LinkedList_IndexOf(&a.queue, m) >= 0 && m->state == ComMessage_State_WAITING;
  }
  EXPECT_TRUE(events.Has(ComMessage_Event_TIMEOUT));
  EXPECT_TRUE(waiting);
  EXPECT_EQ(da->senders.count, 0);
}

enum class SegmentKind
{
  Request,
  Transfer,
  Confirmation,
};

SegmentKind KindOf(const ComMessage& m)
{
  if (m.segment.address == 0)
    return SegmentKind::Request;
  return m.segment.size == 0 ? SegmentKind::Transfer : SegmentKind::Confirmation;
}

struct DestroyedCase
{
  const char* name;
  SegmentKind held;   // the kind of segment message whose answer arrives after the destruction
  std::vector<uint8_t> answer; // empty: the receiver's own answer; else the body it is given
};

class wComSegmentDestroyedTest : public wComSegmentTest, public ::testing::WithParamInterface<DestroyedCase>
{
};

// The owner may destroy a message while it is being transferred. When the transport frees it in a
// pass that does not step the sender (a disposed device ahead in the list ends that pass), the
// answer to the pending segment message must not reach the freed message, whichever kind it is.
TEST_P(wComSegmentDestroyedTest, AnswerAfterTheMessageWasDestroyedDoesNotTouchIt)
{
  const DestroyedCase& c = GetParam();
  ComValue spareID = Uuid(0xCC);
  wComDevice* spare = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(&a, &spareID, nullptr, &spare), 0);
  LinkedList_MoveToEnd(&a.devices, da);

  ComMessage* m = Big(1200, ComMessage_Type_Request);
  ASSERT_EQ(wComDevice_SendMessage(da, m, 1000, 1), 0);
  ComMessage reply;
  ASSERT_EQ(ComMessage_Initialize(&reply, ComMessage_Type_NONE, -1), 0);
  // Runs the transfer until b has answered the first segment message of the held kind; that answer
  // is kept back from a.
  bool held = false;
  for (int i = 0; i < 50 && !held; i++)
  {
    uint64_t now = clock.MonotonicMS();
    wComTransport_Work(&a, now);
    while (!held && wComTransport_NextMessage(&a, &wire, now) == 1)
    {
      if (wire.type != ComMessage_Type_SegmentRequest)
        continue;
      bool target = KindOf(wire) == c.held;
      Buffer_ResetRead(&wire.body);
      wComTransport_MessageReceived(&b, &wire, now);
      while (!held && wComTransport_NextMessage(&b, &reply, now) == 1)
      {
        if (reply.type != ComMessage_Type_SegmentResponse)
          continue;
        if (target)
          held = true;
        else
        {
          Buffer_ResetRead(&reply.body);
          wComTransport_MessageReceived(&a, &reply, now);
        }
      }
    }
    wComTransport_Work(&b, now);
    clock.AdvanceMS(10);
  }
  ASSERT_TRUE(held);
  if (!c.answer.empty())
  {
    ComMessage_Reset(&reply);
    ASSERT_EQ(Buffer_AddBuffer(&reply.body, c.answer.data(), (uint32_t)c.answer.size()), 0);
  }

  uint64_t now = clock.MonotonicMS();
  wComTransport_RemoveDevice(&a, &spare);
  wComTransport_DestroyMessage(&a, m);
  wComTransport_Work(&a, now);
  ASSERT_LT(LinkedList_IndexOf(&a.queue, m), 0) << "the transport freed the message";
  size_t eventsBefore = events.seen.size();

  Buffer_ResetRead(&reply.body);
  wComTransport_MessageReceived(&a, &reply, now);
  ComMessage_Dispose(&reply);
  for (int i = 0; i < 5; i++)
  {
    clock.AdvanceMS(1100);
    Pump(false);
  }
  EXPECT_EQ(events.seen.size(), eventsBefore) << "no event reaches a destroyed message";
  EXPECT_EQ(da->senders.count, 0);
  EXPECT_EQ(a.queue.count, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, wComSegmentDestroyedTest,
                         ::testing::Values(DestroyedCase{"Allowed", SegmentKind::Request, {}},
                                           DestroyedCase{"DeniedTooLarge", SegmentKind::Request, {0, 1, 2}},
                                           DestroyedCase{"ChunkWritten", SegmentKind::Transfer, {}},
                                           DestroyedCase{"ConfirmationRefused", SegmentKind::Confirmation, {1}}),
                         [](const ::testing::TestParamInfo<DestroyedCase>& info) { return info.param.name; });

// Feeds hand-made segment messages into b and reads its answers.
class wComSegmentReceiverTest : public wComSegmentTest
{
protected:
  void Send(uint32_t address, uint32_t size, const std::vector<uint8_t>& body, uint16_t segment = 5)
  {
    ComMessage m;
    ComMessage_Clear(&m);
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1), 0);
    m.src = da->deviceID;
    m.dst = db->deviceID;
    m.id = UI16(nextID++);
    m.segment.id = UI16(segment);
    m.segment.address = address;
    m.segment.size = size;
    if (!body.empty())
      Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    lastResult = wComTransport_MessageReceived(&b, &m, clock.MonotonicMS());
    ComMessage_Dispose(&m);
  }
  // The answers b queued since the last call, as their body bytes.
  std::vector<std::vector<uint8_t>> Answers()
  {
    std::vector<std::vector<uint8_t>> out;
    while (wComTransport_NextMessage(&b, &wire, clock.MonotonicMS()) == 1)
    {
      // Confirmations and b's own requests are not answers to the segments.
      if (wire.type != ComMessage_Type_SegmentResponse)
        continue;
      out.emplace_back(wire.body.data, wire.body.data + wire.body.length);
    }
    return out;
  }
  std::vector<uint8_t> Request(uint8_t type = ComMessage_Type_Ack, uint32_t wait = 4000)
  {
    return {1, type, ComValue_Type_UI16, 0, 9, (uint8_t)(wait >> 24), (uint8_t)(wait >> 16), (uint8_t)(wait >> 8),
            (uint8_t)wait};
  }
  wComSegmentReceiver* Receiver()
  {
    return db->receivers.count > 0 ? (wComSegmentReceiver*)db->receivers.first->value : nullptr;
  }
  uint16_t nextID = 100;
  int32_t lastResult = 0;
};

using Bytes = std::vector<std::vector<uint8_t>>;

TEST_F(wComSegmentReceiverTest, BadRequestsAreAnsweredWithTheirStatus)
{
  struct
  {
    std::vector<uint8_t> body;
    uint32_t size;
    std::vector<uint8_t> want;
  } cases[] = {
    {{}, 10, {2}},
    {{2, 6}, 10, {3}},
    {{1, 14}, 10, {4}},
    {Request(ComMessage_Type_Response), 10, {6}}, // nothing waits for this response
    {Request(), wComSegmentReceiver_MaxSize + 1, {0, 1, 2}}, // denied: TooLarge
  };
  for (auto& c : cases)
  {
    Send(0, c.size, c.body);
    EXPECT_EQ(Answers(), (Bytes{c.want}));
    ASSERT_NE(Receiver(), nullptr);
    EXPECT_EQ(Receiver()->message, nullptr);
    wComDevice_Work(db, clock.MonotonicMS());
  }
}

TEST_F(wComSegmentReceiverTest, LyingOrDisorderedChunksAreRefused)
{
  Send(0, 10, Request());
  EXPECT_EQ(Answers(), (Bytes{{0, 0}}));
  Send(6, 0, {1, 'f', 'g', 'h', 'i', 'j'}); // a gap before it
  Send(1, 0, {1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'}); // past the announced end
  Send(1, 0, {2, 'a'});
  Send(1, 0, {});
  EXPECT_EQ(Answers(), (Bytes{{3}, {3}, {2}, {1}}));
  Send(1, 10, {1}); // confirmed before anything arrived
  EXPECT_EQ(Answers(), Bytes{{3}});
  EXPECT_TRUE(above.bodies.empty());
  Send(1, 0, {1, 'a', 'b', 'c', 'd', 'e'});
  Send(1, 0, {1, 'a', 'b', 'c', 'd', 'e'}); // repeated
  Send(6, 0, {1, 'f', 'g', 'h', 'i', 'j'});
  EXPECT_EQ(Answers(), (Bytes{{0, 0, 0, 0, 5}, {0, 0, 0, 0, 5}, {0, 0, 0, 0, 5}}));
  Send(1, 11, {1}); // a different total than announced
  EXPECT_EQ(Answers(), Bytes{{3}});
  Send(1, 10, {1});
  Send(1, 10, {1}); // repeated while Done
  EXPECT_EQ(Answers(), (Bytes{{0}, {0}}));
  ASSERT_EQ(above.bodies.size(), 1u);
  EXPECT_EQ(std::string(above.bodies[0].begin(), above.bodies[0].end()), "abcdefghij");
}

TEST_F(wComSegmentReceiverTest, TransferWithoutRequestIsAnError)
{
  Send(0, 10, {2});
  Answers();
  Send(1, 0, {1, 'x'});
  ASSERT_NE(Receiver(), nullptr);
  EXPECT_EQ(Receiver()->state, wComSegmentReceiver_State_Error);
  EXPECT_EQ(Answers(), Bytes{});
  for (int i = 0; i < 3; i++)
    wComDevice_Work(db, clock.MonotonicMS());
  EXPECT_EQ(Receiver(), nullptr);
}

TEST_F(wComSegmentReceiverTest, UnfinishedTransferIsFreedAtItsDeadline)
{
  // The announced wait is held to the receiver's ceiling.
  Send(0, 1000, Request(ComMessage_Type_Ack, 0xFFFFFFFF));
  Send(1, 0, {1, 'a'});
  ASSERT_NE(Receiver(), nullptr);
  EXPECT_EQ(Receiver()->timeout, wComSegmentReceiver_MaxTimeout);
  clock.AdvanceMS(wComSegmentReceiver_MaxTimeout - 1);
  wComDevice_Work(db, clock.MonotonicMS());
  EXPECT_EQ(Receiver()->state, wComSegmentReceiver_State_Receiving);
  clock.AdvanceMS(1);
  for (int i = 0; i < 3; i++)
    wComDevice_Work(db, clock.MonotonicMS());
  EXPECT_EQ(Receiver(), nullptr);
  EXPECT_TRUE(above.bodies.empty());
}

TEST_F(wComSegmentReceiverTest, OpenTransfersPerDeviceAreBounded)
{
  for (uint16_t i = 0; i < wComDevice_ReceiverLimit + 3; i++)
    Send(0, 100, Request(), (uint16_t)(i + 1));
  EXPECT_EQ(db->receivers.count, wComDevice_ReceiverLimit);
  EXPECT_EQ(Answers().size(), (size_t)wComDevice_ReceiverLimit);
}

TEST_F(wComSegmentReceiverTest, SegmentedResponseReachesTheWaitingRequest)
{
  // b asked a for something; a's answer comes back segmented.
  ComMessage* request = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(db, ComMessage_Type_Request, 8, &request), 0);
  request->dst = da->deviceID;
  request->id = UI16(9);
  ComMessage_SetCallback(request, Events::Callback, &events);
  ASSERT_EQ(wComDevice_SendMessage(db, request, 5000, 1), 0);
  Answers();
  Send(0, 4, Request(ComMessage_Type_Response));
  EXPECT_EQ(Answers(), (Bytes{{0, 0}}));
  Send(1, 0, {1, 1, 2, 3, 4});
  Answers();
  int segmented = 0;
  for (auto e : events.seen)
    segmented += e == ComMessage_Event_SEGMENTEDRESPONSE;
  EXPECT_EQ(segmented, 2);
  Send(1, 4, {1});
  EXPECT_TRUE(events.Has(ComMessage_Event_RESPONSE));
}

} // namespace
