// Segment messages from any peer: whatever sizes, addresses, markers, orders and repeats arrive, the
// receiving device must answer or drop them, rebuild at most what it allows, and free everything
// once its transfers end or time out.
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "Libs/wCom/wComTransport.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Milliseconds, shared by the replaced monotonic clock and the times passed to the transport, so
// both tell the same time. Each input starts it at 1000 again, so a run depends on its bytes
// alone.
static uint64_t s_Now = 1000;

// Splits the milliseconds into seconds and nanoseconds: 1550 gives 1 s and 550000000 ns.
static int _Clock(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_Now / 1000);
  now->tv_nsec = (long)(s_Now % 1000) * 1000000;
  return 0;
}

static int32_t _MaxSize(void*, ComMessage*) { return 451; }
static int32_t _Take(void*, ComMessage*, uint64_t) { return 1; }

// Reads big-endian and moves the caller's pointer and size along. Input that ends early gives a
// shorter number instead of an overread: 01 02 at the end yields 0x0102, nothing left yields 0.
static uint32_t _Take32(const uint8_t*& data, size_t& size)
{
  uint32_t value = 0;
  for (int i = 0; i < 4 && size > 0; i++, size--)
    value = (value << 8) | *data++;
  return value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  g_SystemTime_ReadMonotonicClock = _Clock;
  s_Now = 1000;
  wComTransport transport;
  wComTransport_Initialize(&transport);
  transport.m_FuncIn = {nullptr, _MaxSize};
  ComValue id = {};
  id.type = ComValue_Type_UUID;
  id.size = 16;
  std::memset(id.value.bytes, 0xBB, 16);
  wComDevice* device = nullptr;
  if (wComTransport_CreateDevice(&transport, &id, nullptr, &device) != 0)
    abort();
  device->m_FuncOut = {nullptr, nullptr, _Take};
  ComMessage out;
  ComMessage_Clear(&out);
  ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);

  // Each record: flags byte (segment id, sender, clock step), address, size, body length, body.
  while (size >= 2)
  {
    uint8_t flags = *data++;
    size--;
    uint32_t address = _Take32(data, size);
    uint32_t segmentSize = _Take32(data, size);
    size_t length = size > 0 ? *data++ : 0;
    if (size > 0)
      size--;
    // The length byte may claim more than is left; the body is cut to the remaining input.
    length = length < size ? length : size;
    ComMessage segment;
    ComMessage_Clear(&segment);
    ComMessage_Initialize(&segment, ComMessage_Type_SegmentRequest, -1);
    segment.src.type = ComValue_Type_UI8;
    segment.src.size = 1;
    // The flags byte is shared out: 0xB5 means sender 2, segment id 5 and a clock step of 48 * 50
    // = 2400 ms. Equal low bits under different top bits give one segment id from several senders.
    segment.src.value.u8 = (uint8_t)(flags >> 6);
    segment.dst = id;
    segment.id.type = ComValue_Type_UI16;
    segment.id.size = 2;
    // At most 255 * 31 = 7905, so the cast loses nothing; equal flags repeat the message id.
    segment.id.value.u16 = (uint16_t)(flags * 31);
    segment.segment.id.type = ComValue_Type_UI16;
    segment.segment.id.size = 2;
    segment.segment.id.value.u16 = (uint16_t)(flags & 0x0F);
    segment.segment.address = address;
    segment.segment.size = segmentSize;
    if (length > 0)
      Buffer_AddBuffer(&segment.body, data, (uint32_t)length);
    data += length;
    size -= length;
    wComTransport_MessageReceived(&transport, &segment, s_Now);
    ComMessage_Dispose(&segment);
    // Empties the outgoing queue before the clock moves on.
    while (wComTransport_NextMessage(&transport, &out, s_Now) == 1)
    {
    }
    s_Now += (flags & 0x30) * 50u;
    wComTransport_Work(&transport, s_Now);
    if (device->receivers.count > wComDevice_ReceiverLimit)
      abort();
    for (LinkedListNode* node = device->receivers.first; node != nullptr; node = node->next)
    {
      wComSegmentReceiver* receiver = (wComSegmentReceiver*)node->value;
      if (receiver->message != nullptr && receiver->message->body.capacity > wComSegmentReceiver_MaxSize + 64)
        abort();
    }
  }
  // Past every deadline nothing is left open.
  for (int i = 0; i < 40; i++)
  {
    // Forty steps of an eighth add up to about five times the longest timeout, with sending and
    // work run at every step.
    s_Now += wComSegmentReceiver_MaxTimeout / 8;
    while (wComTransport_NextMessage(&transport, &out, s_Now) == 1)
    {
    }
    wComTransport_Work(&transport, s_Now);
  }
  if (device->receivers.count != 0)
    abort();
  ComMessage_Dispose(&out);
  wComTransport_Dispose(&transport);
  // Restored last, so the transport is disposed of while the replaced clock is still in place.
  SystemTime_RestoreClocks();
  return 0;
}
