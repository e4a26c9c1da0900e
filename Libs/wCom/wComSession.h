// wComSession: a logical channel of a wComDevice, the endpoint through which a module talks to one
// peer (or to any peer) over the wCom stack. Every module the cloud reaches owns one: it sets a JSON
// handler (or a raw callback) and the session strips the security layers, answers its built-in
// service methods ("CF", "Encrypt", "EncryptRelease") itself, hands requests to the handler and
// sends the {"code", "data"} reply. The security half (AES key exchange, RSA layer, signatures) works
// on the same record and lives in wComSessionSecurity.cpp.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/TQX_AESEncryption.h"
#include "Libs/EventHooks.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

#include <cstdint>

struct json_t;
struct wComDevice;
struct wComDevice_SessionOps;
struct ComPrivateKey;

/* ------------------------------------------------------------ enums */

enum wComSession_Event : int32_t
{
  wComSession_Event_NewEncryptSpawn = 0,
  wComSession_Event_EncryptUnSpawned = 1,
  wComSession_Event_Encrypted = 2,
  wComSession_Event_EncryptFailed = 3,
  wComSession_Event_Uncrypted = 4,
  wComSession_Event_RemoteMissingPublicKey = 5,
  wComSession_Event_RemoteValidated = 6, // never raised
  wComSession_Event_Reconfigured = 7,
  wComSession_Event_Disposed = 8,
  wComSession_Event_Signed = 9, // never raised by the session
};
constexpr uint32_t wComSession_Event_Count = 10;

enum wComSession_EncryptionState : int32_t
{
  wComSession_EncryptionState_None = 0,
  wComSession_EncryptionState_NotEncrypted = 1,
  wComSession_EncryptionState_Requesting = 2,
  wComSession_EncryptionState_Established = 3,
  wComSession_EncryptionState_Encrypted = 4,
  wComSession_EncryptionState_Error = 5, // never entered
};
constexpr uint32_t wComSession_EncryptionState_Count = 6;

enum wComSession_RemoteValidationState : int32_t
{
  wComSession_RemoteValidationState_None = 0,
  wComSession_RemoteValidationState_Validating = 1,
  wComSession_RemoteValidationState_Validated = 2,
  wComSession_RemoteValidationState_Failed = 3,
  wComSession_RemoteValidationState_Error = 4,
};
constexpr uint32_t wComSession_RemoteValidationState_Count = 5;

// Names indexed by value; the _ToString helpers answer "UNKNOWN" outside the table.
extern const char* const wComSession_Event_PRI[wComSession_Event_Count];
extern const char* const wComSession_EncryptionState_PRI[wComSession_EncryptionState_Count];
extern const char* const wComSession_RemoteValidationState_PRI[wComSession_RemoteValidationState_Count];
const char* wComSession_Event_ToString(int32_t value);
const char* wComSession_EncryptionState_ToString(int32_t value);
const char* wComSession_RemoteValidationState_ToString(int32_t value);

/* ------------------------------------------------------------ timing and sizes */

constexpr uint64_t wComSession_KeepAliveRetry = 100;
constexpr uint64_t wComSession_KeepAliveStartup = 1000; // during the first 10 s
constexpr uint64_t wComSession_KeepAliveStartupSpan = 10000;
constexpr uint64_t wComSession_KeepAliveEncrypted = 2000;
constexpr uint64_t wComSession_KeepAlivePlain = 10000;
constexpr uint64_t wComSession_KeepAliveTimeout = 1000;
// An encrypted child or spawn ends this long after the peer's last "CF".
constexpr uint64_t wComSession_EncryptedLifetime = 10000;
constexpr uint64_t wComSession_ReplyTimeout = 2000;
constexpr uint64_t wComSession_ServiceReplyTimeout = 1000;
constexpr uint64_t wComSession_EncryptTimeout = 8000;
constexpr uint64_t wComSession_EncryptRetryNoKey = 5000;
constexpr uint64_t wComSession_EncryptRetryAfterChild = 1000;
constexpr uint32_t wComSession_TokenSize = 16;
constexpr uint32_t wComSession_ChallengeSize = 16;
constexpr uint32_t wComSession_KeySize = 32;
constexpr uint32_t wComSession_IVSize = 16;
// The key-exchange record of an "Encrypt" request and the room its RSA ciphertext may take.
constexpr uint32_t wComSession_KeyExchangeSize = 52;
constexpr uint32_t wComSession_KeyExchangeCipherMax = 308;

/* ------------------------------------------------------------ handler signatures */

// (owner context, the received message after decryption, the parsed request (borrowed), the reply
// place (null on entry; a value stored there passes to the session), monotonic ms) -> result code.
// Who sent the request is known only through wComSession_GetSigner: the message's source value is
// the sender's own claim and proves nothing.
typedef int32_t (*wComSession_JSONCallback)(void* owner, ComMessage* message, json_t* request, json_t** reply,
                                            uint64_t now);
// (owner context, message, monotonic ms) -> what wComSession_MessageReceived passes back.
typedef int32_t (*wComSession_MessageCallback)(void* owner, ComMessage* message, uint64_t now);
// (owner context, message to fill, monotonic ms) -> 1 when it filled the message.
typedef int32_t (*wComSession_NextMessageCallback)(void* owner, ComMessage* message, uint64_t now);

/* ------------------------------------------------------------ record */

struct wComSession
{
  uint8_t allocated;
  uint8_t disposePending; // the next wComSession_Work disposes the session
  uint8_t m_RemoteValidated; // encrypted spawn: its "Encrypt" was signed by a verified key
  wComDevice* device; // null: cannot send
  wComSession* parent;
  uuid sessionUUID; // the session's type; all zero when none
  ComValue function;
  ComValue channel;  // NONE when absent
  ComValue remoteID; // NONE accepts any sender
  void* owner;
  wComSession_NextMessageCallback nextMessageCallback;
  wComSession_MessageCallback messageCallback; // raw receive
  wComSession_JSONCallback jsonCallback;
  uint64_t created; // monotonic ms
  uint64_t keepAliveDue; // 0: at the next pass
  uint64_t expiry; // 0: none; encrypted child or spawn: ends then unless a "CF" pushes it on
  uint64_t encryptionRetry;
  wComSession_EncryptionState encryptionState;
  TQX_AESKey proposedKey; // offered in this session's "Encrypt" requests, kept across retries
  uint8_t proposedKeySet;
  TQX_AESKey sessionKey; // used only in state Encrypted
  LinkedList encryptedSpawns; // of wComSession, made by peers' "Encrypt" requests (server side)
  wComSession* encryptedChild; // made by this session's own "Encrypt" request (client side)
  uint8_t validationChallenge[wComSession_ChallengeSize];
  wComSession_RemoteValidationState remoteValidationState;
  uint8_t releaseToken[wComSession_TokenSize];
  uint8_t tokenState; // 0 none, 1 own random token, 2 received from the peer
  EventHooks hooks; // owner = the session
  LinkedList spawnedSessions; // of wComSession, made by wComSession_Spawn
  // Encrypted spawn with m_RemoteValidated: the key that signed its "Encrypt". Requests that come
  // through the spawn carry it as their verified signer.
  uint8_t remoteSigner[16];
  // Receive, work and event calls under way on this session. A dispose asked for meanwhile (a
  // handler or hook ending its own session) only sets disposeDeferred; the outermost call finishes
  // it on its way out (or the next Work pass, for a hook raised from elsewhere), so no handler
  // returns into a freed record.
  uint8_t busy;
  uint8_t disposeDeferred;
  uint8_t disposedRaised; // Disposed was reported (disposal under way): no further events
};

// The table that wires sessions into every new device.
extern const wComDevice_SessionOps g_wComSession_DeviceOps;

/* ------------------------------------------------------------ creation and lifetime */

// Fills caller storage; an absent (null) UUID text, function, channel or remote is none. 0; -1 no record.
int32_t wComSession_Initialize(wComSession* session, wComDevice* device, const char* sessionUUID,
                               const ComValue* function, const ComValue* channel, const ComValue* remoteID);
// 0; -1 no memory; -2 initialisation failed (or no place). Normally reached through
// wComDevice_CreateSession, which also lists the session on the device.
int32_t wComSession_InitializePtr(wComDevice* device, const char* sessionUUID, const ComValue* function,
                                  const ComValue* channel, const ComValue* remoteID, wComSession** out);
// Raises Disposed, releases the encrypted child, ends every encrypted spawn, leaves the device's
// list and frees the record when it was allocated. Called from one of the session's own handlers or
// hooks, it reports Disposed and silences the session at once and frees it when that call returns
// (or at the session's next Work pass).
void wComSession_Dispose(wComSession* session);
// Missing UUID text, function and remote come from the parent; a missing channel stays none.
// 0; -2 the parent has no device; -3 a channel of type NONE was given; -1 the device cannot create it.
int32_t wComSession_Spawn(wComSession* parent, const char* sessionUUID, const ComValue* function,
                          const ComValue* channel, const ComValue* remoteID, wComSession** out);
void wComSession_Unspawn(wComSession* parent, wComSession* session);

/* ------------------------------------------------------------ work and receive (called by the device) */

void wComSession_Work(wComSession* session, uint64_t now);
// The raw callback's result when it ran; else 1 taken, 0 not.
int32_t wComSession_MessageReceived(wComSession* session, ComMessage* message, uint64_t now);
// The next-message callback's result (0 without one); stamps function, channel and destination on 1.
int32_t wComSession_NextMessage(wComSession* session, ComMessage* message, uint64_t now);

/* ------------------------------------------------------------ building and sending */

// Made on the encrypted child when there is one. Body capacity <= 0: growable from 64 bytes.
// 0; -2 no device; -1 the transport cannot create it; -3 the method text is too long (destroyed).
int32_t wComSession_CreateMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                                  const char* method, int32_t bodySize, ComMessage** out);
// The JSON stays the caller's. 0; -1 creation failed; -2 the JSON cannot be stored (destroyed).
int32_t wComSession_CreateJSONMessage(wComSession* session, const ComValue* destination, ComMessage_Type type,
                                      const char* method, const json_t* json, ComMessage** out);
// 0 or the device's result; -4 no device.
int32_t wComSession_CreateResponseMessage(wComSession* session, int32_t bodySize, const ComMessage* request,
                                          ComMessage** out);
// 0; -1 the response cannot be created; -2 the JSON cannot be stored (destroyed).
int32_t wComSession_CreateReponseJSONMessage(wComSession* session, const json_t* json, const ComMessage* request,
                                             ComMessage** out);
// 0; -1 the encrypted child's send failed or no memory; -2 no device; -6 AES encryption failed;
// -7 the body cannot be rebuilt or the device refused it (also: a response to a decrypted request
// that no key can lock any more). A response to a request that came in through an encrypted spawn
// leaves through that spawn, under its key, whichever session of the device sends it.
int32_t wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeout, int32_t tries,
                                ComMessage_Callback callback, void* context);
// The {"code", "data"} answer to a request, as the session sends it for its JSON handler, for an
// owner that answers later (the request's header kept, its body not needed). Takes data (may be
// null); failures are logged.
void wComSession_SendJSONReply(wComSession* session, const ComMessage* request, int32_t code, json_t* data);
// For messages created and then not sent.
void wComSession_DestroyMessage(wComSession* session, ComMessage* message);
// Removes every message callback with this context: queued messages, the device, the encrypted
// child and every encrypted spawn.
void wComSession_RemoveCallbacks(wComSession* session, void* context);

/* ------------------------------------------------------------ setters */

void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel);
// 1 when equal to the current one; else copies it and returns 0.
int32_t wComSession_SetRemoteID(wComSession* session, const ComValue* remoteID);
int32_t wComSession_NestedMessage(void);

/* ------------------------------------------------------------ who sent it */

// 1 and the 16-byte key id when a verified key signed the message (RSA_Signed and RSA_Validated),
// else 0. This, and nothing the message claims about itself, names the sender.
int32_t wComSession_GetSigner(const ComMessage* message, uint8_t signer[16]);
// 1 when a message sent through this session now leaves AES-encrypted (the session is Encrypted,
// or it has an Encrypted child), else 0. Senders of secrets check it first.
int32_t wComSession_IsEncrypted(const wComSession* session);

/* ------------------------------------------------------------ security */

// 0 requested (the first attempt comes at the next Work pass); 1 already requested, under way or
// established; -3 the remote ID is not a UUID.
int32_t wComSession_Encrypt(wComSession* session);
// 0; -1 the state is not None. The session becomes Encrypted with this 32-byte key.
int32_t wComSession_SetEncryptionKey(wComSession* session, const uint8_t key[32]);
// 0 with a new message (the caller frees it with ComMessage_DisposePtr); 1 nothing to decrypt;
// -1 no message or place; -2 own private key cannot be unlocked; -3 RSA decryption failed; -4 AES
// body at a session that is not Encrypted; -5 no IV; -6 AES decryption failed; -7 no memory.
int32_t wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** out);
// 0; -1 no key record; -2 cannot soft-unlock; -3 signing failed or signature over 255 bytes;
// -4 the body cannot make room for the block; -5 sending failed.
int32_t wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* key, ComMessage* message, uint64_t timeout,
                                      int32_t tries, ComMessage_Callback callback, void* context);
void wComSession_SendEncryptRelease(wComSession* session, wComSession* child);
// The remote validation state after the call.
int32_t wComSession_ValidateRemote(wComSession* session, uint8_t force, uint64_t timeout);

// Message callbacks the session registers itself.
int32_t wComSession_Encrypt_Callback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                     uint64_t now);
int32_t wComSession_EncryptedMessageCallback(void* context, ComMessage_Event event, ComMessage* message,
                                             ComMessage* reply, uint64_t now);
int32_t wComSession_ValidateRemote_Callback(void* context, ComMessage_Event event, ComMessage* message,
                                            ComMessage* reply, uint64_t now);
