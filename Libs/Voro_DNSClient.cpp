#include "Libs/Voro_DNSClient.h"

#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TCPResolve.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Voro_MDNS_Record.h"
#include "Libs/WAllocator.h"
#include "Libs/memory.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static const char s_Tag[] = "Voro_DNSClient";

static const uint64_t s_RunIntervalMS = 100;
static const uint64_t s_QueryTimeoutMS = 10000;
static const uint64_t s_FailedLifeMS = 10000;
static const uint32_t s_MinTTL = 10;
static const uint32_t s_MaxQuery = 1024;
static const uint32_t s_ReceiveBuffer = 2048;
static const size_t s_MaxHost = 254;
static const uint32_t s_HeaderSize = 12;
// Root name and type and class: the least a question can take on the wire; an answer adds TTL and RDLENGTH.
static const uint32_t s_MinQuestionSize = 5;
static const uint32_t s_MinAnswerSize = 11;
static const uint16_t s_FlagResponse = 0x8000;
static const uint16_t s_RcodeMask = 0x000F;
static const uint16_t s_RcodeNameError = 3;

Voro_DNSClient* g_Voro_DNSClient = nullptr;

// The builder keeps its compression table inline (about 10 KB); one static serves the single worker thread.
static DNS_Builder s_Builder;

static int32_t _Voro_DNSClient_NonBlock(int32_t descriptor)
{
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
    return -1;
  // Child programs the controller starts must not inherit the resolver socket.
  int fdFlags = fcntl(descriptor, F_GETFD, 0);
  if (fdFlags >= 0)
    fcntl(descriptor, F_SETFD, fdFlags | FD_CLOEXEC);
  return 0;
}

// A forged reply has to hit the id of a query under way: counting ids up would let anyone who saw one
// query predict the next. No two entries share an id, and a refresh never reuses its entry's last one.
static uint16_t _Voro_DNSClient_TakeId(Voro_DNSClient* client)
{
  uint16_t id = 0;
  for (int attempt = 0; attempt < 8; attempt++)
  {
    uint8_t bytes[2];
    s_read_TQX_ChosenRandomFunc(bytes, sizeof bytes);
    id = (uint16_t)((bytes[0] << 8) | bytes[1]);
    bool taken = false;
    for (int32_t i = 0; i < Voro_DNSClient_CacheSize && !taken; i++)
      taken = client->cache[i].host != nullptr && client->cache[i].queryId == id;
    if (!taken)
      break;
  }
  return id;
}

static int32_t _Voro_DNSClient_Numeric(const char* host, uint32_t* address)
{
  if (strcmp(host, "localhost") == 0)
  {
    *address = INADDR_LOOPBACK;
    return 0;
  }
  struct in_addr parsed;
  if (inet_pton(AF_INET, host, &parsed) == 1)
  {
    *address = ntohl(parsed.s_addr);
    return 0;
  }
  return 1;
}

int32_t Voro_DNSClient_Initialize(uint32_t resolverAddress, uint16_t resolverPort)
{
  if (g_Voro_DNSClient != nullptr)
    return 1;
  Voro_DNSClient* client = (Voro_DNSClient*)WAllocator_Calloc(sizeof(Voro_DNSClient));
  if (client == nullptr)
    return -1;
  client->descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  if (client->descriptor < 0 || _Voro_DNSClient_NonBlock(client->descriptor) != 0)
  {
    VLOG_ERR(s_Tag, "socket: %i", errno);
    if (client->descriptor >= 0)
      close(client->descriptor);
    WAllocator_Free(client);
    return -2;
  }
  client->resolverAddress = resolverAddress;
  client->resolverPort = resolverPort;
  client->resolver.sin_family = AF_INET;
  client->resolver.sin_port = htons(resolverPort);
  client->resolver.sin_addr.s_addr = htonl(resolverAddress);
  client->nextRunMS = 0;
  client->task = StateMachineWorker_CreateTask(client, Voro_DNSClient_Work, "Voro_DNSClient", nullptr);
  if (client->task == nullptr)
  {
    VLOG_ERR(s_Tag, "StateMachineWorker_CreateTask: %p", (void*)nullptr);
    close(client->descriptor);
    WAllocator_Free(client);
    return -3;
  }
  g_Voro_DNSClient = client;
  return 0;
}

static void _Voro_DNSClient_DisposeItem(Voro_DNSClient_Item* item)
{
  VLOG_DBG(s_Tag, "Voro_DNSClient dispose entry \"%s\"", item->host != nullptr ? item->host : "");
  WAllocator_Free(item->host);
  memset(item, 0, sizeof(*item));
}

void Voro_DNSClient_Dispose(void)
{
  Voro_DNSClient* client = g_Voro_DNSClient;
  VLOG_DBG(s_Tag, "Voro_DNSClient_Dispose: %p", (void*)client);
  // Connect calls after shutdown must not reach a client that is gone.
  if (g_TCPResolve_Func == Voro_DNSClient_Resolve)
    g_TCPResolve_Func = TCPResolve_NumericOnly;
  if (client == nullptr)
    return;
  if (client->task != nullptr)
    StateMachineWorker_DeleteTask(client->task);
  for (int32_t i = 0; i < Voro_DNSClient_CacheSize; i++)
    if (client->cache[i].host != nullptr)
      _Voro_DNSClient_DisposeItem(&client->cache[i]);
  if (client->descriptor >= 0)
    close(client->descriptor);
  WAllocator_Free(client);
  g_Voro_DNSClient = nullptr;
}

void Voro_DNSClient_InstallResolver(void)
{
  g_TCPResolve_Func = Voro_DNSClient_Resolve;
}

Voro_DNSClient_Item* Voro_DNSClient_FindItem(const char* host)
{
  Voro_DNSClient* client = g_Voro_DNSClient;
  if (client == nullptr || host == nullptr)
    return nullptr;
  for (int32_t i = 0; i < Voro_DNSClient_CacheSize; i++)
    if (client->cache[i].host != nullptr && strcmp(client->cache[i].host, host) == 0)
      return &client->cache[i];
  return nullptr;
}

static int32_t _Voro_DNSClient_FindItemByID(Voro_DNSClient* client, uint16_t id, Voro_DNSClient_Item** found)
{
  for (int32_t i = 0; i < Voro_DNSClient_CacheSize; i++)
  {
    if (client->cache[i].host != nullptr && client->cache[i].queryId == id)
    {
      *found = &client->cache[i];
      return 0;
    }
  }
  return 1;
}

// An entry that is worth nothing any more: never sent, failed, or resolved with its TTL over.
static bool _Voro_DNSClient_IsSpent(const Voro_DNSClient_Item* item, uint64_t now)
{
  if (item->state == VORO_DNSCLIENT_ITEM_NEW || item->state == VORO_DNSCLIENT_ITEM_FAILED)
    return true;
  return item->state == VORO_DNSCLIENT_ITEM_RESOLVED &&
         (item->stale || now >= item->time + (uint64_t)item->ttl * 1000u);
}

// A free slot; else the least recently used spent entry; else the least recently used of all, so a
// controller that talks to more than 16 hosts over its life never runs out of names.
static Voro_DNSClient_Item* _Voro_DNSClient_TakeSlot(Voro_DNSClient* client, uint64_t now)
{
  Voro_DNSClient_Item* spent = nullptr;
  Voro_DNSClient_Item* oldest = nullptr;
  for (int32_t i = 0; i < Voro_DNSClient_CacheSize; i++)
  {
    Voro_DNSClient_Item* item = &client->cache[i];
    if (item->host == nullptr)
      return item;
    if (_Voro_DNSClient_IsSpent(item, now) && (spent == nullptr || item->lastUsed < spent->lastUsed))
      spent = item;
    if (oldest == nullptr || item->lastUsed < oldest->lastUsed)
      oldest = item;
  }
  Voro_DNSClient_Item* victim = spent != nullptr ? spent : oldest;
  VLOG_DBG(s_Tag, "Voro_DNSClient cache full, evicting \"%s\"", victim->host);
  _Voro_DNSClient_DisposeItem(victim);
  return victim;
}

static int32_t _Voro_DNSClient_NewItem(Voro_DNSClient* client, const char* host, uint64_t now,
                                       Voro_DNSClient_Item** out)
{
  size_t length = strlen(host);
  char* copy = (char*)WAllocator_Alloc(length + 1);
  if (copy == nullptr)
    return -2;
  memcpy(copy, host, length + 1);
  Voro_DNSClient_Item* item = _Voro_DNSClient_TakeSlot(client, now);
  memset(item, 0, sizeof(*item));
  item->host = copy;
  item->time = now;
  item->lastUsed = now;
  item->state = VORO_DNSCLIENT_ITEM_NEW;
  item->queryId = _Voro_DNSClient_TakeId(client);
  VLOG_DBG(s_Tag, "\r\nVoro_DNSClient allocated new entry \"%s\"", host);
  *out = item;
  return 0;
}

static int32_t _Voro_DNSClient_Send(Voro_DNSClient* client, Voro_DNSClient_Item* item, uint64_t now)
{
  item->queryId = _Voro_DNSClient_TakeId(client);
  if (strlen(item->host) > s_MaxHost)
    return -2;
  uint8_t query[s_MaxQuery];
  int32_t rc = DNS_Builder_BeginQuery(&s_Builder, query, sizeof query, item->queryId);
  if (rc == 0)
  {
    rc = DNS_AppendQuestion(&s_Builder, item->host, DNS_Type_A, DNS_Class_IN, 0);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Voro_DNSClient_WriteName: %i", rc);
      return -3;
    }
  }
  int32_t length = rc == 0 ? DNS_Builder_Finish(&s_Builder) : rc;
  if (length < 0)
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient_WriteHeader: %i", length);
    return -1;
  }
  // Recursion desired: the resolver must chase the name for us.
  uint16_t flags = 0x0100;
  Memory_UInt16ToBuffer(&flags, query + 2);
  ssize_t sent = sendto(client->descriptor, query, (size_t)length, 0, (const struct sockaddr*)&client->resolver,
                        sizeof client->resolver);
  if (sent != (ssize_t)length)
  {
    VLOG_DBG(s_Tag, "sendto: %i != %i", (int)sent, (int)length);
    return -4;
  }
  if (!item->stale)
    item->time = now;
  item->state = VORO_DNSCLIENT_ITEM_SENT;
  return 0;
}

int32_t Voro_DNSClient_Resolve(const char* host, uint32_t* address)
{
  if (host == nullptr || host[0] == '\0')
    return VORO_DNSCLIENT_FAILED;
  uint32_t numeric = 0;
  if (_Voro_DNSClient_Numeric(host, &numeric) == 0)
  {
    if (address != nullptr)
      *address = numeric;
    return VORO_DNSCLIENT_ADDRESS;
  }
  Voro_DNSClient* client = g_Voro_DNSClient;
  if (client == nullptr)
    return VORO_DNSCLIENT_FAILED;

  uint64_t now = SystemMonotonicMS();
  Voro_DNSClient_Item* item = Voro_DNSClient_FindItem(host);
  if (item != nullptr)
  {
    item->lastUsed = now;
    // The resolver's "no such name" holds until the failed entry is freed; asking again at once on
    // every connect would only repeat it.
    if (item->state == VORO_DNSCLIENT_ITEM_FAILED && item->negative)
      return VORO_DNSCLIENT_FAILED;
    if (item->state == VORO_DNSCLIENT_ITEM_RESOLVED)
    {
      if (now < item->time + (uint64_t)item->ttl * 1000u)
      {
        if (address != nullptr)
          *address = item->address;
        return VORO_DNSCLIENT_ADDRESS;
      }
      if (item->stale && address != nullptr)
        *address = item->address;
    }
    else if (item->state == VORO_DNSCLIENT_ITEM_SENT)
    {
      return VORO_DNSCLIENT_PENDING;
    }
  }
  else
  {
    int32_t rc = _Voro_DNSClient_NewItem(client, host, now, &item);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Voro_DNSClient_NewItem: %i", rc);
      return VORO_DNSCLIENT_FAILED;
    }
  }

  int32_t rc = _Voro_DNSClient_Send(client, item, now);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient_Send: %i", rc);
    if (item->stale)
      return VORO_DNSCLIENT_STALE;
    // Nothing was asked, so no answer or time-out will ever move the entry on: free it, and the next
    // call tries afresh. An entry that still holds an address keeps it for later calls.
    if (item->address == 0)
      _Voro_DNSClient_DisposeItem(item);
    return VORO_DNSCLIENT_FAILED;
  }
  StateMachineWorker_ResumeTask(client->task);
  return item->stale ? VORO_DNSCLIENT_STALE : item->state;
}

int32_t Voro_DNSClient_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* output)
{
  int32_t rc = DNS_ParseName(message, length, position, output, Voro_DNSClient_NameSize);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient_ParseName: %i", rc);
    return -1;
  }
  return rc;
}

static int32_t _Voro_DNSClient_ParseQuestion(const uint8_t* message, uint32_t length, uint32_t* position,
                                             Voro_DNSClient_Question* question)
{
  int32_t n = Voro_DNSClient_ParseName(message, length, *position, question->name);
  if (n < 0)
    return -1;
  uint64_t end = (uint64_t)*position + (uint32_t)n + 4;
  if (end > length)
    return -2;
  Memory_ParseUInt16(message + *position + n, &question->qtype);
  Memory_ParseUInt16(message + *position + n + 2, &question->qclass);
  *position = (uint32_t)end;
  return 0;
}

static int32_t _Voro_DNSClient_ParseAnswer(const uint8_t* message, uint32_t length, uint32_t* position,
                                           Voro_DNSClient_Answer* answer)
{
  int32_t n = Voro_DNSClient_ParseName(message, length, *position, answer->name);
  if (n < 0)
    return -1;
  uint64_t data = (uint64_t)*position + (uint32_t)n + 10;
  if (data > length)
    return -2;
  const uint8_t* fixed = message + *position + n;
  Memory_ParseUInt16(fixed, &answer->type);
  Memory_ParseUInt16(fixed + 2, &answer->dnsClass);
  Memory_ParseInt32(fixed + 4, &answer->ttl);
  Memory_ParseUInt16(fixed + 8, &answer->rdlength);
  if (answer->rdlength > Voro_DNSClient_MaxRData || data + answer->rdlength > length)
    return -3;
  memcpy(answer->rdata, message + data, answer->rdlength);
  *position = (uint32_t)(data + answer->rdlength);
  return 0;
}

int32_t Voro_DNSClient_ParseResponse(const uint8_t* message, uint32_t length, Voro_DNSClient_Response** response)
{
  *response = nullptr;
  if (message == nullptr || length < s_HeaderSize)
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient_ParseHeader: %i", -1);
    return -1;
  }
  Voro_DNSClient_Header header;
  Memory_ParseUInt16(message, &header.id);
  Memory_ParseUInt16(message + 2, &header.flags);
  Memory_ParseUInt16(message + 4, &header.qd);
  Memory_ParseUInt16(message + 6, &header.an);
  Memory_ParseUInt16(message + 8, &header.ns);
  Memory_ParseUInt16(message + 10, &header.ar);
  // The counts size the allocation, so a header from the network may not claim more records than the
  // datagram could hold.
  uint64_t least = (uint64_t)header.qd * s_MinQuestionSize + (uint64_t)header.an * s_MinAnswerSize;
  if (least > length - s_HeaderSize)
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient_ParseHeader: %i", -2);
    return -5;
  }
  size_t size = sizeof(Voro_DNSClient_Response) + (size_t)header.qd * sizeof(Voro_DNSClient_Question) +
                (size_t)header.an * sizeof(Voro_DNSClient_Answer);
  Voro_DNSClient_Response* parsed = (Voro_DNSClient_Response*)WAllocator_Calloc(size);
  if (parsed == nullptr)
    return -2;
  parsed->header = header;
  uint8_t* records = (uint8_t*)(parsed + 1);
  if (header.qd > 0)
    parsed->questions = (Voro_DNSClient_Question*)records;
  if (header.an > 0)
    parsed->answers = (Voro_DNSClient_Answer*)(records + (size_t)header.qd * sizeof(Voro_DNSClient_Question));

  uint32_t position = s_HeaderSize;
  for (uint32_t i = 0; i < header.qd; i++)
  {
    int32_t rc = _Voro_DNSClient_ParseQuestion(message, length, &position, &parsed->questions[i]);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Voro_DNSClient_ParseQuestion: %i", rc);
      WAllocator_Free(parsed);
      return -3;
    }
  }
  // Every answer: a resolver that followed an alias puts the CNAME records before the A record.
  for (uint32_t i = 0; i < header.an; i++)
  {
    int32_t rc = _Voro_DNSClient_ParseAnswer(message, length, &position, &parsed->answers[i]);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Voro_DNSClient_ParseAnswer: %i", rc);
      WAllocator_Free(parsed);
      return -4;
    }
  }
  *response = parsed;
  return 0;
}

void Voro_DNSClient_FreeResponse(Voro_DNSClient_Response* response)
{
  WAllocator_Free(response);
}

// Names compare without regard to case (resolvers may echo another case) and to a final dot.
static bool _Voro_DNSClient_SameName(const char* asked, const char* echoed)
{
  size_t a = strlen(asked);
  size_t b = strlen(echoed);
  if (a > 0 && asked[a - 1] == '.')
    a--;
  if (b > 0 && echoed[b - 1] == '.')
    b--;
  return a == b && strncasecmp(asked, echoed, a) == 0;
}

// A reply, with the one question we send: the entry's name, type A, class IN.
static bool _Voro_DNSClient_AnswersQuestion(const Voro_DNSClient_Response* response, const char* host)
{
  if ((response->header.flags & s_FlagResponse) == 0 || response->header.qd != 1 || response->questions == nullptr)
    return false;
  const Voro_DNSClient_Question* question = &response->questions[0];
  return question->qtype == DNS_Type_A && question->qclass == DNS_Class_IN &&
         _Voro_DNSClient_SameName(host, question->name);
}

int32_t Voro_DNSClient_HandleResponse(Voro_DNSClient_Response* response, uint64_t nowMS)
{
  Voro_DNSClient* client = g_Voro_DNSClient;
  if (client == nullptr || response == nullptr)
    return -2;
  Voro_DNSClient_Item* item = nullptr;
  if (_Voro_DNSClient_FindItemByID(client, response->header.id, &item) != 0)
    return -1;
  if (!_Voro_DNSClient_AnswersQuestion(response, item->host))
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient: reply %u does not answer the question for \"%s\"", (unsigned)response->header.id,
             item->host);
    return -3;
  }
  if ((response->header.flags & s_RcodeMask) == s_RcodeNameError)
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient: \"%s\" does not exist", item->host);
    item->time = nowMS;
    item->address = 0;
    item->stale = 0;
    item->negative = 1;
    item->state = VORO_DNSCLIENT_ITEM_FAILED;
    return 2;
  }
  for (uint32_t i = 0; i < response->header.an; i++)
  {
    const Voro_DNSClient_Answer* answer = &response->answers[i];
    if (answer->type != DNS_Type_A)
    {
      VLOG_DBG(s_Tag, "Ignore answer type %u", (unsigned)answer->type);
      continue;
    }
    if (answer->rdlength != 4)
    {
      VLOG_WRN(s_Tag, "Warning! Wrong A type answer data length! > %u", (unsigned)answer->rdlength);
      continue;
    }
    item->time = nowMS;
    item->ttl = answer->ttl < (int32_t)s_MinTTL ? s_MinTTL : (uint32_t)answer->ttl;
    Memory_ParseUInt32(answer->rdata, &item->address);
    item->stale = 0;
    item->negative = 0;
    item->state = VORO_DNSCLIENT_ITEM_RESOLVED;
    return 0;
  }
  return 1;
}

static int32_t _Voro_DNSClient_Recv(Voro_DNSClient* client, Voro_DNSClient_Response** response)
{
  *response = nullptr;
  uint8_t buffer[s_ReceiveBuffer];
  struct sockaddr_in from;
  memset(&from, 0, sizeof from);
  socklen_t fromLength = sizeof from;
  ssize_t n = recvfrom(client->descriptor, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &fromLength);
  if (n < 0)
  {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return 0;
    return -2;
  }
  if (fromLength < sizeof from || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != client->resolver.sin_addr.s_addr || from.sin_port != client->resolver.sin_port)
  {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    VLOG_DBG(s_Tag, "Voro_DNSClient_Recv: dropped a datagram from %s:%u", text, (unsigned)ntohs(from.sin_port));
    return 0;
  }
  int32_t rc = Voro_DNSClient_ParseResponse(buffer, (uint32_t)n, response);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Voro_DNSClient_ParseResponse: %i", rc);
    return -1;
  }
  return 1;
}

void Voro_DNSClient_Work(StateMachineTask* task, uint64_t nowMS)
{
  Voro_DNSClient* client = g_Voro_DNSClient;
  if (client == nullptr || task == nullptr || task->context != client)
    return;
  if (nowMS < client->nextRunMS)
    return;
  client->nextRunMS = nowMS + s_RunIntervalMS;

  Voro_DNSClient_Response* response = nullptr;
  int32_t rc = _Voro_DNSClient_Recv(client, &response);
  if (rc < 0)
    VLOG_DBG(s_Tag, "Voro_DNSClient_Recv: %i", rc);
  if (rc == 1)
  {
    rc = Voro_DNSClient_HandleResponse(response, nowMS);
    if (rc != 0)
      VLOG_DBG(s_Tag, "Voro_DNSClient_HandleResponse: %i", rc);
    Voro_DNSClient_FreeResponse(response);
  }

  uint8_t awake = 0;
  for (int32_t i = 0; i < Voro_DNSClient_CacheSize; i++)
  {
    Voro_DNSClient_Item* item = &client->cache[i];
    if (item->host == nullptr)
      continue;
    uint64_t age = nowMS >= item->time ? nowMS - item->time : 0;
    switch (item->state)
    {
    case VORO_DNSCLIENT_ITEM_SENT:
      if (age >= s_QueryTimeoutMS)
      {
        if (item->address != 0)
        {
          item->stale = 1;
          item->state = VORO_DNSCLIENT_ITEM_RESOLVED;
        }
        else
        {
          item->time = nowMS;
          item->state = VORO_DNSCLIENT_ITEM_FAILED;
          // The failed entry waits here to be freed.
          awake = 1;
        }
      }
      else
        awake = 1;
      break;
    case VORO_DNSCLIENT_ITEM_NEW:
      _Voro_DNSClient_DisposeItem(item);
      break;
    case VORO_DNSCLIENT_ITEM_FAILED:
      if (age >= s_FailedLifeMS)
        _Voro_DNSClient_DisposeItem(item);
      else
        awake = 1;
      break;
    default:
      break;
    }
  }
  if (!awake)
    StateMachineWorker_SuspendTask(task, 0);
}

void Voro_DNSClient_PrintHeader(const Voro_DNSClient_Header* header)
{
  VLOG_DBG(s_Tag, "id %u flags 0x%04x qd %u an %u ns %u ar %u", (unsigned)header->id, (unsigned)header->flags,
           (unsigned)header->qd, (unsigned)header->an, (unsigned)header->ns, (unsigned)header->ar);
}

void Voro_DNSClient_PrintQuestion(const Voro_DNSClient_Question* question)
{
  VLOG_DBG(s_Tag, "question \"%s\" type %u class %u", question->name, (unsigned)question->qtype,
           (unsigned)question->qclass);
}

void Voro_DNSClient_PrintAnswer(const Voro_DNSClient_Answer* answer)
{
  VLOG_DBG(s_Tag, "answer \"%s\" type %u class %u ttl %i length %u", answer->name, (unsigned)answer->type,
           (unsigned)answer->dnsClass, (int)answer->ttl, (unsigned)answer->rdlength);
}
