/*
 * Checks sensor curves from the bare table lookup up to the files and the registry of loaded
 * curves. A curve is a list of measured values at evenly spaced outputs, and a lookup turns a
 * measurement into an output by interpolating between neighbours. Installing validates JSON and
 * writes it under sensors/; the first request by name loads the file into a registry, and later
 * requests return the same pointer. The registry and its list of failed names outlive a test, so
 * the fixture disposes them each time. The limits on names, points, curves and total values are
 * tested at their exact edges.
 */
#include "Libs/Hardware/SensorCurve.h"

#include "Libs/WAllocator.h"

#include "Libs/FilesLogCapture.h"
#include "TempDir.h"

#include <jansson.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// The caller owns the returned document. After a parse error the test is marked as failed and null
// comes back.
json_t* Parse(const std::string& text)
{
  json_error_t error;
  json_t* document = json_loads(text.c_str(), 0, &error);
  if (document == nullptr)
    ADD_FAILURE() << "bad test JSON: " << text << ": " << error.text;
  return document;
}

// Counts matching lines where a plain "was it logged" is not enough: a file that is read again
// shows up as a second line, so a count of 1 proves that the answer was remembered.
size_t CountLogged(int32_t level, const std::string& text)
{
  size_t count = 0;
  for (const FilesLoggedLine& line : FilesLoggedLines())
    if (line.level == level && line.text.find(text) != std::string::npos)
      count++;
  return count;
}

// A curve built in place, without the file or the parser's checks.
struct HandCurve
{
  // The parameter hides the member of the same name and is empty after the move, so the body has
  // to use this->values. The curve points into that vector: a copied HandCurve would still point
  // at the original's values, and they must not be given to WAllocator_Free.
  explicit HandCurve(float start, float step, std::vector<float> values) : values(std::move(values))
  {
    memset(&curve, 0, sizeof curve);
    curve.start = start;
    curve.step = step;
    curve.count = (uint16_t)this->values.size();
    curve.values = this->values.data();
  }
  std::vector<float> values;
  SensorCurve curve;
};

class SensorCurveTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
  }
  // Drops the loaded curves and the remembered failures; otherwise a name used in one test would
  // be answered from memory in the next instead of from its new folder.
  void TearDown() override
  {
    SensorCurve_Dispose();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  // The document is released as soon as the call returns, so whatever the module keeps must be its
  // own copy or come from the file.
  int32_t Install(const char* name, const std::string& text)
  {
    json_t* document = Parse(text);
    int32_t rc = SensorCurve_Install(name, document);
    json_decref(document);
    return rc;
  }
  // After a result of 0 the caller owns curve->values and releases it with WAllocator_Free. The
  // JSON is already gone by then, so the curve may not refer to it.
  int32_t ParseText(const std::string& text, SensorCurve* curve)
  {
    json_t* document = Parse(text);
    int32_t rc = SensorCurve_Parse(document, "T", curve);
    json_decref(document);
    return rc;
  }
  // Puts a file in place without SensorCurve_Install, so it is neither validated nor noticed by
  // the module. The folder is created here because nothing else has made it yet.
  void WriteCurveFile(const std::string& name, const std::string& text)
  {
    std::filesystem::create_directories(PathOf("sensors"));
    WriteFileText("sensors/" + name, text);
  }
};

// Four points from -50 in steps of 50, so the last output is -50 + 3 * 50 = 100. "name" is used as
// the display name; "vendor" is not part of the curve and is there to show that it survives in the
// file.
const char s_Pt[] = R"({"start": -50, "step": 50, "values": [800, 1000, 1194, 1400], "name": "Pt 1000", "vendor": "x"})";

} // namespace

TEST(SensorCurveName, SafeNames)
{
  struct
  {
    // Separators and the two dot names are refused, since the name becomes part of a path, but
    // "..x" is an ordinary file name and passes. 24 characters is the longest accepted, 25 is
    // refused.
    const char* name;
    int32_t safe;
  } cases[] = {
    {nullptr, 0},
    {"", 0},
    {".", 0},
    {"..", 0},
    {"a/b", 0},
    {"/etc", 0},
    {"../x", 0},
    {"a\\b", 0},
    {"123456789012345678901234", 1},
    {"1234567890123456789012345", 0},
    {"PT1000", 1},
    {"..x", 1},
    {"NTC 10k", 1},
  };
  for (const auto& c : cases)
  {
    EXPECT_EQ(SensorCurve_NameIsSafe(c.name), c.safe) << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST(SensorCurveLookup, RisingCurve)
{
  HandCurve pt(-50, 50, {800, 1000, 1194, 1400});
  struct
  {
    float measured;
    // 1097 lies halfway between 1000 and 1194, the points 1 and 2, so the output is -50 + 1.5 * 50
    // = 25. Readings beyond either end give that end's output and are not extrapolated.
    float want;
  } cases[] = {
    {0, -50},     {800, -50},  {799.5f, -50}, {900, -25}, {1000, 0},
    {1097, 25},   {1194, 50},  {1297, 75},    {1400, 100}, {1e9f, 100},
    {-1e9f, -50},
  };
  for (const auto& c : cases)
  {
    EXPECT_FLOAT_EQ(SensorCurve_Lookup(&pt.curve, c.measured), c.want) << c.measured;
  }
}

TEST(SensorCurveLookup, FallingCurve)
{
  HandCurve ntc(0, 10, {32000, 20000, 12000, 8000});
  struct
  {
    float measured;
    // The values fall while the outputs rise, so the test for "between two points" has to work
    // both ways. 26000 is 6000 of the 12000 from 32000 down to 20000, giving 0.5 * 10 = 5, and a
    // reading above the first value stays at 0.
    float want;
  } cases[] = {
    {40000, 0}, {32000, 0},  {26000, 5},  {20000, 10}, {16000, 15},
    {12000, 20}, {10000, 25}, {8000, 30}, {100, 30},
  };
  for (const auto& c : cases)
  {
    EXPECT_FLOAT_EQ(SensorCurve_Lookup(&ntc.curve, c.measured), c.want) << c.measured;
  }
}

TEST(SensorCurveLookup, NegativeStepAndPlateau)
{
  // Outputs run 100, 90, 80, 70. A reading of 2 matches the end of the first segment and gives 90,
  // so the flat pair after it, whose width of 0 would be a divisor, is not used. A reading of 3 is
  // halfway through the last segment: 100 - 2.5 * 10 = 75.
  HandCurve down(100, -10, {1, 2, 2, 4});
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&down.curve, 1.5f), 95);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&down.curve, 2), 90);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&down.curve, 3), 75);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&down.curve, 5), 70);
}

TEST(SensorCurveLookup, NoUsableCurveGivesTheMeasurement)
{
  // Interpolation needs two points. With fewer, or with no curve, the measurement is returned
  // unchanged, so a caller can use the result without checking the curve first.
  HandCurve one(0, 1, {5});
  HandCurve empty(0, 1, {});
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(nullptr, 12.5f), 12.5f);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&one.curve, 12.5f), 12.5f);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&empty.curve, 12.5f), 12.5f);
  // A reading that compares with nothing lands on the last output, never on a division.
  HandCurve pt(-50, 50, {800, 1000});
  // Each comparison with NaN is false, so no segment matches and the last output is given: -50 + 1
  // * 50 = 0.
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&pt.curve, NAN), 0);
}

TEST_F(SensorCurveTest, ParseFillsTheRecord)
{
  SensorCurve curve;
  // start and step must be numbers, but a bad entry in values only becomes 0 and keeps its place,
  // so the later points keep their outputs. The measurement is cut to 11 characters, which drops
  // the final s.
  ASSERT_EQ(ParseText(R"({"start": 1.5, "step": -2, "values": ["x", 5, 10.25], "measurement": "milliamperes"})", &curve), 0);
  EXPECT_STREQ(curve.name, "T");
  EXPECT_STREQ(curve.measurement, "milliampere");
  EXPECT_FLOAT_EQ(curve.start, 1.5f);
  EXPECT_FLOAT_EQ(curve.step, -2);
  ASSERT_EQ(curve.count, 3u);
  // A non-number counts as 0.
  EXPECT_FLOAT_EQ(curve.values[0], 0);
  EXPECT_FLOAT_EQ(curve.values[2], 10.25f);
  // The same struct is filled again below, and parsing overwrites the pointer, so the first array
  // has to be released before that.
  WAllocator_Free(curve.values);

  json_t* document = Parse(R"({"start": 0, "step": 1, "values": [1, 2], "measurement": 7})");
  // A measurement that is not a string falls back to "Ohm", and a name longer than 24 characters
  // is cut here rather than refused.
  ASSERT_EQ(SensorCurve_Parse(document, "123456789012345678901234567", &curve), 0);
  json_decref(document);
  EXPECT_STREQ(curve.name, "123456789012345678901234");
  EXPECT_STREQ(curve.measurement, "Ohm");
  WAllocator_Free(curve.values);
}

TEST_F(SensorCurveTest, ParseRefusesBadCurves)
{
  struct
  {
    const char* text;
    int32_t want;
    const char* logged;
  } cases[] = {
    {R"({})", -2, "'T' missing/invalid start/step/values"},
    {R"([1, 2])", -2, "missing/invalid"},
    {R"({"start": "0", "step": 1, "values": [1, 2]})", -2, "missing/invalid"},
    {R"({"start": 0, "step": null, "values": [1, 2]})", -2, "missing/invalid"},
    {R"({"start": 0, "step": 1, "values": {"a": 1}})", -2, "missing/invalid"},
    {R"({"start": 0, "step": 1, "values": []})", -3, "'T' has invalid value count 0"},
    {R"({"start": 0, "step": 1, "values": [3]})", -3, "has invalid value count 1"},
  };
  for (const auto& c : cases)
  {
    FilesLoggedLines().clear();
    // Left uninitialised on purpose of the check below: a refused parse must itself set values to
    // null, so the caller never holds a stray pointer.
    SensorCurve curve;
    EXPECT_EQ(ParseText(c.text, &curve), c.want) << c.text;
    EXPECT_EQ(curve.values, nullptr) << c.text;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.logged)) << c.text;
  }
  SensorCurve curve;
  // With neither document nor name the parse still answers -2; the name is only needed for the log
  // line.
  EXPECT_EQ(SensorCurve_Parse(nullptr, nullptr, &curve), -2);
}

// Curves the cloud already holds may be flat, out of order or beyond the f32 range: they load and
// convert as the format says, without a division by zero or a read past the values.
TEST_F(SensorCurveTest, ParseKeepsEveryCurveTheFormatAllows)
{
  struct
  {
    const char* text;
    float measured;
    // For 1, 3, 2, 4 the reading 2.5 lies in both the first and the last segment; the first gives
    // 1.5 / 2 = 0.75. 3.5 fits only the last: 2 + 1.5 / 2 = 2.75. For 9, 3, 5, 1 the reading 0 is
    // outside all segments, and as the ends fall from 9 to 1 it takes the last output, 3.
    float want;
  } cases[] = {
    // A zero step: every reading stands for the start.
    {R"({"start": 5, "step": 0, "values": [1, 2]})", 1.5f, 5},
    {R"({"start": 5, "step": 0.0, "values": [1, 2, 2, 3]})", 2, 5},
    {R"({"start": 5, "step": 0, "values": [1, 1]})", 1, 5},
    // Out of order: the first segment that encloses the reading wins.
    {R"({"start": 0, "step": 1, "values": [1, 3, 2, 4]})", 2.5f, 0.75f},
    {R"({"start": 0, "step": 1, "values": [1, 3, 2, 4]})", 3.5f, 2.75f},
    {R"({"start": 0, "step": 1, "values": [9, 3, 5, 1]})", 4, 5.0f / 6},
    {R"({"start": 0, "step": 1, "values": [9, 3, 5, 1]})", 0, 3},
    // Beyond the f32 range a number becomes an infinity, as the conversion to f32 gives it.
    {R"({"start": 0, "step": 1, "values": [1, 1e300]})", 0, 0},
    {R"({"start": 0, "step": 1, "values": [-1e300, 1, 2]})", 1.5f, 1.5f},
  };
  for (const auto& c : cases)
  {
    SensorCurve curve;
    ASSERT_EQ(ParseText(c.text, &curve), 0) << c.text;
    EXPECT_FLOAT_EQ(SensorCurve_Lookup(&curve, c.measured), c.want) << c.text << " at " << c.measured;
    WAllocator_Free(curve.values);
  }

  SensorCurve curve;
  // These numbers fit a double but not a float. The signs have to survive the conversion, and the
  // lookup afterwards only needs to return.
  ASSERT_EQ(ParseText(R"({"start": 1e300, "step": -1e300, "values": [-1e300, 1e300]})", &curve), 0);
  EXPECT_TRUE(std::isinf(curve.start) && curve.start > 0);
  EXPECT_TRUE(std::isinf(curve.step) && curve.step < 0);
  EXPECT_TRUE(std::isinf(curve.values[0]) && curve.values[0] < 0);
  EXPECT_TRUE(std::isinf(curve.values[1]) && curve.values[1] > 0);
  // Infinite ends make a meaningless output, never a crash.
  (void)SensorCurve_Lookup(&curve, 3);
  WAllocator_Free(curve.values);
}

TEST_F(SensorCurveTest, ParseValueCountLimits)
{
  json_t* document = Parse(R"({"start": 0, "step": 1})");
  json_t* values = json_array();
  for (int i = 0; i < SENSORCURVE_VALUES_MAX; i++)
    json_array_append_new(values, json_integer(i));
  // The document takes over the array here. The pointer stays usable for the append below because
  // the document is still alive, and the final json_decref releases both.
  json_object_set_new(document, "values", values);
  SensorCurve curve;
  ASSERT_EQ(SensorCurve_Parse(document, "big", &curve), 0);
  // The count is 16 bits wide and 65535 is its largest value. One more point would wrap to 0, so
  // 65536 has to be refused instead of stored.
  EXPECT_EQ(curve.count, 65535u);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(&curve, 40000.5f), 40000.5f);
  WAllocator_Free(curve.values);

  json_array_append_new(values, json_integer(SENSORCURVE_VALUES_MAX));
  EXPECT_EQ(SensorCurve_Parse(document, "big", &curve), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "'big' has invalid value count 65536"));
  json_decref(document);
}

TEST_F(SensorCurveTest, InstallWritesTheGivenObjectAndLoadsOnFirstUse)
{
  ASSERT_EQ(Install("PT1000", s_Pt), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "SensorCurve_Install: wrote sensors/PT1000.json"));
  std::string text = ReadFileText("sensors/PT1000.json");
  // The file is written indented by two spaces. The comparison of the parsed documents then shows
  // that all the given keys were kept, including those the curve does not use.
  EXPECT_NE(text.find("\n  \"start\": -50"), std::string::npos) << text;
  json_t* written = Parse(text);
  json_t* given = Parse(s_Pt);
  EXPECT_TRUE(json_equal(written, given));
  json_decref(written);
  json_decref(given);

  // Installing only wrote the file; this call loads it. The second request returns the same
  // pointer and logs no further load. "Ohm" in the log is the default, as the curve names no
  // measurement.
  SensorCurve* curve = SensorCurve_GetByName("PT1000");
  ASSERT_NE(curve, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "SensorCurve: loaded 'PT1000' (4 points, -50.0..100.0, Ohm)"));
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(curve, 1097), 25);
  EXPECT_EQ(SensorCurve_GetByName("PT1000"), curve);
  EXPECT_EQ(CountLogged(VLOG_LEVEL_INF, "loaded 'PT1000'"), 1u);
}

TEST_F(SensorCurveTest, InstallHotSwapsAResidentCurveInPlace)
{
  ASSERT_EQ(Install("NTC", R"({"start": 0, "step": 10, "values": [300, 100]})"), 0);
  // This pointer is kept across the second install and must stay valid, with the new contents
  // behind it. Whoever holds a curve may keep the pointer but not a copy of its count or values:
  // the count goes from 2 to 3 here.
  SensorCurve* curve = SensorCurve_GetByName("NTC");
  ASSERT_NE(curve, nullptr);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(curve, 200), 5);

  ASSERT_EQ(Install("NTC", R"({"start": 0, "step": 20, "values": [300, 200, 100], "measurement": "mA"})"), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "SensorCurve_Install: hot-swapped resident 'NTC' (3 points)"));
  EXPECT_EQ(SensorCurve_GetByName("NTC"), curve);
  EXPECT_EQ(curve->count, 3u);
  EXPECT_STREQ(curve->measurement, "mA");
  // 150 is halfway through the second segment of the new values, so the output is 1.5 * 20 = 30.
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(curve, 150), 30);
}

TEST_F(SensorCurveTest, InstallRefusals)
{
  const char* unsafe[] = {"../evil", "..", "a/b", "a\\b", "", "1234567890123456789012345"};
  for (const char* name : unsafe)
  {
    // The name is checked before anything else, so even the folder is not created, as the checks
    // after the loop confirm.
    EXPECT_EQ(Install(name, s_Pt), -1) << name;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, std::string("SensorCurve_Install: unsafe name '") + name + "'")) << name;
  }
  // Both arguments are null and the result is -1, not -2, because the name is checked before the
  // document.
  EXPECT_EQ(SensorCurve_Install(nullptr, nullptr), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Install: unsafe name '(null)'"));
  EXPECT_FALSE(std::filesystem::exists(PathOf("evil.json")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("sensors")));

  EXPECT_EQ(Install("A", "[1, 2]"), -2);
  EXPECT_EQ(SensorCurve_Install("A", nullptr), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Install: 'A' curve is not an object"));

  // A bad curve never replaces a good file.
  ASSERT_EQ(Install("A", s_Pt), 0);
  std::string before = ReadFileText("sensors/A.json");
  // The result is -3 whatever was wrong with the curve; the parser's own code, -2 or -3, appears
  // only in the log.
  EXPECT_EQ(Install("A", R"({"start": 0, "step": "1", "values": [1, 2]})"), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Install: 'A' failed validation (-2)"));
  EXPECT_EQ(Install("A", R"({"start": 0, "step": 1, "values": [1]})"), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Install: 'A' failed validation (-3)"));
  EXPECT_EQ(ReadFileText("sensors/A.json"), before);
}

TEST_F(SensorCurveTest, InstallReportsAFailedWrite)
{
  // A plain file takes the name of the folder, so no curve file can be created below it. The curve
  // itself is valid, which leaves the write as the only step to fail.
  WriteFileText("sensors", "not a folder");
  EXPECT_EQ(Install("PT1000", s_Pt), -4);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Install: write sensors/PT1000.json failed"));
}

TEST_F(SensorCurveTest, DeleteKeepsTheResidentCopy)
{
  ASSERT_EQ(Install("PT1000", s_Pt), 0);
  SensorCurve* curve = SensorCurve_GetByName("PT1000");
  ASSERT_NE(curve, nullptr);
  // Deleting removes the file but not the loaded curve, so pointers handed out earlier keep
  // working until SensorCurve_Dispose.
  EXPECT_EQ(SensorCurve_Delete("PT1000"), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "SensorCurve_Delete: removed sensors/PT1000.json"));
  EXPECT_FALSE(std::filesystem::exists(PathOf("sensors/PT1000.json")));
  EXPECT_EQ(SensorCurve_GetByName("PT1000"), curve);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(curve, 900), -25);

  // The file is already gone, so this is a failed removal, -2, although the curve is still loaded.
  // A refused name gives -1 instead.
  EXPECT_EQ(SensorCurve_Delete("PT1000"), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "SensorCurve_Delete: remove sensors/PT1000.json failed"));
  EXPECT_EQ(SensorCurve_Delete("../PT1000"), -1);
  EXPECT_EQ(SensorCurve_Delete(nullptr), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Delete: unsafe name '../PT1000'"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Delete: unsafe name '(null)'"));
}

TEST_F(SensorCurveTest, DeleteNeverReachesOutsideTheFolder)
{
  // Placed one level above sensors/, exactly where "../victim" would lead once the folder and the
  // extension were added.
  WriteFileText("victim.json", "{}");
  EXPECT_EQ(SensorCurve_Delete(".."), -1);
  EXPECT_EQ(SensorCurve_Delete("../victim"), -1);
  EXPECT_TRUE(std::filesystem::exists(PathOf("victim.json")));
}

TEST_F(SensorCurveTest, BadFilesLoadAsNothing)
{
  struct
  {
    const char* name;
    const char* text;
    // -1 covers everything that yields no JSON: garbage, an empty file and, further down, a
    // missing one. -2 and -3 are the parser's codes passed through, and -7 is a refused name.
    int32_t want;
  } cases[] = {
    {"Garbage", "not json {", -1},
    {"Empty", "", -1},
    {"Types", R"({"start": "a", "step": 1, "values": [1, 2]})", -2},
    {"Short", R"({"start": 0, "step": 1, "values": [1]})", -3},
  };
  for (const auto& c : cases)
  {
    WriteCurveFile(std::string(c.name) + ".json", c.text);
    SensorCurve curve;
    EXPECT_EQ(SensorCurve_LoadByName(c.name, &curve), c.want) << c.name;
    EXPECT_EQ(curve.values, nullptr);
    EXPECT_EQ(SensorCurve_GetByName(c.name), nullptr) << c.name;
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "SensorCurve: load sensors/Garbage.json failed: "));
  SensorCurve curve;
  EXPECT_EQ(SensorCurve_LoadByName("Missing", &curve), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "SensorCurve: load sensors/Missing.json failed: "));
  EXPECT_EQ(SensorCurve_LoadByName("../Missing", &curve), -7);
  EXPECT_EQ(SensorCurve_GetByName("../Missing"), nullptr);
  EXPECT_EQ(SensorCurve_GetByName(nullptr), nullptr);
}

TEST_F(SensorCurveTest, FlatAndUnorderedFilesLoad)
{
  WriteCurveFile("Order.json", R"({"start": 0, "step": 1, "values": [1, 5, 4]})");
  // One curve comes from a file written directly and one through SensorCurve_Install, so both ways
  // in must accept what the lookup can handle.
  ASSERT_EQ(Install("Flat", R"({"start": 7, "step": 0, "values": [1, 2]})"), 0);
  SensorCurve* order = SensorCurve_GetByName("Order");
  ASSERT_NE(order, nullptr);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(order, 3), 0.5f);
  SensorCurve* flat = SensorCurve_GetByName("Flat");
  ASSERT_NE(flat, nullptr);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(flat, 1.5f), 7);
}

TEST_F(SensorCurveTest, FailedNamesAreRememberedUntilTheFilesChange)
{
  // The first request tries the file and fails; the second is answered from the list of failed
  // names, so only one warning is logged.
  EXPECT_EQ(SensorCurve_GetByName("Late"), nullptr);
  EXPECT_EQ(SensorCurve_GetByName("Late"), nullptr);
  EXPECT_EQ(CountLogged(VLOG_LEVEL_WRN, "load sensors/Late.json failed"), 1u);

  // A file that appears behind the module's back is not seen until the curve files change.
  WriteCurveFile("Late.json", R"({"start": 0, "step": 1, "values": [0, 10]})");
  EXPECT_EQ(SensorCurve_GetByName("Late"), nullptr);
  // Installing any curve clears the failed names, not just its own, so "Late" is tried again and
  // found.
  ASSERT_EQ(Install("Other", s_Pt), 0);
  SensorCurve* late = SensorCurve_GetByName("Late");
  ASSERT_NE(late, nullptr);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(late, 5), 0.5f);

  EXPECT_EQ(SensorCurve_GetByName("Gone"), nullptr);
  WriteCurveFile("Gone.json", R"({"start": 0, "step": 1, "values": [0, 10]})");
  // Listing clears the failed names too. The returned list is not needed, but it is owned by the
  // caller and has to be released.
  json_decref(SensorCurve_ListJSON());
  EXPECT_NE(SensorCurve_GetByName("Gone"), nullptr);

  EXPECT_EQ(SensorCurve_GetByName("Again"), nullptr);
  WriteCurveFile("Again.json", R"({"start": 0, "step": 1, "values": [0, 10]})");
  EXPECT_EQ(SensorCurve_GetByName("Again"), nullptr);
  // Deleting is the third way to clear them, even for an unrelated curve.
  ASSERT_EQ(SensorCurve_Delete("Other"), 0);
  EXPECT_NE(SensorCurve_GetByName("Again"), nullptr);
}

TEST_F(SensorCurveTest, FailedListFullStillRetries)
{
  // Fills the list of failed names completely. A further name cannot be remembered, so each
  // request for "Extra" reads the disk again and logs twice, while "M0" keeps its place and is not
  // retried.
  for (int i = 0; i < SENSORCURVE_REGISTRY_SIZE; i++)
    EXPECT_EQ(SensorCurve_GetByName(("M" + std::to_string(i)).c_str()), nullptr);
  EXPECT_EQ(SensorCurve_GetByName("Extra"), nullptr);
  EXPECT_EQ(SensorCurve_GetByName("Extra"), nullptr);
  EXPECT_EQ(CountLogged(VLOG_LEVEL_WRN, "load sensors/Extra.json failed"), 2u);
  EXPECT_EQ(SensorCurve_GetByName("M0"), nullptr);
  EXPECT_EQ(CountLogged(VLOG_LEVEL_WRN, "load sensors/M0.json failed"), 1u);
}

TEST_F(SensorCurveTest, RegistryHoldsThirtyTwoCurves)
{
  // Runs one past the registry size, so 33 curves exist, C0 to C32. Installing all of them
  // succeeds because it only writes files; the limit applies when a curve is loaded.
  for (int i = 0; i <= SENSORCURVE_REGISTRY_SIZE; i++)
    ASSERT_EQ(Install(("C" + std::to_string(i)).c_str(), s_Pt), 0);
  for (int i = 0; i < SENSORCURVE_REGISTRY_SIZE; i++)
    EXPECT_NE(SensorCurve_GetByName(("C" + std::to_string(i)).c_str()), nullptr) << i;
  EXPECT_EQ(SensorCurve_GetByName("C32"), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "SensorCurve: registry full (32), cannot load 'C32'"));
  // A full registry turns the new curve away and does not evict an old one.
  EXPECT_NE(SensorCurve_GetByName("C0"), nullptr);

  // Empties the registry, after which C32 fits. Pointers obtained before this call must not be
  // used any more.
  SensorCurve_Dispose();
  EXPECT_NE(SensorCurve_GetByName("C32"), nullptr);
}

// The registry's values are bounded as a whole, not only by the number of curves.
TEST_F(SensorCurveTest, RegistryValuesAreCapped)
{
  // The cap is 262144 values and four full curves take 4 * 65535 = 262140, which leaves room for
  // exactly 4 more. The numbers further down rely on this.
  static_assert(SENSORCURVE_REGISTRY_VALUES_MAX / SENSORCURVE_VALUES_MAX == 4, "four curves of the most values fit");
  json_t* big = Parse(R"({"start": 0, "step": 1})");
  json_t* values = json_array();
  for (int i = 0; i < SENSORCURVE_VALUES_MAX; i++)
    json_array_append_new(values, json_integer(i));
  json_object_set_new(big, "values", values);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(SensorCurve_Install(("Big" + std::to_string(i)).c_str(), big), 0);
  for (int i = 0; i < 4; i++)
    ASSERT_NE(SensorCurve_GetByName(("Big" + std::to_string(i)).c_str()), nullptr) << i;
  EXPECT_EQ(SensorCurve_GetByName("Big4"), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "SensorCurve: registry holds 262140 of 262144 values, cannot load 'Big4' (65535)"));
  // Not read again until the curve files change.
  EXPECT_EQ(SensorCurve_GetByName("Big4"), nullptr);
  // Being over the cap counts as a failure to remember, just like a missing file.
  EXPECT_EQ(CountLogged(VLOG_LEVEL_WRN, "cannot load 'Big4'"), 1u);

  // What still fits loads, up to the cap itself.
  ASSERT_EQ(Install("Small", R"({"start": 0, "step": 1, "values": [0, 10]})"), 0);
  ASSERT_EQ(Install("Last", R"({"start": 0, "step": 1, "values": [0, 10]})"), 0);
  SensorCurve* small = SensorCurve_GetByName("Small");
  ASSERT_NE(small, nullptr);
  ASSERT_NE(SensorCurve_GetByName("Last"), nullptr);

  // A resident curve may be replaced by one of the same size, not grown past the cap.
  ASSERT_EQ(SensorCurve_Install("Big0", big), 0);
  std::string before = ReadFileText("sensors/Small.json");
  // Here 262144 - 2 + 65535 = 327677 goes past the cap. The check has to come before the file is
  // written and before the loaded curve is changed, since both must be as they were.
  EXPECT_EQ(SensorCurve_Install("Small", big), -3);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SensorCurve_Install: 'Small' would take the registry past 262144 values"));
  EXPECT_TRUE(ReadFileText("sensors/Small.json") == before);
  EXPECT_EQ(small->count, 2u);
  EXPECT_FLOAT_EQ(SensorCurve_Lookup(small, 5), 0.5f);
  json_decref(big);

  // With nothing loaded the cap is free again, so Big4 loads. The pointer in small is no longer
  // valid from here on.
  SensorCurve_Dispose();
  EXPECT_NE(SensorCurve_GetByName("Big4"), nullptr);
}

TEST_F(SensorCurveTest, ListDescribesEveryReadableFile)
{
  // Without a folder the result is an empty array and a warning, not null, so callers can walk it
  // without a special case.
  json_t* list = SensorCurve_ListJSON();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(json_array_size(list), 0u);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "SensorCurve: directory 'sensors' not found"));
  json_decref(list);

  ASSERT_EQ(Install("PT1000", s_Pt), 0);
  WriteCurveFile("NTC.json", R"({"start": 0, "step": 1, "values": [2, 1], "measurement": "mA"})");
  WriteCurveFile("Broken.json", "{");
  WriteCurveFile("notes.txt", "{}");
  WriteCurveFile(".json", "{}");
  // Listed although {} is no usable curve: listing needs only readable JSON. The name is cut to 24
  // characters, the display falls back to the name and the measurement to "Ohm". The text file and
  // the file with nothing before .json are passed over.
  WriteCurveFile("123456789012345678901234567.json", "{}");

  list = SensorCurve_ListJSON();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> rows;
  size_t index;
  json_t* entry;
  json_array_foreach(list, index, entry)
  {
    // The entries and their strings belong to the list, so they are copied into rows before the
    // list is released.
    rows.push_back(std::string(json_string_value(json_object_get(entry, "name"))) + "|" +
                   json_string_value(json_object_get(entry, "display")) + "|" +
                   json_string_value(json_object_get(entry, "measurement")));
  }
  json_decref(list);
  // Directory order is not defined, so the rows are sorted before they are compared.
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> want = {
    "123456789012345678901234|123456789012345678901234|Ohm",
    "NTC|NTC|mA",
    "PT1000|Pt 1000|Ohm",
  };
  EXPECT_EQ(rows, want);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "SensorCurve: list skip sensors/Broken.json: "));
}
