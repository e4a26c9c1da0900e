// The program as it ships, with everything the gateway has around it: the stand-in cloud, the
// stand-in board and the stand-in front panel (both on pseudo-terminals), all as child processes.
// Under the cross build it is the statically linked, stripped program of scripts/gateway-build, run
// by the emulator; elsewhere the build's own program. It comes online with an encrypted session, the
// board link comes up with a value each way, the panel shows its picture and "q" ends it cleanly;
// started again in the same folder it reads back what it wrote the first time (its device key, the
// board's points with their settings, the series one of them logs into), on the gateway's byte order.
#include "Png.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef VORO_BOARD_STANDIN_PATH
#define VORO_BOARD_STANDIN_PATH "board-standin"
#endif
#ifndef VORO_COMPANION_STANDIN_PATH
#define VORO_COMPANION_STANDIN_PATH "companion-standin"
#endif
#ifdef VORO_GATEWAY_PROGRAM_PATH
#define VORO_PROGRAM_UNDER_TEST VORO_GATEWAY_PROGRAM_PATH
#else
#define VORO_PROGRAM_UNDER_TEST VORO_CONTROLLER_PATH
#endif

namespace
{

constexpr char kNetwork[] = "7e700000-3333-4444-8555-666677778888";

class ControllerGatewayTest : public StandinControllerTest
{
protected:
  void TearDown() override
  {
    m_Panel.Stop("quit\n", 5000);
    m_Board.Stop("quit\n", 5000);
    StandinControllerTest::TearDown();
  }

  void StartController(const std::string& out)
  {
    ASSERT_TRUE(m_Controller.Start({VORO_PROGRAM_UNDER_TEST}, PathOf("controller"), PathOf(out),
                                   StandinEnvironment({"VORO_BOARD_PORT=" + PathOf("controller/ttyBOARD"),
                                                       "VORO_PANEL_PORT=" + PathOf("controller/ttyPANEL")})));
  }

  void Quit(const std::string& out)
  {
    ASSERT_TRUE(m_Controller.Send("q"));
    EXPECT_EQ(m_Controller.Wait(30000), 0) << Standin_ReadAll(PathOf(out));
  }

  // The series Replay lists under a point's name (its id, "" when none). A request the controller
  // leaves unanswered (its Replay service not up yet after a start) is given up after 5 s, so the
  // caller's next try follows soon.
  std::string SeriesNamed(const std::string& tag, const std::string& name)
  {
    Held listed(Request(tag, "encrypt=1 channel=STRING(Replay) method=List body={}", 5000));
    if (listed.json == nullptr || !HasCode(listed, 0))
      return "";
    json_t* items = json_object_get(Data(listed), "items");
    for (size_t i = 0; i < json_array_size(items); i++)
      if (Text(json_array_get(items, i), "name") == name)
        return Text(json_array_get(items, i), "id");
    return "";
  }

  size_t FileSize(const std::string& name)
  {
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(PathOf(name), ec);
    return ec ? 0 : (size_t)size;
  }

  bool PanelDrawn()
  {
    int width = 0, height = 0;
    std::vector<uint8_t> grey;
    if (!Png_Read(PathOf("panel.png"), &width, &height, &grey) || width != 128 || height != 64)
      return false;
    for (uint8_t pixel : grey)
      if (pixel != 0)
        return true;
    return false;
  }

  ChildProcess m_Board;
  ChildProcess m_Panel;
};

} // namespace

TEST_F(ControllerGatewayTest, OnlineWithBoardAndPanelThenAgainWithWhatItWrote)
{
  std::string board = PathOf("controller/ttyBOARD"), panel = PathOf("controller/ttyPANEL");
  ASSERT_TRUE(m_Board.Start({VORO_BOARD_STANDIN_PATH, "--pty-link", board, "--analog"}, m_Dir, PathOf("board.out"), {}));
  ASSERT_TRUE(m_Panel.Start({VORO_COMPANION_STANDIN_PATH, "--pty-link", panel, "--png", PathOf("panel.png")}, m_Dir,
                            PathOf("panel.out"), {}));
  ASSERT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(board) && std::filesystem::exists(panel); }, 10000));
  WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + kNetwork + ")\"}");
  ASSERT_NO_FATAL_FAILURE(StartController("controller.out"));

  // Online: a device key made, its public key sent signed, the session encrypted and validated.
  ASSERT_TRUE(WaitForEvent("encrypted", 60000, [](json_t* r) { return True(r, "validated"); })) << ControllerLog();
  EXPECT_NE(ControllerLog().find("Generating new key pair for ID"), std::string::npos);

  // The board link comes up, and its device with the board's points is made.
  ASSERT_TRUE(Standin_WaitFor([&] { return !IODevice().empty(); }, 30000)) << ControllerLog();
  std::string io = IODevice();
  EXPECT_TRUE(Standin_WaitFor([&] {
    return Standin_ReadAll(PathOf("controller/V_cur.log")).find("Hardware: peer ONLINE") != std::string::npos;
  }, 20000));

  // A value from the board reaches its point (a number, whose bytes cross the link big-endian) ...
  int n = 0;
  std::string seen;
  ASSERT_TRUE(Standin_WaitFor([&] {
    m_Board.Send("value 2 21.5\n");
    seen = ValueOf("i" + std::to_string(n++), io + ".AI1");
    return seen.rfind("FLOAT(21.5", 0) == 0;
  }, 30000, 500)) << seen << "\n" << Standin_ReadAll(PathOf("board.out"));
  // ... and one from the cloud reaches the board.
  Held write(Points("w1", "point", "{\"cmd\":\"write\",\"id\":\"" + io + ".AO1\",\"value\":\"FLOAT(42.25)\"}"));
  ASSERT_NE(write.json, nullptr);
  EXPECT_TRUE(HasCode(write, 0)) << json_dumps(write, 0);
  EXPECT_TRUE(Standin_WaitFor([&] {
    return Standin_ReadAll(PathOf("board.out")).find("got 3 FLOAT(42.25") != std::string::npos;
  }, 20000)) << Standin_ReadAll(PathOf("board.out"));

  // The analog input logs into a series every second (a peripheral setting, saved with the board's
  // records).
  Held set(Points("s1", "set", "{\"id\":\"" + io + "\",\"data\":{\"peripherals\":[{\"index\":2,\"logInterval\":1000}]}}"));
  ASSERT_NE(set.json, nullptr);
  ASSERT_TRUE(HasCode(set, 0)) << json_dumps(set, 0);
  Held commit(Points("s2", "commit", "{\"id\":\"" + io + "\"}"));
  ASSERT_NE(commit.json, nullptr);
  ASSERT_TRUE(HasCode(commit, 0)) << json_dumps(commit, 0);
  std::string series;
  ASSERT_TRUE(Standin_WaitFor([&] { return !(series = SeriesNamed("l" + std::to_string(n++), "AI1")).empty(); },
                              30000, 500))
    << ControllerLog();
  std::string file = "controller/TS/" + series + ".ts";
  ASSERT_TRUE(Standin_WaitFor([&] { return FileSize(file) > 52; }, 20000)) << "slots follow the 52-byte header";

  // The panel has come up and drawn its home screen.
  EXPECT_TRUE(Standin_WaitFor([&] { return PanelDrawn(); }, 30000)) << Standin_ReadAll(PathOf("panel.out"));

  ASSERT_NO_FATAL_FAILURE(Quit("controller.out"));
  size_t logged = FileSize(file);
  auto validated = [](json_t* r) { return True(r, "validated"); };
  size_t sessions = CountOf("encrypted", validated);

  // Again in the same folder: the device key is read back, not made anew ...
  ASSERT_NO_FATAL_FAILURE(StartController("controller2.out"));
  std::string again = PathOf("controller2.out");
  ASSERT_TRUE(Standin_WaitFor([&] {
    return Standin_ReadAll(again).find("Successfully unlocked private key") != std::string::npos;
  }, 30000)) << Standin_ReadAll(again);
  EXPECT_EQ(Standin_ReadAll(again).find("Generating new key pair for ID"), std::string::npos);
  // Requests wait for the new session: one sent before it would wait for its answer in vain.
  ASSERT_TRUE(WaitForEvent("encrypted", 60000, validated, sessions + 1)) << Standin_ReadAll(again);
  // ... the board's device is the same, its input still logs into the same series, which goes on.
  EXPECT_EQ(IODevice(), io);
  EXPECT_TRUE(Standin_WaitFor([&] { return SeriesNamed("m" + std::to_string(n++), "AI1") == series; }, 30000, 500));
  EXPECT_TRUE(Standin_WaitFor([&] { return FileSize(file) > logged; }, 20000)) << "the series goes on being written";
  EXPECT_TRUE(Standin_WaitFor([&] {
    m_Board.Send("value 2 7.5\n");
    seen = ValueOf("j" + std::to_string(n++), io + ".AI1");
    return seen.rfind("FLOAT(7.5", 0) == 0;
  }, 30000, 500)) << seen << "\n" << LogLinesWith({"Hardware", "Peripheral"}) << Standin_ReadAll(PathOf("board.out"));
  ASSERT_NO_FATAL_FAILURE(Quit("controller2.out"));
}
