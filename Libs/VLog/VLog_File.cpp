// Log file sink: "V_cur.log" under the data root, turned into "V_prev.log" at 1 MiB, so that about
// 2 MiB of log survive a reboot. Lines batch in RAM to spare the flash; ERR and FTL go out at once.
// A line that keeps coming from the same place (a peer sending garbage can make one a thousand times
// a second) would rotate both files away within seconds: such a run is kept as its first lines and
// a count, as system loggers do. Standard output and the RAM ring still get every line.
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

// Repeats: a line from the same call site (same level and tag) as the one before it, within
// s_VLog_File_RepeatGapMS of it, continues a run. A run's first s_VLog_File_RepeatBurst lines that
// differ from their predecessor are written (a loop over a few items stays readable); later ones, and
// any line equal to the one before, are only counted. The count is written as one line when the run
// ends, every s_VLog_File_RepeatReportMS while it lasts, and at a flush of all sinks.
static const uint64_t s_VLog_File_RepeatGapMS = 10000;
static const uint64_t s_VLog_File_RepeatReportMS = 30000;
static const uint32_t s_VLog_File_RepeatBurst = 10;

struct VLog_File_Run
{
  uint8_t active;
  int32_t level;
  char tag[64];
  const char* sourcePath; // callers pass __FILE__: compared as the pointer only
  uint16_t line;
  char message[1024];
  uint16_t messageLength;
  uint64_t lastMS;     // monotonic, of the run's latest line
  uint64_t lastWallMS; // wall clock of the same
  uint32_t written;    // lines of the run that reached the buffer
  uint32_t repeats;    // counted since the last count line
  uint64_t repeatsSinceMS;
};
static VLog_File_Run s_VLog_File_Run;
static char s_VLog_File_RepeatLine[1152];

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

// Steps 3 to 6 of a write: the text into the buffer, and out to the file when due.
static void _VLog_File_Append(const char* text, uint32_t length, int32_t level, uint64_t monotonicMS)
{
  if (length == 0)
    return;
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
    s_VLog_File_PendingSince = monotonicMS != 0 ? monotonicMS : SystemMonotonicMS();

  if (level >= VLOG_LEVEL_ERR)
  {
    // Errors are what is read after a crash or a power cut: they must be on the flash already.
    VLog_File_FlushBuffer();
    if (s_VLog_File_Handle != nullptr)
      fsync(fileno(s_VLog_File_Handle));
  }
  else if (monotonicMS != 0 && monotonicMS >= s_VLog_File_PendingSince &&
           monotonicMS - s_VLog_File_PendingSince >= s_VLog_File_FlushAfterMS)
    VLog_File_FlushBuffer();
}

// The run's count as a line of its level and tag, stamped with the time of its latest line.
static void _VLog_File_WriteRepeats(void)
{
  VLog_File_Run* run = &s_VLog_File_Run;
  if (!run->active || run->repeats == 0)
    return;
  char message[48];
  int n = snprintf(message, sizeof message, "... repeated %u times", (unsigned)run->repeats);
  run->repeats = 0;
  if (n <= 0)
    return;
  VLog_Record record = {run->lastMS, run->lastWallMS, run->level, run->tag, nullptr, 0, message, (uint16_t)n};
  int32_t formatted = VLog_FormatLine(&record, s_VLog_File_RepeatLine, sizeof s_VLog_File_RepeatLine);
  _VLog_File_Append(s_VLog_File_RepeatLine, formatted > 0 ? (uint32_t)formatted : 0, run->level, run->lastMS);
}

static bool _VLog_File_SameSite(const VLog_File_Run* run, const VLog_Record* record)
{
  return run->active && run->level == record->level && run->sourcePath == record->sourcePath &&
         run->line == record->line && strncmp(run->tag, record->tag, sizeof run->tag - 1) == 0;
}

// Whether the record is only counted; keeps the run up to date either way.
static bool _VLog_File_Collapse(const VLog_Record* record, uint64_t nowMS)
{
  VLog_File_Run* run = &s_VLog_File_Run;
  const char* message = record->message != nullptr ? record->message : "";
  uint16_t length = record->message != nullptr ? record->messageLength : 0;
  bool continues =
    _VLog_File_SameSite(run, record) && nowMS >= run->lastMS && nowMS - run->lastMS < s_VLog_File_RepeatGapMS;
  if (!continues)
  {
    _VLog_File_WriteRepeats();
    run->active = 1;
    run->level = record->level;
    snprintf(run->tag, sizeof run->tag, "%s", record->tag);
    run->sourcePath = record->sourcePath;
    run->line = record->line;
    run->written = 0;
  }
  bool same = continues && length == run->messageLength && memcmp(message, run->message, length) == 0;
  if (continues && (same || run->written >= s_VLog_File_RepeatBurst))
  {
    if (run->repeats == 0)
      run->repeatsSinceMS = nowMS;
    run->repeats++;
    run->lastMS = nowMS;
    run->lastWallMS = record->wallMS;
    if (nowMS - run->repeatsSinceMS >= s_VLog_File_RepeatReportMS)
      _VLog_File_WriteRepeats();
    return true;
  }
  // The count belongs before a line of the run that is written in full.
  _VLog_File_WriteRepeats();
  run->lastMS = nowMS;
  run->lastWallMS = record->wallMS;
  memcpy(run->message, message, length);
  run->messageLength = length;
  run->written++;
  return false;
}

static void VLog_Sink_File_Flush(VLog_Sink* sink)
{
  _VLog_File_WriteRepeats();
  VLog_File_FlushBuffer();
}

static void VLog_Sink_File_Write(VLog_Sink* sink, const VLog_Record* record)
{
  // A line logged from inside this write (the file sink's own trouble) must not recurse into it.
  if (s_VLog_File_InWrite || record == nullptr)
    return;
  s_VLog_File_InWrite = 1;
  const char* text = nullptr;
  uint32_t length = 0;
  if (record->tag == nullptr && record->message != nullptr)
  {
    // A finished line from elsewhere (a replay of the RAM ring) is taken as it is.
    text = record->message;
    length = (uint32_t)strlen(record->message);
    if (record->messageLength != 0 && record->messageLength < length)
      length = record->messageLength;
  }
  else if (!_VLog_File_Collapse(record, record->monotonicMS != 0 ? record->monotonicMS : SystemMonotonicMS()))
  {
    int32_t formatted = VLog_FormatLine(record, s_VLog_File_Line, sizeof s_VLog_File_Line);
    text = s_VLog_File_Line;
    length = formatted > 0 ? (uint32_t)formatted : 0;
  }
  _VLog_File_Append(text, length, record->level, record->monotonicMS);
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
  memset(&s_VLog_File_Run, 0, sizeof s_VLog_File_Run);
  s_VLog_File_Complained = 0;
  VLog_File_ResolvePaths();
  VLog_AddSink(&g_VLog_Sink_File);
}

void VLog_Sink_File_Work(uint64_t nowMonotonicMS)
{
  // A run that has ended, or lasted another report interval, gets its count now.
  VLog_File_Run* run = &s_VLog_File_Run;
  if (run->repeats != 0 && nowMonotonicMS >= run->lastMS &&
      (nowMonotonicMS - run->repeatsSinceMS >= s_VLog_File_RepeatReportMS ||
       nowMonotonicMS - run->lastMS >= s_VLog_File_RepeatGapMS))
    _VLog_File_WriteRepeats();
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
