/*
 * Tests the ComPrivateKey record: its byte form, the locking of its DER under a wrap key or a
 * passphrase, and its file under certs/. A key is generated once per process; its serialised
 * record is copied, marked as Unlocked, and parsed into m_Key for each test, which then locks,
 * saves, loads or damages it. The record ends in a checksum, so a test that alters bytes must
 * reseal them, or the checksum error would hide the error it is after. The tests also read the
 * captured log, both for expected messages and for secrets that must not appear there.
 */
#include "Libs/Encryption/ComPrivateKey.h"

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/crc.h"
#include "Libs/wrap_key.h"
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

const char s_Id[] = "22222222-3333-4444-8555-666666666666";

// Generation is slow under the sanitizers and qemu: one fresh 1024-bit key per process, as the
// record bytes Generate leaves it in (lock type None, which a parser refuses).
const std::vector<uint8_t>& GeneratedRecord()
{
  // Filled by the first caller and returned by reference afterwards. Tests that alter bytes must
  // work on a copy, as PlainRecord does, or they would change the key for later tests in the
  // process.
  static std::vector<uint8_t> s_Bytes;
  if (s_Bytes.empty())
  {
    ComPrivateKey key;
    // EXPECT is used because the fatal ASSERT forms can only stand in a function that returns
    // void.
    EXPECT_EQ(ComPrivateKey_Initialize(&key, nullptr), 0);
    EXPECT_EQ(ComPrivateKey_Generate(&key, ComKey_Size_1024, s_Id), 0);
    s_Bytes.resize(2048);
    // Goes in as the capacity and comes back as the record's length, to which the vector is then
    // cut.
    uint32_t size = (uint32_t)s_Bytes.size();
    EXPECT_GT(ComPrivateKey_ToBytes(&key, s_Bytes.data(), &size), 0);
    s_Bytes.resize(size);
    ComPrivateKey_Dispose(&key);
  }
  return s_Bytes;
}

// With an empty mail, the key's bit count follows at 21, the data length at 23 and the data at 25,
// both numbers with the high byte first. A mail of n characters moves them up by n.
const size_t s_LockAt = 20; // the lock type, after the empty mail

// The same key in the record that says its data is the plain DER (lock type Unlocked), handed to
// each test.
std::vector<uint8_t> PlainRecord()
{
  // Takes a copy, so the shared record keeps lock type None for the tests that need it.
  std::vector<uint8_t> bytes = GeneratedRecord();
  bytes[s_LockAt] = ComPrivateKey_Lock_Unlocked;
  KeyRecord_Reseal(bytes, ComPrivateKey_CrcStart);
  return bytes;
}

// Gives each test a temporary directory with a wrap key file for s_Id, a captured log, and m_Key
// holding the shared key unlocked.
class ComPrivateKeyTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    // Comes first, because the paths and files below lie in the directory it makes.
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    // The tests look for debug lines, which a higher level would filter out.
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    // Points the process-wide wrap key path at a file in the temporary directory that no test
    // writes, so a key installed on the machine cannot take part.
    ASSERT_EQ(wrap_key_SetGlobalPath(PathOf("etc-wrap.key").c_str()), 0);
    std::string key(WRAP_KEY_SIZE, '\0');
    for (size_t i = 0; i < key.size(); i++)
      key[i] = (char)(0x30 + i);
    // Kept so that a test can write the key file again with a wrong length.
    m_WrapKey = key;
    WriteFileText(std::string(s_Id) + ".key", key);
    ASSERT_EQ(ComPrivateKey_Initialize(&m_Key, nullptr), 0);
    std::vector<uint8_t> plain = PlainRecord();
    uint32_t size = (uint32_t)plain.size();
    ASSERT_GT(ComPrivateKey_FromBytes(&m_Key, plain.data(), &size), 0);
    ASSERT_EQ(ComPrivateKey_IsUnlocked(&m_Key), 1);
  }
  void TearDown() override
  {
    // Undoes SetUp in reverse. The wrap key path and the log capture are global to the process and
    // would otherwise reach into the next test; the directory goes last.
    ComPrivateKey_Dispose(&m_Key);
    wrap_key_SetGlobalPath(nullptr);
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  static std::vector<uint8_t> Bytes(ComPrivateKey* key) { return KeyRecord_Bytes(ComPrivateKey_ToBytes, key, 4096); }
  static void Reseal(std::vector<uint8_t>& bytes) { KeyRecord_Reseal(bytes, ComPrivateKey_CrcStart); }
  // Copies the stored data as it stands, which is the DER only while the key is not locked. Tests
  // that need the DER later must call this before Lock.
  std::vector<uint8_t> PlainDer() { return std::vector<uint8_t>(m_Key.data, m_Key.data + m_Key.dataLength); }
  std::string DefaultFile() const { return std::string("certs/") + s_Id + ".private"; }

  ComPrivateKey m_Key;
  std::string m_WrapKey;
};

TEST_F(ComPrivateKeyTest, GenerateGivesAnUnlockedPlainKey)
{
  ComPrivateKey key;
  ASSERT_EQ(ComPrivateKey_Initialize(&key, nullptr), 0);
  EXPECT_EQ(key.lockType, ComPrivateKey_Lock_None);
  // A size index past the table and a malformed id both give -1, while index 0, which names no
  // size, gives -3. The record must still hold no key after the three refusals.
  EXPECT_EQ(ComPrivateKey_Generate(&key, 3, nullptr), -1);
  EXPECT_EQ(ComPrivateKey_Generate(&key, 1, "bad id"), -1);
  EXPECT_EQ(ComPrivateKey_Generate(&key, 0, nullptr), -3);
  EXPECT_EQ(ComPrivateKey_IsValid(&key), 0);
  // The shared key came from Generate: its record is the plain DER, lock type None, id as given.
  const std::vector<uint8_t>& plain = GeneratedRecord();
  EXPECT_EQ(plain[s_LockAt], 0xFF);
  // The bit count is stored high byte first: 0x04, 0x00 is 1024.
  EXPECT_EQ((plain[21] << 8) | plain[22], 1024);
  EXPECT_STREQ(m_Key.id.text, s_Id);
  EXPECT_EQ(m_Key.data[0], 0x30); // DER SEQUENCE
  // This size counts the body alone: 22 bytes of fixed fields when the mail is empty, then the
  // data. The complete record is 5 bytes longer.
  EXPECT_EQ(ComPrivateKey_GetBytesSize(&m_Key), 22u + m_Key.dataLength);
  ComPrivateKey_Dispose(&key);
}

TEST_F(ComPrivateKeyTest, LockedKeySurvivesTheFileAndStillSigns)
{
  std::vector<uint8_t> der = PlainDer();
  ComPublicKey publicKey;
  ASSERT_EQ(ComPublicKey_Initialize(&publicKey, nullptr), 0);
  // Taken while the key is unlocked, so that the signature made after locking, saving and loading
  // can be checked against the key as it was at the start.
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&m_Key, &publicKey), 0);
  EXPECT_STREQ(publicKey.id.text, s_Id);

  ASSERT_EQ(ComPrivateKey_Lock(&m_Key), 0);
  EXPECT_EQ(ComPrivateKey_IsUnlocked(&m_Key), 0);
  // The DER's length depends on the key's numbers (leading zero bytes); the lock pads it with
  // PKCS#7 to the next whole block, always adding 1 to 16 bytes.
  const uint32_t lockedLength = (uint32_t)(der.size() / 16 + 1) * 16;
  // A DER of 610 bytes becomes (38 + 1) * 16 = 624. One of 608 bytes, already whole blocks, also
  // becomes 624, because the padding is never empty.
  EXPECT_EQ(m_Key.dataLength, lockedLength);
  ASSERT_EQ(ComPrivateKey_Save(&m_Key), 0);
  struct stat status;
  ASSERT_EQ(stat(PathOf(DefaultFile()).c_str(), &status), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(PathOf(DefaultFile() + ".tmp")));

  std::string file = ReadFileText(DefaultFile());
  EXPECT_EQ((uint8_t)file[20], 1); // locked
  // Looks for 32 bytes of the plain DER, most of them from the modulus, to show that the file
  // holds the encrypted form.
  EXPECT_EQ(file.find(std::string(der.begin() + 8, der.begin() + 40)), std::string::npos);
  // Fixed fields, encrypted data, 80 bytes that only a locked record has, and the 5 bytes outside
  // the body.
  EXPECT_EQ(file.size(), 22u + lockedLength + 80 + 5);

  ComPrivateKey* loaded = nullptr;
  // 1 means that a stored key was loaded. A bad file gives 0 with an empty record, and a refused
  // id gives a negative code with no record.
  ASSERT_EQ(ComPrivateKey_InitializePtr(s_Id, &loaded), 1);
  EXPECT_EQ(ComPrivateKey_IsUnlocked(loaded), 0);
  EXPECT_EQ(loaded->lockType, ComPrivateKey_Lock_AES_256_CBC);
  ComKey* key = ComPrivateKey_SoftUnlock(loaded);
  ASSERT_NE(key, nullptr);
  const uint8_t data[] = "signed by the device";
  uint8_t signature[256];
  uint32_t length = sizeof signature;
  ASSERT_EQ(ComKey_CreateSignature(key, data, sizeof data, signature, &length), 0);
  EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(&publicKey), data, sizeof data, signature, length), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, std::string("Private key ") + s_Id + " unlocked!"));

  // A soft unlock leaves the stored data locked: saving again writes the locked form.
  ASSERT_EQ(ComPrivateKey_Save(loaded), 0);
  // Equal bytes also show that Save did not lock again, since a new lock would draw another salt
  // and IV.
  EXPECT_EQ(ReadFileText(DefaultFile()), file);
  ComPrivateKey_DisposePtr(&loaded);
  ComPublicKey_Dispose(&publicKey);
}

// A locked record gives -1, whether it was locked in memory or loaded from a file, and a record
// without a key gives -2. Locking again would encrypt the ciphertext a second time.
TEST_F(ComPrivateKeyTest, LockingTwiceOrWithoutAKeyIsRefused)
{
  ASSERT_EQ(ComPrivateKey_Lock(&m_Key), 0);
  EXPECT_EQ(ComPrivateKey_Lock(&m_Key), -1);
  EXPECT_EQ(ComPrivateKey_LockWithPassphrase(&m_Key, "pw"), -1);
  ASSERT_EQ(ComPrivateKey_Save(&m_Key), 0);
  ComPrivateKey loaded;
  ASSERT_EQ(ComPrivateKey_Initialize(&loaded, s_Id), 1);
  EXPECT_EQ(ComPrivateKey_Lock(&loaded), -1);
  ComPrivateKey_Dispose(&loaded);

  ComPrivateKey empty;
  ComPrivateKey_Initialize(&empty, nullptr);
  EXPECT_EQ(ComPrivateKey_Lock(&empty), -2);
  EXPECT_EQ(ComPrivateKey_LockWithPassphrase(&empty, "pw"), -2);
  ComPrivateKey_Dispose(&empty);
}

// Both records hold the same DER and are locked with the same wrap key, so differences can only
// come from the random salt and IV.
TEST_F(ComPrivateKeyTest, EachLockDrawsFreshSaltAndIV)
{
  ComPrivateKey twin;
  ComPrivateKey_Initialize(&twin, nullptr);
  uint32_t size = (uint32_t)PlainRecord().size();
  ASSERT_GT(ComPrivateKey_FromBytes(&twin, PlainRecord().data(), &size), 0);
  ASSERT_EQ(ComPrivateKey_Lock(&m_Key), 0);
  ASSERT_EQ(ComPrivateKey_Lock(&twin), 0);
  EXPECT_NE(memcmp(m_Key.salt, twin.salt, sizeof twin.salt), 0);
  EXPECT_NE(memcmp(m_Key.IV, twin.IV, sizeof twin.IV), 0);
  EXPECT_NE(memcmp(m_Key.data, twin.data, twin.dataLength), 0);
  ComPrivateKey_Dispose(&twin);
}

TEST_F(ComPrivateKeyTest, NoWrapKeyMeansNoLockAndTheLegacyPassphraseFile)
{
  std::string idFile = std::string(s_Id) + ".key";
  ASSERT_EQ(ComPrivateKey_LockWithPassphrase(&m_Key, "old secret"), 0);
  EXPECT_EQ(m_Key.lockType, ComPrivateKey_Lock_AES_256_CBC);
  for (size_t size : {31u, 33u})
  {
    // Writes a key file one byte too short, then one byte too long: the first 31 bytes of the
    // right key followed by none or two fillers. Neither may be stretched or cut to fit.
    WriteFileText(idFile, m_WrapKey.substr(0, 31) + std::string(size - 31, 'x'));
    ComPrivateKey other;
    ComPrivateKey_Initialize(&other, nullptr);
    uint32_t n = (uint32_t)PlainRecord().size();
    ComPrivateKey_FromBytes(&other, PlainRecord().data(), &n);
    EXPECT_EQ(ComPrivateKey_Lock(&other), -3);
    // A failed lock leaves the key usable and in its unlocked state.
    EXPECT_EQ(ComPrivateKey_IsUnlocked(&other), 1);
    ComPrivateKey_Dispose(&other);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to get wrap key: -2"));

    // Drops the opened key, so the next SoftUnlock has to work from the encrypted data. In the
    // second round the key is still open from the first, and SoftUnlock would return it at once
    // without looking at any file.
    ComPrivateKey_SoftLock(&m_Key);
    EXPECT_EQ(ComPrivateKey_SoftUnlock(&m_Key), nullptr); // no passphrase file yet
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Attempting legacy passphrase method with file: " + std::string(s_Id) + ".pwd"));
    WriteFileText(std::string(s_Id) + ".pwd", "old secret");
    EXPECT_NE(ComPrivateKey_SoftUnlock(&m_Key), nullptr) << size;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Using legacy passphrase from file"));
    // Removed so that the second round also starts without a passphrase file.
    std::filesystem::remove(PathOf(std::string(s_Id) + ".pwd"));
  }
  // The passphrase was read from a file and used, but it must not turn up in any captured line.
  for (const FilesLoggedLine& line : FilesLoggedLines())
    EXPECT_EQ(line.text.find("old secret"), std::string::npos) << line.text;
}

// The wrap key file is present and has the right length here, yet it must not open data that was
// locked with a passphrase. An empty or null passphrase is refused with -3.
TEST_F(ComPrivateKeyTest, PassphraseLockedKeyDoesNotOpenWithTheWrapKey)
{
  ASSERT_EQ(ComPrivateKey_LockWithPassphrase(&m_Key, ""), -3);
  ASSERT_EQ(ComPrivateKey_LockWithPassphrase(&m_Key, nullptr), -3);
  ASSERT_EQ(ComPrivateKey_LockWithPassphrase(&m_Key, "for the user"), 0);
  std::vector<uint8_t> before = Bytes(&m_Key);
  EXPECT_EQ(ComPrivateKey_SoftUnlock(&m_Key), nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, std::string("Failed to unlock private key ") + s_Id + "!"));
  EXPECT_EQ(ComPrivateKey_Unlock(&m_Key), nullptr);
  // Neither failed attempt may alter the record, or a later try with the right passphrase would
  // find damaged data.
  EXPECT_EQ(Bytes(&m_Key), before);
}

TEST_F(ComPrivateKeyTest, SoftUnlockOfAHeldKeyReturnsItWithoutFiles)
{
  // With the file gone, an attempt to fetch the wrap key would leave an error in the log, and the
  // check below would see it.
  std::filesystem::remove(PathOf(std::string(s_Id) + ".key"));
  ComKey* held = m_Key.key;
  EXPECT_EQ(ComPrivateKey_SoftUnlock(&m_Key), held);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "Failed to get wrap key"));
}

// Unlock replaces the stored data with the plain DER and changes the lock type, where SoftUnlock
// only opens the key and leaves the stored form locked.
TEST_F(ComPrivateKeyTest, HardUnlockStoresThePlainKey)
{
  std::vector<uint8_t> der = PlainDer();
  ASSERT_EQ(ComPrivateKey_Lock(&m_Key), 0);
  ASSERT_NE(ComPrivateKey_Unlock(&m_Key), nullptr);
  EXPECT_EQ(m_Key.lockType, ComPrivateKey_Lock_Unlocked);
  EXPECT_EQ(PlainDer(), der);
  // Unlocked records parse into a held key and can be locked again.
  std::vector<uint8_t> bytes = Bytes(&m_Key);
  ComPrivateKey copy;
  ComPrivateKey_Initialize(&copy, nullptr);
  uint32_t size = (uint32_t)bytes.size();
  // Success returns the number of bytes consumed, here the whole record.
  ASSERT_EQ(ComPrivateKey_FromBytes(&copy, bytes.data(), &size), (int32_t)bytes.size());
  EXPECT_EQ(ComPrivateKey_IsUnlocked(&copy), 1);
  EXPECT_EQ(ComPrivateKey_Lock(&copy), 0);
  ComPrivateKey_Dispose(&copy);
}

// Save refuses with -5 unless the stored data is locked, and creates no file. Calling Unlock on a
// key that is already open succeeds and changes nothing about that.
TEST_F(ComPrivateKeyTest, AKeyThatIsNotLockedNeverReachesTheDisk)
{
  EXPECT_EQ(ComPrivateKey_Save(&m_Key), -5);
  EXPECT_FALSE(std::filesystem::exists(PathOf(DefaultFile())));
  ASSERT_NE(ComPrivateKey_Unlock(&m_Key), nullptr);
  EXPECT_EQ(ComPrivateKey_Save(&m_Key), -5);
}

TEST_F(ComPrivateKeyTest, MalformedRecordsGetTheirCodesAndChangeNothing)
{
  // A mail of three characters moves the later fields, so the offsets below differ from those of
  // PlainRecord by 3.
  ASSERT_EQ(ComPrivateKey_SetMail(&m_Key, "m@x"), 0);
  ASSERT_EQ(ComPrivateKey_Lock(&m_Key), 0);
  std::vector<uint8_t> good = Bytes(&m_Key); // mail 3: lock type at 23, bits 24, n 26, data 28
  // Overwrites bytes of the good record and renews the checksum, so that the parser gets as far as
  // the patched field.
  auto with = [&](size_t at, std::vector<uint8_t> patch) {
    std::vector<uint8_t> b = good;
    for (size_t i = 0; i < patch.size(); i++)
      b[at + i] = patch[i];
    Reseal(b);
    return b;
  };
  auto insert = [](const std::vector<uint8_t>& b, size_t at, std::vector<uint8_t> extra) {
    return KeyRecord_Insert(b, at, extra, ComPrivateKey_CrcStart);
  };
  std::vector<uint8_t> flipped = good;
  // Left without a new checksum on purpose: this is the case for -4.
  flipped[100] ^= 4;
  // Lock type 0 makes the parser take the ciphertext for plain DER, which fails as a key with -7.
  std::vector<uint8_t> plainGarbage = with(23, {0});
  const size_t bodyEnd = good.size() - 2;
  const uint16_t cipherLength = (uint16_t)((good[26] << 8) | good[27]);
  // The plain record of the same key with one byte more in its data: n + 1, a spare byte after the DER.
  std::vector<uint8_t> plain = PlainRecord();
  const uint16_t d = (uint16_t)((plain[23] << 8) | plain[24]);
  std::vector<uint8_t> derAndByte = insert(plain, 25 + d, {0x00});
  // The data length is raised by one to take in the inserted byte. This changes the record again,
  // so it needs another reseal.
  derAndByte[23] = (uint8_t)((d + 1) >> 8);
  derAndByte[24] = (uint8_t)(d + 1);
  Reseal(derAndByte);
  // Ciphertext one byte short of whole blocks, the body the same length: the salt gets a spare byte.
  std::vector<uint8_t> partBlock = with(26, {(uint8_t)((cipherLength - 1) >> 8), (uint8_t)(cipherLength - 1)});
  // The wanted codes show which check speaks first. A data length of 0x04C9 = 1225 is over the
  // limit and gives -6, while 0x04C8 = 1224 passes that check and only then fails with -3, because
  // the body is shorter.
  struct
  {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t want;
  } cases[] = {
    {"four bytes", std::vector<uint8_t>(good.begin(), good.begin() + 4), -1},
    {"version 3", [&] { auto b = good; b[0] = 3; return b; }(), -2},
    {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), -3},
    {"flipped", flipped, -4},
    {"key 4096 bits", with(24, {0x10, 0x00}), -5},
    {"data length 1225", with(26, {0x04, 0xC9}), -6},
    {"data past the body", with(26, {0x04, 0xC8}), -3},
    {"ciphertext read as plain DER", plainGarbage, -7},
    {"claims no lock", with(23, {ComPrivateKey_Lock_None}), -8},
    {"unknown lock type", with(23, {2}), -8},
    {"as Generate writes it", GeneratedRecord(), -8},
    {"a byte after the salt", insert(good, bodyEnd, {0x00}), -9},
    {"salt one byte short", [&] {
       auto b = good;
       // Removes the last byte of the body, just before the two checksum bytes, and lowers the
       // stored body length to match. The record is then consistent in itself and only the salt is
       // short.
       b.erase(b.begin() + (std::ptrdiff_t)bodyEnd - 1);
       b[2] = (uint8_t)(b[2] - 1); // bodies of locked 1024-bit keys are not a multiple of 256
       Reseal(b);
       return b;
     }(),
     -3},
    {"ciphertext not whole blocks", partBlock, -9},
    {"a byte after the plain DER", derAndByte, -9},
  };
  ComPrivateKey target;
  ComPrivateKey_Initialize(&target, nullptr);
  uint32_t n = (uint32_t)good.size();
  ASSERT_EQ(ComPrivateKey_FromBytes(&target, good.data(), &n), (int32_t)good.size());
  for (auto& c : cases)
  {
    uint32_t size = (uint32_t)c.bytes.size();
    EXPECT_EQ(ComPrivateKey_FromBytes(&target, c.bytes.data(), &size), c.want) << c.what;
    // The target was loaded with the good record before the loop. A refused parse must leave it
    // whole, so a caller can try new bytes without losing the key it holds.
    EXPECT_EQ(Bytes(&target), good) << c.what;
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "ComPrivateKey_FromBytes: version read = 3 current = 2"));
  ComPrivateKey_Dispose(&target);

  // A bad file is refused, kept, and leaves the record initialised without a key.
  std::filesystem::create_directory(PathOf("certs"));
  WriteFileText(DefaultFile(), std::string(flipped.begin(), flipped.end()));
  ComPrivateKey* loaded = nullptr;
  EXPECT_EQ(ComPrivateKey_InitializePtr(s_Id, &loaded), 0);
  EXPECT_EQ(ComPrivateKey_IsValid(loaded), 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf(DefaultFile())));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "ComPrivateKey_FromBytes: -4"));
  // A file that cannot be found gives -1, and one with no content gives -2.
  EXPECT_EQ(ComPrivateKey_LoadFromFile(loaded, "missing"), -1);
  WriteFileText("empty", "");
  EXPECT_EQ(ComPrivateKey_LoadFromFile(loaded, "empty"), -2);
  ComPrivateKey_DisposePtr(&loaded);
  EXPECT_EQ(ComPrivateKey_InitializePtr("nope", &loaded), -2);
  EXPECT_EQ(loaded, nullptr);
}

// A version 1 record is read like its version 2 counterpart with an empty mail. Writing it out
// gives the version 2 bytes, so an old file changes format the next time it is saved.
TEST_F(ComPrivateKeyTest, VersionOneRecordHasNoMail)
{
  std::vector<uint8_t> v2 = PlainRecord();
  std::vector<uint8_t> v1 = KeyRecord_ToVersionOne(v2, ComPrivateKey_CrcStart);
  ComPrivateKey key;
  ComPrivateKey_Initialize(&key, nullptr);
  uint32_t size = (uint32_t)v1.size();
  ASSERT_EQ(ComPrivateKey_FromBytes(&key, v1.data(), &size), (int32_t)v1.size());
  EXPECT_EQ(ComPrivateKey_IsUnlocked(&key), 1);
  EXPECT_EQ(Bytes(&key), v2);
  ComPrivateKey_Dispose(&key);
}

TEST_F(ComPrivateKeyTest, BufferFormsAndHashes)
{
  ASSERT_EQ(ComPrivateKey_Lock(&m_Key), 0);
  Buffer buffer;
  // Starts with 8 bytes, far less than a record needs, so ToBuffer must make it grow. The fixed
  // 32-byte buffer further down cannot grow and is refused with -2.
  ASSERT_EQ(Buffer_Allocate(&buffer, 8, 1), 0);
  uint32_t size = 0;
  ASSERT_EQ(ComPrivateKey_ToBuffer(&m_Key, &buffer, &size), 0);
  EXPECT_EQ(size, ComPrivateKey_GetBytesSize(&m_Key) + 5);
  ComPrivateKey copy;
  ComPrivateKey_Initialize(&copy, nullptr);
  ASSERT_EQ(ComPrivateKey_FromBuffer(&copy, &buffer), 0);
  // Reading takes the whole record out of the buffer, with nothing left over.
  EXPECT_EQ(buffer.unread, 0u);
  EXPECT_EQ(Bytes(&copy), Bytes(&m_Key));
  Buffer_Free(&buffer);
  uint8_t small[32];
  Buffer fixed;
  Buffer_Set(&fixed, small, sizeof small);
  EXPECT_EQ(ComPrivateKey_ToBuffer(&m_Key, &fixed, nullptr), -2);

  uint8_t hash[16];
  ASSERT_EQ(ComPrivateKey_GetHash(&m_Key, hash), 0);
  ASSERT_EQ(ComPrivateKey_Save(&m_Key), 0);
  // The hash of the record in memory must match the one worked out from its saved file. One
  // flipped bit then gives -1.
  EXPECT_EQ(ComPrivateKey_ValidateHashFromFile(s_Id, hash), 0);
  hash[0] ^= 1;
  EXPECT_EQ(ComPrivateKey_ValidateHashFromFile(s_Id, hash), -1);
  // The id becomes part of a file name, so one that would lead out of certs/ yields no path.
  EXPECT_EQ(ComPrivateKey_GetPath("../x"), nullptr);
  EXPECT_STREQ(ComPrivateKey_GetPath(s_Id), DefaultFile().c_str());
  ComPrivateKey_Dispose(&copy);
}

TEST_F(ComPrivateKeyTest, PassphrasesUseTheAlphabetOnly)
{
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                      "!#$%&()*+,-.:;<=>?@[]^_{|}~";
  // Two bytes larger than needed and zeroed, so that the check at index 400 notices a character
  // written past the requested length.
  char buffer[402];
  memset(buffer, 0, sizeof buffer);
  ComPrivateKey_GeneratePassphrase(buffer, 400);
  EXPECT_EQ(buffer[400], '\0');
  std::string text(buffer, 400);
  // The alphabet leaves out quotes, slash, backslash, backtick and space. With 400 characters
  // drawn from 89, a stray one has many chances to show up.
  EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos);
  std::string other(400, '\0');
  ComPrivateKey_GeneratePassphrase(other.data(), 400);
  EXPECT_NE(text, other);
}

TEST_F(ComPrivateKeyTest, PrintfShowsNoKeyMaterial)
{
  ComPrivateKey_SetMail(&m_Key, "who@where");
  ComPrivateKey_Printf(nullptr, &m_Key);
  // Set by hand, because SetUp goes through PlainRecord and so leaves the type as Unlocked. Lock
  // accepts this state too, as the next step shows.
  m_Key.lockType = ComPrivateKey_Lock_None; // as Generate leaves a key
  ComPrivateKey_Printf(nullptr, &m_Key);
  ASSERT_EQ(ComPrivateKey_Lock(&m_Key), 0);
  ComPrivateKey_Printf("Device", &m_Key);
  ComPrivateKey empty;
  ComPrivateKey_Initialize(&empty, nullptr);
  // A record without a key must print as well, and says so in place of the key.
  ComPrivateKey_Printf(nullptr, &empty);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "--------------ComPrivateKey--------------"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "--------------Device--------------"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "lock_type: Unlocked"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "lock_type: None"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "lock_type: AES_256_CBC"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "key: NO KEY!"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "mail: who@where"));
  ComPrivateKey_Dispose(&empty);
}

} // namespace
