// Datagrams per second through the browser's merge, beside the record reader alone walking the same
// datagram (the floor: the merge reads it twice and searches the table per record). The datagram is
// a device's whole answer: PTR, SRV, TXT, A and AAAA with compressed names.
#include "Libs/Voro_MDNS_Browser.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t> Answer(const std::string& instance)
{
  auto builder = std::make_unique<DNS_Builder>();
  static uint8_t buffer[Mdns_Browser_DatagramSize];
  const char* texts[] = {"gen=2", "app=Plus1", "ver=1.0.0"};
  const uint8_t a[4] = {192, 168, 1, 50};
  const uint8_t aaaa[16] = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::string name = instance + "._shelly._tcp.local";
  std::string host = instance + ".local";
  DNS_Builder_BeginResponse(builder.get(), buffer, sizeof(buffer), 0);
  DNS_AppendPTR(builder.get(), "_shelly._tcp.local", name.c_str(), 4500, 0);
  DNS_AppendSRV(builder.get(), name.c_str(), 0, 0, 80, host.c_str(), 120, 1);
  DNS_AppendTXT(builder.get(), name.c_str(), texts, 3, 4500, 1);
  DNS_AppendA(builder.get(), host.c_str(), a, 120, 1);
  DNS_AppendAAAA(builder.get(), host.c_str(), aaaa, 120, 1);
  int32_t length = DNS_Builder_Finish(builder.get());
  return std::vector<uint8_t>(buffer, buffer + (length > 0 ? length : 0));
}

// Arg 0: an empty table (the instance is found at once); arg 15: fifteen other instances ahead of it.
void BM_Mdns_Browser_HandleResponse(benchmark::State& state)
{
  auto browser = std::make_unique<Mdns_Browser>();
  Mdns_Browser_Init(browser.get());
  for (int i = 0; i < state.range(0); i++)
  {
    std::vector<uint8_t> other = Answer("shellyplus1-other" + std::to_string(i));
    Mdns_Browser_HandleResponse(browser.get(), other.data(), (uint32_t)other.size());
  }
  std::vector<uint8_t> message = Answer("shellyplus1-a8032ab12345");
  for (auto _ : state)
    benchmark::DoNotOptimize(Mdns_Browser_HandleResponse(browser.get(), message.data(), (uint32_t)message.size()));
  if (Mdns_Browser_Count(browser.get()) != state.range(0) + 1)
    state.SkipWithError("the table does not hold the instances");
  state.SetItemsProcessed((int64_t)state.iterations());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)message.size());
}
BENCHMARK(BM_Mdns_Browser_HandleResponse)->Arg(0)->Arg(15);

void BM_DNS_Reader_Walk(benchmark::State& state)
{
  std::vector<uint8_t> message = Answer("shellyplus1-a8032ab12345");
  auto record = std::make_unique<DNS_Record>();
  for (auto _ : state)
  {
    DNS_Reader reader;
    DNS_Query_Begin(&reader, message.data(), (uint32_t)message.size());
    int32_t n = 0;
    while (DNS_Reader_NextRecord(&reader, record.get()) == 1)
      n++;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)message.size());
}
BENCHMARK(BM_DNS_Reader_Walk);

} // namespace
