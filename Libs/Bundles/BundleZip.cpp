#include "Libs/Bundles/BundleZip.h"

#include "Libs/WAllocator.h"
#include "Libs/crc.h"

#include <zlib.h>

#include <cstring>

static const uint32_t s_EndSignature = 0x06054b50;
static const uint32_t s_CentralSignature = 0x02014b50;
static const uint32_t s_LocalSignature = 0x04034b50;
static const uint32_t s_EndSize = 22;
static const uint32_t s_CentralSize = 46;
static const uint32_t s_LocalSize = 30;
// The end record sits behind at most a 65535-byte archive comment.
static const uint32_t s_EndSearch = s_EndSize + 0xFFFF;

// ZIP fields are little-endian whatever the host is.
static uint16_t _BundleZip_U16(const uint8_t* p)
{
  return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t _BundleZip_U32(const uint8_t* p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static bool _BundleZip_ReadAt(FILE* file, uint64_t offset, void* buffer, size_t count)
{
  if (fseeko(file, (off_t)offset, SEEK_SET) != 0)
    return false;
  return fread(buffer, 1, count, file) == count;
}

static void _BundleZip_FreeEntries(BundleZip* zip)
{
  for (uint32_t i = 0; i < zip->count; i++)
    WAllocator_Free(zip->entries[i].name);
  WAllocator_Free(zip->entries);
  zip->entries = nullptr;
  zip->count = 0;
}

void BundleZip_Close(BundleZip* zip)
{
  if (zip == nullptr)
    return;
  _BundleZip_FreeEntries(zip);
  if (zip->file != nullptr)
    fclose(zip->file);
  zip->file = nullptr;
  zip->fileSize = 0;
}

// The end record's offset, found from the back; -1 none.
static int64_t _BundleZip_FindEnd(BundleZip* zip, uint8_t* tail, uint32_t* tailLength)
{
  uint64_t length = zip->fileSize < s_EndSearch ? zip->fileSize : s_EndSearch;
  uint64_t start = zip->fileSize - length;
  if (length < s_EndSize || !_BundleZip_ReadAt(zip->file, start, tail, (size_t)length))
    return -1;
  *tailLength = (uint32_t)length;
  for (int64_t i = (int64_t)length - s_EndSize; i >= 0; i--)
  {
    const uint8_t* p = tail + i;
    // The comment length must reach exactly to the end of the file.
    if (_BundleZip_U32(p) == s_EndSignature && (uint64_t)i + s_EndSize + _BundleZip_U16(p + 20) == length)
      return (int64_t)(start + (uint64_t)i);
  }
  return -1;
}

static int32_t _BundleZip_ReadDirectory(BundleZip* zip, const uint8_t* end)
{
  uint16_t disk = _BundleZip_U16(end + 4);
  uint16_t directoryDisk = _BundleZip_U16(end + 6);
  uint16_t entriesHere = _BundleZip_U16(end + 8);
  uint16_t entries = _BundleZip_U16(end + 10);
  uint32_t directorySize = _BundleZip_U32(end + 12);
  uint32_t directoryOffset = _BundleZip_U32(end + 16);
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries || directoryOffset == 0xFFFFFFFFu)
    return -3;
  if ((uint64_t)directoryOffset + directorySize > zip->fileSize || directorySize < (uint64_t)entries * s_CentralSize)
    return -4;
  uint8_t* directory = (uint8_t*)WAllocator_Alloc(directorySize > 0 ? directorySize : 1);
  if (directory == nullptr)
    return -5;
  if (directorySize > 0 && !_BundleZip_ReadAt(zip->file, directoryOffset, directory, directorySize))
  {
    WAllocator_Free(directory);
    return -4;
  }
  zip->entries = (BundleZipEntry*)WAllocator_Calloc(sizeof(BundleZipEntry) * (entries > 0 ? entries : 1));
  if (zip->entries == nullptr)
  {
    WAllocator_Free(directory);
    return -5;
  }
  int32_t rc = 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < entries && rc == 0; i++)
  {
    const uint8_t* p = directory + at;
    if (directorySize - at < s_CentralSize || _BundleZip_U32(p) != s_CentralSignature)
    {
      rc = -4;
      break;
    }
    uint16_t nameLength = _BundleZip_U16(p + 28);
    uint32_t recordLength = s_CentralSize + nameLength + _BundleZip_U16(p + 30) + _BundleZip_U16(p + 32);
    if (directorySize - at < recordLength || nameLength == 0 || nameLength > BundleZip_NameMax)
    {
      rc = -4;
      break;
    }
    BundleZipEntry* entry = &zip->entries[i];
    entry->flags = _BundleZip_U16(p + 8);
    entry->method = _BundleZip_U16(p + 10);
    entry->crc = _BundleZip_U32(p + 16);
    entry->compressedSize = _BundleZip_U32(p + 20);
    entry->size = _BundleZip_U32(p + 24);
    entry->localOffset = _BundleZip_U32(p + 42);
    entry->name = (char*)WAllocator_Alloc((size_t)nameLength + 1);
    if (entry->name == nullptr)
    {
      rc = -5;
      break;
    }
    memcpy(entry->name, p + s_CentralSize, nameLength);
    entry->name[nameLength] = '\0';
    zip->count = i + 1;
    // A name with a zero byte inside would compare as a shorter one.
    if (strlen(entry->name) != nameLength)
      rc = -4;
    entry->isDirectory = entry->name[nameLength - 1] == '/' ? 1 : 0;
    at += recordLength;
  }
  WAllocator_Free(directory);
  return rc;
}

int32_t BundleZip_Open(BundleZip* zip, const char* path)
{
  if (zip == nullptr || path == nullptr)
    return -1;
  memset(zip, 0, sizeof *zip);
  zip->file = fopen(path, "rb");
  if (zip->file == nullptr)
    return -2;
  int32_t rc = 0;
  uint8_t* tail = nullptr;
  if (fseeko(zip->file, 0, SEEK_END) != 0 || ftello(zip->file) < 0)
    rc = -2;
  else
  {
    zip->fileSize = (uint64_t)ftello(zip->file);
    tail = (uint8_t*)WAllocator_Alloc(s_EndSearch);
    if (tail == nullptr)
      rc = -5;
  }
  if (rc == 0)
  {
    uint32_t tailLength = 0;
    int64_t end = _BundleZip_FindEnd(zip, tail, &tailLength);
    if (end < 0)
      rc = -3;
    else
      rc = _BundleZip_ReadDirectory(zip, tail + (tailLength - (zip->fileSize - (uint64_t)end)));
  }
  WAllocator_Free(tail);
  if (rc != 0)
    BundleZip_Close(zip);
  return rc;
}

int32_t BundleZip_Find(const BundleZip* zip, const char* name, int32_t ignoreCase)
{
  if (zip == nullptr || name == nullptr)
    return -1;
  for (uint32_t i = 0; i < zip->count; i++)
  {
    const char* candidate = zip->entries[i].name;
    if (ignoreCase ? strcasecmp(candidate, name) == 0 : strcmp(candidate, name) == 0)
      return (int32_t)i;
  }
  return -1;
}

static int32_t _BundleZip_Inflate(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t size)
{
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  stream.zalloc = WAllocator_ZAlloc;
  stream.zfree = WAllocator_ZFree;
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
    return -7;
  stream.next_in = (Bytef*)input;
  stream.avail_in = inputLength;
  stream.next_out = output;
  // One spare byte: a stream that would write past the recorded size shows up as output left over.
  stream.avail_out = size + 1;
  int rc = inflate(&stream, Z_FINISH);
  uLong produced = stream.total_out;
  inflateEnd(&stream);
  if (rc == Z_MEM_ERROR)
    return -7;
  return rc == Z_STREAM_END && produced == size ? 0 : -5;
}

int32_t BundleZip_Extract(BundleZip* zip, uint32_t index, uint8_t** out, size_t* size)
{
  if (zip == nullptr || out == nullptr || size == nullptr || zip->file == nullptr || index >= zip->count)
    return -1;
  *out = nullptr;
  *size = 0;
  const BundleZipEntry* entry = &zip->entries[index];
  if (entry->isDirectory || (entry->flags & 0x0001) != 0 || (entry->method != 0 && entry->method != 8))
    return -2;
  if (entry->size > BundleZip_MemberMax || entry->compressedSize > BundleZip_MemberMax ||
      (entry->method == 0 && entry->compressedSize != entry->size))
    return entry->size > BundleZip_MemberMax || entry->compressedSize > BundleZip_MemberMax ? -3 : -5;
  uint8_t local[s_LocalSize];
  if (!_BundleZip_ReadAt(zip->file, entry->localOffset, local, sizeof local) ||
      _BundleZip_U32(local) != s_LocalSignature)
    return -4;
  uint64_t dataOffset =
    (uint64_t)entry->localOffset + s_LocalSize + _BundleZip_U16(local + 26) + _BundleZip_U16(local + 28);
  if (dataOffset + entry->compressedSize > zip->fileSize)
    return -4;

  // The terminator, and for a deflated member the spare byte that shows a stream running long.
  uint8_t* bytes = (uint8_t*)WAllocator_Alloc((size_t)entry->size + 2);
  if (bytes == nullptr)
    return -7;
  int32_t rc = 0;
  if (entry->method == 0)
  {
    if (entry->size > 0 && !_BundleZip_ReadAt(zip->file, dataOffset, bytes, entry->size))
      rc = -4;
  }
  else
  {
    uint8_t* packed = (uint8_t*)WAllocator_Alloc(entry->compressedSize > 0 ? entry->compressedSize : 1);
    if (packed == nullptr)
      rc = -7;
    else if (entry->compressedSize > 0 && !_BundleZip_ReadAt(zip->file, dataOffset, packed, entry->compressedSize))
      rc = -4;
    else
      rc = _BundleZip_Inflate(packed, entry->compressedSize, bytes, entry->size);
    WAllocator_Free(packed);
  }
  if (rc == 0 && ::crc32((uint32_t)0, (const void*)bytes, (size_t)entry->size) != entry->crc)
    rc = -6;
  if (rc != 0)
  {
    WAllocator_Free(bytes);
    return rc;
  }
  bytes[entry->size] = '\0';
  *out = bytes;
  *size = entry->size;
  return 0;
}
