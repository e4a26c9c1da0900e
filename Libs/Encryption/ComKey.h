// ComKey: the controller's RSA key object (empty, public or private), used by the key records and
// their files, the session key exchange and signed messages, the device's "Sign" answer and the
// bundle signature checks. Keys travel as PKCS#1 DER; encryption is PKCS#1 v1.5 and signatures are
// PKCS#1 v1.5 padded bare SHA-256 digests (no DigestInfo), as the peers expect.
#pragma once

#include "Libs/Encryption/TQX_RSA.h"

#include <cstddef>
#include <cstdint>

// key.type holds this while the record holds no key.
#define ComKey_Type_None 0xFFFF

enum
{
  ComKey_Form_Public = 1,
  ComKey_Form_Private = 2,
};

enum
{
  ComKey_Size_None = 0,
  ComKey_Size_1024 = 1,
  ComKey_Size_2048 = 2,
  ComKey_Size_Count = 3,
};

extern const char* const ComKey_Size_Pri[ComKey_Size_Count];
extern const uint32_t ComKey_Size_Value[ComKey_Size_Count]; // bits
extern const uint32_t ComKey_Sign_Size_Value[ComKey_Size_Count]; // signature bytes

struct ComKey
{
  uint8_t allocated;
  rsa_key key;
};

// Construction. 0; -1 the crypto library cannot be initialised. Leaves the record empty.
int32_t ComKey_Initialize(ComKey* key);
// 0; -1 no memory; -2 initialisation failed.
int32_t ComKey_InitializePtr(ComKey** out);
void ComKey_Dispose(ComKey* key);
void ComKey_DisposePtr(ComKey** key);

// 1 when the record holds a public or private key, 0 when it is empty.
int32_t ComKey_HasKey(const ComKey* key);
int32_t ComKey_IsPrivate(const ComKey* key);

// Replaces any key held. 0; -2 for size index 0; -1 for an index of 3 or more or when generation
// fails (the record is then empty).
int32_t ComKey_Generate(ComKey* key, uint32_t sizeIndex);

// DER import and export. FromBytes replaces any key held: 0; -1 the bytes are no key (the record
// is then empty). ToBytes: 0; -1 form is not ComKey_Form_Public or ComKey_Form_Private; -2 no key;
// -3 export failed (a private form of a public key, or capacity too small).
int32_t ComKey_FromBytes(ComKey* key, const uint8_t* der, uint32_t length);
int32_t ComKey_ToBytes(ComKey* key, uint32_t form, uint8_t* output, uint32_t capacity, uint32_t* outLength);

// PKCS#1 v1.5 encryption with the public half; the ciphertext is as long as the modulus.
// outLength: in the capacity, out the bytes written. 0; -1 no key; -2 encryption failed (input
// empty or longer than the modulus less 11 bytes, capacity too small).
int32_t ComKey_Encrypt(ComKey* key, const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outLength);
// 0; -1 no private key; -2 decryption failed (input not as long as the modulus, capacity too small
// for the plaintext, library error); -3 the padding is not valid.
int32_t ComKey_Decrypt(ComKey* key, const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t* outLength);

// Signs the SHA-256 digest of the data. outLength: in the capacity, out the signature length.
// 0; -1 not a private key; -2/-3/-4 the SHA-256 init/process/done step failed; -5 signing failed.
int32_t ComKey_CreateSignature(ComKey* key, const uint8_t* data, uint32_t dataLength, uint8_t* output,
                               uint32_t* outLength);
// 0 the signature is valid; -1 not a public key (a private key object is refused); -2/-3/-4 the
// SHA-256 steps; -5 library error; -6 the signature does not match.
int32_t ComKey_VerifySignature(ComKey* key, const uint8_t* data, uint32_t dataLength, const uint8_t* signature,
                               uint32_t signatureLength);
