#include "Libs/Logics/Blocks/Timing/SunTimes.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include <cmath>
#include <cstdint>

namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kRad = kPi / 180.0;
constexpr double kJ2000 = 946728000.0;     // 2000-01-01 12:00:00 UTC
constexpr double kCentury = 3155673600.0;  // 36524 days, the controller's own century
constexpr double kDay = 1.0 / 36524.0;     // one day in those centuries
constexpr double kHoursPerCentury = 876576.0;
constexpr double kConverged = 1.0 / 600.0; // six seconds, in hours
// About 31 million years either side: the calendar helpers stay inside 32-bit years.
constexpr double kEpochBound = 1.0e15;

// Steps of the period as the method takes them; a value far outside (only from absurd arguments) is
// first brought near with fmod so the loops stay short, and an infinite one is left to the NaN it
// makes further on.
double _SunTimes_Reduce(double value, double period)
{
  if (!std::isfinite(value))
    return value;
  if (std::fabs(value) > 1.0e6)
    value = std::fmod(value, period);
  while (value >= period)
    value -= period;
  while (value < 0.0)
    value += period;
  return value;
}

bool _SunTimes_IsLeap(int64_t year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date; months outside 1-12 carry into the year.
int64_t _SunTimes_DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
  int64_t m0 = month - 1;
  int64_t carry = m0 >= 0 ? m0 / 12 : -((11 - m0) / 12); // floor division
  year += carry;
  month = m0 - 12 * carry + 1;
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

const int32_t s_MonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

} // namespace

double CalcTime(double T, double latitude, double longitude, int32_t rise, double firstGuess)
{
  double prev = firstGuess;
  double ut = firstGuess;
  for (int32_t pass = 0; pass < 10; pass++)
  {
    double L = _SunTimes_Reduce(280.46 + 35999.7856376 * T, 360.0);
    double g = _SunTimes_Reduce(357.528 + 35998.0653572 * T, 360.0);
    double lambda = L + 1.915 * std::sin(g * kRad) + 0.02 * std::sin(2.0 * g * kRad);
    double epsilon = 23.439 - 0.0146096 * T;
    double y = std::tan(epsilon / 2.0 * kRad);
    y *= y;
    double lambdaRad = lambda * kRad;
    double alpha = (lambdaRad - y * std::sin(2.0 * lambdaRad) + (y * y / 2.0) * std::sin(4.0 * lambdaRad)) / kRad;
    double E = L - alpha;
    double delta = std::asin(std::sin(epsilon * kRad) * std::sin(lambdaRad)) / kRad;
    double R = 1.00014 - 0.01671 * std::cos(g * kRad) - 0.00014 * std::cos(2.0 * g * kRad);
    double h0 = -(0.2666 / R + 34.0 / 60.0);
    double cosH = std::sin(h0 * kRad) / (std::cos(delta * kRad) * std::cos(latitude * kRad)) -
                  std::tan(delta * kRad) * std::tan(latitude * kRad);
    if (cosH >= 1.0)
      return 0.0;
    if (cosH <= -1.0)
      return 180.0;
    double H = std::acos(cosH) / kRad;
    if (H == 0.0)
      return 0.0;
    ut = rise != 0 ? 12.0 - (E + longitude + H) / 15.0 : 12.0 - (E + longitude - H) / 15.0;
    double d = ut - prev;
    T = T + d / kHoursPerCentury;
    if (std::fabs(d) < kConverged)
      return ut;
    prev = ut;
  }
  return ut;
}

int64_t AbsTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute)
{
  return _SunTimes_DaysFromCivil(year, month, day) * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60;
}

int32_t RiseSet(int32_t year, int32_t month, int32_t day, double latitude, double longitude, double* hours,
                int32_t rise, double offset)
{
  double ut0 = 12.0 - longitude / 15.0;
  double T = ((double)AbsTime(year, month, day, BlockKit_ToI32(ut0), 0) - kJ2000) / kCentury;
  double e = CalcTime(T, latitude, longitude, rise, ut0);
  if (e == 0.0)
    return 2;
  if (std::fabs(e) == 180.0)
  {
    // The sun stays up today; the previous day's event decides whether one still falls on this date.
    double e2 = CalcTime(T - kDay, latitude, longitude, rise, ut0);
    if (e2 == 0.0)
      return 2;
    if (std::fabs(e2) == 180.0 || offset + e2 < 24.0)
      return 1;
    *hours = offset + e2 - 24.0;
    return 0;
  }
  double kept = e;
  double t = offset + e;
  if (t > 24.0)
  {
    // Past the end of the UTC date: this date's event is the one computed for the day before.
    double e2 = CalcTime(T - kDay, latitude, longitude, rise, ut0);
    if (e2 == 0.0)
      return 2;
    if (std::fabs(e2) == 180.0)
      return 1;
    if (offset + e2 < 24.0)
      return rise != 0 ? 1 : 2;
    kept = e2;
  }
  else if (t < 0.0)
  {
    double e2 = CalcTime(T + kDay, latitude, longitude, rise, ut0);
    if (offset + e2 > 0.0)
      return rise != 0 ? 1 : 2;
    kept = e2;
  }
  *hours = _SunTimes_Reduce(offset + kept, 24.0);
  return 0;
}

int32_t sunTime(int32_t year, int32_t month, int32_t day, double latitude, double longitude, int32_t rise,
                int32_t* hour, int32_t* minute, int32_t* second)
{
  *hour = 0;
  *minute = 0;
  *second = 0;
  double hours = 0.0;
  int32_t rc = RiseSet(year, month, day, latitude, longitude, &hours, rise, 0.0);
  if (rc == 1)
    return 2;
  if (rc == 2)
    return 1;
  int32_t s = BlockKit_ToI32(hours * 3600.0);
  // Only NaN hours (from NaN arguments) get here outside [0, 24); they read 00:00:00.
  if (s < 0 || s > 86400)
    s = 0;
  *hour = s / 3600;
  *minute = (s % 3600) / 60;
  *second = s % 60;
  if (*hour == 24)
    *hour = 0;
  return 0;
}

int32_t isNightPeriod(double epoch, double latitude, double longitude)
{
  int32_t year, month, day, hour, minute, second;
  Clock_PrintDate(epoch, &year, &month, &day, &hour, &minute, &second);
  double now = hour + minute / 60.0 + second / 3600.0;
  double r = 0.0, s = 0.0;
  int32_t rc = RiseSet(year, month, day, latitude, longitude, &r, 1, 0.0);
  if (rc != 0)
    return rc == 2 ? 1 : 0;
  rc = RiseSet(year, month, day, latitude, longitude, &s, 0, 0.0);
  if (rc != 0)
    return rc == 2 ? 1 : 0;
  if (r < s)
    return now < r || now >= s ? 1 : 0;
  // The sunset falls before the sunrise in UT (far east or west): the night lies between them.
  if (now < s)
    return 0;
  return now < r ? 1 : 0;
}

void Clock_PrintDate(double epoch, int32_t* year, int32_t* month, int32_t* day, int32_t* hour, int32_t* minute,
                     int32_t* second)
{
  if (std::isnan(epoch))
    epoch = 0.0;
  if (epoch > kEpochBound)
    epoch = kEpochBound;
  if (epoch < -kEpochBound)
    epoch = -kEpochBound;
  double days = std::floor(epoch / 86400.0);
  int32_t dayOfYear = 0;
  Clock_Epoch2YearDay((int64_t)days, year, &dayOfYear);
  *month = Clock_MonthNum(dayOfYear, *year);
  *day = dayOfYear + 1 - Clock_NumDay(*month, 1, *year, 1);
  int32_t secondOfDay = (int32_t)(epoch - days * 86400.0);
  *hour = secondOfDay / 3600;
  *minute = (secondOfDay % 3600) / 60;
  *second = secondOfDay % 60;
}

void Clock_Epoch2YearDay(int64_t days, int32_t* year, int32_t* dayOfYear)
{
  // The same bound as the instants, so the era arithmetic cannot overflow.
  const int64_t bound = (int64_t)(kEpochBound / 86400.0);
  if (days > bound)
    days = bound;
  if (days < -bound)
    days = -bound;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100); // from March 1st
  if (doy >= 306)
    y += 1; // January and February belong to the next civil year
  *year = (int32_t)y;
  *dayOfYear = (int32_t)(days - _SunTimes_DaysFromCivil(y, 1, 1));
}

int32_t Clock_MonthNum(int32_t dayOfYear, int32_t year)
{
  int32_t month = 1;
  while (month < 12 && dayOfYear >= Clock_NumDay(month + 1, 1, year, 1))
    month++;
  return month;
}

int32_t Clock_NumDay(int32_t month, int32_t day, int32_t year, int32_t mode)
{
  if (month < 1 || month > 12)
    return 0;
  if (mode != 1)
    return s_MonthDays[month - 1] + (month == 2 && _SunTimes_IsLeap(year) ? 1 : 0);
  int32_t before = 0;
  for (int32_t m = 1; m < month; m++)
    before += Clock_NumDay(m, 1, year, 0);
  return before + day - 1;
}
