// mDNS answers arrive from anyone on the local network: walking a message must stay inside it and
// end, whatever its names, pointers, counts and lengths claim. What the reader accepts must also
// survive a trip through the builder.
#include "Libs/Voro_MDNS_Record.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// A label may itself hold dots; the text then ends in one that the builder reads as the root's.
bool EqualNoCase(const char* a, const char* b)
{
  for (;; a++, b++)
  {
    if ((*a == '.' && a[1] == '\0' && *b == '\0') || (*b == '.' && b[1] == '\0' && *a == '\0'))
      return true;
    char x = (*a >= 'A' && *a <= 'Z') ? (char)(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? (char)(*b - 'A' + 'a') : *b;
    if (x != y)
      return false;
    if (x == '\0')
      return true;
  }
}

void CheckName(const char* name)
{
  if (memchr(name, '\0', DNS_NameSize) == nullptr)
    abort();
}

void CheckInside(const uint8_t* data, size_t size, const uint8_t* p, size_t n)
{
  if (p < data || p + n > data + size)
    abort();
}

// Writes one record the reader gave back into a fresh message and reads it again.
void RoundTrip(DNS_Builder* builder, const DNS_Record& r)
{
  uint8_t out[1232];
  if (DNS_Builder_BeginResponse(builder, out, sizeof(out), 0) != 0)
    abort();
  int32_t rc = 1;
  switch (r.type)
  {
  case DNS_Type_PTR:
    rc = DNS_AppendPTR(builder, r.name, r.data.ptr, r.ttl, 0);
    break;
  case DNS_Type_SRV:
    rc = DNS_AppendSRV(builder, r.name, r.data.srv.priority, r.data.srv.weight, r.data.srv.port, r.data.srv.target,
                       r.ttl, 0);
    break;
  case DNS_Type_A:
    rc = DNS_AppendA(builder, r.name, r.data.a, r.ttl, 0);
    break;
  case DNS_Type_AAAA:
    rc = DNS_AppendAAAA(builder, r.name, r.data.aaaa, r.ttl, 0);
    break;
  default:
    return;
  }
  // Names the reader takes may still be unwritable (an empty or dotted label): then nothing is sent.
  int32_t length = DNS_Builder_Finish(builder);
  if (rc != 0)
  {
    if (length != 12)
      abort();
    return;
  }
  if (length <= 12 || (uint32_t)length > sizeof(out))
    abort();
  DNS_Reader reader;
  DNS_Record again;
  if (DNS_Query_Begin(&reader, out, (uint32_t)length) != 0 || DNS_Reader_NextRecord(&reader, &again) != 1 || again.type != r.type || again.ttl != r.ttl ||
      !EqualNoCase(again.name, r.name))
    abort();
  if (r.type == DNS_Type_PTR && !EqualNoCase(again.data.ptr, r.data.ptr))
    abort();
  if (r.type == DNS_Type_SRV && (again.data.srv.port != r.data.srv.port || !EqualNoCase(again.data.srv.target, r.data.srv.target)))
    abort();
  if (r.type == DNS_Type_A && memcmp(again.data.a, r.data.a, 4) != 0)
    abort();
  if (DNS_Reader_NextRecord(&reader, &again) != 0 || reader.position != (uint32_t)length)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // An exact-size copy, so any read past the message is caught.
  std::vector<uint8_t> message(data, data + size);
  const uint8_t* m = message.data();
  DNS_Reader reader;
  int32_t rc = DNS_Query_Begin(&reader, m, (uint32_t)size);
  if (rc != 0)
  {
    // An empty vector has no storage, which the reader refuses as a missing message (-1).
    if (size >= 12 || (rc != -4 && size > 0))
      abort();
    return 0;
  }
  static auto builder = std::make_unique<DNS_Builder>();

  DNS_Question question;
  int questions = 0;
  while ((rc = DNS_Query_NextQuestion(&reader, &question)) == 1)
  {
    CheckName(question.name);
    if (++questions > reader.qd)
      abort();
  }
  if (rc != 0 && rc != -4)
    abort();

  DNS_Record record;
  uint32_t records = 0;
  uint32_t position = reader.position;
  while ((rc = DNS_Reader_NextRecord(&reader, &record)) == 1)
  {
    // Every record moves the reader forward, so the walk ends.
    if (reader.position <= position || reader.position > size)
      abort();
    position = reader.position;
    if (++records > (uint32_t)reader.an + reader.ns + reader.ar)
      abort();
    CheckName(record.name);
    if (record.type == DNS_Type_PTR)
      CheckName(record.data.ptr);
    if (record.type == DNS_Type_SRV)
      CheckName(record.data.srv.target);
    if (record.type == DNS_Type_TXT)
    {
      CheckInside(m, size, record.data.txt.data, record.data.txt.length);
      const uint8_t* value = nullptr;
      uint32_t valueLength = 0;
      static const char* const keys[] = {"gen", "app", "id", "ver"};
      for (const char* key : keys)
        if (DNS_TXT_Find(record.data.txt.data, record.data.txt.length, key, &value, &valueLength) == 0)
          CheckInside(record.data.txt.data, record.data.txt.length, value, valueLength);
    }
    RoundTrip(builder.get(), record);
  }
  if (rc != 0 && rc != -4)
    abort();

  // Names anywhere in the message, as a pointer could aim at them.
  for (uint32_t at = 0; at < size && at < 64; at++)
  {
    char name[DNS_NameSize];
    int32_t n = DNS_ParseName(m, (uint32_t)size, at, name, sizeof(name));
    if (n == -4)
      continue;
    if (n <= 0 || at + (uint32_t)n > size || strlen(name) > 255)
      abort();
  }
  return 0;
}
