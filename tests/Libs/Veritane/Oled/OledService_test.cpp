// The front-panel service over a real registry, point model, frame buffer and OLED driver (whose
// bus writes are recorded): pages and fonts by bundle, the home order, live point values, the idle
// dimming and waking, PIN entry from the button, and the panel going home when its page's bundle
// goes. What the service draws is compared with what the page view draws for the same state.
#include "Libs/Veritane/Oled/OledService.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/Services/Services.h"
#include "Libs/Veritane/Display/Display.h"
#include "Libs/Veritane/Oled/SH1106.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "tests/Libs/VirtualDevice/PointStacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace pointstacks;

namespace
{
// Tests form a point's address by joining this id, a dot and the point's name.
constexpr const char* kDevice = "0d2f4a1c-5b6e-4c7d-8e9f-a0b1c2d3e4f5";
constexpr const char* kIcon = R"J({"w":8,"h":8,"xbm":"//////////8="})J";

// Stands in for the wire: what the driver sends is kept write by write, so a test can count
// commands and screen data after clearing the list at a chosen moment.
struct Bus
{
  std::vector<std::vector<uint8_t>> writes;
  // Counts two-byte writes made of the control byte 0x80 and the command. A command sent inside a
  // longer write would not be counted.
  int Commands(uint8_t command) const
  {
    int n = 0;
    for (const auto& w : writes)
      n += w.size() == 2 && w[0] == 0x80 && w[1] == command;
    return n;
  }
  // A screen data write is the control byte 0x40 followed by 16 bytes, 17 in total.
  int Tiles() const
  {
    int n = 0;
    for (const auto& w : writes)
      n += w.size() == 17 && w[0] == 0x40;
    return n;
  }
};

int32_t BusReady(void*)
{
  return 1;
}
// The bytes are copied into the record, so it does not depend on the driver's buffer after the
// call.
int32_t BusWrite(void* context, uint8_t, const uint8_t* bytes, int32_t length)
{
  ((Bus*)context)->writes.emplace_back(bytes, bytes + length);
  return 0;
}
// Used by the reference display, which serves as a frame buffer to compare with and sends nothing
// to the bus.
int32_t NoFlush(const uint8_t*, const uint8_t*, void*)
{
  return 0;
}

// The text is joined without escaping, so id and name must not contain quotes or backslashes, and
// elements must already be a JSON array. Without an icon the key is left out altogether.
std::string Page(const std::string& id, const std::string& name, bool pinned, bool icon, const std::string& elements = "[]")
{
  std::string text = "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"pinnedToHome\":" + (pinned ? "true" : "false");
  if (icon)
    text += std::string(",\"icon\":") + kIcon;
  return text + ",\"elements\":" + elements + "}";
}
} // namespace

class OledServiceTest : public PointStacksTest
{
protected:
  void SetUp() override
  {
    PointStacksTest::SetUp();
    // Capture starts, and the level is lowered, before the services come up, so that their
    // start-up lines are recorded too.
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    // The registry has to be up first, since OledService_Initialize fails without it.
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_EQ(SH1106_Initialize(0x78, 0, BusReady, BusWrite, &bus, &oled), 0);
    // Updates of this display go to the driver, while the second one gets NoFlush. Both are 128 by
    // 64, so their buffers can be compared byte by byte.
    ASSERT_EQ(Display_Initialize(128, 64, SH1106_OnUpdate, oled, &display), 0);
    ASSERT_EQ(Display_Initialize(128, 64, NoFlush, nullptr, &reference), 0);
    // The driver takes updates once it is up (Clear, then Run).
    SH1106_Bringup(oled);
    // The driver's state moves on through SH1106_Work with advancing time. The 5000 ms bound turns
    // a bring-up that never finishes into a failed assertion instead of an endless loop.
    for (uint64_t t = 1; oled->state != SH1106_STATE_RUN && t < 5000; t += 10)
      SH1106_Work(oled, t);
    ASSERT_EQ(oled->state, SH1106_STATE_RUN);
    // Drops the bring-up traffic, so the counts in the tests start from zero.
    bus.writes.clear();
  }
  // The service goes first, while the registry it is registered in still exists, and the displays
  // go before the driver that one of them calls. The fixture's page references are dropped after
  // the service has released its own.
  void TearDown() override
  {
    OledService_Dispose();
    Services_DisposeGlobal();
    Display_Dispose(display);
    Display_Dispose(reference);
    SH1106_Dispose(oled);
    for (json_t* page : documents)
      json_decref(page);
    FilesLogCapture_Uninstall();
    PointStacksTest::TearDown();
  }

  // The fixture keeps one reference until TearDown, so a test can still read a document's refcount
  // after the service lets go of it: 1 means the fixture alone holds it, 2 that the service does
  // too.
  json_t* Doc(const std::string& text)
  {
    documents.push_back(Parse(text));
    return documents.back();
  }
  int32_t Register(const char* bundle, const std::string& text)
  {
    return OledService_RegisterPage(bundle, Doc(text));
  }
  // Render ticks every 10 ms for ms milliseconds.
  void Tick(uint64_t ms)
  {
    // The clock carries on from call to call and moves before each render, so time never runs
    // backwards. Steps are whole: Tick(10) renders once, and 15 ms would render twice.
    for (uint64_t end = m_Now + ms; m_Now < end;)
    {
      m_Now += 10;
      OledService_RenderTick(display, nullptr, m_Now);
    }
  }
  // The hold is seen by the render ticks between down and up, so Press(700) passes the 600 ms mark
  // while the button is still down. The final tick draws what the release brought about.
  void Press(uint64_t heldMS)
  {
    OledService_OnButtonDown(m_Now);
    Tick(heldMS);
    OledService_OnButtonUp(m_Now);
    Tick(10);
  }
  // The reference is drawn with the service's own context, so fonts and point values resolve the
  // same way on both sides.
  const OledView_Context* View() { return &g_OledService->viewContext; }
  bool Shows() { return memcmp(display->frameBuffer, reference->frameBuffer, DISPLAY_BUFFER_SIZE) == 0; }
  // Draws the expected state into the reference and compares whole buffers. This checks which
  // page, offset and focus are on show; the look of the drawing itself is not judged, as both
  // sides use the same view code. A focus of -1 means none.
  bool ShowsPage(const json_t* page, int32_t scroll, int32_t focus)
  {
    OledView_RenderPage(reference, page, scroll, focus, View());
    return Shows();
  }
  // The pages must be given in the order the home screen should have them; selected is an index
  // into that order.
  bool ShowsHome(std::vector<const json_t*> pages, int32_t selected)
  {
    OledView_RenderHomepage(reference, pages.data(), (int32_t)pages.size(), selected, View());
    return Shows();
  }
  std::string Current()
  {
    const char* id = OledNav_CurrentPageId(&g_OledService->nav);
    return id == nullptr ? "<home>" : id;
  }

  Bus bus;
  SH1106* oled = nullptr;
  Display* display = nullptr;
  Display* reference = nullptr;
  std::vector<json_t*> documents;
};

TEST_F(OledServiceTest, RegistersAsOledAndEveryCallIsHarmlessWithoutIt)
{
  Service* service = nullptr;
  ASSERT_EQ(Services_Get(g_OledService_ID, &service), 0);
  EXPECT_STREQ(service->name, "Oled");
  EXPECT_STREQ(service->icon, "3132438");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "OledService initialized"));

  json_t* page = Doc(Page("p", "P", true, true));
  ASSERT_EQ(OledService_RegisterPage("B", page), 0);
  // One reference is held by the fixture and one by the service.
  EXPECT_EQ(page->refcount, 2u);
  OledService_Dispose();
  EXPECT_EQ(g_OledService, nullptr);
  EXPECT_EQ(page->refcount, 1u); // the stop released the page

  // With the service gone the registering calls answer -1, and the input and render calls below
  // return without effect, leaving the bus record as empty as SetUp left it.
  EXPECT_EQ(OledService_RegisterPage("B", page), -1);
  EXPECT_EQ(OledService_RegisterFont("B", "f", Monospaced_plain_8, sizeof(Monospaced_plain_8)), -1);
  EXPECT_EQ(OledService_UnregisterBundle("B"), -1);
  EXPECT_EQ(OledService_UnregisterPage("B", "p"), -1);
  EXPECT_EQ(OledService_UnregisterFont("B", "f"), -1);
  OledService_OnRotary(1);
  OledService_OnButtonDown(5);
  OledService_OnButtonUp(9);
  OledService_RenderTick(display, nullptr, 100);
  EXPECT_TRUE(bus.writes.empty());

  // Without the registry the service cannot come up.
  Services_DisposeGlobal();
  EXPECT_EQ(OledService_Initialize(), -2);
  EXPECT_EQ(g_OledService, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Services_Register: Failed to initialize Service for Oled. Errorcode: -1"));
  // Brought up again because TearDown disposes the registry.
  ASSERT_EQ(Services_InitializeGlobal(), 0);
}

TEST_F(OledServiceTest, PagesAreKeptByBundleAndId)
{
  json_t* first = Doc(Page("p", "First", false, false));
  json_t* second = Doc(Page("p", "Second", false, false));
  json_t* other = Doc(Page("p", "Other", false, false));
  EXPECT_EQ(OledService_RegisterPage("A", first), 0);
  // The same bundle and id replace the earlier entry: the count stays 1 and the first document
  // drops back to the fixture's single reference.
  EXPECT_EQ(OledService_RegisterPage("A", second), 0);
  EXPECT_EQ(g_OledService->pages.count, 1);
  EXPECT_EQ(first->refcount, 1u);
  EXPECT_EQ(OledService_FindPageById("p")->document, second);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Registered page \"Second\" (p) from bundle A"));

  // The same id from another bundle is an entry of its own, hidden from a lookup by id until the
  // one before it goes.
  EXPECT_EQ(OledService_RegisterPage("B", other), 0);
  EXPECT_EQ(g_OledService->pages.count, 2);
  EXPECT_EQ(OledService_FindPageById("p")->document, second); // the first registered wins

  // A page without an id, or with one that is not a string, gives -2; a null bundle or document
  // gives -1. None of them changes the count.
  EXPECT_EQ(OledService_RegisterPage("A", Doc("{\"name\":\"no id\"}")), -2);
  EXPECT_EQ(OledService_RegisterPage("A", Doc("{\"id\":7}")), -2);
  EXPECT_EQ(OledService_RegisterPage(nullptr, first), -1);
  EXPECT_EQ(OledService_RegisterPage("A", nullptr), -1);
  EXPECT_EQ(g_OledService->pages.count, 2);

  // Bundle and id must both match an entry, so neither a wrong id nor a wrong bundle removes
  // anything.
  EXPECT_EQ(OledService_UnregisterPage("A", "nope"), -1);
  EXPECT_EQ(OledService_UnregisterPage("C", "p"), -1);
  EXPECT_EQ(OledService_UnregisterPage("A", "p"), 0);
  EXPECT_EQ(second->refcount, 1u);
  EXPECT_EQ(OledService_FindPageById("p")->document, other);
  EXPECT_EQ(OledService_UnregisterBundle("B"), 0);
  EXPECT_EQ(other->refcount, 1u);
  EXPECT_EQ(g_OledService->pages.count, 0);
}

TEST_F(OledServiceTest, HomeShowsPinnedPagesWithIconsSortedByNameWithoutRegardToCase)
{
  // Registered ahead of "Alpha", so the order checked below cannot simply be the order of
  // registration.
  json_t* beta = Doc(Page("b", "beta", true, true));
  json_t* alpha = Doc(Page("a", "Alpha", true, true));
  ASSERT_EQ(OledService_RegisterPage("X", beta), 0);
  ASSERT_EQ(Register("X", Page("c", "Aardvark", true, false)), 0); // no icon: not on the home screen
  ASSERT_EQ(Register("X", Page("d", "AAA", false, true)), 0);      // not pinned
  ASSERT_EQ(OledService_RegisterPage("X", alpha), 0);

  EXPECT_EQ(OledNavPort_HomepageCount(g_OledService), 2);
  EXPECT_STREQ(OledNavPort_HomepagePageIdAt(g_OledService, 0), "a");
  EXPECT_STREQ(OledNavPort_HomepagePageIdAt(g_OledService, 1), "b");
  EXPECT_EQ(OledNavPort_HomepagePageIdAt(g_OledService, 2), nullptr);

  Tick(10);
  EXPECT_TRUE(ShowsHome({alpha, beta}, 0));
  // Four steps with two pages stop at index 1, the last one, and the press then opens "b".
  OledService_OnRotary(4);
  Tick(10);
  EXPECT_TRUE(ShowsHome({alpha, beta}, 1));
  Press(100);
  EXPECT_EQ(Current(), "b");
}

TEST_F(OledServiceTest, FontsAreCountedByNameAndGoWithTheBundleTheirRecordNames)
{
  const size_t size = sizeof(Monospaced_plain_8);
  std::vector<uint8_t> copy(Monospaced_plain_8, Monospaced_plain_8 + size);
  ASSERT_EQ(OledService_RegisterFont("A", "big", copy.data(), size), 0);
  copy[20] ^= 0xFF; // the service keeps its own copy
  ASSERT_EQ(OledService_RegisterFont("B", "big", Monospaced_plain_8, size), 0);
  OledService_Font* font = OledService_FindFontByName("big");
  ASSERT_NE(font, nullptr);
  // A second registration under the same name raises the count but keeps the first record: its
  // bundle stays "A", and its data still equal the original although the caller's copy was
  // changed.
  EXPECT_EQ(font->refCount, 2);
  EXPECT_STREQ(font->bundleId, "A");
  EXPECT_EQ(memcmp(font->data, Monospaced_plain_8, size), 0);
  EXPECT_EQ(OledService_FontResolver("big", g_OledService), font->data);
  // No name and an unknown name both fall back to the built-in font, so drawing has a font to work
  // with.
  EXPECT_EQ(OledService_FontResolver(nullptr, g_OledService), Monospaced_plain_8);
  EXPECT_EQ(OledService_FontResolver("small", g_OledService), Monospaced_plain_8);

  // Removing a bundle goes by the bundle in the record and ignores the count: "B" leaves the font
  // and its count of 2 alone, while "A" takes it away at once.
  EXPECT_EQ(OledService_UnregisterBundle("B"), 0);
  ASSERT_EQ(OledService_FindFontByName("big"), font);
  EXPECT_EQ(font->refCount, 2);
  EXPECT_EQ(OledService_UnregisterBundle("A"), 0);
  EXPECT_EQ(OledService_FindFontByName("big"), nullptr);

  // Removing by name works the other way round: the bundle "Z" is not compared, each call takes
  // one off the count of 2, and the font goes at zero. A third call finds nothing and returns -1.
  ASSERT_EQ(OledService_RegisterFont("A", "f", Monospaced_plain_8, size), 0);
  ASSERT_EQ(OledService_RegisterFont("A", "f", Monospaced_plain_8, size), 0);
  EXPECT_EQ(OledService_UnregisterFont("Z", "f"), 0);
  EXPECT_NE(OledService_FindFontByName("f"), nullptr);
  EXPECT_EQ(OledService_UnregisterFont("Z", "f"), 0);
  EXPECT_EQ(OledService_FindFontByName("f"), nullptr);
  EXPECT_EQ(OledService_UnregisterFont("Z", "f"), -1);

  EXPECT_EQ(OledService_RegisterFont("A", "f", Monospaced_plain_8, 0), -1);
  EXPECT_EQ(OledService_RegisterFont("A", nullptr, Monospaced_plain_8, size), -1);
  EXPECT_EQ(OledService_RegisterFont("A", "f", nullptr, size), -1);

  // A name past 63 characters is kept cut and then never found by its full text.
  std::string longName(70, 'n');
  ASSERT_EQ(OledService_RegisterFont("A", longName.c_str(), Monospaced_plain_8, size), 0);
  EXPECT_EQ(OledService_FindFontByName(longName.c_str()), nullptr);
  EXPECT_NE(OledService_FindFontByName(longName.substr(0, 63).c_str()), nullptr);
  EXPECT_EQ(OledService_UnregisterFont("A", longName.c_str()), -1);
}

TEST_F(OledServiceTest, AFontWhoseTableLeavesItsBytesIsRefusedBeforeAnythingDrawsWithIt)
{
  std::vector<uint8_t> bad(Monospaced_plain_8, Monospaced_plain_8 + sizeof(Monospaced_plain_8));
  // The table follows a 4-byte header with 4 bytes per character. "A" is 65, which is 33 past the
  // space at 32, so its entry starts at byte 4 + 132 = 136.
  bad[4 + 4 * 33] = 0x7F; // the glyph of "A" now starts far past the end
  struct
  {
    // Three ways to fail: 3 bytes do not even hold the header, 100 bytes end inside the table, and
    // the last has its full length but an entry that points outside it.
    const uint8_t* data;
    size_t size;
  } cases[] = {{Monospaced_plain_8, 3}, {Monospaced_plain_8, 100}, {bad.data(), bad.size()}};
  for (const auto& c : cases)
  {
    // Cleared for each case, so that a refusal logged for the one before cannot satisfy the check.
    FilesLoggedLines().clear();
    EXPECT_EQ(OledService_RegisterFont("A", "bad", c.data, c.size), -1) << c.size;
    EXPECT_EQ(OledService_FindFontByName("bad"), nullptr);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Refused font \"bad\" from bundle A: Display_FontCheck")) << c.size;
  }
  // Pages naming it draw with the built-in font.
  EXPECT_EQ(OledService_FontResolver("bad", g_OledService), Monospaced_plain_8);
  json_t* page = Doc(Page("p", "P", true, true, R"J([{"type":"Text","text":"AAA","font":"bad"}])J"));
  ASSERT_EQ(OledService_RegisterPage("A", page), 0);
  Press(100);
  ASSERT_EQ(Current(), "p");
  EXPECT_TRUE(ShowsPage(page, 0, -1));
}

TEST_F(OledServiceTest, ValuesComeFromThePointModel)
{
  ASSERT_NE(Device(kDevice, R"J([
      {"name":"energy","type":11,"direction":1,"value":"DOUBLE(21.46)","unit":"kWh"},
      {"name":"on","type":9,"direction":1,"value":"BOOL(True)"},
      {"name":"label","type":12,"direction":1,"value":"STRING(hall)"},
      {"name":"in","type":7,"direction":0,"value":"I32(3)"}])J"),
            nullptr);
  std::string dev = kDevice;
  VirtualPoint* in = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint((dev + ".in").c_str(), &in), 0);
  // The input starts with 3 and then receives -8, so the -8 expected below shows that the received
  // value is the one displayed.
  ComValue received;
  ComValue_Clear(&received);
  received.type = ComValue_Type_I32;
  received.value.s32 = -8;
  ASSERT_EQ(VirtualPoint_ReceivedValue(in, &received), 0);

  struct
  {
    std::string element;
    // 21.46 to one decimal is 21.5, with the sign in front and the unit directly behind. A point
    // that cannot be read shows the element's placeholder, or "--" if it has none.
    std::string want;
  } cases[] = {
      {R"({"type":"Value","point":"D.energy","decimals":1,"showSign":true,"showUnit":true})", "+21.5kWh"},
      {R"({"type":"Value","point":"D.on"})", "true"},
      {R"({"type":"Value","point":"D.label"})", "STRING(hall)"},
      {R"({"type":"Value","point":"D.in"})", "-8"}, // an input adopts what it received
      {R"({"type":"Value","point":"D.missing","placeholder":"n/a"})", "n/a"},
      {R"({"type":"Value","point":"not an address"})", "--"},
  };
  for (const auto& c : cases)
  {
    std::string text = c.element;
    // Replaces just the letter and keeps the dot, so "D.energy" becomes the device id followed by
    // ".energy". The malformed address contains no "D." and goes through as it is.
    if (text.find("D.") != std::string::npos)
      text.replace(text.find("D."), 1, dev);
    json_t* element = Doc(text);
    char out[OLEDVIEW_VALUE_SIZE];
    OledView_FormatValue(element, View(), out);
    EXPECT_STREQ(out, c.want.c_str()) << c.element;
  }
  OledView_PointReading reading;
  ASSERT_EQ(OledService_PointResolver((dev + ".energy").c_str(), &reading, g_OledService), 1);
  EXPECT_STREQ(reading.unit, "kWh");
  // The same reading is used again while it still holds "kWh", so this also shows that a failed
  // lookup clears the old kind and unit.
  EXPECT_EQ(OledService_PointResolver((dev + ".missing").c_str(), &reading, g_OledService), 0);
  EXPECT_EQ(reading.kind, OLEDVIEW_READING_NONE);
  EXPECT_EQ(reading.unit, nullptr);

  // The page on show refreshes its values every 200 ms without any input.
  json_t* page = Doc(Page("v", "V", true, true,
                          "[{\"type\":\"Value\",\"x\":10,\"y\":20,\"decimals\":2,\"point\":\"" + dev + ".energy\"}]"));
  ASSERT_EQ(OledService_RegisterPage("A", page), 0);
  Press(100);
  ASSERT_EQ(Current(), "v");
  ASSERT_TRUE(ShowsPage(page, 0, -1));
  VirtualPoint* energy = nullptr;
  ASSERT_EQ(VirtualManager_GetPoint((dev + ".energy").c_str(), &energy), 0);
  ComValue changed;
  ComValue_Clear(&changed);
  ComValue_SetDouble(&changed, 99.25, 1);
  ASSERT_EQ(VirtualPoint_SetValue(energy, &changed), 0);
  // No input comes in between. The reference is drawn with the new value, so the buffers match
  // only if the service has redrawn the page by itself.
  Tick(200);
  EXPECT_TRUE(ShowsPage(page, 0, -1));
  char out[OLEDVIEW_VALUE_SIZE];
  // Confirms that the view now gives 99.25, so the match above was not one of old value against
  // old value.
  OledView_FormatValue(json_array_get(json_object_get(page, "elements"), 0), View(), out);
  EXPECT_STREQ(out, "99.25");
}

TEST_F(OledServiceTest, IdlePanelGoesDarkOnceAndTheNextKnobStepWakesItAndMovesTheFocus)
{
  json_t* menu = Doc(Page("menu", "Menu", true, true, R"J([
      {"type":"Button","x":10,"y":4,"width":40,"height":12,"text":"One"},
      {"type":"Button","x":10,"y":30,"width":40,"height":12,"text":"Two"}])J"));
  ASSERT_EQ(OledService_RegisterPage("A", menu), 0);
  Press(100);
  ASSERT_EQ(Current(), "menu");
  ASSERT_TRUE(ShowsPage(menu, 0, 0));
  const uint64_t lastInput = g_OledService->lastInputMS;

  // Stops on the last tick before the limit, 29990 ms after the last input, where the panel must
  // still be on. The next tick reaches 30000.
  Tick(lastInput + 30000 - 10 - m_Now);
  EXPECT_EQ(bus.Commands(0xAE), 0);
  bus.writes.clear();
  Tick(10);
  EXPECT_EQ(bus.Commands(0xAE), 1);
  // A further minute asleep sends neither a second display-off command (0xAE) nor screen data.
  Tick(60000);
  EXPECT_EQ(bus.Commands(0xAE), 1);
  EXPECT_EQ(bus.Tiles(), 0);
  EXPECT_EQ(g_OledService->asleep, 1);

  bus.writes.clear();
  // The step that wakes the panel is not swallowed: display-on (0xAF) goes out once and the focus
  // moves from 0 to 1 in the same tick.
  OledService_OnRotary(1);
  Tick(10);
  EXPECT_EQ(bus.Commands(0xAF), 1);
  EXPECT_EQ(bus.Tiles(), DISPLAY_TILE_COUNT); // invalidated: the whole screen goes out again
  EXPECT_EQ(g_OledService->nav.focusedIndex, 1);
  EXPECT_TRUE(ShowsPage(menu, 0, 1));
  EXPECT_EQ(g_OledService->asleep, 0);
  Tick(1000);
  EXPECT_EQ(bus.Commands(0xAE), 0);
}

TEST_F(OledServiceTest, ALongPressAtHomeEntersAPinThatFourPressesFinishAndAVeryLongOneCancels)
{
  json_t* home = Doc(Page("h", "Home", true, true));
  ASSERT_EQ(OledService_RegisterPage("A", home), 0);
  Tick(10);

  Press(700); // opens the PIN entry at 600 ms; its release is ignored
  EXPECT_EQ(g_OledService->pinMode, 1);
  EXPECT_EQ(g_OledService->pin.digitIndex, 0);
  EXPECT_EQ(Current(), "<home>");

  OledService_OnRotary(7);
  Tick(500);
  // The position counts 256 to a dial step, so seven steps make 1792. The comparison comes after
  // 500 ms of ticks, when the dial stands exactly there.
  EXPECT_EQ(g_OledService->dialPosition, 7 * 256);
  OledView_RenderPinEntry(reference, g_OledService->pin.digits, 0, 4, 7 * 256, View());
  EXPECT_TRUE(Shows());

  // Each press takes the dial as it stands and each turn lowers it by 3: 7, 4 and 1 are taken
  // here, then 1 - 3 wraps round to 98 for the fourth press after the loop.
  for (int i = 0; i < 3; i++)
  {
    Press(100);
    OledService_OnRotary(-3);
  }
  EXPECT_EQ(g_OledService->pin.digitIndex, 3);
  EXPECT_EQ(g_OledService->pinMode, 1);
  Press(100);
  EXPECT_EQ(g_OledService->pinMode, 0);
  const int32_t want[] = {7, 4, 1, 98};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(g_OledService->pin.digits[i], want[i]) << i;
  EXPECT_EQ(Current(), "<home>");
  EXPECT_TRUE(ShowsHome({home}, 0));
  // Finishing and cancelling both end the PIN mode, so the log line is what tells them apart.
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_INF, "PIN entry cancelled"));

  Press(700);
  ASSERT_EQ(g_OledService->pinMode, 1);
  // Held by hand instead of through Press, to look on both sides of the mark: at 1990 ms the entry
  // is still open, and the 20 ms that follow cross 2000.
  OledService_OnButtonDown(m_Now);
  Tick(1990);
  EXPECT_EQ(g_OledService->pinMode, 1);
  Tick(20);
  EXPECT_EQ(g_OledService->pinMode, 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "PIN entry cancelled"));
  // The button is still down when the entry closes. Its release must neither open the selected
  // home page nor start another entry.
  OledService_OnButtonUp(m_Now);
  Tick(300);
  EXPECT_EQ(g_OledService->pinMode, 0);
  EXPECT_EQ(Current(), "<home>");
  EXPECT_TRUE(ShowsHome({home}, 0));
}

// Held on the first page, the button steps back home at 600 ms; that press began on a page, so it
// does not go on to open the PIN entry.
TEST_F(OledServiceTest, ALongPressThatStepsBackHomeDoesNotOpenThePin)
{
  json_t* home = Doc(Page("h", "Home", true, true));
  ASSERT_EQ(OledService_RegisterPage("A", home), 0);
  // Opens "h", so the next press begins on a page.
  Press(100);
  ASSERT_EQ(Current(), "h");
  Press(700);
  EXPECT_EQ(Current(), "<home>");
  EXPECT_EQ(g_OledService->pinMode, 0);
  Tick(300);
  EXPECT_TRUE(ShowsHome({home}, 0));
  Press(700); // a press that begins at home still opens it
  EXPECT_EQ(g_OledService->pinMode, 1);
}

TEST_F(OledServiceTest, RemovingTheBundleOfTheShownPageReturnsHome)
{
  json_t* menu = Doc(Page("menu", "Menu", true, true,
                          R"J([{"type":"Text","x":0,"y":0,"text":"Go","link":"detail"}])J"));
  // Not pinned and without an icon, so it is reached through the link on "menu" and not from the
  // home screen.
  json_t* detail = Doc(Page("detail", "Detail", false, false, R"J([{"type":"Text","text":"Deep"}])J"));
  json_t* other = Doc(Page("other", "Other", true, true));
  ASSERT_EQ(OledService_RegisterPage("A", menu), 0);
  ASSERT_EQ(OledService_RegisterPage("B", detail), 0);
  ASSERT_EQ(OledService_RegisterPage("C", other), 0);
  Press(100);
  ASSERT_EQ(Current(), "menu");
  Press(100);
  ASSERT_EQ(Current(), "detail");
  ASSERT_TRUE(ShowsPage(detail, 0, -1));

  // The stack is repaired within the call, with no render tick needed. "menu" lies underneath and
  // still exists, so the panel stops there instead of going home.
  EXPECT_EQ(OledService_UnregisterBundle("B"), 0);
  EXPECT_EQ(Current(), "menu");
  Press(100);
  EXPECT_EQ(Current(), "menu"); // the link leads nowhere now

  EXPECT_EQ(OledService_UnregisterBundle("A"), 0);
  EXPECT_EQ(Current(), "<home>");
  Tick(10);
  EXPECT_TRUE(ShowsHome({other}, 0));
  EXPECT_EQ(menu->refcount, 1u);
}

TEST_F(OledServiceTest, AnOverlongPageIdIsKeptCutSoOnlyTheHomeScreenFindsIt)
{
  std::string longId(40, 'q');
  // The stored id keeps 36 of the 40 characters, so a lookup with the full text, here directly and
  // below through the link, does not match it.
  ASSERT_EQ(Register("A", Page(longId, "Long", true, true)), 0);
  ASSERT_EQ(Register("A", Page("links", "Links", true, true,
                               "[{\"type\":\"Text\",\"text\":\"x\",\"link\":\"" + longId + "\"}]")),
            0);
  EXPECT_EQ(OledService_FindPageById(longId.c_str()), nullptr);
  Press(100); // "Links" sorts first
  ASSERT_EQ(Current(), "links");
  Press(100);
  EXPECT_EQ(Current(), "links");

  // Passes the very long class straight in, which goes home without simulating a two-second hold.
  OledService_OnButton(OLEDNAV_PRESS_VERY_LONG);
  ASSERT_EQ(Current(), "<home>");
  // "Long" sorts after "Links", so one step selects it. The home list hands over the id as stored,
  // already cut to 36 characters, and that one is found.
  OledService_OnRotary(1);
  Press(100);
  EXPECT_EQ(Current(), std::string(36, 'q'));
}
