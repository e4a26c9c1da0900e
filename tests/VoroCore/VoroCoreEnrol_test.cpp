// Enrolment: a "Write" that lists new users ends, on the timer list and one user per step, with each
// user's key pair in "certs" (the public half signed by the device key, the private half locked
// with the passphrase only the mailed link holds), a rights entry and a mail; the app then fetches
// the locked key, unlocks it with the link's passphrase and completes the enrolment signed.
#include "VoroCore/VoroCoreSession.h"

#include "CoreSessionSupport.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/TQX_AESEncryption.h"
#include "Libs/base64.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace coresession;

std::vector<uint8_t> FromBase64(const char* text)
{
  std::vector<uint8_t> bytes(4096);
  int32_t count = text != nullptr ? base64_decode_s(text, strlen(text), bytes.data(), (int32_t)bytes.size()) : -1;
  bytes.resize(count > 0 ? (size_t)count : 0);
  return bytes;
}

// What the enrolment app does with the link's passphrase: derive the lock key from it and the
// record's salt and put the plain key into memory.
bool UnlockWithPassphrase(ComPrivateKey* record, const std::string& passphrase)
{
  TQX_AESKey lockKey;
  TQX_AESKey_Clear(&lockKey);
  if (record->lockType != ComPrivateKey_Lock_AES_256_CBC ||
      TQX_AESKeyGenerateKeyFromPassphrase(passphrase.c_str(), record->salt, sizeof record->salt,
                                          ComPrivateKey_Iterations, &lockKey) != 0)
    return false;
  memcpy(lockKey.IV, record->IV, sizeof record->IV);
  std::vector<uint8_t> plain(ComPrivateKey_DataMax);
  uint32_t length = (uint32_t)plain.size();
  bool ok = TQX_AESEncryption_QuickDecrypt(&lockKey, record->data, record->dataLength, plain.data(), &length) == 0;
  ComKey* key = nullptr;
  ok = ok && ComKey_InitializePtr(&key) == 0 && ComKey_FromBytes(key, plain.data(), length) == 0 &&
       ComKey_IsPrivate(key);
  if (!ok)
  {
    ComKey_DisposePtr(&key);
    return false;
  }
  ComKey_DisposePtr(&record->key);
  record->key = key;
  return true;
}

// The fields of a mailed link: "<url>?enroll=<url-safe base64 of uid=..&k=..&net=..&dev=..>".
std::map<std::string, std::string> LinkFields(const std::string& body, const std::string& url)
{
  std::map<std::string, std::string> fields;
  std::smatch match;
  std::regex link(std::regex_replace(url, std::regex("[.?]"), "\\$&") + "\\?enroll=([A-Za-z0-9._-]+)");
  if (!std::regex_search(body, match, link))
    return fields;
  std::string encoded = match[1].str();
  EXPECT_LE(encoded.size(), 383u);
  std::vector<char> plain(encoded.size() + 1);
  base64_unescape_url(plain.data(), encoded.c_str());
  std::vector<uint8_t> bytes = FromBase64(plain.data());
  std::string text(bytes.begin(), bytes.end());
  std::smatch field;
  std::regex pair("([a-z]+)=([^&]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it)
    fields[(*it)[1].str()] = (*it)[2].str();
  return fields;
}

// Names in "certs".
std::set<std::string> CertFiles(const std::string& folder)
{
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr)
    return names;
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir))
    if (entry->d_name[0] != '.')
      names.insert(entry->d_name);
  closedir(dir);
  return names;
}

class VoroCoreEnrolTest : public CoreSessionTest
{
protected:
  // Main-loop passes 10 ms apart (the worker serves its tasks in turn, one pass each).
  void RunFor(uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 10)
    {
      m_Clock->AdvanceMS(10);
      VoroCore_Work();
    }
  }

  Answer AdminWrite(const std::string& body) { return Ask("Write", body, SignedBy(kAdmin)); }

  // The configured user with that mail, or null.
  json_t* User(const char* mail) const
  {
    size_t index;
    json_t* user;
    json_array_foreach(json_object_get(g_VoroCore.config, "users"), index, user)
    {
      const char* text = json_string_value(json_object_get(user, "mail"));
      if (text != nullptr && strcmp(text, mail) == 0)
        return user;
    }
    return nullptr;
  }

  std::string IdOf(const char* mail) const
  {
    const char* id = json_string_value(json_object_get(User(mail), "id"));
    return id != nullptr ? id : "";
  }

  bool HasKeyFiles(const std::string& id) const
  {
    return Exists("certs/" + id + ".private") && Exists("certs/" + id + ".public");
  }

  // An admin's "Write" of these users, then ms of passes, after which no job may be left.
  void Enrol(const std::string& users, uint64_t ms)
  {
    ASSERT_EQ(AdminWrite("{\"users\":" + users + "}").code, 0);
    RunFor(ms);
    ASSERT_EQ(VoroCore_EnrollmentPending(), 0);
  }
};

TEST_F(VoroCoreEnrolTest, AWriteThatAddsAUserEndsWithSignedKeysARightsEntryAndAMailedLink)
{
  std::string rightsBefore = Rights();
  Answer write = AdminWrite("{\"users\":[{\"mail\":\"ann@example.com\",\"name\":\"Ann\",\"rights\":\"LRXXX\"}]}");
  // Write returns at once: the user is not in the configuration before the job has given it an id.
  ASSERT_EQ(write.code, 0);
  EXPECT_EQ(json_object_get(write.data, "users"), nullptr);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 1);
  RunFor(1990);
  EXPECT_TRUE(SentMails().empty());
  EXPECT_EQ(json_object_get(g_VoroCore.config, "users"), nullptr);
  RunFor(110);
  ASSERT_EQ(SentMails().size(), 1u);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 0);

  std::string id = IdOf("ann@example.com");
  ASSERT_TRUE(uuid_Validate(id.c_str())) << Config("users");
  EXPECT_EQ(FileMember("users"), "[{\"id\":\"" + id + "\",\"mail\":\"ann@example.com\",\"name\":\"Ann\"}]");
  // The new entry goes after what the rights string held.
  EXPECT_EQ(Rights(), rightsBefore + id + "#LRXXX;");
  EXPECT_EQ(FileMember("rights"), "\"" + rightsBefore + id + "#LRXXX;\"");

  // The public half carries the user's mail and the device key's signature.
  ComPublicKey userPublic, devicePublic;
  ASSERT_EQ(ComPublicKey_Initialize(&userPublic, id.c_str()), 1);
  ASSERT_EQ(ComPublicKey_Initialize(&devicePublic, DeviceId().c_str()), 1);
  EXPECT_STREQ(userPublic.mail, "ann@example.com");
  EXPECT_EQ(ComPublicKey_Verify(&userPublic, ComPublicKey_GetKey(&devicePublic)), 0);
  ComPublicKey_Dispose(&devicePublic);
  // The private half is on file locked, and the wrap key does not open it.
  ComPrivateKey stored;
  ASSERT_EQ(ComPrivateKey_Initialize(&stored, id.c_str()), 1);
  EXPECT_EQ(stored.lockType, ComPrivateKey_Lock_AES_256_CBC);
  EXPECT_EQ(ComPrivateKey_SoftUnlock(&stored), nullptr);
  ComPrivateKey_Dispose(&stored);

  const SentMail& mail = SentMails()[0];
  EXPECT_EQ(mail.recipient, "ann@example.com <Ann>");
  EXPECT_EQ(mail.subject, "Your QVX22 device access");
  std::regex body("Hi Ann,\n\nYou now have access to a QVX22 device. Open this link on the device you want to use it "
                  "from - it works only once:\n\nhttps://enrol\\.test/app\\?enroll=[A-Za-z0-9._-]+\n");
  EXPECT_TRUE(std::regex_match(mail.body, body)) << mail.body;
  std::map<std::string, std::string> link = LinkFields(mail.body, g_VoroCoreSettings.enrolmentURL);
  EXPECT_EQ(link["uid"], id);
  EXPECT_EQ(link["net"], ComValue_ToString(&g_VoroCore.network));
  EXPECT_EQ(link["dev"], DeviceId());
  ASSERT_EQ(link["k"].size(), 24u);
  EXPECT_EQ(link["k"].substr(22), "__");

  // The app: the locked key by the link's uid, opened with the link's passphrase...
  Answer fetched = Ask("enroll", "{\"uid\":\"" + id + "\"}");
  ASSERT_EQ(fetched.code, 0);
  std::vector<uint8_t> bytes = FromBase64(fetched.Member("privateKey"));
  ComPrivateKey userKey;
  ASSERT_GE(ComPrivateKey_Initialize(&userKey, nullptr), 0);
  uint32_t size = (uint32_t)bytes.size();
  ASSERT_GE(ComPrivateKey_FromBytes(&userKey, bytes.data(), &size), 0);
  EXPECT_FALSE(UnlockWithPassphrase(&userKey, "not the passphrase"));
  ASSERT_TRUE(UnlockWithPassphrase(&userKey, link["k"]));
  // ...is the private half of the signed public key.
  const uint8_t proof[] = "enroll";
  uint8_t signature[256];
  uint32_t signatureLength = sizeof signature;
  ASSERT_EQ(ComKey_CreateSignature(userKey.key, proof, sizeof proof, signature, &signatureLength), 0);
  EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(&userPublic), proof, sizeof proof, signature, signatureLength),
            0);
  ComPrivateKey_Dispose(&userKey);
  ComPublicKey_Dispose(&userPublic);
  // The session layer knows the new key, so the app's signed request verifies.
  EXPECT_NE(Auth_Client_FindKey(id.c_str()), nullptr);

  Answer signedEnroll = Ask("enroll", "{}", SignedBy(id.c_str()));
  ASSERT_EQ(signedEnroll.code, 0);
  EXPECT_NE(signedEnroll.Member("publicKey"), nullptr);
  EXPECT_FALSE(Exists("certs/" + id + ".private"));
  EXPECT_EQ(FileMember("users"),
            "[{\"enrolled\":true,\"id\":\"" + id + "\",\"mail\":\"ann@example.com\",\"name\":\"Ann\"}]");
  EXPECT_EQ(Ask("enroll", "{\"uid\":\"" + id + "\"}").code, -1);

  // After a restart the enrolled user's key is in the store before any request comes.
  VoroCore_Dispose();
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  EXPECT_NE(Auth_Client_FindKey(id.c_str()), nullptr);
}

TEST_F(VoroCoreEnrolTest, OwnersByMailAndUsersLeftOut)
{
  // Two new users: one every 2 s, the owner named by mail resolved once both have ids.
  ASSERT_EQ(AdminWrite("{\"owner\":\"bob@example.com\",\"users\":[{\"mail\":\"ann@example.com\",\"rights\":\"LRWCD\"},"
                       "{\"mail\":\"bob@example.com\",\"name\":\"Bob\",\"rights\":\"LRXXX\"}]}")
              .code,
            0);
  RunFor(2100);
  EXPECT_EQ(SentMails().size(), 1u);
  RunFor(2000);
  ASSERT_EQ(SentMails().size(), 2u);
  EXPECT_EQ(SentMails()[0].recipient, "ann@example.com");
  std::string ann = IdOf("ann@example.com"), bob = IdOf("bob@example.com");
  ASSERT_FALSE(ann.empty());
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(FileMember("owner"), "\"" + bob + "\"");
  EXPECT_NE(Rights().find(ann + "#LRWCD;"), std::string::npos);
  EXPECT_NE(Rights().find(bob + "#LRXXX;"), std::string::npos);

  // The owner alone: changed, nobody removed.
  std::string users = Config("users");
  ASSERT_EQ(AdminWrite("{\"owner\":\"ann@example.com\"}").code, 0);
  RunFor(2100);
  EXPECT_EQ(FileMember("owner"), "\"" + ann + "\"");
  EXPECT_EQ(Config("users"), users);
  EXPECT_TRUE(HasKeyFiles(ann));
  EXPECT_TRUE(HasKeyFiles(bob));
  EXPECT_EQ(SentMails().size(), 2u);

  // Bob left out: his rights entries and key files go, Ann and the other entries stay.
  std::string rights = Rights();
  json_t* list = Parse("[" + Dump(User("ann@example.com")) + "]");
  Enrol(Dump(list), 3000);
  json_decref(list);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_INF, "Enrollment: removed user " + bob + " (rights + certs)"));
  EXPECT_EQ(FileMember("users"), "[{\"id\":\"" + ann + "\",\"mail\":\"ann@example.com\"}]");
  EXPECT_EQ(Rights().find(bob), std::string::npos);
  EXPECT_NE(Rights().find(ann + "#LRWCD;"), std::string::npos);
  EXPECT_NE(Rights().find(std::string(kAdmin) + "#LRWCD;"), std::string::npos);
  EXPECT_FALSE(Exists("certs/" + bob + ".private"));
  EXPECT_FALSE(Exists("certs/" + bob + ".public"));
  EXPECT_EQ(Auth_Client_FindKey(bob.c_str()), nullptr);
  EXPECT_TRUE(HasKeyFiles(ann));
  // The controller's own pair is never a user's to take along.
  EXPECT_TRUE(Exists("certs/" + DeviceId() + ".private"));
}

TEST_F(VoroCoreEnrolTest, AUserWhoseEnrolmentFailsIsDroppedAndARefusedMailKeepsTheUser)
{
  MailResult() = -2;
  // A step for each user looked at, the failed one too; the last element is no user and ends the job.
  Enrol("[{\"name\":\"No mail\"},{\"mail\":\"ann@example.com\"},\"not a user\"]", 8000);
  // The failed user leaves no trace; the one whose mail was refused keeps id and keys.
  std::string ann = IdOf("ann@example.com");
  ASSERT_FALSE(ann.empty());
  EXPECT_EQ(FileMember("users"), "[{\"id\":\"" + ann + "\",\"mail\":\"ann@example.com\"}]");
  EXPECT_TRUE(HasKeyFiles(ann));
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, "Enrollment: failed to queue mail to ann@example.com"));
}

TEST_F(VoroCoreEnrolTest, AKeyThatCannotBeSavedFailsTheUserWithoutAMail)
{
  std::set<std::string> before = CertFiles(PathOf("certs"));
  json_t* job = json_object();
  json_t* user = Parse("{\"mail\":\"ann@example.com\",\"name\":\"Ann\",\"rights\":\"LRWCD\"}");
  // No file may grow past 0 bytes: the key files cannot be written, even by root.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*savedSignal)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  int32_t rc = VoroCore_EnrollOneUser(job, user);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedSignal);
  EXPECT_EQ(rc, -9);
  EXPECT_TRUE(CoreLogged(VLOG_LEVEL_ERR, "Enrollment: save private key failed for ann@example.com"));
  EXPECT_TRUE(SentMails().empty());
  EXPECT_EQ(json_object_get(user, "id"), nullptr);
  EXPECT_EQ(CertFiles(PathOf("certs")), before);
  EXPECT_EQ(Dump(json_object_get(job, "rights")), "<null>");
  json_decref(user);
  json_decref(job);
}

TEST_F(VoroCoreEnrolTest, RecipientsWithLineBreaksOrAngleBracketsAreRefused)
{
  struct Case
  {
    const char* name;
    std::string user;
    int32_t want;
    std::string recipient; // when mailed
  } cases[] = {
    {"no mail", "{\"name\":\"Ann\"}", -1, ""},
    {"empty mail", "{\"mail\":\"\"}", -1, ""},
    {"header injection in the mail", "{\"mail\":\"ann@example.com\\r\\nBcc: eve@example.com\"}", -8, ""},
    {"line feed in the mail", "{\"mail\":\"ann@example.com\\n\"}", -8, ""},
    {"angle brackets in the mail", "{\"mail\":\"<eve@example.com>\"}", -8, ""},
    {"angle bracket in the name", "{\"mail\":\"ann@example.com\",\"name\":\"Ann> <eve@example.com\"}", -8, ""},
    {"carriage return in the name", "{\"mail\":\"ann@example.com\",\"name\":\"Ann\\r\"}", -8, ""},
    {"no name: the address alone", "{\"mail\":\"ann@example.com\"}", 0, "ann@example.com"},
    {"a long name is cut to 63 characters", "{\"mail\":\"ann@example.com\",\"name\":\"" + std::string(70, 'n') + "\"}", 0,
     "ann@example.com <" + std::string(63, 'n') + ">"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    SentMails().clear();
    std::set<std::string> before = CertFiles(PathOf("certs"));
    json_t* job = json_object();
    json_t* user = Parse(c.user);
    EXPECT_EQ(VoroCore_EnrollOneUser(job, user), c.want);
    if (c.want == 0)
    {
      ASSERT_EQ(SentMails().size(), 1u);
      EXPECT_EQ(SentMails()[0].recipient, c.recipient);
      EXPECT_NE(json_object_get(user, "id"), nullptr);
    }
    else
    {
      EXPECT_TRUE(SentMails().empty());
      EXPECT_EQ(json_object_get(user, "id"), nullptr);
      EXPECT_EQ(CertFiles(PathOf("certs")), before);
    }
    json_decref(user);
    json_decref(job);
  }
}

TEST_F(VoroCoreEnrolTest, OverlappingJobsRunOneAtATimeAndMergeOnlyTheirOwnChanges)
{
  ASSERT_EQ(AdminWrite("{\"users\":[{\"mail\":\"ann@example.com\",\"rights\":\"LRXXX\"},"
                       "{\"mail\":\"bob@example.com\",\"rights\":\"LRWXX\"}]}")
              .code,
            0);
  ASSERT_EQ(AdminWrite("{\"owner\":\"ann@example.com\"}").code, 0);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 2);
  RunFor(1000);
  // A rights entry written while the first job runs outlives its finalisation.
  const std::string added = std::string(kOther) + "#LRWCD;";
  ASSERT_EQ(AdminWrite("{\"rights\":\"" + Rights() + added + "\"}").code, 0);
  RunFor(1100);
  // One key pair at a time: the second job waits for the first.
  EXPECT_EQ(SentMails().size(), 1u);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 2);
  RunFor(2000);
  EXPECT_EQ(SentMails().size(), 2u);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 1);
  std::string ann = IdOf("ann@example.com"), bob = IdOf("bob@example.com");
  ASSERT_FALSE(ann.empty());
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(Rights(), std::string(kWildcard) + "#LRWCD;" + kAdmin + "#LRWCD;" + added + ann + "#LRXXX;" + bob +
                        "#LRWXX;");
  EXPECT_EQ(json_object_get(g_VoroCore.config, "owner"), nullptr);

  // The second job changes the owner only: the users and rights the first one made stay.
  std::string users = Config("users"), rights = Rights();
  RunFor(2100);
  EXPECT_EQ(VoroCore_EnrollmentPending(), 0);
  EXPECT_EQ(FileMember("owner"), "\"" + ann + "\"");
  EXPECT_EQ(Config("users"), users);
  EXPECT_EQ(Rights(), rights);
  EXPECT_EQ(SentMails().size(), 2u);
}

TEST_F(VoroCoreEnrolTest, DisposeDropsJobsUnderWay)
{
  ASSERT_EQ(AdminWrite("{\"users\":[{\"mail\":\"ann@example.com\"}]}").code, 0);
  ASSERT_EQ(AdminWrite("{\"owner\":\"ann@example.com\"}").code, 0);
  VoroCore_Dispose();
  EXPECT_EQ(VoroCore_EnrollmentPending(), 0);
  ASSERT_EQ(VoroCore_Init(kMac, nullptr), 0);
  RunFor(4100);
  EXPECT_TRUE(SentMails().empty());
  EXPECT_EQ(json_object_get(g_VoroCore.config, "users"), nullptr);
}

} // namespace
