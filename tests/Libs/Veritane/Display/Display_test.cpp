#include "Libs/Veritane/Display/Display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

struct FlushLog
{
  int32_t calls = 0;
  int32_t result = 0;
  std::vector<uint8_t> flags;
};

int32_t RecordFlush(const uint8_t* frameBuffer, const uint8_t* tileFlags, void* userData)
{
  FlushLog* log = (FlushLog*)userData;
  log->calls++;
  log->flags.assign(tileFlags, tileFlags + DISPLAY_TILE_COUNT);
  return log->result;
}

int CountFlags(const std::vector<uint8_t>& flags)
{
  int n = 0;
  for (uint8_t f : flags)
    n += f;
  return n;
}

// A font from the glyph columns given per code; each column is 16 bits, low byte the top page.
// Kept in a vector of exactly its size so that a read past the end is caught.
std::vector<uint8_t> MakeFont(uint8_t height, uint8_t first, const std::vector<std::vector<uint16_t>>& glyphs, uint8_t advance)
{
  std::vector<uint8_t> font = {advance, height, first, (uint8_t)glyphs.size()};
  std::vector<uint8_t> data;
  uint32_t rows = (height + 7u) / 8u;
  for (const auto& columns : glyphs)
  {
    if (columns.empty())
    {
      font.insert(font.end(), {0xFF, 0xFF, 0, advance});
      continue;
    }
    uint16_t offset = (uint16_t)data.size();
    for (uint16_t c : columns)
      for (uint32_t r = 0; r < rows; r++)
        data.push_back((uint8_t)(c >> (8 * r)));
    font.insert(font.end(), {(uint8_t)(offset >> 8), (uint8_t)offset, (uint8_t)(columns.size() * rows), advance});
  }
  font.insert(font.end(), data.begin(), data.end());
  return font;
}

class DisplayTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(Display_Initialize(128, 64, RecordFlush, &log, &display), 0);
    // Every conversion shares one byte of state; start each case clean.
    Display_FontTableLookupFunction('a');
  }
  void TearDown() override { Display_Dispose(display); }

  bool Pixel(int x, int y) const { return (display->frameBuffer[x + 128 * (y / 8)] >> (y % 8)) & 1; }
  std::vector<uint8_t> Frame() const { return std::vector<uint8_t>(display->frameBuffer, display->frameBuffer + 1024); }
  std::vector<std::pair<int, int>> LitPixels() const
  {
    std::vector<std::pair<int, int>> lit;
    for (int y = 0; y < 64; y++)
      for (int x = 0; x < 128; x++)
        if (Pixel(x, y))
          lit.push_back({x, y});
    return lit;
  }

  FlushLog log;
  Display* display = nullptr;
};

using Pixels = std::vector<std::pair<int, int>>;

} // namespace

TEST(DisplayInit, RefusesSizesTheBufferCannotHold)
{
  Display* display = (Display*)1;
  EXPECT_EQ(Display_Initialize(256, 64, RecordFlush, nullptr, &display), -2);
  EXPECT_EQ(display, nullptr);
  EXPECT_EQ(Display_Initialize(128, 32, RecordFlush, nullptr, &display), -2);
  ASSERT_EQ(Display_Initialize(128, 64, RecordFlush, nullptr, &display), 0);
  EXPECT_EQ(display->width, 128);
  EXPECT_EQ(display->height, 64);
  EXPECT_EQ(display->updateCount, 0);
  for (int i = 0; i < 1024; i++)
  {
    if (display->frameBuffer[i] != 0 || display->shadowBuffer[i] != 0)
    {
      ADD_FAILURE() << i;
      break;
    }
  }
  Display_Dispose(display);
}

TEST_F(DisplayTest, PixelColoursAndClipping)
{
  Display_SetPixel(display, 3, 10, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(display->frameBuffer[3 + 128], 0x04);
  Display_SetPixel(display, 3, 9, DISPLAY_COLOR_INVERSE);
  EXPECT_EQ(display->frameBuffer[3 + 128], 0x06);
  Display_SetPixel(display, 3, 10, DISPLAY_COLOR_BLACK);
  EXPECT_EQ(display->frameBuffer[3 + 128], 0x02);
  Display_SetPixel(display, 3, 11, 3);
  EXPECT_EQ(display->frameBuffer[3 + 128], 0x02);
  display->frameBuffer[3 + 128] = 0;

  const int outside[][2] = {{-1, 0}, {128, 0}, {0, -1}, {0, 64}, {-32768, -32768}, {32767, 32767}};
  for (const auto& p : outside)
    Display_SetPixel(display, (int16_t)p[0], (int16_t)p[1], DISPLAY_COLOR_WHITE);
  EXPECT_TRUE(LitPixels().empty());
  Display_SetPixel(display, 127, 63, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(display->frameBuffer[1023], 0x80);
}

TEST_F(DisplayTest, HorizontalLineClipsAtEveryEdge)
{
  Display_DrawHorizontalLine(display, -5, 0, 10, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  Display_Clear(display);
  Display_DrawHorizontalLine(display, 0, 64, 10, DISPLAY_COLOR_WHITE);
  Display_DrawHorizontalLine(display, 0, -1, 10, DISPLAY_COLOR_WHITE);
  Display_DrawHorizontalLine(display, 5, 5, 0, DISPLAY_COLOR_WHITE);
  Display_DrawHorizontalLine(display, 5, 5, -3, DISPLAY_COLOR_WHITE);
  Display_DrawHorizontalLine(display, -20, 5, 10, DISPLAY_COLOR_WHITE);
  EXPECT_TRUE(LitPixels().empty());
  Display_DrawHorizontalLine(display, 125, 63, 32767, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{125, 63}, {126, 63}, {127, 63}}));
  Display_DrawHorizontalLine(display, 126, 63, 5, DISPLAY_COLOR_INVERSE);
  EXPECT_EQ(LitPixels(), (Pixels{{125, 63}}));
}

// The byte-at-a-time vertical run must equal plotting every pixel of the clipped run.
TEST_F(DisplayTest, VerticalLineMatchesPixelByPixel)
{
  Display_DrawVerticalLine(display, 0, 3, 2, DISPLAY_COLOR_WHITE);
  std::vector<uint8_t> want(1024, 0);
  want[0] = 0x18;
  EXPECT_EQ(Frame(), want);

  const int starts[] = {-20, -9, -8, -1, 0, 1, 5, 7, 8, 13, 56, 60, 63, 64};
  const int lengths[] = {-1, 0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 30, 64, 100};
  for (uint8_t color = 0; color < 3; color++)
    for (int y : starts)
      for (int length : lengths)
      {
        std::vector<uint8_t> background(1024);
        for (int i = 0; i < 1024; i++)
          background[i] = (uint8_t)(i * 37 + 11);
        memcpy(display->frameBuffer, background.data(), 1024);
        for (int row = y; row < y + length; row++)
          Display_SetPixel(display, 9, (int16_t)row, color);
        std::vector<uint8_t> expected = Frame();
        memcpy(display->frameBuffer, background.data(), 1024);
        Display_DrawVerticalLine(display, 9, (int16_t)y, (int16_t)length, color);
        if (Frame() != expected)
          ADD_FAILURE() << "y " << y << " length " << length << " colour " << (int)color;
      }
  Display_Clear(display);
  Display_DrawVerticalLine(display, 128, 0, 10, DISPLAY_COLOR_WHITE);
  Display_DrawVerticalLine(display, -1, 0, 10, DISPLAY_COLOR_WHITE);
  EXPECT_TRUE(LitPixels().empty());
}

TEST_F(DisplayTest, LinesInEveryDirection)
{
  Display_DrawLine(display, 0, 0, 3, 3, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  Display_Clear(display);
  Display_DrawLine(display, 3, 3, 0, 0, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  Display_Clear(display);
  Display_DrawLine(display, 0, 0, 1, 3, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {0, 1}, {1, 2}, {1, 3}}));
  Display_Clear(display);
  Display_DrawLine(display, 0, 2, 4, 0, DISPLAY_COLOR_WHITE);
  Pixels shallow = LitPixels();
  EXPECT_EQ(shallow, (Pixels{{4, 0}, {2, 1}, {3, 1}, {0, 2}, {1, 2}}));
  Display_Clear(display);
  Display_DrawLine(display, 4, 0, 0, 2, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), shallow);

  // Far outside the 16-bit range of the screen: the visible part is drawn, nothing else.
  Display_Clear(display);
  Display_DrawLine(display, -32768, 5, 32767, 5, DISPLAY_COLOR_WHITE);
  std::vector<uint8_t> row(1024, 0);
  for (int x = 0; x < 128; x++)
    row[x] = 0x20;
  EXPECT_EQ(Frame(), row);
}

TEST_F(DisplayTest, RectanglesOutlineFillAndInverse)
{
  Display_FillRect(display, 2, 6, 3, 4, DISPLAY_COLOR_WHITE);
  std::vector<uint8_t> want(1024, 0);
  for (int x = 2; x < 5; x++)
  {
    want[x] = 0xC0;
    want[128 + x] = 0x03;
  }
  EXPECT_EQ(Frame(), want);

  Display_Clear(display);
  Display_DrawRect(display, 10, 10, 5, 4, DISPLAY_COLOR_INVERSE);
  EXPECT_FALSE(Pixel(10, 10));
  EXPECT_FALSE(Pixel(14, 10));
  EXPECT_FALSE(Pixel(10, 13));
  EXPECT_FALSE(Pixel(14, 13));
  EXPECT_TRUE(Pixel(11, 10));
  EXPECT_TRUE(Pixel(10, 11));
  EXPECT_TRUE(Pixel(14, 12));
  EXPECT_TRUE(Pixel(13, 13));
  EXPECT_EQ(LitPixels().size(), 10u);
  Display_DrawRect(display, 10, 10, 5, 4, DISPLAY_COLOR_INVERSE);
  EXPECT_TRUE(LitPixels().empty());

  Display_DrawRect(display, 0, 0, 128, 64, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels().size(), 2u * 128 + 2u * 62);
  Display_FillRect(display, -10, -10, 32767, 32767, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(Frame(), std::vector<uint8_t>(1024, 0xFF));
  Display_FillRect(display, 1, 1, 126, 62, DISPLAY_COLOR_BLACK);
  EXPECT_EQ(LitPixels().size(), 2u * 128 + 2u * 62);
}

TEST_F(DisplayTest, Circles)
{
  Display_DrawCircle(display, 10, 10, 0, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{9, 9}, {11, 9}, {10, 10}, {9, 11}, {11, 11}}));
  Display_Clear(display);
  Display_DrawCircle(display, 10, 10, 1, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{10, 9}, {9, 10}, {11, 10}, {10, 11}}));

  Display_Clear(display);
  Display_FillCircle(display, 10, 10, 1, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{9, 10}, {10, 10}}));

  // A disc reaches one pixel further left than right, and its outline stays inside the disc's rows.
  Display_Clear(display);
  Display_FillCircle(display, 30, 30, 5, DISPLAY_COLOR_WHITE);
  EXPECT_TRUE(Pixel(25, 30));
  EXPECT_FALSE(Pixel(35, 30));
  EXPECT_TRUE(Pixel(34, 30));
  EXPECT_FALSE(Pixel(30, 24));
  EXPECT_FALSE(Pixel(30, 36));

  Display_Clear(display);
  Display_DrawCircle(display, 64, 32, 5, DISPLAY_COLOR_WHITE);
  Pixels full = LitPixels();
  Display_Clear(display);
  Display_DrawCircleQuads(display, 64, 32, 5, 0xF, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), full);
  Display_Clear(display);
  Display_DrawCircleQuads(display, 64, 32, 5, 0x1, DISPLAY_COLOR_WHITE);
  for (const auto& p : LitPixels())
  {
    if (p.first < 64 || p.second > 32)
      ADD_FAILURE() << p.first << "," << p.second;
  }
  EXPECT_FALSE(Pixel(69, 32));
  EXPECT_FALSE(Pixel(64, 27));

  Display_Clear(display);
  Display_DrawCircle(display, 0, 0, 32767, DISPLAY_COLOR_WHITE);
  Display_FillCircle(display, 127, 63, 30000, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(Frame(), std::vector<uint8_t>(1024, 0xFF));
}

TEST_F(DisplayTest, XbmDrawsSetBitsOnly)
{
  const uint8_t bitmap[] = {0x01, 0x02, 0x80, 0x00};
  display->frameBuffer[5] = 0x04;
  Display_DrawXbm(display, 0, 0, 10, 2, bitmap, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {9, 0}, {7, 1}, {5, 2}}));
  Display_DrawXbm(display, 124, 62, 10, 2, bitmap, DISPLAY_COLOR_INVERSE);
  EXPECT_TRUE(Pixel(124, 62));
  EXPECT_EQ(LitPixels().size(), 5u);
}

TEST_F(DisplayTest, UnknownColourDrawsNothing)
{
  const uint8_t bitmap[] = {0xFF, 0xFF};
  Display_SetPixel(display, 1, 1, 3);
  Display_DrawHorizontalLine(display, 0, 0, 10, 3);
  Display_DrawVerticalLine(display, 0, 0, 10, 4);
  Display_DrawLine(display, 0, 0, 10, 10, 3);
  Display_DrawRect(display, 0, 0, 10, 10, 3);
  Display_FillRect(display, 0, 0, 10, 10, 255);
  Display_DrawCircle(display, 10, 10, 5, 3);
  Display_FillCircle(display, 10, 10, 5, 3);
  Display_DrawCircleQuads(display, 10, 10, 5, 0xF, 3);
  Display_DrawProgressBar(display, 0, 0, 100, 10, 50, 3);
  Display_DrawXbm(display, 0, 0, 8, 2, bitmap, 3);
  Display_DrawString(display, 0, 0, "Hello", Monospaced_plain_8, 0, 3);
  EXPECT_TRUE(LitPixels().empty());
}

TEST_F(DisplayTest, Utf8Conversion)
{
  struct
  {
    const char* input;
    std::string want;
  } cases[] = {
    {"25 \xC2\xB0"
     "C",
     "25 \xB0"
     "C"},
    {"\xE2\x82\xAC", "\x80"},
    {"a\xD0\x96z", "az"},
    {"\xC3\xA9t\xC3\xA9", "\xE9t\xE9"},
    {"\xC3\x80", "\xC0"},
    {"\xF0\x9F\x98\x80!", "!"},
  };
  for (const auto& c : cases)
  {
    char* out = Display_UTF8ascii(display, c.input);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.want) << c.input;
  }

  // A sequence cut between two texts continues into the next one.
  EXPECT_EQ(std::string(Display_UTF8ascii(display, "x\xC2")), "x");
  EXPECT_EQ(std::string(Display_UTF8ascii(display, "\xB0")), "\xB0");

  std::string longest(2047, 'a');
  ASSERT_NE(Display_UTF8ascii(display, longest.c_str()), nullptr);
  EXPECT_EQ(strlen(display->textBuffer), 2047u);
  std::string tooLong(2048, 'a');
  EXPECT_EQ(Display_UTF8ascii(display, tooLong.c_str()), nullptr);
  EXPECT_EQ(Display_GetStringWidth(display, tooLong.c_str(), Monospaced_plain_8), 0);
  Display_DrawString(display, 0, 0, tooLong.c_str(), Monospaced_plain_8, 0, 0);
  EXPECT_TRUE(LitPixels().empty());
}

TEST(DisplayFont, BuiltInFontIsWellFormed)
{
  EXPECT_EQ(Display_FontCheck(Monospaced_plain_8, sizeof(Monospaced_plain_8)), 0);
  EXPECT_EQ(Monospaced_plain_8[0], 5);
  EXPECT_EQ(Monospaced_plain_8[1], 10);
  EXPECT_EQ(Monospaced_plain_8[2], 32);
  EXPECT_EQ(Monospaced_plain_8[3], 224);
  uint32_t glyphBytes = 0;
  for (int code = 32; code < 256; code++)
  {
    const uint8_t* entry = Monospaced_plain_8 + 4 + 4 * (code - 32);
    bool none = entry[0] == 0xFF && entry[1] == 0xFF;
    EXPECT_EQ(none, code == 32 || code == 160) << code;
    EXPECT_EQ(entry[3], 5) << code;
    if (!none)
      glyphBytes += entry[2] == 0 ? 10 : entry[2];
  }
  EXPECT_EQ(glyphBytes, 1815u);
  EXPECT_EQ(4u + 4u * 224u + glyphBytes, sizeof(Monospaced_plain_8));
}

TEST(DisplayFont, CheckBoundsEveryGlyph)
{
  std::vector<uint8_t> font = MakeFont(10, 'A', {{0x3FF, 0x201}, {}, {0x001}}, 3);
  EXPECT_EQ(Display_FontCheck(font.data(), font.size()), 0);
  EXPECT_EQ(Display_FontCheck(font.data(), font.size() - 1), -5);
  EXPECT_EQ(Display_FontCheck(nullptr, 10), -1);
  EXPECT_EQ(Display_FontCheck(font.data(), 3), -2);
  EXPECT_EQ(Display_FontCheck(font.data(), 4 + 4 * 3 - 1), -4);
  std::vector<uint8_t> flat = font;
  flat[1] = 0;
  EXPECT_EQ(Display_FontCheck(flat.data(), flat.size()), -3);
  // A byte count of 0 stands for advance x rows bytes: 3 x 2 here, more than the data holds.
  std::vector<uint8_t> implicit = font;
  implicit[4 + 4 * 2 + 2] = 0;
  EXPECT_EQ(Display_FontCheck(implicit.data(), implicit.size()), -5);
  implicit.insert(implicit.end(), 4, 0);
  EXPECT_EQ(Display_FontCheck(implicit.data(), implicit.size()), 0);
  // An offset far past the data.
  std::vector<uint8_t> far = font;
  far[4] = 0x7F;
  EXPECT_EQ(Display_FontCheck(far.data(), far.size()), -5);
}

TEST_F(DisplayTest, StringWidth)
{
  EXPECT_EQ(Display_GetStringWidth(display, "ab\ncde", Monospaced_plain_8), 15);
  EXPECT_EQ(Display_GetStringWidth(display, "\x01\x02" "ab\t", Monospaced_plain_8), 10);
  EXPECT_EQ(Display_GetStringWidth(display, "\xC2\xB0", Monospaced_plain_8), 5);
  EXPECT_EQ(Display_GetStringWidth(display, "", Monospaced_plain_8), 0);
  // Codes past the font's table add nothing and are never looked up.
  std::vector<uint8_t> font = MakeFont(8, 'A', {{0xFF}}, 7);
  EXPECT_EQ(Display_GetStringWidth(display, "AB\xC3\xBF" "A", font.data()), 14);
  std::vector<uint8_t> wide = MakeFont(8, 'A', {{0xFF}}, 255);
  std::string many(300, 'A');
  EXPECT_EQ(Display_GetStringWidth(display, many.c_str(), wide.data()), 65535);
}

TEST_F(DisplayTest, GlyphBytesLandOnTheirPagesWithTheShift)
{
  std::vector<uint8_t> font = MakeFont(10, 'A', {{0x3FF, 0x201}}, 3);
  Display_DrawString(display, 20, 3, "A", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  std::vector<uint8_t> want(1024, 0);
  want[20] = 0xF8;
  want[128 + 20] = 0x1F;
  want[21] = 0x08;
  want[128 + 21] = 0x10;
  EXPECT_EQ(Frame(), want);

  Display_DrawString(display, 20, 3, "A", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_INVERSE);
  EXPECT_EQ(Frame(), std::vector<uint8_t>(1024, 0));
  memset(display->frameBuffer, 0xFF, 1024);
  Display_DrawString(display, 20, 3, "A", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_BLACK);
  for (auto& b : want)
    b = (uint8_t)~b;
  EXPECT_EQ(Frame(), want);
}

TEST_F(DisplayTest, TextAlignment)
{
  std::vector<uint8_t> font = MakeFont(8, 'A', {{0xFF}}, 3);
  struct
  {
    uint8_t alignment;
    int16_t x, y;
    Pixels wantColumnsTop;
  } cases[] = {
    {DISPLAY_ALIGN_LEFT, 20, 8, {{20, 8}, {23, 8}}},
    {DISPLAY_ALIGN_RIGHT, 20, 8, {{14, 8}, {17, 8}}},
    {DISPLAY_ALIGN_CENTER, 20, 8, {{17, 8}, {20, 8}}},
    {DISPLAY_ALIGN_CENTER_BOTH, 20, 12, {{17, 8}, {20, 8}}},
    {9, 20, 8, {{20, 8}, {23, 8}}},
  };
  for (const auto& c : cases)
  {
    Display_Clear(display);
    Display_DrawString(display, c.x, c.y, "AA", font.data(), c.alignment, DISPLAY_COLOR_WHITE);
    Pixels top;
    for (const auto& p : LitPixels())
      if (p.second == LitPixels()[0].second)
        top.push_back(p);
    EXPECT_EQ(top, c.wantColumnsTop) << (int)c.alignment;
    EXPECT_EQ(LitPixels().size(), 16u) << (int)c.alignment;
  }
}

TEST_F(DisplayTest, TextClipsAtTheRightEdgeWithoutWrapping)
{
  std::string sixty(60, 'H');
  Display_DrawString(display, 0, 0, sixty.c_str(), Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  std::vector<uint8_t> shown = Frame();
  Display_Clear(display);
  Display_DrawString(display, 0, 0, std::string(26, 'H').c_str(), Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(Frame(), shown);
  Display_Clear(display);
  Display_DrawString(display, 0, 0, std::string(25, 'H').c_str(), Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_NE(Frame(), shown);
  EXPECT_NE(shown[125], 0);
  EXPECT_NE(shown[127], 0);

  // A glyph cut at the right edge must not reappear in column 0 of the next page.
  std::vector<uint8_t> font = MakeFont(16, 'A', {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}, 4);
  Display_Clear(display);
  Display_DrawString(display, 126, 0, "A", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels().size(), 32u);
  EXPECT_FALSE(Pixel(0, 8));
  EXPECT_FALSE(Pixel(0, 16));

  // A text that runs far to the right keeps its cursor: nothing comes back at the left.
  std::vector<uint8_t> wide = MakeFont(8, 'A', {{0xFF}}, 255);
  Display_Clear(display);
  Display_DrawString(display, 0, 0, std::string(300, 'A').c_str(), wide.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}}));
}

TEST_F(DisplayTest, TextAboveAndBelowTheScreen)
{
  Display_DrawString(display, 0, 65, "ABC", Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  Display_DrawString(display, 0, -10, "ABC", Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  Display_DrawString(display, -15, 0, "ABC", Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_TRUE(LitPixels().empty());

  std::vector<uint8_t> font = MakeFont(10, 'A', {{0x3FF}}, 3);
  Display_DrawString(display, 4, -3, "A", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  std::vector<uint8_t> want(1024, 0);
  want[4] = 0x60;
  EXPECT_EQ(Frame(), want);

  Display_Clear(display);
  Display_DrawString(display, 0, -3, "ABCgjy", Monospaced_plain_8, DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  for (const auto& p : LitPixels())
  {
    if (p.second != 5 && p.second != 6)
      ADD_FAILURE() << p.first << "," << p.second;
  }
}

TEST_F(DisplayTest, SeveralLines)
{
  std::vector<uint8_t> font = MakeFont(8, 'A', {{0x81}}, 3);
  Display_DrawString(display, 0, 0, "A\n\nA\nAA", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {0, 7}, {0, 8}, {0, 15}, {0, 16}, {3, 16}, {0, 23}, {3, 23}}));

  Display_Clear(display);
  Display_DrawString(display, 10, 20, "A\nAA", font.data(), DISPLAY_ALIGN_CENTER_BOTH, DISPLAY_COLOR_WHITE);
  // Moved up by half a line for the one break and by half a line as each line is centred.
  EXPECT_EQ(LitPixels(), (Pixels{{9, 12}, {9, 19}, {7, 20}, {10, 20}, {7, 27}, {10, 27}}));
}

TEST_F(DisplayTest, WordWrapKeepsEveryCharacter)
{
  std::vector<uint8_t> font = MakeFont(8, ' ', {{}, {0x81}}, 3);
  Display_DrawStringMaxWidth(display, 0, 0, 9, "!! !!", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {3, 0}, {0, 7}, {3, 7}, {0, 8}, {3, 8}, {0, 15}, {3, 15}}));

  // A word longer than the line is broken, and no character is lost at the break.
  Display_Clear(display);
  Display_DrawStringMaxWidth(display, 0, 0, 7, "!!!!!", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  int glyphs = 0;
  for (const auto& p : LitPixels())
    glyphs += p.second % 8 == 0 ? 1 : 0;
  EXPECT_EQ(glyphs, 5);
  EXPECT_TRUE(Pixel(0, 0));
  EXPECT_TRUE(Pixel(3, 0));
  EXPECT_FALSE(Pixel(6, 0));

  // A character wider than the whole line still gets a line of its own.
  Display_Clear(display);
  Display_DrawStringMaxWidth(display, 0, 0, 2, "!!", font.data(), DISPLAY_ALIGN_LEFT, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(LitPixels(), (Pixels{{0, 0}, {0, 7}, {0, 8}, {0, 15}}));
}

TEST_F(DisplayTest, ProgressBarStaysInsideItsBox)
{
  Display_DrawProgressBar(display, 10, 10, 60, 10, 50, DISPLAY_COLOR_WHITE);
  EXPECT_FALSE(LitPixels().empty());
  for (const auto& p : LitPixels())
  {
    if (p.first < 10 || p.first > 70 || p.second < 10 || p.second > 20)
      ADD_FAILURE() << p.first << "," << p.second;
  }
  Display_Clear(display);
  Display_DrawProgressBar(display, 0, 0, 40, 8, 255, DISPLAY_COLOR_WHITE);
  std::vector<uint8_t> capped = Frame();
  Display_Clear(display);
  Display_DrawProgressBar(display, 0, 0, 40, 8, 100, DISPLAY_COLOR_WHITE);
  EXPECT_EQ(Frame(), capped);
}

TEST_F(DisplayTest, UpdatesSendOnlyChangedTiles)
{
  for (int i = 0; i < 4; i++)
  {
    ASSERT_EQ(Display_Update(display, 0), 0);
    EXPECT_EQ(CountFlags(log.flags), 64) << i;
  }
  EXPECT_EQ(log.calls, 4);
  EXPECT_EQ(Display_Update(display, 0), 1);
  EXPECT_EQ(log.calls, 4);

  // Pixel (37, 20): page 2, columns 32..47 -> tile 2 x 8 + 2.
  Display_SetPixel(display, 37, 20, DISPLAY_COLOR_WHITE);
  ASSERT_EQ(Display_Update(display, 0), 0);
  EXPECT_EQ(CountFlags(log.flags), 1);
  EXPECT_EQ(log.flags[18], 1);
  EXPECT_EQ(memcmp(display->shadowBuffer, display->frameBuffer, 1024), 0);

  // A refused update keeps the shadow, so the same tile goes again next time.
  Display_SetPixel(display, 127, 63, DISPLAY_COLOR_WHITE);
  log.result = -7;
  EXPECT_EQ(Display_Update(display, 0), -7);
  EXPECT_EQ(display->updateCount, 5);
  log.result = 0;
  ASSERT_EQ(Display_Update(display, 0), 0);
  EXPECT_EQ(CountFlags(log.flags), 1);
  EXPECT_EQ(log.flags[63], 1);

  Display_SetPixel(display, 0, 0, DISPLAY_COLOR_WHITE);
  ASSERT_EQ(Display_Update(display, 1), 0);
  EXPECT_EQ(CountFlags(log.flags), 64);

  display->updateCount = 99;
  Display_SetPixel(display, 1, 0, DISPLAY_COLOR_WHITE);
  ASSERT_EQ(Display_Update(display, 0), 0);
  EXPECT_EQ(CountFlags(log.flags), 1);
  EXPECT_EQ(display->updateCount, 100);
  Display_SetPixel(display, 2, 0, DISPLAY_COLOR_WHITE);
  ASSERT_EQ(Display_Update(display, 0), 0);
  EXPECT_EQ(CountFlags(log.flags), 64);
  // A full refresh is due even when nothing changed.
  display->updateCount = 200;
  ASSERT_EQ(Display_Update(display, 0), 0);
  EXPECT_EQ(CountFlags(log.flags), 64);

  Display_Invalidate(display);
  EXPECT_EQ(display->updateCount, 0);
  for (int i = 0; i < 4; i++)
  {
    ASSERT_EQ(Display_Update(display, 0), 0);
    EXPECT_EQ(CountFlags(log.flags), 64) << i;
  }
  EXPECT_EQ(Display_Update(display, 0), 1);

  // Years of updates: the count must not overflow.
  display->updateCount = INT32_MAX;
  Display_SetPixel(display, 3, 0, DISPLAY_COLOR_WHITE);
  ASSERT_EQ(Display_Update(display, 0), 0);
  EXPECT_GT(display->updateCount, 3);
}
