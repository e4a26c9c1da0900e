// The point blocks inside the real logic service: each publishes exactly its point description on
// the application's LOGIC device, a value written to an input point from outside comes out of an
// output point through the blocks between them, a scope-1 input reads its linked output block, and
// the links that cannot be made say why and leave the input at its initial value.
#include "Libs/Logics/Blocks/Global/PointBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/Logics/LogicsServiceFixture.h"

#include <cmath>

using namespace logicsservicetest;

namespace
{

// Fixture for tests that load applications into a started logic service, plus helpers for a single
// block built with no application around it. SetUp and TearDown mirror each other, and the helpers
// that look up an application's block or point need it registered first.
class PointBlocksTest : public LogicsServiceTest
{
protected:
  // Families are registered before Start, so the block types are in place by the time the service
  // runs. A fatal failure in any of the three steps ends SetUp; gtest then skips the test body but
  // still calls TearDown.
  void SetUp() override
  {
    LogicsServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // Undoes SetUp in reverse: the service is disposed before the families are restored, so the
  // block types are not changed under a service that still holds applications.
  void TearDown() override
  {
    LogicsService_Dispose();
    m_Families.Restore();
    LogicsServiceTest::TearDown();
  }
  // One block record outside any application, for what Initialize reads.
  LogicBlock* Alone(const std::string& element)
  {
    // The parsed element is kept in m_Element so that it outlives the block built from it. There
    // is room for one at a time, so every Alone needs its DropAlone before the next call.
    m_Element = Parse(element);
    LogicBlock* block = nullptr;
    EXPECT_EQ(LogicBlock_Initialize(nullptr, m_Element, &block), 0) << element;
    return block;
  }
  void DropAlone(LogicBlock* block)
  {
    // The block goes first and its JSON second, so the element is still there while the block is
    // being disposed.
    LogicBlock_Dispose(block);
    json_decref(m_Element);
    m_Element = nullptr;
  }
  // Gives the block's instance as a T, or null when the application has no block with that id. The
  // cast is unchecked, so the caller must pick a T that fits the block's type; the tests read
  // input types 2, 4 and 6 alike through Logics_PointInput.
  template <typename T> T* Instance(const char* app, uint32_t id)
  {
    LogicBlock* block = Logic_GetBlock(App(app), id);
    return block != nullptr ? (T*)block->instance : nullptr;
  }

  BlockFamilies m_Families;
  json_t* m_Element = nullptr;
};

std::string Dump(json_t* json)
{
  // Compact output with the members in their stored order lets a plain string comparison check the
  // order of the members as well as their values. The text is heap memory owned by the caller, and
  // a null result is replaced because std::string cannot be built from null.
  char* text = json_dumps(json, JSON_COMPACT | JSON_PRESERVE_ORDER);
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}

TEST_F(PointBlocksTest, EachTypeDescribesItsPointExactly)
{
  // LogInterval is given in seconds and published in whole milliseconds, with the fraction dropped
  // and negatives raised to 0: 2.5 becomes 2500, 0.0015 becomes 1 and -5 becomes 0. A missing Name
  // reads "NoName". Input types have direction 0 and carry a value; output types have direction 1
  // and carry none.
  struct Case
  {
    uint32_t type;
    const char* constants;
    const char* want;
  } cases[] = {
    {4, R"J({"Scope":3,"Name":"SetPoint","Value":21.5,"Unit":"C","Description":"room","LogInterval":2.5})J",
     R"J({"name":"SetPoint","direction":0,"type":11,"value":"DOUBLE(21.5000)","unit":"C","description":"room","logInterval":2500})J"},
    {2, R"J({"Scope":4,"Name":"Bell","Pulse":true,"Value":true,"LogInterval":-5})J",
     R"J({"name":"Bell","direction":0,"type":9,"pulse":"BOOL(True)","default":"BOOL(False)","value":"BOOL(True)","description":"","logInterval":0})J"},
    {2, R"J({"Scope":5})J",
     R"J({"name":"NoName","direction":0,"type":9,"pulse":"NONE()","default":"NONE()","value":"BOOL(False)","description":"","logInterval":0})J"},
    {6, R"J({"Scope":3,"Name":"Mode","Value":"eco","LogInterval":60})J",
     R"J({"name":"Mode","direction":0,"type":12,"value":"STRING(eco)","description":"","logInterval":60000})J"},
    {3, R"J({"Scope":3,"Name":"Pump","Description":"p"})J",
     R"J({"name":"Pump","direction":1,"type":9,"description":"p","logInterval":0})J"},
    {5, R"J({"Scope":3,"Name":"Heat","Unit":"%","LogInterval":0.0015})J",
     R"J({"name":"Heat","direction":1,"type":11,"unit":"%","description":"","logInterval":1})J"},
    {7, R"J({"Scope":3,"Name":"Text"})J", R"J({"name":"Text","direction":1,"type":12,"description":"","logInterval":0})J"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.constants);
    LogicBlock* block = Alone(Block(1, c.type, c.constants));
    ASSERT_NE(block, nullptr);
    // The description comes back as a reference the caller owns, so it is released in each round,
    // before the block is dropped.
    json_t* described = Logics_PointBlocks_Describe(block);
    EXPECT_EQ(Dump(described), c.want);
    json_decref(described);
    DropAlone(block);
  }
}

TEST_F(PointBlocksTest, ScopeDecidesWhetherThereIsAPoint)
{
  // The scope is raw JSON text, so "\"3\"" reaches the block as a string and not as a number. A
  // fraction is cut (2.7 reads as 2), while 6, -1 and the string all read as 0. Of the values
  // listed, only 3 and 5 publish a point.
  struct Case
  {
    const char* scope;
    uint32_t read;
    bool point;
  } cases[] = {{"3", 3, true}, {"5", 5, true}, {"2.7", 2, false}, {"6", 0, false},
               {"-1", 0, false}, {"\"3\"", 0, false}, {"0", 0, false}};
  std::vector<std::string> blocks;
  // Block ids and point names both use i + 1, which is how the second loop finds the block and the
  // point of the same case again.
  for (uint32_t i = 0; i < std::size(cases); i++)
    blocks.push_back(Block(i + 1, 4, std::string("{\"Scope\":") + cases[i].scope + ",\"Name\":\"P" +
                                        std::to_string(i + 1) + "\"}"));
  ASSERT_EQ(Register(kApp1, LogicDocument(kApp1, blocks)), 0);
  for (uint32_t i = 0; i < std::size(cases); i++)
  {
    SCOPED_TRACE(cases[i].scope);
    Logics_PointInput* input = Instance<Logics_PointInput>(kApp1, i + 1);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->scope, cases[i].read);
    std::string name = "P" + std::to_string(i + 1);
    EXPECT_EQ(PointOf(kApp1, name.c_str()) != nullptr, cases[i].point);
  }
  // The device's point is the one the block described.
  VirtualPoint* point = PointOf(kApp1, "P1");
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->direction, 0u);
  EXPECT_EQ(point->value.type, ComValue_Type_DOUBLE);
}

// An input point drives an output point through the blocks, for each value kind; and for a
// decimal through an adder, so the value really passes a block between them.
TEST_F(PointBlocksTest, InputPointDrivesOutputPointThroughTheApplication)
{
  // Three independent chains: Switch (1) to Lamp (2); SetPoint (3) plus the constant 1.5 (4)
  // through the adder (5) to Heat (6); ModeIn (7) to ModeOut (8).
  std::string document = LogicDocument(
    kApp1, {Block(1, 2, R"J({"Scope":3,"Name":"Switch"})J"),
            Block(2, 3, R"J({"Scope":3,"Name":"Lamp"})J", {Wire("BOOL", "Input", 1, "Output")}),
            Block(3, 4, R"J({"Scope":3,"Name":"SetPoint","Value":20})J"), Block(4, 708, R"J({"Value":1.5})J"),
            Block(5, 701, "{}", {Wire("DEC", "A", 3, "Output"), Wire("DEC", "B", 4, "Output")}),
            Block(6, 5, R"J({"Scope":3,"Name":"Heat","Unit":"C"})J", {Wire("DEC", "Input", 5, "Output")}),
            Block(7, 6, R"J({"Scope":3,"Name":"ModeIn"})J"),
            Block(8, 7, R"J({"Scope":3,"Name":"ModeOut"})J", {Wire("STRING", "Input", 7, "Output")})});
  ASSERT_EQ(Register(kApp1, document), 0);
  VirtualPoint* switchPoint = PointOf(kApp1, "Switch");
  VirtualPoint* setPoint = PointOf(kApp1, "SetPoint");
  VirtualPoint* modeIn = PointOf(kApp1, "ModeIn");
  ASSERT_NE(switchPoint, nullptr);
  ASSERT_NE(setPoint, nullptr);
  ASSERT_NE(modeIn, nullptr);

  // SetPoint starts at 20, which alone would give 21.5 at Heat. Writing 21.0 makes it 22.5, so the
  // expected value cannot come from the initial one.
  ComValue on = BoolValue(true), warm = DoubleValue(21.0), eco = TextValue("eco");
  ASSERT_GE(VirtualPoint_WriteValue(switchPoint, &on), 0);
  ASSERT_GE(VirtualPoint_WriteValue(setPoint, &warm), 0);
  ASSERT_GE(VirtualPoint_WriteValue(modeIn, &eco), 0);
  // Looks the point up anew on each call and reports false for a missing point or a failed read,
  // so the polling condition simply tries again.
  auto valueOf = [](const char* name, ComValue* out) {
    VirtualPoint* point = PointOf(kApp1, name);
    return point != nullptr && VirtualPoint_PeekValue(point, out) == 0;
  };
  ComValue lamp, heat, mode;
  // The values need task passes to travel through the blocks, so the condition is polled. Each
  // type is checked before its union member is read.
  ASSERT_TRUE(RunUntil([&] {
    return valueOf("Lamp", &lamp) && valueOf("Heat", &heat) && valueOf("ModeOut", &mode) &&
           lamp.type == ComValue_Type_BOOL && lamp.value.boolean == 1 && heat.type == ComValue_Type_DOUBLE &&
           std::fabs(heat.value.f64 - 22.5) < 1e-9 && mode.type == ComValue_Type_STRING &&
           strcmp(mode.value.text, "eco") == 0;
  })) << "lamp " << ComValue_ToString(&lamp) << " heat " << ComValue_ToString(&heat);
  EXPECT_STREQ(PointOf(kApp1, "Heat")->unit, "C");

  // A second write is followed too, not only the first.
  ComValue cool = DoubleValue(18.0);
  // 18.0 + 1.5 gives the 19.5 awaited below.
  ASSERT_GE(VirtualPoint_WriteValue(setPoint, &cool), 0);
  ASSERT_TRUE(RunUntil([&] { return valueOf("Heat", &heat) && std::fabs(heat.value.f64 - 19.5) < 1e-9; }));
}

TEST_F(PointBlocksTest, LinkedInputReadsItsOutputBlock)
{
  // 1 (point In) -> 2 DecimalOutput (uuid of 2); 3 links to 2; 4 publishes what 3 reads.
  std::string document = LogicDocument(
    kApp1, {Block(1, 4, R"J({"Scope":3,"Name":"In"})J"),
            Block(2, 5, R"J({"Scope":0,"Name":"Hidden"})J", {Wire("DEC", "Input", 1, "Output")}),
            Block(3, 4, R"J({"Scope":1})J", {}, "\"link\":\"" + BlockUUID(2) + "\""),
            Block(4, 5, R"J({"Scope":3,"Name":"Out"})J", {Wire("DEC", "Input", 3, "Output")})});
  ASSERT_EQ(Register(kApp1, document), 0);
  // The link is made while the application is registered, so the line is already logged before any
  // value is written.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Logics_DecimalInput: Connected to linked block!"));
  EXPECT_EQ(PointOf(kApp1, "Hidden"), nullptr);
  // The value goes from In through block 1 to block 2, crosses the link to block 3, and reaches
  // Out through block 4. No wire joins 2 and 3, so only the link can carry it.
  ComValue value = DoubleValue(21.5);
  ASSERT_GE(VirtualPoint_WriteValue(PointOf(kApp1, "In"), &value), 0);
  ComValue out;
  ASSERT_TRUE(RunUntil([&] {
    return VirtualPoint_PeekValue(PointOf(kApp1, "Out"), &out) == 0 && out.type == ComValue_Type_DOUBLE &&
           std::fabs(out.value.f64 - 21.5) < 1e-9;
  }));
}

TEST_F(PointBlocksTest, LinksThatCannotBeMadeSayWhyAndStayAtTheInitialValue)
{
  struct Case
  {
    uint32_t type;      // the scope-1 input block
    const char* target; // what its link names: a block of the app, or a uuid nobody has
    int32_t level;
    const char* line;
  } cases[] = {
    {2, "decimal", VLOG_LEVEL_DBG, "Logics_BooleanInput: Linked block is not a BOOL!"},
    {4, "boolean", VLOG_LEVEL_DBG, "Logics_DecimalInput: Linked block is not a DEC!"},
    {6, "missing", VLOG_LEVEL_ERR, "Logics_StringInput: Failed to find linked block!"},
  };
  const char* typeText[] = {"", "", "BOOL", "", "DEC", "", "STRING"}; // by input block type
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.line);
    // Earlier lines are dropped so that a match below can only come from this case's registration.
    FilesLoggedLines().clear();
    std::string target = strcmp(c.target, "decimal") == 0 ? BlockUUID(10)
                         : strcmp(c.target, "boolean") == 0 ? BlockUUID(11)
                                                            : "0badbad0-0000-4000-8000-000000000000";
    // The output type of the same value kind is one above the input type: 2 and 3 for BOOL, 4 and
    // 5 for DEC, 6 and 7 for STRING.
    uint32_t out = c.type + 1;
    std::string document = LogicDocument(
      kApp1, {Block(10, 5, R"J({"Scope":0})J"), Block(11, 3, R"J({"Scope":0})J"),
              Block(1, c.type, R"J({"Scope":1,"Value":1})J", {}, "\"link\":\"" + target + "\""),
              Block(2, out, R"J({"Scope":3,"Name":"Out"})J", {Wire(typeText[c.type], "Input", 1, "Output")})});
    ASSERT_EQ(Register(kApp1, document), 0);
    EXPECT_TRUE(FilesLogged(c.level, c.line));
    Logics_PointInput* input = Instance<Logics_PointInput>(kApp1, 1);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->error, 1);
    // The wired output block reads the input's own, initial value: false, 0.0 or "".
    Run(200);
    // The input has a Value constant of 1, so a zero here also shows that a failed link does not
    // fall back to that constant.
    ComValue value;
    ASSERT_EQ(VirtualPoint_PeekValue(PointOf(kApp1, "Out"), &value), 0);
    EXPECT_EQ(ComValue_ToDouble(&value), 0.0);
    if (value.type == ComValue_Type_STRING)
    {
      EXPECT_STREQ(value.value.text, "");
    }
    // Frees kApp1 for the next case, which registers a different document under the same id.
    ASSERT_EQ(LogicsService_UnregisterLogic(kApp1), 0);
  }
}

TEST_F(PointBlocksTest, TextOutputPublishesTheFirst128Characters)
{
  ASSERT_EQ(Register(kApp1, LogicDocument(kApp1, {Block(1, 7, R"J({"Scope":3,"Name":"Long"})J")})), 0);
  Logics_PointOutput* output = Instance<Logics_PointOutput>(kApp1, 1);
  ASSERT_NE(output, nullptr);
  wString source;
  ASSERT_EQ(wString_Initialize(&source, 16), 0);
  // The 'y' at index 127 is the 128th character, the last one that may be published. A cut in the
  // wrong place would therefore change the compared text and not just its length.
  std::string text(200, 'x');
  text[127] = 'y';
  wString_Set(&source, text.c_str());
  // The block has no wire, so the test plugs its own string straight into the input slot.
  output->input = &source;
  ASSERT_TRUE(RunUntil([&] {
    ComValue value;
    return VirtualPoint_PeekValue(PointOf(kApp1, "Long"), &value) == 0 && value.type == ComValue_Type_STRING &&
           strlen(value.value.text) == 128;
  }));
  ComValue value;
  VirtualPoint_PeekValue(PointOf(kApp1, "Long"), &value);
  EXPECT_EQ(std::string(value.value.text), text.substr(0, 128));
  // The mirrored value keeps the whole text for the blocks that read it.
  EXPECT_EQ(output->mirror.text.length, 200u);
  // The slot is cleared and the application unregistered before the source string is disposed;
  // otherwise a pass could still read freed text.
  output->input = nullptr;
  ASSERT_EQ(LogicsService_UnregisterLogic(kApp1), 0);
  wString_Dispose(&source);
}

} // namespace
