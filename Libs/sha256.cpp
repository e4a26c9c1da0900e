#include "Libs/sha256.h"

#include <cstdio>
#include <cstring>

static const uint32_t s_sha256_K[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static inline uint32_t _sha256_ror(uint32_t x, int n)
{
  return (x >> n) | (x << (32 - n));
}

static inline uint32_t _sha256_GetBE(const uint8_t* p)
{
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void _sha256_PutBE(uint32_t value, uint8_t* out)
{
  out[0] = (uint8_t)(value >> 24);
  out[1] = (uint8_t)(value >> 16);
  out[2] = (uint8_t)(value >> 8);
  out[3] = (uint8_t)value;
}

#define SHA256_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SHA256_S0(x) (_sha256_ror((x), 2) ^ _sha256_ror((x), 13) ^ _sha256_ror((x), 22))
#define SHA256_S1(x) (_sha256_ror((x), 6) ^ _sha256_ror((x), 11) ^ _sha256_ror((x), 25))
#define SHA256_G0(x) (_sha256_ror((x), 7) ^ _sha256_ror((x), 18) ^ ((x) >> 3))
#define SHA256_G1(x) (_sha256_ror((x), 17) ^ _sha256_ror((x), 19) ^ ((x) >> 10))

// One round with the working variables renamed instead of shifted.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                           \
  {                                                                       \
    uint32_t t1 = (h) + SHA256_S1(e) + SHA256_CH((e), (f), (g)) + s_sha256_K[i] + w[i]; \
    uint32_t t2 = SHA256_S0(a) + SHA256_MAJ((a), (b), (c));               \
    (d) += t1;                                                            \
    (h) = t1 + t2;                                                        \
  }

#define SHA256_EIGHT(i)                         \
  SHA256_ROUND(a, b, c, d, e, f, g, h, (i) + 0) \
  SHA256_ROUND(h, a, b, c, d, e, f, g, (i) + 1) \
  SHA256_ROUND(g, h, a, b, c, d, e, f, (i) + 2) \
  SHA256_ROUND(f, g, h, a, b, c, d, e, (i) + 3) \
  SHA256_ROUND(e, f, g, h, a, b, c, d, (i) + 4) \
  SHA256_ROUND(d, e, f, g, h, a, b, c, (i) + 5) \
  SHA256_ROUND(c, d, e, f, g, h, a, b, (i) + 6) \
  SHA256_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

void sha256_hash_transform(sha256_hash_context* context, const uint8_t* block)
{
  uint32_t w[64];
  for (int i = 0; i < 16; i++)
    w[i] = _sha256_GetBE(block + 4 * i);
  for (int i = 16; i < 64; i++)
    w[i] = SHA256_G1(w[i - 2]) + w[i - 7] + SHA256_G0(w[i - 15]) + w[i - 16];

  uint32_t a = context->state[0];
  uint32_t b = context->state[1];
  uint32_t c = context->state[2];
  uint32_t d = context->state[3];
  uint32_t e = context->state[4];
  uint32_t f = context->state[5];
  uint32_t g = context->state[6];
  uint32_t h = context->state[7];

  SHA256_EIGHT(0)
  SHA256_EIGHT(8)
  SHA256_EIGHT(16)
  SHA256_EIGHT(24)
  SHA256_EIGHT(32)
  SHA256_EIGHT(40)
  SHA256_EIGHT(48)
  SHA256_EIGHT(56)

  context->state[0] += a;
  context->state[1] += b;
  context->state[2] += c;
  context->state[3] += d;
  context->state[4] += e;
  context->state[5] += f;
  context->state[6] += g;
  context->state[7] += h;
}

void sha256_hash_init(sha256_hash_context* context)
{
  memset(context->block, 0, sizeof(context->block));
  context->used = 0;
  context->bitLength = 0;
  context->state[0] = 0x6a09e667;
  context->state[1] = 0xbb67ae85;
  context->state[2] = 0x3c6ef372;
  context->state[3] = 0xa54ff53a;
  context->state[4] = 0x510e527f;
  context->state[5] = 0x9b05688c;
  context->state[6] = 0x1f83d9ab;
  context->state[7] = 0x5be0cd19;
}

void sha256_hash_update(sha256_hash_context* context, const void* bytes, size_t count)
{
  const uint8_t* data = (const uint8_t*)bytes;
  if (context->used > 0)
  {
    size_t take = 64 - context->used;
    if (take > count)
      take = count;
    memcpy(context->block + context->used, data, take);
    context->used += (uint32_t)take;
    data += take;
    count -= take;
    if (context->used < 64)
      return;
    sha256_hash_transform(context, context->block);
    context->bitLength += 512;
    context->used = 0;
  }
  while (count >= 64)
  {
    sha256_hash_transform(context, data);
    context->bitLength += 512;
    data += 64;
    count -= 64;
  }
  if (count > 0)
  {
    memcpy(context->block, data, count);
    context->used = (uint32_t)count;
  }
}

void sha256_hash_final(sha256_hash_context* context, uint8_t* digest)
{
  uint64_t bits = context->bitLength + (uint64_t)context->used * 8;
  uint32_t used = context->used;
  context->block[used++] = 0x80;
  if (used > 56)
  {
    memset(context->block + used, 0, 64 - used);
    sha256_hash_transform(context, context->block);
    used = 0;
  }
  memset(context->block + used, 0, 56 - used);
  for (int i = 0; i < 8; i++)
    context->block[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
  sha256_hash_transform(context, context->block);
  for (int i = 0; i < 8; i++)
    _sha256_PutBE(context->state[i], digest + 4 * i);
  context->used = 0;
}

int32_t sha256_hash_file(const char* path, uint8_t* digest)
{
  // Read-only: hashing must work on files we may not write (installed bundles).
  FILE* file = fopen(path, "rb");
  if (file == nullptr)
    return -1;
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0)
    size = ftell(file);
  if (size < 0 || fseek(file, 0, SEEK_SET) != 0)
  {
    fclose(file);
    return -2;
  }
  sha256_hash_context context;
  sha256_hash_init(&context);
  uint8_t piece[64];
  long left = size;
  while (left > 0)
  {
    size_t want = left < (long)sizeof(piece) ? (size_t)left : sizeof(piece);
    size_t got = fread(piece, 1, want, file);
    // A file that shrank or failed under us ends here rather than spinning.
    if (got == 0)
    {
      fclose(file);
      return -2;
    }
    sha256_hash_update(&context, piece, got);
    left -= (long)got;
  }
  fclose(file);
  sha256_hash_final(&context, digest);
  return 0;
}
