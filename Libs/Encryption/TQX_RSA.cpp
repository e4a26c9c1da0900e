#include "Libs/Encryption/TQX_RSA.h"

#include "Libs/VLog/VLog.h"
#include "Libs/memory.h"

#include <tommath.h>

#if defined(VORO_ARC4RANDOM_FROM_LIBBSD) && VORO_ARC4RANDOM_FROM_LIBBSD
#include <bsd/stdlib.h>
#else
#include <cstdlib>
#endif

static const char s_Tag[] = "TQX_RSA";

TQX_Internal g_TQX_Internal;
uint8_t g_TQX_RSALib_Initialized = 0;

// Yarrow gets this many bytes of entropy once; later output is its own stream.
static const size_t s_TQX_SeedLength = 16;

int32_t s_read_TQX_ChosenRandomFunc(uint8_t* buffer, size_t length)
{
  if (buffer != nullptr && length > 0)
    arc4random_buf(buffer, length);
  return 0;
}

// Prime search and the big-number library's other random draws come here instead of the
// library's own platform probing, so every security draw has the same source.
static mp_err s_mp_rand_platform(void* buffer, size_t length)
{
  s_read_TQX_ChosenRandomFunc((uint8_t*)buffer, length);
  return MP_OKAY;
}

int32_t TQX_RSA_InitializeLib(void)
{
  if (g_TQX_RSALib_Initialized)
    return 0;
  VLOG_DBG(s_Tag, "TQX_RSA_InitializeLib");

  ltc_mp = ltm_desc;
  mp_rand_source(s_mp_rand_platform);
  Memory_SetZero(&g_TQX_Internal, sizeof(g_TQX_Internal));
  g_TQX_Internal.yarrowIndex = -1;
  g_TQX_Internal.sha1Index = -1;

  if (register_prng(&yarrow_desc) == -1)
    return -1;
  if (register_hash(&sha1_desc) == -1)
    return -2;
  g_TQX_Internal.yarrowIndex = find_prng("yarrow");
  g_TQX_Internal.sha1Index = find_hash("sha1");
  if (g_TQX_Internal.yarrowIndex < 0)
    return -1;
  if (g_TQX_Internal.sha1Index < 0)
    return -2;

  uint8_t seed[s_TQX_SeedLength];
  s_read_TQX_ChosenRandomFunc(seed, sizeof(seed));
  int err = yarrow_start(&g_TQX_Internal.yarrow);
  if (err == CRYPT_OK)
    err = yarrow_add_entropy(seed, sizeof(seed), &g_TQX_Internal.yarrow);
  if (err == CRYPT_OK)
    err = yarrow_ready(&g_TQX_Internal.yarrow);
  zeromem(seed, sizeof(seed));
  if (err != CRYPT_OK)
  {
    VLOG_DBG(s_Tag, "yarrow_start: %i", err);
    return -1;
  }

  g_TQX_RSALib_Initialized = 1;
  return 0;
}
