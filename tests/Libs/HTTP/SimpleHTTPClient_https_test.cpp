#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"

#include "../FilesLogCapture.h"
#include "TempDir.h"
#include "TlsTestServer.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace
{

// Reads the request head, then answers with response.
class HTTPSServer : public TlsTestServer
{
public:
  HTTPSServer(const TlsTestIdentity& identity, std::string response)
      : TlsTestServer(identity, [response = std::move(response)](const std::string& received, std::string* reply) {
          if (received.find("\r\n\r\n") == std::string::npos)
            return false;
          *reply = response;
          return true;
        })
  {
  }
};

struct Outcome
{
  bool finished = false;
  int32_t event = -1;
  int32_t result = -100;
  std::string body;
};

void Record(void* userData, int32_t event, SimpleHTTPClient* request)
{
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  Outcome* outcome = (Outcome*)userData;
  outcome->finished = true;
  outcome->event = event;
  outcome->result = request->result;
  if (event == SIMPLEHTTPCLIENT_EVENT_DONE)
    outcome->body.assign((const char*)Buffer_GetReadPtr(&request->response), request->response.unread);
}

void NoSleep(uint32_t)
{
}

class SimpleHTTPClientHTTPSTest : public TlsTempDirTest
{
protected:
  SimpleHTTPClientHTTPSTest() : m_Clock(1700000000000ull, 1000000)
  {
  }
  void SetUp() override
  {
    TlsTempDirTest::SetUp();
    FilesLogCapture_Install();
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    m_Bundle = PathOf("ca.pem");
    g_TLSClient_CABundlePath = m_Bundle.c_str();
  }
  void TearDown() override
  {
    for (int i = 0; i < 4; i++)
      Pass();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    g_TLSClient_CABundlePath = TLSCLIENT_CA_BUNDLE_DEFAULT;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  void Pass()
  {
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
  }
  bool Get(const std::string& url, Outcome* outcome)
  {
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    snprintf(config.url, sizeof(config.url), "%s", url.c_str());
    config.callback = Record;
    config.userData = outcome;
    if (SimpleHTTPClient_GET(&config) != 0)
      return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome->finished && std::chrono::steady_clock::now() < end)
    {
      Pass();
      poll(nullptr, 0, 1);
    }
    Pass();
    return outcome->finished;
  }

  FakeClock m_Clock;
  std::string m_Bundle;
};

TEST_F(SimpleHTTPClientHTTPSTest, VerifiedServerAnswers)
{
  HTTPSServer server(s_Authority->server, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
  Outcome outcome;
  ASSERT_TRUE(Get("https://localhost:" + std::to_string(server.Port()) + "/key.public", &outcome));
  EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_DONE, outcome.event);
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("secure", outcome.body);
  EXPECT_EQ(0, server.handshake.load());
  EXPECT_EQ(0u, server.received.find("GET /key.public HTTP/1.1\r\nHost: localhost\r\n"));
}

TEST_F(SimpleHTTPClientHTTPSTest, BodyWithoutALengthEndsOnlyAtTheCloseNotify)
{
  {
    HTTPSServer server(s_Authority->server, "HTTP/1.1 200 OK\r\n\r\nto the end");
    Outcome outcome;
    ASSERT_TRUE(Get("https://localhost:" + std::to_string(server.Port()) + "/eof", &outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_DONE, outcome.event);
    EXPECT_EQ(200, outcome.result);
    EXPECT_EQ("to the end", outcome.body);
  }
  {
    // A bare TCP close could be anyone cutting the stream short: the body is not trusted.
    HTTPSServer server(s_Authority->server, "HTTP/1.1 200 OK\r\n\r\ncut her");
    server.closeNotify = false;
    Outcome outcome;
    ASSERT_TRUE(Get("https://localhost:" + std::to_string(server.Port()) + "/eof", &outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_ERROR, outcome.event);
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_READ, outcome.result);
  }
}

TEST_F(SimpleHTTPClientHTTPSTest, UntrustedOrMisnamedServerIsRefused)
{
  {
    HTTPSServer server(s_Authority->untrusted, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Outcome outcome;
    ASSERT_TRUE(Get("https://localhost:" + std::to_string(server.Port()) + "/x", &outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_ERROR, outcome.event);
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_CONNECT, outcome.result);
    EXPECT_NE(0, server.handshake.load());
  }
  {
    // The certificate names localhost, the URL an address.
    HTTPSServer server(s_Authority->server, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Outcome outcome;
    ASSERT_TRUE(Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/x", &outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_EVENT_ERROR, outcome.event);
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_CONNECT, outcome.result);
  }
}

} // namespace
