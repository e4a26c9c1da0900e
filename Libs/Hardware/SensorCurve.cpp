#include "Libs/Hardware/SensorCurve.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "SensorCurve";
static const char s_Folder[] = "sensors";
static const char s_Suffix[] = ".json";
static const char s_DefaultMeasurement[] = "Ohm";

// "sensors/" + 24 characters + ".json" and a terminator, with room to spare.
enum
{
  _SENSORCURVE_PATH_SIZE = 64,
};

static SensorCurve s_Registry[SENSORCURVE_REGISTRY_SIZE];
static uint32_t s_RegistryCount = 0;
static char s_Failed[SENSORCURVE_REGISTRY_SIZE][SENSORCURVE_NAME_MAX + 1];
static uint32_t s_FailedCount = 0;

static const char* _SensorCurve_Printable(const char* name)
{
  return name != nullptr ? name : "(null)";
}

static void _SensorCurve_CopyCut(char* destination, const char* source, size_t maximum)
{
  size_t length = strnlen(source, maximum);
  memcpy(destination, source, length);
  destination[length] = '\0';
}

static void _SensorCurve_Free(SensorCurve* curve)
{
  WAllocator_Free(curve->values);
  memset(curve, 0, sizeof *curve);
}

static void _SensorCurve_ForgetFailures(void)
{
  s_FailedCount = 0;
}

static int32_t _SensorCurve_HasFailed(const char* name)
{
  for (uint32_t i = 0; i < s_FailedCount; i++)
    if (strcmp(s_Failed[i], name) == 0)
      return 1;
  return 0;
}

static SensorCurve* _SensorCurve_FindResident(const char* name)
{
  for (uint32_t i = 0; i < s_RegistryCount; i++)
    if (strcmp(s_Registry[i].name, name) == 0)
      return &s_Registry[i];
  return nullptr;
}

// The name must already be safe, so the path always fits.
static void _SensorCurve_PathOf(const char* name, char path[_SENSORCURVE_PATH_SIZE])
{
  snprintf(path, _SENSORCURVE_PATH_SIZE, "%s/%s%s", s_Folder, name, s_Suffix);
}

// Converting a double outside the f32 range is undefined in C++, and jansson hands out reals up to
// 1e308: such a number becomes the infinity of its sign, as an IEEE conversion gives it.
static float _SensorCurve_ToFloat(double value)
{
  if (value > (double)FLT_MAX)
    return INFINITY;
  if (value < -(double)FLT_MAX)
    return -INFINITY;
  return (float)value;
}

static uint32_t _SensorCurve_ResidentValues(void)
{
  uint32_t total = 0;
  for (uint32_t i = 0; i < s_RegistryCount; i++)
    total += s_Registry[i].count;
  return total;
}

static void _SensorCurve_FreeText(char* text)
{
  // The text comes from whatever allocator jansson was given; it must go back to the same one.
  json_malloc_t allocate = nullptr;
  json_free_t release = nullptr;
  json_get_alloc_funcs(&allocate, &release);
  if (text != nullptr && release != nullptr)
    release(text);
}

int32_t SensorCurve_NameIsSafe(const char* name)
{
  if (name == nullptr || name[0] == '\0')
    return 0;
  if (strnlen(name, SENSORCURVE_NAME_MAX + 1) > SENSORCURVE_NAME_MAX)
    return 0;
  if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr)
    return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return 0;
  return 1;
}

int32_t SensorCurve_Parse(const json_t* object, const char* name, SensorCurve* curve)
{
  if (curve == nullptr)
    return -2;
  memset(curve, 0, sizeof *curve);
  const char* shown = _SensorCurve_Printable(name);
  json_t* start = json_object_get(object, "start");
  json_t* step = json_object_get(object, "step");
  json_t* values = json_object_get(object, "values");
  if (!json_is_number(start) || !json_is_number(step) || !json_is_array(values))
  {
    VLOG_ERR(s_Tag, "SensorCurve: '%s' missing/invalid start/step/values", shown);
    return -2;
  }
  size_t count = json_array_size(values);
  if (count < SENSORCURVE_VALUES_MIN || count > SENSORCURVE_VALUES_MAX)
  {
    VLOG_ERR(s_Tag, "SensorCurve: '%s' has invalid value count %zu", shown, count);
    return -3;
  }
  // A zero step, values out of order and numbers beyond the f32 range are all curves the format
  // allows and the cloud may already hold: converting them divides by no zero and reads no value
  // past the array (the conversion checks both), so they are taken as they are.
  float* converted = (float*)WAllocator_Alloc(count * sizeof(float));
  if (converted == nullptr)
  {
    VLOG_ERR(s_Tag, "SensorCurve: '%s' no memory for %zu values", shown, count);
    return -4;
  }
  for (size_t i = 0; i < count; i++)
  {
    json_t* element = json_array_get(values, i);
    converted[i] = json_is_number(element) ? _SensorCurve_ToFloat(json_number_value(element)) : 0;
  }
  _SensorCurve_CopyCut(curve->name, name != nullptr ? name : "", SENSORCURVE_NAME_MAX);
  json_t* measurement = json_object_get(object, "measurement");
  _SensorCurve_CopyCut(curve->measurement, json_is_string(measurement) ? json_string_value(measurement) : s_DefaultMeasurement,
                       SENSORCURVE_MEASUREMENT_MAX);
  curve->start = _SensorCurve_ToFloat(json_number_value(start));
  curve->step = _SensorCurve_ToFloat(json_number_value(step));
  curve->count = (uint16_t)count;
  curve->values = converted;
  return 0;
}

int32_t SensorCurve_LoadByName(const char* name, SensorCurve* curve)
{
  if (curve == nullptr)
    return -1;
  memset(curve, 0, sizeof *curve);
  if (!SensorCurve_NameIsSafe(name))
  {
    VLOG_ERR(s_Tag, "SensorCurve_LoadByName: unsafe name '%s'", _SensorCurve_Printable(name));
    return -7;
  }
  char path[_SENSORCURVE_PATH_SIZE];
  _SensorCurve_PathOf(name, path);
  const char* full = Folder_GetFullPath(path);
  json_error_t error;
  json_t* document = full != nullptr ? jansson_loadFile(full, 0, &error) : nullptr;
  if (document == nullptr)
  {
    VLOG_WRN(s_Tag, "SensorCurve: load %s failed: %s", path, full != nullptr ? error.text : "path too long");
    return -1;
  }
  int32_t rc = SensorCurve_Parse(document, name, curve);
  json_decref(document);
  return rc;
}

SensorCurve* SensorCurve_GetByName(const char* name)
{
  if (!SensorCurve_NameIsSafe(name))
    return nullptr;
  SensorCurve* resident = _SensorCurve_FindResident(name);
  if (resident != nullptr)
    return resident;
  if (_SensorCurve_HasFailed(name))
    return nullptr;
  if (s_RegistryCount >= SENSORCURVE_REGISTRY_SIZE)
  {
    VLOG_WRN(s_Tag, "SensorCurve: registry full (%d), cannot load '%s'", (int)SENSORCURVE_REGISTRY_SIZE, name);
    return nullptr;
  }
  SensorCurve* slot = &s_Registry[s_RegistryCount];
  int32_t rc = SensorCurve_LoadByName(name, slot);
  uint32_t held = _SensorCurve_ResidentValues();
  if (rc == 0 && slot->count > SENSORCURVE_REGISTRY_VALUES_MAX - held)
  {
    VLOG_WRN(s_Tag, "SensorCurve: registry holds %u of %u values, cannot load '%s' (%u)", (unsigned)held,
             (unsigned)SENSORCURVE_REGISTRY_VALUES_MAX, name, (unsigned)slot->count);
    _SensorCurve_Free(slot);
    rc = -1;
  }
  if (rc != 0)
  {
    // Remembered like a failed load, so a curve too big for the room left is not read from disk at
    // every conversion; it is tried again once the curve files change.
    if (s_FailedCount < SENSORCURVE_REGISTRY_SIZE)
      _SensorCurve_CopyCut(s_Failed[s_FailedCount++], name, SENSORCURVE_NAME_MAX);
    return nullptr;
  }
  s_RegistryCount++;
  VLOG_INF(s_Tag, "SensorCurve: loaded '%s' (%u points, %.1f..%.1f, %s)", slot->name, (unsigned)slot->count,
           (double)slot->start, (double)(slot->start + (float)(slot->count - 1) * slot->step), slot->measurement);
  return slot;
}

float SensorCurve_Lookup(const SensorCurve* curve, float measured)
{
  if (curve == nullptr || curve->values == nullptr || curve->count < SENSORCURVE_VALUES_MIN)
    return measured;
  const float* v = curve->values;
  const uint32_t n = curve->count;
  const float s = curve->start;
  const float d = curve->step;
  const float last = s + (float)(n - 1) * d;
  if (v[0] <= v[n - 1])
  {
    if (measured <= v[0])
      return s;
    if (measured >= v[n - 1])
      return last;
  }
  else
  {
    if (measured >= v[0])
      return s;
    if (measured <= v[n - 1])
      return last;
  }
  for (uint32_t i = 0; i + 1 < n; i++)
  {
    float low = v[i] < v[i + 1] ? v[i] : v[i + 1];
    float high = v[i] < v[i + 1] ? v[i + 1] : v[i];
    if (!(low <= measured && measured <= high))
      continue;
    float base = s + (float)i * d;
    float span = v[i + 1] - v[i];
    if (span == 0)
      return base;
    // The fraction first: it stays within 0..1, so a large step cannot overflow on the way.
    return base + d * ((measured - v[i]) / span);
  }
  // Only a value that compares with nothing (NaN) gets here: the segments run from the first value
  // to the last, in order or not, so together they enclose everything between the two.
  return last;
}

int32_t SensorCurve_Install(const char* name, const json_t* curve)
{
  if (!SensorCurve_NameIsSafe(name))
  {
    VLOG_ERR(s_Tag, "SensorCurve_Install: unsafe name '%s'", _SensorCurve_Printable(name));
    return -1;
  }
  if (!json_is_object(curve))
  {
    VLOG_ERR(s_Tag, "SensorCurve_Install: '%s' curve is not an object", name);
    return -2;
  }
  SensorCurve fresh;
  int32_t rc = SensorCurve_Parse(curve, name, &fresh);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "SensorCurve_Install: '%s' failed validation (%d)", name, (int)rc);
    return -3;
  }
  SensorCurve* resident = _SensorCurve_FindResident(name);
  // Checked before the file is written, so the file and the resident copy never disagree.
  if (resident != nullptr && fresh.count > resident->count &&
      (uint32_t)(fresh.count - resident->count) > SENSORCURVE_REGISTRY_VALUES_MAX - _SensorCurve_ResidentValues())
  {
    VLOG_ERR(s_Tag, "SensorCurve_Install: '%s' would take the registry past %u values", name,
             (unsigned)SENSORCURVE_REGISTRY_VALUES_MAX);
    _SensorCurve_Free(&fresh);
    return -3;
  }
  char path[_SENSORCURVE_PATH_SIZE];
  _SensorCurve_PathOf(name, path);
  char* text = jansson_dumps(curve, JSON_INDENT(2));
  // Replaced as one step: a power cut while the cloud re-sends a curve must not leave half a file.
  if (Folder_Create(s_Folder) < 0 || text == nullptr || File_WriteAllAtomic(path, text, (uint32_t)strlen(text)) != 0)
  {
    _SensorCurve_FreeText(text);
    VLOG_ERR(s_Tag, "SensorCurve_Install: write %s failed", path);
    _SensorCurve_Free(&fresh);
    return -4;
  }
  _SensorCurve_FreeText(text);
  if (resident != nullptr)
  {
    // Same slot: the analog inputs that hold this record see the new curve at once.
    WAllocator_Free(resident->values);
    *resident = fresh;
    VLOG_INF(s_Tag, "SensorCurve_Install: hot-swapped resident '%s' (%u points)", name, (unsigned)resident->count);
  }
  else
  {
    _SensorCurve_Free(&fresh);
  }
  _SensorCurve_ForgetFailures();
  VLOG_INF(s_Tag, "SensorCurve_Install: wrote %s", path);
  return 0;
}

int32_t SensorCurve_Delete(const char* name)
{
  if (!SensorCurve_NameIsSafe(name))
  {
    VLOG_ERR(s_Tag, "SensorCurve_Delete: unsafe name '%s'", _SensorCurve_Printable(name));
    return -1;
  }
  char path[_SENSORCURVE_PATH_SIZE];
  _SensorCurve_PathOf(name, path);
  if (File_Remove(path) != 0)
  {
    VLOG_WRN(s_Tag, "SensorCurve_Delete: remove %s failed", path);
    return -2;
  }
  _SensorCurve_ForgetFailures();
  VLOG_INF(s_Tag, "SensorCurve_Delete: removed %s", path);
  return 0;
}

// Appends {"name", "display", "measurement"} for one curve file; 0, or -1 when a text is not UTF-8.
static int32_t _SensorCurve_ListEntry(json_t* list, const char* name, json_t* document)
{
  json_t* display = json_object_get(document, "name");
  json_t* measurement = json_object_get(document, "measurement");
  json_t* entry = json_object();
  if (entry == nullptr)
    return -1;
  if (json_object_set_new(entry, "name", json_string(name)) != 0 ||
      json_object_set_new(entry, "display", json_string(json_is_string(display) ? json_string_value(display) : name)) != 0 ||
      json_object_set_new(entry, "measurement",
                          json_string(json_is_string(measurement) ? json_string_value(measurement) : s_DefaultMeasurement)) != 0)
  {
    json_decref(entry);
    return -1;
  }
  return json_array_append_new(list, entry) == 0 ? 0 : -1;
}

json_t* SensorCurve_ListJSON(void)
{
  _SensorCurve_ForgetFailures();
  json_t* list = json_array();
  if (list == nullptr)
    return nullptr;
  FolderIterator* iterator = (FolderIterator*)WAllocator_Alloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
  if (iterator == nullptr || item == nullptr)
  {
    WAllocator_Free(iterator);
    WAllocator_Free(item);
    json_decref(list);
    return nullptr;
  }
  if (Folder_Open(iterator, s_Folder) != 0)
  {
    VLOG_WRN(s_Tag, "SensorCurve: directory '%s' not found", s_Folder);
    WAllocator_Free(iterator);
    WAllocator_Free(item);
    return list;
  }
  const size_t suffixLength = strlen(s_Suffix);
  for (; Folder_HasNext(iterator); Folder_Next(iterator))
  {
    if (Folder_ReadItem(iterator, item) != 0)
      continue;
    size_t length = strlen(item->name);
    if (length < suffixLength + 1 || strcmp(item->name + length - suffixLength, s_Suffix) != 0)
      continue;
    char name[SENSORCURVE_NAME_MAX + 1];
    size_t nameLength = length - suffixLength;
    if (nameLength > SENSORCURVE_NAME_MAX)
      nameLength = SENSORCURVE_NAME_MAX;
    memcpy(name, item->name, nameLength);
    name[nameLength] = '\0';
    char path[FOLDER_NAME_MAX + sizeof s_Folder + 1];
    snprintf(path, sizeof path, "%s/%s", s_Folder, item->name);
    const char* full = Folder_GetFullPath(path);
    json_error_t error;
    json_t* document = full != nullptr ? jansson_loadFile(full, 0, &error) : nullptr;
    if (document == nullptr)
    {
      VLOG_WRN(s_Tag, "SensorCurve: list skip %s: %s", path, full != nullptr ? error.text : "path too long");
      continue;
    }
    if (_SensorCurve_ListEntry(list, name, document) != 0)
      VLOG_WRN(s_Tag, "SensorCurve: list skip %s: %s", path, "name is not UTF-8");
    json_decref(document);
  }
  Folder_Close(iterator);
  WAllocator_Free(iterator);
  WAllocator_Free(item);
  return list;
}

void SensorCurve_Dispose(void)
{
  for (uint32_t i = 0; i < s_RegistryCount; i++)
    _SensorCurve_Free(&s_Registry[i]);
  s_RegistryCount = 0;
  _SensorCurve_ForgetFailures();
}
