// MBS devices end to end with the stand-in Modbus daemon: a register of a libmodbus TCP server on
// 127.0.0.1 travels through the daemon process and its socket to a master device's point, a point's
// new value travels back into the server's map, and the device goes offline when the server stops
// answering; an outside libmodbus master writes into a slave device's point and reads what the
// device publishes. Left out, with a message, where the stand-in (libmodbus) is not built.
#include "FakeDaemonPeer.h"
#include "ModbusTcpServer.h"
#include "tests/support/Emulation.h"

#include "Libs/VirtualDevice/VirtualPoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <sys/select.h>
#include <thread>

#ifdef VORO_HAVE_LIBMODBUS
#include <modbus/modbus.h>
#endif

using namespace modbustest;

namespace
{

#ifdef VORO_HAVE_LIBMODBUS

class ModbusDevicesStandinTest : public ModbusDevicesTest
{
protected:
  void SetUp() override
  {
    ModbusDevicesTest::SetUp();
    // The stand-in replaces the registry's missing program.
    ModbusMasterRegistry_DisposeGlobal();
    ASSERT_EQ(ModbusMasterRegistry_InitializeGlobal(Emulation_ProgramPath(VORO_MODBUS_STANDIN_PATH).c_str()), 0);
  }

  // Runs the controller (its task worker on the test clock, and the Modbus service's pass over the
  // devices) until condition holds or 10 s of real time have passed.
  bool RunUntil(const std::function<bool()>& condition)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
    {
      if (condition())
        return true;
      Run(10);
      for (const std::string& id : m_Devices)
      {
        VirtualDevice* device = nullptr;
        if (VirtualManager_GetDeviceByID(id.c_str(), &device) != 0)
          continue;
        if (MBS_GetKind(device) == MBS_Kind_Master)
          ModbusMasterDevice_Work((ModbusMasterDevice*)MBS_GetRecord(device, MBS_Kind_Master));
        else if (MBS_GetKind(device) == MBS_Kind_Slave)
          ModbusSlaveDevice_Work((ModbusSlaveDevice*)MBS_GetRecord(device, MBS_Kind_Slave));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  static int FreePort()
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&address, sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, (sockaddr*)&address, &length);
    close(fd);
    return ntohs(address.sin_port);
  }
};

TEST_F(ModbusDevicesStandinTest, ARegisterTravelsFromAModbusServerToAPointAndBack)
{
  ModbusTcpServer server;
  ASSERT_TRUE(server.Start());
  server.Set(10, 0x4148); // 12.5 as float32_be
  server.Set(11, 0x0000);
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1),
                   R"J({"type":"master","tcp_host":"127.0.0.1","tcp_port":)J" + std::to_string(server.port) +
                     R"J(,"slave_id":1,"points":[
      {"name":"temp","direction":1,"type":10,"combine":"float32_be","poll_interval":50,
       "registers":[{"address":10},{"address":11}]},
      {"name":"setpoint","type":3,"modbus_address":20}]})J",
                   &device),
            0);
  ModbusMasterDevice* master = (ModbusMasterDevice*)MBS_GetRecord(device, MBS_Kind_Master);
  VirtualPoint* temp = Point(device, "temp");
  VirtualPoint* setpoint = Point(device, "setpoint");

  ASSERT_TRUE(RunUntil([&] { return ComValue_ToFloat(&temp->value) == 12.5f; }))
    << "temp=" << ComValue_ToFloat(&temp->value);
  EXPECT_EQ(master->online, 1);
  server.Set(10, 0x4120); // 10.0
  ASSERT_TRUE(RunUntil([&] { return ComValue_ToFloat(&temp->value) == 10.0f; }));

  ComValue value;
  ComValue_Clear(&value);
  ASSERT_GT(ComValue_Parse("UI32(4242)", &value), 0);
  ASSERT_EQ(VirtualPoint_ReceivedValue(setpoint, &value), 0);
  ASSERT_TRUE(RunUntil([&] { return server.Get(20) == 4242; })) << "register 20=" << server.Get(20);

  server.Stop();
  EXPECT_TRUE(RunUntil([&] { return master->online == 0; })) << "the server stopped answering";
}

TEST_F(ModbusDevicesStandinTest, AnOutsideMasterWritesToAndReadsFromASlaveDevice)
{
  int port = FreePort();
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1),
                   R"J({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":)J" + std::to_string(port) +
                     R"J(,"points":[
      {"name":"level","type":3,"value":"UI32(77)","modbus_address":5},
      {"name":"command","direction":1,"type":3,"modbus_address":6}]})J",
                   &device),
            0);
  ModbusSlaveDevice* slave = (ModbusSlaveDevice*)MBS_GetRecord(device, MBS_Kind_Slave);
  ASSERT_TRUE(RunUntil([&] { return ModbusDaemon_IsReady(&slave->daemon) == 1; }));

  modbus_t* outside = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(outside, nullptr);
  std::atomic<bool> connected{false};
  // The outside master blocks on the wire: it runs on its own thread while the controller works.
  uint16_t read[1] = {0};
  std::atomic<int> readRC{-2}, writeRC{-2};
  std::thread peer(
    [&]
    {
      for (int i = 0; i < 100 && modbus_connect(outside) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      connected = true;
      for (int i = 0; i < 100; i++)
      {
        readRC = modbus_read_registers(outside, 5, 1, read);
        if (readRC == 1 && read[0] == 77)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      writeRC = modbus_write_register(outside, 6, 1234);
    });
  bool written = RunUntil([&] { return ComValue_ToUInt32(&Point(device, "command")->value) == 1234; });
  peer.join();
  modbus_close(outside);
  modbus_free(outside);
  EXPECT_TRUE(connected);
  EXPECT_EQ(readRC, 1);
  EXPECT_EQ(read[0], 77) << "the published value, read over Modbus TCP";
  EXPECT_EQ(writeRC, 1);
  EXPECT_TRUE(written) << "the outside write reached the point";
}

#else

TEST(ModbusDevicesStandinTest, LeftOut)
{
  GTEST_SKIP() << "the stand-in Modbus daemon is not built here (no libmodbus)";
}

#endif

} // namespace
