#include "Libs/Communication/ComMessage.h"

#include "Libs/JSON/jansson_extend.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/hex.h"

#include <jansson.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "ComMessage";

const char* const ComMessage_Type_PRI[ComMessage_Type_Count] = {
  "NONE",    "Service",  "ServiceRequest",  "ServiceResponse", "ConfirmServiceResponse",
  "UnAck",   "Ack",      "ConfirmAck",      "Request",         "Response",
  "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse",
};
const char* const ComMessage_State_PRI[ComMessage_State_Count] = {
  "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};
const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count] = {
  "NONE", "WCOM", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "QWENTO", "NIMBLE",
};
const char* const ComMessage_Content_PRI[ComMessage_Content_Count] = {"RAW", "STRING", "JSON"};
const char* const ComMessage_Event_PRI[ComMessage_Event_Count] = {
  "SENDING",  "SENT",              "RESENT",    "SEGMENTED", "REQUESTING", "TRANSFERING",
  "RESPONSE", "SEGMENTEDRESPONSE", "CONFIRMED", "DONE",      "TIMEOUT",    "ERROR",
  "REMOVED",  "CHUNK_START",       "CHUNK_NEXT", "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR",
};

static const char* _ComMessage_Name(const char* const* table, uint32_t count, int32_t value)
{
  // A message handed up from a damaged frame may carry any number here.
  if (value < 0 || (uint32_t)value >= count)
    return "UNKNOWN";
  return table[value];
}

const char* ComMessage_Type_ToString(int32_t value)
{
  return _ComMessage_Name(ComMessage_Type_PRI, ComMessage_Type_Count, value);
}

const char* ComMessage_State_ToString(int32_t value)
{
  return _ComMessage_Name(ComMessage_State_PRI, ComMessage_State_Count, value);
}

const char* ComMessage_ProtoType_ToString(int32_t value)
{
  return _ComMessage_Name(ComMessage_ProtoType_PRI, ComMessage_ProtoType_Count, value);
}

const char* ComMessage_Content_ToString(int32_t value)
{
  return _ComMessage_Name(ComMessage_Content_PRI, ComMessage_Content_Count, value);
}

const char* ComMessage_Event_ToString(int32_t value)
{
  return _ComMessage_Name(ComMessage_Event_PRI, ComMessage_Event_Count, value);
}

/* ------------------------------------------------------------ construction */

void ComMessage_Clear(ComMessage* message)
{
  if (message != nullptr)
    memset(message, 0, sizeof *message);
}

int32_t ComMessage_Initialize(ComMessage* message, ComMessage_Type type, int32_t bodySize)
{
  if (message == nullptr)
    return -1;
  ComMessage_Clear(message);
  message->type = type;
  message->highSpeed = 0;
  if (bodySize > 0)
  {
    if (Buffer_Allocate(&message->body, (uint32_t)bodySize, 0) != 0)
      return -1;
  }
  else if (bodySize < 0)
  {
    if (Buffer_Allocate(&message->body, Buffer_DefaultExpandStep, 1) != 0)
      return -1;
  }
  return 0;
}

int32_t ComMessage_InitializePtr(ComMessage_Type type, int32_t bodySize, ComMessage** out)
{
  if (out == nullptr)
    return -3;
  ComMessage* message = (ComMessage*)WAllocator_Alloc(sizeof(ComMessage));
  if (message == nullptr)
    return -1;
  if (ComMessage_Initialize(message, type, bodySize) != 0)
  {
    WAllocator_Free(message);
    return -2;
  }
  *out = message;
  return 0;
}

void ComMessage_Dispose(ComMessage* message)
{
  if (message != nullptr)
    Buffer_Free(&message->body);
}

void ComMessage_Free(ComMessage* message)
{
  ComMessage_Dispose(message);
}

void ComMessage_DisposePtr(ComMessage** message)
{
  if (message == nullptr || *message == nullptr)
    return;
  ComMessage_Dispose(*message);
  WAllocator_Free(*message);
  *message = nullptr;
}

int32_t ComMessage_Alloc(ComMessage* message, uint32_t size)
{
  if (message == nullptr)
    return -1;
  // Storage the body already owned would otherwise be lost.
  Buffer_Free(&message->body);
  return Buffer_Allocate(&message->body, size, 0);
}

void ComMessage_Reset(ComMessage* message)
{
  if (message != nullptr)
    Buffer_Reset(&message->body);
}

/* ------------------------------------------------------------ copying */

void ComMessage_Set(ComMessage* destination, const ComMessage* source)
{
  if (destination == nullptr || source == nullptr || destination == source)
    return;
  destination->highSpeed = source->highSpeed;
  destination->type = source->type;
  destination->proto = source->proto;
  destination->content = source->content;
  destination->id = source->id;
  destination->sequence = source->sequence;
  destination->network = source->network;
  destination->src = source->src;
  destination->dst = source->dst;
  destination->function = source->function;
  destination->channel = source->channel;
  destination->method = source->method;
  destination->segment = source->segment;
  destination->hops = source->hops;
  destination->retry = source->retry;
  destination->cryptography = source->cryptography;
}

int32_t ComMessage_Copy(ComMessage* destination, const ComMessage* source)
{
  if (destination == nullptr || source == nullptr)
    return -1;
  if (destination == source)
  {
    Buffer_ResetRead(&destination->body);
    return 0;
  }
  ComMessage_Set(destination, source);
  Buffer_Reset(&destination->body);
  if (source->body.length == 0)
    return 0;
  return Buffer_AddBuffer(&destination->body, source->body.data, source->body.length);
}

int32_t ComMessage_Clone(ComMessage* destination, const ComMessage* source)
{
  return ComMessage_Copy(destination, source);
}

int32_t ComMessage_SetMethodString(ComMessage* message, const char* text)
{
  if (message == nullptr)
    return -1;
  if (text == nullptr || text[0] == '\0')
  {
    ComValue_Clear(&message->method);
    return 0;
  }
  if (strnlen(text, ComMessage_MethodMax + 1) > ComMessage_MethodMax)
    return -1;
  return ComValue_SetString(&message->method, text, 0) == 0 ? 0 : -1;
}

/* ------------------------------------------------------------ body values */

int32_t ComMessage_WriteValue(ComMessage* message, const ComValue* value)
{
  if (message == nullptr || value == nullptr)
    return -1;
  return Buffer_AddComValue(&message->body, value);
}

int32_t ComMessage_ReadValue(ComMessage* message, ComValue* value)
{
  if (message == nullptr || value == nullptr)
    return -1;
  return Buffer_ReadComValue(&message->body, value);
}

/* ------------------------------------------------------------ JSON body */

static void _ComMessage_FreeJSONText(char* text)
{
  // The text comes from whatever allocator jansson was given; it must go back to the same one.
  json_malloc_t allocate = nullptr;
  json_free_t release = nullptr;
  json_get_alloc_funcs(&allocate, &release);
  if (text != nullptr && release != nullptr)
    release(text);
}

// Deflates text into out (capacity in, bytes produced out): zlib's code, Z_STREAM_END on success.
static int _ComMessage_Deflate(const char* text, uint32_t length, uint8_t* out, uint32_t* size)
{
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  stream.zalloc = WAllocator_ZAlloc;
  stream.zfree = WAllocator_ZFree;
  stream.opaque = nullptr;
  int rc = deflateInit(&stream, 6);
  if (rc != Z_OK)
    return rc;
  stream.next_in = (Bytef*)text;
  stream.avail_in = length;
  stream.next_out = out;
  stream.avail_out = *size;
  rc = deflate(&stream, Z_FINISH);
  *size = (uint32_t)stream.total_out;
  deflateEnd(&stream);
  return rc;
}

int32_t ComMessage_SetJSON(ComMessage* message, const json_t* value)
{
  if (message == nullptr)
    return -2;
  char* dumped = nullptr;
  const char* text = "{}";
  if (value != nullptr)
  {
    dumped = jansson_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    if (dumped == nullptr)
    {
      VLOG_ERR(s_Tag, "Failed to dump JSON data!");
      return -1;
    }
    text = dumped;
  }
  size_t length = strlen(text);
  int32_t result = 0;
  if (length < ComMessage_JSONCompressFrom)
  {
    if (Buffer_AddBuffer(&message->body, text, (uint32_t)length + 1) != 0)
      result = -2;
  }
  else if (length > ComMessage_JSONMaxLength)
  {
    // Our own reader would refuse it, so it is not sent at all.
    VLOG_ERR(s_Tag, "JSON text of %zu characters exceeds the limit of %" PRIu32 "!", length, ComMessage_JSONMaxLength);
    result = -2;
  }
  else
  {
    uint32_t bound = (uint32_t)compressBound((uLong)length);
    uint8_t* scratch = (uint8_t*)WAllocator_Alloc(bound);
    if (scratch == nullptr)
      result = -3;
    else
    {
      uint32_t size = bound;
      int rc = _ComMessage_Deflate(text, (uint32_t)length, scratch, &size);
      if (rc != Z_STREAM_END)
      {
        VLOG_ERR(s_Tag, "Compression failed! Code: %i", rc);
        result = -4;
      }
      // Room for the whole form first, so a body that runs out keeps none of it.
      else if (Buffer_ValidateSize(&message->body, message->body.length, 5 + size) != 0 ||
               Buffer_AddUInt8(&message->body, 0) != 0 || Buffer_AddUInt32(&message->body, (uint32_t)length) != 0 ||
               Buffer_AddBuffer(&message->body, scratch, size) != 0)
        result = -2;
      WAllocator_Free(scratch);
    }
  }
  _ComMessage_FreeJSONText(dumped);
  if (result == 0)
    message->content = ComMessage_Content_JSON;
  return result;
}

// Text past the budget on its characters alone: refused without looking at it (logged, -15).
static int32_t _ComMessage_CheckLength(uint64_t length)
{
  if (length <= ComMessage_JSONParseBudget)
    return 0;
  VLOG_ERR(s_Tag, "JSON text of %" PRIu64 " characters exceeds the parse budget of %" PRIu32 "!", length,
           ComMessage_JSONParseBudget);
  return -15;
}

// Bounds what the parser would do before it does anything. Every value but the outermost follows
// an opening bracket or a comma (a key always pairs with a value), so openers + commas + 1 is at
// least the number of values; brackets and commas inside strings do not count.
// 0; -14 nested too deep; -15 over the parse budget (both logged).
static int32_t _ComMessage_CheckShape(const char* text, size_t length)
{
  int32_t rc = _ComMessage_CheckLength(length);
  if (rc != 0)
    return rc;
  uint64_t units = length + ComMessage_JSONValueCost;
  uint32_t values = 1;
  uint32_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < length; i++)
  {
    char c = text[i];
    if (inString)
    {
      if (c == '\\')
        i++;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c)
    {
    case '"':
      inString = true;
      continue;
    case '[':
    case '{':
      if (++depth > ComMessage_JSONMaxDepth)
      {
        VLOG_ERR(s_Tag, "JSON nesting exceeds %" PRIu32 " levels!", ComMessage_JSONMaxDepth);
        return -14;
      }
      break;
    case ']':
    case '}':
      if (depth > 0)
        depth--;
      continue;
    case ',':
      break;
    default:
      continue;
    }
    values++;
    units += ComMessage_JSONValueCost;
    if (units > ComMessage_JSONParseBudget)
    {
      VLOG_ERR(s_Tag, "JSON of %zu characters and %" PRIu32 " values or more exceeds the parse budget of %" PRIu32 "!",
               length, values, ComMessage_JSONParseBudget);
      return -15;
    }
  }
  return 0;
}

// 0 with *out; 1 the text is not JSON (the caller logs it); -14 or -15 refused by its shape.
static int32_t _ComMessage_Parse(const char* text, size_t length, json_t** out)
{
  int32_t rc = _ComMessage_CheckShape(text, length);
  if (rc != 0)
    return rc;
  json_error_t error;
  *out = jansson_loadb(text, length, JSON_DECODE_ANY, &error);
  return *out != nullptr ? 0 : 1;
}

// Inflates the compressed form behind the flag byte; the cursor stands at the u32 length.
static int32_t _ComMessage_ReadCompressed(Buffer* body, json_t** out)
{
  uint32_t length = 0;
  if (Buffer_ReadUInt32(body, &length) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to read original JSON size from message!");
    return -6;
  }
  uint64_t possible = (uint64_t)body->unread * ComMessage_DeflateMaxRatio + ComMessage_DeflateMaxRatio;
  if (length > ComMessage_JSONMaxLength || length > possible)
  {
    VLOG_ERR(s_Tag, "Original JSON size %" PRIu32 " refused (%" PRIu32 " compressed bytes, limit %" PRIu32 ")!", length,
             body->unread, ComMessage_JSONMaxLength);
    return -7;
  }
  // A text the parse would refuse is not worth inflating.
  int32_t rc = _ComMessage_CheckLength(length);
  if (rc != 0)
    return rc;
  // One byte more than announced: the NUL, and room to catch a stream that inflates to more.
  char* text = (char*)WAllocator_Alloc((size_t)length + 1);
  if (text == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to allocate memory for decompression!");
    return -8;
  }
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  stream.zalloc = WAllocator_ZAlloc;
  stream.zfree = WAllocator_ZFree;
  stream.opaque = nullptr;
  rc = inflateInit(&stream);
  if (rc == Z_OK)
  {
    stream.next_in = body->readPtr;
    stream.avail_in = body->unread;
    stream.next_out = (Bytef*)text;
    stream.avail_out = length + 1;
    rc = inflate(&stream, Z_FINISH);
  }
  uint32_t produced = (uint32_t)stream.total_out;
  uint32_t consumed = (uint32_t)stream.total_in;
  inflateEnd(&stream);

  int32_t result = 0;
  if (produced > length)
  {
    VLOG_ERR(s_Tag, "Decompressed JSON is larger than the announced %" PRIu32 " bytes!", length);
    result = -10;
  }
  else if (rc != Z_STREAM_END)
  {
    VLOG_ERR(s_Tag, "Decompression failed! Code: %i", rc);
    result = -9;
  }
  else if (produced != length)
  {
    VLOG_ERR(s_Tag, "Decompressed JSON has %" PRIu32 " bytes, %" PRIu32 " announced!", produced, length);
    result = -11;
  }
  else
  {
    text[produced] = '\0';
    result = _ComMessage_Parse(text, produced, out);
    if (result == 1)
    {
      VLOG_ERR(s_Tag, "Failed to parse JSON (compressed) data from message!");
      printf("JSON data:\r\n%.*s\r\n", (int)produced, text);
      result = -12;
    }
    else if (result == 0)
      Buffer_ForwardRead(body, consumed);
  }
  WAllocator_Free(text);
  return result;
}

int32_t ComMessage_ReadJSON_ex(ComMessage* message, json_t** out)
{
  if (message == nullptr || out == nullptr)
    return -1;
  *out = nullptr;
  if (message->content != ComMessage_Content_JSON)
  {
    VLOG_ERR(s_Tag, "Message content is not JSON!");
    return -2;
  }
  Buffer* body = &message->body;
  uint32_t start = Buffer_GetReadAddress(body);
  uint8_t flag = 0;
  if (Buffer_ReadUInt8(body, &flag) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to read JSON flag from message!");
    return -3;
  }
  int32_t result = 0;
  if (flag != 0)
  {
    Buffer_ReverseRead(body, 1);
    const char* text = nullptr;
    if (Buffer_ReadString(body, &text) != 0)
    {
      VLOG_ERR(s_Tag, "JSON text in message has no terminating NUL!");
      result = -4;
    }
    else if (size_t length = strlen(text); length > ComMessage_JSONMaxLength)
    {
      VLOG_ERR(s_Tag, "JSON text of %zu characters exceeds the limit of %" PRIu32 "!", length,
               ComMessage_JSONMaxLength);
      result = -13;
    }
    else
    {
      result = _ComMessage_Parse(text, length, out);
      if (result == 1)
      {
        VLOG_ERR(s_Tag, "Failed to parse JSON (uncompressed) data from message!");
        printf("JSON data:\r\n%s\r\n", text);
        result = -5;
      }
    }
  }
  else
    result = _ComMessage_ReadCompressed(body, out);
  if (result != 0)
    Buffer_SetReadAddress(body, start);
  return result;
}

json_t* ComMessage_ReadJSON(ComMessage* message)
{
  json_t* value = nullptr;
  ComMessage_ReadJSON_ex(message, &value);
  return value;
}

/* ------------------------------------------------------------ callbacks */

int32_t ComMessage_SetCallback(ComMessage* message, ComMessage_Callback callback, void* context)
{
  if (message == nullptr || callback == nullptr)
    return -1;
  for (ComMessage_CallbackSlot& slot : message->callbacks)
  {
    if (slot.callback == nullptr)
    {
      slot.context = context;
      slot.callback = callback;
      return 0;
    }
  }
  return -1;
}

int32_t ComMessage_GetCallback(ComMessage* message, void* context, ComMessage_CallbackSlot** slot)
{
  if (message == nullptr)
    return 1;
  for (ComMessage_CallbackSlot& candidate : message->callbacks)
  {
    if (candidate.callback != nullptr && candidate.context == context)
    {
      if (slot != nullptr)
        *slot = &candidate;
      return 0;
    }
  }
  return 1;
}

int32_t ComMessage_RemoveCallback(ComMessage* message, void* context)
{
  if (message == nullptr)
    return 0;
  for (ComMessage_CallbackSlot& slot : message->callbacks)
  {
    if (slot.context == context)
    {
      slot.context = nullptr;
      slot.callback = nullptr;
    }
  }
  return 0;
}

int32_t ComMessage_EventCallback(ComMessage* message, ComMessage_Event event, ComMessage* reply, uint64_t now)
{
  if (message == nullptr)
    return 0;
  // Last added is asked first, so a later owner can keep the earlier ones from seeing the event.
  for (int32_t i = (int32_t)ComMessage_CallbackCount - 1; i >= 0; i--)
  {
    ComMessage_CallbackSlot slot = message->callbacks[i];
    if (slot.callback == nullptr)
      continue;
    int32_t result = slot.callback(slot.context, event, message, reply, now);
    if (result != 0)
      return result;
  }
  return 0;
}

/* ------------------------------------------------------------ diagnostics */

uint32_t ComMessage_GetHeaderCRC(const ComMessage* message)
{
  if (message == nullptr)
    return 0;
  const ComValue* values[] = {&message->id,       &message->src,     &message->dst,   &message->network,
                              &message->function, &message->channel, &message->method};
  uint32_t crc = ~(uint32_t)message->retry;
  for (const ComValue* value : values)
  {
    const char* text = ComValue_ToString(value);
    if (text == nullptr)
      text = "";
    crc = crc32(crc, text, strlen(text) + 1);
  }
  return crc;
}

static const char* _ComMessage_Bool(uint8_t flag)
{
  return flag ? "True" : "False";
}

void ComMessage_Print(const char* title, const ComMessage* message)
{
  if (message == nullptr)
    return;
  char timeText[64];
  ms_time_to_string(nullptr, message->time, 0, timeText, sizeof timeText);
  printf("\r\n-----------%s-------------", title != nullptr ? title : "");
  printf("type(%u): %s", (unsigned)message->type, ComMessage_Type_ToString(message->type));
  printf("state(%u): %s", (unsigned)message->state, ComMessage_State_ToString(message->state));
  printf("proto(%u): %s", (unsigned)message->proto, ComMessage_ProtoType_ToString(message->proto));
  printf("content(%u): %s", (unsigned)message->content, ComMessage_Content_ToString(message->content));
  printf("highSpeed: %s", _ComMessage_Bool(message->highSpeed));
  printf("hops: %u", (unsigned)message->hops);
  printf("retry: %u", (unsigned)message->retry);
  printf("time: %llu (%s)", (unsigned long long)message->time, timeText);
  // Each text form lives in the shared string buffer only until the next one is made.
  const struct
  {
    const char* format;
    const ComValue* value;
  } values[] = {{"id: %s", &message->id},           {"sequence: %s", &message->sequence},
                {"network: %s", &message->network}, {"src: %s", &message->src},
                {"dst: %s", &message->dst},         {"function: %s", &message->function},
                {"channel: %s", &message->channel}, {"method: %s", &message->method},
                {"segment.id: %s", &message->segment.id}};
  for (const auto& entry : values)
  {
    const char* text = ComValue_ToString(entry.value);
    printf(entry.format, text != nullptr ? text : "");
  }
  printf("segment.address: %u", (unsigned)message->segment.address);
  printf("segment.size = %u", (unsigned)message->segment.size);
  const ComMessage_Cryptography& crypto = message->cryptography;
  printf("cryptography.RSA_Signed: %s", _ComMessage_Bool(crypto.RSA_Signed));
  printf("cryptography.RSA_Validated: %s", _ComMessage_Bool(crypto.RSA_Validated));
  printf("cryptography.RSA_Encrypted: %s", _ComMessage_Bool(crypto.RSA_Encrypted));
  printf("cryptography.RSA_Decrypted: %s", _ComMessage_Bool(crypto.RSA_Decrypted));
  printf("cryptography.AES_Encrypted: %s", _ComMessage_Bool(crypto.AES_Encrypted));
  printf("cryptography.AES_Decrypted: %s", _ComMessage_Bool(crypto.AES_Decrypted));
  printf("BODY(%ub): ", (unsigned)message->body.unread);
  if (message->body.unread > 0)
    hex_printf(message->body.readPtr, message->body.unread);
  printf("\r\nRAW(%ub): ", (unsigned)message->body.length);
  if (message->body.length > 0)
    Buffer_Print((Buffer*)&message->body);
  printf("\r\n-------------------------------");
  fflush(stdout);
}
