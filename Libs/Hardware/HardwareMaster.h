// HardwareMaster: the run-time frame of the I/O board. The hardware service embeds one in its record
// right after it creates the board link: its prio task drives the board's serial link and the board
// link on every round, its hourly job keeps the board's real-time clock and the controller's wall
// clock in step through SNTP, and its cloud session "STRING(Hardware)" answers "Discover". It also
// wires the front panel: the companion chip's serial line, the I2C bridge over it, the SH1106 behind
// the bridge and the display drawn through it, with the knob's events going to the front-panel service.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/Serial.h"

#include <cstdint>

struct Display;
struct I2C_Serial;
struct SH1106;
struct Hardware;
struct NTPClient;
struct StateMachineTask;
struct wComSession;

extern const char g_HardwareMaster_SessionType[]; // "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"
constexpr uint64_t HardwareMaster_SyncIntervalMS = 3600000;
constexpr uint64_t HardwareMaster_ClockToleranceMS = 4000;
constexpr uint64_t HardwareMaster_RenderIntervalMS = 10;
// A board clock before this (2020-01-01) has lost its time: an unset or reset real-time clock
// counts from 0 or from its own epoch, and must never step the controller's clock.
constexpr uint64_t HardwareMaster_PlausibleFromMS = 1577836800000ull;
// ... and one past 2100 is garbage.
constexpr uint64_t HardwareMaster_PlausibleUntilMS = 4102444800000ull;

struct HardwareMaster
{
  Hardware* hardware;
  wComSession* session;
  StateMachineTask* task;
  uint64_t nextRenderTick;
  Serial serial;      // the front panel's line to its companion chip
  I2C_Serial* bridge; // none when the front panel could not be set up
  Display* display;
  SH1106* oled;
};

// The front panel's serial port; tests point it at a pseudo-terminal. Default "/dev/ttyUSB3".
extern const char* g_HardwareMaster_PanelSerialPath;
// The panel's I2C address on the companion chip's bus (8-bit form).
constexpr uint8_t HardwareMaster_OledAddress = 0x78;

// Where the hourly job asks for the time; tests swap it. Default NTPClient_Get.
typedef int32_t (*HardwareMaster_NTPGetFn)(NTPClient* client, void* context,
                                           void (*callback)(NTPClient*, uint64_t, int32_t, void*, uint64_t));
extern HardwareMaster_NTPGetFn g_HardwareMaster_NTPGet;

/* Construction. */
// 0; -2 the prio task cannot be created. Without a cloud session (no cloud yet) the board still
// runs; only "Discover" goes unanswered.
int32_t HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware);
void HardwareMaster_Dispose(HardwareMaster* master);
// -1 allocation, -2 initialisation, else 0.
int32_t HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out);
void HardwareMaster_DisposePtr(HardwareMaster** master);

/* Working. */
void HardwareMaster_Work(StateMachineTask* task, uint64_t nowMS);
// One round of the prio task on the record.
void HardwareMaster_Pass(HardwareMaster* master, uint64_t nowMS);
void HardwareMaster_SchedulerTask(void* key, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS);
// failed: non-zero when the query found no answer; ntpTimeMS is then not used.
void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t nowMS, int32_t failed, void* context,
                                 uint64_t ntpTimeMS);
// 0 not handled, 1 handled (answered or not).
int32_t HardwareMaster_MessageReceived(void* owner, ComMessage* message, uint64_t nowMS);

/* Front panel. */
// The bridge's event handler: a boot of the companion resets the panel's presence, knob and button
// reports go to the front-panel service. The user data is the master.
void I2C_Serial_Callback(I2C_Serial* bridge, int32_t event, int32_t value, void* userData);
// The display driver's presence handler: a panel that appears is brought up (and redrawn whole when
// it was down), one that goes away is brought down.
void HardwareMaster_OnDisplayPresence(SH1106* oled, uint8_t present, void* userData);
// The display driver's acknowledgement source: registers it with the bridge (the context).
int32_t I2C_Serial_RegisterDeviceVoid(void* bridge, uint8_t address, void (*handler)(void*, uint8_t, uint8_t),
                                      void* driver);
