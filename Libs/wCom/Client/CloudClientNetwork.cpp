#include "Libs/wCom/Client/CloudClientNetwork.h"

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"

#include <cstring>

static const char s_Tag[] = "CloudClientNetwork";

CloudClientNetwork* g_CloudNetwork = nullptr;

int32_t CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkID)
{
  if (network == nullptr)
    return -1;
  uint8_t allocated = network->allocated;
  memset(network, 0, sizeof *network);
  network->allocated = allocated;
  network->client = client;
  if (networkID != nullptr)
    network->networkID = *networkID;
  LinkedList_Initialize(&network->sessions);
  wComTransport* transport = nullptr;
  if (g_BusHandler != nullptr && g_BusHandler->defaultBus != nullptr)
    transport = g_BusHandler->defaultBus->transport;
  int32_t rc = client != nullptr && transport != nullptr
                   ? wComTransport_CreateDevice(transport, &client->ownID, &network->networkID, &network->device)
                   : -10;
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComTransport_CreateDevice: %i", rc);
    network->device = nullptr;
    return -1;
  }
  network->initialized = 1;
  return 0;
}

int32_t CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  CloudClientNetwork* network = (CloudClientNetwork*)WAllocator_Calloc(sizeof(CloudClientNetwork));
  if (network == nullptr)
    return -1;
  network->allocated = 1;
  int32_t rc = CloudClientNetwork_Initialize(network, client, networkID);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "CloudClientNetwork_Initialize: %i", rc);
    WAllocator_Free(network);
    return -2;
  }
  *out = network;
  return 0;
}

int32_t CloudClientNetwork_InitializeGlobal(const ComValue* networkID)
{
  if (g_CloudClient == nullptr || !g_CloudClient->initialized)
    return -1;
  if (g_CloudNetwork != nullptr)
    return 1;
  int32_t rc = CloudClientNetwork_InitializePtr(g_CloudClient, networkID, &g_CloudNetwork);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "CloudClientNetwork_InitializePtr: %i", rc);
    return -2;
  }
  return 0;
}

void CloudClientNetwork_Dispose(CloudClientNetwork* network)
{
  if (network == nullptr || !network->initialized)
    return;
  CloudClientSession* session;
  while ((session = (CloudClientSession*)LinkedList_RemoveFirst(&network->sessions)) != nullptr)
    CloudClientSession_DisposePtr(&session);
  LinkedList_Dispose(&network->sessions);
  if (network->device != nullptr)
    wComTransport_RemoveDevice(network->device->transport, &network->device);
  network->initialized = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** network)
{
  if (network == nullptr || *network == nullptr)
    return;
  CloudClientNetwork* record = *network;
  CloudClientNetwork_Dispose(record);
  if (record->allocated)
    WAllocator_Free(record);
  if (g_CloudNetwork == record)
    g_CloudNetwork = nullptr;
  *network = nullptr;
}

void CloudClientNetwork_DisposeGlobal(void)
{
  CloudClientNetwork_DisposePtr(&g_CloudNetwork);
}

int32_t CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                       const ComValue* remoteID, CloudClientSession** out)
{
  if (network == nullptr || !network->initialized)
    return -1;
  CloudClientSession* session = nullptr;
  int32_t rc = CloudClientSession_InitializePtr(network, function, channel, remoteID, &session);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "CloudClientSession_InitializePtr: %i", rc);
    return -1;
  }
  if (LinkedList_AddLast(&network->sessions, session) != 0)
  {
    CloudClientSession_DisposePtr(&session);
    return -1;
  }
  if (out != nullptr)
    *out = session;
  return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session)
{
  if (network == nullptr || session == nullptr)
    return;
  LinkedList_Remove(&network->sessions, session);
  CloudClientSession_DisposePtr(&session);
}

int32_t CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out)
{
  if (network == nullptr || !network->initialized)
    return 1;
  const wComDevice_SessionOps* ops = network->device != nullptr ? network->device->sessionOps : nullptr;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&network->sessions); node != nullptr; node = node->next)
  {
    CloudClientSession* session = (CloudClientSession*)node->value;
    bool match = function == nullptr;
    if (!match && ops != nullptr && ops->getFunction != nullptr && session->session != nullptr)
    {
      const ComValue* own = ops->getFunction(session->session);
      match = own != nullptr && ComValue_Compare(own, function) == 0;
    }
    if (match)
    {
      if (out != nullptr)
        *out = session;
      return 0;
    }
  }
  return 1;
}

void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session)
{
  if (network == nullptr || session == nullptr)
    return;
  LinkedList_Remove(&network->sessions, session);
}

int32_t CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkID)
{
  if (network == nullptr)
    return -1;
  ComValue_Clear(&network->networkID);
  if (networkID != nullptr)
    network->networkID = *networkID;
  if (network->device != nullptr)
    wComDevice_SetNetworkID(network->device, &network->networkID);
  return 0;
}

void CloudClientNetwork_Work(CloudClientNetwork* network)
{
  if (network == nullptr || !network->initialized)
    return;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&network->sessions); node != nullptr; node = node->next)
    CloudClientSession_Work((CloudClientSession*)node->value);
}
