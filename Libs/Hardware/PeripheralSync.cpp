#include "Libs/Hardware/PeripheralSync.h"

#include "Libs/Buffer.h"
#include "Libs/Hardware/PIO/Peripheral_Analog.h"
#include "Libs/Hardware/PIO/Peripheral_Digital.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wCom/wComSession.h"

#include <cstring>

static const char s_Tag[] = "Peripheral";

static uint8_t _PeripheralSync_IsMaster(const Peripheral* peripheral)
{
  return peripheral->hardware != nullptr && peripheral->hardware->role == (int32_t)Hardware_Role_Master;
}

static wComSession* _PeripheralSync_Session(const Peripheral* peripheral)
{
  return peripheral->hardware != nullptr ? peripheral->hardware->session : nullptr;
}

// A record taken from the other side changes name, type and enabled flag, so the point follows at
// once: a fresh controller whose files are empty learns its peripherals this way and must show them.
static void _PeripheralSync_Adopt(Peripheral* peripheral, const Peripheral_Settings* settings, Buffer* rest)
{
  // Settings the type cannot read leave its defaults; the header still counts (as when loading).
  Peripheral_SetupType(peripheral, settings->type, rest);
  peripheral->settings = *settings;
  peripheral->isRTC = strcmp(peripheral->settings.name, "INT/RTC") == 0 ? 1 : 0;
  peripheral->pointMissingLogged = 0;
  Peripheral_SyncVirtualPoint(peripheral);
}

static void _PeripheralSync_Refresh(Peripheral* peripheral)
{
  Peripheral_Hardware* hardware = peripheral->hardware;
  if (hardware != nullptr && hardware->refreshVirtualData != nullptr)
    hardware->refreshVirtualData(hardware->owner);
}

static void _PeripheralSync_LogRefused(const char* where, int32_t rc, const Peripheral_Settings* settings)
{
  if (rc == -10)
    VLOG_ERR(s_Tag, "Hardware.Peripheral: %s: refused type %u", where, (unsigned)settings->type);
  else if (rc == -11)
    VLOG_ERR(s_Tag, "Hardware.Peripheral: %s: refused direction %u", where, (unsigned)settings->direction);
}

/* ------------------------------------------------------------ synchronisation */

// 1 sent (the callback now owns the outcome), 0 not.
static int32_t _PeripheralSync_Offer(Peripheral* peripheral)
{
  VLOG_DBG(s_Tag, "Hardware.Peripheral: SYNC: %s", peripheral->settings.name);
  wComSession* session = _PeripheralSync_Session(peripheral);
  if (session == nullptr)
    return 0;
  ComMessage* message = nullptr;
  if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &message) != 0 ||
      message == nullptr)
    return 0;
  if (Buffer_AddUInt16(&message->body, peripheral->index) != 0 || Peripheral_BuildBuffer(peripheral, &message->body) != 0 ||
      wComSession_SendMessage(session, message, Peripheral_OfferTimeoutMS, 1, Peripheral_Sync_Callback, peripheral) != 0)
  {
    wComSession_DestroyMessage(session, message);
    return 0;
  }
  return 1;
}

static void _PeripheralSync_Input(Peripheral* peripheral, uint64_t now)
{
  if (!peripheral->remoteReceived)
    return;
  ComValue value = peripheral->localValue;
  uint8_t type = peripheral->settings.type;
  uint8_t hasObject = peripheral->object != nullptr && peripheral->objectType == type;
  if (type == PERIPHERAL_TYPE_ANALOG_INPUT && hasObject)
  {
    // The local value is only the remote one rounded by the 0.01 comparison; either is a reading.
    const ComValue* reading = ComValue_IsNumber(&peripheral->remoteValue) ? &peripheral->remoteValue : &value;
    if (ComValue_IsNumber(reading))
    {
      float converted =
        Peripheral_AnalogInput_Convert((const Peripheral_AnalogInput*)peripheral->object, ComValue_ToDouble(reading));
      ComValue_Clear(&value);
      ComValue_SetFloat(&value, converted, 1);
    }
  }
  else if (type == PERIPHERAL_TYPE_DIGITAL_INPUT && hasObject)
  {
    uint8_t state = Peripheral_DigitalInput_Apply((Peripheral_DigitalInput*)peripheral->object,
                                                  ComValue_ToBool(&peripheral->localValue), now);
    ComValue_Clear(&value);
    value.type = ComValue_Type_BOOL;
    value.value.boolean = state ? 1 : 0;
  }
  VirtualPoint_SetValue(peripheral->point, &value);
}

static void _PeripheralSync_Output(Peripheral* peripheral)
{
  // An owned output is driven by its owner alone.
  if (peripheral->owner != 0)
    return;
  ComValue value;
  ComValue_Clear(&value);
  if (VirtualPoint_GetValue(peripheral->point, &value) == 0)
    Peripheral_SetValue(peripheral, &value);
}

int32_t Peripheral_Work(Peripheral* peripheral, uint64_t now, uint8_t offerAllowed)
{
  if (peripheral == nullptr)
    return 0;
  if (peripheral->syncState == PERIPHERAL_SYNC_WAITING)
    return 1;
  if (peripheral->syncState == PERIPHERAL_SYNC_NONE && offerAllowed && _PeripheralSync_Offer(peripheral) == 1)
  {
    peripheral->syncState = PERIPHERAL_SYNC_WAITING;
    return 1;
  }
  if (!peripheral->settings.enabled)
    return 0;
  uint8_t type = peripheral->settings.type;
  if (type < PERIPHERAL_TYPE_COUNT && peripheral->object != nullptr && peripheral->objectType == type &&
      Peripheral_Functions_Work[type] != nullptr)
  {
    int32_t rc = Peripheral_Functions_Work[type](peripheral->object, now);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Hardware: Peripheral_Functions_Work: %i", (int)rc);
      return 2;
    }
  }
  if (peripheral->point == nullptr)
  {
    if (!peripheral->pointMissingLogged)
      VLOG_ERR(s_Tag, "Hardware: Peripheral %s has no virtual point", peripheral->settings.name);
    peripheral->pointMissingLogged = 1;
    return 0;
  }
  peripheral->pointMissingLogged = 0;
  if (peripheral->settings.direction == PERIPHERAL_DIRECTION_MRSW)
    _PeripheralSync_Input(peripheral, now);
  else
    _PeripheralSync_Output(peripheral);
  return 0;
}

int32_t Peripheral_Sync_Callback(void* context, ComMessage_Event event, ComMessage* request, ComMessage* answer,
                                 uint64_t now)
{
  (void)request;
  (void)now;
  Peripheral* peripheral = (Peripheral*)context;
  if (peripheral == nullptr)
    return 0;
  if (event == ComMessage_Event_TIMEOUT)
  {
    peripheral->syncState = PERIPHERAL_SYNC_NONE;
    return 0;
  }
  if (event == ComMessage_Event_REMOVED)
  {
    if (peripheral->syncState == PERIPHERAL_SYNC_WAITING)
      peripheral->syncState = PERIPHERAL_SYNC_NONE;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || answer == nullptr)
    return 0;

  int8_t code = 0;
  if (Buffer_ReadInt8(&answer->body, &code) != 0)
    return 0;
  if (code == PERIPHERAL_ANSWER_TAKEN || code == PERIPHERAL_ANSWER_NO_CHANGE)
  {
    VLOG_DBG(s_Tag, "Hardware.Peripheral: Sync peripheral response: %s", code == 0 ? "OK" : "No change");
    peripheral->syncState = PERIPHERAL_SYNC_DONE;
  }
  else if (code < 0)
  {
    VLOG_ERR(s_Tag, "Hardware.Peripheral: Sync peripheral response error: %i", (int)code);
    peripheral->syncState = PERIPHERAL_SYNC_NONE;
  }
  else if (code == PERIPHERAL_ANSWER_NEWER)
  {
    VLOG_DBG(s_Tag, "Hardware.Peripheral: Sync peripheral response: %i", (int)code);
    Peripheral_Settings board;
    int32_t rc = Peripheral_ReadBuffer(&answer->body, &board);
    if (rc != 0)
    {
      // A type or direction outside the tables would be used as an index later: the record stays.
      _PeripheralSync_LogRefused("Peripheral_Sync_Callback", rc, &board);
      VLOG_DBG(s_Tag, "Hardware.Peripheral: Peripheral_Read_Buffer: %i", (int)rc);
      return 0;
    }
    _PeripheralSync_Adopt(peripheral, &board, &answer->body);
    if (Peripheral_Save(peripheral) == 0)
    {
      peripheral->syncState = PERIPHERAL_SYNC_DONE;
      _PeripheralSync_Refresh(peripheral);
    }
    else
      VLOG_ERR(s_Tag, "Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save");
  }
  else
    VLOG_ERR(s_Tag, "Hardware.Peripheral: Sync peripheral response unknown code: %i", (int)code);
  return 1;
}

int32_t Peripheral_MessageReceived(Peripheral* peripheral, ComMessage* request)
{
  if (peripheral == nullptr || request == nullptr)
    return 0;
  Peripheral_Settings offered;
  int32_t rc = Peripheral_ReadBuffer(&request->body, &offered);
  if (rc != 0)
  {
    _PeripheralSync_LogRefused("Peripheral_MessageReceived", rc, &offered);
    VLOG_DBG(s_Tag, "Hardware.Peripheral: Peripheral_Read_Buffer: %i", (int)rc);
    return 0;
  }

  int8_t code;
  if (offered.saveTime > peripheral->settings.saveTime)
  {
    _PeripheralSync_Adopt(peripheral, &offered, &request->body);
    if (Peripheral_Save(peripheral) == 0)
    {
      peripheral->syncState = PERIPHERAL_SYNC_DONE;
      _PeripheralSync_Refresh(peripheral);
      code = PERIPHERAL_ANSWER_TAKEN;
    }
    else
      code = PERIPHERAL_ANSWER_NOT_STORED;
  }
  else if (offered.saveTime == peripheral->settings.saveTime)
  {
    peripheral->syncState = PERIPHERAL_SYNC_DONE;
    code = PERIPHERAL_ANSWER_NO_CHANGE;
  }
  else
    code = PERIPHERAL_ANSWER_NEWER;

  wComSession* session = _PeripheralSync_Session(peripheral);
  ComMessage* response = nullptr;
  if (wComSession_CreateResponseMessage(session, -1, request, &response) != 0 || response == nullptr)
  {
    VLOG_ERR(s_Tag, "Hardware.Peripheral: Sync: Failed to create response message");
    return 0;
  }
  if (Buffer_AddInt8(&response->body, code) != 0 ||
      (code == PERIPHERAL_ANSWER_NEWER && Peripheral_BuildBuffer(peripheral, &response->body) != 0) ||
      wComSession_SendMessage(session, response, 0, 0, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(session, response);
  return 0;
}

/* ------------------------------------------------------------ values */

int32_t Peripheral_SetValue(Peripheral* peripheral, const ComValue* value)
{
  if (peripheral == nullptr || value == nullptr)
    return 1;
  if (ComValue_Compare(value, &peripheral->localValue) == 0)
    return 1;
  peripheral->localValue = *value;
  peripheral->nextValueTime = 0;
  return 0;
}

int32_t Peripheral_SetRemote(Peripheral* peripheral, const ComValue* value)
{
  if (peripheral == nullptr || value == nullptr)
    return 0;
  peripheral->remoteValue = *value;
  uint8_t direction = peripheral->settings.direction;
  uint8_t master = _PeripheralSync_IsMaster(peripheral);
  if ((master && direction == PERIPHERAL_DIRECTION_MRSW) || (!master && direction == PERIPHERAL_DIRECTION_MWSR))
    Peripheral_SetValue(peripheral, value);
  peripheral->remoteReceived = 1;
  return 0;
}

int32_t Peripheral_GetValue(Peripheral* peripheral, uint8_t type, ComValue* out, uint8_t clear)
{
  if (peripheral == nullptr || peripheral->remoteValue.type != type)
    return -1;
  if (out != nullptr)
    *out = peripheral->remoteValue;
  if (clear == 1)
    ComValue_Clear(&peripheral->remoteValue);
  return 0;
}

/* ------------------------------------------------------------ ownership */

int32_t Peripheral_TakeOwnership(Peripheral* peripheral, void** object, uintptr_t token)
{
  if (peripheral == nullptr || token == 0)
    return -1;
  if (peripheral->owner == token)
    return 1;
  if (peripheral->owner != 0)
    return -1;
  peripheral->owner = token;
  if (object != nullptr)
    *object = peripheral->object;
  return 0;
}

int32_t Peripheral_ReleaseOwnership(Peripheral* peripheral, void** object, uintptr_t token)
{
  if (peripheral == nullptr || peripheral->owner != token)
    return -1;
  peripheral->owner = 0;
  if (object != nullptr)
    *object = nullptr;
  return 0;
}

/* ------------------------------------------------------------ the board link's table */

static int32_t _PeripheralSync_Register(void* owner, Peripheral* peripheral)
{
  return Hardware_RegisterPeripheral((Hardware*)owner, peripheral);
}

static void _PeripheralSync_RefreshLink(void* owner)
{
  Hardware_RefreshVirtualData((Hardware*)owner);
}

// Brings the link's view up to date. When the IO device changed (created, replaced or gone), the
// points the peripherals hold belonged to the old one, which frees its own points: they are
// forgotten, never destroyed through the wrong device, and made anew on the new one.
static Peripheral_Hardware* _PeripheralSync_Link(Hardware* hardware)
{
  Peripheral_Hardware* link = &hardware->peripheralLink;
  link->role = (int32_t)hardware->role;
  link->fileSystem = hardware->fs;
  link->session = hardware->session;
  link->owner = hardware;
  link->registerPeripheral = _PeripheralSync_Register;
  link->refreshVirtualData = _PeripheralSync_RefreshLink;
  if (link->device != hardware->ioDevice)
  {
    link->device = hardware->ioDevice;
    for (LinkedListNode* node = hardware->peripherals.first; node != nullptr; node = node->next)
    {
      Peripheral* peripheral = (Peripheral*)node->value;
      peripheral->point = nullptr;
      Peripheral_SyncVirtualPoint(peripheral);
    }
  }
  return link;
}

static int32_t _PeripheralSync_InitializePtr(Hardware* hardware, uint16_t index, Peripheral** out)
{
  if (hardware == nullptr)
    return -1;
  return Peripheral_InitializePtr(_PeripheralSync_Link(hardware), index, out);
}

static void _PeripheralSync_DisposePtr(Peripheral** peripheral)
{
  if (peripheral == nullptr || *peripheral == nullptr)
    return;
  Peripheral_Hardware* link = (*peripheral)->hardware;
  if (link != nullptr && link->owner != nullptr)
    _PeripheralSync_Link((Hardware*)link->owner);
  // An offer still in flight would call back into the freed record.
  if (link != nullptr && link->session != nullptr)
    wComSession_RemoveCallbacks(link->session, *peripheral);
  Peripheral_DisposePtr(peripheral);
}

static int32_t _PeripheralSync_WorkOp(Peripheral* peripheral, Hardware* hardware, uint64_t now, uint8_t mayStart)
{
  if (hardware != nullptr)
    _PeripheralSync_Link(hardware);
  return Peripheral_Work(peripheral, now, mayStart);
}

static int32_t _PeripheralSync_ReceivedOp(Peripheral* peripheral, ComMessage* message, uint64_t now)
{
  (void)now;
  return Peripheral_MessageReceived(peripheral, message);
}

const Hardware_PeripheralOps Peripheral_HardwareOps = {
  _PeripheralSync_InitializePtr,
  _PeripheralSync_DisposePtr,
  _PeripheralSync_WorkOp,
  _PeripheralSync_ReceivedOp,
  Peripheral_SetRemote,
  [](const Peripheral* p) { return p->index; },
  [](const Peripheral* p) { return (const char*)p->settings.name; },
  [](const Peripheral* p) { return p->settings.type; },
  [](const Peripheral* p) { return p->settings.id; },
  [](const Peripheral* p) { return p->settings.direction; },
  [](const Peripheral* p) { return (const ComValue*)&p->localValue; },
  [](const Peripheral* p) { return (const ComValue*)&p->remoteValue; },
  [](Peripheral* p) { return &p->nextValueTime; },
};
