// ComPrivateKey: an RSA private key with its owner's identity, kept in "certs/<id>.private" beside
// the owner's public key. The key data is locked on disk and in transit (AES-256-CBC under a key
// derived from the installation's wrap key, or from a passphrase for keys handed to users); in
// memory a soft unlock keeps the decrypted key as a ComKey for signing and decrypting while the
// stored data stays locked, so saving never writes the key in the clear. The device key, enrolled
// users' keys and the keys the authentication service hands out are all such records.
#pragma once

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/uuid.h"

#include <cstdint>

struct Buffer;

enum
{
  ComPrivateKey_Version = 2,
  ComPrivateKey_MailMax = 64,
  ComPrivateKey_DataMax = 1224,
  ComPrivateKey_SaltSize = 64,
  ComPrivateKey_IVSize = 16,
  ComPrivateKey_Iterations = 1024,
  // A file is read up to this many bytes; the largest record is 1395.
  ComPrivateKey_FileMax = 4096,
};

constexpr uint16_t ComPrivateKey_CrcStart = 0xFAFA;

enum
{
  ComPrivateKey_Lock_Unlocked = 0, // data is plain DER
  ComPrivateKey_Lock_AES_256_CBC = 1,
  ComPrivateKey_Lock_None = 255, // no key data yet, or generated and never locked
};

struct ComPrivateKey
{
  uint8_t allocated;
  uuid id;
  char mail[ComPrivateKey_MailMax + 1];
  uint32_t keySize; // ComKey size index, 0 no key
  uint16_t dataLength;
  uint8_t data[ComPrivateKey_DataMax]; // plain DER, or its ciphertext when locked
  ComKey* key; // the unlocked key in memory
  int32_t lockType;
  uint8_t IV[ComPrivateKey_IVSize];
  uint8_t salt[ComPrivateKey_SaltSize];
};

/* Lifetime and accessors. */
// 1 loaded from the id's file; 0 initialised without a key; -1 the crypto library cannot be set
// up; -2 the id text is not a UUID.
int32_t ComPrivateKey_Initialize(ComPrivateKey* record, const char* idText);
// 1 or 0 as above; -1 no memory; -2 initialisation failed.
int32_t ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out);
// Wipes the key data and frees the record when it was allocated.
void ComPrivateKey_Dispose(ComPrivateKey* record);
void ComPrivateKey_DisposePtr(ComPrivateKey** record);
// 1 when the record holds key data, locked or not.
int32_t ComPrivateKey_IsValid(const ComPrivateKey* record);
int32_t ComPrivateKey_IsUnlocked(const ComPrivateKey* record);
// 0; -1 above 64 characters.
int32_t ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail);
// "certs/<id>.private" in g_ComKeyPathBuffer; null when the id text is not a UUID.
const char* ComPrivateKey_GetPath(const char* idText);
uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey* record);

/* Keys. */
// 0; -1 index above 2 or the id text does not parse; -2 no key object; -3 generation failed (also
// index 0); -4 the DER does not fit the data area. The record holds the key in memory and its plain
// DER (lock type None): lock it before saving.
int32_t ComPrivateKey_Generate(ComPrivateKey* record, uint32_t sizeIndex, const char* idText);
// Copies id, key size and public key. 0; -1 cannot soft-unlock; -2 public export failed; -3 no key
// object; -4 import failed.
int32_t ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* publicKey);
// Locks under the wrap key. 0; -1 already locked; -2 no in-memory key; -3 no wrap key; -4 derivation
// failed; -5 encryption failed or does not fit.
int32_t ComPrivateKey_Lock(ComPrivateKey* record);
// 0; -1 already locked; -2 no in-memory key; -3 null or empty passphrase; -4 derivation; -5 as above.
int32_t ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase);
// Decrypts into memory only; the stored data stays locked. The key, or null.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record);
// Also replaces the stored data by the plain DER (lock type Unlocked).
ComKey* ComPrivateKey_Unlock(ComPrivateKey* record);
void ComPrivateKey_SoftLock(ComPrivateKey* record);
// length characters from 89 printable ones, no terminator.
void ComPrivateKey_GeneratePassphrase(char* buffer, uint32_t length);
// Where the wrap key is missing, keys locked before wrap keys existed use "<id>.pwd".
const char* ComPrivateKey_GetPassphrasePath(const char* idText);

/* Serialisation. size: in the capacity (available), out the bytes written (consumed). */
// L + 5; -1 key size not 1 or 2; -2 size error; -3 capacity too small; -4 written length wrong.
int32_t ComPrivateKey_ToBytes(ComPrivateKey* record, uint8_t* output, uint32_t* size);
// The bytes consumed; -1 fewer than 5; -2 version; -3 does not fit the input (or its fields do not
// fit its body); -4 checksum; -5 key size; -6 data length above 1224; -7 plain DER does not import;
// -8 a lock type other than 1 (AES-256-CBC) or 0 (Unlocked): None or unknown; -9 the fields do not
// fill the body exactly (bytes after the plain DER element, after the salt, or a ciphertext that is
// not whole AES blocks). On failure the record is left as it was.
int32_t ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* input, uint32_t* size);
// 0; -1 size error; -2 too small and cannot grow; -3 cannot grow enough; -4 no write position;
// -5 serialisation failed; -6 the write position cannot advance.
int32_t ComPrivateKey_ToBuffer(ComPrivateKey* record, Buffer* buffer, uint32_t* size);
// 0; -1 parse failure; -2 read position.
int32_t ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer);

/* Files (path null: the default path). An unusable file is kept. */
// 0; -1 cannot open; -2 empty; -3 no memory; -4 short read; -5 does not parse.
int32_t ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path);
int32_t ComPrivateKey_Load(ComPrivateKey* record);
// Atomic replace, owner-only file. 0; -1 cannot create; -2 serialisation failed; -3 write failed;
// -4 sync or rename failed; -5 the record is not locked (its key would reach the disk in the clear).
int32_t ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path);
int32_t ComPrivateKey_Save(ComPrivateKey* record);
// MD5 of the serialised record. 0; -1 serialisation failed.
int32_t ComPrivateKey_GetHash(ComPrivateKey* record, uint8_t out[16]);
int32_t ComPrivateKey_GetHashFromFile(const char* idText, uint8_t out[16]);
int32_t ComPrivateKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16]);
// Logs the record at DBG without any key material.
void ComPrivateKey_Printf(const char* title, ComPrivateKey* record);
