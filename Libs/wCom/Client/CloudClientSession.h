// CloudClientSession: one session of a cloud network, a wComSession on the network's device. Its owner
// (the core, the central data, the authentication and file-transfer clients) builds and sends messages
// through it and may set the JSON request handler of the session below.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComSession.h"

#include <cstdint>
#include <jansson.h>

struct CloudClientNetwork;

// The session's JSON request handler: (owner context, message, request, place for the reply, now ms)
// -> result code; the session module's own handler type.
typedef wComSession_JSONCallback CloudClientSession_JSONHandler;

struct CloudClientSession
{
  uint8_t initialized;
  CloudClientNetwork* network; // owning network
  wComSession* session;        // on the network's device
  uint8_t allocated;           // set by CloudClientSession_InitializePtr
};

/* Construction. */
// Channel and remote id may be null (NONE). 0; -1 the session cannot be created (or no network or device).
int32_t CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network,
                                      const ComValue* function, const ComValue* channel, const ComValue* remoteID);
// 0; -1 no memory (or no place); -2 initialisation failed (the record is released).
int32_t CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function,
                                         const ComValue* channel, const ComValue* remoteID, CloudClientSession** out);
// Destroys the wComSession on the device.
void CloudClientSession_Dispose(CloudClientSession* session);
void CloudClientSession_DisposePtr(CloudClientSession** session);

/* Messages. */
// Addressed to the session's remote id. Body capacity -1 (or 0): growable; else that many bytes.
// 0; -1 failure. The message lives in the transport queue: send it or destroy it.
int32_t CloudClientSession_CreateMessage(CloudClientSession* session, ComMessage_Type type, const char* method,
                                         int32_t bodyCapacity, ComMessage** out);
// 0; -1 failure, and the message stays the caller's to destroy (CloudClientSession_DestroyMessage).
int32_t CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeoutMS,
                                       int32_t tries, ComMessage_Callback callback, void* context);
// A message made by CloudClientSession_CreateMessage and not sent (wComSession_DestroyMessage).
void CloudClientSession_DestroyMessage(CloudClientSession* session, ComMessage* message);

/* Settings. */
// The session's type uuid from its text: 0; -1 not a uuid (logged); 1 no session.
int32_t CloudClientSession_SetUtilizer(CloudClientSession* session, const char* uuidText);
// Sets the session's owner context and JSON handler and clears its raw message handler.
void CloudClientSession_OnMessage(CloudClientSession* session, void* context, CloudClientSession_JSONHandler handler);

/* Working. */
// Nothing to do: the device steps the session itself.
void CloudClientSession_Work(CloudClientSession* session);
