// What the definition-file fuzz targets share: the input split into the definition file and the
// work file that goes beside it (at the first NUL byte; no NUL: no work file), and the check that a
// definition this side saved loads again.
#pragma once

#include "FuzzSupport.h"
#include "Libs/JSON/jansson_extend.h"

#include <jansson.h>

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
inline json_t* FuzzReadSaved(const char* folder, const char* idText)
{
  json_error_t error;
  return jansson_loadFile((std::string(folder) + "/" + idText + ".json").c_str(), 0, &error);
}
