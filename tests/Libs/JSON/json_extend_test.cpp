/*
 * Parses one fixed JSON document for each test and looks its members up by name, checking the
 * returned code and what is left in the output. A result of 0 means a value was delivered. Among
 * the failures, -2 stands for a name that is not there, -3 for a value of the wrong kind and -4
 * for a string that cannot be converted. The last test also covers the forms that search a list of
 * nodes.
 */
#include "Libs/JSON/json_extend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// The value of big is 2^32 + 2, so its low 32 bits are 2, and sbig is a string beyond 32 bits. The
// member t holds a real boolean, while true and TRUE hold strings.
const char s_Doc[] = R"({"i":-7,"big":4294967298,"r":2.9,"nr":-2.9,"s":"42","sneg":"-5","sbig":"5000000000",)"
                     R"("sv":"3.5V","sd":"3.5","se":"","t":true,"f":false,"n":null,"o":{"x":1},"a":[1],)"
                     R"("True":"True","true":"true","False":"False","TRUE":"TRUE","yes":"yes","two":2,"neg":-1,"rp":0.5,)"
                     R"("dup":1,"dup":2})";

class JsonExtend : public ::testing::Test
{
protected:
  void SetUp() override
  {
    char error[json_error_max] = {};
    json_settings settings = {};
    m_Doc = json_parse_ex(&settings, s_Doc, strlen(s_Doc), error);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a null
    // document.
    ASSERT_NE(m_Doc, nullptr) << error;
  }
  void TearDown() override { json_value_free(m_Doc); }
  json_value* m_Doc = nullptr;
};

} // namespace

TEST_F(JsonExtend, NodeCodes)
{
  // Starts non-null so that the null check below proves the failed call cleared it.
  json_value* out = m_Doc;
  EXPECT_EQ(json_extend_getNodeByName(nullptr, "i", &out), -3);
  EXPECT_EQ(out, nullptr);
  json_value* array = nullptr;
  ASSERT_EQ(json_extend_getArrayByName(m_Doc, "a", &array), 0);
  EXPECT_EQ(json_extend_getNodeByName(array, "i", &out), -1);
  EXPECT_EQ(json_extend_getNodeByName(m_Doc, "I", &out), -2); // names compare exactly
  EXPECT_EQ(json_extend_getNodeByName(m_Doc, nullptr, &out), -2);
  EXPECT_EQ(json_extend_getNodeByName(m_Doc, "n", &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->type, json_null);
  int32_t value = 0;
  EXPECT_EQ(json_extend_getIntValueByName(m_Doc, "dup", &value), 0);
  EXPECT_EQ(value, 1); // the first in document order
}

TEST_F(JsonExtend, NumberGetters)
{
  // Numbers are cut toward zero and then to 32 bits: -2.9 gives -2, and -7 read as unsigned is
  // 2^32 - 7 = 0xFFFFFFF9. Strings are stricter: "-5" is refused as unsigned instead of wrapping.
  struct
  {
    const char* name;
    int32_t intRc;
    int32_t wantInt;
    int32_t uintRc;
    uint32_t wantUInt;
  } cases[] = {
    {"i", 0, -7, 0, 0xFFFFFFF9u},   {"big", 0, 2, 0, 2u},   {"r", 0, 2, 0, 2u},     {"nr", 0, -2, 0, 0xFFFFFFFEu},
    {"s", 0, 42, 0, 42u},           {"sneg", 0, -5, -4, 0}, {"sbig", -4, 0, -4, 0}, {"sv", -4, 0, -4, 0},
    {"se", -4, 0, -4, 0},           {"t", -3, 0, -3, 0},    {"n", -3, 0, -3, 0},    {"o", -3, 0, -3, 0},
    {"missing", -2, 0, -2, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A failed read must leave the output alone; 123 shows this because no case expects that
    // value.
    int32_t i = 123;
    uint32_t u = 123;
    EXPECT_EQ(json_extend_getIntValueByName(m_Doc, c.name, &i), c.intRc);
    EXPECT_EQ(i, c.intRc == 0 ? c.wantInt : 123);
    EXPECT_EQ(json_extend_getLngValueByName(m_Doc, c.name, &i), c.intRc);
    EXPECT_EQ(json_extend_getUIntValueByName(m_Doc, c.name, &u), c.uintRc);
    EXPECT_EQ(u, c.uintRc == 0 ? c.wantUInt : 123u);
    EXPECT_EQ(json_extend_getULngValueByName(m_Doc, c.name, &u), c.uintRc);
  }

  uint64_t u64 = 0;
  EXPECT_EQ(json_extend_getUInt64ValueByName(m_Doc, "big", &u64), 0);
  EXPECT_EQ(u64, 4294967298ull);
  EXPECT_EQ(json_extend_getUInt64ValueByName(m_Doc, "s", &u64), 0);
  EXPECT_EQ(u64, 42u);
  // Strings are read as 32-bit unsigned decimals even here.
  EXPECT_EQ(json_extend_getUInt64ValueByName(m_Doc, "sbig", &u64), -4);

  double d = 0;
  EXPECT_EQ(json_extend_getDblValueByName(m_Doc, "sd", &d), 0);
  EXPECT_EQ(d, 3.5);
  EXPECT_EQ(json_extend_getDblValueByName(m_Doc, "sv", &d), -4);
  EXPECT_EQ(json_extend_getDblValueByName(m_Doc, "i", &d), 0);
  EXPECT_EQ(d, -7.0);
  EXPECT_EQ(json_extend_getDblValueByName(m_Doc, "a", &d), -3);
  float f = 0;
  EXPECT_EQ(json_extend_getFloatValueByName(m_Doc, "r", &f), 0);
  EXPECT_EQ(f, 2.9f);
  EXPECT_EQ(json_extend_getFloatValueByName(m_Doc, "sd", &f), 0);
  EXPECT_EQ(f, 3.5f);
}

TEST_F(JsonExtend, BoolGetter)
{
  // Numbers count as true when above zero: 0.5 gives 1, so it is not cut to an integer first, and
  // -1 gives 0. Strings must match in case.
  struct
  {
    const char* name;
    int32_t rc;
    uint8_t want;
  } cases[] = {{"True", 0, 1}, {"true", 0, 1},  {"False", 0, 0}, {"TRUE", -4, 9}, {"yes", -4, 9}, {"t", 0, 1},
               {"f", 0, 0},    {"two", 0, 1},   {"neg", 0, 0},   {"rp", 0, 1},    {"nr", 0, 0},   {"n", -3, 9},
               {"a", -3, 9},   {"zz", -2, 9}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    uint8_t b = 9;
    EXPECT_EQ(json_extend_getBoolValueByName(m_Doc, c.name, &b), c.rc);
    EXPECT_EQ(b, c.want);
  }
}

TEST_F(JsonExtend, StringArrayAndListForms)
{
  const char* text = "stale";
  EXPECT_EQ(json_extend_getStringValueByName(m_Doc, "i", &text), -3);
  EXPECT_EQ(text, nullptr); // cleared first
  EXPECT_EQ(json_extend_getStringValueByName(m_Doc, "sv", &text), 0);
  EXPECT_STREQ(text, "3.5V");
  json_value* array = nullptr;
  EXPECT_EQ(json_extend_getArrayByName(m_Doc, "o", &array), -3);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(json_extend_getArrayByName(m_Doc, "a", &array), 0);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->u.array.length, 1u);

  json_value* object = nullptr;
  ASSERT_EQ(json_extend_getNodeByName(m_Doc, "o", &object), 0);
  // The null entry is skipped and the search goes on past nodes lacking the name: x is found in
  // object, i only in m_Doc. With a count of 1 just the null entry is left, which gives -1 instead
  // of -2.
  json_value* nodes[] = {nullptr, object, m_Doc};
  int32_t value = 0;
  EXPECT_EQ(json_extend_getIntValueByName_(nodes, 3, "x", &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(json_extend_getIntValueByName_(nodes, 3, "i", &value), 0);
  EXPECT_EQ(value, -7);
  EXPECT_EQ(json_extend_getIntValueByName_(nodes, 3, "zz", &value), -2);
  EXPECT_EQ(json_extend_getIntValueByName_(nodes, 1, "i", &value), -1);
  EXPECT_EQ(json_extend_getStringValueByName_(nodes, 3, "s", &text), 0);
  EXPECT_STREQ(text, "42");
  uint8_t b = 0;
  EXPECT_EQ(json_extend_getBoolValueByName_(nodes, 3, "TRUE", &b), -4);
}
