// A service's "apps/<uuid>/config.json" is written by the cloud's requests and read at every start:
// any bytes there load as the service's configuration or are set aside with a code, the service's
// own configuration requests answer from what loaded, and a configuration this side saved loads
// again as it was written.
#include "FuzzSupport.h"
#include "Libs/Services/Services.h"

#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <string>

static const char s_Id[] = "d1000000-2222-4333-8444-555566667777";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzEnterTempDir("services-config-fuzz");
  if (size > 1 << 16)
    return 0;
  FuzzSetClocks(1700000000000ull, 100000);
  std::error_code ignored;
  std::filesystem::remove_all("apps", ignored);
  FuzzWriteFile(std::string("apps/") + s_Id + "/config.json", data, size);
  if (Services_InitializeGlobal() != 0)
    abort();
  Services_LoadDynamics();
  Service* service = nullptr;
  if (Services_Get(s_Id, &service) != 0 &&
      (Services_Register(s_Id, "Fuzz", "@", 1, &service) != 0 || service == nullptr))
    abort();
  int32_t loaded = Service_LoadConfig(service);
  json_t* reply = nullptr;
  Services_HandleRequest(nullptr, "list", nullptr, 1, &reply);
  json_decref(reply);
  reply = nullptr;
  Service_HandleRequest(service, nullptr, "read_config", nullptr, 1, &reply, FuzzMonotonicMS());
  json_decref(reply);
  reply = nullptr;
  // A change of one setting goes through the same file.
  json_t* change = json_pack("{s:i}", "x", 2);
  Service_HandleRequest(service, nullptr, "write_config", change, 1, &reply, FuzzMonotonicMS());
  json_decref(change);
  json_decref(reply);
  if (loaded >= 0 && service->config != nullptr)
  {
    json_t* before = json_deep_copy(service->config);
    if (Service_SaveConfig(service, 0) == 0)
    {
      FUZZ_CHECK(Service_LoadConfig(service) >= 0);
      FUZZ_CHECK(json_equal(before, service->config));
    }
    json_decref(before);
  }
  Services_DisposeGlobal();
  FuzzReapTasks();
  return 0;
}
