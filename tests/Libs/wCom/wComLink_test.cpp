/*
 * Drives wComLink with made-up times and in-memory neighbours and checks the exact bytes and state
 * changes that come out. FakeCarrier sits below the link as its transport; Upper sits above it and
 * hands out or records message bodies. Both are reached through the void* context of static
 * callbacks. A test that uses the fixture's link first calls Open, which initialises and wires it,
 * then queues reads or bodies, steps the link with wComLink_Work or feeds its reader directly, and
 * inspects what the two fakes collected.
 */
#include "Libs/wCom/wComLink.h"

#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/wCom/LinkFrames.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using linkframes::Bytes;
using linkframes::Frame;
using linkframes::Pattern;

static Bytes Cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A byte carrier in memory: reads hand out the queued bytes in pieces, writes take at most a limit.
struct FakeCarrier
{
  std::deque<Bytes> reads; // one entry per read call
  Bytes written;
  std::vector<uint32_t> writeSizes;
  uint32_t writeLimit = 100000;
  // Results are used up from the front, one per call. In the tests 0 means connected, 2 still
  // pending, and a negative value a failure.
  std::deque<int32_t> connectResults; // empty: 0
  int connects = 0;
  int disconnects = 0;

  static int32_t Connect(void* c)
  {
    FakeCarrier* self = (FakeCarrier*)c;
    self->connects++;
    if (self->connectResults.empty())
      return 0;
    int32_t rc = self->connectResults.front();
    self->connectResults.pop_front();
    return rc;
  }
  static int32_t Read(void* c, uint8_t* buffer, uint32_t capacity)
  {
    FakeCarrier* self = (FakeCarrier*)c;
    if (self->reads.empty())
      return 0;
    Bytes& next = self->reads.front();
    // An entry longer than the reader's capacity is handed out in slices: with 10 bytes queued and
    // room for 4, the calls return 4, 4 and 2, and only then is the entry dropped.
    uint32_t n = next.size() < capacity ? (uint32_t)next.size() : capacity;
    std::copy(next.begin(), next.begin() + n, buffer);
    next.erase(next.begin(), next.begin() + n);
    if (next.empty())
      self->reads.pop_front();
    return (int32_t)n;
  }
  static int32_t Write(void* c, const uint8_t* bytes, uint32_t count)
  {
    FakeCarrier* self = (FakeCarrier*)c;
    // A short write: the returned count is what was taken, and the caller has to offer the rest
    // again.
    uint32_t n = count < self->writeLimit ? count : self->writeLimit;
    self->written.insert(self->written.end(), bytes, bytes + n);
    self->writeSizes.push_back(n);
    return (int32_t)n;
  }
  static void Disconnect(void* c)
  {
    ((FakeCarrier*)c)->disconnects++;
  }
};

// The layer above: records what came up, offers queued bodies.
struct Upper
{
  std::vector<Bytes> received;
  std::vector<int32_t> receivedStates;
  std::deque<Bytes> toSend;
  int nextCalls = 0;
  // Pairs of the down flag and the time: 1 when the carrier is lost, 0 when it is up.
  std::vector<std::pair<uint8_t, uint64_t>> states;

  static int32_t Next(void* c, ComMessage* message, uint64_t)
  {
    Upper* self = (Upper*)c;
    self->nextCalls++;
    if (self->toSend.empty())
      return 0;
    // The body leaves the queue as soon as the link asks, so the size of toSend tells whether it
    // has asked yet. An empty body still returns 1 and counts as a message.
    Bytes body = self->toSend.front();
    self->toSend.pop_front();
    if (!body.empty() && Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size()) != 0)
      return 0;
    return 1;
  }
  static int32_t Received(void* c, ComMessage* message, uint64_t)
  {
    Upper* self = (Upper*)c;
    Bytes body(message->body.readPtr, message->body.readPtr + message->body.unread);
    self->received.push_back(body);
    self->receivedStates.push_back(message->state);
    return 1;
  }
  static void State(void* c, uint8_t down, uint64_t now)
  {
    ((Upper*)c)->states.push_back({down, now});
  }
};

// The link holds raw pointers to carrier and upper, so both are members that live as long as the
// link is used.
class wComLinkTest : public testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
  }
  void TearDown() override
  {
    FilesLogCapture_Uninstall();
  }

  // A link on the fake carrier with the upper layer wired; connect operation optional.
  void Open(bool withConnect = true)
  {
    wComLink_Initialize(&link, &carrier, withConnect ? FakeCarrier::Connect : nullptr, FakeCarrier::Read,
                        FakeCarrier::Write, FakeCarrier::Disconnect);
    link.m_FuncOut = {&upper, Upper::Next, Upper::Received};
    link.stateCallback = {&upper, Upper::State};
    link.debug = 1;
  }

  // Counts of heartbeat/RTS/DTR/data frames in what was written.
  std::vector<uint8_t> WrittenKinds()
  {
    std::vector<uint8_t> kinds;
    size_t at = 0;
    const Bytes& w = carrier.written;
    // Hops from header to header, which works only if written starts at a frame boundary. A
    // heartbeat advances by its 5 header bytes, a 30-byte body by 5 + 30 + 2 for the CRC = 37.
    // Fewer than 5 trailing bytes are ignored.
    while (at + 5 <= w.size())
    {
      uint16_t length = (uint16_t)(w[at + 1] << 8 | w[at + 2]);
      kinds.push_back(w[at]);
      at += 5 + (length > 0 ? length + 2u : 0u);
    }
    return kinds;
  }

  // Initialisation reads the monotonic clock; it starts at 0 here like the steps' times.
  FakeClock clock{1700000000000ull, 0};
  FakeCarrier carrier;
  Upper upper;
  wComLink link;
};

TEST_F(wComLinkTest, FramesCarryTheX25ChecksumsOfHeaderAndBody)
{
  // 0x906E is the standard check value of the X.25 CRC over these nine digits, so a wrong crc16
  // shows here before any frame is judged.
  EXPECT_EQ(crc16(0xFFFF, "123456789", 9), 0x906E);

  wComLink_Slot slot = {};
  wComLink_ResetBuffer(&slot);
  ASSERT_EQ(wComLink_PrepareBuffer(&slot, wComLink_Kind_Heartbeat), 0);
  EXPECT_EQ(Bytes(slot.frame, slot.frame + slot.length), (Bytes{0xAA, 0x00, 0x00, 0xBA, 0x61}));

  wComLink_ResetBuffer(&slot);
  Bytes body = Pattern(10);
  // The body goes in 5 bytes from the start, leaving room for the header, and length holds the
  // body size. wComLink_PrepareBuffer then turns length into the frame size: 10 becomes 5 + 10 + 2
  // = 17.
  std::copy(body.begin(), body.end(), slot.frame + 5);
  slot.length = 10;
  ASSERT_EQ(wComLink_PrepareBuffer(&slot, wComLink_Kind_Data), 0);
  EXPECT_EQ(slot.length, 17);
  EXPECT_EQ(Bytes(slot.frame, slot.frame + 5), (Bytes{0xFF, 0x00, 0x0A, 0xAF, 0x65}));
  EXPECT_EQ(Bytes(slot.frame, slot.frame + slot.length), Frame(0xFF, body));
  EXPECT_TRUE(slot.ready);

  slot.length = 501;
  EXPECT_EQ(wComLink_PrepareBuffer(&slot, wComLink_Kind_Data), -2);
}

// What the reader makes of bytes from the wire: the bodies delivered up and the CRC errors counted.
TEST_F(wComLinkTest, ReaderCutsFramesFromAnyStream)
{
  Bytes good = Frame(0xFF, Pattern(10, 3));
  Bytes badHeader = Frame(0xFF, Pattern(4));
  badHeader[4] ^= 0x01;
  Bytes badBody = Frame(0xFF, Pattern(4));
  // Index 6 is the second body byte, so the header still passes and only the body CRC fails.
  badBody[6] ^= 0x80;
  // A header announcing 501 with a right header CRC.
  Bytes tooLong = linkframes::Header(0xFF, 501);

  // In the truncated case the reader has the header and 4 of 10 body bytes. It still expects 8
  // bytes and takes them from the next frame, so the CRC fails once; the 9 bytes left over hold no
  // whole frame and nothing is delivered. A length over 500 is refused at the header instead, and
  // the good frame behind it survives.
  struct Case
  {
    const char* name;
    Bytes stream;
    std::vector<Bytes> want;
    uint32_t crcErrors;
    const char* logLine;
  } cases[] = {
      {"heartbeat only", Frame(0xAA, {}), {}, 0, "RX: HEARTBEAT"},
      {"heartbeat with a body", Frame(0xAA, Pattern(3)), {}, 0, "RX: HEARTBEAT"},
      {"largest body", Frame(0xFF, Pattern(500)), {Pattern(500)}, 0, "PREAMBLE (500) "},
      {"empty data frame", Frame(0xFF, {}), {Bytes{}}, 0, "PREAMBLE (0) "},
      {"garbage before", Cat({Bytes{0x00, 0x13, 0x7F, 0xFE, 0x01}, good}), {Pattern(10, 3)}, 0, nullptr},
      {"two in a row", Cat({good, Frame(0xFF, Pattern(2, 9))}), {Pattern(10, 3), Pattern(2, 9)}, 0, nullptr},
      {"bad header CRC", Cat({badHeader, good}), {Pattern(10, 3)}, 1, "CRCERR"},
      {"bad body CRC", Cat({badBody, good}), {Pattern(10, 3)}, 1, "CRCERR"},
      {"length over 500", Cat({tooLong, good}), {Pattern(10, 3)}, 0, "RX: length 501 > 500"},
      {"truncated then a new frame", Cat({Bytes(good.begin(), good.begin() + 9), good}), {}, 1, "CRCERR"},
      {"RTS and DTR", Cat({Frame(0xAB, {}), Frame(0xAC, {}), good}), {Pattern(10, 3)}, 0, "RX: DTR"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // One byte per read splits every field, 3 cuts across field borders, and 512 queues each
    // stream whole, as the longest is 507 bytes. The outcome must not depend on the cuts.
    for (size_t piece : {(size_t)1, (size_t)3, (size_t)512})
    {
      FilesLoggedLines().clear();
      carrier = FakeCarrier();
      upper = Upper();
      Open(false);
      for (size_t at = 0; at < c.stream.size(); at += piece)
        carrier.reads.push_back(Bytes(c.stream.begin() + at, c.stream.begin() + std::min(at + piece, c.stream.size())));
      uint32_t crcErrors = 0;
      while (!carrier.reads.empty())
      {
        wComLink_ProcessRead(&link, 100);
        crcErrors = link.rx.counters[wComLink_Counter_CRCErrors];
      }
      EXPECT_EQ(upper.received, c.want) << "piece " << piece;
      EXPECT_EQ(crcErrors, c.crcErrors) << "piece " << piece;
      if (c.logLine != nullptr)
      {
        EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, c.logLine)) << "piece " << piece;
      }
      for (int32_t state : upper.receivedStates)
      {
        EXPECT_EQ(state, ComMessage_State_RECEIVED);
      }
    }
  }
}

TEST_F(wComLinkTest, TruncatedFrameIsCompletedByItsLastByte)
{
  Open(false);
  Bytes frame = Frame(0xFF, Pattern(20));
  // All 27 bytes but the last: no frame is reported yet, and the link has to keep these 26 bytes
  // until the next call.
  EXPECT_EQ(wComLink_ProcessBytes(&link, frame.data(), (uint32_t)frame.size() - 1, 0), 0);
  EXPECT_TRUE(upper.received.empty());
  EXPECT_EQ(wComLink_ProcessBytes(&link, &frame.back(), 1, 0), 1);
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], Pattern(20));
}

TEST_F(wComLinkTest, FramesKeepTheCarrierAliveAndSilenceRestartsIt)
{
  Open(true);
  wComLink_Work(&link, 1000);
  ASSERT_TRUE(link.connected);
  EXPECT_EQ(carrier.connects, 1);
  // A peer that only sends heartbeats keeps it up.
  for (uint64_t now = 1000; now <= 20000; now += 500)
  {
    carrier.reads.push_back(Frame(0xAA, {}));
    wComLink_Work(&link, now);
  }
  EXPECT_TRUE(link.connected);
  EXPECT_EQ(carrier.connects, 1);
  EXPECT_EQ(carrier.disconnects, 0);
  EXPECT_TRUE(upper.received.empty());

  // Then silence: 6000 ms after the last frame it goes down and connects again in the same step.
  wComLink_Work(&link, 25999);
  EXPECT_EQ(carrier.disconnects, 0);
  wComLink_Work(&link, 26000);
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_EQ(carrier.connects, 2);
  EXPECT_TRUE(link.connected);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "WCTO!"));
  ASSERT_GE(upper.states.size(), 3u);
  EXPECT_EQ(upper.states[upper.states.size() - 2].first, 1);
  EXPECT_EQ(upper.states.back().first, 0);
}

TEST_F(wComLinkTest, WithoutConnectSilenceReportsDownAndUp)
{
  Open(false); // monotonic clock starts at the real one; drive from its deadline
  uint64_t deadline = link.carrierDeadline;
  wComLink_Work(&link, deadline - 1);
  EXPECT_TRUE(upper.states.empty());
  wComLink_Work(&link, deadline);
  // With no connect operation nothing is reported at the start, so the timeout yields just this
  // pair: down, then up at once.
  ASSERT_EQ(upper.states.size(), 2u);
  EXPECT_EQ(upper.states[0].first, 1);
  EXPECT_EQ(upper.states[1].first, 0);
  EXPECT_TRUE(link.connected);
  EXPECT_EQ(carrier.connects, 0);
}

TEST_F(wComLinkTest, PendingConnectIsRetriedAndFailureWaits)
{
  // 2 leaves the attempt pending, and the next step tries again without a disconnect. -5 ends it:
  // one disconnect, then no new attempt until 300 + 6000 = 6300.
  carrier.connectResults = {2, 2, -5, 0};
  Open(true);
  wComLink_Work(&link, 100);
  wComLink_Work(&link, 200);
  EXPECT_EQ(carrier.connects, 2);
  EXPECT_FALSE(link.connected);
  wComLink_Work(&link, 300); // -5: down for 6000 ms
  EXPECT_EQ(carrier.connects, 3);
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "_wComLink->m_Connect: -5"));
  wComLink_Work(&link, 6299);
  EXPECT_EQ(carrier.connects, 3);
  wComLink_Work(&link, 6300);
  EXPECT_EQ(carrier.connects, 4);
  EXPECT_TRUE(link.connected);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ComCarrier_State_Connected"));
}

TEST_F(wComLinkTest, IdleLinkSendsHeartbeatsAndDataPostponesThem)
{
  Open(true);
  wComLink_Work(&link, 0);
  EXPECT_EQ(WrittenKinds(), (std::vector<uint8_t>{0xAA}));
  for (uint64_t now = 100; now < 1000; now += 100)
    wComLink_Work(&link, now);
  EXPECT_EQ(WrittenKinds().size(), 1u);
  carrier.reads.push_back(Frame(0xAA, {}));
  wComLink_Work(&link, 1000);
  EXPECT_EQ(WrittenKinds(), (std::vector<uint8_t>{0xAA, 0xAA}));

  upper.toSend.push_back(Pattern(30));
  wComLink_Work(&link, 1500);
  EXPECT_EQ(WrittenKinds(), (std::vector<uint8_t>{0xAA, 0xAA, 0xFF}));
  EXPECT_EQ(Bytes(carrier.written.end() - 37, carrier.written.end()), Frame(0xFF, Pattern(30)));
  // Sending counts as activity for the heartbeat: the next one is due 1000 ms after the data.
  wComLink_Work(&link, 2000);
  // Had the data at 1500 not counted, a heartbeat would have gone out here, 1000 ms after the one
  // at 1000.
  EXPECT_EQ(WrittenKinds().size(), 3u);
  wComLink_Work(&link, 2500);
  EXPECT_EQ(WrittenKinds().size(), 4u);
}

TEST_F(wComLinkTest, PartlyWrittenFrameIsFinishedInLaterSteps)
{
  Open(true);
  wComLink_Work(&link, 0); // heartbeat
  carrier.written.clear();
  // The 507-byte frame now needs three writes: 200 + 200 + 107.
  carrier.writeLimit = 200;
  upper.toSend.push_back(Pattern(500));
  int callsBefore = upper.nextCalls;
  wComLink_Work(&link, 100);
  wComLink_Work(&link, 200);
  wComLink_Work(&link, 300);
  EXPECT_EQ(carrier.writeSizes.size(), 4u);
  std::vector<uint32_t> sizes(carrier.writeSizes.begin() + 1, carrier.writeSizes.end());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{200, 200, 107}));
  EXPECT_EQ(carrier.written, Frame(0xFF, Pattern(500)));
  // One call fetched the whole body. The layer above is not asked again while part of the frame
  // still waits; the step at 400 is the first to do so.
  EXPECT_EQ(upper.nextCalls, callsBefore + 1);
  wComLink_Work(&link, 400);
  EXPECT_EQ(upper.nextCalls, callsBefore + 2);

  // A carrier that takes nothing leaves the frame for later.
  carrier.written.clear();
  carrier.writeLimit = 0;
  upper.toSend.push_back(Pattern(5));
  wComLink_Work(&link, 500);
  // ready stays set because the frame has not gone out; the step at 600 sends it from its first
  // byte.
  EXPECT_TRUE(link.tx.ready);
  carrier.writeLimit = 1000;
  wComLink_Work(&link, 600);
  EXPECT_EQ(carrier.written, Frame(0xFF, Pattern(5)));
}

TEST_F(wComLinkTest, HandshakeAfterPeersRTS)
{
  Open(true);
  wComLink_Work(&link, 0);
  carrier.written.clear();
  // The peer asks to send: the link answers DTR and is in handshake mode for good.
  carrier.reads.push_back(Frame(0xAB, {}));
  wComLink_Work(&link, 100);
  EXPECT_TRUE(link.handshake);
  EXPECT_EQ(WrittenKinds(), (std::vector<uint8_t>{0xAC}));

  // With data waiting it asks with an RTS and sends nothing until a DTR comes.
  carrier.written.clear();
  upper.toSend.push_back(Pattern(8));
  wComLink_Work(&link, 200);
  EXPECT_EQ(WrittenKinds(), (std::vector<uint8_t>{0xAB}));
  for (uint64_t now = 300; now < 900; now += 100)
    wComLink_Work(&link, now);
  EXPECT_EQ(WrittenKinds(), (std::vector<uint8_t>{0xAB}));
  // The body stays with the layer above until the DTR arrives; the link does not fetch it in
  // advance.
  EXPECT_EQ(upper.toSend.size(), 1u);
  carrier.reads.push_back(Frame(0xAC, {}));
  wComLink_Work(&link, 900);
  EXPECT_EQ(WrittenKinds(), (std::vector<uint8_t>{0xAB, 0xFF}));
  EXPECT_TRUE(upper.toSend.empty());

  // No heartbeats in handshake mode.
  carrier.written.clear();
  // About 4000 ms of steps, long enough for several heartbeats at the usual 1000 ms spacing.
  for (uint64_t now = 1000; now < 5000; now += 100)
  {
    carrier.reads.push_back(Frame(0xAA, {}));
    wComLink_Work(&link, now);
  }
  for (uint8_t kind : WrittenKinds())
  {
    EXPECT_NE(kind, 0xAA);
  }
}

TEST_F(wComLinkTest, WritesKeepALinkWithoutReceivingAlive)
{
  Open(true);
  // With reading off nothing can arrive, so only the link's own writes push the deadline on. 30000
  // ms cover five timeouts of 6000.
  link.rx.enabled = 0;
  for (uint64_t now = 0; now <= 30000; now += 500)
    wComLink_Work(&link, now);
  EXPECT_EQ(carrier.connects, 1);
  EXPECT_EQ(carrier.disconnects, 0);

  // The link was writing until the step before, so this is no timeout: with both directions off it
  // closes in the next step and does not connect again there.
  link.tx.enabled = 0;
  wComLink_Work(&link, 30500);
  EXPECT_FALSE(link.connected);
  EXPECT_EQ(carrier.disconnects, 1);
}

TEST_F(wComLinkTest, GetMaxSizeAsksTheLayerBelowWhenWired)
{
  Open(false);
  EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 500);
  link.m_FuncIn = {nullptr, [](void*, ComMessage*) -> int32_t { return 200; }};
  EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 200);
  EXPECT_EQ(wComLink_GetMaxSize(nullptr, nullptr), 500);

  wComLink* allocated = nullptr;
  ASSERT_EQ(wComLink_InitializePtr(nullptr, nullptr, FakeCarrier::Read, FakeCarrier::Write, nullptr, &allocated), 0);
  EXPECT_EQ(allocated->maxBodySize, 500);
  // Dispose clears the caller's pointer, so the second call meets null and has to do nothing.
  wComLink_DisposePtr(&allocated);
  EXPECT_EQ(allocated, nullptr);
  wComLink_DisposePtr(&allocated);
}
