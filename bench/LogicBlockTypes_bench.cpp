// Cost of one evaluation of each block type the logic service registers, as its application runs
// it once a second: every case loads a ".logic" document with the block under test and plain value
// blocks feeding its inputs (a sawtooth decimal, a square-wave Boolean, a changing text), then works
// the block 10,000 times, one scripted second (and one tick) apart, with the inputs moving between
// evaluations. Only the block's own work step is timed. Types that need a running service (points,
// board, alarms, prices, weather, schedules) or a peer are measured with that service where the
// case says so, and are otherwise left to their own benchmarks.
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wString.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

const int kEvaluations = 10000;

// The value blocks: a DecimalInput, a BooleanInput and a StringInput without a scope, whose outputs
// the benchmark sets before each evaluation.
const uint32_t kSaw = 1, kSquare = 2, kText = 3, kBlock = 10;

struct Input
{
  const char* type; // "DEC", "BOOL" or "STRING"
  const char* name;
};

struct Case
{
  const char* typeName;
  const char* constants; // JSON object text
  std::vector<Input> inputs;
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
    uint32_t source = kind == "DEC" ? kSaw : kind == "BOOL" ? kSquare : kText;
    if (!wires.empty())
      wires += ",";
    wires += "{\"type\":\"" + kind + "\",\"name\":\"" + input.name + "\",\"output\":\"Output\",\"block\":" +
             std::to_string(source) + "}";
  }
  std::string blocks = Element(kSaw, 4, "{}", "") + "," + Element(kSquare, 2, "{}", "") + "," +
                       Element(kText, 6, "{}", "") + "," + Element(kBlock, type, c.constants, wires);
  return R"({"version":3,"id":"5e1d0c2b-3a4f-4b6c-8d7e-9f0a1b2c3d4e","name":"bench","block":[)" + blocks + "]}";
}

const std::vector<Case>& Cases()
{
  static const std::vector<Case> cases = {
    {nullptr, "{}", {}},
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

void BM_BlockType(benchmark::State& state, const Case* c)
{
  StateMachineWorker_Initialize();
  LogicsService_RegisterBlockTypes();
  // The baseline case moves the inputs only: subtract its figure from the others.
  const LogicBlockType* type = LogicBlockType_FindByName(c->typeName != nullptr ? c->typeName : "Constant");
  if (type == nullptr || type->initialize == nullptr)
  {
    state.SkipWithError("the type is not registered");
    StateMachineWorker_Dispose();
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
    StateMachineWorker_Dispose();
    return;
  }
  LogicBlock* block = c->typeName != nullptr ? Logic_GetBlock(application, kBlock) : nullptr;
  for (const Input& input : c->inputs)
  {
    void** slot = nullptr;
    if (LogicBlock_GetInput(block, input.type, input.name, &slot) != 1 || slot == nullptr || *slot == nullptr)
    {
      state.SkipWithError((std::string("input not connected: ") + input.name).c_str());
      Logic_Dispose(application);
      json_decref(document);
      StateMachineWorker_Dispose();
      return;
    }
  }
  Sources sources = {(Logics_PointInput*)Logic_GetBlock(application, kSaw)->instance,
                     (Logics_PointInput*)Logic_GetBlock(application, kSquare)->instance,
                     (Logics_PointInput*)Logic_GetBlock(application, kText)->instance};
  double now = 1'000'000.0;
  int32_t tick = 0;
  int i = 0;
  for (auto _ : state)
  {
    SetInputs(sources, i++);
    if (block != nullptr)
      LogicBlock_Work(block, now, ++tick);
    now += 1.0;
  }
  state.counters["per_eval"] =
    benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  Logic_Dispose(application);
  json_decref(document);
  StateMachineWorker_Dispose();
}

int RegisterAll()
{
  for (const Case& c : Cases())
    benchmark::RegisterBenchmark((std::string("BM_BlockType/") + (c.typeName != nullptr ? c.typeName : "(inputs only)")).c_str(),
                                 BM_BlockType, &c)
      ->Iterations(kEvaluations);
  return 0;
}
const int s_Registered = RegisterAll();

} // namespace
