// Navigation of the front panel: turns the knob and the push button into moves between pages. It
// keeps the stack of open pages, the focused element and scroll offset of the current page and the
// selected cell of the home screen, and asks about pages through a port of callbacks that the
// front-panel service implements on top of the page view. The service owns one record, feeds it
// input and render ticks, and draws from its state.
#pragma once

#include <cstdint>

#define OLEDNAV_STACK_DEPTH 16
#define OLEDNAV_PAGE_ID_MAX 36
#define OLEDNAV_VIEWPORT_HEIGHT 64

// Press classes, by how long the button was held.
#define OLEDNAV_PRESS_SHORT 0
#define OLEDNAV_PRESS_LONG 1
#define OLEDNAV_PRESS_VERY_LONG 2
#define OLEDNAV_LONG_PRESS_MS 600
#define OLEDNAV_VERY_LONG_PRESS_MS 2000

// Every operation is optional; the navigation says what it does without one.
struct OledNavPort
{
  void* context;
  // Non-zero when a page with that id is registered.
  int32_t (*PageExists)(void* context, const char* pageId);
  int32_t (*FocusableCount)(void* context, const char* pageId);
  int32_t (*ContentHeight)(void* context, const char* pageId);
  // 1 with the focusable element's extent in page coordinates, else 0.
  int32_t (*ElementBounds)(void* context, const char* pageId, int32_t index, int32_t* x, int32_t* y, int32_t* width,
                           int32_t* height);
  // The element's link, or null.
  const char* (*FocusedLink)(void* context, const char* pageId, int32_t index);
  int32_t (*HomepageCount)(void* context);
  // The id of the pinned page at that index, or null.
  const char* (*HomepagePageIdAt)(void* context, int32_t index);
};

struct OledNav
{
  char stack[OLEDNAV_STACK_DEPTH][OLEDNAV_PAGE_ID_MAX + 1]; // the last filled entry is the current page
  int32_t depth;                                          // 0: the home screen
  int32_t focusedIndex;                                   // among the focusable elements; -1 none
  int32_t scrollOffset;
  int32_t homeIndex;
  int32_t homeIndexCopy;
  uint64_t buttonDownMS; // 0: the button is up
  int32_t pressState;    // 0 not acted on yet, 1 acted on as long, 2 as very long
  uint8_t redraw;        // set by every change; the service clears it when it draws
  OledNavPort port;
};

// Construction. The port is copied.
void OledNav_Initialize(OledNav* nav, const OledNavPort* port);

// The stack.
// Ignored for a page the port does not know and on a full stack.
void OledNav_Push(OledNav* nav, const char* pageId);
void OledNav_Pop(OledNav* nav);
void OledNav_PopToHome(OledNav* nav);
// Null on the home screen.
const char* OledNav_CurrentPageId(const OledNav* nav);
// Closes the page with that id and everything above it, then every top page the port does not
// confirm.
void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* pageId);
void OledNav_RestoreViewForCurrent(OledNav* nav);

// Input.
void OledNav_OnRotary(OledNav* nav, int32_t steps);
void OledNav_OnButtonDown(OledNav* nav, uint64_t nowMS);
// Acts on a long (back one page) or very long (home) press while the button is still held.
void OledNav_OnButtonTick(OledNav* nav, uint64_t nowMS);
void OledNav_OnButtonUp(OledNav* nav, uint64_t nowMS);
void OledNav_OnButton(OledNav* nav, int32_t pressClass);
// 2 when the flag is set or held 2000 ms or more, 1 for 600 to 1999 ms, else 0.
int32_t OledNav_ClassifyPress(uint8_t veryLong, uint64_t heldMS);
