// ComID: the structured identity of the controller (product prefix, index, type, value type, three
// flags, gateway hardware address). The core builds it at start; it travels as 16 packed bytes (in
// buffers, or as a UUID ComValue) and as the UUID-shaped text that is the device id in "config.json".
#pragma once

#include <cstdint>

struct ComValue;
struct uuid;

constexpr uint32_t ComID_PackedSize = 16;
constexpr uint32_t ComID_TypeCount = 10;

struct ComID
{
  uint8_t prefix[4];
  uint16_t index;
  int32_t type;      // 0 to 9
  int32_t valueType; // a ComValue_Type, 0 whenever type is 0
  uint8_t reserved;
  uint8_t flag0 : 1;
  uint8_t flag1 : 1;
  uint8_t flag2 : 1;
  uint8_t reservedFlags : 5;
  uint8_t hardwareAddress[6];
};

// Text results live here until the next ComID_ToString or ComID_ToShortString.
extern char g_ComID_StringBuffer[37];

void ComID_Clear(ComID* id);
void ComID_Set(ComID* target, const ComID* source);
void ComID_Copy(const ComID* source, ComID* target);
void ComID_Pack(const ComID* id, uint8_t out[ComID_PackedSize]);
// 1 when the bytes are a valid packed identity; 0 at the first failed check (fields before it stay filled).
int32_t ComID_Unpack(const uint8_t bytes[ComID_PackedSize], ComID* id);
// 1 for exactly 36 characters of the dashed hex form (either case) that unpack; else 0.
int32_t ComID_Parse(const char* text, ComID* id);
const char* ComID_ToString(const ComID* id);
// Prefix and hardware address only: "pppppppp-hhhhhhhhhhhh".
const char* ComID_ToShortString(const ComID* id);
void ComID_ToUUID(const ComID* id, uuid* record);
// The packed bytes as a UUID value: ComValue_Parse's result (42 on success).
int32_t ComID_ToComValue(const ComID* id, ComValue* out);
// 0; -1 missing argument; -2 not a UUID value; -3 its bytes do not unpack.
int32_t ComID_FromComValue(ComID* id, const ComValue* value);
// 1 when EQUAL (same packed bytes), 0 when different: the opposite sense of ComValue_Compare.
int32_t ComID_Compare(const ComID* a, const ComID* b);
// Debug dump at DBG under the tag "ComID".
void ComID_Printf(const char* label, const ComID* id);
