// Reading the mDNS browser's table in tests: an entry by its instance name, a TXT value by its key.
#pragma once

#include "Libs/Voro_MDNS_Browser.h"
#include "Libs/Voro_MDNS_Record.h"

#include <string>
#include <strings.h>

// The value of the TXT key, or "<none>" when the entry has no such key.
inline std::string Mdns_EntryTxt(const Mdns_Browser_Entry* entry, const char* key)
{
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  if (DNS_TXT_Find(entry->txt, entry->txtLength, key, &value, &length) != 0)
    return "<none>";
  return std::string((const char*)value, length);
}

// The live entry whose instance name is name (compared without case); null when none.
inline const Mdns_Browser_Entry* Mdns_FindInstance(const Mdns_Browser* browser, const std::string& name)
{
  for (int32_t i = 0; i < Mdns_Browser_Count(browser); i++)
  {
    const Mdns_Browser_Entry* entry = Mdns_Browser_Get(browser, i);
    if (strcasecmp(entry->instance, name.c_str()) == 0)
      return entry;
  }
  return nullptr;
}
