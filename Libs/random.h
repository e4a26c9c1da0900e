// Small random values for spreading retries and delays across controllers, and quick random fill.
// The generator is seeded once, before its first draw, from the system's random source, so no two
// controllers draw the same sequence. These values are not secret and not unpredictable enough for
// security: session tokens, keys, IVs, salts and nonces never come from here.
#pragma once

#include <cstddef>
#include <cstdint>

// minimum + a draw modulo (maximum - minimum): the maximum is never reached. minimum when the
// two are equal.
uint8_t getRandomUInt8(uint8_t minimum, uint8_t maximum);
uint16_t getRandomUInt16(uint16_t minimum, uint16_t maximum);
// A value in [minimum, maximum); minimum when equal, 0 when maximum < minimum.
float getRandomFloat(float minimum, float maximum);
// 8 bytes: the low 32 bits of the monotonic milliseconds and two 16-bit draws, big-endian.
void GenerateUniqueID(uint8_t out[8]);
// Fills out from successive random UUIDs (15 bytes of each).
void generateRandom(uint8_t* out, size_t count);
// One draw's low byte per byte; 0.
int32_t Random_Buffer(uint8_t* out, size_t count);
