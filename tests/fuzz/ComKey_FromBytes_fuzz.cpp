// Key DER arrives in key files and from peers; whatever imports must also survive being used.
#include "Libs/Encryption/ComKey.h"

#include <cstdint>
#include <cstdlib>

// Imports the input into one key kept between runs, then exports, encrypts and verifies with it,
// ignoring those results, so only a crash or abort counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static ComKey s_Key;
  static bool s_Ready = ComKey_Initialize(&s_Key) == 0;
  if (!s_Ready)
    abort();
  if (ComKey_FromBytes(&s_Key, data, (uint32_t)size) != 0)
  {
    // A refused import must leave no key, not even one an earlier input loaded.
    if (ComKey_HasKey(&s_Key))
      abort();
    return 0;
  }
  uint8_t out[1024];
  uint32_t length = 0;
  ComKey_ToBytes(&s_Key, ComKey_Form_Public, out, sizeof(out), &length);
  ComKey_ToBytes(&s_Key, ComKey_Form_Private, out, sizeof(out), &length);
  const uint8_t message[] = "fuzz";
  length = sizeof(out);
  ComKey_Encrypt(&s_Key, message, sizeof(message), out, &length);
  uint8_t signature[512] = {1, 2, 3};
  uint32_t modulusBytes = (uint32_t)ltc_mp.unsigned_size(s_Key.key.N);
  // A 2048-bit modulus gives 256 bytes; above 4096 bits the length stays at the array's 512.
  ComKey_VerifySignature(&s_Key, message, sizeof(message), signature,
                         modulusBytes <= sizeof(signature) ? modulusBytes : sizeof(signature));
  return 0;
}
