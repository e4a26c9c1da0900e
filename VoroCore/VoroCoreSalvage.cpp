#include "VoroCore/VoroCoreSalvage.h"

#include "Libs/JSON/jansson_extend.h"

#include <cstring>
#include <string>

static size_t _VoroCoreSalvage_SkipBlanks(const std::string& s, size_t i)
{
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
    i++;
  return i;
}

// From an opening quote to just behind its closing quote; npos when the text ends first.
static size_t _VoroCoreSalvage_SkipString(const std::string& s, size_t i)
{
  for (i++; i < s.size(); i++)
  {
    if (s[i] == '\\')
      i++;
    else if (s[i] == '"')
      return i + 1;
  }
  return std::string::npos;
}

// Just behind the value that starts at i; npos when the text ends inside it (a number or a word
// cut by the end of the text counts as cut too).
static size_t _VoroCoreSalvage_SkipValue(const std::string& s, size_t i)
{
  if (i >= s.size())
    return std::string::npos;
  if (s[i] == '"')
    return _VoroCoreSalvage_SkipString(s, i);
  if (s[i] == '{' || s[i] == '[')
  {
    int32_t depth = 0;
    while (i < s.size())
    {
      char c = s[i];
      if (c == '"')
      {
        i = _VoroCoreSalvage_SkipString(s, i);
        if (i == std::string::npos)
          return i;
        continue;
      }
      if (c == '{' || c == '[')
        depth++;
      else if (c == '}' || c == ']')
      {
        if (--depth == 0)
          return i + 1;
      }
      i++;
    }
    return std::string::npos;
  }
  // A NUL byte is no delimiter (strchr would find the set's own terminator): the parser takes one
  // right behind a number or a word as part of it.
  while (i < s.size() && (s[i] == '\0' || strchr(",}] \t\r\n", s[i]) == nullptr))
    i++;
  return i < s.size() ? i : std::string::npos;
}

json_t* VoroCoreSalvage_Members(const char* text, size_t length)
{
  const std::string s(text != nullptr ? text : "", text != nullptr ? length : 0);
  json_t* found = json_object();
  if (found == nullptr)
    return nullptr;
  size_t i = _VoroCoreSalvage_SkipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{')
    return found;
  i++;
  for (;;)
  {
    i = _VoroCoreSalvage_SkipBlanks(s, i);
    if (i < s.size() && s[i] == ',')
    {
      i++;
      continue;
    }
    if (i >= s.size() || s[i] != '"')
      break;
    size_t keyEnd = _VoroCoreSalvage_SkipString(s, i);
    if (keyEnd == std::string::npos)
      break;
    json_t* key = jansson_loadb(s.data() + i, keyEnd - i, JSON_DECODE_ANY, nullptr);
    i = _VoroCoreSalvage_SkipBlanks(s, keyEnd);
    if (!json_is_string(key) || i >= s.size() || s[i] != ':')
    {
      json_decref(key);
      break;
    }
    i = _VoroCoreSalvage_SkipBlanks(s, i + 1);
    size_t valueEnd = _VoroCoreSalvage_SkipValue(s, i);
    if (valueEnd == std::string::npos)
    {
      json_decref(key);
      break;
    }
    json_t* value = jansson_loadb(s.data() + i, valueEnd - i, JSON_DECODE_ANY, nullptr);
    if (value != nullptr)
      json_object_set_new(found, json_string_value(key), value);
    json_decref(key);
    i = valueEnd;
  }
  return found;
}
