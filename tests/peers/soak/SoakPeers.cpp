// The peers of a long run, for tools/soak: the day-ahead price and forecast services (HTTPS on
// loopback under a test authority), Shelly devices on loopback addresses, a Modbus TCP slave whose
// registers move, and a signed app bundle (its master key's record beside it). Prints one "ready"
// line with what the controller needs, a "stats" line on "stats", and stops on "quit" or at the end
// of its input.
//
//   soak-peers --dir DIR [--shelly-net N]    (Shelly devices on 127.218.N.1..3, port 80)
#include "SpotpricePeer.h"
#include "ShellyPeer.h"
#include "TlsTestServer.h"
#include "WeatherPeer.h"
#include "tests/Libs/Bundles/BundleMaker.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#ifdef VORO_HAVE_LIBMODBUS
#include "tests/Libs/Modbus/ModbusTcpServer.h"
#endif

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Every slot of a day priced by its index, so a figure names the slot it came from.
double Price(int index)
{
  return 0.5 + 0.01 * index;
}

// The bundle: a relay from the board's digital input to its digital output, shown on a point, and
// a regulator from the analog input to the analog output (the stand-in board with --analog).
bundlemaker::Recipe SoakRecipe()
{
  bundlemaker::Recipe recipe;
  recipe.uuid = "b0b0b0b0-1111-4222-8333-00000000500a";
  recipe.name = "Soak";
  recipe.members = {
    {"apps/relay.logic",
     LogicDocument("c1c1c1c1-aaaa-4bbb-8ccc-00000000500a",
                   {Block(1, 101, R"({"Channel":1})"), Block(2, 103, R"({"Channel":1})", {Wire("BOOL", "Input", 1, "Output")}),
                    Block(3, 3, R"({"Scope":3,"Name":"Lamp"})", {Wire("BOOL", "Input", 1, "Output")})},
                   "Relay")},
    {"apps/room.logic",
     LogicDocument("c1c1c1c1-aaaa-4bbb-8ccc-00000000500b",
                   {Block(1, 102, R"({"Channel":2})"),
                    Block(2, 1003, R"({"SetPoint":20,"Proportional":10,"Integral":2,"LowLimit":0,"HighLimit":60,"Damping":0})",
                          {Wire("DEC", "Temperature", 1, "Output")}),
                    Block(3, 104, R"({"Channel":2})", {Wire("DEC", "Input", 2, "Output")})},
                   "Room")}};
  return recipe;
}

void PriceDays(SpotpricePeer& spot, int area)
{
  // Yesterday to the day after tomorrow, so a run across midnight keeps its figures.
  time_t now = time(nullptr);
  for (int offset = -1; offset <= 2; offset++)
  {
    time_t at = now + offset * 86400;
    tm local{};
    localtime_r(&at, &local);
    int y = local.tm_year + 1900, m = local.tm_mon + 1, d = local.tm_mday;
    spot.SetReply(SpotpricePeer::DayPath(y, m, d, area), SpotpricePeer::DayReply(y, m, d, Price));
  }
}

} // namespace

int main(int argc, char** argv)
{
  signal(SIGPIPE, SIG_IGN);
  std::string dir;
  int shellyNet = 5;
  for (int i = 1; i < argc; i++)
  {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--shelly-net" && i + 1 < argc)
      shellyNet = atoi(argv[++i]);
    else
    {
      fprintf(stderr, "usage: soak-peers --dir DIR [--shelly-net N]\n");
      return 2;
    }
  }
  if (dir.empty())
  {
    fprintf(stderr, "soak-peers: --dir is needed\n");
    return 2;
  }
  std::filesystem::create_directories(dir + "/bundles");
  std::filesystem::create_directories(dir + "/certs");

  TlsTestCertificates certificates;
  if (!certificates.Issue())
  {
    fprintf(stderr, "soak-peers: the test authority could not issue its certificates\n");
    return 1;
  }
  bundlemaker::WriteFile(dir + "/peers-ca.pem", certificates.ca.pem);

  const int area = 3;
  SpotpricePeer spot(certificates.server);
  PriceDays(spot, area);
  WeatherPeer weather(&certificates.server);
  if (!weather.Start())
  {
    fprintf(stderr, "soak-peers: the forecast service did not start\n");
    return 1;
  }
  weather.SetReply(WeatherPeer_Forecast((int64_t)time(nullptr), 900));

  // Generation 1 relays and a generation 2 switch behind a password; the scan finds them by
  // address (port 80, as the controller asks).
  std::vector<std::unique_ptr<ShellyPeer>> shellies;
  std::string shellyAddresses;
  for (int i = 1; i <= 3; i++)
  {
    ShellyPeerConfig config;
    config.address = "127.218." + std::to_string(shellyNet) + "." + std::to_string(i);
    config.port = 80;
    char mac[16];
    snprintf(mac, sizeof mac, "A4CF12%02X%04X", shellyNet & 0xFF, i);
    config.mac = mac;
    if (i == 3)
    {
      config.gen = 2;
      config.type.clear();
      config.app = "Plus1PM";
      config.model = "SNSW-001P16EU";
      config.password = "soak-pass-1";
      config.digestAlgorithm = "SHA-256";
    }
    auto peer = std::make_unique<ShellyPeer>(config);
    if (!peer->Start())
    {
      fprintf(stderr, "soak-peers: Shelly stand-in %s: %s\n", config.address.c_str(), peer->Error().c_str());
      continue;
    }
    shellyAddresses += (shellyAddresses.empty() ? "" : ",") + config.address;
    shellies.push_back(std::move(peer));
  }

  int modbusPort = -1;
#ifdef VORO_HAVE_LIBMODBUS
  ModbusTcpServer modbus;
  if (modbus.Start())
  {
    modbusPort = modbus.port;
    modbus.Set(10, 0x4148); // 12.5 as a big-endian float
    modbus.Set(11, 0x0000);
    // Every answer moves the counter register, so each poll carries a new value.
    modbus.afterReply = [](modbus_mapping_t* map) { map->tab_registers[12]++; };
  }
#endif

  bundlemaker::Keys keys;
  if (!keys.Make())
  {
    fprintf(stderr, "soak-peers: the bundle keys could not be made\n");
    return 1;
  }
  std::string certificate = dir + "/certs/" + keys.master.id.text + ".public";
  if (ComPublicKey_SaveToFile(&keys.master.pub, certificate.c_str()) != 0)
  {
    fprintf(stderr, "soak-peers: %s could not be written\n", certificate.c_str());
    return 1;
  }
  bundlemaker::WriteFile(dir + "/bundles/soak.bundle", keys.Bundle(SoakRecipe()));

  printf("ready spot=%s weather=%s modbus=%d shelly=%s master=%s ca=%s/peers-ca.pem\n", spot.BaseURL().c_str(),
         weather.BaseURL().c_str(), modbusPort, shellyAddresses.empty() ? "-" : shellyAddresses.c_str(),
         keys.master.id.text, dir.c_str());
  fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line))
  {
    if (line == "quit")
      break;
    if (line == "stats")
    {
      size_t shellyRequests = 0;
      for (const auto& peer : shellies)
        shellyRequests += peer->Requests().size();
      printf("stats spot=%zu weather=%zu shelly=%zu\n", spot.Requests().size(), weather.RequestCount(), shellyRequests);
      fflush(stdout);
    }
  }
  for (auto& peer : shellies)
    peer->Stop();
  weather.Stop();
#ifdef VORO_HAVE_LIBMODBUS
  modbus.Stop();
#endif
  keys.Dispose();
  return 0;
}
