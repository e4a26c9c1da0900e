#include "Libs/yuarel.h"

#include "Libs/WAllocator.h"

#include <cstring>

char* find_and_terminate(char* text, char c)
{
  // strchr finds the terminator itself for '\0'; there is nothing behind it to hand out.
  if (text == nullptr || c == '\0')
    return nullptr;
  char* found = strchr(text, c);
  if (found == nullptr)
    return nullptr;
  *found = '\0';
  return found + 1;
}

// Digits only and a real port number: the client must not connect to what an overflowing or
// half-read number happens to be.
static int32_t _yuarel_ParsePort(const char* text)
{
  if (*text == '\0')
    return -1;
  int32_t port = 0;
  for (const char* p = text; *p != '\0'; p++)
  {
    if (*p < '0' || *p > '9')
      return -1;
    port = port * 10 + (*p - '0');
    if (port > 65535)
      return -1;
  }
  return port == 0 ? -1 : port;
}

int32_t yuarel_parse(yuarel* url, char* text)
{
  if (url == nullptr || text == nullptr)
    return -1;
  char* copy = url->copy;
  memset(url, 0, sizeof(*url));
  url->copy = copy;
  url->fragment = find_and_terminate(text, '#');
  url->query = find_and_terminate(text, '?');

  if (text[0] == '/')
  {
    url->path = text + 1;
    return 0;
  }

  char* colon = strchr(text, ':');
  if (colon == nullptr || colon == text || colon[1] != '/' || colon[2] != '/')
    return -1;
  *colon = '\0';
  url->scheme = text;
  char* host = colon + 3;
  if (*host == '\0')
    return -1;

  url->path = find_and_terminate(host, '/');

  char* at = strchr(host, '@');
  if (at != nullptr)
  {
    *at = '\0';
    char* separator = strchr(host, ':');
    if (host[0] == '\0' || separator == nullptr || separator == host)
      return -1;
    *separator = '\0';
    url->username = host;
    url->password = separator + 1;
    host = at + 1;
  }

  char* portText = find_and_terminate(host, ':');
  if (portText != nullptr)
  {
    int32_t port = _yuarel_ParsePort(portText);
    if (port < 0)
      return -1;
    url->port = port;
  }

  if (host[0] == '\0')
    return -1;
  url->host = host;
  return 0;
}

int32_t yuarel_init(yuarel* url, const char* text)
{
  memset(url, 0, sizeof(*url));
  if (text == nullptr)
    return -1;
  size_t length = strlen(text);
  if (length < 9)
    return -2;
  url->copy = (char*)WAllocator_Alloc(length + 1);
  if (url->copy == nullptr)
    return -3;
  memcpy(url->copy, text, length + 1);
  if (yuarel_parse(url, url->copy) != 0)
  {
    yuarel_dispose(url);
    return -4;
  }
  if (url->port == 0)
    url->port = (url->scheme != nullptr && strcmp(url->scheme, "https") == 0) ? 443 : 80;
  return 0;
}

void yuarel_dispose(yuarel* url)
{
  if (url == nullptr)
    return;
  WAllocator_Free(url->copy);
  memset(url, 0, sizeof(*url));
}

int32_t yuarel_split_path(char* path, char** parts, int32_t capacity)
{
  if (path == nullptr || path[0] == '\0')
    return -1;
  int32_t count = 0;
  char* p = path;
  while (count < capacity && *p != '\0')
  {
    while (*p == '/')
      p++;
    if (*p == '\0')
      break;
    parts[count++] = p;
    char* next = find_and_terminate(p, '/');
    if (next == nullptr)
      break;
    p = next;
  }
  return count;
}

int32_t yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int32_t capacity)
{
  if (query == nullptr || query[0] == '\0')
    return -1;
  int32_t count = 0;
  char* p = query;
  while (count < capacity && p != nullptr)
  {
    char* next = find_and_terminate(p, delimiter);
    params[count].key = p;
    params[count].val = find_and_terminate(p, '=');
    count++;
    p = next;
  }
  return count;
}
