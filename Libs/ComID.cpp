#include "Libs/ComID.h"

#include "Libs/ComValue.h"
#include "Libs/hex.h"
#include "Libs/VLog/VLog.h"
#include "Libs/memory.h"
#include "Libs/uuid.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "ComID";

char g_ComID_StringBuffer[37];

static const char s_ComID_HexDigits[] = "0123456789abcdef";

void ComID_Clear(ComID* id)
{
  if (id != nullptr)
    memset(id, 0, sizeof *id);
}

void ComID_Set(ComID* target, const ComID* source)
{
  if (target != nullptr && source != nullptr)
    *target = *source;
}

void ComID_Copy(const ComID* source, ComID* target)
{
  ComID_Set(target, source);
}

void ComID_Pack(const ComID* id, uint8_t out[ComID_PackedSize])
{
  if (id == nullptr || out == nullptr)
    return;
  memcpy(out, id->prefix, 4);
  Memory_UInt16ToBuffer(&id->index, out + 4);
  out[6] = (uint8_t)id->type;
  out[7] = (uint8_t)id->valueType;
  out[8] = 0;
  out[9] = (uint8_t)(id->flag0 | id->flag1 << 1 | id->flag2 << 2);
  memcpy(out + 10, id->hardwareAddress, 6);
}

int32_t ComID_Unpack(const uint8_t bytes[ComID_PackedSize], ComID* id)
{
  if (bytes == nullptr || id == nullptr)
    return 0;
  memcpy(id->prefix, bytes, 4);
  Memory_ParseUInt16(bytes + 4, &id->index);
  if (bytes[6] >= ComID_TypeCount)
    return 0;
  id->type = bytes[6];
  if (bytes[7] >= ComValue_Type_Count || (bytes[7] != 0 && bytes[6] == 0))
    return 0;
  id->valueType = bytes[7];
  if (bytes[8] != 0)
    return 0;
  id->flag0 = bytes[9] & 1;
  id->flag1 = (bytes[9] >> 1) & 1;
  id->flag2 = (bytes[9] >> 2) & 1;
  if (bytes[9] >= 8)
    return 0;
  memcpy(id->hardwareAddress, bytes + 10, 6);
  return 1;
}

int32_t ComID_Parse(const char* text, ComID* id)
{
  if (text == nullptr || id == nullptr || strnlen(text, 37) != 36)
    return 0;
  // Strict digits and dashes: a field scanner would also take blanks and signs inside a field.
  uint8_t bytes[ComID_PackedSize];
  uint32_t position = 0;
  for (uint32_t i = 0; i < ComID_PackedSize; i++)
  {
    if (i == 4 || i == 6 || i == 8 || i == 10)
    {
      if (text[position] != '-')
        return 0;
      position++;
    }
    int high = hex_DigitValue(text[position]);
    int low = hex_DigitValue(text[position + 1]);
    if (high < 0 || low < 0)
      return 0;
    bytes[i] = (uint8_t)(high << 4 | low);
    position += 2;
  }
  return ComID_Unpack(bytes, id);
}

static uint32_t _ComID_Hex(const uint8_t* bytes, uint32_t count, char* out)
{
  for (uint32_t i = 0; i < count; i++)
  {
    out[2 * i] = s_ComID_HexDigits[bytes[i] >> 4];
    out[2 * i + 1] = s_ComID_HexDigits[bytes[i] & 0x0F];
  }
  return 2 * count;
}

const char* ComID_ToString(const ComID* id)
{
  if (id == nullptr)
  {
    g_ComID_StringBuffer[0] = '\0';
    return g_ComID_StringBuffer;
  }
  uint8_t packed[ComID_PackedSize];
  ComID_Pack(id, packed);
  uuid_ToString(packed, g_ComID_StringBuffer);
  return g_ComID_StringBuffer;
}

const char* ComID_ToShortString(const ComID* id)
{
  char* out = g_ComID_StringBuffer;
  if (id == nullptr)
  {
    out[0] = '\0';
    return out;
  }
  uint32_t length = _ComID_Hex(id->prefix, 4, out);
  out[length++] = '-';
  length += _ComID_Hex(id->hardwareAddress, 6, out + length);
  out[length] = '\0';
  return out;
}

void ComID_ToUUID(const ComID* id, uuid* record)
{
  if (id == nullptr || record == nullptr)
    return;
  uint8_t packed[ComID_PackedSize];
  ComID_Pack(id, packed);
  uuid_Set(record, packed);
}

int32_t ComID_ToComValue(const ComID* id, ComValue* out)
{
  if (id == nullptr)
    return -1;
  char text[48];
  snprintf(text, sizeof text, "UUID(%s)", ComID_ToString(id));
  return ComValue_Parse(text, out);
}

int32_t ComID_FromComValue(ComID* id, const ComValue* value)
{
  if (id == nullptr || value == nullptr)
    return -1;
  if (value->type != ComValue_Type_UUID)
    return -2;
  if (!ComID_Unpack(value->value.bytes, id))
    return -3;
  return 0;
}

int32_t ComID_Compare(const ComID* a, const ComID* b)
{
  if (a == nullptr || b == nullptr)
    return a == b ? 1 : 0;
  uint8_t packedA[ComID_PackedSize];
  uint8_t packedB[ComID_PackedSize];
  ComID_Pack(a, packedA);
  ComID_Pack(b, packedB);
  return memcmp(packedA, packedB, ComID_PackedSize) == 0 ? 1 : 0;
}

void ComID_Printf(const char* label, const ComID* id)
{
  if (!VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
    return;
  VLOG_DBG(s_Tag, "-----------ComID(%s)-----------", label ? label : "");
  if (id == nullptr)
    VLOG_DBG(s_Tag, "NULL");
  else
  {
    VLOG_DBG(s_Tag, "Full: %s", ComID_ToString(id));
    VLOG_DBG(s_Tag, "Short: %s", ComID_ToShortString(id));
    VLOG_DBG(s_Tag, "Index: %u", (unsigned)id->index);
    VLOG_DBG(s_Tag, "Type: %u", (unsigned)id->type);
    VLOG_DBG(s_Tag, "ValueType: %u", (unsigned)id->valueType);
  }
  VLOG_DBG(s_Tag, "-------------------------------");
}
