// Small helpers for zero-terminated strings used all over the controller: owned copies through the
// controller's allocator, ASCII case-insensitive comparison (the bounded one also knowing Å, Ä, Ö),
// suffix tests, in-place splitting and trimming.
#pragma once

#include <cstdint>

struct LinkedList;

// A copy from WAllocator_Alloc; null when no memory (or for null).
char* strdup_(const char* string);
// Replaces *owned with a fresh copy of string, freeing the old one; nothing when either is null or
// no memory.
void strset(char** owned, const char* string);
void strToLower(char* string);
// Difference of the last compared pair of ASCII-lower-cased bytes, as unsigned bytes.
int32_t strcmpi(const char* a, const char* b);
// At most count bytes; Ä, Å, Ö (UTF-8) compare equal to ä, å, ö. 0 when count <= 0.
int32_t strncmpi(const char* a, const char* b, int32_t count);
// 1 when a ends with b (always for an empty b), else 0.
int32_t strEndsWith(const char* a, const char* b);
// Cuts string in place at each separator and appends every piece's start to list; the piece count.
int32_t strspl(char* string, const char* separator, LinkedList* list);
// Removes repeated patterns at both ends (at the start only while text follows), moves the rest to
// the front and terminates; the new length.
int32_t strtrim(char* string, const char* pattern);
// Removes every occurrence, moving the kept bytes to the front; their number. Writes no terminator.
int32_t strtrim_all(char* string, const char* pattern);
