#include "Libs/Shelly/ShellyDescriptor.h"

#include "Libs/ComValue.h"
#include "Libs/VLog/VLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "ShellyDescriptor";

const char SHELLY_GENERIC_GEN1[] =
  R"G({"name": "Shelly (generic)", "image": "shelly_generic", "points": [{"name": "relay0", )G"
  R"G("out": {"type": 9, "set": "/relay/0?turn={on:off}"}, )G"
  R"G("in": {"type": 9, "poll": "/status", "path": "relays/0/ison", "interval": 2000}}]})G";
const char SHELLY_GENERIC_GEN2[] =
  R"G({"name": "Shelly (generic)", "image": "shelly_generic", "points": [{"name": "switch0", )G"
  R"G("out": {"type": 9, "set": "/rpc/Switch.Set?id=0&on={true:false}"}, )G"
  R"G("in": {"type": 9, "poll": "/rpc/Switch.GetStatus?id=0", "path": "output", "interval": 2000}}]})G";

static json_t* g_catalog = nullptr;
static json_t* g_devices = nullptr; // borrowed from g_catalog
static json_t* g_genericGen1 = nullptr;
static json_t* g_genericGen2 = nullptr;

// Placeholder names and substitutions are bounded so that a long template cannot push a path past
// what the devices' request buffers hold.
static const size_t s_PlaceholderNameMax = 63;
static const size_t s_SubstitutionMax = 159;
static const size_t s_ValuePathMax = 255;

// A value that lands in the path of a request, not in its query, names the RPC method to call; it
// may only be one the component has, so that a point value cannot reach any other method.
struct _ShellyCommandSet
{
  const char* prefix; // the template's text in front of the placeholder
  const char* commands[4];
};

static const _ShellyCommandSet s_ShellyCommandSets[] = {
  {"/rpc/Cover.", {"Open", "Close", "Stop", nullptr}},
};

/* ------------------------------------------------------------ identification */

static void _ShellyIdentity_CopyText(json_t* root, const char* key, char* out, size_t size)
{
  out[0] = '\0';
  json_t* member = json_object_get(root, key);
  if (!json_is_string(member))
    return;
  snprintf(out, size, "%s", json_string_value(member));
}

int32_t ShellyIdentity_Parse(const char* text, ShellyIdentity* identity)
{
  if (identity == nullptr)
    return -1;
  memset(identity, 0, sizeof(*identity));
  identity->gen = 1;
  if (text == nullptr)
    return -1;
  json_t* root = json_loads(text, JSON_DECODE_ANY, nullptr);
  if (root == nullptr)
    return -1;
  // Anything but an object is no "/shelly" answer: a device that serves a bare value there is not
  // one to identify.
  if (!json_is_object(root))
  {
    json_decref(root);
    return -1;
  }
  json_t* gen = json_object_get(root, "gen");
  if (json_is_integer(gen))
  {
    json_int_t number = json_integer_value(gen);
    identity->gen = number < INT32_MIN ? INT32_MIN : number > INT32_MAX ? INT32_MAX : (int32_t)number;
  }
  _ShellyIdentity_CopyText(root, "type", identity->type, sizeof(identity->type));
  _ShellyIdentity_CopyText(root, "app", identity->app, sizeof(identity->app));
  _ShellyIdentity_CopyText(root, "model", identity->model, sizeof(identity->model));
  _ShellyIdentity_CopyText(root, "profile", identity->profile, sizeof(identity->profile));
  _ShellyIdentity_CopyText(root, "mac", identity->mac, sizeof(identity->mac));
  for (char* c = identity->mac; *c != '\0'; c++)
    *c = (char)toupper((unsigned char)*c);
  json_t* auth = json_object_get(root, "auth");
  if (!json_is_boolean(auth))
    auth = json_object_get(root, "auth_en");
  identity->auth = json_is_true(auth) ? 1 : 0;
  json_decref(root);
  return 0;
}

/* ------------------------------------------------------------- the catalogue */

void ShellyDescriptor_Dispose(void)
{
  json_decref(g_catalog);
  json_decref(g_genericGen1);
  json_decref(g_genericGen2);
  g_catalog = nullptr;
  g_devices = nullptr;
  g_genericGen1 = nullptr;
  g_genericGen2 = nullptr;
}

int32_t ShellyDescriptor_LoadString(const char* text)
{
  ShellyDescriptor_Dispose();
  json_t* catalog = text != nullptr ? json_loads(text, 0, nullptr) : nullptr;
  if (catalog == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to parse catalog");
    return -1;
  }
  json_t* devices = json_object_get(catalog, "devices");
  if (!json_is_array(devices))
  {
    VLOG_ERR(s_Tag, "Catalog has no 'devices' array");
    json_decref(catalog);
    return -2;
  }
  g_catalog = catalog;
  g_devices = devices;
  g_genericGen1 = json_loads(SHELLY_GENERIC_GEN1, 0, nullptr);
  g_genericGen2 = json_loads(SHELLY_GENERIC_GEN2, 0, nullptr);
  return 0;
}

int32_t ShellyDescriptor_Load(void)
{
  return ShellyDescriptor_LoadString(SHELLY_DESCRIPTORS_DEFAULT);
}

json_t* ShellyDescriptor_GetDevices(void)
{
  return g_devices;
}

/* ------------------------------------------------------------------ matching */

// The score of criterion key of match when it holds (or is absent: 0), -1 when it fails.
static int32_t _ShellyDescriptor_TextScore(json_t* match, const char* key, const char* field, int32_t weight)
{
  json_t* criterion = json_object_get(match, key);
  if (criterion == nullptr)
    return 0;
  if (!json_is_string(criterion) || strcmp(json_string_value(criterion), field) != 0)
    return -1;
  return weight;
}

static int32_t _ShellyDescriptor_Score(json_t* match, const ShellyIdentity* identity)
{
  int32_t score = 0;
  json_t* gen = json_object_get(match, "gen");
  if (json_is_integer(gen))
  {
    if (json_integer_value(gen) != identity->gen)
      return -1;
    score += 1;
  }
  struct
  {
    const char* key;
    const char* field;
    int32_t weight;
  } const criteria[] = {
    {"type", identity->type, 4},
    {"app", identity->app, 3},
    {"model", identity->model, 8},
    {"profile", identity->profile, 2},
  };
  for (const auto& criterion : criteria)
  {
    int32_t part = _ShellyDescriptor_TextScore(match, criterion.key, criterion.field, criterion.weight);
    if (part < 0)
      return -1;
    score += part;
  }
  return score;
}

json_t* ShellyDescriptor_Match(const ShellyIdentity* identity)
{
  if (g_devices == nullptr || identity == nullptr)
    return nullptr;
  json_t* best = nullptr;
  int32_t bestScore = -1;
  size_t count = json_array_size(g_devices);
  for (size_t i = 0; i < count; i++)
  {
    json_t* descriptor = json_array_get(g_devices, i);
    if (descriptor == nullptr || json_is_null(descriptor))
      break;
    json_t* match = json_object_get(descriptor, "match");
    if (!json_is_object(match))
      continue;
    int32_t score = _ShellyDescriptor_Score(match, identity);
    if (score > bestScore)
    {
      best = descriptor;
      bestScore = score;
    }
  }
  if (best != nullptr)
    return best;
  return identity->gen == 1 ? g_genericGen1 : g_genericGen2;
}

static const char* _ShellyDescriptor_Text(json_t* descriptor, const char* key, const char* fallback)
{
  json_t* member = json_object_get(descriptor, key);
  return json_is_string(member) ? json_string_value(member) : fallback;
}

const char* ShellyDescriptor_Name(json_t* descriptor)
{
  return _ShellyDescriptor_Text(descriptor, "name", "Shelly");
}

const char* ShellyDescriptor_Image(json_t* descriptor)
{
  return _ShellyDescriptor_Text(descriptor, "image", "shelly_generic");
}

/* ------------------------------------------------------------- request paths */

static int _ShellyDescriptor_IsUnreserved(unsigned char c)
{
  return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The value's own text, before any encoding: 0, or -2 for a control character in it.
static int32_t _ShellyDescriptor_ValueText(const ComValue* value, char* out, size_t size)
{
  switch (value->type)
  {
  case ComValue_Type_BOOL:
    snprintf(out, size, "%s", value->value.boolean != 0 ? "true" : "false");
    return 0;
  case ComValue_Type_FLOAT:
  case ComValue_Type_DOUBLE:
    snprintf(out, size, "%g", ComValue_ToDouble(value));
    return 0;
  case ComValue_Type_STRING:
  {
    // The text is bounded by the record, whatever its terminator says.
    size_t length = strnlen(value->value.text, sizeof(value->value.text));
    for (size_t i = 0; i < length; i++)
    {
      unsigned char c = (unsigned char)value->value.text[i];
      if (c < 0x20 || c == 0x7F)
        return -2;
    }
    snprintf(out, size, "%.*s", (int)length, value->value.text);
    return 0;
  }
  default:
    snprintf(out, size, "%lld", (long long)ComValue_ToInt64(value));
    return 0;
  }
}

// 0 when the command set for the template's text in front of the placeholder holds text; -3 else.
static int32_t _ShellyDescriptor_CheckCommand(const char* urlTemplate, size_t prefixLength, const char* text)
{
  for (const _ShellyCommandSet& set : s_ShellyCommandSets)
  {
    if (strlen(set.prefix) != prefixLength || strncmp(set.prefix, urlTemplate, prefixLength) != 0)
      continue;
    for (const char* command : set.commands)
      if (command != nullptr && strcmp(command, text) == 0)
        return 0;
    return -3;
  }
  return -3;
}

// Appends length bytes of text; -4 when they do not fit with the terminator.
static int32_t _ShellyDescriptor_Append(char* out, size_t size, size_t* used, const char* text, size_t length)
{
  if (length >= size - *used)
    return -4;
  memcpy(out + *used, text, length);
  *used += length;
  out[*used] = '\0';
  return 0;
}

// The "{value}" substitution at template offset: percent-encoded in the query, one of the
// component's commands in the path.
static int32_t _ShellyDescriptor_ValueSubstitution(const char* urlTemplate, size_t offset, const ComValue* value,
                                                   char* out, size_t size)
{
  char text[ComValue_ValueSize + 32];
  int32_t rc = _ShellyDescriptor_ValueText(value, text, sizeof(text));
  if (rc != 0)
    return rc;
  const char* query = (const char*)memchr(urlTemplate, '?', offset);
  if (query == nullptr)
  {
    rc = _ShellyDescriptor_CheckCommand(urlTemplate, offset, text);
    if (rc != 0)
      return rc;
  }
  static const char hexDigits[] = "0123456789ABCDEF";
  size_t used = 0;
  for (const char* c = text; *c != '\0'; c++)
  {
    unsigned char byte = (unsigned char)*c;
    if (_ShellyDescriptor_IsUnreserved(byte))
    {
      if (used + 1 >= size)
        return -4;
      out[used++] = (char)byte;
    }
    else
    {
      if (used + 3 >= size)
        return -4;
      out[used++] = '%';
      out[used++] = hexDigits[byte >> 4];
      out[used++] = hexDigits[byte & 0x0F];
    }
  }
  out[used] = '\0';
  return 0;
}

int32_t ShellyDescriptor_FormatURL(char* out, uint32_t size, const char* urlTemplate, const ComValue* value)
{
  if (out == nullptr || size == 0)
    return -1;
  out[0] = '\0';
  if (urlTemplate == nullptr || value == nullptr)
    return -1;
  size_t used = 0;
  const char* cursor = urlTemplate;
  int32_t rc = 0;
  while (*cursor != '\0' && rc == 0)
  {
    const char* open = strchr(cursor, '{');
    const char* close = open != nullptr ? strchr(open + 1, '}') : nullptr;
    if (open == nullptr || close == nullptr)
    {
      rc = _ShellyDescriptor_Append(out, size, &used, cursor, strlen(cursor));
      break;
    }
    rc = _ShellyDescriptor_Append(out, size, &used, cursor, (size_t)(open - cursor));
    if (rc != 0)
      break;
    size_t nameLength = (size_t)(close - open - 1);
    if (nameLength > s_PlaceholderNameMax)
      nameLength = s_PlaceholderNameMax;
    char name[s_PlaceholderNameMax + 1];
    memcpy(name, open + 1, nameLength);
    name[nameLength] = '\0';

    char substitution[s_SubstitutionMax + 1] = "";
    const char* colon = strchr(name, ':');
    if (strcmp(name, "value") == 0)
      rc = _ShellyDescriptor_ValueSubstitution(urlTemplate, (size_t)(open - urlTemplate), value, substitution,
                                               sizeof(substitution));
    else if (colon != nullptr)
    {
      if (ComValue_ToBool(value))
        snprintf(substitution, sizeof(substitution), "%.*s", (int)(colon - name), name);
      else
        snprintf(substitution, sizeof(substitution), "%s", colon + 1);
    }
    if (rc == 0)
      rc = _ShellyDescriptor_Append(out, size, &used, substitution, strlen(substitution));
    cursor = close + 1;
  }
  if (rc != 0)
    out[0] = '\0';
  return rc;
}

/* ------------------------------------------------------------------- replies */

static json_t* _ShellyDescriptor_Walk(json_t* node, const char* path)
{
  const char* cursor = path;
  while (node != nullptr)
  {
    while (*cursor == '/')
      cursor++;
    if (*cursor == '\0')
      return node;
    const char* end = strchr(cursor, '/');
    size_t length = end != nullptr ? (size_t)(end - cursor) : strlen(cursor);
    char segment[s_ValuePathMax + 1];
    memcpy(segment, cursor, length);
    segment[length] = '\0';
    cursor += length;
    if (json_is_array(node))
    {
      size_t index = 0;
      for (size_t i = 0; i < length; i++)
      {
        if (!isdigit((unsigned char)segment[i]) || index > json_array_size(node))
          return nullptr;
        index = index * 10 + (size_t)(segment[i] - '0');
      }
      node = json_array_get(node, index);
    }
    else if (json_is_object(node))
      node = json_object_get(node, segment);
    else
      return nullptr;
  }
  return nullptr;
}

// A JSON number or boolean as a 64-bit integer (reals truncated toward zero, saturating, as the
// value module converts them); 0 for anything else.
static long long _ShellyDescriptor_Integer(json_t* node)
{
  if (json_is_integer(node))
    return (long long)json_integer_value(node);
  if (json_is_real(node))
  {
    ComValue real;
    ComValue_Clear(&real);
    ComValue_SetDouble(&real, json_real_value(node), 1);
    return (long long)ComValue_ToInt64(&real);
  }
  return json_is_true(node) ? 1 : 0;
}

int32_t ShellyDescriptor_ExtractValue(json_t* reply, const char* path, int32_t type, ComValue* out)
{
  if (reply == nullptr || path == nullptr || strlen(path) > s_ValuePathMax)
    return -1;
  json_t* node = _ShellyDescriptor_Walk(reply, path);
  if (node == nullptr)
    return -2;

  if (type == ComValue_Type_STRING)
  {
    // Set directly, not through the text form: a device's text may hold ")", which would end the
    // text form early.
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetString(&value, json_is_string(node) ? json_string_value(node) : "", 1);
    if (out != nullptr)
      *out = value;
    return 0;
  }

  char text[64];
  if (type == ComValue_Type_BOOL)
  {
    int truth = json_is_true(node) || (json_is_integer(node) && json_integer_value(node) != 0) ||
                (json_is_real(node) && json_real_value(node) != 0.0);
    snprintf(text, sizeof(text), "BOOL(%s)", truth ? "true" : "false");
  }
  else if (type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE)
  {
    double number = json_is_real(node) ? json_real_value(node)
                    : json_is_integer(node) ? (double)json_integer_value(node)
                    : json_is_true(node) ? 1.0
                                         : 0.0;
    snprintf(text, sizeof(text), "%s(%g)", ComValue_Type_PRI[type], number);
  }
  else if (type >= ComValue_Type_UI8 && type <= ComValue_Type_I64)
    snprintf(text, sizeof(text), "%s(%lld)", ComValue_Type_PRI[type], _ShellyDescriptor_Integer(node));
  else
    snprintf(text, sizeof(text), "STRING(%lld)", _ShellyDescriptor_Integer(node));

  ComValue value;
  int32_t rc = ComValue_Parse(text, &value);
  if (rc < 0)
    return rc;
  if (out != nullptr)
    *out = value;
  return 0;
}
