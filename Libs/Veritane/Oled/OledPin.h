// PIN entry on the front panel: collects four two-digit numbers from the knob, one per short press;
// a long press steps back one digit and a very long press cancels. The front-panel service opens it
// on a long press at the home screen, feeds it input and render ticks and draws the PIN screen from
// it until the status leaves "entering".
#pragma once

#include <cstdint>

#define OLEDPIN_DIGITS 4

#define OLEDPIN_STATUS_ENTERING 0
#define OLEDPIN_STATUS_DONE 1
#define OLEDPIN_STATUS_CANCELLED 2

struct OledPin
{
  int32_t dialValue; // 0..99, the number the knob selects now
  int32_t digits[OLEDPIN_DIGITS];
  int32_t digitIndex; // 0..4
  int32_t status;
  uint64_t buttonDownMS; // 0: the button is up
  int32_t pressState;    // 0 not acted on yet, 1 acted on as long, 2 as very long
  uint8_t redraw;
};

// Every operation but Initialize does nothing once the entry is done or cancelled.
void OledPin_Initialize(OledPin* pin);
void OledPin_OnRotary(OledPin* pin, int32_t steps);
void OledPin_OnButtonDown(OledPin* pin, uint64_t nowMS);
void OledPin_OnButtonTick(OledPin* pin, uint64_t nowMS);
void OledPin_OnButtonUp(OledPin* pin);
// The status; cancelled for a missing record.
int32_t OledPin_Status(const OledPin* pin);
