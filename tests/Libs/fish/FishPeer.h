// The file-transfer server as far as the fish client's tests need it: a cloud end on 127.0.0.1 that
// accepts the cloud client's TCP connection and runs the project's own wCom stack on it (data link,
// network layer, a bus of its own, transport, a device with the file-transfer server's id on the
// file-transfer network) with one session "Core"/"Fish". That session answers "req" with whatever
// the test set, or keeps silent. It emulates nothing else of the cloud: no key exchange, no other
// sessions, no routing to other devices.
#pragma once

#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace fishpeer
{

using Bytes = std::vector<uint8_t>;

// One "req" as the peer read it.
struct Request
{
  std::string id; // the message id's text: resent tries share it
  uint8_t first = 0;
  uint32_t size = 0;
  uint8_t third = 0;
  Bytes md5;
  std::string path;
  bool complete = false; // every field was there and nothing followed
};

class FishPeer
{
public:
  uint16_t port = 0;
  bool answering = true;
  Bytes reply; // body of the Response to each "req"
  std::vector<Request> requests;

  bool Open(const ComValue& serverID, const ComValue& networkID)
  {
    m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_Listen < 0 || bind(m_Listen, (struct sockaddr*)&address, sizeof address) != 0 || listen(m_Listen, 2) != 0)
      return false;
    socklen_t length = sizeof address;
    getsockname(m_Listen, (struct sockaddr*)&address, &length);
    port = ntohs(address.sin_port);

    if (Bridge_InitializePtr("FishPeer", &m_Bus) != 0 ||
        Bridge_CreateInterface(m_Bus, "Uplink", 0, &m_Interface) != 0 || wComNetwork_Initialize(&m_Network) != 0 ||
        DataLink_Initialize(&m_Link) != 0)
      return false;
    m_Network.m_FuncOut = {m_Interface, InterfaceNext, InterfaceReceived};
    m_Network.m_FuncIn = {&m_Link, LinkMaxSize};
    m_Interface->m_FuncDown = {&m_Network, wComNetwork_GetMaxSize};
    m_Link.m_FuncOut = {&m_Network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    if (wComTransport_CreateDevice(m_Bus->transport, &serverID, &networkID, &m_Device) != 0)
      return false;
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_SetString(&function, "Core", 0);
    ComValue_Clear(&channel);
    ComValue_SetString(&channel, "Fish", 0);
    if (wComDevice_CreateSession(m_Device, nullptr, &function, &channel, nullptr, &m_Session) != 0)
      return false;
    m_Session->owner = this;
    m_Session->messageCallback = Received;
    return true;
  }

  void Close()
  {
    // The device lets go of its sessions without freeing them.
    if (m_Device != nullptr && m_Session != nullptr)
      wComDevice_DestroySession(m_Device, m_Session);
    if (m_Bus != nullptr)
    {
      if (m_Interface != nullptr)
        Bridge_DestroyInterface(m_Bus, &m_Interface);
      Bridge_DisposePtr(&m_Bus);
    }
    m_Device = nullptr;
    m_Session = nullptr;
    DataLink_Dispose(&m_Link);
    if (m_Connection >= 0)
      close(m_Connection);
    m_Connection = -1;
    if (m_Listen >= 0)
      close(m_Listen);
    m_Listen = -1;
  }

  bool Connected() const { return m_Connection >= 0; }

  void Poll(uint64_t now)
  {
    if (m_Connection < 0)
    {
      int fd = accept4(m_Listen, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0)
        return;
      m_Connection = fd;
      DataLink_SetupRecord setup = {this, nullptr, Read, Write, nullptr, nullptr, nullptr};
      DataLink_Setup(&m_Link, &setup);
    }
    DataLink_Work(&m_Link, now);
    Bridge_Work(m_Bus, now);
  }

  size_t DistinctRequests() const
  {
    std::vector<std::string> ids;
    for (const Request& r : requests)
      if (std::find(ids.begin(), ids.end(), r.id) == ids.end())
        ids.push_back(r.id);
    return ids.size();
  }

private:
  static int32_t InterfaceNext(void* interface, ComMessage* message, uint64_t now)
  {
    return BridgeInterface_NextMessage((BridgeInterface*)interface, message, now);
  }
  static int32_t InterfaceReceived(void* interface, ComMessage* message, uint64_t now)
  {
    return BridgeInterface_MessageReceived((BridgeInterface*)interface, message, now);
  }
  static int32_t LinkMaxSize(void*, ComMessage*) { return 500; }

  static int32_t Read(void* context, uint8_t* buffer, uint32_t capacity)
  {
    ssize_t n = recv(((FishPeer*)context)->m_Connection, buffer, capacity, 0);
    return n > 0 ? (int32_t)n : 0;
  }
  static int32_t Write(void* context, const uint8_t* bytes, uint32_t count)
  {
    ssize_t n = send(((FishPeer*)context)->m_Connection, bytes, count, MSG_NOSIGNAL);
    return n > 0 ? (int32_t)n : 0;
  }

  static int32_t Received(void* owner, ComMessage* message, uint64_t)
  {
    FishPeer* self = (FishPeer*)owner;
    if (message->type != ComMessage_Type_Request || message->method.type != ComValue_Type_STRING ||
        strcmp(message->method.value.text, "req") != 0)
      return 0;
    Request request;
    request.id = ComValue_ToString(&message->id);
    Buffer* body = &message->body;
    uint8_t md5[16];
    const char* path = nullptr;
    request.complete = Buffer_ReadUInt8(body, &request.first) == 0 && Buffer_ReadUInt32(body, &request.size) == 0 &&
                       Buffer_ReadUInt8(body, &request.third) == 0 && Buffer_ReadBuffer(body, md5, 16) == 16 &&
                       Buffer_ReadString(body, &path) == 0 && body->unread == 0;
    request.md5.assign(md5, md5 + 16);
    if (path != nullptr)
      request.path = path;
    self->requests.push_back(request);
    if (!self->answering)
      return 1;
    ComMessage* response = nullptr;
    EXPECT_EQ(wComSession_CreateResponseMessage(self->m_Session, -1, message, &response), 0);
    if (response == nullptr)
      return 1;
    EXPECT_EQ(Buffer_AddBuffer(&response->body, self->reply.data(), (uint32_t)self->reply.size()), 0);
    EXPECT_EQ(wComSession_SendMessage(self->m_Session, response, 2000, 1, nullptr, nullptr), 0);
    return 1;
  }

  int m_Listen = -1;
  int m_Connection = -1;
  Bridge* m_Bus = nullptr;
  BridgeInterface* m_Interface = nullptr;
  wComNetwork m_Network;
  DataLink m_Link;
  wComDevice* m_Device = nullptr;
  wComSession* m_Session = nullptr;
};

} // namespace fishpeer
