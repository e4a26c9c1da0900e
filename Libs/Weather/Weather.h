// Weather: the shared forecast poller g_Weather. It asks a public forecast service over HTTPS for the
// controller's configured location about once per forecast interval and keeps, for eleven weather
// variables and the precipitation probability, the current value and today's hourly minimum,
// maximum, mean and sum. The service "Weather" and every Weather logic block attach to it as users;
// the first user creates it and the last one to detach disposes of it. Readers go through the
// Weather_Get operations, which say whether the data is still fresh.
#pragma once

#include "Libs/LinkedList.h"

#include <cstddef>
#include <cstdint>

struct StateMachineTask;
struct SimpleHTTPClient;

enum
{
  WEATHER_VARIABLES = 11,
  WEATHER_SLOTS = 5,
  // Slots of a variable.
  WEATHER_SLOT_CURRENT = 0,
  WEATHER_SLOT_MAX = 1,
  WEATHER_SLOT_MEAN = 2,
  WEATHER_SLOT_MIN = 3,
  WEATHER_SLOT_SUM = 4, // the precipitation probability keeps its maximum here
};

inline constexpr uint64_t WEATHER_DEFAULT_INTERVAL_S = 900;
inline constexpr uint64_t WEATHER_MIN_INTERVAL_S = 60;
inline constexpr uint64_t WEATHER_MAX_INTERVAL_S = 3600;
inline constexpr uint64_t WEATHER_RETRY_MS = 60000;
inline constexpr uint64_t WEATHER_IN_FLIGHT_MS = 5000;
inline constexpr uint64_t WEATHER_REQUEST_TIMEOUT_MS = 15000;
// A forecast is a few KB; the whole request, however the server trickles it, within 30 s.
inline constexpr uint32_t WEATHER_REPLY_MAX_BYTES = 262144;
inline constexpr uint64_t WEATHER_REQUEST_DEADLINE_MS = 30000;
inline constexpr uint32_t WEATHER_CLOCK_MISSES_FOR_ERROR = 10;
inline constexpr uint64_t WEATHER_CLOCK_MIN_MS = 1600000000000ull;
inline constexpr uint64_t WEATHER_CLOCK_MAX_MS = 4102444800000ull;
inline constexpr size_t WEATHER_TIMEZONE_MAX = 63;

// The forecast service's variable names, by index.
extern const char* const Weather_TypeVariable[WEATHER_VARIABLES];
extern const char g_Weather_ProbabilityVariable[]; // "precipitation_probability"

// Where the forecast service is reached: the scheme, host and port the request path is appended to.
// A setting; tests point it at a stand-in.
#define WEATHER_BASE_URL_DEFAULT "https://api.open-meteo.com"
extern const char* g_Weather_BaseURL;

// The first poll after the instance is made waits a whole number of seconds drawn from
// [g_Weather_FirstPollMinS, g_Weather_FirstPollMaxS) (30 and 90), so that controllers started together do
// not poll together. A setting: equal values fix the wait (the real program's tests do not wait a minute).
extern float g_Weather_FirstPollMinS;
extern float g_Weather_FirstPollMaxS;

struct WeatherSlot
{
  float value;
  uint8_t valid;
};

struct WeatherVariable
{
  WeatherSlot slots[WEATHER_SLOTS];
};

struct Weather
{
  LinkedList users;        // user tokens
  StateMachineTask* task;  // "Weather/Polling"
  WeatherVariable variables[WEATHER_VARIABLES];
  WeatherVariable probability;
  uint64_t time;           // the forecast's "current" "time", epoch seconds; 0 no data yet
  uint64_t interval;       // seconds
  uint8_t error;           // the last poll failed, the location is missing, or the clock stayed implausible
  uint8_t inFlight;
  uint32_t clockMisses;    // consecutive polls that found the wall clock implausible
};

extern Weather* g_Weather;

// Instance.
// 0; -1 null user; -2 the instance or its task cannot be created.
int32_t Weather_InitializeGlobal(void* user);
// Detaches the user; the last one out cancels a request still under way, deletes the task and frees
// the instance.
void Weather_DisposeGlobal(void* user);

// Reading. 0 fresh; 1 stale or no time yet; -1 no instance; -2 variable > 10 or slot > 4; -3 the
// slot holds no value. out may be null.
int32_t Weather_GetValue(uint32_t variable, uint32_t slot, float* out);
int32_t Weather_GetProbability(uint32_t slot, float* out);
uint64_t Weather_GetTime(void);     // 0 without an instance or data
uint64_t Weather_GetInterval(void); // 900 without an instance
int32_t Weather_IsFresh(void);
int32_t Weather_HasError(void);

// Polling.
void Weather_Work(StateMachineTask* task, uint64_t nowMS);
void Weather_Callback(void* user, int32_t event, SimpleHTTPClient* request);

// The steps of a poll, on their own for tests and benchmarks.
// The region when it is 1..63 letters, digits, "_", "+", "/" and "-", else "auto".
const char* Weather_SanitizeTimezone(const char* region);
// The request URL for the location; 0, or -1 when it does not fit.
int32_t Weather_BuildRequest(char* out, size_t size, double latitude, double longitude, const char* region);
// Takes one reply into the instance. 0 stored (error flag cleared); -1 not JSON; -2 "current" or
// "hourly" is not an object; -3 no non-zero integer "current/time". A failure changes nothing.
int32_t Weather_Parse(Weather* weather, const char* body, size_t length);
// Seconds until the poll after a reply stamped time with interval, at now (seconds): the earlier of
// one interval (and 15 s) after the stamp and two intervals from now, never less than 60.
uint64_t Weather_NextPollS(uint64_t time, uint64_t interval, uint64_t nowS);
// 1 when the data stamped time is fresh at now (seconds).
int32_t Weather_IsFreshAt(uint64_t time, uint64_t interval, uint64_t nowS);
