#include "Libs/LinkedList.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(Strlib, DuplicateAndReplaceOwnedCopies)
{
  char* copy = strdup_("hello");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  EXPECT_EQ(strdup_(nullptr), nullptr);

  strset(&copy, "world");
  EXPECT_STREQ(copy, "world");
  strset(&copy, nullptr);
  EXPECT_STREQ(copy, "world");
  strset(nullptr, "x");
  WAllocator_Free(copy);

  char* empty = nullptr;
  strset(&empty, "");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  WAllocator_Free(empty);
}

TEST(Strlib, LowerCaseIsAsciiOnly)
{
  char text[] = "MiXeD 123 \xC3\x85";
  strToLower(text);
  EXPECT_STREQ(text, "mixed 123 \xC3\x85");
}

TEST(Strlib, CaseInsensitiveComparisons)
{
  struct
  {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
    {"Hello", "hELLO", 0}, {"abc", "abd", -1}, {"abd", "ABC", 1}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "", 0},
    {"\xC3\x85", "\xC3\xA5", -1}, // strcmpi knows only ASCII
  };
  for (const auto& c : cases)
  {
    int got = strcmpi(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
  }
  // The difference is that of unsigned bytes.
  EXPECT_EQ(strcmpi("\xFF", "a"), 0xFF - 'a');

  EXPECT_EQ(strncmpi("\xC3\x85\xC3\x84\xC3\x96", "\xC3\xA5\xC3\xA4\xC3\xB6", 6), 0);
  EXPECT_EQ(strncmpi("V\xC3\x84XEL", "v\xC3\xA4xel", 100), 0);
  EXPECT_EQ(strncmpi("abcX", "ABCY", 3), 0);
  EXPECT_LT(strncmpi("abcX", "ABCY", 4), 0);
  EXPECT_EQ(strncmpi("abc", "xyz", 0), 0);
  EXPECT_EQ(strncmpi("abc", "xyz", -3), 0);
  EXPECT_EQ(strncmpi("abc", "abc", 50), 0); // stops after the terminator
  EXPECT_LT(strncmpi("ab", "abc", 50), 0);
  // Only after the 0xC3 lead byte does 0x84 fold.
  EXPECT_NE(strncmpi("\x84", "\xA4", 1), 0);
}

TEST(Strlib, EndsWith)
{
  EXPECT_EQ(strEndsWith("report.json", ".json"), 1);
  EXPECT_EQ(strEndsWith("report.json", ""), 1);
  EXPECT_EQ(strEndsWith("json", "report.json"), 0);
  EXPECT_EQ(strEndsWith("report.jsonx", ".json"), 0);
  EXPECT_EQ(strEndsWith(nullptr, "x"), 0);
}

TEST(Strlib, SplitInPlaceIntoAList)
{
  char text[] = "a--b----c";
  LinkedList list;
  LinkedList_Initialize(&list);
  EXPECT_EQ(strspl(text, "--", &list), 4);
  std::vector<std::string> pieces;
  for (LinkedListNode* node = list.first; node != nullptr; node = node->next)
    pieces.push_back((const char*)node->value);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ((char*)list.first->value, text);
  while (list.count > 0)
    LinkedList_RemoveFirst(&list);
}

TEST(Strlib, Trim)
{
  struct
  {
    const char* text;
    const char* pattern;
    const char* want;
  } cases[] = {
    {"--a--", "-", "a"}, {"-", "-", ""}, {"---", "-", ""}, {"abab", "ab", ""}, {"xyxyhixy", "xy", "hi"},
    {"  padded text  ", " ", "padded text"}, {"none", "-", "none"}, {"", "-", ""},
  };
  for (const auto& c : cases)
  {
    char buffer[64];
    strcpy(buffer, c.text);
    EXPECT_EQ(strtrim(buffer, c.pattern), (int32_t)strlen(c.want)) << c.text;
    EXPECT_STREQ(buffer, c.want) << c.text;
  }

  char all[] = "a-b--c-";
  int32_t kept = strtrim_all(all, "-");
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(std::string(all, (size_t)kept), "abc");
  char word[] = "one, two, three";
  kept = strtrim_all(word, ", ");
  EXPECT_EQ(std::string(word, (size_t)kept), "onetwothree");
}
