#include "Libs/md5.h"
#include "Libs/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Uuid, ParseAcceptsTheDashedFormInEitherCaseAndRendersLowerCase)
{
  uuid value;
  uuid_Clear(&value);
  EXPECT_EQ(uuid_Parse(&value, "12345678-1234-1234-1234-123456789ABC"), 0);
  EXPECT_STREQ(value.text, "12345678-1234-1234-1234-123456789abc");
  const uint8_t want[16] = {0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x12, 0x34,
                            0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  EXPECT_EQ(0, memcmp(value.data, want, 16));
  EXPECT_EQ(uuid_tryParse(&value, "12345678-1234-1234-1234-123456789abc"), 1);
  // Trailing text behind the 36 characters is not read.
  EXPECT_EQ(uuid_Parse(&value, "12345678-1234-1234-1234-123456789abc\"}"), 0);
}

TEST(Uuid, ParserResultCodes)
{
  struct
  {
    const char* text;
    int32_t want;
  } cases[] = {
    {"12345678-1234-1234-1234-123456789abc", 36},
    {"12345678123412341234123456789abc", -1},     // 32 digits: too short
    {"12345678-1234-1234-1234-123456789ab", -1},  // 35 characters
    {"123456780123401234012340123456789abc", -2}, // 36 characters, no dash where one belongs
    {"12345678-1234-1234-1234-123456789abg", -3},
    {"1234567x-1234-1234-1234-123456789abc", -3},
    {"12345678-1234-1234-1234-1234-56789abc", 37}, // a stray dash: more than 36 consumed
  };
  for (const auto& c : cases)
  {
    uuid value;
    uuid_Clear(&value);
    EXPECT_EQ(uuid_ParseL(&value, c.text), c.want) << c.text;
    EXPECT_EQ(uuid_Parse(&value, c.text), c.want == 36 ? 0 : 1) << c.text;
    EXPECT_EQ(uuid_tryParse(&value, c.text), c.want == 36 ? 1 : 0) << c.text;
  }
  uuid value;
  EXPECT_EQ(uuid_ParseL(&value, nullptr), -1);
  // A length that claims more than the text holds.
  EXPECT_EQ(uuid_Parse_(&value, "1234", 36), -1);
  // Nothing behind the given length is read.
  EXPECT_EQ(uuid_Parse_(&value, "12345678-1234-1234-1234-123456789abcdef", 37), 36);
}

TEST(Uuid, FailedParseKeepsTheBytesReadButNotTheText)
{
  uuid value;
  uuid_Clear(&value);
  EXPECT_EQ(uuid_ParseL(&value, "abcdef01-zz34-1234-1234-123456789abc"), -3);
  EXPECT_EQ(value.data[0], 0xab);
  EXPECT_EQ(value.data[3], 0x01);
  EXPECT_EQ(value.data[4], 0x00);
  EXPECT_STREQ(value.text, "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, Validate)
{
  EXPECT_EQ(uuid_Validate("12345678-1234-1234-1234-123456789ABC"), 1);
  EXPECT_EQ(uuid_Validate("12345678-1234-1234-1234-123456789ABG"), 0);
  EXPECT_EQ(uuid_Validate("12345678-1234-1234-1234-123456789AB"), 0);
  EXPECT_EQ(uuid_Validate("12345678-1234-1234-1234-123456789ABCD"), 0);
  EXPECT_EQ(uuid_Validate("12345678-1234-1234-1234+123456789ABC"), 0);
  EXPECT_EQ(uuid_Validate(" 2345678-1234-1234-1234-123456789ABC"), 0);
  EXPECT_EQ(uuid_Validate(nullptr), 0);

  uint8_t bytes[16] = {};
  EXPECT_EQ(uuid_ValidateData(bytes, 16), 0);
  bytes[15] = 1;
  EXPECT_EQ(uuid_ValidateData(bytes, 16), 1);
  EXPECT_EQ(uuid_ValidateData(bytes, 15), 0);
}

TEST(Uuid, GenerateGivesDistinctVersion4Values)
{
  uuid a;
  uuid b;
  uuid_Generate(&a);
  uuid_Generate(&b);
  EXPECT_NE(uuid_Compare(&a, &b), 0);
  EXPECT_EQ(a.data[6] >> 4, 4);
  EXPECT_EQ(a.data[8] & 0xC0, 0x80);
  EXPECT_EQ(uuid_Validate(a.text), 1);
  uuid parsed;
  ASSERT_EQ(uuid_Parse(&parsed, a.text), 0);
  EXPECT_EQ(uuid_Compare(&parsed, &a), 0);
}

TEST(Uuid, NameBasedValueIsTheMd5OfTheName)
{
  uuid a;
  uuid b;
  uuid_GenerateHash(&a, "controller-1");
  uuid_GenerateHash(&b, "controller-1");
  EXPECT_EQ(uuid_Compare(&a, &b), 0);
  EXPECT_STREQ(a.text, "aef7a8c7-5c6e-d6a0-b2ab-6abba926e289");
  uuid_GenerateHash(&b, "controller-2");
  EXPECT_NE(uuid_Compare(&a, &b), 0);
}

TEST(Uuid, SettersKeepTheTextInStep)
{
  uuid value;
  uuid_Clear(&value);
  EXPECT_STREQ(value.text, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(uuid_IsEmpty(&value), 1);

  uint8_t bytes[16];
  for (int i = 0; i < 16; i++)
    bytes[i] = (uint8_t)(0xF0 + i);
  uuid_SetData(&value, bytes, 2);
  EXPECT_STREQ(value.text, "f0f10000-0000-0000-0000-000000000000");
  EXPECT_EQ(uuid_IsEmpty(&value), 0);
  uuid_SetData(&value, bytes, 40);
  EXPECT_STREQ(value.text, "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");

  uuid copy;
  uuid_Copy(&copy, &value);
  EXPECT_STREQ(copy.text, value.text);
  uint8_t out[16];
  uuid_Export(out, &copy);
  EXPECT_EQ(0, memcmp(out, bytes, 16));
  EXPECT_EQ(uuid_GetData(&copy), copy.data);

  uuid_GetData(&copy)[0] = 0x00;
  uuid_Update(&copy);
  EXPECT_STREQ(copy.text, "00f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_LT(uuid_Compare(&copy, &value), 0);
  EXPECT_GT(uuid_Compare(&value, &copy), 0);

  char plain[33];
  EXPECT_EQ(uuid_ToStringEx(bytes, plain), 0);
  EXPECT_STREQ(plain, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}
