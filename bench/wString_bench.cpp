// Appending 1 MiB in 100-byte pieces: wString (its growth step is the capacity it starts with, so the
// step decides how often the text is moved) against std::string doing the same.
#include "Libs/wString.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

const size_t s_Total = 1 << 20;
const size_t s_Piece = 100;

const char* Piece()
{
  static char piece[s_Piece];
  for (size_t i = 0; i < s_Piece; i++)
    piece[i] = (char)('a' + i % 26);
  return piece;
}

void BM_wString_Append(benchmark::State& state)
{
  const char* piece = Piece();
  uint32_t step = (uint32_t)state.range(0);
  for (auto _ : state)
  {
    wString text;
    if (wString_Initialize(&text, step) != 0)
    {
      state.SkipWithError("no memory");
      break;
    }
    for (size_t done = 0; done < s_Total; done += s_Piece)
      wString_Append(&text, piece, s_Piece);
    benchmark::DoNotOptimize(text.data);
    wString_Dispose(&text);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s_Total);
}
BENCHMARK(BM_wString_Append)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_stdString_Append(benchmark::State& state)
{
  const char* piece = Piece();
  for (auto _ : state)
  {
    std::string text;
    if (state.range(0) > 0)
      text.reserve((size_t)state.range(0));
    for (size_t done = 0; done < s_Total; done += s_Piece)
      text.append(piece, s_Piece);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s_Total);
}
// 0: std::string's own doubling from empty; 1 MiB: reserved up front, like a wString started at 1 MiB.
BENCHMARK(BM_stdString_Append)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

} // namespace
