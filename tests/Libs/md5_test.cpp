/*
 * Checks the MD5 functions against known digests, against LibTomCrypt on the same pseudo-random
 * data, and on small files. The streaming calls run in the order init, update, final, with the
 * data fed whole and in pieces. The string helpers return the shared g_StringBuffer, while the
 * file helpers treat a file that cannot be read as a digest of sixteen zeros.
 */
#include "Libs/hex.h"
#include "Libs/md5.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <tomcrypt.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Returning std::string copies the digest out of the shared buffer before the next call overwrites
// it.
std::string Md5Hex(const void* bytes, size_t count)
{
  return MD5_HashToString(bytes, count);
}

std::string Md5Hex(const std::string& text)
{
  return Md5Hex(text.data(), text.size());
}

} // namespace

TEST(MD5, Rfc1321TestSuite)
{
  struct
  {
    const char* input;
    const char* digest;
  } cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input;
  // A null pointer is accepted when the count is zero and gives the digest of empty input.
  EXPECT_EQ(Md5Hex(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, PaddingBoundariesAndSplitFeedsMatchTomcrypt)
{
  // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
  std::mt19937 generator(1234);
  std::vector<uint8_t> data(1200);
  for (auto& b : data)
    b = (uint8_t)generator();
  // Lengths around each padding boundary, plus a few long ones, fed whole and in uneven pieces.
  std::vector<size_t> lengths = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1200};
  // Padding needs one marker byte and an 8-byte length: 55 + 1 + 8 fills one 64-byte block, while
  // 56 spills into a second. 119 and 120 do the same one block later.
  for (size_t length : lengths)
  {
    hash_state reference;
    uint8_t want[16];
    md5_init(&reference);
    md5_process(&reference, data.data(), (unsigned long)length);
    md5_done(&reference, want);

    MD5_Context context;
    uint8_t got[16];
    MD5_Init(&context);
    MD5_Update(&context, data.data(), length);
    MD5_Final(got, &context);
    EXPECT_EQ(0, memcmp(got, want, 16)) << length;

    MD5_Init(&context);
    size_t offset = 0;
    // Piece sizes run 1, 4, 13, 40, 50, 9 and so on. The remainder plus one stays between 1 and
    // 71, so the offset moves forward on each turn.
    for (size_t piece = 1; offset < length; piece = piece * 3 % 71 + 1)
    {
      size_t take = std::min(piece, length - offset);
      MD5_Update(&context, data.data() + offset, take);
      offset += take;
    }
    MD5_Final(got, &context);
    EXPECT_EQ(0, memcmp(got, want, 16)) << "pieces " << length;
  }
}

TEST(MD5, FinalClearsTheContext)
{
  MD5_Context context;
  uint8_t digest[16];
  MD5_Init(&context);
  MD5_Update(&context, "secret", 6);
  MD5_Final(digest, &context);
  MD5_Context zero;
  // memset also zeroes padding bytes, which the memcmp over the whole struct compares.
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, memcmp(&context, &zero, sizeof(context)));
}

TEST(MD5, HashToStringUsesTheSharedBuffer)
{
  char* text = MD5_HashToString("abc", 3);
  EXPECT_EQ(text, g_StringBuffer);
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");
}

class MD5FileTest : public TempDirTest
{
};

TEST_F(MD5FileTest, FilesThatCannotBeHashedCountAsZeroDigest)
{
  const uint8_t zero[16] = {};
  // 255 keeps a missing file apart from a match (1) and a mismatch (0), even when the expected
  // digest is all zeros.
  EXPECT_EQ(MD5_ValidateFile("missing.bin", zero), 255);
  EXPECT_STREQ(MD5_HashFileToString("missing.bin"), "00000000000000000000000000000000");
  // Both sides count as the zero digest, so a result of 0 does not show that either file exists.
  EXPECT_EQ(MD5_CompareFiles("missing.bin", "also-missing.bin"), 0);
}

TEST_F(MD5FileTest, ValidatesAndComparesRealFiles)
{
  WriteFileText("a.txt", "abc");
  WriteFileText("b.txt", "abc");
  WriteFileText("c.txt", "abd");
  uint8_t expected[16];
  ASSERT_EQ(hex_parse("900150983cd24fb0d6963f7d28e17f72", 32, expected, 16), 16);
  EXPECT_EQ(MD5_ValidateFile("a.txt", expected), 1);
  EXPECT_EQ(MD5_ValidateFile("c.txt", expected), 0);
  EXPECT_STREQ(MD5_HashFileToString("a.txt"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5_CompareFiles("a.txt", "b.txt"), 0);
  EXPECT_NE(MD5_CompareFiles("a.txt", "c.txt"), 0);
  EXPECT_NE(MD5_CompareFiles("a.txt", "missing.bin"), 0);
}
