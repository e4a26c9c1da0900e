#include "Libs/JSON/JSON.h"

#include "Libs/JSON/JSON_Internal.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"

#include <jansson.h>

static const char s_Tag[] = "JSON";

static json_t* _JSON_Member(json_t* node, const char* name)
{
  return json_object_get(node, name);
}

// The getters' common head: the value at the path, or null with status -1.
static json_t* _JSON_Find(const json_t* document, const char* path, int32_t* status)
{
  json_t* value = JSON_getObject(document, path);
  if (status != nullptr)
    *status = value != nullptr ? 0 : -1;
  return value;
}

static void _JSON_WrongKind(int32_t* status)
{
  if (status != nullptr)
    *status = -2;
}

json_t* JSON_getObject(const json_t* document, const char* path)
{
  // jansson's getters take non-const values; nothing here writes through them.
  return _JSON_Lookup(const_cast<json_t*>(document), path, _JSON_Member);
}

const char* JSON_getString(const json_t* document, const char* path, const char* defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (!json_is_string(value))
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  return json_string_value(value);
}

uint8_t JSON_getUInt8(const json_t* document, const char* path, uint8_t defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (!json_is_integer(value))
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  return (uint8_t)(uint64_t)json_integer_value(value);
}

uint32_t JSON_getUInt32(const json_t* document, const char* path, uint32_t defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (!json_is_integer(value))
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  return (uint32_t)(uint64_t)json_integer_value(value);
}

uint64_t JSON_getUInt64(const json_t* document, const char* path, uint64_t defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (!json_is_integer(value))
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  return (uint64_t)json_integer_value(value);
}

int32_t JSON_getInt(const json_t* document, const char* path, int32_t defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (json_is_integer(value))
    return (int32_t)(uint32_t)(uint64_t)json_integer_value(value);
  if (json_is_real(value))
    return _JSON_DoubleToInt32(json_real_value(value));
  if (json_is_string(value))
    return _JSON_TextToInt32Leading(json_string_value(value));
  _JSON_WrongKind(status);
  return defaultValue;
}

double JSON_getDouble(const json_t* document, const char* path, double defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (json_is_real(value))
    return json_real_value(value);
  if (json_is_integer(value))
    return (double)json_integer_value(value);
  if (json_is_string(value))
    return _JSON_TextToDoubleLeading(json_string_value(value));
  _JSON_WrongKind(status);
  return defaultValue;
}

uint8_t JSON_getBool(const json_t* document, const char* path, uint8_t defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (json_is_true(value))
    return 1;
  if (json_is_false(value))
    return 0;
  _JSON_WrongKind(status);
  return defaultValue;
}

json_t* JSON_getArray(const json_t* document, const char* path, json_t* defaultValue, int32_t* status)
{
  json_t* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (!json_is_array(value))
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  return value;
}

int32_t JSON_update(json_t* source, json_t* destination)
{
  if (!json_is_object(source) || !json_is_object(destination))
    return -1;
  // Merging an object into itself changes nothing; skipping it also keeps the walk off a table
  // that it would be rewriting.
  if (source == destination)
    return 0;
  const char* name;
  json_t* member;
  json_object_foreach(source, name, member)
  {
    json_t* target = json_object_get(destination, name);
    if (json_is_object(member) && json_is_object(target))
    {
      int32_t rc = JSON_update(member, target);
      if (rc != 0)
        return rc;
    }
    else if (json_object_set(destination, name, member) != 0)
      return -2; // out of memory: the destination holds part of the update
  }
  return 0;
}

void JSON_Printf(const json_t* document)
{
  if (document == nullptr)
  {
    VLOG_DBG(s_Tag, "JSON_Printf: JSON is NULL");
    return;
  }
  // Without ENCODE_ANY jansson refuses to dump a bare string or number, which is worth seeing too.
  char* text = jansson_dumps(document, JSON_INDENT(1) | JSON_ENCODE_ANY);
  if (text == nullptr)
  {
    VLOG_ERR(s_Tag, "JSON_Printf: failed to dump JSON");
    return;
  }
  VLOG_DBG(s_Tag, "%s", text);
  // The text comes from whatever allocator jansson was given; it must go back to the same one.
  json_malloc_t allocate = nullptr;
  json_free_t release = nullptr;
  json_get_alloc_funcs(&allocate, &release);
  if (release != nullptr)
    release(text);
}
