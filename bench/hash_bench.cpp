// Our digests and checksums against libtomcrypt's in the same run: compare the MB/s of each pair.
#include "Libs/crc.h"
#include "Libs/md5.h"
#include "Libs/sha256.h"

#include <benchmark/benchmark.h>

#include <tomcrypt.h>

#include <cstdint>
#include <vector>

namespace
{

// The buffer is shared by all the benchmarks here and only grows, so it may be longer than asked
// for: after a 64 KiB run, Data(64) still returns 65536 bytes. Callers therefore take their length
// from state.range(0), not from data.size().
const std::vector<uint8_t>& Data(size_t size)
{
  static std::vector<uint8_t> data;
  if (data.size() < size)
  {
    data.resize(size);
    // Growing refills the whole buffer from the same seed, so byte i has the same value at every
    // size and both sides of a pair hash identical input.
    uint32_t x = 0x12345678;
    for (auto& b : data)
    {
      x = x * 1103515245u + 12345u;
      // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
      // one merely alternates.
      b = (uint8_t)(x >> 24);
    }
  }
  return data;
}

void Sizes(benchmark::internal::Benchmark* b)
{
  // Padding weighs most at the smallest size: MD5 and SHA-256 process two 64-byte blocks for 64
  // bytes of input, but 1025 instead of 1024 for 64 KiB.
  b->Arg(64)->Arg(1024)->Arg(64 * 1024);
}

void BM_MD5_Ours(benchmark::State& state)
{
  const auto& data = Data((size_t)state.range(0));
  uint8_t digest[16];
  for (auto _ : state)
  {
    // Finishing a digest uses up its context, so each iteration starts a new one and the timing
    // includes set-up and padding.
    MD5_Context context;
    MD5_Init(&context);
    MD5_Update(&context, data.data(), (size_t)state.range(0));
    MD5_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_MD5_Tomcrypt(benchmark::State& state)
{
  const auto& data = Data((size_t)state.range(0));
  uint8_t digest[16];
  for (auto _ : state)
  {
    hash_state context;
    md5_init(&context);
    md5_process(&context, data.data(), (unsigned long)state.range(0));
    md5_done(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_SHA256_Ours(benchmark::State& state)
{
  const auto& data = Data((size_t)state.range(0));
  uint8_t digest[32];
  for (auto _ : state)
  {
    sha256_hash_context context;
    sha256_hash_init(&context);
    sha256_hash_update(&context, data.data(), (size_t)state.range(0));
    sha256_hash_final(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_SHA256_Tomcrypt(benchmark::State& state)
{
  const auto& data = Data((size_t)state.range(0));
  uint8_t digest[32];
  for (auto _ : state)
  {
    hash_state context;
    sha256_init(&context);
    sha256_process(&context, data.data(), (unsigned long)state.range(0));
    sha256_done(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_CRC32_Ours(benchmark::State& state)
{
  const auto& data = Data((size_t)state.range(0));
  // The checksum is returned by value, so it goes straight to DoNotOptimize, without which the
  // call could be dropped as unused.
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0, data.data(), (size_t)state.range(0)));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_CRC32_Tomcrypt(benchmark::State& state)
{
  const auto& data = Data((size_t)state.range(0));
  uint8_t out[4];
  for (auto _ : state)
  {
    crc32_state context;
    crc32_init(&context);
    crc32_update(&context, data.data(), (unsigned long)state.range(0));
    crc32_finish(&context, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// No outside CRC-16/X-25 to compare with; its figure stands beside CRC-32's.
void BM_CRC16_Ours(benchmark::State& state)
{
  const auto& data = Data((size_t)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(crc16(0xFFFF, data.data(), (size_t)state.range(0)));
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

} // namespace

// Each Apply registers three runs, one per size, with the two sides of a pair next to each other
// in the report.
BENCHMARK(BM_MD5_Ours)->Apply(Sizes);
BENCHMARK(BM_MD5_Tomcrypt)->Apply(Sizes);
BENCHMARK(BM_SHA256_Ours)->Apply(Sizes);
BENCHMARK(BM_SHA256_Tomcrypt)->Apply(Sizes);
BENCHMARK(BM_CRC32_Ours)->Apply(Sizes);
BENCHMARK(BM_CRC32_Tomcrypt)->Apply(Sizes);
BENCHMARK(BM_CRC16_Ours)->Apply(Sizes);
