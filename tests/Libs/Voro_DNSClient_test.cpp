/*
 * Runs the DNS client against a resolver played by the test itself on a loopback UDP socket, with
 * a fake clock in place of real waiting. A typical exchange calls Resolve, which sends a query,
 * reads that query with ServerReceive, answers with ServerSend, steps the client's task with Run,
 * and calls Resolve again for the outcome. The reply has to be built from the received query,
 * since its id is not known beforehand. Resolve gives 1 while a query is out, 2 with a current
 * address, 3 with an old address while a refresh is under way, and 4 on failure. The parser tests
 * pass hand-built messages straight in, without a client.
 */
#include "Libs/Voro_DNSClient.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPResolve.h"
#include "Libs/UDP/UDPClient.h"
#include "Libs/VLog/VLog.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

typedef std::vector<uint8_t> Bytes;

// Takes the place of the worker's sleep function, so that no test spends real time in it.
void NoSleep(uint32_t) {}

// Network byte order, high byte first: 0x8180 becomes 81 80.
void PutU16(Bytes& out, uint16_t value)
{
  out.push_back((uint8_t)(value >> 8));
  out.push_back((uint8_t)value);
}

void PutU32(Bytes& out, uint32_t value)
{
  PutU16(out, (uint16_t)(value >> 16));
  PutU16(out, (uint16_t)value);
}

void PutName(Bytes& out, const std::string& name)
{
  size_t start = 0;
  while (start < name.size())
  {
    size_t dot = name.find('.', start);
    // The last label has no dot behind it and runs to the end of the text.
    if (dot == std::string::npos)
      dot = name.size();
    out.push_back((uint8_t)(dot - start));
    out.insert(out.end(), name.begin() + (long)start, name.begin() + (long)dot);
    start = dot + 1;
  }
  out.push_back(0);
}

// The length field of a record is taken from the size of rdata, so a test gets a wrong length by
// supplying the wrong number of bytes.
struct Answer
{
  uint16_t type;
  uint32_t ttl;
  Bytes rdata;
};

// A reply the way a recursive resolver writes it: the question echoed, each answer's name a pointer to it.
Bytes Reply(uint16_t id, const std::string& name, const std::vector<Answer>& answers, uint16_t flags = 0x8180)
{
  Bytes out;
  PutU16(out, id);
  // The default 0x8180 marks a successful reply with recursion desired and available. 0x8183 is
  // the same with code 3, a name error, and 0x0100 has no reply bit and so is a query.
  PutU16(out, flags);
  // One question and the given number of answers; the authority and additional sections stay
  // empty.
  PutU16(out, 1);
  PutU16(out, (uint16_t)answers.size());
  PutU16(out, 0);
  PutU16(out, 0);
  PutName(out, name);
  // Type 1 is A and class 1 is IN.
  PutU16(out, 1);
  PutU16(out, 1);
  for (const Answer& answer : answers)
  {
    // A compression pointer: the two top bits mark it and the rest is the offset 12, where the
    // question's name starts right after the 12-byte header.
    PutU16(out, 0xC00C);
    PutU16(out, answer.type);
    PutU16(out, 1);
    PutU32(out, answer.ttl);
    PutU16(out, (uint16_t)answer.rdata.size());
    out.insert(out.end(), answer.rdata.begin(), answer.rdata.end());
  }
  return out;
}

Bytes AReply(uint16_t id, const std::string& name, uint32_t address, uint32_t ttl = 300)
{
  Bytes rdata;
  PutU32(rdata, address);
  return Reply(id, name, {{1, ttl, rdata}});
}

// A timeout and a poll error both count as not readable. With 0 ms it just looks and returns at
// once.
bool WaitReadable(int descriptor, int ms)
{
  struct pollfd entry = {descriptor, POLLIN, 0};
  return poll(&entry, 1, ms) == 1;
}

// Binds to port 0 so that the system picks a free port, then reads the chosen one back. Test runs
// therefore do not collide on a fixed port. The caller closes the descriptor; -1 means that no
// socket could be set up and port was not written.
int OpenLoopbackSocket(uint16_t* port)
{
  int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (descriptor < 0 || bind(descriptor, (struct sockaddr*)&address, sizeof address) != 0)
    return -1;
  socklen_t length = sizeof address;
  getsockname(descriptor, (struct sockaddr*)&address, &length);
  *port = ntohs(address.sin_port);
  return descriptor;
}

// id repeats the first two bytes of the message, ready to be put into a reply.
struct Query
{
  Bytes bytes;
  uint16_t id = 0;
};

class DNSClientTest : public ::testing::Test
{
protected:
  DNSClientTest() : m_Clock(1710115200000ull, 5000000) {}

  // The resolver socket has to exist before the client starts, because the client is given its
  // port. The worker comes before the client too, which runs as a task. The log level goes down to
  // debug because many tests look for debug lines, and the old level is kept for TearDown.
  void SetUp() override
  {
    FilesLogCapture_Install();
    m_Level = VLog_GetGlobalLevel();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    m_Server = OpenLoopbackSocket(&m_ServerPort);
    ASSERT_GE(m_Server, 0);
    ASSERT_EQ(Voro_DNSClient_Initialize(INADDR_LOOPBACK, m_ServerPort), 0);
    ASSERT_NE(g_Voro_DNSClient, nullptr);
  }

  // Undoes SetUp in reverse, the client before the worker that carries its task. Tests that
  // dispose the client themselves make this a second call to Dispose.
  void TearDown() override
  {
    Voro_DNSClient_Dispose();
    // The resolver function is global, so it is put back here even if a test stopped early with
    // the client's own one installed.
    g_TCPResolve_Func = TCPResolve_NumericOnly;
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    close(m_Server);
    VLog_SetGlobalLevel(m_Level);
    FilesLogCapture_Uninstall();
  }

  // The stand-in resolver takes one query; it remembers where it came from to answer there.
  bool ServerReceive(Query* query, int ms = 2000)
  {
    if (!WaitReadable(m_Server, ms))
      return false;
    uint8_t buffer[2048];
    socklen_t length = sizeof m_Peer;
    ssize_t n = recvfrom(m_Server, buffer, sizeof buffer, 0, (struct sockaddr*)&m_Peer, &length);
    // Less than a DNS header, or -1 from a failed read.
    if (n < 12)
      return false;
    query->bytes.assign(buffer, buffer + n);
    query->id = (uint16_t)((buffer[0] << 8) | buffer[1]);
    return true;
  }

  bool ServerIdle() { return !WaitReadable(m_Server, 0); }

  // Replies to the sender of the last query received. Passing another socket as from makes the
  // same bytes arrive from a different port.
  void ServerSend(const Bytes& bytes, int from = -1)
  {
    int descriptor = from >= 0 ? from : m_Server;
    ASSERT_EQ(sendto(descriptor, bytes.data(), bytes.size(), 0, (struct sockaddr*)&m_Peer, sizeof m_Peer),
              (ssize_t)bytes.size());
  }

  // One run of the client's task after the clock has moved on; with expectData it first waits (with a
  // deadline) until the datagram sent to it has arrived.
  void Run(uint64_t advanceMS = 100, bool expectData = false)
  {
    if (expectData)
    {
      ASSERT_TRUE(WaitReadable(g_Voro_DNSClient->descriptor, 2000));
    }
    m_Clock.AdvanceMS(advanceMS);
    Voro_DNSClient_Work(g_Voro_DNSClient->task, m_Clock.MonotonicMS());
  }

  // Resolves host through the stand-in with one A answer.
  void ResolveVia(const std::string& host, uint32_t address, uint32_t ttl)
  {
    uint32_t found = 0;
    ASSERT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 1);
    Query query;
    ASSERT_TRUE(ServerReceive(&query));
    ServerSend(AReply(query.id, host, address, ttl));
    Run(100, true);
    ASSERT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 2);
    ASSERT_EQ(found, address);
  }

  bool TaskSleeps() { return g_Voro_DNSClient->task->sleepUntilMS == STATEMACHINETASK_SLEEP_UNTIL_RESUMED; }

  FakeClock m_Clock;
  int32_t m_Level = VLOG_LEVEL_INF;
  int m_Server = -1;
  uint16_t m_ServerPort = 0;
  struct sockaddr_in m_Peer = {};
};

} // namespace

TEST_F(DNSClientTest, LocalhostAndDottedAddressesNeedNoQuery)
{
  struct
  {
    const char* host;
    uint32_t want;
  } cases[] = {{"localhost", 0x7F000001u}, {"192.168.1.10", 0xC0A8010Au}, {"10.0.0.1", 0x0A000001u}};
  for (const auto& c : cases)
  {
    uint32_t found = 0;
    EXPECT_EQ(Voro_DNSClient_Resolve(c.host, &found), 2) << c.host;
    EXPECT_EQ(found, c.want) << c.host;
    EXPECT_EQ(Voro_DNSClient_Resolve(c.host, nullptr), 2) << c.host;
    // Numeric hosts take no slot in the cache.
    EXPECT_EQ(Voro_DNSClient_FindItem(c.host), nullptr) << c.host;
  }
  EXPECT_TRUE(ServerIdle());
  EXPECT_EQ(Voro_DNSClient_Resolve(nullptr, nullptr), 4);
  EXPECT_EQ(Voro_DNSClient_Resolve("", nullptr), 4);

  // Without the client, names fail and numeric hosts still work.
  Voro_DNSClient_Dispose();
  EXPECT_EQ(g_Voro_DNSClient, nullptr);
  uint32_t found = 0;
  EXPECT_EQ(Voro_DNSClient_Resolve("192.168.1.10", &found), 2);
  EXPECT_EQ(found, 0xC0A8010Au);
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 4);
}

TEST_F(DNSClientTest, AsksTheResolverAndCachesTheAnswerForItsTTL)
{
  uint32_t found = 0;
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 1);
  EXPECT_FALSE(TaskSleeps());
  Query query;
  ASSERT_TRUE(ServerReceive(&query));
  // The whole expected datagram, byte for byte: recursion desired, one question, type A, class IN.
  // Only the id is copied from what arrived.
  Bytes want;
  PutU16(want, query.id);
  PutU16(want, 0x0100);
  PutU16(want, 1);
  PutU16(want, 0);
  PutU16(want, 0);
  PutU16(want, 0);
  PutName(want, "device.example");
  PutU16(want, 1);
  PutU16(want, 1);
  EXPECT_EQ(query.bytes, want);

  // Asking again while the query is out sends nothing more.
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 1);
  EXPECT_TRUE(ServerIdle());

  ServerSend(AReply(query.id, "device.example", 0x0A010203, 300));
  Run(100, true);
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 2);
  EXPECT_EQ(found, 0x0A010203u);
  // Nothing outstanding: the task sleeps until the next query.
  Run();
  EXPECT_TRUE(TaskSleeps());

  // The answer came one run (100 ms) ago.
  m_Clock.AdvanceMS(300000 - 200);
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 2);
  EXPECT_TRUE(ServerIdle());
  m_Clock.AdvanceMS(100);
  found = 0;
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 1);
  EXPECT_FALSE(TaskSleeps());
  Query refresh;
  ASSERT_TRUE(ServerReceive(&refresh));
  EXPECT_NE(refresh.id, query.id) << "a refresh asks with a new id";
  // The entry is reused for the refresh and now waits for the new id, so a late reply to the first
  // query no longer matches it.
  EXPECT_EQ(Voro_DNSClient_FindItem("device.example")->queryId, refresh.id);
}

TEST_F(DNSClientTest, QueryIdsCannotBePredicted)
{
  // None of the twelve queries is answered, so all of them are pending at once and their ids must
  // differ from one another.
  std::vector<uint16_t> ids;
  for (int i = 0; i < 12; i++)
  {
    std::string host = "id" + std::to_string(i) + ".example";
    ASSERT_EQ(Voro_DNSClient_Resolve(host.c_str(), nullptr), 1);
    Query query;
    ASSERT_TRUE(ServerReceive(&query));
    for (uint16_t seen : ids)
      EXPECT_NE(seen, query.id) << "no two entries share an id";
    ids.push_back(query.id);
  }
  int steps = 0;
  // Counts neighbours that go up by exactly one. The cast makes 65535 followed by 0 count as such
  // a step.
  for (size_t i = 1; i < ids.size(); i++)
    if ((uint16_t)(ids[i - 1] + 1) == ids[i])
      steps++;
  // Random ids may follow one another by chance, so one or two steps are allowed; a plain counter
  // would give 11.
  EXPECT_LT(steps, 3) << "ids counted up one by one can be guessed from one seen query";
}

TEST_F(DNSClientTest, ReadsAtMostOneDatagramPer100ms)
{
  uint32_t found = 0;
  ASSERT_EQ(Voro_DNSClient_Resolve("a.example", &found), 1);
  Query a;
  ASSERT_TRUE(ServerReceive(&a));
  ASSERT_EQ(Voro_DNSClient_Resolve("b.example", &found), 1);
  Query b;
  ASSERT_TRUE(ServerReceive(&b));
  // Both replies lie in the socket before the task runs. The first run takes a's, 50 ms later it
  // is too early for another read, and at 100 ms b's is taken.
  ServerSend(AReply(a.id, "a.example", 0x0A000001));
  ServerSend(AReply(b.id, "b.example", 0x0A000002));
  Run(100, true);
  EXPECT_EQ(Voro_DNSClient_Resolve("a.example", &found), 2);
  Run(50);
  EXPECT_EQ(Voro_DNSClient_Resolve("b.example", &found), 1);
  Run(50);
  EXPECT_EQ(Voro_DNSClient_Resolve("b.example", &found), 2);
  EXPECT_EQ(found, 0x0A000002u);
}

TEST_F(DNSClientTest, ShortOrNegativeTTLIsCachedForTenSeconds)
{
  // The last one is -5 when read as a signed 32-bit number.
  const uint32_t ttls[] = {0, 9, 0xFFFFFFFBu};
  int n = 0;
  for (uint32_t ttl : ttls)
  {
    std::string host = "short" + std::to_string(n++) + ".example";
    ResolveVia(host, 0x0A000005, ttl);
    // 9.9 s after the answer it is still served, at exactly 10 s it is asked for again, even for a
    // TTL of 0.
    m_Clock.AdvanceMS(9900);
    uint32_t found = 0;
    EXPECT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 2) << ttl;
    m_Clock.AdvanceMS(100);
    EXPECT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 1) << ttl;
    // Takes the refresh off the socket; otherwise the next round would read it as its own query.
    Query refresh;
    EXPECT_TRUE(ServerReceive(&refresh)) << ttl;
  }
}

TEST_F(DNSClientTest, BadRepliesLeaveTheQueryPendingAndAreLogged)
{
  // One bad reply and the log line that shows at which step it was dropped. make gets the id and
  // host of the real query, so a reply can be right in all but the one detail under test.
  struct Case
  {
    const char* what;
    int level;
    const char* logged;
    Bytes (*make)(uint16_t id, const std::string& host);
    bool fromOtherPort;
  };
  Case cases[] = {
      {"wrong id", VLOG_LEVEL_DBG, "Voro_DNSClient_HandleResponse: -1",
       [](uint16_t id, const std::string& h) { return AReply((uint16_t)(id + 1), h, 0x0A0A0A0A); }, false},
      {"other sender", VLOG_LEVEL_DBG, "Voro_DNSClient_Recv: dropped a datagram from 127.0.0.1:",
       [](uint16_t id, const std::string& h) { return AReply(id, h, 0x0A0A0A0A); }, true},
      {"short header", VLOG_LEVEL_DBG, "Voro_DNSClient_ParseHeader: -1",
       [](uint16_t id, const std::string& h) {
         Bytes b = AReply(id, h, 0x0A0A0A0A);
         // Eight bytes are less than the 12-byte header.
         b.resize(8);
         return b;
       },
       false},
      {"truncated answer", VLOG_LEVEL_DBG, "Voro_DNSClient_ParseResponse: -4",
       [](uint16_t id, const std::string& h) {
         Bytes b = AReply(id, h, 0x0A0A0A0A);
         // The record still announces four bytes of address, but two are left.
         b.resize(b.size() - 2);
         return b;
       },
       false},
      {"pointer loop", VLOG_LEVEL_DBG, "Voro_DNSClient_ParseResponse: -3",
       [](uint16_t id, const std::string&) {
         Bytes b;
         PutU16(b, id);
         PutU16(b, 0x8180);
         PutU16(b, 1);
         PutU16(b, 1);
         PutU16(b, 0);
         PutU16(b, 0);
         PutU16(b, 0xC00C); // the question's name points at itself
         PutU16(b, 1);
         PutU16(b, 1);
         PutU16(b, 0xC00C);
         PutU16(b, 1);
         PutU16(b, 1);
         PutU32(b, 300);
         PutU16(b, 4);
         PutU32(b, 0x0A0A0A0A);
         return b;
       },
       false},
      {"counts beyond the datagram", VLOG_LEVEL_DBG, "Voro_DNSClient_ParseResponse: -5",
       [](uint16_t id, const std::string& h) {
         Bytes b = AReply(id, h, 0x0A0A0A0A);
         // Byte 6 is the high byte of the answer count, which turns 1 into 0xFF01, while the
         // datagram holds one answer.
         b[6] = 0xFF; // 65 000 answers claimed
         return b;
       },
       false},
      {"right id, other name", VLOG_LEVEL_DBG, "does not answer the question for",
       [](uint16_t id, const std::string&) { return AReply(id, "bank.example", 0x0A0A0A0A); }, false},
      {"a query, not a reply", VLOG_LEVEL_DBG, "Voro_DNSClient_HandleResponse: -3",
       [](uint16_t id, const std::string& h) {
         Bytes address;
         PutU32(address, 0x0A0A0A0A);
         return Reply(id, h, {{1, 300, address}}, 0x0100);
       },
       false},
      {"other question type", VLOG_LEVEL_DBG, "Voro_DNSClient_HandleResponse: -3",
       [](uint16_t id, const std::string& h) {
         Bytes b = AReply(id, h, 0x0A0A0A0A);
         // Offset of the low byte of the question type: the header, then the name, which takes two
         // bytes more than its text, then the high byte. For "case8.example" with 13 characters
         // that is 12 + 15 + 1 = 28.
         b[12 + h.size() + 2 + 1] = 28; // QTYPE AAAA
         return b;
       },
       false},
      {"a name error for another name", VLOG_LEVEL_DBG, "Voro_DNSClient_HandleResponse: -3",
       [](uint16_t id, const std::string&) { return Reply(id, "other.example", {}, 0x8183); }, false},
      {"no A among the answers", VLOG_LEVEL_DBG, "Voro_DNSClient_HandleResponse: 1",
       [](uint16_t id, const std::string& h) {
         Bytes target;
         PutName(target, "other.example");
         // A well-formed reply whose only record is an alias (type 5) gives no address, so the
         // query stays pending.
         return Reply(id, h, {{5, 300, target}});
       },
       false},
      {"A of five bytes", VLOG_LEVEL_WRN, "Warning! Wrong A type answer data length! > 5",
       [](uint16_t id, const std::string& h) { return Reply(id, h, {{1, 300, Bytes(5, 10)}}); }, false},
      {"RDATA over 258 bytes", VLOG_LEVEL_DBG, "Voro_DNSClient_ParseAnswer: -3",
       [](uint16_t id, const std::string& h) { return Reply(id, h, {{16, 300, Bytes(300, 1)}}); }, false},
  };
  uint16_t otherPort = 0;
  int other = OpenLoopbackSocket(&otherPort);
  ASSERT_GE(other, 0);
  // Goes up with each case, so the address of an earlier case cannot pass for the right one.
  uint32_t address = 0x0B000001;
  int n = 0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // A fresh name per case starts from an empty entry, and the log is cleared so that a line from
    // an earlier case cannot match.
    const std::string host = "case" + std::to_string(n++) + ".example";
    FilesLoggedLines().clear();
    uint32_t found = 0;
    EXPECT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 1);
    Query query;
    ASSERT_TRUE(ServerReceive(&query));
    ServerSend(c.make(query.id, host), c.fromOtherPort ? other : -1);
    Run(100, true);
    EXPECT_TRUE(FilesLogged(c.level, c.logged));
    EXPECT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 1);
    // Replies go by the resolver set at start; no datagram, not even one from another port, may
    // change where queries are sent.
    EXPECT_EQ(g_Voro_DNSClient->resolver.sin_port, htons(m_ServerPort));
    EXPECT_EQ(g_Voro_DNSClient->resolverAddress, (uint32_t)INADDR_LOOPBACK);

    EXPECT_EQ(found, 0u);
    // Unanswered for 10 s the entry fails; the next call sends a fresh query that a good reply answers.
    Run(10000);
    Voro_DNSClient_Item* item = Voro_DNSClient_FindItem(host.c_str());
    ASSERT_NE(item, nullptr);
    // State 4 is the failed state. The entry still exists at this point, which is why the next
    // call can reuse it for a new query.
    EXPECT_EQ(item->state, 4);
    EXPECT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 1);
    ASSERT_TRUE(ServerReceive(&query));
    ServerSend(AReply(query.id, host, address));
    Run(100, true);
    EXPECT_EQ(Voro_DNSClient_Resolve(host.c_str(), &found), 2);
    EXPECT_EQ(found, address);
    address++;
  }
  close(other);
}

TEST_F(DNSClientTest, AddressBehindAnAliasResolves)
{
  // What a recursive resolver sends for a name that is a CNAME: the alias first, then the A record
  // of its target.
  uint32_t found = 0;
  ASSERT_EQ(Voro_DNSClient_Resolve("www.Shop.example", &found), 1);
  Query query;
  ASSERT_TRUE(ServerReceive(&query));
  Bytes target;
  PutName(target, "cdn.example");
  Bytes address;
  PutU32(address, 0x0A0B0C0D);
  Bytes other;
  PutU32(other, 0x0A0B0C0E);
  // The reply spells the name with other capitals than the query and is still accepted, since DNS
  // names match without regard to case. Of the two A records the first is taken, and its TTL of 60
  // applies, not the alias's 600.
  ServerSend(Reply(query.id, "WWW.shop.example", {{5, 600, target}, {1, 60, address}, {1, 60, other}}));
  Run(100, true);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Ignore answer type 5"));
  EXPECT_EQ(Voro_DNSClient_Resolve("www.Shop.example", &found), 2);
  EXPECT_EQ(found, 0x0A0B0C0Du);
  EXPECT_EQ(Voro_DNSClient_FindItem("www.Shop.example")->ttl, 60u) << "the TTL of the address";
}

TEST_F(DNSClientTest, NameErrorIsFinalUntilTheEntryIsFreed)
{
  uint32_t found = 0;
  ASSERT_EQ(Voro_DNSClient_Resolve("typo.example", &found), 1);
  Query query;
  ASSERT_TRUE(ServerReceive(&query));
  // No answers and code 3 in the flags: the name does not exist.
  ServerSend(Reply(query.id, "typo.example", {}, 0x8183));
  Run(100, true);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Voro_DNSClient: \"typo.example\" does not exist"));
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Voro_DNSClient_Resolve("typo.example", &found), 4);
  EXPECT_TRUE(ServerIdle()) << "the answer is not asked for again on every call";
  // The task must stay awake although no query is out, because it still has to free the entry.
  EXPECT_FALSE(TaskSleeps());

  // Ten seconds on the entry is freed, and the name is asked for afresh.
  Run(9800);
  EXPECT_EQ(Voro_DNSClient_Resolve("typo.example", &found), 4);
  Run(200);
  EXPECT_EQ(Voro_DNSClient_FindItem("typo.example"), nullptr);
  EXPECT_EQ(Voro_DNSClient_Resolve("typo.example", &found), 1);
  ASSERT_TRUE(ServerReceive(&query));
  ServerSend(AReply(query.id, "typo.example", 0x0A000042));
  Run(100, true);
  EXPECT_EQ(Voro_DNSClient_Resolve("typo.example", &found), 2);
  EXPECT_EQ(found, 0x0A000042u);

  // A name error for a name that had an address ends it too: the old address is not offered.
  m_Clock.AdvanceMS(300000);
  ASSERT_EQ(Voro_DNSClient_Resolve("typo.example", &found), 1);
  ASSERT_TRUE(ServerReceive(&query));
  ServerSend(Reply(query.id, "typo.example", {}, 0x8183));
  Run(100, true);
  found = 0;
  EXPECT_EQ(Voro_DNSClient_Resolve("typo.example", &found), 4);
  EXPECT_EQ(found, 0u);
}

TEST_F(DNSClientTest, FailedSendLeavesNoEntryBehind)
{
  // A TTL of 10 s followed by a 10 s step leaves an entry that holds an address but needs a
  // refresh, to set beside the brand-new name below.
  ResolveVia("kept.example", 0x0A000011, 10);
  m_Clock.AdvanceMS(10000);
  // Kept so that the real socket can be put back; the client needs it for the second half of the
  // test.
  int descriptor = g_Voro_DNSClient->descriptor;
  // A socket that cannot send, as after the network went away.
  g_Voro_DNSClient->descriptor = -1;
  EXPECT_EQ(Voro_DNSClient_Resolve("new.example", nullptr), 4);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Voro_DNSClient_Send: -4"));
  EXPECT_EQ(Voro_DNSClient_FindItem("new.example"), nullptr) << "freed at once, not left to a task that sleeps";
  // The refresh cannot be sent, so the call fails although the entry still has its expired
  // address.
  EXPECT_EQ(Voro_DNSClient_Resolve("kept.example", nullptr), 4);
  ASSERT_NE(Voro_DNSClient_FindItem("kept.example"), nullptr) << "an entry with an address keeps it";
  EXPECT_EQ(Voro_DNSClient_FindItem("kept.example")->address, 0x0A000011u);
  g_Voro_DNSClient->descriptor = descriptor;

  // With the socket back both names can be asked for at once; the failures leave no waiting time
  // behind.
  EXPECT_EQ(Voro_DNSClient_Resolve("new.example", nullptr), 1);
  Query query;
  EXPECT_TRUE(ServerReceive(&query));
  EXPECT_EQ(Voro_DNSClient_Resolve("kept.example", nullptr), 1);
  EXPECT_TRUE(ServerReceive(&query));
}

TEST_F(DNSClientTest, UnansweredQueryFailsAndIsFreedTenSecondsLater)
{
  uint32_t found = 0;
  ASSERT_EQ(Voro_DNSClient_Resolve("gone.example", &found), 1);
  Query query;
  ASSERT_TRUE(ServerReceive(&query));
  // Two periods of 10 s follow each other: at 9.9 s the query is still pending (1), at 10 s it
  // fails (4), and 10 s after that the entry is freed.
  Run(9900);
  Voro_DNSClient_Item* item = Voro_DNSClient_FindItem("gone.example");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->state, 1);
  EXPECT_FALSE(TaskSleeps());
  Run(100);
  EXPECT_EQ(item->state, 4);
  EXPECT_FALSE(TaskSleeps());
  Run(9900);
  EXPECT_NE(Voro_DNSClient_FindItem("gone.example"), nullptr);
  Run(100);
  // item points to freed memory from here on, so the entry is looked up again instead of being
  // read through it.
  EXPECT_EQ(Voro_DNSClient_FindItem("gone.example"), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Voro_DNSClient dispose entry \"gone.example\""));
  EXPECT_TRUE(TaskSleeps());

  // A new call wakes the task and asks again.
  EXPECT_EQ(Voro_DNSClient_Resolve("gone.example", &found), 1);
  EXPECT_FALSE(TaskSleeps());
  EXPECT_TRUE(ServerReceive(&query));
}

TEST_F(DNSClientTest, UnansweredRefreshOffersTheOldAddressAsStale)
{
  ResolveVia("device.example", 0x0A000007, 10);
  uint32_t found = 0;
  m_Clock.AdvanceMS(10000);
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 1);
  Query query;
  ASSERT_TRUE(ServerReceive(&query));
  // The refresh goes unanswered for 10 s. An entry without an address would fail now; this one
  // returns to state 2 with stale set, so its old address can still be handed out.
  Run(10000);
  Voro_DNSClient_Item* item = Voro_DNSClient_FindItem("device.example");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->stale, 1);
  EXPECT_EQ(item->state, 2);

  found = 0;
  // The call does two things: it returns the old address with 3 and sends another query, which is
  // received below.
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 3);
  EXPECT_EQ(found, 0x0A000007u);
  ASSERT_TRUE(ServerReceive(&query));
  ServerSend(AReply(query.id, "device.example", 0x0A000008, 60));
  Run(100, true);
  EXPECT_EQ(Voro_DNSClient_Resolve("device.example", &found), 2);
  EXPECT_EQ(found, 0x0A000008u);
  // The entry was refreshed in place, so item is still valid, and the good answer clears the mark.
  EXPECT_EQ(item->stale, 0);
}

TEST_F(DNSClientTest, NamesItCannotAskAndAFullTableFail)
{
  // Labels of nine letters are well within bounds, but 255 characters take 257 bytes on the wire,
  // and DNS allows 255. The second name is short but has a label of 64 bytes, one above the limit
  // of 63.
  std::string longName;
  while (longName.size() < 255)
    longName += "abcdefghi.";
  longName.resize(255);
  std::string longLabel = std::string(64, 'x') + ".example";
  EXPECT_EQ(Voro_DNSClient_Resolve(longName.c_str(), nullptr), 4);
  EXPECT_EQ(Voro_DNSClient_Resolve(longLabel.c_str(), nullptr), 4);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Voro_DNSClient_WriteName: "));
  EXPECT_TRUE(ServerIdle());
  // The never-sent entries are freed at once.
  EXPECT_EQ(Voro_DNSClient_FindItem(longName.c_str()), nullptr);
  EXPECT_EQ(Voro_DNSClient_FindItem(longLabel.c_str()), nullptr);
}

TEST_F(DNSClientTest, FullTableGivesUpSpentEntriesThenTheLeastRecentlyUsed)
{
  // Sixteen answered names; one of them with a TTL that runs out.
  for (int i = 0; i < 16; i++)
  {
    std::string host = "host" + std::to_string(i) + ".example";
    // Sixteen names fill the table. They are resolved in order, so host0 is the least recently
    // used and host15 the latest.
    ResolveVia(host, 0x0A000100u + (uint32_t)i, i == 5 ? 10 : 3600);
  }
  // Carries host5 past its 10 s, while the others have an hour. An expired entry stays in the
  // table until its slot is wanted.
  m_Clock.AdvanceMS(11000);
  Query query;
  EXPECT_EQ(Voro_DNSClient_Resolve("host16.example", nullptr), 1) << "the 17th name still gets a slot";
  ASSERT_TRUE(ServerReceive(&query));
  EXPECT_EQ(Voro_DNSClient_FindItem("host5.example"), nullptr) << "the expired entry goes first";
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Voro_DNSClient cache full, evicting \"host5.example\""));
  EXPECT_NE(Voro_DNSClient_FindItem("host0.example"), nullptr);

  // Nothing spent: the entry asked for least recently goes.
  uint32_t found = 0;
  // This hit renews host0's place in the order, which leaves host1 as the oldest when host17 needs
  // a slot.
  EXPECT_EQ(Voro_DNSClient_Resolve("host0.example", &found), 2);
  EXPECT_EQ(Voro_DNSClient_Resolve("host17.example", nullptr), 1);
  ASSERT_TRUE(ServerReceive(&query));
  EXPECT_NE(Voro_DNSClient_FindItem("host0.example"), nullptr) << "used just now";
  EXPECT_EQ(Voro_DNSClient_FindItem("host1.example"), nullptr);
  // Names compare case-sensitively, so a differently cased name is a new one.
  EXPECT_EQ(Voro_DNSClient_Resolve("HOST0.example", nullptr), 1);
  ASSERT_TRUE(ServerReceive(&query));
  EXPECT_EQ(Voro_DNSClient_FindItem("host2.example"), nullptr);
  EXPECT_EQ(Voro_DNSClient_Resolve("host0.example", &found), 2);
  EXPECT_EQ(found, 0x0A000100u);
}

TEST(DNSClientParse, NamesAreBoundedAndLoopsFail)
{
  // Twelve zero bytes stand in place of the header. ParseName does not read them, but offsets
  // count from the start of the message.
  Bytes message(12, 0);
  PutName(message, "www.example.org"); // offset 12
  size_t pointer = message.size();
  // The name starts at 12 and "www" takes four bytes with its length, so "example" begins at 16,
  // which is 0x10.
  PutU16(message, 0xC010); // "example.org" inside the first name
  size_t loop = message.size();
  // A pointer to its own position, which would never end if it were simply followed.
  PutU16(message, (uint16_t)(0xC000 | loop));
  size_t past = message.size();
  message.push_back(40); // a label longer than what follows
  message.push_back('a');

  // want is the number of bytes the name takes up where it stands, so that the caller can go on
  // behind it: 17 for the name in full, but 2 for a pointer, however long the name it leads to. -1
  // is a failure.
  struct
  {
    size_t at;
    int32_t want;
    const char* name;
  } cases[] = {{12, 17, "www.example.org"}, {pointer, 2, "example.org"}, {loop, -1, ""}, {past, -1, ""}};
  for (const auto& c : cases)
  {
    char output[Voro_DNSClient_NameSize];
    EXPECT_EQ(Voro_DNSClient_ParseName(message.data(), (uint32_t)message.size(), (uint32_t)c.at, output), c.want);
    if (c.want > 0)
    {
      EXPECT_STREQ(output, c.name);
    }
  }

  // Four labels of 63 make the longest name, 255 characters; one more label is too many.
  Bytes big(12, 0);
  for (int i = 0; i < 4; i++)
  {
    big.push_back(63);
    big.insert(big.end(), 63, 'a');
  }
  big.push_back(0);
  char output[Voro_DNSClient_NameSize];
  EXPECT_EQ(Voro_DNSClient_ParseName(big.data(), (uint32_t)big.size(), 12, output), 257);
  EXPECT_EQ(strlen(output), 255u);
  // Turns the closing zero into the length of one more label, "b". That would make 257 characters,
  // so the name is refused.
  big.back() = 1;
  big.push_back('b');
  big.push_back(0);
  EXPECT_EQ(Voro_DNSClient_ParseName(big.data(), (uint32_t)big.size(), 12, output), -1);
}

TEST(DNSClientParse, EveryQuestionAndEveryAnswerHasItsRecord)
{
  Bytes b;
  PutU16(b, 77);
  PutU16(b, 0x8180);
  PutU16(b, 2);
  PutU16(b, 2);
  PutU16(b, 0);
  PutU16(b, 0);
  PutName(b, "one.example");
  PutU16(b, 1);
  PutU16(b, 1);
  PutName(b, "two.example");
  PutU16(b, 28);
  PutU16(b, 1);
  // Both answers point back to offset 12, the first question, so both must come out as
  // "one.example".
  PutU16(b, 0xC00C);
  PutU16(b, 1);
  PutU16(b, 1);
  PutU32(b, 60);
  PutU16(b, 4);
  PutU32(b, 0xC0000201);
  PutU16(b, 0xC00C);
  PutU16(b, 1);
  PutU16(b, 1);
  PutU32(b, 60);
  PutU16(b, 4);
  PutU32(b, 0xC0000202);

  Voro_DNSClient_Response* response = nullptr;
  ASSERT_EQ(Voro_DNSClient_ParseResponse(b.data(), (uint32_t)b.size(), &response), 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->header.id, 77);
  EXPECT_EQ(response->header.flags, 0x8180);
  EXPECT_EQ(response->header.qd, 2);
  EXPECT_STREQ(response->questions[0].name, "one.example");
  EXPECT_EQ(response->questions[0].qtype, 1);
  EXPECT_STREQ(response->questions[1].name, "two.example");
  EXPECT_EQ(response->questions[1].qtype, 28);
  EXPECT_STREQ(response->answers[0].name, "one.example");
  EXPECT_EQ(response->answers[0].ttl, 60);
  EXPECT_EQ(response->answers[0].rdlength, 4);
  EXPECT_EQ(response->answers[0].rdata[3], 1);
  EXPECT_EQ(response->answers[1].type, 1);
  EXPECT_EQ(response->answers[1].rdlength, 4);
  EXPECT_EQ(response->answers[1].rdata[3], 2);
  // No client: nothing to apply it to.
  EXPECT_EQ(Voro_DNSClient_HandleResponse(response, 0), -2);
  // The caller owns a parsed response and releases it with this call.
  Voro_DNSClient_FreeResponse(response);

  // Every cut before the end of the last answer is refused.
  for (size_t cut = 0; cut < b.size(); cut++)
  {
    response = nullptr;
    int32_t rc = Voro_DNSClient_ParseResponse(b.data(), (uint32_t)cut, &response);
    EXPECT_LT(rc, 0) << cut;
    EXPECT_EQ(response, nullptr) << cut;
  }
}

TEST_F(DNSClientTest, AnswerForAnUnknownIdChangesNothing)
{
  Voro_DNSClient_Response* response = nullptr;
  // No query has been sent, so no entry waits for this or any other id. The message itself is
  // sound and parses; applying it is what fails, and no entry is created for its name.
  Bytes b = AReply(4242, "nobody.example", 0x0A000009);
  ASSERT_EQ(Voro_DNSClient_ParseResponse(b.data(), (uint32_t)b.size(), &response), 0);
  EXPECT_EQ(Voro_DNSClient_HandleResponse(response, m_Clock.MonotonicMS()), -1);
  Voro_DNSClient_FreeResponse(response);
  EXPECT_EQ(Voro_DNSClient_FindItem("nobody.example"), nullptr);
}

TEST_F(DNSClientTest, InstalledResolverServesTheTCPAndUDPClients)
{
  EXPECT_EQ(g_TCPResolve_Func, TCPResolve_NumericOnly);
  // Comparing addresses shows that both names stand for the same variable, so installing the
  // resolver once serves both clients.
  EXPECT_EQ(&g_UDPClient_Resolve, &g_TCPResolve_Func);
  Voro_DNSClient_InstallResolver();
  EXPECT_EQ(g_TCPResolve_Func, Voro_DNSClient_Resolve);

  uint16_t peerPort = 0;
  int peer = OpenLoopbackSocket(&peerPort);
  ASSERT_GE(peer, 0);
  UDPClient client;
  ASSERT_EQ(UDPClient_Initialize(&client, "time.example", peerPort), 0);
  // 2 means not yet: the name is being asked for. The caller is expected to try again later, as
  // the test does once the answer is in.
  EXPECT_EQ(UDPClient_Connect(&client), 2);
  Query query;
  ASSERT_TRUE(ServerReceive(&query));
  // The answer leads to loopback, so the client's datagram arrives at the peer socket opened
  // above.
  ServerSend(AReply(query.id, "time.example", INADDR_LOOPBACK));
  Run(100, true);
  EXPECT_EQ(UDPClient_Connect(&client), 0);
  EXPECT_EQ(UDPClient_Write(&client, "hi", 2), 2);
  EXPECT_TRUE(WaitReadable(peer, 2000));
  UDPClient_Dispose(&client);
  close(peer);

  // Dispose also takes the client's function out of the global pointer, so later lookups do not go
  // to a client that is gone.
  Voro_DNSClient_Dispose();
  EXPECT_EQ(g_TCPResolve_Func, TCPResolve_NumericOnly);
}
