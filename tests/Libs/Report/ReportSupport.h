// What the report tests share: local times in the controller's zone, hourly source series made
// through the series registry as their writer would make them, and snapshot files read back.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <string>

namespace reportsupport
{

constexpr uint64_t kHour = 3600000;

inline uint64_t Local(const char* text)
{
  uint64_t ms = 0;
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch(text, &ms), 0) << text;
  return ms;
}

// A new hourly FLOAT series held as its writer (the registry's dispose closes it).
inline TimeSeries* HourlySeries(const char* id, uint64_t start)
{
  TimeSeries* series = nullptr;
  EXPECT_EQ(TimeSeriesRegistry_Acquire(id, 1, &series), 1) << id;
  if (series == nullptr)
    return nullptr;
  EXPECT_EQ(TimeSeries_Create(series, start, kHour, ComValue_Type_FLOAT), 0);
  return series;
}

// One sample an hour over [from, to), value + hours since from.
inline void Hourly(TimeSeries* series, uint64_t from, uint64_t to, float value, float step = 0.0f)
{
  for (uint64_t t = from; t < to; t += kHour)
  {
    ComValue sample;
    ComValue_Clear(&sample);
    ComValue_SetFloat(&sample, value + step * (float)((t - from) / kHour), 1);
    uint64_t at = t;
    ASSERT_GE(TimeSeries_SetValue(series, &at, &sample, 1), 0);
  }
}

// The snapshot document at a path under the working directory, or null.
inline json_t* LoadJSON(const std::string& path)
{
  json_error_t error;
  return json_load_file(path.c_str(), 0, &error);
}

inline std::string Text(const json_t* json, const char* key)
{
  const char* text = json_string_value(json_object_get(json, key));
  return text != nullptr ? text : "<none>";
}

} // namespace reportsupport
