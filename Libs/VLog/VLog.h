// VLog: the controller's one logging facility. Modules ask VLog_ShouldLog before formatting (the
// VLOG_* macros below do it for them) and VLog_Write formats once and hands one record to the chain
// of sinks: standard output, the RAM ring, the log file and the cloud log stream. Static storage only.
#pragma once

#include <cstdint>

enum
{
  VLOG_LEVEL_TRC = 0,
  VLOG_LEVEL_DBG = 1,
  VLOG_LEVEL_INF = 2,
  VLOG_LEVEL_WRN = 3,
  VLOG_LEVEL_ERR = 4,
  VLOG_LEVEL_FTL = 5,
};

struct VLog_Record
{
  uint64_t monotonicMS;
  uint64_t wallMS;
  int32_t level;
  const char* tag; // null marks a raw record: the message is a finished line
  const char* sourcePath;
  uint16_t line;
  const char* message;
  uint16_t messageLength;
};

struct VLog_Sink;
typedef void (*VLog_Sink_WriteFn)(VLog_Sink* sink, const VLog_Record* record);
typedef void (*VLog_Sink_FlushFn)(VLog_Sink* sink);

struct VLog_Sink
{
  const char* name;
  int32_t minimumLevel;
  VLog_Sink_WriteFn write;
  VLog_Sink_FlushFn flush;
  VLog_Sink* next;
};

extern VLog_Sink g_VLog_Sink_Stdout;
extern VLog_Sink g_VLog_Sink_RamRing;
extern VLog_Sink g_VLog_Sink_File;
// The cloud log stream fills in its own write operation when it starts.
extern VLog_Sink g_VLog_Sink_WCom;

// Core.
int32_t VLog_Initialize(void);
void VLog_AddSink(VLog_Sink* sink);
void VLog_FlushAll(void);
void VLog_Shutdown(void);
void VLog_SetGlobalLevel(int32_t level);
int32_t VLog_GetGlobalLevel(void);
// Overrides are found by the identity of the tag pointer: pass the module's one tag string.
void VLog_SetTagLevel(const char* tag, int32_t level);
int VLog_ShouldLog(int32_t level, const char* tag);
// Formats once and hands the record to every sink whose minimum level it reaches; it does not apply
// the global or tag filter (the caller asked VLog_ShouldLog). The message is cut to 1023 bytes; a
// source path that climbs out of the build folder ("../../Libs/x.cpp") is named from the tree.
void VLog_Write(int32_t level, const char* tag, const char* sourcePath, uint32_t line, const char* format, ...)
  __attribute__((format(printf, 5, 6)));
// Renders a record as one line without line end, cut to size - 1; returns its length.
int32_t VLog_FormatLine(const VLog_Record* record, char* buffer, uint32_t size);
const char* VLog_LevelName(int32_t level);

// Standard output.
void VLog_Sink_Stdout_Initialize(int32_t minimumLevel);

// RAM ring of the most recent lines (64 KiB). Dump replays them oldest first as raw records.
void VLog_Sink_RamRing_Initialize(int32_t minimumLevel);
uint32_t VLog_Sink_RamRing_Count(void);
uint32_t VLog_Sink_RamRing_DroppedCount(void);
void VLog_Sink_RamRing_Dump(VLog_Sink* target, int32_t minimumLevel);

// Log file pair "V_cur.log" / "V_prev.log" under the data root: lines batch in an 8 KiB buffer and
// reach the file when it fills, 30 s after the oldest of them, or at once from ERR upwards. A run of
// lines from one call site, each within 10 s of the one before, keeps its first 10 lines that differ
// and a "... repeated N times" line for the rest (written when the run ends, every 30 s while it
// lasts, and by VLog_FlushAll); a line equal to the one before is counted at once.
void VLog_Sink_File_Initialize(int32_t minimumLevel);
void VLog_Sink_File_Work(uint64_t nowMonotonicMS);
uint32_t VLog_Sink_File_DroppedCount(void);

#define VLOG_AT(level, tag, ...)                                  \
  do                                                              \
  {                                                               \
    if (VLog_ShouldLog((level), (tag)))                           \
      VLog_Write((level), (tag), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define VLOG_TRC(tag, ...) VLOG_AT(VLOG_LEVEL_TRC, tag, __VA_ARGS__)
#define VLOG_DBG(tag, ...) VLOG_AT(VLOG_LEVEL_DBG, tag, __VA_ARGS__)
#define VLOG_INF(tag, ...) VLOG_AT(VLOG_LEVEL_INF, tag, __VA_ARGS__)
#define VLOG_WRN(tag, ...) VLOG_AT(VLOG_LEVEL_WRN, tag, __VA_ARGS__)
#define VLOG_ERR(tag, ...) VLOG_AT(VLOG_LEVEL_ERR, tag, __VA_ARGS__)
#define VLOG_FTL(tag, ...) VLOG_AT(VLOG_LEVEL_FTL, tag, __VA_ARGS__)
