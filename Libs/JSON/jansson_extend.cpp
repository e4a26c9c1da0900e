/*
 * Reads typed values out of jansson documents by member name, by dotted path and, through the JSON
 * getters, by "/" path; it also parses, dumps and releases documents. The by-name getters let
 * _jansson_extend_Take pick the node and then test its kind, and the list forms run such a getter
 * over several nodes. The checked parses and jansson_dumps read WAllocator's refusal count before
 * and after the library call and discard a result built while an allocation failed. Nodes and
 * texts read out are borrowed from the document; parsed documents and dumped texts are the
 * caller's to release.
 */
#include "Libs/JSON/jansson_extend.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/JSON_Internal.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "jansson_extend";

// One object with one address: jansson_readString gives this pointer for a missing member, while a
// member that really holds "" gives the document's own pointer.
const char g_jansson_EmptyString[1] = "";

// Picks the node a getter works on, without judging its kind. The node is borrowed, and value is
// left alone on failure.
static int32_t _jansson_extend_Take(json_t* node, const char* name, json_t** value)
{
  if (name != nullptr)
  {
    // With a name, a null node gives -2 like a missing member; -3 is kept for the form without a
    // name. A member holding JSON null is found and fails later, in the getter's kind test.
    json_t* member = json_is_object(node) ? json_object_get(node, name) : nullptr;
    if (member == nullptr)
      return -2;
    *value = member;
    return 0;
  }
  if (node == nullptr)
    return -3;
  *value = node;
  return 0;
}

// Runs one single-node getter over the list; Out is deduced from the getter and the out pointer
// together, so the two must agree on the type.
template <typename Out>
static int32_t _jansson_extend_List(json_t* const* nodes, uint32_t count, const char* name, Out* out,
                                    int32_t (*getter)(json_t*, const char*, Out*))
{
  // Stays -1 when the list is null, empty or holds only null nodes.
  int32_t rc = -1;
  if (nodes == nullptr)
    return rc;
  for (uint32_t i = 0; i < count; i++)
  {
    if (nodes[i] == nullptr)
      continue;
    // Each failure replaces the one before it: a node without the member followed by one with a
    // wrong kind gives -3, the reverse order gives -2.
    rc = getter(nodes[i], name, out);
    if (rc == 0)
      return 0;
  }
  return rc;
}

static void _jansson_extend_FreeText(char* text)
{
  // The text comes from whatever allocator jansson was given; it must go back to the same one.
  json_malloc_t allocate = nullptr;
  json_free_t release = nullptr;
  json_get_alloc_funcs(&allocate, &release);
  // A failed dump arrives here as null, and then there is nothing to release.
  if (text != nullptr && release != nullptr)
    release(text);
}

// The object written out is borrowed: a caller that keeps it beyond the document's life must take
// its own reference with json_incref.
int32_t jansson_extend_getNodeByName(json_t* node, const char* name, json_t** out)
{
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  if (!json_is_object(value))
    return -3;
  *out = value;
  return 0;
}

int32_t jansson_extend_getIntValueByName(json_t* node, const char* name, int32_t* out)
{
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  // The integer 4294967295 gives -1, while the real 1e10 saturates at 2147483647. A string is
  // refused with -3, though JSON_getInt would read its leading number.
  if (json_is_integer(value))
    *out = (int32_t)(uint32_t)(uint64_t)json_integer_value(value);
  else if (json_is_real(value))
    *out = _JSON_DoubleToInt32(json_real_value(value));
  else
    return -3;
  return 0;
}

int32_t jansson_extend_getUIntValueByName(json_t* node, const char* name, uint32_t* out)
{
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  // Integers and reals wrap alike: -1 and -1.0 both give 4294967295, and the real 4294967296.0
  // gives 0.
  if (json_is_integer(value))
    *out = (uint32_t)(uint64_t)json_integer_value(value);
  else if (json_is_real(value))
    *out = _JSON_DoubleToUInt32(json_real_value(value));
  else
    return -3;
  return 0;
}

int32_t jansson_extend_getUInt64ValueByName(json_t* node, const char* name, uint64_t* out)
{
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  // Reals from 2^63 up to 2^64 keep their value, so 1e19 arrives intact; larger ones give the
  // maximum, and -1.0 wraps to 18446744073709551615.
  if (json_is_integer(value))
    *out = (uint64_t)json_integer_value(value);
  else if (json_is_real(value))
    *out = _JSON_DoubleToUInt64(json_real_value(value));
  else
    return -3;
  return 0;
}

int32_t jansson_extend_getDblValueByName(json_t* node, const char* name, double* out)
{
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  if (json_is_real(value))
    *out = json_real_value(value);
  else if (json_is_integer(value))
    *out = (double)json_integer_value(value);
  else if (json_is_string(value))
  {
    // "2.5" gives 2.5; "2.5 kW" and "" give -4. The conversion writes only when it succeeds, so
    // out keeps its old value then.
    if (_JSON_TextToDoubleWhole(json_string_value(value), out) != 0)
      return -4;
  }
  else
    return -3;
  return 0;
}

int32_t jansson_extend_getFloatValueByName(json_t* node, const char* name, float* out)
{
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  // A float holds whole numbers exactly only up to 2^24: 16777217 becomes 16777216.
  if (json_is_integer(value))
    *out = (float)json_integer_value(value);
  else if (json_is_real(value))
    *out = (float)json_real_value(value);
  else
    return -3;
  return 0;
}

// The range is that of int32_t here too, so 4294967296 reads as 0.
int32_t jansson_extend_getLngValueByName(json_t* node, const char* name, int32_t* out)
{
  return jansson_extend_getIntValueByName(node, name, out);
}

int32_t jansson_extend_getULngValueByName(json_t* node, const char* name, uint32_t* out)
{
  return jansson_extend_getUIntValueByName(node, name, out);
}

int32_t jansson_extend_getBoolValueByName(json_t* node, const char* name, uint8_t* out)
{
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  // Only numbers above zero count as true: 0.5 gives 1, -1 gives 0. JSON_getBool, by contrast,
  // refuses numbers.
  if (json_is_integer(value))
    *out = json_integer_value(value) > 0 ? 1 : 0;
  else if (json_is_real(value))
    *out = json_real_value(value) > 0.0 ? 1 : 0;
  else if (json_is_true(value))
    *out = 1;
  else if (json_is_false(value))
    *out = 0;
  else
    return -3;
  return 0;
}

int32_t jansson_extend_getStringValueByName(json_t* node, const char* name, const char** out)
{
  // Without this test _jansson_extend_Take would answer -3, a code this getter does not use.
  if (node == nullptr && name == nullptr)
    return -1;
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  // So -2 means the member is missing and -1 that it is no string.
  if (!json_is_string(value))
    return -1;
  *out = json_string_value(value);
  return 0;
}

int32_t jansson_extend_getArrayByName(json_t* node, const char* name, json_t** out)
{
  // Nothing to read counts as success without an array; out keeps what the caller put there.
  if (node == nullptr && name == nullptr)
    return 0;
  json_t* value = nullptr;
  int32_t rc = _jansson_extend_Take(node, name, &value);
  if (rc != 0)
    return rc;
  if (json_is_array(value))
    *out = value;
  return 0;
}

int32_t jansson_extend_getNodeByName_(json_t* const* nodes, uint32_t count, const char* name, json_t** out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getNodeByName);
}

int32_t jansson_extend_getIntValueByName_(json_t* const* nodes, uint32_t count, const char* name, int32_t* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getIntValueByName);
}

int32_t jansson_extend_getUIntValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint32_t* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getUIntValueByName);
}

int32_t jansson_extend_getUInt64ValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint64_t* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getUInt64ValueByName);
}

int32_t jansson_extend_getDblValueByName_(json_t* const* nodes, uint32_t count, const char* name, double* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getDblValueByName);
}

int32_t jansson_extend_getFloatValueByName_(json_t* const* nodes, uint32_t count, const char* name, float* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getFloatValueByName);
}

int32_t jansson_extend_getLngValueByName_(json_t* const* nodes, uint32_t count, const char* name, int32_t* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getLngValueByName);
}

int32_t jansson_extend_getULngValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint32_t* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getULngValueByName);
}

int32_t jansson_extend_getBoolValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint8_t* out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getBoolValueByName);
}

// Here -1 is ambiguous: no node was asked, or the last one asked held something other than a
// string.
int32_t jansson_extend_getStringValueByName_(json_t* const* nodes, uint32_t count, const char* name, const char** out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getStringValueByName);
}

// The single getter answers 0 for a member of any kind, so the search ends at the first node that
// has the name, even when its value is no array and out stays unwritten.
int32_t jansson_extend_getArrayByName_(json_t* const* nodes, uint32_t count, const char* name, json_t** out)
{
  return _jansson_extend_List(nodes, count, name, out, jansson_extend_getArrayByName);
}

// The source comes first, the reverse of jansson's own json_object_update.
int32_t jansson_update(json_t* source, json_t* destination)
{
  return JSON_update(source, destination);
}

// A decimal index without sign or blanks; -1 for anything else or a value past the array.
static int64_t _jansson_extend_Index(const char* text, size_t length, size_t size)
{
  // An empty segment, as in "list..x", is no index.
  if (length == 0)
    return -1;
  uint64_t index = 0;
  for (size_t i = 0; i < length; i++)
  {
    if (text[i] < '0' || text[i] > '9')
      return -1;
    // The index is tested after each digit, so a long run of digits ends early instead of
    // overflowing. With 12 elements "11" passes as 1, then 11, and "12" fails at its second digit;
    // leading zeros are harmless, "007" reads as 7. An empty array refuses every index.
    index = index * 10 + (uint64_t)(text[i] - '0');
    if (index >= size)
      return -1;
  }
  return (int64_t)index;
}

// In "list.1.name" the first segment picks a member, the second an array element and the third a
// member of that element. A name that itself holds a "." cannot be reached, as the path is cut at
// each one. The result is borrowed.
json_t* jansson_getPath(json_t* node, const char* path)
{
  if (path == nullptr || *path == '\0')
    return node;
  const char* segment = path;
  while (node != nullptr)
  {
    const char* dot = strchr(segment, '.');
    size_t length = dot != nullptr ? (size_t)(dot - segment) : strlen(segment);
    // The lookup by length reads the segment in place, so the path is neither copied nor changed.
    if (json_is_object(node))
      node = json_object_getn(node, segment, length);
    else if (json_is_array(node))
    {
      int64_t index = _jansson_extend_Index(segment, length, json_array_size(node));
      node = index < 0 ? nullptr : json_array_get(node, (size_t)index);
    }
    else
      node = nullptr;
    // The last segment's result goes back as it is, null included; a null earlier on ends the loop
    // instead.
    if (dot == nullptr)
      return node;
    segment = dot + 1;
  }
  return nullptr;
}

int32_t jansson_extend_check(json_t* object, const char* name, json_type kind)
{
  if (!json_is_object(object) || name == nullptr)
    return -1;
  json_t* member = json_object_get(object, name);
  if (member == nullptr)
    return -1;
  // The kinds are jansson's own, where true and false are two: a check for JSON_TRUE answers -2
  // for a member that is false.
  return json_typeof(member) == kind ? 0 : -2;
}

json_t* jansson_parse(const char* text)
{
  if (text == nullptr)
    return nullptr;
  json_error_t error;
  // With no flags jansson takes only an object or an array at the top, so a text of just "5" gives
  // null. Going through jansson_loadb also brings the out-of-memory check.
  json_t* document = jansson_loadb(text, strlen(text), 0, &error);
  if (document == nullptr)
    VLOG_DBG(s_Tag, "jansson_parse: %s (line %d, column %d)", error.text, error.line, error.column);
  return document;
}

// What was parsed while an allocation failed is dropped.
static json_t* _jansson_Whole(json_t* document, uint32_t refused, json_error_t* error)
{
  // Compares the count taken before the parse with the present one; any difference drops the
  // document, even one that looks complete.
  if (WAllocator_RefusedCount() == refused)
    return document;
  // Also when jansson gave up by itself: its error text may then say nothing at all.
  json_decref(document);
  if (error != nullptr)
  {
    memset(error, 0, sizeof *error);
    snprintf(error->text, sizeof error->text, "%s", "out of memory");
  }
  return nullptr;
}

json_t* jansson_loadFile(const char* path, size_t flags, json_error_t* error)
{
  // Read in a statement of its own: as an argument beside the parse it could be evaluated after
  // it, and the refusals would go unseen.
  uint32_t refused = WAllocator_RefusedCount();
  return _jansson_Whole(json_load_file(path, flags, error), refused, error);
}

json_t* jansson_loadb(const char* buffer, size_t length, size_t flags, json_error_t* error)
{
  uint32_t refused = WAllocator_RefusedCount();
  return _jansson_Whole(json_loadb(buffer, length, flags, error), refused, error);
}

json_t* jansson_loadbBudget(const char* buffer, size_t length, size_t flags, json_error_t* error, uint64_t budget)
{
  // The budget covers this parse alone and is set to 0 again on success and failure alike. Calls
  // do not nest: a budget set by the caller is not restored.
  WAllocator_SetBudget(budget);
  json_t* document = jansson_loadb(buffer, length, flags, error);
  WAllocator_SetBudget(0);
  return document;
}

char* jansson_dumps(const json_t* json, size_t flags)
{
  uint32_t refused = WAllocator_RefusedCount();
  char* text = json_dumps(json, flags);
  // A null from json_dumps goes back as it is; a text is kept only if no allocation was refused
  // while it was written.
  if (text == nullptr || WAllocator_RefusedCount() == refused)
    return text;
  _jansson_extend_FreeText(text);
  return nullptr;
}

void jansson_free(json_t* value)
{
  // json_decref ignores null and the never-freed singletons (true, false, null).
  json_decref(value);
}

// Never null, so the result can go straight into string functions. It must not be freed, whether
// it comes from the document or is the shared empty text.
const char* jansson_readString(json_t* node, const char* name)
{
  const char* text = js_getString(node, name);
  return text != nullptr ? text : g_jansson_EmptyString;
}

const char* js_getString(json_t* node, const char* name)
{
  if (!json_is_object(node) || name == nullptr)
    return nullptr;
  // json_object_get gives null for a missing member, and json_string_value gives null for that and
  // for any value that is no string, so neither case needs a test.
  return json_string_value(json_object_get(node, name));
}

void jansson_printf(json_t* document)
{
  if (document != nullptr)
    _jansson_extend_FreeText(json_dumps(document, 0));
}

// Without a status a missing text and a wrong kind look the same; callers that must tell them
// apart use JSON_getString.
const char* jansson_loadString(json_t* document, const char* path, const char* defaultValue)
{
  return JSON_getString(document, path, defaultValue, nullptr);
}

int32_t jansson_loadInt(json_t* document, const char* path, int32_t defaultValue)
{
  return JSON_getInt(document, path, defaultValue, nullptr);
}

uint32_t jansson_loadUInt(json_t* document, const char* path, uint32_t defaultValue)
{
  // The value passes through int32_t and back without losing bits: 4294967295 becomes -1 and then
  // 4294967295 again, and the default makes the same trip. Reals and strings are accepted as in
  // JSON_getInt.
  return (uint32_t)JSON_getInt(document, path, (int32_t)defaultValue, nullptr);
}

json_t* jansson_loadArray(json_t* document, const char* path, json_t* defaultValue)
{
  return JSON_getArray(document, path, defaultValue, nullptr);
}

uint8_t jansson_loadBool(json_t* document, const char* path, uint8_t defaultValue)
{
  return JSON_getBool(document, path, defaultValue, nullptr);
}

json_t* jansson_loadObject(json_t* document, const char* path, json_t* defaultValue)
{
  json_t* value = JSON_getObject(document, path);
  // JSON_getObject takes no default, so it is applied here.
  return value != nullptr ? value : defaultValue;
}

float jansson_loadFloat(json_t* document, const char* path, float defaultValue)
{
  // The default survives its trip through double unchanged; a value read from the document is
  // rounded to float.
  return (float)JSON_getDouble(document, path, (double)defaultValue, nullptr);
}
