// The link and the network layer over a real byte stream: a UNIX socket pair whose bytes arrive in
// odd-sized pieces, with line noise and broken frames among the good ones.
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"

#include "tests/Libs/wCom/LinkFrames.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using linkframes::Bytes;
using linkframes::Frame;

// One end of the socket pair; reads are cut to a rotating odd size.
struct SocketEnd
{
  int fd = -1;
  uint32_t readCalls = 0;

  static int32_t Read(void* c, uint8_t* buffer, uint32_t capacity)
  {
    SocketEnd* self = (SocketEnd*)c;
    static const uint32_t pieces[] = {1, 3, 7, 13, 29, 61, 512};
    uint32_t want = pieces[self->readCalls++ % (sizeof pieces / sizeof pieces[0])];
    ssize_t n = read(self->fd, buffer, want < capacity ? want : capacity);
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return (int32_t)n;
  }
  static int32_t Write(void* c, const uint8_t* bytes, uint32_t count)
  {
    ssize_t n = write(((SocketEnd*)c)->fd, bytes, count);
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return (int32_t)n;
  }
};

struct Collector
{
  std::vector<std::string> methods;
  std::vector<Bytes> payloads;
  std::vector<uint8_t> hops;
  std::vector<ComMessage> toSend;
  size_t sent = 0;

  static int32_t Received(void* c, ComMessage* message, uint64_t)
  {
    Collector* self = (Collector*)c;
    self->methods.push_back(message->method.type == ComValue_Type_STRING ? message->method.value.text : "");
    self->payloads.push_back(Bytes(message->body.readPtr, message->body.readPtr + message->body.unread));
    self->hops.push_back(message->hops);
    return 1;
  }
  static int32_t Next(void* c, ComMessage* message, uint64_t)
  {
    Collector* self = (Collector*)c;
    if (self->sent >= self->toSend.size())
      return 0;
    ComMessage& source = self->toSend[self->sent++];
    Buffer body = message->body;
    ComMessage_Set(message, &source);
    message->body = body;
    Buffer_AddBuffer(&message->body, source.body.data, source.body.length);
    return 1;
  }
};

// A link with a network layer on top, as the hardware service and the logic link blocks stack them.
struct Stack
{
  SocketEnd end;
  wComLink link;
  wComNetwork network;
  Collector above;

  void Open(int fd)
  {
    end.fd = fd;
    wComLink_Initialize(&link, &end, nullptr, SocketEnd::Read, SocketEnd::Write, nullptr);
    wComNetwork_Initialize(&network);
    link.m_FuncOut = {&network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    network.m_FuncIn = {&link, wComLink_GetMaxSize};
    network.m_FuncOut = {&above, Collector::Next, Collector::Received};
  }
};

// A network body with just a sequence, a method and a payload.
static Bytes NetworkBody(const std::string& method, const Bytes& payload)
{
  Bytes body = {1, 0x82, 0x00, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 12};
  for (char c : method)
    body.push_back((uint8_t)c);
  body.push_back(0);
  for (uint8_t b : payload)
    body.push_back(b);
  return body;
}

class wComLinkSocketTest : public testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (int fd : fds)
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override
  {
    close(fds[0]);
    close(fds[1]);
  }

  FakeClock clock{1700000000000ull, 0};
  int fds[2] = {-1, -1};
};

TEST_F(wComLinkSocketTest, OddPiecesWithNoiseDeliverEveryGoodFrame)
{
  Stack b;
  b.Open(fds[1]);

  Bytes badBody = Frame(0xFF, NetworkBody("lost", {9, 9}));
  badBody[badBody.size() - 1] ^= 0x55;
  Bytes tooLong = linkframes::Header(0xFF, 512);
  Bytes stream;
  auto add = [&stream](const Bytes& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  add({0x00, 0x11, 0x22, 0x7E});
  add(Frame(0xFF, NetworkBody("one", {1, 2, 3})));
  add(badBody);
  add(Frame(0xAA, {}));
  add(tooLong);
  add(Frame(0xFF, NetworkBody("two", Bytes(400, 0x42))));
  add({0x13, 0x37});
  add(Frame(0xFF, {0, 1, 2})); // version 0: ignored by the network layer
  add(Frame(0xFF, NetworkBody("three", {})));

  static const size_t pieces[] = {1, 2, 5, 11, 17, 3, 64};
  size_t at = 0, piece = 0;
  uint64_t now = 0;
  for (int step = 0; step < 10000 && b.above.methods.size() < 3; step++)
  {
    if (at < stream.size())
    {
      size_t n = std::min(pieces[piece++ % 7], stream.size() - at);
      ssize_t put = write(fds[0], stream.data() + at, n);
      if (put > 0)
        at += (size_t)put;
    }
    wComLink_Work(&b.link, now);
    now += 10;
  }
  ASSERT_EQ(b.above.methods, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(b.above.payloads[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(b.above.payloads[1], Bytes(400, 0x42));
  EXPECT_TRUE(b.above.payloads[2].empty());
  EXPECT_EQ(b.link.rxLastPeriod[wComLink_Counter_CRCErrors] + b.link.rx.counters[wComLink_Counter_CRCErrors], 1u);
}

TEST_F(wComLinkSocketTest, TwoStacksExchangeMessages)
{
  Stack a, b;
  a.Open(fds[0]);
  b.Open(fds[1]);

  uint8_t storage[3][500];
  for (int i = 0; i < 3; i++)
  {
    ComMessage m = {};
    m.type = ComMessage_Type_Request;
    m.hops = (uint8_t)i;
    ComMessage_SetMethodString(&m, ("m" + std::to_string(i)).c_str());
    Buffer_Set(&m.body, storage[i], sizeof storage[i]);
    uint32_t size = (uint32_t)wComNetwork_GetMaxSize(&a.network, &m);
    if (i == 2)
    {
      EXPECT_EQ(size, 500u - wComNetwork_GetHeaderSize(&m));
    }
    for (uint32_t k = 0; k < (i == 2 ? size : 10u * (i + 1)); k++)
      Buffer_AddUInt8(&m.body, (uint8_t)k);
    a.above.toSend.push_back(m);
  }

  uint64_t now = 0;
  for (int step = 0; step < 10000 && b.above.methods.size() < 3; step++)
  {
    wComLink_Work(&a.link, now);
    wComLink_Work(&b.link, now);
    now += 50;
  }
  ASSERT_EQ(b.above.methods, (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(b.above.hops, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(b.above.payloads[0].size(), 10u);
  EXPECT_EQ(b.above.payloads[2].size(), a.above.toSend[2].body.length);
  EXPECT_EQ(b.above.payloads[2][255], 255);
  EXPECT_TRUE(a.link.connected);
  EXPECT_TRUE(b.link.connected);
}
