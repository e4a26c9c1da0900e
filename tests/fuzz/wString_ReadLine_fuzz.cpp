// Texts the controller reads from files (schedules, downloaded pages, scripts) come in as arbitrary
// bytes: the line reader, the whole-file reader and the script-variable scan must take any of them,
// and the lines must be exactly the bytes between the line ends.
#include "Libs/wString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string FuzzPath()
{
  return "/tmp/wString_ReadLine_fuzz." + std::to_string((long)getpid());
}

// The lines as the reader must give them: CR, LF, CR LF and LF CR each end one line; the bytes
// behind the last line end come back with the end of the file.
void ExpectedLines(const uint8_t* bytes, size_t size, std::vector<std::string>* lines, std::string* rest)
{
  size_t i = 0;
  for (;;)
  {
    std::string line;
    while (i < size && bytes[i] != '\r' && bytes[i] != '\n')
      line.push_back((char)bytes[i++]);
    if (i == size)
    {
      *rest = line;
      return;
    }
    uint8_t end = bytes[i++];
    if (i < size && ((end == '\r' && bytes[i] == '\n') || (end == '\n' && bytes[i] == '\r')))
      i++;
    lines->push_back(line);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  // The first byte picks the text's capacity (and so its growth step), 0 included.
  uint32_t capacity = data[0] % 40;
  const uint8_t* bytes = data + 1;
  size_t length = size - 1;
  const std::string path = FuzzPath();
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    return 0;
  if (length > 0 && fwrite(bytes, 1, length, file) != length)
    abort();
  fclose(file);

  std::vector<std::string> wantLines;
  std::string wantRest;
  ExpectedLines(bytes, length, &wantLines, &wantRest);

  wString text;
  if (wString_Initialize(&text, capacity) != 0)
    abort();
  if (wString_OpenFile(&text, path.c_str()) != 0)
    abort();
  size_t index = 0;
  for (;;)
  {
    wString_Clear(&text);
    int32_t n = wString_ReadLine(&text);
    if (n < 0)
      break;
    if (index >= wantLines.size() || (uint32_t)n != text.length ||
        std::string(text.data, text.length) != wantLines[index] || text.data[text.length] != '\0')
      abort();
    index++;
  }
  if (index != wantLines.size() || std::string(text.data, text.length) != wantRest)
    abort();
  if (wString_CloseFile(&text) != 0)
    abort();

  // The whole file, then the scans and a formatted append on what was read.
  int32_t rc = wString_ReadFromFile(&text, path.c_str(), 0);
  if (length == 0 ? rc != -2 : (rc != 0 || std::string(text.data, text.length) != std::string((const char*)bytes, length)))
    abort();
  const std::string before(text.data, text.length);
  wString value;
  if (wString_Initialize(&value, 8) != 0)
    abort();
  wString_GetJSStringValue(&text, "a", &value);
  int32_t number = 0;
  wString_GetJSIntValue(&text, "a", &number);
  if (std::string(text.data, text.length) != before || value.length > text.length)
    abort();
  if (wString_sprintf(&text, "%s|%u", "tail", (unsigned)length) != 0)
    abort();
  if (std::string(text.data, text.length) != before + "tail|" + std::to_string(length))
    abort();

  // ISO-8859-1 to UTF-8 in place: every byte from 0x80 takes two.
  text.encoding = 1;
  const std::string plain(text.data); // up to the first zero byte, as the conversion sees it
  if (wString_ConvertEncoding(&text, 0) != 0)
    abort();
  size_t high = 0;
  for (char c : plain)
    high += (uint8_t)c >= 0x80 ? 1 : 0;
  if (text.length != plain.size() + high)
    abort();

  wString_Dispose(&value);
  wString_Dispose(&text);
  unlink(path.c_str());
  return 0;
}
