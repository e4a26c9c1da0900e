#include "Libs/fish/Client/fishClient.h"

#include "Libs/EventHooks.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"

#include <cstdio>
#include <cstring>
#include <jansson.h>

static const char s_Tag[] = "fishClient";

fishClient* g_FishClient = nullptr;

fishClient_Settings g_fishClient_Settings = {"5c1a0d00-0c10-4d0e-8a5e-00000000f150",
                                             "5c1a0d00-0c10-4d0e-8a5e-00000000f15e", "https", 0};

void fishClient_Settings_Reset(void)
{
  fishClient_Settings* settings = &g_fishClient_Settings;
  snprintf(settings->serverID, sizeof(settings->serverID), "%s", fishClient_DefaultServerID);
  snprintf(settings->networkID, sizeof(settings->networkID), "%s", fishClient_DefaultNetworkID);
  snprintf(settings->uploadScheme, sizeof(settings->uploadScheme), "%s", fishClient_DefaultUploadScheme);
  settings->uploadPort = 0;
}

// A setting that is not a UUID text leaves the value NONE, which the session and the device refuse
// in their own words.
static void _fishClient_UUIDValue(const char* text, ComValue* out)
{
  ComValue_Clear(out);
  char form[48];
  snprintf(form, sizeof(form), "UUID(%.36s)", text);
  if (ComValue_Parse(form, out) < 0)
  {
    ComValue_Clear(out);
    VLOG_ERR(s_Tag, "fishClient: \"%s\" is not a UUID", text);
  }
}

/* ------------------------------------------------------------ life */

int32_t fishClient_Initialize(void)
{
  if (g_FishClient != nullptr)
    return 0;
  fishClient* client = (fishClient*)WAllocator_Calloc(sizeof(fishClient));
  if (client == nullptr)
    return -1;
  _fishClient_UUIDValue(g_fishClient_Settings.networkID, &client->networkID);
  LinkedList_Initialize(&client->queue);
  g_FishClient = client;
  client->task = StateMachineWorker_CreateTask(client, fishClient_Work, "fishClient", "");
  if (client->task == nullptr)
    VLOG_ERR(s_Tag, "fishClient_Initialize: no task");
  fishClient_Start();
  return 0;
}

static int32_t _fishClient_OpenSession(fishClient* client)
{
  ComValue function;
  ComValue channel;
  ComValue remote;
  ComValue_Parse("STRING(Core)", &function);
  ComValue_Parse("STRING(Fish)", &channel);
  _fishClient_UUIDValue(g_fishClient_Settings.serverID, &remote);
  int32_t rc = CloudClientNetwork_OpenSession(client->network, &function, &channel, &remote, &client->session);
  if (rc != 0 || client->session == nullptr || client->session->session == nullptr)
  {
    VLOG_DBG(s_Tag, "CloudClientNetwork_OpenSession: %i", rc);
    client->session = nullptr;
    return -1;
  }
  wComSession* session = client->session->session;
  client->sessionHook = EventHooks_Hook(&session->hooks, client, fishClient_SessionEvent);
  rc = wComSession_Encrypt(session);
  VLOG_DBG(s_Tag, "wComSession_Encrypt: %i", rc);
  session->owner = client;
  session->messageCallback = fishClient_MessageReceived;
  session->jsonCallback = fishClient_JSONMessageReceived;
  return 0;
}

int32_t fishClient_Start(void)
{
  if (fishClient_Initialize() != 0)
    return -1;
  fishClient* client = g_FishClient;
  VLOG_DBG(s_Tag, "fishClient_Start()");
  if (client->network != nullptr)
    return 1;
  int32_t rc = CloudClient_NewNetwork(nullptr, &client->networkID, &client->network);
  if (rc != 0 || client->network == nullptr)
  {
    VLOG_DBG(s_Tag, "CloudClient_NewNetwork: %i", rc);
    client->network = nullptr;
    return -1;
  }
  if (client->session == nullptr && _fishClient_OpenSession(client) != 0)
    return -1;
  return 0;
}

void fishClient_Stop(void)
{
  if (fishClient_Initialize() != 0)
    return;
  fishClient* client = g_FishClient;
  if (client->network == nullptr)
    return;
  if (client->session != nullptr)
  {
    wComSession* session = client->session->session;
    if (session != nullptr)
    {
      if (client->sessionHook != nullptr)
        EventHooks_Unhook(&session->hooks, client->sessionHook);
      // The session goes, and with it the way to remove the callbacks of the requests still under
      // way: drop them now, so that no reply reaches a transfer disposed later. A transfer that was
      // waiting for its reply asks again once a session is back.
      for (LinkedListNode* node = client->queue.first; node != nullptr; node = node->next)
      {
        fishClientFile* transfer = (fishClientFile*)node->value;
        wComSession_RemoveCallbacks(session, transfer);
        if (transfer->state == fishClientFile_State_SendRequested)
          transfer->state = fishClientFile_State_SendTimeout;
      }
    }
    CloudClientNetwork_CloseSession(client->network, client->session);
  }
  CloudClient_RemoveNetwork(nullptr, &client->network);
  client->network = nullptr;
  client->session = nullptr;
  client->sessionHook = nullptr;
}

void fishClient_Dispose(void)
{
  fishClient* client = g_FishClient;
  if (client == nullptr)
    return;
  if (client->task != nullptr)
    StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;
  fishClient_Stop();
  // The transfers belong to their owners, who may dispose them later: they must not find this
  // client then.
  for (LinkedListNode* node = client->queue.first; node != nullptr; node = node->next)
    ((fishClientFile*)node->value)->owner = nullptr;
  LinkedList_Dispose(&client->queue);
  g_FishClient = nullptr;
  WAllocator_Free(client);
}

/* ------------------------------------------------------------ transfers */

int32_t fishClient_OpenFile(const char* path, fishClientFile** holder)
{
  if (fishClient_Initialize() != 0)
    return -1;
  fishClientFile* transfer = nullptr;
  if (fishClient_GetFile(path, &transfer) != 0)
  {
    int32_t rc = fishClientFile_InitializePtr(g_FishClient, path, &transfer);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "fishClientFile_InitializePtr: %i", rc);
      return -1;
    }
  }
  fishClientFile_Attach(transfer, holder);
  return 0;
}

int32_t fishClient_OpenFileForReceive(const char* path, const char* url, fishClientFile** holder)
{
  if (fishClient_Initialize() != 0)
    return -1;
  if (path == nullptr || path[0] == '\0' || url == nullptr || url[0] == '\0')
    return -2;
  fishClientFile* transfer = nullptr;
  if (fishClient_GetFile(path, &transfer) != 0)
  {
    int32_t rc = fishClientFile_InitializeReceivePtr(g_FishClient, path, url, &transfer);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "fishClientFile_InitializeReceivePtr: %i", rc);
      return -1;
    }
  }
  fishClientFile_Attach(transfer, holder);
  return 0;
}

void fishClient_CloseFile(fishClientFile** holder)
{
  if (fishClient_Initialize() != 0 || holder == nullptr)
    return;
  if (*holder != nullptr)
    fishClientFile_Detach(*holder, holder);
  *holder = nullptr;
}

int32_t fishClient_GetFile(const char* path, fishClientFile** out)
{
  if (fishClient_Initialize() != 0 || path == nullptr)
    return 1;
  for (LinkedListNode* node = g_FishClient->queue.first; node != nullptr; node = node->next)
  {
    fishClientFile* transfer = (fishClientFile*)node->value;
    if (transfer->localPath.data != nullptr && strcmp(transfer->localPath.data, path) == 0)
    {
      if (out != nullptr)
        *out = transfer;
      return 0;
    }
  }
  return 1;
}

int32_t fishClient_QueueFile(fishClientFile* transfer)
{
  if (fishClient_Initialize() != 0 || transfer == nullptr)
    return -1;
  fishClient* client = transfer->owner != nullptr ? transfer->owner : g_FishClient;
  if (LinkedList_IndexOf(&client->queue, transfer) >= 0)
    return 0;
  if (client->queue.count >= fishClient_QueueLimit)
    return -2;
  if (LinkedList_AddLast(&client->queue, transfer) != 0)
    return -1;
  transfer->owner = client;
  return 0;
}

void fishClient_DequeueFile(fishClientFile* transfer)
{
  if (fishClient_Initialize() != 0 || transfer == nullptr)
    return;
  fishClient* client = transfer->owner != nullptr ? transfer->owner : g_FishClient;
  LinkedList_Remove(&client->queue, transfer);
}

/* ------------------------------------------------------------ working and callbacks */

void fishClient_Work(StateMachineTask* task, uint64_t now)
{
  fishClient* client = task != nullptr ? (fishClient*)task->context : nullptr;
  if (client == nullptr || client != g_FishClient)
    return;
  for (LinkedListNode* node = client->queue.first; node != nullptr;)
  {
    // Disposing unlists the transfer, so its successor is read first.
    LinkedListNode* next = node->next;
    fishClientFile* transfer = (fishClientFile*)node->value;
    fishClientFile_Work(transfer, now);
    if (transfer->state == fishClientFile_State_Timeout)
      fishClientFile_DisposePtr(&transfer);
    node = next;
  }
}

int32_t fishClient_MessageReceived(void* context, ComMessage* message, uint64_t now)
{
  (void)context;
  (void)now;
  ComMessage_Print("fishClient_MessageReceived", message);
  return 0;
}

int32_t fishClient_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply,
                                       uint64_t now)
{
  (void)context;
  (void)reply;
  (void)now;
  if (message != nullptr && message->method.type == ComValue_Type_STRING)
  {
    if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    {
      // Into a buffer of our own: the log line is cut anyway, and nothing is allocated for it. A
      // text that does not fit leaves the buffer undefined, so only its size is shown then.
      char text[1024];
      size_t length = request != nullptr ? json_dumpb(request, text, sizeof(text) - 1, JSON_COMPACT) : 0;
      if (length < sizeof(text))
        text[length] = '\0';
      else
        snprintf(text, sizeof(text), "(%u bytes)", (unsigned)length);
      VLOG_DBG(s_Tag, "fishClient_JSONMessageReceived(%s): %s", message->method.value.text, text);
    }
  }
  else
    ComMessage_Print("fishClient_JSONMessageReceived", message);
  return 0;
}

int32_t fishClient_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* argument)
{
  (void)hooks;
  (void)hook;
  (void)argument;
  VLOG_DBG(s_Tag, "fishClient_SessionEvent: %s", wComSession_Event_ToString(event));
  return 0;
}
