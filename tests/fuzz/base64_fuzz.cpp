// Base64 arrives in messages and key records from peers; decoding must respect every capacity.
#include "Libs/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  // The first byte picks the capacity; the buffer is exactly that big so ASan sees any overrun.
  int32_t capacity = data[0] % 80 + 1;
  const char* text = (const char*)data + 1;
  size_t length = size - 1;
  std::vector<uint8_t> out((size_t)capacity);
  int32_t bounded = base64_decode_s(text, length, out.data(), capacity);
  if (bounded > capacity || bounded < -1)
    abort();

  std::vector<uint8_t> all(length * 3 / 4 + 3);
  int32_t n = base64_decode_w(text, length, all.data());
  if (n < 0 || (size_t)n > all.size())
    abort();
  if (bounded >= 0 && (bounded != n || memcmp(out.data(), all.data(), (size_t)n) != 0))
    abort();
  if (bounded == -1 && n <= capacity)
    abort();

  // What decodes re-encodes to text that decodes to the same bytes.
  std::vector<char> encoded(base64_length((size_t)n) + 1);
  int32_t e = base64_encode_s(all.data(), (size_t)n, encoded.data(), (int32_t)encoded.size());
  if (e != (int32_t)base64_length((size_t)n))
    abort();
  std::vector<uint8_t> again((size_t)n + 1);
  if (base64_decode_s(encoded.data(), (size_t)e, again.data(), (int32_t)again.size()) != n ||
      memcmp(again.data(), all.data(), (size_t)n) != 0)
    abort();

  std::vector<char> escaped(length + 1);
  std::vector<char> source(text, text + length);
  source.push_back('\0');
  base64_escape_url(escaped.data(), source.data());
  base64_unescape_url(escaped.data(), escaped.data());
  return 0;
}
