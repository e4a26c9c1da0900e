/*
 * Pins down the return codes, conversions and ownership of the jansson helpers. The by-name
 * getters are run on one document that the fixture parses afresh for each test, and answer with a
 * code plus an output argument; the helper tests parse documents of their own for dotted paths,
 * defaults, parsing with logged errors and parsing under a memory budget. Nodes fetched from a
 * tree are borrowed from it, so the tests release only the roots and the references they took
 * themselves.
 */
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

json_t* Parse(const char* text)
{
  json_error_t error;
  json_t* document = json_loads(text, 0, &error);
  EXPECT_NE(document, nullptr) << text << ": " << error.text;
  return document;
}

// One document for the by-name tables.
const char s_Doc[] = R"({"i":-7,"big":4294967298,"r":2.9,"nr":-2.9,"s":"3.5","sv":"3.5V","se":"","t":true,"f":false,)"
                     R"("n":null,"o":{"x":1},"a":[1],"neg":-1,"two":2,"rz":0.0,"rp":0.5})";

// Write is static because the sink takes a plain function pointer. The messages are therefore
// static too and must be cleared before each check that counts them.
struct Capture
{
  static void Write(VLog_Sink*, const VLog_Record* record) { s_Messages.push_back(record->message); }
  static inline std::vector<std::string> s_Messages;
};

class JanssonExtend : public ::testing::Test
{
protected:
  void SetUp() override { m_Doc = Parse(s_Doc); }
  void TearDown() override { json_decref(m_Doc); }
  json_t* m_Doc = nullptr;
};

} // namespace

TEST_F(JanssonExtend, IntegerGetters)
{
  // The value 4294967298 is 2^32 + 2, so its low 32 bits are 2. Reals are cut toward zero: -2.9
  // becomes -2, which reads as 0xFFFFFFFE unsigned. Code -3 means the member has an unsuitable
  // type, -2 that it is missing.
  struct
  {
    const char* name;
    int32_t rc;
    int32_t wantInt;
    uint32_t wantUInt;
  } cases[] = {
    {"i", 0, -7, 0xFFFFFFF9u},
    {"big", 0, 2, 2u}, // low 32 bits
    {"r", 0, 2, 2u},
    {"nr", 0, -2, 0xFFFFFFFEu},
    {"s", -3, 0, 0},
    {"t", -3, 0, 0},
    {"n", -3, 0, 0},
    {"missing", -2, 0, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // No case yields 12345, so finding it afterwards shows that a failed call leaves the output
    // alone. Both signed getters write i and both unsigned ones u.
    int32_t i = 12345;
    uint32_t u = 12345;
    EXPECT_EQ(jansson_extend_getIntValueByName(m_Doc, c.name, &i), c.rc);
    EXPECT_EQ(jansson_extend_getUIntValueByName(m_Doc, c.name, &u), c.rc);
    EXPECT_EQ(jansson_extend_getLngValueByName(m_Doc, c.name, &i), c.rc);
    EXPECT_EQ(jansson_extend_getULngValueByName(m_Doc, c.name, &u), c.rc);
    EXPECT_EQ(i, c.rc == 0 ? c.wantInt : 12345);
    EXPECT_EQ(u, c.rc == 0 ? c.wantUInt : 12345u);
  }
  // The 64-bit getter keeps the full value that the 32-bit ones cut to 2.
  uint64_t u64 = 0;
  EXPECT_EQ(jansson_extend_getUInt64ValueByName(m_Doc, "big", &u64), 0);
  EXPECT_EQ(u64, 4294967298ull);
  EXPECT_EQ(jansson_extend_getUInt64ValueByName(m_Doc, "r", &u64), 0);
  EXPECT_EQ(u64, 2u);
  EXPECT_EQ(jansson_extend_getUInt64ValueByName(m_Doc, "s", &u64), -3);
}

TEST_F(JanssonExtend, RealGettersAndStrings)
{
  double d = 0;
  // A string counts only if its whole text is a number: "3.5" converts, while "3.5V" and the empty
  // string give -4 and leave d at 3.5. JSON_getDouble is laxer in the shared path cases and reads
  // "3.5V" as 3.5.
  EXPECT_EQ(jansson_extend_getDblValueByName(m_Doc, "s", &d), 0);
  EXPECT_EQ(d, 3.5);
  EXPECT_EQ(jansson_extend_getDblValueByName(m_Doc, "sv", &d), -4);
  EXPECT_EQ(jansson_extend_getDblValueByName(m_Doc, "se", &d), -4);
  EXPECT_EQ(d, 3.5);
  EXPECT_EQ(jansson_extend_getDblValueByName(m_Doc, "i", &d), 0);
  EXPECT_EQ(d, -7.0);
  EXPECT_EQ(jansson_extend_getDblValueByName(m_Doc, "t", &d), -3);

  float f = 0;
  EXPECT_EQ(jansson_extend_getFloatValueByName(m_Doc, "r", &f), 0);
  EXPECT_EQ(f, 2.9f);
  EXPECT_EQ(jansson_extend_getFloatValueByName(m_Doc, "i", &f), 0);
  EXPECT_EQ(f, -7.0f);
  // The float getter takes numbers only, so the string that the double getter converts is refused
  // here.
  EXPECT_EQ(jansson_extend_getFloatValueByName(m_Doc, "s", &f), -3);
}

TEST_F(JanssonExtend, BoolStringNodeAndArrayGetters)
{
  // A number is true only when it is above zero: 2 and 0.5 give 1, while 0.0 and -1 give 0. The 9
  // is the preset, still there after a failure.
  struct
  {
    const char* name;
    int32_t rc;
    uint8_t want;
  } bools[] = {{"neg", 0, 0}, {"two", 0, 1}, {"rz", 0, 0}, {"rp", 0, 1}, {"t", 0, 1},
               {"f", 0, 0},   {"s", -3, 9}, {"n", -3, 9},  {"x", -2, 9}};
  for (const auto& c : bools)
  {
    SCOPED_TRACE(c.name);
    uint8_t b = 9;
    EXPECT_EQ(jansson_extend_getBoolValueByName(m_Doc, c.name, &b), c.rc);
    EXPECT_EQ(b, c.want);
  }

  const char* text = nullptr;
  EXPECT_EQ(jansson_extend_getStringValueByName(m_Doc, "i", &text), -1);
  EXPECT_EQ(jansson_extend_getStringValueByName(m_Doc, "sv", &text), 0);
  EXPECT_STREQ(text, "3.5V");
  EXPECT_EQ(jansson_extend_getStringValueByName(nullptr, nullptr, &text), -1);
  // A null name makes the getter read the node itself instead of one of its members.
  EXPECT_EQ(jansson_extend_getStringValueByName(json_object_get(m_Doc, "s"), nullptr, &text), 0);
  EXPECT_STREQ(text, "3.5");

  json_t* node = nullptr;
  EXPECT_EQ(jansson_extend_getNodeByName(m_Doc, "o", &node), 0);
  EXPECT_EQ(node, json_object_get(m_Doc, "o"));
  // Only an object is accepted as a node, so an array gives -3. With a name, a parent that is null
  // or no object gives -2, the same code as a missing member.
  EXPECT_EQ(jansson_extend_getNodeByName(m_Doc, "a", &node), -3);
  EXPECT_EQ(jansson_extend_getNodeByName(nullptr, nullptr, &node), -3);
  EXPECT_EQ(jansson_extend_getNodeByName(nullptr, "o", &node), -2);
  EXPECT_EQ(jansson_extend_getNodeByName(json_object_get(m_Doc, "a"), "o", &node), -2);

  json_t* array = nullptr;
  // A return of 0 does not prove that an array was found: for an object it comes with a null
  // pointer, so callers must test the pointer as well.
  EXPECT_EQ(jansson_extend_getArrayByName(m_Doc, "o", &array), 0);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(jansson_extend_getArrayByName(nullptr, nullptr, &array), 0);
  EXPECT_EQ(jansson_extend_getArrayByName(m_Doc, "missing", &array), -2);
  EXPECT_EQ(jansson_extend_getArrayByName(m_Doc, "a", &array), 0);
  EXPECT_EQ(array, json_object_get(m_Doc, "a"));
}

TEST_F(JanssonExtend, ListFormsAskNodesInOrder)
{
  json_t* other = Parse(R"({"i":"text","only":5})");
  int32_t value = 0;
  // Null entries are skipped without counting as asked, and the first node that succeeds ends the
  // search.
  json_t* nodes[] = {nullptr, other, m_Doc};
  // other's "i" is a string (-3), so the answer comes from m_Doc.
  EXPECT_EQ(jansson_extend_getIntValueByName_(nodes, 3, "i", &value), 0);
  EXPECT_EQ(value, -7);
  EXPECT_EQ(jansson_extend_getIntValueByName_(nodes, 3, "only", &value), 0);
  EXPECT_EQ(value, 5);
  // The last answer comes back when none succeeds; -1 when no node was asked.
  EXPECT_EQ(jansson_extend_getIntValueByName_(nodes, 2, "missing", &value), -2);
  EXPECT_EQ(jansson_extend_getIntValueByName_(nodes, 1, "i", &value), -1);
  EXPECT_EQ(jansson_extend_getIntValueByName_(nullptr, 0, "i", &value), -1);
  const char* text = nullptr;
  // Here other comes first and its "i" is a string, so its text is the answer and the integer in
  // m_Doc plays no part.
  EXPECT_EQ(jansson_extend_getStringValueByName_(nodes, 3, "i", &text), 0);
  EXPECT_STREQ(text, "text");
  json_decref(other);
}

TEST(JanssonExtendHelpers, DottedPath)
{
  json_t* document = Parse(R"({"list":[{"name":"a"},{"name":"b"}],"o":{"p":{"q":3}}})");
  // A segment under an array is read as an index. With two elements, index 2 is past the end; a
  // negative, non-numeric or overflowing index also gives null instead of some other element.
  struct
  {
    const char* path;
    const char* wantName; // expected string value, or null for no node
  } cases[] = {{"list.1.name", "b"}, {"list.0.name", "a"}, {"list.2.name", nullptr}, {"list.-1.name", nullptr},
               {"list.x.name", nullptr}, {"list.99999999999999999999.name", nullptr}, {"o.p.q.r", nullptr},
               {"missing.name", nullptr}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.path);
    json_t* node = jansson_getPath(document, c.path);
    if (c.wantName == nullptr)
      EXPECT_EQ(node, nullptr);
    else
      EXPECT_STREQ(json_string_value(node), c.wantName);
  }
  EXPECT_EQ(json_integer_value(jansson_getPath(document, "o.p.q")), 3);
  // An empty path names the document itself, unlike the slash paths, where it counts as not found.
  EXPECT_EQ(jansson_getPath(document, ""), document);
  EXPECT_EQ(jansson_getPath(nullptr, "o"), nullptr);
  json_decref(document);
}

TEST(JanssonExtendHelpers, CheckReadAndLoad)
{
  json_t* document = Parse(R"({"s":"x","i":3,"r":1.25,"b":true,"a":[],"o":{"k":2}})");
  EXPECT_EQ(jansson_extend_check(document, "s", JSON_STRING), 0);
  EXPECT_EQ(jansson_extend_check(document, "s", JSON_INTEGER), -2);
  EXPECT_EQ(jansson_extend_check(document, "zz", JSON_STRING), -1);
  EXPECT_EQ(jansson_extend_check(nullptr, "s", JSON_STRING), -1);

  EXPECT_STREQ(jansson_readString(document, "s"), "x");
  // Compared by address: the fallback is the shared empty string itself, whereas js_getString
  // reports the same mismatch with null.
  EXPECT_EQ(jansson_readString(document, "i"), g_jansson_EmptyString);
  EXPECT_EQ(jansson_readString(nullptr, "s"), g_jansson_EmptyString);
  EXPECT_EQ(js_getString(document, "i"), nullptr);
  EXPECT_STREQ(js_getString(document, "s"), "x");

  EXPECT_EQ(jansson_loadInt(document, "o/k", -1), 2);
  // The real 1.25 is cut to 1 here, though JSON_getUInt32 refuses reals in the shared path cases.
  EXPECT_EQ(jansson_loadUInt(document, "r", 9), 1u);
  EXPECT_EQ(jansson_loadUInt(document, "zz", 9), 9u);
  EXPECT_EQ(jansson_loadBool(document, "b", 0), 1);
  EXPECT_NE(jansson_loadArray(document, "a", nullptr), nullptr);
  // The default comes back as the very pointer passed in.
  EXPECT_EQ(jansson_loadObject(document, "zz", document), document);
  EXPECT_EQ(jansson_loadObject(document, "o", nullptr), json_object_get(document, "o"));
  EXPECT_EQ(jansson_loadFloat(document, "r", 0.0f), 1.25f);
  EXPECT_EQ(jansson_loadFloat(document, "zz", 0.5f), 0.5f);
  jansson_printf(document);
  jansson_printf(nullptr);
  json_decref(document);
}

TEST(JanssonExtendHelpers, ParseAndFree)
{
  VLog_Initialize();
  // The sink lives on this stack frame, so VLog_Shutdown has to run before the test returns.
  VLog_Sink sink = {"capture", VLOG_LEVEL_TRC, Capture::Write, nullptr, nullptr};
  VLog_AddSink(&sink);

  json_t* document = jansson_parse(R"({"a":[1,2]})");
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(json_array_size(json_object_get(document, "a")), 2u);
  // The extra reference keeps the array alive when its parent is freed; the count then falls from
  // 2 to 1.
  json_t* kept = json_incref(json_object_get(document, "a"));
  jansson_free(document);
  EXPECT_EQ(kept->refcount, 1u);
  jansson_free(kept);
  jansson_free(nullptr);
  jansson_free(json_true()); // never freed

  for (const char* bad : {"{", "{\"a\":}", "", "[1,]", "{\"a\":1} trailing"})
  {
    SCOPED_TRACE(bad);
    Capture::s_Messages.clear();
    EXPECT_EQ(jansson_parse(bad), nullptr);
    // Exactly one message is wanted for each bad text, and the assertion also guards the access to
    // element 0.
    ASSERT_EQ(Capture::s_Messages.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(Capture::s_Messages[0].rfind("jansson_parse: ", 0), 0u) << Capture::s_Messages[0];
  }
  EXPECT_EQ(jansson_parse(nullptr), nullptr);
  VLog_Shutdown();
}

TEST(JanssonExtendHelpers, AReplyWhoseTreeWouldOutgrowTheBudgetIsRefused)
{
  // Called before the first parse, so that every tree in this test is built and released with the
  // routing in place.
  WAllocator_RouteJansson();
  // 256 KiB of empty objects: a tree of some 87,000 nodes, far more than the text itself.
  std::string tiny = "[";
  // The first pass adds two characters to the bracket and each later one three, so the size is
  // three times the element count: the loop ends at 262146 with 87382 elements.
  while (tiny.size() < 262144)
    tiny += tiny.size() > 1 ? ",{}" : "{}";
  tiny += "]";
  // A real day of prices: 96 periods of five members.
  std::string day = "[";
  for (int i = 0; i < 96; i++)
    day += std::string(i > 0 ? "," : "") +
           "{\"SEK_per_kWh\":0.5,\"EUR_per_kWh\":0.05,\"EXR\":11.1,\"time_start\":\"2025-11-03T00:00:00+01:00\","
           "\"time_end\":\"2025-11-03T00:15:00+01:00\"}";
  day += "]";

  json_error_t error;
  json_t* refused = jansson_loadbBudget(tiny.data(), tiny.size(), 0, &error, JANSSON_REPLY_BUDGET);
  EXPECT_EQ(refused, nullptr);
  // The text tells a refusal for memory from a syntax error, which would also return null.
  EXPECT_STREQ(error.text, "out of memory");
  // The same budget takes this text right after the refusal, so the failed parse does not use up
  // the allowance of the next.
  json_t* taken = jansson_loadbBudget(day.data(), day.size(), 0, &error, JANSSON_REPLY_BUDGET);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(json_array_size(taken), 96u);
  json_decref(taken);
  // The ceiling is for the one parse: the same text parses without it.
  json_t* unbounded = jansson_loadb(tiny.data(), tiny.size(), 0, &error);
  ASSERT_NE(unbounded, nullptr);
  // The closing bracket makes the size 262147; less one and divided by three, that is 87382
  // elements.
  EXPECT_EQ(json_array_size(unbounded), (tiny.size() - 1) / 3);
  json_decref(unbounded);
}
