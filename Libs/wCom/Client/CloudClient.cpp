#include "Libs/wCom/Client/CloudClient.h"

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/md5.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "CloudClient";
static const char s_HeartbeatMethod[] = "Heartbeat";
static const char s_DataMethod[] = "Data";

CloudClient* g_CloudClient = nullptr;

static CloudClient_Settings _CloudClient_DefaultSettings(void)
{
  CloudClient_Settings settings = {};
  snprintf(settings.serverID, sizeof settings.serverID, "%s", CloudClient_DefaultServerID);
  snprintf(settings.defaultNetworkID, sizeof settings.defaultNetworkID, "%s", CloudClient_DefaultNetworkID);
  return settings;
}

CloudClient_Settings g_CloudClient_Settings = _CloudClient_DefaultSettings();

void CloudClient_Settings_Reset(void)
{
  g_CloudClient_Settings = _CloudClient_DefaultSettings();
}

/* The TCP client as the data link's carrier; the context is the cloud client, so a read can report a
   lost connection to it. */

static int32_t _CloudClient_Connect(void* context, uint64_t now)
{
  (void)now;
  CloudClient* client = (CloudClient*)context;
  client->carrierLost = 0;
  int32_t rc = TCPClient_Connect(client->tcpClient);
  if (rc == 0)
    VLOG_DBG(s_Tag, "Connecting to %s:%u", client->tcpClient->host.data, (unsigned)client->tcpClient->port);
  else if (rc != 2)
    VLOG_DBG(s_Tag, "TCPClient_Connect(%s:%u): %i", client->tcpClient->host.data, (unsigned)client->tcpClient->port,
             rc);
  return rc;
}

static int32_t _CloudClient_Read(void* context, uint8_t* buffer, uint32_t capacity)
{
  CloudClient* client = (CloudClient*)context;
  int32_t rc = TCPClient_Read(client->tcpClient, buffer, capacity);
  if (rc >= 0)
    return rc;
  // The link reads "nothing" as silence and would hold the dead connection for its whole receive
  // time-out; CloudClient_Work drops it right after this step.
  if (!client->carrierLost)
  {
    if (rc == SOCKET_READ_CLOSED)
      VLOG_INF(s_Tag, "The server closed the connection");
    else
      VLOG_INF(s_Tag, "Connection lost: %i", rc);
  }
  client->carrierLost = 1;
  return 0;
}

static int32_t _CloudClient_Write(void* context, const uint8_t* bytes, uint32_t count)
{
  return TCPClient_Write(((CloudClient*)context)->tcpClient, bytes, count);
}

static int32_t _CloudClient_Disconnect(void* context)
{
  return TCPClient_Disconnect(((CloudClient*)context)->tcpClient);
}

static int32_t _CloudClient_DataLinkGetMaxSize(void* link, ComMessage* message)
{
  (void)link;
  (void)message;
  return CloudClient_LinkMaxSize;
}

/* The "Cloud" bus interface as the network layer's upper layer. */

static int32_t _CloudClient_InterfaceNext(void* interface, ComMessage* message, uint64_t now)
{
  return BridgeInterface_NextMessage((BridgeInterface*)interface, message, now);
}

static int32_t _CloudClient_InterfaceReceived(void* interface, ComMessage* message, uint64_t now)
{
  return BridgeInterface_MessageReceived((BridgeInterface*)interface, message, now);
}

// 0 and the UUID value of the text; -1 when the text is no uuid.
static int32_t _CloudClient_UUIDValue(const char* text, ComValue* out)
{
  uuid parsed;
  ComValue_Clear(out);
  if (text == nullptr || uuid_Parse(&parsed, text) != 0)
    return -1;
  out->type = ComValue_Type_UUID;
  out->size = 16;
  uuid_Export(out->value.bytes, &parsed);
  return 0;
}

// Builds TCP client, data link, network layer and "Cloud" interface; stops at the first part that
// cannot be made, as the client runs (without a connection) on whatever stands.
static void _CloudClient_BuildStack(CloudClient* client, const char* host, uint16_t port)
{
  int32_t rc = TCPClient_InitializePtr(host, port, &client->tcpClient);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TCPClient_InitializePtr: %i", rc);
    return;
  }
  rc = DataLink_InitializePtr(&client->dataLink);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "DataLink_InitializePtr: %i", rc);
    return;
  }
  DataLink_SetupRecord setup = {client,  _CloudClient_Connect, _CloudClient_Read, _CloudClient_Write,
                                nullptr, nullptr,              _CloudClient_Disconnect};
  DataLink_Setup(client->dataLink, &setup);

  rc = wComNetwork_InitializePtr(&client->network);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComNetwork_InitializePtr: %i", rc);
    return;
  }
  // The cloud server is the one peer trusted with the controller's clock.
  client->network->acceptTime = 1;
  client->dataLink->m_FuncOut = {client->network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
  client->network->m_FuncIn = {client->dataLink, _CloudClient_DataLinkGetMaxSize};

  Bridge* bus = g_BusHandler != nullptr ? g_BusHandler->defaultBus : nullptr;
  rc = bus != nullptr ? Bridge_CreateInterface(bus, CloudClient_InterfaceName, 0, &client->busInterface) : -10;
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Bridge_CreateInterface: %i", rc);
    client->busInterface = nullptr;
    return;
  }
  client->network->m_FuncOut = {client->busInterface, _CloudClient_InterfaceNext, _CloudClient_InterfaceReceived};
  client->busInterface->m_FuncDown = {client->network, wComNetwork_GetMaxSize};
}

int32_t CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* ownID)
{
  if (client == nullptr)
    return -1;
  uint8_t allocated = client->allocated;
  memset(client, 0, sizeof *client);
  client->allocated = allocated;
  if (ownID != nullptr)
    client->ownID = *ownID;

  _CloudClient_BuildStack(client, host, port);

  client->task = StateMachineWorker_CreatePrio(client, CloudClient_Work);
  if (client->task == nullptr)
    VLOG_ERR(s_Tag, "StateMachineWorker_CreatePrio: %i", -1);
  LinkedList_Initialize(&client->networks);
  client->centralData = json_object();
  // Needed by the network and session functions below.
  client->initialized = 1;

  ComValue networkID;
  int32_t rc = _CloudClient_UUIDValue(g_CloudClient_Settings.defaultNetworkID, &networkID);
  if (rc == 0)
    rc = CloudClient_NewNetwork(client, &networkID, &client->defaultNetwork);
  if (rc != 0)
    VLOG_DBG(s_Tag, "CloudClient_NewNetwork: %i", rc);
  else
  {
    ComValue function, channel, server;
    ComValue_Clear(&function);
    ComValue_SetString(&function, "Central", 1);
    ComValue_Clear(&channel);
    ComValue_SetUInt8(&channel, 0);
    rc = _CloudClient_UUIDValue(g_CloudClient_Settings.serverID, &server);
    if (rc == 0)
      rc = CloudClientNetwork_OpenSession(client->defaultNetwork, &function, &channel, &server,
                                          &client->centralSession);
    if (rc != 0)
    {
      client->centralSession = nullptr;
      VLOG_DBG(s_Tag, "CloudClientNetwork_OpenSession: %i", rc);
    }
  }
  client->nextRun = 0;
  return 0;
}

int32_t CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* ownID, CloudClient** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  CloudClient* client = (CloudClient*)WAllocator_Calloc(sizeof(CloudClient));
  if (client == nullptr)
    return -1;
  client->allocated = 1;
  int32_t rc = CloudClient_Initialize(client, host, port, ownID);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "CloudClient_Initialize: %i", rc);
    WAllocator_Free(client);
    return -2;
  }
  *out = client;
  return 0;
}

int32_t CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* ownID)
{
  if (g_CloudClient != nullptr)
    return 1;
  int32_t rc = CloudClient_InitializePtr(host, port, ownID, &g_CloudClient);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "CloudClient_InitializePtr: %i", rc);
    return -1;
  }
  return 0;
}

static CloudClient* _CloudClient_Resolve(CloudClient* client)
{
  if (client == nullptr)
    client = g_CloudClient;
  return client != nullptr && client->initialized ? client : nullptr;
}

void CloudClient_Dispose(CloudClient* client)
{
  client = _CloudClient_Resolve(client);
  if (client == nullptr)
    return;
  if (client->defaultNetwork != nullptr)
  {
    if (client->centralSession != nullptr)
    {
      // A heartbeat still queued must not report to the freed client when the transport lets it go.
      if (client->centralSession->session != nullptr)
        wComSession_RemoveCallbacks(client->centralSession->session, client);
      CloudClientNetwork_CloseSession(client->defaultNetwork, client->centralSession);
    }
    client->centralSession = nullptr;
    CloudClient_RemoveNetwork(client, &client->defaultNetwork);
  }
  if (client->task != nullptr)
    StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;

  CloudClientNetwork* network;
  while ((network = (CloudClientNetwork*)LinkedList_RemoveFirst(&client->networks)) != nullptr)
    CloudClientNetwork_DisposePtr(&network);
  LinkedList_Dispose(&client->networks);
  // The core's network is not listed, yet its device and sessions live on the bus that goes below;
  // left alone it would keep pointers into freed records.
  if (g_CloudNetwork != nullptr && g_CloudNetwork->client == client)
    CloudClientNetwork_DisposeGlobal();

  wComNetwork_DisposePtr(&client->network);
  if (client->busInterface != nullptr)
    Bridge_DestroyInterface(client->busInterface->bus, &client->busInterface);
  DataLink_DisposePtr(&client->dataLink);
  TCPClient_DisposePtr(&client->tcpClient);
  BridgeHandler_Dispose();

  if (client->centralData != nullptr)
    json_decref(client->centralData);
  client->centralData = nullptr;
  client->initialized = 0;
}

void CloudClient_DisposePtr(CloudClient** client)
{
  if (client == nullptr || *client == nullptr)
    return;
  CloudClient* record = *client;
  CloudClient_Dispose(record);
  if (record->allocated)
    WAllocator_Free(record);
  if (g_CloudClient == record)
    g_CloudClient = nullptr;
  *client = nullptr;
}

void CloudClient_DisposeGlobal(void)
{
  CloudClient_DisposePtr(&g_CloudClient);
}

int32_t CloudClient_NewNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out)
{
  client = _CloudClient_Resolve(client);
  if (client == nullptr)
    return -1;
  CloudClientNetwork* network = nullptr;
  int32_t rc = CloudClientNetwork_InitializePtr(client, networkID, &network);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "CloudClientNetwork_InitializePtr: %i", rc);
    return -2;
  }
  if (LinkedList_AddLast(&client->networks, network) != 0)
  {
    CloudClientNetwork_DisposePtr(&network);
    return -2;
  }
  if (out != nullptr)
    *out = network;
  return 0;
}

void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network)
{
  client = _CloudClient_Resolve(client);
  if (client == nullptr || network == nullptr || *network == nullptr)
    return;
  // The place may be the client's own defaultNetwork, which is cleared here: dispose through a copy.
  CloudClientNetwork* record = *network;
  LinkedList_Remove(&client->networks, record);
  if (client->defaultNetwork == record)
  {
    client->defaultNetwork = nullptr;
    client->centralSession = nullptr;
  }
  *network = nullptr;
  CloudClientNetwork_DisposePtr(&record);
}

int32_t CloudClient_GetNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out)
{
  client = _CloudClient_Resolve(client);
  if (client == nullptr)
    return -1;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&client->networks); node != nullptr; node = node->next)
  {
    CloudClientNetwork* network = (CloudClientNetwork*)node->value;
    if (networkID != nullptr && ComValue_Compare(&network->networkID, networkID) == 0)
    {
      if (out != nullptr)
        *out = network;
      return 0;
    }
  }
  return 1;
}

int32_t CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkID)
{
  client = _CloudClient_Resolve(client);
  if (client == nullptr || client->busInterface == nullptr)
    return -1;
  BridgeInterface_SetNetworkID(client->busInterface, networkID);
  return 0;
}

/* Central data. */

// The one-line text of the central data (jansson's dump without flags), released by _FreeText.
static char* _CloudClient_DumpCentralData(CloudClient* client)
{
  return client->centralData != nullptr ? jansson_dumps(client->centralData, 0) : nullptr;
}

static void _CloudClient_FreeText(char* text)
{
  // The text comes from whatever allocator jansson was given; it must go back to the same one.
  json_malloc_t allocate = nullptr;
  json_free_t release = nullptr;
  json_get_alloc_funcs(&allocate, &release);
  if (text != nullptr && release != nullptr)
    release(text);
}

static void _CloudClient_Digest(CloudClient* client, const char* text)
{
  MD5_Context context;
  MD5_Init(&context);
  MD5_Update(&context, text, strlen(text));
  MD5_Final(client->centralDataMD5, &context);
}

int32_t CloudClient_CentralData_Updated(CloudClient* client)
{
  if (client == nullptr || !client->initialized)
    return -1;
  char* text = _CloudClient_DumpCentralData(client);
  if (text == nullptr)
    return -1;
  _CloudClient_Digest(client, text);
  _CloudClient_FreeText(text);
  return 0;
}

/* Working. */

// The central data the server asked for; the flag clears only once the session took the message.
static void _CloudClient_SendData(CloudClient* client)
{
  char* text = _CloudClient_DumpCentralData(client);
  if (text == nullptr)
    return;
  // The digest goes with the very text it describes, so the server never stores a pair that
  // disagrees even when the data changed without CloudClient_CentralData_Updated.
  _CloudClient_Digest(client, text);
  ComMessage* message = nullptr;
  if (client->centralSession == nullptr ||
      CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Ack, s_DataMethod, -1, &message) != 0)
  {
    _CloudClient_FreeText(text);
    return;
  }
  int32_t rc = Buffer_AddUInt8(&message->body, 1);
  if (rc == 0)
    rc = Buffer_AddBuffer(&message->body, client->centralDataMD5, sizeof client->centralDataMD5);
  if (rc == 0)
    rc = Buffer_AddBuffer(&message->body, text, (uint32_t)strlen(text) + 1);
  _CloudClient_FreeText(text);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Buffer_AddBuffer(Data): %i", rc);
    CloudClientSession_DestroyMessage(client->centralSession, message);
    return;
  }
  if (CloudClientSession_SendMessage(client->centralSession, message, CloudClient_DataTimeoutMS, 1, nullptr,
                                     nullptr) != 0)
  {
    CloudClientSession_DestroyMessage(client->centralSession, message);
    return;
  }
  client->dataRequested = 0;
}

static void _CloudClient_SendHeartbeat(CloudClient* client, uint64_t now)
{
  if (now < client->nextHeartbeat)
    return;
  if (client->nextHeartbeat == 0)
  {
    client->nextHeartbeat = now + CloudClient_FirstHeartbeatMS;
    return;
  }
  client->nextHeartbeat = now + CloudClient_HeartbeatMS;
  if (client->centralSession == nullptr)
    return;
  ComMessage* message = nullptr;
  if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Request, s_HeartbeatMethod,
                                       CloudClient_HeartbeatSize, &message) != 0)
    return;
  if (Buffer_AddUInt8(&message->body, 1) != 0 ||
      Buffer_AddBuffer(&message->body, client->centralDataMD5, sizeof client->centralDataMD5) != 0 ||
      CloudClientSession_SendMessage(client->centralSession, message, CloudClient_HeartbeatTimeoutMS, 1,
                                     VoroCentralHeartbeat_Callback, client) != 0)
    CloudClientSession_DestroyMessage(client->centralSession, message);
}

void CloudClient_Work(StateMachineTask* task, uint64_t now)
{
  if (task == nullptr)
    return;
  CloudClient* client = (CloudClient*)task->context;
  if (client == nullptr || !client->initialized)
    return;
  if (client->dataLink != nullptr)
  {
    DataLink_Work(client->dataLink, now);
    if (client->carrierLost)
    {
      client->carrierLost = 0;
      if (client->dataLink->state == DataLink_State_Connected)
        client->dataLink->state = DataLink_State_Disconnect;
    }
    if (client->online && client->dataLink->state != DataLink_State_Connected)
    {
      client->online = 0;
      VLOG_INF(s_Tag, "Offline: the link to the cloud at %s:%u is down", client->tcpClient->host.data,
               (unsigned)client->tcpClient->port);
    }
  }
  if (now < client->nextRun)
    return;
  client->nextRun = now + CloudClient_WorkIntervalMS;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&client->networks); node != nullptr; node = node->next)
    CloudClientNetwork_Work((CloudClientNetwork*)node->value);
  if (client->dataRequested)
    _CloudClient_SendData(client);
  else
    _CloudClient_SendHeartbeat(client, now);
}

int32_t VoroCentralHeartbeat_Callback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                      uint64_t now)
{
  (void)message;
  (void)now;
  CloudClient* client = (CloudClient*)context;
  if (client == nullptr || event != ComMessage_Event_RESPONSE || reply == nullptr)
    return 0;
  // Peeked, not read: the reply's cursor stays where the other callbacks expect it.
  uint8_t answer[3] = {};
  if (Buffer_ReadBuffer_Peek(&reply->body, answer, sizeof answer) != sizeof answer)
    return 0;
  if (answer[0] == 1 && answer[2] == answer[0])
    client->dataRequested = 1;
  // Said once per connection: the console shows when the controller is online, not every beat.
  if (!client->online && client->dataLink != nullptr && client->dataLink->state == DataLink_State_Connected)
  {
    client->online = 1;
    VLOG_INF(s_Tag, "Online: the cloud at %s:%u answers", client->tcpClient->host.data,
             (unsigned)client->tcpClient->port);
  }
  return 0;
}
