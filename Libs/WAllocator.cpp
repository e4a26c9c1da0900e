#include "Libs/WAllocator.h"

#include <cstdlib>
#include <cstring>

#include <jansson.h>

static const size_t s_MinizMaxSize = 0xFFFFFF00u;

static uint32_t s_FailCountdown;
static uint8_t s_FailHappened;
static uint64_t s_CountSinceArmed;
static uint32_t s_RefusedCount;
static uint8_t s_BudgetOn;
static uint64_t s_BudgetLeft;

// Every allocation's result passes through here on its way out (a null for no bytes is no refusal).
static inline void* _WAllocator_Counted(void* block, size_t size)
{
  if (block == nullptr && size != 0)
    s_RefusedCount++;
  return block;
}

// What a block costs the system allocator beyond the bytes asked for, as a budget counts it.
static const uint64_t s_BlockOverhead = 16;

// True when this allocation is the one a test asked to fail, or would overrun the budget.
static inline bool _WAllocator_Refuse(size_t size)
{
  if (__builtin_expect(s_FailCountdown == 0 && !s_BudgetOn, 1))
    return false;
  if (s_BudgetOn)
  {
    uint64_t cost = (uint64_t)size + s_BlockOverhead;
    if (cost > s_BudgetLeft)
    {
      s_BudgetLeft = 0;
      s_RefusedCount++;
      return true;
    }
    s_BudgetLeft -= cost;
  }
  if (s_FailCountdown == 0)
    return false;
  s_CountSinceArmed++;
  if (--s_FailCountdown != 0)
    return false;
  s_FailHappened = 1;
  s_RefusedCount++;
  return true;
}

void WAllocator_FailNth(uint32_t n)
{
  s_FailCountdown = n;
  s_FailHappened = 0;
  s_CountSinceArmed = 0;
}

int32_t WAllocator_FailHappened(void)
{
  return s_FailHappened;
}

void WAllocator_SetBudget(uint64_t bytes)
{
  s_BudgetOn = bytes != 0;
  s_BudgetLeft = bytes;
}

uint32_t WAllocator_RefusedCount(void)
{
  return s_RefusedCount;
}

uint64_t WAllocator_CountSinceArmed(void)
{
  return s_CountSinceArmed;
}

void* WAllocator_Alloc(size_t size)
{
  if (_WAllocator_Refuse(size))
    return nullptr;
  return _WAllocator_Counted(malloc(size), size);
}

void* WAllocator_Calloc(size_t size)
{
  if (_WAllocator_Refuse(size))
    return nullptr;
  return _WAllocator_Counted(calloc(1, size), size);
}

void WAllocator_Free(void* block)
{
  free(block);
}

int32_t WAllocator_Realloc(void** block, uint32_t oldLength, uint32_t newSize)
{
  if (block == nullptr)
    return -1;
  if (oldLength >= newSize)
    return 0;
  void* grown = WAllocator_Alloc(newSize);
  if (grown == nullptr)
    return -1;
  if (*block != nullptr && oldLength > 0)
    memcpy(grown, *block, oldLength);
  WAllocator_Free(*block);
  *block = grown;
  return 0;
}

void* wAlloc(size_t size)
{
  if (_WAllocator_Refuse(size))
    return nullptr;
  return _WAllocator_Counted(malloc(size), size);
}

void* wRealloc(void* block, size_t size)
{
  if (_WAllocator_Refuse(size))
    return nullptr;
  return _WAllocator_Counted(realloc(block, size), size);
}

void* wCalloc(size_t count, size_t size)
{
  // An overflowing product is refused rather than served short.
  if (size != 0 && count > SIZE_MAX / size)
    return nullptr;
  return WAllocator_Calloc(count * size);
}

void wFree(void* block)
{
  free(block);
}

void* miniz_walloc(size_t size)
{
  if (size > s_MinizMaxSize)
    return nullptr;
  return WAllocator_Alloc(size == 0 ? 1 : size);
}

void miniz_wfree(void* block)
{
  if (block != nullptr)
    WAllocator_Free(block);
}

void* miniz_wrealloc(void* block, size_t oldSize, size_t newSize)
{
  if (oldSize > s_MinizMaxSize || newSize > s_MinizMaxSize)
    return nullptr;
  if (block == nullptr)
    return miniz_walloc(newSize);
  if (newSize == 0)
    newSize = 1;
  size_t keep = oldSize < newSize ? oldSize : newSize;
  void* result = block;
  if (WAllocator_Realloc(&result, (uint32_t)keep, (uint32_t)newSize) != 0)
    return nullptr;
  return result;
}

void* WAllocator_ZAlloc(void* opaque, unsigned items, unsigned size)
{
  (void)opaque;
  uint64_t total = (uint64_t)items * size;
  if (total > s_MinizMaxSize)
    return nullptr;
  return miniz_walloc((size_t)total);
}

void WAllocator_ZFree(void* opaque, void* block)
{
  (void)opaque;
  miniz_wfree(block);
}

void WAllocator_RouteJansson(void)
{
  json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
}
