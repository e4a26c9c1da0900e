// Hex text to bytes and back, and hex dumps of bytes to the log under the tag "hex". Also home of
// the shared 4096-byte text buffer that the text forms of several modules return their results in.
#pragma once

#include <cstddef>
#include <cstdint>

// Shared scratch text: a result in it is valid until its next user; callers copy what they keep.
extern char g_StringBuffer[4096];

// Lower-case hex in g_StringBuffer; null when count is 2048 or more.
// The value 0 to 15 of one hex digit (either case); -1 for any other character.
int hex_DigitValue(char c);
char* hex_toString(const void* bytes, size_t count);
// Two-digit pairs, ":" skipped, until the terminator, length (rounded down to even; below 2 means
// no limit) or capacity is reached: the bytes written, -1 at a pair that is not hex.
int32_t hex_parse(const char* text, int32_t length, uint8_t* out, int32_t capacity);
// As hex_parse, also skipping "-" (a uuid's text reads as its 16 bytes).
int32_t hex_parse_ex(const char* text, int32_t length, uint8_t* out, int32_t capacity);
// As hex_parse without a length limit; on success the characters consumed go to consumed (may be null).
int32_t hex_parse_string(const char* text, uint8_t* out, int32_t capacity, int32_t* consumed);

// Debug dumps at DBG: "aa:bb:cc"; "label(count): aa:bb"; "aabbcc". Long dumps end with "...".
void hex_printf(const void* bytes, size_t count);
void hex_printf2(const char* label, const void* bytes, size_t count);
void hex_printf_ex(const void* bytes, size_t count);
