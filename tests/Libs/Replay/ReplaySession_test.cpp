// Streaming sessions as a viewer on a second stack sees them: the load answer with the series
// header, the SetFrame statuses, and the "Frame" and "EndFrame" messages checked byte for byte
// against the payload layout, their pace, their size and the samples they cover; requests that did
// not arrive decrypted, and a viewer that stops sending heartbeats.
#include "tests/Libs/Replay/ReplayFixture.h"

#include "Libs/TimeSeries/TimeSeries.h"

#include <algorithm>
#include <filesystem>
#include <set>

using namespace replaytest;

namespace
{

// Start time, in milliseconds, that most series below use. With the usual interval of 1000, slot k
// covers S0 + k * 1000 to S0 + k * 1000 + 999, so expected times are plain slot arithmetic.
constexpr uint64_t S0 = 1700000000000u;

// Walks a bare frame that has only its point count set, with no session or file behind it, and
// returns the positions in streaming order.
std::vector<uint32_t> Order(uint32_t total)
{
  ReplaySession_Frame frame{};
  frame.totalPoints = total;
  std::vector<uint32_t> out;
  uint32_t position = 0;
  // The cap of total + 2 ends a walk that repeats positions or never finishes, so such an error
  // shows as a wrong list instead of a hang.
  while (out.size() < (size_t)total + 2 && ReplaySession_PeekPosition(&frame, &position) == 1)
  {
    out.push_back(position);
    ReplaySession_TakePosition(&frame);
  }
  return out;
}

// A frame payload: version, count, then pairs of u64 time and a FLOAT in its wire form.
Bytes FloatFrame(uint8_t count, const std::vector<std::pair<uint64_t, float>>& pairs)
{
  // The count is the number of positions the message covers, not the number of pairs: an empty
  // slot is counted but adds no bytes. A message over 255 positions with two stored values is
  // therefore FloatFrame(255, two pairs).
  Bytes out{0x01, count};
  for (const auto& pair : pairs)
  {
    PutBE(out, pair.first, 8);
    out.push_back(0x0A);
    PutFloat(out, pair.second);
  }
  return out;
}

// The (time, value) pairs of FLOAT frames, in the order they came.
std::vector<std::pair<uint64_t, float>> Pairs(const Bytes& body)
{
  std::vector<std::pair<uint64_t, float>> out;
  // A pair takes 13 bytes: 8 of time, 1 type byte and 4 of value. The loop starts after version
  // and count and reads whole pairs only, so a cut tail never causes a read past the end.
  for (size_t at = 2; at + 13 <= body.size(); at += 13)
  {
    uint64_t time = 0;
    for (int i = 0; i < 8; i++)
      time = time << 8 | body[at + i];
    EXPECT_EQ(body[at + 8], 0x0A);
    // The bytes are widened before shifting because a uint8_t promotes to a signed int, where a
    // top byte of 0x80 or more shifted by 24 would not fit.
    uint32_t bits = (uint32_t)body[at + 9] << 24 | (uint32_t)body[at + 10] << 16 | (uint32_t)body[at + 11] << 8 |
                    body[at + 12];
    float value;
    std::memcpy(&value, &bits, 4);
    out.emplace_back(time, value);
  }
  // Catches a trailing partial pair the loop left unread. The body must hold at least 2 bytes, or
  // the unsigned subtraction wraps; the caller asserts that first.
  EXPECT_EQ((body.size() - 2) % 13, 0u);
  return out;
}

} // namespace

// The order is the first position, the last, then the odd multiples of a power of two that halves
// down to 1, leaving out the last position when it comes up again. For 6 points: 0 and 5, step 4
// gives 4, step 2 gives 2, step 1 gives 1 and 3, and 5 is skipped.
TEST(ReplaySessionOrder, EveryPositionOnceCoarseToFine)
{
  struct
  {
    uint32_t total;
    std::vector<uint32_t> want;
  } cases[] = {
    {2, {0, 1}},
    {3, {0, 2, 1}},
    {4, {0, 3, 2, 1}}, // positions 1 and 2 are not left out for 0, 3, 3
    {5, {0, 4, 2, 1, 3}},
    {6, {0, 5, 4, 2, 1, 3}},
    {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
    {17, {0, 16, 8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(Order(c.total), c.want);
  }
  // Runs past 1024 so that totals just below, at and above many powers of two are covered. A list
  // of the right size that sorts to 0 .. total - 1 has neither gaps nor repeats.
  for (uint32_t total = 2; total <= 1100; total++)
  {
    std::vector<uint32_t> order = Order(total);
    ASSERT_EQ(order.size(), total) << total;
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < total; i++)
      ASSERT_EQ(sorted[i], i) << total;
  }
  // The largest frame starts as the others do, without overflowing its steps.
  ReplaySession_Frame frame{};
  // The last position is UINT32_MAX - 1 and the first step 1u << 31. At step 1u << 30 the odd
  // multiples are 1 and 3; the next, 5, no longer fits 32 bits. Only five positions are taken,
  // since the whole walk would be over four billion.
  frame.totalPoints = UINT32_MAX;
  uint32_t position = 0;
  std::vector<uint32_t> first;
  for (int i = 0; i < 5 && ReplaySession_PeekPosition(&frame, &position) == 1; i++)
  {
    first.push_back(position);
    ReplaySession_TakePosition(&frame);
  }
  EXPECT_EQ(first, (std::vector<uint32_t>{0, UINT32_MAX - 1, 1u << 31, 1u << 30, 3u << 30}));
}

TEST_F(ReplayTest, LoadAnswersWithTheSeriesHeader)
{
  SeriesFile series = FloatSeries(S0, 1000, "degC");
  // Eleven values fill slots 0 to 10, which need two blocks. The answer's end comes from the 16
  // slots of the file, not from the last value, nor from the header's end field, which SeriesFile
  // sets equal to the start.
  for (uint64_t k = 0; k < 11; k++)
    series.SetFloat(k, (float)k);
  series.Write();
  Viewer* viewer = NewViewer();
  ASSERT_NE(viewer, nullptr);

  BinaryAnswer* answer = Send(viewer, "load", LoadRequest(series.id));
  ASSERT_EQ(answer->responses, 1);
  EXPECT_TRUE(answer->aesDecrypted);
  Bytes want{0x01, 0x00};
  PutBE(want, S0, 8);
  PutBE(want, S0 + 16000, 8); // two blocks of eight slots
  PutBE(want, 1000, 8);
  want.push_back(0x0A);
  for (char c : std::string("degC"))
    want.push_back((uint8_t)c);
  want.push_back(0);
  EXPECT_EQ(answer->body, want);
  // Version and status are 2 bytes, three 64-bit numbers 24, the type 1 and the closing zero 1,
  // which makes 28; the unit "degC" adds 4.
  EXPECT_EQ(want.size(), 28u + 4u);
  // The session holds a reader reference until it ends.
  EXPECT_EQ(TimeSeriesRegistry_Find(series.id.text, nullptr), 0);
}

TEST_F(ReplayTest, MissingOrUnreadableLoadsAreAnsweredOrIgnoredAndTheSessionStaysUsable)
{
  SeriesFile series = FloatSeries(S0, 1000, "");
  series.SetFloat(0, 1.0f);
  series.Write();
  Viewer* viewer = NewViewer();
  ASSERT_NE(viewer, nullptr);

  uuid missing;
  uuid_Generate(&missing);
  BinaryAnswer* answer = Send(viewer, "load", LoadRequest(missing));
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->body, (Bytes{0x01, 0xFF}));
  // Looking it up made no file: a viewer cannot litter "TS" with empty series.
  EXPECT_FALSE(std::filesystem::exists(std::string("TS/") + missing.text + ".ts"));
  // Find gives 1 for a series that is not open in the registry and 0 for one that is, so the
  // failed lookup left no entry behind either.
  EXPECT_EQ(TimeSeriesRegistry_Find(missing.text, nullptr), 1);

  // A load without its 16 bytes, or of another version, gets no answer.
  Bytes cut = LoadRequest(series.id);
  // Leaves the version byte and 8 of the 16 id bytes.
  cut.resize(9);
  // With no answer to stop it, Send runs its full 300 steps, 3 s on the fake clock. Both ignored
  // loads together stay far below the session's 60 s heartbeat limit.
  EXPECT_EQ(Send(viewer, "load", cut)->responses, 0);
  EXPECT_EQ(Send(viewer, "load", LoadRequest(series.id, 2))->responses, 0);
  EXPECT_EQ(TimeSeriesRegistry_Find(series.id.text, nullptr), 1);

  answer = Send(viewer, "load", LoadRequest(series.id));
  ASSERT_EQ(answer->responses, 1);
  ASSERT_GE(answer->body.size(), 2u);
  EXPECT_EQ(answer->body[1], 0x00);
}

TEST_F(ReplayTest, SetFrameStatuses)
{
  SeriesFile series = CountingSeries(S0, 1000, 1);
  SeriesFile other = FloatSeries(S0, 1000, "");
  other.Write();
  // Only writes and loads the series; with setFrame false the two zeros are not used. The other
  // series exists on disk but is never loaded in this session, which is what the "not loaded here"
  // case needs.
  Viewer* viewer = Streaming(series, 0, 0, false);
  ASSERT_NE(viewer, nullptr);

  Bytes truncated = SetFrameRequest(series.id, S0, S0 + 5000);
  // A full request is 1 + 16 + 8 + 8 = 33 bytes; 30 are left, so the start is complete and the end
  // has only 5 of its 8 bytes.
  truncated.resize(truncated.size() - 3);
  struct
  {
    const char* name;
    Bytes request;
    uint8_t want;
  } cases[] = {
    {"accepted", SetFrameRequest(series.id, S0, S0 + 5000), 0x00},
    {"version 2", SetFrameRequest(series.id, S0, S0 + 5000, 2), 0xFF},
    {"end before start", SetFrameRequest(series.id, S0 + 5000, S0 + 4999), 0xFF},
    {"end unreadable", truncated, 0xFE},
    {"only the version", Bytes{0x01}, 0xFE},
    {"not loaded here", SetFrameRequest(other.id, S0, S0 + 5000), 0xFE},
    {"end past 64 bits", SetFrameRequest(series.id, UINT64_MAX - 1, UINT64_MAX), 0xFC},
    {"one point: start = end on a boundary", SetFrameRequest(series.id, S0 + 3000, S0 + 3000), 0xFB},
    {"one point inside a slot", SetFrameRequest(series.id, S0 + 3001, S0 + 3999), 0xFB},
    {"two points", SetFrameRequest(series.id, S0 + 3000, S0 + 4000), 0x00},
  };
  // Both times fall back to the start of their slot before points are counted: S0 + 3001 and S0 +
  // 3999 share slot 3, one point, which is refused, while S0 + 3000 and S0 + 4000 give two. The
  // cases share one session, so a refusal must not spoil the requests after it. A frame is
  // accepted even where the series stores no values.
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    BinaryAnswer* answer = Send(viewer, "SetFrame", c.request);
    ASSERT_EQ(answer->responses, 1);
    EXPECT_TRUE(answer->aesDecrypted);
    EXPECT_EQ(answer->body, (Bytes{0x01, c.want}));
  }
}

TEST_F(ReplayTest, AFrameStreamsEverySampleCoarseToFineByteForByte)
{
  SeriesFile series = CountingSeries(S0, 1000, 9, 20.0f, 0.5f);
  Viewer* viewer = Streaming(series, 0, 0, false);
  ASSERT_NE(viewer, nullptr);
  // Drops the traffic of the setup, so the wire checks below see this frame's messages only.
  m_Stacks.wire.clear();
  // Inside the first and the last slot: the frame is whole slots, T = 9.
  BinaryAnswer* answer = Send(viewer, "SetFrame", SetFrameRequest(series.id, S0 + 400, S0 + 8999));
  ASSERT_EQ(answer->body, (Bytes{0x01, 0x00}));
  RunToEndFrame(viewer, 2000);

  std::vector<const Received*> frames = viewer->Of("Frame");
  ASSERT_EQ(frames.size(), 1u);
  std::vector<std::pair<uint64_t, float>> want;
  // The order of the nine-point case above, so the body is checked for order as well as content.
  for (uint64_t k : {0, 8, 4, 2, 6, 1, 3, 5, 7})
    want.emplace_back(S0 + k * 1000, 20.0f + 0.5f * (float)k);
  EXPECT_EQ(frames[0]->body, FloatFrame(9, want));
  EXPECT_EQ(frames[0]->type, ComMessage_Type_UnAck);
  EXPECT_TRUE(frames[0]->aesDecrypted);

  std::vector<const Received*> ends = viewer->Of("EndFrame");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]->body, (Bytes{0x01}));
  EXPECT_EQ(ends[0]->type, ComMessage_Type_UnAck);
  EXPECT_TRUE(ends[0]->aesDecrypted);
  EXPECT_GE(ends[0]->at - frames[0]->at, 100u);
  // On the wire both went under the viewer's key.
  std::vector<const WireFrame*> wire = m_Stacks.WireOf("Frame");
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_TRUE(wire[0]->header.cryptography.AES_Encrypted);
  // The recorded wire bytes must differ from what the viewer's stack decrypted, which the header
  // flag alone would not show.
  EXPECT_NE(wire[0]->body, frames[0]->body);

  // The frame is done: nothing more comes until the next SetFrame.
  Run(1000);
  EXPECT_EQ(viewer->Of("Frame").size(), 1u);
  EXPECT_EQ(viewer->Of("EndFrame").size(), 1u);
}

TEST_F(ReplayTest, AFrameOfIntervalHundredFromTenToThreeHundredTenHasFourPoints)
{
  Viewer* viewer = Streaming(CountingSeries(0, 100, 4), 10, 310);
  ASSERT_NE(viewer, nullptr);
  // 10 falls back to slot 0 and 310 to slot 3, so T = 4 and the order 0, 3, 2, 1 gives the times
  // 0, 300, 200, 100.
  RunToEndFrame(viewer, 2000);
  std::vector<const Received*> frames = viewer->Of("Frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->body, FloatFrame(4, {{0, 0.0f}, {300, 3.0f}, {200, 2.0f}, {100, 1.0f}}));
}

TEST_F(ReplayTest, ALongFrameComesInPacedFramesThatFitOneMessageAndCoverEverySlotOnce)
{
  const uint64_t total = 600;
  SeriesFile series = CountingSeries(S0, 1000, total);
  Viewer* viewer = Streaming(series, 0, 0, false);
  ASSERT_NE(viewer, nullptr);
  m_Stacks.wire.clear();
  ASSERT_EQ(Send(viewer, "SetFrame", SetFrameRequest(series.id, S0, S0 + (total - 1) * 1000))->body,
            (Bytes{0x01, 0x00}));
  RunToEndFrame(viewer, 60000);

  std::vector<const Received*> frames = viewer->Of("Frame");
  // A message counts at most 255 positions, so 600 need at least three.
  ASSERT_GT(frames.size(), 2u);
  std::set<uint64_t> seen;
  std::vector<uint64_t> firstTimes;
  for (size_t i = 0; i < frames.size(); i++)
  {
    SCOPED_TRACE(i);
    const Bytes& body = frames[i]->body;
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body[0], 0x01);
    std::vector<std::pair<uint64_t, float>> pairs = Pairs(body);
    // Holds here because no slot is empty; otherwise the count would exceed the pairs.
    EXPECT_EQ(body[1], pairs.size()); // every slot holds a value
    for (const auto& pair : pairs)
    {
      // The insert reports false for a time already seen, so a slot sent twice fails here, and one
      // left out fails the size check after the loop.
      EXPECT_TRUE(seen.insert(pair.first).second) << pair.first;
      EXPECT_EQ(pair.second, (float)((pair.first - S0) / 1000));
      if (i == 0)
        firstTimes.push_back(pair.first);
    }
    if (i > 0)
    {
      EXPECT_GE(frames[i]->at - frames[i - 1]->at, 100u);
    }
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_EQ(*seen.begin(), S0);
  EXPECT_EQ(*seen.rbegin(), S0 + (total - 1) * 1000);
  // The coarse shape first: the ends, then the midpoints of halving steps below 1024.
  ASSERT_GE(firstTimes.size(), 4u);
  EXPECT_EQ(firstTimes[0], S0);
  // 600 points end at position 599; the largest power of two below that is 512, followed by 256.
  EXPECT_EQ(firstTimes[1], S0 + 599000);
  EXPECT_EQ(firstTimes[2], S0 + 512000);
  EXPECT_EQ(firstTimes[3], S0 + 256000);

  std::vector<const Received*> ends = viewer->Of("EndFrame");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_GE(ends[0]->at - frames.back()->at, 100u);
  // Each went as one message, under the key, never as a segmented transfer.
  std::vector<const WireFrame*> wire = m_Stacks.WireOf("Frame");
  EXPECT_EQ(wire.size(), frames.size());
  for (const WireFrame* frame : wire)
  {
    EXPECT_EQ(frame->header.type, ComMessage_Type_UnAck);
    EXPECT_TRUE(frame->header.cryptography.AES_Encrypted);
    EXPECT_EQ(frame->header.segment.id.type, ComValue_Type_NONE);
  }
}

TEST_F(ReplayTest, EmptySlotsCountAsPositionsAndAFrameTakesAtMost255)
{
  SeriesFile series = FloatSeries(S0, 1000, "");
  series.SetFloat(0, 5.0f);
  series.SetFloat(999, 7.0f);
  Viewer* viewer = Streaming(series, S0, S0 + 999000);
  ASSERT_NE(viewer, nullptr);
  RunToEndFrame(viewer, 5000);

  std::vector<const Received*> frames = viewer->Of("Frame");
  // The 1000 positions split into 255 + 255 + 255 + 235. Slots 0 and 999 are the first two in the
  // order, so both stored values travel in the first message.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]->body, FloatFrame(255, {{S0, 5.0f}, {S0 + 999000, 7.0f}}));
  uint32_t positions = 0;
  for (size_t i = 0; i < frames.size(); i++)
  {
    positions += frames[i]->body[1];
    if (i > 0)
    {
      EXPECT_EQ(frames[i]->body.size(), 2u); // positions only, no stored value among them
      EXPECT_EQ(frames[i]->at - frames[i - 1]->at, 100u);
    }
  }
  EXPECT_EQ(frames[1]->body[1], 255);
  EXPECT_EQ(positions, 1000u);
  ASSERT_EQ(viewer->Of("EndFrame").size(), 1u);
  EXPECT_EQ(viewer->Of("EndFrame")[0]->at - frames.back()->at, 100u);
}

TEST_F(ReplayTest, AFrameReachingPastAShortSeriesCarriesOnlyItsStoredSlots)
{
  // Three values in one block, the frame from 5 slots before the start to 15 slots after it.
  Viewer* viewer = Streaming(CountingSeries(S0 + 10000, 1000, 3, 1.0f), S0 + 5000, S0 + 25000);
  ASSERT_NE(viewer, nullptr);
  RunToEndFrame(viewer, 2000);

  std::vector<const Received*> frames = viewer->Of("Frame");
  // Position 5 is the first stored slot. The order reaches 6 during step 2, and 5 and 7 only
  // during step 1, so the values arrive as 2, 1, 3. The block's five empty slots and the positions
  // outside the file add to the count alone.
  ASSERT_EQ(frames.size(), 1u);
  // T = 21: positions 5, 6, 7 are the stored slots; order 0, 20, 16, 8, 4, 12, 2, 6, 10, 14, 18, 1, 3, 5, ...
  EXPECT_EQ(frames[0]->body, FloatFrame(21, {{S0 + 11000, 2.0f}, {S0 + 10000, 1.0f}, {S0 + 12000, 3.0f}}));
  EXPECT_EQ(viewer->Of("EndFrame").size(), 1u);
}

TEST_F(ReplayTest, ANewSetFrameReplacesTheFrameStillStreaming)
{
  SeriesFile series = CountingSeries(S0, 1000, 2000);
  Viewer* viewer = Streaming(series, S0, S0 + 1999000);
  ASSERT_NE(viewer, nullptr);
  // Long enough for a first message, too short for the whole frame: 2000 positions need at least
  // eight messages 100 ms apart.
  Run(300);
  ASSERT_FALSE(viewer->Of("Frame").empty());
  viewer->got.clear();
  ASSERT_EQ(Send(viewer, "SetFrame", SetFrameRequest(series.id, S0 + 100000, S0 + 101000))->body,
            (Bytes{0x01, 0x00}));
  RunToEndFrame(viewer, 2000);
  std::vector<const Received*> frames = viewer->Of("Frame");
  ASSERT_FALSE(frames.empty());
  // Messages of the old frame may still arrive before the new request is handled, so only the last
  // one is compared. The single "EndFrame" shows that the replaced frame does not send its own.
  EXPECT_EQ(frames.back()->body, FloatFrame(2, {{S0 + 100000, 100.0f}, {S0 + 101000, 101.0f}}));
  EXPECT_EQ(viewer->Of("EndFrame").size(), 1u);
}

TEST_F(ReplayTest, RequestsThatDidNotArriveDecryptedAreRefused)
{
  SeriesFile series = FloatSeries(S0, 1000, "");
  series.SetFloat(0, 1.0f);
  series.Write();
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  std::string id = NewSession(json);
  ASSERT_FALSE(id.empty());
  Viewer* viewer = Connect(id, false);
  ASSERT_NE(viewer, nullptr);
  ReplaySession* session = OnlySession();
  ASSERT_NE(session, nullptr);
  Run(50);
  // Taken after some steps so that it is already set. It must stay the same below, which proves
  // that the plain "Heartbeat" did not extend the session.
  uint64_t deadline = session->heartbeatDeadline;
  ASSERT_NE(deadline, 0u);

  EXPECT_EQ(Send(viewer, "Heartbeat", {})->responses, 0);
  EXPECT_EQ(Send(viewer, "load", LoadRequest(series.id))->responses, 0);
  EXPECT_EQ(Send(viewer, "SetFrame", SetFrameRequest(series.id, S0, S0 + 5000))->responses, 0);
  // The three unanswered requests take 3 s each, so the session is still well within its 60 s when
  // its state is read.
  Run(500);
  EXPECT_EQ(session->heartbeatDeadline, deadline);
  EXPECT_EQ(session->loaded.count, 0);
  EXPECT_FALSE(session->frame.streaming);
  EXPECT_EQ(TimeSeriesRegistry_Find(series.id.text, nullptr), 1);
  EXPECT_TRUE(viewer->Of("Frame").empty());
}

TEST_F(ReplayTest, HeartbeatsKeepASessionAndItEndsSixtySecondsAfterTheLast)
{
  SeriesFile series = CountingSeries(S0, 1000, 1);
  Viewer* viewer = Streaming(series, 0, 0, false);
  ASSERT_NE(viewer, nullptr);
  ASSERT_EQ(Send(viewer, "load", LoadRequest(series.id))->responses, 1);
  ReplaySession* session = OnlySession();
  ASSERT_NE(session, nullptr);
  // Loading the same series again adds a second entry with its own reference; both must be
  // released when the session ends.
  EXPECT_EQ(session->loaded.count, 2);
  // Kept to compare addresses in the lists after the session has ended; it must not be
  // dereferenced then.
  wComSession* spawned = session->session;

  for (int i = 0; i < 4; i++)
  {
    // Four rounds of 20 s make 80 s, more than a session lasts without heartbeats.
    Run(20000, 100);
    BinaryAnswer* answer = Send(viewer, "Heartbeat", {});
    ASSERT_EQ(answer->responses, 1) << i;
    EXPECT_EQ(answer->body, (Bytes{0x01}));
  }
  Send(viewer, "Heartbeat", {}, ComMessage_Type_UnAck);
  ASSERT_EQ(OnlySession(), session);
  uint64_t deadline = session->heartbeatDeadline;
  // A heartbeat sent as UnAck counts too. Send steps 110 ms after it, so the new deadline is
  // slightly less than 60 s away.
  EXPECT_GE(deadline, m_Now + 59000);

  // The viewer goes away: no more heartbeats.
  while (m_Now + 20 < deadline)
    m_Stacks.Step(m_Now += 10);
  // The clock now stands at most 20 ms before the deadline: the session must still live and hold
  // its series. The 50 ms that follow cross the deadline.
  ASSERT_EQ(OnlySession(), session);
  EXPECT_EQ(TimeSeriesRegistry_Find(series.id.text, nullptr), 0);
  Run(50);
  EXPECT_EQ(g_Replay->sessions.count, 0);
  // Both of its references released, the series closed; its session is no child of the core's.
  EXPECT_EQ(TimeSeriesRegistry_Find(series.id.text, nullptr), 1);
  EXPECT_EQ(LinkedList_IndexOf(&g_VoroCore.coreSession->session->spawnedSessions, spawned), -1);
  EXPECT_EQ(LinkedList_IndexOf(&m_Stacks.controller.device->sessions, spawned), -1);
}

TEST_F(ReplayTest, ASessionWithoutAnyHeartbeatEndsSixtySecondsAfterItsFirstStep)
{
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  std::string id = NewSession(json);
  ASSERT_FALSE(id.empty());
  ReplaySession* session = OnlySession();
  ASSERT_NE(session, nullptr);
  uint64_t deadline = session->heartbeatDeadline;
  ASSERT_NE(deadline, 0u);
  // The 60 s count from the session's first step, which happened while "NewSession" was being
  // answered, so the deadline cannot lie further ahead than this.
  EXPECT_LE(deadline, m_Now + 60000);
  while (m_Now + 20 < deadline)
    m_Stacks.Step(m_Now += 20);
  EXPECT_EQ(OnlySession(), session);
  Run(60);
  EXPECT_EQ(g_Replay->sessions.count, 0);
}

TEST_F(ReplayTest, AFrameAskedForUnderAKeyStopsWhenTheKeyIsReleasedAndNothingLeavesInClear)
{
  SeriesFile series = CountingSeries(S0, 1000, 2000);
  Viewer* viewer = Streaming(series, S0, S0 + 1999000);
  ASSERT_NE(viewer, nullptr);
  Run(300);
  ASSERT_FALSE(viewer->Of("Frame").empty());
  ReplaySession* session = OnlySession();
  ASSERT_NE(session, nullptr);
  // One encrypted child exists on the controller's side; the frame was asked for through it.
  ASSERT_EQ(session->session->encryptedSpawns.count, 1);

  wComSession_SendEncryptRelease(viewer->session, viewer->session->encryptedChild);
  // Gives the release time to reach the controller. Only then is the number of sent messages
  // noted, which must not grow during the next second.
  Run(200);
  EXPECT_EQ(session->session->encryptedSpawns.count, 0);
  EXPECT_FALSE(session->frame.streaming);
  size_t sent = m_Stacks.WireOf("Frame").size();
  Run(1000);
  EXPECT_EQ(m_Stacks.WireOf("Frame").size(), sent);
  for (const WireFrame* frame : m_Stacks.WireOf("Frame"))
    EXPECT_TRUE(frame->header.cryptography.AES_Encrypted);
  // A frame stopped by the loss of its key is dropped without an "EndFrame".
  EXPECT_TRUE(viewer->Of("EndFrame").empty());
}

TEST_F(ReplayTest, AStreamingSessionEndedUnderneathIsForgottenAndItsSeriesReleased)
{
  SeriesFile series = CountingSeries(S0, 1000, 2000);
  Viewer* viewer = Streaming(series, S0, S0 + 1999000);
  ASSERT_NE(viewer, nullptr);
  ReplaySession* session = OnlySession();
  ASSERT_NE(session, nullptr);
  // The device takes the session away (as when the cloud network goes) while it streams.
  wComDevice_DestroySession(m_Stacks.controller.device, session->session);
  // Far shorter than the heartbeat limit, so the cleanup has to come from the lost session and not
  // from the deadline. The session pointer is not used again, since its object is gone by then.
  Run(100);
  EXPECT_EQ(g_Replay->sessions.count, 0);
  EXPECT_EQ(TimeSeriesRegistry_Find(series.id.text, nullptr), 1);
}
