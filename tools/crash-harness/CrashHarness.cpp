#include "CrashHarness.h"

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/SystemTime.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "Libs/uuid.h"
#include "VoroCore/VoroCore.h"
#include "tests/Libs/Bundles/BundleMaker.h"

#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

// The journal and the writers' output live in the data root but are none of the controller's files.
const char kJournal[] = "crash-journal";
const char kWriterLog[] = "crash-writer.log";

const char kDeviceID[] = "c7a5e000-0000-4000-8000-00000000d001";
const char kSeriesID[] = "c7a5e000-0000-4000-8000-00000000e001";
const char kScheduleID[] = "c7a5e000-0000-4000-8000-00000000f001";
const char kBlockID[] = "c7a5e000-0000-4000-8000-00000000b001";
const char kBundleID[] = "c7a5e000-0000-4000-8000-00000000a001";
const char kAlarmID[] = "crash";
const char kModelName[] = "CRASH";
const char kTornPath[] = "storage/torn.json";
// The two signed versions of one bundle the writer updates between, made by the runner, and the
// master key's identity that checks them.
const char kBundleSources[] = "crash-bundles";
const char kMasterFile[] = "crash-bundles/master";

// The series wraps round its slots, so every slot is overwritten again and again.
constexpr uint64_t kSeriesStart = 1767225600000ull;
constexpr uint64_t kSeriesInterval = 1000;
constexpr uint32_t kSeriesSlots = 64;

std::string DevicePath() { return std::string("virtual/") + kDeviceID + "." + kModelName; }
std::string DeviceStagingPath() { return std::string("virtual/") + kDeviceID + ".save"; }
std::string SeriesPath() { return std::string("TS/") + kSeriesID + ".ts"; }
std::string SchedulePath() { return std::string(g_wScheduleV2_Folder) + "/" + kScheduleID + ".json"; }
std::string StoragePath() { return std::string(g_Logics_StorageFolder) + "/" + kBlockID + ".json"; }
std::string AlarmPath() { return std::string(g_Alarms_Folder) + "/" + kAlarmID + ".alarm"; }
std::string BundlePath() { return std::string(g_Bundles_Folder) + "/" + kBundleID + ".bundle"; }
std::string BundleSource(uint64_t seq) { return std::string(kBundleSources) + (seq % 2 == 0 ? "/even.bundle" : "/odd.bundle"); }
std::string SlotUnit(uint32_t slot) { return "series#" + std::to_string(slot); }

// ---------------------------------------------------------------------------------------------
// The writer

int s_Journal = -1;

void Journal(char mark, const std::string& unit, uint64_t seq)
{
  char line[128];
  int n = snprintf(line, sizeof line, "%c %s %llu\n", mark, unit.c_str(), (unsigned long long)seq);
  // One write per line: a kill never leaves half a line behind a later writer's lines.
  if (n > 0 && write(s_Journal, line, (size_t)n) != n)
    _exit(4);
}

// A write that fails is no crash: the writer stops (the runner counts it), so that every begun
// write but the last one in a life is a finished one.
void Must(int32_t rc, const char* what)
{
  if (rc == 0)
    return;
  fprintf(stderr, "crash writer: %s: %i\n", what, rc);
  _exit(3);
}

// Writes the file in place, and only its first half: what the harness must catch. The writer then
// waits for its kill inside the write, so every kill after the writer's start finds the file torn
// (a short window between the halves would leave the catch to the timing of the kills).
[[noreturn]] void TornWrite(uint64_t seq)
{
  std::string text = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"" + std::string(256, 'x') + "\"}";
  int fd = open(kTornPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    _exit(3);
  size_t half = text.size() / 2;
  Must(write(fd, text.data(), half) == (ssize_t)half ? 0 : -1, "torn write");
  for (;;)
    pause();
}

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uuid s_Master;

int32_t MasterUUID(uuid* out)
{
  uuid_Copy(out, &s_Master);
  return 0;
}

// The store's update path as the cloud drives it: the upload is started, its download lands in
// staging (written here in place of the file-transfer client) and the upload step installs it.
void UpdateBundle(uint64_t seq)
{
  std::string url = "https://files.invalid/crash/" + std::to_string(seq);
  json_t* reply = nullptr;
  Must(BundleUpload_Start(url.c_str(), 0, kBundleID, &reply), "BundleUpload_Start");
  json_decref(reply);
  BundleUpload* upload = BundleUpload_FindByURL(url.c_str());
  if (upload == nullptr || upload->transfer == nullptr)
    Must(-1, "BundleUpload_FindByURL");
  std::string bytes = ReadAll(BundleSource(seq));
  std::ofstream(upload->stagingPath, std::ios::binary | std::ios::trunc) << bytes;
  upload->transfer->state = fishClientFile_State_Received;
  Journal('B', "bundle", seq);
  Bundles_UploadWork(nullptr, SystemMonotonicMS());
  Must(upload->state == BundleUpload_State_Ready ? 0 : upload->code != 0 ? upload->code : -1, "Bundles_UploadWork");
  Journal('D', "bundle", seq);
}

} // namespace

int32_t CrashHarness_Writer(const char* dataDir, uint64_t firstSeq, uint8_t tornSelfTest)
{
  if (dataDir == nullptr || chdir(dataDir) != 0)
    return -1;
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  s_Journal = open(kJournal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (s_Journal < 0)
    return -1;
  const char* folders[] = {"virtual", "TS", g_Alarms_Folder, g_wScheduleV2_Folder, g_Logics_StorageFolder,
                           g_Bundles_Folder};
  for (const char* folder : folders)
    if (Folder_CreateRecursive(folder) < 0)
      return -1;
  uint64_t seq = firstSeq;

  TimeSeries* series = nullptr;
  int32_t rc = TimeSeries_InitializePtr(kSeriesID, &series);
  if (rc == 1)
  {
    Journal('B', "series-create", seq);
    Must(TimeSeries_Create(series, kSeriesStart, kSeriesInterval, ComValue_Type_DOUBLE), "TimeSeries_Create");
    Journal('D', "series-create", seq);
  }
  else if (rc != 0)
    return -1;

  static VirtualModel model{};
  model.type = (char*)"device";
  model.name = (char*)kModelName;
  model.displayName = (char*)"Crash harness";
  // The first save happens only for a device without a file.
  bool hadDevice = File_Exist(DevicePath().c_str()) == 1;
  json_t* document = json_pack("{s:s,s:s,s:{s:I}}", "id", kDeviceID, "name", "crash", "data", "seq", (json_int_t)seq);
  if (!hadDevice)
    Journal('B', "device", seq);
  VirtualDevice* device = nullptr;
  Must(VirtualDevice_InitializePtr(&model, document, &device), "VirtualDevice_InitializePtr");
  json_decref(document);
  if (!hadDevice)
    Journal('D', "device", seq);

  // An existing schedule keeps the name in its file, and a save at opening writes that name again.
  bool hadSchedule = File_Exist(SchedulePath().c_str()) == 1;
  std::string name = "crash-" + std::to_string(seq);
  if (!hadSchedule)
    Journal('B', "schedule", seq);
  wScheduleV2* schedule = nullptr;
  Must(wScheduleV2_Initialize(nullptr, kScheduleID, name.c_str(), nullptr, &schedule), "wScheduleV2_Initialize");
  if (!hadSchedule)
    Journal('D', "schedule", seq);

  std::string master = ReadAll(kMasterFile);
  bool bundles = uuid_Parse(&s_Master, master.c_str()) == 0;
  if (bundles)
  {
    g_Bundles_MasterUUID = MasterUUID;
    Must(Bundles_Initialize(), "Bundles_Initialize");
    if (Bundles_FindByID(kBundleID) == nullptr)
      Must(-1, "the installed bundle");
  }

  for (seq++;; seq++)
  {
    std::string text = std::to_string(seq);
    if (tornSelfTest)
    {
      Journal('B', "torn", seq);
      TornWrite(seq);
    }

    json_t* config = json_pack("{s:I,s:s}", "crashSeq", (json_int_t)seq, "name", "crash harness");
    Journal('B', "config", seq);
    Must(VoroCore_WriteConfig(config), "VoroCore_WriteConfig");
    Journal('D', "config", seq);
    json_decref(config);

    // The point manager's data path: the staging file, then the device file through the commit.
    json_t* data = json_pack("{s:I}", "seq", (json_int_t)seq);
    Journal('B', "device", seq);
    Must(VirtualDevice_SetData(device, data), "VirtualDevice_SetData");
    Must(VirtualDevice_CommitData(device), "VirtualDevice_CommitData");
    Journal('D', "device", seq);
    json_decref(data);

    ComValue value;
    memset(&value, 0, sizeof value);
    ComValue_SetDouble(&value, (double)seq, 1);
    uint64_t time = kSeriesStart + (seq % kSeriesSlots) * kSeriesInterval;
    std::string slot = SlotUnit((uint32_t)(seq % kSeriesSlots));
    Journal('B', slot, seq);
    rc = TimeSeries_SetValue(series, &time, &value, 1);
    Must(rc == 0 || rc == 1 ? 0 : rc, "TimeSeries_SetValue");
    Journal('D', slot, seq);
    ComValue_Clear(&value);

    json_t* alarm = json_pack("{s:s,s:s,s:{s:s,s:[]}}", "id", kAlarmID, "title", text.c_str(), "conditions", "logic",
                              "AND", "conditions");
    AlarmDefinition* definition = nullptr;
    Must(AlarmDefinition_Create(alarm, &definition), "AlarmDefinition_Create");
    json_decref(alarm);
    Journal('B', "alarm", seq);
    Must(Alarms_SaveDefinition(definition), "Alarms_SaveDefinition");
    Journal('D', "alarm", seq);
    AlarmDefinition_Dispose(definition);

    char* named = strdup_(("crash-" + text).c_str());
    if (named == nullptr)
      _exit(3);
    WAllocator_Free(schedule->name);
    schedule->name = named;
    schedule->dirty = 1;
    Journal('B', "schedule", seq);
    Must(wScheduleV2_Save(schedule), "wScheduleV2_Save");
    Journal('D', "schedule", seq);

    json_t* storage = json_pack("{s:I,s:s}", "seq", (json_int_t)seq, "note", "kept by a block every pass");
    Journal('B', "storage", seq);
    Must(Logic_SetBlockStorage(nullptr, kBlockID, storage), "Logic_SetBlockStorage");
    Journal('D', "storage", seq);
    json_decref(storage);

    json_t* order = json_pack("[s,s]", ("seq-" + text).c_str(), kBundleID);
    Journal('B', "order", seq);
    Must(DefinitionEngine_WriteDocument(g_Bundles_OrderPath, order, 2), "DefinitionEngine_WriteDocument");
    Journal('D', "order", seq);
    json_decref(order);

    if (bundles)
      UpdateBundle(seq);

  }
}

// ---------------------------------------------------------------------------------------------
// The runner

namespace
{

typedef std::optional<uint64_t> Seq; // nullopt: the file (or slot) holds nothing

struct Unit
{
  Seq base;                                   // what the last check saw
  std::vector<std::pair<char, uint64_t>> life; // journal lines of the writer since then
};

struct Runner
{
  const CrashHarnessOptions* options;
  CrashHarnessFigures* figures;
  std::map<std::string, Unit> units;
  off_t journalOffset = 0;
  uint64_t maxSeq = 0;
  bool seriesCreated = false;
};

void Fail(Runner* runner, const std::string& what)
{
  runner->figures->failures++;
  if (runner->options->verbose)
    fprintf(stderr, "crash harness: kill %u: %s\n", runner->figures->kills, what.c_str());
}

std::string SeqText(const Seq& seq) { return seq ? std::to_string(*seq) : std::string("nothing"); }

// Reads the journal lines the last writer added; a line cut short is left for no one (the next
// writer starts its own on a fresh line).
void ReadJournal(Runner* runner)
{
  int fd = open(kJournal, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  std::string text;
  char chunk[65536];
  ssize_t n;
  if (lseek(fd, runner->journalOffset, SEEK_SET) == runner->journalOffset)
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
      text.append(chunk, (size_t)n);
  close(fd);
  size_t end = text.rfind('\n');
  if (end == std::string::npos)
    return;
  runner->journalOffset += (off_t)end + 1;
  size_t at = 0;
  while (at <= end)
  {
    size_t next = text.find('\n', at);
    std::string line = text.substr(at, next - at);
    at = next + 1;
    char mark = 0;
    char unit[64];
    unsigned long long seq = 0;
    if (sscanf(line.c_str(), "%c %63s %llu", &mark, unit, &seq) != 3 || (mark != 'B' && mark != 'D'))
      continue;
    runner->units[unit].life.emplace_back(mark, (uint64_t)seq);
    if (mark == 'D')
      runner->figures->writesDone++;
    if (mark == 'D' && strcmp(unit, "series-create") == 0)
      runner->seriesCreated = true;
    if (seq > runner->maxSeq)
      runner->maxSeq = seq;
  }
}

// Old or new: a finished last write leaves only its content; an interrupted one leaves the content
// before it (the writer's previous finished write, or what the last check saw) or its own.
std::vector<Seq> Allowed(const Unit& unit)
{
  if (unit.life.empty())
    return {unit.base};
  const auto& last = unit.life.back();
  if (last.first == 'D')
    return {Seq(last.second)};
  Seq before = unit.base;
  if (unit.life.size() >= 2)
    before = unit.life[unit.life.size() - 2].second;
  return {before, Seq(last.second)};
}

void Judge(Runner* runner, const std::string& name, const Seq& seen)
{
  Unit& unit = runner->units[name];
  if (!unit.life.empty() && unit.life.back().first == 'B')
    runner->figures->interrupted++;
  std::vector<Seq> allowed = Allowed(unit);
  bool ok = false;
  for (const Seq& seq : allowed)
    ok = ok || seq == seen;
  if (!ok)
  {
    std::string list;
    for (const Seq& seq : allowed)
      list += (list.empty() ? "" : " or ") + SeqText(seq);
    Fail(runner, name + " holds " + SeqText(seen) + ", expected " + list);
  }
  unit.base = seen;
  unit.life.clear();
}

bool SeqOf(json_t* value, Seq* out)
{
  if (json_is_integer(value) && json_integer_value(value) >= 0)
  {
    *out = (uint64_t)json_integer_value(value);
    return true;
  }
  const char* text = json_string_value(value);
  if (text == nullptr)
    return false;
  for (const char* prefix : {"crash-", "seq-"})
    if (strncmp(text, prefix, strlen(prefix)) == 0)
      text += strlen(prefix);
  char* end = nullptr;
  unsigned long long seq = strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0')
    return false;
  *out = seq;
  return true;
}

// A JSON file through the parser its loader uses; pick finds the member that carries the sequence.
void CheckJSON(Runner* runner, const std::string& name, const std::string& path, json_t* (*pick)(json_t*))
{
  Seq seen;
  if (File_Exist(path.c_str()) == 1)
  {
    runner->figures->filesChecked++;
    json_error_t error;
    json_t* document = json_load_file(path.c_str(), 0, &error);
    bool ok = document != nullptr && SeqOf(pick(document), &seen);
    json_decref(document);
    if (!ok)
    {
      Fail(runner, path + " does not parse (" + (document == nullptr ? error.text : "no sequence") + ")");
      runner->units[name].life.clear();
      return;
    }
  }
  Judge(runner, name, seen);
}

json_t* PickSeq(json_t* document) { return json_object_get(document, "seq"); }
json_t* PickConfig(json_t* document) { return json_object_get(document, "crashSeq"); }
json_t* PickDevice(json_t* document) { return json_object_get(json_object_get(document, "data"), "seq"); }
json_t* PickName(json_t* document) { return json_object_get(document, "name"); }
json_t* PickTitle(json_t* document) { return json_object_get(document, "title"); }
json_t* PickFirst(json_t* document) { return json_array_get(document, 0); }

void CheckAlarm(Runner* runner)
{
  std::string path = AlarmPath();
  if (File_Exist(path.c_str()) == 1)
  {
    // The alarm service's own reading of the file, beside the sequence check below.
    json_error_t error;
    json_t* document = json_load_file(path.c_str(), 0, &error);
    AlarmDefinition* definition = nullptr;
    if (document == nullptr || AlarmDefinition_Create(document, &definition) != 0)
      Fail(runner, path + " is no alarm definition");
    if (definition != nullptr)
      AlarmDefinition_Dispose(definition);
    json_decref(document);
  }
  CheckJSON(runner, "alarm", path, PickTitle);
}

void CheckStorage(Runner* runner)
{
  // Through the logic's own reader: a file it cannot read is as bad as one that holds neither.
  Seq seen;
  if (File_Exist(StoragePath().c_str()) == 1)
  {
    runner->figures->filesChecked++;
    json_t* storage = Logic_GetBlockStorage(nullptr, kBlockID);
    bool ok = storage != nullptr && SeqOf(json_object_get(storage, "seq"), &seen);
    json_decref(storage);
    if (!ok)
    {
      Fail(runner, StoragePath() + " does not parse");
      runner->units["storage"].life.clear();
      return;
    }
  }
  Judge(runner, "storage", seen);
}

// The installed bundle is one of the two signed versions; its sequence is whichever allowed one
// installs that version.
void CheckBundle(Runner* runner)
{
  Seq seen;
  int parity = -1;
  if (File_Exist(BundlePath().c_str()) == 1)
  {
    runner->figures->filesChecked++;
    std::string bytes = ReadAll(BundlePath());
    parity = bytes == ReadAll(BundleSource(0)) ? 0 : bytes == ReadAll(BundleSource(1)) ? 1 : 2;
  }
  Unit& unit = runner->units["bundle"];
  bool ok = false;
  for (const Seq& seq : Allowed(unit))
    if (!ok && (seq ? (int)(*seq % 2) == parity : parity == -1))
    {
      ok = true;
      seen = seq;
    }
  if (!ok)
  {
    Fail(runner, BundlePath() + (parity == -1 ? " is gone" : parity == 2 ? " is neither version" : " holds the wrong version"));
    unit.life.clear();
    return;
  }
  Judge(runner, "bundle", seen);
}

// Two signed versions of one bundle, the master key's record in "certs", and the even one installed.
bool MakeBundles(Runner* runner)
{
  bundlemaker::Keys keys;
  if (!keys.Make() || !keys.InstallMaster())
    return false;
  std::error_code ec;
  std::filesystem::create_directories(kBundleSources, ec);
  std::filesystem::create_directories(g_Bundles_Folder, ec);
  for (int odd = 0; odd < 2 && !ec; odd++)
  {
    bundlemaker::Recipe recipe;
    recipe.uuid = kBundleID;
    recipe.name = "Crash harness";
    recipe.version = odd ? "2.0.0" : "1.0.0";
    recipe.members = {{"icon.svg", std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") + (odd ? " " : "")}};
    std::ofstream(BundleSource((uint64_t)odd), std::ios::binary) << keys.Bundle(recipe);
  }
  std::ofstream(kMasterFile) << keys.master.id.text;
  keys.Dispose();
  std::filesystem::copy_file(BundleSource(0), BundlePath(), ec);
  runner->units["bundle"].base = 0;
  return !ec;
}

struct SlotValues
{
  std::map<uint32_t, uint64_t> values;
  bool bad = false;
};

int32_t CollectSlot(uint64_t time, const ComValue* value, void* user)
{
  SlotValues* slots = (SlotValues*)user;
  double number = ComValue_ToDouble(value);
  if (time < kSeriesStart || (time - kSeriesStart) % kSeriesInterval != 0 || number < 0)
  {
    slots->bad = true;
    return 0;
  }
  slots->values[(uint32_t)((time - kSeriesStart) / kSeriesInterval)] = (uint64_t)number;
  return 0;
}

void CheckSeries(Runner* runner)
{
  std::string path = SeriesPath();
  struct stat status;
  bool exists = stat(path.c_str(), &status) == 0;
  SlotValues slots;
  if (exists && status.st_size > 0)
  {
    runner->figures->filesChecked++;
    TimeSeries* series = nullptr;
    int32_t rc = TimeSeries_InitializePtr(kSeriesID, &series);
    if (rc != 0)
      Fail(runner, path + " does not open: " + std::to_string(rc));
    else if (TimeSeries_GetValues(series, kSeriesStart, kSeriesStart + kSeriesSlots * kSeriesInterval, CollectSlot,
                                  &slots) < 0 ||
             slots.bad)
      Fail(runner, path + " holds a slot it cannot read back");
    TimeSeries_DisposePtr(&series);
    if (rc != 0)
    {
      for (uint32_t slot = 0; slot < kSeriesSlots; slot++)
        runner->units[SlotUnit(slot)].life.clear();
      return;
    }
  }
  else if (runner->seriesCreated)
    Fail(runner, path + " is gone or empty after it was made");
  runner->units["series-create"].life.clear();
  for (uint32_t slot = 0; slot < kSeriesSlots; slot++)
  {
    auto found = slots.values.find(slot);
    Judge(runner, SlotUnit(slot), found != slots.values.end() ? Seq(found->second) : Seq());
  }
}

// Every file in the data root must be one the check knows; a writer's temporary file may stay
// beside its target (the loaders skip it).
void CheckNothingElse(Runner* runner)
{
  std::set<std::string> known = {kJournal,      kWriterLog,    "config.json",       DevicePath(),
                                 DeviceStagingPath(), SeriesPath(), AlarmPath(),    SchedulePath(),
                                 StoragePath(),  g_Bundles_OrderPath, kTornPath, BundlePath()};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(".", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
  {
    if (!it->is_regular_file(ec))
      continue;
    std::string path = it->path().lexically_relative(".").string();
    const std::string suffix = ".tmp";
    bool staged = path.rfind(std::string(g_Bundles_StagingFolder) + "/", 0) == 0 || path == BundlePath() + ".old";
    if (staged || (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                   known.count(path.substr(0, path.size() - suffix.size())) == 1))
      runner->figures->leftovers++;
    else if (path.rfind("certs/", 0) == 0 || path.rfind(std::string(kBundleSources) + "/", 0) == 0)
      continue;
    else if (known.count(path) == 0)
      Fail(runner, "unexpected file " + path);
  }
}

void CheckAll(Runner* runner)
{
  ReadJournal(runner);
  CheckJSON(runner, "config", "config.json", PickConfig);
  CheckJSON(runner, "device", DevicePath(), PickDevice);
  if (File_Exist(DeviceStagingPath().c_str()) == 1)
  {
    // The staging file is the new data on its way: it parses, and holds a write that was begun.
    runner->figures->filesChecked++;
    json_error_t error;
    json_t* staged = json_load_file(DeviceStagingPath().c_str(), 0, &error);
    Seq seen;
    if (staged == nullptr || !SeqOf(PickSeq(staged), &seen) || *seen > runner->maxSeq)
      Fail(runner, DeviceStagingPath() + " does not parse or holds no begun write");
    json_decref(staged);
  }
  CheckSeries(runner);
  CheckAlarm(runner);
  CheckJSON(runner, "schedule", SchedulePath(), PickName);
  CheckStorage(runner);
  CheckJSON(runner, "order", g_Bundles_OrderPath, PickFirst);
  CheckBundle(runner);
  if (runner->options->tornSelfTest)
    CheckJSON(runner, "torn", kTornPath, PickSeq);
  CheckNothingElse(runner);
}

pid_t StartWriter(const CrashHarnessOptions* options, const std::string& root, uint64_t firstSeq)
{
  std::string seq = std::to_string(firstSeq);
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  int log = open(kWriterLog, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (log >= 0)
  {
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
  }
  const char* path = options->writerPath.c_str();
  if (options->tornSelfTest)
    execl(path, path, "--writer", root.c_str(), seq.c_str(), "--torn", (char*)nullptr);
  else
    execl(path, path, "--writer", root.c_str(), seq.c_str(), (char*)nullptr);
  _exit(127);
}

} // namespace

int32_t CrashHarness_Run(const CrashHarnessOptions* options, CrashHarnessFigures* figures)
{
  *figures = CrashHarnessFigures{};
  auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  std::filesystem::create_directories(options->dataDir, ec);
  std::string root = std::filesystem::absolute(options->dataDir, ec).string();
  // Earlier content would have no journal to judge it by.
  if (ec || !std::filesystem::is_empty(root, ec) || ec)
    return -1;
  char previous[4096];
  if (getcwd(previous, sizeof previous) == nullptr || chdir(root.c_str()) != 0)
    return -1;
  int32_t level = VLog_GetGlobalLevel();
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);

  Runner runner;
  runner.options = options;
  runner.figures = figures;
  if (!MakeBundles(&runner))
  {
    VLog_SetGlobalLevel(level);
    (void)!chdir(previous);
    return -1;
  }
  std::mt19937_64 random(options->seed);
  uint32_t span = options->maxDelayUs > options->minDelayUs ? options->maxDelayUs - options->minDelayUs : 0;
  int32_t result = 0;
  for (uint32_t kill = 0; kill < options->kills; kill++)
  {
    pid_t pid = StartWriter(options, root, runner.maxSeq + 1);
    if (pid < 0)
    {
      result = -2;
      break;
    }
    uint32_t delay = options->minDelayUs + (span > 0 ? (uint32_t)(random() % (span + 1)) : 0);
    usleep(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    figures->kills++;
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    {
      figures->exitedEarly++;
      Fail(&runner, "the writer ended by itself (status " + std::to_string(status) + ", see " + kWriterLog + ")");
    }
    CheckAll(&runner);
  }
  VLog_SetGlobalLevel(level);
  figures->elapsedMs =
    (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (chdir(previous) != 0)
    return -1;
  return result;
}
