// Curve files arrive from the cloud and sit on disk for years: any JSON must parse to a result code,
// and converting with a curve that parses must never crash. A curve of finite numbers (flat or out
// of order included) converts every reading to a finite value between its first and last output.
#include "Libs/Hardware/SensorCurve.h"

#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 1 << 20)
    return 0;
  json_error_t error;
  json_t* document = json_loadb((const char*)data, size, 0, &error);
  if (document == nullptr)
    return 0;
  SensorCurve curve;
  int32_t rc = SensorCurve_Parse(document, "fuzz", &curve);
  json_decref(document);
  if (rc != 0)
  {
    if (curve.values != nullptr)
      abort();
    return 0;
  }
  if (curve.count < 2 || curve.values == nullptr)
    abort();
  float first = curve.start;
  float last = curve.start + (float)(curve.count - 1) * curve.step;
  bool finite = std::isfinite(first) && std::isfinite(last) && std::isfinite(curve.step);
  for (uint32_t i = 0; i + 1 < curve.count && finite; i++)
    finite = std::isfinite(curve.values[i + 1] - curve.values[i]);
  float low = first < last ? first : last;
  float high = first < last ? last : first;
  float slack = std::fabs(curve.step) + (std::fabs(low) + std::fabs(high)) * 1e-5f;
  float probes[] = {0.0f, -1.0f, 1e30f, -1e30f};
  for (uint32_t i = 0; i < curve.count + 4u; i++)
  {
    float x = i < curve.count ? curve.values[i] : probes[i - curve.count];
    float y = SensorCurve_Lookup(&curve, x);
    if (finite && (!std::isfinite(y) || y < low - slack || y > high + slack))
      abort();
    if (i + 1 < curve.count)
    {
      y = SensorCurve_Lookup(&curve, curve.values[i] + (curve.values[i + 1] - curve.values[i]) / 2);
      if (finite && (!std::isfinite(y) || y < low - slack || y > high + slack))
        abort();
    }
  }
  WAllocator_Free(curve.values);
  return 0;
}
