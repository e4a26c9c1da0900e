// The stand-in Modbus daemon between the controller's daemon supervisor and a real Modbus peer that
// the test plays with libmodbus: over TCP on 127.0.0.1 and over RTU on a pseudo-terminal pair.
#include <gtest/gtest.h>

#ifdef VORO_HAVE_LIBMODBUS

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/StateMachineWorker.h"
#include "tests/Libs/Modbus/ModbusDaemonRecorder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Message = ModbusDaemonMessage;
using Owner = ModbusDaemonRecorder;
constexpr auto OnMessage = ModbusDaemonRecorder::OnMessage;
constexpr auto OnReady = ModbusDaemonRecorder::OnReady;

// A Modbus peer in a thread of the test: the slave's register map behind a lock, served on a TCP
// listener or on one end of a pseudo-terminal. Mute makes it swallow requests without answering.
class ModbusPeer
{
public:
  // Stop leaves nothing behind for a second call to release, so a test may call it early and the
  // destructor repeats it harmlessly.
  ~ModbusPeer() { Stop(); }

  // 0 chooses a free port; the chosen one is returned.
  int ListenTCP()
  {
    // This context never binds or connects. It only supplies TCP framing, and Run hands it each
    // accepted descriptor, so port 0 here has no effect.
    m_Context = modbus_new_tcp("127.0.0.1", 0);
    // Room for 16 coils, no discrete inputs, 200 holding registers and 8 input registers;
    // SetRegister and Register therefore take addresses 0 to 199.
    m_Map = modbus_mapping_new(16, 0, 200, 8);
    m_Listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_Listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(m_Listener, 4) != 0)
      return -1;
    // Binding to port 0 let the kernel choose, so the real port has to be read back before it can
    // be returned.
    socklen_t size = sizeof address;
    getsockname(m_Listener, (struct sockaddr*)&address, &size);
    // The thread starts last because Run reads the listener, context and map without waiting for
    // them to be set.
    m_Thread = std::thread([this] { Run(); });
    return ntohs(address.sin_port);
  }

  // Serves slave id 1 on the pseudo-terminal's controlling end.
  void ServeRTU(int fd)
  {
    // The device path is never opened: the context is only there for RTU framing, and Run sets the
    // pseudo-terminal descriptor on it.
    m_Context = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    // With an id set, modbus_receive returns 0 for a frame meant for another slave, and Run then
    // sends no reply.
    modbus_set_slave(m_Context, 1);
    m_Map = modbus_mapping_new(16, 0, 200, 8);
    // The descriptor joins the client list while m_Listener stays -1. That combination marks RTU
    // mode, in which the caller keeps ownership of the descriptor.
    m_Clients.push_back(fd);
    m_Thread = std::thread([this] { Run(); });
  }

  void Stop()
  {
    // The flag is seen within one poll timeout of 20 ms when the line is idle. The join must come
    // before anything is closed or freed, since Run uses all of it.
    m_Stop = true;
    if (m_Thread.joinable())
      m_Thread.join();
    // Accepted TCP connections belong to this class and are closed here; the pseudo-terminal end
    // in RTU mode is closed by the fixture.
    for (int fd : m_Clients)
      if (m_Listener >= 0)
        close(fd);
    m_Clients.clear();
    if (m_Listener >= 0)
      close(m_Listener);
    m_Listener = -1;
    if (m_Context != nullptr)
      modbus_free(m_Context);
    m_Context = nullptr;
    if (m_Map != nullptr)
      modbus_mapping_free(m_Map);
    m_Map = nullptr;
  }

  // Call this between ListenTCP or ServeRTU and Stop, as the map exists only then. The address is
  // not checked against the map's size.
  void SetRegister(int address, uint16_t value)
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Map->tab_registers[address] = value;
  }

  uint16_t Register(int address)
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Map->tab_registers[address];
  }

  // A muted peer still reads each request, so the master sees an open connection with no answer
  // and runs into its timeout, not into a disconnect.
  std::atomic<bool> m_Mute{false};

private:
  // One thread serves every connection in turn. The poll list is rebuilt each round from
  // m_Clients, so accepted and dropped connections take effect on the next round.
  void Run()
  {
    while (!m_Stop)
    {
      std::vector<struct pollfd> fds;
      if (m_Listener >= 0)
        fds.push_back({m_Listener, POLLIN, 0});
      for (int fd : m_Clients)
        fds.push_back({fd, POLLIN, 0});
      // The short timeout lets the loop look at m_Stop even when no request comes.
      if (poll(fds.data(), fds.size(), 20) <= 0)
        continue;
      for (const struct pollfd& p : fds)
      {
        if (p.revents == 0)
          continue;
        if (p.fd == m_Listener)
        {
          int client = accept(m_Listener, nullptr, nullptr);
          if (client >= 0)
            m_Clients.push_back(client);
          continue;
        }
        // A TCP frame, at most 260 bytes, is the longer of the two kinds, so the buffer also holds
        // any RTU frame of up to 256.
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        // The single context is pointed at the descriptor that has data; the reply below then goes
        // out on the same one.
        modbus_set_socket(m_Context, p.fd);
        int length = modbus_receive(m_Context, query);
        // A failed receive on TCP usually means the master has closed, so the connection is
        // dropped. On the pseudo-terminal the descriptor stays listed and is tried again.
        if (length < 0 && m_Listener >= 0)
        {
          close(p.fd);
          m_Clients.erase(std::find(m_Clients.begin(), m_Clients.end(), p.fd));
          // Other descriptors that were ready are not lost: poll reports them again on the next
          // round.
          break;
        }
        if (length > 0 && !m_Mute)
        {
          // modbus_reply both reads the map and carries out writes on it, so the lock covers the
          // whole call.
          std::lock_guard<std::mutex> lock(m_Lock);
          modbus_reply(m_Context, query, length, m_Map);
        }
      }
    }
  }

  modbus_t* m_Context = nullptr;
  modbus_mapping_t* m_Map = nullptr;
  // Guards the contents of m_Map, which the test thread and Run share. The client list needs no
  // lock, as outside Run it is touched only before the thread starts or after it is joined.
  std::mutex m_Lock;
  int m_Listener = -1;
  std::vector<int> m_Clients;
  std::thread m_Thread;
  std::atomic<bool> m_Stop{false};
};

// Lets the kernel pick a port and gives it back at once. The socket never listened or connected,
// so the daemon can bind the same number straight away.
int FreePort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&address, sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, (struct sockaddr*)&address, &size);
  close(fd);
  return ntohs(address.sin_port);
}

class ModbusStandinTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    // Only the pointer is stored, so m_Dir must stay unchanged until TearDown puts the default
    // folder back.
    g_ModbusDaemon_SocketFolder = m_Dir.c_str();
    // The zeroed struct would hold 0, which is a real descriptor number. TearDown disposes the
    // daemon even if a test fails before initializing it, so both fields must say "none" from the
    // start.
    m_Daemon.socket = -1;
    m_Daemon.childPid = -1;
  }

  void TearDown() override
  {
    ModbusDaemon_Dispose(&m_Daemon);
    StateMachineWorker_Dispose();
    g_ModbusDaemon_SocketFolder = "/tmp";
    TempDirTest::TearDown();
  }

  // Runs the supervisor until the condition holds; it is driven directly, so no back-off applies.
  bool Pump(const std::function<bool()>& condition, int timeoutMS = 8000)
  {
    return Standin_WaitFor(
      [&] {
        // The supervisor works before each check, so the condition sees what this very round
        // brought in.
        ModbusDaemon_Work(&m_Daemon);
        return condition();
      },
      timeoutMS, 2);
  }

  // The last message of the type that satisfies the check, or null.
  const Message* Find(uint8_t type, const std::function<bool(const Message&)>& check)
  {
    // Searching from the back yields the newest match. The pointer refers into m_Owner.messages
    // and must not be used after the list is cleared.
    for (auto it = m_Owner.messages.rbegin(); it != m_Owner.messages.rend(); ++it)
      if (it->type == type && check(*it))
        return &*it;
    return nullptr;
  }

  // The payload holds slave id, function code, then address, count and values as big-endian pairs.
  // Only the first value is compared: for 1, 3, 0, 100, 0, 2, 0x12, 0x34, 0x56, 0x78 the address
  // is 100 and the value 0x1234, while asking for address 101 finds nothing.
  bool HasValue(uint8_t slaveId, uint16_t address, uint16_t value)
  {
    return Find(MODBUSDAEMON_MSG_VALUE, [&](const Message& m) {
             return m.payload.size() >= 8 && m.payload[0] == slaveId &&
                    ((m.payload[2] << 8) | m.payload[3]) == address && ((m.payload[6] << 8) | m.payload[7]) == value;
           }) != nullptr;
  }

  // In the slave tests id 0 stands for the connection of an outside master, with 1 for connected
  // and 0 for gone.
  bool HasStatus(uint8_t slaveId, uint8_t status)
  {
    return Find(MODBUSDAEMON_MSG_STATUS, [&](const Message& m) {
             return m.payload.size() == 2 && m.payload[0] == slaveId && m.payload[1] == status;
           }) != nullptr;
  }

  bool HasSlaveWrite(uint8_t functionCode, uint16_t address, uint16_t value)
  {
    return Find(MODBUSDAEMON_MSG_SLAVE_WRITE, [&](const Message& m) {
             return m.payload.size() == 7 && m.payload[0] == functionCode &&
                    ((m.payload[1] << 8) | m.payload[2]) == address && ((m.payload[5] << 8) | m.payload[6]) == value;
           }) != nullptr;
  }

  // A failed ASSERT in this helper ends the helper only; the calling test goes on.
  void WriteRegister(uint8_t slaveId, uint16_t address, uint16_t value)
  {
    ModbusDaemon_Write write = {};
    write.slaveId = slaveId;
    write.functionCode = 6;
    write.startAddress = address;
    write.count = 1;
    write.values[0] = value;
    ASSERT_EQ(ModbusDaemon_SendWrite(&m_Daemon, &write), 0);
  }

  // The function code picks the table as a read would: 3 for holding registers, 4 for input
  // registers.
  void SetRegister(uint8_t functionCode, uint16_t address, uint16_t value)
  {
    ModbusDaemon_SetRegister set = {};
    set.functionCode = functionCode;
    set.startAddress = address;
    set.count = 1;
    set.values[0] = value;
    ASSERT_EQ(ModbusDaemon_SendSetRegister(&m_Daemon, &set), 0);
  }

  ModbusDaemon m_Daemon = {};
  Owner m_Owner;
};

TEST_F(ModbusStandinTest, AsTCPMasterItPollsWritesAndReportsASlaveThatStopsAnswering)
{
  ModbusPeer peer;
  int port = peer.ListenTCP();
  ASSERT_GT(port, 0);
  peer.SetRegister(100, 0x1234);
  peer.SetRegister(101, 0x5678);
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "127.0.0.1", port, Emulation_ProgramPath(VORO_MODBUS_STANDIN_PATH).c_str(), OnMessage, OnReady,
                                       &m_Owner),
            0);
  ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&m_Daemon) == 1; }));

  ModbusDaemon_Subscription sub = {1, 3, 100, 2, 50};
  ASSERT_EQ(ModbusDaemon_SendSubscribe(&m_Daemon, &sub), 0);
  ASSERT_TRUE(Pump([&] { return HasValue(1, 100, 0x1234); }));
  const Message* value = Find(MODBUSDAEMON_MSG_VALUE, [](const Message&) { return true; });
  EXPECT_EQ(value->payload, (std::vector<uint8_t>{1, 3, 0, 100, 0, 2, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_TRUE(HasStatus(1, 1));

  // The peer's change travels back on the next poll; a write goes out to the peer.
  peer.SetRegister(100, 0x4321);
  ASSERT_TRUE(Pump([&] { return HasValue(1, 100, 0x4321); }));
  WriteRegister(1, 105, 0xBEEF);
  ASSERT_TRUE(Pump([&] { return peer.Register(105) == 0xBEEF; }));

  // A slave that takes requests but never answers times out with the code the controller knows.
  peer.m_Mute = true;
  // Bytes 4 to 6 must be zero so that the last byte alone carries the error code, as in a
  // big-endian number below 256.
  ASSERT_TRUE(Pump([&] {
    return Find(MODBUSDAEMON_MSG_ERROR, [](const Message& m) {
             return m.payload.size() == 8 && m.payload[0] == 1 && m.payload[7] == ModbusDaemon_ErrorTimeout &&
                    m.payload[4] == 0 && m.payload[5] == 0 && m.payload[6] == 0;
           }) != nullptr;
  }));
  ASSERT_TRUE(Pump([&] { return HasStatus(1, 0); }));
  // The peer answers again before the unsubscribe, so the silence checked below cannot come from
  // muting.
  peer.m_Mute = false;

  // An unsubscribed range is polled no more.
  ASSERT_EQ(ModbusDaemon_SendUnsubscribe(&m_Daemon, &sub), 0);
  // A condition that never holds keeps the supervisor running for the full time. Polls already
  // under way can finish before the messages are cleared.
  Pump([] { return false; }, 300);
  m_Owner.messages.clear();
  peer.SetRegister(100, 0x7777);
  Pump([] { return false; }, 300);
  EXPECT_FALSE(HasValue(1, 100, 0x7777));
}

TEST_F(ModbusStandinTest, AsTCPSlaveItServesTheMapAndReportsOutsideWrites)
{
  int port = FreePort();
  // The map has 8 coils, no discrete inputs, 100 holding registers and 4 input registers, so
  // register 20 and coil 2 exist and register 150 does not.
  ASSERT_EQ(ModbusDaemon_InitializeSlaveTCP(&m_Daemon, "127.0.0.1", port, 8, 0, 100, 4, Emulation_ProgramPath(VORO_MODBUS_STANDIN_PATH).c_str(),
                                            OnMessage, OnReady, &m_Owner),
            0);
  ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&m_Daemon) == 1; }));
  SetRegister(3, 10, 777);
  SetRegister(4, 2, 0x8001);

  modbus_t* master = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(master, nullptr);
  ASSERT_TRUE(Standin_WaitFor([&] { return modbus_connect(master) == 0; }, 5000));
  ASSERT_TRUE(Pump([&] { return HasStatus(0, 1); }));
  uint16_t registers[2] = {};
  // This call blocks and nobody pumps the supervisor meanwhile, so the daemon has to answer from
  // its own copy of the map.
  ASSERT_EQ(modbus_read_registers(master, 10, 1, registers), 1);
  EXPECT_EQ(registers[0], 777);
  ASSERT_EQ(modbus_read_input_registers(master, 2, 1, registers), 1);
  EXPECT_EQ(registers[0], 0x8001);

  // Each outside write reaches the controller under the table's function code.
  ASSERT_EQ(modbus_write_register(master, 20, 4242), 1);
  ASSERT_TRUE(Pump([&] { return HasSlaveWrite(3, 20, 4242); }));
  // The master sends function code 5 here and 6 for the register above, but the reports carry 1
  // and 3, the codes that read those tables.
  ASSERT_EQ(modbus_write_bit(master, 2, 1), 1);
  ASSERT_TRUE(Pump([&] { return HasSlaveWrite(1, 2, 1); }));
  // Outside the map: an exception for the master, nothing for the controller.
  m_Owner.messages.clear();
  EXPECT_EQ(modbus_write_register(master, 150, 1), -1);

  modbus_close(master);
  modbus_free(master);
  // Waiting for the disconnect report gives a report of the refused write time to show up before
  // the next line checks that there is none.
  ASSERT_TRUE(Pump([&] { return HasStatus(0, 0); }));
  EXPECT_EQ(Find(MODBUSDAEMON_MSG_SLAVE_WRITE, [](const Message&) { return true; }), nullptr);
}

// The controlling end of a pseudo-terminal stands for the serial line's far side.
class ModbusStandinRTUTest : public ModbusStandinTest
{
protected:
  void SetUp() override
  {
    ModbusStandinTest::SetUp();
    ASSERT_EQ(openpty(&m_Controlling, &m_Line, m_LinePath, nullptr, nullptr), 0);
    struct termios raw;
    // Raw mode turns off echo, line editing and character translation, any of which would alter
    // binary frames or send them back to their sender.
    tcgetattr(m_Line, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_Line, TCSANOW, &raw);
  }

  void TearDown() override
  {
    // The daemon is disposed while the line still exists; only then are both ends closed.
    ModbusStandinTest::TearDown();
    close(m_Line);
    close(m_Controlling);
  }

  int m_Controlling = -1;
  // Kept open for the whole test, so the controlling end does not see a hang-up while the daemon
  // has not opened the line.
  int m_Line = -1;
  char m_LinePath[64] = {};
};

TEST_F(ModbusStandinRTUTest, AsRTUMasterItPollsASlaveOnTheLine)
{
  ModbusPeer peer;
  peer.ServeRTU(m_Controlling);
  peer.SetRegister(7, 0x0A0B);
  ASSERT_EQ(ModbusDaemon_Initialize(&m_Daemon, m_LinePath, 9600, 'N', 8, 1, Emulation_ProgramPath(VORO_MODBUS_STANDIN_PATH).c_str(), OnMessage,
                                    OnReady, &m_Owner),
            0);
  ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&m_Daemon) == 1; }));
  ModbusDaemon_Subscription sub = {1, 3, 7, 1, 50};
  ASSERT_EQ(ModbusDaemon_SendSubscribe(&m_Daemon, &sub), 0);
  ASSERT_TRUE(Pump([&] { return HasValue(1, 7, 0x0A0B); }));
  WriteRegister(1, 8, 99);
  ASSERT_TRUE(Pump([&] { return peer.Register(8) == 99; }));
  // The peer's thread must be done with m_Controlling before TearDown closes it.
  peer.Stop();
}

TEST_F(ModbusStandinRTUTest, AsRTUSlaveItAnswersAMasterOnTheLine)
{
  ASSERT_EQ(ModbusDaemon_InitializeSlaveRTU(&m_Daemon, m_LinePath, 9600, 'N', 8, 1, 0, 0, 100, 0,
                                            Emulation_ProgramPath(VORO_MODBUS_STANDIN_PATH).c_str(), OnMessage, OnReady, &m_Owner),
            0);
  ASSERT_TRUE(Pump([&] { return ModbusDaemon_IsReady(&m_Daemon) == 1; }));
  SetRegister(3, 4, 31337);
  // SetRegister only sends the value, so the daemon gets a moment to take it over before the
  // master reads it.
  Pump([] { return false; }, 100);

  modbus_t* master = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  modbus_set_socket(master, m_Controlling);
  modbus_set_slave(master, 1);
  modbus_set_response_timeout(master, 1, 0);
  uint16_t value = 0;
  EXPECT_EQ(modbus_read_registers(master, 4, 1, &value), 1);
  EXPECT_EQ(value, 31337);

  // The write is reported while this thread pumps the supervisor.
  std::atomic<int> rc{-2};
  std::thread write([&] { rc = modbus_write_register(master, 9, 5); });
  ASSERT_TRUE(Pump([&] { return HasSlaveWrite(3, 9, 5); }, 3000));
  // The join makes rc final and ends the thread's use of master before it is freed.
  write.join();
  EXPECT_EQ(rc, 1);
  modbus_free(master);
}

} // namespace

#else

TEST(ModbusStandinTest, NeedsLibmodbus)
{
  GTEST_SKIP() << "libmodbus is not installed: the stand-in Modbus daemon was not built";
}

#endif
