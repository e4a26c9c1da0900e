// The fixture both UDP link tests start from: the log captured at DBG, a task worker that never sleeps,
// a fake clock (so a time message that got through would show) and a free port.
#pragma once

#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/UDP/UDPLinkTest.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

class UDPLinkFixture : public testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    port = UDPLinkTest_FreePort();
    ASSERT_NE(port, 0);
  }
  // After the test's own links are disposed.
  void TearDown() override
  {
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    FilesLogCapture_Uninstall();
  }

  static void NoSleep(uint32_t) {}

  FakeClock clock{1750000000000ull, 10000};
  uint64_t now = 10000;
  uint16_t port = 0;
};
