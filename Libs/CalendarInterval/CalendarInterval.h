// The repeating period that metrics, reports and notifications share: a fixed number of
// milliseconds, or a day, week, month or year in the controller's local time. Their definitions
// parse it from JSON here, and their slot and period walks align a time down to its period start
// and step from one start to the next. No state: every call is a pure function of its arguments
// and of the process's time zone (TZ, which the core sets before any calendar work).
#pragma once

#include <cstdint>

struct json_t;

enum CalendarInterval_Kind : int32_t
{
  CalendarInterval_Kind_Fixed = 0,
  CalendarInterval_Kind_Daily = 1,
  CalendarInterval_Kind_Weekly = 2,
  CalendarInterval_Kind_Monthly = 3,
  CalendarInterval_Kind_Yearly = 4,
};

// Passed and stored by value.
struct CalendarInterval
{
  int32_t kind;      // CalendarInterval_Kind
  uint64_t interval; // ms; fixed only, the calendar kinds ignore it
};

// The value of a definition's "interval" member (null when the key is absent). Both outputs are
// first set to fixed and 0; only an integer writes the interval.
// 0: parsed (absent: fixed 0, which callers reject); -1: an output is null (nothing written);
// -2: a string without text; -3: an unknown string (ERR); -4: neither integer nor string (DBG).
int32_t CalendarInterval_Parse(json_t* value, int32_t* kind, uint64_t* interval);

// "fixed", "daily", "weekly", "monthly", "yearly"; "unknown" outside 0..4.
const char* CalendarInterval_TypeName(int32_t kind);

// The start of the period that holds the time (epoch ms). Fixed periods count from the epoch (UTC);
// an interval of 0 and an unknown kind return the time. Calendar starts are local midnights
// (weeks start on Monday); a start before the epoch is 0.
uint64_t CalendarInterval_AlignStart(CalendarInterval interval, uint64_t time);

// The next period start after the time: fixed and unknown kinds add the interval (saturating at
// UINT64_MAX); the calendar kinds step the time's local day by one day, seven days, to the 1st of
// the next month or to 1 January of the next year, at local midnight. Weeks are not re-aligned:
// pass period starts. UINT64_MAX when the result lies beyond what the clock can break down.
uint64_t CalendarInterval_NextBoundary(CalendarInterval interval, uint64_t time);
