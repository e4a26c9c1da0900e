/*
 * Checks the metric expression parser, its evaluator, the availability check and the source
 * collector against a fixed source table and hand-filled aggregates. A text is parsed against
 * s_Sources, which turns an id into its index in that table, and the same index later picks the
 * aggregate in m_Aggregates, so the two arrays must stay in step. The fixture owns one tree at a
 * time, and node pointers taken from it end with the next Parse. Captured log lines pile up within
 * a test, so a test that counts them clears them first. The last tests bound nesting and tree
 * height and repeat the refusals on a thread with a small stack.
 */
#include "Libs/FilesLogCapture.h"

#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <string>

namespace
{

// Shaped like a definition's source record: the id first, then fields the parser must step over.
struct TestSource
{
  const char* id;
  const char* address;
  // Makes the record wider than a lone id pointer: a parser walking the array as bare pointers
  // would take the address "x.a" for the second id.
  double padding;
};

// "dup" twice: the first one wins. The null id is never matched.
const TestSource s_Sources[] = {
  {"a", "x.a", 0}, {"b", "x.b", 0}, {"energy", "x.e", 0}, {"t1", "x.t", 0}, {nullptr, "x.n", 0}, {"dup", "x.d1", 0},
  {"dup", "x.d2", 0},
};
// A constant expression, 7 here, so it can also size the aggregate and flag arrays below.
const int32_t s_SourceCount = (int32_t)(sizeof s_Sources / sizeof s_Sources[0]);

// Builds a usable aggregate: both flags are set even when count is 0, which lets avg(t1) evaluate
// from a record that holds nothing but an average. Fields not named here stay zero.
MetricsAggregate Full(float delta, float last, float first, float avg, float min, float max, float sum, int32_t count)
{
  MetricsAggregate aggregate = {};
  aggregate.delta = delta;
  aggregate.last = last;
  aggregate.first = first;
  aggregate.avg = avg;
  aggregate.min = min;
  aggregate.max = max;
  aggregate.sum = sum;
  aggregate.count = count;
  aggregate.expected = count;
  aggregate.hasDelta = 1;
  aggregate.hasData = 1;
  return aggregate;
}

class MetricsExpressionTest : public ::testing::Test
{
protected:
  // Index 4 stays zeroed: it belongs to the null id, which no text can name.
  void SetUp() override
  {
    FilesLogCapture_Install();
    // Every field distinct, so a function reading the wrong field shows.
    m_Aggregates[0] = Full(1, 2, 3, 4, 5, 6, 7, 8);
    m_Aggregates[1] = Full(10, 20, 30, 40, 50, 60, 70, 80);
    m_Aggregates[2] = Full(0.25f, 0, 0, 0, 0, 0, 0, 0);
    m_Aggregates[3] = Full(0, 0, 0, 21.5f, 0, 0, 0, 0);
    // The two "dup" records differ in their sum alone, so sum(dup) tells which was chosen: 100 for
    // the first, 200 for the second.
    m_Aggregates[5] = Full(0, 0, 0, 0, 0, 0, 100, 1);
    m_Aggregates[6] = Full(0, 0, 0, 0, 0, 0, 200, 1);
  }
  void TearDown() override
  {
    MetricsExpression_Dispose(m_Tree);
    FilesLogCapture_Uninstall();
  }

  MetricsExpressionNode* Parse(const char* text)
  {
    // The old tree goes first, because m_Tree is its only owner. On the first call, or after a
    // refused text, this passes null.
    MetricsExpression_Dispose(m_Tree);
    // A refused text leaves m_Tree null, so neither the next Parse nor TearDown frees a tree
    // twice.
    m_Tree = MetricsExpression_Parse(text, s_Sources, s_SourceCount);
    return m_Tree;
  }

  MetricsAggregate m_Aggregates[s_SourceCount] = {};
  MetricsExpressionNode* m_Tree = nullptr;
};

float Bits(uint32_t bits)
{
  // Copying the bytes reads the pattern as a float without breaking the aliasing rules that a
  // pointer cast would.
  float value;
  memcpy(&value, &bits, 4);
  return value;
}

// Several rows pin the grouping: 8 - 2 - 1 is 5 from the left but 7 from the right, and 8 / 2 / 2
// is 2 rather than 8. The eight functions on "a" add 1 to 8, giving 36. "1.2.3" is accepted as
// 1.2, and "mean" reads the same field as "avg".
TEST_F(MetricsExpressionTest, EvaluatesInFloatWithPrecedenceAndTheFunctionsFields)
{
  struct
  {
    const char* text;
    float want;
  } cases[] = {
    {"delta(energy) * 1000", 250.0f},
    {"avg ( t1 )", 21.5f},
    {" \t\r\navg(\tt1\n)\r\n", 21.5f},
    {"2 - -3", 5.0f},
    {"-(sum(a))", -7.0f},
    {"1 + 2 * 3", 7.0f},
    {"(1 + 2) * 3", 9.0f},
    {"8 - 2 - 1", 5.0f},
    {"8 / 2 / 2", 2.0f},
    {"1.2.3", 1.2f},
    {".5", 0.5f},
    {"delta(a)+last(a)+first(a)+avg(a)+min(a)+max(a)+sum(a)+count(a)", 36.0f},
    {"mean(b) - avg(b)", 0.0f},
    {"count(b) / first(b)", 80.0f / 30.0f},
    {"sum(dup)", 100.0f},
    // Float arithmetic: in double these would give 16777217 and 0.30000000000000004.
    {"16777216 + 1", 16777216.0f},
    {"0.1 + 0.2", 0.1f + 0.2f},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    ASSERT_NE(Parse(c.text), nullptr);
    EXPECT_EQ(MetricsExpression_CanEvaluate(m_Tree, m_Aggregates, s_SourceCount), 1);
    // An exact comparison, not a near one: rounding in another precision has to show.
    EXPECT_EQ(MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount), c.want);
  }
  // Covers the whole table: none of the accepted texts may log a line, "1.2.3" included.
  EXPECT_TRUE(FilesLoggedLines().empty());
}

TEST_F(MetricsExpressionTest, ProductOfADeltaAndAConstant)
{
  ASSERT_NE(Parse("delta(energy) * 1000"), nullptr);
  // The kind tells which payload member is meaningful, so it is asserted before the payload is
  // read.
  ASSERT_EQ(m_Tree->kind, MetricsExpression_Kind_Binary);
  EXPECT_EQ(m_Tree->payload.binary.op, '*');
  const MetricsExpressionNode* left = m_Tree->payload.binary.left;
  const MetricsExpressionNode* right = m_Tree->payload.binary.right;
  ASSERT_EQ(left->kind, MetricsExpression_Kind_Source);
  EXPECT_EQ(left->payload.aggregate.function, MetricsExpression_Function_Delta);
  // "energy" is the third record of s_Sources, hence index 2.
  EXPECT_EQ(left->payload.aggregate.source, 2);
  ASSERT_EQ(right->kind, MetricsExpression_Kind_Constant);
  EXPECT_EQ(right->payload.constant, 1000.0f);
}

// The position is where the parser stood when it gave up, not where the bad word starts: the
// unknown source in "sum(x)" is reported at 6, after the ')', and the unknown function in
// "AVG(t1)" at 4, after the '('.
TEST_F(MetricsExpressionTest, RefusedTextsLogTheirCauseThenTheParseError)
{
  const std::string longId(64, 's');
  // Kept in a named string because the table below holds only its c_str() pointer. The expected
  // position 67 is the 4 characters of "sum(" plus the 63 that were kept.
  const std::string longCall = "sum(" + longId + ")";
  struct
  {
    const char* text;
    int32_t level; // of the cause; 0 when the parse-error line stands alone
    // A std::string rather than a char pointer, since the cause for an empty text contains the
    // terminating NUL itself as the unexpected character.
    std::string cause;
    int32_t position;
  } cases[] = {
    {"AVG(t1)", VLOG_LEVEL_ERR, "MetricsExpression: Unknown function 'AVG'", 4},
    {"1 2", 0, "", 2},
    {"", VLOG_LEVEL_WRN, std::string("MetricsExpression: Unexpected character '") + '\0' + "' at position 0", 0},
    {"1 +", VLOG_LEVEL_WRN, std::string("MetricsExpression: Unexpected character '") + '\0' + "' at position 3", 3},
    {"sum(x)", VLOG_LEVEL_ERR, "MetricsExpression: Unknown source 'x'", 6},
    {"1e3", 0, "", 1},
    {"(1 + 2", VLOG_LEVEL_DBG, "MetricsExpression: Expected ')' at position 6", 6},
    {"avg t1", VLOG_LEVEL_ERR, "Expected '(' after identifier 'avg' at pos 4", 4},
    {"avg( )", VLOG_LEVEL_DBG, "MetricsExpression: Expected source identifier in avg(...)", 5},
    {"avg(a b)", VLOG_LEVEL_DBG, "MetricsExpression: Expected ')' after avg(a", 6},
    {"2 * #", VLOG_LEVEL_WRN, "MetricsExpression: Unexpected character '#' at position 4", 4},
    // The identifier is cut at 63 characters, so the ')' is missing where the 64th stands.
    {longCall.c_str(), VLOG_LEVEL_DBG, "MetricsExpression: Expected ')' after sum(" + longId.substr(0, 63), 67},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    FilesLoggedLines().clear();
    EXPECT_EQ(Parse(c.text), nullptr);
    // Must stop the test on a mismatch, as the checks below index the first and last line.
    ASSERT_EQ(FilesLoggedLines().size(), c.level != 0 ? 2u : 1u);
    if (c.level != 0)
    {
      EXPECT_EQ(FilesLoggedLines()[0].level, c.level);
      EXPECT_EQ(FilesLoggedLines()[0].text, c.cause);
    }
    EXPECT_EQ(FilesLoggedLines().back().level, VLOG_LEVEL_ERR);
    EXPECT_EQ(FilesLoggedLines().back().text,
              "Parse error in \"" + std::string(c.text) + "\" at position " + std::to_string(c.position));
  }
  // A null text is refused silently, unlike the empty text, which logs two lines.
  FilesLoggedLines().clear();
  EXPECT_EQ(Parse(nullptr), nullptr);
  EXPECT_TRUE(FilesLoggedLines().empty());
}

// The divisors are 6 - 6, a negative zero and a plain zero. Ordinary float division would give
// infinity, negative infinity and NaN, so the evaluator has to test the divisor itself.
TEST_F(MetricsExpressionTest, DivisionByZeroOfEitherSignIsZeroWithADebugLine)
{
  for (const char* text : {"5 / (max(a) - max(a))", "5 / -(0)", "0 / 0"})
  {
    SCOPED_TRACE(text);
    FilesLoggedLines().clear();
    ASSERT_NE(Parse(text), nullptr);
    float value = MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount);
    EXPECT_EQ(value, 0.0f);
    // Needed beside the comparison above, because -0.0f == 0.0f holds.
    EXPECT_FALSE(std::signbit(value));
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "MetricsExpression: Division by zero"));
  }
  // Overflow is not caught here: the callers replace infinite and NaN results.
  m_Aggregates[0].sum = 1e30f;
  ASSERT_NE(Parse("sum(a) * sum(a)"), nullptr);
  // 1e30 squared is 1e60, far above the float limit of about 3.4e38; zero times that infinity then
  // gives the NaN below.
  EXPECT_TRUE(std::isinf(MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount)));
  ASSERT_NE(Parse("0 * (sum(a) * sum(a))"), nullptr);
  EXPECT_TRUE(std::isnan(MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount)));
  // Unary minus flips the sign bit: of zero too.
  ASSERT_NE(Parse("-(0)"), nullptr);
  EXPECT_EQ(MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount), Bits(0x80000000u));
  // The comparison above would also hold for +0, so the sign bit is what decides.
  EXPECT_TRUE(std::signbit(MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount)));
}

// sum and count can be worked from an empty aggregate and give 0; avg and min need hasData, delta
// needs hasDelta. A constant needs nothing, and a product is available only if both sides are:
// last(a) * delta(a) fails on its right side.
TEST_F(MetricsExpressionTest, AvailabilityFollowsTheFlagsEachFunctionNeeds)
{
  MetricsAggregate empty[s_SourceCount] = {};
  MetricsAggregate dataOnly[s_SourceCount] = {};
  dataOnly[0] = Full(0, 4, 4, 4, 4, 4, 4, 1);
  // Full sets both flags, so this one is taken back to leave data without a delta.
  dataOnly[0].hasDelta = 0;
  struct
  {
    const char* text;
    const MetricsAggregate* aggregates;
    int32_t count;
    int32_t want;
    float value; // checked when evaluable
  } cases[] = {
    {"count(a)", empty, s_SourceCount, 1, 0.0f},
    {"sum(a) + count(a)", empty, s_SourceCount, 1, 0.0f},
    {"avg(a)", empty, s_SourceCount, 0, 0},
    {"-(min(a))", empty, s_SourceCount, 0, 0},
    {"42", empty, s_SourceCount, 1, 42.0f},
    {"avg(a)", dataOnly, s_SourceCount, 1, 4.0f},
    {"delta(a)", dataOnly, s_SourceCount, 0, 0},
    {"last(a) * delta(a)", dataOnly, s_SourceCount, 0, 0},
    // Fewer aggregates than sources: b (index 1) is out of range and cannot be read.
    {"sum(b)", dataOnly, 1, 0, 0},
    {"sum(a)", dataOnly, 1, 1, 4.0f},
    {"sum(a)", nullptr, 0, 0, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    ASSERT_NE(Parse(c.text), nullptr);
    EXPECT_EQ(MetricsExpression_CanEvaluate(m_Tree, c.aggregates, c.count), c.want);
    if (c.want == 1)
    {
      EXPECT_EQ(MetricsExpression_Evaluate(m_Tree, c.aggregates, c.count), c.value);
    }
  }
  // Evaluate guards itself too: an index out of range, a null array or a null tree yields 0 even
  // when CanEvaluate was not asked first.
  ASSERT_NE(Parse("sum(b)"), nullptr);
  EXPECT_EQ(MetricsExpression_Evaluate(m_Tree, dataOnly, 1), 0.0f);
  EXPECT_EQ(MetricsExpression_Evaluate(m_Tree, nullptr, s_SourceCount), 0.0f);
  EXPECT_EQ(MetricsExpression_CanEvaluate(nullptr, dataOnly, s_SourceCount), 0);
  EXPECT_EQ(MetricsExpression_Evaluate(nullptr, dataOnly, s_SourceCount), 0.0f);
}

TEST_F(MetricsExpressionTest, CollectSourcesMarksOnlyWhatTheTreeReads)
{
  ASSERT_NE(Parse("-(sum(b)) + delta(energy) * 2 - sum(b)"), nullptr);
  uint8_t flags[s_SourceCount];
  // The 7 is a marker for untouched entries. The collector sets flags and does not clear the
  // others, so a caller has to zero the array beforehand.
  memset(flags, 7, sizeof flags);
  flags[1] = 0;
  flags[2] = 0;
  MetricsExpression_CollectSources(m_Tree, flags, s_SourceCount);
  const uint8_t want[s_SourceCount] = {7, 1, 1, 7, 7, 7, 7};
  EXPECT_EQ(memcmp(flags, want, sizeof flags), 0);
  // Indexes at or past count are left alone.
  uint8_t two[2] = {0, 0};
  // "b" at index 1 is marked, while "energy" at index 2 lies at the count and must not be written
  // past the array.
  MetricsExpression_CollectSources(m_Tree, two, 2);
  EXPECT_EQ(two[1], 1);
  MetricsExpression_CollectSources(nullptr, two, 2);
  MetricsExpression_CollectSources(m_Tree, nullptr, 2);
}

std::string Nested(int32_t levels)
{
  // Nested(2) gives "((sum(a)))", which has the value of sum(a) at any accepted depth.
  return std::string((size_t)levels, '(') + "sum(a)" + std::string((size_t)levels, ')');
}

std::string Repeat(const char* piece, int32_t times)
{
  std::string text;
  for (int32_t i = 0; i < times; i++)
    text += piece;
  return text;
}

std::string Chain(int32_t terms)
{
  std::string text = "1";
  // Starts at 1 because the first term is already there: Chain(3) gives "1 + 1 + 1".
  for (int32_t i = 1; i < terms; i++)
    text += " + 1";
  return text;
}

TEST_F(MetricsExpressionTest, NestingAndTreeHeightAreBounded)
{
  ASSERT_NE(Parse(Nested(MetricsExpression_MaxNesting).c_str()), nullptr);
  EXPECT_EQ(MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount), 7.0f);
  // 64 minus signs are an even number, so the value comes back as 2.
  ASSERT_NE(Parse((std::string((size_t)MetricsExpression_MaxNesting, '-') + "2").c_str()), nullptr);
  EXPECT_EQ(MetricsExpression_Evaluate(m_Tree, m_Aggregates, s_SourceCount), 2.0f);

  FilesLoggedLines().clear();
  // One level too many: the 65th '(' stands at index 64, the position named in the log.
  EXPECT_EQ(Parse(Nested(MetricsExpression_MaxNesting + 1).c_str()), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "MetricsExpression: Nesting deeper than 64 levels at position 64"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "at position 64"));
  FilesLoggedLines().clear();
  EXPECT_EQ(Parse((std::string(65, '-') + "2").c_str()), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "MetricsExpression: Nesting deeper than 64 levels"));

  // A chain grows the tree by one level a term without recursing in the parser.
  ASSERT_NE(Parse(Chain(MetricsExpression_MaxHeight).c_str()), nullptr);
  // A lone constant has height 1 and each further term puts one binary node on top, so 256 terms
  // reach 256 and one more is refused.
  EXPECT_EQ(m_Tree->height, MetricsExpression_MaxHeight);
  FilesLoggedLines().clear();
  EXPECT_EQ(Parse(Chain(MetricsExpression_MaxHeight + 1).c_str()), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "MetricsExpression: Expression deeper than 256 levels"));
}

// The gateway's task stacks are small: hostile texts must be refused, not recursed into, on one.
void* ParseHostileTexts(void* result)
{
  const TestSource* sources = s_Sources;
  // Brackets, signs, a long chain and both nestings mixed, then one text exactly at the limit. The
  // long strings keep their characters on the heap, so they take no room on the small stack.
  std::string texts[] = {std::string(200000, '('), std::string(200000, '-') + "1", Chain(100000),
                         Repeat("(-", 100000) + "1", Nested(MetricsExpression_MaxNesting)};
  int32_t parsed = 0;
  for (const std::string& text : texts)
  {
    MetricsExpressionNode* tree = MetricsExpression_Parse(text.c_str(), sources, s_SourceCount);
    parsed += tree != nullptr ? 1 : 0;
    // Disposing runs on the same small stack, and gets null for a refused text.
    MetricsExpression_Dispose(tree);
  }
  *(int32_t*)result = parsed;
  return nullptr;
}

TEST_F(MetricsExpressionTest, HostileTextsAreRefusedOnASmallStack)
{
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  // No count can be -1, so a thread that wrote no result shows.
  int32_t parsed = -1;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, ParseHostileTexts, &parsed), 0);
  // The thread writes into this function's local, so it has to end before the value is read or the
  // function returns.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  // Only the text within the bound parses.
  EXPECT_EQ(parsed, 1);
}

} // namespace
