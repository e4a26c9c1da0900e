#include "VoroCore/VoroCoreSettings.h"

#include "Libs/TCP/TLSClient.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wrap_key.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Placeholders: a product build supplies its own identifier and hosts. The ".invalid" names can
// never resolve and 192.0.2.0/24 is reserved for documentation, so an unconfigured build reaches
// nobody by accident.
static const uint8_t s_DefaultProductType[16] = {
  0x56, 0x4f, 0x52, 0x4f, 0x00, 0x01, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
};
static const char s_DefaultCloudHost[] = "cloud.invalid";
static const uint16_t s_DefaultCloudPort = 8080;
static const char s_DefaultDnsResolver[] = "192.0.2.53";
static const uint16_t s_DefaultDnsPort = 53;
static const char s_DefaultDownloadHost[] = "download.invalid";
static const char s_DefaultCertificateHost[] = "certs.invalid";
static const char s_DefaultEnrolmentURL[] = "https://enroll.invalid/";

static void _VoroCoreSettings_Fill(VoroCoreSettings* settings)
{
  memset(settings, 0, sizeof *settings);
  memcpy(settings->productType, s_DefaultProductType, sizeof settings->productType);
  snprintf(settings->cloudHost, sizeof settings->cloudHost, "%s", s_DefaultCloudHost);
  settings->cloudPort = s_DefaultCloudPort;
  snprintf(settings->dnsResolver, sizeof settings->dnsResolver, "%s", s_DefaultDnsResolver);
  settings->dnsPort = s_DefaultDnsPort;
  snprintf(settings->downloadHost, sizeof settings->downloadHost, "%s", s_DefaultDownloadHost);
  snprintf(settings->certificateHost, sizeof settings->certificateHost, "%s", s_DefaultCertificateHost);
  snprintf(settings->enrolmentURL, sizeof settings->enrolmentURL, "%s", s_DefaultEnrolmentURL);
  snprintf(settings->caBundle, sizeof settings->caBundle, "%s", TLSCLIENT_CA_BUNDLE_DEFAULT);
}

static VoroCoreSettings _VoroCoreSettings_Defaults(void)
{
  VoroCoreSettings settings;
  _VoroCoreSettings_Fill(&settings);
  return settings;
}

VoroCoreSettings g_VoroCoreSettings = _VoroCoreSettings_Defaults();

void VoroCoreSettings_Reset(void)
{
  _VoroCoreSettings_Fill(&g_VoroCoreSettings);
}

const char* VoroCoreSettings_ProductTypeText(void)
{
  static char s_Text[37];
  const uint8_t* b = g_VoroCoreSettings.productType;
  snprintf(s_Text, sizeof s_Text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s_Text;
}

static const char s_Tag[] = "VoroCoreSettings";

static int32_t _VoroCoreSettings_Text(const char* name, char* field, size_t size)
{
  const char* value = getenv(name);
  if (value == nullptr || value[0] == '\0')
    return 0;
  if (strlen(value) >= size)
  {
    VLOG_WRN(s_Tag, "%s is too long; the default stays", name);
    return 0;
  }
  snprintf(field, size, "%s", value);
  VLOG_INF(s_Tag, "%s: %s", name, field);
  return 1;
}

static int32_t _VoroCoreSettings_Port(const char* name, uint16_t* field)
{
  const char* value = getenv(name);
  if (value == nullptr || value[0] == '\0')
    return 0;
  char* end = nullptr;
  long port = strtol(value, &end, 10);
  if (end == value || *end != '\0' || port < 1 || port > 65535)
  {
    VLOG_WRN(s_Tag, "%s is not a port: \"%s\"; the default stays", name, value);
    return 0;
  }
  *field = (uint16_t)port;
  VLOG_INF(s_Tag, "%s: %u", name, (unsigned)*field);
  return 1;
}

static char s_ClockFile[256];

// Stands in for settimeofday when VORO_CLOCK_FILE names a file: the time the controller would set
// (epoch ms) is written there, so a test or a person trying the controller sees it take its clock
// from the cloud without the machine's clock changing.
static int _VoroCoreSettings_WriteClockFile(const struct timeval* time)
{
  FILE* file = fopen(s_ClockFile, "w");
  if (file == nullptr)
    return -1;
  unsigned long long ms = (unsigned long long)time->tv_sec * 1000u + (unsigned long long)time->tv_usec / 1000u;
  int written = fprintf(file, "%llu\n", ms);
  int closed = fclose(file);
  return written > 0 && closed == 0 ? 0 : -1;
}

int32_t VoroCoreSettings_FromEnvironment(void)
{
  VoroCoreSettings* s = &g_VoroCoreSettings;
  int32_t taken = 0;
  taken += _VoroCoreSettings_Text("VORO_CLOUD_HOST", s->cloudHost, sizeof s->cloudHost);
  taken += _VoroCoreSettings_Port("VORO_CLOUD_PORT", &s->cloudPort);
  taken += _VoroCoreSettings_Text("VORO_DNS_RESOLVER", s->dnsResolver, sizeof s->dnsResolver);
  taken += _VoroCoreSettings_Port("VORO_DNS_PORT", &s->dnsPort);
  taken += _VoroCoreSettings_Text("VORO_DOWNLOAD_HOST", s->downloadHost, sizeof s->downloadHost);
  taken += _VoroCoreSettings_Text("VORO_CERT_HOST", s->certificateHost, sizeof s->certificateHost);
  taken += _VoroCoreSettings_Text("VORO_ENROL_URL", s->enrolmentURL, sizeof s->enrolmentURL);
  taken += _VoroCoreSettings_Text("VORO_CA_BUNDLE", s->caBundle, sizeof s->caBundle);
  if (_VoroCoreSettings_Text("VORO_CLOCK_FILE", s_ClockFile, sizeof s_ClockFile))
  {
    g_SystemTime_SetClock = _VoroCoreSettings_WriteClockFile;
    taken++;
  }
  // The wrap key's file has its own seam; a person trying the controller on a desktop keeps it
  // beside the working directory instead of in /etc.
  const char* wrapKey = getenv("VORO_WRAP_KEY");
  if (wrapKey != nullptr && wrapKey[0] != '\0')
  {
    if (wrap_key_SetGlobalPath(wrapKey) == 0)
    {
      VLOG_INF(s_Tag, "VORO_WRAP_KEY: %s", wrapKey);
      taken++;
    }
    else
      VLOG_WRN(s_Tag, "VORO_WRAP_KEY is too long; the default stays");
  }
  return taken;
}
