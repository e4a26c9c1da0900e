// First cut: the filter and the sink chain. The sinks arrive in VLog_Sinks.cpp.
#include "Libs/VLog/VLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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
  if (tag != nullptr)
    for (uint8_t i = 0; i < s_VLog_OverrideCount; i++)
      if (s_VLog_Overrides[i].tag == tag)
        return level >= s_VLog_Overrides[i].level ? 1 : 0;
  return level >= s_VLog_GlobalLevel ? 1 : 0;
}

void VLog_Write(int32_t level, const char* tag, const char* sourcePath, uint32_t line, const char* format, ...)
{
  if (!s_VLog_Initialized)
    return;
  VLog_Record record = {};
  record.level = level;
  record.tag = tag;
  record.sourcePath = sourcePath;
  record.line = (uint16_t)line;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(s_VLog_Message, sizeof s_VLog_Message, format, args);
  va_end(args);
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
