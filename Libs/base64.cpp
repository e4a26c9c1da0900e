#include "Libs/base64.h"

const char global_base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64_length(size_t count)
{
  return count / 3 * 4 + (count % 3 != 0 ? 4 : 0);
}

int32_t base64_is_base64(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int32_t base64_findChar(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return 0;
}

static char* _base64_Replace(char* out, const char* text, const char from[3], const char to[3])
{
  size_t i = 0;
  for (; text[i] != '\0'; i++)
  {
    char c = text[i];
    for (int k = 0; k < 3; k++)
    {
      if (c == from[k])
      {
        c = to[k];
        break;
      }
    }
    out[i] = c;
  }
  out[i] = '\0';
  return out;
}

char* base64_escape_url(char* out, const char* text)
{
  return _base64_Replace(out, text, "+/=", "-._");
}

char* base64_unescape_url(char* out, const char* text)
{
  return _base64_Replace(out, text, "-._", "+/=");
}
