#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Bridge/BridgeInterface.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> s_Lines;

void CaptureLine(VLog_Sink*, const VLog_Record* record)
{
  if (record->tag != nullptr)
    s_Lines.emplace_back(std::string(record->tag) + ": " + std::string(record->message, record->messageLength));
}

VLog_Sink s_Sink = {"test", VLOG_LEVEL_TRC, CaptureLine, nullptr, nullptr};

int CountLines(const std::string& text)
{
  int n = 0;
  for (const std::string& line : s_Lines)
    if (line == text)
      n++;
  return n;
}

// What a layer saw of a message: enough of the header to tell messages apart, and its unread payload.
struct Seen
{
  std::string payload;
  uint8_t hops;
  uint64_t sequence;
  uint8_t sequenceType;
  uint32_t network;
};

Seen Look(ComMessage* message)
{
  Seen seen;
  seen.payload.assign((const char*)Buffer_GetReadPtr(&message->body), message->body.unread);
  seen.hops = message->hops;
  seen.sequenceType = message->sequence.type;
  seen.sequence = message->sequence.value.u64;
  seen.network = message->network.type == ComValue_Type_UI32 ? message->network.value.u32 : 0;
  return seen;
}

// Stand-in for the layer above an interface (the transport behind "BUS").
struct Upper
{
  std::vector<Seen> received;
  std::deque<std::string> toGive; // payloads handed out by next, oldest first
  std::vector<std::string>* order = nullptr; // shared log of next calls across doubles
  std::string label;
  std::function<void(ComMessage*)> onReceived;
  int32_t receivedResult = 1;

  static int32_t Next(void* context, ComMessage* message, uint64_t)
  {
    Upper* self = (Upper*)context;
    if (self->order != nullptr)
      self->order->push_back(self->label);
    if (self->toGive.empty())
      return 0;
    std::string payload = self->toGive.front();
    self->toGive.pop_front();
    ComMessage_Reset(message);
    message->type = ComMessage_Type_Request;
    ComValue_Clear(&message->network);
    message->network.type = ComValue_Type_UI32;
    message->network.value.u32 = 7;
    Buffer_AddBuffer(&message->body, payload.data(), (uint32_t)payload.size());
    return 1;
  }

  static int32_t Received(void* context, ComMessage* message, uint64_t)
  {
    Upper* self = (Upper*)context;
    self->received.push_back(Look(message));
    // A real upper layer reads what it is given; the bus must undo that for the next interface.
    uint8_t scratch[64];
    Buffer_ReadBuffer(&message->body, scratch, message->body.unread < sizeof scratch ? message->body.unread : 64);
    if (self->onReceived)
      self->onReceived(message);
    return self->receivedResult;
  }

  void WireInto(BridgeInterface* interface)
  {
    interface->m_FuncOut.context = this;
    interface->m_FuncOut.next = Next;
    interface->m_FuncOut.received = Received;
  }
};

struct Lower
{
  int32_t maxSize;
  static int32_t GetMaxSize(void* context, ComMessage*) { return ((Lower*)context)->maxSize; }
};

// A message of the kind a network layer hands up: network UI32 7, the given hops, and a body whose
// first two bytes the network layer has already read.
struct Incoming
{
  ComMessage message;
  explicit Incoming(const std::string& payload, uint8_t hops = 0, bool network = true, bool dst = false)
  {
    ComMessage_Initialize(&message, ComMessage_Type_Request, -1);
    if (network)
    {
      message.network.type = ComValue_Type_UI32;
      message.network.value.u32 = 7;
    }
    if (dst)
      ComValue_SetString(&message.dst, "device", 0);
    message.hops = hops;
    Buffer_AddBuffer(&message.body, "HH", 2);
    Buffer_AddBuffer(&message.body, payload.data(), (uint32_t)payload.size());
    Buffer_ForwardRead(&message.body, 2);
  }
  ~Incoming() { ComMessage_Dispose(&message); }
};

std::string Pull(BridgeInterface* interface, int32_t* rc = nullptr)
{
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
  int32_t result = BridgeInterface_NextMessage(interface, &out, 0);
  if (rc != nullptr)
    *rc = result;
  std::string payload = result == 1 ? Look(&out).payload : std::string();
  ComMessage_Dispose(&out);
  return payload;
}

// A bus whose "BUS" interface leads to a stand-in, with two further interfaces as the cloud client
// would create them.
class BridgeTest : public ::testing::Test
{
protected:
  Bridge bus;
  Upper upper;
  BridgeInterface* cloud = nullptr;
  BridgeInterface* other = nullptr;

  void SetUp() override
  {
    VLog_Initialize();
    VLog_AddSink(&s_Sink);
    s_Lines.clear();
    ASSERT_EQ(Bridge_Initialize(&bus, nullptr), 0);
    upper.label = "BUS";
    upper.WireInto(bus.busInterface);
    ASSERT_EQ(Bridge_CreateInterface(&bus, "Cloud", 0, &cloud), 0);
    ASSERT_EQ(Bridge_CreateInterface(&bus, "Other", 0, &other), 0);
  }

  void TearDown() override
  {
    Bridge_DestroyInterface(&bus, &cloud);
    Bridge_DestroyInterface(&bus, &other);
    Bridge_Dispose(&bus);
    VLog_Shutdown();
  }
};

TEST_F(BridgeTest, InitializeNamesTheBusAndWiresTheTransportToIt)
{
  EXPECT_STREQ(bus.name.value.text, "MainBus");
  ASSERT_NE(bus.transport, nullptr);
  EXPECT_EQ(LinkedList_GetFirst(&bus.interfaces), bus.busInterface);
  EXPECT_STREQ(bus.busInterface->name, "BUS");
  EXPECT_EQ(bus.busInterface->busSide, 1);
  EXPECT_EQ(cloud->busSide, 0);
  EXPECT_EQ(cloud->queueLimit, 512);
  EXPECT_EQ(cloud->enabled, 1);
  EXPECT_EQ(bus.transport->m_FuncIn.context, &bus);
  ASSERT_NE(bus.transport->m_FuncIn.getMaxSize, nullptr);

  Bridge named;
  ASSERT_EQ(Bridge_Initialize(&named, "Lab"), 0);
  EXPECT_STREQ(named.name.value.text, "Lab");
  EXPECT_EQ(named.busInterface->m_FuncOut.context, named.transport);
  EXPECT_EQ(named.busInterface->m_FuncOut.next, wComTransport_LayerNext);
  EXPECT_EQ(named.busInterface->m_FuncOut.received, wComTransport_LayerReceived);
  Bridge_Dispose(&named);

  BridgeInterface* unnamed = nullptr;
  ASSERT_EQ(Bridge_CreateInterface(&bus, nullptr, 0, &unnamed), 0);
  EXPECT_STREQ(unnamed->name, "interface");
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"interface\" created on bus"), 1);
  Bridge_DestroyInterface(&bus, &unnamed);
  EXPECT_EQ(unnamed, nullptr);
  EXPECT_EQ(bus.interfaces.count, 3);
}

TEST_F(BridgeTest, MessageFromOneInterfaceReachesEveryOtherWithTheSameUnreadPayload)
{
  Incoming in("payload");
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &in.message, 5), 1);

  // "BUS" hands it straight up in the same call; "Other" queues a copy; "Cloud" gets nothing back.
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0].payload, "payload");
  EXPECT_EQ(cloud->queue.count, 0);
  ASSERT_EQ(other->queue.count, 1);
  EXPECT_EQ(in.message.body.unread, 7u) << "the sender's read cursor is put back";

  int32_t rc = 0;
  EXPECT_EQ(Pull(other, &rc), "payload") << "the copy holds only what was still unread";
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Pull(other, &rc), "");
  EXPECT_EQ(rc, 0);

  // The other way round: from "Other" to "BUS" and "Cloud".
  Incoming back("reply");
  EXPECT_EQ(BridgeInterface_MessageReceived(other, &back.message, 6), 1);
  EXPECT_EQ(upper.received.size(), 2u);
  EXPECT_EQ(cloud->queue.count, 1);
  EXPECT_EQ(other->queue.count, 0);
  EXPECT_EQ(Pull(cloud), "reply");
}

TEST_F(BridgeTest, QueuedCopyCarriesTheHeaderButNotTheSendersCallbacks)
{
  Incoming in("x", 2);
  in.message.type = ComMessage_Type_Response;
  ComValue_SetString(&in.message.function, "Core", 0);
  ComMessage_SetCallback(&in.message, [](void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t) { return 0; },
                         nullptr);
  EXPECT_EQ(Bridge_MessageReceived(&bus, bus.busInterface, &in.message, 0), 1);
  ASSERT_EQ(cloud->queue.count, 1);
  ComMessage* copy = (ComMessage*)Queue_Peek(&cloud->queue);
  EXPECT_EQ(copy->type, ComMessage_Type_Response);
  EXPECT_EQ(copy->hops, 2);
  EXPECT_STREQ(copy->function.value.text, "Core");
  EXPECT_EQ(copy->callbacks[0].callback, nullptr);
  EXPECT_TRUE(upper.received.empty()) << "never back to where it came from";
}

TEST_F(BridgeTest, HopLimitAndDisabledInterface)
{
  struct
  {
    uint8_t hops;
    int32_t want;
  } cases[] = {{0, 1}, {3, 1}, {4, 0}, {5, 0}, {255, 0}};
  for (const auto& c : cases)
  {
    upper.received.clear();
    BridgeInterface_ClearQueue(other);
    s_Lines.clear();
    Incoming in("h", c.hops);
    EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &in.message, 0), c.want) << "hops " << (int)c.hops;
    EXPECT_EQ(upper.received.size(), (size_t)c.want) << "hops " << (int)c.hops;
    EXPECT_EQ(other->queue.count, c.want) << "hops " << (int)c.hops;
    if (c.want == 0)
    {
      EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" message ignored! Hops: " +
                           std::to_string(c.hops)),
                1);
    }
  }

  upper.received.clear();
  BridgeInterface_ClearQueue(other);
  BridgeInterface_SetEnabled(cloud, 0);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" disabled"), 1);
  Incoming in("d");
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &in.message, 0), 0);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" message ignored! Interface disabled."), 1);
  EXPECT_TRUE(upper.received.empty());
  EXPECT_EQ(other->queue.count, 0);

  // A disabled interface neither queues nor hands out what is flooded to it.
  EXPECT_EQ(BridgeInterface_MessageReceived(other, &in.message, 0), 1);
  EXPECT_EQ(cloud->queue.count, 0);
  EXPECT_EQ(upper.received.size(), 1u);
  BridgeInterface_SetEnabled(cloud, 1);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" enabled"), 1);
}

TEST_F(BridgeTest, MessageWithoutNetworkAndDestinationIsDropped)
{
  struct
  {
    bool network;
    bool dst;
    int32_t want;
  } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}, {true, true, 1}};
  for (const auto& c : cases)
  {
    upper.received.clear();
    BridgeInterface_ClearQueue(other);
    Incoming in("n", 0, c.network, c.dst);
    EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &in.message, 0), c.want);
    EXPECT_EQ(upper.received.size(), (size_t)c.want) << c.network << c.dst;
    EXPECT_EQ(other->queue.count, c.want) << c.network << c.dst;
  }
  // The same from the transport's side: nothing for the cloud.
  Incoming local("n", 0, false, false);
  EXPECT_EQ(Bridge_MessageReceived(&bus, bus.busInterface, &local.message, 0), 0);
  EXPECT_EQ(cloud->queue.count, 0);
}

TEST_F(BridgeTest, FullQueueIsEmptiedWithADebugLineBeforeTheNewMessageIsQueued)
{
  for (int i = 0; i < 512; i++)
  {
    Incoming in("m" + std::to_string(i));
    ASSERT_EQ(BridgeInterface_QueueMessage(cloud, &in.message, 0), 1);
  }
  ASSERT_EQ(cloud->queue.count, 512);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" message lost! Queue buffer full! (512 >= 512). "
                       "Clearing queue..."),
            0);

  Incoming last("m512");
  EXPECT_EQ(BridgeInterface_QueueMessage(cloud, &last.message, 0), 1);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" message lost! Queue buffer full! (512 >= 512). "
                       "Clearing queue..."),
            1);
  ASSERT_EQ(cloud->queue.count, 1);
  EXPECT_EQ(Pull(cloud), "m512");
  EXPECT_EQ(cloud->queue.count, 0);
}

TEST_F(BridgeTest, DebugLevelsAddLinesPerMessage)
{
  cloud->debug = 1;
  Incoming in("d");
  BridgeInterface_QueueMessage(cloud, &in.message, 0);
  BridgeInterface_MessageReceived(cloud, &in.message, 0);
  Pull(cloud);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" QueueMessage called. Queue size: 0"), 1);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" MessageReceived called. Hops: 0"), 1);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" NextMessage: Message dequeued. Queue size: 0"), 1);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" NextMessage called. Queue size: 1"), 0);
  cloud->debug = 3;
  BridgeInterface_QueueMessage(cloud, &in.message, 0);
  Pull(cloud);
  EXPECT_EQ(CountLines("BridgeInterface: BridgeInterface \"Cloud\" NextMessage called. Queue size: 1"), 1);
}

TEST_F(BridgeTest, CopyTheLinkCannotHoldIsDroppedAndDoesNotBlockTheQueue)
{
  std::string big(600, 'b');
  Incoming large(big);
  Incoming small("s");
  BridgeInterface_QueueMessage(cloud, &large.message, 0);
  BridgeInterface_QueueMessage(cloud, &small.message, 0);
  int32_t rc = -9;
  EXPECT_EQ(Pull(cloud, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Pull(cloud, &rc), "s");
  EXPECT_EQ(rc, 1);

  BridgeInterface_QueueMessage(cloud, &small.message, 0);
  BridgeInterface_SetEnabled(cloud, 0);
  EXPECT_EQ(Pull(cloud, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cloud->queue.count, 1) << "a disabled interface keeps its queue";
}

TEST_F(BridgeTest, TransportResultComesBackThroughTheBusInterface)
{
  Incoming in("r");
  upper.receivedResult = -3;
  EXPECT_EQ(BridgeInterface_QueueMessage(bus.busInterface, &in.message, 0), -3);
  EXPECT_EQ(bus.busInterface->queue.count, 0);
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &in.message, 0), 1) << "flooding does not look at it";
}

TEST_F(BridgeTest, WorkPullsOneMessagePerStepAndStampsTheSequence)
{
  upper.toGive = {"a", "b"};
  Bridge_Work(&bus, 10);
  ASSERT_EQ(cloud->queue.count, 1);
  ASSERT_EQ(other->queue.count, 1);
  Bridge_Work(&bus, 20);
  ASSERT_EQ(cloud->queue.count, 2);
  Bridge_Work(&bus, 30);
  EXPECT_EQ(cloud->queue.count, 2) << "nothing more to give";
  EXPECT_TRUE(upper.received.empty()) << "not back to the transport";

  ComMessage* first = (ComMessage*)Queue_Pop(&cloud->queue);
  ComMessage* second = (ComMessage*)Queue_Pop(&cloud->queue);
  EXPECT_EQ(Look(first).payload, "a");
  EXPECT_EQ(first->sequence.type, ComValue_Type_UI64);
  EXPECT_EQ(first->sequence.value.u64, 0u);
  EXPECT_EQ(Look(second).payload, "b");
  EXPECT_EQ(second->sequence.value.u64, 1u);
  ComMessage_DisposePtr(&first);
  ComMessage_DisposePtr(&second);
  EXPECT_STREQ(ComValue_ToString(&bus.busInterface->sequence), "UI64(2)");
}

TEST_F(BridgeTest, WorkStepsInterfacesInListOrderAndSkipsDisabledOnes)
{
  std::vector<std::string> order;
  upper.order = &order;
  Upper cloudUpper;
  cloudUpper.label = "Cloud";
  cloudUpper.order = &order;
  cloudUpper.WireInto(cloud);
  Upper otherUpper;
  otherUpper.label = "Other";
  otherUpper.order = &order;
  otherUpper.WireInto(other);

  Bridge_Work(&bus, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"BUS", "Cloud", "Other"}));

  order.clear();
  BridgeInterface_SetEnabled(cloud, 0);
  Bridge_Work(&bus, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"BUS", "Other"}));

  // A message pulled by "Other" reaches "Cloud" and "BUS" straight away through their received.
  BridgeInterface_SetEnabled(cloud, 1);
  otherUpper.toGive = {"o"};
  Bridge_Work(&bus, 0);
  ASSERT_EQ(upper.received.size(), 1u);
  ASSERT_EQ(cloudUpper.received.size(), 1u);
  EXPECT_EQ(cloudUpper.received[0].payload, "o");
  EXPECT_EQ(cloudUpper.received[0].sequence, 0u);
  EXPECT_TRUE(otherUpper.received.empty());
}

TEST_F(BridgeTest, InterfacesDestroyedOrCreatedDuringAPassAreHandledSafely)
{
  // The transport's receive path runs session handlers that may add or remove interfaces.
  BridgeInterface* added = nullptr;
  upper.onReceived = [&](ComMessage*) {
    Bridge_DestroyInterface(&bus, &other);
    if (added == nullptr)
      Bridge_CreateInterface(&bus, "Added", 0, &added);
  };
  Incoming in("p");
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &in.message, 0), 1);
  EXPECT_EQ(other, nullptr);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->queue.count, 0) << "an interface added during a pass joins from the next message";
  EXPECT_EQ(bus.interfaces.count, 3);

  Incoming next("q");
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &next.message, 0), 1);
  EXPECT_EQ(added->queue.count, 1);

  // The interface the message came from disappears mid-flood.
  upper.onReceived = [&](ComMessage*) { Bridge_DestroyInterface(&bus, &cloud); };
  Incoming third("r");
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &third.message, 0), 1);
  EXPECT_EQ(cloud, nullptr);
  EXPECT_EQ(added->queue.count, 2);

  // Removed during a step: the interface after "BUS" in the list is not stepped after it is gone.
  std::vector<std::string> order;
  Upper addedUpper;
  addedUpper.label = "Added";
  addedUpper.order = &order;
  addedUpper.WireInto(added);
  addedUpper.onReceived = [&](ComMessage*) { Bridge_DestroyInterface(&bus, &added); };
  upper.onReceived = nullptr;
  upper.toGive = {"s"};
  Bridge_Work(&bus, 0);
  EXPECT_EQ(added, nullptr);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(bus.interfaces.count, 1);
}

TEST_F(BridgeTest, GetMaxSizeIsTheSmallestAnswerAndReachesTheTransport)
{
  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
  EXPECT_EQ(Bridge_GetMaxSize(&bus, &message), 500);

  Lower network = {480};
  cloud->m_FuncDown.context = &network;
  cloud->m_FuncDown.getMaxSize = Lower::GetMaxSize;
  EXPECT_EQ(BridgeInterface_GetMaxSize(cloud, &message), 480);
  EXPECT_EQ(BridgeInterface_GetMaxSize(other, &message), 500);
  EXPECT_EQ(Bridge_GetMaxSize(&bus, &message), 480);
  EXPECT_EQ(wComTransport_GetMaxSize(bus.transport, &message), 480);

  network.maxSize = 900;
  EXPECT_EQ(Bridge_GetMaxSize(&bus, &message), 500) << "never above what the bus side carries";
  ComMessage_Dispose(&message);
}

TEST_F(BridgeTest, RoutesPickTheFewestHopsThenTheOlderRoute)
{
  Incoming in("r", 2);
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &in.message, nullptr), -1) << "no source";
  ComValue_SetString(&in.message.src, "peer", 0);
  ComValue_SetString(&in.message.dst, "peer", 0);
  in.message.sequence.type = ComValue_Type_UI64;
  in.message.sequence.value.u64 = 5;
  in.message.time = 100;

  BridgeInterface_Route* route = nullptr;
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &in.message, &route), 0);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->hops, 2);
  EXPECT_EQ(route->sequence, 5u);

  in.message.sequence.value.u64 = 4;
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &in.message, &route), 2) << "older sequence";
  in.message.sequence.value.u64 = 6;
  in.message.hops = 1;
  in.message.time = 200;
  EXPECT_EQ(BridgeInterface_SetRoute(cloud, &in.message, &route), 1);
  EXPECT_EQ(route->hops, 1);
  EXPECT_EQ(route->time, 200u);

  in.message.time = 150;
  EXPECT_EQ(BridgeInterface_SetRoute(other, &in.message, nullptr), 0);
  EXPECT_EQ(BridgeInterface_SetRoute(bus.busInterface, &in.message, nullptr), 0);

  BridgeInterface* best = nullptr;
  EXPECT_EQ(Bridge_GetBestInterface(&bus, &in.message, &best), 0);
  EXPECT_EQ(best, other) << "equal hops: the older route; the bus side never counts";

  BridgeInterface_Route* found = nullptr;
  ASSERT_EQ(BridgeInterface_GetRoute(other, &in.message.network, &in.message.src, &found), 0);
  BridgeInterface_RemoveRoute(other, found);
  EXPECT_EQ(Bridge_GetBestInterface(&bus, &in.message, &best), 0);
  EXPECT_EQ(best, cloud);

  ComValue_SetString(&in.message.dst, "stranger", 0);
  EXPECT_EQ(Bridge_GetBestInterface(&bus, &in.message, &best), 1);
  EXPECT_EQ(best, nullptr);
}

TEST_F(BridgeTest, NetworkIdIsCopiedOrCleared)
{
  ComValue id;
  ComValue_Clear(&id);
  ComValue_SetString(&id, "net", 0);
  BridgeInterface_SetNetworkID(cloud, &id);
  EXPECT_EQ(ComValue_Compare(&cloud->networkID, &id), 0);
  BridgeInterface_SetNetworkID(cloud, nullptr);
  EXPECT_EQ(cloud->networkID.type, ComValue_Type_NONE);
  EXPECT_EQ(Bridge_NextMessage(&bus, nullptr, 0), 0);
}

void NoSleep(uint32_t)
{
}

class BridgeHandlerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    VLog_Initialize();
    VLog_AddSink(&s_Sink);
    s_Lines.clear();
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  }
  void TearDown() override
  {
    BridgeHandler_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    VLog_Shutdown();
  }
};

TEST_F(BridgeHandlerTest, InitializeCreatesTheRegistryTaskAndDefaultBusOnce)
{
  EXPECT_EQ(BridgeHandler_GetList(), nullptr);
  ASSERT_EQ(BridgeHandler_Initialize(), 0);
  ASSERT_NE(g_BusHandler, nullptr);
  BridgeHandler* first = g_BusHandler;
  EXPECT_STREQ(g_BusHandler->name.value.text, "MainBus");
  ASSERT_NE(g_BusHandler->task, nullptr);
  EXPECT_STREQ(g_BusHandler->task->name.data, "BridgeHandler");
  ASSERT_NE(g_BusHandler->defaultBus, nullptr);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);

  EXPECT_EQ(BridgeHandler_Initialize(), 1);
  EXPECT_EQ(g_BusHandler, first);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 1);
  EXPECT_EQ(BridgeHandler_GetList()->count, 1);

  Bridge* found = nullptr;
  EXPECT_EQ(BridgeHandler_GetBus("MainBus", &found), 0);
  EXPECT_EQ(found, g_BusHandler->defaultBus);
  EXPECT_EQ(BridgeHandler_GetBus("Lab", &found), 1);
  EXPECT_EQ(found, nullptr);

  Bridge* lab = nullptr;
  EXPECT_EQ(BridgeHandler_GetOrCreateBus("Lab", &lab), 0);
  EXPECT_EQ(BridgeHandler_GetOrCreateBus("Lab", &found), 1);
  EXPECT_EQ(found, lab);
  EXPECT_EQ(BridgeHandler_GetList()->count, 2);
  BridgeHandler_DestroyBus(&lab);
  EXPECT_EQ(lab, nullptr);
  EXPECT_EQ(BridgeHandler_GetList()->count, 1);

  EXPECT_EQ(BridgeHandler_Dispose(), 0);
  EXPECT_EQ(g_BusHandler, nullptr);
  EXPECT_EQ(BridgeHandler_Dispose(), 0);
  EXPECT_EQ(BridgeHandler_GetOrCreateBus("Lab", &found), -3);
}

TEST_F(BridgeHandlerTest, TheTaskStepsTheInterfacesOfEveryBus)
{
  ASSERT_EQ(BridgeHandler_Initialize(), 0);
  Bridge* lab = nullptr;
  ASSERT_EQ(BridgeHandler_GetOrCreateBus("Lab", &lab), 0);

  std::vector<std::string> order;
  Upper mainUpper;
  mainUpper.label = "MainBus";
  mainUpper.order = &order;
  mainUpper.toGive = {"up"};
  mainUpper.WireInto(g_BusHandler->defaultBus->busInterface);
  Upper labUpper;
  labUpper.label = "Lab";
  labUpper.order = &order;
  labUpper.WireInto(lab->busInterface);

  BridgeInterface* cloud = nullptr;
  ASSERT_EQ(Bridge_CreateInterface(g_BusHandler->defaultBus, "Cloud", 0, &cloud), 0);

  uint64_t now = 1000;
  StateMachineWorker_Work(&now);
  EXPECT_EQ(order, (std::vector<std::string>{"MainBus", "Lab"}));
  EXPECT_EQ(cloud->queue.count, 1);
  EXPECT_EQ(Pull(cloud), "up");

  // A bus destroyed by an earlier bus's step in the same pass is not stepped.
  order.clear();
  mainUpper.toGive = {"bye"};
  Upper cloudUpper;
  cloudUpper.onReceived = [&](ComMessage*) { BridgeHandler_DestroyBus(&lab); };
  cloud->m_FuncOut.context = &cloudUpper;
  cloud->m_FuncOut.received = Upper::Received;
  BridgeHandler_Work(now);
  EXPECT_EQ(lab, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"MainBus"}));
  EXPECT_EQ(cloudUpper.received.size(), 1u);
  EXPECT_EQ(BridgeHandler_GetList()->count, 1);
  Bridge_DestroyInterface(g_BusHandler->defaultBus, &cloud);
}

// The real transport behind "BUS": a message a session queues there reaches the cloud's queue with
// the bus's sequence stamp, and one from the cloud reaches the transport in the same call.
TEST_F(BridgeTest, RealTransportBehindTheBusInterface)
{
  bus.busInterface->m_FuncOut.context = bus.transport;
  bus.busInterface->m_FuncOut.next = wComTransport_LayerNext;
  bus.busInterface->m_FuncOut.received = wComTransport_LayerReceived;

  ComMessage* request = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(bus.transport, ComMessage_Type_UnAck, 16, &request), 0);
  request->network.type = ComValue_Type_UI32;
  request->network.value.u32 = 7;
  Buffer_AddBuffer(&request->body, "hello", 5);
  ASSERT_EQ(wComTransport_SendMessage(bus.transport, request, 1000, 0), 0);

  Bridge_Work(&bus, 0);
  ASSERT_EQ(cloud->queue.count, 1);
  ComMessage* copy = (ComMessage*)Queue_Peek(&cloud->queue);
  EXPECT_EQ(copy->type, ComMessage_Type_UnAck);
  EXPECT_EQ(copy->sequence.type, ComValue_Type_UI64);
  EXPECT_EQ(copy->sequence.value.u64, 0u);
  EXPECT_EQ(Pull(cloud), "hello");

  // Nobody on the transport takes it; the bus has still passed it on.
  Incoming in("x");
  EXPECT_EQ(BridgeInterface_MessageReceived(cloud, &in.message, 0), 1);
  EXPECT_EQ(other->queue.count, 2);
}

} // namespace
