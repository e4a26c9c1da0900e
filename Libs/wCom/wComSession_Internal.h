// security: wComSession_Dispose must drop every message callback whose context is the session
// before the record is freed: the key exchange, reply-decryption and "Sign" callbacks hold the
// session, and a request still queued reports REMOVED later (heap-use-after-free under ASan in
// wComSessionSecurity_test). security added the wComDevice_RemoveCallbacks call in Dispose; keep it.
// Helpers the two halves of the session module (lifecycle and receive in wComSession.cpp, the
// security layers in wComSessionSecurity.cpp) share. Nothing outside the module includes it.
//
// Who defines what. wComSession.cpp: g_wComSession_Tag, the three _PRI tables and their _ToString
// helpers and every function of this file above "Security steps". wComSessionSecurity.cpp: the
// "Security steps" below, the functions of the "security" section of wComSession.h and
// wComSession_GetSigner and wComSession_IsEncrypted.
//
// Ending other sessions: never free a child or spawn directly (the device may be walking its list
// and hold the next node); end it with _wComSession_End, which clears its callbacks and leaves the
// freeing to its own next Work pass.
//
// An outgoing Response with cryptography.AES_Decrypted set answers a request that arrived
// decrypted: wComSession_SendMessage lets it leave only under an AES key (the flag does not travel).
#pragma once

#include "Libs/wCom/wComSession.h"

#include <cstdint>

extern const char g_wComSession_Tag[];

// Raises an event on the session's hooks unless the session already reported Disposed.
void _wComSession_Raise(wComSession* session, wComSession_Event event, void* argument);
// Ends a child, spawn or spawned session: now when that is safe, else at its own next Work pass.
void _wComSession_End(wComSession* session);
// true with the 36-character text when the value is a UUID.
bool _wComSession_UUIDText(const ComValue* value, char text[37]);
bool _wComSession_IsMethod(const ComMessage* message, const char* name);

// A decrypted or otherwise changed copy that the receive pipeline owns while it handles a message.
struct _wComSession_Working
{
  ComMessage* message; // what the next step reads: the received message or `owned`
  ComMessage* owned;   // null until a step replaced the received message
};
// Makes sure the pipeline may change the message (flags, read cursor): 0, or -1 no memory.
int32_t _wComSession_Own(_wComSession_Working* working);
void _wComSession_Replace(_wComSession_Working* working, ComMessage* copy);

/* Security steps called by the lifecycle half. */
// 0 go on (the block consumed; RSA_Validated and the signer set when it verified); -1 drop.
int32_t _wComSession_CheckSignature(wComSession* session, ComMessage* message);
void _wComSession_EncryptAttempt(wComSession* session, uint64_t now);
void _wComSession_ServeEncrypt(wComSession* session, ComMessage* message, uint64_t now);
void _wComSession_ServeEncryptRelease(wComSession* session, ComMessage* message);
// Replaces the body by IV and ciphertext under the session key: 0, -6 encryption failed, -7 no room.
int32_t _wComSession_EncryptBody(wComSession* session, ComMessage* message);
// The spawn's raw callback: hands what arrived through the spawn to the session that spawned it.
int32_t _wComSession_SpawnRelay(void* parent, ComMessage* message, uint64_t now);
