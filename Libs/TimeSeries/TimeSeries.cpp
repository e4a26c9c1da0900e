/*
 * Keeps equally spaced values in one file per series: a header, then blocks of eight slots whose
 * place is computed from the time, so no index is stored. TimeSeries_Initialize loads an existing
 * header or reports a new file, which TimeSeries_Create must then give its start, interval and
 * type. A store reads the slot's block, changes it in memory and writes back the parts, marking
 * the slot as stored last. Reads take one slot, search backwards, or walk a range with a callback.
 * The end follows from the file size kept in the handle, so writes must go through that handle.
 */
#include "Libs/TimeSeries/TimeSeries.h"

#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/memory.h"
#include "Libs/strlib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static const char s_Tag[] = "TimeSeries";
static const char s_Folder[] = "TS";

// A STRING slot holds the wire text (at most 127 characters and its NUL); a BUFFER slot its count
// byte and at most 16 bytes. Longer values keep their beginning.
static const uint32_t s_StringSlotText = 127;
static const uint32_t s_BufferSlotBytes = 16;
// Range reads fetch this much of the file per read.
static const uint32_t s_RangeChunk = 8192;
// Largest block: a STRING block, 1024 + 2 bytes.
static const uint32_t s_MaxBlock = 1026;

/* ------------------------------------------------------------------ layout */

struct _TimeSeries_Slot
{
  uint64_t k;           // slot index from the start
  uint32_t blockOffset; // file offset of the slot's block
  uint32_t s;           // position in the block
};

static inline uint32_t _TimeSeries_Bits(uint8_t type)
{
  return (uint32_t)ComValue_Type_BitSize[type];
}

// W + 2 bytes: W bytes of values (eight of W/8, or one shared byte for BOOL), stored, synced.
static inline uint32_t _TimeSeries_BlockSize(uint8_t type)
{
  return _TimeSeries_Bits(type) + 2;
}

static inline uint32_t _TimeSeries_SlotBytes(uint8_t type)
{
  // BOOL has 1 bit per slot and so gives 0 here; code that needs its byte count handles that type
  // separately.
  return _TimeSeries_Bits(type) / 8;
}

static inline uint32_t _TimeSeries_ValueOffsetInBlock(uint8_t type, uint32_t s)
{
  return type == ComValue_Type_BOOL ? 0 : s * _TimeSeries_SlotBytes(type);
}

// 0; -1 before the start; -2 the block lies beyond what a 32-bit file offset reaches (a time far
// ahead of a short interval, or a header that lies about its interval).
static int32_t _TimeSeries_Calculate(const TimeSeries* series, uint64_t time, _TimeSeries_Slot* slot)
{
  if (time < series->start)
    return -1;
  // The interval must not be 0, which TimeSeries_Create and TimeSeries_ReadHeader both enforce.
  // With start 0, interval 1000 and FLOAT (34-byte blocks), time 10500 gives k = 10, block 1 and s
  // = 2, so the block begins 34 bytes after the header.
  uint64_t k = (time - series->start) / series->interval;
  uint64_t block = k / TIMESERIES_SLOTS_PER_BLOCK;
  uint64_t blockSize = _TimeSeries_BlockSize(series->type);
  // The 1 taken off leaves room for the whole block, so its last byte also has a 32-bit offset.
  if (block > (UINT32_MAX - TIMESERIES_HEADER_SIZE) / blockSize - 1)
    return -2;
  slot->k = k;
  slot->blockOffset = (uint32_t)(TIMESERIES_HEADER_SIZE + block * blockSize);
  slot->s = (uint32_t)(k % TIMESERIES_SLOTS_PER_BLOCK);
  return 0;
}

static inline uint64_t _TimeSeries_SlotTime(const TimeSeries* series, uint64_t k)
{
  return series->start + k * series->interval;
}

// The size as this handle knows it: set from the file when it is opened, grown by every write and
// cut by a new start. The series is shared through the registry, so this handle is the file's only
// writer; asking the file on every read would cost a system call per slot read.
static uint64_t _TimeSeries_FileSize(const TimeSeries* series)
{
  return series->file.size;
}

static uint64_t _TimeSeries_ComputeEnd(const TimeSeries* series)
{
  // The end is exclusive and moves in whole blocks: one stored FLOAT at interval 1000 already puts
  // it at start + 8000, though seven slots are empty. The division drops an incomplete last block.
  uint64_t size = _TimeSeries_FileSize(series);
  if (series->type >= ComValue_Type_Count || size <= TIMESERIES_HEADER_SIZE)
    return series->start;
  uint64_t slots = (size - TIMESERIES_HEADER_SIZE) / _TimeSeries_BlockSize(series->type) * TIMESERIES_SLOTS_PER_BLOCK;
  // Checked before multiplying, so that a huge interval gives the highest time instead of wrapping
  // to a small one.
  if (slots != 0 && series->interval > (UINT64_MAX - series->start) / slots)
    return UINT64_MAX;
  return series->start + slots * series->interval;
}

/* ------------------------------------------------------------ value codecs */

static inline uint64_t _TimeSeries_LoadBE(const uint8_t* bytes, uint32_t count)
{
  uint64_t number = 0;
  for (uint32_t i = 0; i < count; i++)
    number = number << 8 | bytes[i];
  return number;
}

// Slot bytes into value (its type set to the series' type). 0; -1 the bytes name no value.
static int32_t _TimeSeries_Decode(uint8_t type, const uint8_t* block, uint32_t s, ComValue* value)
{
  const uint8_t* bytes = block + _TimeSeries_ValueOffsetInBlock(type, s);
  value->type = type;
  switch (type)
  {
  case ComValue_Type_BOOL:
    memset(value->value.bytes, 0, sizeof value->value.u64);
    value->value.boolean = (bytes[0] >> s) & 1;
    value->size = 1;
    return 0;
  case ComValue_Type_STRING:
  {
    // The search for the NUL stops at the slot's width, so a slot filled to its last byte does not
    // run into its neighbour.
    uint32_t length = (uint32_t)strnlen((const char*)bytes, _TimeSeries_SlotBytes(type));
    if (length > ComValue_StringMax)
      length = ComValue_StringMax;
    memset(value->value.text, 0, sizeof value->value.text);
    memcpy(value->value.text, bytes, length);
    value->size = (uint8_t)(length + 1);
    return 0;
  }
  case ComValue_Type_BUFFER:
    // A larger count cannot have come from _TimeSeries_Encode and would copy bytes of the next
    // slot.
    if (bytes[0] > s_BufferSlotBytes)
      return -1;
    memset(value->value.bytes, 0, sizeof value->value.bytes);
    memcpy(value->value.bytes, bytes + 1, bytes[0]);
    value->size = bytes[0];
    return 0;
  default:
  {
    int32_t rc = ComValue_ReadFromBuffer(value, bytes, _TimeSeries_SlotBytes(type));
    if (rc < 0)
    {
      VLOG_DBG(s_Tag, "ComValue_ReadFromBuffer: %i", rc);
      return -1;
    }
    return 0;
  }
  }
}

// The value into its slot of the block image. 0; -1 it cannot be encoded.
static int32_t _TimeSeries_Encode(uint8_t type, const ComValue* value, uint8_t* block, uint32_t s)
{
  uint8_t* bytes = block + _TimeSeries_ValueOffsetInBlock(type, s);
  uint32_t slotBytes = _TimeSeries_SlotBytes(type);
  switch (type)
  {
  case ComValue_Type_BOOL:
    // The other seven values of the block share this byte and stay as they were.
    if (value->value.boolean == 1)
      bytes[0] |= (uint8_t)(1u << s);
    else
      bytes[0] &= (uint8_t)~(1u << s);
    return 0;
  case ComValue_Type_STRING:
  {
    uint32_t length = (uint32_t)strnlen(value->value.text, ComValue_StringMax);
    if (length > s_StringSlotText)
      length = s_StringSlotText;
    // Clearing the whole slot ends the text with a NUL and leaves nothing of a longer earlier text
    // behind it.
    memset(bytes, 0, slotBytes);
    memcpy(bytes, value->value.text, length);
    return 0;
  }
  case ComValue_Type_BUFFER:
  {
    uint32_t count = value->size < s_BufferSlotBytes ? value->size : s_BufferSlotBytes;
    memset(bytes, 0, slotBytes);
    bytes[0] = (uint8_t)count;
    memcpy(bytes + 1, value->value.bytes, count);
    return 0;
  }
  default:
  {
    int32_t rc = ComValue_WriteToBuffer(value, bytes, slotBytes);
    if (rc < 0)
    {
      VLOG_DBG(s_Tag, "ComValue_WriteToBuffer: %i", rc);
      return -1;
    }
    return 0;
  }
  }
}

// The block's bytes into image (zeros past the end of the file): the count that lies in the file,
// or -1 when the read failed.
static int32_t _TimeSeries_ReadBlock(TimeSeries* series, uint32_t blockOffset, uint8_t* image)
{
  uint32_t size = _TimeSeries_BlockSize(series->type);
  int32_t got = FileEEPROM_Read(&series->file, blockOffset, image, size);
  if (got == -2)
    return 0; // at or past the end: empty slots
  if (got < 0)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Read: %i", got);
    return -1;
  }
  return got;
}

/* ------------------------------------------------------------ construction */

int32_t TimeSeries_InitializePtr(const char* uuidText, TimeSeries** series)
{
  if (series == nullptr)
    return -2;
  TimeSeries* made = (TimeSeries*)WAllocator_Alloc(sizeof(TimeSeries));
  if (made == nullptr)
    return -1;
  int32_t rc = TimeSeries_Initialize(made, uuidText);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "TimeSeries_Initialize: %i", rc);
    TimeSeries_Dispose(made);
    WAllocator_Free(made);
    return -2;
  }
  *series = made;
  return rc;
}

// Can run twice for one record, first in a failing TimeSeries_Initialize and then through
// TimeSeries_Dispose. Clearing path keeps the second run from freeing the same text again.
static void _TimeSeries_ClosePath(TimeSeries* series)
{
  FileEEPROM_Dispose(&series->file);
  WAllocator_Free(series->path);
  series->path = nullptr;
}

// A result of 1 means the file is new and the record has no interval yet; TimeSeries_Create must
// run before values are stored. The file name is built from the parsed id, not from the caller's
// text.
int32_t TimeSeries_Initialize(TimeSeries* series, const char* uuidText, const void* unusedA, const void* unusedB)
{
  if (series == nullptr)
    return -2;
  memset(series, 0, sizeof *series);
  if (uuidText == nullptr || uuid_Parse(&series->id, uuidText) != 0)
  {
    VLOG_DBG(s_Tag, "TimeSeries_Initialize: invalid UUID '%s'", uuidText != nullptr ? uuidText : "(null)");
    return -6;
  }
  if (Folder_Create(s_Folder) < 0)
    return -1;
  char path[64];
  snprintf(path, sizeof path, "%s/%s.ts", s_Folder, series->id.text);
  series->path = strdup_(path);
  if (series->path == nullptr)
    return -2;
  int32_t rc = FileEEPROM_Initialize(&series->file, series->path);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Initialize: %i", rc);
    _TimeSeries_ClosePath(series);
    return rc == -1 ? -2 : -3;
  }
  if (rc == 1)
  {
    VLOG_DBG(s_Tag, "TimeSeries Created file %s", series->path);
    return 1;
  }
  rc = TimeSeries_ReadHeader(series);
  if (rc != 0)
  {
    // A damaged header makes every offset a guess: start the series anew rather than read garbage.
    VLOG_WRN(s_Tag, "TimeSeries_Initialize(%s): unreadable header (%i), file removed", series->id.text, rc);
    FileEEPROM_Dispose(&series->file);
    const char* full = Folder_GetFullPath(series->path);
    if (full != nullptr && remove(full) == 0)
      VLOG_DBG(s_Tag, "TimeSeries Removed file %s", series->path);
    _TimeSeries_ClosePath(series);
    return -4;
  }
  return 0;
}

// Starts the series over and discards every value in the file. The start is rounded down to a
// multiple of the interval, so 10500 with interval 1000 becomes 10000 and slot times fall on round
// steps. The unit is cleared too, so it has to be set afterwards.
int32_t TimeSeries_Create(TimeSeries* series, uint64_t start, uint64_t interval, uint8_t type)
{
  if (series == nullptr)
    return -1;
  if (interval == 0)
  {
    VLOG_ERR(s_Tag, "TimeSeries_Create(%s): interval 0", series->id.text);
    return -2;
  }
  if (type >= ComValue_Type_Count)
  {
    VLOG_ERR(s_Tag, "TimeSeries_Create(%s): type %u", series->id.text, (unsigned)type);
    return -3;
  }
  if (start == 0)
    start = SystemTimeMS();
  series->version = TIMESERIES_VERSION;
  series->start = start - start % interval;
  series->end = series->start;
  series->interval = interval;
  series->type = type;
  memset(series->unit, 0, sizeof series->unit);
  if (series->file.file == nullptr)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Format: %i", -1);
    return -1;
  }
  // Cut, not overwrite: slots of an earlier start or interval must never read back under the new one.
  fflush(series->file.file);
  if (ftruncate(fileno(series->file.file), 0) != 0)
  {
    VLOG_ERR(s_Tag, "TimeSeries_Create(%s): ftruncate: %s", series->id.text, strerror(errno));
    return -1;
  }
  // ftruncate goes past the handle, so its size is corrected by hand; the header written next
  // would otherwise carry an end computed from the old size.
  series->file.size = 0;
  // The header goes in as one write straight after the cut and is synced after it: a crash leaves
  // an empty file (a new series) or the whole header, never a zeroed one that reads as damaged.
  int32_t rc = TimeSeries_WriteHeader(series);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TimeSeries_WriteHeader: %i", rc);
    return -1;
  }
  rc = FileEEPROM_Flush(&series->file);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Flush: %i", rc);
    return -1;
  }
  return 0;
}

void TimeSeries_Sync(TimeSeries* series)
{
  if (series == nullptr)
  {
    VLOG_DBG(s_Tag, "TimeSeries is NULL!");
    return;
  }
  VLOG_DBG(s_Tag, "TimeSeries Syncing to disk...");
  FileEEPROM_Flush(&series->file);
  VLOG_INF(s_Tag, "Done.");
}

void TimeSeries_Dispose(TimeSeries* series)
{
  if (series == nullptr)
    return;
  if (series->file.file != nullptr)
    TimeSeries_Sync(series);
  _TimeSeries_ClosePath(series);
}

void TimeSeries_DisposePtr(TimeSeries** series)
{
  if (series == nullptr || *series == nullptr)
    return;
  TimeSeries_Dispose(*series);
  WAllocator_Free(*series);
  *series = nullptr;
}

// Removes the file and, only if that worked, the series' metadata. The record, its path and the
// open handle remain, so TimeSeries_Dispose is still due.
int32_t TimeSeries_Delete(TimeSeries* series)
{
  if (series == nullptr || series->path == nullptr)
    return -1;
  const char* full = Folder_GetFullPath(series->path);
  if (full == nullptr || remove(full) != 0)
  {
    VLOG_ERR(s_Tag, "TimeSeries Failed to remove file %s", series->path);
    return -1;
  }
  VLOG_DBG(s_Tag, "TimeSeries Removed file %s", series->path);
  TimeSeriesMeta_Delete(series->id.text);
  return 0;
}

/* ------------------------------------------------------------------ header */

static void _TimeSeries_BuildHeader(TimeSeries* series, uint8_t header[TIMESERIES_HEADER_SIZE])
{
  // Layout: version at 0, id at 1, start at 17, end at 25, interval at 33, type at 41, unit at 42,
  // CRC at 50. The offsets in TimeSeries_ReadHeader are written out as numbers and must change
  // together with this order.
  series->end = _TimeSeries_ComputeEnd(series);
  uint8_t* p = header;
  *p++ = series->version;
  memcpy(p, series->id.data, 16);
  p += 16;
  p += Memory_UInt64ToBuffer(&series->start, p);
  p += Memory_UInt64ToBuffer(&series->end, p);
  p += Memory_UInt64ToBuffer(&series->interval, p);
  *p++ = series->type;
  memset(p, 0, TIMESERIES_UNIT_SIZE);
  memcpy(p, series->unit, strnlen(series->unit, TIMESERIES_UNIT_SIZE));
  p += TIMESERIES_UNIT_SIZE;
  // Covers bytes 1 to 49, from the id to the unit; the version byte in front is outside it and is
  // checked on its own.
  series->crc = crc16(0xFFFF, header + 1, 49);
  Memory_UInt16ToBuffer(&series->crc, p);
}

int32_t TimeSeries_WriteHeader(TimeSeries* series)
{
  if (series == nullptr)
  {
    VLOG_DBG(s_Tag, "TimeSeries_WriteHeaderToMemory: %i", -1);
    return -1;
  }
  uint8_t header[TIMESERIES_HEADER_SIZE];
  _TimeSeries_BuildHeader(series, header);
  int32_t written = FileEEPROM_Write(&series->file, 0, header, sizeof header);
  if (written < (int32_t)sizeof header)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Write: %i", written);
    return -2;
  }
  FileEEPROM_Flush(&series->file);
  return 0;
}

// The record is not changed until every check has passed. The type byte is taken as it is, which
// is why the value methods compare it with ComValue_Type_Count before using it as an index.
int32_t TimeSeries_ReadHeader(TimeSeries* series)
{
  if (series == nullptr)
    return -1;
  uint8_t header[TIMESERIES_HEADER_SIZE];
  int32_t got = FileEEPROM_Read(&series->file, 0, header, sizeof header);
  if (got < (int32_t)sizeof header)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Read: %i", got);
    return -1;
  }
  if (header[0] > TIMESERIES_VERSION)
  {
    VLOG_INF(s_Tag, "TimeSeries version missmatch! %u != %u", (unsigned)header[0], (unsigned)TIMESERIES_VERSION);
    return -2;
  }
  uint16_t stored = 0;
  Memory_ParseUInt16(header + 50, &stored);
  uint16_t computed = crc16(0xFFFF, header + 1, 49);
  if (stored != computed)
  {
    VLOG_ERR(s_Tag, "crc error: %u != %u", (unsigned)stored, (unsigned)computed);
    return -3;
  }
  uint64_t interval = 0;
  Memory_ParseUInt64(header + 33, &interval);
  if (interval == 0)
  {
    // Every slot offset divides by it: a file that claims 0 cannot be read.
    VLOG_ERR(s_Tag, "TimeSeries_ReadHeader(%s): interval 0", series->id.text);
    return -4;
  }
  series->version = header[0];
  Memory_ParseUInt64(header + 17, &series->start);
  series->interval = interval;
  series->type = header[41];
  memset(series->unit, 0, sizeof series->unit);
  memcpy(series->unit, header + 42, TIMESERIES_UNIT_SIZE);
  series->crc = stored;
  // The end stored in the header is ignored: storing a value does not rewrite the header, so that
  // number may be old, while the file size is current.
  series->end = _TimeSeries_ComputeEnd(series);
  return 0;
}

int32_t TimeSeries_ExportHeaderToBuffer(TimeSeries* series, Buffer* buffer)
{
  if (series == nullptr || buffer == nullptr)
    return -1;
  uint8_t header[TIMESERIES_HEADER_SIZE];
  _TimeSeries_BuildHeader(series, header);
  return Buffer_AddBuffer(buffer, header, sizeof header);
}

int32_t TimeSeries_SetUnit(TimeSeries* series, const char* unit)
{
  if (series == nullptr)
    return -1;
  memset(series->unit, 0, sizeof series->unit);
  if (unit != nullptr)
    memcpy(series->unit, unit, strnlen(unit, TIMESERIES_UNIT_SIZE));
  return TimeSeries_WriteHeader(series);
}

uint64_t TimeSeries_GetEndTime(TimeSeries* series)
{
  if (series == nullptr)
    return 0;
  series->end = _TimeSeries_ComputeEnd(series);
  return series->end;
}

// Gives the monotonic time of the next slot boundary, between 1 ms and one interval ahead. With
// start 0 and interval 1000, a wall time of 10250 waits 750 ms; exactly 10000 waits the full 1000.
uint64_t TimeSeries_GetNextMonTime(TimeSeries* series, uint64_t monotonicNow)
{
  if (series == nullptr || series->interval == 0)
    return monotonicNow;
  uint64_t wall = SystemTimeMS();
  uint64_t wait;
  if (wall >= series->start)
  {
    uint64_t k = (wall - series->start) / series->interval;
    wait = series->start + (k + 1) * series->interval - wall;
  }
  else
  {
    // Before the start the same grid is continued backwards: start 5000, interval 1000 and wall
    // time 2300 leave 2700, so the wait is 700.
    uint64_t rest = (series->start - wall) % series->interval;
    wait = rest == 0 ? series->interval : rest;
  }
  return monotonicNow + wait;
}

/* ------------------------------------------------------------------ values */

// Step 1 of a store: the value in the series' own type. 0; -1 it does not fit.
static int32_t _TimeSeries_FitType(const TimeSeries* series, const ComValue* value, ComValue* fitted)
{
  if (value->type == series->type)
  {
    *fitted = *value;
    return 0;
  }
  // FLOAT and DOUBLE are the only pair converted into each other; any other difference in type is
  // refused. DOUBLE to FLOAT loses precision.
  if (series->type == ComValue_Type_FLOAT && value->type == ComValue_Type_DOUBLE)
  {
    ComValue_Clear(fitted);
    ComValue_SetFloat(fitted, (float)value->value.f64, 1);
    return 0;
  }
  if (series->type == ComValue_Type_DOUBLE && value->type == ComValue_Type_FLOAT)
  {
    ComValue_Clear(fitted);
    ComValue_SetDouble(fitted, (double)value->value.f32, 1);
    return 0;
  }
  VLOG_DBG(s_Tag, "%s != %s", ComValue_Type_ToString(value->type), ComValue_Type_ToString(series->type));
  return -1;
}

// Writing a slot. The value bytes and the cleared synced bit reach storage before the stored bit
// is written, so an interrupted write leaves the slot empty; the two need one sync between them, not
// one each. 0 written; 1 unchanged; -4 decode, -5 encode, -6 value, -7 synced, -8 stored failures.
static int32_t _TimeSeries_WriteValue(TimeSeries* series, const _TimeSeries_Slot* slot, const ComValue* value,
                                      uint8_t* image, int32_t have)
{
  uint8_t type = series->type;
  uint32_t bits = _TimeSeries_Bits(type);
  uint32_t size = _TimeSeries_BlockSize(type);
  uint8_t mask = (uint8_t)(1u << slot->s);
  uint8_t stored = have > (int32_t)bits ? image[bits] : 0;
  ComValue old;
  // The old value has to be decoded before the next step overwrites its bytes in the image.
  if ((stored & mask) && _TimeSeries_Decode(type, image, slot->s, &old) != 0)
    return -4;
  if (_TimeSeries_Encode(type, value, image, slot->s) != 0)
    return -5;
  if (stored & mask)
  {
    // Compared as the slot will hold it (a cut text, a BOOL as 0 or 1), so a value that only the
    // cut tells apart is not rewritten on every store.
    ComValue fresh;
    if (_TimeSeries_Decode(type, image, slot->s, &fresh) == 0 && ComValue_Compare(&old, &fresh) == 0)
      return 1;
  }
  // The new value has not been synced yet. An unchanged value returned above and keeps its bit.
  image[bits + 1] &= (uint8_t)~mask;

  int32_t rc;
  if (have < (int32_t)size)
  {
    // The block is not (wholly) in the file yet: one write extends it, its stored byte as it was.
    rc = FileEEPROM_Write(&series->file, slot->blockOffset, image, size);
    if (rc != (int32_t)size)
    {
      VLOG_DBG(s_Tag, "FileEEPROM_Write: %i", rc);
      return -6;
    }
  }
  else
  {
    // Only this slot's bytes and the synced byte are written, not the other slots' values. A type
    // without value bytes skips the first write.
    uint32_t offset = _TimeSeries_ValueOffsetInBlock(type, slot->s);
    uint32_t count = type == ComValue_Type_BOOL ? 1 : _TimeSeries_SlotBytes(type);
    if (count > 0)
    {
      rc = FileEEPROM_Write(&series->file, slot->blockOffset + offset, image + offset, count);
      if (rc != (int32_t)count)
      {
        VLOG_DBG(s_Tag, "FileEEPROM_Write: %i", rc);
        return -6;
      }
    }
    rc = FileEEPROM_Write(&series->file, slot->blockOffset + bits + 1, image + bits + 1, 1);
    if (rc != 1)
    {
      VLOG_DBG(s_Tag, "FileEEPROM_Write (sync): %i", rc);
      return -7;
    }
  }
  if (FileEEPROM_Flush(&series->file) != 0)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Write (sync): %i", -2);
    return -7;
  }
  // The image still holds the stored byte without this bit, also when the whole block was just
  // written, so the bit reaches the file only through this write.
  stored |= mask;
  rc = FileEEPROM_Write(&series->file, slot->blockOffset + bits, &stored, 1);
  if (rc != 1 || FileEEPROM_Flush(&series->file) != 0)
  {
    VLOG_DBG(s_Tag, "FileEEPROM_Write (stored): %i", rc);
    return -8;
  }
  return 0;
}

// Returns 0 when written, 1 when the slot already held this value, and 2 when it was occupied and
// force is 0, in which case nothing is written. In all three cases time receives the slot's own
// time, for example 10000 for 10500 at interval 1000; on failure it is left alone. A null or zero
// time means now.
int32_t TimeSeries_SetValue(TimeSeries* series, uint64_t* time, const ComValue* value, uint8_t force)
{
  if (series == nullptr || value == nullptr)
    return -1;
  if (series->type >= ComValue_Type_Count)
    return -2;
  ComValue fitted;
  if (_TimeSeries_FitType(series, value, &fitted) != 0)
    return -1;
  uint64_t when = time != nullptr && *time != 0 ? *time : SystemTimeMS();
  _TimeSeries_Slot slot;
  int32_t rc = _TimeSeries_Calculate(series, when, &slot);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TimeSeries_Calculate: %i", rc);
    return -3;
  }
  uint8_t image[s_MaxBlock];
  int32_t have = _TimeSeries_ReadBlock(series, slot.blockOffset, image);
  if (have < 0)
  {
    VLOG_DBG(s_Tag, "TimeSeries_WriteValue: %i", have);
    return -4;
  }
  uint32_t bits = _TimeSeries_Bits(series->type);
  int32_t result;
  if (!force && have >= (int32_t)(bits + 2) && (image[bits] >> slot.s) & 1)
    result = 2;
  else
  {
    result = _TimeSeries_WriteValue(series, &slot, &fitted, image, have);
    if (result < 0)
    {
      VLOG_DBG(s_Tag, "TimeSeries_WriteValue: %i", result);
      return -4;
    }
  }
  if (time != nullptr)
    *time = _TimeSeries_SlotTime(series, slot.k);
  return result;
}

// Mode 1 finds the latest stored value at or before time; any other mode looks at the one slot
// that contains it. On success time becomes that slot's time. -3 means an empty, unreadable or
// undecodable slot, -4 a time before the start or, in mode 1, nothing stored up to it. A null
// value just tests for presence.
int32_t TimeSeries_GetValue(TimeSeries* series, uint64_t* time, ComValue* value, uint8_t mode)
{
  if (series == nullptr || time == nullptr)
    return -2;
  if (series->type >= ComValue_Type_Count)
    return -1;
  uint64_t when = *time;
  if (when < series->start)
    return -4;
  uint32_t bits = _TimeSeries_Bits(series->type);
  uint32_t size = bits + 2;
  ComValue scratch;
  ComValue* out = value != nullptr ? value : &scratch;
  uint8_t image[s_MaxBlock];

  if (mode != 1)
  {
    _TimeSeries_Slot slot;
    int32_t rc = _TimeSeries_Calculate(series, when, &slot);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "TimeSeries_Calculate: %i", rc);
      return -2;
    }
    int32_t have = _TimeSeries_ReadBlock(series, slot.blockOffset, image);
    if (have < (int32_t)size || ((image[bits] >> slot.s) & 1) == 0)
      return -3;
    if (_TimeSeries_Decode(series->type, image, slot.s, out) != 0)
      return -3;
    *time = _TimeSeries_SlotTime(series, slot.k);
    return 0;
  }

  // Slots past the end hold nothing: the search starts at the last slot of the file, and it walks
  // a block's stored byte at a time, which finds the same slot as stepping back one slot at a time.
  uint64_t end = _TimeSeries_ComputeEnd(series);
  if (end <= series->start)
    return -4;
  // The end is exclusive, so the last slot begins one interval before it.
  if (when >= end)
    when = end - series->interval;
  _TimeSeries_Slot slot;
  if (_TimeSeries_Calculate(series, when, &slot) != 0)
    return -2;
  uint64_t block = (slot.blockOffset - TIMESERIES_HEADER_SIZE) / size;
  uint32_t highest = slot.s;
  for (;;)
  {
    uint32_t offset = (uint32_t)(TIMESERIES_HEADER_SIZE + block * size);
    int32_t have = _TimeSeries_ReadBlock(series, offset, image);
    if (have < 0)
      return -3;
    if (have >= (int32_t)size)
    {
      // Keeps the slots up to highest: 2 gives the mask 7 (slots 0 to 2), and 7 gives 255, the
      // whole block. From what is left the highest set bit is the newest value; stored 5 has 29
      // leading zeros, so s = 2.
      uint32_t stored = image[bits] & ((2u << highest) - 1);
      if (stored != 0)
      {
        uint32_t s = 31 - (uint32_t)__builtin_clz(stored);
        if (_TimeSeries_Decode(series->type, image, s, out) != 0)
          return -3;
        *time = _TimeSeries_SlotTime(series, block * TIMESERIES_SLOTS_PER_BLOCK + s);
        return 0;
      }
    }
    // Tested before the decrement, because block is unsigned and would wrap below 0.
    if (block == 0)
      return -4;
    block--;
    // Only the first block is limited by the requested time; all slots of earlier blocks lie
    // before it.
    highest = TIMESERIES_SLOTS_PER_BLOCK - 1;
  }
}

// Fixed-width slots decode without the general codec's clearing of the whole value area.
static inline void _TimeSeries_DecodeFast(uint8_t type, const uint8_t* block, uint32_t s, ComValue* value)
{
  switch (type)
  {
  case ComValue_Type_FLOAT:
  {
    uint32_t raw = (uint32_t)_TimeSeries_LoadBE(block + s * 4, 4);
    memcpy(&value->value.f32, &raw, 4);
    return;
  }
  case ComValue_Type_DOUBLE:
  {
    uint64_t raw = _TimeSeries_LoadBE(block + s * 8, 8);
    memcpy(&value->value.f64, &raw, 8);
    return;
  }
  case ComValue_Type_UI8:
  case ComValue_Type_I8:
    value->value.u8 = block[s];
    return;
  case ComValue_Type_UI16:
  case ComValue_Type_I16:
    value->value.u16 = (uint16_t)_TimeSeries_LoadBE(block + s * 2, 2);
    return;
  case ComValue_Type_UI32:
  case ComValue_Type_I32:
    value->value.u32 = (uint32_t)_TimeSeries_LoadBE(block + s * 4, 4);
    return;
  case ComValue_Type_UI64:
  case ComValue_Type_I64:
    value->value.u64 = _TimeSeries_LoadBE(block + s * 8, 8);
    return;
  case ComValue_Type_BOOL:
    value->value.boolean = (block[0] >> s) & 1;
    return;
  // Leaves value as it was, so a type without a case here must not be let through by
  // _TimeSeries_HasFastDecode.
  default:
    return;
  }
}

static inline int _TimeSeries_HasFastDecode(uint8_t type)
{
  // Relies on the enum listing the fixed-width types between NONE and DOUBLE. A type added in that
  // range needs a case in _TimeSeries_DecodeFast, or the callback would receive the previous
  // slot's value.
  return type <= ComValue_Type_DOUBLE && type != ComValue_Type_NONE;
}

// Calls back for each stored slot whose time is at least from and below to, in rising order, and
// returns the number of calls. -3 for a failed read can follow calls already made. A callback
// result other than 0 ends the walk, and that value is counted.
int32_t TimeSeries_GetValues(TimeSeries* series, uint64_t from, uint64_t to, TimeSeries_ValueFn callback, void* user)
{
  if (series == nullptr || callback == nullptr)
    return -2;
  if (series->type >= ComValue_Type_Count)
    return -1;
  uint64_t end = _TimeSeries_ComputeEnd(series);
  if (from < series->start)
    from = series->start;
  if (to > end)
    to = end;
  if (from >= to)
    return 0;
  uint64_t interval = series->interval;
  // Rounded up without adding the interval first: a header's interval may be near the top of the
  // range, and the sum would wrap.
  auto slotsTo = [&](uint64_t time) {
    uint64_t span = time - series->start;
    return span / interval + (span % interval != 0 ? 1 : 0);
  };
  // With start 0 and interval 1000, from 1500 gives 2 and to 4000 gives 4, so the slots at 2000
  // and 3000 are read. A to of 4001 gives 5 and includes the slot at 4000.
  uint64_t kFirst = slotsTo(from);
  uint64_t kStop = slotsTo(to);
  if (kFirst >= kStop)
    return 0;
  uint8_t type = series->type;
  uint32_t bits = _TimeSeries_Bits(type);
  uint32_t size = bits + 2;
  // Whole blocks per read: 240 for FLOAT (8192 / 34) and 7 for STRING (8192 / 1026). The chunk
  // must stay at least as large as the largest block, or this would be 0 and the loop would read
  // nothing.
  uint32_t perChunk = s_RangeChunk / size;
  uint8_t chunk[s_RangeChunk];
  // One value serves all callbacks, so a callback that keeps it must copy it. The fast decoder
  // sets neither type nor size, which is why both are filled in here.
  ComValue value;
  ComValue_Clear(&value);
  value.type = type;
  value.size = type == ComValue_Type_BOOL ? 1 : (uint8_t)_TimeSeries_SlotBytes(type);
  int fast = _TimeSeries_HasFastDecode(type);
  int32_t count = 0;

  uint64_t block = kFirst / TIMESERIES_SLOTS_PER_BLOCK;
  uint64_t lastBlock = (kStop - 1) / TIMESERIES_SLOTS_PER_BLOCK;
  while (block <= lastBlock)
  {
    uint64_t blocks = lastBlock - block + 1 < perChunk ? lastBlock - block + 1 : perChunk;
    uint32_t offset = (uint32_t)(TIMESERIES_HEADER_SIZE + block * size);
    int32_t got = FileEEPROM_Read(&series->file, offset, chunk, (uint32_t)(blocks * size));
    if (got == -2)
      break;
    if (got < 0)
    {
      VLOG_DBG(s_Tag, "FileEEPROM_Read: %i", got);
      return -3;
    }
    uint64_t whole = (uint64_t)got / size;
    for (uint64_t i = 0; i < whole; i++, block++)
    {
      const uint8_t* image = chunk + i * size;
      uint32_t stored = image[bits];
      uint64_t k0 = block * TIMESERIES_SLOTS_PER_BLOCK;
      // The first block may begin before the range: kFirst 10 with k0 8 shifts by 2 and drops
      // slots 8 and 9.
      if (k0 < kFirst)
        stored &= 0xFFu << (kFirst - k0);
      // The last block may reach past it: kStop 13 with k0 8 gives the mask 31, which keeps slots
      // 8 to 12.
      if (k0 + TIMESERIES_SLOTS_PER_BLOCK > kStop)
        stored &= (1u << (kStop - k0)) - 1;
      while (stored != 0)
      {
        // The lowest set bit is the earliest slot; the next line clears it, so empty slots cost no
        // pass of the loop.
        uint32_t s = (uint32_t)__builtin_ctz(stored);
        stored &= stored - 1;
        if (fast)
          _TimeSeries_DecodeFast(type, image, s, &value);
        else if (_TimeSeries_Decode(type, image, s, &value) != 0)
          continue;
        count++;
        if (callback(series->start + (k0 + s) * interval, &value, user) != 0)
          return count;
      }
    }
    // Fewer whole blocks than asked for means the file ended, so another read would bring nothing.
    if (whole < blocks)
      break;
  }
  return count;
}

/* ------------------------------------------------------------- diagnostics */

static void _TimeSeries_SizeText(double bits, char* out, size_t size)
{
  static const char* const units[] = {"kB", "MB", "GB"};
  if (bits < 8)
  {
    snprintf(out, size, "%.2f bits", bits);
    return;
  }
  double bytes = bits / 8;
  if (bytes < 1024)
  {
    snprintf(out, size, "%.2f bytes", bytes);
    return;
  }
  uint32_t unit = 0;
  bytes /= 1024;
  // Stops at the last unit, so larger sizes stay in GB with a number above 1024.
  while (bytes >= 1024 && unit < 2)
  {
    bytes /= 1024;
    unit++;
  }
  snprintf(out, size, "%.2f %s", bytes, units[unit]);
}

void TimeSeries_Print(TimeSeries* series)
{
  if (series == nullptr)
    return;
  uint64_t end = TimeSeries_GetEndTime(series);
  // Each text has its own buffer, as the shared g_TimeBuffer would show the later time for both.
  char startText[32];
  char endText[32];
  ms_time_to_string(nullptr, series->start, 1, startText, sizeof startText);
  ms_time_to_string(nullptr, end, 1, endText, sizeof endText);
  int32_t bitSize = series->type < ComValue_Type_Count ? ComValue_Type_BitSize[series->type] : 0;
  VLOG_INF(s_Tag, "TimeSeries %s: version %u, start %s, end %s, interval %llu ms, type %s (%i bits), unit '%s', crc %u",
           series->id.text, (unsigned)series->version, startText, endText, (unsigned long long)series->interval,
           ComValue_Type_ToString(series->type), bitSize, series->unit, (unsigned)series->crc);
  if (series->interval == 0)
    return;
  static const struct
  {
    const char* name;
    double ms;
  } periods[] = {
    {"second", 1e3},          {"minute", 6e4},           {"hour", 3.6e6},           {"day", 8.64e7},
    {"week", 6.048e8},        {"month", 2.6784e9},       {"year", 3.1536e10},
  };
  for (const auto& period : periods)
  {
    char text[32];
    // A block of W + 2 bytes serves eight slots, which makes W + 2 bits per slot. FLOAT at
    // interval 1000 grows by 86400 * 34 bits a day, shown as 358.59 kB.
    _TimeSeries_SizeText(period.ms / (double)series->interval * (bitSize + 2), text, sizeof text);
    VLOG_INF(s_Tag, "Growth per %s: %s", period.name, text);
  }
  VLOG_INF(s_Tag, "File size: %llu bytes", (unsigned long long)_TimeSeries_FileSize(series));
}

// Resamples source into destination at a new interval, each new slot taking the latest source
// value at or before its time, so gaps are filled with the last known value. The destination must
// be a different series, because its file is emptied first. Slots that fail are logged and
// skipped, and the result is still 0.
int32_t TimeSeries_Export(TimeSeries* source, uint64_t from, uint64_t to, uint64_t interval, TimeSeries* destination)
{
  if (source == nullptr || destination == nullptr)
    return -1;
  uint64_t end = TimeSeries_GetEndTime(source);
  if (from < source->start)
    from = source->start;
  if (to > end)
    to = end;
  if (from >= to)
    return -1;
  // Also turns away interval 0, with which the loop below would never advance.
  int32_t rc = TimeSeries_Create(destination, from - from % source->interval, interval, source->type);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "TimeSeries_Create: %i", rc);
    return -2;
  }
  // After the create, which clears the unit.
  TimeSeries_SetUnit(destination, source->unit);
  // The destination's start is rounded down to its own interval and may lie before the source's:
  // source start 5000 with interval 60000 begins at 0. That slot finds no value and stays empty;
  // 60000 is the first one filled.
  for (uint64_t t = destination->start; t < to; t += interval)
  {
    uint64_t at = t;
    ComValue value;
    ComValue_Clear(&value);
    value.type = source->type;
    rc = TimeSeries_GetValue(source, &at, &value, 1);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "TimeSeries_Export: read at %llu: %i", (unsigned long long)t, rc);
      continue;
    }
    // The read moved at back to the source slot's time; the value belongs to the new slot at t.
    at = t;
    rc = TimeSeries_SetValue(destination, &at, &value, 1);
    if (rc < 0)
      VLOG_DBG(s_Tag, "TimeSeries_Export: store at %llu: %i", (unsigned long long)t, rc);
  }
  return 0;
}
