/*
 * Drives the panel with a small state machine and uploads changed picture tiles, all traffic going
 * through the write callback. SH1106_Work takes at most one step a pass: wait for the transport,
 * send the init commands, pause, run, and on the way down switch the panel off once. Bringup and
 * Bringdown send nothing themselves; they set fields the next pass acts on. In Run and Off the
 * same work step also probes the panel, and a debounce turns the answers into presence reports for
 * the callback. Uploads are accepted in Clear and Run alone.
 */
#include "Libs/Veritane/Oled/SH1106.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstring>

static const char s_Tag[] = "SH1106";

static const uint64_t s_SetupPauseMS = 100;
static const uint64_t s_ClearPauseMS = 1000;

int32_t SH1106_Initialize(uint8_t address, int32_t geometry, SH1106_ReadyFn ready, SH1106_WriteFn write, void* context,
                          SH1106** driver)
{
  if (driver == nullptr)
    return -2;
  *driver = nullptr;
  // The fields not assigned below, such as broughtUp, nextStepMS and nextProbeMS, rely on this
  // block being zeroed.
  SH1106* created = (SH1106*)WAllocator_Calloc(sizeof(SH1106));
  if (created == nullptr)
  {
    VLOG_ERR(s_Tag, "SH1106_Initialize: no memory");
    return -1;
  }
  created->ready = ready;
  created->write = write;
  created->context = context;
  created->address = address;
  created->geometry = geometry;
  created->state = SH1106_STATE_WAITBRIDGE;
  created->light = 1;
  *driver = created;
  return 0;
}

void SH1106_Dispose(SH1106* driver)
{
  if (driver == nullptr)
    return;
  VLOG_DBG(s_Tag, "SH1106_Dispose");
  WAllocator_Free(driver);
}

/* ------------------------------------------------------------ commands */

int32_t SH1106_SendCommand(SH1106* driver, uint8_t command)
{
  if (driver == nullptr || driver->write == nullptr)
    return -1;
  const uint8_t bytes[2] = {SH1106_CONTROL_COMMAND, command};
  return driver->write(driver->context, driver->address, bytes, 2);
}

// Every command of the list goes out even after one fails; the first failure is the result.
static int32_t _SH1106_SendList(SH1106* driver, const uint8_t* commands, size_t count)
{
  int32_t result = 0;
  for (size_t i = 0; i < count; ++i)
  {
    int32_t rc = SH1106_SendCommand(driver, commands[i]);
    if (result == 0)
      result = rc;
  }
  return result;
}

int32_t SH1106_ResetOrientation(SH1106* driver)
{
  static const uint8_t list[] = {0xA0, 0xC0};
  return _SH1106_SendList(driver, list, sizeof list);
}

int32_t SH1106_SendInitCommands(SH1106* driver)
{
  if (driver == nullptr)
    return -1;
  // The multiplex ratio goes out as 0x7F, which the panel has always been driven with.
  static const uint8_t head[] = {0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00};
  int32_t result = _SH1106_SendList(driver, head, sizeof head);
  // Undoes any earlier flip on the panel, which is why the Setup step sends the flip again after
  // these commands without looking at flipped.
  int32_t rc = SH1106_ResetOrientation(driver);
  if (result == 0)
    result = rc;
  const uint8_t tall = driver->geometry == 0;
  const uint8_t tail[] = {0xDA, (uint8_t)(tall ? 0x12 : 0x02), 0x81, (uint8_t)(tall ? 0xCF : 0x8F), 0xD9, 0xF1,
                          0xDB, 0x40,                          0xA4, 0xA6,                          0x2E, 0xAF};
  rc = _SH1106_SendList(driver, tail, sizeof tail);
  return result == 0 ? rc : result;
}

int32_t SH1106_FlipScreenVertically(SH1106* driver)
{
  if (driver == nullptr)
    return -1;
  // Set whatever the writes return, so the Run step sends the flip once and not on each pass.
  driver->flipped = 1;
  static const uint8_t list[] = {0xA1, 0xC8};
  return _SH1106_SendList(driver, list, sizeof list);
}

int32_t SH1106_MirrorScreen(SH1106* driver)
{
  static const uint8_t list[] = {0xA0, 0xC8};
  return _SH1106_SendList(driver, list, sizeof list);
}

int32_t SH1106_DisplayOn(SH1106* driver)
{
  int32_t rc = SH1106_SendCommand(driver, SH1106_CMD_DISPLAY_ON);
  // light follows the panel only when the command was taken; after a failed write it keeps its old
  // value.
  if (rc == 0)
    driver->light = 1;
  return rc;
}

int32_t SH1106_DisplayOff(SH1106* driver)
{
  int32_t rc = SH1106_SendCommand(driver, SH1106_CMD_DISPLAY_OFF);
  if (rc == 0)
    driver->light = 0;
  return rc;
}

int32_t SH1106_InvertDisplay(SH1106* driver)
{
  return SH1106_SendCommand(driver, 0xA7);
}

int32_t SH1106_NormalDisplay(SH1106* driver)
{
  return SH1106_SendCommand(driver, 0xA6);
}

int32_t SH1106_SetContrast(SH1106* driver, uint8_t contrast, uint8_t precharge, uint8_t comDetect)
{
  const uint8_t list[] = {0xD9, precharge, 0x81, contrast, 0xDB, comDetect, 0xA4, 0xA6, 0xAF};
  return _SH1106_SendList(driver, list, sizeof list);
}

int32_t SH1106_SetBrightness(SH1106* driver, uint8_t brightness)
{
  // The factor would leave the byte range in the upper half, so 43 comes off there: 255 gives 298,
  // less 43 is 255. For 127 the result is 148 with nothing taken off.
  int32_t contrast = (int32_t)(brightness * 1.171);
  if (brightness >= 128)
    contrast -= 43;
  return SH1106_SetContrast(driver, (uint8_t)contrast, brightness == 0 ? 0 : 0xF1, (uint8_t)(brightness / 8));
}

/* ------------------------------------------------------------ presence */

void SH1106_SetPresenceCallback(SH1106* driver, SH1106_PresenceFn callback, void* userData)
{
  if (driver == nullptr)
    return;
  driver->presenceCallback = callback;
  driver->presenceUserData = userData;
}

void SH1106_SetAckSource(SH1106* driver, SH1106_AckSourceFn source)
{
  if (driver == nullptr)
    return;
  driver->ackSource = source;
  // Registers at once, with the driver itself as user data, so the transport must not report to it
  // after SH1106_Dispose.
  if (source != nullptr)
    source(driver->context, driver->address, SH1106_OnBridgeAck, driver);
}

void SH1106_ResetPresence(SH1106* driver)
{
  if (driver == nullptr)
    return;
  // nextProbeMS stays, so probing keeps its rhythm. A panel that is still there is reported again
  // after SH1106_STRIKES positive answers, because presence restarts at 0.
  driver->presence = 0;
  driver->strikes = 0;
  driver->probePending = 0;
}

static void _SH1106_Debounce(SH1106* driver, uint8_t present)
{
  // An answer that agrees with the reported state wipes the strikes, so a change needs four
  // differing answers in a row. If probes alone feed this, that is 3 x 1500 = 4500 ms from the
  // first differing answer to the report.
  if (present == driver->presence)
  {
    driver->strikes = 0;
    return;
  }
  if (++driver->strikes < SH1106_STRIKES)
    return;
  driver->presence = present;
  driver->strikes = 0;
  VLOG_DBG(s_Tag, "SH1106 at 0x%02X %s", driver->address, present ? "present" : "absent");
  // Called last, when presence and strikes already hold the new state, so the callback may call
  // back into the driver.
  if (driver->presenceCallback != nullptr)
    driver->presenceCallback(driver, present, driver->presenceUserData);
}

void SH1106_OnBridgeAck(void* context, uint8_t address, uint8_t acknowledged)
{
  SH1106* driver = (SH1106*)context;
  // The lowest address bit is the I2C read/write bit and is ignored: reports for 0x78 and 0x79
  // both match a driver at 0x78.
  if (driver == nullptr || (address & 0xFE) != (driver->address & 0xFE))
    return;
  driver->probePending = 0;
  _SH1106_Debounce(driver, acknowledged ? 1 : 0);
}

static void _SH1106_Probe(SH1106* driver, uint64_t nowMS)
{
  if (!driver->probe || (driver->nextProbeMS != 0 && nowMS < driver->nextProbeMS))
    return;
  // Moved on before anything is sent, so a failed or still unanswered probe also waits a full
  // interval before the next try.
  driver->nextProbeMS = nowMS + SH1106_PROBE_INTERVAL_MS;
  if (driver->ackSource != nullptr)
  {
    // One probe at a time: until SH1106_OnBridgeAck or SH1106_ResetPresence clears the flag, no
    // further NOP goes out and no strike is counted.
    if (driver->probePending)
      return;
    if (SH1106_SendCommand(driver, SH1106_CMD_NOP) == 0)
      driver->probePending = 1;
    return;
  }
  _SH1106_Debounce(driver, SH1106_SendCommand(driver, SH1106_CMD_NOP) == 0 ? 1 : 0);
}

/* ------------------------------------------------------------ working */

int32_t SH1106_Bringup(SH1106* driver)
{
  if (driver == nullptr || driver->broughtUp)
    return 0;
  driver->broughtUp = 1;
  driver->state = SH1106_STATE_WAITBRIDGE;
  // Drops a wait left from an earlier run, so the start is not held up.
  driver->nextStepMS = 0;
  return 1;
}

void SH1106_Bringdown(SH1106* driver)
{
  if (driver == nullptr || !driver->broughtUp)
    return;
  driver->broughtUp = 0;
  // Without this a bringdown during the pause after Clear would take effect up to a second late.
  driver->nextStepMS = 0;
}

void SH1106_Work(SH1106* driver, uint64_t nowMS)
{
  if (driver == nullptr)
    return;
  if (driver->nextStepMS != 0 && nowMS < driver->nextStepMS)
    return;
  // Bringdown leaves the state alone; this line diverts any working state. Bringdown and Off are
  // excluded so that the off command goes out once and not on every pass.
  if (!driver->broughtUp && driver->state != SH1106_STATE_BRINGDOWN && driver->state != SH1106_STATE_OFF)
    driver->state = SH1106_STATE_BRINGDOWN;
  switch (driver->state)
  {
  case SH1106_STATE_WAITBRIDGE:
    if (driver->ready != nullptr && driver->ready(driver->context) == 1)
      driver->state = SH1106_STATE_SETUP;
    return;
  case SH1106_STATE_SETUP:
    VLOG_DBG(s_Tag, "SH1106_State_Setup");
    SH1106_SendInitCommands(driver);
    if (driver->flip)
      SH1106_FlipScreenVertically(driver);
    driver->nextStepMS = nowMS + s_SetupPauseMS;
    driver->state = SH1106_STATE_CLEAR;
    return;
  // Sends nothing; it only starts the longer pause before Run. SH1106_Update already accepts tiles
  // in this state.
  case SH1106_STATE_CLEAR:
    VLOG_DBG(s_Tag, "SH1106_State_Clear");
    driver->nextStepMS = nowMS + s_ClearPauseMS;
    driver->state = SH1106_STATE_RUN;
    return;
  case SH1106_STATE_RUN:
    // Catches a flip requested after Setup had already passed.
    if (driver->flip && !driver->flipped)
      SH1106_FlipScreenVertically(driver);
    _SH1106_Probe(driver, nowMS);
    return;
  case SH1106_STATE_BRINGDOWN:
    VLOG_DBG(s_Tag, "SH1106_State_Bringdown");
    SH1106_DisplayOff(driver);
    driver->state = SH1106_STATE_OFF;
    return;
  case SH1106_STATE_OFF:
    // Probing goes on while the panel is off; otherwise a panel plugged in later would never be
    // reported.
    _SH1106_Probe(driver, nowMS);
    return;
  default:
    return;
  }
}

/* ------------------------------------------------------------ updates */

int32_t SH1106_Update(SH1106* driver, const uint8_t* tileFlags, const uint8_t* frameBuffer)
{
  if (driver == nullptr || tileFlags == nullptr || frameBuffer == nullptr)
    return -1;
  if (driver->ready == nullptr || driver->ready(driver->context) != 1)
    return 1;
  if (driver->state != SH1106_STATE_CLEAR && driver->state != SH1106_STATE_RUN)
    return 2;
  uint8_t data[17];
  data[0] = SH1106_CONTROL_DATA;
  for (int page = 0; page < 8; ++page)
  {
    uint8_t addressed = 0;
    for (int tile = 0; tile < 8; ++tile)
    {
      // Flags run row by row, eight tiles to a page. They are read but not cleared here, so that
      // is left to the caller.
      if (tileFlags[page * 8 + tile] != 1)
        continue;
      // The page is addressed once, before its first flagged tile; pages without flagged tiles
      // cause no traffic.
      if (!addressed)
      {
        SH1106_SendCommand(driver, (uint8_t)(SH1106_CMD_PAGE + page));
        addressed = 1;
      }
      // The column goes out as two nibbles, and 16-pixel tiles keep the low one constant. Tile 3
      // sends 0x02 and 0x13, which is column 0x32 = 50 = 3 x 16 + 2.
      SH1106_SendCommand(driver, (uint8_t)(SH1106_CMD_COLUMN_LOW + SH1106_COLUMN_OFFSET));
      SH1106_SendCommand(driver, (uint8_t)(SH1106_CMD_COLUMN_HIGH + tile));
      // One byte covers eight rows of a column, so a page takes 128 bytes and a tile 16: page 2,
      // tile 3 starts at 256 + 48 = 304.
      memcpy(data + 1, frameBuffer + page * 128 + tile * 16, 16);
      driver->write(driver->context, driver->address, data, (int32_t)sizeof data);
    }
  }
  return 0;
}

int32_t SH1106_OnUpdate(const uint8_t* frameBuffer, const uint8_t* tileFlags, void* driver)
{
  // The display passes the frame first and the flags second; SH1106_Update takes them the other
  // way round.
  return SH1106_Update((SH1106*)driver, tileFlags, frameBuffer);
}
