// Polls per second of 32 SHELLY devices (generation 1 relays, each on a stand-in Shelly device of
// its own loopback address, port 80): each iteration moves the clock by the poll interval, runs one
// work step of every device and turns the task worker until every poll has come back and landed in
// its point. Beside it the floor of the same exchange: 32 blocking GETs of "/status" over plain
// sockets, one after the other, parsed with jansson.
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wrap_key.h"
#include "ShellyPeer.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kDevices = 32;

// Simulated time in milliseconds. Only the poll benchmark moves it, so the time between polls
// costs no waiting.
uint64_t s_MonotonicMS = 1000000;

// Splits the milliseconds into seconds and nanoseconds: 1234567 becomes 1234 s and 567000000 ns.
// The clock id is ignored, and 0 reports success as clock_gettime does.
int ReadBenchClock(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_MonotonicMS / 1000);
  now->tv_nsec = (long)(s_MonotonicMS % 1000) * 1000000L;
  return 0;
}

// The last octet is i + 1, so devices 0 to 31 end in 1 to 32. An address of its own for each peer
// lets them all listen on the same port.
std::string AddressOf(int i)
{
  return "127.18.3." + std::to_string(i + 1);
}

// Walks the worker's task list and counts the HTTP client's tasks. Tasks marked deleted may still
// be linked in the list, so they are left out; otherwise Drain could wait on finished requests.
int32_t HTTPTasks()
{
  int32_t count = 0;
  for (LinkedListNode* node = g_StateMachineWorker.tasks.first; node != nullptr; node = node->next)
  {
    StateMachineTask* task = (StateMachineTask*)node->value;
    count += !task->deleted && task->function == SimpleHTTPClient_TaskFunc;
  }
  return count;
}

// The constructor returns at the first step that fails, which leaves ok false, and the benchmarks
// then skip with an error.
struct Setup
{
  std::string previous, dir;
  corestacks::TestKey controllerKey, clientKey;
  corestacks::Stacks stacks;
  std::vector<std::unique_ptr<ShellyPeer>> peers;
  std::vector<VirtualDevice*> devices;
  // Filled by hand in the constructor, in place of answers from the network.
  Mdns_Browser browser;
  bool ok = false;

  Setup()
  {
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    char pattern[] = "/tmp/shelly-bench-XXXXXX";
    dir = mkdtemp(pattern) != nullptr ? pattern : "";
    if (dir.empty() || chdir(dir.c_str()) != 0)
      return;
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
    // Set before the stacks and devices are created, so that whatever reads time through this hook
    // sees the simulated clock from its start.
    g_SystemTime_ReadMonotonicClock = ReadBenchClock;
    wrap_key_SetGlobalPath((dir + "/wrap.key").c_str());
    if (!corestacks::MakeKey(&controllerKey) || !corestacks::MakeKey(&clientKey) ||
        !stacks.Start(&controllerKey, &clientKey))
      return;
    stacks.captureWire = false;
    if (VirtualManager_Initialize() != 0 || ShellyDescriptor_Load() != 0 || Shelly_Register() == nullptr)
      return;
    Mdns_Browser_Init(&browser);
    for (int i = 0; i < kDevices; i++)
    {
      char mac[13];
      // Two hex digits of i complete the twelve of the address: device 31 gets A4CF12F4001F. With
      // the terminator that fills the 13 bytes exactly.
      snprintf(mac, sizeof mac, "A4CF12F400%02X", i);
      ShellyPeerConfig config;
      config.gen = 1;
      config.type = "SHSW-1";
      config.mac = mac;
      config.address = AddressOf(i);
      config.port = 80;
      peers.push_back(std::make_unique<ShellyPeer>(config));
      if (!peers.back()->Start())
        return;
      char id[37];
      snprintf(id, sizeof id, "5e11e000-0000-4000-8000-0000000000%02x", i);
      json_t* document = json_pack("{s:s, s:s, s:{s:s, s:i, s:s}}", "id", id, "name", mac, "data", "mac", mac, "gen",
                                   1, "type", "SHSW-1");
      VirtualDevice* device = nullptr;
      int32_t rc = VirtualManager_CreateDevice("SHELLY", document, &device);
      // Released before the result is looked at, so the failing path frees it too.
      json_decref(document);
      if (rc != 0)
        return;
      devices.push_back(device);
    }
    // The browser holds 16 entries: the addresses are confirmed in two rounds.
    for (int round = 0; round < 2; round++)
    {
      for (int i = 0; i < Mdns_Browser_MaxEntries; i++)
      {
        // Round 1, entry 3 is device 19 with 16 entries a round. The index into peers is not
        // checked, so two rounds of entries must not exceed kDevices, and must reach it for every
        // device to be given an address.
        int n = round * Mdns_Browser_MaxEntries + i;
        Mdns_Browser_Entry* entry = &browser.entries[i];
        memset(entry, 0, sizeof *entry);
        snprintf(entry->instance, sizeof entry->instance, "shelly1-%s", peers[n]->Config().mac.c_str());
        snprintf(entry->host, sizeof entry->host, "shelly1-%s.local", peers[n]->Config().mac.c_str());
        entry->ipv4Valid = 1;
        inet_pton(AF_INET, AddressOf(n).c_str(), entry->ipv4);
        entry->expiry = 1000000;
      }
      // Each round is drained before the next one overwrites the entries, so the requests it
      // started are over by then.
      ShellyDevice_WorkAll(&browser, s_MonotonicMS);
      if (!Drain())
        return;
    }
    // A device without an address has nowhere to send its poll, so the setup counts as failed if
    // even one lacks it.
    for (VirtualDevice* device : devices)
      if (ShellyDevice_Get(device) == nullptr || ShellyDevice_Get(device)->address[0] == '\0')
        return;
    ok = true;
  }

  // Turns the worker (the clock standing still) until no request is under way.
  bool Drain()
  {
    // The limit is taken from the real clock, because the simulated one does not move in here and
    // would never reach it. With no request queued the loop is skipped and the result is true at
    // once.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint64_t now = s_MonotonicMS;
    while (HTTPTasks() > 0)
    {
      // Turning the worker 64 times per check keeps the list walk and the clock read a small part
      // of the measured time.
      for (int i = 0; i < 64; i++)
        StateMachineWorker_Work(&now);
      if (std::chrono::steady_clock::now() > end)
        return false;
    }
    return true;
  }

  ~Setup()
  {
    // The devices go first, while the descriptors, the manager and the peers still exist. The
    // working directory is left before it is removed.
    Shelly_DestroyAll();
    ShellyDescriptor_Dispose();
    VirtualManager_Dispose();
    stacks.Stop();
    peers.clear();
    wrap_key_SetGlobalPath(nullptr);
    if (chdir(previous.c_str()) != 0)
      perror("chdir");
    // With an error_code remove_all reports failure through it instead of throwing a filesystem
    // error out of the destructor.
    std::error_code ignored;
    if (!dir.empty())
      std::filesystem::remove_all(dir, ignored);
  }
};

Setup& Shared()
{
  // Created by whichever benchmark asks first, shared by both and destroyed at exit. A failed
  // setup is not tried again.
  static Setup setup;
  return setup;
}

void BM_ShellyPoll_32Devices(benchmark::State& state)
{
  Setup& setup = Shared();
  if (!setup.ok)
  {
    state.SkipWithError("the stand-ins or the devices could not be set up (port 80 on 127.18.3.x needs root)");
    return;
  }
  int64_t polls = 0;
  for (auto _ : state)
  {
    // A full interval makes the devices due together. After a smaller step some might not be due,
    // and Drain would return without their exchange having taken place.
    s_MonotonicMS += ShellyDevice_DefaultIntervalMS;
    ShellyDevice_WorkAll(&setup.browser, s_MonotonicMS);
    if (!setup.Drain())
    {
      state.SkipWithError("polls did not come back");
      return;
    }
    polls += kDevices;
  }
  state.SetItemsProcessed(polls);
  state.counters["polls/s"] = benchmark::Counter((double)polls, benchmark::Counter::kIsRate);
}
// Real time is used because waiting on sockets does not show in the thread's CPU time, and the
// rate counter is divided by the same time.
BENCHMARK(BM_ShellyPoll_32Devices)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same 32 exchanges as blocking requests one after the other.
bool BlockingGet(const std::string& address, std::string* body)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  // Failures are carried in ok rather than returned, so that every path reaches the close below.
  bool ok = connect(fd, (sockaddr*)&peer, sizeof peer) == 0;
  // "Connection: close" asks the peer to end the connection after its reply, and that end is what
  // stops the recv loop; the length header is not read.
  std::string request = "GET /status HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  ok = ok && send(fd, request.data(), request.size(), 0) == (ssize_t)request.size();
  std::string reply;
  char chunk[4096];
  ssize_t n;
  while (ok && (n = recv(fd, chunk, sizeof chunk, 0)) > 0)
    reply.append(chunk, (size_t)n);
  close(fd);
  // The body starts after the blank line, four bytes past the match: found at 40, it begins at 44.
  size_t start = reply.find("\r\n\r\n");
  if (!ok || start == std::string::npos)
    return false;
  *body = reply.substr(start + 4);
  return true;
}

void BM_BlockingSocketGet_32Devices(benchmark::State& state)
{
  Setup& setup = Shared();
  if (!setup.ok)
  {
    state.SkipWithError("the stand-ins could not be set up");
    return;
  }
  int64_t polls = 0;
  for (auto _ : state)
  {
    for (int i = 0; i < kDevices; i++)
    {
      std::string body;
      if (!BlockingGet(AddressOf(i), &body))
      {
        state.SkipWithError("a blocking GET failed");
        return;
      }
      json_error_t error;
      json_t* reply = json_loads(body.c_str(), 0, &error);
      // A body that does not parse gives a null reply, which both the lookup and json_decref
      // accept.
      benchmark::DoNotOptimize(json_object_get(reply, "relays"));
      json_decref(reply);
    }
    polls += kDevices;
  }
  state.SetItemsProcessed(polls);
  state.counters["polls/s"] = benchmark::Counter((double)polls, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockingSocketGet_32Devices)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
