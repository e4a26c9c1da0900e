// ComPublicKey: a public RSA key with its owner's identity, mail, expiry and an optional signature
// over it. The records live one per identity in "certs/<id>.public" and travel in the same
// checksummed byte form inside the key exchange with the authentication service and the core's user
// records; a key signed by itself proves the file holds a consistent owner, one signed by another
// key (the device key signs each enrolled user) is checked by whoever holds the signer's key.
#pragma once

#include "Libs/Encryption/ComKey.h"
#include "Libs/uuid.h"

#include <cstdint>

struct Buffer;

enum
{
  ComPublicKey_Version = 2,
  ComPublicKey_MailMax = 64,
  ComPublicKey_SignatureMax = 256,
  // A file is read up to this many bytes; no record comes near it.
  ComPublicKey_FileMax = 4096,
};

constexpr uint16_t ComPublicKey_CrcStart = 0xAFAF;

struct ComPublicKey
{
  uint8_t allocated;
  uuid id;
  char mail[ComPublicKey_MailMax + 1];
  uint64_t expires; // ms since 1970 UTC, 0 none
  uint32_t keySize; // ComKey size index
  uint16_t derLength; // refreshed by each serialisation
  ComKey* key;
  uuid signID;
  uint32_t signSize; // size index: 0 unsigned
  uint8_t signature[ComPublicKey_SignatureMax];
  uint8_t isSigned;
  uint8_t isVerified;
  uint8_t isSelfSigned;
};

// The shared text buffer of the default-path helpers (public and private): valid until the next call.
extern char g_ComKeyPathBuffer[128];

/* Lifetime. */
// 1 loaded from the id's file; 0 initialised without a key (no id, file missing or unusable);
// -1 the crypto library cannot be set up; -2 the id text is not a UUID.
int32_t ComPublicKey_Initialize(ComPublicKey* record, const char* idText);
// 1 or 0 as above; -1 no memory; -2 initialisation failed (nothing allocated is left).
int32_t ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out);
void ComPublicKey_Dispose(ComPublicKey* record);
void ComPublicKey_DisposePtr(ComPublicKey** record);

/* Accessors. */
int32_t ComPublicKey_IsValid(const ComPublicKey* record);
ComKey* ComPublicKey_GetKey(ComPublicKey* record);
// 0; -1 longer than 64 characters (the record is unchanged).
int32_t ComPublicKey_SetMail(ComPublicKey* record, const char* mail);
// "certs/<id>.public" in g_ComKeyPathBuffer; null when the id text is not a UUID, so no outside
// text can steer the path.
const char* ComPublicKey_GetPath(const char* idText);
// The body length L; the record is L + 5 bytes. 0 when the sizes are not valid.
uint32_t ComPublicKey_GetBytesSize(const ComPublicKey* record);
// There is no master key identity: clears the output and returns 1.
int32_t ComPublicKey_GetMasterUUID(uuid* out);

/* Serialisation. size: in the capacity (available bytes), out the bytes written (consumed). */
// L + 5; -1 no key; -2 size error; -3 capacity too small; -4 key export failed; -5 written length wrong.
int32_t ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* output, uint32_t* size);
// The bytes consumed; -1 fewer than 5 bytes; -2 version not 1 or 2; -3 the record does not fit the
// input (or its fields do not fit its body); -4 checksum mismatch; -5 key size not 1024 or 2048;
// -6 no key object; -7 the DER does not import; -8 signature size not 0, 1024 or 2048; -9 the fields
// do not fill the body exactly (bytes after the DER element or after the signature). On failure the
// record is left as it was.
int32_t ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* input, uint32_t* size);
// Appends at the write position. 0; -1 no key; -2 size error; -3 too small and cannot grow;
// -4 cannot grow enough; -5 serialisation failed; -6 the write position cannot advance.
int32_t ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* size);
// Consumes exactly one record at the read position. 0; -1 parse failure; -2 read position.
int32_t ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer);
// 0; -1 the source does not serialise; -2 no memory; -3 the copy does not parse.
int32_t ComPublicKey_Copy(ComPublicKey* destination, ComPublicKey* source);

/* Files (path null: the default path). */
// 0; -1 cannot open; -2 empty (removed); -3 no memory; -4 short read; -5 does not parse (removed,
// so the next start asks for the key again).
int32_t ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path);
int32_t ComPublicKey_Load(ComPublicKey* record);
// Atomic replace. 0; -1 cannot create; -2 serialisation failed; -3 write failed; -4 sync or rename failed.
int32_t ComPublicKey_SaveToFile(ComPublicKey* record, const char* path);
int32_t ComPublicKey_Save(ComPublicKey* record);
// MD5 of the serialised record. 0; -1 serialisation failed (output zeroed).
int32_t ComPublicKey_GetHash(ComPublicKey* record, uint8_t out[16]);
// File_Hash of the id's default file; -6 when the id text is not a UUID.
int32_t ComPublicKey_GetHashFromFile(const char* idText, uint8_t out[16]);
// 0 when the file's MD5 equals the digest, else -1.
int32_t ComPublicKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16]);
// 0 with the id of the first ".public" file in "certs" whose mail equals the text; 1 none or no folder.
int32_t ComPublicKey_MailToID(const char* mail, uuid* out);

/* Signatures over id, expires (u64 BE) and the public DER. */
// 0; -1 no key; -2 export failed; -3 signing failed; -4 signature neither 128 nor 256 bytes.
int32_t ComPublicKey_Sign(ComPublicKey* record, uint64_t expires, const uuid* signerId, ComKey* signerPrivate);
// 0 valid (sets isVerified); -1 no key; -2 export failed; -5 unsigned; -6 does not verify.
int32_t ComPublicKey_Verify(ComPublicKey* record, ComKey* signerPublic);
// Logs the record at DBG (public material only).
void ComPublicKey_Printf(const char* title, ComPublicKey* record);
