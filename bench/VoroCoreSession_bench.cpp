// The core session's costs: "Read" answered over an encrypted session between two in-process wCom
// stacks (the app's key exchange signed, every body under the AES key), beside "Discover" over the
// same stacks in clear, the transport's floor; and one user's enrolment (key pair, signature,
// passphrase lock, key files, link) beside the bare generation of an RSA-1024 pair it contains.
#include "VoroCore/VoroCoreSession.h"

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wrap_key.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"
#include "tests/Libs/wCom/ComValueMakers.h"

#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

constexpr uint64_t kRequestTimeoutMS = 100;

// The stacks stamp what they create with the system's monotonic clock and time it out against the
// turns' time: both run on this one, 1 ms a turn, so the run's speed never shows as time-outs.
uint64_t s_MonotonicMS = 1000000;

int ReadBenchClock(clockid_t, struct timespec* now)
{
  now->tv_sec = (time_t)(s_MonotonicMS / 1000);
  now->tv_nsec = (long)(s_MonotonicMS % 1000) * 1000000L;
  return 0;
}

uint64_t Tick()
{
  return ++s_MonotonicMS;
}

// A fresh working directory for the run's files, left again (and removed) at the end.
struct WorkDir
{
  std::string previous;
  std::string path;
  WorkDir()
  {
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    char pattern[] = "/tmp/vorocore-bench-XXXXXX";
    path = mkdtemp(pattern) != nullptr ? pattern : "";
    if (path.empty() || chdir(path.c_str()) != 0)
      path.clear();
  }
  ~WorkDir()
  {
    if (chdir(previous.c_str()) != 0)
      return;
    if (!path.empty())
      system(("rm -rf '" + path + "'").c_str());
  }
};

struct CoreStacks
{
  corestacks::TestKey controllerKey, appKey;
  corestacks::Stacks stacks;
  bool ok = false;

  CoreStacks()
  {
    g_SystemTime_ReadMonotonicClock = ReadBenchClock;
    ok = corestacks::MakeKey(&controllerKey) && corestacks::MakeKey(&appKey) && VoroCore_ReadConfig(nullptr) == 0 &&
         stacks.Start(&controllerKey, &appKey);
    if (!ok)
      return;
    stacks.captureWire = false;
    stacks.coreSession.session->owner = &g_VoroCore;
    stacks.coreSession.session->jsonCallback = VoroCore_JSONMessageReceived;
  }
  ~CoreStacks()
  {
    stacks.Stop();
    g_SystemTime_ReadMonotonicClock = clock_gettime;
    corestacks::DisposeKey(&controllerKey);
    corestacks::DisposeKey(&appKey);
    json_decref(g_VoroCore.config);
    memset(&g_VoroCore, 0, sizeof g_VoroCore);
  }

  wComSession* Connect(bool encrypted)
  {
    uint64_t now = s_MonotonicMS;
    wComSession* session = stacks.Connect(now, nullptr, encrypted);
    s_MonotonicMS = now;
    return session;
  }

  // One request answered: true with code 0.
  bool Ask(wComSession* session, const char* method)
  {
    corestacks::Answer answer;
    json_t* body = json_object();
    ComMessage* message = nullptr;
    int32_t rc = wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, method, body, &message);
    json_decref(body);
    if (rc != 0)
      return false;
    // The request, the reply and its confirmation each leave their queue once answered, so a run of
    // any length stays far below the transport's limit. In process an answer takes two turns.
    if (wComSession_SendMessage(session, message, kRequestTimeoutMS, 1, corestacks::AnswerCallback, &answer) != 0)
    {
      wComSession_DestroyMessage(session, message);
      return false;
    }
    for (uint64_t i = 0; i < kRequestTimeoutMS && answer.responses == 0; i++)
      stacks.Step(Tick());
    return answer.responses == 1 && answer.Code() == 0;
  }
};

void Requests(benchmark::State& state, const char* method, bool encrypted)
{
  VLog_Initialize();
  WorkDir dir;
  CoreStacks core;
  wComSession* session = core.ok ? core.Connect(encrypted) : nullptr;
  if (session == nullptr)
  {
    state.SkipWithError("the stacks or the key exchange failed");
    return;
  }
  int64_t answered = 0;
  for (auto _ : state)
  {
    if (!core.Ask(session, method))
    {
      state.SkipWithError(("request " + std::to_string(answered) + " was not answered").c_str());
      break;
    }
    answered++;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CoreRead_Encrypted(benchmark::State& state)
{
  Requests(state, "Read", true);
}
BENCHMARK(BM_CoreRead_Encrypted)->Unit(benchmark::kMicrosecond);

// Reference: the smallest request over the same stacks, no encryption.
void BM_CoreDiscover_InClear(benchmark::State& state)
{
  Requests(state, "Discover", false);
}
BENCHMARK(BM_CoreDiscover_InClear)->Unit(benchmark::kMicrosecond);

int32_t DropMail(const char*, const char*, const char*)
{
  return 0;
}

void BM_EnrolOneUser(benchmark::State& state)
{
  VLog_Initialize();
  WorkDir dir;
  VoroCoreSettings_Reset();
  snprintf(g_VoroCoreSettings.cloudHost, sizeof g_VoroCoreSettings.cloudHost, "127.0.0.1");
  g_VoroCoreSettings.cloudPort = 9;
  snprintf(g_VoroCoreSettings.dnsResolver, sizeof g_VoroCoreSettings.dnsResolver, "127.0.0.1");
  g_VoroCoreSettings.dnsPort = 9;
  wrap_key_SetGlobalPath((dir.path + "/wrap.key").c_str());
  VoroCore_SendMailFn savedMail = g_VoroCore_SendMail;
  g_VoroCore_SendMail = DropMail;
  const uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  VoroCore_Init(mac, nullptr);
  json_t* job = json_object();
  for (auto _ : state)
  {
    json_t* user = json_pack("{s:s, s:s, s:s}", "mail", "ann@example.com", "name", "Ann", "rights", "LRWCD");
    if (VoroCore_EnrollOneUser(job, user) != 0)
    {
      state.SkipWithError("the enrolment failed");
      json_decref(user);
      break;
    }
    json_decref(user);
  }
  json_decref(job);
  VoroCore_Dispose();
  memset(&g_VoroCore, 0, sizeof g_VoroCore);
  g_VoroCore_SendMail = savedMail;
  wrap_key_SetGlobalPath(nullptr);
  VoroCoreSettings_Reset();
}
BENCHMARK(BM_EnrolOneUser)->Unit(benchmark::kMillisecond);

// Reference: the key generation the enrolment contains, alone.
void BM_GenerateKeyPair1024(benchmark::State& state)
{
  for (auto _ : state)
  {
    uuid id;
    uuid_Generate(&id);
    ComPrivateKey key;
    ComPrivateKey_Initialize(&key, nullptr);
    if (ComPrivateKey_Generate(&key, ComKey_Size_1024, id.text) != 0)
      state.SkipWithError("key generation failed");
    ComPrivateKey_Dispose(&key);
  }
}
BENCHMARK(BM_GenerateKeyPair1024)->Unit(benchmark::kMillisecond);

} // namespace
