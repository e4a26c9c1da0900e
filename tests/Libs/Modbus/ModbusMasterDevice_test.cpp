// Master devices of the model "MBS" against a fake daemon on a socket pair: what they subscribe,
// how reported registers become point values, how new values of input points are written, how the
// bus is shared and the device goes offline, and how bad configurations are refused.
#include "FakeDaemonPeer.h"

#include "Libs/VirtualDevice/VirtualPoint.h"

#include <gtest/gtest.h>

using namespace modbustest;

namespace
{

class ModbusMasterDeviceTest : public ModbusDevicesTest
{
protected:
  ModbusMasterDevice* Record(VirtualDevice* device)
  {
    return (ModbusMasterDevice*)MBS_GetRecord(device, MBS_Kind_Master);
  }

  static ComValue Float(float f)
  {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, f, 1);
    return v;
  }
};

const char kPolled[] =
  R"J({"type":"master","tcp_host":"plc","tcp_port":1502,"slave_id":7,"points":[
  {"name":"temp","direction":1,"type":10,"combine":"float32_be","poll_interval":500,
   "registers":[{"address":100},{"address":101}]},
  {"name":"count","direction":1,"type":3,"combine":"uint32_be","registers":[{"address":200},{"address":202}]},
  {"name":"alarm","direction":1,"type":9,"registers":[{"function":1,"address":5}]},
  {"name":"setpoint","direction":0,"type":10,"scale":0.1,"modbus_address":10},
  {"direction":1,"modbus_address":300}
]})J";

TEST_F(ModbusMasterDeviceTest, SubscribesOutputPointsAsBlocksOrRegisterByRegister)
{
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1), kPolled, &device), 0);
  ModbusMasterDevice* master = Record(device);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->pointCount, 4u) << "the element without a name is skipped";
  EXPECT_STREQ(master->master->name, "plc:1502");

  FakeDaemonPeer peer;
  ASSERT_TRUE(peer.Attach(&master->master->daemon));
  std::vector<Frame> want = {Subscribe(7, 3, 100, 2, 500), Subscribe(7, 3, 200, 1, 1000), Subscribe(7, 3, 202, 1, 1000),
                             Subscribe(7, 1, 5, 1, 1000)};
  std::vector<Frame> got = peer.Received();
  EXPECT_EQ(got, want) << Show(got);

  // A new daemon knows nothing of the old one's subscriptions: they are sent again.
  peer.HangUp();
  EXPECT_FALSE(ModbusMaster_IsReady(master->master));
  FakeDaemonPeer again;
  ASSERT_TRUE(again.Attach(&master->master->daemon));
  got = again.Received();
  EXPECT_EQ(got, want) << Show(got);

  // Destroying the device undoes them and leaves the bus.
  ASSERT_EQ(MBS_Destroy(nullptr, Id(1).c_str()), 0);
  EXPECT_EQ(MBS_GetRecord(device, MBS_Kind_None), nullptr);
  got = again.Received();
  std::vector<Frame> undo = {Unsubscribe(7, 3, 100, 2), Unsubscribe(7, 3, 200, 1), Unsubscribe(7, 3, 202, 1),
                             Unsubscribe(7, 1, 5, 1)};
  EXPECT_EQ(got, undo) << Show(got);
  ModbusMaster* bus = ModbusMasterRegistry_Find(g_ModbusMasterRegistry, "plc:1502");
  ASSERT_NE(bus, nullptr) << "the bus outlives its last device";
  EXPECT_EQ(bus->slaveCount, 0u);
}

TEST_F(ModbusMasterDeviceTest, ReportedRegistersBecomePointValues)
{
  VirtualDevice* device = nullptr;
  ModbusMasterDevice* master = AttachedMaster(kPolled, &device);
  ASSERT_NE(master, nullptr);
  FakeDaemonPeer& peer = m_Peer;
  EXPECT_EQ(master->online, 0);

  peer.Send(Values(7, 3, 100, {0x4148, 0x0000}));
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&Point(device, "temp")->value), 12.5f);
  EXPECT_EQ(master->online, 1);

  // A point of two registers waits for both; afterwards either one recombines it.
  peer.Send(Values(7, 3, 200, {0x0001}));
  EXPECT_EQ(ComValue_ToUInt32(&Point(device, "count")->value), 0u);
  peer.Send(Values(7, 3, 202, {0x0002}));
  EXPECT_EQ(ComValue_ToUInt32(&Point(device, "count")->value), 0x00010002u);
  peer.Send(Values(7, 3, 202, {0x0003}));
  EXPECT_EQ(ComValue_ToUInt32(&Point(device, "count")->value), 0x00010003u);

  // One block reaches every register it covers; the function code must match the definition.
  peer.Send(Values(7, 1, 4, {0, 1, 0}));
  EXPECT_TRUE(ComValue_ToBool(&Point(device, "alarm")->value));
  peer.Send(Values(7, 3, 5, {0}));
  EXPECT_TRUE(ComValue_ToBool(&Point(device, "alarm")->value));

  // Another slave id, a register nobody maps, and a message shorter than it says change nothing.
  peer.Send(Values(9, 3, 100, {0x4000, 0x0000}));
  peer.Send(Values(7, 3, 999, {1}));
  peer.Send(Frame{MODBUSDAEMON_MSG_VALUE, Cat({7, 3}, U16({100, 2, 0x4000}))});
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&Point(device, "temp")->value), 12.5f);
}

TEST_F(ModbusMasterDeviceTest, PolledValuesArePublishedAlongConnections)
{
  VirtualDevice* device = nullptr;
  ModbusMasterDevice* master = AttachedMaster(kPolled, &device);
  ASSERT_NE(master, nullptr);
  const char kDisplay[] = "bbbbbbbb-0000-4000-8000-000000000002";
  VirtualDevice* display = Device(kDisplay, R"J([{"name":"shown","type":10}])J", "display");
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(VirtualDevice_ConnectPoint(device, "temp", (std::string(kDisplay) + ".shown").c_str()), 0);

  m_Peer.Send(Values(7, 3, 100, {0x41C8, 0x0000})); // 25.0
  VirtualDevice_Work(device, m_Now + 100);
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&Point(display, "shown")->received), 25.0f);
  EXPECT_EQ(Point(device, "temp")->cloudDirty, 1) << "and mirrored to the cloud";
}

TEST_F(ModbusMasterDeviceTest, RegistersArrivingTogetherNeverShowATornValue)
{
  VirtualDevice* device = nullptr;
  ModbusMasterDevice* master = AttachedMaster(kPolled, &device);
  ASSERT_NE(master, nullptr);
  FakeDaemonPeer& peer = m_Peer;
  peer.Send(Values(7, 3, 200, {0x0000}));
  peer.Send(Values(7, 3, 202, {0xFFFF}));
  VirtualPoint* count = Point(device, "count");
  count->changed = 0;
  // From 0x0000FFFF to 0x00010000 in one poll (both registers in one message each way round).
  peer.Send(Values(7, 3, 200, {0x0001}), false);
  peer.Send(Values(7, 3, 202, {0x0000}), false);
  ModbusDaemon_Work(&master->master->daemon);
  EXPECT_EQ(ComValue_ToUInt32(&count->value), 0x00010000u);
}

TEST_F(ModbusMasterDeviceTest, AnInputPointIsWrittenWhenItTakesANewValue)
{
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1),
                   R"J({"type":"master","port":"/dev/ttyMB0","slave_id":3,"points":[
    {"name":"setpoint","type":10,"scale":0.1,"modbus_address":10},
    {"name":"limit","type":3,"combine":"uint32_le","registers":[{"address":20},{"address":21}]},
    {"name":"relay","type":9,"modbus_function":1,"modbus_address":2}]})J",
                   &device),
            0);
  ModbusMasterDevice* master = Record(device);
  ASSERT_NE(master, nullptr);
  FakeDaemonPeer peer;
  ASSERT_TRUE(peer.Attach(&master->master->daemon));
  EXPECT_TRUE(peer.Received().empty()) << "input points subscribe to nothing";
  EXPECT_EQ(ModbusMasterDevice_Work(master), 1);
  EXPECT_TRUE(peer.Received().empty()) << "a new device writes nothing before a point takes a new value";

  // A value from the cloud or a connection, then the device's own pass (which clears the changed
  // flag on its way to the connections) before the Modbus service's pass.
  ComValue setpoint = Float(21.5f);
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "setpoint"), &setpoint), 0);
  ComValue limit;
  ComValue_Clear(&limit);
  ASSERT_GT(ComValue_Parse("UI32(196612)", &limit), 0);
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "limit"), &limit), 0);
  ComValue on;
  ComValue_Clear(&on);
  ASSERT_GT(ComValue_Parse("BOOL(true)", &on), 0);
  ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "relay"), &on), 0);
  VirtualDevice_Work(device, m_Now + 10000);

  EXPECT_EQ(ModbusMasterDevice_Work(master), 1);
  std::vector<Frame> got = peer.Received();
  std::vector<Frame> want = {Write(3, 6, 10, 215), Write(3, 6, 20, 0x0004), Write(3, 6, 21, 0x0003), Write(3, 5, 2, 1)};
  EXPECT_EQ(got, want) << Show(got);
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&Point(device, "setpoint")->value), 21.5f);
  EXPECT_EQ(ModbusMasterDevice_Work(master), 1);
  EXPECT_TRUE(peer.Received().empty()) << "a value is written once";
}

TEST_F(ModbusMasterDeviceTest, AWriteThatCannotBeSentWaitsForTheNextDaemon)
{
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1), R"J({"type":"master","port":"/dev/ttyMB0","points":[
    {"name":"setpoint","type":10,"modbus_address":10}]})J",
                   &device),
            0);
  ModbusMasterDevice* master = Record(device);
  signal(SIGPIPE, SIG_IGN);
  {
    FakeDaemonPeer gone;
    ASSERT_TRUE(gone.Attach(&master->master->daemon));
    // The daemon died without the controller having noticed yet: the send fails.
    ::shutdown(master->master->daemon.socket, SHUT_WR);
    ComValue v = Float(7.0f);
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "setpoint"), &v), 0);
    EXPECT_EQ(ModbusMasterDevice_Work(master), 0);
    EXPECT_FALSE(ModbusMaster_IsReady(master->master));
  }
  EXPECT_EQ(ModbusMasterDevice_Work(master), 1) << "no daemon: nothing to do yet";
  FakeDaemonPeer peer;
  ASSERT_TRUE(peer.Attach(&master->master->daemon));
  EXPECT_EQ(ModbusMasterDevice_Work(master), 1);
  std::vector<Frame> got = peer.Received();
  EXPECT_EQ(got, std::vector<Frame>{Write(1, 6, 10, 7)}) << Show(got);
}

TEST_F(ModbusMasterDeviceTest, TheDeviceGoesOfflineWhenTheSlaveStopsAnswering)
{
  VirtualDevice* device = nullptr;
  ModbusMasterDevice* master = AttachedMaster(kPolled, &device);
  ASSERT_NE(master, nullptr);
  FakeDaemonPeer& peer = m_Peer;
  peer.Send(Values(7, 3, 100, {0x4148, 0}));
  ASSERT_EQ(master->online, 1);

  struct
  {
    Frame message;
    uint8_t online;
  } cases[] = {
    {Error(7, 3, 100, 2), 1},                         // an exception from the slave: it answers
    {Error(7, 3, 100, ModbusDaemon_ErrorTimeout), 0}, // no answer in time
    {Values(7, 3, 101, {0}), 1},
    {Status(7, 0), 0},
    {Status(7, 1), 1},
    {Error(8, 3, 100, ModbusDaemon_ErrorTimeout), 1}, // another slave's
    {Status(8, 0), 1},
  };
  for (const auto& c : cases)
  {
    peer.Send(c.message);
    EXPECT_EQ(master->online, c.online) << Show({c.message});
  }
  // A lost daemon takes every slave on its bus offline.
  peer.HangUp();
  EXPECT_EQ(master->online, 0);
}

TEST_F(ModbusMasterDeviceTest, DevicesOnOnePortShareTheFirstOnesBus)
{
  VirtualDevice* a = nullptr;
  VirtualDevice* b = nullptr;
  VirtualDevice* c = nullptr;
  const char* point = R"J([{"name":"v","direction":1,"type":3,"modbus_address":1}])J";
  ASSERT_EQ(
    Create(Id(1),
           std::string(R"J({"type":"master","port":"/dev/ttyMB1","baud":19200,"slave_id":4,"points":)J") + point + "}",
           &a),
    0);
  ASSERT_EQ(
    Create(Id(2),
           std::string(R"J({"type":"master","port":"/dev/ttyMB1","baud":9600,"slave_id":4,"points":)J") + point + "}",
           &b),
    0);
  ASSERT_EQ(
    Create(Id(3), std::string(R"J({"type":"master","port":"/dev/ttyMB1","slave_id":5,"points":)J") + point + "}", &c),
    0);
  ModbusMaster* bus = Record(a)->master;
  EXPECT_EQ(Record(b)->master, bus);
  EXPECT_EQ(Record(c)->master, bus);
  EXPECT_EQ(bus->baud, 19200);
  EXPECT_EQ(bus->slaveCount, 3u);

  FakeDaemonPeer peer;
  ASSERT_TRUE(peer.Attach(&bus->daemon));
  std::vector<Frame> got = peer.Received();
  EXPECT_EQ(got,
            (std::vector<Frame>{Subscribe(4, 3, 1, 1, 1000), Subscribe(4, 3, 1, 1, 1000), Subscribe(5, 3, 1, 1, 1000)}))
    << Show(got);
  // A slave id two devices share reaches only the first of them.
  peer.Send(Values(4, 3, 1, {11}));
  peer.Send(Values(5, 3, 1, {22}));
  EXPECT_EQ(ComValue_ToUInt32(&Point(a, "v")->value), 11u);
  EXPECT_EQ(ComValue_ToUInt32(&Point(b, "v")->value), 0u);
  EXPECT_EQ(ComValue_ToUInt32(&Point(c, "v")->value), 22u);
  peer.Send(Error(4, 3, 1, ModbusDaemon_ErrorTimeout));
  EXPECT_EQ(Record(a)->online, 0);
  EXPECT_EQ(Record(b)->online, 0) << "never heard from";
  EXPECT_EQ(Record(c)->online, 1);
}

TEST_F(ModbusMasterDeviceTest, LimitsOfABusAndOfADevice)
{
  // 32 devices fit on one bus; the 33rd is refused.
  for (int i = 0; i < 32; i++)
    ASSERT_EQ(Create(Id(100 + i), R"J({"type":"master","tcp_host":"plc","slave_id":1})J"), 0) << i;
  EXPECT_EQ(Create(Id(132), R"J({"type":"master","tcp_host":"plc","slave_id":2})J"), -3);

  // 64 points are mapped; the 65th is left out.
  std::string points = "[";
  for (int i = 0; i < 65; i++)
    points += (i ? "," : "") + std::string("{\"name\":\"p") + std::to_string(i) + "\",\"direction\":1,\"type\":3}";
  points += "]";
  VirtualDevice* device = nullptr;
  ASSERT_EQ(Create(Id(1), R"J({"type":"master","tcp_host":"other","points":)J" + points + "}", &device), 0);
  EXPECT_EQ(Record(device)->pointCount, 64u);
  VirtualPoint* last = nullptr;
  EXPECT_EQ(VirtualDevice_GetPoint(device, "p64", &last), 1);
}

TEST_F(ModbusMasterDeviceTest, ConfigurationsTheModelRefuses)
{
  VirtualDevice device{};
  struct
  {
    const char* data;
    int32_t want;
  } cases[] = {
    {R"J({"tcp_host":"plc"})J", -1},                    // no type
    {R"J({"type":"gateway","tcp_host":"plc"})J", -2},   // unknown type
    {R"J({"type":"master"})J", -2},                     // neither port nor host
    {R"J({"type":"master","tcp_host":"a/../b"})J", -2}, // a host no socket path may be made of
  };
  for (const auto& c : cases)
  {
    json_t* data = pointstacks::Parse(c.data);
    EXPECT_EQ(MBS_Create(nullptr, nullptr, data, &device), c.want) << c.data;
    json_decref(data);
    EXPECT_EQ(MBS_GetRecord(&device, MBS_Kind_None), nullptr) << c.data;
  }

  // Eight buses at most, and none at all without the registry.
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(Create(Id(10 + i), R"J({"type":"master","tcp_host":"plc)J" + std::to_string(i) + "\"}"), 0) << i;
  EXPECT_EQ(Create(Id(18), R"J({"type":"master","tcp_host":"plc8"})J"), -3);
  EXPECT_EQ(MBS_Destroy(nullptr, "00000000-0000-4000-8000-00000000abcd"), -1);
}

// Making an MBS device starts a process and may open a serial port: the cloud needs the configure
// right for it, like for every other change through the point session.
TEST_F(ModbusMasterDeviceTest, CreatingThroughThePointSessionNeedsTheConfigureRight)
{
  std::string request = "{\"model\":\"MBS\",\"id\":\"" + Id(1) +
                        "\",\"name\":\"plc\",\"data\":{\"type\":\"master\","
                        "\"tcp_host\":\"plc\"}}";
  pointstacks::RightsText() = "00000000-0000-0000-0000-000000000000#LRWXD;";
  EXPECT_EQ(Ask("create", request)->Code(), -1);
  VirtualDevice* device = nullptr;
  EXPECT_EQ(VirtualManager_GetDeviceByID(Id(1).c_str(), &device), 1);
  EXPECT_EQ(g_ModbusMasterRegistry->count, 0u) << "no daemon was started";

  pointstacks::RightsText() = "00000000-0000-0000-0000-000000000000#LRWCD;";
  EXPECT_EQ(Ask("create", request)->Code(), 0);
  ASSERT_EQ(VirtualManager_GetDeviceByID(Id(1).c_str(), &device), 0);
  m_Devices.push_back(Id(1));
  EXPECT_NE(Record(device), nullptr);
  EXPECT_EQ(g_ModbusMasterRegistry->count, 1u);
}

} // namespace
