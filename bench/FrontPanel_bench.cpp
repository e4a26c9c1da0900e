// The front panel's frame: drawing a full page into the frame buffer (against a plain 1 KiB copy, the
// least any frame costs), the bytes one frame puts on the companion chip's line when one value on
// the page changes (against the whole frame's 1 KiB and against a forced full-screen update), and the
// frames per second the bridge carries to the stand-in chip over a real pseudo-terminal, with the
// figure a 115200 baud 8N1 line (11,520 bytes a second) allows for the same frame.
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Serial.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/I2C/I2C_Serial.h"
#include "Libs/Veritane/Oled/SH1106.h"

#include "CompanionChip.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>

namespace
{

constexpr double kLineBytesPerSecond = 115200 / 10.0;
constexpr double kFrameBytes = 1024;

// A page as the page view lays one out: a title bar, four labelled values, a gauge and a frame.
void DrawPage(Display* display, int value)
{
  Display_Clear(display);
  Display_FillRect(display, 0, 0, 128, 12, DISPLAY_COLOR_WHITE);
  Display_DrawString(display, 64, 1, "Boiler room", Monospaced_plain_8, DISPLAY_ALIGN_CENTER, DISPLAY_COLOR_BLACK);
  const char* labels[] = {"Supply", "Return", "Outdoor", "Pump"};
  for (int i = 0; i < 4; ++i)
  {
    char text[32];
    snprintf(text, sizeof text, "%d.%d\xC2\xB0" "C", 20 + (value + i) % 40, (value * 7 + i) % 10);
    Display_DrawString(display, 2, (int16_t)(14 + 11 * i), labels[i], Monospaced_plain_8, DISPLAY_ALIGN_LEFT,
                       DISPLAY_COLOR_WHITE);
    Display_DrawString(display, 92, (int16_t)(14 + 11 * i), text, Monospaced_plain_8, DISPLAY_ALIGN_RIGHT,
                       DISPLAY_COLOR_WHITE);
  }
  Display_DrawCircle(display, 112, 38, 12, DISPLAY_COLOR_WHITE);
  Display_DrawLine(display, 112, 38, (int16_t)(104 + value % 17), 28, DISPLAY_COLOR_WHITE);
  Display_DrawRect(display, 0, 12, 128, 52, DISPLAY_COLOR_WHITE);
}

void BM_FrontPanel_DrawPage(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  Display* display = nullptr;
  Display_Initialize(128, 64, nullptr, nullptr, &display);
  int value = 0;
  for (auto _ : state)
  {
    DrawPage(display, value++);
    benchmark::DoNotOptimize(display->frameBuffer);
  }
  state.counters["frames_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  Display_Dispose(display);
}
BENCHMARK(BM_FrontPanel_DrawPage);

// The floor: copying one frame's bytes.
void BM_FrontPanel_CopyFrame_reference(benchmark::State& state)
{
  static uint8_t from[1024], to[1024];
  for (auto _ : state)
  {
    from[0]++;
    memcpy(to, from, sizeof to);
    benchmark::DoNotOptimize(to);
  }
  state.counters["frames_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontPanel_CopyFrame_reference);

/* ------------------------------------------------------------ bytes per frame */

struct Counting
{
  uint64_t lineBytes = 0; // as the bridge frames them: the write's bytes and four of framing
  uint64_t dataWrites = 0;
};
int32_t CountingReady(void*) { return 1; }
int32_t CountingWrite(void* c, uint8_t, const uint8_t* bytes, int32_t length)
{
  Counting* counting = (Counting*)c;
  counting->lineBytes += (uint64_t)length + 4;
  counting->dataWrites += bytes[0] == SH1106_CONTROL_DATA;
  return 0;
}

// Arg 0: one value changes per frame (only changed tiles go); arg 1: every frame forced whole.
void BM_FrontPanel_UploadBytes(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  const uint8_t force = (uint8_t)state.range(0);
  Counting counting;
  SH1106* oled = nullptr;
  Display* display = nullptr;
  SH1106_Initialize(0x78, 0, CountingReady, CountingWrite, &counting, &oled);
  Display_Initialize(128, 64, SH1106_OnUpdate, oled, &display);
  SH1106_Bringup(oled);
  for (uint64_t now = 1; oled->state != SH1106_STATE_RUN; now += 100)
    SH1106_Work(oled, now);
  // Past the four full refreshes of a fresh display.
  for (int i = 0; i < 4; ++i)
  {
    DrawPage(display, 0);
    Display_Update(display, 1);
  }
  counting = Counting();
  int value = 0;
  uint64_t frames = 0;
  for (auto _ : state)
  {
    DrawPage(display, ++value);
    Display_Update(display, force);
    ++frames;
  }
  double perFrame = frames ? (double)counting.lineBytes / (double)frames : 0;
  state.counters["line_bytes_per_frame"] = perFrame;
  state.counters["tiles_per_frame"] = frames ? (double)counting.dataWrites / (double)frames : 0;
  state.counters["of_full_frame_1KiB"] = perFrame / kFrameBytes;
  state.counters["fps_at_115200"] = perFrame > 0 ? kLineBytesPerSecond / perFrame : 0;
  Display_Dispose(display);
  SH1106_Dispose(oled);
}
BENCHMARK(BM_FrontPanel_UploadBytes)->Arg(0)->Arg(1);

/* ------------------------------------------------------------ the bridge over a pseudo-terminal */

// Frames the bridge hands to the stand-in chip over a pseudo-terminal (which moves bytes as fast as
// both ends read), each frame waiting for the chip's acknowledgement of the one before, as the
// driver does. Arg as above.
void BM_FrontPanel_BridgeFrames(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  const uint8_t force = (uint8_t)state.range(0);
  StateMachineWorker_Initialize();
  CompanionChip chip;
  chip.AddOled(0x78);
  Serial serial{};
  Serial_Initialize(&serial, chip.SlavePath().c_str(), SERIAL_BAUD_DEFAULT, 'n', 8, 1);
  I2C_Serial* bridge = nullptr;
  I2C_Serial_Initialize(nullptr, nullptr, &bridge);
  I2C_Serial_UseSerial(bridge, &serial);
  SH1106* oled = nullptr;
  Display* display = nullptr;
  SH1106_Initialize(0x78, 0, I2C_Serial_Ready, I2C_Serial_Write, bridge, &oled);
  SH1106_SetAckSource(oled, I2C_Serial_RegisterDeviceVoid);
  Display_Initialize(128, 64, SH1106_OnUpdate, oled, &display);
  SH1106_Bringup(oled);
  // The bridge takes one byte a pass of the task worker, which passes many times for each byte a
  // 115200 baud line brings; over the unmetered pseudo-terminal it gets as many passes as it has
  // bytes waiting, or the chip's answers would pile up without end.
  auto pass = [&] {
    uint64_t now = SystemMonotonicMS();
    int waiting = 1;
    for (int i = 0; i < 512 && waiting > 0; ++i)
    {
      I2C_Serial_Work(bridge, now);
      if (serial.descriptor < 0 || ioctl(serial.descriptor, TIOCINQ, &waiting) != 0)
        waiting = 0;
    }
    SH1106_Work(oled, now);
    chip.Pump(0);
  };
  uint64_t until = SystemMonotonicMS() + 5000;
  bool booted = false;
  while (bridge->state != I2C_SERIAL_STATE_RUNNING && SystemMonotonicMS() < until)
  {
    if (bridge->state == I2C_SERIAL_STATE_WAITBOOT && !booted)
      booted = chip.SendBoot();
    pass();
  }
  while (oled->state != SH1106_STATE_RUN && SystemMonotonicMS() < until)
    pass();
  if (oled->state != SH1106_STATE_RUN)
  {
    state.SkipWithError("the bridge did not come up");
    return;
  }
  for (int i = 0; i < 4; ++i)
  {
    DrawPage(display, 0);
    while (Display_Update(display, 1) != 0 && SystemMonotonicMS() < until + 5000)
      pass();
  }
  size_t sentBefore = chip.Received().size();
  int value = 0;
  uint64_t frames = 0;
  for (auto _ : state)
  {
    DrawPage(display, ++value);
    // 1 while the driver waits for the bridge (every frame of the page changes some tile).
    for (int tries = 0; Display_Update(display, force) != 0 && tries < 100000; ++tries)
      pass();
    ++frames;
  }
  // The last frame's bytes reach the chip before the count is taken.
  for (int i = 0; i < 2000 && !I2C_Serial_Ready(bridge); ++i)
    pass();
  chip.Pump(20);
  double perFrame = frames ? (double)(chip.Received().size() - sentBefore) / (double)frames : 0;
  state.counters["frames_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
  state.counters["line_bytes_per_frame"] = perFrame;
  state.counters["fps_at_115200"] = perFrame > 0 ? kLineBytesPerSecond / perFrame : 0;
  Display_Dispose(display);
  SH1106_Dispose(oled);
  I2C_Serial_Dispose(bridge);
  Serial_Dispose(&serial);
  StateMachineWorker_Dispose();
}
BENCHMARK(BM_FrontPanel_BridgeFrames)->Arg(0)->Arg(1)->UseRealTime();

} // namespace
