// Damaged "config.json" texts through the recovery of their intact members: never a crash, always an
// object, and for a text that parses as a whole object exactly the members the parser sees.
// Fuzz targets link the module library only, so the core's source is compiled in here.
#include "VoroCore/VoroCoreSalvage.cpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_t* salvaged = VoroCoreSalvage_Members((const char*)data, size);
  if (!json_is_object(salvaged))
    abort();
  json_t* whole = json_loadb((const char*)data, size, 0, nullptr);
  if (json_is_object(whole) && !json_equal(whole, salvaged))
    abort();
  json_decref(whole);
  json_decref(salvaged);
  return 0;
}
