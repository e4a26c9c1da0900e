// wScheduleV2Item: one rule of a calendar schedule, with its JSON document and its work step. A
// schedule (wScheduleV2) owns a list of items, reads them from its file or a write request, writes
// them back, and calls each item's work step once a second; the step follows the item's current or
// next occurrence (wScheduleV2ItemProcess.h) and reports activation, deactivation and end to the
// schedule's event log.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wScheduleV2/DateTime.h"
#include "Libs/wString.h"

#include <cstddef>
#include <cstdint>

struct wScheduleV2;
struct _json_value;
typedef struct _json_value json_value;

enum
{
  wScheduleV2Item_State_Calculating = 0,
  wScheduleV2Item_State_Unactive = 1,
  wScheduleV2Item_State_Active = 2,
  wScheduleV2Item_State_Ended = 3,
};

enum
{
  wScheduleV2Item_RepeatType_Unknown = 0,
  wScheduleV2Item_RepeatType_Once = 1,
  wScheduleV2Item_RepeatType_Week = 2,
};

enum
{
  wScheduleV2Item_Holidays_Ignore = 0,
  wScheduleV2Item_Holidays_Exclude = 1,
  wScheduleV2Item_Holidays_Include = 2,
  wScheduleV2Item_Holidays_Only = 3,
};

// Event numbers, shared with the schedule's event log.
enum
{
  wScheduleV2Item_Event_Unknown = 0,
  wScheduleV2Item_Event_Added = 1,
  wScheduleV2Item_Event_Edited = 2,
  wScheduleV2Item_Event_Activated = 3,
  wScheduleV2Item_Event_Unactivated = 4,
  wScheduleV2Item_Event_Ended = 5,
  wScheduleV2Item_Event_Deleted = 6,
};

#define wScheduleV2Item_OutputNameMax 32
#define wScheduleV2Item_DayAll 7 // bit 7 of the day set: every day

extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_RepeatTypeStr[3];
extern const char* const wScheduleV2Item_StateStr[4];
extern const char* const wScheduleV2Item_DaysStr[8];  // by bit: "sun" .. "sat", "all"
extern const char* const wScheduleV2Item_MonthStr[12]; // month 1 first; October is "okt"
extern const char* const wScheduleV2Item_EventStr[7];

struct wScheduleV2ItemOutput
{
  uint8_t state; // always 0 for items
  char name[wScheduleV2Item_OutputNameMax + 1];
};

// [start, end)
struct wScheduleV2ItemRange
{
  DateTime start;
  DateTime end;
};

// move and end have epoch 0 for a cancelled occurrence; both are set for a moved one.
struct wScheduleV2ItemEvent
{
  DateTime start;
  DateTime move;
  DateTime end;
};

// The once rule and the weekly time windows: only the local time of day of each is used.
struct wScheduleV2ItemTime
{
  DateTime start;
  DateTime end;
};

struct wScheduleV2ItemMonthDay
{
  uint8_t startMonth; // 1..12
  uint8_t startDay;
  uint8_t endMonth;
  uint8_t endDay;
};

struct wScheduleV2ItemWeek
{
  uint8_t days;     // bit n: week day n (0 Sunday); bit 7: every day
  uint8_t every;    // 1..255, for the clients only
  LinkedList times; // wScheduleV2ItemTime
  LinkedList ranges; // wScheduleV2ItemMonthDay
};

struct wScheduleV2Item
{
  wScheduleV2* schedule;
  uint8_t needsSaving;
  uuid id;
  wString title;
  wString description;
  DateTime startDate; // local 00:00:00
  DateTime endDate;   // local 00:00:00; epoch 0 (or below) when there is none
  int32_t holidays;
  int32_t priority;
  LinkedList outputs; // wScheduleV2ItemOutput
  uint8_t valueEnabled;
  double value;
  LinkedList excludeRanges; // wScheduleV2ItemRange
  LinkedList excludeEvents; // wScheduleV2ItemEvent
  int32_t repeatType;
  wScheduleV2ItemTime* once; // optional
  wScheduleV2ItemWeek* week; // optional
  uint8_t external;
  uint64_t nextWork; // monotonic ms
  DateTime currentStart;
  DateTime currentEnd;
  int32_t state;
};

// Construction. 1 when the new item's document needs saving, 0 when not, -1 no memory, -2 the
// document is refused (no usable "startDate"; nothing kept, *out null).
int32_t wScheduleV2Item_Initialize(wScheduleV2* schedule, json_value* document, wScheduleV2Item** out);
// -2 no usable "startDate"; -1 an output record cannot be allocated; 1 something was defaulted or
// dropped (needs saving); 0.
int32_t wScheduleV2Item_Read(wScheduleV2Item* item, json_value* document);
// Appends the item document (tab indented, CR LF line ends); 0, -1 when the text cannot grow.
int32_t wScheduleV2Item_Write(wScheduleV2Item* item, wString* text);
void wScheduleV2Item_Dispose(wScheduleV2Item* item);

// The work step: now in wall epoch seconds, monotonic in ms; throttled to once a second.
void wScheduleV2Item_Work(wScheduleV2Item* item, int64_t now, uint64_t monotonicMS);
// Appends the event to the schedule's event log (nothing without a schedule).
void wScheduleV2Item_SetEvent(wScheduleV2Item* item, int32_t event);

// A number as the schedule documents write it: four decimals, or the shortest exact form from 1e18
// up, whose integer digits the document reader cannot hold and would refuse the whole document for;
// a value that is not finite as 0. The text goes into out (32 bytes are always enough).
void wScheduleV2Item_FormatNumber(double value, char* out, size_t size);

// Names. Day 0..7, month 1..12, -1 when unknown. ParseMonthDay reads "okt,1": 0, -1 no match.
int32_t wScheduleV2Item_DaysGetIntFromStr(const char* name);
int32_t wScheduleV2Item_MonthGetIntFromStr(const char* name);
int32_t wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day);
