// Characteristic curves of sensors that no straight line describes (resistance thermometers,
// thermistors): one JSON file per curve in the folder "sensors", loaded on first use into a small
// resident registry and used by the analog inputs to turn a measured resistance, current or voltage
// into the value it stands for. The hardware module's "IO" model installs, deletes and lists them.
#pragma once

#include <cstdint>

// Declared without the library header so that json-parser users can include this one too.
struct json_t;

enum
{
  SENSORCURVE_NAME_MAX = 24,
  SENSORCURVE_MEASUREMENT_MAX = 11,
  SENSORCURVE_VALUES_MIN = 2,
  SENSORCURVE_VALUES_MAX = 65535,
  SENSORCURVE_REGISTRY_SIZE = 32,
  // Values held by all resident curves together: 1 MiB of f32. Four curves of the most values fit,
  // or all 32 with 8192 each (a resistance thermometer tabulated every 0.1 degree over 800 degrees
  // needs 8001); without it the cloud could make the gateway hold 32 x 256 KiB.
  SENSORCURVE_REGISTRY_VALUES_MAX = 262144,
};

// The i-th measured value (from 0) stands for start + i x step.
struct SensorCurve
{
  char name[SENSORCURVE_NAME_MAX + 1];
  char measurement[SENSORCURVE_MEASUREMENT_MAX + 1];
  float start;
  float step;
  uint16_t count;
  float* values; // count elements, owned by the record
};

// Using curves.
// The resident curve of that name, loaded on first use; null for an unsafe name, a name that failed
// before (until the curve files change or are listed), a failed load or a full registry (32 curves,
// or a curve whose values do not fit in what is left of SENSORCURVE_REGISTRY_VALUES_MAX). The record
// stays valid for the life of the process; installing the same name updates it in place.
SensorCurve* SensorCurve_GetByName(const char* name);
// Inverse piecewise-linear interpolation of the measured value; values beyond the first or last
// measured value give the curve's first or last output. Null or a curve of fewer than 2 values gives
// the measured value itself.
float SensorCurve_Lookup(const SensorCurve* curve, float measured);

// Managing curve files.
// Validates the curve and replaces its file as one step; a resident copy is updated at once.
// 0; -1 unsafe name; -2 not a JSON object; -3 validation failed, or a resident copy would grow the
// registry past SENSORCURVE_REGISTRY_VALUES_MAX (the file is then left as it was); -4 writing failed.
int32_t SensorCurve_Install(const char* name, const json_t* curve);
// Removes the curve file; a resident copy stays in use. 0; -1 unsafe name; -2 removal failed.
int32_t SensorCurve_Delete(const char* name);
// A new array of {"name", "display", "measurement"} for every readable curve file, in the folder's
// own order (empty when the folder is missing); null only when out of memory.
json_t* SensorCurve_ListJSON(void);

// Loading and parsing. The record is overwritten: free the values it owned first.
// 0; -1 file missing or not JSON; -7 unsafe name; otherwise the result of SensorCurve_Parse.
int32_t SensorCurve_LoadByName(const char* name, SensorCurve* curve);
// 0; -2 "start", "step" or "values" missing or of the wrong kind; -3 fewer than 2 or more than 65535
// values; -4 no memory. A zero step and values out of order are kept; a number beyond the f32 range
// becomes an infinity. On failure the record owns nothing.
int32_t SensorCurve_Parse(const json_t* object, const char* name, SensorCurve* curve);
// 1 when the name can name a curve file inside "sensors", else 0: 1 to 24 characters, no "/" or
// backslash, neither "." nor "..". A name taken from JSON must be checked for an embedded NUL first.
int32_t SensorCurve_NameIsSafe(const char* name);
// Frees every resident curve and forgets the failed names.
void SensorCurve_Dispose(void);
