#include "Libs/hex.h"
#include "Libs/sha256.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <tomcrypt.h>

#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

std::string Sha256Hex(const void* bytes, size_t count)
{
  sha256_hash_context context;
  uint8_t digest[32];
  sha256_hash_init(&context);
  sha256_hash_update(&context, bytes, count);
  sha256_hash_final(&context, digest);
  return hex_toString(digest, sizeof(digest));
}

std::string Sha256Hex(const std::string& text)
{
  return Sha256Hex(text.data(), text.size());
}

} // namespace

TEST(SHA256, Fips180Vectors)
{
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 56 bytes: the length no longer fits behind the 0x80 and needs a block of its own.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                      "mnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");

  sha256_hash_context context;
  sha256_hash_init(&context);
  std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; i++)
    sha256_hash_update(&context, thousand.data(), thousand.size());
  uint8_t digest[32];
  sha256_hash_final(&context, digest);
  EXPECT_STREQ(hex_toString(digest, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SHA256, PaddingBoundariesAndSplitFeedsMatchTomcrypt)
{
  std::mt19937 generator(99);
  std::vector<uint8_t> data(1200);
  for (auto& b : data)
    b = (uint8_t)generator();
  for (size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1200})
  {
    hash_state reference;
    uint8_t want[32];
    sha256_init(&reference);
    sha256_process(&reference, data.data(), (unsigned long)length);
    sha256_done(&reference, want);
    std::string wantHex = hex_toString(want, 32);
    EXPECT_EQ(Sha256Hex(data.data(), length), wantHex) << length;

    sha256_hash_context context;
    sha256_hash_init(&context);
    size_t offset = 0;
    for (size_t piece = 1; offset < length; piece = piece * 5 % 67 + 1)
    {
      size_t take = std::min(piece, length - offset);
      sha256_hash_update(&context, data.data() + offset, take);
      offset += take;
    }
    uint8_t got[32];
    sha256_hash_final(&context, got);
    EXPECT_EQ(std::string(hex_toString(got, 32)), wantHex) << "pieces " << length;
  }
}

class SHA256FileTest : public TempDirTest
{
};

TEST_F(SHA256FileTest, HashesAFileIncludingAReadOnlyOne)
{
  uint8_t digest[32];
  EXPECT_EQ(sha256_hash_file(PathOf("missing").c_str(), digest), -1);

  std::string content(200, 'x');
  content += "abc";
  WriteFileText("member.bin", content);
  ASSERT_EQ(chmod(PathOf("member.bin").c_str(), 0444), 0);
  ASSERT_EQ(sha256_hash_file(PathOf("member.bin").c_str(), digest), 0);
  EXPECT_EQ(std::string(hex_toString(digest, 32)), Sha256Hex(content));

  WriteFileText("empty.bin", "");
  ASSERT_EQ(sha256_hash_file(PathOf("empty.bin").c_str(), digest), 0);
  EXPECT_STREQ(hex_toString(digest, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
