// The value codecs run for every message and every point update. Each figure here sits next to its
// nearest outside reference in the same run: the wire round trip against memcpy of the same bytes
// into a preallocated array, the text parse against sscanf and the print against snprintf. Every
// benchmark reports "allocs": the heap allocations per iteration of its hot loop, which must be 0.
#include "Libs/Buffer.h"
#include "Libs/ComValue.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORO_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORO_BENCH_SANITIZED 1
#endif

#if defined(__GLIBC__) && !defined(VORO_BENCH_SANITIZED)
// Counts the allocations of the whole program by standing in front of the C library's allocator.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);
static volatile uint64_t s_Allocations = 0;
extern "C" void* malloc(size_t size)
{
  s_Allocations = s_Allocations + 1;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
  s_Allocations = s_Allocations + 1;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size)
{
  s_Allocations = s_Allocations + 1;
  return __libc_realloc(block, size);
}
extern "C" void free(void* block)
{
  __libc_free(block);
}
#define VORO_COUNTS_ALLOCATIONS 1
static uint64_t _Allocations(void)
{
  return s_Allocations;
}
#else
static uint64_t _Allocations(void)
{
  return 0;
}
#endif

namespace
{

const char* const kMix[] = {
  "UI8(7)",      "UI16(258)",   "UI32(4000000000)", "I32(-5)",        "I64(-9000000000)",
  "BOOL(True)",  "FLOAT(21.5)", "DOUBLE(0.125)",    "STRING(Core)",   "UUID(00112233-4455-6677-8899-aabbccddeeff)",
  "MAC(0a1b2c3d4e5f)", "IP(192.168.1.10)", "UI64(1)", "I16(-300)",    "STRING(Services)",
  "E48ID(010203040506)",
};
const size_t kMixCount = sizeof kMix / sizeof kMix[0];

std::vector<ComValue> MixValues()
{
  std::vector<ComValue> values(kMixCount);
  for (size_t i = 0; i < kMixCount; i++)
    ComValue_Parse(kMix[i], &values[i]);
  return values;
}

void ReportAllocations(benchmark::State& state, uint64_t before)
{
#ifdef VORO_COUNTS_ALLOCATIONS
  state.counters["allocs"] = benchmark::Counter((double)(_Allocations() - before) / (double)state.iterations());
#else
  (void)before;
  state.counters["allocs_unmeasured"] = 1;
#endif
}

void BM_Buffer_ComValue_RoundTrip(benchmark::State& state)
{
  std::vector<ComValue> values = MixValues();
  uint8_t storage[1024];
  Buffer buffer;
  Buffer_Set(&buffer, storage, sizeof storage);
  ComValue read;
  uint64_t before = _Allocations();
  for (auto _ : state)
  {
    Buffer_Reset(&buffer);
    for (const ComValue& v : values)
      Buffer_AddComValue(&buffer, &v);
    for (size_t i = 0; i < values.size(); i++)
    {
      Buffer_ReadComValue(&buffer, &read);
      benchmark::DoNotOptimize(read);
    }
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * (int64_t)values.size());
  state.SetBytesProcessed(state.iterations() * (int64_t)buffer.length);
}
BENCHMARK(BM_Buffer_ComValue_RoundTrip);

// The limit: the same wire bytes copied into a preallocated array and back into a value record,
// without type dispatch, byte order or bounds checks.
void BM_Memcpy_SameBytes(benchmark::State& state)
{
  std::vector<ComValue> values = MixValues();
  std::vector<std::vector<uint8_t>> images;
  for (const ComValue& v : values)
  {
    uint8_t storage[256];
    Buffer buffer;
    Buffer_Set(&buffer, storage, sizeof storage);
    Buffer_AddComValue(&buffer, &v);
    images.emplace_back(storage, storage + buffer.length);
  }
  uint8_t array[1024];
  ComValue read;
  int64_t total = 0;
  uint64_t before = _Allocations();
  for (auto _ : state)
  {
    size_t at = 0;
    for (const auto& image : images)
    {
      memcpy(array + at, image.data(), image.size());
      at += image.size();
    }
    benchmark::ClobberMemory();
    at = 0;
    for (const auto& image : images)
    {
      memcpy(&read, array + at, image.size());
      at += image.size();
      benchmark::DoNotOptimize(read);
    }
    total += (int64_t)at;
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * (int64_t)images.size());
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_Memcpy_SameBytes);

void BM_ComValue_Compare(benchmark::State& state)
{
  std::vector<ComValue> a = MixValues();
  std::vector<ComValue> b = MixValues();
  b[6].value.f32 += 0.005f; // within the FLOAT tolerance
  b[3].value.s32 = 6;       // different
  uint64_t before = _Allocations();
  for (auto _ : state)
  {
    int32_t different = 0;
    for (size_t i = 0; i < a.size(); i++)
      different += ComValue_Compare(&a[i], &b[i]);
    benchmark::DoNotOptimize(different);
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * (int64_t)a.size());
}
BENCHMARK(BM_ComValue_Compare);

// Reference for Compare: memcmp of the same records.
void BM_Memcmp_SameRecords(benchmark::State& state)
{
  std::vector<ComValue> a = MixValues();
  std::vector<ComValue> b = MixValues();
  for (auto _ : state)
  {
    int32_t different = 0;
    for (size_t i = 0; i < a.size(); i++)
      different += memcmp(&a[i], &b[i], sizeof(ComValue)) != 0;
    benchmark::DoNotOptimize(different);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)a.size());
}
BENCHMARK(BM_Memcmp_SameRecords);

void BM_ComValue_Parse(benchmark::State& state)
{
  ComValue out;
  uint64_t before = _Allocations();
  for (auto _ : state)
  {
    for (const char* text : kMix)
    {
      int32_t rc = ComValue_Parse(text, &out);
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(out);
    }
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * (int64_t)kMixCount);
}
BENCHMARK(BM_ComValue_Parse);

// Reference for Parse: sscanf splitting the same texts into name and value text.
void BM_Sscanf_SameTexts(benchmark::State& state)
{
  char name[16];
  char value[160];
  for (auto _ : state)
  {
    for (const char* text : kMix)
    {
      int n = sscanf(text, "%15[^(](%159[^)])", name, value);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)kMixCount);
}
BENCHMARK(BM_Sscanf_SameTexts);

void BM_ComValue_ToString(benchmark::State& state)
{
  std::vector<ComValue> values = MixValues();
  uint64_t before = _Allocations();
  for (auto _ : state)
  {
    for (const ComValue& v : values)
    {
      const char* text = ComValue_ToString(&v);
      benchmark::DoNotOptimize(text);
    }
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * (int64_t)values.size());
}
BENCHMARK(BM_ComValue_ToString);

// Reference for ToString: snprintf of the same finished texts.
void BM_Snprintf_SameTexts(benchmark::State& state)
{
  std::vector<ComValue> values = MixValues();
  std::vector<std::vector<char>> texts;
  for (const ComValue& v : values)
  {
    const char* t = ComValue_ToString(&v);
    texts.emplace_back(t, t + strlen(t) + 1);
  }
  char out[4096];
  for (auto _ : state)
  {
    for (const auto& t : texts)
    {
      int n = snprintf(out, sizeof out, "%s", t.data());
      benchmark::DoNotOptimize(n);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)texts.size());
}
BENCHMARK(BM_Snprintf_SameTexts);

} // namespace
