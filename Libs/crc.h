// The checksums of the controller's frames and records: the reflected CRC-16 of the link framing
// (start value 0xFFFF, CRC-16/X-25), of the key records (0xAFAF public, 0xFAFA private) and of the
// I/O board's memory blocks (1337), and CRC-32 over message headers and point data.
#pragma once

#include <cstddef>
#include <cstdint>

// Reflected CRC-16, polynomial 0x8408.
extern const uint32_t crc16_table[256];
// Reflected CRC-32, polynomial 0xEDB88320.
extern const uint32_t crc32_table[256];

// The complement of the register ANDed with the start value: only the start value's bits survive,
// which the stored formats rely on.
uint16_t crc16(uint16_t start, const void* bytes, size_t count);
// Polynomial 0x1021, not reflected, no final complement: CRC-16/XMODEM from 0, CRC-16/IBM-3740 from 0xFFFF.
uint16_t crc16_no_table(uint16_t start, const void* bytes, size_t count);
// Begin with 0; pass a result back in to continue over further bytes.
uint32_t crc32(uint32_t previous, const void* bytes, size_t count);
