// The controller's two clocks and its small time texts. Every module takes wall time (epoch ms, for
// time stamps and calendar work) and monotonic time (ms, for intervals and time-outs) from here, and
// the cloud's time message and the I/O board's real-time clock step the system clock through here.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

struct wString;

// Reading and stepping the system clocks goes through these pointers so that tests can drive time
// without touching the machine's clock. The readers get the clock id they would pass to clock_gettime.
typedef int (*SystemTime_ReadClockFn)(clockid_t clock, struct timespec* now);
typedef int (*SystemTime_SetClockFn)(const struct timeval* time);
extern SystemTime_ReadClockFn g_SystemTime_ReadWallClock;      // clock_gettime
extern SystemTime_ReadClockFn g_SystemTime_ReadMonotonicClock; // clock_gettime
extern SystemTime_SetClockFn g_SystemTime_SetClock;            // settimeofday
void SystemTime_RestoreClocks(void);

// 1 once SetSystemTimeMS has been given a real time; never cleared.
extern uint8_t g_SystemTimeMS_IsSet;
// Set to 1 by SystemTimeMS when it reads a wall time lower than the one it read before (the clock
// was stepped back); never cleared here: whoever acts on it clears it.
extern uint8_t g_SystemTimeMS_WentBackwards;
// The text helpers' result when the caller gives no buffer; valid until the next such call.
extern char g_TimeBuffer[64];

// Wall-clock epoch ms (0 when the clock cannot be read), also stored in out when given. A value
// lower than the previous call's is returned as it is and sets g_SystemTimeMS_WentBackwards.
uint64_t SystemTimeMS(uint64_t* out = nullptr);
uint32_t SystemTime(void);
// Monotonic ms (0 when the clock cannot be read), also stored in out when given.
uint64_t SystemMonotonicMS(uint64_t* out = nullptr);
uint32_t SystemMonotonic(void);

// 1 when the clock was already within 1000 ms (not touched), 0 after stepping it, -1 when the system
// refused to set it, -2 for no time or time 0 (what an unset real-time clock reports; refused).
int32_t SetSystemTimeMS(const uint64_t* timeMS);

// strftime of ms / 1000 (format none: "%Y-%m-%d %H:%M:%S"), in UTC when utc is exactly 1, else in
// local time; into buffer/size, or into g_TimeBuffer when buffer is none. Returns the buffer.
char* ms_time_to_string(const char* format, uint64_t ms, uint8_t utc, char* buffer, uint32_t size);
// Duration text "1d 1h 1m 1s" / "1h 0m 0s" / "1m 0s" / "0s" in g_TimeBuffer.
const char* seconds_to_string(uint32_t seconds);
// Appends the same duration text; 0, or -1 when the text cannot grow.
int32_t time_PrintFromSeconds(wString* text, uint32_t seconds);
// Epoch seconds of a broken-down UTC time (tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year only;
// out-of-range fields carry over). 64 bits, so dates after 2038 stay right on 32-bit targets.
int64_t my_timegm(const struct tm* time);
