// The one allocator of the controller's modules: thin wrappers of the system allocator that every
// module allocates and frees through, plus the hooks through which the JSON and compression
// libraries take their memory. The only state is the tests' failure countdown, off unless armed.
#pragma once

#include <cstddef>
#include <cstdint>

void* WAllocator_Alloc(size_t size);
void* WAllocator_Calloc(size_t size);
void WAllocator_Free(void* block);
// Grows only: 0 with nothing changed when oldLength >= newSize; 0 after moving the block to a
// larger one (the first oldLength bytes kept); -1 when no memory, the old block untouched.
int32_t WAllocator_Realloc(void** block, uint32_t oldLength, uint32_t newSize);

// System-allocator shaped wrappers; nothing in the controller calls them.
void* wAlloc(size_t size);
void* wRealloc(void* block, size_t size);
void* wCalloc(size_t count, size_t size);
void wFree(void* block);

// Hooks for the compression library. Sizes above 0xFFFFFF00 are refused with null.
void* miniz_walloc(size_t size);
void miniz_wfree(void* block);
void* miniz_wrealloc(void* block, size_t oldSize, size_t newSize);

// zlib's allocation callbacks (opaque, items, size) routed through the hooks above.
void* WAllocator_ZAlloc(void* opaque, unsigned items, unsigned size);
void WAllocator_ZFree(void* opaque, void* block);

// Routes jansson's allocations through WAllocator_Alloc and WAllocator_Free.
void WAllocator_RouteJansson(void);

// Allocations refused so far through the functions above (the system had no memory, or a test's
// failure below). A caller compares it around a step to tell a failure for want of memory, which
// may pass, from bad input: jansson, for one, drops a character it cannot store and parses on.
uint32_t WAllocator_RefusedCount(void);

// From now on the allocations above are refused once they add up to more than bytes (each block
// counted with the allocator's overhead, frees not subtracted); 0 lifts the ceiling. For the parse of
// a peer's text, whose tree can cost many times the text: set around that one step only.
void WAllocator_SetBudget(uint64_t bytes);

// Tests only: the Nth allocation from now (1 = the next) through any of the functions above fails
// with null, once; 0 disarms. Off by default, when it costs one test of a counter per allocation.
void WAllocator_FailNth(uint32_t n);
// 1 once the armed failure has happened (the countdown reached the allocation), else 0.
int32_t WAllocator_FailHappened(void);
// Allocations served or refused since the last WAllocator_FailNth.
uint64_t WAllocator_CountSinceArmed(void);
