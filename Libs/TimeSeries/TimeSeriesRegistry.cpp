/*
 * Maps each uuid to one open series and counts its users. Acquire finds or opens the entry and
 * takes a writer or reader reference; Release gives it back and closes the series with the last
 * one. The entries hang on one global list, which the signal handler also walks to sync the files
 * before the process ends. Code that links or unlinks an entry therefore holds the flush signals
 * back meanwhile, and an entry is freed only once the handler can no longer reach it.
 */
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

static const char s_Tag[] = "TimeSeriesRegistry";

LinkedList* g_TimeSeriesRegistry = nullptr;

static const int s_FlushSignals[] = {SIGINT, SIGTERM, SIGHUP};
static const uint32_t s_FlushSignalCount = sizeof s_FlushSignals / sizeof s_FlushSignals[0];
// Which of them carry our handler: only those found at their default action are taken over, and
// only those are given back.
static uint8_t s_Installed[s_FlushSignalCount];

/* ------------------------------------------------------------ signal flush */

static void _TimeSeriesRegistry_OnSignal(int signalNumber)
{
  // Only the sync here: every series write has already left the stdio buffer (each write is
  // flushed), and fdatasync is safe in a handler where fflush is not.
  LinkedList* list = g_TimeSeriesRegistry;
  // The list is null while TimeSeriesRegistry_Dispose takes the entries apart. A signal then syncs
  // nothing and goes straight on to its default action.
  if (list != nullptr)
    for (LinkedListNode* node = list->first; node != nullptr; node = node->next)
    {
      const TimeSeriesRegistry_Entry* entry = (const TimeSeriesRegistry_Entry*)node->value;
      if (entry != nullptr && entry->fd >= 0)
        g_FileEEPROM_Sync(entry->fd);
    }
  // The signal stays blocked until this handler returns, so the raised one then ends the process
  // by its default action, as it would have without the handler.
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
  raise(signalNumber);
}

// The list is walked by the handler: its links change only while the flush signals wait.
static void _TimeSeriesRegistry_BlockSignals(sigset_t* previous)
{
  sigset_t set;
  sigemptyset(&set);
  for (uint32_t i = 0; i < s_FlushSignalCount; i++)
    sigaddset(&set, s_FlushSignals[i]);
  sigprocmask(SIG_BLOCK, &set, previous);
}

// Puts back the whole saved mask instead of unblocking the flush signals, so one that the caller
// had already blocked stays blocked. A signal that arrived meanwhile is delivered now, when the
// list is whole again.
static void _TimeSeriesRegistry_RestoreSignals(const sigset_t* previous)
{
  sigprocmask(SIG_SETMASK, previous, nullptr);
}

static void _TimeSeriesRegistry_InstallHandlers(void)
{
  for (uint32_t i = 0; i < s_FlushSignalCount; i++)
  {
    struct sigaction current;
    if (sigaction(s_FlushSignals[i], nullptr, &current) != 0)
      continue;
    // With SA_SIGINFO the handler is held in sa_sigaction, so sa_handler says nothing about it. An
    // ignored signal is left alone as well: under nohup, SIGHUP must stay ignored.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)
      continue;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = _TimeSeriesRegistry_OnSignal;
    sigemptyset(&action.sa_mask);
    // All the flush signals wait while the handler runs, so a SIGTERM cannot break into the sync
    // that a SIGINT has started.
    for (uint32_t j = 0; j < s_FlushSignalCount; j++)
      sigaddset(&action.sa_mask, s_FlushSignals[j]);
    action.sa_flags = SA_RESTART;
    s_Installed[i] = sigaction(s_FlushSignals[i], &action, nullptr) == 0;
  }
}

static void _TimeSeriesRegistry_RemoveHandlers(void)
{
  for (uint32_t i = 0; i < s_FlushSignalCount; i++)
  {
    if (!s_Installed[i])
      continue;
    // Cleared before the check below, so a handler that other code has put in since is forgotten
    // here and left in place.
    s_Installed[i] = 0;
    struct sigaction current;
    if (sigaction(s_FlushSignals[i], nullptr, &current) != 0 || current.sa_handler != _TimeSeriesRegistry_OnSignal)
      continue; // someone else's since
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(s_FlushSignals[i], &action, nullptr);
  }
}

/* ------------------------------------------------------------------ entries */

// Keys are lower-case uuid texts: a caller's other spelling of the same uuid must find the same
// entry, or one file would get two writers.
static void _TimeSeriesRegistry_Key(const char* uuidText, char key[37])
{
  uuid id;
  if (uuid_Parse(&id, uuidText) == 0)
    memcpy(key, id.text, 37);
  else
  {
    strncpy(key, uuidText, 36);
    key[36] = '\0';
  }
}

// Expects a key made by _TimeSeriesRegistry_Key, since strcmp tells upper from lower case.
static TimeSeriesRegistry_Entry* _TimeSeriesRegistry_FindEntry(const char* key)
{
  if (g_TimeSeriesRegistry == nullptr)
    return nullptr;
  for (LinkedListNode* node = g_TimeSeriesRegistry->first; node != nullptr; node = node->next)
  {
    TimeSeriesRegistry_Entry* entry = (TimeSeriesRegistry_Entry*)node->value;
    if (strcmp(entry->id.text, key) == 0)
      return entry;
  }
  return nullptr;
}

// The entry must be off the list, or never have been on it, because the signal handler reads the
// entries it finds there.
static void _TimeSeriesRegistry_FreeEntry(TimeSeriesRegistry_Entry* entry)
{
  TimeSeries_DisposePtr(&entry->series);
  WAllocator_Free(entry);
}

/* ------------------------------------------------------------ construction */

int32_t TimeSeriesRegistry_Initialize(void)
{
  if (g_TimeSeriesRegistry != nullptr)
    return 1;
  LinkedList* list = (LinkedList*)WAllocator_Alloc(sizeof(LinkedList));
  if (list == nullptr)
    return -1;
  LinkedList_Initialize(list);
  // Published only once the list is ready, and before the handlers go in, so the handler never
  // meets a half-made list.
  g_TimeSeriesRegistry = list;
  _TimeSeriesRegistry_InstallHandlers();
  VLOG_INF(s_Tag, "TimeSeriesRegistry: Initialized");
  return 0;
}

void TimeSeriesRegistry_Dispose(void)
{
  if (g_TimeSeriesRegistry == nullptr)
    return;
  sigset_t previous;
  _TimeSeriesRegistry_BlockSignals(&previous);
  LinkedList* list = g_TimeSeriesRegistry;
  // With the pointer cleared the handler finds no list, so the entries can be removed and closed
  // below without blocking signals again.
  g_TimeSeriesRegistry = nullptr;
  _TimeSeriesRegistry_RestoreSignals(&previous);
  while (list->first != nullptr)
  {
    TimeSeriesRegistry_Entry* entry = (TimeSeriesRegistry_Entry*)LinkedList_RemoveFirst(list);
    // An entry left here was acquired and not released. Its series is closed all the same, so a
    // pointer still held by that user is no longer valid.
    VLOG_WRN(s_Tag, "Dangling entry for %s at shutdown (writer=%i, readers=%i)", entry->id.text, (int)entry->writer,
             (int)entry->readerCount);
    _TimeSeriesRegistry_FreeEntry(entry);
  }
  LinkedList_Dispose(list);
  WAllocator_Free(list);
  _TimeSeriesRegistry_RemoveHandlers();
  VLOG_INF(s_Tag, "TimeSeriesRegistry: Disposed");
}

/* --------------------------------------------------------- acquire/release */

int32_t TimeSeriesRegistry_Acquire(const char* uuidText, uint8_t mode, TimeSeries** series)
{
  if (uuidText == nullptr || series == nullptr)
    return -3;
  // The registry is made on first use. Only a negative result stops here, as 1 means that it
  // exists.
  if (g_TimeSeriesRegistry == nullptr && TimeSeriesRegistry_Initialize() < 0)
    return -2;
  char key[37];
  _TimeSeriesRegistry_Key(uuidText, key);
  TimeSeriesRegistry_Entry* entry = _TimeSeriesRegistry_FindEntry(key);
  if (entry != nullptr)
  {
    // Any mode other than 1 counts as a reader. After a reader, a writer and another reader there
    // is one entry with writer 1 and readerCount 2; a second writer gets -1 and changes nothing.
    if (mode == 1)
    {
      if (entry->writer)
      {
        VLOG_DBG(s_Tag, "TimeSeriesRegistry: Writer already exists for %s", key);
        return -1;
      }
      entry->writer = 1;
    }
    else
      entry->readerCount++;
    *series = entry->series;
    return 0;
  }

  TimeSeries* opened = nullptr;
  // Opened by the key and not by the caller's spelling, so that both name the same file. A
  // positive result is no failure and is handed on at the end.
  int32_t rc = TimeSeries_InitializePtr(key, &opened);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "TimeSeriesRegistry: Failed to open TimeSeries %s: %i", key, rc);
    return -2;
  }
  entry = (TimeSeriesRegistry_Entry*)WAllocator_Calloc(sizeof(TimeSeriesRegistry_Entry));
  if (entry == nullptr)
  {
    TimeSeries_DisposePtr(&opened);
    return -2;
  }
  entry->series = opened;
  uuid_Copy(&entry->id, &opened->id);
  entry->writer = mode == 1;
  entry->readerCount = mode == 1 ? 0 : 1;
  // Taken here because the handler should need no more than a number; -1 makes it skip the entry.
  entry->fd = opened->file.file != nullptr ? fileno(opened->file.file) : -1;
  sigset_t previous;
  _TimeSeriesRegistry_BlockSignals(&previous);
  int32_t added = LinkedList_AddLast(g_TimeSeriesRegistry, entry);
  _TimeSeriesRegistry_RestoreSignals(&previous);
  if (added != 0)
  {
    // The entry never got onto the list, so nothing else knows of it and the series just opened is
    // closed with it.
    _TimeSeriesRegistry_FreeEntry(entry);
    return -2;
  }
  *series = opened;
  // Only the caller that opened the file can get 1 for a new one. Later callers find the entry and
  // get 0, even if the series has not been set up yet.
  return rc;
}

int32_t TimeSeriesRegistry_Release(const char* uuidText, uint8_t mode)
{
  char key[37] = "";
  if (uuidText != nullptr)
    _TimeSeriesRegistry_Key(uuidText, key);
  TimeSeriesRegistry_Entry* entry = uuidText != nullptr ? _TimeSeriesRegistry_FindEntry(key) : nullptr;
  if (entry == nullptr)
  {
    VLOG_ERR(s_Tag, "TimeSeriesRegistry: Release for unknown UUID %s", uuidText != nullptr ? uuidText : "(null)");
    return -1;
  }
  if (mode == 1)
  {
    // A release must name the mode of its acquire. One that does not match is refused and leaves
    // the entry's counts as they were.
    if (!entry->writer)
    {
      VLOG_DBG(s_Tag, "TimeSeriesRegistry: Release writer but no writer exists for %s", key);
      return -2;
    }
    entry->writer = 0;
  }
  else
  {
    if (entry->readerCount <= 0)
    {
      VLOG_DBG(s_Tag, "TimeSeriesRegistry: Release reader but readerCount is 0 for %s", key);
      return -3;
    }
    entry->readerCount--;
  }
  // With writer 1 and readerCount 2, releasing the writer and then one reader leaves 0 and 1, and
  // the series stays open. The last reader brings both to 0 and falls through to the close.
  if (entry->writer || entry->readerCount > 0)
    return 0;
  VLOG_INF(s_Tag, "TimeSeriesRegistry: Closing TimeSeries %s (no references)", key);
  sigset_t previous;
  _TimeSeriesRegistry_BlockSignals(&previous);
  // Unlinked first, with signals held back, and freed afterwards: in the other order the handler
  // could walk into freed memory.
  LinkedList_Remove(g_TimeSeriesRegistry, entry);
  _TimeSeriesRegistry_RestoreSignals(&previous);
  _TimeSeriesRegistry_FreeEntry(entry);
  return 0;
}

uint8_t TimeSeriesRegistry_HasWriter(const char* uuidText)
{
  if (uuidText == nullptr)
    return 0;
  char key[37];
  _TimeSeriesRegistry_Key(uuidText, key);
  const TimeSeriesRegistry_Entry* entry = _TimeSeriesRegistry_FindEntry(key);
  return entry != nullptr ? entry->writer : 0;
}

// Takes no reference: the series found stays valid only while some other user holds one. When
// nothing is found the output is left as it was.
int32_t TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** series)
{
  if (uuidText == nullptr)
    return 1;
  char key[37];
  _TimeSeriesRegistry_Key(uuidText, key);
  TimeSeriesRegistry_Entry* entry = _TimeSeriesRegistry_FindEntry(key);
  if (entry == nullptr)
    return 1;
  if (series != nullptr)
    *series = entry->series;
  return 0;
}

void TimeSeriesRegistry_FlushAll(void)
{
  if (g_TimeSeriesRegistry == nullptr)
    return;
  // The walk changes no links, so signals need not be held back. Unlike the handler, it flushes
  // through the file object and not the bare descriptor.
  for (LinkedListNode* node = g_TimeSeriesRegistry->first; node != nullptr; node = node->next)
  {
    TimeSeriesRegistry_Entry* entry = (TimeSeriesRegistry_Entry*)node->value;
    FileEEPROM_Flush(&entry->series->file);
  }
}
