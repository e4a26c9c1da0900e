#include "Libs/Encryption/TQX_AESEncryption.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t> FromHex(const std::string& hex)
{
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// NIST SP 800-38A F.2.5/F.2.6, CBC-AES256.
const char s_NistKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char s_NistIV[] = "000102030405060708090a0b0c0d0e0f";
const char s_NistPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char s_NistCipher[] = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TQX_AESKey NistKey()
{
  TQX_AESKey key;
  TQX_AESKey_Clear(&key);
  std::vector<uint8_t> k = FromHex(s_NistKey);
  std::vector<uint8_t> iv = FromHex(s_NistIV);
  std::memcpy(key.key, k.data(), 32);
  key.keyLength = 32;
  std::memcpy(key.IV, iv.data(), 16);
  return key;
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; i++)
    out[i] = (uint8_t)(seed + i * 7);
  return out;
}

std::vector<uint8_t> Encrypt(const TQX_AESKey& key, const std::vector<uint8_t>& plain)
{
  std::vector<uint8_t> out(plain.size() + 32);
  uint32_t length = (uint32_t)out.size();
  if (TQX_AESEncryption_QuickEncrypt(&key, plain.data(), (uint32_t)plain.size(), out.data(), &length) != 0)
    return {};
  out.resize(length);
  return out;
}

// Plain CBC without padding, to build ciphertexts whose last block decrypts to chosen bytes.
std::vector<uint8_t> RawCbc(const TQX_AESKey& key, const std::vector<uint8_t>& blocks, bool decrypt)
{
  int cipher = register_cipher(&aes_desc);
  symmetric_CBC cbc;
  std::vector<uint8_t> out(blocks.size());
  EXPECT_EQ(cbc_start(cipher, key.IV, key.key, 32, 0, &cbc), CRYPT_OK);
  if (decrypt)
    EXPECT_EQ(cbc_decrypt(blocks.data(), out.data(), blocks.size(), &cbc), CRYPT_OK);
  else
    EXPECT_EQ(cbc_encrypt(blocks.data(), out.data(), blocks.size(), &cbc), CRYPT_OK);
  cbc_done(&cbc);
  return out;
}

} // namespace

TEST(TQX_AESEncryption, NistVectorsThroughTheWrapper)
{
  TQX_AESKey key = NistKey();
  std::vector<uint8_t> plain = FromHex(s_NistPlain);
  std::vector<uint8_t> cipher = Encrypt(key, plain);
  ASSERT_EQ(cipher.size(), 80u); // a whole number of blocks gains a block of padding
  EXPECT_EQ(std::vector<uint8_t>(cipher.begin(), cipher.begin() + 64), FromHex(s_NistCipher));
  std::vector<uint8_t> pad = RawCbc(key, cipher, true);
  EXPECT_EQ(std::vector<uint8_t>(pad.begin() + 64, pad.end()), std::vector<uint8_t>(16, 16));

  std::vector<uint8_t> back(80);
  uint32_t backLength = (uint32_t)back.size();
  ASSERT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), (uint32_t)cipher.size(), back.data(), &backLength), 0);
  back.resize(backLength);
  EXPECT_EQ(back, plain);

  // The unpadded NIST ciphertext streams its first three blocks out; its last is no valid padding.
  std::vector<uint8_t> nist = FromHex(s_NistCipher);
  TQX_AESEncryptState state;
  ASSERT_EQ(TQX_AESEncrypt_Initialize(&state, &key), 0);
  uint8_t out[64];
  uint32_t outLength = sizeof(out);
  ASSERT_EQ(TQX_AESEncrypt_DecryptBytes(&state, nist.data(), (uint32_t)nist.size(), out, &outLength), 0);
  ASSERT_EQ(outLength, 48u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 48), std::vector<uint8_t>(plain.begin(), plain.begin() + 48));
  outLength = sizeof(out);
  EXPECT_EQ(TQX_AESEncrypt_FinishDecryption(&state, out, &outLength), 2);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(&state), 0);
  EXPECT_EQ(state.m_I, nullptr);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(&state), 1);
}

TEST(TQX_AESEncryption, LengthsRoundUpWithPkcs7AndRoundTrip)
{
  TQX_AESKey key = NistKey();
  struct
  {
    uint32_t plain;
    uint32_t cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {100, 112}, {1000, 1008}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.plain);
    std::vector<uint8_t> plain = Pattern(c.plain, 3);
    std::vector<uint8_t> cipher = Encrypt(key, plain);
    ASSERT_EQ(cipher.size(), c.cipher);
    std::vector<uint8_t> raw = RawCbc(key, cipher, true);
    uint8_t pad = (uint8_t)(c.cipher - c.plain);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + c.plain, raw.end()), std::vector<uint8_t>(pad, pad));

    std::vector<uint8_t> back(cipher.size());
    uint32_t backLength = (uint32_t)back.size();
    ASSERT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), (uint32_t)cipher.size(), back.data(), &backLength),
              0);
    back.resize(backLength);
    EXPECT_EQ(back, plain);
  }
}

TEST(TQX_AESEncryption, StreamingInPiecesMatchesOneCall)
{
  TQX_AESKey key = NistKey();
  key.IV[5] = 0x99;
  std::vector<uint8_t> plain = Pattern(203, 9);
  std::vector<uint8_t> whole = Encrypt(key, plain);
  ASSERT_EQ(whole.size(), 208u);

  const uint32_t pieces[] = {1, 3, 15, 16, 17, 0, 32, 7, 112};
  TQX_AESEncryptState state;
  ASSERT_EQ(TQX_AESEncrypt_Initialize(&state, &key), 0);
  std::vector<uint8_t> streamed;
  size_t at = 0;
  for (uint32_t piece : pieces)
  {
    uint8_t out[160];
    uint32_t outLength = sizeof(out);
    ASSERT_EQ(TQX_AESEncrypt_EncryptBytes(&state, plain.data() + at, piece, out, &outLength), 0);
    streamed.insert(streamed.end(), out, out + outLength);
    at += piece;
    EXPECT_EQ(at - streamed.size(), at % 16); // at most 15 bytes wait
  }
  ASSERT_EQ(at, plain.size());
  uint8_t last[16];
  uint32_t lastLength = sizeof(last);
  ASSERT_EQ(TQX_AESEncrypt_FinishEncryption(&state, last, &lastLength), 0);
  streamed.insert(streamed.end(), last, last + lastLength);
  // A finished stream takes nothing more.
  uint32_t more = sizeof(last);
  EXPECT_EQ(TQX_AESEncrypt_EncryptBytes(&state, plain.data(), 16, last, &more), 1);
  more = sizeof(last);
  EXPECT_EQ(TQX_AESEncrypt_FinishEncryption(&state, last, &more), 1);
  ASSERT_EQ(TQX_AESEncrypt_Dispose(&state), 0);
  EXPECT_EQ(streamed, whole);

  ASSERT_EQ(TQX_AESEncrypt_Initialize(&state, &key), 0);
  std::vector<uint8_t> back;
  at = 0;
  for (uint32_t piece : {16u, 5u, 11u, 32u, 1u, 143u})
  {
    uint8_t out[160];
    uint32_t outLength = sizeof(out);
    ASSERT_EQ(TQX_AESEncrypt_DecryptBytes(&state, whole.data() + at, piece, out, &outLength), 0);
    back.insert(back.end(), out, out + outLength);
    at += piece;
    EXPECT_LE(at - back.size(), 16u);
    EXPECT_GE(at - back.size(), 1u); // a complete last block waits for the finish
  }
  ASSERT_EQ(at, whole.size());
  uint8_t tail[16];
  uint32_t tailLength = sizeof(tail);
  ASSERT_EQ(TQX_AESEncrypt_FinishDecryption(&state, tail, &tailLength), 0);
  back.insert(back.end(), tail, tail + tailLength);
  ASSERT_EQ(TQX_AESEncrypt_Dispose(&state), 0);
  EXPECT_EQ(back, plain);
}

TEST(TQX_AESEncryption, TwoStreamsAtOnceKeepTheirOwnState)
{
  TQX_AESKey a = NistKey();
  TQX_AESKey b = NistKey();
  b.key[0] ^= 1;
  std::vector<uint8_t> plain = Pattern(48, 1);
  TQX_AESEncryptState sa, sb;
  ASSERT_EQ(TQX_AESEncrypt_Initialize(&sa, &a), 0);
  ASSERT_EQ(TQX_AESEncrypt_Initialize(&sb, &b), 0);
  std::vector<uint8_t> ca, cb;
  for (size_t at = 0; at < plain.size(); at += 8)
  {
    uint8_t out[16];
    uint32_t length = sizeof(out);
    ASSERT_EQ(TQX_AESEncrypt_EncryptBytes(&sa, plain.data() + at, 8, out, &length), 0);
    ca.insert(ca.end(), out, out + length);
    length = sizeof(out);
    ASSERT_EQ(TQX_AESEncrypt_EncryptBytes(&sb, plain.data() + at, 8, out, &length), 0);
    cb.insert(cb.end(), out, out + length);
  }
  uint8_t out[16];
  uint32_t length = sizeof(out);
  ASSERT_EQ(TQX_AESEncrypt_FinishEncryption(&sa, out, &length), 0);
  ca.insert(ca.end(), out, out + length);
  length = sizeof(out);
  ASSERT_EQ(TQX_AESEncrypt_FinishEncryption(&sb, out, &length), 0);
  cb.insert(cb.end(), out, out + length);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(&sa), 0);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(&sb), 0);
  EXPECT_EQ(ca, Encrypt(a, plain));
  EXPECT_EQ(cb, Encrypt(b, plain));
  EXPECT_NE(ca, cb);
}

TEST(TQX_AESEncryption, WrongKeyTamperingAndTruncationAreResultCodes)
{
  TQX_AESKey key = NistKey();
  std::vector<uint8_t> plain = Pattern(15, 40);
  std::vector<uint8_t> cipher = Encrypt(key, plain);
  ASSERT_EQ(cipher.size(), 16u);

  // Wrong key or IV: the padding decides, and no output is claimed. With one block in 256 the
  // random last byte happens to be a valid 0x01 pad, so try several keys and expect most to fail.
  int refused = 0;
  for (int i = 0; i < 16; i++)
  {
    TQX_AESKey other = key;
    other.key[i] ^= 0x01;
    uint8_t back[16];
    std::memset(back, 0xAA, sizeof(back));
    uint32_t backLength = sizeof(back);
    int32_t rc = TQX_AESEncryption_QuickDecrypt(&other, cipher.data(), 16, back, &backLength);
    if (rc == -3)
    {
      refused++;
      EXPECT_EQ(backLength, 16u); // untouched
    }
    else
      EXPECT_EQ(rc, 0);
  }
  EXPECT_GE(refused, 12);

  std::vector<uint8_t> longer = Encrypt(key, Pattern(64, 2));
  struct
  {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
    {"not a whole block", std::vector<uint8_t>(longer.begin(), longer.begin() + 70)},
    {"one byte", std::vector<uint8_t>(longer.begin(), longer.begin() + 1)},
    {"last block dropped", std::vector<uint8_t>(longer.begin(), longer.begin() + 64)},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> back(96, 0xAA);
    uint32_t backLength = (uint32_t)back.size();
    int32_t rc = TQX_AESEncryption_QuickDecrypt(&key, c.bytes.data(), (uint32_t)c.bytes.size(), back.data(), &backLength);
    EXPECT_EQ(rc, -3);
    // Blocks that did decrypt before the failure are wiped, not left as a result.
    for (uint8_t b : back)
      if (b != 0 && b != 0xAA)
      {
        ADD_FAILURE() << "decrypted bytes left in the output";
        break;
      }
  }

  std::vector<uint8_t> back(16);
  uint32_t backLength = (uint32_t)back.size();
  EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), 0, back.data(), &backLength), -2);
}

TEST(TQX_AESEncryption, PaddingIsCheckedStrictly)
{
  TQX_AESKey key = NistKey();
  std::vector<uint8_t> body = Pattern(16, 77);
  struct
  {
    const char* name;
    std::vector<uint8_t> last;
    int32_t want;
    uint32_t plainLength;
  } cases[] = {
    {"pad 0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}, -3, 0},
    {"pad 17", std::vector<uint8_t>(16, 17), -3, 0},
    {"pad 255", std::vector<uint8_t>(16, 255), -3, 0},
    {"pad 2 over a 3", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 3, 2}, -3, 0},
    {"pad 16 with one byte off", {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 15, 16}, -3, 0},
    {"pad 1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}, 0, 31},
    {"pad 3", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 3, 3, 3}, 0, 29},
    {"pad 16", std::vector<uint8_t>(16, 16), 0, 16},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blocks = body;
    blocks.insert(blocks.end(), c.last.begin(), c.last.end());
    std::vector<uint8_t> cipher = RawCbc(key, blocks, false);
    std::vector<uint8_t> back(32, 0xAA);
    uint32_t backLength = (uint32_t)back.size();
    EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), 32, back.data(), &backLength), c.want);
    if (c.want == 0)
    {
      ASSERT_EQ(backLength, c.plainLength);
      EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + c.plainLength),
                std::vector<uint8_t>(blocks.begin(), blocks.begin() + c.plainLength));
    }
    else
    {
      std::vector<uint8_t> want(16, 0); // the first block decrypted, then was wiped
      want.resize(32, 0xAA);
      EXPECT_EQ(back, want);
    }
  }
}

TEST(TQX_AESEncryption, SmallCapacityWritesNothingPastIt)
{
  TQX_AESKey key = NistKey();
  for (uint32_t length : {15u, 16u, 40u})
  {
    SCOPED_TRACE(length);
    std::vector<uint8_t> plain = Pattern(length, 5);
    uint32_t needed = (length / 16 + 1) * 16;
    std::vector<uint8_t> out(needed + 16, 0xEE);
    uint32_t outLength = needed - 16;
    EXPECT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), length, out.data(), &outLength), -3);
    for (uint32_t i = needed - 16; i < out.size(); i++)
      ASSERT_EQ(out[i], 0xEE) << i;
    outLength = needed;
    EXPECT_EQ(TQX_AESEncryption_QuickEncrypt(&key, plain.data(), length, out.data(), &outLength), 0);
    EXPECT_EQ(outLength, needed);
    EXPECT_EQ(out[needed], 0xEE);
  }

  // A stream call with too little room consumes nothing: the same call with room still works.
  TQX_AESEncryptState state;
  ASSERT_EQ(TQX_AESEncrypt_Initialize(&state, &key), 0);
  std::vector<uint8_t> plain = Pattern(40, 5);
  uint8_t out[48];
  uint32_t outLength = 16;
  EXPECT_EQ(TQX_AESEncrypt_EncryptBytes(&state, plain.data(), 40, out, &outLength), 3);
  outLength = sizeof(out);
  ASSERT_EQ(TQX_AESEncrypt_EncryptBytes(&state, plain.data(), 40, out, &outLength), 0);
  EXPECT_EQ(outLength, 32u);
  uint32_t lastLength = 15;
  EXPECT_EQ(TQX_AESEncrypt_FinishEncryption(&state, out + 32, &lastLength), 3);
  lastLength = 16;
  ASSERT_EQ(TQX_AESEncrypt_FinishEncryption(&state, out + 32, &lastLength), 0);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(&state), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 48), Encrypt(key, plain));

  // Decrypting: the finish needs room for the plaintext of the last block only.
  std::vector<uint8_t> cipher = Encrypt(key, Pattern(20, 1));
  uint8_t back[32];
  uint32_t backLength = 15;
  EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), 32, back, &backLength), -2);
  backLength = 19;
  EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), 32, back, &backLength), -3);
  backLength = 20;
  EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, cipher.data(), 32, back, &backLength), 0);
  EXPECT_EQ(backLength, 20u);
}

TEST(TQX_AESEncryption, StreamRefusals)
{
  TQX_AESKey key = NistKey();
  TQX_AESEncryptState state;
  key.keyLength = 64; // longer than the record's key array
  EXPECT_EQ(TQX_AESEncrypt_Initialize(&state, &key), 2);
  EXPECT_EQ(state.m_I, nullptr);
  key.keyLength = 0;
  EXPECT_EQ(TQX_AESEncrypt_Initialize(&state, &key), 2);
  uint8_t out[32];
  uint32_t outLength = sizeof(out);
  EXPECT_EQ(TQX_AESEncryption_QuickEncrypt(&key, out, 4, out, &outLength), -1);
  EXPECT_EQ(TQX_AESEncryption_QuickDecrypt(&key, out, 16, out, &outLength), -1);
  EXPECT_EQ(TQX_AESEncrypt_Initialize(&state, nullptr), 4);
  EXPECT_EQ(TQX_AESEncrypt_Initialize(nullptr, &key), 4);

  state.m_I = nullptr;
  outLength = sizeof(out);
  EXPECT_EQ(TQX_AESEncrypt_EncryptBytes(&state, out, 4, out, &outLength), 1);
  EXPECT_EQ(TQX_AESEncrypt_DecryptBytes(&state, out, 16, out, &outLength), 1);
  EXPECT_EQ(TQX_AESEncrypt_FinishEncryption(&state, out, &outLength), 1);
  EXPECT_EQ(TQX_AESEncrypt_FinishDecryption(&state, out, &outLength), 1);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(&state), 1);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(nullptr), 1);

  key = NistKey();
  ASSERT_EQ(TQX_AESEncrypt_Initialize(&state, &key), 0);
  outLength = sizeof(out);
  EXPECT_EQ(TQX_AESEncrypt_DecryptBytes(&state, nullptr, 0, out, &outLength), 1);
  EXPECT_EQ(TQX_AESEncrypt_Dispose(&state), 0);
}

TEST(TQX_AESEncryption, Pbkdf2HmacMd5Vectors)
{
  // Computed with two independent PBKDF2 implementations (Python's hashlib and OpenSSL).
  struct
  {
    std::string password;
    std::string salt;
    uint32_t iterations;
    const char* want;
  } cases[] = {
    {"password", "salt", 1, "f31afb6d931392daa5e3130f47f9a9b6e8e72029d8350b9fb27a9e0e00b9d991"},
    {"password", "salt", 2, "042407b552be345ad6eee2cf2f7ed01dd9662d8f0c6950eaec7124aa0c82279e"},
    {"password", "salt", 4096, "15001f89b9c29ee6998c520d1a0629e893cc3f996a08d27060e4c33305bf0fb2"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "8d5d0aad94d14420429fbc7e5b087d7a5527e65dfd0d486a310e8a7b6ff5a21b"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.password + "/" + std::to_string(c.iterations));
    TQX_AESKey key;
    TQX_AESKey_Clear(&key);
    std::memset(key.IV, 0x42, sizeof(key.IV));
    ASSERT_EQ(TQX_AESKeyGenerateKeyFromPassphrase(c.password.c_str(), (const uint8_t*)c.salt.data(),
                                                  (uint32_t)c.salt.size(), c.iterations, &key),
              0);
    EXPECT_EQ(std::vector<uint8_t>(key.key, key.key + 32), FromHex(c.want));
    EXPECT_EQ(key.keyLength, 32u);
    EXPECT_EQ(std::vector<uint8_t>(key.IV, key.IV + 16), std::vector<uint8_t>(16, 0x42));
  }

  // Raw key bytes, the private-key lock's shape: 32 bytes, 64-byte salt, 1024 iterations.
  std::vector<uint8_t> raw = Pattern(32, 0);
  std::vector<uint8_t> salt = Pattern(64, 0);
  for (size_t i = 0; i < 32; i++)
    raw[i] = (uint8_t)i;
  for (size_t i = 0; i < 64; i++)
    salt[i] = (uint8_t)i;
  TQX_AESKey key;
  TQX_AESKey_Clear(&key);
  ASSERT_EQ(TQX_AESKeyGenerateKey(raw.data(), salt.data(), 64, 1024, &key), 0);
  EXPECT_EQ(std::vector<uint8_t>(key.key, key.key + 32),
            FromHex("c268faba9b8577ddd02b58a0c3305152c4845faf614aaf8f4736262bfd6e6e2b"));

  TQX_AESKey again;
  TQX_AESKey_Clear(&again);
  ASSERT_EQ(TQX_AESKeyGenerateKey(raw.data(), salt.data(), 64, 1024, &again), 0);
  EXPECT_EQ(std::memcmp(again.key, key.key, 32), 0);
  salt[63] ^= 1;
  ASSERT_EQ(TQX_AESKeyGenerateKey(raw.data(), salt.data(), 64, 1024, &again), 0);
  EXPECT_NE(std::memcmp(again.key, key.key, 32), 0);

  EXPECT_EQ(TQX_AESKeyGenerateKeyFromPassphrase("x", salt.data(), 8, 1, nullptr), 1);
  EXPECT_EQ(TQX_AESKeyGenerateKey(raw.data(), salt.data(), 8, 1, nullptr), 1);
  EXPECT_EQ(TQX_AESKeyGenerateKey(nullptr, salt.data(), 8, 1, &again), 1);
  EXPECT_EQ(TQX_AESKeyGenerateKeyFromPassphrase("x", nullptr, 8, 1, &again), 1);
  // HMAC takes no empty key, so an empty passphrase is refused; an empty salt is allowed.
  EXPECT_EQ(TQX_AESKeyGenerateKeyFromPassphrase("", salt.data(), 8, 1, &again), 1);
  EXPECT_EQ(TQX_AESKeyGenerateKeyFromPassphrase(nullptr, salt.data(), 8, 1, &again), 1);
  EXPECT_EQ(TQX_AESKeyGenerateKeyFromPassphrase("password", nullptr, 0, 1, &again), 0);
  EXPECT_EQ(std::vector<uint8_t>(again.key, again.key + 32),
            FromHex("a509e3958c131896eeb7208ba754c863c91ab72ee6987a2d42fdd4d08947bdca"));
}
