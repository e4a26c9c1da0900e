// RAM ring sink: the most recent 64 KiB of lines, kept from start until the process ends, so that
// a remote shell or a crash report can replay what happened just before.
#include "Libs/VLog/VLog.h"

#include <cstring>

// Frames: level byte, line length (u16, low byte first), the line without NUL or line end. Positions
// are 16-bit so that they wrap with the ring by themselves; a frame may wrap round the end.
static uint8_t s_VLog_Ring[65536];
static uint16_t s_VLog_Ring_Head = 0;
static uint16_t s_VLog_Ring_Tail = 0;
static uint32_t s_VLog_Ring_Used = 0;
static uint32_t s_VLog_Ring_Count = 0;
static uint32_t s_VLog_Ring_Dropped = 0;
static char s_VLog_Ring_Line[1152];
static char s_VLog_Ring_DumpLine[1152];

static void VLog_Sink_RamRing_Write(VLog_Sink* sink, const VLog_Record* record);

VLog_Sink g_VLog_Sink_RamRing = {"ramring", 0, VLog_Sink_RamRing_Write, nullptr, nullptr};

static void VLog_RamRing_PushBytes(const void* bytes, uint32_t count)
{
  const uint8_t* from = (const uint8_t*)bytes;
  uint32_t first = 65536u - s_VLog_Ring_Head;
  if (first > count)
    first = count;
  memcpy(s_VLog_Ring + s_VLog_Ring_Head, from, first);
  memcpy(s_VLog_Ring, from + first, count - first);
  s_VLog_Ring_Head = (uint16_t)(s_VLog_Ring_Head + count);
  s_VLog_Ring_Used += count;
}

static void _VLog_RamRing_CopyOut(uint16_t position, char* to, uint32_t count)
{
  uint32_t first = 65536u - position;
  if (first > count)
    first = count;
  memcpy(to, s_VLog_Ring + position, first);
  memcpy(to + first, s_VLog_Ring, count - first);
}

static uint32_t _VLog_RamRing_LengthAt(uint16_t position)
{
  return (uint32_t)s_VLog_Ring[(uint16_t)(position + 1)] | (uint32_t)s_VLog_Ring[(uint16_t)(position + 2)] << 8;
}

static void VLog_Sink_RamRing_Write(VLog_Sink* sink, const VLog_Record* record)
{
  int32_t formatted = VLog_FormatLine(record, s_VLog_Ring_Line, sizeof s_VLog_Ring_Line);
  if (formatted <= 0)
    return;
  uint32_t length = (uint32_t)formatted;
  if (length > 65536u - 3u)
  {
    s_VLog_Ring_Dropped++;
    return;
  }
  while (s_VLog_Ring_Used + length + 3u > 65536u)
  {
    if (s_VLog_Ring_Count == 0 || s_VLog_Ring_Used < 3)
    {
      s_VLog_Ring_Head = s_VLog_Ring_Tail = 0;
      s_VLog_Ring_Used = s_VLog_Ring_Count = 0;
      break;
    }
    uint32_t frame = _VLog_RamRing_LengthAt(s_VLog_Ring_Tail) + 3u;
    if (frame > s_VLog_Ring_Used)
      frame = s_VLog_Ring_Used;
    s_VLog_Ring_Tail = (uint16_t)(s_VLog_Ring_Tail + frame);
    s_VLog_Ring_Used -= frame;
    s_VLog_Ring_Count--;
    s_VLog_Ring_Dropped++;
  }
  uint8_t header[3] = {(uint8_t)record->level, (uint8_t)(length & 0xFFu), (uint8_t)(length >> 8)};
  VLog_RamRing_PushBytes(header, sizeof header);
  VLog_RamRing_PushBytes(s_VLog_Ring_Line, length);
  s_VLog_Ring_Count++;
}

void VLog_Sink_RamRing_Initialize(int32_t minimumLevel)
{
  g_VLog_Sink_RamRing.minimumLevel = minimumLevel;
  s_VLog_Ring_Head = s_VLog_Ring_Tail = 0;
  s_VLog_Ring_Used = s_VLog_Ring_Count = s_VLog_Ring_Dropped = 0;
  VLog_AddSink(&g_VLog_Sink_RamRing);
}

uint32_t VLog_Sink_RamRing_Count(void) { return s_VLog_Ring_Count; }
uint32_t VLog_Sink_RamRing_DroppedCount(void) { return s_VLog_Ring_Dropped; }

void VLog_Sink_RamRing_Dump(VLog_Sink* target, int32_t minimumLevel)
{
  if (target == nullptr || target->write == nullptr)
    return;
  uint16_t position = s_VLog_Ring_Tail;
  uint32_t remaining = s_VLog_Ring_Used;
  while (remaining > 2)
  {
    uint32_t length = _VLog_RamRing_LengthAt(position);
    if (length + 3u > remaining)
      break;
    int32_t level = s_VLog_Ring[position];
    uint32_t copied = length < sizeof s_VLog_Ring_DumpLine - 1 ? length : (uint32_t)sizeof s_VLog_Ring_DumpLine - 1;
    _VLog_RamRing_CopyOut((uint16_t)(position + 3), s_VLog_Ring_DumpLine, copied);
    s_VLog_Ring_DumpLine[copied] = '\0';
    if (level >= minimumLevel)
    {
      VLog_Record raw = {0, 0, level, nullptr, nullptr, 0, s_VLog_Ring_DumpLine, (uint16_t)copied};
      target->write(target, &raw);
    }
    position = (uint16_t)(position + length + 3u);
    remaining -= length + 3u;
  }
}
