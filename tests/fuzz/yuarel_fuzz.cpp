// URLs come from the cloud (download and transfer links) and from settings.
#include "Libs/yuarel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Every part lies inside the owned copy of the text.
static void _Check(const yuarel& url, size_t length, const char* part)
{
  if (part != nullptr && (part < url.copy || part > url.copy + length))
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string text((const char*)data, size);
  yuarel url;
  int32_t rc = yuarel_init(&url, text.c_str());
  if (rc != 0)
  {
    if (url.copy != nullptr)
      abort();
    return 0;
  }
  if (url.port < 1 || url.port > 65535)
    abort();
  for (const char* part : {url.scheme, url.username, url.password, url.host, url.path, url.query, url.fragment})
    _Check(url, strlen(text.c_str()), part);
  if (url.path != nullptr)
  {
    std::vector<char> path(url.path, url.path + strlen(url.path) + 1);
    char* parts[8];
    int32_t n = yuarel_split_path(path.data(), parts, 8);
    if (n > 8)
      abort();
  }
  if (url.query != nullptr)
  {
    std::vector<char> query(url.query, url.query + strlen(url.query) + 1);
    yuarel_param params[8];
    int32_t n = yuarel_parse_query(query.data(), '&', params, 8);
    if (n > 8)
      abort();
  }
  yuarel_dispose(&url);
  return 0;
}
