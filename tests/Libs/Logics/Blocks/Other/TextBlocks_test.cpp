// The text and conversion blocks inside real applications: each is loaded from a ".logic" document,
// fed by source blocks whose values the test sets, and worked by the task worker on scripted clocks.
// Memory's held value survives a reload through its storage file.
#include "Libs/Logics/Blocks/Other/TextBlocks.h"

#include "tests/Libs/Logics/Blocks/BlockTest.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

namespace
{

constexpr uint32_t kDec = 708;   // the engine tests' DEC source: "Output" from "Value"
constexpr uint32_t kBool = 2;    // BooleanInput with no scope: a plain BOOL value
constexpr uint32_t kString = 6;  // StringInput with no scope: a plain text
constexpr uint64_t kWallMS = 1'700'000'000'000ull; // 2023-11-14 22:13:20 UTC

class TextBlocksTest : public BlockTest
{
protected:
  void RegisterFamily() override { m_Families.Add({501u, 503u, 504u, 505u, 506u}, Logics_TextBlocks_Register); }
};

/* ------------------------------------------------------------ TimeToString */

TEST_F(TextBlocksTest, TimeToStringFormatsTheClockOrItsTimeInput)
{
  // A zone two hours east of UTC, so local and UTC texts differ.
  std::string savedTZ = getenv("TZ") != nullptr ? getenv("TZ") : "";
  setenv("TZ", "XXX-2", 1);
  tzset();
  LoadApp({Block(1, kDec, R"({"Value":1700000000.9})"), Block(2, kString), Block(3, kBool),
           Block(4, 504, R"({"Format":"%H:%M","UTC":true})"),
           Block(5, 504, R"({"Format":"%H:%M","UTC":false})", {Wire("DEC", "Time", 1, "Output")}),
           Block(6, 504, R"({"Format":"%H:%M"})",
                 {Wire("DEC", "Time", 1, "Output"), Wire("STRING", "Format", 2, "Output"),
                  Wire("BOOL", "UTC", 3, "Output")}),
           Block(7, 504, "{}", {Wire("DEC", "Time", 1, "Output")})});
  for (uint32_t id = 4; id <= 7; id++)
    EXPECT_EQ(Logic_GetBlock(m_App, id)->period, 1) << id;
  SetText(2, "%Y-%m-%d %H:%M:%S");
  SetBool(3, 1);
  RunNext();
  EXPECT_EQ(Text(4, "String"), "22:13");             // the wall clock, as UTC
  EXPECT_EQ(Text(5, "String"), "00:13");             // the time input, truncated, as local time
  EXPECT_EQ(Text(6, "String"), "2023-11-14 22:13:20"); // connected format and UTC flag win
  EXPECT_EQ(Text(7, "String"), "");                  // no format: no text

  // The unconnected block follows the wall clock on the next tick; a connected UTC false goes local.
  m_Clock.SetWallMS(kWallMS + 3600'000);
  SetBool(3, 0);
  RunNext();
  EXPECT_EQ(Text(4, "String"), "23:13");
  EXPECT_EQ(Text(6, "String"), "2023-11-15 00:13:20");

  // Times no calendar can hold and results past the buffer give an empty text, not a crash.
  const std::string tooLong(1100, 'x');
  struct
  {
    double time;
    const char* format;
    const char* want;
  } cases[] = {
    {1e300, "%H:%M", ""},
    {-1e300, "%H:%M", ""},
    {std::numeric_limits<double>::quiet_NaN(), "%Y", "1970"},
    {0.0, tooLong.c_str(), ""},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.time);
    SetDec(1, c.time);
    SetText(2, c.format);
    SetBool(3, 1);
    RunNext();
    EXPECT_EQ(Text(6, "String"), c.want);
  }

  if (savedTZ.empty())
    unsetenv("TZ");
  else
    setenv("TZ", savedTZ.c_str(), 1);
  tzset();
}

/* ------------------------------------------------------------ SecondsToString */

TEST_F(TextBlocksTest, SecondsToStringSpellsOutTheLargestUnitsFirst)
{
  LoadApp({Block(1, kDec), Block(2, 501, "{}", {Wire("DEC", "Input", 1, "Output")}), Block(3, 501)});
  struct
  {
    double seconds;
    const char* want;
  } cases[] = {
    {59.0, "59s"},
    {59.9, "59s"},
    {60.0, "1m 0s"},
    {3600.0, "1h 0m 0s"},
    {86400.0 + 3600.0 + 60.0 + 1.0, "1d 1h 1m 1s"},
    {0.0, "0s"},
    // Out of the unsigned range the count saturates instead of wrapping or trapping.
    {-5.0, "0s"},
    {1e20, "49710d 6h 28m 15s"},
    {std::numeric_limits<double>::quiet_NaN(), "0s"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.seconds);
    SetDec(1, c.seconds);
    RunNext();
    EXPECT_EQ(Text(2, "Output"), c.want);
  }
  EXPECT_EQ(Text(3, "Output"), ""); // unconnected: keeps its (empty) text
}

/* ------------------------------------------------------------ StringConcat */

TEST_F(TextBlocksTest, StringConcatJoinsConnectedTextsOrItsConstants)
{
  LoadApp({Block(1, kString), Block(2, 506, R"({"Input1":"Room ","Input2":"21 C"})"),
           Block(3, 506, R"({"Input1":"unused","Input2":" C"})", {Wire("STRING", "Input1", 1, "Output")}),
           Block(4, 506, "{}", {Wire("STRING", "Input1", 4, "Output"), Wire("STRING", "Input2", 1, "Output")})});
  SetText(1, "19.5");
  RunNext();
  EXPECT_EQ(Text(2, "Output"), "Room 21 C");
  EXPECT_EQ(Text(3, "Output"), "19.5 C");
  // Wired to its own output, the block grows by its other input each tick without reading freed text.
  EXPECT_EQ(Text(4, "Output"), "19.5");
  SetText(1, "!");
  RunNext();
  EXPECT_EQ(Text(3, "Output"), "! C");
  EXPECT_EQ(Text(4, "Output"), "19.5!");
}

/* ------------------------------------------------------------ Converter */

TEST_F(TextBlocksTest, ConverterTurnsItsFirstConnectedInputIntoAllThree)
{
  LoadApp({Block(1, kBool), Block(2, kDec), Block(3, kString),
           Block(4, 503, "{}", {Wire("DEC", "Decimal", 2, "Output")}),
           Block(5, 503, "{}", {Wire("STRING", "String", 3, "Output")}),
           Block(6, 503, "{}", {Wire("BOOL", "Boolean", 1, "Output"), Wire("DEC", "Decimal", 2, "Output")}),
           Block(7, 503)});
  struct
  {
    double decimal;
    const char* text;
    int wantDecBool;
    const char* wantDecText;
    int wantTextBool;
    double wantTextDec;
  } cases[] = {
    {0.5, "12abc", 0, "0.5000", 0, 12.0},
    {1.0, "TRUE", 1, "1.0000", 1, 1.0},
    {-3.25, "true", 0, "-3.2500", 1, 1.0},
    {123456.0, "abc", 1, "123456.0000", 0, 0.0},
    {0.99999, "  -2.5e1x", 0, "1.0000", 0, -25.0},
    {1e300, "False", 1, nullptr, 0, 0.0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    SetDec(2, c.decimal);
    SetText(3, c.text);
    RunNext();
    EXPECT_EQ(Bool(4, "Boolean"), c.wantDecBool);
    EXPECT_EQ(Dec(4, "Decimal"), c.decimal);
    if (c.wantDecText != nullptr)
      EXPECT_EQ(Text(4, "String"), c.wantDecText);
    else
      EXPECT_EQ(Text(4, "String").size(), 306u); // 301 digits, the point and four decimals
    EXPECT_EQ(Bool(5, "Boolean"), c.wantTextBool);
    EXPECT_EQ(Dec(5, "Decimal"), c.wantTextDec);
    EXPECT_EQ(Text(5, "String"), c.text);
  }

  // Boolean first: the decimal beside it is ignored. A false first value still converts once.
  SetDec(2, 7.0);
  RunNext();
  EXPECT_EQ(Bool(6, "Boolean"), 0);
  EXPECT_EQ(Dec(6, "Decimal"), 0.0);
  EXPECT_EQ(Text(6, "String"), "false");
  SetBool(1, 1);
  RunNext();
  EXPECT_EQ(Dec(6, "Decimal"), 1.0);
  EXPECT_EQ(Text(6, "String"), "true");
  // Nothing connected: nothing happens.
  EXPECT_EQ(Bool(7, "Boolean"), 0);
  EXPECT_EQ(Dec(7, "Decimal"), 0.0);
  EXPECT_EQ(Text(7, "String"), "");
}

/* ------------------------------------------------------------ Memory */

TEST_F(TextBlocksTest, MemorySamplesWhileStoreIsTrueAndRestoresAfterAReload)
{
  const std::string file = "storage/" + BlockUUID(3) + ".json";
  LoadApp({Block(1, kDec, R"({"Value":4.5})"), Block(2, kBool),
           Block(3, 505, "{}", {Wire("DEC", "Value", 1, "Output"), Wire("BOOL", "Store", 2, "Output")}),
           Block(4, 505, "{}", {Wire("DEC", "Value", 1, "Output")}), Block(5, 505)});
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicBlock_GetStorageValue: -1"));
  SetBool(2, 0);
  RunNext();
  EXPECT_EQ(Dec(3, "Value"), 0.0); // Store false: holds
  EXPECT_EQ(Dec(4, "Value"), 4.5); // no Store: samples every pass
  EXPECT_EQ(Dec(5, "Value"), 0.0); // no Value: nothing
  SetBool(2, 1);
  RunNext();
  EXPECT_EQ(Dec(3, "Value"), 4.5);
  SetBool(2, 0);
  SetDec(1, -8.25);
  RunNext();
  RunNext(); // the first change is written on the block's next pass
  EXPECT_EQ(Dec(3, "Value"), 4.5);
  EXPECT_EQ(Dec(4, "Value"), -8.25);
  json_t* stored = json_load_file(file.c_str(), 0, nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(json_number_value(json_object_get(stored, "value")), 4.5);
  json_decref(stored);
  EXPECT_FALSE(std::filesystem::exists("storage/" + BlockUUID(5) + ".json"));

  // A reload starts from the stored value and keeps it while Store stays false.
  LoadApp({Block(1, kDec, R"({"Value":1})"), Block(2, kBool),
           Block(3, 505, "{}", {Wire("DEC", "Value", 1, "Output"), Wire("BOOL", "Store", 2, "Output")})});
  EXPECT_EQ(Dec(3, "Value"), 4.5);
  RunNext();
  EXPECT_EQ(Dec(3, "Value"), 4.5);
}

TEST_F(TextBlocksTest, MemoryIgnoresAStoredValueThatIsNoNumber)
{
  WriteFileText("storage/" + BlockUUID(1) + ".json", R"({"value":"warm"})");
  LoadApp({Block(1, 505)});
  EXPECT_EQ(Dec(1, "Value"), 0.0);
}

} // namespace
