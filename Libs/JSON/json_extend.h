// By-name readers with return codes over json-parser documents, which the schedules and the booking
// block parse. Unlike the jansson readers they also convert numbers written as strings.
#pragma once

#include <json-parser/json.h>

#include <cstdint>

// Codes of every getter: 0 success; -3 the node is null; -1 the node is no object; -2 no member has
// that name (exact compare, the first in document order wins); -3 the member's kind is not usable;
// -4 a string that is not all one number. Nothing is written on failure unless noted.
// The member itself, whatever its kind; out is cleared first.
int32_t json_extend_getNodeByName(json_value* node, const char* name, json_value** out);
// Integer: low 32 bits; double: truncated toward zero; string: decimal, the whole text.
int32_t json_extend_getIntValueByName(json_value* node, const char* name, int32_t* out);
// As the Int getter; strings are unsigned decimals.
int32_t json_extend_getUIntValueByName(json_value* node, const char* name, uint32_t* out);
// Integer: 64 bits; double: truncated; string: an unsigned 32-bit decimal, the whole text.
int32_t json_extend_getUInt64ValueByName(json_value* node, const char* name, uint64_t* out);
int32_t json_extend_getDblValueByName(json_value* node, const char* name, double* out);
int32_t json_extend_getFloatValueByName(json_value* node, const char* name, float* out);
int32_t json_extend_getLngValueByName(json_value* node, const char* name, int32_t* out);
int32_t json_extend_getULngValueByName(json_value* node, const char* name, uint32_t* out);
// Integer or double above 0 give 1; a boolean 1 when its value is 1; strings "True"/"true" 1 and
// "False"/"false" 0, any other text -4.
int32_t json_extend_getBoolValueByName(json_value* node, const char* name, uint8_t* out);
// The document's text; out is cleared first.
int32_t json_extend_getStringValueByName(json_value* node, const char* name, const char** out);
int32_t json_extend_getArrayByName(json_value* node, const char* name, json_value** out);

// List forms: ask the non-null nodes in order until one answers 0; the last answer, -1 for none asked.
int32_t json_extend_getNodeByName_(json_value* const* nodes, uint32_t count, const char* name, json_value** out);
int32_t json_extend_getIntValueByName_(json_value* const* nodes, uint32_t count, const char* name, int32_t* out);
int32_t json_extend_getUIntValueByName_(json_value* const* nodes, uint32_t count, const char* name, uint32_t* out);
int32_t json_extend_getDblValueByName_(json_value* const* nodes, uint32_t count, const char* name, double* out);
int32_t json_extend_getFloatValueByName_(json_value* const* nodes, uint32_t count, const char* name, float* out);
int32_t json_extend_getLngValueByName_(json_value* const* nodes, uint32_t count, const char* name, int32_t* out);
int32_t json_extend_getULngValueByName_(json_value* const* nodes, uint32_t count, const char* name, uint32_t* out);
int32_t json_extend_getBoolValueByName_(json_value* const* nodes, uint32_t count, const char* name, uint8_t* out);
int32_t json_extend_getStringValueByName_(json_value* const* nodes, uint32_t count, const char* name, const char** out);
int32_t json_extend_getArrayByName_(json_value* const* nodes, uint32_t count, const char* name, json_value** out);
