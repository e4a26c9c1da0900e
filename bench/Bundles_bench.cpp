// A bundle's verification time, for a bundle of a logic application, a page and a 64 KiB font: the
// chain alone (archive, publisher key against the master key, the manifest's signature), and the
// whole processing (the chain, every member extracted and checked against its digest, handed to
// services that are not running here, and the record released again). The nearest outside
// reference runs in the same run: libtomcrypt hashing the same members' bytes once, which is the
// least any verification of them costs.
#include "bench/BenchWorkFolder.h"
#include "tests/Libs/Bundles/BundleMaker.h"

#include <benchmark/benchmark.h>

#include <tomcrypt.h>

#include <cstdlib>
#include <string>

namespace
{

using namespace bundlemaker;

constexpr char kBundle[] = "b0b0b0b0-1111-4222-8333-0000000000be";

struct BenchBundle
{
  Keys keys;
  Recipe recipe;
  ComPublicKey* master = nullptr;
  std::string path = "bundles/bench.bundle";
};

int32_t MasterUUID(uuid* out);

BenchBundle& Fixture()
{
  static BenchBundle* fixture = nullptr;
  if (fixture != nullptr)
    return *fixture;
  Bench_EnterWorkFolder("bundles-bench");
  fixture = new BenchBundle();
  if (!fixture->keys.Make() || !fixture->keys.InstallMaster())
    abort();
  std::string font(64 * 1024, '\0');
  for (size_t i = 0; i < font.size(); i++)
    font[i] = (char)((i * 131 + i / 251) & 0xFF);
  fixture->recipe.uuid = kBundle;
  fixture->recipe.members = {
    {"apps/pump.logic", LogicText("c1c1c1c1-aaaa-4bbb-8ccc-0000000000be", "Pump")},
    {"pages/main.oled", R"({"id":"main","elements":[{"point":"pump.Speed"}]})"},
    {"fonts/big.font", font},
  };
  Folder_CreateRecursive("bundles");
  WriteFile(fixture->path, fixture->keys.Bundle(fixture->recipe));
  g_Bundles_MasterUUID = MasterUUID;
  if (Bundles_LoadMasterKey(&fixture->master) != 0)
    abort();
  return *fixture;
}

int32_t MasterUUID(uuid* out)
{
  uuid_Copy(out, &Fixture().keys.master.id);
  return 0;
}

void BM_Bundle_Verify(benchmark::State& state)
{
  BenchBundle& f = Fixture();
  for (auto _ : state)
  {
    int32_t rc = Bundles_VerifyFile(f.path.c_str(), f.master, nullptr, 0);
    if (rc != 0)
      state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(rc);
  }
}

void BM_Bundle_ProcessFile(benchmark::State& state)
{
  BenchBundle& f = Fixture();
  if (Bundles_Initialize() < 0)
    state.SkipWithError("no store");
  // The store's start installed the folder's bundle already.
  Bundles_UnregisterLogicsAndRemove(Bundles_FindByID(kBundle));
  for (auto _ : state)
  {
    Bundle* bundle = nullptr;
    int32_t rc = Bundles_ProcessFile(f.path.c_str(), f.master, &bundle);
    if (rc != 0)
      state.SkipWithError("processing failed");
    Bundles_UnregisterLogicsAndRemove(bundle);
  }
}

void BM_Tomcrypt_Sha256OfTheMembers(benchmark::State& state)
{
  BenchBundle& f = Fixture();
  unsigned char digest[32];
  for (auto _ : state)
  {
    for (const Member& m : f.recipe.members)
    {
      hash_state context;
      sha256_init(&context);
      sha256_process(&context, (const unsigned char*)m.bytes.data(), (unsigned long)m.bytes.size());
      sha256_done(&context, digest);
      benchmark::DoNotOptimize(digest);
    }
  }
}

} // namespace

BENCHMARK(BM_Bundle_Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bundle_ProcessFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tomcrypt_Sha256OfTheMembers)->Unit(benchmark::kMicrosecond);
