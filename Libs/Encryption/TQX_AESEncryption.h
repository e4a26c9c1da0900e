// AES-256-CBC with PKCS#7 padding over the crypto library, as a stream (feed bytes, then finish)
// and as one-call encryption of a whole buffer, plus PBKDF2-HMAC-MD5 key derivation. Encrypted
// sessions lock their message bodies with it and the private-key files their key data. The
// ciphertext carries no header: the caller keeps the IV beside it.
#pragma once

#include <cstddef>
#include <cstdint>

struct TQX_AESKey
{
  uint8_t key[32]; // only the first keyLength bytes count
  uint32_t keyLength; // 32 for every key the system makes
  uint8_t IV[16]; // used by the next stream started with this record
};

void TQX_AESKey_Clear(TQX_AESKey* key);

struct TQX_AESEncryptInternal;

// One stream: one message in one direction. m_I is null until initialised and after disposal.
struct TQX_AESEncryptState
{
  TQX_AESEncryptInternal* m_I;
};

// Stream operations. Results are small positive numbers; 0 is success. outLength: in the
// capacity, out the bytes written. A capacity too small writes nothing and consumes nothing.
// 0; 1 the AES cipher cannot be registered; 2 the CBC start failed (also a key length that is
// not 16, 24 or 32); 3 no memory; 4 a null argument.
int32_t TQX_AESEncrypt_Initialize(TQX_AESEncryptState* state, const TQX_AESKey* key);
// 0; 1 a block encryption failed or the stream is not open for feeding; 3 capacity too small.
int32_t TQX_AESEncrypt_EncryptBytes(TQX_AESEncryptState* state, const uint8_t* input, uint32_t length,
                                    uint8_t* output, uint32_t* outLength);
// Pads what is buffered and encrypts the last block. 0; 1 padding failed or the stream is not open;
// 2 the encryption failed; 3 capacity too small.
int32_t TQX_AESEncrypt_FinishEncryption(TQX_AESEncryptState* state, uint8_t* output, uint32_t* outLength);
// Keeps a complete block that ends the input for the finish. 0; 1 nothing buffered and no input, a
// block decryption failed or the stream is not open; 3 capacity too small.
int32_t TQX_AESEncrypt_DecryptBytes(TQX_AESEncryptState* state, const uint8_t* input, uint32_t length,
                                    uint8_t* output, uint32_t* outLength);
// Decrypts the last block and strips its padding. 0; 1 the decryption failed or the stream is not
// open; 2 the padding is not valid (also a ciphertext that was not a whole number of blocks);
// 3 capacity too small.
int32_t TQX_AESEncrypt_FinishDecryption(TQX_AESEncryptState* state, uint8_t* output, uint32_t* outLength);
// Wipes and frees the state. 0; 1 the handle holds no state.
int32_t TQX_AESEncrypt_Dispose(TQX_AESEncryptState* state);

// One-call operations; outLength as above. The stream is disposed on every path.
// Encrypt needs a capacity of the length rounded up to the next multiple of 16, plus 16 when the
// length already is one. 0; -1 initialisation; -2 feeding; -3 finishing; -4 disposal failed.
int32_t TQX_AESEncryption_QuickEncrypt(const TQX_AESKey* key, const uint8_t* input, uint32_t length,
                                       uint8_t* output, uint32_t* outLength);
// 0; -1 initialisation; -2 decrypting; -3 finishing (wrong key, tampered or truncated ciphertext);
// -4 disposal failed. On failure nothing decrypted is left in the output.
int32_t TQX_AESEncryption_QuickDecrypt(const TQX_AESKey* key, const uint8_t* input, uint32_t length,
                                       uint8_t* output, uint32_t* outLength);

// PBKDF2-HMAC-MD5 into a 32-byte key; the IV of the output record is left as it was.
// 0; 1 null output, MD5 unavailable or derivation failed (also an empty password).
int32_t TQX_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt, uint32_t saltLength,
                                            uint32_t iterations, TQX_AESKey* out);
// The same with exactly 32 raw key bytes as the password.
int32_t TQX_AESKeyGenerateKey(const uint8_t* keyBytes, const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
                              TQX_AESKey* out);
