// Installing a 4 MiB image over the program file (hashed copy beside it, sync, rename) against a plain
// copy of the same bytes, with and without the sync: the ratio is what the install's checks and its
// power-cut safety cost.
#include "Libs/VLog/VLog.h"
#include "Libs/md5.h"
#include "Libs/ota/OTA.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const size_t kImageSize = 4u * 1024u * 1024u;

struct Files
{
  std::string folder;
  std::string image;
  std::string program;
  uint8_t md5[16];

  // Runs once, outside the timed loops. It writes only the image; the program path is first
  // created by whichever benchmark runs first, and later iterations replace it.
  Files()
  {
    char pattern[] = "/tmp/ota-bench-XXXXXX";
    folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    image = folder + "/software.bin";
    program = folder + "/VoroController";
    std::vector<uint8_t> bytes(kImageSize);
    uint32_t x = 0x2545F491;
    for (auto& b : bytes)
    {
      x = x * 1103515245u + 12345u;
      // The seed is fixed, so each run gets the same bytes. The top byte is taken because the low
      // bits of such a generator repeat after very short cycles.
      b = (uint8_t)(x >> 24);
    }
    FILE* file = fopen(image.c_str(), "wb");
    if (file != nullptr)
    {
      fwrite(bytes.data(), 1, bytes.size(), file);
      fclose(file);
    }
    MD5_Context context;
    MD5_Init(&context);
    MD5_Update(&context, bytes.data(), bytes.size());
    MD5_Final(md5, &context);
  }
  // rmdir removes only an empty folder, so both files have to go first.
  ~Files()
  {
    unlink(image.c_str());
    unlink(program.c_str());
    rmdir(folder.c_str());
  }
};

// Built on the first call and kept until exit, so both benchmarks work on the same image and
// digest.
Files& Shared()
{
  static Files files;
  return files;
}

// The reference: read and write in the install's piece size, optionally synced.
bool PlainCopy(const std::string& from, const std::string& to, bool sync)
{
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  bool ok = in >= 0 && out >= 0;
  std::vector<uint8_t> piece(65536);
  while (ok)
  {
    ssize_t n = read(in, piece.data(), piece.size());
    if (n <= 0)
    {
      // Zero is the end of the file and a success, negative a read error. The 4 MiB image takes 64
      // full pieces of 65536 bytes, then one read that returns 0.
      ok = n == 0;
      break;
    }
    // A short write counts as a failure and is not continued.
    ok = write(out, piece.data(), (size_t)n) == n;
  }
  if (ok && sync)
    ok = fsync(out) == 0;
  if (in >= 0)
    close(in);
  if (out >= 0)
    close(out);
  return ok;
}

void BM_OTA_InstallImage(benchmark::State& state)
{
  Files& files = Shared();
  VLog_Initialize();
  for (auto _ : state)
  {
    if (OTA_InstallImage(files.image.c_str(), files.program.c_str(), files.md5) != 0)
    {
      state.SkipWithError("OTA_InstallImage failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kImageSize);
}

void BM_PlainCopy(benchmark::State& state)
{
  Files& files = Shared();
  bool sync = state.range(0) != 0;
  for (auto _ : state)
  {
    if (!PlainCopy(files.image, files.program, sync))
    {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kImageSize);
}

} // namespace

// Real time, because waiting for the disk in a sync uses hardly any CPU time and would otherwise
// be missing from the rate.
BENCHMARK(BM_OTA_InstallImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->ArgName("synced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
