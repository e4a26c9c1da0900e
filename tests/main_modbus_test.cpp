// Modbus through the real program and the stand-in cloud, with the stand-in Modbus daemon as the
// controller's daemon program and a libmodbus TCP server of the test's own as the Modbus peer: the
// cloud creates an MBS master device through the point session, a register of the server reaches
// its point and the cloud reads it, the cloud writes a point that lands in the server's register,
// the device's daemon goes with the controller's clean quit, and after a restart the device polls
// again. Left out, with a message, where the stand-in (libmodbus) is not built.
#include "tests/Libs/Modbus/ModbusTcpServer.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#ifdef VORO_HAVE_LIBMODBUS

namespace
{

const char* const s_Network = "7e700000-3333-4444-8555-666677778888";
const char* const s_Device = "d0000000-1111-4222-8333-444455556666";

class ControllerModbusTest : public StandinControllerTest
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(m_Server.Start());
    m_Server.Set(10, 0x4148); // 12.5 as a big-endian float
    m_Server.Set(11, 0x0000);
    // The daemons' socket paths must fit 63 characters: a short folder of its own under /tmp.
    char folder[] = "/tmp/mbXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_Sockets = folder;
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
  }

  void TearDown() override
  {
    m_Server.Stop();
    if (!m_Sockets.empty())
      std::filesystem::remove_all(m_Sockets);
    StandinControllerTest::TearDown();
  }

  void StartController(const char* out)
  {
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf(out),
                                   StandinEnvironment({"VORO_MODBUS_DAEMON=" + Emulation_ProgramPath(VORO_MODBUS_STANDIN_PATH),
                                                       "VORO_MODBUS_SOCKETS=" + m_Sockets})));
  }

  json_t* Points(const std::string& tag, const std::string& method, const std::string& body)
  {
    return Encrypted(tag, "channel=STRING(VirtualDevice) method=" + method + " body=" + body);
  }

  std::string ValueOf(const std::string& tag, const char* point)
  {
    Held got(Points(tag, "point", std::string("{\"cmd\":\"get\",\"id\":\"") + s_Device + "." + point + "\"}"));
    if (got.json == nullptr || !HasCode(got, 0))
      return "";
    return Text(Data(got), "value");
  }

  // The daemon's socket in the controller's socket folder (the stand-in serves it while it runs).
  bool DaemonSocketExists()
  {
    struct stat status;
    std::string path = m_Sockets + "/modbus_master_127.0.0.1_" + std::to_string(m_Server.port) + ".sock";
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
  }

  ModbusTcpServer m_Server;
  std::string m_Sockets;
};

} // namespace

TEST_F(ControllerModbusTest, TheCloudMakesAModbusDeviceWhoseRegistersTravelBothWaysAndSurviveARestart)
{
  StartController("controller.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  // "create" once the model is there: the Modbus service registers "MBS" when it starts.
  std::string body = std::string("{\"model\":\"MBS\",\"id\":\"") + s_Device +
                     "\",\"name\":\"meter\",\"data\":{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" +
                     std::to_string(m_Server.port) +
                     ",\"slave_id\":1,\"points\":[{\"name\":\"temp\",\"direction\":1,\"type\":10,"
                     "\"combine\":\"float32_be\",\"poll_interval\":200,\"registers\":[{\"address\":10},{\"address\":11}]},"
                     "{\"name\":\"setpoint\",\"type\":3,\"modbus_address\":20}]}}";
  json_t* created = nullptr;
  int tries = 0;
  Standin_WaitFor([&] {
    json_decref(created);
    created = Points("c" + std::to_string(tries++), "create", body);
    return created == nullptr || !HasCode(created, -2);
  }, 30000, 500);
  Held create(created);
  ASSERT_NE(create.json, nullptr) << ControllerLog();
  ASSERT_TRUE(HasCode(create, 0)) << json_dumps(create, 0) << Standin_ReadAll(PathOf("controller/V_cur.log"));

  // The server's register reaches the point through the daemon, and a change follows.
  int n = 0;
  EXPECT_TRUE(Standin_WaitFor([&] { return ValueOf("g" + std::to_string(n++), "temp") == "FLOAT(12.50)"; }, 30000))
    << ControllerLog();
  EXPECT_TRUE(DaemonSocketExists());
  m_Server.Set(10, 0x4120); // 10.0
  EXPECT_TRUE(Standin_WaitFor([&] { return ValueOf("g" + std::to_string(n++), "temp") == "FLOAT(10.00)"; }, 30000));

  // The cloud writes the output point; the master writes it into the server's register.
  Held write(Points("w1", "point", std::string("{\"cmd\":\"write\",\"id\":\"") + s_Device +
                                     ".setpoint\",\"value\":\"UI32(4242)\"}"));
  ASSERT_NE(write.json, nullptr);
  EXPECT_TRUE(HasCode(write, 0)) << json_dumps(write, 0);
  EXPECT_TRUE(Standin_WaitFor([&] { return m_Server.Get(20) == 4242; }, 15000)) << "register 20=" << m_Server.Get(20);

  // A clean quit takes the daemon down with the device (the sanitizer build reports leaks).
  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
  EXPECT_TRUE(Standin_WaitFor([&] { return !DaemonSocketExists(); }, 5000)) << "the daemon is gone with the controller";

  // Restarted, the controller loads the device and its daemon polls the server again.
  m_Server.Set(10, 0x41A0); // 20.0
  StartController("controller2.out");
  ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, 2));
  EXPECT_TRUE(Standin_WaitFor([&] { return ValueOf("r" + std::to_string(n++), "temp") == "FLOAT(20.00)"; }, 30000))
    << Standin_ReadAll(PathOf("controller2.out"));
  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << Standin_ReadAll(PathOf("controller2.out"));
}

#else

TEST(ControllerModbusTest, LeftOut)
{
  GTEST_SKIP() << "the stand-in Modbus daemon needs libmodbus, which this build does not have";
}

#endif
