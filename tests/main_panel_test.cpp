// The front panel through the real program: the stand-in companion chip (program, on a
// pseudo-terminal) plays the panel and writes the OLED's display memory as a PNG after every change,
// the stand-in board keeps the hardware service up, and the stand-in cloud takes the controller
// online. The picture is compared with golden files in tests/golden: the home screen without pages,
// the PIN entry a long press opens, and its dial after three knob steps.
//
// VORO_UPDATE_GOLDEN=1 writes the golden files from what the panel shows instead of comparing (look
// at them before you keep them).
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

namespace
{

struct Picture
{
  int width = 0, height = 0;
  std::vector<uint8_t> grey;
  bool operator==(const Picture& other) const
  {
    return width == other.width && height == other.height && grey == other.grey;
  }
};

class ControllerPanelTest : public StandinControllerTest
{
protected:
  void TearDown() override
  {
    m_Panel.Stop("quit\n", 5000);
    m_Board.Stop("quit\n", 5000);
    StandinControllerTest::TearDown();
  }

  Picture Shown()
  {
    Picture picture;
    if (!Png_Read(PathOf("panel.png"), &picture.width, &picture.height, &picture.grey))
      return {};
    return picture;
  }

  // The picture once it has stayed the same for 600 ms (the panel redraws every 200 ms).
  Picture Settled(int timeoutMS = 20000)
  {
    Picture last = Shown(), now;
    int stable = 0;
    Standin_WaitFor([&] {
      now = Shown();
      stable = now == last && now.width > 0 ? stable + 1 : 0;
      last = now;
      return stable >= 6;
    }, timeoutMS, 100);
    return last;
  }

  static std::string Golden(const char* name) { return std::string(VORO_TESTS_SOURCE_DIR) + "/golden/" + name; }

  // The picture becomes the golden file of that name within the deadline (a half-drawn frame or a
  // slow pass only delays it); with VORO_UPDATE_GOLDEN=1 the settled picture becomes the golden file.
  void ExpectShows(const char* name, int timeoutMS = 20000)
  {
    const char* update = getenv("VORO_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1")
    {
      Picture shown = Settled();
      ASSERT_EQ(shown.width, 128) << "no picture from the panel";
      ASSERT_EQ(shown.height, 64);
      ASSERT_TRUE(Png_Write(Golden(name), shown.width, shown.height, shown.grey));
      return;
    }
    Picture golden;
    ASSERT_TRUE(Png_Read(Golden(name), &golden.width, &golden.height, &golden.grey)) << Golden(name);
    Picture shown;
    bool same = Standin_WaitFor([&] {
      shown = Shown();
      return shown == golden;
    }, timeoutMS, 50);
    ASSERT_EQ(shown.width, 128) << "no picture from the panel";
    ASSERT_EQ(shown.height, 64);
    std::string actual = PathOf(std::string("actual-") + name);
    Png_Write(actual, shown.width, shown.height, shown.grey);
    EXPECT_TRUE(same) << "the panel differs from " << Golden(name) << "; what it showed last: " << actual;
  }

  ChildProcess m_Board;
  ChildProcess m_Panel;
};

} // namespace

TEST_F(ControllerPanelTest, ThePanelShowsHomeAndAPinEntryTheKnobAndButtonDrive)
{
  std::string board = PathOf("controller/ttyBOARD"), panel = PathOf("controller/ttyPANEL");
  ASSERT_TRUE(m_Board.Start({VORO_BOARD_STANDIN_PATH, "--pty-link", board}, m_Dir, PathOf("board.out"), {}));
  ASSERT_TRUE(m_Panel.Start({VORO_COMPANION_STANDIN_PATH, "--pty-link", panel, "--png", PathOf("panel.png")}, m_Dir,
                            PathOf("panel.out"), {}));
  ASSERT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(board) && std::filesystem::exists(panel); }, 10000));
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"VORO_BOARD_PORT=" + board, "VORO_PANEL_PORT=" + panel})));

  // The driver brings the panel up once the chip has booted and answered; the home screen follows.
  ASSERT_TRUE(Standin_WaitFor([&] { return Shown().width == 128; }, 30000))
    << Standin_ReadAll(PathOf("panel.out")) << Standin_ReadAll(PathOf("controller/V_cur.log"));
  ExpectShows("main_panel_home.png");

  // A press held at home opens the PIN entry (at 600 ms, while it is held); after its release
  // three knob steps turn the dial to 03.
  m_Panel.Send("down\n");
  ExpectShows("main_panel_pin.png");
  m_Panel.Send("up\n");
  m_Panel.Send("right 3\n");
  ExpectShows("main_panel_pin_03.png");

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}
