#include "Libs/wCom/Client/CloudClientSession.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/wComDevice.h"

#include "Libs/wCom/wComSession.h"

#include <cstring>

static const char s_Tag[] = "CloudClientSession";

int32_t CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network,
                                      const ComValue* function, const ComValue* channel, const ComValue* remoteID)
{
  if (session == nullptr)
    return -1;
  uint8_t allocated = session->allocated;
  memset(session, 0, sizeof *session);
  session->allocated = allocated;
  session->network = network;
  int32_t rc = network != nullptr && network->device != nullptr
                   ? wComDevice_CreateSession(network->device, nullptr, function, channel, remoteID, &session->session)
                   : -10;
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComDevice_CreateSession: %i", rc);
    session->session = nullptr;
    return -1;
  }
  session->initialized = 1;
  VLOG_DBG(s_Tag, "CloudClientSession_Initialize(%p): %s", (void*)session, ComValue_ToString(&network->networkID));
  return 0;
}

int32_t CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function,
                                         const ComValue* channel, const ComValue* remoteID, CloudClientSession** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  CloudClientSession* session = (CloudClientSession*)WAllocator_Calloc(sizeof(CloudClientSession));
  if (session == nullptr)
    return -1;
  session->allocated = 1;
  int32_t rc = CloudClientSession_Initialize(session, network, function, channel, remoteID);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "CloudClientSession_Initialize: %i", rc);
    WAllocator_Free(session);
    return -2;
  }
  *out = session;
  return 0;
}

void CloudClientSession_Dispose(CloudClientSession* session)
{
  if (session == nullptr || !session->initialized)
    return;
  VLOG_DBG(s_Tag, "CloudClientSession_Dispose(%p)", (void*)session);
  if (session->session != nullptr && session->network != nullptr)
    wComDevice_DestroySession(session->network->device, session->session);
  session->session = nullptr;
  session->initialized = 0;
}

void CloudClientSession_DisposePtr(CloudClientSession** session)
{
  if (session == nullptr || *session == nullptr)
    return;
  CloudClientSession_Dispose(*session);
  if ((*session)->allocated)
    WAllocator_Free(*session);
  *session = nullptr;
}

int32_t CloudClientSession_CreateMessage(CloudClientSession* session, ComMessage_Type type, const char* method,
                                         int32_t bodyCapacity, ComMessage** out)
{
  if (session == nullptr || session->session == nullptr || out == nullptr)
    return -1;
  int32_t rc = wComSession_CreateMessage(session->session, nullptr, type, method, bodyCapacity, out);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComSession_CreateMessage: %i", rc);
    return -1;
  }
  return 0;
}

int32_t CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeoutMS,
                                       int32_t tries, ComMessage_Callback callback, void* context)
{
  if (session == nullptr || session->session == nullptr || message == nullptr)
    return -1;
  int32_t rc = wComSession_SendMessage(session->session, message, timeoutMS, tries, callback, context);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComSession_SendMessage: %i", rc);
    return -1;
  }
  return 0;
}

void CloudClientSession_DestroyMessage(CloudClientSession* session, ComMessage* message)
{
  if (session == nullptr || session->session == nullptr || message == nullptr)
    return;
  wComSession_DestroyMessage(session->session, message);
}

int32_t CloudClientSession_SetUtilizer(CloudClientSession* session, const char* uuidText)
{
  if (session == nullptr || session->session == nullptr)
    return 1;
  int32_t rc = uuid_Parse(&session->session->sessionUUID, uuidText != nullptr ? uuidText : "");
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "uuid_Parse(%s) failed: %i", uuidText != nullptr ? uuidText : "(null)", rc);
    return -1;
  }
  return 0;
}

void CloudClientSession_OnMessage(CloudClientSession* session, void* context, CloudClientSession_JSONHandler handler)
{
  if (session == nullptr || session->session == nullptr)
    return;
  session->session->owner = context;
  session->session->jsonCallback = handler;
  session->session->messageCallback = nullptr;
}

void CloudClientSession_Work(CloudClientSession* session)
{
  (void)session;
}
