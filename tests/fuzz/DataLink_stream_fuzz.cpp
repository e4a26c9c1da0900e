// The cloud peer's bytes reach the link's frame reader unchecked: any stream, cut into reads of any
// size, must end in delivered frames of at most 500 body bytes or dropped ones, never a write past
// the frame room. The first byte picks the read sizes.
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/DataLink.h"

#include <cstdlib>
#include <cstring>

namespace
{

struct Feed
{
  const uint8_t* data;
  size_t size;
  size_t at;
  uint8_t piece;
};

int32_t _Read(void* c, uint8_t* buffer, uint32_t capacity)
{
  Feed* feed = (Feed*)c;
  size_t n = feed->size - feed->at;
  size_t want = 1 + (feed->at * 31 + feed->piece) % (feed->piece == 0 ? 507u : feed->piece);
  if (n > want)
    n = want;
  if (n > capacity)
    n = capacity;
  memcpy(buffer, feed->data + feed->at, n);
  feed->at += n;
  return (int32_t)n;
}

int32_t _Write(void*, const uint8_t*, uint32_t count)
{
  return (int32_t)count;
}

int32_t _Received(void*, ComMessage* message, uint64_t)
{
  if (message->body.unread == 0 || message->body.unread > ComMessage_MAX_SIZE ||
      message->proto != ComMessage_ProtoType_WCOM)
    abort();
  return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0 || size > 65536)
    return 0;
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  Feed feed = {data + 1, size - 1, 0, data[0]};
  DataLink* link = (DataLink*)malloc(sizeof(DataLink));
  DataLink_Initialize(link);
  DataLink_SetupRecord setup = {&feed, nullptr, _Read, _Write, nullptr, nullptr, nullptr};
  DataLink_Setup(link, &setup);
  link->m_FuncOut = {nullptr, nullptr, _Received};
  uint64_t now = 1000;
  for (size_t guard = 0; feed.at < feed.size && guard < 200000; guard++)
  {
    DataLink_Work(link, now);
    // Reads only happen while connected; a time-out passes like real time would.
    now += 50;
    if (link->readState < DataLink_ReadState_Idle || link->readState > DataLink_ReadState_CRCFailed)
      abort();
  }
  DataLink_Dispose(link);
  free(link);
  return 0;
}
