/*
 * Serves wall and monotonic time from two millisecond counters in file statics. Constructing a
 * FakeClock resets this state and installs the three hooks; destroying it hands the clocks back
 * through SystemTime_RestoreClocks. The hooks are plain functions without an object, so all
 * instances share one state and a second one overwrites the first.
 */
#include "FakeClock.h"

#include "Libs/SystemTime.h"

#include <cerrno>

static uint64_t s_FakeClock_WallMS = 0;
static uint64_t s_FakeClock_MonotonicMS = 0;
static uint32_t s_FakeClock_SetCount = 0;
static bool s_FakeClock_FailSetting = false;

static void _FakeClock_Fill(uint64_t ms, struct timespec* now)
{
  now->tv_sec = (time_t)(ms / 1000u);
  // The remainder keeps tv_nsec below one second: 1234 ms gives 1 s and 234000000 ns.
  now->tv_nsec = (long)(ms % 1000u) * 1000000L;
}

static int _FakeClock_ReadWall(clockid_t, struct timespec* now)
{
  _FakeClock_Fill(s_FakeClock_WallMS, now);
  return 0;
}

static int _FakeClock_ReadMonotonic(clockid_t, struct timespec* now)
{
  _FakeClock_Fill(s_FakeClock_MonotonicMS, now);
  return 0;
}

static int _FakeClock_Set(const struct timeval* time)
{
  // Counted before the failure check, so refused calls count too.
  s_FakeClock_SetCount++;
  if (s_FakeClock_FailSetting)
  {
    errno = EPERM;
    return -1;
  }
  // Drops what is below a millisecond: 1 s and 2999 us give 1002 ms.
  s_FakeClock_WallMS = (uint64_t)time->tv_sec * 1000u + (uint64_t)time->tv_usec / 1000u;
  return 0;
}

FakeClock::FakeClock(uint64_t wallMS, uint64_t monotonicMS)
{
  s_FakeClock_WallMS = wallMS;
  s_FakeClock_MonotonicMS = monotonicMS;
  s_FakeClock_SetCount = 0;
  s_FakeClock_FailSetting = false;
  g_SystemTime_ReadWallClock = _FakeClock_ReadWall;
  g_SystemTime_ReadMonotonicClock = _FakeClock_ReadMonotonic;
  g_SystemTime_SetClock = _FakeClock_Set;
}

FakeClock::~FakeClock()
{
  SystemTime_RestoreClocks();
}

void FakeClock::AdvanceMS(uint64_t ms)
{
  s_FakeClock_WallMS += ms;
  s_FakeClock_MonotonicMS += ms;
}

void FakeClock::SetWallMS(uint64_t ms) { s_FakeClock_WallMS = ms; }
void FakeClock::SetMonotonicMS(uint64_t ms) { s_FakeClock_MonotonicMS = ms; }
uint64_t FakeClock::WallMS() const { return s_FakeClock_WallMS; }
uint64_t FakeClock::MonotonicMS() const { return s_FakeClock_MonotonicMS; }
uint32_t FakeClock::SetCount() const { return s_FakeClock_SetCount; }
void FakeClock::FailSetting(bool fail) { s_FakeClock_FailSetting = fail; }
