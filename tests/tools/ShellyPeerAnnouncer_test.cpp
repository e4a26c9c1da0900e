// The stand-ins' mDNS announcements through a real avahi-daemon in a network namespace of its own,
// read by the controller's mDNS browser in the other namespace: the entries carry the stand-ins'
// loopback addresses, ports and TXT texts, and those addresses reach the stand-ins.
#include "ShellyPeerAnnouncer.h"

#include "support/ChildProcess.h"
#include "support/MdnsEntries.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// "/shelly" from the address and port an entry names, over a plain socket.
std::string FetchShelly(const Mdns_Browser_Entry* entry)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(entry->port);
  // The entry's address bytes are already in network order and are copied as they are, whereas the
  // port is in host order and needs htons.
  memcpy(&to.sin_addr, entry->ipv4, 4);
  // Limits each wait for data to two seconds, so a peer that keeps the connection open cannot hold
  // up the test for good.
  timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string raw;
  if (connect(fd, (sockaddr*)&to, sizeof(to)) == 0)
  {
    const char request[] = "GET /shelly HTTP/1.1\r\nHost: x\r\n\r\n";
    // The size less one leaves out the string's terminating zero.
    send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    char chunk[2048];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0)
      raw.append(chunk, (size_t)n);
  }
  close(fd);
  // Returns only the body, which starts four characters after the blank line is found. A failed
  // connection or an incomplete header gives an empty string.
  size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

class ShellyPeerAnnouncerTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    std::string why;
    // A skip here keeps the test body from running, but TearDown still runs, with m_Browser null.
    if (!ShellyPeerAnnouncer::Supported(&why))
      GTEST_SKIP() << why;
    bool unsupported = false;
    std::string error = m_Net.Make("vs", 93, &unsupported);
    // A system that cannot provide namespaces skips the test; any other error from Make fails it
    // below.
    if (unsupported)
      GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
    m_Browser = std::make_unique<Mdns_Browser>();
    Mdns_Browser_Init(m_Browser.get());
    // A socket stays in the network namespace it was created in, so the browser's later queries
    // and polls need not enter it again.
    NetNamespaceEnter enter(m_Net.here);
    ASSERT_TRUE(enter.Entered());
    ASSERT_EQ(Mdns_Browser_OpenSocket(m_Browser.get()), 0);
  }
  void TearDown() override
  {
    // The daemon works with files in the temporary folder, so it is stopped before the folder's
    // own TearDown.
    m_Announcer.Stop();
    if (HasFailure())
      std::cerr << "avahi log:\n" << m_Announcer.Log();
    if (m_Browser)
      Mdns_Browser_CloseSocket(m_Browser.get());
    TempDirTest::TearDown();
  }

  // Declared before the announcer and therefore destroyed after it, so the namespaces outlast the
  // daemon running in one of them.
  NetNamespacePair m_Net;
  ShellyPeerAnnouncer m_Announcer;
  std::unique_ptr<Mdns_Browser> m_Browser;
};

} // namespace

TEST(ShellyPeerAnnouncements, EachGenerationsServices)
{
  ShellyPeerConfig config;
  config.address = "127.0.0.31";
  config.type = "SHSW-25";
  // No MAC is set for this one, so the F45E01 expected in its name comes from the default MAC.
  ShellyPeer gen1(config);
  config.gen = 2;
  config.app = "Plus1PM";
  config.model = "SNSW-001P16EU";
  config.mac = "A4CF12F45E02";
  ShellyPeer gen2(config);
  // Only gen2 is started, because its announcements are compared with the port it really listens
  // on.
  ASSERT_TRUE(gen2.Start()) << gen2.Error();

  std::vector<ShellyPeerAnnouncement> one = ShellyPeer_Announcements(gen1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].service, "_http._tcp");
  EXPECT_EQ(one[0].instance, "shellysw25-F45E01"); // the type without "SH" and dashes, the MAC's last six
  EXPECT_TRUE(one[0].txt.empty());

  std::vector<ShellyPeerAnnouncement> two = ShellyPeer_Announcements(gen2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].service, "_shelly._tcp");
  EXPECT_EQ(two[1].service, "_http._tcp");
  for (const auto& a : two)
  {
    // Here the name is the app in lower case plus the whole MAC: Plus1PM and A4CF12F45E02 give
    // shellyplus1pm-a4cf12f45e02.
    EXPECT_EQ(a.instance, "shellyplus1pm-a4cf12f45e02");
    EXPECT_EQ(a.host, "shellyplus1pm-a4cf12f45e02.local");
    EXPECT_EQ(a.address, "127.0.0.31");
    EXPECT_EQ(a.port, gen2.Port());
    EXPECT_EQ(a.txt, (std::vector<std::string>{"gen=2", "app=Plus1PM", "ver=1.2.0"}));
  }
}

TEST_F(ShellyPeerAnnouncerTest, BrowserFindsTheStandinsAndReachesThem)
{
  ShellyPeerConfig a;
  a.address = "127.0.0.41";
  a.type = "SHSW-PM";
  a.mac = "A4CF12F45E41";
  ShellyPeerConfig b;
  b.address = "127.0.0.42";
  b.gen = 2;
  b.app = "Plus2PM";
  b.model = "SNSW-002P16EU";
  b.mac = "A4CF12F45E42";
  ShellyPeer gen1(a), gen2(b);
  ASSERT_TRUE(gen1.Start()) << gen1.Error();
  ASSERT_TRUE(gen2.Start()) << gen2.Error();
  // Three announcements in all: one _http service for gen1, and _shelly and _http for gen2.
  std::vector<ShellyPeerAnnouncement> all = ShellyPeer_Announcements(gen1);
  for (const auto& x : ShellyPeer_Announcements(gen2))
    all.push_back(x);
  // Avahi runs in the peer namespace on the link's far end, so its answers have to cross the link
  // to reach the browser.
  ASSERT_TRUE(m_Announcer.Start(m_Net.peer, m_Net.link.B().interfaceName, m_Dir, all));

  Mdns_Browser* browser = m_Browser.get();
  const std::string shelly2 = "shellyplus2pm-a4cf12f45e42._shelly._tcp.local";
  const std::string http2 = "shellyplus2pm-a4cf12f45e42._http._tcp.local";
  const std::string http1 = "shellyswpm-F45E41._http._tcp.local";
  // An instance can be known by name before its port and address records have arrived, so finding
  // it is not enough.
  auto complete = [&](const std::string& name) {
    const Mdns_Browser_Entry* e = Mdns_FindInstance(browser, name);
    return e != nullptr && e->port != 0 && e->ipv4Valid;
  };
  // Avahi probes its names for about a second before it answers; ask again every half second.
  auto lastQuery = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  bool found = Standin_WaitFor([&] {
    if (std::chrono::steady_clock::now() - lastQuery > std::chrono::milliseconds(500))
    {
      Mdns_Browser_Query(browser, "_shelly._tcp.local");
      Mdns_Browser_Query(browser, "_http._tcp.local");
      lastQuery = std::chrono::steady_clock::now();
    }
    Mdns_Browser_Poll(browser);
    return complete(shelly2) && complete(http2) && complete(http1);
  }, 15000, 20);
  // On a timeout, each entry seen is listed with its host, port and address state, which shows
  // what part was still missing.
  if (!found)
    for (int32_t i = 0; i < Mdns_Browser_Count(browser); i++)
    {
      const Mdns_Browser_Entry* e = Mdns_Browser_Get(browser, i);
      ADD_FAILURE() << "seen: " << e->instance << " host " << e->host << " port " << e->port << " ipv4 " << (int)e->ipv4Valid;
    }
  ASSERT_TRUE(found);

  // Polling is over by now, so the entries behind these pointers no longer change.
  const Mdns_Browser_Entry* e2 = Mdns_FindInstance(browser, shelly2);
  EXPECT_STREQ(e2->host, "shellyplus2pm-a4cf12f45e42.local");
  EXPECT_EQ(e2->port, gen2.Port());
  EXPECT_EQ(Mdns_EntryTxt(e2, "gen"), "2");
  EXPECT_EQ(Mdns_EntryTxt(e2, "app"), "Plus2PM");
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, e2->ipv4, text, sizeof(text));
  EXPECT_STREQ(text, "127.0.0.42");
  const Mdns_Browser_Entry* e1 = Mdns_FindInstance(browser, http1);
  inet_ntop(AF_INET, e1->ipv4, text, sizeof(text));
  EXPECT_STREQ(text, "127.0.0.41");
  EXPECT_EQ(e1->port, gen1.Port());

  // The addresses learnt over mDNS are the stand-ins' own.
  EXPECT_NE(FetchShelly(e2).find("\"mac\":\"A4CF12F45E42\""), std::string::npos);
  EXPECT_NE(FetchShelly(e1).find("\"mac\":\"A4CF12F45E41\""), std::string::npos);
}
