/*
 * Checks an mDNS browser in three stages: messages built in memory and merged directly, datagrams
 * from a plain UDP peer across two network namespaces, and services announced by a real
 * avahi-daemon. Test messages come from the record builder through Build and reach the browser's
 * table either by a direct HandleResponse call or through the multicast group and
 * Mdns_Browser_Poll. The fixtures own the browser, initialise it before anything else touches it
 * and close its sockets at the end. The browser's time is whatever the last Mdns_Browser_Tick
 * passed in, so the expiry tests jump to the second they need without waiting.
 */
#include "Libs/Voro_MDNS_Browser.h"

#include "support/ChildProcess.h"
#include "support/MdnsEntries.h"
#include "support/NetNamespace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <iostream>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Both addresses are in network byte order, as A and AAAA records carry them, so a test can memcmp
// them with an entry's bytes. The second one is fd77::32.
const uint8_t s_Address4[4] = {192, 168, 1, 50};
const uint8_t s_Address6[16] = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x32};

// A message written with the record builder (the builder's own output is checked by its tests).
Bytes Build(const std::function<void(DNS_Builder*)>& fill)
{
  // The ASSERT macros need a function returning void and this one returns Bytes, so the checks
  // here are EXPECTs: a failure is recorded and the function runs on.
  auto builder = std::make_unique<DNS_Builder>();
  uint8_t buffer[4096];
  EXPECT_EQ(DNS_Builder_BeginResponse(builder.get(), buffer, sizeof(buffer), 0), 0);
  fill(builder.get());
  // A DNS header alone takes 12 bytes, so a message with any record in it must be longer. Because
  // a failed check does not stop the function, the return clamps a negative length to zero;
  // otherwise the range would end before it starts.
  int32_t length = DNS_Builder_Finish(builder.get());
  EXPECT_GT(length, 12);
  // The buffer is local, so the message leaves as a copy cut to its real length.
  return Bytes(buffer, buffer + (length > 0 ? length : 0));
}

// One device as Answer describes it. The defaults are a complete, ordinary device and a test
// changes just the field it is about. The host's spelling mixes cases on purpose of comparison:
// lookups elsewhere use other spellings of it.
struct Instance
{
  std::string name = "shellyplus1-a8032ab12345._shelly._tcp.local";
  std::string host = "ShellyPlus1-A8032AB12345.local";
  uint16_t port = 80;
  uint32_t ttl = 120;
  bool addressFirst = false; // the A and AAAA records ahead of the SRV
};

// A device's answer to a PTR query: the PTR and its SRV, TXT, A and AAAA records as additionals.
Bytes Answer(const Instance& in = Instance())
{
  // The last argument of each append picks the section: 0 puts the PTR among the answers, 1 puts
  // the rest among the additionals.
  return Build([&](DNS_Builder* b) {
    const char* texts[] = {"gen=2", "app=Plus1"};
    // Shared by both orders below, so the two variants of the message hold the same records and
    // differ in their sequence alone.
    auto addresses = [&] {
      DNS_AppendA(b, in.host.c_str(), s_Address4, in.ttl, 1);
      DNS_AppendAAAA(b, in.host.c_str(), s_Address6, in.ttl, 1);
    };
    // The service type is what follows the first dot:
    // "shellyplus1-a8032ab12345._shelly._tcp.local" gives "_shelly._tcp.local". This needs an
    // instance label without a dot of its own.
    std::string service = in.name.substr(in.name.find('.') + 1);
    DNS_AppendPTR(b, service.c_str(), in.name.c_str(), in.ttl, 0);
    if (in.addressFirst)
      addresses();
    DNS_AppendSRV(b, in.name.c_str(), 0, 0, in.port, in.host.c_str(), in.ttl, 1);
    DNS_AppendTXT(b, in.name.c_str(), texts, 2, in.ttl, 1);
    if (!in.addressFirst)
      addresses();
  });
}

// Base for the tests that need no network: a fresh, initialised browser with closed sockets, fed
// through Merge.
class MdnsBrowserTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    m_Browser = std::make_unique<Mdns_Browser>();
    Mdns_Browser_Init(m_Browser.get());
  }
  // This also runs for tests that opened no socket; Init leaves both descriptors at -1, so closing
  // must cope with that state.
  void TearDown() override { Mdns_Browser_CloseSocket(m_Browser.get()); }

  // The result counts merged PTR, SRV and TXT records. Addresses are left out of it even when they
  // are attached to an entry, so a full Answer gives 3, not 5, and a lone A record gives 0.
  int32_t Merge(const Bytes& message) { return Mdns_Browser_HandleResponse(m_Browser.get(), message.data(), (uint32_t)message.size()); }
  Mdns_Browser* B() { return m_Browser.get(); }

  std::unique_ptr<Mdns_Browser> m_Browser;
};

} // namespace

// A and AAAA records name the host, and the SRV is what ties that host to an instance. With the
// addresses first, they are met before that tie is known, and the entry must still come out the
// same.
TEST_F(MdnsBrowserTest, AnswerFillsOneEntryWhateverTheRecordOrder)
{
  for (bool addressFirst : {false, true})
  {
    SCOPED_TRACE(addressFirst ? "addresses first" : "addresses last");
    // Empties the table for the second round; an entry left from the first would satisfy the
    // checks by itself.
    Mdns_Browser_Init(B());
    Instance in;
    in.addressFirst = addressFirst;
    EXPECT_EQ(Merge(Answer(in)), 3); // PTR, SRV, TXT
    ASSERT_EQ(Mdns_Browser_Count(B()), 1);
    const Mdns_Browser_Entry* e = Mdns_Browser_Get(B(), 0);
    EXPECT_STREQ(e->instance, in.name.c_str());
    EXPECT_STREQ(e->host, in.host.c_str());
    EXPECT_EQ(e->port, 80);
    EXPECT_EQ(Mdns_EntryTxt(e, "gen"), "2");
    EXPECT_EQ(Mdns_EntryTxt(e, "app"), "Plus1");
    ASSERT_TRUE(e->ipv4Valid);
    EXPECT_EQ(memcmp(e->ipv4, s_Address4, 4), 0);
    ASSERT_TRUE(e->ipv6Valid);
    EXPECT_EQ(memcmp(e->ipv6, s_Address6, 16), 0);
    // Init leaves the time at 0, so a TTL of 120 ends at 120.
    EXPECT_EQ(e->expiry, 120u);
    // Host names compare without regard to case, and the lookup returns the very entry in the
    // table, not another one.
    EXPECT_EQ(Mdns_Browser_FindByHost(B(), "shellyplus1-a8032ab12345.LOCAL"), e);
    EXPECT_EQ(Mdns_Browser_Get(B(), 1), nullptr);
  }
}

TEST_F(MdnsBrowserTest, LaterMessagesAndOtherCasesMergeIntoTheSameEntry)
{
  Instance in;
  // A query from another host carrying a known answer counts too: flags are not looked at.
  Bytes known = Build([&](DNS_Builder* b) {
    DNS_AppendQuestion(b, "_shelly._tcp.local", DNS_Type_PTR, DNS_Class_IN, 0);
    DNS_AppendPTR(b, "_shelly._tcp.local", "SHELLYPLUS1-A8032AB12345._shelly._tcp.local", 60, 0);
  });
  // Byte 2 is the first of the two flag bytes in the DNS header and its top bit marks a response.
  // Clearing it turns the message into a query.
  known[2] = 0;
  // The question is passed over and the PTR behind it is the one record counted.
  EXPECT_EQ(Merge(known), 1);
  // The address arrives before anything names its host: nothing to attach it to yet.
  Bytes address = Build([&](DNS_Builder* b) { DNS_AppendA(b, in.host.c_str(), s_Address4, 120, 0); });
  EXPECT_EQ(Merge(address), 0);
  // The SRV spells the instance in lower case while the PTR had it in upper case. It must join the
  // existing entry; a case-sensitive match would make a second one and the count below would be 2.
  EXPECT_EQ(Merge(Build([&](DNS_Builder* b) { DNS_AppendSRV(b, in.name.c_str(), 0, 0, 80, in.host.c_str(), 120, 0); })), 1);
  // The address that came too early was dropped, not kept for later, which is why the same message
  // has to be merged again.
  EXPECT_FALSE(Mdns_Browser_Get(B(), 0)->ipv4Valid);
  EXPECT_EQ(Merge(address), 0);
  ASSERT_EQ(Mdns_Browser_Count(B()), 1);
  const Mdns_Browser_Entry* e = Mdns_Browser_Get(B(), 0);
  EXPECT_STREQ(e->instance, "SHELLYPLUS1-A8032AB12345._shelly._tcp.local"); // the first spelling stays
  EXPECT_TRUE(e->ipv4Valid);
  EXPECT_FALSE(e->ipv6Valid);
  // The PTR alone gave 60; the records after it carry 120, and the longer life wins.
  EXPECT_EQ(e->expiry, 120u);
}

TEST_F(MdnsBrowserTest, LifetimesFollowTheLongestTTLAndEndAtATick)
{
  Instance in;
  in.ttl = 100;
  Merge(Answer(in));
  // Moves the time to 50, so every TTL from here on counts from 50.
  Mdns_Browser_Tick(B(), 50);
  // A shorter TTL later does not shorten the life; a longer one extends it from now.
  in.ttl = 10;
  Merge(Answer(in));
  // 50 + 10 is 60, which is less than the 100 already granted.
  EXPECT_EQ(Mdns_Browser_Get(B(), 0)->expiry, 100u);
  in.ttl = 100;
  Merge(Answer(in));
  // 50 + 100 is 150, later than 100, so the expiry moves.
  EXPECT_EQ(Mdns_Browser_Get(B(), 0)->expiry, 150u);

  // A goodbye (TTL 0) leaves the entry as it was.
  in.ttl = 0;
  // The records of a goodbye still count as merged although they change no lifetime.
  EXPECT_EQ(Merge(Answer(in)), 3);
  EXPECT_EQ(Mdns_Browser_Get(B(), 0)->expiry, 150u);
  EXPECT_TRUE(Mdns_Browser_Get(B(), 0)->ipv4Valid);

  Mdns_Browser_Tick(B(), 149);
  EXPECT_EQ(Mdns_Browser_Count(B()), 1);
  // An entry is gone once the time reaches its expiry, not one second later: with 150 it stays at
  // tick 149 and leaves at tick 150.
  Mdns_Browser_Tick(B(), 150);
  EXPECT_EQ(Mdns_Browser_Count(B()), 0);
  EXPECT_EQ(Mdns_Browser_Get(B(), 0), nullptr);
}

TEST_F(MdnsBrowserTest, ExpiryEdges)
{
  // Each row merges one PTR with the given TTL at the given time into an empty table. The sum is
  // kept at 1 or more, so a used slot differs from a free one, and must not wrap: 0xFFFFFF00 +
  // 0x1000 in 32 bits would come to 0xF00, and 1 + 0xFFFFFFFF to 0, both long past.
  struct
  {
    uint32_t now;
    uint32_t ttl;
    uint32_t want;
  } cases[] = {
      {0, 0, 1},                       // a goodbye for an unknown instance at time 0 still marks the slot used
      {7, 0, 7},                       // and gives it no life beyond the next tick
      {0xFFFFFF00u, 0x1000, 0xFFFFFFFFu}, // the sum stops at the largest value
      {1, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.now);
    Mdns_Browser_Init(B());
    // The tick has to come before the merge, since the expiry is worked out from the time the
    // browser holds when the record arrives.
    Mdns_Browser_Tick(B(), c.now);
    EXPECT_EQ(Merge(Build([&](DNS_Builder* b) { DNS_AppendPTR(b, "_http._tcp.local", "x._http._tcp.local", c.ttl, 0); })), 1);
    ASSERT_EQ(Mdns_Browser_Count(B()), 1);
    EXPECT_EQ(Mdns_Browser_Get(B(), 0)->expiry, c.want);
  }
  // The second row again, now followed by another tick at the same second: expiry 7 is already
  // reached at time 7, so the entry goes.
  Mdns_Browser_Init(B());
  Mdns_Browser_Tick(B(), 7);
  Merge(Build([&](DNS_Builder* b) { DNS_AppendPTR(b, "_http._tcp.local", "x._http._tcp.local", 0, 0); }));
  Mdns_Browser_Tick(B(), 7);
  EXPECT_EQ(Mdns_Browser_Count(B()), 0);
}

TEST_F(MdnsBrowserTest, SeventeenthInstanceTakesTheSlotClosestToExpiry)
{
  // Merges a single PTR for "dev<n>", which is enough to take a slot with expiry equal to the TTL,
  // as the time stays 0 throughout this test.
  auto ptr = [&](int n, uint32_t ttl) {
    std::string name = "dev" + std::to_string(n) + "._http._tcp.local";
    return Merge(Build([&](DNS_Builder* b) { DNS_AppendPTR(b, "_http._tcp.local", name.c_str(), ttl, 0); }));
  };
  // Fills all 16 slots in order, so dev<n> sits in slot n. Slots 5 and 9 expire at 30, the others
  // between 100 and 115.
  for (int n = 0; n < 16; n++)
    ptr(n, n == 5 || n == 9 ? 30 : 100 + n); // two share the smallest expiry
  ASSERT_EQ(Mdns_Browser_Count(B()), 16);
  ptr(16, 500);
  EXPECT_EQ(Mdns_Browser_Count(B()), 16);
  // Reads the array directly because the slot number itself is being checked.
  EXPECT_STREQ(B()->entries[5].instance, "dev16._http._tcp.local"); // the first of the tie
  EXPECT_EQ(B()->entries[5].expiry, 500u);
  EXPECT_STREQ(B()->entries[9].instance, "dev9._http._tcp.local");
  // With slot 5 now at 500, slot 9 holds the smallest expiry and is next. The newcomer takes it
  // even though its own life of 1 is shorter than the 30 it pushes out.
  ptr(17, 1);
  EXPECT_STREQ(B()->entries[9].instance, "dev17._http._tcp.local");
}

TEST_F(MdnsBrowserTest, ReplacedRecordsOfAnInstance)
{
  Instance in;
  Merge(Answer(in));
  // A new TXT replaces the old strings whole.
  const char* texts[] = {"gen=3"};
  Merge(Build([&](DNS_Builder* b) { DNS_AppendTXT(b, in.name.c_str(), texts, 1, 120, 0); }));
  // This pointer is used across all the merges that follow: an update writes into the instance's
  // own slot, so e shows the new values without another lookup.
  const Mdns_Browser_Entry* e = Mdns_Browser_Get(B(), 0);
  EXPECT_EQ(Mdns_EntryTxt(e, "gen"), "3");
  EXPECT_EQ(Mdns_EntryTxt(e, "app"), "<none>");

  // The same host again keeps its addresses; a new address replaces the old one.
  Merge(Build([&](DNS_Builder* b) { DNS_AppendSRV(b, in.name.c_str(), 0, 0, 8080, "shellyplus1-a8032ab12345.local", 120, 0); }));
  // The SRV names the same host in lower case. That must not count as a change of host, or the
  // addresses would be cleared.
  EXPECT_EQ(e->port, 8080);
  EXPECT_TRUE(e->ipv4Valid);
  const uint8_t moved[4] = {192, 168, 1, 51};
  Merge(Build([&](DNS_Builder* b) { DNS_AppendA(b, in.host.c_str(), moved, 120, 0); }));
  EXPECT_EQ(memcmp(e->ipv4, moved, 4), 0);

  // A new host: the old host's addresses are not this instance's any more.
  Merge(Build([&](DNS_Builder* b) { DNS_AppendSRV(b, in.name.c_str(), 0, 0, 80, "other.local", 120, 0); }));
  EXPECT_STREQ(e->host, "other.local");
  EXPECT_FALSE(e->ipv4Valid);
  EXPECT_FALSE(e->ipv6Valid);
  // Matches "other.local" despite the case and brings an IPv6 address alone, so the IPv4 flag must
  // stay down.
  Merge(Build([&](DNS_Builder* b) { DNS_AppendAAAA(b, "OTHER.local", s_Address6, 120, 0); }));
  EXPECT_TRUE(e->ipv6Valid);
  EXPECT_FALSE(e->ipv4Valid);
}

TEST_F(MdnsBrowserTest, LongTXTIsCutAt256Bytes)
{
  // On the wire each string has a length byte in front, so the two take 256 + 101 = 357 bytes. A
  // cut at 256 keeps exactly the first: its length byte 255 at index 0 and the last 'a' at index
  // 255.
  std::string a(255, 'a'), b(100, 'b');
  const char* texts[] = {a.c_str(), b.c_str()};
  EXPECT_EQ(Merge(Build([&](DNS_Builder* w) { DNS_AppendTXT(w, "x._http._tcp.local", texts, 2, 120, 0); })), 1);
  const Mdns_Browser_Entry* e = Mdns_Browser_Get(B(), 0);
  EXPECT_EQ(e->txtLength, 256u);
  EXPECT_EQ(e->txt[0], 255);
  EXPECT_EQ(e->txt[255], 'a');
}

// A null browser or argument gives -1 where a call reports a status, and 0 or null where it
// reports contents.
TEST_F(MdnsBrowserTest, MissingArgumentsAndClosedBrowser)
{
  Bytes m = Answer();
  EXPECT_EQ(Mdns_Browser_HandleResponse(nullptr, m.data(), (uint32_t)m.size()), -1);
  EXPECT_EQ(Mdns_Browser_HandleResponse(B(), nullptr, 12), -1);
  // One byte short of the 12-byte DNS header: no error, just nothing merged.
  EXPECT_EQ(Mdns_Browser_HandleResponse(B(), m.data(), 11), 0);
  EXPECT_EQ(Mdns_Browser_Query(nullptr, "_http._tcp.local"), -1);
  EXPECT_EQ(Mdns_Browser_Query(B(), nullptr), -1);
  // Query returns the number of sockets it sent on, so a closed browser gives 0, while Poll
  // reports the same state as -1.
  EXPECT_EQ(Mdns_Browser_Query(B(), "_http._tcp.local"), 0); // not open
  EXPECT_EQ(Mdns_Browser_Poll(B()), -1);
  EXPECT_EQ(Mdns_Browser_Poll(nullptr), -1);
  EXPECT_EQ(Mdns_Browser_OpenSocket(nullptr), -1);
  EXPECT_EQ(Mdns_Browser_Count(nullptr), 0);
  EXPECT_EQ(Mdns_Browser_Get(nullptr, 0), nullptr);
  EXPECT_EQ(Mdns_Browser_Get(B(), -1), nullptr);
  EXPECT_EQ(Mdns_Browser_FindByHost(B(), "x.local"), nullptr);
  // These three return nothing; the check is that they come back at all.
  Mdns_Browser_Init(nullptr);
  Mdns_Browser_Tick(nullptr, 1);
  Mdns_Browser_CloseSocket(nullptr);
  EXPECT_EQ(B()->socket4, -1);
  EXPECT_EQ(B()->socket6, -1);
}

// Malformed messages: the merge stops at the bad record, keeps what came before and never reads
// outside the message (the sanitizer build checks that; the copies below are exact-size).
TEST_F(MdnsBrowserTest, MalformedMessagesStopAtTheBadRecord)
{
  // One valid PTR goes in front of each bad tail. Its entry must survive, which is why nearly all
  // rows below expect 1.
  Bytes good = Build([&](DNS_Builder* b) { DNS_AppendPTR(b, "_http._tcp.local", "a._http._tcp.local", 120, 0); });
  // Puts raw bytes behind the valid PTR and raises the answer count to cover them, since a parser
  // that trusts the count would otherwise not look at them. Byte 7 is the low byte of the count,
  // so with 40 extra records it reads 41.
  auto withTail = [&](const Bytes& tail, int extraRecords) {
    Bytes m = good;
    m.insert(m.end(), tail.begin(), tail.end());
    m[7] = (uint8_t)(1 + extraRecords); // AN
    return m;
  };
  // The part of a record that follows its name: type A, class IN, TTL 120, length 4 and the
  // address 10.0.0.1. Behind the long name it is valid, so the name alone makes that record bad.
  const uint8_t fixedA[] = {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1};
  // Five labels of 63 characters, each as long as a label may be. Together they take 5 * 64 = 320
  // bytes, over the limit for a whole name.
  Bytes longName;
  for (int i = 0; i < 5; i++)
  {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'n');
  }
  longName.push_back(0);
  longName.insert(longName.end(), fixedA, fixedA + sizeof(fixedA));
  // The offset at which a tail starts. A compression pointer is 0xC0 followed by the low offset
  // byte, so {0xC0, self} points at itself. One byte is enough because the good message is short.
  uint8_t self = (uint8_t)good.size();
  struct
  {
    const char* what;
    Bytes message;
    int32_t want;
  } cases[] = {
      {"pointer to itself", withTail({0xC0, self}, 1), 1},
      {"two pointers to each other", withTail({0xC0, (uint8_t)(self + 2), 0xC0, self}, 1), 1},
      {"pointer past the end", withTail({0xC0, 0xFF}, 1), 1},
      {"name over 255 characters", withTail(longName, 1), 1},
      {"label length 64", withTail({64, 'a', 0}, 1), 1},
      {"counts promise more records", withTail({}, 40), 1},
      {"record data longer than the message", withTail({0, 0, 33, 0, 1, 0, 0, 0, 9, 0xFF, 0xFF, 0, 0}, 1), 1},
      {"SRV data too short", withTail({0, 0, 33, 0, 1, 0, 0, 0, 9, 0, 4, 0, 0, 0, 80}, 1), 1},
      {"A data too short", withTail({0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 3, 1, 2, 3}, 1), 1},
      {"cut inside the fixed fields", withTail({0, 0, 12, 0, 1}, 1), 1},
      {"questions promised but missing", [&] {
         Bytes m = good;
         // Questions stand ahead of the records. With nine promised and none present, the PTR is
         // not reached as a record, so this row expects 0.
         m[5] = 9; // QD
         return m;
       }(), 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    Mdns_Browser_Init(B());
    Bytes exact(c.message);
    EXPECT_EQ(Mdns_Browser_HandleResponse(B(), exact.data(), (uint32_t)exact.size()), c.want);
    // A row's number serves for both checks: the one good PTR is one merged record and one entry.
    EXPECT_EQ(Mdns_Browser_Count(B()), c.want);
  }
}

TEST_F(MdnsBrowserTest, EveryTruncationOfAnAnswerIsSafe)
{
  Bytes full = Answer();
  int32_t previous = 0;
  // Runs from the empty message up to and including the full length, so the last round is the
  // complete answer and the checks after the loop see its table.
  for (size_t n = 0; n <= full.size(); n++)
  {
    Mdns_Browser_Init(B());
    Bytes cut(full.begin(), full.begin() + n);
    // An empty vector may return a null data pointer, and a null message gives -1. Passing the
    // full message's pointer with length 0 tests the zero length instead.
    int32_t merged = Mdns_Browser_HandleResponse(B(), cut.empty() ? full.data() : cut.data(), (uint32_t)n);
    // Longer prefixes hold at least the records of shorter ones.
    EXPECT_GE(merged, previous) << n;
    EXPECT_LE(merged, 3);
    previous = merged;
    // A cut inside a name must not leave an unterminated host string in the table.
    for (int32_t i = 0; i < Mdns_Browser_Count(B()); i++)
      EXPECT_LT(strlen(Mdns_Browser_Get(B(), i)->host), DNS_NameSize);
  }
  EXPECT_EQ(previous, 3);
  EXPECT_TRUE(Mdns_Browser_Get(B(), 0)->ipv4Valid);
}

/* Over real sockets: the browser in one namespace, a peer in another, joined by a veth pair. */

namespace
{

// Makes the pair (skipping the test where the machine allows no namespaces) and opens the browser's
// sockets in its first namespace.
void OpenInPair(NetNamespacePair& net, const char* prefix, int subnet, Mdns_Browser* browser)
{
  // GTEST_SKIP and the ASSERT macros leave just this function, not its caller, so both SetUp
  // methods call it as their last step. The test body is then left out, but TearDown still runs.
  bool unsupported = false;
  std::string error = net.Make(prefix, subnet, &unsupported);
  if (unsupported)
    GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  // A socket stays in the namespace it was created in. Entering matters for the open; the tests
  // later call Query and Poll from outside.
  NetNamespaceEnter enter(net.here);
  ASSERT_TRUE(enter.Entered());
  ASSERT_EQ(Mdns_Browser_OpenSocket(browser), 0);
}

class MdnsNetworkTest : public MdnsBrowserTest
{
protected:
  void SetUp() override
  {
    // The base step comes first because the sockets are opened into the browser it creates and
    // initialises.
    MdnsBrowserTest::SetUp();
    OpenInPair(m_Net, "vm", 77, B());
  }
  void TearDown() override
  {
    // Stays -1 when the test was skipped or opened no peer.
    if (m_PeerSocket >= 0)
      close(m_PeerSocket);
    MdnsBrowserTest::TearDown();
  }

  // A UDP socket in the peer's namespace on port 5353 that has joined the group of its family.
  int OpenPeer(int family)
  {
    // The socket and the interface lookup below both belong to the peer's namespace, so the switch
    // comes before them. Call this once per test: the member holds a single descriptor for
    // TearDown to close.
    NetNamespaceEnter enter(m_Net.peer);
    m_PeerSocket = socket(family, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(m_PeerSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // A query that does not arrive ends recv with an error after two seconds instead of hanging
    // the run.
    struct timeval tv = {2, 0};
    setsockopt(m_PeerSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    m_PeerIndex = if_nametoindex(m_Net.link.B().interfaceName.c_str());
    if (family == AF_INET)
    {
      sockaddr_in local = {};
      local.sin_family = AF_INET;
      local.sin_port = htons(5353);
      bind(m_PeerSocket, (sockaddr*)&local, sizeof(local));
      ip_mreq group = {};
      inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
      // The peer's end of the link: the 77 is the subnet number given in SetUp.
      inet_pton(AF_INET, "10.77.0.2", &group.imr_interface);
      setsockopt(m_PeerSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group));
    }
    else
    {
      // Has to precede bind. It keeps this wildcard socket to IPv6, so IPv4 traffic on the same
      // port does not reach it.
      setsockopt(m_PeerSocket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      sockaddr_in6 local = {};
      local.sin6_family = AF_INET6;
      local.sin6_port = htons(5353);
      bind(m_PeerSocket, (sockaddr*)&local, sizeof(local));
      ipv6_mreq group = {};
      inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
      // ff02:: addresses are valid per link, so the join and the outgoing interface both need the
      // index; an address alone does not say which link is meant.
      group.ipv6mr_interface = m_PeerIndex;
      setsockopt(m_PeerSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof(group));
      setsockopt(m_PeerSocket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &m_PeerIndex, sizeof(m_PeerIndex));
    }
    return m_PeerSocket;
  }

  bool SendFromPeer(int family, const Bytes& message)
  {
    // Needs OpenPeer first, for the socket and, with IPv6, the interface index in the scope id.
    // True means the whole message was accepted as one datagram.
    ssize_t n;
    if (family == AF_INET)
    {
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(5353);
      inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      n = sendto(m_PeerSocket, message.data(), message.size(), 0, (sockaddr*)&to, sizeof(to));
    }
    else
    {
      sockaddr_in6 to = {};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(5353);
      to.sin6_scope_id = m_PeerIndex;
      inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
      n = sendto(m_PeerSocket, message.data(), message.size(), 0, (sockaddr*)&to, sizeof(to));
    }
    return n == (ssize_t)message.size();
  }

  // Polls until the condition holds or two seconds pass; the datagrams read meanwhile.
  int PollUntil(const std::function<bool()>& done)
  {
    int read = 0;
    Standin_WaitFor([&] {
      // Polls before it tests the condition, so the datagrams that fulfil it are in the returned
      // sum.
      read += Mdns_Browser_Poll(B());
      return done();
    }, 2000, 10);
    return read;
  }

  NetNamespacePair m_Net;
  int m_PeerSocket = -1;
  unsigned m_PeerIndex = 0;
};

// A parameter of the test suite; the name becomes the suffix of the test's name.
struct Family
{
  const char* name;
  int family;
};

class MdnsFamilyTest : public MdnsNetworkTest, public ::testing::WithParamInterface<Family>
{
};

} // namespace

TEST_P(MdnsFamilyTest, QueryReachesTheGroupAndAnswersFillTheTable)
{
  int family = GetParam().family;
  ASSERT_GE(OpenPeer(family), 0);
  // The query leaves on both sockets whichever family the peer listens on, hence 2 in either run.
  EXPECT_EQ(Mdns_Browser_Query(B(), "_shelly._tcp.local"), 2);

  // The peer sees exactly the builder's PTR query.
  Bytes want;
  {
    // Built by hand because Build starts a response, and the comparison needs a query.
    auto builder = std::make_unique<DNS_Builder>();
    uint8_t buffer[512];
    DNS_Builder_BeginQuery(builder.get(), buffer, sizeof(buffer), 0);
    DNS_AppendQuestion(builder.get(), "_shelly._tcp.local", DNS_Type_PTR, DNS_Class_IN, 0);
    int32_t length = DNS_Builder_Finish(builder.get());
    want.assign(buffer, buffer + length);
  }
  uint8_t got[1500];
  ssize_t n = recv(m_PeerSocket, got, sizeof(got), 0);
  // Must be an ASSERT: after a timeout n is -1, and the range got to got + n on the next line
  // would be invalid.
  ASSERT_EQ(n, (ssize_t)want.size());
  EXPECT_EQ(Bytes(got, got + n), want);

  ASSERT_TRUE(SendFromPeer(family, Answer()));
  EXPECT_GE(PollUntil([&] { return Mdns_Browser_Count(B()) == 1; }), 1);
  ASSERT_EQ(Mdns_Browser_Count(B()), 1);
  EXPECT_TRUE(Mdns_Browser_Get(B(), 0)->ipv4Valid);
  EXPECT_TRUE(Mdns_Browser_Get(B(), 0)->ipv6Valid);
}

TEST_P(MdnsFamilyTest, OversizedDatagramIsCutAndItsTailDoesNotParse)
{
  int family = GetParam().family;
  ASSERT_GE(OpenPeer(family), 0);
  // The first instance fits in 1232 bytes; the second starts behind padding that crosses the cut.
  std::string pad(200, 'p');
  // Five strings of 200 characters with their length bytes make 1005 bytes of TXT data. One such
  // record and both PTRs fit in 1232 bytes; the second TXT runs past it.
  const char* texts[] = {pad.c_str(), pad.c_str(), pad.c_str(), pad.c_str(), pad.c_str()};
  Bytes big = Build([&](DNS_Builder* b) {
    DNS_AppendPTR(b, "_http._tcp.local", "first._http._tcp.local", 120, 0);
    DNS_AppendTXT(b, "first._http._tcp.local", texts, 5, 120, 0);
    DNS_AppendPTR(b, "_http._tcp.local", "second._http._tcp.local", 120, 0);
    DNS_AppendTXT(b, "second._http._tcp.local", texts, 5, 120, 0);
  });
  ASSERT_GT(big.size(), 1232u);
  ASSERT_TRUE(SendFromPeer(family, big));
  // Exactly one: the message counts as one datagram even though its end was cut off.
  EXPECT_EQ(PollUntil([&] { return Mdns_Browser_Count(B()) > 0; }), 1);
  EXPECT_NE(Mdns_FindInstance(B(), "first._http._tcp.local"), nullptr);
  EXPECT_NE(Mdns_FindInstance(B(), "second._http._tcp.local"), nullptr); // its PTR lies before the cut
  // A record that is cut is dropped whole, so the second instance has its entry from the PTR but
  // no part of its TXT.
  EXPECT_EQ(Mdns_FindInstance(B(), "second._http._tcp.local")->txtLength, 0u);
}

TEST_P(MdnsFamilyTest, APollTakesABoundedNumberOfDatagramsFromAFlood)
{
  int family = GetParam().family;
  ASSERT_GE(OpenPeer(family), 0);
  // 36 more than one poll may take, so the first poll has to stop at the limit with datagrams
  // still waiting.
  const int sent = Mdns_Browser_PollLimit + 36;
  for (int i = 0; i < sent; i++)
    ASSERT_TRUE(SendFromPeer(family, Answer()));
  // All of them wait on the one socket of this family before the first poll.
  int total = 0, most = 0;
  Standin_WaitFor([&] {
    int read = Mdns_Browser_Poll(B());
    most = std::max(most, read);
    total += read;
    return total >= sent;
  }, 2000, 10);
  // Equality checks both sides: some poll reached the limit and none went over it.
  EXPECT_EQ(most, Mdns_Browser_PollLimit);
  EXPECT_EQ(total, sent) << "what waits beyond the limit is read by the next polls";
}

INSTANTIATE_TEST_SUITE_P(Families, MdnsFamilyTest,
                         ::testing::Values(Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

TEST_F(MdnsNetworkTest, OpenTwiceAndClose)
{
  EXPECT_GE(B()->socket4, 0);
  EXPECT_GE(B()->socket6, 0);
  int32_t before = B()->socket4;
  // Opening an open browser succeeds and keeps the descriptor it has, so a repeated call does not
  // leak the first socket.
  EXPECT_EQ(Mdns_Browser_OpenSocket(B()), 0);
  EXPECT_EQ(B()->socket4, before);
  Mdns_Browser_CloseSocket(B());
  EXPECT_EQ(B()->socket4, -1);
  EXPECT_EQ(B()->socket6, -1);
  EXPECT_EQ(B()->open, 0);
  EXPECT_EQ(Mdns_Browser_Poll(B()), -1);
}

TEST_F(MdnsNetworkTest, WithoutAnIPv4RouteTheBrowserRunsOnIPv6Alone)
{
  // The sockets from SetUp must go first, since opening an already open browser would keep them.
  Mdns_Browser_CloseSocket(B());
  // No route for the IPv4 group: joining it fails, so only the IPv6 socket opens.
  ASSERT_EQ(m_Net.here.Exec("ip route flush dev " + m_Net.link.A().interfaceName), 0);
  NetNamespaceEnter enter(m_Net.here);
  // One working family is enough for success; the query below then reports one socket instead of
  // two.
  ASSERT_EQ(Mdns_Browser_OpenSocket(B()), 0);
  EXPECT_EQ(B()->socket4, -1);
  EXPECT_GE(B()->socket6, 0);
  EXPECT_EQ(Mdns_Browser_Query(B(), "_http._tcp.local"), 1);
}

/* Against a real announcer: avahi-daemon in the peer namespace with its own system bus, so
   avahi-publish can register services there without the machine's bus or daemon. */

namespace
{

// Chooses the families the daemon publishes on. The browser opens its sockets the same way in all
// cases.
struct AvahiCase
{
  const char* name;
  bool ipv4;
  bool ipv6;
};

class MdnsAvahiTest : public TempDirTest, public ::testing::WithParamInterface<AvahiCase>
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    // Made before the checks that may skip the test, because TearDown runs after a skip too and
    // passes this browser to CloseSocket.
    m_Browser = std::make_unique<Mdns_Browser>();
    Mdns_Browser_Init(m_Browser.get());
    for (const char* program : {"avahi-daemon", "avahi-publish", "dbus-daemon", "unshare"})
      if (NetNamespace_Shell(std::string("command -v ") + program) != 0)
        GTEST_SKIP() << program << " is not installed";
    OpenInPair(m_Net, "va", 78, m_Browser.get());
  }
  void TearDown() override
  {
    // The daemon stops before its log is printed, so its last lines are included, and the base
    // class comes last because the log is found through it.
    m_Avahi.Stop();
    if (HasFailure())
      std::cerr << "avahi log:\n" << Standin_ReadAll(PathOf("avahi.log"));
    Mdns_Browser_CloseSocket(m_Browser.get());
    TempDirTest::TearDown();
  }

  void StartAvahi(const AvahiCase& c)
  {
    // The process id keeps the host names of parallel runs apart.
    m_HostName = "vorotest" + std::to_string(getpid());
    WriteFileText("avahi.conf", "[server]\nhost-name=" + m_HostName + "\nuse-ipv4=" + (c.ipv4 ? "yes" : "no") +
                                    "\nuse-ipv6=" + (c.ipv6 ? "yes" : "no") + "\nallow-interfaces=" +
                                    m_Net.link.B().interfaceName +
                                    "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                                    "publish-hinfo=no\npublish-workstation=no\n");
    // /run is a private tmpfs in the daemon's mount namespace: its bus socket and pid file live there.
    std::string script = "trap 'kill $(jobs -p) 2>/dev/null; wait; exit 0' TERM INT\n"
                         "mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon || exit 2\n"
                         "dbus-daemon --system --nopidfile --nofork &\n"
                         "n=0; while [ ! -S /run/dbus/system_bus_socket ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
                         "avahi-daemon --no-chroot --no-drop-root --no-rlimits -f " + PathOf("avahi.conf") + " &\n"
                         "n=0; until avahi-daemon -c || [ $n -ge 100 ]; do sleep 0.05; n=$((n+1)); done\n"
                         "avahi-publish -s 'shellyplus1-a8032ab99999' _shelly._tcp 80 gen=2 app=Plus1 &\n"
                         "avahi-publish -s 'Voro Web' _http._tcp 8080 path=/ &\n"
                         "wait\n";
    // The script's order matters: avahi-daemon needs the bus socket, and avahi-publish needs a
    // running daemon. Each of the two waiting loops gives up after 100 tries of 0.05 s, about five
    // seconds, which fits in the 15 seconds the test allows. The trap ends the background jobs
    // when the script itself is stopped.
    ASSERT_TRUE(m_Avahi.Start(m_Net.peer, script, PathOf("avahi.log")));
  }

  NetNamespacePair m_Net;
  // Declared after the namespaces and so destroyed before them.
  NetNamespaceDaemon m_Avahi;
  std::unique_ptr<Mdns_Browser> m_Browser;
  std::string m_HostName;
};

} // namespace

TEST_P(MdnsAvahiTest, FindsTheServicesAvahiAnnounces)
{
  const AvahiCase& c = GetParam();
  StartAvahi(c);
  Mdns_Browser* b = m_Browser.get();
  const std::string shelly = "shellyplus1-a8032ab99999._shelly._tcp.local";
  const std::string web = "Voro Web._http._tcp.local";
  std::string host = m_HostName + ".local";
  // The records may arrive in separate messages, so an entry can exist half filled. The port shows
  // that the SRV came, the TXT length that the TXT came, and the flag that an address did.
  auto complete = [&](const std::string& name) {
    const Mdns_Browser_Entry* e = Mdns_FindInstance(b, name);
    return e != nullptr && e->port != 0 && e->txtLength > 0 && (c.ipv4 ? e->ipv4Valid : e->ipv6Valid);
  };
  // Avahi probes its names for about a second before it answers; ask again every half second.
  auto lastQuery = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // lastQuery starts one second in the past, so the first pass sends at once. Polling goes on
  // every 20 ms between the queries.
  bool found = Standin_WaitFor([&] {
    if (std::chrono::steady_clock::now() - lastQuery > std::chrono::milliseconds(500))
    {
      EXPECT_GE(Mdns_Browser_Query(b, "_shelly._tcp.local"), 1);
      EXPECT_GE(Mdns_Browser_Query(b, "_http._tcp.local"), 1);
      lastQuery = std::chrono::steady_clock::now();
    }
    Mdns_Browser_Poll(b);
    return complete(shelly) && complete(web);
  }, 15000, 20);
  // The lines below dereference both entries, so the test must end here if either is missing.
  ASSERT_TRUE(found);

  const Mdns_Browser_Entry* e = Mdns_FindInstance(b, shelly);
  EXPECT_STREQ(e->host, host.c_str());
  EXPECT_EQ(e->port, 80);
  EXPECT_EQ(Mdns_EntryTxt(e, "gen"), "2");
  EXPECT_EQ(Mdns_EntryTxt(e, "app"), "Plus1");
  EXPECT_NE(Mdns_Browser_FindByHost(b, host.c_str()), nullptr);
  if (c.ipv4)
  {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, e->ipv4, text, sizeof(text));
    // The peer's address in subnet 78, the number given to OpenInPair in SetUp.
    EXPECT_STREQ(text, "10.78.0.2");
  }
  if (c.ipv6)
  {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, e->ipv6, text, sizeof(text));
    std::string address = text;
    // Avahi announces the link-local address as well as the configured one.
    EXPECT_TRUE(address == "fd78::2" || address.rfind("fe80::", 0) == 0) << address;
  }
  const Mdns_Browser_Entry* w = Mdns_FindInstance(b, web);
  EXPECT_EQ(w->port, 8080);
  EXPECT_EQ(Mdns_EntryTxt(w, "path"), "/");

  // Avahi's records carry their TTLs (120 s for host and service records, 4500 s for PTR and TXT):
  // the entries outlive a tick before that and leave at one after it.
  Mdns_Browser_Tick(b, 100);
  EXPECT_NE(Mdns_FindInstance(b, shelly), nullptr);
  // The time stood at 0 while the records were merged, so the longest TTL of 4500 s sets the end:
  // 100 lies before it and 5000 after.
  Mdns_Browser_Tick(b, 5000);
  EXPECT_EQ(Mdns_FindInstance(b, shelly), nullptr);
  EXPECT_EQ(Mdns_FindInstance(b, web), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Families, MdnsAvahiTest,
                         ::testing::Values(AvahiCase{"IPv4", true, false}, AvahiCase{"IPv6", false, true},
                                           AvahiCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<AvahiCase>& info) { return std::string(info.param.name); });
