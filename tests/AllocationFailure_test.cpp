// Allocation failures: the allocator fails the Nth allocation from now, for N = 1, 2, 3, ... until an
// operation runs through without reaching N, over the controller's start-up, a point-session
// request, the point manager's load of its device files and a bundle install. For every N the
// operation ends with a result code, nothing it allocated is left unreachable once it is disposed,
// and every file in the working directory holds its old content, its new one, or parses.
//
// The whole walk of each operation runs when VORO_ALLOC_WALK_FULL is set in the environment;
// otherwise the first 200 values of N and every VORO_ALLOC_WALK_STRIDE-th after them (default 11).
#include "Libs/WAllocator.h"

#include "Libs/Bundles/Bundles.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "VoroController.h"
#include "VoroCore/CoreTestSupport.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"
#include "tests/Libs/Bundles/BundlesFixture.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOCFAIL_HAVE_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ALLOCFAIL_HAVE_LSAN 1
#endif
#ifdef ALLOCFAIL_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

using Files = std::map<std::string, std::string>;

std::string Slurp(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every regular file under the directory, by its path relative to it.
Files Snapshot(const std::string& dir)
{
  Files files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file())
      files[std::filesystem::relative(it->path(), dir).string()] = Slurp(it->path());
  return files;
}

bool ParsesAsJSON(const std::string& text)
{
  json_t* json = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr);
  json_decref(json);
  return json != nullptr;
}

std::string Dump(const json_t* json)
{
  char* text = json_dumps(json, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}

// What a file of the working directory holds, known by its name: random bytes (a new key) may well
// begin like a JSON document, so its content tells nothing.
enum class Kind
{
  JSON,    // must parse whenever it is not its old or its expected content
  Record,  // binary (keys, the board's memory image, bundles): its old or expected content, or new
  Unknown, // a name the table below does not know: reported, so the table learns it
};

Kind KindOf(std::string name)
{
  // A write in progress ("<name>.tmp") holds what its file will.
  if (name.ends_with(".tmp"))
    name.resize(name.size() - 4);
  static const struct
  {
    const char* pattern;
    Kind kind;
  } kinds[] = {
    {"*.json", Kind::JSON},        // the configuration, the services' settings
    {"virtual/*", Kind::JSON},     // device files "<id>.<model>"
    {"wrap.key", Kind::Record},
    {"certs/*.public", Kind::Record},
    {"certs/*.private", Kind::Record},
    {"hardware.dat", Kind::Record},
    {"bundles/*.bundle", Kind::Record},
    {"bundles/.staging/*", Kind::Record},
  };
  for (const auto& kind : kinds)
    if (fnmatch(kind.pattern, name.c_str(), 0) == 0)
      return kind.kind;
  return Kind::Unknown;
}

// The names of the files that are neither their old content, nor the new content the caller
// expects, nor a JSON document that parses where their name says JSON, and of those gone that the
// caller does not name.
std::string HalfWritten(const Files& before, const Files& after, const Files& expected)
{
  std::string bad;
  for (const auto& [name, text] : after)
  {
    auto old = before.find(name);
    if (old != before.end() && old->second == text)
      continue;
    auto want = expected.find(name);
    if (want != expected.end() && want->second == text)
      continue;
    Kind kind = KindOf(name);
    if (kind == Kind::JSON && ParsesAsJSON(text))
      continue;
    if (kind == Kind::Record && want == expected.end() && old == before.end())
      continue; // a new record: nothing to compare it with
    bad += " " + name + " (" + std::to_string(text.size()) + " bytes" + (kind == Kind::Unknown ? ", of no known kind)" : ")");
    if (kind == Kind::JSON)
      bad += ": " + text.substr(0, 400);
  }
  for (const auto& [name, text] : before)
    if (!after.count(name) && !expected.count(name))
      bad += " " + name + " (gone)";
  return bad;
}

// 1 when memory is left that nothing reaches any more (LeakSanitizer prints where it came from).
bool Leaked()
{
#ifdef ALLOCFAIL_HAVE_LSAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

bool FullWalk()
{
  const char* full = getenv("VORO_ALLOC_WALK_FULL");
  return full != nullptr && full[0] != '\0' && strcmp(full, "0") != 0;
}

uint32_t Stride()
{
  const char* text = getenv("VORO_ALLOC_WALK_STRIDE");
  long stride = text != nullptr ? strtol(text, nullptr, 10) : 0;
  return stride > 0 ? (uint32_t)stride : 11;
}

struct Walk
{
  const char* what;
  std::function<void()> setUp;     // unarmed: the state the operation starts from
  std::function<void()> operation; // armed: the operation under test
  std::function<void()> tearDown;  // unarmed: checks the outcome and disposes
  std::function<Files()> expected; // new contents allowed besides the old ones
};

// Walks N until the operation no longer reaches it; the N at which it ended.
uint32_t RunWalk(const std::string& dir, const Walk& walk)
{
  const bool full = FullWalk();
  const uint32_t stride = Stride();
  auto started = std::chrono::steady_clock::now();
  bool leakReported = Leaked();
  EXPECT_FALSE(leakReported) << walk.what << ": memory was lost before the walk began";
  // A person chasing one finding starts the walk where it showed.
  const char* from = getenv("VORO_ALLOC_WALK_FROM");
  uint64_t allocations = 0;
  uint32_t n = from != nullptr && strtoul(from, nullptr, 10) > 0 ? (uint32_t)strtoul(from, nullptr, 10) : 1;
  for (;; n = (full || n < 200) ? n + 1 : n + stride)
  {
    SCOPED_TRACE(std::string(walk.what) + ", allocation " + std::to_string(n) + " fails");
    walk.setUp();
    Files before = Snapshot(dir);
    WAllocator_FailNth(n);
    walk.operation();
    bool reached = WAllocator_FailHappened() != 0;
    uint64_t counted = WAllocator_CountSinceArmed();
    WAllocator_FailNth(0);
    Files after = Snapshot(dir);
    std::string bad = HalfWritten(before, after, walk.expected ? walk.expected() : Files());
    EXPECT_EQ(bad, "");
    walk.tearDown();
    if (!leakReported && Leaked())
    {
      ADD_FAILURE() << "memory lost";
      leakReported = true; // what is lost stays lost: report it once
    }
    if (!reached || ::testing::Test::HasFatalFailure() || n > 2000000)
    {
      allocations = counted;
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("%s: ended at N=%u (%llu allocations) in %.1f s (%s)\n", walk.what, n, (unsigned long long)allocations,
         seconds, full ? "every N" : "stride");
  return n;
}

// The walks' file check knows what a file holds by its name, never by its first bytes.
TEST(AllocationFailureFileCheck, KnowsTheKindsByName)
{
  // A new key's random bytes that happen to begin like a JSON document and hold no control byte.
  const std::string keyLikeJSON = "{\x9c\xf1\xa7 random key bytes ...\x7f\x80\xfe";
  const std::string cut = "{\"version\": 1, \"netw";
  struct
  {
    Files before, after, expected;
    std::string bad;
  } cases[] = {
    {{}, {{"wrap.key", keyLikeJSON}}, {}, ""},
    {{}, {{"certs/a.private", "[\xa1\xb2\xc3"}, {"bundles/.staging/upload-1.bundle", "{"}}, {}, ""},
    {{}, {{"config.json", cut}}, {}, " config.json (20 bytes): " + cut},
    {{}, {{"config.json.tmp", cut}}, {}, " config.json.tmp (20 bytes): " + cut},
    {{}, {{"virtual/x.TEST", "{"}}, {}, " virtual/x.TEST (1 bytes): {"},
    {{}, {{"apps/s/config.json", "{}"}, {"virtual/x.IO", "{\"id\": 1}"}}, {}, ""},
    {{{"wrap.key", "old"}}, {{"wrap.key", "new"}}, {}, " wrap.key (3 bytes)"},
    {{{"wrap.key", "old"}}, {{"wrap.key", "new"}}, {{"wrap.key", "new"}}, ""},
    {{{"hardware.dat", "old"}}, {}, {}, " hardware.dat (gone)"},
    {{}, {{"mystery", "x"}}, {}, " mystery (1 bytes, of no known kind)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HalfWritten(c.before, c.after, c.expected), c.bad) << c.after.begin()->first;
}

// The walks' leak check itself: a block that nothing points at is seen, and no longer once freed.
#ifdef ALLOCFAIL_HAVE_LSAN
__attribute__((noinline)) uintptr_t HiddenBlock()
{
  return (uintptr_t)WAllocator_Alloc(64) ^ (uintptr_t)0x5a5a5a5a5a5a5a5aull;
}
#endif

TEST(AllocationFailureLeakCheck, SeesABlockNothingReaches)
{
#ifndef ALLOCFAIL_HAVE_LSAN
  GTEST_SKIP() << "built without LeakSanitizer";
#else
  const char* options = getenv("ASAN_OPTIONS");
  if (options != nullptr && strstr(options, "detect_leaks=0") != nullptr)
    GTEST_SKIP() << "leak detection turned off";
  ASSERT_FALSE(Leaked());
  uintptr_t hidden = HiddenBlock();
  EXPECT_TRUE(Leaked());
  WAllocator_Free((void*)(hidden ^ (uintptr_t)0x5a5a5a5a5a5a5a5aull));
  EXPECT_FALSE(Leaked());
#endif
}

// jansson parses and dumps on past an allocation it could not get, dropping a character or a key;
// the modules' wrappers give null then, and otherwise the very document.
TEST(AllocationFailureJansson, LoadsAndDumpsAreWholeOrNothing)
{
  WAllocator_RouteJansson();
  const std::string text = R"J({"id":"aaaaaaaa-0000-4000-8000-0000000000a1","name":"A rather long device name",)J"
                           R"J("data":{"points":[{"name":"temperature","type":10,"value":"FLOAT(21.5)"}]}})J";
  json_t* reference = json_loads(text.c_str(), 0, nullptr);
  ASSERT_NE(reference, nullptr);
  bool loadReached = true, dumpReached = true;
  for (uint32_t n = 1; loadReached || dumpReached; n++)
  {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    WAllocator_FailNth(n);
    json_t* loaded = jansson_loadb(text.data(), text.size(), 0, nullptr);
    loadReached = WAllocator_FailHappened() != 0;
    WAllocator_FailNth(0);
    if (loaded != nullptr)
    {
      EXPECT_TRUE(json_equal(loaded, reference)) << Dump(loaded);
    }
    json_decref(loaded);

    WAllocator_FailNth(n);
    char* dumped = jansson_dumps(reference, JSON_INDENT(1) | JSON_SORT_KEYS);
    dumpReached = WAllocator_FailHappened() != 0;
    WAllocator_FailNth(0);
    if (dumped != nullptr)
    {
      json_t* back = json_loads(dumped, 0, nullptr);
      EXPECT_TRUE(json_equal(back, reference)) << dumped;
      json_decref(back);
    }
    WAllocator_Free(dumped);
    ASSERT_LT(n, 100000u);
  }
  json_decref(reference);
  json_set_alloc_funcs(malloc, free);
}

// ---------------------------------------------------------------------------------------------
// The controller's start-up, in-process: the core, the controller's service and the modules its
// start brings up, run until the service has started and the device files are loaded.

const uint8_t kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x40};

class StartUpTest : public CoreTest
{
protected:
  void SetUp() override
  {
    CoreTest::SetUp();
    VoroCoreSettings_Reset();
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  }

  void TearDown() override
  {
    WAllocator_FailNth(0);
    if (g_VoroCore.initialized)
      Stop();
    memset(&g_VoroCore, 0, sizeof g_VoroCore);
    VoroCoreSettings_Reset();
    CoreTest::TearDown();
  }

  // What main and VoroController_Init do, less the hardware address of the default route.
  int32_t Start()
  {
    int32_t rc = VoroCore_Init(kMac, nullptr);
    if (rc == 0 && Services_Register(g_VoroController_ServiceId, "VoroController", "5881095", 1,
                                     &g_VoroController) == 0)
    {
      g_VoroController->callbacks.start = VoroController_Start;
      g_VoroController->callbacks.work = VoroController_Work;
      g_VoroController->callbacks.stop = VoroController_Stop;
    }
    else
      g_VoroController = nullptr;
    // Until the controller has started and a little longer, so the point manager's timer loads
    // the device files.
    int passes = 0;
    for (int i = 0; i < 400 && passes < 30; i++)
    {
      m_Clock->AdvanceMS(100);
      VoroCore_Work();
      if (g_VoroController != nullptr && g_VoroController->started)
        passes++;
    }
    return rc;
  }

  void Stop()
  {
    // The controller's stop leaves the bundle store and the Modbus service to the process's end;
    // the next start in this process must make them again.
    Bundles_Dispose();
    ModbusService_Dispose();
    VoroCore_Dispose();
    g_VoroController = nullptr;
    memset(&g_VoroCore, 0, sizeof g_VoroCore);
    CoreLoggedLines().clear();
  }

  void ExpectStarted()
  {
    ASSERT_EQ(Start(), 0);
    ASSERT_NE(g_VoroController, nullptr);
    EXPECT_EQ(g_VoroController->started, 1);
  }

  // The walk of starts, each from the directory setUp leaves, checked and stopped after.
  uint32_t WalkStarts(const char* what, std::function<void()> setUp, std::function<void()> check = [] {})
  {
    int32_t rc = 0;
    return RunWalk(m_Dir, {what, std::move(setUp), [&] { rc = Start(); },
                           [&] {
                             EXPECT_EQ(rc, 0);
                             check();
                             Stop();
                           },
                           nullptr});
  }
};

TEST_F(StartUpTest, EveryFailingAllocationOfTheFirstStartEndsInAResultCode)
{
  // Each start finds an empty directory, as a new controller does: what it writes must be whole.
  EXPECT_GT(WalkStarts("first start",
                       [&] {
                         for (const auto& entry : std::filesystem::directory_iterator(m_Dir))
                           std::filesystem::remove_all(entry.path());
                       }),
            1u);
  ExpectStarted();
}

TEST_F(StartUpTest, EveryFailingAllocationOfTheStartUpEndsInAResultCode)
{
  // A first start makes the configuration and the folders; the walk is of the starts after it.
  ExpectStarted();
  // The modules the controller's start brings up are up.
  EXPECT_NE(g_VirtualManager, nullptr);
  EXPECT_NE(g_Bundles, nullptr);
  Stop();
  const Files stored = Snapshot(m_Dir);

  // A start reads what it stored back and rewrites nothing: a failure must not pass for a file
  // that does not read, set it aside or replace it.
  EXPECT_GT(WalkStarts("start-up", [] {},
                       [&] {
                         Files now = Snapshot(m_Dir);
                         std::string changed;
                         for (const auto& [name, text] : stored)
                           if (!now.count(name) || now[name] != text)
                             changed += " " + name;
                         EXPECT_EQ(changed, "");
                         EXPECT_FALSE(Exists("config.json.bad"));
                       }),
            1u);
  // Whatever failed, the next start finds its configuration and starts the controller.
  ExpectStarted();
  EXPECT_TRUE(ParsesAsJSON(ReadFileText("config.json")));
}

// ---------------------------------------------------------------------------------------------
// A point-session request and the point manager's load of its device files.

using namespace pointstacks;

const char kDevice[] = "aaaaaaaa-0000-4000-8000-0000000000a1";

class PointsTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    if (HasFatalFailure())
      return;
    // The modules take jansson's memory through the allocator as they do in the controller.
    WAllocator_RouteJansson();
    ASSERT_NE(Device(kDevice, R"J([{"name":"t","type":10,"value":"FLOAT(21)"},
                                   {"name":"o","type":10,"direction":1},
                                   {"name":"p","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"}])J"),
              nullptr);
    ASSERT_NE(Cloud()->session, nullptr);
  }

  void TearDown() override
  {
    WAllocator_FailNth(0);
    PointStacksTest::TearDown();
    json_set_alloc_funcs(malloc, free);
  }

  std::string Address(const char* name) const { return std::string(kDevice) + "." + name; }
};

TEST_F(PointsTest, EveryFailingAllocationOfAPointWriteEndsInAResultCode)
{
  json_t* request = Parse(R"J({"cmd":"write","id":")J" + Address("t") + R"J(","value":"FLOAT(22)"})J");
  Answer* answer = nullptr;
  RunWalk(m_Dir, {"point write", [] {},
                  [&] { answer = m_Stacks.Ask(Cloud(), m_Now, "points", ComMessage_Type_Request, request); },
                  [&] {
                    // An answer, when one came, carries a code; a lost one the client's retry
                    // covers. Either way the session still answers the next request.
                    // (a reply the peer could not decode reaches it without a body.)
                    if (answer->responses == 1 && answer->json != nullptr)
                    {
                      EXPECT_TRUE(json_is_integer(json_object_get(answer->json, "code"))) << Dump(answer->json);
                    }
                    Run(3000);
                    Answer* next = Ask("points", R"J({"cmd":"get","id":")J" + Address("t") + "\"}");
                    ASSERT_EQ(next->responses, 1);
                    EXPECT_EQ(next->Code(), 0);
                    m_Stacks.answers.clear();
                  },
                  nullptr});
  json_decref(request);
}

TEST_F(PointsTest, EveryFailingAllocationOfADeviceFileLoadEndsInAResultCode)
{
  const std::string file = "virtual/" + std::string(kDevice) + ".TEST";
  ASSERT_TRUE(std::filesystem::exists(PathOf(file)));
  const std::string stored = ReadFileText(file);
  int32_t rc = 0;
  RunWalk(m_Dir, {"device-file load",
                  [&] {
                    // The model's devices go with it, their files stay; registered again, the
                    // model's devices load from their files.
                    TestModel_Unregister();
                    ASSERT_EQ(g_VirtualManager->devices.count, 0u);
                    ASSERT_NE(TestModel_Register(), nullptr);
                  },
                  [&] { rc = VirtualManager_LoadDevices(TestModel_Instance().model); },
                  [&] {
                    EXPECT_EQ(rc, 0);
                    EXPECT_LE(g_VirtualManager->devices.count, 1u);
                    // The model's own load a second after it registered brings the device back.
                    Run(1100);
                    EXPECT_EQ(g_VirtualManager->devices.count, 1u);
                    std::string names;
                    for (const auto& entry : std::filesystem::directory_iterator(PathOf("virtual")))
                      names += " " + entry.path().filename().string();
                    EXPECT_EQ(names, " " + std::string(kDevice) + ".TEST");
                    EXPECT_EQ(ReadFileText(file), stored);
                    VirtualPoint* point = nullptr;
                    EXPECT_EQ(VirtualManager_GetPoint(Address("t").c_str(), &point), 0);
                  },
                  nullptr});
}

// ---------------------------------------------------------------------------------------------
// A bundle install: an upload whose download has completed is verified and installed.

using namespace bundlestest;

class BundleInstallTest : public BundlesTest
{
protected:
  void SetUp() override
  {
    BundlesTest::SetUp();
    if (HasFatalFailure())
      return;
    WAllocator_RouteJansson();
  }

  void TearDown() override
  {
    WAllocator_FailNth(0);
    BundlesTest::TearDown();
    json_set_alloc_funcs(malloc, free);
  }
};

TEST_F(BundleInstallTest, EveryFailingAllocationOfABundleInstallEndsInAResultCode)
{
  const std::string bytes = TestKeys().Bundle(PumpRecipe());
  const std::string installed = std::string("bundles/") + kBundle + ".bundle";
  const std::string url = "https://files.test/pump";
  BundleUpload* upload = nullptr;
  int32_t lastState = -1, lastCode = 0;
  RunWalk(m_Dir, {"bundle install",
                  [&] {
                    upload = nullptr;
                    ASSERT_EQ(Bundles_Initialize(), 0);
                    json_t* reply = nullptr;
                    ASSERT_EQ(BundleUpload_Start(url.c_str(), 0, nullptr, &reply), 0);
                    json_decref(reply);
                    upload = BundleUpload_FindByURL(url.c_str());
                    ASSERT_NE(upload, nullptr);
                    ASSERT_NE(upload->transfer, nullptr);
                    WriteFile(PathOf(upload->stagingPath), bytes);
                    upload->transfer->state = fishClientFile_State_Received;
                  },
                  [&] { Bundles_UploadWork(nullptr, m_Now); },
                  [&] {
                    ASSERT_NE(upload, nullptr);
                    Bundle* bundle = Bundles_FindByID(kBundle);
                    lastState = upload->state;
                    lastCode = upload->code;
                    if (upload->state == BundleUpload_State_Ready)
                    {
                      EXPECT_NE(bundle, nullptr);
                      EXPECT_EQ(ReadFileText(installed), bytes);
                    }
                    else if (upload->state == BundleUpload_State_Failed)
                    {
                      EXPECT_NE(upload->code, 0);
                      EXPECT_EQ(bundle, nullptr);
                    }
                    // The next iteration installs into an empty store again.
                    if (bundle != nullptr)
                      Bundles_UnregisterLogicsAndRemove(bundle);
                    Bundles_Dispose();
                    std::filesystem::remove_all(PathOf("bundles"));
                    EXPECT_FALSE(HasLogic(kPump));
                  },
                  // The staged download goes once it has been installed or has failed.
                  [&] {
                    Files expected{{installed, bytes}};
                    if (upload != nullptr)
                      expected[upload->stagingPath] = bytes;
                    return expected;
                  }});
  // The walk ends with the install that no failure reached: it installed.
  EXPECT_EQ(lastState, BundleUpload_State_Ready) << lastCode;
}

} // namespace
