/*
 * Moves a public key record between memory, one checksummed byte form, Buffer objects and files,
 * and signs or verifies it. ComPublicKey_ToBytes and ComPublicKey_FromBytes are the core: saving,
 * hashing, copying and buffer transfer go through them. Parsing fills a scratch record that
 * replaces the caller's only after full success, so ownership of the key object moves in one step.
 * Signing and verifying both rebuild the same signed data from the record's current fields.
 * Default paths come from the record's id, so the id must be set before a load or save without a
 * path.
 */
#include "Libs/Encryption/ComPublicKey.h"

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComKeyRecord.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/hex.h"
#include "Libs/md5.h"
#include "Libs/memory.h"

#include <cstdio>
#include <cstring>
#include <ctime>

static const char s_Tag[] = "ComPublicKey";

char g_ComKeyPathBuffer[128];

enum
{
  // Public DER of a 2048-bit key is about 270 bytes; this leaves room for larger imports.
  _DerMax = 1024,
  // Room for the 16 id bytes, the 8 expires bytes and the largest DER: 1048 bytes.
  _SignedDataMax = 16 + 8 + _DerMax,
};

// Turns a bit count from the wire into a ComKey size index, or -1 when the table lacks it. Index 0
// means no key or no signature, so a caller that needs a real key must reject 0 as well as -1.
static int32_t _ComPublicKey_BitsToIndex(uint32_t bits)
{
  for (uint32_t i = 0; i < ComKey_Size_Count; i++)
    if (ComKey_Size_Value[i] == bits)
      return (int32_t)i;
  return -1;
}

// Overwrites the key pointer without releasing it, so the record must not own a key at this point.
static void _ComPublicKey_Clear(ComPublicKey* record)
{
  memset(record, 0, sizeof *record);
  uuid_Clear(&record->id);
  uuid_Clear(&record->signID);
}

// The record may be uninitialised memory, since its old content is discarded unread; dispose a
// used record first or its key is lost. Every load failure ends as 0, which leaves a usable record
// without a key.
int32_t ComPublicKey_Initialize(ComPublicKey* record, const char* idText)
{
  if (record == nullptr)
    return -2;
  _ComPublicKey_Clear(record);
  // Only a result of 1 goes on to the file; the id has to be in the record by then because the
  // default path is built from it.
  int32_t rc = ComKeyRecord_Start(s_Tag, &record->id, idText);
  if (rc != 1)
    return rc;
  return ComPublicKey_Load(record) == 0 ? 1 : 0;
}

int32_t ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out)
{
  if (out == nullptr)
    return -2;
  *out = nullptr;
  ComPublicKey* record = (ComPublicKey*)WAllocator_Alloc(sizeof(ComPublicKey));
  if (record == nullptr)
    return -1;
  int32_t rc = ComPublicKey_Initialize(record, idText);
  // Results 0 and 1 both hand out a record; only negative ones are failures. A caller that needs
  // the key must therefore look for 1 or ask ComPublicKey_IsValid.
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "ComPublicKey_Initialize: %i", rc);
    // The allocated flag is still 0 here, so the dispose releases only the key and the record
    // itself is freed once, by the next call.
    ComPublicKey_Dispose(record);
    WAllocator_Free(record);
    return -2;
  }
  // Set after initialisation because clearing the record would wipe it. From here on
  // ComPublicKey_Dispose frees the record's memory too.
  record->allocated = 1;
  *out = record;
  return rc;
}

// Works for records on the stack and on the heap: the allocated flag decides whether the memory
// itself goes. A heap record must not be touched afterwards, which ComPublicKey_DisposePtr helps
// with by clearing the caller's pointer.
void ComPublicKey_Dispose(ComPublicKey* record)
{
  if (record == nullptr)
    return;
  ComKey_DisposePtr(&record->key);
  if (record->allocated)
    WAllocator_Free(record);
}

void ComPublicKey_DisposePtr(ComPublicKey** record)
{
  if (record == nullptr || *record == nullptr)
    return;
  ComPublicKey* held = *record;
  *record = nullptr;
  ComPublicKey_Dispose(held);
}

// A key object alone is not enough; it must also hold key material. The functions that export the
// key test this first.
int32_t ComPublicKey_IsValid(const ComPublicKey* record)
{
  return record != nullptr && record->key != nullptr && ComKey_HasKey(record->key) ? 1 : 0;
}

ComKey* ComPublicKey_GetKey(ComPublicKey* record)
{
  return ComPublicKey_IsValid(record) ? record->key : nullptr;
}

int32_t ComPublicKey_SetMail(ComPublicKey* record, const char* mail)
{
  if (record == nullptr)
    return -1;
  return ComKeyRecord_SetMail(record->mail, ComPublicKey_MailMax, mail);
}

const char* ComPublicKey_GetPath(const char* idText)
{
  return ComKeyRecord_GetPath(idText, ".public");
}

// Computes the body length from the record's sizes and the given DER length; 0 reports a size
// index out of range. The fixed 31 bytes are 8 for expires, 2 each for key bits, DER length and
// signature bits, and 17 for the id and the mail's length. With a 10-character mail and a 270-byte
// DER the body is 311; a 256-byte signature and its signer id add 272, giving 583.
static uint32_t _ComPublicKey_BodySize(const ComPublicKey* record, uint32_t derLength)
{
  if (record->keySize == 0 || record->keySize >= ComKey_Size_Count || record->signSize >= ComKey_Size_Count)
    return 0;
  uint32_t size = 31 + (uint32_t)strlen(record->mail) + derLength;
  if (record->signSize != 0)
    size += 16 + ComKey_Sign_Size_Value[record->signSize];
  return size;
}

// Relies on the stored DER length, which is 0 until the record has been parsed or serialised once;
// before that the result leaves the DER out.
uint32_t ComPublicKey_GetBytesSize(const ComPublicKey* record)
{
  return record != nullptr ? _ComPublicKey_BodySize(record, record->derLength) : 0;
}

int32_t ComPublicKey_GetMasterUUID(uuid* out)
{
  if (out != nullptr)
    uuid_Clear(out);
  return 1;
}

// Checks everything that can be checked before the first output byte is written, so a too small
// capacity leaves the output untouched. Any change to the field order or widths must be made in
// _ComPublicKey_BodySize and _ComPublicKey_Parse too.
int32_t ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* output, uint32_t* size)
{
  if (!ComPublicKey_IsValid(record))
    return -1;
  if (output == nullptr || size == nullptr)
    return -3;
  uint8_t der[_DerMax];
  uint32_t derLength = 0;
  // The export goes to a local array first because the head carries the body length, which depends
  // on the DER length.
  int32_t rc = ComKey_ToBytes(record->key, ComKey_Form_Public, der, sizeof der, &derLength);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_ToBytes(%i): %i", (int)record->keySize, rc);
    return -4;
  }
  // Uses the fresh DER length, not the stored one. The limit is that of the 16-bit length field.
  uint32_t body = _ComPublicKey_BodySize(record, derLength);
  if (body == 0 || body > 0xFFFF)
    return -2;
  // Five bytes surround the body: version and body length in front, the checksum behind. A body of
  // 311 makes a record of 316.
  uint32_t total = body + 5;
  if (*size < total)
    return -3;
  uint8_t* p = output;
  p += ComKeyRecord_WriteHead(p, ComPublicKey_Version, (uint16_t)body, &record->id, record->mail);
  p += Memory_UInt64ToBuffer(&record->expires, p);
  uint16_t u16 = (uint16_t)ComKey_Size_Value[record->keySize];
  p += Memory_UInt16ToBuffer(&u16, p);
  u16 = (uint16_t)derLength;
  p += Memory_UInt16ToBuffer(&u16, p);
  memcpy(p, der, derLength);
  p += derLength;
  // Sizes travel as bit counts, not as table indexes, and an unsigned record ends its body with
  // this field.
  u16 = (uint16_t)ComKey_Size_Value[record->signSize];
  p += Memory_UInt16ToBuffer(&u16, p);
  if (record->signSize != 0)
  {
    memcpy(p, record->signID.data, 16);
    p += 16;
    uint32_t s = ComKey_Sign_Size_Value[record->signSize];
    memcpy(p, record->signature, s);
    p += s;
  }
  p += ComKeyRecord_WriteCrc(output, ComPublicKey_CrcStart, (uint16_t)body, p);
  // Cross-checks the bytes really written against the computed size, which catches a layout change
  // made in only one of the two places.
  uint32_t written = (uint32_t)(p - output);
  if (written != total)
  {
    VLOG_DBG(s_Tag, "resultSize: %i, totalSize: %i", (int)written, (int)total);
    return -5;
  }
  // Keeps the stored length in step with the key, so that later size queries and buffer
  // reservations are exact.
  record->derLength = (uint16_t)derLength;
  *size = total;
  return (int32_t)total;
}

// The signed data: id, expires, public DER.
static int32_t _ComPublicKey_SignedData(ComPublicKey* record, uint8_t* out, uint32_t* length)
{
  // Exactly these bytes are signed and verified, so their order and widths are part of the format.
  // The output must hold _SignedDataMax bytes; a 270-byte DER gives 294 bytes of data. Changing
  // expires or the key after signing makes the signature stale.
  memcpy(out, record->id.data, 16);
  Memory_UInt64ToBuffer(&record->expires, out + 16);
  uint32_t derLength = 0;
  int32_t rc = ComKey_ToBytes(record->key, ComKey_Form_Public, out + 24, _DerMax, &derLength);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_ToBytes(%i): %i", (int)record->keySize, rc);
    return -2;
  }
  *length = 24 + derLength;
  return 0;
}

// Fills a cleared record; the caller commits it only on success so a bad record changes nothing.
static int32_t _ComPublicKey_Parse(ComPublicKey* out, const uint8_t* input, uint32_t available, uint32_t* consumed)
{
  uint8_t version = 0;
  uint16_t body = 0;
  // Nothing behind the frame is read until this check has accepted the version, the length and the
  // checksum.
  int32_t frame = ComKeyRecord_CheckFrame(input, available, ComPublicKey_CrcStart, &version, &body);
  if (frame != 0)
    return frame;
  uint32_t total = (uint32_t)body + 5;
  // The body starts after the version byte and the 2 length bytes; the checksum lies behind end
  // and is never reached by the field reads.
  const uint8_t* p = input + 3;
  const uint8_t* end = p + body;
  // Every field must lie inside the checksummed body.
#define _NEED(n)                     \
  do                                 \
  {                                  \
    if ((size_t)(end - p) < (size_t)(n)) \
      return -3;                     \
  } while (0)
  frame = ComKeyRecord_ParseIdMail(p, end, version, &out->id, out->mail, ComPublicKey_MailMax);
  if (frame < 0)
    return frame;
  p += frame;
  // Covers the three fixed fields that follow together: 8 bytes of expires, 2 of key bits, 2 of
  // DER length.
  _NEED(12);
  p += Memory_ParseUInt64(p, &out->expires);
  uint16_t bits = 0;
  p += Memory_ParseUInt16(p, &bits);
  int32_t index = _ComPublicKey_BitsToIndex(bits);
  // Index 0 is refused here, unlike for the signature size below, because a record without a key
  // is not a valid one.
  if (index <= 0)
    return -5;
  out->keySize = (uint32_t)index;
  uint16_t derLength = 0;
  p += Memory_ParseUInt16(p, &derLength);
  _NEED(derLength);
  // On a later failure the new key object stays in the output record; ComPublicKey_FromBytes
  // releases it.
  if (out->key == nullptr)
  {
    int32_t rc = ComKey_InitializePtr(&out->key);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "ComKey_InitializePtr: %i", rc);
      return -6;
    }
  }
  int32_t rc = ComKey_FromBytes(out->key, p, derLength);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_FromBytes(%u): %i", (unsigned)derLength, rc);
    return -7;
  }
  // The import may succeed although the DER element is shorter than the field. Requiring equal
  // lengths leaves no room for extra bytes between the key and the signature fields.
  if (ComKeyRecord_DerLength(p, derLength) != derLength)
    return -9;
  out->derLength = derLength;
  p += derLength;
  // The flags are never taken from the input; they are worked out again from the signature.
  out->isSigned = 0;
  out->isVerified = 0;
  out->isSelfSigned = 0;
  _NEED(2);
  p += Memory_ParseUInt16(p, &bits);
  index = _ComPublicKey_BitsToIndex(bits);
  // Index 0 is accepted and means unsigned: the body must then end right here.
  if (index < 0)
    return -8;
  out->signSize = (uint32_t)index;
  if (out->signSize != 0)
  {
    uint32_t s = ComKey_Sign_Size_Value[out->signSize];
    // The signer id and signature are checked as one piece, 272 bytes for a 2048-bit signer.
    _NEED(16 + s);
    uuid_Set(&out->signID, p);
    p += 16;
    memcpy(out->signature, p, s);
    p += s;
    out->isSigned = 1;
    // Only a self-signed record can be checked now, as its key has just been imported. A signature
    // that does not verify is no parse error: the record is accepted with isVerified at 0, and
    // callers that care must read the flag. A signature by another key waits for
    // ComPublicKey_Verify.
    if (uuid_Compare(&out->signID, &out->id) == 0)
    {
      uint8_t data[_SignedDataMax];
      uint32_t length = 0;
      if (_ComPublicKey_SignedData(out, data, &length) == 0 &&
          ComKey_VerifySignature(out->key, data, length, out->signature, s) == 0)
      {
        out->isVerified = 1;
        out->isSelfSigned = 1;
      }
    }
  }
  // Bytes left over inside the checksummed body mean a length field lies about the fields.
  if (p != end)
    return -9;
#undef _NEED
  *consumed = total;
  return 0;
}

// Accepts input with more data behind the record: with 1000 bytes available and a body of 311 it
// reports 316 consumed. This is what lets records follow each other in a buffer.
int32_t ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* input, uint32_t* size)
{
  if (record == nullptr || input == nullptr || size == nullptr)
    return -1;
  ComPublicKey parsed;
  _ComPublicKey_Clear(&parsed);
  uint32_t consumed = 0;
  int32_t rc = _ComPublicKey_Parse(&parsed, input, *size, &consumed);
  if (rc != 0)
  {
    // A failed parse may already have created a key object, which only the scratch record knows.
    ComKey_DisposePtr(&parsed.key);
    return rc;
  }
  // The flag tells how the caller's memory was obtained, not what the record holds, so it must
  // survive the struct copy. Otherwise a heap record would never be freed.
  uint8_t allocated = record->allocated;
  // The old key goes first because the struct copy overwrites its pointer. Afterwards the scratch
  // record's key belongs to the caller's record and must not be disposed here.
  ComKey_DisposePtr(&record->key);
  *record = parsed;
  record->allocated = allocated;
  *size = consumed;
  return (int32_t)consumed;
}

int32_t ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* size)
{
  if (!ComPublicKey_IsValid(record))
    return -1;
  if (buffer == nullptr)
    return -4;
  uint32_t body = _ComPublicKey_BodySize(record, record->derLength);
  if (body == 0)
    return -2;
  // The stored DER length may be stale until the first serialisation; allow for the largest form.
  uint32_t needed = body + 5 + (record->derLength == 0 ? _DerMax : 0);
  int32_t reserved = ComKeyRecord_Reserve(buffer, needed);
  if (reserved != 0)
    return reserved == -1 ? -3 : -4;
  // Offers all the free space, not just the reserved amount; ComPublicKey_ToBytes replaces it with
  // the real length, and only that much is added to the write position.
  uint32_t room = buffer->capacity - buffer->length;
  uint32_t written = room;
  int32_t rc = ComPublicKey_ToBytes(record, buffer->writePtr, &written);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "1. ComPublicKey_ToBytes: %i", rc);
    return -5;
  }
  rc = Buffer_ForwardWrite(buffer, written);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Buffer_ForwardWrite: %i", rc);
    return -6;
  }
  if (size != nullptr)
    *size = written;
  return 0;
}

int32_t ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer)
{
  return ComKeyRecord_FromBuffer(s_Tag, "ComPublicKey_FromBytes", ComPublicKey_FromBytes, record, buffer);
}

// Copies through the byte form, so the destination gets a key object of its own. Flags are derived
// anew: a key signed by another identity arrives with isVerified at 0 even if the source had it
// set. The destination must be initialised, since its old key is released.
int32_t ComPublicKey_Copy(ComPublicKey* destination, ComPublicKey* source)
{
  if (destination == nullptr || source == nullptr)
    return -1;
  Buffer buffer;
  if (Buffer_Allocate(&buffer, 1024, 1) != 0)
    return -2;
  int32_t result = 0;
  if (ComPublicKey_ToBuffer(source, &buffer, nullptr) != 0)
    result = -1;
  else if (ComPublicKey_FromBuffer(destination, &buffer) != 0)
    result = -3;
  Buffer_Free(&buffer);
  return result;
}

// The default path lies in the shared path buffer, so callers copy it before doing anything that
// could build another path. It is null when the id text is not a UUID.
static const char* _ComPublicKey_PathOf(ComPublicKey* record, const char* path)
{
  return path != nullptr ? path : ComPublicKey_GetPath(record->id.text);
}

static void _ComPublicKey_RemoveFile(const char* path)
{
  int32_t rc = File_Remove(path);
  if (rc == 0)
    VLOG_DBG(s_Tag, "File removed: %s", path);
  else if (rc < 0)
    VLOG_ERR(s_Tag, "Failed to remove file: %s", path);
}

int32_t ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path)
{
  if (record == nullptr)
    return -1;
  path = _ComPublicKey_PathOf(record, path);
  if (path == nullptr)
    return -1;
  // A private copy, because the same path is needed again after reading and parsing, when the file
  // may have to be removed.
  char own[FOLDER_FULLPATH_SIZE];
  snprintf(own, sizeof own, "%s", path);
  uint8_t* bytes = nullptr;
  uint32_t want = 0;
  int32_t size = 0;
  int32_t rc = ComKeyRecord_ReadFile(s_Tag, own, ComPublicKey_FileMax, &bytes, &want, &size);
  // Both an empty file and a short read arrive as -2; only the size tells them apart. The empty
  // file is removed, while a short read may be temporary and leaves the file alone.
  if (rc == -2 && size == 0)
  {
    VLOG_DBG(s_Tag, "File size is %i, deleting file!", size);
    _ComPublicKey_RemoveFile(own);
    return -2;
  }
  if (rc == -2)
  {
    VLOG_DBG(s_Tag, "File_ReadAll: %i", size);
    return -4;
  }
  if (rc != 0)
    return rc;
  uint32_t consumed = want;
  // Taken just before parsing, so a changed count afterwards shows that an allocation was refused
  // in between.
  uint32_t refused = WAllocator_RefusedCount();
  rc = ComPublicKey_FromBytes(record, bytes, &consumed);
  ComKeyRecord_FreeBytes(bytes, want);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "ComPublicKey_FromBytes: %i", rc);
    // The next start asks the authentication service for the key again; a key that failed only
    // for want of memory is no bad file and stays.
    if (WAllocator_RefusedCount() == refused)
      _ComPublicKey_RemoveFile(own);
    return -5;
  }
  return 0;
}

int32_t ComPublicKey_Load(ComPublicKey* record)
{
  return ComPublicKey_LoadFromFile(record, nullptr);
}

int32_t ComPublicKey_SaveToFile(ComPublicKey* record, const char* path)
{
  if (record == nullptr)
    return -2;
  bool useDefault = path == nullptr;
  char own[FOLDER_FULLPATH_SIZE];
  if (ComKeyRecord_SavePath(_ComPublicKey_PathOf(record, path), useDefault, own, sizeof own) != 0)
    return -1;
  // Enough for the largest signed record with a 2048-bit key: 31 + 64 + about 270 + 272 + 5 is
  // about 642 bytes. A larger result fails as a serialisation error before the file is touched.
  uint8_t bytes[1024];
  uint32_t size = sizeof bytes;
  int32_t rc = ComPublicKey_ToBytes(record, bytes, &size);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "2. ComPublicKey_ToBytes: %i", rc);
    return -2;
  }
  VLOG_DBG(s_Tag, "Writing public key to: \"%s\"", own);
  // A power cut mid-write must leave the old key, never a truncated one.
  return ComKeyRecord_SaveResult(s_Tag, File_WriteAllAtomic(own, bytes, size));
}

int32_t ComPublicKey_Save(ComPublicKey* record)
{
  return ComPublicKey_SaveToFile(record, nullptr);
}

// Hashes the same bytes that ComPublicKey_SaveToFile writes, so the digest matches that of a
// freshly saved file. Changing the mail, expires or signature changes it as well.
int32_t ComPublicKey_GetHash(ComPublicKey* record, uint8_t out[16])
{
  if (out == nullptr)
    return -1;
  // Zeroed first so that a failure cannot leave an old digest in the output.
  memset(out, 0, 16);
  uint8_t bytes[1024];
  uint32_t size = sizeof bytes;
  int32_t rc = ComPublicKey_ToBytes(record, bytes, &size);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "3. ComPublicKey_ToBytes: %i", rc);
    return -1;
  }
  ComKeyRecord_Md5(bytes, size, out);
  return 0;
}

int32_t ComPublicKey_GetHashFromFile(const char* idText, uint8_t out[16])
{
  return ComKeyRecord_HashFile(ComPublicKey_GetPath(idText), out);
}

int32_t ComPublicKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16])
{
  return ComKeyRecord_ValidateHash(ComPublicKey_GetHashFromFile, idText, md5);
}

// A read-only counterpart of ComPublicKey_LoadFromFile for the mail search: it folds every failure
// into -1 and leaves the file in place.
static int32_t _ComPublicKey_ReadRecordFile(const char* path, ComPublicKey* record)
{
  FILE* file = nullptr;
  if (File_Open(&file, path, "rb") != 0)
    return -1;
  uint8_t bytes[ComPublicKey_FileMax];
  int32_t read = File_ReadAll(file, bytes, sizeof bytes);
  File_Close(file);
  if (read <= 0)
    return -1;
  uint32_t size = (uint32_t)read;
  return ComPublicKey_FromBytes(record, bytes, &size) < 0 ? -1 : 0;
}

// Opens and parses each candidate file until a mail matches exactly, including case. With several
// matches the folder's order decides. The output is written only on a match.
int32_t ComPublicKey_MailToID(const char* mail, uuid* out)
{
  if (mail == nullptr || out == nullptr)
    return 1;
  FolderIterator* iterator = (FolderIterator*)WAllocator_Alloc(sizeof(FolderIterator));
  FolderItem* item = (FolderItem*)WAllocator_Alloc(sizeof(FolderItem));
  ComPublicKey* record = (ComPublicKey*)WAllocator_Alloc(sizeof(ComPublicKey));
  int32_t result = 1;
  if (iterator != nullptr && item != nullptr && record != nullptr && Folder_Open(iterator, g_ComKeyRecord_Folder) == 0)
  {
    static const char suffix[] = ".public";
    const size_t suffixLength = sizeof suffix - 1;
    // One record serves all files: each successful parse releases the key of the one before, so it
    // must start cleared and hold at most one key at the end.
    _ComPublicKey_Clear(record);
    while (result == 1 && Folder_HasNext(iterator))
    {
      if (Folder_ReadItem(iterator, item) == 0 && item->isRegularFile)
      {
        // The name must be longer than the suffix, so a file called just ".public" is skipped. For
        // "abc.public" the comparison starts at offset 10 - 7 = 3.
        size_t length = strlen(item->name);
        char path[FOLDER_NAME_MAX + sizeof g_ComKeyRecord_Folder + 1];
        // Only reading here: a search must not remove the files it cannot parse.
        if (length > suffixLength && strcmp(item->name + length - suffixLength, suffix) == 0 &&
            snprintf(path, sizeof path, "%s/%s", g_ComKeyRecord_Folder, item->name) < (int)sizeof path &&
            _ComPublicKey_ReadRecordFile(path, record) == 0 && strcmp(record->mail, mail) == 0)
        {
          uuid_Copy(out, &record->id);
          result = 0;
        }
      }
      Folder_Next(iterator);
    }
    Folder_Close(iterator);
    // Releases the key of the last file that parsed, whether its mail matched or not.
    ComKey_DisposePtr(&record->key);
  }
  WAllocator_Free(record);
  WAllocator_Free(item);
  WAllocator_Free(iterator);
  return result;
}

int32_t ComPublicKey_Sign(ComPublicKey* record, uint64_t expires, const uuid* signerId, ComKey* signerPrivate)
{
  if (!ComPublicKey_IsValid(record))
    return -1;
  if (signerId == nullptr || signerPrivate == nullptr)
    return -3;
  // Must precede the building of the signed data, which reads expires from the record.
  record->expires = expires;
  uint8_t data[_SignedDataMax];
  uint32_t length = 0;
  if (_ComPublicKey_SignedData(record, data, &length) != 0)
    return -2;
  uint8_t signature[ComPublicKey_SignatureMax];
  uint32_t signatureLength = sizeof signature;
  int32_t rc = ComKey_CreateSignature(signerPrivate, data, length, signature, &signatureLength);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_CreateSignature(%i): %i", (int)length, rc);
    return -3;
  }
  // The length of an RSA signature follows the signer's key, so 256 bytes mean a 2048-bit signer.
  // This index is independent of the record's own keySize.
  uint32_t index;
  if (signatureLength == ComKey_Sign_Size_Value[ComKey_Size_1024])
    index = ComKey_Size_1024;
  else if (signatureLength == ComKey_Sign_Size_Value[ComKey_Size_2048])
    index = ComKey_Size_2048;
  else
    return -4;
  uuid_Copy(&record->signID, signerId);
  record->signSize = index;
  // Clears the whole array so that a 128-byte signature leaves no tail of an earlier 256-byte one.
  memset(record->signature, 0, sizeof record->signature);
  memcpy(record->signature, signature, signatureLength);
  record->isSigned = 1;
  // Creating a signature does not prove it, not even for a self-signed key; ComPublicKey_Verify
  // has to set this.
  record->isVerified = 0;
  record->isSelfSigned = uuid_Compare(signerId, &record->id) == 0 ? 1 : 0;
  return 0;
}

// Judges the signature only: expires is covered by it but not compared with the clock. The caller
// must pick the signer's key by signID.
int32_t ComPublicKey_Verify(ComPublicKey* record, ComKey* signerPublic)
{
  if (!ComPublicKey_IsValid(record))
    return -1;
  if (!record->isSigned || record->signSize == 0 || record->signSize >= ComKey_Size_Count)
    return -5;
  uint8_t data[_SignedDataMax];
  uint32_t length = 0;
  if (_ComPublicKey_SignedData(record, data, &length) != 0)
    return -2;
  // Follows from the two ids alone and is set before the check, so it can be 1 while isVerified is
  // 0. Read the two flags together.
  record->isSelfSigned = uuid_Compare(&record->signID, &record->id) == 0 ? 1 : 0;
  // A missing signer key counts as a failed check and takes the path that clears isVerified.
  int32_t rc = signerPublic != nullptr ? ComKey_VerifySignature(signerPublic, data, length, record->signature,
                                                                ComKey_Sign_Size_Value[record->signSize])
                                       : -1;
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "ComKey_VerifySignature: %i", rc);
    record->isVerified = 0;
    return -6;
  }
  record->isVerified = 1;
  return 0;
}

static const char* _ComPublicKey_Bool(uint8_t value)
{
  return value ? "True" : "False";
}

void ComPublicKey_Printf(const char* title, ComPublicKey* record)
{
  if (record == nullptr)
    return;
  VLOG_DBG(s_Tag, "--------------%s--------------", title != nullptr ? title : "ComPublicKey");
  VLOG_DBG(s_Tag, "id: %s", record->id.text);
  VLOG_DBG(s_Tag, "mail: %s", record->mail);
  // Milliseconds become seconds: 1700000000000 gives 1700000000, printed as 2023-11-14. An expires
  // of 0 prints as 1970-01-01.
  time_t seconds = (time_t)(record->expires / 1000);
  struct tm parts;
  char date[32] = "";
  if (gmtime_r(&seconds, &parts) != nullptr)
    strftime(date, sizeof date, "%Y-%m-%d", &parts);
  VLOG_DBG(s_Tag, "expires: %s", date);
  if (record->keySize == 0)
    VLOG_DBG(s_Tag, "keySize: NONE");
  else
    VLOG_DBG(s_Tag, "keySize: %sbits", record->keySize < ComKey_Size_Count ? ComKey_Size_Pri[record->keySize] : "Unknown");
  VLOG_DBG(s_Tag, "isSigned: %s", _ComPublicKey_Bool(record->isSigned));
  VLOG_DBG(s_Tag, "isVerified: %s", _ComPublicKey_Bool(record->isVerified));
  VLOG_DBG(s_Tag, "isSelfSigned: %s", _ComPublicKey_Bool(record->isSelfSigned));
  if (record->isSigned)
  {
    VLOG_DBG(s_Tag, "signID: %s", record->signID.text);
    // Guards the table lookups and the length of the hex dump against an index outside the size
    // tables.
    if (record->signSize > 0 && record->signSize < ComKey_Size_Count)
    {
      VLOG_DBG(s_Tag, "signSize: %sbits", ComKey_Size_Pri[record->signSize]);
      VLOG_DBG(s_Tag, "signature: ");
      hex_printf(record->signature, ComKey_Sign_Size_Value[record->signSize]);
    }
    else
      VLOG_ERR(s_Tag, "signSize: Unknown!");
  }
  if (!ComPublicKey_IsValid(record))
    VLOG_DBG(s_Tag, "Key: NULL");
  else
  {
    uint8_t der[_DerMax];
    uint32_t length = 0;
    int32_t rc = ComKey_ToBytes(record->key, ComKey_Form_Public, der, sizeof der, &length);
    if (rc != 0)
      VLOG_DBG(s_Tag, "ComKey_Export: %i", rc);
    else
    {
      VLOG_DBG(s_Tag, "Key: ");
      hex_printf(der, length);
    }
  }
  VLOG_DBG(s_Tag, "----------------------------------------");
}
