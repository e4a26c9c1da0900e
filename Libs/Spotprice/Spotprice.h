// The spot-price server (g_Spotprice): the day-ahead electricity prices of one Swedish bidding area
// in a series of 15-minute slots, fetched once a day from the public price service, with running
// statistics (the current price; min, max, mid and mean for today, for the time ahead and for the
// month so far). The spot-price service and the spot-price logic blocks share the one instance: each
// attaches with a token of its own, the first creates it and the last to detach disposes of it.
// Prices are kept in öre per kWh (the service's SEK per kWh times 100).
#pragma once

#include "Libs/DateTimeMS.h"
#include "Libs/LinkedList.h"

#include <cstddef>
#include <cstdint>

struct StateMachineTask;
struct SimpleHTTPClient;
struct TimeSeries;

extern const char g_Spotprice_SeriesID[]; // "7fbc3e1b-9d57-4d80-913b-83b6bc444069"
constexpr uint64_t Spotprice_SlotMS = 900000;
constexpr uint64_t Spotprice_SeriesStartMS = 1761955200000ull; // 2025-11-01 00:00 UTC
constexpr uint64_t Spotprice_FirstRunDelayMS = 10000;
constexpr uint64_t Spotprice_RequestTimeoutMS = 15000;
// A day's reply is about 10 KB; the whole request, however the server trickles it, within 30 s.
constexpr uint32_t Spotprice_ReplyMaxBytes = 262144;
constexpr uint64_t Spotprice_RequestDeadlineMS = 30000;
// The wall clock is taken as set only within this range (2020-09-13 to 2100-01-01).
constexpr uint64_t Spotprice_ClockValidFromMS = 1600000000000ull;
constexpr uint64_t Spotprice_ClockValidToMS = 4102444800000ull;
// A reply names today and tomorrow. A period further ahead of the wall clock than this is not
// stored: the series file grows to hold every slot up to the latest one written, so one far-future
// time from the service would fill the storage.
constexpr uint64_t Spotprice_ReplyAheadMaxMS = 7ull * 86400000;
// The next day's prices are published in the early afternoon; this is when we ask for them.
constexpr int32_t Spotprice_PollHour = 16;
constexpr int32_t Spotprice_PollMinute = 15;
// The start values of the running min and max: a span without a price keeps them.
constexpr float Spotprice_MinStart = 9999999.0f;
constexpr float Spotprice_MaxStart = -9999999.0f;

enum
{
  SPOTPRICE_SLOT_VALID = 0x80,    // the slot has a price
  SPOTPRICE_SLOT_SELECTED = 0x40, // the caller's own mark; cleared when the slot is filled
};

struct SpotpriceSlot
{
  float price;
  DateTimeMS start;
  uint8_t flags;
};

struct SpotpriceSpanStats
{
  float min;
  DateTimeMS minTime;
  float max;
  DateTimeMS maxTime;
  float mid;
  float mean;
};

struct Spotprice
{
  LinkedList users; // user tokens, not owned
  StateMachineTask* pollingTask; // "Spotprice/Polling"
  StateMachineTask* updateTask;  // "Spotprice/Update"
  TimeSeries* series;            // held as the registry's writer; null while it cannot be had
  float now;
  SpotpriceSpanStats today;
  SpotpriceSpanStats forward;
  SpotpriceSpanStats month;
  int32_t area;        // bidding area last taken from the configuration; 0 before the first update run
  uint64_t nextPollMS; // wall clock of the next planned poll; 0 before the first
};

extern Spotprice* g_Spotprice;

// Settings. The price service's base URL, without a trailing "/" (the request path follows it):
// "https://www.elprisetjustnu.se" unless a test or the environment names a stand-in. A fetch that
// fails (no answer, an error status, a reply without a price) is asked again after
// g_Spotprice_RetryMS (300000), unless the next planned poll comes first: prices published late
// would otherwise be missing until the next afternoon.
extern const char* g_Spotprice_BaseURL;
extern uint64_t g_Spotprice_RetryMS;

// Instance.
// Attaches a user (not checked for being attached already), creating the instance first. 0; -1 null
// user; -2 the instance cannot be created.
int32_t Spotprice_InitializeGlobal(void* user);
// Detaches the user; the last one disposes of the instance. Nothing for a null user or no instance.
void Spotprice_DisposeGlobal(void* user);
// 0; -1 no memory; -2 a task cannot be created.
int32_t Spotprice_InitializePtr(Spotprice** out);
// Cancels its requests still in flight first, then deletes the tasks, releases the series and frees.
void Spotprice_DisposePtr(Spotprice** instance);

// Reading.
// The price of the slot that holds time (out may be null). 0; -1 the slot has no price; -2 no series.
int32_t SpotpriceServer_GetValue(Spotprice* instance, const DateTimeMS* time, float* price);
// count slots from the start of from's local hour, 15 minutes apart. 0; -1 no series.
int32_t SpotpriceServer_Getvalues(Spotprice* instance, const DateTimeMS* from, SpotpriceSlot* slots, uint32_t count);
// Mode 0 by price (slots without a price last, in either direction), mode 1 by slot start. Not stable
// and not re-entrant: the criteria live in module state.
void SpotpriceServer_Sortvalues(SpotpriceSlot* slots, uint32_t count, int32_t mode, int32_t descending);
// Over the slots from from up to, not including, to (from null: the current local hour's start; to
// null: from's hour start, an empty span). 0; -1 no series or no priced slot (stats written once a
// series exists).
int32_t SpotpriceServer_GetSpanStats(Spotprice* instance, const DateTimeMS* from, const DateTimeMS* to,
                                     SpotpriceSpanStats* stats);

// Fetching and statistics, run by the tasks.
// Requests day's local date. 0 (the outcome arrives in Spotprice_Callback); -1 no valid area.
int32_t SpotpriceServer_Poll(Spotprice* instance, const DateTimeMS* day);
void Spotprice_Callback(void* userData, int32_t event, SimpleHTTPClient* request);
// Stores every usable element of a reply. The number stored; -1 the body is not JSON.
int32_t Spotprice_StoreReply(Spotprice* instance, const char* body, size_t length);
// "time_start" as epoch ms: the date and time, then an offset ("Z", "+01:00", "+0100", "+01") when
// one follows, else the time is local. 0; -1 no match or a malformed offset.
int32_t Spotprice_ParseTimeStart(const char* text, uint64_t* epochMS);
void Spotprice_Update(Spotprice* instance);
// 1 opened; 0 created; -1 not acquired; -2 not created; -3 not recreated after an interval mismatch.
int32_t Spotprice_CreateDatabase(Spotprice* instance);
void Spotprice_Work(StateMachineTask* task, uint64_t nowMS);
