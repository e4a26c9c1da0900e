// Standard base64 (RFC 4648 alphabet, "=" padding) with bounded output, for keys and signatures in
// messages, and the URL escape the enrolment link uses. Decoding stops at the first character
// outside the alphabet and never writes past the capacity it is given.
#pragma once

#include <cstddef>
#include <cstdint>

extern const char global_base64_chars[];

// Encoded length without terminator (4 for 1 to 3 bytes).
size_t base64_length(size_t count);

// The text's length; -1 with nothing written when capacity > 0 and the text and its terminator do
// not fit; -2 when the text would be longer than 2^31 - 1. Capacity <= 0: no check.
int32_t base64_encode_s(const uint8_t* bytes, size_t count, char* out, int32_t capacity);
int32_t base64_encode_w(const uint8_t* bytes, size_t count, char* out);
// The bytes written; -1 when capacity > 0 and the bytes do not fit (nothing beyond it is written).
int32_t base64_decode_s(const char* text, size_t length, uint8_t* out, int32_t capacity);
int32_t base64_decode_w(const char* text, size_t length, uint8_t* out);

int32_t base64_is_base64(char c);
// The character's position in the alphabet; 0 when it is not in it.
int32_t base64_findChar(char c);

// "+" -> "-", "/" -> ".", "=" -> "_"; out may be text. Returns out.
char* base64_escape_url(char* out, const char* text);
char* base64_unescape_url(char* out, const char* text);
