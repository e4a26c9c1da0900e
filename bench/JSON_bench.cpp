// Path lookup on a configuration-sized document against the plain jansson member chain it wraps.
#include "Libs/JSON/JSON.h"

#include <benchmark/benchmark.h>

#include <jansson.h>

#include <string>

namespace
{

// About 2 KiB of configuration: the core's sections plus a few service-sized blocks, with the
// looked-up member in the middle of its object.
std::string ConfigText()
{
  std::string text = R"({"version":3,"id":"0f4c2a9e-5b61-4d3f-9a2c-7e81b0c4d5f6","network":"b1e0c7d2-3a44-4f59-8e6b-1c2d3e4f5a6b",)"
                     R"("name":"QVX22","location":"Building A, floor 2","area":"Technical room","rights":"rwxad",)"
                     R"("timezone":{"TZ":"CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"},)";
  text += R"("software":{"version":412,"channel":"stable","hash":"9e107d9d372bb6826bd81d3542a419d6",)"
          R"("update":{"mode":"auto","retries":3,"window":"02:00-04:00","notify":true,"server":"updates"},)"
          R"("history":[410,411,412]},)";
  text += R"("users":[)";
  for (int i = 0; i < 6; i++)
  {
    if (i > 0)
      text += ",";
    text += R"({"name":"user)" + std::to_string(i) + R"(","mail":"user)" + std::to_string(i) +
            R"(@example.com","rights":"rw","enrolled":true,"key":"c0ffee)" + std::to_string(i) + R"("})";
  }
  text += "],";
  // Pads with entries of 53 or 54 bytes until the text reaches 1990, so it ends between 1990 and
  // 2043 bytes before the closing member. Every entry leaves a trailing comma.
  for (int i = 0; text.size() < 1990; i++)
    text += R"("service)" + std::to_string(i) + R"(":{"enabled":true,"poll":1000,"name":"svc"},)";
  // Follows the loop's last comma with a member, since jansson rejects a comma right before a
  // closing brace.
  text += R"("owner":"facility"})";
  return text;
}

json_t* s_Document = nullptr;

// Parses on the first call and hands the same tree to both benchmarks. The reference is borrowed:
// a caller that released it would leave the other benchmark a dangling pointer.
json_t* Document()
{
  if (s_Document == nullptr)
    s_Document = json_loads(ConfigText().c_str(), 0, nullptr);
  return s_Document;
}

void BM_JSON_getString_ThreeSegments(benchmark::State& state)
{
  json_t* document = Document();
  for (auto _ : state)
  {
    // Walks software, update, window to "02:00-04:00"; keep the path equal to the chain below, or
    // the two timings no longer compare.
    const char* value = JSON_getString(document, "software/update/window", "", nullptr);
    benchmark::DoNotOptimize(value);
  }
  // Rebuilds the text only for its length, after the timed loop.
  state.counters["doc_bytes"] = (double)ConfigText().size();
}
BENCHMARK(BM_JSON_getString_ThreeSegments);

void BM_jansson_object_get_Chain(benchmark::State& state)
{
  json_t* document = Document();
  for (auto _ : state)
  {
    // json_object_get returns borrowed references and passes NULL through, so nothing is released
    // here and a missing level ends as a NULL text.
    json_t* value = json_object_get(json_object_get(json_object_get(document, "software"), "update"), "window");
    const char* text = json_string_value(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_jansson_object_get_Chain);

} // namespace
