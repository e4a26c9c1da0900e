// Identification of Shelly devices over the whole built-in catalogue: one "/shelly" answer per
// descriptor (and one unknown model per generation family, which walks every descriptor and falls
// back on the generic one), parsed and matched. The references in the same run are the JSON parse of
// the same answers alone and a hash-map lookup by model code, the least a lookup could cost.
#include "Libs/Shelly/ShellyDescriptor.h"

#include "Libs/VLog/VLog.h"

#include <benchmark/benchmark.h>

#include <jansson.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

// The two vectors run in parallel: index i in both stands for the same answer, so a loop can start
// from the raw text or from the parsed identity and still cover the same devices.
struct Answers
{
  std::vector<std::string> texts;
  std::vector<ShellyIdentity> identities;
};

// Answers as the devices send them: generation 1 without "gen", the others with their app and id.
const Answers& CatalogueAnswers()
{
  // Built on the first call and returned as it is afterwards. Callers fetch it before their timed
  // loop, so the build is not measured. The two fixed answers appended below keep the vectors from
  // being empty, which the callers' indexing from 0 relies on.
  static Answers answers;
  if (!answers.texts.empty())
    return answers;
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  ShellyDescriptor_Load();
  size_t index;
  json_t* descriptor;
  json_array_foreach(ShellyDescriptor_GetDevices(), index, descriptor)
  {
    json_t* match = json_object_get(descriptor, "match");
    json_int_t gen = json_integer_value(json_object_get(match, "gen"));
    json_t* answer = json_object();
    json_object_set_new(answer, "mac", json_string("A4CF12F45E01"));
    if (gen == 1)
    {
      // json_object_set takes its own reference, so the value borrowed from the catalogue survives
      // the json_decref of the answer. The json_object_set_new calls hand over a fresh value
      // instead. Swapping the two would unbalance the reference counts.
      json_object_set(answer, "type", json_object_get(match, "type"));
      json_object_set_new(answer, "auth", json_false());
      json_object_set_new(answer, "fw", json_string("20230913-112003/v1.14.0-gcb84623"));
    }
    else
    {
      json_object_set_new(answer, "id", json_string("shellydevice-a4cf12f45e01"));
      json_object_set(answer, "model", json_object_get(match, "model"));
      json_object_set_new(answer, "gen", json_integer(gen));
      json_object_set_new(answer, "app", json_string("App"));
      json_object_set_new(answer, "auth_en", json_true());
      // Copied only when the descriptor matches on a profile, so the other answers carry no such
      // key.
      if (json_object_get(match, "profile") != nullptr)
        json_object_set(answer, "profile", json_object_get(match, "profile"));
    }
    char* text = json_dumps(answer, JSON_COMPACT);
    answers.texts.emplace_back(text);
    // json_dumps allocates the text for the caller, and the vector already holds its own copy.
    free(text);
    json_decref(answer);
  }
  answers.texts.emplace_back(R"({"type":"SHSW-99","mac":"A4CF12F45E01","auth":false})");
  answers.texts.emplace_back(R"({"gen":3,"model":"S3XX-999","mac":"A4CF12F45E01","auth_en":false})");
  for (const std::string& text : answers.texts)
  {
    // Parsed here once, so that BM_Shelly_MatchIdentity can time the match without the parse.
    ShellyIdentity identity;
    ShellyIdentity_Parse(text.c_str(), &identity);
    answers.identities.push_back(identity);
  }
  return answers;
}

void BM_Shelly_IdentifyAnswer(benchmark::State& state)
{
  const Answers& answers = CatalogueAnswers();
  size_t i = 0;
  for (auto _ : state)
  {
    ShellyIdentity identity;
    ShellyIdentity_Parse(answers.texts[i].c_str(), &identity);
    benchmark::DoNotOptimize(ShellyDescriptor_Match(&identity));
    // Steps through the answers in order and wraps to 0 after the last, so the figure is a mean
    // over the whole mix rather than the cost of one model.
    i = i + 1 < answers.texts.size() ? i + 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Shelly_IdentifyAnswer);

void BM_Shelly_MatchIdentity(benchmark::State& state)
{
  const Answers& answers = CatalogueAnswers();
  size_t i = 0;
  for (auto _ : state)
  {
    benchmark::DoNotOptimize(ShellyDescriptor_Match(&answers.identities[i]));
    i = i + 1 < answers.identities.size() ? i + 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Shelly_MatchIdentity);

// Builds and frees the jansson tree only. No identity is filled and no descriptor is compared.
void BM_Reference_ParseAnswerOnly(benchmark::State& state)
{
  const Answers& answers = CatalogueAnswers();
  size_t i = 0;
  for (auto _ : state)
  {
    json_t* root = json_loads(answers.texts[i].c_str(), 0, nullptr);
    benchmark::DoNotOptimize(root);
    json_decref(root);
    i = i + 1 < answers.texts.size() ? i + 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_ParseAnswerOnly);

void BM_Reference_HashMapByModel(benchmark::State& state)
{
  const Answers& answers = CatalogueAnswers();
  std::unordered_map<std::string, size_t> byModel;
  std::vector<std::string> keys;
  for (size_t i = 0; i < answers.identities.size(); i++)
  {
    const ShellyIdentity& identity = answers.identities[i];
    // Generation, type and model are joined, then a slash and the profile: generation 3, no type,
    // model S3XX-999 and no profile give "3S3XX-999/". On a repeated key emplace keeps the first
    // index, and a lookup still hits.
    keys.push_back(std::to_string(identity.gen) + identity.type + identity.model + "/" + identity.profile);
    byModel.emplace(keys.back(), i);
  }
  size_t i = 0;
  for (auto _ : state)
  {
    const ShellyIdentity& identity = answers.identities[i];
    // The key is put together inside the timed loop, so the figure holds the string building as
    // well as the hash lookup. It must be composed exactly as in the filling loop above, or the
    // lookups would time misses.
    std::string key = std::to_string(identity.gen) + identity.type + identity.model + "/" + identity.profile;
    benchmark::DoNotOptimize(byModel.find(key));
    i = i + 1 < answers.identities.size() ? i + 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_HashMapByModel);

} // namespace
