// One fixed-interval series of values of one ComValue type, kept in "TS/<uuid>.ts": points log into
// one, metrics and spot prices keep their results in one, reports and replay read them. The file is
// a 52-byte big-endian header and then blocks of eight slots, each block ending in a stored byte
// (written last, so a value counts only once it is on storage) and a synced byte. Series are shared
// through the registry (TimeSeriesRegistry.h); this module is one open file.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/FileEEPROM.h"
#include "Libs/uuid.h"

#include <cstdint>

struct Buffer;

enum
{
  TIMESERIES_VERSION = 2,
  TIMESERIES_HEADER_SIZE = 52,
  TIMESERIES_UNIT_SIZE = 8,
  TIMESERIES_SLOTS_PER_BLOCK = 8,
};

struct TimeSeries
{
  uuid id;        // the series uuid, its text lower-case
  char* path;     // owned: "TS/<uuid>.ts"
  uint8_t version;
  uint64_t start;    // epoch ms, a multiple of interval
  uint64_t end;      // epoch ms, recomputed from the file size
  uint64_t interval; // ms, above 0 once created
  uint8_t type;      // ComValue type code
  char unit[TIMESERIES_UNIT_SIZE + 1];
  uint16_t crc;
  FileEEPROM file;
};

// Construction.
// -1 no memory; -2 the open failed (any negative TimeSeries_Initialize result); else 0 or 1 with the
// series stored.
int32_t TimeSeries_InitializePtr(const char* uuidText, TimeSeries** series);
// Opens "TS/<uuid>.ts", creating the folder and the file as needed. 0 an existing series was read;
// 1 the file is new or empty (call TimeSeries_Create); -1 the folder cannot be created; -2 the path
// cannot be stored; -3 the file cannot be opened; -4 the header is damaged (the file is deleted, the
// next open starts afresh); -6 not a uuid text. The two trailing arguments are not used.
int32_t TimeSeries_Initialize(TimeSeries* series, const char* uuidText, const void* unusedA = nullptr,
                              const void* unusedB = nullptr);
// Starts a new, empty series in the open file (start 0: the wall clock now), rounding the start down
// to the interval and cutting the file to its header, so no earlier slot can be read back.
// 0; -1 the header cannot be written; -2 interval 0; -3 a type above 17.
int32_t TimeSeries_Create(TimeSeries* series, uint64_t start, uint64_t interval, uint8_t type);
// Syncs, closes the file and frees the path.
void TimeSeries_Dispose(TimeSeries* series);
void TimeSeries_DisposePtr(TimeSeries** series);
// Removes the series file and its meta file; the series stays open. 0; -1 the file cannot be removed.
int32_t TimeSeries_Delete(TimeSeries* series);

// Header.
// The first 8 characters of the text; the header is rewritten: TimeSeries_WriteHeader's result.
int32_t TimeSeries_SetUnit(TimeSeries* series, const char* unit);
// 0; -1 the header cannot be built; -2 fewer than 52 bytes were written.
int32_t TimeSeries_WriteHeader(TimeSeries* series);
// 0; -1 fewer than 52 bytes; -2 version above 2; -3 CRC mismatch; -4 interval 0.
int32_t TimeSeries_ReadHeader(TimeSeries* series);
// Appends the 52 header bytes (end recomputed): the append's result, or -1.
int32_t TimeSeries_ExportHeaderToBuffer(TimeSeries* series, Buffer* buffer);
// start + ((file size - 52) div block size) * 8 * interval.
uint64_t TimeSeries_GetEndTime(TimeSeries* series);
// Monotonic ms at which the wall clock reaches the next slot boundary after now.
uint64_t TimeSeries_GetNextMonTime(TimeSeries* series, uint64_t monotonicNow);

// Values.
// time: in/out, none or 0 for the wall clock now; on 0, 1 and 2 it becomes the slot's time.
// 0 written; 1 an equal value was there; 2 not forced and the slot holds a value; -1 the value's type
// does not fit; -2 the series' type is above 17; -3 before the start (or beyond what the file can
// address); -4 writing failed.
int32_t TimeSeries_SetValue(TimeSeries* series, uint64_t* time, const ComValue* value, uint8_t force);
// Mode 1 steps back to the newest slot at or before the time that holds a value; other modes read
// that slot only. 0 with the value and the slot's time; -1 type above 17; -2 the slot cannot be
// computed; -3 no value (mode other than 1) or a read failure; -4 before the start.
int32_t TimeSeries_GetValue(TimeSeries* series, uint64_t* time, ComValue* value, uint8_t mode);
// Called for each stored slot in time order; a non-zero return stops the walk.
typedef int32_t (*TimeSeries_ValueFn)(uint64_t time, const ComValue* value, void* user);
// Every stored slot with from <= slot time < to, read a run of blocks at a time: what a range reader
// (a report, an export, replay's catch-up) uses instead of one TimeSeries_GetValue per slot.
// The count of values passed; -1 type above 17; -2 no series or callback; -3 a read failed.
int32_t TimeSeries_GetValues(TimeSeries* series, uint64_t from, uint64_t to, TimeSeries_ValueFn callback, void* user);
// Flushes the file to storage.
void TimeSeries_Sync(TimeSeries* series);

// Diagnostics and resampling.
void TimeSeries_Print(TimeSeries* series);
// Resamples [from, to) of source into the empty destination at the given interval. 0; -1 empty
// range; -2 the destination cannot be created.
int32_t TimeSeries_Export(TimeSeries* source, uint64_t from, uint64_t to, uint64_t interval, TimeSeries* destination);
