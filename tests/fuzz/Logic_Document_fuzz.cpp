// ".logic" documents come from bundles and from the cloud: any JSON with blocks of every family
// loads to an application or is refused with a code, and a loaded one runs a few passes and goes
// away without a crash or a leak. The blocks that open a serial port or a socket (the
// communication family, types 1100 to 1199) are taken out first: they would reach past this
// process. Everything else writes only into the temporary folder, on clocks that stand still.
#include "FuzzSupport.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Logics/Blocks/Timing/KTABokning.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicsService.h"

#include <jansson.h>

#include <cstdlib>
#include <filesystem>

// Requests never go out; the block sees a failed start.
static int32_t NoPost(SimpleHTTPClient_Config* config, const char*, uint32_t)
{
  SimpleHTTPClient_Config_FreeHeaders(config);
  return -1;
}

static bool _Reaches(json_t* block)
{
  json_t* type = json_object_get(block, "type");
  if (!json_is_number(type))
    return false;
  double n = json_number_value(type);
  return n >= 1100 && n < 1200;
}

// Removes every object with a communication type, at any depth (pages nest whole documents).
static void _TakeOutCarriers(json_t* node, int depth)
{
  if (depth > 64)
    return;
  if (json_is_array(node))
  {
    for (size_t i = json_array_size(node); i-- > 0;)
    {
      json_t* item = json_array_get(node, i);
      if (_Reaches(item))
        json_array_remove(node, i);
      else
        _TakeOutCarriers(item, depth + 1);
    }
  }
  else if (json_is_object(node))
  {
    const char* key;
    json_t* value;
    json_object_foreach(node, key, value)
      _TakeOutCarriers(value, depth + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  if (!s_Ready)
  {
    FuzzEnterTempDir("logic-fuzz");
    g_Logics_KTABokning_Post = NoPost;
    LogicsService_RegisterBlockTypes();
    s_Ready = true;
  }
  if (size > 1 << 16)
    return 0;
  json_error_t error;
  json_t* document = json_loadb((const char*)data, size, JSON_DECODE_ANY, &error);
  if (document == nullptr)
    return 0;
  _TakeOutCarriers(document, 0);
  // What an earlier input's blocks left behind (series, schedules, block storage) starts afresh.
  std::error_code ignored;
  for (const char* folder : {"TS", "Schedules", "storage", "virtual"})
    std::filesystem::remove_all(folder, ignored);
  if (_Reaches(document))
  {
    json_decref(document);
    return 0;
  }
  FuzzSetClocks(1700000000000ull, 100000);
  Logic* application = nullptr;
  if (Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &application) == 0)
  {
    for (int32_t pass = 0; pass < 4; pass++)
    {
      FuzzSetClocks(1700000000000ull + (uint64_t)pass * 1000, 100000 + (uint64_t)pass * 1000);
      Logic_Work(application, 100.0 + pass, pass % 2 == 0 ? pass / 2 + 1 : -1);
    }
    Logic_Dispose(application);
  }
  json_decref(document);
  FuzzReapTasks();
  return 0;
}
