// Cost of one evaluation of each block type the logic service registers, as its application runs
// it once a second: every case loads a ".logic" document with the block under test and plain value
// blocks feeding its inputs (a sawtooth decimal, a square-wave Boolean, a changing text), then works
// the block 10,000 times, one scripted second (and one tick) apart, with the inputs moving between
// evaluations. All figures are wall time, so the blocks that write their storage (synced writes and
// a rename every so often) pay for the disk: the time column and "wall_per_eval" are the whole
// evaluation with the inputs' move, "inputs_per_eval" is the same 10,000 moves of the inputs alone,
// timed in the same run just before (the quickest of five rounds), and "per_eval" is the block's own
// step, the difference. Types that need a running service (points, board, alarms, prices, weather,
// schedules) or a peer are measured with that service where the case says so, and are otherwise
// left to their own benchmarks.
#include "Libs/Alarms/Alarms.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/UDP/UDPMulticast.h"
#include "Libs/wString.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

const int kEvaluations = 10000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed)
{
  return std::chrono::duration<double>(elapsed).count();
}

// The value blocks: a DecimalInput, a BooleanInput and a StringInput without a scope, whose outputs
// the benchmark sets before each evaluation.
const uint32_t kSaw = 1, kSquare = 2, kText = 3, kBlock = 10;

struct Input
{
  const char* type; // "DEC", "BOOL", "STRING" or a line type
  const char* name;
  uint32_t source = 0;         // another block of the case; 0: the value block of the type
  const char* output = "Output";
};

struct Case
{
  const char* typeName;
  const char* constants; // JSON object text
  std::vector<Input> inputs;
  std::vector<std::string> before = {}; // blocks the one under test needs, ids from 4
};

std::string UUID(uint32_t id)
{
  char text[40];
  snprintf(text, sizeof text, "b10c0000-0000-4000-8000-%012u", id);
  return text;
}

std::string Element(uint32_t id, uint32_t type, const std::string& constants, const std::string& inputs)
{
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + UUID(id) +
         "\",\"constant\":" + constants + ",\"input\":[" + inputs + "]}";
}

std::string Document(uint32_t type, const Case& c)
{
  std::string wires;
  for (const Input& input : c.inputs)
  {
    std::string kind = input.type;
    uint32_t source = input.source != 0 ? input.source : kind == "DEC" ? kSaw : kind == "BOOL" ? kSquare : kText;
    if (!wires.empty())
      wires += ",";
    wires += "{\"type\":\"" + kind + "\",\"name\":\"" + input.name + "\",\"output\":\"" + input.output +
             "\",\"block\":" + std::to_string(source) + "}";
  }
  std::string blocks = Element(kSaw, 4, "{}", "") + "," + Element(kSquare, 2, "{}", "") + "," + Element(kText, 6, "{}", "");
  for (const std::string& element : c.before)
    blocks += "," + element;
  blocks += "," + Element(kBlock, type, c.constants, wires);
  return R"({"version":3,"id":"5e1d0c2b-3a4f-4b6c-8d7e-9f0a1b2c3d4e","name":"bench","block":[)" + blocks + "]}";
}

const std::vector<Case>& Cases()
{
  static const std::vector<Case> cases = {
    // Gates and selectors
    {"AND", "{}", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}},
    {"OR", "{}", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}},
    {"XOR", "{}", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}},
    {"NOT", "{}", {{"BOOL", "Input"}}},
    {"DecimalSelector", "{}", {{"BOOL", "Select"}, {"DEC", "Input1"}, {"DEC", "Input2"}}},
    {"StringSelector", "{}", {{"BOOL", "Select"}, {"STRING", "Input1"}, {"STRING", "Input2"}}},
    {"Inverter", "{}", {{"BOOL", "Input"}}},
    // Switches
    {"ToggleSwitch", "{}", {{"BOOL", "Input"}}},
    {"OnOff", "{}", {{"BOOL", "Trigger"}}},
    {"16Bitstate", "{}", {{"BOOL", "Bit1"}, {"BOOL", "Bit9"}}},
    {"Hand0Auto", "{}", {{"BOOL", "AutoInput"}, {"BOOL", "HandOverride"}, {"DEC", "OverrideValue"}}},
    // Text and conversion
    {"SecondsToString", "{}", {{"DEC", "Input"}}},
    {"Converter", "{}", {{"DEC", "Decimal"}}},
    {"TimeToString", "{\"Format\":\"%Y-%m-%d %H:%M\"}", {{"DEC", "Time"}}},
    {"Memory", "{}", {{"DEC", "Value"}, {"BOOL", "Store"}}},
    {"StringConcat", "{}", {{"STRING", "Input1"}, {"STRING", "Input2"}}},
    // Arithmetic and comparison
    {"Math", "{\"Type\":3}", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {"If", "{\"Type\":2}", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {"Span", "{\"X1\":0,\"X2\":100,\"Y1\":20,\"Y2\":60}", {{"DEC", "Input"}}},
    {"Min", "{}", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {"Max", "{}", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {"Dewpoint", "{}", {{"DEC", "Temperature"}, {"DEC", "Humidity"}}},
    {"Constant", "{\"Value\":\"21.5\"}", {}},
    {"Average", "{}", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    // Signal conditioning
    {"AnalogFilter", "{}", {{"DEC", "Input"}}},
    {"Damper", "{\"Span\":10,\"Time\":60}", {{"DEC", "Input"}}},
    {"AnalogScaler", "{\"Curve\":\"0>4;50>10;100>20\"}", {{"DEC", "Input"}}},
    // Point blocks without a point (plain values)
    {"BooleanInput", "{}", {}},
    {"BooleanOutput", "{}", {{"BOOL", "Input"}}},
    {"DecimalInput", "{}", {}},
    {"DecimalOutput", "{}", {{"DEC", "Input"}}},
    {"StringInput", "{}", {}},
    {"StringOutput", "{}", {{"STRING", "Input"}}},
    // Control
    {"PIDRegulator", "{\"SetPoint\":50,\"Proportional\":10,\"Integral\":100,\"Damping\":100}", {{"DEC", "Temperature"}}},
    {"Thermostat", "{\"SetPoint\":50,\"Hysteresis\":2}", {{"DEC", "Temperature"}}},
    // Alarms (the Alarm block's definition lives in the registry)
    {"AnalogAlarm", "{\"Type\":0,\"Reference\":50,\"Differential\":2,\"DelayTime\":10}", {{"DEC", "Input"}}},
    {"BinaryAlarm", "{\"LatchCount\":3,\"LatchTime\":60}", {{"BOOL", "Input"}}},
    {"MoldRisk", "{\"TrigThreshold\":-1}", {{"DEC", "Temperature"}, {"DEC", "Humidity"}}},
    {"Alarm", "{\"Title\":\"Bench\",\"Description\":\"\",\"Delay\":0}", {{"BOOL", "State"}}},
    // Dimmer and sequencers
    {"Dimmer", "{}", {{"BOOL", "Push"}, {"BOOL", "Up"}}},
    {"Sequencer", "{\"Stage1_ON\":30,\"Stage1_OFF\":20,\"Stage2_ON\":60,\"Stage2_OFF\":50}", {{"DEC", "Input"}}},
    {"BinarySequencer", "{\"StageNumber\":4,\"Type\":0}", {{"DEC", "Input"}}},
    // Staged, minimum-time and actuator
    {"IncreaseDecrease", "{\"Time\":120}", {{"DEC", "Input"}}},
    {"MultiStage", "{}", {}},
    {"MinOnMinOff", "{\"MinOn\":60,\"MinOff\":60}", {{"BOOL", "Input"}}},
    // Counters
    {"PulseCounter", "{\"Factor\":1}", {{"BOOL", "Input"}}},
    {"InstantaneousCounter", "{\"Timeframe\":3600}", {{"DEC", "Value"}}},
    // Timers, pulses and waves
    {"Timer", "{\"Type\":1,\"Time\":5}", {{"BOOL", "Enabled"}}},
    {"Pulser", "{\"OnPeriod\":2,\"OffPeriod\":3}", {}},
    {"PWM", "{\"Interval\":100,\"MinWidth\":1}", {{"DEC", "Duty"}}},
    {"SineWave", "{\"Frequency\":0.25,\"Amplitude\":2}", {}},
    // Clocks, running time and the sun
    {"SystemTime", "{}", {}},
    {"SystemMonotonic", "{}", {}},
    {"TimeCounter", "{}", {{"BOOL", "Active"}}},
    {"TimeSinceBoot", "{}", {}},
    {"TimeSinceStart", "{}", {}},
    {"Solar", "{\"Latitude\":59.33,\"Longitude\":18.07}", {}},
    // Booking (no booking asked for: the block's own step) and preheat
    {"KTABokning", "{\"UUID\":\"\"}", {{"DEC", "SetpHigh"}}},
    {"PreheatPlanner", "{\"LeadTime\":3600,\"UseWeatherForecast\":false}", {}},
    // Prices (today's and tomorrow's in the series) and the forecast (no reply yet)
    {"Spotprice", "{\"Type\":8}", {}},
    {"SpotpriceDisplacement", "{}", {}},
    {"SpotpriceSelector", "{\"Quarters\":8}", {}},
    {"Weather", "{\"Type\":0,\"Mode\":3}", {}},
    // Communication: carriers, and a link and network on loopback (nothing answers)
    {"SerialCarrier", "{\"Port\":\"/dev/null\",\"Baud\":115200}", {}},
    {"TCPCarrier", "{\"Address\":\"127.0.0.1\",\"Port\":9}", {}},
    {"wComDataLink", "{}", {{"CARRIER_LINE", "Carrier", 4, "Carrier"}},
     {Element(4, 1102, "{\"Address\":\"127.0.0.1\",\"Port\":9}", "")}},
    {"UDPDataLink", "{\"GroupIP\":\"239.255.1.2\",\"Port\":47241}", {}},
    {"wComNetwork", "{}", {{"NETWORK_LINE", "Network", 4, "Network"}},
     {Element(4, 1114, "{\"GroupIP\":\"239.255.1.2\",\"Port\":47242}", "")}},
  };
  return cases;
}

struct Sources
{
  Logics_PointInput* saw;
  Logics_PointInput* square;
  Logics_PointInput* text;
};

void SetInputs(const Sources& sources, int i)
{
  sources.saw->output.decimal = std::fmod((double)i, 100.0);
  sources.square->output.boolean = (i / 10) % 2 == 0 ? 1 : 0;
  if (i % 7 == 0)
    wString_Set(&sources.text->output.text, (i / 7) % 2 == 0 ? "north wing" : "south wing");
}

// Once per run: a scratch working directory (block storage, alarm, series and preheat files land
// there), the controller's zone, and the multicast links kept on loopback.
void Environment()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  char folder[] = "/tmp/voro-blockbench-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0)
    return;
  std::filesystem::create_directory("storage");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  DateTimeMS_SetTimezoneApplied(1);
  g_UDPMulticast_InterfaceAddress = INADDR_LOOPBACK;
}

// Today's and tomorrow's prices, rising by a quarter öre a quarter from 20 öre, as a fetched reply.
void StorePrices()
{
  if (g_Spotprice == nullptr)
    return;
  time_t now = time(nullptr);
  struct tm day;
  localtime_r(&now, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  time_t midnight = mktime(&day);
  std::string body = "[";
  for (int i = 0; i < 192; i++)
  {
    time_t at = midnight + (time_t)i * 900;
    struct tm utc;
    gmtime_r(&at, &utc);
    char start[32];
    strftime(start, sizeof start, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char element[96];
    snprintf(element, sizeof element, "%s{\"SEK_per_kWh\":%.5f,\"time_start\":\"%s\"}", i > 0 ? "," : "",
             0.20 + 0.0025 * (i % 96), start);
    body += element;
  }
  body += "]";
  Spotprice_StoreReply(g_Spotprice, body.c_str(), body.size());
  Spotprice_Update(g_Spotprice);
}

void Teardown()
{
  Alarms_Dispose();
  TimeSeriesRegistry_Dispose();
  StateMachineWorker_Dispose();
}

void BM_BlockType(benchmark::State& state, const Case* c)
{
  Environment();
  StateMachineWorker_Initialize();
  TimeSeriesRegistry_Initialize();
  Alarms_Initialize();
  LogicsService_RegisterBlockTypes();
  const LogicBlockType* type = LogicBlockType_FindByName(c->typeName);
  if (type == nullptr || type->initialize == nullptr)
  {
    state.SkipWithError("the type is not registered");
    Teardown();
    return;
  }
  json_error_t error;
  json_t* document = json_loads(Document(type->type, *c).c_str(), 0, &error);
  Logic* application = nullptr;
  if (document == nullptr || Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &application) != 0 ||
      Logic_GetBlock(application, kBlock) == nullptr)
  {
    state.SkipWithError("the case did not load");
    json_decref(document);
    Teardown();
    return;
  }
  LogicBlock* block = Logic_GetBlock(application, kBlock);
  for (const Input& input : c->inputs)
  {
    void** slot = nullptr;
    if (LogicBlock_GetInput(block, input.type, input.name, &slot) != 1 || slot == nullptr || *slot == nullptr)
    {
      state.SkipWithError((std::string("input not connected: ") + input.name).c_str());
      Logic_Dispose(application);
      json_decref(document);
      Teardown();
      return;
    }
  }
  StorePrices();
  Sources sources = {(Logics_PointInput*)Logic_GetBlock(application, kSaw)->instance,
                     (Logics_PointInput*)Logic_GetBlock(application, kSquare)->instance,
                     (Logics_PointInput*)Logic_GetBlock(application, kText)->instance};
  // The baseline: the inputs moved alone, as the timed loop moves them; the quickest of a few rounds
  // after one to warm up, so a preemption in one round does not pass for the inputs' cost.
  double inputs = 0;
  for (int round = 0; round < 6; round++)
  {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kEvaluations; i++)
    {
      SetInputs(sources, i);
      benchmark::ClobberMemory();
    }
    double perMove = Seconds(Clock::now() - start) / kEvaluations;
    if (round == 1 || (round > 1 && perMove < inputs))
      inputs = perMove;
  }
  double now = 1'000'000.0;
  int32_t tick = 0;
  int i = 0;
  Clock::time_point start = Clock::now();
  for (auto _ : state)
  {
    SetInputs(sources, i++);
    LogicBlock_Work(block, now, ++tick);
    now += 1.0;
  }
  double wall = Seconds(Clock::now() - start) / (double)state.iterations();
  state.counters["wall_per_eval"] = wall;
  state.counters["inputs_per_eval"] = inputs;
  state.counters["per_eval"] = wall - inputs;
  Logic_Dispose(application);
  json_decref(document);
  Teardown();
}

int RegisterAll()
{
  for (const Case& c : Cases())
    benchmark::RegisterBenchmark((std::string("BM_BlockType/") + c.typeName).c_str(), BM_BlockType, &c)
      ->Iterations(kEvaluations)
      ->UseRealTime();
  return 0;
}
const int s_Registered = RegisterAll();

} // namespace
