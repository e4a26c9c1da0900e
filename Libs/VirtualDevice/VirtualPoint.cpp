/*
 * Builds a virtual point from JSON, takes in values for it, keeps its connections and settings,
 * and passes its value on. A point holds two values: received is what came in last, and value is
 * what the point shows; VirtualPoint_GetValue moves the first into the second. Setters mark what
 * happened in changed, cloudDirty and needSave. VirtualPoint_Work, meant to be called again and
 * again with a rising time, acts on the first two: it ends pulses, pulls inputs, sends to
 * connected points and the cloud, and logs to the time series.
 */
#include "Libs/VirtualDevice/VirtualPoint.h"

#include "Libs/JSON/jansson_extend.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"

#include <cstdio>
#include <cstring>
#include <string>

static const char s_Tag[] = "VirtualPoint";
static const char s_NoName[] = "No name!";

// Indexed by the enum value, so the order must follow the enum. The array takes its size from the
// Count entry: a reason added there without a name here would leave a null pointer at its place.
static const char* const s_NeedSaveReasonNames[VirtualDevice_NeedSaveReason_Count] = {
  "None", "ValueChanged", "ValueReceived", "ValueWritten", "ConnectionChanged", "DataChanged"};

const char* VirtualDevice_NeedSaveReason_ToString(int32_t reason)
{
  if (reason < 0 || reason >= (int32_t)VirtualDevice_NeedSaveReason_Count)
    return "UNKNOWN";
  return s_NeedSaveReasonNames[reason];
}

// ---------------------------------------------------------------------------------------------
// Helpers

uint32_t VirtualPoint_NameHash(const char* name, size_t length)
{
  // This is the 32-bit FNV-1a hash; the product wraps at 32 bits by design. An empty name gives
  // the start value.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; i++)
    hash = (hash ^ (uint8_t)name[i]) * 16777619u;
  return hash;
}

// Does not return null, so the result can go straight into std::string and printf formats even for
// a point without a device.
static const char* _VirtualPoint_DeviceID(const VirtualPoint* point)
{
  return point->device != nullptr ? point->device->id.text : "";
}

// A text member parsed as a ComValue; NONE when it is missing or does not parse.
static const char s_NoUnit[] = "";

static void _VirtualPoint_ParseMember(json_t* json, const char* name, ComValue* out)
{
  ComValue_Clear(out);
  const char* text = json_string_value(json_object_get(json, name));
  if (text != nullptr)
    ComValue_Parse(text, out);
}

// Most points have no settings: they share one empty object. Nothing changes a point's settings in
// place (new settings replace the point's object), so sharing it changes nothing a point shows.
static json_t* _VirtualPoint_EmptySettings(void)
{
  // The static pointer keeps one reference for good, and each point gets one more. Points can
  // therefore release it with json_decref like a copy of their own without the object being freed.
  // If creating it fails, the next call tries again.
  static json_t* s_EmptySettings = nullptr;
  if (s_EmptySettings == nullptr)
    s_EmptySettings = json_object();
  return json_incref(s_EmptySettings);
}

// The settings a point keeps of an object (null: none): a copy, or the shared empty object.
static json_t* _VirtualPoint_KeepSettings(json_t* settings)
{
  // Either way the caller owns one reference, so it need not know whether it got the shared object
  // or a copy.
  if (settings == nullptr || json_object_size(settings) == 0)
    return _VirtualPoint_EmptySettings();
  return json_deep_copy(settings);
}

// Reasons rank by their enum value, and the highest one seen is kept. Going by the name table,
// ValueReceived (2) followed by ValueWritten (3) ends at 3, and the reverse order stays at 3.
static void _VirtualPoint_RaiseNeedSave(VirtualPoint* point, VirtualDevice_NeedSaveReason reason)
{
  if (reason > point->needSave)
    point->needSave = reason;
}

// The pulse part is allocated for pulse points alone, so the pointer itself is the flag.
static bool _VirtualPoint_IsPulse(const VirtualPoint* point)
{
  return point->pulse != nullptr;
}

// Needs the device, the value type, the unit and point->name to be set already. On failure the
// point simply has no log: series stays null and log stays 0.
static void _VirtualPoint_OpenSeries(VirtualPoint* point, const char* pointName, uint64_t interval)
{
  // The series id is derived from the device id and the point name, so the same point finds its
  // old series after a restart. Changing this text, or renaming the point, leads to a different
  // series.
  std::string seed = std::string("cdb-") + _VirtualPoint_DeviceID(point) + "-" + pointName;
  uuid_GenerateHash(&point->seriesID, seed.c_str());
  TimeSeries* series = nullptr;
  int32_t rc = TimeSeriesRegistry_Acquire(point->seriesID.text, 1, &series);
  // Here 1 means the series was acquired but is new and still has to be created, 0 that an
  // existing one was loaded, and anything else that there is nothing to release.
  if (rc == 1)
  {
    int32_t created = TimeSeries_Create(series, 0, interval, point->value.type);
    if (created != 0)
    {
      VLOG_ERR(s_Tag, "VirtualPoint: TimeSeries_Create failed: %i", created);
      // The acquire did succeed, so it is given back here; log is still 0, which keeps
      // VirtualPoint_Dispose from releasing it a second time.
      TimeSeriesRegistry_Release(point->seriesID.text, 1);
      return;
    }
    if (point->unit[0] != '\0')
      TimeSeries_SetUnit(series, point->unit);
  }
  else if (rc == 0)
    VLOG_INF(s_Tag, "VirtualPoint: Loaded TimeSeries log for %s (uuid: %s)", point->name, point->seriesID.text);
  else
  {
    VLOG_ERR(s_Tag, "VirtualPoint: TimeSeriesRegistry_Acquire failed: %i", rc);
    return;
  }
  point->series = series;
  // Marks that this point holds the series in the registry and must release it on disposal.
  point->log = 1;
  std::string description = std::string("VirtualPoint log ") + _VirtualPoint_DeviceID(point) + "." + point->name;
  TimeSeriesMeta_Set(point->seriesID.text, pointName[0] != '\0' ? pointName : nullptr, description.c_str());
}

// ---------------------------------------------------------------------------------------------
// Construction

int32_t VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* pointJSON, const char* storedValue,
                                json_t* storedSettings)
{
  // Dumping the JSON costs time and memory, so it is done only when the text will be logged.
  if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
  {
    char* text = pointJSON != nullptr ? jansson_dumps(pointJSON, JSON_COMPACT) : nullptr;
    VLOG_DBG(s_Tag, "VirtualPoint_Initialize(%s): %s", storedValue != nullptr ? storedValue : "NULL",
             text != nullptr ? text : "");
    WAllocator_Free(text);
  }
  // Expects raw memory: anything an earlier point held there would be lost, not freed. Zeroing
  // first is what lets VirtualPoint_Dispose handle a point whose construction stopped halfway.
  memset(point, 0, sizeof *point);
  point->device = device;
  point->settings = _VirtualPoint_KeepSettings(json_is_object(storedSettings) ? storedSettings : nullptr);

  ComValue_Clear(&point->value);
  // A stored value wins over the one in the JSON, so a point comes back with its last saved value
  // instead of its default.
  const char* valueText = storedValue != nullptr ? storedValue : json_string_value(json_object_get(pointJSON, "value"));
  if (valueText != nullptr && ComValue_Parse(valueText, &point->value) < 0)
    ComValue_Clear(&point->value);

  json_int_t direction = json_integer_value(json_object_get(pointJSON, "direction"));
  // Anything but 1 becomes 0. Direction 0 is the input side: such a point pulls from its
  // connections and, while connected, refuses values from elsewhere.
  point->direction = direction == 1 ? 1 : 0;
  const char* name = json_string_value(json_object_get(pointJSON, "name"));
  point->name = strdup_(name != nullptr ? name : s_NoName);
  point->nameHash = point->name != nullptr ? VirtualPoint_NameHash(point->name, strlen(point->name)) : 0;
  const char* unit = json_string_value(json_object_get(pointJSON, "unit"));
  // Most points have no unit: they share one empty text rather than a copy each.
  point->unit = unit != nullptr && unit[0] != '\0' ? strdup_(unit) : (char*)s_NoUnit;

  json_int_t type = json_integer_value(json_object_get(pointJSON, "type"));
  // Keeps the type inside the enum before it is narrowed to 8 bits; a missing type reads as 0.
  if (type < 0 || type >= (json_int_t)ComValue_Type_Count)
    type = 0;
  // The declared type wins. A text that parsed to another type is dropped rather than converted,
  // and the point starts with a cleared value of the declared type.
  if (point->value.type != (uint8_t)type)
  {
    ComValue_Clear(&point->value);
    point->value.type = (uint8_t)type;
  }
  point->received = point->value;
  // Makes the first VirtualPoint_GetValue report a new value although both values are equal, so
  // the start value also gets marked for sending.
  point->receivedFlag = 1;
  point->needSave = VirtualDevice_NeedSaveReason_None;
  ComValue pulse;
  _VirtualPoint_ParseMember(pointJSON, "pulse", &pulse);
  if (pulse.type != ComValue_Type_NONE)
  {
    point->pulse = (VirtualPointPulse*)WAllocator_Alloc(sizeof(VirtualPointPulse));
    if (point->pulse == nullptr)
    {
      // The caller's reference to pointJSON is taken over on every path, failures included, so the
      // caller must not release it again.
      json_decref(pointJSON);
      return -1;
    }
    point->pulse->pulse = pulse;
    _VirtualPoint_ParseMember(pointJSON, "default", &point->pulse->defaultValue);
  }

  // A missing or zero interval means no log. This step comes last because the series needs the
  // final type, name and unit.
  uint64_t logInterval = (uint64_t)json_integer_value(json_object_get(pointJSON, "logInterval"));
  if (logInterval != 0 && point->name != nullptr && point->unit != nullptr)
    _VirtualPoint_OpenSeries(point, name != nullptr ? name : "", logInterval);
  // Must stay after the series is opened, because name and unit still point into this object.
  json_decref(pointJSON);
  return 0;
}

int32_t VirtualPoint_InitializePtr(VirtualDevice* device, json_t* pointJSON, const char* storedValue,
                                   json_t* storedSettings, VirtualPoint** out)
{
  VirtualPoint* point = (VirtualPoint*)WAllocator_Alloc(sizeof(VirtualPoint));
  if (point == nullptr)
  {
    json_decref(pointJSON);
    return -1;
  }
  int32_t rc = VirtualPoint_Initialize(point, device, pointJSON, storedValue, storedSettings);
  // VirtualPoint_Initialize reports only a failed pulse allocation, so the copied texts and
  // settings are checked here. On either failure code *out is left untouched.
  if (rc != 0 || point->name == nullptr || point->unit == nullptr || point->settings == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualPoint_InitializePtr failed with error code: %d", rc != 0 ? rc : -1);
    VirtualPoint_Dispose(point);
    WAllocator_Free(point);
    return -2;
  }
  *out = point;
  return 0;
}

// Frees what the point holds but not the point itself. Released fields are reset, so a second call
// frees nothing twice.
void VirtualPoint_Dispose(VirtualPoint* point)
{
  if (point == nullptr)
    return;
  if (point->log == 1)
  {
    TimeSeriesRegistry_Release(point->seriesID.text, 1);
    point->log = 0;
  }
  // The series belongs to the registry, so the pointer is only forgotten, not freed.
  point->series = nullptr;
  json_decref(point->settings);
  point->settings = nullptr;
  WAllocator_Free(point->pulse);
  point->pulse = nullptr;
  WAllocator_Free(point->name);
  // A point without a unit points at the static shared text, which must not reach the allocator;
  // comparing the address tells the two apart.
  if (point->unit != s_NoUnit)
    WAllocator_Free(point->unit);
  point->name = point->unit = nullptr;
  for (char*& slot : point->connections)
  {
    WAllocator_Free(slot);
    slot = nullptr;
  }
  // The address texts were freed first, since this array holds the only pointers to them.
  WAllocator_Free(point->connections.slots);
  point->connections.slots = nullptr;
  point->connected = 0;
}

void VirtualPoint_DisposePtr(VirtualPoint** point)
{
  if (point == nullptr || *point == nullptr)
    return;
  VirtualPoint_Dispose(*point);
  WAllocator_Free(*point);
  *point = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Values

int32_t VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value)
{
  if (point == nullptr || value == nullptr)
    return -1;
  // Returns 1 for an equal value and marks nothing, so setting the same value again causes neither
  // a save nor an early transmission.
  if (ComValue_Compare(&point->value, value) == 0)
    return 1;
  // Only value changes here. While received differs from it, the next VirtualPoint_GetValue puts
  // the received value back.
  point->value = *value;
  _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_ValueChanged);
  point->changed = 1;
  point->cloudDirty = 1;
  return 0;
}

// Takes over a waiting received value. 0 means the value was renewed and 1 that nothing new came;
// for a valid point, out is filled in both cases.
int32_t VirtualPoint_GetValue(VirtualPoint* point, ComValue* out)
{
  if (point == nullptr)
    return 1;
  // The flag covers the case where a value counts as new although it equals the current one, as
  // after construction.
  if (point->receivedFlag || ComValue_Compare(&point->received, &point->value) != 0)
  {
    point->value = point->received;
    point->changed = 1;
    point->cloudDirty = 1;
    point->receivedFlag = 0;
    if (out != nullptr)
      *out = point->value;
    return 0;
  }
  if (out != nullptr)
    *out = point->value;
  return 1;
}

// Reads without taking over a received value and without touching the flags, so it does not hide a
// new value from VirtualPoint_GetValue.
int32_t VirtualPoint_PeekValue(const VirtualPoint* point, ComValue* out)
{
  if (point == nullptr || out == nullptr)
    return -1;
  *out = point->value;
  return 0;
}

// Stores an incoming value in received, not in value. Returns 0 when taken, 1 when it equals the
// last one, 2 when the point is an input fed by a connection, and -1 when it is refused.
int32_t VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value)
{
  if (point == nullptr)
    return -1;
  // The next pull would overwrite a value set here, so a connected input accepts none.
  if (point->direction == 0 && point->connected)
    return 2;
  if (_VirtualPoint_IsPulse(point))
  {
    // A pulse point ignores the value given, null included. A second trigger during a pulse moves
    // the end further out. The end is in SystemTimeMS time, and VirtualPoint_Work must compare it
    // with that same clock.
    point->pulseEnd = SystemTimeMS() + VIRTUALPOINT_PULSE_MS;
    point->received = point->pulse->pulse;
    return 0;
  }
  if (value == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value");
    return -1;
  }
  if (ComValue_Compare(&point->received, value) == 0)
    return 1;
  if (value->type == point->value.type)
  {
    point->received = *value;
    _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_ValueReceived);
    return 0;
  }
  if (ComValue_IsNumber(value) && ComValue_IsNumber(&point->value))
  {
    // The conversion works on a copy that already has the point's type, so a number that does not
    // fit leaves received unchanged and falls through to the mismatch.
    ComValue converted = point->received;
    converted.type = point->value.type;
    if (ComValue_SetSmart(&converted, value) == 0)
    {
      point->received = converted;
      _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_ValueReceived);
      return 0;
    }
  }
  VLOG_DBG(s_Tag, "VirtualPoint_ReceivedValue: Type mismatch receiving value for point %s.%s",
           _VirtualPoint_DeviceID(point), point->name);
  return -1;
}

int32_t VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value)
{
  int32_t rc = VirtualPoint_ReceivedValue(point, value);
  // ValueWritten ranks above the ValueReceived that may have just been raised, so a write replaces
  // that reason. An equal value (1) raises nothing.
  if (rc == 0)
    _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_ValueWritten);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Connections

int32_t VirtualPoint_IsConnected(const VirtualPoint* point, const char* address)
{
  // A null address asks whether there is any connection at all.
  if (point == nullptr)
    return 0;
  for (const char* slot : point->connections)
  {
    // Empty slots can lie between used ones, since disconnecting clears a slot in place.
    if (slot == nullptr)
      continue;
    if (address == nullptr || strcmp(slot, address) == 0)
      return 1;
  }
  return 0;
}

// The flag mirrors the slots so that VirtualPoint_ReceivedValue need not search them; it has to be
// renewed after a slot is cleared.
static void _VirtualPoint_UpdateConnected(VirtualPoint* point)
{
  point->connected = 0;
  for (const char* slot : point->connections)
    if (slot != nullptr)
      point->connected = 1;
}

int32_t VirtualPoint_Connect(VirtualPoint* point, const char* address)
{
  if (point == nullptr || address == nullptr)
    return -1;
  // Refusing duplicates means one address fills at most one slot, which is why
  // VirtualPoint_Disconnect can stop at the first match.
  if (VirtualPoint_IsConnected(point, address))
    return 1;
  // The slot array is allocated with the first connection. It must be zeroed, because a null slot
  // means free.
  if (point->connections.slots == nullptr)
  {
    point->connections.slots = (char**)WAllocator_Calloc(VIRTUALPOINT_CONNECTIONS * sizeof(char*));
    if (point->connections.slots == nullptr)
      return -1;
  }
  for (char*& slot : point->connections)
  {
    if (slot != nullptr)
      continue;
    // The first free slot is used: with slots A, empty, C, a new address goes between them.
    slot = strdup_(address);
    if (slot == nullptr)
      return -1;
    point->connected = 1;
    _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_ConnectionChanged);
    return 0;
  }
  // All VIRTUALPOINT_CONNECTIONS slots are in use.
  return -1;
}

int32_t VirtualPoint_Disconnect(VirtualPoint* point, const char* address)
{
  if (point == nullptr || address == nullptr)
    return 1;
  for (char*& slot : point->connections)
  {
    if (slot == nullptr || strcmp(slot, address) != 0)
      continue;
    WAllocator_Free(slot);
    slot = nullptr;
    _VirtualPoint_UpdateConnected(point);
    _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_ConnectionChanged);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Settings and description

json_t* VirtualPoint_GetSettings(const VirtualPoint* point)
{
  // Borrowed, not a new reference. The caller must neither change nor release it, since it may be
  // the empty object shared by many points.
  return point != nullptr ? point->settings : nullptr;
}

int32_t VirtualPoint_SetSettings(VirtualPoint* point, json_t* settings)
{
  if (point == nullptr)
    return -1;
  if (settings != nullptr && !json_is_object(settings))
    return -2;
  // Copied before the old object is released, so a failed copy keeps the old settings, and passing
  // the point's own settings works too. Null or an empty object resets the point to the shared
  // one.
  json_t* copy = _VirtualPoint_KeepSettings(settings);
  if (copy == nullptr)
    return -3;
  json_decref(point->settings);
  point->settings = copy;
  _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_DataChanged);
  return 0;
}

// Builds a new object that the caller owns; it shares nothing with the point, so it may outlive
// it.
json_t* VirtualPoint_GetData(const VirtualPoint* point)
{
  if (point == nullptr)
    return nullptr;
  json_t* connections = json_array();
  for (const char* slot : point->connections)
    if (slot != nullptr)
      json_array_append_new(connections, json_string(slot));
  json_t* data = json_object();
  json_object_set_new(data, "name", json_string(point->name));
  json_object_set_new(data, "direction", json_integer(point->direction));
  json_object_set_new(data, "type", json_integer(point->value.type));
  json_object_set_new(data, "isPulse", json_boolean(_VirtualPoint_IsPulse(point)));
  json_object_set_new(data, "value", json_string(ComValue_ToString(&point->value)));
  json_object_set_new(data, "unit", json_string(point->unit));
  json_object_set_new(data, "settings", json_deep_copy(point->settings));
  json_object_set_new(data, "connections", connections);
  json_object_set_new(data, "logUUID", point->log == 1 ? json_string(point->seriesID.text) : json_null());
  return data;
}

int32_t VirtualPoint_GetAddress(const VirtualPoint* point, char* buffer, uint32_t size)
{
  int written = snprintf(buffer, size, "%s.%s", _VirtualPoint_DeviceID(point), point->name);
  // snprintf returns the length the full text needs, so a result of size or more means it was cut
  // off. An address of 10 characters needs a size of 11: with 10 the result is -1.
  return written < 0 || (uint32_t)written >= size ? -1 : written;
}

// ---------------------------------------------------------------------------------------------
// Work

void VirtualPoint_Work(VirtualPoint* point, uint64_t now)
{
  VirtualDevice* device = point->device;
  bool pulse = _VirtualPoint_IsPulse(point);
  // A pulseEnd of 0 means no pulse is running, and resetting it makes the end happen once. The
  // clock is SystemTimeMS rather than now, matching the place where pulseEnd is set.
  if (pulse && point->pulseEnd != 0 && SystemTimeMS() >= point->pulseEnd)
  {
    point->pulseEnd = 0;
    point->received = point->pulse->defaultValue;
    point->changed = 1;
    VLOG_DBG(s_Tag, "VirtualPoint_Work: Pulse ended for %s.%s, reverting to default value %s",
             _VirtualPoint_DeviceID(point), point->name, ComValue_ToString(&point->pulse->defaultValue));
  }

  // The first pass only starts the timer, so the first pull comes VIRTUALPOINT_PULL_MS later.
  if (point->lastPull == 0)
    point->lastPull = now;
  if (point->direction == 0 && now >= point->lastPull + VIRTUALPOINT_PULL_MS)
  {
    // With several connections each is read in turn, so received ends up with the value of the
    // last one that answered. One that fails is logged and skipped.
    for (const char* slot : point->connections)
    {
      if (slot == nullptr)
        continue;
      ComValue pulled;
      int32_t rc = VirtualDevice_ReceivePoint(device, slot, &pulled);
      if (rc != 0)
      {
        VLOG_ERR(s_Tag, "VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d", _VirtualPoint_DeviceID(point),
                 point->name, rc);
        continue;
      }
      if (ComValue_Compare(&pulled, &point->received) != 0)
      {
        point->received = pulled;
        _VirtualPoint_RaiseNeedSave(point, VirtualDevice_NeedSaveReason_ValueReceived);
      }
    }
    // Set even when reads failed, so a broken connection is tried again after a full interval and
    // not on each pass.
    point->lastPull = now;
  }

  // A changed value goes out after the changed interval. Other values are repeated after the
  // forced interval, except for pulse points, whose value is not sent again without a change.
  if ((point->changed && now >= point->lastTransmit + VIRTUALPOINT_TRANSMIT_CHANGED_MS) ||
      (!pulse && now >= point->lastTransmit + VIRTUALPOINT_TRANSMIT_FORCED_MS))
  {
    for (const char* slot : point->connections)
      if (slot != nullptr)
        VirtualDevice_TransmitPoint(device, point, slot, &point->value);
    point->lastTransmit = now;
    point->changed = 0;
  }

  // The heartbeat becomes nonzero once a session has sent one, and this choice tests nothing but
  // that.
  bool fast = g_VirtualManager != nullptr && g_VirtualManager->heartbeat != 0;
  uint64_t check = fast ? VirtualPoint_CloudCheckFastMS : VirtualPoint_CloudCheckSlowMS;
  uint64_t forced = fast ? VirtualPoint_CloudForcedFastMS : VirtualPoint_CloudForcedSlowMS;
  // The check interval is the least time between two updates, even for a changed value; the forced
  // interval sends an unchanged one as well.
  if (now >= point->lastCloudUpdate + check && (point->cloudDirty || now >= point->lastCloudUpdate + forced))
  {
    // -3: the queue can never hold this one; it waits for the next cadence rather than every pass.
    int32_t rc = VirtualDevice_PointUpdate(device, point, &point->value);
    // Any other code leaves the flag and the time as they are, so the update is tried again on the
    // next pass.
    if (rc == 0 || rc == -3)
    {
      point->cloudDirty = 0;
      point->lastCloudUpdate = now;
    }
  }

  if (point->series != nullptr)
  {
    // 0 means no slot has been worked out yet, so the first pass plans one.
    if (point->nextLogTime == 0)
      point->nextLogTime = TimeSeries_GetNextMonTime(point->series, now);
    // Without a write left in this pass the value is logged on a later one, still in its slot.
    if (now >= point->nextLogTime && VirtualManager_TakeWrite())
    {
      // Slots are planned with now, but the sample itself is stamped with the system time.
      uint64_t wall = SystemTimeMS();
      int32_t rc = TimeSeries_SetValue(point->series, &wall, &point->value, 1);
      if (rc < 0)
        VLOG_ERR(s_Tag, "VirtualPoint: TimeSeries_SetValue failed: %i", rc);
      // Moves on even after a failed write, so that sample is skipped and the next one is taken in
      // the following slot.
      point->nextLogTime = TimeSeries_GetNextMonTime(point->series, now);
    }
  }
}
