// A series' meta file ("TS/<uuid>.json") is read by the replay catalogue and rewritten by points and
// replay, keeping the members it does not know: any bytes there read to texts or a code, and every
// rewrite leaves a file that reads back.
#include "FuzzSupport.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>

static const char s_Id[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

static void Visit(const char*, const char* name, const char* description, void* user)
{
  *(size_t*)user += (name != nullptr ? strlen(name) : 0) + (description != nullptr ? strlen(description) : 0);
}

// A rewrite must leave a meta file that parses (or none at all).
static void _CheckReadable(const std::string& path)
{
  if (access(path.c_str(), F_OK) != 0)
    return;
  json_error_t error;
  json_t* file = json_load_file(path.c_str(), 0, &error);
  if (!json_is_object(file))
    abort();
  json_decref(file);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzEnterTempDir("tsmeta-fuzz");
  if (size > 1 << 16)
    return 0;
  std::string meta = std::string("TS/") + s_Id + ".json";
  FuzzWriteFile(meta, data, size);
  // The catalogue lists only metas whose series exists.
  FuzzWriteFile(std::string("TS/") + s_Id + ".ts", (const uint8_t*)"", 0);

  char* name = nullptr;
  char* description = nullptr;
  TimeSeriesMeta_Get(s_Id, &name, &description);
  WAllocator_Free(name);
  WAllocator_Free(description);
  double x = 0.0, y = 0.0;
  TimeSeriesMeta_GetInsights(s_Id, &x, &y);
  size_t seen = 0;
  TimeSeriesMeta_EnumerateAll(Visit, &seen);

  // Every rewrite keeps what it does not know and leaves a readable file.
  int32_t rc = TimeSeriesMeta_SetInsights(s_Id, 1.5, -2.0);
  if (rc == 0)
  {
    _CheckReadable(meta);
    if (TimeSeriesMeta_GetInsights(s_Id, &x, &y) != 0 || x != 1.5 || y != -2.0)
      abort();
  }
  if (TimeSeriesMeta_Set(s_Id, "Name", "") == 0)
    _CheckReadable(meta);
  if (TimeSeriesMeta_ClearInsights(s_Id) == 0)
    _CheckReadable(meta);
  TimeSeriesMeta_Delete(s_Id);
  return 0;
}
