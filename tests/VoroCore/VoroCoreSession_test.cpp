// The core session's handler: what "Discover", "Hardware", "Read", "Write" and "enroll" answer, who
// may change users, owner and rights, the software, the identity and network, and a service's
// program, and the same requests over two real wCom stacks, where the encryption and the signer
// come from the key exchange rather than from flags a test sets.
#include "VoroCore/VoroCoreSession.h"

#include "CoreSessionSupport.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Scheduler.h"
#include "Libs/Services/Services.h"
#include "Libs/base64.h"
#include "Libs/ota/OTA.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"
#include "tests/Libs/wCom/ComValueMakers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

using namespace coresession;

class VoroCoreSessionTest : public CoreSessionTest
{
};

TEST_F(VoroCoreSessionTest, DiscoverAndHardwareAnswerWhateverTheEncryption)
{
  struct Case
  {
    const char* name;
    std::string members; // set in the configuration first
    std::string discover;
    std::string hardwareName;
    std::string channel;
  } cases[] = {
    {"defaults of a new controller", "{}", "{\"location\":\"\",\"name\":\"QVX22\"}", "QVX22", "stable"},
    {"name and location texts", "{\"name\":\"Lab\",\"location\":\"Attic\",\"software\":{\"channel\":\"beta\"}}",
     "{\"location\":\"Attic\",\"name\":\"Lab\"}", "Lab", "beta"},
    // Only a text is a location; an object is reported as none.
    {"location object", "{\"location\":{\"lat\":1}}", "{\"location\":\"\",\"name\":\"Lab\"}", "Lab", "beta"},
    {"no name", "{\"name\":null}", "{\"location\":\"\",\"name\":\"No name\"}", "Voro Device", "beta"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    SetConfig(c.members);
    for (const Arrival& arrival : {Plain(), Encrypted()})
    {
      Answer discover = Ask("Discover", nullptr, arrival);
      EXPECT_EQ(discover.code, 0);
      EXPECT_EQ(discover.Text(), c.discover);

      Answer hardware = Ask("Hardware", nullptr, arrival);
      EXPECT_EQ(hardware.code, 0);
      std::string want = std::string("{\"connection\":{\"cloud\":false,\"wifi\":false},\"hardware\":{\"pro\":false,") +
                         "\"revision\":1,\"type\":\"" + VoroCoreSettings_ProductTypeText() + "\"},\"name\":\"" +
                         c.hardwareName + "\",\"software\":{\"channel\":\"" + c.channel + "\",\"ota\":" +
                         (g_OTA != nullptr ? "true" : "false") + ",\"version\":132334}}";
      EXPECT_EQ(hardware.Text(), want);
    }
  }
}

TEST_F(VoroCoreSessionTest, UnknownMethodsAndMethodsThatAreNoText)
{
  Answer unknown = Ask("Reboot", nullptr, SignedBy(kAdmin));
  EXPECT_EQ(unknown.code, -1);
  EXPECT_EQ(unknown.Text(), "\"Unknown method\"");
  // Names are matched exactly.
  EXPECT_EQ(Ask("read", nullptr, Encrypted()).Text(), "\"Unknown method\"");

  Answer number = Ask(nullptr, nullptr, SignedBy(kAdmin));
  EXPECT_EQ(number.code, -1);
  EXPECT_EQ(number.data, nullptr);
}

TEST_F(VoroCoreSessionTest, ReadAndWriteAreServedOnlyForDecryptedRequests)
{
  Arrival signedInClear = SignedBy(kAdmin, false);
  Arrival claimsAdmin = Plain();
  claimsAdmin.source = kAdmin;
  Arrival rsa;
  rsa.rsaDecrypted = true;
  struct Case
  {
    const char* name;
    Arrival arrival;
    bool served;
  } cases[] = {
    {"in clear", Plain(), false},
    {"signed in clear", signedInClear, false},
    {"source claims an id", claimsAdmin, false},
    {"AES decrypted", Encrypted(), true},
    {"RSA decrypted", rsa, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string before = Dump(g_VoroCore.config);
    Answer read = Ask("Read", nullptr, c.arrival);
    Answer write = Ask("Write", std::string("{\"name\":\"") + c.name + "\"}", c.arrival);
    if (!c.served)
    {
      EXPECT_EQ(read.code, -1);
      EXPECT_EQ(read.data, nullptr);
      EXPECT_EQ(write.code, -1);
      EXPECT_EQ(write.data, nullptr);
      EXPECT_EQ(Dump(g_VoroCore.config), before);
      continue;
    }
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.Member("name") != nullptr, true);
    EXPECT_EQ(write.code, 0);
    EXPECT_STREQ(write.Member("name"), c.name);
    EXPECT_EQ(FileMember("name"), std::string("\"") + c.name + "\"");
  }
}

json_t* AcceptAll(void*, json_t* proposed)
{
  return json_incref(proposed);
}

TEST_F(VoroCoreSessionTest, WriteMergesSetsServicesAndTheTimeZoneAndReadShowsThem)
{
  const char kService[] = "5e5e5e5e-1111-4222-8333-444444444444";
  Service* service = nullptr;
  ASSERT_EQ(Services_Register(kService, "Test", "", 1, &service), 0);
  service->callbacks.configure = AcceptAll;

  Answer before = Ask("Read", nullptr, Encrypted());
  ASSERT_EQ(before.code, 0);
  EXPECT_EQ(Dump(json_object_get(before.data, "services_data")),
            std::string("[{\"config\":{},\"type\":\"") + kService + "\"}]");

  Answer write = Ask("Write",
                     std::string("{\"name\":\"Lab\",\"software\":{\"channel\":\"beta\"},\"timezone\":{\"TZ\":\"UTC0\"},"
                                 "\"services_data\":[{\"type\":\"") +
                       kService + "\",\"config\":{\"level\":3}},{\"type\":\"" + kOther + "\",\"config\":{}}]}",
                     SignedBy(kAdmin));
  ASSERT_EQ(write.code, 0) << write.Text();
  // The reply is the whole configuration after the change: an object merges inside.
  EXPECT_EQ(Dump(json_object_get(write.data, "software")), "{\"channel\":\"beta\",\"version\":132334}");
  EXPECT_STREQ(write.Member("id"), DeviceId().c_str());
  EXPECT_EQ(json_object_get(write.data, "services_data"), nullptr);
  EXPECT_EQ(write.Text(), Dump(g_VoroCore.config));
  EXPECT_EQ(FileMember("software"), "{\"channel\":\"beta\",\"version\":132334}");
  EXPECT_EQ(FileMember("services_data"), "<null>");
  EXPECT_STREQ(getenv("TZ"), "UTC0");

  Answer read = Ask("Read", nullptr, Encrypted());
  ASSERT_EQ(read.code, 0);
  EXPECT_STREQ(read.Member("name"), "Lab");
  EXPECT_EQ(Dump(json_object_get(read.data, "services_data")),
            std::string("[{\"config\":{\"level\":3},\"type\":\"") + kService + "\"}]");
  // What Read hands out is a copy: the held configuration has no services_data.
  EXPECT_EQ(json_object_get(g_VoroCore.config, "services_data"), nullptr);

  // The same settings again change nothing: logged as a failure of the service's write, the rest goes on.
  CoreLoggedLines().clear();
  Answer again = Ask("Write",
                     std::string("{\"services_data\":[{\"type\":\"") + kService + "\",\"config\":{\"level\":3}}]}",
                     Encrypted());
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, std::string("Failed to set config for service ") + kService + ": 1"));
}

TEST_F(VoroCoreSessionTest, AFailedWriteAnswersItsCodeAndKeepsTheConfiguration)
{
  std::string before = Dump(g_VoroCore.config);
  // A folder where the file goes: the new file cannot replace it.
  ASSERT_EQ(unlink(PathOf("config.json").c_str()), 0);
  ASSERT_EQ(mkdir(PathOf("config.json").c_str(), 0755), 0);
  Answer write = Ask("Write", "{\"name\":\"Lab\"}", Encrypted());
  EXPECT_LT(write.code, 0);
  EXPECT_EQ(write.Text(), "\"VoroCore_WriteConfig failed\"");
  EXPECT_EQ(Dump(g_VoroCore.config), before);
  EXPECT_EQ(VoroCore_UpdateConfig(nullptr), -1);
}

// A new installation has only the wildcard entry, so nobody holds the configure right by an entry of
// its own: its owner takes it with a signed "Write" naming the owner. That claim is open only while
// no entry of its own grants anyone the configure right, and only to a verified signer.
TEST_F(VoroCoreSessionTest, TheOwnerTakesANewInstallationWithASignedWriteThatNamesIt)
{
  const char kOwner[] = "0d0d0d0d-1111-4222-8333-444444444444";
  const char kLate[] = "0e0e0e0e-1111-4222-8333-444444444444";
  const std::string fresh = std::string(kWildcard) + "#LRWCD;";
  const std::string claim = std::string("{\"owner\":\"") + kOwner + "\",\"rights\":\"" + fresh + kOwner + "#LRWCD;\"}";
  Arrival notValidated = SignedBy(kOwner);
  notValidated.rsaValidated = false;
  const struct
  {
    const char* name;
    std::string rights;
    std::string body;
    Arrival arrival;
    bool allowed;
  } cases[] = {
    {"signed owner on a new installation", fresh, claim, SignedBy(kOwner), true},
    {"unsigned", fresh, claim, Encrypted(), false},
    {"signature not verified", fresh, claim, notValidated, false},
    {"no owner named", fresh, "{\"rights\":\"" + fresh + kOwner + "#LRWCD;\"}", SignedBy(kOwner), false},
    {"an entry of its own without C does not close the claim", fresh + kLate + "#LRWXD;", claim, SignedBy(kOwner), true},
    {"claimed already", fresh + kLate + "#LRWCD;", claim, SignedBy(kOwner), false},
    {"a claim takes access only, never the software",
     fresh,
     claim.substr(0, claim.size() - 1) + ",\"software\":{\"version\":132000}}",
     SignedBy(kOwner),
     false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    SetRights(c.rights);
    Answer write = Ask("Write", c.body, c.arrival);
    EXPECT_EQ(write.code, c.allowed ? 0 : -1);
    EXPECT_EQ(Rights(), c.allowed ? fresh + kOwner + "#LRWCD;" : c.rights);
    EXPECT_EQ(VoroCore_EnrollmentPending(), c.allowed ? 1 : 0);
    VoroCore_DisposeEnrollment();
  }
  // Once claimed, the owner's own entry lets it change access; nobody else may.
  SetRights(fresh + kOwner + "#LRWCD;");
  EXPECT_EQ(Ask("Write", std::string("{\"owner\":\"") + kLate + "\"}", SignedBy(kLate)).code, -1);
  EXPECT_EQ(Ask("Write", std::string("{\"rights\":\"") + fresh + kOwner + "#LRWCD;" + kLate + "#LRXXX;\"}",
                SignedBy(kOwner))
              .code,
            0);
  VoroCore_DisposeEnrollment();
}

TEST_F(VoroCoreSessionTest, OnlyASignedSenderWithAnEntryOfItsOwnChangesAccessIdentitySoftwareOrAProgram)
{
  // A service with a setting that names a program the controller runs.
  const char kService[] = "5e5e5e5e-1111-4222-8333-444444444444";
  Service* service = nullptr;
  ASSERT_EQ(Services_Register(kService, "Daemon", "", 1, &service), 0);
  service->callbacks.configure = AcceptAll;
  static const char* const guarded[] = {"daemon_path", nullptr};
  service->guardedSettings = guarded;
  json_t* initial = Parse("{\"daemon_path\":\"/usr/bin/daemon\",\"level\":1}");
  ASSERT_EQ(Service_SetConfig(service, initial), 0);
  json_decref(initial);
  auto serviceData = [&](const std::string& config) {
    return std::string("\"services_data\":[{\"type\":\"") + kService + "\",\"config\":" + config + "}]";
  };
  auto serviceConfig = [&] {
    json_t* app = Service_GetConfig(service);
    std::string text = Dump(app);
    json_decref(app);
    return text;
  };

  // kOther has an entry of its own, but without the configure right.
  const std::string rights = std::string(kWildcard) + "#LRWCD;" + kAdmin + "#LRWCD;" + kOther + "#LRWXD;";
  SetRights(rights);
  const char kStranger[] = "c0c0c0c0-1111-4222-8333-444444444444";
  Arrival notValidated = SignedBy(kAdmin);
  notValidated.rsaValidated = false;
  Arrival claimsAdmin = Encrypted();
  claimsAdmin.source = kAdmin;
  struct Sender
  {
    const char* name;
    Arrival arrival;
    const char* signer; // as the refusal names it
    bool allowed;
  } senders[] = {
    {"decrypted, unsigned (the wildcard alone)", Encrypted(), "none", false},
    {"source claims the admin", claimsAdmin, "none", false},
    {"signature not verified", notValidated, "none", false},
    {"signer with the wildcard only", SignedBy(kStranger), kStranger, false},
    {"signer whose own entry lacks the right", SignedBy(kOther), kOther, false},
    {"the nil id as signer", SignedBy(kWildcard), kWildcard, false},
    {"signer with an entry of its own", SignedBy(kAdmin), kAdmin, true},
  };
  const struct
  {
    std::string body;
    const char* member; // the refusal names it
  } members[] = {
    {"{\"users\":[{\"mail\":\"ann@example.com\"}]}", "users"},
    {"{\"owner\":\"ann@example.com\"}", "owner"},
    {std::string("{\"rights\":\"") + kWildcard + "#LRWCD;" + kAdmin + "#LRWCD;\"}", "rights"},
    {"{\"name\":\"Lab\",\"users\":[]}", "users"},
    // The image the update installs: a lower version is a downgrade.
    {"{\"software\":{\"version\":132000,\"channel\":\"stable\"}}", "software"},
    {"{\"name\":\"Lab\",\"software\":{\"channel\":\"beta\"}}", "software"},
    {"{\"network\":\"UUID(11111111-2222-4333-8444-555555555555)\"}", "network"},
    {"{\"id\":\"564f524f-0000-0000-0000-aabbccddeeff\"}", "id"},
    {"{\"index\":3}", "index"},
    {"{\"name\":\"Lab\"," + serviceData("{\"daemon_path\":\"/bin/sh\",\"level\":1}") + "}", "services_data"},
    // Left out of a whole new settings object, the program goes back to the service's default.
    {"{" + serviceData("{\"level\":1}") + "}", "services_data"},
  };
  for (const Sender& sender : senders)
  {
    for (const auto& member : members)
    {
      SCOPED_TRACE(std::string(sender.name) + ": " + member.body);
      SetRights(rights);
      std::string before = Dump(g_VoroCore.config);
      std::string settingsBefore = serviceConfig();
      CoreLoggedLines().clear();
      Answer write = Ask("Write", member.body, sender.arrival);
      if (!sender.allowed)
      {
        EXPECT_EQ(write.code, -1);
        EXPECT_EQ(write.data, nullptr);
        EXPECT_EQ(Dump(g_VoroCore.config), before);
        EXPECT_EQ(FileMember("name"), "\"QVX22\"");
        EXPECT_EQ(serviceConfig(), settingsBefore);
        EXPECT_EQ(VoroCore_EnrollmentPending(), 0);
        EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, std::string("Write: changing \"") + member.member +
                                                 "\" needs a signed sender with a rights entry of its own (signer: " +
                                                 sender.signer + ") - refused"));
        continue;
      }
      EXPECT_EQ(write.code, 0) << write.Text();
      bool enrols = member.body.find("users") != std::string::npos || member.body.find("owner") != std::string::npos;
      EXPECT_EQ(VoroCore_EnrollmentPending(), enrols ? 1 : 0);
      // Users and owner wait for the enrolment; they never reach the configuration as they came.
      EXPECT_EQ(json_object_get(g_VoroCore.config, "owner"), nullptr);
      if (member.body.find("rights") != std::string::npos)
      {
        EXPECT_EQ(Rights(), std::string(kWildcard) + "#LRWCD;" + kAdmin + "#LRWCD;");
      }
      VoroCore_DisposeEnrollment();
    }
  }
  EXPECT_EQ(FileMember("software"), "{\"channel\":\"beta\",\"version\":132000}");
  EXPECT_EQ(FileMember("index"), "3");
  EXPECT_EQ(serviceConfig(), "{\"level\":1}");

  // Everything else stays open to every decrypted sender under the default entry, a service's
  // settings too while the program, path or host it uses stays as it is.
  EXPECT_EQ(Ask("Write", "{\"name\":\"Kitchen\"}", Encrypted()).code, 0);
  EXPECT_EQ(FileMember("name"), "\"Kitchen\"");
  EXPECT_EQ(Ask("Write", "{" + serviceData("{\"level\":2}") + "}", Encrypted()).code, 0);
  EXPECT_EQ(serviceConfig(), "{\"level\":2}");
  ASSERT_EQ(Ask("Write", "{" + serviceData("{\"daemon_path\":\"/opt/d\",\"level\":2}") + "}", SignedBy(kAdmin)).code,
            0);
  EXPECT_EQ(Ask("Write", "{" + serviceData("{\"daemon_path\":\"/opt/d\",\"level\":5}") + "}", Encrypted()).code, 0);
  EXPECT_EQ(serviceConfig(), "{\"daemon_path\":\"/opt/d\",\"level\":5}");
  // What "Read" gave comes back from anyone.
  Answer read = Ask("Read", nullptr, Encrypted());
  ASSERT_EQ(read.code, 0);
  json_t* back = json_pack("{s:O}", "services_data", json_object_get(read.data, "services_data"));
  EXPECT_EQ(Ask("Write", back, Encrypted()).code, 0);
  json_decref(back);
  EXPECT_EQ(serviceConfig(), "{\"daemon_path\":\"/opt/d\",\"level\":5}");
}

TEST_F(VoroCoreSessionTest, EnrollFailuresAnswerMinusOneWithoutData)
{
  const char kUser[] = "d0d0d0d0-1111-4222-8333-444444444444";
  SetConfig(std::string("{\"users\":[{\"mail\":\"ann@example.com\",\"id\":\"") + kUser +
            "\"},{\"mail\":\"bob@example.com\"}]}");
  struct Case
  {
    const char* name;
    std::string body;
    Arrival arrival;
    const char* warning;
  } cases[] = {
    {"no uid", "{}", Plain(), nullptr},
    {"empty uid", "{\"uid\":\"\"}", Plain(), nullptr},
    {"uid not a text", "{\"uid\":5}", Plain(), nullptr},
    {"unknown uid", std::string("{\"uid\":\"") + kOther + "\"}", Plain(), nullptr},
    // A listed user whose key is not (or no longer) on file.
    {"no private key file", std::string("{\"uid\":\"") + kUser + "\"}", Encrypted(), nullptr},
    {"signer not a user", "{}", SignedBy(kOther), "enroll: unknown user b0b0b0b0-1111-4222-8333-444444444444 - ignoring"},
    {"signer without a public key", "{}", SignedBy(kUser, false),
     "enroll: no public key on file for d0d0d0d0-1111-4222-8333-444444444444 - ignoring"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    CoreLoggedLines().clear();
    Answer answer = Ask("enroll", c.body, c.arrival);
    EXPECT_EQ(answer.code, -1);
    EXPECT_EQ(answer.data, nullptr);
    if (c.warning != nullptr)
    {
      EXPECT_TRUE(CoreLogged(VLOG_LEVEL_WRN, c.warning));
    }
  }
}

TEST_F(VoroCoreSessionTest, EnrollServesTheLockedKeyUntilTheSignedRequestDiscardsIt)
{
  // A user as the enrolment leaves one: a pair on file, the private half locked with a passphrase.
  uuid user;
  uuid_Generate(&user);
  ComPrivateKey priv;
  ComPublicKey pub;
  ASSERT_GE(ComPrivateKey_Initialize(&priv, nullptr), 0);
  ASSERT_EQ(ComPrivateKey_Generate(&priv, ComKey_Size_1024, user.text), 0);
  ASSERT_GE(ComPublicKey_Initialize(&pub, nullptr), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
  ASSERT_EQ(ComPrivateKey_LockWithPassphrase(&priv, "secret-passphrase"), 0);
  ASSERT_EQ(ComPrivateKey_Save(&priv), 0);
  ASSERT_EQ(ComPublicKey_Save(&pub), 0);
  std::vector<uint8_t> privBytes(2048), pubBytes(2048);
  uint32_t privSize = (uint32_t)privBytes.size(), pubSize = (uint32_t)pubBytes.size();
  ASSERT_GE(ComPrivateKey_ToBytes(&priv, privBytes.data(), &privSize), 0);
  ASSERT_GE(ComPublicKey_ToBytes(&pub, pubBytes.data(), &pubSize), 0);
  ComPrivateKey_Dispose(&priv);
  ComPublicKey_Dispose(&pub);
  auto base64 = [](const std::vector<uint8_t>& bytes, uint32_t size) {
    std::vector<char> text(size * 2 + 8);
    EXPECT_GT(base64_encode_s(bytes.data(), size, text.data(), (int32_t)text.size()), 0);
    return std::string(text.data());
  };
  SetConfig(std::string("{\"users\":[{\"mail\":\"ann@example.com\",\"id\":\"") + user.text + "\"}]}");
  std::string fetch = std::string("{\"uid\":\"") + user.text + "\"}";

  // Fetching needs no encryption: the key stays locked with what only the link holds.
  Answer locked = Ask("enroll", fetch, Plain());
  ASSERT_EQ(locked.code, 0);
  ASSERT_NE(locked.Member("privateKey"), nullptr);
  EXPECT_EQ(locked.Member("privateKey"), base64(privBytes, privSize));
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, std::string("enroll: served locked private key for ") + user.text));

  Answer done = Ask("enroll", "{}", SignedBy(user.text));
  ASSERT_EQ(done.code, 0);
  ASSERT_NE(done.Member("publicKey"), nullptr);
  EXPECT_EQ(done.Member("publicKey"), base64(pubBytes, pubSize));
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, std::string("enroll: ") + user.text + " enrolled - private key discarded"));
  EXPECT_FALSE(Exists(std::string("certs/") + user.text + ".private"));
  EXPECT_TRUE(Exists(std::string("certs/") + user.text + ".public"));
  EXPECT_EQ(FileMember("users"),
            std::string("[{\"enrolled\":true,\"id\":\"") + user.text + "\",\"mail\":\"ann@example.com\"}]");

  Answer again = Ask("enroll", fetch, Plain());
  EXPECT_EQ(again.code, -1);
  EXPECT_EQ(again.data, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Over the wire

// The controller's core session on one stack, an app's session to it on another; the app's key
// signs its key exchange, so whatever comes through the encrypted session names it as signer.
class VoroCoreSessionWireTest : public CoreTest
{
protected:
  void SetUp() override
  {
    CoreTest::SetUp();
    VoroCoreSettings_Reset();
    ASSERT_TRUE(corestacks::MakeKey(&m_ControllerKey));
    ASSERT_TRUE(corestacks::MakeKey(&m_AppKey));
    ASSERT_EQ(VoroCore_ReadConfig(nullptr), 0);
    ASSERT_TRUE(m_Stacks.Start(&m_ControllerKey, &m_AppKey));
    ASSERT_EQ(Scheduler_Initialize(), 0);
    wComSession* core = m_Stacks.coreSession.session;
    core->owner = &g_VoroCore;
    core->jsonCallback = VoroCore_JSONMessageReceived;
    m_Now = m_Clock->MonotonicMS();
  }

  void TearDown() override
  {
    VoroCore_DisposeEnrollment();
    Scheduler_Dispose();
    m_Stacks.Stop();
    corestacks::DisposeKey(&m_ControllerKey);
    corestacks::DisposeKey(&m_AppKey);
    json_decref(g_VoroCore.config);
    memset(&g_VoroCore, 0, sizeof g_VoroCore);
    CoreTest::TearDown();
  }

  // A session of the app's to "STRING(Core)", through its encrypted child unless asked otherwise.
  wComSession* Connect(bool encrypted) { return m_Stacks.Connect(m_Now, nullptr, encrypted); }

  corestacks::Answer* Request(wComSession* session, const char* method, const std::string& body)
  {
    m_Stacks.answers.emplace_back();
    corestacks::Answer* answer = &m_Stacks.answers.back();
    json_t* json = Parse(body);
    ComMessage* message = nullptr;
    int32_t rc = wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, method, json, &message);
    json_decref(json);
    EXPECT_EQ(rc, 0);
    if (rc != 0)
      return answer;
    EXPECT_EQ(wComSession_SendMessage(session, message, 2000, 1, corestacks::AnswerCallback, answer), 0);
    for (int i = 0; i < 300 && answer->responses == 0; i++)
      m_Stacks.Step(m_Now += 10);
    return answer;
  }

  corestacks::TestKey m_ControllerKey, m_AppKey;
  corestacks::Stacks m_Stacks;
  uint64_t m_Now = 0;
};

TEST_F(VoroCoreSessionWireTest, InClearOnlyDiscoverHardwareAndEnrollAreServed)
{
  wComSession* plain = Connect(false);
  ASSERT_NE(plain, nullptr);
  corestacks::Answer* discover = Request(plain, "Discover", "{}");
  ASSERT_EQ(discover->responses, 1);
  EXPECT_EQ(discover->Code(), 0);
  EXPECT_EQ(Dump(discover->Data()), "{\"location\":\"\",\"name\":\"QVX22\"}");
  EXPECT_EQ(Request(plain, "Hardware", "{}")->Code(), 0);
  EXPECT_EQ(Request(plain, "enroll", "{\"uid\":\"x\"}")->Code(), -1);

  for (const char* method : {"Read", "Write"})
  {
    SCOPED_TRACE(method);
    corestacks::Answer* refused = Request(plain, method, "{\"name\":\"Lab\"}");
    ASSERT_EQ(refused->responses, 1);
    EXPECT_EQ(refused->Code(), -1);
    EXPECT_EQ(refused->Data(), nullptr);
  }
  EXPECT_STREQ(json_string_value(json_object_get(g_VoroCore.config, "name")), "QVX22");
}

TEST_F(VoroCoreSessionWireTest, TheEncryptedSessionReadsWritesAndNamesItsSigner)
{
  wComSession* app = Connect(true);
  ASSERT_NE(app, nullptr);
  corestacks::Answer* read = Request(app, "Read", "{}");
  ASSERT_EQ(read->responses, 1);
  EXPECT_EQ(read->Code(), 0);
  EXPECT_TRUE(read->aesDecrypted);
  EXPECT_STREQ(json_string_value(json_object_get(read->Data(), "id")),
               json_string_value(json_object_get(g_VoroCore.config, "id")));
  EXPECT_TRUE(json_is_array(json_object_get(read->Data(), "services_data")));

  corestacks::Answer* write = Request(app, "Write", "{\"name\":\"Lab\"}");
  EXPECT_EQ(write->Code(), 0);
  EXPECT_STREQ(json_string_value(json_object_get(write->Data(), "name")), "Lab");

  // The app's key is signer, but under the wildcard alone it may not name the users.
  std::string users = "{\"users\":[{\"mail\":\"ann@example.com\",\"rights\":\"LRXXX\"}]}";
  EXPECT_EQ(Request(app, "Write", users)->Code(), -1);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 0);

  // With an entry of its own it may.
  std::string rights = std::string(kWildcard) + "#LRWCD;" + m_AppKey.id.text + "#LRWCD;";
  json_t* config = json_deep_copy(g_VoroCore.config);
  json_object_set_new(config, "rights", json_string(rights.c_str()));
  ASSERT_EQ(VoroCore_WriteConfig(config), 0);
  json_decref(config);
  corestacks::Answer* accepted = Request(app, "Write", users);
  EXPECT_EQ(accepted->Code(), 0);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 1);
}

} // namespace
