// Sunrise, sunset and night at a position on Earth, for the Solar block. Everything is in UT: dates
// are the UTC calendar dates of epoch seconds and event times are UT hours, so no time zone or
// daylight-saving rule enters. The low-precision solar method is iterated on the event time; its
// constants (a 36524-day century among them) are the controller's own and must stay as they are.
// Pure functions without state.
#pragma once

#include <cstdint>

// Sunrise (rise non-zero) or sunset (rise 0) on the UTC date as whole UT hour, minute and second
// (seconds truncated). 0 found; 1 no such event and the sun stays down (night); 2 none and the sun
// stays up (day). On 1 and 2 the three outputs are 0.
int32_t sunTime(int32_t year, int32_t month, int32_t day, double latitude, double longitude, int32_t rise,
                int32_t* hour, int32_t* minute, int32_t* second);
// 1 when the instant (epoch seconds) lies in the night at that position, else 0.
int32_t isNightPeriod(double epoch, double latitude, double longitude);

// The event in UT hours (plus offset) in [0, 24) on a UTC date. 0 found; 1 no event, counted as day;
// 2 no event, counted as night (hours untouched on 1 and 2).
int32_t RiseSet(int32_t year, int32_t month, int32_t day, double latitude, double longitude, double* hours,
                int32_t rise, double offset);
// The event by iteration from the first guess (UT hours), T in centuries from J2000.0; or the
// marks 0 (the sun never reaches the standard altitude) and 180 (it never goes below it).
double CalcTime(double T, double latitude, double longitude, int32_t rise, double firstGuess);
// The epoch second of that date and time of day taken as UT (seconds 0).
int64_t AbsTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute);

// The UTC calendar date (month 1-12, day 1-31) and time of day of an instant, its fraction of a
// second dropped. Instants beyond about ±31 million years are taken at that bound; NaN as 0.
void Clock_PrintDate(double epoch, int32_t* year, int32_t* month, int32_t* day, int32_t* hour, int32_t* minute,
                     int32_t* second);
// Days since 1970-01-01 to the year and the 0-based day of that year (proleptic Gregorian); day
// counts beyond the bound of Clock_PrintDate are taken at it.
void Clock_Epoch2YearDay(int64_t days, int32_t* year, int32_t* dayOfYear);
// The month 1-12 of a 0-based day of the year.
int32_t Clock_MonthNum(int32_t dayOfYear, int32_t year);
// Mode 1: the 0-based day of the year of that month and day; any other mode: the days of that month.
// A month outside 1-12 counts as having no days.
int32_t Clock_NumDay(int32_t month, int32_t day, int32_t year, int32_t mode);
