// Auth_Client: the controller's client of its maker's authentication and key service, one global
// record (g_AuthClient) that the core creates at start. It keeps the key store the session layer
// looks every RSA key up in (one Auth_ClientKey per identity, backed by "certs"), keeps those keys
// in step with the service over one encrypted session on the cloud connection, fetches the
// service's own public key over HTTPS when it is missing, and sends notifications and mails for
// the core's enrolment and the notification service.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/EventHooks.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

#include <cstdint>

struct CloudClientNetwork;
struct CloudClientSession;
struct wComSession;
struct ComKey;
struct ComPrivateKey;
struct ComPublicKey;
struct StateMachineTask;

inline constexpr uint64_t AUTH_CLIENT_SETUP_INTERVAL_MS = 1000;
inline constexpr uint64_t AUTH_CLIENTKEY_INTERVAL_MS = 60000;
inline constexpr uint64_t AUTH_CLIENT_REQUEST_TIMEOUT_MS = 4000;
inline constexpr int32_t AUTH_CLIENT_REQUEST_TRIES = 4;
inline constexpr uint64_t AUTH_CLIENT_DOWNLOAD_TIMEOUT_MS = 5000;
inline constexpr uint64_t AUTH_CLIENT_MAIL_RETRY_MS = 1000;
inline constexpr int32_t AUTH_CLIENT_MAIL_TRIES = 60;
inline constexpr int32_t AUTH_CLIENT_NOTIFICATION_MAX_STRINGS = 255;
inline constexpr uint64_t AUTH_CLIENTKEY_STALL_MS = 60000;
// Ids of unknown signers waiting for a fetch, and ids recently fetched without result: both bounded,
// so a stream of messages naming made-up signers costs the controller nothing but a comparison.
inline constexpr int32_t AUTH_CLIENT_FETCH_QUEUE = 32;
inline constexpr int32_t AUTH_CLIENT_FETCH_RECENT = 32;

// Settings: values that tie the client to the maker's service. The core fills them from its own
// settings before Auth_Client_InitializeGlobal; tests point them at loopback peers.
struct Auth_Client_Settings
{
  // The service's device id (a UUID whose first four bytes are the letters "SERV"); also names its
  // public-key file in "certs", which the file layer never removes.
  char serverId[37];
  // The service's cloud network id.
  char networkId[37];
  // Host (with ":port" when not 443) that serves "/certs/<server id>.public" over HTTPS.
  char certificateHost[256];
  // Least time between two fetches of unknown signers' keys.
  uint64_t fetchIntervalMS;
  // How long an id that the service did not know is not asked for again.
  uint64_t fetchForgetMS;
};

extern Auth_Client_Settings g_Auth_Client_Settings;
// Puts every setting back to the build's defaults.
void Auth_Client_Settings_Reset(void);

struct Auth_Client;

struct Auth_ClientKey
{
  Auth_Client* client;
  uuid id;
  ComPrivateKey* privateKey; // loaded from "certs" at creation; an empty record when there is no file
  ComPublicKey* publicKey;
  int32_t peerKey;      // 1 a peer's key, 0 one of the controller's own (only these upload with "SetKey")
  int32_t requestState; // 0 idle, 1 "GetKey" under way, 2 "SetKey" under way
  uint64_t interval;    // 60000 ms
  uint64_t lastRequest; // monotonic ms of the last "GetKey" or of the end of the last exchange
  uint8_t asked;        // 0 until the first "GetKey" went out (it goes as soon as the client is online)
  // Monotonic ms the request under way was sent. A request whose end is never reported (its session
  // went away with its callbacks) is given up after AUTH_CLIENTKEY_STALL_MS, so the key keeps its refresh.
  uint64_t requestStarted;
};

// One id waiting for, or recently given, a fetch of its key.
struct Auth_Client_FetchEntry
{
  uuid id;
  uint64_t untilMS; // recent list: monotonic ms until which the id is not asked again
};

// The service key download under way; the HTTP request reports to it even after the client is gone.
struct Auth_Client_Download;

struct Auth_Client
{
  CloudClientNetwork* network; // null until made
  CloudClientSession* session; // null until opened
  EventHook* hook;             // this client's hook on the session's events
  wComSession* online;         // the session's encrypted child while encryption is up, else null
  LinkedList keys;             // of Auth_ClientKey
  StateMachineTask* task;      // "Auth_Client"
  uint64_t nextSetup;          // monotonic ms of the next network and session check
  ComValue networkId;          // UUID
  ComValue serverId;           // UUID

  // The service key download: one at a time, staged outside "certs" and checked before it is moved in.
  Auth_Client_Download* download;
  // Unknown signers' keys: taken one at a time, at most every fetchIntervalMS.
  Auth_Client_FetchEntry fetchQueue[AUTH_CLIENT_FETCH_QUEUE];
  int32_t fetchCount;
  Auth_Client_FetchEntry fetchRecent[AUTH_CLIENT_FETCH_RECENT];
  int32_t fetchRecentNext;
  Auth_ClientKey* fetchKey; // the key object of the fetch under way; not in the store until it holds a key
  uint8_t fetchDone;        // its "GetKey" left the transport: the next pass settles it
  uint64_t fetchNextMS;
  LinkedList mails; // of the pending mail jobs (owned), so disposing never leaves a timer behind
};

extern Auth_Client* g_AuthClient;

/* Construction. The global client also fills the session layer's key table (g_wComSession_KeyStore)
   and empties it again when it is disposed. */
// 0 when the client exists or was created; -1 no memory; -2 initialisation failed.
int32_t Auth_Client_InitializeGlobal(void);
// 0; -1 when the folder "certs" cannot be created (or the task cannot be made: -2, or the settings'
// ids are not UUIDs: -3).
int32_t Auth_Client_Initialize(Auth_Client* client);
void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);
void Auth_Client_DisposeGlobal(void);
void Auth_Client_Work(StateMachineTask* task, uint64_t nowMS);

/* The key store. */
// 0 found; 1 not in the store (or the id text is not a UUID). Creates the global client when there is none.
int32_t Auth_Client_GetKey(const char* idText, Auth_ClientKey** out);
// The identity's key object, its two files re-read from disk, or a new one (both files loaded)
// added to the store. 0; -1 no client; -2 the key object cannot be created. Starts the download
// of the service's public key while its file is missing. For the controller's own keys and for
// peers it talks to on purpose; a signer named by a message goes through FindKey/RequestKey.
int32_t Auth_Client_AddKey(const char* idText, int32_t peerKey, Auth_ClientKey** out);
// The soft-unlocked private ComKey of that identity, or null (no key object, no key, cannot unlock).
ComKey* Auth_Client_AddAndUnlockKey(const char* idText, int32_t peerKey);
// Takes the key object out of the store, deletes its two files and disposes it; nothing when absent.
void Auth_Client_RemoveKey(const char* idText);
// The key object already in the store, or null: never creates a key object, reads a file or sends.
Auth_ClientKey* Auth_Client_FindKey(const char* idText);
// Asks the service, later and through a bounded queue, for the key of an identity the store does
// not hold; a key it sends is stored as a peer key. 0 queued; 1 nothing to do (already in the store,
// queued, under way or recently asked without result); -1 no client; -2 not a UUID; -3 queue full.
int32_t Auth_Client_RequestKey(const char* idText);
// The public record already held for the id, or null (also while the record holds no key): never
// creates a key object, reads a file or sends. The session layer's signer look-up.
ComPublicKey* Auth_Client_FindPublicKey(const char* idText);
// 1 when the session to the service has its encryption established.
int32_t Auth_Client_IsOnline(const Auth_Client* client);
// Starts the HTTPS download of the service's public key when its file is missing: 0 started; 1 the
// file is there or a download is under way; -1 the request cannot be started.
int32_t Auth_Client_FetchServiceKey(Auth_Client* client);

/* Messaging. */
// 0 sent; -1 no network; -2 no session; -3 the message cannot be created; -4 it cannot be sent.
int32_t Auth_Client_SendNotification(Auth_Client* client, const uint8_t id[16], const char* title, const char* text);
// count clamped to 0..255 (0 without an array); a null entry is sent as "".
int32_t Auth_Client_SendNotificationEx(Auth_Client* client, const uint8_t id[16], const char* title, const char* text,
                                       const char* const* strings, int32_t count);
// 0 queued; -1 no network; -2 no session; -3 no memory; -4 a text cannot be copied; -5 the retry
// timer cannot be registered. Sent once the session is online, within 60 s, else dropped (logged at ERR).
int32_t Auth_Client_SendMail(Auth_Client* client, const char* recipient, const char* subject, const char* body);

/* Callbacks. */
// The service asked for this device's public key ("Encrypt" answered 1). "SetPublicKey" (Ack, on the
// session without encryption, since encryption is what failed) carries u8 1 and the device's ".public"
// record signed by the device key: proof of the pair that puts no private-key material on the wire.
int32_t Auth_Client_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument);
void Auth_Client_SendMail_Deferred(void* key, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS);
int32_t Auth_Client_SendNotification_Callback(void* context, ComMessage_Event event, ComMessage* message,
                                              ComMessage* reply, uint64_t now);
int32_t Auth_Client_SetPublicKey_Callback(void* context, ComMessage_Event event, ComMessage* message,
                                          ComMessage* reply, uint64_t now);
int32_t Auth_Client_SendMail_Callback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                      uint64_t now);
int32_t Auth_ClientKet_GetKey_Callback(void* context, ComMessage_Event event, ComMessage* message,
                                       ComMessage* reply, uint64_t now);
int32_t Auth_ClientKet_SetKey_Callback(void* context, ComMessage_Event event, ComMessage* message,
                                       ComMessage* reply, uint64_t now);

/* Key objects. */
// 0; -1 no memory; -2 initialisation failed.
int32_t Auth_ClientKey_InitializePtr(Auth_Client* client, const char* idText, int32_t peerKey, Auth_ClientKey** out);
// 0; -1 the id text is not a UUID or the private record cannot be made; -2 the public record cannot be made.
int32_t Auth_ClientKey_Initialize(Auth_ClientKey* key, Auth_Client* client, const char* idText, int32_t peerKey);
void Auth_ClientKey_Work(Auth_ClientKey* key, uint64_t nowMS);
// 0; -1 the ".public" file cannot be removed; -2 the ".private" file cannot be removed.
int32_t Auth_ClientKey_Delete(Auth_ClientKey* key);
// Removes its pending message callbacks first, so a reply that comes later finds nothing.
void Auth_ClientKey_Dispose(Auth_ClientKey* key);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** key);
