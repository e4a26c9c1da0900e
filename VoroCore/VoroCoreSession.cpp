// The core session's request handler: "Discover", "Hardware", "Read", "Write" and "enroll".
#include "VoroCore/VoroCoreSession.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Rights.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/base64.h"
#include "Libs/ota/OTA.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"

#include <cstring>
#include <string>

static const char s_Tag[] = "VoroCore";

static const uint32_t s_PublicKeyBytesMax = 1024;
static const int32_t s_PublicKeyTextMax = 1399;
static const uint32_t s_PrivateKeyBytesMax = 1536;
static const int32_t s_PrivateKeyTextMax = 2099;

// ---------------------------------------------------------------------------------------------
// Who may do what

static const char* _VoroCore_ConfiguredRights(void)
{
  const char* rights = json_string_value(json_object_get(g_VoroCore.config, "rights"));
  return rights != nullptr ? rights : "";
}

// Modules below the core read the rights string through the reader installed here; the core is in
// every program that has a configuration, so whenever this file is linked the reader is in place.
static const bool s_RightsSourceInstalled = (g_Rights_Source = _VoroCore_ConfiguredRights, true);

int32_t VoroCore_SenderHasExplicitRight(const ComMessage* message, int32_t position)
{
  (void)s_RightsSourceInstalled;
  return Rights_SenderHasExplicitRight(message, _VoroCore_ConfiguredRights(), position);
}

static bool _VoroCore_Decrypted(const ComMessage* message)
{
  return message != nullptr && (message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted);
}

// ---------------------------------------------------------------------------------------------
// Configuration

static std::string _VoroCore_Text(const json_t* document)
{
  std::string out;
  char* text = jansson_dumps(document, JSON_COMPACT | JSON_ENCODE_ANY);
  if (text != nullptr)
  {
    out = text;
    WAllocator_Free(text);
  }
  return out;
}

int32_t VoroCore_UpdateConfig(json_t* request)
{
  if (request == nullptr)
  {
    VLOG_DBG(s_Tag, "VoroCore_UpdateConfig: _Config is NULL");
    return -1;
  }
  if (g_VoroCore.config == nullptr)
    VoroCore_ReadConfig(nullptr);
  json_t* copy = json_deep_copy(g_VoroCore.config);
  if (copy == nullptr)
    return -1;
  bool debug = VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag);
  if (debug)
  {
    VLOG_DBG(s_Tag, "Original: %s", _VoroCore_Text(copy).c_str());
    VLOG_DBG(s_Tag, "Update: %s", _VoroCore_Text(request).c_str());
  }
  int32_t rc = jansson_update(request, copy);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "jansson_update: %i", rc);
    json_decref(copy);
    return -1;
  }
  if (debug)
    VLOG_DBG(s_Tag, "New: %s", _VoroCore_Text(copy).c_str());
  rc = VoroCore_WriteConfig(copy);
  json_decref(copy);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Methods

static json_t* _VoroCore_Discover(void)
{
  const char* name = JSON_getString(g_VoroCore.config, "name", "No name", nullptr);
  const char* location = json_string_value(json_object_get(g_VoroCore.config, "location"));
  return json_pack("{s:s, s:s}", "name", name, "location", location != nullptr ? location : "");
}

static json_t* _VoroCore_Hardware(void)
{
  const char* name = JSON_getString(g_VoroCore.config, "name", "Voro Device", nullptr);
  const char* channel = JSON_getString(g_VoroCore.config, "software/channel", "stable", nullptr);
  bool ota = g_OTA != nullptr;
  bool cloud = g_AuthClient != nullptr && Auth_Client_IsOnline(g_AuthClient) == 1;
  return json_pack("{s:s, s:{s:s, s:i, s:b}, s:{s:I, s:b, s:s}, s:{s:b, s:b}}", "name", name, "hardware", "type",
                   VoroCoreSettings_ProductTypeText(), "revision", 1, "pro", 0, "software", "version",
                   (json_int_t)VOROCORE_SOFTWARE_NUMBER, "ota", ota ? 1 : 0, "channel", channel, "connection",
                   "cloud", cloud ? 1 : 0, "wifi", 0);
}

static int32_t _VoroCore_Read(json_t** reply)
{
  json_t* config = nullptr;
  int32_t rc = VoroCore_ReadConfig(&config);
  if (rc != 0 || config == nullptr)
  {
    VLOG_DBG(s_Tag, "VoroCore_ReadConfig: %i", rc != 0 ? rc : -1);
    json_decref(config);
    return -1;
  }
  json_t* data = json_deep_copy(config);
  json_decref(config);
  if (data == nullptr)
    return -1;
  json_t* services = json_array();
  LinkedList* list = Services_GetList();
  for (LinkedListNode* node = list != nullptr ? list->first : nullptr; node != nullptr; node = node->next)
  {
    Service* service = (Service*)node->value;
    json_t* app = service != nullptr ? Service_GetConfig(service) : nullptr;
    if (app == nullptr)
      continue;
    json_array_append_new(services, json_pack("{s:s, s:o}", "type", service->id.text, "config", app));
  }
  json_object_set_new(data, "services_data", services);
  *reply = data;
  return 0;
}

// The registered service an element {"type", "config"} of "services_data" is for, with its settings
// object; null for an element that names none or carries no object.
static Service* _VoroCore_ServiceOf(json_t* element, json_t** config)
{
  const char* type = json_string_value(json_object_get(element, "type"));
  *config = json_object_get(element, "config");
  Service* service = nullptr;
  if (type == nullptr || !json_is_object(*config) || Services_Get(type, &service) != 0)
    return nullptr;
  return service;
}

static void _VoroCore_WriteServices(json_t* request)
{
  json_t* services = json_object_get(request, "services_data");
  if (services == nullptr)
    return;
  size_t index;
  json_t* element;
  json_array_foreach(services, index, element)
  {
    json_t* config = nullptr;
    Service* service = _VoroCore_ServiceOf(element, &config);
    if (service == nullptr)
      continue;
    int32_t rc = Service_SetConfig(service, config);
    if (rc != 0)
      VLOG_ERR(s_Tag, "Failed to set config for service %s: %i", service->id.text, rc);
  }
  json_object_del(request, "services_data");
}

// Users, their rights and the owner decide who may do everything else; the software pins the
// image the update installs; the identity and the network say which controller this is and where
// it belongs. Only a signed sender with a rights entry of its own granting C may change them: the
// wildcard entry of a new controller grants every decrypted sender all five rights, and must not
// hand out with them the power to name the users, to choose the code that runs or to move the
// controller elsewhere.
// The first s_AccessMembers of them are the access a new installation's owner takes with its claim.
static const char* const s_OwnRightMembers[] = {"users", "owner", "rights", "software", "network", "id", "index"};
static const size_t s_AccessMembers = 3;

// The first member of the request from the `from`th of s_OwnRightMembers on that only such a sender
// may change, or null. A service's setting that names a program, a path or a host counts only when
// the request changes it, so that a service's settings as "Read" gave them may come back from anyone.
static const char* _VoroCore_OwnRightMember(json_t* request, size_t from)
{
  for (size_t i = from; i < sizeof s_OwnRightMembers / sizeof s_OwnRightMembers[0]; i++)
    if (json_object_get(request, s_OwnRightMembers[i]) != nullptr)
      return s_OwnRightMembers[i];
  size_t index;
  json_t* element;
  json_array_foreach(json_object_get(request, "services_data"), index, element)
  {
    json_t* config = nullptr;
    Service* service = _VoroCore_ServiceOf(element, &config);
    if (service != nullptr && Service_ChangesGuardedSettings(service, config, 0) == 1)
      return "services_data";
  }
  return nullptr;
}

// A new installation: no identity holds the configure right by an entry of its own, so nobody could
// ever name its users. Its owner takes it with a signed "Write" that names the owner and gives rights
// (its own entry, or users to enrol with their letters); once an entry of its own grants someone the
// configure right, only such a signer changes access again.
static bool _VoroCore_Unclaimed(void)
{
  const char* rights = _VoroCore_ConfiguredRights();
  uuid id;
  char letters[RIGHTS_LETTERS + 1];
  for (const char* at = Rights_GetNext(rights, &id, letters); at != nullptr; at = Rights_GetNext(at, &id, letters))
    if (Rights_HasExplicitRight(&id, rights, RIGHTS_POSITION_CONFIGURE) == 1)
      return false;
  return true;
}

static bool _VoroCore_Claims(const ComMessage* message, const json_t* request)
{
  uint8_t signer[16];
  if (!json_is_string(json_object_get(request, "owner")) || wComSession_GetSigner(message, signer) != 1 ||
      !_VoroCore_Unclaimed())
    return false;
  char text[37];
  uuid_ToString(signer, text);
  VLOG_INF(s_Tag, "Write: %s takes the new installation as its owner", text);
  return true;
}

static int32_t _VoroCore_Write(ComMessage* message, json_t* request, json_t** reply)
{
  if (!json_is_object(request))
    return -1;
  const char* guarded = _VoroCore_OwnRightMember(request, 0);
  if (guarded != nullptr && !VoroCore_SenderHasExplicitRight(message, RIGHTS_POSITION_CONFIGURE) &&
      (_VoroCore_OwnRightMember(request, s_AccessMembers) != nullptr || !_VoroCore_Claims(message, request)))
  {
    char signer[37];
    VLOG_WRN(s_Tag, "Write: changing \"%s\" needs a signed sender with a rights entry of its own (signer: %s) - "
                    "refused", guarded, Rights_SignerText(message, signer));
    return -1;
  }

  // The request is the session's: the members taken out here come off a copy.
  json_t* update = json_copy(request);
  if (update == nullptr)
    return -1;
  _VoroCore_WriteServices(update);

  // Users and owner reach the configuration only through the enrolment, which gives the new users
  // their ids and keys first; a member of another kind is dropped rather than stored as it came.
  json_t* users = json_object_get(update, "users");
  json_t* owner = json_object_get(update, "owner");
  if ((users != nullptr && !json_is_array(users)) || (owner != nullptr && !json_is_string(owner)))
    VLOG_WRN(s_Tag, "Write: \"users\" must be an array and \"owner\" a text - dropped");
  if (json_is_array(users) || json_is_string(owner))
  {
    json_t* job = json_object();
    if (json_is_array(users))
      json_object_set_new(job, "users", json_deep_copy(users));
    if (json_is_string(owner))
      json_object_set(job, "owner", owner);
    VoroCore_StartEnrollment(job);
  }
  json_object_del(update, "users");
  json_object_del(update, "owner");

  int32_t rc = VoroCore_UpdateConfig(update);
  if (rc != 0)
  {
    json_decref(update);
    VLOG_DBG(s_Tag, "VoroCore_UpdateConfig: %i", rc);
    *reply = json_string("VoroCore_WriteConfig failed");
    return rc;
  }
  const char* tz = JSON_getString(update, "timezone/TZ", nullptr, nullptr);
  if (tz != nullptr)
    VoroCore_SetTimezone(tz);
  json_decref(update);
  *reply = json_deep_copy(g_VoroCore.config);
  return 0;
}

// The user record of that id in the held configuration, or null.
static json_t* _VoroCore_FindUser(json_t* config, const char* id)
{
  size_t index;
  json_t* user;
  json_array_foreach(json_object_get(config, "users"), index, user)
  {
    const char* userId = json_string_value(json_object_get(user, "id"));
    if (userId != nullptr && userId[0] != '\0' && strcmp(userId, id) == 0)
      return user;
  }
  return nullptr;
}

// The signed "enroll": the app proves it unlocked the user's key; the locked copy is not needed any more.
static int32_t _VoroCore_EnrollSigned(const uint8_t signer[16], json_t** reply)
{
  char id[37];
  uuid_ToString(signer, id);
  if (_VoroCore_FindUser(g_VoroCore.config, id) == nullptr)
  {
    VLOG_WRN(s_Tag, "enroll: unknown user %s - ignoring", id);
    return -1;
  }
  ComPublicKey record;
  if (ComPublicKey_Initialize(&record, id) != 1)
  {
    ComPublicKey_Dispose(&record);
    VLOG_WRN(s_Tag, "enroll: no public key on file for %s - ignoring", id);
    return -1;
  }
  uint8_t bytes[s_PublicKeyBytesMax];
  uint32_t size = sizeof bytes;
  int32_t rc = ComPublicKey_ToBytes(&record, bytes, &size);
  ComPublicKey_Dispose(&record);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "enroll: ComPublicKey_ToBytes(%s): %i", id, rc);
    return -1;
  }
  char text[s_PublicKeyTextMax + 1];
  if (base64_encode_s(bytes, size, text, sizeof text) < 0)
    return -1;

  json_t* config = json_deep_copy(g_VoroCore.config);
  json_t* user = _VoroCore_FindUser(config, id);
  if (user == nullptr)
  {
    json_decref(config);
    return -1;
  }
  const char* privatePath = ComPrivateKey_GetPath(id);
  if (privatePath != nullptr && File_Exist(privatePath) == 1)
    File_Remove(privatePath);
  json_object_set_new(user, "enrolled", json_true());
  rc = VoroCore_WriteConfig(config);
  json_decref(config);
  if (rc != 0)
    VLOG_ERR(s_Tag, "enroll: VoroCore_WriteConfig: %i", rc);
  *reply = json_pack("{s:s}", "publicKey", text);
  VLOG_INF(s_Tag, "enroll: %s enrolled - private key discarded", id);
  return 0;
}

// The app fetches the user's private key, still locked with the passphrase that only the link holds.
static int32_t _VoroCore_EnrollFetch(json_t* request, json_t** reply)
{
  const char* uid = json_string_value(json_object_get(request, "uid"));
  if (uid == nullptr || uid[0] == '\0' || _VoroCore_FindUser(g_VoroCore.config, uid) == nullptr)
    return -1;
  std::string id = uid;
  ComPrivateKey record;
  if (ComPrivateKey_Initialize(&record, id.c_str()) != 1)
  {
    ComPrivateKey_Dispose(&record);
    return -1;
  }
  uint8_t bytes[s_PrivateKeyBytesMax];
  uint32_t size = sizeof bytes;
  int32_t rc = ComPrivateKey_ToBytes(&record, bytes, &size);
  ComPrivateKey_Dispose(&record);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "enroll: ComPrivateKey_ToBytes(%s): %i", id.c_str(), rc);
    return -1;
  }
  char text[s_PrivateKeyTextMax + 1];
  if (base64_encode_s(bytes, size, text, sizeof text) < 0)
    return -1;
  *reply = json_pack("{s:s}", "privateKey", text);
  VLOG_INF(s_Tag, "enroll: served locked private key for %s", id.c_str());
  return 0;
}

static int32_t _VoroCore_Enroll(ComMessage* message, json_t* request, json_t** reply)
{
  uint8_t signer[16];
  if (wComSession_GetSigner(message, signer) == 1)
    return _VoroCore_EnrollSigned(signer, reply);
  return _VoroCore_EnrollFetch(request, reply);
}

int32_t VoroCore_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  (void)owner;
  (void)now;
  if (message == nullptr || reply == nullptr || message->method.type != ComValue_Type_STRING)
    return -1;
  const char* method = message->method.value.text;
  if (strcmp(method, "Discover") == 0)
  {
    *reply = _VoroCore_Discover();
    return 0;
  }
  if (strcmp(method, "Hardware") == 0)
  {
    *reply = _VoroCore_Hardware();
    return 0;
  }
  if (strcmp(method, "Read") == 0 || strcmp(method, "Write") == 0)
  {
    if (!_VoroCore_Decrypted(message))
      return -1;
    return method[0] == 'R' ? _VoroCore_Read(reply) : _VoroCore_Write(message, request, reply);
  }
  if (strcmp(method, "enroll") == 0)
    return _VoroCore_Enroll(message, request, reply);
  *reply = json_string("Unknown method");
  return -1;
}
