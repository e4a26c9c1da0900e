// By-name readers over jansson documents with return codes, for message handlers that must tell a
// missing member from a wrong one, plus the small parse, release and merge wrappers the modules use
// on configuration and session messages.
#pragma once

#include <jansson.h>

#include <cstdint>

// The shared empty text jansson_readString hands out for a missing member.
extern const char g_jansson_EmptyString[1];

// With a name the getter reads the node's member of that name (-2 when the node is no object or has
// no such member); without a name it reads the node itself (-3 for a null node). Then 0, or -3 for a
// member of an unusable kind. Nothing is written on failure.
int32_t jansson_extend_getNodeByName(json_t* node, const char* name, json_t** out);
// Integer: low 32 bits; real: truncated toward zero.
int32_t jansson_extend_getIntValueByName(json_t* node, const char* name, int32_t* out);
int32_t jansson_extend_getUIntValueByName(json_t* node, const char* name, uint32_t* out);
int32_t jansson_extend_getUInt64ValueByName(json_t* node, const char* name, uint64_t* out);
// Real; integer converted; a string converted as a whole (-4 when it is not all one number).
int32_t jansson_extend_getDblValueByName(json_t* node, const char* name, double* out);
// Integer converted, real rounded; strings are a wrong kind.
int32_t jansson_extend_getFloatValueByName(json_t* node, const char* name, float* out);
int32_t jansson_extend_getLngValueByName(json_t* node, const char* name, int32_t* out);
int32_t jansson_extend_getULngValueByName(json_t* node, const char* name, uint32_t* out);
// Integer or real above 0 give 1, true 1, false 0.
int32_t jansson_extend_getBoolValueByName(json_t* node, const char* name, uint8_t* out);
// -1 for a wrong kind and for a null node without a name.
int32_t jansson_extend_getStringValueByName(json_t* node, const char* name, const char** out);
// 0 for any kind, but only an array is written out: callers set out to null first and test it.
int32_t jansson_extend_getArrayByName(json_t* node, const char* name, json_t** out);

// List forms: ask the non-null nodes in order until one answers 0; the last answer, -1 for none asked.
int32_t jansson_extend_getNodeByName_(json_t* const* nodes, uint32_t count, const char* name, json_t** out);
int32_t jansson_extend_getIntValueByName_(json_t* const* nodes, uint32_t count, const char* name, int32_t* out);
int32_t jansson_extend_getUIntValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint32_t* out);
int32_t jansson_extend_getUInt64ValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint64_t* out);
int32_t jansson_extend_getDblValueByName_(json_t* const* nodes, uint32_t count, const char* name, double* out);
int32_t jansson_extend_getFloatValueByName_(json_t* const* nodes, uint32_t count, const char* name, float* out);
int32_t jansson_extend_getLngValueByName_(json_t* const* nodes, uint32_t count, const char* name, int32_t* out);
int32_t jansson_extend_getULngValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint32_t* out);
int32_t jansson_extend_getBoolValueByName_(json_t* const* nodes, uint32_t count, const char* name, uint8_t* out);
int32_t jansson_extend_getStringValueByName_(json_t* const* nodes, uint32_t count, const char* name, const char** out);
int32_t jansson_extend_getArrayByName_(json_t* const* nodes, uint32_t count, const char* name, json_t** out);

// The merge of JSON_update.
int32_t jansson_update(json_t* source, json_t* destination);
// Segments separated by "."; in an array a segment is a decimal index within it. Null when anything
// on the way is missing; an empty path gives the node.
json_t* jansson_getPath(json_t* node, const char* path);
// 0 when the member exists with that kind, -2 when it has another, -1 when it is missing.
int32_t jansson_extend_check(json_t* object, const char* name, json_type kind);
// The parsed document (a new reference), or null; malformed text is logged at DBG.
json_t* jansson_parse(const char* text);
// json_load_file and json_loadb, but null (error text "out of memory") when an allocation failed
// during the parse: jansson drops a character it cannot store and parses on, so what it gives then
// may differ from the text.
json_t* jansson_loadFile(const char* path, size_t flags, json_error_t* error);
json_t* jansson_loadb(const char* buffer, size_t length, size_t flags, json_error_t* error);
// What the parse of one web peer's reply may allocate: a few hundred KiB of real reply build a tree
// well within it, and no reply raises the controller's memory by much more.
inline constexpr uint64_t JANSSON_REPLY_BUDGET = 2u * 1024u * 1024u;
// As jansson_loadb for a reply from a web peer: the parse may allocate at most budget bytes, so a
// reply of many tiny members cannot build a tree of many MiB; beyond it, null ("out of memory").
json_t* jansson_loadbBudget(const char* buffer, size_t length, size_t flags, json_error_t* error, uint64_t budget);
// json_dumps, but null when an allocation failed during the dump: jansson leaves out an object key
// it cannot store and dumps on, so the text would not parse. Freed as json_dumps' text is.
char* jansson_dumps(const json_t* json, size_t flags);
// Releases one reference; null is fine.
void jansson_free(json_t* value);
// The member's text, or g_jansson_EmptyString when it is missing or no string.
const char* jansson_readString(json_t* node, const char* name);
// The member's text, or null.
const char* js_getString(json_t* node, const char* name);
// Serialises the document and discards the text.
void jansson_printf(json_t* document);

// The path getters without a status.
const char* jansson_loadString(json_t* document, const char* path, const char* defaultValue);
int32_t jansson_loadInt(json_t* document, const char* path, int32_t defaultValue);
uint32_t jansson_loadUInt(json_t* document, const char* path, uint32_t defaultValue);
json_t* jansson_loadArray(json_t* document, const char* path, json_t* defaultValue);
uint8_t jansson_loadBool(json_t* document, const char* path, uint8_t defaultValue);
// The default also when the path names nothing.
json_t* jansson_loadObject(json_t* document, const char* path, json_t* defaultValue);
float jansson_loadFloat(json_t* document, const char* path, float defaultValue);
