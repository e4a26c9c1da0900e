// The fixture both fish client test files share: a temporary working directory with the test
// authority's CA bundle in use, the log captured at DBG, and the task worker driven by the fake clock
// in 10 ms passes. The transfer keys and the "req" reply body the tests' server hands out are here
// too.
#pragma once

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/fish/Client/fishClientFile.h"

#include "../FilesLogCapture.h"
#include "TempDir.h"
#include "TlsTestServer.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <string>
#include <vector>

namespace fishtest
{

using Bytes = std::vector<uint8_t>;

inline const uint8_t s_ReadKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                      0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
inline const uint8_t s_WriteKey[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                       0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
inline const char s_ReadHex[] = "101112131415161718191a1b1c1d1e1f";
inline const char s_WriteHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// The "req" reply body: u8 version, i8 code, the URL and its NUL, then so many bytes of each key.
inline Bytes ReplyBody(uint8_t version, int8_t code, const std::string& url, size_t readBytes, size_t writeBytes,
                       bool urlTerminated = true)
{
  // Sized up front: growing a two-byte vector by the URL trips a false array-bounds warning of
  // GCC 12 at -O2 on the cross compiler.
  Bytes body(2 + url.size());
  body[0] = version;
  body[1] = (uint8_t)code;
  std::copy(url.begin(), url.end(), body.begin() + 2);
  if (urlTerminated)
    body.push_back(0);
  body.insert(body.end(), s_ReadKey, s_ReadKey + readBytes);
  body.insert(body.end(), s_WriteKey, s_WriteKey + writeBytes);
  return body;
}

// Bytes that are not text and differ from block to block.
inline std::string Pattern(size_t size)
{
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++)
    bytes[i] = (char)((i * 131 + i / 251) & 0xFF);
  return bytes;
}

inline void NoSleep(uint32_t)
{
}

class FishTest : public TlsTempDirTest
{
protected:
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    m_Level = VLog_GetGlobalLevel();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
    fishClient_Settings_Reset();
  }

  void TearDown() override
  {
    // What the stack said, for a failure that only shows as a state that was never reached.
    if (HasFailure())
      for (const FilesLoggedLine& line : FilesLoggedLines())
        if (line.level >= VLOG_LEVEL_WRN || line.tag.rfind("fishClient", 0) == 0)
          printf("%s: %s\n", line.tag.c_str(), line.text.c_str());
    while (g_FishClient != nullptr && g_FishClient->queue.count > 0)
    {
      fishClientFile* transfer = (fishClientFile*)LinkedList_GetFirst(&g_FishClient->queue);
      fishClientFile_DisposePtr(&transfer);
    }
    fishClient_Dispose();
    // Requests still under way call back once more and free themselves.
    for (int i = 0; i < 20; i++)
      Pass();
    StopPeers();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    fishClient_Settings_Reset();
    VLog_SetGlobalLevel(m_Level);
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  // For what a test file runs beside the worker.
  virtual void PollPeers(uint64_t now) { (void)now; }
  virtual void StopPeers() {}

  // One pass of the worker, 10 ms after the last.
  void Pass()
  {
    m_Clock.AdvanceMS(10);
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
    PollPeers(now);
  }

  void PassFor(uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 10)
      Pass();
  }

  // Passes with a millisecond of real time each for the servers' threads (a TLS handshake takes many),
  // until done or 30 s of real time.
  bool PassUntil(const std::function<bool()>& done)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end)
    {
      Pass();
      if (done())
        return true;
      poll(nullptr, 0, 1);
    }
    return false;
  }

  bool PassUntilState(const fishClientFile* transfer, int32_t state)
  {
    bool reached = PassUntil([&] { return transfer->state == state; });
    EXPECT_TRUE(reached) << "still " << fishClientFile_State_ToString(transfer->state) << ", not "
                         << fishClientFile_State_ToString(state);
    return reached;
  }

  bool Queued(const fishClientFile* transfer) const
  {
    return g_FishClient != nullptr && LinkedList_IndexOf(&g_FishClient->queue, transfer) >= 0;
  }

  FakeClock m_Clock{1700000000000ull, 1000000};
  std::string m_Bundle;
  int32_t m_Level = VLOG_LEVEL_INF;
};

} // namespace fishtest
