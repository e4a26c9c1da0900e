// What the series tests share: a temporary working directory with the log captured, the raw bytes
// of files in it, and the big-endian pieces the tests build expected file contents from.
#pragma once

#include "Libs/FilesLogCapture.h"
#include "TempDir.h"

#include "Libs/ComValue.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TimeSeriesDirTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
  }
  void TearDown() override
  {
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  std::vector<uint8_t> Bytes(const std::string& name) const
  {
    std::string text = ReadFileText(name);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  void WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) const
  {
    WriteFileText(name, std::string(bytes.begin(), bytes.end()));
  }
};

inline void TS_PutBE(std::vector<uint8_t>& out, uint64_t value, int count)
{
  for (int i = count - 1; i >= 0; i--)
    out.push_back((uint8_t)(value >> (8 * i)));
}

inline uint64_t TS_GetBE(const std::vector<uint8_t>& bytes, size_t offset, int count)
{
  uint64_t value = 0;
  for (int i = 0; i < count; i++)
    value = value << 8 | bytes.at(offset + i);
  return value;
}

inline uint32_t TS_FloatBits(float number)
{
  uint32_t bits;
  memcpy(&bits, &number, 4);
  return bits;
}

inline ComValue TS_Float(float number)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, number, 1);
  return value;
}

inline ComValue TS_Parse(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

// Series uuids of the tests.
static const char* const TS_Id = "0f8fad5b-d9cb-469f-a165-70867728950e";
static const char* const TS_Id2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
