// The file-transfer client end to end: the real cloud client connects over TCP on 127.0.0.1 to a
// peer that runs the project's wCom stack and plays the file-transfer server ("req" on
// "Core"/"Fish"); the file then goes up to and comes back from HTTPS servers on 127.0.0.1 with the
// test authority. Everything runs on the task worker, driven by the fake clock in 10 ms passes.
#include "Libs/fish/Client/fishClient.h"

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/File.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "Libs/hex.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"

#include "FishPeer.h"
#include "FishStore.h"
#include "FishTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

using fishtest::Bytes;
using fishtest::Pattern;
using fishtest::ReplyBody;
using fishtest::s_ReadHex;
using fishtest::s_WriteHex;

ComValue UUIDValue(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  EXPECT_GT(ComValue_Parse((std::string("UUID(") + text + ")").c_str(), &value), 0) << text;
  return value;
}

const char s_OwnID[] = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
// The tests' own service ids, so nothing depends on the defaults' values.
const char s_ServerID[] = "6f1e2d3c-0000-4b5a-9c8d-000000000f15";
const char s_NetworkID[] = "6f1e2d3c-0000-4b5a-9c8d-00000000fe7e";

class fishClientTest : public fishtest::FishTest
{
protected:
  void SetUp() override
  {
    FishTest::SetUp();
    m_Clock.SetWallMS(wComNetwork_BuildDayMS() + 86400000ull);
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    CloudClient_Settings_Reset();
    snprintf(g_fishClient_Settings.serverID, sizeof(g_fishClient_Settings.serverID), "%s", s_ServerID);
    snprintf(g_fishClient_Settings.networkID, sizeof(g_fishClient_Settings.networkID), "%s", s_NetworkID);
    ASSERT_TRUE(peer.Open(UUIDValue(s_ServerID), UUIDValue(s_NetworkID)));
    ComValue ownID = UUIDValue(s_OwnID);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", peer.port, &ownID), 0);
    ASSERT_EQ(fishClient_Initialize(), 0);
    ASSERT_NE(g_FishClient, nullptr);
    ASSERT_NE(g_FishClient->session, nullptr);
    ASSERT_TRUE(PassUntil([&] { return peer.Connected(); }));
  }

  void PollPeers(uint64_t now) override { peer.Poll(now); }

  void StopPeers() override
  {
    CloudClient_DisposeGlobal();
    BridgeHandler_Dispose();
    peer.Close();
    CloudClient_Settings_Reset();
  }

  // The key exchange belongs to the session layer and has its own tests; here the peer has no keys,
  // so the session is put where a finished exchange leaves it.
  void SessionEncrypted()
  {
    wComSession* session = g_FishClient->session->session;
    ASSERT_NE(session, nullptr);
    session->encryptionState = wComSession_EncryptionState_Established;
  }

  // Opens the file for sending on an encrypted session and works it to "Done".
  fishClientFile* SendToDone(const char* path, fishClientFile** holder)
  {
    EXPECT_EQ(fishClient_OpenFile(path, holder), 0);
    fishClientFile* transfer = *holder;
    SessionEncrypted();
    if (transfer == nullptr || !PassUntilState(transfer, fishClientFile_State_Done))
      return nullptr;
    return transfer;
  }

  fishpeer::FishPeer peer;
};

TEST_F(fishClientTest, SessionIsOpenedToTheTransferServer)
{
  fishClient* client = g_FishClient;
  ASSERT_NE(client->network, nullptr);
  wComSession* session = client->session->session;
  EXPECT_EQ(session->function.type, ComValue_Type_STRING);
  EXPECT_STREQ(session->function.value.text, "Core");
  EXPECT_EQ(session->channel.type, ComValue_Type_STRING);
  EXPECT_STREQ(session->channel.value.text, "Fish");
  ComValue server = UUIDValue(s_ServerID);
  EXPECT_EQ(ComValue_Compare(&session->remoteID, &server), 0);
  ComValue network = UUIDValue(s_NetworkID);
  EXPECT_EQ(ComValue_Compare(&client->networkID, &network), 0);
  EXPECT_NE(session->encryptionState, wComSession_EncryptionState_None);
  EXPECT_EQ(fishClient_Start(), 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "wComSession_Encrypt: "));
}

TEST_F(fishClientTest, NothingIsAskedBeforeTheSessionIsEncrypted)
{
  WriteFileText("bundle.zip", "bundle bytes");
  fishClientFile* holder = nullptr;
  ASSERT_EQ(fishClient_OpenFile("bundle.zip", &holder), 0);
  PassFor(3000);
  EXPECT_TRUE(peer.requests.empty());
  EXPECT_EQ(holder->state, fishClientFile_State_Send);
  fishClient_CloseFile(&holder);
}

TEST_F(fishClientTest, FileGoesUpAndComesBackThroughTheShareLink)
{
  const std::string bytes = Pattern(11000);
  WriteFileText("bundle.zip", bytes);

  fishstore::Stored stored;
  fishstore::UploadServer upload(s_Authority->server, &stored);
  g_fishClient_Settings.uploadPort = upload.Port();
  // The download side serves what was uploaded, and only to a request with the read key.
  TlsTestServer download(s_Authority->server, [&stored](const std::string& received, std::string* reply) {
    if (received.find("\r\n\r\n") == std::string::npos)
      return false;
    bool keyed = received.find(std::string("?key=") + std::string(s_ReadHex) + " HTTP/1.1") != std::string::npos;
    *reply = keyed ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stored.body.size()) + "\r\n\r\n" +
                         stored.body
                   : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    return true;
  });
  const std::string url = "https://localhost:" + std::to_string(download.Port()) + "/files/b7";
  peer.reply = ReplyBody(1, 0, url, 16, 16);

  fishClientFile* holder = nullptr;
  fishClientFile* transfer = SendToDone("bundle.zip", &holder);
  ASSERT_NE(transfer, nullptr);
  upload.Join();

  // The request: u8 1, the size, u8 1, the file's MD5 and its path.
  ASSERT_EQ(peer.requests.size(), 1u);
  const fishpeer::Request& request = peer.requests[0];
  EXPECT_TRUE(request.complete);
  EXPECT_EQ(request.first, 1);
  EXPECT_EQ(request.size, bytes.size());
  EXPECT_EQ(request.third, 1);
  uint8_t md5[16];
  ASSERT_EQ(File_Hash(nullptr, "bundle.zip", md5), 0);
  EXPECT_EQ(request.md5, Bytes(md5, md5 + 16));
  EXPECT_EQ(request.path, "bundle.zip");

  // The upload: over TLS to the URL's host and path, with the write key and never the read key.
  EXPECT_EQ(upload.handshake.load(), 0);
  EXPECT_EQ(stored.head.find("PUT /files/b7?key=" + std::string(s_WriteHex) + " HTTP/1.1\r\nHost: localhost\r\n"), 0u)
      << stored.head;
  EXPECT_EQ(stored.head.find(std::string(s_ReadHex)), std::string::npos);
  EXPECT_EQ(stored.body, bytes);

  // The share link carries the read key only, and fetches the file back.
  std::string link = fishClientFile_GetURL(transfer, 0);
  EXPECT_EQ(link, url + "?key=" + std::string(s_ReadHex));
  fishClientFile* receiver = nullptr;
  ASSERT_EQ(fishClient_OpenFileForReceive("copy.zip", link.c_str(), &receiver), 0);
  fishClientFile* copy = receiver;
  ASSERT_NE(copy, transfer);
  ASSERT_TRUE(PassUntilState(copy, fishClientFile_State_Done));
  download.Join();
  EXPECT_EQ(ReadFileText("copy.zip"), bytes);
  fishClient_CloseFile(&holder);
  fishClient_CloseFile(&receiver);
}

TEST_F(fishClientTest, AFileTheServerHoldsIsNotUploaded)
{
  WriteFileText("bundle.zip", "known bytes");
  peer.reply = ReplyBody(1, 1, "https://localhost/files/known", 16, 0);
  // No server listens on this port: an upload attempt would fail and retry, never reach "Done".
  g_fishClient_Settings.uploadPort = 1;
  fishClientFile* holder = nullptr;
  fishClientFile* transfer = SendToDone("bundle.zip", &holder);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(std::string(fishClientFile_GetURL(transfer, 0)),
            "https://localhost/files/known?key=" + std::string(s_ReadHex));
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_DBG, "SimpleHTTPClient_PUT"));
  fishClient_CloseFile(&holder);
}

TEST_F(fishClientTest, AnUnansweredRequestIsAskedAgain)
{
  WriteFileText("bundle.zip", "bytes");
  peer.answering = false;
  fishClientFile* holder = nullptr;
  ASSERT_EQ(fishClient_OpenFile("bundle.zip", &holder), 0);
  fishClientFile* transfer = holder;
  SessionEncrypted();
  ASSERT_TRUE(PassUntil([&] { return peer.DistinctRequests() >= 2; }));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Timeout occured when requesting to send file!"));
  // Held, so it never timed out itself; once answered it goes on.
  peer.answering = true;
  peer.reply = ReplyBody(1, 1, "https://localhost/files/late", 16, 0);
  ASSERT_TRUE(PassUntilState(transfer, fishClientFile_State_Done));
  fishClient_CloseFile(&holder);
}

// A transfer disposed while its "req" is under way: the reply that comes later finds no callback.
// The record is the test's own storage, so a reply that still reached it would show in its state.
TEST_F(fishClientTest, DisposingWhileTheRequestIsUnderWayDropsItsReply)
{
  WriteFileText("bundle.zip", "bytes");
  peer.answering = false;
  fishClientFile transfer;
  memset(&transfer, 0, sizeof transfer);
  fishClientFile* holder = nullptr;
  ASSERT_EQ(fishClientFile_Initialize(&transfer, nullptr, "bundle.zip"), 0);
  ASSERT_EQ(fishClientFile_Attach(&transfer, &holder), 0);
  SessionEncrypted();
  ASSERT_TRUE(PassUntil([&] { return !peer.requests.empty(); }));
  ASSERT_EQ(transfer.state, fishClientFile_State_SendRequested);
  fishClientFile_Dispose(&transfer);
  EXPECT_EQ(holder, nullptr);

  // The transport resends the same request; this time the peer answers it.
  peer.answering = true;
  peer.reply = ReplyBody(1, 0, "https://localhost/files/x", 16, 16);
  size_t asked = peer.requests.size();
  ASSERT_TRUE(PassUntil([&] { return peer.requests.size() > asked; }));
  PassFor(500);
  EXPECT_EQ(g_FishClient->queue.count, 0);
  EXPECT_EQ(transfer.state, 0);
  EXPECT_EQ(transfer.readKey[0], 0);
}

} // namespace
