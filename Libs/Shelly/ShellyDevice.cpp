#include "Libs/Shelly/ShellyDevice.h"

#include "Libs/ComValue.h"
#include "Libs/Encryption/TQX_AESEncryption.h"
#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/base64.h"
#include "Libs/wrap_key.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char s_Tag[] = "ShellyDevice";

// Every record, so that the service's step, a destroy and the shutdown find them.
static std::vector<ShellyDevice*> s_Devices;

enum
{
  SHELLY_SALT_SIZE = 16,
  SHELLY_IV_SIZE = 16,
  SHELLY_SEAL_ITERATIONS = 1024,
  SHELLY_URL_MAX = 319,
  SHELLY_SET_PATH_MAX = 255,
};

static void _Shelly_Wipe(void* bytes, size_t count)
{
  volatile uint8_t* p = (volatile uint8_t*)bytes;
  for (size_t i = 0; i < count; i++)
    p[i] = 0;
}

static void _Shelly_Copy(char* out, size_t size, const char* text)
{
  snprintf(out, size, "%s", text != nullptr ? text : "");
}

// ---------------------------------------------------------------------------------------------
// Credentials

// The lock key from the installation's wrap key (made on first need) and the salt.
static int32_t _Shelly_LockKey(const uint8_t salt[SHELLY_SALT_SIZE], TQX_AESKey* key)
{
  uint8_t wrap[WRAP_KEY_SIZE];
  int32_t rc = wrap_key_read(nullptr, wrap);
  if (rc == 1)
  {
    rc = wrap_key_generate(nullptr, wrap);
    if (rc == 1)
      rc = wrap_key_write(nullptr, wrap) == 0 ? 0 : -1;
  }
  if (rc != 0)
  {
    _Shelly_Wipe(wrap, sizeof wrap);
    return -1;
  }
  TQX_AESKey_Clear(key);
  rc = TQX_AESKeyGenerateKey(wrap, salt, SHELLY_SALT_SIZE, SHELLY_SEAL_ITERATIONS, key);
  _Shelly_Wipe(wrap, sizeof wrap);
  return rc == 0 ? 0 : -1;
}

int32_t ShellyDevice_SealPassword(const char* password, char* out, uint32_t size)
{
  if (password == nullptr || out == nullptr || size == 0)
    return -3;
  out[0] = '\0';
  uint32_t length = (uint32_t)strnlen(password, 63);
  uint8_t blob[SHELLY_SALT_SIZE + SHELLY_IV_SIZE + 80];
  if (s_read_TQX_ChosenRandomFunc(blob, SHELLY_SALT_SIZE + SHELLY_IV_SIZE) != 0)
    return -2;
  TQX_AESKey key;
  if (_Shelly_LockKey(blob, &key) != 0)
    return -1;
  memcpy(key.IV, blob + SHELLY_SALT_SIZE, SHELLY_IV_SIZE);
  uint32_t cipherLength = sizeof blob - SHELLY_SALT_SIZE - SHELLY_IV_SIZE;
  int32_t rc = TQX_AESEncryption_QuickEncrypt(&key, (const uint8_t*)password, length,
                                             blob + SHELLY_SALT_SIZE + SHELLY_IV_SIZE, &cipherLength);
  TQX_AESKey_Clear(&key);
  if (rc != 0)
    return -2;
  uint32_t total = SHELLY_SALT_SIZE + SHELLY_IV_SIZE + cipherLength;
  if (base64_length(total) + 1 > size)
    return -3;
  return base64_encode_s(blob, total, out, (int32_t)size) < 0 ? -3 : 0;
}

int32_t ShellyDevice_UnsealPassword(const char* sealed, char* out, uint32_t size)
{
  if (sealed == nullptr || out == nullptr || size == 0)
    return -2;
  out[0] = '\0';
  uint8_t blob[SHELLY_SALT_SIZE + SHELLY_IV_SIZE + 80];
  size_t textLength = strlen(sealed);
  if (textLength > base64_length(sizeof blob))
    return -2;
  int32_t count = base64_decode_s(sealed, textLength, blob, sizeof blob);
  int32_t cipherLength = count - SHELLY_SALT_SIZE - SHELLY_IV_SIZE;
  if (cipherLength <= 0 || cipherLength % 16 != 0)
    return -2;
  TQX_AESKey key;
  if (_Shelly_LockKey(blob, &key) != 0)
    return -1;
  memcpy(key.IV, blob + SHELLY_SALT_SIZE, SHELLY_IV_SIZE);
  uint8_t plain[80];
  uint32_t plainLength = sizeof plain;
  int32_t rc = TQX_AESEncryption_QuickDecrypt(&key, blob + SHELLY_SALT_SIZE + SHELLY_IV_SIZE,
                                             (uint32_t)cipherLength, plain, &plainLength);
  TQX_AESKey_Clear(&key);
  if (rc != 0)
    return -2;
  if (plainLength + 1 > size)
  {
    _Shelly_Wipe(plain, sizeof plain);
    return -3;
  }
  memcpy(out, plain, plainLength);
  out[plainLength] = '\0';
  _Shelly_Wipe(plain, sizeof plain);
  return 0;
}

// Takes the device's password out of its data: a clear "auth_pass" (as a client sends it) is
// locked in its place, so that neither the device file nor a "get" ever holds it in clear. 1 when
// the data changed, else 0.
static int32_t _Shelly_TakePassword(ShellyDevice* record, json_t* data)
{
  const char* clear = json_string_value(json_object_get(data, "auth_pass"));
  if (clear != nullptr)
  {
    _Shelly_Copy(record->authPassword, sizeof record->authPassword, clear);
    char sealed[256];
    int32_t rc = ShellyDevice_SealPassword(record->authPassword, sealed, sizeof sealed);
    if (rc == 0)
      json_object_set_new(data, ShellyDevice_SealedMember, json_string(sealed));
    else
      // Kept for this run only: storing it in clear is the one thing worse than asking again.
      VLOG_WRN(s_Tag, "Shelly_Create: the password of %s cannot be locked (%i); it is not stored", record->mac, rc);
    json_object_del(data, "auth_pass");
    return 1;
  }
  const char* sealed = json_string_value(json_object_get(data, ShellyDevice_SealedMember));
  if (sealed != nullptr)
  {
    int32_t rc = ShellyDevice_UnsealPassword(sealed, record->authPassword, sizeof record->authPassword);
    if (rc != 0)
      VLOG_WRN(s_Tag, "Shelly_Create: the stored password of %s cannot be unlocked (%i)", record->mac, rc);
  }
  return 0;
}

// Device data from outside, before it is written anywhere (the first save of a new device, the
// staging file of a "set"): a clear "auth_pass" is locked in place. A password that cannot be
// locked is dropped, never written in clear.
static int32_t _Shelly_PrepareData(void* userData, json_t* data)
{
  (void)userData;
  const char* clear = json_string_value(json_object_get(data, "auth_pass"));
  if (clear == nullptr)
    return 0;
  char sealed[256];
  int32_t rc = ShellyDevice_SealPassword(clear, sealed, sizeof sealed);
  if (rc == 0)
    json_object_set_new(data, ShellyDevice_SealedMember, json_string(sealed));
  else
    VLOG_WRN(s_Tag, "Shelly: a device password cannot be locked (%i); it is not stored", rc);
  json_object_del(data, "auth_pass");
  return 0;
}

// A client that creates the device from a scan's answer sends that answer's "model", which for
// later generations names the application ("Plus1PM"), not the model code the catalogue selects by:
// the descriptor would be the generic one. The scan's own record of the same MAC knows the code, and
// the data keeps it from then on. 1 when the data changed, else 0.
static int32_t _Shelly_TakeScannedModel(ShellyDevice* record, json_t* data)
{
  const char* model = json_string_value(json_object_get(data, "model"));
  const char* app = json_string_value(json_object_get(data, "app"));
  if (record->gen < 2 || record->mac[0] == '\0' || g_ShellyService == nullptr || model == nullptr || app == nullptr ||
      app[0] == '\0' || strcmp(model, app) != 0)
    return 0;
  for (int32_t i = 0; i < g_ShellyService->resultCount && i < ShellyService_MaxResults; i++)
  {
    const ShellyIdentity* scanned = &g_ShellyService->results[i].identity;
    if (strcmp(scanned->mac, record->mac) != 0 || scanned->gen != record->gen || strcmp(scanned->app, app) != 0 ||
        scanned->model[0] == '\0')
      continue;
    json_object_set_new(data, "model", json_string(scanned->model));
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Records

ShellyDevice* ShellyDevice_Get(const VirtualDevice* device)
{
  for (ShellyDevice* record : s_Devices)
    if (record->device == device)
      return record;
  return nullptr;
}

int32_t ShellyDevice_Count(void)
{
  return (int32_t)s_Devices.size();
}

// Cancels the record's requests (their completions would reach freed memory) and frees it. With
// points, the points it made go too: a create that follows builds them anew.
static void _Shelly_Free(ShellyDevice* record, bool points)
{
  SimpleHTTPClient_CancelByUserData(record);
  for (int32_t i = 0; i < record->legCount; i++)
  {
    ShellyLeg* leg = &record->legs[i];
    SimpleHTTPClient_CancelByUserData(leg);
    if (points && record->device != nullptr && leg->point != nullptr)
      VirtualDevice_DestroyPoint(record->device, &leg->point);
    WAllocator_Free(leg->set);
    WAllocator_Free(leg->poll);
    WAllocator_Free(leg->path);
  }
  s_Devices.erase(std::remove(s_Devices.begin(), s_Devices.end(), record), s_Devices.end());
  _Shelly_Wipe(record, sizeof *record);
  WAllocator_Free(record);
}

static char* _Shelly_StrDup(const char* text)
{
  if (text == nullptr)
    return nullptr;
  size_t length = strlen(text);
  char* copy = (char*)WAllocator_Alloc(length + 1);
  if (copy != nullptr)
    memcpy(copy, text, length + 1);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Registration and creation

VirtualModel* Shelly_Register(void)
{
  VirtualModel* model = VirtualManager_GetModel("SHELLY");
  if (model == nullptr)
    model = VirtualManager_RegisterModel(nullptr, "device", "SHELLY", "Shelly Device");
  if (model == nullptr)
  {
    VLOG_ERR(s_Tag, "Shelly_Register: RegisterModel failed");
    return nullptr;
  }
  model->callbacks.create = Shelly_Create;
  model->callbacks.destroy = Shelly_Destroy;
  model->callbacks.prepareData = _Shelly_PrepareData;
  return model;
}

static void _Shelly_AddLeg(ShellyDevice* record, const char* name, uint8_t control, json_t* half)
{
  if (record->legCount >= ShellyDevice_MaxLegs)
    return;
  json_t* typeJSON = json_object_get(half, "type");
  int32_t type = json_is_integer(typeJSON) ? (int32_t)json_integer_value(typeJSON) : ComValue_Type_BOOL;
  VirtualPoint* point = nullptr;
  json_t* pointJSON = json_pack("{s:s, s:i, s:i}", "name", name, "direction", control ? 0 : 1, "type", type);
  if (pointJSON == nullptr || VirtualDevice_CreatePoint(record->device, pointJSON, &point) != 0)
  {
    VLOG_ERR(s_Tag, "Shelly_Create: CreatePoint(%s) failed", name);
    return;
  }
  ShellyLeg* leg = &record->legs[record->legCount++];
  memset(leg, 0, sizeof *leg);
  leg->device = record;
  leg->point = point;
  leg->control = control;
  leg->type = type;
  if (control)
  {
    leg->set = _Shelly_StrDup(json_string_value(json_object_get(half, "set")));
    // The value a point brings from its file or its default is what the device had, not a command:
    // adopted now, it never switches the outputs at the first step.
    ComValue ignored;
    VirtualPoint_GetValue(point, &ignored);
  }
  else
  {
    leg->poll = _Shelly_StrDup(json_string_value(json_object_get(half, "poll")));
    leg->path = _Shelly_StrDup(json_string_value(json_object_get(half, "path")));
    json_t* interval = json_object_get(half, "interval");
    leg->interval = json_is_integer(interval) && json_integer_value(interval) > 0
                      ? (uint32_t)json_integer_value(interval)
                      : ShellyDevice_DefaultIntervalMS;
  }
}

int32_t Shelly_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device)
{
  // A create without a destroy before it (a re-creation of the same device) replaces the record.
  ShellyDevice* old = ShellyDevice_Get(device);
  if (old != nullptr)
    _Shelly_Free(old, true);

  ShellyDevice* record = (ShellyDevice*)WAllocator_Calloc(sizeof(ShellyDevice));
  if (record == nullptr)
    return -1;
  record->device = device;
  _Shelly_Copy(record->mac, sizeof record->mac, json_string_value(json_object_get(data, "mac")));
  for (char* c = record->mac; *c != '\0'; c++)
    *c = (char)toupper((unsigned char)*c);
  json_t* gen = json_object_get(data, "gen");
  record->gen = json_is_integer(gen) ? (int32_t)json_integer_value(gen) : 1;
  const char* user = json_string_value(json_object_get(data, "auth_user"));
  if (user != nullptr && user[0] != '\0')
  {
    record->auth = 1;
    _Shelly_Copy(record->authUser, sizeof record->authUser, user);
  }
  int32_t changed = _Shelly_TakePassword(record, data);
  changed |= _Shelly_TakeScannedModel(record, data);
  if (changed && device != nullptr && data == json_object_get(device->document, "data"))
  {
    // The first save of a new device has just written what the client sent: replace it at once.
    int32_t rc = VirtualDevice_SaveFile(device, VirtualDevice_NeedSaveReason_DataChanged);
    if (rc != 0)
      VLOG_ERR(s_Tag, "Shelly_Create: VirtualDevice_SaveFile failed with error code: %d", rc);
  }
  if (!record->auth)
    _Shelly_Wipe(record->authPassword, sizeof record->authPassword);
  s_Devices.push_back(record);

  ShellyIdentity identity;
  memset(&identity, 0, sizeof identity);
  identity.gen = record->gen;
  _Shelly_Copy(identity.type, sizeof identity.type, json_string_value(json_object_get(data, "type")));
  _Shelly_Copy(identity.app, sizeof identity.app, json_string_value(json_object_get(data, "app")));
  _Shelly_Copy(identity.model, sizeof identity.model, json_string_value(json_object_get(data, "model")));
  _Shelly_Copy(identity.profile, sizeof identity.profile, json_string_value(json_object_get(data, "profile")));
  _Shelly_Copy(identity.mac, sizeof identity.mac, record->mac);
  json_t* descriptor = ShellyDescriptor_Match(&identity);

  size_t index;
  json_t* element;
  json_array_foreach(json_object_get(descriptor, "points"), index, element)
  {
    if (element == nullptr)
      break;
    const char* name = json_string_value(json_object_get(element, "name"));
    if (name == nullptr)
      continue;
    json_t* out = json_object_get(element, "out");
    json_t* in = json_object_get(element, "in");
    if (json_is_object(out))
      _Shelly_AddLeg(record, name, 1, out);
    if (json_is_object(in))
    {
      std::string state = json_is_object(out) ? std::string(name) + "_state" : std::string(name);
      _Shelly_AddLeg(record, state.c_str(), 0, in);
    }
  }
  VLOG_INF(s_Tag, "Shelly_Create: mac=%s gen=%i points=%i", record->mac, record->gen, record->legCount);
  return 0;
}

int32_t Shelly_Destroy(void* userData, const char* deviceID)
{
  VirtualDevice* device = nullptr;
  if (deviceID == nullptr || VirtualManager_GetDeviceByID(deviceID, &device) != 0)
    return -1;
  ShellyDevice* record = ShellyDevice_Get(device);
  if (record != nullptr)
    _Shelly_Free(record, true);
  return 0;
}

void Shelly_DestroyAll(void)
{
  while (!s_Devices.empty())
    _Shelly_Free(s_Devices.back(), false);
}

// ---------------------------------------------------------------------------------------------
// Requests

static bool _Shelly_Contains(const char* haystack, const std::string& needle)
{
  if (needle.empty())
    return false;
  std::string lower(haystack);
  for (char& c : lower)
    c = (char)tolower((unsigned char)c);
  return lower.find(needle) != std::string::npos;
}

static void _Shelly_Done(ShellyLeg* leg, ShellyDevice* record, int32_t event, SimpleHTTPClient* request);

static void _Shelly_LegCallback(void* userData, int32_t event, SimpleHTTPClient* request)
{
  // Progress only says that body bytes arrive; it is neither an answer nor a failure.
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  ShellyLeg* leg = (ShellyLeg*)userData;
  if (leg->inFlight > 0)
    leg->inFlight--;
  _Shelly_Done(leg, leg->device, event, request);
}

static void _Shelly_ConfirmCallback(void* userData, int32_t event, SimpleHTTPClient* request)
{
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  ShellyDevice* record = (ShellyDevice*)userData;
  record->confirming = 0;
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE)
    return;
  std::string body((const char*)request->response.data, request->response.length);
  ShellyIdentity identity;
  if (ShellyIdentity_Parse(body.c_str(), &identity) != 0 || strcmp(identity.mac, record->mac) != 0)
  {
    VLOG_WRN(s_Tag, "ShellyDevice_Work: %s does not answer as %s, not taken", record->candidate, record->mac);
    return;
  }
  _Shelly_Copy(record->address, sizeof record->address, record->candidate);
  record->nextAddressRefresh = SystemMonotonicMS() + ShellyDevice_AddressRefreshMS;
  VLOG_INF(s_Tag, "ShellyDevice_Work: %s is at %s", record->mac, record->address);
}

// 0 started; the client's failure otherwise (logged by it).
static int32_t _Shelly_Get(ShellyDevice* record, const char* address, const char* path, void* userData,
                           SimpleHTTPClient_Callback callback, bool credentials)
{
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  int n = snprintf(config.url, SHELLY_URL_MAX + 1, "http://%s%s", address, path);
  if (n < 0 || n > SHELLY_URL_MAX)
  {
    VLOG_WRN(s_Tag, "ShellyDevice_Work: the request path for %s is too long", record->mac);
    return -1;
  }
  config.userData = userData;
  config.callback = callback;
  config.timeoutMS = ShellyDevice_RequestTimeoutMS;
  config.deadlineMS = ShellyDevice_RequestDeadlineMS;
  config.maxBodyBytes = ShellyDevice_ReplyMaxBytes;
  if (credentials && record->auth)
  {
    // Generation 2 and later speak Digest only: a challenge that asks for Basic is not answered with
    // the password in the open.
    config.authKind = record->gen >= 2 ? SIMPLEHTTPCLIENT_AUTH_DIGEST : SIMPLEHTTPCLIENT_AUTH_AUTO;
    _Shelly_Copy(config.username, sizeof config.username, record->authUser);
    _Shelly_Copy(config.password, sizeof config.password, record->authPassword);
  }
  int32_t rc = SimpleHTTPClient_GET(&config);
  _Shelly_Wipe(config.password, sizeof config.password);
  return rc;
}

static void _Shelly_Done(ShellyLeg* leg, ShellyDevice* record, int32_t event, SimpleHTTPClient* request)
{
  if (event != SIMPLEHTTPCLIENT_EVENT_DONE)
  {
    record->nextAddressRefresh = 0;
    return;
  }
  if (leg->control)
    return;
  json_error_t error;
  json_t* reply = jansson_loadbBudget((const char*)request->response.data, request->response.length, 0, &error,
                                      JANSSON_REPLY_BUDGET);
  if (reply == nullptr)
  {
    VLOG_DBG(s_Tag, "ShellyDevice: %s answered %s with no JSON", record->mac, leg->poll);
    return;
  }
  ComValue value;
  if (ShellyDescriptor_ExtractValue(reply, leg->path, leg->type, &value) == 0)
    VirtualPoint_SetValue(leg->point, &value);
  json_decref(reply);
}

static void _Shelly_FindAddress(ShellyDevice* record, const Mdns_Browser* browser, uint64_t now)
{
  if (browser == nullptr)
    return;
  std::string m(record->mac);
  for (char& c : m)
    c = (char)tolower((unsigned char)c);
  std::string s = m.size() > 6 ? m.substr(m.size() - 6) : m;
  int32_t count = Mdns_Browser_Count(browser);
  for (int32_t i = 0; i < count; i++)
  {
    const Mdns_Browser_Entry* entry = Mdns_Browser_Get(browser, i);
    if (entry == nullptr || !entry->ipv4Valid)
      continue;
    if (!(_Shelly_Contains(entry->host, m) || _Shelly_Contains(entry->host, s) || _Shelly_Contains(entry->instance, m) ||
          _Shelly_Contains(entry->instance, s)))
      continue;
    char address[16];
    snprintf(address, sizeof address, "%u.%u.%u.%u", entry->ipv4[0], entry->ipv4[1], entry->ipv4[2], entry->ipv4[3]);
    if (strcmp(address, record->address) == 0)
    {
      record->nextAddressRefresh = now + ShellyDevice_AddressRefreshMS;
      return;
    }
    if (record->confirming || (strcmp(address, record->candidate) == 0 && now < record->nextConfirm))
      return;
    _Shelly_Copy(record->candidate, sizeof record->candidate, address);
    record->nextConfirm = now + ShellyDevice_ConfirmRetryMS;
    if (_Shelly_Get(record, address, "/shelly", record, _Shelly_ConfirmCallback, false) == 0)
      record->confirming = 1;
    return;
  }
}

void ShellyDevice_Work(ShellyDevice* record, const Mdns_Browser* browser, uint64_t now)
{
  if (record == nullptr)
    return;
  if (record->address[0] == '\0' || now >= record->nextAddressRefresh)
    _Shelly_FindAddress(record, browser, now);
  if (record->address[0] == '\0')
    return;
  for (int32_t i = 0; i < record->legCount; i++)
  {
    ShellyLeg* leg = &record->legs[i];
    if (!leg->control)
    {
      if (leg->poll == nullptr || now < leg->nextPoll)
        continue;
      leg->nextPoll = now + leg->interval;
      if (_Shelly_Get(record, record->address, leg->poll, leg, _Shelly_LegCallback, true) == 0)
        leg->inFlight++;
      continue;
    }
    ComValue value;
    if (leg->set == nullptr || VirtualPoint_GetValue(leg->point, &value) != 0)
      continue;
    char path[SHELLY_SET_PATH_MAX + 1];
    int32_t rc = ShellyDescriptor_FormatURL(path, sizeof path, leg->set, &value);
    if (rc != 0)
    {
      VLOG_WRN(s_Tag, "ShellyDevice_Work: %s.%s: the value is refused for %s (%i)", record->mac, leg->point->name,
               leg->set, rc);
      continue;
    }
    if (_Shelly_Get(record, record->address, path, leg, _Shelly_LegCallback, true) == 0)
      leg->inFlight++;
  }
}

void ShellyDevice_WorkAll(const Mdns_Browser* browser, uint64_t now)
{
  // A step may not free records, but copying keeps the walk safe whatever a callback does.
  std::vector<ShellyDevice*> records = s_Devices;
  for (ShellyDevice* record : records)
    ShellyDevice_Work(record, browser, now);
}
