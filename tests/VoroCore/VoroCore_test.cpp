#include "VoroCore/VoroCore.h"

#include "CoreTestSupport.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "VoroCore/VoroCoreSettings.h"

#include <gtest/gtest.h>
#include <ctime>
#include <cstring>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <regex>
#include <string>
#include <vector>

namespace
{

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const char kIdentity[] = "564f524f-0000-0000-0000-001122334455";
const char kNetwork[] = "UUID(0f0e0d0c-0b0a-4908-8706-050403020100)";

std::string Dump(const json_t* value)
{
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}

class VoroCoreTest : public CoreTest
{
protected:
  void SetUp() override
  {
    CoreTest::SetUp();
    VoroCoreSettings_Reset();
    const char* tz = getenv("TZ");
    m_HadTZ = tz != nullptr;
    m_TZ = tz != nullptr ? tz : "";
    unsetenv("TZ");
    DateTimeMS_SetTimezoneApplied(0);
  }

  void TearDown() override
  {
    if (g_VoroCore.initialized)
      VoroCore_Dispose();
    memset(&g_VoroCore, 0, sizeof g_VoroCore);
    VoroCoreSettings_Reset();
    if (m_HadTZ)
      setenv("TZ", m_TZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    DateTimeMS_SetTimezoneApplied(0);
    CoreTest::TearDown();
  }

  json_t* FileJSON(const std::string& name = "config.json")
  {
    return json_loads(ReadFileText(name).c_str(), 0, nullptr);
  }

  std::string FileMember(const char* member)
  {
    json_t* config = FileJSON();
    std::string out = Dump(json_object_get(config, member));
    json_decref(config);
    return out;
  }

  std::string Keys(const std::string& name = "config.json")
  {
    json_t* config = FileJSON(name);
    std::string keys;
    const char* key;
    json_t* value;
    json_object_foreach(config, key, value)
    {
      keys += std::string(keys.empty() ? "" : ",") + key;
    }
    json_decref(config);
    return keys;
  }

  bool m_HadTZ = false;
  std::string m_TZ;
};

TEST_F(VoroCoreTest, InitInAnEmptyDirectoryMakesFoldersAndANewConfiguration)
{
  ASSERT_EQ(VoroCore_Init(kMac, "VoroController"), 0);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, "Initializing v2.4.238 (132334)"));
  EXPECT_TRUE(IsDirectory("tmp"));
  EXPECT_TRUE(IsDirectory("certs"));
  EXPECT_TRUE(IsDirectory("apps"));
  ASSERT_NE(g_Services, nullptr);
  EXPECT_STREQ(ComID_ToString(&g_VoroCore.identity), kIdentity);

  std::string text = ReadFileText("config.json");
  std::regex want("\\{\n"
                  " \"version\": 1,\n"
                  " \"id\": \"564f524f-0000-0000-0000-001122334455\",\n"
                  " \"network\": \"UUID\\(([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\)\",\n"
                  " \"name\": \"QVX22\",\n"
                  " \"location\": null,\n"
                  " \"area\": 4,\n"
                  " \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\",\n"
                  " \"software\": \\{\n"
                  "  \"version\": 132334,\n"
                  "  \"channel\": \"stable\"\n"
                  " \\}\n"
                  "\\}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, want)) << text;
  EXPECT_EQ(g_VoroCore.network.type, ComValue_Type_UUID);
  EXPECT_EQ(std::string(ComValue_ToString(&g_VoroCore.network)), "UUID(" + match[1].str() + ")");

  // The next start reads the same file back and writes nothing.
  ino_t before = Inode("config.json");
  VoroCore_Dispose();
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  EXPECT_EQ(ReadFileText("config.json"), text);
  EXPECT_EQ(Inode("config.json"), before);
  EXPECT_FALSE(Exists("config.json.bad"));
}

TEST_F(VoroCoreTest, TheIdentityComesFromTheProductTypeAndTheHardwareAddress)
{
  ASSERT_EQ(VoroCore_Init(nullptr, nullptr), 0);
  // Without an address the product identifier's last 6 bytes stand in.
  EXPECT_STREQ(ComID_ToString(&g_VoroCore.identity), "564f524f-0000-0000-0000-000000000001");
  VoroCore_Dispose();

  const uint8_t product[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  memcpy(g_VoroCoreSettings.productType, product, sizeof product);
  EXPECT_STREQ(VoroCoreSettings_ProductTypeText(), "deadbeef-0102-0304-0506-0708090a0b0c");
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  EXPECT_STREQ(ComID_ToString(&g_VoroCore.identity), "deadbeef-0000-0000-0000-001122334455");
  // The stored id of the other product is corrected, with a warning.
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, "Warning! Device ID in config.json does not match the current device ID!"));
  EXPECT_EQ(FileMember("id"), "\"deadbeef-0000-0000-0000-001122334455\"");
}

TEST_F(VoroCoreTest, StoredConfigurationsAreCheckedAndRepaired)
{
  struct Case
  {
    const char* name;
    std::string file;
    std::string wantKeys;
    std::vector<std::pair<const char*, std::string>> wantMembers;
    std::vector<const char*> warnings;
  } cases[] = {
    {"id of another address, index 3",
     std::string("{\"version\":1,\"id\":\"564f524f-0000-0000-0000-aabbccddeeff\",\"network\":\"") + kNetwork +
       "\",\"name\":\"Lab\",\"index\":3,\"rights\":\"r\",\"software\":{\"version\":5,\"channel\":\"beta\"}}",
     "version,id,network,name,index,rights,software",
     {{"id", "\"564f524f-0003-0000-0000-001122334455\""}, {"software", "{\"version\":5,\"channel\":\"beta\"}"}},
     {"Warning! Device ID in config.json does not match the current device ID!"}},
    {"firmware replaced by software",
     std::string("{\"version\":1,\"id\":\"") + kIdentity + "\",\"network\":\"" + kNetwork +
       "\",\"rights\":\"r\",\"firmware\":{\"version\":1}}",
     "version,id,network,rights,software",
     {{"software", "{\"version\":132334,\"channel\":\"stable\"}"}},
     {}},
    {"no network", std::string("{\"version\":1,\"id\":\"") + kIdentity + "\",\"rights\":\"r\",\"software\":{}}",
     "version,id,rights,software", {}, {"Warning! Not a valid network id! ("}},
    {"members of the wrong type",
     "{\"version\":1,\"id\":5,\"network\":7,\"rights\":12,\"software\":\"x\",\"users\":[{\"id\":\"u1\"}],"
     "\"owner\":\"u1\",\"timezone\":3}",
     "version,id,network,rights,software,users,owner,timezone",
     {{"id", std::string("\"") + kIdentity + "\""},
      {"network", "7"},
      {"rights", "\"00000000-0000-0000-0000-000000000000#LRWCD;\""},
      {"software", "{\"version\":132334,\"channel\":\"stable\"}"},
      {"users", "[{\"id\":\"u1\"}]"},
      {"owner", "\"u1\""}},
     {"Warning! Not a valid network id! ("}},
    {"empty rights", std::string("{\"version\":1,\"id\":\"") + kIdentity + "\",\"network\":\"" + kNetwork +
                       "\",\"rights\":\"\",\"software\":{}}",
     "version,id,network,rights,software", {{"rights", "\"00000000-0000-0000-0000-000000000000#LRWCD;\""}}, {}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CoreLoggedLines().clear();
    WriteFileText("config.json", c.file);
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    EXPECT_EQ(Keys(), c.wantKeys);
    for (const auto& member : c.wantMembers)
      EXPECT_EQ(FileMember(member.first), member.second) << member.first;
    for (const char* warning : c.warnings)
      EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, warning)) << warning;
    EXPECT_FALSE(Exists("config.json.bad"));
    // What the core holds is what the file says.
    json_t* held = nullptr;
    ASSERT_EQ(VoroCore_ReadConfig(&held), 0);
    json_t* file = FileJSON();
    EXPECT_TRUE(json_equal(held, file));
    json_decref(file);
    json_decref(held);
    VoroCore_Dispose();
  }
}

TEST_F(VoroCoreTest, TheIndexChangesTheIdentityAndNetworkIsKept)
{
  WriteFileText("config.json", std::string("{\"version\":1,\"network\":\"") + kNetwork + "\",\"index\":3}");
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  EXPECT_EQ(g_VoroCore.identity.index, 3);
  EXPECT_STREQ(ComValue_ToString(&g_VoroCore.network), kNetwork);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_DBG, std::string("Network: \"") + kNetwork + "\""));
}

TEST_F(VoroCoreTest, AConfigurationWithoutNetworkWarnsOnEveryStartAndKeepsNone)
{
  WriteFileText("config.json", std::string("{\"version\":1,\"id\":\"") + kIdentity + "\",\"rights\":\"r\",\"software\":{}}");
  for (int start = 0; start < 2; start++)
  {
    CoreLoggedLines().clear();
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, "Warning! Not a valid network id!"));
    EXPECT_EQ(g_VoroCore.network.type, ComValue_Type_NONE);
    EXPECT_EQ(FileMember("network"), "<null>");
    VoroCore_Dispose();
  }
}

TEST_F(VoroCoreTest, AnUnreadableFileIsKeptAsideAndWhatStillReadsIsCarriedOver)
{
  struct Case
  {
    const char* name;
    std::string file;
    std::string wantKeys;
    std::vector<std::pair<const char*, std::string>> wantMembers;
  } cases[] = {
    {"not JSON", "this is not JSON", "version,id,network,name,location,area,rights,software", {{"name", "\"QVX22\""}}},
    {"empty", "", "version,id,network,name,location,area,rights,software", {}},
    {"an array", "[1,2,3]", "version,id,network,name,location,area,rights,software", {}},
    // Cut short by a power loss in the middle of "location": everything before it is kept.
    {"cut short",
     std::string("{\n \"version\": 1,\n \"id\": \"") + kIdentity + "\",\n \"network\": \"" + kNetwork +
       "\",\n \"name\": \"Lab, \\\"east\\\" {wing}\",\n \"users\": [{\"id\": \"u1\", \"mail\": \"a@b.c\"}],\n"
       " \"owner\": \"u1\",\n \"rights\": \"u1#LRWCD;\",\n \"area\": 3,\n \"location\": {\"lat\": 59.3, \"lo",
     "version,id,network,name,location,area,rights,users,owner,software",
     {{"network", std::string("\"") + kNetwork + "\""},
      {"name", "\"Lab, \\\"east\\\" {wing}\""},
      {"users", "[{\"id\":\"u1\",\"mail\":\"a@b.c\"}]"},
      {"owner", "\"u1\""},
      {"rights", "\"u1#LRWCD;\""},
      {"area", "3"},
      {"location", "null"}}},
    // A damaged member in the middle costs only that member.
    {"garbled member",
     std::string("{\"users\": [1, 2], \"name\": tru, \"owner\": \"me\", \"network\": \"") + kNetwork + "\", \"x\" 5}",
     "version,id,network,name,location,area,rights,users,owner,software",
     {{"users", "[1,2]"}, {"owner", "\"me\""}, {"name", "\"QVX22\""}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CoreLoggedLines().clear();
    WriteFileText("config.json", c.file);
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, "config.json cannot be read ("));
    EXPECT_EQ(ReadFileText("config.json.bad"), c.file);
    EXPECT_EQ(Keys(), c.wantKeys);
    for (const auto& member : c.wantMembers)
      EXPECT_EQ(FileMember(member.first), member.second) << member.first;
    EXPECT_EQ(FileMember("id"), std::string("\"") + kIdentity + "\"");
    VoroCore_Dispose();
    unlink(PathOf("config.json").c_str());
    unlink(PathOf("config.json.bad").c_str());
  }
}

TEST_F(VoroCoreTest, TheNetworkInForceAfterARepairIsTheOneTheFileHolds)
{
  struct Case
  {
    const char* name;
    std::string file;
    std::string wantNetwork; // in the file and in force; empty: a member that does not parse, none in force
  } cases[] = {
    {"carried and valid", std::string("{\"network\": \"") + kNetwork + "\", \"users\": [", kNetwork},
    {"carried, does not parse", "{\"network\": 7, \"users\": [", ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    WriteFileText("config.json", c.file);
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    if (c.wantNetwork.empty())
    {
      EXPECT_EQ(FileMember("network"), "7");
      EXPECT_EQ(g_VoroCore.network.type, ComValue_Type_NONE);
    }
    else
    {
      EXPECT_EQ(FileMember("network"), "\"" + c.wantNetwork + "\"");
      EXPECT_STREQ(ComValue_ToString(&g_VoroCore.network), c.wantNetwork.c_str());
    }
    VoroCore_Dispose();
    unlink(PathOf("config.json").c_str());
    unlink(PathOf("config.json.bad").c_str());
  }
}

TEST_F(VoroCoreTest, InitRoutesTheJSONLibraryThroughTheAllocator)
{
  json_set_alloc_funcs(malloc, free);
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  json_malloc_t allocate = nullptr;
  json_free_t release = nullptr;
  json_get_alloc_funcs(&allocate, &release);
  EXPECT_EQ(allocate, Jansson_config_malloc);
  EXPECT_EQ(release, Jansson_config_free);
}

TEST_F(VoroCoreTest, WriteConfigHoldsTheNewConfigurationOnlyOnceItIsOnDisk)
{
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  json_t* old = nullptr;
  ASSERT_EQ(VoroCore_ReadConfig(&old), 0);
  std::string before = ReadFileText("config.json");

  json_t* next = json_deep_copy(old);
  json_object_set_new(next, "name", json_string("Boiler room"));
  // A directory where the temporary file goes makes the write fail (also for root).
  ASSERT_EQ(mkdir(PathOf("config.json.tmp").c_str(), 0777), 0);
  EXPECT_EQ(VoroCore_WriteConfig(next), -2);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_DBG, "jansson_dump_file: "));
  EXPECT_EQ(g_VoroCore.config, old);
  EXPECT_EQ(ReadFileText("config.json"), before);

  ASSERT_EQ(rmdir(PathOf("config.json.tmp").c_str()), 0);
  EXPECT_EQ(VoroCore_WriteConfig(next), 0);
  EXPECT_EQ(g_VoroCore.config, next);
  EXPECT_EQ(FileMember("name"), "\"Boiler room\"");
  EXPECT_FALSE(Exists("config.json.tmp"));
  // The configuration handed out before stays valid for its borrower.
  EXPECT_STREQ(json_string_value(json_object_get(old, "name")), "QVX22");

  json_t* notAnObject = json_array();
  EXPECT_EQ(VoroCore_WriteConfig(notAnObject), -1);
  EXPECT_EQ(g_VoroCore.config, next);
  json_decref(notAnObject);
  json_decref(next);
  json_decref(old);
}

TEST_F(VoroCoreTest, ReadConfigHandsOutTheHeldConfiguration)
{
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  unlink(PathOf("config.json").c_str());
  json_t* first = nullptr;
  json_t* second = nullptr;
  ASSERT_EQ(VoroCore_ReadConfig(&first), 0);
  ASSERT_EQ(VoroCore_ReadConfig(&second), 0);
  EXPECT_EQ(first, g_VoroCore.config);
  EXPECT_EQ(second, first);
  EXPECT_FALSE(Exists("config.json")); // nothing was loaded or written again
  EXPECT_EQ(VoroCore_ReadConfig(nullptr), 0);
  json_decref(first);
  json_decref(second);
}

// A zone file of the smallest form: no transitions, one local time type of the given offset.
static std::string ZoneFile(int32_t offsetSeconds, const char* abbreviation)
{
  std::string f = "TZif";
  f.append(16, '\0'); // version 1 and the reserved bytes
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      f += (char)((v >> shift) & 0xFF);
  };
  uint32_t chars = (uint32_t)strlen(abbreviation) + 1;
  for (uint32_t count : {0u, 0u, 0u, 0u, 1u, chars}) // isut, isstd, leap, time, type, char
    be32(count);
  be32((uint32_t)offsetSeconds);
  f += '\0'; // not daylight time
  f += '\0'; // abbreviation index
  f.append(abbreviation, chars);
  return f;
}

TEST_F(VoroCoreTest, TheFirstPassAppliesTheConfiguredTimeZone)
{
  // A zoneinfo folder of the test's own, with a zone inside, a link inside, and a file beside it.
  const std::string zoneinfo = PathOf("zoneinfo");
  ASSERT_EQ(mkdir(zoneinfo.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((zoneinfo + "/Europe").c_str(), 0777), 0);
  WriteFileText("zoneinfo/Europe/Testholm", ZoneFile(7200, "TST"));
  WriteFileText("zoneinfo/NotAZone", "just text");
  ASSERT_EQ(symlink("Europe/Testholm", (zoneinfo + "/Linked").c_str()), 0);
  WriteFileText("Outside", ZoneFile(3600, "OUT"));
  ASSERT_EQ(symlink((PathOf("Outside")).c_str(), (zoneinfo + "/Escape").c_str()), 0);
  const char* savedFolder = g_VoroCore_ZoneinfoFolder;
  g_VoroCore_ZoneinfoFolder = zoneinfo.c_str();
  char real[PATH_MAX];
  ASSERT_NE(realpath((zoneinfo + "/Europe/Testholm").c_str(), real), nullptr);
  const std::string testholm = std::string(":") + real;
  const char* cet = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

  struct Case
  {
    const char* configured; // null: no "timezone" member
    std::string want;
    bool refused;
  } cases[] = {
    {nullptr, cet, false},
    {"UTC0", "UTC0", false},
    {"EST5EDT,M3.2.0/2,M11.1.0", "EST5EDT,M3.2.0/2,M11.1.0", false},
    {"<+03>-3", "<+03>-3", false},
    // Zone names: a zone file inside the zoneinfo folder, found through a link inside it too.
    {"Europe/Testholm", testholm, false},
    {"Linked", testholm, false},
    // Paths, escapes and names without a zone file: refused, the default rule applies.
    {":/etc/localtime", cet, true},
    {"Europe/Nowhere", cet, true},
    {"NotAZone", cet, true},
    {"Escape", cet, true},
    {"Europe", cet, true},
    {"../../../../etc/passwd", cet, true},
    {"Europe/../Europe/Testholm", cet, true},
    {"/etc/passwd,x", cet, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.configured != nullptr ? c.configured : "(none)");
    CoreLoggedLines().clear();
    unsetenv("TZ");
    DateTimeMS_SetTimezoneApplied(0);
    std::string file = std::string("{\"version\":1,\"network\":\"") + kNetwork + "\"";
    if (c.configured != nullptr)
      file += std::string(",\"timezone\":{\"TZ\":\"") + c.configured + "\"}";
    WriteFileText("config.json", file + "}");
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    EXPECT_FALSE(g_VoroCore.timezoneSet);
    EXPECT_FALSE(DateTimeMS_IsTimezoneApplied());
    VoroCore_Work();
    EXPECT_TRUE(g_VoroCore.timezoneSet);
    EXPECT_TRUE(DateTimeMS_IsTimezoneApplied());
    ASSERT_NE(getenv("TZ"), nullptr);
    EXPECT_EQ(std::string(getenv("TZ")), c.want);
    EXPECT_TRUE(CoreLogged(VLOG_LEVEL_DBG, std::string("Setting timezone to ") + c.want));
    EXPECT_EQ(CoreLogged(VLOG_LEVEL_WRN, "is neither a POSIX zone rule nor a zone of"), c.refused);
    if (c.want == testholm)
    {
      // The C library reads the zone file: two hours east of UTC.
      time_t t = 1700000000;
      struct tm local;
      ASSERT_NE(localtime_r(&t, &local), nullptr);
      EXPECT_EQ(local.tm_gmtoff, 7200);
      EXPECT_STREQ(local.tm_zone, "TST");
    }
    // Set once: a later change of the configuration waits for the next start.
    setenv("TZ", "UTC0", 1);
    VoroCore_Work();
    EXPECT_STREQ(getenv("TZ"), "UTC0");
    VoroCore_Dispose();
  }
  // Refused later on, the zone in force stays.
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(VoroCore_SetTimezone("America/New_York"), -1);
  EXPECT_STREQ(getenv("TZ"), "UTC0");
  EXPECT_EQ(VoroCore_SetTimezone(nullptr), -1);
  g_VoroCore_ZoneinfoFolder = savedFolder;
}

TEST_F(VoroCoreTest, TheFirstCheckComesOnce30SecondsAfterStart)
{
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  uint64_t start = m_Clock->MonotonicMS();
  EXPECT_EQ(VoroCore_Work(), start);
  m_Clock->AdvanceMS(29999);
  VoroCore_Work();
  EXPECT_FALSE(g_VoroCore.firstCheckDone);
  EXPECT_FALSE(CoreLogged(VLOG_LEVEL_DBG, "Checking for OTA updates..."));
  m_Clock->AdvanceMS(1);
  VoroCore_Work();
  EXPECT_TRUE(g_VoroCore.firstCheckDone);
  m_Clock->AdvanceMS(60000);
  VoroCore_Work();
  EXPECT_EQ(CoreLogCount(VLOG_LEVEL_DBG, "Checking for OTA updates..."), 1u);
}

TEST_F(VoroCoreTest, ARebootIsCountedDownOnceASecondAndItsFlagOutlivesDispose)
{
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  VoroCore_Work();
  VoroCore_Reboot(4000, 3);
  VoroCore_Work();
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, "Rebooting in 4000 ms (reason: 3)..."));
  m_Clock->AdvanceMS(600);
  VoroCore_Work();
  EXPECT_EQ(CoreLogCount(VLOG_LEVEL_INF, "Rebooting in"), 1u);
  m_Clock->AdvanceMS(400);
  VoroCore_Work();
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, "Rebooting in 3000 ms (reason: 3)..."));
  m_Clock->AdvanceMS(2999);
  VoroCore_Work();
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, "Rebooting in 1 ms (reason: 3)..."));
  EXPECT_FALSE(g_VoroCore.reboot);
  m_Clock->AdvanceMS(1);
  VoroCore_Work();
  EXPECT_TRUE(g_VoroCore.reboot);
  EXPECT_EQ(CoreLogCount(VLOG_LEVEL_INF, "Rebooting in"), 3u);
  m_Clock->AdvanceMS(5000);
  VoroCore_Work();
  EXPECT_EQ(CoreLogCount(VLOG_LEVEL_INF, "Rebooting in"), 3u);
  VoroCore_Dispose();
  EXPECT_TRUE(g_VoroCore.reboot); // main's loop reads it after the dispose
}

TEST_F(VoroCoreTest, ALaterRebootRequestReplacesTheDeadline)
{
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  VoroCore_Reboot(1000, 1);
  VoroCore_Reboot(10000, 2);
  m_Clock->AdvanceMS(5000);
  VoroCore_Work();
  EXPECT_FALSE(g_VoroCore.reboot);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, "Rebooting in 5000 ms (reason: 2)..."));
  // A delay too large to add must not wrap round to a deadline already passed.
  VoroCore_Reboot(UINT64_MAX, 4);
  VoroCore_Work();
  EXPECT_FALSE(g_VoroCore.reboot);
  VoroCore_Reboot(0, 5);
  VoroCore_Work();
  EXPECT_TRUE(g_VoroCore.reboot);
}

void CountRuns(StateMachineTask* task, uint64_t)
{
  (*(int*)task->context)++;
}

TEST_F(VoroCoreTest, EachPassRunsTheWorkerAndFlushesTheLogFile)
{
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  int runs = 0;
  ASSERT_NE(StateMachineWorker_CreatePrio(&runs, CountRuns), nullptr);
  VoroCore_Work();
  VoroCore_Work();
  EXPECT_EQ(runs, 2);
  // The log file is written behind: a pending line goes out once it is 30 s old.
  m_Clock->AdvanceMS(30000);
  VoroCore_Work();
  EXPECT_NE(ReadFileText("V_cur.log").find("Initializing v2.4.238 (132334)"), std::string::npos);
  VoroCore_Dispose();
  EXPECT_EQ(VoroCore_Work(), m_Clock->MonotonicMS()); // after dispose a pass does nothing
  EXPECT_EQ(runs, 3);
}

// A controller-shaped service whose start registers module services and whose stop frees them.
struct Module
{
  std::string name;
  std::vector<std::string>* journal;
};

int32_t ModuleStop(void* context)
{
  Module* m = (Module*)context;
  m->journal->push_back("stop " + m->name);
  return 0;
}

int32_t ModuleStart(void* context)
{
  Module* m = (Module*)context;
  m->journal->push_back("start " + m->name);
  return 0;
}

struct Controller
{
  std::vector<std::string> journal;
  std::vector<Module*> modules;
};

int32_t ControllerStart(void* context)
{
  Controller* c = (Controller*)context;
  c->journal.push_back("start controller");
  const char* ids[] = {"a0000000-0000-4000-8000-00000000000a", "a0000000-0000-4000-8000-00000000000b"};
  for (const char* id : ids)
  {
    Module* m = new Module{id + 35, &c->journal};
    Service* record = nullptr;
    if (Services_Register(id, m->name.c_str(), "1", 1, &record) != 0)
    {
      delete m;
      continue;
    }
    record->context = m;
    record->callbacks.start = ModuleStart;
    record->callbacks.stop = ModuleStop;
    c->modules.push_back(m);
  }
  return 0;
}

int32_t ControllerStop(void* context)
{
  Controller* c = (Controller*)context;
  c->journal.push_back("stop controller");
  for (Module* m : c->modules)
    delete m;
  c->modules.clear();
  return 0;
}

TEST_F(VoroCoreTest, StopAndRebootWithRegisteredServicesCompleteCleanly)
{
  Controller controller;
  for (int run = 0; run < 2; run++)
  {
    SCOPED_TRACE(run);
    controller.journal.clear();
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    Service* record = nullptr;
    ASSERT_EQ(Services_Register("b3c99a29-8a48-4cd1-8236-475447509b44", "VoroController", "5881095", 1, &record), 0);
    record->context = &controller;
    record->callbacks.start = ControllerStart;
    record->callbacks.stop = ControllerStop;
    for (int i = 0; i < 10; i++)
      VoroCore_Work();
    EXPECT_EQ(controller.journal, (std::vector<std::string>{"start controller", "start a", "start b"}));
    VoroCore_Reboot(0, 3);
    VoroCore_Work();
    ASSERT_TRUE(g_VoroCore.reboot);
    VoroCore_Dispose();
    EXPECT_EQ(controller.journal,
              (std::vector<std::string>{"start controller", "start a", "start b", "stop b", "stop a", "stop controller"}));
    EXPECT_EQ(g_Services, nullptr);
  }
}

TEST_F(VoroCoreTest, DynamicServicesAreRegisteredAtStart)
{
  ASSERT_EQ(mkdir(PathOf("apps").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(PathOf("apps/c0ffee00-0000-4000-8000-000000000001").c_str(), 0777), 0);
  WriteFileText("apps/c0ffee00-0000-4000-8000-000000000001/config.json",
                "{\"version\": 1, \"enabled\": true, \"dynamic\": true, \"app\": {\"name\": \"Heat pump\"}}");
  ASSERT_EQ(mkdir(PathOf("apps/c0ffee00-0000-4000-8000-000000000002").c_str(), 0777), 0); // no config
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  json_t* reply = nullptr;
  ASSERT_EQ(Services_HandleRequest(nullptr, "list", nullptr, 0, &reply), 0);
  EXPECT_EQ(Dump(reply), "[{\"id\":\"c0ffee00-0000-4000-8000-000000000001\",\"name\":\"Heat pump\",\"icon\":\"@\","
                         "\"enabled\":true}]");
  json_decref(reply);
}

void ButtonA(int32_t)
{
}

void ButtonB(int32_t)
{
}

TEST_F(VoroCoreTest, ButtonHookAndFactoryReset)
{
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  EXPECT_EQ(VoroCore_RegisterButton(nullptr), -1);
  EXPECT_EQ(VoroCore_RegisterButton(ButtonA), 0);
  EXPECT_EQ(VoroCore_RegisterButton(ButtonB), -2);
  EXPECT_EQ(VoroCore_UnregisterButton(ButtonB), -2);
  EXPECT_EQ(VoroCore_UnregisterButton(ButtonA), 0);
  EXPECT_EQ(VoroCore_UnregisterButton(nullptr), -1);
  VoroCore_Dispose();

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(std::string(cwd), m_Dir); // it empties the working directory: only ever the test's own
  WriteFileText("keep-me-not.txt", "x");
  EXPECT_EQ(VoroCore_FactoryReset(), 0);
  EXPECT_FALSE(Exists("config.json"));
  EXPECT_FALSE(Exists("apps"));
  EXPECT_FALSE(Exists("keep-me-not.txt"));
  EXPECT_TRUE(IsDirectory(""));
}

} // namespace
