// A small cloud server for the cloud client's tests: it listens on 127.0.0.1, accepts one connection
// at a time, cuts the byte stream into link frames by hand (so the client's framing is checked against
// the frame format, not against its own reader), parses each data frame's network header with the
// project's network layer and answers the central session the way the cloud does: a Response to every
// "Heartbeat" and a ConfirmAck to every "Data". It sends link heartbeats every second while beating is
// on. It emulates nothing of the cloud's own logic: no sessions, no keys, no stored data.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/crc.h"
#include "Libs/wCom/wComNetwork.h"
#include "tests/Libs/wCom/LinkFrames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace cloudserver
{

using linkframes::Bytes;

// One data frame as the server parsed it: the header fields (body storage cleared) and the payload.
struct Seen
{
  ComMessage header;
  Bytes payload;
  uint64_t at;    // monotonic ms of the poll that read it
  int connection; // 1 for the first accepted connection, 2 for the next, ...

  std::string Method() const
  {
    return header.method.type == ComValue_Type_STRING ? header.method.value.text : "";
  }
};

class CloudServer
{
public:
  uint16_t port = 0;
  int accepts = 0;
  int closesSeen = 0;    // connections the client closed
  bool beating = true;    // send a link heartbeat every 1000 ms
  bool answerHeartbeats = true;
  Bytes heartbeatReply = {1, 0, 0};
  std::vector<Seen> seen;

  // On a free port, or on the given one.
  bool Open(uint16_t wantPort = 0)
  {
    wComNetwork_Initialize(&m_Network);
    m_Network.m_FuncOut = {this, nullptr, Received};
    m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(wantPort);
    int on = 1;
    if (m_Listen >= 0)
      setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_Listen < 0 || bind(m_Listen, (struct sockaddr*)&address, sizeof address) != 0 || listen(m_Listen, 4) != 0)
      return false;
    socklen_t length = sizeof address;
    getsockname(m_Listen, (struct sockaddr*)&address, &length);
    port = ntohs(address.sin_port);
    return true;
  }

  void Close()
  {
    Drop();
    if (m_Listen >= 0)
      close(m_Listen);
    m_Listen = -1;
  }

  bool Connected() const { return m_Connection >= 0; }

  // The server ends the connection from its side.
  void Drop()
  {
    if (m_Connection >= 0)
      close(m_Connection);
    m_Connection = -1;
    m_Rx.clear();
  }

  void Poll(uint64_t now)
  {
    m_Now = now;
    if (m_Connection < 0)
    {
      int fd = accept4(m_Listen, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0)
        return;
      // Our own small frames must not wait for the client's delayed ACK either.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      m_Connection = fd;
      accepts++;
      m_Rx.clear();
      m_NextBeat = now;
    }
    uint8_t buffer[4096];
    bool got = false;
    for (;;)
    {
      ssize_t n = recv(m_Connection, buffer, sizeof buffer, 0);
      if (n > 0)
      {
        m_Rx.insert(m_Rx.end(), buffer, buffer + n);
        got = true;
        continue;
      }
      if (n == 0)
      {
        closesSeen++;
        Drop();
        return;
      }
      break;
    }
    ParseFrames();
    // A link heartbeat also after every read: the segment carries the ACK at once, so the client's
    // small frames never wait in its Nagle buffer for a delayed ACK, which is timed in real
    // milliseconds while the test's clock races ahead.
    if (beating && m_Connection >= 0 && (got || now >= m_NextBeat))
    {
      Write(linkframes::Frame(0xAA, {}));
      m_NextBeat = now + 1000;
    }
  }

  std::vector<Seen> Find(const std::string& method, ComMessage_Type type) const
  {
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (s.header.type == type && s.Method() == method)
        out.push_back(s);
    return out;
  }

  // The answer the cloud gives to a request: id, addressing and names of the request, src and dst swapped.
  void Answer(const ComMessage& request, ComMessage_Type type, const Bytes& payload)
  {
    ComMessage reply;
    ComMessage_Clear(&reply);
    reply.type = type;
    reply.proto = ComMessage_ProtoType_WCOM;
    reply.id = request.id;
    reply.sequence = request.sequence;
    reply.network = request.network;
    reply.src = request.dst;
    reply.dst = request.src;
    reply.function = request.function;
    reply.channel = request.channel;
    reply.method = request.method;
    Send(&reply, payload);
  }

  // Writes the message's network header and the payload as one data frame.
  void Send(ComMessage* message, const Bytes& payload)
  {
    uint8_t payloadStorage[500];
    Buffer_Set(&message->body, payloadStorage, sizeof payloadStorage);
    if (!payload.empty())
    {
      ASSERT_EQ(Buffer_AddBuffer(&message->body, payload.data(), (uint32_t)payload.size()), 0);
    }
    ComMessage link;
    ComMessage_Clear(&link);
    link.proto = ComMessage_ProtoType_WCOM;
    uint8_t frame[500];
    Buffer_Set(&link.body, frame, sizeof frame);
    ASSERT_EQ(wComNetwork_BuildMessage(&m_Network, &link, message), 0);
    Write(linkframes::Frame(0xFF, Bytes(frame, frame + link.body.length)));
    memset(&message->body, 0, sizeof message->body);
  }

  void Write(const Bytes& bytes)
  {
    if (m_Connection < 0)
      return;
    size_t done = 0;
    while (done < bytes.size())
    {
      ssize_t n = send(m_Connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "server write failed";
      done += (size_t)n;
    }
  }

private:
  static bool IsKind(uint8_t b) { return b == 0xFF || b == 0xAA || b == 0xAB || b == 0xAC; }

  static bool CRCAt(const Bytes& bytes, size_t at, size_t count)
  {
    uint16_t crc = crc16(0xFFFF, bytes.data() + at, count);
    return bytes[at + count] == (uint8_t)(crc >> 8) && bytes[at + count + 1] == (uint8_t)crc;
  }

  void ParseFrames()
  {
    size_t i = 0;
    for (;;)
    {
      while (i < m_Rx.size() && !IsKind(m_Rx[i]))
      {
        ADD_FAILURE() << "stray byte " << (int)m_Rx[i] << " in the client's stream";
        i++;
      }
      if (m_Rx.size() - i < 5)
        break;
      if (!CRCAt(m_Rx, i, 3))
      {
        ADD_FAILURE() << "bad header CRC from the client";
        i++;
        continue;
      }
      size_t length = ((size_t)m_Rx[i + 1] << 8) | m_Rx[i + 2];
      EXPECT_LE(length, 500u);
      if (length == 0)
      {
        i += 5;
        continue;
      }
      if (m_Rx.size() - i < 5 + length + 2)
        break;
      EXPECT_TRUE(CRCAt(m_Rx, i + 5, length)) << "bad body CRC from the client";
      EXPECT_EQ(m_Rx[i], 0xFF);
      Data(Bytes(m_Rx.begin() + (long)i + 5, m_Rx.begin() + (long)(i + 5 + length)));
      i += 5 + length + 2;
    }
    m_Rx.erase(m_Rx.begin(), m_Rx.begin() + (long)i);
  }

  void Data(Bytes body)
  {
    ComMessage message;
    ComMessage_Clear(&message);
    message.state = ComMessage_State_RECEIVED;
    Buffer_Set(&message.body, body.data(), (uint32_t)body.size());
    Buffer_ForwardWrite(&message.body, (uint32_t)body.size());
    EXPECT_EQ(wComNetwork_MessageReceived(&m_Network, &message, m_Now), 1) << "unparsable network header";
  }

  static int32_t Received(void* context, ComMessage* message, uint64_t)
  {
    CloudServer* self = (CloudServer*)context;
    Seen s;
    s.header = *message;
    memset(&s.header.body, 0, sizeof s.header.body);
    s.payload.assign(message->body.readPtr, message->body.readPtr + message->body.unread);
    s.at = self->m_Now;
    s.connection = self->accepts;
    self->seen.push_back(s);
    if (s.header.type == ComMessage_Type_Request && s.Method() == "Heartbeat" && self->answerHeartbeats)
      self->Answer(s.header, ComMessage_Type_Response, self->heartbeatReply);
    else if (s.header.type == ComMessage_Type_Ack)
      self->Answer(s.header, ComMessage_Type_ConfirmAck, {});
    return 1;
  }

  int m_Listen = -1;
  int m_Connection = -1;
  Bytes m_Rx;
  uint64_t m_Now = 0;
  uint64_t m_NextBeat = 0;
  wComNetwork m_Network;
};

} // namespace cloudserver
