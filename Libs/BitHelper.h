// Single-bit helpers for flag bytes and 16-bit register words. Bit 0 is the least significant bit.
#pragma once

#include <cstddef>
#include <cstdint>

// Bit n (taken modulo 32) of value: 0 or 1.
uint8_t BitHelper_GetBit(uint32_t value, uint8_t bit);
// Sets the bit when state is exactly 1, clears it for any other state; bit > 7 changes nothing.
void BitHelper_SetBit(uint8_t* byte, uint8_t bit, uint8_t state);
uint8_t BitHelper_GetBit16(uint16_t value, uint8_t bit);
void BitHelper_SetBit16(uint16_t* value, uint8_t bit, uint8_t state);
int isLittleEndian(void);
// Forms the bit text of the bytes and outputs nothing; kept for callers that used it while debugging.
void BitHelper_printfBits(const uint8_t* bytes, size_t length);
