// Answers of Shelly devices on the local network: the "/shelly" identity and status replies with the
// catalogue's value paths, and the identity's descriptor filling its set paths.
// Input: a value path, a line feed, then the reply text.
#include "Libs/Shelly/ShellyDescriptor.h"

#include "Libs/ComValue.h"
#include "Libs/VLog/VLog.h"

#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  if (!s_Ready)
  {
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
    ShellyDescriptor_Load();
    s_Ready = true;
  }
  const char* bytes = (const char*)data;
  const char* newline = (const char*)memchr(bytes, '\n', size);
  std::string path = newline != nullptr ? std::string(bytes, (size_t)(newline - bytes)) : std::string("relays/0/ison");
  std::string text = newline != nullptr ? std::string(newline + 1, size - (size_t)(newline - bytes) - 1)
                                        : std::string(bytes, size);

  ShellyIdentity identity;
  ShellyIdentity_Parse(text.c_str(), &identity);
  json_t* descriptor = ShellyDescriptor_Match(&identity);

  json_t* reply = json_loads(text.c_str(), JSON_DECODE_ANY, nullptr);
  for (int32_t type = 0; type <= 14; type++)
  {
    ComValue value;
    if (ShellyDescriptor_ExtractValue(reply, path.c_str(), type, &value) != 0)
      continue;
    // A value from outside fills every set path of the device that the answer names.
    size_t index;
    json_t* point;
    json_array_foreach(json_object_get(descriptor, "points"), index, point)
    {
      const char* urlTemplate = json_string_value(json_object_get(json_object_get(point, "out"), "set"));
      char url[256];
      if (urlTemplate != nullptr)
        ShellyDescriptor_FormatURL(url, sizeof url, urlTemplate, &value);
    }
    char url[256];
    ShellyDescriptor_FormatURL(url, sizeof url, path.c_str(), &value);
  }
  json_decref(reply);
  return 0;
}
