#include "Libs/Auth/Auth_Client.h"

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/File.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSessionKeys.h"
#include "Libs/wrap_key.h"
#include "tests/Libs/Auth/AuthTestKeys.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/support/FakeClock.h"
#include "TempDir.h"
#include "TlsTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <vector>

namespace
{

const char* const s_Peer = "0e0e0e0e-1111-4111-8111-000000000001";
const char* const s_Stranger = "0e0e0e0e-2222-4222-8222-000000000002";

void NoSleep(uint32_t)
{
}

std::string Text(const std::vector<uint8_t>& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// The pieces every client test needs: a worker, a timer list, a wrap key, a clock and a log.
class AuthClientBase
{
protected:
  void Start(const std::string& dir)
  {
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Scheduler_Initialize(), 0);
    Auth_Client_Settings_Reset();
    m_WrapPath = dir + "/wrap.key";
    ASSERT_EQ(wrap_key_SetGlobalPath(m_WrapPath.c_str()), 0);
    std::ofstream(m_WrapPath, std::ios::binary).write((const char*)AuthTest_WrapKey(), WRAP_KEY_SIZE);
  }
  void Stop()
  {
    Auth_Client_DisposeGlobal();
    for (int i = 0; i < 4; i++)
      Pass();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    wrap_key_SetGlobalPath(nullptr);
    Auth_Client_Settings_Reset();
    FilesLogCapture_Uninstall();
  }
  void Pass()
  {
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
  }
  // Runs passes (stepping the clock by stepMS each) until done says so or the pass budget ends.
  template <typename Done>
  bool PassUntil(Done done, int passes = 2000, uint64_t stepMS = 1)
  {
    for (int i = 0; i < passes; i++)
    {
      if (done())
        return true;
      Pass();
      m_Clock.AdvanceMS(stepMS);
    }
    return done();
  }

  FakeClock m_Clock{1700000000000ull, 5000000};
  std::string m_WrapPath;
};

class Auth_ClientTest : public TempDirTest, public AuthClientBase
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    Start(m_Dir);
    // A service key on disk: no download starts.
    ASSERT_GE(Folder_Create("certs"), 0);
    WriteFileText(ServerKeyName(), "present");
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  }
  void TearDown() override
  {
    Stop();
    TempDirTest::TearDown();
  }
  static std::string ServerKeyName() { return std::string("certs/") + g_Auth_Client_Settings.serverId + ".public"; }
  void WritePublic(const char* id, int variant = 0)
  {
    WriteFileText(std::string("certs/") + id + ".public", Text(AuthTest_Pair(id, variant).publicBytes));
  }
  bool Exists(const std::string& name) const { return std::ifstream(PathOf(name)).good(); }

  // Feeds a reply body to the key object's "GetKey" callback, as the session would.
  void Reply(Auth_ClientKey* key, const std::vector<uint8_t>& body)
  {
    ComMessage reply;
    ASSERT_EQ(ComMessage_Initialize(&reply, ComMessage_Type_Response, -1), 0);
    if (!body.empty())
    {
      ASSERT_EQ(Buffer_AddBuffer(&reply.body, body.data(), (uint32_t)body.size()), 0);
    }
    Auth_ClientKet_GetKey_Callback(key, ComMessage_Event_RESPONSE, nullptr, &reply, m_Clock.MonotonicMS());
    ComMessage_Dispose(&reply);
  }
};

TEST_F(Auth_ClientTest, InitialisationFillsTheSessionKeyTableAndDisposeEmptiesIt)
{
  ASSERT_NE(g_AuthClient, nullptr);
  EXPECT_NE(g_wComSession_KeyStore.find, nullptr);
  EXPECT_NE(g_wComSession_KeyStore.request, nullptr);
  EXPECT_NE(g_wComSession_KeyStore.peer, nullptr);
  EXPECT_NE(g_wComSession_KeyStore.own, nullptr);
  EXPECT_STREQ(File_GetProtectedId(), g_Auth_Client_Settings.serverId);
  Auth_Client_DisposeGlobal();
  EXPECT_EQ(g_wComSession_KeyStore.find, nullptr);
  EXPECT_EQ(g_wComSession_KeyStore.own, nullptr);
  // Settings that are not UUIDs are refused.
  snprintf(g_Auth_Client_Settings.serverId, sizeof g_Auth_Client_Settings.serverId, "%s", "not-a-uuid");
  EXPECT_EQ(Auth_Client_InitializeGlobal(), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Auth_Client_Initialize: -3"));
}

TEST_F(Auth_ClientTest, AddKeyRereadsTheFilesOfAKnownIdentity)
{
  WritePublic(s_Peer, 0);
  Auth_ClientKey* key = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(s_Peer, 1, &key), 0);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(ComPublicKey_IsValid(key->publicKey));
  uint8_t before[16];
  ASSERT_EQ(ComPublicKey_GetHash(key->publicKey, before), 0);

  // The file is replaced on disk: the next look-up uses it, through the same key object.
  WritePublic(s_Peer, 1);
  Auth_ClientKey* again = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(s_Peer, 0, &again), 0);
  EXPECT_EQ(again, key);
  EXPECT_EQ(again->peerKey, 1); // the flag of its making
  uint8_t after[16];
  ASSERT_EQ(ComPublicKey_GetHash(key->publicKey, after), 0);
  EXPECT_NE(0, memcmp(before, after, 16));
  EXPECT_EQ(Auth_Client_GetKey(s_Peer, &again), 0);
  EXPECT_EQ(again, key);

  EXPECT_EQ(Auth_Client_AddKey("not-a-uuid", 1, &key), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Auth_ClientKey_InitializePtr: -2"));
  EXPECT_EQ(Auth_Client_GetKey(s_Stranger, &key), 1);
  EXPECT_EQ(key, nullptr);

  Auth_Client_RemoveKey(s_Peer);
  EXPECT_EQ(Auth_Client_FindKey(s_Peer), nullptr);
  EXPECT_FALSE(Exists(std::string("certs/") + s_Peer + ".public"));
  // The service's key file is never removed.
  Auth_ClientKey* server = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(g_Auth_Client_Settings.serverId, 1, &server), 0);
  Auth_Client_RemoveKey(g_Auth_Client_Settings.serverId);
  EXPECT_TRUE(Exists(ServerKeyName()));
}

TEST_F(Auth_ClientTest, SignerLookupsNeverGrowTheStoreAndGoThroughABoundedQueue)
{
  WritePublic(s_Peer);
  int32_t keysBefore = g_AuthClient->keys.count;
  // A signer's id, even one with a key file, is not looked up on disk or stored by the look-up.
  EXPECT_EQ(g_wComSession_KeyStore.find(s_Peer), nullptr);
  EXPECT_EQ(g_AuthClient->keys.count, keysBefore);
  EXPECT_EQ(g_wComSession_KeyStore.request(s_Peer), 0);
  EXPECT_EQ(g_wComSession_KeyStore.request(s_Peer), 1); // already queued
  EXPECT_EQ(Auth_Client_RequestKey("0e0e0e0e"), -2);

  // Made-up ids fill the queue and stop there.
  char id[37];
  int queued = 0;
  int refused = 0;
  for (int i = 0; i < AUTH_CLIENT_FETCH_QUEUE + 10; i++)
  {
    snprintf(id, sizeof id, "0e0e0e0e-3333-4333-8333-%012d", i);
    int32_t rc = Auth_Client_RequestKey(id);
    queued += rc == 0;
    refused += rc == -3;
  }
  EXPECT_EQ(queued, AUTH_CLIENT_FETCH_QUEUE - 1);
  EXPECT_EQ(refused, 11);
  EXPECT_EQ(g_AuthClient->fetchCount, AUTH_CLIENT_FETCH_QUEUE);
  EXPECT_EQ(g_AuthClient->keys.count, keysBefore);

  // Offline the queue only takes ids whose key is on disk, one per interval; the head was the peer.
  ASSERT_TRUE(PassUntil([] { return Auth_Client_FindPublicKey(s_Peer) != nullptr; }));
  Auth_ClientKey* key = Auth_Client_FindKey(s_Peer);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->peerKey, 1);
  for (int i = 0; i < 50; i++)
    Pass();
  EXPECT_EQ(g_AuthClient->keys.count, keysBefore + 1);
  EXPECT_EQ(g_AuthClient->fetchCount, AUTH_CLIENT_FETCH_QUEUE - 1);
  EXPECT_EQ(g_wComSession_KeyStore.find(s_Peer), key->publicKey);
  EXPECT_EQ(g_wComSession_KeyStore.request(s_Peer), 1); // in the store now
}

TEST_F(Auth_ClientTest, AGetKeyReplyIsTakenOnlyWhenWholeAndForTheIdAsked)
{
  Auth_ClientKey* key = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(s_Peer, 1, &key), 0);
  ASSERT_FALSE(ComPublicKey_IsValid(key->publicKey));
  const AuthTestPair& mine = AuthTest_Pair(s_Peer);
  const AuthTestPair& other = AuthTest_Pair(s_Stranger);
  std::string publicName = std::string("certs/") + s_Peer + ".public";
  std::string privateName = std::string("certs/") + s_Peer + ".private";

  auto body = [](std::vector<uint8_t> head, const std::vector<uint8_t>& a, std::vector<uint8_t> mid,
                 const std::vector<uint8_t>& b) {
    head.insert(head.end(), a.begin(), a.end());
    head.insert(head.end(), mid.begin(), mid.end());
    head.insert(head.end(), b.begin(), b.end());
    return head;
  };
  std::vector<uint8_t> truncated(mine.publicBytes.begin(), mine.publicBytes.end() - 3);
  struct
  {
    const char* name;
    std::vector<uint8_t> body;
  } refused[] = {
    {"another identity's record", body({2, 0, 0, 1}, other.publicBytes, {}, {})},
    {"a record cut short", body({2, 0, 0, 1}, truncated, {}, {})},
    {"version 1 with its public record missing", body({1, 0}, mine.privateBytes, {}, {})},
    {"an unknown version", body({3, 0, 0, 1}, mine.publicBytes, {}, {})},
    {"code 1", body({2, 1, 0, 1}, mine.publicBytes, {}, {})},
    {"nothing at all", {}},
  };
  for (const auto& c : refused)
  {
    SCOPED_TRACE(c.name);
    Reply(key, c.body);
    EXPECT_FALSE(ComPublicKey_IsValid(key->publicKey));
    EXPECT_FALSE(ComPrivateKey_IsValid(key->privateKey));
    EXPECT_FALSE(Exists(publicName));
    EXPECT_FALSE(Exists(privateName));
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Received unknown response version! > 3"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "holds another identity's key"));

  // Version 2 with the private flag 0 replaces only the public record.
  Reply(key, body({2, 0, 0, 1}, mine.publicBytes, {}, {}));
  EXPECT_TRUE(ComPublicKey_IsValid(key->publicKey));
  EXPECT_FALSE(ComPrivateKey_IsValid(key->privateKey));
  EXPECT_EQ(ReadFileText(publicName), Text(mine.publicBytes));
  EXPECT_FALSE(Exists(privateName));

  // Version 1 carries both.
  Reply(key, body({1, 0}, mine.privateBytes, {}, AuthTest_Pair(s_Peer, 1).publicBytes));
  EXPECT_TRUE(ComPrivateKey_IsValid(key->privateKey));
  EXPECT_EQ(ReadFileText(privateName), Text(mine.privateBytes));
  EXPECT_EQ(ReadFileText(publicName), Text(AuthTest_Pair(s_Peer, 1).publicBytes));

  // A peer's key object never uploads, whatever the code.
  key->requestState = 1;
  Reply(key, {2, 5});
  EXPECT_EQ(key->requestState, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Auth_ClientKet_GetKey_Callback: server response code = 5"));
  Auth_ClientKet_GetKey_Callback(key, ComMessage_Event_REMOVED, nullptr, nullptr, m_Clock.MonotonicMS());
  EXPECT_EQ(key->requestState, 0);
  EXPECT_EQ(key->lastRequest, m_Clock.MonotonicMS());
}

TEST_F(Auth_ClientTest, MessagingWithoutAServiceSessionIsRefused)
{
  uint8_t id[16] = {1};
  EXPECT_EQ(Auth_Client_SendNotification(g_AuthClient, id, "t", "x"), -1);
  EXPECT_EQ(Auth_Client_SendNotificationEx(g_AuthClient, id, "t", "x", nullptr, 3), -1);
  EXPECT_EQ(Auth_Client_SendMail(g_AuthClient, "a@example.org", "s", "b"), -1);
  EXPECT_EQ(Auth_Client_SendMail(nullptr, "a@example.org", "s", "b"), -1);
}

// A mail queued while the session is not encrypted waits a minute, then is dropped with a line at ERR.
TEST_F(Auth_ClientTest, AMailThatNeverFindsTheSessionOnlineIsDroppedAfterAMinute)
{
  wComSession session;
  ASSERT_EQ(wComSession_Initialize(&session, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  CloudClientNetwork network = {};
  CloudClientSession cloudSession = {};
  cloudSession.initialized = 1;
  cloudSession.network = &network;
  cloudSession.session = &session;
  // Stand the task's set-up aside: there is no cloud client to make the network with.
  g_AuthClient->nextSetup = UINT64_MAX;
  g_AuthClient->network = &network;
  g_AuthClient->session = &cloudSession;

  ASSERT_EQ(Auth_Client_SendMail(g_AuthClient, "owner@example.org", "Welcome", "body"), 0);
  ASSERT_EQ(Auth_Client_SendMail(g_AuthClient, "second@example.org", "Welcome", "body"), 0);
  EXPECT_EQ(g_AuthClient->mails.count, 2);
  for (int i = 0; i < 59 * 20; i++)
  {
    Pass();
    m_Clock.AdvanceMS(50);
  }
  EXPECT_EQ(g_AuthClient->mails.count, 2);
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "dropping mail"));
  ASSERT_TRUE(PassUntil([] { return g_AuthClient->mails.count == 0; }, 200, 50));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SendMail: auth session not online after 60s, dropping mail to owner@example.org"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "dropping mail to second@example.org"));

  // One still pending when the client goes leaves no timer behind.
  ASSERT_EQ(Auth_Client_SendMail(g_AuthClient, "third@example.org", "s", "b"), 0);
  g_AuthClient->network = nullptr;
  g_AuthClient->session = nullptr;
  Auth_Client_DisposeGlobal();
  EXPECT_EQ(g_Scheduler->jobs.count, 0);
  wComSession_Dispose(&session);
}

// The service key over HTTPS from a loopback server with a test CA.
class Auth_ClientDownloadTest : public TlsTempDirTest, public AuthClientBase
{
protected:
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    Start(m_Dir);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
  }
  void TearDown() override
  {
    Stop();
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    TlsTempDirTest::TearDown();
  }
  static TlsTestServer::Answer Serve(std::string body, std::string* path)
  {
    return [body, path](const std::string& received, std::string* reply) {
      if (received.find("\r\n\r\n") == std::string::npos)
        return false;
      *path = received.substr(0, received.find("\r\n"));
      *reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body;
      return true;
    };
  }
  // Real sockets: passes with a short wait, the fake clock barely moving.
  template <typename Done>
  bool Wait(Done done)
  {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
      if (done())
        return true;
      Pass();
      poll(nullptr, 0, 1);
    }
    return done();
  }
  std::string ServerKeyPath() const
  {
    return PathOf(std::string("certs/") + g_Auth_Client_Settings.serverId + ".public");
  }

  std::string m_Bundle;
};

TEST_F(Auth_ClientDownloadTest, TheServiceKeyIsFetchedOnceAndInstalledWhenItIsThatKey)
{
  std::string request;
  TlsTestServer server(s_Authority->server, Serve(Text(AuthTest_Pair(g_Auth_Client_Settings.serverId).publicBytes),
                                                  &request));
  snprintf(g_Auth_Client_Settings.certificateHost, sizeof g_Auth_Client_Settings.certificateHost, "localhost:%u",
           (unsigned)server.Port());
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  ASSERT_NE(g_AuthClient->download, nullptr);
  EXPECT_EQ(Auth_Client_FetchServiceKey(g_AuthClient), 1); // one download at a time
  ASSERT_TRUE(Wait([] { return g_AuthClient->download == nullptr; }));
  server.Join();
  EXPECT_EQ(request, std::string("GET /certs/") + g_Auth_Client_Settings.serverId + ".public HTTP/1.1");
  ComPublicKey record;
  ASSERT_EQ(ComPublicKey_Initialize(&record, g_Auth_Client_Settings.serverId), 1);
  ComPublicKey_Dispose(&record);
  EXPECT_FALSE(std::ifstream(PathOf("tmp/Auth_Client.public")).good());
  EXPECT_EQ(Auth_Client_FetchServiceKey(g_AuthClient), 1); // the file is there now
}

TEST_F(Auth_ClientDownloadTest, ADownloadThatIsNotTheServiceKeyNeverReachesCerts)
{
  std::string request;
  TlsTestServer server(s_Authority->server, Serve(Text(AuthTest_Pair(s_Stranger).publicBytes), &request));
  snprintf(g_Auth_Client_Settings.certificateHost, sizeof g_Auth_Client_Settings.certificateHost, "localhost:%u",
           (unsigned)server.Port());
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  ASSERT_TRUE(Wait([] { return g_AuthClient->download == nullptr; }));
  server.Join();
  EXPECT_FALSE(std::ifstream(ServerKeyPath()).good());
  EXPECT_FALSE(std::ifstream(PathOf("tmp/Auth_Client.public")).good());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "not installed"));
}

TEST_F(Auth_ClientDownloadTest, AClientDisposedDuringTheDownloadIsNotCalledBack)
{
  std::string request;
  TlsTestServer server(s_Authority->server, Serve(Text(AuthTest_Pair(g_Auth_Client_Settings.serverId).publicBytes),
                                                  &request),
                       true);
  snprintf(g_Auth_Client_Settings.certificateHost, sizeof g_Auth_Client_Settings.certificateHost, "localhost:%u",
           (unsigned)server.Port());
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  for (int i = 0; i < 20; i++)
    Pass();
  Auth_Client_DisposeGlobal();
  server.Release();
  // The request runs to its end and reports to a client that is no longer there (ASan watches).
  auto requestRunning = [] {
    for (LinkedListNode* node = g_StateMachineWorker.tasks.first; node != nullptr; node = node->next)
    {
      StateMachineTask* task = (StateMachineTask*)node->value;
      if (!task->deleted && task->name.text != nullptr && strncmp(task->name.text, "SimpleHTTPClient", 16) == 0)
        return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && requestRunning())
  {
    Pass();
    poll(nullptr, 0, 1);
  }
  EXPECT_FALSE(requestRunning());
  server.Join();
  for (int i = 0; i < 10; i++)
    Pass();
  EXPECT_FALSE(std::ifstream(ServerKeyPath()).good());
}

} // namespace
