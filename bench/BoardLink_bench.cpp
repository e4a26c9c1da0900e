// Board-link frames per second between the controller's board link and the stand-in board over a real
// pseudo-terminal opened at 115200 baud, both ways: value updates the link sends to the board, and
// value updates the board sends that the link takes in. The pseudo-terminal accepts the speed but moves
// bytes as fast as both ends read, so each direction runs three ways: unmetered (what the link itself can carry:
// its headroom over the line) and metered to what a UART at 115200 baud 8N1 passes (11,520 bytes a
// second: does the link keep the line full?), the metered run once spinning and once at the pace of
// the task worker, which sleeps 100 us between its passes (the link frames one message a pass). The
// reference is the line's byte rate: "of_line" is the bytes the frames took on the line each second,
// divided by it. Last, one pass of the hardware master's prio task over 32 synchronised peripherals.
#include "Libs/Hardware/Hardware.h"

#include "Libs/Buffer.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Hardware/HardwareMemory.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/PeripheralSync.h"
#include "Libs/Serial.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tools/board-standin/BoardStandin.h"

#include "MeteredLine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint16_t kPeripherals = 16;
constexpr uint64_t kBatch = 64;
// Frames the board keeps on the line ahead of what the link has taken in.
constexpr uint64_t kWindow = 16;

/* ------------------------------------------------------------ peripherals */

// As much of a peripheral as the link's value traffic needs; records are not exchanged here.
struct BenchPeripheral
{
  uint16_t index = 0;
  std::string name;
  ComValue local{}, remote{};
  uint64_t sendTime = 0;
};

uint64_t s_RemoteSets = 0;
// The link repeats a value every 10 s; making every value due at once lets the line set the pace.
bool s_AlwaysDue = false;

BenchPeripheral* B(Peripheral* p) { return reinterpret_cast<BenchPeripheral*>(p); }
const BenchPeripheral* B(const Peripheral* p) { return reinterpret_cast<const BenchPeripheral*>(p); }

int32_t BenchInit(Hardware* hardware, uint16_t index, Peripheral** out)
{
  BenchPeripheral* p = new BenchPeripheral();
  p->index = index;
  p->name = "AI" + std::to_string(index);
  ComValue_Clear(&p->local);
  ComValue_Clear(&p->remote);
  p->local.type = ComValue_Type_FLOAT;
  p->local.value.f32 = 20.5f + index;
  *out = reinterpret_cast<Peripheral*>(p);
  if (Hardware_RegisterPeripheral(hardware, *out) < 0)
  {
    delete p;
    *out = nullptr;
    return -1;
  }
  return 1;
}

void BenchDispose(Peripheral** handle)
{
  delete B(*handle);
  *handle = nullptr;
}

int32_t BenchSetRemote(Peripheral* handle, const ComValue* value)
{
  B(handle)->remote = *value;
  s_RemoteSets++;
  return 0;
}

const Hardware_PeripheralOps s_BenchOps = {
  BenchInit,
  BenchDispose,
  [](Peripheral*, Hardware*, uint64_t, uint8_t) -> int32_t { return 0; },
  [](Peripheral*, ComMessage*, uint64_t) -> int32_t { return 0; },
  BenchSetRemote,
  [](const Peripheral* p) { return B(p)->index; },
  [](const Peripheral* p) { return B(p)->name.c_str(); },
  [](const Peripheral*) -> uint8_t { return 1; },
  [](const Peripheral* p) -> uint8_t { return (uint8_t)B(p)->index; },
  [](const Peripheral*) -> uint8_t { return 1; },
  [](const Peripheral* p) { return (const ComValue*)&B(p)->local; },
  [](const Peripheral* p) { return (const ComValue*)&B(p)->remote; },
  [](Peripheral* p) {
    uint64_t* due = &B(p)->sendTime;
    if (s_AlwaysDue)
      *due = 0;
    return due;
  },
};

/* ------------------------------------------------------------ the rig */

// The controller's link on the slave side of the stand-in's pseudo-terminal, with the board's
// settings agreed and its peripherals created by the real "Device" exchange.
struct Rig : MeteredBoardLine
{
  const Hardware_PeripheralOps* ops = g_Hardware_PeripheralOps;

  // Empty when ready, else what failed. mode: 0 bare pseudo-terminal, 1 metered, 2 metered at the
  // worker's pace. ops: the peripherals' operations (the bench's unless given).
  std::string Start(int64_t mode, const Hardware_PeripheralOps* with = &s_BenchOps, uint16_t count = kPeripherals)
  {
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
    g_Hardware_PeripheralOps = with;
    s_AlwaysDue = false;
    s_RemoteSets = 0;
    std::string failed = Open();
    if (!failed.empty())
      return failed;
    // The counts differ, so the board answers with its own settings and the link creates them all.
    board.BoardSettings().count = count;
    board.BoardSettings().saveTime = 1;
    Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (!(hw.online && hw.synced && hw.peripherals.count == count))
    {
      if (Clock::now() > end)
        return "the board link did not come up";
      Turn();
    }
    // Let the values that became due with the peripherals go out before anything is counted.
    for (Clock::time_point settle = Clock::now() + std::chrono::milliseconds(100); Clock::now() < settle;)
      Turn();
    board.ClearRecords();
    carrier.tx.on = carrier.rx.on = mode != 0;
    workerPace = mode == 2;
    carrier.tx.Reset();
    carrier.rx.Reset();
    carrier.tx.bytes = carrier.rx.bytes = 0;
    s_RemoteSets = 0;
    return "";
  }

  // Start, or the benchmark skipped with what failed.
  bool Ready(benchmark::State& state, int64_t mode)
  {
    std::string failed = Start(mode);
    if (!failed.empty())
      state.SkipWithError(failed.c_str());
    return failed.empty();
  }

  ~Rig()
  {
    // The link goes first (the base's destructor), then the tables it used are put back.
    if (hwUp)
      Hardware_Dispose(&hw);
    hwUp = false;
    g_Hardware_PeripheralOps = ops;
    s_AlwaysDue = false;
  }
};

void Report(benchmark::State& state, uint64_t frames, uint64_t wireBytes, double seconds)
{
  if (frames == 0 || seconds <= 0)
    return;
  double fps = (double)frames / seconds;
  double bytesPerFrame = (double)wireBytes / (double)frames;
  state.counters["frames/s"] = fps;
  state.counters["bytes/frame"] = bytesPerFrame;
  state.counters["line_frames/s"] = kLineBytesPerSecond / bytesPerFrame;
  state.counters["of_line"] = fps * bytesPerFrame / kLineBytesPerSecond;
}

// Value updates from the link to the board: every peripheral's value is due on every pass.
void BM_BoardLink_ValuesToBoard(benchmark::State& state)
{
  Rig rig;
  if (!rig.Ready(state, state.range(0)))
    return;
  s_AlwaysDue = true;
  uint64_t frames = 0;
  Clock::time_point start = Clock::now();
  for (auto _ : state)
  {
    Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (rig.board.Values().size() < kBatch)
    {
      rig.Turn();
      if (Clock::now() > end)
      {
        state.SkipWithError("the board stopped receiving values");
        return;
      }
    }
    frames += rig.board.Values().size();
    rig.board.ClearRecords();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s_AlwaysDue = false;
  Report(state, frames, rig.carrier.tx.bytes, seconds);
}

// Value updates from the board taken in by the link and handed to their peripherals.
void BM_BoardLink_ValuesFromBoard(benchmark::State& state)
{
  Rig rig;
  if (!rig.Ready(state, state.range(0)))
    return;
  uint64_t sent = 0;
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_FLOAT;
  Clock::time_point start = Clock::now();
  uint64_t first = s_RemoteSets;
  for (auto _ : state)
  {
    uint64_t target = s_RemoteSets + kBatch;
    Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (s_RemoteSets < target)
    {
      while (sent - s_RemoteSets < kWindow)
      {
        // A new value every time, so that each one reaches its peripheral.
        value.value.f32 = (float)(sent % 100000) * 0.5f;
        if (!rig.board.SendValue((uint16_t)(sent % kPeripherals), value))
          break;
        sent++;
      }
      rig.Turn();
      if (Clock::now() > end)
      {
        state.SkipWithError("the link stopped taking values in");
        return;
      }
    }
    rig.board.ClearRecords();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Report(state, s_RemoteSets - first, rig.carrier.rx.bytes, seconds);
}

/* ------------------------------------------------------------ the master's pass */

constexpr uint16_t kMasterPeripherals = 32;

void PutBig(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
  for (int i = bytes - 1; i >= 0; i--)
    out.push_back((uint8_t)(value >> (8 * i)));
}

void PutFloat(std::vector<uint8_t>& out, float value)
{
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  PutBig(out, bits, 4);
}

// Half digital inputs (version 1, not inverted, no timing), half analog inputs (version 4, voltage,
// "Linear" 0..10 V onto 0..100), as the board would hold them.
BoardStandin::Record InputRecord(uint16_t index)
{
  BoardStandin::Record record;
  record.saveTime = 5000 + index;
  record.id = (uint8_t)(index / 2 + 1);
  record.direction = PERIPHERAL_DIRECTION_MRSW;
  record.flags = 0xC0; // configured, enabled
  if (index % 2 == 0)
  {
    record.type = PERIPHERAL_TYPE_DIGITAL_INPUT;
    record.name = "DI" + std::to_string(record.id);
    record.settings = {1, 0};
    record.settings.resize(2 + 4 * 8, 0);
  }
  else
  {
    record.type = PERIPHERAL_TYPE_ANALOG_INPUT;
    record.name = "AI" + std::to_string(record.id);
    record.settings = {4, 0};
    for (char c : std::string("Linear"))
      record.settings.push_back((uint8_t)c);
    record.settings.push_back(0);
    record.settings.push_back(3);
    for (float f : {0.0f, 10.0f, 0.0f, 100.0f})
      PutFloat(record.settings, f);
    record.settings.resize(record.settings.size() + 12, 0);
  }
  return record;
}

bool AllSynced(Hardware* hw, uint16_t count)
{
  if (hw->peripherals.count != count)
    return false;
  for (LinkedListNode* node = hw->peripherals.first; node != nullptr; node = node->next)
    if (((Peripheral*)node->value)->syncState != PERIPHERAL_SYNC_DONE)
      return false;
  return true;
}

// The real peripherals, their records taken from the board; no point-model device is attached, so
// the pass stops at the peripheral records. Only the pass is timed, not the stand-in's pump.
void BM_BoardLink_MasterPass(benchmark::State& state)
{
  Rig rig;
  for (uint16_t i = 0; i < kMasterPeripherals; i++)
    rig.board.Records()[i] = InputRecord(i);
  rig.board.ForceDeviceCode(2);
  std::string failed = rig.Start(0, &Peripheral_HardwareOps, kMasterPeripherals);
  Clock::time_point end = Clock::now() + std::chrono::seconds(15);
  while (failed.empty() && !AllSynced(&rig.hw, kMasterPeripherals))
  {
    if (Clock::now() > end)
      failed = "the records were not reconciled";
    rig.Turn();
  }
  if (!failed.empty())
  {
    state.SkipWithError(failed.c_str());
    return;
  }
  HardwareMaster master;
  memset(&master, 0, sizeof master);
  master.hardware = &rig.hw;
  bool boardValues = state.range(0) != 0;
  ComValue value;
  ComValue_Clear(&value);
  uint64_t sent = 0;
  for (auto _ : state)
  {
    if (boardValues)
    {
      uint16_t index = (uint16_t)(sent % kMasterPeripherals);
      if (index % 2 == 0)
      {
        value.type = ComValue_Type_BOOL;
        value.value.boolean = (uint8_t)((sent / kMasterPeripherals) & 1);
      }
      else
        ComValue_SetFloat(&value, (float)(sent % 1000) * 0.01f, 1);
      rig.board.SendValue(index, value);
      sent++;
    }
    uint64_t now = SystemMonotonicMS();
    rig.board.Pump(now);
    Clock::time_point start = Clock::now();
    HardwareMaster_Pass(&master, now);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["peripherals"] = rig.hw.peripherals.count;
}

} // namespace

// Argument: 0 the bare pseudo-terminal, 1 metered to the line at 115200 baud, 2 metered and polled at
// the worker's pace. Three seconds each, so that the heartbeats both ends send every second share the
// line in the figures as they do on the board.
BENCHMARK(BM_BoardLink_ValuesToBoard)->ArgName("line")->DenseRange(0, 2)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardLink_ValuesFromBoard)->ArgName("line")->DenseRange(0, 2)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
// Argument: 0 a quiet board (heartbeats, the 10 s value repeats), 1 the board sends a new value
// before every pass.
BENCHMARK(BM_BoardLink_MasterPass)->ArgName("board_values")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
