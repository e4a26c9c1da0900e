// The Modbus service over the real point manager and service registry: its daemons are real child
// processes (a small script that records its command line and then sleeps), and the test itself
// listens on the daemon's socket, so the service's subscribe reaches it over a real UNIX socket.
// Disable and enable take the daemons down, reap them and bring every device back with a new one.
#include "Libs/Modbus/ModbusService.h"

#include "Libs/Modbus/MBS.h"
#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Services/Services.h"
#include "support/ChildProcess.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace pointstacks;

namespace
{

const char kMeter[] = "dddddddd-0000-4000-8000-000000000001";

class ModbusServiceTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    // Socket paths must stay short (63 characters): a folder of its own right under /tmp.
    char pattern[] = "/tmp/mbsvcXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_Sockets = pattern;
    m_SavedSocketFolder = g_ModbusDaemon_SocketFolder;
    g_ModbusDaemon_SocketFolder = m_Sockets.c_str();
    m_SavedOwner = g_ModbusService_DaemonOwnerUID;
    g_ModbusService_DaemonOwnerUID = (uint32_t)getuid();
    m_DaemonA = Script("daemon-a", "A");
    m_DaemonB = Script("daemon-b", "B");
    ASSERT_GE(Services_InitializeGlobal(), 0);
    ASSERT_EQ(ModbusService_Initialize(), 0);
    ASSERT_NE(g_ModbusService->service, nullptr);
  }

  void TearDown() override
  {
    for (int fd : m_Fds)
      close(fd);
    Services_DisposeGlobal();
    ModbusService_Dispose();
    g_ModbusDaemon_SocketFolder = m_SavedSocketFolder;
    g_ModbusService_DaemonOwnerUID = m_SavedOwner;
    std::filesystem::remove_all(m_Sockets);
    PointStacksTest::TearDown();
  }

  // A daemon program that records "<label> <pid> <arguments>" and then lives until it is stopped.
  std::string Script(const std::string& name, const std::string& label)
  {
    std::string path = PathOf(name);
    WriteFileText(name, "#!/bin/sh\necho \"" + label + " $$ $*\" >> '" + PathOf("started") + "'\nexec sleep 600\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  int32_t Configure(const std::string& path)
  {
    json_t* app = json_pack("{s:s}", "daemon_path", path.c_str());
    int32_t rc = Service_SetConfig(g_ModbusService->service, app);
    json_decref(app);
    return rc;
  }

  // Runs the main loop (10 ms of fake time a pass) until the condition holds, in real time at most
  // timeoutMS: the daemons are real processes.
  bool RunUntil(const std::function<bool()>& condition, int timeoutMS = 10000)
  {
    return Standin_WaitFor(
      [&] {
        Run(50);
        return condition();
      },
      timeoutMS, 1);
  }

  std::vector<std::string> Started() const
  {
    std::vector<std::string> lines;
    std::istringstream in(Standin_ReadAll(PathOf("started")));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  static pid_t PidOf(const std::string& line)
  {
    std::istringstream in(line);
    std::string label;
    pid_t pid = -1;
    in >> label >> pid;
    return pid;
  }

  // The daemon's side of its socket, as a daemon would offer it: listen, then accept the service.
  int Listen(const std::string& path)
  {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, (sockaddr*)&address, sizeof address), 0) << path << ": " << strerror(errno);
    EXPECT_EQ(listen(fd, 4), 0);
    m_Fds.push_back(fd);
    return fd;
  }

  int Accept(int listener)
  {
    int fd = -1;
    RunUntil([&] { return (fd = accept(listener, nullptr, nullptr)) >= 0; });
    if (fd >= 0)
      m_Fds.push_back(fd);
    return fd;
  }

  std::vector<uint8_t> Read(int fd, size_t count)
  {
    std::vector<uint8_t> bytes;
    RunUntil([&] {
      uint8_t buffer[256];
      pollfd ready{fd, POLLIN, 0};
      while (bytes.size() < count && poll(&ready, 1, 0) > 0)
      {
        ssize_t got = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (got <= 0)
          return true;
        bytes.insert(bytes.end(), buffer, buffer + got);
      }
      return bytes.size() >= count;
    });
    return bytes;
  }

  // A child the service started and has reaped: no longer a child of ours at all.
  static bool Reaped(pid_t pid)
  {
    int status;
    return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
  }

  VirtualDevice* Meter(int port)
  {
    json_t* document = Parse(std::string("{\"id\":\"") + kMeter + "\",\"name\":\"meter\",\"model\":\"MBS\"," +
                             "\"data\":{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" +
                             std::to_string(port) + ",\"slave_id\":3,\"points\":[{\"name\":\"power\",\"direction\":1," +
                             "\"type\":10,\"combine\":\"float32_be\",\"poll_interval\":500," +
                             "\"registers\":[{\"function\":4,\"address\":100},{\"function\":4,\"address\":101}]}]}}");
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice("MBS", document, &device), 0);
    json_decref(document);
    return device;
  }

  std::string m_Sockets;
  const char* m_SavedSocketFolder = nullptr;
  uint32_t m_SavedOwner = 0;
  std::string m_DaemonA, m_DaemonB;
  std::vector<int> m_Fds;
};

// The subscribe of the meter's one point: type 1, length 10, slave 3, fc 4, 100, 2 registers, 500 ms.
const std::vector<uint8_t> kSubscribe = {1, 0, 10, 3, 4, 0, 100, 0, 2, 0, 0, 0x01, 0xF4};

} // namespace

TEST_F(ModbusServiceTest, DisableAndEnableBringTheDevicesBackWithANewDaemon)
{
  ASSERT_EQ(Configure(m_DaemonA), 0);
  ASSERT_TRUE(RunUntil([] { return g_ModbusMasterRegistry != nullptr; }));
  ASSERT_NE(VirtualManager_GetModel("MBS"), nullptr);
  VirtualDevice* meter = Meter(1502);
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(MBS_GetKind(meter), MBS_Kind_Master);
  ASSERT_EQ(g_ModbusMasterRegistry->count, 1u);

  const std::string socketPath = m_Sockets + "/modbus_master_127.0.0.1_1502.sock";
  ASSERT_TRUE(RunUntil([&] { return Started().size() == 1; }));
  std::string first = Started()[0];
  EXPECT_EQ(first.substr(first.find(' ', 2)), " --master --tcp 127.0.0.1 1502 " + socketPath);
  EXPECT_EQ(first[0], 'A');
  int listener = Listen(socketPath);
  int connection = Accept(listener);
  ASSERT_GE(connection, 0);
  EXPECT_EQ(Read(connection, kSubscribe.size()), kSubscribe);

  // A new program is taken, but only for daemons started after the next start.
  ASSERT_EQ(Configure(m_DaemonB), 0);
  EXPECT_STREQ(g_ModbusMasterRegistry->daemonPath, m_DaemonA.c_str());

  // A value the device holds but has not saved yet.
  VirtualPoint* power = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(meter, "power", &power), 0);
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, 7.5f, 1);
  ASSERT_EQ(VirtualPoint_SetValue(power, &value), 0);

  ASSERT_EQ(Service_Disable(g_ModbusService->service), 0);
  ASSERT_TRUE(RunUntil([] { return g_ModbusMasterRegistry == nullptr; }));
  EXPECT_TRUE(Reaped(PidOf(first)));
  EXPECT_EQ(MBS_GetKind(meter), MBS_Kind_None);
  VirtualDevice* found = nullptr;
  EXPECT_EQ(VirtualManager_GetDeviceByID(kMeter, &found), 0);
  EXPECT_EQ(found, meter);
  // The device undid its subscription before its daemon went, and the service's end is closed.
  const std::vector<uint8_t> unsubscribe = {2, 0, 6, 3, 4, 0, 100, 0, 2};
  EXPECT_EQ(Read(connection, unsubscribe.size()), unsubscribe);
  uint8_t byte;
  EXPECT_EQ(recv(connection, &byte, 1, 0), 0);
  EXPECT_EQ(_ModbusService_Work(g_ModbusService, 0), 1);

  ASSERT_EQ(Service_Enable(g_ModbusService->service), 0);
  ASSERT_TRUE(RunUntil([] { return g_ModbusMasterRegistry != nullptr; }));
  EXPECT_EQ(MBS_GetKind(meter), MBS_Kind_Master);
  EXPECT_EQ(meter->points.count, 1u) << "the point made again replaces the old one";
  ASSERT_EQ(VirtualDevice_GetPoint(meter, "power", &power), 0);
  EXPECT_FLOAT_EQ(power->value.value.f32, 7.5f);
  ASSERT_TRUE(RunUntil([&] { return Started().size() == 2; }));
  std::string second = Started()[1];
  EXPECT_EQ(second[0], 'B');
  EXPECT_NE(PidOf(second), PidOf(first));
  // The daemon removed the old socket file before it started; offer a new one.
  close(listener);
  listener = Listen(socketPath);
  connection = Accept(listener);
  ASSERT_GE(connection, 0);
  EXPECT_EQ(Read(connection, kSubscribe.size()), kSubscribe);

  Services_DisposeGlobal();
  EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
  EXPECT_TRUE(Reaped(PidOf(second)));
}

TEST_F(ModbusServiceTest, WorkIsIdleWithoutModbusDevicesAndStartRegistersTheModelOnce)
{
  ASSERT_TRUE(RunUntil([] { return g_ModbusMasterRegistry != nullptr; }));
  EXPECT_EQ(_ModbusService_Work(g_ModbusService, 0), 1);
  ASSERT_EQ(Service_Disable(g_ModbusService->service), 0);
  ASSERT_TRUE(RunUntil([] { return g_ModbusMasterRegistry == nullptr; }));
  ASSERT_EQ(Service_Enable(g_ModbusService->service), 0);
  ASSERT_TRUE(RunUntil([] { return g_ModbusMasterRegistry != nullptr; }));
  size_t models = 0;
  for (LinkedListNode* node = g_VirtualManager->models.first; node != nullptr; node = node->next)
    if (strcmp(((VirtualModel*)node->value)->name, "MBS") == 0)
      models++;
  EXPECT_EQ(models, 1u);
}

TEST_F(ModbusServiceTest, RegistrySharesABusPerKeyAndHoldsEightAtMost)
{
  ASSERT_EQ(ModbusMasterRegistry_InitializeGlobal(m_DaemonA.c_str()), 0);
  EXPECT_EQ(ModbusMasterRegistry_InitializeGlobal(m_DaemonB.c_str()), 1);
  ModbusMasterRegistry* registry = g_ModbusMasterRegistry;
  EXPECT_STREQ(registry->daemonPath, m_DaemonA.c_str());

  ModbusMaster* serial = ModbusMasterRegistry_GetOrCreate(registry, "/dev/ttyS1", 9600, 'E', 8, 1);
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(ModbusMasterRegistry_GetOrCreate(registry, "/dev/ttyS1", 19200, 'N', 7, 2), serial);
  EXPECT_EQ(serial->baud, 9600);
  EXPECT_EQ(serial->parity, 'E');
  EXPECT_STREQ(serial->daemon.daemonPath, m_DaemonA.c_str());
  EXPECT_EQ(ModbusMasterRegistry_Find(registry, "/dev/ttyS1"), serial);
  EXPECT_EQ(ModbusMasterRegistry_Find(registry, "/dev/ttyS"), nullptr);

  ModbusMaster* tcp = ModbusMasterRegistry_GetOrCreateTCP(registry, "10.0.0.5", 502);
  ASSERT_NE(tcp, nullptr);
  EXPECT_STREQ(tcp->name, "10.0.0.5:502");
  EXPECT_EQ(ModbusMasterRegistry_GetOrCreateTCP(registry, "10.0.0.5", 502), tcp);
  EXPECT_EQ(ModbusMasterRegistry_Find(registry, "10.0.0.5:502"), tcp);
  for (int port = 1; port <= 6; port++)
    EXPECT_NE(ModbusMasterRegistry_GetOrCreateTCP(registry, "10.0.0.5", 502 + port), nullptr) << port;
  EXPECT_EQ(registry->count, 8u);
  EXPECT_EQ(ModbusMasterRegistry_GetOrCreateTCP(registry, "10.0.0.6", 502), nullptr);
  EXPECT_EQ(ModbusMasterRegistry_GetOrCreate(registry, "/dev/ttyS2", 9600, 'N', 8, 1), nullptr);
  // A full registry still finds the buses it has.
  EXPECT_EQ(ModbusMasterRegistry_GetOrCreate(registry, "/dev/ttyS1", 9600, 'N', 8, 1), serial);
  // A host the socket path cannot be built from safely gets no bus and takes no slot.
  ModbusMasterRegistry_DisposeGlobal();
  ASSERT_EQ(ModbusMasterRegistry_InitializeGlobal(m_DaemonA.c_str()), 0);
  EXPECT_EQ(ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "../etc", 502), nullptr);
  EXPECT_EQ(ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, std::string(70, 'h').c_str(), 502), nullptr);
  EXPECT_EQ(g_ModbusMasterRegistry->count, 0u);
  ModbusMasterRegistry_DisposeGlobal();
  EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
}

TEST_F(ModbusServiceTest, DaemonPathMustBeARootOwnedProgramNobodyElseMayChange)
{
  auto file = [&](const std::string& name, mode_t mode) {
    WriteFileText(name, "#!/bin/sh\n");
    EXPECT_EQ(chmod(PathOf(name).c_str(), mode), 0);
    return PathOf(name);
  };
  const std::string good = file("good", 0755);
  const std::string ownerOnly = file("owner-only", 0700);
  const std::string groupWritable = file("group-writable", 0775);
  const std::string othersWritable = file("others-writable", 0757);
  const std::string notExecutable = file("plain", 0644);
  ASSERT_EQ(symlink(good.c_str(), PathOf("link-good").c_str()), 0);
  ASSERT_EQ(symlink(othersWritable.c_str(), PathOf("link-bad").c_str()), 0);
  std::filesystem::create_directory(PathOf("folder"));
  chmod(PathOf("folder").c_str(), 0755);

  struct
  {
    std::string path;
    int32_t want;
  } cases[] = {
    {g_ModbusService_DefaultDaemonPath, 0},
    {good, 0},
    {ownerOnly, 0},
    {PathOf("link-good"), 0},
    {m_Dir + "/./good", 0},
    {"good", -2},
    {"/" + std::string(300, 'x'), -2},
    {PathOf("missing"), -3},
    {PathOf("folder"), -4},
    {notExecutable, -4},
    {groupWritable, -6},
    {othersWritable, -6},
    {PathOf("link-bad"), -6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ModbusService_CheckDaemonPath(c.path.c_str()), c.want) << c.path;
  EXPECT_EQ(ModbusService_CheckDaemonPath(nullptr), -1);
  g_ModbusService_DaemonOwnerUID = (uint32_t)getuid() + 1;
  EXPECT_EQ(ModbusService_CheckDaemonPath(good.c_str()), -5);
  EXPECT_EQ(ModbusService_CheckDaemonPath(g_ModbusService_DefaultDaemonPath), 0);
  g_ModbusService_DaemonOwnerUID = (uint32_t)getuid();

  // Through the service's settings: a refused path changes nothing, in memory or in the file.
  ASSERT_EQ(Configure(good), 0);
  EXPECT_STREQ(g_ModbusService->daemonPath, good.c_str());
  EXPECT_EQ(Configure(othersWritable), -3);
  EXPECT_STREQ(g_ModbusService->daemonPath, good.c_str());
  json_t* app = Service_GetConfig(g_ModbusService->service);
  EXPECT_STREQ(json_string_value(json_object_get(app, "daemon_path")), good.c_str());
  json_decref(app);
  EXPECT_EQ(Configure("/bin/../tmp/nothing-here"), -3);
  // No "daemon_path" at all is the default program.
  json_t* empty = json_object();
  EXPECT_EQ(Service_SetConfig(g_ModbusService->service, empty), 0);
  json_decref(empty);
  EXPECT_STREQ(g_ModbusService->daemonPath, g_ModbusService_DefaultDaemonPath);
}

TEST_F(ModbusServiceTest, AProgramMadeUnsafeInTheSettingsFileIsNotRunAtStart)
{
  // The settings file says a program anybody may replace: the start keeps the default program.
  ASSERT_EQ(chmod(m_DaemonA.c_str(), 0777), 0);
  std::string file = "apps/" + std::string(g_ModbusService_ID) + "/config.json";
  WriteFileText(file, "{\"version\":1,\"enabled\":true,\"app\":{\"daemon_path\":\"" + m_DaemonA + "\"}}");
  ASSERT_EQ(Service_LoadConfig(g_ModbusService->service), 0);
  ASSERT_TRUE(RunUntil([] { return g_ModbusMasterRegistry != nullptr; }));
  EXPECT_STREQ(g_ModbusMasterRegistry->daemonPath, g_ModbusService_DefaultDaemonPath);
  EXPECT_STREQ(g_ModbusService->daemonPath, g_ModbusService_DefaultDaemonPath);
}
