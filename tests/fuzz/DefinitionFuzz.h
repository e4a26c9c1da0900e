// What the definition-file fuzz targets share: the input split into the definition file and the
// work file that goes beside it (at the first NUL byte; no NUL: no work file), and the check that a
// definition this side saved loads again.
#pragma once

#include "FuzzSupport.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

struct FuzzDefinitionInput
{
  const uint8_t* document;
  size_t documentSize;
  const uint8_t* work; // null when the input holds none
  size_t workSize;
};

inline FuzzDefinitionInput FuzzSplitDefinition(const uint8_t* data, size_t size)
{
  const uint8_t* nul = (const uint8_t*)memchr(data, 0, size);
  if (nul == nullptr)
    return {data, size, nullptr, 0};
  return {data, (size_t)(nul - data), nul + 1, size - (size_t)(nul - data) - 1};
}

// The definition file as the engine reads it at start: written to the folder and loaded from there.
inline json_t* FuzzLoadDefinition(const char* folder, const FuzzDefinitionInput& input)
{
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::string path = std::string(folder) + "/fuzz.json";
  FuzzWriteFile(path, input.document, input.documentSize);
  json_error_t error;
  return jansson_loadFile(path.c_str(), 0, &error);
}

// The file a save wrote, read again: null when it does not read.
// The start of every input of a definition that works over series: the series registry made once in
// a temporary folder of its own, the series of the last input gone, both clocks set, and the input
// split and loaded from `folder`. Null when the input is too large or does not load.
inline json_t* FuzzStartSeriesDefinition(const char* tempDir, const char* folder, const uint8_t* data, size_t size,
                                         FuzzDefinitionInput* input)
{
  static bool s_Ready = false;
  if (!s_Ready)
  {
    FuzzEnterTempDir(tempDir);
    if (TimeSeriesRegistry_Initialize() < 0)
      abort();
    s_Ready = true;
  }
  if (size > 1 << 16)
    return nullptr;
  std::error_code ignored;
  std::filesystem::remove_all("TS", ignored);
  FuzzSetClocks(1700000000000ull, 100000);
  *input = FuzzSplitDefinition(data, size);
  return FuzzLoadDefinition(folder, *input);
}

inline json_t* FuzzReadSaved(const char* folder, const char* idText)
{
  json_error_t error;
  return jansson_loadFile((std::string(folder) + "/" + idText + ".json").c_str(), 0, &error);
}
