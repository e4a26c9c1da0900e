// SHA-256 digests, used for the member hashes of app bundles. Our own implementation of the
// standard digest, incremental, plus a helper for a whole file.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha256_hash_context
{
  uint8_t block[64];
  uint32_t used; // bytes waiting in block
  uint64_t bitLength; // of the blocks already transformed
  uint32_t state[8];
};

void sha256_hash_init(sha256_hash_context* context);
void sha256_hash_update(sha256_hash_context* context, const void* bytes, size_t count);
// Pads and writes the 32-byte digest.
void sha256_hash_final(sha256_hash_context* context, uint8_t* digest);
void sha256_hash_transform(sha256_hash_context* context, const uint8_t* block);

// The path is used as given. 0; -1 cannot open; -2 the file ended or failed before its size was
// read (the digest is not written).
int32_t sha256_hash_file(const char* path, uint8_t* digest);
