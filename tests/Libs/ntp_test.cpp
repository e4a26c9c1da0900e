/*
 * Runs the global NTP client through whole queries against a UDP socket on loopback, while a fake
 * clock holds time still. The client moves as the tests run worker passes: state 0 is idle, 1
 * lasts while the server name resolves, 3 waits for the reply, and 5 marks a disposal left to the
 * task. A query ends in one callback with status and time, after which the client returns to idle
 * and can be asked again. The last test hands replies straight to the parser.
 */
#include "Libs/ntp.h"

#include "Libs/memory.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

const uint32_t kNewYear2024NTP = 3913056000u; // 2024-01-01 00:00:00 UTC in NTP seconds
// 3913056000 less the 2208988800 seconds between 1900 and 1970 is 1704067200, here in
// milliseconds.
const uint64_t kNewYear2024MS = 1704067200000ull;

// The port stays 0 after the memset, so the system picks a free one, which getsockname then reads
// back. The caller owns the descriptor and must close it.
int BoundLoopbackSocket(uint16_t* port)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A time server stand-in: takes one request and answers with a reply shaped like an NTP v4 server's.
struct TimeServer
{
  int fd = -1;
  uint16_t port = 0;
  // Filled by TakeRequest with the sender's address. Answer and the forged datagrams are sent
  // there, so a request has to be taken first.
  struct sockaddr_in client;

  TimeServer()
  {
    fd = BoundLoopbackSocket(&port);
  }
  ~TimeServer()
  {
    close(fd);
  }

  // The request's bytes, empty when none came within the wait.
  std::vector<uint8_t> TakeRequest(int waitMS = 2000)
  {
    struct pollfd p = {fd, POLLIN, 0};
    // This waits in real time, as the fake clock has no effect on poll. A timeout or an error
    // gives an empty vector.
    if (poll(&p, 1, waitMS) != 1)
      return {};
    uint8_t buffer[512];
    socklen_t len = sizeof client;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&client, &len);
    if (n < 0)
      return {};
    return std::vector<uint8_t>(buffer, buffer + n);
  }
  void Answer(const std::vector<uint8_t>& reply)
  {
    sendto(fd, reply.data(), reply.size(), 0, (const struct sockaddr*)&client, sizeof client);
  }
};

// Builds a 48-byte reply whose receive and transmit seconds are both transmitSeconds. The first
// byte holds the leap indicator in two bits, then version and mode in three each: 0x24 is 00 100
// 100, so version 4 and mode 4.
std::vector<uint8_t> Reply(
  uint32_t transmitSeconds, uint8_t firstByte = 0x24 /* LI 0, v4, mode 4 */, uint8_t stratum = 2)
{
  std::vector<uint8_t> r(48, 0);
  r[0] = firstByte;
  r[1] = stratum;
  r[2] = 6;    // poll
  r[3] = 0xE9; // precision
  memcpy(&r[12], "GPS\0", 4);
  uint32_t reference = transmitSeconds - 60;
  Memory_UInt32ToBuffer(&reference, &r[16]);
  Memory_UInt32ToBuffer(&transmitSeconds, &r[32]); // receive
  Memory_UInt32ToBuffer(&transmitSeconds, &r[40]); // transmit
  // The fraction also keeps the transmit field non-zero when transmitSeconds is 0, which the
  // parser test relies on.
  uint32_t fraction = 0x80000000u;                 // half a second, which is dropped
  Memory_UInt32ToBuffer(&fraction, &r[44]);
  return r;
}

// Passed as the callback's context. The start values -1 and 99 differ from the results the tests
// expect, so a field that was not written shows up.
struct CallbackRecord
{
  int calls = 0;
  int32_t status = -1;
  uint64_t timeMS = 99;
  void* context = nullptr;
  NTPClient* client = nullptr;
  std::function<void(NTPClient*)> action;
};

void RecordCallback(NTPClient* client, uint64_t, int32_t status, void* context, uint64_t timeMS)
{
  CallbackRecord* record = (CallbackRecord*)context;
  record->calls++;
  record->status = status;
  record->timeMS = timeMS;
  record->context = context;
  record->client = client;
  // Runs last, when the results are already recorded, because the action may dispose the client.
  if (record->action)
    record->action(client);
}

// Stands in for the worker's sleep, so that passes follow each other without delay.
void NoSleep(uint32_t)
{
}

// Returning 1 means the lookup is still pending, which keeps the client in state 1.
int32_t PendingForever(const char*, uint32_t*)
{
  return 1;
}

class NTPClientTest : public ::testing::Test
{
protected:
  NTPClientTest() : m_Clock(1600000000000ull, 500000)
  {
  }

  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    // The port is known here because m_Server bound its socket when the fixture was constructed.
    ASSERT_EQ(NTPClient_SetServer("127.0.0.1", m_Server.port), 0);
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
  }
  void TearDown() override
  {
    NTPClient_DisposeGlobal();
    // A busy client is freed by its own task, so the worker needs a few more passes after the
    // disposal and before it is shut down itself.
    for (int i = 0; i < 4; i++)
      StateMachineWorker_Work();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    // These settings are global and outlive the fixture, so what single tests changed is put back
    // for the next one.
    g_UDPClient_Resolve = UDPClient_ResolveNumeric;
    g_NTPClient_TimeoutMS = 10000;
    NTPClient_SetServer("pool.ntp.org", NTPCLIENT_DEFAULT_PORT);
    // The answer goes to the callback only: nothing may step a clock.
    EXPECT_EQ(m_Clock.SetCount(), 0u);
    FilesLogCapture_Uninstall();
  }

  // Runs worker passes (fake time standing still) until the condition holds; false after a real-time
  // deadline.
  bool RunUntil(const std::function<bool()>& done, int ms = 2000)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      StateMachineWorker_Work();
      // Waits up to 1 ms for data on the client's socket instead of spinning. The checks are
      // needed because a test may dispose the global client, and an idle client has no UDP object.
      if (g_NTPClient != nullptr && g_NTPClient->udp != nullptr && g_NTPClient->udp->descriptor >= 0)
      {
        struct pollfd p = {g_NTPClient->udp->descriptor, POLLIN, 0};
        poll(&p, 1, 1);
      }
    }
    return true;
  }
  void RunPasses(int n)
  {
    for (int i = 0; i < n; i++)
      StateMachineWorker_Work();
  }
  // Starts a query and returns its request as the server received it.
  std::vector<uint8_t> StartQuery()
  {
    EXPECT_EQ(NTPClient_Get(nullptr, &m_Record, RecordCallback), 0);
    // State 3 means that the request is out. Taking it from the server socket also records the
    // client's address for later answers.
    EXPECT_TRUE(RunUntil([] { return g_NTPClient->state == 3; }));
    return m_Server.TakeRequest();
  }

  FakeClock m_Clock;
  TimeServer m_Server;
  CallbackRecord m_Record;
};

TEST_F(NTPClientTest, AsksTheServerAndReportsItsTransmitTime)
{
  ASSERT_EQ(NTPClient_Get(nullptr, &m_Record, RecordCallback), 0);
  NTPClient* client = g_NTPClient;
  // Task and UDP object exist as soon as NTPClient_Get returns, before the first worker pass.
  EXPECT_EQ(client->state, 1);
  ASSERT_NE(client->task, nullptr);
  EXPECT_EQ(wString_Compare(&client->task->name, "NTPClient"), 0);
  ASSERT_NE(client->udp, nullptr);
  EXPECT_EQ(client->udp->port, m_Server.port);

  ASSERT_TRUE(RunUntil([&] { return client->state == 3; }));
  std::vector<uint8_t> request = m_Server.TakeRequest();
  std::vector<uint8_t> want(48, 0);
  // 0x1B is 00 011 011: leap indicator 0, version 3, mode 3 for a client. The other 47 bytes of
  // the request are zero.
  want[0] = 0x1B;
  EXPECT_EQ(request, want);

  m_Server.Answer(Reply(kNewYear2024NTP));
  ASSERT_TRUE(RunUntil([&] { return m_Record.calls > 0; }));
  EXPECT_EQ(m_Record.calls, 1);
  EXPECT_EQ(m_Record.status, 0);
  EXPECT_EQ(m_Record.timeMS, kNewYear2024MS);
  EXPECT_EQ(m_Record.client, client);

  // Back to idle, ready for the next hour's question.
  ASSERT_TRUE(RunUntil([&] { return client->state == 0; }));
  EXPECT_EQ(client->udp, nullptr);
  EXPECT_EQ(client->task, nullptr);
  EXPECT_EQ(client->callback, nullptr);
  // Further passes must not repeat the callback.
  RunPasses(3);
  EXPECT_EQ(m_Record.calls, 1);

  CallbackRecord second;
  ASSERT_EQ(NTPClient_Get(client, &second, RecordCallback), 0);
  ASSERT_TRUE(RunUntil([&] { return client->state == 3; }));
  ASSERT_EQ(m_Server.TakeRequest().size(), 48u);
  // One hour more in the reply must come out as 3600000 ms more, and in the second record: the
  // first one's count stays at 1.
  m_Server.Answer(Reply(kNewYear2024NTP + 3600));
  ASSERT_TRUE(RunUntil([&] { return second.calls > 0; }));
  EXPECT_EQ(second.timeMS, kNewYear2024MS + 3600000);
  EXPECT_EQ(m_Record.calls, 1);
}

TEST_F(NTPClientTest, SecondRequestWhileBusyChangesNothing)
{
  StartQuery();
  NTPClient* client = g_NTPClient;
  UDPClient* udp = client->udp;
  StateMachineTask* task = client->task;
  CallbackRecord other;
  // 1 means busy. The running query keeps its socket, task and context, so the second caller's
  // callback never runs.
  EXPECT_EQ(NTPClient_Get(nullptr, &other, RecordCallback), 1);
  EXPECT_EQ(client->state, 3);
  EXPECT_EQ(client->udp, udp);
  EXPECT_EQ(client->task, task);
  EXPECT_EQ(client->context, &m_Record);

  m_Server.Answer(Reply(kNewYear2024NTP));
  ASSERT_TRUE(RunUntil([&] { return m_Record.calls > 0; }));
  EXPECT_EQ(other.calls, 0);
}

TEST_F(NTPClientTest, BadRepliesAreRefusedAndTheWaitGoesOn)
{
  std::vector<uint8_t> shortReply = Reply(kNewYear2024NTP);
  // One byte short of the 48-byte header.
  shortReply.resize(47);
  std::vector<uint8_t> zeroTransmit = Reply(kNewYear2024NTP);
  // Seconds and fraction both have to be cleared, since a fraction alone counts as a transmit
  // time.
  memset(&zeroTransmit[40], 0, 8);
  struct
  {
    const char* name;
    std::vector<uint8_t> reply;
    const char* logged;
  } cases[] = {
    {"short", shortReply, "reply of 47 bytes ignored"},
    // An empty datagram reads as "nothing now", the transports' shape: it is dropped unlogged.
    {"empty", {}, nullptr},
    {"client mode (our request reflected)", Reply(kNewYear2024NTP, 0x1B), "reply with mode 3 ignored"},
    {"symmetric active mode", Reply(kNewYear2024NTP, 0x21), "reply with mode 1 ignored"},
    {"zero transmit time", zeroTransmit, "reply without transmit time ignored"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a match cannot come from an earlier one.
    FilesLoggedLines().clear();
    CallbackRecord record;
    ASSERT_EQ(NTPClient_Get(nullptr, &record, RecordCallback), 0);
    ASSERT_TRUE(RunUntil([] { return g_NTPClient->state == 3; }));
    ASSERT_EQ(m_Server.TakeRequest().size(), 48u);

    m_Server.Answer(c.reply);
    if (c.logged != nullptr)
    {
      EXPECT_TRUE(RunUntil([&] { return FilesLogged(VLOG_LEVEL_WRN, c.logged); }));
    }
    else
    {
      // With no log line to wait for, the condition stays false on purpose and the worker simply
      // runs for 100 ms of real time.
      RunUntil([] { return false; }, 100);
    }
    RunPasses(3);
    EXPECT_EQ(record.calls, 0);
    EXPECT_EQ(g_NTPClient->state, 3);

    // The genuine answer that follows still counts.
    m_Server.Answer(Reply(kNewYear2024NTP));
    ASSERT_TRUE(RunUntil([&] { return record.calls > 0; }));
    EXPECT_EQ(record.status, 0);
    EXPECT_EQ(record.timeMS, kNewYear2024MS);
    ASSERT_TRUE(RunUntil([] { return g_NTPClient->state == 0; }));
  }
}

TEST_F(NTPClientTest, KissOfDeathEndsTheQuery)
{
  StartQuery();
  // Stratum 0 makes the reply a kiss, and the four bytes at offset 12 carry its code. The query
  // ends with status 1 and time 0.
  std::vector<uint8_t> kiss = Reply(0, 0xE4 /* LI 3, v4, mode 4 */, 0);
  memcpy(&kiss[12], "RATE", 4);
  m_Server.Answer(kiss);
  ASSERT_TRUE(RunUntil([&] { return m_Record.calls > 0; }));
  EXPECT_EQ(m_Record.status, 1);
  EXPECT_EQ(m_Record.timeMS, 0u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "kiss-o'-death \"RATE\" from 127.0.0.1:" + std::to_string(m_Server.port)));
  ASSERT_TRUE(RunUntil([] { return g_NTPClient->state == 0; }));

  // A kiss code is the peer's text: what is not printable is not logged as it came.
  FilesLoggedLines().clear();
  CallbackRecord record;
  ASSERT_EQ(NTPClient_Get(nullptr, &record, RecordCallback), 0);
  ASSERT_TRUE(RunUntil([] { return g_NTPClient->state == 3; }));
  ASSERT_EQ(m_Server.TakeRequest().size(), 48u);
  // Stratum 0 is enough: the first byte and the transmit time are those of a normal reply. In the
  // code below, the line feed, the quote and the byte 0x01 are each logged as a question mark,
  // although a quote is printable.
  std::vector<uint8_t> odd = Reply(kNewYear2024NTP, 0x24, 0);
  memcpy(&odd[12], "A\n\"\x01", 4);
  m_Server.Answer(odd);
  ASSERT_TRUE(RunUntil([&] { return record.calls > 0; }));
  EXPECT_EQ(record.status, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "kiss-o'-death \"A???\""));
}

TEST_F(NTPClientTest, RepliesFromOtherAddressesOrPortsAreNotHeard)
{
  StartQuery();
  uint16_t otherPort = 0;
  int other = BoundLoopbackSocket(&otherPort);
  // The time is 999 seconds ahead, so an accepted forgery would also show in timeMS.
  std::vector<uint8_t> forged = Reply(kNewYear2024NTP + 999);
  sendto(other, forged.data(), forged.size(), 0, (const struct sockaddr*)&m_Server.client, sizeof m_Server.client);
  // Another local address: the datagram reaches the client's port from 127.0.0.2.
  int third = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000002);
  bool bound = bind(third, (struct sockaddr*)&a, sizeof a) == 0;
  if (bound)
    sendto(third, forged.data(), forged.size(), 0, (const struct sockaddr*)&m_Server.client, sizeof m_Server.client);
  // Gives the forged datagrams 200 ms of real time to arrive, with the query expected to stay
  // open.
  RunUntil([] { return false; }, 200);
  EXPECT_EQ(m_Record.calls, 0);
  EXPECT_EQ(g_NTPClient->state, 3);

  m_Server.Answer(Reply(kNewYear2024NTP));
  ASSERT_TRUE(RunUntil([&] { return m_Record.calls > 0; }));
  EXPECT_EQ(m_Record.timeMS, kNewYear2024MS);
  close(other);
  close(third);
}

TEST_F(NTPClientTest, NoAnswerEndsAfterTheTimeOut)
{
  StartQuery();
  // One millisecond short of the limit the query still waits; at exactly the limit a single pass
  // ends it.
  m_Clock.AdvanceMS(g_NTPClient_TimeoutMS - 1);
  RunPasses(3);
  EXPECT_EQ(m_Record.calls, 0);
  m_Clock.AdvanceMS(1);
  RunPasses(1);
  EXPECT_EQ(m_Record.calls, 1);
  EXPECT_EQ(m_Record.status, 1);
  EXPECT_EQ(m_Record.timeMS, 0u);
  EXPECT_TRUE(
    FilesLogged(VLOG_LEVEL_WRN, "no answer from 127.0.0.1:" + std::to_string(m_Server.port) + " within 10000 ms"));
  ASSERT_TRUE(RunUntil([] { return g_NTPClient->state == 0; }));
  EXPECT_EQ(g_NTPClient->task, nullptr);

  // A late answer to the old query reaches nobody; the next query works.
  m_Server.Answer(Reply(kNewYear2024NTP));
  CallbackRecord record;
  StateMachineWorker_Work();
  ASSERT_EQ(NTPClient_Get(nullptr, &record, RecordCallback), 0);
  ASSERT_TRUE(RunUntil([] { return g_NTPClient->state == 3; }));
  ASSERT_EQ(m_Server.TakeRequest().size(), 48u);
  // The extra 7 seconds tell this reply from the late one, which carried the plain New Year time.
  m_Server.Answer(Reply(kNewYear2024NTP + 7));
  ASSERT_TRUE(RunUntil([&] { return record.calls > 0; }));
  EXPECT_EQ(record.timeMS, kNewYear2024MS + 7000);
  EXPECT_EQ(m_Record.calls, 1);
}

TEST_F(NTPClientTest, ResolutionThatNeverEndsTimesOutToo)
{
  g_UDPClient_Resolve = PendingForever;
  ASSERT_EQ(NTPClient_Get(nullptr, &m_Record, RecordCallback), 0);
  RunPasses(5);
  EXPECT_EQ(g_NTPClient->state, 1);
  // The limit also covers the time before a request is sent, so a lookup that stays pending cannot
  // hold the client for good.
  m_Clock.AdvanceMS(g_NTPClient_TimeoutMS);
  RunPasses(1);
  EXPECT_EQ(m_Record.calls, 1);
  EXPECT_EQ(m_Record.status, 1);
}

TEST_F(NTPClientTest, UnresolvableServerFailsAtOnce)
{
  ASSERT_EQ(NTPClient_SetServer("time.example.org", NTPCLIENT_DEFAULT_PORT), 0);
  // Starting the query still succeeds. The failure arrives through the callback during worker
  // passes, without the clock moving.
  ASSERT_EQ(NTPClient_Get(nullptr, &m_Record, RecordCallback), 0);
  ASSERT_TRUE(RunUntil([&] { return m_Record.calls > 0; }));
  EXPECT_EQ(m_Record.status, 1);
  EXPECT_EQ(m_Record.timeMS, 0u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "UDPClient_Connect: 3"));
  ASSERT_TRUE(RunUntil([] { return g_NTPClient->state == 0; }));
}

TEST_F(NTPClientTest, ClosedServerPortFailsWithoutWaiting)
{
  uint16_t port = 0;
  // Opening and closing a socket yields a port number on which nobody listens. The refused
  // datagram comes back to the client as a read error, which ends the query before any timeout.
  close(BoundLoopbackSocket(&port));
  ASSERT_EQ(NTPClient_SetServer("127.0.0.1", port), 0);
  ASSERT_EQ(NTPClient_Get(nullptr, &m_Record, RecordCallback), 0);
  ASSERT_TRUE(RunUntil([&] { return m_Record.calls > 0; }));
  EXPECT_EQ(m_Record.status, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "UDPClient_Read: -1"));
}

TEST_F(NTPClientTest, DisposeDuringAQueryIsLeftToTheTask)
{
  StartQuery();
  // The pointer is kept because the disposal sets the global to null at once. The record itself
  // lives until the task frees it in a later pass, so it must not be read after RunPasses.
  NTPClient* client = g_NTPClient;
  NTPClient_DisposeGlobal();
  EXPECT_EQ(g_NTPClient, nullptr);
  EXPECT_EQ(client->state, 5);
  m_Server.Answer(Reply(kNewYear2024NTP));
  FilesLoggedLines().clear();
  RunPasses(4); // under ASan a touch of the freed record would fail here
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "NTPClient_Internal_Dispose"));
  // The answer had been sent before these passes, yet a disposed client does not call back.
  EXPECT_EQ(m_Record.calls, 0);

  EXPECT_EQ(NTPClient_InitializeGlobal(), 0);
  // 1 reports that a global client already exists.
  EXPECT_EQ(NTPClient_InitializeGlobal(), 1);
}

TEST_F(NTPClientTest, CallbackMayDisposeTheClient)
{
  // The client is still in use while its callback runs, so it can be freed only in a later pass.
  // The global is null by then, which RunUntil has to tolerate.
  m_Record.action = [](NTPClient*) { NTPClient_DisposeGlobal(); };
  StartQuery();
  m_Server.Answer(Reply(kNewYear2024NTP));
  ASSERT_TRUE(RunUntil([&] { return m_Record.calls > 0; }));
  EXPECT_EQ(g_NTPClient, nullptr);
  RunPasses(4);
  EXPECT_EQ(m_Record.calls, 1);
}

TEST_F(NTPClientTest, IdleClientIsFreedAtOnce)
{
  NTPClient* client = nullptr;
  ASSERT_EQ(NTPClient_InitializePtr(&client), 0);
  EXPECT_EQ(client->state, 0);
  EXPECT_EQ(client->task, nullptr);
  NTPClient_DisposePtr(&client); // ASan reports a leak if this does not free
  EXPECT_EQ(client, nullptr);
  // The first call set the pointer to null, so this one finds nothing to free; a null address is
  // accepted as well.
  NTPClient_DisposePtr(&client);
  NTPClient_DisposePtr(nullptr);
}

TEST_F(NTPClientTest, ServerSettingIsChecked)
{
  EXPECT_EQ(NTPClient_SetServer(nullptr, 123), -1);
  EXPECT_EQ(NTPClient_SetServer("", 123), -1);
  // 255 characters are the longest name accepted. A refused call leaves the earlier server in
  // place, as the next check shows.
  EXPECT_EQ(NTPClient_SetServer(std::string(256, 'a').c_str(), 123), -1);
  EXPECT_STREQ(NTPClient_GetServer(), "127.0.0.1");
  EXPECT_EQ(NTPClient_SetServer(std::string(255, 'a').c_str(), 124), 0);
  EXPECT_EQ(strlen(NTPClient_GetServer()), 255u);
  EXPECT_EQ(NTPClient_GetServerPort(), 124);
}

TEST(NTPClientParse, TransmitSecondsBecomeUnixMilliseconds)
{
  // Seconds below the offset wrap around in 32 bits and land after the 2036 roll-over: 0xFFFFFFFF
  // gives 2085978495 Unix seconds and 1 gives 2085978497, so time runs on across it. The widening
  // cast comes before the multiplication, which would overflow 32 bits.
  struct
  {
    uint32_t seconds;
    uint64_t want;
  } cases[] = {
    {kNewYear2024NTP, kNewYear2024MS}, {NTPCLIENT_UNIX_OFFSET, 0}, {NTPCLIENT_UNIX_OFFSET + 1, 1000},
    {0xFFFFFFFFu, (uint64_t)(0xFFFFFFFFu - NTPCLIENT_UNIX_OFFSET) * 1000}, // 2036-02-07 06:28:15
    {1, (uint64_t)(1u - NTPCLIENT_UNIX_OFFSET) * 1000},                    // era 1, just after the roll-over
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.seconds);
    std::vector<uint8_t> r = Reply(c.seconds);
    // Starts at 7 so that the expected 0 for the Unix epoch proves a write.
    uint64_t ms = 7;
    EXPECT_EQ(NTPClient_ParseReply(r.data(), (int32_t)r.size(), &ms), 0);
    EXPECT_EQ(ms, c.want);
  }
  // Only a transmit time of all zeros is missing; zero seconds with a fraction is era 1's start.
  std::vector<uint8_t> r = Reply(0);
  uint64_t ms = 0;
  EXPECT_EQ(NTPClient_ParseReply(r.data(), 48, &ms), 0);
  EXPECT_EQ(ms, (uint64_t)(0u - NTPCLIENT_UNIX_OFFSET) * 1000);
  // An authenticated reply carries key id and digest after the 48 bytes.
  r.resize(68, 0xAA);
  EXPECT_EQ(NTPClient_ParseReply(r.data(), 68, &ms), 0);
  // A null buffer, a negative length and a short one share the result -1.
  EXPECT_EQ(NTPClient_ParseReply(nullptr, 48, &ms), -1);
  EXPECT_EQ(NTPClient_ParseReply(r.data(), -1, &ms), -1);
  EXPECT_EQ(NTPClient_ParseReply(r.data(), 47, &ms), -1);
  // Stratum 0 has its own result, -3, even though the transmit time is valid.
  std::vector<uint8_t> kiss = Reply(kNewYear2024NTP, 0x24, 0);
  EXPECT_EQ(NTPClient_ParseReply(kiss.data(), 48, &ms), -3);
}

} // namespace
