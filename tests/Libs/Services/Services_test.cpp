/*
 * Drives the service registry and its services by direct calls, without a network. A fake module
 * or controller is attached to a registered record, worker passes or requests make the registry
 * call it, and counters, a shared journal, the log and config.json show the result. Time is the
 * test's own clock, so a test advances it to bring on the next round. Service files must exist
 * before the registration that reads them, and dynamic ones before the registry starts. Callbacks
 * are attached before the first pass, and modules must outlive the registry, which stops them when
 * it is disposed of.
 */
#include "Libs/Services/Services.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/uuid.h"
#include "Libs/VLog/VLog.h"
#include "../../VoroCore/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

namespace
{

const char kIdA[] = "11111111-2222-4333-8444-555555555555";
const char kIdB[] = "22222222-3333-4444-8555-666666666666";
const char kDynamic[] = "33333333-4444-4555-8666-777777777777";

std::string ConfigPath(const std::string& id)
{
  return "apps/" + id + "/config.json";
}

// Gives the compact text for comparisons. JSON_ENCODE_ANY lets it take values other than objects
// and arrays, and a null pointer becomes "<null>", so a missing reply fails a comparison instead
// of crashing the test.
std::string Dump(const json_t* value)
{
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}

// A module as the registry sees it: counts its callbacks in a shared journal and can be told to fail.
struct FakeModule
{
  std::string name;
  // Not owned and may be null, which means nothing is recorded. Modules that share one journal
  // show the order of their starts and stops among each other.
  std::vector<std::string>* journal = nullptr;
  int32_t startResult = 0;
  int32_t stopResult = 0;
  // With 1 the module reports that it is idle, and its task then sleeps 1000 ms before the next
  // call.
  int32_t workResult = 1;
  bool refuseConfig = false;
  int starts = 0;
  int stops = 0;
  int works = 0;
  // The last settings offered to FakeConfigure, as an owned copy. A copied FakeModule would
  // release it twice, so modules are made in place and passed by reference or pointer.
  json_t* lastProposed = nullptr;

  ~FakeModule() { json_decref(lastProposed); }
};

// Counts the attempt before it returns the result, so failed starts are counted too.
int32_t FakeStart(void* context)
{
  FakeModule* m = (FakeModule*)context;
  m->starts++;
  if (m->journal != nullptr)
    m->journal->push_back("start " + m->name);
  return m->startResult;
}

int32_t FakeStop(void* context)
{
  FakeModule* m = (FakeModule*)context;
  m->stops++;
  if (m->journal != nullptr)
    m->journal->push_back("stop " + m->name);
  return m->stopResult;
}

int32_t FakeWork(void* context, uint64_t)
{
  FakeModule* m = (FakeModule*)context;
  m->works++;
  return m->workResult;
}

// Records the proposal even when it is about to refuse it. A refusal is a null result; an
// acceptance is a new reference to the settings to store.
json_t* FakeConfigure(void* context, json_t* proposed)
{
  FakeModule* m = (FakeModule*)context;
  // json_decref takes null, so the first call needs no check.
  json_decref(m->lastProposed);
  m->lastProposed = json_deep_copy(proposed);
  if (m->refuseConfig)
    return nullptr;
  return json_deep_copy(proposed);
}

int32_t FakeMessage(void* context, ComMessage*, json_t* request, json_t** reply, uint64_t)
{
  *reply = json_pack("{s:s}", "echo", json_string_value(json_object_get(request, "say")));
  return 7;
}

// The registration makes the record without callbacks, so a test calls this before the worker's
// next pass or the first request. The record keeps the module's address but does not own the
// module.
void Attach(Service* service, FakeModule* module)
{
  service->context = module;
  service->callbacks.start = FakeStart;
  service->callbacks.stop = FakeStop;
  service->callbacks.work = FakeWork;
  service->callbacks.configure = FakeConfigure;
  service->callbacks.message = FakeMessage;
}

// A controller-like service: its start brings modules up that register services of their own, and
// its stop frees them. The registry must never call a freed module (AddressSanitizer watches).
struct FakeController
{
  std::vector<std::string>* journal = nullptr;
  // Chooses between the two ways a controller can let its modules go: with their records
  // unregistered first, or freed while their records stay in the registry.
  bool unregisterOnDispose = false;
  // Runs parallel to the records: records[i] is the registration of modules[i]. The controller
  // owns the modules, the registry owns the records.
  std::vector<FakeModule*> modules;
  std::vector<Service*> records;
  int stops = 0;
};

class ServicesTest : public CoreTest
{
protected:
  void SetUp() override
  {
    CoreTest::SetUp();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  }

  // The registry goes before the worker, because its own task and those of its services run there.
  void TearDown() override
  {
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    CoreTest::TearDown();
  }

  // Not part of SetUp, since some tests write service files first or call the registry while there
  // is none.
  void StartRegistry() { ASSERT_EQ(Services_InitializeGlobal(), 0); }

  // The registry with Alpha registered (disabled by default) over a file holding that text (none
  // written for ""), the module attached; null when it cannot be registered.
  Service* StartWithAlpha(FakeModule& module, const std::string& file = "")
  {
    // The file is written before the registration, which reads it. With "" the registration writes
    // a default file itself, with "enabled" false.
    StartRegistry();
    if (!file.empty())
      WriteService(kIdA, file);
    Service* service = nullptr;
    EXPECT_EQ(Services_Register(kIdA, "Alpha", "1", 0, &service), 0);
    if (service != nullptr)
      Attach(service, &module);
    return service;
  }

  // Modules, journal and controller outlive the registry's dispose in TearDown, which stops them.
  FakeModule& NewModule(const std::string& name)
  {
    m_Modules.emplace_back();
    m_Modules.back().name = name;
    return m_Modules.back();
  }
  // A deque, because emplace_back leaves references to its elements valid. NewModule hands out
  // references and the records keep addresses, which a growing vector would invalidate.
  std::deque<FakeModule> m_Modules;
  std::vector<std::string> m_Journal;
  FakeController m_Controller;
  CoreTestRights m_Rights;

  // Worker passes: each visits one normal task.
  void Passes(int count)
  {
    for (int i = 0; i < count; i++)
      StateMachineWorker_Work();
  }

  // Enough passes for the registry's next round (it sleeps 1000 ms between rounds).
  void NextRound()
  {
    // The passes must cover the registry's task, each service's task and one more: with four
    // services listed that is 2 + 4 = 6. The time moves first, as a sleeping task is not run.
    m_Clock->AdvanceMS(1000);
    Passes(2 + (g_Services != nullptr ? g_Services->list.count : 0));
  }

  void WriteService(const std::string& id, const std::string& text)
  {
    ASSERT_EQ(mkdir(PathOf("apps").c_str(), 0777) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(PathOf("apps/" + id).c_str(), 0777) == 0 || errno == EEXIST, true);
    WriteFileText(ConfigPath(id), text);
  }
};

TEST_F(ServicesTest, RegisterMakesTheFolderAndTheFileAndListsTheService)
{
  StartRegistry();
  EXPECT_TRUE(IsDirectory("apps"));
  Service* service = nullptr;
  ASSERT_EQ(Services_Register(kIdA, "Alpha", "5881095", 1, &service), 0);
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service->id.text, kIdA);
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}");
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, "{Services} Registered service: Alpha"));
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, std::string("Service_Initialize(") + kIdA + "): Alpha (started: False)"));

  // Both texts are over their limits: of the 80 characters of the name 64 are kept, of the 20
  // digits of the icon the first 16. The last argument may be null when the caller does not need
  // the record.
  ASSERT_EQ(Services_Register(kIdB, std::string(80, 'n').c_str(), "12345678901234567890", 0, nullptr), 0);
  Service* found = nullptr;
  ASSERT_EQ(Services_Get(kIdB, &found), 0);
  EXPECT_EQ(strlen(found->name), 64u);
  EXPECT_STREQ(found->icon, "1234567890123456");
  // 1 means not found, and the place for the result may be null when only the presence matters.
  EXPECT_EQ(Services_Get("44444444-4444-4444-8444-444444444444", nullptr), 1);

  json_t* reply = nullptr;
  EXPECT_EQ(Services_HandleRequest(nullptr, "list", nullptr, 0, &reply), 0);
  // The list follows the order of registration.
  EXPECT_EQ(Dump(reply), std::string("[{\"id\":\"") + kIdA +
                           "\",\"name\":\"Alpha\",\"icon\":\"5881095\",\"enabled\":true},{\"id\":\"" + kIdB +
                           "\",\"name\":\"" + std::string(64, 'n') + "\",\"icon\":\"1234567890123456\",\"enabled\":false}]");
  json_decref(reply);
}

TEST_F(ServicesTest, RegisterRefusesBadIdsATakenIdAndAMissingRegistry)
{
  // There is no registry yet, so the call has to refuse instead of reaching through a null
  // g_Services.
  EXPECT_EQ(Services_Register(kIdA, "Alpha", "1", 1, nullptr), -1);
  StartRegistry();
  EXPECT_EQ(Services_Register("not-a-uuid", "Bad", "1", 1, nullptr), -1);
  // The caller gets -1, while the log keeps the inner code -2.
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, "{Services} Services_Register: Failed to initialize Service. Errorocode: -2"));
  ASSERT_EQ(Services_Register(kIdA, "Alpha", "1", 1, nullptr), 0);
  // Two records over one file would overwrite each other.
  EXPECT_EQ(Services_Register(kIdA, "Again", "1", 1, nullptr), -1);
  // The refused registrations leave no record behind.
  EXPECT_EQ(g_Services->list.count, 1);
}

TEST_F(ServicesTest, DamagedServiceFilesAreRepairedAndUnreadableOnesKeptAside)
{
  // A file that cannot be read as an object, or has another version, is moved aside whole and
  // replaced by defaults: the version 2 file says enabled true, yet the new one says false, the
  // value given at registration. When only "enabled" is missing or wrong, that field alone is set
  // and "app" survives. An "app" that is no object leaves the file untouched.
  struct Case
  {
    const char* text;
    const char* want;      // the file after registration (default enabled: false)
    bool keptAside;
    const char* errorLine; // part of the ERR line
  } cases[] = {
    {"garbage{", "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}", true, "Failed to load config.json >"},
    {"[1, 2]", "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}", true, "Failed to load config.json >"},
    {"{\"version\": 2, \"enabled\": true, \"app\": {\"x\": 1}}", "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}",
     true, "Unknown version > 2"},
    // Only "enabled" is wrong: the service keeps its settings.
    {"{\"version\": 1, \"enabled\": \"yes\", \"app\": {\"x\": 1}}",
     "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {\n  \"x\": 1\n }\n}", false, nullptr},
    {"{\"version\": 1, \"app\": {\"x\": 1}}", "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {\n  \"x\": 1\n }\n}",
     false, nullptr},
    {"{\"version\": 1, \"enabled\": true, \"app\": 5}", "{\"version\": 1, \"enabled\": true, \"app\": 5}", false, nullptr},
  };
  StartRegistry();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.text);
    CoreLoggedLines().clear();
    WriteService(kIdA, c.text);
    // The cases use the same id one after another, which works because each ends by unregistering
    // its record.
    Service* service = nullptr;
    ASSERT_EQ(Services_Register(kIdA, "Alpha", "1", 0, &service), 0);
    EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), c.want);
    EXPECT_EQ(Exists(ConfigPath(kIdA) + ".bad"), c.keptAside);
    if (c.keptAside)
    {
      EXPECT_EQ(ReadFileText(ConfigPath(kIdA) + ".bad"), c.text);
    }
    if (c.errorLine != nullptr)
    {
      EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, c.errorLine));
    }
    // A malformed "app" is never handed to a module as its settings.
    json_t* app = Service_GetConfig(service);
    EXPECT_TRUE(app == nullptr || json_is_object(app));
    // Service_GetConfig gives the caller a reference of its own, so it is released here.
    json_decref(app);
    EXPECT_EQ(Services_Unregister(service), 0);
    // Removed so that the next case does not find this one's copy and take it for its own.
    unlink(PathOf(ConfigPath(kIdA) + ".bad").c_str());
  }
}

TEST_F(ServicesTest, TheRegistryStartsEnabledAndStopsDisabledServicesOnItsRounds)
{
  StartRegistry();
  FakeModule& module = NewModule("a");
  Service* service = nullptr;
  ASSERT_EQ(Services_Register(kIdA, "Alpha", "1", 1, &service), 0);
  Attach(service, &module);

  Passes(1); // the registry's task: starts the service and its task
  EXPECT_EQ(module.starts, 1);
  EXPECT_TRUE(service->started);
  ASSERT_NE(service->task, nullptr);
  EXPECT_STREQ(service->task->name.data, "Service/Alpha");
  // The first pass went to the registry's task; these two reach the service's new task, which
  // works once.
  Passes(2);
  EXPECT_EQ(module.works, 1); // idle: its task now sleeps 1000 ms
  Passes(4);
  EXPECT_EQ(module.works, 1);

  // A flag changed behind the registry's back is acted on at its next round, not before.
  service->enabled = 0;
  Passes(4);
  EXPECT_TRUE(service->started);
  NextRound();
  EXPECT_FALSE(service->started);
  EXPECT_EQ(module.stops, 1);
  EXPECT_EQ(service->task, nullptr);

  // A start that fails is logged and tried again on the next round.
  service->enabled = 1;
  // The result stays at -5 until it is changed, so the following rounds repeat the same failure.
  module.startResult = -5;
  NextRound();
  EXPECT_EQ(module.starts, 2);
  EXPECT_FALSE(service->started);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, "Service_Work(Alpha): Failed to start > Errorcode = -5"));
  // Tried again every second: the same failure is said once at ERR, a new one again.
  auto failures = [] { return CoreLogCount(VLOG_LEVEL_ERR, "Service_Work(Alpha): Failed to start"); };
  // This round fails with -5 again. The attempt is made, but the count of error lines stays at 1
  // because the code is the one already logged.
  NextRound();
  EXPECT_EQ(failures(), 1u);
  module.startResult = -6;
  NextRound();
  EXPECT_EQ(failures(), 2u);
  module.startResult = 0;
  NextRound();
  // The five starts are the first one, two that failed with -5, one with -6 and this one.
  EXPECT_EQ(module.starts, 5);
  EXPECT_TRUE(service->started);

  // A stop that fails is logged and leaves the service stopped, with no task: enabled again, it
  // starts afresh and runs.
  module.stopResult = -4;
  service->enabled = 0;
  NextRound();
  EXPECT_EQ(module.stops, 2);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, "Service_Work(Alpha): Failed to stop > Errorcode = -4"));
  EXPECT_FALSE(service->started);
  EXPECT_EQ(service->task, nullptr);
  module.stopResult = 0;
  service->enabled = 1;
  NextRound();
  EXPECT_EQ(module.starts, 6);
  EXPECT_TRUE(service->started);
  ASSERT_NE(service->task, nullptr);
  // The count is taken before the clock moves. The task has to work again after the stop that
  // failed, not merely exist.
  int works = module.works;
  m_Clock->AdvanceMS(1000);
  Passes(4);
  EXPECT_GT(module.works, works);
}

TEST_F(ServicesTest, EnableAndDisableRequests)
{
  FakeModule& module = NewModule("a");
  Service* service = StartWithAlpha(module);
  ASSERT_NE(service, nullptr);

  json_t* request = json_pack("{s:s}", "id", kIdA);
  json_t* unknown = json_pack("{s:s}", "id", kIdB);
  // The id is a number here. It is refused with -1 like a missing one, while a well-formed id that
  // nobody registered gives -2.
  json_t* noId = json_pack("{s:i}", "id", 5);
  json_t* reply = nullptr;

  // The fourth argument says whether the request was decrypted. With 0 it is refused before
  // anything changes, and the reply stays null.
  EXPECT_EQ(Services_HandleRequest(nullptr, "enable", request, 0, &reply), -1); // not decrypted
  EXPECT_EQ(reply, nullptr);
  EXPECT_FALSE(service->enabled);
  EXPECT_EQ(Services_HandleRequest(nullptr, "enable", noId, 1, &reply), -1);
  EXPECT_EQ(Services_HandleRequest(nullptr, "enable", unknown, 1, &reply), -2);
  EXPECT_EQ(reply, nullptr);

  EXPECT_EQ(Services_HandleRequest(nullptr, "enable", request, 1, &reply), 0);
  EXPECT_EQ(Dump(reply), std::string("{\"id\":\"") + kIdA + "\",\"enabled\":true}");
  json_decref(reply);
  // No worker pass has run, so the request itself started the service.
  EXPECT_TRUE(service->started);
  EXPECT_EQ(module.starts, 1);
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}");

  // Enabling an enabled service answers 0 and writes nothing.
  ino_t before = Inode(ConfigPath(kIdA));
  EXPECT_EQ(Services_HandleRequest(nullptr, "enable", request, 1, &reply), 0);
  json_decref(reply);
  // The same inode means the file was not replaced; its text alone could not show that.
  EXPECT_EQ(Inode(ConfigPath(kIdA)), before);

  EXPECT_EQ(Services_HandleRequest(nullptr, "disable", request, 1, &reply), 0);
  EXPECT_EQ(Dump(reply), std::string("{\"id\":\"") + kIdA + "\",\"enabled\":false}");
  json_decref(reply);
  EXPECT_FALSE(service->started);
  EXPECT_EQ(module.stops, 1);
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}");

  // Discover, unknown methods and no method at all.
  EXPECT_EQ(Services_HandleRequest(nullptr, "Discover", nullptr, 0, &reply), 0);
  EXPECT_EQ(Dump(reply), "{}");
  json_decref(reply);
  // The reply still holds the address of the object just released, so the null check that follows
  // also proves that the handler clears it. Result 0 without a reply means there is nothing to
  // send.
  EXPECT_EQ(Services_HandleRequest(nullptr, "frobnicate", request, 1, &reply), 0);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(Services_HandleRequest(nullptr, nullptr, request, 1, &reply), 0);
  EXPECT_EQ(reply, nullptr);

  json_decref(request);
  json_decref(unknown);
  json_decref(noId);
}

// Rights are text made of entries of the form "<id>#<letters>;", in which the letter C stands for
// the configure right. This all-zero id is the wildcard entry, used for senders that have no entry
// of their own.
const char kNil[] = "00000000-0000-0000-0000-000000000000";
const char kAdmin[] = "ad000000-1111-4222-8333-444455556666";
const char kGuest[] = "9e000000-1111-4222-8333-444455556666";
// Settings with a program's path beside a plain number.
const char kPathAndLevel[] = "{\"version\": 1, \"enabled\": false, \"app\": {\"path\": \"/a\", \"level\": 1}}";

// A decrypted request as the session hands it over, signed by a verified key when a signer is given.
struct Arrived
{
  // Without a signer the message is decrypted but unsigned. With one it carries the signer's 16 id
  // bytes and counts as both signed and validated.
  explicit Arrived(const char* signer)
  {
    ComMessage_Clear(&message);
    message.cryptography.AES_Decrypted = true;
    if (signer == nullptr)
      return;
    uuid id;
    EXPECT_EQ(uuid_Parse(&id, signer), 0);
    memcpy(message.cryptography.signer, id.data, 16);
    message.cryptography.RSA_Signed = message.cryptography.RSA_Validated = true;
  }
  ~Arrived() { ComMessage_Dispose(&message); }
  ComMessage message;
};

TEST_F(ServicesTest, EnablingAndDisablingNeedTheConfigureRightTheWildcardIncluded)
{
  FakeModule& module = NewModule("a");
  Service* service = StartWithAlpha(module);
  ASSERT_NE(service, nullptr);
  // The wildcard loses C and only kAdmin keeps it, so unsigned senders and kGuest, who has no
  // entry here, fall back to an entry without the right.
  const std::string narrowed = std::string(kAdmin) + "#LRWCD;" + kNil + "#LR---;";
  // An entry of the sender's own replaces the wildcard and is not added to it: kGuest with "LRWXD"
  // is refused although the wildcard beside it grants C. Empty rights refuse everyone, kAdmin
  // included.
  struct Case
  {
    const char* name;
    std::string rights;
    const char* signer;
    bool allowed;
  } cases[] = {
    {"new controller, unsigned", std::string(kNil) + "#LRWCD;", nullptr, true},
    {"new controller, any signer", std::string(kNil) + "#LRWCD;", kGuest, true},
    {"narrowed wildcard, unsigned", narrowed, nullptr, false},
    {"narrowed wildcard, signer without an entry", narrowed, kGuest, false},
    {"narrowed wildcard, signer with C of its own", narrowed, kAdmin, true},
    {"an entry of its own denies C", std::string(kNil) + "#LRWCD;" + kGuest + "#LRWXD;", kGuest, false},
    {"no rights at all", "", kAdmin, false},
  };
  json_t* request = json_pack("{s:s}", "id", kIdA);
  json_t* unknown = json_pack("{s:s}", "id", kIdB);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The text is replaced between requests while the registry keeps running, so each check must
    // go by the rights as they stand at that moment.
    CoreTestRights::Text() = c.rights;
    // "disable" comes second and undoes "enable", so each row leaves the service disabled. That is
    // why a refused request can expect "enabled" to be 0 for both methods.
    for (const char* method : {"enable", "disable"})
    {
      bool enable = strcmp(method, "enable") == 0;
      Arrived arrived(c.signer);
      std::string before = ReadFileText(ConfigPath(kIdA));
      CoreLoggedLines().clear();
      json_t* reply = nullptr;
      int32_t rc = Services_HandleRequest(&arrived.message, method, request, 1, &reply);
      if (!c.allowed)
      {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), before);
        EXPECT_EQ(service->enabled, 0);
        EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, std::string("{Services} ") + method + " refused: the sender has no "
                                                 "configure right (signer: " + (c.signer ? c.signer : "none") + ")"));
        // Refused before the id is looked at: an unknown one answers the same.
        EXPECT_EQ(Services_HandleRequest(&arrived.message, method, unknown, 1, &reply), -1);
        continue;
      }
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(Dump(reply), std::string("{\"id\":\"") + kIdA + "\",\"enabled\":" + (enable ? "true" : "false") + "}");
      json_decref(reply);
      EXPECT_EQ(service->enabled, enable ? 1 : 0);
      // With the right granted the id is looked at, and an unknown one gives -2. Together with the
      // refusals above this fixes the order: rights first, then the id.
      EXPECT_EQ(Services_HandleRequest(&arrived.message, method, unknown, 1, &reply), -2);
    }
  }
  json_decref(request);
  json_decref(unknown);
}

// The stored settings are path "/a" and level 1, and a proposal is judged in two ways. As a whole
// it replaces them, so {"level": 2} drops the path and counts as a change; merged, the path stays
// and it does not. A null path or a newly added host is a change both ways.
TEST_F(ServicesTest, WhatAChangeDoesToAGuardedSetting)
{
  FakeModule& module = NewModule("a");
  Service* service = StartWithAlpha(module, kPathAndLevel);
  ASSERT_NE(service, nullptr);
  // The list ends with a null pointer. It is static because the record keeps its address, and the
  // record lives on until TearDown, after this function has returned.
  static const char* const guarded[] = {"host", "path", nullptr};
  struct Case
  {
    const char* proposed;
    int32_t whole; // as Service_SetConfig takes it
    int32_t merged; // as Service_UpdateConfig takes it
  } cases[] = {
    {"{\"level\": 2}", 1, 0},
    {"{\"path\": \"/a\"}", 0, 0},
    {"{\"path\": \"/a\", \"level\": 9}", 0, 0},
    {"{\"path\": \"/b\"}", 1, 1},
    {"{\"path\": null}", 1, 1},
    {"{\"path\": \"/a\", \"host\": \"example.test\"}", 1, 1},
    {"{}", 1, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.proposed);
    json_t* proposed = json_loads(c.proposed, 0, nullptr);
    ASSERT_NE(proposed, nullptr);
    // Without a list nothing is guarded, so even the proposals that change the path must give 0.
    service->guardedSettings = nullptr;
    EXPECT_EQ(Service_ChangesGuardedSettings(service, proposed, 0), 0) << "nothing guarded";
    service->guardedSettings = guarded;
    // The last argument selects the view: 0 takes the proposal as the complete new settings, 1 as
    // an addition to the stored ones.
    EXPECT_EQ(Service_ChangesGuardedSettings(service, proposed, 0), c.whole);
    EXPECT_EQ(Service_ChangesGuardedSettings(service, proposed, 1), c.merged);
    json_decref(proposed);
  }
  // A null service has nothing to guard, so the answer is 0 and nothing is read through the
  // pointer.
  EXPECT_EQ(Service_ChangesGuardedSettings(nullptr, nullptr, 0), 0);
}

// Enabling accepts the wildcard's C, a guarded setting does not: the sender needs a signature and
// C in an entry of its own. Each sender first writes with the path unchanged, then with a new one.
TEST_F(ServicesTest, OnlyASignerWithAConfigureRightOfItsOwnWritesAGuardedSetting)
{
  FakeModule& module = NewModule("a");
  Service* service = StartWithAlpha(module, kPathAndLevel);
  ASSERT_NE(service, nullptr);
  static const char* const guarded[] = {"path", nullptr};
  service->guardedSettings = guarded;
  // The wildcard grants everyone everything; kGuest's own entry lacks C.
  CoreTestRights::Text() = std::string(kNil) + "#LRWCD;" + kAdmin + "#LRWCD;" + kGuest + "#LRWXD;";
  struct Case
  {
    const char* name;
    const char* signer;
    bool allowed;
  } senders[] = {
    {"unsigned", nullptr, false},
    {"signer with the wildcard only", "c0c0c0c0-1111-4222-8333-444444444444", false},
    {"signer whose own entry lacks C", kGuest, false},
    {"signer with C of its own", kAdmin, true},
  };
  // Raised before each write, so every request differs from the stored settings; a merge that
  // changes nothing would answer -1 and look like a refusal. The fourth sender writes 8 and then
  // 9.
  int level = 1;
  for (const Case& c : senders)
  {
    SCOPED_TRACE(c.name);
    Arrived arrived(c.signer);
    // The unguarded setting is anyone's, also beside the guarded one as it stands.
    json_t* open = json_pack("{s:s, s:i}", "path", "/a", "level", ++level);
    json_t* reply = nullptr;
    EXPECT_EQ(Service_HandleRequest(service, &arrived.message, "write_config", open, 1, &reply, 0), 0);
    json_decref(reply);
    json_decref(open);

    // Read after the open write, which has just changed the file, so it holds what the refused
    // request has to leave in place.
    std::string before = ReadFileText(ConfigPath(kIdA));
    CoreLoggedLines().clear();
    // The sender's description serves as the new path, which certainly differs from "/a". "level"
    // rides along to show that a refusal drops the unguarded part too.
    json_t* change = json_pack("{s:s, s:i}", "path", c.name, "level", ++level);
    reply = nullptr;
    int32_t rc = Service_HandleRequest(service, &arrived.message, "write_config", change, 1, &reply, 0);
    json_decref(change);
    if (!c.allowed)
    {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(reply, nullptr);
      EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), before) << "the whole request is refused";
      EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, std::string("write_config(") + kIdA + "): changing the program, path or "
                                               "host it uses needs a signed sender with a rights entry of its own "
                                               "(signer: " + (c.signer ? c.signer : "none") + ") - refused"));
      continue;
    }
    EXPECT_EQ(rc, 0);
    // The accepted path is the fourth sender's description and the level is 9, so both parts of
    // the request were stored.
    EXPECT_EQ(Dump(reply), std::string("{\"path\":\"") + c.name + "\",\"level\":" + std::to_string(level) + "}");
    json_decref(reply);
  }
}

// Saving comes before the change takes effect: when it fails, the flag, the running state, the
// settings and the file are all as before.
TEST_F(ServicesTest, AFileThatCannotBeWrittenLeavesTheServiceAsItWas)
{
  FakeModule& module = NewModule("a");
  Service* service = StartWithAlpha(module);
  ASSERT_NE(service, nullptr);
  std::string before = ReadFileText(ConfigPath(kIdA));
  // A directory where the temporary file goes makes every write fail (also for root).
  ASSERT_EQ(mkdir(PathOf(ConfigPath(kIdA) + ".tmp").c_str(), 0777), 0);

  json_t* request = json_pack("{s:s}", "id", kIdA);
  json_t* reply = nullptr;
  // The codes differ by level: the request answers -3, while the log line about enabling the
  // service gives -2.
  EXPECT_EQ(Services_HandleRequest(nullptr, "enable", request, 1, &reply), -3);
  EXPECT_EQ(reply, nullptr);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, std::string("Service_SaveConfig(") + kIdA + "): Failed to save config.json > Errorcode = "));
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, std::string("Service_Enable(") + kIdA + "): Failed to save config.json"));
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, std::string("{Services} Failed to enable service ") + kIdA + "! Errorcode: -2"));
  EXPECT_FALSE(service->enabled);
  EXPECT_FALSE(service->started);
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), before);

  json_t* update = json_pack("{s:i}", "level", 3);
  // Cleared because the failed enabling has already logged the same Service_SaveConfig line that
  // is looked for next.
  CoreLoggedLines().clear();
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "write_config", update, 1, &reply, 0), -1);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, std::string("Service_SaveConfig(") + kIdA + "): Failed to save config.json > Errorcode = "));
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, "Failed to save service config! Errorcode:"));
  // Asks the service and not the file, to show that the level 3 that was not saved is not kept in
  // memory either.
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "read_config", nullptr, 1, &reply, 0), 0);
  EXPECT_EQ(Dump(reply), "{}"); // the old settings stay in force
  json_decref(reply);
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)), before);
  json_decref(update);
  json_decref(request);
}

TEST_F(ServicesTest, ReadAndWriteConfigMergeIntoTheSettings)
{
  FakeModule& module = NewModule("a");
  Service* service = StartWithAlpha(
    module, "{\"version\": 1, \"enabled\": false, \"app\": {\"level\": 1, \"inner\": {\"a\": 1, \"b\": 2}}}");
  ASSERT_NE(service, nullptr);
  json_t* reply = nullptr;

  EXPECT_EQ(Service_HandleRequest(service, nullptr, "read_config", nullptr, 0, &reply, 0), -1); // not decrypted
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "read_config", nullptr, 1, &reply, 0), 0);
  EXPECT_EQ(Dump(reply), "{\"level\":1,\"inner\":{\"a\":1,\"b\":2}}");
  json_decref(reply);

  // A number alone: the nested object is proposed unchanged.
  json_t* update = json_pack("{s:i}", "level", 5);
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "write_config", update, 1, &reply, 0), 0);
  // The module is offered the merged settings, not the bare request {"level":5}, so it can judge
  // the complete result.
  EXPECT_EQ(Dump(module.lastProposed), "{\"level\":5,\"inner\":{\"a\":1,\"b\":2}}");
  EXPECT_EQ(Dump(reply), "{\"level\":5,\"inner\":{\"a\":1,\"b\":2}}");
  json_decref(reply);
  json_decref(update);

  // A new member of the nested object: old number, old members and the new one.
  update = json_pack("{s:{s:i}}", "inner", "c", 3);
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "write_config", update, 1, &reply, 0), 0);
  EXPECT_EQ(Dump(module.lastProposed), "{\"level\":5,\"inner\":{\"a\":1,\"b\":2,\"c\":3}}");
  json_decref(reply);
  EXPECT_EQ(ReadFileText(ConfigPath(kIdA)),
            "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {\n  \"level\": 5,\n  \"inner\": {\n   \"a\": 1,\n"
            "   \"b\": 2,\n   \"c\": 3\n  }\n }\n}");

  // The same request again changes nothing: -1, and the file is not rewritten.
  ino_t before = Inode(ConfigPath(kIdA));
  // The merge yields what is already stored, so the inner call gives 1 and the request answers -1.
  // The reply still pointed at the object released above, so the handler must have cleared it.
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "write_config", update, 1, &reply, 0), -1);
  EXPECT_EQ(reply, nullptr);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_DBG, "Service_UpdateConfig: 1"));
  EXPECT_EQ(Inode(ConfigPath(kIdA)), before);
  json_decref(update);

  // A refusing module keeps the stored settings.
  module.refuseConfig = true;
  update = json_pack("{s:i}", "level", 9);
  // Called directly, the update gives -3 for a refusal by the module; the request below turns this
  // into -1. The stored level stays 5.
  EXPECT_EQ(Service_UpdateConfig(service, update), -3);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, "Failed to configure service Alpha!"));
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "write_config", update, 1, &reply, 0), -1);
  EXPECT_EQ(Inode(ConfigPath(kIdA)), before);
  json_decref(update);
  EXPECT_EQ(Service_UpdateConfig(service, nullptr), -1);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_DBG, "Service_UpdateConfig: _Config is NULL"));

  // Other methods go to the module's message callback, whose code is the answer.
  json_t* say = json_pack("{s:s}", "say", "hi");
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "ping", say, 1, &reply, 0), 7);
  EXPECT_EQ(Dump(reply), "{\"echo\":\"hi\"}");
  json_decref(reply);
  // Without a message callback an unknown method gives 0 and no reply, not an error.
  service->callbacks.message = nullptr;
  EXPECT_EQ(Service_HandleRequest(service, nullptr, "ping", say, 1, &reply, 0), 0);
  EXPECT_EQ(reply, nullptr);
  json_decref(say);
}

TEST_F(ServicesTest, StartAppliesTheStoredSettingsWithoutRewritingThem)
{
  FakeModule& module = NewModule("a");
  // Registered with 0 as the default, but the file says enabled true and is complete, so the
  // registration has nothing to repair. No worker pass runs, so the service is still stopped when
  // Service_Start is called.
  Service* service = StartWithAlpha(module, "{\"version\": 1, \"enabled\": true, \"app\": {\"level\": 2}}");
  ASSERT_NE(service, nullptr);
  ino_t before = Inode(ConfigPath(kIdA));
  EXPECT_EQ(Service_Start(service), 0);
  // The start offers the stored settings to the module's configure callback, although nobody has
  // written any. They equal what is in the file, so it is not saved again.
  EXPECT_EQ(Dump(module.lastProposed), "{\"level\":2}");
  EXPECT_EQ(Inode(ConfigPath(kIdA)), before);
  // 1 means that it was already running.
  EXPECT_EQ(Service_Start(service), 1);
}

// Two of the folders qualify: their names are lower-case uuids and their files are dynamic and
// enabled. Each other entry misses one condition: not dynamic, disabled, no JSON, upper-case
// letters in the id, no uuid, no file, or no folder.
TEST_F(ServicesTest, DynamicServicesAreRegisteredFromTheirFoldersAtStart)
{
  WriteService(kDynamic, "{\"version\": 1, \"enabled\": true, \"dynamic\": true, \"app\": {\"name\": \"Pump room\"}}");
  WriteService("44444444-4444-4444-8444-444444444444", "{\"version\": 1, \"enabled\": true, \"dynamic\": true}");
  WriteService("55555555-5555-4555-8555-555555555555", "{\"version\": 1, \"enabled\": true}");          // not dynamic
  WriteService("66666666-6666-4666-8666-666666666666", "{\"version\": 1, \"enabled\": false, \"dynamic\": true}");
  WriteService("77777777-7777-4777-8777-777777777777", "not json");
  WriteService("AAAAAAAA-7777-4777-8777-777777777777", "{\"version\": 1, \"enabled\": true, \"dynamic\": true}");
  WriteService("not-a-uuid", "{\"version\": 1, \"enabled\": true, \"dynamic\": true}");
  ASSERT_EQ(mkdir(PathOf("apps/88888888-8888-4888-8888-888888888888").c_str(), 0777), 0); // no file
  WriteFileText("apps/99999999-9999-4999-8999-999999999999", "a file, not a folder");

  StartRegistry();
  ASSERT_EQ(g_Services->list.count, 2);
  // The positions are part of the check: the folder starting with 3 comes before the one starting
  // with 4.
  Service* first = (Service*)LinkedList_Get(&g_Services->list, 0);
  Service* second = (Service*)LinkedList_Get(&g_Services->list, 1);
  EXPECT_STREQ(first->id.text, kDynamic);
  EXPECT_STREQ(first->name, "Pump room");
  // A dynamic service takes its name from "name" in its settings, or "No Name" without one, and
  // has "@" as its icon.
  EXPECT_STREQ(first->icon, "@");
  EXPECT_TRUE(first->enabled);
  EXPECT_STREQ(second->name, "No Name");
  EXPECT_FALSE(Exists("apps/88888888-8888-4888-8888-888888888888/config.json"));
  // The search at the start only reads. Unlike a registration it neither repairs a damaged file
  // nor adds a missing one.
  EXPECT_EQ(ReadFileText("apps/77777777-7777-4777-8777-777777777777/config.json"), "not json");

  // It has no behaviour of its own: it starts and idles, and takes no configuration.
  Passes(3);
  EXPECT_TRUE(first->started);
  json_t* update = json_pack("{s:i}", "x", 1);
  json_t* reply = nullptr;
  // Refused because the record has no configure callback to accept the settings; reading needs
  // none and works.
  EXPECT_EQ(Service_HandleRequest(first, nullptr, "write_config", update, 1, &reply, 0), -1);
  json_decref(update);
  EXPECT_EQ(Service_HandleRequest(first, nullptr, "read_config", nullptr, 1, &reply, 0), 0);
  EXPECT_EQ(Dump(reply), "{\"name\":\"Pump room\"}");
  json_decref(reply);

  // A module that registers the same id takes the folder over from the stand-in.
  FakeModule& module = NewModule("real");
  Service* real = nullptr;
  ASSERT_EQ(Services_Register(kDynamic, "Real", "1", 1, &real), 0);
  Attach(real, &module);
  // The count stays at 2, as the new record replaces the dynamic one. The pointer taken from the
  // list above is not used any more.
  EXPECT_EQ(g_Services->list.count, 2);
  Service* found = nullptr;
  ASSERT_EQ(Services_Get(kDynamic, &found), 0);
  EXPECT_EQ(found, real);
}

TEST_F(ServicesTest, ALongNameIsCutWholeCharactersOnlySoTheServiceStaysListed)
{
  // 63 bytes, then a two-byte character that the 64-byte limit would split.
  std::string name = std::string(63, 'n') + "\xc3\xa4rm";
  WriteService(kDynamic, "{\"version\": 1, \"enabled\": true, \"dynamic\": true, \"app\": {\"name\": \"" + name + "\"}}");
  StartRegistry();
  ASSERT_EQ(g_Services->list.count, 1);
  Service* service = (Service*)LinkedList_Get(&g_Services->list, 0);
  EXPECT_EQ(std::string(service->name), std::string(63, 'n'));
  json_t* reply = nullptr;
  ASSERT_EQ(Services_HandleRequest(nullptr, "list", nullptr, 0, &reply), 0);
  EXPECT_EQ(json_array_size(reply), 1u);
  json_decref(reply);

  // A name that fits is kept whole, multi-byte characters and all.
  ASSERT_EQ(Services_Register(kIdA, "V\xc3\xa4rmepump", "1", 0, &service), 0);
  EXPECT_STREQ(service->name, "V\xc3\xa4rmepump");
}

// Fixed ids, so a controller that starts again registers the same three services as the time
// before.
const char* const kModuleIds[] = {
  "a0000000-0000-4000-8000-000000000001",
  "a0000000-0000-4000-8000-000000000002",
  "a0000000-0000-4000-8000-000000000003",
};

// Registers services from inside a start callback, while the registry is busy with the
// controller's own start. The modules are allocated here and freed by ControllerStop.
int32_t ControllerStart(void* context)
{
  FakeController* c = (FakeController*)context;
  c->journal->push_back("start controller");
  for (int i = 0; i < 3; i++)
  {
    FakeModule* m = new FakeModule();
    m->name = "m" + std::to_string(i);
    m->journal = c->journal;
    Service* record = nullptr;
    // Has to succeed on a second start too, also when the records of the first are still in the
    // registry because the stop did not unregister them.
    if (Services_Register(kModuleIds[i], m->name.c_str(), "1", 1, &record) != 0)
    {
      // A module without a record goes at once and enters neither vector, which keeps their
      // positions matched.
      delete m;
      continue;
    }
    Attach(record, m);
    c->modules.push_back(m);
    c->records.push_back(record);
  }
  return 0;
}

// Frees the modules, so their own services have to be stopped before this is called. Afterwards a
// record that was not unregistered still holds the address of a deleted module.
int32_t ControllerStop(void* context)
{
  FakeController* c = (FakeController*)context;
  c->stops++;
  c->journal->push_back("stop controller");
  for (size_t i = 0; i < c->modules.size(); i++)
  {
    // Unregistered before the module is deleted, as this call may still run the module's stop.
    if (c->unregisterOnDispose)
      Services_Unregister(c->records[i]);
    delete c->modules[i];
  }
  // Emptied so that a later start fills both vectors from the beginning and a repeated stop
  // deletes nothing twice.
  c->modules.clear();
  c->records.clear();
  return 0;
}

class ServicesLifetimeTest : public ServicesTest, public ::testing::WithParamInterface<bool>
{
protected:
  // The controller is passed by address and kept in the record, so it has to outlive the registry;
  // the tests use the fixture's member for that. It gets no configure, work or message callback.
  void RegisterController(FakeController* controller)
  {
    Service* record = nullptr;
    ASSERT_EQ(Services_Register("b3c99a29-8a48-4cd1-8236-475447509b44", "VoroController", "5881095", 1, &record), 0);
    record->context = controller;
    record->callbacks.start = ControllerStart;
    record->callbacks.stop = ControllerStop;
  }
};

TEST_P(ServicesLifetimeTest, DisposeStopsModuleServicesBeforeTheServiceThatFreesThem)
{
  StartRegistry();
  std::vector<std::string>& journal = m_Journal;
  FakeController& controller = m_Controller;
  controller.journal = &journal;
  controller.unregisterOnDispose = GetParam();
  RegisterController(&controller);
  Passes(1); // one registry round starts the controller and then the services its start registered
  // The controller and the three services that its start registered.
  ASSERT_EQ(g_Services->list.count, 4);
  Passes(8); // every task runs
  EXPECT_EQ(journal, (std::vector<std::string>{"start controller", "start m0", "start m1", "start m2"}));

  journal.clear();
  Services_DisposeGlobal();
  EXPECT_EQ(g_Services, nullptr);
  // The reverse of the order in which they were registered. With the controller first, the modules
  // would be freed before their own stops were called.
  EXPECT_EQ(journal, (std::vector<std::string>{"stop m2", "stop m1", "stop m0", "stop controller"}));
  EXPECT_EQ(controller.stops, 1);
  Passes(8); // the deleted tasks go without being called
}

TEST_P(ServicesLifetimeTest, DisablingTheControllerStopsItsModulesFirstAndEnablingBringsThemBack)
{
  StartRegistry();
  std::vector<std::string>& journal = m_Journal;
  FakeController& controller = m_Controller;
  controller.journal = &journal;
  controller.unregisterOnDispose = GetParam();
  RegisterController(&controller);
  Passes(8);
  ASSERT_EQ(controller.modules.size(), 3u);

  json_t* request = json_pack("{s:s}", "id", "b3c99a29-8a48-4cd1-8236-475447509b44");
  json_t* reply = nullptr;
  journal.clear();
  // Disabling the controller by request has to follow the same order as a dispose, although the
  // registry and the other records stay.
  EXPECT_EQ(Services_HandleRequest(nullptr, "disable", request, 1, &reply), 0);
  json_decref(reply);
  EXPECT_EQ(journal, (std::vector<std::string>{"stop m2", "stop m1", "stop m0", "stop controller"}));
  // Their modules are gone: whatever the records still hold is never called, round after round.
  for (int i = 0; i < 3; i++)
    NextRound();
  // Still the four stops of the request: in three more rounds no record called a freed module, not
  // even to start it again.
  EXPECT_EQ(journal.size(), 4u);
  // If the stop unregistered the modules, only the controller's record is left; otherwise their
  // three records stay listed beside it.
  EXPECT_EQ(g_Services->list.count, GetParam() ? 1 : 4);

  journal.clear();
  EXPECT_EQ(Services_HandleRequest(nullptr, "enable", request, 1, &reply), 0);
  json_decref(reply);
  // The request starts the controller at once; this round makes sure that the services it
  // registered are started too.
  NextRound();
  EXPECT_EQ(journal, (std::vector<std::string>{"start controller", "start m0", "start m1", "start m2"}));
  EXPECT_EQ(g_Services->list.count, 4);
  for (const char* id : kModuleIds)
  {
    Service* record = nullptr;
    ASSERT_EQ(Services_Get(id, &record), 0);
    EXPECT_TRUE(record->started);
  }
  json_decref(request);
}

// Runs each lifetime test twice, with false and true for whether the controller's stop unregisters
// its modules.
INSTANTIATE_TEST_SUITE_P(UnregisterOnDispose, ServicesLifetimeTest, ::testing::Bool());

// The context is the address of the test's pointer to the record, not the record itself. A refused
// unregister is returned as -1, which would make the stop fail.
int32_t StopThatUnregistersItself(void* context)
{
  Service* self = *(Service**)context;
  return Services_Unregister(self) == 0 ? 0 : -1;
}

TEST_F(ServicesTest, UnregisterFromInsideCallbacksAndOfUnknownRecords)
{
  StartRegistry();
  Service* self = nullptr;
  ASSERT_EQ(Services_Register(kIdA, "Self", "1", 1, &self), 0);
  self->context = &self;
  self->callbacks.stop = StopThatUnregistersItself;
  Passes(1);
  ASSERT_TRUE(self->started);
  // The record has to survive this call, since the registry is still working with it when its stop
  // callback returns. So it is only taken out of sight here and freed later.
  EXPECT_EQ(Service_Disable(self), 0); // its stop lets the record go while it is being stopped
  EXPECT_EQ(Services_Get(kIdA, nullptr), 1);
  NextRound(); // freed on the registry's next round
  EXPECT_EQ(g_Services->list.count, 0);

  // A record that was never registered is answered with 1, the same as a null pointer: the
  // registry looks for the address in its list before it does anything with it.
  Service stranger = {};
  EXPECT_EQ(Services_Unregister(&stranger), 1);
  EXPECT_EQ(Services_Unregister(nullptr), 1);

  FakeModule& module = NewModule("a");
  Service* plain = nullptr;
  ASSERT_EQ(Services_Register(kIdB, "Plain", "1", 1, &plain), 0);
  Attach(plain, &module);
  NextRound();
  ASSERT_TRUE(plain->started);
  // No callback is running, so nothing else is using the record and it need not wait for a round.
  EXPECT_EQ(Services_Unregister(plain), 0); // outside any callback: stopped and freed at once
  EXPECT_EQ(module.stops, 1);
  EXPECT_EQ(g_Services->list.count, 0);
}

TEST_F(ServicesTest, AStopThatFailsDuringDisposeIsNotTriedAgain)
{
  StartRegistry();
  std::vector<std::string>& journal = m_Journal;
  FakeModule& module = NewModule("a");
  module.journal = &journal;
  // The stop is counted and then reports failure. The dispose has to go on and free the record all
  // the same, with an error line as the only trace.
  module.stopResult = -1;
  Service* service = nullptr;
  ASSERT_EQ(Services_Register(kIdA, "Alpha", "1", 1, &service), 0);
  Attach(service, &module);
  Passes(1);
  ASSERT_TRUE(service->started);
  Services_DisposeGlobal();
  // Exactly one call: the failure is not followed by another attempt while the registry is being
  // taken down.
  EXPECT_EQ(module.stops, 1);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, std::string("Service_Dispose(") + kIdA + "): Failed to stop service!"));
}

} // namespace
