// Test helpers for the checksummed key records: the record bytes of a key, and a fresh checksum for
// bytes a test has edited on purpose so that the parser gets past the CRC to the field under test.
#pragma once

#include "Libs/crc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

template <typename Key, typename ToBytes>
std::vector<uint8_t> KeyRecord_Bytes(ToBytes toBytes, Key* key, size_t capacity)
{
  std::vector<uint8_t> out(capacity);
  uint32_t size = (uint32_t)out.size();
  EXPECT_GT(toBytes(key, out.data(), &size), 0);
  out.resize(size);
  return out;
}

inline void KeyRecord_Reseal(std::vector<uint8_t>& bytes, uint16_t crcStart)
{
  uint16_t body = (uint16_t)((bytes[1] << 8) | bytes[2]);
  uint16_t crc = crc16(crcStart, bytes.data() + 3, body);
  bytes[3 + body] = (uint8_t)(crc >> 8);
  bytes[4 + body] = (uint8_t)crc;
}

// The version-1 form of version-2 bytes whose mail is empty: the same record without the mail length
// byte (byte 19), resealed.
inline std::vector<uint8_t> KeyRecord_ToVersionOne(const std::vector<uint8_t>& v2, uint16_t crcStart)
{
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + 19);
  v1.insert(v1.end(), v2.begin() + 20, v2.end());
  v1[0] = 1;
  uint16_t body = (uint16_t)(((v2[1] << 8) | v2[2]) - 1);
  v1[1] = (uint8_t)(body >> 8);
  v1[2] = (uint8_t)body;
  KeyRecord_Reseal(v1, crcStart);
  return v1;
}

// The bytes with extra inserted at offset at, inside the body: the body length grows to match and
// the record is resealed, so only the fields inside disagree with the body.
inline std::vector<uint8_t> KeyRecord_Insert(std::vector<uint8_t> bytes, size_t at, const std::vector<uint8_t>& extra,
                                             uint16_t crcStart)
{
  bytes.insert(bytes.begin() + (std::ptrdiff_t)at, extra.begin(), extra.end());
  uint16_t body = (uint16_t)(((bytes[1] << 8) | bytes[2]) + extra.size());
  bytes[1] = (uint8_t)(body >> 8);
  bytes[2] = (uint8_t)body;
  KeyRecord_Reseal(bytes, crcStart);
  return bytes;
}
