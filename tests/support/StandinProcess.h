// The stand-in cloud as a child process for the tests that run the controller (or its core) against it.
#pragma once

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef VORO_CLOUD_STANDIN_PATH
#define VORO_CLOUD_STANDIN_PATH "cloud-standin"
#endif

// The stand-in with its data in folder/cloud, every port picked freely; its record file parsed.
struct StandinCloud
{
  ChildProcess process;
  std::string folder;
  // The ports stay 0 until Start has read them from the program's "ready" line, so anything that
  // needs a port must come after Start.
  int cloudPort = 0;
  int dnsPort = 0;
  int httpsPort = 0;

  // extra: further flags (e.g. "--http-port=-1").
  void Start(const std::string& parent, const std::vector<std::string>& extra = {})
  {
    folder = parent + "/cloud";
    mkdir(folder.c_str(), 0755);
    std::vector<std::string> args = {VORO_CLOUD_STANDIN_PATH, "--data=" + folder, "--port=0", "--dns-port=0",
                                     "--https-port=0"};
    bool http = false;
    // rfind with position 0 tests only the start of the flag. A caller's "--http-port=-1"
    // therefore leaves out the default "--http-port=0", and the option is passed once.
    for (const std::string& flag : extra)
      http = http || flag.rfind("--http-port=", 0) == 0;
    if (!http)
      args.push_back("--http-port=0");
    args.insert(args.end(), extra.begin(), extra.end());
    std::string output = parent + "/cloud.out";
    // ASSERT_* returns from Start alone, not from its caller, which goes on with the ports still
    // 0.
    ASSERT_TRUE(process.Start(args, parent, output, {}));
    ASSERT_TRUE(Standin_WaitFor([&] { return Standin_ReadAll(output).find("ready ") != std::string::npos; }, 20000))
      << Standin_ReadAll(output);
    std::string ready = Standin_ReadAll(output);
    // Cuts off whatever was printed earlier, because sscanf matches from the first character.
    ready = ready.substr(ready.find("ready "));
    ASSERT_EQ(sscanf(ready.c_str(), "ready cloud=%d dns=%d https=%d", &cloudPort, &dnsPort, &httpsPort), 3);
  }

  void Stop()
  {
    // Also runs when Start was never reached, as after a skipped SetUp; then there is nobody to
    // send "quit" to. A started program gets 5 seconds to leave by itself before it is killed.
    if (process.pid > 0)
    {
      process.Send("quit\n");
      if (process.Wait(5000) < 0)
        process.Kill();
    }
    process.Kill();
  }

  std::string CA() const { return folder + "/ca.pem"; }

  // Every record line so far, parsed (the caller frees them with Free).
  std::vector<json_t*> Records() const
  {
    std::vector<json_t*> out;
    std::istringstream lines(Standin_ReadAll(folder + "/record.jsonl"));
    std::string line;
    while (std::getline(lines, line))
    {
      // A line that does not parse, such as one still being written, is left out; the next call
      // reads the file from the beginning again and can pick it up.
      json_t* record = json_loads(line.c_str(), 0, nullptr);
      if (record != nullptr)
        out.push_back(record);
    }
    return out;
  }

  static void Free(std::vector<json_t*>& records)
  {
    for (json_t* record : records)
      json_decref(record);
    records.clear();
  }

  // The records of one event that satisfy the predicate (the caller frees them with Free).
  std::vector<json_t*> Events(const char* event, const std::function<bool(json_t*)>& accept = nullptr) const
  {
    std::vector<json_t*> all = Records();
    std::vector<json_t*> out;
    for (json_t* record : all)
    {
      const char* name = json_string_value(json_object_get(record, "event"));
      // The extra reference keeps an accepted record alive when Free(all) drops the list's own.
      if (name != nullptr && strcmp(name, event) == 0 && (!accept || accept(record)))
        out.push_back(json_incref(record));
    }
    Free(all);
    return out;
  }

  size_t CountOf(const char* event, const std::function<bool(json_t*)>& accept = nullptr) const
  {
    std::vector<json_t*> found = Events(event, accept);
    size_t count = found.size();
    Free(found);
    return count;
  }

  bool WaitForEvent(const char* event, int timeoutMS, const std::function<bool(json_t*)>& accept = nullptr,
                    size_t count = 1) const
  {
    // Counts from the start of the record file, so events from before the call count too: to wait
    // for a second reply after one has come, pass count 2.
    return Standin_WaitFor([&] { return CountOf(event, accept) >= count; }, timeoutMS);
  }

  // A missing field, or one of another type, reads as 0, false or "", so these cannot tell an
  // absent field from a zero one.
  static int64_t Int(json_t* record, const char* name) { return json_integer_value(json_object_get(record, name)); }
  static bool True(json_t* record, const char* name) { return json_is_true(json_object_get(record, name)); }
  static std::string Text(json_t* record, const char* name)
  {
    const char* text = json_string_value(json_object_get(record, name));
    return text != nullptr ? text : "";
  }
};
