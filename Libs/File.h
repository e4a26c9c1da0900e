// Files under the data root: opening by root-relative path, whole-file reads and writes, typed
// big-endian values, the MD5 of a file, a copy that never loses the old destination, an atomic
// replace for files that must survive a power cut, renaming, and a removal that keeps the
// authentication server's key file.
#pragma once

#include <cstdint>
#include <cstdio>

// Text form of the authentication server's device id (36 characters): files named by it are never
// removed. The auth client sets it from its settings; anything but 36 characters protects nothing.
void File_SetProtectedId(const char* idText);
const char* File_GetProtectedId(void);

// Opening and positions. Paths go through Folder_GetFullPath; one too long for it does not open.
int32_t File_Open(FILE** file, const char* path, const char* mode);
// Flushes and closes; 0, -1 when the flush or close failed (data may be lost), -2 for null.
int32_t File_Close(FILE* file);
int32_t File_SetPosition(FILE* file, int32_t offset);
// The size in bytes with the position left at 0; -1 when it cannot be taken.
int32_t File_GetSize(FILE* file);
// 1 when the path exists.
int32_t File_Exist(const char* path);

// Whole files and strings.
// The bytes read; at the end of the file with nothing read, errno becomes -7 (the end marker the
// HTTP upload tells from a failure).
int32_t File_Read(FILE* file, void* buffer, uint32_t count);
// From the start, the whole file or capacity bytes, whichever is less: the bytes read, 0 for an empty
// file, 1 for a null buffer, -1 when the size cannot be taken.
int32_t File_ReadAll(FILE* file, void* buffer, uint32_t capacity);
// The whole file in a new block with a zero byte behind it (free it with WAllocator_Free); null when
// it cannot be opened (logged), allocated or fully read.
char* File_ReadPathToString(const char* path);
char* File_LoadString(const char* path);
// The count, or -1 when a write wrote nothing.
int32_t File_WriteAll(FILE* file, const void* bytes, uint32_t count);
// 0; -1 cannot open; -2 not all written.
int32_t File_WriteStringToPath(const char* path, const char* text, uint8_t append);
// Writes the text with its terminator: that count, or -1.
int32_t File_WriteString(FILE* file, const char* text);
// Up to count bytes and a zero behind them (buffer holds count + 1): the count read, or -1.
int32_t File_ReadString(FILE* file, char* buffer, uint32_t count);
// Replaces the file as one step: writes "<path>.tmp", syncs it, renames it over path and syncs the
// folder, so after a power cut the file holds either the old or the new bytes. 0; -1 cannot create
// (also a path too long); -2 a write failed; -3 the sync failed; -4 the rename failed. On failure the
// old file is untouched and the ".tmp" removed.
int32_t File_WriteAllAtomic(const char* path, const void* bytes, uint32_t count);
// The same, the ".tmp" created with the given permission bits (before the umask); an existing ".tmp"
// keeps its own, so a caller that needs the mode removes any leftover first.
int32_t File_WriteAllAtomicMode(const char* path, const void* bytes, uint32_t count, uint32_t mode);
// Syncs the folder holding the file at path (as the system names it, not under the data root), so
// a rename in it survives a power cut. 0; -1 the folder cannot be opened or synced.
int32_t File_SyncFolderOf(const char* path);

// Typed values, big-endian: the byte count, or -1.
int32_t File_WriteUInt8(FILE* file, uint8_t value);
int32_t File_WriteUInt16(FILE* file, uint16_t value);
int32_t File_WriteUInt32(FILE* file, uint32_t value);
int32_t File_WriteUInt64(FILE* file, uint64_t value);
int32_t File_WriteInt8(FILE* file, int8_t value);
int32_t File_WriteInt16(FILE* file, int16_t value);
int32_t File_WriteInt32(FILE* file, int32_t value);
int32_t File_WriteInt64(FILE* file, int64_t value);
int32_t File_WriteFloat(FILE* file, float value);
int32_t File_WriteDouble(FILE* file, double value);
int32_t File_ReadUInt8(FILE* file, uint8_t* value);
int32_t File_ReadUInt16(FILE* file, uint16_t* value);
int32_t File_ReadUInt32(FILE* file, uint32_t* value);
int32_t File_ReadUInt64(FILE* file, uint64_t* value);
int32_t File_ReadInt8(FILE* file, int8_t* value);
int32_t File_ReadInt16(FILE* file, int16_t* value);
int32_t File_ReadInt32(FILE* file, int32_t* value);
int32_t File_ReadInt64(FILE* file, int64_t* value);
int32_t File_ReadFloat(FILE* file, float* value);
int32_t File_ReadDouble(FILE* file, double* value);

// Hashes.
// The MD5 of the whole file (an open file, else the path opened "rb"); an open file keeps its position.
// 0; -1 neither file nor path; -2 the path cannot be opened; -3 cannot rewind; -4 no memory; -5 a
// read error.
int32_t File_Hash(FILE* file, const char* path, uint8_t digest[16]);
// 0 when the file's MD5 equals the expectation (hex text when given, else the 16 bytes), another
// value when it differs; -1 hashing failed; -2 the hex text is not 16 bytes of hex.
int32_t File_Validate(FILE* file, const uint8_t expected[16], const char* expectedHex);

// Names.
// 0, or the failing rename's result (logged).
int32_t File_Rename(const char* oldPath, const char* newPath);
int32_t File_Move(const char* oldPath, const char* newPath);
// Copies source over destination. An existing destination is set aside as "<destination>.tmp" and
// comes back when the copy fails; after success the set-aside file is removed. 0; -1 source cannot
// be opened; -2 destination cannot be created, or an existing one cannot be set aside (it stays as it
// was); -3 a write failed; -4 a read failed.
int32_t File_Copy(const char* source, const char* destination);
// 0; -1 when the system refuses; 1 for the protected key file, which stays.
int32_t File_Remove(const char* path);
int32_t File_Executable(const char* path);
