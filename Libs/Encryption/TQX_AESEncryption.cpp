/*
 * Encrypts and decrypts byte streams with AES in CBC mode and PKCS#7 padding through LibTomCrypt,
 * and derives AES keys from passphrases or raw bytes. A state serves one message in one direction:
 * initialise, feed data in pieces of any size, finish, dispose. Incomplete blocks wait in the
 * state between calls, and the finish step adds or removes the padding. The two Quick functions
 * run that whole sequence for data held in memory. Key derivation fills only the key and its
 * length, so the IV has to be set separately before a state is initialised.
 */
#include "Libs/Encryption/TQX_AESEncryption.h"

#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

#include <climits>

static const char s_Tag[] = "TQX_AESEncryption";

static const uint32_t s_AES_Block = 16;

// 32 bytes select AES-256. The type matches the length argument of pkcs_5_alg2.
static const unsigned long s_AES_DerivedLength = 32;

enum
{
  _AES_Phase_Open = 0,
  _AES_Phase_Finished = 1,
};

// The running state of one message. Encryption and decryption share it but buffer differently, so
// the two must not be mixed on one state.
struct TQX_AESEncryptInternal
{
  // Carries the chaining value from call to call, which is why pieces must arrive in order and a
  // failed cipher call cannot simply be repeated.
  symmetric_CBC cbc;
  int cipherIndex;
  // Holds input not yet processed: up to 15 bytes between calls when encrypting, up to 16 when
  // decrypting.
  uint8_t inBuffer[160];
  uint8_t outBuffer[160];
  uint32_t bufIndex;
  uint8_t phase;
};

// Wipes the key, the IV and the length; a cleared key is then refused by TQX_AESEncrypt_Initialize
// because its length is 0.
void TQX_AESKey_Clear(TQX_AESKey* key)
{
  if (key != nullptr)
    zeromem(key, sizeof(*key));
}

// The gate for all data and finish calls: it yields null for a missing, uninitialised or finished
// state, so nothing can be added after the padding. Disposal does not pass through it and works in
// either phase.
static TQX_AESEncryptInternal* _TQX_AES_Open(TQX_AESEncryptState* state)
{
  if (state == nullptr || state->m_I == nullptr || state->m_I->phase != _AES_Phase_Open)
    return nullptr;
  return state->m_I;
}

// Returns 0, or 1 when the cipher cannot be registered, 2 for a bad key, 3 for no memory and 4 for
// a null argument. The state's old pointer is overwritten, so dispose a used state first.
int32_t TQX_AESEncrypt_Initialize(TQX_AESEncryptState* state, const TQX_AESKey* key)
{
  if (state == nullptr)
    return 4;
  // Cleared before anything can fail, so that a state whose initialisation failed is refused by
  // every later call.
  state->m_I = nullptr;
  if (key == nullptr)
    return 4;
  // Registering the same cipher again returns its existing index, so this can run for every state.
  int cipherIndex = register_cipher(&aes_desc);
  if (cipherIndex == -1)
    return 1;
  // The record's key array holds 32 bytes; any other length would make the key schedule read
  // past it or pick a weaker cipher than the peer expects.
  if (key->keyLength != 16 && key->keyLength != 24 && key->keyLength != 32)
  {
    VLOG_DBG(s_Tag, "cbc_start: %i", CRYPT_INVALID_KEYSIZE);
    return 2;
  }
  TQX_AESEncryptInternal* internal = (TQX_AESEncryptInternal*)WAllocator_Calloc(sizeof(TQX_AESEncryptInternal));
  if (internal == nullptr)
    return 3;
  internal->cipherIndex = cipherIndex;
  // The 0 asks for the standard number of rounds for the key length.
  int err = cbc_start(cipherIndex, key->IV, key->key, (int)key->keyLength, 0, &internal->cbc);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "cbc_start: %i", err);
    // The key schedule may be partly set up, so the memory is wiped before it is freed.
    zeromem(internal, sizeof(*internal));
    WAllocator_Free(internal);
    return 2;
  }
  state->m_I = internal;
  return 0;
}

// Writes only whole blocks and keeps the rest. With 5 bytes waiting and 30 new ones the total is
// 35: 11 bytes complete the first block, 16 are encrypted directly, 3 wait, and 32 are written.
// Input and output must not overlap while bytes are waiting, because the first block written would
// cover input not yet read.
int32_t TQX_AESEncrypt_EncryptBytes(TQX_AESEncryptState* state, const uint8_t* input, uint32_t length,
                                    uint8_t* output, uint32_t* outLength)
{
  TQX_AESEncryptInternal* internal = _TQX_AES_Open(state);
  if (internal == nullptr || outLength == nullptr || (input == nullptr && length > 0))
    return 1;
  // Summed in 64 bits, as a length near the 32-bit limit plus the waiting bytes would wrap.
  uint64_t total = (uint64_t)internal->bufIndex + length;
  uint64_t needed = total - total % s_AES_Block;
  // Checked before the state changes, so after a 3 the same call can be repeated with a larger
  // output.
  if (needed > *outLength || (needed > 0 && output == nullptr))
    return 3;

  uint32_t written = 0;
  if (internal->bufIndex > 0)
  {
    uint32_t take = s_AES_Block - internal->bufIndex;
    if (take > length)
      take = length;
    Memory_Copy(internal->inBuffer + internal->bufIndex, input, take);
    internal->bufIndex += take;
    input += take;
    length -= take;
    // The input did not fill the block; all of it is now buffered and there is nothing to write
    // yet.
    if (internal->bufIndex < s_AES_Block)
    {
      *outLength = 0;
      return 0;
    }
    int err = cbc_encrypt(internal->inBuffer, internal->outBuffer, s_AES_Block, &internal->cbc);
    if (err != CRYPT_OK)
    {
      VLOG_DBG(s_Tag, "cbc_encrypt: %i", err);
      return 1;
    }
    Memory_Copy(output, internal->outBuffer, s_AES_Block);
    written = s_AES_Block;
    internal->bufIndex = 0;
  }
  uint32_t whole = length - length % s_AES_Block;
  if (whole > 0)
  {
    int err = cbc_encrypt(input, output + written, whole, &internal->cbc);
    if (err != CRYPT_OK)
    {
      VLOG_DBG(s_Tag, "cbc_encrypt: %i", err);
      return 1;
    }
    written += whole;
  }
  Memory_Copy(internal->inBuffer, input + whole, length - whole);
  internal->bufIndex = length - whole;
  *outLength = written;
  return 0;
}

// Pads and encrypts the last block; it always writes exactly 16 bytes. The waiting count must be
// below 16, which keeps the padding between 1 and 16.
int32_t TQX_AESEncrypt_FinishEncryption(TQX_AESEncryptState* state, uint8_t* output, uint32_t* outLength)
{
  TQX_AESEncryptInternal* internal = _TQX_AES_Open(state);
  if (internal == nullptr || outLength == nullptr || internal->bufIndex >= s_AES_Block)
    return 1;
  if (*outLength < s_AES_Block || output == nullptr)
    return 3;
  // With 3 bytes waiting, 13 bytes of value 13 are added. With none waiting a full block of 16s
  // follows, so that decryption can always find padding to remove.
  uint8_t pad = (uint8_t)(s_AES_Block - internal->bufIndex);
  Memory_Set(internal->inBuffer + internal->bufIndex, pad, pad);
  int err = cbc_encrypt(internal->inBuffer, internal->outBuffer, s_AES_Block, &internal->cbc);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "cbc_encrypt: %i", err);
    return 2;
  }
  Memory_Copy(output, internal->outBuffer, s_AES_Block);
  internal->bufIndex = s_AES_Block;
  internal->phase = _AES_Phase_Finished;
  *outLength = s_AES_Block;
  return 0;
}

// Holds back 1 to 16 bytes, so even block-aligned input yields less than it brings: 48 bytes write
// 32 and keep 16. The held block is decrypted by the next call that brings more data, or by the
// finish. As with encryption, input and output must not overlap while bytes are waiting.
int32_t TQX_AESEncrypt_DecryptBytes(TQX_AESEncryptState* state, const uint8_t* input, uint32_t length,
                                    uint8_t* output, uint32_t* outLength)
{
  TQX_AESEncryptInternal* internal = _TQX_AES_Open(state);
  if (internal == nullptr || outLength == nullptr || (input == nullptr && length > 0))
    return 1;
  if (internal->bufIndex == 0 && length == 0)
  {
    VLOG_DBG(s_Tag, "aesEncryptState->m_I->bufIndex: %i", (int)internal->bufIndex);
    return 1;
  }
  // A complete block that ends the input may be the padded last one: it waits for the finish.
  uint64_t total = (uint64_t)internal->bufIndex + length;
  // An exact multiple of the block size keeps a whole block instead of nothing.
  uint64_t keep = total % s_AES_Block;
  if (keep == 0)
    keep = s_AES_Block;
  uint64_t needed = total - keep;
  if (needed > *outLength || (needed > 0 && output == nullptr))
    return 3;

  uint32_t written = 0;
  // When output is due, the total exceeds 16, so the input surely has the bytes to complete the
  // waiting block. If a full block was waiting, take is 0 and it is decrypted as it stands.
  if (needed > 0 && internal->bufIndex > 0)
  {
    uint32_t take = s_AES_Block - internal->bufIndex;
    Memory_Copy(internal->inBuffer + internal->bufIndex, input, take);
    input += take;
    length -= take;
    int err = cbc_decrypt(internal->inBuffer, internal->outBuffer, s_AES_Block, &internal->cbc);
    if (err != CRYPT_OK)
    {
      VLOG_DBG(s_Tag, "cbc_decrypt: %i", err);
      return 1;
    }
    Memory_Copy(output, internal->outBuffer, s_AES_Block);
    written = s_AES_Block;
    internal->bufIndex = 0;
  }
  uint32_t direct = (uint32_t)needed - written;
  if (direct > 0)
  {
    int err = cbc_decrypt(input, output + written, direct, &internal->cbc);
    if (err != CRYPT_OK)
    {
      VLOG_DBG(s_Tag, "cbc_decrypt: %i", err);
      // Also clears the block already written from the buffer, so a failed call leaves no partial
      // plaintext.
      zeromem(output, written + direct);
      return 1;
    }
    written += direct;
    input += direct;
    length -= direct;
  }
  // Appends to the waiting bytes if nothing was decrypted, otherwise starts at 0; either way the
  // count ends up equal to keep.
  Memory_Copy(internal->inBuffer + internal->bufIndex, input, length);
  internal->bufIndex += length;
  // The scratch block held plaintext, which need not outlive the call.
  zeromem(internal->outBuffer, sizeof(internal->outBuffer));
  *outLength = written;
  return 0;
}

// 1..16 when the block ends in valid PKCS#7 padding, else 0; the check looks at every byte the
// same way whatever the padding, so its time tells nothing about where it failed.
static uint32_t _TQX_AES_PaddingLength(const uint8_t* block)
{
  uint32_t pad = block[s_AES_Block - 1];
  // Padding must be 1 to 16. For larger values the subtraction in the loop wraps, which is
  // harmless since the block is already marked bad.
  uint32_t bad = (uint32_t)(pad == 0) | (uint32_t)(pad > s_AES_Block);
  for (uint32_t i = 0; i < s_AES_Block; i++)
  {
    // For a padding of 4, the bytes at 12 to 15 must all be 4; the others are compared too but
    // masked out.
    uint32_t inPadding = (uint32_t)(i >= s_AES_Block - pad);
    bad |= inPadding & (uint32_t)(block[i] != pad);
  }
  return bad ? 0 : pad;
}

// Decrypts the held block and strips its padding, writing 0 to 15 bytes. Offer at least 15 bytes
// of room: the size is known only after the block has gone through the cipher, so a return of 3
// cannot be repaired by calling again.
int32_t TQX_AESEncrypt_FinishDecryption(TQX_AESEncryptState* state, uint8_t* output, uint32_t* outLength)
{
  TQX_AESEncryptInternal* internal = _TQX_AES_Open(state);
  if (internal == nullptr || outLength == nullptr)
    return 1;
  // Anything but a full block here means the ciphertext was empty or its length was no multiple of
  // 16.
  if (internal->bufIndex != s_AES_Block)
  {
    VLOG_DBG(s_Tag, "padding_depad: %i", CRYPT_INVALID_PACKET);
    return 2;
  }
  int err = cbc_decrypt(internal->inBuffer, internal->outBuffer, s_AES_Block, &internal->cbc);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "padding_depad: %i", err);
    return 1;
  }
  uint32_t pad = _TQX_AES_PaddingLength(internal->outBuffer);
  if (pad == 0)
  {
    VLOG_DBG(s_Tag, "padding_depad: %i", CRYPT_INVALID_PACKET);
    zeromem(internal->outBuffer, sizeof(internal->outBuffer));
    return 2;
  }
  // A padding of 16 leaves no plaintext in the last block; a null output is then accepted.
  uint32_t plain = s_AES_Block - pad;
  if (plain > *outLength || (plain > 0 && output == nullptr))
    return 3;
  Memory_Copy(output, internal->outBuffer, plain);
  zeromem(internal->outBuffer, sizeof(internal->outBuffer));
  internal->bufIndex = plain;
  internal->phase = _AES_Phase_Finished;
  *outLength = plain;
  return 0;
}

// Must also be called after a failed or finished operation, as it wipes the key schedule and
// buffers before freeing them. A second call returns 1 and does nothing.
int32_t TQX_AESEncrypt_Dispose(TQX_AESEncryptState* state)
{
  if (state == nullptr || state->m_I == nullptr)
    return 1;
  cbc_done(&state->m_I->cbc);
  zeromem(state->m_I, sizeof(*state->m_I));
  WAllocator_Free(state->m_I);
  state->m_I = nullptr;
  return 0;
}

// The output needs room for the next multiple of 16 above the length: 48 bytes for an input of 35,
// and also 48 for 32. The negative results name the step that failed, and outLength changes only
// on success.
int32_t TQX_AESEncryption_QuickEncrypt(const TQX_AESKey* key, const uint8_t* input, uint32_t length,
                                       uint8_t* output, uint32_t* outLength)
{
  if (outLength == nullptr)
    return -1;
  TQX_AESEncryptState state;
  int32_t rc = TQX_AESEncrypt_Initialize(&state, key);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_Initialize: %i", rc);
    return -1;
  }
  uint32_t capacity = *outLength;
  uint32_t first = capacity;
  rc = TQX_AESEncrypt_EncryptBytes(&state, input, length, output, &first);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_EncryptBytes: %i", rc);
    TQX_AESEncrypt_Dispose(&state);
    return -2;
  }
  // The finish writes behind the first part, so it gets only the capacity that is left.
  uint32_t second = capacity - first;
  rc = TQX_AESEncrypt_FinishEncryption(&state, output != nullptr ? output + first : nullptr, &second);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_FinishEncryption: %i", rc);
    TQX_AESEncrypt_Dispose(&state);
    return -3;
  }
  rc = TQX_AESEncrypt_Dispose(&state);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_Dispose: %i", rc);
    return -4;
  }
  *outLength = first + second;
  return 0;
}

// For 48 bytes of ciphertext the first step writes 32 and the finish up to 15 more. As in
// TQX_AESEncryption_QuickEncrypt, outLength changes only on success.
int32_t TQX_AESEncryption_QuickDecrypt(const TQX_AESKey* key, const uint8_t* input, uint32_t length,
                                       uint8_t* output, uint32_t* outLength)
{
  if (outLength == nullptr)
    return -1;
  TQX_AESEncryptState state;
  int32_t rc = TQX_AESEncrypt_Initialize(&state, key);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_Initialize: %i", rc);
    return -1;
  }
  uint32_t capacity = *outLength;
  uint32_t first = capacity;
  rc = TQX_AESEncrypt_DecryptBytes(&state, input, length, output, &first);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_DecryptBytes: %i", rc);
    TQX_AESEncrypt_Dispose(&state);
    return -2;
  }
  uint32_t second = capacity - first;
  rc = TQX_AESEncrypt_FinishDecryption(&state, output != nullptr ? output + first : nullptr, &second);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_FinishDecryption: %i", rc);
    // Blocks before a bad last block decrypt to something: none of it may look like a result.
    if (first > 0)
      zeromem(output, first);
    TQX_AESEncrypt_Dispose(&state);
    return -3;
  }
  rc = TQX_AESEncrypt_Dispose(&state);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncrypt_Dispose: %i", rc);
    return -4;
  }
  *outLength = first + second;
  return 0;
}

// Runs PBKDF2 with HMAC-MD5 and stores 32 bytes as an AES-256 key. The IV in the output is left as
// it was. Both sides need the same salt and iteration count to get the same key.
static int32_t _TQX_AES_Derive(const uint8_t* password, unsigned long passwordLength, const uint8_t* salt,
                               uint32_t saltLength, uint32_t iterations, TQX_AESKey* out)
{
  // A null salt is accepted only with length 0. The iteration limit protects the cast to int
  // further down.
  if (out == nullptr || (salt == nullptr && saltLength > 0) || iterations > INT_MAX)
    return 1;
  if (register_hash(&md5_desc) == -1)
  {
    VLOG_INF(s_Tag, "Could not register MD5 hash!");
    return 1;
  }
  int hashIndex = find_hash("md5");
  if (hashIndex < 0)
  {
    VLOG_INF(s_Tag, "Could not register MD5 hash!");
    return 1;
  }
  // Stands in for a null pointer, which the library's argument checks refuse even when the length
  // is 0.
  static const uint8_t empty[1] = {0};
  uint8_t derived[32];
  unsigned long derivedLength = s_AES_DerivedLength;
  int err = pkcs_5_alg2(password != nullptr ? password : empty, passwordLength, salt != nullptr ? salt : empty,
                        saltLength, (int)iterations, hashIndex, derived, &derivedLength);
  if (err != CRYPT_OK || derivedLength != s_AES_DerivedLength)
  {
    VLOG_DBG(s_Tag, "Could not derive key/iv from key!");
    zeromem(derived, sizeof(derived));
    return 1;
  }
  // The output is touched only here, after success, so a failed derivation keeps the previous key.
  Memory_Copy(out->key, derived, sizeof(out->key));
  out->keyLength = (uint32_t)s_AES_DerivedLength;
  zeromem(derived, sizeof(derived));
  return 0;
}

int32_t TQX_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt, uint32_t saltLength,
                                            uint32_t iterations, TQX_AESKey* out)
{
  if (passphrase == nullptr)
    return 1;
  // The terminating zero is not part of the password. An empty passphrase is passed on with length
  // 0.
  size_t length = 0;
  while (passphrase[length] != '\0')
      length++;
  return _TQX_AES_Derive((const uint8_t*)passphrase, length, salt, saltLength, iterations, out);
}

// Reads exactly 32 bytes, so the caller must supply at least that many. Zero bytes among them
// count like any others, unlike in a passphrase.
int32_t TQX_AESKeyGenerateKey(const uint8_t* keyBytes, const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
                              TQX_AESKey* out)
{
  if (keyBytes == nullptr)
    return 1;
  return _TQX_AES_Derive(keyBytes, 32, salt, saltLength, iterations, out);
}
