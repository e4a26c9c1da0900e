// Key files come from disk and key records from the authentication service: whatever parses must
// re-serialise and parse again, and whatever is refused must leave the record as it was.
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/wrap_key.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void _FuzzPublic(const uint8_t* data, size_t size)
{
  static ComPublicKey s_Key;
  static bool s_Ready = ComPublicKey_Initialize(&s_Key, nullptr) == 0;
  if (!s_Ready)
    abort();
  uint8_t before[1024];
  uint32_t beforeSize = sizeof before;
  int32_t had = ComPublicKey_ToBytes(&s_Key, before, &beforeSize);
  uint32_t consumed = (uint32_t)size;
  int32_t rc = ComPublicKey_FromBytes(&s_Key, data, &consumed);
  if (rc < 0)
  {
    uint8_t after[1024];
    uint32_t afterSize = sizeof after;
    int32_t has = ComPublicKey_ToBytes(&s_Key, after, &afterSize);
    if (has != had || (had > 0 && (afterSize != beforeSize || memcmp(before, after, afterSize) != 0)))
      abort();
    return;
  }
  if ((uint32_t)rc != consumed || consumed > size || !ComPublicKey_IsValid(&s_Key))
    abort();
  uint8_t again[1024];
  uint32_t againSize = sizeof again;
  if (ComPublicKey_ToBytes(&s_Key, again, &againSize) < 0)
    return; // an imported key whose public form exceeds the record's limits
  ComPublicKey copy;
  ComPublicKey_Initialize(&copy, nullptr);
  uint32_t copySize = againSize;
  if (ComPublicKey_FromBytes(&copy, again, &copySize) != (int32_t)againSize)
    abort();
  ComPublicKey_Dispose(&copy);
}

static void _FuzzPrivate(const uint8_t* data, size_t size)
{
  static ComPrivateKey s_Key;
  static bool s_Ready = ComPrivateKey_Initialize(&s_Key, nullptr) == 0;
  if (!s_Ready)
    abort();
  uint32_t consumed = (uint32_t)size;
  int32_t rc = ComPrivateKey_FromBytes(&s_Key, data, &consumed);
  if (rc < 0)
    return;
  if ((uint32_t)rc != consumed || consumed > size || !ComPrivateKey_IsValid(&s_Key))
    abort();
  if (s_Key.lockType != ComPrivateKey_Lock_AES_256_CBC && !ComPrivateKey_IsUnlocked(&s_Key))
    abort();
  uint8_t again[ComPrivateKey_FileMax];
  uint32_t againSize = sizeof again;
  if (ComPrivateKey_ToBytes(&s_Key, again, &againSize) != (int32_t)againSize)
    abort();
  // The fields fill the body exactly and are written back as stored, so a version-2 record whose
  // mail was taken as it stands comes back byte for byte.
  if (data[0] == 2 && strlen(s_Key.mail) == data[19] && (againSize != consumed || memcmp(again, data, consumed) != 0))
    abort();
  ComPrivateKey copy;
  ComPrivateKey_Initialize(&copy, nullptr);
  uint32_t copySize = againSize;
  if (ComPrivateKey_FromBytes(&copy, again, &copySize) != (int32_t)againSize)
    abort();
  ComPrivateKey_Dispose(&copy);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Parsing never reads the wrap key; keep the installation's file out of reach all the same.
  static bool s_Moved = wrap_key_SetGlobalPath("fuzz-no-such-dir/wrap.key") == 0;
  (void)s_Moved;
  _FuzzPublic(data, size);
  _FuzzPrivate(data, size);
  return 0;
}
