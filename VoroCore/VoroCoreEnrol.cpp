// Enrolment of the controller's users: for each user a "Write" lists without an id, a key pair made
// here, its public half signed by the device key, its private half locked with a one-time
// passphrase, and a one-time link to the enrolment web app mailed through the authentication
// client. Jobs run on the timer list one at a time, one user per step, so a "Write" returns at once
// and key generation never holds up more than one worker pass.
#include "VoroCore/VoroCoreSession.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Auth/Auth_DeviceKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/Rights.h"
#include "Libs/Scheduler.h"
#include "Libs/VLog/VLog.h"
#include "Libs/base64.h"
#include "Libs/uuid.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

static const char s_Tag[] = "VoroCore";

static const size_t s_LettersMax = 15;
static const size_t s_NameInRecipientMax = 63;
static const size_t s_PassphraseBytes = 16;
static const int32_t s_PassphraseText = 24;
static const int32_t s_LinkBase64Max = 383;
static const char s_Subject[] = "Your QVX22 device access";

static int32_t _VoroCore_SendMailThroughAuthClient(const char* recipient, const char* subject, const char* body)
{
  return Auth_Client_SendMail(g_AuthClient, recipient, subject, body);
}

VoroCore_SendMailFn g_VoroCore_SendMail = _VoroCore_SendMailThroughAuthClient;

// The jobs waiting, the one under way (its timer armed) first. Owned here.
static std::deque<json_t*> s_Jobs;

// The passphrase and the link are the only copies of what unlocks a user's key: they are wiped, not
// just freed. volatile keeps the stores from being dropped.
static void _VoroCore_Wipe(void* bytes, size_t count)
{
  volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
  for (size_t i = 0; i < count; i++)
    p[i] = 0;
}

static void _VoroCore_WipeString(std::string& text)
{
  if (!text.empty())
    _VoroCore_Wipe(&text[0], text.size());
  text.clear();
}

static const char* _VoroCore_Member(const json_t* object, const char* name)
{
  const char* text = json_string_value(json_object_get(object, name));
  return text != nullptr ? text : "";
}

// A mail recipient is one header line: a line break would start new headers, angle brackets a
// second address.
static bool _VoroCore_FitsRecipient(const char* text)
{
  return strpbrk(text, "\r\n<>") == nullptr;
}

// ---------------------------------------------------------------------------------------------
// One user

struct _VoroCore_Keys
{
  ComPrivateKey* device = nullptr;
  ComPrivateKey* user = nullptr;
  ComPublicKey* userPublic = nullptr;
  ~_VoroCore_Keys()
  {
    ComPrivateKey_DisposePtr(&device);
    ComPrivateKey_DisposePtr(&user);
    ComPublicKey_DisposePtr(&userPublic);
  }
};

// The pair of a new user, its public half signed by the device key and its private half locked
// with the passphrase. 0 or the enrolment's code for the step that failed.
static int32_t _VoroCore_MakeUserKeys(_VoroCore_Keys& keys, const uuid& id, const char* mail, const char* passphrase)
{
  std::string deviceId = ComID_ToString(&g_VoroCore.identity);
  uuid deviceUUID;
  if (ComPrivateKey_InitializePtr(deviceId.c_str(), &keys.device) != 1 || uuid_Parse(&deviceUUID, deviceId.c_str()) != 0 ||
      ComPrivateKey_SoftUnlock(keys.device) == nullptr)
  {
    VLOG_ERR(s_Tag, "Enrollment: could not load/unlock device key '%s' for %s", deviceId.c_str(), mail);
    return -2;
  }
  if (ComPrivateKey_InitializePtr(id.text, &keys.user) < 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: PrivateKey init failed for %s", mail);
    return -3;
  }
  if (ComPrivateKey_Generate(keys.user, ComKey_Size_1024, id.text) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: keygen failed for %s", mail);
    return -3;
  }
  ComPrivateKey_SetMail(keys.user, mail);
  if (ComPublicKey_InitializePtr(id.text, &keys.userPublic) < 0 ||
      ComPrivateKey_ExportPublicKey(keys.user, keys.userPublic) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: export public key failed for %s", mail);
    return -4;
  }
  ComPublicKey_SetMail(keys.userPublic, mail);
  if (ComPublicKey_Sign(keys.userPublic, 0, &deviceUUID, ComPrivateKey_SoftUnlock(keys.device)) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: sign public key failed for %s", mail);
    return -5;
  }
  if (ComPrivateKey_LockWithPassphrase(keys.user, passphrase) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: lock failed for %s", mail);
    return -7;
  }
  return 0;
}

// Both files in "certs", or neither: a user whose key cannot be stored cannot enrol, and a link to
// a key that is not there must not go out.
static int32_t _VoroCore_SaveUserKeys(_VoroCore_Keys& keys, const uuid& id, const char* mail)
{
  if (ComPrivateKey_Save(keys.user) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: save private key failed for %s", mail);
    Auth_DeviceKey_DeleteFiles(id.text);
    return -9;
  }
  if (ComPublicKey_Save(keys.userPublic) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: save public key failed for %s", mail);
    Auth_DeviceKey_DeleteFiles(id.text);
    return -10;
  }
  return 0;
}

// 16 random bytes, base64 made URL-safe: 24 characters, the last two "__".
static int32_t _VoroCore_MakePassphrase(std::string& out)
{
  uint8_t random[s_PassphraseBytes];
  char text[s_PassphraseText + 1];
  int32_t rc = s_read_TQX_ChosenRandomFunc(random, sizeof random) != 0 ? -1 : 0;
  if (rc == 0 && base64_encode_s(random, sizeof random, text, sizeof text) != s_PassphraseText)
    rc = -1;
  if (rc == 0)
  {
    base64_escape_url(text, text);
    out.assign(text, s_PassphraseText);
  }
  _VoroCore_Wipe(random, sizeof random);
  _VoroCore_Wipe(text, sizeof text);
  return rc;
}

static std::string _VoroCore_MakeLink(const char* id, const std::string& passphrase, const char* mail)
{
  std::string plain = std::string("uid=") + id + "&k=" + passphrase + "&net=" + ComValue_ToString(&g_VoroCore.network) +
                      "&dev=" + ComID_ToString(&g_VoroCore.identity);
  char encoded[s_LinkBase64Max + 1];
  std::string link;
  if (base64_encode_s(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), encoded, sizeof encoded) < 0)
  {
    VLOG_WRN(s_Tag, "Enrollment: link encode failed for %s", mail);
    link = "(link encode failed)";
  }
  else
  {
    base64_escape_url(encoded, encoded);
    link = std::string(g_VoroCoreSettings.enrolmentURL) + "?enroll=" + encoded;
  }
  _VoroCore_WipeString(plain);
  _VoroCore_Wipe(encoded, sizeof encoded);
  return link;
}

static void _VoroCore_MailLink(const char* mail, const char* name, std::string& link)
{
  if (g_AuthClient == nullptr)
    Auth_Client_InitializeGlobal();
  if (g_AuthClient == nullptr)
  {
    VLOG_ERR(s_Tag, "Enrollment: no AuthClient - could not mail %s", mail);
    return;
  }
  std::string recipient = mail;
  if (name[0] != '\0')
    recipient += " <" + std::string(name).substr(0, s_NameInRecipientMax) + ">";
  std::string body = std::string("Hi ") + name +
                     ",\n\nYou now have access to a QVX22 device. Open this link on the device you want to use it "
                     "from - it works only once:\n\n" +
                     link + "\n";
  if (g_VoroCore_SendMail == nullptr || g_VoroCore_SendMail(recipient.c_str(), s_Subject, body.c_str()) != 0)
    VLOG_ERR(s_Tag, "Enrollment: failed to queue mail to %s", mail);
  _VoroCore_WipeString(body);
}

// The rights the job gives its new users, applied to the configuration's rights string when the job
// ends: {"<id>": "<letters>"}.
static void _VoroCore_NoteGrant(json_t* job, const char* id, const std::string& letters)
{
  json_t* grants = json_object_get(job, "_grants");
  if (!json_is_object(grants))
  {
    grants = json_object();
    json_object_set_new(job, "_grants", grants);
  }
  json_object_set_new(grants, id, json_string(letters.c_str()));
}

int32_t VoroCore_EnrollOneUser(json_t* job, json_t* user)
{
  const char* mail = _VoroCore_Member(user, "mail");
  if (mail[0] == '\0' || strlen(mail) > ComPublicKey_MailMax)
    return -1;
  const char* name = _VoroCore_Member(user, "name");
  std::string letters = std::string(_VoroCore_Member(user, "rights")).substr(0, s_LettersMax);
  if (!_VoroCore_FitsRecipient(mail) || !_VoroCore_FitsRecipient(name))
  {
    VLOG_ERR(s_Tag, "Enrollment: the mail or name of user %s holds a line break or angle bracket - not enrolled",
             mail);
    return -8;
  }
  // Copies: the user record changes below and the texts are logged afterwards.
  std::string mailText = mail;
  std::string nameText = name;

  uuid id;
  uuid_Generate(&id);
  std::string passphrase;
  _VoroCore_Keys keys;
  int32_t rc = 0;
  if (_VoroCore_MakePassphrase(passphrase) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: passphrase encode failed for %s", mailText.c_str());
    rc = -6;
  }
  if (rc == 0)
    rc = _VoroCore_MakeUserKeys(keys, id, mailText.c_str(), passphrase.c_str());
  if (rc == 0)
    rc = _VoroCore_SaveUserKeys(keys, id, mailText.c_str());
  if (rc != 0)
  {
    _VoroCore_WipeString(passphrase);
    return rc;
  }

  std::string link = _VoroCore_MakeLink(id.text, passphrase, mailText.c_str());
  _VoroCore_WipeString(passphrase);
  _VoroCore_MailLink(mailText.c_str(), nameText.c_str(), link);
  _VoroCore_WipeString(link);

  // The app signs its "enroll" with the new key: the session layer must find it to verify that.
  Auth_Client_AddKey(id.text, 1, nullptr);
  json_object_set_new(user, "id", json_string(id.text));
  json_object_del(user, "rights");
  if (!letters.empty())
    _VoroCore_NoteGrant(job, id.text, letters);
  VLOG_INF(s_Tag, "Enrollment: %s is user %s", mailText.c_str(), id.text);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Finishing a job

static bool _VoroCore_HasId(const json_t* user)
{
  return json_is_object(user) && _VoroCore_Member(user, "id")[0] != '\0';
}

static bool _VoroCore_ListsId(const json_t* users, const char* id)
{
  size_t index;
  json_t* user;
  json_array_foreach(users, index, user)
  {
    if (strcmp(_VoroCore_Member(user, "id"), id) == 0)
      return true;
  }
  return false;
}

void VoroCore_FinalizeEnrollment(json_t* job)
{
  if (job == nullptr)
    return;
  json_t* update = json_object();
  json_t* jobUsers = json_object_get(job, "users");
  json_t* kept = nullptr;
  if (json_is_array(jobUsers))
  {
    kept = json_array();
    size_t index;
    json_t* user;
    json_array_foreach(jobUsers, index, user)
    {
      if (_VoroCore_HasId(user))
        json_array_append(kept, user);
    }
    json_object_set_new(update, "users", kept);
  }

  // The job's own changes go onto the rights string as it is now: a "Write" of "rights" made while
  // the job ran stays.
  std::string current = _VoroCore_Member(g_VoroCore.config, "rights");
  std::vector<char> rights(current.size() + VOROCORE_RIGHTS_MAX + 1, '\0');
  memcpy(rights.data(), current.data(), current.size());
  bool rightsChanged = false;

  json_t* configUsers = json_object_get(g_VoroCore.config, "users");
  if (kept != nullptr && json_array_size(configUsers) > 0)
  {
    std::string deviceId = ComID_ToString(&g_VoroCore.identity);
    size_t index;
    json_t* user;
    json_array_foreach(configUsers, index, user)
    {
      if (!_VoroCore_HasId(user))
        continue;
      std::string id = _VoroCore_Member(user, "id");
      if (_VoroCore_ListsId(kept, id.c_str()))
        continue;
      if (Rights_Remove(rights.data(), id.c_str()) > 0)
        rightsChanged = true;
      // A user record never speaks for the controller's own key pair.
      if (id != deviceId)
      {
        Auth_Client_RemoveKey(id.c_str());
        Auth_DeviceKey_DeleteFiles(id.c_str());
      }
      VLOG_INF(s_Tag, "Enrollment: removed user %s (rights + certs)", id.c_str());
    }
  }

  const char* key;
  json_t* letters;
  json_object_foreach(json_object_get(job, "_grants"), key, letters)
  {
    if (Rights_Set(rights.data(), VOROCORE_RIGHTS_MAX, key, json_string_value(letters)) != 0)
      VLOG_WRN(s_Tag, "Enrollment: rights string full, dropped entry for %s", key);
    else
      rightsChanged = true;
  }
  if (rightsChanged)
    json_object_set_new(update, "rights", json_string(rights.data()));

  const char* owner = json_string_value(json_object_get(job, "owner"));
  if (owner != nullptr)
  {
    std::string ownerText = owner;
    if (!ownerText.empty() && !uuid_Validate(owner))
    {
      // Given as a mail address: the user listed with it (by this job, or already) is the owner.
      json_t* users = kept != nullptr ? kept : configUsers;
      size_t index;
      json_t* user;
      json_array_foreach(users, index, user)
      {
        if (_VoroCore_HasId(user) && strcmp(_VoroCore_Member(user, "mail"), owner) == 0)
        {
          ownerText = _VoroCore_Member(user, "id");
          break;
        }
      }
    }
    json_object_set_new(update, "owner", json_string(ownerText.c_str()));
  }

  json_object_del(job, "_i");
  int32_t rc = VoroCore_UpdateConfig(update);
  if (rc != 0)
    VLOG_ERR(s_Tag, "Enrollment: VoroCore_UpdateConfig: %i", rc);
  json_decref(update);
}

// ---------------------------------------------------------------------------------------------
// The queue

static int32_t _VoroCore_Arm(json_t* job)
{
  return Scheduler_New(job, VoroCore_EnrollmentSchedulerTask, VOROCORE_ENROLLMENT_STEP_MS, 0) != nullptr ? 0 : -1;
}

// Arms the first job that can be armed; jobs that cannot are dropped with their users.
static void _VoroCore_ArmHead(void)
{
  while (!s_Jobs.empty())
  {
    if (_VoroCore_Arm(s_Jobs.front()) == 0)
      return;
    VLOG_ERR(s_Tag, "Enrollment: cannot arm the timer - job dropped");
    json_decref(s_Jobs.front());
    s_Jobs.pop_front();
  }
}

int32_t VoroCore_StartEnrollment(json_t* job)
{
  if (!json_is_object(job))
  {
    json_decref(job);
    return -1;
  }
  s_Jobs.push_back(job);
  if (s_Jobs.size() > 1)
    return 0;
  if (_VoroCore_Arm(job) != 0)
  {
    VLOG_ERR(s_Tag, "Enrollment: cannot arm the timer - job dropped");
    s_Jobs.pop_front();
    json_decref(job);
    return -1;
  }
  return 0;
}

void VoroCore_EnrollmentSchedulerTask(void* key, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS)
{
  json_t* job = static_cast<json_t*>(key);
  if (job == nullptr || s_Jobs.empty() || s_Jobs.front() != job)
    return;
  json_t* users = json_object_get(job, "users");
  size_t count = json_array_size(users);
  json_int_t at = json_integer_value(json_object_get(job, "_i"));
  size_t index = at > 0 ? (size_t)at : 0;
  while (index < count)
  {
    while (index < count && !(json_is_object(json_array_get(users, index)) &&
                              _VoroCore_Member(json_array_get(users, index), "id")[0] == '\0'))
      index++;
    if (index >= count)
      break;
    json_t* user = json_array_get(users, index);
    int32_t rc = VoroCore_EnrollOneUser(job, user);
    if (rc != 0)
      VLOG_WRN(s_Tag, "Enrollment: user %s not enrolled (%i)", _VoroCore_Member(user, "mail"), rc);
    index++;
    json_object_set_new(job, "_i", json_integer((json_int_t)index));
    if (index >= count)
      break;
    if (_VoroCore_Arm(job) == 0)
      return;
    // Without a timer the rest is done now rather than dropped with the job.
    VLOG_ERR(s_Tag, "Enrollment: cannot arm the timer - enrolling the rest at once");
  }
  json_object_set_new(job, "_i", json_integer((json_int_t)index));
  VoroCore_FinalizeEnrollment(job);
  s_Jobs.pop_front();
  json_decref(job);
  _VoroCore_ArmHead();
}

int32_t VoroCore_EnrollmentPending(void)
{
  return (int32_t)s_Jobs.size();
}

void VoroCore_DisposeEnrollment(void)
{
  if (!s_Jobs.empty() && g_Scheduler != nullptr)
    Scheduler_Remove(s_Jobs.front());
  for (json_t* job : s_Jobs)
    json_decref(job);
  s_Jobs.clear();
}

int32_t VoroCore_LoadUserKeys(void)
{
  int32_t added = 0;
  size_t index;
  json_t* user;
  json_array_foreach(json_object_get(g_VoroCore.config, "users"), index, user)
  {
    const char* id = _VoroCore_Member(user, "id");
    if (!uuid_Validate(id) || Auth_Client_FindKey(id) != nullptr)
      continue;
    if (Auth_Client_AddKey(id, 1, nullptr) == 0)
      added++;
  }
  return added;
}
