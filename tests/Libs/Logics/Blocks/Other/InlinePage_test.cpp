// The InlinePage block inside the real logic service, with the front panel reading the point the
// page drives: the page is built on the first enabled pass and wired to the outer application by
// name, torn down when its enable input turns false (the outer inputs that read it let go), built
// fresh when it turns true again; a page that cannot be built is retried with a back-off.
#include "Libs/Logics/Blocks/Other/InlinePage.h"

#include "Libs/Veritane/Oled/OledService.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/Logics/LogicsServiceFixture.h"

#include <cmath>

using namespace logicsservicetest;

namespace
{

// The page: its "SetPoint" input plus 1 comes out as "Flow".
const char kPage[] = R"J({"version":3,"name":"Panel","block":[
  {"id":10,"type":4,"uuid":"b10c0000-0000-4000-8000-0000000000aa","constant":{"Name":"SetPoint"}},
  {"id":12,"type":708,"uuid":"b10c0000-0000-4000-8000-0000000000ac","constant":{"Value":1}},
  {"id":11,"type":701,"uuid":"b10c0000-0000-4000-8000-0000000000ab","input":[
    {"type":"DEC","name":"A","output":"Output","block":10},{"type":"DEC","name":"B","output":"Output","block":12}]},
  {"id":13,"type":5,"uuid":"b10c0000-0000-4000-8000-0000000000ad","constant":{"Name":"Flow"},"input":[
    {"type":"DEC","name":"Input","output":"Output","block":11}]}]})J";

class InlinePageTest : public LogicsServiceTest
{
protected:
  void SetUp() override
  {
    LogicsServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(OledService_Initialize(), 0);
  }
  void TearDown() override
  {
    LogicsService_Dispose();
    OledService_Dispose();
    m_Families.Restore();
    LogicsServiceTest::TearDown();
  }
  // The outer application: "Show" switches the page, "SetPoint" feeds it, "Flow" and "Error"
  // publish what it gives; "FlowBool" asks for Flow as a BOOL, which the page does not have.
  std::string Outer(const std::string& pageBlockExtra, const char* pageConstants = "{}", bool enableWired = true)
  {
    std::vector<std::string> pageInputs = {Wire("DEC", "SetPoint", 2, "Output")};
    if (enableWired)
      pageInputs.push_back(Wire("BOOL", "PageEnable", 1, "Output"));
    return LogicDocument(
      kApp1, {Block(1, 2, R"J({"Scope":3,"Name":"Show"})J"), Block(2, 4, R"J({"Scope":3,"Name":"SetPoint"})J"),
              Block(3, 0, pageConstants, pageInputs, pageBlockExtra),
              Block(4, 5, R"J({"Scope":3,"Name":"Flow"})J", {Wire("DEC", "Input", 3, "Flow")}),
              Block(5, 3, R"J({"Scope":3,"Name":"FlowBool"})J", {Wire("BOOL", "Input", 3, "Flow")}),
              Block(6, 3, R"J({"Scope":3,"Name":"Error"})J", {Wire("BOOL", "Input", 3, "PageError")})});
  }
  Logics_InlinePage* Page()
  {
    LogicBlock* block = Logic_GetBlock(App(kApp1), 3);
    return block != nullptr ? (Logics_InlinePage*)block->instance : nullptr;
  }
  void Write(const char* name, const ComValue& value)
  {
    ASSERT_GE(VirtualPoint_WriteValue(PointOf(kApp1, name), &value), 0) << name;
  }
  // What the front panel shows for a point of the application: a number, or NaN for none.
  double PanelReads(const char* name)
  {
    std::string address = std::string(kApp1) + "." + name;
    OledView_PointReading reading;
    if (OledService_PointResolver(address.c_str(), &reading, g_OledService) != 1 ||
        reading.kind != OLEDVIEW_READING_NUMBER)
      return NAN;
    return reading.number;
  }
  bool PanelShowsFlow(double want)
  {
    return RunUntil([&] { return std::fabs(PanelReads("Flow") - want) < 1e-9; });
  }
  size_t FailedBuilds()
  {
    size_t count = 0;
    for (const FilesLoggedLine& line : FilesLoggedLines())
      count += line.text.rfind("Failed to read Logics application!", 0) == 0 ? 1 : 0;
    return count;
  }

  BlockFamilies m_Families;
};

TEST_F(InlinePageTest, BuildsRunsTearsDownAndBuildsAgain)
{
  ASSERT_EQ(Register(kApp1, Outer(std::string("\"pageData\":") + kPage)), 0);
  // First wiring: no page yet, so the pass-through names fail and are made once it exists.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Logics_InlinePage_GetInputPtr: App is NULL"));
  Run(50);
  EXPECT_EQ(Page()->page, nullptr);

  Write("Show", BoolValue(true));
  Write("SetPoint", DoubleValue(20.0));
  ASSERT_TRUE(PanelShowsFlow(21.0));
  Logic* page = Page()->page;
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(Logic_GetFullName(page), "app/Panel");
  EXPECT_STREQ(page->uuid.text, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Page()->pageError, 0);
  // Only the page's DecimalOutput blocks answer a "DEC" Flow: the BOOL one stays unconnected.
  LogicBlock* flowBool = Logic_GetBlock(App(kApp1), 5);
  EXPECT_EQ(((Logics_PointOutput*)flowBool->instance)->input, nullptr);

  // Off: the page goes and "Flow" keeps its last value whatever the set point does.
  Write("Show", BoolValue(false));
  ASSERT_TRUE(RunUntil([&] { return Page()->page == nullptr; }));
  EXPECT_EQ(((Logics_PointOutput*)Logic_GetBlock(App(kApp1), 4)->instance)->input, nullptr);
  Write("SetPoint", DoubleValue(30.0));
  Run(200);
  EXPECT_DOUBLE_EQ(PanelReads("Flow"), 21.0);

  // On again: a fresh page, connected anew.
  Write("Show", BoolValue(true));
  ASSERT_TRUE(PanelShowsFlow(31.0));
  EXPECT_NE(Page()->page, nullptr);

  // The application going takes its page with it.
  ASSERT_EQ(LogicsService_UnregisterLogic(kApp1), 0);
  EXPECT_TRUE(std::isnan(PanelReads("Flow")));
}

TEST_F(InlinePageTest, EnabledFalseAndUnconnectedNeverBuilds)
{
  ASSERT_EQ(Register(kApp1, Outer(std::string("\"pageData\":") + kPage, R"J({"Enabled":false})J", false)), 0);
  Write("SetPoint", DoubleValue(20.0));
  Run(500);
  EXPECT_EQ(Page()->page, nullptr);
  EXPECT_EQ(Page()->pageEnabled, 0);
  EXPECT_EQ(((Logics_PointOutput*)Logic_GetBlock(App(kApp1), 4)->instance)->input, nullptr);
}

TEST_F(InlinePageTest, EnabledByDefaultBuildsOnTheFirstPass)
{
  ASSERT_EQ(Register(kApp1, Outer(std::string("\"pageData\":") + kPage, "{}", false)), 0);
  Write("SetPoint", DoubleValue(4.0));
  ASSERT_TRUE(PanelShowsFlow(5.0));
}

TEST_F(InlinePageTest, PageThatCannotBeBuiltIsRetriedWithABackOff)
{
  struct Case
  {
    const char* name;
    std::string extra; // the InlinePage element's page member
  } cases[] = {
    {"version 2", R"J("pageData":{"version":2,"block":[]})J"},
    {"enabled without blocks", R"J("pageData":{"version":3})J"},
    {"no pageData", ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    FilesLoggedLines().clear();
    ASSERT_EQ(Register(kApp1, Outer(c.extra, "{}", false)), 0);
    ASSERT_TRUE(RunUntil([&] {
      ComValue error;
      return VirtualPoint_PeekValue(PointOf(kApp1, "Error"), &error) == 0 && error.value.boolean == 1;
    }));
    size_t first = FailedBuilds();
    // 3 s of passes every 10 ms: retried after 1 s and then 2 s more, not on each of the 300.
    Run(3000);
    EXPECT_EQ(Page()->page, nullptr);
    EXPECT_EQ(Page()->pageError, 1);
    if (!c.extra.empty())
    {
      EXPECT_GE(FailedBuilds(), 2u);
      EXPECT_LE(FailedBuilds(), first + 3);
    }
    EXPECT_GT(Page()->nextBuild, 0.0);
    EXPECT_GE(Page()->retryDelay, 4.0);
    ASSERT_EQ(LogicsService_UnregisterLogic(kApp1), 0);
  }
}

} // namespace
