// A response from any server we reach: status line, headers, length or chunked bodies, and the
// Digest challenge, fed through the request's own task in reads of varying size.
#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// Borrows the input for one call; offset never passes size, because FeedRead clamps every read to
// what is left.
struct Feed
{
  const uint8_t* data;
  size_t size;
  size_t offset;
  uint32_t step;
  uint32_t calls;
};
Feed s_Feed;
bool s_Finished;

int32_t FeedConnect(void*) { return 0; }
int32_t FeedWrite(void*, const void*, uint32_t length) { return (int32_t)length; }
int32_t FeedDisconnect(void*) { return 1; }
// Only clears the pointer: the context is the static s_Feed, which must not be freed.
void FeedDispose(void** context) { *context = nullptr; }
int32_t FeedRead(void*, void* buffer, uint32_t length)
{
  // Calls 7, 14 and so on deliver nothing and leave offset alone, so the response also stalls
  // midway.
  if ((++s_Feed.calls % 7) == 0)
    return 0; // the peer has nothing for now
  if (s_Feed.offset >= s_Feed.size)
    return -1;
  size_t n = s_Feed.size - s_Feed.offset;
  if (n > s_Feed.step)
    n = s_Feed.step;
  if (n > length)
    n = length;
  // With 10 bytes left, a step of 4 and a large enough buffer, the reads give 4, 4 and 2 bytes.
  memcpy(buffer, s_Feed.data + s_Feed.offset, n);
  s_Feed.offset += n;
  return (int32_t)n;
}

void Done(void*, int32_t event, SimpleHTTPClient* request)
{
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  s_Finished = true;
  // Reads one byte past the body's length, so the buffer must hold a terminator there.
  if (event == SIMPLEHTTPCLIENT_EVENT_DONE && request->response.data != nullptr &&
      request->response.data[request->response.length] != '\0')
    abort(); // a body in memory is always a text
  const char* challenge = SimpleHTTPClient_GetHeader(request, "www-authenticate");
  if (challenge != nullptr)
  {
    char out[1024];
    SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/x", challenge, 1, "0011223344556677", out, sizeof(out));
    if (strlen(out) >= sizeof(out))
      abort();
  }
}

void NoSleep(uint32_t)
{
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool started = false;
  if (!started)
  {
    g_StateMachineWorker_Sleep = NoSleep;
    StateMachineWorker_Initialize();
    g_SimpleHTTPClient_MaxMemoryBody = 1u << 20;
    started = true;
  }
  if (size < 1)
    return 0;
  // A first byte of 200 gives a step of 200 % 64 + 1 = 9. The + 1 matters: a step of 0 would never
  // advance the feed.
  s_Feed = {data + 1, size - 1, 0, (uint32_t)(data[0] % 64) + 1, 0};
  s_Finished = false;

  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof(config));
  strcpy(config.url, "http://127.0.0.1/x?y=1");
  SimpleHTTPClient* request = SimpleHTTPClient_Initiate(0, &config);
  if (request == nullptr)
    abort();
  // The transport made by SimpleHTTPClient_Initiate is disposed before it is overwritten, and both
  // happen before the first worker pass, so the request only ever runs on the feed.
  request->transport.DisposePtr(&request->transport.context);
  request->transport = {&s_Feed, FeedConnect, FeedRead, FeedWrite, FeedDisconnect, FeedDispose};
  request->callback = Done;
  // Larger than the 200000 ticks the loop below can add to now, so a stuck request meets the abort
  // and is not hidden by a timeout.
  request->timeoutMS = 1000000;
  Buffer_Addsprintf(&request->request, "GET /x HTTP/1.1\r\n\r\n");

  uint64_t now = 1000;
  for (int i = 0; i < 200000 && !s_Finished; i++, now++)
    StateMachineWorker_Work(&now);
  if (!s_Finished)
    abort(); // every response ends, one way or another
  // Done is called from within a pass; a few more let the worker move on before the next input
  // refills s_Feed.
  for (int i = 0; i < 3; i++, now++)
    StateMachineWorker_Work(&now);
  return 0;
}
