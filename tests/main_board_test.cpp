// The real program with the stand-in board on a pseudo-terminal and the stand-in cloud, all as child
// processes: the hardware service opens the board's port, the board link comes online and takes
// the board's settings, the "IO" device of the point model is made and saved, the cloud's "Discover"
// on the hardware channel is answered, and the controller quits cleanly with the board attached (the sanitizer build reports what the service leaves).
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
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

  // A file in "virtual" whose name ends in ".IO": the board's device of the point model.
  bool HasIODevice()
  {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf("controller/virtual"), ec))
      if (entry.path().extension() == ".IO")
        return true;
    return false;
  }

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
  WriteFileText("controller/config.json", "{\"version\": 1, \"network\": \"UUID(7e700000-3333-4444-8555-666677778888)\"}");
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"VORO_BOARD_PORT=" + port})));
  // The link writes the board's settings record once the "Device" exchange is done, and the IO
  // device of the point model is saved in "virtual".
  EXPECT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(PathOf("controller/hardware.dat")); }, 20000));
  EXPECT_TRUE(Standin_WaitFor([&] { return HasIODevice(); }, 30000)) << ControllerLog();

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
