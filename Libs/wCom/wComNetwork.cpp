#include "Libs/wCom/wComNetwork.h"

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

static const char s_Tag[] = "wComNetwork";

static const char s_TimeMethod[] = "UTC";

uint64_t wComNetwork_BuildDayMS(void)
{
  // __DATE__ is "Mmm dd yyyy", the day padded with a blank.
  static const char s_Months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  struct tm day = {};
  for (int month = 0; month < 12; month++)
    if (strncmp(date, s_Months + month * 3, 3) == 0)
      day.tm_mon = month;
  day.tm_mday = atoi(date + 4);
  day.tm_year = atoi(date + 7) - 1900;
  int64_t seconds = my_timegm(&day);
  return seconds > 0 ? (uint64_t)seconds * 1000u : 0;
}

uint64_t g_wComNetwork_EarliestTimeMS = wComNetwork_BuildDayMS();

int32_t wComNetwork_Initialize(wComNetwork* network)
{
  if (network == nullptr)
    return -1;
  memset(network, 0, sizeof *network);
  return 0;
}

int32_t wComNetwork_InitializePtr(wComNetwork** out)
{
  if (out == nullptr)
    return -2;
  wComNetwork* network = (wComNetwork*)WAllocator_Alloc(sizeof(wComNetwork));
  if (network == nullptr)
    return -1;
  wComNetwork_Initialize(network);
  *out = network;
  return 0;
}

void wComNetwork_Dispose(wComNetwork* network)
{
  (void)network;
}

void wComNetwork_DisposePtr(wComNetwork** network)
{
  if (network == nullptr || *network == nullptr)
    return;
  wComNetwork_Dispose(*network);
  WAllocator_Free(*network);
  *network = nullptr;
}

static uint32_t _wComNetwork_ValueSize(ComValue* value)
{
  return value->type == ComValue_Type_NONE ? 0 : 1 + ComValue_GetSize(value);
}

uint32_t wComNetwork_GetHeaderSize(ComMessage* message)
{
  if (message == nullptr)
    return wComNetwork_FixedSize;
  if (message->sequence.type == ComValue_Type_NONE)
  {
    ComValue_Clear(&message->sequence);
    message->sequence.type = ComValue_Type_UI64;
    message->sequence.value.u64 = 0;
  }
  uint32_t size = wComNetwork_FixedSize;
  size += _wComNetwork_ValueSize(&message->id);
  size += _wComNetwork_ValueSize(&message->sequence);
  size += _wComNetwork_ValueSize(&message->network);
  size += _wComNetwork_ValueSize(&message->src);
  size += _wComNetwork_ValueSize(&message->dst);
  size += _wComNetwork_ValueSize(&message->function);
  size += _wComNetwork_ValueSize(&message->channel);
  size += _wComNetwork_ValueSize(&message->method);
  if (message->segment.id.type != ComValue_Type_NONE)
    size += 9 + ComValue_GetSize(&message->segment.id);
  const ComMessage_Cryptography& crypto = message->cryptography;
  if (crypto.RSA_Signed || crypto.RSA_Encrypted || crypto.AES_Encrypted)
    size += 2;
  return size;
}

int32_t wComNetwork_GetMaxSize(void* context, ComMessage* message)
{
  wComNetwork* network = (wComNetwork*)context;
  int32_t limit = (int32_t)ComMessage_MAX_SIZE;
  if (network != nullptr && network->m_FuncIn.getMaxSize != nullptr)
    limit = network->m_FuncIn.getMaxSize(network->m_FuncIn.context, message);
  int32_t header = (int32_t)wComNetwork_GetHeaderSize(message);
  return limit > header ? limit - header : 0;
}

int32_t wComNetwork_BuildMessage(wComNetwork* network, ComMessage* destination, ComMessage* source)
{
  (void)network;
  if (destination == nullptr || source == nullptr)
    return -16;
  ComMessage_Set(destination, source);
  // Receivers expect the sequence on every message this system writes.
  if (destination->sequence.type == ComValue_Type_NONE)
  {
    ComValue_Clear(&destination->sequence);
    destination->sequence.type = ComValue_Type_UI64;
    destination->sequence.value.u64 = 0;
  }

  uint8_t flagsA = wComNetwork_FlagA_Sequence;
  if (destination->id.type != ComValue_Type_NONE)
    flagsA |= wComNetwork_FlagA_Id;
  if (destination->network.type != ComValue_Type_NONE)
    flagsA |= wComNetwork_FlagA_Network;
  if (destination->src.type != ComValue_Type_NONE)
    flagsA |= wComNetwork_FlagA_Src;
  if (destination->dst.type != ComValue_Type_NONE)
    flagsA |= wComNetwork_FlagA_Dst;
  if (destination->function.type != ComValue_Type_NONE)
    flagsA |= wComNetwork_FlagA_Function;
  if (destination->channel.type != ComValue_Type_NONE)
    flagsA |= wComNetwork_FlagA_Channel;
  if (destination->method.type != ComValue_Type_NONE)
    flagsA |= wComNetwork_FlagA_Method;

  const ComMessage_Cryptography& crypto = destination->cryptography;
  uint8_t cryptoFlags = (crypto.RSA_Signed ? wComNetwork_Crypto_RSA_Signed : 0) |
                        (crypto.RSA_Encrypted ? wComNetwork_Crypto_RSA_Encrypted : 0) |
                        (crypto.AES_Encrypted ? wComNetwork_Crypto_AES_Encrypted : 0);
  uint8_t flagsB = 0;
  if (destination->segment.id.type != ComValue_Type_NONE)
    flagsB |= wComNetwork_FlagB_Segment;
  if (destination->highSpeed == 1)
    flagsB |= wComNetwork_FlagB_HighSpeed;
  if (cryptoFlags != 0)
    flagsB |= wComNetwork_FlagB_Cryptography;

  // A message that has already crossed 255 links keeps that count rather than wrapping to 0, which
  // would defeat the bus's loop guard.
  uint8_t hops = destination->hops < 255 ? (uint8_t)(destination->hops + 1) : 255;
  uint8_t fixed[wComNetwork_FixedSize] = {wComNetwork_Version, flagsA,
                                          flagsB,              hops,
                                          (uint8_t)destination->type, (uint8_t)destination->proto,
                                          (uint8_t)destination->content};
  Buffer* body = &destination->body;
  if (Buffer_AddBuffer(body, fixed, sizeof fixed) != 0)
    return -15;

  if (destination->id.type != ComValue_Type_NONE && Buffer_AddComValue(body, &destination->id) != 0)
    return -1;
  if (Buffer_AddComValue(body, &destination->sequence) != 0)
    return -2;
  if (destination->network.type != ComValue_Type_NONE && Buffer_AddComValue(body, &destination->network) != 0)
    return -3;
  if (destination->src.type != ComValue_Type_NONE && Buffer_AddComValue(body, &destination->src) != 0)
    return -6;
  if (destination->dst.type != ComValue_Type_NONE && Buffer_AddComValue(body, &destination->dst) != 0)
    return -7;
  if (destination->function.type != ComValue_Type_NONE && Buffer_AddComValue(body, &destination->function) != 0)
    return -4;
  if (destination->channel.type != ComValue_Type_NONE && Buffer_AddComValue(body, &destination->channel) != 0)
    return -5;
  if (destination->method.type != ComValue_Type_NONE && Buffer_AddComValue(body, &destination->method) != 0)
    return -8;

  if (flagsB & wComNetwork_FlagB_Segment)
  {
    if (Buffer_AddComValue(body, &destination->segment.id) != 0)
      return -9;
    if (Buffer_AddUInt32(body, destination->segment.address) != 0)
      return -10;
    if (Buffer_AddUInt32(body, destination->segment.size) != 0)
      return -11;
  }
  if (flagsB & wComNetwork_FlagB_Cryptography)
  {
    if (Buffer_AddUInt8(body, 1) != 0)
      return -12;
    if (Buffer_AddUInt8(body, cryptoFlags) != 0)
      return -13;
  }

  if (source->body.length > 0)
  {
    int32_t rc = Buffer_AddBuffer(body, source->body.data, source->body.length);
    if (rc != 0)
    {
      ComMessage_Print("wComNetwork_BuildMessage", destination);
      VLOG_DBG(s_Tag, "_Dst->buffer.m_DataSize: %u", (unsigned)body->length);
      VLOG_DBG(s_Tag, "wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: %i", rc);
      return -14;
    }
  }
  return 0;
}

int32_t wComNetwork_NextMessage(void* context, ComMessage* message, uint64_t now)
{
  wComNetwork* network = (wComNetwork*)context;
  if (network == nullptr || message == nullptr || network->m_FuncOut.next == nullptr)
    return 0;
  uint8_t storage[ComMessage_MAX_SIZE];
  ComMessage local;
  ComMessage_Clear(&local);
  local.type = ComMessage_Type_UnAck;
  Buffer_Set(&local.body, storage, sizeof storage);
  if (network->m_FuncOut.next(network->m_FuncOut.context, &local, now) != 1)
    return 0;
  int32_t rc = wComNetwork_BuildMessage(network, message, &local);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComNetwork_NextMessage.wComNetwork_BuildMessage: %i", rc);
    return 0;
  }
  if (network->debug > 3 || (network->debug > 2 && message->type != ComMessage_Type_Service))
    ComMessage_Print("wComNetwork_NextMessage", message);
  return 1;
}

static int32_t _wComNetwork_ReadValue(Buffer* body, uint8_t present, ComValue* value, int32_t code)
{
  if (!present)
  {
    ComValue_Clear(value);
    return 0;
  }
  return Buffer_ReadComValue(body, value) == 0 ? 0 : code;
}

static bool _wComNetwork_IsTimeMessage(const ComMessage* message)
{
  return message->type == ComMessage_Type_Service && message->network.type == ComValue_Type_NONE &&
         message->src.type == ComValue_Type_NONE && message->dst.type == ComValue_Type_NONE &&
         message->method.type == ComValue_Type_STRING &&
         strncmp(message->method.value.text, s_TimeMethod, sizeof message->method.value.text) == 0;
}

static void _wComNetwork_SetTime(Buffer* body)
{
  uint8_t form = 0;
  if (Buffer_ReadUInt8(body, &form) != 0)
    return;
  uint64_t timeMS = 0;
  if (form == wComNetwork_TimeForm_Double)
  {
    double value = 0;
    if (Buffer_ReadDouble(body, &value) != 0)
      return;
    // Only a time the clock can hold; NaN, negative or huge values would not convert.
    if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0)
      return;
    timeMS = (uint64_t)value;
  }
  else if (form == wComNetwork_TimeForm_UInt64)
  {
    if (Buffer_ReadUInt64(body, &timeMS) != 0)
      return;
  }
  else
    return;
  if (timeMS < g_wComNetwork_EarliestTimeMS)
  {
    VLOG_WRN(s_Tag, "Refused UTC from server %llu: before the build date", (unsigned long long)timeMS);
    return;
  }
  if (SetSystemTimeMS(&timeMS) == 0)
    VLOG_DBG(s_Tag, "Updated UTC from server %f", (double)timeMS);
}

static int32_t _wComNetwork_Parse(wComNetwork* network, ComMessage* message, uint64_t now)
{
  Buffer* body = &message->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(body, &version) != 0 || version == 0)
    return 0;
  if (body->unread < 2)
    return -1;
  uint8_t flagsA = 0, flagsB = 0;
  Buffer_ReadUInt8(body, &flagsA);
  Buffer_ReadUInt8(body, &flagsB);
  if (body->unread < 4)
    return -2;
  uint8_t hops = 0, type = 0, proto = 0, content = 0;
  Buffer_ReadUInt8(body, &hops);
  Buffer_ReadUInt8(body, &type);
  Buffer_ReadUInt8(body, &proto);
  Buffer_ReadUInt8(body, &content);
  if (content >= ComMessage_Content_Count)
    return -3;
  message->hops = hops;
  message->type = (ComMessage_Type)type;
  message->proto = (ComMessage_ProtoType)proto;
  message->content = (ComMessage_Content)content;
  message->highSpeed = (flagsB & wComNetwork_FlagB_HighSpeed) ? 1 : 0;

  int32_t rc;
  if ((rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Id, &message->id, -4)) != 0 ||
      (rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Sequence, &message->sequence, -5)) != 0 ||
      (rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Network, &message->network, -6)) != 0 ||
      (rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Src, &message->src, -7)) != 0 ||
      (rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Dst, &message->dst, -8)) != 0 ||
      (rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Function, &message->function, -9)) != 0 ||
      (rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Channel, &message->channel, -10)) != 0 ||
      (rc = _wComNetwork_ReadValue(body, flagsA & wComNetwork_FlagA_Method, &message->method, -11)) != 0)
    return rc;

  if (flagsB & wComNetwork_FlagB_Segment)
  {
    if (Buffer_ReadComValue(body, &message->segment.id) != 0)
      return -12;
    if (Buffer_ReadUInt32(body, &message->segment.address) != 0)
      return -13;
    if (Buffer_ReadUInt32(body, &message->segment.size) != 0)
      return -14;
  }
  else
  {
    ComValue_Clear(&message->segment.id);
    message->segment.address = 0;
    message->segment.size = 0;
  }

  memset(&message->cryptography, 0, sizeof message->cryptography);
  if (flagsB & wComNetwork_FlagB_Cryptography)
  {
    uint8_t marker = 0, flags = 0;
    if (Buffer_ReadUInt8(body, &marker) != 0)
      return -15;
    if (marker != 1)
      return -16;
    if (Buffer_ReadUInt8(body, &flags) != 0)
      return -17;
    if (flags > 7)
      return -18;
    message->cryptography.RSA_Signed = (flags & wComNetwork_Crypto_RSA_Signed) ? 1 : 0;
    message->cryptography.RSA_Encrypted = (flags & wComNetwork_Crypto_RSA_Encrypted) ? 1 : 0;
    message->cryptography.AES_Encrypted = (flags & wComNetwork_Crypto_AES_Encrypted) ? 1 : 0;
  }

  if (network->acceptTime && _wComNetwork_IsTimeMessage(message))
  {
    _wComNetwork_SetTime(body);
    return 1;
  }

  message->time = now;
  if (network->m_FuncOut.received == nullptr)
    return 0;
  return network->m_FuncOut.received(network->m_FuncOut.context, message, now) == 1 ? 1 : 0;
}

int32_t wComNetwork_MessageReceived(void* context, ComMessage* message, uint64_t now)
{
  wComNetwork* network = (wComNetwork*)context;
  if (network == nullptr || message == nullptr)
    return -20;
  int32_t rc = _wComNetwork_Parse(network, message, now);
  if (rc < 0)
    VLOG_DBG(s_Tag, "wComNetwork_MessageReceived: %i", rc);
  return rc;
}
