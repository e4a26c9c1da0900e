// The booking block inside a real application, asking the stand-in booking service on loopback over
// the real HTTP client, on scripted clocks: its polling schedule (2 s after load, then every
// UpdateInterval, 10 s steps while a request is out or failed to start), the outputs it drives from
// the replies through a booking's life, the heat codes, bad replies, and a request cut off when the
// block goes away.
#include "Libs/Logics/Blocks/Timing/KTABokning.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"
#include "tests/peers/booking/BookingPeer.h"

#include <chrono>
#include <cmath>
#include <functional>

namespace
{

constexpr uint32_t kDec = 708; // the engine tests' DEC source: "Output" from "Value"
constexpr uint32_t kBooking = 9;
constexpr uint64_t kWallS = 1'700'000'000;
constexpr uint64_t kMonotonicS = 100;
constexpr double kNone = 4294967295.0;
const char kAppId[] = "5e0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
const char kSchedule[] = "0d6f2a44-9b1e-4c3a-8f00-5a7b8c9d0e1f";

std::vector<uint32_t>& PostTimes()
{
  static std::vector<uint32_t> times;
  return times;
}
int32_t s_PostResult = 0;

// Records when each request is started (monotonic seconds), then starts it for real unless told to fail.
int32_t RecordingPost(SimpleHTTPClient_Config* config, const char* body, uint32_t length)
{
  PostTimes().push_back(SystemMonotonic());
  if (s_PostResult != 0)
  {
    SimpleHTTPClient_Config_FreeHeaders(config);
    return s_PostResult;
  }
  return SimpleHTTPClient_POST(config, body, length);
}

void NoSleep(uint32_t)
{
}

class KTABokningTest : public BlockTest
{
protected:
  KTABokningTest() : BlockTest(kMonotonicS * 1000, kWallS * 1000) {}
  void RegisterFamily() override { m_Families.Add({608}, Logics_KTABokning_Register); }
  void SetUp() override
  {
    BlockTest::SetUp();
    if (HasFatalFailure())
      return;
    g_StateMachineWorker_Sleep = NoSleep;
    PostTimes().clear();
    s_PostResult = 0;
    g_Logics_KTABokning_Post = RecordingPost;
    ASSERT_TRUE(m_Peer.Start());
  }
  void TearDown() override
  {
    Logic_Dispose(m_App);
    m_App = nullptr;
    m_Peer.Stop();
    g_Logics_KTABokning_Post = SimpleHTTPClient_POST;
    StateMachineWorker_RestoreSeams();
    BlockTest::TearDown();
  }

  // The constants of a booking block asking the stand-in; extra: more members, with a leading comma.
  std::string Constants(const std::string& extra = "", const std::string& url = "\"api/next\"")
  {
    return "{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(m_Peer.Port()) + ",\"URL\":" + url +
           ",\"UUID\":\"" + kSchedule + "\"" + extra + "}";
  }
  // Sources 1..8 for SetpHigh, SetpLow, SetpClean, Setpoint1..5 (20, 16, 18, 1..5) and the blocks.
  void LoadApp(const std::vector<std::string>& blocks)
  {
    std::vector<std::string> all = {Block(1, kDec, R"({"Value":20})"), Block(2, kDec, R"({"Value":16})"),
                                    Block(3, kDec, R"({"Value":18})")};
    for (uint32_t i = 0; i < 5; i++)
      all.push_back(Block(4 + i, kDec, "{\"Value\":" + std::to_string(i + 1) + "}"));
    all.insert(all.end(), blocks.begin(), blocks.end());
    BlockTest::LoadApp(all, kAppId);
  }
  static std::vector<std::string> AllSetpoints()
  {
    return {Wire("DEC", "SetpHigh", 1, "Output"),  Wire("DEC", "SetpLow", 2, "Output"),
            Wire("DEC", "SetpClean", 3, "Output"), Wire("DEC", "Setpoint1", 4, "Output"),
            Wire("DEC", "Setpoint2", 5, "Output"), Wire("DEC", "Setpoint3", 6, "Output"),
            Wire("DEC", "Setpoint4", 7, "Output"), Wire("DEC", "Setpoint5", 8, "Output")};
  }

  // Pumps the worker, the clocks standing still, until the condition holds; false after 10 s.
  bool RunUntil(const std::function<bool()>& condition)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
    {
      StateMachineWorker_Work();
      if (condition())
        return true;
    }
    return false;
  }
  // Both clocks one second on, and passes until the application has ticked (the worker visits one
  // task per pass, and a request under way is a task too), then a few more so a request just
  // started gets its connection and sends within the same second, as it would in real time.
  void Tick()
  {
    m_Clock.AdvanceMS(1000);
    int32_t before = m_App->tickCounter;
    ASSERT_TRUE(RunUntil([&] { return m_App->tickCounter > before; }));
    for (int i = 0; i < 16; i++)
      StateMachineWorker_Work();
  }
  // A tick whose wall clock reads exactly wallS.
  void TickAt(uint64_t wallS)
  {
    m_Clock.SetWallMS(wallS * 1000 - 1000);
    Tick();
  }
  // Ticks until the block has sent one more request and taken in its reply (or failure), then ticks
  // once more so the outputs show it.
  void Fetch(uint32_t id = kBooking)
  {
    size_t before = PostTimes().size();
    for (int i = 0; i < 400 && PostTimes().size() == before; i++)
      ASSERT_NO_FATAL_FAILURE(Tick());
    ASSERT_GT(PostTimes().size(), before);
    ASSERT_TRUE(RunUntil([&] { return Self(id)->inFlight == 0; }));
    Tick();
  }

  Logics_KTABokning* Self(uint32_t id = kBooking) { return (Logics_KTABokning*)Logic_GetBlock(m_App, id)->instance; }
  double Dec(const char* name, uint32_t id = kBooking) { return BlockTest::Dec(id, name); }
  int Bool(const char* name, uint32_t id = kBooking) { return BlockTest::Bool(id, name); }
  std::string Text(const char* name, uint32_t id = kBooking) { return BlockTest::Text(id, name); }
  uint64_t WallS() const { return m_Clock.WallMS() / 1000; }
  static std::string Booking(uint64_t start, uint64_t end, const std::string& more = "")
  {
    return "{\"success\":0,\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) + more + "}";
  }

  BookingPeer m_Peer;
};

TEST_F(KTABokningTest, AsksTwoSecondsAfterLoadThenEveryInterval)
{
  LoadApp({Block(kBooking, 608, Constants(), AllSetpoints())});
  EXPECT_EQ(Logic_GetBlock(m_App, kBooking)->period, 1);
  // Nothing known yet: no booking, and the times read "none".
  Tick();
  EXPECT_TRUE(PostTimes().empty());
  EXPECT_EQ(Bool("HasBooking"), 0);
  EXPECT_EQ(Dec("TimeToStart"), kNone);
  EXPECT_EQ(Text("NextTitle"), "Ingen bokning");

  Tick();
  ASSERT_EQ(PostTimes(), std::vector<uint32_t>({kMonotonicS + 2}));
  ASSERT_TRUE(RunUntil([&] { return Self()->inFlight == 0; }));
  auto requests = m_Peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/next");
  EXPECT_EQ(requests[0].body, std::string("{\"method\":\"getNext\",\"uuid\":\"") + kSchedule + "\"}");

  // The next one follows UpdateInterval (300 s) later, not before.
  for (int i = 0; i < 299; i++)
    Tick();
  EXPECT_EQ(PostTimes().size(), 1u);
  Tick();
  EXPECT_EQ(PostTimes(), std::vector<uint32_t>({kMonotonicS + 2, kMonotonicS + 302}));
  ASSERT_TRUE(RunUntil([&] { return m_Peer.RequestCount() == 2 && Self()->inFlight == 0; }));
}

TEST_F(KTABokningTest, RequestStillOutPushesTheNextBackTenSeconds)
{
  // An interval shorter than the client's 20 s time-out, so a stalled request is still out when the
  // next is due; a failed request is not retried early.
  LoadApp({Block(kBooking, 608, Constants(",\"UpdateInterval\":15"), AllSetpoints())});
  m_Peer.SetStall(true);
  for (int i = 0; i < 60; i++)
  {
    Tick();
    // The time-out counts from the request's last byte out: let it leave in the second it started.
    ASSERT_TRUE(RunUntil([&] { return m_Peer.RequestCount() == PostTimes().size(); }));
  }
  // 102 out; due at 117 while out: 127; 102 times out at 122; 127 out; due at 142 while out: 152.
  const uint32_t m = kMonotonicS;
  EXPECT_EQ(PostTimes(), std::vector<uint32_t>({m + 2, m + 27, m + 52}));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Logics_KTABokning_PostStatus: HTTP error: "));
  EXPECT_TRUE(RunUntil([&] { return m_Peer.Abandoned() == 2; }));

}

TEST_F(KTABokningTest, FailedStartIsTriedAgainTenSecondsLater)
{
  LoadApp({Block(kBooking, 608, Constants(), AllSetpoints())});
  s_PostResult = -1;
  for (int i = 0; i < 25; i++)
    Tick();
  const uint32_t m = kMonotonicS;
  EXPECT_EQ(PostTimes(), std::vector<uint32_t>({m + 2, m + 12, m + 22}));
  EXPECT_EQ(Self()->inFlight, 0);
  // Once a start succeeds the regular interval takes over.
  s_PostResult = 0;
  Fetch();
  EXPECT_EQ(PostTimes().back(), m + 32);
  EXPECT_EQ(Self()->nextRequest, m + 332);
}

TEST_F(KTABokningTest, ErrorStatusWaitsForTheRegularTime)
{
  LoadApp({Block(kBooking, 608, Constants(",\"UpdateInterval\":30"), AllSetpoints())});
  m_Peer.SetStatus(500);
  Fetch();
  for (int i = 0; i < 40; i++)
    Tick();
  EXPECT_EQ(PostTimes(), std::vector<uint32_t>({kMonotonicS + 2, kMonotonicS + 32}));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Logics_KTABokning_PostStatus: HTTP error: "));
  EXPECT_EQ(Bool("HasBooking"), 0);
}

TEST_F(KTABokningTest, OutputsFollowTheBookingThroughItsLife)
{
  LoadApp({Block(kBooking, 608, Constants(",\"UpdateInterval\":100000"), AllSetpoints())});
  const uint64_t start = kWallS + 7200;
  m_Peer.SetReply(Booking(start, start + 60, ",\"title\":\"Styrelsemöte\",\"heat\":0"));
  Fetch();
  EXPECT_EQ(Text("NextTitle"), "Styrelsemöte");

  struct
  {
    uint64_t wall;
    double setpHigh;
    int hasBooking, active;
    double toStart, toEnd, setpoint;
    const char* info;
    const char* title;
  } cases[] = {
    {start - 90061, 21, 1, 0, 90061, 90121, 21, "Bokad om: 1d 1h 1m 1s", "Styrelsemöte"},
    {start - 3600, 20, 1, 0, 3600, 3660, 20, "Bokad om: 1h 0m 0s", "Styrelsemöte"},
    {start - 61, 22, 1, 0, 61, 121, 22, "Bokad om: 1m 1s", "Styrelsemöte"},
    {start, 22, 1, 0, 0, 60, 22, "Bokad om: 0s", "Styrelsemöte"},
    // Running: the set point chosen before the start stays, whatever SetpHigh does now.
    {start + 1, 25, 1, 1, 0, 59, 22, "Avslutas om 59s", "Styrelsemöte"},
    {start + 60, 25, 1, 1, 0, 0, 22, "Avslutas om 0s", "Styrelsemöte"},
    // Over: back to SetpHigh, no info, and "no booking" in the outputs.
    {start + 61, 19, 0, 0, kNone, kNone, 19, "", "Ingen bokning"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.wall - start);
    SetDec(1, c.setpHigh);
    TickAt(c.wall);
    EXPECT_EQ(Bool("HasBooking"), c.hasBooking);
    EXPECT_EQ(Bool("Active"), c.active);
    EXPECT_EQ(Dec("TimeToStart"), c.toStart);
    EXPECT_EQ(Dec("TimeToEnd"), c.toEnd);
    EXPECT_EQ(Dec("NextSetpoint"), c.setpoint);
    EXPECT_EQ(Text("InfoText"), c.info);
    EXPECT_EQ(Text("NextTitle"), c.title);
  }
}

TEST_F(KTABokningTest, HeatChoosesTheSetpoint)
{
  // Block 9 has every set point input; block 10 only SetpHigh and SetpMax (19).
  LoadApp({Block(kBooking, 608, Constants(",\"UpdateInterval\":5"), AllSetpoints()), Block(11, kDec, R"({"Value":19})"),
           Block(10, 608, Constants(",\"UpdateInterval\":5"),
                 {Wire("DEC", "SetpHigh", 1, "Output"), Wire("DEC", "SetpMax", 11, "Output")})});
  struct
  {
    const char* heat; // the reply's "heat" member, or empty for none
    double all, few;
  } cases[] = {
    {"21", 21, 19},
    {"18.7", 18, 18},
    {"16777217", 16777216, 19}, // as a single-precision number
    {"", 20, 20},
    {"0", 20, 20},
    {"-1", 16, 20}, // unconnected SetpLow: SetpHigh
    {"-2", 20, 20},
    {"-3", 18, 20},
    {"-4", 1, 20},
    {"-5", 2, 20},
    {"-6", 3, 20},
    {"-7", 4, 20},
    {"-8", 5, 20},
    {"-9", 20, 20},
    {"\"-3\"", 18, 20},
    // Beyond 32 bits a heat is held at the bound, not cut to its low bits (which read -1 and 1).
    {"4294967295", 2147483648.0, 19},
    {"-4294967295", 20, 20},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.heat);
    uint64_t start = WallS() + 3600;
    m_Peer.SetReply(Booking(start, start + 600, c.heat[0] != '\0' ? std::string(",\"heat\":") + c.heat : ""));
    ASSERT_NO_FATAL_FAILURE(Fetch(kBooking));
    ASSERT_TRUE(RunUntil([&] { return Self(10)->inFlight == 0 && Self(10)->start == start; }));
    Tick();
    EXPECT_EQ(Dec("NextSetpoint"), c.all);
    EXPECT_EQ(Dec("NextSetpoint", 10), c.few);
  }
}

TEST_F(KTABokningTest, RepliesThatChangeNothingOrClearTheBooking)
{
  LoadApp({Block(kBooking, 608, Constants(",\"UpdateInterval\":5", "\"/api/next\""), AllSetpoints())});
  uint64_t start = kWallS + 3600;
  // No title: an empty booking title becomes "Extern bokning".
  m_Peer.SetReply(Booking(start, start + 600));
  Fetch();
  EXPECT_EQ(Text("NextTitle"), "Extern bokning");
  EXPECT_EQ(m_Peer.Requests()[0].target, "/api/next"); // the leading slash is not doubled

  struct
  {
    const char* reply;
    int32_t level;
    const char* logged;
  } unchanged[] = {
    {"this is no JSON", VLOG_LEVEL_ERR, "JSON error: "},
    {"{\"success\":2}", VLOG_LEVEL_ERR, "Logics_KTABokning: Failed to fetch data. Server responded with error: 2"},
    {"{\"title\":\"x\"}", VLOG_LEVEL_DBG, "{\"title\":\"x\"}"},
    {"{\"success\":0,\"start\":1}", VLOG_LEVEL_DBG,
     "Logics_KTABokning: Server responded with no \"start\"-node or no \"end\"-node!"},
    {"{\"success\":0,\"start\":\"soon\",\"end\":1}", VLOG_LEVEL_DBG,
     "Logics_KTABokning: Server responded with no \"start\"-node or no \"end\"-node!"},
  };
  for (const auto& c : unchanged)
  {
    SCOPED_TRACE(c.reply);
    FilesLoggedLines().clear();
    m_Peer.SetReply(c.reply);
    Fetch();
    EXPECT_TRUE(FilesLogged(c.level, c.logged));
    EXPECT_EQ(Self()->start, start);
    EXPECT_EQ(Self()->end, start + 600);
    EXPECT_EQ(Bool("HasBooking"), 1);
  }

  m_Peer.SetReply("{\"success\":1}");
  Fetch();
  EXPECT_EQ(Bool("HasBooking"), 0);
  EXPECT_EQ(Dec("TimeToStart"), kNone);
  EXPECT_EQ(Dec("TimeToEnd"), kNone);
  EXPECT_EQ(Text("NextTitle"), "Ingen bokning");

  // The booking title is never cleared: a later booking without one keeps "Ingen bokning".
  start = WallS() + 100;
  m_Peer.SetReply(Booking(start, start + 10));
  Fetch();
  EXPECT_EQ(Bool("HasBooking"), 1);
  EXPECT_EQ(Text("NextTitle"), "Ingen bokning");
}

TEST_F(KTABokningTest, UUIDIsCarriedAsJSONAndAnEmptyOneSendsNothing)
{
  LoadApp({Block(kBooking, 608,
                 "{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(m_Peer.Port()) +
                     R"(,"UUID":"a\"b\\c","UpdateInterval":5})",
                 AllSetpoints()),
           Block(10, 608, "{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(m_Peer.Port()) + "}")});
  Fetch();
  auto requests = m_Peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].body, R"({"method":"getNext","uuid":"a\"b\\c"})");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, R"(Logics_KTABokning_Post: "{"method":"getNext","uuid":"a\"b\\c"}")"));
  // The block without a uuid warned and sent nothing.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Warning! No Schedule-UUID set for Logics_KTABokning!"));
  EXPECT_EQ(PostTimes().size(), 1u);
}

TEST_F(KTABokningTest, DisposingCutsOffARequestStillOut)
{
  LoadApp({Block(kBooking, 608, Constants(), AllSetpoints())});
  m_Peer.SetStall(true);
  Tick();
  Tick();
  ASSERT_TRUE(RunUntil([&] { return m_Peer.RequestCount() == 1; }));
  ASSERT_EQ(Self()->inFlight, 1);
  Logic_Dispose(m_App);
  m_App = nullptr;
  // The clocks stand still, so only the cancel can have closed the connection; passes after it find
  // no request left to call back into the freed block.
  ASSERT_TRUE(RunUntil([&] { return m_Peer.Abandoned() == 1; }));
  m_Clock.AdvanceMS(60'000);
  for (int i = 0; i < 20; i++)
    StateMachineWorker_Work();
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "Logics_KTABokning_PostStatus"));
}

TEST(KTABokningURL, PathAndLimits)
{
  char url[1024];
  struct
  {
    const char* path;
    const char* want;
  } cases[] = {{"", "http://host:8080/"}, {"api", "http://host:8080/api"}, {"/api", "http://host:8080/api"}};
  for (const auto& c : cases)
  {
    ASSERT_EQ(Logics_KTABokning_BuildURL("host", 8080, c.path, url, sizeof url), 0);
    EXPECT_STREQ(url, c.want);
  }
  std::string longPath(1010, 'p');
  EXPECT_EQ(Logics_KTABokning_BuildURL("host", 8080, longPath.c_str(), url, sizeof url), -1);
  EXPECT_STREQ(url, "");
}

} // namespace
