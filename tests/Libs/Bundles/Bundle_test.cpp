// Verification and installation of one bundle file: the chain of checks with its result codes, the
// members that are skipped on their own, and the page points that name a logic by its file.
#include "tests/Libs/Bundles/BundlesFixture.h"

#include "Libs/Veritane/Display/Display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace bundlestest;

namespace
{

class BundleTest : public BundlesTest
{
protected:
  void SetUp() override
  {
    BundlesTest::SetUp();
    Start();
    ASSERT_EQ(Bundles_LoadMasterKey(&m_Master), 0);
  }
  void TearDown() override
  {
    ComPublicKey_DisposePtr(&m_Master);
    BundlesTest::TearDown();
  }

  int32_t Process(const std::string& path, Bundle** out = nullptr)
  {
    return Bundles_ProcessFile(path.c_str(), m_Master, out);
  }

  static json_t* PageDocument(const char* bundle, const char* page)
  {
    for (LinkedListNode* node = g_OledService->pages.first; node != nullptr; node = node->next)
    {
      OledService_Page* p = (OledService_Page*)node->value;
      if (strcmp(p->bundleId, bundle) == 0 && strcmp(p->pageId, page) == 0)
        return p->document;
    }
    return nullptr;
  }

  static std::string PointOf(json_t* page, size_t index)
  {
    return Text(json_array_get(json_object_get(page, "elements"), index), "point");
  }

  ComPublicKey* m_Master = nullptr;
};

std::string FontBytes()
{
  return std::string((const char*)Monospaced_plain_8, sizeof Monospaced_plain_8);
}

} // namespace

TEST_F(BundleTest, ASignedBundleInstallsItsLogicPagesAndFontAndReportsItsManifest)
{
  Recipe recipe = PumpRecipe();
  recipe.members.push_back({"fonts/Small.font", FontBytes()});
  Bundle* bundle = nullptr;
  ASSERT_EQ(Process(Put("pump.bundle", recipe), &bundle), 0);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(Bundles_FindByID(kBundle), bundle);
  EXPECT_STREQ(bundle->path, "bundles/pump.bundle");

  // The logic application is a LOGIC device of its id; the bundle remembers it.
  EXPECT_TRUE(HasLogic(kPump));
  ASSERT_EQ(bundle->logicIDs.count, 1u);
  EXPECT_STREQ((const char*)bundle->logicIDs.first->value, kPump);
  // The page names the application's point by its id; the font goes by its asset name.
  json_t* page = PageDocument(kBundle, "main");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(PointOf(page, 0), std::string(kPump) + ".Speed");
  ASSERT_EQ(g_OledService->fonts.count, 1u);
  EXPECT_STREQ(((OledService_Font*)g_OledService->fonts.first->value)->name, "Small");

  json_t* summary = Bundle_ToSummaryJSON(bundle);
  char* text = json_dumps(summary, JSON_SORT_KEYS | JSON_COMPACT);
  EXPECT_STREQ(text, "{\"author\":\"Tests\",\"autostart\":true,\"description\":\"Runs the pumps\",\"entry\":\"\","
                     "\"id\":\"b0b0b0b0-1111-4222-8333-000000000001\",\"name\":\"Pump room\",\"version\":\"1.2.0\"}");
  free(text);
  json_decref(summary);
}

// Each link of the chain that fails ends the processing with its own code and installs nothing.
TEST_F(BundleTest, EveryBrokenLinkOfTheChainHasItsCodeAndInstallsNothing)
{
  struct Case
  {
    const char* what;
    std::function<std::string()> bytes;
    int32_t want;
    const char* message;
  } cases[] = {
    {"not an archive", [] { return std::string("PK\x03\x04 this is no archive"); }, -2,
     "mz_zip_reader_init_file failed"},
    {"no key record",
     [] { return Zip({{"manifest.json", "{}"}, {"signature.bin", "x"}}); },
     -3, "missing publickey.cpk"},
    {"no manifest", [] { return Zip({{"publickey.cpk", PublisherRecord(&TestKeys().publisher, &TestKeys().master)}}); },
     -4, "missing manifest.json"},
    {"no signature",
     [] {
       return Zip({{"PublicKey.CPK", PublisherRecord(&TestKeys().publisher, &TestKeys().master)},
                   {"manifest.json", "{}"}});
     },
     -5, "missing signature.bin"},
    {"key record malformed",
     [] { return Zip({{"publickey.cpk", "\x02\x00\x10garbage"}, {"manifest.json", "{}"}, {"signature.bin", "x"}}); },
     -7, "ComPublicKey_FromBytes failed: "},
    {"publisher unsigned",
     [] {
       Recipe s = PumpRecipe();
       s.unsignedPublisher = true;
       return TestKeys().Bundle(s);
     },
     -8, "publisher key is not signed by the VoroSystem master key"},
    {"publisher signed by another key",
     [] {
       Recipe s = PumpRecipe();
       s.keySigner = &TestKeys().stranger;
       return TestKeys().Bundle(s);
     },
     -9, "publisher key failed verification against VoroSystem master key"},
    {"one byte of the manifest changed",
     [] {
       Recipe s = PumpRecipe();
       s.afterSigning = [](std::string& text) { text[text.find("1.2.0")] = '7'; };
       return TestKeys().Bundle(s);
     },
     -10, "manifest.json signature verification failed"},
    {"manifest no JSON",
     [] {
       Recipe s = PumpRecipe();
       s.manifestOverride = "{\"uuid\": ";
       return TestKeys().Bundle(s);
     },
     -11, "manifest.json parse failed at line 1: "},
    {"manifest without files",
     [] {
       Recipe s = PumpRecipe();
       s.manifestOverride = std::string("{\"uuid\":\"") + kBundle + "\",\"files\":{}}";
       return TestKeys().Bundle(s);
     },
     -12, "manifest.json missing files[]"},
    {"manifest without uuid",
     [] {
       Recipe s = PumpRecipe();
       s.uuid = "";
       return TestKeys().Bundle(s);
     },
     -14, "manifest missing required uuid"},
    {"uuid that would steer a path",
     [] {
       Recipe s = PumpRecipe();
       s.uuid = "../../certs/x";
       return TestKeys().Bundle(s);
     },
     -14, "manifest uuid \"../../certs/x\" is no uuid"},
  };
  for (const Case& c : cases)
  {
    FilesLoggedLines().clear();
    WriteFile(PathOf("bundles/case.bundle"), c.bytes());
    Bundle* bundle = reinterpret_cast<Bundle*>(1);
    EXPECT_EQ(Process("bundles/case.bundle", &bundle), c.want) << c.what;
    EXPECT_EQ(bundle, nullptr) << c.what;
    EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, std::string("bundle \"bundles/case.bundle\": ") + c.message)) << c.what;
    EXPECT_EQ(g_Bundles->bundles.count, 0u) << c.what;
    EXPECT_FALSE(HasLogic(kPump)) << c.what;
    EXPECT_EQ(g_OledService->pages.count, 0u) << c.what;
  }
  EXPECT_EQ(Bundles_ProcessFile("bundles/case.bundle", nullptr, nullptr), -1);
}

TEST_F(BundleTest, TheSameBundleTwiceFailsTheSecondTimeAndChangesNothing)
{
  ASSERT_EQ(Process(Put("a.bundle", PumpRecipe())), 0);
  Bundle* first = Bundles_FindByID(kBundle);
  EXPECT_EQ(Process(Put("b.bundle", PumpRecipe())), -15);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, std::string("bundle \"bundles/b.bundle\": id ") + kBundle + " already installed"));
  EXPECT_EQ(g_Bundles->bundles.count, 1u);
  EXPECT_EQ(Bundles_FindByID(kBundle), first);
  EXPECT_STREQ(first->path, "bundles/a.bundle");
  EXPECT_TRUE(HasLogic(kPump));
  EXPECT_EQ(g_OledService->pages.count, 1u);
}

// A member that fails its own checks is skipped; the bundle installs with the rest.
TEST_F(BundleTest, MembersThatFailTheirChecksAreSkippedAndTheBundleStillInstalls)
{
  Recipe recipe = PumpRecipe();
  recipe.members.push_back({"apps/fan.logic", LogicText(kFan, "Fan")});
  recipe.members.push_back({"apps/extra.logic", LogicText("c1c1c1c1-aaaa-4bbb-8ccc-000000000003")});
  recipe.members.push_back({"apps/noid.logic", "{\"version\":3,\"block\":[]}"});
  recipe.members.push_back({"pages/broken.oled", "{not json"});
  recipe.members.push_back({"notes/readme.txt", "not listed, not needed"});
  recipe.unlisted = {"apps/extra.logic", "icon.svg", "notes/readme.txt"};
  recipe.upperCaseDigests = true;
  // One byte of the fan's document changes after the manifest was made.
  recipe.afterListing = [](std::vector<Member>& members) {
    for (Member& m : members)
      if (m.name == "apps/fan.logic")
        m.bytes[m.bytes.find("Fan")] = 'P';
  };
  Bundle* bundle = nullptr;
  ASSERT_EQ(Process(Put("pump.bundle", recipe), &bundle), 0);
  // Upper-case digests match; the changed, the unlisted and the id-less logic are not installed.
  EXPECT_TRUE(HasLogic(kPump));
  EXPECT_FALSE(HasLogic(kFan));
  EXPECT_FALSE(HasLogic("c1c1c1c1-aaaa-4bbb-8ccc-000000000003"));
  EXPECT_EQ(bundle->logicIDs.count, 1u);
  const std::string at = "bundle \"bundles/pump.bundle\": ";
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, at + "sha256 mismatch for \"apps/fan.logic\" (expected "));
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, at + ".logic file \"apps/extra.logic\" not listed in manifest"));
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, at + "logic \"apps/noid.logic\" missing required id"));
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, at + "failed to parse \"pages/broken.oled\" as JSON at line 1: "));
  EXPECT_FALSE(Logged(VLOG_LEVEL_ERR, "readme.txt"));
  EXPECT_FALSE(Logged(VLOG_LEVEL_ERR, "icon.svg"));
  EXPECT_NE(PageDocument(kBundle, "main"), nullptr);
}

TEST_F(BundleTest, PagePointsNameALogicByItsFileAndTheLongestNameWins)
{
  const char* ab = "c1c1c1c1-aaaa-4bbb-8ccc-0000000000ab";
  Recipe recipe;
  recipe.uuid = kBundle;
  recipe.members = {
    // The page comes first: it may name logics that come later in the archive.
    {"pages/p.oled", std::string(R"({"id":"p","elements":[{"point":"pump.Speed"},{"point":")") + kFan +
                       R"(.Speed"},{"point":"other.Speed"},{"point":"a.b.x"},{"point":"a.x"},{"point":"pump."},)"
                       R"("not an object",{"point":7}]})"},
    {"apps/pump.logic", LogicText(kPump, "Pump")},
    {"a.logic", LogicText(kFan)},
    {"more/a.b.logic", LogicText(ab, "AB")},
  };
  ASSERT_EQ(Process(Put("p.bundle", recipe)), 0);
  json_t* page = PageDocument(kBundle, "p");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(PointOf(page, 0), std::string(kPump) + ".Speed");
  EXPECT_EQ(PointOf(page, 1), std::string(kFan) + ".Speed"); // already an address
  EXPECT_EQ(PointOf(page, 2), "other.Speed");
  EXPECT_EQ(PointOf(page, 3), std::string(ab) + ".x");
  EXPECT_EQ(PointOf(page, 4), std::string(kFan) + ".x");
  EXPECT_EQ(PointOf(page, 5), "pump."); // nothing after the dot
  EXPECT_TRUE(Logged(VLOG_LEVEL_WRN, std::string("bundle ") + kBundle +
                                         ": .oled point 'other.Speed' — no .logic named matching its prefix in this "
                                         "bundle; value will render placeholder"));
  // A logic without a name is named by its file.
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kFan, &device), 0);
  EXPECT_EQ(Text(device->document, "name"), "a");
}

TEST(BundleHelpers, NamesDigestsAndManifestLookups)
{
  struct
  {
    const char* path;
    size_t capacity;
    int32_t want;
    const char* name;
  } assets[] = {
    {"apps/pump.logic", 256, 1, "pump"}, {"a.b.logic", 256, 1, "a.b"},   {"pump", 256, 1, "pump"},
    {"apps/.logic", 256, 0, ""},         {"apps/", 256, 0, ""},          {"longname.font", 5, 1, "long"},
    {"x.font", 0, 0, nullptr},
  };
  for (const auto& c : assets)
  {
    char out[256] = "unchanged";
    EXPECT_EQ(Bundles_AssetNameFromPath(c.path, out, c.capacity), c.want) << c.path;
    if (c.name != nullptr)
    {
      EXPECT_STREQ(out, c.name) << c.path;
    }
  }
  EXPECT_EQ(Bundles_AssetNameFromPath(nullptr, nullptr, 4), 0);

  EXPECT_EQ(Bundles_EndsWithCI("apps/Pump.LOGIC", ".logic"), 1);
  EXPECT_EQ(Bundles_EndsWithCI("logic", ".logic"), 0);
  EXPECT_EQ(Bundles_EndsWithCI(nullptr, ".logic"), 0);

  char hex[65];
  EXPECT_EQ(Bundles_Sha256Hex((const uint8_t*)"abc", 3, hex), 0);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  json_t* files = json_loads(R"([{"path":"a"},{"path":"b","sha256":"1"},{"path":"b","sha256":"2"}])", 0, nullptr);
  EXPECT_STREQ(Bundles_LookupManifestHash(files, "b"), "1");
  EXPECT_EQ(Bundles_LookupManifestHash(files, "a"), nullptr);
  EXPECT_EQ(Bundles_LookupManifestHash(files, "B"), nullptr);
  EXPECT_EQ(Bundles_LookupManifestHash(json_object_get(files, "x"), "b"), nullptr);
  json_decref(files);
}
