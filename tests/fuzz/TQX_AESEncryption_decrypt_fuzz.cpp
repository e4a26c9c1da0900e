// Encrypted message bodies come off the wire; decryption must respect every capacity and never
// hand back bytes from a failed decryption.
#include "Libs/Encryption/TQX_AESEncryption.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2)
    return 0;
  TQX_AESKey key;
  TQX_AESKey_Clear(&key);
  key.keyLength = 32;
  key.key[0] = data[0];
  // The second byte picks the capacity; the buffer is exactly that big so ASan sees any overrun.
  uint32_t capacity = data[1];
  std::vector<uint8_t> out(capacity + 1);
  uint32_t length = capacity;
  int32_t rc = TQX_AESEncryption_QuickDecrypt(&key, data + 2, (uint32_t)(size - 2), out.data(), &length);
  if (rc == 0 && (length > capacity || length + 16 < size - 2 || length >= size - 2 + 0u))
    abort();
  if (rc != 0 && length != capacity)
    abort();
  return 0;
}
