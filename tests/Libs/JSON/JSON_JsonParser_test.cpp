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
    int32_t status = 99;
    switch (c.getter)
    {
    case PathGetter::String:
      EXPECT_STREQ(JSON_getString(document, c.path, s_DefaultText, &status), c.wantText);
      break;
    case PathGetter::UInt8:
      EXPECT_EQ(JSON_getUInt8(document, c.path, (uint8_t)s_DefaultInteger, &status), (uint8_t)c.wantInteger);
      break;
    case PathGetter::UInt32:
      EXPECT_EQ(JSON_getUInt32(document, c.path, (uint32_t)s_DefaultInteger, &status), (uint32_t)c.wantInteger);
      break;
    case PathGetter::UInt64:
      EXPECT_EQ(JSON_getUInt64(document, c.path, (uint64_t)s_DefaultInteger, &status), (uint64_t)c.wantInteger);
      break;
    case PathGetter::Int:
      EXPECT_EQ(JSON_getInt(document, c.path, (int32_t)s_DefaultInteger, &status), (int32_t)c.wantInteger);
      break;
    case PathGetter::Double:
      EXPECT_DOUBLE_EQ(JSON_getDouble(document, c.path, s_DefaultDouble, &status), c.wantDouble);
      break;
    case PathGetter::Bool:
      EXPECT_EQ(JSON_getBool(document, c.path, s_DefaultBool, &status), (uint8_t)c.wantInteger);
      break;
    case PathGetter::Array:
      EXPECT_EQ(JSON_getArray(document, c.path, nullptr, &status) != nullptr, c.wantText != nullptr);
      break;
    case PathGetter::Object:
      status = JSON_getObject(document, c.path) != nullptr ? 0 : -1;
      EXPECT_EQ(status == 0, c.wantText != nullptr);
      break;
    }
    EXPECT_EQ(status, c.wantStatus);
    json_value_free(document);
  }
}

TEST(JSONPathJsonParser, FirstOfDuplicateNamesWinsAndNullsAreSafe)
{
  // jansson keeps the last of duplicate names; json-parser keeps them all and the first is read.
  json_value* document = Parse(R"({"k":"first","k":"second","e":{}})");
  int32_t status = 1;
  EXPECT_STREQ(JSON_getString(document, "k", "d", &status), "first");
  EXPECT_EQ(status, 0);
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
