// Key pairs for the authentication client's tests: generated once per process (1024-bit RSA is slow
// under emulation), locked under the test's wrap key, and written into "certs" on demand.
#pragma once

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/wrap_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The wrap key every test installs (the global wrap-key path points into the test's directory).
inline const uint8_t* AuthTest_WrapKey()
{
  static uint8_t key[WRAP_KEY_SIZE];
  static bool made = false;
  if (!made)
  {
    for (uint32_t i = 0; i < WRAP_KEY_SIZE; i++)
      key[i] = (uint8_t)(0x5A ^ (i * 7));
    made = true;
  }
  return key;
}

// The record bytes of one identity's pair: the locked ".private" and the ".public".
struct AuthTestPair
{
  std::vector<uint8_t> privateBytes;
  std::vector<uint8_t> publicBytes;
};

// Generates (once per id and variant) a pair for id, locked under AuthTest_WrapKey. The wrap key
// must be readable where wrap_key_read looks when this is first called for that id.
inline const AuthTestPair& AuthTest_Pair(const std::string& id, int variant = 0)
{
  static std::map<std::string, AuthTestPair> pairs;
  std::string name = id + "#" + std::to_string(variant);
  auto found = pairs.find(name);
  if (found != pairs.end())
    return found->second;
  AuthTestPair pair;
  ComPrivateKey privateKey;
  ComPublicKey publicKey;
  EXPECT_GE(ComPrivateKey_Initialize(&privateKey, nullptr), 0);
  EXPECT_GE(ComPublicKey_Initialize(&publicKey, nullptr), 0);
  EXPECT_EQ(ComPrivateKey_Generate(&privateKey, ComKey_Size_1024, id.c_str()), 0);
  EXPECT_EQ(ComPrivateKey_ExportPublicKey(&privateKey, &publicKey), 0);
  EXPECT_EQ(ComPrivateKey_Lock(&privateKey), 0);
  std::vector<uint8_t> bytes(4096);
  uint32_t size = (uint32_t)bytes.size();
  EXPECT_GT(ComPrivateKey_ToBytes(&privateKey, bytes.data(), &size), 0);
  pair.privateBytes.assign(bytes.begin(), bytes.begin() + size);
  size = (uint32_t)bytes.size();
  EXPECT_GT(ComPublicKey_ToBytes(&publicKey, bytes.data(), &size), 0);
  pair.publicBytes.assign(bytes.begin(), bytes.begin() + size);
  ComPrivateKey_Dispose(&privateKey);
  ComPublicKey_Dispose(&publicKey);
  return pairs.emplace(name, pair).first->second;
}
