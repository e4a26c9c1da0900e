// Navigation against a port of made-up pages: the page stack and its limits, focus and scrolling
// from the knob, the press classes of the button while held and on release, and repairing the
// stack when a page goes away.
#include "Libs/Veritane/Oled/OledNav.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
// Bounds are in page coordinates, before scrolling. An empty link stands for an element that can
// take the focus but leads nowhere.
struct Box
{
  int32_t x, y, w, h;
  std::string link;
};

struct FakePage
{
  // 64 is also what ContentHeight reports for an unknown page, and at that height a page has
  // nothing to scroll.
  int32_t contentHeight = 64;
  std::vector<Box> focusables;
};

// The tests change this while the navigation is in use, for instance erasing a page to play its
// removal. The home list is separate from the pages, so the two have to be kept in step by hand.
struct FakePanel
{
  std::map<std::string, FakePage> pages;
  std::vector<std::string> home;
};

// The cast holds because SetUp puts the address of the fixture's FakePanel in the port as its
// context.
FakePanel& Of(void* context)
{
  return *(FakePanel*)context;
}

// The pointer leads into the map and stays good until that page is erased; inserting other pages
// does not move it.
const FakePage* Find(void* context, const char* id)
{
  auto it = Of(context).pages.find(id);
  return it == Of(context).pages.end() ? nullptr : &it->second;
}

int32_t PageExists(void* context, const char* id)
{
  return Find(context, id) != nullptr;
}
int32_t FocusableCount(void* context, const char* id)
{
  const FakePage* page = Find(context, id);
  return page == nullptr ? 0 : (int32_t)page->focusables.size();
}
int32_t ContentHeight(void* context, const char* id)
{
  const FakePage* page = Find(context, id);
  return page == nullptr ? 64 : page->contentHeight;
}
// An unknown page or an index out of range, including the -1 that means no focus, returns 0 and
// leaves the four outputs unwritten.
int32_t ElementBounds(void* context, const char* id, int32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h)
{
  const FakePage* page = Find(context, id);
  if (page == nullptr || index < 0 || index >= (int32_t)page->focusables.size())
    return 0;
  const Box& box = page->focusables[index];
  *x = box.x, *y = box.y, *w = box.w, *h = box.h;
  return 1;
}
// Null covers three cases alike: no such page, no such element, and an element whose link is
// empty. Otherwise the text belongs to the page's own string and lasts no longer than it.
const char* FocusedLink(void* context, const char* id, int32_t index)
{
  const FakePage* page = Find(context, id);
  if (page == nullptr || index < 0 || index >= (int32_t)page->focusables.size() || page->focusables[index].link.empty())
    return nullptr;
  return page->focusables[index].link.c_str();
}
int32_t HomepageCount(void* context)
{
  return (int32_t)Of(context).home.size();
}
const char* HomepagePageIdAt(void* context, int32_t index)
{
  if (index < 0 || index >= (int32_t)Of(context).home.size())
    return nullptr;
  return Of(context).home[index].c_str();
}
} // namespace

class OledNavTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The pages differ in what they exercise: "menu" fits the screen and its last element has no
    // link, "a" can only scroll, "b" has its second element below the first 64 rows, and "c" has
    // neither focus nor scrolling.
    panel.pages["menu"] = {64, {{0, 0, 40, 10, "a"}, {0, 12, 40, 10, "b"}, {0, 24, 40, 10, ""}}};
    panel.pages["a"] = {100, {}};
    panel.pages["b"] = {120, {{0, 10, 20, 10, "c"}, {0, 90, 20, 12, "c"}}};
    panel.pages["c"] = {64, {}};
    panel.home = {"menu", "a", "b"};
    // The operations are matched to the port's fields by position, so their order here must follow
    // the struct.
    OledNavPort port = {&panel,        PageExists,    FocusableCount, ContentHeight,
                        ElementBounds, FocusedLink,   HomepageCount,  HomepagePageIdAt};
    OledNav_Initialize(&nav, &port);
  }
  // An empty stack gives a null id, from which a std::string must not be built, so home gets a
  // name no page in these tests uses.
  std::string Current() const
  {
    const char* id = OledNav_CurrentPageId(&nav);
    return id == nullptr ? "<home>" : id;
  }

  FakePanel panel;
  OledNav nav;
};

TEST_F(OledNavTest, PushOpensKnownPagesUpToSixteenAndSetsTheFocus)
{
  EXPECT_EQ(nav.depth, 0);
  EXPECT_EQ(nav.focusedIndex, -1);
  EXPECT_EQ(Current(), "<home>");

  OledNav_Push(&nav, "nowhere");
  EXPECT_EQ(nav.depth, 0);

  OledNav_Push(&nav, "menu");
  EXPECT_EQ(Current(), "menu");
  EXPECT_EQ(nav.focusedIndex, 0);
  OledNav_Push(&nav, "a");
  EXPECT_EQ(nav.focusedIndex, -1);

  // Two pages are open already, so i = 2 to 15 adds fourteen and fills the stack. The last, i =
  // 15, is odd and leaves "a" on top, which shows that the seventeenth push of "menu" changed
  // nothing.
  for (int i = 2; i < OLEDNAV_STACK_DEPTH; i++)
    OledNav_Push(&nav, i % 2 ? "a" : "c");
  ASSERT_EQ(nav.depth, 16);
  OledNav_Push(&nav, "menu");
  EXPECT_EQ(nav.depth, 16);
  EXPECT_EQ(Current(), "a");

  OledNav_Pop(&nav);
  EXPECT_EQ(nav.depth, 15);
  OledNav_PopToHome(&nav);
  EXPECT_EQ(nav.depth, 0);
  OledNav_Pop(&nav);
  EXPECT_EQ(nav.depth, 0);
}

TEST_F(OledNavTest, PushKeepsThirtySixCharactersOfAnId)
{
  std::string longId(40, 'x');
  // With a port of null operations there is no PageExists to refuse the made-up id, so what
  // remains visible is the cut from 40 characters to 36.
  OledNavPort none = {};
  OledNav_Initialize(&nav, &none);
  OledNav_Push(&nav, longId.c_str());
  EXPECT_EQ(Current(), std::string(36, 'x'));
}

TEST_F(OledNavTest, KnobMovesTheFocusWithinTheFocusableElements)
{
  struct
  {
    // Steps beyond either end stop there and do not wrap: 0 + 5 gives 2, the last of three
    // elements, and 0 - 1 stays 0.
    int32_t from, steps, want;
  } cases[] = {{0, 5, 2}, {0, -1, 0}, {2, -1, 1}, {1, 1, 2}, {0, INT32_MAX, 2}, {2, INT32_MIN, 0}};
  for (const auto& c : cases)
  {
    OledNav_PopToHome(&nav);
    OledNav_Push(&nav, "menu");
    nav.focusedIndex = c.from;
    // Cleared after the push, so that the 1 expected below comes from the knob. It is expected
    // even where the focus stays put, as for 0 with -1 step.
    nav.redraw = 0;
    OledNav_OnRotary(&nav, c.steps);
    EXPECT_EQ(nav.focusedIndex, c.want) << c.from << " " << c.steps;
    EXPECT_EQ(nav.scrollOffset, 0);
    EXPECT_EQ(nav.redraw, 1);
  }
}

TEST_F(OledNavTest, KnobScrollsAPageWithoutFocusableElementsByEightPixels)
{
  OledNav_Push(&nav, "a"); // content height 100: 36 pixels to scroll
  struct
  {
    // Each row goes on from the offset the one before left: 0 + 8 = 8, 8 + 40 is held to 36, 36 -
    // 8 = 28, and 28 - 80 is held to 0.
    int32_t steps, want;
  } sequence[] = {{1, 8}, {5, 36}, {-1, 28}, {-10, 0}, {0, 0}};
  for (const auto& s : sequence)
  {
    OledNav_OnRotary(&nav, s.steps);
    EXPECT_EQ(nav.scrollOffset, s.want) << s.steps;
  }
  // A page no taller than the screen never scrolls.
  OledNav_Push(&nav, "c");
  OledNav_OnRotary(&nav, 3);
  EXPECT_EQ(nav.scrollOffset, 0);
}

TEST_F(OledNavTest, FocusingAnElementBelowOrAboveTheScreenScrollsItIntoView)
{
  OledNav_Push(&nav, "b");
  ASSERT_EQ(nav.focusedIndex, 0);
  OledNav_OnRotary(&nav, 1); // y 90, height 12, content height 120
  EXPECT_EQ(nav.focusedIndex, 1);
  // The page scrolls just far enough to show the element's lower edge: 90 + 12 - 64 = 38, below
  // the limit of 120 - 64 = 56.
  EXPECT_EQ(nav.scrollOffset, 38);
  OledNav_OnRotary(&nav, -1); // y 10 lies above the offset
  EXPECT_EQ(nav.scrollOffset, 10);
}

TEST_F(OledNavTest, KnobAtHomeMovesTheSelectionOnlyWhenThereArePinnedPages)
{
  // Home has three pages, so the index runs from 0 to 2: 2 + 4 is held to 2 and 2 - 9 to 0.
  OledNav_OnRotary(&nav, 2);
  EXPECT_EQ(nav.homeIndex, 2);
  EXPECT_EQ(nav.homeIndexCopy, 2);
  OledNav_OnRotary(&nav, 4);
  EXPECT_EQ(nav.homeIndex, 2);
  OledNav_OnRotary(&nav, -9);
  EXPECT_EQ(nav.homeIndex, 0);

  // With no pages left, a stale selection of 1 falls back to 0 in both fields, and no redraw is
  // asked for.
  panel.home.clear();
  nav.homeIndex = nav.homeIndexCopy = 1;
  nav.redraw = 0;
  OledNav_OnRotary(&nav, 1);
  EXPECT_EQ(nav.homeIndex, 0);
  EXPECT_EQ(nav.homeIndexCopy, 0);
  EXPECT_EQ(nav.redraw, 0);
}

TEST_F(OledNavTest, PressesActByHowLongTheButtonWasHeld)
{
  // From a three-page stack menu > b > c, one press per case, ticking every 10 ms while held.
  struct
  {
    uint64_t heldMS;
    std::string atRelease; // where the panel is after the release
    int32_t depthAt650;    // depth just after the long-press mark (-1: released before)
  } cases[] = {
      {300, "c", -1},      // short: c has nothing focused to follow
      {700, "b", 2},       // long: back one page at 600 ms, the release does nothing more
      {1999, "b", 2},
      {2500, "<home>", 2}, // back at 600 ms, home at 2000 ms
  };
  for (const auto& c : cases)
  {
    OledNav_PopToHome(&nav);
    OledNav_Push(&nav, "menu");
    OledNav_Push(&nav, "b");
    OledNav_Push(&nav, "c");
    const uint64_t down = 50000;
    OledNav_OnButtonDown(&nav, down);
    // The last tick comes 10 ms before the release. For 1999 ms that is at 1990, so the 2000 ms
    // mark is never reached and the panel stays on "b".
    for (uint64_t t = down; t < down + c.heldMS; t += 10)
    {
      OledNav_OnButtonTick(&nav, t);
      // Ticks fall on multiples of 10 ms, so 650 is hit exactly once in the longer cases and not
      // at all in the 300 ms one.
      if (t == down + 650)
      {
        EXPECT_EQ(nav.depth, c.depthAt650) << c.heldMS;
      }
    }
    OledNav_OnButtonUp(&nav, down + c.heldMS);
    EXPECT_EQ(Current(), c.atRelease) << c.heldMS;
    EXPECT_EQ(nav.buttonDownMS, 0u);
    EXPECT_EQ(nav.pressState, 0);
  }
}

TEST_F(OledNavTest, AShortPressFollowsTheFocusedLinkOrOpensTheSelectedHomePage)
{
  // Two steps select "b", the third home page. The second press then follows the link of its first
  // element to "c", giving a depth of 2.
  OledNav_OnRotary(&nav, 2);
  OledNav_OnButtonDown(&nav, 1000);
  OledNav_OnButtonUp(&nav, 1300);
  EXPECT_EQ(Current(), "b");
  OledNav_OnButtonDown(&nav, 2000);
  OledNav_OnButtonUp(&nav, 2100);
  EXPECT_EQ(Current(), "c");
  EXPECT_EQ(nav.depth, 2);

  // An element without a link does nothing.
  OledNav_PopToHome(&nav);
  OledNav_Push(&nav, "menu");
  // Focus moves to the third element, whose link is empty. The press class is then passed in
  // directly, without timing a hold.
  OledNav_OnRotary(&nav, 2);
  OledNav_OnButton(&nav, OLEDNAV_PRESS_SHORT);
  EXPECT_EQ(Current(), "menu");
}

TEST_F(OledNavTest, AReleaseWithoutItsPressIsIgnored)
{
  // Two pages deep, so that both a step back and a return home would show.
  OledNav_Push(&nav, "menu");
  OledNav_Push(&nav, "a");
  // Without a press on record the hold would count from time 0 and send the panel home.
  OledNav_OnButtonUp(&nav, 900000);
  EXPECT_EQ(Current(), "a");
  EXPECT_EQ(nav.depth, 2);
}

TEST_F(OledNavTest, RemovingAPageClosesItAndEverythingAboveIt)
{
  OledNav_Push(&nav, "menu");
  OledNav_Push(&nav, "b");
  OledNav_Push(&nav, "c");
  // The page goes from the panel first, because the repair asks PageExists which of the remaining
  // pages are still there.
  panel.pages.erase("b");
  OledNav_ReconcileAfterRemoval(&nav, "b");
  EXPECT_EQ(Current(), "menu");
  EXPECT_EQ(nav.focusedIndex, 0);
  EXPECT_EQ(nav.scrollOffset, 0);

  // Pages underneath that have gone too are closed as well.
  OledNav_Push(&nav, "a");
  OledNav_Push(&nav, "c");
  // "c" itself still exists here and is closed because it is the id named as removed; "a" and
  // "menu" go because PageExists no longer confirms them.
  panel.pages.erase("menu");
  panel.pages.erase("a");
  OledNav_ReconcileAfterRemoval(&nav, "c");
  EXPECT_EQ(Current(), "<home>");
  EXPECT_EQ(nav.focusedIndex, -1);
}

TEST_F(OledNavTest, MissingPortOperationsHaveTheirDefaults)
{
  OledNavPort none = {};
  OledNav_Initialize(&nav, &none);
  OledNav_Push(&nav, "anything"); // nothing to refuse it
  EXPECT_EQ(nav.depth, 1);
  EXPECT_EQ(nav.focusedIndex, -1);
  OledNav_OnRotary(&nav, 3); // content height counts as 64
  EXPECT_EQ(nav.scrollOffset, 0);
  OledNav_OnButton(&nav, OLEDNAV_PRESS_SHORT);
  EXPECT_EQ(nav.depth, 1);
  // Without PageExists no page is confirmed.
  OledNav_ReconcileAfterRemoval(&nav, "other");
  EXPECT_EQ(nav.depth, 0);
  // At home without the homepage operations there is no page to open, so the press leaves the
  // stack empty.
  OledNav_OnButton(&nav, OLEDNAV_PRESS_SHORT);
  EXPECT_EQ(nav.depth, 0);
}

// Both marks belong to the longer class: 599 gives 0 and 600 gives 1, 1999 gives 1 and 2000 gives
// 2. A set flag gives 2 even for a hold of 0 ms.
TEST(OledNavClassify, PressClasses)
{
  struct
  {
    uint8_t flag;
    uint64_t held;
    int32_t want;
  } cases[] = {{0, 0, 0}, {0, 599, 0}, {0, 600, 1}, {0, 1999, 1}, {0, 2000, 2}, {0, UINT64_MAX, 2}, {1, 0, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(OledNav_ClassifyPress(c.flag, c.held), c.want) << (int)c.flag << " " << c.held;
}
