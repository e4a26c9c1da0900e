// The security half of the session module: the "Encrypt" key exchange in both roles and its
// "EncryptRelease", the AES layer of encrypted sessions, the RSA layer under the device's own key,
// signature blocks in front of a payload, and the remote validation through "Sign". It works on the
// record wComSession.cpp keeps and finds every RSA key through g_wComSession_KeyStore.
#include "Libs/wCom/wComSession.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSessionKeys.h"
#include "Libs/wCom/wComSession_Internal.h"

#include <cstring>
#include <vector>

static const char* const s_Tag = g_wComSession_Tag;

// The initialiser is positional: find, request, peer, own. The code in this module tests a slot
// for null before calling it, so with the table empty, lookups give no key and their callers take
// the no-key path.
wComSession_KeyStore g_wComSession_KeyStore = {nullptr, nullptr, nullptr, nullptr};

// The signature block: signer id, length byte, signature.
static constexpr uint32_t s_SignerSize = 16;
// The signature length travels in one byte, so 255 is the largest signature a block can describe.
// The sender refuses anything longer and the receiver's signature buffer has this size.
static constexpr uint32_t s_SignatureMax = 255;
// A body sent empty on an encrypted session: random filler, so every message has ciphertext.
static constexpr uint32_t s_EmptyFiller = 15;

/* ------------------------------------------------------------ helpers */

static bool _wComSession_Equal(const ComValue* a, const ComValue* b)
{
  return ComValue_Compare(a, b) == 0;
}

// Message dumps may hold decrypted bodies and keys' ciphertexts: only for whoever asked for DBG.
static void _wComSession_PrintDebug(const char* title, const ComMessage* message)
{
  if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    ComMessage_Print(title, message);
}

// Compares secrets without a time that depends on where they differ.
static bool _wComSession_SameSecret(const uint8_t* a, const uint8_t* b, uint32_t length)
{
  // The differences of all bytes are gathered before the one test at the end. Returning at the
  // first mismatch would let the run time tell how many leading bytes were right.
  uint8_t difference = 0;
  for (uint32_t i = 0; i < length; i++)
    difference |= (uint8_t)(a[i] ^ b[i]);
  return difference == 0;
}

static void _wComSession_Wipe(void* bytes, size_t length)
{
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead when
  // the buffer is about to leave scope, as it may do with a plain memset.
  volatile uint8_t* p = (volatile uint8_t*)bytes;
  while (length-- > 0)
    *p++ = 0;
}

// The public key of a peer this side chose (remote ID). 0 with *key; 1 no key object; 2 no key yet.
static int32_t _wComSession_PeerKey(const char* idText, ComKey** key)
{
  *key = nullptr;
  ComPublicKey* record = g_wComSession_KeyStore.peer != nullptr ? g_wComSession_KeyStore.peer(idText) : nullptr;
  if (record == nullptr)
    return 1;
  // A record can exist before its key does. That case gives 2 so the caller can wait and try
  // again, while 1 means there is no record at all.
  ComKey* rsa = ComPublicKey_GetKey(record);
  if (rsa == nullptr || !ComKey_HasKey(rsa))
    return 2;
  *key = rsa;
  return 0;
}

// The private-key record of the identity in device->deviceID, or null when the device is null, the
// id has no UUID text form, or the store has no such record. The record may still be locked, so
// callers go through ComPrivateKey_SoftUnlock before using it.
static ComPrivateKey* _wComSession_OwnRecord(const wComDevice* device)
{
  char idText[37];
  if (device == nullptr || g_wComSession_KeyStore.own == nullptr || !_wComSession_UUIDText(&device->deviceID, idText))
    return nullptr;
  return g_wComSession_KeyStore.own(idText);
}

// A service request on the session's own device, with its function, channel and remote ID: for the
// messages that must never go through an encrypted child or under AES. 0; -1 cannot be made.
static int32_t _wComSession_ServiceRequest(wComSession* session, const char* method, ComMessage** out)
{
  ComMessage* message = nullptr;
  if (session->device == nullptr || wComDevice_CreateMessage(session->device, ComMessage_Type_ServiceRequest, -1,
                                                             &message) != 0)
    return -1;
  // The message comes straight from the device, not from wComSession_CreateMessage, which would
  // build it on the encrypted child if there is one. The addressing the session would have
  // supplied is therefore filled in here.
  message->proto = ComMessage_ProtoType_WCOM;
  message->dst = session->remoteID;
  message->function = session->function;
  message->channel = session->channel;
  if (ComMessage_SetMethodString(message, method) != 0)
  {
    // On failure the message is destroyed here and *out stays untouched. On success the caller
    // must send or destroy it.
    wComDevice_DestroyMessage(session->device, message);
    return -1;
  }
  *out = message;
  return 0;
}

// A copy with the header of message and a fixed body of capacity bytes: 0; -7 no memory.
static int32_t _wComSession_NewCopy(const ComMessage* message, uint32_t capacity, ComMessage** out)
{
  ComMessage* copy = nullptr;
  // A capacity of 0 is raised to 1, so an empty message still gets a fixed body.
  if (ComMessage_InitializePtr(message->type, capacity > 0 ? (int32_t)capacity : 1, &copy) != 0)
    return -7;
  ComMessage_Set(copy, message);
  // State and time are carried over separately from the header, so a decrypted copy stands in for
  // the message it came from.
  copy->state = message->state;
  copy->time = message->time;
  *out = copy;
  return 0;
}

// Takes a spawn off its parent's list and ends it, reporting it to the parent's hooks.
static void _wComSession_EndSpawn(wComSession* parent, wComSession* spawn)
{
  // The order matters. The mark keeps the spawn from being reused, and it is off the list before
  // hooks run, so a hook that walks the list does not meet it. The hook still gets a live record,
  // because ending it comes last.
  spawn->disposePending = 1;
  LinkedList_Remove(&parent->encryptedSpawns, spawn);
  _wComSession_Raise(parent, wComSession_Event_EncryptUnSpawned, spawn);
  _wComSession_End(spawn);
}

/* ------------------------------------------------------------ who sent it */

int32_t wComSession_GetSigner(const ComMessage* message, uint8_t signer[16])
{
  // Both flags are needed: RSA_Signed says that a block was there, RSA_Validated that a held key
  // verified it. With one of them missing, the signer field is not copied out.
  if (message == nullptr || !message->cryptography.RSA_Signed || !message->cryptography.RSA_Validated)
    return 0;
  if (signer != nullptr)
    std::memcpy(signer, message->cryptography.signer, 16);
  return 1;
}

// Covers both ways a session can be encrypted. A child or spawn is itself in state Encrypted,
// while the session that asked for encryption stays Established and sends through its child.
int32_t wComSession_IsEncrypted(const wComSession* session)
{
  if (session == nullptr)
    return 0;
  if (session->encryptionState == wComSession_EncryptionState_Encrypted)
    return 1;
  const wComSession* child = session->encryptedChild;
  return child != nullptr && child->encryptionState == wComSession_EncryptionState_Encrypted ? 1 : 0;
}

/* ------------------------------------------------------------ keys */

int32_t wComSession_Encrypt(wComSession* session)
{
  if (session == nullptr)
    return -3;
  // Only a session in state None can start. A second call during or after a request changes
  // nothing and returns 1, so callers may repeat the call freely.
  if (session->encryptionState != wComSession_EncryptionState_None)
    return 1;
  char remote[37];
  if (!_wComSession_UUIDText(&session->remoteID, remote))
  {
    VLOG_ERR(s_Tag, "Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&session->remoteID));
    return -3;
  }
  // This only arms the exchange. A retry time of 0 makes the first attempt due at once, and
  // clearing proposedKeySet makes that attempt draw a new key, which its retries then keep.
  session->encryptionState = wComSession_EncryptionState_NotEncrypted;
  session->encryptionRetry = 0;
  session->proposedKeySet = 0;
  return 0;
}

int32_t wComSession_SetEncryptionKey(wComSession* session, const uint8_t key[32])
{
  // The state must still be None, so a key cannot be swapped under a session that already
  // encrypts, nor set on one whose own request is under way.
  if (session == nullptr || key == nullptr || session->encryptionState != wComSession_EncryptionState_None)
    return -1;
  // The key is copied, so the caller may wipe its own bytes right after the call, as
  // _wComSession_ServeEncrypt does.
  std::memcpy(session->sessionKey.key, key, wComSession_KeySize);
  session->sessionKey.keyLength = wComSession_KeySize;
  // The state is set before the event, so a hook reacting to Encrypted already finds a session
  // that can encrypt.
  session->encryptionState = wComSession_EncryptionState_Encrypted;
  _wComSession_Raise(session, wComSession_Event_Encrypted, session);
  // Zero makes a keep-alive due at the next pass, instead of leaving the time that was set before
  // the session had a key.
  session->keepAliveDue = 0;
  return 0;
}

/* ------------------------------------------------------------ AES and RSA layers */

int32_t _wComSession_EncryptBody(wComSession* session, ComMessage* message)
{
  // Replaces the unread part of the body with IV and ciphertext in place. The cryptography flags
  // are left alone, so marking the message as AES-encrypted is up to the caller.
  Buffer* body = &message->body;
  // A new random IV is drawn for every message and sent in front of the ciphertext. Using one
  // again under the same key would let equal plaintexts show as equal ciphertexts.
  s_read_TQX_ChosenRandomFunc(session->sessionKey.IV, wComSession_IVSize);
  uint8_t filler[s_EmptyFiller];
  const uint8_t* plain = body->readPtr;
  uint32_t plainLength = body->unread;
  // An empty body is replaced by 15 random bytes, and after decryption the peer sees those 15
  // bytes as the body.
  if (plainLength == 0)
  {
    s_read_TQX_ChosenRandomFunc(filler, sizeof(filler));
    plain = filler;
    plainLength = sizeof(filler);
  }
  // Room for the IV, the plaintext and up to 16 more bytes that the cipher may add. A 100-byte
  // body gets 16 + 100 + 16 = 132 bytes, and cipherLength then reports how much was really used.
  std::vector<uint8_t> sealed(wComSession_IVSize + plainLength + 16);
  std::memcpy(sealed.data(), session->sessionKey.IV, wComSession_IVSize);
  uint32_t cipherLength = plainLength + 16;
  int32_t rc = TQX_AESEncryption_QuickEncrypt(&session->sessionKey, plain, plainLength,
                                              sealed.data() + wComSession_IVSize, &cipherLength);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TQX_AESEncryption_QuickEncrypt: %i", rc);
    return -6;
  }
  uint32_t total = wComSession_IVSize + cipherLength;
  // The plaintext pointer leads into this body, so the reset may come only after encryption has
  // finished. A failure with -6 therefore leaves the body as it was, while after -7 the plaintext
  // is gone from it.
  Buffer_Reset(body);
  if (Buffer_ValidateSize(body, 0, total) != 0 && ComMessage_Alloc(message, total) != 0)
    return -7;
  if (Buffer_AddBuffer(body, sealed.data(), total) != 0)
    return -7;
  return 0;
}

// The AES layer: IV, then ciphertext of the plain body.
static int32_t _wComSession_DecryptAES(wComSession* session, ComMessage* message, ComMessage** out)
{
  // A session that is Established but not itself Encrypted gets -4 here, because its key belongs
  // to the child. AES traffic has to arrive at the child or spawn that holds the key.
  if (session->encryptionState != wComSession_EncryptionState_Encrypted)
    return -4;
  const Buffer* body = &message->body;
  if (body->unread < wComSession_IVSize)
    return -5;
  // The received message keeps its cursor: a reply that fails here still reaches its callback whole.
  std::memcpy(session->sessionKey.IV, body->readPtr, wComSession_IVSize);
  const uint8_t* cipher = body->readPtr + wComSession_IVSize;
  uint32_t cipherLength = body->unread - wComSession_IVSize;
  ComMessage* copy = nullptr;
  // The copy is sized by the whole received body, IV included, which is at least as long as the
  // ciphertext, so the plaintext has room.
  if (_wComSession_NewCopy(message, body->length, &copy) != 0)
    return -7;
  // Goes in as the room available and comes back as the plaintext length, which then moves the
  // write cursor of the copy.
  uint32_t plainLength = copy->body.capacity;
  int32_t rc = TQX_AESEncryption_QuickDecrypt(&session->sessionKey, cipher, cipherLength, copy->body.data,
                                              &plainLength);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TQX_AESEncryption_QuickDecrypt(%i): %i", (int)cipherLength, rc);
    ComMessage_DisposePtr(&copy);
    return -6;
  }
  Buffer_ForwardWrite(&copy->body, plainLength);
  // Turning the flags over on the copy tells later steps that this layer is off. A second
  // wComSession_DecryptMessage call on it moves on to an RSA layer or returns 1.
  copy->cryptography.AES_Encrypted = 0;
  copy->cryptography.AES_Decrypted = 1;
  *out = copy;
  return 0;
}

// The RSA layer under the device's own key.
static int32_t _wComSession_DecryptRSA(wComSession* session, ComMessage* message, ComMessage** out)
{
  ComPrivateKey* record = _wComSession_OwnRecord(session->device);
  // The soft unlock is the only unlock tried here. If it gives no key, the message cannot be read
  // now and the result is -2.
  ComKey* key = record != nullptr ? ComPrivateKey_SoftUnlock(record) : nullptr;
  if (key == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to SoftUnlock private key!");
    return -2;
  }
  const Buffer* body = &message->body;
  ComMessage* copy = nullptr;
  if (_wComSession_NewCopy(message, body->length, &copy) != 0)
    return -7;
  uint32_t plainLength = copy->body.capacity;
  // An empty body never reaches ComKey_Decrypt. It takes the same failure path as a bad ciphertext
  // and also ends as -3.
  int32_t rc = body->unread == 0 ? -2 : ComKey_Decrypt(key, body->readPtr, body->unread, copy->body.data, &plainLength);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComKey_Decrypt(%i): %i", (int)body->unread, rc);
    ComMessage_DisposePtr(&copy);
    return -3;
  }
  Buffer_ForwardWrite(&copy->body, plainLength);
  copy->cryptography.RSA_Encrypted = 0;
  copy->cryptography.RSA_Decrypted = 1;
  *out = copy;
  return 0;
}

// Removes at most one layer per call and leaves the received message in place. A message with both
// layers takes two calls: the first returns a copy without AES, the second a copy of that without
// RSA, and a third returns 1. Each copy belongs to the caller.
int32_t wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** out)
{
  if (session == nullptr || message == nullptr || out == nullptr)
    return -1;
  const ComMessage_Cryptography* crypto = &message->cryptography;
  // AES wraps whatever else the body carries, so it comes off first.
  if (crypto->AES_Encrypted && !crypto->AES_Decrypted)
    return _wComSession_DecryptAES(session, message, out);
  if (crypto->RSA_Encrypted && !crypto->RSA_Decrypted)
    return _wComSession_DecryptRSA(session, message, out);
  return 1;
}

// Sits in front of the caller's own callback on messages sent encrypted. The context is the
// session whose key opens the reply, and events other than a response pass through with 0.
int32_t wComSession_EncryptedMessageCallback(void* context, ComMessage_Event event, ComMessage* message,
                                             ComMessage* reply, uint64_t now)
{
  wComSession* session = (wComSession*)context;
  if (event != ComMessage_Event_RESPONSE || session == nullptr || message == nullptr || reply == nullptr)
    return 0;
  ComMessage* copy = nullptr;
  int32_t rc = wComSession_DecryptMessage(session, reply, &copy);
  if (rc == 1)
    return 0;
  // The failure is logged and 0 is returned, which leaves the undecrypted reply to whoever is
  // asked next.
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComMessage_Event_DECRYPTION_ERROR: %i", rc);
    _wComSession_PrintDebug("DECRYPTION_ERROR", reply);
    return 0;
  }
  // Asked again with the plain reply, this callback finds nothing to decrypt and lets the caller's
  // callback have it; the non-zero result keeps the caller from also seeing the ciphertext.
  int32_t result = ComMessage_EventCallback(message, ComMessage_Event_RESPONSE, copy, now);
  // The plain copy lives only for the callback round above, so a callback that needs the reply
  // later must take its own copy of the data.
  ComMessage_DisposePtr(&copy);
  return result != 0 ? result : 1;
}

/* ------------------------------------------------------------ signatures */

int32_t wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* key, ComMessage* message, uint64_t timeout,
                                      int32_t tries, ComMessage_Callback callback, void* context)
{
  // Signs the unread part of the body, puts the signature block in front of it and sends the
  // result. On failure the message is still the caller's to destroy, and from the sending step on
  // its body already contains the block.
  if (key == nullptr)
    return -1;
  ComKey* rsa = ComPrivateKey_SoftUnlock(key);
  if (rsa == nullptr)
    return -2;
  if (session == nullptr || message == nullptr)
    return -5;
  Buffer* body = &message->body;
  uint8_t signature[ComPublicKey_SignatureMax * 2];
  uint32_t signatureLength = sizeof(signature);
  // The signature covers the bytes as they stand now. For an "Encrypt" request that is the RSA
  // ciphertext, so the peer can check and remove the block before it decrypts.
  int32_t rc = ComKey_CreateSignature(rsa, body->readPtr, body->unread, signature, &signatureLength);
  if (rc != 0 || signatureLength > s_SignatureMax)
  {
    VLOG_ERR(s_Tag, "ComKey_CreateSignature(%i): size = %i", rc, (int)signatureLength);
    return -3;
  }
  uint32_t blockLength = s_SignerSize + 1 + signatureLength;
  // The number of bytes already read. With a 40-byte body of which 4 are read, and a 128-byte
  // signature, blockLength is 16 + 1 + 128 = 145, the block starts at offset 4, and the 36 signed
  // bytes follow from offset 149.
  uint32_t readOffset = body->length - body->unread;
  rc = Buffer_PushDataForward(body, blockLength);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Buffer_PushDataForward(%u): %i", (unsigned)blockLength, rc);
    return -4;
  }
  // The block goes in front of the signed (unread) part; bytes already read stay before it.
  uint8_t* data = body->data;
  std::memmove(data, data + blockLength, readOffset);
  uint8_t* block = data + readOffset;
  std::memcpy(block, key->id.data, s_SignerSize);
  block[s_SignerSize] = (uint8_t)signatureLength;
  std::memcpy(block + s_SignerSize + 1, signature, signatureLength);
  // Set only once the block is in place. The flag tells the receiver to take a block off the
  // front, so it must match what the body holds.
  message->cryptography.RSA_Signed = 1;
  rc = wComSession_SendMessage(session, message, timeout, tries, callback, context);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "wComSession_SendMessage: %i", rc);
    return -5;
  }
  return 0;
}

// True when the length is one of the signature sizes the key module lists and fits the length
// byte. Zero entries are skipped, so a length of 0 is refused too.
static bool _wComSession_SignatureSizeAllowed(uint32_t length)
{
  for (uint32_t i = 0; i < ComKey_Size_Count; i++)
    if (ComKey_Sign_Size_Value[i] != 0 && ComKey_Sign_Size_Value[i] <= s_SignatureMax &&
        ComKey_Sign_Size_Value[i] == length)
      return true;
  return false;
}

// Takes the signature block off the front and checks it. The result tells only whether the block
// could be read: -1 for a malformed one, 0 otherwise. Whether the signature was good stands in
// RSA_Validated alone, so callers must test that flag and not the return value.
int32_t _wComSession_CheckSignature(wComSession* session, ComMessage* message)
{
  (void)session;
  _wComSession_PrintDebug("Signed message", message);
  Buffer* body = &message->body;
  uint8_t signer[s_SignerSize];
  if (Buffer_ReadBuffer(body, signer, s_SignerSize) != s_SignerSize)
  {
    VLOG_ERR(s_Tag, "Failed to read signature id data from message!");
    return -1;
  }
  uint8_t length = 0;
  if (Buffer_ReadUInt8(body, &length) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to read signature size from message!");
    return -1;
  }
  // Refusing odd lengths here comes before any signature byte is read and before the key lookup,
  // so a malformed block costs little and triggers no key request.
  if (!_wComSession_SignatureSizeAllowed(length))
  {
    VLOG_ERR(s_Tag, "Invalid signature size: %i", (int)length);
    return -1;
  }
  uint8_t signature[s_SignatureMax];
  if (Buffer_ReadBuffer(body, signature, length) != length)
  {
    VLOG_ERR(s_Tag, "Failed to read signature from message!");
    return -1;
  }
  char idText[37];
  uuid_ToString(signer, idText);
  VLOG_INF(s_Tag, "Verifying signature with %s", idText);
  // The id is the sender's claim: only a key the store already holds may answer for it. Anything
  // else is asked for later through the store's bounded queue, never here.
  ComPublicKey* record = g_wComSession_KeyStore.find != nullptr ? g_wComSession_KeyStore.find(idText) : nullptr;
  if (record == nullptr)
  {
    VLOG_INF(s_Tag, "No valid public key for id %s", idText);
    if (g_wComSession_KeyStore.request != nullptr)
    {
      int32_t rc = g_wComSession_KeyStore.request(idText);
      if (rc < 0)
        VLOG_DBG(s_Tag, "Key request for %s: %i", idText, rc);
    }
    // The body now stands at the payload and RSA_Validated was not set here. For an "Encrypt"
    // request this leads _wComSession_ServeEncrypt to answer 1, which tells the client that its
    // key is not known.
    return 0;
  }
  ComKey* key = ComPublicKey_GetKey(record);
  if (key == nullptr || !ComKey_HasKey(key))
  {
    VLOG_ERR(s_Tag, "Failed to get rsaKey from ComPublicKey!");
    return 0;
  }
  // The three reads above moved the cursor past the block, so the unread part is exactly the range
  // that wComSession_SendSignedMessage signed.
  int32_t rc = ComKey_VerifySignature(key, body->readPtr, body->unread, signature, length);
  if (rc != 0)
  {
    VLOG_INF(s_Tag, "ComKey_VerifySignature: %i", rc);
    return 0;
  }
  // The id is stored only after the signature has been verified. Copying it earlier would turn a
  // mere claim into something wComSession_GetSigner could return.
  std::memcpy(message->cryptography.signer, signer, s_SignerSize);
  message->cryptography.RSA_Validated = 1;
  return 0;
}

/* ------------------------------------------------------------ client: "Encrypt" */

void _wComSession_EncryptAttempt(wComSession* session, uint64_t now)
{
  char remote[37];
  // One try at the key exchange as the client: find the peer's key, seal a 52-byte record with it
  // and send it, signed if possible. The answer comes to wComSession_Encrypt_Callback.
  if (session == nullptr || !_wComSession_UUIDText(&session->remoteID, remote))
    return;
  ComKey* peerKey = nullptr;
  int32_t found = _wComSession_PeerKey(remote, &peerKey);
  if (found == 1)
    return;
  // The record exists but has no key yet, so the next try waits 5000 ms to give the key time to
  // arrive.
  if (found == 2)
  {
    session->encryptionRetry = now + wComSession_EncryptRetryNoKey;
    return;
  }
  // Set before the steps that can fail, so a failure in one of them also waits the full 8000 ms
  // and does not repeat at every pass.
  session->encryptionRetry = now + wComSession_EncryptTimeout;

  ComMessage* message = nullptr;
  if (_wComSession_ServiceRequest(session, "Encrypt", &message) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to create message for encrypting session!");
    session->encryptionState = wComSession_EncryptionState_NotEncrypted;
    return;
  }
  // Retries offer the same key, so a reply to an earlier try still fits.
  if (!session->proposedKeySet)
  {
    s_read_TQX_ChosenRandomFunc(session->proposedKey.key, wComSession_KeySize);
    session->proposedKey.keyLength = wComSession_KeySize;
    session->proposedKeySet = 1;
  }
  // The token lets the server recognise a repeated request and lets this side end the spawn later.
  // It is kept across attempts like the key, since the server looks for a match on both.
  if (session->tokenState != 1)
  {
    s_read_TQX_ChosenRandomFunc(session->releaseToken, wComSession_TokenSize);
    session->tokenState = 1;
  }
  // The layout is two lead bytes, the key length, 32 key bytes from offset 3, the token length at
  // 35 and 16 token bytes from 36: 3 + 32 + 1 + 16 = 52. _wComSession_ServeEncrypt reads the
  // fields in this order, so both must change together.
  uint8_t record[wComSession_KeyExchangeSize];
  record[0] = 1;
  record[1] = 1;
  record[2] = (uint8_t)wComSession_KeySize;
  std::memcpy(record + 3, session->proposedKey.key, wComSession_KeySize);
  record[35] = (uint8_t)wComSession_TokenSize;
  std::memcpy(record + 36, session->releaseToken, wComSession_TokenSize);
  uint8_t cipher[wComSession_KeyExchangeCipherMax];
  uint32_t cipherLength = sizeof(cipher);
  int32_t rc = ComKey_Encrypt(peerKey, record, sizeof(record), cipher, &cipherLength);
  // The record holds the proposed key in clear, so it is wiped as soon as it has been encrypted,
  // before the result is even looked at.
  _wComSession_Wipe(record, sizeof(record));
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ComKey_Encrypt: %i", rc);
    wComDevice_DestroyMessage(session->device, message);
    return;
  }
  if (Buffer_AddBuffer(&message->body, cipher, cipherLength) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to create message for encrypting session!");
    wComDevice_DestroyMessage(session->device, message);
    return;
  }
  message->cryptography.RSA_Encrypted = 1;
  // Must come before sending, because wComSession_Encrypt_Callback ignores a response in any other
  // state.
  session->encryptionState = wComSession_EncryptionState_Requesting;

  ComPrivateKey* own = _wComSession_OwnRecord(session->device);
  // With an unlocked key of its own the device signs the request, and the server can then tie the
  // spawn to that key. Without one the request still goes out, unsigned.
  if (own != nullptr && ComPrivateKey_SoftUnlock(own) != nullptr)
    rc = wComSession_SendSignedMessage(session, own, message, wComSession_EncryptTimeout, 4,
                                       wComSession_Encrypt_Callback, session);
  else
    rc = wComSession_SendMessage(session, message, wComSession_EncryptTimeout, 1, wComSession_Encrypt_Callback,
                                 session);
  // Sending failed, so the exchange is open for another try. The callback is taken off before the
  // message is destroyed, so that its removal does not reach the session as a failed exchange.
  if (rc != 0)
  {
    session->encryptionState = wComSession_EncryptionState_NotEncrypted;
    ComMessage_RemoveCallback(message, session);
    wComDevice_DestroyMessage(session->device, message);
  }
}

static void _wComSession_EncryptAccepted(wComSession* session, ComMessage* reply, uint64_t now)
{
  // The reply's result byte has already been read, so the next value is the function under which
  // the server listens for encrypted traffic. An early return leaves the state at Requesting.
  ComValue function;
  ComValue_Clear(&function);
  if (ComMessage_ReadValue(reply, &function) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to encrypt session! Failed to read sessionID from response.");
    return;
  }
  // The old child is detached before it is ended, so the session does not point at a dying record
  // while that runs.
  if (session->encryptedChild != nullptr)
  {
    wComSession* old = session->encryptedChild;
    session->encryptedChild = nullptr;
    _wComSession_End(old);
  }
  wComSession* child = nullptr;
  const char* type = uuid_IsEmpty(&session->sessionUUID) ? nullptr : session->sessionUUID.text;
  if (session->device == nullptr ||
      wComDevice_CreateSession(session->device, type, &function, nullptr, &reply->src, &child) != 0)
  {
    VLOG_ERR(s_Tag, "Failed to encrypt session! Failed to create a new session.");
    return;
  }
  // The key in use is the one this side proposed; the reply does not carry it. The call also
  // raises Encrypted on the child itself, before the owner and callbacks below are filled in.
  wComSession_SetEncryptionKey(child, session->proposedKey.key);
  // The child takes over the owner and the handlers, so what arrives encrypted reaches the same
  // code as before, with the same context.
  child->owner = session->owner;
  child->nextMessageCallback = session->nextMessageCallback;
  child->messageCallback = session->messageCallback;
  child->jsonCallback = session->jsonCallback;
  // The child ends 10000 ms from now unless a "CF" from the peer pushes the time on.
  child->expiry = now + wComSession_EncryptedLifetime;
  session->encryptedChild = child;
  // The child is linked and the state set before the event, so a hook that sends through this
  // session already goes out under the new key.
  session->encryptionState = wComSession_EncryptionState_Established;
  _wComSession_Raise(session, wComSession_Event_Encrypted, child);
}

int32_t wComSession_Encrypt_Callback(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                     uint64_t now)
{
  (void)message;
  wComSession* session = (wComSession*)context;
  if (session == nullptr)
    return 0;
  if (event == ComMessage_Event_RESPONSE)
  {
    // A reply that comes after the exchange was settled or given up is ignored, so a duplicate
    // answer cannot replace a working child.
    if (reply == nullptr || session->encryptionState != wComSession_EncryptionState_Requesting)
      return 0;
    int8_t code = 0;
    if (Buffer_ReadInt8(&reply->body, &code) != 0)
      return 0;
    // The codes match what _wComSession_ServeEncrypt answers: 0 with a function for success, 1 for
    // a signature it could not verify, and negative values for a bad record or a session it could
    // not create.
    if (code == 0)
      _wComSession_EncryptAccepted(session, reply, now);
    else if (code == 1)
    {
      session->encryptionState = wComSession_EncryptionState_None;
      _wComSession_Raise(session, wComSession_Event_RemoteMissingPublicKey, session);
    }
    else
      VLOG_ERR(s_Tag, "Failed to encrypt session! Remote returned errorcode: %i", (int)code);
    return 1;
  }
  // After a success the state is Established, so the removal of the finished message is not taken
  // for a failure.
  if (event == ComMessage_Event_REMOVED && session->encryptionState != wComSession_EncryptionState_Established)
  {
    VLOG_ERR(s_Tag, "Failed to establish encrypted session to %s", ComValue_ToString(&session->remoteID));
    session->encryptionState = wComSession_EncryptionState_NotEncrypted;
    _wComSession_Raise(session, wComSession_Event_EncryptFailed, session);
  }
  return 0;
}

// Tells the server that the encrypted child is no longer used. It is sent in one try through the
// device itself, so it does not depend on the encrypted session that is ending.
void wComSession_SendEncryptRelease(wComSession* session, wComSession* child)
{
  char remote[37];
  if (session == nullptr || child == nullptr || session->device == nullptr ||
      !_wComSession_UUIDText(&session->remoteID, remote))
    return;
  ComMessage* message = nullptr;
  if (_wComSession_ServiceRequest(session, "EncryptRelease", &message) != 0)
    return;
  Buffer* body = &message->body;
  int32_t rc = Buffer_AddUInt8(body, 1);
  rc |= ComMessage_WriteValue(message, &child->function);
  // Only a token this side made is sent, as 17 bytes: the length 16 and the token. Otherwise a
  // single 0 stands in its place, and the server can match by function alone.
  if (session->tokenState == 1)
  {
    rc |= Buffer_AddUInt8(body, (uint8_t)wComSession_TokenSize);
    rc |= Buffer_AddBuffer(body, session->releaseToken, wComSession_TokenSize);
  }
  else
    rc |= Buffer_AddUInt8(body, 0);
  // The build results were joined with |=, so one failed write is enough to drop the message here
  // and avoid sending half a body.
  if (rc != 0 || wComDevice_SendMessage(session->device, message, wComDevice_AnswerTimeout, 1) != 0)
    wComDevice_DestroyMessage(session->device, message);
}

/* ------------------------------------------------------------ server: "Encrypt" and "EncryptRelease" */

// The ServiceResponse to a key-exchange request: the code and, for 0, the encrypted session's
// function. Straight through the device: the client reads it in clear, whatever this session has.
static void _wComSession_AnswerEncrypt(wComSession* session, const ComMessage* request, int8_t code,
                                       const ComValue* function)
{
  wComDevice* device = session->device;
  ComMessage* response = nullptr;
  if (device == nullptr || wComDevice_CreateResponseMessage(device, -1, request, &response) != 0)
    return;
  // The code is written as a signed byte, since the error codes are negative.
  // wComSession_Encrypt_Callback reads it back the same way, with the function after it.
  int32_t rc = Buffer_AddInt8(&response->body, code);
  if (rc == 0 && function != nullptr)
    rc = ComMessage_WriteValue(response, function);
  if (rc != 0 || wComDevice_SendMessage(device, response, wComSession_ServiceReplyTimeout, 1) != 0)
    wComDevice_DestroyMessage(device, response);
}

// Finds the spawn that an earlier copy of the same request made. If the answer to a first try is
// lost, the client offers the same key and token again, and this match avoids a second spawn.
// Sender, token and key must all agree, and spawns about to be disposed are passed over.
static wComSession* _wComSession_FindReusableSpawn(wComSession* session, const ComMessage* message,
                                                   const uint8_t* key, const uint8_t* token)
{
  for (LinkedListNode* node = session->encryptedSpawns.first; node != nullptr; node = node->next)
  {
    wComSession* spawn = (wComSession*)node->value;
    if (spawn->disposePending || spawn->tokenState != 2 ||
        spawn->encryptionState != wComSession_EncryptionState_Encrypted ||
        spawn->sessionKey.keyLength != wComSession_KeySize || !_wComSession_Equal(&spawn->remoteID, &message->src))
      continue;
    if (_wComSession_SameSecret(spawn->releaseToken, token, wComSession_TokenSize) &&
        _wComSession_SameSecret(spawn->sessionKey.key, key, wComSession_KeySize))
      return spawn;
  }
  return nullptr;
}

void _wComSession_ServeEncrypt(wComSession* session, ComMessage* message, uint64_t now)
{
  const ComMessage_Cryptography* crypto = &message->cryptography;
  // The record carries a session key, so one that did not arrive under RSA is dropped without an
  // answer.
  if (!crypto->RSA_Decrypted)
  {
    VLOG_WRN(s_Tag, "Warning! Received non RSA encrypted message!");
    _wComSession_PrintDebug("Encrypt", message);
    return;
  }
  // A signature that could not be verified is answered with 1, while a request without any
  // signature goes on. The difference is kept in the spawn's m_RemoteValidated.
  if (crypto->RSA_Signed && !crypto->RSA_Validated)
  {
    _wComSession_AnswerEncrypt(session, message, 1, nullptr);
    return;
  }
  if (message->type != ComMessage_Type_ServiceRequest)
    return;
  Buffer* body = &message->body;
  uint8_t lead[2] = {0, 0};
  if (Buffer_ReadBuffer(body, lead, 2) != 2 || lead[0] != 1 || lead[1] != 1)
    return;
  // The lengths are checked before the bytes are read into fixed arrays. A wrong key length is
  // answered with -1, a key cut short with -2.
  uint8_t keyLength = 0;
  if (Buffer_ReadUInt8(body, &keyLength) != 0 || keyLength != wComSession_KeySize)
  {
    _wComSession_AnswerEncrypt(session, message, -1, nullptr);
    return;
  }
  uint8_t key[wComSession_KeySize];
  if (Buffer_ReadBuffer(body, key, wComSession_KeySize) != wComSession_KeySize)
  {
    _wComSession_AnswerEncrypt(session, message, -2, nullptr);
    return;
  }
  uint8_t token[wComSession_TokenSize];
  bool hasToken = false;
  uint8_t tokenLength = 0;
  // The token is optional: it takes 1 + 16 = 17 unread bytes and a length byte of exactly 16.
  // Anything else counts as no token, and the request is served without reuse.
  if (body->unread >= 1 + wComSession_TokenSize && Buffer_ReadUInt8(body, &tokenLength) == 0 &&
      tokenLength == wComSession_TokenSize)
    hasToken = Buffer_ReadBuffer(body, token, wComSession_TokenSize) == wComSession_TokenSize;

  if (hasToken)
  {
    wComSession* spawn = _wComSession_FindReusableSpawn(session, message, key, token);
    if (spawn != nullptr)
    {
      VLOG_DBG(s_Tag, "Reusing encrypted spawn %p for tag+key match", (void*)spawn);
      // Reuse only moves the expiry on and repeats the first answer. No event is raised, and the
      // spawn keeps the signer it got when it was made.
      spawn->expiry = now + wComSession_EncryptedLifetime;
      _wComSession_AnswerEncrypt(session, message, 0, &spawn->function);
      _wComSession_Wipe(key, sizeof(key));
      return;
    }
  }

  // A newly generated UUID becomes the spawn's function. The client addresses its encrypted
  // messages to it, which keeps this spawn apart from others of the same session.
  uuid fresh;
  uuid_Generate(&fresh);
  ComValue function;
  ComValue_Clear(&function);
  function.type = ComValue_Type_UUID;
  function.size = 16;
  std::memcpy(function.value.bytes, fresh.data, 16);
  const char* type = uuid_IsEmpty(&session->sessionUUID) ? nullptr : session->sessionUUID.text;
  wComSession* spawn = nullptr;
  if (session->device == nullptr ||
      wComDevice_CreateSession(session->device, type, &function, nullptr, &message->src, &spawn) != 0)
  {
    _wComSession_Wipe(key, sizeof(key));
    _wComSession_AnswerEncrypt(session, message, -3, nullptr);
    return;
  }
  // The spawn is new and so in state None, as this call requires. It copies the key, which is why
  // the local one can be wiped on the next line.
  wComSession_SetEncryptionKey(spawn, key);
  _wComSession_Wipe(key, sizeof(key));
  if (hasToken)
  {
    std::memcpy(spawn->releaseToken, token, wComSession_TokenSize);
    spawn->tokenState = 2;
  }
  else
    spawn->tokenState = 0;
  // Remembers who signed the key exchange. _wComSession_SpawnRelay later gives this signer to
  // requests decrypted under the spawn's key, so it must come from a verified signature.
  spawn->m_RemoteValidated = crypto->RSA_Signed && crypto->RSA_Validated ? 1 : 0;
  if (spawn->m_RemoteValidated)
    std::memcpy(spawn->remoteSigner, crypto->signer, sizeof(spawn->remoteSigner));
  // The hook runs before the spawn is wired up and listed. An owner, callback or expiry that a
  // hook sets on it is overwritten by the lines that follow.
  _wComSession_Raise(session, wComSession_Event_NewEncryptSpawn, spawn);
  spawn->owner = session;
  // The spawn has no JSON handler of its own. It decrypts, and the relay passes the plain message
  // to the session in owner, whose handlers do the work.
  spawn->messageCallback = _wComSession_SpawnRelay;
  spawn->nextMessageCallback = nullptr;
  spawn->jsonCallback = nullptr;
  spawn->expiry = now + wComSession_EncryptedLifetime;
  // Listed before the answer goes out, because the relay finds the signer through this list and
  // the client may start sending once it has the function.
  LinkedList_AddLast(&session->encryptedSpawns, spawn);
  _wComSession_AnswerEncrypt(session, message, 0, &spawn->function);
}

void _wComSession_ServeEncryptRelease(wComSession* session, ComMessage* message)
{
  if (message->type != ComMessage_Type_ServiceRequest)
    return;
  uint8_t version = 0;
  ComValue function;
  ComValue_Clear(&function);
  // The lead byte must be 1 and a function must follow, as wComSession_SendEncryptRelease writes
  // them. Otherwise the request is ignored, and no branch here sends an answer.
  if (Buffer_ReadUInt8(&message->body, &version) != 0 || version != 1 || ComMessage_ReadValue(message, &function) != 0)
    return;
  // First search, by function. The sender must be the remote the spawn was made for, so the same
  // function named by another source does not match.
  for (LinkedListNode* node = session->encryptedSpawns.first; node != nullptr; node = node->next)
  {
    wComSession* spawn = (wComSession*)node->value;
    if (_wComSession_Equal(&spawn->remoteID, &message->src) && _wComSession_Equal(&spawn->function, &function))
    {
      _wComSession_EndSpawn(session, spawn);
      // The search must stop here, since the node was just removed from the list and its next
      // pointer can no longer be followed.
      return;
    }
  }
  // No spawn had that function, so the token decides. A client without a token sends a length of 0
  // and ends here.
  uint8_t tokenLength = 0;
  uint8_t token[wComSession_TokenSize];
  if (Buffer_ReadUInt8(&message->body, &tokenLength) != 0 || tokenLength != wComSession_TokenSize ||
      Buffer_ReadBuffer(&message->body, token, wComSession_TokenSize) != wComSession_TokenSize)
    return;
  for (LinkedListNode* node = session->encryptedSpawns.first; node != nullptr; node = node->next)
  {
    wComSession* spawn = (wComSession*)node->value;
    if (spawn->tokenState == 2 && _wComSession_Equal(&spawn->remoteID, &message->src) &&
        _wComSession_SameSecret(spawn->releaseToken, token, wComSession_TokenSize))
    {
      _wComSession_EndSpawn(session, spawn);
      return;
    }
  }
}

// The raw callback of an encrypted spawn. It adjusts the signature flags of the decrypted message,
// adds the signer of the key exchange where one was verified, and hands the message to the parent
// session as if it had arrived there.
int32_t _wComSession_SpawnRelay(void* parent, ComMessage* message, uint64_t now)
{
  wComSession* session = (wComSession*)parent;
  if (session == nullptr || message == nullptr)
    return 0;
  ComMessage_Cryptography* crypto = &message->cryptography;
  // The spawn's pipeline already took the signature block off; the parent must not read the
  // payload as another block.
  if (crypto->RSA_Signed && !crypto->RSA_Validated)
    crypto->RSA_Signed = 0;
  // Only what the spawn decrypted under its key comes from whoever signed the key exchange.
  if (crypto->AES_Decrypted && !crypto->RSA_Validated)
  {
    for (LinkedListNode* node = session->encryptedSpawns.first; node != nullptr; node = node->next)
    {
      wComSession* spawn = (wComSession*)node->value;
      if (!_wComSession_Equal(&spawn->function, &message->function) ||
          !_wComSession_Equal(&spawn->remoteID, &message->src))
        continue;
      if (spawn->m_RemoteValidated)
      {
        // The three fields are set together, so wComSession_GetSigner answers for this message as
        // it would for one signed directly. A message with a verified signature of its own does
        // not get here and keeps its signer.
        std::memcpy(crypto->signer, spawn->remoteSigner, sizeof(crypto->signer));
        crypto->RSA_Signed = 1;
        crypto->RSA_Validated = 1;
      }
      // The function is a UUID made for one spawn, so the first match is the right one and the
      // search ends even if that spawn has no verified signer.
      break;
    }
  }
  return wComSession_MessageReceived(session, message, now);
}

/* ------------------------------------------------------------ remote validation */

int32_t wComSession_ValidateRemote(wComSession* session, uint8_t force, uint64_t timeout)
{
  if (session == nullptr)
    return wComSession_RemoteValidationState_Error;
  // A finished verdict is returned as it is unless force is set. Even force does not restart a
  // check under way: there is room for one challenge, and a new one would make the pending reply
  // fail.
  if (session->remoteValidationState != wComSession_RemoteValidationState_None)
  {
    if (!force || session->remoteValidationState == wComSession_RemoteValidationState_Validating)
      return session->remoteValidationState;
    session->remoteValidationState = wComSession_RemoteValidationState_None;
  }
  if (session->remoteID.type == ComValue_Type_NONE)
    return wComSession_RemoteValidationState_Error;
  ComMessage* message = nullptr;
  if (_wComSession_ServiceRequest(session, "Sign", &message) != 0)
    return wComSession_RemoteValidationState_Error;
  // A new random challenge for every check, so a signature recorded from an earlier one does not
  // fit.
  s_read_TQX_ChosenRandomFunc(session->validationChallenge, wComSession_ChallengeSize);
  Buffer* body = &message->body;
  int32_t rc = Buffer_AddUInt8(body, 1);
  rc |= Buffer_AddUInt8(body, (uint8_t)wComSession_ChallengeSize);
  rc |= Buffer_AddBuffer(body, session->validationChallenge, wComSession_ChallengeSize);
  // The timeout also sets the number of tries, one per full second: 3500 gives 3. Raising small
  // values to 1000 keeps the division from giving 0 tries.
  if (timeout < 1000)
    timeout = 1000;
  if (rc == 0)
    rc = ComMessage_SetCallback(message, wComSession_ValidateRemote_Callback, session);
  if (rc == 0)
    rc = wComDevice_SendMessage(session->device, message, timeout, (int32_t)(timeout / 1000));
  // The caller gets Error, but the session's state stays None, so a later call may try again
  // without force.
  if (rc != 0)
  {
    ComMessage_RemoveCallback(message, session);
    wComDevice_DestroyMessage(session->device, message);
    return wComSession_RemoteValidationState_Error;
  }
  session->remoteValidationState = wComSession_RemoteValidationState_Validating;
  return session->remoteValidationState;
}

// The verdict on a "Sign" reply whose result byte was 0.
static wComSession_RemoteValidationState _wComSession_CheckSignReply(wComSession* session, ComMessage* reply)
{
  uint8_t length = 0;
  uint8_t signature[s_SignatureMax];
  if (Buffer_ReadUInt8(&reply->body, &length) != 0 || length == 0 ||
      Buffer_ReadBuffer(&reply->body, signature, length) != length)
  {
    VLOG_ERR(s_Tag, "Failed to validate remote! Remote response error: %i", -1);
    return wComSession_RemoteValidationState_Error;
  }
  char remote[37];
  ComKey* key = nullptr;
  // A remote ID that is not a UUID is treated like a missing key, since there is no id to look one
  // up with.
  int32_t found = _wComSession_UUIDText(&session->remoteID, remote) ? _wComSession_PeerKey(remote, &key) : 1;
  if (found == 1)
  {
    VLOG_DBG(s_Tag, "No valid public key for id %s", ComValue_ToString(&session->remoteID));
    return wComSession_RemoteValidationState_Error;
  }
  if (found == 2)
  {
    VLOG_ERR(s_Tag, "Failed to get rsaKey from ComPublicKey!");
    return wComSession_RemoteValidationState_Error;
  }
  // The signature must cover exactly the 16 challenge bytes kept in the session. Failed is kept
  // for a signature that does not verify; a reply that could not be read or a missing key gives
  // Error.
  int32_t rc = ComKey_VerifySignature(key, session->validationChallenge, wComSession_ChallengeSize, signature, length);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_VerifySignature: %i", rc);
    return wComSession_RemoteValidationState_Failed;
  }
  return wComSession_RemoteValidationState_Validated;
}

int32_t wComSession_ValidateRemote_Callback(void* context, ComMessage_Event event, ComMessage* message,
                                            ComMessage* reply, uint64_t now)
{
  (void)message;
  (void)now;
  wComSession* session = (wComSession*)context;
  if (session == nullptr)
    return 0;
  if (event == ComMessage_Event_RESPONSE && reply != nullptr)
  {
    // Taken but ignored: the check was already decided, so a late or repeated reply cannot change
    // the verdict.
    if (session->remoteValidationState != wComSession_RemoteValidationState_Validating)
      return 1;
    int8_t result = 0;
    // Anything but a readable 0 ends the check with Error. When the byte itself is missing, the
    // log line shows 0.
    if (Buffer_ReadInt8(&reply->body, &result) != 0 || result != 0)
    {
      VLOG_ERR(s_Tag, "Failed to validate remote! Remote response error: %i", (int)result);
      session->remoteValidationState = wComSession_RemoteValidationState_Error;
      return 1;
    }
    session->remoteValidationState = _wComSession_CheckSignReply(session, reply);
    // Success is reported as Reconfigured, so hooks that wait for a validated remote must listen
    // for that event and then look at remoteValidationState.
    if (session->remoteValidationState == wComSession_RemoteValidationState_Validated)
      _wComSession_Raise(session, wComSession_Event_Reconfigured, session);
    return 1;
  }
  // The message went away without a usable reply. Leaving Validating matters, because
  // wComSession_ValidateRemote refuses to start again in that state, even with force.
  if (event == ComMessage_Event_REMOVED &&
      session->remoteValidationState == wComSession_RemoteValidationState_Validating)
    session->remoteValidationState = wComSession_RemoteValidationState_Error;
  return 0;
}
