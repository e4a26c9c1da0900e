// A file used as a device's persistent memory, read and written at offsets and growing with zero
// bytes: the I/O board's memory image "hardware.dat", every time series and the logic engine's
// pre-heat store each live in one. Reads past the end come back as zeros.
#pragma once

#include <cstdint>
#include <cstdio>

// Syncs an image's file to storage; fdatasync, swapped by tests to see when a sync happens.
typedef int (*FileEEPROM_SyncFn)(int fd);
extern FileEEPROM_SyncFn g_FileEEPROM_Sync;

struct FileEEPROM
{
  char* path;        // owned copy of the root-relative path
  FILE* file;        // null when not open
  uint64_t size;     // bytes as far as this record knows; size tests apply while below 4 GiB
  uint64_t position; // the offset last set
};

// 0 opened with content, 1 opened empty (a new image), -1 no memory, -2 cannot be opened or created.
int32_t FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path);
// -1 no memory, -2 initialisation failed; else the record is stored and 0 or 1 comes back.
int32_t FileEEPROM_InitializePtr(const char* path, FileEEPROM** eeprom);
// 0 when open already; else as FileEEPROM_Initialize opens.
int32_t FileEEPROM_Open(FileEEPROM* eeprom);
int32_t FileEEPROM_SetPosition(FileEEPROM* eeprom, uint32_t offset);
// The caller's count bytes are zeroed first; the bytes read (fewer at the end of the image). -1 not
// open; -2 offset beyond the image; -3 reads kept yielding nothing; -4 a read failed.
int32_t FileEEPROM_Read(FileEEPROM* eeprom, uint32_t offset, void* buffer, uint32_t count);
// Fills a gap before offset with zeros (synced), writes count bytes (zeros for null bytes) and
// flushes without syncing. The count; -1 not open; -2 writes kept writing nothing; -3 a write failed.
int32_t FileEEPROM_Write(FileEEPROM* eeprom, uint32_t offset, const void* bytes, uint32_t count);
// count zero bytes at offset, then flush and sync. 0; -1 not open; -2 a write failed; -3 the sync failed.
int32_t FileEEPROM_Format(FileEEPROM* eeprom, uint32_t offset, uint32_t count);
// Flushes and syncs to storage. 0; -1 not open; -2 the flush or sync failed.
int32_t FileEEPROM_Flush(FileEEPROM* eeprom);
void FileEEPROM_Close(FileEEPROM* eeprom);
void FileEEPROM_Dispose(FileEEPROM* eeprom);
void FileEEPROM_DisposePtr(FileEEPROM** eeprom);
