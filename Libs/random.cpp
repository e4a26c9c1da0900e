#include "Libs/random.h"

#include "Libs/SystemTime.h"
#include "Libs/uuid.h"

#include <cstdlib>
#include <cstring>

#if defined(VORO_ARC4RANDOM_FROM_LIBBSD)
#include <bsd/stdlib.h>
#endif

static uint8_t s_Random_Seeded = 0;

// Seeded from the system's random source: a clock-based seed is the same on every controller
// that boots alike, and they would all retry in step.
static void _Random_EnsureSeeded(void)
{
  if (s_Random_Seeded)
    return;
  unsigned int seed = 0;
  arc4random_buf(&seed, sizeof(seed));
  srand(seed);
  s_Random_Seeded = 1;
}

// A draw in [0, 2^31).
static uint32_t _Random_Draw(void)
{
  _Random_EnsureSeeded();
  return (uint32_t)rand() & 0x7fffffff;
}

static int32_t _Random_Between(int32_t minimum, int32_t maximum)
{
  int32_t range = maximum - minimum;
  if (range == 0 || range == -1)
    return minimum;
  return minimum + (int32_t)(_Random_Draw() % (uint32_t)(range < 0 ? -range : range));
}

uint8_t getRandomUInt8(uint8_t minimum, uint8_t maximum)
{
  return (uint8_t)_Random_Between(minimum, maximum);
}

uint16_t getRandomUInt16(uint16_t minimum, uint16_t maximum)
{
  return (uint16_t)_Random_Between(minimum, maximum);
}

float getRandomFloat(float minimum, float maximum)
{
  if (minimum == maximum)
    return minimum;
  if (maximum < minimum)
    return 0.0f;
  float value = minimum + (float)((double)_Random_Draw() / 2147483648.0 * (double)(maximum - minimum));
  // Rounding to binary32 can land on the bound itself.
  return value < maximum ? value : minimum;
}

// The clock's low half, not its high half: the high half stays 0 for the first 49 days of uptime.
// Nor are the bytes multiplied with each other afterwards: one zero clock byte would zero its
// partner, and from there the whole identifier.
void GenerateUniqueID(uint8_t out[8])
{
  uint32_t ms = (uint32_t)SystemMonotonicMS();
  uint16_t first = getRandomUInt16(0, 0xFFFF);
  uint16_t second = getRandomUInt16(0, 0xFFFF);
  out[0] = (uint8_t)(ms >> 24);
  out[1] = (uint8_t)(ms >> 16);
  out[2] = (uint8_t)(ms >> 8);
  out[3] = (uint8_t)ms;
  out[4] = (uint8_t)(first >> 8);
  out[5] = (uint8_t)first;
  out[6] = (uint8_t)(second >> 8);
  out[7] = (uint8_t)second;
}

void generateRandom(uint8_t* out, size_t count)
{
  while (count > 0)
  {
    uuid value;
    uuid_Generate(&value);
    size_t take = count < 15 ? count : 15;
    memcpy(out, value.data, take);
    out += take;
    count -= take;
  }
}

int32_t Random_Buffer(uint8_t* out, size_t count)
{
  for (size_t i = 0; i < count; i++)
    out[i] = (uint8_t)_Random_Draw();
  return 0;
}
