#include "Libs/Encryption/ComPublicKey.h"

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/crc.h"
#include "Libs/md5.h"
#include "Libs/FilesLogCapture.h"
#include "KeyRecordBytes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

const char s_Id[] = "11111111-2222-4333-8444-555555555555";
const char s_OtherId[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Key generation is slow under the sanitizers and qemu: make each key once per process.
ComPrivateKey* SharedKey(int which)
{
  static ComPrivateKey* s_Keys[2] = {nullptr, nullptr};
  if (s_Keys[which] == nullptr)
  {
    EXPECT_EQ(ComPrivateKey_InitializePtr(nullptr, &s_Keys[which]), 0);
    EXPECT_EQ(ComPrivateKey_Generate(s_Keys[which], ComKey_Size_1024, which == 0 ? s_Id : s_OtherId), 0);
  }
  return s_Keys[which];
}

class ComPublicKeyTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    ASSERT_EQ(ComPublicKey_Initialize(&m_Key, nullptr), 0);
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(SharedKey(0), &m_Key), 0);
  }
  void TearDown() override
  {
    ComPublicKey_Dispose(&m_Key);
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  std::vector<uint8_t> Bytes(ComPublicKey* key) { return KeyRecord_Bytes(ComPublicKey_ToBytes, key, 2048); }
  static void Reseal(std::vector<uint8_t>& bytes) { KeyRecord_Reseal(bytes, ComPublicKey_CrcStart); }
  void WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes)
  {
    WriteFileText(name, std::string(bytes.begin(), bytes.end()));
  }
  std::string DefaultFile() const { return std::string("certs/") + s_Id + ".public"; }

  ComPublicKey m_Key;
};

TEST_F(ComPublicKeyTest, UnsignedRecordRoundTrips)
{
  ASSERT_EQ(ComPublicKey_SetMail(&m_Key, "a@b"), 0);
  m_Key.expires = 0x0102030405060708ull;
  std::vector<uint8_t> bytes = Bytes(&m_Key);
  uint32_t d = m_Key.derLength;
  ASSERT_GT(d, 100u);
  EXPECT_EQ(ComPublicKey_GetBytesSize(&m_Key), 31 + 3 + d);
  ASSERT_EQ(bytes.size(), 31 + 3 + d + 5);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ((bytes[1] << 8) | bytes[2], (int)(31 + 3 + d));
  EXPECT_EQ(bytes[20 + 3], 0x01); // expires, most significant byte first

  ComPublicKey parsed;
  ASSERT_EQ(ComPublicKey_Initialize(&parsed, nullptr), 0);
  uint32_t size = (uint32_t)bytes.size() + 10; // trailing bytes are not consumed
  std::vector<uint8_t> padded = bytes;
  padded.resize(size, 0xAA);
  ASSERT_EQ(ComPublicKey_FromBytes(&parsed, padded.data(), &size), (int32_t)bytes.size());
  EXPECT_EQ(size, bytes.size());
  EXPECT_STREQ(parsed.id.text, s_Id);
  EXPECT_STREQ(parsed.mail, "a@b");
  EXPECT_EQ(parsed.expires, 0x0102030405060708ull);
  EXPECT_EQ(parsed.keySize, (uint32_t)ComKey_Size_1024);
  EXPECT_EQ(parsed.isSigned, 0);
  EXPECT_EQ(Bytes(&parsed), bytes);
  ComPublicKey_Dispose(&parsed);
}

TEST_F(ComPublicKeyTest, AnyFlippedBodyByteIsRefusedAndChangesNothing)
{
  std::vector<uint8_t> good = Bytes(&m_Key);
  ComPublicKey target;
  ASSERT_EQ(ComPublicKey_Initialize(&target, nullptr), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(SharedKey(1), &target), 0);
  std::vector<uint8_t> before = Bytes(&target);
  for (size_t i = 3; i + 2 < good.size(); i++)
  {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x01;
    uint32_t size = (uint32_t)bad.size();
    ASSERT_EQ(ComPublicKey_FromBytes(&target, bad.data(), &size), -4) << i;
  }
  EXPECT_EQ(Bytes(&target), before);
  EXPECT_STREQ(target.id.text, s_OtherId);

  std::vector<uint8_t> bad = good;
  bad[40] ^= 0x80;
  WriteBytes("bad.public", bad);
  EXPECT_EQ(ComPublicKey_LoadFromFile(&target, "bad.public"), -5);
  EXPECT_FALSE(std::filesystem::exists(PathOf("bad.public")));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ComPublicKey_FromBytes: -4"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "File removed: bad.public"));
  ComPublicKey_Dispose(&target);
}

TEST_F(ComPublicKeyTest, MalformedRecordsGetTheirCodes)
{
  std::vector<uint8_t> good = Bytes(&m_Key); // mail empty: the key size sits at 28
  size_t derAt = 32;
  size_t signAt = derAt + m_Key.derLength;
  auto with = [&](size_t at, std::vector<uint8_t> patch, bool reseal) {
    std::vector<uint8_t> b = good;
    for (size_t i = 0; i < patch.size(); i++)
      b[at + i] = patch[i];
    if (reseal)
      Reseal(b);
    return b;
  };
  struct
  {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t want;
  } cases[] = {
    {"four bytes", std::vector<uint8_t>(good.begin(), good.begin() + 4), -1},
    {"version 3", with(0, {3}, false), -2},
    {"version 0", with(0, {0}, false), -2},
    {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), -3},
    {"key 512 bits", with(28, {0x02, 0x00}, true), -5},
    {"key 0 bits", with(28, {0x00, 0x00}, true), -5},
    {"DER length past the body", with(30, {0x7F, 0xFF}, true), -3},
    {"DER garbage", with(derAt, {0x04, 0x00, 0x00}, true), -7},
    {"signature 512 bits", with(signAt, {0x02, 0x00}, true), -8},
    {"signed but no signature bytes", with(signAt, {0x04, 0x00}, true), -3},
    {"a byte after the signature size", KeyRecord_Insert(good, good.size() - 2, {0x00}, ComPublicKey_CrcStart), -9},
    {"a byte after the DER", [&] {
       std::vector<uint8_t> b = KeyRecord_Insert(good, signAt, {0x00}, ComPublicKey_CrcStart);
       uint16_t d = (uint16_t)(m_Key.derLength + 1);
       b[30] = (uint8_t)(d >> 8);
       b[31] = (uint8_t)d;
       Reseal(b);
       return b;
     }(),
     -9},
  };
  for (auto& c : cases)
  {
    ComPublicKey parsed;
    ASSERT_EQ(ComPublicKey_Initialize(&parsed, nullptr), 0);
    uint32_t size = (uint32_t)c.bytes.size();
    EXPECT_EQ(ComPublicKey_FromBytes(&parsed, c.bytes.data(), &size), c.want) << c.what;
    EXPECT_EQ(ComPublicKey_IsValid(&parsed), 0) << c.what;
    ComPublicKey_Dispose(&parsed);
  }
}

TEST_F(ComPublicKeyTest, VersionOneAndOverlongMailAreRead)
{
  std::vector<uint8_t> v2 = Bytes(&m_Key); // empty mail: byte 19 is the mail length 0
  std::vector<uint8_t> v1 = KeyRecord_ToVersionOne(v2, ComPublicKey_CrcStart);
  ComPublicKey parsed;
  ASSERT_EQ(ComPublicKey_Initialize(&parsed, nullptr), 0);
  ComPublicKey_SetMail(&parsed, "old@mail");
  uint32_t size = (uint32_t)v1.size();
  ASSERT_EQ(ComPublicKey_FromBytes(&parsed, v1.data(), &size), (int32_t)v1.size());
  EXPECT_STREQ(parsed.mail, "");
  EXPECT_EQ(Bytes(&parsed), v2); // written again as version 2

  std::vector<uint8_t> longMail(v2.begin(), v2.begin() + 19);
  longMail.push_back(65);
  longMail.insert(longMail.end(), 65, 'm');
  longMail.insert(longMail.end(), v2.begin() + 20, v2.end());
  uint16_t body = (uint16_t)(((v2[1] << 8) | v2[2]) + 65);
  longMail[1] = (uint8_t)(body >> 8);
  longMail[2] = (uint8_t)body;
  Reseal(longMail);
  size = (uint32_t)longMail.size();
  ASSERT_EQ(ComPublicKey_FromBytes(&parsed, longMail.data(), &size), (int32_t)longMail.size());
  EXPECT_STREQ(parsed.mail, "");
  EXPECT_TRUE(ComPublicKey_IsValid(&parsed));
  ComPublicKey_Dispose(&parsed);
}

TEST_F(ComPublicKeyTest, SetMailRefusesMoreThan64Characters)
{
  ASSERT_EQ(ComPublicKey_SetMail(&m_Key, std::string(64, 'x').c_str()), 0);
  EXPECT_EQ(ComPublicKey_SetMail(&m_Key, std::string(65, 'y').c_str()), -1);
  EXPECT_EQ(std::string(m_Key.mail), std::string(64, 'x'));
}

TEST_F(ComPublicKeyTest, SelfSignedRecordLoadsVerified)
{
  ComKey* signer = ComPrivateKey_SoftUnlock(SharedKey(0));
  ASSERT_NE(signer, nullptr);
  ASSERT_EQ(ComPublicKey_Sign(&m_Key, 1700000000000ull, &m_Key.id, signer), 0);
  EXPECT_EQ(m_Key.isSelfSigned, 1);
  EXPECT_EQ(ComPublicKey_GetBytesSize(&m_Key), 47 + (uint32_t)m_Key.derLength + 128);
  ASSERT_EQ(ComPublicKey_Save(&m_Key), 0);
  EXPECT_FALSE(std::filesystem::exists(PathOf(DefaultFile() + ".tmp")));

  ComPublicKey* loaded = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(s_Id, &loaded), 1);
  EXPECT_EQ(loaded->isSigned, 1);
  EXPECT_EQ(loaded->isVerified, 1);
  EXPECT_EQ(loaded->isSelfSigned, 1);
  EXPECT_EQ(loaded->expires, 1700000000000ull);

  // The mail is not signed; the expiry is.
  ComPublicKey_SetMail(loaded, "new@mail");
  EXPECT_EQ(ComPublicKey_Verify(loaded, ComPublicKey_GetKey(loaded)), 0);
  loaded->expires++;
  EXPECT_EQ(ComPublicKey_Verify(loaded, ComPublicKey_GetKey(loaded)), -6);
  EXPECT_EQ(loaded->isVerified, 0);
  ComPublicKey_DisposePtr(&loaded);
  EXPECT_EQ(loaded, nullptr);
}

TEST_F(ComPublicKeyTest, KeySignedByAnotherIsVerifiedOnlyWithTheSignersKey)
{
  ComPublicKey signerPublic;
  ASSERT_EQ(ComPublicKey_Initialize(&signerPublic, nullptr), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(SharedKey(1), &signerPublic), 0);
  ComKey* signer = ComPrivateKey_SoftUnlock(SharedKey(1));
  ASSERT_EQ(ComPublicKey_Sign(&m_Key, 42, &signerPublic.id, signer), 0);
  EXPECT_EQ(m_Key.isSelfSigned, 0);
  ASSERT_EQ(ComPublicKey_Save(&m_Key), 0);

  ComPublicKey loaded;
  ASSERT_EQ(ComPublicKey_Initialize(&loaded, s_Id), 1);
  EXPECT_EQ(loaded.isSigned, 1);
  EXPECT_EQ(loaded.isVerified, 0);
  EXPECT_EQ(loaded.isSelfSigned, 0);
  EXPECT_EQ(ComPublicKey_Verify(&loaded, ComPublicKey_GetKey(&loaded)), -6);
  EXPECT_EQ(ComPublicKey_Verify(&loaded, ComPublicKey_GetKey(&signerPublic)), 0);
  EXPECT_EQ(loaded.isVerified, 1);
  ComPublicKey unsignedKey;
  ComPublicKey_Initialize(&unsignedKey, nullptr);
  ComPrivateKey_ExportPublicKey(SharedKey(1), &unsignedKey);
  EXPECT_EQ(ComPublicKey_Verify(&unsignedKey, ComPublicKey_GetKey(&signerPublic)), -5);
  ComPublicKey_Dispose(&unsignedKey);
  ComPublicKey_Dispose(&loaded);
  ComPublicKey_Dispose(&signerPublic);
}

TEST_F(ComPublicKeyTest, InitializeTellsLoadedFromEmpty)
{
  ComPublicKey* key = nullptr;
  EXPECT_EQ(ComPublicKey_InitializePtr(s_Id, &key), 0);
  EXPECT_EQ(ComPublicKey_IsValid(key), 0);
  ComPublicKey_DisposePtr(&key);
  EXPECT_EQ(ComPublicKey_InitializePtr("not-a-uuid", &key), -2);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "uuid_Parse failed for id: \"not-a-uuid\""));

  ASSERT_EQ(ComPublicKey_Save(&m_Key), 0);
  ASSERT_EQ(ComPublicKey_InitializePtr(s_Id, &key), 1);
  EXPECT_EQ(Bytes(key), Bytes(&m_Key));
  ComPublicKey_DisposePtr(&key);
}

TEST_F(ComPublicKeyTest, EmptyFileIsRemovedAndLongFileReadToItsLimit)
{
  std::filesystem::create_directory(PathOf("certs"));
  WriteFileText(DefaultFile(), "");
  ComPublicKey key;
  ASSERT_EQ(ComPublicKey_Initialize(&key, s_Id), 0);
  EXPECT_FALSE(std::filesystem::exists(PathOf(DefaultFile())));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "File size is 0, deleting file!"));

  std::vector<uint8_t> bytes = Bytes(&m_Key);
  bytes.resize(4097, 0x55);
  WriteBytes(DefaultFile(), bytes);
  EXPECT_EQ(ComPublicKey_Load(&key), 0);
  EXPECT_TRUE(ComPublicKey_IsValid(&key));
  // A record that only ends after the first 4096 bytes is not read.
  std::vector<uint8_t> big(4200, 0);
  big[0] = 2;
  big[1] = 0x10;
  big[2] = 0x30; // body 4144
  WriteBytes(DefaultFile(), big);
  EXPECT_EQ(ComPublicKey_Load(&key), -5);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ComPublicKey_FromBytes: -3"));
  EXPECT_TRUE(ComPublicKey_IsValid(&key)); // the failed load changed nothing
  ComPublicKey_Dispose(&key);
}

TEST_F(ComPublicKeyTest, BufferFormsAppendAndConsumeExactlyOneRecord)
{
  Buffer buffer;
  ASSERT_EQ(Buffer_Allocate(&buffer, 16, 1), 0);
  uint32_t size = 0;
  ASSERT_EQ(ComPublicKey_ToBuffer(&m_Key, &buffer, &size), 0);
  ASSERT_EQ(ComPublicKey_ToBuffer(&m_Key, &buffer, nullptr), 0);
  EXPECT_EQ(buffer.length, 2 * size);
  ComPublicKey copy;
  ComPublicKey_Initialize(&copy, nullptr);
  ASSERT_EQ(ComPublicKey_FromBuffer(&copy, &buffer), 0);
  EXPECT_EQ(buffer.unread, size);
  ASSERT_EQ(ComPublicKey_FromBuffer(&copy, &buffer), 0);
  EXPECT_EQ(buffer.unread, 0u);
  EXPECT_EQ(ComPublicKey_FromBuffer(&copy, &buffer), -1);
  Buffer_Free(&buffer);

  uint8_t small[64];
  Buffer fixed;
  Buffer_Set(&fixed, small, sizeof small);
  EXPECT_EQ(ComPublicKey_ToBuffer(&m_Key, &fixed, nullptr), -3);
  EXPECT_EQ(fixed.length, 0u);
  ComPublicKey empty;
  ComPublicKey_Initialize(&empty, nullptr);
  EXPECT_EQ(ComPublicKey_ToBuffer(&empty, &fixed, nullptr), -1);

  ComPublicKey_SetMail(&m_Key, "copy@me");
  ASSERT_EQ(ComPublicKey_Copy(&empty, &m_Key), 0);
  EXPECT_EQ(Bytes(&empty), Bytes(&m_Key));
  ComPublicKey_Dispose(&empty);
  ComPublicKey_Dispose(&copy);
}

TEST_F(ComPublicKeyTest, PathsComeOnlyFromUuids)
{
  EXPECT_STREQ(ComPublicKey_GetPath(s_Id), DefaultFile().c_str());
  EXPECT_EQ(ComPublicKey_GetPath("../../etc/passwd"), nullptr);
  EXPECT_EQ(ComPublicKey_GetPath(nullptr), nullptr);
  uuid master;
  EXPECT_EQ(ComPublicKey_GetMasterUUID(&master), 1);
  EXPECT_TRUE(uuid_IsEmpty(&master));
}

TEST_F(ComPublicKeyTest, HashesAndMailLookup)
{
  ComPublicKey_SetMail(&m_Key, "owner@example.com");
  ASSERT_EQ(ComPublicKey_Save(&m_Key), 0);
  ComPublicKey other;
  ComPublicKey_Initialize(&other, nullptr);
  ComPrivateKey_ExportPublicKey(SharedKey(1), &other);
  ComPublicKey_SetMail(&other, "other@example.com");
  ASSERT_EQ(ComPublicKey_Save(&other), 0);
  WriteFileText("certs/garbage.public", "not a key");

  uint8_t hash[16];
  ASSERT_EQ(ComPublicKey_GetHash(&m_Key, hash), 0);
  std::vector<uint8_t> bytes = Bytes(&m_Key);
  uint8_t expected[16];
  MD5_Context context;
  MD5_Init(&context);
  MD5_Update(&context, bytes.data(), bytes.size());
  MD5_Final(expected, &context);
  EXPECT_EQ(memcmp(hash, expected, 16), 0);
  EXPECT_EQ(ComPublicKey_ValidateHashFromFile(s_Id, hash), 0);
  EXPECT_EQ(ComPublicKey_ValidateHashFromFile(s_OtherId, hash), -1);

  uuid found;
  ASSERT_EQ(ComPublicKey_MailToID("other@example.com", &found), 0);
  EXPECT_STREQ(found.text, s_OtherId);
  EXPECT_EQ(ComPublicKey_MailToID("nobody@example.com", &found), 1);
  EXPECT_TRUE(std::filesystem::exists(PathOf("certs/garbage.public"))); // a search removes nothing
  ComPublicKey_Dispose(&other);
}

TEST_F(ComPublicKeyTest, PrintfLogsTheRecord)
{
  ComPublicKey_SetMail(&m_Key, "p@q");
  ComPublicKey_Printf(nullptr, &m_Key);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "--------------ComPublicKey--------------"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, std::string("id: ") + s_Id));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "keySize: 1024bits"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "isSigned: False"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "expires: 1970-01-01"));
}

} // namespace
