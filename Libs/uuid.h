// The 16-byte identifier of devices, sessions, services, points, series and keys. A uuid always
// carries its 36-character text form next to its data: every operation that changes the data
// renders the text again, so callers may log or send uuid.text at any time.
#pragma once

#include <cstddef>
#include <cstdint>

struct uuid
{
  uint8_t data[16];
  char text[37]; // lower-case 8-4-4-4-12 form of data
};

// A random (version 4) value from the system's UUID library.
void uuid_Generate(uuid* value);
// The MD5 of the text's bytes taken as the data, no version or variant bits: the same name always
// gives the same value.
void uuid_GenerateHash(uuid* value, const char* text);

// 0 when the text starts with a 36-character uuid, else 1.
int32_t uuid_Parse(uuid* value, const char* text);
// 1 when uuid_Parse succeeds, else 0.
int32_t uuid_tryParse(uuid* value, const char* text);
// The characters consumed (36 for the standard form); -1 too short, -2 no dash where one belongs,
// -3 not hex (the bytes read so far stay in the data, the text is not rendered).
int32_t uuid_ParseL(uuid* value, const char* text);
int32_t uuid_Parse_(uuid* value, const char* text, size_t length);
// 1 when the text is exactly the dashed form of 16 hex bytes, else 0.
int32_t uuid_Validate(const char* text);
// 1 when count is 16 and some byte is not zero.
int32_t uuid_ValidateData(const uint8_t* bytes, size_t count);

void uuid_Set(uuid* value, const uint8_t bytes[16]);
void uuid_Copy(uuid* value, const uuid* other);
// Copies at most 16 bytes; the rest of the data stays.
void uuid_SetData(uuid* value, const uint8_t* bytes, size_t count);
void uuid_Clear(uuid* value);
void uuid_Export(uint8_t out[16], const uuid* value);
uint8_t* uuid_GetData(uuid* value);
int32_t uuid_IsEmpty(const uuid* value);
// Byte order of the data: 0 equal, the sign orders the values.
int32_t uuid_Compare(const uuid* a, const uuid* b);
void uuid_Update(uuid* value);

// Dashed lower-case form into 37 characters; 0.
int32_t uuid_ToString(const uint8_t bytes[16], char* out);
// 32 lower-case hex digits into 33 characters; 0.
int32_t uuid_ToStringEx(const uint8_t bytes[16], char* out);
