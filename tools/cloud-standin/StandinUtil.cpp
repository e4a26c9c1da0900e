#include "tools/cloud-standin/StandinUtil.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int32_t StandinUtil_Listen(int32_t type, uint16_t port, uint16_t* bound)
{
  int32_t descriptor = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor < 0)
    return -1;
  int one = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (bind(descriptor, (sockaddr*)&address, sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(descriptor, 16) != 0) ||
      getsockname(descriptor, (sockaddr*)&address, &length) != 0)
  {
    close(descriptor);
    return -1;
  }
  if (bound != nullptr)
    *bound = ntohs(address.sin_port);
  return descriptor;
}

std::string StandinUtil_Hex(const uint8_t* bytes, uint32_t count)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (uint32_t i = 0; i < count; ++i)
  {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

bool StandinUtil_ReadFile(const std::string& path, std::string* out)
{
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr)
    return false;
  out->clear();
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
    out->append(chunk, got);
  fclose(file);
  return true;
}

bool StandinUtil_WriteFile(const std::string& path, const void* bytes, size_t count)
{
  std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "wb");
  if (file == nullptr)
    return false;
  bool ok = fwrite(bytes, 1, count, file) == count;
  ok = fclose(file) == 0 && ok;
  return ok && rename(temporary.c_str(), path.c_str()) == 0;
}
