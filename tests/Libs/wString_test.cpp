/*
 * Exercises a growable text buffer from its creation and growth through editing, searching,
 * splitting and encoding to reading and writing files. Much of it rests on a few rules that are
 * checked again and again: length and secondLength agree, text and second point at data, and the
 * bytes behind the text up to the spare one are zero. The in-memory tests start with a small
 * capacity so that ordinary texts force the buffer to grow. The file tests work in a temporary
 * directory and can replace the monotonic clock to use up a time budget without waiting.
 */
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include "FilesLogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Built from the length and not from the terminator, so zero bytes inside the text take part in
// comparisons.
std::string Text(const wString& s)
{
  return std::string(s.data, s.length);
}

// Every byte behind the text up to and including the spare byte is zero.
bool TailIsZero(const wString& s)
{
  // The bound includes capacity because the buffer has one byte more than that. With capacity 8
  // and length 6, bytes 6, 7 and 8 are looked at.
  for (uint32_t i = s.length; i <= s.capacity; i++)
    if (s.data[i] != 0)
      return false;
  return true;
}

// Gives each test a fresh text of capacity 8 and step 8, which is full after six bytes.
class WStringTest : public ::testing::Test
{
protected:
  void SetUp() override { ASSERT_EQ(wString_Initialize(&m_Text, 8), 0); }
  void TearDown() override { wString_Dispose(&m_Text); }
  wString m_Text;
};

} // namespace

TEST(WStringLife, InitializeGivesZeroedBufferAndCursors)
{
  // Deliberately left unset: initialization has to fill every field without relying on earlier
  // contents.
  wString s;
  ASSERT_EQ(wString_Initialize(&s, 16), 0);
  EXPECT_EQ(s.capacity, 16u);
  // The starting capacity also becomes the step by which the buffer grows later.
  EXPECT_EQ(s.growthStep, 16u);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.secondLength, 0u);
  EXPECT_EQ(s.text, s.data);
  EXPECT_EQ(s.second, s.data);
  EXPECT_EQ(s.file, nullptr);
  EXPECT_EQ(s.encoding, 0);
  EXPECT_TRUE(TailIsZero(s));
  wString_Dispose(&s);
  // Disposal clears the pointer, so a disposed text can be told from a live one and be initialized
  // again, as happens next.
  EXPECT_EQ(s.data, nullptr);

  // A capacity of 0 still grows: its step is 1.
  ASSERT_EQ(wString_Initialize(&s, 0), 0);
  EXPECT_EQ(s.growthStep, 1u);
  ASSERT_EQ(wString_Put(&s, "abc"), 0);
  EXPECT_EQ(Text(s), "abc");
  EXPECT_EQ(s.capacity, 4u); // 0 + 1 * (3 / 1 + 1)
  wString_Dispose(&s);
}

TEST(WStringLife, GrowthFollowsTheRoomRule)
{
  // An append of n bytes fits while capacity - length is at least n + 2. Otherwise the capacity
  // rises by step * (n / step + 1), in whole numbers. With ten single bytes in a capacity of 10,
  // the ninth finds 2 bytes of room, needs 3 and takes it to 20.
  struct
  {
    uint32_t capacity;
    std::vector<uint32_t> appends;
    uint32_t wantCapacity;
  } cases[] = {
    {8, {6}, 8},      // 8 - 0 >= 6 + 2: fits
    {8, {7}, 16},     // 7 + 2 exceeds the 8 bytes of room
    {8, {20}, 32},    // 8 + 8 * (20 / 8 + 1)
    {8, {8}, 24},     // n equal to the step: 8 * (8 / 8 + 1)
    {8, {6, 1}, 16},  // 2 bytes of room left, 3 needed
    {8, {3, 3}, 8},   // 8 - 3 = 5 >= 5
    {10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 20},
    {100, {99}, 200},
  };
  for (const auto& c : cases)
  {
    wString s;
    ASSERT_EQ(wString_Initialize(&s, c.capacity), 0);
    std::string expected;
    for (uint32_t n : c.appends)
    {
      // The letter depends on the length so far, so pieces in the wrong place show: six bytes of
      // 'a' are followed by 'g'.
      std::string piece(n, (char)('a' + expected.size() % 26));
      ASSERT_EQ(wString_Append(&s, piece.data(), n), 0);
      expected += piece;
    }
    EXPECT_EQ(s.capacity, c.wantCapacity) << "capacity " << c.capacity << ", first append " << c.appends[0];
    EXPECT_EQ(Text(s), expected);
    EXPECT_EQ(s.length, s.secondLength);
    // Growth can move the buffer, so both pointers have to be set again to the new data; stale
    // ones would point at freed memory.
    EXPECT_EQ(s.text, s.data);
    EXPECT_EQ(s.second, s.data);
    EXPECT_TRUE(TailIsZero(s));
    EXPECT_GE(s.capacity - s.length, 1u);
    wString_Dispose(&s);
  }
}

TEST(WStringLife, ExtendWithoutNeedKeepsTheBuffer)
{
  wString s;
  ASSERT_EQ(wString_Initialize(&s, 32), 0);
  char* before = s.data;
  // Needs 30 + 2 = 32 bytes, exactly the room there is. One byte more needs 33 and adds a whole
  // step, giving 64.
  EXPECT_EQ(wString_ExtendBuffer(&s, 30), 0);
  EXPECT_EQ(s.data, before);
  EXPECT_EQ(wString_ExtendBuffer(&s, 31), 0);
  // The text now lives in another buffer, so a data pointer kept from before a growth must not be
  // used after it.
  EXPECT_NE(s.data, before);
  EXPECT_EQ(s.capacity, 64u);
  wString_Dispose(&s);
}

TEST(WStringLife, ImpossibleSizesAreRefused)
{
  wString s;
  // The spare byte would make the size UINT32_MAX + 1, which is 0 in 32 bits.
  EXPECT_EQ(wString_Initialize(&s, UINT32_MAX), -1);
  EXPECT_EQ(s.data, nullptr);
  ASSERT_EQ(wString_Initialize(&s, 8), 0);
  ASSERT_EQ(wString_Put(&s, "keep"), 0);
  // Adding the two bytes of the room rule gives 2^32, which wraps to 0 and would look as if it
  // fitted. The refusal leaves text and capacity untouched.
  EXPECT_EQ(wString_ExtendBuffer(&s, UINT32_MAX - 1), -1);
  EXPECT_EQ(Text(s), "keep");
  EXPECT_EQ(s.capacity, 8u);
  wString_Dispose(&s);
}

TEST_F(WStringTest, AppendPutSetAndClear)
{
  EXPECT_EQ(wString_Append(&m_Text, "hello", 0), 0); // count 0: zero-terminated length
  EXPECT_EQ(Text(m_Text), "hello");
  // A null source adds nothing and is no error, whatever count comes with it.
  EXPECT_EQ(wString_Append(&m_Text, nullptr, 5), 0);
  EXPECT_EQ(Text(m_Text), "hello");
  // A count above 0 is taken as given, so only "xy" is copied.
  EXPECT_EQ(wString_Append(&m_Text, "xyz", 2), 0);
  EXPECT_EQ(Text(m_Text), "helloxy");
  EXPECT_EQ(wString_Put(&m_Text, " world"), 0);
  EXPECT_EQ(Text(m_Text), "helloxy world");
  EXPECT_EQ(wString_Put(&m_Text, ""), 0);
  EXPECT_EQ(m_Text.length, 13u);

  // Setting null keeps the old text; emptying it takes wString_Clear or an empty string.
  EXPECT_EQ(wString_Set(&m_Text, nullptr), 0);
  EXPECT_EQ(Text(m_Text), "helloxy world");
  EXPECT_EQ(wString_Set(&m_Text, "new"), 0);
  EXPECT_EQ(Text(m_Text), "new");
  // The new text is shorter than the old one, so the remains of "helloxy world" must have been
  // zeroed.
  EXPECT_TRUE(TailIsZero(m_Text));
  EXPECT_EQ(wString_SetBuffer(&m_Text, "abcdef", 2), 0);
  EXPECT_EQ(Text(m_Text), "ab");

  // Clearing gives no memory back: the capacity that was reached stays for the next text.
  uint32_t capacity = m_Text.capacity;
  wString_Clear(&m_Text);
  EXPECT_EQ(m_Text.length, 0u);
  EXPECT_EQ(m_Text.secondLength, 0u);
  EXPECT_EQ(m_Text.capacity, capacity);
  EXPECT_TRUE(TailIsZero(m_Text));

  // Binary bytes keep their count: a zero inside is part of the text.
  EXPECT_EQ(wString_Append(&m_Text, "a\0b", 3), 0);
  // This needs the explicit count of 3; with 0 the length would be measured up to the zero and
  // give 1.
  EXPECT_EQ(m_Text.length, 3u);
}

TEST_F(WStringTest, SourcesInsideTheOwnBufferSurviveGrowthAndClearing)
{
  ASSERT_EQ(wString_Put(&m_Text, "abcdef"), 0);
  // Concat with itself grows the buffer while copying from it.
  EXPECT_EQ(wString_Concat(&m_Text, &m_Text), 0);
  // Six bytes in a capacity of 8 leave 2, and 8 are needed, so the buffer grows to 16 while the
  // source still lies in the old one.
  EXPECT_EQ(Text(m_Text), "abcdefabcdef");
  // Setting replaces the old text, and here the source is part of it: it has to be kept from being
  // zeroed before it is copied.
  EXPECT_EQ(wString_Set(&m_Text, m_Text.data + 3), 0);
  EXPECT_EQ(Text(m_Text), "defabcdef");
  EXPECT_TRUE(TailIsZero(m_Text));
}

TEST_F(WStringTest, SprintfFormatsTwiceWhenTheRoomIsShort)
{
  ASSERT_EQ(wString_Put(&m_Text, "12345"), 0); // 8 - 5 - 1 = 2 bytes of room
  // "value-42" and its terminator take 9 bytes and only 2 are free. The first formatting finds the
  // length, and the second writes into the grown buffer.
  EXPECT_EQ(wString_sprintf(&m_Text, "%s-%d", "value", 42), 0);
  EXPECT_EQ(Text(m_Text), "12345value-42");
  EXPECT_EQ(m_Text.secondLength, m_Text.length);
  EXPECT_TRUE(TailIsZero(m_Text));

  // A formatted text exactly one byte short of the room fits without growing.
  wString s;
  ASSERT_EQ(wString_Initialize(&s, 8), 0);
  EXPECT_EQ(wString_sprintf(&s, "%s", "123456"), 0); // room 7, 6 + terminator
  EXPECT_EQ(s.capacity, 8u);
  // 8 - 6 - 1 leaves 1 byte, while 'x' and its terminator need 2.
  EXPECT_EQ(wString_sprintf(&s, "%c", 'x'), 0); // room 1: grows
  EXPECT_EQ(std::string(s.data, s.length), "123456x");
  wString_Dispose(&s);
}

TEST_F(WStringTest, SprintfOfAnyLength)
{
  std::string big(200000, 'q');
  EXPECT_EQ(wString_sprintf(&m_Text, "<%s|%08x>", big.c_str(), 0xBEEFu), 0);
  EXPECT_EQ(Text(m_Text), "<" + big + "|0000beef>");
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(wString_sprintf(&m_Text, "%d,", i), 0);
  // 11 is "<", "|", eight hex digits and ">". The numbers 0 to 999 have 10 + 180 + 2700 = 2890
  // digits, and with 1000 commas that makes 3890.
  EXPECT_EQ(m_Text.length, big.size() + 11 + 3890);
  EXPECT_TRUE(TailIsZero(m_Text));
}

TEST_F(WStringTest, SprintfFormatErrorLeavesTheTextUnchanged)
{
  ASSERT_EQ(wString_Put(&m_Text, "ab"), 0);
  // A wide character with no form in the C locale makes the formatter fail.
  const wchar_t wide[] = {(wchar_t)0x263A, 0};
  // A formatter error has its own result, -2, and anything written before the error must be gone
  // again, as the zero tail checks.
  EXPECT_EQ(wString_sprintf(&m_Text, "%ls", wide), -2);
  EXPECT_EQ(Text(m_Text), "ab");
  EXPECT_TRUE(TailIsZero(m_Text));
}

TEST_F(WStringTest, ComparisonsAndSearches)
{
  ASSERT_EQ(wString_Put(&m_Text, "report.json"), 0);
  EXPECT_EQ(wString_EndsWith(&m_Text, ".json"), 1);
  EXPECT_EQ(wString_EndsWith(&m_Text, "report.json"), 1);
  // Longer than the text itself: the answer is 0, with no comparison starting before the buffer.
  EXPECT_EQ(wString_EndsWith(&m_Text, "xreport.json"), 0);
  EXPECT_EQ(wString_EndsWith(&m_Text, ".jso"), 0);
  EXPECT_EQ(wString_StartsWith(&m_Text, "report"), 1);
  EXPECT_EQ(wString_StartsWith(&m_Text, "report.json!"), 0);
  EXPECT_EQ(wString_Contains(&m_Text, "t.j"), 1);
  EXPECT_EQ(wString_Contains(&m_Text, "tj"), 0);
  EXPECT_EQ(wString_Compare(&m_Text, "report.json"), 0);
  EXPECT_LT(wString_Compare(&m_Text, "report.jsoo"), 0);
  EXPECT_EQ(wString_CaseCompare(&m_Text, "REPORT.JSON"), 0);
  // Not an ordering like strcmp: 0 means equal, otherwise the result is the position of the first
  // difference, counted from 1. "repo" and "REPX" differ at the fourth character; the longer text
  // below differs at the twelfth, just behind the 11 of "report.json".
  EXPECT_EQ(wString_CaseCompare(&m_Text, "REPX"), 4);
  EXPECT_EQ(wString_CaseCompare(&m_Text, "report.json.old"), 12);
  EXPECT_EQ(wString_FindChar(&m_Text, '.'), 6);
  EXPECT_EQ(wString_FindChar(&m_Text, 'z'), -1);
  ASSERT_EQ(wString_Append(&m_Text, "\xE5", 1), 0);
  // 0xE5 is negative where char is signed, so the search has to compare unsigned bytes to find it.
  EXPECT_EQ(wString_FindChar(&m_Text, 0xE5), 11);
}

TEST_F(WStringTest, ReplaceChar)
{
  struct
  {
    const char* text;
    // 0 replaces every match and the result is their number. 1 and up pick one match, -1 the last,
    // and the result is then its index from 0, or -1 if there is none. In "a.b.c" the second dot
    // stands at index 3.
    int32_t which;
    int32_t wantResult;
    const char* want;
  } cases[] = {
    {"a.b.c", 0, 2, "a-b-c"}, {"a.b.c", 1, 1, "a-b.c"}, {"a.b.c", 2, 3, "a.b-c"},
    {"a.b.c", 3, -1, "a.b.c"}, {"a.b.c", -1, 3, "a.b-c"}, {"abc", -1, -1, "abc"},
    {"abc", 0, 0, "abc"},
  };
  for (const auto& c : cases)
  {
    ASSERT_EQ(wString_Set(&m_Text, c.text), 0);
    EXPECT_EQ(wString_ReplaceChar(&m_Text, '.', '-', c.which), c.wantResult) << c.text << " " << c.which;
    EXPECT_EQ(Text(m_Text), c.want);
  }
  // Bytes compare as unsigned.
  ASSERT_EQ(wString_Set(&m_Text, "x\xF6y\xF6"), 0);
  // The result is a count again, as which is 0.
  EXPECT_EQ(wString_ReplaceChar(&m_Text, 0xF6, 'o', 0), 2);
  EXPECT_EQ(Text(m_Text), "xoyo");
}

TEST_F(WStringTest, ReplaceAll)
{
  ASSERT_EQ(wString_Set(&m_Text, "aaa-aa-a"), 0);
  // Matches are taken from the left without overlap: "aaa" gives one and leaves an "a", "aa" gives
  // the second, and the single "a" stays.
  EXPECT_EQ(wString_ReplaceAll(&m_Text, "aa", "<long replacement>"), 2);
  EXPECT_EQ(Text(m_Text), "<long replacement>a-<long replacement>-a");
  // An empty replacement deletes the matches, so the text shrinks.
  EXPECT_EQ(wString_ReplaceAll(&m_Text, "<long replacement>", ""), 2);
  EXPECT_EQ(Text(m_Text), "a--a");
  EXPECT_EQ(wString_ReplaceAll(&m_Text, "zz", "y"), 0);
  EXPECT_EQ(Text(m_Text), "a--a");
  // An empty search text would match everywhere without moving on, so it is refused with -2.
  EXPECT_EQ(wString_ReplaceAll(&m_Text, "", "y"), -2);
}

TEST_F(WStringTest, JsonEscapingAndFiltering)
{
  ASSERT_EQ(wString_Set(&m_Text, "a\"b\\c/d\b\t\n\f\re"), 0);
  EXPECT_EQ(wString_ToJSONSafe(&m_Text), 0);
  // The slash is escaped too, which JSON allows but does not require.
  EXPECT_EQ(Text(m_Text), "a\\\"b\\\\c\\/d\\b\\t\\n\\f\\re");

  ASSERT_EQ(wString_Set(&m_Text, "Temp 21\xC2\xB0"
                                 "C \"x\" \\ ^ ` \x01 \xC3\x85\xC3\x84\xC3\x96\xC3\xA5\xC3\xA4\xC3\xB6 \xC3\xA9 {ok}~"),
            0);
  // Drops the characters instead of escaping them. The blanks between the dropped ones stay, hence
  // the five in a row behind "x".
  wString_RemoveJSONUnsafe(&m_Text);
  // The lone 0xA9 of "é" goes, its lead byte 0xC3 stays: the set is taken byte by byte.
  EXPECT_EQ(Text(m_Text), "Temp 21\xC2\xB0"
                          "C x     \xC3\x85\xC3\x84\xC3\x96\xC3\xA5\xC3\xA4\xC3\xB6 \xC3 {ok}~");
  EXPECT_TRUE(TailIsZero(m_Text));
}

TEST_F(WStringTest, CaseChangeKeepsLengths)
{
  ASSERT_EQ(wString_Set(&m_Text, "v\xC3\xA4xel"), 0);
  // The result 5 takes the two bytes of "ä" as one, while the length stays at 6 bytes. Only the
  // second byte of the pair changes, from 0xA4 to 0x84.
  EXPECT_EQ(wString_toUpper(&m_Text), 5);
  EXPECT_EQ(Text(m_Text), "V\xC3\x84XEL");
  EXPECT_EQ(m_Text.length, 6u);
  EXPECT_EQ(wString_toLower(&m_Text), 5);
  EXPECT_EQ(Text(m_Text), "v\xC3\xA4xel");
}

TEST_F(WStringTest, TrimStartAndEnd)
{
  ASSERT_EQ(wString_Set(&m_Text, "0123456789"), 0);
  wString_TrimStart(&m_Text, 3);
  EXPECT_EQ(Text(m_Text), "3456789");
  wString_TrimEnd(&m_Text, 2);
  EXPECT_EQ(Text(m_Text), "34567");
  EXPECT_TRUE(TailIsZero(m_Text));
  // More than the text has empties it; the unsigned length must not wrap below zero.
  wString_TrimStart(&m_Text, 100);
  EXPECT_EQ(m_Text.length, 0u);
  ASSERT_EQ(wString_Set(&m_Text, "ab"), 0);
  wString_TrimEnd(&m_Text, 100);
  EXPECT_EQ(m_Text.length, 0u);
  EXPECT_TRUE(TailIsZero(m_Text));
}

TEST_F(WStringTest, SplitCountAndSplit)
{
  ASSERT_EQ(wString_Set(&m_Text, "a,b,,c,"), 0);
  // Counts pieces and not separators: four commas make five, with the empty ones in the middle and
  // at the end included.
  EXPECT_EQ(wString_SplitCount(&m_Text, ","), 5);
  wString* pieces = nullptr;
  // The caller owns the result: each piece has to be disposed, and then the array itself goes back
  // to WAllocator_Free.
  int32_t count = wString_Split(&m_Text, ",", &pieces);
  ASSERT_EQ(count, 5);
  const char* want[] = {"a", "b", "", "c", ""};
  for (int32_t i = 0; i < count; i++)
  {
    EXPECT_EQ(Text(pieces[i]), want[i]);
    EXPECT_EQ(pieces[i].growthStep, 64u);
    wString_Dispose(&pieces[i]);
  }
  WAllocator_Free(pieces);

  // Overlapping occurrences count, the pieces are cut without overlap.
  ASSERT_EQ(wString_Set(&m_Text, "aaa"), 0);
  // "aa" is found at 0 and at 1, so the count is 2 + 1 = 3. Splitting goes on behind the first
  // match and yields 2 pieces, so a loop over them has to use the result of wString_Split and not
  // this count.
  EXPECT_EQ(wString_SplitCount(&m_Text, "aa"), 3);
  count = wString_Split(&m_Text, "aa", &pieces);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(Text(pieces[0]), "");
  EXPECT_EQ(Text(pieces[1]), "a");
  for (int32_t i = 0; i < count; i++)
    wString_Dispose(&pieces[i]);
  WAllocator_Free(pieces);

  ASSERT_EQ(wString_Set(&m_Text, "no separator"), 0);
  count = wString_Split(&m_Text, ";", &pieces);
  // A text without the separator is one piece, which still has to be disposed and freed.
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Text(pieces[0]), "no separator");
  wString_Dispose(&pieces[0]);
  WAllocator_Free(pieces);
}

TEST_F(WStringTest, ScriptVariables)
{
  // "name" is also the beginning of "nameX", so a lookup has to match the whole name. The escaped
  // quotes inside the value must not end it.
  const char script[] = "<script>\n var limit = 25;\tvar name = \"Hall \\\"A\\\"\";\n"
                        "var empty = \"\"; var nameX = \"no\"; var other = 7;\n</script>";
  ASSERT_EQ(wString_Set(&m_Text, script), 0);
  wString value;
  ASSERT_EQ(wString_Initialize(&value, 16), 0);
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "name", &value), 0);
  // The value comes as it is written in the script: the backslashes are not resolved.
  EXPECT_EQ(Text(value), "Hall \\\"A\\\"");
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "empty", &value), 0);
  // An empty value counts as found, with result 0; only a missing name gives 1.
  EXPECT_EQ(value.length, 0u);
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "nameX", &value), 0);
  EXPECT_EQ(Text(value), "no");
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "missing", &value), 1);
  int32_t number = 0;
  EXPECT_EQ(wString_GetJSIntValue(&m_Text, "limit", &number), 0);
  EXPECT_EQ(number, 25);
  EXPECT_EQ(wString_GetJSIntValue(&m_Text, "other", &number), 0);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(Text(m_Text), script); // the text is left as it was

  ASSERT_EQ(wString_Set(&m_Text, " var n = -12x;  var big = 99999999999; "), 0);
  EXPECT_EQ(wString_GetJSIntValue(&m_Text, "n", &number), 0);
  // The digits end at the "x"; what follows them is no error.
  EXPECT_EQ(number, -12);
  EXPECT_EQ(wString_GetJSIntValue(&m_Text, "big", &number), 0);
  // A number too large for 32 bits is held at the limit instead of wrapping.
  EXPECT_EQ(number, INT32_MAX);

  // The closing quote must stand more than name length + 11 bytes before the end: a declaration at
  // the very end of the text is not found.
  ASSERT_EQ(wString_Set(&m_Text, " var a = \"v\";"), 0);
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "a", &value), 1);
  ASSERT_EQ(wString_Set(&m_Text, " var a = \"v\";          "), 0); // 10 bytes behind
  // The semicolon and 10 blanks put the quote 12 bytes before the end, and it must be more than 1
  // + 11 = 12. The eleventh blank below makes it 13.
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "a", &value), 1);
  ASSERT_EQ(wString_Set(&m_Text, " var a = \"v\";           "), 0); // 11 bytes behind
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "a", &value), 0);
  EXPECT_EQ(Text(value), "v");
  // An unclosed value never reads past the text.
  ASSERT_EQ(wString_Set(&m_Text, " var a = \"open ended.............."), 0);
  EXPECT_EQ(wString_GetJSStringValue(&m_Text, "a", &value), 1);
  EXPECT_EQ(wString_GetJSIntValue(&m_Text, "a", &number), 1);
  wString_Dispose(&value);
}

TEST_F(WStringTest, Iso8859ToUtf8)
{
  char one[4] = "\xE9";
  // Two bytes are too few for the two of "é" and a terminator: the result is the size needed, 3,
  // and the text is not touched. With room enough the result is 0.
  EXPECT_EQ(Internal_wString_iso8859_1_to_utf8(one, 2), 3u);
  EXPECT_STREQ(one, "\xE9");
  EXPECT_EQ(Internal_wString_iso8859_1_to_utf8(one, 3), 0u);
  EXPECT_STREQ(one, "\xC3\xA9");

  // Encoding 0 has nothing to convert.
  ASSERT_EQ(wString_Set(&m_Text, "caf\xE9"), 0);
  EXPECT_EQ(wString_ConvertEncoding(&m_Text, 0), 1);
  // 1 marks the bytes as ISO 8859-1. Asking for the encoding the text already has also reports 1,
  // for nothing done.
  m_Text.encoding = 1;
  EXPECT_EQ(wString_ConvertEncoding(&m_Text, 1), 1);
  // "café" fills 4 of 8 bytes; "Ärger über" grows it.
  EXPECT_EQ(wString_ConvertEncoding(&m_Text, 0), 0);
  EXPECT_EQ(Text(m_Text), "caf\xC3\xA9");
  // The field keeps its 1 after the conversion, so the next text set here converts without setting
  // it again.
  EXPECT_EQ(m_Text.encoding, 1);
  // The literal is split behind \xFC because the "b" and "e" that follow are hex digits and would
  // join the escape. Five of the 14 characters become two bytes, 19 in all.
  ASSERT_EQ(wString_Set(&m_Text, "\xC4rger \xFC" "ber \xE5\xE4\xF6"), 0);
  EXPECT_EQ(wString_ConvertEncoding(&m_Text, 0), 0);
  EXPECT_EQ(Text(m_Text), "\xC3\x84rger \xC3\xBC" "ber \xC3\xA5\xC3\xA4\xC3\xB6");
  EXPECT_EQ(m_Text.secondLength, m_Text.length);
}

TEST_F(WStringTest, Base64BothWays)
{
  const uint8_t bytes[] = {0x00, 0xFF, 0x10, 'a', 'b'};
  EXPECT_EQ(wString_AppendAsBase64(&m_Text, bytes, sizeof bytes), 0);
  EXPECT_EQ(Text(m_Text), "AP8QYWI=");
  // Each call encodes its bytes on their own, padding included, so the result is two encodings in
  // a row and not that of the six bytes together.
  EXPECT_EQ(wString_AppendAsBase64(&m_Text, "a", 1), 0);
  EXPECT_EQ(Text(m_Text), "AP8QYWI=YQ==");

  wString decoded;
  ASSERT_EQ(wString_Initialize(&decoded, 4), 0);
  EXPECT_EQ(wString_AppendBase64(&decoded, "AP8QYWI=", 8), 0);
  EXPECT_EQ(std::string(decoded.data, decoded.length), std::string((const char*)bytes, sizeof bytes));
  wString_Clear(&decoded);
  EXPECT_EQ(wString_AppendBase64(&decoded, "YW Jj", 5), 0); // the blank ends the input
  // "YW" alone carries one full byte, and "Jj" behind the blank is not read.
  EXPECT_EQ(std::string(decoded.data, decoded.length), "a");
  wString_Dispose(&decoded);
}

TEST_F(WStringTest, PrintLogsTheTextAndItsDump)
{
  FilesLogCapture_Install();
  ASSERT_EQ(wString_Set(&m_Text, "AB"), 0);
  wString_Print(&m_Text, "label", 0);
  wString_Print(&m_Text, nullptr, 1);
  FilesLogCapture_Uninstall();
  const auto& lines = FilesLoggedLines();
  // The first call without a dump logs one line; the second logs the text, its dump and a closing
  // rule.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "label = \"AB\"");
  EXPECT_EQ(lines[0].tag, "wString");
  EXPECT_EQ(lines[0].level, VLOG_LEVEL_DBG);
  EXPECT_EQ(lines[1].text, "AB");
  // The pair in brackets is length and capacity, and the bytes follow in hex.
  EXPECT_EQ(lines[2].text, "---------------wString data(2/8)---------------: 41:42:");
  EXPECT_EQ(lines[3].text, "------------------------------------------");

  // A long text's dump stops before the line would reach 1023 characters.
  std::string big(2000, 'z');
  ASSERT_EQ(wString_Set(&m_Text, big.c_str()), 0);
  FilesLogCapture_Install();
  wString_Print(&m_Text, nullptr, 1);
  FilesLogCapture_Uninstall();
  // Three lines and not seven: installing the capture again starts an empty list.
  ASSERT_EQ(FilesLoggedLines().size(), 3u);
  EXPECT_LT(FilesLoggedLines()[1].text.size(), 1023u);
  // The lower bound makes sure that the dump really fills the line and does not stop early; all
  // 2000 bytes at three characters each would take 6000.
  EXPECT_GT(FilesLoggedLines()[1].text.size(), 1010u);
}

namespace
{

class WStringFileTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    ASSERT_EQ(wString_Initialize(&m_Text, 64), 0);
  }
  void TearDown() override
  {
    wString_Dispose(&m_Text);
    // One test replaces the monotonic clock. Restoring it here happens even when an assertion ends
    // that test early.
    SystemTime_RestoreClocks();
    TempDirTest::TearDown();
  }
  wString m_Text;
};

// A monotonic clock that jumps 3 s on every reading.
uint64_t s_JumpingSeconds = 1000;
// Has the signature of clock_gettime so that it can stand in for it. The first reading gives 1003
// s; the count goes on across tests, so only differences between readings mean anything.
int JumpingClock(clockid_t, struct timespec* now)
{
  s_JumpingSeconds += 3;
  now->tv_sec = (time_t)s_JumpingSeconds;
  now->tv_nsec = 0;
  return 0;
}

} // namespace

TEST_F(WStringFileTest, SaveAppendAndReadBack)
{
  std::string binary;
  // A megabyte with all byte values, zero included. The pattern repeats after 256 bytes, and i >>
  // 9 shifts it every 512, so that a lost or repeated block shows.
  for (int i = 0; i < 1 << 20; i++)
    binary.push_back((char)(i * 7 + (i >> 9)));
  ASSERT_EQ(wString_Append(&m_Text, binary.data(), (uint32_t)binary.size()), 0);
  EXPECT_EQ(wString_SaveToFile(&m_Text, "data.bin", 0), 0);
  EXPECT_EQ(ReadFileText("data.bin"), binary);

  wString read;
  ASSERT_EQ(wString_Initialize(&read, 16), 0);
  ASSERT_EQ(wString_Put(&read, "old text goes"), 0);
  // Reading replaces the old text; it does not append to it.
  EXPECT_EQ(wString_ReadFromFile(&read, "data.bin", 0), 0);
  EXPECT_EQ(read.length, binary.size());
  EXPECT_EQ(read.secondLength, read.length);
  EXPECT_EQ(std::string(read.data, read.length), binary);
  EXPECT_EQ(read.data[read.length], 0);

  wString_Set(&m_Text, "one\n");
  EXPECT_EQ(wString_SaveToFile(&m_Text, "log.txt", 1), 0);
  wString_Set(&m_Text, "two\n");
  EXPECT_EQ(wString_AppendToFile(&m_Text, "log.txt", 1), 0);
  EXPECT_EQ(ReadFileText("log.txt"), "one\ntwo\n");
  // Saving truncates.
  wString_Set(&m_Text, "3");
  EXPECT_EQ(wString_SaveToFile(&m_Text, "log.txt", 1), 0);
  EXPECT_EQ(ReadFileText("log.txt"), "3");

  ASSERT_EQ(mkdir("sub", 0777), 0);
  EXPECT_EQ(wString_SaveToFilename(&m_Text, "sub", "named.txt", 0), 0);
  wString_Clear(&read);
  // Extra slashes at the end of the folder do no harm, and a folder without one gets it when the
  // path is joined.
  EXPECT_EQ(wString_ReadFromFilename(&read, "sub//", "named.txt", 0), 0);
  EXPECT_EQ(std::string(read.data, read.length), "3");
  // An empty text makes an empty file.
  wString_Clear(&m_Text);
  EXPECT_EQ(wString_SaveToFile(&m_Text, "empty.txt", 0), 0);
  EXPECT_EQ(ReadFileText("empty.txt"), "");
  wString_Dispose(&read);
}

TEST_F(WStringFileTest, ReadFailures)
{
  WriteFileText("empty.txt", "");
  // An empty file was opened but has nothing to read, so its -2 differs from the -1 of a path that
  // cannot be opened.
  EXPECT_EQ(wString_ReadFromFile(&m_Text, "empty.txt", 0), -2);
  EXPECT_EQ(wString_ReadFromFile(&m_Text, "missing.txt", 0), -1);
  EXPECT_EQ(wString_ReadFromFile(&m_Text, nullptr, 0), -1);
  // A folder opens as a stream on Linux but is no file to read.
  ASSERT_EQ(mkdir("folder", 0777), 0);
  EXPECT_LT(wString_ReadFromFile(&m_Text, "folder", 0), 0);

  // A read-only file reads: reading asks for no write access.
  WriteFileText("ro.txt", "read me");
  ASSERT_EQ(chmod(PathOf("ro.txt").c_str(), 0444), 0);
  EXPECT_EQ(wString_ReadFromFile(&m_Text, "ro.txt", 0), 0);
  EXPECT_EQ(Text(m_Text), "read me");

  // Saving does not create missing folders.
  EXPECT_EQ(wString_SaveToFile(&m_Text, "no/such/folder/file.txt", 0), -2);
}

TEST_F(WStringFileTest, PathsThatDoNotFitAreRefusedNotCut)
{
  FilesLogCapture_Install();
  // The first 1023 characters name a real file: a cut path would overwrite or read it.
  std::string folder;
  for (int i = 0; i < 4; i++)
    folder += std::string(200, (char)('a' + i)) + "/";
  ASSERT_EQ(Folder_Create(folder.c_str()), 0);
  // The folder has 4 * 201 = 804 characters, so 215 of "v" and ".txt" make 1023. Several folders
  // are used because Linux limits a single name to 255 bytes.
  std::string victim = folder + std::string(1023 - folder.size() - 4, 'v') + ".txt";
  ASSERT_EQ(victim.size(), 1023u);
  WriteFileText(victim, "victim");
  std::string tooLong = victim + ".extra";
  wString_Set(&m_Text, "attack");
  EXPECT_EQ(wString_SaveToFile(&m_Text, tooLong.c_str(), 0), -2);
  EXPECT_EQ(wString_AppendToFile(&m_Text, tooLong.c_str(), 0), -2);
  EXPECT_EQ(ReadFileText(victim), "victim");
  EXPECT_EQ(wString_ReadFromFile(&m_Text, tooLong.c_str(), 0), -1);
  // The refused read has not cleared the text either.
  EXPECT_EQ(Text(m_Text), "attack");
  EXPECT_EQ(wString_OpenFile(&m_Text, tooLong.c_str()), -1);
  std::string longFolder(2040, 'f');
  // 2040 + 1 for the slash + 8 for the name is 2049 characters, too long for the joined path.
  EXPECT_EQ(wString_SaveToFilename(&m_Text, longFolder.c_str(), "name.txt", 0), -2);
  EXPECT_EQ(wString_ReadFromFilename(&m_Text, longFolder.c_str(), "name.txt", 0), -1);
  FilesLogCapture_Uninstall();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Path too long"));
}

TEST_F(WStringFileTest, TimeBudgetRunsOut)
{
  wString_Set(&m_Text, "data that never gets out");
  g_SystemTime_ReadMonotonicClock = JumpingClock;
  // Budget 0 means 5 s: the first check already reads 3 s later, the next 6 s.
  EXPECT_EQ(wString_SaveToFile(&m_Text, "slow.txt", 2), -4);
  // The file is there but empty: opening it truncates before the budget is checked, so a save that
  // runs out of time loses the former contents.
  EXPECT_EQ(ReadFileText("slow.txt"), "");
  EXPECT_EQ(wString_SaveToFile(&m_Text, "ok.txt", 0), 0); // 3 s of the 5 spent at the only check
  WriteFileText("in.txt", "content");
  EXPECT_EQ(wString_ReadFromFile(&m_Text, "in.txt", 2), -4);
  EXPECT_EQ(wString_ReadFromFile(&m_Text, "in.txt", 0), 0);
  EXPECT_EQ(Text(m_Text), "content");
}

TEST_F(WStringFileTest, LineReaderHandlesEveryLineEnd)
{
  // Holds the line ends \r\n, \n, \r and \n\r, then two \n that enclose an empty line, and a last
  // line without an end. A pair of different characters is one end, two equal ones are two.
  WriteFileText("lines.txt", "a\r\nb\nc\rd\n\re\n\nf");
  // Without an open file, closing reports 1 and reading a line -1.
  EXPECT_EQ(wString_CloseFile(&m_Text), 1);
  EXPECT_EQ(wString_ReadLine(&m_Text), -1);
  ASSERT_EQ(wString_OpenFile(&m_Text, "lines.txt"), 0);
  // One text has one reader: a second opening reports 1 and leaves the first in place.
  EXPECT_EQ(wString_OpenFile(&m_Text, "lines.txt"), 1);
  std::vector<std::string> lines;
  for (;;)
  {
    // Reading a line appends to the text, so without this the lines would run together.
    wString_Clear(&m_Text);
    int32_t n = wString_ReadLine(&m_Text);
    if (n < 0)
      break;
    EXPECT_EQ((uint32_t)n, m_Text.length);
    lines.push_back(Text(m_Text));
  }
  // The last line has no end: its bytes stay appended although -1 comes back.
  EXPECT_EQ(Text(m_Text), "f");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "e", ""}));
  EXPECT_EQ(wString_CloseFile(&m_Text), 0);
  EXPECT_EQ(m_Text.file, nullptr);

  WriteFileText("short.txt", "a\r\nb\nc");
  ASSERT_EQ(wString_OpenFile(&m_Text, "short.txt"), 0);
  wString_Clear(&m_Text);
  EXPECT_EQ(wString_ReadLine(&m_Text), 1);
  EXPECT_EQ(wString_ReadLine(&m_Text), 1);
  // The results above count only the bytes of each line, while the text keeps both.
  EXPECT_EQ(Text(m_Text), "ab");
  EXPECT_EQ(wString_ReadLine(&m_Text), -1);
  EXPECT_EQ(Text(m_Text), "abc");
  // Dispose closes a reader left open (ASan's leak check would see the stream otherwise).
  EXPECT_EQ(wString_OpenFile(&m_Text, "missing.txt"), 1);
}

TEST_F(WStringFileTest, OpenFileOfAMissingFileFails)
{
  EXPECT_EQ(wString_OpenFile(&m_Text, "missing.txt"), -1);
  // After a failed opening the field stays null, so a later opening is not taken for a second one.
  EXPECT_EQ(m_Text.file, nullptr);
}

TEST_F(WStringFileTest, AFileReadIntoAnEmptyCapacityLeavesRoomForFormatting)
{
  // Capacity 0 grows in steps of 1: the read leaves the text exactly as long as its capacity.
  WriteFileText("five.txt", "12345");
  wString s;
  ASSERT_EQ(wString_Initialize(&s, 0), 0);
  ASSERT_EQ(wString_ReadFromFile(&s, "five.txt", 0), 0);
  EXPECT_EQ(Text(s), "12345");
  // Length and capacity are both 5, so capacity - length - 1 is -1, a huge number when unsigned.
  // The formatting has to see that there is no room and grow.
  EXPECT_EQ(wString_sprintf(&s, "-%s-%d", "more text", 42), 0);
  EXPECT_EQ(Text(s), "12345-more text-42");
  EXPECT_TRUE(TailIsZero(s));
  wString_Dispose(&s);
}

TEST_F(WStringFileTest, AHugeBudgetNeverRunsOutAtOnce)
{
  wString_Set(&m_Text, "patient");
  // The largest budget must not overflow when it is turned into a time limit; a wrapped one would
  // already have passed and give -4.
  EXPECT_EQ(wString_SaveToFile(&m_Text, "patient.txt", UINT32_MAX), 0);
  EXPECT_EQ(ReadFileText("patient.txt"), "patient");
  EXPECT_EQ(wString_ReadFromFile(&m_Text, "patient.txt", UINT32_MAX), 0);
  EXPECT_EQ(Text(m_Text), "patient");
}
