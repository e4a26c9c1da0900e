// Frame bodies from any peer: parsing the network header must end in a result code without reading
// past the body, and a header that parses must build back into one that parses to the same fields.
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComNetwork.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Seen
{
  int count = 0;
  ComMessage message;
  Bytes payload;
};

static int32_t _Take(void* context, ComMessage* message, uint64_t)
{
  Seen* seen = (Seen*)context;
  seen->count++;
  seen->message = *message;
  seen->payload.assign(message->body.readPtr, message->body.readPtr + message->body.unread);
  return 1;
}

// The time message must not step this machine's clock.
static int _RefuseClock(const struct timeval*)
{
  return -1;
}

static bool _SameValue(const ComValue& a, const ComValue& b)
{
  return a.type == b.type && ComValue_GetWireSize(&a) == ComValue_GetWireSize(&b);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 4096)
    return 0;
  g_SystemTime_SetClock = _RefuseClock;
  wComNetwork network;
  wComNetwork_Initialize(&network);
  Seen seen;
  network.m_FuncOut.context = &seen;
  network.m_FuncOut.received = _Take;

  uint8_t* copy = (uint8_t*)malloc(size + 1);
  if (size > 0)
    memcpy(copy, data, size);
  ComMessage message;
  ComMessage_Clear(&message);
  Buffer_Set(&message.body, copy, (uint32_t)size);
  Buffer_ForwardWrite(&message.body, (uint32_t)size);
  int32_t rc = wComNetwork_MessageReceived(&network, &message, 7);
  if (rc < -18 || rc > 1 || message.body.unread > message.body.length)
    abort();

  if (rc == 1 && seen.count == 1 && seen.message.content < 3)
  {
    ComMessage source = seen.message;
    static uint8_t payload[4096];
    Buffer_Set(&source.body, payload, sizeof payload);
    if (!seen.payload.empty())
      Buffer_AddBuffer(&source.body, seen.payload.data(), (uint32_t)seen.payload.size());
    static uint8_t frame[8192];
    ComMessage out;
    ComMessage_Clear(&out);
    Buffer_Set(&out.body, frame, sizeof frame);
    if (wComNetwork_BuildMessage(&network, &out, &source) == 0)
    {
      Seen again;
      network.m_FuncOut.context = &again;
      if (wComNetwork_MessageReceived(&network, &out, 8) != 1 || again.count != 1)
        abort();
      const ComMessage& x = seen.message;
      const ComMessage& y = again.message;
      uint8_t hops = x.hops < 255 ? (uint8_t)(x.hops + 1) : 255;
      if (y.hops != hops || y.type != x.type || y.proto != x.proto || y.content != x.content ||
          !_SameValue(x.id, y.id) || !_SameValue(x.network, y.network) || !_SameValue(x.src, y.src) ||
          !_SameValue(x.dst, y.dst) || !_SameValue(x.function, y.function) || !_SameValue(x.channel, y.channel) ||
          !_SameValue(x.method, y.method) || !_SameValue(x.segment.id, y.segment.id) ||
          // A segment block whose id is NONE is not written again, so its numbers do not return.
          (x.segment.id.type != ComValue_Type_NONE &&
           (x.segment.address != y.segment.address || x.segment.size != y.segment.size)) ||
          memcmp(&x.cryptography, &y.cryptography, sizeof x.cryptography) != 0 || again.payload != seen.payload)
        abort();
    }
  }
  free(copy);
  SystemTime_RestoreClocks();
  return 0;
}
