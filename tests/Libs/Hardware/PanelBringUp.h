// What the front panel's chain tests share: the hardware master's panel brought up against the
// stand-in companion chip on a pseudo-terminal, and whether the chip's display memory holds what
// the display's frame buffer holds.
#pragma once

#include "CompanionChip.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/I2C/I2C_Serial.h"
#include "Libs/Veritane/Oled/SH1106.h"

#include <gtest/gtest.h>

#include <functional>

// The test's passes: until done holds or limitMS milliseconds passed; whether it held.
using PanelRun = std::function<bool(const std::function<bool()>& done, int limitMS)>;

inline bool PanelShowsFrame(const CompanionChip& chip, const HardwareMaster& master)
{
  for (int page = 0; page < 8; ++page)
    for (int x = 0; x < 128; ++x)
      if (chip.Oled().Byte(x + OledMemory::kFirstVisibleColumn, page) != master.display->frameBuffer[page * 128 + x])
        return false;
  return true;
}

// Boot mark once the bridge has drained its line, then until the panel shows the service's screen.
inline void PanelBringUp(HardwareMaster& master, CompanionChip& chip, const PanelRun& run)
{
  ASSERT_TRUE(run([&] { return master.bridge->state == I2C_SERIAL_STATE_WAITBOOT; }, 1000));
  ASSERT_TRUE(chip.SendBoot());
  ASSERT_TRUE(run([&] { return master.bridge->state == I2C_SERIAL_STATE_RUNNING; }, 1000));
  // Four acknowledged probes, 1500 ms apart, make the panel present; then start-up and the full
  // refreshes of the invalidated display.
  ASSERT_TRUE(run([&] { return master.oled->presence == 1; }, 8000));
  ASSERT_TRUE(run([&] { return master.display->updateCount >= 4 && PanelShowsFrame(chip, master); }, 5000));
}
