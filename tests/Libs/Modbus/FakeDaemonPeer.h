// What the Modbus device tests share: a fake Modbus daemon on the far end of a UNIX socket pair,
// speaking the daemon's message protocol, and a point manager with the model "MBS" registered and a
// master registry whose daemon program does not exist. The fake takes a daemon record over as if
// its program had started and connected (a forked child that only waits stands in for the program,
// so nothing is executed), then sends what a daemon would send and records every frame the
// controller sends it. The devices' own daemons are driven by hand, one ModbusDaemon_Work at a
// time.
#pragma once

#include "Libs/Modbus/MBS.h"
#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace modbustest
{

struct Frame
{
  uint8_t type;
  std::vector<uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

inline std::vector<uint8_t> U16(std::initializer_list<uint16_t> values)
{
  std::vector<uint8_t> bytes;
  for (uint16_t v : values)
  {
    bytes.push_back((uint8_t)(v >> 8));
    bytes.push_back((uint8_t)v);
  }
  return bytes;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The payloads as the daemon's protocol lays them out.
inline Frame Subscribe(uint8_t slave, uint8_t fc, uint16_t address, uint16_t count, uint32_t pollMS)
{
  return {MODBUSDAEMON_MSG_SUBSCRIBE,
          Cat({slave, fc}, U16({address, count, (uint16_t)(pollMS >> 16), (uint16_t)pollMS}))};
}
inline Frame Unsubscribe(uint8_t slave, uint8_t fc, uint16_t address, uint16_t count)
{
  return {MODBUSDAEMON_MSG_UNSUBSCRIBE, Cat({slave, fc}, U16({address, count}))};
}
inline Frame Write(uint8_t slave, uint8_t fc, uint16_t address, uint16_t value)
{
  return {MODBUSDAEMON_MSG_WRITE, Cat({slave, fc}, U16({address, 1, value}))};
}
inline Frame SetRegister(uint8_t fc, uint16_t address, uint16_t value)
{
  return {MODBUSDAEMON_MSG_SET_REGISTER, Cat({fc}, U16({address, 1, value}))};
}
inline Frame Values(uint8_t slave, uint8_t fc, uint16_t address, std::initializer_list<uint16_t> values)
{
  return {MODBUSDAEMON_MSG_VALUE, Cat(Cat({slave, fc}, U16({address, (uint16_t)values.size()})), U16(values))};
}
inline Frame SlaveWrite(uint8_t fc, uint16_t address, std::initializer_list<uint16_t> values)
{
  return {MODBUSDAEMON_MSG_SLAVE_WRITE, Cat(Cat({fc}, U16({address, (uint16_t)values.size()})), U16(values))};
}
inline Frame Error(uint8_t slave, uint8_t fc, uint16_t address, int32_t code)
{
  return {MODBUSDAEMON_MSG_ERROR, Cat({slave, fc}, U16({address, (uint16_t)((uint32_t)code >> 16), (uint16_t)code}))};
}
inline Frame Status(uint8_t slave, uint8_t status)
{
  return {MODBUSDAEMON_MSG_STATUS, {slave, status}};
}

inline std::string Show(const std::vector<Frame>& frames)
{
  std::string text;
  for (const Frame& f : frames)
  {
    text += "[" + std::to_string(f.type) + ":";
    for (uint8_t b : f.payload)
    {
      char hex[4];
      snprintf(hex, sizeof hex, " %02x", b);
      text += hex;
    }
    text += "]";
  }
  return text;
}

class FakeDaemonPeer
{
public:
  FakeDaemonPeer() = default;
  FakeDaemonPeer(const FakeDaemonPeer&) = delete;
  FakeDaemonPeer& operator=(const FakeDaemonPeer&) = delete;
  ~FakeDaemonPeer()
  {
    Close();
    Reap();
  }

  // Makes daemon Ready on a socket pair with a waiting child in place of its program and tells its
  // owner, as a successful connection does. False when the pair or the fork fails.
  bool Attach(ModbusDaemon* daemon)
  {
    // The child must hold none of the test's sockets, or a hang-up would not reach the controller:
    // it closes them all and says so by closing its end of the pipe, and only then is the pair
    // made.
    int ready[2];
    if (pipe(ready) != 0)
      return false;
    pid_t pid = fork();
    if (pid < 0)
    {
      close(ready[0]);
      close(ready[1]);
      return false;
    }
    if (pid == 0)
    {
      for (int fd = 3; fd < 1024; fd++)
        if (fd != ready[1])
          close(fd);
      close(ready[1]);
      for (;;)
        pause();
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) > 0)
    {
    }
    close(ready[0]);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
    Reap();
    m_Child = pid;
    m_Fd = pair[1];
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    fcntl(m_Fd, F_SETFL, fcntl(m_Fd, F_GETFL) | O_NONBLOCK);
    m_Daemon = daemon;
    daemon->socket = pair[0];
    daemon->childPid = pid;
    daemon->receiveCount = 0;
    daemon->state = MODBUSDAEMON_STATE_READY;
    if (daemon->readyHandler != nullptr)
      daemon->readyHandler(1, daemon->context);
    return true;
  }

  // One message to the controller, which takes it at the daemon's next turn (run here).
  void Send(const Frame& frame, bool deliver = true)
  {
    std::vector<uint8_t> bytes = {frame.type, (uint8_t)(frame.payload.size() >> 8), (uint8_t)frame.payload.size()};
    bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
    ASSERT_EQ(write(m_Fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    if (deliver)
      ModbusDaemon_Work(m_Daemon);
  }

  // Every whole frame the controller has sent since the last call.
  std::vector<Frame> Received()
  {
    uint8_t chunk[4096];
    for (;;)
    {
      ssize_t n = m_Fd >= 0 ? read(m_Fd, chunk, sizeof chunk) : -1;
      if (n <= 0)
        break;
      m_Buffer.insert(m_Buffer.end(), chunk, chunk + n);
    }
    std::vector<Frame> frames;
    size_t at = 0;
    while (m_Buffer.size() - at >= 3)
    {
      size_t length = (size_t)m_Buffer[at + 1] << 8 | m_Buffer[at + 2];
      if (m_Buffer.size() - at < 3 + length)
        break;
      frames.push_back(
        {m_Buffer[at], std::vector<uint8_t>(m_Buffer.begin() + at + 3, m_Buffer.begin() + at + 3 + length)});
      at += 3 + length;
    }
    m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + at);
    return frames;
  }

  // The daemon hangs up; the controller notices at its daemon's next turn (run here).
  void HangUp()
  {
    Close();
    if (m_Daemon != nullptr)
      ModbusDaemon_Work(m_Daemon);
  }

private:
  void Close()
  {
    if (m_Fd >= 0)
      close(m_Fd);
    m_Fd = -1;
    m_Buffer.clear();
  }
  // The daemon record stops and reaps its child itself; one it left is ended here.
  void Reap()
  {
    if (m_Child > 0 && waitpid(m_Child, nullptr, WNOHANG) == 0)
    {
      kill(m_Child, SIGKILL);
      waitpid(m_Child, nullptr, 0);
    }
    m_Child = -1;
  }

  ModbusDaemon* m_Daemon = nullptr;
  pid_t m_Child = -1;
  int m_Fd = -1;
  std::vector<uint8_t> m_Buffer;
};

// A point manager with "MBS" and a master registry; every MBS device made here is torn down the way
// the Modbus service's stop does it.
class ModbusDevicesTest : public pointstacks::PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    m_SavedFolder = g_ModbusDaemon_SocketFolder;
    g_ModbusDaemon_SocketFolder = m_Dir.c_str();
    ASSERT_EQ(ModbusMasterRegistry_InitializeGlobal("/nonexistent/ModbusDaemon"), 0);
    ASSERT_EQ(MBS_Register(), 0);
  }

  void TearDown() override
  {
    for (const std::string& id : m_Devices)
      MBS_Destroy(nullptr, id.c_str());
    ModbusMasterRegistry_DisposeGlobal();
    g_ModbusDaemon_SocketFolder = m_SavedFolder;
    PointStacksTest::TearDown();
  }

  // Creates an MBS device with that data through the point manager: the create's result (0, or the
  // manager's -3 when the model refused it).
  int32_t Create(const std::string& id, const std::string& data, VirtualDevice** out = nullptr)
  {
    json_t* document = pointstacks::Parse("{\"id\":\"" + id + "\",\"name\":\"mb-" + id.substr(0, 8) +
                                          "\",\"model\":\"MBS\",\"data\":" + data + "}");
    VirtualDevice* device = nullptr;
    int32_t rc = VirtualManager_CreateDevice("MBS", document, &device);
    json_decref(document);
    if (rc == 0)
      m_Devices.push_back(id);
    if (out != nullptr)
      *out = device;
    return rc;
  }

  // Creates a device with data under Id(1) and gives its daemon to m_Peer: its record, or null.
  ModbusMasterDevice* AttachedMaster(const std::string& data, VirtualDevice** device)
  {
    ModbusMasterDevice* master =
      Create(Id(1), data, device) == 0 ? (ModbusMasterDevice*)MBS_GetRecord(*device, MBS_Kind_Master) : nullptr;
    return master != nullptr && m_Peer.Attach(&master->master->daemon) ? master : nullptr;
  }
  ModbusSlaveDevice* AttachedSlave(const std::string& data, VirtualDevice** device)
  {
    ModbusSlaveDevice* slave =
      Create(Id(1), data, device) == 0 ? (ModbusSlaveDevice*)MBS_GetRecord(*device, MBS_Kind_Slave) : nullptr;
    return slave != nullptr && m_Peer.Attach(&slave->daemon) ? slave : nullptr;
  }

  static VirtualPoint* Point(VirtualDevice* device, const char* name)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualDevice_GetPoint(device, name, &point), 0) << name;
    return point;
  }

  // The uuid text of a test's n-th device.
  static std::string Id(int n)
  {
    char text[40];
    snprintf(text, sizeof text, "aaaaaaaa-0000-4000-8000-%012d", n);
    return text;
  }

  std::vector<std::string> m_Devices;
  const char* m_SavedFolder = nullptr;
  FakeDaemonPeer m_Peer;
};

} // namespace modbustest
