#include "Libs/md5.h"

#include "Libs/File.h"
#include "Libs/hex.h"

#include <cstring>

// The four auxiliary functions, written so that as little as possible waits for b, the word the
// previous step has just produced: the block word and constant are added first, and G's two
// disjoint halves are added separately.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5_STEP(f, a, b, c, d, x, t, s)   \
  (a) += (x) + (uint32_t)(t);              \
  (a) += f((b), (c), (d));                 \
  (a) = ((a) << (s)) | ((a) >> (32 - (s))); \
  (a) += (b);

#define MD5_STEP_G(a, b, c, d, x, t, s)                 \
  (a) += (x) + (uint32_t)(t) + ((c) & ~(d));             \
  (a) += (b) & (d);                                      \
  (a) = ((a) << (s)) | ((a) >> (32 - (s)));              \
  (a) += (b);

static inline uint32_t _MD5_GetLE(const uint8_t* p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void _MD5_PutLE(uint32_t value, uint8_t* out)
{
  out[0] = (uint8_t)value;
  out[1] = (uint8_t)(value >> 8);
  out[2] = (uint8_t)(value >> 16);
  out[3] = (uint8_t)(value >> 24);
}

// Runs the compression over whole 64-byte blocks; returns the position behind the last one.
static const uint8_t* _MD5_Body(MD5_Context* context, const uint8_t* data, size_t size)
{
  uint32_t a = context->a;
  uint32_t b = context->b;
  uint32_t c = context->c;
  uint32_t d = context->d;
  uint32_t x[16];

  do
  {
    uint32_t sa = a;
    uint32_t sb = b;
    uint32_t sc = c;
    uint32_t sd = d;
    for (int i = 0; i < 16; i++)
      x[i] = _MD5_GetLE(data + 4 * i);

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5)
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9)
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14)
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20)
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5)
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9)
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14)
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20)
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5)
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9)
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14)
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20)
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5)
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9)
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14)
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20)

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

    a += sa;
    b += sb;
    c += sc;
    d += sd;
    data += 64;
    size -= 64;
  } while (size >= 64);

  context->a = a;
  context->b = b;
  context->c = c;
  context->d = d;
  return data;
}

void MD5_Init(MD5_Context* context)
{
  memset(context, 0, sizeof(*context));
  context->a = 0x67452301;
  context->b = 0xefcdab89;
  context->c = 0x98badcfe;
  context->d = 0x10325476;
}

void MD5_Update(MD5_Context* context, const void* bytes, size_t count)
{
  const uint8_t* data = (const uint8_t*)bytes;
  uint32_t savedLo = context->lo;
  context->lo = (savedLo + (uint32_t)count) & 0x1fffffff;
  if (context->lo < savedLo)
    context->hi++;
  context->hi += (uint32_t)((uint64_t)count >> 29);

  size_t used = savedLo & 0x3f;
  if (used > 0)
  {
    size_t available = 64 - used;
    if (count < available)
    {
      memcpy(context->buffer + used, data, count);
      return;
    }
    memcpy(context->buffer + used, data, available);
    data += available;
    count -= available;
    _MD5_Body(context, context->buffer, 64);
  }
  if (count >= 64)
  {
    const uint8_t* end = _MD5_Body(context, data, count & ~(size_t)0x3f);
    count -= (size_t)(end - data);
    data = end;
  }
  if (count > 0)
    memcpy(context->buffer, data, count);
}

void MD5_Final(uint8_t* digest, MD5_Context* context)
{
  size_t used = context->lo & 0x3f;
  context->buffer[used++] = 0x80;
  size_t available = 64 - used;
  if (available < 8)
  {
    memset(context->buffer + used, 0, available);
    _MD5_Body(context, context->buffer, 64);
    used = 0;
    available = 64;
  }
  memset(context->buffer + used, 0, available - 8);
  _MD5_PutLE(context->lo << 3, context->buffer + 56);
  _MD5_PutLE(context->hi, context->buffer + 60);
  _MD5_Body(context, context->buffer, 64);

  _MD5_PutLE(context->a, digest);
  _MD5_PutLE(context->b, digest + 4);
  _MD5_PutLE(context->c, digest + 8);
  _MD5_PutLE(context->d, digest + 12);
  // The context held key material in places (digest authorisation, key records); the barrier keeps
  // the compiler from dropping the clearing as a dead store.
  memset(context, 0, sizeof(*context));
  __asm__ __volatile__("" : : "r"(context) : "memory");
}

char* MD5_HashToString(const void* bytes, size_t count)
{
  MD5_Context context;
  uint8_t digest[16];
  MD5_Init(&context);
  MD5_Update(&context, bytes, count);
  MD5_Final(digest, &context);
  return hex_toString(digest, sizeof(digest));
}

// A file that cannot be hashed yields 16 zero bytes; the result says whether it could.
static int32_t _MD5_HashFile(const char* path, uint8_t digest[16])
{
  int32_t rc = File_Hash(nullptr, path, digest);
  if (rc != 0)
    memset(digest, 0, 16);
  return rc;
}

char* MD5_HashFileToString(const char* path)
{
  uint8_t digest[16];
  _MD5_HashFile(path, digest);
  return hex_toString(digest, sizeof(digest));
}

int32_t MD5_CompareFiles(const char* pathA, const char* pathB)
{
  uint8_t digestA[16];
  uint8_t digestB[16];
  _MD5_HashFile(pathA, digestA);
  _MD5_HashFile(pathB, digestB);
  return memcmp(digestA, digestB, sizeof(digestA));
}

uint8_t MD5_ValidateFile(const char* path, const uint8_t expected[16])
{
  uint8_t digest[16];
  if (_MD5_HashFile(path, digest) != 0)
    return 255;
  return memcmp(digest, expected, sizeof(digest)) == 0 ? 1 : 0;
}
