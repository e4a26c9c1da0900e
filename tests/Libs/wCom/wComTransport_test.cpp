#include "Libs/wCom/wComTransport.h"

#include "Libs/ComValue.h"
#include "Libs/VLog/VLog.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace
{

// Clears the value before filling it, so the members not set here hold no leftovers from the stack
// when Same compares two values.
ComValue UI16(uint16_t number)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI16;
  value.size = 2;
  value.value.u16 = number;
  return value;
}

ComValue UI32(uint32_t number)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI32;
  value.size = 4;
  value.value.u32 = number;
  return value;
}

ComValue Text(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetString(&value, text, 0);
  return value;
}

// Stands for "not given". As a destination it makes a message a broadcast, as a network it matches
// any network, and as a device ID it makes a device that hears broadcasts but no addressed
// messages.
ComValue None()
{
  ComValue value;
  ComValue_Clear(&value);
  return value;
}

// Compares through ComValue_Compare, since ComValue keeps its payload in a union beside a type and
// a size.
bool Same(const ComValue& a, const ComValue& b)
{
  return ComValue_Compare(&a, &b) == 0;
}

/* ------------------------------------------------------------ callback recorder */

struct Event
{
  ComMessage_Event event;
  // Kept for identity. Once Work has freed the message this pointer is stale and must not be
  // followed.
  ComMessage* message;
  // Copied out of the reply at once, because the reply is the fixture's `incoming`, which the next
  // answer overwrites. NONE means the callback got no reply.
  ComMessage_Type replyType;
  uint64_t now;
};

// Records what a message's callback is told; answers RESPONSE with `verdict` and may act on the
// transport from inside the callback.
struct Recorder
{
  std::vector<Event> events;
  // What the callback returns for a RESPONSE: 0 ends a direct request but lets a broadcast go on,
  // 1 ends both, 2 keeps the request and its retry schedule, and 3 keeps it and stops the
  // resending of a direct request. VerdictsOnAResponse checks these.
  int32_t verdict = 0;
  std::function<void(ComMessage_Event, ComMessage*, ComMessage*, uint64_t)> action;

  // Static, so that it fits the plain function pointer ComMessage_SetCallback takes; the Recorder
  // itself travels as the context and so must stay at one address while a message refers to it.
  static int32_t Callback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply, uint64_t now)
  {
    Recorder* self = (Recorder*)context;
    // The event is stored before the action runs, so events the action sets off inside the
    // transport land after the one that caused them and Kinds() shows the true order.
    self->events.push_back({event, message, reply != nullptr ? reply->type : ComMessage_Type_NONE, now});
    if (self->action)
      self->action(event, message, reply, now);
    // The verdict is read after the action, so an action may still change it for the event in
    // hand.
    return event == ComMessage_Event_RESPONSE ? self->verdict : 0;
  }

  int Count(ComMessage_Event event) const
  {
    return (int)std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.event == event; });
  }
  std::vector<ComMessage_Event> Kinds() const
  {
    std::vector<ComMessage_Event> kinds;
    for (const Event& e : events)
      kinds.push_back(e.event);
    return kinds;
  }
};

/* ------------------------------------------------------------ device stand-in */

struct FakeDevice
{
  uint8_t disposed = 0;
  ComValue id = None();
  ComValue network = None();
  // 1 means the device took the message, 0 that it did not, in which case the message may go on to
  // the layer above.
  int32_t takeResult = 1;
  std::vector<ComMessage_Type> received;
  std::deque<ComMessage_Type> outgoing; // types it gives when asked
  int asked = 0;
  int worked = 0;
  bool consumeBody = false; // reads the body it is offered
  // Body read position at each offer, noted before consumeBody moves it.
  std::vector<uint32_t> readAddressSeen;
  std::vector<FakeDevice*>* freed = nullptr;
};

// The transport sees a device as an opaque handle and reaches it through deviceOps, so a
// FakeDevice can pass for a wComDevice. This holds as long as nobody follows the handle as a real
// wComDevice.
wComDevice* AsDevice(FakeDevice* device)
{
  return reinterpret_cast<wComDevice*>(device);
}
// Takes a const handle because some operations in the table pass one. Casting the const away is
// legal here, as the fakes are created non-const by Fake_Create.
FakeDevice* AsFake(const wComDevice* device)
{
  return reinterpret_cast<FakeDevice*>(const_cast<wComDevice*>(device));
}

// Global because the release operation gets no context through which a test could be reached. The
// entries point to deleted objects, so compare them and never follow them. SetUp empties the list
// for each test.
std::vector<FakeDevice*> g_FreedDevices;

// A null ID or network leaves the None() default in place, which is how a device without a network
// is made when a test passes nullptr for it.
int32_t Fake_Create(wComTransport*, const ComValue* deviceID, const ComValue* networkID, wComDevice** out)
{
  FakeDevice* device = new FakeDevice();
  if (deviceID != nullptr)
    device->id = *deviceID;
  if (networkID != nullptr)
    device->network = *networkID;
  *out = AsDevice(device);
  return 0;
}
uint8_t Fake_IsDisposed(const wComDevice* device)
{
  return AsFake(device)->disposed;
}
void Fake_MarkDisposed(wComDevice* device)
{
  AsFake(device)->disposed = 1;
}
const ComValue* Fake_ID(const wComDevice* device)
{
  return &AsFake(device)->id;
}
const ComValue* Fake_Network(const wComDevice* device)
{
  return &AsFake(device)->network;
}
// Counts the call even when there is nothing to give, so tests can tell whose turn it was. Only
// the type is filled in; the other members of the message stay as the transport handed them over.
int32_t Fake_Next(wComDevice* device, ComMessage* message, uint64_t)
{
  FakeDevice* fake = AsFake(device);
  fake->asked++;
  if (fake->outgoing.empty())
    return 0;
  message->type = fake->outgoing.front();
  fake->outgoing.pop_front();
  return 1;
}
int32_t Fake_Received(wComDevice* device, ComMessage* message, uint64_t)
{
  FakeDevice* fake = AsFake(device);
  fake->received.push_back(message->type);
  // Must come before the read loop below, which moves the cursor to the end of the body.
  fake->readAddressSeen.push_back(Buffer_GetReadAddress(&message->body));
  if (fake->consumeBody)
  {
    uint8_t byte = 0;
    while (Buffer_ReadUInt8(&message->body, &byte) == 0)
    {
    }
  }
  return fake->takeResult;
}
void Fake_Work(wComDevice* device, uint64_t)
{
  AsFake(device)->worked++;
}
void Fake_Cleanup(wComDevice*) {}
void Fake_Release(wComDevice* device)
{
  // The address is stored before the delete, while the pointer is still valid to copy.
  g_FreedDevices.push_back(AsFake(device));
  delete AsFake(device);
}

// Filled by position, so the order must follow the members of wComTransport_DeviceOps. Several
// entries share a signature (Fake_ID and Fake_Network, Fake_Next and Fake_Received,
// Fake_MarkDisposed and Fake_Release), so the compiler would accept two of them swapped.
const wComTransport_DeviceOps s_FakeOps = {Fake_Create,  Fake_IsDisposed, Fake_MarkDisposed, Fake_ID,
                                           Fake_Network, Fake_Next,       Fake_Received,     Fake_Work,
                                           Fake_Cleanup, Fake_Release};

/* ------------------------------------------------------------ layer above stand-in */

struct Above
{
  std::deque<ComMessage_Type> outgoing;
  int asked = 0;
  std::vector<ComMessage_Type> received;
  // 1 takes the message; 0 refuses it, and MessageReceived then returns -3 if no device took it
  // either.
  int32_t takeResult = 1;

  // Next and Received have the same signature and are placed in m_FuncOut by position: context,
  // Next, Received.
  static int32_t Next(void* context, ComMessage* message, uint64_t)
  {
    Above* self = (Above*)context;
    self->asked++;
    if (self->outgoing.empty())
      return 0;
    message->type = self->outgoing.front();
    self->outgoing.pop_front();
    return 1;
  }
  static int32_t Received(void* context, ComMessage* message, uint64_t)
  {
    Above* self = (Above*)context;
    self->received.push_back(message->type);
    return self->takeResult;
  }
};

/* ------------------------------------------------------------ fixture */

class wComTransportTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The log capture and the debug level are in place before the transport exists, so
    // FullQueueDropsEverythingUnsegmented can find its debug lines.
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_FreedDevices.clear();
    ASSERT_EQ(wComTransport_Initialize(&transport), 0);
    // Has to follow wComTransport_Initialize, and has to be repeated whenever a test initializes
    // the transport again. Without the table, creating a device fails with -3.
    transport.deviceOps = &s_FakeOps;
    // The body room of 500 is the limit for what NextMessage can copy out;
    // MessageTooLargeForTheLayerBelowIsReportedAsError relies on a 600 byte body not fitting.
    ASSERT_EQ(ComMessage_Initialize(&lower, ComMessage_Type_NONE, 500), 0);
    ASSERT_EQ(ComMessage_Initialize(&incoming, ComMessage_Type_NONE, 64), 0);
  }
  void TearDown() override
  {
    wComTransport_Dispose(&transport);
    ComMessage_Dispose(&lower);
    ComMessage_Dispose(&incoming);
    FilesLogCapture_Uninstall();
  }

  // A queued, armed message from `src` to `dst` that reports to `recorder`.
  ComMessage* Queue(ComMessage_Type type, const ComValue& src, const ComValue& dst, uint64_t timeout, int32_t tries,
                    Recorder* recorder)
  {
    // The transport owns the message that comes back. The caller may read and change it, even
    // after it is armed, until a Work call frees it.
    ComMessage* message = nullptr;
    EXPECT_EQ(wComTransport_CreateMessage(&transport, type, 16, &message), 0);
    if (message == nullptr)
      return nullptr;
    message->src = src;
    message->dst = dst;
    if (recorder != nullptr)
    {
      EXPECT_EQ(ComMessage_SetCallback(message, Recorder::Callback, recorder), 0);
    }
    EXPECT_EQ(wComTransport_SendMessage(&transport, message, timeout, tries), 0);
    return message;
  }

  // A received message with nothing set.
  void Fresh()
  {
    ComMessage_Dispose(&incoming);
    ASSERT_EQ(ComMessage_Initialize(&incoming, ComMessage_Type_NONE, 64), 0);
  }

  // The answer a peer would send to `request`.
  void Answer(ComMessage_Type type, const ComMessage* request, ComMessage_ProtoType proto = ComMessage_ProtoType_NONE)
  {
    // Starts from an empty message so that nothing from the answer before, such as a segment ID or
    // a body, can affect the matching.
    Fresh();
    incoming.type = type;
    incoming.proto = proto;
    incoming.id = request->id;
    // Source and destination trade places. For a broadcast request the destination is None(), so
    // the answer has no source either, and tests set incoming.src themselves afterwards.
    incoming.src = request->dst;
    incoming.dst = request->src;
    incoming.segment.id = request->segment.id;
  }

  // Types the transport hands below, one NextMessage call at a time, until it has nothing.
  std::vector<ComMessage_Type> Drain(uint64_t now)
  {
    std::vector<ComMessage_Type> sent;
    // Stops at the first call that gives nothing, which may be just the layer above having its
    // turn while a device still has a message waiting. The cap of 1000 ends the loop if the
    // transport keeps offering the same message.
    for (int i = 0; i < 1000 && wComTransport_NextMessage(&transport, &lower, now) == 1; i++)
      sent.push_back(lower.type);
    return sent;
  }

  // Returns the fake behind the handle. The transport owns it and deletes it through Fake_Release,
  // either in Work after a removal or when the transport is disposed.
  FakeDevice* AddDevice(const ComValue& id, const ComValue& network)
  {
    wComDevice* device = nullptr;
    EXPECT_EQ(wComTransport_CreateDevice(&transport, &id, &network, &device), 0);
    return AsFake(device);
  }

  // Arming reads this clock, while NextMessage, Work and MessageReceived are told `now` by the
  // test. With the clock left at 0, `now` is the time since arming: a time-out of 8000 ends at now
  // = 8000.
  FakeClock clock{1000000, 0};
  wComTransport transport;
  ComMessage lower;
  ComMessage incoming;
  const ComValue a = Text("A");
  const ComValue b = Text("B");
  const ComValue c = Text("C");
};

/* ------------------------------------------------------------ creation and arming */

TEST_F(wComTransportTest, ArmingClampsTimeoutAndTries)
{
  // Arming stamps messages with this time, so the absolute retry times in the table are 5000 plus
  // the spacing.
  clock.SetMonotonicMS(5000);
  struct
  {
    uint64_t timeout;
    int32_t tries;
    uint64_t wantTimeout;
    int32_t wantRetries;
    uint64_t wantNextRetry;
  } cases[] = {
    {50, 1, 100, 0, 0}, {0, 0, 100, 0, 0}, {8000, 4, 8000, 4, 7000}, {1000, 2, 1000, 2, 5500}, {3000, 300, 3000, 255, 5011},
  };
  // The spacing is the time-out divided by the tries: 8000 / 4 = 2000 gives 7000, and 1000 / 2 =
  // 500 gives 5500. Time-outs below 100 are raised to 100. One try or none means no retries and a
  // next retry of 0. 300 tries are cut to 255, and 3000 / 255 rounds down to 11, giving 5011.
  for (const auto& tc : cases)
  {
    ComMessage* message = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&transport, ComMessage_Type_Request, 0, &message), 0);
    EXPECT_EQ(message->state, ComMessage_State_INIT);
    EXPECT_EQ(wComTransport_SendMessage(&transport, message, tc.timeout, tc.tries), 0);
    EXPECT_EQ(message->state, ComMessage_State_ENQUEUED);
    EXPECT_EQ(message->time, 5000u);
    EXPECT_EQ(message->timeout, tc.wantTimeout);
    EXPECT_EQ(message->retries, tc.wantRetries);
    EXPECT_EQ(message->retry, 0);
    EXPECT_EQ(message->nextRetry, tc.wantNextRetry);
    // Arming twice is refused.
    EXPECT_EQ(wComTransport_SendMessage(&transport, message, tc.timeout, tc.tries), 1);
  }
}

TEST_F(wComTransportTest, IdsAndSegmentIdsCount)
{
  // Message IDs start at 0, while the separate segment counter below gives 1 first.
  for (uint16_t want = 0; want < 3; want++)
  {
    ComMessage* message = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&transport, ComMessage_Type_UnAck, 0, &message), 0);
    EXPECT_TRUE(Same(message->id, UI16(want)));
  }
  ComValue segment = None();
  wComTransport_GetNextSegmentID(&transport, &segment);
  EXPECT_TRUE(Same(segment, UI16(1)));
  wComTransport_GetNextSegmentID(&transport, &segment);
  EXPECT_TRUE(Same(segment, UI16(2)));
  // The counter wraps with its 16 bits.
  transport.nextID = 0xFFFF;
  // The call returns the current value and then steps, so 0xFFFF is still handed out and the next
  // ID is 0.
  EXPECT_EQ(wComTransport_GetNextMessageID(&transport), 0xFFFF);
  EXPECT_EQ(wComTransport_GetNextMessageID(&transport), 0);
}

TEST_F(wComTransportTest, GetMaxSizeAsksBelowElse500)
{
  EXPECT_EQ(wComTransport_GetMaxSize(&transport, &lower), 500);
  int32_t limit = 123;
  transport.m_FuncIn.context = &limit;
  // A lambda without captures converts to the plain function pointer the table holds, so the limit
  // has to come in through the context.
  transport.m_FuncIn.getMaxSize = [](void* context, ComMessage*) { return *(int32_t*)context; };
  EXPECT_EQ(wComTransport_GetMaxSize(&transport, &lower), 123);
}

TEST_F(wComTransportTest, ResponseMessageTakesTheRequestsAddressing)
{
  // Each member gets a value of its own, so one that was not copied, or copied from the wrong
  // place, shows up below. Source and destination are the exception to plain copying: they must
  // come back swapped.
  ComMessage request;
  ComMessage_Initialize(&request, ComMessage_Type_SegmentRequest, 0);
  request.id = UI16(77);
  request.src = a;
  request.dst = b;
  request.sequence = UI32(5);
  request.network = Text("net");
  request.function = Text("fn");
  request.channel = Text("ch");
  ComMessage_SetMethodString(&request, "Read");
  request.segment.id = UI16(9);
  request.segment.size = 1000;
  request.segment.address = 200;
  request.proto = ComMessage_ProtoType_WCOM;

  ComMessage* response = nullptr;
  ASSERT_EQ(wComTransport_CreateReponseMessage(&transport, 32, &request, &response), 0);
  EXPECT_EQ(response->type, ComMessage_Type_SegmentResponse);
  EXPECT_EQ(response->state, ComMessage_State_INIT);
  // A wCom peer confirms only a wCom response; unconfirmed, it would hold its place until its time-out.
  EXPECT_EQ(response->proto, ComMessage_ProtoType_WCOM);
  EXPECT_TRUE(Same(response->id, UI16(77)));
  EXPECT_TRUE(Same(response->src, b));
  EXPECT_TRUE(Same(response->dst, a));
  EXPECT_TRUE(Same(response->sequence, UI32(5)));
  EXPECT_TRUE(Same(response->network, Text("net")));
  EXPECT_TRUE(Same(response->function, Text("fn")));
  EXPECT_TRUE(Same(response->channel, Text("ch")));
  EXPECT_TRUE(Same(response->method, Text("Read")));
  EXPECT_TRUE(Same(response->segment.id, UI16(9)));
  EXPECT_EQ(response->segment.size, 1000u);
  EXPECT_EQ(response->segment.address, 200u);
  // The room for the body comes from the size argument, 32, and not from the request, which was
  // made with 0.
  EXPECT_EQ(response->body.capacity, 32u);

  struct
  {
    ComMessage_Type request;
    int32_t want;
    ComMessage_Type response;
  } cases[] = {
    {ComMessage_Type_ServiceRequest, 0, ComMessage_Type_ServiceResponse},
    {ComMessage_Type_Request, 0, ComMessage_Type_Response},
    {ComMessage_Type_Response, -2, ComMessage_Type_NONE},
    {ComMessage_Type_Ack, -2, ComMessage_Type_NONE},
    {ComMessage_Type_UnAck, -2, ComMessage_Type_NONE},
  };
  for (const auto& tc : cases)
  {
    // One request is reused with its type changed. Types that expect no answer are refused with -2
    // and must leave the queue as it was.
    request.type = tc.request;
    ComMessage* out = nullptr;
    EXPECT_EQ(wComTransport_CreateReponseMessage(&transport, 0, &request, &out), tc.want);
    if (tc.want == 0)
    {
      EXPECT_EQ(out->type, tc.response);
    }
  }
  // The three are the answers to the SegmentRequest, the ServiceRequest and the Request; the -2
  // cases added nothing.
  EXPECT_EQ(transport.queue.count, 3);
  ComMessage_Dispose(&request);
}

TEST_F(wComTransportTest, CopyMessageKeepsTypeBodyAndId)
{
  ComMessage source;
  ComMessage_Initialize(&source, ComMessage_Type_Request, 20);
  source.id = UI16(4242);
  source.src = a;
  Buffer_AddUInt32(&source.body, 0xDEADBEEF);
  ComMessage* copy = nullptr;
  ASSERT_EQ(wComTransport_CopyMessage(&transport, &source, &copy), 0);
  EXPECT_EQ(copy->type, ComMessage_Type_Request);
  EXPECT_EQ(copy->state, ComMessage_State_INIT);
  EXPECT_TRUE(Same(copy->id, UI16(4242)));
  EXPECT_TRUE(Same(copy->src, a));
  // The copy keeps the capacity of 20 although just 4 bytes are used, so more can be added to it.
  EXPECT_EQ(copy->body.capacity, 20u);
  ASSERT_EQ(copy->body.length, 4u);
  // Buffer_AddUInt32 writes the high byte first, so 0xDEADBEEF starts with DE and ends with EF.
  EXPECT_EQ(copy->body.data[0], 0xDE);
  EXPECT_EQ(copy->body.data[3], 0xEF);
  ComMessage_Dispose(&source);
}

/* ------------------------------------------------------------ sending, retries, time-outs */

TEST_F(wComTransportTest, RequestIsResentOnScheduleAndTimesOut)
{
  Recorder recorder;
  ComMessage* request = Queue(ComMessage_Type_Request, a, b, 8000, 4, &recorder);
  ASSERT_NE(request, nullptr);
  Buffer_AddUInt16(&request->body, 0x1234);

  ASSERT_EQ(wComTransport_NextMessage(&transport, &lower, 0), 1);
  EXPECT_EQ(lower.type, ComMessage_Type_Request);
  EXPECT_TRUE(Same(lower.id, request->id));
  // The copy handed below carries the time-out of the original, 8000.
  EXPECT_EQ(lower.timeout, 8000u);
  ASSERT_EQ(lower.body.length, 2u);
  EXPECT_EQ(lower.body.data[0], 0x12);
  EXPECT_EQ(request->state, ComMessage_State_WAITING);
  // Only one copy goes out per try.
  EXPECT_EQ(wComTransport_NextMessage(&transport, &lower, 1), 0);

  // The first send was taken above at time 0, so it is entered by hand; the loop can collect
  // nothing but resends.
  std::vector<uint64_t> sendTimes = {0};
  for (uint64_t now = 0; now <= 8100; now += 100)
  {
    wComTransport_Work(&transport, now);
    if (wComTransport_NextMessage(&transport, &lower, now) == 1)
      sendTimes.push_back(now);
  }
  // 8000 / 4 = 2000 between sends. The four tries include the first send, so 8000 brings the
  // time-out and not a fifth copy.
  EXPECT_EQ(sendTimes, (std::vector<uint64_t>{0, 2000, 4000, 6000}));
  EXPECT_EQ(recorder.Kinds(),
            (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESENT,
                                           ComMessage_Event_RESENT, ComMessage_Event_TIMEOUT,
                                           ComMessage_Event_REMOVED}));
  // Index 4 follows one SENT and three RESENT. The time-out is reported at the deadline itself, in
  // the step where now equals 8000.
  EXPECT_EQ(recorder.events[4].now, 8000u);
  EXPECT_EQ(transport.queue.count, 0);
}

TEST_F(wComTransportTest, UnevenRetrySpacingStillReportsTheTimeout)
{
  // 8000 / 3 leaves a remainder: the third retry would fall due 2 ms before the deadline.
  Recorder recorder;
  ASSERT_NE(Queue(ComMessage_Type_Request, a, b, 8000, 3, &recorder), nullptr);
  // Steps of 1 ms are needed to hit the critical moment. 8000 / 3 rounds down to 2666, so sends
  // fall at 0, 2666 and 5332, and the next would be due at 7998. Steps of 100 would jump from 7900
  // to 8000 and never see it.
  for (uint64_t now = 0; now <= 8010; now++)
  {
    wComTransport_Work(&transport, now);
    wComTransport_NextMessage(&transport, &lower, now);
  }
  ASSERT_EQ(recorder.Count(ComMessage_Event_TIMEOUT), 1);
  // Three tries mean three sends in total; the moment at 7998 must neither send a fourth copy nor
  // end the request without a TIMEOUT.
  EXPECT_EQ(recorder.Count(ComMessage_Event_SENT) + recorder.Count(ComMessage_Event_RESENT), 3);
  for (const Event& e : recorder.events)
    if (e.event == ComMessage_Event_TIMEOUT)
    {
      EXPECT_EQ(e.now, 8000u);
    }
}

TEST_F(wComTransportTest, UnAckWithoutTriesIsSentOnceThenFreed)
{
  Recorder recorder;
  ComMessage* message = Queue(ComMessage_Type_UnAck, a, b, 1000, 0, &recorder);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(Drain(10), (std::vector<ComMessage_Type>{ComMessage_Type_UnAck}));
  // An UnAck waits for no answer, so without retries it is finished as soon as it is sent. It can
  // still be read here because it is freed in the Work call that follows.
  EXPECT_EQ(message->state, ComMessage_State_REMOVE);
  wComTransport_Work(&transport, 11);
  EXPECT_EQ(recorder.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_REMOVED}));
  EXPECT_EQ(transport.queue.count, 0);
}

TEST_F(wComTransportTest, UnAckWithTriesIsDoneAfterItsLastTry)
{
  Recorder recorder;
  ASSERT_NE(Queue(ComMessage_Type_UnAck, a, b, 3000, 3, &recorder), nullptr);
  for (uint64_t now = 0; now <= 3100; now += 50)
  {
    wComTransport_Work(&transport, now);
    wComTransport_NextMessage(&transport, &lower, now);
  }
  // 3000 / 3 = 1000 gives sends at 0, 1000 and 2000. As nobody was expected to answer, the end is
  // reported as DONE and not as TIMEOUT.
  EXPECT_EQ(recorder.Kinds(),
            (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESENT,
                                           ComMessage_Event_DONE, ComMessage_Event_REMOVED}));
}

TEST_F(wComTransportTest, ExpiredMessageIsNotSentAndTimesOut)
{
  Recorder recorder;
  ASSERT_NE(Queue(ComMessage_Type_Request, a, b, 500, 0, &recorder), nullptr);
  // The deadline itself already counts as expired: armed at 0 with a time-out of 500, the message
  // may not leave at 500.
  EXPECT_EQ(wComTransport_NextMessage(&transport, &lower, 500), 0);
  // Two steps are made because the first reports the time-out and marks the message, and a later
  // one frees it.
  wComTransport_Work(&transport, 500);
  wComTransport_Work(&transport, 501);
  EXPECT_EQ(recorder.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_TIMEOUT, ComMessage_Event_REMOVED}));
}

TEST_F(wComTransportTest, UnarmedAndSegmentedMessagesAreLeftAlone)
{
  Recorder recorder;
  ComMessage* unarmed = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&transport, ComMessage_Type_Request, 0, &unarmed), 0);
  ComMessage_SetCallback(unarmed, Recorder::Callback, &recorder);
  ComMessage* segmented = Queue(ComMessage_Type_Ack, a, b, 100, 0, &recorder);
  // Set by hand after arming. Such a message has its fate decided elsewhere, so neither sending
  // nor its own time-out of 100 may touch it.
  segmented->state = ComMessage_State_SEGMENTED;
  EXPECT_TRUE(Drain(0).empty());
  // Far beyond every deadline in the queue, yet both messages must survive, the first because it
  // was never armed and so has no running time-out.
  wComTransport_Work(&transport, 100000);
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(transport.queue.count, 2);
}

TEST_F(wComTransportTest, ErrorIsReportedThenRemoved)
{
  Recorder recorder;
  ComMessage* message = Queue(ComMessage_Type_Request, a, b, 1000, 0, &recorder);
  // Set from outside, the way a failing send would leave it. The first step reports ERROR and the
  // second frees the message; it is never sent, so no SENT appears.
  message->state = ComMessage_State_ERROR;
  wComTransport_Work(&transport, 1);
  wComTransport_Work(&transport, 2);
  EXPECT_EQ(recorder.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_ERROR, ComMessage_Event_REMOVED}));
  EXPECT_EQ(transport.queue.count, 0);
}

TEST_F(wComTransportTest, MessageTooLargeForTheLayerBelowIsReportedAsError)
{
  Recorder recorder;
  ComMessage* big = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&transport, ComMessage_Type_Request, 600, &big), 0);
  ComMessage_SetCallback(big, Recorder::Callback, &recorder);
  std::vector<uint8_t> bytes(600, 0x55);
  Buffer_AddBuffer(&big->body, bytes.data(), (uint32_t)bytes.size());
  wComTransport_SendMessage(&transport, big, 1000, 0);
  ComMessage* small = Queue(ComMessage_Type_UnAck, a, b, 1000, 0, nullptr);
  // Drain stops at the first call that gives nothing, so this passes only if NextMessage steps
  // over the big message and returns the small one in the same call. One message that does not fit
  // must not block those behind it.
  EXPECT_EQ(Drain(0), (std::vector<ComMessage_Type>{ComMessage_Type_UnAck}));
  (void)small;
  wComTransport_Work(&transport, 1);
  wComTransport_Work(&transport, 2);
  // All events belong to the big message, as the small one was queued without a recorder. No SENT
  // comes before the ERROR.
  EXPECT_EQ(recorder.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_ERROR, ComMessage_Event_REMOVED}));
}

/* ------------------------------------------------------------ matching */

TEST_F(wComTransportTest, ResponseReachesTheRequestAndIsConfirmed)
{
  Recorder recorder;
  ComMessage* request = Queue(ComMessage_Type_Request, a, b, 8000, 4, &recorder);
  request->sequence = UI32(3);
  request->function = Text("fn");
  ASSERT_EQ(Drain(0).size(), 1u);

  // WCOM as protocol is what asks for a confirmation; the same answer without it gets none, as
  // ResponseWithoutWcomProtoIsNotConfirmed shows.
  Answer(ComMessage_Type_Response, request, ComMessage_ProtoType_WCOM);
  incoming.sequence = UI32(3);
  incoming.function = Text("fn");
  incoming.channel = Text("ch");
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 10), 1);
  ASSERT_EQ(recorder.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(recorder.events.back().replyType, ComMessage_Type_Response);
  // Marked but not yet freed, so the request can still be read for the comparisons below.
  EXPECT_EQ(request->state, ComMessage_State_REMOVE);

  // The confirmation goes back to the responder with the same id.
  ASSERT_EQ(wComTransport_NextMessage(&transport, &lower, 11), 1);
  EXPECT_EQ(lower.type, ComMessage_Type_ConfirmResponse);
  EXPECT_TRUE(Same(lower.id, request->id));
  EXPECT_TRUE(Same(lower.src, a));
  EXPECT_TRUE(Same(lower.dst, b));
  EXPECT_TRUE(Same(lower.sequence, UI32(3)));
  // The channel was set on the response and not on the request, so the confirmation must take its
  // addressing from the response.
  EXPECT_TRUE(Same(lower.channel, Text("ch")));
  EXPECT_EQ(lower.body.length, 0u);
  EXPECT_EQ(lower.timeout, 1000u);

  wComTransport_Work(&transport, 12);
  EXPECT_EQ(recorder.events.back().event, ComMessage_Event_REMOVED);
  // Both the answered request and the confirmation are gone: the confirmation is sent once and
  // waits for nothing.
  EXPECT_EQ(transport.queue.count, 0);
  // A second copy of the response finds nothing.
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 13), 0);
}

TEST_F(wComTransportTest, ResponseWithoutWcomProtoIsNotConfirmed)
{
  Recorder recorder;
  ComMessage* request = Queue(ComMessage_Type_ServiceRequest, a, b, 1000, 0, &recorder);
  Drain(0);
  Answer(ComMessage_Type_ServiceResponse, request);
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), 1);
  EXPECT_EQ(recorder.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_TRUE(Drain(2).empty());
}

TEST_F(wComTransportTest, OnlyTheRightAnswerMatches)
{
  const ComValue segment = UI16(7);
  struct Case
  {
    const char* name;
    ComMessage_Type queued;
    ComValue queuedDst;
    ComMessage_Type answer;
    std::function<void(ComMessage&)> spoil;
    bool matches;
  } cases[] = {
    {"exact", ComMessage_Type_Request, b, ComMessage_Type_Response, [](ComMessage&) {}, true},
    {"other id", ComMessage_Type_Request, b, ComMessage_Type_Response, [](ComMessage& m) { m.id = UI16(999); }, false},
    {"not for us", ComMessage_Type_Request, b, ComMessage_Type_Response, [&](ComMessage& m) { m.dst = c; }, false},
    {"wrong responder", ComMessage_Type_Request, b, ComMessage_Type_Response, [&](ComMessage& m) { m.src = c; },
     false},
    {"broadcast takes any responder", ComMessage_Type_Request, None(), ComMessage_Type_Response,
     [&](ComMessage& m) { m.src = c; }, true},
    {"wrong type", ComMessage_Type_Request, b, ComMessage_Type_ServiceResponse, [](ComMessage&) {}, false},
    {"confirm of a response", ComMessage_Type_Response, b, ComMessage_Type_ConfirmResponse, [](ComMessage&) {},
     true},
    {"confirm of an ack", ComMessage_Type_Ack, b, ComMessage_Type_ConfirmAck, [](ComMessage&) {}, true},
    {"confirm of a service response", ComMessage_Type_ServiceResponse, b, ComMessage_Type_ConfirmServiceResponse,
     [](ComMessage&) {}, true},
    {"segment ids equal", ComMessage_Type_SegmentRequest, b, ComMessage_Type_SegmentResponse, [](ComMessage&) {},
     true},
    {"segment ids differ", ComMessage_Type_SegmentRequest, b, ComMessage_Type_SegmentResponse,
     [](ComMessage& m) { m.segment.id = UI16(8); }, false},
    {"segment id missing", ComMessage_Type_SegmentResponse, b, ComMessage_Type_ConfirmSegmentResponse,
     [](ComMessage& m) { ComValue_Clear(&m.segment.id); }, false},
    {"segment confirm", ComMessage_Type_SegmentResponse, b, ComMessage_Type_ConfirmSegmentResponse,
     [](ComMessage&) {}, true},
  };
  // Each round queues one message, builds the perfect answer to it and then lets `spoil` change
  // one thing. The type pairs are fixed: a request takes its response, and a response or an Ack
  // takes its confirmation. Segment messages must also agree on the segment ID, here 7.
  for (const Case& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    Recorder recorder;
    ComMessage* queued = Queue(tc.queued, a, tc.queuedDst, 1000, 0, &recorder);
    queued->segment.id = segment;
    Answer(tc.answer, queued);
    // Needed for the broadcast case, whose queued message has no destination for Answer to turn
    // into a source. It must come before `spoil`, which may replace the source again.
    incoming.src = b;
    tc.spoil(incoming);
    ComMessage* found = nullptr;
    // The lookup returns 0 for a match and 1 for none, while MessageReceived returns 1 for a match
    // and 0 for none.
    EXPECT_EQ(wComTransport_GetRequestMessage(&transport, &incoming, &found), tc.matches ? 0 : 1);
    EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), tc.matches ? 1 : 0);
    // The message was never handed below, so there is no SENT event and the match is the single
    // entry. A message that is still waiting to be sent can already be answered.
    EXPECT_EQ(recorder.events.size(), tc.matches ? 1u : 0u);
    if (tc.matches)
    {
      EXPECT_EQ(found, queued);
      bool confirmation = tc.answer == ComMessage_Type_ConfirmResponse || tc.answer == ComMessage_Type_ConfirmAck ||
                          tc.answer == ComMessage_Type_ConfirmServiceResponse ||
                          tc.answer == ComMessage_Type_ConfirmSegmentResponse;
      EXPECT_EQ(recorder.events[0].event, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE);
    }
    // A fresh transport keeps a message that found no match from being found by the next round.
    // The device table has to be set again afterwards.
    wComTransport_Dispose(&transport);
    wComTransport_Initialize(&transport);
    transport.deviceOps = &s_FakeOps;
  }
}

TEST_F(wComTransportTest, ResponseToNothingOrToARemovedRequestIsDropped)
{
  // `stranger` was never queued, so its answer is well formed but belongs to nothing the transport
  // knows.
  Recorder recorder;
  ComMessage stranger;
  ComMessage_Initialize(&stranger, ComMessage_Type_Request, 0);
  stranger.id = UI16(500);
  stranger.src = a;
  stranger.dst = b;
  Answer(ComMessage_Type_Response, &stranger);
  Above above;
  transport.m_FuncOut = {&above, Above::Next, Above::Received};
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), 0);
  // Answers are never delivered upward.
  EXPECT_TRUE(above.received.empty());

  ComMessage* request = Queue(ComMessage_Type_Request, a, b, 1000, 0, &recorder);
  // Only marks the request, which is why Answer may still read it. A marked request must no longer
  // accept a response, even though it is still in the queue.
  wComTransport_DestroyMessage(&transport, request);
  Answer(ComMessage_Type_Response, request);
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 2), 0);
  EXPECT_EQ(recorder.Count(ComMessage_Event_RESPONSE), 0);
  ComMessage_Dispose(&stranger);
}

TEST_F(wComTransportTest, VerdictsOnAResponse)
{
  struct
  {
    int32_t verdict;
    bool broadcast;
    ComMessage_State want;
    uint64_t wantNextRetry;
  } cases[] = {
    {0, false, ComMessage_State_REMOVE, 2000},  {1, false, ComMessage_State_REMOVE, 2000},
    {2, false, ComMessage_State_WAITING, 2000}, {3, false, ComMessage_State_WAITING, 0},
    {0, true, ComMessage_State_WAITING, 2000},  {1, true, ComMessage_State_REMOVE, 2000},
    {3, true, ComMessage_State_WAITING, 2000},
  };
  // A retry time of 2000 is the untouched schedule, 8000 / 4 counted from 0. Verdict 3 sets it to
  // 0 for a direct request, which stops the resending. For a broadcast it changes nothing, as
  // others may still have to hear the request.
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(testing::Message() << "verdict " << tc.verdict << " broadcast " << tc.broadcast);
    Recorder recorder;
    recorder.verdict = tc.verdict;
    ComMessage* request = Queue(ComMessage_Type_Request, a, tc.broadcast ? None() : b, 8000, 4, &recorder);
    Drain(0);
    Answer(ComMessage_Type_Response, request);
    incoming.src = b;
    EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 5), 1);
    EXPECT_EQ(request->state, tc.want);
    EXPECT_EQ(request->nextRetry, tc.wantNextRetry);
    // Frees the request while its recorder, a local of this round, still exists. For verdicts that
    // already marked it, destroying it again must do no harm.
    wComTransport_DestroyMessage(&transport, request);
    wComTransport_Work(&transport, 6);
  }
}

TEST_F(wComTransportTest, VerdictThreeWaitsForAnotherResponseWithoutResending)
{
  Recorder recorder;
  recorder.verdict = 3;
  ComMessage* request = Queue(ComMessage_Type_Request, a, b, 8000, 4, &recorder);
  Drain(0);
  Answer(ComMessage_Type_Response, request);
  ASSERT_EQ(wComTransport_MessageReceived(&transport, &incoming, 100), 1);
  // The normal schedule would resend at 2000, 4000 and 6000. After verdict 3 none of these may go
  // out, and the deadline at 8000 stays in force.
  for (uint64_t now = 100; now < 8000; now += 100)
  {
    wComTransport_Work(&transport, now);
    EXPECT_TRUE(Drain(now).empty());
  }
  // The same stored answer is delivered a second time; with verdict 0 it now ends the request 100
  // ms before its deadline.
  recorder.verdict = 0;
  ASSERT_EQ(wComTransport_MessageReceived(&transport, &incoming, 7900), 1);
  wComTransport_Work(&transport, 7901);
  EXPECT_EQ(recorder.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_RESPONSE,
                                                             ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}));
}

TEST_F(wComTransportTest, BroadcastCollectsResponsesUntilACallbackSaysEnough)
{
  Recorder recorder;
  ComMessage* request = Queue(ComMessage_Type_Request, a, None(), 5000, 0, &recorder);
  Drain(0);
  const ComValue responders[] = {b, c, Text("D")};
  for (const ComValue& responder : responders)
  {
    Answer(ComMessage_Type_Response, request);
    incoming.src = responder;
    EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 10), 1);
    wComTransport_Work(&transport, 11);
  }
  EXPECT_EQ(recorder.Count(ComMessage_Event_RESPONSE), 3);
  // Verdict 0 would have ended a direct request at the first response. A broadcast cannot know how
  // many will answer, so it stays open until verdict 1 or its deadline.
  EXPECT_EQ(request->state, ComMessage_State_WAITING);
  recorder.verdict = 1;
  Answer(ComMessage_Type_Response, request);
  incoming.src = Text("E");
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 20), 1);
  wComTransport_Work(&transport, 21);
  EXPECT_EQ(recorder.Count(ComMessage_Event_RESPONSE), 4);
  EXPECT_EQ(recorder.events.back().event, ComMessage_Event_REMOVED);
}

TEST_F(wComTransportTest, BroadcastWithoutEnoughEndsAtItsDeadline)
{
  Recorder recorder;
  ComMessage* request = Queue(ComMessage_Type_Request, a, None(), 5000, 0, &recorder);
  Drain(0);
  Answer(ComMessage_Type_Response, request);
  incoming.src = b;
  wComTransport_MessageReceived(&transport, &incoming, 10);
  // One millisecond before the deadline the request must still be open. At 5000 it ends with
  // TIMEOUT even though a response came in, since no callback had said that was enough.
  wComTransport_Work(&transport, 4999);
  EXPECT_EQ(request->state, ComMessage_State_WAITING);
  wComTransport_Work(&transport, 5000);
  wComTransport_Work(&transport, 5001);
  EXPECT_EQ(recorder.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_RESPONSE,
                                                             ComMessage_Event_TIMEOUT, ComMessage_Event_REMOVED}));
}

TEST_F(wComTransportTest, ConfirmationEndsAResponseUnlessSegmented)
{
  Recorder recorder;
  ComMessage received;
  ComMessage_Initialize(&received, ComMessage_Type_ServiceRequest, 0);
  received.id = UI16(31);
  received.src = b;
  received.dst = a;
  ComMessage* response = nullptr;
  ASSERT_EQ(wComTransport_CreateReponseMessage(&transport, 0, &received, &response), 0);
  ComMessage_SetCallback(response, Recorder::Callback, &recorder);
  ASSERT_EQ(wComTransport_SendMessage(&transport, response, 1000, 1), 0);
  EXPECT_EQ(Drain(0), (std::vector<ComMessage_Type>{ComMessage_Type_ServiceResponse}));
  // One try means no retries, yet the response is not finished after sending as an UnAck would be:
  // it stays and waits for its confirmation.
  EXPECT_EQ(response->state, ComMessage_State_WAITING);

  Answer(ComMessage_Type_ConfirmServiceResponse, response);
  incoming.proto = ComMessage_ProtoType_WCOM;
  // In this state the confirmation is reported to the callback but must not end the message. The
  // second delivery, back in WAITING, shows the normal ending.
  response->state = ComMessage_State_SEGMENTED;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 5), 1);
  EXPECT_EQ(response->state, ComMessage_State_SEGMENTED);
  response->state = ComMessage_State_WAITING;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 6), 1);
  EXPECT_EQ(response->state, ComMessage_State_REMOVE);
  // Confirmations are never confirmed.
  EXPECT_TRUE(Drain(7).empty());
  wComTransport_Work(&transport, 8);
  EXPECT_EQ(recorder.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_CONFIRMED,
                                                             ComMessage_Event_CONFIRMED, ComMessage_Event_REMOVED}));
  ComMessage_Dispose(&received);
}

TEST_F(wComTransportTest, ManyRequestsAnsweredOutOfOrderEachFindTheirOwn)
{
  constexpr int count = 250;
  // Held by pointer because each message keeps the address of its recorder. A plain vector of
  // recorders would move them as it grows and leave those addresses stale.
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<ComMessage*> requests;
  for (int i = 0; i < count; i++)
  {
    recorders.push_back(std::make_unique<Recorder>());
    requests.push_back(Queue(ComMessage_Type_Request, a, b, 60000, 3, recorders.back().get()));
    ASSERT_NE(requests.back(), nullptr);
  }
  EXPECT_EQ((int)Drain(0).size(), count);
  std::vector<int> order(count);
  for (int i = 0; i < count; i++)
    order[i] = i;
  // The fixed seed repeats the same order in each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(12345);
  std::shuffle(order.begin(), order.end(), random);
  for (int i : order)
  {
    // All requests share source, destination and type, so the ID alone can lead the answer to its
    // owner. The answers are not WCOM, so no confirmations fill the queue.
    Answer(ComMessage_Type_Response, requests[i]);
    ASSERT_EQ(wComTransport_MessageReceived(&transport, &incoming, 10), 1);
    ASSERT_EQ(recorders[i]->Count(ComMessage_Event_RESPONSE), 1);
  }
  wComTransport_Work(&transport, 11);
  EXPECT_EQ(transport.queue.count, 0);
  for (const auto& recorder : recorders)
  {
    EXPECT_EQ(recorder->Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_RESPONSE,
                                                                ComMessage_Event_REMOVED}));
  }
}

/* ------------------------------------------------------------ queue limit */

TEST_F(wComTransportTest, FullQueueDropsEverythingUnsegmented)
{
  Recorder recorder;
  ComMessage* segmented = nullptr;
  for (int i = 0; i < wComTransport_QueueLimit; i++)
  {
    ComMessage* message = Queue(ComMessage_Type_Request, a, b, 1000, 0, &recorder);
    ASSERT_NE(message, nullptr);
    // Gives the log check below a value to find; the members left unset print as NONE().
    message->function = Text("fn");
    if (i == 10)
      segmented = message;
  }
  // The one message that must survive the overflow, taken from the middle of the queue so that the
  // sweep has to go on past it.
  segmented->state = ComMessage_State_SEGMENTED;
  ComMessage* refused = nullptr;
  // The call that finds the queue full drops the waiting messages but is itself refused with 1,
  // and the output stays null.
  EXPECT_EQ(wComTransport_CreateMessage(&transport, ComMessage_Type_Request, 0, &refused), 1);
  EXPECT_EQ(refused, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Transport queue is full!"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "function: STRING(fn), channel: NONE(), method: NONE()"));
  // Dropped messages are marked and still hold their places, so a second attempt before the next
  // Work is refused as well.
  EXPECT_EQ(wComTransport_CreateReponseMessage(&transport, 0, segmented, &refused), 1);
  wComTransport_Work(&transport, 1);
  // Each dropped message reports REMOVED once. With the segmented one left out, that makes the
  // limit minus one.
  EXPECT_EQ(recorder.Count(ComMessage_Event_REMOVED), wComTransport_QueueLimit - 1);
  EXPECT_EQ(transport.queue.count, 1);
  EXPECT_EQ(transport.queue.first->value, segmented);
  EXPECT_EQ(wComTransport_CreateMessage(&transport, ComMessage_Type_Request, 0, &refused), 0);
}

// Strangers' requests in clear get answers only while few answers wait: the rest of the queue, and
// everything already in it, stays for decrypted requests and the transport's own traffic.
TEST_F(wComTransportTest, AnswersToRequestsInClearTakeOnlyTheirShareOfTheQueue)
{
  Recorder recorder;
  // Stands for the transport's own traffic, which answers to strangers must not push out.
  ComMessage* keepAlive = Queue(ComMessage_Type_Service, a, b, 1000, 0, &recorder);
  ASSERT_NE(keepAlive, nullptr);
  ComMessage request;
  ASSERT_EQ(ComMessage_Initialize(&request, ComMessage_Type_Request, 0), 0);
  request.src = b;
  request.dst = a;
  // The answers count towards the limit as soon as they are created; none of them is ever armed
  // here.
  for (int i = 0; i < wComTransport_PlainAnswerLimit; i++)
  {
    ComMessage* answer = nullptr;
    ASSERT_EQ(wComTransport_CreateReponseMessage(&transport, 0, &request, &answer), 0) << i;
  }
  ComMessage* refused = nullptr;
  // 2 means the share for answers in clear is used up, and 1 means the whole queue is full. Unlike
  // 1, it drops nothing, so the count stays at the limit plus the keep-alive.
  EXPECT_EQ(wComTransport_CreateReponseMessage(&transport, 0, &request, &refused), 2);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(transport.queue.count, wComTransport_PlainAnswerLimit + 1) << "nothing queued was dropped";

  struct
  {
    const char* name;
    uint8_t aes;
    uint8_t rsa;
  } decrypted[] = {{"AES", 1, 0}, {"RSA", 0, 1}};
  // Either flag alone lifts the answer out of the restricted share, although that share is still
  // full.
  for (const auto& c : decrypted)
  {
    request.cryptography.AES_Decrypted = c.aes;
    request.cryptography.RSA_Decrypted = c.rsa;
    ComMessage* answer = nullptr;
    EXPECT_EQ(wComTransport_CreateReponseMessage(&transport, 0, &request, &answer), 0) << c.name;
  }
  ComMessage* own = nullptr;
  EXPECT_EQ(wComTransport_CreateMessage(&transport, ComMessage_Type_Request, 0, &own), 0);
  wComTransport_Work(&transport, 1);
  EXPECT_EQ(recorder.Count(ComMessage_Event_REMOVED), 0);
  EXPECT_EQ(keepAlive->state, ComMessage_State_ENQUEUED);
  ComMessage_Dispose(&request);
}

TEST_F(wComTransportTest, AnswersInClearLeaveAfterEverythingElseThatWaits)
{
  // Each queued message carries its place in the queue as its sequence number.
  auto answer = [&](ComMessage_Type type, uint8_t decrypted, uint8_t place) {
    ComMessage request;
    EXPECT_EQ(ComMessage_Initialize(&request, type, 0), 0);
    request.src = b;
    request.dst = a;
    request.cryptography.AES_Decrypted = decrypted;
    // The answer copies the sequence of its request, so the number set here can be read from
    // `lower` when the answer goes out.
    ComValue_SetUInt8(&request.sequence, place);
    ComMessage* out = nullptr;
    EXPECT_EQ(wComTransport_CreateReponseMessage(&transport, 0, &request, &out), 0);
    if (out != nullptr)
    {
      // The session layer encrypts the answer to a decrypted request before it is queued.
      out->cryptography.AES_Encrypted = decrypted;
      EXPECT_EQ(wComTransport_SendMessage(&transport, out, 1000, 0), 0);
    }
    ComMessage_Dispose(&request);
  };
  // Two strangers' answers first, then a segment's answer (its request came in clear, but it may be
  // a piece of an encrypted one), an encrypted answer and the controller's own request.
  answer(ComMessage_Type_Request, 0, 1);
  answer(ComMessage_Type_ServiceRequest, 0, 2);
  answer(ComMessage_Type_SegmentRequest, 0, 3);
  answer(ComMessage_Type_Request, 1, 4);
  ComMessage* own = Queue(ComMessage_Type_Request, a, b, 1000, 1, nullptr);
  ASSERT_NE(own, nullptr);
  // Set after arming, which works because NextMessage copies the message when it leaves and not
  // when it is queued.
  ComValue_SetUInt8(&own->sequence, 5);

  std::vector<std::string> order;
  while (wComTransport_NextMessage(&transport, &lower, 0) == 1)
    order.push_back(ComValue_ToString(&lower.sequence));
  // 1 and 2 were queued first but are the only plain answers in clear, so they wait until 3, 4 and
  // 5 have left.
  const std::vector<std::string> want = {"UI8(3)", "UI8(4)", "UI8(5)", "UI8(1)", "UI8(2)"};
  EXPECT_EQ(order, want) << "answers in clear go last, in their own order";
}

// A steady stream of other messages (point updates to the cloud) must not starve the answers in
// clear: a new session's opening answers are among them.
TEST_F(wComTransportTest, AnswersInClearHaveATurnInAStreamThatNeverEnds)
{
  ComMessage request;
  ASSERT_EQ(ComMessage_Initialize(&request, ComMessage_Type_Request, 0), 0);
  request.src = b;
  request.dst = a;
  for (uint8_t i = 0; i < 2; i++)
  {
    // From 100 upwards, so that answers cannot be confused with the controller's own messages,
    // which count from 0.
    ComValue_SetUInt8(&request.sequence, (uint8_t)(100 + i));
    ComMessage* out = nullptr;
    ASSERT_EQ(wComTransport_CreateReponseMessage(&transport, 0, &request, &out), 0);
    ASSERT_EQ(wComTransport_SendMessage(&transport, out, 1000, 0), 0);
  }
  ComMessage_Dispose(&request);
  // Twelve of the controller's own messages, without retries, each sent and gone.
  for (uint8_t i = 0; i < 12; i++)
  {
    ComMessage* own = Queue(ComMessage_Type_UnAck, a, b, 1000, 0, nullptr);
    ASSERT_NE(own, nullptr);
    ComValue_SetUInt8(&own->sequence, i);
  }
  std::vector<std::string> order;
  while (wComTransport_NextMessage(&transport, &lower, 0) == 1)
    order.push_back(ComValue_ToString(&lower.sequence));
  // Own messages 0 to 3 leave, then answer 100, then 4 to 7, then answer 101. With no answers
  // left, 8 to 11 follow without a break. The answers were queued first and yet do not lead.
  const std::vector<std::string> want = {"UI8(0)", "UI8(1)",   "UI8(2)", "UI8(3)", "UI8(100)", "UI8(4)", "UI8(5)",
                                         "UI8(6)", "UI8(7)",   "UI8(101)", "UI8(8)", "UI8(9)", "UI8(10)", "UI8(11)"};
  EXPECT_EQ(order, want) << "one answer in clear after every four others";
}

/* ------------------------------------------------------------ callbacks acting on the transport */

TEST_F(wComTransportTest, CallbacksMayDestroyCreateAndFillTheQueue)
{
  Recorder follow;
  Recorder first;
  ComMessage* created = nullptr;
  first.action = [&](ComMessage_Event event, ComMessage* message, ComMessage*, uint64_t) {
    // Destroying the message from its own SENT event must stick: the send in progress may not set
    // it back to WAITING, although four tries were asked for.
    if (event == ComMessage_Event_SENT)
      wComTransport_DestroyMessage(&transport, message);
    if (event == ComMessage_Event_REMOVED)
    {
      // Destroying again and queuing a follow-up while being freed.
      wComTransport_DestroyMessage(&transport, message);
      created = Queue(ComMessage_Type_UnAck, a, b, 1000, 0, &follow);
    }
  };
  ComMessage* message = Queue(ComMessage_Type_Request, a, b, 1000, 4, &first);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(Drain(0).size(), 1u);
  wComTransport_Work(&transport, 1);
  // Exactly one REMOVED, although the message was destroyed once while sending and again while
  // being freed.
  EXPECT_EQ(first.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_REMOVED}));
  ASSERT_NE(created, nullptr);
  // The follow-up queued during the freeing survives that same Work call.
  EXPECT_EQ(transport.queue.count, 1);
  // The freed message is no longer known; destroying it through a stale pointer does nothing.
  wComTransport_DestroyMessage(&transport, message);
  EXPECT_EQ(Drain(2), (std::vector<ComMessage_Type>{ComMessage_Type_UnAck}));
  wComTransport_Work(&transport, 3);
  EXPECT_EQ(follow.Kinds(), (std::vector<ComMessage_Event>{ComMessage_Event_SENT, ComMessage_Event_REMOVED}));
}

// With 3 requests queued, the first time-out callback adds messages until the queue is full, which
// takes the limit minus 3. The next call drops everything, and it and the remaining ones, 8 in
// all, are refused because marked messages keep their places.
TEST_F(wComTransportTest, TimeoutCallbackFillingTheQueueDropsAllSafely)
{
  Recorder flood;
  Recorder recorder;
  recorder.action = [&](ComMessage_Event event, ComMessage*, ComMessage*, uint64_t now) {
    if (event != ComMessage_Event_TIMEOUT)
      return;
    // More than the queue can take: the overflow drops everything, including the reporter.
    for (int i = 0; i < wComTransport_QueueLimit + 5; i++)
    {
      ComMessage* extra = nullptr;
      if (wComTransport_CreateMessage(&transport, ComMessage_Type_UnAck, 8, &extra) == 0)
        ComMessage_SetCallback(extra, Recorder::Callback, &flood);
    }
    // Stepping from inside a callback must not free what the outer walk holds.
    wComTransport_Work(&transport, now);
  };
  for (int i = 0; i < 3; i++)
    Queue(ComMessage_Type_Request, a, b, 100, 0, &recorder);
  // The first step runs the callback with its nested Work; the later steps free what was marked
  // while the outer walk was still using it.
  wComTransport_Work(&transport, 100);
  wComTransport_Work(&transport, 101);
  wComTransport_Work(&transport, 102);
  EXPECT_EQ(transport.queue.count, 0);
  EXPECT_EQ(recorder.Count(ComMessage_Event_REMOVED), 3);
  // Not an exact count, as the aim is that the flood is cleared away along with the three
  // requests.
  EXPECT_GT(flood.Count(ComMessage_Event_REMOVED), 0);
}

TEST_F(wComTransportTest, ResponseCallbackThatDestroysTheRequestIsNotRevived)
{
  Recorder recorder;
  // Verdict 3 asks to keep the request waiting, but the action has destroyed it before the verdict
  // is returned. The transport must look at the state again after the callback and leave REMOVE
  // alone.
  recorder.verdict = 3;
  recorder.action = [&](ComMessage_Event event, ComMessage* message, ComMessage*, uint64_t) {
    if (event == ComMessage_Event_RESPONSE)
      wComTransport_DestroyMessage(&transport, message);
  };
  ComMessage* request = Queue(ComMessage_Type_Request, a, b, 8000, 4, &recorder);
  Drain(0);
  Answer(ComMessage_Type_Response, request, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), 1);
  EXPECT_EQ(request->state, ComMessage_State_REMOVE);
  wComTransport_Work(&transport, 2);
  EXPECT_EQ(recorder.events.back().event, ComMessage_Event_REMOVED);
}

TEST_F(wComTransportTest, RemoveCallbacksSilencesAContext)
{
  Recorder kept;
  Recorder gone;
  ComMessage* message = Queue(ComMessage_Type_Request, a, b, 1000, 0, &kept);
  // A message can hold several callbacks: this one is added beside the one Queue set, which still
  // gets its SENT event below.
  ComMessage_SetCallback(message, Recorder::Callback, &gone);
  // Callbacks are found by their context and taken off the queued messages, so an object that is
  // about to go away can detach itself first.
  wComTransport_RemoveCallbacks(&transport, &gone);
  Drain(0);
  EXPECT_EQ(kept.Count(ComMessage_Event_SENT), 1);
  EXPECT_TRUE(gone.events.empty());
}

/* ------------------------------------------------------------ delivery to devices and upward */

TEST_F(wComTransportTest, DeliveryPicksDevicesByNetworkSourceAndDestination)
{
  const ComValue net1 = UI16(1);
  const ComValue net2 = UI16(2);
  FakeDevice* onNet1 = AddDevice(a, net1);
  FakeDevice* onNet2 = AddDevice(b, net2);
  FakeDevice* anyNet = AddDevice(c, None());
  FakeDevice* anonymous = AddDevice(None(), None());
  struct
  {
    const char* name;
    ComValue network;
    ComValue src;
    ComValue dst;
    std::vector<FakeDevice*> want;
  } cases[] = {
    {"broadcast everywhere", None(), Text("X"), None(), {onNet1, onNet2, anyNet, anonymous}},
    {"broadcast on net 1", net1, Text("X"), None(), {onNet1, anyNet, anonymous}},
    {"to A", None(), Text("X"), a, {onNet1}},
    {"to A on net 2", net2, Text("X"), a, {}},
    {"from A", None(), a, None(), {onNet2, anyNet, anonymous}},
  };
  FakeDevice* all[] = {onNet1, onNet2, anyNet, anonymous};
  // A network that is missing on either side matches. A message with a destination reaches only
  // the device with that ID, and a broadcast skips the device that has the source's ID. On a
  // broadcast, one device taking the message does not keep it from the others.
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    for (FakeDevice* device : all)
      device->received.clear();
    Fresh();
    incoming.type = ComMessage_Type_UnAck;
    incoming.network = tc.network;
    incoming.src = tc.src;
    incoming.dst = tc.dst;
    // -3 tells that nobody took the message; there is no layer above in this test to take it
    // either.
    EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), tc.want.empty() ? -3 : 1);
    for (FakeDevice* device : all)
    {
      bool wanted = std::find(tc.want.begin(), tc.want.end(), device) != tc.want.end();
      EXPECT_EQ(device->received.size(), wanted ? 1u : 0u);
    }
  }
}

TEST_F(wComTransportTest, EveryDeviceReadsTheBodyFromTheSameCursor)
{
  FakeDevice* first = AddDevice(None(), None());
  FakeDevice* second = AddDevice(None(), None());
  first->consumeBody = true;
  second->consumeBody = true;
  Fresh();
  incoming.type = ComMessage_Type_Request;
  Buffer_AddUInt32(&incoming.body, 0x01020304);
  uint8_t skipped = 0;
  // Moves the cursor to 1 before delivery. Both devices read to the end, so the transport has to
  // put the cursor back to 1, and not to 0, before the second device and again before it returns.
  Buffer_ReadUInt8(&incoming.body, &skipped);
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), 1);
  EXPECT_EQ(first->readAddressSeen, (std::vector<uint32_t>{1}));
  EXPECT_EQ(second->readAddressSeen, (std::vector<uint32_t>{1}));
  EXPECT_EQ(Buffer_GetReadAddress(&incoming.body), 1u);
}

TEST_F(wComTransportTest, UpperLayerGetsWhatNoDeviceTakes)
{
  Above above;
  transport.m_FuncOut = {&above, Above::Next, Above::Received};
  FakeDevice* device = AddDevice(None(), None());
  // The device is offered the message and declines, which is what lets it travel on to the layer
  // above.
  device->takeResult = 0;
  Fresh();
  incoming.type = ComMessage_Type_Service;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), 1);
  EXPECT_EQ(above.received, (std::vector<ComMessage_Type>{ComMessage_Type_Service}));
  above.takeResult = 0;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 2), -3);
  device->takeResult = 1;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 3), 1);
  // Still 2, from the first two deliveries: once a device takes the message, the layer above is
  // not asked.
  EXPECT_EQ(above.received.size(), 2u);
}

TEST_F(wComTransportTest, TakenAckIsConfirmedAndAnUntakenOneIsNot)
{
  FakeDevice* device = AddDevice(a, None());
  Fresh();
  incoming.type = ComMessage_Type_Ack;
  incoming.id = UI16(900);
  incoming.src = b;
  incoming.dst = a;
  incoming.sequence = UI32(2);
  incoming.function = Text("fn");
  incoming.segment.id = UI16(4);
  device->takeResult = 0;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), -3);
  // A confirmation would tell the sender that its Ack had arrived, so none may be queued when
  // nobody took it.
  EXPECT_TRUE(Drain(1).empty());

  device->takeResult = 1;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 2), 1);
  ASSERT_EQ(wComTransport_NextMessage(&transport, &lower, 3), 1);
  EXPECT_EQ(lower.type, ComMessage_Type_ConfirmAck);
  EXPECT_TRUE(Same(lower.id, UI16(900)));
  EXPECT_TRUE(Same(lower.src, a));
  EXPECT_TRUE(Same(lower.dst, b));
  EXPECT_TRUE(Same(lower.sequence, UI32(2)));
  EXPECT_TRUE(Same(lower.function, Text("fn")));
  // All else is copied from the Ack, with source and destination swapped, but the segment ID 4 is
  // left out.
  EXPECT_EQ(lower.segment.id.type, ComValue_Type_NONE);
  wComTransport_Work(&transport, 4);
  EXPECT_EQ(transport.queue.count, 0);
}

TEST_F(wComTransportTest, LayerAboveAndDevicesTakeTurns)
{
  Above above;
  transport.m_FuncOut = {&above, Above::Next, Above::Received};
  FakeDevice* first = AddDevice(a, None());
  FakeDevice* second = AddDevice(b, None());
  above.outgoing = {ComMessage_Type_Service, ComMessage_Type_Service};
  first->outgoing = {ComMessage_Type_UnAck};
  second->outgoing = {ComMessage_Type_Ack, ComMessage_Type_Ack};
  std::vector<int32_t> results;
  std::vector<ComMessage_Type> types;
  // Calls 1 and 2 go to the layer above, and call 3 finds it dry. Call 4 asks the first device and
  // call 5 the second, which ends the list. Call 6 is the upper layer's turn again, call 7 passes
  // the empty first device and gets the second's last Ack, call 8 goes above, and call 9 finds
  // both devices empty.
  for (int i = 0; i < 9; i++)
  {
    ComMessage_Reset(&lower);
    int32_t result = wComTransport_NextMessage(&transport, &lower, 1);
    results.push_back(result);
    types.push_back(result == 1 ? lower.type : ComMessage_Type_NONE);
  }
  // The layer above goes first until it runs dry; then the devices from the cursor on, until one
  // gives a message or the list ends and the layer above has its turn again.
  EXPECT_EQ(types, (std::vector<ComMessage_Type>{ComMessage_Type_Service, ComMessage_Type_Service,
                                                 ComMessage_Type_NONE, ComMessage_Type_UnAck, ComMessage_Type_Ack,
                                                 ComMessage_Type_NONE, ComMessage_Type_Ack, ComMessage_Type_NONE,
                                                 ComMessage_Type_NONE}));
  // The layer above was asked in calls 1, 2, 3, 6 and 8, the first device in 4, 7 and 9, and the
  // second in 5, 7 and 9.
  EXPECT_EQ(above.asked, 5);
  EXPECT_EQ(first->asked, 3);
  EXPECT_EQ(second->asked, 3);
  // A queued message comes before either.
  ASSERT_NE(Queue(ComMessage_Type_Request, a, b, 1000, 0, nullptr), nullptr);
  second->outgoing = {ComMessage_Type_Ack};
  ASSERT_EQ(wComTransport_NextMessage(&transport, &lower, 2), 1);
  EXPECT_EQ(lower.type, ComMessage_Type_Request);
}

TEST_F(wComTransportTest, RemovedDeviceIsFreedAtTheNextStep)
{
  FakeDevice* first = AddDevice(a, None());
  FakeDevice* second = AddDevice(b, None());
  wComTransport_Work(&transport, 1);
  EXPECT_EQ(first->worked, 1);
  EXPECT_EQ(second->worked, 1);

  wComDevice* handle = AsDevice(first);
  wComDevice* found = nullptr;
  ComValue none = None();
  EXPECT_EQ(wComTransport_GetDevice(&transport, &a, &none, &found), 0);
  EXPECT_EQ(found, handle);
  // Leave the turn cursor on the device that goes away.
  EXPECT_EQ(wComTransport_NextMessage(&transport, &lower, 1), 0);
  EXPECT_EQ(transport.deviceCursor, handle);
  wComTransport_RemoveDevice(&transport, &handle);
  // The caller's handle is cleared at once, although the device itself lives until the next Work.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(first->disposed, 1);
  // A device marked for removal is offered nothing.
  Fresh();
  incoming.type = ComMessage_Type_UnAck;
  wComTransport_MessageReceived(&transport, &incoming, 2);
  EXPECT_TRUE(first->received.empty());

  wComTransport_Work(&transport, 3);
  EXPECT_EQ(g_FreedDevices, (std::vector<FakeDevice*>{first}));
  EXPECT_EQ(transport.devices.count, 1);
  // The cursor must move on before the device is deleted, or the next turn would ask freed memory.
  EXPECT_EQ(transport.deviceCursor, AsDevice(second));
  EXPECT_EQ(wComTransport_GetDevice(&transport, &a, &none, &found), 1);
  second->outgoing = {ComMessage_Type_UnAck};
  // The cursor already stands on the second device, so its message comes in the very next call.
  EXPECT_EQ(wComTransport_NextMessage(&transport, &lower, 4), 1);
}

TEST_F(wComTransportTest, DeviceCreationNeedsTheDeviceModule)
{
  transport.deviceOps = nullptr;
  wComDevice* device = nullptr;
  ComValue id = a;
  EXPECT_EQ(wComTransport_CreateDevice(&transport, &id, nullptr, &device), -3);
  EXPECT_EQ(device, nullptr);
  // Delivery still reaches the layer above.
  Above above;
  transport.m_FuncOut = {&above, Above::Next, Above::Received};
  Fresh();
  incoming.type = ComMessage_Type_UnAck;
  EXPECT_EQ(wComTransport_MessageReceived(&transport, &incoming, 1), 1);
  EXPECT_EQ(wComTransport_NextMessage(&transport, &lower, 1), 0);
  // Work has to get by without the table too, as there are no devices to step or free.
  wComTransport_Work(&transport, 1);
}

TEST_F(wComTransportTest, DisposeFreesQueuedMessagesAndDevices)
{
  wComTransport* owned = nullptr;
  ASSERT_EQ(wComTransport_InitializePtr(&owned), 0);
  owned->deviceOps = &s_FakeOps;
  ComMessage* message = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(owned, ComMessage_Type_Request, 100, &message), 0);
  // A body size of -1 is accepted as well. `message` is simply overwritten, since the transport
  // owns both messages and frees them when it is disposed.
  ASSERT_EQ(wComTransport_CreateMessage(owned, ComMessage_Type_Request, -1, &message), 0);
  ComValue id = a;
  wComDevice* device = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(owned, &id, nullptr, &device), 0);
  wComTransport_DisposePtr(&owned);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(g_FreedDevices.size(), 1u);
  // The first call set the pointer to null, so a repeated dispose finds nothing to do and must not
  // free again.
  wComTransport_DisposePtr(&owned);
  EXPECT_EQ(wComTransport_InitializePtr(nullptr), -2);
}

} // namespace
