#include "Libs/Veritane/Oled/OledPin.h"

#include <cstring>

#define OLEDPIN_LONG_PRESS_MS 600
#define OLEDPIN_VERY_LONG_PRESS_MS 2000

void OledPin_Initialize(OledPin* pin)
{
  if (pin == nullptr)
    return;
  memset(pin, 0, sizeof(*pin));
  pin->redraw = 1;
}

void OledPin_OnRotary(OledPin* pin, int32_t steps)
{
  if (pin == nullptr || pin->status != OLEDPIN_STATUS_ENTERING)
    return;
  int64_t value = ((int64_t)pin->dialValue + steps) % 100;
  if (value < 0)
    value += 100;
  pin->dialValue = (int32_t)value;
  pin->redraw = 1;
}

void OledPin_OnButtonDown(OledPin* pin, uint64_t nowMS)
{
  if (pin == nullptr || pin->status != OLEDPIN_STATUS_ENTERING)
    return;
  pin->buttonDownMS = nowMS;
  pin->pressState = 0;
}

void OledPin_OnButtonTick(OledPin* pin, uint64_t nowMS)
{
  if (pin == nullptr || pin->status != OLEDPIN_STATUS_ENTERING || pin->buttonDownMS == 0 || pin->pressState > 1)
    return;
  uint64_t held = nowMS >= pin->buttonDownMS ? nowMS - pin->buttonDownMS : 0;
  if (held >= OLEDPIN_VERY_LONG_PRESS_MS)
  {
    pin->status = OLEDPIN_STATUS_CANCELLED;
    pin->pressState = 2;
    pin->redraw = 1;
  }
  else if (held >= OLEDPIN_LONG_PRESS_MS && pin->pressState == 0)
  {
    if (pin->digitIndex > 0)
      pin->digitIndex--;
    pin->pressState = 1;
    pin->redraw = 1;
  }
}

void OledPin_OnButtonUp(OledPin* pin)
{
  if (pin == nullptr || pin->status != OLEDPIN_STATUS_ENTERING)
    return;
  // The release of the press that opened the entry arrives without a press of its own here; it
  // must not enter a digit.
  if (pin->buttonDownMS == 0)
    return;
  int32_t state = pin->pressState;
  pin->buttonDownMS = 0;
  pin->pressState = 0;
  if (state != 0)
    return;
  if (pin->digitIndex >= 0 && pin->digitIndex < OLEDPIN_DIGITS)
    pin->digits[pin->digitIndex] = pin->dialValue;
  pin->digitIndex++;
  if (pin->digitIndex >= OLEDPIN_DIGITS)
  {
    pin->digitIndex = OLEDPIN_DIGITS;
    pin->status = OLEDPIN_STATUS_DONE;
  }
  pin->redraw = 1;
}

int32_t OledPin_Status(const OledPin* pin)
{
  if (pin == nullptr)
    return OLEDPIN_STATUS_CANCELLED;
  return pin->status;
}
