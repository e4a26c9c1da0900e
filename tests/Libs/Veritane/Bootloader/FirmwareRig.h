// The firmware tests' rig: the controller's board link with the updater in it, the stand-in board
// on the far end of a pty, and an HTTPS server on loopback (test CA) answering by path from files
// the test puts in place (listings and ".ofw" images made from a recipe).
#pragma once

#include "Libs/Veritane/Bootloader/VeritaneBootloaderClient.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/VLog/VLog.h"

#include "../../FilesLogCapture.h"
#include "../../Hardware/BoardLine.h"
#include "tests/support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using ImageRecipe = BoardStandin::ImageRecipe;

inline std::string MakeImage(const ImageRecipe& recipe)
{
  return BoardStandin::MakeImage(recipe);
}

inline std::string Listing(const std::vector<std::pair<std::string, bool>>& entries)
{
  std::string text = "{\"list\":[";
  for (size_t i = 0; i < entries.size(); i++)
    text += std::string(i ? "," : "") + "{\"name\":\"" + entries[i].first + "\",\"dir\":" +
            (entries[i].second ? "true" : "false") + "}";
  return text + "]}";
}

inline void NoSleep(uint32_t) {}

inline const char kBase[] = "/devices/VORO-GW/hw1/firmware/VIO-8/v7/production/stable/";

// The controller's board link with the updater in it, the stand-in board on the far end of a pty,
// and an HTTPS server answering by path.
class FirmwareUpdateTest : public TlsTempDirTest
{
protected:
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
    g_Hardware_BootloaderOps = &VeritaneBootloaderClient_HardwareOps;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    board.Btl().enabled = true;
    server = std::make_unique<TlsTestServer>(
      s_Authority->server,
      [this](const std::string& received, std::string* reply) {
        size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos)
          return false;
        std::string path = received.substr(4, received.find(' ', 4) - 4);
        auto found = files.find(path);
        std::string body = found != files.end() ? found->second : "";
        *reply = std::string(found != files.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        requested.push_back(path);
        return true;
      },
      false, 64);
    m_Endpoint = "https://localhost:" + std::to_string(server->Port());
    g_Hardware_FirmwareEndpoint = m_Endpoint.c_str();
  }
  void TearDown() override
  {
    if (started)
      Hardware_Dispose(&hw);
    for (int i = 0; i < 4; i++)
      Worker();
    server.reset();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    line.Close();
    g_Hardware_BootloaderOps = nullptr;
    g_Hardware_FirmwareEndpoint = "https://download.voro.example";
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void Start()
  {
    ASSERT_EQ(Hardware_Initialize(&hw, Hardware_Role_Master, &line.link, &line.fs), 0);
    ASSERT_NE(hw.bootloader, nullptr);
    started = true;
  }
  // The target as the device settings hold it (what the "IO" model's firmware start stores): the
  // board takes the newer settings in the "Device" exchange and reports the target back.
  void Pin(uint32_t target)
  {
    board.BoardSettings().fwTarget = target;
    hw.settings.fwTarget = target;
    hw.info.fwTarget = target;
    ASSERT_EQ(Hardware_Save(&hw, "test", 1), 0);
    Hardware_MarkUnsynced(&hw);
  }
  VeritaneBootloaderClient* Client() { return (VeritaneBootloaderClient*)hw.bootloader; }
  void Worker()
  {
    uint64_t now = SystemMonotonicMS();
    StateMachineWorker_Work(&now);
  }
  void Pass()
  {
    uint64_t now = SystemMonotonicMS();
    wComLink_Work(&line.link, now);
    Hardware_Work(&hw, now);
    board.Pump(now);
    Worker();
    usleep(1000);
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t ms)
  {
    return BoardLine_RunUntil([this] { Pass(); }, done, ms);
  }
  int Requests(const std::string& suffix) const
  {
    int n = 0;
    for (const auto& path : requested)
      n += path == std::string(kBase) + suffix;
    return n;
  }

  BoardLine line;
  BoardStandin& board = line.board;
  Hardware hw = {};
  bool started = false;
  std::map<std::string, std::string> files;
  std::vector<std::string> requested; // written on the server's thread between our passes
  std::unique_ptr<TlsTestServer> server;
  std::string m_Bundle, m_Endpoint;
};

