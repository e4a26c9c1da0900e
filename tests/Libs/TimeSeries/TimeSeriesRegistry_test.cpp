/*
 * Exercises the process-wide registry of open time series: reference counting with one writer and
 * many readers, tolerance of bad calls, lifecycle logs, and the flush made when a fatal signal
 * arrives. Tests acquire a series by its UUID text, work through the shared pointer they get back,
 * and must release it in the same role, writer (1) or reader (0). The signal tests run their work
 * in a forked child, because the signal ends the process. The parent then judges the child by its
 * wait status, its count of syncs and the file it left.
 */
#include "TimeSeriesFiles.h"

#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const uint64_t s_Start = 1704103200000ull;

class TimeSeriesRegistryTest : public TimeSeriesDirTest
{
protected:
  // Runs even after a failed ASSERT cut a test short, so references it still held do not reach the
  // next test through the global registry.
  void TearDown() override
  {
    TimeSeriesRegistry_Dispose();
    TimeSeriesDirTest::TearDown();
  }
};

TEST_F(TimeSeriesRegistryTest, OneWriterManyReadersClosingOnLastRelease)
{
  TimeSeries* writer = nullptr;
  // Acquire gives 1 when the series is new and 0 when it already exists, whether open or on disk.
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 1, &writer), 1);
  // A new series is an empty file until its writer creates it.
  struct stat status;
  ASSERT_EQ(stat((std::string("TS/") + TS_Id + ".ts").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  ASSERT_EQ(TimeSeries_Create(writer, s_Start, 60000, ComValue_Type_FLOAT), 0);

  TimeSeries* second = nullptr;
  // The refused writer leaves the out pointer alone and takes no reference, so the releases below
  // still balance.
  EXPECT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 1, &second), -1);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Writer already exists for"));
  TimeSeries* reader = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 0, &reader), 0);
  EXPECT_EQ(reader, writer);
  TimeSeries* otherReader = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 0, &otherReader), 0);
  EXPECT_EQ(otherReader, writer);
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(TS_Id), 1);

  ComValue value = TS_Float(4.0f);
  uint64_t time = s_Start;
  ASSERT_EQ(TimeSeries_SetValue(writer, &time, &value, 0), 0);
  // Drops only the writer role; the two reader references keep the entry and its pointer valid.
  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 1), 0);
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(TS_Id), 0);
  // Still open for the readers, and a new writer may come.
  TimeSeries* found = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Find(TS_Id, &found), 0);
  EXPECT_EQ(found, reader);
  ComValue got;
  time = s_Start;
  EXPECT_EQ(TimeSeries_GetValue(reader, &time, &got, 0), 0);
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 1, &writer), 0);
  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 1), 0);

  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 0), 0);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_INF, "Closing TimeSeries"));
  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 0), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string("TimeSeriesRegistry: Closing TimeSeries ") + TS_Id + " (no references)"));
  // Find gives 1 for a series that is not open.
  EXPECT_EQ(TimeSeriesRegistry_Find(TS_Id, nullptr), 1);

  // Reopened from its file, the series has its value.
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 0, &reader), 0);
  // Set again before each read, because TimeSeries_GetValue writes the slot's start time back
  // through the pointer.
  time = s_Start;
  ASSERT_EQ(TimeSeries_GetValue(reader, &time, &got, 0), 0);
  EXPECT_FLOAT_EQ(got.value.f32, 4.0f);
  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 0), 0);
}

TEST_F(TimeSeriesRegistryTest, UnbalancedAndBadCallsChangeNothing)
{
  TimeSeries* series = nullptr;
  EXPECT_EQ(TimeSeriesRegistry_Acquire(nullptr, 0, &series), -3);
  EXPECT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 0, nullptr), -3);
  EXPECT_EQ(TimeSeriesRegistry_Acquire("not-a-uuid", 0, &series), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TimeSeriesRegistry: Failed to open TimeSeries not-a-uuid: -2"));
  // The failed acquires above left no entry behind, so there is nothing to release.
  EXPECT_EQ(TimeSeriesRegistry_Release(TS_Id, 0), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, std::string("Release for unknown UUID ") + TS_Id));
  EXPECT_EQ(TimeSeriesRegistry_Release(nullptr, 0), -1);

  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 0, &series), 1);
  // Releasing a role nobody holds has its own code, -2 for the writer and -3 for a reader, and
  // leaves the other role's count untouched.
  EXPECT_EQ(TimeSeriesRegistry_Release(TS_Id, 1), -2);
  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 0), 0);
  // Still 1 after the release above: the series was never created, so its file is empty and counts
  // as new.
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 1, &series), 1);
  EXPECT_EQ(TimeSeriesRegistry_Release(TS_Id, 0), -3);
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(TS_Id), 1);
  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 1), 0);
}

TEST_F(TimeSeriesRegistryTest, UpperCaseTextFindsTheSameSeries)
{
  TimeSeries* writer = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 1, &writer), 1);
  TimeSeries* other = nullptr;
  EXPECT_EQ(TimeSeriesRegistry_Acquire("0F8FAD5B-D9CB-469F-A165-70867728950E", 1, &other), -1);
  ASSERT_EQ(TimeSeriesRegistry_Acquire("0F8FAD5B-D9CB-469F-A165-70867728950E", 0, &other), 0);
  EXPECT_EQ(other, writer);
  ASSERT_EQ(TimeSeriesRegistry_Release("0F8FAD5B-D9CB-469F-A165-70867728950E", 0), 0);
  ASSERT_EQ(TimeSeriesRegistry_Release(TS_Id, 1), 0);
}

TEST_F(TimeSeriesRegistryTest, LifecycleLogsAndDanglingEntries)
{
  EXPECT_EQ(TimeSeriesRegistry_Initialize(), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "TimeSeriesRegistry: Initialized"));
  EXPECT_EQ(TimeSeriesRegistry_Initialize(), 1);
  TimeSeries* series = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id, 1, &series), 1);
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id2, 0, &series), 1);
  // The second reader reference to the same entry, hence readers=2 in the log at disposal.
  ASSERT_EQ(TimeSeriesRegistry_Acquire(TS_Id2, 0, &series), 0);
  TimeSeriesRegistry_FlushAll();
  TimeSeriesRegistry_Dispose();
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, std::string("Dangling entry for ") + TS_Id + " at shutdown (writer=1, readers=0)"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, std::string("Dangling entry for ") + TS_Id2 + " at shutdown (writer=0, readers=2)"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "TimeSeriesRegistry: Disposed"));
  EXPECT_EQ(g_TimeSeriesRegistry, nullptr);
  TimeSeriesRegistry_Dispose(); // nothing left: nothing happens
}

// Counts the syncs the signal flush makes, through a pipe to the parent.
int s_SyncPipe = -1;
// Stands in for the sync function behind g_FileEEPROM_Sync. It runs inside a signal handler, so it
// uses only write and fsync, which are async-signal-safe.
int PipeSync(int fd)
{
  char mark = 's';
  (void)!write(s_SyncPipe, &mark, 1);
  return fsync(fd);
}

// The raw waitpid status, to be read with the W... macros, and one 's' for each sync made through
// PipeSync.
struct ChildEnd
{
  int status = 0;
  std::string syncs;
};

// Runs body in a child process that then raises the signal, and reports how it ended.
template <typename Body> ChildEnd RunChild(int signalNumber, Body body)
{
  int pipeEnds[2];
  EXPECT_EQ(pipe(pipeEnds), 0);
  pid_t child = fork();
  if (child == 0)
  {
    close(pipeEnds[0]);
    s_SyncPipe = pipeEnds[1];
    body();
    raise(signalNumber);
    _exit(0); // only reached when the signal did not end the child
  }
  // The parent must drop its own copy of the write end, or the read loop would never see end of
  // file and would hang.
  close(pipeEnds[1]);
  ChildEnd end;
  char buffer[64];
  ssize_t n;
  // Ends when the child's exit closes the last write end; draining before waitpid means a full
  // pipe cannot block the child.
  while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
    end.syncs.append(buffer, (size_t)n);
  close(pipeEnds[0]);
  waitpid(child, &end.status, 0);
  return end;
}

TEST_F(TimeSeriesRegistryTest, FatalSignalsFlushOpenSeriesThenEndTheProcess)
{
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP})
  {
    SCOPED_TRACE(signalNumber);
    // Each round needs a new series, since the child insists on 1 from Acquire. The TS_Id2 file
    // may stay: it is never created, so it remains empty.
    unlink((std::string("TS/") + TS_Id + ".ts").c_str());
    // A failed step leaves with its own exit code, which the parent sees as a normal exit:
    // _exit(3) shows as status 768 (3 * 256).
    ChildEnd end = RunChild(signalNumber, [] {
      TimeSeries* writer = nullptr;
      if (TimeSeriesRegistry_Acquire(TS_Id, 1, &writer) != 1 || TimeSeries_Create(writer, s_Start, 60000, ComValue_Type_FLOAT) != 0)
        _exit(3);
      TimeSeries* reader = nullptr;
      if (TimeSeriesRegistry_Acquire(TS_Id2, 0, &reader) != 1)
        _exit(4);
      ComValue value = TS_Float(12.5f);
      uint64_t time = s_Start + 60000;
      if (TimeSeries_SetValue(writer, &time, &value, 0) != 0)
        _exit(5);
      // Swapped in last, because TimeSeries_SetValue syncs too and would add its own marks to the
      // pipe.
      g_FileEEPROM_Sync = PipeSync; // from here on only the handler syncs
    });
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), signalNumber);
    EXPECT_EQ(end.syncs, "ss"); // both open series, writer and reader
    std::vector<uint8_t> file = Bytes(std::string("TS/") + TS_Id + ".ts");
    // A 52-byte header and one block of eight 4-byte floats plus a stored byte and a synced byte:
    // 8 * 4 + 2 = 34.
    ASSERT_EQ(file.size(), 52u + 34u);
    // The value was set one interval after the start, so it is slot 1: 4 bytes into the block,
    // with bit 1 (0x02) in the stored byte.
    EXPECT_EQ(TS_GetBE(file, 52 + 4, 4), TS_FloatBits(12.5f));
    EXPECT_EQ(file[52 + 32], 0x02);
  }
}

TEST_F(TimeSeriesRegistryTest, HandlersTakeOnlySignalsAtTheirDefaultAction)
{
  ChildEnd end = RunChild(SIGTERM, [] {
    // Must come before Initialize, which looks at the current action when it decides whether to
    // install its handler.
    signal(SIGINT, SIG_IGN);
    TimeSeriesRegistry_Initialize();
    struct sigaction action;
    // A null new action only reads the current one.
    sigaction(SIGINT, nullptr, &action);
    if (action.sa_handler != SIG_IGN)
      _exit(6);
    sigaction(SIGHUP, nullptr, &action);
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)
      _exit(7);
    // After disposal the default action is back.
    TimeSeriesRegistry_Dispose();
    sigaction(SIGHUP, nullptr, &action);
    if (action.sa_handler != SIG_DFL)
      _exit(8);
    TimeSeriesRegistry_Initialize();
  });
  // On failure this prints 6, 7 or 8, naming the check in the child that failed, or -1 if it did
  // not exit normally.
  ASSERT_TRUE(WIFSIGNALED(end.status)) << (WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1);
  EXPECT_EQ(WTERMSIG(end.status), SIGTERM);
}

} // namespace
