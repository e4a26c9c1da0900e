// The software listing comes from the download server: whatever its body, an update starts only for
// the version the configuration pins (or, pinned to 0, for a newer one than the running program),
// and only with a hash that is not all zeros. The first byte of the input picks the pinned version;
// the rest is the listing as the HTTP client hands it over.
#include "FuzzSupport.h"
#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/ota/OTA.h"
#include "VoroCore/VoroCore.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <vector>

static int32_t s_StartedVersion = -1;
static uint8_t s_StartedHash[16];

static int32_t CatchStart(const char* url, const uint8_t md5[16])
{
  const char* name = strrchr(url, '/');
  s_StartedVersion = name != nullptr ? atoi(name + 1) : -2;
  memcpy(s_StartedHash, md5, sizeof s_StartedHash);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  static SimpleHTTPClient s_Request;
  if (!s_Ready)
  {
    FuzzEnterTempDir("ota-listing-fuzz");
    FuzzSetClocks(1700000000000ull, 100000);
    if (StateMachineWorker_Initialize() != 0 || OTA_Initialize() != 0 || g_OTA == nullptr)
      abort();
    g_OTA->backend.Start = CatchStart;
    s_Ready = true;
  }
  if (size < 1 || size > 1 << 16)
    return 0;
  const int32_t running = VOROCORE_SOFTWARE_NUMBER;
  const int32_t pins[] = {0, running, running + 66, running - 1};
  int32_t pinned = pins[data[0] % 4];
  json_decref(g_VoroCore.config);
  g_VoroCore.config = json_pack("{s:{s:i, s:s}}", "software", "version", (int)pinned, "channel", "stable");
  g_OTA->running = 0;
  s_StartedVersion = -1;

  std::vector<uint8_t> body(size);
  memset(&s_Request, 0, sizeof s_Request);
  if (Buffer_Set(&s_Request.response, body.data(), (uint32_t)body.size()) != 0 ||
      Buffer_AddBuffer(&s_Request.response, data + 1, (uint32_t)size - 1) != 0)
    abort();
  OTA_CheckLatestCallback(g_OTA, SIMPLEHTTPCLIENT_EVENT_DONE, &s_Request);

  if (s_StartedVersion != -1)
  {
    FUZZ_CHECK(pinned == 0 ? s_StartedVersion > running : s_StartedVersion == pinned && pinned != running);
    static const uint8_t zero[16] = {};
    FUZZ_CHECK(memcmp(s_StartedHash, zero, sizeof zero) != 0);
  }
  return 0;
}
