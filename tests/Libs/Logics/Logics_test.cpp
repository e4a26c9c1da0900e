// The logic engine's container in a temporary working directory with the real point manager and
// core session: a registered ".logic" document becomes a LOGIC device whose application runs on its
// own task from tick 1, the model's callbacks, and the "STRING(Logics)" session's "Commit" as the
// cloud sees it over an encrypted wCom session, with the sender's right checked.
#include "tests/Libs/Logics/LogicsServiceFixture.h"

#include <filesystem>

using namespace logicsservicetest;

namespace
{

// Each test registers documents with Register, reads the outcome through App, LogicDevice and
// ConstantOf, and lets passes happen with Run. To replace a running application's document, a test
// first calls Stage and then sends "Commit" through AskLogics; staging by itself leaves the
// application as it was.
class LogicsContainerTest : public LogicsServiceTest
{
protected:
  void SetUp() override
  {
    // gtest calls the most derived SetUp, so the base one has to be called by hand, and before
    // Start. Afterwards test bodies can use g_LogicsService without further preparation.
    LogicsServiceTest::SetUp();
    Start();
  }

  // The staged document of the application's device, as the cloud stages it through the point
  // session; whether the point session took it.
  bool Stage(const char* id, const std::string& document)
  {
    // The document is pasted in without quotes, so it arrives as a nested JSON value and not as
    // text; it must be well-formed JSON itself or the whole body breaks.
    return Ask("set", std::string("{\"id\":\"") + id + "\",\"data\":" + document + "}")->Code() == 0;
  }

  // Looks the application up again on each call, so it stays usable after a commit has rebuilt it.
  // A missing application or block gives -1.0, which differs from the constants used here and so
  // fails the comparison instead of crashing. The cast holds only for blocks whose instance is a
  // LogicsTestBlock.
  static double ConstantOf(const char* id, uint32_t blockID)
  {
    Logic* application = App(id);
    LogicBlock* block = application != nullptr ? Logic_GetBlock(application, blockID) : nullptr;
    return block != nullptr ? ((LogicsTestBlock*)block->instance)->output : -1.0;
  }
};

TEST_F(LogicsContainerTest, ARegisteredLogicIsALogicDeviceWhoseApplicationRunsFromTickOne)
{
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("storage")));
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 7, 1.5), "Heating"), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("Registered logic \"Heating\" (") + kApp1 + ")"));

  VirtualDevice* device = LogicDevice(kApp1);
  ASSERT_NE(device, nullptr);
  EXPECT_STREQ(device->model->name, "LOGIC");
  EXPECT_STREQ(device->model->type, "process");
  EXPECT_STREQ(device->model->displayName, "Logic application");
  EXPECT_EQ(device->model->serviceOwned, 1);
  EXPECT_STREQ(json_string_value(json_object_get(device->document, "name")), "Heating");
  // The callback hands over a reference, released below once the version is read; the name above
  // is borrowed from device->document and must not be released.
  json_t* got = device->model->callbacks.get(device->model->userData);
  EXPECT_EQ(json_integer_value(json_object_get(got, "version")), 6);
  json_decref(got);

  Logic* application = App(kApp1);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->device, device);
  EXPECT_EQ(g_LogicsService->logics->applications.count, 1);
  // Nothing has called Run yet, so the constant must be in place as soon as registration returns.
  EXPECT_EQ(ConstantOf(kApp1, 7), 1.5);

  // The application's own task works it; its first pass is tick 1, the next tick a second later.
  Run(1500);
  // Has to be an ASSERT: with two entries guaranteed, front() below is valid, while on an empty
  // log it would be undefined.
  ASSERT_GE(WorksOf(7), 2u);
  EXPECT_EQ(LogicsTestWorkLog().front().tick, 1);
  bool tickTwo = false;
  for (const LogicsTestWork& work : LogicsTestWorkLog())
    tickTwo |= work.tick == 2;
  EXPECT_TRUE(tickTwo);
}

TEST_F(LogicsContainerTest, RegistrationsThatFailLeaveNoApplicationBehind)
{
  ASSERT_NE(Device(kApp2, "[]"), nullptr); // a device of another model holds this id
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 0)), 0);
  // One document serves the whole table, which merely borrows the pointer, so it is released after
  // the loop.
  json_t* document = Parse(ConstantApp(kApp3, 1, 0));
  struct
  {
    const char* what;
    const char* id;
    const char* name;
    json_t* document;
    // -1 stands for a missing or malformed argument, -4 for an id that is already taken.
    int32_t want;
  } cases[] = {
    {"no id", nullptr, "x", document, -1},
    {"no name", kApp3, nullptr, document, -1},
    {"no document", kApp3, "x", nullptr, -1},
    {"an id that is no uuid", "heating", "x", document, -1},
    {"a uuid with text after it", "5a1e0000-0000-4000-8000-000000000003x", "x", document, -1},
    {"the id of a running logic", kApp1, "x", document, -4},
    {"the id of another model's device", kApp2, "x", document, -4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogicsService_RegisterLogic(c.id, c.name, c.document), c.want) << c.what;
  json_decref(document);
  // The point model's own answer for a taken id is in the log.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, std::string("VirtualManager_CreateDevice(LOGIC/") + kApp1 + "): 1"));

  // A document that is no application is not created: no device, no application.
  ASSERT_EQ(Register(kApp3, std::string(R"J({"version":2,"id":")J") + kApp3 + R"J(","block":[]})J"), -4);
  // The reader's own -2 shows up in the log, while the caller of the registration got -4.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to read Logics application! Errorcode: -2"));
  EXPECT_EQ(LogicDevice(kApp3), nullptr);
  EXPECT_EQ(g_LogicsService->logics->applications.count, 1);
  // The refused second registration of kApp1 must not have replaced or detached the application
  // that was already running.
  EXPECT_EQ(App(kApp1)->device, LogicDevice(kApp1));
}

TEST_F(LogicsContainerTest, AnUnknownBlockTypeIsLeftOutAndTheRestRuns)
{
  // The block that cannot be loaded comes first, so block 2 runs only if loading carries on past
  // the failure.
  std::string document = std::string(R"J({"version":3,"id":")J") + kApp1 +
                         R"J(","block":[{"id":1,"type":1,"uuid":"5a1e0000-0000-4000-8000-0000000000b1"},
                                        {"id":2,"type":708,"uuid":"5a1e0000-0000-4000-8000-0000000000b2"}]})J";
  ASSERT_EQ(Register(kApp1, document), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Failed to load block type #1 as blockID #1"));
  ASSERT_NE(App(kApp1), nullptr);
  EXPECT_EQ(App(kApp1)->blocks.count, 1);
  Run(100);
  EXPECT_GT(WorksOf(2), 0u);
}

TEST_F(LogicsContainerTest, UnregisteringStopsTheApplicationAndKeepsTheDeviceFile)
{
  // The two applications use different block ids because WorksOf tells them apart by block id in
  // one shared work log.
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 0)), 0);
  ASSERT_EQ(Register(kApp2, ConstantApp(kApp2, 2, 0)), 0);
  std::string file = std::string("virtual/") + kApp1 + ".LOGIC";
  // Checked before unregistering, so that finding the file afterwards means it was kept.
  ASSERT_TRUE(std::filesystem::exists(PathOf(file)));
  ASSERT_NE(Device("c0c0c0c0-0000-4000-8000-00000000c0c0", "[]"), nullptr);

  struct
  {
    const char* id;
    int32_t want;
  } refused[] = {{nullptr, -1},
                 {"5a1e0000-0000-4000-8000-0000000000ff", -2},
                 // Another model's device is not the logic service's to remove.
                 {"c0c0c0c0-0000-4000-8000-00000000c0c0", -2}};
  for (const auto& r : refused)
    EXPECT_EQ(LogicsService_UnregisterLogic(r.id), r.want) << (r.id != nullptr ? r.id : "null");
  // LogicDevice finds this device too, although it is of another model, so the refusal is seen to
  // have left it in place.
  EXPECT_NE(LogicDevice("c0c0c0c0-0000-4000-8000-00000000c0c0"), nullptr);
  EXPECT_EQ(g_LogicsService->logics->applications.count, 2);

  ASSERT_EQ(LogicsService_UnregisterLogic(kApp1), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("Unregistered logic (") + kApp1 + ")"));
  EXPECT_EQ(App(kApp1), nullptr);
  EXPECT_EQ(LogicDevice(kApp1), nullptr);
  EXPECT_TRUE(std::filesystem::exists(PathOf(file)));
  // Cleared after the removal, so an entry for block 1 could come only from a pass made since.
  // Block 2's entries prove that passes did happen, so the zero for block 1 means something.
  LogicsTestWorkLog().clear();
  Run(200);
  EXPECT_EQ(WorksOf(1), 0u);
  EXPECT_GT(WorksOf(2), 0u);
}

TEST_F(LogicsContainerTest, AnUpperCaseIDIsTheLogicOfItsLowerCaseForm)
{
  const char upper[] = "5A1E0000-0000-4000-8000-0000000000AB";
  const char lower[] = "5a1e0000-0000-4000-8000-0000000000ab";
  ASSERT_EQ(Register(upper, ConstantApp(upper, 1, 0)), 0);
  ASSERT_NE(LogicDevice(lower), nullptr);
  ASSERT_NE(App(lower), nullptr);
  ASSERT_EQ(LogicsService_UnregisterLogic(upper), 0);
  EXPECT_EQ(App(lower), nullptr);
  EXPECT_EQ(g_LogicsService->logics->applications.count, 0);
}

TEST_F(LogicsContainerTest, CommitAnswersAsTheTableSays)
{
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 1)), 0);
  std::string upper = kApp1;
  // "Commit" compares the uuid as written: the upper-case form gets -3 below, although registering
  // and unregistering accept either case.
  for (char& c : upper)
    c = (char)toupper((unsigned char)c);
  // The rows follow the order of the checks: version, uuid, application, staged file. Each row is
  // valid up to the check it fails, and a version given as text counts as an unknown one.
  struct
  {
    const char* what;
    std::string body;
    int64_t code;
    const char* data;
  } cases[] = {
    {"version 2", std::string(R"J({"version":2,"uuid":")J") + kApp1 + "\"}", -1, "Unknown request version!"},
    {"no version", std::string(R"J({"uuid":")J") + kApp1 + "\"}", -1, "Unknown request version!"},
    {"version as text", std::string(R"J({"version":"1","uuid":")J") + kApp1 + "\"}", -1, "Unknown request version!"},
    {"no uuid", R"J({"version":1})J", -2, "No uuid in request!"},
    {"uuid not a string", R"J({"version":1,"uuid":5})J", -2, "No uuid in request!"},
    {"unknown uuid", R"J({"version":1,"uuid":"5a1e0000-0000-4000-8000-0000000000ff"})J", -3, "Failed to find app!"},
    {"upper-case uuid", R"J({"version":1,"uuid":")J" + upper + "\"}", -3, "Failed to find app!"},
    {"nothing staged", std::string(R"J({"version":1,"uuid":")J") + kApp1 + "\"}", -4,
     "Failed to commit .save file!"},
  };
  for (const auto& c : cases)
  {
    Answer* answer = AskLogics("Commit", c.body);
    EXPECT_EQ(answer->Code(), c.code) << c.what;
    EXPECT_EQ(DataText(answer), c.data) << c.what;
  }
  // Comes from the "nothing staged" row, the one that gets as far as the engine: its -1 is logged
  // while the sender receives -4.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Logic_Commit: -1"));

  // Any other method: 0 without data, which the session answers with nothing at all.
  ASSERT_TRUE(Stage(kApp1, ConstantApp(kApp1, 1, 2)));
  json_t* request = Parse(std::string(R"J({"version":1,"uuid":")J") + kApp1 + "\"}");
  // The name differs from "Commit" just in its first letter. A document with constant 2 is staged,
  // so if the name were matched regardless of case, the constant would change from 1.
  Answer* other = m_Stacks.Ask(&m_Logics, m_Now, "commit", ComMessage_Type_Request, request);
  json_decref(request);
  EXPECT_EQ(other->responses, 0);
  EXPECT_EQ(ConstantOf(kApp1, 1), 1.0);
}

TEST_F(LogicsContainerTest, CommitRebuildsTheApplicationFromTheStagedDocument)
{
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 1)), 0);
  // Same block id, other constant: 1 or 2 tells which document the running application was built
  // from.
  ASSERT_TRUE(Stage(kApp1, ConstantApp(kApp1, 1, 2)));
  EXPECT_EQ(ConstantOf(kApp1, 1), 1.0); // staged only
  Answer* answer = AskLogics("Commit", std::string(R"J({"version":1,"uuid":")J") + kApp1 + "\"}");
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Logic_Commit: 0"));
  EXPECT_EQ(ConstantOf(kApp1, 1), 2.0);
  EXPECT_EQ(g_LogicsService->logics->applications.count, 1);
  // A successful commit uses up the staged file, so a further one needs a new Stage.
  EXPECT_FALSE(std::filesystem::exists(PathOf(std::string("virtual/") + kApp1 + ".save")));

  // A staged document that is no application: the old one is built again and the commit fails.
  ASSERT_TRUE(Stage(kApp1, R"J({"version":2})J"));
  answer = AskLogics("Commit", std::string(R"J({"version":1,"uuid":")J") + kApp1 + "\"}");
  EXPECT_EQ(answer->Code(), -4);
  // The fallback is the last committed document (2.0), not the one first registered (1.0).
  EXPECT_EQ(ConstantOf(kApp1, 1), 2.0);
  EXPECT_EQ(g_LogicsService->logics->applications.count, 1);
}

TEST_F(LogicsContainerTest, CommitNeedsTheSendersConfigureRight)
{
  ASSERT_EQ(Register(kApp1, ConstantApp(kApp1, 1, 1)), 0);
  // Staged once for the whole test: the refusals below must leave the document in place, or the
  // last commit would have nothing to apply.
  ASSERT_TRUE(Stage(kApp1, ConstantApp(kApp1, 1, 2)));
  std::string body = std::string(R"J({"version":1,"uuid":")J") + kApp1 + "\"}";
  std::string client = ClientKey().id.text;
  // An entry is an id, '#', the right letters and ';'. Configure is the C: LRWXD is refused where
  // LRWCD is accepted. In the third row the signer's own entry lacks it and wins over a wildcard
  // that grants it.
  struct
  {
    const char* what;
    std::string rights;
    int64_t code;
  } refused[] = {
    {"the wildcard without configure", "00000000-0000-0000-0000-000000000000#LRWXD;", -5},
    {"only another user has it", "c0c0c0c0-0000-4000-8000-00000000c0c0#LRWCD;", -5},
    {"the signer's own entry denies it", client + "#LRWXD;00000000-0000-0000-0000-000000000000#LRWCD;", -5},
  };
  for (const auto& r : refused)
  {
    RightsText() = r.rights;
    Answer* answer = AskLogics("Commit", body);
    EXPECT_EQ(answer->Code(), r.code) << r.what;
    EXPECT_EQ(DataText(answer), "Permission denied!") << r.what;
    EXPECT_EQ(ConstantOf(kApp1, 1), 1.0) << r.what;
  }

  // A request that did not arrive decrypted is not served at all.
  RightsText() = "00000000-0000-0000-0000-000000000000#LRWCD;";
  // The rights now allow everyone to configure, so the missing encryption alone can stop this
  // request. The session still connects, but the answer carries no data, not even "Permission
  // denied!".
  Client plain;
  plain.session = m_Stacks.Connect(m_Now, "Logics", false);
  ASSERT_NE(plain.session, nullptr);
  json_t* request = Parse(body);
  Answer* answer = m_Stacks.Ask(&plain, m_Now, "Commit", ComMessage_Type_Request, request);
  json_decref(request);
  EXPECT_EQ(answer->Data(), nullptr);
  EXPECT_EQ(ConstantOf(kApp1, 1), 1.0);

  // The signer's own entry is enough.
  RightsText() = client + "#LRWCD;";
  EXPECT_EQ(AskLogics("Commit", body)->Code(), 0);
  EXPECT_EQ(ConstantOf(kApp1, 1), 2.0);
}

} // namespace
