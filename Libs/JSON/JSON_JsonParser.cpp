// The path getters over json-parser documents. Kept apart from JSON.cpp: jansson's and json-parser's
// headers declare the same names.
#include "Libs/JSON/JSON.h"

#include "Libs/JSON/JSON_Internal.h"

#include <json-parser/json.h>

// Names compare exactly, lengths included (a name may hold a NUL); the first match in document
// order wins.
static json_value* _JSON_Member(json_value* node, const char* name)
{
  // A scalar or array met half-way along a path answers null here, which ends the walk: for "a/b"
  // where a is an integer the getters report -1, not -2.
  if (node == nullptr || node->type != json_object)
    return nullptr;
  size_t length = strlen(name);
  for (unsigned int i = 0; i < node->u.object.length; i++)
  {
    const json_object_entry& entry = node->u.object.values[i];
    // The lengths must match before memcmp runs, so it never reads past the shorter name: "ab"
    // against "abc" stops at 2 != 3.
    if (entry.name_length == length && memcmp(entry.name, name, length) == 0)
      return entry.value;
  }
  return nullptr;
}

// First step of every typed getter. It can only tell found from missing; the kind is the getter's
// to test afterwards.
static json_value* _JSON_Find(const json_value* document, const char* path, int32_t* status)
{
  // A member holding JSON null is still a node, so it counts as found here and ends as -2 in the
  // typed getters.
  json_value* value = JSON_getObject(document, path);
  if (status != nullptr)
    *status = value != nullptr ? 0 : -1;
  return value;
}

// Must run after _JSON_Find, whose 0 it overwrites.
static void _JSON_WrongKind(int32_t* status)
{
  if (status != nullptr)
    *status = -2;
}

// The kind is not checked, so a scalar or an array comes back as well. The node stays part of the
// document: the const_cast only lets callers have it unqualified, it hands over no ownership.
json_value* JSON_getObject(const json_value* document, const char* path)
{
  return _JSON_Lookup(const_cast<json_value*>(document), path, _JSON_Member);
}

const char* JSON_getString(const json_value* document, const char* path, const char* defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (value->type != json_string)
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  // The length is not passed on, so a text holding a NUL looks shorter to a caller that reads it
  // as a C string.
  return value->u.string.ptr;
}

uint8_t JSON_getUInt8(const json_value* document, const char* path, uint8_t defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (value->type != json_integer)
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  // 300 gives 44 and -1 gives 255, both with status 0; a real such as 5.0 is refused with -2.
  return (uint8_t)(uint64_t)value->u.integer;
}

uint32_t JSON_getUInt32(const json_value* document, const char* path, uint32_t defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (value->type != json_integer)
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  // 4294967297 gives 1.
  return (uint32_t)(uint64_t)value->u.integer;
}

uint64_t JSON_getUInt64(const json_value* document, const char* path, uint64_t defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (value->type != json_integer)
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  // -1 gives 18446744073709551615.
  return (uint64_t)value->u.integer;
}

int32_t JSON_getInt(const json_value* document, const char* path, int32_t defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  // Wider than the unsigned getters: reals and strings convert too. A string always counts as
  // usable, so "12abc" gives 12 and "abc" gives 0, both with status 0.
  switch (value->type)
  {
  case json_integer:
    // The low 32 bits are reread as signed: 4294967295 gives -1.
    return (int32_t)(uint32_t)(uint64_t)value->u.integer;
  case json_double:
    // 3.9 gives 3; 1e12 saturates at 2147483647.
    return _JSON_DoubleToInt32(value->u.dbl);
  case json_string:
    return _JSON_TextToInt32Leading(value->u.string.ptr);
  default:
    _JSON_WrongKind(status);
    return defaultValue;
  }
}

double JSON_getDouble(const json_value* document, const char* path, double defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  switch (value->type)
  {
  case json_double:
    return value->u.dbl;
  case json_integer:
    // Integers beyond 2^53 may be rounded, as a double cannot hold them all.
    return (double)value->u.integer;
  case json_string:
    return _JSON_TextToDoubleLeading(value->u.string.ptr);
  default:
    _JSON_WrongKind(status);
    return defaultValue;
  }
}

uint8_t JSON_getBool(const json_value* document, const char* path, uint8_t defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  // Numbers do not count as booleans here: an integer 1 gives the default.
  if (value->type != json_boolean)
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  return value->u.boolean != 0 ? 1 : 0;
}

json_value* JSON_getArray(const json_value* document, const char* path, json_value* defaultValue, int32_t* status)
{
  json_value* value = _JSON_Find(document, path, status);
  if (value == nullptr)
    return defaultValue;
  if (value->type != json_array)
  {
    _JSON_WrongKind(status);
    return defaultValue;
  }
  // An empty array is a found one: it comes back with status 0, not the default.
  return value;
}
