// The service "Weather" in the real service registry: how it registers, that enabling it starts the
// forecast poller against the stand-in forecast service and disabling or disposing of it ends the
// poller, cancelling a request under way, unless a logic block still holds the poller.
#include "Libs/Weather/WeatherService.h"

#include "Libs/Services/Services.h"
#include "tests/Libs/Weather/WeatherRig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace weatherrig;

namespace
{

// Only its address matters: it identifies a second user of the poller, in the role of a logic
// block.
int s_Block;

// Adds the service registry and the registered service on top of the rig.
class WeatherServiceTest : public WeatherRig
{
protected:
  void SetUp() override
  {
    // The rig comes first because it sets up the worker and the base URL that the poller depends
    // on; the registry must exist before the service can register.
    WeatherRig::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(WeatherService_Initialize(), 0);
    ASSERT_NE(g_WeatherService, nullptr);
    ASSERT_EQ(Services_Get(g_WeatherService_ID, &m_Service), 0);
  }
  void TearDown() override
  {
    // Reverse order of SetUp. This also runs after a test that has already disposed of the
    // service, so a repeated dispose must do nothing.
    WeatherService_Dispose();
    Services_DisposeGlobal();
    WeatherRig::TearDown();
  }
  Service* m_Service = nullptr;
};

TEST_F(WeatherServiceTest, RegistersDisabledWithItsIdentity)
{
  EXPECT_STREQ(m_Service->name, "Weather");
  EXPECT_STREQ(m_Service->icon, "0000000");
  EXPECT_EQ(m_Service->enabled, 0);
  EXPECT_EQ(m_Service->started, 0);
  EXPECT_EQ(m_Service->context, g_WeatherService);
  EXPECT_EQ(m_Service->callbacks.configure, nullptr);
  EXPECT_EQ(m_Service->callbacks.message, nullptr);
  EXPECT_EQ(m_Service->callbacks.work(m_Service->context, 0), 1);
  EXPECT_EQ(m_Service->callbacks.start(nullptr), -1);
  EXPECT_EQ(m_Service->callbacks.stop(nullptr), -1);
  EXPECT_EQ(g_Weather, nullptr);
  // The id is taken while the service lives.
  EXPECT_EQ(WeatherService_Initialize(), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "WeatherService: Services_Register failed: -1"));
  EXPECT_EQ(Services_Get(g_WeatherService_ID, &m_Service), 0);
}

TEST_F(WeatherServiceTest, EnabledItPollsAndDisabledTheRequestUnderWayIsCancelled)
{
  ASSERT_EQ(Service_Enable(m_Service), 0);
  ASSERT_TRUE(m_Service->started);
  ASSERT_NE(g_Weather, nullptr);
  EXPECT_EQ(LinkedList_GetFirst(&g_Weather->users), g_WeatherService);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "WeatherService_Start();"));

  // Stamped with the second at which the task will wake, since PollOnce moves the clock there
  // before the request goes out.
  m_Peer.SetReply(WeatherPeer_Forecast((int64_t)WakeS(), 900));
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(Weather_IsFresh(), 1);

  m_Peer.SetFailure(WeatherPeerFailure::Stall);
  Wake();
  // The first poll was request 1; waiting for the second makes sure the disable hits a request
  // that is really under way.
  ASSERT_TRUE(RunUntil([&] { return m_Peer.RequestCount() == 2; }));
  ASSERT_EQ(Service_Disable(m_Service), 0);
  EXPECT_FALSE(m_Service->started);
  // The service was the only user, so its detach ends the poller.
  EXPECT_EQ(g_Weather, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "WeatherService_Stop();"));
  // The clock stands still, so nothing but the cancel ends the stalled request.
  EXPECT_TRUE(RunUntil([&] { return m_Peer.Abandoned() == 1; }));
}

TEST_F(WeatherServiceTest, BlockKeepsThePollerWhileTheServiceStops)
{
  ASSERT_EQ(Service_Enable(m_Service), 0);
  // The poller now has two users; disabling the service takes away one, and polling goes on for
  // the other.
  ASSERT_EQ(Weather_InitializeGlobal(&s_Block), 0);
  ASSERT_EQ(Service_Disable(m_Service), 0);
  ASSERT_NE(g_Weather, nullptr);
  EXPECT_EQ(g_Weather->users.count, 1);
  ASSERT_TRUE(PollOnce());
  EXPECT_EQ(m_Peer.RequestCount(), 1u);
  // The last user leaves, and the poller goes with it.
  Weather_DisposeGlobal(&s_Block);
  EXPECT_EQ(g_Weather, nullptr);
}

TEST_F(WeatherServiceTest, DisposeStopsAStartedServiceAndEndsThePoller)
{
  ASSERT_EQ(Service_Enable(m_Service), 0);
  m_Peer.SetFailure(WeatherPeerFailure::Stall);
  Wake();
  ASSERT_TRUE(RunUntil([&] { return m_Peer.RequestCount() == 1; }));
  // Called without disabling first, so dispose has to stop the running service and cancel its
  // stalled request.
  WeatherService_Dispose();
  EXPECT_EQ(g_WeatherService, nullptr);
  EXPECT_EQ(g_Weather, nullptr);
  // Services_Get gives 1 for an id that is no longer registered, against 0 when found.
  EXPECT_EQ(Services_Get(g_WeatherService_ID, &m_Service), 1);
  EXPECT_TRUE(RunUntil([&] { return m_Peer.Abandoned() == 1; }));
  WeatherService_Dispose(); // a second time: nothing left to do
}

TEST(WeatherSettingsTest, EnvironmentNamesTheForecastService)
{
  struct
  {
    const char* value;
    int32_t taken;
    const char* url;
  } cases[] = {
    {"https://127.0.0.1:8443", 1, "https://127.0.0.1:8443"},
    {"http://forecast.test", 1, "http://forecast.test"},
    {"ftp://forecast.test", 0, WEATHER_BASE_URL_DEFAULT},
    {"", 0, WEATHER_BASE_URL_DEFAULT},
  };
  for (const auto& c : cases)
  {
    // Reset in every round, so a refused value shows as the default left untouched and not as the
    // URL from the round before.
    g_Weather_BaseURL = WEATHER_BASE_URL_DEFAULT;
    setenv("VORO_WEATHER_URL", c.value, 1);
    EXPECT_EQ(Weather_SettingsFromEnvironment(), c.taken) << c.value;
    EXPECT_STREQ(g_Weather_BaseURL, c.url) << c.value;
  }
  // 308 characters with an accepted scheme, so the length is what gets it refused.
  setenv("VORO_WEATHER_URL", ("https://" + std::string(300, 'a')).c_str(), 1);
  g_Weather_BaseURL = WEATHER_BASE_URL_DEFAULT;
  EXPECT_EQ(Weather_SettingsFromEnvironment(), 0);
  // Covers the unset variable and keeps the setting from reaching later tests in the same process.
  unsetenv("VORO_WEATHER_URL");
  EXPECT_EQ(Weather_SettingsFromEnvironment(), 0);
  EXPECT_STREQ(g_Weather_BaseURL, WEATHER_BASE_URL_DEFAULT);
}

} // namespace
