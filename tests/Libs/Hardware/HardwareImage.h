// A block store over a real "hardware.dat" in the test's temporary directory, wired the way the
// hardware service wires it, with switches that make the byte store fail or drop writes.
#pragma once

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HardwareMemory.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct TestImage
{
  FileEEPROM eeprom;
  bool failReads = false;
  bool failWrites = false;
  bool dropWrites = false; // report success without writing
  int failNthWrite = 0;     // when set: the write that many from now fails, the others go through
  int reads = 0;
  int writes = 0;
};

inline int32_t TestImage_Read(void* context, uint32_t offset, void* buffer, uint32_t length)
{
  TestImage* image = (TestImage*)context;
  image->reads++;
  if (image->failReads)
    return -1;
  return FileEEPROM_Read(&image->eeprom, offset, buffer, length) == (int32_t)length ? 0 : -1;
}

inline int32_t TestImage_Write(void* context, uint32_t offset, const void* buffer, uint32_t length)
{
  TestImage* image = (TestImage*)context;
  image->writes++;
  if (image->failWrites)
    return -7;
  if (image->failNthWrite > 0 && --image->failNthWrite == 0)
    return -7;
  if (image->dropWrites)
    return 0;
  return FileEEPROM_Write(&image->eeprom, offset, buffer, length) == (int32_t)length ? 0 : -1;
}

inline std::vector<uint8_t> ReadImageBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteImageBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// Flips one byte of the image file in place, behind the block store's back.
inline void CorruptImageByte(const std::string& path, uint32_t offset)
{
  std::vector<uint8_t> bytes = ReadImageBytes(path);
  bytes.at(offset) ^= 0x5A;
  WriteImageBytes(path, bytes);
}
