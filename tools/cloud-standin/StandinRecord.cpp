#include "tools/cloud-standin/StandinRecord.h"
#include "tools/cloud-standin/StandinUtil.h"

#include "Libs/SystemTime.h"

#include <jansson.h>

#include <cstdio>
#include <mutex>
#include <string>

static FILE* s_File = nullptr;
static std::mutex s_Lock;

int32_t StandinRecord_Open(const char* path)
{
  std::lock_guard<std::mutex> guard(s_Lock);
  if (s_File != nullptr)
    fclose(s_File);
  s_File = nullptr;
  if (path == nullptr || path[0] == 0)
    return 0;
  s_File = fopen(path, "w");
  return s_File != nullptr ? 0 : -1;
}

void StandinRecord_Close(void)
{
  std::lock_guard<std::mutex> guard(s_Lock);
  if (s_File != nullptr)
    fclose(s_File);
  s_File = nullptr;
}

void StandinRecord_Write(const char* event, json_t* object)
{
  json_t* line = json_object();
  json_object_set_new(line, "t", json_integer((json_int_t)SystemMonotonicMS()));
  json_object_set_new(line, "event", json_string(event));
  if (object != nullptr)
  {
    json_object_update(line, object);
    json_decref(object);
  }
  // JSON_ENSURE_ASCII keeps every line plain ASCII whatever a peer put into its texts.
  char* text = json_dumps(line, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENSURE_ASCII);
  json_decref(line);
  if (text == nullptr)
    return;
  {
    std::lock_guard<std::mutex> guard(s_Lock);
    if (s_File != nullptr)
    {
      fprintf(s_File, "%s\n", text);
      fflush(s_File);
    }
  }
  free(text);
}

json_t* StandinRecord_Hex(const uint8_t* bytes, uint32_t count)
{
  std::string text = StandinUtil_Hex(bytes, count);
  return json_stringn(text.data(), text.size());
}
