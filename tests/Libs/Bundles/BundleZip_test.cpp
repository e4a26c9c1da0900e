// The archive reader on archives a tool wrote and on damaged or crafted ones: each damage has its
// code, and no member is handed out whose bytes are not the ones the archive recorded.
#include "Libs/Bundles/BundleZip.h"
#include "Libs/WAllocator.h"
#include "tests/Libs/Bundles/BundleMaker.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

using namespace bundlemaker;

namespace
{

class BundleZipTest : public TempDirTest
{
protected:
  int32_t Open(const std::string& bytes)
  {
    BundleZip_Close(&m_Zip);
    WriteFile(PathOf("a.zip"), bytes);
    return BundleZip_Open(&m_Zip, PathOf("a.zip").c_str());
  }
  int32_t Extract(const char* name, std::string* out)
  {
    int32_t index = BundleZip_Find(&m_Zip, name, 0);
    if (index < 0)
      return 99;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    int32_t rc = BundleZip_Extract(&m_Zip, (uint32_t)index, &bytes, &size);
    if (rc == 0)
      out->assign((const char*)bytes, size);
    WAllocator_Free(bytes);
    return rc;
  }
  void TearDown() override
  {
    BundleZip_Close(&m_Zip);
    TempDirTest::TearDown();
  }
  BundleZip m_Zip{};
};

} // namespace

TEST_F(BundleZipTest, StoredAndDeflatedMembersComeBackAsWrittenAndNamesAreLookedUp)
{
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = (char)(i % 7 == 0 ? i & 0xFF : 'a');
  ASSERT_EQ(Open(Zip({{"dir/", ""}, {"Manifest.JSON", "{}", false}, {"dir/big.bin", big}, {"empty", "", true}})), 0);
  ASSERT_EQ(m_Zip.count, 4u);
  EXPECT_TRUE(m_Zip.entries[0].isDirectory);
  EXPECT_EQ(BundleZip_Find(&m_Zip, "manifest.json", 1), 1);
  EXPECT_EQ(BundleZip_Find(&m_Zip, "manifest.json", 0), -1);
  EXPECT_EQ(BundleZip_Find(&m_Zip, "big.bin", 1), -1); // names are whole paths
  std::string out;
  EXPECT_EQ(Extract("dir/big.bin", &out), 0);
  EXPECT_EQ(out, big);
  EXPECT_EQ(Extract("Manifest.JSON", &out), 0);
  EXPECT_EQ(out, "{}");
  EXPECT_EQ(Extract("empty", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Extract("dir/", &out), -2);
}

TEST_F(BundleZipTest, DamagedArchivesAndMembersHaveTheirCodes)
{
  const std::string good = Zip({{"m", "abcd", false}});
  EXPECT_EQ(Open(""), -3);
  EXPECT_EQ(Open("PK\x05\x06 short"), -3);
  EXPECT_EQ(Open(good.substr(0, good.size() - 1)), -3);
  // The central directory said to lie past the end of the file.
  std::string past = good;
  past[past.size() - 6] = (char)0x7F;
  EXPECT_EQ(Open(past), -4);

  std::string out;
  // One member "m": its central record (46 bytes and the name) sits before the 22-byte end record.
  std::string crc = good;
  crc[crc.size() - 22 - 47 + 16] ^= 1; // the central record's CRC
  ASSERT_EQ(Open(crc), 0);
  EXPECT_EQ(Extract("m", &out), -6);

  std::string deflated = Zip({{"m", std::string(5000, 'x'), true}});
  std::string corrupt = deflated;
  corrupt[30 + 1 + 2] ^= 0x55; // inside the deflate stream, behind the local header and the name
  ASSERT_EQ(Open(corrupt), 0);
  EXPECT_NE(Extract("m", &out), 0);

  // A member that claims more than a bundle may carry is not inflated at all.
  std::string huge = deflated;
  size_t central = huge.size() - 22 - 47;
  huge[central + 24 + 3] = 0x7F;
  ASSERT_EQ(Open(huge), 0);
  EXPECT_EQ(Extract("m", &out), -3);

  std::string local = good;
  local[0] = 'X';
  ASSERT_EQ(Open(local), 0);
  EXPECT_EQ(Extract("m", &out), -4);
}
