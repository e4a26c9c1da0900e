// Any host on the local network can send the browser a datagram: merging one must stay inside the
// message and the table, whatever its names, pointers, counts and lengths claim, and leave every
// entry's texts terminated and its TXT length within its buffer.
#include "Libs/Voro_MDNS_Browser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

void Check(const Mdns_Browser* browser, int32_t merged, const uint8_t* message, size_t size)
{
  if (merged < 0)
    abort();
  if (size >= 12)
  {
    uint32_t records = (uint32_t)(message[6] << 8 | message[7]) + (uint32_t)(message[8] << 8 | message[9]) +
                       (uint32_t)(message[10] << 8 | message[11]);
    if ((uint32_t)merged > records)
      abort();
  }
  int32_t count = Mdns_Browser_Count(browser);
  if (count < 0 || count > Mdns_Browser_MaxEntries)
    abort();
  for (int32_t i = 0; i < count; i++)
  {
    const Mdns_Browser_Entry* entry = Mdns_Browser_Get(browser, i);
    if (entry == nullptr || entry->expiry == 0 || entry->txtLength > Mdns_Browser_TXTSize ||
        memchr(entry->instance, '\0', DNS_NameSize) == nullptr || memchr(entry->host, '\0', DNS_NameSize) == nullptr)
      abort();
  }
  if (Mdns_Browser_Get(browser, count) != nullptr)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // An exact-size copy, so any read past the message is caught.
  std::vector<uint8_t> message(data, data + size);
  static const uint8_t s_Empty = 0;
  const uint8_t* m = size > 0 ? message.data() : &s_Empty;
  auto browser = std::make_unique<Mdns_Browser>();
  Mdns_Browser_Init(browser.get());

  Check(browser.get(), Mdns_Browser_HandleResponse(browser.get(), m, (uint32_t)size), m, size);
  // The same records again, later, onto a table that already holds them: extension and replacement.
  uint32_t now = size >= 4 ? (uint32_t)(m[0] << 24 | m[1] << 16 | m[2] << 8 | m[3]) : 1;
  Mdns_Browser_Tick(browser.get(), now);
  Check(browser.get(), Mdns_Browser_HandleResponse(browser.get(), m, (uint32_t)size), m, size);
  for (int32_t i = 0; i < Mdns_Browser_Count(browser.get()); i++)
    if (Mdns_Browser_Get(browser.get(), i)->expiry < now)
      abort();
  Mdns_Browser_Tick(browser.get(), 0xFFFFFFFFu);
  if (Mdns_Browser_Count(browser.get()) != 0)
    abort();
  return 0;
}
