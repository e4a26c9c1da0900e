// Date texts from outside (web-service answers, schedules): the fixed forms and text with a format.
// Input: the format, a line feed, then the text.
#include "Libs/DateTimeMS.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  if (!s_Ready)
  {
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    DateTimeMS_SetTimezoneApplied(1);
    s_Ready = true;
  }
  const char* bytes = (const char*)data;
  const char* newline = (const char*)memchr(bytes, '\n', size);
  std::string format = newline != nullptr ? std::string(bytes, (size_t)(newline - bytes)) : std::string("%Y-%m-%dT%H:%M:%S");
  std::string text = newline != nullptr ? std::string(newline + 1, size - (size_t)(newline - bytes) - 1)
                                        : std::string(bytes, size);
  DateTimeMS record;
  DateTimeMS_Parse(&record, text.c_str(), 0);
  DateTimeMS_Parse(&record, text.c_str(), 1);
  if (DateTimeMS_ParseCustom(&record, text.c_str(), 0, format.c_str()) == 0)
  {
    DateTimeMS_AddDays(&record, (int32_t)size - 64);
    DateTimeMS_AddMonths(&record, (int32_t)size - 64);
  }
  DateTimeMS_ParseCustom(&record, text.c_str(), 1, format.c_str());
  // The format also drives my_strftime over whatever the parse left.
  char out[64];
  my_strftime(out, sizeof out, format.c_str(), &record.localTM);
  return 0;
}
