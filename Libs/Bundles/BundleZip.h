// BundleZip: the read side of the ZIP archives that app bundles arrive in. The bundle module opens a
// bundle file, looks its members up by name and extracts them into memory; nothing else in the
// controller reads archives. Only what bundle tools write is taken: stored or deflated members, no
// encryption, no multi-disk or ZIP64 archives, and every member held to a size that a bundle can
// reasonably carry, so a crafted archive cannot make the controller inflate without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum
{
  // A member inflates to at most this many bytes; a bundle file itself is at most 10 MiB.
  BundleZip_MemberMax = 16 * 1024 * 1024,
  BundleZip_NameMax = 1024,
};

struct BundleZipEntry
{
  char* name;              // owned, as stored in the archive
  uint32_t crc;            // CRC-32 of the member's bytes
  uint32_t compressedSize;
  uint32_t size;           // uncompressed
  uint32_t localOffset;    // of the member's local header
  uint16_t method;         // 0 stored, 8 deflated
  uint16_t flags;
  uint8_t isDirectory;
};

struct BundleZip
{
  FILE* file;
  uint64_t fileSize;
  BundleZipEntry* entries; // owned, count of them, in archive order
  uint32_t count;
};

// Opening. 0; -1 a null argument; -2 the file cannot be opened; -3 no end-of-archive record (not a
// ZIP archive, or a multi-disk or ZIP64 one); -4 the central directory does not fit the file or an
// entry is malformed; -5 no memory. On failure the record holds nothing.
int32_t BundleZip_Open(BundleZip* zip, const char* path);
void BundleZip_Close(BundleZip* zip);

// The index of the first entry whose name equals the text (ASCII case ignored when asked), or -1.
int32_t BundleZip_Find(const BundleZip* zip, const char* name, int32_t ignoreCase);

// The member's bytes in a new block from WAllocator_Alloc (one byte more than the size, which is
// zero, so a text member can be read as a C string); the caller frees it. 0; -1 no such entry or a
// null argument; -2 a directory, an encrypted member or a method other than stored or deflated;
// -3 the member is larger than BundleZip_MemberMax; -4 its local header or data cannot be read;
// -5 the deflate stream is corrupt or does not give exactly the recorded size; -6 the CRC differs;
// -7 no memory.
int32_t BundleZip_Extract(BundleZip* zip, uint32_t index, uint8_t** out, size_t* size);
