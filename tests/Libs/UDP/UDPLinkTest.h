// What the multicast and broadcast link tests share: a free port, bare sockets that send crafted
// datagrams, the layer above a bare link (frame bodies) and an application above a stacked network
// layer (whole messages), and a pump that turns links until a condition holds or a deadline passes.
#pragma once

#include "Libs/UDP/UDPMulticast.h"
#include "Libs/wCom/wComNetwork.h"
#include "tests/Libs/wCom/ComValueMakers.h"
#include "tests/Libs/wCom/LinkFrames.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A port nobody holds right now: the kernel's pick for a socket bound to port 0.
inline uint16_t UDPLinkTest_FreePort()
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  socklen_t length = sizeof any;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&any, sizeof any) == 0 &&
      getsockname(fd, (struct sockaddr*)&any, &length) == 0)
    port = ntohs(any.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

// A plain datagram socket that sends multicasts from the given interface address, or may broadcast.
inline int UDPLinkTest_Sender(const char* multicastInterface, bool broadcast)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  if (broadcast)
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (multicastInterface != nullptr)
  {
    // Bound to the interface's address, the socket sends its multicasts out of that interface only.
    struct sockaddr_in source = {};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, multicastInterface, &source.sin_addr);
    if (bind(fd, (struct sockaddr*)&source, sizeof source) != 0)
    {
      close(fd);
      return -1;
    }
  }
  return fd;
}

inline bool UDPLinkTest_SendTo(int fd, const Bytes& datagram, const char* address, uint16_t port)
{
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  return sendto(fd, datagram.data(), datagram.size(), 0, (struct sockaddr*)&to, sizeof to) == (ssize_t)datagram.size();
}

// Whether the descriptor has something to read within ms.
inline bool UDPLinkTest_Readable(int fd, int ms)
{
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Turns step() until done() holds: false after two seconds.
inline bool UDPLinkTest_Pump(const std::function<void()>& step, const std::function<bool()>& done)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end)
  {
    for (int i = 0; i < 64; i++)
    {
      step();
      if (done())
        return true;
    }
  }
  return false;
}

// The layer right above a bare link: keeps each body that came up and offers queued bodies.
struct UDPLinkTest_Upper
{
  std::vector<Bytes> received;
  std::deque<Bytes> toSend;
  int32_t receivedResult = 1;

  static int32_t Received(void* context, ComMessage* message, uint64_t)
  {
    UDPLinkTest_Upper* self = (UDPLinkTest_Upper*)context;
    self->received.emplace_back(message->body.readPtr, message->body.readPtr + message->body.unread);
    return self->receivedResult;
  }
  static int32_t Next(void* context, ComMessage* message, uint64_t)
  {
    UDPLinkTest_Upper* self = (UDPLinkTest_Upper*)context;
    if (self->toSend.empty())
      return 0;
    Bytes body = self->toSend.front();
    self->toSend.pop_front();
    if (!body.empty() && Buffer_AddBuffer(&message->body, body.data(), (uint32_t)body.size()) != 0)
      return 0;
    return 1;
  }
  wCom_FuncOut Wiring() { return {this, Next, Received}; }
  bool Got(const Bytes& body) const
  {
    for (const Bytes& b : received)
      if (b == body)
        return true;
    return false;
  }
};

// One message as the application above a network layer sees it.
struct UDPLinkTest_Message
{
  ComMessage header = {}; // header fields only; its body is not kept
  Bytes payload;
};

// The application above a network layer stacked on a link: keeps what came up, offers queued messages.
struct UDPLinkTest_App
{
  std::vector<UDPLinkTest_Message> received;
  std::deque<UDPLinkTest_Message> toSend;

  static int32_t Received(void* context, ComMessage* message, uint64_t)
  {
    UDPLinkTest_App* self = (UDPLinkTest_App*)context;
    UDPLinkTest_Message got;
    ComMessage_Clear(&got.header);
    ComMessage_Set(&got.header, message);
    got.payload.assign(message->body.readPtr, message->body.readPtr + message->body.unread);
    self->received.push_back(got);
    return 1;
  }
  static int32_t Next(void* context, ComMessage* message, uint64_t)
  {
    UDPLinkTest_App* self = (UDPLinkTest_App*)context;
    if (self->toSend.empty())
      return 0;
    UDPLinkTest_Message out = self->toSend.front();
    self->toSend.pop_front();
    Buffer body = message->body;
    ComMessage_Set(message, &out.header);
    message->body = body;
    if (!out.payload.empty() && Buffer_AddBuffer(&message->body, out.payload.data(), (uint32_t)out.payload.size()) != 0)
      return 0;
    return 1;
  }
  // A message that came up with this method, or null.
  const UDPLinkTest_Message* Find(const char* method) const
  {
    for (const UDPLinkTest_Message& m : received)
      if (m.header.method.type == ComValue_Type_STRING && strcmp(m.header.method.value.text, method) == 0)
        return &m;
    return nullptr;
  }
};

// A network layer on a link (as a link block stacks it) with an application above it. The network
// keeps its initialised settings: a UDP peer is never trusted with the clock.
struct UDPLinkTest_Stack
{
  wComNetwork network;
  UDPLinkTest_App app;

  void Wire(UDPLink* link, wCom_GetMaxSizeFn linkMaxSize)
  {
    wComNetwork_Initialize(&network);
    network.m_FuncOut = {&app, UDPLinkTest_App::Next, UDPLinkTest_App::Received};
    network.m_FuncIn = {link, linkMaxSize};
    link->m_FuncOut = {&network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
  }
};

// An application message: a Request to a function and method with a text payload.
inline UDPLinkTest_Message UDPLinkTest_Request(const char* function, const char* method, const std::string& payload)
{
  UDPLinkTest_Message m;
  ComMessage_Clear(&m.header);
  m.header.type = ComMessage_Type_Request;
  m.header.proto = ComMessage_ProtoType_WCOM;
  m.header.function = Str(function);
  m.header.method = Str(method);
  m.header.src = Uuid(0x11);
  m.payload.assign(payload.begin(), payload.end());
  return m;
}

// The cloud server's clock message (form 2: u64 epoch ms), as a peer on the local network might forge it.
inline UDPLinkTest_Message UDPLinkTest_TimeMessage(uint64_t epochMS)
{
  UDPLinkTest_Message m;
  ComMessage_Clear(&m.header);
  m.header.type = ComMessage_Type_Service;
  m.header.proto = ComMessage_ProtoType_WCOM;
  m.header.method = Str("UTC");
  m.payload.push_back(wComNetwork_TimeForm_UInt64);
  for (int shift = 56; shift >= 0; shift -= 8)
    m.payload.push_back((uint8_t)(epochMS >> shift));
  return m;
}
