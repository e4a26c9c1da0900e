// What the real program's tests with the stand-in price and forecast services share: both services
// on loopback behind one test authority, the CA bundle that makes the controller trust them beside
// the stand-in cloud, the core configuration with an area, a location and a time zone, and the
// number inside a value text.
#pragma once

#include "SpotpricePeer.h"
#include "TlsTestServer.h"
#include "WeatherPeer.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

// "FLOAT(50.00)" -> 50.0; NaN for anything else.
inline double ValueNumber(const std::string& text)
{
  size_t open = text.find('(');
  if (open == std::string::npos || text.empty() || text.back() != ')')
    return NAN;
  return strtod(text.c_str() + open + 1, nullptr);
}

// The "config.json" of a controller in Stockholm's location and zone, in that bidding area.
inline std::string PricesWeatherConfig(const char* network, int area, const char* tz)
{
  return std::string("{\"version\": 1, \"network\": \"UUID(") + network + ")\", \"area\": " + std::to_string(area) +
         ", \"location\": {\"lat\": 59.3293, \"lon\": 18.0686}," + " \"timezone\": {\"TZ\": \"" + tz +
         "\", \"region\": \"Europe/Stockholm\"}}";
}

struct PricesWeatherStandins
{
  // Starts both services with the authority's server identity; false when the forecast one fails.
  bool Start(const TlsTestCertificates& certificates)
  {
    spot = std::make_unique<SpotpricePeer>(certificates.server);
    weather = std::make_unique<WeatherPeer>(&certificates.server);
    return weather->Start();
  }
  void Stop()
  {
    if (weather != nullptr)
      weather->Stop();
    weather.reset();
    spot.reset();
  }
  // The bundle the controller trusts: the cloud's authority and the one behind both services.
  static std::string TrustBundle(const std::string& cloudCA, const TlsTestCertificates& certificates)
  {
    return cloudCA + "\n" + certificates.ca.pem;
  }

  std::unique_ptr<SpotpricePeer> spot;
  std::unique_ptr<WeatherPeer> weather;
};
