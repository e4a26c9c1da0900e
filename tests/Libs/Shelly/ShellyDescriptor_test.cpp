// The Shelly catalogue: every built-in descriptor is sound and reachable from its own identity, the
// counts per generation and profile, identification from "/shelly" answers of each generation,
// matching with its scores and profiles, set paths filled (and refused) from point values, and values
// taken out of real-looking status replies.
#include "Libs/Shelly/ShellyDescriptor.h"

#include "Libs/ComValue.h"
#include "tests/Libs/FilesLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace
{

// Gives each test a freshly loaded built-in catalogue and drops it afterwards. Descriptors handed
// out by ShellyDescriptor_GetDevices and ShellyDescriptor_Match belong to that catalogue, so the
// tests use them without releasing them and must not keep them beyond TearDown.
class ShellyCatalogue : public ::testing::Test
{
protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a catalogue
  // that did not load. TearDown is still called in that case.
  void SetUp() override { ASSERT_EQ(ShellyDescriptor_Load(), 0); }
  void TearDown() override { ShellyDescriptor_Dispose(); }
};

// Builds the identity a device would have reported, without going through JSON. Mind the order of
// the optional arguments: profile comes before app, so an app alone is passed as Identity(2, "",
// model, "", "Plus1PM").
ShellyIdentity Identity(int32_t gen, const char* type, const char* model, const char* profile = "", const char* app = "")
{
  ShellyIdentity identity;
  // Clears the members that are not filled below, such as mac and auth, so that they never hold
  // stack leftovers. The snprintf calls then cut each text to its member and terminate it.
  memset(&identity, 0, sizeof identity);
  identity.gen = gen;
  snprintf(identity.type, sizeof identity.type, "%s", type);
  snprintf(identity.app, sizeof identity.app, "%s", app);
  snprintf(identity.model, sizeof identity.model, "%s", model);
  snprintf(identity.profile, sizeof identity.profile, "%s", profile);
  return identity;
}

// Joins the point names with commas in catalogue order, for example "relay0,power0", so one string
// comparison checks the names, their number and their order together. Each point must have a
// string "name", because the result is appended without a null check.
std::string PointNames(json_t* descriptor)
{
  std::string names;
  size_t index;
  json_t* point;
  json_array_foreach(json_object_get(descriptor, "points"), index, point)
  {
    if (!names.empty())
      names += ",";
    names += json_string_value(json_object_get(point, "name"));
  }
  return names;
}

// Sets the text directly instead of writing it as "STRING(...)" and parsing it, so control
// characters, brackets and separators in the test texts do not have to pass through the text
// form's syntax.
ComValue Text(const std::string& text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetString(&value, text.c_str(), 1);
  return value;
}

// Reads a value from its text form, such as "UI8(75)", which keeps type and content together in
// the tables. ComValue_Parse reports success with a positive number; a typing error in a table
// shows up as a failure naming the text.
ComValue Parsed(const char* text)
{
  ComValue value;
  EXPECT_GT(ComValue_Parse(text, &value), 0) << text;
  return value;
}

ComValue Bool(bool truth)
{
  return Parsed(truth ? "BOOL(true)" : "BOOL(false)");
}

// Exact sameness (the value's text form rounds numbers).
::testing::AssertionResult Same(const ComValue& got, const ComValue& want)
{
  // The types must agree before the contents are looked at, so UI8(1) and BOOL(true) are different
  // although both are 1 as integers. Types other than text, float and double are compared as
  // 64-bit integers.
  bool same = got.type == want.type;
  if (same && got.type == ComValue_Type_STRING)
    same = strcmp(got.value.text, want.value.text) == 0;
  else if (same && got.type == ComValue_Type_FLOAT)
    same = got.value.f32 == want.value.f32;
  else if (same && got.type == ComValue_Type_DOUBLE)
    same = got.value.f64 == want.value.f64;
  else if (same)
    same = ComValue_ToInt64(&got) == ComValue_ToInt64(&want);
  if (same)
    return ::testing::AssertionSuccess();
  // The first text is copied into a string before the second conversion, so the message stays
  // right even if both conversions were to use the same buffer.
  std::string text = ComValue_ToString_ex(&got);
  return ::testing::AssertionFailure() << "got " << text << ", want " << ComValue_ToString_ex(&want);
}

} // namespace

/* ------------------------------------------------------------- the catalogue */

TEST_F(ShellyCatalogue, HoldsAll147DescriptorsCountedPerGenerationAndProfile)
{
  json_t* devices = ShellyDescriptor_GetDevices();
  ASSERT_TRUE(json_is_array(devices));
  // The array is checked against the constant and the constant against the literal, so adding a
  // descriptor means updating both numbers as well as the group counts below.
  EXPECT_EQ(json_array_size(devices), ShellyDescriptor_CatalogueCount);
  EXPECT_EQ(ShellyDescriptor_CatalogueCount, 147u);

  // Keyed by generation and profile, with a missing profile counted under "". The wanted groups
  // add up to the total: 35 + 57 + 11 + 24 + 2 + 16 + 2 = 147. A descriptor moved to another group
  // keeps the total but fails here, and so does a group that is not listed.
  std::map<std::pair<int64_t, std::string>, int> counts;
  int64_t lastGen = 0;
  size_t index;
  json_t* descriptor;
  json_array_foreach(devices, index, descriptor)
  {
    json_t* match = json_object_get(descriptor, "match");
    int64_t gen = json_integer_value(json_object_get(match, "gen"));
    const char* profile = json_string_value(json_object_get(match, "profile"));
    counts[{gen, profile != nullptr ? profile : ""}]++;
    // Equal generations may follow each other, but a smaller one may not come after a larger one.
    // Starting lastGen at 0 lets the first entry pass.
    EXPECT_GE(gen, lastGen) << "generation 1 first, then 2, 3 and 4: " << index;
    lastGen = gen;
  }
  std::map<std::pair<int64_t, std::string>, int> want = {
    {{1, ""}, 35}, {{2, ""}, 57}, {{2, "cover"}, 11}, {{3, ""}, 24}, {{3, "cover"}, 2}, {{4, ""}, 16}, {{4, "cover"}, 2},
  };
  EXPECT_EQ(counts, want);
}

// Every descriptor must be well formed for the device that builds points from it, and must be the
// one its own identity selects: a duplicate or a shadowing entry would hide a model.
TEST_F(ShellyCatalogue, EveryDescriptorIsSoundAndSelectedByItsOwnIdentity)
{
  // The type numbers and poll intervals a built-in descriptor may use. A descriptor that needs
  // another one fails below until it is added to these sets.
  const std::set<int64_t> types = {1, 9, 10, 12};
  const std::set<int64_t> intervals = {2000, 3000, 5000, 10000, 30000, 60000};
  size_t index;
  json_t* descriptor;
  json_array_foreach(ShellyDescriptor_GetDevices(), index, descriptor)
  {
    SCOPED_TRACE(ShellyDescriptor_Name(descriptor));
    json_t* match = json_object_get(descriptor, "match");
    int64_t gen = json_integer_value(json_object_get(match, "gen"));
    // Generation 1 devices are told apart by "type", later ones by "model". The same choice
    // decides further down which member of the identity is filled.
    const char* key = gen == 1 ? "type" : "model";
    ASSERT_TRUE(json_is_string(json_object_get(match, key)));
    // A match object holds the generation, the key and at most a profile. The exact size catches a
    // stray criterion, such as a misspelt key, that would otherwise go unnoticed.
    EXPECT_EQ(json_object_size(match), json_object_get(match, "profile") != nullptr ? 3u : 2u);
    EXPECT_TRUE(json_is_string(json_object_get(descriptor, "name")));
    // rfind with position 0 can only find the text at the very start, so a result of 0 means
    // "begins with shelly_". The poll check below uses the same idiom.
    EXPECT_EQ(std::string(ShellyDescriptor_Image(descriptor)).rfind("shelly_", 0), 0u);

    json_t* points = json_object_get(descriptor, "points");
    ASSERT_TRUE(json_is_array(points));
    EXPECT_GE(json_array_size(points), 1u);
    EXPECT_LE(json_array_size(points), 12u);
    // Created anew for each descriptor: point names must be unique within one device, while names
    // like "relay0" are shared by many devices. insert().second is false for a name already
    // present.
    std::set<std::string> names;
    size_t p;
    json_t* point;
    json_array_foreach(points, p, point)
    {
      const char* name = json_string_value(json_object_get(point, "name"));
      ASSERT_NE(name, nullptr);
      EXPECT_TRUE(names.insert(name).second) << name;
      json_t* out = json_object_get(point, "out");
      json_t* in = json_object_get(point, "in");
      // A point may be write-only, like "cover0_cmd", or read-only, like "power0", but it has to
      // have at least one direction to be of use.
      EXPECT_TRUE(out != nullptr || in != nullptr) << name;
      if (out != nullptr)
      {
        EXPECT_EQ(types.count(json_integer_value(json_object_get(out, "type"))), 1u) << name;
        EXPECT_EQ(json_string_value(json_object_get(out, "set"))[0], '/') << name;
      }
      if (in != nullptr)
      {
        EXPECT_EQ(types.count(json_integer_value(json_object_get(in, "type"))), 1u) << name;
        EXPECT_EQ(intervals.count(json_integer_value(json_object_get(in, "interval"))), 1u) << name;
        std::string poll = json_string_value(json_object_get(in, "poll"));
        // Generation 1 points all poll the one "/status" reply and pick their value by path,
        // whereas later generations poll an RPC method below "/rpc/".
        EXPECT_TRUE(gen == 1 ? poll == "/status" : poll.rfind("/rpc/", 0) == 0) << name << " " << poll;
        EXPECT_TRUE(json_is_string(json_object_get(in, "path"))) << name;
      }
    }

    const char* profile = json_string_value(json_object_get(match, "profile"));
    // Rebuilds the identity from the match object alone: the code goes into type for generation 1
    // and into model otherwise, and the other member stays empty.
    ShellyIdentity identity = Identity((int32_t)gen, gen == 1 ? json_string_value(json_object_get(match, key)) : "",
                                       gen == 1 ? "" : json_string_value(json_object_get(match, key)),
                                       profile != nullptr ? profile : "");
    // Compares addresses, not contents, which works because the match returns the catalogue's own
    // object. If two entries had the same criteria, the earlier would be selected for both and the
    // check would fail for the later one.
    EXPECT_EQ(ShellyDescriptor_Match(&identity), descriptor);
  }
}

TEST_F(ShellyCatalogue, HoldsTheTwoFullRowsExactly)
{
  // The raw strings use the delimiter J because a name like "Shelly Plus 2PM (Cover)" contains a
  // bracket followed by a quote, which would end a plain raw string early.
  const char* rows[] = {
    R"J({"match": {"gen": 1, "type": "SHSW-PM"}, "name": "Shelly 1PM", "image": "shelly_1pm", "points": [{"name": "relay0", "out": {"type": 9, "set": "/relay/0?turn={on:off}"}, "in": {"type": 9, "poll": "/status", "path": "relays/0/ison", "interval": 2000}}, {"name": "power0", "in": {"type": 10, "poll": "/status", "path": "meters/0/power", "interval": 3000}}]})J",
    R"J({"match": {"gen": 2, "model": "SNSW-002P16EU", "profile": "cover"}, "name": "Shelly Plus 2PM (Cover)", "image": "shelly_plus2pm_cover", "points": [{"name": "cover0_cmd", "out": {"type": 12, "set": "/rpc/Cover.{value}?id=0"}}, {"name": "cover0_pos", "out": {"type": 1, "set": "/rpc/Cover.GoToPosition?id=0&pos={value}"}, "in": {"type": 1, "poll": "/rpc/Cover.GetStatus?id=0", "path": "current_pos", "interval": 2000}}, {"name": "cover0_state", "in": {"type": 12, "poll": "/rpc/Cover.GetStatus?id=0", "path": "state", "interval": 2000}}, {"name": "cover0_power", "in": {"type": 10, "poll": "/rpc/Cover.GetStatus?id=0", "path": "apower", "interval": 3000}}]})J",
  };
  for (const char* row : rows)
  {
    json_t* want = json_loads(row, 0, nullptr);
    ASSERT_NE(want, nullptr);
    // Starts with the generation 1 identity of the first row and replaces it when the wanted row
    // is keyed by "model". A further row would need its own identity here.
    ShellyIdentity identity = Identity(1, "SHSW-PM", "");
    if (json_object_get(json_object_get(want, "match"), "model") != nullptr)
      identity = Identity(2, "", "SNSW-002P16EU", "cover");
    // json_equal compares the whole tree. The order of members in an object does not matter, but
    // the order of the points does, and so does integer against real.
    EXPECT_TRUE(json_equal(ShellyDescriptor_Match(&identity), want)) << row;
    // json_loads returned a reference owned by the test, so it is released here; the matched
    // descriptor stays with the catalogue.
    json_decref(want);
  }
}

// The return code tells the two failures apart: -1 for text that cannot be parsed, including a
// null pointer, and -2 for valid JSON whose "devices" is missing or is not an array, such as an
// object.
TEST(ShellyCatalogueLoad, BadCataloguesAreRefusedAndLeaveNothingLoaded)
{
  FilesLogCapture_Install();
  struct
  {
    const char* text;
    int32_t want;
    const char* logged;
  } const cases[] = {
    {"{\"version\": 1, \"devices\": [", -1, "Failed to parse catalog"},
    {nullptr, -1, "Failed to parse catalog"},
    {"{\"version\": 1}", -2, "Catalog has no 'devices' array"},
    {"{\"version\": 1, \"devices\": {}}", -2, "Catalog has no 'devices' array"},
  };
  ShellyIdentity identity = Identity(1, "SHSW-1", "");
  for (const auto& c : cases)
  {
    // Each round first loads the good catalogue, so the null results below show that a failed load
    // drops what was loaded before, not merely that there was nothing to find.
    ASSERT_EQ(ShellyDescriptor_Load(), 0);
    // Emptied after the good load, so that the first captured line below is the one written by the
    // failed load.
    FilesLoggedLines().clear();
    EXPECT_EQ(ShellyDescriptor_LoadString(c.text), c.want);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.logged)) << c.logged;
    EXPECT_EQ(FilesLoggedLines().at(0).tag, "ShellyDescriptor");
    EXPECT_EQ(ShellyDescriptor_GetDevices(), nullptr);
    // An unknown model normally gets a generic descriptor, but only while a catalogue is loaded.
    // Without one the match returns null even for a known code like "SHSW-1", so callers have to
    // handle both.
    EXPECT_EQ(ShellyDescriptor_Match(&identity), nullptr);
  }
  // Without a catalogue the scan's names fall back to the plain ones.
  EXPECT_STREQ(ShellyDescriptor_Name(nullptr), "Shelly");
  EXPECT_STREQ(ShellyDescriptor_Image(nullptr), "shelly_generic");
  ShellyDescriptor_Dispose();
  FilesLogCapture_Uninstall();
}

/* ------------------------------------------------------------ identification */

TEST(ShellyIdentityParse, AnswersOfEachGeneration)
{
  // Each row gives the answer and the whole identity expected from it. The MAC is put in upper
  // case and cut to 12 characters: "a4cf12f45e01ffff" becomes "A4CF12F45E01". The overlong model
  // is cut to 39 characters. A "gen" of 2.0 is a JSON real, not an integer, and so falls back to
  // generation 1.
  struct
  {
    const char* answer;
    int32_t rc;
    int32_t gen;
    const char* type;
    const char* app;
    const char* model;
    const char* profile;
    const char* mac;
    uint8_t auth;
  } const cases[] = {
    // Generation 1 has no "gen" and says "auth".
    {R"({"type":"SHSW-25","mac":"a4cf12f45e01","auth":true,"fw":"20230913-112003/v1.14.0-gcb84623","longid":1,"num_outputs":2,"num_meters":2,"num_rollers":1,"mode":"relay"})",
     0, 1, "SHSW-25", "", "", "", "A4CF12F45E01", 1},
    // Generation 2 says "auth_en" and carries app, model and profile.
    {R"({"name":null,"id":"shellyplus2pm-a8032ab1e2c4","mac":"A8032AB1E2C4","slot":0,"model":"SNSW-002P16EU","gen":2,"fw_id":"20231107-164738/1.0.8-g8c7bb8d","ver":"1.0.8","app":"Plus2PM","auth_en":false,"auth_domain":null,"profile":"cover"})",
     0, 2, "", "Plus2PM", "SNSW-002P16EU", "cover", "A8032AB1E2C4", 0},
    {R"({"id":"shelly1gen3-34987a45dc7c","mac":"34987a45dc7c","model":"S3SW-001X16EU","gen":3,"app":"S1G3","auth_en":true,"auth_domain":"shelly1gen3-34987a45dc7c"})",
     0, 3, "", "S1G3", "S3SW-001X16EU", "", "34987A45DC7C", 1},
    // "auth" wins over "auth_en"; a non-boolean "auth" counts as missing.
    {R"({"gen":4,"auth":false,"auth_en":true})", 0, 4, "", "", "", "", "", 0},
    {R"({"gen":4,"auth":"yes","auth_en":true})", 0, 4, "", "", "", "", "", 1},
    // Wrongly typed members are empty, an unusable "gen" is generation 1, long texts are cut.
    {R"({"gen":"2","type":7,"mac":["A4"],"model":"SNSW-001P16EU-0123456789-0123456789-0123456789"})", 0, 1, "", "",
     "SNSW-001P16EU-0123456789-0123456789-012", "", "", 0},
    {R"({"gen":2.0,"mac":"a4cf12f45e01ffff"})", 0, 1, "", "", "", "", "A4CF12F45E01", 0},
    {"<html>404 Not Found</html>", -1, 1, "", "", "", "", "", 0},
    {"[1,2]", -1, 1, "", "", "", "", "", 0},
    {"", -1, 1, "", "", "", "", "", 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.answer);
    ShellyIdentity identity;
    // Filled with a non-zero pattern so that a member the parser leaves untouched is noticed. This
    // covers the failing answers too: for "[1,2]" the result is -1, yet gen must be 1, auth 0 and
    // the texts empty.
    memset(&identity, 0x5A, sizeof identity);
    EXPECT_EQ(ShellyIdentity_Parse(c.answer, &identity), c.rc);
    EXPECT_EQ(identity.gen, c.gen);
    EXPECT_STREQ(identity.type, c.type);
    EXPECT_STREQ(identity.app, c.app);
    EXPECT_STREQ(identity.model, c.model);
    EXPECT_STREQ(identity.profile, c.profile);
    EXPECT_STREQ(identity.mac, c.mac);
    EXPECT_EQ(identity.auth, c.auth);
  }
  ShellyIdentity identity;
  // A null answer or a null target is refused with the same -1 as an answer that is not a JSON
  // object.
  EXPECT_EQ(ShellyIdentity_Parse(nullptr, &identity), -1);
  EXPECT_EQ(ShellyIdentity_Parse("{}", nullptr), -1);
}

/* ------------------------------------------------------------------ matching */

TEST_F(ShellyCatalogue, MatchingSelectsByGenerationModelAndProfile)
{
  // The profile only narrows a row that names one. For "SNSW-002P16EU" with "cover" both the plain
  // row and the cover row fit, and the extra criterion makes the cover row win. With "switch",
  // which no built-in row asks for, or without a profile, the plain row is left.
  struct
  {
    ShellyIdentity identity;
    const char* name;
    const char* points;
  } const cases[] = {
    {Identity(1, "SHSW-25", ""), "Shelly 2.5", "relay0,power0,relay1,power1"},
    {Identity(1, "SHSW-99", ""), "Shelly (generic)", "relay0"},
    {Identity(1, "SHSW-PM", ""), "Shelly 1PM", "relay0,power0"},
    {Identity(2, "", "SNSW-002P16EU", "cover"), "Shelly Plus 2PM (Cover)", "cover0_cmd,cover0_pos,cover0_state,cover0_power"},
    {Identity(2, "", "SNSW-002P16EU", "switch"), "Shelly Plus 2PM", "switch0,power0,switch1,power1"},
    {Identity(2, "", "SNSW-002P16EU"), "Shelly Plus 2PM", "switch0,power0,switch1,power1"},
    {Identity(3, "", "S3SW-002P16EU", "cover"), "Shelly 2PM Gen3 (Cover)", "cover0_cmd,cover0_pos,cover0_state,cover0_power"},
    {Identity(3, "", "S3SW-999X16EU"), "Shelly (generic)", "switch0"},
    // The generation takes part: a generation 1 code reported by a generation 2 device is unknown.
    {Identity(2, "SHSW-1", ""), "Shelly (generic)", "switch0"},
    {Identity(2, "", "SNSW-001P16EU", "", "Plus1PM"), "Shelly Plus 1PM", "switch0,power0,voltage0,current0,temperature0,input0"},
    // Codes compare case-sensitively.
    {Identity(2, "", "snsw-001p16eu"), "Shelly (generic)", "switch0"},
    // Both dual-cover rows name the same device; either profile gets both covers.
    {Identity(2, "", "SPSH-002PE16EU", "cover"), "Shelly Pro Dual Cover PM",
     "cover0_cmd,cover0_pos,cover0_state,cover0_power,cover1_cmd,cover1_pos,cover1_state,cover1_power"},
    {Identity(2, "", "SPSH-002PE16EU"), "Shelly Pro Dual Cover PM",
     "cover0_cmd,cover0_pos,cover0_state,cover0_power,cover1_cmd,cover1_pos,cover1_state,cover1_power"},
    {Identity(3, "", "S3SH-0A2P4EU", "cover"), "Shelly Shutter", "cover0_cmd,cover0_pos,cover0_state,cover0_power"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.identity.type) + c.identity.model + "/" + c.identity.profile);
    // With a catalogue loaded there is always a result: an unknown code gets the generic
    // descriptor, which has the point "relay0" for generation 1 and "switch0" for the later
    // generations.
    json_t* descriptor = ShellyDescriptor_Match(&c.identity);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(ShellyDescriptor_Name(descriptor), c.name);
    EXPECT_EQ(PointNames(descriptor), c.points);
  }
}

// The scoring rules on a small catalogue of their own: which criterion outweighs which, the earlier
// of equal scores, an empty match, and the end of the walk.
TEST(ShellyMatchScoring, ScoresDecideAndTheEarlierOfEqualScoresStays)
{
  // The order of the entries matters. "gen" beats the earlier "empty" by score, while "app again"
  // loses to "app" as the later of two equals. A model outweighs app and profile together. A "gen"
  // given as text is not used as a criterion, so that entry is chosen by its type for generation
  // 5. The null ends the walk, so model "M2" only reaches "gen".
  const char* catalogue = R"({"devices": [
    {"name": "no match object"},
    {"match": {}, "name": "empty"},
    {"match": {"gen": 2}, "name": "gen"},
    {"match": {"gen": 2, "app": "Plus1"}, "name": "app"},
    {"match": {"gen": 2, "app": "Plus1"}, "name": "app again"},
    {"match": {"gen": 2, "app": "Plus1", "profile": "x"}, "name": "app+profile"},
    {"match": {"gen": 2, "model": "M1"}, "name": "model"},
    {"match": {"gen": 2, "model": 5}, "name": "wrong-typed model"},
    {"match": {"gen": "2", "type": "T"}, "name": "type, gen not an integer"},
    null,
    {"match": {"gen": 2, "model": "M2"}, "name": "after the end"}
  ]})";
  // Loads from text in place of the built-in catalogue, which keeps these rules independent of the
  // real device list.
  ASSERT_EQ(ShellyDescriptor_LoadString(catalogue), 0);
  struct
  {
    ShellyIdentity identity;
    const char* name;
  } const cases[] = {
    {Identity(1, "", ""), "empty"},
    {Identity(2, "", ""), "gen"},
    {Identity(2, "", "", "", "Plus1"), "app"},
    {Identity(2, "", "", "x", "Plus1"), "app+profile"},
    {Identity(2, "", "M1", "x", "Plus1"), "model"},
    {Identity(5, "T", ""), "type, gen not an integer"},
    {Identity(2, "", "M2"), "gen"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(ShellyDescriptor_Name(ShellyDescriptor_Match(&c.identity)), c.name) << c.name;

  // A catalogue in which nothing matches falls back on the generic descriptor of the generation.
  ASSERT_EQ(ShellyDescriptor_LoadString(R"({"devices": [{"match": {"gen": 9}}]})"), 0);
  // Loading again replaced the first small catalogue without a dispose in between, and its only
  // entry asks for generation 9. Neither identity fits, so both results come from the fallback.
  ShellyIdentity gen1 = Identity(1, "", ""), gen4 = Identity(4, "", "");
  EXPECT_EQ(PointNames(ShellyDescriptor_Match(&gen1)), "relay0");
  EXPECT_EQ(PointNames(ShellyDescriptor_Match(&gen4)), "switch0");
  EXPECT_STREQ(ShellyDescriptor_Image(ShellyDescriptor_Match(&gen4)), "shelly_generic");
  ShellyDescriptor_Dispose();
  // Once disposed, even the generic fallback is gone and the match returns null again.
  EXPECT_EQ(ShellyDescriptor_Match(&gen1), nullptr);
}

/* ------------------------------------------------------------- request paths */

TEST(ShellyFormatURL, FillsTemplatesAndEncodesOrRefusesValues)
{
  // Each comma is encoded as "%2C", three characters, so the limit applies to the encoded length:
  // 53 commas give 159 and pass, 54 give 162 and are refused, and these 128 would give 384.
  const std::string commas(128, ',');
  // The codes seen here are 0 for a finished path, -2 for a control character, -3 for a value that
  // is not allowed as a method name and -4 for something too long. In a choice like {on:off} a
  // positive number takes the first text; zero and negative numbers take the second, so I32(-3)
  // gives "false" and FLOAT(1.5) gives "true".
  struct
  {
    const char* urlTemplate;
    ComValue value;
    int32_t rc;
    const char* want;
  } const cases[] = {
    {"/relay/0?turn={on:off}", Bool(true), 0, "/relay/0?turn=on"},
    {"/relay/0?turn={on:off}", Parsed("UI8(0)"), 0, "/relay/0?turn=off"},
    {"/rpc/Switch.Set?id=1&on={true:false}", Parsed("I32(-3)"), 0, "/rpc/Switch.Set?id=1&on=false"},
    {"/rpc/Switch.Set?id=1&on={true:false}", Parsed("FLOAT(1.5)"), 0, "/rpc/Switch.Set?id=1&on=true"},
    {"/light/0?turn=on&brightness={value}", Parsed("UI8(75)"), 0, "/light/0?turn=on&brightness=75"},
    {"/thermostats/0?target_t={value}", Parsed("FLOAT(21.5)"), 0, "/thermostats/0?target_t=21.5"},
    {"/thermostats/0?target_t={value}", Parsed("DOUBLE(-0.25)"), 0, "/thermostats/0?target_t=-0.25"},
    // "%g" writes an exponent with "+", which a query would read as a space.
    {"/thermostats/0?target_t={value}", Parsed("DOUBLE(1500000)"), 0, "/thermostats/0?target_t=1.5e%2B06"},
    {"/x?v={value}", Bool(false), 0, "/x?v=false"},
    {"/x?v={value}", Parsed("I64(-9000000000)"), 0, "/x?v=-9000000000"},
    // Texts are percent-encoded, so a value cannot add parameters or change the request.
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text("255,0,0"), 0, "/rpc/RGBW.Set?id=0&rgb=255%2C0%2C0"},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text("1&on=false#x"), 0, "/rpc/RGBW.Set?id=0&rgb=1%26on%3Dfalse%23x"},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text("a b/c?d%e"), 0, "/rpc/RGBW.Set?id=0&rgb=a%20b%2Fc%3Fd%25e"},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text("gr\xC3\xBCn-_.~"), 0, "/rpc/RGBW.Set?id=0&rgb=gr%C3%BCn-_.~"},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text(""), 0, "/rpc/RGBW.Set?id=0&rgb="},
    // Control characters are refused outright.
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text("1\r\nHost: evil"), -2, ""},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text("\x7F"), -2, ""},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text("\t"), -2, ""},
    // A cover takes only its own commands as the method of the request.
    {"/rpc/Cover.{value}?id=0", Text("Open"), 0, "/rpc/Cover.Open?id=0"},
    {"/rpc/Cover.{value}?id=1", Text("Close"), 0, "/rpc/Cover.Close?id=1"},
    {"/rpc/Cover.{value}?id=0", Text("Stop"), 0, "/rpc/Cover.Stop?id=0"},
    {"/rpc/Cover.{value}?id=0", Text("open"), -3, ""},
    {"/rpc/Cover.{value}?id=0", Text("GoToPosition"), -3, ""},
    {"/rpc/Cover.{value}?id=0", Text("Open?id=0&x="), -3, ""},
    {"/rpc/Cover.{value}?id=0", Text("Open/../../rpc/Shelly.Reboot"), -3, ""},
    {"/rpc/Cover.{value}?id=0", Parsed("UI8(1)"), -3, ""},
    {"/rpc/Shelly.{value}", Text("Reboot"), -3, ""},
    // Unknown placeholders vanish, unclosed braces stay, names are cut at 63 characters.
    {"/a{x}b", Bool(true), 0, "/ab"},
    {"a{b", Bool(true), 0, "a{b"},
    {"/x?v={value", Bool(true), 0, "/x?v={value"},
    {"{}{:}/{yes:}{:no}", Bool(false), 0, "/no"},
    {"/{012345678901234567890123456789012345678901234567890123456789:on}", Bool(true), 0,
     "/012345678901234567890123456789012345678901234567890123456789"},
    {"/{0123456789012345678901234567890123456789012345678901234567890123:on}", Bool(true), 0, "/"},
    // Nothing is cut: a substitution over 159 characters is refused.
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text(commas), -4, ""},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text(std::string(53, ',')), 0, nullptr},
    {"/rpc/RGBW.Set?id=0&rgb={value}", Text(std::string(54, ',')), -4, ""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.urlTemplate) + " <- " + ComValue_ToString(&c.value));
    // Large enough that the 159-character limit is what refuses the long texts: 23 characters of
    // template plus 162 would still fit into 256.
    char out[256];
    // Leaves the buffer without a terminator, so the comparison with "" on a refusal only holds if
    // the function itself writes the empty string.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(ShellyDescriptor_FormatURL(out, sizeof out, c.urlTemplate, &c.value), c.rc);
    // A row without a wanted text checks the return code only; it is used for the longest value
    // that is accepted, whose path would be unwieldy to write out.
    if (c.want != nullptr)
    {
      EXPECT_STREQ(out, c.want);
    }
  }
}

TEST(ShellyFormatURL, APathThatDoesNotFitIsRefusedWhole)
{
  ComValue on = Bool(true);
  const char* urlTemplate = "/relay/0?turn={on:off}";
  char out[64];
  // The finished path has 16 characters, so 17 bytes are needed with the terminator. That size
  // succeeds, while 16 bytes are refused even though every visible character would fit.
  size_t need = strlen("/relay/0?turn=on") + 1;
  EXPECT_EQ(ShellyDescriptor_FormatURL(out, (uint32_t)need, urlTemplate, &on), 0);
  EXPECT_STREQ(out, "/relay/0?turn=on");
  EXPECT_EQ(ShellyDescriptor_FormatURL(out, (uint32_t)need - 1, urlTemplate, &on), -4);
  // A refused path leaves an empty string, never a shortened one. A cut path could still be a
  // valid request with another meaning.
  EXPECT_STREQ(out, "");
  // Here the fixed part of the template alone overruns the buffer, before the placeholder is
  // reached, and the outcome is the same.
  EXPECT_EQ(ShellyDescriptor_FormatURL(out, 5, urlTemplate, &on), -4);
  EXPECT_STREQ(out, "");
  // One byte is just enough for the terminator of an empty path, so this succeeds.
  EXPECT_EQ(ShellyDescriptor_FormatURL(out, 1, "", &on), 0);
  // A size of 0 leaves no room even for the empty string and therefore counts as a bad argument,
  // -1, like the null pointers below, and not as a path that is too long.
  EXPECT_EQ(ShellyDescriptor_FormatURL(out, 0, urlTemplate, &on), -1);
  EXPECT_EQ(ShellyDescriptor_FormatURL(out, sizeof out, nullptr, &on), -1);
  EXPECT_EQ(ShellyDescriptor_FormatURL(out, sizeof out, urlTemplate, nullptr), -1);
  EXPECT_EQ(ShellyDescriptor_FormatURL(nullptr, sizeof out, urlTemplate, &on), -1);
}

/* ------------------------------------------------------------------- replies */

TEST(ShellyExtractValue, TakesValuesOutOfStatusReplies)
{
  // Cut-down but faithful replies: a generation 1 "/status" of a Shelly 2.5 and an EM, and a
  // generation 2 Switch.GetStatus and Cover.GetStatus.
  json_t* gen1 = json_loads(R"({"wifi_sta":{"connected":true,"ssid":"home","ip":"192.168.1.23","rssi":-61},
    "relays":[{"ison":true,"has_timer":false,"source":"http"},{"ison":false,"has_timer":false}],
    "meters":[{"power":12.34,"is_valid":true,"counters":[1.2,3.4,5.6]},{"power":0,"is_valid":true}],
    "emeters":[{"power":-3.5,"voltage":231.7,"total":123456.7}],
    "tmp":{"value":"21.25","units":"C"},"bat":{"value":87},"lux":{"value":null},
    "sensor":{"state":"open)closed","motion":1},"flood":false,"smoke":0.0,
    "thermostats":[{"target_t":{"enabled":true,"value":21.5}}],"uptime":12345})",
                            0, nullptr);
  // The odd figures test the conversion to integers: fractions are dropped and not rounded, so
  // 55.9 becomes 55 and 1234.567 becomes 1234, and -1e30 stops at the smallest 64-bit integer.
  json_t* gen2 = json_loads(R"({"id":0,"source":"init","output":false,"apower":8.9,"voltage":230,"current":0.039,
    "aenergy":{"total":1234.567,"by_minute":[0,0,0]},"temperature":{"tC":21.25,"tF":70.3},
    "current_pos":55.9,"state":"stopped","huge":-1e30})",
                            0, nullptr);
  ASSERT_NE(gen1, nullptr);
  ASSERT_NE(gen2, nullptr);
  // Two outcomes must be kept apart. A path that leads to a member of the wrong kind, or to null,
  // still returns 0 with a zero, false or empty value, so the caller cannot tell it from a real
  // zero. Only a path that leads nowhere gives -2. Empty steps are skipped, which is why
  // "/relays//0/ison/" works, and names are case-sensitive.
  struct
  {
    json_t* reply;
    const char* path;
    int32_t type;
    int32_t rc;
    const char* want; // text form, for rc 0
  } const cases[] = {
    {gen1, "relays/0/ison", ComValue_Type_BOOL, 0, "BOOL(true)"},
    {gen1, "relays/1/ison", ComValue_Type_BOOL, 0, "BOOL(false)"},
    {gen1, "/relays//0/ison/", ComValue_Type_BOOL, 0, "BOOL(true)"},
    {gen1, "meters/0/power", ComValue_Type_FLOAT, 0, "FLOAT(12.34)"},
    {gen1, "meters/1/power", ComValue_Type_FLOAT, 0, "FLOAT(0)"},
    {gen1, "meters/0/counters/2", ComValue_Type_DOUBLE, 0, "DOUBLE(5.6)"},
    {gen1, "emeters/0/power", ComValue_Type_FLOAT, 0, "FLOAT(-3.5)"},
    // Six significant digits, as the text form has them.
    {gen1, "emeters/0/total", ComValue_Type_FLOAT, 0, "FLOAT(123457)"},
    {gen1, "bat/value", ComValue_Type_UI8, 0, "UI8(87)"},
    {gen1, "thermostats/0/target_t/value", ComValue_Type_FLOAT, 0, "FLOAT(21.5)"},
    // A figure sent as a text is no number, and a number is no text.
    {gen1, "tmp/value", ComValue_Type_FLOAT, 0, "FLOAT(0)"},
    {gen1, "tmp/value", ComValue_Type_STRING, 0, "STRING(21.25)"},
    {gen1, "bat/value", ComValue_Type_STRING, 0, "STRING()"},
    {gen1, "tmp/units", ComValue_Type_BOOL, 0, "BOOL(false)"},
    {gen1, "lux/value", ComValue_Type_FLOAT, 0, "FLOAT(0)"},
    {gen1, "sensor/motion", ComValue_Type_BOOL, 0, "BOOL(true)"},
    {gen1, "flood", ComValue_Type_BOOL, 0, "BOOL(false)"},
    {gen1, "smoke", ComValue_Type_BOOL, 0, "BOOL(false)"},
    {gen1, "wifi_sta/connected", ComValue_Type_FLOAT, 0, "FLOAT(1)"},
    {gen1, "wifi_sta/connected", ComValue_Type_I32, 0, "I32(1)"},
    {gen1, "wifi_sta/rssi", ComValue_Type_I8, 0, "I8(-61)"},
    // Type numbers past the named ones come out as integer texts.
    {gen1, "uptime", ComValue_Type_BUFFER, 0, "STRING(12345)"},
    {gen1, "uptime", 200, 0, "STRING(12345)"},
    {gen2, "output", ComValue_Type_BOOL, 0, "BOOL(false)"},
    {gen2, "apower", ComValue_Type_FLOAT, 0, "FLOAT(8.9)"},
    {gen2, "apower", ComValue_Type_BOOL, 0, "BOOL(true)"},
    {gen2, "voltage", ComValue_Type_FLOAT, 0, "FLOAT(230)"},
    {gen2, "temperature/tC", ComValue_Type_FLOAT, 0, "FLOAT(21.25)"},
    {gen2, "current_pos", ComValue_Type_UI8, 0, "UI8(55)"},
    {gen2, "state", ComValue_Type_STRING, 0, "STRING(stopped)"},
    {gen2, "aenergy/total", ComValue_Type_DOUBLE, 0, "DOUBLE(1234.57)"},
    {gen2, "aenergy/total", ComValue_Type_I32, 0, "I32(1234)"},
    {gen2, "huge", ComValue_Type_I64, 0, "I64(-9223372036854775808)"},
    // Steps that lead nowhere.
    {gen1, "relays/2/ison", ComValue_Type_BOOL, -2, nullptr},
    {gen1, "relays/x/ison", ComValue_Type_BOOL, -2, nullptr},
    {gen1, "relays/-1/ison", ComValue_Type_BOOL, -2, nullptr},
    {gen1, "relays/99999999999999999999999/ison", ComValue_Type_BOOL, -2, nullptr},
    {gen1, "relays/0/ison/deeper", ComValue_Type_BOOL, -2, nullptr},
    {gen1, "Relays/0/ison", ComValue_Type_BOOL, -2, nullptr},
    {gen2, "switch:0/output", ComValue_Type_BOOL, -2, nullptr},
    {nullptr, "output", ComValue_Type_BOOL, -1, nullptr},
    {gen2, nullptr, ComValue_Type_BOOL, -1, nullptr},
  };
  for (const auto& c : cases)
  {
    // The null path needs a replacement text because a std::string must not be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.path != nullptr ? c.path : "(null)") + " as " + std::to_string(c.type));
    ComValue value;
    ComValue_Clear(&value);
    EXPECT_EQ(ShellyDescriptor_ExtractValue(c.reply, c.path, c.type, &value), c.rc);
    if (c.rc == 0)
    {
      // Since this comparison is exact, it shows that the rounding is in the value and not just in
      // its display: a total of 123456.7 arrives as exactly 123457, and 1234.567 as 1234.57.
      EXPECT_TRUE(Same(value, Parsed(c.want)));
    }
  }

  // A reply without the value leaves the caller's value as it was.
  ComValue value = Parsed("UI8(7)");
  // "bat" exists but has no "percent", so the walk fails at its last step. A value read earlier
  // must survive this, which the comparison with the old UI8(7) proves.
  EXPECT_EQ(ShellyDescriptor_ExtractValue(gen1, "bat/percent", ComValue_Type_UI8, &value), -2);
  EXPECT_TRUE(Same(value, Parsed("UI8(7)")));
  // Released only now because the table holds plain pointers to both replies without references of
  // its own.
  json_decref(gen1);
  json_decref(gen2);
}

TEST(ShellyExtractValue, TextsAreKeptWholeUpToWhatAValueHolds)
{
  std::string longText(200, 'a');
  // The bracket in "open)closed" would look like the end of a "STRING(...)" text form, so the
  // results in this test are read from the value directly and not compared with parsed ones.
  json_t* reply = json_pack("{s:s, s:s, s:s}", "paren", "open)closed", "long", longText.c_str(), "empty", "");
  ComValue value;
  ASSERT_EQ(ShellyDescriptor_ExtractValue(reply, "paren", ComValue_Type_STRING, &value), 0);
  EXPECT_STREQ(value.value.text, "open)closed");
  ASSERT_EQ(ShellyDescriptor_ExtractValue(reply, "long", ComValue_Type_STRING, &value), 0);
  // The expected text is derived from ComValue_StringMax, so it follows a change of that limit.
  // The source has to stay longer than the limit for the cut to be tested.
  EXPECT_EQ(std::string(value.value.text), longText.substr(0, ComValue_StringMax));
  ASSERT_EQ(ShellyDescriptor_ExtractValue(reply, "empty", ComValue_Type_STRING, &value), 0);
  // An empty text is still a text: the type has to be set as well, or it could not be told from a
  // value that was never filled.
  EXPECT_EQ(value.type, ComValue_Type_STRING);
  EXPECT_STREQ(value.value.text, "");
  // The whole reply is reached by an empty path; paths past 255 characters are refused.
  ASSERT_EQ(ShellyDescriptor_ExtractValue(reply, "", ComValue_Type_STRING, &value), 0);
  // Slashes alone are empty steps, so both paths would lead to the whole reply. Only the length
  // differs: 256 is refused as a bad argument and 255 is accepted.
  EXPECT_EQ(ShellyDescriptor_ExtractValue(reply, std::string(256, '/').c_str(), ComValue_Type_STRING, &value), -1);
  EXPECT_EQ(ShellyDescriptor_ExtractValue(reply, std::string(255, '/').c_str(), ComValue_Type_STRING, &value), 0);
  json_decref(reply);
}
