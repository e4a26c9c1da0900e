#include "Libs/strcase.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Strcase, TablesHoldTheSwedishLetters)
{
  const char* capitals[] = {"\xC3\x85", "\xC3\x84", "\xC3\x96"}; // Å Ä Ö
  const char* smalls[] = {"\xC3\xA5", "\xC3\xA4", "\xC3\xB6"};   // å ä ö
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(upperLookupSize[i], 2);
    EXPECT_EQ(lowerLookupSize[i], 2);
    EXPECT_EQ(memcmp(upperLookupChar[i], capitals[i], 2), 0);
    EXPECT_EQ(memcmp(lowerLookupChar[i], smalls[i], 2), 0);
  }
}

TEST(Strcase, WholeTexts)
{
  struct
  {
    const char* text;
    const char* upper;
    int32_t upperChanged;
    const char* lower;
    int32_t lowerChanged;
  } cases[] = {
    {"v\xC3\xA4xel", "V\xC3\x84XEL", 5, "v\xC3\xA4xel", 0},
    {"\xC3\x85sa \xC3\x96" "berg", "\xC3\x85SA \xC3\x96" "BERG", 6, "\xC3\xA5sa \xC3\xB6" "berg", 2},
    {"123 !", "123 !", 0, "123 !", 0},
    {"caf\xC3\xA9", "CAF\xC3\xA9", 3, "caf\xC3\xA9", 0}, // é is not in the table
    {"", "", 0, "", 0},
  };
  for (const auto& c : cases)
  {
    char upper[64];
    strcpy(upper, c.text);
    EXPECT_EQ(toUpperCase(upper), c.upperChanged) << c.text;
    EXPECT_STREQ(upper, c.upper);
    char lower[64];
    strcpy(lower, c.text);
    EXPECT_EQ(toLowerCase(lower), c.lowerChanged) << c.text;
    EXPECT_STREQ(lower, c.lower);
  }
}

TEST(Strcase, SingleLetters)
{
  char letter[] = "\xC3\x96x";
  int32_t counter = 0;
  EXPECT_EQ(caseLowerLookupChar(letter, &counter), 2);
  EXPECT_EQ(counter, 1);
  EXPECT_STREQ(letter, "\xC3\xB6x");
  EXPECT_EQ(caseLowerLookupChar(letter + 2, nullptr), 1);
  EXPECT_EQ(caseUpperLookupChar(letter + 2, &counter), 1);
  EXPECT_EQ(counter, 2);
  EXPECT_STREQ(letter, "\xC3\xB6X");
  // A lone lead byte at the end of a text is one byte, not half a letter.
  char lone[] = "\xC3";
  EXPECT_EQ(caseUpperLookupChar(lone, &counter), 1);
  EXPECT_EQ(counter, 2);
}
