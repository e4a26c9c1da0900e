// ComMessage: the one in-memory form of a wCom message that every layer of the message stack passes
// on. Links fill its body, the network layer its header fields, the transport queues, retries and
// matches it and reports to its callbacks, and sessions read and write its JSON payload form here.
#pragma once

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"

#include <cstdint>

struct json_t;

enum ComMessage_Type : int32_t
{
  ComMessage_Type_NONE = 0,
  ComMessage_Type_Service = 1,
  ComMessage_Type_ServiceRequest = 2,
  ComMessage_Type_ServiceResponse = 3,
  ComMessage_Type_ConfirmServiceResponse = 4,
  ComMessage_Type_UnAck = 5,
  ComMessage_Type_Ack = 6,
  ComMessage_Type_ConfirmAck = 7,
  ComMessage_Type_Request = 8,
  ComMessage_Type_Response = 9,
  ComMessage_Type_ConfirmResponse = 10,
  ComMessage_Type_SegmentRequest = 11,
  ComMessage_Type_SegmentResponse = 12,
  ComMessage_Type_ConfirmSegmentResponse = 13,
};
constexpr uint32_t ComMessage_Type_Count = 14;

enum ComMessage_State : int32_t
{
  ComMessage_State_INIT = 0,
  ComMessage_State_ENQUEUED = 1,
  ComMessage_State_WAITING = 2,
  ComMessage_State_DEQUEUED = 3,
  ComMessage_State_SEGMENTED = 4,
  ComMessage_State_TIMEOUT = 5,
  ComMessage_State_REMOVE = 6,
  ComMessage_State_ERROR = 7,
  ComMessage_State_RECEIVED = 8,
};
constexpr uint32_t ComMessage_State_Count = 9;

enum ComMessage_ProtoType : int32_t
{
  ComMessage_ProtoType_NONE = 0,
  ComMessage_ProtoType_WCOM = 1,
  ComMessage_ProtoType_BACNET = 2,
  ComMessage_ProtoType_MODBUS = 3,
  ComMessage_ProtoType_LONWORKS = 4,
  ComMessage_ProtoType_MBUS = 5,
  ComMessage_ProtoType_SHELLY = 6,
  ComMessage_ProtoType_QWENTO = 7,
  ComMessage_ProtoType_NIMBLE = 8,
};
constexpr uint32_t ComMessage_ProtoType_Count = 9;

enum ComMessage_Content : int32_t
{
  ComMessage_Content_RAW = 0,
  ComMessage_Content_STRING = 1,
  ComMessage_Content_JSON = 2,
};
constexpr uint32_t ComMessage_Content_Count = 3;

enum ComMessage_Event : int32_t
{
  ComMessage_Event_SENDING = 0,
  ComMessage_Event_SENT = 1,
  ComMessage_Event_RESENT = 2,
  ComMessage_Event_SEGMENTED = 3,
  ComMessage_Event_REQUESTING = 4,
  ComMessage_Event_TRANSFERING = 5,
  ComMessage_Event_RESPONSE = 6,
  ComMessage_Event_SEGMENTEDRESPONSE = 7,
  ComMessage_Event_CONFIRMED = 8,
  ComMessage_Event_DONE = 9,
  ComMessage_Event_TIMEOUT = 10,
  ComMessage_Event_ERROR = 11,
  ComMessage_Event_REMOVED = 12,
  ComMessage_Event_CHUNK_START = 13,
  ComMessage_Event_CHUNK_NEXT = 14,
  ComMessage_Event_CHUNK_SENT = 15,
  ComMessage_Event_CHUNK_END = 16,
  ComMessage_Event_DECRYPTION_ERROR = 17,
};
constexpr uint32_t ComMessage_Event_Count = 18;

// Names indexed by value; the _ToString helpers also answer "UNKNOWN" for a value outside the table.
extern const char* const ComMessage_Type_PRI[ComMessage_Type_Count];
extern const char* const ComMessage_State_PRI[ComMessage_State_Count];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_Count];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_Count];
const char* ComMessage_Type_ToString(int32_t value);
const char* ComMessage_State_ToString(int32_t value);
const char* ComMessage_ProtoType_ToString(int32_t value);
const char* ComMessage_Content_ToString(int32_t value);
const char* ComMessage_Event_ToString(int32_t value);

constexpr uint32_t ComMessage_CallbackCount = 4;
// JSON texts of this many characters or more travel compressed.
constexpr uint32_t ComMessage_JSONCompressFrom = 500;
// The longest JSON text written, and the most a compressed text may announce and inflate to: what
// one segmented transfer can carry as a plain body. A few kilobytes of deflate stream can announce
// and inflate to many megabytes, so the inflated text is held to the size of one that arrives plain.
constexpr uint32_t ComMessage_JSONMaxLength = 1024u * 1024;
// Deflate cannot expand by more than this factor; a longer announced text is a lie.
constexpr uint32_t ComMessage_DeflateMaxRatio = 1032;
// A parse, with the release of its result, runs inside one worker pass. Its cost is about one unit
// per character (the whole cost of a long string) plus ComMessage_JSONValueCost units per value (a
// real number or an object member, the dearest kinds, cost some thirty to forty characters' worth).
// A text whose units exceed the budget is refused before it is parsed. The budget is the longest
// text a segmented transfer carries, so every text the controller can be sent as one message is
// read, while a text of many small values (which costs far more than its length) is refused: on a
// desktop the dearest accepted text parses in about 25 ms, some seven times that under qemu-mips.
// Nesting is kept shallow for the recursive walkers (dump, compare, deep merge) that get the result.
constexpr uint32_t ComMessage_JSONParseBudget = ComMessage_JSONMaxLength;
constexpr uint32_t ComMessage_JSONValueCost = 32;
constexpr uint32_t ComMessage_JSONMaxDepth = 128;
constexpr uint32_t ComMessage_MethodMax = 128;

struct ComMessage;

// (context, event, the message, the reply or null, monotonic ms); only the RESPONSE result is used.
typedef int32_t (*ComMessage_Callback)(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                       uint64_t now);

struct ComMessage_CallbackSlot
{
  void* context;
  ComMessage_Callback callback; // null: empty slot
};

struct ComMessage_Segment
{
  ComValue id;
  uint32_t size;
  uint32_t address;
};

struct ComMessage_Cryptography
{
  uint8_t RSA_Signed;
  uint8_t RSA_Validated;
  uint8_t RSA_Encrypted;
  uint8_t RSA_Decrypted;
  uint8_t AES_Encrypted;
  uint8_t AES_Decrypted;
  uint8_t signer[16]; // set together with RSA_Validated
};

// All zero is a valid empty message: type NONE, state INIT, proto NONE, content RAW, values NONE,
// no body storage, no callbacks.
struct ComMessage
{
  ComMessage_Type type;
  ComMessage_State state;
  ComMessage_ProtoType proto;
  ComMessage_Content content;
  ComValue id;
  ComValue src;
  ComValue dst; // NONE addresses every device of the network
  ComValue sequence;
  ComValue network;
  ComValue function;
  ComValue channel;
  ComValue method; // STRING or NONE
  ComMessage_Segment segment;
  Buffer body; // the read cursor marks what is still to be read
  uint64_t timeout; // ms
  uint64_t time;    // monotonic ms of handing to the transport, or of receipt
  ComMessage_CallbackSlot callbacks[ComMessage_CallbackCount];
  uint8_t highSpeed;
  int32_t retries; // fewer than 2 requested is stored as 0 (one try)
  uint8_t retry;
  uint64_t nextRetry; // monotonic ms
  uint8_t hops;
  ComMessage_Cryptography cryptography;
};

/* Construction and storage. */
// Owns nothing afterwards: only for storage whose body was released or never allocated.
void ComMessage_Clear(ComMessage* message);
// Body size 0: no storage; positive: fixed capacity of exactly that; negative: growable from 64.
// 0; -1 no message or no body storage.
int32_t ComMessage_Initialize(ComMessage* message, ComMessage_Type type, int32_t bodySize);
// 0; -1 no memory for the record; -2 initialising failed (the record is freed); -3 no place.
int32_t ComMessage_InitializePtr(ComMessage_Type type, int32_t bodySize, ComMessage** out);
// Release the body storage; the record itself stays.
void ComMessage_Dispose(ComMessage* message);
void ComMessage_Free(ComMessage* message);
// Releases the body, frees the record and clears the pointer; nothing for a null place or pointer.
void ComMessage_DisposePtr(ComMessage** message);
// Fixed (not growable) body storage of that size, replacing any storage the body had; the Buffer
// result.
int32_t ComMessage_Alloc(ComMessage* message, uint32_t size);
void ComMessage_Reset(ComMessage* message);

/* Copying. */
// The header only: state, timeout, time, callbacks, retries, nextRetry and the body stay.
void ComMessage_Set(ComMessage* destination, const ComMessage* source);
// The header, then the source's whole written body (whatever its read cursor) replaces the
// destination's: 0 or the append's result.
int32_t ComMessage_Copy(ComMessage* destination, const ComMessage* source);
int32_t ComMessage_Clone(ComMessage* destination, const ComMessage* source);
// 0; -1 (nothing changed) for a text over 128 characters. Empty or null text: method NONE.
int32_t ComMessage_SetMethodString(ComMessage* message, const char* text);

/* Body values. */
int32_t ComMessage_WriteValue(ComMessage* message, const ComValue* value);
int32_t ComMessage_ReadValue(ComMessage* message, ComValue* value);

/* JSON body form: below 500 characters the compact text and its NUL, else u8 0, u32 text length and
   a zlib stream at level 6. */
// Appends the form of the value ("{}" for none) and sets content JSON, all or nothing: 0; -1 the
// value cannot be serialised; -2 the body cannot take it (or the text is over the maximum length);
// -3 no scratch memory; -4 compression failed.
int32_t ComMessage_SetJSON(ComMessage* message, const json_t* value);
// The parsed body from the read cursor, a new reference for the caller; null on failure (logged).
json_t* ComMessage_ReadJSON(ComMessage* message);
// As ComMessage_ReadJSON with the reason: 0 and *out set; on failure *out is null and the read
// cursor is where it was. -1 no message or place; -2 content not JSON; -3 empty body; -4 plain text
// without NUL; -5 plain text does not parse; -6 no length; -7 length over the maximum or beyond what
// the compressed bytes can hold; -8 no memory; -9 the stream is corrupt or truncated; -10 it inflates
// to more than announced; -11 to less; -12 inflated text does not parse; -13 plain text over the
// maximum length; -14 nested deeper than ComMessage_JSONMaxDepth; -15 its characters and values
// exceed ComMessage_JSONParseBudget. The limits are checked before the parser runs (a compressed
// text's announced length before anything is inflated).
int32_t ComMessage_ReadJSON_ex(ComMessage* message, json_t** out);

/* Callbacks: four slots, asked last first. */
// Stores the pair in the first empty slot: 0; -1 all four taken (or no message or function).
int32_t ComMessage_SetCallback(ComMessage* message, ComMessage_Callback callback, void* context);
// The first filled slot with that context: 0; 1 none.
int32_t ComMessage_GetCallback(ComMessage* message, void* context, ComMessage_CallbackSlot** slot);
// Empties every slot with that context: 0.
int32_t ComMessage_RemoveCallback(ComMessage* message, void* context);
// Visits slots four to one: the first non-zero result ends the walk and is returned; else 0.
int32_t ComMessage_EventCallback(ComMessage* message, ComMessage_Event event, ComMessage* reply, uint64_t now);

/* Diagnostics. */
// CRC-32 over the text forms (each with its NUL) of id, src, dst, network, function, channel and
// method, starting from the complement of retry.
uint32_t ComMessage_GetHeaderCRC(const ComMessage* message);
// Debug dump to standard output; the body bytes go to the log at DBG as hex.
void ComMessage_Print(const char* title, const ComMessage* message);
