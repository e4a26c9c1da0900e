// The arithmetic and comparison blocks inside real applications: each is loaded from a ".logic"
// document, fed by plain DecimalInput blocks whose values the test sets (or by its constants), and
// worked by the task worker on a scripted monotonic clock.
#include "Libs/Logics/Blocks/Math/MathBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>
#include <limits>

namespace
{

constexpr uint32_t kSource = 4; // DecimalInput with no scope: a plain DEC value the test sets
// Used in three ways: as an input, as an expected result that needs its own check because NaN
// equals nothing, and in the Min and Max table as a mark for an unconnected input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps no state of its own. A test loads an application once, then sets sources, runs a pass and
// reads outputs by block id, so the ids in the document and in the checks must agree.
class MathBlocksTest : public BlockTest
{
protected:
  // One register function serves all eight numbers; a block type used by a test here must be in
  // this list or already be known to the base fixture.
  void RegisterFamily() override
  {
    m_Families.Add({701u, 702u, 703u, 704u, 705u, 707u, 708u, 711u}, Logics_MathBlocks_Register);
  }
  // Sources 1 and 2, then one block of that type per case (ids from 10) with the case's "Type"
  // and both inputs wired to the sources.
  template <typename Cases> void LoadByType(uint32_t blockType, const Cases& cases)
  {
    std::vector<std::string> blocks = {Block(1, kSource), Block(2, kSource)};
    // The tests start their own counter at 10 and walk the same table in the same order, so case i
    // is block 10 + i. Changing the start or the order here breaks those lookups.
    uint32_t id = 10;
    for (const auto& c : cases)
      blocks.push_back(Block(id++, blockType, "{\"Type\":" + std::to_string(c.type) + "}",
                             {Wire("DEC", "Input1", 1, "Output"), Wire("DEC", "Input2", 2, "Output")}));
    LoadApp(blocks);
  }
  // Sets sources 1 and 2 and runs one pass.
  void Feed(double a, double b)
  {
    SetDec(1, a);
    SetDec(2, b);
    // The pass works the whole application, so the blocks of the other cases see these values too.
    // A test may therefore check just the block of the case it has fed.
    RunNext();
  }
};

// Turns pairs of input name and source id into DEC wires, each from the source's "Output". A BOOL
// wire or another output name needs a direct call to Wire.
std::vector<std::string> Wires(std::initializer_list<std::pair<const char*, uint32_t>> inputs)
{
  std::vector<std::string> wires;
  for (const auto& [name, source] : inputs)
    wires.push_back(Wire("DEC", name, source, "Output"));
  return wires;
}

TEST_F(MathBlocksTest, RegistersTheEightTypesUnderTheirNumbers)
{
  struct
  {
    uint32_t type;
    LogicBlock_InitializeFn initialize;
  } types[] = {{701, Logics_Math_Initialize},     {702, Logics_If_Initialize},
               {703, Logics_Span_Initialize},     {704, Logics_Min_Initialize},
               {705, Logics_Max_Initialize},      {707, Logics_Dewpoint_Initialize},
               {708, Logics_Constant_Initialize}, {711, Logics_Average_Initialize}};
  // Comparing the function pointers catches two numbers that were swapped, which a lookup that
  // merely succeeds would not.
  for (const auto& entry : types)
    EXPECT_EQ(LogicBlockType_Find(entry.type)->initialize, entry.initialize) << entry.type;
}

/* ------------------------------------------------------------ Math */

TEST_F(MathBlocksTest, MathComputesByTypeFromConnectedInputsAndFlagsNotANumber)
{
  // Error goes with a NaN result, not with a zero divisor: 7 / 0 gives 0 without Error, while
  // infinity minus infinity gives NaN and sets it. The remainder takes the sign of the dividend,
  // so -7.5 and 2 give -1.5.
  struct
  {
    uint32_t type;
    double a;
    double b;
    double want;
    bool error;
  } cases[] = {
    {0, 0.1, 0.2, 0.1 + 0.2, false},
    {1, 5.0, 7.5, -2.5, false},
    {2, 1.5, -4.0, -6.0, false},
    {3, 7.0, 2.0, 3.5, false},
    {3, 7.0, 0.0, 0.0, false},  // no division by zero
    {3, 0.0, 0.0, 0.0, false},  // and no 0/0 NaN either
    {4, 7.5, 2.0, 1.5, false},
    {4, -7.5, 2.0, -1.5, false},
    {4, 7.5, 0.0, 0.0, false},
    {5, -3.25, 99.0, 3.25, false},
    {5, -0.0, 0.0, 0.0, false}, // sign bit checked below
    {5, kNaN, 0.0, kNaN, true},
    {6, -2.5, 0.0, -3.0, false},
    {7, -2.5, 0.0, -2.0, false},
    {8, M_PI / 2.0, 0.0, 1.0, false},
    {9, 0.0, 0.0, 1.0, false},
    {0, INFINITY, -INFINITY, kNaN, true},
    {2, 0.0, INFINITY, kNaN, true},
    {10, 4.0, 5.0, 0.0, false}, // no such operation: the output stays as created
  };
  LoadByType(701, cases);
  uint32_t id = 10;
  for (const auto& c : cases)
  {
    Feed(c.a, c.b);
    SCOPED_TRACE(testing::Message() << "type " << c.type << " a " << c.a << " b " << c.b);
    double got = Dec(id);
    // NaN compares unequal even to itself, so an equality check would fail on the right answer.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
    {
      EXPECT_EQ(got, c.want);
      // -0.0 == 0.0 is true, so the equality above cannot tell whether the absolute value of -0.0
      // lost its minus sign.
      EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << "the sign of a zero";
    }
    EXPECT_EQ(Bool(id, "Error"), c.error);
    id++;
  }
}

TEST_F(MathBlocksTest, MathReadsItsConstantsWhileUnconnectedAndKeepsTheLastInputSeen)
{
  // Type as a real truncates; a constant that is no number keeps its default 0.
  LoadApp({Block(1, kSource), Block(2, 701, R"({"Type":1.9,"Input1":"10","Input2":4})"),
           Block(3, 701, R"({"Type":2,"Input1":3,"Input2":"x"})"),
           Block(4, 701, R"({"Type":0,"Input1":100,"Input2":1})", Wires({{"Input2", 1}}))});
  EXPECT_EQ(Dec(2), 0.0) << "outputs are 0 at creation";
  SetDec(1, 5.0);
  RunNext();
  // Type 1.9 becomes 1, a subtraction, and the text "10" reads as a number: 10 - 4 = 6.
  EXPECT_EQ(Dec(2), 6.0);
  EXPECT_EQ(Dec(3), 0.0);
  // The wire wins over the constant of the same name: 100 + 5, where the constant 1 would have
  // given 101.
  EXPECT_EQ(Dec(4), 105.0);
  SetDec(1, -1.0);
  // A second pass with a new source value shows that the wired input is read again on each run:
  // 100 - 1 = 99.
  RunNext();
  EXPECT_EQ(Dec(4), 99.0);
}

/* ------------------------------------------------------------ If */

TEST_F(MathBlocksTest, IfComparesExactlyByType)
{
  // Equal operands separate the types: 2 against 2 is true for 0, 3 and 4 and false for 1 and 2.
  // The cases with a NaN operand expect false, even NaN against NaN for equality.
  struct
  {
    uint32_t type;
    double a;
    double b;
    bool want;
  } cases[] = {
    {0, 2.0, 2.0, true},   {0, 2.0, 3.0, false}, {1, 3.0, 2.0, true},  {1, 2.0, 2.0, false},
    {2, 2.0, 3.0, true},   {2, 2.0, 2.0, false}, {3, 2.0, 2.0, true},  {3, 1.0, 2.0, false},
    {4, 2.0, 2.0, true},   {4, 3.0, 2.0, false}, {0, kNaN, kNaN, false}, {3, kNaN, 0.0, false},
    {4, 0.0, kNaN, false}, {5, 1.0, 1.0, false}, // no such comparison: stays false
  };
  LoadByType(702, cases);
  uint32_t id = 10;
  for (const auto& c : cases)
  {
    Feed(c.a, c.b);
    // EXPECT_EQ evaluates its arguments once, so the id advances by exactly one per case.
    EXPECT_EQ(Bool(id++, "Output"), c.want) << "type " << c.type << " " << c.a << " " << c.b;
  }
}

TEST_F(MathBlocksTest, IfSeesTheSumOfAMathBlockAsItIs)
{
  // 0.1 + 0.2 is not 0.3 in doubles; the comparison must not round.
  LoadApp({Block(1, 701, R"({"Type":0,"Input1":0.1,"Input2":0.2})"),
           Block(2, 702, R"({"Type":0,"Input2":0.3})", {Wire("DEC", "Input1", 1, "Output")}),
           Block(3, 702, R"({"Type":1,"Input2":0.3})", {Wire("DEC", "Input1", 1, "Output")}),
           Block(4, 702, R"({"Type":4,"Input1":0.3,"Input2":0.3})")});
  RunNext();
  // The sum is 0.30000000000000004. If either block rounded it to 0.3, this check and the next
  // would both flip.
  EXPECT_FALSE(Bool(2, "Output"));
  EXPECT_TRUE(Bool(3, "Output"));
  EXPECT_TRUE(Bool(4, "Output")) << "constants stand in for unconnected inputs";
}

/* ------------------------------------------------------------ Span */

TEST_F(MathBlocksTest, SpanMapsClampsOrPassesThrough)
{
  // Without clamps an input outside X1 to X2 is passed through, not extrapolated: 12 gives 12, not
  // 120, and -3 gives -3, not -30. Inside the range both blocks agree, as 2.5 * 100 / 10 = 25.
  struct
  {
    double input;
    double clamped;   // block 10: both clamps (the default)
    double unclamped; // block 11: neither clamp
  } cases[] = {
    {5.0, 50.0, 50.0}, {0.0, 0.0, 0.0},   {10.0, 100.0, 100.0}, {2.5, 25.0, 25.0},
    {12.0, 100.0, 12.0}, {-3.0, 0.0, -3.0},
  };
  // Block 11 switches one clamp off with false and the other with the number 0, so both spellings
  // are covered.
  LoadApp({Block(1, kSource),
           Block(10, 703, R"({"X1":0,"X2":10,"Y1":0,"Y2":100})", Wires({{"Input", 1}})),
           Block(11, 703, R"({"X1":0,"X2":10,"Y1":0,"Y2":100,"Y1Clamp":false,"Y2Clamp":0})",
                 Wires({{"Input", 1}})),
           Block(12, 703, R"({"X1":0,"X2":10,"Y1":0,"Y2":100})")});
  for (const auto& c : cases)
  {
    SetDec(1, c.input);
    RunNext();
    EXPECT_EQ(Dec(10), c.clamped) << c.input;
    EXPECT_EQ(Dec(11), c.unclamped) << c.input;
  }
  EXPECT_EQ(Dec(12), 0.0) << "nothing happens while Input is unconnected";
}

TEST_F(MathBlocksTest, SpanWithConnectedLimitsAndAnEmptyRange)
{
  // Falling mapping in the block's own operation order, limits taken from inputs.
  LoadApp({Block(1, kSource), Block(2, kSource), Block(3, kSource),
           Block(10, 703, R"({"X1":0,"X2":1,"Y1":20,"Y2":-10})",
                 Wires({{"Input", 1}, {"X1", 2}, {"X2", 3}})),
           // X1 = X2: only the input equal to both reaches the last step.
           Block(11, 703, R"({"X1":4,"X2":4,"Y1":7,"Y2":9})", Wires({{"Input", 1}})),
           Block(12, 703, R"({"X1":4,"X2":4,"Y1":7,"Y2":9,"Y1Clamp":false})", Wires({{"Input", 1}}))});
  // Input 4 lies between the wired limits 3 and 7.3. Had the constants 0 and 1 been used, it would
  // be above the range and clamp to -10.
  SetDec(1, 4.0);
  SetDec(2, 3.0);
  SetDec(3, 7.3);
  RunNext();
  // The comparison is exact, so the expression must multiply before it divides, as the block does;
  // another order may differ in the last bit. The value is about 13.02.
  EXPECT_EQ(Dec(10), (-10.0 - 20.0) * (4.0 - 3.0) / (7.3 - 3.0) + 20.0);
  // With X1 = X2 = 4 an input of 4 counts as the lower end: Y1 where its clamp is on, the input
  // itself where it is off. The zero width never shows up as a NaN or infinity.
  EXPECT_EQ(Dec(11), 7.0);
  EXPECT_EQ(Dec(12), 4.0);
  SetDec(1, 5.0);
  RunNext();
  // 5 is above X2 and both blocks keep the upper clamp, so Y1Clamp makes no difference here.
  EXPECT_EQ(Dec(11), 9.0);
  EXPECT_EQ(Dec(12), 9.0);
}

/* ------------------------------------------------------------ Min and Max */

TEST_F(MathBlocksTest, MinAndMaxPickWeightedProductsAndNameTheSecondOnTies)
{
  // The output is the weighted product, not the raw input: 3 * 0.5 = 1.5 beats 2 * 1 for the
  // minimum. Selected is true when the second input supplied the result.
  struct
  {
    const char* constants;
    double a; // NaN: leave Input1 unconnected
    double b;
    double minimum;
    bool minSelected;
    double maximum;
    bool maxSelected;
  } cases[] = {
    {R"({"Factor2":0.5})", 2.0, 3.0, 1.5, true, 2.0, false},
    {"{}", 2.0, 3.0, 2.0, false, 3.0, true},
    {"{}", 4.0, 4.0, 4.0, true, 4.0, true}, // ties take the second
    {R"({"Factor1":-1})", 2.0, -1.0, -2.0, false, -1.0, true},
    {R"({"Input1":7,"Factor1":2})", kNaN, 10.0, 10.0, true, 14.0, false},
    {"{}", kNaN, 0.5, 0.5, true, 1.0, false}, // the constant "Input1" defaults to 1
  };
  std::vector<std::string> blocks = {Block(1, kSource), Block(2, kSource)};
  uint32_t id = 10;
  for (const auto& c : cases)
  {
    auto wires = std::isnan(c.a) ? Wires({{"Input2", 2}}) : Wires({{"Input1", 1}, {"Input2", 2}});
    // Each case adds a Min block and then a Max block, so ids advance by two per case. The checks
    // below follow the same order.
    blocks.push_back(Block(id++, 704, c.constants, wires));
    blocks.push_back(Block(id++, 705, c.constants, wires));
  }
  LoadApp(blocks);
  id = 10;
  for (const auto& c : cases)
  {
    // For an unconnected case this puts NaN into source 1, which does no harm because that case's
    // two blocks have no wire to it.
    Feed(c.a, c.b);
    SCOPED_TRACE(testing::Message() << c.constants << " " << c.a << " " << c.b);
    EXPECT_EQ(Dec(id), c.minimum);
    // The increment belongs in the last check of each block, since the output check before it
    // still needs the same id.
    EXPECT_EQ(Bool(id++, "Selected"), c.minSelected);
    EXPECT_EQ(Dec(id), c.maximum);
    EXPECT_EQ(Bool(id++, "Selected"), c.maxSelected);
  }
}

/* ------------------------------------------------------------ Dewpoint */

TEST_F(MathBlocksTest, DewpointFollowsTheMagnusFormulaAndRestsWithoutBothInputs)
{
  LoadApp({Block(1, kSource), Block(2, kSource),
           Block(10, 707, "{}", Wires({{"Temperature", 1}, {"Humidity", 2}})),
           Block(11, 707, "{}", Wires({{"Temperature", 1}}))});
  struct
  {
    double t;
    double h;
  } cases[] = {{20.0, 50.0}, {-5.0, 80.0}, {30.0, 100.0}, {25.0, 1e-3}};
  for (const auto& c : cases)
  {
    Feed(c.t, c.h);
    // The single-precision coefficient as it has always been used.
    const double b = 243.0399932861328;
    // At 100 % the logarithm is 0, and b * g / (17.625 - g) reduces to the temperature itself,
    // which is why saturated air at 30 gives 30.
    double g = std::log(c.h / 100.0) + 17.625 * c.t / (c.t + b);
    EXPECT_EQ(Dec(10), b * g / (17.625 - g)) << c.t << " " << c.h;
  }
  Feed(20.0, 50.0);
  // The loop above repeats the formula and would share a mistake in it; this known value is an
  // independent anchor.
  EXPECT_NEAR(Dec(10), 9.26, 0.005);
  EXPECT_NEAR(Logics_Dewpoint_Compute(30.0, 100.0), 30.0, 1e-9) << "saturated air";
  for (double humidity : {0.0, -10.0})
  {
    // The output was about 9.26 before, so the first 0 shows that the block writes it rather than
    // leaving the old value. The logarithm has no finite result for these humidities.
    SetDec(2, humidity);
    RunNext();
    EXPECT_EQ(Dec(10), 0.0) << humidity;
  }
  EXPECT_EQ(Dec(11), 0.0) << "a missing humidity leaves the output alone";
}

/* ------------------------------------------------------------ Constant */

TEST_F(MathBlocksTest, ConstantOffersItsTextAsBooleanNumberAndText)
{
  // The three outputs are derived separately: "TRUE" is a true boolean but the number 0, and
  // "12.5" is a number but false. The text stays unchanged, including its leading blank.
  struct
  {
    const char* constants;
    bool boolean;
    double decimal;
    const char* text;
  } cases[] = {
    {R"({"Value":"12.5"})", false, 12.5, "12.5"},
    {R"({"Value":"TRUE"})", true, 0.0, "TRUE"},
    {R"({"Value":"True"})", true, 0.0, "True"},
    {R"({"Value":"true"})", true, 0.0, "true"},
    {R"({"Value":"tRUE"})", false, 0.0, "tRUE"},
    {R"({"Value":" -3e2 degrees"})", false, -300.0, " -3e2 degrees"}, // the number at the start
    {R"({"Value":5})", false, 0.0, ""},                               // not a JSON string
    {R"({"Value":true})", false, 0.0, ""},
    {R"({"Value":""})", false, 0.0, ""},
    {"{}", false, 0.0, ""},
  };
  std::vector<std::string> blocks;
  uint32_t id = 10;
  for (const auto& c : cases)
    blocks.push_back(Block(id++, 708, c.constants));
  LoadApp(blocks);
  RunNext();
  id = 10;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.constants);
    EXPECT_EQ(Bool(id, "Boolean"), c.boolean);
    EXPECT_EQ(Dec(id, "Decimal"), c.decimal);
    EXPECT_EQ(Text(id, "String"), c.text);
    id++;
  }
}

TEST_F(MathBlocksTest, ConstantFeedsOthersAndRefusesInputs)
{
  // The two blocks are wired to each other, which would form a loop if the constant had an input.
  // The document still loads, and the wire to "Value" has no effect.
  LoadApp({Block(1, 708, R"({"Value":"21.5"})", {Wire("DEC", "Value", 2, "Output")}),
           Block(2, 701, R"({"Type":2,"Input2":2})", {Wire("DEC", "Input1", 1, "Decimal")})});
  void** slot = nullptr;
  EXPECT_EQ(LogicBlock_GetInput(Logic_GetBlock(m_App, 1), "DEC", "Value", &slot), 0);
  RunNext();
  // 21.5 * 2, so the constant kept its own text and its "Decimal" output reached the other block.
  EXPECT_EQ(Dec(2), 43.0);
}

/* ------------------------------------------------------------ Average */

TEST_F(MathBlocksTest, AverageWeighsTheFirstInputByPercent)
{
  struct
  {
    double percent;
    double a;
    double b;
  } cases[] = {{25.0, 100.0, 0.0}, {0.0, 100.0, 7.0}, {100.0, 100.0, 7.0}, {33.0, -12.5, 40.25}};
  // Block 10 takes everything from wires, 11 has only defaults, 12 has only constants with the
  // percentage as text, and 13 has wired inputs but an unreadable percentage.
  LoadApp({Block(1, kSource), Block(2, kSource), Block(3, kSource),
           Block(10, 711, "{}", Wires({{"Input1", 1}, {"Input2", 2}, {"Percent", 3}})),
           Block(11, 711, "{}"), Block(12, 711, R"({"Input1":10,"Input2":20,"Percent":"25"})"),
           Block(13, 711, R"({"Percent":"x"})", Wires({{"Input1", 1}, {"Input2", 2}}))});
  for (const auto& c : cases)
  {
    // Set before Feed, because Feed runs the pass and a later change would count only in the next
    // one.
    SetDec(3, c.percent);
    Feed(c.a, c.b);
    double w = c.percent / 100.0;
    // The weights always add up to 1: 25 % of 100 and 75 % of 0 give 25, while block 13 gives 50
    // for the same inputs.
    EXPECT_EQ(Dec(10), w * c.a + (1.0 - w) * c.b) << c.percent;
    EXPECT_EQ(Dec(13), 0.5 * c.a + 0.5 * c.b) << "a bad constant keeps 50 %";
  }
  EXPECT_EQ(Dec(10), 0.33 * -12.5 + (1.0 - 0.33) * 40.25);
  RunNext();
  EXPECT_EQ(Dec(11), 1.0);
  // 2.5 + 15 = 17.5, so the text "25" was read as a number; the default of 50 % would have given
  // 15.
  EXPECT_EQ(Dec(12), 0.25 * 10.0 + 0.75 * 20.0);
}

} // namespace
