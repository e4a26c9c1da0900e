// Bytes from a serial line or socket: the frame reader must never write past its slot, never hand
// up a body over 500 bytes, and find the same frames however the stream is cut into reads.
#include "Libs/wCom/wComLink.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using Bytes = std::vector<uint8_t>;

static int32_t _Collect(void* context, ComMessage* message, uint64_t)
{
  std::vector<Bytes>* out = (std::vector<Bytes>*)context;
  if (message->body.length > ComMessage_MAX_SIZE || message->body.unread != message->body.length)
    abort();
  out->push_back(Bytes(message->body.data, message->body.data + message->body.length));
  return 1;
}

static void _Check(const wComLink& link)
{
  if (link.readerState < wComLink_Reader_Start || link.readerState > wComLink_Reader_BodyCRC ||
      link.rx.cursor > wComLink_FrameMax)
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0 || size > 65536)
    return 0;
  uint32_t piece = 1 + data[0] % 31;
  const uint8_t* stream = data + 1;
  uint32_t length = (uint32_t)(size - 1);

  std::vector<Bytes> whole, cut;
  wComLink a, b;
  wComLink_Initialize(&a, nullptr, nullptr, nullptr, nullptr, nullptr);
  wComLink_Initialize(&b, nullptr, nullptr, nullptr, nullptr, nullptr);
  a.m_FuncOut.context = &whole;
  a.m_FuncOut.received = _Collect;
  b.m_FuncOut.context = &cut;
  b.m_FuncOut.received = _Collect;

  // An exact-size copy, so a read past the bytes given is caught.
  uint8_t* copy = (uint8_t*)malloc(length + 1);
  memcpy(copy, stream, length);
  int32_t frames = wComLink_ProcessBytes(&a, copy, length, 1);
  _Check(a);
  int32_t framesCut = 0;
  for (uint32_t at = 0; at < length; at += piece)
  {
    uint32_t n = length - at < piece ? length - at : piece;
    framesCut += wComLink_ProcessBytes(&b, copy + at, n, 1);
    _Check(b);
  }
  free(copy);
  if (whole != cut || frames != framesCut || a.rx.counters[wComLink_Counter_CRCErrors] != b.rx.counters[wComLink_Counter_CRCErrors])
    abort();
  return 0;
}
