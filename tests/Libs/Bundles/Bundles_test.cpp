// The bundle store: the folder's bundles at start, the master key it needs, the uploads' install
// step with its codes (an update verified in staging before it replaces the old bundle), and the
// "STRING(Bundles)" session over real wCom stacks with the rights its changing methods need.
#include "tests/Libs/Bundles/BundlesFixture.h"

#include "Libs/fish/Client/fishClientFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace bundlestest;

namespace
{

class BundlesStoreTest : public BundlesTest
{
protected:
  // An upload whose download has completed with these bytes, installed by the upload step.
  BundleUpload* Upload(const std::string& url, const std::string& bytes, const char* target = nullptr)
  {
    json_t* reply = nullptr;
    EXPECT_EQ(BundleUpload_Start(url.c_str(), 0, target, &reply), 0);
    EXPECT_EQ(Text(reply, "state"), "working");
    json_decref(reply);
    BundleUpload* upload = BundleUpload_FindByURL(url.c_str());
    EXPECT_NE(upload, nullptr);
    if (upload == nullptr || upload->transfer == nullptr)
      return upload;
    WriteFile(PathOf(upload->stagingPath), bytes);
    upload->transfer->state = fishClientFile_State_Received;
    Bundles_UploadWork(nullptr, m_Now);
    return upload;
  }

  static std::vector<std::string> ListedIDs(const Answer* answer)
  {
    std::vector<std::string> ids;
    size_t index;
    json_t* item;
    json_array_foreach(Data(answer), index, item)
      ids.push_back(Text(item, "id"));
    return ids;
  }
};

std::string Named(const char* id)
{
  Recipe recipe;
  recipe.uuid = id;
  return TestKeys().Bundle(recipe);
}

} // namespace

TEST_F(BundlesStoreTest, StartInstallsTheFolderBundlesAndLeavesFailingFilesOnDisk)
{
  Put("pump.BUNDLE", PumpRecipe());
  Recipe broken = PumpRecipe(kOther);
  broken.keySigner = &TestKeys().stranger;
  Put("broken.bundle", broken);
  Put("notes.zip", PumpRecipe(kOther));
  std::filesystem::create_directories(PathOf("bundles/dir.bundle"));
  Start();
  EXPECT_EQ(g_Bundles->bundles.count, 1u);
  EXPECT_NE(Bundles_FindByID(kBundle), nullptr);
  EXPECT_TRUE(HasLogic(kPump));
  EXPECT_TRUE(std::filesystem::exists(PathOf("bundles/broken.bundle")));
  EXPECT_TRUE(Logged(VLOG_LEVEL_DBG, "Bundles_ScanFolder(\"bundles\"): processed 1 .bundle file(s)"));
  ASSERT_NE(g_Bundles_UploadTask, nullptr);
  EXPECT_STREQ(g_Bundles_UploadTask->name.data, "Bundles/uploads");
}

TEST_F(BundlesStoreTest, WithoutTheMasterKeyNothingInstallsAndEveryUploadFails)
{
  Put("pump.bundle", PumpRecipe());
  g_Bundles_MasterUUID = ComPublicKey_GetMasterUUID; // names no key
  Start();
  EXPECT_EQ(g_Bundles->bundles.count, 0u);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "Master public key (00000000-0000-0000-0000-000000000000) unavailable "
                                     "(result=0) — .bundle ingest disabled this boot"));
  BundleUpload* upload = Upload("https://files.test/a", TestKeys().Bundle(PumpRecipe()));
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->state, BundleUpload_State_Failed);
  EXPECT_EQ(upload->code, -20);
  Answer* list = AskBundles("list");
  EXPECT_EQ(Code(list), 0);
  EXPECT_EQ(json_array_size(Data(list)), 0u);
}

// The install step's codes; a failure before the move keeps the staged file, a moved file that
// fails verification is deleted.
TEST_F(BundlesStoreTest, UploadsInstallOrFailWithTheirCodes)
{
  Start();
  BundleUpload* created = Upload("https://files.test/pump", TestKeys().Bundle(PumpRecipe()));
  ASSERT_EQ(created->state, BundleUpload_State_Ready);
  EXPECT_STREQ(created->id, kBundle);
  EXPECT_STREQ(created->name, "Pump room");
  EXPECT_EQ(created->transfer, nullptr);
  EXPECT_TRUE(std::filesystem::exists(PathOf(std::string("bundles/") + kBundle + ".bundle")));
  EXPECT_TRUE(HasLogic(kPump));

  Recipe stranger = PumpRecipe(kOther);
  stranger.keySigner = &TestKeys().stranger;
  Recipe badID = PumpRecipe();
  badID.uuid = "../../../tmp/evil";
  struct
  {
    const char* what;
    std::string bytes;
    const char* target;
    int32_t code;
    bool stagedStays;
  } cases[] = {
    {"no archive", "not a zip", nullptr, -21, true},
    {"uuid that is no uuid", TestKeys().Bundle(badID), nullptr, -21, true},
    {"update to another uuid", Named(kOther), kBundle, -22, true},
    {"update of a bundle not installed", Named(kOther), kOther, -23, true},
    {"create of an installed uuid", TestKeys().Bundle(PumpRecipe()), nullptr, -24, true},
    {"create that fails verification", TestKeys().Bundle(stranger), nullptr, -9, false},
  };
  int n = 0;
  for (const auto& c : cases)
  {
    BundleUpload* upload = Upload("https://files.test/case" + std::to_string(n++), c.bytes, c.target);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->state, BundleUpload_State_Failed) << c.what;
    EXPECT_EQ(upload->code, c.code) << c.what;
    EXPECT_EQ(std::filesystem::exists(PathOf(upload->stagingPath)), c.stagedStays) << c.what;
    // The failed upload still answers for its URL, but its download leaves the client's queue.
    EXPECT_EQ(upload->transfer, nullptr) << c.what;
    EXPECT_EQ(fishClient_GetFile(upload->stagingPath, nullptr), 1) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(PathOf(std::string("bundles/") + kOther + ".bundle")));
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil.bundle"));
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, std::string("update: new bundle uuid ") + kOther + " does not match target " +
                                         kBundle));
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, std::string("create: bundle uuid ") + kBundle + " already installed"));
  // The old bundle is untouched by all of it.
  EXPECT_EQ(g_Bundles->bundles.count, 1u);
  EXPECT_TRUE(HasLogic(kPump));
}

// The new bundle is verified in staging; the old one goes only once the new one has passed.
TEST_F(BundlesStoreTest, AnUpdateReplacesTheOldBundleOnlyWhenTheNewOnePasses)
{
  Put("pump.bundle", PumpRecipe());
  Start();
  ASSERT_TRUE(HasLogic(kPump));

  Recipe forged = PumpRecipe();
  forged.version = "9.9.9";
  forged.afterSigning = [](std::string& text) { text[text.find("Runs")] = 'X'; };
  BundleUpload* failed = Upload("https://files.test/forged", TestKeys().Bundle(forged), kBundle);
  EXPECT_EQ(failed->state, BundleUpload_State_Failed);
  EXPECT_EQ(failed->code, -10);
  Bundle* old = Bundles_FindByID(kBundle);
  ASSERT_NE(old, nullptr);
  EXPECT_STREQ(old->version, "1.2.0");
  EXPECT_TRUE(HasLogic(kPump));
  EXPECT_TRUE(std::filesystem::exists(PathOf("bundles/pump.bundle")));

  Recipe next = PumpRecipe();
  next.version = "2.0.0";
  next.members[0] = {"apps/fan.logic", LogicText(kFan, "Fan")};
  BundleUpload* updated = Upload("https://files.test/next", TestKeys().Bundle(next), kBundle);
  ASSERT_EQ(updated->state, BundleUpload_State_Ready);
  EXPECT_STREQ(updated->version, "2.0.0");
  EXPECT_FALSE(HasLogic(kPump));
  EXPECT_TRUE(HasLogic(kFan));
  EXPECT_FALSE(std::filesystem::exists(PathOf("bundles/pump.bundle")));
  ASSERT_NE(Bundles_FindByID(kBundle), nullptr);
  EXPECT_STREQ(Bundles_FindByID(kBundle)->path, (std::string("bundles/") + kBundle + ".bundle").c_str());
  EXPECT_EQ(g_Bundles->bundles.count, 1u);
}

TEST_F(BundlesStoreTest, TheSessionAnswersEachMethodWithItsTexts)
{
  Start();
  struct
  {
    const char* method;
    const char* body;
    int64_t code;
    const char* text;
  } errors[] = {
    {"create", "{}", -1, "Missing url"},
    {"create", R"({"url":""})", -1, "Missing url"},
    {"update", R"({"url":"https://x/y"})", -1, "Missing id or url"},
    {"read", "{}", -1, "Missing id"},
    {"read", R"({"id":"nope"})", -1, "Bundle not found"},
    {"delete", R"({"id":"nope"})", -1, "Bundle not found"},
    {"getIcon", "{}", -1, "Missing id"},
    {"getBundle", R"({"id":"nope"})", -1, "Bundle not found"},
    {"setOrder", R"({"order":{}})", -1, "Missing or invalid order array"},
  };
  for (const auto& e : errors)
  {
    Answer* answer = AskBundles(e.method, e.body);
    EXPECT_EQ(Code(answer), e.code) << e.method << " " << e.body;
    EXPECT_STREQ(json_string_value(Data(answer)), e.text) << e.method << " " << e.body;
  }
  // An unknown method gives 0 without data: the session sends no answer.
  json_t* empty = json_object();
  Answer* unknown = m_Stacks.Ask(&m_Bundles, m_Now, "frobnicate", ComMessage_Type_Request, empty);
  json_decref(empty);
  EXPECT_EQ(unknown->responses, 0);

  // A URL that an earlier upload used answers that upload's status, even a failed one.
  json_t* reply = nullptr;
  ASSERT_EQ(BundleUpload_Start("https://files.test/lost", 0, nullptr, &reply), 0);
  json_decref(reply);
  BundleUpload_FindByURL("https://files.test/lost")->transfer->state = fishClientFile_State_Error;
  Bundles_UploadWork(nullptr, m_Now);
  Answer* again = AskBundles("create", R"({"url":"https://files.test/lost","size":10})");
  EXPECT_EQ(Code(again), 0);
  EXPECT_EQ(Text(Data(again), "state"), "failed");
  EXPECT_EQ(json_integer_value(json_object_get(Data(again), "code")), fishClientFile_State_Error);
}

TEST_F(BundlesStoreTest, ListKeepsTheOrderFileAndSetOrderWritesIt)
{
  const char* a = "aaaaaaaa-0000-4000-8000-00000000000a";
  const char* b = "bbbbbbbb-0000-4000-8000-00000000000b";
  const char* c = "cccccccc-0000-4000-8000-00000000000c";
  Start();
  ComPublicKey* master = nullptr;
  ASSERT_EQ(Bundles_LoadMasterKey(&master), 0);
  for (const char* id : {a, b, c})
  {
    std::filesystem::create_directories(PathOf("bundles"));
    WriteFile(PathOf(std::string("bundles/") + id + ".bundle"), Named(id));
    ASSERT_EQ(Bundles_ProcessFile((std::string("bundles/") + id + ".bundle").c_str(), master, nullptr), 0);
  }
  ComPublicKey_DisposePtr(&master);
  WriteFileText("bundles/_order.json", std::string("[\"") + b + "\", \"x\", 3, \"" + a + "\", \"" + b + "\"]");
  EXPECT_EQ(ListedIDs(AskBundles("list")), (std::vector<std::string>{b, a, c}));

  Answer* set = AskBundles("setOrder", std::string("{\"order\":[\"") + c + "\",\"" + a + "\"]}");
  EXPECT_EQ(Code(set), 0);
  EXPECT_TRUE(json_is_true(json_object_get(Data(set), "ok")));
  EXPECT_EQ(ReadFileText("bundles/_order.json"), std::string("[\n\t\t\"") + c + "\",\n\t\t\"" + a + "\"\n]");
  EXPECT_EQ(ListedIDs(AskBundles("list")), (std::vector<std::string>{c, a, b}));
}

TEST_F(BundlesStoreTest, ReadDeleteAndTheIconOfABundle)
{
  Recipe recipe = PumpRecipe();
  Put("pump.bundle", recipe);
  Recipe unlisted = PumpRecipe(kOther);
  unlisted.members = {{"apps/fan.logic", LogicText(kFan)}, {"icon.svg", "<svg/>"}};
  unlisted.unlisted = {"icon.svg"};
  Put("fan.bundle", unlisted);
  Start();

  Answer* read = AskBundles("read", std::string("{\"id\":\"") + kBundle + "\"}");
  EXPECT_EQ(Code(read), 0);
  EXPECT_EQ(Text(Data(read), "path"), "bundles/pump.bundle");
  EXPECT_EQ(Text(Data(read), "version"), "1.2.0");

  Answer* noIcon = AskBundles("getIcon", std::string("{\"id\":\"") + kOther + "\"}");
  EXPECT_EQ(Code(noIcon), 0);
  EXPECT_EQ(Text(Data(noIcon), "state"), "failed");
  EXPECT_EQ(json_integer_value(json_object_get(Data(noIcon), "code")), -6);

  // The icon is checked and extracted into the staging folder, and its transfer is opened and kept.
  Answer* icon = AskBundles("getIcon", std::string("{\"id\":\"") + kBundle + "\"}");
  EXPECT_EQ(Code(icon), 0);
  EXPECT_EQ(Text(Data(icon), "state"), "working") << json_dumps(Data(icon), 0);
  std::string iconPath = std::string("bundles/.staging/") + kBundle + ".svg";
  EXPECT_EQ(ReadFileText(iconPath), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  Bundle* bundle = Bundles_FindByID(kBundle);
  ASSERT_NE(bundle->iconTransfer, nullptr);
  fishClientFile* transfer = bundle->iconTransfer;
  AskBundles("getIcon", std::string("{\"id\":\"") + kBundle + "\"}");
  EXPECT_EQ(Bundles_FindByID(kBundle)->iconTransfer, transfer);

  // Delete takes the applications (their LOGIC devices), the pages, the icon and the file.
  ASSERT_TRUE(HasLogic(kPump));
  ASSERT_NE(OledService_FindPageById("main"), nullptr);
  Answer* deleted = AskBundles("delete", std::string("{\"id\":\"") + kBundle + "\"}");
  EXPECT_EQ(Code(deleted), 0);
  EXPECT_EQ(Text(Data(deleted), "id"), kBundle);
  EXPECT_FALSE(HasLogic(kPump));
  EXPECT_EQ(OledService_FindPageById("main"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(PathOf("bundles/pump.bundle")));
  EXPECT_FALSE(std::filesystem::exists(PathOf(iconPath)));
  EXPECT_EQ(Bundles_FindByID(kBundle), nullptr);
  EXPECT_TRUE(HasLogic(kFan));
}

// The changing methods need the sender's right; reading needs none beyond the session's.
TEST_F(BundlesStoreTest, ChangingMethodsNeedTheSendersRight)
{
  Put("pump.bundle", PumpRecipe());
  Start();
  RightsText() = "00000000-0000-0000-0000-000000000000#LRXXX;";
  const std::string id = std::string("{\"id\":\"") + kBundle + "\"";
  struct
  {
    const char* method;
    std::string body;
  } refused[] = {
    {"create", R"({"url":"https://files.test/x"})"},
    {"update", id + R"(,"url":"https://files.test/y"})"},
    {"delete", id + "}"},
    {"setOrder", R"({"order":[]})"},
  };
  for (const auto& r : refused)
  {
    Answer* answer = AskBundles(r.method, r.body);
    EXPECT_EQ(Code(answer), -1) << r.method;
    EXPECT_STREQ(json_string_value(Data(answer)), "Permission denied") << r.method;
  }
  EXPECT_EQ(g_Bundles->uploads.count, 0u);
  EXPECT_NE(Bundles_FindByID(kBundle), nullptr);
  EXPECT_FALSE(std::filesystem::exists(PathOf("bundles/_order.json")));
  EXPECT_EQ(Code(AskBundles("read", id + "}")), 0);
  EXPECT_EQ(json_array_size(Data(AskBundles("list"))), 1u);

  // Each right on its own opens its method.
  RightsText() = "00000000-0000-0000-0000-000000000000#LRXXD;";
  EXPECT_EQ(Code(AskBundles("delete", id + "}")), 0);
  RightsText() = "00000000-0000-0000-0000-000000000000#LRWXX;";
  EXPECT_EQ(Code(AskBundles("setOrder", R"({"order":[]})")), 0);
  EXPECT_STREQ(json_string_value(Data(AskBundles("create", R"({"url":"https://files.test/x"})"))),
               "Permission denied");
}
