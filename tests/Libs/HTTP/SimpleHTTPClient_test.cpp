#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/md5.h"

#include "../FilesLogCapture.h"
#include "TempDir.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const auto s_Deadline = std::chrono::seconds(10);

std::string Md5Hex(const std::string& text)
{
  return MD5_HashToString(text.data(), text.size());
}

// A small HTTP/1.1 server on 127.0.0.1: one thread, one connection at a time. The handler gets each
// request (head and announced body) and answers on the descriptor; returning true keeps the
// connection open until the server stops, as a stalled server would.
class LoopbackServer
{
public:
  using Handler = std::function<bool(int fd, const std::string& request, int index)>;

  explicit LoopbackServer(Handler handler) : m_Handler(std::move(handler))
  {
    m_Listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int one = 1;
    setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(m_Listener, (struct sockaddr*)&address, sizeof(address)) == 0 && listen(m_Listener, 4) == 0 &&
        getsockname(m_Listener, (struct sockaddr*)&address, &length) == 0)
      m_Port = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~LoopbackServer()
  {
    m_Stop = true;
    m_Thread.join();
    close(m_Listener);
  }
  uint16_t Port() const { return m_Port; }
  std::vector<std::string> Requests()
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests;
  }
  bool Stopping() const { return m_Stop; }
  std::atomic<int> answered{0};

  static void Send(int fd, const std::string& bytes)
  {
    size_t done = 0;
    while (done < bytes.size())
    {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      done += (size_t)n;
    }
  }

private:
  void Serve()
  {
    int index = 0;
    while (!m_Stop)
    {
      struct pollfd p = {m_Listener, POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      int fd = accept(m_Listener, nullptr, nullptr);
      if (fd < 0)
        continue;
      std::string request;
      if (ReadRequest(fd, &request))
      {
        {
          std::lock_guard<std::mutex> lock(m_Mutex);
          m_Requests.push_back(request);
        }
        bool hold = m_Handler(fd, request, index++);
        answered++;
        while (hold && !m_Stop)
        {
          struct pollfd q = {fd, POLLIN, 0};
          poll(&q, 1, 20);
          char sink[256];
          if ((q.revents & POLLIN) != 0 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) == 0)
            break;
        }
      }
      close(fd);
    }
  }
  bool ReadRequest(int fd, std::string* request)
  {
    auto end = std::chrono::steady_clock::now() + s_Deadline;
    size_t need = std::string::npos;
    while (std::chrono::steady_clock::now() < end && !m_Stop)
    {
      size_t head = request->find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos)
      {
        need = head + 4;
        size_t at = request->find("Content-Length: ");
        if (at != std::string::npos && at < head)
          need += (size_t)atoi(request->c_str() + at + 16);
      }
      if (need != std::string::npos && request->size() >= need)
        return true;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
        return false;
      request->append(buffer, (size_t)n);
    }
    return false;
  }

  Handler m_Handler;
  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::vector<std::string> m_Requests;
};

LoopbackServer::Handler Reply(const std::string& response)
{
  return [response](int fd, const std::string&, int) {
    LoopbackServer::Send(fd, response);
    return false;
  };
}

struct Outcome
{
  int events[3] = {0, 0, 0};
  int32_t result = -100;
  int32_t status = -100;
  std::string body;
  int32_t contentLength = -100;
  std::string contentType;
  bool finished = false;
  uint32_t capacity = 0; // of the body buffer at the end
};

void Record(void* userData, int32_t event, SimpleHTTPClient* request)
{
  Outcome* outcome = (Outcome*)userData;
  outcome->events[event]++;
  if (event == SIMPLEHTTPCLIENT_EVENT_PROGRESS)
    return;
  outcome->finished = true;
  outcome->capacity = request->response.capacity;
  outcome->result = request->result;
  outcome->status = request->httpStatus;
  outcome->contentLength = request->contentLength;
  const char* type = SimpleHTTPClient_GetHeader(request, "Content-Type");
  outcome->contentType = type != nullptr ? type : "";
  if (event == SIMPLEHTTPCLIENT_EVENT_DONE && request->file == nullptr && request->localPath == nullptr)
  {
    const char* text = (const char*)Buffer_GetReadPtr(&request->response);
    outcome->body = std::string(text, request->response.unread);
    // The body is handed over as a text.
    if (text[request->response.unread] != '\0')
      outcome->body += "<no NUL>";
  }
}

void NoSleep(uint32_t)
{
}

SimpleHTTPClient* LiveRequest()
{
  for (LinkedListNode* node = g_StateMachineWorker.tasks.first; node != nullptr; node = node->next)
  {
    StateMachineTask* task = (StateMachineTask*)node->value;
    if (!task->deleted && task->function == SimpleHTTPClient_TaskFunc)
      return (SimpleHTTPClient*)task->context;
  }
  return nullptr;
}

class SimpleHTTPClientTest : public TempDirTest
{
protected:
  SimpleHTTPClientTest() : m_Clock(1700000000000ull, 1000000)
  {
  }
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
    g_StateMachineWorker_Sleep = NoSleep;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  }
  void TearDown() override
  {
    for (int i = 0; i < 8; i++)
      Pass();
    StateMachineWorker_Dispose();
    StateMachineWorker_RestoreSeams();
    g_SimpleHTTPClient_MaxMemoryBody = 4u * 1024u * 1024u;
    FilesLogCapture_Uninstall();
    VLog_SetGlobalLevel(VLOG_LEVEL_INF);
    TempDirTest::TearDown();
  }
  void Pass()
  {
    uint64_t now = m_Clock.MonotonicMS();
    StateMachineWorker_Work(&now);
  }
  // Runs the worker until the request has called back, polling with a deadline.
  bool RunUntil(const Outcome& outcome)
  {
    auto end = std::chrono::steady_clock::now() + s_Deadline;
    while (!outcome.finished && std::chrono::steady_clock::now() < end)
    {
      Pass();
      poll(nullptr, 0, 1);
    }
    Pass(); // disposal
    return outcome.finished;
  }
  SimpleHTTPClient_Config Config(uint16_t port, const std::string& path, Outcome* outcome)
  {
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    snprintf(config.url, sizeof(config.url), "http://127.0.0.1:%u/%s", (unsigned)port, path.c_str());
    config.callback = Record;
    config.userData = outcome;
    return config;
  }
  bool LogHas(const std::string& text)
  {
    for (const FilesLoggedLine& line : FilesLoggedLines())
      if (line.text.find(text) != std::string::npos)
        return true;
    return false;
  }
  // Passes until the request is in its body with this many bytes of it (or the deadline passes).
  void WaitForBody(SimpleHTTPClient* live, int32_t bytes)
  {
    auto end = std::chrono::steady_clock::now() + s_Deadline;
    while (!(live->state == SIMPLEHTTPCLIENT_STATE_BODY && live->transferred == bytes) &&
           std::chrono::steady_clock::now() < end)
    {
      Pass();
      poll(nullptr, 0, 1);
    }
  }

  // Sends the head and 7 of the 100 bytes it announces, then nothing more.
  static LoopbackServer StalledServer(std::atomic<bool>& sent)
  {
    return LoopbackServer([&sent](int fd, const std::string&, int) {
      LoopbackServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
      sent = true;
      return true;
    });
  }

  bool Exists(const std::string& path)
  {
    struct stat s;
    return stat(path.c_str(), &s) == 0;
  }

  FakeClock m_Clock;
};

/* Authorisation values. */

TEST(SimpleHTTPAuthTest, BasicMatchesTheStandardExample)
{
  char out[256];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", out, sizeof(out)));
  EXPECT_STREQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", out);
  ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic(nullptr, nullptr, out, sizeof(out)));
  EXPECT_STREQ("Basic Og==", out);
  EXPECT_EQ(-1, SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", out, 10)) << "does not fit";
}

TEST(SimpleHTTPAuthTest, DigestMatchesTheStandardExample)
{
  const char* challenge = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  char out[1024];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle Of Life", "GET", "/dir/index.html", challenge, 1,
                                            "0a4f113b", out, sizeof(out)));
  EXPECT_STREQ("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
               "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
               "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
               out);

  // Without qop the older form applies, and an algorithm is echoed.
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/x", "digest realm=r, nonce=n, algorithm=MD5", 0, "c",
                                            out, sizeof(out)));
  std::string want = Md5Hex(Md5Hex("u:r:p") + ":n:" + Md5Hex("GET:/x"));
  EXPECT_NE(std::string::npos, std::string(out).find("response=\"" + want + "\"")) << out;
  EXPECT_NE(std::string::npos, std::string(out).find(", algorithm=MD5")) << out;
  EXPECT_EQ(std::string::npos, std::string(out).find("qop")) << out;

  EXPECT_EQ(-1, SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/", "Digest nonce=\"n\"", 1, "c", out, sizeof(out)));
  EXPECT_EQ(-2, SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/", "Digest realm=\"r\"", 1, "c", out, sizeof(out)));
}

// A challenge naming SHA-256 is answered with SHA-256 throughout (RFC 7616 section 3.9.1).
TEST(SimpleHTTPAuthTest, DigestFollowsASha256Challenge)
{
  const char* challenge = "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
                          "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                          "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
  char out[1024];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle of Life", "GET", "/dir/index.html", challenge, 1,
                                            "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", out, sizeof(out)));
  EXPECT_NE(std::string::npos,
            std::string(out).find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""))
    << out;
  EXPECT_NE(std::string::npos, std::string(out).find(", algorithm=SHA-256")) << out;
}

TEST(SimpleHTTPAuthTest, DigestClientNonceIsFresh)
{
  char a[1024];
  char b[1024];
  const char* challenge = "Digest realm=\"r\", nonce=\"n\", qop=auth";
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", challenge, 1, a, sizeof(a)));
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", challenge, 1, b, sizeof(b)));
  EXPECT_STRNE(a, b) << "a predictable client nonce lets the server choose what we hash";
}

TEST(SimpleHTTPAuthTest, DigestParamFindsWholeNamesOnly)
{
  struct
  {
    const char* header;
    const char* name;
    int32_t rc;
    const char* value;
  } cases[] = {
    {"realm=\"a b\", nonce=xyz", "realm", 0, "a b"},
    {"realm=\"a b\", nonce=xyz", "nonce", 0, "xyz"},
    {"xrealm=\"no\", realm = \"yes\"", "realm", 0, "yes"},
    {"realm=\"open", "realm", -1, ""},
    {"qop=auth", "realm", -1, ""},
    {"nonce=abc\r\nx", "nonce", 0, "abc"},
  };
  for (const auto& c : cases)
  {
    char out[64];
    EXPECT_EQ(c.rc, SimpleHTTPAuth_DigestParam(c.header, c.name, out, sizeof(out))) << c.header;
    if (c.rc == 0)
    {
      EXPECT_STREQ(c.value, out) << c.header;
    }
  }
  char small[4];
  ASSERT_EQ(0, SimpleHTTPAuth_DigestParam("nonce=\"abcdef\"", "nonce", small, sizeof(small)));
  EXPECT_STREQ("abc", small);
}

/* Tables. */

TEST(SimpleHTTPClientTables, StatusListAndTexts)
{
  EXPECT_EQ(1, SimpleHTTPClient_HTTPStatusValidateCode(200));
  EXPECT_EQ(1, SimpleHTTPClient_HTTPStatusValidateCode(511));
  EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(299));
  EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(306));
  EXPECT_STREQ("Unknown error", SimpleHTTPClient_ErrorText(8));
  EXPECT_STREQ("Unauthorized", SimpleHTTPClient_ErrorText(401));
  EXPECT_STREQ("Failed on save", SimpleHTTPClient_ErrorText(11));
  for (int32_t code : SimpleHTTPClient_HTTPStatusCodes)
    EXPECT_STRNE("Unknown error", SimpleHTTPClient_ErrorText(code)) << code;
}

TEST(SimpleHTTPClientTables, ConfigHeaders)
{
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof(config));
  for (uint32_t i = 0; i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++)
    ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&config, "X-N", "v"));
  EXPECT_EQ(-2, SimpleHTTPClient_Config_AddHeader(&config, "X-N", "v"));
  SimpleHTTPClient_Config_FreeHeaders(&config);
  EXPECT_EQ(nullptr, config.headers[0].name);
  EXPECT_EQ(-3, SimpleHTTPClient_Config_AddHeader(&config, "X-A", "v\r\nEvil: 1"));
  EXPECT_EQ(-3, SimpleHTTPClient_Config_AddHeader(&config, "X\nA", "v"));
  EXPECT_EQ(nullptr, config.headers[0].name);
}

TEST(SimpleHTTPClientTables, RedactsCredentials)
{
  char out[128];
  SimpleHTTPClient_RedactURL("https://user:secret@host:8/p?q=1", out, sizeof(out));
  EXPECT_STREQ("https://***@host:8/p?q=1", out);
  SimpleHTTPClient_RedactURL("http://host/a@b", out, sizeof(out));
  EXPECT_STREQ("http://host/a@b", out);
}

/* Requests over loopback. */

TEST_F(SimpleHTTPClientTest, GetWithContentLength)
{
  LoopbackServer server(Reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "api/v1?x=1&y=2", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&config, "Accept", "application/json"));
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  EXPECT_EQ(nullptr, config.headers[0].name) << "the start consumes the headers";
  SimpleHTTPClient* live = LiveRequest();
  ASSERT_NE(nullptr, live);
  EXPECT_EQ(0, strncmp(live->task->name.text, "SimpleHTTPClient/http://127.0.0.1:", 34)) << live->task->name.text;
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(1, outcome.events[SIMPLEHTTPCLIENT_EVENT_DONE]);
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("hello", outcome.body);
  EXPECT_EQ(5, outcome.contentLength);
  EXPECT_EQ("text/plain", outcome.contentType);
  ASSERT_EQ(1u, server.Requests().size());
  EXPECT_EQ("GET /api/v1?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n", server.Requests()[0]);
  EXPECT_EQ(nullptr, LiveRequest()) << "the request frees itself";
}

TEST_F(SimpleHTTPClientTest, ChunkedWithExtensionsAndTrailer)
{
  std::string big(3000, 'z');
  char size[16];
  snprintf(size, sizeof(size), "%x", (unsigned)big.size());
  LoopbackServer server(Reply(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
                              "5;name=value\r\nhello\r\n1\r\n,\r\n" + size + "\r\n" + big + "\r\n0\r\nX-Trailer: t\r\n\r\n"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "c", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("hello," + big, outcome.body);
  EXPECT_EQ(0, outcome.events[SIMPLEHTTPCLIENT_EVENT_PROGRESS]);
}

TEST_F(SimpleHTTPClientTest, DigestChallengeIsAnsweredOnce)
{
  const std::string user = "operator";
  const std::string password = "s3cr3t-pw";
  const std::string realm = "controller@site";
  const std::string nonce = "8f3a2b";
  std::atomic<bool> verified{false};
  LoopbackServer server([&](int fd, const std::string& request, int) {
    size_t at = request.find("Authorization: Digest ");
    if (at == std::string::npos)
    {
      LoopbackServer::Send(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" + realm +
                                   "\", qop=\"auth\", nonce=\"" + nonce + "\", opaque=\"op\"\r\nContent-Length: 0\r\n\r\n");
      return false;
    }
    std::string header = request.substr(at + 15, request.find("\r\n", at) - at - 15);
    char cnonce[64] = "";
    char nc[16] = "";
    char response[64] = "";
    char uri[64] = "";
    SimpleHTTPAuth_DigestParam(header.c_str() + 7, "cnonce", cnonce, sizeof(cnonce));
    SimpleHTTPAuth_DigestParam(header.c_str() + 7, "nc", nc, sizeof(nc));
    SimpleHTTPAuth_DigestParam(header.c_str() + 7, "response", response, sizeof(response));
    SimpleHTTPAuth_DigestParam(header.c_str() + 7, "uri", uri, sizeof(uri));
    std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
    std::string ha2 = Md5Hex(std::string("GET:") + uri);
    std::string want = Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    bool ok = want == response && std::string(nc) == "00000001" && std::string(uri) == "/secure?k=v" &&
              header.find("opaque=\"op\"") != std::string::npos && strlen(cnonce) == 16;
    verified = ok;
    LoopbackServer::Send(fd, ok ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nin" : "HTTP/1.1 403 Forbidden\r\n\r\n");
    return false;
  });
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "secure?k=v", &outcome);
  config.authKind = SIMPLEHTTPCLIENT_AUTH_AUTO;
  snprintf(config.username, sizeof(config.username), "%s", user.c_str());
  snprintf(config.password, sizeof(config.password), "%s", password.c_str());
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_TRUE(verified);
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("in", outcome.body);
  auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(std::string::npos, requests[0].find("Authorization")) << "kind 3 waits for the challenge";
  for (const FilesLoggedLine& line : FilesLoggedLines())
  {
    EXPECT_EQ(std::string::npos, line.text.find(password)) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find("Authorization")) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find("Digest username")) << line.text;
  }
}

TEST_F(SimpleHTTPClientTest, SecondUnauthorizedEndsTheRequest)
{
  LoopbackServer server(
    Reply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=auth\r\n"
          "Content-Length: 4\r\n\r\nnope"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "x", &outcome);
  config.authKind = SIMPLEHTTPCLIENT_AUTH_AUTO;
  strcpy(config.username, "u");
  strcpy(config.password, "p");
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(401, outcome.result);
  EXPECT_EQ(2u, server.Requests().size());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SimpleHTTPClient: Error occurred: 401 (Unauthorized)"));
}

TEST_F(SimpleHTTPClientTest, BasicIsSentUpFrontAndNeverLogged)
{
  LoopbackServer server(Reply("HTTP/1.1 204 No Content\r\n\r\n"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "b", &outcome);
  snprintf(config.url, sizeof(config.url), "http://u:topsecret@127.0.0.1:%u/b", (unsigned)server.Port());
  config.authKind = SIMPLEHTTPCLIENT_AUTH_BASIC;
  strcpy(config.username, "Aladdin");
  strcpy(config.password, "open sesame");
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(204, outcome.result);
  ASSERT_EQ(1u, server.Requests().size());
  EXPECT_NE(std::string::npos, server.Requests()[0].find("Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
  EXPECT_FALSE(LogHas("QWxhZGRp"));
  EXPECT_FALSE(LogHas("open sesame"));
  EXPECT_FALSE(LogHas("topsecret"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "SimpleHTTPClient_GET(http://***@127.0.0.1:"));
}

TEST_F(SimpleHTTPClientTest, DigestOnlyNeverFallsBackToBasic)
{
  LoopbackServer server(Reply("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "d", &outcome);
  config.authKind = SIMPLEHTTPCLIENT_AUTH_DIGEST;
  strcpy(config.username, "u");
  strcpy(config.password, "p");
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_HEADER, outcome.result);
  EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(SimpleHTTPClientTest, UrlCredentialsAreNotLogged)
{
  Outcome outcome;
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof(config));
  strcpy(config.url, "ftp://admin:hunter2@127.0.0.1/x");
  EXPECT_EQ(-1, SimpleHTTPClient_GET(&config));
  strcpy(config.url, "http://127.0.0.1/x\r\nX-Evil: 1");
  EXPECT_EQ(-1, SimpleHTTPClient_GET(&config)) << "a line break would split the request";
  EXPECT_FALSE(LogHas("hunter2"));
  EXPECT_TRUE(LogHas("ftp://***@127.0.0.1/x"));

  // Keys in the query (a file-transfer URL's write key) are shown as *** too.
  struct
  {
    const char* url;
    const char* shown;
  } cases[] = {
    {"https://h/f/1?key=00112233", "https://h/f/1?key=***"},
    {"https://h/f?a=1&KEY=99&b=2#k", "https://h/f?a=1&KEY=***&b=2#k"},
    {"https://u:p@h/x?token=t&sig=s", "https://***@h/x?token=***&sig=***"},
    {"https://h/x?keys=1&monkey=2", "https://h/x?keys=1&monkey=2"},
    {"https://h/x?key", "https://h/x?key"},
  };
  for (const auto& c : cases)
  {
    char shown[256];
    SimpleHTTPClient_RedactURL(c.url, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown) << c.url;
  }
}

TEST_F(SimpleHTTPClientTest, DownloadChecksTheDigestBeforeTheFileAppears)
{
  const std::string body(25000, 'q');
  LoopbackServer server(Reply("HTTP/1.1 200 OK\r\nContent-Length: 25000\r\n\r\n" + body));
  uint8_t good[16];
  MD5_Context md5;
  MD5_Init(&md5);
  MD5_Update(&md5, body.data(), body.size());
  MD5_Final(good, &md5);

  {
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "fw.bin", &outcome);
    snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("fw.bin").c_str());
    memcpy(config.expectedMD5, good, 16);
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(200, outcome.result);
    EXPECT_EQ(body, ReadFileText("fw.bin"));
    EXPECT_FALSE(Exists(PathOf("fw.bin.part")));
    EXPECT_GT(outcome.events[SIMPLEHTTPCLIENT_EVENT_PROGRESS], 0);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Successfully validated file integrity"));
    EXPECT_EQ("GET /fw.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", server.Requests()[0]);
  }
  {
    WriteFileText("old.bin", "previous");
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "fw.bin", &outcome);
    snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("old.bin").c_str());
    memcpy(config.expectedMD5, good, 16);
    config.expectedMD5[3] ^= 1;
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_SAVE, outcome.result);
    EXPECT_EQ("previous", ReadFileText("old.bin")) << "a bad download must not replace the file";
    EXPECT_FALSE(Exists(PathOf("old.bin.part")));
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "File integrity mismatch"));
  }
  {
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "fw.bin", &outcome);
    snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("new.bin").c_str());
    config.expectedMD5[0] = 0x55;
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_SAVE, outcome.result);
    EXPECT_FALSE(Exists(PathOf("new.bin")));
    EXPECT_FALSE(Exists(PathOf("new.bin.part")));
  }
}

TEST_F(SimpleHTTPClientTest, DownloadOfAnErrorPageWritesNothing)
{
  LoopbackServer server(Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "missing", &outcome);
  snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("f").c_str());
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(404, outcome.result);
  EXPECT_FALSE(Exists(PathOf("f")));
  EXPECT_FALSE(Exists(PathOf("f.part")));
}

TEST_F(SimpleHTTPClientTest, StalledServerTimesOutOnInactivity)
{
  std::atomic<bool> sent{false};
  LoopbackServer server = StalledServer(sent);
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "slow", &outcome);
  config.timeoutMS = 3000;
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  SimpleHTTPClient* live = LiveRequest();
  ASSERT_NE(nullptr, live);
  WaitForBody(live, 7);
  ASSERT_EQ(SIMPLEHTTPCLIENT_STATE_BODY, live->state);
  m_Clock.AdvanceMS(2999);
  for (int i = 0; i < 5; i++)
    Pass();
  EXPECT_FALSE(outcome.finished) << "still within the inactivity time-out";
  m_Clock.AdvanceMS(1);
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_TIMEOUT, outcome.result);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SimpleHTTPClient: Error occurred: 1 (Timeout)"));
  EXPECT_TRUE(sent);
}

// The worker held for longer than the time-out by another task (a synced write on a slow disk): the
// answer that arrived meanwhile is read, not taken for a silent server.
TEST_F(SimpleHTTPClientTest, AWorkerHeldPastTheTimeOutStillReadsTheAnswerThatCame)
{
  std::atomic<bool> sent{false};
  LoopbackServer server([&sent](int fd, const std::string&, int) {
    LoopbackServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    sent = true;
    return true;
  });
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "held", &outcome);
  config.timeoutMS = 2000;
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  SimpleHTTPClient* live = LiveRequest();
  ASSERT_NE(nullptr, live);
  auto end = std::chrono::steady_clock::now() + s_Deadline;
  while (!(sent && live->state == SIMPLEHTTPCLIENT_STATE_HEAD) && std::chrono::steady_clock::now() < end)
  {
    Pass();
    poll(nullptr, 0, 1);
  }
  ASSERT_TRUE(sent);
  ASSERT_EQ(SIMPLEHTTPCLIENT_STATE_HEAD, live->state);
  m_Clock.AdvanceMS(5000);
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("ok", outcome.body);
}

// A request still under way when the program stops: its owner hears of it once, and the request's
// memory, connection and partial file go with the worker (the sanitizer build checks the leak).
TEST_F(SimpleHTTPClientTest, RequestUnderWayAtShutdownEndsWithItsOwnerTold)
{
  std::atomic<bool> sent{false};
  LoopbackServer server = StalledServer(sent);
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "slow", &outcome);
  std::string target = PathOf("slow.bin");
  snprintf(config.localPath, sizeof(config.localPath), "%s", target.c_str());
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  SimpleHTTPClient* live = LiveRequest();
  ASSERT_NE(nullptr, live);
  WaitForBody(live, 7);
  ASSERT_EQ(SIMPLEHTTPCLIENT_STATE_BODY, live->state);
  std::string temp = live->tempPath != nullptr ? live->tempPath : "";
  EXPECT_FALSE(outcome.finished);

  StateMachineWorker_Dispose();
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(1, outcome.events[SIMPLEHTTPCLIENT_EVENT_ERROR]);
  EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_TIMEOUT, outcome.result);
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(temp.empty() || !Exists(temp)) << "no partial file is left";
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  EXPECT_TRUE(sent);
}

TEST_F(SimpleHTTPClientTest, ClosedBeforeTheEndFailsAtOnce)
{
  struct
  {
    const char* name;
    const char* response;
    const char* logged;
  } cases[] = {
    {"mid body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly a part", "closed after 11 of 50 body bytes"},
    {"mid head", "HTTP/1.1 200 OK\r\nContent-Len", "closed before the response head ended"},
    {"mid chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "closed before the last chunk"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    LoopbackServer server(Reply(c.response));
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "cut", &outcome);
    snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("cut.bin").c_str());
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
    // The clock stands still: the server's close alone ends the request, not the time-out.
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_READ, outcome.result);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.logged));
    EXPECT_FALSE(Exists(PathOf("cut.bin")));
    EXPECT_FALSE(Exists(PathOf("cut.bin.part")));
  }
}

TEST_F(SimpleHTTPClientTest, BodyWithoutALengthRunsToTheServersClose)
{
  std::string big(25000, 'b');
  big[0] = 'A';
  big[24999] = 'Z';
  std::atomic<bool> closing{false};
  LoopbackServer server([&](int fd, const std::string&, int) {
    LoopbackServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + big.substr(0, 5));
    // The rest comes later, in pieces: only the close ends the body.
    poll(nullptr, 0, 50);
    LoopbackServer::Send(fd, big.substr(5, 15000));
    poll(nullptr, 0, 20);
    LoopbackServer::Send(fd, big.substr(15005));
    closing = true;
    return false;
  });
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "eof", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_TRUE(closing);
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ(big, outcome.body);
  EXPECT_EQ(25000, outcome.contentLength) << "known once the body has ended";

  Outcome file;
  config = Config(server.Port(), "eof", &file);
  snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("eof.bin").c_str());
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  ASSERT_TRUE(RunUntil(file));
  EXPECT_EQ(200, file.result);
  EXPECT_EQ(big, ReadFileText("eof.bin"));
}

TEST_F(SimpleHTTPClientTest, StatusWithoutABodyEndsWhileTheServerKeepsTheConnection)
{
  for (const char* status : {"204 No Content", "304 Not Modified"})
  {
    SCOPED_TRACE(status);
    LoopbackServer server([status](int fd, const std::string&, int) {
      LoopbackServer::Send(fd, std::string("HTTP/1.1 ") + status + "\r\nX-Kept: open\r\n\r\n");
      return true; // a keep-alive server: no close to wait for
    });
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "nobody", &outcome);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(atoi(status), outcome.status);
    EXPECT_EQ(0, outcome.contentLength);
  }
}

TEST_F(SimpleHTTPClientTest, TricklingServerHitsTheOverallDeadline)
{
  LoopbackServer server([](int fd, const std::string&, int) {
    LoopbackServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // One byte at a time keeps the inactivity time-out from ever firing.
    for (int i = 0; i < 200; i++)
    {
      LoopbackServer::Send(fd, "x");
      poll(nullptr, 0, 10);
    }
    return true;
  });
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "drip", &outcome);
  config.timeoutMS = 3000;
  config.deadlineMS = 10000;
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  SimpleHTTPClient* live = LiveRequest();
  ASSERT_NE(nullptr, live);
  EXPECT_EQ(10000u, live->deadlineMS);
  // Every byte that comes moves the clock by 2 s: within the inactivity time-out each time.
  int32_t seen = 0;
  auto end = std::chrono::steady_clock::now() + s_Deadline;
  while (!outcome.finished && std::chrono::steady_clock::now() < end)
  {
    Pass();
    if (!outcome.finished && live->state == SIMPLEHTTPCLIENT_STATE_BODY && live->transferred > seen)
    {
      seen = live->transferred;
      m_Clock.AdvanceMS(2000);
    }
    poll(nullptr, 0, 1);
  }
  ASSERT_TRUE(outcome.finished);
  Pass();
  EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_TIMEOUT, outcome.result);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SimpleHTTPClient: request not done within its deadline of 10000 ms"));
  EXPECT_GE(seen, 4);
  EXPECT_LE(seen, 6);

  // The settings give the defaults: five minutes for GET and POST, an hour for the file transfers.
  EXPECT_EQ(300000u, g_SimpleHTTPClient_DeadlineMS);
  EXPECT_EQ(3600000u, g_SimpleHTTPClient_FileDeadlineMS);
  Outcome other;
  config = Config(server.Port(), "x", &other);
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  live = LiveRequest();
  ASSERT_NE(nullptr, live);
  EXPECT_EQ(300000u, live->deadlineMS);
  SimpleHTTPClient_Dispose(live);
  config = Config(server.Port(), "x", &other);
  snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("x.bin").c_str());
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  live = LiveRequest();
  ASSERT_NE(nullptr, live);
  EXPECT_EQ(3600000u, live->deadlineMS);
  EXPECT_EQ(32u * 1024u * 1024u, live->maxDownloadBytes);
  SimpleHTTPClient_Dispose(live);
}

// Sends bytes until the client goes away; false once a send fails.
static bool SendAll(int fd, const std::string& bytes)
{
  size_t done = 0;
  while (done < bytes.size())
  {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += (size_t)n;
  }
  return true;
}

TEST_F(SimpleHTTPClientTest, ACallersBodyCapHoldsForEveryFramingAndTheBufferNeverOutgrowsIt)
{
  const uint32_t cap = 262144;
  const std::string block(8192, 'b');
  struct
  {
    const char* name;
    std::string head;
    uint64_t bodyBytes; // 0: without end
    bool chunked;
    int32_t want;       // result
    uint32_t capacity;  // of the buffer at the end: exactly, or at most when want is an error
  } cases[] = {
    {"4 MB announced", "HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n", 4000000, false,
     SIMPLEHTTPCLIENT_ERR_MEMORY, 64 * 1024},
    {"4 MB to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 4000000, false,
     SIMPLEHTTPCLIENT_ERR_MEMORY, cap + 1},
    {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, true,
     SIMPLEHTTPCLIENT_ERR_MEMORY, cap + 1},
    {"200 KB announced, kept in one block", "HTTP/1.1 200 OK\r\nContent-Length: 204800\r\n\r\n", 204800, false,
     200, 204801},
    {"200 KB in chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 204800, true, 200, cap + 1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c, &block](int fd, const std::string&, int) {
      if (!SendAll(fd, c.head))
        return false;
      for (uint64_t sent = 0; c.bodyBytes == 0 || sent < c.bodyBytes; sent += block.size())
      {
        std::string piece = c.chunked ? "2000\r\n" + block + "\r\n" : block;
        if (!SendAll(fd, piece))
          return false;
      }
      if (c.chunked)
        SendAll(fd, "0\r\n\r\n");
      return false;
    });
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "big", &outcome);
    config.maxBodyBytes = cap;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(c.want, outcome.result);
    if (c.want == 200)
    {
      EXPECT_EQ(c.bodyBytes, outcome.body.size());
      if (!c.chunked)
      {
        EXPECT_EQ(c.capacity, outcome.capacity);
      }
    }
    else
      EXPECT_TRUE(LogHas("exceeds the memory limit of 262144 bytes"));
    EXPECT_LE(outcome.capacity, c.capacity);
  }
}

TEST_F(SimpleHTTPClientTest, DownloadBeyondItsCapIsRefused)
{
  const std::string body(20, 'd');
  struct
  {
    const char* name;
    std::string response;
    const char* logged;
  } cases[] = {
    {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + body, "download of 20 bytes exceeds the limit of 10"},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + body + "\r\n0\r\n\r\n",
     "download exceeds the limit of 10 bytes"},
    {"to the close", "HTTP/1.1 200 OK\r\n\r\n" + body, "download exceeds the limit of 10 bytes"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    LoopbackServer server(Reply(c.response));
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "big", &outcome);
    snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("big.bin").c_str());
    config.maxDownloadBytes = 10;
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_SAVE, outcome.result);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.logged));
    EXPECT_FALSE(Exists(PathOf("big.bin")));
    EXPECT_FALSE(Exists(PathOf("big.bin.part")));
  }
  // At the cap exactly the download goes through.
  LoopbackServer server(Reply("HTTP/1.1 200 OK\r\n\r\n" + body));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "big", &outcome);
  snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("big.bin").c_str());
  config.maxDownloadBytes = 20;
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ(body, ReadFileText("big.bin"));
}

TEST_F(SimpleHTTPClientTest, BadResponsesEndWithACodeAndALine)
{
  g_SimpleHTTPClient_MaxMemoryBody = 4096;
  struct
  {
    const char* name;
    std::string response;
    int32_t result;
    const char* logged;
  } cases[] = {
    {"no status", "garbage\r\n\r\n", 7, "malformed status line"},
    {"not http", "SPAM 200 OK\r\n\r\n", 7, "malformed status line"},
    {"unknown status", "HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n", 6, "status not accepted"},
    {"status text", "HTTP/1.1 abc OK\r\n\r\n", 6, "status not accepted"},
    {"oversized head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 7, "response head longer"},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 7, "invalid Content-Length"},
    {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 7, "invalid Content-Length"},
    {"text length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 7, "invalid Content-Length"},
    {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 7,
     "invalid Content-Length: 5"},
    {"over memory limit", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", 5, "exceeds the memory limit"},
    {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 7, "invalid chunk size"},
    {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1234567890\r\n", 7, "invalid chunk size"},
    {"chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", 7, "not followed"},
    {"chunks over limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, 'c') +
                            "\r\n0\r\n\r\n", 5, "exceeds the memory limit"},
    {"NUL in head", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), 7, "NUL"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    FilesLoggedLines().clear();
    LoopbackServer server(Reply(c.response));
    Outcome outcome;
    SimpleHTTPClient_Config config = Config(server.Port(), "bad", &outcome);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(RunUntil(outcome));
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(1, outcome.events[SIMPLEHTTPCLIENT_EVENT_ERROR]);
    EXPECT_TRUE(LogHas(c.logged));
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "SimpleHTTPClient: Error occurred:"));
  }
}

TEST_F(SimpleHTTPClientTest, LengthShorterThanTheBytesSentKeepsTheAnnouncedBody)
{
  LoopbackServer server(Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdefgh"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "s", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("abc", outcome.body);

  Outcome file;
  config = Config(server.Port(), "s", &file);
  snprintf(config.localPath, sizeof(config.localPath), "%s", PathOf("s.bin").c_str());
  ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
  ASSERT_TRUE(RunUntil(file));
  EXPECT_EQ(200, file.result);
  EXPECT_EQ("abc", ReadFileText("s.bin"));
}

TEST_F(SimpleHTTPClientTest, ThirtyThirdHeaderIsDroppedUnlessItFramesTheBody)
{
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (int i = 1; i < 32; i++)
    head += "X-H" + std::to_string(i) + ": v\r\n";
  LoopbackServer server(Reply(head + "X-Extra: dropped\r\n\r\nok"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "h", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(200, outcome.result);
  EXPECT_EQ("ok", outcome.body);
  EXPECT_EQ(nullptr, SimpleHTTPClient_GetHeader(nullptr, "x-extra"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "SimpleHTTPClient: Too many headers, ignoring: x-extra: dropped"));

  // Past the 32nd, a header that says where the body ends cannot be dropped without reading the
  // wrong bytes as the body.
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 32; i++)
    many += "X-H" + std::to_string(i) + ": v\r\n";
  for (const char* framing : {"Content-Length: 2", "Transfer-Encoding: chunked"})
  {
    SCOPED_TRACE(framing);
    FilesLoggedLines().clear();
    LoopbackServer late(Reply(many + framing + "\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
    Outcome refused;
    config = Config(late.Port(), "h", &refused);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(RunUntil(refused));
    EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_HEADER, refused.result);
    EXPECT_EQ(1, refused.events[SIMPLEHTTPCLIENT_EVENT_ERROR]);
    EXPECT_TRUE(LogHas("Too many headers, cannot drop"));
  }
}

TEST_F(SimpleHTTPClientTest, PostSendsTheBody)
{
  LoopbackServer server(Reply("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone"));
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "book", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&config, "Content-Type", "application/json"));
  const char body[] = "{\"a\":1}";
  ASSERT_EQ(0, SimpleHTTPClient_POST(&config, body, (uint32_t)strlen(body)));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(201, outcome.result);
  EXPECT_EQ("done", outcome.body);
  EXPECT_EQ("POST /book HTTP/1.1\r\nContent-Type: application/json\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n\r\n"
            "{\"a\":1}",
            server.Requests()[0]);
}

TEST_F(SimpleHTTPClientTest, PutSendsTheFile)
{
  LoopbackServer server(Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  std::string data(25000, 'u');
  data[0] = 'A';
  data[24999] = 'Z';
  WriteFileText("up.bin", data);
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(server.Port(), "put/here", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_PUT(&config, PathOf("up.bin").c_str(), 0, Record, &outcome));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(200, outcome.result);
  ASSERT_EQ(1u, server.Requests().size());
  EXPECT_EQ("PUT /put/here HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 25000\r\n\r\n" + data, server.Requests()[0]);
  EXPECT_GT(outcome.events[SIMPLEHTTPCLIENT_EVENT_PROGRESS], 0);

  WriteFileText("empty.bin", "");
  Outcome empty;
  config = Config(server.Port(), "e", &empty);
  ASSERT_EQ(0, SimpleHTTPClient_PUT(&config, PathOf("empty.bin").c_str(), 0, Record, &empty));
  ASSERT_TRUE(RunUntil(empty));
  EXPECT_EQ(200, empty.result);
  EXPECT_EQ("PUT /e HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", server.Requests()[1]);

  Outcome missing;
  config = Config(server.Port(), "m", &missing);
  ASSERT_EQ(0, SimpleHTTPClient_PUT(&config, PathOf("nope.bin").c_str(), 0, Record, &missing));
  ASSERT_TRUE(RunUntil(missing));
  EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_READ, missing.result);
}

TEST_F(SimpleHTTPClientTest, RefusedConnectionFails)
{
  uint16_t port;
  {
    LoopbackServer server(Reply(""));
    port = server.Port();
  }
  Outcome outcome;
  SimpleHTTPClient_Config config = Config(port, "x", &outcome);
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(RunUntil(outcome));
  EXPECT_EQ(SIMPLEHTTPCLIENT_ERR_CONNECT, outcome.result);
}

} // namespace
