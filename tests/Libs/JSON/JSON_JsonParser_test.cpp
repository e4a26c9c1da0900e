/*
 * Drives the JSON getters with documents parsed by json-parser, through the shared path cases and
 * through cases specific to this parser. Each test owns the tree it gets from Parse and releases
 * it with json_value_free after its last check.
 */
#include "Libs/JSON/JSON.h"
#include "Libs/hex.h"

#include "JSON_PathCases.h"

#include <gtest/gtest.h>

#include <json-parser/json.h>

#include <cstring>
#include <string>

namespace
{

json_value* Parse(const char* text)
{
  char error[json_error_max] = {};
  json_settings settings = {};
  json_value* document = json_parse_ex(&settings, text, strlen(text), error);
  EXPECT_NE(document, nullptr) << text << ": " << error;
  return document;
}

} // namespace

TEST(JSONPathJsonParser, SharedCasesOnJsonParser)
{
  for (const PathCase& c : s_PathCases)
  {
    SCOPED_TRACE(std::string(c.document) + " @ '" + c.path + "'");
    json_value* document = Parse(c.document);
    RunPathCase(document, c);
    json_value_free(document);
  }
}

TEST(JSONPathJsonParser, FirstOfDuplicateNamesWinsAndNullsAreSafe)
{
  // jansson keeps the last of duplicate names; json-parser keeps them all and the first is read.
  json_value* document = Parse(R"({"k":"first","k":"second","e":{}})");
  // Starts at a value no check expects, so the 0 below proves that the getter wrote it.
  int32_t status = 1;
  EXPECT_STREQ(JSON_getString(document, "k", "d", &status), "first");
  EXPECT_EQ(status, 0);
  // The object e exists but is empty, so the walk fails at x and the default 9 comes back.
  EXPECT_EQ(JSON_getInt(document, "e/x", 9, &status), 9);
  EXPECT_EQ(status, -1);
  EXPECT_STREQ(JSON_getString((json_value*)nullptr, "k", "d", &status), "d");
  EXPECT_EQ(status, -1);
  EXPECT_STREQ(JSON_getString(document, nullptr, "d", &status), "d");
  EXPECT_EQ(status, -1);
  json_value_free(document);
}

TEST(JSONPathJsonParser, PathHeldInTheSharedBufferStillResolves)
{
  json_value* document = Parse(R"({"ab":{"c":{"defgh":12}}})");
  snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s", "/ab/c/defgh");
  int32_t status = 1;
  EXPECT_EQ(JSON_getUInt32(document, g_StringBuffer, 0, &status), 12u);
  EXPECT_EQ(status, 0);
  json_value_free(document);
}
