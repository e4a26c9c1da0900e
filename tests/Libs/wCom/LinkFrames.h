// Link frames built by hand for the wCom tests, so the link's reader is checked against the frame format
// rather than against the link's own writer, plus filler bodies of a given length.
#pragma once

#include "Libs/crc.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace linkframes
{

using Bytes = std::vector<uint8_t>;

// Kind, big-endian body length and a CRC over those three bytes. Free of any body, so a test can announce
// a length the link must refuse.
inline Bytes Header(uint8_t kind, uint16_t length)
{
  Bytes out = {kind, (uint8_t)(length >> 8), (uint8_t)length};
  uint16_t crc = crc16(0xFFFF, out.data(), 3);
  out.push_back((uint8_t)(crc >> 8));
  out.push_back((uint8_t)crc);
  return out;
}

// The header, then the body and its own CRC, if any.
inline Bytes Frame(uint8_t kind, const Bytes& body)
{
  Bytes out = Header(kind, (uint16_t)body.size());
  if (!body.empty())
  {
    out.insert(out.end(), body.begin(), body.end());
    uint16_t crc = crc16(0xFFFF, body.data(), body.size());
    out.push_back((uint8_t)(crc >> 8));
    out.push_back((uint8_t)crc);
  }
  return out;
}

// n bytes that differ from their neighbours, so a shifted or dropped byte shows.
inline Bytes Pattern(size_t n, uint8_t seed = 1)
{
  Bytes out(n);
  for (size_t i = 0; i < n; i++)
    out[i] = (uint8_t)(seed + i * 7);
  return out;
}

} // namespace linkframes
