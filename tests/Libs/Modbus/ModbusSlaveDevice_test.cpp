// Slave devices of the model "MBS" against a fake daemon on a socket pair: the map they serve
// (pushed whole whenever a daemon is ready, then as points change), what an outside master's writes
// do to their points, the connected flag, and the settings they hand their daemon.
#include "FakeDaemonPeer.h"

#include "Libs/VirtualDevice/VirtualPoint.h"

#include <gtest/gtest.h>

using namespace modbustest;

namespace
{

class ModbusSlaveDeviceTest : public ModbusDevicesTest
{
protected:
  ModbusSlaveDevice* Record(VirtualDevice* device) { return (ModbusSlaveDevice*)MBS_GetRecord(device, MBS_Kind_Slave); }
  static ComValue Value(const char* text)
  {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
  }
};

const char kServed[] =
  R"J({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":1502,"nb_registers":50,
  "nb_bits":8,"points":[
  {"name":"temp","type":10,"value":"FLOAT(12.5)","combine":"float32_be","registers":[{"address":0},{"address":1}]},
  {"name":"level","type":3,"value":"UI32(7)","modbus_address":10},
  {"name":"pump","type":9,"value":"BOOL(true)","modbus_function":1,"modbus_address":3},
  {"name":"command","direction":1,"type":10,"combine":"float32_be","registers":[{"address":20},{"address":21}]},
  {"name":"mode","direction":1,"type":3,"modbus_address":22}
]})J";

TEST_F(ModbusSlaveDeviceTest, ServesItsInputPointsAndPushesThemAgainToEveryNewDaemon)
{
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1), kServed, &device), 0);
  ModbusSlaveDevice* slave = Record(device);
  ASSERT_NE(slave, nullptr);
  EXPECT_EQ(slave->pointCount, 5u);
  EXPECT_EQ(ModbusSlaveDevice_Work(slave), 1) << "no daemon yet: nothing to send";

  std::vector<Frame> whole = {SetRegister(3, 0, 0x4148), SetRegister(3, 1, 0x0000), SetRegister(3, 10, 7),
                              SetRegister(1, 3, 1)};
  FakeDaemonPeer peer;
  ASSERT_TRUE(peer.Attach(&slave->daemon));
  std::vector<Frame> got = peer.Received();
  EXPECT_EQ(got, whole) << Show(got);
  EXPECT_EQ(ModbusSlaveDevice_Work(slave), 1);
  EXPECT_TRUE(peer.Received().empty()) << "unchanged values are not sent again";

  // A new value of an input point goes out at the next pass, register by register.
  ComValue level = Value("UI32(300)");
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "level"), &level), 0);
  EXPECT_EQ(ModbusSlaveDevice_Work(slave), 1);
  got = peer.Received();
  EXPECT_EQ(got, std::vector<Frame>{SetRegister(3, 10, 300)}) << Show(got);

  // A new daemon starts with an empty map: everything again, unchanged or not.
  peer.HangUp();
  FakeDaemonPeer again;
  ASSERT_TRUE(again.Attach(&slave->daemon));
  whole[2] = SetRegister(3, 10, 300);
  got = again.Received();
  EXPECT_EQ(got, whole) << Show(got);
}

TEST_F(ModbusSlaveDeviceTest, AnOutsideMastersWritesBecomeTheOutputPointsValues)
{
  VirtualDevice* device = nullptr;
  ModbusSlaveDevice* slave = AttachedSlave(kServed, &device);
  ASSERT_NE(slave, nullptr);
  FakeDaemonPeer& peer = m_Peer;
  ASSERT_EQ(peer.Received().size(), 4u) << "the map pushed on ready";
  VirtualPoint* command = Point(device, "command");
  VirtualPoint* mode = Point(device, "mode");

  peer.Send(SlaveWrite(3, 22, {4}));
  EXPECT_EQ(ComValue_ToUInt32(&mode->value), 4u);
  EXPECT_EQ(command->changed, 0);
  EXPECT_EQ(mode->changed, 1) << "the new value goes on to the connections";

  // Two registers: the value comes once both have been written, then with either of them.
  peer.Send(SlaveWrite(3, 20, {0x4148}));
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&command->value), 0.0f);
  peer.Send(SlaveWrite(3, 21, {0x0000}));
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&command->value), 12.5f);
  peer.Send(SlaveWrite(3, 20, {0x4120}));
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&command->value), 10.0f);
  // Written as one block (an outside write-multiple), with the neighbour in it.
  peer.Send(SlaveWrite(3, 20, {0x42C8, 0x0000, 9}));
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&command->value), 100.0f);
  EXPECT_EQ(ComValue_ToUInt32(&mode->value), 9u);

  // What lands on an input point's registers, on another table or on no point at all is dropped.
  peer.Send(SlaveWrite(3, 10, {99}));
  peer.Send(SlaveWrite(4, 22, {1}));
  peer.Send(SlaveWrite(3, 40, {1}));
  peer.Send(Frame{MODBUSDAEMON_MSG_SLAVE_WRITE, Cat({3}, U16({22, 2, 5}))}); // shorter than it says
  EXPECT_EQ(ComValue_ToUInt32(&Point(device, "level")->value), 7u);
  EXPECT_EQ(ComValue_ToUInt32(&mode->value), 9u);
  EXPECT_EQ(ModbusSlaveDevice_Work(slave), 1);
  EXPECT_TRUE(peer.Received().empty()) << "a dropped write leaves the input point unchanged";
}

TEST_F(ModbusSlaveDeviceTest, TheConnectedFlagFollowsTheDaemonsStatus)
{
  VirtualDevice* device = nullptr;
  ModbusSlaveDevice* slave = AttachedSlave(kServed, &device);
  ASSERT_NE(slave, nullptr);
  FakeDaemonPeer& peer = m_Peer;
  struct
  {
    Frame message;
    uint8_t connected;
  } cases[] = {
    {Status(0, 1), 1}, {Status(3, 0), 1},                            // a status that is not the slave daemon's own
    {Status(0, 0), 0}, {Status(0, 1), 1}, {Values(1, 3, 0, {1}), 1}, // a type a slave daemon does not send
  };
  for (const auto& c : cases)
  {
    peer.Send(c.message);
    EXPECT_EQ(slave->connected, c.connected) << Show({c.message});
  }
  peer.HangUp();
  EXPECT_EQ(slave->connected, 0);
}

TEST_F(ModbusSlaveDeviceTest, SettingsReachTheDaemonAndBadOnesAreRefused)
{
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1), R"J({"type":"slave","port":"/dev/ttyMB2"})J", &device), 0);
  const ModbusDaemon* daemon = &Record(device)->daemon;
  EXPECT_EQ(daemon->kind, MODBUSDAEMON_KIND_SLAVE_RTU);
  EXPECT_EQ(daemon->baud, 9600);
  EXPECT_EQ(daemon->parity, 'N');
  EXPECT_EQ(daemon->dataBits, 8);
  EXPECT_EQ(daemon->stopBits, 1);
  EXPECT_EQ(daemon->coilCount, 0);
  EXPECT_EQ(daemon->discreteInputCount, 0);
  EXPECT_EQ(daemon->holdingRegisterCount, 100);
  EXPECT_EQ(daemon->inputRegisterCount, 0);
  EXPECT_STREQ(daemon->daemonPath, "/nonexistent/ModbusDaemon");

  ASSERT_EQ(Create(Id(2),
                   R"J({"type":"slave","tcp_bind":"0.0.0.0","port":"/dev/ttyMB3","parity":"Even",
    "nb_bits":1,"nb_input_bits":2,"nb_registers":3,"nb_input_registers":4})J",
                   &device),
            0);
  daemon = &Record(device)->daemon;
  EXPECT_EQ(daemon->kind, MODBUSDAEMON_KIND_SLAVE_TCP) << "tcp_bind wins over port";
  EXPECT_EQ(daemon->port, 502);
  EXPECT_EQ(daemon->coilCount, 1);
  EXPECT_EQ(daemon->discreteInputCount, 2);
  EXPECT_EQ(daemon->holdingRegisterCount, 3);
  EXPECT_EQ(daemon->inputRegisterCount, 4);

  // Each slave device has a daemon of its own, outside the master registry.
  EXPECT_EQ(g_ModbusMasterRegistry->count, 0u);

  VirtualDevice scratch{};
  const char* refused[] = {
    R"J({"type":"slave"})J",
    R"J({"type":"slave","tcp_bind":"0.0.0.0","nb_registers":-1})J",
    R"J({"type":"slave","tcp_bind":"0.0.0.0","nb_input_registers":70000})J",
    R"J({"type":"slave","tcp_bind":"../x"})J",
  };
  for (const char* data : refused)
  {
    json_t* json = pointstacks::Parse(data);
    EXPECT_EQ(MBS_Create(nullptr, nullptr, json, &scratch), -2) << data;
    json_decref(json);
  }
  EXPECT_EQ(MBS_GetRecord(&scratch, MBS_Kind_None), nullptr);

  // Without the registry (the service not started) no slave device is made.
  ModbusMasterRegistry_DisposeGlobal();
  json_t* json = pointstacks::Parse(R"J({"type":"slave","port":"/dev/ttyMB4"})J");
  EXPECT_EQ(MBS_Create(nullptr, nullptr, json, &scratch), -2);
  json_decref(json);
}

TEST_F(ModbusSlaveDeviceTest, DestroyStopsTheDaemonAndTheRecordFollowsTheDeviceKind)
{
  VirtualDevice* device = nullptr;
  ModbusSlaveDevice* slave = AttachedSlave(kServed, &device);
  ASSERT_NE(slave, nullptr);
  pid_t child = slave->daemon.childPid;
  ASSERT_GT(child, 0);
  // The master kind's teardown leaves a slave's record alone; the model's destroy finds the kind.
  EXPECT_EQ(ModbusMasterDevice_Destroy(nullptr, Id(1).c_str()), 0);
  EXPECT_EQ(MBS_GetKind(device), MBS_Kind_Slave);
  EXPECT_EQ(MBS_Destroy(nullptr, Id(1).c_str()), 0);
  EXPECT_EQ(MBS_GetKind(device), MBS_Kind_None);
  EXPECT_EQ(kill(child, 0), -1) << "the daemon's child is stopped and reaped";
  EXPECT_EQ(VirtualDevice_GetPoint(device, "temp", nullptr), 0) << "the points stay with the device";
}

} // namespace
