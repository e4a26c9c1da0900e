// ComKeyRecord: the record and file handling that the public and the private key records share,
// internal to ComPublicKey and ComPrivateKey. Both frame their bytes as version, body length, body
// (id and mail first) and a CRC-16, and keep one file per identity under "certs".
#pragma once

#include "Libs/Buffer.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

#include <cstdint>

// The folder the key files live in.
extern const char g_ComKeyRecord_Folder[6];

// Starts a record on an id text: -1 the RSA library failed (logged under tag); 0 no id text; -2 not a
// UUID (logged, id cleared); 1 the id is set and the record should be loaded.
int32_t ComKeyRecord_Start(const char* tag, uuid* id, const char* idText);
// Copies the mail (null as empty) into mail, which holds mailMax characters and a terminator: 0; -1.
int32_t ComKeyRecord_SetMail(char* mail, uint32_t mailMax, const char* text);
// "certs/<id><suffix>" in g_ComKeyPathBuffer; null when the id text is not a UUID.
const char* ComKeyRecord_GetPath(const char* idText, const char* suffix);

// Writes version, body length, id and mail length + mail: the count written.
uint32_t ComKeyRecord_WriteHead(uint8_t* output, uint8_t version, uint16_t body, const uuid* id, const char* mail);
// Writes the CRC-16 of the body that follows the 3 head bytes of output at p: the count written.
uint32_t ComKeyRecord_WriteCrc(const uint8_t* output, uint16_t crcStart, uint16_t body, uint8_t* p);
// Checks the frame: 0 with *version and *body; -1 shorter than a frame; -2 a version other than 1 or 2;
// -3 the body runs past available; -4 a checksum mismatch.
int32_t ComKeyRecord_CheckFrame(const uint8_t* input, uint32_t available, uint16_t crcStart, uint8_t* version,
                                uint16_t* body);
// Reads the id and, from version 2, the mail at p (a mail too long or with a NUL reads as empty): the
// count read, or -3 when a field runs past end.
int32_t ComKeyRecord_ParseIdMail(const uint8_t* p, const uint8_t* end, uint8_t version, uuid* id, char* mail,
                                 uint32_t mailMax);

// The length of the DER element (tag, length, contents) at der, or 0 when its header is malformed or
// it runs past available. The RSA import takes a valid element followed by other bytes, so the record
// parsers use this to hold a key field to exactly one element.
uint32_t ComKeyRecord_DerLength(const uint8_t* der, uint32_t available);

// Makes room for needed more bytes in buffer: 0; -1 it is full and cannot grow; -2 growing failed.
int32_t ComKeyRecord_Reserve(Buffer* buffer, uint32_t needed);
// Reads one record from the buffer with fromBytes (name it in logs), moving past it: 0; -1 bad record;
// -2 the buffer would not move.
template <typename Record, typename FromBytes>
int32_t ComKeyRecord_FromBuffer(const char* tag, const char* name, FromBytes fromBytes, Record* record,
                                Buffer* buffer)
{
  if (buffer == nullptr)
    return -1;
  uint32_t size = buffer->unread;
  int32_t rc = fromBytes(record, buffer->readPtr, &size);
  if (rc < 0)
  {
    VLOG_DBG(tag, "%s: %i", name, rc);
    return -1;
  }
  rc = Buffer_ForwardRead(buffer, size);
  if (rc != 0)
  {
    VLOG_DBG(tag, "Buffer_ForwardRead: %i", rc);
    return -2;
  }
  return 0;
}

// Reads at most max bytes of the file into a fresh allocation: 0 with *bytes and *length; -1 cannot
// open; -2 the size is 0 or unknown (in *size, file closed, not logged); -3 no memory; -4 a short
// read (logged under tag).
int32_t ComKeyRecord_ReadFile(const char* tag, const char* path, uint32_t max, uint8_t** bytes, uint32_t* length,
                              int32_t* size);
// Wipes and frees what ComKeyRecord_ReadFile gave.
void ComKeyRecord_FreeBytes(uint8_t* bytes, uint32_t length);
// Copies path into own and, when it is the default path, makes the key folder: 0; -1 no path.
int32_t ComKeyRecord_SavePath(const char* path, bool isDefault, char* own, uint32_t ownSize);
// Maps a write result to the save result (0; -1 cannot create; -3 write failed; -4 sync or rename),
// logging a failure under tag.
int32_t ComKeyRecord_SaveResult(const char* tag, int32_t rc);
// The MD5 of bytes into out.
void ComKeyRecord_Md5(const uint8_t* bytes, uint32_t size, uint8_t out[16]);
// The MD5 of the file at path (null: -6), as File_Hash.
int32_t ComKeyRecord_HashFile(const char* path, uint8_t out[16]);
// 0 when the hash of the id's file (by hashOf) equals md5; -1 otherwise.
int32_t ComKeyRecord_ValidateHash(int32_t (*hashOf)(const char*, uint8_t*), const char* idText, const uint8_t md5[16]);
