#include "Libs/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

TEST(Base64, Length)
{
  struct
  {
    size_t count;
    size_t want;
  } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 12}, {300, 400}};
  for (const auto& c : cases)
    EXPECT_EQ(base64_length(c.count), c.want) << c.count;
}

TEST(Base64, EncodesRfc4648Vectors)
{
  struct
  {
    const char* input;
    const char* want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"a", "YQ=="}};
  for (const auto& c : cases)
  {
    char out[16];
    EXPECT_EQ(base64_encode_w((const uint8_t*)c.input, strlen(c.input), out), (int32_t)strlen(c.want));
    EXPECT_STREQ(out, c.want);
  }
  const uint8_t high[] = {0xFB, 0xFF, 0xBF};
  char out[8];
  base64_encode_w(high, 3, out);
  EXPECT_STREQ(out, "+/+/");
}

TEST(Base64, EncodeNeedsRoomForTheTerminator)
{
  char out[8];
  memset(out, '#', sizeof(out));
  EXPECT_EQ(base64_encode_s((const uint8_t*)"a", 1, out, 4), -1);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(base64_encode_s((const uint8_t*)"a", 1, out, 5), 4);
  EXPECT_STREQ(out, "YQ==");
  EXPECT_EQ(base64_encode_s((const uint8_t*)"", 0, out, 1), 0);
  EXPECT_EQ(base64_encode_s((const uint8_t*)"abc", 3, out, -1), 4);
}

TEST(Base64, DecodeStopsAtPadOrAnythingOutsideTheAlphabet)
{
  struct
  {
    const char* text;
    std::string want;
  } cases[] = {
    {"YWJj", "abc"},  {"YQ==", "a"},       {"YW Jj", "a"},  {"Zm8=", "fo"},   {"Zm9vYmFy", "foobar"},
    {"Zm9vY", "foo"}, {"Zm9vYmE", "fooba"}, {"", ""},        {"!YWJj", ""},    {"YWJj\nYWJj", "abc"},
  };
  for (const auto& c : cases)
  {
    uint8_t out[16];
    int32_t n = base64_decode_w(c.text, strlen(c.text), out);
    ASSERT_GE(n, 0) << c.text;
    EXPECT_EQ(std::string((const char*)out, n), c.want) << c.text;
  }
  uint8_t out[4];
  EXPECT_EQ(base64_decode_w("YWJjZGVm", 4, out), 3); // the length ends it
}

TEST(Base64, DecodeNeverWritesPastTheCapacity)
{
  uint8_t out[8];
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(base64_decode_s("Zm9vYmFy", 8, out, 5), -1);
  EXPECT_EQ(out[5], 0xEE);
  EXPECT_EQ(base64_decode_s("Zm9vYmE=", 8, out, 5), 5);
  EXPECT_EQ(base64_decode_s("Zm9vYmE=", 8, out, 4), -1);
  EXPECT_EQ(out[4], 'a');
  EXPECT_EQ(base64_decode_s("Zm9vYmFy", 8, out, 6), 6);
}

TEST(Base64, RoundTripsRandomBytes)
{
  std::mt19937 generator(5);
  for (size_t n = 0; n < 70; n++)
  {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
      b = (uint8_t)generator();
    std::vector<char> text(base64_length(n) + 1);
    ASSERT_EQ(base64_encode_s(bytes.data(), n, text.data(), (int32_t)text.size()), (int32_t)base64_length(n));
    std::vector<uint8_t> back(n + 1);
    ASSERT_EQ(base64_decode_s(text.data(), strlen(text.data()), back.data(), (int32_t)n + 1), (int32_t)n);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
  }
}

TEST(Base64, AlphabetHelpers)
{
  for (int i = 0; i < 64; i++)
  {
    EXPECT_EQ(base64_findChar(global_base64_chars[i]), i);
    EXPECT_EQ(base64_is_base64(global_base64_chars[i]), 1);
  }
  for (char c : std::string("=-._ \n\x80"))
  {
    EXPECT_EQ(base64_is_base64(c), 0);
    EXPECT_EQ(base64_findChar(c), 0);
  }
}

TEST(Base64, UrlEscapeBothWaysAndInPlace)
{
  char out[16];
  EXPECT_EQ(base64_escape_url(out, "a+b/c="), out);
  EXPECT_STREQ(out, "a-b.c_");
  char same[] = "a+b/c=";
  base64_escape_url(same, same);
  EXPECT_STREQ(same, "a-b.c_");
  base64_unescape_url(same, same);
  EXPECT_STREQ(same, "a+b/c=");
}
