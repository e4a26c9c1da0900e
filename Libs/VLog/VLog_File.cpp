// Log file sink: "V_cur.log" under the data root, turned into "V_prev.log" at 1 MiB, so that about
// 2 MiB of log survive a reboot. Lines batch in RAM to spare the flash; ERR and FTL go out at once.
#include "Libs/VLog/VLog.h"

#include "Libs/Folder.h"
#include "Libs/SystemTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static const uint32_t s_VLog_File_RotateSize = 1048576;
static const uint32_t s_VLog_File_TruncateSize = 2097152;
static const uint64_t s_VLog_File_FlushAfterMS = 30000;

static char s_VLog_File_Buffer[8192];
static uint32_t s_VLog_File_Used = 0;
static uint64_t s_VLog_File_PendingSince = 0;
static FILE* s_VLog_File_Handle = nullptr;
static uint32_t s_VLog_File_Size = 0;
static uint32_t s_VLog_File_Dropped = 0;
static uint32_t s_VLog_File_DroppedReported = 0;
static char s_VLog_File_CurrentPath[1024];
static char s_VLog_File_PreviousPath[1024];
static uint8_t s_VLog_File_PathsResolved = 0;
static uint8_t s_VLog_File_InWrite = 0;
static char s_VLog_File_Line[1152];
static uint8_t s_VLog_File_Complained = 0;

static void VLog_Sink_File_Write(VLog_Sink* sink, const VLog_Record* record);
static void VLog_Sink_File_Flush(VLog_Sink* sink);

VLog_Sink g_VLog_Sink_File = {"file", 0, VLog_Sink_File_Write, VLog_Sink_File_Flush, nullptr};

static void _VLog_File_CopyPath(char* to, const char* name)
{
  const char* from = Folder_GetFullPath(name);
  if (from == nullptr)
    from = name;
  size_t length = strlen(from);
  if (length > 1023)
    length = 1023;
  memcpy(to, from, length);
  to[length] = '\0';
}

static void VLog_File_ResolvePaths(void)
{
  if (s_VLog_File_PathsResolved)
    return;
  _VLog_File_CopyPath(s_VLog_File_CurrentPath, "V_cur.log");
  _VLog_File_CopyPath(s_VLog_File_PreviousPath, "V_prev.log");
  s_VLog_File_PathsResolved = 1;
}

static void VLog_File_Rotate(void)
{
  if (s_VLog_File_Handle != nullptr)
  {
    fclose(s_VLog_File_Handle);
    s_VLog_File_Handle = nullptr;
  }
  if (rename(s_VLog_File_CurrentPath, s_VLog_File_PreviousPath) != 0)
  {
    remove(s_VLog_File_PreviousPath);
    if (rename(s_VLog_File_CurrentPath, s_VLog_File_PreviousPath) != 0)
    {
      // Keep the lines while there is room for them; past twice the normal size the flash matters more.
      if (s_VLog_File_Size < s_VLog_File_TruncateSize)
        return;
      FILE* truncated = fopen(s_VLog_File_CurrentPath, "w");
      if (truncated == nullptr)
        return;
      fclose(truncated);
      s_VLog_File_Dropped += s_VLog_File_Size;
    }
  }
  s_VLog_File_Size = 0;
}

// The file's own trouble (a full or read-only disk) cannot go into the file: it is said once on
// standard output, and again only after lines reached the file in between.
static void _VLog_File_Complain(int error)
{
  if (s_VLog_File_Complained)
    return;
  s_VLog_File_Complained = 1;
  fprintf(stdout, "VLog: dropping log lines, cannot write %s: %s\n", s_VLog_File_CurrentPath, strerror(error));
  fflush(stdout);
}

static uint32_t _VLog_File_EndPosition(FILE* file)
{
  if (fseek(file, 0, SEEK_END) != 0)
    return 0;
  long end = ftell(file);
  return end > 0 ? (uint32_t)end : 0;
}

static FILE* _VLog_File_Open(void)
{
  FILE* file = fopen(s_VLog_File_CurrentPath, "a");
  if (file != nullptr)
    s_VLog_File_Size = _VLog_File_EndPosition(file);
  else
    _VLog_File_Complain(errno);
  return file;
}

static void VLog_File_FlushBuffer(void)
{
  if (s_VLog_File_Used == 0)
    return;
  if (s_VLog_File_Handle == nullptr)
  {
    VLog_File_ResolvePaths();
    s_VLog_File_Handle = _VLog_File_Open();
    if (s_VLog_File_Handle == nullptr)
      return;
    if (s_VLog_File_Size >= s_VLog_File_RotateSize)
    {
      VLog_File_Rotate();
      s_VLog_File_Handle = _VLog_File_Open();
      if (s_VLog_File_Handle == nullptr)
        return;
    }
  }
  uint32_t noticeBytes = 0;
  uint32_t reportedBefore = s_VLog_File_DroppedReported;
  if (s_VLog_File_Dropped > s_VLog_File_DroppedReported)
  {
    char notice[96];
    int n = snprintf(notice, sizeof notice, "--- VLog: ~%u bytes of buffered log lines lost here ---\n",
                     (unsigned)(s_VLog_File_Dropped - s_VLog_File_DroppedReported));
    if (n > 0)
    {
      noticeBytes = n < (int)sizeof notice ? (uint32_t)n : (uint32_t)sizeof notice - 1;
      fwrite(notice, 1, noticeBytes, s_VLog_File_Handle);
    }
    s_VLog_File_DroppedReported = s_VLog_File_Dropped;
  }
  errno = 0;
  size_t written = fwrite(s_VLog_File_Buffer, 1, s_VLog_File_Used, s_VLog_File_Handle);
  int flushed = fflush(s_VLog_File_Handle);
  uint8_t ok = written == s_VLog_File_Used && flushed == 0;
  if (!ok)
  {
    _VLog_File_Complain(errno != 0 ? errno : EIO);
    // The notice went down with the lines, so the next successful write has to report them again.
    s_VLog_File_DroppedReported = reportedBefore;
    s_VLog_File_Dropped += s_VLog_File_Used;
    fclose(s_VLog_File_Handle);
    s_VLog_File_Handle = nullptr;
  }
  else
  {
    s_VLog_File_Size += noticeBytes + s_VLog_File_Used;
    s_VLog_File_Complained = 0;
  }
  s_VLog_File_Used = 0;
  s_VLog_File_PendingSince = 0;
  if (ok && s_VLog_File_Size >= s_VLog_File_RotateSize)
    VLog_File_Rotate();
}

static void VLog_Sink_File_Flush(VLog_Sink* sink)
{
  VLog_File_FlushBuffer();
}

static void VLog_Sink_File_Write(VLog_Sink* sink, const VLog_Record* record)
{
  // A line logged from inside this write (the file sink's own trouble) must not recurse into it.
  if (s_VLog_File_InWrite || record == nullptr)
    return;
  s_VLog_File_InWrite = 1;
  const char* text;
  uint32_t length;
  if (record->tag == nullptr && record->message != nullptr)
  {
    text = record->message;
    length = (uint32_t)strlen(record->message);
    if (record->messageLength != 0 && record->messageLength < length)
      length = record->messageLength;
  }
  else
  {
    int32_t formatted = VLog_FormatLine(record, s_VLog_File_Line, sizeof s_VLog_File_Line);
    text = s_VLog_File_Line;
    length = formatted > 0 ? (uint32_t)formatted : 0;
  }
  if (length == 0)
  {
    s_VLog_File_InWrite = 0;
    return;
  }
  if (length > sizeof s_VLog_File_Buffer - 1)
    length = sizeof s_VLog_File_Buffer - 1;
  if (s_VLog_File_Used + length + 1 > sizeof s_VLog_File_Buffer)
  {
    VLog_File_FlushBuffer();
    if (s_VLog_File_Used + length + 1 > sizeof s_VLog_File_Buffer)
    {
      s_VLog_File_Dropped += s_VLog_File_Used;
      s_VLog_File_Used = 0;
      s_VLog_File_PendingSince = 0;
    }
  }
  memcpy(s_VLog_File_Buffer + s_VLog_File_Used, text, length);
  s_VLog_File_Used += length;
  if (text[length - 1] != '\n')
    s_VLog_File_Buffer[s_VLog_File_Used++] = '\n';
  if (s_VLog_File_PendingSince == 0)
    s_VLog_File_PendingSince = record->monotonicMS != 0 ? record->monotonicMS : SystemMonotonicMS();

  if (record->level >= VLOG_LEVEL_ERR)
  {
    // Errors are what is read after a crash or a power cut: they must be on the flash already.
    VLog_File_FlushBuffer();
    if (s_VLog_File_Handle != nullptr)
      fsync(fileno(s_VLog_File_Handle));
  }
  else if (record->monotonicMS != 0 && record->monotonicMS >= s_VLog_File_PendingSince &&
           record->monotonicMS - s_VLog_File_PendingSince >= s_VLog_File_FlushAfterMS)
    VLog_File_FlushBuffer();
  s_VLog_File_InWrite = 0;
}

void VLog_Sink_File_Initialize(int32_t minimumLevel)
{
  g_VLog_Sink_File.minimumLevel = minimumLevel;
  // A second start (tests, a re-executed controller) begins on the file as it is now on disk.
  if (s_VLog_File_Handle != nullptr)
  {
    fclose(s_VLog_File_Handle);
    s_VLog_File_Handle = nullptr;
  }
  s_VLog_File_Size = 0;
  s_VLog_File_Used = 0;
  s_VLog_File_PendingSince = 0;
  s_VLog_File_Dropped = 0;
  s_VLog_File_DroppedReported = 0;
  s_VLog_File_Complained = 0;
  VLog_File_ResolvePaths();
  VLog_AddSink(&g_VLog_Sink_File);
}

void VLog_Sink_File_Work(uint64_t nowMonotonicMS)
{
  if (s_VLog_File_Used == 0 || s_VLog_File_PendingSince >= nowMonotonicMS ||
      nowMonotonicMS - s_VLog_File_PendingSince < s_VLog_File_FlushAfterMS)
    return;
  VLog_File_FlushBuffer();
  // The file could not be opened: try again in another 30 s rather than on every main-loop pass.
  if (s_VLog_File_Used != 0)
    s_VLog_File_PendingSince = nowMonotonicMS;
}

uint32_t VLog_Sink_File_DroppedCount(void)
{
  return s_VLog_File_Dropped;
}
