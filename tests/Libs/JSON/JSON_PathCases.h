// Path-getter cases shared by the jansson and the json-parser suites, so that both document models
// are held to the same answers. Holds no library header: the two clash in one translation unit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

enum class PathGetter
{
  String,
  UInt8,
  UInt32,
  UInt64,
  Int,
  Double,
  Bool,
  Array,
  Object,
};

// Defaults the runners pass, chosen to differ from every answer found in a document.
static const char* const s_DefaultText = "dflt";
static const int64_t s_DefaultInteger = 77;
static const double s_DefaultDouble = 7.5;
static const uint8_t s_DefaultBool = 0;

struct PathCase
{
  const char* document;
  const char* path;
  PathGetter getter;
  const char* wantText;  // String: the text; Array/Object: non-null means "found"
  int64_t wantInteger;   // integer getters and Bool (as the getter's type, widened)
  double wantDouble;     // Double
  int32_t wantStatus;
};

static const char s_TimeZoneDoc[] = R"({"timezone":{"TZ":"UTC0"}})";
static const char s_NumbersDoc[] =
  R"({"real":2.9,"negReal":-2.9,"big":300,"minusOne":-1,"text":"42abc","blankText":"  -17 rest",)"
  R"("noDigits":"abc","volts":"3.5V","int":4,"one":1,"yes":true,"no":false,"nothing":null,)"
  R"("list":[1,2],"obj":{"k":1},"huge":1e300,"u64":1234567890123456789})";

static const PathCase s_PathCases[] = {
  // Paths.
  {s_TimeZoneDoc, "timezone/TZ", PathGetter::String, "UTC0", 0, 0, 0},
  {s_TimeZoneDoc, "/timezone/TZ", PathGetter::String, "UTC0", 0, 0, 0},
  {s_TimeZoneDoc, "timezone/X", PathGetter::String, "dflt", 0, 0, -1},
  {s_TimeZoneDoc, "timezone", PathGetter::String, "dflt", 0, 0, -2},
  {s_TimeZoneDoc, "timezone/TZ/deeper", PathGetter::String, "dflt", 0, 0, -1},
  {s_TimeZoneDoc, "timezone//TZ", PathGetter::String, "dflt", 0, 0, -1},
  {s_TimeZoneDoc, "//timezone/TZ", PathGetter::String, "dflt", 0, 0, -1},
  {s_TimeZoneDoc, "timezone/", PathGetter::String, "dflt", 0, 0, -1},
  {s_TimeZoneDoc, "", PathGetter::String, "dflt", 0, 0, -1},
  {s_TimeZoneDoc, "timezone", PathGetter::Object, "found", 0, 0, 0},
  {R"({"a/b":5})", "a/b", PathGetter::Int, nullptr, 5, 0, 0},
  // Only the whole remainder is tried as one name, never a shorter run of segments.
  {R"({"a":{"b/c":6}})", "a/b/c", PathGetter::Int, nullptr, 6, 0, 0},
  {R"({"a":{"b/c":{"d":6}}})", "a/b/c/d", PathGetter::Int, nullptr, 77, 0, -1},
  {R"({"a":{"b":{"c":"deep"}}})", "a/b/c", PathGetter::String, "deep", 0, 0, 0},
  {R"([{"a":1}])", "a", PathGetter::Int, nullptr, 77, 0, -1},
  // Integer kinds.
  {s_NumbersDoc, "big", PathGetter::UInt8, nullptr, 44, 0, 0},
  {s_NumbersDoc, "minusOne", PathGetter::UInt32, nullptr, 0xFFFFFFFF, 0, 0},
  {s_NumbersDoc, "u64", PathGetter::UInt64, nullptr, 1234567890123456789, 0, 0},
  {s_NumbersDoc, "real", PathGetter::UInt32, nullptr, 77, 0, -2},
  {s_NumbersDoc, "text", PathGetter::UInt8, nullptr, 77, 0, -2},
  {s_NumbersDoc, "missing", PathGetter::UInt64, nullptr, 77, 0, -1},
  // JSON_getInt converts reals and strings.
  {s_NumbersDoc, "real", PathGetter::Int, nullptr, 2, 0, 0},
  {s_NumbersDoc, "negReal", PathGetter::Int, nullptr, -2, 0, 0},
  {s_NumbersDoc, "text", PathGetter::Int, nullptr, 42, 0, 0},
  {s_NumbersDoc, "blankText", PathGetter::Int, nullptr, -17, 0, 0},
  {s_NumbersDoc, "noDigits", PathGetter::Int, nullptr, 0, 0, 0},
  {s_NumbersDoc, "huge", PathGetter::Int, nullptr, INT32_MAX, 0, 0},
  {s_NumbersDoc, "yes", PathGetter::Int, nullptr, 77, 0, -2},
  {s_NumbersDoc, "nothing", PathGetter::Int, nullptr, 77, 0, -2},
  // JSON_getDouble.
  {s_NumbersDoc, "real", PathGetter::Double, nullptr, 0, 2.9, 0},
  {s_NumbersDoc, "int", PathGetter::Double, nullptr, 0, 4.0, 0},
  {s_NumbersDoc, "volts", PathGetter::Double, nullptr, 0, 3.5, 0},
  {s_NumbersDoc, "noDigits", PathGetter::Double, nullptr, 0, 0.0, 0},
  {s_NumbersDoc, "list", PathGetter::Double, nullptr, 0, 7.5, -2},
  // JSON_getBool takes only true and false.
  {s_NumbersDoc, "yes", PathGetter::Bool, nullptr, 1, 0, 0},
  {s_NumbersDoc, "no", PathGetter::Bool, nullptr, 0, 0, 0},
  {s_NumbersDoc, "one", PathGetter::Bool, nullptr, 0, 0, -2},
  {s_NumbersDoc, "text", PathGetter::Bool, nullptr, 0, 0, -2},
  // Arrays and objects.
  {s_NumbersDoc, "list", PathGetter::Array, "found", 0, 0, 0},
  {s_NumbersDoc, "obj", PathGetter::Array, nullptr, 0, 0, -2},
  {s_NumbersDoc, "obj/k", PathGetter::Int, nullptr, 1, 0, 0},
  {s_NumbersDoc, "list/0", PathGetter::Int, nullptr, 77, 0, -1},
  {s_NumbersDoc, "gone", PathGetter::Object, nullptr, 0, 0, -1},
};

// Runs one case on a document of either model; the caller includes its library's header
// (the getters are overloaded for both document types) before this template is instantiated.
template <typename Document>
void RunPathCase(Document* document, const PathCase& c)
{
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
}
