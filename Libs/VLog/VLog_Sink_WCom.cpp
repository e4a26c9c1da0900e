// The cloud log stream sink and its session "STRING(VLog)". The write half runs inside every VLog
// call, so it only formats and copies into the ring: it never logs and never touches the session.
// The task sends what the ring holds, at its own pace, to the client that asked last.
#include "Libs/VLog/VLog_Sink_WCom.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/EventHooks.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <jansson.h>

#include <cstring>

const char g_VLog_Sink_WCom_Tag[] = "VLogWCom";
const char g_VLog_Sink_WCom_SessionType[] = "f0196c43-bb3f-4b05-a97b-02aed41fe0d8";
static const char* const s_Tag = g_VLog_Sink_WCom_Tag;

// Frames as in the RAM ring: level byte, length (u16, low byte first), the line. 16-bit positions
// wrap with the ring by themselves.
static uint8_t s_Ring[VLog_Sink_WCom_RingSize];
static uint16_t s_Head = 0;
static uint16_t s_Tail = 0;
static uint32_t s_Used = 0;
static uint32_t s_Count = 0;
// Sequence number of the oldest line held; every line that leaves the ring moves it on by one.
static uint32_t s_BaseSequence = 0;
static uint32_t s_Dropped = 0;
static uint32_t s_SendSequence = 0;
static uint16_t s_SendOffset = 0;
static uint8_t s_Streaming = 0;
static uint8_t s_InWrite = 0;
// Where lines go: the encrypted spawn the client's "read" came in on (found again by its function
// on every pass, so a spawn that has ended is never used) and the peer at its far end.
static ComValue s_StreamFunction;
static ComValue s_Destination;
static uint64_t s_ClientLastSeen = 0;
static uint64_t s_NextPump = 0;
static uint32_t s_SendFailures = 0;
// A line too long for one frame goes as a segmented transfer, which takes several round trips: the
// lines behind it would overtake it and the client would take the late one for a loss. The next
// line waits until the transfer has ended (or, should its end never be reported, for a bound).
static ComMessage* s_InFlight = nullptr;
static uint64_t s_InFlightSince = 0;
constexpr uint64_t s_InFlightBoundMS = 10000;
static wComSession* s_Session = nullptr;
static StateMachineTask* s_Task = nullptr;
static char s_Line[1152];
static char s_SendLine[1152];

/* ------------------------------------------------------------ the ring */

static void VLog_WCom_PushBytes(const void* bytes, uint32_t count)
{
  const uint8_t* from = (const uint8_t*)bytes;
  uint32_t first = VLog_Sink_WCom_RingSize - s_Head;
  if (first > count)
    first = count;
  memcpy(s_Ring + s_Head, from, first);
  memcpy(s_Ring, from + first, count - first);
  s_Head = (uint16_t)(s_Head + count);
  s_Used += count;
}

static void _VLog_WCom_CopyOut(uint16_t position, char* to, uint32_t count)
{
  uint32_t first = VLog_Sink_WCom_RingSize - position;
  if (first > count)
    first = count;
  memcpy(to, s_Ring + position, first);
  memcpy(to + first, s_Ring, count - first);
}

static uint32_t _VLog_WCom_LengthAt(uint16_t position)
{
  return (uint32_t)s_Ring[(uint16_t)(position + 1)] | (uint32_t)s_Ring[(uint16_t)(position + 2)] << 8;
}

// The send cursor lies within base .. base + count; the difference is taken modulo 2^32 so that
// the numbers may wrap.
static void VLog_WCom_ResyncSendCursor(void)
{
  if (s_SendSequence - s_BaseSequence > s_Count)
  {
    s_SendSequence = s_BaseSequence;
    s_SendOffset = s_Tail;
  }
}

static void _VLog_WCom_Reset(void)
{
  s_BaseSequence += s_Count;
  s_Head = s_Tail = s_SendOffset = 0;
  s_Used = s_Count = 0;
  s_SendSequence = s_BaseSequence;
}

void VLog_Sink_WCom_Write(VLog_Sink* sink, const VLog_Record* record)
{
  // Nothing below logs; the guard keeps it so should a helper ever start to.
  if (record == nullptr || s_InWrite)
    return;
  s_InWrite = 1;
  const char* text = s_Line;
  uint32_t length = 0;
  if (record->tag == nullptr && record->message != nullptr)
  {
    text = record->message;
    length = record->messageLength;
  }
  else
  {
    int32_t formatted = VLog_FormatLine(record, s_Line, sizeof s_Line);
    length = formatted > 0 ? (uint32_t)formatted : 0;
  }
  if (length == 0)
  {
    s_InWrite = 0;
    return;
  }
  if (length > VLog_Sink_WCom_RingSize - 3u)
  {
    s_Dropped++;
    s_InWrite = 0;
    return;
  }
  while (s_Used + length + 3u > VLog_Sink_WCom_RingSize)
  {
    if (s_Count == 0 || s_Used <= 2)
    {
      _VLog_WCom_Reset();
      break;
    }
    uint32_t frame = _VLog_WCom_LengthAt(s_Tail) + 3u;
    if (frame > s_Used)
      frame = s_Used;
    s_Tail = (uint16_t)(s_Tail + frame);
    s_Used -= frame;
    s_Count--;
    s_Dropped++;
    s_BaseSequence++;
    VLog_WCom_ResyncSendCursor();
  }
  uint8_t header[3] = {(uint8_t)record->level, (uint8_t)(length & 0xFFu), (uint8_t)(length >> 8)};
  VLog_WCom_PushBytes(header, sizeof header);
  VLog_WCom_PushBytes(text, length);
  s_Count++;
  s_InWrite = 0;
}

void VLog_Sink_WCom_Initialize(int32_t minimumLevel)
{
  s_Head = s_Tail = s_SendOffset = 0;
  s_Used = s_Count = s_BaseSequence = s_Dropped = s_SendSequence = 0;
  s_Streaming = 0;
  s_ClientLastSeen = s_NextPump = 0;
  s_SendFailures = 0;
  s_InFlight = nullptr;
  ComValue_Clear(&s_StreamFunction);
  ComValue_Clear(&s_Destination);
  // The record itself belongs to the logger core; this module brings its write operation.
  g_VLog_Sink_WCom.write = VLog_Sink_WCom_Write;
  g_VLog_Sink_WCom.minimumLevel = minimumLevel;
  VLog_AddSink(&g_VLog_Sink_WCom);
}

void VLog_Sink_WCom_Clear(void)
{
  s_BaseSequence += s_Count;
  s_Count = s_Used = 0;
  s_Tail = s_SendOffset = s_Head;
  s_SendSequence = s_BaseSequence;
}

uint32_t VLog_Sink_WCom_Count(void) { return s_Count; }
uint32_t VLog_Sink_WCom_DroppedCount(void) { return s_Dropped; }
wComSession* VLog_Sink_WCom_Session(void) { return s_Session; }
int32_t VLog_Sink_WCom_IsStreaming(void) { return s_Streaming; }

/* ------------------------------------------------------------ UTF-8 */

// Bytes of the valid sequence that starts at text[0], or 0 when none starts there (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
static uint32_t _VLog_WCom_SequenceLength(const uint8_t* text, uint32_t left)
{
  uint8_t lead = text[0];
  if (lead < 0x80)
    return 1;
  uint32_t need = 0;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF)
    need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
  {
    need = 3;
    if (lead == 0xE0)
      low = 0xA0;
    else if (lead == 0xED)
      high = 0x9F;
  }
  else if (lead >= 0xF0 && lead <= 0xF4)
  {
    need = 4;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;
  }
  else
    return 0;
  if (need > left || text[1] < low || text[1] > high)
    return 0;
  for (uint32_t i = 2; i < need; i++)
    if ((text[i] & 0xC0) != 0x80)
      return 0;
  return need;
}

uint32_t VLog_Sink_WCom_SanitizeUTF8(char* text, uint32_t length)
{
  uint8_t* bytes = (uint8_t*)text;
  uint32_t replaced = 0;
  for (uint32_t i = 0; i < length;)
  {
    uint32_t step = _VLog_WCom_SequenceLength(bytes + i, length - i);
    if (step == 0)
    {
      bytes[i] = '?';
      replaced++;
      step = 1;
    }
    i += step;
  }
  return replaced;
}

/* ------------------------------------------------------------ sending */

static wComSession* _VLog_WCom_SpawnOf(const ComValue* function)
{
  if (s_Session == nullptr || function == nullptr || function->type == ComValue_Type_NONE)
    return nullptr;
  for (LinkedListNode* node = s_Session->encryptedSpawns.first; node != nullptr; node = node->next)
  {
    wComSession* spawn = (wComSession*)node->value;
    if (!spawn->disposePending && wComSession_IsEncrypted(spawn) && ComValue_Compare(&spawn->function, function) == 0)
      return spawn;
  }
  return nullptr;
}

static void _VLog_WCom_StopStreaming(void)
{
  s_Streaming = 0;
  s_InFlight = nullptr;
  ComValue_Clear(&s_StreamFunction);
  ComValue_Clear(&s_Destination);
}

// Only the end of a segmented line matters; an unsegmented one is done when it is sent.
static int32_t _VLog_WCom_LineEvent(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                    uint64_t now)
{
  if (message == nullptr || message != s_InFlight)
    return 0;
  switch (event)
  {
  case ComMessage_Event_TIMEOUT:
  case ComMessage_Event_ERROR:
    // The transfer gave up: the client never got the line and sees it as a gap.
    s_Dropped++;
    s_InFlight = nullptr;
    break;
  case ComMessage_Event_CONFIRMED:
  case ComMessage_Event_REMOVED:
    s_InFlight = nullptr;
    break;
  default:
    break;
  }
  return 0;
}

// 0 sent or given up (the cursor may move on); 1 try the same line again in the next pass; 2 sent
// as a segmented transfer (the cursor moves on, the pass ends).
static int32_t _VLog_WCom_SendLine(wComSession* through, uint32_t sequence, int32_t level, const char* text,
                                   uint32_t length, uint64_t now)
{
  json_t* body = json_pack("{s:I,s:i,s:s%}", "seq", (json_int_t)sequence, "level", (int)level, "line", text,
                           (size_t)length);
  if (body == nullptr)
  {
    s_Dropped++;
    return 0;
  }
  ComMessage* message = nullptr;
  int32_t rc = wComSession_CreateJSONMessage(through, &s_Destination, ComMessage_Type_UnAck, "line", body, &message);
  json_decref(body);
  if (rc != 0)
    return 1;
  if (wComSession_SendMessage(through, message, VLog_Sink_WCom_SendTimeoutMS, 1, _VLog_WCom_LineEvent, &s_InFlight) ==
      0)
  {
    s_SendFailures = 0;
    // The message stays in the transport's queue until its removal is reported, so it may be read
    // here: a segment sender has taken it over.
    if (message->state != ComMessage_State_SEGMENTED)
      return 0;
    s_InFlight = message;
    s_InFlightSince = now;
    return 2;
  }
  wComSession_DestroyMessage(through, message);
  if (++s_SendFailures < VLog_Sink_WCom_SendTries)
    return 1;
  s_SendFailures = 0;
  s_Dropped++;
  return 0;
}

void VLog_Sink_WCom_TaskFunc(StateMachineTask* task, uint64_t now)
{
  if (s_Session == nullptr || !s_Streaming)
  {
    // Nothing to send until a client asks: the worker need not visit the task meanwhile.
    if (task != nullptr && task == s_Task)
      StateMachineWorker_SuspendTask(task, 0);
    return;
  }
  if (now > s_ClientLastSeen && now - s_ClientLastSeen > VLog_Sink_WCom_ClientTimeoutMS)
  {
    _VLog_WCom_StopStreaming();
    VLOG_DBG(s_Tag, "Stream client timed out, streaming stopped");
    return;
  }
  if (now < s_NextPump)
    return;
  s_NextPump = now + VLog_Sink_WCom_PumpIntervalMS;
  if (s_InFlight != nullptr)
  {
    if (now - s_InFlightSince < s_InFlightBoundMS)
      return;
    s_InFlight = nullptr;
  }
  wComSession* through = _VLog_WCom_SpawnOf(&s_StreamFunction);
  if (through == nullptr)
  {
    // The client's key is gone (released, or it stopped keeping the spawn alive): no line may
    // leave in clear instead.
    _VLog_WCom_StopStreaming();
    VLOG_DBG(s_Tag, "Stream session closed, streaming stopped");
    return;
  }
  for (uint32_t sent = 0; sent < VLog_Sink_WCom_LinesPerPump; sent++)
  {
    VLog_WCom_ResyncSendCursor();
    if (s_SendSequence == s_BaseSequence + s_Count)
      return;
    uint32_t sequence = s_SendSequence;
    uint16_t offset = s_SendOffset;
    int32_t level = s_Ring[offset];
    uint32_t length = _VLog_WCom_LengthAt(offset);
    uint32_t copied = length < sizeof s_SendLine - 1 ? length : (uint32_t)sizeof s_SendLine - 1;
    _VLog_WCom_CopyOut((uint16_t)(offset + 3), s_SendLine, copied);
    s_SendLine[copied] = '\0';
    VLog_Sink_WCom_SanitizeUTF8(s_SendLine, copied);
    // Sending may log, and a logged line may evict this one: the cursor moves on only when it
    // still points here.
    int32_t result = _VLog_WCom_SendLine(through, sequence, level, s_SendLine, copied, now);
    if (result == 1)
      return;
    if (s_SendSequence == sequence)
    {
      s_SendSequence = sequence + 1;
      s_SendOffset = (uint16_t)(offset + length + 3u);
    }
    if (result == 2)
      return;
  }
}

/* ------------------------------------------------------------ the session */

static json_t* VLog_WCom_StatusJSON(void)
{
  return json_pack("{s:I,s:I,s:I,s:I,s:b}", "count", (json_int_t)s_Count, "dropped", (json_int_t)s_Dropped, "first",
                   (json_int_t)s_BaseSequence, "next", (json_int_t)(uint32_t)(s_BaseSequence + s_Count), "streaming",
                   s_Streaming ? 1 : 0);
}

static bool _VLog_WCom_IsMethod(const char* method, const char* name)
{
  return strcmp(method, name) == 0;
}

// A "read" binds the stream to the encrypted spawn the request came in on, under its key. A request
// that was only RSA-decrypted has no such spawn: the lines would have to leave in clear.
static int32_t _VLog_WCom_Read(ComMessage* message)
{
  wComSession* through = message->cryptography.AES_Decrypted ? _VLog_WCom_SpawnOf(&message->function) : nullptr;
  if (through == nullptr)
  {
    VLOG_WRN(s_Tag, "VLog_Sink_WCom: no encrypted session to stream through, read refused");
    return -1;
  }
  s_StreamFunction = through->function;
  s_Destination = through->remoteID;
  s_SendSequence = s_BaseSequence;
  s_SendOffset = s_Tail;
  s_Streaming = 1;
  s_InFlight = nullptr;
  uint8_t signer[16];
  if (wComSession_GetSigner(message, signer) == 1)
  {
    char text[37];
    uuid_ToString(signer, text);
    VLOG_DBG(s_Tag, "Streaming to the holder of key %s", text);
  }
  else
    VLOG_DBG(s_Tag, "Streaming to an unsigned peer");
  StateMachineWorker_ResumeTask(s_Task);
  return 0;
}

int32_t VLog_Sink_WCom_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply,
                                           uint64_t now)
{
  if (message == nullptr)
    return -1;
  if (!message->cryptography.AES_Decrypted && !message->cryptography.RSA_Decrypted)
  {
    VLOG_WRN(s_Tag, "VLog_Sink_WCom: Message not decrypted!");
    ComMessage_Print("VLog_Sink_WCom: Message not decrypted!", message);
    return -1;
  }
  if (message->type != ComMessage_Type_Request)
    return 0;
  if (message->method.type != ComValue_Type_STRING)
    return -1;
  s_ClientLastSeen = now;
  const char* method = message->method.value.text;
  if (_VLog_WCom_IsMethod(method, "read") || _VLog_WCom_IsMethod(method, "load"))
  {
    if (_VLog_WCom_Read(message) != 0)
      return -1;
  }
  else if (_VLog_WCom_IsMethod(method, "clear"))
    VLog_Sink_WCom_Clear();
  else if (_VLog_WCom_IsMethod(method, "stop"))
    _VLog_WCom_StopStreaming();
  else if (!_VLog_WCom_IsMethod(method, "status"))
  {
    if (reply != nullptr)
      *reply = json_string("Unknown method");
    return -1;
  }
  if (reply != nullptr)
    *reply = VLog_WCom_StatusJSON();
  return 0;
}

// The session may end with the core's (the cloud network disposes its device): forget it then.
static int32_t _VLog_WCom_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  if (eventId == wComSession_Event_Disposed && hooks != nullptr && hooks->owner == s_Session && s_Session != nullptr)
  {
    s_Session = nullptr;
    _VLog_WCom_StopStreaming();
  }
  return 0;
}

int32_t VLog_Sink_WCom_Start(void)
{
  if (s_Session != nullptr)
    return 1;
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, "VLog", 0);
  wComSession* session = nullptr;
  int32_t rc = VoroCore_SpawnSession(&channel, g_VLog_Sink_WCom_SessionType, &session);
  if (rc != 0 || session == nullptr)
  {
    VLOG_ERR(s_Tag, "VLog_Sink_WCom_Start: VoroCore_SpawnSession failed: %i", rc);
    return -1;
  }
  // The session may have ended under the task (the core's went first): the task stays and serves
  // the new one, so a restart never leaves a second task behind.
  StateMachineTask* task =
    s_Task != nullptr ? s_Task : StateMachineWorker_CreateTask(nullptr, VLog_Sink_WCom_TaskFunc, s_Tag, nullptr);
  if (task == nullptr)
  {
    VLOG_ERR(s_Tag, "VLog_Sink_WCom_Start: StateMachineWorker_CreateTask failed: %i", -1);
    VoroCore_UnSpawnSession(session);
    return -1;
  }
  session->owner = nullptr;
  session->jsonCallback = VLog_Sink_WCom_JSONMessageReceived;
  EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, nullptr, _VLog_WCom_SessionEvent);
  s_Session = session;
  s_Task = task;
  if (!s_Streaming)
    StateMachineWorker_SuspendTask(task, 0);
  return 0;
}

void VLog_Sink_WCom_Dispose(void)
{
  if (s_Task != nullptr)
  {
    StateMachineWorker_DeleteTask(s_Task);
    s_Task = nullptr;
  }
  wComSession* session = s_Session;
  s_Session = nullptr;
  if (session != nullptr)
  {
    session->jsonCallback = nullptr;
    VoroCore_UnSpawnSession(session);
  }
  _VLog_WCom_StopStreaming();
  s_SendFailures = 0;
}
