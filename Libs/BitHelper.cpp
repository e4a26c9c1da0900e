#include "Libs/BitHelper.h"

#include <cstring>

uint8_t BitHelper_GetBit(uint32_t value, uint8_t bit)
{
  return (uint8_t)((value >> (bit % 32)) & 1u);
}

void BitHelper_SetBit(uint8_t* byte, uint8_t bit, uint8_t state)
{
  if (byte == nullptr || bit > 7)
    return;
  if (state == 1)
    *byte = (uint8_t)(*byte | (1u << bit));
  else
    *byte = (uint8_t)(*byte & ~(1u << bit));
}

uint8_t BitHelper_GetBit16(uint16_t value, uint8_t bit)
{
  return (uint8_t)((value >> (bit & 15)) & 1u);
}

void BitHelper_SetBit16(uint16_t* value, uint8_t bit, uint8_t state)
{
  if (value == nullptr || bit > 15)
    return;
  if (state == 1)
    *value = (uint16_t)(*value | (1u << bit));
  else
    *value = (uint16_t)(*value & ~(1u << bit));
}

int isLittleEndian(void)
{
  const uint16_t probe = 1;
  uint8_t first;
  memcpy(&first, &probe, 1);
  return first == 1 ? 1 : 0;
}

void BitHelper_printfBits(const uint8_t* bytes, size_t length)
{
  char text[256];
  size_t n = 0;
  for (size_t i = 0; i < length && n < sizeof text - 1; i++)
    for (int b = 0; b < 8 && n < sizeof text - 1; b++)
      text[n++] = ((bytes[i] >> b) & 1u) ? '1' : '0';
  text[n] = '\0';
  (void)text;
}
