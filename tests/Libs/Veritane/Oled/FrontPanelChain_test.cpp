// The front panel end to end: pages registered with the front-panel service are drawn by the page
// view into the frame buffer, sent by the SH1106 driver through the I2C bridge over a pseudo-terminal
// to the stand-in companion chip, whose display memory is compared pixel for pixel with the golden
// pictures in golden/ next to this file; the chip's knob and button reports then move the focus,
// follow links, step back and open the PIN entry, and each screen is compared again.
//
// The golden pictures are written by this test only when VORO_UPDATE_GOLDEN=1 is set; look at every
// picture it wrote before you keep it. Otherwise a missing or differing picture fails the test, and
// this run's picture is kept beside the test's temporary directory for a person to look at.
#include "Libs/Hardware/HardwareMaster.h"

#include "Libs/Services/Services.h"
#include "Libs/Veritane/Oled/OledService.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Png.h"
#include "tests/Libs/Hardware/PanelBringUp.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace pointstacks;

namespace
{
constexpr const char* kDevice = "6a1f0c3e-2b4d-4e8f-9a7c-5d3e2f1a0b9c";
// 16 x 16 XBM pictures: a house and an "i" in a circle.
constexpr const char* kHouseIcon = R"J({"w":16,"h":16,"xbm":"gAHAA2AGMAwYGAwwBmD//wJAAkDiQSJZIlkiQSJB/n8="})J";
constexpr const char* kInfoIcon = R"J({"w":16,"h":16,"xbm":"8A8cOIZhg8EBgMGBgYGBgYGBgYHBgwPABmAcOPAPAAA="})J";

// Knob and button reports of the companion chip.
constexpr uint8_t kRight = 0x0E;
constexpr uint8_t kLeft = 0x0A;
constexpr uint8_t kDown = 0x0C;
constexpr uint8_t kUp = 0x0D;

std::filesystem::path GoldenDir()
{
  return std::filesystem::path(VORO_TESTS_SOURCE_DIR) / "Libs/Veritane/Oled/golden";
}

bool UpdatingGolden()
{
  const char* update = getenv("VORO_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}
} // namespace

class FrontPanelChain : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_TRUE(m_Chip.Ok());
    m_Chip.AddOled(HardwareMaster_OledAddress);
    m_Path = m_Chip.SlavePath();
    g_HardwareMaster_PanelSerialPath = m_Path.c_str();

    std::string device = kDevice;
    ASSERT_NE(Device(kDevice, R"J([
        {"name":"energy","type":11,"direction":1,"value":"DOUBLE(21.46)","unit":"kWh"},
        {"name":"pump","type":9,"direction":1,"value":"BOOL(True)"}])J"),
              nullptr);
    Register("A", std::string(R"J({"id":"info","name":"Info","pinnedToHome":true,"icon":)J") + kInfoIcon +
                      R"J(,"elements":[{"type":"Text","x":0,"y":0,"text":"Controller"}]})J");
    Register("A", std::string(R"J({"id":"heating","name":"Heating","pinnedToHome":true,"icon":)J") + kHouseIcon +
                      R"J(,"elements":[
        {"type":"Text","x":0,"y":0,"text":"Boiler room"},
        {"type":"Rectangle","x":0,"y":12,"width":84,"height":24},
        {"type":"Text","x":4,"y":14,"text":"Energy"},
        {"type":"Value","x":4,"y":25,"decimals":1,"showUnit":true,"point":")J" +
                      device + R"J(.energy"},
        {"type":"Led","x":104,"y":22,"radius":5,"point":")J" + device + R"J(.pump"},
        {"type":"Text","x":92,"y":30,"text":"Pump"},
        {"type":"Text","x":4,"y":46,"text":"Details >","link":"details"},
        {"type":"Button","x":72,"y":44,"width":40,"height":14,"text":"Info","link":"info"}]})J");
    Register("B", R"J({"id":"details","name":"Details","elements":[
        {"type":"Text","x":64,"y":0,"text":"Details","align":"center"},
        {"type":"Line","x":0,"y":10,"x2":127,"y2":10},
        {"type":"Text","x":0,"y":16,"text":"Supply  45 C"},
        {"type":"Text","x":0,"y":28,"text":"Return  38 C"},
        {"type":"Text","x":127,"y":52,"text":"v1.2","align":"right"}]})J");

    ASSERT_EQ(HardwareMaster_Initialize(&m_Master, nullptr), 0);
    m_Started = true;
    BringUp();
  }
  void TearDown() override
  {
    if (m_Started)
      HardwareMaster_Dispose(&m_Master);
    g_HardwareMaster_PanelSerialPath = "/dev/ttyUSB3";
    OledService_Dispose();
    Services_DisposeGlobal();
    PointStacksTest::TearDown();
  }

  void Register(const char* bundle, const std::string& text)
  {
    json_t* page = Parse(text);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(OledService_RegisterPage(bundle, page), 0) << text;
    json_decref(page);
  }

  // One millisecond: the worker (the hardware master's prio task and its render tick) and the chip.
  void Pass()
  {
    m_Stacks.Step(++m_Now);
    m_Chip.Pump(0);
  }
  bool Run(const std::function<bool()>& done, int limitMS)
  {
    for (int i = 0; i < limitMS; ++i)
    {
      if (done())
        return true;
      Pass();
    }
    return done();
  }
  void RunFor(int ms)
  {
    Run([] { return false; }, ms);
  }

  void BringUp()
  {
    PanelBringUp(m_Master, m_Chip, [&](const std::function<bool()>& done, int limitMS) { return Run(done, limitMS); });
  }
  bool SameAsFrame() const { return PanelShowsFrame(m_Chip, m_Master); }

  // Until the chip's display memory holds the frame buffer and has not changed for longer than the
  // service's refresh period (values are redrawn every 200 ms, the PIN dial every 40 ms).
  bool Settle()
  {
    uint64_t changes = m_Chip.Oled().Changes();
    int quiet = 0;
    for (int i = 0; i < 10000; ++i)
    {
      Pass();
      if (m_Chip.Oled().Changes() != changes)
      {
        changes = m_Chip.Oled().Changes();
        quiet = 0;
      }
      else if (++quiet >= 500 && SameAsFrame())
        return true;
    }
    return false;
  }

  void Send(uint8_t report, int afterMS = 50)
  {
    ASSERT_TRUE(m_Chip.Send({report}));
    RunFor(afterMS);
  }
  void Press(int heldMS)
  {
    Send(kDown, heldMS);
    Send(kUp);
  }

  // The panel's visible picture against golden/<name>.png.
  void ExpectPicture(const std::string& name)
  {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Settle()) << "the panel's memory did not settle on the frame buffer";
    EXPECT_TRUE(m_Chip.Oled().On());
    const std::vector<uint8_t> actual = m_Chip.Oled().Visible();
    const std::filesystem::path golden = GoldenDir() / (name + ".png");
    if (UpdatingGolden())
    {
      std::error_code ec;
      std::filesystem::create_directories(golden.parent_path(), ec);
      ASSERT_TRUE(Png_Write(golden.string(), OledMemory::kVisibleWidth, OledMemory::kVisibleHeight, actual)) << golden;
      return;
    }
    // Beside the temporary directory, which goes with the test.
    const std::string kept = m_Dir + "-" + name + ".png";
    int width = 0, height = 0;
    std::vector<uint8_t> want;
    if (!Png_Read(golden.string(), &width, &height, &want))
    {
      Png_Write(kept, OledMemory::kVisibleWidth, OledMemory::kVisibleHeight, actual);
      ADD_FAILURE() << "no readable golden picture " << golden << " (VORO_UPDATE_GOLDEN=1 writes it); the panel showed "
                    << kept;
      return;
    }
    if (width != OledMemory::kVisibleWidth || height != OledMemory::kVisibleHeight)
    {
      Png_Write(kept, OledMemory::kVisibleWidth, OledMemory::kVisibleHeight, actual);
      ADD_FAILURE() << golden << " is " << width << " x " << height << ", not 128 x 64; the panel showed " << kept;
      return;
    }
    int differing = 0, left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if ((want[y * width + x] >= 0x80) != (actual[y * width + x] != 0))
        {
          ++differing;
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
    if (differing != 0)
    {
      Png_Write(kept, OledMemory::kVisibleWidth, OledMemory::kVisibleHeight, actual);
      ADD_FAILURE() << differing << " pixels differ from " << golden << " within x " << left << ".." << right << ", y "
                    << top << ".." << bottom << "; the panel showed " << kept;
    }
  }

  const char* Current() const
  {
    const char* id = OledNav_CurrentPageId(&g_OledService->nav);
    return id == nullptr ? "<home>" : id;
  }

  CompanionChip m_Chip;
  std::string m_Path;
  HardwareMaster m_Master{};
  bool m_Started = false;
};

TEST_F(FrontPanelChain, PagesReachThePanelAsTheGoldenPicturesShowAndValuesFollowThePoints)
{
  // Pinned pages in name order, the first selected.
  ExpectPicture("home");

  // The page: texts, the value and LED of the points, the rectangle, the focus on the first link.
  OledNav_Push(&g_OledService->nav, "heating");
  ExpectPicture("heating");

  // The shown page follows its points without any input.
  std::string device = kDevice;
  VirtualPoint* energy = nullptr;
  VirtualPoint* pump = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint((device + ".energy").c_str(), &energy), 0);
  ASSERT_EQ(VirtualManager_GetPoint((device + ".pump").c_str(), &pump), 0);
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetDouble(&value, 7.04, 1);
  ASSERT_EQ(VirtualPoint_SetValue(energy, &value), 0);
  ComValue_Clear(&value);
  value.type = ComValue_Type_BOOL;
  value.value.boolean = 0;
  ASSERT_EQ(VirtualPoint_SetValue(pump, &value), 0);
  ExpectPicture("heating-changed");
}

TEST_F(FrontPanelChain, TheChipsKnobAndButtonMoveTheFocusFollowLinksStepBackAndOpenThePin)
{
  ExpectPicture("home");
  Send(kRight);
  ExpectPicture("home-info");
  Send(kLeft);
  ExpectPicture("home");

  // A short press opens the selected page, the knob moves its focus.
  Press(100);
  EXPECT_STREQ(Current(), "heating");
  ExpectPicture("heating");
  Send(kRight);
  EXPECT_EQ(g_OledService->nav.focusedIndex, 1);
  ExpectPicture("heating-focus-button");
  Send(kLeft);
  ExpectPicture("heating");

  // A short press follows the focused link; a long one steps back a page.
  Press(100);
  EXPECT_STREQ(Current(), "details");
  ExpectPicture("details");
  Press(700);
  EXPECT_STREQ(Current(), "heating");
  ExpectPicture("heating");
  Press(700);
  EXPECT_STREQ(Current(), "<home>");
  EXPECT_EQ(g_OledService->pinMode, 0) << "the press began on a page";
  ExpectPicture("home");

  // A long press at home opens the PIN entry; the knob turns its dial.
  Press(700);
  EXPECT_EQ(g_OledService->pinMode, 1);
  ExpectPicture("pin");
  for (int i = 0; i < 3; ++i)
    Send(kRight, 20);
  ExpectPicture("pin-dial-3");
  EXPECT_EQ(g_OledService->pin.dialValue, 3);
}
