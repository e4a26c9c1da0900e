// The cloud log stream end to end: a client on a second wCom stack exchanges keys with the
// controller's, sends its requests on "STRING(VLog)" and receives the "line" messages through the
// encrypted spawn its key exchange made. Time moves only through the clock seam and the passes'
// own time, so pacing and the client time-out are exact.
#include "Libs/VLog/VLog_Sink_WCom.h"

#include "FakeClock.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace corestacks;

namespace
{

const char s_Tag[] = "Test";
constexpr uint64_t s_WallMS = 1700000000000u;
constexpr uint64_t s_StartMS = 5000000u;
// How every line of this file's is formatted at the fake wall time.
const std::string s_Prefix = "{2023-11-14 22:13:20.000}{INF}{Test} ";

// What the logger's other sinks would show: the sink's own log lines land here too.
std::vector<std::string> s_Logged;
void CaptureWrite(VLog_Sink*, const VLog_Record* record)
{
  s_Logged.emplace_back(record->message != nullptr ? record->message : "");
}
VLog_Sink s_Capture = {"capture", 0, CaptureWrite, nullptr, nullptr};

FakeClock* s_Clock = nullptr;
void MoveClock(uint64_t now) { s_Clock->SetMonotonicMS(now); }

class VLogSinkWComTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(MakeKey(&s_ControllerKey));
    ASSERT_TRUE(MakeKey(&s_ClientKey));
  }
  static void TearDownTestSuite()
  {
    DisposeKey(&s_ControllerKey);
    DisposeKey(&s_ClientKey);
  }

  void SetUp() override
  {
    s_Clock = &m_Clock;
    s_Logged.clear();
    VLog_Shutdown();
    VLog_Initialize();
    // The stacks' own chatter below WRN stays out of the ring, so that it holds what the test logs.
    VLog_SetGlobalLevel(VLOG_LEVEL_WRN);
    VLog_SetTagLevel(s_Tag, VLOG_LEVEL_TRC);
    VLog_AddSink(&s_Capture);
    VLog_Sink_WCom_Initialize(VLOG_LEVEL_TRC);
    ASSERT_TRUE(m_Stacks.Start(&s_ControllerKey, &s_ClientKey));
    m_Stacks.clock = MoveClock;
    ASSERT_EQ(VLog_Sink_WCom_Start(), 0);
    ASSERT_EQ(VLog_Sink_WCom_Start(), 1);
  }

  void TearDown() override
  {
    VLog_Sink_WCom_Dispose();
    m_Stacks.Stop();
    VLog_Shutdown();
    s_Clock = nullptr;
  }

  Client* Reader()
  {
    Client* client = m_Stacks.NewClient(m_Now);
    EXPECT_NE(client, nullptr);
    return client;
  }

  // Runs until the client holds `count` lines or `ms` have passed.
  void RunUntil(Client* client, size_t count, uint64_t ms)
  {
    for (uint64_t t = 0; t < ms && client->lines.size() < count; t += 10)
      m_Stacks.Step(m_Now += 10);
  }

  static std::vector<int64_t> Seqs(const Client* client)
  {
    std::vector<int64_t> seqs;
    for (const StreamedLine& line : client->lines)
      seqs.push_back(line.seq);
    return seqs;
  }

  size_t LineFrames() const { return m_Stacks.WireOf("line").size(); }

  static TestKey s_ControllerKey, s_ClientKey;
  FakeClock m_Clock{s_WallMS, s_StartMS};
  uint64_t m_Now = s_StartMS;
  Stacks m_Stacks;
};

TestKey VLogSinkWComTest::s_ControllerKey;
TestKey VLogSinkWComTest::s_ClientKey;

bool Logged(const char* text)
{
  return std::any_of(s_Logged.begin(), s_Logged.end(), [&](const std::string& line) { return line == text; });
}

} // namespace

TEST_F(VLogSinkWComTest, ReadSendsTheHeldLinesInOrderThenEachNewOne)
{
  for (int i = 0; i < 3; i++)
    VLOG_INF(s_Tag, "held %d", i);
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  Answer* answer = m_Stacks.Ask(client, m_Now, "read");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_TRUE(answer->aesDecrypted);
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_EQ(answer->Member("count"), 3);
  EXPECT_EQ(answer->Member("dropped"), 0);
  int64_t first = answer->Member("first");
  EXPECT_EQ(answer->Member("next"), first + 3);
  EXPECT_TRUE(json_is_true(json_object_get(answer->Data(), "streaming")));

  RunUntil(client, 3, 1000);
  VLOG_INF(s_Tag, "new %d", 3);
  VLOG_WRN(s_Tag, "new %d", 4);
  RunUntil(client, 5, 1000);

  ASSERT_EQ(client->lines.size(), 5u);
  const std::string want[] = {s_Prefix + "held 0", s_Prefix + "held 1", s_Prefix + "held 2", s_Prefix + "new 3",
                              "{2023-11-14 22:13:20.000}{WRN}{Test} new 4 ("};
  for (size_t i = 0; i < 5; i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(client->lines[i].seq, first + (int64_t)i);
    EXPECT_EQ(client->lines[i].level, i < 4 ? VLOG_LEVEL_INF : VLOG_LEVEL_WRN);
    EXPECT_TRUE(client->lines[i].aesDecrypted);
    if (i < 4)
      EXPECT_EQ(client->lines[i].line, want[i]);
    else // a warning carries its source place
      EXPECT_EQ(client->lines[i].line.rfind(want[i], 0), 0u) << client->lines[i].line;
  }
  // Sent once each: nothing is repeated while the client keeps listening.
  m_Stacks.Run(m_Now, 500);
  EXPECT_EQ(client->lines.size(), 5u);
}

TEST_F(VLogSinkWComTest, SendsAtMostEightLinesEveryFiftyMilliseconds)
{
  for (int i = 0; i < 100; i++)
    VLOG_INF(s_Tag, "burst %03d", i);
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  size_t before = LineFrames();
  ASSERT_EQ(m_Stacks.Ask(client, m_Now, "read")->Code(), 0);
  RunUntil(client, 100, 3000);
  ASSERT_EQ(client->lines.size(), 100u);

  std::vector<uint64_t> at;
  for (const WireFrame* frame : m_Stacks.WireOf("line"))
    at.push_back(frame->at);
  ASSERT_EQ(at.size() - before, 100u);
  at.erase(at.begin(), at.begin() + (long)before);
  for (size_t i = 8; i < at.size(); i++)
    EXPECT_GE(at[i] - at[i - 8], 50u) << "line " << i;
  // 100 lines are 13 passes of at most 8: the last leaves 12 pump intervals after the first.
  EXPECT_GE(at.back() - at.front(), 600u);
  EXPECT_LE(at.back() - at.front(), 700u);
  for (size_t i = 0; i < client->lines.size(); i++)
    EXPECT_EQ(client->lines[i].seq, client->lines[0].seq + (int64_t)i);
}

TEST_F(VLogSinkWComTest, LongLinesSentInSegmentsKeepTheirPlace)
{
  // Long lines do not fit one frame; the short ones behind them must not overtake them, or the
  // client would see a gap that is no loss.
  // Letters that do not compress, since bodies of 500 bytes and more go compressed.
  uint32_t state = 12345;
  std::string noise;
  for (int i = 0; i < 1000; i++)
    noise += (char)('a' + (state = state * 1103515245u + 12345u) % 26u);
  for (int i = 0; i < 12; i++)
    VLOG_INF(s_Tag, "%02d %s", i, i % 3 == 0 ? noise.c_str() : "short");
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(m_Stacks.Ask(client, m_Now, "read")->Code(), 0);
  RunUntil(client, 12, 5000);
  ASSERT_EQ(client->lines.size(), 12u);
  for (int i = 0; i < 12; i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(client->lines[i].seq, client->lines[0].seq + i);
    EXPECT_EQ(client->lines[i].line.substr(s_Prefix.size(), 2), (i < 10 ? "0" : "") + std::to_string(i));
  }
  EXPECT_EQ(client->lines[0].line, s_Prefix + "00 " + noise);
  EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), 0u);
}

TEST_F(VLogSinkWComTest, LinesEvictedBeforeTheyWereSentShowAsAGapInSeq)
{
  VLOG_INF(s_Tag, "before");
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(m_Stacks.Ask(client, m_Now, "read")->Code(), 0);
  RunUntil(client, 1, 1000);
  ASSERT_EQ(client->lines.size(), 1u);
  int64_t firstSeq = client->lines[0].seq;

  // About 80 KiB at once while the client is behind: the ring keeps the newest 64 KiB.
  std::string filler(200, 'x');
  const int burst = 400;
  for (int i = 0; i < burst; i++)
    VLOG_INF(s_Tag, "fill %03d %s", i, filler.c_str());
  uint32_t dropped = VLog_Sink_WCom_DroppedCount();
  ASSERT_GT(dropped, 0u);
  uint32_t held = VLog_Sink_WCom_Count();
  ASSERT_EQ(held + dropped, (uint32_t)burst + 1);

  RunUntil(client, 1 + held, 10000);
  ASSERT_EQ(client->lines.size(), 1 + held);
  std::vector<int64_t> seqs = Seqs(client);
  // The line already sent, then a jump over exactly the lost ones, then the rest in order.
  EXPECT_EQ(seqs[1], firstSeq + 1 + (int64_t)(dropped - 1));
  for (size_t i = 2; i < seqs.size(); i++)
    EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  EXPECT_EQ(client->lines[1].line, s_Prefix + "fill " + std::to_string(dropped - 1) + " " + filler);
  EXPECT_EQ(client->lines.back().line, s_Prefix + "fill 399 " + filler);

  Answer* status = m_Stacks.Ask(client, m_Now, "status");
  EXPECT_EQ(status->Member("dropped"), (int64_t)dropped);
  EXPECT_EQ(status->Member("first"), seqs[1]);
}

TEST_F(VLogSinkWComTest, ALineThatCannotBeSentTenTimesIsSkippedAndShowsAsAGap)
{
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(m_Stacks.Ask(client, m_Now, "read")->Code(), 0);
  VLOG_INF(s_Tag, "sent");
  RunUntil(client, 1, 1000);
  ASSERT_EQ(client->lines.size(), 1u);

  // A key the cipher refuses makes every send through the spawn fail, as a broken link would.
  wComSession* spawn = (wComSession*)LinkedList_GetFirst(&VLog_Sink_WCom_Session()->encryptedSpawns);
  ASSERT_NE(spawn, nullptr);
  uint32_t keyLength = spawn->sessionKey.keyLength;
  spawn->sessionKey.keyLength = 7;
  VLOG_INF(s_Tag, "lost");
  // Ten passes of 50 ms try it; the eleventh moves on (to the send errors logged meanwhile).
  m_Stacks.Run(m_Now, 520);
  spawn->sessionKey.keyLength = keyLength;
  EXPECT_GE(VLog_Sink_WCom_DroppedCount(), 1u);
  EXPECT_TRUE(VLog_Sink_WCom_IsStreaming());
  VLOG_INF(s_Tag, "after");
  for (int i = 0; i < 300 && (client->lines.empty() || client->lines.back().line != s_Prefix + "after"); i++)
    m_Stacks.Step(m_Now += 10);
  ASSERT_EQ(client->lines.back().line, s_Prefix + "after");

  std::vector<int64_t> seqs = Seqs(client);
  int64_t missing = 0;
  for (size_t i = 1; i < seqs.size(); i++)
  {
    ASSERT_GT(seqs[i], seqs[i - 1]);
    missing += seqs[i] - seqs[i - 1] - 1;
  }
  for (const StreamedLine& line : client->lines)
    EXPECT_NE(line.line, s_Prefix + "lost");
  EXPECT_EQ(seqs[1], seqs[0] + 2) << "the lost line's number is skipped";
  EXPECT_EQ(missing, (int64_t)VLog_Sink_WCom_DroppedCount());
  EXPECT_EQ(m_Stacks.Ask(client, m_Now, "status")->Member("dropped"), missing);
}

TEST_F(VLogSinkWComTest, StreamStopsThirtySecondsAfterTheClientWentSilent)
{
  VLog_SetTagLevel(g_VLog_Sink_WCom_Tag, VLOG_LEVEL_DBG);
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(m_Stacks.Ask(client, m_Now, "read")->Code(), 0);
  // The answer comes back within the pass that carried the request (10 ms at most after it).
  uint64_t lastRequest = m_Now;
  // The client's encrypted child keeps its key alive on its own; only requests count as a sign of life.
  m_Stacks.Run(m_Now, 29980);
  EXPECT_TRUE(VLog_Sink_WCom_IsStreaming());
  m_Stacks.Run(m_Now, 40);
  EXPECT_FALSE(VLog_Sink_WCom_IsStreaming());
  EXPECT_LE(m_Now, lastRequest + 30020);
  EXPECT_TRUE(Logged("Stream client timed out, streaming stopped"));

  size_t frames = LineFrames();
  VLOG_INF(s_Tag, "unheard");
  m_Stacks.Run(m_Now, 500);
  EXPECT_EQ(LineFrames(), frames);
  // A fresh "read" brings it back, from the oldest line held.
  size_t heard = client->lines.size();
  Answer* again = m_Stacks.Ask(client, m_Now, "read");
  ASSERT_EQ(again->Code(), 0);
  RunUntil(client, heard + (size_t)again->Member("count"), 1000);
  std::vector<std::string> replayed;
  for (size_t i = heard; i < client->lines.size(); i++)
    replayed.push_back(client->lines[i].line);
  EXPECT_NE(std::find(replayed.begin(), replayed.end(), s_Prefix + "unheard"), replayed.end());
}

TEST_F(VLogSinkWComTest, AStatusEveryTwentySecondsKeepsTheStreamGoing)
{
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(m_Stacks.Ask(client, m_Now, "read")->Code(), 0);
  for (int round = 0; round < 4; round++)
  {
    m_Stacks.Run(m_Now, 20000);
    ASSERT_EQ(m_Stacks.Ask(client, m_Now, "status")->Code(), 0) << round;
  }
  EXPECT_TRUE(VLog_Sink_WCom_IsStreaming());
  VLOG_INF(s_Tag, "still heard");
  RunUntil(client, 1, 1000);
  ASSERT_EQ(client->lines.size(), 1u);
  EXPECT_EQ(client->lines[0].line, s_Prefix + "still heard");
}

TEST_F(VLogSinkWComTest, LoadClearStopAndStatus)
{
  VLOG_INF(s_Tag, "a");
  VLOG_INF(s_Tag, "b");
  Client* client = Reader();
  ASSERT_NE(client, nullptr);

  Answer* status = m_Stacks.Ask(client, m_Now, "status");
  EXPECT_EQ(status->Code(), 0);
  EXPECT_EQ(status->Member("count"), 2);
  EXPECT_TRUE(json_is_false(json_object_get(status->Data(), "streaming")));
  int64_t first = status->Member("first");
  EXPECT_EQ(status->Member("next"), first + 2);

  // "load" is "read" by another name.
  Answer* load = m_Stacks.Ask(client, m_Now, "load");
  EXPECT_EQ(load->Code(), 0);
  EXPECT_TRUE(json_is_true(json_object_get(load->Data(), "streaming")));
  RunUntil(client, 2, 1000);
  ASSERT_EQ(client->lines.size(), 2u);
  EXPECT_EQ(client->lines[0].seq, first);

  Answer* clear = m_Stacks.Ask(client, m_Now, "clear");
  EXPECT_EQ(clear->Code(), 0);
  EXPECT_EQ(clear->Member("count"), 0);
  EXPECT_EQ(clear->Member("first"), clear->Member("next"));
  EXPECT_EQ(clear->Member("first"), first + 2);
  EXPECT_EQ(clear->Member("dropped"), 0);
  EXPECT_TRUE(json_is_true(json_object_get(clear->Data(), "streaming")));
  // Numbers go on after a clear; they are never given out twice.
  VLOG_INF(s_Tag, "c");
  RunUntil(client, 3, 1000);
  ASSERT_EQ(client->lines.size(), 3u);
  EXPECT_EQ(client->lines[2].seq, first + 2);

  Answer* stop = m_Stacks.Ask(client, m_Now, "stop");
  EXPECT_EQ(stop->Code(), 0);
  EXPECT_TRUE(json_is_false(json_object_get(stop->Data(), "streaming")));
  EXPECT_EQ(stop->Member("count"), 1);
  VLOG_INF(s_Tag, "d");
  m_Stacks.Run(m_Now, 500);
  EXPECT_EQ(client->lines.size(), 3u);

  Answer* unknown = m_Stacks.Ask(client, m_Now, "frobnicate");
  EXPECT_EQ(unknown->Code(), -1);
  EXPECT_STREQ(json_string_value(unknown->Data()), "Unknown method");

  // Another message type than Request is not answered.
  Answer* unack = m_Stacks.Ask(client, m_Now, "status", ComMessage_Type_UnAck);
  EXPECT_EQ(unack->responses, 0);
}

TEST_F(VLogSinkWComTest, APlainRequestIsRefusedAndGetsNoLines)
{
  VLOG_INF(s_Tag, "secret");
  Client* plain = m_Stacks.NewClient(m_Now, false);
  ASSERT_NE(plain, nullptr);
  for (const char* method : {"read", "status", "clear"})
  {
    SCOPED_TRACE(method);
    Answer* answer = m_Stacks.Ask(plain, m_Now, method);
    ASSERT_EQ(answer->responses, 1);
    EXPECT_EQ(answer->Code(), -1);
    EXPECT_EQ(answer->Data(), nullptr);
  }
  EXPECT_TRUE(Logged("VLog_Sink_WCom: Message not decrypted!"));
  EXPECT_FALSE(VLog_Sink_WCom_IsStreaming());
  EXPECT_EQ(VLog_Sink_WCom_Count(), 1u + 3u) << "the line and the refusals' warnings: the clear did nothing";
  m_Stacks.Run(m_Now, 500);
  EXPECT_TRUE(plain->lines.empty());
  EXPECT_EQ(LineFrames(), 0u);
}

TEST_F(VLogSinkWComTest, LinesLeaveOnlyUnderTheLastReadersKey)
{
  Client* first = Reader();
  Client* second = Reader();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(m_Stacks.Ask(first, m_Now, "read")->Code(), 0);
  VLOG_INF(s_Tag, "to the first");
  RunUntil(first, 1, 1000);
  ASSERT_EQ(first->lines.size(), 1u);
  EXPECT_EQ(ComValue_Compare(&first->lines[0].function, &first->session->encryptedChild->function), 0);

  // A new "read" takes the stream over, from the oldest line held.
  ASSERT_EQ(m_Stacks.Ask(second, m_Now, "read")->Code(), 0);
  VLOG_INF(s_Tag, "to the second");
  RunUntil(second, 2, 1000);
  ASSERT_EQ(second->lines.size(), 2u);
  EXPECT_EQ(second->lines[1].line, s_Prefix + "to the second");
  EXPECT_EQ(ComValue_Compare(&second->lines[1].function, &second->session->encryptedChild->function), 0);
  EXPECT_EQ(first->lines.size(), 1u);

  // Every line went out AES-encrypted: its text is nowhere in clear on the wire.
  std::vector<const WireFrame*> frames = m_Stacks.WireOf("line");
  ASSERT_EQ(frames.size(), 3u);
  for (const WireFrame* frame : frames)
  {
    EXPECT_TRUE(frame->header.cryptography.AES_Encrypted);
    std::string body(frame->body.begin(), frame->body.end());
    EXPECT_EQ(body.find("to the"), std::string::npos);
    EXPECT_EQ(body.find("seq"), std::string::npos);
  }

  // Once the reader's key is released nothing may go out in its place, in clear least of all.
  VLog_SetTagLevel(g_VLog_Sink_WCom_Tag, VLOG_LEVEL_DBG);
  wComSession_SendEncryptRelease(second->session, second->session->encryptedChild);
  m_Stacks.Run(m_Now, 200);
  VLOG_INF(s_Tag, "to nobody");
  m_Stacks.Run(m_Now, 500);
  EXPECT_FALSE(VLog_Sink_WCom_IsStreaming());
  EXPECT_EQ(m_Stacks.WireOf("line").size(), 3u);
  EXPECT_TRUE(Logged("Stream session closed, streaming stopped"));
}

TEST_F(VLogSinkWComTest, BytesThatAreNotUTF8BecomeQuestionMarksAndTheLineStillGoesOut)
{
  struct
  {
    const char* message;
    const char* want;
  } cases[] = {
    {"plain ascii", "plain ascii"},
    {"byte \xFF here", "byte ? here"},
    {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"lone \x80 continuation", "lone ? continuation"},
    {"cut \xE2\x82 three", "cut ?? three"},
    {"cut at the end \xC3", "cut at the end ?"},
    {"overlong \xC0\xAF slash", "overlong ?? slash"},
    {"overlong \xE0\x80\xAF three", "overlong ??? three"},
    {"surrogate \xED\xA0\x80 half", "surrogate ??? half"},
    {"past max \xF4\x90\x80\x80 end", "past max ???? end"},
    {"\xF5\xFE\xFF", "???"},
  };
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(m_Stacks.Ask(client, m_Now, "read")->Code(), 0);
  for (const auto& c : cases)
    VLOG_INF(s_Tag, "%s", c.message);
  // A raw line that the 1151-byte send buffer cuts inside a character.
  std::string raw = std::string(1150, 'r') + "\xC3\xA9" + "tail";
  VLog_Record record = {0, 0, VLOG_LEVEL_INF, nullptr, nullptr, 0, raw.c_str(), (uint16_t)raw.size()};
  VLog_Sink_WCom_Write(&g_VLog_Sink_WCom, &record);

  size_t total = std::size(cases) + 1;
  RunUntil(client, total, 2000);
  ASSERT_EQ(client->lines.size(), total);
  for (size_t i = 0; i < std::size(cases); i++)
  {
    SCOPED_TRACE(cases[i].message);
    EXPECT_EQ(client->lines[i].line, s_Prefix + cases[i].want);
  }
  EXPECT_EQ(client->lines.back().line, std::string(1150, 'r') + "?");
  for (size_t i = 1; i < total; i++)
    EXPECT_EQ(client->lines[i].seq, client->lines[i - 1].seq + 1);
  EXPECT_EQ(VLog_Sink_WCom_DroppedCount(), 0u);
}

// The handler's checks on a request that the two stacks cannot produce.
TEST_F(VLogSinkWComTest, HandlerRefusesWhatItCannotServe)
{
  struct
  {
    const char* name;
    uint8_t aes, rsa;
    bool methodIsText;
    int32_t want;
  } cases[] = {
    {"not decrypted", 0, 0, true, -1},
    // Decrypted under RSA only: no spawn holds a key to send the lines under.
    {"RSA only", 0, 1, true, -1},
    {"method not a text", 1, 0, false, -1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    ComMessage message;
    ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
    message.cryptography.AES_Decrypted = c.aes;
    message.cryptography.RSA_Decrypted = c.rsa;
    if (c.methodIsText)
      message.method = Str("read");
    else
      ComValue_SetUInt8(&message.method, 1);
    json_t* reply = nullptr;
    EXPECT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &message, nullptr, &reply, m_Now), c.want);
    EXPECT_EQ(reply, nullptr);
    EXPECT_FALSE(VLog_Sink_WCom_IsStreaming());
    ComMessage_Dispose(&message);
  }
}

TEST_F(VLogSinkWComTest, RingKeepsWholeFramesWhenLinesWrapItsEnd)
{
  // Lines of many lengths, more than four rings' worth, so frames and their headers straddle the
  // end; the count and sequence numbers stay exact throughout.
  uint32_t written = 0;
  for (int i = 0; i < 3000; i++, written++)
    VLOG_INF(s_Tag, "%0*d", 1 + (i * 37) % 300, i);
  uint32_t held = VLog_Sink_WCom_Count();
  EXPECT_EQ(held + VLog_Sink_WCom_DroppedCount(), written);
  Client* client = Reader();
  ASSERT_NE(client, nullptr);
  Answer* answer = m_Stacks.Ask(client, m_Now, "read");
  EXPECT_EQ(answer->Member("first"), (int64_t)VLog_Sink_WCom_DroppedCount());
  RunUntil(client, held, 60000);
  ASSERT_EQ(client->lines.size(), held);
  for (uint32_t k = 0; k < held; k++)
  {
    int i = (int)(written - held + k);
    char want[400];
    snprintf(want, sizeof want, "%0*d", 1 + (i * 37) % 300, i);
    ASSERT_EQ(client->lines[k].line, s_Prefix + want) << k;
  }
}
