#include "Libs/ntp.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

#include <cstring>

static const char s_Tag[] = "ntp";

NTPClient* g_NTPClient = nullptr;
uint32_t g_NTPClient_TimeoutMS = 10000;

static const uint32_t s_ServerCapacity = 256;
static char s_Server[s_ServerCapacity] = "pool.ntp.org";
static uint16_t s_ServerPort = NTPCLIENT_DEFAULT_PORT;

// Leap indicator 0, version 3, mode 3 (client).
static const uint8_t s_RequestFirstByte = 0x1B;

int32_t NTPClient_SetServer(const char* host, uint16_t port)
{
  if (host == nullptr || host[0] == '\0')
    return -1;
  size_t length = strlen(host);
  if (length >= s_ServerCapacity)
    return -1;
  memcpy(s_Server, host, length + 1);
  s_ServerPort = port;
  return 0;
}

const char* NTPClient_GetServer(void)
{
  return s_Server;
}

uint16_t NTPClient_GetServerPort(void)
{
  return s_ServerPort;
}

int32_t NTPClient_Initialize(NTPClient* client)
{
  memset(client, 0, sizeof *client);
  client->udp = nullptr;
  client->task = nullptr;
  client->state = 0;
  return 0;
}

int32_t NTPClient_InitializePtr(NTPClient** out)
{
  NTPClient* client = (NTPClient*)WAllocator_Alloc(sizeof(NTPClient));
  if (client == nullptr)
    return -1;
  int32_t rc = NTPClient_Initialize(client);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "NTPClient_InitializePtr: %i", rc);
    WAllocator_Free(client);
    return -2;
  }
  client->owned = 1;
  *out = client;
  return 0;
}

int32_t NTPClient_InitializeGlobal(void)
{
  if (g_NTPClient != nullptr)
    return 1;
  return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int32_t NTPClient_Get(NTPClient* client, void* context, NTPClient_Callback callback)
{
  if (client == nullptr)
    client = g_NTPClient;
  if (client == nullptr)
  {
    VLOG_ERR(s_Tag, "NTPClient_Get: no client");
    return -4;
  }
  if (client->state != 0)
    return 1;
  int32_t rc = UDPClient_InitializePtr(s_Server, s_ServerPort, &client->udp);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "UDPClient_InitializePtr: %i", rc);
    client->udp = nullptr;
    return -1;
  }
  client->state = 1;
  client->context = context;
  client->callback = callback;
  client->startedMS = 0;
  if (client->task == nullptr)
  {
    client->task = StateMachineWorker_CreateTask(client, NTPClient_Work, "NTPClient", "");
    if (client->task == nullptr)
    {
      // Left in state 1 without a task, the client would answer 1 to every later request.
      VLOG_ERR(s_Tag, "StateMachineWorker_CreateTask: %i", -1);
      UDPClient_DisposePtr(&client->udp);
      client->state = 0;
      client->context = nullptr;
      client->callback = nullptr;
      return -3;
    }
  }
  return 0;
}

int32_t NTPClient_ParseReply(const uint8_t* reply, int32_t length, uint64_t* timeMS)
{
  if (reply == nullptr || length < (int32_t)NTPCLIENT_PACKET_SIZE)
    return -1;
  if ((reply[0] & 0x07) != 4)
    return -2;
  if (reply[1] == 0)
    return -3;
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  Memory_ParseUInt32(reply + 40, &seconds);
  Memory_ParseUInt32(reply + 44, &fraction);
  if (seconds == 0 && fraction == 0)
    return -4;
  // Modulo 2^32, so the answer stays right after the NTP era rolls over in 2036.
  uint32_t unixSeconds = seconds - NTPCLIENT_UNIX_OFFSET;
  if (timeMS != nullptr)
    *timeMS = (uint64_t)unixSeconds * 1000u;
  return 0;
}

// The callback may dispose the client (state 5); that request wins over finishing.
static void _NTPClient_Report(NTPClient* client, uint64_t nowMS, int32_t status, uint64_t timeMS)
{
  if (client->callback != nullptr)
    client->callback(client, nowMS, status, client->context, timeMS);
  if (client->state != 5)
    client->state = 4;
}

static void _NTPClient_Finish(NTPClient* client)
{
  UDPClient_DisposePtr(&client->udp);
  if (client->task != nullptr)
    StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;
  client->callback = nullptr;
  client->context = nullptr;
  client->startedMS = 0;
  client->state = 0;
}

// The kiss code is four ASCII letters from the peer; anything else is shown as '?'.
static void _NTPClient_KissCode(const uint8_t* reply, char* out)
{
  for (int i = 0; i < 4; i++)
  {
    uint8_t c = reply[12 + i];
    out[i] = (c >= 0x20 && c < 0x7F && c != '"') ? (char)c : '?';
  }
  out[4] = '\0';
}

static void _NTPClient_Receive(NTPClient* client, uint64_t nowMS)
{
  int32_t n = UDPClient_Read(client->udp, client->packet, NTPCLIENT_PACKET_SIZE);
  if (n == 0)
    return;
  if (n < 0)
  {
    // A closed port on the server shows as a socket error; no answer will come.
    VLOG_WRN(s_Tag, "UDPClient_Read: %i", n);
    _NTPClient_Report(client, nowMS, 1, 0);
    return;
  }
  uint64_t timeMS = 0;
  int32_t rc = NTPClient_ParseReply(client->packet, n, &timeMS);
  switch (rc)
  {
  case 0:
    _NTPClient_Report(client, nowMS, 0, timeMS);
    return;
  case -1:
    VLOG_WRN(s_Tag, "NTPClient_Work: reply of %i bytes ignored", n);
    return;
  case -2:
    VLOG_WRN(s_Tag, "NTPClient_Work: reply with mode %u ignored", (unsigned)(client->packet[0] & 0x07));
    return;
  case -3:
  {
    char code[5];
    _NTPClient_KissCode(client->packet, code);
    VLOG_WRN(s_Tag, "NTPClient_Work: kiss-o'-death \"%s\" from %s:%u", code, client->udp->host.text,
      (unsigned)client->udp->port);
    _NTPClient_Report(client, nowMS, 1, 0);
    return;
  }
  default:
    VLOG_WRN(s_Tag, "NTPClient_Work: reply without transmit time ignored");
    return;
  }
}

void NTPClient_Work(StateMachineTask* task, uint64_t nowMS)
{
  NTPClient* client = (NTPClient*)task->context;
  if (client == nullptr || task->ownerContext != task->context)
  {
    VLOG_ERR(s_Tag, "NTPClient_Work: Invalid StateMachineTask context!");
    StateMachineWorker_DeleteTask(task);
    return;
  }
  if (client->state == 5)
  {
    NTPClient_Internal_Dispose(client);
    return;
  }
  if (client->state >= 1 && client->state <= 3)
  {
    if (client->startedMS == 0)
      client->startedMS = nowMS != 0 ? nowMS : 1;
    else if (nowMS - client->startedMS >= g_NTPClient_TimeoutMS)
    {
      VLOG_WRN(s_Tag, "NTPClient_Work: no answer from %s:%u within %u ms", client->udp->host.text,
        (unsigned)client->udp->port, (unsigned)g_NTPClient_TimeoutMS);
      _NTPClient_Report(client, nowMS, 1, 0);
      return;
    }
  }
  switch (client->state)
  {
  case 1:
  {
    int32_t rc = UDPClient_Connect(client->udp);
    if (rc == 0)
      client->state = 2;
    else if (rc != 2)
    {
      VLOG_WRN(s_Tag, "UDPClient_Connect: %i", rc);
      _NTPClient_Report(client, nowMS, 1, 0);
    }
    return;
  }
  case 2:
  {
    memset(client->packet, 0, sizeof client->packet);
    client->packet[0] = s_RequestFirstByte;
    int32_t n = UDPClient_Write(client->udp, client->packet, NTPCLIENT_PACKET_SIZE);
    if (n == (int32_t)NTPCLIENT_PACKET_SIZE)
      client->state = 3;
    else if (n < 0)
      VLOG_DBG(s_Tag, "UDPClient_Write: %i", n);
    return;
  }
  case 3:
    _NTPClient_Receive(client, nowMS);
    return;
  case 4:
    _NTPClient_Finish(client);
    return;
  default:
    // Idle with a task left over: nothing to do.
    _NTPClient_Finish(client);
    return;
  }
}

void NTPClient_Internal_Dispose(NTPClient* client)
{
  VLOG_DBG(s_Tag, "NTPClient_Internal_Dispose");
  if (client->task != nullptr)
    StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;
  UDPClient_DisposePtr(&client->udp);
  if (client == g_NTPClient)
    g_NTPClient = nullptr;
  if (client->owned)
  {
    WAllocator_Free(client);
    return;
  }
  NTPClient_Initialize(client);
}

void NTPClient_Dispose(NTPClient* client)
{
  if (client == nullptr)
    return;
  if (client->task != nullptr)
  {
    client->state = 5;
    return;
  }
  NTPClient_Internal_Dispose(client);
}

void NTPClient_DisposePtr(NTPClient** client)
{
  if (client == nullptr || *client == nullptr)
    return;
  NTPClient* record = *client;
  *client = nullptr;
  NTPClient_Dispose(record);
}

void NTPClient_DisposeGlobal(void)
{
  NTPClient_DisposePtr(&g_NTPClient);
}
