// Drives the controller's clocks from a test: while a FakeClock lives, SystemTimeMS and
// SystemMonotonicMS read its values and SetSystemTimeMS steps its wall time instead of the machine's.
#pragma once

#include <cstdint>

class FakeClock
{
public:
  FakeClock(uint64_t wallMS, uint64_t monotonicMS);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Moves both clocks forward, as real time passing would.
  void AdvanceMS(uint64_t ms);
  void SetWallMS(uint64_t ms);
  void SetMonotonicMS(uint64_t ms);
  uint64_t WallMS() const;
  uint64_t MonotonicMS() const;
  // Calls of the clock setter so far, and whether the next ones fail (as without the right to set it).
  uint32_t SetCount() const;
  void FailSetting(bool fail);
};
