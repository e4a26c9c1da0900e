// Standard-output sink: what a person sees on the console or the supervisor captures.
#include "Libs/VLog/VLog.h"

#include <cstdio>
#include <cstring>

static char s_VLog_Stdout_Line[1152];

static void VLog_Sink_Stdout_Write(VLog_Sink* sink, const VLog_Record* record);

VLog_Sink g_VLog_Sink_Stdout = {"stdout", 0, VLog_Sink_Stdout_Write, nullptr, nullptr};

// Serial consoles and the terminal programs used on them want CR LF; a text that already ends
// with it (a replayed raw line) gets no second one.
static void VLog_Sink_Stdout_EmitRaw(const char* text, size_t length)
{
  fwrite(text, 1, length, stdout);
  if (length < 2 || text[length - 2] != '\r' || text[length - 1] != '\n')
    fwrite("\r\n", 1, 2, stdout);
}

static void VLog_Sink_Stdout_Write(VLog_Sink* sink, const VLog_Record* record)
{
  if (record == nullptr)
    return;
  if (record->tag == nullptr && record->message != nullptr)
  {
    size_t length = strlen(record->message);
    if (record->messageLength != 0 && record->messageLength < length)
      length = record->messageLength;
    VLog_Sink_Stdout_EmitRaw(record->message, length);
    return;
  }
  int32_t length = VLog_FormatLine(record, s_VLog_Stdout_Line, sizeof s_VLog_Stdout_Line);
  VLog_Sink_Stdout_EmitRaw(s_VLog_Stdout_Line, (size_t)length);
}

void VLog_Sink_Stdout_Initialize(int32_t minimumLevel)
{
  g_VLog_Sink_Stdout.minimumLevel = minimumLevel;
  VLog_AddSink(&g_VLog_Sink_Stdout);
}
