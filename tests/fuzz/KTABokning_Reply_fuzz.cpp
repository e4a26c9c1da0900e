// The booking block asks a booking service on the local network and turns its answer into outputs:
// any reply body is taken or refused, and the outputs then follow the clock through the booking
// without a crash. The request never goes out: the block's post seam catches it, and the reply is
// handed to the block's completion as the HTTP client would.
#include "FuzzSupport.h"
#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Logics/Blocks/Timing/KTABokning.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicsService.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <vector>

static const char s_Document[] =
  R"({"version":3,"id":"5e0c1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b","name":"app","block":[)"
  R"({"id":1,"type":608,"uuid":"b10c0000-0000-4000-8000-000000000001","constant":)"
  R"({"Address":"127.0.0.1","Port":9,"URL":"api/next","UUID":"0d6f2a44-9b1e-4c3a-8f00-5a7b8c9d0e1f","UpdateInterval":60},)"
  R"("input":[]}]})";

static int s_Posts = 0;

static int32_t CatchPost(SimpleHTTPClient_Config* config, const char*, uint32_t)
{
  SimpleHTTPClient_Config_FreeHeaders(config);
  s_Posts++;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  static SimpleHTTPClient s_Request;
  if (!s_Ready)
  {
    FuzzEnterTempDir("booking-fuzz");
    g_Logics_KTABokning_Post = CatchPost;
    LogicsService_RegisterBlockTypes();
    s_Ready = true;
  }
  if (size > 1 << 16)
    return 0;
  // A fresh block for every input: its first pass, two seconds after the load, asks.
  FuzzSetClocks(1700000000000ull, 100000);
  json_error_t error;
  json_t* document = json_loads(s_Document, 0, &error);
  Logic* application = nullptr;
  if (document == nullptr || Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &application) != 0)
    abort();
  json_decref(document);
  LogicBlock* block = Logic_GetBlock(application, 1);
  if (block == nullptr || block->instance == nullptr)
    abort();
  Logics_KTABokning* self = (Logics_KTABokning*)block->instance;
  int posts = s_Posts;
  FuzzSetClocks(1700000002000ull, 102000);
  Logic_Work(application, 102.0, 1);
  if (s_Posts != posts + 1 || !self->inFlight)
    abort();

  // The reply as the HTTP client hands it over: its own copy of the body, read from the start.
  std::vector<uint8_t> body(size + 1);
  memset(&s_Request, 0, sizeof s_Request);
  if (Buffer_Set(&s_Request.response, body.data(), (uint32_t)body.size()) != 0 ||
      Buffer_AddBuffer(&s_Request.response, data, (uint32_t)size) != 0)
    abort();
  Logics_KTABokning_PostStatus(self, SIMPLEHTTPCLIENT_EVENT_DONE, &s_Request);

  // Through the booking's life: before, during, after, and far later.
  const uint64_t steps[] = {2000, 3000, 3600000, 86400000, 40ull * 365 * 86400000};
  for (uint64_t step : steps)
  {
    FuzzSetClocks(1700000000000ull + step, 103000);
    Logic_Work(application, 103.0, -1);
  }
  Logic_Dispose(application);
  FuzzReapTasks();
  return 0;
}
