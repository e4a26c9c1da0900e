// What the software update's tests share: a temporary working directory with a trusted test CA, the
// task worker on a fake clock, the core's configuration held in memory with a pinned version, the
// module created with the download server pointed at loopback, and one-connection HTTPS servers that
// answer with a canned response.
#pragma once

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/md5.h"
#include "Libs/ota/OTA.h"
#include "VoroCore/VoroCore.h"

#include "../FilesLogCapture.h"
#include "../TCP/LoopbackPeer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TlsTestServer.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

inline const char kOTAProductType[] = "5e1f0a11-0000-4000-8000-0000000000aa";

inline std::vector<uint8_t> OTAFixture_Md5(const std::string& bytes)
{
  std::vector<uint8_t> digest(16);
  MD5_Context context;
  MD5_Init(&context);
  MD5_Update(&context, bytes.data(), bytes.size());
  MD5_Final(digest.data(), &context);
  return digest;
}

inline std::string OTAFixture_Md5Hex(const std::string& bytes)
{
  std::string text;
  char two[3];
  for (uint8_t b : OTAFixture_Md5(bytes))
  {
    snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

inline void OTAFixture_NoSleep(uint32_t)
{
}

class OTAFixture : public TlsTempDirTest
{
protected:
  OTAFixture() : m_Clock(1700000000000ull, 1000000) {}

  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    g_StateMachineWorker_Sleep = OTAFixture_NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
    g_VoroCore.config = json_pack("{s:{s:i, s:s}}", "software", "version", (int)VOROCORE_SOFTWARE_NUMBER, "channel",
                                  "stable");
    OTA_Settings_Reset();
    snprintf(g_OTA_Settings.productType, sizeof g_OTA_Settings.productType, "%s", kOTAProductType);
    ASSERT_EQ(OTA_Initialize(), 0);
    ASSERT_NE(g_OTA, nullptr);
  }

  void TearDown() override
  {
    OTA_Dispose();
    for (int i = 0; i < 4; i++)
      Pass();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    json_decref(g_VoroCore.config);
    g_VoroCore.config = nullptr;
    g_OTA_SenderAllowed = nullptr;
    OTA_Settings_Reset();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  // "software/version" in the configuration the core holds.
  void Pin(int64_t version)
  {
    json_object_set_new(json_object_get(g_VoroCore.config, "software"), "version", json_integer(version));
  }
  int64_t Pinned() const
  {
    return json_integer_value(json_object_get(json_object_get(g_VoroCore.config, "software"), "version"));
  }

  void PointAt(uint16_t port)
  {
    snprintf(g_OTA_Settings.downloadHost, sizeof g_OTA_Settings.downloadHost, "localhost:%u", (unsigned)port);
  }
  std::string Base() const
  {
    return std::string("https://") + g_OTA_Settings.downloadHost + "/devices/" + kOTAProductType +
           "/hw1/software/stable/";
  }

  void Pass()
  {
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
  }
  // Passes (in real time, the fake clock standing still) until done gives true; false after ms.
  bool PumpUntil(const std::function<bool()>& done, int ms = 20000)
  {
    return Standin_WaitFor(
      [&] {
        Pass();
        return done();
      },
      ms, 1);
  }
  void PumpFor(int ms)
  {
    PumpUntil([] { return false; }, ms);
  }
  void Advance(uint64_t ms)
  {
    m_Clock.AdvanceMS(ms);
  }

  // One HTTPS connection answered with a whole response (a few KiB at most: it goes in one record).
  std::unique_ptr<TlsTestServer> Serve(const std::string& body, int status = 200)
  {
    std::string response = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto server = std::make_unique<TlsTestServer>(s_Authority->server,
                                                  [response](const std::string& received, std::string* reply) {
                                                    if (received.find("\r\n\r\n") == std::string::npos)
                                                      return false;
                                                    *reply = response;
                                                    return true;
                                                  });
    PointAt(server->Port());
    return server;
  }

  // A listener nobody answers on: whether a connection waits in it tells whether anyone called.
  struct Silent
  {
    Silent() { fd = loopback::Open(&port); }
    ~Silent()
    {
      if (fd >= 0)
        close(fd);
    }
    bool Called() const
    {
      struct pollfd p = {fd, POLLIN, 0};
      return poll(&p, 1, 0) == 1;
    }
    int fd = -1;
    uint16_t port = 0;
  };

  static bool Logged(int32_t level, const std::string& text) { return FilesLogged(level, text); }

  FakeClock m_Clock;
  std::string m_Bundle;
};
