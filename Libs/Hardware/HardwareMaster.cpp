/*
 * Runs the I/O board's background work from one record, the master, which serves as the user data
 * or key of nearly every callback registered here. Initialize opens the session, starts the prio
 * task, adds the hourly job and sets up the panel; Dispose undoes this, stopping the callers
 * before it takes away what they use. On each round the task works the board link, the board and
 * the panel driver, and redraws the display at a limited rate. The hourly job starts a time query
 * whose callback moves time in one direction: from board to controller when the query failed, from
 * SNTP to board when it succeeded.
 */
#include "Libs/Hardware/HardwareMaster.h"

#include "Libs/Buffer.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/PeripheralSync.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/I2C/I2C_Serial.h"
#include "Libs/Veritane/Oled/OledService.h"
#include "Libs/Veritane/Oled/SH1106.h"
#include "Libs/ntp.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "VoroCore/VoroCore.h"

#include <cstring>

static const char s_Tag[] = "HardwareMaster";
static const char s_RTCName[] = "INT/RTC";
const char g_HardwareMaster_SessionType[] = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
// Read when the panel is set up, so a change takes effect at the next HardwareMaster_Initialize
// and leaves a running panel alone.
const char* g_HardwareMaster_PanelSerialPath = SERIAL_PATH_FRONTPANEL;

static int32_t _HardwareMaster_NTPGet(NTPClient* client, void* context,
                                      void (*callback)(NTPClient*, uint64_t, int32_t, void*, uint64_t))
{
  return NTPClient_Get(client, context, callback);
}
HardwareMaster_NTPGetFn g_HardwareMaster_NTPGet = _HardwareMaster_NTPGet;

// Subtracts the smaller from the larger because the values are unsigned: for 1000 and 5000 it
// gives 4000, where a plain a - b would wrap to a huge number.
static uint64_t _HardwareMaster_Distance(uint64_t a, uint64_t b)
{
  return a > b ? a - b : b - a;
}

/* ------------------------------------------------------------ construction */

static int32_t _HardwareMaster_OpenSession(HardwareMaster* master)
{
  // The new session is spawned from the core session, so without that one there is nothing to
  // attach to.
  if (g_VoroCore.coreSession == nullptr || g_VoroCore.coreSession->session == nullptr)
    return -2;
  ComValue function;
  ComValue_Clear(&function);
  ComValue_SetString(&function, "Hardware", 0);
  ComValue channel;
  ComValue_Clear(&channel);
  channel.type = ComValue_Type_UI8;
  channel.value.u8 = 1;
  wComSession* session = nullptr;
  int32_t rc = wComSession_Spawn(g_VoroCore.coreSession->session, g_HardwareMaster_SessionType, &function, &channel,
                                 nullptr, &session);
  // A zero result without a session still counts as a failure and becomes -1, so the caller can
  // rely on rc alone.
  if (rc != 0 || session == nullptr)
    return rc != 0 ? rc : -1;
  // The owner has to be the master, because HardwareMaster_MessageReceived casts its owner
  // argument straight back to one.
  session->owner = master;
  session->messageCallback = HardwareMaster_MessageReceived;
  master->session = session;
  return 0;
}

/* ------------------------------------------------------------ front panel */

int32_t I2C_Serial_RegisterDeviceVoid(void* bridge, uint8_t address, void (*handler)(void*, uint8_t, uint8_t),
                                      void* driver)
{
  // Bridges two signatures: the display driver holds its bus as a plain void pointer, while the
  // bridge's own function wants its real type. The context must therefore be an I2C_Serial.
  return I2C_Serial_RegisterDevice((I2C_Serial*)bridge, address, handler, driver);
}

void HardwareMaster_OnDisplayPresence(SH1106* oled, uint8_t present, void* userData)
{
  HardwareMaster* master = (HardwareMaster*)userData;
  if (!present)
  {
    SH1106_Bringdown(oled);
    return;
  }
  // The redraw is tied to a result of 1 from the bring-up. The display can still be null here,
  // because the presence callback is installed before the display is created.
  if (SH1106_Bringup(oled) == 1 && master != nullptr && master->display != nullptr)
    Display_Invalidate(master->display);
}

void I2C_Serial_Callback(I2C_Serial* bridge, int32_t event, int32_t value, void* userData)
{
  (void)bridge;
  HardwareMaster* master = (HardwareMaster*)userData;
  // The bridge exists before the display driver does, so an event can find no driver yet; it is
  // then dropped.
  if (master == nullptr || master->oled == nullptr)
    return;
  if (event == I2C_SERIAL_EVENT_BOOT)
  {
    SH1106_ResetPresence(master->oled);
    return;
  }
  if (event != I2C_SERIAL_EVENT_ROTARY)
    return;
  uint64_t nowMS = SystemMonotonicMS();
  switch (value)
  {
  // The sign gives the direction and the size the speed: a fast step counts as four slow ones.
  case I2C_SERIAL_ROTARY_LEFT: OledService_OnRotary(-1); break;
  case I2C_SERIAL_ROTARY_LEFT_FAST: OledService_OnRotary(-4); break;
  case I2C_SERIAL_ROTARY_RIGHT: OledService_OnRotary(1); break;
  case I2C_SERIAL_ROTARY_RIGHT_FAST: OledService_OnRotary(4); break;
  case I2C_SERIAL_ROTARY_DOWN: OledService_OnButtonDown(nowMS); break;
  case I2C_SERIAL_ROTARY_UP: OledService_OnButtonUp(nowMS); break;
  default: break; // the chip's own push, double and triple clicks: the service times presses itself
  }
}

// Newest first, so that nothing is left pointing at what is already gone.
static void _HardwareMaster_DisposePanel(HardwareMaster* master)
{
  // The display draws through the driver, the driver writes through the bridge, and the bridge
  // uses the serial port, so they go in that order. Each pointer is checked and then cleared,
  // which lets the same function clean up a half-built panel as well as a complete one.
  if (master->display != nullptr)
    Display_Dispose(master->display);
  master->display = nullptr;
  // The bridge holds a handler that points at the driver, so the address is unregistered before
  // the driver is disposed.
  if (master->bridge != nullptr)
    I2C_Serial_UnregisterDevice(master->bridge, HardwareMaster_OledAddress);
  if (master->oled != nullptr)
    SH1106_Dispose(master->oled);
  master->oled = nullptr;
  if (master->bridge != nullptr)
    I2C_Serial_Dispose(master->bridge);
  master->bridge = nullptr;
  Serial_Dispose(&master->serial);
}

// A panel that cannot be set up costs the panel only: the board goes on without it.
static void _HardwareMaster_SetupPanel(HardwareMaster* master)
{
  memset(&master->serial, 0, sizeof master->serial);
  // Zero is a valid descriptor number, so a zeroed record alone would look like an open port. This
  // matters even if the next step fails, since HardwareMaster_Dispose later passes the record to
  // Serial_Dispose in any case.
  master->serial.descriptor = -1;
  int32_t rc = I2C_Serial_Initialize(I2C_Serial_Callback, master, &master->bridge);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "I2C_Serial_Initialize: %i", rc);
    return;
  }
  rc = Serial_Initialize(&master->serial, g_HardwareMaster_PanelSerialPath, SERIAL_BAUD_DEFAULT, 'n', 8, 1);
  // The port is handed to the bridge only once it is initialised; a failure of either step ends in
  // the same clean-up below.
  if (rc == 0)
    rc = I2C_Serial_UseSerial(master->bridge, &master->serial);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Serial_Initialize(%s): %i", g_HardwareMaster_PanelSerialPath, rc);
    _HardwareMaster_DisposePanel(master);
    return;
  }
  rc = SH1106_Initialize(HardwareMaster_OledAddress, 0, I2C_Serial_Ready, I2C_Serial_Write, master->bridge,
                         &master->oled);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "SH1106_Initialize: %i", rc);
    _HardwareMaster_DisposePanel(master);
    return;
  }
  master->oled->probe = 1;
  // Set before the display exists, which is why the handler tests master->display before it asks
  // for a redraw.
  SH1106_SetPresenceCallback(master->oled, HardwareMaster_OnDisplayPresence, master);
  SH1106_SetAckSource(master->oled, I2C_Serial_RegisterDeviceVoid);
  rc = Display_Initialize(128, 64, SH1106_OnUpdate, master->oled, &master->display);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Display_Initialize: %i", rc);
    _HardwareMaster_DisposePanel(master);
  }
}

int32_t HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware)
{
  if (master == nullptr)
    return -2;
  // Everything in the record is overwritten without being released, so a master that is in use
  // must go through HardwareMaster_Dispose first.
  memset(master, 0, sizeof *master);
  master->serial.descriptor = -1;
  master->hardware = hardware;
  // The board has to run before the controller is enrolled (a new user's first look at its points),
  // so a missing cloud costs only the "Discover" answer.
  int32_t rc = _HardwareMaster_OpenSession(master);
  if (rc != 0)
    VLOG_WRN(s_Tag, "HardwareMaster_Initialize: no cloud session (%i): Discover goes unanswered", rc);
  // The one step whose failure fails the whole call. The session opened above is then closed again
  // through HardwareMaster_Dispose, so the caller is left with only the record itself.
  master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
  if (master->task == nullptr)
  {
    VLOG_ERR(s_Tag, "HardwareMaster_Initialize: StateMachineWorker_CreatePrio failed");
    HardwareMaster_Dispose(master);
    return -2;
  }
  // The master is the job's key: HardwareMaster_Dispose removes the job by it, and the job passes
  // it on as the context of the time query.
  if (Scheduler_New(master, HardwareMaster_SchedulerTask, HardwareMaster_SyncIntervalMS, SCHEDULER_FLAG_REPEAT) ==
      nullptr)
    VLOG_WRN(s_Tag, "HardwareMaster_Initialize: no hourly job, the board's clock is not kept in step");
  // Reports nothing back, so a missing panel leaves the result at 0 and the null pointers make
  // HardwareMaster_Pass skip the panel's work.
  _HardwareMaster_SetupPanel(master);
  return 0;
}

void HardwareMaster_Dispose(HardwareMaster* master)
{
  if (master == nullptr)
    return;
  // The job and the task go before the panel and the hardware pointer, because they are what
  // reaches those. The record itself is not freed, and the hardware is only forgotten, not
  // disposed.
  Scheduler_Remove(master);
  if (master->session != nullptr)
  {
    wComSession* session = master->session;
    master->session = nullptr;
    // Owner and callback are cleared before the session is unspawned, so a message handled during
    // the close cannot reach a master that is going away.
    session->owner = nullptr;
    session->messageCallback = nullptr;
    if (session->parent != nullptr)
      wComSession_Unspawn(session->parent, session);
  }
  if (master->task != nullptr)
    StateMachineWorker_DeleteTask(master->task);
  master->task = nullptr;
  // A stop and start of the hardware service makes a new master: the old panel must not keep its
  // task and its port.
  _HardwareMaster_DisposePanel(master);
  master->hardware = nullptr;
}

int32_t HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out)
{
  if (out == nullptr)
    return -1;
  *out = nullptr;
  HardwareMaster* master = (HardwareMaster*)WAllocator_Calloc(sizeof(HardwareMaster));
  if (master == nullptr)
    return -1;
  // A failed Initialize has already released what it built, so just the memory is left to free.
  // Its own code is not passed on: the result is -2 for any failure.
  if (HardwareMaster_Initialize(master, hardware) != 0)
  {
    WAllocator_Free(master);
    return -2;
  }
  *out = master;
  return 0;
}

void HardwareMaster_DisposePtr(HardwareMaster** master)
{
  if (master == nullptr || *master == nullptr)
    return;
  HardwareMaster_Dispose(*master);
  WAllocator_Free(*master);
  *master = nullptr;
}

/* ------------------------------------------------------------ the prio task */

void HardwareMaster_Pass(HardwareMaster* master, uint64_t nowMS)
{
  if (master == nullptr)
    return;
  Hardware* hardware = master->hardware;
  if (hardware != nullptr)
  {
    // The link is worked ahead of the board logic that sits on it, both with the same time stamp.
    if (hardware->link != nullptr)
      wComLink_Work(hardware->link, nowMS);
    Hardware_Work(hardware, nowMS);
  }
  if (master->oled != nullptr)
    SH1106_Work(master->oled, nowMS);
  // Limits redraws to one per interval. A round at 1000 sets the next tick to 1010, so rounds up
  // to 1009 skip the drawing; a late round at 1037 sets 1047, and missed ticks are not made up.
  // The tick starts at 0, so the first round draws at once.
  if (nowMS >= master->nextRenderTick)
  {
    master->nextRenderTick = nowMS + HardwareMaster_RenderIntervalMS;
    if (master->display != nullptr)
      OledService_RenderTick(master->display, nullptr, nowMS);
  }
}

void HardwareMaster_Work(StateMachineTask* task, uint64_t nowMS)
{
  HardwareMaster_Pass(task != nullptr ? (HardwareMaster*)task->context : nullptr, nowMS);
}

/* ------------------------------------------------------------ clock sync */

void HardwareMaster_SchedulerTask(void* key, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS)
{
  (void)monotonicMS;
  (void)wallMS;
  (void)nextDueMS;
  // A query that never got its answer ends with the client's own time-out, so the next hour can
  // always start one; 1 here only means the previous one is still waiting.
  int32_t rc = g_HardwareMaster_NTPGet(nullptr, key, HardwareMaster_NTP_Callback);
  // The result is only logged; the time itself arrives later in HardwareMaster_NTP_Callback, with
  // the master as context.
  VLOG_DBG(s_Tag, "NTPClient_Get: %i", rc);
}

// The board's reading, used once: the next sync compares only against a fresh one.
static uint8_t _HardwareMaster_TakeRemoteTime(Peripheral* rtc, uint64_t* out)
{
  ComValue value;
  ComValue_Clear(&value);
  // On failure the output is left untouched, so the caller keeps the 0 it started with.
  if (Peripheral_GetValue(rtc, ComValue_Type_UI64, &value, 1) != 0)
    return 0;
  *out = value.value.u64;
  return 1;
}

void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t nowMS, int32_t failed, void* context, uint64_t ntpTimeMS)
{
  (void)client;
  (void)nowMS;
  HardwareMaster* master = (HardwareMaster*)context;
  // Falls back to the global board link when the context has none. The clock is then looked up by
  // name on every sync, so no pointer to it is kept between hours.
  Hardware* hardware = master != nullptr && master->hardware != nullptr ? master->hardware : g_Hardware;
  Peripheral* rtc = hardware != nullptr ? Hardware_SearchPeripheralByName(hardware, s_RTCName) : nullptr;
  if (rtc == nullptr)
  {
    VLOG_DBG(s_Tag, "NTPClient_Event_Response: INT/RTC Peripheral not found!");
    return;
  }
  char text[32];
  uint64_t boardTime = 0;
  uint8_t haveBoard = _HardwareMaster_TakeRemoteTime(rtc, &boardTime);
  if (haveBoard)
  {
    VLOG_DBG(s_Tag, "Remote time: %s", ms_time_to_string(nullptr, boardTime, 1, text, sizeof text));
    // The board's clock stands in for the wall clock only without an SNTP answer, and only when it
    // holds a plausible time: an RTC that lost its battery must not throw the controller back.
    uint8_t plausible = boardTime >= HardwareMaster_PlausibleFromMS && boardTime < HardwareMaster_PlausibleUntilMS;
    // All three conditions must hold before the controller's clock is set. With a failed query, a
    // plausible board clock 10 seconds off is taken over, while one exactly 4000 ms off is still
    // within tolerance.
    if (failed && plausible && _HardwareMaster_Distance(boardTime, SystemTimeMS()) > HardwareMaster_ClockToleranceMS)
    {
      SetSystemTimeMS(&boardTime);
      VLOG_DBG(s_Tag, "RTC: Synced local time to remote time");
    }
    else if (!plausible)
      VLOG_WRN(s_Tag, "RTC: remote time %llu is not plausible, not used", (unsigned long long)boardTime);
  }
  // From here on time flows the other way, from SNTP to the board, which needs a real answer.
  if (failed)
    return;
  VLOG_DBG(s_Tag, "NTP time: %s", ms_time_to_string(nullptr, ntpTimeMS, 1, text, sizeof text));
  // Without a board reading boardTime is still 0, so the distance is the whole SNTP time and the
  // board gets set. With a reading 3500 ms off, nothing is written.
  if (_HardwareMaster_Distance(ntpTimeMS, boardTime) <= HardwareMaster_ClockToleranceMS)
    return;
  uintptr_t token = (uintptr_t)master;
  void* object = nullptr;
  // The master's address serves as the token, and the release below must present the same one.
  int32_t claim = Peripheral_TakeOwnership(rtc, &object, token);
  if (claim < 0)
  {
    VLOG_ERR(s_Tag, "Failed to take ownership of RTC!");
    return;
  }
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI64;
  value.value.u64 = ntpTimeMS;
  Peripheral_SetValue(rtc, &value);
  VLOG_DBG(s_Tag, "RTC: Synced remote time to NTP time");
  // Ownership is given back only for a claim of 0; after a positive result it is left as it was.
  if (claim == 0)
    Peripheral_ReleaseOwnership(rtc, &object, token);
}

/* ------------------------------------------------------------ Discover */

int32_t HardwareMaster_MessageReceived(void* owner, ComMessage* message, uint64_t nowMS)
{
  (void)nowMS;
  HardwareMaster* master = (HardwareMaster*)owner;
  if (master == nullptr || message == nullptr || message->method.type != ComValue_Type_STRING)
    return 0;
  if (strcmp(message->method.value.text, "Discover") != 0)
  {
    ComMessage_Print("HardwareMaster_MessageReceived", message);
    return 0;
  }
  uint8_t version = 0;
  // An empty body reads as version 0. A version other than 1 counts as handled but gets no answer.
  if (Buffer_ReadUInt8(&message->body, &version) != 0)
    version = 0;
  if (version != 1)
    return 1;
  wComSession* session = master->session;
  ComMessage* response = nullptr;
  if (session == nullptr || wComSession_CreateResponseMessage(session, -1, message, &response) != 0 ||
      response == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to create reponse message!");
    return 1;
  }
  char name[128] = "";
  char area[128] = "";
  if (g_wComDevice_Identity != nullptr)
  {
    g_wComDevice_Identity(name, sizeof name, area, sizeof area);
    // Ends both texts whatever the identity function wrote, since they are added as strings below.
    name[sizeof name - 1] = '\0';
    area[sizeof area - 1] = '\0';
  }
  // Filled as the controller device's own answer fills it.
  uint8_t identity[16] = {};
  // Without a device, or with an ID of another type, the 16 bytes stay zero and still go out, so
  // the fields after them keep their place.
  if (session->device != nullptr && session->device->deviceID.type == ComValue_Type_UUID)
    memcpy(identity, session->device->deviceID.value.bytes, 16);
  // The order of these calls is the layout of the answer: version byte, 16 identity bytes, name,
  // area. The first failure skips the rest.
  int32_t rc = Buffer_AddUInt8(&response->body, 1);
  if (rc == 0)
    rc = Buffer_AddBuffer(&response->body, identity, 16);
  if (rc == 0)
    rc = Buffer_AddString(&response->body, name);
  if (rc == 0)
    rc = Buffer_AddString(&response->body, area);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "Failed to create reponse message!");
    wComSession_DestroyMessage(session, response);
    return 1;
  }
  rc = wComSession_SendMessage(session, response, 1000, 1, nullptr, nullptr);
  // A response that could not be sent is still ours to destroy; after a successful send it is not
  // touched again.
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "wComSession_SendMessage: %i", rc);
    wComSession_DestroyMessage(session, response);
  }
  return 1;
}
