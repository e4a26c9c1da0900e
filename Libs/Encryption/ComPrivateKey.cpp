#include "Libs/Encryption/ComPrivateKey.h"

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComKeyRecord.h"
#include "Libs/Encryption/TQX_AESEncryption.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/md5.h"
#include "Libs/memory.h"
#include "Libs/wrap_key.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "ComPrivateKey";
static char s_PassphrasePath[64];

// 26 + 26 letters, 10 digits and 27 punctuation characters.
static const char s_PassphraseCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                             "!#$%&()*+,-.:;<=>?@[]^_{|}~";
static_assert(sizeof s_PassphraseCharacters - 1 == 89, "the passphrase alphabet has 89 characters");

// Key material must not survive in freed memory; volatile keeps the compiler from dropping the stores.
static void _ComPrivateKey_Wipe(void* bytes, size_t length)
{
  volatile uint8_t* p = (volatile uint8_t*)bytes;
  while (length-- > 0)
    *p++ = 0;
}

static void _ComPrivateKey_Clear(ComPrivateKey* record)
{
  _ComPrivateKey_Wipe(record, sizeof *record);
  uuid_Clear(&record->id);
  record->lockType = ComPrivateKey_Lock_None;
}

int32_t ComPrivateKey_Initialize(ComPrivateKey* record, const char* idText)
{
  if (record == nullptr)
    return -2;
  _ComPrivateKey_Clear(record);
  int32_t rc = ComKeyRecord_Start(s_Tag, &record->id, idText);
  if (rc != 1)
    return rc;
  return ComPrivateKey_Load(record) == 0 ? 1 : 0;
}

int32_t ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out)
{
  if (out == nullptr)
    return -2;
  *out = nullptr;
  ComPrivateKey* record = (ComPrivateKey*)WAllocator_Alloc(sizeof(ComPrivateKey));
  if (record == nullptr)
    return -1;
  int32_t rc = ComPrivateKey_Initialize(record, idText);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "ComPrivateKey_Initialize: %i", rc);
    record->allocated = 1;
    ComPrivateKey_Dispose(record);
    return -2;
  }
  record->allocated = 1;
  *out = record;
  return rc;
}

void ComPrivateKey_Dispose(ComPrivateKey* record)
{
  if (record == nullptr)
    return;
  ComKey_DisposePtr(&record->key);
  uint8_t allocated = record->allocated;
  _ComPrivateKey_Wipe(record, sizeof *record);
  record->lockType = ComPrivateKey_Lock_None;
  if (allocated)
    WAllocator_Free(record);
}

void ComPrivateKey_DisposePtr(ComPrivateKey** record)
{
  if (record == nullptr || *record == nullptr)
    return;
  ComPrivateKey* held = *record;
  *record = nullptr;
  ComPrivateKey_Dispose(held);
}

int32_t ComPrivateKey_IsValid(const ComPrivateKey* record)
{
  return record != nullptr && (record->keySize == ComKey_Size_1024 || record->keySize == ComKey_Size_2048) ? 1 : 0;
}

int32_t ComPrivateKey_IsUnlocked(const ComPrivateKey* record)
{
  return record != nullptr && record->key != nullptr ? 1 : 0;
}

int32_t ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail)
{
  if (record == nullptr)
    return -1;
  return ComKeyRecord_SetMail(record->mail, ComPrivateKey_MailMax, mail);
}

const char* ComPrivateKey_GetPath(const char* idText)
{
  return ComKeyRecord_GetPath(idText, ".private");
}

const char* ComPrivateKey_GetPassphrasePath(const char* idText)
{
  if (idText == nullptr || uuid_Validate(idText) != 1)
    return nullptr;
  snprintf(s_PassphrasePath, sizeof s_PassphrasePath, "%s.pwd", idText);
  return s_PassphrasePath;
}

uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey* record)
{
  if (record == nullptr)
    return 0;
  uint32_t size = 22 + (uint32_t)strlen(record->mail) + record->dataLength;
  if (record->lockType == ComPrivateKey_Lock_AES_256_CBC)
    size += ComPrivateKey_IVSize + ComPrivateKey_SaltSize;
  return size;
}

/* Keys. */

int32_t ComPrivateKey_Generate(ComPrivateKey* record, uint32_t sizeIndex, const char* idText)
{
  if (record == nullptr || sizeIndex >= ComKey_Size_Count)
    return -1;
  uuid id;
  uuid_Copy(&id, &record->id);
  if (idText != nullptr && (uuid_Validate(idText) != 1 || uuid_Parse(&id, idText) != 0))
    return -1;
  if (idText == nullptr && uuid_IsEmpty(&id))
    uuid_Generate(&id);
  if (record->key == nullptr)
  {
    int32_t rc = ComKey_InitializePtr(&record->key);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "ComKey_InitializePtr: %i", rc);
      return -2;
    }
  }
  int32_t rc = ComKey_Generate(record->key, sizeIndex);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_Generate: %i", rc);
    ComKey_DisposePtr(&record->key);
    return -3;
  }
  uint8_t der[ComPrivateKey_DataMax];
  uint32_t length = 0;
  rc = ComKey_ToBytes(record->key, ComKey_Form_Private, der, sizeof der, &length);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_ToBytes(%i): %i", (int)sizeIndex, rc);
    _ComPrivateKey_Wipe(der, sizeof der);
    ComKey_DisposePtr(&record->key);
    return -4;
  }
  uuid_Copy(&record->id, &id);
  _ComPrivateKey_Wipe(record->data, sizeof record->data);
  memcpy(record->data, der, length);
  _ComPrivateKey_Wipe(der, sizeof der);
  record->dataLength = (uint16_t)length;
  record->keySize = sizeIndex;
  // The data is plain DER now; a record that was locked before must not go on claiming it is.
  if (record->lockType == ComPrivateKey_Lock_AES_256_CBC)
  {
    record->lockType = ComPrivateKey_Lock_None;
    memset(record->IV, 0, sizeof record->IV);
    memset(record->salt, 0, sizeof record->salt);
  }
  return 0;
}

int32_t ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* publicKey)
{
  if (record == nullptr || publicKey == nullptr)
    return -1;
  ComKey* key = ComPrivateKey_SoftUnlock(record);
  if (key == nullptr)
  {
    VLOG_DBG(s_Tag, "ComPrivateKey_SoftUnlock: %p", (void*)key);
    return -1;
  }
  uint8_t der[1024];
  uint32_t length = 0;
  int32_t rc = ComKey_ToBytes(key, ComKey_Form_Public, der, sizeof der, &length);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_Export: %i", rc);
    return -2;
  }
  if (publicKey->key == nullptr)
  {
    rc = ComKey_InitializePtr(&publicKey->key);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "ComKey_InitializePtr: %i", rc);
      return -3;
    }
  }
  rc = ComKey_FromBytes(publicKey->key, der, length);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_FromBytes: %i", rc);
    return -4;
  }
  uuid_Copy(&publicKey->id, &record->id);
  publicKey->keySize = record->keySize;
  publicKey->derLength = (uint16_t)length;
  return 0;
}

// Encrypts the plain data under the derived lock key and commits only on success.
static int32_t _ComPrivateKey_LockWith(ComPrivateKey* record, TQX_AESKey* lockKey, const uint8_t salt[64])
{
  uint8_t IV[ComPrivateKey_IVSize];
  s_read_TQX_ChosenRandomFunc(IV, sizeof IV);
  memcpy(lockKey->IV, IV, sizeof IV);
  uint8_t cipher[ComPrivateKey_DataMax];
  uint32_t length = sizeof cipher;
  int32_t rc = TQX_AESEncryption_QuickEncrypt(lockKey, record->data, record->dataLength, cipher, &length);
  TQX_AESKey_Clear(lockKey);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TQX_AESEncryption_QuickEncrypt(%i): %i", (int)record->dataLength, rc);
    _ComPrivateKey_Wipe(cipher, sizeof cipher);
    return -5;
  }
  _ComPrivateKey_Wipe(record->data, sizeof record->data);
  memcpy(record->data, cipher, length);
  record->dataLength = (uint16_t)length;
  memcpy(record->IV, IV, sizeof IV);
  memcpy(record->salt, salt, ComPrivateKey_SaltSize);
  record->lockType = ComPrivateKey_Lock_AES_256_CBC;
  ComKey_DisposePtr(&record->key);
  return 0;
}

int32_t ComPrivateKey_Lock(ComPrivateKey* record)
{
  if (record == nullptr || record->lockType == ComPrivateKey_Lock_AES_256_CBC)
    return -1;
  if (record->key == nullptr)
    return -2;
  uint8_t salt[ComPrivateKey_SaltSize];
  s_read_TQX_ChosenRandomFunc(salt, sizeof salt);
  uint8_t wrapKey[WRAP_KEY_SIZE];
  int32_t rc = wrap_key_read(record->id.text, wrapKey);
  if (rc != 0)
  {
    _ComPrivateKey_Wipe(wrapKey, sizeof wrapKey);
    VLOG_ERR(s_Tag, "Failed to get wrap key: %i", rc);
    return -3;
  }
  TQX_AESKey lockKey;
  TQX_AESKey_Clear(&lockKey);
  rc = TQX_AESKeyGenerateKey(wrapKey, salt, sizeof salt, ComPrivateKey_Iterations, &lockKey);
  _ComPrivateKey_Wipe(wrapKey, sizeof wrapKey);
  if (rc != 0)
  {
    TQX_AESKey_Clear(&lockKey);
    VLOG_DBG(s_Tag, "TQX_AESKeyGenerateKey: %i", rc);
    return -4;
  }
  return _ComPrivateKey_LockWith(record, &lockKey, salt);
}

int32_t ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase)
{
  if (record == nullptr || record->lockType == ComPrivateKey_Lock_AES_256_CBC)
    return -1;
  if (record->key == nullptr)
    return -2;
  if (passphrase == nullptr || passphrase[0] == '\0')
    return -3;
  uint8_t salt[ComPrivateKey_SaltSize];
  s_read_TQX_ChosenRandomFunc(salt, sizeof salt);
  TQX_AESKey lockKey;
  TQX_AESKey_Clear(&lockKey);
  int32_t rc = TQX_AESKeyGenerateKeyFromPassphrase(passphrase, salt, sizeof salt, ComPrivateKey_Iterations, &lockKey);
  if (rc != 0)
  {
    TQX_AESKey_Clear(&lockKey);
    VLOG_DBG(s_Tag, "TQX_AESKeyGenerateKeyFromPassphrase: %i", rc);
    return -4;
  }
  return _ComPrivateKey_LockWith(record, &lockKey, salt);
}

// The lock key of a locked record: from the wrap key, else from the legacy passphrase file.
static int32_t _ComPrivateKey_DeriveLockKey(ComPrivateKey* record, TQX_AESKey* lockKey)
{
  uint8_t wrapKey[WRAP_KEY_SIZE];
  int32_t rc = wrap_key_read(record->id.text, wrapKey);
  if (rc == 0)
  {
    rc = TQX_AESKeyGenerateKey(wrapKey, record->salt, sizeof record->salt, ComPrivateKey_Iterations, lockKey);
    _ComPrivateKey_Wipe(wrapKey, sizeof wrapKey);
  }
  else
  {
    _ComPrivateKey_Wipe(wrapKey, sizeof wrapKey);
    VLOG_ERR(s_Tag, "Failed to get wrap key: %i", rc);
    const char* found = ComPrivateKey_GetPassphrasePath(record->id.text);
    char path[64];
    snprintf(path, sizeof path, "%s", found != nullptr ? found : "");
    VLOG_DBG(s_Tag, "Attempting legacy passphrase method with file: %s", path);
    if (found == nullptr || File_Exist(path) != 1)
      return -1;
    VLOG_DBG(s_Tag, "No wrap key found for private key %s! Using legacy passphrase from file: %s", record->id.text,
             path);
    char* passphrase = File_ReadPathToString(path);
    if (passphrase == nullptr || passphrase[0] == '\0')
    {
      if (passphrase != nullptr)
        WAllocator_Free(passphrase);
      VLOG_ERR(s_Tag, "Failed to read passphrase from file: %s", path);
      return -1;
    }
    rc = TQX_AESKeyGenerateKeyFromPassphrase(passphrase, record->salt, sizeof record->salt, ComPrivateKey_Iterations,
                                             lockKey);
    _ComPrivateKey_Wipe(passphrase, strlen(passphrase));
    WAllocator_Free(passphrase);
  }
  if (rc != 0)
  {
    TQX_AESKey_Clear(lockKey);
    VLOG_DBG(s_Tag, "TQX_AESKeyGenerateKey: %i", rc);
    return -1;
  }
  memcpy(lockKey->IV, record->IV, sizeof record->IV);
  return 0;
}

static ComKey* _ComPrivateKey_Import(ComPrivateKey* record, const uint8_t* der, uint32_t length)
{
  if (record->key == nullptr)
  {
    int32_t rc = ComKey_InitializePtr(&record->key);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "ComKey_InitializePtr: %i", rc);
      return nullptr;
    }
  }
  int32_t rc = ComKey_FromBytes(record->key, der, length);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_FromBytes: %i", rc);
    ComKey_DisposePtr(&record->key);
    return nullptr;
  }
  return record->key;
}

static ComKey* _ComPrivateKey_Unlock(ComPrivateKey* record, bool hard)
{
  if (record == nullptr)
    return nullptr;
  VLOG_DBG(s_Tag, "Unlocking private key %s...", record->id.text);
  if (record->key != nullptr)
  {
    if (!hard || record->lockType != ComPrivateKey_Lock_AES_256_CBC)
      return record->key;
    ComKey_DisposePtr(&record->key);
  }
  if (record->lockType == ComPrivateKey_Lock_None)
  {
    VLOG_DBG(s_Tag, "Private key %s lock_type is none!", record->id.text);
    return nullptr;
  }
  VLOG_DBG(s_Tag, "Private key %s is locked with lock type: %i", record->id.text, (int)record->lockType);
  if (record->lockType == ComPrivateKey_Lock_Unlocked)
  {
    VLOG_DBG(s_Tag, "Private key %s is not locked!", record->id.text);
    return _ComPrivateKey_Import(record, record->data, record->dataLength);
  }
  if (record->lockType != ComPrivateKey_Lock_AES_256_CBC)
    return nullptr;
  TQX_AESKey lockKey;
  TQX_AESKey_Clear(&lockKey);
  if (_ComPrivateKey_DeriveLockKey(record, &lockKey) != 0)
    return nullptr;
  uint8_t plain[ComPrivateKey_DataMax];
  uint32_t length = sizeof plain;
  int32_t rc = TQX_AESEncryption_QuickDecrypt(&lockKey, record->data, record->dataLength, plain, &length);
  TQX_AESKey_Clear(&lockKey);
  if (rc != 0)
  {
    _ComPrivateKey_Wipe(plain, sizeof plain);
    VLOG_DBG(s_Tag, "TQX_AESEncryption_QuickDecrypt(%i): %i", (int)record->dataLength, rc);
    VLOG_ERR(s_Tag, "Failed to unlock private key %s!", record->id.text);
    return nullptr;
  }
  ComKey* key = _ComPrivateKey_Import(record, plain, length);
  if (key == nullptr)
  {
    // The padding checked out but the bytes are no key: as good as a wrong lock key.
    _ComPrivateKey_Wipe(plain, sizeof plain);
    VLOG_ERR(s_Tag, "Failed to unlock private key %s!", record->id.text);
    return nullptr;
  }
  if (hard)
  {
    _ComPrivateKey_Wipe(record->data, sizeof record->data);
    memcpy(record->data, plain, length);
    record->dataLength = (uint16_t)length;
    record->lockType = ComPrivateKey_Lock_Unlocked;
  }
  _ComPrivateKey_Wipe(plain, sizeof plain);
  VLOG_DBG(s_Tag, "Private key %s unlocked!", record->id.text);
  return key;
}

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record)
{
  return _ComPrivateKey_Unlock(record, false);
}

ComKey* ComPrivateKey_Unlock(ComPrivateKey* record)
{
  return _ComPrivateKey_Unlock(record, true);
}

void ComPrivateKey_SoftLock(ComPrivateKey* record)
{
  if (record != nullptr)
    ComKey_DisposePtr(&record->key);
}

void ComPrivateKey_GeneratePassphrase(char* buffer, uint32_t length)
{
  if (buffer == nullptr)
    return;
  const uint32_t count = sizeof s_PassphraseCharacters - 1;
  // Bytes from 178 up are drawn again: keeping them would favour the first 78 characters.
  const uint32_t limit = 256 - 256 % count;
  uint32_t i = 0;
  while (i < length)
  {
    uint8_t random[64];
    s_read_TQX_ChosenRandomFunc(random, sizeof random);
    for (uint32_t j = 0; j < sizeof random && i < length; j++)
      if (random[j] < limit)
        buffer[i++] = s_PassphraseCharacters[random[j] % count];
    _ComPrivateKey_Wipe(random, sizeof random);
  }
}

/* Serialisation. */

int32_t ComPrivateKey_ToBytes(ComPrivateKey* record, uint8_t* output, uint32_t* size)
{
  if (!ComPrivateKey_IsValid(record))
    return -1;
  if (record->dataLength > ComPrivateKey_DataMax || strlen(record->mail) > ComPrivateKey_MailMax)
    return -2;
  if (output == nullptr || size == nullptr)
    return -3;
  uint32_t body = ComPrivateKey_GetBytesSize(record);
  uint32_t total = body + 5;
  if (*size < total)
    return -3;
  uint8_t* p = output;
  p += ComKeyRecord_WriteHead(p, ComPrivateKey_Version, (uint16_t)body, &record->id, record->mail);
  *p++ = (uint8_t)record->lockType;
  uint16_t u16 = (uint16_t)ComKey_Size_Value[record->keySize];
  p += Memory_UInt16ToBuffer(&u16, p);
  p += Memory_UInt16ToBuffer(&record->dataLength, p);
  memcpy(p, record->data, record->dataLength);
  p += record->dataLength;
  if (record->lockType == ComPrivateKey_Lock_AES_256_CBC)
  {
    memcpy(p, record->IV, sizeof record->IV);
    p += sizeof record->IV;
    memcpy(p, record->salt, sizeof record->salt);
    p += sizeof record->salt;
  }
  p += ComKeyRecord_WriteCrc(output, ComPrivateKey_CrcStart, (uint16_t)body, p);
  uint32_t written = (uint32_t)(p - output);
  if (written != total)
  {
    VLOG_DBG(s_Tag, "resultSize: %i, dataSize: %i", (int)written, (int)total);
    return -4;
  }
  *size = total;
  return (int32_t)total;
}

static int32_t _ComPrivateKey_Parse(ComPrivateKey* out, const uint8_t* input, uint32_t available, uint32_t* consumed)
{
  uint8_t version = 0;
  uint16_t body = 0;
  int32_t frame = ComKeyRecord_CheckFrame(input, available, ComPrivateKey_CrcStart, &version, &body);
  if (frame == -2)
    VLOG_INF(s_Tag, "ComPrivateKey_FromBytes: version read = %u current = %u", (unsigned)version,
             (unsigned)ComPrivateKey_Version);
  if (frame != 0)
    return frame;
  uint32_t total = (uint32_t)body + 5;
  const uint8_t* p = input + 3;
  const uint8_t* end = p + body;
#define _NEED(n)                         \
  do                                     \
  {                                      \
    if ((size_t)(end - p) < (size_t)(n)) \
      return -3;                         \
  } while (0)
  frame = ComKeyRecord_ParseIdMail(p, end, version, &out->id, out->mail, ComPrivateKey_MailMax);
  if (frame < 0)
    return frame;
  p += frame;
  _NEED(5);
  out->lockType = *p++;
  // Only the AES lock, or a record that says its data is the plain key (a hard unlock), is taken. A
  // record claiming no lock at all (None: a generated key never locked, which is never saved) or an
  // unknown one is refused rather than taken as a plain key.
  if (out->lockType != ComPrivateKey_Lock_AES_256_CBC && out->lockType != ComPrivateKey_Lock_Unlocked)
  {
    VLOG_DBG(s_Tag, "ComPrivateKey_FromBytes: lock type %u refused", (unsigned)out->lockType);
    return -8;
  }
  uint16_t bits = 0;
  p += Memory_ParseUInt16(p, &bits);
  if (bits == ComKey_Size_Value[ComKey_Size_1024])
    out->keySize = ComKey_Size_1024;
  else if (bits == ComKey_Size_Value[ComKey_Size_2048])
    out->keySize = ComKey_Size_2048;
  else
    return -5;
  uint16_t length = 0;
  p += Memory_ParseUInt16(p, &length);
  if (length > ComPrivateKey_DataMax)
    return -6;
  _NEED(length);
  memcpy(out->data, p, length);
  out->dataLength = length;
  p += length;
  if (out->lockType == ComPrivateKey_Lock_AES_256_CBC)
  {
    // CBC with PKCS#7 padding always gives whole blocks, at least one.
    if (length == 0 || length % 16 != 0)
      return -9;
    _NEED(ComPrivateKey_IVSize + ComPrivateKey_SaltSize);
    memcpy(out->IV, p, ComPrivateKey_IVSize);
    p += ComPrivateKey_IVSize;
    memcpy(out->salt, p, ComPrivateKey_SaltSize);
    p += ComPrivateKey_SaltSize;
  }
  else
  {
    int32_t rc = ComKey_InitializePtr(&out->key);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "ComKey_InitializePtr: %i", rc);
      return -7;
    }
    rc = ComKey_FromBytes(out->key, out->data, out->dataLength);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "ComKey_FromBytes: %i", rc);
      return -7;
    }
    if (ComKeyRecord_DerLength(out->data, out->dataLength) != out->dataLength)
      return -9;
  }
  // Bytes left over inside the checksummed body mean a length field lies about the fields.
  if (p != end)
    return -9;
#undef _NEED
  *consumed = total;
  return 0;
}

int32_t ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* input, uint32_t* size)
{
  if (record == nullptr || input == nullptr || size == nullptr)
    return -1;
  ComPrivateKey* parsed = (ComPrivateKey*)WAllocator_Alloc(sizeof(ComPrivateKey));
  if (parsed == nullptr)
    return -7;
  _ComPrivateKey_Clear(parsed);
  uint32_t consumed = 0;
  int32_t rc = _ComPrivateKey_Parse(parsed, input, *size, &consumed);
  if (rc == 0)
  {
    uint8_t allocated = record->allocated;
    ComKey_DisposePtr(&record->key);
    *record = *parsed;
    record->allocated = allocated;
    *size = consumed;
    rc = (int32_t)consumed;
  }
  else
    ComKey_DisposePtr(&parsed->key);
  _ComPrivateKey_Wipe(parsed, sizeof *parsed);
  WAllocator_Free(parsed);
  return rc;
}

int32_t ComPrivateKey_ToBuffer(ComPrivateKey* record, Buffer* buffer, uint32_t* size)
{
  if (!ComPrivateKey_IsValid(record) || record->dataLength > ComPrivateKey_DataMax)
    return -1;
  if (buffer == nullptr)
    return -4;
  uint32_t needed = ComPrivateKey_GetBytesSize(record) + 5;
  int32_t reserved = ComKeyRecord_Reserve(buffer, needed);
  if (reserved != 0)
    return reserved == -1 ? -2 : -3;
  if (buffer->writePtr == nullptr)
    return -4;
  uint32_t written = buffer->capacity - buffer->length;
  int32_t rc = ComPrivateKey_ToBytes(record, buffer->writePtr, &written);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "ComPrivateKey_ToBytes: %i", rc);
    return -5;
  }
  rc = Buffer_ForwardWrite(buffer, written);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Buffer_ForwardWrite: %i", rc);
    return -6;
  }
  if (size != nullptr)
    *size = written;
  return 0;
}

int32_t ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer)
{
  return ComKeyRecord_FromBuffer(s_Tag, "ComPrivateKey_FromBytes", ComPrivateKey_FromBytes, record, buffer);
}

/* Files. */

int32_t ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path)
{
  if (record == nullptr)
    return -1;
  if (path == nullptr)
    path = ComPrivateKey_GetPath(record->id.text);
  if (path == nullptr)
    return -1;
  char own[FOLDER_FULLPATH_SIZE];
  snprintf(own, sizeof own, "%s", path);
  uint8_t* bytes = nullptr;
  uint32_t want = 0;
  int32_t size = 0;
  int32_t rc = ComKeyRecord_ReadFile(s_Tag, own, ComPrivateKey_FileMax, &bytes, &want, &size);
  if (rc == -2)
    VLOG_DBG(s_Tag, "File_GetSize: %i", size);
  if (rc != 0)
    return rc;
  int32_t result = 0;
  uint32_t consumed = want;
  rc = ComPrivateKey_FromBytes(record, bytes, &consumed);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "ComPrivateKey_FromBytes: %i", rc);
    result = -5;
  }
  ComKeyRecord_FreeBytes(bytes, want);
  return result;
}

int32_t ComPrivateKey_Load(ComPrivateKey* record)
{
  return ComPrivateKey_LoadFromFile(record, nullptr);
}

int32_t ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path)
{
  if (record == nullptr)
    return -2;
  if (record->lockType != ComPrivateKey_Lock_AES_256_CBC)
  {
    VLOG_ERR(s_Tag, "Refusing to save private key %s that is not locked", record->id.text);
    return -5;
  }
  bool useDefault = path == nullptr;
  if (useDefault)
    path = ComPrivateKey_GetPath(record->id.text);
  char own[FOLDER_FULLPATH_SIZE];
  if (ComKeyRecord_SavePath(path, useDefault, own, sizeof own) != 0)
    return -1;
  uint8_t bytes[ComPrivateKey_FileMax];
  uint32_t size = sizeof bytes;
  int32_t rc = ComPrivateKey_ToBytes(record, bytes, &size);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "ComPrivateKey_ToBytes: %i", rc);
    return -2;
  }
  VLOG_DBG(s_Tag, "Writing private key to: \"%s\"", own);
  rc = wrap_key_write_file(own, bytes, size);
  _ComPrivateKey_Wipe(bytes, size);
  return ComKeyRecord_SaveResult(s_Tag, rc);
}

int32_t ComPrivateKey_Save(ComPrivateKey* record)
{
  return ComPrivateKey_SaveToFile(record, nullptr);
}

int32_t ComPrivateKey_GetHash(ComPrivateKey* record, uint8_t out[16])
{
  if (out == nullptr)
    return -1;
  memset(out, 0, 16);
  uint8_t bytes[ComPrivateKey_FileMax];
  uint32_t size = sizeof bytes;
  int32_t rc = ComPrivateKey_ToBytes(record, bytes, &size);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "ComPrivateKey_ToBytes: %i", rc);
    return -1;
  }
  ComKeyRecord_Md5(bytes, size, out);
  _ComPrivateKey_Wipe(bytes, size);
  return 0;
}

int32_t ComPrivateKey_GetHashFromFile(const char* idText, uint8_t out[16])
{
  return ComKeyRecord_HashFile(ComPrivateKey_GetPath(idText), out);
}

int32_t ComPrivateKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16])
{
  return ComKeyRecord_ValidateHash(ComPrivateKey_GetHashFromFile, idText, md5);
}

void ComPrivateKey_Printf(const char* title, ComPrivateKey* record)
{
  if (record == nullptr)
    return;
  VLOG_DBG(s_Tag, "--------------%s--------------", title != nullptr ? title : "ComPrivateKey");
  VLOG_DBG(s_Tag, "id: %s", record->id.text);
  VLOG_DBG(s_Tag, "mail: %s", record->mail);
  if (!ComPrivateKey_IsValid(record))
    VLOG_DBG(s_Tag, "key: NO KEY!");
  else if (record->lockType == ComPrivateKey_Lock_None)
    VLOG_DBG(s_Tag, "lock_type: None");
  else if (record->lockType == ComPrivateKey_Lock_Unlocked)
    VLOG_DBG(s_Tag, "lock_type: Unlocked");
  else if (record->lockType == ComPrivateKey_Lock_AES_256_CBC)
    VLOG_DBG(s_Tag, "lock_type: AES_256_CBC");
  else
    VLOG_ERR(s_Tag, "lock_type: Unknown!");
  VLOG_DBG(s_Tag, "----------------------------------------");
}
