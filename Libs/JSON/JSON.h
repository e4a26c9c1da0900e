// Reading configuration and messages by path: "timezone/TZ" names the member TZ of the member
// timezone. Every getter takes a default and an optional status, so callers read settings in one
// line and the missing ones fall back. The same getters serve jansson documents (configuration,
// session messages) and json-parser documents (schedules, the booking block); include the library
// header of the documents you read beside this one.
#pragma once

#include <cstdint>

// The two libraries' headers cannot share a translation unit, so this contract names their
// document types without including either.
struct json_t;
struct _json_value;
typedef struct _json_value json_value;

// The path is member names separated by "/" (a leading "/" is ignored); at every level the whole
// remaining path is tried as one member name first. The lookup copies its current segment into
// g_StringBuffer. Status: 0 found with a usable kind, -1 the path names nothing, -2 something of
// another kind is there; for -1 and -2 the default comes back. Texts handed out belong to the document.
json_t* JSON_getObject(const json_t* document, const char* path);
const char* JSON_getString(const json_t* document, const char* path, const char* defaultValue, int32_t* status);
// Integers give their low bits.
uint8_t JSON_getUInt8(const json_t* document, const char* path, uint8_t defaultValue, int32_t* status);
uint32_t JSON_getUInt32(const json_t* document, const char* path, uint32_t defaultValue, int32_t* status);
uint64_t JSON_getUInt64(const json_t* document, const char* path, uint64_t defaultValue, int32_t* status);
// Integer: low 32 bits; real: truncated toward zero; string: its leading decimal number (0 for none).
int32_t JSON_getInt(const json_t* document, const char* path, int32_t defaultValue, int32_t* status);
// Real; integer converted; string: its leading floating-point number (0 for none).
double JSON_getDouble(const json_t* document, const char* path, double defaultValue, int32_t* status);
// true 1, false 0; any other kind is the default with status -2.
uint8_t JSON_getBool(const json_t* document, const char* path, uint8_t defaultValue, int32_t* status);
json_t* JSON_getArray(const json_t* document, const char* path, json_t* defaultValue, int32_t* status);

// Deep merge of source into destination: members that are objects on both sides merge, every other
// source member replaces the destination's (sharing it). 0, or -1 when either is null or no object;
// -2 when memory ran out part-way.
int32_t JSON_update(json_t* source, json_t* destination);
// Logs the document with an indent of 1 at DBG under the tag "JSON".
void JSON_Printf(const json_t* document);

// The same path getters over json-parser documents.
json_value* JSON_getObject(const json_value* document, const char* path);
const char* JSON_getString(const json_value* document, const char* path, const char* defaultValue, int32_t* status);
uint8_t JSON_getUInt8(const json_value* document, const char* path, uint8_t defaultValue, int32_t* status);
uint32_t JSON_getUInt32(const json_value* document, const char* path, uint32_t defaultValue, int32_t* status);
uint64_t JSON_getUInt64(const json_value* document, const char* path, uint64_t defaultValue, int32_t* status);
int32_t JSON_getInt(const json_value* document, const char* path, int32_t defaultValue, int32_t* status);
double JSON_getDouble(const json_value* document, const char* path, double defaultValue, int32_t* status);
uint8_t JSON_getBool(const json_value* document, const char* path, uint8_t defaultValue, int32_t* status);
json_value* JSON_getArray(const json_value* document, const char* path, json_value* defaultValue, int32_t* status);
