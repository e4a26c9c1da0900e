/*
 * Points the route-table path at a file in a temporary directory, so the default-route lookup runs
 * on tables written by the test; the hardware-address checks ask the real system.
 */
#include "Libs/DefaultRoute.h"

#include "tests/support/TempDir.h"

#include <cstring>
#include <string>

namespace
{

class DefaultRouteTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    m_Saved = g_DefaultRoute_RouteTablePath;
    // The global holds only a raw pointer, so the string must be a member that outlives SetUp.
    // TearDown restores the old path before the string is destroyed.
    m_Path = PathOf("route");
    g_DefaultRoute_RouteTablePath = m_Path.c_str();
  }
  void TearDown() override
  {
    g_DefaultRoute_RouteTablePath = m_Saved;
    TempDirTest::TearDown();
  }
  const char* m_Saved = nullptr;
  std::string m_Path;
};

const char* kHeading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

} // namespace

TEST_F(DefaultRouteTest, FindsTheZeroDestinationAnywhereInTheTable)
{
  // A row counts as the default route when its destination is 00000000; the malformed line must be
  // skipped, not end the search.
  struct
  {
    std::string body;
    int32_t want;
    const char* iface;
  } cases[] = {
    {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", 0, "eth0"},
    {"br-lan\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
     "garbage\n"
     "wan0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
     0, "wan0"},
    {"eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, ""},
    {"", -1, ""},
  };
  for (const auto& c : cases)
  {
    WriteFileText("route", kHeading + c.body);
    char name[16] = {};
    EXPECT_EQ(get_default_route_interface(name), c.want) << c.body;
    if (c.want == 0)
    {
      EXPECT_STREQ(name, c.iface);
    }
  }
}

TEST_F(DefaultRouteTest, MissingTableAndUnknownInterfaceFail)
{
  char name[16];
  // No table was written, so opening it fails.
  EXPECT_EQ(get_default_route_interface(name), -1);
  uint8_t mac[6];
  EXPECT_EQ(get_mac_default_route(mac), -1);
  EXPECT_EQ(get_mac_address("nosuchif9", mac), -1);
}

TEST_F(DefaultRouteTest, ReadsTheLoopbackHardwareAddress)
{
  uint8_t mac[6];
  // Loopback's address is all zeros, so the filler proves that the bytes were written.
  memset(mac, 0xAA, sizeof mac);
  ASSERT_EQ(get_mac_address("lo", mac), 0);
  for (uint8_t b : mac)
    EXPECT_EQ(b, 0);
  WriteFileText("route", std::string(kHeading) + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
  EXPECT_EQ(get_mac_default_route(mac), 0);
}
