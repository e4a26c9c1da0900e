// Register readings per second through the whole Modbus chain against libmodbus reading the same
// registers directly, in one run and from one server. The server is a libmodbus TCP server on
// 127.0.0.1 whose first 80 holding registers are forty 32-bit counters (registers 2k and 2k + 1,
// big-endian) that all step on after every answer, so each reading of a counter is a new value.
//
// The chain: an MBS master device with "uint32_be" points on the first counters (10, or 40),
// polled at the interval given, through the Modbus service's pass, the point, the bus, the UNIX
// socket and the stand-in daemon (a child process) that reads the server with libmodbus.
// "chain_reads_per_s" counts the new values that reached the points (each one Modbus read of 2
// registers), over a window of real time once values flow. The controller runs spinning (every
// pass straight after the other) or at the task worker's pace (100 us between passes).
//
// The reference: a libmodbus client on this thread reading the same 2-register blocks from the
// same server in a loop ("direct_reads_per_s", new values only, as for the chain). "of_direct" is
// the chain's rate divided by the reference's (the aim is at least 0.5). A point is read at most
// once per poll interval, and 1 ms is the shortest there is: ten points cannot pass 10,000 reads a
// second however fast the rest is, so the forty-point runs show what the chain itself carries.
#include "Libs/Modbus/MBS.h"
#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/Libs/Modbus/ModbusTcpServer.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <benchmark/benchmark.h>
#include <jansson.h>
#include <modbus/modbus.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Counters on the server (80 of its 100 registers); a run uses the first few of them.
constexpr int kPoints = 40;
constexpr std::chrono::milliseconds kWindow{2000};
const char kDeviceID[] = "bbbbbbbb-0000-4000-8000-000000000001";

uint32_t Counter(const modbus_mapping_t* map, int k)
{
  return (uint32_t)map->tab_registers[2 * k] << 16 | map->tab_registers[2 * k + 1];
}

void StepCounters(modbus_mapping_t* map)
{
  for (int k = 0; k < kPoints; k++)
  {
    uint32_t next = Counter(map, k) + 1;
    map->tab_registers[2 * k] = (uint16_t)(next >> 16);
    map->tab_registers[2 * k + 1] = (uint16_t)next;
  }
}

// The point manager under a real core session in a temporary working directory, the daemons'
// sockets in it too, the model "MBS" registered and the Modbus server answering.
struct Setup
{
  std::string previous, dir;
  corestacks::TestKey controllerKey, clientKey;
  corestacks::Stacks stacks;
  ModbusTcpServer server;
  std::string failed;

  Setup()
  {
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    // Short: the daemons' socket paths must fit 63 characters.
    char pattern[] = "/tmp/mbchain-XXXXXX";
    dir = mkdtemp(pattern) != nullptr ? pattern : "";
    if (dir.empty() || chdir(dir.c_str()) != 0)
    {
      failed = "no temporary directory";
      return;
    }
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    g_ModbusDaemon_SocketFolder = dir.c_str();
    if (!corestacks::MakeKey(&controllerKey) || !corestacks::MakeKey(&clientKey) ||
        !stacks.Start(&controllerKey, &clientKey))
      failed = "the core session did not start";
    else if (Scheduler_Initialize() != 0 || VirtualManager_Initialize() != 0 || MBS_Register() != 0)
      failed = "the point manager or the model MBS did not start";
    else if (!server.Start())
      failed = "the Modbus server did not start";
    else
      server.afterReply = StepCounters;
  }

  ~Setup()
  {
    server.Stop();
    ModbusMasterRegistry_DisposeGlobal();
    VirtualManager_Dispose();
    Scheduler_Dispose();
    stacks.Stop();
    corestacks::DisposeKey(&controllerKey);
    corestacks::DisposeKey(&clientKey);
    if (chdir(previous.c_str()) == 0 && !dir.empty())
    {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

Setup& Shared()
{
  static Setup setup;
  return setup;
}

/* ------------------------------------------------------------ the reference */

// New values per second that a libmodbus client reading the ten blocks in turn takes in; negative
// when it cannot connect or a read fails.
double DirectReadsPerSecond(int port, int points)
{
  modbus_t* client = modbus_new_tcp("127.0.0.1", port);
  if (client == nullptr || modbus_connect(client) != 0)
  {
    if (client != nullptr)
      modbus_free(client);
    return -1;
  }
  uint32_t last[kPoints] = {};
  uint64_t fresh = 0;
  bool ok = true;
  Clock::time_point start = Clock::now(), end = start + kWindow;
  while (ok && Clock::now() < end)
    for (int k = 0; k < points && ok; k++)
    {
      uint16_t registers[2];
      ok = modbus_read_registers(client, 2 * k, 2, registers) == 2;
      uint32_t value = (uint32_t)registers[0] << 16 | registers[1];
      if (ok && value != last[k])
      {
        last[k] = value;
        fresh++;
      }
    }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  modbus_close(client);
  modbus_free(client);
  return ok ? (double)fresh / seconds : -1;
}

/* ------------------------------------------------------------ the chain */

// Counts the new values reaching the device's points: the bus's own handler runs first and sets
// them, then each point is compared with what it held.
struct Counting
{
  ModbusDaemon_MessageHandler inner = nullptr;
  VirtualPoint* points[kPoints] = {};
  uint32_t last[kPoints] = {};
  int count = 0;
  uint64_t fresh = 0;
  uint64_t messages = 0;
};
Counting s_Counting;

void CountingHandler(const uint8_t* frame, const uint8_t* payload, void* context)
{
  s_Counting.inner(frame, payload, context);
  s_Counting.messages++;
  for (int k = 0; k < s_Counting.count; k++)
  {
    uint32_t value = ComValue_ToUInt32(&s_Counting.points[k]->value);
    if (value != s_Counting.last[k])
    {
      s_Counting.last[k] = value;
      s_Counting.fresh++;
    }
  }
}

std::string DeviceData(int port, int count, int pollMS)
{
  std::string points;
  for (int k = 0; k < count; k++)
  {
    char point[256];
    snprintf(point, sizeof point,
             R"J(%s{"name":"c%d","direction":1,"type":3,"combine":"uint32_be","poll_interval":%d,
                 "registers":[{"address":%d},{"address":%d}]})J",
             k == 0 ? "" : ",", k, pollMS, 2 * k, 2 * k + 1);
    points += point;
  }
  char head[128];
  snprintf(head, sizeof head, R"J({"type":"master","tcp_host":"127.0.0.1","tcp_port":%d,"slave_id":1,"points":[)J",
           port);
  return std::string(head).append(points).append("]}");
}

struct ChainRun
{
  ModbusMasterDevice* master = nullptr;
  bool paced = false;

  // One pass of the controller: the task worker (the point manager, the bus's daemon) and the
  // Modbus service's pass over the device.
  void Turn()
  {
    StateMachineWorker_Work();
    ModbusMasterDevice_Work(master);
    if (paced)
      usleep(100);
  }
};

// Empty and the rate, or what failed.
std::string ChainReadsPerSecond(Setup& setup, int points, int pollMS, bool paced, double* rate, double* messagesRate)
{
  ModbusMasterRegistry_DisposeGlobal();
  if (ModbusMasterRegistry_InitializeGlobal(VORO_MODBUS_STANDIN_PATH) != 0)
    return "the master registry did not start";
  std::string text = std::string("{\"id\":\"")
                       .append(kDeviceID)
                       .append("\",\"name\":\"chain\",\"model\":\"MBS\",\"data\":")
                       .append(DeviceData(setup.server.port, points, pollMS))
                       .append("}");
  json_error_t error;
  json_t* document = json_loads(text.c_str(), 0, &error);
  VirtualDevice* device = nullptr;
  int32_t rc = VirtualManager_CreateDevice("MBS", document, &device);
  json_decref(document);
  if (rc != 0)
    return "the device was refused: " + std::to_string(rc);
  std::string failed;
  ChainRun run;
  run.paced = paced;
  run.master = (ModbusMasterDevice*)MBS_GetRecord(device, MBS_Kind_Master);
  s_Counting = Counting();
  s_Counting.count = points;
  for (int k = 0; k < points && failed.empty(); k++)
  {
    char name[16];
    snprintf(name, sizeof name, "c%d", k);
    if (VirtualDevice_GetPoint(device, name, &s_Counting.points[k]) != 0)
      failed = std::string("no point ").append(name);
  }
  if (failed.empty() && (run.master == nullptr || run.master->master == nullptr))
    failed = "the device has no bus";
  if (failed.empty())
  {
    ModbusDaemon* daemon = &run.master->master->daemon;
    s_Counting.inner = daemon->messageHandler;
    daemon->messageHandler = CountingHandler;
    // Values flowing on every point before anything is counted.
    Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (s_Counting.fresh < 10 * (uint64_t)points && Clock::now() < end)
      run.Turn();
    if (s_Counting.fresh < 10 * (uint64_t)points)
      failed = "no values reached the points";
  }
  if (failed.empty())
  {
    uint64_t fresh = s_Counting.fresh, messages = s_Counting.messages;
    Clock::time_point start = Clock::now(), end = start + kWindow;
    while (Clock::now() < end)
      run.Turn();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *rate = (double)(s_Counting.fresh - fresh) / seconds;
    *messagesRate = (double)(s_Counting.messages - messages) / seconds;
  }
  MBS_Destroy(nullptr, kDeviceID);
  VirtualManager_DestroyDevice(&device, 1);
  ModbusMasterRegistry_DisposeGlobal();
  return failed;
}

// Args: the device's points (each one 2-register read), their poll interval in ms; 1 at the task
// worker's pace, 0 spinning.
void BM_ModbusChain_VsDirect(benchmark::State& state)
{
  Setup& setup = Shared();
  if (!setup.failed.empty())
  {
    state.SkipWithError(setup.failed.c_str());
    return;
  }
  int points = (int)state.range(0);
  int pollMS = (int)state.range(1);
  bool paced = state.range(2) != 0;
  double direct = 0, chain = 0, messages = 0;
  for (auto _ : state)
  {
    direct = DirectReadsPerSecond(setup.server.port, points);
    if (direct <= 0)
    {
      state.SkipWithError("the direct libmodbus client failed");
      return;
    }
    std::string failed = ChainReadsPerSecond(setup, points, pollMS, paced, &chain, &messages);
    if (!failed.empty())
    {
      state.SkipWithError(failed.c_str());
      return;
    }
    state.SetIterationTime(2 * std::chrono::duration<double>(kWindow).count());
  }
  state.counters["direct_reads_per_s"] = direct;
  state.counters["chain_reads_per_s"] = chain;
  state.counters["chain_messages_per_s"] = messages;
  state.counters["of_direct"] = chain / direct;
  state.counters["registers_per_read"] = 2;
}

BENCHMARK(BM_ModbusChain_VsDirect)
  ->ArgNames({"points", "poll_ms", "paced"})
  ->Args({10, 1, 0})
  ->Args({10, 1, 1})
  ->Args({10, 10, 0})
  ->Args({40, 1, 0})
  ->Args({40, 1, 1})
  ->Iterations(1)
  ->UseManualTime()
  ->Unit(benchmark::kMillisecond);

} // namespace
