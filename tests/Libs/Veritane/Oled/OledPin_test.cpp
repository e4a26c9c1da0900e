// PIN entry from knob and button: digits taken at each short press, the dial's wrap-around, a long
// press stepping back one digit, a very long press cancelling, and a finished entry ignoring input.
#include "Libs/Veritane/Oled/OledPin.h"

#include <gtest/gtest.h>

namespace
{
// A press held for heldMS, ticked every 10 ms as the front-panel service does.
void Press(OledPin* pin, uint64_t downMS, uint64_t heldMS)
{
  OledPin_OnButtonDown(pin, downMS);
  for (uint64_t t = downMS; t <= downMS + heldMS; t += 10)
    OledPin_OnButtonTick(pin, t);
  OledPin_OnButtonUp(pin);
}
} // namespace

TEST(OledPin, FourShortPressesTakeTheDialAtEachPress)
{
  OledPin pin;
  OledPin_Initialize(&pin);
  EXPECT_EQ(pin.redraw, 1);
  const int32_t turns[] = {7, -9, 50, 0};
  const int32_t want[] = {7, 98, 48, 48}; // the dial is not reset between digits
  uint64_t now = 10000;
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(OledPin_Status(&pin), OLEDPIN_STATUS_ENTERING);
    OledPin_OnRotary(&pin, turns[i]);
    Press(&pin, now, 200);
    now += 1000;
    EXPECT_EQ(pin.digitIndex, i + 1);
  }
  EXPECT_EQ(OledPin_Status(&pin), OLEDPIN_STATUS_DONE);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(pin.digits[i], want[i]) << i;

  // Done: nothing moves any more.
  pin.redraw = 0;
  OledPin_OnRotary(&pin, 1);
  Press(&pin, now, 3000);
  EXPECT_EQ(pin.dialValue, 48);
  EXPECT_EQ(OledPin_Status(&pin), OLEDPIN_STATUS_DONE);
  EXPECT_EQ(pin.redraw, 0);
}

TEST(OledPin, DialWrapsWithinZeroToNinetyNine)
{
  struct
  {
    int32_t from, steps, want;
  } cases[] = {{0, -1, 99}, {2, -4, 98}, {99, 1, 0}, {0, 205, 5}, {0, -205, 95}, {50, INT32_MIN, 2}, {50, INT32_MAX, 97}};
  for (const auto& c : cases)
  {
    OledPin pin;
    OledPin_Initialize(&pin);
    pin.dialValue = c.from;
    OledPin_OnRotary(&pin, c.steps);
    EXPECT_EQ(pin.dialValue, c.want) << c.from << " " << c.steps;
  }
}

TEST(OledPin, ALongPressStepsBackAndAVeryLongOneCancels)
{
  OledPin pin;
  OledPin_Initialize(&pin);
  Press(&pin, 1000, 100);
  Press(&pin, 2000, 100);
  ASSERT_EQ(pin.digitIndex, 2);

  Press(&pin, 3000, 800);
  EXPECT_EQ(pin.digitIndex, 1);
  EXPECT_EQ(OledPin_Status(&pin), OLEDPIN_STATUS_ENTERING);
  Press(&pin, 4000, 800);
  Press(&pin, 5000, 800);
  EXPECT_EQ(pin.digitIndex, 0); // not below the first digit

  // Held on: the step back comes at 600 ms, the cancel at 2000 ms.
  Press(&pin, 6000, 100);
  OledPin_OnButtonDown(&pin, 7000);
  OledPin_OnButtonTick(&pin, 7600);
  EXPECT_EQ(pin.digitIndex, 0);
  OledPin_OnButtonTick(&pin, 8999);
  EXPECT_EQ(OledPin_Status(&pin), OLEDPIN_STATUS_ENTERING);
  OledPin_OnButtonTick(&pin, 9000);
  EXPECT_EQ(OledPin_Status(&pin), OLEDPIN_STATUS_CANCELLED);
  OledPin_OnButtonUp(&pin);
  EXPECT_EQ(pin.digitIndex, 0);
}

TEST(OledPin, TheReleaseOfThePressThatOpenedTheEntryEntersNothing)
{
  OledPin pin;
  OledPin_Initialize(&pin);
  OledPin_OnButtonUp(&pin);
  EXPECT_EQ(pin.digitIndex, 0);
  EXPECT_EQ(OledPin_Status(nullptr), OLEDPIN_STATUS_CANCELLED);
}
