// Wire bytes come from peers: reading values out of any bytes must end in a result code, never read
// past the written data, and keep the buffer's cursors consistent. The first byte picks the
// byte order flag and which other reads run over the rest.
#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static void _CheckInvariants(const Buffer& b)
{
  if (b.length > b.capacity || b.writePtr != b.data + b.length || b.readPtr < b.data || b.readPtr > b.writePtr ||
      b.unread != b.length - (uint32_t)(b.readPtr - b.data))
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0 || size > 65536)
    return 0;
  uint8_t mode = data[0];
  // An exact-size heap copy: any read past the written data is caught by the sanitizer.
  std::vector<uint8_t> bytes(data + 1, data + size);
  uint8_t* storage = (uint8_t*)malloc(bytes.size() + 1);
  if (!bytes.empty())
    memcpy(storage, bytes.data(), bytes.size());
  Buffer buffer;
  Buffer_Set(&buffer, storage, (uint32_t)bytes.size());
  Buffer_ForwardWrite(&buffer, (uint32_t)bytes.size());
  buffer.littleEndian = mode & 1;

  uint8_t outStorage[256];
  for (int guard = 0; guard < 100000; guard++)
  {
    uint32_t unreadBefore = buffer.unread;
    ComValue value;
    int32_t rc = Buffer_ReadComValue(&buffer, &value);
    _CheckInvariants(buffer);
    if (buffer.unread > unreadBefore)
      abort();
    if (rc == -2)
    {
      if (unreadBefore != 0)
        abort();
      break;
    }
    if (rc != 0)
    {
      if (buffer.unread == unreadBefore)
        abort(); // the type byte is always consumed
      continue;
    }
    if (value.type == ComValue_Type_STRING && strnlen(value.value.text, 136) > 128)
      abort();
    if (value.type == ComValue_Type_BUFFER && value.size > 129)
      abort();
    // What was read writes back and reads again as the same value (appends are big-endian, so the
    // second read is too).
    Buffer out;
    Buffer_Set(&out, outStorage, sizeof outStorage);
    if (Buffer_AddComValue(&out, &value) != 0)
      abort();
    ComValue again;
    if (Buffer_ReadComValue(&out, &again) != 0 || out.unread != 0)
      abort();
    bool nan = (value.type == ComValue_Type_FLOAT && value.value.f32 != value.value.f32) ||
               (value.type == ComValue_Type_DOUBLE && value.value.f64 != value.value.f64);
    bool cut = value.type == ComValue_Type_STRING && strlen(value.value.text) > 127;
    if (!nan && !cut && ComValue_Compare(&value, &again) != 0)
      abort();
    (void)ComValue_ToString(&value);
  }

  // The other readers over the same bytes.
  Buffer_ResetRead(&buffer);
  switch (mode >> 1 & 3)
  {
  case 0:
  {
    const char* text = nullptr;
    while (buffer.unread > 0)
    {
      int32_t rc = Buffer_ReadString(&buffer, &text);
      if (rc == 0 && strlen(text) >= bytes.size())
        abort();
      _CheckInvariants(buffer);
    }
    break;
  }
  case 1:
  {
    char out[17];
    uint32_t room = 1 + (mode >> 3);
    while (buffer.unread > 0)
    {
      uint32_t before = buffer.unread;
      Buffer_ReadStringBuffer(&buffer, out, room < sizeof out ? room : sizeof out);
      _CheckInvariants(buffer);
      if (buffer.unread == before && room > 1)
        abort();
      if (room <= 1)
        break;
    }
    break;
  }
  case 2:
  {
    ComID id;
    while (Buffer_ReadComID(&buffer, &id) != -1)
      _CheckInvariants(buffer);
    break;
  }
  default:
  {
    char needle[5] = {};
    if (!bytes.empty())
      memcpy(needle, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
    if (needle[0] != 0)
    {
      Buffer_ForwardRead(&buffer, 1);
      uint8_t* found = Buffer_FindString(&buffer, needle);
      if (found != nullptr && memcmp(found, needle, strlen(needle)) != 0)
        abort();
      _CheckInvariants(buffer);
    }
    break;
  }
  }
  free(storage);
  return 0;
}
