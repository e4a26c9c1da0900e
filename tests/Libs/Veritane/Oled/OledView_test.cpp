#include "Libs/Veritane/Oled/OledView.h"

#include "Libs/Veritane/Display/Display.h"
#include "Libs/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

int32_t AcceptFlush(const uint8_t*, const uint8_t*, void*)
{
  return 0;
}

// What the front-panel service would supply: named fonts with the built-in one as default, and point
// readings by reference. Counters show how often the view asks.
struct FakePanel
{
  std::map<std::string, std::vector<uint8_t>> fonts;
  std::map<std::string, OledView_PointReading> points;
  bool noDefaultFont = false;
  int pointLookups = 0;
};

const uint8_t* FakeFontResolver(const char* name, void* userData)
{
  FakePanel* panel = (FakePanel*)userData;
  if (name != nullptr)
  {
    auto it = panel->fonts.find(name);
    if (it != panel->fonts.end())
      return it->second.data();
  }
  return panel->noDefaultFont ? nullptr : Monospaced_plain_8;
}

int32_t FakePointResolver(const char* reference, OledView_PointReading* reading, void* userData)
{
  FakePanel* panel = (FakePanel*)userData;
  panel->pointLookups++;
  auto it = panel->points.find(reference);
  if (it == panel->points.end())
    return 0;
  *reading = it->second;
  return 1;
}

// A font of codes 32..127 without glyphs: it draws nothing but has its own advance and height, so
// measurements show which font the view used.
std::vector<uint8_t> BlankFont(uint8_t height, uint8_t advance)
{
  std::vector<uint8_t> font = {advance, height, 32, 96};
  for (int i = 0; i < 96; i++)
    font.insert(font.end(), {0xFF, 0xFF, 0, advance});
  return font;
}

OledView_PointReading Number(double value, const char* unit = nullptr)
{
  OledView_PointReading r = {};
  r.kind = OLEDVIEW_READING_NUMBER;
  r.number = value;
  r.unit = unit;
  return r;
}

OledView_PointReading Truth(bool value)
{
  OledView_PointReading r = {};
  r.kind = OLEDVIEW_READING_BOOL;
  r.truth = value ? 1 : 0;
  return r;
}

OledView_PointReading Text(const char* text)
{
  OledView_PointReading r = {};
  r.kind = OLEDVIEW_READING_TEXT;
  r.text = text;
  return r;
}

std::string Base64(const std::vector<uint8_t>& bytes)
{
  std::string out(base64_length(bytes.size()) + 1, '\0');
  int32_t n = base64_encode_s(bytes.data(), bytes.size(), out.data(), (int32_t)out.size());
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

std::string IconJson(int w, int h, const std::string& xbm)
{
  return "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + ",\"xbm\":\"" + xbm + "\"}";
}

// A solid icon: every pixel of a w x h block set.
std::string SolidIcon(int w, int h)
{
  std::vector<uint8_t> bytes((size_t)h * ((w + 7) / 8), 0xFF);
  return IconJson(w, h, Base64(bytes));
}

class OledViewTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(Display_Initialize(128, 64, AcceptFlush, nullptr, &display), 0);
    ASSERT_EQ(Display_Initialize(128, 64, AcceptFlush, nullptr, &expected), 0);
    context = {FakeFontResolver, FakePointResolver, &panel};
    // The UTF-8 conversion carries one byte across texts; start every case clean.
    Display_FontTableLookupFunction('a');
  }
  void TearDown() override
  {
    for (json_t* doc : docs)
      json_decref(doc);
    Display_Dispose(display);
    Display_Dispose(expected);
  }

  json_t* Json(const std::string& text)
  {
    json_error_t error;
    json_t* doc = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(doc, nullptr) << error.text << " in " << text;
    docs.push_back(doc);
    return doc;
  }
  json_t* Page(const std::string& elements, const std::string& extra = "")
  {
    return Json("{\"id\":\"p\"" + extra + ",\"elements\":[" + elements + "]}");
  }

  static bool Pixel(const Display* d, int x, int y) { return (d->frameBuffer[x + 128 * (y / 8)] >> (y % 8)) & 1; }
  bool Lit(int x, int y) const { return Pixel(display, x, y); }
  int LitCount() const
  {
    int n = 0;
    for (int y = 0; y < 64; y++)
      for (int x = 0; x < 128; x++)
        n += Lit(x, y) ? 1 : 0;
    return n;
  }
  // The frame as ASCII art ("#" lit), with a second frame beside it when given, for failure messages.
  static std::string Dump(const Display* d, const Display* other = nullptr)
  {
    std::string out = "\n";
    for (int y = 0; y < 64; y++)
    {
      for (int x = 0; x < 128; x++)
        out += Pixel(d, x, y) ? '#' : '.';
      if (other != nullptr)
      {
        out += "  ";
        for (int x = 0; x < 128; x++)
          out += Pixel(other, x, y) ? '#' : '.';
      }
      out += '\n';
    }
    return out;
  }
  ::testing::AssertionResult SameAsExpected() const
  {
    if (memcmp(display->frameBuffer, expected->frameBuffer, DISPLAY_BUFFER_SIZE) == 0)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rendered (left) differs from expected (right):" << Dump(display, expected);
  }
  // Columns with a lit pixel in row y, as runs "a-b".
  std::string RowRuns(int y) const
  {
    std::string out;
    for (int x = 0; x < 128; x++)
    {
      if (!Lit(x, y))
        continue;
      int start = x;
      while (x + 1 < 128 && Lit(x + 1, y))
        x++;
      out += (out.empty() ? "" : " ") + std::to_string(start) + "-" + std::to_string(x);
    }
    return out;
  }
  std::string ColumnRuns(int x) const
  {
    std::string out;
    for (int y = 0; y < 64; y++)
    {
      if (!Lit(x, y))
        continue;
      int start = y;
      while (y + 1 < 64 && Lit(x, y + 1))
        y++;
      out += (out.empty() ? "" : " ") + std::to_string(start) + "-" + std::to_string(y);
    }
    return out;
  }

  Display* display = nullptr;
  Display* expected = nullptr;
  FakePanel panel;
  OledView_Context context = {};
  std::vector<json_t*> docs;
};

struct Extent
{
  int32_t x, y, w, h;
  bool operator==(const Extent& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::ostream& operator<<(std::ostream& os, const Extent& e)
{
  return os << "(" << e.x << ", " << e.y << ", " << e.w << ", " << e.h << ")";
}

TEST_F(OledViewTest, ElementExtentPerKind)
{
  panel.fonts["Big"] = BlankFont(12, 7);
  struct
  {
    const char* element;
    int32_t has;
    Extent want;
  } cases[] = {
    {R"({"type":"Button","x":10,"y":20,"width":40,"height":12})", 1, {10, 20, 40, 12}},
    {R"({"type":"Rectangle","x":3,"y":4})", 1, {3, 4, 0, 0}},
    {R"({"type":"Circle","x":30,"y":30,"radius":5})", 1, {25, 25, 10, 10}},
    {R"({"type":"Icon","x":1,"y":2,"icon":{"w":9,"h":7,"xbm":"AA=="}})", 1, {1, 2, 9, 7}},
    {R"({"type":"Led","x":20,"y":20})", 1, {16, 16, 8, 8}},
    {R"({"type":"Led","x":20,"y":20,"radius":0})", 1, {20, 20, 0, 0}},
    // A line given right to left and bottom to top has the same box.
    {R"({"type":"Line","x":40,"y":30,"x2":10,"y2":5})", 1, {10, 5, 31, 26}},
    {R"({"type":"Line","x":7,"y":9})", 1, {7, 9, 1, 1}},
    {R"({"type":"Text","x":50,"y":8,"text":"abc"})", 1, {50, 8, 15, 10}},
    {R"({"type":"Text","x":50,"y":8,"text":"abc","align":"right"})", 1, {35, 8, 15, 10}},
    {R"({"type":"Text","x":50,"y":8,"text":"abc","align":"center"})", 1, {43, 8, 15, 10}},
    {R"({"type":"Text","x":50,"y":8,"text":"abc","font":"Big"})", 1, {50, 8, 21, 12}},
    // Measured as drawn: the degree sign is one character, the Cyrillic letter none, lines the widest.
    {"{\"type\":\"Text\",\"text\":\"25 \xC2\xB0\x43\xD0\x96\"}", 1, {0, 0, 25, 10}},
    {R"({"type":"Text","text":"ab\nabcd"})", 1, {0, 0, 20, 10}},
    {R"({"type":"Value","x":100,"y":0,"align":"right"})", 1, {90, 0, 10, 10}},  // "--"
    {R"({"type":"Frame","x":1})", 0, {}},
    {R"({"x":1,"width":5})", 0, {}},
    {R"({"type":"","x":1})", 0, {}},
  };
  for (const auto& c : cases)
  {
    Extent got = {-1, -1, -1, -1};
    EXPECT_EQ(OledView_ElementExtent(Json(c.element), &got.x, &got.y, &got.w, &got.h, &context), c.has) << c.element;
    if (c.has)
    {
      EXPECT_EQ(got, c.want) << c.element;
    }
  }
}

TEST_F(OledViewTest, TextWithoutFontMeasuresSixPerByteAndEightHigh)
{
  panel.noDefaultFont = true;
  Extent got = {};
  ASSERT_EQ(OledView_ElementExtent(Json(R"({"type":"Text","x":4,"text":"abcd","align":"center"})"), &got.x, &got.y, &got.w,
                                   &got.h, &context),
            1);
  EXPECT_EQ(got, (Extent{-8, 0, 24, 8}));
  EXPECT_EQ(OledView_TextWidth("abcd", nullptr), 24);
  EXPECT_EQ(OledView_TextWidth(nullptr, Monospaced_plain_8), 0);
  // Too long for the display's conversion: never drawn, so no width.
  EXPECT_EQ(OledView_TextWidth(std::string(2048, 'a').c_str(), Monospaced_plain_8), 0);
  EXPECT_EQ(OledView_TextWidth(std::string(2047, 'a').c_str(), Monospaced_plain_8), 2047 * 5);
}

TEST_F(OledViewTest, FocusableElementsTheirBoundsAndLinks)
{
  json_t* page = Page(R"({"type":"Text","text":"title"},
    {"type":"Button","x":10,"y":20,"width":40,"height":12},
    {"type":"Rectangle","x":0,"y":70,"width":20,"height":10,"link":"details"},
    {"type":"Text","x":5,"y":90,"text":"next","link":""},
    {"type":"Text","x":5,"y":100,"text":"more","link":"more"})");
  EXPECT_EQ(OledView_FocusableCount(page), 3);
  Extent got = {};
  ASSERT_EQ(OledView_ElementBounds(page, 0, &got.x, &got.y, &got.w, &got.h, &context), 1);
  EXPECT_EQ(got, (Extent{10, 20, 40, 12}));
  ASSERT_EQ(OledView_ElementBounds(page, 2, &got.x, &got.y, &got.w, &got.h, &context), 1);
  EXPECT_EQ(got, (Extent{5, 100, 20, 10}));
  EXPECT_EQ(OledView_ElementBounds(page, 3, &got.x, &got.y, &got.w, &got.h, &context), 0);
  EXPECT_EQ(OledView_ElementBounds(page, -1, &got.x, &got.y, &got.w, &got.h, &context), 0);

  EXPECT_EQ(OledView_FocusedLink(page, 0), nullptr);  // a button without a link
  EXPECT_STREQ(OledView_FocusedLink(page, 1), "details");
  EXPECT_STREQ(OledView_FocusedLink(page, 2), "more");
  EXPECT_EQ(OledView_FocusedLink(page, 3), nullptr);

  EXPECT_EQ(OledView_FocusableCount(nullptr), 0);
  EXPECT_EQ(OledView_FocusableCount(Json(R"({"id":"p","elements":{"type":"Button"}})")), 0);
  EXPECT_EQ(OledView_IsFocusable(Json(R"({"type":"button"})")), 0);  // the type must match exactly
}

TEST_F(OledViewTest, ContentHeight)
{
  struct
  {
    std::string page;
    int32_t want;
  } cases[] = {
    {R"({"id":"p"})", 64},
    {R"({"id":"p","elements":[{"type":"Rectangle","y":80,"height":20},{"type":"Text","y":30,"text":"x"}]})", 100},
    {R"({"id":"p","canvas":{"height":200},"elements":[{"type":"Rectangle","y":80,"height":20}]})", 200},
    // Lower than the default, and an element that has no extent does not count.
    {R"({"id":"p","canvas":{"height":20},"elements":[{"type":"Text","y":30,"text":"x"},{"type":"Gauge","y":500}]})", 40},
    {R"({"id":"p","elements":[{"type":"Led","y":70}]})", 74},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OledView_ContentHeight(Json(c.page), &context), c.want) << c.page;
}

TEST_F(OledViewTest, ValueFormatting)
{
  panel.points["dev.energy"] = Number(21.46, "kWh");
  panel.points["dev.temp"] = Number(-3.25, "\xC2\xB0\x43");
  panel.points["dev.zero"] = Number(0, "");
  panel.points["dev.on"] = Truth(true);
  panel.points["dev.off"] = Truth(false);
  panel.points["dev.mode"] = Text("STRING(auto)");
  panel.points["dev.empty"] = Text(nullptr);
  std::string longUnit(80, 'u');
  panel.points["dev.long"] = Number(12345, longUnit.c_str());
  struct
  {
    const char* element;
    std::string want;
  } cases[] = {
    {R"({"type":"Value","point":"dev.energy","decimals":1,"showSign":true,"showUnit":true})", "+21.5kWh"},
    {R"({"type":"Value","point":"dev.energy"})", "21"},
    {R"({"type":"Value","point":"dev.energy","decimals":-2,"showUnit":true})", "21kWh"},
    {R"({"type":"Value","point":"dev.temp","decimals":2,"showSign":true,"showUnit":true})", "-3.25\xC2\xB0\x43"},
    {R"({"type":"Value","point":"dev.zero","showSign":true,"showUnit":true})", "+0"},
    {R"({"type":"Value","point":"dev.on"})", "true"},
    {R"({"type":"Value","point":"dev.off","placeholder":"n/a"})", "false"},
    {R"({"type":"Value","point":"dev.mode"})", "STRING(auto)"},
    {R"({"type":"Value","point":"dev.empty","placeholder":"x"})", ""},
    {R"({"type":"Value","point":"dev.missing"})", "--"},
    {R"({"type":"Value","point":"dev.missing","placeholder":"n/a"})", "n/a"},
    {R"({"type":"Value","point":"dev.missing","placeholder":""})", "--"},
    {R"({"type":"Value"})", "--"},
    // The unit is cut so that the text keeps its terminator within 64 bytes.
    {R"({"type":"Value","point":"dev.long","showUnit":true})", "12345" + std::string(58, 'u')},
  };
  for (const auto& c : cases)
  {
    char out[OLEDVIEW_VALUE_SIZE];
    memset(out, 'Z', sizeof(out));
    int32_t length = OledView_FormatValue(Json(c.element), &context, out);
    EXPECT_EQ(std::string(out), c.want) << c.element;
    EXPECT_EQ(length, (int32_t)c.want.size()) << c.element;
  }

  // No resolver in the context: the placeholder, and nothing asked.
  OledView_Context noPoints = {FakeFontResolver, nullptr, &panel};
  char out[OLEDVIEW_VALUE_SIZE];
  OledView_FormatValue(Json(R"({"type":"Value","point":"dev.energy","placeholder":"?"})"), &noPoints, out);
  EXPECT_STREQ(out, "?");
}

TEST_F(OledViewTest, ValueWithManyDecimalsIsCutTo63Characters)
{
  panel.points["dev.pi"] = Number(3.14159, "V");
  char out[OLEDVIEW_VALUE_SIZE + 8];
  memset(out, 'Z', sizeof(out));
  OledView_FormatValue(Json(R"({"type":"Value","point":"dev.pi","decimals":200,"showUnit":true})"), &context, out);
  EXPECT_EQ(strlen(out), 63u);
  EXPECT_EQ(std::string(out, 6), "3.1415");
  EXPECT_EQ(out[OLEDVIEW_VALUE_SIZE], 'Z');  // nothing written past the 64 bytes
}

// Every shape kind, with its colour and the scroll offset, lands where the primitives would put it.
TEST_F(OledViewTest, PageShapesMatchThePrimitivesScrolled)
{
  json_t* page = Page(R"(
    {"type":"Rectangle","x":0,"y":10,"width":128,"height":30,"fill":true},
    {"type":"Rectangle","x":4,"y":14,"width":20,"height":10,"color":"black"},
    {"type":"Circle","x":40,"y":25,"radius":6,"color":"inverse"},
    {"type":"Circle","x":60,"y":50,"radius":5,"fill":true},
    {"type":"Line","x":70,"y":60,"x2":100,"y2":60},
    {"type":"Line","x":90,"y":70,"x2":90,"y2":50},
    {"type":"Line","x":100,"y":45,"x2":120,"y2":65},
    {"type":"Rectangle","x":5,"y":60,"width":10,"height":8},
    {"type":"Button","x":2,"y":72,"width":30,"height":12},
    {"type":"Sparkline","x":0,"y":0,"width":128,"height":64,"fill":true},
    {"x":0,"y":0,"width":128,"height":64,"fill":true})");
  const int s = 7;
  OledView_RenderPage(display, page, s, -1, &context);

  Display_FillRect(expected, 0, 10 - s, 128, 30, 0);
  Display_DrawRect(expected, 4, 14 - s, 20, 10, 1);
  Display_DrawCircle(expected, 40, 25 - s, 6, 2);
  Display_FillCircle(expected, 60, 50 - s, 5, 0);
  Display_DrawHorizontalLine(expected, 70, 60 - s, 31, 0);
  Display_DrawVerticalLine(expected, 90, 50 - s, 21, 0);
  Display_DrawLine(expected, 100, 45 - s, 120, 65 - s, 0);
  Display_DrawRect(expected, 5, 60 - s, 10, 8, 0);
  Display_DrawRect(expected, 2, 72 - s, 30, 12, 0);
  // Content reaches 84: the scroll bar's dots and a 48-row thumb from row 5.
  for (int y = 0; y < 64; y += 2)
    Display_SetPixel(expected, 127, (int16_t)y, 0);
  Display_FillRect(expected, 126, 5, 2, 48, 0);
  EXPECT_TRUE(SameAsExpected());
}

TEST_F(OledViewTest, LineDrawnReversedLightsTheSamePixels)
{
  OledView_RenderPage(display, Page(R"({"type":"Line","x":30,"y":40,"x2":5,"y2":3},
                                        {"type":"Line","x":100,"y":9,"x2":60,"y2":9})"),
                      0, -1, &context);
  Display_DrawLine(expected, 5, 3, 30, 40, 0);
  Display_DrawHorizontalLine(expected, 60, 9, 41, 0);
  EXPECT_TRUE(SameAsExpected());
}

TEST_F(OledViewTest, TextsUseTheirFontAlignmentAndColour)
{
  panel.fonts["Small"] = std::vector<uint8_t>(Monospaced_plain_8, Monospaced_plain_8 + sizeof(Monospaced_plain_8));
  panel.fonts["Small"][1] = 8;  // same glyphs, a lower line: the second line moves up
  panel.points["dev.t"] = Number(21.46, "kWh");
  OledView_RenderPage(display, Page(R"(
    {"type":"Rectangle","x":60,"y":30,"width":60,"height":20,"fill":true},
    {"type":"Text","x":2,"y":2,"text":"Hello\nWorld","font":"Small"},
    {"type":"Text","x":127,"y":2,"text":"right","align":"right"},
    {"type":"Value","x":90,"y":34,"point":"dev.t","decimals":1,"showUnit":true,"align":"center","color":"black"},
    {"type":"Button","x":10,"y":40,"width":40,"height":16,"text":"OK"})"),
                      0, -1, &context);

  Display_FillRect(expected, 60, 30, 60, 20, 0);
  Display_DrawString(expected, 2, 2, "Hello\nWorld", panel.fonts["Small"].data(), DISPLAY_ALIGN_LEFT, 0);
  Display_DrawString(expected, 127, 2, "right", Monospaced_plain_8, DISPLAY_ALIGN_RIGHT, 0);
  Display_DrawString(expected, 90, 34, "21.5kWh", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 1);
  Display_DrawRect(expected, 10, 40, 40, 16, 0);
  Display_DrawString(expected, 30, 48, "OK", Monospaced_plain_8, DISPLAY_ALIGN_CENTER_BOTH, 0);
  EXPECT_TRUE(SameAsExpected());
  EXPECT_EQ(panel.pointLookups, 1);
}

TEST_F(OledViewTest, NoFontSuppressesTextsButNotShapes)
{
  panel.noDefaultFont = true;
  OledView_RenderPage(display, Page(R"(
    {"type":"Text","x":2,"y":2,"text":"Hello"},
    {"type":"Value","x":2,"y":20},
    {"type":"Button","x":10,"y":40,"width":40,"height":16,"text":"OK"})"),
                      0, -1, &context);
  Display_DrawRect(expected, 10, 40, 40, 16, 0);
  EXPECT_TRUE(SameAsExpected());

  // A context without any resolver behaves the same.
  OledView_Context empty = {};
  OledView_RenderPage(display, Page(R"({"type":"Text","text":"Hello"},{"type":"Circle","x":9,"y":9,"radius":3})"), 0, -1,
                      &empty);
  Display_Clear(expected);
  Display_DrawCircle(expected, 9, 9, 3, 0);
  EXPECT_TRUE(SameAsExpected());
}

TEST_F(OledViewTest, FocusFrameIsAnInvertedRectangleAroundTheFocusedElement)
{
  json_t* page = Page(R"({"type":"Text","x":5,"y":2,"text":"title","link":"a"},
                         {"type":"Button","x":10,"y":20,"width":40,"height":12,"text":"Go"})",
                      R"(,"canvas":{"height":64})");
  const int s = 5;
  OledView_RenderPage(expected, page, s, -1, &context);
  OledView_RenderPage(display, page, s, 1, &context);
  // The difference between the two renders is exactly the frame (9, 19 - s, 42, 14).
  Display_DrawRect(expected, 9, 19 - s, 42, 14, DISPLAY_COLOR_INVERSE);
  EXPECT_TRUE(SameAsExpected());
  // Inverted twice, the frame's corners keep their value.
  EXPECT_TRUE(Lit(20, 14));
  EXPECT_TRUE(Lit(50, 20));
  EXPECT_FALSE(Lit(9, 14));

  // A focus index past the focusable elements draws no frame.
  OledView_RenderPage(display, page, s, 2, &context);
  OledView_RenderPage(expected, page, s, -1, &context);
  EXPECT_TRUE(SameAsExpected());
}

TEST_F(OledViewTest, ScrollBarThumb)
{
  struct
  {
    int contentBottom;
    int scroll;
    std::string column126;
  } cases[] = {
    {100, 36, "23-62"},   // 40 rows from 23
    {100, 0, "0-39"},
    {100, 500, "24-63"},  // held at the bottom
    {2000, 0, "0-3"},     // 4096 / 2000 = 2, at least 4
    {2000, 1990, "60-63"},
    {100, -20, "0-39"},   // never above the top
  };
  for (const auto& c : cases)
  {
    json_t* page = Page(R"({"type":"Rectangle","x":0,"y":)" + std::to_string(c.contentBottom - 1) + R"(,"width":1,"height":1})");
    OledView_RenderPage(display, page, c.scroll, -1, &context);
    EXPECT_EQ(ColumnRuns(126), c.column126) << c.contentBottom << " / " << c.scroll << Dump(display);
    for (int y = 0; y < 64; y += 2)
      EXPECT_TRUE(Lit(127, y)) << y;
  }
  // Content that fits has no bar.
  OledView_RenderPage(display, Page(R"({"type":"Rectangle","x":0,"y":63,"width":1,"height":1})"), 0, -1, &context);
  EXPECT_EQ(ColumnRuns(127), "");
  EXPECT_EQ(ColumnRuns(126), "");
}

TEST_F(OledViewTest, LedFollowsItsPoint)
{
  panel.points["d.one"] = Number(1);
  panel.points["d.zero"] = Number(0);
  panel.points["d.true"] = Truth(true);
  panel.points["d.false"] = Truth(false);
  panel.points["d.text"] = Text("STRING(on)");
  struct
  {
    const char* point;
    bool on;
  } cases[] = {{"d.one", true}, {"d.zero", false}, {"d.true", true}, {"d.false", false}, {"d.text", false}, {"d.gone", false}};
  for (const auto& c : cases)
  {
    OledView_RenderPage(display, Page(std::string(R"({"type":"Led","x":20,"y":20,"point":")") + c.point + "\"}"), 0, -1, &context);
    Display_Clear(expected);
    if (c.on)
      Display_FillCircle(expected, 20, 20, 4, 0);
    else
      Display_DrawCircle(expected, 20, 20, 4, 0);
    EXPECT_TRUE(SameAsExpected()) << c.point;
  }
  // Radius 0 is drawn as radius 1; no point at all is off.
  OledView_RenderPage(display, Page(R"({"type":"Led","x":9,"y":9,"radius":0})"), 0, -1, &context);
  Display_Clear(expected);
  Display_DrawCircle(expected, 9, 9, 1, 0);
  EXPECT_TRUE(SameAsExpected());
}

TEST_F(OledViewTest, IconDecoding)
{
  // A 10 x 3 icon: two bytes per row, least significant bit leftmost.
  std::vector<uint8_t> bitmap = {0x01, 0x02, 0xFF, 0x03, 0x80, 0x00};
  std::string xbm = Base64(bitmap);
  std::string spaced = xbm.substr(0, 2) + "\\n \\t" + xbm.substr(2, 3) + "\\r" + xbm.substr(5);
  std::string fewer = Base64(std::vector<uint8_t>(bitmap.begin(), bitmap.end() - 1));
  std::string more = Base64({0x01, 0x02, 0xFF, 0x03, 0x80, 0x00, 0x00});
  struct
  {
    std::string icon;
    int32_t want;
  } cases[] = {
    {IconJson(10, 3, xbm), 0},
    {IconJson(10, 3, spaced), 0},
    {IconJson(10, 3, xbm + "==garbage"), 0},  // "=" ends the data
    {IconJson(10, 3, fewer), -3},
    {IconJson(10, 3, more), -3},
    {IconJson(10, 3, "AQL/A4AA*"), -3},
    {IconJson(10, 3, ""), -3},
    {R"({"w":10,"h":3})", -3},
    {IconJson(0, 3, xbm), -2},
    {IconJson(10, -1, xbm), -2},
    {IconJson(64, 65, Base64(std::vector<uint8_t>(520, 0xFF))), -2},  // past 512 bytes
  };
  for (const auto& c : cases)
  {
    Display_Clear(display);
    EXPECT_EQ(OledView_DrawInlineIcon(display, Json(c.icon), 5, 7, 0), c.want) << c.icon;
    if (c.want == 0)
    {
      Display_Clear(expected);
      Display_DrawXbm(expected, 5, 7, 10, 3, bitmap.data(), 0);
      EXPECT_TRUE(SameAsExpected()) << c.icon;
      EXPECT_TRUE(Lit(5, 7));
      EXPECT_TRUE(Lit(14, 7));
      EXPECT_TRUE(Lit(12, 9));
    }
    else
      EXPECT_EQ(LitCount(), 0) << c.icon;
  }
  // The largest icon allowed, 512 bytes, is drawn.
  EXPECT_EQ(OledView_DrawInlineIcon(display, Json(SolidIcon(64, 64)), 0, 0, 0), 0);
  EXPECT_EQ(LitCount(), 64 * 64);
  EXPECT_EQ(OledView_DrawInlineIcon(nullptr, Json(SolidIcon(8, 8)), 0, 0, 0), -1);
}

TEST_F(OledViewTest, IconElementScrollsAndTakesItsColour)
{
  OledView_RenderPage(display, Page(R"({"type":"Rectangle","x":0,"y":0,"width":128,"height":64,"fill":true},
                                        {"type":"Icon","x":3,"y":20,"color":"black","icon":)" + SolidIcon(8, 4) + "}"),
                      10, -1, &context);
  EXPECT_EQ(RowRuns(10), "0-2 11-127");
  EXPECT_EQ(RowRuns(13), "0-2 11-127");
  EXPECT_EQ(RowRuns(14), "0-127");
}

TEST_F(OledViewTest, MissingPageOrDisplay)
{
  Display_FillRect(display, 0, 0, 128, 64, 0);
  OledView_RenderPage(display, nullptr, 0, 0, &context);
  EXPECT_EQ(LitCount(), 0);
  OledView_RenderPage(nullptr, Page(R"({"type":"Button"})"), 0, 0, &context);
  OledView_RenderHomepage(nullptr, nullptr, 0, 0, &context);
  OledView_RenderPinEntry(nullptr, nullptr, 0, 4, 0, &context);
  // Coordinates far off the panel are clipped, not wrapped around onto it.
  OledView_RenderPage(display, Page(R"({"type":"Rectangle","x":65536,"y":65540,"width":10,"height":10,"fill":true},
                                        {"type":"Line","x":0,"y":-100000000000,"x2":0,"y2":-65536},
                                        {"type":"Circle","x":5.9e300,"y":10,"radius":4})"),
                      0, -1, &context);
  for (int x = 0; x < 126; x++)  // the scroll bar does show the tall content
    EXPECT_EQ(ColumnRuns(x), "") << x << Dump(display);
}

TEST_F(OledViewTest, HomeStripLayout)
{
  auto pages = [&](int n) {
    std::vector<const json_t*> out;
    for (int i = 0; i < n; i++)
      out.push_back(Json(R"({"id":"p)" + std::to_string(i) + R"(","pinnedToHome":true,"icon":)" + SolidIcon(30, 8) + "}"));
    return out;
  };
  // No names: the cells are the icons' 30 pixels, 6 apart; the icons are solid, so row 28 shows them.
  std::vector<const json_t*> three = pages(3);
  EXPECT_EQ(OledView_HomeCellWidth(three[0], &context), 30);
  OledView_RenderHomepage(display, three.data(), 3, -1, &context);
  // Block height 2 + 8 + 10 = 20, top 22.
  EXPECT_EQ(RowRuns(22), "13-42 49-78 85-114");
  EXPECT_EQ(RowRuns(29), "13-42 49-78 85-114");
  EXPECT_EQ(RowRuns(30), "");

  std::vector<const json_t*> ten = pages(10);
  OledView_RenderHomepage(display, ten.data(), 10, 0, &context);
  // The selection frame (x - 1, 21, 32, 22) is inverted over the icon's top row.
  EXPECT_EQ(RowRuns(22), "2-33 39-68 75-104 111-127") << Dump(display);
  EXPECT_EQ(RowRuns(21), "3-32");  // an inverted frame leaves its corners

  OledView_RenderHomepage(display, ten.data(), 10, 9, &context);
  // The strip starts at -229: the last cell at 95, the one before it at 59.
  EXPECT_EQ(RowRuns(21), "95-124");
  EXPECT_EQ(RowRuns(23), "0-16 23-52 59-88 94-125");
  EXPECT_FALSE(Lit(126, 23));

  // In the middle the selected cell is centred: cell 5 at 64 - 15 = 49.
  OledView_RenderHomepage(display, ten.data(), 10, 5, &context);
  EXPECT_EQ(RowRuns(21), "49-78");
}

TEST_F(OledViewTest, HomeCellsShowIconAndNameCentred)
{
  const json_t* pages[] = {
    Json(R"({"id":"a","name":"Heating","icon":)" + SolidIcon(8, 6) + "}"),
    Json(R"({"id":"b","name":"Li"})"),
  };
  // "Heating" is 35 wide, "Li" 10: total 51, start (128 - 51) / 2 = 38.
  EXPECT_EQ(OledView_HomeCellWidth(pages[0], &context), 35);
  EXPECT_EQ(OledView_HomeCellWidth(pages[1], &context), 10);
  OledView_RenderHomepage(display, pages, 2, 1, &context);

  // Cell 0: block 2 + 6 + 10 = 18, top 23; icon at 38 + (35 - 8) / 2 = 51; name centred at 55, row 31.
  Display_FillRect(expected, 51, 23, 8, 6, 0);
  Display_DrawString(expected, 55, 31, "Heating", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  // Cell 1 at 79: no icon, block 10, top 27; selected.
  Display_DrawString(expected, 84, 27, "Li", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  Display_DrawRect(expected, 78, 26, 12, 12, DISPLAY_COLOR_INVERSE);
  EXPECT_TRUE(SameAsExpected());

  EXPECT_EQ(OledView_HomeCellWidth(Json(R"({"id":"c"})"), &context), 8);
}

TEST_F(OledViewTest, HomeWithoutPages)
{
  OledView_RenderHomepage(display, nullptr, 3, 0, &context);
  Display_DrawString(expected, 64, 28, "No pages", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  EXPECT_TRUE(SameAsExpected());
  const json_t* one[] = {Json(R"({"id":"a"})")};
  OledView_RenderHomepage(display, one, 0, 0, &context);
  EXPECT_TRUE(SameAsExpected());

  panel.noDefaultFont = true;
  OledView_RenderHomepage(display, one, 0, 0, &context);
  EXPECT_EQ(LitCount(), 0);
}

TEST_F(OledViewTest, PinEntryBoxesDigitsAndDial)
{
  int32_t digits[4] = {-3, 142, 0, 0};
  OledView_RenderPinEntry(display, digits, 2, 4, 256 * 7, &context);

  // Boxes at 10, 38, 66, 94: the current one framed, the others underlined.
  EXPECT_EQ(RowRuns(12), "10-33 38-61 66-89 94-117");
  EXPECT_EQ(ColumnRuns(66).substr(0, 4), "0-12");
  EXPECT_FALSE(Lit(10, 5));
  EXPECT_FALSE(Lit(94, 5));
  EXPECT_TRUE(Lit(89, 0));

  // The entered digits, wrapped into 0..99, centred in their boxes one row above the top.
  Display_DrawString(expected, 22, 0, "97", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  Display_DrawString(expected, 50, 0, "42", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  for (int x = 12; x <= 31; x++)
    for (int y = 0; y < 11; y++)
      EXPECT_EQ(Lit(x, y), Pixel(expected, x, y)) << x << "," << y << Dump(display, expected);
  for (int x = 40; x <= 59; x++)
    for (int y = 0; y < 11; y++)
      EXPECT_EQ(Lit(x, y), Pixel(expected, x, y)) << x << "," << y;

  // The pointer under the boxes.
  EXPECT_EQ(RowRuns(15), "62-66");
  EXPECT_EQ(RowRuns(16), "63-65");
  EXPECT_EQ(RowRuns(17), "64-64");

  // 07 in the frame (57, 28, 14, 14) at the centre.
  Display_Clear(expected);
  Display_DrawString(expected, 64, 30, "07", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, 0);
  Display_DrawRect(expected, 57, 28, 14, 14, 0);
  for (int x = 57; x <= 70; x++)
    for (int y = 28; y <= 41; y++)
      EXPECT_EQ(Lit(x, y), Pixel(expected, x, y)) << x << "," << y << Dump(display, expected);

  // The whole-number tick under the centre: 6 rows from 32 + 10 = 42, below the frame's bottom row 41.
  EXPECT_EQ(ColumnRuns(64).substr(ColumnRuns(64).rfind(' ') + 1), "41-47");
  EXPECT_FALSE(Lit(64, 48));
}

TEST_F(OledViewTest, PinDialBetweenNumbersAndAcrossZero)
{
  int32_t digits[4] = {};
  // Half-way between 99 and 00 (position -128 wraps to 25472): the current number rounds to 00 and
  // the dial is symmetric, so the picture equals its own mirror image about column 64 below the boxes.
  OledView_RenderPinEntry(display, digits, 0, 4, -128, &context);
  OledView_RenderPinEntry(expected, digits, 0, 4, 25600 * 3 - 128, &context);
  EXPECT_TRUE(SameAsExpected());

  // A position on a number puts the whole tick at column 64, neighbours' half ticks 13 pixels away.
  OledView_RenderPinEntry(display, digits, 0, 4, 256 * 50, &context);
  EXPECT_TRUE(Lit(64, 47));
  EXPECT_TRUE(Lit(51, 44));
  EXPECT_FALSE(Lit(51, 46));  // a half tick is 3 rows
  EXPECT_TRUE(Lit(77, 44));

  // Without a font: boxes, pointer and ticks, no numbers and no frame.
  panel.noDefaultFont = true;
  OledView_RenderPinEntry(display, digits, 1, 4, 256 * 50, &context);
  EXPECT_EQ(RowRuns(12), "10-33 38-61 66-89 94-117");
  EXPECT_EQ(ColumnRuns(64).substr(ColumnRuns(64).rfind(' ') + 1), "40-45");
  EXPECT_FALSE(Lit(57, 28));
}

}  // namespace
