// The values that tie this build to one product and to its maker's services: the product-type
// identifier behind the controller's identity and the endpoints the core and its clients reach.
// One record holds them all so a test (or a packager) changes them in one place; nothing here
// touches the network or the disk.
#pragma once

#include <cstdint>

struct VoroCoreSettings
{
  // 16-byte product-type identifier; its first 4 bytes are the identity's product prefix, its last
  // 6 stand in for the hardware address when none is given.
  uint8_t productType[16];
  // Cloud server (wCom over plain TCP).
  char cloudHost[256];
  uint16_t cloudPort;
  // IPv4 resolver that the controller's own DNS client asks.
  char dnsResolver[64];
  uint16_t dnsPort;
  // Maker's download server (software and board firmware), certificate host (service keys) and
  // enrolment web app; the callers append their own paths.
  char downloadHost[256];
  char certificateHost[256];
  char enrolmentURL[256];
  // CA bundle that HTTPS checks servers against.
  char caBundle[256];
};

extern VoroCoreSettings g_VoroCoreSettings;

// Puts every setting back to the build's defaults.
void VoroCoreSettings_Reset(void);
// Takes the endpoints from the environment where it names them, so that a person or a test points
// the controller at other services without a new build: VORO_CLOUD_HOST, VORO_CLOUD_PORT,
// VORO_DNS_RESOLVER, VORO_DNS_PORT, VORO_DOWNLOAD_HOST, VORO_CERT_HOST, VORO_ENROL_URL,
// VORO_CA_BUNDLE, the wrap key's file VORO_WRAP_KEY, and VORO_CLOCK_FILE, a file that takes the time
// the controller would set the system clock to (the clock itself then stays untouched). A value that does not fit (or a port that is not 1..65535) is left out with a
// warning. Gives the number of settings taken.
int32_t VoroCoreSettings_FromEnvironment(void);
// Text form of the product-type identifier (36 characters) in a static buffer.
const char* VoroCoreSettings_ProductTypeText(void);
