#include "Libs/Encryption/ComKeyRecord.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/md5.h"
#include "Libs/memory.h"

#include <cstdio>
#include <cstring>

const char g_ComKeyRecord_Folder[6] = "certs";

int32_t ComKeyRecord_Start(const char* tag, uuid* id, const char* idText)
{
  int32_t rc = TQX_RSA_InitializeLib();
  if (rc != 0)
  {
    VLOG_DBG(tag, "TQX_RSA_InitializeLib: %i", rc);
    return -1;
  }
  if (idText == nullptr)
    return 0;
  if (uuid_Validate(idText) != 1 || uuid_Parse(id, idText) != 0)
  {
    VLOG_ERR(tag, "uuid_Parse failed for id: \"%s\"", idText);
    uuid_Clear(id);
    return -2;
  }
  return 1;
}

int32_t ComKeyRecord_SetMail(char* mail, uint32_t mailMax, const char* text)
{
  if (text == nullptr)
    text = "";
  size_t length = strlen(text);
  if (length > mailMax)
    return -1;
  memcpy(mail, text, length + 1);
  return 0;
}

const char* ComKeyRecord_GetPath(const char* idText, const char* suffix)
{
  if (idText == nullptr || uuid_Validate(idText) != 1)
    return nullptr;
  snprintf(g_ComKeyPathBuffer, sizeof g_ComKeyPathBuffer, "%s/%s%s", g_ComKeyRecord_Folder, idText, suffix);
  return g_ComKeyPathBuffer;
}

uint32_t ComKeyRecord_WriteHead(uint8_t* output, uint8_t version, uint16_t body, const uuid* id, const char* mail)
{
  uint8_t* p = output;
  *p++ = version;
  p += Memory_UInt16ToBuffer(&body, p);
  memcpy(p, id->data, 16);
  p += 16;
  uint8_t mailLength = (uint8_t)strlen(mail);
  *p++ = mailLength;
  memcpy(p, mail, mailLength);
  p += mailLength;
  return (uint32_t)(p - output);
}

uint32_t ComKeyRecord_WriteCrc(const uint8_t* output, uint16_t crcStart, uint16_t body, uint8_t* p)
{
  uint16_t crc = crc16(crcStart, output + 3, body);
  return Memory_UInt16ToBuffer(&crc, p);
}

int32_t ComKeyRecord_CheckFrame(const uint8_t* input, uint32_t available, uint16_t crcStart, uint8_t* version,
                                uint16_t* body)
{
  if (available < 5)
    return -1;
  *version = input[0];
  if (*version != 1 && *version != 2)
    return -2;
  Memory_ParseUInt16(input + 1, body);
  if ((uint32_t)*body + 5 > available)
    return -3;
  uint16_t stored = 0;
  Memory_ParseUInt16(input + 3 + *body, &stored);
  return crc16(crcStart, input + 3, *body) == stored ? 0 : -4;
}

int32_t ComKeyRecord_ParseIdMail(const uint8_t* p, const uint8_t* end, uint8_t version, uuid* id, char* mail,
                                 uint32_t mailMax)
{
  const uint8_t* start = p;
  if (end - p < 16)
    return -3;
  uuid_Set(id, p);
  p += 16;
  mail[0] = '\0';
  if (version == 2)
  {
    if (end - p < 1)
      return -3;
    uint8_t mailLength = *p++;
    if (end - p < mailLength)
      return -3;
    if (mailLength <= mailMax)
    {
      memcpy(mail, p, mailLength);
      mail[mailLength] = '\0';
      // A mail is text: an embedded NUL would make it a different, shorter mail.
      if (strlen(mail) != mailLength)
        mail[0] = '\0';
    }
    p += mailLength;
  }
  return (int32_t)(p - start);
}

uint32_t ComKeyRecord_DerLength(const uint8_t* der, uint32_t available)
{
  if (der == nullptr || available < 2)
    return 0;
  uint32_t header = 2;
  uint32_t contents = der[1];
  if (contents & 0x80)
  {
    // Long form: 1 to 4 length bytes; 0x80 alone (indefinite) is not DER.
    uint32_t count = contents & 0x7F;
    if (count == 0 || count > 4 || available < 2 + count)
      return 0;
    contents = 0;
    for (uint32_t i = 0; i < count; i++)
      contents = (contents << 8) | der[2 + i];
    header += count;
  }
  if (contents > available - header)
    return 0;
  return header + contents;
}

int32_t ComKeyRecord_Reserve(Buffer* buffer, uint32_t needed)
{
  uint32_t room = buffer->capacity - buffer->length;
  if (room >= needed)
    return 0;
  if (!buffer->growable || !buffer->owned)
    return -1;
  return Buffer_Expand(buffer, needed - room) == 0 ? 0 : -2;
}

// Key material must not survive in freed memory; volatile keeps the compiler from dropping the stores.
static void _ComKeyRecord_Wipe(uint8_t* bytes, uint32_t length)
{
  volatile uint8_t* p = bytes;
  while (length-- > 0)
    *p++ = 0;
}

int32_t ComKeyRecord_ReadFile(const char* tag, const char* path, uint32_t max, uint8_t** bytes, uint32_t* length,
                              int32_t* size)
{
  FILE* file = nullptr;
  if (File_Open(&file, path, "rb") != 0)
    return -1;
  *size = File_GetSize(file);
  if (*size <= 0)
  {
    File_Close(file);
    return -2;
  }
  uint32_t want = *size > (int32_t)max ? max : (uint32_t)*size;
  uint8_t* held = (uint8_t*)WAllocator_Alloc(want);
  if (held == nullptr)
  {
    File_Close(file);
    return -3;
  }
  int32_t read = File_ReadAll(file, held, want);
  File_Close(file);
  if (read != (int32_t)want)
  {
    VLOG_DBG(tag, "File_ReadAll: %i", read);
    ComKeyRecord_FreeBytes(held, want);
    return -4;
  }
  *bytes = held;
  *length = want;
  return 0;
}

void ComKeyRecord_FreeBytes(uint8_t* bytes, uint32_t length)
{
  if (bytes == nullptr)
    return;
  _ComKeyRecord_Wipe(bytes, length);
  WAllocator_Free(bytes);
}

int32_t ComKeyRecord_SavePath(const char* path, bool isDefault, char* own, uint32_t ownSize)
{
  if (path == nullptr)
    return -1;
  snprintf(own, ownSize, "%s", path);
  if (isDefault)
    Folder_Create(g_ComKeyRecord_Folder);
  return 0;
}

int32_t ComKeyRecord_SaveResult(const char* tag, int32_t rc)
{
  if (rc == 0)
    return 0;
  VLOG_DBG(tag, "File_WriteAll: %i", rc);
  if (rc == -1)
    return -1;
  return rc == -2 ? -3 : -4;
}

void ComKeyRecord_Md5(const uint8_t* bytes, uint32_t size, uint8_t out[16])
{
  MD5_Context context;
  MD5_Init(&context);
  MD5_Update(&context, bytes, size);
  MD5_Final(out, &context);
}

int32_t ComKeyRecord_HashFile(const char* path, uint8_t out[16])
{
  if (path == nullptr)
    return -6;
  char own[FOLDER_FULLPATH_SIZE];
  snprintf(own, sizeof own, "%s", path);
  return File_Hash(nullptr, own, out);
}

int32_t ComKeyRecord_ValidateHash(int32_t (*hashOf)(const char*, uint8_t*), const char* idText, const uint8_t md5[16])
{
  uint8_t digest[16];
  if (md5 == nullptr || hashOf(idText, digest) != 0)
    return -1;
  return memcmp(digest, md5, 16) == 0 ? 0 : -1;
}
