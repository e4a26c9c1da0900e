/*
 * Looks up a member of a json-parser object by name and converts it to the C type the caller
 * wants. The single-node getters reach the member through _json_extend_Member, pass its error
 * codes on unchanged, and then decide by the member's kind how to fill out. The forms with a
 * trailing underscore hand the matching single-node getter to _json_extend_List, which tries it on
 * several nodes. Nothing is allocated here: returned nodes and texts are pointers into the parsed
 * document.
 */
#include "Libs/JSON/json_extend.h"

#include "Libs/JSON/JSON_Internal.h"

// Checks run in a fixed order, so a null node gives -3 even when the name is null too. The member
// pointer is written only on a match, and it still belongs to the document.
static int32_t _json_extend_Member(json_value* node, const char* name, json_value** member)
{
  if (node == nullptr)
    return -3;
  if (node->type != json_object)
    return -1;
  // A null name counts as a name nobody has. The test has to stand before strlen, which cannot
  // take null.
  if (name == nullptr)
    return -2;
  size_t length = strlen(name);
  for (unsigned int i = 0; i < node->u.object.length; i++)
  {
    const json_object_entry& entry = node->u.object.values[i];
    // Comparing lengths first keeps memcmp inside both names and stops a prefix from matching:
    // "Temp" does not find "Temperature".
    if (entry.name_length == length && memcmp(entry.name, name, length) == 0)
    {
      *member = entry.value;
      return 0;
    }
  }
  return -2;
}

// Out is deduced from both out and the getter, so the two must agree exactly. The code returned on
// failure is that of the last node asked: if the first answers -2 and the second -4, the caller
// sees -4.
template <typename Out>
static int32_t _json_extend_List(json_value* const* nodes, uint32_t count, const char* name, Out* out,
                                 int32_t (*getter)(json_value*, const char*, Out*))
{
  int32_t rc = -1;
  if (nodes == nullptr)
    return rc;
  for (uint32_t i = 0; i < count; i++)
  {
    // A null entry is skipped rather than passed on; the getter would answer -3 and hide the code
    // of an earlier node.
    if (nodes[i] == nullptr)
      continue;
    rc = getter(nodes[i], name, out);
    if (rc == 0)
      return 0;
  }
  return rc;
}

int32_t json_extend_getNodeByName(json_value* node, const char* name, json_value** out)
{
  *out = nullptr;
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  *out = value;
  return 0;
}

int32_t json_extend_getIntValueByName(json_value* node, const char* name, int32_t* out)
{
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  switch (value->type)
  {
  // The parser keeps 64 bits; the casts through unsigned take the low 32 without any range error,
  // so 4294967295 reads as -1 and 4294967297 as 1.
  case json_integer:
    *out = (int32_t)(uint32_t)(uint64_t)value->u.integer;
    return 0;
  case json_double:
    *out = _JSON_DoubleToInt32(value->u.dbl);
    return 0;
  case json_string:
    return _JSON_TextToInt32Whole(value->u.string.ptr, out) == 0 ? 0 : -4;
  // Booleans, null, arrays and objects end here. The code is the same as for a null node, so a
  // caller cannot tell the two apart by it.
  default:
    return -3;
  }
}

int32_t json_extend_getUIntValueByName(json_value* node, const char* name, uint32_t* out)
{
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  switch (value->type)
  {
  // A negative integer wraps instead of failing: -1 reads as 4294967295.
  case json_integer:
    *out = (uint32_t)(uint64_t)value->u.integer;
    return 0;
  case json_double:
    *out = _JSON_DoubleToUInt32(value->u.dbl);
    return 0;
  case json_string:
    return _JSON_TextToUInt32Whole(value->u.string.ptr, out) == 0 ? 0 : -4;
  default:
    return -3;
  }
}

int32_t json_extend_getUInt64ValueByName(json_value* node, const char* name, uint64_t* out)
{
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  switch (value->type)
  {
  case json_integer:
    *out = (uint64_t)value->u.integer;
    return 0;
  case json_double:
    *out = _JSON_DoubleToUInt64(value->u.dbl);
    return 0;
  case json_string:
  {
    // Text goes through a 32-bit local, so a string has a smaller range than an integer member,
    // which keeps all 64 bits. It also leaves out untouched when the text is refused.
    uint32_t narrow = 0;
    if (_JSON_TextToUInt32Whole(value->u.string.ptr, &narrow) != 0)
      return -4;
    *out = narrow;
    return 0;
  }
  default:
    return -3;
  }
}

int32_t json_extend_getDblValueByName(json_value* node, const char* name, double* out)
{
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  switch (value->type)
  {
  // A double holds integers exactly up to 9007199254740992; above that the value is rounded, so
  // 9007199254740993 loses its last unit.
  case json_integer:
    *out = (double)value->u.integer;
    return 0;
  case json_double:
    *out = value->u.dbl;
    return 0;
  case json_string:
    return _JSON_TextToDoubleWhole(value->u.string.ptr, out) == 0 ? 0 : -4;
  default:
    return -3;
  }
}

int32_t json_extend_getFloatValueByName(json_value* node, const char* name, float* out)
{
  // Reads into a local double so that out is written only on success. The conversions and codes
  // are thus those of the double getter, with one more rounding to float.
  double wide = 0.0;
  int32_t rc = json_extend_getDblValueByName(node, name, &wide);
  if (rc != 0)
    return rc;
  *out = (float)wide;
  return 0;
}

int32_t json_extend_getLngValueByName(json_value* node, const char* name, int32_t* out)
{
  // The result is 32 bits wide here, so a change to the Int getter's conversions changes this one
  // too.
  return json_extend_getIntValueByName(node, name, out);
}

int32_t json_extend_getULngValueByName(json_value* node, const char* name, uint32_t* out)
{
  return json_extend_getUIntValueByName(node, name, out);
}

int32_t json_extend_getBoolValueByName(json_value* node, const char* name, uint8_t* out)
{
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  switch (value->type)
  {
  // The test is "above 0", not "nonzero": -1 gives 0, and in the double case below 0.5 gives 1.
  case json_integer:
    *out = value->u.integer > 0 ? 1 : 0;
    return 0;
  case json_double:
    *out = value->u.dbl > 0.0 ? 1 : 0;
    return 0;
  case json_boolean:
    *out = value->u.boolean == 1 ? 1 : 0;
    return 0;
  case json_string:
  {
    const char* text = value->u.string.ptr;
    // Only these spellings are accepted; "TRUE" and "1" give -4.
    if (strcmp(text, "True") == 0 || strcmp(text, "true") == 0)
      *out = 1;
    else if (strcmp(text, "False") == 0 || strcmp(text, "false") == 0)
      *out = 0;
    else
      return -4;
    return 0;
  }
  default:
    return -3;
  }
}

int32_t json_extend_getStringValueByName(json_value* node, const char* name, const char** out)
{
  *out = nullptr;
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  // Numbers are not turned into text. The pointer handed out is the document's own, so it must not
  // be freed and is valid only while the document lives.
  if (value->type != json_string)
    return -3;
  *out = value->u.string.ptr;
  return 0;
}

int32_t json_extend_getArrayByName(json_value* node, const char* name, json_value** out)
{
  json_value* value = nullptr;
  int32_t rc = _json_extend_Member(node, name, &value);
  if (rc != 0)
    return rc;
  // Unlike the node and string getters, this one does not clear out first: on failure the caller's
  // old value stays.
  if (value->type != json_array)
    return -3;
  *out = value;
  return 0;
}

int32_t json_extend_getNodeByName_(json_value* const* nodes, uint32_t count, const char* name, json_value** out)
{
  // Clearing out is done by the getter, so when the list is null or has no non-null node, out
  // keeps what it held.
  return _json_extend_List(nodes, count, name, out, json_extend_getNodeByName);
}

int32_t json_extend_getIntValueByName_(json_value* const* nodes, uint32_t count, const char* name, int32_t* out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getIntValueByName);
}

int32_t json_extend_getUIntValueByName_(json_value* const* nodes, uint32_t count, const char* name, uint32_t* out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getUIntValueByName);
}

int32_t json_extend_getDblValueByName_(json_value* const* nodes, uint32_t count, const char* name, double* out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getDblValueByName);
}

int32_t json_extend_getFloatValueByName_(json_value* const* nodes, uint32_t count, const char* name, float* out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getFloatValueByName);
}

int32_t json_extend_getLngValueByName_(json_value* const* nodes, uint32_t count, const char* name, int32_t* out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getLngValueByName);
}

int32_t json_extend_getULngValueByName_(json_value* const* nodes, uint32_t count, const char* name, uint32_t* out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getULngValueByName);
}

int32_t json_extend_getBoolValueByName_(json_value* const* nodes, uint32_t count, const char* name, uint8_t* out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getBoolValueByName);
}

int32_t json_extend_getStringValueByName_(json_value* const* nodes, uint32_t count, const char* name, const char** out)
{
  return _json_extend_List(nodes, count, name, out, json_extend_getStringValueByName);
}

int32_t json_extend_getArrayByName_(json_value* const* nodes, uint32_t count, const char* name, json_value** out)
{
  // A node whose member of that name is not an array answers -3 and the search goes on, so a later
  // node can still supply the array.
  return _json_extend_List(nodes, count, name, out, json_extend_getArrayByName);
}
