// SNTP replies come from the network: any bytes at all may arrive as the time server's answer.
#include "Libs/ntp.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 512)
    return 0;
  // An exact-size copy, so a read past the datagram is caught.
  std::vector<uint8_t> reply(data, data + size);
  uint64_t timeMS = 12345;
  int32_t rc = NTPClient_ParseReply(reply.data(), (int32_t)size, &timeMS);
  if (rc < -4 || rc > 0)
    abort();
  if (rc != 0)
  {
    if (timeMS != 12345)
      abort();
    return 0;
  }
  if (size < NTPCLIENT_PACKET_SIZE || (reply[0] & 7) != 4 || reply[1] == 0)
    abort();
  uint32_t seconds = ((uint32_t)reply[40] << 24) | ((uint32_t)reply[41] << 16) | ((uint32_t)reply[42] << 8) | reply[43];
  if (timeMS != (uint64_t)(uint32_t)(seconds - NTPCLIENT_UNIX_OFFSET) * 1000u)
    abort();
  return 0;
}
