// The switch blocks loaded from ".logic" documents through the real engine, fed
// by plain BooleanInput/DecimalInput blocks whose values the tests set between
// passes of a scripted clock: a toggle needs a press of at least MinTime and
// one release per toggle, OnOff's set and reset win over its trigger, both come
// back from their storage file after a restart, Hand0Auto picks its position by
// override, override value, selector and unconnected inputs in that order, and
// 16Bitstate packs its inputs into the digit text.
#include "Libs/Logics/Blocks/Logics/SwitchBlocks.h"

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace
{

const char kApp[] = "5e1c0000-0000-4000-8000-000000000001";

class SwitchBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override
  {
    m_Families.Add({LOGICS_TYPE_TOGGLESWITCH, LOGICS_TYPE_ONOFF, LOGICS_TYPE_16BITSTATE, LOGICS_TYPE_HAND0AUTO},
                   Logics_SwitchBlocks_Register);
  }
  // The passes are the engine's own work calls, so no worker pass reaps the last application.
  void Start(const std::vector<std::string>& blocks) { LoadApp(blocks, kApp); }
  // Disposes the application (its storage is written) and loads the same
  // document again.
  void Restart(const std::vector<std::string>& blocks) { Start(blocks); }
  template <typename T> T* Instance(uint32_t id)
  {
    LogicBlock* block = Logic_GetBlock(m_App, id);
    return block != nullptr ? (T*)block->instance : nullptr;
  }
  void Pass(double now) { Logic_Work(m_App, now, -1); }
};

std::string StorageText(uint32_t id)
{
  std::ifstream file("storage/" + BlockUUID(id) + ".json");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Step
{
  double now;
  uint8_t input;
  uint8_t want;
};

TEST_F(SwitchBlocksTest, ToggleSwitchTogglesOncePerPressThatLastsMinTime)
{
  struct Case
  {
    const char* constants;
    std::vector<Step> steps;
  } cases[] = {
    // Default MinTime 0.1: a 0.05 s press does nothing, a 0.2 s press toggles
    // once, holding on
    // does not toggle again, and only a new press after the release toggles
    // back.
    {"{}",
     {{10.00, 1, 0},
      {10.05, 1, 0},
      {10.06, 0, 0},
      {11.00, 1, 0},
      {11.09, 1, 0},
      {11.10, 1, 1},
      {11.20, 1, 1},
      {15.00, 1, 1},
      {15.10, 0, 1},
      {15.20, 1, 1},
      {15.40, 1, 0}}},
    // A press released before its deadline starts over on the next press.
    {R"({"MinTime":0.5})", {{1.0, 1, 0}, {1.4, 1, 0}, {1.45, 0, 0}, {1.5, 1, 0}, {1.9, 1, 0}, {2.0, 1, 1}}},
    // MinTime 0 toggles on the pass after the press began, also on a clock
    // that starts at 0.
    {R"({"MinTime":0})", {{0.0, 1, 0}, {0.0, 1, 1}, {0.0, 1, 1}, {0.0, 0, 1}, {0.0, 1, 1}, {0.0, 1, 0}}},
    // Only the value 1 is a press.
    {R"({"MinTime":0})", {{1.0, 2, 0}, {2.0, 2, 0}, {3.0, 1, 0}, {4.0, 1, 1}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.constants);
    Logic_Dispose(m_App);
    m_App = nullptr;
    remove(("storage/" + BlockUUID(2) + ".json").c_str()); // each case starts without a stored output
    ASSERT_NO_FATAL_FAILURE(
      Start({BoolSource(1), Block(2, LOGICS_TYPE_TOGGLESWITCH, c.constants, {Wire("BOOL", "Input", 1, "Output")})}));
    for (const Step& step : c.steps)
    {
      SetBool(1, step.input);
      Pass(step.now);
      EXPECT_EQ(Instance<Logics_ToggleSwitch>(2)->output, step.want) << "at " << step.now;
    }
  }
}

TEST_F(SwitchBlocksTest, ToggleSwitchUnconnectedDoesNothingAndReadsItsConstants)
{
  ASSERT_NO_FATAL_FAILURE(
    Start({Block(1, LOGICS_TYPE_TOGGLESWITCH, R"({"MinTime":2.5,"InvertInput":true,"InvertOutput":1})")}));
  Logics_ToggleSwitch* toggle = Instance<Logics_ToggleSwitch>(1);
  EXPECT_DOUBLE_EQ(toggle->minTime, 2.5);
  EXPECT_EQ(toggle->invertInput, 1);
  EXPECT_EQ(toggle->invertOutput, 1);
  for (double now : {1.0, 5.0, 10.0})
    Pass(now);
  EXPECT_EQ(toggle->output, 0);
  EXPECT_EQ(toggle->pressing, 0);
}

TEST_F(SwitchBlocksTest, ToggleSwitchComesBackFromStorageAfterARestart)
{
  std::vector<std::string> blocks = {BoolSource(1),
                                     Block(2, LOGICS_TYPE_TOGGLESWITCH, "{}", {Wire("BOOL", "Input", 1, "Output")})};
  ASSERT_NO_FATAL_FAILURE(Start(blocks));
  // Nothing stored yet: it starts false and says why.
  EXPECT_EQ(Instance<Logics_ToggleSwitch>(2)->output, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicBlock_GetStorageValue: -1"));
  SetBool(1, 1);
  Pass(1.0);
  Pass(1.2);
  ASSERT_EQ(Instance<Logics_ToggleSwitch>(2)->output, 1);
  ASSERT_NO_FATAL_FAILURE(Restart(blocks));
  EXPECT_NE(StorageText(2).find("\"output\": true"), std::string::npos) << StorageText(2);
  EXPECT_EQ(Instance<Logics_ToggleSwitch>(2)->output, 1);
  // A held button after the restart is a new press: toggles back to false once
  // MinTime has passed.
  SetBool(1, 1);
  Pass(1.0);
  Pass(1.2);
  EXPECT_EQ(Instance<Logics_ToggleSwitch>(2)->output, 0);
}

struct OnOffStep
{
  uint8_t on;
  uint8_t off;
  uint8_t trigger;
  uint8_t want;
};

TEST_F(SwitchBlocksTest, OnOffSetWinsOverResetAndBothOverTheTrigger)
{
  std::vector<std::string> blocks = {
    BoolSource(1), BoolSource(2), BoolSource(3),
    Block(4, LOGICS_TYPE_ONOFF, "{}",
          {Wire("BOOL", "On", 1, "Output"), Wire("BOOL", "Off", 2, "Output"), Wire("BOOL", "Trigger", 3, "Output")})};
  ASSERT_NO_FATAL_FAILURE(Start(blocks));
  const OnOffStep steps[] = {
    {0, 0, 0, 0},
    {0, 0, 1, 1}, // a rising trigger toggles
    {0, 0, 1, 1},
    {0, 0, 0, 1}, // held and released: no more toggles
    {0, 0, 1, 0}, // the next rise toggles back
    {1, 1, 0, 1}, // On and Off together: On wins
    {1, 1, 1, 1},
    {1, 0, 0, 1}, // trigger edges do nothing while On holds
    {0, 1, 1, 0},
    {0, 1, 0, 0}, // nor while Off holds
    {0, 0, 1, 1}, // a rise once both are false toggles again
    {0, 1, 1, 0}, // Off while the trigger is held
    {0, 0, 1, 0}, // let go of Off with the trigger still held: that is no new
                  // rise
    {0, 0, 2, 0},
    {0, 0, 0, 0}, // only the value 1 is a rise
    {2, 0, 0, 0}, // nor is 2 a set
  };
  double now = 1.0;
  for (const OnOffStep& step : steps)
  {
    SetBool(1, step.on);
    SetBool(2, step.off);
    SetBool(3, step.trigger);
    Pass(now);
    EXPECT_EQ(Instance<Logics_OnOff>(4)->output, step.want)
      << "on " << +step.on << " off " << +step.off << " trigger " << +step.trigger << " at " << now;
    now += 1.0;
  }
}

TEST_F(SwitchBlocksTest, OnOffRestartsAtTheLastSetOrResetNotAtATriggerToggle)
{
  std::vector<std::string> blocks = {
    BoolSource(1), BoolSource(3),
    Block(4, LOGICS_TYPE_ONOFF, "{}", {Wire("BOOL", "On", 1, "Output"), Wire("BOOL", "Trigger", 3, "Output")})};
  ASSERT_NO_FATAL_FAILURE(Start(blocks));
  SetBool(1, 1);
  Pass(1.0);
  SetBool(1, 0);
  Pass(2.0);
  SetBool(3, 1);
  Pass(3.0);
  ASSERT_EQ(Instance<Logics_OnOff>(4)->output, 0);
  ASSERT_NO_FATAL_FAILURE(Restart(blocks));
  EXPECT_EQ(Instance<Logics_OnOff>(4)->output, 1);
}

// Which of Hand0Auto's inputs a case connects, and their values.
struct HandCase
{
  const char* what;
  std::vector<std::pair<const char*, uint8_t>> bools;
  bool overrideWired;
  double overrideValue;
  uint8_t hand, off, automatic, overriden;
  double value;
};

TEST_F(SwitchBlocksTest, Hand0AutoPicksItsPositionInOrder)
{
  const double nan = std::nan("");
  const HandCase cases[] = {
    {"nothing connected", {}, false, 0, 1, 1, 1, 0, 2},
    {"all selectors false", {{"HandInput", 0}, {"OffInput", 0}, {"AutoInput", 0}}, false, 0, 0, 0, 1, 0, 2},
    {"only Hand unconnected", {{"OffInput", 0}, {"AutoInput", 0}}, false, 0, 1, 0, 0, 0, 0},
    {"Hand and Auto unconnected", {{"OffInput", 0}}, false, 0, 1, 0, 1, 0, 2},
    {"hand selected", {{"HandInput", 1}, {"OffInput", 1}, {"AutoInput", 0}}, false, 0, 1, 0, 0, 0, 0},
    {"off selected", {{"HandInput", 0}, {"OffInput", 1}, {"AutoInput", 1}}, false, 0, 0, 1, 0, 0, 1},
    {"auto selected", {{"HandInput", 0}, {"OffInput", 0}, {"AutoInput", 1}}, false, 0, 0, 0, 1, 0, 2},
    {"selector value 2 is not true", {{"HandInput", 2}, {"OffInput", 0}, {"AutoInput", 0}}, false, 0, 0, 0, 1, 0, 2},
    {"hand override beats off override", {{"HandOverride", 1}, {"OffOverride", 1}}, false, 0, 1, 0, 0, 1, 0},
    {"off override beats auto override", {{"OffOverride", 1}, {"AutoOverride", 1}}, false, 0, 0, 1, 0, 1, 1},
    {"auto override beats the override value", {{"AutoOverride", 1}}, true, 0, 0, 0, 1, 1, 2},
    {"override value beats a selector", {{"AutoInput", 1}}, true, 1.5, 0, 1, 0, 1, 1},
    {"override value 7.9", {}, true, 7.9, 0, 0, 1, 1, 7},
    {"override value -0.5 truncates to hand", {}, true, -0.5, 1, 0, 0, 1, 0},
    {"negative override value ignored", {{"OffInput", 1}}, true, -1.5, 0, 1, 0, 0, 1},
    {"override value not a number ignored", {{"OffInput", 1}}, true, nan, 0, 1, 0, 0, 1},
    {"huge override value saturates", {}, true, 1e20, 0, 0, 1, 1, 2147483647.0},
  };
  for (const HandCase& c : cases)
  {
    SCOPED_TRACE(c.what);
    std::vector<std::string> blocks;
    std::vector<std::string> wires;
    uint32_t id = 1;
    for (const auto& [name, value] : c.bools)
    {
      blocks.push_back(BoolSource(id));
      wires.push_back(Wire("BOOL", name, id, "Output"));
      id++;
    }
    const uint32_t overrideId = id++;
    if (c.overrideWired)
    {
      blocks.push_back(DecSource(overrideId));
      wires.push_back(Wire("DEC", "OverrideValue", overrideId, "Output"));
    }
    const uint32_t blockId = id;
    blocks.push_back(Block(blockId, LOGICS_TYPE_HAND0AUTO, "{}", wires));
    ASSERT_NO_FATAL_FAILURE(Start(blocks));
    for (uint32_t i = 0; i < c.bools.size(); i++)
      SetBool(i + 1, c.bools[i].second);
    if (c.overrideWired)
      SetDec(overrideId, c.overrideValue);
    // Twice: every pass starts from all outputs false, so nothing from the
    // first pass lingers.
    Pass(1.0);
    Pass(2.0);
    Logics_Hand0Auto* h = Instance<Logics_Hand0Auto>(blockId);
    EXPECT_EQ(h->hand, c.hand);
    EXPECT_EQ(h->off, c.off);
    EXPECT_EQ(h->automatic, c.automatic);
    EXPECT_EQ(h->overriden, c.overriden);
    EXPECT_EQ(h->value, c.value);
  }
}

TEST_F(SwitchBlocksTest, Hand0AutoDropsAnOverrideOnThePassAfterItEnds)
{
  ASSERT_NO_FATAL_FAILURE(
    Start({BoolSource(1), BoolSource(2),
           Block(3, LOGICS_TYPE_HAND0AUTO, "{}",
                 {Wire("BOOL", "OffOverride", 1, "Output"), Wire("BOOL", "HandInput", 2, "Output")})}));
  SetBool(1, 1);
  SetBool(2, 1);
  Pass(1.0);
  Logics_Hand0Auto* h = Instance<Logics_Hand0Auto>(3);
  EXPECT_EQ(h->off, 1);
  EXPECT_EQ(h->overriden, 1);
  SetBool(1, 0);
  Pass(2.0);
  EXPECT_EQ(h->hand, 1);
  EXPECT_EQ(h->off, 0);
  EXPECT_EQ(h->overriden, 0);
  EXPECT_EQ(h->value, 0.0);
}

TEST_F(SwitchBlocksTest, SixteenBitstatePacksItsInputsFromBit1)
{
  ASSERT_NO_FATAL_FAILURE(Start({BoolSource(1), BoolSource(2), BoolSource(3),
                                 Block(4, LOGICS_TYPE_16BITSTATE, "{}",
                                       {Wire("BOOL", "Bit1", 1, "Output"), Wire("BOOL", "Bit16", 2, "Output"),
                                        Wire("BOOL", "Bit3", 3, "Output")})}));
  Logics_16Bitstate* bits = Instance<Logics_16Bitstate>(4);
  EXPECT_STREQ(bits->output.text, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  struct Case
  {
    uint8_t bit1, bit16, bit3;
    const char* want;
    uint16_t word;
  } cases[] = {
    {1, 1, 0, "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1", 0x8001},
    {0, 0, 1, "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0", 0x0004},
    {2, 0, 1, "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0", 0x0004}, // only the value 1 sets a bit
    {0, 0, 0, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 0x0000},
  };
  double now = 1.0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.want);
    SetBool(1, c.bit1);
    SetBool(2, c.bit16);
    SetBool(3, c.bit3);
    Pass(now++);
    EXPECT_STREQ(bits->output.text, c.want);
    EXPECT_EQ(bits->word, c.word);
  }
}

TEST_F(SwitchBlocksTest, SixteenBitstateNamesOnlyBit1ToBit16)
{
  struct Case
  {
    const char* name;
    uint32_t bit;
  } cases[] = {{"Bit1", 1},  {"Bit16", 16}, {"Bit07", 7},  {"Bit0", 0},          {"Bit17", 0},
               {"Bit", 0},   {"bit1", 0},   {"Bit-1", 0},  {"Bit4294967297", 0}, {"Bit00000000000000000003", 3},
               {"Bit 2", 2}, {"Bit+5", 5},  {"Bit16x", 16}};
  ASSERT_NO_FATAL_FAILURE(Start({Block(1, LOGICS_TYPE_16BITSTATE)}));
  LogicBlock* block = Logic_GetBlock(m_App, 1);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Logics_16Bitstate_BitOfName(c.name), c.bit);
    void** slot = nullptr;
    EXPECT_EQ(LogicBlock_GetInput(block, LOGICBLOCK_TYPE_BOOL, c.name, &slot), c.bit != 0 ? 1 : 0);
  }
  void** slot = nullptr;
  EXPECT_EQ(LogicBlock_GetInput(block, LOGICBLOCK_TYPE_DEC, "Bit1", &slot), 0);
}

} // namespace
