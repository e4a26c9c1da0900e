/*
 * Exercises the ComKey RSA record through its C functions: generating a key, moving it in and out
 * of DER, PKCS#1 v1.5 encryption, and signatures over a SHA-256 digest. One generated 1024-bit
 * private key is shared by the fixture's tests, while each test gets its own empty record and a
 * public-only copy made by exporting the shared key and importing the result. Fixed vectors from
 * OpenSSL pin the byte formats, so a mistake made alike by export and import, or by sign and
 * verify, still shows. Refusals are mostly compared by exact return code, because the different
 * negative numbers are part of the contract with callers.
 */
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Takes two digits per step, so "3082" becomes 0x30, 0x82. The bound i + 1 < size drops an odd
// last digit instead of reading past the end, and std::stoul throws if a pair does not start with
// a hex digit.
std::vector<uint8_t> FromHex(const std::string& hex)
{
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A 1024-bit key made by OpenSSL, with a signature and a ciphertext OpenSSL made with it: the
// signature is type-1 padding over the bare SHA-256 digest of s_OpenSSLMessage (pkeyutl -sign
// without a digest), the ciphertext PKCS#1 v1.5 encryption of s_OpenSSLPlain.
const char s_OpenSSLKeyHex[] =
  "3082025e02010002818100b7461988879128b7339e05e957575081e3935605490057de3577dc6db27355c7d5cea976ed"
  "7fc8f9562f9a311dd56c5447746d0aa70792cd35415beb8cd90d89cd68338f774b7123e681da09a32328def9aff53591"
  "cf13ece1b48cd725113f22e89ce14f0d588f7fdbfcc4be1afa20d968298a5eacaf376edf33a6e1ce1d88170203010001"
  "028181009612e7db9daf26d9058273b2c45b72483a332eb03b3bf5b7b6aec4a86b04f88c1faf0fa39c0d1463dfc83109"
  "e1351f74cfe22d5c18b421e8b9a02085fc9acbf2d5a09c9f51ec40f5de80946357eb0a5081481dd298c37d9b1428913a"
  "587b6e749f7067dc6449aca877af1c1ce43454d9c21cddf76008442d757816715fbf0ea1024100dc0520883aca877774"
  "3eb16e2927d8ceb4719365381a82d4ff40379825b48ee552439fd9efff095021f5911ea15be03b512550c5dd8c3e5dce"
  "24a493f9351907024100d53ea3279af06b7f684b83128392b04c34f6de97c6b63ad7ca9f9f371e48d0c624b5a910ba1d"
  "ec8269fd1bccc5cca255280c62fbb18280ac9d578e81b8f3a47102403a3264fb83c98471955eebe1bea31a96fa65bc5e"
  "1eabec85588aece9a2b792c097b4e9786521e99db78dd3f7ed287734596f6c611a0bf987287acac99536754b024100b9"
  "3fb9f2fd09a10944ac5cc8679eb622eddc0c9163a2094a4f8f0d7c8f858840a9c15a86da78866ee0ee6e091d48613983"
  "1a079f499cea758a1677094088003102410086f79cdb3844da1bbe0dd6452ce3b23c87c88ae19f591e67ee6c9afa0969"
  "a1a48714308418f99057ba0dbaf090826ba9c8e76fa2fc0b3a5e3a3b3e3c82faac1f";
// The public half of the key above as a bare SEQUENCE of modulus and exponent. It starts 30 81 89:
// the length takes one extra byte and says 0x89 = 137 content bytes, so the whole is 140 bytes.
// The garbage test patches these header bytes by index.
const char s_OpenSSLPublicHex[] =
  "30818902818100b7461988879128b7339e05e957575081e3935605490057de3577dc6db27355c7d5cea976ed"
  "7fc8f9562f9a311dd56c5447746d0aa70792cd35415beb8cd90d89cd68338f774b7123e681da09a32328def9aff53591"
  "cf13ece1b48cd725113f22e89ce14f0d588f7fdbfcc4be1afa20d968298a5eacaf376edf33a6e1ce1d88170203010001";
const char s_OpenSSLMessage[] = "voro signature test";
// Type-1 padding holds no random bytes, so the same key and message give the same signature and
// the test can compare it byte for byte. The ciphertext below has random padding and can only be
// checked by decrypting it.
const char s_OpenSSLSignatureHex[] =
  "53353dc0d2207d5b048777ac65ba224bd1e6c95b2034a06cff85559edf5f1e32d52d3ea65914c4b45e8f2cad50ef9bd4"
  "b74916a9de3748d754c081609587dfba907bbbab94f4317a9b5c33149103cdb15363bd289a1d7375fba888a57c1617f7"
  "1fc2000bc087e123d8e57c47b7bd36af1ac47ae5d1b49b106d99037124e3b1b4";
const char s_OpenSSLPlain[] = "session key 0123456789abcdef";
const char s_OpenSSLCipherHex[] =
  "72cdd96328a9cb9090dcf66521e94e6074ac5569558232fd9d40335e6bbda7f8b79ec4b854d6e167c6221db2f6b468b9"
  "35d51e5738026fa34b6b9e5d3f1fcbac29356493db6e44f1a07db1ea342d5a3240f653e5907192a85165adeb9fb18670"
  "eae18d99469dcf6859c24020f20a4e383afbc629bdc49a1795d776dbfe90e63e";

// Reads one DER element at bytes[*pos]: its tag, and its content's offset and length.
bool ReadTLV(const std::vector<uint8_t>& bytes, size_t* pos, uint8_t* tag, size_t* contentPos, size_t* contentLength)
{
  // A tag and a first length byte are the least an element can have. On failure *pos stays where
  // it was, though *tag may already be written.
  if (*pos + 2 > bytes.size())
    return false;
  *tag = bytes[*pos];
  size_t p = *pos + 1;
  size_t length = bytes[p++];
  // With the high bit set, the low seven bits count the length bytes that follow, most significant
  // first. For 82 02 5E the count is 2 and the length becomes 0x025E = 606; for a plain 03 the
  // byte itself is the length.
  if (length & 0x80)
  {
    size_t count = length & 0x7F;
    length = 0;
    for (size_t i = 0; i < count; i++)
    {
      if (p >= bytes.size())
        return false;
      length = (length << 8) | bytes[p++];
    }
  }
  // Content may end exactly at the end of the buffer, but not beyond it.
  if (p + length > bytes.size())
    return false;
  *contentPos = p;
  *contentLength = length;
  *pos = p + length;
  // *pos now stands after the whole element, so repeated calls walk along siblings. To go inside a
  // SEQUENCE, a caller starts a second position at the returned content offset.
  return true;
}

// Returns an empty vector when the export is refused, so a caller can test for failure without a
// separate code. Here length is purely an output; the capacity goes in as its own argument.
std::vector<uint8_t> Export(ComKey* key, uint32_t form)
{
  std::vector<uint8_t> out(4096);
  uint32_t length = 0;
  if (ComKey_ToBytes(key, form, out.data(), (uint32_t)out.size(), &length) != 0)
    return {};
  out.resize(length);
  return out;
}

// Holds the records the tests share. m_Key starts without a key in each test, and serves either as
// the "no key" case or as the target of an import. s_Generated outlives the single tests, so a
// test may use it but must not import into it or dispose it.
class ComKeyTest : public ::testing::Test
{
protected:
  // Key generation is slow under sanitizers and emulation: one key serves the whole binary.
  static void SetUpTestSuite()
  {
    // The record is allocated by the library and the pointer kept in a static member, since suite
    // set-up runs before any fixture object exists.
    ASSERT_EQ(ComKey_InitializePtr(&s_Generated), 0);
    ASSERT_EQ(ComKey_Generate(s_Generated, ComKey_Size_1024), 0);
  }
  static void TearDownTestSuite() { ComKey_DisposePtr(&s_Generated); }

  void SetUp() override
  {
    ASSERT_EQ(ComKey_Initialize(&m_Key), 0);
    ASSERT_EQ(ComKey_Initialize(&m_Public), 0);
    // The public half travels through DER, which gives m_Public a record of its own. TearDown can
    // then dispose it while s_Generated stays usable for the next test.
    std::vector<uint8_t> pub = Export(s_Generated, ComKey_Form_Public);
    ASSERT_FALSE(pub.empty());
    ASSERT_EQ(ComKey_FromBytes(&m_Public, pub.data(), (uint32_t)pub.size()), 0);
  }
  void TearDown() override
  {
    // Runs even when an assertion in the test body returned early, so both records are released on
    // each path.
    ComKey_Dispose(&m_Key);
    ComKey_Dispose(&m_Public);
  }

  static ComKey* s_Generated;
  ComKey m_Key;
  ComKey m_Public; // public half of s_Generated
};

ComKey* ComKeyTest::s_Generated = nullptr;

} // namespace

// Calls the initialiser twice and compares the global state byte by byte. A second call that
// registered or seeded again would alter it, and a generator in use would lose its state.
TEST(TQX_RSA, SecondInitialisationKeepsTheGeneratorAndRandomSourceFills)
{
  ASSERT_EQ(TQX_RSA_InitializeLib(), 0);
  EXPECT_EQ(g_TQX_RSALib_Initialized, 1);
  // LibTomCrypt hands out table indices from 0 up and uses -1 for failure, so 0 is a valid index
  // here.
  EXPECT_GE(g_TQX_Internal.yarrowIndex, 0);
  EXPECT_GE(g_TQX_Internal.sha1Index, 0);
  // Copies the raw bytes of the structure, so the comparison covers each field without naming it.
  std::vector<uint8_t> before((const uint8_t*)&g_TQX_Internal, (const uint8_t*)&g_TQX_Internal + sizeof(g_TQX_Internal));
  EXPECT_EQ(TQX_RSA_InitializeLib(), 0);
  std::vector<uint8_t> after((const uint8_t*)&g_TQX_Internal, (const uint8_t*)&g_TQX_Internal + sizeof(g_TQX_Internal));
  EXPECT_EQ(before, after);

  uint8_t a[32] = {};
  uint8_t b[32] = {};
  EXPECT_EQ(s_read_TQX_ChosenRandomFunc(a, sizeof(a)), 0);
  EXPECT_EQ(s_read_TQX_ChosenRandomFunc(b, sizeof(b)), 0);
  // Both arrays start as zeros, so a source that reports success without writing would leave them
  // equal and fail here. Two real 32-byte draws coincide with a chance of 1 in 2^256.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  // A request for no bytes succeeds even with a null pointer.
  EXPECT_EQ(s_read_TQX_ChosenRandomFunc(nullptr, 0), 0);
}

// Size arguments are indices into these tables, not bit counts. Entry 0 means no key, and the
// signature size is the bit count over eight: 1024 / 8 = 128.
TEST_F(ComKeyTest, SizeTablesAndGenerateRefusesBadIndices)
{
  EXPECT_STREQ(ComKey_Size_Pri[0], "None");
  EXPECT_STREQ(ComKey_Size_Pri[1], "1024");
  EXPECT_STREQ(ComKey_Size_Pri[2], "2048");
  EXPECT_EQ(ComKey_Size_Value[1], 1024u);
  EXPECT_EQ(ComKey_Size_Value[2], 2048u);
  EXPECT_EQ(ComKey_Sign_Size_Value[1], 128u);
  EXPECT_EQ(ComKey_Sign_Size_Value[2], 256u);

  // Index 0 lies in the table but names no size, which gives -2; indices past the table give -1.
  // The largest uint32_t would turn into -1 in a signed comparison and slip under an upper bound,
  // so it is tried too.
  EXPECT_EQ(ComKey_Generate(&m_Key, 0), -2);
  EXPECT_EQ(ComKey_Generate(&m_Key, 3), -1);
  EXPECT_EQ(ComKey_Generate(&m_Key, 0xFFFFFFFFu), -1);
  // A refused generation must leave the record as empty as it was.
  EXPECT_EQ(ComKey_HasKey(&m_Key), 0);
  EXPECT_EQ((int)m_Key.key.type, ComKey_Type_None);
}

TEST_F(ComKeyTest, GeneratedKeyIsPrivateWithExponent65537AndExportsPkcs1PublicKey)
{
  EXPECT_EQ(ComKey_IsPrivate(s_Generated), 1);
  // The modulus must have exactly 1024 bits. One bit fewer would drop the leading zero from the
  // DER integer and break the length of 129 expected below.
  EXPECT_EQ(ltc_mp.count_bits(s_Generated->key.N), 1024);
  EXPECT_EQ(ComKey_IsPrivate(&m_Public), 0);
  EXPECT_EQ(ComKey_HasKey(&m_Public), 1);

  // RSAPublicKey: SEQUENCE { INTEGER modulus, INTEGER 65537 } and nothing else.
  std::vector<uint8_t> pub = Export(s_Generated, ComKey_Form_Public);
  size_t pos = 0, content = 0, length = 0;
  uint8_t tag = 0;
  ASSERT_TRUE(ReadTLV(pub, &pos, &tag, &content, &length));
  EXPECT_EQ(tag, 0x30);
  // The outer element ends where the buffer ends, so nothing trails the SEQUENCE.
  EXPECT_EQ(pos, pub.size());
  // Steps inside the SEQUENCE; from here the two INTEGERs are read one after the other.
  size_t inner = content;
  ASSERT_TRUE(ReadTLV(pub, &inner, &tag, &content, &length));
  EXPECT_EQ(tag, 0x02);
  EXPECT_EQ(length, 129u); // 128 modulus bytes behind a 0 that keeps it positive
  ASSERT_TRUE(ReadTLV(pub, &inner, &tag, &content, &length));
  EXPECT_EQ(tag, 0x02);
  // 65537 is 0x010001. Its top byte is below 0x80, so unlike the modulus it needs no zero in front
  // and takes three bytes.
  EXPECT_EQ(std::vector<uint8_t>(pub.begin() + content, pub.begin() + content + length),
            std::vector<uint8_t>({0x01, 0x00, 0x01}));
  EXPECT_EQ(inner, pub.size());

  // RSAPrivateKey: SEQUENCE { INTEGER 0, ... eight more INTEGERs }.
  std::vector<uint8_t> pri = Export(s_Generated, ComKey_Form_Private);
  pos = 0;
  ASSERT_TRUE(ReadTLV(pri, &pos, &tag, &content, &length));
  EXPECT_EQ(tag, 0x30);
  inner = content;
  int integers = 0;
  // Counts elements until the content is used up. The assertion inside also ends the loop on a
  // malformed element, where ReadTLV would leave inner unmoved and the loop would never finish.
  while (inner < pri.size())
  {
    ASSERT_TRUE(ReadTLV(pri, &inner, &tag, &content, &length));
    EXPECT_EQ(tag, 0x02);
    // The first INTEGER is the version, 0 for a key with two primes.
    if (integers == 0)
    {
      EXPECT_EQ(length, 1u);
      EXPECT_EQ(pri[content], 0);
    }
    integers++;
  }
  EXPECT_EQ(integers, 9);
}

// DER allows one encoding for a given value, so exporting an imported key must give back the very
// bytes that went in, both for our own key and for the OpenSSL one.
TEST_F(ComKeyTest, DerRoundTripsAndMatchesAnotherImplementation)
{
  std::vector<uint8_t> pri = Export(s_Generated, ComKey_Form_Private);
  ASSERT_EQ(ComKey_FromBytes(&m_Key, pri.data(), (uint32_t)pri.size()), 0);
  EXPECT_EQ(ComKey_IsPrivate(&m_Key), 1);
  EXPECT_EQ(Export(&m_Key, ComKey_Form_Private), pri);
  EXPECT_EQ(Export(&m_Key, ComKey_Form_Public), Export(s_Generated, ComKey_Form_Public));

  // Import replaces what the record held.
  std::vector<uint8_t> openssl = FromHex(s_OpenSSLKeyHex);
  // m_Key still holds the generated key at this point. The exports after this import must show
  // only the new key, so leftovers of the old one would be noticed.
  ASSERT_EQ(ComKey_FromBytes(&m_Key, openssl.data(), (uint32_t)openssl.size()), 0);
  EXPECT_EQ(Export(&m_Key, ComKey_Form_Private), openssl);
  EXPECT_EQ(Export(&m_Key, ComKey_Form_Public), FromHex(s_OpenSSLPublicHex));
}

// The codes separate three cases: -1 for an unknown form, -2 for a record without a key, and -3
// when the export itself cannot be done, as for a private form from a public key or a buffer that
// is too small.
TEST_F(ComKeyTest, ToBytesRefusals)
{
  uint8_t out[2048];
  uint32_t length = 0;
  EXPECT_EQ(ComKey_ToBytes(s_Generated, 0, out, sizeof(out), &length), -1);
  EXPECT_EQ(ComKey_ToBytes(s_Generated, 3, out, sizeof(out), &length), -1);
  EXPECT_EQ(ComKey_ToBytes(&m_Key, ComKey_Form_Public, out, sizeof(out), &length), -2);
  EXPECT_EQ(ComKey_ToBytes(&m_Public, ComKey_Form_Private, out, sizeof(out), &length), -3);
  size_t publicLength = Export(s_Generated, ComKey_Form_Public).size();
  // One byte short is refused and the exact size accepted, which pins the capacity check from both
  // sides.
  EXPECT_EQ(ComKey_ToBytes(s_Generated, ComKey_Form_Public, out, (uint32_t)publicLength - 1, &length), -3);
  EXPECT_EQ(ComKey_ToBytes(s_Generated, ComKey_Form_Public, out, (uint32_t)publicLength, &length), 0);
  EXPECT_EQ(length, publicLength);
}

// Unlike ComPrivateKey_FromBytes, which keeps the old content when it refuses a record, a failed
// ComKey import clears the key that was there.
TEST_F(ComKeyTest, GarbageDerIsRefusedAndLeavesTheRecordEmpty)
{
  std::vector<uint8_t> pub = FromHex(s_OpenSSLPublicHex);
  std::vector<uint8_t> pri = FromHex(s_OpenSSLKeyHex);
  // The outer length still says 137 bytes, but only 136 follow.
  std::vector<uint8_t> truncatedPublic(pub.begin(), pub.end() - 1);
  std::vector<uint8_t> truncatedPrivate(pri.begin(), pri.begin() + pri.size() / 2);
  std::vector<uint8_t> wrongTag = pub;
  // 0x04 is the tag of an OCTET STRING, where a SEQUENCE (0x30) is required.
  wrongTag[0] = 0x04;
  std::vector<uint8_t> longLength = pub;
  // Byte 2 is the length value after 30 81. It goes from 137 to 255 while 137 bytes follow.
  longLength[2] = 0xFF; // claims more content than there is
  std::vector<uint8_t> noise(300);
  // Repeatable bytes that wrap at 256. The first is 11 (0x0B), which is no SEQUENCE tag.
  for (size_t i = 0; i < noise.size(); i++)
    noise[i] = (uint8_t)(i * 37 + 11);
  struct
  {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
    {"one byte", {0x30}},
    {"empty sequence", {0x30, 0x00}},
    {"truncated public", truncatedPublic},
    {"truncated private", truncatedPrivate},
    {"wrong tag", wrongTag},
    {"length past the end", longLength},
    {"noise", noise},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Loads a good private key before each case. Without it the record would be empty after the
    // first refusal, and the later cases could not show that a failed import clears it.
    ASSERT_EQ(ComKey_FromBytes(&m_Key, pri.data(), (uint32_t)pri.size()), 0);
    EXPECT_EQ(ComKey_FromBytes(&m_Key, c.bytes.data(), (uint32_t)c.bytes.size()), -1);
    EXPECT_EQ(ComKey_HasKey(&m_Key), 0);
    uint8_t out[256];
    uint32_t length = sizeof(out);
    // The cleared record must also act as empty: encrypting gives the same -1 as a record that
    // never had a key.
    EXPECT_EQ(ComKey_Encrypt(&m_Key, (const uint8_t*)"x", 1, out, &length), -1);
  }
  // Null and zero length are refused, as is a valid pointer with zero length.
  EXPECT_EQ(ComKey_FromBytes(&m_Key, nullptr, 0), -1);
  EXPECT_EQ(ComKey_FromBytes(&m_Key, pub.data(), 0), -1);
}

// In the third key, 0C 35 is 12 * 256 + 53 = 3125, a two-byte modulus, while the padding alone
// needs eleven bytes. In the fourth, 0xFF has its sign bit set and reads as -1.
TEST_F(ComKeyTest, DegenerateImportedKeysFailCleanly)
{
  // Well-formed DER whose numbers make no usable key: every operation must fail, not crash.
  std::vector<std::vector<uint8_t>> keys = {
    {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x03}, // modulus 0
    {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x03}, // modulus 1
    {0x30, 0x07, 0x02, 0x02, 0x0C, 0x35, 0x02, 0x01, 0x03}, // 3125: far too small
    {0x30, 0x06, 0x02, 0x01, 0xFF, 0x02, 0x01, 0x03}, // negative modulus
  };
  for (size_t i = 0; i < keys.size(); i++)
  {
    SCOPED_TRACE(i);
    // Refusing such a key at import is as good as accepting it and failing later, so the test goes
    // on to the operations only when the import succeeded.
    if (ComKey_FromBytes(&m_Key, keys[i].data(), (uint32_t)keys[i].size()) != 0)
      continue;
    uint8_t out[256];
    uint32_t length = sizeof(out);
    EXPECT_NE(ComKey_Encrypt(&m_Key, (const uint8_t*)"x", 1, out, &length), 0);
    // The same array is tried as a 128-byte signature and as a single byte of value 1, so that
    // both a signature much longer than the modulus and a very short one reach the code.
    uint8_t signature[128] = {1};
    EXPECT_NE(ComKey_VerifySignature(&m_Key, (const uint8_t*)"x", 1, signature, sizeof(signature)), 0);
    EXPECT_NE(ComKey_VerifySignature(&m_Key, (const uint8_t*)"x", 1, signature, 1), 0);
  }
}

// The padding takes at least 11 bytes: 00 02, eight or more random nonzero bytes, and a closing
// 00. A 128-byte modulus therefore carries at most 128 - 11 = 117 bytes, and 118 is the first
// length refused.
TEST_F(ComKeyTest, EncryptDecryptRoundTripAndLimits)
{
  uint8_t plain[117];
  for (size_t i = 0; i < sizeof(plain); i++)
    plain[i] = (uint8_t)(i ^ 0x5A);
  for (uint32_t length : {1u, 32u, 117u})
  {
    SCOPED_TRACE(length);
    uint8_t cipher[128];
    // The length argument works both ways: it carries the capacity in and the number of bytes
    // written out. It must be set again before each call that needs the full buffer.
    uint32_t cipherLength = sizeof(cipher);
    ASSERT_EQ(ComKey_Encrypt(&m_Public, plain, length, cipher, &cipherLength), 0);
    // The ciphertext has the size of the modulus, however short the message is.
    EXPECT_EQ(cipherLength, 128u);
    uint8_t back[128];
    uint32_t backLength = sizeof(back);
    ASSERT_EQ(ComKey_Decrypt(s_Generated, cipher, cipherLength, back, &backLength), 0);
    ASSERT_EQ(backLength, length);
    EXPECT_EQ(std::memcmp(back, plain, length), 0);
  }

  // Our own decoder could not read an empty message back, so none is sent.
  uint8_t cipher0[128];
  uint32_t cipher0Length = sizeof(cipher0);
  EXPECT_EQ(ComKey_Encrypt(&m_Public, plain, 0, cipher0, &cipher0Length), -2);
  uint8_t big[118] = {};
  uint8_t cipher[128];
  uint32_t cipherLength = sizeof(cipher);
  EXPECT_EQ(ComKey_Encrypt(&m_Public, big, sizeof(big), cipher, &cipherLength), -2);
  cipherLength = 127;
  EXPECT_EQ(ComKey_Encrypt(&m_Public, plain, 10, cipher, &cipherLength), -2);
  // Restores the capacity lowered above, so that the -1 comes from the missing key and not from a
  // short buffer.
  cipherLength = sizeof(cipher);
  EXPECT_EQ(ComKey_Encrypt(&m_Key, plain, 10, cipher, &cipherLength), -1);

  // A private key encrypts with its public half; only a private key decrypts.
  cipherLength = sizeof(cipher);
  ASSERT_EQ(ComKey_Encrypt(s_Generated, plain, 20, cipher, &cipherLength), 0);
  uint8_t back[128];
  uint32_t backLength = sizeof(back);
  EXPECT_EQ(ComKey_Decrypt(&m_Public, cipher, cipherLength, back, &backLength), -1);
  EXPECT_EQ(ComKey_Decrypt(&m_Key, cipher, cipherLength, back, &backLength), -1);
  backLength = 19; // too small for the plaintext: not a padding failure
  EXPECT_EQ(ComKey_Decrypt(s_Generated, cipher, cipherLength, back, &backLength), -2);
  // A refusal leaves the caller's length as it was.
  EXPECT_EQ(backLength, 19u);
  backLength = sizeof(back);
  // A ciphertext of 127 bytes is refused with -2, apart from the -3 that stands for bad padding.
  EXPECT_EQ(ComKey_Decrypt(s_Generated, cipher, cipherLength - 1, back, &backLength), -2);
  backLength = sizeof(back);
  ASSERT_EQ(ComKey_Decrypt(s_Generated, cipher, cipherLength, back, &backLength), 0);
  EXPECT_EQ(backLength, 20u);
}

// A changed ciphertext still decrypts to some number, but one that has nothing to do with the
// message. The padding check is what turns it into an error.
TEST_F(ComKeyTest, WrongKeyOrTamperedCiphertextIsAPaddingFailure)
{
  std::vector<uint8_t> other = FromHex(s_OpenSSLKeyHex);
  ASSERT_EQ(ComKey_FromBytes(&m_Key, other.data(), (uint32_t)other.size()), 0);
  const uint8_t plain[] = "a short secret";
  uint8_t cipher[128];
  uint32_t cipherLength = sizeof(cipher);
  ASSERT_EQ(ComKey_Encrypt(&m_Public, plain, sizeof(plain), cipher, &cipherLength), 0);

  int paddingFailures = 0;
  for (int attempt = 0; attempt < 8; attempt++)
  {
    uint8_t tampered[128];
    std::memcpy(tampered, cipher, sizeof(tampered));
    // Flips one bit in a different byte each time: indices 127, 114, 101 and so on down to 36. The
    // leading bytes stay as they were, which keeps the number below the modulus but for a
    // negligible chance.
    tampered[127 - attempt * 13] ^= 0x40;
    uint8_t back[128];
    uint32_t backLength = sizeof(back);
    int32_t rc = ComKey_Decrypt(s_Generated, tampered, sizeof(tampered), back, &backLength);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(rc == -3 || rc == -2) << rc;
    paddingFailures += rc == -3;
  }
  // The loop accepts either code; this makes sure that the padding code itself occurs at least
  // once.
  EXPECT_GT(paddingFailures, 0);

  // Under another key the value may exceed that modulus (a library error) or decode to bad padding.
  uint8_t back[128];
  uint32_t backLength = sizeof(back);
  int32_t rc = ComKey_Decrypt(&m_Key, cipher, cipherLength, back, &backLength);
  EXPECT_TRUE(rc == -3 || rc == -2) << rc;
}

TEST_F(ComKeyTest, DecryptsWhatAnotherImplementationEncrypted)
{
  std::vector<uint8_t> pri = FromHex(s_OpenSSLKeyHex);
  ASSERT_EQ(ComKey_FromBytes(&m_Key, pri.data(), (uint32_t)pri.size()), 0);
  std::vector<uint8_t> cipher = FromHex(s_OpenSSLCipherHex);
  uint8_t back[128];
  uint32_t backLength = sizeof(back);
  ASSERT_EQ(ComKey_Decrypt(&m_Key, cipher.data(), (uint32_t)cipher.size(), back, &backLength), 0);
  // Builds the string from the returned length, since the decrypted bytes carry no terminator.
  EXPECT_EQ(std::string((const char*)back, backLength), s_OpenSSLPlain);
}

// Applies the raw public operation to a signature to uncover the padded block. The layout is 00
// 01, then 93 bytes of FF at 2 to 94, a 00 at 95 and the 32-byte digest at 96 to 127. "Bare" means
// that no DigestInfo header naming the hash stands before the digest.
TEST_F(ComKeyTest, SignatureIsType1PaddedBareDigest)
{
  const uint8_t data[] = "a message to sign";
  // Larger than needed, so that the length of 128 must come from the function and not from the
  // capacity passed in.
  uint8_t signature[256];
  uint32_t signatureLength = sizeof(signature);
  ASSERT_EQ(ComKey_CreateSignature(s_Generated, data, sizeof(data), signature, &signatureLength), 0);
  ASSERT_EQ(signatureLength, 128u);

  uint8_t block[128];
  unsigned long blockLength = sizeof(block);
  ASSERT_EQ(rsa_exptmod(signature, signatureLength, block, &blockLength, PK_PUBLIC, &s_Generated->key), CRYPT_OK);
  ASSERT_EQ(blockLength, 128u);
  uint8_t digest[32];
  sha256_hash_context context;
  sha256_hash_init(&context);
  sha256_hash_update(&context, data, sizeof(data));
  sha256_hash_final(&context, digest);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  for (size_t i = 2; i < 128 - 33; i++)
    ASSERT_EQ(block[i], 0xFF) << i;
  EXPECT_EQ(block[128 - 33], 0x00);
  EXPECT_EQ(std::memcmp(block + 128 - 32, digest, 32), 0);
}

// Verification wants a record that holds only the public half. A record with a private key and one
// without a key both give -1, before the signature matters.
TEST_F(ComKeyTest, VerifyAcceptsOnlyAMatchingSignatureUnderAPublicKey)
{
  const uint8_t data[] = "signed by the controller";
  uint8_t signature[128];
  uint32_t signatureLength = sizeof(signature);
  ASSERT_EQ(ComKey_CreateSignature(s_Generated, data, sizeof(data), signature, &signatureLength), 0);

  EXPECT_EQ(ComKey_VerifySignature(&m_Public, data, sizeof(data), signature, signatureLength), 0);
  // A private key object is refused even with the right signature.
  EXPECT_EQ(ComKey_VerifySignature(s_Generated, data, sizeof(data), signature, signatureLength), -1);
  EXPECT_EQ(ComKey_VerifySignature(&m_Key, data, sizeof(data), signature, signatureLength), -1);

  uint8_t changed[sizeof(data)];
  std::memcpy(changed, data, sizeof(data));
  // One changed bit, or one byte less of the message as in the next check, gives another digest
  // and so -6.
  changed[3] ^= 1;
  EXPECT_EQ(ComKey_VerifySignature(&m_Public, changed, sizeof(changed), signature, signatureLength), -6);
  EXPECT_EQ(ComKey_VerifySignature(&m_Public, data, sizeof(data) - 1, signature, signatureLength), -6);
  uint8_t tampered[128];
  std::memcpy(tampered, signature, sizeof(tampered));
  tampered[100] ^= 0x80;
  int32_t rc = ComKey_VerifySignature(&m_Public, data, sizeof(data), tampered, sizeof(tampered));
  EXPECT_TRUE(rc == -6 || rc == -5) << rc;
  // A signature of 127 bytes or of none is reported as a mismatch, with the same -6.
  EXPECT_EQ(ComKey_VerifySignature(&m_Public, data, sizeof(data), signature, signatureLength - 1), -6);
  EXPECT_EQ(ComKey_VerifySignature(&m_Public, data, sizeof(data), signature, 0), -6);

  // The signature of another key does not verify here.
  std::vector<uint8_t> other = FromHex(s_OpenSSLKeyHex);
  ASSERT_EQ(ComKey_FromBytes(&m_Key, other.data(), (uint32_t)other.size()), 0);
  uint8_t foreign[128];
  uint32_t foreignLength = sizeof(foreign);
  ASSERT_EQ(ComKey_CreateSignature(&m_Key, data, sizeof(data), foreign, &foreignLength), 0);
  // This signature was made under another modulus of the same bit length, so its number may or may
  // not exceed the one used here. Which code comes back depends on the generated key, and both are
  // accepted.
  rc = ComKey_VerifySignature(&m_Public, data, sizeof(data), foreign, foreignLength);
  EXPECT_TRUE(rc == -6 || rc == -5) << rc;
}

TEST_F(ComKeyTest, SignatureMatchesAnotherImplementation)
{
  std::vector<uint8_t> pri = FromHex(s_OpenSSLKeyHex);
  ASSERT_EQ(ComKey_FromBytes(&m_Key, pri.data(), (uint32_t)pri.size()), 0);
  const uint8_t* message = (const uint8_t*)s_OpenSSLMessage;
  // OpenSSL signed the text without its terminator, so strlen is used here and not sizeof.
  uint32_t messageLength = (uint32_t)std::strlen(s_OpenSSLMessage);
  uint8_t signature[128];
  uint32_t signatureLength = sizeof(signature);
  ASSERT_EQ(ComKey_CreateSignature(&m_Key, message, messageLength, signature, &signatureLength), 0);
  EXPECT_EQ(std::vector<uint8_t>(signature, signature + signatureLength), FromHex(s_OpenSSLSignatureHex));

  std::vector<uint8_t> pub = FromHex(s_OpenSSLPublicHex);
  // Verification refuses a record with a private key, so m_Key, which has just signed, cannot
  // check the result. A second record imports the public half.
  ComKey verifier;
  ASSERT_EQ(ComKey_Initialize(&verifier), 0);
  ASSERT_EQ(ComKey_FromBytes(&verifier, pub.data(), (uint32_t)pub.size()), 0);
  std::vector<uint8_t> expected = FromHex(s_OpenSSLSignatureHex);
  EXPECT_EQ(ComKey_VerifySignature(&verifier, message, messageLength, expected.data(), (uint32_t)expected.size()), 0);
  ComKey_Dispose(&verifier);
}

// -1 means there is no private key to sign with, whether the record is public or empty. -5 here is
// an output buffer one byte short of the 128 needed.
TEST_F(ComKeyTest, CreateSignatureRefusals)
{
  const uint8_t data[] = "x";
  uint8_t signature[128];
  uint32_t signatureLength = sizeof(signature);
  EXPECT_EQ(ComKey_CreateSignature(&m_Public, data, sizeof(data), signature, &signatureLength), -1);
  EXPECT_EQ(ComKey_CreateSignature(&m_Key, data, sizeof(data), signature, &signatureLength), -1);
  signatureLength = 127;
  EXPECT_EQ(ComKey_CreateSignature(s_Generated, data, sizeof(data), signature, &signatureLength), -5);
  // An empty message has a digest too.
  signatureLength = sizeof(signature);
  ASSERT_EQ(ComKey_CreateSignature(s_Generated, nullptr, 0, signature, &signatureLength), 0);
  EXPECT_EQ(ComKey_VerifySignature(&m_Public, nullptr, 0, signature, signatureLength), 0);
}

// The allocated flag records where the structure lives: 1 when InitializePtr allocated it, 0 for a
// record on the caller's stack that was set up with Initialize.
TEST(ComKey, AllocatedRecordIsFreedByDisposePtr)
{
  ComKey* key = nullptr;
  ASSERT_EQ(ComKey_InitializePtr(&key), 0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->allocated, 1);
  EXPECT_EQ(ComKey_HasKey(key), 0);
  std::vector<uint8_t> pub = FromHex(s_OpenSSLPublicHex);
  ASSERT_EQ(ComKey_FromBytes(key, pub.data(), (uint32_t)pub.size()), 0);
  ComKey_DisposePtr(&key);
  EXPECT_EQ(key, nullptr);
  // Disposing again after the pointer was cleared, or passing no pointer at all, does nothing, so
  // clean-up code need not check first.
  ComKey_DisposePtr(&key);
  ComKey_DisposePtr(nullptr);
  EXPECT_EQ(ComKey_InitializePtr(nullptr), -1);

  ComKey local;
  ASSERT_EQ(ComKey_Initialize(&local), 0);
  EXPECT_EQ(local.allocated, 0);
  ComKey_Dispose(&local);
}
