// The real program with the stand-in board on a pseudo-terminal and the stand-in cloud, all as child
// processes: the hardware service opens the board's port, the board link comes online and takes
// the board's settings, the "IO" device of the point model is made and saved, the cloud's "Discover"
// on the hardware channel is answered, and the controller quits cleanly with the board attached (the sanitizer build reports what the service leaves).
// Restarted with the board attached, the program keeps one point per board peripheral, and values
// still flow both ways.
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#ifndef VORO_BOARD_STANDIN_PATH
#define VORO_BOARD_STANDIN_PATH "board-standin"
#endif

namespace
{

class ControllerBoardTest : public StandinControllerTest
{
protected:
  void TearDown() override
  {
    m_Board.Stop("quit\n", 5000);
    StandinControllerTest::TearDown();
  }

  void StartBoardAndController(const std::vector<std::string>& boardOptions = {})
  {
    std::string port = PathOf("controller/ttyBOARD");
    std::vector<std::string> board = {VORO_BOARD_STANDIN_PATH, "--pty-link", port};
    board.insert(board.end(), boardOptions.begin(), boardOptions.end());
    ASSERT_TRUE(m_Board.Start(board, m_Dir, PathOf("board.out"), {}));
    ASSERT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(port); }, 10000))
      << Standin_ReadAll(PathOf("board.out"));
    // A network of its own, so the controller reports one and the stand-in can address it.
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
    StartController();
  }

  void StartController()
  {
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                   StandinEnvironment({"VORO_BOARD_PORT=" + PathOf("controller/ttyBOARD")})));
  }

  // The names of the IO device's points as the point session lists them (empty when it cannot).
  std::multiset<std::string> PointNames(const std::string& tag, const std::string& device)
  {
    std::multiset<std::string> names;
    Held listed(Points(tag, "point", "{\"cmd\":\"list\",\"id\":\"" + device + "\"}"));
    if (listed.json == nullptr || !HasCode(listed, 0))
      return names;
    size_t i;
    json_t* point;
    json_array_foreach(json_object_get(Data(listed), "points"), i, point)
      names.insert(Text(point, "name"));
    return names;
  }

  static constexpr const char* s_Network = "7e700000-3333-4444-8555-666677778888";
  ChildProcess m_Board;
};

} // namespace

TEST_F(ControllerBoardTest, TheBoardComesOnlineItsDeviceIsMadeDiscoverIsAnsweredAndTheControllerQuitsCleanly)
{
  std::string port = PathOf("controller/ttyBOARD");
  ASSERT_TRUE(m_Board.Start({VORO_BOARD_STANDIN_PATH, "--pty-link", port, "--peripherals", "2"}, m_Dir,
                            PathOf("board.out"), {}));
  ASSERT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(port); }, 10000)) << Standin_ReadAll(PathOf("board.out"));

  // A network of its own, so the controller reports one and the stand-in can address it.
  WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network + ")\"}");
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"VORO_BOARD_PORT=" + port})));
  // The link writes the board's settings record once the "Device" exchange is done, and the IO
  // device of the point model is saved in "virtual".
  EXPECT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(PathOf("controller/hardware.dat")); }, 20000));
  EXPECT_TRUE(Standin_WaitFor([&] { return !IODevice().empty(); }, 30000)) << ControllerLog();

  // The link's view of the board: its INF line reaches the log file within seconds, and the
  // program's output once it has flushed it at its end.
  std::string online = "Hardware: peer ONLINE";
  Standin_WaitFor([&] { return Standin_ReadAll(PathOf("controller/V_cur.log")).find(online) != std::string::npos; },
                  10000);

  // "Discover" on the hardware channel (byte-coded: version 1) is answered with version 1 and the
  // controller's own id, from the session the hardware master spawned under the core session.
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();
  Held discover(Encrypted("d1", "function=STRING(Hardware) channel=UI8(1) method=Discover raw=01"));
  ASSERT_NE(discover.json, nullptr) << ControllerLog();
  std::string body = Text(discover, "body");
  std::vector<json_t*> controllers = Events("controller");
  ASSERT_FALSE(controllers.empty());
  std::string id = Text(controllers.back(), "id");
  Free(controllers);
  std::string idHex; // "UUID(...)" as its 16 bytes in hex
  for (char c : id.substr(id.find('(') + 1))
    if (isxdigit((unsigned char)c))
      idHex += (char)tolower((unsigned char)c);
  EXPECT_EQ(body.substr(0, 2), "01") << json_dumps(discover, 0);
  EXPECT_EQ(body.substr(2, 32), idHex) << json_dumps(discover, 0);

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
  EXPECT_NE(ControllerLog().find(online), std::string::npos) << ControllerLog();
}

// The stand-in board's input "DI1" and output "DO1" as points of the IO device, seen and driven by
// the cloud through the point session; the IO model's own methods answer there too.
TEST_F(ControllerBoardTest, TheBoardsPointsAndTheIOModelServeTheCloud)
{
  StartBoardAndController();
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();
  ASSERT_TRUE(Standin_WaitFor([&] { return !IODevice().empty(); }, 30000)) << ControllerLog();
  std::string io = IODevice();

  // An input the board reports reaches its point, converted to the point's type.
  int n = 0;
  std::string seen;
  ASSERT_TRUE(Standin_WaitFor([&] {
    m_Board.Send("value 0 on\n");
    return (seen = ValueOf("i" + std::to_string(n++), io + ".DI1")) == "BOOL(True)";
  }, 30000, 500)) << seen << "\n" << Standin_ReadAll(PathOf("board.out"));

  // The cloud writes the output; no block owns it, so it follows its point to the board.
  Held write(Points("w1", "point", "{\"cmd\":\"write\",\"id\":\"" + io + ".DO1\",\"value\":\"BOOL(true)\"}"));
  ASSERT_NE(write.json, nullptr);
  EXPECT_TRUE(HasCode(write, 0)) << json_dumps(write, 0);
  EXPECT_TRUE(Standin_WaitFor([&] {
    return Standin_ReadAll(PathOf("board.out")).find("got 1 BOOL(True)") != std::string::npos;
  }, 15000)) << Standin_ReadAll(PathOf("board.out"));

  // The IO model's methods: the firmware status of a board in its firmware, and a sensor curve
  // installed, listed with the device and deleted.
  Held status(Points("f1", "firmwareStatus", "{\"id\":\"" + io + "\"}"));
  ASSERT_NE(status.json, nullptr);
  ASSERT_TRUE(HasCode(status, 0)) << json_dumps(status, 0);
  EXPECT_EQ(Text(Data(status), "stateStr"), "Idle") << json_dumps(status, 0);
  EXPECT_EQ(Int(Data(status), "error"), 0);

  Held install(Points("s1", "installSensor",
                      "{\"id\":\"" + io + "\",\"name\":\"NTC10\",\"curve\":{\"start\":0,\"step\":10,\"values\":[300,100]}}"));
  ASSERT_NE(install.json, nullptr);
  EXPECT_TRUE(HasCode(install, 0)) << json_dumps(install, 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("controller/sensors/NTC10.json")));
  Held described(Points("g1", "get", "{\"id\":\"" + io + "\"}"));
  ASSERT_NE(described.json, nullptr);
  char* text = json_dumps(described, 0);
  EXPECT_NE(std::string(text).find("NTC10"), std::string::npos) << text;
  free(text);
  Held removed(Points("s2", "deleteSensor", "{\"id\":\"" + io + "\",\"name\":\"NTC10\"}"));
  ASSERT_NE(removed.json, nullptr);
  EXPECT_TRUE(HasCode(removed, 0)) << json_dumps(removed, 0);
  EXPECT_FALSE(std::filesystem::exists(PathOf("controller/sensors/NTC10.json")));

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}

// Three runs of the program over the same working directory and the same board (the board's four
// peripherals, with the analog pair): after each start the IO device lists each board point once,
// an input the board sends is what the cloud reads from its point, and a write of the output
// point reaches the board. Each run uses other values than the one before, so a point restored
// from the device file cannot pass for one that follows the board.
TEST_F(ControllerBoardTest, EveryRestartKeepsOnePointPerBoardPeripheralAndValuesFlowBothWays)
{
  const std::multiset<std::string> expected = {"AI1", "AO1", "DI1", "DO1"};
  for (int run = 0; run < 3; run++)
  {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    if (run == 0)
      StartBoardAndController({"--analog"});
    else
      StartController();
    ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, run + 1)) << ControllerLog();
    ASSERT_TRUE(Standin_WaitFor([&] { return !IODevice().empty(); }, 30000)) << ControllerLog();
    std::string io = IODevice();
    std::string tag = "r" + std::to_string(run) + "-";

    // The first run has the points once the board has told the link its peripherals; a restart
    // has them from the start.
    int n = 0;
    std::multiset<std::string> names;
    Standin_WaitFor([&] { return (names = PointNames(tag + "l" + std::to_string(n++), io)).size() >= expected.size(); },
                    30000, 500);
    EXPECT_EQ(names, expected) << LogLinesWith({"Created virtual point"});

    bool on = run % 2 == 0;
    std::string input = on ? "BOOL(True)" : "BOOL(False)";
    std::string analog = std::to_string(21 + run) + ".5";
    std::string seen;
    EXPECT_TRUE(Standin_WaitFor([&] {
      m_Board.Send(std::string("value 0 ") + (on ? "on" : "off") + "\n");
      return (seen = ValueOf(tag + "i" + std::to_string(n++), io + ".DI1")) == input;
    }, 30000, 500)) << seen << "\n" << Standin_ReadAll(PathOf("board.out"));
    EXPECT_TRUE(Standin_WaitFor([&] {
      m_Board.Send("value 2 " + analog + "\n");
      return (seen = ValueOf(tag + "a" + std::to_string(n++), io + ".AI1")) == "FLOAT(" + analog + "0)";
    }, 30000, 500)) << seen << "\n" << Standin_ReadAll(PathOf("board.out"));

    // Only what the board prints after the write counts: the link repeats the output's value.
    size_t from = Standin_ReadAll(PathOf("board.out")).size();
    Held write(Points(tag + "w", "point", "{\"cmd\":\"write\",\"id\":\"" + io + ".DO1\",\"value\":\"" + input + "\"}"));
    ASSERT_NE(write.json, nullptr);
    EXPECT_TRUE(HasCode(write, 0)) << json_dumps(write, 0);
    EXPECT_TRUE(Standin_WaitFor([&] {
      std::string out = Standin_ReadAll(PathOf("board.out"));
      return out.size() > from && out.find("got 1 " + input, from) != std::string::npos;
    }, 15000)) << Standin_ReadAll(PathOf("board.out")).substr(from);

    EXPECT_TRUE(m_Controller.Send("q"));
    ASSERT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
    m_Controller.Kill();
  }
}
