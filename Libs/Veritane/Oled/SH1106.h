// SH1106: the driver of the front panel's 128 x 64 OLED controller (132-column display memory) over
// an I2C transport given as callbacks, in this controller the companion chip's bridge at 0x78. The
// board master creates it, runs its work step on every pass of its prio task and switches it up and
// down as the presence watch reports the panel; the display's flush callback uploads changed tiles
// through it and the front-panel service switches the panel's light.
#pragma once

#include <cstdint>

#define SH1106_ADDRESS 0x78
#define SH1106_TILE_COUNT 64
#define SH1106_PROBE_INTERVAL_MS 1500
#define SH1106_STRIKES 4
#define SH1106_COLUMN_OFFSET 2 // display memory column of the panel's first visible column

// Wire forms: a command is {0x80, command}; display data is {0x40, 16 bytes of one tile}.
#define SH1106_CONTROL_COMMAND 0x80
#define SH1106_CONTROL_DATA 0x40
#define SH1106_CMD_NOP 0xE3
#define SH1106_CMD_DISPLAY_OFF 0xAE
#define SH1106_CMD_DISPLAY_ON 0xAF
#define SH1106_CMD_PAGE 0xB0
#define SH1106_CMD_COLUMN_LOW 0x00
#define SH1106_CMD_COLUMN_HIGH 0x10

enum SH1106_State : int32_t
{
  SH1106_STATE_WAITBRIDGE = 0,
  SH1106_STATE_SETUP = 1,
  SH1106_STATE_CLEAR = 2,
  SH1106_STATE_RUN = 3,
  SH1106_STATE_BRINGDOWN = 4,
  SH1106_STATE_OFF = 5,
};

struct SH1106;

// 1 when the transport can take a new batch of writes now.
typedef int32_t (*SH1106_ReadyFn)(void* context);
// 0 when the bytes were taken.
typedef int32_t (*SH1106_WriteFn)(void* context, uint8_t address, const uint8_t* bytes, int32_t length);
typedef void (*SH1106_PresenceFn)(SH1106* driver, uint8_t present, void* userData);
// The shape of SH1106_OnBridgeAck, as the transport calls it.
typedef void (*SH1106_AckFn)(void* driver, uint8_t address, uint8_t acknowledged);
// Registers handler (with driver as its user data) for the acknowledgement reports of address.
typedef int32_t (*SH1106_AckSourceFn)(void* context, uint8_t address, SH1106_AckFn handler, void* driver);

struct SH1106
{
  SH1106_ReadyFn ready;
  SH1106_WriteFn write;
  void* context;
  uint8_t address;
  int32_t geometry; // 0: 64 rows (the only panel fitted); else 32 rows
  int32_t state;    // SH1106_State
  uint64_t nextStepMS; // 0: none
  uint8_t flip;
  uint8_t flipped;
  uint8_t light;
  uint8_t broughtUp;
  uint8_t probe;
  uint64_t nextProbeMS; // 0: probe at once
  uint8_t presence;     // as last reported to the presence callback
  int32_t strikes;
  SH1106_PresenceFn presenceCallback;
  void* presenceUserData;
  uint8_t probePending;
  SH1106_AckSourceFn ackSource;
};

/* Construction. */
// 0; -1 no memory; -2 no place for the record. Not brought up: the first work step switches the
// panel off and watches for it.
int32_t SH1106_Initialize(uint8_t address, int32_t geometry, SH1106_ReadyFn ready, SH1106_WriteFn write, void* context,
                          SH1106** driver);
void SH1106_Dispose(SH1106* driver);

/* Commands. Each returns the write callback's result (the first failing one for a list). */
int32_t SH1106_SendCommand(SH1106* driver, uint8_t command);
int32_t SH1106_SendInitCommands(SH1106* driver);
int32_t SH1106_ResetOrientation(SH1106* driver);
int32_t SH1106_FlipScreenVertically(SH1106* driver);
int32_t SH1106_MirrorScreen(SH1106* driver);
int32_t SH1106_DisplayOn(SH1106* driver);
int32_t SH1106_DisplayOff(SH1106* driver);
int32_t SH1106_InvertDisplay(SH1106* driver);
int32_t SH1106_NormalDisplay(SH1106* driver);
int32_t SH1106_SetContrast(SH1106* driver, uint8_t contrast, uint8_t precharge, uint8_t comDetect);
int32_t SH1106_SetBrightness(SH1106* driver, uint8_t brightness);

/* Working. */
void SH1106_Work(SH1106* driver, uint64_t nowMS);
// 1 when it was down and now starts up; 0 when it was up already (or no driver).
int32_t SH1106_Bringup(SH1106* driver);
// The next work step switches the panel off.
void SH1106_Bringdown(SH1106* driver);

/* Presence. */
void SH1106_SetPresenceCallback(SH1106* driver, SH1106_PresenceFn callback, void* userData);
// With a source the driver learns of acknowledgements through SH1106_OnBridgeAck; without one the
// probe's write result stands for the answer.
void SH1106_SetAckSource(SH1106* driver, SH1106_AckSourceFn source);
// Forgets what was reported, without a callback: the companion chip rebooted under the driver.
void SH1106_ResetPresence(SH1106* driver);
void SH1106_OnBridgeAck(void* driver, uint8_t address, uint8_t acknowledged);

/* Updates. */
// Uploads the flagged tiles: 0 sent; 1 the transport is not ready; 2 not in Clear or Run; -1 no
// driver, flags or frame.
int32_t SH1106_Update(SH1106* driver, const uint8_t* tileFlags, const uint8_t* frameBuffer);
// The display's flush callback: (frame buffer, tile flags, driver).
int32_t SH1106_OnUpdate(const uint8_t* frameBuffer, const uint8_t* tileFlags, void* driver);
