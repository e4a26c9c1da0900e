// Taking in one forecast reply: the day's 24 hours of the eleven variables and the precipitation
// probability, with the hours' time stamps and the "current" values, parsed into the poller's slots
// with their hourly statistics. The reference in the same run is the JSON parse of the same reply
// alone, which the poller cannot do without; the ratio is what the slot work adds to it.
#include "Libs/VLog/VLog.h"
#include "Libs/Weather/Weather.h"

#include <benchmark/benchmark.h>

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// A reply shaped as the forecast service sends one, values wandering through the day.
const std::string& Reply()
{
  static std::string reply;
  if (!reply.empty())
    return reply;
  const long day = 1700006400;
  char number[48];
  std::string current = "\"current\":{\"time\":1700046000,\"interval\":900";
  std::string hourly = "\"hourly\":{\"time\":[";
  for (int h = 0; h < 24; h++)
    hourly += std::string(h ? "," : "") + std::to_string(day + 3600L * h);
  hourly += "]";
  for (int v = 0; v <= WEATHER_VARIABLES; v++)
  {
    const char* name = v < WEATHER_VARIABLES ? Weather_TypeVariable[v] : g_Weather_ProbabilityVariable;
    snprintf(number, sizeof number, "%.2f", 5.0 + v + std::sin(v));
    current += std::string(",\"") + name + "\":" + number;
    hourly += std::string(",\"") + name + "\":[";
    for (int h = 0; h < 24; h++)
    {
      snprintf(number, sizeof number, "%s%.2f", h ? "," : "", 10.0 * v + 4.0 * std::sin(h * 0.26 + v));
      hourly += number;
    }
    hourly += "]";
  }
  reply = "{\"latitude\":59.33,\"longitude\":18.07,\"generationtime_ms\":0.05,\"utc_offset_seconds\":3600,"
          "\"timezone\":\"Europe/Stockholm\",\"elevation\":28.0," +
          current + "}," + hourly + "}}";
  return reply;
}

void BM_WeatherParseReply(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  const std::string& reply = Reply();
  Weather weather;
  memset(&weather, 0, sizeof weather);
  for (auto _ : state)
  {
    int32_t rc = Weather_Parse(&weather, reply.data(), reply.size());
    if (rc != 0)
    {
      state.SkipWithError("reply refused");
      break;
    }
    benchmark::DoNotOptimize(weather.variables[0].slots[WEATHER_SLOT_MEAN].value);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)reply.size());
}
BENCHMARK(BM_WeatherParseReply);

void BM_WeatherReference_JanssonParse(benchmark::State& state)
{
  const std::string& reply = Reply();
  for (auto _ : state)
  {
    json_error_t error;
    json_t* json = json_loadb(reply.data(), reply.size(), 0, &error);
    benchmark::DoNotOptimize(json);
    json_decref(json);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)reply.size());
}
BENCHMARK(BM_WeatherReference_JanssonParse);

} // namespace
