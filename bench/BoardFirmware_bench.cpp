// A firmware image programmed into the stand-in board's bootloader by the controller's updater over a
// real pseudo-terminal: from the start command to the board's "Verified" (check, erase, every record
// sent and confirmed one at a time, verify). The reference is the line's byte rate: the image's
// bytes per second against what a UART at 115200 baud 8N1 passes. Three ways, as the board-link
// benchmark runs: unmetered (the updater's own headroom), metered to the line, and metered at the
// pace of the task worker, which sleeps 100 us between its passes. Each record waits for its answer,
// so a metered record takes at least its frame's wire time out and its answer's back, and
// "of_line_pct" (the image's bytes per second against the line's byte rate) stays well under 100.
// The updater prints its progress on standard output; the benchmark sends it to standard error, so
// the report is alone there (--benchmark_format=json).
#include "Libs/Hardware/Hardware.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"
#include "tools/board-standin/BoardStandin.h"

#include "MeteredLine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kVersion = 9;
// The board's records are at most 255 bytes; its flash pages take 128 at a time.
constexpr uint8_t kRecordBytes = 128;

// The link with its updater on one end of the pseudo-terminal, the board's bootloader on the other,
// the image already in the updater's folder and the board told to run exactly that version.
struct Rig : MeteredBoardLine
{
  std::string home, dir;
  size_t imageBytes = 0;
  const Hardware_BootloaderOps* ops = g_Hardware_BootloaderOps;

  std::string Start(int64_t mode, size_t payload)
  {
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
    char templ[] = "/tmp/board-firmware-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr)
      return "mkdtemp";
    dir = templ;
    char cwd[1024];
    home = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(dir.c_str()) != 0)
      return "chdir";
    g_Hardware_BootloaderOps = &VeritaneBootloaderClient_HardwareOps;
    board.Btl().enabled = true;
    board.Btl().fwVersion = 3;
    // Held: the heartbeats start nothing, so each update begins with the benchmark's start command.
    board.BoardSettings().fwTarget = 1;
    board.BoardSettings().saveTime = SystemTimeMS() + 60000; // newer than the link's fresh settings
    std::string failed = Open();
    if (!failed.empty())
      return failed;
    if (hw.bootloader == nullptr)
      return "no firmware client";
    Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (!(hw.online && hw.synced && hw.info.mode == 2 && hw.info.fwTarget == 1))
    {
      if (Clock::now() > end)
        return "the board link did not come up";
      Turn();
    }
    VeritaneBootloaderClient* client = Client();
    client->target = kVersion;
    BoardStandin::ImageRecipe recipe;
    recipe.version = kVersion;
    recipe.records = BoardStandin::FillerRecords(payload, kRecordBytes);
    std::string bytes = BoardStandin::MakeImage(recipe);
    imageBytes = bytes.size();
    std::ofstream(VeritaneBootloaderClient_GetOWFPath(client, &hw.info), std::ios::binary) << bytes;
    carrier.tx.on = carrier.rx.on = mode != 0;
    workerPace = mode == 2;
    return "";
  }

  VeritaneBootloaderClient* Client() { return (VeritaneBootloaderClient*)hw.bootloader; }

  // One image from the start command to "Verified"; false when it did not get there.
  bool Program()
  {
    VeritaneBootloaderClient* client = Client();
    // The reboot that follows is not timed: the updater is put back where a start finds it.
    client->state = VeritaneBootloaderClient_State_Idle;
    client->programAttempts = 0;
    uint32_t verified = board.Btl().verified;
    carrier.tx.Reset();
    carrier.rx.Reset();
    hw.info.fwTarget = kVersion;
    if (VeritaneBootloaderClient_StartUpdate(client, kVersion) != 0)
      return false;
    // Past Starting before the next heartbeat can report the held target again.
    VeritaneBootloaderClient_Work(client, SystemMonotonicMS());
    Clock::time_point end = Clock::now() + std::chrono::seconds(120);
    while (board.Btl().verified == verified)
    {
      if (Clock::now() > end || client->state == VeritaneBootloaderClient_State_ERROR ||
          client->state == VeritaneBootloaderClient_State_ERRORWAIT)
        return false;
      Turn();
    }
    return true;
  }

  ~Rig()
  {
    // The link and its client go while the table they were made with is still set.
    if (hwUp)
      Hardware_Dispose(&hw);
    hwUp = false;
    g_Hardware_BootloaderOps = ops;
    if (!home.empty() && chdir(home.c_str()) != 0)
      return;
    if (!dir.empty())
      std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// Standard output goes to standard error for as long as it lives.
struct StdoutToStderr
{
  int saved = -1;
  StdoutToStderr()
  {
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    if (saved >= 0)
      dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr()
  {
    fflush(stdout);
    if (saved < 0)
      return;
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

// range(0): 0 unmetered, 1 metered to the line, 2 metered at the worker's pace; range(1): the
// records' bytes in the image.
void BM_BoardFirmware_Program(benchmark::State& state)
{
  StdoutToStderr progressToLog;
  Rig rig;
  std::string failed = rig.Start(state.range(0), (size_t)state.range(1));
  if (!failed.empty())
  {
    state.SkipWithError(failed.c_str());
    return;
  }
  double seconds = 0;
  uint64_t images = 0, lineBytes = 0;
  for (auto _ : state)
  {
    uint64_t before = rig.carrier.tx.bytes + rig.carrier.rx.bytes;
    Clock::time_point start = Clock::now();
    if (!rig.Program())
    {
      state.SkipWithError(("the image was not programmed (state " +
                           std::string(VeritaneBootloaderClient_StateName(rig.Client()->state)) + ")")
                            .c_str());
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    lineBytes += rig.carrier.tx.bytes + rig.carrier.rx.bytes - before;
    images++;
  }
  double perImage = seconds / (double)images;
  double rate = (double)rig.imageBytes / perImage;
  state.counters["image_bytes"] = (double)rig.imageBytes;
  state.counters["seconds"] = perImage;
  state.counters["bytes/s"] = rate;
  state.counters["of_line_pct"] = 100.0 * rate / kLineBytesPerSecond;
  // Both directions' bytes on the line for each image byte: the frames' and the answers' overhead.
  state.counters["line_bytes/image_byte"] = (double)lineBytes / (double)images / (double)rig.imageBytes;
}

BENCHMARK(BM_BoardFirmware_Program)
  ->ArgNames({"mode", "bytes"})
  ->Args({0, 16384})
  ->Args({1, 16384})
  ->Args({2, 16384})
  ->Iterations(3)
  ->Unit(benchmark::kSecond)
  ->UseRealTime();

} // namespace
