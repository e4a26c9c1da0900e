// The core of the process under test pointed at the stand-in cloud (a child process): the cloud
// connection, DNS, certificate host, CA bundle and file-transfer uploads, and a wrap key in the
// test's folder. Reset puts every setting back.
#pragma once

#include "Libs/fish/Client/fishClient.h"
#include "Libs/wrap_key.h"
#include "VoroCore/VoroCoreSettings.h"
#include "tests/support/StandinProcess.h"

#include <cstdio>
#include <string>

inline void StandinCore_PointAt(const StandinCloud& cloud, const std::string& wrapKeyPath)
{
  VoroCoreSettings_Reset();
  VoroCoreSettings* s = &g_VoroCoreSettings;
  snprintf(s->cloudHost, sizeof s->cloudHost, "cloud.voro.test");
  s->cloudPort = (uint16_t)cloud.cloudPort;
  snprintf(s->dnsResolver, sizeof s->dnsResolver, "127.0.0.1");
  s->dnsPort = (uint16_t)cloud.dnsPort;
  snprintf(s->certificateHost, sizeof s->certificateHost, "cloud.voro.test:%d", cloud.httpsPort);
  snprintf(s->caBundle, sizeof s->caBundle, "%s", cloud.CA().c_str());
  wrap_key_SetGlobalPath(wrapKeyPath.c_str());
  fishClient_Settings_Reset();
  // Uploads go to the stand-in's HTTPS server, which also serves the transfer URLs.
  g_fishClient_Settings.uploadPort = (uint16_t)cloud.httpsPort;
}

inline void StandinCore_Reset()
{
  fishClient_Settings_Reset();
  VoroCoreSettings_Reset();
  wrap_key_SetGlobalPath(nullptr);
}
