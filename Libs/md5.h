// MD5 digests: the hashes of downloaded files and key files, the name-based UUIDs, the HTTP digest
// authorisation and the hashes of buffers and key records. Our own implementation of the classic
// digest, with text and whole-file helpers on top.
#pragma once

#include <cstddef>
#include <cstdint>

// lo counts bytes modulo 2^29 (so lo << 3 is the bit count's low word), hi the rest.
struct MD5_Context
{
  uint32_t lo;
  uint32_t hi;
  uint32_t a;
  uint32_t b;
  uint32_t c;
  uint32_t d;
  uint8_t buffer[64]; // input waiting for a whole block
};

void MD5_Init(MD5_Context* context);
void MD5_Update(MD5_Context* context, const void* bytes, size_t count);
// Writes the 16-byte digest and clears the whole context.
void MD5_Final(uint8_t* digest, MD5_Context* context);

// The digest of the bytes as 32 lower-case hex digits in g_StringBuffer (valid until its next user).
char* MD5_HashToString(const void* bytes, size_t count);
// The digest of a file as text in g_StringBuffer; a file that cannot be hashed gives 16 zero bytes.
char* MD5_HashFileToString(const char* path);
// 0 when both files have the same digest (a file that cannot be hashed counts as 16 zero bytes).
int32_t MD5_CompareFiles(const char* pathA, const char* pathB);
// 1 when the file's digest is expected, 0 when it differs, 255 when the file cannot be hashed.
uint8_t MD5_ValidateFile(const char* path, const uint8_t expected[16]);
