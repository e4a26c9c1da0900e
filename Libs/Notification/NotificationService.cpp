// The service "Notification" around the notification engine. Its callbacks reach the record only
// while it is the live g_NotificationService: the registry may still hold the callbacks after the
// dispose.
#include "Libs/Notification/NotificationService.h"

// Registers the notification engine as a service by binding the generic definition service to one
// global record. s_Kind names the callbacks, and each of them passes its context through
// _NotificationService_Live before the generic function sees it. NotificationService_Initialize
// and NotificationService_Dispose work on the address of g_NotificationService, the one state all
// of them share.
const char g_NotificationService_ID[] = "6eb71068-c92a-44ee-84c8-47803afdd9ab";
NotificationService* g_NotificationService = nullptr;

static const DefinitionService_Kind s_Kind = {
    g_NotificationService_ID,
    "Notification",
    "0000000",
    "NotificationService",
    &g_NotificationEngine_Kind,
    {NotificationService_Start, nullptr, NotificationService_Received, NotificationService_Work,
     NotificationService_Stop},
};

// Compares the context with the live record without reading through it, so a stale pointer is only
// compared. The null test keeps a null context from matching while no service exists.
static NotificationService* _NotificationService_Live(void* context)
{
  return context != nullptr && context == g_NotificationService ? g_NotificationService : nullptr;
}

int32_t NotificationService_Initialize(void)
{
  return DefinitionService_Initialize(&s_Kind, &g_NotificationService);
}

void NotificationService_Dispose(void)
{
  DefinitionService_Dispose(&g_NotificationService);
}

int32_t NotificationService_Start(void* context)
{
  return DefinitionService_Start(_NotificationService_Live(context));
}

int32_t NotificationService_Stop(void* context)
{
  return DefinitionService_Stop(_NotificationService_Live(context));
}

// Tests the record itself because its answer for a dead context is 1, unlike the other callbacks,
// which hand the null on.
int32_t NotificationService_Work(void* context, uint64_t now)
{
  NotificationService* record = _NotificationService_Live(context);
  if (record == nullptr)
    return 1;
  return DefinitionService_Work(record, now);
}

int32_t NotificationService_Received(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  return DefinitionService_Received(_NotificationService_Live(context), message, request, reply);
}
