/*
 * Serves JSON requests about virtual devices, their points and their models. A request enters at
 * VirtualManager_JSON_Received, which tests that it was decrypted, then that the sender holds the
 * right its method needs, and then hands it to a static handler picked by method name. The
 * handlers find devices and models through the manager, put a new JSON value in *reply where they
 * have an answer, and return 0 or a failure code. Rights for point commands are tested later, in
 * _Point, because they depend on the request's "cmd". The handlers share g_VirtualManager, and the
 * heartbeat time stored there sets the cloud pace of VirtualPoint_Work.
 */
#include "Libs/VirtualDevice/VirtualManagerSession.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/wComSession.h"

#include <cstdio>
#include <cstring>
#include <string>

static const char s_Tag[] = "VirtualManager";

// ---------------------------------------------------------------------------------------------
// Who may do what

int32_t VirtualManagerSession_RequiredRight(const char* method)
{
  // "point" is absent because one method name covers both reading and changing commands. A new
  // method that changes something needs a row here, since a name without one is dispatched with no
  // test of rights.
  static const struct
  {
    const char* method;
    int32_t position;
  } s_Rights[] = {
    {"connect", RIGHTS_POSITION_CONFIGURE},       {"disconnect", RIGHTS_POSITION_CONFIGURE},
    {"create", RIGHTS_POSITION_CONFIGURE},        {"set", RIGHTS_POSITION_CONFIGURE},
    {"commit", RIGHTS_POSITION_CONFIGURE},        {"reset", RIGHTS_POSITION_CONFIGURE},
    {"firmwareStart", RIGHTS_POSITION_CONFIGURE}, {"installSensor", RIGHTS_POSITION_CONFIGURE},
    {"deleteSensor", RIGHTS_POSITION_CONFIGURE},  {"delete", RIGHTS_POSITION_DELETE},
  };
  // The match is exact and case-sensitive. A null method skips strcmp on each row and ends at -1
  // like an unknown name.
  for (const auto& entry : s_Rights)
    if (method != nullptr && strcmp(method, entry.method) == 0)
      return entry.position;
  // The dispatcher reads any negative result as "no right to test", so this must stay below the
  // valid positions, which are also used as an index into g_Rights_Letters.
  return -1;
}

// Either kind of decryption is enough. A null message counts as not decrypted, which lets
// VirtualManagerSession_SenderMay be called with one.
static bool _VirtualManagerSession_Decrypted(const ComMessage* message)
{
  return message != nullptr && (message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted);
}

// The decryption test comes first, so the rights lookup is not reached with a null message. Only a
// lookup result of exactly 1 grants; any other code is a refusal.
int32_t VirtualManagerSession_SenderMay(const ComMessage* message, int32_t position)
{
  return _VirtualManagerSession_Decrypted(message) && Rights_ConfiguredSenderHasRight(message, position) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Helpers

static json_t* _Hex(uint32_t value)
{
  // A 32-bit value needs at most 8 hex digits and a terminator, so 16 bytes cannot overflow. The
  // text is lowercase without leading zeros: 255 becomes "ff" and 0 becomes "0".
  char text[16];
  snprintf(text, sizeof text, "%x", (unsigned)value);
  return json_string(text);
}

// Must format exactly like _Hex: _Heartbeat compares this text with hashes that a client got from
// _List, and a different case or padding would make equal hashes look different.
static std::string _HexText(uint32_t value)
{
  char text[16];
  snprintf(text, sizeof text, "%x", (unsigned)value);
  return text;
}

// The text belongs to the request and lives only as long as it does. A member of another JSON type
// reads as missing, so "id": 5 gives null just like no "id" at all.
static const char* _Text(json_t* request, const char* name)
{
  return json_string_value(json_object_get(request, name));
}

// Builds a new object that the caller owns. The texts come from the device's document, with a
// fallback for each missing one, while the points come from the live point list.
static json_t* _DeviceDescription(VirtualDevice* device)
{
  // These three pointers are borrowed from the document; json_string copies them below, so the
  // reply stays valid when the document changes.
  const char* type = json_string_value(json_object_get(device->document, "type"));
  const char* model = json_string_value(json_object_get(device->document, "model"));
  const char* name = json_string_value(json_object_get(device->document, "name"));
  json_t* points = json_array();
  for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
    json_array_append_new(points, VirtualPoint_GetData((VirtualPoint*)node->value));
  json_t* out = json_object();
  json_object_set_new(out, "id", json_string(device->id.text));
  json_object_set_new(out, "type", json_string(type != nullptr ? type : "device"));
  json_object_set_new(out, "model", json_string(model != nullptr ? model : ""));
  json_object_set_new(out, "name", json_string(name != nullptr ? name : "No name!"));
  json_object_set_new(out, "points", points);
  return out;
}

// The device named by the request's "id": 0 found; -1 no id; -2 not found (both logged).
static int32_t _Device(const char* method, json_t* request, VirtualDevice** out)
{
  const char* id = _Text(request, "id");
  if (id == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: %s > id missing", method);
    return -1;
  }
  if (VirtualManager_GetDeviceByID(id, out) != 0)
  {
    VLOG_DBG(s_Tag, "VirtualManager_JSON_Received: %s > device %s not found", method, id);
    return -2;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Methods

static int32_t _List(json_t** reply)
{
  json_t* devices = json_array();
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    json_t* entry = VirtualManager_DeviceEntry(device, "No name!");
    // Hashes are given at three levels: per device here, then for the device list and for all
    // points together. A client can compare them to narrow down what it has to read again.
    json_object_set_new(entry, "pointHash", _Hex(VirtualDevice_GetHash(device)));
    json_array_append_new(devices, entry);
  }
  *reply = json_object();
  json_object_set_new(*reply, "hash", _Hex(VirtualManager_GetHash()));
  json_object_set_new(*reply, "pointsHash", _Hex(VirtualManager_GetCombinedPointsHash()));
  json_object_set_new(*reply, "devices", devices);
  return 0;
}

// Stores the time before comparing anything, so a heartbeat with old or missing hashes still
// counts. VirtualPoint_Work uses its fast cloud intervals as long as this time is not 0.
static int32_t _Heartbeat(json_t* request, json_t** reply, uint64_t now)
{
  g_VirtualManager->heartbeat = now;
  std::string hash = _HexText(VirtualManager_GetHash());
  std::string pointsHash = _HexText(VirtualManager_GetCombinedPointsHash());
  const char* askedHash = _Text(request, "hash");
  const char* askedPoints = _Text(request, "pointsHash");
  // Both hashes must be sent and both must be equal as text. With a current hash of "ff", an asked
  // "FF" or "0ff" gives false; a missing member also gives false rather than an error.
  bool match = askedHash != nullptr && askedPoints != nullptr && hash == askedHash && pointsHash == askedPoints;
  *reply = json_pack("{s:i, s:s, s:s, s:s, s:b}", "version", 1, "status", "alive", "hash", hash.c_str(), "pointsHash",
                     pointsHash.c_str(), "match", match ? 1 : 0);
  return 0;
}

static int32_t _Points(json_t* request, json_t** reply)
{
  const char* cmd = _Text(request, "cmd");
  if (cmd == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: points > cmd missing");
    *reply = json_object();
    return -1;
  }
  *reply = json_array();
  // Any command other than "get" is answered with the empty array and 0, not with an error code.
  if (strcmp(cmd, "get") != 0)
    return 0;
  // The result is one flat array over all devices: a device with 3 points and another with 2 give
  // 5 entries, each repeating its device's id.
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    for (LinkedListNode* p = device->points.first; p != nullptr; p = p->next)
      json_array_append_new(*reply,
                            json_pack("{s:s, s:s}", "id", device->id.text, "name", ((VirtualPoint*)p->value)->name));
  }
  return 0;
}

// The value is passed separately because the callers report different ones: "get" shows
// point->value, "set" and "pulse" show point->received.
static json_t* _ValueAndSettings(const VirtualPoint* point, const ComValue* value)
{
  json_t* out = json_object();
  json_object_set_new(out, "value", json_string(ComValue_ToString(value)));
  // Copied because the point's object may be the empty one shared by many points, and a reply that
  // held it could be changed by its receiver.
  json_object_set_new(out, "settings", json_deep_copy(point->settings));
  return out;
}

// Handles "set" (isSet true) and "pulse". The form of settings and value is checked before
// anything is stored, so the codes -5, -6 and -7 mean the point is untouched. Settings are stored
// before the value is handed on, so code 1 can come back with new settings already in place.
static int32_t _PointSetOrPulse(VirtualPoint* point, bool isSet, json_t* request, json_t** reply)
{
  json_t* settings = json_object_get(request, "settings");
  if (settings != nullptr && !json_is_object(settings))
  {
    *reply = json_string("Settings must be an object!");
    return -7;
  }
  json_t* valueMember = json_object_get(request, "value");
  ComValue value;
  ComValue_Clear(&value);
  bool parsed = false;
  // The value must be JSON text, so "value": 5 fails a set with -6 while "value": "5" goes to the
  // parser. A pulse tolerates text that does not parse, since a pulse point uses its own
  // configured value.
  if (valueMember != nullptr)
  {
    const char* text = json_string_value(valueMember);
    parsed = text != nullptr && ComValue_Parse(text, &value) > 0;
    if (!parsed && isSet)
    {
      *reply = json_string("Invalid value!");
      return -6;
    }
  }
  // A set needs a value, settings or both; a pulse needs neither.
  if (isSet && valueMember == nullptr && settings == nullptr)
  {
    *reply = json_string("Value missing!");
    return -5;
  }
  if (settings != nullptr)
  {
    if (VirtualPoint_SetSettings(point, settings) != 0)
    {
      *reply = json_string("Failed to set settings!");
      return -8;
    }
    // Done only once the settings are stored, so a refused change leaves the device's hash alone.
    VirtualDevice_InvalidateHash(point->device);
  }
  int32_t rc = 0;
  // Three outcomes: a parsed, typed value is handed on; a pulse without one, or a set whose text
  // parsed to type NONE, hands on null, which triggers a pulse point and is refused by others; a
  // set with settings alone hands on nothing and rc stays 0.
  if (parsed && value.type != ComValue_Type_NONE)
    rc = VirtualPoint_ReceivedValue(point, &value);
  else if (!isSet || valueMember != nullptr)
    rc = VirtualPoint_ReceivedValue(point, nullptr);
  // 0 means the value was taken and 1 that it equals the last one received, so both are success. A
  // connected input (2) and a refusal (-1) both reach the client as code 1.
  if (rc != 0 && rc != 1)
  {
    *reply = json_string("Failed to set value!");
    return 1;
  }
  *reply = _ValueAndSettings(point, &point->received);
  return 0;
}

static int32_t _Point(ComMessage* message, json_t* request, json_t** reply)
{
  const char* cmd = _Text(request, "cmd");
  if (cmd == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: point > cmd missing");
    *reply = json_object();
    return -1;
  }
  // Handled before the address is parsed because "id" names a whole device here, not a device and
  // a point.
  if (strcmp(cmd, "list") == 0)
  {
    const char* id = _Text(request, "id");
    VirtualDevice* device = nullptr;
    if (id == nullptr)
    {
      *reply = json_string("Device id missing!");
      return -1;
    }
    if (VirtualManager_GetDeviceByID(id, &device) != 0)
    {
      *reply = json_string("Device not found!");
      return -2;
    }
    json_t* points = json_array();
    for (LinkedListNode* node = device->points.first; node != nullptr; node = node->next)
      json_array_append_new(points, VirtualPoint_GetData((VirtualPoint*)node->value));
    *reply = json_object();
    json_object_set_new(*reply, "hash", _Hex(VirtualDevice_GetHash(device)));
    json_object_set_new(*reply, "points", points);
    return 0;
  }
  // Each command that changes a point has to be named here; this is the one place where its write
  // right is tested. The test runs before the lookup, so a refused sender is not told whether the
  // point exists.
  bool changes = strcmp(cmd, "write") == 0 || strcmp(cmd, "set") == 0 || strcmp(cmd, "pulse") == 0;
  if (changes && !VirtualManagerSession_SenderMay(message, RIGHTS_POSITION_WRITE))
  {
    VLOG_WRN(s_Tag, "VirtualManager_JSON_Received: point > %s refused: the sender has no write right", cmd);
    return -1;
  }
  uuid id;
  const char* name = nullptr;
  const char* address = _Text(request, "id");
  if (VirtualManager_ParseDestination("VirtualManager_JSON_Received", address, &id, &name) != 0)
  {
    *reply = json_object();
    return -1;
  }
  VirtualDevice* device = nullptr;
  // An unknown device ends with 0 and leaves *reply as the caller set it, whereas an unknown point
  // below answers with a text and -2.
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
    return 0;
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) != 0)
  {
    *reply = json_string("Point not found!");
    return -2;
  }
  // Reports the value the point currently shows. A newer received value appears here only after
  // VirtualPoint_GetValue has taken it over.
  if (strcmp(cmd, "get") == 0)
  {
    *reply = _ValueAndSettings(point, &point->value);
    return 0;
  }
  if (strcmp(cmd, "write") == 0)
  {
    json_t* valueMember = json_object_get(request, "value");
    if (valueMember == nullptr)
    {
      *reply = json_string("Value missing!");
      return -1;
    }
    ComValue value;
    ComValue_Clear(&value);
    const char* text = json_string_value(valueMember);
    if (text == nullptr || ComValue_Parse(text, &value) <= 0)
    {
      *reply = json_string("Invalid value!");
      return -1;
    }
    // Text can parse and still carry no type; such a value has nothing to write and gets its own
    // code, -2.
    if (value.type == ComValue_Type_NONE)
    {
      *reply = json_string("Invalid value!");
      return -2;
    }
    if (VirtualPoint_WriteValue(point, &value) != 0)
    {
      *reply = json_string("Failed to write value!");
      return 1;
    }
    *reply = json_pack("{s:s}", "value", ComValue_ToString(&point->received));
    return 0;
  }
  // Testing the first letter is enough to tell the two apart only because the condition has
  // already limited cmd to these two words.
  if (strcmp(cmd, "set") == 0 || strcmp(cmd, "pulse") == 0)
    return _PointSetOrPulse(point, cmd[0] == 's', request, reply);
  *reply = json_string("Unknown command!");
  return -3;
}

// Serves "connect" and "disconnect". "src" has the form device id, dot, point name; "dst" is
// handed on whole as the address. The early exits return 0 with *reply untouched, and a reply
// object is set only once the device has been asked.
static int32_t _Connect(const char* method, json_t* request, json_t** reply)
{
  const char* src = _Text(request, "src");
  const char* dst = _Text(request, "dst");
  if (src == nullptr || dst == nullptr)
    return 0;
  // srcID.text is used for the lookup because src itself still has the point name behind the id.
  uuid srcID, dstID;
  if (!uuid_tryParse(&srcID, src) || !uuid_tryParse(&dstID, dst))
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: %s > uuid_tryParse failed", method);
    return 0;
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(srcID.text, &device) != 0)
  {
    VLOG_DBG(s_Tag, "VirtualManager_JSON_Received: %s > srcDevice not found", method);
    return 0;
  }
  // A uuid holds no dot, so the first one ends the device id and the rest is the point name,
  // further dots included: "<id>.a.b" names point "a.b". An empty name after the dot is refused.
  const char* dot = strchr(src, '.');
  if (dot == nullptr || dot[1] == '\0')
  {
    VLOG_DBG(s_Tag, "VirtualManager_JSON_Received: %s > src names no point", method);
    return 0;
  }
  // The first letter decides, which holds because the dispatcher calls this for "connect" and
  // "disconnect" alone.
  int32_t rc = method[0] == 'c' ? VirtualDevice_ConnectPoint(device, dot + 1, dst)
                                : VirtualDevice_DisconnectPoint(device, dot + 1, dst);
  VLOG_DBG(s_Tag, "VirtualManager_JSON_Received: %s > result = %d", method, rc);
  if (rc == 0)
    VirtualDevice_InvalidateHash(device);
  *reply = json_object();
  return rc;
}

static int32_t _Model(json_t* request, json_t** reply)
{
  const char* cmd = _Text(request, "cmd");
  if (cmd == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: model > cmd missing");
    *reply = json_object();
    return -1;
  }
  if (strcmp(cmd, "list") == 0)
  {
    *reply = json_array();
    for (LinkedListNode* node = g_VirtualManager->models.first; node != nullptr; node = node->next)
    {
      VirtualModel* model = (VirtualModel*)node->value;
      json_array_append_new(*reply,
                            json_pack("{s:s, s:s, s:s}", "type", model->type, "model", model->name, "name", model->displayName));
    }
    return 0;
  }
  if (strcmp(cmd, "get") != 0)
    return -3;
  const char* name = _Text(request, "model");
  if (name == nullptr)
    return -1;
  VirtualModel* model = VirtualManager_GetModel(name);
  if (model == nullptr)
    return -2;
  *reply = json_pack("{s:s, s:s, s:s}", "type", model->type, "model", model->name, "name", model->displayName);
  // The get callback is optional. Without it, or when it returns null, the reply just has no
  // "data" and the result is still 0.
  json_t* data = model->callbacks.get != nullptr ? model->callbacks.get(model->userData) : nullptr;
  // This takes over the reference, so the callback has to return one that it gives away, not one
  // that the model still counts on.
  if (data != nullptr)
    json_object_set_new(*reply, "data", data);
  return 0;
}

static int32_t _Create(json_t* request, json_t** reply)
{
  const char* name = _Text(request, "model");
  if (name == nullptr)
    return -1;
  VirtualModel* model = VirtualManager_GetModel(name);
  if (model == nullptr)
    return -2;
  if (model->callbacks.create == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: create > model %s has no create handler", name);
    return -3;
  }
  if (json_object_get(request, "data") == nullptr)
    return -4;
  // The whole request is copied as the device's document, "model" and "data" included, so the
  // document shares no objects with the request.
  json_t* document = json_deep_copy(request);
  VirtualDevice* device = nullptr;
  // A failed copy is turned into an error here so that creation is not tried; the client sees -5
  // for either failure.
  int32_t rc = document != nullptr ? VirtualManager_CreateDevice(name, document, &device) : -3;
  // Drops this function's own reference whether or not creation worked; jansson accepts null here.
  json_decref(document);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: create > VirtualManager_CreateDevice: %i", rc);
    return -5;
  }
  *reply = _DeviceDescription(device);
  return 0;
}

// Finds the device first, then handles get, set, commit and delete, which also work for a device
// without a model. What remains is passed to the model's callbacks and fails with -5 when the
// model or the needed callback is absent.
static int32_t _DeviceMethod(const char* method, json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  int32_t rc = _Device(method, request, &device);
  if (rc != 0)
    return rc;
  VirtualModel* model = device->model;
  const VirtualModel_Callbacks* callbacks = model != nullptr ? &model->callbacks : nullptr;
  void* userData = model != nullptr ? model->userData : nullptr;

  if (strcmp(method, "get") == 0)
  {
    // "type": "device" selects the description with the points; any other or missing type returns
    // the device's data.
    const char* type = _Text(request, "type");
    if (type != nullptr && strcmp(type, "device") == 0)
    {
      *reply = _DeviceDescription(device);
      return 0;
    }
    *reply = VirtualDevice_GetData(device);
    return *reply != nullptr ? 0 : -3;
  }
  // Data is applied before bindings and either may be left out. When the bindings fail, the data
  // has already been handed to the device, although the result is -4.
  if (strcmp(method, "set") == 0)
  {
    json_t* data = json_object_get(request, "data");
    if (data != nullptr && VirtualDevice_SetData(device, data) != 0)
      return -4;
    json_t* bindings = json_object_get(request, "bindings");
    if (bindings != nullptr && VirtualDevice_SetBindings(device, bindings) != 0)
      return -4;
    *reply = json_object();
    return 0;
  }
  if (strcmp(method, "commit") == 0)
  {
    if (VirtualDevice_CommitData(device) != 0)
      return -4;
    // Both hashes are dropped only after a commit that worked, so a client comparing them in a
    // heartbeat can notice the new data.
    VirtualManager_InvalidateHash();
    VirtualDevice_InvalidateHash(device);
    *reply = json_object();
    return 0;
  }
  if (strcmp(method, "delete") == 0)
  {
    // The model has to hear of the deletion first, since the id it is given belongs to the device
    // destroyed on the next step.
    if (callbacks != nullptr && callbacks->destroy != nullptr)
      callbacks->destroy(userData, device->id.text);
    if (VirtualManager_DestroyDevice(&device, 1) != 0)
      return -3;
    *reply = json_object();
    return 0;
  }

  // The model's own handlers.
  bool missing = callbacks == nullptr ||
                 (strcmp(method, "reset") == 0 && callbacks->reset == nullptr) ||
                 (strcmp(method, "firmwareStatus") == 0 && callbacks->firmwareStatus == nullptr) ||
                 (strcmp(method, "firmwareStart") == 0 && callbacks->firmwareStart == nullptr) ||
                 (strcmp(method, "installSensor") == 0 && callbacks->sensorInstall == nullptr) ||
                 (strcmp(method, "deleteSensor") == 0 && callbacks->sensorDelete == nullptr);
  // All callbacks are tested in one place, so the calls below need no null checks. A new callback
  // method needs its own line in the condition above.
  if (missing)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: %s > model has no %s handler", method, method);
    return -5;
  }
  // The callback gets only the model's user data, so the status is the model's, not that of the
  // named device.
  if (strcmp(method, "firmwareStatus") == 0)
  {
    *reply = callbacks->firmwareStatus(userData);
    return *reply != nullptr ? 0 : -4;
  }
  if (strcmp(method, "reset") == 0)
    rc = callbacks->reset(userData, device->id.text);
  else if (strcmp(method, "firmwareStart") == 0)
    rc = callbacks->firmwareStart(userData, device->id.text, request);
  else
  {
    // The sensor callbacks are not given the device id; the request's "id" serves here only to
    // choose the model. Deleting needs just a name, installing also a curve.
    const char* name = _Text(request, "name");
    json_t* curve = json_object_get(request, "curve");
    bool install = strcmp(method, "installSensor") == 0;
    if (name == nullptr || (install && curve == nullptr))
      return -3;
    rc = install ? callbacks->sensorInstall(userData, name, curve) : callbacks->sensorDelete(userData, name);
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "VirtualManager_JSON_Received: %s > handler failed: %i", method, rc);
    return -4;
  }
  *reply = json_object();
  return 0;
}

// The order matters: the method must be text before it is read, decryption is tested before
// rights, and rights before any handler runs. With no manager or no text method the result is 0
// and *reply is untouched.
int32_t VirtualManager_JSON_Received(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  if (g_VirtualManager == nullptr || message == nullptr || message->method.type != ComValue_Type_STRING)
    return 0;
  const char* method = message->method.value.text;
  // The session hands plain requests through as well; this one serves none.
  if (!_VirtualManagerSession_Decrypted(message))
  {
    VLOG_WRN(s_Tag, "VirtualManager_JSON_Received: %s refused: the request was not decrypted", method);
    return -1;
  }
  int32_t right = VirtualManagerSession_RequiredRight(method);
  // A negative right skips this test, and also keeps the letter lookup in the log line from being
  // indexed with -1.
  if (right >= 0 && !VirtualManagerSession_SenderMay(message, right))
  {
    VLOG_WRN(s_Tag, "VirtualManager_JSON_Received: %s refused: the sender lacks the right %c", method,
             g_Rights_Letters[right]);
    return -1;
  }
  if (strcmp(method, "list") == 0)
    return _List(reply);
  if (strcmp(method, "heartbeat") == 0)
    return _Heartbeat(request, reply, now);
  if (strcmp(method, "points") == 0)
    return _Points(request, reply);
  if (strcmp(method, "point") == 0)
    return _Point(message, request, reply);
  if (strcmp(method, "connect") == 0 || strcmp(method, "disconnect") == 0)
    return _Connect(method, request, reply);
  if (strcmp(method, "model") == 0)
    return _Model(request, reply);
  if (strcmp(method, "create") == 0)
    return _Create(request, reply);
  if (strcmp(method, "scan") == 0)
  {
    *reply = VirtualManager_Scan(request);
    return 0;
  }
  // A name added here also needs a branch in _DeviceMethod. Names without one fall through to its
  // last part, which treats everything left over as a sensor request.
  static const char* const s_DeviceMethods[] = {"get", "set", "commit", "reset", "firmwareStatus",
                                                 "firmwareStart", "installSensor", "deleteSensor", "delete"};
  for (const char* deviceMethod : s_DeviceMethods)
    if (strcmp(method, deviceMethod) == 0)
      return _DeviceMethod(method, request, reply);
  // An unknown method is not an error: the result is 0 and *reply stays as it was.
  return 0;
}
