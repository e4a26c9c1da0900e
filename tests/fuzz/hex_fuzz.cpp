// Hex and UUID texts come from configuration, messages and the board's shell.
#include "Libs/hex.h"
#include "Libs/uuid.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  int32_t capacity = data[0] % 40;
  // Unterminated on purpose: the length is all the parser may rely on.
  std::vector<char> text((const char*)data + 1, (const char*)data + size);
  std::vector<uint8_t> out((size_t)capacity);
  int32_t n = 0;
  if (text.size() >= 2)
  {
    n = hex_parse(text.data(), (int32_t)text.size(), out.data(), capacity);
    if (n > capacity || n < -1)
      abort();
    n = hex_parse_ex(text.data(), (int32_t)text.size(), out.data(), capacity);
    if (n > capacity || n < -1)
      abort();
  }

  uuid value;
  uuid_Clear(&value);
  int32_t rc = uuid_Parse_(&value, text.data(), text.size());
  if (rc > (int32_t)text.size() || rc < -3)
    abort();
  if (rc >= 0 && uuid_Validate(value.text) != 1)
    abort();

  text.push_back('\0');
  int32_t consumed = 0;
  n = hex_parse_string(text.data(), out.data(), capacity, &consumed);
  if (n > capacity || (n >= 0 && (size_t)consumed > strlen(text.data())))
    abort();

  if (uuid_Validate(text.data()) == 1 && uuid_Parse(&value, text.data()) != 0)
    abort();
  return 0;
}
