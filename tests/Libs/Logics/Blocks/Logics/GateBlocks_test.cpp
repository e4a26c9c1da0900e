// The gates and selectors inside real applications: each case loads a ".logic" document whose
// first blocks are plain BooleanInput, StringInput and Constant sources, sets their values and runs
// the application's task on a scripted clock.
#include "Libs/Logics/Blocks/Logics/GateBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <optional>

namespace
{

constexpr uint32_t kBool = 2;   // BooleanInput without a scope: a BOOL value the test sets
constexpr uint32_t kText = 6;   // StringInput likewise
constexpr uint32_t kDec = 708;  // the engine tests' Constant: DEC "Output" from "Value"
constexpr uint32_t kUnder = 10; // the block under test

class GateBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override
  {
    m_Families.Add({201, 202, 203, 204, 302, 303, 304}, Logics_GateBlocks_Register);
  }
  // The block under test's "Output" of each type.
  using BlockTest::Bool;
  using BlockTest::Dec;
  using BlockTest::Text;
  int Bool() { return *(uint8_t*)Out(kUnder, "BOOL", "Output"); }
  double Dec() { return *(double*)Out(kUnder, "DEC", "Output"); }
  std::string Text()
  {
    const wString* text = (const wString*)Out(kUnder, "STRING", "Output");
    return text->text != nullptr ? text->text : "";
  }
};

TEST_F(GateBlocksTest, RegistersTheSevenTypesUnderTheirNames)
{
  for (const auto& [type, name] : std::vector<std::pair<uint32_t, std::string>>{
         {201, "AND"}, {202, "OR"}, {203, "XOR"}, {204, "NOT"}, {302, "DecimalSelector"}, {303, "StringSelector"},
         {304, "Inverter"}})
  {
    const LogicBlockType* entry = LogicBlockType_Find(type);
    ASSERT_NE(entry, nullptr) << type;
    EXPECT_EQ(entry->name, name);
    EXPECT_NE(entry->initialize, nullptr) << name;
  }
}

// An input value: unconnected, or a source holding that byte.
using In = std::optional<uint8_t>;

TEST_F(GateBlocksTest, GatesInvertEachInputAndTheOutputAndCountOnlyOneAsTrue)
{
  struct
  {
    uint32_t type;
    In a, b;
    const char* constants;
    int want;
  } cases[] = {
    {201, 1, 1, "{}", 1},
    {201, 1, 0, "{}", 0},
    {201, {}, {}, "{}", 0},
    // An unconnected input is false before its inversion.
    {201, {}, {}, R"({"InvertInput1":true,"InvertInput2":true})", 1},
    {201, {}, {}, R"({"InvertInput1":true,"InvertInput2":true,"InvertOutput":true})", 0},
    {201, 1, {}, R"({"InvertInput2":true})", 1},
    {201, 0, {}, R"({"InvertInput2":true})", 0},
    // Flags as the getter reads them: numbers above 0 are set.
    {201, 0, 1, R"({"InvertInput1":3})", 1},
    {201, 1, 1, R"({"InvertOutput":-1})", 1},
    // A byte other than 1 is not true.
    {201, 2, 1, "{}", 0},
    {202, 2, 0, "{}", 0},
    {202, 0, 0, "{}", 0},
    {202, 0, 1, "{}", 1},
    {202, 1, 1, R"({"InvertInput1":true,"InvertInput2":true})", 0},
    {202, {}, {}, R"({"InvertOutput":true})", 1},
    {203, 1, 1, "{}", 0},
    {203, 1, 1, R"({"InvertInput2":true})", 1},
    {203, 1, 0, "{}", 1},
    {203, 0, 0, R"({"InvertOutput":true})", 1},
    {203, 2, 1, "{}", 1},
  };
  for (const auto& c : cases)
  {
    std::vector<std::string> wires;
    if (c.a)
      wires.push_back(Wire("BOOL", "Input1", 1, "Output"));
    if (c.b)
      wires.push_back(Wire("BOOL", "Input2", 2, "Output"));
    ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kBool), Block(kUnder, c.type, c.constants, wires)}));
    EXPECT_EQ(Bool(), 0) << "before the first pass";
    SetBool(1, c.a.value_or(0));
    SetBool(2, c.b.value_or(0));
    TaskPass();
    EXPECT_EQ(Bool(), c.want) << c.type << " " << c.constants << " a=" << (c.a ? *c.a : -1)
                              << " b=" << (c.b ? *c.b : -1);
  }
}

TEST_F(GateBlocksTest, GateFollowsItsInputsPassByPassAndRefusesOtherValueTypes)
{
  // The DEC wire to Input2 is refused, so Input2 stays unconnected and the AND stays false.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kDec, R"({"Value":1})"),
                                   Block(kUnder, 201, "{}",
                                         {Wire("BOOL", "Input1", 1, "Output"), Wire("DEC", "Input2", 2, "Output")}),
                                   Block(11, 202, "{}", {Wire("BOOL", "Input1", 1, "Output")})}));
  void* out = nullptr;
  EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, kUnder), "DEC", "Output", &out), 0);
  for (uint8_t a : {1, 0, 1})
  {
    SetBool(1, a);
    TaskPass();
    EXPECT_EQ(Bool(), 0);
    uint8_t* orOutput = nullptr;
    ASSERT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, 11), "BOOL", "Output", (void**)&orOutput), 1);
    EXPECT_EQ(*orOutput, a);
  }
}

TEST_F(GateBlocksTest, NotAndInverterDifferOnlyWhenUnconnected)
{
  struct
  {
    uint32_t type;
    In input;
    int want;
  } cases[] = {
    {204, 0, 1}, {204, 1, 0}, {204, 2, 1}, {204, {}, 0},
    {304, 0, 1}, {304, 1, 0}, {304, 2, 1}, {304, {}, 0},
  };
  for (const auto& c : cases)
  {
    std::vector<std::string> wires;
    if (c.input)
      wires.push_back(Wire("BOOL", "Input", 1, "Output"));
    ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(kUnder, c.type, "{}", wires)}));
    SetBool(1, c.input.value_or(1));
    TaskPass();
    EXPECT_EQ(Bool(), c.want) << c.type << " input=" << (c.input ? *c.input : -1);
  }
  // Whatever an unconnected NOT had is dropped on the next pass; an Inverter holds it.
  for (const auto& [type, want] : std::vector<std::pair<uint32_t, int>>{{204, 0}, {304, 1}})
  {
    ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(kUnder, type, "{}", {Wire("BOOL", "Input", 1, "Output")})}));
    TaskPass();
    EXPECT_EQ(Bool(), 1);
    ((Logics_Inverter*)Source(kUnder))->input = nullptr;
    TaskPass();
    EXPECT_EQ(Bool(), want) << type;
  }
}

TEST_F(GateBlocksTest, DecimalSelectorPassesTheChosenSettingAndKeepsTheLastConnectedValue)
{
  // Select unconnected: nothing moves, whatever the inputs and constants.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kDec, R"({"Value":7})"),
                                   Block(kUnder, 302, R"({"Input1":3,"Input2":5})",
                                         {Wire("DEC", "Input1", 2, "Output"), Wire("DEC", "Input2", 2, "Output")})}));
  TaskPass();
  EXPECT_EQ(Dec(), 0.0);

  // Input1 connected, Input2 from its constant (a numeric text reads as a number).
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kDec, R"({"Value":7})"),
                                   Block(kUnder, 302, R"({"Input1":3,"Input2":"5"})",
                                         {Wire("BOOL", "Select", 1, "Output"), Wire("DEC", "Input1", 2, "Output")})}));
  struct
  {
    uint8_t select;
    double input1;
    double want;
  } steps[] = {
    {0, 7.0, 7.0},   // the connected value, not the constant 3
    {1, 7.0, 5.0},   // Input2's constant
    {2, 7.0, 5.0},   // any non-zero Select picks Input2
    {0, -1.25, -1.25},
  };
  for (const auto& s : steps)
  {
    SetBool(1, s.select);
    SetDec(2, s.input1);
    TaskPass();
    EXPECT_EQ(Dec(), s.want) << "select=" << int(s.select) << " input1=" << s.input1;
  }
  // Both constants absent read 0.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(kUnder, 302, "{}", {Wire("BOOL", "Select", 1, "Output")})}));
  SetBool(1, 1);
  TaskPass();
  EXPECT_EQ(Dec(), 0.0);
}

TEST_F(GateBlocksTest, StringSelectorPassesTheChosenTextOnlyForSelectOne)
{
  // Select unconnected: the output stays empty.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kText),
                                   Block(kUnder, 303, R"({"Input1":"one","Input2":"two"})",
                                         {Wire("STRING", "Input1", 2, "Output")})}));
  SetText(2, "wired");
  TaskPass();
  EXPECT_EQ(Text(), "");

  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kText),
                                   Block(kUnder, 303, R"({"Input1":"one","Input2":"two"})",
                                         {Wire("BOOL", "Select", 1, "Output"), Wire("STRING", "Input1", 2, "Output")})}));
  struct
  {
    uint8_t select;
    const char* input1;
    const char* want;
  } steps[] = {
    {0, "wired", "wired"}, // the connected slot, not the constant "one"
    {1, "wired", "two"},   // Input2's constant
    {2, "wired", "wired"}, // only 1 picks Input2
    {0, "", ""},
    {1, "", "two"},
  };
  for (const auto& s : steps)
  {
    SetBool(1, s.select);
    SetText(2, s.input1);
    TaskPass();
    EXPECT_EQ(Text(), s.want) << "select=" << int(s.select) << " input1=" << s.input1;
  }
  // A missing constant is the empty text; a connected Input2 is read as it changes.
  ASSERT_NO_FATAL_FAILURE(LoadApp({Block(1, kBool), Block(2, kText),
                                   Block(kUnder, 303, "{}", {Wire("BOOL", "Select", 1, "Output")}),
                                   Block(11, 303, "{}",
                                         {Wire("BOOL", "Select", 1, "Output"), Wire("STRING", "Input2", 2, "Output")})}));
  SetBool(1, 1);
  SetText(2, "a longer text than the sixteen bytes the output starts with");
  TaskPass();
  EXPECT_EQ(Text(), "");
  void* other = nullptr;
  ASSERT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, 11), "STRING", "Output", &other), 1);
  EXPECT_STREQ(((wString*)other)->text, "a longer text than the sixteen bytes the output starts with");
  SetBool(1, 0);
  TaskPass();
  EXPECT_STREQ(((wString*)other)->text, "");
}

} // namespace
