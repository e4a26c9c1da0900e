// The crash harness: a writer that runs the controller's own file writers in a loop (configuration,
// a point-manager device, a series, an alarm, a schedule, a logic block's storage and the bundle
// order), journalling each write before and after, and a runner that starts the writer again and
// again, kills it with SIGKILL at a random moment and then checks that every file parses and holds
// the content it held before the interrupted write or the one that write was making.
#pragma once

#include <cstdint>
#include <string>

struct CrashHarnessOptions
{
  std::string dataDir;    // the writer's data root; made when missing, its earlier content kept
  std::string writerPath; // the program started as "<writerPath> --writer <dataDir> <first seq>"
  uint32_t kills = 1000;
  uint64_t seed = 1;
  uint32_t minDelayUs = 3000; // the kill lands uniformly in [min, max] after the start
  uint32_t maxDelayUs = 60000;
  uint8_t tornSelfTest = 0; // the writer writes one file in place and stops halfway: the check must catch it
  uint8_t verbose = 0;      // each failure on stderr
};

struct CrashHarnessFigures
{
  uint32_t kills;
  uint32_t exitedEarly;  // writers that ended before their kill (each one a failure)
  uint64_t filesChecked; // files parsed and compared, summed over every check
  uint64_t failures;     // files (or series slots) that did not parse or held neither old nor new
  uint64_t writesDone;   // writes the writers finished, from the journal
  uint64_t interrupted;  // writes a kill landed in (begun, not finished)
  uint64_t leftovers;    // temporary files found beside their targets, summed over the checks
                         // (allowed; the loaders skip them)
  uint64_t elapsedMs;
};

// The runner: 0 (failures are in the figures); -1 the data root cannot be made or entered; -2 a
// writer cannot be started.
int32_t CrashHarness_Run(const CrashHarnessOptions* options, CrashHarnessFigures* figures);
// The writer's loop, run in the child; returns only when its setup fails (-1).
int32_t CrashHarness_Writer(const char* dataDir, uint64_t firstSeq, uint8_t tornSelfTest);
