// The filter, the sink chain and the line format. The sinks live in VLog_Stdout.cpp,
// VLog_RamRing.cpp and VLog_File.cpp.
#include "Libs/VLog/VLog.h"

#include "Libs/SystemTime.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

static uint8_t s_VLog_Initialized = 0;
static int32_t s_VLog_GlobalLevel = 0;
static VLog_Sink* s_VLog_Head = nullptr;
static char s_VLog_Message[1024];

struct _VLog_TagOverride
{
  const char* tag;
  int32_t level;
};
static _VLog_TagOverride s_VLog_Overrides[32];
static uint8_t s_VLog_OverrideCount = 0;

// The cloud log stream's record; its session module fills in the write operation when it starts.
VLog_Sink g_VLog_Sink_WCom = {"wcom", 0, nullptr, nullptr, nullptr};

static const char* const s_VLog_LevelNames[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL"};

int32_t VLog_Initialize(void)
{
  if (s_VLog_Initialized)
    return 1;
  s_VLog_Initialized = 1;
  s_VLog_Head = nullptr;
  s_VLog_GlobalLevel = 0;
  s_VLog_OverrideCount = 0;
  return 0;
}

void VLog_AddSink(VLog_Sink* sink)
{
  if (sink == nullptr)
    return;
  VLog_Sink** place = &s_VLog_Head;
  while (*place != nullptr)
  {
    if (*place == sink)
      return;
    place = &(*place)->next;
  }
  sink->next = nullptr;
  *place = sink;
}

void VLog_FlushAll(void)
{
  for (VLog_Sink* s = s_VLog_Head; s != nullptr; s = s->next)
    if (s->flush != nullptr)
      s->flush(s);
}

void VLog_Shutdown(void)
{
  VLog_FlushAll();
  VLog_Sink* s = s_VLog_Head;
  while (s != nullptr)
  {
    VLog_Sink* next = s->next;
    s->next = nullptr;
    s = next;
  }
  s_VLog_Head = nullptr;
  s_VLog_OverrideCount = 0;
  s_VLog_Initialized = 0;
}

void VLog_SetGlobalLevel(int32_t level) { s_VLog_GlobalLevel = level; }
int32_t VLog_GetGlobalLevel(void) { return s_VLog_GlobalLevel; }

void VLog_SetTagLevel(const char* tag, int32_t level)
{
  if (tag == nullptr)
    return;
  // Equal text also matches here, so that setting a module's level again, even through a copy of its
  // tag, replaces its entry instead of filling the table.
  for (uint8_t i = 0; i < s_VLog_OverrideCount; i++)
  {
    if (s_VLog_Overrides[i].tag == tag || strcmp(s_VLog_Overrides[i].tag, tag) == 0)
    {
      s_VLog_Overrides[i].tag = tag;
      s_VLog_Overrides[i].level = level;
      return;
    }
  }
  if (s_VLog_OverrideCount >= 32)
    return;
  s_VLog_Overrides[s_VLog_OverrideCount].tag = tag;
  s_VLog_Overrides[s_VLog_OverrideCount].level = level;
  s_VLog_OverrideCount++;
}

int VLog_ShouldLog(int32_t level, const char* tag)
{
  // Identity, not text: this runs before every log call, filtered out or not.
  if (tag != nullptr)
    for (uint8_t i = 0; i < s_VLog_OverrideCount; i++)
      if (s_VLog_Overrides[i].tag == tag)
        return level >= s_VLog_Overrides[i].level ? 1 : 0;
  return level >= s_VLog_GlobalLevel ? 1 : 0;
}

// The build names sources relative to the tree; a compiler cache with a base directory hands the
// compiler paths relative to the build folder instead ("../../Libs/..."), which lose their climb here.
static const char* _VLog_TreePath(const char* path)
{
  if (path == nullptr)
    return nullptr;
  for (;;)
  {
    if (strncmp(path, "../", 3) == 0)
      path += 3;
    else if (strncmp(path, "./", 2) == 0)
      path += 2;
    else
      return path;
  }
}

void VLog_Write(int32_t level, const char* tag, const char* sourcePath, uint32_t line, const char* format, ...)
{
  if (!s_VLog_Initialized)
    return;
  VLog_Record record = {};
  record.monotonicMS = SystemMonotonicMS();
  record.wallMS = SystemTimeMS();
  record.level = level;
  record.tag = tag;
  record.sourcePath = _VLog_TreePath(sourcePath);
  record.line = (uint16_t)line;
  int n = -1;
  if (format != nullptr)
  {
    va_list args;
    va_start(args, format);
    n = vsnprintf(s_VLog_Message, sizeof s_VLog_Message, format, args);
    va_end(args);
  }
  if (n < 0)
    n = 0;
  if (n > 1023)
    n = 1023;
  s_VLog_Message[n] = '\0';
  record.message = s_VLog_Message;
  record.messageLength = (uint16_t)n;
  for (VLog_Sink* s = s_VLog_Head; s != nullptr; s = s->next)
    if (s->minimumLevel <= level && s->write != nullptr)
      s->write(s, &record);
}

const char* VLog_LevelName(int32_t level)
{
  return level >= 0 && level <= 5 ? s_VLog_LevelNames[level] : "???";
}

// Appends into a buffer of fixed size, cutting at size - 1 the way snprintf does.
struct _VLog_Out
{
  char* text;
  uint32_t size;
  uint32_t length;
};

static void _VLog_Put(_VLog_Out* out, const char* bytes, size_t count)
{
  uint32_t room = out->size - 1 - out->length;
  if (count > room)
    count = room;
  memcpy(out->text + out->length, bytes, count);
  out->length += (uint32_t)count;
}

static void _VLog_PutText(_VLog_Out* out, const char* text)
{
  _VLog_Put(out, text, strlen(text));
}

// Lines come in bursts within the same second: the date part is worked out once per second.
static uint64_t s_VLog_DateSecond = std::numeric_limits<uint64_t>::max();
static char s_VLog_DateText[48];
static int32_t s_VLog_DateLength = -1;

static int32_t _VLog_DatePrefix(uint64_t seconds)
{
  if (seconds == s_VLog_DateSecond)
    return s_VLog_DateLength;
  s_VLog_DateSecond = seconds;
  s_VLog_DateLength = -1;
  time_t t = (time_t)seconds;
  struct tm broken = {};
  if ((uint64_t)t != seconds || t < 0 || gmtime_r(&t, &broken) == nullptr)
    return -1;
  int n = snprintf(s_VLog_DateText, sizeof s_VLog_DateText, "{%04d-%02d-%02d %02d:%02d:%02d.", broken.tm_year + 1900,
                   broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
  if (n < 0 || n >= (int)sizeof s_VLog_DateText)
    return -1;
  s_VLog_DateLength = n;
  return n;
}

int32_t VLog_FormatLine(const VLog_Record* record, char* buffer, uint32_t size)
{
  if (buffer == nullptr || size == 0)
    return 0;
  buffer[0] = '\0';
  if (record == nullptr)
    return 0;
  const char* levelName = VLog_LevelName(record->level);
  const char* tag = record->tag != nullptr ? record->tag : "-";
  const char* message = record->message != nullptr ? record->message : "";
  _VLog_Out out = {buffer, size, 0};

  int32_t dateLength = _VLog_DatePrefix(record->wallMS / 1000u);
  if (dateLength >= 0)
  {
    uint32_t ms = (uint32_t)(record->wallMS % 1000u);
    char msText[3] = {(char)('0' + ms / 100u), (char)('0' + ms / 10u % 10u), (char)('0' + ms % 10u)};
    _VLog_Put(&out, s_VLog_DateText, (size_t)dateLength);
    _VLog_Put(&out, msText, sizeof msText);
    _VLog_Put(&out, "}{", 2);
    _VLog_PutText(&out, levelName);
    _VLog_Put(&out, "}{", 2);
    _VLog_PutText(&out, tag);
    _VLog_Put(&out, "} ", 2);
  }
  else
  {
    _VLog_Put(&out, "[", 1);
    _VLog_PutText(&out, levelName);
    _VLog_Put(&out, "][", 2);
    _VLog_PutText(&out, tag);
    _VLog_Put(&out, "] ", 2);
  }
  _VLog_PutText(&out, message);

  if (record->level >= VLOG_LEVEL_WRN && record->sourcePath != nullptr && size - out.length >= 2)
  {
    char lineText[8];
    int n = snprintf(lineText, sizeof lineText, "%u", (unsigned)record->line);
    _VLog_Put(&out, " (", 2);
    _VLog_PutText(&out, record->sourcePath);
    _VLog_Put(&out, ":", 1);
    _VLog_Put(&out, lineText, n > 0 ? (size_t)n : 0);
    _VLog_Put(&out, ")", 1);
  }
  buffer[out.length] = '\0';
  return (int32_t)out.length;
}
