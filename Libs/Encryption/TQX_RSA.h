// The crypto library's process-wide RSA side and the controller's one source of random bytes for
// security. TQX_RSA_InitializeLib wires libtommath into libtomcrypt and starts the Yarrow generator
// that key generation and padding draw from; s_read_TQX_ChosenRandomFunc serves session tokens,
// AES keys and IVs, salts and challenges, and the big-number library's own random needs.
#pragma once

#ifndef LTM_DESC
#define LTM_DESC
#endif
#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

struct TQX_Internal
{
  prng_state yarrow;
  int yarrowIndex;
  int sha1Index;
};

extern TQX_Internal g_TQX_Internal;
extern uint8_t g_TQX_RSALib_Initialized;

// 0, also when already initialised (the generator is seeded only once); -1 the Yarrow generator
// cannot be registered or started; -2 SHA-1 cannot be registered.
int32_t TQX_RSA_InitializeLib(void);

// Fills the buffer from the system's cryptographic random source; never fails, returns 0.
int32_t s_read_TQX_ChosenRandomFunc(uint8_t* buffer, size_t length);
