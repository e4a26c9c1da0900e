// The open series of the process, one per uuid, shared by one writer and any number of readers: a
// point writes its log while replay streams it and a report reads it. The controller initialises
// it before every other point module and disposes of it last; a series closes when its last user
// releases it. It also flushes open series files when SIGINT, SIGTERM or SIGHUP ends the process.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <cstdint>

struct TimeSeriesRegistry_Entry
{
  TimeSeries* series; // owned
  uuid id;            // the key: its lower-case text
  int32_t readerCount;
  uint8_t writer;
  int32_t fd; // the series file's descriptor, which the signal flush syncs without touching stdio
};

// The entries; null before the first initialisation and after disposal.
extern LinkedList* g_TimeSeriesRegistry;

// 0 created (the signal flush installed where a signal still has its default action); 1 it exists
// already; -1 no memory.
int32_t TimeSeriesRegistry_Initialize(void);
// Closes every series still registered (a warning for each) and frees the registry.
void TimeSeriesRegistry_Dispose(void);

// mode 1 the writer, 0 a reader. 0 an existing series; 1 a new, empty file that the caller sets up
// with TimeSeries_Create before use (or releases); -1 a writer exists; -2 the series cannot be
// opened; -3 no text or no out place. A caller that got 0 or 1 holds a reference to release.
int32_t TimeSeriesRegistry_Acquire(const char* uuidText, uint8_t mode, TimeSeries** series);
// 0; -1 unknown uuid; -2 no writer to release; -3 no reader to release. The last release closes it.
int32_t TimeSeriesRegistry_Release(const char* uuidText, uint8_t mode);
// The entry's writer flag, 0 when not registered.
uint8_t TimeSeriesRegistry_HasWriter(const char* uuidText);
// 0 with the series (when out is given) when registered, else 1.
int32_t TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** series);
// Syncs every registered series' file to storage.
void TimeSeriesRegistry_FlushAll(void);
