// The controller's resident memory running 5 logic applications of 200 blocks each, installed at
// start from a signed bundle (made here with the benchmark's own keys), beside the same program in
// the same folder started without the bundle. Both runs are the real program online against the
// stand-in cloud, measured after a few seconds of passes; the counters are in KiB (the aim is
// under 8 MiB with the applications) and the time is that of the whole run.
//
// Each application is 100 pairs of a decimal input block feeding a decimal output block; one pair
// in twenty publishes its two values as points of the application's device, the others are plain
// values inside the application.
#include "bench/BenchCloud.h"
#include "tests/Libs/Bundles/BundleMaker.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{

const int kApplications = 5;
const int kBlocks = 200;

std::string ApplicationID(int application)
{
  char id[40];
  snprintf(id, sizeof id, "a0000000-0000-4000-8000-%012d", application);
  return id;
}

std::string ApplicationDocument(int application)
{
  json_t* blocks = json_array();
  for (int id = 1; id <= kBlocks; id++)
  {
    char uuidText[40];
    snprintf(uuidText, sizeof uuidText, "b%07d-0000-4000-8000-%012d", application, id);
    bool input = id % 2 == 1;
    int pair = (id + 1) / 2;
    json_t* constants = json_object();
    if (pair % 20 == 0)
    {
      json_object_set_new(constants, "Scope", json_integer(3));
      json_object_set_new(constants, "Name", json_string((std::string(input ? "in" : "out") + std::to_string(pair)).c_str()));
    }
    json_t* element = json_pack("{s:i, s:i, s:s, s:o}", "id", id, "type", input ? 4 : 5, "uuid", uuidText, "constant",
                                constants);
    json_object_set_new(element, "input",
                        input ? json_array()
                              : json_pack("[{s:s, s:s, s:s, s:i}]", "type", "DEC", "name", "Input", "output", "Output",
                                          "block", id - 1));
    json_array_append_new(blocks, element);
  }
  json_t* document = json_pack("{s:i, s:s, s:s, s:b, s:o}", "version", 3, "id", ApplicationID(application).c_str(),
                               "name", ("app" + std::to_string(application)).c_str(), "enabled", 1, "block", blocks);
  char* text = json_dumps(document, JSON_COMPACT);
  std::string out = text;
  free(text);
  json_decref(document);
  return out;
}

// Starts the controller in the folder and waits until it is online and has run a few seconds; its
// resident memory then, or a negative number when it did not come online.
long RunAndMeasure(benchcloud::Cloud& cloud, const std::string& folder, const std::vector<std::string>& environment,
                   const std::function<bool()>& ready)
{
  size_t online = cloud.CountOf("controller");
  benchcloud::Child controller;
  if (!cloud.Launch(controller, VORO_CONTROLLER_PATH, folder, environment) ||
      !Standin_WaitFor([&] { return cloud.CountOf("controller") > online; }, 60000))
  {
    controller.Stop("q", 10000);
    return -1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (ready && !ready())
  {
    controller.Stop("q", 10000);
    return -2;
  }
  long kib = benchcloud::ResidentKiB(controller.pid);
  controller.Stop("q", 10000);
  return kib;
}

void BM_ResidentMemory_5Applications200Blocks(benchmark::State& state)
{
  for (auto _ : state)
  {
    benchcloud::Cloud cloud;
    cloud.Start();
    if (cloud.error != nullptr)
    {
      state.SkipWithError(cloud.error);
      break;
    }
    std::string folder = cloud.PathOf("logic");
    std::filesystem::create_directories(folder + "/certs");
    {
      std::ofstream config(folder + "/config.json");
      config << "{\"version\": 1, \"network\": \"UUID(7e700000-3333-4444-8555-666677778888)\"}";
    }
    bundlemaker::Keys keys;
    if (!keys.Make() ||
        ComPublicKey_SaveToFile(&keys.master.pub,
                                (folder + "/certs/" + keys.master.id.text + ".public").c_str()) != 0)
    {
      keys.Dispose();
      state.SkipWithError("the bundle keys could not be made");
      break;
    }
    std::vector<std::string> environment = {std::string("VORO_BUNDLE_MASTER=") + keys.master.id.text};

    // The first start also makes the device key the second finds.
    long before = RunAndMeasure(cloud, folder, environment, nullptr);

    bundlemaker::Recipe recipe;
    recipe.uuid = "b0b0b0b0-1111-4222-8333-0000000000a5";
    for (int a = 1; a <= kApplications; a++)
      recipe.members.push_back({"apps/app" + std::to_string(a) + ".logic", ApplicationDocument(a)});
    std::filesystem::create_directories(folder + "/bundles");
    bundlemaker::WriteFile(folder + "/bundles/apps.bundle", keys.Bundle(recipe));
    keys.Dispose();

    // Every application answers as a LOGIC device before the figure is taken.
    auto running = [&] {
      size_t answered = cloud.CountOf("reply", "\"code\":0");
      for (int a = 1; a <= kApplications; a++)
        cloud.process.Send("request encrypt=1 channel=STRING(VirtualDevice) method=get body={\"id\":\"" +
                           ApplicationID(a) + "\"}\n");
      return Standin_WaitFor([&] { return cloud.CountOf("reply", "\"code\":0") >= answered + kApplications; }, 30000);
    };
    long after = RunAndMeasure(cloud, folder, environment, running);
    if (before < 0 || after < 0)
    {
      state.SkipWithError(after == -2 ? "the applications did not all run" : "the controller did not come online");
      break;
    }
    state.counters["rss_kib_without_logic"] = (double)before;
    state.counters["rss_kib_5x200_blocks"] = (double)after;
  }
}
BENCHMARK(BM_ResidentMemory_5Applications200Blocks)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
