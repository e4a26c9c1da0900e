#include "Libs/DefaultRoute.h"

#include "Libs/VLog/VLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static const char s_Tag[] = "DefaultRoute";

const char* g_DefaultRoute_RouteTablePath = "/proc/net/route";

int32_t get_default_route_interface(char name[16])
{
  if (name == nullptr)
    return -1;
  FILE* f = fopen(g_DefaultRoute_RouteTablePath, "r");
  if (f == nullptr)
  {
    VLOG_DBG(s_Tag, "get_default_route_interface: cannot open %s", g_DefaultRoute_RouteTablePath);
    return -1;
  }
  char line[512];
  // The first line is the column heading.
  if (fgets(line, sizeof line, f) == nullptr)
  {
    fclose(f);
    return -1;
  }
  int32_t result = -1;
  while (fgets(line, sizeof line, f) != nullptr)
  {
    char iface[16];
    char destination[64];
    if (sscanf(line, "%15s %63s", iface, destination) != 2)
      continue;
    char* end = nullptr;
    unsigned long value = strtoul(destination, &end, 16);
    if (end == destination || *end != '\0')
      continue;
    if (value == 0)
    {
      memcpy(name, iface, sizeof iface);
      name[15] = '\0';
      result = 0;
      break;
    }
  }
  fclose(f);
  return result;
}

int32_t get_mac_address(const char* interfaceName, uint8_t mac[6])
{
  if (interfaceName == nullptr || mac == nullptr)
    return -1;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  struct ifreq request;
  memset(&request, 0, sizeof request);
  size_t length = strnlen(interfaceName, IFNAMSIZ - 1);
  memcpy(request.ifr_name, interfaceName, length);
  request.ifr_name[length] = '\0';
  int rc = ioctl(fd, SIOCGIFHWADDR, &request);
  close(fd);
  if (rc != 0)
    return -1;
  memcpy(mac, request.ifr_hwaddr.sa_data, 6);
  return 0;
}

int32_t get_mac_default_route(uint8_t mac[6])
{
  char name[16];
  if (get_default_route_interface(name) != 0)
    return -1;
  return get_mac_address(name, mac);
}
