// The sun-time computation the Solar block makes on every tick: one event on a date, the night test,
// and a whole tick's worth (two night tests and up to four events), against the libm calls of one
// pass of the iteration, so the figure reads as passes per computation on any machine.
#include "Libs/Logics/Blocks/Timing/SunTimes.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

constexpr double kLatitude = 59.33;
constexpr double kLongitude = 18.07;
constexpr double kMarch20Noon = 1710936000.0;

void BM_SunTimes_sunTime(benchmark::State& state)
{
  int32_t day = 0, h, m, s;
  for (auto _ : state)
  {
    // A new date each time across the year, alternating sunrise and sunset.
    int32_t rc = sunTime(2024, 1 + day % 12, 1 + day % 28, kLatitude, kLongitude, day & 1, &h, &m, &s);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(h);
    day++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SunTimes_sunTime);

void BM_SunTimes_isNightPeriod(benchmark::State& state)
{
  double instant = kMarch20Noon;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(isNightPeriod(instant, kLatitude, kLongitude));
    instant += 3601.0; // a new hour each time, a new date every day of them
    if (instant > kMarch20Noon + 365 * 86400.0)
      instant = kMarch20Noon;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SunTimes_isNightPeriod);

// What one Solar tick asks of the module in its dearest case: both night tests, and today's and
// tomorrow's sunset and sunrise (in the evening, when both looks ahead run).
void BM_SunTimes_SolarTick(benchmark::State& state)
{
  const double evening = kMarch20Noon + 8 * 3600.0;
  int32_t dayOfYear = 0;
  int32_t year, month, day, hour, minute, second, h, m, s;
  for (auto _ : state)
  {
    // Days of one year: far-off years would make the angle reductions, not the method, the cost.
    double instant = evening + 86400.0 * dayOfYear;
    dayOfYear = (dayOfYear + 1) % 365;
    benchmark::DoNotOptimize(isNightPeriod(instant, kLatitude, kLongitude));
    benchmark::DoNotOptimize(isNightPeriod(instant + 1800.0, kLatitude, kLongitude));
    Clock_PrintDate(instant, &year, &month, &day, &hour, &minute, &second);
    for (int32_t rise : {0, 1})
    {
      benchmark::DoNotOptimize(sunTime(year, month, day, kLatitude, kLongitude, rise, &h, &m, &s));
      benchmark::DoNotOptimize(sunTime(year, month, day + 1, kLatitude, kLongitude, rise, &h, &m, &s));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SunTimes_SolarTick);

// The reference: the libm calls of one pass of the iteration (three sines and cosines of the
// anomaly and longitude, a tangent, the declination's arcsine, the distance's cosines, the hour
// angle's sine, cosines, tangents and arccosine).
void BM_libm_OnePassOfTrigonometry(benchmark::State& state)
{
  double x = 0.3;
  for (auto _ : state)
  {
    double a = std::sin(x) + std::sin(2 * x) + std::tan(x / 2) + std::sin(x * 1.1) + std::sin(x * 2.2) +
               std::sin(x * 4.4);
    double b = std::asin(std::sin(x * 0.4) * std::sin(x * 1.3)) + std::cos(x) + std::cos(2 * x);
    double c = std::sin(-0.014) / (std::cos(b) * std::cos(x * 1.7)) - std::tan(b) * std::tan(x * 1.7);
    double result = a + std::acos(std::fmax(-1.0, std::fmin(1.0, c)));
    benchmark::DoNotOptimize(result);
    x += 1e-7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_libm_OnePassOfTrigonometry);

} // namespace
