/*
 * Fits the shared UDPLink functions to broadcast use by handing them the constant s_Kind and the
 * broadcast address. Initialize also hands over UDPBroadcast_WorkTask as the task function; that
 * checks its context and passes the link to UDPBroadcast_Work, which leaves the step itself to
 * UDPLink_Work.
 */
#include "Libs/UDP/UDPBroadcast.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>
#include <netinet/in.h>

static const char s_Tag[] = "UDPBroadcast";

// An empty datagram is no frame at all here and is passed over without a word.
static const UDPLink_Kind s_Kind = {s_Tag, 1, UDPBroadcast_PauseMS, 1, 0};

int32_t UDPBroadcast_Initialize(UDPBroadcast* link, const char* address, uint16_t port)
{
  VLOG_DBG(s_Tag, "UDPBroadcast_Initialize(%s:%u);", address != nullptr ? address : "", (unsigned)port);
  if (link == nullptr)
    return -1;
  return UDPLink_Initialize(link, &s_Kind, address, INADDR_BROADCAST, INADDR_BROADCAST, port, UDPBroadcast_WorkTask);
}

int32_t UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out)
{
  if (out == nullptr)
    return -1;
  UDPBroadcast* link = (UDPBroadcast*)WAllocator_Alloc(sizeof(UDPBroadcast));
  if (link == nullptr)
    return -1;
  int32_t rc = UDPBroadcast_Initialize(link, address, port);
  // Each failure of the initialiser becomes -2, its own code goes only to the log, and the
  // caller's pointer is not written.
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "UDPBroadcast_Initialize: %i", rc);
    WAllocator_Free(link);
    return -2;
  }
  *out = link;
  return 0;
}

void UDPBroadcast_Dispose(UDPBroadcast* link)
{
  VLOG_DBG(s_Tag, "UDPBroadcast_Dispose();");
  if (link != nullptr)
    UDPLink_Dispose(link, &s_Kind);
}

void UDPBroadcast_DisposePtr(UDPBroadcast** link)
{
  if (link == nullptr || *link == nullptr)
    return;
  UDPBroadcast_Dispose(*link);
  WAllocator_Free(*link);
  *link = nullptr;
}

int32_t UDPBroadcast_GetMaxSize(void* link, ComMessage* message)
{
  // The context arrives as an untyped pointer to a UDPBroadcast, so it is cast back to that type
  // first and only then to its base.
  return UDPLink_GetMaxSize((UDPLink*)(UDPBroadcast*)link, message);
}

void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now)
{
  UDPLink_Work(link, &s_Kind, now);
}

void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now)
{
  UDPBroadcast* link = task != nullptr ? (UDPBroadcast*)task->context : nullptr;
  // A null task gives a null link, so the second test never reads through it. A task with no
  // context, or one that differs from its owner's, is deleted instead of worked.
  if (link == nullptr || task->ownerContext != task->context)
  {
    VLOG_ERR(s_Tag, "UDPBroadcast_WorkTask: Invalid StateMachineTask context!");
    if (task != nullptr)
      StateMachineWorker_DeleteTask(task);
    return;
  }
  UDPBroadcast_Work(link, now);
}

void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* body, uint32_t length, uint64_t now)
{
  if (link != nullptr)
    UDPLink_HandlePacket(link, &s_Kind, body, length, now);
}
