// What the core-session and enrolment tests share: a started core in a fresh working directory
// (its configuration, device key and authentication client real, its endpoints on loopback ports
// nobody serves), requests handed to the core session's handler the way the session layer hands
// them over (decrypted or not, signed by a verified key or not), and the mails the enrolment sends.
#pragma once

#include "CoreTestSupport.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSession.h"
#include "VoroCore/VoroCoreSettings.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace coresession
{

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const char kAdmin[] = "a0a0a0a0-1111-4222-8333-444444444444";
const char kOther[] = "b0b0b0b0-1111-4222-8333-444444444444";
const char kWildcard[] = "00000000-0000-0000-0000-000000000000";

inline std::string Dump(const json_t* value)
{
  char* text = value != nullptr ? json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY) : nullptr;
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}

// How a request reached the handler.
struct Arrival
{
  bool aesDecrypted = false;
  bool rsaDecrypted = false;
  bool rsaSigned = false;
  bool rsaValidated = false;
  const char* signer = nullptr; // the verified key's id (with rsaSigned and rsaValidated)
  const char* source = nullptr; // what the message claims about its sender
};

inline Arrival Plain()
{
  return {};
}

inline Arrival Encrypted()
{
  Arrival arrival;
  arrival.aesDecrypted = true;
  return arrival;
}

inline Arrival SignedBy(const char* id, bool encrypted = true)
{
  Arrival arrival;
  arrival.aesDecrypted = encrypted;
  arrival.rsaSigned = arrival.rsaValidated = true;
  arrival.signer = id;
  return arrival;
}

struct Answer
{
  int32_t code = 0;
  json_t* data = nullptr; // owned
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  Answer(Answer&& other) noexcept : code(other.code), data(other.data) { other.data = nullptr; }
  ~Answer() { json_decref(data); }
  std::string Text() const { return Dump(data); }
  const char* Member(const char* name) const { return json_string_value(json_object_get(data, name)); }
};

inline void SetUuid(uint8_t out[16], const char* text)
{
  uuid id;
  ASSERT_EQ(uuid_Parse(&id, text), 0) << text;
  memcpy(out, id.data, 16);
}

// The handler's answer to one request; body is borrowed (null: an empty object).
inline Answer Ask(const char* method, const json_t* body = nullptr, const Arrival& arrival = Plain())
{
  ComMessage message;
  ComMessage_Clear(&message);
  message.type = ComMessage_Type_Request;
  if (method != nullptr)
    ComValue_SetString(&message.method, method, 0);
  else
    ComValue_SetUInt8(&message.method, 7);
  ComMessage_Cryptography& crypto = message.cryptography;
  crypto.AES_Decrypted = arrival.aesDecrypted;
  crypto.RSA_Decrypted = arrival.rsaDecrypted;
  crypto.RSA_Signed = arrival.rsaSigned;
  crypto.RSA_Validated = arrival.rsaValidated;
  if (arrival.signer != nullptr)
    SetUuid(crypto.signer, arrival.signer);
  if (arrival.source != nullptr)
  {
    message.src.type = ComValue_Type_UUID;
    message.src.size = 16;
    SetUuid(message.src.value.bytes, arrival.source);
  }
  json_t* request = body != nullptr ? json_deep_copy(body) : json_object();
  Answer answer;
  answer.code = VoroCore_JSONMessageReceived(&g_VoroCore, &message, request, &answer.data, SystemMonotonicMS());
  json_decref(request);
  ComMessage_Dispose(&message);
  return answer;
}

inline json_t* Parse(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

inline Answer Ask(const char* method, const std::string& body, const Arrival& arrival = Plain())
{
  json_t* request = Parse(body);
  Answer answer = Ask(method, request, arrival);
  json_decref(request);
  return answer;
}

struct SentMail
{
  std::string recipient;
  std::string subject;
  std::string body;
};

inline std::vector<SentMail>& SentMails()
{
  static std::vector<SentMail> mails;
  return mails;
}

inline int32_t& MailResult()
{
  static int32_t result = 0;
  return result;
}

inline int32_t CaptureMail(const char* recipient, const char* subject, const char* body)
{
  SentMails().push_back({recipient, subject, body});
  return MailResult();
}

// A core started in the test's directory. Its rights string gives kAdmin all five rights of its
// own beside the default wildcard entry, so kAdmin may name users; every other id has the wildcard
// only.
class CoreSessionTest : public CoreTest
{
protected:
  void SetUp() override
  {
    CoreTest::SetUp();
    VoroCoreSettings_Reset();
    // Nothing answers on these: the core's clients stay offline whatever a pass does.
    snprintf(g_VoroCoreSettings.cloudHost, sizeof g_VoroCoreSettings.cloudHost, "127.0.0.1");
    g_VoroCoreSettings.cloudPort = 9;
    snprintf(g_VoroCoreSettings.dnsResolver, sizeof g_VoroCoreSettings.dnsResolver, "127.0.0.1");
    g_VoroCoreSettings.dnsPort = 9;
    snprintf(g_VoroCoreSettings.enrolmentURL, sizeof g_VoroCoreSettings.enrolmentURL, "https://enrol.test/app");
    const char* tz = getenv("TZ");
    m_HadTZ = tz != nullptr;
    m_TZ = tz != nullptr ? tz : "";
    SentMails().clear();
    MailResult() = 0;
    m_SavedMail = g_VoroCore_SendMail;
    g_VoroCore_SendMail = CaptureMail;
    ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
    SetRights(std::string(kWildcard) + "#LRWCD;" + kAdmin + "#LRWCD;");
  }

  void TearDown() override
  {
    if (g_VoroCore.initialized)
      VoroCore_Dispose();
    memset(&g_VoroCore, 0, sizeof g_VoroCore);
    g_VoroCore_SendMail = m_SavedMail;
    VoroCoreSettings_Reset();
    if (m_HadTZ)
      setenv("TZ", m_TZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    CoreTest::TearDown();
  }

  // Sets members of the held configuration (and its file) directly, as an earlier start left them.
  void SetConfig(const std::string& members)
  {
    json_t* config = json_deep_copy(g_VoroCore.config);
    json_t* update = Parse(members);
    json_object_update(config, update);
    json_decref(update);
    ASSERT_EQ(VoroCore_WriteConfig(config), 0);
    json_decref(config);
  }

  void SetRights(const std::string& rights)
  {
    json_t* text = json_string(rights.c_str());
    SetConfig("{\"rights\":" + Dump(text) + "}");
    json_decref(text);
  }

  std::string Config(const char* member) const { return Dump(json_object_get(g_VoroCore.config, member)); }
  std::string Rights() const
  {
    const char* rights = json_string_value(json_object_get(g_VoroCore.config, "rights"));
    return rights != nullptr ? rights : "";
  }

  // The configuration as the file holds it.
  std::string FileMember(const char* member)
  {
    json_t* config = json_loads(ReadFileText("config.json").c_str(), 0, nullptr);
    std::string out = Dump(json_object_get(config, member));
    json_decref(config);
    return out;
  }

  std::string DeviceId() const { return ComID_ToString(&g_VoroCore.identity); }

  bool m_HadTZ = false;
  std::string m_TZ;
  VoroCore_SendMailFn m_SavedMail = nullptr;
};

} // namespace coresession
