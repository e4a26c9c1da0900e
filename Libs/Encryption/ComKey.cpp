#include "Libs/Encryption/ComKey.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

static const char s_Tag[] = "ComKey";

const char* const ComKey_Size_Pri[ComKey_Size_Count] = {"None", "1024", "2048"};
const uint32_t ComKey_Size_Value[ComKey_Size_Count] = {0, 1024, 2048};
const uint32_t ComKey_Sign_Size_Value[ComKey_Size_Count] = {0, 128, 256};

static const long s_ComKey_PublicExponent = 65537;
static const uint32_t s_ComKey_DigestLength = 32;

// The library checks its pointer arguments by aborting the process; an empty input gets a valid
// pointer from here instead.
static const uint8_t s_ComKey_Empty[1] = {0};

static void _ComKey_Release(ComKey* key)
{
  if (key->key.type == PK_PUBLIC || key->key.type == PK_PRIVATE)
    rsa_free(&key->key);
  Memory_SetZero(&key->key, sizeof(key->key));
  key->key.type = ComKey_Type_None;
}

static uint32_t _ComKey_ModulusBytes(ComKey* key)
{
  return (uint32_t)ltc_mp.unsigned_size(key->key.N);
}

int32_t ComKey_HasKey(const ComKey* key)
{
  return key != nullptr && (key->key.type == PK_PUBLIC || key->key.type == PK_PRIVATE) ? 1 : 0;
}

int32_t ComKey_IsPrivate(const ComKey* key)
{
  return key != nullptr && key->key.type == PK_PRIVATE ? 1 : 0;
}

int32_t ComKey_Initialize(ComKey* key)
{
  if (key == nullptr)
    return -1;
  Memory_SetZero(key, sizeof(*key));
  key->key.type = ComKey_Type_None;
  int32_t rc = TQX_RSA_InitializeLib();
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_RSA_InitializeLib: %i", rc);
    return -1;
  }
  return 0;
}

int32_t ComKey_InitializePtr(ComKey** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  ComKey* key = (ComKey*)WAllocator_Calloc(sizeof(ComKey));
  if (key == nullptr)
    return -1;
  int32_t rc = ComKey_Initialize(key);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_Initialize: %i", rc);
    WAllocator_Free(key);
    return -2;
  }
  key->allocated = 1;
  *out = key;
  return 0;
}

void ComKey_Dispose(ComKey* key)
{
  if (key == nullptr)
    return;
  _ComKey_Release(key);
  if (key->allocated)
    WAllocator_Free(key);
}

void ComKey_DisposePtr(ComKey** key)
{
  if (key == nullptr || *key == nullptr)
    return;
  ComKey_Dispose(*key);
  *key = nullptr;
}

int32_t ComKey_Generate(ComKey* key, uint32_t sizeIndex)
{
  if (sizeIndex == ComKey_Size_None)
    return -2;
  if (key == nullptr || sizeIndex >= ComKey_Size_Count)
    return -1;
  _ComKey_Release(key);
  int err = rsa_make_key(&g_TQX_Internal.yarrow, g_TQX_Internal.yarrowIndex, (int)(ComKey_Size_Value[sizeIndex] / 8),
                         s_ComKey_PublicExponent, &key->key);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "rsa_make_key: %i", err);
    Memory_SetZero(&key->key, sizeof(key->key));
    key->key.type = ComKey_Type_None;
    return -1;
  }
  return 0;
}

int32_t ComKey_FromBytes(ComKey* key, const uint8_t* der, uint32_t length)
{
  if (key == nullptr)
    return -1;
  _ComKey_Release(key);
  if (der == nullptr || length == 0)
  {
    VLOG_DBG(s_Tag, "rsa_import: %i", CRYPT_INVALID_ARG);
    return -1;
  }
  int err = rsa_import(der, length, &key->key);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "rsa_import: %i", err);
    Memory_SetZero(&key->key, sizeof(key->key));
    key->key.type = ComKey_Type_None;
    return -1;
  }
  return 0;
}

int32_t ComKey_ToBytes(ComKey* key, uint32_t form, uint8_t* output, uint32_t capacity, uint32_t* outLength)
{
  if (form != ComKey_Form_Public && form != ComKey_Form_Private)
    return -1;
  if (!ComKey_HasKey(key))
    return -2;
  if (output == nullptr || outLength == nullptr)
  {
    VLOG_DBG(s_Tag, "rsa_export: %i", CRYPT_INVALID_ARG);
    return -3;
  }
  unsigned long length = capacity;
  int err = rsa_export(output, &length, form == ComKey_Form_Private ? PK_PRIVATE : PK_PUBLIC, &key->key);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "rsa_export: %i", err);
    return -3;
  }
  *outLength = (uint32_t)length;
  return 0;
}

int32_t ComKey_Encrypt(ComKey* key, const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outLength)
{
  if (!ComKey_HasKey(key))
    return -1;
  // The library's decoder refuses an empty message, so an empty one would be sent but never read.
  if (output == nullptr || outLength == nullptr || input == nullptr || inputLength == 0)
  {
    VLOG_DBG(s_Tag, "rsa_encrypt_key_ex: %i", CRYPT_INVALID_ARG);
    return -2;
  }
  unsigned long length = *outLength;
  int err = rsa_encrypt_key_ex(input, inputLength, output, &length, nullptr, 0,
                               &g_TQX_Internal.yarrow, g_TQX_Internal.yarrowIndex, g_TQX_Internal.sha1Index,
                               LTC_PKCS_1_V1_5, &key->key);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "rsa_encrypt_key_ex: %i", err);
    return -2;
  }
  *outLength = (uint32_t)length;
  return 0;
}

int32_t ComKey_Decrypt(ComKey* key, const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outLength)
{
  if (!ComKey_IsPrivate(key))
    return -1;
  if (input == nullptr || output == nullptr || outLength == nullptr)
  {
    VLOG_DBG(s_Tag, "rsa_decrypt_key_ex: %i", CRYPT_INVALID_ARG);
    return -2;
  }
  uint32_t modulusBytes = _ComKey_ModulusBytes(key);
  if (inputLength != modulusBytes)
  {
    VLOG_DBG(s_Tag, "rsa_decrypt_key_ex: %i", CRYPT_INVALID_PACKET);
    return -2;
  }
  // The library reports a short output buffer the same way as bad padding; decoding into room for
  // any plaintext keeps the two apart.
  uint8_t* plain = (uint8_t*)WAllocator_Alloc(modulusBytes);
  if (plain == nullptr)
  {
    VLOG_DBG(s_Tag, "rsa_decrypt_key_ex: %i", CRYPT_MEM);
    return -2;
  }
  unsigned long length = modulusBytes;
  int valid = 0;
  int err = rsa_decrypt_key_ex(input, inputLength, plain, &length, nullptr, 0, g_TQX_Internal.sha1Index,
                               LTC_PKCS_1_V1_5, &valid, &key->key);
  int32_t rc = 0;
  if (err == CRYPT_INVALID_PACKET || (err == CRYPT_OK && valid != 1))
  {
    VLOG_DBG(s_Tag, "rsa_decrypt_key_ex: %i", err);
    rc = -3;
  }
  else if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "rsa_decrypt_key_ex: %i", err);
    rc = -2;
  }
  else if (length > *outLength)
  {
    VLOG_DBG(s_Tag, "rsa_decrypt_key_ex: %i", CRYPT_BUFFER_OVERFLOW);
    rc = -2;
  }
  else
  {
    Memory_Copy(output, plain, length);
    *outLength = (uint32_t)length;
  }
  zeromem(plain, modulusBytes);
  WAllocator_Free(plain);
  return rc;
}

static int32_t _ComKey_Digest(const uint8_t* data, uint32_t dataLength, uint8_t digest[32])
{
  hash_state state;
  int err = sha256_init(&state);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "sha256_init: %i", err);
    return -2;
  }
  err = sha256_process(&state, data != nullptr ? data : s_ComKey_Empty, data != nullptr ? dataLength : 0);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "sha256_process: %i", err);
    return -3;
  }
  err = sha256_done(&state, digest);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "sha256_done: %i", err);
    return -4;
  }
  return 0;
}

int32_t ComKey_CreateSignature(ComKey* key, const uint8_t* data, uint32_t dataLength, uint8_t* output,
                               uint32_t* outLength)
{
  if (!ComKey_IsPrivate(key))
    return -1;
  if (data == nullptr && dataLength > 0)
  {
    VLOG_DBG(s_Tag, "sha256_process: %i", CRYPT_INVALID_ARG);
    return -3;
  }
  uint8_t digest[32];
  int32_t rc = _ComKey_Digest(data, dataLength, digest);
  if (rc != 0)
    return rc;
  if (output == nullptr || outLength == nullptr)
  {
    VLOG_DBG(s_Tag, "rsa_sign_hash_ex: %i", CRYPT_INVALID_ARG);
    return -5;
  }
  unsigned long length = *outLength;
  int err = rsa_sign_hash_ex(digest, s_ComKey_DigestLength, output, &length, LTC_PKCS_1_V1_5_NA1,
                             &g_TQX_Internal.yarrow, g_TQX_Internal.yarrowIndex, g_TQX_Internal.sha1Index, 0,
                             &key->key);
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "rsa_sign_hash_ex: %i", err);
    return -5;
  }
  *outLength = (uint32_t)length;
  return 0;
}

int32_t ComKey_VerifySignature(ComKey* key, const uint8_t* data, uint32_t dataLength, const uint8_t* signature,
                               uint32_t signatureLength)
{
  if (key == nullptr || key->key.type != PK_PUBLIC)
    return -1;
  if (data == nullptr && dataLength > 0)
  {
    VLOG_DBG(s_Tag, "sha256_process: %i", CRYPT_INVALID_ARG);
    return -3;
  }
  uint8_t digest[32];
  int32_t rc = _ComKey_Digest(data, dataLength, digest);
  if (rc != 0)
    return rc;
  if (signature == nullptr || signatureLength != _ComKey_ModulusBytes(key))
  {
    VLOG_DBG(s_Tag, "rsa_verify_hash_ex: %i", CRYPT_INVALID_PACKET);
    return -6;
  }
  int valid = 0;
  int err = rsa_verify_hash_ex(signature, signatureLength, digest, s_ComKey_DigestLength, LTC_PKCS_1_V1_5_NA1,
                               g_TQX_Internal.sha1Index, 0, &valid, &key->key);
  if (err == CRYPT_INVALID_PACKET || (err == CRYPT_OK && valid != 1))
  {
    VLOG_DBG(s_Tag, "rsa_verify_hash_ex: %i", err);
    return -6;
  }
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "rsa_verify_hash_ex: %i", err);
    return -5;
  }
  return 0;
}
