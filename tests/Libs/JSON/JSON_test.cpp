/*
 * Checks the path getters, the recursive merge and the logging printer on jansson documents. Tests
 * build trees with Parse or jansson calls, compare merged ones through the text from Dump, and
 * give back their own references with json_decref. The logging test runs in a fixture that starts
 * VLog with a capturing sink; its lines gather in s_Lines, which outlives a test and is therefore
 * emptied in SetUp.
 */
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/hex.h"

#include "JSON_PathCases.h"

#include <gtest/gtest.h>

#include <jansson.h>

#include <string>
#include <vector>

namespace
{

// Holds its own copies of the text, so a line can be checked after the sink call that delivered it
// has returned.
struct LoggedLine
{
  int32_t level;
  std::string tag;
  std::string message;
};

std::vector<LoggedLine> s_Lines;

void _CaptureWrite(VLog_Sink*, const VLog_Record* record)
{
  // A null tag becomes an empty string, because building a std::string from a null pointer is
  // undefined.
  s_Lines.push_back({record->level, record->tag != nullptr ? record->tag : "", record->message});
}

VLog_Sink s_CaptureSink = {"capture", VLOG_LEVEL_TRC, _CaptureWrite, nullptr, nullptr};

class JSONLogTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    s_Lines.clear();
    VLog_Initialize();
    VLog_AddSink(&s_CaptureSink);
  }
  void TearDown() override { VLog_Shutdown(); }
};

json_t* Parse(const char* text)
{
  json_error_t error;
  json_t* document = json_loads(text, 0, &error);
  EXPECT_NE(document, nullptr) << text << ": " << error.text;
  return document;
}

std::string Dump(const json_t* value)
{
  // Sorted keys make the text independent of insertion order: merging new into an object that
  // holds old still prints new first.
  char* text = json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS);
  std::string result = text != nullptr ? text : "";
  free(text);
  return result;
}

} // namespace

TEST(JSONPath, SharedCasesOnJansson)
{
  for (const PathCase& c : s_PathCases)
  {
    SCOPED_TRACE(std::string(c.document) + " @ '" + c.path + "'");
    json_t* document = Parse(c.document);
    RunPathCase(document, c);
    json_decref(document);
  }
}

TEST(JSONPath, NullDocumentPathAndStatusAreSafe)
{
  int32_t status = 0;
  EXPECT_STREQ(JSON_getString((json_t*)nullptr, "a", "d", &status), "d");
  EXPECT_EQ(status, -1);
  json_t* document = Parse(R"({"a":"x"})");
  EXPECT_STREQ(JSON_getString(document, nullptr, "d", &status), "d");
  EXPECT_EQ(status, -1);
  EXPECT_STREQ(JSON_getString(document, "a", "d", nullptr), "x");
  json_decref(document);
}

TEST(JSONPath, SegmentLengthLimit)
{
  // 4095 characters is the longest segment that fits the shared buffer with its NUL.
  for (size_t length : {size_t(4095), size_t(4096)})
  {
    SCOPED_TRACE(length);
    std::string name(length, 'k');
    json_t* inner = json_pack("{s:i}", "v", 3);
    json_t* document = json_object();
    // Hands the reference to inner over to document, so the one json_decref below releases both.
    json_object_set_new(document, name.c_str(), inner);
    int32_t status = 0;
    int32_t value = JSON_getInt(document, (name + "/v").c_str(), -5, &status);
    // 4095 characters plus the NUL fill 4096 bytes; one character more gives the default and -1,
    // as for a missing name.
    EXPECT_EQ(value, length == 4095 ? 3 : -5);
    EXPECT_EQ(status, length == 4095 ? 0 : -1);
    json_decref(document);
  }
}

TEST(JSONPath, PathHeldInTheSharedBufferStillResolves)
{
  // Callers build paths with the shared text helpers; the lookup cuts its segments into that same
  // buffer and must not clobber the rest of the path.
  json_t* document = Parse(R"({"ab":{"c":{"defgh":"end"}}})");
  // Written to the start of the buffer, defgh and its NUL would take bytes 0 to 5, while the
  // path's own defgh begins at byte 5, so the two overlap.
  snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s", "ab/c/defgh");
  int32_t status = 1;
  EXPECT_STREQ(JSON_getString(document, g_StringBuffer, "d", &status), "end");
  EXPECT_EQ(status, 0);
  json_decref(document);
}

TEST(JSONPath, ThreeSegmentConfigurationPath)
{
  json_t* document = Parse(R"({"software":{"channel":"beta","update":{"window":"02:00"}},"timezone":{"TZ":"UTC0"}})");
  EXPECT_STREQ(JSON_getString(document, "software/update/window", "", nullptr), "02:00");
  EXPECT_STREQ(jansson_loadString(document, "software/channel", ""), "beta");
  json_decref(document);
}

// Where both sides hold an object under a name, the merge descends; otherwise the source's value
// replaces the destination's. Members found only in the destination stay. In the second case b
// goes from 0 to 1 and c keeps its 2, while in the fourth the number 5 drops the whole object with
// keep.
TEST(JSONUpdate, DeepMergeCases)
{
  struct
  {
    const char* source;
    const char* destination;
    const char* want;
  } cases[] = {
    {R"({"x":[1]})", R"({"x":{"y":1}})", R"({"x":[1]})"},
    {R"({"a":{"b":1}})", R"({"a":{"b":0,"c":2}})", R"({"a":{"b":1,"c":2}})"},
    {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":5}})", R"({"a":{"b":{"c":1}}})"},
    {R"({"a":5})", R"({"a":{"keep":1}})", R"({"a":5})"},
    {R"({"new":{"n":1}})", R"({"old":true})", R"({"new":{"n":1},"old":true})"},
    {R"({})", R"({"k":1})", R"({"k":1})"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.source) + " into " + c.destination);
    json_t* source = Parse(c.source);
    json_t* destination = Parse(c.destination);
    EXPECT_EQ(JSON_update(source, destination), 0);
    EXPECT_EQ(Dump(destination), c.want);
    json_decref(source);
    json_decref(destination);
  }
}

TEST(JSONUpdate, RefusesNonObjectsAndSharesReplacedMembers)
{
  json_t* object = Parse(R"({"a":1})");
  json_t* array = Parse("[1]");
  EXPECT_EQ(JSON_update(nullptr, object), -1);
  EXPECT_EQ(JSON_update(object, nullptr), -1);
  EXPECT_EQ(JSON_update(array, object), -1);
  EXPECT_EQ(jansson_update(object, array), -1);
  EXPECT_EQ(JSON_update(object, object), 0);
  EXPECT_EQ(Dump(object), R"({"a":1})");

  // The replaced member is the source's own value: the destination holds one more reference.
  json_t* source = Parse(R"({"list":[1]})");
  json_t* destination = Parse(R"({"list":{"old":1}})");
  ASSERT_EQ(jansson_update(source, destination), 0);
  json_t* shared = json_object_get(source, "list");
  EXPECT_EQ(json_object_get(destination, "list"), shared);
  EXPECT_EQ(shared->refcount, 2u);
  // The source goes first on purpose: its release takes the count from 2 to 1, and the list must
  // still print from the destination.
  json_decref(source);
  EXPECT_EQ(Dump(destination), R"({"list":[1]})");
  json_decref(destination);
  json_decref(object);
  json_decref(array);
}

TEST_F(JSONLogTest, PrintfLogsTheIndentedDocumentAtDebug)
{
  // A null document still logs a line, which is why three lines are expected.
  JSON_Printf(nullptr);
  json_t* document = Parse(R"({"a":1})");
  JSON_Printf(document);
  json_decref(document);
  json_t* number = json_integer(5);
  JSON_Printf(number);
  json_decref(number);
  ASSERT_EQ(s_Lines.size(), 3u);
  EXPECT_EQ(s_Lines[0].level, VLOG_LEVEL_DBG);
  EXPECT_EQ(s_Lines[0].tag, "JSON");
  EXPECT_EQ(s_Lines[0].message, "JSON_Printf: JSON is NULL");
  EXPECT_EQ(s_Lines[1].level, VLOG_LEVEL_DBG);
  EXPECT_EQ(s_Lines[1].message, "{\n \"a\": 1\n}");
  EXPECT_EQ(s_Lines[2].message, "5");
}
