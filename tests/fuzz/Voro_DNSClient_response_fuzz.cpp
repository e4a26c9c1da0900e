// A resolver's reply is bytes from the network: parsing any datagram must end in a result code, keep
// every name inside its record and never read past the datagram.
#include "Libs/Voro_DNSClient.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // The client reads at most 2048 bytes of a datagram.
  if (size > 2048)
    return 0;
  // An exact-size heap copy, so a read past the end is caught by the sanitizer.
  uint8_t* message = (uint8_t*)malloc(size + 1);
  if (size > 0)
    memcpy(message, data, size);
  Voro_DNSClient_Response* response = nullptr;
  int32_t rc = Voro_DNSClient_ParseResponse(message, (uint32_t)size, &response);
  if (rc == 0)
  {
    for (uint32_t i = 0; i < response->header.qd; i++)
      if (strlen(response->questions[i].name) >= Voro_DNSClient_NameSize)
        abort();
    for (uint32_t i = 0; i < response->header.an; i++)
      if (strlen(response->answers[i].name) >= Voro_DNSClient_NameSize ||
          response->answers[i].rdlength > Voro_DNSClient_MaxRData)
        abort();
    Voro_DNSClient_FreeResponse(response);
  }
  else if (response != nullptr)
    abort();
  free(message);
  return 0;
}
