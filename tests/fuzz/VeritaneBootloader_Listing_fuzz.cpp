// The board-firmware listing comes from the download server: whatever its body, the client leaves
// the listing step (to idle, to the parse of an image, or to an error), and the board's latest
// firmware is the target it took. The first byte of the input picks the board's mode and firmware;
// the rest is the listing as the HTTP client hands it over.
#include "FuzzSupport.h"
#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  static SimpleHTTPClient s_Request;
  static VeritaneBootloader_HWInfo s_Info;
  static VeritaneBootloaderClient* s_Client = nullptr;
  if (!s_Ready)
  {
    FuzzEnterTempDir("board-listing-fuzz");
    FuzzSetClocks(1700000000000ull, 100000);
    snprintf(s_Info.modelName, sizeof s_Info.modelName, "VX-IO");
    if (VeritaneBootloaderClient_Initialize("firmware", "https://download.invalid", nullptr, nullptr, &s_Info,
                                            &s_Client) != 0)
      abort();
    s_Ready = true;
  }
  if (size < 1 || size > 1 << 16)
    return 0;
  s_Info.mode = (data[0] & 1) != 0 ? 2 : 1;
  s_Info.fwVersion = (data[0] & 2) != 0 ? 12 : 0;
  s_Info.fwTarget = 0;
  s_Info.fwLatest = 0;
  s_Client->target = 0;
  s_Client->state = VeritaneBootloaderClient_State_GettingLatest;
  VeritaneBootloaderClient_Ticket* ticket =
    (VeritaneBootloaderClient_Ticket*)WAllocator_Calloc(sizeof(VeritaneBootloaderClient_Ticket));
  if (ticket == nullptr)
    abort();
  ticket->client = s_Client;
  s_Client->ticket = ticket;

  std::vector<uint8_t> body(size);
  memset(&s_Request, 0, sizeof s_Request);
  if (Buffer_Set(&s_Request.response, body.data(), (uint32_t)body.size()) != 0 ||
      Buffer_AddBuffer(&s_Request.response, data + 1, (uint32_t)size - 1) != 0)
    abort();
  VeritaneBootloaderClient_GetLatest_Callback(ticket, SIMPLEHTTPCLIENT_EVENT_DONE, &s_Request);

  FUZZ_CHECK(s_Client->ticket == nullptr);
  int32_t state = s_Client->state;
  FUZZ_CHECK(state == VeritaneBootloaderClient_State_Idle || state == VeritaneBootloaderClient_State_Parse ||
             state == VeritaneBootloaderClient_State_ERROR);
  FUZZ_CHECK(s_Info.fwLatest == s_Client->target);
  FUZZ_CHECK(state != VeritaneBootloaderClient_State_Parse || s_Client->target != 0);
  return 0;
}
